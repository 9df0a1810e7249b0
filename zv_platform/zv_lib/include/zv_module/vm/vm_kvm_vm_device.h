#ifndef ZV_MODULE_VM_VM_KVM_VM_DEVICE_H
#define ZV_MODULE_VM_VM_KVM_VM_DEVICE_H

#include <cstdint>
#include <string>
#include <vector>

#include "zv_module/vm/vm_kvm_vm_disk.h"

// The devices of a VM other than its disks, as plain values. Member names are the VM JSON
// form's keys: `attr_x` is attribute x of the device element, `target_attr_x` that of its `target`.

// One IP address of an interface or of a host network.
struct KvmIpAdressItem {
    int32_t ipaddr_type = 0;
    std::string ipaddr;
    bool is_netmask = false;  // the mask was given as a netmask, not a prefix
    int32_t ipaddr_prefix = 0;
    std::string ipaddr_netmask;
};

struct KvmVmSecurityGroup {
    std::string security_group_uuid;
    std::string security_group_name;
};

// A network interface (domain XML `interface`; oVirt VM nic).
struct KvmVmNetwork {
    std::string interface_attr_type;
    std::string mac_attr_address;
    std::string source_attr_network;
    std::string source_attr_bridge;
    std::string source_attr_mode;
    std::string physical_network_uuid;
    std::string alias_attr_name;
    std::string target_attr_dev;
    std::string vlan_tag_attr_id;  // the first `vlan`/`tag`
    std::string model_attr_type;
    std::string driver_attr_name;
    std::string priority_attr_type;  // not carried by the JSON form
    KvmVmDeviceAddressInfo device_address;
    std::vector<KvmIpAdressItem> ip_list;
    std::string profile_id;
    std::vector<KvmVmSecurityGroup> security_group_list;
    std::string private_net_id;
    std::string vpc_id;
    std::string vf_name;
    bool is_vhost_driver = false;
    bool no_ip_mac_spoofing = false;
    bool is_enabled = false;
    std::string gateway;
    bool use_mirror = false;
};

struct KvmVmControllerInfo {
    std::string attr_type;
    int32_t attr_index = 0;
    std::string attr_model;
    bool has_address = false;
    KvmVmDeviceAddressInfo device_address;
};

struct KvmVmSerialInfo {
    std::string attr_type;
    std::string target_attr_port;
};

struct KvmVmConsoleInfo {
    std::string attr_type;
    std::string target_attr_type;
    std::string target_attr_port;
};

struct KvmVmChannelInfo {
    std::string attr_type;
    std::string source_attr_mode;
    std::string source_attr_path;  // the domain XML writer rewrites channel paths from it
    std::string target_attr_type;
    std::string target_attr_name;
    bool has_address = false;  // left false by the domain XML reader
    KvmVmDeviceAddressInfo device_address;
};

struct KvmVmInputDeviceInfo {
    std::string attr_type;
    std::string attr_bus;
};

// A graphics device (domain XML `graphics`; oVirt `display`, whose values stay text).
struct KvmVmGraphicsDeviceInfo {
    std::string attr_type;
    std::string attr_port;
    std::string attr_autoport;
    std::string attr_listen;
    std::string listen_attr_type;
    std::string listen_attr_address;
    std::string monitors;
    std::string single_qxl_pci;
    std::string allow_overide;
    std::string smartcard_enabled;
    std::string file_transfer_enabled;
    std::string copy_paste_enabled;
    std::string disconnect_action;
};

struct KvmVmVideoDeviceInfo {
    std::string model_attr_type;
    std::string model_attr_vram;
    std::string model_attr_heads;
    bool has_address = false;
    KvmVmDeviceAddressInfo device_address;
};

struct KvmVmMemBalloonInfo {
    std::string attr_model;
    KvmVmDeviceAddressInfo device_address;
};

// A `disk` element whose `device` is not "disk" (CD-ROM, floppy ...).
struct KvmVmOtherDevice {
    std::string disk_attr_type;
    std::string disk_attr_device;
    std::string driver_attr_name;
    std::string driver_attr_type;
    std::string target_attr_dev;
    std::string target_attr_bus;
    bool is_readonly = false;
    KvmVmDeviceAddressInfo device_address;
    int32_t xml_disk_index = 0;  // place among all `disk` elements, disks counted too
};

#endif
