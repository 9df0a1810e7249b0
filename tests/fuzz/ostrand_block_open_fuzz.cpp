// Open bodies (backup and recovery) through the driver factory to the drivers of block and volume
// stores (fuzz_block_stores.h says which, and the input's form). An open that works is followed
// by a header and a bitmap read and a close.
#include <cstdint>
#include <string>

#include "fuzz_block_stores.h"
#include "fuzz_disk_servers.h"

namespace {

fuzzsrv::Served* g_served = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    g_served = fuzzblock::StartServed();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    int opcode = 0;
    std::string body;
    if (size > 8192 || !fuzzblock::PrepareOpen(data, size, &opcode, &body)) {
        return 0;
    }
    fuzzsrv::OpenProbeAndClose(&g_served->server, opcode, body);
    if (opcode == 2) {
        fuzzblock::Restore();
    }
    return 0;
}
