/*
 * Swaps the calling thread's network namespace and keeps a descriptor of the old one as the way
 * back. Both failure paths in Enter go through Leave.
 */
#include "support/zv_net_namespace.h"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zvtest {

bool NetNamespace::Enter(std::string* why) {
    // unshare moves only the calling thread, so the thread's own entry is opened, not the
    // process's.
    old_fd_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (old_fd_ < 0 || unshare(CLONE_NEWNET) != 0) {
        *why = std::string("cannot make a network namespace: ") + strerror(errno);
        Leave();
        return false;
    }
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct ifreq req;
    memset(&req, 0, sizeof(req));
    strncpy(req.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = fd >= 0 && ioctl(fd, SIOCGIFFLAGS, &req) == 0;
    // Adds to the flags just read, so the others survive the write back.
    req.ifr_flags |= IFF_UP | IFF_RUNNING;
    up = up && ioctl(fd, SIOCSIFFLAGS, &req) == 0;
    if (fd >= 0) {
        close(fd);
    }
    if (!up) {
        *why = std::string("cannot bring the loopback up: ") + strerror(errno);
        Leave();
        return false;
    }
    return true;
}

void NetNamespace::Leave() {
    if (old_fd_ >= 0) {
        setns(old_fd_, CLONE_NEWNET);
        close(old_fd_);
        // Makes a repeated Leave, such as the destructor's, do nothing.
        old_fd_ = -1;
    }
}

}  // namespace zvtest
