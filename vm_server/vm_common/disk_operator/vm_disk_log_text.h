#ifndef DISK_OPERATOR_VM_DISK_LOG_TEXT_H
#define DISK_OPERATOR_VM_DISK_LOG_TEXT_H

#include <string>

#include "zv_common/zv_log_text.h"

// The disk layers' name for the platform's log-text escaper.
inline std::string VmDiskLogText(const std::string& text) { return ZvLogText(text); }

#endif
