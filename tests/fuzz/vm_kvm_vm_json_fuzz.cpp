// The VM JSON form may come from anywhere a configuration was kept: the reader answers a status
// code for any text, and what it accepts writes and reads back to the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "zv_module/vm/vm_kvm_util.h"

namespace {

// Platforms whose disks the reader sorts: the sort is not stable, so ties may move.
bool SortsDisks(int hypervisor_type) {
    switch (hypervisor_type) {
    case 10: case 11: case 12: case 13: case 19: case 26: case 41: case 45:
        return true;
    default:
        return false;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1 << 16) {
        return 0;
    }
    std::string text(reinterpret_cast<const char*>(data), size);
    KvmVmConfig vm;
    int ret = KvmUtil::ParseVmJsonConfig(text, &vm);
    if (ret != 0 && ret != 4 && ret != 119) {
        abort();
    }
    if (ret != 0 || SortsDisks(vm.hypervisor_type)) {
        return 0;
    }
    std::string written;
    if (KvmUtil::CreateVmJsonConfigStr(vm, &written) != 0) {
        abort();
    }
    KvmVmConfig back;
    std::string again;
    if (KvmUtil::ParseVmJsonConfig(written, &back) != 0 || KvmUtil::CreateVmJsonConfigStr(back, &again) != 0 ||
        again != written) {
        abort();
    }
    return 0;
}
