#include "zv_rpc/zv_rpc_json.h"

#include <cstring>
#include <exception>
#include <sstream>

int ZvJsonParse(const std::string& text, ZvJsonParser parser, Json::Value* root) {
    try {
        if (parser == ZvJsonParser::kClassic) {
            return ZvUtil::ParseJson(text, root) ? 0 : 25;
        }
        Json::CharReaderBuilder builder;
        std::string errors;
        std::istringstream in(text);
        if (!Json::parseFromStream(builder, in, root, &errors)) {
            return 25;
        }
    } catch (const std::exception&) {
        return 25;  // nesting deeper than the reader allows
    }
    return parser == ZvJsonParser::kObjectRoot && !root->isObject() ? 119 : 0;
}

int ZvJsonReadOptionalText(const Json::Value& object, const char* key, std::string* out) {
    if (!object.isObject() && !object.isNull()) {
        return 119;
    }
    const Json::Value& value = object[key];
    if (value.isArray() || value.isObject()) {
        return 119;
    }
    out->assign(value.asString());
    return 0;
}
