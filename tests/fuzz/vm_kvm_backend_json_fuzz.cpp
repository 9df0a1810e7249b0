// The back-end connection document arrives inside open requests: the reader answers a status
// code for any text, and whatever it read in full is written and read back the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "zv_module/vm/vm_kvm_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1 << 16) {
        return 0;
    }
    std::string text(reinterpret_cast<const char*>(data), size);
    KvmBackendConnInfo info;
    int ret = KvmUtil::ParseBackendConnParamsJsongString(text, &info);
    if (ret != 0 && ret != 4 && ret != 25 && ret != 28 && ret != 119) {
        abort();
    }
    KvmVmDisk disk;
    disk.is_nova = info.is_nova;
    disk.nova_backend_info = info.nova_backend_info;
    disk.cinder_backend_info = info.cinder_backend_info;
    std::string written;
    KvmUtil::CreateBackendConnParamsJsonString(disk, &written);
    if (ret == 0) {
        KvmBackendConnInfo again;
        if (KvmUtil::ParseBackendConnParamsJsongString(written, &again) != 0 || again.is_nova != info.is_nova ||
            again.nova_backend_info.key_value_list.size() != info.nova_backend_info.key_value_list.size() ||
            again.cinder_backend_info.key_value_list.size() != info.cinder_backend_info.key_value_list.size()) {
            abort();
        }
    }
    VmCephConnInfo ceph;
    KvmUtil::GetCephConnInfoOfDisk(disk, &ceph);
    KvmXskyCephConnInfo xsky;
    KvmUtil::GetXskyCephConnInfoOfDisk(disk, &xsky);
    return 0;
}
