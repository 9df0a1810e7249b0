#ifndef TESTS_DISK_OPERATOR_SAN_BACKEND_JSON_H
#define TESTS_DISK_OPERATOR_SAN_BACKEND_JSON_H

#include <string>
#include <utility>
#include <vector>

#include "zv_module/vm/vm_kvm_util.h"

namespace zvtest {

using BackendKeys = std::vector<std::pair<std::string, std::string>>;

// The back-end JSON of a Cinder back end with the driver and key list, as the model writes it.
inline std::string CinderBackendJson(const std::string& driver, const BackendKeys& keys) {
    KvmVmDisk disk;
    disk.cinder_backend_info.backend_name = "san1";
    disk.cinder_backend_info.volume_driver = driver;
    for (const auto& key : keys) {
        KvmVmKeyValueItem item;
        item.key = key.first;
        item.value = key.second;
        disk.cinder_backend_info.key_value_list.push_back(item);
    }
    std::string json;
    KvmUtil::CreateBackendConnParamsJsonString(disk, &json);
    return json;
}

}  // namespace zvtest

#endif
