/*
 * Handles process start-up: reads the command line, goes to the background, takes a one-instance
 * lock on a pid file and loads ids kept in files. main only parses and stores the results in
 * members; acting on the background flag is left to the caller. RunInbackground has to come before
 * IsRunning, because fcntl locks belong to one process and the child that daemon forks would not
 * inherit the lock.
 */
#include "zv_common/zv_application.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>

#include "zv_common/zv_arg_parser.h"
#include "zv_common/zv_file.h"
#include "zv_common/zv_log.h"
#include "zv_common/zv_util.h"

namespace {

const char* const LOG_SOURCE = "src/zv_common/zv_application";
const int UUID_TEXT_LEN = 36;
const int UUID_READ_MAX = 64;

// Each code is the character of the short option, 104 being 'h'. The parser's loops stop at code
// 0, so that row must stay last.
const ZvArgOption kOptions[] = {
    {104, "help", ZV_ARG_NONE},
    {118, "version", ZV_ARG_NONE},
    {98, "background", ZV_ARG_NONE},
    {99, "config", ZV_ARG_REQUIRED},
    {0, nullptr, ZV_ARG_NONE},
};

// One read may return fewer bytes than asked for, hence the loop. A result below len means end of
// file; -1 discards bytes already read.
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

// Returns 0 after help or version text too; help_or_version_flag_ tells that case from a normal
// start.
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
    // With in_order false the parser puts options first: "prog file -b" gives 98, then 0 for
    // "file". Stopping at the first 0 therefore misses no option.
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
    // Keeps the working directory, so relative paths still resolve, but sends the standard streams
    // to /dev/null, where later console messages are lost.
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

// True means this process now holds the lock. A second process gets false, and so does any failure
// before the lock is taken.
bool ZvApplication::IsRunning(const std::string& pid_file) {
    if (pid_file.empty()) {
        return false;
    }
    std::string dir = ZvUtil::DirName(pid_file);
    if (ZvFile::FileExist(dir) != 0 && ZvFile::CreateDir(dir) != 0) {
        return false;
    }
    // A new pid file gets exactly 0644 whatever the umask; an existing one keeps its mode.
    int fd = ZvFile::OpenFile(pid_file, ZvFile::ZV_FILE_OPEN_CREATE_RDWR, 0644);
    if (fd < 0) {
        std::cerr << pid_file << "open failed" << std::endl;
        return false;
    }
    struct flock lock;
    memset(&lock, 0, sizeof(lock));
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    // Length 0 locks to the end of the file however far it grows, so the write below stays
    // covered.
    lock.l_len = 0;
    if (fcntl(fd, F_SETLK, &lock) != 0) {
        // Saved first because close may change errno. POSIX lets a lock conflict show as either
        // EACCES or EAGAIN.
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
    // Written only once the lock is held, so a refused start leaves the running process's id in
    // place. Pid 1234 takes five bytes with its NUL.
    int len = snprintf(text, sizeof(text), "%ld", static_cast<long>(getpid()));
    // The id and its terminating NUL.
    if (ftruncate(fd, 0) != 0 || lseek(fd, 0, SEEK_SET) != 0 ||
        ZvFile::Write(fd, text, len + 1) != len + 1) {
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
    // Blocks both signals in the calling thread and replaces its whole previous mask. Threads
    // created afterwards inherit it, so call this before starting them. A write to a closed socket
    // then fails with EPIPE.
    pthread_sigmask(SIG_SETMASK, &mask, nullptr);
}

int ZvApplication::GetSoftwareInstallPath(std::string* path) {
    if (path == nullptr) {
        return 4;
    }
    *path = "/opt/@VENDOR@/linux_file/client/";
    return 0;
}

// Creates and stores an id when the file is missing, so later starts read the same one. Use *uuid
// only on true: a new id is assigned before its file is written.
bool ZvApplication::LoadProcessUUID(std::string path, std::string* uuid) {
    if (uuid == nullptr) {
        return false;
    }
    std::string dir = ZvUtil::DirName(path);
    std::string file = dir + "/" + ZvUtil::BaseName(path);
    if (ZvFile::FileExist(dir) != 0 && ZvFile::CreateDir(dir) != 0) {
        return false;
    }
    if (ZvFile::FileExist(file) != 0) {
        *uuid = ZvUtil::GenerateUuidString();
        FILE* stream = ZvFile::OpenFile(file, "wb");
        if (stream == nullptr) {
            std::cerr << "open uuid file to write failed:" << file << std::endl;
            return false;
        }
        bool written = fwrite(uuid->data(), 1, uuid->size(), stream) == uuid->size();
        bool closed = ZvFile::CloseFile(stream);
        if (!written || !closed) {
            // A half-written file would be read back as a wrong id on the next start.
            ZvFile::DelFile(file);
            std::cerr << "write uuid file failed:" << file << std::endl;
            return false;
        }
        return true;
    }
    FILE* stream = ZvFile::OpenFile(file, "rb");
    if (stream == nullptr) {
        std::cerr << "open uuid file to write failed:" << file << std::endl;
        return false;
    }
    char buf[UUID_READ_MAX];
    size_t n = fread(buf, 1, sizeof(buf), stream);
    bool failed = ferror(stream) != 0;
    ZvFile::CloseFile(stream);
    if (failed) {
        std::cerr << "read uuid file failed:" << file << std::endl;
        return false;
    }
    size_t len = 0;
    while (len < n && buf[len] != '\0') {
        ++len;
    }
    uuid->assign(buf, len);
    return true;
}

// Unlike LoadProcessUUID it never creates the file: 95 when it is missing, 86 when it cannot be
// opened, 89 unless exactly 36 bytes are read.
int ZvApplication::LoadNodeProcessUuid(const std::string& root, std::string* uuid) {
    if (uuid == nullptr) {
        return 4;
    }
    std::string file = root + "/backup-system/uuid/" + "node-sid";
    if (ZvFile::FileExist(file) != 0) {
        return 95;
    }
    int fd = ZvFile::OpenFile(file, ZvFile::ZV_FILE_OPEN_RDONLY);
    if (!ZvFile::FileHandleCheck(fd)) {
        // 0 is a real descriptor, so one that the check rejects would leak if it were not closed
        // here.
        if (fd == 0) {
            close(fd);
        }
        return 86;
    }
    char buf[UUID_READ_MAX];
    ssize_t n = ReadUpTo(fd, buf, sizeof(buf));
    ZvFile::CloseFile(fd, false);
    // The buffer is larger than an id so that extra bytes show: an id with a newline reads as 37
    // and is refused. A read error, -1, ends here too.
    if (n != UUID_TEXT_LEN) {
        zv_log::Line(ZV_LOG_ERROR, 89, LOG_SOURCE, 425, "LoadNodeProcessUuid",
                     "read len is not equal uuid string length");
        return 89;
    }
    uuid->assign(buf, UUID_TEXT_LEN);
    return 0;
}
