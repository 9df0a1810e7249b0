#ifndef ZV_COMMON_ZV_WIRE_H
#define ZV_COMMON_ZV_WIRE_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

// Little-endian fields of the wire protocols, read and written byte by byte so that no record
// is ever laid over a buffer as a struct.
namespace zv_wire {
inline void PutU16(char* p, uint16_t v) {
    p[0] = static_cast<char>(v & 0xff);
    p[1] = static_cast<char>((v >> 8) & 0xff);
}
inline void PutU32(char* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        p[i] = static_cast<char>((v >> (8 * i)) & 0xff);
    }
}
inline void PutU64(char* p, uint64_t v) {
    for (int i = 0; i < 8; ++i) {
        p[i] = static_cast<char>((v >> (8 * i)) & 0xff);
    }
}
inline uint16_t GetU16(const char* p) {
    return static_cast<uint16_t>(static_cast<unsigned char>(p[0]) | (static_cast<unsigned char>(p[1]) << 8));
}
inline uint32_t GetU32(const char* p) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) {
        v = (v << 8) | static_cast<unsigned char>(p[i]);
    }
    return v;
}
inline uint64_t GetU64(const char* p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) {
        v = (v << 8) | static_cast<unsigned char>(p[i]);
    }
    return v;
}
}  // namespace zv_wire

namespace zv_wire {
// A fixed-width text field: the bytes up to the first zero byte, or the whole field.
inline std::string GetText(const char* p, size_t width) {
    const void* zero = memchr(p, 0, width);
    return std::string(p, zero == nullptr ? width : static_cast<size_t>(static_cast<const char*>(zero) - p));
}
// Zeroes the field and copies the text without a terminator, cut to the field's width.
inline void PutText(char* p, size_t width, const std::string& text) {
    memset(p, 0, width);
    memcpy(p, text.data(), text.size() < width ? text.size() : width);
}
}  // namespace zv_wire

#endif
