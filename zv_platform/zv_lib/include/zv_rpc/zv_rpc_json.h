#ifndef ZV_RPC_ZV_RPC_JSON_H
#define ZV_RPC_ZV_RPC_JSON_H

// JSON request bodies declared once. A message type lists its members in ZvJsonMembers<T>:
// the key, and the struct field it fills named by its pointer to member (so a misspelt field
// does not compile), read by the kind of value it holds. One decoder parses a body once and
// fills the members in the list's order, stopping at the first failure with its code: 25 not
// JSON, 28 a required key missing, 119 a value of the wrong kind, 4 a text holding a NUL byte. What was read before a
// failure stays; a list keeps only its whole elements.

#include <json/json.h>

#include <string>
#include <vector>

#include "zv_common/zv_util.h"

enum class ZvJsonParser {
    kObjectRoot,  // the stream reader; a root that is no object is of the wrong kind
    kAnyRoot,     // the stream reader; the members answer for a root that is no object
    kClassic,     // the classic reader, up to the text's first NUL
};

// One member: its key and how it is read into T.
template <class T>
struct ZvJsonMember {
    const char* key;
    int (*read)(const Json::Value& object, const char* key, T* out);
};

// Specialised for every message: static constexpr ZvJsonParser kParser (top-level messages)
// and static constexpr ZvJsonMember<T> kList[].
template <class T>
struct ZvJsonMembers;

// 0, 25 when the text is no JSON (or nests deeper than the reader allows), 119 for a root that
// is no object when the parser asks for one.
int ZvJsonParse(const std::string& text, ZvJsonParser parser, Json::Value* root);

// True when text is JSON and one of its string values holds a NUL byte ("\u0000"): a C call
// would see that value cut short. A text that is no JSON holds none.
bool ZvJsonTextHoldsNul(const std::string& text);

// *whole, when given: how many members were read whole before a failure (all of them on 0).
template <class T>
int ZvJsonReadMembers(const Json::Value& object, T* out, size_t* whole = nullptr) {
    size_t read = 0;
    int code = 0;
    for (const ZvJsonMember<T>& m : ZvJsonMembers<T>::kList) {
        code = m.read(object, m.key, out);
        if (code != 0) {
            break;
        }
        ++read;
    }
    if (whole != nullptr) {
        *whole = read;
    }
    return code;
}

template <class T>
int ZvJsonDecode(const std::string& text, T* out, size_t* whole = nullptr) {
    Json::Value root;
    const int code = ZvJsonParse(text, ZvJsonMembers<T>::kParser, &root);
    if (code != 0) {
        if (whole != nullptr) {
            *whole = 0;
        }
        return code;
    }
    return ZvJsonReadMembers(root, out, whole);
}

// ---- member kinds ----

template <typename>
struct ZvMemberOf;
template <class C, class F>
struct ZvMemberOf<F C::*> {
    typedef C Class;
    typedef F Field;
};

// A required value read as text (numbers and booleans in their text form).
template <auto M>
int ZvJsonText(const Json::Value& object, const char* key, typename ZvMemberOf<decltype(M)>::Class* out) {
    return ZvUtil::GetValueInJsonValue(object, key, &(out->*M));
}

// A value read as text when it is there: missing or null is empty; an array or an object, or a
// member of something that is no object, is of the wrong kind; a text holding a NUL byte is 4.
int ZvJsonReadOptionalText(const Json::Value& object, const char* key, std::string* out);
template <auto M>
int ZvJsonOptionalText(const Json::Value& object, const char* key, typename ZvMemberOf<decltype(M)>::Class* out) {
    return ZvJsonReadOptionalText(object, key, &(out->*M));
}

// A required object with members of its own.
template <auto M>
int ZvJsonObject(const Json::Value& object, const char* key, typename ZvMemberOf<decltype(M)>::Class* out) {
    Json::Value value;
    int code = ZvUtil::GetJsonValueInJsonValue(object, key, &value);
    if (code != 0) {
        return code;
    }
    return value.isObject() ? ZvJsonReadMembers(value, &(out->*M)) : 119;
}

// A required array of objects; an element joins the list once it was read whole.
template <auto M>
int ZvJsonObjectList(const Json::Value& object, const char* key, typename ZvMemberOf<decltype(M)>::Class* out) {
    typedef typename ZvMemberOf<decltype(M)>::Field::value_type Element;
    Json::Value list;
    int code = ZvUtil::GetJsonValueInJsonValue(object, key, &list);
    if (code != 0) {
        return code;
    }
    if (!list.isArray()) {
        return 119;
    }
    for (Json::ArrayIndex i = 0; i < list.size(); ++i) {
        if (!list[i].isObject()) {
            return 119;
        }
        Element element;
        code = ZvJsonReadMembers(list[i], &element);
        if (code != 0) {
            return code;
        }
        (out->*M).push_back(element);
    }
    return 0;
}

// An array whose elements are read as members (null elements included) when it is there:
// missing or null is an empty list.
template <auto M>
int ZvJsonOptionalList(const Json::Value& object, const char* key, typename ZvMemberOf<decltype(M)>::Class* out) {
    typedef typename ZvMemberOf<decltype(M)>::Field::value_type Element;
    if (!object.isObject() && !object.isNull()) {
        return 119;
    }
    const Json::Value& list = object[key];
    if (list.isNull()) {
        return 0;
    }
    if (!list.isArray()) {
        return 119;
    }
    for (const Json::Value& value : list) {
        Element element;
        const int code = ZvJsonReadMembers(value, &element);
        if (code != 0) {
            return code;
        }
        (out->*M).push_back(element);
    }
    return 0;
}

#endif
