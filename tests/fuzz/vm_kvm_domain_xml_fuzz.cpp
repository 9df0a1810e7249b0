// Domain XML comes from compute nodes: the reader answers a status code for any text, keeps the
// text, and numbers the disk elements without gaps; the writer patches whatever was read.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>

#include "zv_module/vm/vm_kvm_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1 << 16) {
        return 0;
    }
    std::string text(reinterpret_cast<const char*>(data), size);
    KvmVmConfig vm;
    int ret = KvmUtil::ParseVmXmlConfig(text, &vm);
    if (ret != 0 && ret != 4 && ret != 186) {
        abort();
    }
    if (ret != 4 && vm.src_vm_xml != text) {
        abort();
    }
    if (ret == 0) {
        std::set<int> indexes;
        for (const KvmVmDisk& disk : vm.disk_list) {
            indexes.insert(disk.xml_disk_index);
        }
        for (const KvmVmOtherDevice& dev : vm.other_dev_list) {
            indexes.insert(dev.xml_disk_index);
        }
        if (indexes.size() != vm.disk_list.size() + vm.other_dev_list.size() ||
            (!indexes.empty() && (*indexes.begin() != 0 || *indexes.rbegin() != static_cast<int>(indexes.size()) - 1))) {
            abort();
        }
        for (KvmVmDisk& disk : vm.disk_list) {
            disk.storage_pool.pool_type = disk.storage_pool.pool_type == 0 ? 1 : disk.storage_pool.pool_type;
        }
        std::string out;
        int written = KvmUtil::CreateVmXmlConfigStr(vm, &out);
        if (written != 0 && written != 186) {
            abort();
        }
        KvmVmConfig again;
        if (written == 0 && KvmUtil::ParseVmXmlConfig(out, &again) == 4) {
            abort();
        }
    }
    return 0;
}
