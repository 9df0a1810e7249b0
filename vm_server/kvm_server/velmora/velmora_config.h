#ifndef VELMORA_VELMORA_CONFIG_H
#define VELMORA_VELMORA_CONFIG_H

#include <string>

// The host service's settings from /etc/backup_system/velmora.conf.xml. Written only during
// start-up, before any other thread exists; read without a lock by every handler afterwards.
class VelmoraConfig {
public:
    VelmoraConfig();

    // True when the file was read and every setting is valid. Settings the file does not hold
    // keep their earlier values; listen_port is unset again before every load.
    bool LoadConfigFile(const std::string& path);
    // Takes one setting; false for an unknown or empty tag, which ends the walk.
    bool ParseElem(const std::string& tag, const std::string& value);
    bool CheckVarValidity();
    // The settings on standard output; the password never shows.
    void PrintVars();

    std::string GetListenIp() const { return listen_ip_; }
    std::string GetListenIpv6() const { return listen_ipv6_; }
    int GetListenPort() const { return listen_port_; }
    std::string GetLogDir() const { return log_dir_; }
    std::string GetRunDir() const { return run_dir_; }
    int GetLogNum() const { return log_num_; }
    std::string GetLogLevel() const { return log_level_; }
    std::string GetNovaConfigDir() const { return nova_config_dir_; }
    std::string GetCinderConfigDir() const { return cinder_config_dir_; }
    std::string GetCephConfigDir() const { return ceph_config_dir_; }
    std::string GetDockerCinderConfigDir() const { return docker_cinder_config_dir_; }
    std::string GetDockerNfsConfigSrcDir() const { return docker_nfs_config_src_dir_; }
    std::string GetDockerNfsConfigDesDir() const { return docker_nfs_config_des_dir_; }
    bool GetDockerFlag() const { return docker_flag_; }
    std::string GetInstallPath() const { return install_path_; }
    std::string GetRootPassword() const { return root_password_; }
    std::string GetKnownHostsFile() const { return known_hosts_file_; }

private:
    std::string listen_ip_;
    std::string listen_ipv6_;
    int listen_port_;
    std::string log_dir_;
    std::string run_dir_;
    int log_num_;
    std::string log_level_;
    std::string nova_config_dir_;
    std::string cinder_config_dir_;
    std::string ceph_config_dir_;
    std::string docker_cinder_config_dir_;
    std::string docker_nfs_config_src_dir_;
    std::string docker_nfs_config_des_dir_;
    bool docker_flag_;
    std::string install_path_;
    std::string root_password_;
    std::string known_hosts_file_;
};

extern VelmoraConfig g_velmora_conf;

#endif
