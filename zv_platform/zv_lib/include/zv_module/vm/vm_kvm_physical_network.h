#ifndef ZV_MODULE_VM_VM_KVM_PHYSICAL_NETWORK_H
#define ZV_MODULE_VM_VM_KVM_PHYSICAL_NETWORK_H

#include <string>
#include <vector>

#include "zv_module/vm/vm_kvm_vm_device.h"

// A host network as libvirt's network XML (or an oVirt network) describes it.
struct KvmPhysicalNetwork {
    std::string name;
    std::string uuid;
    std::string forward_attr_mode;
    std::string bridge_attr_name;
    std::string bridge_attr_stp;
    std::string bridge_attr_delay;
    std::string mac_attr_address;
    std::vector<KvmIpAdressItem> ip_list;  // one per `ip` element, in document order
};

#endif
