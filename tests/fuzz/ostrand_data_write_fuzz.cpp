// Arbitrary bodies for the disk service's data, digest, byte-range and recovery-write requests,
// against two servers that keep a qemu-made qcow2 chain open: one for backup, one for recovery
// into a scratch file. Answers go to a socket whose far end is drained and dropped.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_disk_servers.h"

namespace {

std::string g_dir;
std::string g_top;
std::string g_target;

const int kOpcodes[] = {3, 7, 8, 13, 14, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 32, 35, 36, 43};
const uint32_t kCluster = 65536;

using fuzzsrv::Served;

Served* g_served[2] = {nullptr, nullptr};

void Reopen(Served* s) {
    fuzzsrv::Reopen(s, g_top, g_target, kCluster);
}

void RemoveDir() {
    fuzzsrv::RemoveDir(g_dir);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // In memory where there is a tmpfs: every close of the recovery disk flushes the scratch file.
    char shm[] = "/dev/shm/ostrand_data_fuzz.XXXXXX";
    char tmp[] = "/tmp/ostrand_data_fuzz.XXXXXX";
    char* tmpl = mkdtemp(shm) != nullptr ? shm : tmp;
    if (tmpl == tmp && mkdtemp(tmp) == nullptr) {
        abort();
    }
    g_dir = tmpl;
    atexit(RemoveDir);
    g_top = g_dir + "/top.qcow2";
    g_target = g_dir + "/target.img";
    // A chain with data on both layers, zeros over data, a compressed cluster and a partial end.
    std::string cmd = "cd '" + g_dir +
                      "' && qemu-img create -q -f qcow2 -o cluster_size=65536 base.qcow2 3211776"
                      " && qemu-io -c 'write -P 1 0 1M' -c 'write -c -P 2 2M 64k' -c 'write -P 3 3145728 66048'"
                      " base.qcow2 >/dev/null"
                      " && qemu-img create -q -f qcow2 -o cluster_size=16384 -b base.qcow2 -F qcow2 top.qcow2"
                      " && qemu-io -c 'write -z 0 64k' -c 'write -P 4 1M 20k' top.qcow2 >/dev/null"
                      " && : > target.img";
    if (system(cmd.c_str()) != 0) {
        abort();
    }
    fuzzsrv::StartServers(g_served, g_top, g_target, kCluster);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) {
        return 0;
    }
    const int opcode = kOpcodes[(data[0] >> 1) % (sizeof(kOpcodes) / sizeof(kOpcodes[0]))];
    // Closes reach the recovery disk only: reopening the backup chain probes its backing file
    // with qemu-img, a child process per run that would only slow the fuzzer down.
    Served* s = g_served[opcode == 3 ? 1 : (data[0] & 1)];
    // The body in a block of its own size, so that any read past it is seen; the write
    // handlers convert tables in place, as they do in the request loop's buffer.
    std::vector<char> body(data + 1, data + size);
    // Answers may lawfully reach 2 GiB; the fuzzer keeps to small ones (the bounds themselves
    // are tested end to end).
    uint32_t u32[3] = {0, 0, 0};
    if (!body.empty()) {
        memcpy(u32, body.data(), body.size() < sizeof(u32) ? body.size() : sizeof(u32));
    }
    const uint64_t budget = 8ULL << 20;
    if (((opcode == 8 || opcode == 43 || opcode == 36) &&
         static_cast<uint64_t>(u32[0]) * (static_cast<uint64_t>(u32[1]) + 16) > budget) ||
        (opcode == 35 && u32[0] > budget) || ((opcode == 32 || opcode == 28) && u32[2] > budget)) {
        return 0;
    }
    s->server.HandleRpcPrivatePacket(opcode, body.empty() ? nullptr : body.data(), static_cast<int>(body.size()));
    Reopen(s);
    // Writes may land anywhere below 2^56: keep the scratch file small.
    struct stat st;
    if (stat(g_target.c_str(), &st) == 0 &&
        (st.st_blocks > (16LL << 20) / 512 || st.st_size > (1LL << 30))) {
        if (truncate(g_target.c_str(), 0) != 0) {
            abort();
        }
    }
    return 0;
}
