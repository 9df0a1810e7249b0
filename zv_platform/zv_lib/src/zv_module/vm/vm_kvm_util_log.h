#ifndef ZV_MODULE_VM_VM_KVM_UTIL_LOG_H
#define ZV_MODULE_VM_VM_KVM_UTIL_LOG_H

// Logging shared by the vm_kvm_util families: one source name and one escaper.
#include <string>

#include "zv_common/zv_log.h"

namespace kvm_util_log {

extern const char kSource[];

// Texts from documents and requests with control characters and line breaks escaped, so that
// they cannot forge log lines.
std::string ForLog(const std::string& text);

}  // namespace kvm_util_log

#define KVM_UTIL_LOG(level, code, ...) \
    ZvLog::GetLogger()->WriteLocalLogNew(level, code, kvm_util_log::kSource, __LINE__, __func__, __VA_ARGS__)

#endif
