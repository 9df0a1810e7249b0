/*
 * Holds the client's settings, filled one tag and value at a time and then judged as a whole.
 * ParseElem stores a known tag in its field and passes an unknown one to ParseSpecialElem.
 * CheckVarValidity afterwards tells whether the required fields are present, and PrintVars writes
 * the current values to standard output.
 */
#include "zv_common/zv_client_config.h"

#include <iostream>

#include "zv_common/zv_util.h"

ZvClientConfig::ZvClientConfig() : server_port_(0), agent_link_port_(0), log_num_(90), log_level_("debug") {}

bool ZvClientConfig::ParseElem(std::string tag, std::string value) {
    // ReadSettings stops at the first false, so under it an element with an empty value ends the
    // reading and later elements keep their previous values.
    if (tag.empty() || value.empty()) {
        return false;
    }
    if (tag == "install_path") {
        install_path_ = value;
    } else if (tag == "server_ip") {
        server_ip_ = value;
    } else if (tag == "server_port") {
        server_port_ = ZvConfigInterface::AtoiClamped(value);
    } else if (tag == "agent_link_port") {
        agent_link_port_ = ZvConfigInterface::AtoiClamped(value);
    } else if (tag == "client_key_name") {
        client_key_name_ = value;
    } else if (tag == "log_dir") {
        log_dir_ = value;
    } else if (tag == "log_num") {
        log_num_ = ZvUtil::StrToNum<int>(value);
    } else if (tag == "log_level") {
        log_level_ = value;
    } else if (tag == "config_dir") {
        config_dir_ = value;
    } else if (tag == "pid_dir") {
        pid_dir_ = value;
    } else {
        // The result is dropped, so an unknown tag does not stop the reading.
        ParseSpecialElem(tag, value);
    }
    return true;
}

bool ZvClientConfig::CheckVarValidity() {
    // The agent link port, config dir and pid dir are optional and not tested. The log fields pass
    // on their constructor defaults.
    return !install_path_.empty() && !server_ip_.empty() && server_port_ > 0 && !client_key_name_.empty() &&
           !log_dir_.empty() && log_num_ > 0 && !log_level_.empty();
}

void ZvClientConfig::PrintVars() {
    std::cout << "-------------------config content---------------------" << std::endl;
    std::cout << "install path: " << install_path_ << std::endl;
    std::cout << "server ip: " << server_ip_ << std::endl;
    std::cout << "server port: " << server_port_ << std::endl;
    std::cout << "agent link port: " << agent_link_port_ << std::endl;
    std::cout << "client key file: " << client_key_name_ << std::endl;
    std::cout << "log dir: " << log_dir_ << std::endl;
    std::cout << "log num: " << log_num_ << std::endl;
    std::cout << "log level: " << log_level_ << std::endl;
    PrintSpecialVars();
    std::cout << std::string(62, '-') << std::endl;
}

bool ZvClientConfig::ParseSpecialElem(std::string, std::string) {
    return true;
}

bool ZvClientConfig::CheckSpecialVarValidity() {
    return true;
}

void ZvClientConfig::PrintSpecialVars() {}
