/*
 * Reads settings from an XML file and passes them to a handler as pairs of tag and value.
 * LoadConfigFile uses ParseElem as that handler and lets CheckVarValidity decide the result once
 * reading is over.
 */
#include "zv_common/zv_config_interface.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <iostream>

#include "zv_common/zv_file.h"
#include "zv_common/zv_markup.h"

bool ZvConfigInterface::LoadConfigFile(std::string path) {
    if (path.empty()) {
        std::cerr << "invliad parameter in " << "LoadConfigFile" << ":" << 39 << std::endl;
        return false;
    }
    if (ZvFile::FileExist(path) != 0) {
        std::cerr << "config file " << path << " not exist in " << "LoadConfigFile" << ":" << 48 << std::endl;
        return false;
    }
    // A file that is not XML simply holds no settings; the validity check judges that.
    ReadSettings(path, [this](std::string tag, std::string value) { return ParseElem(tag, value); });
    return CheckVarValidity();
}

void ZvConfigInterface::ReadSettings(const std::string& path,
                                     const std::function<bool(std::string, std::string)>& take) {
    ZvMarkup markup;
    markup.Load(path);
    markup.ResetPos();
    // Enters the first top-level element; the loop then walks through its direct children in
    // order.
    if (markup.FindElem() && markup.IntoElem()) {
        while (markup.FindElem()) {
            std::string value = markup.GetData();
            std::string tag = markup.GetTagName();
            if (!take(tag, value)) {
                break;
            }
        }
    }
}

// Limits values to the int range, so 3000000000 gives INT_MAX instead of a wrapped negative
// number. Text without leading digits gives 0.
int ZvConfigInterface::AtoiClamped(const std::string& text) {
    errno = 0;
    long value = strtol(text.c_str(), nullptr, 10);
    if (value > INT_MAX) {
        return INT_MAX;
    }
    if (value < INT_MIN) {
        return INT_MIN;
    }
    return static_cast<int>(value);
}
