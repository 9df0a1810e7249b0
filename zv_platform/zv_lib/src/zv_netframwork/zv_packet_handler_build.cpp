// Builders of the packet view: JSON documents for logs, relays and answers, and the frames that
// carry them. Each frame is one zeroed allocation of exactly its size, packed header by header.
#include <json/json.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "zv_common/zv_time.h"
#include "zv_netframwork/zv_connection.h"
#include "zv_netframwork/zv_packet_handler.h"
#include "zv_packet_reading.h"

namespace {

// FastWriter gives compact one-line text and ends it with a newline, so an object holding op_id
// "42" becomes {"op_id":"42"} plus a line feed, 15 bytes in all. Builders that frame this text
// count the line feed as part of the body.
std::string Write(const Json::Value& value) {
    Json::FastWriter writer;
    return writer.write(value);
}

std::string BuildTime() { return ZvTime::Now(ZvTime::REAL_TIME).ToDatetime(); }

// A null pointer and an empty vector both become JSON null, not an empty array, so readers of
// "description_param" must accept null. A vector of "a" and "b" becomes ["a","b"], in the same
// order.
Json::Value Params(const std::vector<std::string>* params) {
    if (params == nullptr || params->empty()) {
        return Json::Value(Json::nullValue);
    }
    Json::Value list(Json::arrayValue);
    for (const std::string& text : *params) {
        list.append(text);
    }
    return list;
}

// Holds just the keys that both task documents share. WriteTaskDocument adds module_type and
// task_type, or history_uuid, afterwards, so a key set here shows up in both forms.
Json::Value TaskDocument(const ZvTaskLogMessage& record, const std::vector<std::string>* params) {
    Json::Value doc(Json::objectValue);
    doc["description_key"] = record.description_key;
    doc["description_param"] = Params(params);
    doc["error_code"] = record.error_code;
    doc["local_task_log_path"] = record.local_task_log_path;
    doc["log_level"] = record.log_level;
    doc["node_uuid"] = record.node_uuid;
    // The time is taken from the clock while the document is built; whatever op_time the record
    // carries is ignored.
    doc["op_time"] = BuildTime();
    doc["op_user_uuid"] = record.op_user_uuid;
    doc["running_flag"] = record.running_flag;
    doc["search_key"] = record.search_key;
    doc["storage_uuid"] = record.storage_uuid;
    doc["submodule_type"] = record.submodule_type;
    doc["task_name"] = record.task_name;
    doc["task_uuid"] = record.task_uuid;
    doc["write_to_notice_flag"] = record.write_to_notice_flag;
    return doc;
}

// A zeroed frame of total bytes with its level-1 header; null when memory is short.
char* NewFrame(int total) {
    char* frame = static_cast<char*>(calloc(static_cast<size_t>(total), 1));
    if (frame != nullptr) {
        // The second length leaves out the level-1 header itself, so total must be at least
        // ZV_FRAME_HEADER_LEN. Callers pass the full frame size and pack the router header, and
        // any further headers, over the zeroed bytes afterwards.
        ZvPacketHandler::PackHeader(frame, total, total - ZV_FRAME_HEADER_LEN, 0, ZV_PACKET_MAGIC);
    }
    return frame;
}

// Bodies travel in frames whose lengths are signed 32-bit.
bool FitsFrame(size_t body, int header) { return body <= static_cast<size_t>(0x7fffffff - header); }

// The member as an integer without letting the library throw; 0 when absent.
int MemberInt(const Json::Value& root, const char* key, int32_t* out) {
    // The root must be an object or null, because jsoncpp's isMember throws on arrays and scalars.
    // The caller in this file tests isObject before it gets here.
    if (!root.isMember(key)) {
        *out = 0;
        return 0;
    }
    const Json::Value& member = root[key];
    // Numbers within int range, booleans and null convert, so 3.7 gives 3, true gives 1 and null
    // gives 0. A string such as "5" is refused with 28, and *out then keeps its old value.
    if (!member.isConvertibleTo(Json::intValue)) {
        return 28;
    }
    *out = member.asInt();
    return 0;
}

}  // namespace

// Works from the record alone and needs no held packet, unlike the task documents. As there,
// op_time is the moment of building and not a value from the record.
int ZvPacketHandler::ZvCreateSystemLogJsonStr(const ZvSystemLogMessage& record,
                                              const std::vector<std::string>* params, std::string* out) {
    if (out == nullptr) {
        return 4;
    }
    Json::Value doc(Json::objectValue);
    doc["agent_uuid"] = record.agent_uuid;
    doc["description_key"] = record.description_key;
    doc["description_param"] = Params(params);
    doc["error_code"] = record.error_code;
    doc["log_level"] = record.log_level;
    doc["op_time"] = BuildTime();
    doc["op_user_uuid"] = record.op_user_uuid;
    doc["write_to_notice_flag"] = record.write_to_notice_flag;
    *out = Write(doc);
    return 0;
}

// The full-task document names the task and module types, the task-log one the history uuid.
int ZvPacketHandler::ZvCreateFullTaskJsonStr(const ZvTaskLogMessage& record, const std::vector<std::string>* params,
                                             std::string* out) const {
    return WriteTaskDocument(record, params, true, out);
}

int ZvPacketHandler::ZvCreateTaskLogJsonStr(const ZvTaskLogMessage& record, const std::vector<std::string>* params,
                                            std::string* out) const {
    return WriteTaskDocument(record, params, false, out);
}

int ZvPacketHandler::WriteTaskDocument(const ZvTaskLogMessage& record, const std::vector<std::string>* params,
                                       bool full, std::string* out) const {
    // A held packet is required although none of its bytes reach the document. This test comes
    // first, so a view without a packet answers 2 even when out is null as well.
    if (!HasPacket()) {
        return 2;
    }
    if (out == nullptr) {
        return 4;
    }
    Json::Value doc = TaskDocument(record, params);
    if (full) {
        doc["module_type"] = record.module_type;
        doc["task_type"] = record.task_type;
    } else {
        doc["history_uuid"] = record.history_uuid;
    }
    *out = Write(doc);
    return 0;
}

// Writes the five keys that ZvGetWebToAgentPacketHeader reads back from a packet body, so a
// renamed key has to change in both places.
int ZvPacketHandler::ZvCreateWebToAgentPacketDataSection(const ZvWebToAgentPacketHeaderMessage& record,
                                                         std::string* out) {
    if (out == nullptr) {
        return 4;
    }
    Json::Value doc(Json::objectValue);
    doc["error_code"] = record.error_code;
    doc["json_data_string"] = record.json_data_string;
    doc["response_timeout"] = record.response_timeout;
    doc["tmp_store_type"] = record.tmp_store_type;
    doc["tmp_store_uuid"] = record.tmp_store_uuid;
    *out = Write(doc);
    return 0;
}

// A message is required only for error_code 0; with any other code the pointer may be null and is
// not read. Success with a message {"a":1} gives {"error_code":0,"message":{"a":1},"result":true},
// while code 5 gives result false and drops the message.
int ZvPacketHandler::ZvCreateFullWebSyncJson(int error_code, const Json::Value* message, std::string* out) {
    if (out == nullptr || (error_code == 0 && message == nullptr)) {
        return 4;
    }
    Json::Value doc(Json::objectValue);
    doc["error_code"] = error_code;
    doc["message"] = error_code == 0 ? *message : Json::Value("");
    doc["result"] = error_code == 0;
    *out = Write(doc);
    return 0;
}

// The whole text is parsed again on each call, so a caller that wants several keys pays for one
// parse per key. Text that does not parse gives 25; after that the code comes from MemberText.
int ZvPacketHandler::ZvGetWebToAgentValueByKeyFromData(const std::string& data, const std::string& key,
                                                       std::string* out) {
    if (data.empty() || key.empty() || out == nullptr) {
        return 4;
    }
    Json::Value root;
    if (!zv_packet_reading::ParseBody(data.data(), data.size(), __LINE__, &root)) {
        return 25;
    }
    return zv_packet_reading::MemberText(root, key, out);
}

int ZvPacketHandler::ZvGetWebToAgentArrayByKeyFromData(const std::string& data, const std::string& key,
                                                       std::vector<std::string>* out) {
    if (data.empty() || key.empty() || out == nullptr) {
        return 4;
    }
    Json::Value root;
    if (!zv_packet_reading::ParseBody(data.data(), data.size(), __LINE__, &root)) {
        return 25;
    }
    // isObject has to be tested first, since looking up a key in an array or scalar root makes
    // jsoncpp throw.
    if (!root.isObject() || !root.isMember(key) || root[key].isObject()) {
        return 28;
    }
    const Json::Value& member = root[key];
    // A scalar or null under the key counts as having no elements: the call succeeds and out stays
    // as it was.
    if (!member.isArray()) {
        return 0;
    }
    // Elements are appended, so what the vector already held remains. For ["a",2,{}] the call adds
    // "a" and "2" and then returns 28, leaving both in out; callers should drop the vector's
    // contents on failure if they need all or nothing.
    for (const Json::Value& element : member) {
        if (element.isArray() || element.isObject()) {
            return 28;
        }
        out->push_back(element.asString());
    }
    return 0;
}

int ZvPacketHandler::ZvGetWebToAgentPacketHeader(ZvWebToAgentPacketHeaderMessage* out) const {
    int rc = CheckReader(out);
    if (rc != 0) {
        return rc;
    }
    using zv_packet_reading::Body;
    // The chain stops at the first key that fails and returns its code. Fields read before that
    // key are already filled, so after an error the record may be partly written.
    if ((rc = Body(*this, "tmp_store_uuid", &out->tmp_store_uuid)) != 0 ||
        (rc = Body(*this, "tmp_store_type", &out->tmp_store_type)) != 0 ||
        (rc = Body(*this, "response_timeout", &out->response_timeout)) != 0 ||
        (rc = Body(*this, "error_code", &out->error_code)) != 0 ||
        (rc = Body(*this, "json_data_string", &out->json_data_string)) != 0) {
        return rc;
    }
    return 0;
}

// Log frames have no module header: data starts right after the router header, where the log
// readers look for it. With that header ending at 120, a length of 50 gives a frame of 170 bytes.
// The caller owns the frame and releases it with free, as it comes from calloc.
int ZvPacketHandler::ZvCreateLogPacket(const std::string& source_uuid, const std::string& destination_uuid,
                                       int source_type, int carried_type, int sub_kind, const char* data, int length,
                                       char** out, int* out_length) {
    if (source_uuid.empty() || destination_uuid.empty() || data == nullptr || length <= 0 || out == nullptr ||
        out_length == nullptr || (sub_kind != 1 && sub_kind != 2) ||
        !FitsFrame(static_cast<size_t>(length), ZV_FRAME_ROUTER_END)) {
        return 4;
    }
    int total = ZV_FRAME_ROUTER_END + length;
    char* frame = NewFrame(total);
    if (frame == nullptr) {
        *out_length = 0;
        return 6;
    }
    PackRouterHeader(frame, total, length, source_uuid, destination_uuid, source_type, 6, carried_type,
                     ZV_PACKET_KIND_LOG, sub_kind);
    memcpy(frame + ZV_FRAME_ROUTER_END, data, static_cast<size_t>(length));
    *out = frame;
    *out_length = total;
    return 0;
}

// Answers the held packet by turning its direction round, so a request from A to B yields a frame
// from B to A with the types swapped likewise. Both headers are read before anything is allocated,
// so a failing read leaks nothing and leaves out and out_length alone. On success the caller must
// free the frame.
int ZvPacketHandler::BuildReply(bool exchange_threads, const std::string& body, char** out, int* out_length) const {
    ZvRouterHeader router;
    ZvModuleHeader module;
    int rc = 0;
    if ((rc = GetPacketRouterHeader(&router)) != 0 || (rc = GetPacketModuleHeader(&module)) != 0) {
        return rc;
    }
    // This guards the narrowing to int just below: body plus headers must stay within 0x7fffffff,
    // or n and total would overflow.
    if (!FitsFrame(body.size(), ZV_FRAME_MODULE_END)) {
        return 4;
    }
    int n = static_cast<int>(body.size());
    int total = ZV_FRAME_MODULE_END + n;
    char* frame = NewFrame(total);
    if (frame == nullptr) {
        return 6;
    }
    PackRouterHeader(frame, total, total - ZV_FRAME_ROUTER_END, router.destination_uuid(), router.source_uuid(),
                     router.destination_type(), router.source_type(), router.carried_type(), ZV_PACKET_KIND_NORMAL, 0);
    if (exchange_threads) {
        // Passing the target thread as source and the source thread as target sends the answer
        // back to the thread that asked. The other branch carries the module header over for the
        // new body length without exchanging the threads.
        RepackModuleHeader(frame, total, module, n, module.target_thread_uuid(), module.source_thread_uuid());
    } else {
        CopyModuleHeader(frame, total, n);
    }
    if (n > 0) {
        memcpy(frame + ZV_FRAME_MODULE_END, body.data(), body.size());
    }
    *out = frame;
    *out_length = total;
    return 0;
}

int ZvPacketHandler::ZvCreateResponsePacket(const char* data, int length, char** out, int* out_length) const {
    if (!HasPacket()) {
        return 2;
    }
    if (data == nullptr || length <= 0 || out == nullptr || out_length == nullptr) {
        return 4;
    }
    // The explicit length lets the data hold zero bytes; it need not be a terminated string.
    return BuildReply(true, std::string(data, static_cast<size_t>(length)), out, out_length);
}

int ZvPacketHandler::CreateOpIdPacket(int64_t op_id, char** out, int* out_length) const {
    if (!HasPacket()) {
        return 2;
    }
    if (op_id <= 0 || out == nullptr || out_length == nullptr) {
        return 4;
    }
    Json::Value doc(Json::objectValue);
    // The id travels as decimal text, 42 as "42", so a JSON reader that keeps numbers as doubles
    // cannot round a large 64-bit value.
    doc["op_id"] = std::to_string(op_id);
    return BuildReply(false, Write(doc), out, out_length);
}

// The sender is the uuid and type the caller gives, not the addressee of the held packet as in
// BuildReply. The total must cover at least the router header; bytes beyond it are left zero for
// the caller to fill. On success the caller owns *frame, and on an error there is nothing to free.
int ZvPacketHandler::BuildAck(const std::string& own_uuid, int own_type, int sub_kind, int total,
                              char** frame) const {
    ZvRouterHeader router;
    int rc = GetPacketRouterHeader(&router);
    if (rc != 0) {
        return rc;
    }
    *frame = NewFrame(total);
    if (*frame == nullptr) {
        return 6;
    }
    PackRouterHeader(*frame, total, total - ZV_FRAME_ROUTER_END, own_uuid, router.source_uuid(), own_type,
                     router.source_type(), router.carried_type(), ZV_PACKET_KIND_ACK, sub_kind);
    return 0;
}

int ZvPacketHandler::CreateServerNotReadyPacket(const std::string& own_uuid, int own_type, char** out,
                                                int* out_length) const {
    if (!HasPacket()) {
        return 2;
    }
    if (own_uuid.empty() || out == nullptr || out_length == nullptr) {
        return 4;
    }
    char* frame = nullptr;
    // This acknowledgement is the router header alone, so the payload length that BuildAck
    // computes is 0 and the sub kind carries the whole message.
    int rc = BuildAck(own_uuid, own_type, ZV_ACK_SERVER_NOT_READY, ZV_FRAME_ROUTER_END, &frame);
    if (rc != 0) {
        return rc;
    }
    *out = frame;
    *out_length = ZV_FRAME_ROUTER_END;
    return 0;
}

int ZvPacketHandler::CreateHandShakeSuccessPacket(const std::string& own_uuid, int own_type,
                                                  const std::string& process_uuid, const std::string& server_uuid,
                                                  char** out, int* out_length) const {
    if (!HasPacket()) {
        return 2;
    }
    if (own_uuid.empty() || process_uuid.empty() || server_uuid.empty() || out == nullptr || out_length == nullptr) {
        return 4;
    }
    char* frame = nullptr;
    // The full handshake length is asked for up front, so both length fields are right before the
    // two uuids are packed into the same frame. The out parameters are set only once that is done.
    int rc = BuildAck(own_uuid, own_type, ZV_ACK_HANDSHAKE_SUCCESS, ZV_FRAME_HANDSHAKE_SUCCESS_LEN, &frame);
    if (rc != 0) {
        return rc;
    }
    PackHandShakeSuccessPacket(frame, ZV_FRAME_HANDSHAKE_SUCCESS_LEN, process_uuid, server_uuid);
    *out = frame;
    *out_length = ZV_FRAME_HANDSHAKE_SUCCESS_LEN;
    return 0;
}

// The destination comes before the source here, the reverse of ZvCreateLogPacket. Both are plain
// strings, so swapped arguments would compile and send the request the wrong way.
int ZvPacketHandler::ZvCreateRemoteDelteFilesPacket(const std::string& destination_uuid,
                                                    const std::string& source_uuid, const std::string& op_user_uuid,
                                                    const std::vector<std::string>& files, char** out,
                                                    int* out_length) {
    if (destination_uuid.empty() || source_uuid.empty() || op_user_uuid.empty() || files.empty() || out == nullptr ||
        out_length == nullptr) {
        return 4;
    }
    Json::Value doc(Json::objectValue);
    doc["delete_file_list"] = Json::Value(Json::arrayValue);
    // Files keep the caller's order and duplicates, so "/a" and "/b" give
    // {"delete_file_list":["/a","/b"]}.
    for (const std::string& file : files) {
        doc["delete_file_list"].append(file);
    }
    std::string body = Write(doc);
    if (!FitsFrame(body.size(), ZV_FRAME_MODULE_END)) {
        return 4;
    }
    int n = static_cast<int>(body.size());
    int total = ZV_FRAME_MODULE_END + n;
    char* frame = NewFrame(total);
    if (frame == nullptr) {
        return 6;
    }
    PackRouterHeader(frame, total, total - ZV_FRAME_ROUTER_END, source_uuid, destination_uuid, 4, 4, 1000,
                     ZV_PACKET_KIND_NORMAL, 0);
    PackModuleHeader(frame, total, n, op_user_uuid, 1, 1000, 1, 4, 3, 0, "", "");
    memcpy(frame + ZV_FRAME_MODULE_END, body.data(), body.size());
    *out = frame;
    *out_length = total;
    return 0;
}

// Relays a packet by trading its sender for the address stored in its body. A packet from W to S
// whose body stores A leaves as a frame from S to A, and its body now stores W, so the receiver
// can tell where it began. The input packet is not changed; the new frame belongs to the caller,
// who frees it.
int ZvPacketHandler::ZvPackWebToAgentFullTransmitPacket(const std::string& source_thread_uuid,
                                                        const std::string& target_thread_uuid, const char* packet,
                                                        int packet_length, char** out, int* out_length,
                                                        int* response_timeout) {
    if (packet == nullptr || packet_length <= 0 || out == nullptr || out_length == nullptr ||
        response_timeout == nullptr) {
        return 4;
    }
    if (packet_length < ZV_FRAME_MODULE_END) {
        return 25;
    }
    Json::Value body;
    if (!zv_packet_reading::ParseBody(packet + ZV_FRAME_MODULE_END,
                                      static_cast<size_t>(packet_length - ZV_FRAME_MODULE_END), __LINE__, &body) ||
        !body.isObject()) {
        return 25;
    }
    // Missing store keys are no error: the uuid stays empty and the type 0, and both are then
    // packed as the frame's destination.
    std::string store_uuid;
    int32_t store_type = 0;
    int32_t timeout = 0;
    int rc = 0;
    if (body.isMember("tmp_store_uuid") &&
        (rc = zv_packet_reading::MemberText(body, "tmp_store_uuid", &store_uuid)) != 0) {
        return rc;
    }
    // Once both integers are read, response_timeout is set, before the frame is built. A later
    // return of 4 or 6 therefore still leaves the new timeout with the caller.
    if ((rc = MemberInt(body, "tmp_store_type", &store_type)) != 0 ||
        (rc = MemberInt(body, "response_timeout", &timeout)) != 0) {
        return rc;
    }
    *response_timeout = timeout;

    ZvRouterHeader router(packet);
    // The stored address must have been read by now, since these two assignments overwrite it with
    // the sender.
    body["tmp_store_uuid"] = router.source_uuid();
    body["tmp_store_type"] = static_cast<Json::UInt>(router.source_type());
    std::string text = Write(body);
    if (!FitsFrame(text.size(), ZV_FRAME_MODULE_END)) {
        return 4;
    }
    // The length comes from the rewritten text, as the new uuid, type and formatting can make the
    // body longer or shorter than the one received.
    int n = static_cast<int>(text.size());
    int total = ZV_FRAME_MODULE_END + n;
    char* frame = static_cast<char*>(calloc(static_cast<size_t>(total), 1));
    if (frame == nullptr) {
        return 6;
    }
    // Copying all headers first keeps every field that is not packed again below. The level-1
    // payload length at offset 4 must then be set anew, because the copied one counts the old
    // body.
    memcpy(frame, packet, ZV_FRAME_MODULE_END);
    zv_wire::PutU32(frame + 4, static_cast<uint32_t>(total - ZV_FRAME_HEADER_LEN));
    ZvModuleHeader module(packet);
    // Must run before the raw copy that follows: it writes the source uuid field at 16, which that
    // copy then replaces with the 40 bytes of the packet's destination field at 56.
    PackRouterHeader(frame, total, total - ZV_FRAME_ROUTER_END, router.destination_uuid(), store_uuid,
                     router.destination_type(), store_type, router.carried_type(), router.packet_kind(),
                     router.sub_kind());
    memcpy(frame + 16, packet + 56, 40);  // the addressee's uuid field as it came, byte for byte
    RepackModuleHeader(frame, total, module, n, source_thread_uuid, target_thread_uuid);
    memcpy(frame + ZV_FRAME_MODULE_END, text.data(), text.size());
    *out = frame;
    *out_length = total;
    return 0;
}
