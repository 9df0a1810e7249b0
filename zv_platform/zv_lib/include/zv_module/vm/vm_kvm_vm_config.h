/*
 * Gathers everything known about one virtual machine into a single record with no methods, so
 * nothing here checks the members or keeps them consistent. The KvmUtil readers fill a record the
 * caller owns, and its writers take it by const reference. ParseVmJsonConfig resets the record
 * first, while ParseVmXmlConfig clears nothing and appends to the lists, so it needs a fresh
 * record. After a failed read the members stored so far remain, and only the status code tells
 * that they are incomplete.
 */
#ifndef ZV_MODULE_VM_VM_KVM_VM_CONFIG_H
#define ZV_MODULE_VM_VM_KVM_VM_CONFIG_H

#include <cstdint>
#include <string>
#include <vector>

#include "zv_module/vm/vm_kvm_vm_device.h"
#include "zv_module/vm/vm_kvm_vm_disk.h"

// One VM's whole configuration as plain values, filled by the domain XML, VM JSON and oVirt
// readers. Member names are the VM JSON form's keys (their spelling included). Units are kept
// as written; numbers from XML are the text's leading number.

// The domain's `os` element.
struct KvmVmOsInfo {
    std::string type_attr_arch;
    std::string type_attr_machine;
    std::string type_value;
    std::string system_value;
    // libvirt tries boot devices in this order, so sorting the list changes how the guest starts:
    // "cdrom", "hd" tries the CD first.
    std::vector<std::string> boot_dev_list;  // `boot` attribute `dev`, in document order
};

// Version numbers of the hypervisor host; carried, never interpreted.
struct KvmVersionInfo {
    uint64_t compiled_against_libvirt_ver = 0;
    uint64_t libvirt_ver = 0;
    uint64_t qemu_api_ver = 0;
    uint64_t qemu_ver = 0;
};

struct KvmVmConfig {
    std::string vm_name;
    std::string vm_uuid;
    std::string title;
    int32_t osha = 0;
    int32_t timesync = 0;
    int32_t automem = 0;
    std::string vm_desc;
    std::string memory_attr_unit;
    // Meaningful only together with its unit: 2097152 with "KiB" is 2 GiB. Each amount has a unit
    // of its own, so convert before comparing it with the current or maximum memory.
    int64_t memory_value = 0;
    std::string current_memory_attr_unit;
    int64_t current_memory_value = 0;
    int32_t memory_slots_value = 0;
    std::string max_memory_attr_unit;
    int64_t max_memory_value = 0;
    int32_t blkiotune_weight_value = 0;
    int32_t memtune_priority_value = 0;
    int32_t memory_backing_locked_value = 0;
    std::string vcpu_attr_placement;
    int32_t vcpu_attr_current = 0;
    int32_t vcpu_value = 0;
    int32_t cputune_shares = 0;
    int32_t cputune_period = 0;
    // libvirt also takes a negative quota as no limit, so -1 does not tell an explicit unlimited
    // setting from an absent one. With a period of 100000, a quota of 50000 allows half a CPU.
    int32_t cputune_quota = -1;  // -1: none read
    KvmVmOsInfo os_info;
    // Names only: a `hyperv` child is kept as "hyperv" without its own settings, which remain only
    // in src_vm_xml.
    std::vector<std::string> feature_list;  // tag names of the `features` children
    // libvirt expects sockets * cores * threads to equal the maximum vCPU count, such as 2 * 4 * 1
    // = 8, so change these together with vcpu_value.
    int32_t cpu_topology_attr_sockets = 0;
    int32_t cpu_topology_attr_cores = 0;
    int32_t cpu_topology_attr_threads = 0;
    bool has_numa_info = false;
    int32_t numa_cell_attr_cpus = 0;
    int64_t numa_cell_attr_memory = 0;
    std::string gurantee_attr_unit;
    std::string gurantee_value;
    std::string clock_attr_offset;
    std::string on_poweroff_value;
    std::string on_reboot_value;
    std::string on_crash_value;
    std::string tools_attr_upgrade;
    std::string emulator_value;
    std::vector<KvmVmDisk> disk_list;
    // Split from disk_list by the `device` attribute; xml_disk_index counts both kinds, so a
    // CD-ROM between two disks keeps its place.
    std::vector<KvmVmOtherDevice> other_dev_list;
    std::vector<KvmVmControllerInfo> controller_list;
    std::vector<KvmVmNetwork> network_list;
    std::vector<KvmVmSerialInfo> serial_list;
    std::vector<KvmVmConsoleInfo> console_list;
    std::vector<KvmVmChannelInfo> channel_list;
    std::vector<KvmVmInputDeviceInfo> input_list;
    std::vector<KvmVmGraphicsDeviceInfo> graphics_list;
    std::vector<KvmVmVideoDeviceInfo> video_list;
    std::vector<KvmVmMemBalloonInfo> memballoon_list;
    KvmVersionInfo kvm_version;
    int32_t snapshot_type = 0;
    std::string snapshot_name;
    // Stored even when ParseVmXmlConfig fails, so text here does not prove the other members
    // valid.
    std::string src_vm_xml;  // the domain XML read; the domain XML writer patches it
    std::string ovirt_type;
    std::string cluster_uuid;
    std::string cpu_arch;
    std::string timezone;
    std::string origin;
    std::vector<std::string> boot_menu;
    std::string comment;
    std::string flavor_id;
    uint64_t flavor_swap_size = 0;
    std::string rx_tx_factor;
    int32_t openstack_start_mode = 0;
    bool delete_on_termination = false;
    std::string snapshot_id;
    bool is_parse_fs_flag = false;
    bool is_uefi_enable = false;
    bool is_use_floppy = false;
    bool is_autoboot = false;
    bool is_watchdog_enable = false;
    bool is_auto_migration = false;
    int32_t priority = 0;
    bool is_ha_enabled = false;
    std::string vnc_passwd;  // secret: never logged
    std::string vnc_share_policy;
    bool is_hotplug_enabled = false;
    bool is_support_cpu_hot_plug = false;
    bool is_support_mem_hot_plug = false;
    bool is_support_disk_hot_plug = false;
    bool is_cpu_mode_enabled = false;
    std::string boot_mode;
    std::string cpu_mode;
    bool is_installed_tools = false;
    std::string remote_UEFI_file_path;
    std::string remote_UEFI_file_name;
    std::string remote_UEFI_file_md5;
    std::string timepoint_UEFI_path;
    std::string tools_type;
    bool is_memballoon = false;
    std::string custom_emulated_machine;
    std::string availability_zone;
    // A later change leaves disk_list in its old order.
    int32_t hypervisor_type = 0;  // the JSON reader orders disk_list by it
    bool is_rdp_enabled = false;
    std::string use_vblk;
    std::string use_vnet;
    std::string use_vchannel;
    std::vector<KvmVmSecurityGroup> security_group_list;
    std::string metadata;
    std::string vm_version;
    std::string checkpoint_id;
    int32_t internal_snapshot_type = 0;
    std::string inspur_disk_bus;
    std::string vnc_state_policy;
    std::string clockModel;
    int32_t vnc_port = 0;
    int32_t spice_port = 0;
    std::string spice_pwd;  // secret: never logged
    std::string tenant_id;
    int32_t os_type = -1;  // -1: none read
    std::string folder_id;
    bool win_opt = false;
    std::string tpm_enabled;
    std::string scsi_controller;
    std::string agent;
    std::string boot_order;
    std::string serial0;
    std::string smbios1;
    // The only flag in this record that starts true; a reader that doesn't set it leaves it on.
    bool isbindinghost = true;
    std::string cpuBindType;
    bool evsAffinity = false;
    bool isAutoAdjustNuma = false;
    std::vector<int32_t> numaAffinity;
    std::string cpuPolicy;
};

#endif
