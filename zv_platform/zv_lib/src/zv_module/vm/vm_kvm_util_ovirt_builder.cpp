// oVirt REST API request bodies built from the VM model: VMs, disks and NICs in the API 3 and
// API 4 forms, snapshots and NFS storage domains.
#include <cstdint>
#include <string>

#include "zv_common/zv_markup.h"
#include "zv_common/zv_time.h"
#include "zv_common/zv_util.h"
#include "zv_module/vm/vm_kvm_util.h"

namespace {

// Selects the body layout: API 3 puts values such as the topology counts and boot devices in
// attributes, API 4 in child elements.
enum ApiForm { kApi3, kApi4 };

const int kParameterInvalid = 4;

// A body with its root element: fill adds the children. 4 for a null output.
template <typename Fill>
int BuildBody(const char* root, std::string* out, Fill fill) {
    // Checked before fill runs, so a null output costs no work and the builders need no check of
    // their own.
    if (out == nullptr) {
        return kParameterInvalid;
    }
    ZvMarkup doc;
    doc.AddElem(root);
    doc.IntoElem();
    // The position is inside the root by now, so whatever fill adds becomes its child. Each fill
    // must pair its own IntoElem and OutOfElem calls for as long as it has more root children to
    // add.
    fill(doc);
    *out = doc.GetDoc();
    return 0;
}

// Adds an empty element carrying one attribute.
void AddWithAttrib(ZvMarkup& doc, const std::string& name, const std::string& attribute, const std::string& value) {
    // AddElem makes the new element current, which is why the attribute lands on it and not on the
    // parent.
    doc.AddElem(name);
    doc.SetAttrib(attribute, value);
}

// Adds name holding one child element child with text.
void AddNested(ZvMarkup& doc, const std::string& name, const std::string& child, const std::string& text) {
    doc.AddElem(name);
    doc.IntoElem();
    doc.AddElem(child, text);
    // Steps back out so that the next AddElem makes a sibling of name, not of child.
    doc.OutOfElem();
}

// The fallback must not be null, as it is converted to a std::string when value is empty.
std::string OrDefault(const std::string& value, const char* fallback) { return value.empty() ? fallback : value; }

// A Windows guest without a time zone of its own gets a default one.
std::string TimeZone(const KvmVmConfig& config) {
    if (!config.timezone.empty()) {
        return config.timezone;
    }
    const std::string& os = config.os_info.type_value;
    // Only these two spellings are recognised: "windows_2019x64" and "Windows 10" match, "WINDOWS"
    // does not. Any other guest gets an empty result, and CreateVm then leaves the time zone out.
    if (os.find("windows") != std::string::npos || os.find("Windows") != std::string::npos) {
        return "GMT Standard Time";
    }
    return std::string();
}

// Without boot devices no `os` element is written at all, which for API 4 leaves out the OS type
// too.
void AddOs(ZvMarkup& doc, const KvmVmOsInfo& os, ApiForm form) {
    if (os.boot_dev_list.empty()) {
        return;
    }
    doc.AddElem("os");
    doc.IntoElem();
    // For the devices hd and network, API 3 gets two `boot` elements with a `dev` attribute each;
    // API 4 gets one `boot` holding `devices`, with one `device` text element for each. List order
    // is kept in both.
    if (form == kApi3) {
        for (const std::string& dev : os.boot_dev_list) {
            AddWithAttrib(doc, "boot", "dev", dev);
        }
    } else {
        doc.AddElem("boot");
        doc.IntoElem();
        doc.AddElem("devices");
        doc.IntoElem();
        for (const std::string& dev : os.boot_dev_list) {
            doc.AddElem("device", dev);
        }
        // Two steps out, first from `devices` and then from `boot`, so that `type` becomes a child
        // of `os`.
        doc.OutOfElem();
        doc.OutOfElem();
        if (!os.type_value.empty()) {
            doc.AddElem("type", os.type_value);
        }
    }
    doc.OutOfElem();
}

void AddDisplay(ZvMarkup& doc, const KvmVmGraphicsDeviceInfo& display) {
    doc.AddElem("display");
    doc.IntoElem();
    doc.AddElem("monitors", display.monitors);
    // Left out when unset, whereas the other three elements are written even when their values are
    // empty.
    if (!display.single_qxl_pci.empty()) {
        doc.AddElem("single_qxl_pci", display.single_qxl_pci);
    }
    doc.AddElem("smartcard_enabled", display.smartcard_enabled);
    doc.AddElem("type", display.attr_type);
    doc.OutOfElem();
}

// Builds the VM body for both API forms; only the topology, the boot list and the API 4 extras
// differ. Optional values are skipped when empty, while name, description, type, memory, cluster,
// template and origin are always sent.
int CreateVm(const KvmVmConfig& config, const std::string& cpu_profile_id, const std::string& template_name,
             ApiForm form, std::string* out) {
    return BuildBody("vm", out, [&](ZvMarkup& doc) {
        doc.AddElem("name", config.vm_name);
        doc.AddElem("description", OrDefault(config.vm_desc, "create by backup system."));
        if (!config.comment.empty()) {
            doc.AddElem("comment", config.comment);
        }
        doc.AddElem("type", OrDefault(config.ovirt_type, "desktop"));

        doc.AddElem("cpu");
        doc.IntoElem();
        doc.AddElem("topology");
        const std::string sockets = ZvUtil::NumToStr(config.cpu_topology_attr_sockets);
        const std::string threads = ZvUtil::NumToStr(config.cpu_topology_attr_threads);
        const std::string cores = ZvUtil::NumToStr(config.cpu_topology_attr_cores);
        // The API 3 branch never enters `topology`, and the API 4 branch leaves it again itself,
        // so the single OutOfElem after the branches closes `cpu` in both cases.
        if (form == kApi3) {
            doc.SetAttrib("sockets", sockets);
            doc.SetAttrib("threads", threads);
            doc.SetAttrib("cores", cores);
        } else {
            doc.IntoElem();
            doc.AddElem("sockets", sockets);
            doc.AddElem("threads", threads);
            doc.AddElem("cores", cores);
            doc.OutOfElem();
        }
        doc.OutOfElem();

        // The number goes out as stored, without looking at memory_attr_unit, so the config must
        // already hold it in the unit the engine expects. The same goes for the policy values
        // below.
        doc.AddElem("memory", ZvUtil::NumToStr(config.memory_value));
        // Either limit is enough to write the policy, and the guaranteed size falls back to the
        // full memory. Memory 4096, current 0, max 8192 gives guaranteed 4096 and max 8192;
        // current 2048 with max 0 gives guaranteed 2048 and no max.
        if (config.current_memory_value != 0 || config.max_memory_value != 0) {
            doc.AddElem("memory_policy");
            doc.IntoElem();
            const int64_t guaranteed =
                config.current_memory_value != 0 ? config.current_memory_value : config.memory_value;
            doc.AddElem("guaranteed", ZvUtil::NumToStr(guaranteed));
            if (config.max_memory_value != 0) {
                doc.AddElem("max", ZvUtil::NumToStr(config.max_memory_value));
            }
            doc.OutOfElem();
        }
        AddWithAttrib(doc, "cluster", "id", config.cluster_uuid);
        AddNested(doc, "template", "name", OrDefault(template_name, "Blank"));
        if (!cpu_profile_id.empty()) {
            AddWithAttrib(doc, "cpu_profile", "id", cpu_profile_id);
        }
        AddOs(doc, config.os_info, form);
        // The time zone goes into API 4 bodies only, like the display and the TPM flag further
        // down.
        if (form == kApi4) {
            const std::string zone = TimeZone(config);
            if (!zone.empty()) {
                AddNested(doc, "time_zone", "name", zone);
            }
        }
        doc.AddElem("origin", OrDefault(config.origin, "ovirt"));
        // The emptiness test also guards front(), which is undefined on an empty list. Only the
        // first graphics device is sent.
        if (form == kApi4 && !config.graphics_list.empty()) {
            AddDisplay(doc, config.graphics_list.front());
        }
        // The model keeps an oVirt VM's BIOS type in cpu_mode and its custom CPU model in
        // vcpu_attr_placement.
        if (!config.cpu_mode.empty()) {
            doc.AddElem("bios");
            doc.IntoElem();
            // Returns to the `bios` level, so the type added next sits beside `boot_menu`.
            AddNested(doc, "boot_menu", "enabled", "false");
            doc.AddElem("type", config.cpu_mode);
            doc.OutOfElem();
        }
        if (!config.custom_emulated_machine.empty()) {
            doc.AddElem("custom_emulated_machine", config.custom_emulated_machine);
        }
        if (!config.vcpu_attr_placement.empty()) {
            doc.AddElem("custom_cpu_model", config.vcpu_attr_placement);
        }
        if (form == kApi4 && !config.tpm_enabled.empty()) {
            doc.AddElem("tpm_enabled", config.tpm_enabled);
        }
    });
}

// A raw image is thin only on an NFS domain; for other formats the engine chooses.
void AddSparse(ZvMarkup& doc, const KvmVmDisk& disk) {
    // Format 3 is raw, as in the disk type table. Other formats get no `sparse` element at all,
    // which is different from sending "false".
    if (disk.real_disk_format != 3) {
        return;
    }
    // The conditional operator binds last, so both tests must hold for "true". A thin raw disk
    // gives "true" on pool type 4 and "false" on type 2, iSCSI.
    doc.AddElem("sparse", disk.storage_pool.pool_type == 4 && disk.is_thin ? "true" : "false");
}

void AddStorageDomain(ZvMarkup& doc, const KvmVmDisk& disk) {
    doc.AddElem("storage_domains");
    doc.IntoElem();
    AddWithAttrib(doc, "storage_domain", "id", disk.storage_pool.pool_uuid);
    doc.OutOfElem();
}

}  // namespace

int KvmUtil::CreateOvirtVmSnapshot(const KvmVmConfig& config, std::string* out) {
    return BuildBody("snapshot", out, [&](ZvMarkup& doc) {
        // The snapshot name travels as the description, the only text in this body that identifies
        // the snapshot.
        doc.AddElem("description", config.snapshot_name);
        doc.AddElem("persist_memorystate", "0");
    });
}

int KvmUtil::CreateOvirtVmCommonConfig(const KvmVmConfig& config, const std::string& cpu_profile_id,
                                       const std::string& template_name, std::string* out) {
    return CreateVm(config, cpu_profile_id, template_name, kApi3, out);
}

int KvmUtil::CreateOvirt4VmCommonConfig(const KvmVmConfig& config, const std::string& cpu_profile_id,
                                        const std::string& template_name, std::string* out) {
    return CreateVm(config, cpu_profile_id, template_name, kApi4, out);
}

// Here the disk itself is the root element, and `bootable` appears only when true. The API 4 form
// wraps the disk in an attachment and always states `bootable`.
int KvmUtil::CreateOvirtVmDiskConfig(const KvmVmDisk& disk, bool system_disk, std::string* out) {
    return BuildBody("disk", out, [&](ZvMarkup& doc) {
        AddStorageDomain(doc, disk);
        doc.AddElem("size", ZvUtil::NumToStr(disk.virtual_size));
        if (system_disk) {
            doc.AddElem("type", "system");
        }
        doc.AddElem("interface", disk.target_attr_bus);
        doc.AddElem("format", ConvOvirtDiskType(disk.real_disk_format));
        if (disk.bootable) {
            doc.AddElem("bootable", "true");
        }
        AddSparse(doc, disk);
    });
}

int KvmUtil::CreateOvirt4VmDiskConfig(const KvmVmDisk& disk, bool /*system_disk*/, std::string* out) {
    return BuildBody("disk_attachment", out, [&](ZvMarkup& doc) {
        doc.AddElem("bootable", disk.bootable ? "true" : "false");
        doc.AddElem("interface", disk.target_attr_bus);
        doc.AddElem("active", "true");
        doc.AddElem("disk");
        // The position stays inside `disk` until the end, as nothing follows it. A further child
        // of `disk_attachment` has to go before `disk`, or after an added OutOfElem.
        doc.IntoElem();
        doc.AddElem("active", "true");
        // Holds the time of the call, so two bodies built for the same disk can differ in this
        // text.
        doc.AddElem("description",
                    "recovery from backup system at " + ZvTime::Now(ZvTime::REAL_TIME).ToDatetime());
        doc.AddElem("format", ConvOvirtDiskType(disk.real_disk_format));
        doc.AddElem("name", disk.disk_name);
        doc.AddElem("provisioned_size", ZvUtil::NumToStr(disk.virtual_size));
        AddSparse(doc, disk);
        AddStorageDomain(doc, disk);
    });
}

int KvmUtil::CreateOvirtVmNetworkConfig(const KvmVmNetwork& network, std::string* out) {
    return BuildBody("nic", out, [&](ZvMarkup& doc) {
        doc.AddElem("name", network.alias_attr_name);
        // An empty address is left out rather than sent blank, which lets the engine assign one.
        if (!network.mac_attr_address.empty()) {
            doc.AddElem("mac", network.mac_attr_address);
        }
        AddWithAttrib(doc, "network", "id", network.physical_network_uuid);
    });
}

int KvmUtil::CreateOvirt4VmNetworkConfig(const KvmVmNetwork& network, const std::string& vnic_profile_id,
                                         std::string* out) {
    return BuildBody("nic", out, [&](ZvMarkup& doc) {
        doc.AddElem("name", network.alias_attr_name);
        if (!network.mac_attr_address.empty()) {
            // API 4 wants the address in a child element, where API 3 takes it as the text of
            // `mac`.
            AddNested(doc, "mac", "address", network.mac_attr_address);
        }
        if (!network.driver_attr_name.empty()) {
            doc.AddElem("interface", network.driver_attr_name);
        }
        // The link to a network comes from the caller's profile id; physical_network_uuid is used
        // only by the API 3 form.
        AddWithAttrib(doc, "vnic_profile", "id", vnic_profile_id);
    });
}

int KvmUtil::CreateOvirtNfsStoragePool(const std::string& host_id, const std::string& name, const std::string& path,
                                       const std::string& address, std::string* out) {
    // All four values are required. This shares code 4 with a null out, so the caller cannot tell
    // the two cases apart.
    if (host_id.empty() || name.empty() || path.empty() || address.empty()) {
        return kParameterInvalid;
    }
    return BuildBody("storage_domain", out, [&](ZvMarkup& doc) {
        doc.AddElem("name", name);
        doc.AddElem("type", "data");
        doc.AddElem("description", "instant recovery storage");
        doc.AddElem("storage");
        doc.IntoElem();
        // This type is the kind of storage, while the "data" above is the role of the domain. The
        // OutOfElem below then puts `host` beside `storage`, not inside it.
        doc.AddElem("type", "nfs");
        doc.AddElem("address", address);
        doc.AddElem("path", path);
        doc.OutOfElem();
        AddWithAttrib(doc, "host", "id", host_id);
    });
}
