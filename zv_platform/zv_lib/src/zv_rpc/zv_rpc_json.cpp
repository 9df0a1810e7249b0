/*
 * Wraps JsonCpp parsing and text access so that problems come back as codes: 25 for text that does
 * not parse, 119 for a value of the wrong shape, 4 for a string with an embedded NUL.
 * ZvJsonTextHoldsNul joins the two halves: it parses a text and then searches the resulting tree
 * for such strings.
 */
#include "zv_rpc/zv_rpc_json.h"

#include <cstring>
#include <exception>
#include <sstream>

#include "zv_common/zv_log.h"

#define LOG_SOURCE "src/zv_rpc/zv_rpc_json"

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
    // The root's type matters only to the object-root parser; the others accept an array or a
    // plain value too.
    return parser == ZvJsonParser::kObjectRoot && !root->isObject() ? 119 : 0;
}

int ZvJsonReadOptionalText(const Json::Value& object, const char* key, std::string* out) {
    if (!object.isObject() && !object.isNull()) {
        return 119;
    }
    // A missing key, or a null object, reads as a null value, whose text is empty; that makes the
    // field optional.
    const Json::Value& value = object[key];
    if (value.isArray() || value.isObject()) {
        return 119;
    }
    std::string text = value.asString();
    if (text.find('\0') != std::string::npos) {
        ZV_LOG_AS("ZvJsonReadOptionalText", ZV_LOG_ERROR, 4, "json text holds a NUL byte, key: %s",
                  std::string(key));
        return 4;
    }
    // out is touched only on success.
    out->swap(text);
    return 0;
}

namespace {

bool HoldsNul(const Json::Value& value) {
    if (value.isString()) {
        const char* begin = nullptr;
        const char* end = nullptr;
        // The begin and end pointers cover the full string, so a NUL in the middle does not hide
        // what follows.
        return value.getString(&begin, &end) && std::memchr(begin, '\0', static_cast<size_t>(end - begin)) != nullptr;
    }
    if (value.isArray() || value.isObject()) {
        for (const Json::Value& member : value) {
            if (HoldsNul(member)) {
                return true;
            }
        }
    }
    return false;
}

}  // namespace

bool ZvJsonTextHoldsNul(const std::string& text) {
    Json::Value root;
    // Text that fails to parse yields false.
    return ZvJsonParse(text, ZvJsonParser::kAnyRoot, &root) == 0 && HoldsNul(root);
}
