// The libvirt domain XML writer: the source document patched with the record's values and devices.
#include <cstdint>
#include <string>
#include <vector>

#include "vm_kvm_util_log.h"
#include "zv_common/zv_markup.h"
#include "zv_common/zv_util.h"
#include "zv_module/vm/vm_kvm_util.h"

namespace {

// Builds the domain XML by patching the source document kept in the config, so parts the record
// does not cover are carried over. CreateVmXmlConfigStr first enters `devices` to strip disks and
// interfaces and repoint channels, then starts again from the root to set values and topology and
// to add the record's devices. The steps share one ZvMarkup cursor: setters and topology work
// among the children of `domain`, stripping and adding inside `devices`. The first non-zero result
// ends the run, and the caller's string is set after the last step has succeeded.
const int kBadDocument = 186;
// Kept apart from kBadDocument: the document is fine, but the disk's pool type gives no driver
// type.
const int kNoDriverType = 3297;

// Like the reader, the writer never logs the document: it can hold graphics passwords.
std::string LengthOf(const std::string& xml) { return ZvUtil::NumToStr(xml.size()) + " bytes"; }

// The search runs forward from the cursor, so an element before it is found on the second try,
// from the start of the level. This frees the callers from document order. It looks among the
// siblings of the current level, not inside them.
bool FindAnywhere(ZvMarkup& xml, const std::string& tag) {
    if (xml.FindElem(tag)) {
        return true;
    }
    xml.ResetMainPos();
    return xml.FindElem(tag);
}

// The driver type a disk's pool gives it: its image format on file pools, raw on block and rbd
// pools, none (false) on the others.
bool DriverTypeOf(const KvmVmDisk& disk, std::string* type) {
    switch (disk.storage_pool.pool_type) {
        case 1:
        case 4:
        case 6:
        case 11:
        case 13:
            *type = KvmUtil::ConvDiskType(disk.disk_type);
            return true;
        // Here the recorded disk_type is ignored: a disk read as qcow2 is written as raw on pool
        // type 10, the value the device parser gives RBD disks.
        case 2:
        case 3:
        case 5:
        case 7:
        case 8:
        case 9:
        case 10:
            *type = "raw";
            return true;
        // A pool type not listed above, such as 0, leaves *type alone and makes CreateVmDiskXml
        // fail with kNoDriverType.
        default:
            return false;
    }
}

// The source element libvirt reads for the disk's kind.
void AddDiskSource(ZvMarkup& xml, const KvmVmDisk& disk) {
    xml.AddElem("source");
    // A block disk with disk_path /dev/sdb gets dev='/dev/sdb'. The attribute goes to the `source`
    // just added, which is now the current element.
    if (disk.xml_disk_type == "block") {
        xml.SetAttrib("dev", disk.disk_path);
    } else if (disk.xml_disk_type == "network" && disk.storage_pool.pool_type == 10) {
        // The counterpart of ReadDiskSource: disk_path holds the image name here and goes back
        // into `name`.
        xml.SetAttrib("protocol", "rbd");
        xml.SetAttrib("name", disk.disk_path);
    } else {
        xml.SetAttrib("file", disk.disk_path);
    }
}

// One row of the setters' table: the value is written only when `when` holds; a failure of a
// row that stops ends the writer with its message.
struct SetterRow {
    const char* tag;
    const char* attribute;  // null: the element's text
    // Held as a string of its own because the numbers are converted to temporaries while the table
    // is built.
    std::string value;
    bool when;
    const char* stop_message;  // null: goes on
};

// Runs the rows from top to bottom, with the cursor among the children of `domain`. A row whose
// `when` is false leaves the source's value as it is: vcpu_value 0 keeps the old vcpu.
int ApplySetters(ZvMarkup& xml, const KvmVmConfig& c) {
    const std::vector<SetterRow> rows = {
        {"name", nullptr, c.vm_name, true, "set name element value error, value: %s, xml: %s"},
        {"uuid", nullptr, c.vm_uuid, true, "set uuid element value error, value: %s, xml: %s"},
        {"title", nullptr, c.title, !c.title.empty(), nullptr},
        {"description", nullptr, c.vm_desc, !c.vm_desc.empty(), nullptr},
        {"memory", "unit", c.memory_attr_unit, true, "set memory element attribute unit error, value: %s, xml: %s"},
        {"memory", nullptr, ZvUtil::NumToStr(c.memory_value), true, "set memory element value error, value: %s, xml: %s"},
        {"currentMemory", "unit", c.current_memory_attr_unit, true,
         "set currentMemory element's attribute unit  error, value: %s, xml: %s"},
        {"currentMemory", nullptr, ZvUtil::NumToStr(c.current_memory_value), true,
         "set current memory element value error, value: %s, xml: %s"},
        {"memorySlots", nullptr, ZvUtil::NumToStr(c.memory_slots_value), c.memory_slots_value > 0, nullptr},
        {"maxMemory", "unit", c.max_memory_attr_unit, !c.max_memory_attr_unit.empty(), nullptr},
        {"maxMemory", nullptr, ZvUtil::NumToStr(c.max_memory_value), c.max_memory_value > 0, nullptr},
        {"vcpu", nullptr, ZvUtil::NumToStr(c.vcpu_value), c.vcpu_value > 0, nullptr},
    };
    for (const SetterRow& row : rows) {
        if (!row.when) {
            continue;
        }
        int ret = row.attribute == nullptr ? KvmUtil::SetElementValue(xml, row.tag, row.value)
                                           : KvmUtil::SetElementAttribute(xml, row.tag, row.attribute, row.value);
        // A failure in a row without a message is passed over, so a title that can't be set does
        // not stop the writer.
        if (ret != 0 && row.stop_message != nullptr) {
            // The message is the format string, so a new row's message needs exactly two %s: the
            // value, then the document's length.
            KVM_UTIL_LOG(ZV_LOG_ERROR, ret, row.stop_message, row.value, LengthOf(c.src_vm_xml));
            return ret;
        }
    }
    return 0;
}

int ApplyTopology(ZvMarkup& xml, const KvmVmConfig& c) {
    // The three numbers go together: 2 sockets, 4 cores and 0 threads change nothing, and the
    // source's topology stays.
    if (c.cpu_topology_attr_sockets <= 0 || c.cpu_topology_attr_cores <= 0 || c.cpu_topology_attr_threads <= 0) {
        return 0;
    }
    // Without a `cpu` element the topology is left out, and that counts as success.
    if (!FindAnywhere(xml, "cpu")) {
        return 0;
    }
    const std::vector<KvmXmlEleAttrs> attrs = {
        {"sockets", ZvUtil::NumToStr(c.cpu_topology_attr_sockets)},
        {"cores", ZvUtil::NumToStr(c.cpu_topology_attr_cores)},
        {"threads", ZvUtil::NumToStr(c.cpu_topology_attr_threads)},
    };
    // `topology` is a child of `cpu`. The step out comes before the result is looked at, so the
    // cursor is back among the children of `domain` either way.
    xml.IntoElem();
    int ret = KvmUtil::SetElementAttributeList(xml, "topology", attrs);
    xml.OutOfElem();
    if (ret != 0) {
        KVM_UTIL_LOG(ZV_LOG_ERROR, ret, "set cpu topology element attribute error, xml: %s", LengthOf(c.src_vm_xml));
    }
    return ret;
}

// Drops every disk and interface of the source and points its channels at the record's paths.
void StripDevices(ZvMarkup& xml, const KvmVmConfig& c) {
    size_t channel = 0;
    // Without a name FindElem goes to the next sibling, so the loop must start right after
    // EnterDevices. It also relies on RemoveElem leaving the cursor where the next call gives the
    // element after the removed one.
    while (xml.FindElem()) {
        std::string tag = xml.GetTagName();
        if (tag == "disk" || tag == "interface") {
            // CD-ROM drives are `disk` elements too and go as well; AddDevices writes them again
            // from other_dev_list.
            xml.RemoveElem();
        } else if (tag == "channel" && channel < c.channel_list.size()) {
            xml.IntoElem();
            if (xml.FindElem("source")) {
                xml.SetAttrib("path", c.channel_list[channel].source_attr_path);
            }
            xml.OutOfElem();
            // Counts a channel without a `source` too, to keep step with channel_list: the second
            // channel gets entry 1. Channels beyond the end of the list keep their paths.
            ++channel;
        }
    }
}

int AddDevices(ZvMarkup& xml, const KvmVmConfig& c) {
    xml.FindElem("emulator");  // the new devices follow it, or end the list when there is none
    for (const KvmVmDisk& disk : c.disk_list) {
        // The source's disks are already stripped, so a disk skipped here is missing from the new
        // document. Other devices and interfaces have no such flag and are all written.
        if (!disk.is_backup_or_recovery) {
            continue;
        }
        int ret = KvmUtil::CreateVmDiskXml(xml, disk);
        if (ret != 0) {
            KVM_UTIL_LOG(ZV_LOG_ERROR, ret, "create disk device xml error, xml: %s", LengthOf(c.src_vm_xml));
            return ret;
        }
    }
    for (const KvmVmOtherDevice& device : c.other_dev_list) {
        KvmUtil::CreateVmOtherDeviceXml(xml, device);
    }
    for (const KvmVmNetwork& network : c.network_list) {
        KvmUtil::CreateVmNetworkXml(xml, network);
    }
    return 0;
}

int EnterDomain(ZvMarkup& xml, const std::string& source) {
    // Starts from the top of the document, so it works wherever the last step left the cursor.
    xml.ResetPos();
    if (!xml.FindElem("domain")) {
        KVM_UTIL_LOG(ZV_LOG_ERROR, kBadDocument,
                     "can't find element 'domain' in virtual machine configuration xml, xml: %s", LengthOf(source));
        return kBadDocument;
    }
    xml.IntoElem();
    return 0;
}

int EnterDevices(ZvMarkup& xml, const std::string& source) {
    // The setters may have left the cursor past `devices`, so a plain forward search could miss
    // it.
    if (!FindAnywhere(xml, "devices")) {
        KVM_UTIL_LOG(ZV_LOG_ERROR, kBadDocument,
                     "can't find element 'device' in virtual machine configuration xml, xml: %s", LengthOf(source));
        return kBadDocument;
    }
    xml.IntoElem();
    return 0;
}

}  // namespace

int KvmUtil::CreateVmXmlConfigStr(const KvmVmConfig& config, std::string* xml) {
    if (config.src_vm_xml.empty() || xml == nullptr) {
        return 4;
    }
    const std::string& source = config.src_vm_xml;
    ZvMarkup doc;
    if (!doc.SetDoc(source)) {
        KVM_UTIL_LOG(ZV_LOG_ERROR, kBadDocument, "initialize xml parser object error, xml: %s", LengthOf(source));
        return kBadDocument;
    }
    // First pass: it has to strip the old devices before AddDevices runs, or the new ones would be
    // removed with them.
    int ret = EnterDomain(doc, source);
    if (ret != 0 || (ret = EnterDevices(doc, source)) != 0) {
        return ret;
    }
    StripDevices(doc, config);
    doc.OutOfElem();
    doc.OutOfElem();
    // The order matters: the setters and the topology need the level of `domain`, which
    // EnterDevices leaves, and AddDevices needs to be inside `devices`.
    if ((ret = EnterDomain(doc, source)) != 0 || (ret = ApplySetters(doc, config)) != 0 ||
        (ret = ApplyTopology(doc, config)) != 0 || (ret = EnterDevices(doc, source)) != 0 ||
        (ret = AddDevices(doc, config)) != 0) {
        return ret;
    }
    *xml = doc.GetDoc();
    return 0;
}

int KvmUtil::CreateVmDiskXml(ZvMarkup& xml, const KvmVmDisk& disk) {
    xml.AddElem("disk");
    xml.SetAttrib("type", disk.xml_disk_type);
    xml.SetAttrib("device", "disk");
    // From here to OutOfElem new elements become children of this `disk`; the step out makes the
    // next device its sibling.
    xml.IntoElem();
    xml.AddElem("driver");
    xml.SetAttrib("name", disk.driver_attr_name);
    std::string type;
    if (!DriverTypeOf(disk, &type)) {
        return kNoDriverType;  // left inside `disk`: the caller drops the document
    }
    xml.SetAttrib("type", type);
    // An empty cache mode is left out instead of written as cache='', so libvirt applies its
    // default.
    if (!disk.driver_attr_cache.empty()) {
        xml.SetAttrib("cache", disk.driver_attr_cache);
    }
    AddDiskSource(xml, disk);
    xml.AddElem("target");
    xml.SetAttrib("dev", disk.target_attr_dev);
    xml.SetAttrib("bus", disk.target_attr_bus);
    CreateVmDeviceAddressXml(xml, disk.device_address);
    xml.OutOfElem();
    return 0;
}

// Writes no `source`, so a CD-ROM drive comes back without a medium.
int KvmUtil::CreateVmOtherDeviceXml(ZvMarkup& xml, const KvmVmOtherDevice& device) {
    xml.AddElem("disk");
    xml.SetAttrib("type", device.disk_attr_type);
    xml.SetAttrib("device", device.disk_attr_device);
    xml.IntoElem();
    xml.AddElem("driver");
    xml.SetAttrib("name", device.driver_attr_name);
    xml.SetAttrib("type", device.driver_attr_type);
    xml.AddElem("target");
    xml.SetAttrib("dev", device.target_attr_dev);
    xml.SetAttrib("bus", device.target_attr_bus);
    if (device.is_readonly) {
        xml.AddElem("readonly");
    }
    CreateVmDeviceAddressXml(xml, device.device_address);
    xml.OutOfElem();
    return 0;
}

int KvmUtil::CreateVmNetworkXml(ZvMarkup& xml, const KvmVmNetwork& network) {
    xml.AddElem("interface");
    xml.SetAttrib("type", network.interface_attr_type);
    xml.IntoElem();
    // Adds an element with one attribute, or nothing when the value is blank. `source` is written
    // by hand because it can carry three attributes.
    auto element = [&](const char* tag, const char* attribute, const std::string& value) {
        if (!value.empty()) {
            xml.AddElem(tag);
            xml.SetAttrib(attribute, value);
        }
    };
    element("mac", "address", network.mac_attr_address);
    xml.AddElem("source");
    xml.SetAttrib("bridge", network.source_attr_bridge);
    if (!network.source_attr_mode.empty()) {
        xml.SetAttrib("mode", network.source_attr_mode);
    }
    if (!network.source_attr_network.empty()) {
        xml.SetAttrib("network", network.source_attr_network);
    }
    element("target", "dev", network.target_attr_dev);
    // Tested outside the helper as well, so that a blank id does not leave an empty `vlan` behind.
    if (!network.vlan_tag_attr_id.empty()) {
        xml.AddElem("vlan");
        xml.IntoElem();
        element("tag", "id", network.vlan_tag_attr_id);
        xml.OutOfElem();
    }
    element("model", "type", network.model_attr_type);
    element("driver", "name", network.driver_attr_name);
    element("alias", "name", network.alias_attr_name);
    element("priority", "type", network.priority_attr_type);
    CreateVmDeviceAddressXml(xml, network.device_address);
    xml.OutOfElem();
    return 0;
}

int KvmUtil::CreateVmDeviceAddressXml(ZvMarkup& xml, const KvmVmDeviceAddressInfo& address) {
    // Without a type no address is written, and libvirt assigns one itself.
    if (address.attr_type.empty()) {
        return 0;
    }
    xml.AddElem("address");
    const std::pair<const char*, const std::string*> attributes[] = {
        {"type", &address.attr_type},         {"controller", &address.attr_controller}, {"domain", &address.attr_domain},
        {"bus", &address.attr_bus},           {"slot", &address.attr_slot},             {"function", &address.attr_function},
        {"target", &address.attr_target},     {"unit", &address.attr_unit},
    };
    for (const auto& attribute : attributes) {
        // Blank fields are skipped, so the attributes fit the address type: a pci address read
        // with domain, bus, slot and function gets no controller or unit.
        if (!attribute.second->empty()) {
            xml.SetAttrib(attribute.first, *attribute.second);
        }
    }
    return 0;
}
