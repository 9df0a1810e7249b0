// A framed-packet endpoint started by zv_work_thread_relay_test inside a sandbox: it connects to
// the test's frame peer (argument: its port on 127.0.0.1), starts a work thread for the first
// public request and lets it serve the reverse file-service connection. When the thread ends it
// prints "result <code>" and "status_files <count>" (files left under the install path's
// task_status folder) and exits.
#include <dirent.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>

#include "zv_common/zv_application.h"
#include "zv_common/zv_network.h"
#include "zv_netframwork/zv_client_connection.h"
#include "zv_netframwork/zv_conn_manager.h"
#include "zv_work/zv_work_thread.h"

namespace {

std::atomic<int> g_result{-1};

class ReverseThread : public ZvWorkThread {
public:
    bool Run() override {
        g_result = HandleRpcCreateConnRequestOpcode();
        MarkFinished();
        return true;
    }
};

class RelayConnection : public ZvClientConnection {
public:
    explicit RelayConnection(ZvWorkThreadManager* threads) : ZvClientConnection(threads), threads_(threads) {}
    int HandlePublicPacket(int, int, const char* frame, int length) override {
        auto* thread = new ReverseThread();
        if (thread->Init(threads_, this, frame, length) != 0) {
            delete thread;
            return 25;
        }
        threads_->AddMapThreadUuidToThreadObj(thread->GetThreadUuid(), thread);
        thread->Start();
        return 0;
    }

private:
    ZvWorkThreadManager* threads_;
};

int CountFiles(const std::string& dir) {
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) {
        return -1;
    }
    int n = 0;
    while (struct dirent* e = readdir(d)) {
        if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") {
            ++n;
        }
    }
    closedir(d);
    return n;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        return 2;
    }
    ZvConnManager manager;
    ZvWorkThreadManager threads;
    manager.Init();
    ZvNetwork connector;
    if (connector.Init("127.0.0.1", atoi(argv[1]), ZvNetwork::ZV_SOCKET_PLAIN) != 0 || connector.Connect() != 0) {
        return 3;
    }
    int fd = connector.GetSocket();
    auto* conn = new RelayConnection(&threads);
    conn->Init(fd, &manager);
    conn->SetNonBlocking();
    conn->SetTimeout(INT64_MAX);
    manager.AddMapFdToConn(fd, conn, ZV_CONN_EVENT_IN);
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (g_result < 0 && std::chrono::steady_clock::now() < end) {
        manager.WaitAndHandleEvent(1);
    }
    threads.Destroy();
    std::string install;
    ZvApplication::GetSoftwareInstallPath(&install);
    std::cout << "result " << g_result << "\nstatus_files " << CountFiles(install + "/task_status") << std::endl;
    manager.Destroy();
    return 0;
}
