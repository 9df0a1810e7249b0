// Text helpers and the log-format splice take text from requests, tools and images:
// none may crash, and the coding pairs must round-trip.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "zv_common/zv_log.h"
#include "zv_common/zv_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    // The cut lies between 0 and size, so either half can be empty: with four bytes starting with
    // 'a' (97), 97 % 5 = 2 splits them two and two. Empty input must not read data[0].
    size_t cut = size == 0 ? 0 : data[0] % (size + 1);
    std::string left = text.substr(0, cut);
    std::string right = text.substr(cut);

    ZvUtil::BaseName(text);
    ZvUtil::DirName(text);
    ZvUtil::EraseRightSlash(text);
    ZvUtil::EraseRepeatSlash(text);
    ZvUtil::Trim(text);
    ZvUtil::UrlDecode(text);
    if (ZvUtil::UrlDecode(ZvUtil::UrlEncode(text)) != text) {
        abort();
    }

    std::vector<std::string> pieces;
    if (ZvUtil::SplitStringByPattern(right, left, pieces)) {
        for (const auto& piece : pieces) {
            if (piece.empty()) {
                abort();
            }
        }
    }
    int count = 0;
    ZvUtil::GetPatternNum(right, left, &count);
    // The replacement contains the pattern itself, "ab" becoming "<ab>", so a replacer that
    // searched its own output again would never finish.
    if (!left.empty() && left.size() < 4) {
        ZvUtil::ReplaceStringAllDistinct(right, left, "<" + left + ">");
    }

    ZvUtil::StrToNum<int>(text);
    ZvUtil::StrToNum<unsigned long>(text);
    ZvUtil::StrToNum<double>(text);

    // Keeps left only up to its first NUL byte, so both calls below get the same argument text.
    std::string a = left.c_str();
    ZvLog::CreateLogStr(right, a.c_str(), nullptr, "x");
    ZvLog::CreateLogStr(text, a);
    return 0;
}
