#ifndef ZV_MODULE_VM_VM_KVM_UTIL_LOG_H
#define ZV_MODULE_VM_VM_KVM_UTIL_LOG_H

// Logging shared by the vm_kvm_util families: one source name.
#include <string>

#include "zv_common/zv_log.h"
#include "zv_common/zv_log_text.h"

namespace kvm_util_log {

extern const char kSource[];

// A level-1 line with code 0 and no source position (unknown tags and the like).
template <typename... Args>
void Note(const std::string& format, const Args&... args) {
    ZV_LOG_BARE(ZV_LOG_DEBUG, 0, format, ZvLogPiece(args)...);
}

}  // namespace kvm_util_log

#define KVM_UTIL_LOG(level, code, ...) ZV_LOG_FROM(kvm_util_log::kSource, level, code, __VA_ARGS__)

#endif
