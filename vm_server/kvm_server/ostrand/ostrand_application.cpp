#include "ostrand_application.h"

#include <ctime>
#include <iostream>

#include "ostrand_config.h"
#include "ostrand_net/ostrand_listen_connection.h"
#include "zv_common/vm_server_error.h"
#include "zv_common/zv_file.h"
#include "zv_common/zv_log.h"
#include "zv_common/zv_network.h"
#include "zv_common/zv_util.h"
#include "zv_ssh/zv_ssh.h"
#include "zv_work/zv_work_thread.h"

namespace {
const char* const LOG_SOURCE = "ostrand_application";
const char* const kConfigPath = "/etc/backup_system/ostrand.conf.xml";
const int64_t kListenerLifetime = 300000000;  // seconds: no time-out sweep ever closes a listener
}  // namespace

OstrandApplication::OstrandApplication()
    : ipv4_listener(nullptr), ipv6_listener(nullptr), clear_thread(nullptr), error_describer(nullptr) {}

OstrandApplication::~OstrandApplication() {}

int OstrandApplication::GlobalInit() {
    ZvApplication::GetSoftwareInstallPath(&install_path);
    if (!g_ostrand_conf.LoadConfigFile(kConfigPath)) {
        std::cerr << "ostrand read config file failed" << std::endl;
        g_ostrand_conf.PrintVars();
        return 1;
    }
    ZvNetwork::SslLoad();
    ZvSsh::SshGlobalInit();
    ZvSsh::SetKnownHostsFile(g_ostrand_conf.GetKnownHostsFile());
    // Left by an earlier run: the pid lock taken before means no other instance holds them.
    if (ZvFile::FileExist("/etc/backup_system/ovirt-lock/") == 0) {
        ZvFile::DeleteDir("/etc/backup_system/ovirt-lock");
    }
    if (ZvFile::FileExist("/etc/backup_system/zs-lv-status-lock/") == 0) {
        ZvFile::DeleteDir("/etc/backup_system/zs-lv-status-lock/");
    }
    error_describer = new VmServerError();
    ZvLog::GetLogger()->Init("ostrand", g_ostrand_conf.GetLogDir(), error_describer, IsRunInbackground(),
                             g_ostrand_conf.GetLogNum(), g_ostrand_conf.GetLogLevel());
    ipv4_listener = new (std::nothrow) OstrandListenConnection();
    ipv6_listener = new (std::nothrow) OstrandListenConnection();
    if (ipv4_listener == nullptr || ipv6_listener == nullptr) {
        delete ipv4_listener;
        delete ipv6_listener;
        ipv4_listener = nullptr;
        ipv6_listener = nullptr;
        return 6;
    }
    conn_manager.Init();
    return 0;
}

void OstrandApplication::CloseListener(OstrandListenConnection* listener) {
    int fd = listener->GetFD();
    if (fd >= 0) {
        conn_manager.RemoveConnByFD(fd);
    }
    listener->Destroy();
}

void OstrandApplication::CloseListeners() {
    CloseListener(ipv4_listener);
    CloseListener(ipv6_listener);
    listener_up[0] = listener_up[1] = false;
}

int OstrandApplication::OpenListener(OstrandListenConnection* listener, const std::string& ip) {
    int ret = listener->Init(ip, g_ostrand_conf.GetListenPort(), &conn_manager, &g_work_thread_manager);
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
        ret = conn_manager.AddMapFdToConn(listener->GetFD(), listener, ZV_CONN_EVENT_IN);
    }
    if (ret != 0) {
        // The next attempt starts from a closed socket.
        CloseListener(listener);
    }
    return ret;
}

int OstrandApplication::InitConnection() {
    OstrandListenConnection* listeners[] = {ipv4_listener, ipv6_listener};
    const std::string ips[] = {g_ostrand_conf.GetListenIp(), g_ostrand_conf.GetListenIpv6()};
    int first_failure = 0;
    for (int i = 0; i < 2; ++i) {
        if (listener_up[i]) {
            continue;
        }
        const int ret = OpenListener(listeners[i], ips[i]);
        listener_up[i] = ret == 0;
        if (ret != 0 && first_failure == 0) {
            first_failure = ret;
        }
        // A host without IPv6 (or a port taken on one address) keeps the other listener
        // serving; the missing one is retried, and logged once until it comes up.
        if (ret != 0 && !failure_logged[i]) {
            ZvLog::GetLogger()->WriteLocalLog(ZV_LOG_ERROR,
                                              "intialize tavik_backup_agent connection error, listen ip: " + ips[i],
                                              ret, LOG_SOURCE, __LINE__, "InitConnection");
        }
        failure_logged[i] = ret != 0;
    }
    return listener_up[0] || listener_up[1] ? 0 : first_failure;
}

int OstrandApplication::InitThreads() {
    if (clear_thread == nullptr) {
        clear_thread = new ZvWorkClearThread(&g_work_thread_manager);
        clear_thread->Start();
    }
    return 0;
}

int OstrandApplication::CleanupConnection() {
    if (ipv4_listener != nullptr && ipv6_listener != nullptr) {
        CloseListeners();
    }
    conn_manager.Destroy();
    conn_manager.Init();
    return 0;
}

void OstrandApplication::CleanupThreads() {
    if (clear_thread != nullptr) {
        clear_thread->Exit();
        clear_thread->Join();
        delete clear_thread;
        clear_thread = nullptr;
    }
}

int OstrandApplication::GlobalCleanup() {
    ZvLog::FreeLogger();
    // The describer's class is not meant to be deleted polymorphically; it lives with the
    // process, which this stop path ends anyway.
    conn_manager.Destroy();
    ZvSsh::SshGlobalDestroy();
    return 0;
}

int OstrandApplication::main(int, char**) {
    if (IsHelpOrVersionShown()) {
        exit(0);
    }
    int ret = InitConnection();
    if (ret != 0) {
        return ret;
    }
    InitThreads();
    OstrandListenConnection* listeners[] = {ipv4_listener, ipv6_listener};
    for (;;) {
        const bool waiting = !listener_up[0] || !listener_up[1] || ipv4_listener->Stalled() || ipv6_listener->Stalled();
        conn_manager.WaitAndHandleEvent(waiting ? 1 : 5);
        if (!listener_up[0] || !listener_up[1]) {
            InitConnection();
        }
        // Edge-triggered listeners get no new event for connections already queued.
        for (int i = 0; i < 2; ++i) {
            if (listener_up[i] && listeners[i]->Stalled()) {
                listeners[i]->OnIn(nullptr);
            }
        }
    }
}
