#ifndef ZV_NETFRAMWORK_ZV_PACKET_HANDLER_H
#define ZV_NETFRAMWORK_ZV_PACKET_HANDLER_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "zv_common/zv_wire.h"
#include "zv_netframwork/zv_packet_messages.h"

namespace Json {
class Value;
}

// A framed packet: a 16-byte header (magic, length), a 104-byte router header, for most kinds a
// 152-byte module header, then the body. Offsets below count from the frame's first byte.
const int ZV_FRAME_HEADER_LEN = 16;
const int ZV_FRAME_ROUTER_END = 120;
const int ZV_FRAME_MODULE_END = 272;
const int ZV_FRAME_HANDSHAKE_END = 456;
const int ZV_FRAME_HANDSHAKE_SUCCESS_LEN = 200;
const int ZV_FRAME_COMMON_ACK_END = 280;
const int ZV_FRAME_CREATE_CONN_END = 448;

enum ZvPacketKind {
    ZV_PACKET_KIND_ACK = 1,
    ZV_PACKET_KIND_HANDSHAKE = 2,
    ZV_PACKET_KIND_NORMAL = 3,
    ZV_PACKET_KIND_LOG = 4
};

enum ZvAckSubKind {
    ZV_ACK_HANDSHAKE_SUCCESS = 1,
    ZV_ACK_SERVER_NOT_READY = 2,
    ZV_ACK_TARGET_CONN_LOST = 3,
    ZV_ACK_INVALID_DATA = 4
};

// Read-only windows on the records of one frame, decoded field by field on each access. A getter
// of ZvPacketHandler hands one out only when the frame holds the whole record; the frame must
// outlive the window.
class ZvFrameRecord {
public:
    ZvFrameRecord() : frame_(nullptr) {}
    explicit ZvFrameRecord(const char* frame) : frame_(frame) {}
    bool IsSet() const { return frame_ != nullptr; }

protected:
    int32_t I32(int offset) const { return static_cast<int32_t>(zv_wire::GetU32(frame_ + offset)); }
    std::string Text(int offset, int width) const { return zv_wire::GetText(frame_ + offset, width); }
    const char* frame_;
};

struct ZvHeader : ZvFrameRecord {
    static const int kOffset = 0;
    static const int kSize = 16;
    using ZvFrameRecord::ZvFrameRecord;
    const char* Data() const { return frame_ + kOffset; }
    uint32_t magic() const { return zv_wire::GetU32(frame_); }
    int32_t length() const { return I32(4); }
    int64_t reserved() const { return static_cast<int64_t>(zv_wire::GetU64(frame_ + 8)); }
};

struct ZvRouterHeader : ZvFrameRecord {
    static const int kOffset = 16;
    static const int kSize = 104;
    using ZvFrameRecord::ZvFrameRecord;
    const char* Data() const { return frame_ + kOffset; }
    std::string source_uuid() const { return Text(16, 40); }
    std::string destination_uuid() const { return Text(56, 40); }
    int32_t source_type() const { return I32(96); }
    int32_t destination_type() const { return I32(100); }
    int32_t carried_type() const { return I32(104); }
    int32_t payload_length() const { return I32(108); }
    int32_t packet_kind() const { return I32(112); }
    int32_t sub_kind() const { return I32(116); }
};

struct ZvModuleHeader : ZvFrameRecord {
    static const int kOffset = 120;
    static const int kSize = 152;
    using ZvFrameRecord::ZvFrameRecord;
    const char* Data() const { return frame_ + kOffset; }
    std::string op_user_uuid() const { return Text(120, 40); }
    std::string source_thread_uuid() const { return Text(160, 40); }
    std::string target_thread_uuid() const { return Text(200, 40); }
    int32_t message_mode_type() const { return I32(240); }
    int32_t aux_value_1() const { return I32(244); }
    int32_t aux_value_2() const { return I32(248); }
    int32_t opcode_level() const { return I32(252); }
    int32_t opcode_type() const { return I32(256); }
    int32_t opcode() const { return I32(260); }
    int32_t reserved() const { return I32(264); }
    int32_t body_length() const { return I32(268); }
};

struct ZvHandShakePacket : ZvFrameRecord {
    static const int kOffset = 120;
    static const int kSize = 336;
    using ZvFrameRecord::ZvFrameRecord;
    const char* Data() const { return frame_ + kOffset; }
    std::string process_uuid() const { return Text(120, 40); }
    int32_t handshake_value() const { return I32(160); }
    std::string aux_uuid() const { return Text(164, 40); }
    std::string os_type() const { return Text(204, 64); }
    std::string os_version() const { return Text(268, 64); }
    std::string process_type() const { return Text(332, 20); }
    std::string host_name() const { return Text(352, 64); }
    std::string node_uuid() const { return Text(416, 40); }
};

// The body of the handshake-success acknowledgement (a frame of exactly 200 bytes).
struct ZvHandShakeSuccessPacket : ZvFrameRecord {
    static const int kOffset = 120;
    static const int kSize = 80;
    using ZvFrameRecord::ZvFrameRecord;
    const char* Data() const { return frame_ + kOffset; }
    std::string process_uuid() const { return Text(120, 40); }
    std::string server_uuid() const { return Text(160, 40); }
};

struct ZvCommonAckHeader : ZvFrameRecord {
    static const int kOffset = 272;
    static const int kSize = 8;
    using ZvFrameRecord::ZvFrameRecord;
    const char* Data() const { return frame_ + kOffset; }
    int32_t result() const { return I32(272); }
    int32_t reserved() const { return I32(276); }
};

struct ZvRpcCreateConnectionMessage : ZvFrameRecord {
    static const int kOffset = 272;
    static const int kSize = 176;
    using ZvFrameRecord::ZvFrameRecord;
    const char* Data() const { return frame_ + kOffset; }
    uint8_t ssl_flag() const { return static_cast<uint8_t>(frame_[272]); }
    uint8_t flag() const { return static_cast<uint8_t>(frame_[273]); }
    int32_t receive_timeout() const { return I32(276); }
    std::string task_uuid() const { return Text(280, 40); }
    std::string rpc_connection_uuid() const { return Text(320, 40); }
    std::string server_address_1() const { return Text(360, 40); }
    std::string server_address_2() const { return Text(400, 40); }
    int32_t port_1() const { return I32(440); }
    int32_t port_2() const { return I32(444); }
};

// The view over one frame: borrowed (InitPointer) or an owned copy with a zero byte appended
// (InitCopy). The destructor frees nothing: owners call Destroy. One thread at a time.
//
// Codes: 0 success, 2 no frame, 3 already initialised, 4 bad argument, 6 no memory, 25 the frame
// is too short for the record or its body is not JSON, 28 a key is absent or its value cannot be
// converted. A getter never reads outside the frame and never throws.
class ZvPacketHandler {
public:
    ZvPacketHandler();
    ~ZvPacketHandler() {}
    ZvPacketHandler(const ZvPacketHandler&) = delete;
    ZvPacketHandler& operator=(const ZvPacketHandler&) = delete;

    int InitPointer(char* buffer, int length);
    int InitCopy(const char* data, int length);
    int InitNormal();
    int Destroy();

    char* GetBuffer() const { return buffer_; }
    int GetSize() const { return size_; }
    static int GetHeaderLen() { return ZvHeader::kSize; }
    static int GetRouterHeaderLen() { return ZvRouterHeader::kSize; }
    static int GetModuleHeaderLen() { return ZvModuleHeader::kSize; }

    // Header getters: the view form reads the view's frame, the static form any buffer.
    int GetPacketHeader(ZvHeader* out) const;
    static int GetPacketHeader(const char* data, int length, ZvHeader* out);
    int GetPacketRouterHeader(ZvRouterHeader* out) const;
    static int GetPacketRouterHeader(const char* data, int length, ZvRouterHeader* out);
    int GetPacketModuleHeader(ZvModuleHeader* out) const;
    static int GetPacketModuleHeader(const char* data, int length, ZvModuleHeader* out);
    int GetPacketHandshakeData(ZvHandShakePacket* out) const;
    static int GetPacketHandshakeData(const char* data, int length, ZvHandShakePacket* out);
    // The body at 272 (possibly empty) and its length.
    int GetCommonPacketData(const char** body, int* body_length) const;
    static int GetCommonPacketData(const char* data, int length, const char** body, int* body_length);
    int GetCommonAckHeader(ZvCommonAckHeader* out) const;
    static int GetCommonAckHeader(const char* data, int length, ZvCommonAckHeader* out);
    int ZvGetRpcCreateConnMessage(ZvRpcCreateConnectionMessage* out) const;
    static int ZvGetRpcCreateConnMessage(const char* data, int length, ZvRpcCreateConnectionMessage* out);
    // The bytes from 456 to the frame's end, cut at the first zero byte.
    int GetPacketHandshakeAdditionalJson(std::string* out) const;

    // Top-level keys of the JSON body at 272, parsed afresh on each call. The list getters append
    // to the caller's list; a scalar member counts as an empty list.
    int GetJsonValueByKey(const std::string& key, std::string* out) const;
    static int GetJsonValueByKey(const char* data, int length, const std::string& key, std::string* out);
    int GetJsonObjByKey(const std::string& key, Json::Value* out) const;
    static int GetJsonObjByKey(const char* data, int length, const std::string& key, Json::Value* out);
    int GetJsonArrayByKey(const std::string& key, std::vector<std::string>* out) const;
    static int GetJsonArrayByKey(const char* data, int length, const std::string& key,
                                 std::vector<std::string>* out);
    int GetJsonArrayByKey(const std::string& key, std::vector<int32_t>* out) const;
    static int GetJsonArrayByKey(const char* data, int length, const std::string& key, std::vector<int32_t>* out);
    // Kept for callers of the interface: maps are not carried by any message.
    int GetJsonMap(const std::string& key, std::map<std::string, std::vector<std::string>>* out) const;
    static int GetJsonMap(const char* data, int length, const std::string& key,
                          std::map<std::string, std::vector<std::string>>* out);

    // Packers write into a zeroed buffer the caller allocated for the whole frame. Texts longer
    // than their field are cut to its width.
    static int PackHeader(char* buffer, int buffer_length, int32_t length, int32_t reserved, uint32_t magic);
    static int PackRouterHeader(char* buffer, int buffer_length, int32_t payload_length,
                                const std::string& source_uuid, const std::string& destination_uuid,
                                int32_t source_type, int32_t destination_type, int32_t carried_type,
                                int32_t packet_kind, int32_t sub_kind);
    static int PackModuleHeader(char* buffer, int buffer_length, int32_t body_length, const std::string& op_user_uuid,
                                int32_t message_mode_type, int32_t aux_value_1, int32_t opcode_level,
                                int32_t opcode_type, int32_t opcode, int32_t aux_value_2,
                                const std::string& source_thread_uuid, const std::string& target_thread_uuid);
    static int PackHandShakePacket(char* buffer, int buffer_length, const std::string& process_uuid,
                                   const std::string& aux_uuid, const std::string& os_type,
                                   const std::string& os_version, const std::string& process_type,
                                   const std::string& host_name, int32_t handshake_value,
                                   const std::string& node_uuid);
    static int PackHandShakeSuccessPacket(char* buffer, int buffer_length, const std::string& process_uuid,
                                          const std::string& server_uuid);
    static int PackCommonData(char* buffer, int buffer_length, const char* data, int data_length);

    // Packs a module header from another one, with its own body length and thread uuids; every
    // other field, the reserved one included, as in from.
    static int RepackModuleHeader(char* buffer, int buffer_length, const ZvModuleHeader& from, int32_t body_length,
                                  const std::string& source_thread_uuid, const std::string& target_thread_uuid);

    // A malloc'ed copy of the whole view buffer; the caller frees it.
    int CopyPacket(char** out, int* out_length) const;
    // The view's module header to offset 120 of target, with body_length replaced.
    int CopyModuleHeader(char* target, int target_length, int32_t body_length) const;

    // ---- task messages: records filled in place from the JSON body ----
    static int GetJsonValueByKeyInObj(const Json::Value& object, const std::string& key, std::string* out);
    static int ZvGetTimeStrategyMsgInJsonObj(const Json::Value& object, ZvTimeStrategyMessage* record);
    static int ZvGetReservedStrategyInJsonObj(const Json::Value& object, ZvReservedStrategyMessage* record);
    static int ZvGetTransportStrategyInJsonObj(const Json::Value& object, ZvTransportStrategyMessage* record);
    static int ZvGetStorageStrategyInJsonObj(const Json::Value& object, ZvStorageStrategyMessage* record);
    static int ZvGetSpeedLimitStrategyInJsonObj(const Json::Value& object, ZvTaskSpeedLimitStrategy* record);
    static int ZvGetBackupCopyRealStorageInfoInJsonObj(const Json::Value& object, BackupCopyRealStorageInfo* record);

    int ZvGetCreateBackupTaskMsg(ZvCreateBackupTaskMessage* record) const;
    int ZvGetStartBackupTaskMsg(ZvStartBackupTaskMessage* record) const;
    int ZvGetCreateRecoveryTaskMsg(ZvCreateRecoveryTaskMessage* record) const;
    int ZvGetStartRecoveryTaskMsg(ZvStartRecoveryTaskMessage* record) const;
    int ZvGetStopTaskMsg(ZvStopTaskMessage* record) const;
    int ZvGetDeleteTaskMsg(ZvDeleteTaskMessage* record) const;
    int ZvGetDeleteHistoryTaskMsg(ZvDeleteHistoryTaskMessage* record) const;
    int ZvGetStartTaskTimeStrategyMsg(ZvStartTaskTimeStrategyMessage* record) const;

    int ZvGetCreateBackupExportTaskMsg(ZvCreateBackupExportTaskMessage* record) const;
    int ZvGetStartBackupExportTaskMsg(ZvStartBackupExportTaskMessage* record) const;
    int ZvGetStopBackupExportTaskMsg(ZvStopBackupExportTaskMessage* record) const;
    int ZvGetDeleteBackupExportTaskMsg(ZvDeleteBackupExportTaskMessage* record) const;
    int ZvGetCreateBackupCopyTaskMsg(ZvCreateBackupCopyTaskMessage* record) const;
    int ZvGetCreateBackupCopyFetchTaskMsg(ZvCreateBackupCopyFetchTaskMessage* record) const;
    int ZvGetStartBackupCopyTaskMsg(ZvStartBackupCopyTaskMessage* record) const;
    int ZvGetStartBackupCopyFetchTaskMsg(ZvStartBackupCopyFetchTaskMessage* record) const;
    int ZvGetModifyBackupCopyTaskMsg(ZvModifyBackupCopyTaskMessage* record) const;
    int ZvGetModifyBackupCopyFetchTaskMsg(ZvModifyBackupCopyFetchTaskMessage* record) const;
    int ZvGetPauseBackupCopyTaskMsg(ZvPauseBackupCopyTaskMessage* record) const;
    int ZvGetPauseBackupCopyFetchTaskMsg(ZvPauseBackupCopyFetchTaskMessage* record) const;
    int ZvGetContinueBackupCopyTaskMsg(ZvContinueBackupCopyTaskMessage* record) const;
    int ZvGetContinueBackupCopyFetchTaskMsg(ZvContinueBackupCopyFetchTaskMessage* record) const;

    // ---- timepoint, deletion and log messages ----
    // Log packets carry their JSON body at 120, behind the router header.
    int ZvGetLogJsonValueByKey(const std::string& key, std::string* out) const;
    int ZvGetLogJsonArrayByKey(const std::string& key, Json::Value* out) const;
    int ZvGetSystemLogMsg(ZvSystemLogMessage* record) const;
    int ZvGetTaskLogMsg(ZvTaskLogMessage* record) const;
    int ZvGetDeleteBackupTimePointMsg(ZvDeleteBackupTimepointMessage* record) const;
    int ZvGetMarkBackupTimepointMsg(ZvMarkBackupTimepointMessage* record) const;
    int ZvGetUnmarkBackupTimepointMsg(ZvUnmarkBackupTimepointMessage* record) const;
    int ZvGetCommentBackupTimepointMsg(ZvCommentBackupTimepointMessage* record) const;
    int ZvGetDeleteTaskLogMsg(ZvDeleteTaskLogMessage* record) const;
    int ZvGetDeleteSystemLogMsg(ZvDeleteSystemLogMessage* record) const;
    int ZvGetDeleteTaskAlarmMsg(ZvDeleteTaskAlarmMessage* record) const;
    int ZvGetDeleteSystemAlarmMsg(ZvDeleteSystemAlarmMessage* record) const;
    int ZvGetTimepointGFSOpMessage(ZvTimepointGFSOpMessage* record) const;

    // ---- documents and frames built from records and from the view's packet ----
    // Documents are compact JSON with keys in byte order and a final line feed. Frames are
    // malloc'ed buffers of exactly their size, handed to the caller only on success; replies take
    // their addressing from the packet the view holds.
    static int ZvCreateSystemLogJsonStr(const ZvSystemLogMessage& record, const std::vector<std::string>* params,
                                        std::string* out);
    int ZvCreateFullTaskJsonStr(const ZvTaskLogMessage& record, const std::vector<std::string>* params,
                                std::string* out) const;
    int ZvCreateTaskLogJsonStr(const ZvTaskLogMessage& record, const std::vector<std::string>* params,
                               std::string* out) const;
    static int ZvCreateWebToAgentPacketDataSection(const ZvWebToAgentPacketHeaderMessage& record, std::string* out);
    static int ZvCreateFullWebSyncJson(int error_code, const Json::Value* message, std::string* out);
    static int ZvGetWebToAgentValueByKeyFromData(const std::string& data, const std::string& key, std::string* out);
    static int ZvGetWebToAgentArrayByKeyFromData(const std::string& data, const std::string& key,
                                                 std::vector<std::string>* out);
    int ZvGetWebToAgentPacketHeader(ZvWebToAgentPacketHeaderMessage* out) const;

    static int ZvCreateLogPacket(const std::string& source_uuid, const std::string& destination_uuid,
                                 int source_type, int carried_type, int sub_kind, const char* data, int length,
                                 char** out, int* out_length);
    int ZvCreateResponsePacket(const char* data, int length, char** out, int* out_length) const;
    int CreateServerNotReadyPacket(const std::string& own_uuid, int own_type, char** out, int* out_length) const;
    int CreateHandShakeSuccessPacket(const std::string& own_uuid, int own_type, const std::string& process_uuid,
                                     const std::string& server_uuid, char** out, int* out_length) const;
    int CreateOpIdPacket(int64_t op_id, char** out, int* out_length) const;
    static int ZvCreateRemoteDelteFilesPacket(const std::string& destination_uuid, const std::string& source_uuid,
                                              const std::string& op_user_uuid, const std::vector<std::string>& files,
                                              char** out, int* out_length);
    // Relays a web-to-agent packet towards the temporary store its body names, recording the first
    // sender in the body so the answer finds its way back.
    static int ZvPackWebToAgentFullTransmitPacket(const std::string& source_thread_uuid,
                                                  const std::string& target_thread_uuid, const char* packet,
                                                  int packet_length, char** out, int* out_length,
                                                  int* response_timeout);

private:
    int WriteTaskDocument(const ZvTaskLogMessage& record, const std::vector<std::string>* params, bool full,
                          std::string* out) const;
    // A reply to the view's packet: headers addressed back to its sender, then body at 272.
    int BuildReply(bool exchange_threads, const std::string& body, char** out, int* out_length) const;
    // An acknowledgement of total bytes: own uuid and type as the source.
    int BuildAck(const std::string& own_uuid, int own_type, int sub_kind, int total, char** frame) const;
    bool HasPacket() const { return buffer_ != nullptr && size_ > 0; }
    // What every message reader checks first: 2 without a packet, then 4 without a record.
    int CheckReader(const void* record) const { return !HasPacket() ? 2 : record == nullptr ? 4 : 0; }
    // Message readers of one key: 2 without a packet, 4 without a record, then the key.
    int ReadTaskUuid(std::string* task_uuid) const;
    int ReadList(const std::string& key, std::vector<std::string>* list) const;
    int ReadList(const std::string& key, std::vector<int32_t>* list) const;
    // The log packet's body at 120, parsed; line names the getter in the non-JSON line.
    int ParseLogBody(int line, Json::Value* root) const;

    char* buffer_;
    int size_;
    bool initialized_;
    bool owned_;
};

#endif
