// Timepoint, deletion and log-message readers of the packet view. Log packets carry their JSON
// body right behind the router header, at 120.
#include <json/json.h>

#include <string>

#include "zv_common/zv_log.h"
#include "zv_netframwork/zv_packet_handler.h"
#include "zv_packet_reading.h"

using zv_packet_reading::Convert;
using zv_packet_reading::ListSize;

namespace {

const char LOG_SOURCE[] = "src/zv_netframwork/zv_packet_handler";

// One log-body key into a field.
template <typename T>
int LogKey(const ZvPacketHandler& view, const std::string& key, T* field) {
    // The lookup fetches text and Convert turns it into the field's type. When the lookup fails
    // the field is not touched, which lets callers treat a key as optional by ignoring the code.
    // Each call parses the log body again.
    std::string text;
    int rc = view.ZvGetLogJsonValueByKey(key, &text);
    if (rc == 0) {
        Convert(text, field);
    }
    return rc;
}

// "description_param": whatever value the key holds, as the library's compact text.
int LogParams(const ZvPacketHandler& view, std::string* field) {
    // The stored text ends with FastWriter's newline, so ["a"] is kept as those five characters
    // plus a line feed, and a JSON null as the word null plus a line feed.
    Json::Value value;
    int rc = view.ZvGetLogJsonArrayByKey("description_param", &value);
    if (rc == 0) {
        Json::FastWriter writer;
        *field = writer.write(value);
    }
    return rc;
}

void LogMissingGfsKey(int code, const std::string& key) {
    ZV_LOG_AS("ZvGetTimepointGFSOpMessage", ZV_LOG_ERROR, code, "failed to get the value by key, key: %s",
              ZvLogPiece(key));
}

}  // namespace

int ZvPacketHandler::ParseLogBody(int line, Json::Value* root) const {
    // A packet that ends at the router header has no body to parse. The test also keeps the
    // subtraction below positive before it is cast to size_t; a packet of 170 bytes leaves 50 to
    // parse.
    if (size_ <= ZV_FRAME_ROUTER_END) {
        return 25;
    }
    if (!zv_packet_reading::ParseBody(buffer_ + ZV_FRAME_ROUTER_END, static_cast<size_t>(size_ - ZV_FRAME_ROUTER_END),
                                      line, root)) {
        return 25;
    }
    return 0;
}

// Codes come in a fixed order: 2 without a packet, 4 for an empty key or null out, 25 for a body
// that is missing or does not parse, and then whatever MemberText returns.
int ZvPacketHandler::ZvGetLogJsonValueByKey(const std::string& key, std::string* out) const {
    if (!HasPacket()) {
        return 2;
    }
    if (key.empty() || out == nullptr) {
        return 4;
    }
    Json::Value root;
    int rc = ParseLogBody(__LINE__, &root);
    if (rc != 0) {
        return rc;
    }
    return zv_packet_reading::MemberText(root, key, out);
}

// Unlike the text lookup, this copies the value out whatever its kind, so despite the name it does
// not insist on an array. LogParams relies on that.
int ZvPacketHandler::ZvGetLogJsonArrayByKey(const std::string& key, Json::Value* out) const {
    if (!HasPacket()) {
        return 2;
    }
    if (key.empty() || out == nullptr) {
        return 4;
    }
    Json::Value root;
    int rc = ParseLogBody(__LINE__, &root);
    if (rc != 0) {
        return rc;
    }
    // The object test shields isMember, which throws on an array or scalar root.
    if (!root.isObject() || !root.isMember(key)) {
        return 28;
    }
    *out = root[key];
    return 0;
}

int ZvPacketHandler::ZvGetSystemLogMsg(ZvSystemLogMessage* record) const {
    int rc = CheckReader(record);
    if (rc != 0) {
        return rc;
    }
    // Read first and on its own, so a body that cannot be parsed is reported here before any field
    // has been changed.
    rc = LogKey(*this, "op_user_uuid", &record->op_user_uuid);
    if (rc != 0) {
        return rc;
    }
    // Optional: the code is dropped, and a body without agent_uuid leaves the field as it was. The
    // notice flag at the end is treated the same way, whereas the keys between them are required
    // and stop the read at the first failure.
    LogKey(*this, "agent_uuid", &record->agent_uuid);
    if ((rc = LogKey(*this, "error_code", &record->error_code)) != 0 ||
        (rc = LogKey(*this, "op_time", &record->op_time)) != 0 ||
        (rc = LogKey(*this, "description_key", &record->description_key)) != 0 ||
        (rc = LogParams(*this, &record->description_param)) != 0 ||
        (rc = LogKey(*this, "log_level", &record->log_level)) != 0) {
        return rc;
    }
    LogKey(*this, "write_to_notice_flag", &record->write_to_notice_flag);
    return 0;
}

// Once CheckReader passes the result is 0, even if the body does not parse and no field was set.
// Callers that must know whether a key was there should preset the field and compare.
int ZvPacketHandler::ZvGetTaskLogMsg(ZvTaskLogMessage* record) const {
    int rc = CheckReader(record);
    if (rc != 0) {
        return rc;
    }
    // Every key is optional: what the body lacks keeps the record's value.
    LogKey(*this, "task_uuid", &record->task_uuid);
    LogKey(*this, "task_name", &record->task_name);
    LogKey(*this, "task_type", &record->task_type);
    LogKey(*this, "op_user_uuid", &record->op_user_uuid);
    LogKey(*this, "module_type", &record->module_type);
    LogKey(*this, "submodule_type", &record->submodule_type);
    LogKey(*this, "error_code", &record->error_code);
    LogKey(*this, "op_time", &record->op_time);
    LogKey(*this, "description_key", &record->description_key);
    LogParams(*this, &record->description_param);
    LogKey(*this, "log_level", &record->log_level);
    LogKey(*this, "running_flag", &record->running_flag);
    LogKey(*this, "write_to_notice_flag", &record->write_to_notice_flag);
    LogKey(*this, "local_task_log_path", &record->local_task_log_path);
    LogKey(*this, "node_uuid", &record->node_uuid);
    LogKey(*this, "storage_uuid", &record->storage_uuid);
    // Task-log documents carry history_uuid, full-task documents task_type and module_type
    // instead. Reading all three as optional lets this one reader take both forms.
    LogKey(*this, "history_uuid", &record->history_uuid);
    return 0;
}

int ZvPacketHandler::ZvGetDeleteBackupTimePointMsg(ZvDeleteBackupTimepointMessage* record) const {
    // Taking a member's address through a null record would be undefined, so null is handed on for
    // ReadList to judge. The other list readers here follow the same pattern.
    return ReadList("timepoint_uuids", record == nullptr ? nullptr : &record->timepoint_uuids);
}

int ZvPacketHandler::ZvGetMarkBackupTimepointMsg(ZvMarkBackupTimepointMessage* record) const {
    return ReadList("timepoint_uuids", record == nullptr ? nullptr : &record->timepoint_uuids);
}

int ZvPacketHandler::ZvGetUnmarkBackupTimepointMsg(ZvUnmarkBackupTimepointMessage* record) const {
    return ReadList("timepoint_uuids", record == nullptr ? nullptr : &record->timepoint_uuids);
}

int ZvPacketHandler::ZvGetCommentBackupTimepointMsg(ZvCommentBackupTimepointMessage* record) const {
    int rc = CheckReader(record);
    if (rc != 0) {
        return rc;
    }
    rc = GetJsonValueByKey("timepoint_uuid", &record->timepoint_uuid);
    if (rc != 0) {
        return rc;
    }
    // By now timepoint_uuid is written, so a failure on remarks returns its code with the record
    // half filled.
    return GetJsonValueByKey("remarks", &record->remarks);
}

int ZvPacketHandler::ZvGetDeleteTaskLogMsg(ZvDeleteTaskLogMessage* record) const {
    return ReadList("id_list", record == nullptr ? nullptr : &record->id_list);
}

int ZvPacketHandler::ZvGetDeleteSystemLogMsg(ZvDeleteSystemLogMessage* record) const {
    return ReadList("id_list", record == nullptr ? nullptr : &record->id_list);
}

int ZvPacketHandler::ZvGetDeleteTaskAlarmMsg(ZvDeleteTaskAlarmMessage* record) const {
    return ReadList("id_list", record == nullptr ? nullptr : &record->id_list);
}

// The four log and alarm deletions all read "id_list" and differ only in record type, so the body
// alone does not tell which deletion was meant.
int ZvPacketHandler::ZvGetDeleteSystemAlarmMsg(ZvDeleteSystemAlarmMessage* record) const {
    return ReadList("id_list", record == nullptr ? nullptr : &record->id_list);
}

int ZvPacketHandler::ZvGetTimepointGFSOpMessage(ZvTimepointGFSOpMessage* record) const {
    if (record == nullptr) {
        return 4;
    }
    int rc = GetJsonValueByKey("timepoint_uuid", &record->timepoint_uuid);
    if (rc != 0) {
        LogMissingGfsKey(rc, "timepoint_uuid");
        return rc;
    }
    Json::Value items;
    Json::ArrayIndex count = 0;
    // ListSize runs only if the key was found, and its count bounds the loop below.
    if ((rc = GetJsonObjByKey("item_list", &items)) != 0 || (rc = ListSize(items, &count)) != 0) {
        return rc;
    }
    // Items are appended to whatever the record's list already holds. If the second of three items
    // lacks flag, the first stays in the list and the code is returned at once.
    for (Json::ArrayIndex i = 0; i < count; ++i) {
        // Each item is completed locally before it is appended, so the list does not receive an
        // item with only one of its fields read.
        ZvTimepointGFSOpFlagItem item;
        if ((rc = zv_packet_reading::Obj(items[i], "level1_type", &item.level1_type)) != 0) {
            LogMissingGfsKey(rc, "level1_type");
            return rc;
        }
        if ((rc = zv_packet_reading::Obj(items[i], "flag", &item.flag)) != 0) {
            LogMissingGfsKey(rc, "flag");
            return rc;
        }
        record->item_list.push_back(item);
    }
    return 0;
}
