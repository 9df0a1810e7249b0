#include "zv_common/zv_application.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>

#include "zv_common/zv_arg_parser.h"
#include "zv_common/zv_log.h"

namespace {

const char* const LOG_SOURCE = "src/zv_common/zv_application";
const int UUID_TEXT_LEN = 36;
const int UUID_READ_MAX = 64;

const ZvArgOption kOptions[] = {
    {104, "help", ZV_ARG_NONE},
    {118, "version", ZV_ARG_NONE},
    {98, "background", ZV_ARG_NONE},
    {99, "config", ZV_ARG_REQUIRED},
    {0, nullptr, ZV_ARG_NONE},
};

bool PathExists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// Creates every missing folder along path (0755); a folder that appears meanwhile counts as made.
bool MakeDirs(const std::string& path) {
    if (path.empty()) {
        return false;
    }
    std::string full = path + "/";
    for (size_t i = 1; i < full.size(); ++i) {
        if (full[i] != '/' || full[i - 1] == '/') {
            continue;
        }
        std::string prefix = full.substr(0, i);
        if (PathExists(prefix)) {
            continue;
        }
        if (mkdir(prefix.c_str(), 0755) != 0 && !(errno == EEXIST && PathExists(prefix))) {
            return false;
        }
    }
    return true;
}

// The path without its last component: "a" and "a/" give ".", "/a" gives "/".
std::string ParentOf(const std::string& path) {
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') {
        p.pop_back();
    }
    size_t slash = p.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    while (slash > 0 && p[slash - 1] == '/') {
        --slash;
    }
    return slash == 0 ? "/" : p.substr(0, slash);
}

std::string LastOf(const std::string& path) {
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') {
        p.pop_back();
    }
    size_t slash = p.rfind('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
}

bool WriteAll(int fd, const char* data, size_t len) {
    size_t done = 0;
    while (done < len) {
        ssize_t n = write(fd, data + done, len - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            return false;
        }
    }
    return true;
}

ssize_t ReadUpTo(int fd, char* buf, size_t len) {
    size_t done = 0;
    while (done < len) {
        ssize_t n = read(fd, buf + done, len - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0) {
            return -1;
        } else {
            break;
        }
    }
    return static_cast<ssize_t>(done);
}

}  // namespace

ZvApplication::ZvApplication() : background_flag_(false), help_or_version_flag_(false) {}

ZvApplication::~ZvApplication() {}

int ZvApplication::main(int argc, char** argv) {
    if (!ParseArgs(argc, argv)) {
        std::cout << "main: fail to parse the args" << std::endl;
        return -1;
    }
    return 0;
}

bool ZvApplication::ParseArgs(int argc, char** argv) {
    if (argv == nullptr || argc < 1 || argv[0] == nullptr) {
        return false;
    }
    program_name_ = argv[0];
    ZvArgParser parser(argc, argv, kOptions, false);
    if (!parser.Error().empty()) {
        ShowArgError(program_name_, parser.Error(), true);
        return false;
    }
    for (int i = 0; i < parser.Arguments(); ++i) {
        switch (parser.Code(i)) {
            case 0:
                return true;
            case 98:
                background_flag_ = true;
                break;
            case 99:
                config_path_ = parser.Argument(i);
                break;
            case 104:
                ShowHelp(program_name_);
                help_or_version_flag_ = true;
                return true;
            case 118:
                ShowVersion(program_name_);
                help_or_version_flag_ = true;
                return true;
            default:
                break;
        }
    }
    return true;
}

bool ZvApplication::RunInbackground() {
    return daemon(1, 0) == 0;
}

bool ZvApplication::IsRunInbackground() {
    return background_flag_;
}

void ZvApplication::ShowHelp(std::string& name) const {
    std::cout << name << ": Pellmar backup and recovery system\n"
              << "\nUsage: " << name << " [options]\n"
              << "Options:\n"
                 "  -h, --help\t\t\tDisplay this help message and exit.\n"
                 "  -v, --version\t\t\tDisplay version information and exit.\n"
                 "  -b, --background\t\tRun this program in background.\n"
                 "  -c, --config [path]\t\tThe config file for this program, otherwise it will use the default "
                 "config file.\n"
              << std::endl;
}

void ZvApplication::ShowArgError(const std::string& name, const std::string& error, bool hint) const {
    if (!error.empty()) {
        std::cout << name << ": " << error << std::endl;
    }
    if (hint) {
        std::cout << "Try '" << name << " -h or --help' for more information." << std::endl;
    }
}

void ZvApplication::ShowVersion(const std::string& name) const {
    std::cout << name << " v2.0" << std::endl;
}

bool ZvApplication::IsRunning(const std::string& pid_file) {
    if (pid_file.empty()) {
        return false;
    }
    std::string dir = ParentOf(pid_file);
    if (!PathExists(dir) && !MakeDirs(dir)) {
        return false;
    }
    // A new pid file gets 0644 whatever the umask; an existing one keeps its mode.
    int fd = open(pid_file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) {
        fchmod(fd, 0644);
    } else if (errno == EEXIST) {
        fd = open(pid_file.c_str(), O_RDWR | O_CLOEXEC);
    }
    if (fd < 0) {
        std::cerr << pid_file << "open failed" << std::endl;
        return false;
    }
    struct flock lock;
    memset(&lock, 0, sizeof(lock));
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 0;
    if (fcntl(fd, F_SETLK, &lock) != 0) {
        int err = errno;
        close(fd);
        if (err == EACCES || err == EAGAIN) {
            std::cerr << "process already running" << std::endl;
        } else {
            std::cerr << "lock file failed" << std::endl;
        }
        return false;
    }
    char text[32];
    int len = snprintf(text, sizeof(text), "%ld", static_cast<long>(getpid()));
    // The id and its terminating NUL.
    if (ftruncate(fd, 0) != 0 || lseek(fd, 0, SEEK_SET) != 0 ||
        !WriteAll(fd, text, static_cast<size_t>(len) + 1)) {
        std::cerr << pid_file << " write failed" << std::endl;
    }
    // The descriptor is kept open on purpose: closing it would drop the lock.
    return true;
}

void ZvApplication::IgnoreSignal() {
    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGPIPE);
    sigaddset(&mask, SIGCHLD);
    pthread_sigmask(SIG_SETMASK, &mask, nullptr);
}

int ZvApplication::GetSoftwareInstallPath(std::string* path) {
    if (path == nullptr) {
        return 4;
    }
    *path = "/opt/@VENDOR@/linux_file/client/";
    return 0;
}

bool ZvApplication::LoadProcessUUID(std::string path, std::string* uuid) {
    if (uuid == nullptr) {
        return false;
    }
    std::string dir = ParentOf(path);
    std::string file = dir + "/" + LastOf(path);
    if (!PathExists(dir) && !MakeDirs(dir)) {
        return false;
    }
    if (!PathExists(file)) {
        uuid_t raw;
        char text[UUID_TEXT_LEN + 1];
        uuid_generate(raw);
        uuid_unparse_lower(raw, text);
        *uuid = text;
        int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) {
            std::cerr << "open uuid file to write failed:" << file << std::endl;
            return false;
        }
        fchmod(fd, 0644);
        bool written = WriteAll(fd, text, UUID_TEXT_LEN);
        bool closed = close(fd) == 0;
        if (!written || !closed) {
            // A half-written file would be read back as a wrong id on the next start.
            unlink(file.c_str());
            std::cerr << "write uuid file failed:" << file << std::endl;
            return false;
        }
        return true;
    }
    int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        std::cerr << "open uuid file to write failed:" << file << std::endl;
        return false;
    }
    char buf[UUID_READ_MAX];
    ssize_t n = ReadUpTo(fd, buf, sizeof(buf));
    close(fd);
    if (n < 0) {
        std::cerr << "read uuid file failed:" << file << std::endl;
        return false;
    }
    size_t len = 0;
    while (len < static_cast<size_t>(n) && buf[len] != '\0') {
        ++len;
    }
    uuid->assign(buf, len);
    return true;
}

int ZvApplication::LoadNodeProcessUuid(const std::string& root, std::string* uuid) {
    if (uuid == nullptr) {
        return 4;
    }
    std::string file = root + "/backup-system/uuid/" + "node-sid";
    if (!PathExists(file)) {
        return 95;
    }
    int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd <= 0) {
        if (fd == 0) {
            close(fd);
        }
        return 86;
    }
    char buf[UUID_READ_MAX];
    ssize_t n = ReadUpTo(fd, buf, sizeof(buf));
    if (n != UUID_TEXT_LEN) {
        ZvLog::GetLogger()->WriteLocalLog(ZV_LOG_ERROR, "read len is not equal uuid string length", 89, LOG_SOURCE,
                                          425, "LoadNodeProcessUuid");
        close(fd);
        return 89;
    }
    close(fd);
    uuid->assign(buf, UUID_TEXT_LEN);
    return 0;
}
