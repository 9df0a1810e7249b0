/*
 * Plugs the disk service into ZvServiceApplication: small overrides hand the base class the
 * settings check, pid file path, listen addresses and listener objects, while GlobalInit and
 * GlobalCleanup bring process-wide state up and down. Paths, addresses and log settings come from
 * g_ostrand_conf, so a load has to come before they are asked for. GlobalInit sets up the logger
 * before it creates the listeners, and starts conn_manager_ only once those exist.
 */
#include "ostrand_application.h"

#include <iostream>
#include <new>

#include "ostrand_config.h"
#include "ostrand_net/ostrand_listen_connection.h"
#include "zv_common/vm_server_error.h"
#include "zv_common/zv_file.h"
#include "zv_common/zv_log.h"
#include "zv_common/zv_network.h"
#include "zv_ssh/zv_ssh.h"
#include "zv_storage/zv_ceph_shutdown_thread.h"

namespace {
const char* const kConfigPath = "/etc/backup_system/ostrand.conf.xml";
}  // namespace

OstrandApplication::OstrandApplication() : ZvServiceApplication("ostrand_application"), error_describer(nullptr) {}

OstrandApplication::~OstrandApplication() {}

bool OstrandApplication::LoadSettings() {
    if (g_ostrand_conf.LoadConfigFile(kConfigPath)) {
        return true;
    }
    std::cerr << "ostrand" << " load config file failed" << std::endl;
    return false;
}

// Needs the settings loaded, or the run dir is still the constructor's default. That default gives
// "/var/run//ostrand.pid"; POSIX reads the doubled slash as one.
std::string OstrandApplication::PidFilePath() { return g_ostrand_conf.GetRunDir() + "/" + "ostrand.pid"; }

ZvServiceApplication::ListenAddress OstrandApplication::ListenSettings() {
    ListenAddress where;
    where.ipv4 = g_ostrand_conf.GetListenIp();
    where.ipv6 = g_ostrand_conf.GetListenIpv6();
    where.port = g_ostrand_conf.GetListenPort();
    return where;
}

ZvServiceListenConnection* OstrandApplication::NewListener() { return new (std::nothrow) OstrandListenConnection(); }

int OstrandApplication::GlobalInit() {
    ZvApplication::GetSoftwareInstallPath(&install_path);
    // This load unsets the port again, so a file that has lost its listen_port since LoadSettings
    // stops the start here.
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
    // The logger is given this raw pointer, so the describer has to outlive it; GlobalCleanup
    // frees the logger and leaves the describer allocated.
    error_describer = new VmServerError();
    ZvLog::GetLogger()->Init("ostrand", g_ostrand_conf.GetLogDir(), error_describer, IsRunInbackground(),
                             g_ostrand_conf.GetLogNum(), g_ostrand_conf.GetLogLevel());
    int ret = CreateListeners();
    if (ret != 0) {
        return ret;
    }
    conn_manager_.Init();
    return 0;
}

int OstrandApplication::GlobalCleanup() {
    ZvLog::FreeLogger();
    // The describer's class is not meant to be deleted polymorphically; it lives with the
    // process, which this stop path ends anyway.
    conn_manager_.Destroy();
    // Connections released last are shut down before the process goes.
    ZvCephShutdownThread::Global()->Stop();
    ZvSsh::SshGlobalDestroy();
    return 0;
}
