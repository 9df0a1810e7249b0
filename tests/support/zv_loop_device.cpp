/*
 * Drives truncate and losetup to lay a block device over an ordinary file, then moves bytes
 * through the device node with plain system calls. Attach fills backing_, path_ and size_ only
 * once both tools have succeeded; Resize moves size_ along, and Read takes its length from it.
 */
#include "support/zv_loop_device.h"

#include <fcntl.h>
#include <unistd.h>

#include "support/zv_test_support.h"

namespace zvtest {

LoopDevice::~LoopDevice() {
    if (path_.empty()) {
        return;
    }
    // A failed query, or an answer that does not contain backing_, leaves the device attached.
    CommandResult back = RunArgv({"losetup", "-nO", "BACK-FILE", path_});
    if (back.exit_code == 0 && back.out.find(backing_) != std::string::npos) {
        RunArgv({"losetup", "-d", path_});
    }
}

bool LoopDevice::Attach(const std::string& backing, uint64_t size) {
    if (geteuid() != 0 || !HaveTool("losetup")) {
        problem_ = "needs root and losetup";
        return false;
    }
    CommandResult made = RunArgv({"truncate", "-s", std::to_string(size), backing});
    if (made.exit_code != 0) {
        problem_ = "cannot make the backing file: " + made.err;
        return false;
    }
    CommandResult r = RunArgv({"losetup", "--find", "--show", backing});
    if (r.exit_code != 0 || r.out.empty()) {
        problem_ = "no loop device: " + r.err;
        return false;
    }
    backing_ = backing;
    // The tool ends the node's name with a newline, so "/dev/loop7\n" becomes "/dev/loop7".
    path_ = r.out.substr(0, r.out.find('\n'));
    size_ = size;
    return true;
}

bool LoopDevice::Resize(uint64_t size) {
    // The file changes first because losetup -c makes the device take over the file's current
    // size.
    if (RunArgv({"truncate", "-s", std::to_string(size), backing_}).exit_code != 0 ||
        RunArgv({"losetup", "-c", path_}).exit_code != 0) {
        return false;
    }
    size_ = size;
    return true;
}

bool LoopDevice::Write(const std::string& bytes) const {
    const int fd = open(path_.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    // A short write counts as failure and skips the fsync.
    bool ok = pwrite(fd, bytes.data(), bytes.size(), 0) == static_cast<ssize_t>(bytes.size()) && fsync(fd) == 0;
    return close(fd) == 0 && ok;
}

std::string LoopDevice::Read() const {
    std::string out(size_, '\0');
    const int fd = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return std::string();
    }
    const ssize_t n = pread(fd, &out[0], out.size(), 0);
    close(fd);
    // A short read gives an empty string, just as a failed open does.
    return n == static_cast<ssize_t>(out.size()) ? out : std::string();
}

}  // namespace zvtest
