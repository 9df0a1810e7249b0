// Addresses, JSON getters and text encodings.
#include <arpa/inet.h>
#include <iconv.h>
#include <json/json.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <sstream>
#include <string>
#include <vector>

#include "zv_common/zv_log.h"
#include "zv_common/zv_log_text.h"
#include "zv_common/zv_util.h"
#include "zv_common/zv_log_text.h"

namespace {

const char LOG_SOURCE[] = "src/zv_common/zv_util";

// function is the name of the getter that was called, so the log entry points to it and not to
// this helper.
void LogMissingKey(const std::string& key, const char* function) {
    ZV_LOG_AS(function, ZV_LOG_ERROR, 28, "key is not exist error, key:%s", ZvLogPiece(key));
}

// jsoncpp throws where a value has the wrong kind (an array read as text, a string as a boolean,
// a member looked up in an array); that is a bad request, never a reason to end the process.
int LogWrongKind(const std::string& key, const std::exception& e, const char* function) {
    ZV_LOG_AS(function, ZV_LOG_ERROR, 119, "json value of a wrong type, key: %s, error: %s", ZvLogPiece(key),
              ZvLogPiece(e.what()));
    return 119;
}

}  // namespace

// root must not be null. After a false return its content must not be used.
bool ZvUtil::ParseJson(const std::string& json, Json::Value* root) {
    try {
        Json::Reader reader;
        // The length comes from strlen, so parsing stops at the first NUL byte in json.
        const char* begin = json.c_str();
        return reader.parse(begin, begin + strlen(begin), *root, true);
    } catch (const std::exception&) {
        return false;  // nesting deeper than the reader's limit
    }
}

// jsoncpp turns simple values into text: 5 gives "5", true gives "true" and null gives an empty
// string. An array or object throws and ends as 119.
int ZvUtil::GetValueInJsonValue(const Json::Value& root, const std::string& key, std::string* value) {
    if (key.empty() || value == nullptr) {
        return 4;
    }
    try {
        // Asked first because reading a missing key yields a null value, which asString would turn
        // into an empty string. A null root has no members and gives 28, while an array or text as
        // root throws.
        if (!root.isMember(key)) {
            LogMissingKey(key, "GetValueInJsonValue");
            return 28;
        }
        std::string text = root[key].asString();
        // "\u0000" decodes to a NUL: every C call past here would see a shorter text than the checks.
        if (text.find('\0') != std::string::npos) {
            ZV_LOG_AS("GetValueInJsonValue", ZV_LOG_ERROR, 4, "json text holds a NUL byte, key: %s",
                      key);
            return 4;
        }
        // Reached only after the checks, so value is unchanged on failure.
        value->swap(text);
    } catch (const std::exception& e) {
        return LogWrongKind(key, e, "GetValueInJsonValue");
    }
    return 0;
}

// Numbers convert too, with 0 as false and other integers as true, and null reads as false. The
// text "true" is not converted: it throws and gives 119.
int ZvUtil::GetBoolValueInJsonValue(const Json::Value& root, const std::string& key, bool* value) {
    if (key.empty() || value == nullptr) {
        return 4;
    }
    try {
        if (!root.isMember(key)) {
            LogMissingKey(key, "GetBoolValueInJsonValue");
            return 28;
        }
        *value = root[key].asBool();
    } catch (const std::exception& e) {
        return LogWrongKind(key, e, "GetBoolValueInJsonValue");
    }
    return 0;
}

// The subtree is copied, so value stays valid after root is gone. It may be of any JSON kind.
int ZvUtil::GetJsonValueInJsonValue(const Json::Value& root, const std::string& key, Json::Value* value) {
    if (key.empty() || value == nullptr) {
        return 4;
    }
    try {
        if (!root.isMember(key)) {
            LogMissingKey(key, "GetJsonValueInJsonValue");
            return 28;
        }
        *value = root[key];
    } catch (const std::exception& e) {
        return LogWrongKind(key, e, "GetJsonValueInJsonValue");
    }
    return 0;
}

// Parsing comes before the argument checks of GetValueInJsonValue, so text that is not JSON gives
// 25 even when key is empty.
int ZvUtil::GetValueInJsonString(const std::string& json, const std::string& key, std::string* value) {
    Json::Value root;
    if (!ParseJson(json, &root)) {
        return 25;
    }
    return GetValueInJsonValue(root, key, value);
}

int ZvUtil::GetBoolValueInJsonString(const std::string& json, const std::string& key, bool* value) {
    Json::Value root;
    if (!ParseJson(json, &root)) {
        return 25;
    }
    return GetBoolValueInJsonValue(root, key, value);
}

// The member is copied whatever its kind, so a caller that needs an array has to test isArray()
// itself. Unlike the other string getters, this one checks its arguments before it parses.
int ZvUtil::GetJsonArrayInJsonString(const std::string& json, const std::string& key, Json::Value* value) {
    if (key.empty() || value == nullptr) {
        return 4;
    }
    Json::Value root;
    if (!ParseJson(json, &root)) {
        return 25;
    }
    try {
        if (!root.isMember(key)) {
            LogMissingKey(key, "GetJsonArrayInJsonString");
            return 28;
        }
        *value = root[key];
    } catch (const std::exception& e) {
        return LogWrongKind(key, e, "GetJsonArrayInJsonString");
    }
    return 0;
}

// ---- IPv4 ----

namespace {

std::string Ipv4Text(unsigned int host_order) {
    struct in_addr addr;
    addr.s_addr = htonl(host_order);
    char buf[INET_ADDRSTRLEN] = {0};
    if (inet_ntop(AF_INET, &addr, buf, sizeof(buf)) == nullptr) {
        return std::string();
    }
    return buf;
}

// Returns host byte order, so the masks and shifts in this file work on the leading bits.
// inet_addr answers text it cannot read with all ones, which makes such text look the same as
// 255.255.255.255.
unsigned int Ipv4Number(const std::string& ip) { return ntohl(inet_addr(ip.c_str())); }

// Four dot-separated parts read with atoi; false for any other number of parts.
bool FourParts(const std::string& text, std::vector<std::string>* parts, int numbers[4]) {
    ZvUtil::SplitStringByPattern(text, ".", *parts);
    if (parts->size() != 4) {
        return false;
    }
    // atoi gives 0 for a part without digits, and nothing limits a part to 255. The original text
    // stays in parts for callers that print it.
    for (int i = 0; i < 4; ++i) {
        numbers[i] = atoi((*parts)[i].c_str());
    }
    return true;
}

}  // namespace

std::string ZvUtil::NetmaskNumToStr(int length) {
    // Handled apart because shifting a 32-bit value by 32 is undefined. For a length of 24 the
    // last line shifts by 8 and gives 255.255.255.0.
    if (length <= 0) {
        return Ipv4Text(0);
    }
    if (length >= 32) {
        return Ipv4Text(0xFFFFFFFFu);
    }
    return Ipv4Text(0xFFFFFFFFu << (32 - length));
}

int ZvUtil::NetmaskStrToNum(const std::string& mask) {
    unsigned int num = Ipv4Number(mask);
    int ones = 0;
    while (ones < 32 && (num & (0x80000000u >> ones)) != 0) {
        ++ones;
    }
    return ones;
}

int ZvUtil::IpToNum(const std::string& ip, unsigned int* num) {
    if (ip.empty() || num == nullptr) {
        return 4;
    }
    *num = Ipv4Number(ip);
    return 0;
}

int ZvUtil::NumToIp(unsigned int num, std::string* ip) {
    if (ip == nullptr) {
        return 4;
    }
    *ip = Ipv4Text(num);
    return 0;
}

bool ZvUtil::CheckNetmaskIsIllegel(const std::string& mask) {
    std::vector<std::string> parts;
    int numbers[4];
    if (!FourParts(mask, &parts, numbers)) {
        return true;
    }
    std::string bits;
    for (int n : numbers) {
        // Writes the low eight bits of each part, highest first, so that "01" is also found across
        // the border of two parts.
        for (int b = 7; b >= 0; --b) {
            bits += ((n >> b) & 1) != 0 ? '1' : '0';
        }
    }
    return bits.find("01") != std::string::npos;
}

int ZvUtil::GetNetworkSegment(std::string ip, std::string mask, std::string* segment, int* index) {
    if (ip.empty() || mask.empty() || segment == nullptr || index == nullptr) {
        return 4;
    }
    std::vector<std::string> ip_parts;
    std::vector<std::string> mask_parts;
    int ip_num[4];
    int mask_num[4];
    if (!FourParts(ip, &ip_parts, ip_num) || !FourParts(mask, &mask_parts, mask_num)) {
        return 4;
    }
    int k = -1;
    // Stops at the first octet that is neither 0 nor 255, or at a 255 directly before a 0. A mask
    // of four 255s meets neither case and ends at index 3 through the last branch.
    for (int i = 0; i < 4 && k < 0; ++i) {
        if (mask_num[i] != 0 && mask_num[i] != 255) {
            k = i;
        } else if (i < 3 && mask_num[i] == 255 && mask_num[i + 1] == 0) {
            k = i;
        } else if (mask_num[3] == 255) {
            k = 3;
        }
    }
    if (k < 0) {
        // The all-zero mask: everything is one network.
        *segment = "0.0.0.0";
        *index = 0;
        return 0;
    }
    std::string text;
    for (int i = 0; i < k; ++i) {
        // With a mask that has no gaps, the octets before k are fully covered, so their text is
        // copied as it was written.
        text += ip_parts[i] + ".";
    }
    text += NumToStr(ip_num[k] & mask_num[k]);
    for (int i = k + 1; i < 4; ++i) {
        text += ".0";
    }
    *segment = text;
    *index = k;
    return 0;
}

// ---- IPv6 ----

std::string ZvUtil::GetFullIPv6Address(const std::string& ip) {
    // The number of colons tells how many groups "::" stands for. "fe80::1" has two, so 8 - 2 = 6
    // groups of zeros go in, and with fe80 and 1 that makes eight.
    size_t colons = 0;
    for (char c : ip) {
        if (c == ':') {
            ++colons;
        }
    }
    size_t pair = ip.find("::");
    // Without "::" nothing was shortened, and the text is returned unchanged.
    if (pair == std::string::npos) {
        return ip;
    }
    std::string full = ip.substr(0, pair + 1);
    // Counted as signed, so more than eight colons add no group instead of wrapping round to a
    // huge count.
    for (long i = 0; i < 8 - static_cast<long>(colons); ++i) {
        full += "0000:";
    }
    full += ip.substr(pair + 2);
    return full;
}

// groups must have room for eight entries. Only as many are written as the text has fields, so the
// caller should zero the array first, as CheckIpIsMatchedWithIpSegment does.
int ZvUtil::Ipv6ToUint16Array(const std::string& ip, unsigned short* groups) {
    if (ip.empty() || groups == nullptr) {
        return 4;
    }
    try {
        std::vector<std::string> fields;
        SplitStringByPattern(GetFullIPv6Address(ip), ":", fields);
        if (fields.size() > 8) {
            // The caller's array has eight entries: never write past them.
            ZV_LOG_AS("Ipv6ToUint16Array", ZV_LOG_ERROR, 339,
                      "too many groups, can't parse the ipv6 to Uint16Array, result: %s", ip);
            return 339;
        }
        for (size_t i = 0; i < fields.size(); ++i) {
            // Each field is read as hex into a host-order number, so "fe80" becomes 0xFE80. A
            // field that is empty or does not start with a hex digit gives 0, and one too large
            // for 16 bits gives 0xFFFF.
            std::istringstream in(fields[i]);
            unsigned short value = 0;
            in >> std::hex >> value;
            groups[i] = value;
        }
    } catch (const std::exception& e) {
        ZV_LOG_AS("Ipv6ToUint16Array", ZV_LOG_ERROR, 339,
                  "exception: %s, can't parse the ipv6 to Uint16Array, result: %s", ZvLogPiece(e.what()), ip);
        return 339;
    }
    return 0;
}

namespace {

// Compares group by group, with a partial mask for the last one. A prefix of 20 compares the first
// group under 0xFFFF and the second under 0xF000, and a prefix of 0 matches every address.
bool SameLeadingBits(const unsigned short a[8], const unsigned short b[8], unsigned int prefix) {
    if (prefix > 128) {
        prefix = 128;
    }
    for (int i = 0; i < 8 && prefix > 0; ++i) {
        unsigned int take = prefix >= 16 ? 16 : prefix;
        unsigned int mask = (0xFFFFu << (16 - take)) & 0xFFFFu;
        if ((a[i] & mask) != (b[i] & mask)) {
            return false;
        }
        prefix -= take;
    }
    return true;
}

}  // namespace

// The address before the slash decides the family: if inet_pton reads it as IPv4, both sides are
// compared as 32-bit numbers, otherwise both are expanded to eight groups. matched is written only
// when 0 is returned.
int ZvUtil::CheckIpIsMatchedWithIpSegment(const std::string& ip, std::string segment, bool* matched) {
    if (ip.empty() || segment.empty() || matched == nullptr) {
        return 4;
    }
    size_t slash = segment.find('/');
    if (slash == std::string::npos || slash == 0 || slash + 1 == segment.size()) {
        ZV_LOG_AS("CheckIpIsMatchedWithIpSegment", ZV_LOG_ERROR, 613,
                  "ip segment format is invalid error, ip: %s, ip_segment: %s", ip, segment);
        return 613;
    }
    std::string base = segment.substr(0, slash);
    unsigned int prefix = StrToNum<unsigned int>(segment.substr(slash + 1));
    struct in_addr v4;
    if (inet_pton(AF_INET, base.c_str(), &v4) == 1) {
        unsigned int bits = prefix > 32 ? 32 : prefix;
        unsigned int mask = bits == 0 ? 0 : 0xFFFFFFFFu << (32 - bits);
        *matched = (Ipv4Number(base) & mask) == (Ipv4Number(ip) & mask);
        return 0;
    }
    // Zeroed because a text with fewer than eight fields leaves the remaining entries unwritten.
    unsigned short seg_groups[8] = {0};
    unsigned short ip_groups[8] = {0};
    int ret = Ipv6ToUint16Array(base, seg_groups);
    if (ret != 0) {
        ZV_LOG_AS("CheckIpIsMatchedWithIpSegment", ZV_LOG_ERROR, ret,
                  "failed to convert from network segment address to uint16 array, ip: %s, seg: %s", ip, segment);
        return ret;
    }
    ret = Ipv6ToUint16Array(ip, ip_groups);
    if (ret != 0) {
        ZV_LOG_AS("CheckIpIsMatchedWithIpSegment", ZV_LOG_ERROR, ret,
                  "failed to convert from ip address to uint16 array, ip: %s, seg: %s", ip, segment);
        return ret;
    }
    *matched = SameLeadingBits(seg_groups, ip_groups, prefix);
    return 0;
}

// ---- text encodings ----

namespace {

const size_t kIconvBufferSize = 4096;
// Each escape is six characters, and the escape text must fit the same 4096-byte limit.
const size_t kMaxEscapes = 682;

// One iconv pass over at most 4096 input bytes into at most 4095 output bytes; false on any failure.
bool Convert(const char* to, const char* from, const std::string& text, std::string* out) {
    if (text.size() > kIconvBufferSize) {
        return false;
    }
    iconv_t cd = iconv_open(to, from);
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        return false;
    }
    // iconv takes a pointer to non-const input, hence the copy.
    std::vector<char> in_buf(text.begin(), text.end());
    std::vector<char> out_buf(kIconvBufferSize, 0);
    char* in_ptr = in_buf.data();
    size_t in_left = in_buf.size();
    char* out_ptr = out_buf.data();
    size_t out_left = out_buf.size();
    size_t r = iconv(cd, &in_ptr, &in_left, &out_ptr, &out_left);
    // Closed before the result is judged, so both returns below are free of the handle.
    iconv_close(cd);
    size_t produced = out_buf.size() - out_left;
    // A result of -1 covers invalid input, a character cut off at the end and a full output
    // buffer. out is assigned only after a complete conversion, so no partial text gets out; empty
    // input succeeds with empty output.
    if (r == static_cast<size_t>(-1) || in_left != 0 || produced >= kIconvBufferSize) {
        return false;
    }
    out->assign(out_buf.data(), produced);
    return true;
}

}  // namespace

// Text can grow here: a two-byte GBK character often needs three bytes in UTF-8. 1365 such
// characters give 4095 bytes and just fit, while one more fails with 1 although the input is far
// below its limit.
int ZvUtil::ZvGbkStringToUtf8String(std::string text, std::string* out) {
    if (out == nullptr) {
        return 4;
    }
    std::string converted;
    if (!Convert("UTF-8", "GBK", text, &converted)) {
        return 1;
    }
    *out = converted.c_str();  // a text: it ends at its first NUL
    return 0;
}

// Works under the same limits as ZvGbkStringToUtf8String. With glibc, a character that GBK does
// not contain makes the whole conversion fail with 1.
int ZvUtil::ZvUtf8StringToGBKString(std::string text, std::string* out) {
    if (out == nullptr) {
        return 4;
    }
    std::string converted;
    if (!Convert("GBK", "UTF-8", text, &converted)) {
        return 1;
    }
    *out = converted.c_str();
    return 0;
}

int ZvUtil::ZvUtf8StringToUnicodeString(std::string text, std::string* out) {
    if (out == nullptr) {
        return 4;
    }
    std::string units;
    // Two bytes make one unit, so size / 2 is the number of escapes. 682 of them take 4092
    // characters, and 683 would take 4098.
    if (!Convert("UCS-2BE", "UTF-8", text, &units) || units.size() / 2 > kMaxEscapes) {
        return 1;
    }
    std::string escaped;
    char buf[8];
    // Big-endian units have the high byte first, so printing the bytes in order gives the four
    // digits. The six characters and the NUL fit into buf.
    for (size_t i = 0; i + 1 < units.size(); i += 2) {
        snprintf(buf, sizeof(buf), "\\u%02x%02x", static_cast<unsigned char>(units[i]),
                 static_cast<unsigned char>(units[i + 1]));
        escaped += buf;
    }
    *out = escaped;
    return 0;
}

int ZvUtil::ZvMultiStringToWideString(std::string text, wchar_t** wide, int* length) {
    return text.empty() || wide == nullptr || length == nullptr ? 4 : 0;
}

int ZvUtil::ZvMultiStringToWideString(std::string text, std::wstring* wide) {
    return text.empty() || wide == nullptr ? 4 : 0;
}

int ZvUtil::ZvMultiStringToWideStringAnsi(std::string text, std::wstring* wide) {
    return text.empty() || wide == nullptr ? 4 : 0;
}

int ZvUtil::ZvWideStringToMultiString(const wchar_t* wide, int, std::string* text) {
    return wide == nullptr || text == nullptr ? 4 : 0;
}

int ZvUtil::ZvWideStringToMultiStringAnsi(const wchar_t* wide, int, std::string* text) {
    return wide == nullptr || text == nullptr ? 4 : 0;
}

// Takes over a buffer that must come from new[]. The caller's pointer is not reset and must not be
// used afterwards, and null is answered with 4.
int ZvUtil::ZvFreeWideString(wchar_t* wide) {
    if (wide == nullptr) {
        return 4;
    }
    delete[] wide;  // wide buffers are arrays
    return 0;
}
