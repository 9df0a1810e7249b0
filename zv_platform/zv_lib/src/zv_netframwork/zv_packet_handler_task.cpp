// Task-message readers of the packet view: backup, recovery, export and backup-copy tasks and the
// strategies they nest. A required key that fails ends a reader with its code; an optional one is
// skipped. Nothing here logs or prints, except the one line for an absent reserved strategy.
#include <json/json.h>

#include <cstdio>
#include <string>

#include "zv_common/zv_base64.h"
#include "zv_common/zv_util.h"
#include "zv_netframwork/zv_packet_handler.h"
#include "zv_packet_reading.h"

using zv_packet_reading::Body;
using zv_packet_reading::ListSize;
using zv_packet_reading::Obj;

namespace {

// "thread_num": stored only when sent as a non-empty text.
void ReadThreadNum(const ZvPacketHandler& view, int32_t* field) {
    // The text lands in a local first, so a missing key, a failed read or an empty text leaves the
    // field exactly as the caller had it, and an empty text never reaches the number conversion.
    std::string text;
    if (view.GetJsonValueByKey("thread_num", &text) == 0 && !text.empty()) {
        zv_packet_reading::Convert(text, field);
    }
}

// An optional id that reads as 0 when absent; other failures keep the field.
void ReadIdOrZero(const ZvPacketHandler& view, const std::string& key, int32_t* field) {
    // Body writes the field only when it returns 0, which gives three outcomes: a key that reads
    // stores its value, code 28 stores 0, and another code changes nothing. No code is passed
    // back, so the caller goes on reading in each case.
    int rc = Body(view, key, field);
    if (rc == 28) {
        *field = 0;
    }
}

}  // namespace

// ---- strategies ----

int ZvPacketHandler::ZvGetTimeStrategyMsgInJsonObj(const Json::Value& object, ZvTimeStrategyMessage* record) {
    if (record == nullptr) {
        return 4;
    }
    int rc = 0;
    // The chain stops at the first key that fails, and rc then holds that key's code. Keys before
    // it are already stored, so a failed call leaves a partly filled record: if days fails, mode,
    // global_id and strategy_type are set while start_time and the roll fields are untouched.
    if ((rc = Obj(object, "mode", &record->mode)) != 0 || (rc = Obj(object, "global_id", &record->global_id)) != 0 ||
        (rc = Obj(object, "strategy_type", &record->strategy_type)) != 0 ||
        (rc = Obj(object, "days", &record->days)) != 0 || (rc = Obj(object, "start_time", &record->start_time)) != 0 ||
        (rc = Obj(object, "roll_flag", &record->roll_flag)) != 0 ||
        (rc = Obj(object, "roll_interval", &record->roll_interval)) != 0 ||
        (rc = Obj(object, "roll_end_time", &record->roll_end_time)) != 0) {
        return rc;
    }
    // The result is ignored, so a strategy without this key still returns 0 and the field keeps
    // its earlier value.
    Obj(object, "strategy_group_uuid", &record->strategy_group_uuid);
    return 0;
}

// Reads three required keys and then the optional group uuid. The create-backup reader and
// ReadOptionalReserved both end up here, so a strategy that is present must be complete even in
// the messages where it may be left out.
int ZvPacketHandler::ZvGetReservedStrategyInJsonObj(const Json::Value& object, ZvReservedStrategyMessage* record) {
    if (record == nullptr) {
        return 4;
    }
    int rc = 0;
    if ((rc = Obj(object, "strategy_type", &record->strategy_type)) != 0 ||
        (rc = Obj(object, "number", &record->number)) != 0 ||
        (rc = Obj(object, "auto_archive_flag", &record->auto_archive_flag)) != 0) {
        return rc;
    }
    Obj(object, "strategy_group_uuid", &record->strategy_group_uuid);
    return 0;
}

// Flags and max_speed are required, while the group uuid, block size and network uuid are read
// last with their results ignored. The block size is therefore optional here, although the storage
// strategy demands a key of the same name.
int ZvPacketHandler::ZvGetTransportStrategyInJsonObj(const Json::Value& object, ZvTransportStrategyMessage* record) {
    if (record == nullptr) {
        return 4;
    }
    int rc = 0;
    if ((rc = Obj(object, "encrypt_flag", &record->encrypt_flag)) != 0 ||
        (rc = Obj(object, "compress_flag", &record->compress_flag)) != 0 ||
        (rc = Obj(object, "speed_limit_flag", &record->speed_limit_flag)) != 0) {
        return rc;
    }
    // Carried as a 32-bit number: its bit pattern is kept, zero-extended.
    int32_t max_speed = 0;
    // Obj converts to the type of its target, so this int32_t local is what makes the text convert
    // as a 32-bit number whatever the width of the record's field.
    if ((rc = Obj(object, "max_speed", &max_speed)) != 0) {
        return rc;
    }
    // Going through uint32_t prevents sign extension in a wider field: a max_speed of -1 is stored
    // as 4294967295, and 1024 stays 1024.
    record->max_speed = static_cast<uint32_t>(max_speed);
    Obj(object, "strategy_group_uuid", &record->strategy_group_uuid);
    Obj(object, "block_size", &record->block_size);
    Obj(object, "network_uuid", &record->network_uuid);
    return 0;
}

// The order of reads matters: encrypt_flag and password_auto_flag decide whether the password is
// taken, so both must be in the record before the password is looked at. The remaining required
// keys follow, and a failure there returns with the password already stored.
int ZvPacketHandler::ZvGetStorageStrategyInJsonObj(const Json::Value& object, ZvStorageStrategyMessage* record) {
    if (record == nullptr) {
        return 4;
    }
    int rc = Obj(object, "encrypt_flag", &record->encrypt_flag);
    if (rc != 0) {
        return rc;
    }
    // Optional, but the test below uses it: when the key is absent, the value the record held
    // before the call takes part in the decision.
    Obj(object, "password_auto_flag", &record->password_auto_flag);
    std::string encoded;
    // The password is used only with encrypt_flag 1 and a password_auto_flag other than 1. With
    // encrypt_flag 1 and password_auto_flag 1, for example, a password that was sent is ignored
    // and the record's own stays.
    if (GetJsonValueByKeyInObj(object, "password", &encoded) == 0 && record->encrypt_flag == 1 &&
        record->password_auto_flag != 1) {
        std::string decoded;
        // Decoding goes to a local and is swapped in only on success, so a text that does not
        // decode leaves the record's password unchanged and does not end the reader.
        if (ZvBase64::Decode(encoded, &decoded) == 0) {
            record->password.swap(decoded);
        }
    }
    if ((rc = Obj(object, "compress_flag", &record->compress_flag)) != 0 ||
        (rc = Obj(object, "deduplication_flag", &record->deduplication_flag)) != 0 ||
        (rc = Obj(object, "block_size", &record->block_size)) != 0) {
        return rc;
    }
    Obj(object, "strategy_group_uuid", &record->strategy_group_uuid);
    return 0;
}

int ZvPacketHandler::ZvGetSpeedLimitStrategyInJsonObj(const Json::Value& object, ZvTaskSpeedLimitStrategy* record) {
    if (record == nullptr) {
        return 4;
    }
    // A uuid is generated only when the read fails; one that reads is kept as sent. Reading the
    // same object twice without this key therefore gives two different uuids.
    if (Obj(object, "strategy_uuid", &record->strategy_uuid) != 0) {
        record->strategy_uuid = ZvUtil::GenerateUuidString();
    }
    int rc = 0;
    // Unlike in the other strategies, the group uuid is required here, and so are remark and
    // extra_info. A missing remark fails the strategy and, through ReadSpeedLimitList, the whole
    // message.
    if ((rc = Obj(object, "strategy_name", &record->strategy_name)) != 0 ||
        (rc = Obj(object, "strategy_group_uuid", &record->strategy_group_uuid)) != 0 ||
        (rc = Obj(object, "strategy_type", &record->strategy_type)) != 0 ||
        (rc = Obj(object, "start_time", &record->start_time)) != 0 ||
        (rc = Obj(object, "end_time", &record->end_time)) != 0 || (rc = Obj(object, "days", &record->days)) != 0 ||
        (rc = Obj(object, "speed_limited_value", &record->speed_limited_value)) != 0 ||
        (rc = Obj(object, "remark", &record->remark)) != 0 ||
        (rc = Obj(object, "extra_info", &record->extra_info)) != 0) {
        return rc;
    }
    return 0;
}

int ZvPacketHandler::ZvGetBackupCopyRealStorageInfoInJsonObj(const Json::Value& object,
                                                             BackupCopyRealStorageInfo* record) {
    if (record == nullptr) {
        return 4;
    }
    int rc = 0;
    // All five keys are required, the descriptive name and the sizes included, so one missing size
    // rejects the storage information as a whole.
    if ((rc = Obj(object, "real_storage_uuid", &record->real_storage_uuid)) != 0 ||
        (rc = Obj(object, "real_storage_type", &record->real_storage_type)) != 0 ||
        (rc = Obj(object, "real_storage_name", &record->real_storage_name)) != 0 ||
        (rc = Obj(object, "real_storage_total_size", &record->real_storage_total_size)) != 0 ||
        (rc = Obj(object, "real_storage_free_size", &record->real_storage_free_size)) != 0) {
        return rc;
    }
    return 0;
}

// ---- lists and nested objects of the body ----

namespace {

// Each element gets a fresh record, so no value leaks from one element into the next.
int ReadTimeStrategyList(const ZvPacketHandler& view, std::vector<ZvTimeStrategyMessage>* list) {
    Json::Value value;
    Json::ArrayIndex count = 0;
    int rc = view.GetJsonObjByKey("time_strategy_list", &value);
    // ListSize runs only once the key has been read. An object in place of the list gives 28,
    // while a scalar or null gives a count of 0, so the message passes with no strategies and the
    // loop never indexes a value that is not an array.
    if (rc != 0 || (rc = ListSize(value, &count)) != 0) {
        return rc;
    }
    for (Json::ArrayIndex i = 0; i < count; ++i) {
        ZvTimeStrategyMessage strategy;
        if ((rc = ZvPacketHandler::ZvGetTimeStrategyMsgInJsonObj(value[i], &strategy)) != 0) {
            return rc;
        }
        // Elements are appended and the list is not cleared first, so the caller should pass an
        // empty one. If the third element is bad, the first two are already in the list when its
        // code is returned.
        list->push_back(strategy);
    }
    return 0;
}

// Optional: a key that cannot be read skips the list; a bad element ends the message.
int ReadSpeedLimitList(const ZvPacketHandler& view, std::vector<ZvTaskSpeedLimitStrategy>* list) {
    Json::Value value;
    Json::ArrayIndex count = 0;
    // An absent key and an object in place of the list both return 0 here, where
    // ReadTimeStrategyList would return a code. Only the elements themselves can make this reader
    // fail.
    if (view.GetJsonObjByKey("speed_limit_strategy_list", &value) != 0 || ListSize(value, &count) != 0) {
        return 0;
    }
    for (Json::ArrayIndex i = 0; i < count; ++i) {
        ZvTaskSpeedLimitStrategy strategy;
        int rc = ZvPacketHandler::ZvGetSpeedLimitStrategyInJsonObj(value[i], &strategy);
        if (rc != 0) {
            return rc;
        }
        list->push_back(strategy);
    }
    return 0;
}

// Optional, and no element fails: each item keeps the defaults of the keys it lacks.
void ReadGfsStrategyList(const ZvPacketHandler& view, std::vector<ZvTaskGFSStrategyMessage>* list) {
    Json::Value value;
    Json::ArrayIndex count = 0;
    if (view.GetJsonObjByKey("gfs_strategy_item_list", &value) != 0 || ListSize(value, &count) != 0) {
        return;
    }
    for (Json::ArrayIndex i = 0; i < count; ++i) {
        ZvTaskGFSStrategyMessage item;
        // The three results are ignored, and the item is appended whichever keys were read. An
        // array of three elements therefore always adds three items, even if one of them is empty.
        Obj(value[i], "level1_type", &item.level1_type);
        Obj(value[i], "level2_type", &item.level2_type);
        Obj(value[i], "retention_num", &item.retention_num);
        list->push_back(item);
    }
}

// Fetches the nested value and hands it to the given strategy reader, returning whichever code
// fails first. Record is deduced from both the reader and the record pointer, so pairing a reader
// with the wrong record type does not compile.
template <typename Record>
int ReadNested(const ZvPacketHandler& view, const std::string& key,
               int (*reader)(const Json::Value&, Record*), Record* record) {
    Json::Value value;
    int rc = view.GetJsonObjByKey(key, &value);
    if (rc != 0) {
        return rc;
    }
    return reader(value, record);
}

// Each caller treats the transport strategy as required, so an absent key ends the message with
// the code of the fetch.
int ReadTransport(const ZvPacketHandler& view, ZvTransportStrategyMessage* record) {
    return ReadNested(view, "transport_strategy", &ZvPacketHandler::ZvGetTransportStrategyInJsonObj, record);
}

// Used by the create and modify messages of the copy task; the fetch-task messages do not ask for
// this object.
int ReadRealStorageInfo(const ZvPacketHandler& view, BackupCopyRealStorageInfo* record) {
    return ReadNested(view, "real_storage_info", &ZvPacketHandler::ZvGetBackupCopyRealStorageInfoInJsonObj, record);
}

// The backup-copy reserved strategy may be absent: then the flag says so and reading goes on.
int ReadOptionalReserved(const ZvPacketHandler& view, ZvReservedStrategyMessage* record, bool* flag) {
    Json::Value value;
    int rc = view.GetJsonObjByKey("reserved_strategy", &value);
    // Only a 28 from fetching the key counts as absent. A 28 from the reader at the end, for a
    // strategy that is present but lacks a required key, is returned as a failure. The flag is
    // written on the absent path alone, so otherwise it keeps the value it came in with.
    if (rc == 28) {
        printf("no reserved strategy\n");
        fflush(stdout);
        *flag = false;
        return 0;
    }
    if (rc != 0) {
        return rc;
    }
    return ZvPacketHandler::ZvGetReservedStrategyInJsonObj(value, record);
}

// The copy-task keys after the transport strategy, shared by four messages.
int ReadCopyTarget(const ZvPacketHandler& view, std::string* repository, std::string* node, int32_t* storage_type) {
    int rc = 0;
    if ((rc = Body(view, "target_repository_uuid", repository)) != 0 || (rc = Body(view, "node_uuid", node)) != 0 ||
        (rc = Body(view, "target_storage_type", storage_type)) != 0) {
        return rc;
    }
    return 0;
}

// These three keys open each of the create messages. The modify messages read task_uuid and
// task_name instead and leave the types alone.
int ReadNameAndTypes(const ZvPacketHandler& view, std::string* name, int32_t* module_type, int32_t* task_type) {
    int rc = 0;
    if ((rc = Body(view, "task_name", name)) != 0 || (rc = Body(view, "module_type", module_type)) != 0 ||
        (rc = Body(view, "task_type", task_type)) != 0) {
        return rc;
    }
    return 0;
}

}  // namespace

// ---- backup and recovery tasks ----

int ZvPacketHandler::ZvGetCreateBackupTaskMsg(ZvCreateBackupTaskMessage* record) const {
    // This check comes before any field address is formed from record, and a nonzero code is
    // returned with nothing read.
    int rc = CheckReader(record);
    if (rc != 0) {
        return rc;
    }
    // The order of the chain decides which code is reported when several keys are wrong. The
    // reserved strategy goes through ReadNested here, so its absence is an error, unlike in the
    // copy tasks.
    if ((rc = ReadNameAndTypes(*this, &record->task_name, &record->module_type, &record->task_type)) != 0 ||
        (rc = ReadTimeStrategyList(*this, &record->time_strategy_list)) != 0 ||
        (rc = ReadSpeedLimitList(*this, &record->speed_limit_strategy_list)) != 0 ||
        (rc = ReadNested(*this, "reserved_strategy", &ZvGetReservedStrategyInJsonObj, &record->reserved_strategy)) !=
            0 ||
        (rc = ReadTransport(*this, &record->transport_strategy)) != 0 ||
        (rc = ReadNested(*this, "storage_strategy", &ZvGetStorageStrategyInJsonObj, &record->storage_strategy)) != 0 ||
        (rc = Body(*this, "auto_find_sr_flag", &record->auto_find_sr_flag)) != 0) {
        return rc;
    }
    // The result is ignored because a missing uuid is an error for one flag value only: with
    // auto_find_sr_flag 2 and an empty uuid the test below returns 4, while with 1 the same
    // message passes.
    Body(*this, "storage_uuid", &record->storage_uuid);
    // Without automatic choice the task must name its storage.
    if (record->auto_find_sr_flag == 2 && record->storage_uuid.empty()) {
        return 4;
    }
    // From here on nothing can fail the message, as these keys and the GFS list are all optional.
    ReadThreadNum(*this, &record->thread_num);
    Body(*this, "strategy_group_uuid", &record->strategy_group_uuid);
    Body(*this, "backup_server_ip", &record->backup_server_ip);
    Body(*this, "transport_ip_segment", &record->transport_ip_segment);
    ReadGfsStrategyList(*this, &record->gfs_strategy_item_list);
    return 0;
}

int ZvPacketHandler::ZvGetStartBackupTaskMsg(ZvStartBackupTaskMessage* record) const {
    int rc = CheckReader(record);
    if (rc != 0) {
        return rc;
    }
    if ((rc = Body(*this, "task_uuid", &record->task_uuid)) != 0 ||
        (rc = Body(*this, "backup_mode", &record->backup_mode)) != 0 ||
        (rc = Body(*this, "auto_start_flag", &record->auto_start_flag)) != 0) {
        return rc;
    }
    // A missing id is stored as 0, whereas ZvGetStartBackupCopyTaskMsg rejects a message that
    // lacks it.
    ReadIdOrZero(*this, "time_strategy_id", &record->time_strategy_id);
    return 0;
}

int ZvPacketHandler::ZvGetCreateRecoveryTaskMsg(ZvCreateRecoveryTaskMessage* record) const {
    int rc = CheckReader(record);
    if (rc != 0) {
        return rc;
    }
    // A recovery takes time, speed-limit and transport strategies but no reserved or storage
    // strategy, so such keys in the message are simply not looked at.
    if ((rc = ReadNameAndTypes(*this, &record->task_name, &record->module_type, &record->task_type)) != 0 ||
        (rc = Body(*this, "recovery_position", &record->recovery_position)) != 0 ||
        (rc = ReadTimeStrategyList(*this, &record->time_strategy_list)) != 0 ||
        (rc = ReadSpeedLimitList(*this, &record->speed_limit_strategy_list)) != 0 ||
        (rc = ReadTransport(*this, &record->transport_strategy)) != 0) {
        return rc;
    }
    ReadThreadNum(*this, &record->thread_num);
    Body(*this, "strategy_group_uuid", &record->strategy_group_uuid);
    Body(*this, "backup_server_ip", &record->backup_server_ip);
    Body(*this, "transport_ip_segment", &record->transport_ip_segment);
    return 0;
}

int ZvPacketHandler::ZvGetStartRecoveryTaskMsg(ZvStartRecoveryTaskMessage* record) const {
    int rc = CheckReader(record);
    if (rc != 0) {
        return rc;
    }
    rc = Body(*this, "task_uuid", &record->task_uuid);
    if (rc != 0) {
        return rc;
    }
    // An absent mode becomes 0 and does not end the reader. It is read before the required flag,
    // so a message failing on auto_start_flag has already set this field.
    ReadIdOrZero(*this, "recovery_mode", &record->recovery_mode);
    if ((rc = Body(*this, "auto_start_flag", &record->auto_start_flag)) != 0) {
        return rc;
    }
    ReadIdOrZero(*this, "time_strategy_id", &record->time_strategy_id);
    return 0;
}

// Common body of the messages that carry nothing but a task uuid. It checks the string pointer in
// place of the record, so callers must turn a null record into a null pointer.
int ZvPacketHandler::ReadTaskUuid(std::string* task_uuid) const {
    int rc = CheckReader(task_uuid);
    return rc != 0 ? rc : Body(*this, "task_uuid", task_uuid);
}

// The conditional is needed because taking a member's address through a null record is undefined
// and need not give null. The other one-key readers use the same form.
int ZvPacketHandler::ZvGetStopTaskMsg(ZvStopTaskMessage* record) const {
    return ReadTaskUuid(record == nullptr ? nullptr : &record->task_uuid);
}

int ZvPacketHandler::ZvGetStartTaskTimeStrategyMsg(ZvStartTaskTimeStrategyMessage* record) const {
    return ReadTaskUuid(record == nullptr ? nullptr : &record->task_uuid);
}

// The list reader gets a null list for a null record, so the answer to that case is left to
// ReadList.
int ZvPacketHandler::ZvGetDeleteTaskMsg(ZvDeleteTaskMessage* record) const {
    return ReadList("task_uuid_list", record == nullptr ? nullptr : &record->task_uuid_list);
}

// History tasks are named by id_list, not by the task_uuid_list that the other delete messages
// use.
int ZvPacketHandler::ZvGetDeleteHistoryTaskMsg(ZvDeleteHistoryTaskMessage* record) const {
    return ReadList("id_list", record == nullptr ? nullptr : &record->id_list);
}

// ---- export and backup-copy tasks ----

int ZvPacketHandler::ZvGetCreateBackupExportTaskMsg(ZvCreateBackupExportTaskMessage* record) const {
    int rc = CheckReader(record);
    if (rc != 0) {
        return rc;
    }
    // An export always has to name its storage and node; there is no flag here that lets
    // storage_uuid be left out.
    if ((rc = ReadNameAndTypes(*this, &record->task_name, &record->module_type, &record->task_type)) != 0 ||
        (rc = Body(*this, "storage_uuid", &record->storage_uuid)) != 0 ||
        (rc = Body(*this, "node_uuid", &record->node_uuid)) != 0) {
        return rc;
    }
    return 0;
}

int ZvPacketHandler::ZvGetStartBackupExportTaskMsg(ZvStartBackupExportTaskMessage* record) const {
    return ReadTaskUuid(record == nullptr ? nullptr : &record->task_uuid);
}

int ZvPacketHandler::ZvGetStopBackupExportTaskMsg(ZvStopBackupExportTaskMessage* record) const {
    return ReadTaskUuid(record == nullptr ? nullptr : &record->task_uuid);
}

int ZvPacketHandler::ZvGetDeleteBackupExportTaskMsg(ZvDeleteBackupExportTaskMessage* record) const {
    return ReadList("task_uuid_list", record == nullptr ? nullptr : &record->task_uuid_list);
}

int ZvPacketHandler::ZvGetCreateBackupCopyTaskMsg(ZvCreateBackupCopyTaskMessage* record) const {
    int rc = CheckReader(record);
    if (rc != 0) {
        return rc;
    }
    // Of the strategies, only the reserved one and the speed limits may be absent. The target keys
    // and the real storage information are required and come last, so their failure leaves the
    // strategies already filled in.
    if ((rc = ReadNameAndTypes(*this, &record->task_name, &record->module_type, &record->task_type)) != 0 ||
        (rc = ReadTimeStrategyList(*this, &record->time_strategy_list)) != 0 ||
        (rc = ReadOptionalReserved(*this, &record->reserved_strategy, &record->reserved_strategy_flag)) != 0 ||
        (rc = ReadSpeedLimitList(*this, &record->speed_limit_strategy_list)) != 0 ||
        (rc = ReadTransport(*this, &record->transport_strategy)) != 0 ||
        (rc = ReadCopyTarget(*this, &record->target_repository_uuid, &record->node_uuid,
                             &record->target_storage_type)) != 0 ||
        (rc = ReadRealStorageInfo(*this, &record->real_storage_info)) != 0) {
        return rc;
    }
    Body(*this, "strategy_group_uuid", &record->strategy_group_uuid);
    return 0;
}

int ZvPacketHandler::ZvGetModifyBackupCopyTaskMsg(ZvModifyBackupCopyTaskMessage* record) const {
    int rc = CheckReader(record);
    if (rc != 0) {
        return rc;
    }
    // Follows the create-copy reader from the time strategies onwards, but starts from the uuid of
    // an existing task. The top-level strategy_group_uuid is not read, so that key has no effect
    // in this message.
    if ((rc = Body(*this, "task_uuid", &record->task_uuid)) != 0 ||
        (rc = Body(*this, "task_name", &record->task_name)) != 0 ||
        (rc = ReadTimeStrategyList(*this, &record->time_strategy_list)) != 0 ||
        (rc = ReadOptionalReserved(*this, &record->reserved_strategy, &record->reserved_strategy_flag)) != 0 ||
        (rc = ReadSpeedLimitList(*this, &record->speed_limit_strategy_list)) != 0 ||
        (rc = ReadTransport(*this, &record->transport_strategy)) != 0 ||
        (rc = ReadCopyTarget(*this, &record->target_repository_uuid, &record->node_uuid,
                             &record->target_storage_type)) != 0 ||
        (rc = ReadRealStorageInfo(*this, &record->real_storage_info)) != 0) {
        return rc;
    }
    return 0;
}

int ZvPacketHandler::ZvGetCreateBackupCopyFetchTaskMsg(ZvCreateBackupCopyFetchTaskMessage* record) const {
    int rc = CheckReader(record);
    if (rc != 0) {
        return rc;
    }
    // A fetch task has no schedule and no reserved strategy: neither time_strategy_list nor
    // reserved_strategy is looked at, and a message without them is complete.
    if ((rc = ReadNameAndTypes(*this, &record->task_name, &record->module_type, &record->task_type)) != 0 ||
        (rc = ReadSpeedLimitList(*this, &record->speed_limit_strategy_list)) != 0 ||
        (rc = ReadTransport(*this, &record->transport_strategy)) != 0 ||
        (rc = ReadCopyTarget(*this, &record->target_repository_uuid, &record->node_uuid,
                             &record->target_storage_type)) != 0) {
        return rc;
    }
    Body(*this, "strategy_group_uuid", &record->strategy_group_uuid);
    return 0;
}

int ZvPacketHandler::ZvGetModifyBackupCopyFetchTaskMsg(ZvModifyBackupCopyFetchTaskMessage* record) const {
    int rc = CheckReader(record);
    if (rc != 0) {
        return rc;
    }
    // Takes the same strategies and target keys as the create-fetch reader, with the task uuid
    // replacing the two types and no group uuid at the end.
    if ((rc = Body(*this, "task_uuid", &record->task_uuid)) != 0 ||
        (rc = Body(*this, "task_name", &record->task_name)) != 0 ||
        (rc = ReadSpeedLimitList(*this, &record->speed_limit_strategy_list)) != 0 ||
        (rc = ReadTransport(*this, &record->transport_strategy)) != 0 ||
        (rc = ReadCopyTarget(*this, &record->target_repository_uuid, &record->node_uuid,
                             &record->target_storage_type)) != 0) {
        return rc;
    }
    return 0;
}

int ZvPacketHandler::ZvGetStartBackupCopyTaskMsg(ZvStartBackupCopyTaskMessage* record) const {
    int rc = CheckReader(record);
    if (rc != 0) {
        return rc;
    }
    // All three keys are required, so a start that belongs to no time strategy must still send an
    // id.
    if ((rc = Body(*this, "task_uuid", &record->task_uuid)) != 0 ||
        (rc = Body(*this, "time_strategy_id", &record->time_strategy_id)) != 0 ||
        (rc = Body(*this, "auto_start_flag", &record->auto_start_flag)) != 0) {
        return rc;
    }
    return 0;
}

int ZvPacketHandler::ZvGetStartBackupCopyFetchTaskMsg(ZvStartBackupCopyFetchTaskMessage* record) const {
    return ReadTaskUuid(record == nullptr ? nullptr : &record->task_uuid);
}

// Passing the record straight on works only while the pause message is, or derives from,
// ZvStopTaskMessage. A null pointer stays null in that conversion, so the check in
// ZvGetStopTaskMsg still covers it.
int ZvPacketHandler::ZvGetPauseBackupCopyTaskMsg(ZvPauseBackupCopyTaskMessage* record) const {
    return ZvGetStopTaskMsg(record);
}

int ZvPacketHandler::ZvGetPauseBackupCopyFetchTaskMsg(ZvPauseBackupCopyFetchTaskMessage* record) const {
    return ZvGetStopTaskMsg(record);
}

// Reads the uuid directly, so unlike the pause messages this type needs no relation to the stop
// message.
int ZvPacketHandler::ZvGetContinueBackupCopyTaskMsg(ZvContinueBackupCopyTaskMessage* record) const {
    return ReadTaskUuid(record == nullptr ? nullptr : &record->task_uuid);
}

int ZvPacketHandler::ZvGetContinueBackupCopyFetchTaskMsg(ZvContinueBackupCopyFetchTaskMessage* record) const {
    return ReadTaskUuid(record == nullptr ? nullptr : &record->task_uuid);
}
