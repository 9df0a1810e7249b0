/*
 * Keeps a file lock in a child process, so the test meets it as another program's lock. The child
 * writes 'h' to a pipe once it has the lock and 'r' when its time is up; Hold waits for the first
 * and LetGo looks for the second, while Release kills and reaps the child.
 */
#include "support/zv_lock_holder.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "support/zv_test_support.h"

namespace zvtest {

namespace {

// One byte from fd within timeout_ms; 0 when none came.
char ReadByte(int fd, int timeout_ms) {
    struct pollfd p = {fd, POLLIN, 0};
    int n;
    while ((n = poll(&p, 1, timeout_ms)) < 0 && errno == EINTR) {
    }
    char c = 0;
    if (n == 1 && read(fd, &c, 1) != 1) {
        c = 0;
    }
    return c;
}

}  // namespace

bool LockHolder::Hold(const std::string& path, int hold_ms) {
    Release();
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
        return false;
    }
    const char* file = path.c_str();
    pid_ = ForkTiedToTest();
    if (pid_ == 0) {
        int fd = open(file, O_CREAT | O_RDWR | O_CLOEXEC, 0644);
        if (fd < 0 || flock(fd, LOCK_EX) != 0 || write(pipe_fds[1], "h", 1) != 1) {
            _exit(1);
        }
        // 1500 ms becomes 1 s and 500000000 ns. An interrupted nanosleep stores the remainder in
        // hold, so the loop sleeps only what is left.
        struct timespec hold = {hold_ms / 1000, (hold_ms % 1000) * 1000000L};
        while (nanosleep(&hold, &hold) != 0 && errno == EINTR) {
        }
        // Said before the lock goes: whoever gets it next finds this byte waiting.
        if (write(pipe_fds[1], "r", 1) != 1) {
            _exit(1);
        }
        _exit(0);
    }
    // With the parent's write end closed, a child that dies early shows as end of file at once.
    close(pipe_fds[1]);
    from_child_ = pipe_fds[0];
    if (pid_ < 0 || ReadByte(from_child_, 30000) != 'h') {
        Release();
        return false;
    }
    return true;
}

bool LockHolder::LetGo() {
    if (!let_go_ && from_child_ >= 0) {
        // The byte can be read only once, so the answer is remembered.
        let_go_ = ReadByte(from_child_, 0) == 'r';
    }
    return let_go_;
}

void LockHolder::Release() {
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
    if (from_child_ >= 0) {
        close(from_child_);
        from_child_ = -1;
    }
    let_go_ = false;
}

}  // namespace zvtest
