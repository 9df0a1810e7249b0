/*
 * Drives a listening service from start to shutdown. RunService loads the settings, then calls
 * main over and over; a pass of main opens the listeners, starts the clear thread and turns an
 * event loop until an exit is requested or a listener breaks, then tears both down so that the
 * next pass starts fresh. The two listener objects outlive a pass and are only closed and
 * reopened, with listener_up_ recording which of them is open. CreateListeners must have succeeded
 * before main runs, because InitConnection works on both objects.
 */
#include "zv_common/zv_service_application.h"

#include <cstdlib>
#include <ctime>
#include <new>
#include <string>

#include "zv_common/zv_log.h"
#include "zv_common/zv_util.h"
#include "zv_netframwork/zv_service_listen_connection.h"
#include "zv_work/zv_work_thread.h"

namespace {
const int kConfigAttempts = 60;
const int64_t kListenerLifetime = 300000000;  // seconds: no time-out sweep ever closes a listener
const int kEventWaitSeconds = 5;
}  // namespace

ZvServiceApplication::ZvServiceApplication(const char* log_source)
    : ipv4_listener_(nullptr), ipv6_listener_(nullptr), clear_thread_(nullptr), log_source_(log_source) {}

ZvServiceApplication::~ZvServiceApplication() {}

int ZvServiceApplication::RunService(int argc, char** argv) {
    ParseArgs(argc, argv);
    if (IsRunInbackground()) {
        RunInbackground();
    }
    bool loaded = false;
    // With one second between tries, settings that do not load hold up the start for about a
    // minute before it ends with -1.
    for (int attempt = 0; attempt < kConfigAttempts; ++attempt) {
        if (LoadSettings()) {
            loaded = true;
            break;
        }
        ZvUtil::ZvSleep(1);
    }
    if (!loaded) {
        return -1;
    }
    if (!IsRunning(PidFilePath())) {
        return -1;
    }
    if (GlobalInit() != 0) {
        return -1;
    }
    // The result of main is dropped, so an exit request, a failed InitConnection and a broken
    // listener all lead to a new pass one second later.
    for (;;) {
        main(argc, argv);
        ZvUtil::ZvSleep(1);
    }
}

int ZvServiceApplication::CreateListeners() {
    ipv4_listener_ = NewListener();
    ipv6_listener_ = NewListener();
    // Afterwards either both listeners exist or both pointers are null. Deleting a null pointer
    // does nothing, so one failed allocation needs no case of its own.
    if (ipv4_listener_ == nullptr || ipv6_listener_ == nullptr) {
        delete ipv4_listener_;
        delete ipv6_listener_;
        ipv4_listener_ = nullptr;
        ipv6_listener_ = nullptr;
        return 6;
    }
    return 0;
}

void ZvServiceApplication::CloseListener(ZvServiceListenConnection* listener) {
    int fd = listener->GetFD();
    if (fd >= 0) {
        // The manager must forget the descriptor before Destroy, because the system can give a
        // closed number to the next socket.
        conn_manager_.RemoveConnByFD(fd);
    }
    listener->Destroy();
}

void ZvServiceApplication::CloseListeners() {
    CloseListener(ipv4_listener_);
    CloseListener(ipv6_listener_);
    listener_up_[0] = listener_up_[1] = false;
}

// Each step runs only if the ones before it returned 0, so the first error code is the one
// returned. Registration comes last, which keeps a half-prepared socket out of the event loop.
int ZvServiceApplication::OpenListener(ZvServiceListenConnection* listener, const std::string& ip, int port) {
    int ret = listener->Init(ip, port, &conn_manager_, &g_work_thread_manager);
    if (ret == 0) {
        ret = listener->Bind();
    }
    if (ret == 0) {
        ret = listener->Listen();
    }
    if (ret == 0) {
        ret = listener->SetNonBlocking();
    }
    if (ret == 0) {
        listener->SetTimeout(static_cast<int64_t>(time(nullptr)) + kListenerLifetime);
        ret = conn_manager_.AddMapFdToConn(listener->GetFD(), listener, ZV_CONN_EVENT_IN);
    }
    if (ret != 0) {
        // The next attempt starts from a closed socket.
        CloseListener(listener);
    }
    return ret;
}

int ZvServiceApplication::InitConnection() {
    const ListenAddress where = ListenSettings();
    ZvServiceListenConnection* listeners[] = {ipv4_listener_, ipv6_listener_};
    const std::string ips[] = {where.ipv4, where.ipv6};
    int first_failure = 0;
    for (int i = 0; i < 2; ++i) {
        // Listeners already open are skipped, so main can call this again on each turn while one
        // is missing.
        if (listener_up_[i]) {
            continue;
        }
        const int ret = OpenListener(listeners[i], ips[i], where.port);
        listener_up_[i] = ret == 0;
        if (ret != 0 && first_failure == 0) {
            first_failure = ret;
        }
        // A host without IPv6 (or a port taken on one address) keeps the other listener
        // serving; the missing one is retried, and logged once until it comes up.
        if (ret != 0 && !failure_logged_[i]) {
            zv_log::Line(ZV_LOG_ERROR, ret, log_source_, __LINE__, "InitConnection",
                         "intialize tavik_backup_agent connection error, listen ip: %s", ZvLogPiece(ips[i]));
        }
        failure_logged_[i] = ret != 0;
    }
    // One open listener is enough for 0. If IPv4 opens and IPv6 fails with 97, the result is 0; if
    // they fail with 98 and 97, it is 98.
    return listener_up_[0] || listener_up_[1] ? 0 : first_failure;
}

int ZvServiceApplication::InitThreads() {
    if (clear_thread_ == nullptr) {
        clear_thread_ = new ZvWorkClearThread(&g_work_thread_manager);
        clear_thread_->Start();
    }
    return 0;
}

int ZvServiceApplication::CleanupConnection() {
    if (ipv4_listener_ != nullptr && ipv6_listener_ != nullptr) {
        CloseListeners();
    }
    conn_manager_.Destroy();
    // The manager is set up again at once so that the next pass can register its listeners.
    conn_manager_.Init();
    return 0;
}

void ZvServiceApplication::CleanupThreads() {
    if (clear_thread_ != nullptr) {
        clear_thread_->Exit();
        // The thread runs on this object, so it must have ended before the delete.
        clear_thread_->Join();
        delete clear_thread_;
        clear_thread_ = nullptr;
    }
}

int ZvServiceApplication::main(int, char**) {
    if (IsHelpOrVersionShown()) {
        // A plain return would only make RunService call main again.
        exit(0);
    }
    BeginPass();
    int ret = InitConnection();
    if (ret != 0) {
        return ret;
    }
    InitThreads();
    ZvServiceListenConnection* listeners[] = {ipv4_listener_, ipv6_listener_};
    for (;;) {
        if (ExitRequested()) {
            CleanupThreads();
            CleanupConnection();
            return 0;
        }
        // A missing or stalled listener gets another try after at most 1 instead of 5. Stalled is
        // asked only when both listeners are up.
        const bool retrying = !listener_up_[0] || !listener_up_[1] || ipv4_listener_->Stalled() ||
                              ipv6_listener_->Stalled();
        conn_manager_.WaitAndHandleEvent(retrying ? 1 : kEventWaitSeconds);
        if (!listener_up_[0] || !listener_up_[1]) {
            InitConnection();
        }
        // Edge-triggered listeners get no new event for connections already queued.
        for (int i = 0; i < 2; ++i) {
            if (listener_up_[i] && listeners[i]->Stalled()) {
                listeners[i]->OnIn(nullptr);
            }
        }
        if ((listener_up_[0] && listeners[0]->GetCloseFlag() != 0) ||
            (listener_up_[1] && listeners[1]->GetCloseFlag() != 0)) {
            break;
        }
    }
    zv_log::Line(ZV_LOG_ERROR, 20, log_source_, __LINE__, "main", "listen connection corrupted");
    CleanupThreads();
    CleanupConnection();
    return 20;
}
