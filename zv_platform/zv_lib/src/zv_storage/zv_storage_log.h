#ifndef ZV_STORAGE_ZV_STORAGE_LOG_H
#define ZV_STORAGE_ZV_STORAGE_LOG_H

#include <string>
#include <vector>

#include "zv_common/zv_log.h"

// Log lines of the storage tooling. Errors and warnings name this source; debug lines carry no
// location. Device names, serials and command lines come from the host: control characters in
// them are escaped so that each entry stays one line.
class ZvStorageLog {
public:
    template <typename... Args>
    static void Error(int code, int line, const char* function, const std::string& format, const Args&... args) {
        Write(ZV_LOG_ERROR, code, line, function, format, {Escape(args)...});
    }
    template <typename... Args>
    static void Warn(int code, int line, const char* function, const std::string& format, const Args&... args) {
        Write(ZV_LOG_WARN, code, line, function, format, {Escape(args)...});
    }
    static void Debug(const std::string& message) { Write(ZV_LOG_DEBUG, 0, 0, "", "%s", {Escape(message)}); }

    static std::string Escape(const std::string& text);

private:
    static void Write(int level, int code, int line, const char* function, const std::string& format,
                      const std::vector<std::string>& values);
};

#endif
