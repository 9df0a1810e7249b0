/*
 * Passes already escaped argument strings to the shared logger as C strings and decides by level
 * whether the entry gets a source, line and function.
 */
#include "zv_storage_log.h"

#include "zv_common/zv_log_text.h"

#define LOG_SOURCE "src/zv_storage/zv_storage_util"

std::string ZvStorageLog::Escape(const std::string& text) { return ZvLogText(text); }

void ZvStorageLog::Write(int level, int code, int line, const char* function, const std::string& format,
                         const std::vector<std::string>& values) {
    // These pointers borrow from values, which stays alive until the logger returns.
    std::vector<const char*> texts;
    for (const std::string& value : values) {
        texts.push_back(value.c_str());
    }
    bool located = level != ZV_LOG_DEBUG;
    ZvLog::GetLogger()->WriteLocalLogNewV(level, code, located ? LOG_SOURCE : "", located ? line : 0,
                                          located ? function : "", format, texts);
}
