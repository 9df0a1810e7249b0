// Arbitrary bodies for the disk service's index-item requests and its zero-flagged cluster read,
// against two servers that keep a qemu-made qcow2 chain open: one for backup, one for recovery
// into a scratch file. Answers go to a socket whose far end is drained and dropped.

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

const int kOpcodes[] = {44, 45, 46, 47, 49};
const uint32_t kNative = fuzzsrv::kChainCluster;

using fuzzsrv::Served;

Served* g_served[2] = {nullptr, nullptr};

void Reopen(Served* s) {
    fuzzsrv::Reopen(s, g_top, g_target, kNative);
}

void RemoveDir() {
    fuzzsrv::RemoveDir(g_dir);
}

uint32_t U32At(const std::vector<char>& body, size_t at) {
    uint32_t v = 0;
    if (body.size() >= at + 4) {
        memcpy(&v, body.data() + at, 4);
    }
    return v;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char tmpl[] = "/tmp/ostrand_index_fuzz.XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
        abort();
    }
    g_dir = tmpl;
    atexit(RemoveDir);
    fuzzsrv::StartOnChain(g_served, g_dir, &g_top, &g_target);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) {
        return 0;
    }
    const int opcode = kOpcodes[(data[0] >> 1) % (sizeof(kOpcodes) / sizeof(kOpcodes[0]))];
    Served* s = g_served[data[0] & 1];
    std::vector<char> body(data + 1, data + size);
    // Work grows with the list and, above the native size, with the size ratio; answers of 49
    // with the requested size. The fuzzer keeps to small ones.
    const bool diff = opcode == 46 || opcode == 47;
    const bool single = opcode == 44 || opcode == 46;
    const size_t at = diff ? 1024 : 0;
    const uint64_t count = single ? 1 : U32At(body, at);
    const uint64_t cluster_size = single ? U32At(body, at) : U32At(body, at + 4);
    const uint64_t ratio = cluster_size / kNative + 1;
    if (count * ratio > (1u << 16) || (opcode == 49 && count * (cluster_size + 16) > (64ULL << 20))) {
        return 0;
    }
    s->server.HandleRpcPrivatePacket(opcode, body.empty() ? nullptr : body.data(), static_cast<int>(body.size()));
    Reopen(s);
    return 0;
}
