/*
 * Converts between bytes and Base64 text. The pointer overloads do the work on buffers the caller
 * has sized; the string overloads size a zeroed buffer with the length functions, call them and
 * copy the result out. The string forms return 4 for an empty or null argument and 1 for other
 * failures, while the pointer form of Decode returns -4.
 */
#include "zv_common/zv_base64.h"

#include <new>
#include <vector>

namespace {

const char g_pCodes[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=";

// Input byte -> sextet value; 0xFE for '=', 0xFF for bytes outside the alphabet.
struct DecodeMap {
    unsigned char value[256];
    DecodeMap() {
        for (int i = 0; i < 256; ++i) {
            value[i] = 0xFF;
        }
        for (int i = 0; i < 64; ++i) {
            value[static_cast<unsigned char>(g_pCodes[i])] = static_cast<unsigned char>(i);
        }
        value[static_cast<unsigned char>('=')] = 0xFE;
    }
};
// Filled during static initialisation, so a static initialiser in another source file must not
// call Decode: it may run before this.
const DecodeMap g_pMap;

// The largest input whose text and terminating zero still fit an int.
const int kMaxEncodeInput = 1610612733;

// A zeroed buffer of n + 1 bytes; false when the memory cannot be had.
bool ZeroedBuffer(int n, std::vector<unsigned char>* buf) {
    try {
        buf->assign(static_cast<size_t>(n) + 1, 0);
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

}  // namespace

int ZvBase64::GetBase64EncodeLen(const int& len) {
    // At the limit the text takes 4 * 536870911 = 2147483644 characters; one input byte more would
    // need 2147483648 and overflow int.
    if (len <= 0 || len > kMaxEncodeInput) {
        return -1;
    }
    return len % 3 == 0 ? 4 * (len / 3) : 4 * (len / 3 + 1);
}

// Each '=' in the last two places takes one byte off: "TWE=" gives 3 - 1 = 2.
int ZvBase64::GetBase64DecodeLen(const char* text, const int& len) {
    if (text == nullptr || len <= 0) {
        return -1;
    }
    int n = (len / 4) * 3;
    if (text[len - 1] == '=') {
        --n;
        if (len >= 2 && text[len - 2] == '=') {
            --n;
        }
    }
    return n;
}

// out must hold GetBase64EncodeLen(len) + 1 bytes, the last for the zero that out_len leaves out.
// out_len is only written, never read as a capacity.
int ZvBase64::Encode(const unsigned char* data, int len, unsigned char* out, int& out_len) {
    if (data == nullptr || len <= 0 || out == nullptr || len > kMaxEncodeInput) {
        return 4;
    }
    unsigned char* p = out;
    int whole = (len / 3) * 3;
    for (int i = 0; i < whole; i += 3) {
        // Three bytes become four 6-bit indexes: "Man" is 77, 97, 110, which gives 19, 22, 5, 46
        // and so "TWFu".
        unsigned b0 = data[i];
        unsigned b1 = data[i + 1];
        unsigned b2 = data[i + 2];
        *p++ = g_pCodes[b0 >> 2];
        *p++ = g_pCodes[((b0 & 3) << 4) | (b1 >> 4)];
        *p++ = g_pCodes[((b1 & 15) << 2) | (b2 >> 6)];
        *p++ = g_pCodes[b2 & 63];
    }
    int rest = len - whole;
    // Missing bits count as zero and '=' fills the group: "M" becomes "TQ==", "Ma" becomes "TWE=".
    if (rest == 1) {
        unsigned b0 = data[whole];
        *p++ = g_pCodes[b0 >> 2];
        *p++ = g_pCodes[(b0 & 3) << 4];
        *p++ = '=';
        *p++ = '=';
    } else if (rest == 2) {
        unsigned b0 = data[whole];
        unsigned b1 = data[whole + 1];
        *p++ = g_pCodes[b0 >> 2];
        *p++ = g_pCodes[((b0 & 3) << 4) | (b1 >> 4)];
        *p++ = g_pCodes[(b1 & 15) << 2];
        *p++ = '=';
    }
    *p = '\0';
    out_len = static_cast<int>(p - out);
    return 0;
}

int ZvBase64::Encode(const std::string& data, std::string* out) {
    if (data.empty() || out == nullptr) {
        return 4;
    }
    if (data.size() > static_cast<size_t>(kMaxEncodeInput)) {
        return 1;
    }
    int len = static_cast<int>(data.size());
    int n = GetBase64EncodeLen(len);
    if (n < 0) {
        return 1;
    }
    std::vector<unsigned char> buf;
    if (!ZeroedBuffer(n, &buf)) {
        return 1;
    }
    int out_len = 0;
    if (Encode(reinterpret_cast<const unsigned char*>(data.data()), len, buf.data(), out_len) != 0) {
        return 1;
    }
    out->assign(reinterpret_cast<const char*>(buf.data()), static_cast<size_t>(out_len));
    return 0;
}

// out_len carries the capacity of out in and the bytes written out, so set it before the call.
// Bytes outside the alphabet, such as line breaks, are skipped.
int ZvBase64::Decode(const unsigned char* text, int len, unsigned char* out, int& out_len) {
    if (text == nullptr || len <= 0 || out == nullptr) {
        return -4;
    }
    int capacity = out_len;
    int written = 0;
    unsigned int acc = 0;
    int sextets = 0;
    int yield = 3;
    for (int i = 0; i < len; ++i) {
        unsigned char v = g_pMap.value[text[i]];
        if (v == 0xFF) {
            continue;
        }
        // Padding adds zero bits and lowers the group's byte count, to 1 at least. "TQ==" collects
        // 0x4D0000 with yield 1, so only 0x4D, "M", is written.
        if (v == 0xFE) {
            v = 0;
            if (yield > 1) {
                --yield;
            }
        }
        acc = (acc << 6) | v;
        if (++sextets < 4) {
            continue;
        }
        if (written + yield > capacity) {
            // Never report a cut result as whole.
            out_len = written;
            return -4;
        }
        out[written++] = static_cast<unsigned char>((acc >> 16) & 0xFF);
        if (yield >= 2) {
            out[written++] = static_cast<unsigned char>((acc >> 8) & 0xFF);
        }
        if (yield == 3) {
            out[written++] = static_cast<unsigned char>(acc & 0xFF);
        }
        acc = 0;
        sextets = 0;
    }
    out_len = written;
    return 0;
}

int ZvBase64::Decode(const std::string& text, std::string* out) {
    if (text.empty() || out == nullptr) {
        return 4;
    }
    if (text.size() > static_cast<size_t>(0x7fffffff)) {
        return 1;
    }
    int len = static_cast<int>(text.size());
    int n = GetBase64DecodeLen(text.data(), len);
    if (n < 0) {
        return 1;
    }
    std::vector<unsigned char> buf;
    if (!ZeroedBuffer(n, &buf)) {
        return 1;
    }
    int out_len = n;
    if (Decode(reinterpret_cast<const unsigned char*>(text.data()), len, buf.data(), out_len) != 0) {
        return 1;
    }
    // The result ends at the first zero byte: decoded bytes 41 00 42 give just "A". Binary data
    // needs the pointer overload.
    size_t end = 0;
    while (end < static_cast<size_t>(out_len) && buf[end] != 0) {
        ++end;
    }
    out->assign(reinterpret_cast<const char*>(buf.data()), end);
    return 0;
}
