/*
 * Wraps one epoll descriptor, which Init creates, ZvPollCtl and ZvPollWait require to be open, and
 * Destroy closes and resets to -1.
 */
#include "zv_netframwork/zv_poll.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

ZvPoll::ZvPoll() : epoll_fd_(-1) {}

ZvPoll::~ZvPoll() {}

int ZvPoll::Init() {
    epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
    return epoll_fd_ < 0 ? 1 : 0;
}

int ZvPoll::ZvPollWait(struct epoll_event* events, int timeout) {
    if (epoll_fd_ < 0 || events == nullptr) {
        return -1;
    }
    // The timeout is in seconds, so 5 becomes 5000 milliseconds. The array needs room for
    // ZV_POLL_MAX_EVENTS entries, and an expired wait returns -1 just as an error does.
    int n = epoll_wait(epoll_fd_, events, ZV_POLL_MAX_EVENTS, timeout * 1000);
    return n > 0 ? n : -1;
}

int ZvPoll::ZvPollCtl(int fd, int op, unsigned int events) {
    if (epoll_fd_ < 0) {
        return 1;
    }
    struct epoll_event ev;
    memset(&ev, 0, sizeof(ev));
    ev.events = events;
    ev.data.fd = fd;
    int native = op == 1 ? EPOLL_CTL_ADD : op == 2 ? EPOLL_CTL_DEL : op == 3 ? EPOLL_CTL_MOD : -1;
    if (native < 0) {
        return 1;
    }
    return epoll_ctl(epoll_fd_, native, fd, &ev) == 0 ? 0 : 1;
}

int ZvPoll::Destroy() {
    if (epoll_fd_ >= 0) {
        close(epoll_fd_);
        epoll_fd_ = -1;
    }
    return 1;
}
