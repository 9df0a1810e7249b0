#ifndef DISK_OPERATOR_VM_DISK_LOG_TEXT_H
#define DISK_OPERATOR_VM_DISK_LOG_TEXT_H

#include <string>

#include "zv_common/zv_log_text.h"

// Texts that come from a request or an image (paths, snapshot names, backing names) as they
// may appear in a log line: control characters become \xNN, so no text can break or forge
// a line. Other bytes (UTF-8 names) pass unchanged.
inline std::string VmDiskLogText(const std::string& text) { return ZvLogText(text); }

#endif
