/*
 * Takes waiting connections off the listening socket and gives each an OstrandWorkThread of its
 * own, which is initialised, started and then entered in the shared thread manager. Init comes
 * first, since it stores the manager OnIn needs for every new thread.
 */
#include "ostrand_net/ostrand_listen_connection.h"

#include <string>

#include "ostrand_net/ostrand_work_thread.h"
#include "zv_common/zv_log.h"
#include "zv_work/zv_work_thread.h"

OstrandListenConnection::OstrandListenConnection() {}

OstrandListenConnection::~OstrandListenConnection() {}

int OstrandListenConnection::Init(const std::string& ip, int port, ZvConnManager* conn_manager,
                                  ZvWorkThreadManager* manager) {
    // A refused call leaves work_thread_manager_ as it was; conn_manager is not checked here but
    // passed on to the base.
    if (ip.empty() || port <= 0 || manager == nullptr) {
        return 4;
    }
    work_thread_manager_ = manager;
    return ZvConnection::Init(ip, port, conn_manager);
}

int OstrandListenConnection::OnIn(struct epoll_event*) {
    if (network_ == nullptr || work_thread_manager_ == nullptr) {
        return 1;
    }
    // One event can stand for several waiting connections, so accepting goes on until Accept gives
    // 29, which ends the round as a success. A thread that fails costs only its own connection.
    for (;;) {
        int fd = -1;
        struct sockaddr address;
        int ret = network_->Accept(&address, &fd);
        if (ret == 29) {
            return 0;
        }
        if (ret != 0) {
            return 1;
        }
        ZvLog::GetLogger()->WriteLocalLog(ZV_LOG_DEBUG, "accepted a data connection fd: " + std::to_string(fd), 0,
                                          "", 0, "");
        OstrandWorkThread* thread = new OstrandWorkThread();
        if (thread->Init(work_thread_manager_, fd) != 0) {
            delete thread;  // Init has closed the socket
            continue;
        }
        // Past a successful Init the thread needs Destroy before the delete, unlike in the branch
        // above.
        if (!thread->Start()) {
            thread->Destroy();
            delete thread;
            continue;
        }
        work_thread_manager_->AddMapThreadUuidToThreadObj(thread->GetThreadUuid(), thread);
    }
}

int OstrandListenConnection::OnErr(struct epoll_event*) { return 0; }

int OstrandListenConnection::ParsePacket(const char*, int) { return 0; }
