// Arbitrary bodies through the host service's handlers that do the work (Cinder NFS back ends,
// the controller list, Nova and Cinder back ends, LV snapshots, a VM's XML over SSH, Ceph files,
// FusionStorage clean-up), on a private host (fuzz_host.h) whose tools are stand-ins answering
// what the input says, and whose nova.conf and cinder.conf the input may write. The handlers
// that connect to a Ceph cluster are left to the tests with a real one: a cluster that never
// answers costs them their whole connection time-out.
// Input: the handler (first byte); the second byte's bits: host text as nova.conf (1), as
// cinder.conf (2), tools failing (4), Cinder in a container (8); then the body, and after the
// bytes FF FE the host text. After a second FF FE, the shares file this service keeps for the
// NFS back end nfs1, which only a removal of that back end reads.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "fuzz_host.h"
#include "fuzz_velmora_host.h"
#include "zv_ssh/zv_ssh.h"

namespace {

const int kOpcodes[] = {31, 32, 33, 35, 36, 37, 39, 40, 41, 42, 43};

fuzzvel::Served* g_served = nullptr;
VelmoraConfig g_plain;
VelmoraConfig g_docker;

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
    // The nodes are vouched for by a file of the fuzzer's own, never the host's.
    const std::string known = fuzzhost::Scratch() + "/known_hosts";
    fuzzhost::WriteOrFail(known, "");
    ZvSsh::SetKnownHostsFile(known);
    g_plain = fuzzvel::Settings(false);
    g_docker = fuzzvel::Settings(true);
    g_served = fuzzvel::NewServed();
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
    std::string host_text = cut == std::string::npos ? std::string() : rest.substr(cut + 2);
    const size_t shares_cut = host_text.find("\xff\xfe");
    const bool shares = shares_cut != std::string::npos;
    const std::string shares_text = shares ? host_text.substr(shares_cut + 2) : std::string();
    if (shares) {
        host_text.resize(shares_cut);
    }
    Place("/etc/nova/nova.conf", (where & 1) != 0, host_text);
    Place("/etc/cinder/cinder.conf", (where & 2) != 0, host_text);
    Place("/etc/kolla/cinder-volume/cinder.conf", (where & 2) != 0, host_text);
    Place("/etc/backup_system/nfs_shares_nfs1", shares, shares_text);
    Place("/etc/kolla/nfs/nfs_shares_nfs1", shares, shares_text);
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
