#ifndef ZV_COMMON_ZV_LOG_TEXT_H
#define ZV_COMMON_ZV_LOG_TEXT_H

#include <cstdio>
#include <string>

// A text from a request, a file or a host as it may appear in a log line: control characters
// and the backslash become \xNN, so no text can break or forge a line. Other bytes (UTF-8
// names) pass unchanged.
inline std::string ZvLogText(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7F || c == '\\') {
            char buf[8];
            snprintf(buf, sizeof(buf), "\\x%02x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

#endif
