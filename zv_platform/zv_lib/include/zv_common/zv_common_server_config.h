#ifndef ZV_COMMON_ZV_COMMON_SERVER_CONFIG_H
#define ZV_COMMON_ZV_COMMON_SERVER_CONFIG_H

#include <atomic>
#include <string>

#include "zv_common/zv_mutex.h"

// The process-wide common server settings, created with their defaults on first use.
class ZvCommonServerConfig {
public:
    ZvCommonServerConfig();
    virtual ~ZvCommonServerConfig();

    static ZvCommonServerConfig* GetCommonConf();
    // Only when no other thread uses the instance.
    static void FreeCommonConf();

    // Walks the file like ZvConfigInterface does; true when both validity checks accept.
    bool LoadConfigFile(std::string path);
    bool ParseElem(std::string tag, std::string value);
    bool CheckVarValidity();
    void PrintVars();

    // Hooks for a further derived class.
    virtual bool ParseSpecialElem(std::string tag, std::string value);
    virtual bool CheckSpecialVarValidity();
    virtual void PrintSpecialVars();

    std::string GetInstallPath() { return install_path_; }
    std::string GetLogDir() { return log_dir_; }

protected:
    std::string install_path_;
    std::string server_ip_;
    int server_port_;
    std::string database_ip_;
    int database_port_;
    std::string database_name_;
    std::string database_user_;
    std::string database_passwd_;
    std::string storage_prefix_;
    std::string server_key_name_;
    std::string client_key_name_;
    std::string log_dir_;
    std::string config_dir_;
    std::string pid_dir_;
    std::string certificate_pem_;
    std::string private_key_pem_;
    int control_message_timeout_;
    int log_num_;
    std::string log_level_;
    std::string server_listen_ip_;
    int appliance_server_listen_port_;
    int progress_server_listen_port_;
    int progress_start_port_;
    int progress_end_port_;
    int tarnfs_listen_port_;
    int scan_vcenter_timeout_;
    int log_server_listen_port_;

private:
    static std::atomic<ZvCommonServerConfig*> _common_server_conf;
    static ZvMutex _instance_mutex;
};

#endif
