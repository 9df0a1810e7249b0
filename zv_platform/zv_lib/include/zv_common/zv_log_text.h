#ifndef ZV_COMMON_ZV_LOG_TEXT_H
#define ZV_COMMON_ZV_LOG_TEXT_H

#include <cstdio>
#include <string>

// Texts that come from peers are logged with control characters and line breaks escaped, so
// they cannot forge log lines.
inline std::string ZvLogText(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7f) {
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
