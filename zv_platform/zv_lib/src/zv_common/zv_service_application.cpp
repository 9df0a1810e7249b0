#include "zv_common/zv_service_application.h"

#include <cstdlib>
#include <ctime>
#include <new>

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
    for (;;) {
        main(argc, argv);
        ZvUtil::ZvSleep(1);
    }
}

int ZvServiceApplication::CreateListeners() {
    ipv4_listener_ = NewListener();
    ipv6_listener_ = NewListener();
    if (ipv4_listener_ == nullptr || ipv6_listener_ == nullptr) {
        delete ipv4_listener_;
        delete ipv6_listener_;
        ipv4_listener_ = nullptr;
        ipv6_listener_ = nullptr;
        return 6;
    }
    return 0;
}

void ZvServiceApplication::CloseListeners() {
    ZvServiceListenConnection* listeners[] = {ipv4_listener_, ipv6_listener_};
    for (ZvServiceListenConnection* listener : listeners) {
        int fd = listener->GetFD();
        if (fd >= 0) {
            conn_manager_.RemoveConnByFD(fd);
        }
        listener->Destroy();
    }
}

int ZvServiceApplication::InitConnection() {
    ListenAddress where = ListenSettings();
    int ret = ipv4_listener_->Init(where.ipv4, where.port, &conn_manager_, &g_work_thread_manager);
    if (ret == 0) {
        ret = ipv6_listener_->Init(where.ipv6, where.port, &conn_manager_, &g_work_thread_manager);
    }
    if (ret == 0) {
        ret = ipv4_listener_->Bind();
    }
    if (ret == 0) {
        ret = ipv6_listener_->Bind();
    }
    if (ret == 0) {
        ret = ipv4_listener_->Listen();
    }
    if (ret == 0) {
        ret = ipv4_listener_->SetNonBlocking();
    }
    if (ret == 0) {
        ret = ipv6_listener_->Listen();
    }
    if (ret == 0) {
        ret = ipv6_listener_->SetNonBlocking();
    }
    if (ret != 0) {
        // The next pass starts from closed sockets.
        CloseListeners();
        return ret;
    }
    int64_t deadline = static_cast<int64_t>(time(nullptr)) + kListenerLifetime;
    ipv4_listener_->SetTimeout(deadline);
    ipv6_listener_->SetTimeout(deadline);
    ret = conn_manager_.AddMapFdToConn(ipv4_listener_->GetFD(), ipv4_listener_, ZV_CONN_EVENT_IN);
    if (ret == 0) {
        ret = conn_manager_.AddMapFdToConn(ipv6_listener_->GetFD(), ipv6_listener_, ZV_CONN_EVENT_IN);
    }
    if (ret != 0) {
        CloseListeners();
    }
    return ret;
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
    conn_manager_.Init();
    return 0;
}

void ZvServiceApplication::CleanupThreads() {
    if (clear_thread_ != nullptr) {
        clear_thread_->Exit();
        clear_thread_->Join();
        delete clear_thread_;
        clear_thread_ = nullptr;
    }
}

int ZvServiceApplication::main(int, char**) {
    if (IsHelpOrVersionShown()) {
        exit(0);
    }
    BeginPass();
    int ret = InitConnection();
    if (ret != 0) {
        ZvLog::GetLogger()->WriteLocalLog(ZV_LOG_ERROR, "intialize tavik_backup_agent connection error", ret,
                                          log_source_, __LINE__, "main");
        return ret;
    }
    InitThreads();
    do {
        if (ExitRequested()) {
            CleanupThreads();
            CleanupConnection();
            return 0;
        }
        conn_manager_.WaitAndHandleEvent(kEventWaitSeconds);
    } while (ipv4_listener_->GetCloseFlag() == 0);
    ZvLog::GetLogger()->WriteLocalLog(ZV_LOG_ERROR, "listen connection corrupted", 20, log_source_, __LINE__, "main");
    CleanupThreads();
    CleanupConnection();
    return 20;
}
