#include "vm_kvm_util_log.h"

#include <cstdio>

namespace kvm_util_log {

const char kSource[] = "src/zv_module/vm/vm_kvm_util";

}  // namespace kvm_util_log
