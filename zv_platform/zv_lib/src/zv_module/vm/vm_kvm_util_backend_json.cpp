// The back-end connection JSON: one Nova object, one Cinder object and the flag is_nova.
#include <json/json.h>

#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "zv_common/zv_util.h"
#include "zv_module/vm/vm_kvm_util.h"

namespace {

// An empty list is written as null; readers take null and [] alike.
Json::Value KeyListValue(const std::vector<KvmVmKeyValueItem>& list) {
    if (list.empty()) {
        return Json::Value(Json::nullValue);
    }
    // Each item becomes its own object, in list order and with repeated keys kept: one item
    // rbd_user/cinder gives [{"key":"rbd_user","value":"cinder"}].
    Json::Value array(Json::arrayValue);
    for (const KvmVmKeyValueItem& item : list) {
        Json::Value entry(Json::objectValue);
        entry["key"] = item.key;
        entry["value"] = item.value;
        array.append(entry);
    }
    return array;
}

// The getters answer 28 for a missing member and 119 for one of the wrong kind (jsoncpp throws
// when a member is looked up in a scalar or an array, or a container is read as text).
int ReadText(const Json::Value& object, const char* key, std::string* out) {
    return ZvUtil::GetValueInJsonValue(object, key, out);
}

// Null, a scalar or an empty object read as an empty list; entries are appended only whole.
int ReadKeyList(const Json::Value& object, std::vector<KvmVmKeyValueItem>* list) {
    Json::Value value;
    // Absent is not the same as empty: without the member the getter's error goes back to the
    // caller, so KeyListValue's null has to be written, not dropped.
    int ret = ZvUtil::GetJsonValueInJsonValue(object, "key_value_list", &value);
    if (ret != 0) {
        return ret;
    }
    // This test must come before the array test, which would otherwise let an object with members
    // pass as an empty list.
    if (value.isObject() && !value.empty()) {
        return 119;
    }
    if (!value.isArray()) {
        return 0;
    }
    for (Json::ArrayIndex i = 0; i < value.size(); ++i) {
        KvmVmKeyValueItem item;
        // Both texts are read into a local item first. If the third entry fails, the first two are
        // already in the list, and the caller gets the error.
        if ((ret = ReadText(value[i], "key", &item.key)) != 0 || (ret = ReadText(value[i], "value", &item.value)) != 0) {
            return ret;
        }
        list->push_back(std::move(item));
    }
    return 0;
}

// Members are read in the order of the chain, and the first failure stops it. On a non-zero result
// nova holds the members read before that point, so it must not be used as a complete record.
int ReadNova(const Json::Value& root, KvmVmNovaBackendItem* nova) {
    Json::Value object;
    int ret = ZvUtil::GetJsonValueInJsonValue(root, "nova_backend_info", &object);
    if (ret != 0 || (ret = ReadText(object, "images_type", &nova->images_type)) != 0 ||
            (ret = ReadKeyList(object, &nova->key_value_list)) != 0 ||
            (ret = ReadText(object, "ceph_config", &nova->ceph_config)) != 0 ||
            (ret = ReadText(object, "ceph_keyring", &nova->ceph_keyring)) != 0 ||
            (ret = ReadText(object, "ceph_fsid", &nova->ceph_fsid)) != 0 ||
            (ret = ReadText(object, "ceph_username", &nova->ceph_username)) != 0 ||
            (ret = ReadText(object, "backend_name", &nova->backend_name)) != 0) {
        return ret;
    }
    return 0;
}

// Works like ReadNova, but there is no ceph_username: for a Cinder disk GetCephConnInfoOfDisk
// takes the user from the rbd_user entry of key_value_list.
int ReadCinder(const Json::Value& root, KvmVmCinderBackendItem* cinder) {
    Json::Value object;
    int ret = ZvUtil::GetJsonValueInJsonValue(root, "cinder_backend_info", &object);
    if (ret != 0 || (ret = ReadText(object, "backend_name", &cinder->backend_name)) != 0 ||
            (ret = ReadText(object, "volume_driver", &cinder->volume_driver)) != 0 ||
            (ret = ReadText(object, "volume_backend_name", &cinder->volume_backend_name)) != 0 ||
            (ret = ReadKeyList(object, &cinder->key_value_list)) != 0 ||
            (ret = ReadText(object, "ceph_config", &cinder->ceph_config)) != 0 ||
            (ret = ReadText(object, "ceph_keyring", &cinder->ceph_keyring)) != 0 ||
            (ret = ReadText(object, "ceph_fsid", &cinder->ceph_fsid)) != 0) {
        return ret;
    }
    return 0;
}

}  // namespace

// The member names must stay the same as those ReadNova looks up, because a missing one makes the
// parse fail. The result carries the keyring text, so it does not belong in a log.
Json::Value KvmUtil::NovaBackendJsonValue(const KvmVmNovaBackendItem& nova) {
    Json::Value value(Json::objectValue);
    value["images_type"] = nova.images_type;
    value["key_value_list"] = KeyListValue(nova.key_value_list);
    value["ceph_config"] = nova.ceph_config;
    value["ceph_keyring"] = nova.ceph_keyring;
    value["ceph_fsid"] = nova.ceph_fsid;
    value["ceph_username"] = nova.ceph_username;
    value["backend_name"] = nova.backend_name;
    return value;
}

// Sets its members in the caller's value and leaves other members there alone. The pointer is used
// unchecked and must lead to a JSON object or null.
void KvmUtil::SetCinderBackendJsonMembers(const KvmVmCinderBackendItem& cinder, Json::Value* value) {
    Json::Value& v = *value;
    v["backend_name"] = cinder.backend_name;
    v["volume_driver"] = cinder.volume_driver;
    v["volume_backend_name"] = cinder.volume_backend_name;
    v["key_value_list"] = KeyListValue(cinder.key_value_list);
    v["ceph_config"] = cinder.ceph_config;
    v["ceph_keyring"] = cinder.ceph_keyring;
    v["ceph_fsid"] = cinder.ceph_fsid;
}

// Both back-end objects are written whatever is_nova says, because the parser demands both.
int KvmUtil::CreateBackendConnParamsJsonString(const KvmVmDisk& disk, std::string* out) {
    if (out == nullptr) {
        return 4;
    }
    Json::Value cinder_value(Json::objectValue);
    SetCinderBackendJsonMembers(disk.cinder_backend_info, &cinder_value);
    Json::Value root(Json::objectValue);
    // Written as a number because the parser converts the member's text to an int and takes 1
    // alone as Nova.
    root["is_nova"] = disk.is_nova ? 1 : 0;
    root["nova_backend_info"] = NovaBackendJsonValue(disk.nova_backend_info);
    root["cinder_backend_info"] = cinder_value;
    // FastWriter puts the document on one line and ends it with a newline, which stays in the
    // string.
    Json::FastWriter writer;
    *out = writer.write(root);
    return 0;
}

// Fills info step by step, so after an error it may be partly set. Key lists are appended to and
// never cleared here: parsing twice into the same info would double their entries.
int KvmUtil::ParseBackendConnParamsJsongString(const std::string& json, KvmBackendConnInfo* info) {
    if (info == nullptr || json.empty()) {
        return 4;
    }
    Json::Value root;
    try {
        Json::CharReaderBuilder builder;
        std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
        std::string errors;
        // The parser's error text stays in this function; the caller learns just the 25.
        if (!reader->parse(json.data(), json.data() + json.size(), &root, &errors)) {
            return 25;
        }
    } catch (const std::exception&) {
        return 25;  // nesting beyond the reader's limit
    }
    // Past this point the document is JSON: a member of the wrong kind answers 119.
    std::string is_nova;
    int ret = ReadText(root, "is_nova", &is_nova);
    if (ret != 0) {
        return ret;
    }
    info->is_nova = ZvUtil::StrToNum<int>(is_nova) == 1;
    if ((ret = ReadNova(root, &info->nova_backend_info)) != 0) {
        return ret;
    }
    return ReadCinder(root, &info->cinder_backend_info);
}

// The first match wins, so a later duplicate key is never seen. On a miss *value keeps what it
// held; GetCephConnInfoOfDisk ignores the 1 and tests the string for empty instead.
int KvmUtil::GetKvmValueByKey(const std::vector<KvmVmKeyValueItem>& list, const std::string& key,
                              std::string* value) {
    if (value == nullptr) {
        return 4;
    }
    for (const KvmVmKeyValueItem& item : list) {
        if (item.key == key) {
            *value = item.value;
            return 0;
        }
    }
    return 1;
}
