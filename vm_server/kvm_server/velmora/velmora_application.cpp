/*
 * Supplies the service-specific steps that the base application asks for: where settings and pid
 * file are, how to start and stop, and which listener to create. Every step draws on the global
 * g_velmora_conf, so the settings must be loaded before the others give useful answers. GlobalInit
 * loads them once more, then sets up libraries and logging before it creates listeners.
 */
#include "velmora_application.h"

#include <iostream>
#include <new>

#include "kvm_virt_net/velmora_listen_connection.h"
#include "velmora_config.h"
#include "zv_common/vm_server_error.h"
#include "zv_common/zv_file.h"
#include "zv_common/zv_log.h"
#include "zv_common/zv_network.h"
#include "zv_ssh/zv_ssh.h"
#include "zv_storage/zv_ceph_shutdown_thread.h"

bool g_service_exit_flag = false;

namespace {
const char* const kConfigPath = "/etc/backup_system/velmora.conf.xml";
}

VelmoraApplication::VelmoraApplication() : ZvServiceApplication("velmora_application"), error_describer_(nullptr) {}

VelmoraApplication::~VelmoraApplication() {}

bool VelmoraApplication::LoadSettings() {
    if (g_velmora_conf.LoadConfigFile(kConfigPath)) {
        return true;
    }
    std::cerr << kConfigPath << " load config file failed" << std::endl;
    return false;
}

// With the default run_dir "/var/run/" this gives "/var/run//velmora.pid"; the doubled slash
// counts as one in a path.
std::string VelmoraApplication::PidFilePath() { return g_velmora_conf.GetRunDir() + "/" + "velmora.pid"; }

int VelmoraApplication::GlobalInit() {
    IgnoreSignal();
    // The logger is not set up yet, so a failure here goes to standard error.
    if (!g_velmora_conf.LoadConfigFile(kConfigPath)) {
        std::cerr << "velmora read config file failed" << std::endl;
        g_velmora_conf.PrintVars();
        return 1;
    }
    ZvNetwork::SslLoad();
    ZvSsh::SshGlobalInit();
    // Must follow the load above, which may replace the default path.
    ZvSsh::SetKnownHostsFile(g_velmora_conf.GetKnownHostsFile());
    error_describer_ = new VmServerError();
    // The logger gets the describer as a raw pointer, so the object has to outlive it.
    ZvLog::GetLogger()->Init("velmora", g_velmora_conf.GetLogDir(), error_describer_, IsRunInbackground(),
                             g_velmora_conf.GetLogNum(), g_velmora_conf.GetLogLevel());
    int ret = CreateListeners();
    if (ret != 0) {
        return ret;
    }
    conn_manager_.Init();
    return 0;
}

int VelmoraApplication::GlobalCleanup() {
    ZvLog::FreeLogger();
    // The describer's class is not meant to be deleted polymorphically; it lives with the
    // process, which this stop path ends anyway.
    conn_manager_.Destroy();
    // Connections released last are shut down before the process goes.
    ZvCephShutdownThread::Global()->Stop();
    return 0;
}

ZvServiceApplication::ListenAddress VelmoraApplication::ListenSettings() {
    ListenAddress where;
    where.ipv4 = g_velmora_conf.GetListenIp();
    where.ipv6 = g_velmora_conf.GetListenIpv6();
    where.port = g_velmora_conf.GetListenPort();
    return where;
}

// nothrow turns a failed allocation into a null result instead of an exception.
ZvServiceListenConnection* VelmoraApplication::NewListener() { return new (std::nothrow) VelmoraListenConnection(); }

void VelmoraApplication::BeginPass() {
    std::string tmp = g_velmora_conf.GetInstallPath() + "/tmp";
    // FileExist answers 0 when the path is there, so this deletes only an existing folder.
    if (ZvFile::FileExist(tmp) == 0) {
        ZvFile::DeleteDir(tmp);
    }
}

bool VelmoraApplication::ExitRequested() { return g_service_exit_flag; }
