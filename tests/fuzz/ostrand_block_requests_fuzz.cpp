// A disk opened on a block or volume store (fuzz_block_stores.h: the stores, the host and the
// open's form), then a short sequence of the disk service's requests on it: header, bitmaps,
// used bits, clusters one by one and listed, digests, byte ranges, index items, recovery writes,
// volume growth, a close. The disk is closed at the end, so nothing stays open between inputs.
// Input: bytes 0-1 the open's length L, then L bytes of open input, then up to eight requests,
// each a byte choosing the opcode, two bytes of body length and the body (cut at the input's
// end).
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_block_stores.h"
#include "fuzz_disk_servers.h"

namespace {

const int kOpcodes[] = {3,  4,  5,  6,  7,  8,  13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25,
                        26, 27, 28, 30, 32, 35, 36, 37, 38, 39, 40, 41, 42, 43, 44, 45, 46, 47, 49, 50};
const size_t kMaxRequests = 8;

fuzzsrv::Served* g_served = nullptr;

// Zero ranges are the only writes longer than their body.
uint64_t WriteWork(int opcode, const std::vector<char>& body) {
    return opcode == 28 ? fuzzsrv::U32At(body, 8) : body.size();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    g_served = fuzzblock::StartServed();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2 || size > (1 << 16)) {
        return 0;
    }
    const size_t open_size = std::min<size_t>(data[0] | (data[1] << 8), size - 2);
    const uint8_t* open_input = data + 2;
    int open_opcode = 0;
    std::string open_body;
    if (!fuzzblock::PrepareOpen(open_input, open_size, &open_opcode, &open_body)) {
        return 0;
    }
    // The open's own cluster and disk size bound the work of the requests after it; a cluster
    // is read into one buffer, so the fuzzer keeps to clusters of a few MiB.
    if (fuzzblock::At<uint32_t>(open_input, 4) > (8u << 20)) {
        return 0;
    }
    const uint32_t cluster = std::max<uint32_t>(fuzzblock::At<uint32_t>(open_input, 4), 65536);
    const uint64_t disk_bytes = std::max<uint64_t>(fuzzblock::At<uint64_t>(open_input, 8) & ((1ULL << 40) - 1), 1 << 20);
    // A whole-disk bitmap has a bit per cluster of the size the open names.
    const uint64_t bitmap_bits = disk_bytes / std::max<uint32_t>(fuzzblock::At<uint32_t>(open_input, 4), 512);
    KvmDiskRpcServer& server = g_served->server;
    server.HandleRpcPrivatePacket(open_opcode, open_body.data(), static_cast<int>(open_body.size()));
    size_t at = 2 + open_size;
    for (size_t n = 0; n < kMaxRequests && server.IsDiskOpen() && at + 3 <= size; ++n) {
        const int opcode = kOpcodes[data[at] % (sizeof(kOpcodes) / sizeof(kOpcodes[0]))];
        const size_t length = std::min<size_t>(data[at + 1] | (data[at + 2] << 8), size - at - 3);
        // Bodies are exact-size copies, so reading past one is caught.
        std::vector<char> body(data + at + 3, data + at + 3 + length);
        at += 3 + length;
        if (fuzzsrv::ReadWork(opcode, body, cluster, disk_bytes) > (16ULL << 20) ||
            WriteWork(opcode, body) > (8ULL << 20) || ((opcode == 5 || opcode == 6) && bitmap_bits > (1ULL << 28))) {
            continue;
        }
        server.HandleRpcPrivatePacket(opcode, body.empty() ? nullptr : body.data(), static_cast<int>(body.size()));
    }
    server.HandleRpcPrivatePacket(3, nullptr, 0);
    if (open_opcode == 2) {
        fuzzblock::Restore();
    }
    return 0;
}
