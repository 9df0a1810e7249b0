#ifndef ZV_MODULE_VM_VM_KVM_UTIL_H
#define ZV_MODULE_VM_VM_KVM_UTIL_H

#include <json/json.h>

#include <cstdint>
#include <string>
#include <vector>

#include "zv_module/vm/vm_ceph_conn_info.h"
#include "zv_module/vm/vm_kvm_backend_item.h"
#include "zv_module/vm/vm_kvm_ovirt_info.h"
#include "zv_module/vm/vm_kvm_physical_network.h"
#include "zv_module/vm/vm_kvm_raw_data_item.h"
#include "zv_module/vm/vm_kvm_san_conn_info.h"
#include "zv_module/vm/vm_kvm_vm_config.h"
#include "zv_module/vm/vm_kvm_vm_device.h"
#include "zv_module/vm/vm_kvm_vm_disk.h"
#include "zv_module/vm/vm_kvm_xml_ele_attrs.h"

class ZvMarkup;

// The VM configuration model's readers and writers: static functions, no state, safe on any
// thread. Results are status codes; out records are the caller's and are filled in place.
// Each family lives in a source file of its own (vm_kvm_util_<family>.cpp).
class KvmUtil {
public:
    // ---- storage-pool type and disk format names (exact, case-sensitive) ----

    // Storage-pool type name to its code; 0 for any other text.
    static int ParseStoragePoolType(const std::string& name);
    // The name of a storage-pool type code; empty for a code without one.
    static std::string ConvStoragePoolType(int type);
    // "qcow" 1, "qcow2" 2, "raw" 3, "vhd" 4, "vmdk" 5; 0 for any other text.
    static int ParseDiskType(const std::string& name);
    // The format name of a code 1 to 5; empty otherwise.
    static std::string ConvDiskType(int type);

    // ---- back-end connection JSON ----

    // The document of the disk's back end: one line, keys in order, a final line feed, an empty
    // key list as null. Always 0.
    static int CreateBackendConnParamsJsonString(const KvmVmDisk& disk, std::string* out);
    // The document's Nova and Cinder objects: every member a string, an empty key list null.
    // The Cinder writer sets its members on the value it is given.
    static Json::Value NovaBackendJsonValue(const KvmVmNovaBackendItem& item);
    static void SetCinderBackendJsonMembers(const KvmVmCinderBackendItem& item, Json::Value* value);
    // Reads the document strictly: every member is required. 4 (no record, empty text), 25 (no
    // JSON), 28 (a member missing), 119 (a member of the wrong kind), 0. Members read before a
    // failure stay; key lists are appended to.
    static int ParseBackendConnParamsJsongString(const std::string& json, KvmBackendConnInfo* info);
    // The value of the first entry whose key equals key: 0, or 1 (out unchanged) when none has it.
    static int GetKvmValueByKey(const std::vector<KvmVmKeyValueItem>& list, const std::string& key,
                                std::string* value);

    // ---- Ceph connection info and Ceph client files ----

    // The Ceph access of a Nova "rbd" or Cinder RBD disk: 0, or 1 (out unchanged) for another back end.
    static int GetCephConnInfoOfDisk(const KvmVmDisk& disk, VmCephConnInfo* info);
    // Writes <fsid>.<digest>.conf (only the settings a client takes from the configuration text)
    // and <fsid>.<user>.<digest>.keyring (the keyring text as it is, an empty one too) in
    // /etc/backup_system/lan_free_ceph, owner-only in an owner-only folder, each named by the
    // digest of what it holds: another text never rewrites a file a live connection uses. 0, or
    // 1 (folder), 4 ("/" or NUL in fsid or user: nothing created), 86 (open), 88 (write, empty
    // configuration: nothing written).
    static int BuildCephConnInfo(const VmCephConnInfo& info, std::string* conf_path, std::string* keyring_path,
                                 std::string* user);

    // ---- SAN back-end records: 0, or 1 (out unchanged) when the Cinder driver is of another kind ----

    static int GetNetappConnInfoOfDisk(const KvmVmDisk& disk, KvmNetappConnInfo* info);
    static int GetInspurConnInfoOfDisk(const KvmVmDisk& disk, KvmInspurConnInfo* info);
    static int GetPromiseConnInfoOfDisk(const KvmVmDisk& disk, KvmPromiseConnInfo* info);
    static int GetHpeConnInfoOfDisk(const KvmVmDisk& disk, KvmHpeConnInfo* info);
    static int GetXskyCephConnInfoOfDisk(const KvmVmDisk& disk, KvmXskyCephConnInfo* info);
    // ---- storage-pool, volume and host-network XML ----
    // Readers fill the caller's record in place (never cleared first; lists appended to) and stop
    // at the first failure, keeping what they set before it. A null record or output gives 4.

    // 186: not XML, no `pool`, a pool type outside the name table, an empty name, uuid or size,
    // or a size that does not fit 64 bits. Sizes are bytes as written (no unit applied).
    static int ParseStoragePoolXml(const std::string& xml, KvmVmStoragePool* pool);
    // Name, key, capacity and allocation (by their `unit`) and the target's details; a missing key
    // becomes disk_path. 186 as the pool reader, also for a size that does not fit 64 bits.
    static int ParseVolumeXml(const std::string& xml, KvmVmDisk* disk);
    // The `target` element the document is positioned on; the position is left there.
    static int ParseVolumeTargetXml(ZvMarkup& doc, KvmVmDisk* disk);
    // The backing file into disk_path: 0 for a qcow2 backing file, 3183 when there is none (or it
    // lacks path or format), 3184 for another format (disk_path already set), 186 for bad XML.
    static int ParseVolumeBackingStore(const std::string& xml, KvmVmDisk* disk);
    // A volume definition; 4 without disk_path or with a feature name that is not an XML name,
    // out untouched.
    static int CreateVolumeXml(const KvmVmDisk& disk, std::string* out);
    // A netfs pool over host:source_dir mounted at target_path; 4 when any text is empty.
    static int CreateNfsStoragePoolXml(const std::string& name, const std::string& uuid, const std::string& host,
                                       const std::string& source_dir, const std::string& target_path,
                                       std::string* out);
    // 186: not XML or no `network`. Absent or empty attributes keep their members.
    static int ParsePhysicalNetworkXml(const std::string& xml, KvmPhysicalNetwork* network);
    // ---- the VM JSON form ----

    // The whole configuration as one line of JSON (keys in byte order, one final line feed); a
    // list key only for a non-empty list. 4 for a null output, else 0.
    static int CreateVmJsonConfigStr(const KvmVmConfig& config, std::string* json_out);
    // Resets config, reads the document leniently and orders the disks by hypervisor_type. 4 (empty
    // text, null config: untouched), 119 (not JSON, or a value of a kind its key refuses: config
    // keeps what was read before it and must be treated as invalid), 0. Lines name the document's
    // length only: it carries console passwords.
    static int ParseVmJsonConfig(const std::string& json, KvmVmConfig* config);
    // Orders for the disk sort (strict weak orders; texts compared as unsigned bytes).
    static bool DiskSortByDiskName(const KvmVmDisk& a, const KvmVmDisk& b);       // bootable first, then name
    static bool DiskSortByDiskKey(const KvmVmDisk& a, const KvmVmDisk& b);        // by target_attr_dev
    static bool DiskSortByDiskForZstack(const KvmVmDisk& a, const KvmVmDisk& b);  // "Root" first, position down
    static bool DiskSortByDiskPosition(const KvmVmDisk& a, const KvmVmDisk& b);   // position up (as text)
    // Releases every element's buffer with ZvUtil::Free and empties the list; null does nothing.
    static void FreeTheKvmRawVector(std::vector<KvmRawDataVectorItem>* list);

    // ---- oVirt REST API answers ----
    // Both forms of a value are understood: the older API's attributes and nested `state`
    // elements, and version 4's element text. Only the exact text "true" is true. The element
    // readers take the document positioned on their element and leave it current again on
    // success; they fill only the members whose elements they meet. List readers append.
    // A null out argument (or empty answer text) gives 4 and no log line.

    // 186: not XML or no `data_centers` / `clusters`; an element's code (278: empty id) otherwise,
    // the records before it kept.
    static int ParseDataCentersListXml(const std::string& xml, std::vector<KvmOvirtDataCenterInfo>* list);
    static int ParseClusterListXml(const std::string& xml, std::vector<KvmOvirtClusterInfo>* list);
    static int ParseDataCenterXml(ZvMarkup& xml, KvmOvirtDataCenterInfo* info);
    static int ParseClusterXml(ZvMarkup& xml, KvmOvirtClusterInfo* info);
    // 278 (empty id), 279 (`cpu` without `topology`). An SPM status without text reads "null".
    static int ParseOvirtHost(ZvMarkup& xml, VmHost* host, std::string* cluster_id, std::string* spm_status);
    // Every non-empty `ip` address of every `host_nic`: 186 (not XML), 279 (no `host_nics`).
    static int ParseOvirtHostNics(const std::string& xml, std::vector<std::string>* addresses);
    // 278 (empty id).
    static int ParseOvirtVm(ZvMarkup& xml, VmMachine* vm, std::string* cluster_id, std::string* host_id);
    // 278 (empty id); capacity is available plus used.
    static int ParseOvirtStorageDomains(ZvMarkup& xml, KvmVmStoragePool* pool);
    // 278 (empty id); vm_traffic tells whether a `usage` is "vm".
    static int ParseOvirtPhysicalNetwork(ZvMarkup& xml, KvmPhysicalNetwork* network, bool* vm_traffic);
    // The first profile's id (unchanged without one): 186 (not XML), 279 (no `cpu_profiles`).
    static int ParseOvirtCpuProfileUuid(const std::string& xml, std::string* id);
    // The ids of every snapshot but the active one: 186 (not XML), 279 (no `snapshots`).
    static int ParseOvirtSnapshotUuidList(const std::string& xml, std::vector<std::string>* ids);
    // 279 (empty id).
    static int ParseOvirt4VnicProfileInfo(ZvMarkup& xml, KvmOvirtVnicProfileInfo* info);
    // "cow"/"qcow" 1, "raw" 3, else 0; 1 and 2 give "cow", 3 "raw", else empty.
    static int ParseOvirtDiskType(const std::string& format);
    static std::string ConvOvirtDiskType(int type);
    // The storage type names of oVirt; "glusterfs" reads as 11 but 11 has no name here.
    static int ParseOvirtStorageType(const std::string& type);
    static std::string ConvOvirtStorageType(int type);

    // A disk of the older form (attachment data inside), a version-4 disk and its attachment (two
    // calls into one record, either order). The active flag is written only when `active` is met.
    // 278 (empty disk or storage domain id), 279 (`storage_domains` without `storage_domain`, or
    // an attachment whose `disk` has no id). A directly attached LUN stops the read with 0 and
    // storage_type "lun".
    static int ParseOvirtDisk(ZvMarkup& xml, KvmVmDisk* disk, bool* active);
    static int ParseOvirt4Disk(ZvMarkup& xml, KvmVmDisk* disk);
    static int ParseOvirt4DiskAttachment(ZvMarkup& xml, KvmVmDisk* disk, bool* active);
    // The next `vm` element at the current level: 279 when there is none.
    static int ParseOvirtVmConf(ZvMarkup& xml, KvmVmConfig* config);
    static int ParseOvirtVmNic(ZvMarkup& xml, KvmVmNetwork* network);

    // oVirt request bodies. The VM body takes a CPU profile id (left out when empty) and a
    // template name ("Blank" when empty); the version-4 VM body adds the OS type, the time zone,
    // the first display and tpm_enabled. The model keeps an oVirt VM's BIOS type in cpu_mode and
    // its custom CPU model in vcpu_attr_placement. Each replaces *out: 0, or 4 for a null output
    // (and, for the NFS domain, an empty text). Nothing is logged.
    static int CreateOvirtVmSnapshot(const KvmVmConfig& config, std::string* out);
    static int CreateOvirtVmCommonConfig(const KvmVmConfig& config, const std::string& cpu_profile_id,
                                         const std::string& template_name, std::string* out);
    static int CreateOvirt4VmCommonConfig(const KvmVmConfig& config, const std::string& cpu_profile_id,
                                          const std::string& template_name, std::string* out);
    // system_disk marks an API-3 disk as the system disk; the version-4 body has no such mark.
    static int CreateOvirtVmDiskConfig(const KvmVmDisk& disk, bool system_disk, std::string* out);
    static int CreateOvirt4VmDiskConfig(const KvmVmDisk& disk, bool system_disk, std::string* out);
    static int CreateOvirtVmNetworkConfig(const KvmVmNetwork& network, std::string* out);
    static int CreateOvirt4VmNetworkConfig(const KvmVmNetwork& network, const std::string& vnic_profile_id,
                                           std::string* out);
    static int CreateOvirtNfsStoragePool(const std::string& host_id, const std::string& name,
                                         const std::string& path, const std::string& address, std::string* out);

    // ---- libvirt domain XML reader ----
    // The element parsers are handed the document positioned on their element and leave it
    // current again when they return. A required value that is empty fails with 186; members
    // stored before a failure stay, lists are appended to, nothing is cleared.

    // The whole domain document: 0, 4 (empty text, null record), 186. src_vm_xml holds the text
    // even when the read fails.
    static int ParseVmXmlConfig(const std::string& xml, KvmVmConfig* config);
    static int ParseCpuTuneEle(ZvMarkup& xml, KvmVmConfig* config);
    static int ParseOsEle(ZvMarkup& xml, KvmVmConfig* config);
    // Appends the tag name of every child; always 0.
    static int ParseFeaturesEle(ZvMarkup& xml, KvmVmConfig* config);
    static int ParseCpuEle(ZvMarkup& xml, KvmVmConfig* config);
    static int ParseCpuNumaEle(ZvMarkup& xml, KvmVmConfig* config);

    // ---- libvirt domain device parsers ----
    // disk_counter numbers the domain's `disk` elements, disks and other disk devices alike.

    static int ParseDeviceEle(ZvMarkup& xml, KvmVmConfig* config, int* disk_counter);
    static int ParseDiskEle(ZvMarkup& xml, KvmVmConfig* config, int* disk_counter);
    static int ParseOtherDeviceEle(ZvMarkup& xml, KvmVmConfig* config, int* disk_counter);
    static int ParseControllerEle(ZvMarkup& xml, KvmVmConfig* config);
    static int ParseNetworkEle(ZvMarkup& xml, KvmVmConfig* config);
    static int ParseSerialEle(ZvMarkup& xml, KvmVmConfig* config);
    static int ParseConsoleEle(ZvMarkup& xml, KvmVmConfig* config);
    static int ParseChannelEle(ZvMarkup& xml, KvmVmConfig* config);
    // Input, graphics and balloon records are appended only when complete; never a failure.
    static int ParseInputEle(ZvMarkup& xml, KvmVmConfig* config);
    static int ParseGraphicsEle(ZvMarkup& xml, KvmVmConfig* config);
    static int ParseVideoEle(ZvMarkup& xml, KvmVmConfig* config);
    static int ParseMemballoonEle(ZvMarkup& xml, KvmVmConfig* config);
    // Copies the non-empty attributes of the current `address` element; always 0.
    static int ParseAddressEle(ZvMarkup& xml, KvmVmDeviceAddressInfo* address);

    // ---- snapshot XML, element setters, virsh version ----

    // A domainsnapshot document naming every disk of disk_list by its target: 0, or 4 (no output,
    // no disk). The external form puts each overlay beside its image, named after snapshot_name;
    // it refuses (4) a snapshot name that is empty, ".", ".." or holds "/" or NUL, a disk path of
    // 4096 bytes or more, and two disks whose overlays would share one path.
    static int CreateInternalSnapshotXml(const KvmVmConfig& config, const std::string& description,
                                         std::string* xml);
    static int CreateExternalSnapshotXml(const KvmVmConfig& config, const std::string& description,
                                         std::string* xml);

    // Overwrite an existing child of the caller's current level: searched after the current element,
    // then from the first child; it becomes current. Never creates one: 186 when missing, 4 for an
    // empty tag, attribute name or list.
    static int SetElementValue(ZvMarkup& xml, const std::string& tag, const std::string& value);
    static int SetElementAttribute(ZvMarkup& xml, const std::string& tag, const std::string& attribute,
                                   const std::string& value);
    static int SetElementAttributeList(ZvMarkup& xml, const std::string& tag,
                                       const std::vector<KvmXmlEleAttrs>& attrs);

    // "/usr/bin/virsh -v" as major * 1000000 + minor * 1000 + release: 0, or 1 (value unchanged).
    static int GetKvmVirshVersion(uint64_t* version);

    // ---- libvirt domain XML writer ----

    // src_vm_xml patched: its disks and interfaces replaced by the selected disks, the other devices
    // and the interfaces of the record, channel paths, identity, memory, vcpu and topology
    // overwritten. 0, 4, 186 or 3297; on failure the output is untouched.
    static int CreateVmXmlConfigStr(const KvmVmConfig& config, std::string* xml);
    // Device builders: add one element after the current one (or as the last child) of the open
    // document's level and leave it current.
    static int CreateVmDiskXml(ZvMarkup& xml, const KvmVmDisk& disk);
    static int CreateVmOtherDeviceXml(ZvMarkup& xml, const KvmVmOtherDevice& device);
    static int CreateVmNetworkXml(ZvMarkup& xml, const KvmVmNetwork& network);
    // Adds an `address` when the record has a type (libvirt refuses one without); always 0.
    static int CreateVmDeviceAddressXml(ZvMarkup& xml, const KvmVmDeviceAddressInfo& address);
};

#endif
