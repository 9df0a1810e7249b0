#ifndef OSTRAND_NET_OSTRAND_LISTEN_CONNECTION_H
#define OSTRAND_NET_OSTRAND_LISTEN_CONNECTION_H

#include <string>

#include "zv_netframwork/zv_connection.h"

class ZvConnManager;
class ZvWorkThreadManager;

// A listening socket of the disk service: every accepted connection gets its own work thread.
class OstrandListenConnection : public ZvConnection {
public:
    OstrandListenConnection();
    ~OstrandListenConnection() override;

    using ZvConnection::Init;
    // Edge-triggered: takes every pending connection; 0, or 1 on an accept error. When the
    // process runs out of descriptors the rest stays queued and Stalled() turns true.
    int OnIn(struct epoll_event* event) override;
    // True while connections may wait in the backlog for descriptors: no new event will come
    // for them, so the event loop calls OnIn again once a wait has passed.
    bool Stalled() const { return stalled_; }
    // A hang-up never closes a listener.
    int OnErr(struct epoll_event* event) override;
    int ParsePacket(const char* data, int length) override;
    // 4 for an empty ip, a port of 0 or less or a null work-thread manager.
    virtual int Init(const std::string& ip, int port, ZvConnManager* conn_manager, ZvWorkThreadManager* manager);

private:
    bool stalled_ = false;
};

#endif
