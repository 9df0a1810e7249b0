#ifndef ZV_MODULE_VM_VM_KVM_UTIL_OVIRT_H
#define ZV_MODULE_VM_VM_KVM_UTIL_OVIRT_H

// Shared by the oVirt answer readers.
#include <string>

#include "vm_kvm_util_log.h"
#include "zv_common/zv_markup.h"

namespace kvm_util_ovirt {

const int kMissing = 4;     // a null out argument or an empty answer: no log line
const int kBadAnswer = 186;  // not XML, or a list answer without its root
const int kNoId = 278;
const int kNoElement = 279;

// The text of the first child named name of the current element (empty when there is none, or
// when it has children of its own); the element stays current. found tells whether there was one.
std::string ChildData(ZvMarkup& xml, const char* name, bool* found);

}  // namespace kvm_util_ovirt

#endif
