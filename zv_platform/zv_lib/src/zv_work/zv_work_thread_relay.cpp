// The work thread serving one framed packet: its routing fields, the operation-id answer, the
// relay to a store and back, the system-operation log and the reverse file-service connection.
#include <cstdlib>
#include <cstring>
#include <string>

#include "zv_common/zv_application.h"
#include "zv_common/zv_client_config.h"
#include "zv_common/zv_file.h"
#include "zv_common/zv_log.h"
#include "zv_common/zv_log_text.h"
#include "zv_common/zv_util.h"
#include "zv_netframwork/zv_client_connection.h"
#include "zv_netframwork/zv_packet_handler.h"
#include "zv_rpc/zv_rpc_client.h"
#include "zv_work/zv_work_thread.h"

namespace {

const char LOG_SOURCE[] = "src/zv_work/zv_work_thread";
const char kClientConfig[] = "/etc/backup_system/corlan.conf.xml";

bool IsLocalAddress(const std::string& address) {
    return address == "localhost" || address == "0.0.0.0" || address == "127.0.0.1";
}

void RemoveStatusFile(const std::string& path) {
    // FileExist reports a present file as 0. The path is empty when a request fails before its
    // status file was named.
    if (!path.empty() && ZvFile::FileExist(path) == 0) {
        ZvFile::DelFile(path);
    }
}

}  // namespace

// Stores its own copy of the packet, so the caller keeps the original. The connection is only
// borrowed and has to outlive this thread's use of it.
int ZvWorkThread::Init(ZvWorkThreadManager* manager, ZvClientConnection* connection, const char* packet,
                       int length) {
    if (manager == nullptr || connection == nullptr || packet == nullptr || length <= 0) {
        return 4;
    }
    work_thread_manager_ = manager;
    client_connection_ = connection;
    free(first_packet_);
    first_packet_len_ = 0;
    // One zeroed byte more than the packet: a 10-byte packet gets an 11-byte buffer and
    // first_packet_len_ 11. Code that needs the real length therefore subtracts 1.
    first_packet_ = static_cast<char*>(calloc(static_cast<size_t>(length) + 1, 1));
    if (first_packet_ == nullptr) {
        return 6;
    }
    memcpy(first_packet_, packet, static_cast<size_t>(length));
    first_packet_len_ = length + 1;
    InitWorkThread(manager);
    int rc = ParsePacketInternal();
    if (rc != 0) {
        // Dropping the buffer makes the handlers below return 2 instead of working on a packet
        // whose headers could not be read.
        free(first_packet_);
        first_packet_ = nullptr;
        first_packet_len_ = 0;
    }
    return rc;
}

// Routing fields are assigned only after both headers have been read, so a failure leaves the
// earlier values in place.
int ZvWorkThread::ParsePacketInternal() {
    if (first_packet_ == nullptr) {
        return 1;
    }
    // The stored copy carries one appended zero byte: the headers must fit the packet itself.
    int length = first_packet_len_ - 1;
    ZvRouterHeader router;
    ZvModuleHeader module;
    int rc = ZvPacketHandler::GetPacketRouterHeader(first_packet_, length, &router);
    if (rc != 0 || (rc = ZvPacketHandler::GetPacketModuleHeader(first_packet_, length, &module)) != 0) {
        return rc;
    }
    opcode_level_ = module.opcode_level();
    opcode_type_ = module.opcode_type();
    opcode_ = module.opcode();
    message_mode_type_ = module.message_mode_type();
    source_type_ = router.source_type();
    aux_value_2_ = module.aux_value_2();
    op_user_uuid_ = module.op_user_uuid();
    std::string task_uuid;
    // The task uuid is optional: a packet without one is still accepted, and the empty value tells
    // the manager's sweep that there is no task mapping to remove.
    if (ZvPacketHandler::GetJsonValueByKey(first_packet_, first_packet_len_, "task_uuid", &task_uuid) != 0) {
        task_uuid.clear();
    }
    task_uuid_ = task_uuid;
    return 0;
}

// Returns 2 when there is no packet or no operation id yet. A source type other than 1 gets no
// answer, which counts as success.
int ZvWorkThread::SendOpId() {
    if (first_packet_ == nullptr || first_packet_len_ <= 0 || op_id_ == 0) {
        return 2;
    }
    ZvRouterHeader router;
    int rc = ZvPacketHandler::GetPacketRouterHeader(first_packet_, first_packet_len_ - 1, &router);
    if (rc != 0) {
        return rc;
    }
    if (router.source_type() != 1) {
        return 0;
    }
    return client_connection_->PackAndSendOpIdPacket(first_packet_, first_packet_len_ - 1, op_id_);
}

// Relays in two legs: the request is queued on the connection, then this thread sleeps in
// PopPacket until another thread hands it the answer through PushPacket, and that answer is queued
// on the same connection.
int ZvWorkThread::HandleWebToAgentPacket() {
    if (first_packet_ == nullptr || client_connection_ == nullptr) {
        return 2;
    }
    char* frame = nullptr;
    int length = 0;
    // Starting value for the wait; the packing call receives its address and may replace it.
    int timeout = 30;
    int rc = ZvPacketHandler::ZvPackWebToAgentFullTransmitPacket(thread_uuid_, "", first_packet_, first_packet_len_,
                                                                 &frame, &length, &timeout);
    if (rc != 0) {
        ZV_LOG_AS("HandleWebToAgentPacket", ZV_LOG_ERROR, rc, "create web to agent packet Error");
        return rc;
    }
    // Once queued, the frame belongs to the write queue; it is freed here only when queueing
    // fails.
    if ((rc = client_connection_->PutWriteQueueItem(frame, length)) != 0) {
        free(frame);
        return rc;
    }
    char* answer = nullptr;
    int answer_length = 0;
    rc = PopPacket(&answer, &answer_length, timeout);
    if (rc != 0) {
        ZV_LOG_AS("HandleWebToAgentPacket", ZV_LOG_ERROR, rc, "wait for response packet timeout");
        return rc;
    }
    if (answer == nullptr || answer_length <= 0) {
        free(answer);
        ZV_LOG_AS("HandleWebToAgentPacket", ZV_LOG_ERROR, 25, "receive invalid packet");
        return 25;
    }
    // Reusing frame is fine because the queue already owns the first one.
    rc = ZvPacketHandler::ZvPackWebToAgentFullTransmitPacket(thread_uuid_, "", answer, answer_length, &frame, &length,
                                                             &timeout);
    // PopPacket passed ownership of the answer, so it is released before the result is checked,
    // covering both outcomes.
    free(answer);
    if (rc != 0) {
        ZV_LOG_AS("HandleWebToAgentPacket", ZV_LOG_ERROR, rc, "create agent to web packet error");
        return rc;
    }
    if ((rc = client_connection_->PutWriteQueueItem(frame, length)) != 0) {
        free(frame);
    }
    return rc;
}

// Logs under the user uuid taken from the packet's module header, so the entry is tied to whoever
// sent the request. Returns 4 for an empty key and 1 without a connection.
int ZvWorkThread::RemoteSystemOpLog(int level, const std::string& description_key,
                                    const std::vector<std::string>* description_params, int error_code,
                                    int notice_flag) {
    if (description_key.empty()) {
        return 4;
    }
    if (client_connection_ == nullptr) {
        return 1;
    }
    return client_connection_->QueueSystemOpLog(op_user_uuid_, level, description_key, description_params,
                                                error_code, notice_flag);
}

// Builds the response from the stored request and puts the status in the first four body bytes,
// leaving the rest zero. A negative status travels as its unsigned form: -1 becomes 0xFFFFFFFF.
int ZvWorkThread::ReplyStatus(int status) {
    ZvPacketHandler view;
    char* frame = nullptr;
    int length = 0;
    char body[ZvCommonAckHeader::kSize] = {0};
    zv_wire::PutU32(body, static_cast<uint32_t>(status));
    // The view gets the packet without its appended zero byte. A failure here skips packing, and
    // the view is destroyed either way.
    int rc = view.InitPointer(first_packet_, first_packet_len_ - 1);
    if (rc == 0) {
        rc = view.ZvCreateResponsePacket(body, sizeof(body), &frame, &length);
    }
    view.Destroy();
    if (rc != 0) {
        ZV_LOG_AS("HandleRpcCreateConnRequestOpcode", ZV_LOG_ERROR, rc, "create rpc response packet error");
        return rc;
    }
    if (client_connection_->PutWriteQueueItem(frame, length) != 0) {
        free(frame);
    }
    return 0;
}

// Connects out to a remote server on request and then serves calls over that connection in this
// thread. The requester is told the outcome of the set-up, not of the session that follows.
int ZvWorkThread::HandleRpcCreateConnRequestOpcode() {
    if (first_packet_ == nullptr || client_connection_ == nullptr) {
        return 2;
    }
    ZvRpcClient client;
    std::string status_path;
    // Captures by reference, so it sees the status path once that is set further down. It returns
    // the original code and ignores the reply's own result, so the caller learns the first cause.
    auto fail = [&](int code) {
        client.Destroy();
        ReplyStatus(code);
        RemoveStatusFile(status_path);
        return code;
    };
    ZvRpcCreateConnectionMessage message;
    int rc = ZvPacketHandler::ZvGetRpcCreateConnMessage(first_packet_, first_packet_len_ - 1, &message);
    if (rc != 0) {
        ZV_LOG_AS("HandleRpcCreateConnRequestOpcode", ZV_LOG_ERROR, rc, "get rpc connection message error");
        return fail(rc);
    }
    ZvClientConfig config;
    config.LoadConfigFile(kClientConfig);

    std::string install_path;
    ZvApplication::GetSoftwareInstallPath(&install_path);
    std::string status_dir = install_path + "/task_status/";
    if (ZvFile::FileExist(status_dir) != 0) {
        ZvFile::CreateDir(status_dir, 0755);
    }
    // A fresh uuid gives each connection its own file. With install path "/opt/app" it lies in
    // "/opt/app/task_status/".
    status_path = status_dir + ZvUtil::GenerateUuidString();

    RpcClientConnectParam param;
    param.ssl_flag = message.ssl_flag();
    param.flag = message.flag();
    param.receive_timeout = message.receive_timeout();
    param.task_uuid = message.task_uuid();
    param.rpc_connection_uuid = message.rpc_connection_uuid();
    param.port_1 = message.port_1();
    param.port_2 = message.port_2();
    // A local address would point back at this machine, so the configured server address replaces
    // both entries. Only the first address is tested; the second one in the message is then
    // ignored.
    if (IsLocalAddress(message.server_address_1())) {
        param.server_address_1 = config.GetServerIP();
        param.server_address_2 = config.GetServerIP();
    } else {
        param.server_address_1 = message.server_address_1();
        param.server_address_2 = message.server_address_2();
    }
    if ((rc = client.Init(param, status_path)) != 0) {
        ZV_LOG_AS("HandleRpcCreateConnRequestOpcode", ZV_LOG_ERROR, rc, "initialize rpc to remote server error");
        return fail(rc);
    }
    if ((rc = client.Handshake()) != 0) {
        ZV_LOG_AS("HandleRpcCreateConnRequestOpcode", ZV_LOG_ERROR, rc, "rpc send handshake error");
        return fail(rc);
    }
    // Sent only after the handshake succeeded, and before the serving call, which would otherwise
    // hold the answer back until the session ends. A failure skips fail(), which would try to send
    // a second reply.
    if ((rc = ReplyStatus(0)) != 0) {
        client.Destroy();
        RemoveStatusFile(status_path);
        return rc;
    }
    // Blocks for the length of the session. Its result goes to the log and the caller only, as the
    // requester already has status 0.
    rc = client.WaiAndHandleRequest();
    client.Destroy();
    ZV_LOG_BARE(ZV_LOG_DEBUG, 0, "rpc connection uuid: %s, task uuid: %s exit, code: %s", param.rpc_connection_uuid,
                param.task_uuid, rc);
    RemoveStatusFile(status_path);
    return rc;
}
