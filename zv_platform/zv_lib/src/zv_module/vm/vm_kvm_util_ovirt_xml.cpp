// oVirt REST API answers: data centers, clusters, hosts, VM summaries, storage domains,
// networks, profiles and snapshot lists.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "vm_kvm_util_log.h"
#include "vm_kvm_util_ovirt.h"
#include "vm_kvm_util_walk.h"
#include "zv_common/zv_markup.h"
#include "zv_common/zv_util.h"
#include "zv_module/vm/vm_kvm_util.h"


using kvm_util_walk::WalkChildren;

namespace kvm_util_ovirt {

// Reads the text of the first child called `name` and returns to the element it started from, so
// it can be used in the middle of a walk. An absent child and an empty one both return an empty
// string; `found` tells them apart. Callers that treat the two alike pass null.
std::string ChildData(ZvMarkup& xml, const char* name, bool* found) {
    std::string text;
    bool hit = false;
    // The way back out is taken only after a successful step in. An unmatched OutOfElem would move
    // the caller's position up a level.
    if (xml.IntoElem()) {
        hit = xml.FindElem(name);
        if (hit) {
            text = xml.GetData();
        }
        xml.OutOfElem();
    }
    if (found != nullptr) {
        *found = hit;
    }
    return text;
}

}  // namespace kvm_util_ovirt

using kvm_util_ovirt::ChildData;
using kvm_util_ovirt::kBadAnswer;
using kvm_util_ovirt::kMissing;
using kvm_util_ovirt::kNoElement;
using kvm_util_ovirt::kNoId;

namespace {

// Two kinds of failure are kept apart because callers answer differently: ParseList returns
// kBadAnswer for both, while the parsers for interfaces, profiles and snapshots return kNoElement
// when the root is absent.
enum ListOpen { kListOpen = 0, kListNotXml, kListNoRoot };

// Sets the document from an answer and finds its root list element.
ListOpen OpenList(ZvMarkup& doc, const std::string& xml, const char* root) {
    if (!doc.SetDoc(xml)) {
        return kListNotXml;
    }
    // The search for the root has to start at the top of the document. On success the root stays
    // the current element, which is what the callers' WalkChildren or IntoElem relies on.
    doc.ResetPos();
    return doc.FindElem(root) ? kListOpen : kListNoRoot;
}

// The data-center and cluster lists: one record per item element, appended as it is read.
template <typename Record, typename ParseOne>
int ParseList(const std::string& xml, std::vector<Record>* list, const char* root, const std::string& item_name,
              ParseOne parse_one, const char* function) {
    // An empty answer and a null list share one code and are refused before any parsing. The list
    // is not cleared, so new records go behind those already in it.
    if (xml.empty() || list == nullptr) {
        return kMissing;
    }
    ZvMarkup doc;
    switch (OpenList(doc, xml, root)) {
        case kListNotXml:
            zv_log::Line(ZV_LOG_ERROR, kBadAnswer, kvm_util_log::kSource, __LINE__, function,
                         "set xml documents error, xml: %s", xml);
            return kBadAnswer;
        case kListNoRoot:
            zv_log::Line(ZV_LOG_ERROR, kBadAnswer, kvm_util_log::kSource, __LINE__, function,
                         std::string("can't find xml element '") + root + "', xml: %s", xml);
            return kBadAnswer;
        case kListOpen:
            break;
    }
    return WalkChildren(doc, [&](const std::string& tag) {
        // Unexpected siblings of the items are logged at debug level and skipped, so an additional
        // element in the answer does not fail the list.
        if (tag != item_name) {
            ZV_LOG_BARE(ZV_LOG_DEBUG, 0, std::string("detected unknown tag name in ") + root + " element, tag_name: %s",
                        tag);
            return 0;
        }
        // A new record for each item keeps values of the previous one from showing through where a
        // child is missing.
        Record record;
        int code = parse_one(doc, &record);
        if (code != 0) {
            std::string what = item_name;
            // Only the log text changes: "data_center" is reported as "data center".
            std::replace(what.begin(), what.end(), '_', ' ');
            zv_log::Line(ZV_LOG_ERROR, code, kvm_util_log::kSource, __LINE__, function,
                         "parse " + what + " element error");
            // The first bad item ends the walk, and records already appended stay. With three
            // items of which the second has no id, the list gains the first and the call returns
            // kNoId.
            return code;
        }
        list->push_back(record);
        return 0;
    });
}

}  // namespace

int KvmUtil::ParseDataCentersListXml(const std::string& xml, std::vector<KvmOvirtDataCenterInfo>* list) {
    // ParseDataCenterXml is called with the document standing on each `data_center` in turn.
    return ParseList(xml, list, "data_centers", "data_center", ParseDataCenterXml, __func__);
}

int KvmUtil::ParseClusterListXml(const std::string& xml, std::vector<KvmOvirtClusterInfo>* list) {
    return ParseList(xml, list, "clusters", "cluster", ParseClusterXml, __func__);
}

namespace {

// Data centers and clusters: an id, a name, a description and children of their own (other).
template <typename Record, typename Other>
int ParseNamedRecord(ZvMarkup& xml, Record* info, const char* function, Other other) {
    // The id is required and checked before the record is touched; name and description are
    // optional and keep their earlier value when absent.
    if (info == nullptr) {
        return kMissing;
    }
    const std::string id = xml.GetAttrib("id");
    if (id.empty()) {
        zv_log::Line(ZV_LOG_ERROR, kNoId, kvm_util_log::kSource, __LINE__, function,
                     "can't find the id attribute in xml");
        return kNoId;
    }
    info->id = id;
    return WalkChildren(xml, [&](const std::string& tag) {
        if (tag == "name") {
            info->name = xml.GetData();
        } else if (tag == "description") {
            info->description = xml.GetData();
        } else {
            // Sees just the tags not handled above. It returns nothing, so a record's own children
            // cannot fail the parse.
            other(tag);
        }
        return 0;
    });
}

}  // namespace

int KvmUtil::ParseDataCenterXml(ZvMarkup& xml, KvmOvirtDataCenterInfo* info) {
    return ParseNamedRecord(xml, info, __func__, [&](const std::string& tag) {
        if (tag == "status") {
            // "up" becomes 1 and "uninitialized" 2. Any other state, or a missing one, leaves the
            // status the record came with.
            const std::string state = ChildData(xml, "state", nullptr);
            if (state == "up") {
                info->status = 1;
            } else if (state == "uninitialized") {
                info->status = 2;
            }
        }
    });
}

int KvmUtil::ParseClusterXml(ZvMarkup& xml, KvmOvirtClusterInfo* info) {
    return ParseNamedRecord(xml, info, __func__, [&](const std::string& tag) {
        if (tag == "data_center") {
            // This id ties the cluster to a record from the data center list.
            info->data_center_id = xml.GetAttrib("id");
        }
    });
}

// The two strings are results next to the record: each is written only if its element is present,
// so the caller should set them beforehand to whatever should mean "not given".
int KvmUtil::ParseOvirtHost(ZvMarkup& xml, VmHost* host, std::string* cluster_id, std::string* spm_status) {
    if (host == nullptr || cluster_id == nullptr || spm_status == nullptr) {
        return kMissing;
    }
    const std::string id = xml.GetAttrib("id");
    if (id.empty()) {
        KVM_UTIL_LOG(ZV_LOG_ERROR, kNoId, "can't find the 'id' attribute in host element");
        return kNoId;
    }
    host->id = id;
    int ret = WalkChildren(xml, [&](const std::string& tag) {
        if (tag == "name") {
            host->name = xml.GetData();
        } else if (tag == "address") {
            host->address = xml.GetData();
        } else if (tag == "status") {
            // Version 4 writes the state as text, the older API nests a `state`.
            host->status = xml.GetData() == "up" ? 1 : 2;
            // The flag matters here: without it, a missing nested `state` would look like a state
            // other than "up" and turn a host already read as 1 back into 2.
            bool found = false;
            const std::string state = ChildData(xml, "state", &found);
            if (found) {
                host->status = state == "up" ? 1 : 2;
            }
        } else if (tag == "cpu") {
            xml.IntoElem();
            // A `cpu` without `topology` fails the host with kNoElement and ends the walk, so
            // children behind it stay unread. The position is restored before leaving.
            if (!xml.FindElem("topology")) {
                xml.OutOfElem();
                return kNoElement;
            }
            std::string sockets = xml.GetAttrib("sockets");
            // The attribute is tried before the child, and the child has to be read while
            // `topology` is still current. A topology that names no sockets counts as 1; a text of
            // "2" gives 2.
            if (sockets.empty()) {
                sockets = ChildData(xml, "sockets", nullptr);
            }
            host->cpu_sockets = sockets.empty() ? 1 : ZvUtil::StrToNum<int32_t>(sockets);
            xml.OutOfElem();
        } else if (tag == "os") {
            xml.IntoElem();
            // The version is replaced only by a non-empty text, so a `version` without
            // `full_version` keeps what the record held.
            if (xml.FindElem("version") && !xml.GetAttrib("full_version").empty()) {
                host->os_version = xml.GetAttrib("full_version");
            }
            xml.OutOfElem();
        } else if (tag == "cluster") {
            *cluster_id = xml.GetAttrib("id");
        } else if (tag == "spm") {
            // Three cases stay distinct for the caller: no `status` leaves the string alone, an
            // empty one becomes the word "null", and any other text is copied.
            bool found = false;
            const std::string status = ChildData(xml, "status", &found);
            if (found) {
                *spm_status = status.empty() ? "null" : status;
            }
        }
        return 0;
    });
    // The missing topology is reported here, after the walk, because the callback only hands back
    // the code.
    if (ret == kNoElement) {
        KVM_UTIL_LOG(ZV_LOG_ERROR, ret, "topology element not exist in xml");
    }
    return ret;
}

int KvmUtil::ParseOvirtHostNics(const std::string& xml, std::vector<std::string>* addresses) {
    if (xml.empty() || addresses == nullptr) {
        return kMissing;
    }
    ZvMarkup doc;
    const ListOpen opened = OpenList(doc, xml, "host_nics");
    if (opened == kListNotXml) {
        KVM_UTIL_LOG(ZV_LOG_ERROR, kBadAnswer, "set xml document object error, xml: %s", xml);
        return kBadAnswer;
    }
    if (opened == kListNoRoot) {
        KVM_UTIL_LOG(ZV_LOG_ERROR, kNoElement, "can't find the host nics element in xml, xml: %s", xml);
        return kNoElement;
    }
    // Two walks share one document: the outer one stands on an interface while the inner one goes
    // through its children. Each `ip` with a non-empty address adds an entry, so an interface may
    // add several or none, and equal addresses are kept.
    return WalkChildren(doc, [&](const std::string& tag) {
        if (tag != "host_nic") {
            return 0;
        }
        return WalkChildren(doc, [&](const std::string& child) {
            if (child != "ip") {
                return 0;
            }
            std::string address = doc.GetAttrib("address");
            if (address.empty()) {
                address = ChildData(doc, "address", nullptr);
            }
            if (!address.empty()) {
                addresses->push_back(address);
            }
            return 0;
        });
    });
}

int KvmUtil::ParseOvirtVm(ZvMarkup& xml, VmMachine* vm, std::string* cluster_id, std::string* host_id) {
    if (vm == nullptr || cluster_id == nullptr || host_id == nullptr) {
        return kMissing;
    }
    const std::string id = xml.GetAttrib("id");
    if (id.empty()) {
        KVM_UTIL_LOG(ZV_LOG_ERROR, kNoId, "can't find the 'id' attribute in vm element");
        return kNoId;
    }
    vm->id = id;
    vm->vm_kind = 1;
    return WalkChildren(xml, [&](const std::string& tag) {
        if (tag == "name") {
            vm->name = xml.GetData();
        } else if (tag == "status") {
            std::string state = xml.GetData();
            // Falls back to the nested `state` when the element has no text of its own. "down"
            // then gives 1, "up" 2 and everything else, including an empty state, 4.
            if (state.empty()) {
                state = ChildData(xml, "state", nullptr);
            }
            vm->status = state == "up" ? 2 : state == "down" ? 1 : 4;
        } else if (tag == "cluster") {
            *cluster_id = xml.GetAttrib("id");
        } else if (tag == "placement_policy") {
            // Only the first `host` under `hosts` is used. This branch and the plain `host` child
            // write the same string, so the one later in the document decides. The inner OutOfElem
            // runs only if `hosts` was entered; the outer one always matches the step into the
            // policy.
            xml.IntoElem();
            if (xml.FindElem("hosts")) {
                xml.IntoElem();
                if (xml.FindElem("host")) {
                    *host_id = xml.GetAttrib("id");
                }
                xml.OutOfElem();
            }
            xml.OutOfElem();
        } else if (tag == "host") {
            *host_id = xml.GetAttrib("id");
        }
        return 0;
    });
}

int KvmUtil::ParseOvirtStorageDomains(ZvMarkup& xml, KvmVmStoragePool* pool) {
    if (pool == nullptr) {
        return kMissing;
    }
    const std::string id = xml.GetAttrib("id");
    if (id.empty()) {
        KVM_UTIL_LOG(ZV_LOG_ERROR, kNoId, "can't find the 'id' attribute in storage_domain element");
        return kNoId;
    }
    pool->pool_uuid = id;
    // Stands for a domain without a `status` child. When the child exists, "active" gives 1 and
    // any other text 3.
    pool->pool_state = 1;
    int ret = WalkChildren(xml, [&](const std::string& tag) {
        if (tag == "name") {
            pool->pool_name = xml.GetData();
        } else if (tag == "storage") {
            // Type, path and address lie one level deeper, in `storage`. The `type` there is the
            // kind of storage, turned into a code, while the domain's own `type` further down is
            // kept as text.
            WalkChildren(xml, [&](const std::string& child) {
                if (child == "type") {
                    pool->pool_type = ParseOvirtStorageType(xml.GetData());
                } else if (child == "path") {
                    pool->path = xml.GetData();
                } else if (child == "address") {
                    pool->other_info = xml.GetData();
                }
                return 0;
            });
        } else if (tag == "available") {
            pool->available = ZvUtil::StrToNum<int64_t>(xml.GetData());
        } else if (tag == "used") {
            pool->allocation = ZvUtil::StrToNum<int64_t>(xml.GetData());
        } else if (tag == "type") {
            pool->domain_type = xml.GetData();
        } else if (tag == "status") {
            pool->pool_state = xml.GetData() == "active" ? 1 : 3;
        }
        return 0;
    });
    // Sizes read near the 64-bit limits must not overflow the sum.
    if (__builtin_add_overflow(pool->available, pool->allocation, &pool->capacity)) {
        // A signed sum overflows only if both parts have the same sign, so the sign of `available`
        // is enough to choose the limit. In the normal case 100 available and 40 used give a
        // capacity of 140.
        pool->capacity = pool->available > 0 ? INT64_MAX : INT64_MIN;
    }
    return ret;
}

int KvmUtil::ParseOvirtPhysicalNetwork(ZvMarkup& xml, KvmPhysicalNetwork* network, bool* vm_traffic) {
    if (network == nullptr || vm_traffic == nullptr) {
        return kMissing;
    }
    const std::string id = xml.GetAttrib("id");
    if (id.empty()) {
        KVM_UTIL_LOG(ZV_LOG_ERROR, kNoId, "id attribute is not exist in network element");
        return kNoId;
    }
    // The flag is cleared only after the id check and raised again by a usage of "vm". Usages of
    // "display" and "vm" give true; a network without usages gives false.
    network->uuid = id;
    *vm_traffic = false;
    return WalkChildren(xml, [&](const std::string& tag) {
        if (tag == "name") {
            network->name = xml.GetData();
            network->bridge_attr_name = network->name;
        } else if (tag == "stp") {
            network->bridge_attr_stp = xml.GetData();
        } else if (tag == "usages") {
            WalkChildren(xml, [&](const std::string& child) {
                if (child == "usage" && xml.GetData() == "vm") {
                    *vm_traffic = true;
                }
                return 0;
            });
        }
        return 0;
    });
}

int KvmUtil::ParseOvirtCpuProfileUuid(const std::string& xml, std::string* id) {
    if (xml.empty() || id == nullptr) {
        return kMissing;
    }
    ZvMarkup doc;
    const ListOpen opened = OpenList(doc, xml, "cpu_profiles");
    if (opened == kListNotXml) {
        KVM_UTIL_LOG(ZV_LOG_ERROR, kBadAnswer, "set document error, xml: %s", xml);
        return kBadAnswer;
    }
    if (opened == kListNoRoot) {
        KVM_UTIL_LOG(ZV_LOG_ERROR, kNoElement, "find cpu_profiles, xml: %s", xml);
        return kNoElement;
    }
    // Only the first profile counts. An empty list still returns 0 and leaves *id as it was, so
    // success alone does not mean that an id was found.
    doc.IntoElem();
    if (doc.FindElem("cpu_profile")) {
        *id = doc.GetAttrib("id");
    }
    doc.OutOfElem();
    return 0;
}

int KvmUtil::ParseOvirtSnapshotUuidList(const std::string& xml, std::vector<std::string>* ids) {
    if (xml.empty() || ids == nullptr) {
        return kMissing;
    }
    ZvMarkup doc;
    const ListOpen opened = OpenList(doc, xml, "snapshots");
    if (opened == kListNotXml) {
        KVM_UTIL_LOG(ZV_LOG_ERROR, kBadAnswer, "parse snapshots xml error, xml: %s", xml);
        return kBadAnswer;
    }
    if (opened == kListNoRoot) {
        KVM_UTIL_LOG(ZV_LOG_ERROR, kNoElement, "the snapshots element is not exist in xml, xml: %s", xml);
        return kNoElement;
    }
    return WalkChildren(doc, [&](const std::string& tag) {
        if (tag != "snapshot") {
            return 0;
        }
        const std::string id = doc.GetAttrib("id");
        // The kind may stand anywhere among the children, so the snapshot is judged after its
        // inner walk. The active one stands for the VM's present state and not for a saved point,
        // and is left out of the list.
        bool active = false;
        WalkChildren(doc, [&](const std::string& child) {
            // The older API names the kind `type`, version 4 `snapshot_type`.
            if ((child == "type" || child == "snapshot_type") && doc.GetData() == "active") {
                active = true;
            }
            return 0;
        });
        if (!active) {
            ids->push_back(id);
        }
        return 0;
    });
}

int KvmUtil::ParseOvirt4VnicProfileInfo(ZvMarkup& xml, KvmOvirtVnicProfileInfo* info) {
    if (info == nullptr) {
        return kMissing;
    }
    const std::string id = xml.GetAttrib("id");
    if (id.empty()) {
        // A missing id gives kNoElement here, where most parsers of this kind give kNoId; callers
        // that compare codes have to allow for that.
        KVM_UTIL_LOG(ZV_LOG_ERROR, kNoElement, "can't get id attribute in 'vnic_profile' element");
        return kNoElement;
    }
    info->id = id;
    return WalkChildren(xml, [&](const std::string& tag) {
        if (tag == "network" && !xml.GetAttrib("id").empty()) {
            info->network_id = xml.GetAttrib("id");
        }
        return 0;
    });
}

// Both copy-on-write names map to 1 and "raw" to 3; any other text, also one in capitals, gives 0.
int KvmUtil::ParseOvirtDiskType(const std::string& format) {
    if (format == "cow" || format == "qcow") {
        return 1;
    }
    return format == "raw" ? 3 : 0;
}

std::string KvmUtil::ConvOvirtDiskType(int type) {
    switch (type) {
        // Two codes share one name, so the conversion does not round-trip for 2: it is written as
        // "cow" and read back as 1.
        case 1:
        case 2:
            return "cow";
        case 3:
            return "raw";
        default:
            return std::string();
    }
}

namespace {

// One row serves both directions, name to code and code to name, so the two conversions cannot
// drift apart.
struct StorageTypeName {
    const char* name;
    int code;
    bool written;  // false: read only
};

// No row uses code 0, which leaves it free to mean "unknown" when reading. Names and codes are
// each unique, so the order of the rows does not matter.
const StorageTypeName kStorageTypes[] = {
    {"localfs", 1, true}, {"iscsi", 2, true},      {"fcp", 3, true},
    {"nfs", 4, true},     {"posixfs", 6, true},    {"glusterfs", 11, false},
};

}  // namespace

int KvmUtil::ParseOvirtStorageType(const std::string& type) {
    for (const StorageTypeName& row : kStorageTypes) {
        if (type == row.name) {
            return row.code;
        }
    }
    return 0;
}

std::string KvmUtil::ConvOvirtStorageType(int type) {
    for (const StorageTypeName& row : kStorageTypes) {
        // A read-only row is passed over: "glusterfs" reads as 11, but 11 converts to an empty
        // string, just as a code without a row does.
        if (row.code == type && row.written) {
            return row.name;
        }
    }
    return std::string();
}
