/*
 * Accepts connections on a listening socket and gives each one a work thread. Init must store the
 * thread manager before events arrive, since OnIn returns 1 without it. One OnIn call keeps
 * accepting until the socket reports 29 or fails, and started threads are registered with the
 * manager under their uuid.
 */
#include "zv_netframwork/zv_service_listen_connection.h"

#include <cerrno>
#include <string>

#include "zv_common/zv_log.h"
#include "zv_work/zv_work_thread.h"

namespace {
const char* const LOG_SOURCE = "src/zv_netframwork/zv_service_listen_connection";
}  // namespace

ZvServiceListenConnection::ZvServiceListenConnection() {}

ZvServiceListenConnection::~ZvServiceListenConnection() {}

int ZvServiceListenConnection::Init(const std::string& ip, int port, ZvConnManager* conn_manager,
                                    ZvWorkThreadManager* manager) {
    if (ip.empty() || port <= 0 || manager == nullptr) {
        return 4;
    }
    work_thread_manager_ = manager;
    return ZvConnection::Init(ip, port, conn_manager);
}

int ZvServiceListenConnection::OnIn(struct epoll_event*) {
    if (network_ == nullptr || work_thread_manager_ == nullptr) {
        return 1;
    }
    for (;;) {
        int fd = -1;
        struct sockaddr address;
        int ret = network_->Accept(&address, &fd);
        // Saved at once, because later calls, logging included, may overwrite errno.
        const int err = errno;
        if (ret == 29) {
            if (stalled_) {
                ZV_LOG(ZV_LOG_WARN, 0, "descriptors free again, accepting connections");
            }
            stalled_ = false;
            return 0;
        }
        if (ret != 0) {
            // The stalled_ flag limits the log to one error per shortage: the first EMFILE is
            // logged, repeats return 1 silently, and the next 29 logs the recovery and clears the
            // flag.
            if ((err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) && !stalled_) {
                ZV_LOG(ZV_LOG_ERROR, 1,
                       "accept connection error, errno: %s, connections wait until descriptors are free", err);
            }
            stalled_ = err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
            return 1;
        }
        ZV_LOG_BARE(ZV_LOG_DEBUG, 0, "accepted a data connection fd: %s", fd);
        ZvWorkThread* thread = NewWorkThread(work_thread_manager_, fd);
        if (thread == nullptr) {
            continue;
        }
        // A thread that does not start is destroyed and deleted here, so it never enters the
        // manager's map, and the loop moves on to the next connection.
        if (!thread->Start()) {
            thread->Destroy();
            delete thread;
            continue;
        }
        work_thread_manager_->AddMapThreadUuidToThreadObj(thread->GetThreadUuid(), thread);
    }
}

int ZvServiceListenConnection::OnErr(struct epoll_event*) { return 0; }

int ZvServiceListenConnection::ParsePacket(const char*, int) { return 0; }
