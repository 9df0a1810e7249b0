// Setters over existing elements of an open document; the domain writer patches with them.
#include <string>
#include <vector>

#include "vm_kvm_util_log.h"
#include "zv_common/zv_markup.h"
#include "zv_module/vm/vm_kvm_util.h"

namespace {

// Forward from the current element, then from the first child, so the whole level is covered.
bool FindAnywhere(ZvMarkup& xml, const std::string& tag) {
    if (xml.FindElem(tag)) {
        return true;
    }
    // Standing on C among A, B, C, a search for A misses first and succeeds after this reset. With
    // repeated tags, the next match ahead wins over an earlier one.
    xml.ResetMainPos();
    return xml.FindElem(tag);
}

// Takes the caller's __func__, since its own would name this helper in the log line.
int Missing(const std::string& tag, const char* function) {
    zv_log::Line(ZV_LOG_ERROR, 186, kvm_util_log::kSource, __LINE__, function,
                 "find element in xml error, tag_name: %s", tag);
    return 186;
}

}  // namespace

int KvmUtil::SetElementValue(ZvMarkup& xml, const std::string& tag, const std::string& value) {
    if (tag.empty()) {
        return 4;
    }
    if (!FindAnywhere(xml, tag)) {
        return Missing(tag, __func__);
    }
    xml.SetData(value);
    return 0;
}

int KvmUtil::SetElementAttribute(ZvMarkup& xml, const std::string& tag, const std::string& attribute,
                                 const std::string& value) {
    if (tag.empty() || attribute.empty()) {
        return 4;
    }
    if (!FindAnywhere(xml, tag)) {
        return Missing(tag, __func__);
    }
    xml.SetAttrib(attribute, value);
    return 0;
}

int KvmUtil::SetElementAttributeList(ZvMarkup& xml, const std::string& tag,
                                     const std::vector<KvmXmlEleAttrs>& attrs) {
    if (tag.empty() || attrs.empty()) {
        return 4;
    }
    if (!FindAnywhere(xml, tag)) {
        return Missing(tag, __func__);
    }
    // The element is looked up once and stays current, so all attributes land on it. A new search
    // per attribute could move on to the next element of the same name.
    for (const KvmXmlEleAttrs& attr : attrs) {
        xml.SetAttrib(attr.attr_name, attr.attr_value);
    }
    return 0;
}
