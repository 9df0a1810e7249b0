#ifndef OSTRAND_OSTRAND_CONFIG_H
#define OSTRAND_OSTRAND_CONFIG_H

#include <string>

#include "zv_common/zv_config_interface.h"

// The disk service's settings from /etc/backup_system/ostrand.conf.xml. Written only during
// start-up, before any other thread exists; read without a lock afterwards.
class OstrandConfig : public ZvConfigInterface {
public:
    OstrandConfig();

    // True when the file was read and every setting is valid. Settings the file does not hold
    // keep their earlier values; listen_port is unset again before every load.
    bool LoadConfigFile(const std::string& path);
    bool ParseElem(std::string tag, std::string value) override;
    bool CheckVarValidity() override;
    void PrintVars() override;

    std::string GetListenIp() const { return listen_ip_; }
    std::string GetListenIpv6() const { return listen_ipv6_; }
    int GetListenPort() const { return listen_port_; }
    std::string GetLogDir() const { return log_dir_; }
    std::string GetRunDir() const { return run_dir_; }
    int GetLogNum() const { return log_num_; }
    std::string GetLogLevel() const { return log_level_; }
    std::string GetKnownHostsFile() const { return known_hosts_file_; }

private:
    std::string listen_ip_;
    std::string listen_ipv6_;
    int listen_port_;
    std::string log_dir_;
    std::string run_dir_;
    int log_num_;
    std::string log_level_;
    std::string known_hosts_file_;
};

extern OstrandConfig g_ostrand_conf;

#endif
