// Arbitrary bodies for the disk service's header, bitmap and used-bit requests (at the disk's
// own and at requested cluster sizes, whole or relative to an earlier point) and its service
// requests (logical volume growth, file sizes, LUN map and unmap, extra meta), against two
// servers that keep a qemu-made qcow2 chain open: one for backup, one for recovery. They run on
// a private host (fuzz_host.h) whose LVM tools are stand-ins; answers go to a socket whose far
// end is drained.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_disk_servers.h"
#include "fuzz_host.h"

namespace {

std::string g_top;
std::string g_target;

const int kOpcodes[] = {4, 5, 6, 15, 16, 17, 18, 30, 31, 33, 34, 37, 38, 39, 40, 41, 42, 50};
const uint32_t kNative = fuzzsrv::kChainCluster;
const uint64_t kDiskBytes = 3211776;

using fuzzsrv::Served;

Served* g_served[2] = {nullptr, nullptr};

uint32_t U32At(const std::vector<char>& body, size_t at) {
    uint32_t v = 0;
    if (body.size() >= at + 4) {
        memcpy(&v, body.data() + at, 4);
    }
    return v;
}

// The work a body asks for, in clusters visited: the fuzzer keeps to small requests.
uint64_t Work(int opcode, const std::vector<char>& body) {
    uint64_t count = 1;
    uint64_t size = kNative;
    switch (opcode) {
        case 16: case 39: case 41: count = U32At(body, 0); size = U32At(body, 4); break;
        case 18: case 42: count = U32At(body, 1024); size = U32At(body, 1028); break;
        case 37: case 38: size = U32At(body, 0); count = size == 0 ? 1 : kDiskBytes / size + 1; break;
        case 40: size = U32At(body, 1024); break;
        default: break;
    }
    if (opcode == 16 || opcode == 18) {
        size = kNative;
    }
    return count * (size / kNative + 1);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzhost::Enter({"/usr/sbin/lvm"});
    fuzzsrv::StartOnChain(g_served, fuzzhost::Scratch(), &g_top, &g_target);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > (1 << 16)) {
        return 0;
    }
    const int opcode = kOpcodes[(data[0] >> 1) % (sizeof(kOpcodes) / sizeof(kOpcodes[0]))];
    Served* s = g_served[data[0] & 1];
    // Bodies are exact-size copies, so reading past one is caught.
    std::vector<char> body(data + 1, data + size);
    if (Work(opcode, body) > (1u << 16)) {
        return 0;
    }
    s->server.HandleRpcPrivatePacket(opcode, body.empty() ? nullptr : body.data(), static_cast<int>(body.size()));
    fuzzsrv::Reopen(s, g_top, g_target, kNative);
    return 0;
}
