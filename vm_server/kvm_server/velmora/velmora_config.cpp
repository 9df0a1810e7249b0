/*
 * Reads the service's settings file into one global object and decides whether the result is
 * usable. LoadConfigFile hands each tag and value to ParseElem, which stores it, and
 * CheckVarValidity then judges the complete set. Values persist between loads, apart from the
 * port, so a second load overlays the first. The install path gets an extra test because a folder
 * beneath it is deleted regularly.
 */
#include "velmora_config.h"

#include <climits>
#include <vector>
#include <cstdlib>
#include <iostream>

#include "zv_common/zv_config_interface.h"
#include "zv_common/zv_file.h"

// Its constructor runs before main and reads kDefaultKnownHosts, which is defined further down.
// That works because a constant pointer to a literal is initialized before any constructor of a
// global runs.
VelmoraConfig g_velmora_conf;

namespace {

const char* const kDefaultKnownHosts = "/root/.ssh/known_hosts";
const char* const kHiddenSecret = "******";

// True when path names the root folder: every pass deletes install_path + "/tmp", which must
// never be the system's /tmp. An existing path is resolved through its links; one that does
// not exist yet is judged by its text.
bool IsRootFolder(const std::string& path) {
    char resolved[PATH_MAX];
    // realpath needs a buffer of PATH_MAX bytes and returns null when the path cannot be resolved;
    // only then is the text examined below.
    if (realpath(path.c_str(), resolved) != nullptr) {
        return std::string(resolved) == "/";
    }
    std::string rest = path;
    std::vector<std::string> parts;
    size_t at = 0;
    // The bound includes rest.size() so that a path ending in a slash yields a last, empty part,
    // which is skipped. For "/opt/../" the parts are "", "opt", ".." and "": "opt" is pushed, ".."
    // pops it, and the empty list means root.
    while (at <= rest.size()) {
        size_t slash = rest.find('/', at);
        std::string part = rest.substr(at, slash == std::string::npos ? std::string::npos : slash - at);
        if (part == "..") {
            // Going up from the root stays at the root, so ".." on an empty list is ignored:
            // "/../x" leaves "x" and is not root.
            if (!parts.empty()) {
                parts.pop_back();
            }
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        if (slash == std::string::npos) {
            break;
        }
        at = slash + 1;
    }
    // The leading slash is required because an empty list alone does not mean root: "a/.." also
    // ends with no parts.
    return !path.empty() && path[0] == '/' && parts.empty();
}

}  // namespace

// The values given here are those a file may omit. The port's -1 and the strings left empty fail
// CheckVarValidity, except root_password_, which is not tested.
VelmoraConfig::VelmoraConfig()
    : listen_port_(-1), run_dir_("/var/run/"), log_num_(90), log_level_("debug"), docker_flag_(true),
      known_hosts_file_(kDefaultKnownHosts) {}

bool VelmoraConfig::LoadConfigFile(const std::string& path) {
    if (path.empty()) {
        std::cerr << "invliad parameter in " << "LoadConfigFile" << ":" << 39 << std::endl;
        return false;
    }
    // As -1 fails the validity check, a second load from a file without a port is refused instead
    // of passing on the port of the first.
    listen_port_ = -1;
    if (ZvFile::FileExist(path) != 0) {
        std::cerr << "config file " << path << " not exist in " << "LoadConfigFile" << ":" << 51 << std::endl;
        return false;
    }
    // ParseElem's false ends the walk, and settings after that point keep their previous values.
    // The verdict comes from CheckVarValidity alone, which looks at the values held, not at which
    // tags were seen.
    ZvConfigInterface::ReadSettings(path, [this](std::string tag, std::string value) { return ParseElem(tag, value); });
    return CheckVarValidity();
}

bool VelmoraConfig::ParseElem(const std::string& tag, const std::string& value) {
    if (tag.empty()) {
        return false;
    }
    // The value is echoed for every other tag, so a new secret setting needs the same masking here
    // and in PrintVars. An empty password prints as empty, which still shows that none was set.
    if (tag == "root_password") {
        std::cout << "tag:" << tag << ", value: " << (value.empty() ? "" : kHiddenSecret) << std::endl;
    } else {
        std::cout << "tag:" << tag << ", value: " << value << std::endl;
    }
    if (tag == "listen_ip") {
        listen_ip_ = value;
    } else if (tag == "listen_ipv6") {
        listen_ipv6_ = value;
    } else if (tag == "listen_port") {
        listen_port_ = ZvConfigInterface::AtoiClamped(value);
    } else if (tag == "log_dir") {
        log_dir_ = value;
    } else if (tag == "run_dir") {
        run_dir_ = value;
    } else if (tag == "log_num") {
        log_num_ = ZvConfigInterface::AtoiClamped(value);
    } else if (tag == "log_level") {
        log_level_ = value;
    } else if (tag == "nova_config_dir") {
        nova_config_dir_ = value;
    } else if (tag == "cinder_config_dir") {
        cinder_config_dir_ = value;
    } else if (tag == "ceph_config_dir") {
        ceph_config_dir_ = value;
    } else if (tag == "docker_cinder_config_dir") {
        docker_cinder_config_dir_ = value;
    } else if (tag == "docker_nfs_config_src_dir") {
        docker_nfs_config_src_dir_ = value;
    } else if (tag == "docker_nfs_config_des_dir") {
        docker_nfs_config_des_dir_ = value;
    } else if (tag == "docker_flag") {
        // Only the number 1 switches the flag on; 0 and 2 both switch it off.
        docker_flag_ = ZvConfigInterface::AtoiClamped(value) == 1;
    } else if (tag == "install_path") {
        install_path_ = value;
    } else if (tag == "root_password") {
        root_password_ = value;
    } else if (tag == "known_hosts_file") {
        known_hosts_file_ = value;
    } else {
        return false;
    }
    return true;
}

// Root password, known hosts file and docker flag are not required. The root test comes last, so
// it touches the file system only once the other settings have passed.
bool VelmoraConfig::CheckVarValidity() {
    return !listen_ip_.empty() && !listen_ipv6_.empty() && listen_port_ > 0 && !log_dir_.empty() &&
           !run_dir_.empty() && log_num_ > 0 && !log_level_.empty() && !nova_config_dir_.empty() &&
           !cinder_config_dir_.empty() && !ceph_config_dir_.empty() && !docker_cinder_config_dir_.empty() &&
           !docker_nfs_config_src_dir_.empty() && !docker_nfs_config_des_dir_.empty() && !install_path_.empty() &&
           !IsRootFolder(install_path_);
}

// GlobalInit calls this after a failed load, so it shows whatever values were held at that moment,
// including defaults and unset ones.
void VelmoraConfig::PrintVars() {
    std::cout << "-------------------pellmar config content---------------------" << std::endl
              << "listen ip: " << listen_ip_ << std::endl
              << "listen ipv6: " << listen_ipv6_ << std::endl
              << "listen port: " << listen_port_ << std::endl
              << "log dir: " << log_dir_ << std::endl
              << "run dir: " << run_dir_ << std::endl
              << "log num: " << log_num_ << std::endl
              << "log level: " << log_level_ << std::endl
              << "nova config dir: " << nova_config_dir_ << std::endl
              << "cinder config dir: " << cinder_config_dir_ << std::endl
              << "docker cinder config dir: " << docker_cinder_config_dir_ << std::endl
              << "ceph config dir: " << ceph_config_dir_ << std::endl
              << "docker nfs config src dir: " << docker_nfs_config_src_dir_ << std::endl
              << "docker nfs config des dir: " << docker_nfs_config_des_dir_ << std::endl
              << "install path" << install_path_ << std::endl
              << "root password" << (root_password_.empty() ? "" : kHiddenSecret) << std::endl
              << "known hosts file: " << known_hosts_file_ << std::endl
              << "--------------------------------------------------------------" << std::endl;
}
