/*
 * Holds the server's settings in one shared object that is created on first use and loaded from an
 * XML file. GetCommonConf hands out the object but does not load it, so LoadConfigFile has to
 * succeed before the values are of use. Loading feeds each element of the file to ParseElem, then
 * runs the general check and, if that passes, the special one. The mutex guards creation and
 * deletion of the object, not its fields, so loading should be finished before other threads read
 * them.
 */
#include "zv_common/zv_common_server_config.h"

#include <iostream>

#include "zv_common/zv_config_interface.h"
#include "zv_common/zv_file.h"
#include "zv_common/zv_util.h"

// Atomic so that GetCommonConf can read it without the mutex once the object exists.
std::atomic<ZvCommonServerConfig*> ZvCommonServerConfig::_common_server_conf{nullptr};
ZvMutex ZvCommonServerConfig::_instance_mutex;

// The port and timeout fields that have no stated default start at 0, so nothing reads garbage.
ZvCommonServerConfig::ZvCommonServerConfig()
    : server_port_(-1), database_port_(-1), control_message_timeout_(-1), log_num_(90), log_level_("debug"),
      appliance_server_listen_port_(0), progress_server_listen_port_(0), progress_start_port_(0),
      progress_end_port_(0), tarnfs_listen_port_(0), scan_vcenter_timeout_(0), log_server_listen_port_(0) {}

ZvCommonServerConfig::~ZvCommonServerConfig() {}

ZvCommonServerConfig* ZvCommonServerConfig::GetCommonConf() {
    // The acquire load pairs with the release store below: a thread that sees the pointer also
    // sees the fully constructed object.
    ZvCommonServerConfig* conf = _common_server_conf.load(std::memory_order_acquire);
    if (conf != nullptr) {
        return conf;
    }
    _instance_mutex.Lock();
    // Another thread may have created the object while this one waited for the mutex, so the
    // pointer is read again. Relaxed order is enough here because the mutex already orders the
    // accesses.
    conf = _common_server_conf.load(std::memory_order_relaxed);
    if (conf == nullptr) {
        conf = new ZvCommonServerConfig();
        // Published only after construction has finished; storing earlier would let the lock-free
        // path return a half-built object.
        _common_server_conf.store(conf, std::memory_order_release);
    }
    _instance_mutex.Unlock();
    return conf;
}

// Pointers obtained earlier from GetCommonConf dangle after this call, so no user may still hold
// one. Calling it with no object is harmless, since deleting null does nothing. A later
// GetCommonConf builds a new object with default values, which needs loading again.
void ZvCommonServerConfig::FreeCommonConf() {
    _instance_mutex.Lock();
    ZvCommonServerConfig* conf = _common_server_conf.exchange(nullptr, std::memory_order_acq_rel);
    delete conf;
    _instance_mutex.Unlock();
}

bool ZvCommonServerConfig::LoadConfigFile(std::string path) {
    if (path.empty()) {
        std::cerr << "invliad parameter in " << "LoadConfigFile" << ":" << 80 << std::endl;
        return false;
    }
    // Both ports are reset so that a reload cannot pass the check on old values when the new file
    // lacks them. The other fields are not reset and keep what an earlier load gave them.
    server_port_ = -1;
    database_port_ = -1;
    if (ZvFile::FileExist(path) != 0) {
        std::cerr << "config file " << path << " not exist in " << "LoadConfigFile" << ":" << 93 << std::endl;
        return false;
    }
    // Nothing is reported back from the reading; a file without usable settings shows up only as
    // fields that fail the check below.
    ZvConfigInterface::ReadSettings(path, [this](std::string tag, std::string value) { return ParseElem(tag, value); });
    if (!CheckVarValidity()) {
        return false;
    }
    return CheckSpecialVarValidity();
}

bool ZvCommonServerConfig::ParseElem(std::string tag, std::string value) {
    // False makes ReadSettings stop, so an element with an empty value also keeps all elements
    // after it from being read.
    if (tag.empty() || value.empty()) {
        return false;
    }
    if (tag == "install_path") {
        install_path_ = value;
    } else if (tag == "server_ip") {
        server_ip_ = value;
    } else if (tag == "server_port") {
        // Text that does not start with a number becomes 0 here, which the check for a positive
        // port then refuses.
        server_port_ = ZvConfigInterface::AtoiClamped(value);
    } else if (tag == "database_ip") {
        database_ip_ = value;
    } else if (tag == "database_port") {
        database_port_ = ZvConfigInterface::AtoiClamped(value);
    } else if (tag == "database_name") {
        database_name_ = value;
    } else if (tag == "database_user") {
        database_user_ = value;
    } else if (tag == "database_passwd") {
        database_passwd_ = value;
    } else if (tag == "storage_prefix") {
        storage_prefix_ = value;
    } else if (tag == "server_key_name") {
        server_key_name_ = value;
    } else if (tag == "client_key_name") {
        client_key_name_ = value;
    } else if (tag == "log_dir") {
        log_dir_ = value;
    } else if (tag == "config_dir") {
        config_dir_ = value;
    } else if (tag == "pid_dir") {
        pid_dir_ = value;
    } else if (tag == "certificate_pem") {
        certificate_pem_ = value;
    } else if (tag == "private_key_pem") {
        private_key_pem_ = value;
    } else if (tag == "control_message_timeout") {
        control_message_timeout_ = ZvUtil::StrToNum<int>(value);
    } else if (tag == "log_num") {
        log_num_ = ZvUtil::StrToNum<int>(value);
    } else if (tag == "log_level") {
        log_level_ = value;
    } else if (tag == "server_listen_ip") {
        server_listen_ip_ = value;
    } else if (tag == "appliance_server_listen_port") {
        appliance_server_listen_port_ = ZvUtil::StrToNum<int>(value);
    } else if (tag == "progress_server_listen_port") {
        progress_server_listen_port_ = ZvUtil::StrToNum<int>(value);
    } else if (tag == "progress_start_port") {
        progress_start_port_ = ZvUtil::StrToNum<int>(value);
    } else if (tag == "progress_end_port") {
        progress_end_port_ = ZvUtil::StrToNum<int>(value);
    } else if (tag == "tarnfs_listen_port") {
        tarnfs_listen_port_ = ZvUtil::StrToNum<int>(value);
    } else if (tag == "scan_vcenter_timeout") {
        scan_vcenter_timeout_ = ZvUtil::StrToNum<int>(value);
    } else if (tag == "log_server_listen_port") {
        log_server_listen_port_ = ZvUtil::StrToNum<int>(value);
    } else {
        // The result is ignored, so an unknown tag neither stops the reading nor makes the load
        // fail.
        ParseSpecialElem(tag, value);
    }
    return true;
}

bool ZvCommonServerConfig::CheckVarValidity() {
    // Every field is required except control_message_timeout_, which is not tested and may stay at
    // -1. The log number and level have defaults that pass, whereas the listening ports and the
    // vCenter timeout start at 0 and therefore must come from the file.
    return !install_path_.empty() && !server_ip_.empty() && server_port_ > 0 && !database_ip_.empty() &&
           database_port_ > 0 && !database_name_.empty() && !database_user_.empty() &&
           !database_passwd_.empty() && !storage_prefix_.empty() && !server_key_name_.empty() &&
           !client_key_name_.empty() && !log_dir_.empty() && !config_dir_.empty() && !pid_dir_.empty() &&
           !certificate_pem_.empty() && !private_key_pem_.empty() && log_num_ != 0 && !log_level_.empty() &&
           !server_listen_ip_.empty() && appliance_server_listen_port_ > 0 && progress_server_listen_port_ > 0 &&
           progress_start_port_ > 0 && progress_end_port_ > 0 && tarnfs_listen_port_ > 0 &&
           scan_vcenter_timeout_ > 0 && log_server_listen_port_ > 0;
}

void ZvCommonServerConfig::PrintVars() {
    std::cout << "-------------------config content---------------------" << std::endl;
    std::cout << "install path: " << install_path_ << std::endl;
    std::cout << "server ip: " << server_ip_ << std::endl;
    std::cout << "server port: " << server_port_ << std::endl;
    std::cout << "database ip: " << database_ip_ << std::endl;
    std::cout << "database port: " << database_port_ << std::endl;
    std::cout << "database name: " << database_name_ << std::endl;
    std::cout << "database user: " << database_user_ << std::endl;
    // The password itself is never printed.
    std::cout << "database psswd: " << std::endl;
    std::cout << "storage prefix: " << storage_prefix_ << std::endl;
    std::cout << "server key file: " << server_key_name_ << std::endl;
    std::cout << "client key file: " << client_key_name_ << std::endl;
    std::cout << "log dir: " << log_dir_ << std::endl;
    std::cout << "config dir: " << config_dir_ << std::endl;
    std::cout << "pid dir: " << pid_dir_ << std::endl;
    std::cout << "certificate pem: " << certificate_pem_ << std::endl;
    std::cout << "private key pem: " << private_key_pem_ << std::endl;
    std::cout << "log num: " << log_num_ << std::endl;
    std::cout << "log level: " << log_level_ << std::endl;
    std::cout << "server listen ip:" << server_listen_ip_ << std::endl;
    std::cout << "appliance server listen port: " << appliance_server_listen_port_ << std::endl;
    std::cout << "progress server listen port: " << progress_server_listen_port_ << std::endl;
    std::cout << "progress start port: " << progress_start_port_ << std::endl;
    std::cout << "progress end port: " << progress_end_port_ << std::endl;
    std::cout << "tarnfs listen port:" << tarnfs_listen_port_ << std::endl;
    std::cout << "scan vcenter timeout:" << scan_vcenter_timeout_ << std::endl;
    std::cout << "log server listen port:" << log_server_listen_port_ << std::endl;
    PrintSpecialVars();
    std::cout << std::string(62, '-') << std::endl;
}

// Accepts any tag without storing it.
bool ZvCommonServerConfig::ParseSpecialElem(std::string, std::string) {
    return true;
}

// Adds no condition, so here the outcome of a load rests on CheckVarValidity alone.
bool ZvCommonServerConfig::CheckSpecialVarValidity() {
    return true;
}

void ZvCommonServerConfig::PrintSpecialVars() {}
