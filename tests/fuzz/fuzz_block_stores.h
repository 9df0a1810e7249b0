// Set-up shared by the fuzz targets that open disks on block and volume stores (logical volumes
// of VServer, oVirt-style and OpenStack hosts, Proxmox and ZStack LVs, FusionStorage volumes,
// Winhong), on a private host (fuzz_host.h) whose LVM, SAN and FusionStorage tools are
// stand-ins printing the input's host text, with a dummy VBS agent running. Stores that need a
// Ceph cluster are left out: one that never answers costs an open its whole connection time-out.
// An open input: byte 0 bit 0 the opcode, the rest the platform; byte 1 the store; byte 2 the
// disk type; byte 3 the snapshot type (bits 0-1), the open flag (bits 2-3), failing tools
// (bit 4) and whether the volume group's LVs are the qcow2 image (bit 5, else the raw volume);
// bytes 4-7 the cluster size, 8-15 the disk size; then, cut at the bytes FF FE, the disk
// identity, snapshot name, snapshot id, storage identity, extra storage text (present when
// the input gets that far), the host text, what vbs_cli and dsware_insight say instead (when
// given) and the bytes of the bitmap volume. Tools may name two files of the scratch folder as
// attached volumes: volume (a small raw disk) and bitmap; /dev/vg0/{lv1,lv2,snap1} name the
// volume or the image.
#ifndef TESTS_FUZZ_FUZZ_BLOCK_STORES_H
#define TESTS_FUZZ_FUZZ_BLOCK_STORES_H

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "fuzz_disk_servers.h"
#include "fuzz_host.h"

// The drivers wait seconds between tries on a real host; the stand-ins answer at once, so every
// wait is cut to a millisecond (libFuzzer's own threads wait through these too). Defined once
// per target: each target is one source file.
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

namespace fuzzblock {

// Platforms with drivers for block and volume stores.
const int32_t kHypervisors[] = {23, 10, 13, 19, 24, 27, 29, 41, 45, 11, 4, 16, 43, 42, 32, 26, 30, 14, 15, 22};
// Every store but Ceph's (RBD, Ceph).
const int32_t kStorages[] = {2, 3, 5, 7, 8, 9, 20, 21, 13, 0, 1, 4, 6};
const int32_t kDiskTypes[] = {3, 2, 1, 0};

const char* const kInsight = "/opt/fusionstorage/agent/tool/dsware_insight";

// The shortest open input.
const size_t kHead = 16;

template <typename T>
void Put(std::string* body, size_t offset, T v) {
    memcpy(&(*body)[offset], &v, sizeof(T));
}

inline void PutText(std::string* body, size_t offset, const std::string& text) {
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
inline void StartAgent(const std::string& dir) {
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

// The raw volume: data every 48 KiB.
inline std::string VolumeBytes() {
    std::string volume(1 << 20, '\0');
    for (size_t at = 0; at < volume.size(); at += 3 << 14) {
        volume[at] = 'v';
    }
    return volume;
}

inline std::string VolumePath() { return fuzzhost::Scratch() + "/volume"; }
inline std::string ImagePath() { return fuzzhost::Scratch() + "/image.qcow2"; }

inline std::string& PristineImage() {
    static std::string bytes;
    return bytes;
}

// Puts back the volume and the image as Setup made them (a recovery open may write them).
inline void Restore() {
    fuzzhost::WriteOrFail(VolumePath(), VolumeBytes());
    fuzzhost::WriteOrFail(ImagePath(), PristineImage());
}

// Points the volume group's LVs at the image (qcow2) or the volume.
inline void LinkLvs(bool qcow2) {
    for (const char* lv : {"lv1", "lv2", "snap1"}) {
        const std::string link = std::string("/dev/vg0/") + lv;
        unlink(link.c_str());
        if (symlink((qcow2 ? ImagePath() : VolumePath()).c_str(), link.c_str()) != 0) {
            fuzzhost::Fail("cannot link " + link);
        }
    }
}

// Enters the private host (before any thread) and makes the stand-ins, the agent and the disks.
inline void Setup() {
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
    const std::string image = fuzzhost::Scratch() + "/image.pristine";
    const std::string make = "qemu-img create -q -f qcow2 -o cluster_size=65536 '" + image +
                             "' 1M && qemu-io -c 'write -P 7 0 64k' -c 'write -z 128k 64k' -c 'write -c -P 8 256k 64k' '" +
                             image + "' >/dev/null";
    if (system(make.c_str()) != 0) {
        fuzzhost::Fail("cannot make the image");
    }
    FILE* f = fopen(image.c_str(), "rb");
    if (f == nullptr) {
        fuzzhost::Fail("cannot read the image");
    }
    char chunk[1 << 16];
    for (size_t n; (n = fread(chunk, 1, sizeof(chunk), f)) > 0;) {
        PristineImage().append(chunk, n);
    }
    fclose(f);
    Restore();
    fuzzhost::MakeDir("/dev/vg0");
    LinkLvs(false);
}

// An open request's opcode and body from an open input (at least kHead bytes), with what the
// stand-ins say for it. Returns false for a shorter input.
inline bool PrepareOpen(const uint8_t* data, size_t size, int* opcode, std::string* body) {
    if (size < kHead) {
        return false;
    }
    *opcode = (data[0] & 1) != 0 ? 2 : 1;
    body->assign(4136, '\0');
    Put<int32_t>(body, 4112, kHypervisors[(data[0] >> 1) % (sizeof(kHypervisors) / sizeof(kHypervisors[0]))]);
    Put<int32_t>(body, 4096, kStorages[data[1] % (sizeof(kStorages) / sizeof(kStorages[0]))]);
    Put<int32_t>(body, 4108, kDiskTypes[data[2] % (sizeof(kDiskTypes) / sizeof(kDiskTypes[0]))]);
    Put<int32_t>(body, 4100, data[3] & 3);
    Put<int32_t>(body, 4104, (data[3] >> 2) & 3);
    // The bitmap read grows with the disk's size over the cluster size.
    uint32_t cluster = At<uint32_t>(data, 4);
    if (cluster != 0 && cluster < 512) {
        cluster = 512;
    }
    Put<uint32_t>(body, 4116, cluster);
    Put<uint64_t>(body, 4120, At<uint64_t>(data, 8) & ((1ULL << 40) - 1));
    const std::vector<std::string> texts =
        fuzzhost::Cut(std::string(reinterpret_cast<const char*>(data + kHead), size - kHead));
    const size_t offsets[] = {0, 1024, 2048, 3072};
    for (size_t i = 0; i < 4 && i < texts.size(); ++i) {
        PutText(body, offsets[i], texts[i]);
    }
    if (texts.size() > 4) {
        Put<int32_t>(body, 4132, 1);
        *body += texts[4];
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
    LinkLvs((data[3] & 32) != 0);
    return true;
}

// Every block-store target's start: the host above, a quiet stdout and one served connection.
inline fuzzsrv::Served* StartServed() {
    Setup();
    fuzzsrv::QuietStdout();
    return fuzzsrv::NewServed();
}

}  // namespace fuzzblock

#endif
