// Arbitrary bodies for the disk service's read requests (header, bitmaps, used bits, clusters
// one by one and listed, digests, byte ranges, index items) against two servers that keep a
// sparse raw disk open for backup, at two cluster sizes: the raw operator's extent map and
// read-ahead answer them. Answers go to a socket whose far end is drained.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "fuzz_disk_servers.h"

namespace {

const int kOpcodes[] = {4,  5,  6,  7,  8,  13, 14, 15, 16, 17, 18, 32, 35, 36,
                        37, 38, 39, 40, 41, 42, 43, 44, 45, 46, 47, 49};
// Data, a hole, data across a cluster edge and a partial last cluster.
const uint64_t kDiskBytes = 3211776;
const uint32_t kClusters[2] = {65536, 4096};

std::string g_dir;
std::string g_disk;
fuzzsrv::Served* g_served[2] = {nullptr, nullptr};

std::string RawOpenBody(const std::string& path, uint32_t cluster) {
    std::string b(4136, '\0');
    memcpy(&b[0], path.data(), path.size());
    // Folder storage, external snapshot, backup, raw, an oVirt-style host (one raw volume).
    const int32_t fields[] = {1, 2, 1, 3, 24};
    memcpy(&b[4096], fields, sizeof(fields));
    memcpy(&b[4116], &cluster, 4);
    return b;
}

void Open(fuzzsrv::Served* s, uint32_t cluster) {
    if (!s->server.IsDiskOpen()) {
        const std::string body = RawOpenBody(g_disk, cluster);
        s->server.HandleRpcPrivatePacket(1, body.data(), static_cast<int>(body.size()));
    }
}

uint32_t U32At(const std::vector<char>& body, size_t at) {
    uint32_t v = 0;
    if (body.size() >= at + 4) {
        memcpy(&v, body.data() + at, 4);
    }
    return v;
}

// The work a body asks for, in bytes visited: the fuzzer keeps to small requests (the bounds
// themselves are tested end to end).
uint64_t Work(int opcode, const std::vector<char>& body, uint32_t native) {
    uint64_t count = 1;
    uint64_t size = native;
    switch (opcode) {
        case 8: case 14: case 16: case 36: case 39: case 41: case 43: case 45: case 49:
            count = U32At(body, 0);
            size = U32At(body, 4);
            break;
        case 18: case 42: case 47: count = U32At(body, 1024); size = U32At(body, 1028); break;
        case 35: case 44: size = U32At(body, 0); break;
        case 37: case 38:
            size = U32At(body, 0);
            count = size == 0 ? 1 : kDiskBytes / size + 1;
            break;
        case 40: case 46: size = U32At(body, 1024); break;
        case 32: size = U32At(body, 8); break;
        default: break;
    }
    if (opcode == 14 || opcode == 16 || opcode == 18) {
        size = native;
    }
    // Every cluster costs its entry, however small.
    return count * (size + 16);
}

void RemoveDir() { fuzzsrv::RemoveDir(g_dir); }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char tmpl[] = "/tmp/ostrand_raw_fuzz.XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
        abort();
    }
    g_dir = tmpl;
    atexit(RemoveDir);
    g_disk = g_dir + "/disk.raw";
    const std::string cmd = "cd '" + g_dir +
                            "' && truncate -s 3211776 disk.raw"
                            " && qemu-io -f raw -c 'write -P 1 0 192k' -c 'write -P 2 1000k 100k'"
                            " -c 'write -P 3 3145728 66048' disk.raw >/dev/null";
    if (system(cmd.c_str()) != 0) {
        abort();
    }
    fuzzsrv::QuietStdout();
    for (int i = 0; i < 2; ++i) {
        fuzzsrv::Served* s = fuzzsrv::NewServed(1);
        Open(s, kClusters[i]);
        if (!s->server.IsDiskOpen()) {
            abort();
        }
        g_served[i] = s;
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > (1 << 16)) {
        return 0;
    }
    const int opcode = kOpcodes[(data[0] >> 1) % (sizeof(kOpcodes) / sizeof(kOpcodes[0]))];
    const int which = data[0] & 1;
    // Bodies are exact-size copies, so reading past one is caught.
    std::vector<char> body(data + 1, data + size);
    if (Work(opcode, body, kClusters[which]) > (32ULL << 20)) {
        return 0;
    }
    fuzzsrv::Served* s = g_served[which];
    s->server.HandleRpcPrivatePacket(opcode, body.empty() ? nullptr : body.data(), static_cast<int>(body.size()));
    Open(s, kClusters[which]);
    return 0;
}
