#ifndef ZV_MODULE_VM_VM_KVM_UTIL_LOG_H
#define ZV_MODULE_VM_VM_KVM_UTIL_LOG_H

// Logging shared by the vm_kvm_util families: one source name.
#include <string>

#include "zv_common/zv_log.h"
#include "zv_common/zv_log_text.h"

namespace kvm_util_log {

extern const char kSource[];

}  // namespace kvm_util_log

#define KVM_UTIL_LOG(level, code, ...) ZV_LOG_FROM(kvm_util_log::kSource, level, code, __VA_ARGS__)

#endif
