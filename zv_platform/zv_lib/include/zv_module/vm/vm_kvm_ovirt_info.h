#ifndef ZV_MODULE_VM_VM_KVM_OVIRT_INFO_H
#define ZV_MODULE_VM_VM_KVM_OVIRT_INFO_H

#include <cstdint>
#include <string>

// Small records read from oVirt REST API answers. Copy and move go member by member.

struct KvmOvirtDataCenterInfo {
    std::string id;
    std::string name;
    std::string description;
    int status = 0;  // 1 up, 2 uninitialized, 0 until one of these is read
};

struct KvmOvirtClusterInfo {
    std::string id;
    std::string name;
    std::string description;
    std::string data_center_id;
};

struct KvmOvirtVnicProfileInfo {
    std::string id;
    std::string network_id;
};

// A hypervisor host as the engine lists it.
struct VmHost {
    std::string id;
    std::string address;
    std::string name;
    int status = 0;  // 1 up, 2 any other state
    std::string os_version;
    int32_t cpu_sockets = 0;
};

// The summary of one VM.
struct VmMachine {
    std::string id;
    std::string name;
    int status = 0;   // 2 up, 1 down, 4 any other state
    int vm_kind = 0;  // 1 for a VM read from oVirt
};

#endif
