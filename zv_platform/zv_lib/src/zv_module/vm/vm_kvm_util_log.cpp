#include "vm_kvm_util_log.h"

#include <cstdio>

namespace kvm_util_log {

const char kSource[] = "src/zv_module/vm/vm_kvm_util";

std::string ForLog(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    char buf[8];
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7F || c == '\\') {
            snprintf(buf, sizeof(buf), "\\x%02x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

}  // namespace kvm_util_log
