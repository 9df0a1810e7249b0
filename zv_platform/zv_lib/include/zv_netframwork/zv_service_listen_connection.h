#ifndef ZV_NETFRAMWORK_ZV_SERVICE_LISTEN_CONNECTION_H
#define ZV_NETFRAMWORK_ZV_SERVICE_LISTEN_CONNECTION_H

#include <unistd.h>

#include <new>
#include <string>

#include "zv_netframwork/zv_connection.h"

class ZvConnManager;
class ZvWorkThread;
class ZvWorkThreadManager;

// A listening socket of a service: every accepted connection gets its own work thread, made
// by the derived listener, started and registered with the work-thread manager.
class ZvServiceListenConnection : public ZvConnection {
public:
    ZvServiceListenConnection();
    ~ZvServiceListenConnection() override;

    using ZvConnection::Init;
    // Edge-triggered: takes every pending connection; 0 when none is left, 1 when accepting
    // failed otherwise. When the process runs out of descriptors the rest stays queued and
    // Stalled() turns true.
    int OnIn(struct epoll_event* event) override;
    // True while connections may wait in the backlog for descriptors: no new event will come
    // for them, so the event loop calls OnIn again once a wait has passed.
    bool Stalled() const { return stalled_; }
    // A hang-up never closes a listener.
    int OnErr(struct epoll_event* event) override;
    int ParsePacket(const char* data, int length) override;
    // 4 for an empty ip, a port of 0 or less or a null work-thread manager.
    virtual int Init(const std::string& ip, int port, ZvConnManager* conn_manager, ZvWorkThreadManager* manager);

protected:
    // A new thread initialised on the accepted socket, or null; on null the socket is closed.
    virtual ZvWorkThread* NewWorkThread(ZvWorkThreadManager* manager, int fd) = 0;

private:
    bool stalled_ = false;
};

// The listener of a service whose threads are Thread: built on the heap, then
// Thread::Init(manager, fd), which closes the socket when it fails.
template <class Thread>
class ZvThreadListenConnection : public ZvServiceListenConnection {
protected:
    ZvWorkThread* NewWorkThread(ZvWorkThreadManager* manager, int fd) override {
        Thread* thread = new (std::nothrow) Thread();
        if (thread == nullptr) {
            close(fd);
            return nullptr;
        }
        if (thread->Init(manager, fd) != 0) {
            delete thread;
            return nullptr;
        }
        return thread;
    }
};

#endif
