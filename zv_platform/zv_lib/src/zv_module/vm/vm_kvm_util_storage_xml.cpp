// libvirt storage-pool, volume and host-network XML.
#include <cmath>
#include <cstdint>
#include <limits>
#include <locale>
#include <sstream>
#include <string>

#include "vm_kvm_util_log.h"
#include "zv_common/zv_markup.h"
#include "zv_common/zv_util.h"
#include "zv_module/vm/vm_kvm_util.h"

namespace {

// The number at the start of text, as StrToNum reads it; false when the text holds a number that
// does not fit the type (the stream then clamps it, which would pass a wrong size on silently).
template <typename T>
bool LeadingNumber(const std::string& text, T* value) {
    // Reads only the front of the text: "10abc" gives 10, and what follows the number is ignored.
    // Callers that need a number to be present must test for that themselves.
    std::istringstream in(text);
    // The classic locale keeps the result independent of the process's global locale: the decimal
    // point is '.', there is no digit grouping, and "1,000" therefore reads as 1.
    in.imbue(std::locale::classic());
    // Starts at zero because an empty text makes the stream fail before it stores anything, and
    // the test below looks at the value.
    T v{};
    in >> v;
    // A failed read that left zero means no number was there, and that passes as 0. A failed read
    // that left something else was clamped: "99999999999999999999" into an int64_t stores the
    // maximum and is refused, while "abc" is accepted as 0.
    if (in.fail() && v != T{}) {
        return false;
    }
    *value = v;
    return true;
}

// One spelling of a unit and how to scale it. A row uses decimal_steps or shift, not both; with
// both at 0 the number is already a byte count and takes the integer route with factor 1.
struct SizeUnit {
    const char* name;
    int decimal_steps;  // times 1000 this often, through a double
    int shift;          // or times 2^shift, as an integer
};

// Matched exactly, case included. The suffix decides the base: "KB" is 1000 bytes, but "K" and
// "KiB" are 1024. The empty name lets a size with an empty unit count as bytes.
const SizeUnit kSizeUnits[] = {
    {"", 0, 0},    {"B", 0, 0},   {"bytes", 0, 0}, {"KB", 1, 0},  {"K", 0, 10},  {"KiB", 0, 10},
    {"MB", 2, 0},  {"M", 0, 20},  {"MiB", 0, 20},  {"GB", 3, 0},  {"G", 0, 30},  {"GiB", 0, 30},
    {"TB", 4, 0},  {"T", 0, 40},  {"TiB", 0, 40},  {"PB", 5, 0},  {"P", 0, 50},  {"PiB", 0, 50},
    {"EB", 6, 0},  {"E", 0, 60},  {"EiB", 0, 60},
};

// The byte count of a volume size text in its unit; an unlisted unit gives 0. False when the
// count does not fit a signed 64-bit number.
bool VolumeSizeInBytes(const std::string& text, const std::string& unit, int64_t* bytes) {
    const SizeUnit* found = nullptr;
    for (const SizeUnit& row : kSizeUnits) {
        if (unit == row.name) {
            found = &row;
            break;
        }
    }
    // The text is not looked at for an unlisted unit, so even an unreadable or oversized number
    // ends as 0 with success.
    if (found == nullptr) {
        *bytes = 0;
        return true;
    }
    // Decimal units keep a fraction: "1.5" in "GB" is 1.5 * 1000 * 1000 * 1000 = 1500000000. The
    // integer route further down stops at the point, so "1.5" in "G" reads 1 and gives 1073741824.
    if (found->decimal_steps > 0) {
        double value = 0;
        if (!LeadingNumber(text, &value)) {
            return false;
        }
        for (int i = 0; i < found->decimal_steps; ++i) {
            value *= 1000;
        }
        // 2^63 is exact in a double; anything at or past it (or not finite) does not fit.
        const double limit = 9223372036854775808.0;
        // Tested before the cast, since converting a double outside the int64_t range is undefined
        // behaviour. The lower bound itself, -2^63, is representable and therefore passes.
        if (!std::isfinite(value) || value >= limit || value < -limit) {
            return false;
        }
        *bytes = static_cast<int64_t>(value);
        return true;
    }
    int64_t value = 0;
    if (!LeadingNumber(text, &value)) {
        return false;
    }
    // The largest shift in the table is 60, so the factor stays positive in a signed 64-bit
    // number. A new row must keep its shift below 63.
    const int64_t factor = int64_t{1} << found->shift;
    // Divides the limits rather than multiplying the value, because signed overflow is undefined.
    // With shift 60 the bounds are 7 and -8: "7" in "E" gives 8070450532247928832, while "8" would
    // be 2^63 and is refused.
    if (value > std::numeric_limits<int64_t>::max() / factor ||
        value < std::numeric_limits<int64_t>::min() / factor) {
        return false;
    }
    *bytes = value * factor;
    return true;
}

// The size of a volume's capacity or allocation element (the current one).
bool ReadVolumeSize(const ZvMarkup& xml, int64_t* bytes) {
    // Works on the element the cursor stands on and does not move it, so the caller's walk over
    // the siblings goes on undisturbed.
    return VolumeSizeInBytes(xml.GetData(), xml.GetAttrib("unit"), bytes);
}

// Lets an empty attribute or element leave the member's earlier value or default in place, where a
// plain assignment would blank it.
void SetIfNotEmpty(const std::string& value, std::string* member) {
    if (!value.empty()) {
        *member = value;
    }
}

// Loads xml and makes its root element current; false (186 logged under function) for text
// that is not XML or a document with another root.
bool OpenRootElement(ZvMarkup* doc, const std::string& xml, const char* root, const char* set_error,
                     const char* find_error, const char* function) {
    // Both failures end in one log call. The messages are format strings with a single %s for the
    // document text, so a new message must keep exactly that one placeholder.
    const char* error = nullptr;
    if (!doc->SetDoc(xml)) {
        error = set_error;
    } else {
        doc->ResetPos();
        if (!doc->FindElem(root)) {
            error = find_error;
        }
    }
    if (error != nullptr) {
        // The logger is called directly with the caller's name passed in; __func__ at this spot
        // would name this helper instead of the parser that failed.
        zv_log::Line(ZV_LOG_ERROR, 186, kvm_util_log::kSource, __LINE__, function, error, xml);
        return false;
    }
    return true;
}

}  // namespace

// Walks the children of the pool element once and stores each known one as it is met. Members
// without an element keep what they held, and after a 186 the pool may be partly filled, so the
// caller should use it only when the result is 0.
int KvmUtil::ParseStoragePoolXml(const std::string& xml, KvmVmStoragePool* pool) {
    if (pool == nullptr) {
        return 4;
    }
    ZvMarkup doc;
    if (!OpenRootElement(&doc, xml, "pool", "set pool xml documents error, xml: %s",
                         "find pool element in xml error, xml: %s", __func__)) {
        return 186;
    }
    // Type 0 stands for an unsupported type. It is stored before the test, so a refused document
    // still changes pool_type.
    pool->pool_type = ParseStoragePoolType(doc.GetAttrib("type"));
    if (pool->pool_type == 0) {
        KVM_UTIL_LOG(ZV_LOG_ERROR, 186, "get unsupported storage pool type, xml: %s", xml);
        return 186;
    }
    // FindElem searches among the children of the element entered last, so the cursor has to step
    // into the root before the loop can see them.
    doc.IntoElem();
    while (doc.FindElem()) {
        const std::string tag = doc.GetTagName();
        const std::string text = doc.GetData();
        // At most one of the two pointers is set, and it names where the element's text goes: name
        // and uuid as text, the three sizes as numbers. With both null the tag is either target or
        // one to skip.
        std::string* text_member = tag == "name" ? &pool->pool_name : tag == "uuid" ? &pool->pool_uuid : nullptr;
        int64_t* size_member = tag == "capacity"     ? &pool->capacity
                               : tag == "allocation" ? &pool->allocation
                               : tag == "available"  ? &pool->available
                                                     : nullptr;
        if (text_member == nullptr && size_member == nullptr) {
            if (tag == "target") {
                // Stepping in must be paired with the step out below, whether or not a path was
                // found; otherwise the outer loop would go on inside target and miss the remaining
                // children of the pool.
                doc.IntoElem();
                if (doc.FindElem("path")) {
                    SetIfNotEmpty(doc.GetData(), &pool->path);
                }
                doc.OutOfElem();
            }
            continue;
        }
        int64_t size = 0;
        // A known element must not be empty, and a size must fit 64 bits. Text without a leading
        // number still passes as 0, as LeadingNumber defines it. The number is stored as it
        // stands, without the unit conversion that volumes get.
        if (text.empty() || (size_member != nullptr && !LeadingNumber(text, &size))) {
            KVM_UTIL_LOG(ZV_LOG_ERROR, 186, "parse storage pool xml error, tag_name: %s,\n xml: %s", tag, xml);
            return 186;
        }
        if (text_member != nullptr) {
            *text_member = text;
        } else {
            *size_member = size;
        }
    }
    doc.OutOfElem();
    return 0;
}

// Collects name, key and sizes itself and hands the target element to ParseVolumeTargetXml. The
// disk is updated in place, so values found before an error remain in it.
int KvmUtil::ParseVolumeXml(const std::string& xml, KvmVmDisk* disk) {
    if (disk == nullptr) {
        return 4;
    }
    ZvMarkup doc;
    if (!OpenRootElement(&doc, xml, "volume", "set vol xml documents error, xml: %s",
                         "find volume element in xml error, xml: %s", __func__)) {
        return 186;
    }
    doc.IntoElem();
    while (doc.FindElem()) {
        const std::string tag = doc.GetTagName();
        if (tag == "name") {
            disk->disk_name = doc.GetData();
        } else if (tag == "key") {
            disk->disk_key = doc.GetData();
        } else if (tag == "capacity" || tag == "allocation") {
            // Both sizes are brought to bytes first. The capacity is what the guest sees and goes
            // to virtual_size; the allocation goes to current_size.
            int64_t bytes = 0;
            if (!ReadVolumeSize(doc, &bytes)) {
                KVM_UTIL_LOG(ZV_LOG_ERROR, 186, "volume size out of range, tag_name: %s, xml: %s", tag, xml);
                return 186;
            }
            (tag == "capacity" ? disk->virtual_size : disk->current_size) = bytes;
        } else if (tag == "source") {
            ZV_LOG_BARE(ZV_LOG_DEBUG, 0, "current version do nothing on source element, data: %s", doc.GetData());
        } else if (tag == "target") {
            // The document is passed by reference with its cursor on target. The callee goes in
            // and comes back out, which is what lets this loop continue with the next sibling.
            int ret = ParseVolumeTargetXml(doc, disk);
            if (ret != 0) {
                KVM_UTIL_LOG(ZV_LOG_ERROR, ret, "parse volume target xml error, xml: %s", xml);
                return ret;
            }
        } else {
            ZV_LOG_BARE(ZV_LOG_DEBUG, 0, "detected unsupport tag name: %s", tag);
        }
    }
    doc.OutOfElem();
    // The target parser skips the path element, so the path used as a substitute key is the one
    // the caller had put in the disk beforehand.
    if (disk->disk_key.empty()) {
        disk->disk_key = disk->disk_path;
    }
    return 0;
}

// Expects the cursor on the target element and returns it there on success. Elements that are
// absent leave their members alone.
int KvmUtil::ParseVolumeTargetXml(ZvMarkup& xml, KvmVmDisk* disk) {
    ZvMarkup* doc = &xml;
    if (disk == nullptr) {
        return 4;
    }
    doc->IntoElem();
    while (doc->FindElem()) {
        const std::string tag = doc->GetTagName();
        // The document's path and format do not replace disk_path and disk_type; those stay as the
        // caller set them.
        if (tag == "path" || tag == "format") {
            continue;
        }
        if (tag == "permissions") {
            doc->IntoElem();
            while (doc->FindElem()) {
                const std::string name = doc->GetTagName();
                // Maps the element name to its member, or to null for a name that is not carried.
                // A known element overwrites the member even with empty text.
                std::string* member = name == "mode"    ? &disk->permissions_mode_value
                                      : name == "owner" ? &disk->permissions_owner_value
                                      : name == "group" ? &disk->permissions_group_value
                                      : name == "label" ? &disk->permissions_label_value
                                                        : nullptr;
                if (member != nullptr) {
                    *member = doc->GetData();
                }
            }
            doc->OutOfElem();
        } else if (tag == "encryption") {
            // libvirt writes the encryption kind as `format`; `type` is the older spelling.
            std::string kind = doc->GetAttrib("format");
            disk->encryption_attr_type = kind.empty() ? doc->GetAttrib("type") : kind;
            disk->encryption_value = doc->GetData();
            // Only the first secret is read. The encryption element's own text and attributes have
            // to be taken before this step, while the cursor is still on it.
            doc->IntoElem();
            if (doc->FindElem("secret")) {
                disk->encryption_secret_attr_type = doc->GetAttrib("type");
                disk->encryption_secret_attr_uuid = doc->GetAttrib("uuid");
            }
            doc->OutOfElem();
        } else if (tag == "compat") {
            disk->compat_value = doc->GetData();
        } else if (tag == "nocow") {
            // The presence of the element is the whole signal; its text is not read, and its
            // absence does not reset the flag.
            disk->is_nocow = true;
        } else if (tag == "features") {
            doc->IntoElem();
            while (doc->FindElem()) {
                // A feature is given by its element name, not its text, as in <lazy_refcounts/>.
                // Names are appended to whatever the list already holds.
                disk->feature_list.push_back(doc->GetTagName());
            }
            doc->OutOfElem();
        } else {
            ZV_LOG_BARE(ZV_LOG_DEBUG, 0, "detected unknown tag :%s in disk->target element", tag);
        }
    }
    doc->OutOfElem();
    return 0;
}

// Finds the image a volume is layered on and puts its path in disk_path, replacing the path that
// was there. 3183 means no usable backing store, 3184 one that is not qcow2.
int KvmUtil::ParseVolumeBackingStore(const std::string& xml, KvmVmDisk* disk) {
    if (disk == nullptr) {
        return 4;
    }
    ZvMarkup doc;
    if (!OpenRootElement(&doc, xml, "volume", "set volume xml documents error, xml: %s",
                         "find volume element in xml error, xml: %s", __func__)) {
        return 186;
    }
    doc.IntoElem();
    // Returned without a log line of its own, in contrast to the incomplete backingStore cases
    // below, so the caller can treat a volume without a base image as an ordinary answer.
    if (!doc.FindElem("backingStore")) {
        return 3183;
    }
    doc.IntoElem();
    if (!doc.FindElem("path")) {
        KVM_UTIL_LOG(ZV_LOG_ERROR, 3183, "can't find path element in backingStore, xml: %s", xml);
        return 3183;
    }
    // Stored before the format is examined: after a 3183 for a missing format or a 3184, disk_path
    // already holds the backing path.
    disk->disk_path = doc.GetData();
    if (!doc.FindElem("format")) {
        KVM_UTIL_LOG(ZV_LOG_ERROR, 3183, "can't find format element in backingStore, xml: %s", xml);
        return 3183;
    }
    if (doc.GetAttrib("type") != "qcow2") {
        KVM_UTIL_LOG(ZV_LOG_ERROR, 3184, "%s", xml);
        return 3184;
    }
    return 0;
}

// Refuses bad input before the first element is added, and assigns out only at the end, so a
// failed call leaves the caller's string as it was.
int KvmUtil::CreateVolumeXml(const KvmVmDisk& disk, std::string* out) {
    if (out == nullptr) {
        return 4;
    }
    if (disk.disk_path.empty()) {
        KVM_UTIL_LOG(ZV_LOG_ERROR, 4, "disk path is null");
        return 4;
    }
    for (const std::string& feature : disk.feature_list) {
        // Element names come from data: one that is not an XML name cannot be written.
        if (!ZvMarkup::IsXmlName(feature)) {
            KVM_UTIL_LOG(ZV_LOG_ERROR, 4, "volume feature is not an xml name: %s", feature);
            return 4;
        }
    }
    ZvMarkup doc;
    doc.AddElem("volume");
    doc.IntoElem();
    if (!disk.disk_name.empty()) {
        doc.AddElem("name", disk.disk_name);
    }
    if (!disk.disk_key.empty()) {
        doc.AddElem("key", disk.disk_key);
    }
    // Written in plain bytes with the unit spelled out, which VolumeSizeInBytes reads back
    // unscaled. current_size is not written.
    doc.AddElem("capacity", ZvUtil::NumToStr(disk.virtual_size));
    doc.SetAttrib("unit", "bytes");
    doc.AddElem("target");
    doc.IntoElem();
    doc.AddElem("path", disk.disk_path);
    doc.AddElem("format");
    doc.SetAttrib("type", ConvDiskType(disk.disk_type));
    // The encryption kind is the switch for the whole block: a secret type or uuid without it does
    // not reach the document.
    if (!disk.encryption_attr_type.empty()) {
        doc.AddElem("encryption");
        doc.SetAttrib("format", disk.encryption_attr_type);
        if (!disk.encryption_secret_attr_type.empty() || !disk.encryption_secret_attr_uuid.empty()) {
            // The secret is a child of encryption. The step out afterwards puts the cursor back
            // inside target, so compat, nocow and features become siblings of encryption.
            doc.IntoElem();
            doc.AddElem("secret");
            if (!disk.encryption_secret_attr_type.empty()) {
                doc.SetAttrib("type", disk.encryption_secret_attr_type);
            }
            if (!disk.encryption_secret_attr_uuid.empty()) {
                doc.SetAttrib("uuid", disk.encryption_secret_attr_uuid);
            }
            doc.OutOfElem();
        }
    }
    if (!disk.compat_value.empty()) {
        doc.AddElem("compat", disk.compat_value);
    }
    if (disk.is_nocow) {
        doc.AddElem("nocow");
    }
    // Written even when the list is empty, which gives an empty features element.
    doc.AddElem("features");
    doc.IntoElem();
    for (const std::string& feature : disk.feature_list) {
        doc.AddElem(feature);
    }
    *out = doc.GetDoc();
    return 0;
}

// Builds a netfs pool from parts that must all be non-empty; otherwise the result is 4 and out is
// untouched.
int KvmUtil::CreateNfsStoragePoolXml(const std::string& name, const std::string& uuid, const std::string& host,
                                     const std::string& source_dir, const std::string& target_path,
                                     std::string* out) {
    if (out == nullptr || name.empty() || uuid.empty() || host.empty() || source_dir.empty() ||
        target_path.empty()) {
        return 4;
    }
    ZvMarkup doc;
    doc.AddElem("pool");
    // A "dir" pool would make libvirt drop the NFS source: an NFS export is a netfs pool.
    doc.SetAttrib("type", "netfs");
    doc.IntoElem();
    doc.AddElem("name", name);
    doc.AddElem("uuid", uuid);
    // host and dir together name the export, so host "h" and directory "/d" describe what a mount
    // command would call h:/d.
    doc.AddElem("source");
    doc.IntoElem();
    doc.AddElem("host");
    doc.SetAttrib("name", host);
    doc.AddElem("dir");
    doc.SetAttrib("path", source_dir);
    doc.AddElem("format");
    doc.SetAttrib("type", "auto");
    // Back to the pool level, because target has to be a sibling of source and not its child.
    doc.OutOfElem();
    doc.AddElem("target");
    doc.IntoElem();
    doc.AddElem("path", target_path);
    doc.AddElem("permissions");
    doc.IntoElem();
    // The mode is octal text, and owner and group 0 are root: the target directory is writable by
    // root and readable by others.
    doc.AddElem("mode", "0755");
    doc.AddElem("owner", "0");
    doc.AddElem("group", "0");
    *out = doc.GetDoc();
    return 0;
}

// Attributes that are empty keep the member's earlier value, while name and uuid are overwritten
// as found. Address entries are added to the existing ip_list.
int KvmUtil::ParsePhysicalNetworkXml(const std::string& xml, KvmPhysicalNetwork* network) {
    if (network == nullptr) {
        return 4;
    }
    ZvMarkup doc;
    if (!OpenRootElement(&doc, xml, "network", "set network xml documents error, xml: %s",
                         "find network element in xml error, xml: %s", __func__)) {
        return 186;
    }
    doc.IntoElem();
    while (doc.FindElem()) {
        const std::string tag = doc.GetTagName();
        if (tag == "name") {
            network->name = doc.GetData();
        } else if (tag == "uuid") {
            network->uuid = doc.GetData();
        } else if (tag == "forward") {
            SetIfNotEmpty(doc.GetAttrib("mode"), &network->forward_attr_mode);
        } else if (tag == "bridge") {
            SetIfNotEmpty(doc.GetAttrib("name"), &network->bridge_attr_name);
            SetIfNotEmpty(doc.GetAttrib("stp"), &network->bridge_attr_stp);
            SetIfNotEmpty(doc.GetAttrib("delay"), &network->bridge_attr_delay);
        } else if (tag == "mac") {
            SetIfNotEmpty(doc.GetAttrib("address"), &network->mac_attr_address);
        } else if (tag == "ip") {
            // A fresh item for each ip element, so a mask or prefix cannot carry over from the
            // address before it.
            KvmIpAdressItem item;
            SetIfNotEmpty(doc.GetAttrib("address"), &item.ipaddr);
            const std::string netmask = doc.GetAttrib("netmask");
            if (!netmask.empty()) {
                item.ipaddr_netmask = netmask;
                item.is_netmask = true;
            }
            const std::string prefix = doc.GetAttrib("prefix");
            if (!prefix.empty()) {
                item.ipaddr_prefix = ZvUtil::StrToNum<int32_t>(prefix);
                item.is_netmask = false;
            }
            network->ip_list.push_back(item);
        }
    }
    doc.OutOfElem();
    return 0;
}
