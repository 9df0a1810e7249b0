// The libvirt domain XML reader: the children of `domain` and their sub-parsers.
#include <cstdint>
#include <string>

#include "vm_kvm_util_log.h"
#include "vm_kvm_util_walk.h"
#include "zv_common/zv_markup.h"
#include "zv_common/zv_util.h"
#include "zv_module/vm/vm_kvm_util.h"

using kvm_util_walk::TakeRequired;
using kvm_util_walk::TakeRequiredNumber;
using kvm_util_walk::WalkChildren;

namespace {

// Stands for bad content: XML that will not load, no `domain`, or a required value that is
// missing. Bad arguments give 4 instead, so callers can tell the two apart.
const int kBadElement = 186;

// Pairs a tag with a pointer to the config member it fills, so another plain text child of
// `domain` needs a row here and no new branch in ReadDomainChild.
struct TextRow {
    const char* tag;
    std::string KvmVmConfig::*member;
};
const TextRow kTextRows[] = {
    {"name", &KvmVmConfig::vm_name},
    {"uuid", &KvmVmConfig::vm_uuid},
    {"title", &KvmVmConfig::title},
    {"description", &KvmVmConfig::vm_desc},
    {"on_poweroff", &KvmVmConfig::on_poweroff_value},
    {"on_reboot", &KvmVmConfig::on_reboot_value},
    {"on_crash", &KvmVmConfig::on_crash_value},
};

// Same scheme for int32_t members; the text goes through TakeRequiredNumber rather than being
// copied.
struct NumberRow {
    const char* tag;
    int32_t KvmVmConfig::*member;
};
const NumberRow kNumberRows[] = {
    {"osha", &KvmVmConfig::osha},
    {"timesync", &KvmVmConfig::timesync},
    {"automem", &KvmVmConfig::automem},
    {"memorySlots", &KvmVmConfig::memory_slots_value},
};

// Sizes keep their unit as written, "KiB" when none is given.
struct SizeRow {
    const char* tag;
    std::string KvmVmConfig::*unit;
    int64_t KvmVmConfig::*value;
};
const SizeRow kSizeRows[] = {
    {"memory", &KvmVmConfig::memory_attr_unit, &KvmVmConfig::memory_value},
    {"currentMemory", &KvmVmConfig::current_memory_attr_unit, &KvmVmConfig::current_memory_value},
    {"maxMemory", &KvmVmConfig::max_memory_attr_unit, &KvmVmConfig::max_memory_value},
};

// Elements read through their first child of one name, with a value for an empty or absent one.
struct TuneRow {
    const char* tag;
    const char* child;
    int32_t KvmVmConfig::*member;
    int32_t when_empty;
};
const TuneRow kTuneRows[] = {
    {"blkiotune", "weight", &KvmVmConfig::blkiotune_weight_value, 300},
    {"memtune", "priority", &KvmVmConfig::memtune_priority_value, 1},
    {"memoryBacking", "locked", &KvmVmConfig::memory_backing_locked_value, 0},
};

struct AttribRow {
    const char* tag;
    const char* attrib;
    std::string KvmVmConfig::*member;
};
const AttribRow kAttribRows[] = {
    {"clock", "offset", &KvmVmConfig::clock_attr_offset},
    {"tools", "upgrade", &KvmVmConfig::tools_attr_upgrade},
};

// Reads one optional setting and always returns 0, because a missing child is an ordinary case
// here. A `blkiotune` with no `weight` stores 300, one with `<weight>500</weight>` stores 500.
int ReadTune(ZvMarkup& xml, const TuneRow& row, KvmVmConfig* config) {
    std::string text;
    if (xml.IntoElem()) {
        if (xml.FindElem(row.child)) {
            text = xml.GetData();
        }
        // Needed whether or not the child was found: the walk over `domain` goes on from this same
        // markup position, so it must be back on the element it started from.
        xml.OutOfElem();
    }
    config->*row.member = text.empty() ? row.when_empty : ZvUtil::StrToNum<int32_t>(text);
    return 0;
}

// Placement and the count are required, `current` is optional. Placement is stored before the
// count is checked, so a bad count still leaves it in the config.
int ReadVcpu(ZvMarkup& xml, KvmVmConfig* config) {
    if (!TakeRequired(xml.GetAttrib("placement"), &config->vcpu_attr_placement)) {
        return kBadElement;
    }
    std::string current = xml.GetAttrib("current");
    if (!current.empty()) {
        // Written only when the attribute is there; otherwise the member keeps the value it had
        // before the call.
        config->vcpu_attr_current = ZvUtil::StrToNum<int32_t>(current);
    }
    return TakeRequiredNumber(xml.GetData(), &config->vcpu_value) ? 0 : kBadElement;
}

// One child of `domain`; *known is false for a tag the reader does not read.
int ReadDomainChild(ZvMarkup& xml, const std::string& tag, KvmVmConfig* config, int* disk_counter, bool* known) {
    *known = true;
    // The tables are searched in turn and the first match returns, so a tag listed twice, or
    // listed here and also tested by name below, would be handled by the earlier entry alone.
    for (const TextRow& row : kTextRows) {
        if (tag == row.tag) {
            // The parentheses are needed: unary & binds tighter than ->*, so without them the
            // address of the config pointer itself would be taken.
            return TakeRequired(xml.GetData(), &(config->*row.member)) ? 0 : kBadElement;
        }
    }
    for (const NumberRow& row : kNumberRows) {
        if (tag == row.tag) {
            return TakeRequiredNumber(xml.GetData(), &(config->*row.member)) ? 0 : kBadElement;
        }
    }
    for (const SizeRow& row : kSizeRows) {
        if (tag == row.tag) {
            std::string unit = xml.GetAttrib("unit");
            // The number is not scaled to match: `<memory unit="MiB">2048</memory>` gives "MiB"
            // and 2048, and without the attribute "KiB" and 2048. Readers of the value have to
            // look at the unit with it.
            config->*row.unit = unit.empty() ? "KiB" : unit;
            return TakeRequiredNumber(xml.GetData(), &(config->*row.value)) ? 0 : kBadElement;
        }
    }
    for (const TuneRow& row : kTuneRows) {
        if (tag == row.tag) {
            return ReadTune(xml, row, config);
        }
    }
    for (const AttribRow& row : kAttribRows) {
        if (tag == row.tag) {
            return TakeRequired(xml.GetAttrib(row.attrib), &(config->*row.member)) ? 0 : kBadElement;
        }
    }
    if (tag == "vcpu") {
        return ReadVcpu(xml, config);
    }
    if (tag == "cputune") {
        // The sub-parsers from here to `cpu` return their own code unchanged.
        return KvmUtil::ParseCpuTuneEle(xml, config);
    }
    if (tag == "os") {
        return KvmUtil::ParseOsEle(xml, config);
    }
    if (tag == "features") {
        return KvmUtil::ParseFeaturesEle(xml, config);
    }
    if (tag == "cpu") {
        return KvmUtil::ParseCpuEle(xml, config);
    }
    if (tag == "devices") {
        // Any failure in the devices is folded into 186, so the code ParseDeviceEle returned does
        // not reach the caller.
        return KvmUtil::ParseDeviceEle(xml, config, disk_counter) == 0 ? 0 : kBadElement;
    }
    *known = false;
    // An unread tag counts as success; the caller uses *known to log it at debug level.
    return 0;
}

}  // namespace

// Fills config in place and returns 4 for bad arguments, 186 for XML that cannot be used, or else
// the result of the walk. Nothing is cleared first and nothing is rolled back: after a failure the
// members read so far stay set, and a config used twice gets the boot devices and features of both
// documents, since those lists are appended to.
int KvmUtil::ParseVmXmlConfig(const std::string& xml, KvmVmConfig* config) {
    if (xml.empty() || config == nullptr) {
        return 4;
    }
    // Kept before parsing, so the source text is there even when the parse fails. It is the full
    // text, so the care taken below for the log lines applies to this member as well.
    config->src_vm_xml = xml;
    // Domain XML can hold graphics passwords and secrets: the lines give its length, not its text.
    const std::string length = ZvUtil::NumToStr(xml.size()) + " bytes";
    ZvMarkup markup;
    if (!markup.SetDoc(xml)) {
        KVM_UTIL_LOG(ZV_LOG_ERROR, kBadElement, "set xml documents error, xml: %s", length);
        return kBadElement;
    }
    // FindElem searches onward from the current position, so the search for the root has to begin
    // at the top.
    markup.ResetPos();
    if (!markup.FindElem("domain")) {
        KVM_UTIL_LOG(ZV_LOG_ERROR, kBadElement, "can't find xml element 'domain', xml: %s", length);
        return kBadElement;
    }
    // Lives outside the callback and is captured by reference, so its value carries through the
    // whole walk and starts again at 0 for each document.
    int disk_counter = 0;
    // The callback gets only the tag; attributes and text are read from markup, which stands on
    // that child at the time. Code called from here must leave the position as it found it.
    return WalkChildren(markup, [&](const std::string& tag) {
        bool known = true;
        int ret = ReadDomainChild(markup, tag, config, &disk_counter, &known);
        if (!known) {
            ZV_LOG_BARE(ZV_LOG_DEBUG, 0, "detected unknown tag name in domain element, tag_name: %s", tag);
        } else if (ret != 0) {
            KVM_UTIL_LOG(ZV_LOG_ERROR, ret, "parse xml element value error, tag_name: %s", ZvLogPiece(tag));
        }
        return ret;
    });
}

// Expects xml to stand on the `cputune` element itself, as ParseVmXmlConfig stands on `domain`
// when it starts its walk. The other sub-parsers here expect the same of their elements.
int KvmUtil::ParseCpuTuneEle(ZvMarkup& xml, KvmVmConfig* config) {
    if (config == nullptr) {
        return 4;
    }
    return WalkChildren(xml, [&](const std::string& tag) {
        // Null doubles as the mark of an unread tag: `period` selects cputune_period, while a tag
        // such as `vcpupin` selects nothing and is passed over with a debug line.
        int32_t* member = tag == "shares"   ? &config->cputune_shares
                          : tag == "period" ? &config->cputune_period
                          : tag == "quota"  ? &config->cputune_quota
                                            : nullptr;
        if (member == nullptr) {
            ZV_LOG_BARE(ZV_LOG_DEBUG, 0, "detected unknown tag name in cputune element, tag_name: %s", tag);
            return 0;
        }
        if (!TakeRequiredNumber(xml.GetData(), member)) {
            KVM_UTIL_LOG(ZV_LOG_ERROR, kBadElement, "parse cputune element children error, tag_name: %s",
                         ZvLogPiece(tag));
            return kBadElement;
        }
        return 0;
    });
}

int KvmUtil::ParseOsEle(ZvMarkup& xml, KvmVmConfig* config) {
    if (config == nullptr) {
        return 4;
    }
    KvmVmOsInfo& os = config->os_info;
    return WalkChildren(xml, [&](const std::string& tag) {
        bool complete = true;
        if (tag == "type") {
            // The && chain stops at the first missing piece: without `arch`, neither `machine` nor
            // the text is read, while pieces taken before a failure remain stored.
            complete = TakeRequired(xml.GetAttrib("arch"), &os.type_attr_arch) &&
                       TakeRequired(xml.GetAttrib("machine"), &os.type_attr_machine) &&
                       TakeRequired(xml.GetData(), &os.type_value);
        } else if (tag == "system") {
            complete = TakeRequired(xml.GetData(), &os.system_value);
        } else if (tag == "boot") {
            std::string dev = xml.GetAttrib("dev");
            // A `boot` without `dev` fails the element. Devices are appended in document order,
            // which is the boot order AddOs later writes out.
            complete = !dev.empty();
            if (complete) {
                os.boot_dev_list.push_back(dev);
            }
        } else {
            ZV_LOG_BARE(ZV_LOG_DEBUG, 0, "detected unknown tag name in os element, tag_name: %s", tag);
        }
        if (!complete) {
            KVM_UTIL_LOG(ZV_LOG_ERROR, kBadElement, "parse os element children error, tag_name: %s", ZvLogPiece(tag));
            return kBadElement;
        }
        return 0;
    });
}

// Records just the names of the direct children: `<acpi/><apic/>` gives "acpi" and "apic".
// Attributes, text and nested settings are not kept, and a repeated name is stored again.
int KvmUtil::ParseFeaturesEle(ZvMarkup& xml, KvmVmConfig* config) {
    if (config == nullptr) {
        return 4;
    }
    WalkChildren(xml, [&](const std::string& tag) {
        config->feature_list.push_back(tag);
        return 0;
    });
    // The callback has no failing case, so the result of the walk is not passed on.
    return 0;
}

int KvmUtil::ParseCpuEle(ZvMarkup& xml, KvmVmConfig* config) {
    if (config == nullptr) {
        return 4;
    }
    return WalkChildren(xml, [&](const std::string& tag) {
        int ret = 0;
        if (tag == "topology") {
            // All three counts are required, and they are stored one by one as they are read.
            bool complete = TakeRequiredNumber(xml.GetAttrib("sockets"), &config->cpu_topology_attr_sockets) &&
                            TakeRequiredNumber(xml.GetAttrib("cores"), &config->cpu_topology_attr_cores) &&
                            TakeRequiredNumber(xml.GetAttrib("threads"), &config->cpu_topology_attr_threads);
            ret = complete ? 0 : kBadElement;
        } else if (tag == "numa") {
            ret = ParseCpuNumaEle(xml, config);
        } else if (tag == "gurantee") {
            // The tag is matched in exactly this spelling, so the literal must agree with the
            // documents. The value stays text, unlike the topology counts.
            bool complete = TakeRequired(xml.GetAttrib("unit"), &config->gurantee_attr_unit) &&
                            TakeRequired(xml.GetData(), &config->gurantee_value);
            ret = complete ? 0 : kBadElement;
        } else {
            ZV_LOG_BARE(ZV_LOG_DEBUG, 0, "detected unknown tag name in cpu element, tag_name: %s", tag);
        }
        if (ret != 0) {
            KVM_UTIL_LOG(ZV_LOG_ERROR, ret, "parse cpu element children error, tag_name: %s", ZvLogPiece(tag));
        }
        return ret;
    });
}

int KvmUtil::ParseCpuNumaEle(ZvMarkup& xml, KvmVmConfig* config) {
    if (config == nullptr) {
        return 4;
    }
    return WalkChildren(xml, [&](const std::string& tag) {
        if (tag != "cell") {
            ZV_LOG_BARE(ZV_LOG_DEBUG, 0, "detected unknown tag name in numa element, tag_name: %s", tag);
            return 0;
        }
        std::string cpus = xml.GetAttrib("cpus");
        std::string memory = xml.GetAttrib("memory");
        if (cpus.empty() || memory.empty()) {
            KVM_UTIL_LOG(ZV_LOG_ERROR, kBadElement, "parse numa element error, tag_name: %s", ZvLogPiece(tag));
            return kBadElement;
        }
        config->numa_cell_attr_cpus = ZvUtil::StrToNum<int32_t>(cpus);
        config->numa_cell_attr_memory = ZvUtil::StrToNum<int64_t>(memory);
        // Set only after both attributes were found, so a `numa` element without any `cell` leaves
        // the flag as it was.
        config->has_numa_info = true;
        return 0;
    });
}
