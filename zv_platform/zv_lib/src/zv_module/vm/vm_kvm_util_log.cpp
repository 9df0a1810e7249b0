/*
 * Defines the shared log source name; the header's extern declaration gives this const array
 * external linkage.
 */
#include "vm_kvm_util_log.h"

#include "zv_common/zv_log_text.h"

namespace kvm_util_log {

const char kSource[] = "src/zv_module/vm/vm_kvm_util";

}  // namespace kvm_util_log
