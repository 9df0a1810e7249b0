#ifndef ZV_COMMON_ZV_LOG_H
#define ZV_COMMON_ZV_LOG_H

#include <atomic>
#include <cstddef>
#include <string>
#include <type_traits>
#include <vector>

#include "zv_common/zv_error.h"
#include "zv_common/zv_log_text.h"
#include "zv_common/zv_mutex.h"

enum ZvLogLevel { ZV_LOG_DEBUG = 1, ZV_LOG_WARN = 2, ZV_LOG_ERROR = 3 };

class ZvClientConnection;

// The process-wide logger: one file a day per program below <log_root>/<name>/.
// Nothing is written anywhere before Init has succeeded.
class ZvLog {
public:
    static ZvLog* GetLogger();
    static bool FreeLogger();

    bool Init(const std::string& name, const std::string& log_root, ZvError* describer, bool background,
              int keep_days, const std::string& level);

    bool WriteLocalLog(int level, const std::string& message, int code, std::string source_file, int line,
                       std::string function);

    // A format whose only placeholder is "%s", one C string (or null, dropped) per placeholder.
    // std::string arguments are accepted too. Catalogue texts are never used as formats.
    template <typename... Args>
    bool WriteLocalLogNew(int level, int code, const std::string& source_file, int line,
                          const std::string& function, const std::string& format, const Args&... args) {
        std::vector<const char*> values = {ArgText(args)...};
        return WriteLocalLogNewV(level, code, source_file, line, function, format, values);
    }
    bool WriteLocalLogNewV(int level, int code, const std::string& source_file, int line,
                           const std::string& function, const std::string& format,
                           const std::vector<const char*>& values);

    template <typename... Args>
    static std::string CreateLogStr(const std::string& format, const Args&... args) {
        std::vector<const char*> values = {ArgText(args)...};
        return CreateLogStrV(format, values);
    }
    static std::string CreateLogStrV(const std::string& format, const std::vector<const char*>& values);

    bool TaskLog(int task_id, const std::string& task_name, int opcode, int error_code,
                 const std::string& user_name, const std::string& description);
    bool SystemLog(int opcode, int error_code, const std::string& user_name, const std::string& description);
    bool Destroy();
    bool Write(const std::string& line, bool to_file);
    bool CheckOrChangeLog();
    bool CreateLogFileName();
    bool ArchiveLog();

    // Remote mode: every line goes to the peer of connection as a log packet carrying code, and is
    // echoed to standard error in the foreground; no folder or file is made and the level does not
    // filter. The connection is not owned and may be null (lines are then only echoed).
    // 0; 3 when already initialised in either mode; 4 for an empty name or a null describer.
    int Init(const std::string& name, int remote_code, ZvError* describer, bool background,
             ZvClientConnection* connection, int keep_days, const std::string& level);
    // Sends one finished line; false when the echo to standard error failed.
    bool WriteNetLog(const std::string& line);
    // first + ":" + second.
    static std::string CreateRemoteLogParameter(const std::string& first, const std::string& second);

    bool IsInitialized() const { return initialized_.load(std::memory_order_acquire); }
    // The folder of the day files ("<log_root>/<name>/"); empty until Init has succeeded.
    std::string LogDir() const { return IsInitialized() ? log_dir_ : std::string(); }

private:
    ZvLog();
    ~ZvLog();

    static const char* ArgText(const char* value) { return value; }
    static const char* ArgText(char* value) { return value; }
    static const char* ArgText(const std::string& value) { return value.c_str(); }
    static const char* ArgText(std::nullptr_t) { return nullptr; }
    // The message of a "%s" format; false when the pieces and the texts do not pair up.
    static bool ExpandFormat(const std::string& format, const std::vector<const char*>& values,
                             std::string* message);
    int KeepDays() const { return keep_days_ < 1 ? 1 : keep_days_; }
    static unsigned int MaskOf(const std::string& level);
    std::string BuildLine(int level, const std::string& message, int code, const std::string& source_file,
                          int line, const std::string& function);

    int fd_;
    std::string process_name_;
    std::string log_dir_;
    std::string file_path_;
    std::string current_date_;
    ZvMutex write_mutex_;
    bool background_;
    std::atomic<bool> initialized_;
    int keep_days_;
    ZvError* describer_;
    ZvClientConnection* remote_connection_;
    bool remote_flag_;
    int remote_code_;
    unsigned int level_mask_;

    static std::atomic<ZvLog*> _log;
    static ZvMutex _instance_mutex;
};

// ---- the one call form ----
//
// ZV_LOG(level, code, format, values...) writes one line from where it stands: the file's
// LOG_SOURCE, the line and the function are taken there. The format's only placeholder is
// "%s"; a value is an integer or an enumeration, written in decimal, or a text, escaped
// through ZvLogText. A text that is already a piece of a line (built from escaped parts, or
// written as it is on purpose) goes in as ZvLogPiece(text). ZV_LOG_AS(function, ...) writes
// under another function's name, ZV_LOG_FROM(source, ...) under another log source (shared
// code logging for the driver that called it), ZV_LOG_BARE(...) names no place at all, and
// zv_log::Line takes the whole place, for a helper that logs at its caller's line. A line
// finished elsewhere goes in whole as ZvLogPiece(line), in place of the format.
#define ZV_LOG(level, code, ...) zv_log::Line((level), (code), LOG_SOURCE, __LINE__, __FUNCTION__, __VA_ARGS__)
#define ZV_LOG_AS(function, level, code, ...) \
    zv_log::Line((level), (code), LOG_SOURCE, __LINE__, (function), __VA_ARGS__)
#define ZV_LOG_FROM(source, level, code, ...) \
    zv_log::Line((level), (code), (source), __LINE__, __FUNCTION__, __VA_ARGS__)
#define ZV_LOG_BARE(level, code, ...) zv_log::Line((level), (code), "", 0, "", __VA_ARGS__)

// A text written as it is; a null one is left out, as the logger leaves out null texts.
struct ZvLogPiece {
    explicit ZvLogPiece(const std::string& piece) : text(piece.c_str()) {}
    explicit ZvLogPiece(const char* piece) : text(piece) {}
    const char* text;
};

namespace zv_log {

inline std::string Value(const std::string& text) { return ZvLogText(text); }
inline const char* Value(const ZvLogPiece& piece) { return piece.text; }
inline std::string Value(const char* text) { return text != nullptr ? ZvLogText(text) : std::string(); }
// Integers in decimal; characters and truth values have no number form here.
template <typename N,
          typename std::enable_if<std::is_integral<N>::value && !std::is_same<N, bool>::value &&
                                      !std::is_same<N, char>::value && !std::is_same<N, signed char>::value &&
                                      !std::is_same<N, unsigned char>::value,
                                  int>::type = 0>
std::string Value(N number) {
    return std::to_string(number);
}
template <typename E, typename std::enable_if<std::is_enum<E>::value, int>::type = 0>
std::string Value(E value) {
    return std::to_string(static_cast<typename std::underlying_type<E>::type>(value));
}

// A line already finished elsewhere (its values escaped where it was built), written as it
// is: no placeholder in it is expanded.
inline bool Line(int level, int code, const std::string& source, int line, const std::string& function,
                 const ZvLogPiece& message) {
    return message.text != nullptr &&
           ZvLog::GetLogger()->WriteLocalLog(level, message.text, code, source, line, function);
}

template <typename... Values>
bool Line(int level, int code, const std::string& source, int line, const std::string& function,
          const std::string& format, const Values&... values) {
    return ZvLog::GetLogger()->WriteLocalLogNew(level, code, source, line, function, format, Value(values)...);
}

}  // namespace zv_log

#endif
