// Identifiers, digests and checksums of ZvUtil.
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <uuid/uuid.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "zv_common/zv_log.h"
#include "zv_common/zv_md5.h"
#include "zv_common/zv_util.h"

#define LOG_SOURCE "src/zv_common/zv_util"

namespace {

// Each entry holds one byte value taken through eight shift steps of the bit-reversed CRC-32
// polynomial, so EfiCrc32 handles a byte with one lookup. For n = 128, seven plain shifts bring c
// down to 1, and the eighth shifts out that 1 and leaves 0xEDB88320.
struct Crc32Table {
    unsigned int entry[256];
    Crc32Table() {
        for (unsigned int n = 0; n < 256; ++n) {
            unsigned int c = n;
            for (int k = 0; k < 8; ++k) {
                c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
            }
            entry[n] = c;
        }
    }
};
// Filled during static initialisation and only read afterwards, so threads share it without a
// lock. A static initialiser in another source file cannot count on it being filled yet.
const Crc32Table ZV_CRC32_TABLE;

// The fetch runs once, on the first call, and its result is kept for the life of the process. A
// null result (no provider offers MD5) is kept as well, and Md5 then computes the digest with
// ZvMd5.
const EVP_MD* Md5Method() {
    static const EVP_MD* method = EVP_MD_fetch(nullptr, "MD5", nullptr);
    return method;
}

// Writes the high half of each byte first, in lowercase: 0x0A becomes "0a".
std::string HexText(const unsigned char* bytes, size_t n) {
    static const char kHex[] = "0123456789abcdef";
    std::string text(2 * n, '0');
    for (size_t i = 0; i < n; ++i) {
        text[2 * i] = kHex[bytes[i] >> 4];
        text[2 * i + 1] = kHex[bytes[i] & 0x0f];
    }
    return text;
}

}  // namespace

std::string ZvUtil::GenerateUuidString() {
    uuid_t uu;
    uuid_generate(uu);
    // uuid_unparse writes 36 characters and a NUL, which fit well within the buffer.
    char text[64];
    memset(text, 0, sizeof(text));
    uuid_unparse(uu, text);
    return std::string(text);
}

// uu must have room for 16 bytes. uuid_parse accepts the 36-character form with dashes, and its
// failure value is turned into 1.
int ZvUtil::UuidParse(const std::string& text, unsigned char* uu) {
    if (uu == nullptr) {
        return 1;
    }
    return uuid_parse(text.c_str(), uu) == 0 ? 0 : 1;
}

std::string ZvUtil::UuidUnparse(unsigned char* uu) {
    if (uu == nullptr) {
        return "";
    }
    char text[64];
    memset(text, 0, sizeof(text));
    uuid_unparse(uu, text);
    return std::string(text);
}

// Empty input gives an empty string, not the MD5 of an empty message. OpenSSL is tried first; if
// it has no MD5 or the call fails, ZvMd5 does the work, so the caller is not told which one
// answered.
std::string ZvUtil::Md5(const unsigned char* data, int len) {
    if (data == nullptr || len <= 0) {
        return "";
    }
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    const EVP_MD* method = Md5Method();
    if (method != nullptr && EVP_Digest(data, static_cast<size_t>(len), md, &n, method, nullptr) == 1 && n == 16) {
        return HexText(md, 16);
    }
    ZvMd5 md5(data, len);
    return md5.Md5String();
}

// Only regroups characters and does not check that they are hex digits. 32 characters become 36,
// anything past the 32nd is dropped, and "0123456789" becomes "01234567-89".
std::string ZvUtil::Md5ToUuid(const std::string& md5) {
    // Groups of 8-4-4-4-12 characters; groups that begin past the end of a short text are left out.
    static const size_t kStart[] = {0, 8, 12, 16, 20};
    static const size_t kLen[] = {8, 4, 4, 4, 12};
    std::string uuid;
    for (int i = 0; i < 5; ++i) {
        if (kStart[i] >= md5.size()) {
            break;
        }
        if (i > 0) {
            uuid += '-';
        }
        uuid += md5.substr(kStart[i], kLen[i]);
    }
    return uuid;
}

// Splits the text in the middle and reads each half as hex, so 32 characters give two 64-bit
// values. A half that starts with 8 or above comes out as a negative long. With an odd length the
// last character is not read.
void ZvUtil::Md5StringToInt64(const std::string& md5, long* high, long* low) {
    size_t h = md5.size() / 2;
    long* outs[2] = {high, low};
    for (int part = 0; part < 2; ++part) {
        uint64_t value = 0;
        for (size_t i = part * h; i < (part + 1) * h; ++i) {
            char c = md5[i];
            // 'a' is 97, and 97 - 87 = 10. Letters must be lowercase, the form HexText and
            // Int64ToMd5String write.
            int64_t digit = (c >= '0' && c <= '9') ? c - 48 : static_cast<int64_t>(static_cast<signed char>(c)) - 87;
            value = (value << 4) | static_cast<uint64_t>(digit);
        }
        // Either output may be null when the caller wants just one half.
        if (outs[part] != nullptr) {
            *outs[part] = static_cast<long>(value);
        }
    }
}

// Reverses Md5StringToInt64 for a 32-character lowercase text. Zero padding keeps the length
// fixed: high = 1 and low = -1 give fifteen zeros, a 1 and sixteen f's.
std::string ZvUtil::Int64ToMd5String(long high, long low) {
    char text[40];
    uint64_t h = static_cast<uint64_t>(high);
    uint64_t l = static_cast<uint64_t>(low);
    snprintf(text, sizeof(text), "%08x%08x%08x%08x", static_cast<unsigned int>(h >> 32),
             static_cast<unsigned int>(h & 0xffffffffu), static_cast<unsigned int>(l >> 32),
             static_cast<unsigned int>(l & 0xffffffffu));
    return std::string(text);
}

int ZvUtil::CalFileMd5(const std::string& path, std::string* md5) {
    if (path.empty() || md5 == nullptr) {
        return 4;
    }
    // "--" keeps a path that starts with "-" from being read as an option.
    std::string cmd = "/usr/bin/md5sum -- " + ShellQuote(path) + " | /usr/bin/awk '{print $1}'";
    int ret = ZvDoSystemCommandWithDetail(cmd, md5);
    if (ret != 0) {
        // Drops whatever the command printed before it failed, so no partial text is taken for a
        // digest.
        md5->clear();
        ZV_LOG(ZV_LOG_ERROR, ret, "cal file md5 error, cmd: %s", cmd);
        return ret;
    }
    size_t nl = md5->find('\n');
    if (nl != std::string::npos) {
        md5->resize(nl);
    }
    // md5sum marks a name it had to escape (a line break in it) with a leading backslash.
    if (!md5->empty() && (*md5)[0] == '\\') {
        md5->erase(0, 1);
    }
    // A shell pipeline reports the status of its last command, so awk can succeed although md5sum
    // could not read the file. The empty output is what gives that away.
    if (md5->empty()) {
        ZV_LOG(ZV_LOG_ERROR, 1, "file md5 is empty?? cmd: %s", cmd);
        return 1;
    }
    return 0;
}

namespace {

// Shared body of Sha512 and Sha256; function carries the public name for the log. The buffer has
// the size of the larger digest, and wide decides whether 64 or 32 bytes of it are filled and
// turned into 128 or 64 hex characters.
int ShaText(const char* data, int size, std::string* out, bool wide, const char* function) {
    if (data == nullptr || size == 0 || out == nullptr) {
        return 4;
    }
    // The casts to size_t below would turn a negative size into an enormous length, so it has to
    // stop here.
    if (size < 0) {
        ZV_LOG_AS(function, ZV_LOG_ERROR, 6, "allocate the memory buffer error, size: %s, errno: %s", size, ENOMEM);
        return 6;
    }
    unsigned char md[SHA512_DIGEST_LENGTH];
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(data);
    if (wide) {
        SHA512(bytes, static_cast<size_t>(size), md);
    } else {
        SHA256(bytes, static_cast<size_t>(size), md);
    }
    *out = HexText(md, wide ? SHA512_DIGEST_LENGTH : SHA256_DIGEST_LENGTH);
    return 0;
}

}  // namespace

int ZvUtil::Sha512(const char* data, int size, std::string* out) { return ShaText(data, size, out, true, "Sha512"); }

int ZvUtil::Sha256(const char* data, int size, std::string* out) { return ShaText(data, size, out, false, "Sha256"); }

// Runs the bare CRC step without inverting at the start or the end, so the result for one block
// can be passed as crc for the next. A null buffer leaves crc as it was.
unsigned int ZvUtil::EfiCrc32(const void* buf, unsigned long len, unsigned int crc) {
    const unsigned char* p = static_cast<const unsigned char*>(buf);
    if (p == nullptr) {
        return crc;
    }
    for (unsigned long i = 0; i < len; ++i) {
        crc = ZV_CRC32_TABLE.entry[(p[i] ^ crc) & 0xFF] ^ (crc >> 8);
    }
    return crc;
}

// Starting from all ones and inverting the end result gives the common CRC-32: "123456789" yields
// 0xCBF43926, and a length of 0 yields 0.
unsigned int ZvUtil::EfiCrc32Wrapper(const void* buf, unsigned long len) { return ~EfiCrc32(buf, len, 0xFFFFFFFFu); }

// Returns the number of set bits: 13 (binary 1101) gives 3, and -1 gives 32.
int ZvUtil::IncrementalConversion(int value) {
    // Counted as unsigned so a negative value ends too.
    unsigned int bits = static_cast<unsigned int>(value);
    int count = 0;
    while (bits != 0) {
        count += static_cast<int>(bits & 1u);
        bits >>= 1;
    }
    return count;
}
