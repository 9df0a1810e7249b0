// Set-up shared by the host service's fuzz targets: its settings as an OpenStack controller's
// velmora has them, and a server answering into a socket whose far end is drained.
#ifndef TESTS_FUZZ_FUZZ_VELMORA_HOST_H
#define TESTS_FUZZ_FUZZ_VELMORA_HOST_H

#include <sys/socket.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "fuzz_host.h"
#include "kvm_virt_net/kvm_virt_rpc_server.h"
#include "velmora_config.h"
#include "zv_common/zv_network.h"

namespace fuzzvel {

struct Served {
    ZvNetwork network;
    KvmVirtRpcServer server;
};

// Cinder on the host or in a container; a root password for the nodes, or key login.
inline VelmoraConfig Settings(bool docker, const std::string& root_password = std::string()) {
    const std::string path = "/etc/backup_system/velmora.conf.xml";
    fuzzhost::WriteOrFail(path,
                          "<?xml version=\"1.0\"?>\n<velmora>\n<listen_ip>127.0.0.1</listen_ip>\n"
                          "<listen_ipv6>::1</listen_ipv6>\n<listen_port>20200</listen_port>\n"
                          "<log_dir>/var/log/backup_system</log_dir>\n<run_dir>/run</run_dir>\n<log_num>3</log_num>\n"
                          "<log_level>debug</log_level>\n<nova_config_dir>/etc/nova</nova_config_dir>\n"
                          "<cinder_config_dir>/etc/cinder</cinder_config_dir>\n<ceph_config_dir>/etc/ceph</ceph_config_dir>\n"
                          "<docker_cinder_config_dir>/etc/kolla/cinder-volume</docker_cinder_config_dir>\n"
                          "<docker_nfs_config_src_dir>/etc/kolla/nfs</docker_nfs_config_src_dir>\n"
                          "<docker_nfs_config_des_dir>/etc/cinder/nfs</docker_nfs_config_des_dir>\n"
                          "<docker_flag>" + std::string(docker ? "1" : "0") + "</docker_flag>\n" +
                          (root_password.empty() ? std::string() : "<root_password>" + root_password + "</root_password>\n") +
                          "<install_path>/var/lib/velmora</install_path>\n</velmora>\n");
    VelmoraConfig config;
    if (!config.LoadConfigFile(path)) {
        abort();
    }
    return config;
}

// Kept for the process's life.
inline Served* NewServed() {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
        abort();
    }
    Served* s = new Served();
    s->network.Init(sv[0], ZvNetwork::ZV_SOCKET_PLAIN);
    if (s->server.Init(&s->network) != 0) {
        abort();
    }
    std::thread(fuzzhost::Drain, sv[1]).detach();
    return s;
}

}  // namespace fuzzvel

#endif
