#include "zv_storage_log.h"

#define LOG_SOURCE "src/zv_storage/zv_storage_util"

std::string ZvStorageLog::Escape(const std::string& text) {
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7f) {
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 0xf];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

void ZvStorageLog::Write(int level, int code, int line, const char* function, const std::string& format,
                         const std::vector<std::string>& values) {
    std::vector<const char*> texts;
    for (const std::string& value : values) {
        texts.push_back(value.c_str());
    }
    bool located = level != ZV_LOG_DEBUG;
    ZvLog::GetLogger()->WriteLocalLogNewV(level, code, located ? LOG_SOURCE : "", located ? line : 0,
                                          located ? function : "", format, texts);
}
