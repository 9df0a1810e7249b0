/*
 * Carries decoded task, timepoint and log requests as default-initialised structs with no methods
 * or checks, so validating ranges and combinations falls to the code that uses the fields. Create
 * and modify messages hold their strategy records by value, singly or in vectors, so copying a
 * message copies them too. A record starts from the defaults below and a reader replaces only what
 * the JSON supplies, so reusing one for a second body can leave values from the first. The
 * defaults therefore carry meaning, and they differ between records even for similar flags.
 */
#ifndef ZV_NETFRAMWORK_ZV_PACKET_MESSAGES_H
#define ZV_NETFRAMWORK_ZV_PACKET_MESSAGES_H

#include <cstdint>
#include <string>
#include <vector>

// Plain records that the task-message readers of ZvPacketHandler fill from JSON bodies. Each
// field is named after its JSON key. Yes/no fields hold 1 for yes and 2 for no. The readers
// overwrite only the keys they read: an optional key that is absent keeps the record's value.

struct ZvTimeStrategyMessage {
    int32_t strategy_type = 0;
    int32_t mode = 0;
    std::string days;
    std::string start_time;
    // Starts at 2, so a schedule without this key reads as not rolling. Compare with 1 instead of
    // testing for non-zero, because 2 also counts as true in C++.
    int32_t roll_flag = 2;
    int32_t roll_interval = 0;
    std::string roll_end_time;
    int32_t global_id = 0;
    std::string strategy_group_uuid;
};

struct ZvReservedStrategyMessage {
    int32_t strategy_type = 0;
    int32_t number = 0;
    int32_t auto_archive_flag = 2;
    std::string strategy_group_uuid;
};

struct ZvTransportStrategyMessage {
    int32_t encrypt_flag = 2;
    int32_t compress_flag = 2;
    int32_t speed_limit_flag = 2;
    // An untouched record says "no limit" through speed_limit_flag being 2, so the 0 here has to
    // be read together with that flag.
    uint64_t max_speed = 0;
    std::string strategy_group_uuid;
    // Unsigned here but signed in ZvStorageStrategyMessage. Comparing the two directly converts
    // the signed one, so -1 there would compare as 4294967295.
    uint32_t block_size = 0;
    std::string network_uuid;
};

// password holds the decoded secret and is never logged or printed.
struct ZvStorageStrategyMessage {
    // The flags of this record start at 0, which is neither yes nor no. If a body omits
    // compress_flag, this record shows 0 while the transport record shows 2, so a test for "== 2"
    // misses the unset case here.
    int32_t deduplication_flag = 0;
    int32_t block_size = 0;
    int32_t compress_flag = 0;
    int32_t encrypt_flag = 0;
    int32_t password_auto_flag = 0;
    // Travels with each copy of an enclosing ZvCreateBackupTaskMessage, so dumping that whole
    // message would expose it as well.
    std::string password;
    std::string strategy_group_uuid;
};

struct ZvTaskSpeedLimitStrategy {
    std::string strategy_uuid;
    std::string strategy_name;
    std::string strategy_group_uuid;
    int32_t strategy_type = 0;
    std::string start_time;
    std::string end_time;
    std::string days;
    // Signed, unlike max_speed in the transport record; a negative value assigned to that field
    // would wrap to a huge speed.
    int64_t speed_limited_value = 0;
    std::string remark;
    std::string extra_info;
};

struct ZvTaskGFSStrategyMessage {
    int32_t level1_type = 0;
    int32_t level2_type = 0;
    int32_t retention_num = 0;
};

struct ZvCreateBackupTaskMessage {
    std::string task_name;
    int32_t module_type = 0;
    int32_t task_type = 0;
    // An empty list is the state both of a body without schedules and of a fresh record; the two
    // cannot be told apart here.
    std::vector<ZvTimeStrategyMessage> time_strategy_list;
    std::vector<ZvTaskSpeedLimitStrategy> speed_limit_strategy_list;
    ZvReservedStrategyMessage reserved_strategy;
    ZvTransportStrategyMessage transport_strategy;
    ZvStorageStrategyMessage storage_strategy;
    int32_t auto_find_sr_flag = 0;
    std::string storage_uuid;
    int32_t thread_num = 0;
    // Independent of the strategy_group_uuid inside each nested strategy record: setting this one
    // leaves the others unchanged.
    std::string strategy_group_uuid;
    std::string backup_server_ip;
    std::string transport_ip_segment;
    std::vector<ZvTaskGFSStrategyMessage> gfs_strategy_item_list;
};

struct ZvStartBackupTaskMessage {
    std::string task_uuid;
    int32_t backup_mode = 0;
    int32_t auto_start_flag = 0;
    int32_t time_strategy_id = 0;
};

struct ZvCreateRecoveryTaskMessage {
    std::string task_name;
    int32_t module_type = 0;
    int32_t task_type = 0;
    int32_t recovery_position = 0;
    std::vector<ZvTimeStrategyMessage> time_strategy_list;
    std::vector<ZvTaskSpeedLimitStrategy> speed_limit_strategy_list;
    ZvTransportStrategyMessage transport_strategy;
    int32_t thread_num = 0;
    std::string strategy_group_uuid;
    std::string backup_server_ip;
    std::string transport_ip_segment;
};

// Has the layout of ZvStartBackupTaskMessage apart from the mode's name, yet is a separate type,
// so the compiler rejects one passed for the other.
struct ZvStartRecoveryTaskMessage {
    std::string task_uuid;
    int32_t recovery_mode = 0;
    int32_t auto_start_flag = 0;
    int32_t time_strategy_id = 0;
};

struct ZvStopTaskMessage {
    std::string task_uuid;
};

struct ZvStartTaskTimeStrategyMessage {
    std::string task_uuid;
};

struct ZvDeleteTaskMessage {
    std::vector<std::string> task_uuid_list;
};

struct ZvDeleteHistoryTaskMessage {
    std::vector<int32_t> id_list;
};

// ---- export and backup-copy tasks ----

struct BackupCopyRealStorageInfo {
    std::string real_storage_uuid;
    std::string real_storage_name;
    int32_t real_storage_type = 0;
    // Both sizes are unsigned, so check their order before subtracting: a total of 100 minus a
    // free size of 120 gives 18446744073709551596, not -20.
    uint64_t real_storage_total_size = 0;
    uint64_t real_storage_free_size = 0;
};

struct ZvCreateBackupExportTaskMessage {
    std::string task_name;
    std::string storage_uuid;
    std::string node_uuid;
    int32_t module_type = 0;
    int32_t task_type = 0;
};

// One task uuid: start and stop export, start copy fetch, continue copy and copy fetch.
struct ZvTaskUuidMessage {
    std::string task_uuid;
};
// These five names are aliases of one type, so functions cannot be overloaded on them and the
// compiler will not notice a start message handed to a stop handler. Adding a field for one
// request adds it to all five.
typedef ZvTaskUuidMessage ZvStartBackupExportTaskMessage;
typedef ZvTaskUuidMessage ZvStopBackupExportTaskMessage;
typedef ZvTaskUuidMessage ZvStartBackupCopyFetchTaskMessage;
typedef ZvTaskUuidMessage ZvContinueBackupCopyTaskMessage;
typedef ZvTaskUuidMessage ZvContinueBackupCopyFetchTaskMessage;
// A pause is read as a stop message.
typedef ZvStopTaskMessage ZvPauseBackupCopyTaskMessage;
// Being an alias of ZvStopTaskMessage, a pause message does not convert to the continue message,
// although both hold just a task_uuid.
typedef ZvStopTaskMessage ZvPauseBackupCopyFetchTaskMessage;

struct ZvDeleteBackupExportTaskMessage {
    std::vector<std::string> task_uuid_list;
};

struct ZvStartBackupCopyTaskMessage {
    std::string task_uuid;
    int32_t time_strategy_id = 0;
    int32_t auto_start_flag = 0;
};

struct ZvCreateBackupCopyTaskMessage {
    std::string task_name;
    int32_t module_type = 0;
    int32_t task_type = 0;
    std::vector<ZvTimeStrategyMessage> time_strategy_list;
    ZvReservedStrategyMessage reserved_strategy;
    ZvTransportStrategyMessage transport_strategy;
    std::string target_repository_uuid;
    std::string node_uuid;
    int32_t target_storage_type = 0;
    // A real bool, not a 1/2 flag: converting a JSON value of 2 straight to bool would give true,
    // so a no has to be recognised by comparison. It starts true, so retention applies unless it
    // is switched off.
    bool reserved_strategy_flag = true;
    BackupCopyRealStorageInfo real_storage_info;
    std::vector<ZvTaskSpeedLimitStrategy> speed_limit_strategy_list;
    std::string strategy_group_uuid;
};

// An omitted key shows this record's default, not the task's current setting: a missing
// encrypt_flag reads as 2, just like an explicit no. A caller wanting to keep current settings has
// to fill the record with them before reading.
struct ZvModifyBackupCopyTaskMessage {
    std::string task_uuid;
    std::string task_name;
    std::vector<ZvTimeStrategyMessage> time_strategy_list;
    ZvReservedStrategyMessage reserved_strategy;
    ZvTransportStrategyMessage transport_strategy;
    std::string target_repository_uuid;
    std::string node_uuid;
    int32_t target_storage_type = 0;
    bool reserved_strategy_flag = true;
    BackupCopyRealStorageInfo real_storage_info;
    std::vector<ZvTaskSpeedLimitStrategy> speed_limit_strategy_list;
};

struct ZvCreateBackupCopyFetchTaskMessage {
    std::string task_name;
    int32_t module_type = 0;
    int32_t task_type = 0;
    ZvTransportStrategyMessage transport_strategy;
    std::string target_repository_uuid;
    std::string node_uuid;
    int32_t target_storage_type = 0;
    std::string strategy_group_uuid;
    std::vector<ZvTaskSpeedLimitStrategy> speed_limit_strategy_list;
};

// Omits the module type, task type and group uuid that the create message has, so these cannot be
// changed through this record.
struct ZvModifyBackupCopyFetchTaskMessage {
    std::string task_uuid;
    std::string task_name;
    ZvTransportStrategyMessage transport_strategy;
    std::string target_repository_uuid;
    std::string node_uuid;
    int32_t target_storage_type = 0;
    std::vector<ZvTaskSpeedLimitStrategy> speed_limit_strategy_list;
};

// ---- timepoints, deletions, logs ----

struct ZvTimepointUuidsMessage {
    std::vector<std::string> timepoint_uuids;
};
// Delete, mark and unmark share one type, so only the function called decides what happens to the
// listed timepoints; a mix-up still compiles.
typedef ZvTimepointUuidsMessage ZvDeleteBackupTimepointMessage;
typedef ZvTimepointUuidsMessage ZvMarkBackupTimepointMessage;
typedef ZvTimepointUuidsMessage ZvUnmarkBackupTimepointMessage;

struct ZvCommentBackupTimepointMessage {
    std::string timepoint_uuid;
    std::string remarks;
};

struct ZvIdListMessage {
    std::vector<int32_t> id_list;
};
// The task and system variants are the same type, and an id does not say which kind of log or
// alarm it belongs to; the caller must keep them apart.
typedef ZvIdListMessage ZvDeleteTaskLogMessage;
typedef ZvIdListMessage ZvDeleteSystemLogMessage;
typedef ZvIdListMessage ZvDeleteTaskAlarmMessage;
typedef ZvIdListMessage ZvDeleteSystemAlarmMessage;

struct ZvTimepointGFSOpFlagItem {
    int32_t level1_type = 0;
    // Starts at 0, neither yes nor no, so an item whose flag was not filled differs from one that
    // says 2.
    int32_t flag = 0;
};

struct ZvTimepointGFSOpMessage {
    std::string timepoint_uuid;
    std::vector<ZvTimepointGFSOpFlagItem> item_list;
};

// One system-operation log entry. The three fields without a JSON key are carried, never read.
struct ZvSystemLogMessage {
    // Starts at -1, so an entry that was given no id can be told from one whose id is 0.
    int64_t id = -1;
    std::string op_user_uuid;
    std::string op_user_name;
    std::string agent_uuid;
    std::string agent_name;
    int32_t error_code = 0;
    std::string op_time;
    std::string description_key;
    std::string description_param;  // compact JSON text
    int32_t log_level = 0;
    int32_t write_to_notice_flag = 2;
};

struct ZvTaskLogMessage {
    std::string task_uuid;
    std::string task_name;
    std::string op_user_uuid;
    int32_t task_type = 0;
    int32_t module_type = 0;
    int32_t submodule_type = 0;
    int32_t error_code = 0;
    std::string op_time;
    std::string description_key;
    // Starts empty, which is not valid JSON, so check for that before parsing.
    std::string description_param;  // compact JSON text
    int32_t log_level = 0;
    std::string search_key;
    int32_t running_flag = 0;
    // Starts at 0, whereas the same flag in ZvSystemLogMessage starts at 2: an absent key reads as
    // unset here and as no there.
    int32_t write_to_notice_flag = 0;
    std::string local_task_log_path;
    std::string node_uuid;
    std::string storage_uuid;
    std::string history_uuid;
};

// The relay parameters of a web-to-agent packet.
struct ZvWebToAgentPacketHeaderMessage {
    std::string tmp_store_uuid;
    int32_t tmp_store_type = 0;
    int32_t response_timeout = 0;
    int32_t error_code = 0;
    // Holds JSON still in text form, so its contents need a parse of their own after this record
    // is filled.
    std::string json_data_string;
};

#endif
