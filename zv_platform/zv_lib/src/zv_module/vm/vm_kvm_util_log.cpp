#include "vm_kvm_util_log.h"

#include "zv_common/zv_log_text.h"

namespace kvm_util_log {

const char kSource[] = "src/zv_module/vm/vm_kvm_util";

std::string ForLog(const std::string& text) { return ZvLogText(text); }

}  // namespace kvm_util_log
