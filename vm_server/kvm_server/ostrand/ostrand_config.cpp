/*
 * Holds the service's settings in one global object, filled from the children of an XML file's
 * root element. LoadConfigFile hands each child to ParseElem, which stores it in the matching
 * field, and then lets CheckVarValidity judge the result, defaults and earlier values included.
 * Success therefore means that the combined settings pass the check, not that the file named each
 * of them.
 */
#include "ostrand_config.h"

#include <cstdlib>
#include <iostream>

#include "zv_common/zv_file.h"
#include "zv_common/zv_markup.h"
#include "zv_common/zv_util.h"

OstrandConfig g_ostrand_conf;

namespace {
const char* const kDefaultKnownHosts = "/root/.ssh/known_hosts";
}

// The listen addresses and log dir start empty and the port at -1, which the validity check
// refuses, so a first load must supply them; the others may be left out.
OstrandConfig::OstrandConfig()
    : listen_port_(-1), run_dir_("/var/run/"), log_num_(90), log_level_("debug"),
      known_hosts_file_(kDefaultKnownHosts) {}

bool OstrandConfig::LoadConfigFile(const std::string& path) {
    if (path.empty()) {
        std::cerr << "invliad parameter in " << "LoadConfigFile" << ":" << 39 << std::endl;
        return false;
    }
    listen_port_ = -1;
    if (ZvFile::FileExist(path) != 0) {
        std::cerr << "config file " << path << " not exist in " << "LoadConfigFile" << ":" << 51 << std::endl;
        return false;
    }
    // A file that is not XML holds no settings; the validity check judges that.
    ZvMarkup markup;
    markup.Load(path);
    markup.ResetPos();
    if (markup.FindElem() && markup.IntoElem()) {
        while (markup.FindElem()) {
            // An unknown tag or an empty value ends the loop, not the load: elements after it are
            // not read, and the check below judges what is stored so far.
            if (!ParseElem(markup.GetTagName(), markup.GetData())) {
                break;
            }
        }
    }
    return CheckVarValidity();
}

bool OstrandConfig::ParseElem(std::string tag, std::string value) {
    if (tag.empty() || value.empty()) {
        return false;
    }
    std::cout << "tag:" << tag << ", value: " << value << std::endl;
    if (tag == "listen_ip") {
        listen_ip_ = value;
    } else if (tag == "listen_ipv6") {
        listen_ipv6_ = value;
    } else if (tag == "listen_port") {
        // atoi turns text such as "abc" into 0, which the validity check refuses.
        listen_port_ = atoi(value.c_str());
    } else if (tag == "log_dir") {
        log_dir_ = value;
    } else if (tag == "run_dir") {
        run_dir_ = value;
    } else if (tag == "log_num") {
        log_num_ = ZvUtil::StrToNum<int>(value);
    } else if (tag == "log_level") {
        log_level_ = value;
    } else if (tag == "known_hosts_file") {
        known_hosts_file_ = value;
    } else {
        return false;
    }
    return true;
}

// known_hosts_file_ is not tested: it starts with a default and ParseElem turns away empty values,
// so it cannot become empty.
bool OstrandConfig::CheckVarValidity() {
    return !listen_ip_.empty() && !listen_ipv6_.empty() && listen_port_ > 0 && !log_dir_.empty() &&
           !run_dir_.empty() && log_num_ > 0 && !log_level_.empty();
}

void OstrandConfig::PrintVars() {
    std::cout << "-------------------pellmar config content---------------------" << std::endl
              << "listen ip: " << listen_ip_ << std::endl
              << "listen ipv6: " << listen_ipv6_ << std::endl
              << "listen port: " << listen_port_ << std::endl
              << "log dir: " << log_dir_ << std::endl
              << "run dir: " << run_dir_ << std::endl
              << "log num: " << log_num_ << std::endl
              << "log level: " << log_level_ << std::endl
              << "known hosts file: " << known_hosts_file_ << std::endl
              << "--------------------------------------------------------------" << std::endl;
}
