/*
 * Makes text fit for a single log line by replacing control bytes and backslashes with hex
 * escapes: a newline becomes \x0a.
 */
#include "zv_common/zv_log_text.h"

std::string ZvLogText(const std::string& text) {
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        // Escaping the backslash (\x5c) keeps literal text distinct from an escape; bytes from
        // 0x80 up pass unchanged.
        if (c < 0x20 || c == 0x7f || c == '\\') {
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 0xf];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}
