// oVirt REST API answers that describe one VM in full: its disks (older form, or version 4's
// disk and disk attachment), its configuration and its network interfaces.
#include <cstdint>
#include <string>

#include "vm_kvm_util_log.h"
#include "vm_kvm_util_ovirt.h"
#include "vm_kvm_util_walk.h"
#include "zv_common/zv_markup.h"
#include "zv_common/zv_util.h"
#include "zv_module/vm/vm_kvm_util.h"

using kvm_util_ovirt::ChildData;
using kvm_util_ovirt::kMissing;
using kvm_util_ovirt::kNoElement;
using kvm_util_ovirt::kNoId;
using kvm_util_walk::WalkChildren;

namespace {

// Ends a walk early without a failure.
const int kStopWalk = -1;

// Only the exact lower-case text counts as true. An empty element, "True" or "1" all give false,
// so an unreadable flag ends up switched off.
bool IsTrue(const std::string& text) { return text == "true"; }

// Reads the current element's text as a 64-bit count. Disk and memory sizes pass 2^31 easily: a 4
// GiB disk is 4294967296, which a 32-bit number could not hold.
int64_t Bytes(const ZvMarkup& xml) { return ZvUtil::StrToNum<int64_t>(xml.GetData()); }

enum DiskForm { kOlderDisk, kVersion4Disk };

// The first storage domain of a disk's `storage_domains` (the current element).
int ReadDiskStorageDomain(ZvMarkup& xml, KvmVmDisk* disk, const char* function) {
    // The step into the list is undone before either error return, so the caller's walk over the
    // disk's children goes on at its own level. The id has to be read while the found domain is
    // still current, which is why it is copied out first.
    xml.IntoElem();
    const bool found = xml.FindElem("storage_domain");
    const std::string id = found ? xml.GetAttrib("id") : std::string();
    xml.OutOfElem();
    if (!found) {
        zv_log::Line(ZV_LOG_ERROR, kNoElement, kvm_util_log::kSource, __LINE__, function,
                     "get storage domain info error");
        return kNoElement;
    }
    // The uuid is stored before it is checked, so a domain without an id clears an earlier
    // pool_uuid and then fails with kNoId.
    disk->storage_pool.pool_uuid = id;
    if (id.empty()) {
        zv_log::Line(ZV_LOG_ERROR, kNoId, kvm_util_log::kSource, __LINE__, function, "get storage domain uuid error");
        return kNoId;
    }
    return 0;
}

// One child of a disk element, in either form; children of the other form are skipped.
int ReadDiskChild(ZvMarkup& xml, const std::string& tag, DiskForm form, KvmVmDisk* disk, bool* active,
                  const char* function) {
    // Tags shared by both forms are tested without this flag; the rest need the matching form. A
    // size, for example, comes from `size` in the older form and from `provisioned_size` in
    // version 4, and both land in virtual_size.
    const bool older = form == kOlderDisk;
    if (tag == "name") {
        disk->driver_attr_name = xml.GetData();
        disk->disk_name = disk->driver_attr_name;
    } else if (tag == "image_id") {
        disk->disk_key = xml.GetData();
    } else if (tag == "storage_domains") {
        // This is the branch that can fail the whole disk: its code goes back through the walk to
        // the caller of the public parser.
        return ReadDiskStorageDomain(xml, disk, function);
    } else if (tag == "actual_size") {
        disk->current_size = Bytes(xml);
    } else if (tag == "format") {
        disk->disk_type = KvmUtil::ParseOvirtDiskType(xml.GetData());
    } else if (tag == "shareable") {
        disk->shareable = IsTrue(xml.GetData());
    } else if (older && tag == "interface") {
        disk->target_attr_bus = xml.GetData();
    } else if (older && tag == "size") {
        disk->virtual_size = Bytes(xml);
    } else if (older && tag == "bootable") {
        disk->bootable = IsTrue(xml.GetData());
    } else if (older && tag == "sparse") {
        disk->is_thin = IsTrue(xml.GetData());
    } else if (older && tag == "storage_type") {
        disk->storage_type = xml.GetData();
    } else if (older && tag == "active") {
        *active = IsTrue(xml.GetData());
    } else if (older && tag == "lun_storage") {
        // A directly attached LUN has no image here to read.
        disk->storage_type = "lun";
        // Children behind `lun_storage` are not read, so a later `storage_type` cannot replace
        // "lun", while one that came earlier has just been overwritten.
        return kStopWalk;
    } else if (!older && tag == "provisioned_size") {
        disk->virtual_size = Bytes(xml);
    } else if (!older && tag == "qcow_version") {
        disk->qcow_version = xml.GetData();
    }
    return 0;
}

// Turns the early stop back into success and passes real error codes on. Without it the caller of
// ParseOvirtDisk would see -1 for each directly attached LUN.
int Finished(int ret) { return ret == kStopWalk ? 0 : ret; }

// The `topology` of a VM's `cpu`: the older form carries attributes, version 4 children.
void ReadTopology(ZvMarkup& xml, KvmVmConfig* config) {
    // A non-empty `sockets` attribute decides the form for all three numbers. With sockets 2,
    // cores 4 and threads 1 as attributes, the members become 2, 4 and 1 and the children are not
    // looked at.
    if (!xml.GetAttrib("sockets").empty()) {
        config->cpu_topology_attr_sockets = ZvUtil::StrToNum<int32_t>(xml.GetAttrib("sockets"));
        config->cpu_topology_attr_threads = ZvUtil::StrToNum<int32_t>(xml.GetAttrib("threads"));
        config->cpu_topology_attr_cores = ZvUtil::StrToNum<int32_t>(xml.GetAttrib("cores"));
        return;
    }
    WalkChildren(xml, [&](const std::string& tag) {
        int32_t* member = tag == "sockets"   ? &config->cpu_topology_attr_sockets
                          : tag == "cores"   ? &config->cpu_topology_attr_cores
                          : tag == "threads" ? &config->cpu_topology_attr_threads
                                             : nullptr;
        // A child with another name gives a null member and is skipped; a number whose child is
        // absent keeps its earlier value.
        if (member != nullptr) {
            *member = ZvUtil::StrToNum<int32_t>(xml.GetData());
        }
        return 0;
    });
}

void ReadOs(ZvMarkup& xml, KvmVmOsInfo* os) {
    // The attribute is taken first, and a `type` child met in the walk below replaces it, so
    // either way of writing the type ends in the same member.
    os->type_value = xml.GetAttrib("type");
    WalkChildren(xml, [&](const std::string& tag) {
        if (tag == "type") {
            os->type_value = xml.GetData();
        } else if (tag == "boot") {
            // Boot devices come either as one `boot` element per device with a `dev` attribute, or
            // as one `boot` holding `devices` with a `device` child for each. Both append in
            // document order, so `hd` followed by `network` keeps that order in boot_dev_list. The
            // list is not cleared here.
            const std::string dev = xml.GetAttrib("dev");
            if (!dev.empty()) {
                os->boot_dev_list.push_back(dev);
                return 0;
            }
            xml.IntoElem();
            if (xml.FindElem("devices")) {
                WalkChildren(xml, [&](const std::string& child) {
                    const std::string device = xml.GetData();
                    if (child == "device" && !device.empty()) {
                        os->boot_dev_list.push_back(device);
                    }
                    return 0;
                });
            }
            // Leaves `boot` whether or not `devices` was found, so that the outer walk continues
            // with the siblings of `boot`.
            xml.OutOfElem();
        }
        return 0;
    });
}

KvmVmGraphicsDeviceInfo ReadDisplay(ZvMarkup& xml) {
    KvmVmGraphicsDeviceInfo display;
    WalkChildren(xml, [&](const std::string& tag) {
        // The tag picks the member and the text is copied unchanged, flags included: "true" stays
        // a string here. Unknown tags give null and are ignored, and members without a child keep
        // what a new record holds.
        std::string* member = tag == "type"                    ? &display.attr_type
                              : tag == "monitors"              ? &display.monitors
                              : tag == "single_qxl_pci"        ? &display.single_qxl_pci
                              : tag == "allow_override"        ? &display.allow_overide
                              : tag == "smartcard_enabled"     ? &display.smartcard_enabled
                              : tag == "file_transfer_enabled" ? &display.file_transfer_enabled
                              : tag == "copy_paste_enabled"    ? &display.copy_paste_enabled
                              : tag == "disconnect_action"     ? &display.disconnect_action
                                                               : nullptr;
        if (member != nullptr) {
            *member = xml.GetData();
        }
        return 0;
    });
    return display;
}

// The children of `vm` whose text fills a text member unchanged.
std::string* VmTextMember(const std::string& tag, KvmVmConfig* config) {
    // A null result tells ReadVmChild that the tag is not plain text and needs one of its own
    // branches. A further text-only child needs just one more row here.
    return tag == "name"                      ? &config->vm_name
           : tag == "description"             ? &config->vm_desc
           : tag == "comment"                 ? &config->comment
           : tag == "type"                    ? &config->ovirt_type
           : tag == "origin"                  ? &config->origin
           : tag == "timezone"                ? &config->timezone
           : tag == "custom_emulated_machine" ? &config->custom_emulated_machine
           : tag == "custom_cpu_model"        ? &config->vcpu_attr_placement
           : tag == "tpm_enabled"             ? &config->tpm_enabled
                                              : nullptr;
}

void ReadVmChild(ZvMarkup& xml, const std::string& tag, KvmVmConfig* config) {
    if (std::string* member = VmTextMember(tag, config)) {
        *member = xml.GetData();
    } else if (tag == "cpu") {
        // The result of this inner walk is dropped, which loses nothing because the callback
        // returns 0 for each child.
        WalkChildren(xml, [&](const std::string& child) {
            if (child == "topology") {
                ReadTopology(xml, config);
            } else if (child == "architecture") {
                config->cpu_arch = xml.GetData();
            }
            return 0;
        });
    } else if (tag == "cpu_shares") {
        config->cputune_shares = ZvUtil::StrToNum<int32_t>(xml.GetData());
    } else if (tag == "memory") {
        config->memory_attr_unit = "B";
        config->memory_value = Bytes(xml);
    } else if (tag == "memory_policy") {
        // The units are set even when the limits are missing, but a value is replaced only if its
        // child exists. One flag serves both lookups because ChildData writes it on each call, so
        // a found `guaranteed` cannot make a missing `max` look present.
        bool found = false;
        config->current_memory_attr_unit = "B";
        const std::string guaranteed = ChildData(xml, "guaranteed", &found);
        if (found) {
            config->current_memory_value = ZvUtil::StrToNum<int64_t>(guaranteed);
        }
        config->max_memory_attr_unit = "B";
        const std::string max = ChildData(xml, "max", &found);
        if (found) {
            config->max_memory_value = ZvUtil::StrToNum<int64_t>(max);
        }
    } else if (tag == "bios") {
        bool found = false;
        const std::string type = ChildData(xml, "type", &found);
        if (found) {
            config->cpu_mode = type;
        }
    } else if (tag == "os") {
        ReadOs(xml, &config->os_info);
    } else if (tag == "display") {
        // Each `display` child adds one entry, so the list grows again if the same config is
        // filled twice.
        config->graphics_list.push_back(ReadDisplay(xml));
    } else if (tag == "time_zone") {
        // Fills the same member as a plain `timezone` child, so whichever comes later in the
        // document wins. With no `name` inside, ChildData returns an empty string and the member
        // is cleared.
        config->timezone = ChildData(xml, "name", nullptr);
    } else if (tag == "cluster") {
        config->cluster_uuid = xml.GetAttrib("id");
    }
}

}  // namespace

// Expects xml to stand on the disk element itself. Both pointers and the id are checked before
// anything is written, so those failures leave the outputs untouched; a failure in the walk leaves
// the disk partly filled.
int KvmUtil::ParseOvirtDisk(ZvMarkup& xml, KvmVmDisk* disk, bool* active) {
    if (disk == nullptr || active == nullptr) {
        return kMissing;
    }
    const std::string id = xml.GetAttrib("id");
    if (id.empty()) {
        KVM_UTIL_LOG(ZV_LOG_ERROR, kNoId, "can't find the 'id' attribute in disk element");
        return kNoId;
    }
    disk->target_attr_dev = id;
    // Taken outside the lambda because inside it __func__ would name the lambda's call operator.
    // The helpers log with this name, so an error line shows the public parser.
    const char* function = __func__;
    return Finished(WalkChildren(
        xml, [&](const std::string& tag) { return ReadDiskChild(xml, tag, kOlderDisk, disk, active, function); }));
}

// Reads neither the id nor the bus nor the boot flag: in version 4 those belong to the attachment,
// which ParseOvirt4DiskAttachment reads into the same kind of record.
int KvmUtil::ParseOvirt4Disk(ZvMarkup& xml, KvmVmDisk* disk) {
    if (disk == nullptr) {
        return kMissing;
    }
    const char* function = __func__;
    // The null `active` is never dereferenced because that branch requires the older form. The
    // early stop sits in an older-form branch too, so the result needs no Finished.
    return WalkChildren(
        xml, [&](const std::string& tag) { return ReadDiskChild(xml, tag, kVersion4Disk, disk, nullptr, function); });
}

int KvmUtil::ParseOvirt4DiskAttachment(ZvMarkup& xml, KvmVmDisk* disk, bool* active) {
    if (disk == nullptr || active == nullptr) {
        return kMissing;
    }
    int ret = WalkChildren(xml, [&](const std::string& tag) {
        if (tag == "active") {
            *active = IsTrue(xml.GetData());
        } else if (tag == "bootable") {
            disk->bootable = IsTrue(xml.GetData());
        } else if (tag == "interface") {
            disk->target_attr_bus = xml.GetData();
        } else if (tag == "disk") {
            // The disk's id is the link from an attachment to the disk itself, so an empty one
            // ends the walk with kNoElement. Attachment children read before that point keep their
            // new values.
            disk->target_attr_dev = xml.GetAttrib("id");
            if (disk->target_attr_dev.empty()) {
                return kNoElement;
            }
        }
        return 0;
    });
    if (ret == kNoElement) {
        KVM_UTIL_LOG(ZV_LOG_ERROR, ret, "can't get find the element of id attribute of disk in xml");
    }
    return ret;
}

// Unlike the disk and interface parsers, this one searches for its element from the current
// position. The callback returns 0 for each child, so odd or missing content inside `vm` does not
// fail the parse.
int KvmUtil::ParseOvirtVmConf(ZvMarkup& xml, KvmVmConfig* config) {
    if (config == nullptr) {
        return kMissing;
    }
    if (!xml.FindElem("vm")) {
        KVM_UTIL_LOG(ZV_LOG_ERROR, kNoElement, "can't find vm element in xml");
        return kNoElement;
    }
    return WalkChildren(xml, [&](const std::string& tag) {
        ReadVmChild(xml, tag, config);
        return 0;
    });
}

int KvmUtil::ParseOvirtVmNic(ZvMarkup& xml, KvmVmNetwork* network) {
    if (network == nullptr) {
        return kMissing;
    }
    return WalkChildren(xml, [&](const std::string& tag) {
        if (tag == "name") {
            // One name serves as both alias and target device.
            network->alias_attr_name = xml.GetData();
            network->target_attr_dev = network->alias_attr_name;
        } else if (tag == "interface") {
            network->driver_attr_name = xml.GetData();
        } else if (tag == "mac") {
            // The address may be an attribute or a child element. The attribute is tried first; if
            // neither exists, the member is left empty and the parse still succeeds.
            network->mac_attr_address = xml.GetAttrib("address");
            if (network->mac_attr_address.empty()) {
                bool found = false;
                const std::string address = ChildData(xml, "address", &found);
                if (found) {
                    network->mac_attr_address = address;
                }
            }
        }
        return 0;
    });
}
