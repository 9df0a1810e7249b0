#include "zv_common/zv_config_interface.h"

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
    ZvMarkup markup;
    markup.Load(path);
    markup.ResetPos();
    if (markup.FindElem() && markup.IntoElem()) {
        while (markup.FindElem()) {
            std::string value = markup.GetData();
            std::string tag = markup.GetTagName();
            if (!ParseElem(tag, value)) {
                break;
            }
        }
    }
    return CheckVarValidity();
}
