/*
 * Runs a loopback server inside the test process so tests can drive real connections through it.
 * One loop thread waits on both listeners; each accepted descriptor moves into a new thread
 * object, which serves it until the connection ends and then raises its finished flag. The clear
 * thread looks for that flag in the shared thread manager and releases the object. Start has to
 * succeed before peers connect, and Stop has to run before the service object goes away, because
 * destroying a std::thread that is still joinable ends the process.
 */
#ifndef TESTS_ZV_WORK_ZV_TEST_SERVICE_H
#define TESTS_ZV_WORK_ZV_TEST_SERVICE_H

// The shape of a service on the framework, with the test server in place of a service's own:
// IPv4 and IPv6 listen connections on one port, an edge-triggered event loop, a work thread per
// accepted connection (handshake, then the request loop) and the clear thread that reaps it.

#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "../zv_rpc/zv_test_rpc_server.h"
#include "support/zv_test_support.h"
#include "zv_common/zv_log.h"
#include "zv_common/zv_network.h"
#include "zv_netframwork/zv_conn_manager.h"
#include "zv_netframwork/zv_connection.h"
#include "zv_work/zv_work_thread.h"

// One accepted connection and the thread that serves it. Init runs on the event loop's thread, Run
// on the object's own, and Destroy on whichever thread releases the object.
class ZvTestWorkThread : public ZvWorkThread {
public:
    explicit ZvTestWorkThread(ZvTestRpcServer::Rendezvous* rendezvous) : server_(rendezvous) {}
    ~ZvTestWorkThread() override {}

    // Takes the descriptor on every path: on failure it is closed here.
    int Init(ZvWorkThreadManager* manager, int fd) {
        if (manager == nullptr || fd < 1) {
            return 4;
        }
        if (network_.Init(fd, ZvNetwork::ZV_SOCKET_PLAIN) != 0) {
            ZvLog::GetLogger()->WriteLocalLog(ZV_LOG_ERROR, "initialize network connection error", 1, "test_service",
                                              __LINE__, __FUNCTION__);
            close(fd);
            return 1;
        }
        // Set before the server gets the network, so the handshake read already runs under this
        // limit.
        network_.SetRecvTimeout(300);
        int result = server_.Init(&network_);
        if (result != 0) {
            ZvLog::GetLogger()->WriteLocalLog(ZV_LOG_ERROR, "Initialize rpc server error", 81, "test_service",
                                              __LINE__, __FUNCTION__);
            // From here network_ holds the descriptor, so it is released through network_ and not
            // with a bare close as above.
            network_.Destroy();
            return result;
        }
        // Comes last because it takes the object out of its constructed state, in which the
        // destroy flag is set. A failed Init therefore never leaves an object that looks like a
        // running thread.
        InitWorkThread(manager);
        return 0;
    }

    // A failed handshake skips the request loop but still reaches the cleanup and MarkFinished.
    // Without that call the clear thread would not learn that the connection is over.
    bool Run() override {
        int fd = network_.GetSocket();
        int result = server_.RpcServerHandshake();
        if (result != 0) {
            ZvLog::GetLogger()->WriteLocalLog(ZV_LOG_ERROR, "handshake error", result, "test_service", __LINE__,
                                              __FUNCTION__);
        } else {
            server_.WaitAndHandleRequest();
        }
        ZvLog::GetLogger()->WriteLocalLog(ZV_LOG_DEBUG, "connection close, fd: " + std::to_string(fd), 0,
                                          "test_service", __LINE__, __FUNCTION__);
        server_.Destroy();
        MarkFinished();  // the last touch of this object
        return true;
    }

    // Closes the connection apart from Run, so it also serves a thread that was initialised but
    // could not be started.
    int Destroy() override {
        network_.Destroy();
        work_thread_manager_ = nullptr;
        return 0;
    }

private:
    // Declared before server_, which is given its address: members are destroyed in reverse order,
    // so the network outlives the server using it.
    ZvNetwork network_;
    ZvTestRpcServer server_;
};

// A listener whose only work is accepting; it hands each descriptor to a new work thread and never
// reads data itself.
class ZvTestListenConnection : public ZvConnection {
public:
    explicit ZvTestListenConnection(ZvTestRpcServer::Rendezvous* rendezvous) : rendezvous_(rendezvous) {}

    int Init(const std::string& ip, int port, ZvConnManager* manager, ZvWorkThreadManager* work_manager) {
        if (ip.empty() || port <= 0 || work_manager == nullptr) {
            return 4;
        }
        work_thread_manager_ = work_manager;
        return ZvConnection::Init(ip, port, manager);
    }

    int ParsePacket(const char*, int) override { return 0; }
    int OnErr(struct epoll_event*) override { return 0; }

    // Edge-triggered: drain every pending connection.
    int OnIn(struct epoll_event*) override {
        for (;;) {
            int fd = -1;
            struct sockaddr address;
            // Code 29 is the normal end of the drain and any other non-zero code ends it as an
            // error. Returning after a single accept could strand queued connections, since an
            // edge-triggered event is not repeated for them.
            int code = network_->Accept(&address, &fd);
            if (code == 29) {
                return 0;
            }
            if (code != 0) {
                return 1;
            }
            ZvLog::GetLogger()->WriteLocalLog(ZV_LOG_DEBUG, "accepted a data connection fd: " + std::to_string(fd), 0,
                                              "test_service", __LINE__, __FUNCTION__);
            ZvTestWorkThread* thread = new ZvTestWorkThread(rendezvous_);
            // Only a started thread is registered; one that cannot run is released here.
            if (thread->Init(work_thread_manager_, fd) != 0) {
                delete thread;
                continue;
            }
            if (!thread->Start()) {
                thread->Destroy();
                delete thread;
                continue;
            }
            // Registered after Start, so a very short connection may already have finished by now.
            // Its flag stays set, and a later pass of the clear thread still finds it.
            work_thread_manager_->AddMapThreadUuidToThreadObj(thread->GetThreadUuid(), thread);
        }
    }

private:
    ZvTestRpcServer::Rendezvous* rendezvous_;
};

class ZvTestService {
public:
    int Start() {
        ZvNetwork::SslLoad();
        if (manager_.Init() != 0) {
            return 1;
        }
        // FreePort only suggests a port, and either address may fail to bind it. Both listeners
        // are closed after a half success, so the next attempt starts with a new port and two null
        // pointers.
        for (int attempt = 0; attempt < 20; ++attempt) {
            port_ = zvtest::FreePort();
            v4_ = OpenListener("127.0.0.1");
            v6_ = OpenListener("::1");
            if (v4_ != nullptr && v6_ != nullptr) {
                break;
            }
            CloseListener(&v4_);
            CloseListener(&v6_);
        }
        if (v4_ == nullptr || v6_ == nullptr) {
            return 1;
        }
        clear_ = new ZvWorkClearThread(&work_manager_);
        clear_->Start();
        stop_ = false;
        loop_ = std::thread([this] {
            while (!stop_.load()) {
                manager_.WaitAndHandleEvent(1);
            }
        });
        return 0;
    }

    // Peers must have closed first: a work thread only ends with its connection.
    void Stop() {
        // The loop thread calls into the listeners, so it is joined before they are deleted. The
        // flag is read between waits, so the join lasts until the current WaitAndHandleEvent
        // returns.
        stop_ = true;
        if (loop_.joinable()) {
            loop_.join();
        }
        CloseListener(&v4_);
        CloseListener(&v6_);
        manager_.Destroy();
        if (clear_ != nullptr) {
            // The clear thread is joined before the manager it works on is destroyed;
            // work_manager_.Destroy then takes whatever threads are left.
            clear_->Exit();
            clear_->Join();
            delete clear_;
            clear_ = nullptr;
        }
        work_manager_.Destroy();
    }

    int Port() const { return port_; }
    ZvWorkThreadManager& WorkManager() { return work_manager_; }
    // Shared by the servers of all connections through a pointer, so it must outlive every work
    // thread. A test sets its target before Start.
    ZvTestRpcServer::Rendezvous rendezvous;

private:
    // Returns a listener already registered with the event loop, or null with nothing left open.
    // The caller owns it and gives it back through CloseListener.
    ZvTestListenConnection* OpenListener(const std::string& ip) {
        ZvTestListenConnection* c = new ZvTestListenConnection(&rendezvous);
        if (c->Init(ip, port_, &manager_, &work_manager_) != 0 || c->Bind() != 0 || c->Listen() != 0 ||
            c->SetNonBlocking() != 0) {
            c->Destroy();
            delete c;
            return nullptr;
        }
        c->SetTimeout(300000000LL);
        if (manager_.AddMapFdToConn(c->GetFD(), c, ZV_CONN_EVENT_IN) != 0) {
            c->Destroy();
            delete c;
            return nullptr;
        }
        return c;
    }

    // Accepts null, so it can follow a partly failed attempt. The descriptor is read and
    // unregistered while the connection is still open, and the caller's pointer is cleared to make
    // a second call harmless.
    void CloseListener(ZvTestListenConnection** c) {
        if (*c == nullptr) {
            return;
        }
        int fd = (*c)->GetFD();
        manager_.RemoveConnByFD(fd);
        (*c)->Destroy();
        delete *c;
        *c = nullptr;
    }

    ZvConnManager manager_;
    ZvWorkThreadManager work_manager_;
    ZvTestListenConnection* v4_ = nullptr;
    ZvTestListenConnection* v6_ = nullptr;
    ZvWorkClearThread* clear_ = nullptr;
    std::thread loop_;
    std::atomic<bool> stop_{false};
    int port_ = 0;
};

#endif
