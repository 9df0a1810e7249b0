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
    if (fuzzsrv::ReadWork(opcode, body, kClusters[which], kDiskBytes) > (32ULL << 20)) {
        return 0;
    }
    fuzzsrv::Served* s = g_served[which];
    s->server.HandleRpcPrivatePacket(opcode, body.empty() ? nullptr : body.data(), static_cast<int>(body.size()));
    Open(s, kClusters[which]);
    return 0;
}
