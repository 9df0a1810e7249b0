#ifndef ZV_COMMON_ZV_UTIL_H
#define ZV_COMMON_ZV_UTIL_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace Json {
class Value;
}
class ZvBitmap;

// General static functions used everywhere; no state, no instances.
class ZvUtil {
public:
    // ---- strings, numbers, paths, sleeps, memory, shell quoting ----

    // The one quoting form for values spliced into a /bin/sh command line: the value in single
    // quotes, each ' inside written as '\''. The shell reads the result back as exactly the value.
    static std::string ShellQuote(const std::string& value);

    // ---- end strings ----

    // ---- shell execution and host facts ----

    // ---- end shell ----

    // ---- identifiers and digests ----

    // ---- end identifiers ----

    // ---- addresses, JSON getters, text encodings ----

    // One member of a JSON object. 4 for an empty key or a null output, 28 when the member is
    // missing (logged), 119 when the member cannot be converted to the asked kind, 0 otherwise.
    static int GetValueInJsonValue(const Json::Value& root, const std::string& key, std::string* value);
    static int GetBoolValueInJsonValue(const Json::Value& root, const std::string& key, bool* value);
    static int GetJsonValueInJsonValue(const Json::Value& root, const std::string& key, Json::Value* value);
    // The same on a JSON text read up to its first NUL; 25 when it does not parse.
    static int GetValueInJsonString(const std::string& json, const std::string& key, std::string* value);
    static int GetBoolValueInJsonString(const std::string& json, const std::string& key, bool* value);
    static int GetJsonArrayInJsonString(const std::string& json, const std::string& key, Json::Value* value);

    // IPv4 numbers are host order, the first dotted part in the most significant byte.
    static std::string NetmaskNumToStr(int length);
    static int NetmaskStrToNum(const std::string& mask);
    static int IpToNum(const std::string& ip, unsigned int* num);
    static int NumToIp(unsigned int num, std::string* ip);
    // The text with its first "::" widened by "0000:" groups to eight fields.
    static std::string GetFullIPv6Address(const std::string& ip);
    // Fills at most eight entries of groups (the caller's array of eight, zero-filled).
    static int Ipv6ToUint16Array(const std::string& ip, unsigned short* groups);
    // segment is "base/prefix"; 613 when it has no usable "/".
    static int CheckIpIsMatchedWithIpSegment(const std::string& ip, std::string segment, bool* matched);
    static int GetNetworkSegment(std::string ip, std::string mask, std::string* segment, int* index);
    static bool CheckNetmaskIsIllegel(const std::string& mask);

    // GBK <-> UTF-8 and UTF-8 -> "\uXXXX" escapes of its UCS-2 units, through iconv; 1 on any
    // conversion failure or an input or result beyond the 4096-byte limits.
    static int ZvGbkStringToUtf8String(std::string text, std::string* out);
    static int ZvUtf8StringToGBKString(std::string text, std::string* out);
    static int ZvUtf8StringToUnicodeString(std::string text, std::string* out);
    // Wide-character conversions convert nothing on this platform; they only check arguments.
    static int ZvMultiStringToWideString(std::string text, wchar_t** wide, int* length);
    static int ZvMultiStringToWideString(std::string text, std::wstring* wide);
    static int ZvMultiStringToWideStringAnsi(std::string text, std::wstring* wide);
    static int ZvWideStringToMultiString(const wchar_t* wide, int length, std::string* text);
    static int ZvWideStringToMultiStringAnsi(const wchar_t* wide, int length, std::string* text);
    static int ZvFreeWideString(wchar_t* wide);

    // ---- end addresses ----

    // ---- bitmap conversion and the zero-cluster digest ----

    // Sets bits of dst (initialised with at least dst_bits bits) from src: groups of source bits
    // OR-ed into one, or one source bit spread over a group. 4 for bad arguments, 498 when neither
    // count is a multiple of the other; dst is untouched on failure.
    static int ConvertBitmap(unsigned long src_bits, ZvBitmap* src, unsigned long dst_bits, ZvBitmap* dst);
    // The MD5 text of block_size zero bytes for the sizes 2^14 .. 2^23; 4 for any other size.
    static int GetDefaultZeroMd5(unsigned int block_size, std::string* md5);

    // ---- end bitmap conversion ----

    // ---- INI-style files ----

    // Readers see each line with every blank and tab removed ("[ DEFAULT ]" is "[DEFAULT]") and skip
    // "#" comments; keys match exactly. They append to the lists. A missing file reads as empty;
    // an existing file that cannot be read gives 86.
    static int GetConfigLineList(const std::string& path, std::vector<std::string>* lines);
    static int GetConfigSectionList(const std::string& path, std::vector<std::string>* sections);
    static int GetConfigKeyValueListOfSection(const std::string& path, const std::string& section,
                                              std::vector<std::string>* lines);
    static int GetConfigKeyListOfSection(const std::string& path, const std::string& section,
                                         std::vector<std::string>* keys);
    // 1 when the section or the key is missing.
    static int GetConfigValueOfKeyInSection(const std::string& path, const std::string& section,
                                            const std::string& key, std::string* value);
    // The value on the last line of the whole file with this key; empty when there is none.
    static int GetConfigValueOfKey(const std::string& path, const std::string& key, std::string* value);
    // Writers keep every other byte of the file and replace it atomically, keeping its mode and owner.
    static int SetConfigSection(const std::string& path, const std::string& section);
    // 1 when the section is missing (nothing written).
    static int SetConfigValueOfKeyInSection(const std::string& path, const std::string& section,
                                            const std::string& key, const std::string& value);
    static int DelConfigSection(const std::string& path, const std::string& section);

    // ---- end INI ----

    // ---- mounts, exports, downloads, certificate fingerprints, web data ----

    // ---- end mounts ----
};

#endif
