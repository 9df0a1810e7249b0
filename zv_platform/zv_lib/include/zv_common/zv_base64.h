#ifndef ZV_COMMON_ZV_BASE64_H
#define ZV_COMMON_ZV_BASE64_H

#include <string>

// Base64 (RFC 4648 alphabet, '=' padding, no line breaks). The decoder skips bytes outside the
// alphabet.
class ZvBase64 {
public:
    // Characters for len bytes (no terminating zero counted); -1 for len <= 0 or too large.
    static int GetBase64EncodeLen(const int& len);
    // Decode buffer size for len characters of text; -1 for null text or len <= 0.
    static int GetBase64DecodeLen(const char* text, const int& len);

    // Writes the text and a zero byte to out (GetBase64EncodeLen(len) + 1 bytes): 0, or 4.
    static int Encode(const unsigned char* data, int len, unsigned char* out, int& out_len);
    static int Encode(const std::string& data, std::string* out);
    // out_len: capacity on entry, bytes decoded on return. 0, or -4 for a bad argument or when
    // the decoded bytes do not fit (out_len then counts the bytes written).
    static int Decode(const unsigned char* text, int len, unsigned char* out, int& out_len);
    // The decoded bytes up to the first zero byte among them: 0, 1, 4.
    static int Decode(const std::string& text, std::string* out);
};

#endif
