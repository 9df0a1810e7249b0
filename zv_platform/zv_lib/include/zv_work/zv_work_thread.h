#ifndef ZV_WORK_ZV_WORK_THREAD_H
#define ZV_WORK_ZV_WORK_THREAD_H

#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <string>
#include <vector>

#include "zv_common/zv_cond.h"
#include "zv_common/zv_mutex.h"
#include "zv_common/zv_thread.h"
#include "zv_netframwork/zv_connection.h"

class ZvClientConnection;
class ZvWorkThreadManager;

// Base of the per-connection threads. What a derived thread does (the reaper relies on it):
// - its initialising operation calls InitWorkThread(manager) on success, which stores the
//   manager, clears the destroy flag and generates the thread uuid;
// - Run serves the connection, releases what it holds and calls MarkFinished() as its very
//   last action on every path; nothing of the object may be touched after that;
// - Destroy releases what the initialising operation acquired; the reaper calls it after Join;
// - deletion always goes through this virtual destructor, by the reaper only.
class ZvWorkThread : public ZvThread {
public:
    ZvWorkThread();
    virtual ~ZvWorkThread();

    std::string GetThreadUuid() const { return thread_uuid_; }
    bool GetDestroyFlag() const { return destroy_flag_.load(std::memory_order_acquire); }

    // The queue takes ownership of data (malloc'ed); 4 for null data or a length below 1.
    virtual int PushPacket(char* data, int length);
    // 0 with the first item (the caller frees it), or 66 when nothing arrived within timeout seconds.
    virtual int PopPacket(char** data, int* length, int timeout);
    virtual void SetTaskUuid(const std::string& uuid);
    virtual std::string GetTaskUuid();
    virtual int StopBackupTask() { return 0; }
    virtual int StopRecoveryTask() { return 0; }
    virtual int StopBackupExportTask() { return 0; }
    virtual int StopBackupCopyTask() { return 0; }
    virtual int StopBackupCopyFetchTask() { return 0; }
    virtual int StopArchiveTask() { return 0; }
    virtual int StopArchiveFetchTask() { return 0; }
    virtual int PauseBackupCopyTask() { return 0; }
    virtual int PauseBackupCopyFetchTask() { return 0; }
    virtual int PauseArchiveTask() { return 0; }
    virtual int PauseArchiveFetchTask() { return 0; }
    virtual int Destroy();

    // ---- serving one framed packet that came on a client connection ----
    // Keeps the manager and the connection, owns a copy of the packet (one zero byte appended)
    // and reads its routing fields: 0; 4 for a missing argument; 6; 25 for a packet too short.
    virtual int Init(ZvWorkThreadManager* manager, ZvClientConnection* connection, const char* packet, int length);
    virtual int ParsePacketInternal();
    // Answers the first packet with the operation id when it came from node type 1.
    int SendOpId();
    // Relays the first packet to the store its body names and the store's answer back, waiting
    // at most the body's "response_timeout" seconds (66 after that).
    virtual int HandleWebToAgentPacket();
    virtual int RemoteSystemOpLog(int level, const std::string& description_key,
                                  const std::vector<std::string>* description_params, int error_code,
                                  int notice_flag);
    // Opens the reverse file-service connection the first packet asks for, answers the requester
    // and serves the connection on this thread until it ends: the code it ended with.
    virtual int HandleRpcCreateConnRequestOpcode();

    void SetOpId(int64_t op_id) { op_id_ = op_id; }
    std::string GetOpUserUuid() const { return op_user_uuid_; }
    int GetFirstPacketLength() const { return first_packet_len_; }
    int32_t GetOpcodeLevel() const { return opcode_level_; }
    int32_t GetOpcodeType() const { return opcode_type_; }
    int32_t GetOpcode() const { return opcode_; }
    int32_t GetMessageModeType() const { return message_mode_type_; }
    int32_t GetSourceType() const { return source_type_; }
    int32_t GetAuxValue2() const { return aux_value_2_; }

protected:
    void InitWorkThread(ZvWorkThreadManager* manager);
    // Answers the first packet with a status-only body: 0, or the builder's code.
    int ReplyStatus(int status);
    // Release store: everything written before is visible to the reaper once it sees the flag.
    void MarkFinished() { destroy_flag_.store(true, std::memory_order_release); }

    std::string thread_uuid_;
    std::string task_uuid_;
    std::atomic<bool> destroy_flag_;
    ZvWorkThreadManager* work_thread_manager_;
    ZvCond reply_cond_;
    ZvMutex reply_mutex_;
    std::list<_ZV_SEND_ITEM> reply_queue_;
    ZvClientConnection* client_connection_;
    char* first_packet_;
    int first_packet_len_;
    std::string op_user_uuid_;
    int32_t opcode_level_;
    int32_t opcode_type_;
    int32_t opcode_;
    int32_t message_mode_type_;
    int32_t source_type_;
    int32_t aux_value_2_;
    int64_t op_id_;
};

// The registry of live work threads by thread uuid, plus task uuid -> thread uuid. It owns the
// registered threads; the two mutexes are never held together, nor while a thread is joined.
class ZvWorkThreadManager {
public:
    ZvWorkThreadManager();
    ~ZvWorkThreadManager();
    ZvWorkThreadManager(const ZvWorkThreadManager&) = delete;
    ZvWorkThreadManager& operator=(const ZvWorkThreadManager&) = delete;

    int Init() { return 0; }
    int AddMapThreadUuidToThreadObj(const std::string& thread_uuid, ZvWorkThread* thread);
    int AddMapTaskUuidToThreadUuid(const std::string& task_uuid, const std::string& thread_uuid);
    int QueryThreadObjFromThreadUuid(const std::string& thread_uuid, ZvWorkThread** thread);
    int QueryThreadUuidFromTaskUuid(const std::string& task_uuid, std::string* thread_uuid);
    int QueryThreadObjFromTaskUuid(const std::string& task_uuid, ZvWorkThread** thread);
    int DelThreadObjByThreadUuid(const std::string& thread_uuid);
    int DelThreadObjByTaskUuid(const std::string& task_uuid);
    int DelThreadUuidByTaskUuid(const std::string& task_uuid);
    // One reaper pass: joins, destroys and deletes every registered thread that has finished.
    int CheckAndDestroy();
    int PushPacket(char*, int) { return 0; }
    int Destroy();
    size_t ThreadCount();

private:
    ZvMutex task_map_mutex_;
    ZvMutex thread_map_mutex_;
    std::map<std::string, std::string> task_map_;
    std::map<std::string, ZvWorkThread*> thread_map_;
};

// The reaper: a CheckAndDestroy pass every three seconds until its exit flag is set.
class ZvWorkClearThread : public ZvThread {
public:
    static const int kClearIntervalSeconds = 3;

    explicit ZvWorkClearThread(ZvWorkThreadManager* manager);
    virtual ~ZvWorkClearThread();
    bool Run() override;

private:
    ZvWorkThreadManager* manager_;
};

extern ZvWorkThreadManager g_work_thread_manager;

#endif
