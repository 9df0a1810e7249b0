#ifndef KVM_VIRT_NET_KVM_NAME_CHARS_H
#define KVM_VIRT_NET_KVM_NAME_CHARS_H

#include <cstring>
#include <string>

// True when every byte of text is an ASCII letter or digit, or one of extra.
inline bool KvmOnlyNameChars(const std::string& text, const char* extra) {
    for (unsigned char c : text) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  (c != '\0' && strchr(extra, c) != nullptr);
        if (!ok) {
            return false;
        }
    }
    return true;
}

#endif
