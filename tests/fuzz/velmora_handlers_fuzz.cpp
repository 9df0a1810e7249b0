// Arbitrary bodies through the host service's handlers that do the work (Cinder NFS back ends,
// the controller list, Nova and Cinder back ends, LV snapshots, a VM's XML over SSH, Ceph files,
// FusionStorage clean-up), on a private host (fuzz_host.h) whose tools are stand-ins answering
// what the input says, and whose nova.conf and cinder.conf the input may write. The handlers
// that connect to a Ceph cluster are left to the tests with a real one: a cluster that never
// answers costs them their whole connection time-out.
// Input: the handler (first byte); the second byte's bits: host text as nova.conf (1), as
// cinder.conf (2), tools failing (4), Cinder in a container (8); then the body, and after the
// bytes FF FE the host text.
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>

#include "fuzz_host.h"
#include "kvm_virt_net/kvm_virt_rpc_server.h"
#include "velmora_config.h"
#include "zv_common/zv_network.h"

namespace {

const int kOpcodes[] = {31, 32, 33, 35, 36, 37, 39, 40, 41, 42, 43};

struct Served {
    ZvNetwork network;
    KvmVirtRpcServer server;
};

Served* g_served = nullptr;
VelmoraConfig g_plain;
VelmoraConfig g_docker;

// The settings as an OpenStack controller's velmora has them, with Cinder on the host or in a
// container.
VelmoraConfig Settings(bool docker) {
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
                          "<docker_flag>" + std::string(docker ? "1" : "0") + "</docker_flag>\n"
                          "<install_path>/var/lib/velmora</install_path>\n</velmora>\n");
    VelmoraConfig config;
    if (!config.LoadConfigFile(path)) {
        abort();
    }
    return config;
}

void Place(const std::string& path, bool present, const std::string& text) {
    if (present) {
        fuzzhost::WriteOrFail(path, text);
    } else {
        unlink(path.c_str());
    }
}

}  // namespace

// The handlers wait seconds for a real host (a restarted service, a mount showing up); the
// stand-ins answer at once, so every wait here is cut to a millisecond.
extern "C" int nanosleep(const struct timespec* request, struct timespec* remaining) {
    return fuzzhost::ShortSleep(request, remaining);
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzhost::Enter({"/usr/bin/timeout", "/usr/bin/docker", "/usr/bin/cinder", "/usr/bin/cinder-manage",
                     "/usr/bin/systemctl", "/usr/bin/virsh", "/usr/bin/ssh", "/usr/bin/sshpass", "/usr/bin/scp",
                     "/usr/bin/mount", "/usr/bin/umount", "/usr/sbin/lvm", "/usr/bin/vbs_cli", "/usr/sbin/exportfs",
                     "/usr/bin/rbd", "/usr/bin/ceph", "/usr/bin/openstack"});
    for (const char* folder : {"/etc/nova", "/etc/cinder", "/etc/cinder/nfs", "/etc/ceph", "/etc/kolla",
                               "/etc/kolla/cinder-volume", "/etc/kolla/nfs", "/var/lib/velmora"}) {
        fuzzhost::MakeDir(folder);
    }
    g_plain = Settings(false);
    g_docker = Settings(true);
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
        abort();
    }
    g_served = new Served();
    g_served->network.Init(sv[0], ZvNetwork::ZV_SOCKET_PLAIN);
    if (g_served->server.Init(&g_served->network) != 0) {
        abort();
    }
    std::thread(fuzzhost::Drain, sv[1]).detach();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2 || size > (1 << 16)) {
        return 0;
    }
    const int opcode = kOpcodes[data[0] % (sizeof(kOpcodes) / sizeof(kOpcodes[0]))];
    const uint8_t where = data[1];
    const std::string rest(reinterpret_cast<const char*>(data + 2), size - 2);
    const size_t cut = rest.find("\xff\xfe");
    const std::string body_text = rest.substr(0, cut);
    const std::string host_text = cut == std::string::npos ? std::string() : rest.substr(cut + 2);
    Place("/etc/nova/nova.conf", (where & 1) != 0, host_text);
    Place("/etc/cinder/cinder.conf", (where & 2) != 0, host_text);
    Place("/etc/kolla/cinder-volume/cinder.conf", (where & 2) != 0, host_text);
    fuzzhost::Answer(host_text, (where & 4) != 0 ? 1 : 0);
    g_velmora_conf = (where & 8) != 0 ? g_docker : g_plain;
    // Bodies are exact-size copies, so reading past one is caught.
    char* body = body_text.empty() ? nullptr : static_cast<char*>(malloc(body_text.size()));
    if (body != nullptr) {
        memcpy(body, body_text.data(), body_text.size());
    }
    g_served->server.HandleRpcPrivatePacket(opcode, body, static_cast<int>(body_text.size()));
    free(body);
    return 0;
}
