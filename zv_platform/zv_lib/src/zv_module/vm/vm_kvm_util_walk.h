#ifndef ZV_MODULE_VM_VM_KVM_UTIL_WALK_H
#define ZV_MODULE_VM_VM_KVM_UTIL_WALK_H

// The one shape of the XML element parsers: enter the element, visit each child in document
// order, leave the element again.
#include <string>

#include "zv_common/zv_markup.h"
#include "zv_common/zv_util.h"

namespace kvm_util_walk {

// visit(tag) sees the document positioned on the child and must leave it there; its first nonzero
// result ends the walk. The element is current again afterwards, after a failure too.
template <typename Visit>
int WalkChildren(ZvMarkup& xml, Visit visit) {
    if (!xml.IntoElem()) {
        return 4;
    }
    int ret = 0;
    while (ret == 0 && xml.FindElem()) {
        ret = visit(xml.GetTagName());
    }
    xml.OutOfElem();
    return ret;
}

// A required value: false (member untouched) when it is empty.
inline bool TakeRequired(const std::string& value, std::string* member) {
    if (value.empty()) {
        return false;
    }
    *member = value;
    return true;
}

template <typename Number>
bool TakeRequiredNumber(const std::string& value, Number* member) {
    if (value.empty()) {
        return false;
    }
    *member = ZvUtil::StrToNum<Number>(value);
    return true;
}

// An optional value: an empty one leaves the member as it was.
inline void TakeOptional(const std::string& value, std::string* member) {
    if (!value.empty()) {
        *member = value;
    }
}

}  // namespace kvm_util_walk

#endif
