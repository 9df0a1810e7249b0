#ifndef ZV_NETFRAMWORK_ZV_PACKET_READING_H
#define ZV_NETFRAMWORK_ZV_PACKET_READING_H

// Shared by the packet view's source files: JSON parsing of bodies and the reading conventions of
// the task messages (every scalar read as text, numbers converted from it).

#include <json/json.h>

#include <cstddef>
#include <string>

#include "zv_common/zv_util.h"
#include "zv_netframwork/zv_packet_handler.h"

namespace zv_packet_reading {

// Parses text[0..length) up to its first zero byte. A text that is no JSON (or nests beyond the
// reader's limit) writes the one standard-error line naming the getter's line and gives false.
bool ParseBody(const char* text, size_t length, int line, Json::Value* root);

// The member as text without letting the library throw: 28 for an absent key, a root that is no
// object, or a member that is an array or object.
int MemberText(const Json::Value& root, const std::string& key, std::string* out);

inline void Convert(const std::string& text, std::string* field) { *field = text; }
template <typename T>
void Convert(const std::string& text, T* field) {
    *field = ZvUtil::StrToNum<T>(text);
}

// One top-level key of the view's body into a field.
template <typename T>
int Body(const ZvPacketHandler& view, const std::string& key, T* field) {
    std::string text;
    int rc = view.GetJsonValueByKey(key, &text);
    if (rc == 0) {
        Convert(text, field);
    }
    return rc;
}

// One key of a given object into a field.
template <typename T>
int Obj(const Json::Value& object, const std::string& key, T* field) {
    std::string text;
    int rc = ZvPacketHandler::GetJsonValueByKeyInObj(object, key, &text);
    if (rc == 0) {
        Convert(text, field);
    }
    return rc;
}

// Elements of a list value: 28 for an object, none for a scalar or null.
inline int ListSize(const Json::Value& value, Json::ArrayIndex* count) {
    if (value.isObject()) {
        return 28;
    }
    *count = value.isArray() ? value.size() : 0;
    return 0;
}

}  // namespace zv_packet_reading

#endif
