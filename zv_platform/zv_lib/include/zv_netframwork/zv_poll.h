#ifndef ZV_NETFRAMWORK_ZV_POLL_H
#define ZV_NETFRAMWORK_ZV_POLL_H

#include <sys/epoll.h>

const int ZV_POLL_MAX_EVENTS = 4096;

// One epoll set.
class ZvPoll {
public:
    ZvPoll();
    ~ZvPoll();
    ZvPoll(const ZvPoll&) = delete;
    ZvPoll& operator=(const ZvPoll&) = delete;

    // 0, or 1 when the set cannot be created.
    int Init();
    // Waits up to timeout seconds for at most ZV_POLL_MAX_EVENTS events: their count, or -1
    // after a time-out or an error.
    int ZvPollWait(struct epoll_event* events, int timeout);
    // op 1 add, 2 delete, 3 modify; 0, or 1 on failure.
    int ZvPollCtl(int fd, int op, unsigned int events);
    int Destroy();

private:
    int epoll_fd_;
};

#endif
