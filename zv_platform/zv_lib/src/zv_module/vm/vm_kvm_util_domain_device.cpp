// The libvirt domain device parsers: the children of `devices`.
#include <cstdint>
#include <string>
#include <utility>

#include "vm_kvm_util_log.h"
#include "vm_kvm_util_walk.h"
#include "zv_common/zv_markup.h"
#include "zv_common/zv_util.h"
#include "zv_module/vm/vm_kvm_util.h"

using kvm_util_walk::TakeOptional;
using kvm_util_walk::TakeRequired;
using kvm_util_walk::WalkChildren;

namespace {

// Turns the children of a libvirt `devices` element into the device lists of a KvmVmConfig.
// ParseDeviceEle walks the children and hands each known tag to a parser, which fills a local
// record from the element under the shared ZvMarkup cursor and appends it to the config as its
// last step. Since the parsers move one cursor, a step into an element needs its step out before
// the walk goes on. Both kinds of `disk` element draw their index from one counter owned by the
// caller. Some incomplete elements end the parse with 186, while inputs, graphics and balloons are
// passed over with 0.
const int kBadElement = 186;
// Must stay equal to the 10 that DriverTypeOf and AddDiskSource test in the XML writer. With
// another value an RBD disk would no longer be written with protocol='rbd'.
const int kRbdPoolType = 10;

// An empty tag means that an attribute of the device element itself was missing. ParseDeviceEle
// logs again with the outer tag, so a disk with a bad target gives two lines: first "target", then
// "disk".
int RefuseDevice(const std::string& tag) {
    KVM_UTIL_LOG(ZV_LOG_ERROR, kBadElement, "parse devices element error, tag_name: %s", ZvLogPiece(tag));
    return kBadElement;
}

// The disk source: a file or device path, or an RBD image; other network protocols are refused.
int ReadDiskSource(ZvMarkup& xml, KvmVmDisk* disk) {
    // The protocol attribute, not the disk's type, decides how the source is read; without one it
    // is taken as local.
    std::string protocol = xml.GetAttrib("protocol");
    if (protocol.empty()) {
        std::string path = xml.GetAttrib("file");
        // `file` wins when both are set. A block disk with <source dev='/dev/sdb'/> has no file,
        // so disk_path becomes /dev/sdb.
        if (path.empty()) {
            path = xml.GetAttrib("dev");
        }
        return TakeRequired(path, &disk->disk_path) ? 0 : kBadElement;
    }
    if (protocol == "rbd") {
        disk->storage_pool.pool_type = kRbdPoolType;
        // For RBD, disk_path holds the source's name, such as volumes/disk-1, and not a path on
        // the host. Code that uses disk_path has to look at pool_type first.
        disk->disk_path = xml.GetAttrib("name");
        return 0;
    }
    KVM_UTIL_LOG(ZV_LOG_ERROR, kBadElement, "storage pool type unsupport, type: %s", protocol);
    return kBadElement;
}

// A non-zero result refuses the whole disk, and ParseDiskEle then reports the tag it came from.
int ReadDiskChild(ZvMarkup& xml, const std::string& tag, KvmVmDisk* disk) {
    if (tag == "driver") {
        std::string type;
        if (!TakeRequired(xml.GetAttrib("name"), &disk->driver_attr_name) || !TakeRequired(xml.GetAttrib("type"), &type)) {
            return kBadElement;
        }
        // The record keeps the converted type, not the text. The writer turns it back with
        // ConvDiskType, and does so just for some pool types.
        disk->disk_type = KvmUtil::ParseDiskType(type);
        TakeOptional(xml.GetAttrib("cache"), &disk->driver_attr_cache);
        return 0;
    }
    if (tag == "source") {
        return ReadDiskSource(xml, disk);
    }
    if (tag == "target") {
        return TakeRequired(xml.GetAttrib("dev"), &disk->target_attr_dev) &&
                       TakeRequired(xml.GetAttrib("bus"), &disk->target_attr_bus)
                   ? 0
                   : kBadElement;
    }
    if (tag == "address") {
        // ParseAddressEle fails on a null pointer alone, so an address with missing attributes
        // does not refuse the disk.
        return KvmUtil::ParseAddressEle(xml, &disk->device_address);
    }
    if (tag == "serial") {
        disk->serial = xml.GetData();
        return 0;
    }
    // Answering 0 lets a disk with further children, such as `boot`, be accepted. They are not in
    // the record, and since the writer rebuilds disks from the record, they are not in the written
    // XML either.
    ZV_LOG_BARE(ZV_LOG_DEBUG, 0, "detected unknown tag name in disk element, tag_name: %s", tag);
    return 0;
}

// Returns nothing because no child can refuse such a device. A `source` child takes the
// unknown-tag branch, so the medium in a CD-ROM drive is not recorded.
void ReadOtherDeviceChild(ZvMarkup& xml, const std::string& tag, KvmVmOtherDevice* device) {
    if (tag == "driver") {
        TakeOptional(xml.GetAttrib("name"), &device->driver_attr_name);
        TakeOptional(xml.GetAttrib("type"), &device->driver_attr_type);
    } else if (tag == "target") {
        TakeOptional(xml.GetAttrib("dev"), &device->target_attr_dev);
        TakeOptional(xml.GetAttrib("bus"), &device->target_attr_bus);
    } else if (tag == "readonly") {
        // The element's presence is the whole setting; it has no value to read.
        device->is_readonly = true;
    } else if (tag == "address") {
        KvmUtil::ParseAddressEle(xml, &device->device_address);
    } else {
        ZV_LOG_BARE(ZV_LOG_DEBUG, 0, "detected unknown tag name in disk element, tag_name: %s", tag);
    }
}

// Which `source` attributes are present depends on the interface type: a bridge interface names a
// bridge, a network one a network. The missing ones are no error, and tags not listed here are
// skipped without a log line.
void ReadNetworkChild(ZvMarkup& xml, const std::string& tag, KvmVmNetwork* nic) {
    if (tag == "mac") {
        TakeOptional(xml.GetAttrib("address"), &nic->mac_attr_address);
    } else if (tag == "source") {
        TakeOptional(xml.GetAttrib("bridge"), &nic->source_attr_bridge);
        TakeOptional(xml.GetAttrib("mode"), &nic->source_attr_mode);
        TakeOptional(xml.GetAttrib("network"), &nic->source_attr_network);
    } else if (tag == "target") {
        TakeOptional(xml.GetAttrib("dev"), &nic->target_attr_dev);
    } else if (tag == "vlan") {
        // The id sits one level deeper, as in <vlan><tag id='42'/></vlan>, and the first `tag`
        // alone is read. OutOfElem must run just when IntoElem succeeded; otherwise the walk would
        // go on at the wrong level.
        if (xml.IntoElem()) {
            if (xml.FindElem("tag")) {
                TakeOptional(xml.GetAttrib("id"), &nic->vlan_tag_attr_id);
            }
            xml.OutOfElem();
        }
    } else if (tag == "model") {
        TakeOptional(xml.GetAttrib("type"), &nic->model_attr_type);
    } else if (tag == "driver") {
        TakeOptional(xml.GetAttrib("name"), &nic->driver_attr_name);
    } else if (tag == "priority") {
        TakeOptional(xml.GetAttrib("type"), &nic->priority_attr_type);
    } else if (tag == "address") {
        KvmUtil::ParseAddressEle(xml, &nic->device_address);
    } else if (tag == "alias") {
        TakeOptional(xml.GetAttrib("name"), &nic->alias_attr_name);
    }
}

}  // namespace

// Expects the cursor on the `devices` element. Devices appended before a failure stay in the
// config, and the counter stays advanced, so a caller that gets a non-zero result has a partial
// config.
int KvmUtil::ParseDeviceEle(ZvMarkup& xml, KvmVmConfig* config, int* disk_counter) {
    if (config == nullptr || disk_counter == nullptr) {
        return 4;
    }
    return WalkChildren(xml, [&](const std::string& tag) {
        int ret = 0;
        if (tag == "emulator") {
            ret = TakeRequired(xml.GetData(), &config->emulator_value) ? 0 : kBadElement;
        } else if (tag == "disk") {
            // The device attribute picks the parser: "disk" goes to disk_list, and other values,
            // such as "cdrom", go to other_dev_list. An element without the attribute is refused.
            // Whatever code the parser gives is reported as 186.
            std::string device = xml.GetAttrib("device");
            ret = device.empty()      ? kBadElement
                  : device == "disk" ? (ParseDiskEle(xml, config, disk_counter) == 0 ? 0 : kBadElement)
                                     : (ParseOtherDeviceEle(xml, config, disk_counter) == 0 ? 0 : kBadElement);
        } else if (tag == "controller") {
            ret = ParseControllerEle(xml, config);
        } else if (tag == "interface") {
            ret = ParseNetworkEle(xml, config);
        } else if (tag == "serial") {
            ret = ParseSerialEle(xml, config);
        } else if (tag == "console") {
            ret = ParseConsoleEle(xml, config);
        } else if (tag == "channel") {
            ret = ParseChannelEle(xml, config);
        } else if (tag == "input") {
            ret = ParseInputEle(xml, config);
        } else if (tag == "graphics") {
            ret = ParseGraphicsEle(xml, config);
        } else if (tag == "video") {
            ret = ParseVideoEle(xml, config);
        } else if (tag == "memballoon") {
            ret = ParseMemballoonEle(xml, config);
        } else {
            // An unlisted device, such as `rng`, does not fail the parse. The writer patches the
            // source document and removes just disks and interfaces, so such a device is still in
            // the XML it makes.
            ZV_LOG_BARE(ZV_LOG_DEBUG, 0, "detected unknown tag '%s' in device element", tag);
        }
        if (ret != 0) {
            KVM_UTIL_LOG(ZV_LOG_ERROR, ret, "parse devices element error, tag_name: %s", ZvLogPiece(tag));
        }
        return ret;
    });
}

int KvmUtil::ParseDiskEle(ZvMarkup& xml, KvmVmConfig* config, int* disk_counter) {
    if (config == nullptr || disk_counter == nullptr) {
        return 4;
    }
    KvmVmDisk disk;
    // Checked before the counter moves, so a disk refused here uses up no index.
    if (!TakeRequired(xml.GetAttrib("type"), &disk.xml_disk_type)) {
        return RefuseDevice("");
    }
    // The counter is shared with ParseOtherDeviceEle, so the index is the element's place among
    // both kinds. From 0, a disk, a CD-ROM and a disk get 0, 1 and 2: disk_list holds 0 and 2,
    // other_dev_list holds 1.
    disk.xml_disk_index = (*disk_counter)++;
    // The walk hands back a code but no tag, so the callback notes the failing child here for the
    // log.
    std::string failed;
    int ret = WalkChildren(xml, [&](const std::string& tag) {
        int child = ReadDiskChild(xml, tag, &disk);
        if (child != 0) {
            failed = tag;
        }
        return child;
    });
    if (ret != 0) {
        return RefuseDevice(failed);
    }
    // Appended after the walk has succeeded, so disk_list never holds a half-read disk.
    config->disk_list.push_back(std::move(disk));
    return 0;
}

int KvmUtil::ParseOtherDeviceEle(ZvMarkup& xml, KvmVmConfig* config, int* disk_counter) {
    if (config == nullptr || disk_counter == nullptr) {
        return 4;
    }
    KvmVmOtherDevice device;
    if (!TakeRequired(xml.GetAttrib("type"), &device.disk_attr_type) ||
        !TakeRequired(xml.GetAttrib("device"), &device.disk_attr_device)) {
        return RefuseDevice("");
    }
    device.xml_disk_index = (*disk_counter)++;
    // The result can be ignored because the callback answers 0 for every child; after the two
    // attributes above nothing refuses this device.
    WalkChildren(xml, [&](const std::string& tag) {
        ReadOtherDeviceChild(xml, tag, &device);
        return 0;
    });
    config->other_dev_list.push_back(std::move(device));
    return 0;
}

int KvmUtil::ParseControllerEle(ZvMarkup& xml, KvmVmConfig* config) {
    if (config == nullptr) {
        return 4;
    }
    KvmVmControllerInfo controller;
    std::string index = xml.GetAttrib("index");
    // The index is tested as text, before conversion. Index 0 is a valid controller, so a missing
    // index could not be told from it by the number.
    if (!TakeRequired(xml.GetAttrib("type"), &controller.attr_type) || index.empty()) {
        KVM_UTIL_LOG(ZV_LOG_ERROR, kBadElement, "parse controller element error");
        return kBadElement;
    }
    controller.attr_index = ZvUtil::StrToNum<int32_t>(index);
    TakeOptional(xml.GetAttrib("model"), &controller.attr_model);
    // Just one child matters, so it is looked up directly instead of walking. The step out puts
    // the cursor back on the controller for ParseDeviceEle's walk.
    if (xml.IntoElem()) {
        if (xml.FindElem("address")) {
            // Tells a controller without an address from one whose address has blank fields.
            controller.has_address = true;
            ParseAddressEle(xml, &controller.device_address);
        }
        xml.OutOfElem();
    }
    config->controller_list.push_back(std::move(controller));
    return 0;
}

int KvmUtil::ParseNetworkEle(ZvMarkup& xml, KvmVmConfig* config) {
    if (config == nullptr) {
        return 4;
    }
    KvmVmNetwork nic;
    if (!TakeRequired(xml.GetAttrib("type"), &nic.interface_attr_type)) {
        return RefuseDevice("");
    }
    // Past the interface type everything is optional: an interface without a mac or a target is
    // still appended, with those fields left blank.
    WalkChildren(xml, [&](const std::string& tag) {
        ReadNetworkChild(xml, tag, &nic);
        return 0;
    });
    config->network_list.push_back(std::move(nic));
    return 0;
}

int KvmUtil::ParseSerialEle(ZvMarkup& xml, KvmVmConfig* config) {
    if (config == nullptr) {
        return 4;
    }
    KvmVmSerialInfo serial;
    TakeOptional(xml.GetAttrib("type"), &serial.attr_type);
    WalkChildren(xml, [&](const std::string& tag) {
        if (tag == "target") {
            TakeOptional(xml.GetAttrib("port"), &serial.target_attr_port);
        } else {
            ZV_LOG_BARE(ZV_LOG_DEBUG, 0, "detected unknown tag name in serial element, tag_name: %s", tag);
        }
        return 0;
    });
    // Appended even when no attribute was found, so the list has one entry for each `serial`
    // element parsed.
    config->serial_list.push_back(std::move(serial));
    return 0;
}

int KvmUtil::ParseConsoleEle(ZvMarkup& xml, KvmVmConfig* config) {
    if (config == nullptr) {
        return 4;
    }
    KvmVmConsoleInfo console;
    TakeOptional(xml.GetAttrib("type"), &console.attr_type);
    WalkChildren(xml, [&](const std::string& tag) {
        if (tag == "target") {
            TakeOptional(xml.GetAttrib("type"), &console.target_attr_type);
            TakeOptional(xml.GetAttrib("port"), &console.target_attr_port);
        }
        return 0;
    });
    // As with serial ports, a console with blank fields still gets its entry.
    config->console_list.push_back(std::move(console));
    return 0;
}

int KvmUtil::ParseChannelEle(ZvMarkup& xml, KvmVmConfig* config) {
    if (config == nullptr) {
        return 4;
    }
    KvmVmChannelInfo channel;
    if (!TakeRequired(xml.GetAttrib("type"), &channel.attr_type)) {
        KVM_UTIL_LOG(ZV_LOG_ERROR, kBadElement, "parse tag: %s in channel element", "");
        return kBadElement;
    }
    WalkChildren(xml, [&](const std::string& tag) {
        if (tag == "source") {
            TakeOptional(xml.GetAttrib("mode"), &channel.source_attr_mode);
            TakeOptional(xml.GetAttrib("path"), &channel.source_attr_path);
        } else if (tag == "target") {
            TakeOptional(xml.GetAttrib("type"), &channel.target_attr_type);
            TakeOptional(xml.GetAttrib("name"), &channel.target_attr_name);
        } else if (tag == "address") {
            ParseAddressEle(xml, &channel.device_address);
        } else {
            ZV_LOG_BARE(ZV_LOG_DEBUG, 0, "detected unknown tag in channel element, tag_name: %s", tag);
        }
        return 0;
    });
    // The position in this list matters: StripDevices pairs the channels of the source document
    // with channel_list by order. An incomplete channel has to end the parse, as above, because
    // skipping it would shift the paths of those after it.
    config->channel_list.push_back(std::move(channel));
    return 0;
}

int KvmUtil::ParseInputEle(ZvMarkup& xml, KvmVmConfig* config) {
    if (config == nullptr) {
        return 4;
    }
    KvmVmInputDeviceInfo input;
    input.attr_type = xml.GetAttrib("type");
    input.attr_bus = xml.GetAttrib("bus");
    // An input without a type or a bus is left out, and the parse goes on.
    if (!input.attr_type.empty() && !input.attr_bus.empty()) {
        config->input_list.push_back(std::move(input));
    }
    return 0;
}

int KvmUtil::ParseGraphicsEle(ZvMarkup& xml, KvmVmConfig* config) {
    if (config == nullptr) {
        return 4;
    }
    KvmVmGraphicsDeviceInfo graphics;
    graphics.attr_type = xml.GetAttrib("type");
    graphics.attr_port = xml.GetAttrib("port");
    graphics.attr_autoport = xml.GetAttrib("autoport");
    graphics.attr_listen = xml.GetAttrib("listen");
    WalkChildren(xml, [&](const std::string& tag) {
        if (tag == "listen") {
            TakeOptional(xml.GetAttrib("type"), &graphics.listen_attr_type);
            TakeOptional(xml.GetAttrib("address"), &graphics.listen_attr_address);
        } else {
            ZV_LOG_BARE(ZV_LOG_DEBUG, 0, "detected unknown tag '%s' in graphics element", tag);
        }
        return 0;
    });
    // Checked after the walk because two of the six values come from the `listen` child. One blank
    // value leaves the entry out with 0: port='-1' autoport='yes' without a listen address is not
    // recorded, yet stays in the source document, whose graphics the writer does not touch.
    const std::string* values[] = {&graphics.attr_type,   &graphics.attr_port,        &graphics.attr_autoport,
                                   &graphics.attr_listen, &graphics.listen_attr_type, &graphics.listen_attr_address};
    for (const std::string* value : values) {
        if (value->empty()) {
            return 0;
        }
    }
    config->graphics_list.push_back(std::move(graphics));
    return 0;
}

int KvmUtil::ParseVideoEle(ZvMarkup& xml, KvmVmConfig* config) {
    if (config == nullptr) {
        return 4;
    }
    KvmVmVideoDeviceInfo video;
    WalkChildren(xml, [&](const std::string& tag) {
        if (tag == "model") {
            TakeOptional(xml.GetAttrib("type"), &video.model_attr_type);
            TakeOptional(xml.GetAttrib("vram"), &video.model_attr_vram);
            TakeOptional(xml.GetAttrib("heads"), &video.model_attr_heads);
        } else if (tag == "address") {
            // Set by the presence of the element, whatever its attributes hold.
            video.has_address = true;
            ParseAddressEle(xml, &video.device_address);
        } else {
            ZV_LOG_BARE(ZV_LOG_DEBUG, 0, "detected unknown tag '%s' in video tag", tag);
        }
        return 0;
    });
    config->video_list.push_back(std::move(video));
    return 0;
}

int KvmUtil::ParseMemballoonEle(ZvMarkup& xml, KvmVmConfig* config) {
    if (config == nullptr) {
        return 4;
    }
    KvmVmMemBalloonInfo balloon;
    balloon.attr_model = xml.GetAttrib("model");
    WalkChildren(xml, [&](const std::string& tag) {
        if (tag == "address") {
            ParseAddressEle(xml, &balloon.device_address);
        } else {
            ZV_LOG_BARE(ZV_LOG_DEBUG, 0, "detected unknown tag '%s' in memballoon element", tag);
        }
        return 0;
    });
    // The model is the one value a balloon needs; an address alone does not make an entry.
    if (!balloon.attr_model.empty()) {
        config->memballoon_list.push_back(std::move(balloon));
    }
    return 0;
}

// Reads the element under the cursor without moving it. One record serves different address types:
// a pci address uses domain, bus, slot and function, a drive address controller, bus, target and
// unit. Values stay text, so bus='0x00' keeps its form when written back. Callers that pass the
// address of a member can ignore the result.
int KvmUtil::ParseAddressEle(ZvMarkup& xml, KvmVmDeviceAddressInfo* address) {
    if (address == nullptr) {
        return 4;
    }
    TakeOptional(xml.GetAttrib("type"), &address->attr_type);
    TakeOptional(xml.GetAttrib("domain"), &address->attr_domain);
    TakeOptional(xml.GetAttrib("bus"), &address->attr_bus);
    TakeOptional(xml.GetAttrib("slot"), &address->attr_slot);
    TakeOptional(xml.GetAttrib("function"), &address->attr_function);
    TakeOptional(xml.GetAttrib("controller"), &address->attr_controller);
    TakeOptional(xml.GetAttrib("target"), &address->attr_target);
    TakeOptional(xml.GetAttrib("unit"), &address->attr_unit);
    return 0;
}
