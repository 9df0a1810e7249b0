// JSON bodies and address texts come from requests: every getter answers a status code, never an
// exception or a write past the caller's arrays.
#include <json/json.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "zv_common/zv_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1 << 16) {
        return 0;
    }
    std::string text(reinterpret_cast<const char*>(data), size);

    std::string value;
    bool flag = false;
    Json::Value member;
    for (const char* key : {"a", "lun_id", "hosts"}) {
        ZvUtil::GetValueInJsonString(text, key, &value);
        ZvUtil::GetBoolValueInJsonString(text, key, &flag);
        ZvUtil::GetJsonArrayInJsonString(text, key, &member);
    }

    // The text split in two: an address and a segment or mask.
    size_t cut = text.find(' ');
    std::string ip = text.substr(0, cut);
    std::string other = cut == std::string::npos ? std::string() : text.substr(cut + 1);
    unsigned short groups[8] = {0};
    ZvUtil::Ipv6ToUint16Array(ip, groups);
    bool matched = false;
    ZvUtil::CheckIpIsMatchedWithIpSegment(ip, other, &matched);
    std::string segment;
    int index = 0;
    ZvUtil::GetNetworkSegment(ip, other, &segment, &index);
    ZvUtil::CheckNetmaskIsIllegel(other);
    ZvUtil::NetmaskStrToNum(other);
    ZvUtil::GetFullIPv6Address(ip);

    std::string out;
    ZvUtil::ZvGbkStringToUtf8String(text, &out);
    ZvUtil::ZvUtf8StringToGBKString(text, &out);
    ZvUtil::ZvUtf8StringToUnicodeString(text, &out);
    return 0;
}
