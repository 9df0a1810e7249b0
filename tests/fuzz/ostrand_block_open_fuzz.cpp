// Open bodies (backup and recovery) through the driver factory to the drivers of block and volume
// stores (logical volumes of VServer, oVirt-style and OpenStack hosts, Proxmox and ZStack LVs,
// FusionStorage volumes, Winhong), on a private host (fuzz_host.h) whose LVM, SAN and
// FusionStorage tools are stand-ins printing the input's host text, with a dummy VBS agent
// running. Stores that need a Ceph cluster are left out: one that never answers costs an open its
// whole connection time-out. An open that works is followed by a header and a bitmap read and a
// close.
// Input: byte 0 bit 0 the opcode, the rest the platform; byte 1 the store; byte 2 the disk type;
// byte 3 the snapshot type (bits 0-1), the open flag (bits 2-3) and failing tools (bit 4);
// bytes 4-7 the cluster size, 8-15 the disk size; then, cut at the bytes FF FE, the disk
// identity, snapshot name, snapshot id, storage identity, extra storage text (present when
// the input gets that far), the host text, what vbs_cli and dsware_insight say instead (when
// given) and the bytes of the bitmap volume. Tools may name two files of the scratch folder as
// attached volumes: volume (a small disk) and bitmap.
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "fuzz_disk_servers.h"
#include "fuzz_host.h"

namespace {

// Platforms with drivers for block and volume stores.
const int32_t kHypervisors[] = {23, 10, 13, 19, 24, 27, 29, 41, 45, 11, 4, 16, 43, 42, 32, 26, 30, 14, 15, 22};
// Every store but Ceph's (RBD, Ceph).
const int32_t kStorages[] = {2, 3, 5, 7, 8, 9, 20, 21, 13, 0, 1, 4, 6};
const int32_t kDiskTypes[] = {3, 2, 1, 0};

const char* const kInsight = "/opt/fusionstorage/agent/tool/dsware_insight";

fuzzsrv::Served* g_served = nullptr;

template <typename T>
void Put(std::string* body, size_t offset, T v) {
    memcpy(&(*body)[offset], &v, sizeof(T));
}

void PutText(std::string* body, size_t offset, const std::string& text) {
    memcpy(&(*body)[offset], text.data(), std::min<size_t>(text.size(), 1023));
}

template <typename T>
T At(const uint8_t* data, size_t offset) {
    T v;
    memcpy(&v, data + offset, sizeof(T));
    return v;
}

// A VBS agent as the driver finds it: a process whose executable is named dsware_vbs and whose
// arguments name its configuration. It dies with the fuzzer.
void StartAgent(const std::string& dir) {
    const std::string agent = dir + "/agent";
    fuzzhost::MakeDir(agent);
    fuzzhost::WriteOrFail(agent + "/dsware_vbs_config.cfg",
                          "# vbs agent\nvbs_url=7:10519\nconn_vbs_ip=10.20.0.5@manage\nvbs_data_ip=10.30.0.9\n");
    if (system(("cp /usr/bin/tail '" + agent + "/dsware_vbs'").c_str()) != 0) {
        fuzzhost::Fail("cannot copy the agent");
    }
    const pid_t pid = fork();
    if (pid < 0) {
        fuzzhost::Fail("cannot start the agent");
    }
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        int devnull = open("/dev/null", O_RDWR);
        dup2(devnull, 0);
        dup2(devnull, 1);
        dup2(devnull, 2);
        const std::string exe = agent + "/dsware_vbs";
        const std::string config = agent + "/dsware_vbs_config.cfg";
        execl(exe.c_str(), exe.c_str(), "-f", config.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
}

std::vector<std::string> Cut(const std::string& text) {
    std::vector<std::string> pieces;
    size_t start = 0;
    for (size_t at = text.find("\xff\xfe"); at != std::string::npos; at = text.find("\xff\xfe", start)) {
        pieces.push_back(text.substr(start, at - start));
        start = at + 2;
    }
    pieces.push_back(text.substr(start));
    return pieces;
}

}  // namespace

// The drivers wait seconds between tries on a real host; the stand-ins answer at once, so every
// wait here is cut to a millisecond (libFuzzer's own threads wait through these too).
extern "C" int nanosleep(const struct timespec* request, struct timespec* remaining) {
    return fuzzhost::ShortSleep(request, remaining);
}
extern "C" unsigned int sleep(unsigned int) {
    const struct timespec wait = {1, 0};
    nanosleep(&wait, nullptr);
    return 0;
}
extern "C" int usleep(useconds_t) {
    const struct timespec wait = {1, 0};
    return nanosleep(&wait, nullptr);
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzhost::Enter({"/usr/sbin/lvm", "/usr/bin/ssh", "/usr/bin/scp", "/usr/bin/sshpass", "/usr/sbin/iscsiadm",
                     "/usr/sbin/multipath", "/usr/bin/virsh", "/usr/bin/vbs_cli", "/usr/bin/udevadm",
                     "/usr/sbin/udevadm", "/usr/sbin/blockdev", "/usr/bin/rescan-scsi-bus.sh", "/usr/bin/mount",
                     "/usr/bin/umount", "/usr/bin/lsblk", "/usr/sbin/dmsetup"});
    // /opt is the host's: the FusionStorage tool gets a memory file system of its own there.
    fuzzhost::Mount("tmpfs", "/opt", "tmpfs", 0, "mode=0755,size=1m");
    if (system("mkdir -p /opt/fusionstorage/agent/tool /opt/sds") != 0) {
        fuzzhost::Fail("cannot make /opt");
    }
    fuzzhost::StandIn(kInsight);
    fuzzhost::StandIn("/opt/sds/xdc");
    StartAgent(fuzzhost::Scratch());
    std::string volume(1 << 20, '\0');
    for (size_t at = 0; at < volume.size(); at += 3 << 14) {
        volume[at] = 'v';
    }
    fuzzhost::WriteOrFail(fuzzhost::Scratch() + "/volume", volume);
    fuzzsrv::QuietStdout();
    g_served = fuzzsrv::NewServed();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 16 || size > 8192) {
        return 0;
    }
    const int opcode = (data[0] & 1) != 0 ? 2 : 1;
    std::string body(4136, '\0');
    Put<int32_t>(&body, 4112, kHypervisors[(data[0] >> 1) % (sizeof(kHypervisors) / sizeof(kHypervisors[0]))]);
    Put<int32_t>(&body, 4096, kStorages[data[1] % (sizeof(kStorages) / sizeof(kStorages[0]))]);
    Put<int32_t>(&body, 4108, kDiskTypes[data[2] % (sizeof(kDiskTypes) / sizeof(kDiskTypes[0]))]);
    Put<int32_t>(&body, 4100, data[3] & 3);
    Put<int32_t>(&body, 4104, (data[3] >> 2) & 3);
    // The bitmap read grows with the disk's size over the cluster size.
    uint32_t cluster = At<uint32_t>(data, 4);
    if (cluster != 0 && cluster < 512) {
        cluster = 512;
    }
    Put<uint32_t>(&body, 4116, cluster);
    Put<uint64_t>(&body, 4120, At<uint64_t>(data, 8) & ((1ULL << 40) - 1));
    const std::vector<std::string> texts = Cut(std::string(reinterpret_cast<const char*>(data + 16), size - 16));
    const size_t offsets[] = {0, 1024, 2048, 3072};
    for (size_t i = 0; i < 4 && i < texts.size(); ++i) {
        PutText(&body, offsets[i], texts[i]);
    }
    if (texts.size() > 4) {
        Put<int32_t>(&body, 4132, 1);
        body += texts[4];
    }
    const int rc = (data[3] & 16) != 0 ? 1 : 0;
    fuzzhost::Answer(texts.size() > 5 ? texts[5] : std::string(), rc);
    const char* const tools[] = {"vbs_cli", "dsware_insight"};
    for (size_t i = 0; i < 2; ++i) {
        if (texts.size() > 6 + i) {
            fuzzhost::AnswerOf(tools[i], texts[6 + i], rc);
        } else {
            unlink((fuzzhost::Scratch() + "/answer." + tools[i]).c_str());
            unlink((fuzzhost::Scratch() + "/answer." + tools[i] + ".rc").c_str());
        }
    }
    fuzzhost::WriteOrFail(fuzzhost::Scratch() + "/bitmap", texts.size() > 8 ? texts[8] : std::string());
    KvmDiskRpcServer& server = g_served->server;
    server.HandleRpcPrivatePacket(opcode, body.data(), static_cast<int>(body.size()));
    if (server.IsDiskOpen()) {
        server.HandleRpcPrivatePacket(4, nullptr, 0);
        server.HandleRpcPrivatePacket(5, nullptr, 0);
    }
    server.HandleRpcPrivatePacket(3, nullptr, 0);
    return 0;
}
