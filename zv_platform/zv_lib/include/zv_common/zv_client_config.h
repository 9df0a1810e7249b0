#ifndef ZV_COMMON_ZV_CLIENT_CONFIG_H
#define ZV_COMMON_ZV_CLIENT_CONFIG_H

#include <string>

#include "zv_common/zv_config_interface.h"

// The client settings (the backup server's address), as in corlan.conf.xml.
class ZvClientConfig : public ZvConfigInterface {
public:
    ZvClientConfig();
    virtual ~ZvClientConfig() {}

    void PrintVars() override;
    bool ParseElem(std::string tag, std::string value) override;
    bool CheckVarValidity() override;

    // Hooks for a further derived class: keys this class does not know, its own checks and lines.
    virtual bool ParseSpecialElem(std::string tag, std::string value);
    virtual bool CheckSpecialVarValidity();
    virtual void PrintSpecialVars();

    std::string GetServerIP() { return server_ip_; }

protected:
    std::string install_path_;
    std::string server_ip_;
    int server_port_;
    int agent_link_port_;
    std::string client_key_name_;
    std::string log_dir_;
    int log_num_;
    std::string log_level_;
    std::string config_dir_;
    std::string pid_dir_;
};

#endif
