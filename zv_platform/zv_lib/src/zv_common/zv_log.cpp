// Interim logger: line format and daily file; the full behaviour (retention, day roll
// retries, record lines, remote mode) is completed with the rest of the platform core.
#include "zv_common/zv_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <iostream>

std::atomic<ZvLog*> ZvLog::_log{nullptr};
ZvMutex ZvLog::_instance_mutex;

namespace {

std::string FormatNow(const char* pattern) {
    time_t now = time(nullptr);
    struct tm tm_value;
    localtime_r(&now, &tm_value);
    char buf[64];
    size_t n = strftime(buf, sizeof(buf), pattern, &tm_value);
    return std::string(buf, n);
}

void MakeDirs(const std::string& path) {
    std::string partial;
    for (size_t i = 0; i < path.size(); ++i) {
        partial += path[i];
        if ((path[i] == '/' && i > 0) || i + 1 == path.size()) {
            mkdir(partial.c_str(), 0755);
        }
    }
}

}  // namespace

ZvLog::ZvLog()
    : fd_(-1), background_(false), initialized_(false), keep_days_(1), describer_(nullptr),
      remote_connection_(nullptr), remote_flag_(false), remote_code_(0), level_mask_(0x7) {}

ZvLog::~ZvLog() {}

ZvLog* ZvLog::GetLogger() {
    ZvLog* log = _log.load(std::memory_order_acquire);
    if (log != nullptr) {
        return log;
    }
    _instance_mutex.Lock();
    log = _log.load(std::memory_order_relaxed);
    if (log == nullptr) {
        log = new ZvLog();
        _log.store(log, std::memory_order_release);
    }
    _instance_mutex.Unlock();
    return log;
}

bool ZvLog::FreeLogger() {
    _instance_mutex.Lock();
    ZvLog* log = _log.load(std::memory_order_relaxed);
    delete log;
    _log.store(nullptr, std::memory_order_release);
    _instance_mutex.Unlock();
    return true;
}

unsigned int ZvLog::MaskOf(const std::string& level) {
    if (level == "error") {
        return 0x4;
    }
    if (level == "warn") {
        return 0x2 | 0x4;
    }
    return 0x1 | 0x2 | 0x4;
}

bool ZvLog::Init(const std::string& name, const std::string& log_root, ZvError* describer, bool background,
                 int keep_days, const std::string& level) {
    if (IsInitialized() || name.empty() || log_root.empty() || describer == nullptr) {
        return false;
    }
    keep_days_ = keep_days;
    describer_ = describer;
    process_name_ = name;
    log_dir_ = log_root + "/" + name + "/";
    MakeDirs(log_dir_);
    current_date_ = FormatNow("%Y-%m-%d");
    file_path_.clear();
    CreateLogFileName();
    fd_ = open(file_path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd_ <= 0) {
        fd_ = -1;
        file_path_.clear();
        current_date_.clear();
        return false;
    }
    background_ = background;
    level_mask_ = MaskOf(level);
    initialized_.store(true, std::memory_order_release);
    return true;
}

bool ZvLog::CreateLogFileName() {
    file_path_ += log_dir_;
    if (file_path_.empty() || file_path_.back() != '/') {
        file_path_ += "/";
    }
    file_path_ += process_name_ + "-" + current_date_ + ".log";
    return true;
}

bool ZvLog::CheckOrChangeLog() {
    std::string today = FormatNow("%Y-%m-%d");
    if (today == current_date_ && fd_ > 0) {
        return true;
    }
    current_date_ = today;
    file_path_.clear();
    MakeDirs(log_dir_);
    CreateLogFileName();
    if (fd_ > 0) {
        close(fd_);
    }
    fd_ = open(file_path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd_ <= 0) {
        fd_ = -1;
        file_path_.clear();
        current_date_.clear();
        return false;
    }
    return true;
}

bool ZvLog::ArchiveLog() { return true; }

bool ZvLog::Write(const std::string& line, bool to_file) {
    if (!IsInitialized()) {
        return false;
    }
    write_mutex_.Lock();
    CheckOrChangeLog();
    std::string text = line + "\n";
    if (to_file && fd_ > 0) {
        size_t off = 0;
        while (off < text.size()) {
            ssize_t n = ::write(fd_, text.data() + off, text.size() - off);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                break;
            }
            off += static_cast<size_t>(n);
        }
        if (off != text.size()) {
            close(fd_);
            fd_ = -1;
            write_mutex_.Unlock();
            return false;
        }
    }
    if (!background_) {
        std::cerr << line << std::endl;
    }
    write_mutex_.Unlock();
    return true;
}

std::string ZvLog::BuildLine(int level, const std::string& message, int code, const std::string& source_file,
                             int line, const std::string& function) {
    std::string text = FormatNow("%Y/%m/%d %H:%M:%S") + " " + process_name_ + " ";
    if (level == ZV_LOG_DEBUG) {
        text += "[DEBUG]: ";
    } else {
        text += level == ZV_LOG_WARN ? "[WARN:" : "[ERROR:";
        text += std::to_string(code) + "#" + describer_->GetDescription(code) + "]: ";
    }
    text += message + ". ";
    if (!source_file.empty()) {
        text += source_file + ":" + std::to_string(line);
    }
    if (!function.empty()) {
        text += ":" + function;
    }
    return text;
}

bool ZvLog::WriteLocalLog(int level, const std::string& message, int code, std::string source_file, int line,
                          std::string function) {
    if (!IsInitialized()) {
        return false;
    }
    if (level < ZV_LOG_DEBUG || level > ZV_LOG_ERROR || message.empty()) {
        return false;
    }
    std::string text = BuildLine(level, message, code, source_file, line, function);
    bool to_file = (level_mask_ & (1u << (level - 1))) != 0;
    return Write(text, to_file);
}

std::string ZvLog::CreateLogStrV(const std::string& format, const std::vector<const char*>& values) {
    if (format.empty()) {
        return std::string();
    }
    std::vector<std::string> texts;
    for (const char* v : values) {
        if (v != nullptr) {
            texts.emplace_back(v);
        }
    }
    std::vector<std::string> pieces;
    size_t start = 0;
    for (;;) {
        size_t pos = format.find("%s", start);
        if (pos == std::string::npos) {
            if (start < format.size()) {
                pieces.push_back(format.substr(start));
            }
            break;
        }
        std::string piece = format.substr(start, pos - start);
        pieces.push_back(piece.empty() ? " " : piece);
        start = pos + 2;
    }
    if (pieces.size() != texts.size() && pieces.size() != texts.size() + 1) {
        return std::string();
    }
    std::string message;
    for (size_t i = 0; i < texts.size(); ++i) {
        message += pieces[i] + texts[i];
    }
    if (pieces.size() == texts.size() + 1) {
        message += pieces.back();
    }
    return message;
}

bool ZvLog::WriteLocalLogNewV(int level, int code, const std::string& source_file, int line,
                              const std::string& function, const std::string& format,
                              const std::vector<const char*>& values) {
    if (!IsInitialized()) {
        return false;
    }
    if (format.empty()) {
        return true;
    }
    std::string message = CreateLogStrV(format, values);
    if (message.empty()) {
        return true;
    }
    return WriteLocalLog(level, message, code, source_file, line, function);
}

bool ZvLog::TaskLog(int, const std::string&, int, int, const std::string&, const std::string&) { return false; }

bool ZvLog::SystemLog(int, int, const std::string&, const std::string&) { return false; }

bool ZvLog::Destroy() {
    if (fd_ > 0) {
        close(fd_);
    }
    fd_ = -1;
    file_path_.clear();
    initialized_.store(false, std::memory_order_release);
    return true;
}

bool ZvLog::InitRemote(const std::string&, ZvClientConnection*, ZvError*, int, const std::string&) { return false; }

bool ZvLog::WriteNetLog(const std::string&) { return false; }
