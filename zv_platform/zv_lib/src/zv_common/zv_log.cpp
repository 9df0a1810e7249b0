/*
 * Builds text log lines and delivers them to a dated file per process, to stderr, or over a client
 * connection. One logger is shared through GetLogger, and one of the two Init forms has to succeed
 * before lines are accepted. WriteLocalLog formats a line, then hands it to WriteNetLog after the
 * remote Init and to Write otherwise; TaskLog and SystemLog build their own fields and go straight
 * to Write. Lines go out one at a time under the write mutex, and the day check inside Write
 * switches files and sweeps old ones.
 */
#include "zv_common/zv_log.h"

#include <dirent.h>
#include <json/json.h>

#include <climits>
#include <cstring>
#include <iostream>

#include "zv_common/zv_file.h"
#include "zv_common/zv_time.h"
#include "zv_common/zv_util.h"
#include "zv_netframwork/zv_client_connection.h"
#include "zv_netframwork/zv_conn_manager.h"

// The logger uses only the ZvFile functions that never log themselves: anything else would
// re-enter the write mutex.

std::atomic<ZvLog*> ZvLog::_log{nullptr};
ZvMutex ZvLog::_instance_mutex;

namespace {

// One bit per level, matched in WriteLocalLog by shifting 1 by the level minus one, so level 3
// tests 0x4. The bits must keep the order of the level numbers.
const unsigned int kMaskDebug = 0x1;
const unsigned int kMaskWarn = 0x2;
const unsigned int kMaskError = 0x4;

std::string TodayText() { return ZvTime::Now(ZvTime::REAL_TIME).ToDate(); }

// The log file (created when missing) opened for appending at its end; -1 when it cannot be.
int OpenForAppend(const std::string& path) {
    if (ZvFile::FileExist(path) != 0) {
        ZvFile::CreatFile(path);
    }
    int fd = ZvFile::OpenFile(path, ZvFile::ZV_FILE_OPEN_CREATE_APPEND_WRONLY);
    if (!ZvFile::FileHandleCheck(fd)) {
        return -1;
    }
    ZvFile::SeekEnd(fd);
    return fd;
}

}  // namespace

// With initialized_ false, the WriteLocalLog forms, TaskLog and SystemLog return false until an
// Init succeeds.
ZvLog::ZvLog()
    : fd_(-1), background_(false), initialized_(false), keep_days_(1), describer_(nullptr),
      remote_connection_(nullptr), remote_flag_(false), remote_code_(0), level_mask_(kMaskDebug | kMaskWarn | kMaskError) {}

// Releases nothing: the log file is closed by Destroy, which has to run before FreeLogger. The
// describer and the connection are borrowed, so they must outlive their use here.
ZvLog::~ZvLog() {}

ZvLog* ZvLog::GetLogger() {
    // The acquire load pairs with the release store below, so a thread that sees the pointer also
    // sees a fully constructed logger. This path takes no mutex once the logger exists.
    ZvLog* log = _log.load(std::memory_order_acquire);
    if (log != nullptr) {
        return log;
    }
    _instance_mutex.Lock();
    // Read again under the mutex, since another thread may have created the logger between the
    // first load and the lock. Relaxed order is enough because the mutex already orders the
    // accesses.
    log = _log.load(std::memory_order_relaxed);
    if (log == nullptr) {
        log = new ZvLog();
        _log.store(log, std::memory_order_release);
    }
    _instance_mutex.Unlock();
    return log;
}

// Pointers handed out earlier by GetLogger dangle after this, so no thread may still be logging. A
// later GetLogger creates a new logger that needs its own Init.
bool ZvLog::FreeLogger() {
    _instance_mutex.Lock();
    ZvLog* log = _log.load(std::memory_order_relaxed);
    _log.store(nullptr, std::memory_order_release);
    delete log;
    _instance_mutex.Unlock();
    return true;
}

// Turns a threshold name into the set of levels written to the file: "warn" gives 0x2 | 0x4 = 0x6.
// Any other text, including an empty or misspelt one, selects all three levels.
unsigned int ZvLog::MaskOf(const std::string& level) {
    if (level == "error") {
        return kMaskError;
    }
    if (level == "warn") {
        return kMaskWarn | kMaskError;
    }
    return kMaskDebug | kMaskWarn | kMaskError;
}

// Sets up logging to a local file. Returns false when already initialized, when an argument is
// missing or when the file cannot be opened; after a failed open the logger stays uninitialized,
// so Init can be tried again.
bool ZvLog::Init(const std::string& name, const std::string& log_root, ZvError* describer, bool background,
                 int keep_days, const std::string& level) {
    if (IsInitialized()) {
        return false;
    }
    if (log_root.empty() || name.empty() || describer == nullptr) {
        return false;
    }
    keep_days_ = keep_days;
    describer_ = describer;
    process_name_ = name;
    // Each process name gets its own folder: root "/var/log" and name "agent" give
    // "/var/log/agent/".
    log_dir_ = log_root + "/" + name + "/";
    ZvFile::CreateDir(log_dir_);
    current_date_ = TodayText();
    // CreateLogFileName appends to file_path_, so the path must be emptied first.
    file_path_.clear();
    CreateLogFileName();
    fd_ = OpenForAppend(file_path_);
    if (fd_ < 0) {
        file_path_.clear();
        current_date_.clear();
        return false;
    }
    background_ = background;
    level_mask_ = MaskOf(level);
    // Set only after the fields above are filled, with release order, so that the logger does not
    // count as initialized while half configured.
    initialized_.store(true, std::memory_order_release);
    ArchiveLog();
    return true;
}

// Appends folder, process name and current_date_ to file_path_, for example "/var/log/agent/" +
// "agent-" + date + ".log". Callers set current_date_ and clear file_path_ beforehand; otherwise
// the new path would be glued to the old one.
bool ZvLog::CreateLogFileName() {
    file_path_ += log_dir_;
    if (log_dir_.empty() || log_dir_.back() != '/') {
        file_path_ += "/";
    }
    file_path_ += process_name_ + "-" + current_date_ + ".log";
    return true;
}

// Makes fd_ the open file for today. The quick return needs both an unchanged date and a valid
// descriptor, so a file closed after a failed write is reopened by the next line on the same day.
// Write calls this with the write mutex held.
bool ZvLog::CheckOrChangeLog() {
    std::string today = TodayText();
    if (today == current_date_ && ZvFile::FileHandleCheck(fd_)) {
        return true;
    }
    current_date_ = today;
    file_path_.clear();
    if (ZvFile::FileExist(log_dir_) != 0) {
        ZvFile::CreateDir(log_dir_);
    }
    CreateLogFileName();
    if (ZvFile::FileHandleCheck(fd_)) {
        ZvFile::CloseFile(fd_, true);
    }
    // Dropped before the reopening, so a failure below cannot leave a closed descriptor number in
    // the field.
    fd_ = -1;
    ArchiveLog();

    // One attempt per line and no sleeping: every other logging thread waits on this mutex.
    if (ZvFile::FileExist(log_dir_) != 0) {
        ZvFile::CreateDir(log_dir_);
    }
    fd_ = OpenForAppend(file_path_);
    if (fd_ < 0) {
        // With the date emptied, the comparison with today fails on the next line too, which makes
        // it try the opening again.
        file_path_.clear();
        current_date_.clear();
        return false;
    }
    return true;
}

// Deletes this process's files up to and including the cutoff day. With KeepDays() at 7 on the
// 10th, the cutoff is the 3rd: files of the 3rd and earlier go, those of the 4th to the 10th stay.
bool ZvLog::ArchiveLog() {
    // Today's file always stays, whatever the configured count.
    long cutoff = ZvTime::Now(ZvTime::REAL_TIME).ToSecond() - static_cast<long>(KeepDays()) * 86400L;
    // Files are aged by name, not by modification time. Comparing names as text works only while
    // ToDate gives dates that sort in calendar order, so a change of date format or file name
    // affects the sweep.
    std::string cutoff_name = process_name_ + "-" + ZvTime::Second(cutoff).ToDate() + ".log";
    DIR* dir = opendir(log_dir_.c_str());
    if (dir == nullptr) {
        return false;
    }
    std::string prefix = log_dir_;
    if (prefix.empty() || prefix.back() != '/') {
        prefix += "/";
    }
    const size_t name_len = process_name_.size();
    while (struct dirent* entry = readdir(dir)) {
        const char* entry_name = entry->d_name;
        if (strcmp(entry_name, ".") == 0 || strcmp(entry_name, "..") == 0) {
            continue;
        }
        if (strncmp(entry_name, process_name_.c_str(), name_len) != 0) {
            continue;
        }
        if (strcmp(entry_name, cutoff_name.c_str()) <= 0) {
            ZvFile::DelFile(prefix + entry_name);
        }
    }
    closedir(dir);
    return true;
}

// Sends one finished line to the file, if to_file is set, and to stderr unless the logger runs in
// the background. Every exit after the lock has to release the mutex by hand.
bool ZvLog::Write(const std::string& line, bool to_file) {
    if (!IsInitialized()) {
        return false;
    }
    write_mutex_.Lock();
    // Runs even for a line kept out of the file, so the day change and the sweep do not depend on
    // the level of the line.
    CheckOrChangeLog();
    std::string text = line + "\n";
    if (to_file && ZvFile::FileHandleCheck(fd_)) {
        // The length is passed as an int, so a text over INT_MAX bytes is refused before the cast
        // could change its size. A partial write counts as failure as well.
        bool written = text.size() <= static_cast<size_t>(INT_MAX) &&
                       ZvFile::Write(fd_, text.data(), static_cast<int>(text.size())) ==
                           static_cast<int>(text.size());
        if (!written) {
            ZvFile::CloseFile(fd_, true);
            // An invalid descriptor makes the next line's day check open the file again.
            fd_ = -1;
            write_mutex_.Unlock();
            return false;
        }
    }
    if (!background_) {
        std::cerr << line << std::endl;
        if (!std::cerr.good()) {
            write_mutex_.Unlock();
            return false;
        }
    }
    // No sweep here: the folder is read at start-up and when the day changes (the day check),
    // so a line costs no directory scan under the one mutex of every logging thread.
    write_mutex_.Unlock();
    return true;
}

// Gives, for example, "<time> agent [WARN:95#<description>]: text. a.cpp:10:Run". Debug lines
// carry no code, so their code argument is ignored. The describer is used without a null check;
// both Init forms refuse a null one.
std::string ZvLog::BuildLine(int level, const std::string& message, int code, const std::string& source_file,
                             int line, const std::string& function) {
    std::string text = ZvTime::Now(ZvTime::REAL_TIME).ToLogDatetime() + " " + process_name_ + " ";
    if (level == ZV_LOG_DEBUG) {
        text += "[DEBUG]: ";
    } else {
        text += level == ZV_LOG_WARN ? "[WARN:" : "[ERROR:";
        text += ZvUtil::NumToStr(code) + "#" + describer_->GetDescription(code) + "]: ";
    }
    text += message;
    text += ". ";
    if (!source_file.empty()) {
        text += source_file + ":" + ZvUtil::NumToStr(line);
    }
    if (!function.empty()) {
        text += ":" + function;
    }
    return text;
}

// Rejects levels outside debug to error and empty messages. The range check also keeps the shift
// below within the three mask bits.
bool ZvLog::WriteLocalLog(int level, const std::string& message, int code, std::string source_file, int line,
                          std::string function) {
    if (!IsInitialized()) {
        return false;
    }
    if (level < ZV_LOG_DEBUG || level > ZV_LOG_ERROR || message.empty()) {
        return false;
    }
    // Built outside the write mutex: the describer and the clock need no lock.
    std::string text = BuildLine(level, message, code, source_file, line, function);
    // Remote lines leave here before the level mask is tested, so the threshold does not filter
    // them.
    if (remote_flag_) {
        return WriteNetLog(text);
    }
    // The mask decides only about the file: with "error" configured, a debug line is still echoed
    // to stderr when the logger is not in the background.
    bool to_file = (level_mask_ & (1u << (level - 1))) != 0;
    return Write(text, to_file);
}

// Fills the "%s" places by splitting the format around them and weaving the values in between.
// Values beyond the number of placeholders are ignored, so two placeholders with three values use
// the first two. On failure *message is left untouched.
bool ZvLog::ExpandFormat(const std::string& format, const std::vector<const char*>& values,
                         std::string* message) {
    int placeholders = 0;
    ZvUtil::GetPatternNum(format, "%s", &placeholders);
    std::vector<std::string> texts;
    for (size_t i = 0; i < values.size() && i < static_cast<size_t>(placeholders); ++i) {
        if (values[i] != nullptr) {
            texts.emplace_back(values[i]);
        }
    }
    std::vector<std::string> pieces;
    ZvUtil::SplitStringByPattern(format, "%s", pieces);
    // Accepted are as many pieces as texts, where the result ends with a value, or one more, where
    // the last piece is the tail after the final value. Any other count would index past the
    // pieces or lose text.
    if (pieces.size() != texts.size() && pieces.size() != texts.size() + 1) {
        return false;
    }
    message->clear();
    for (size_t i = 0; i < texts.size(); ++i) {
        *message += pieces[i];
        *message += texts[i];
    }
    if (pieces.size() == texts.size() + 1) {
        *message += pieces.back();
    }
    return true;
}

// An empty result can mean an empty format, a mismatch of pieces and values, or an expansion that
// is itself empty.
std::string ZvLog::CreateLogStrV(const std::string& format, const std::vector<const char*>& values) {
    std::string message;
    if (format.empty() || !ExpandFormat(format, values, &message)) {
        return std::string();
    }
    return message;
}

// An empty format or one that cannot be expanded drops the line and still returns true; false
// comes from an uninitialized logger or from WriteLocalLog.
bool ZvLog::WriteLocalLogNewV(int level, int code, const std::string& source_file, int line,
                              const std::string& function, const std::string& format,
                              const std::vector<const char*>& values) {
    if (!IsInitialized()) {
        return false;
    }
    if (format.empty()) {
        return true;
    }
    std::string message;
    if (!ExpandFormat(format, values, &message)) {
        return true;
    }
    return WriteLocalLog(level, message, code, source_file, line, function);
}

// Writes one bracketed record per task event. It bypasses WriteLocalLog, so neither the level mask
// nor the error describer applies.
bool ZvLog::TaskLog(int task_id, const std::string& task_name, int opcode, int error_code,
                    const std::string& user_name, const std::string& description) {
    if (!IsInitialized()) {
        return false;
    }
    std::string line = ZvTime::Now(ZvTime::REAL_TIME).ToDatetime() + " ";
    line += "[task id=" + ZvUtil::NumToStr(task_id) + "]";
    // The texts are the asking peer's: escaped, as the call form escapes its values.
    line += "[task name=" + ZvLogText(task_name) + "]";
    line += "[opcode=" + ZvUtil::NumToStr(opcode) + "]";
    line += "[error_code=" + ZvUtil::NumToStr(error_code) + "]";
    line += "[username=" + ZvLogText(user_name) + "]";
    line += "[description=" + ZvLogText(description) + "]";
    return Write(line, true);
}

// Same record form as TaskLog without the task id and name, also written whatever the level.
bool ZvLog::SystemLog(int opcode, int error_code, const std::string& user_name, const std::string& description) {
    if (!IsInitialized()) {
        return false;
    }
    std::string line = ZvTime::Now(ZvTime::REAL_TIME).ToDatetime() + " ";
    line += "[opcode=" + ZvUtil::NumToStr(opcode) + "]";
    line += "[error_code=" + ZvUtil::NumToStr(error_code) + "]";
    line += "[username=" + ZvLogText(user_name) + "]";
    line += "[description=" + ZvLogText(description) + "]";
    return Write(line, true);
}

// Closes the file and returns the logger to the uninitialized state, after which Init is accepted
// again. Calling it twice is harmless, since the second call returns true at once.
bool ZvLog::Destroy() {
    if (!IsInitialized()) {
        return true;
    }
    write_mutex_.Lock();
    if (ZvFile::FileHandleCheck(fd_)) {
        ZvFile::CloseFile(fd_, true);
    }
    fd_ = -1;
    file_path_.clear();
    background_ = false;
    initialized_.store(false, std::memory_order_release);
    write_mutex_.Unlock();
    return true;
}

// Sets up sending over a connection instead of a file. Returns 0 on success, 3 when already
// initialized and 4 for an empty name or null describer. A null connection is accepted: lines are
// then only echoed to stderr, if at all.
int ZvLog::Init(const std::string& name, int remote_code, ZvError* describer, bool background,
                ZvClientConnection* connection, int keep_days, const std::string& level) {
    if (IsInitialized()) {
        return 3;
    }
    if (name.empty() || describer == nullptr) {
        return 4;
    }
    write_mutex_.Lock();
    keep_days_ = keep_days;
    process_name_ = name;
    describer_ = describer;
    background_ = background;
    remote_connection_ = connection;
    remote_code_ = remote_code;
    remote_flag_ = true;
    level_mask_ = MaskOf(level);
    write_mutex_.Unlock();
    initialized_.store(true, std::memory_order_release);
    return 0;
}

// Wraps the line in a JSON object with the process name and queues it on the connection. The
// result reflects only the stderr echo, so a background logger gets true even when nothing was
// queued.
bool ZvLog::WriteNetLog(const std::string& line) {
    write_mutex_.Lock();
    Json::Value body(Json::objectValue);
    body["log_content"] = line;
    body["process_name"] = process_name_;
    std::string json = Json::FastWriter().write(body);
    // Queued only: the connection's event handling sends it. A lost packet is not reported.
    if (remote_connection_ != nullptr && remote_connection_->GetCloseFlag() != 1) {
        ZvConnManager* manager = remote_connection_->GetConnectionManager();
        if (manager != nullptr) {
            remote_connection_->PackAndSendRemoteLogPacket(manager->GetCurrentProcessUUID(),
                                                           manager->GetNodeServerUUID(), 4, 4, remote_code_, json);
        }
    }
    bool echoed = true;
    if (!background_) {
        std::cerr << line << "\n" << std::endl;
        echoed = std::cerr.good();
    }
    write_mutex_.Unlock();
    return echoed;
}

std::string ZvLog::CreateRemoteLogParameter(const std::string& first, const std::string& second) {
    return first + ":" + second;
}
