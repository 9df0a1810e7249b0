/*
 * Reads and builds binary frames with sections at fixed offsets: a 16-byte header, a router header
 * up to 120, a module header up to 272, then a body that the JSON getters parse. A handler is
 * given a frame by InitPointer or InitCopy, and most of its getters have a static twin taking data
 * and length. The JSON getters share ParseCommonBody and parse the body again on each call. The
 * Pack functions each fill one section of a caller's buffer and can run in any order. Handshake
 * sections start at 120 like the module header, so a frame carries one or the other.
 */
#include "zv_netframwork/zv_packet_handler.h"

#include <json/json.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>

#include "zv_packet_reading.h"

namespace zv_packet_reading {

// The text ends at the first zero byte or at length, whichever comes first, so the zero added by
// InitCopy is not parsed. The line argument serves only the message on stderr and names the getter
// that asked.
bool ParseBody(const char* text, size_t length, int line, Json::Value* root) {
    const void* zero = memchr(text, 0, length);
    if (zero != nullptr) {
        length = static_cast<size_t>(static_cast<const char*>(zero) - text);
    }
    bool parsed = false;
    try {
        Json::CharReaderBuilder builder;
        std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
        parsed = reader->parse(text, text + length, root, nullptr);
    } catch (const std::exception&) {
        parsed = false;  // nesting beyond the reader's limit
    }
    if (!parsed) {
        fprintf(stderr, "handle a non-json packet in src/zv_netframwork/zv_packet_handler:%d\n", line);
    }
    return parsed;
}

// Copies a scalar member as text: 7 becomes "7", true becomes "true" and null becomes an empty
// string. A missing key or a nested value gives 28.
int MemberText(const Json::Value& root, const std::string& key, std::string* out) {
    // The object test has to come first, because the library raises an error when isMember is
    // asked of an array or a plain value.
    if (!root.isObject() || !root.isMember(key)) {
        return 28;
    }
    const Json::Value& member = root[key];
    // asString throws for arrays and objects, so they are refused before it is called.
    if (member.isArray() || member.isObject()) {
        return 28;
    }
    *out = member.asString();
    return 0;
}

}  // namespace zv_packet_reading

using zv_packet_reading::MemberText;
using zv_packet_reading::ParseBody;

namespace {

// A view getter: 4 without out, 2 without a frame, 25 when the frame is too short.
template <typename Record>
int ViewRecord(const char* buffer, int size, int minimum, Record* out) {
    if (out == nullptr) {
        return 4;
    }
    if (buffer == nullptr || size <= 0) {
        return 2;
    }
    // The record is built from the start of the frame, so minimum must be the offset where its
    // section ends, not the section's size. The module header spans 152 bytes but needs a frame of
    // 272.
    if (size < minimum) {
        return 25;
    }
    *out = Record(buffer);
    return 0;
}

// A static getter: 4 without out or data (and for a length of 0 or less where asked), 25 when short.
template <typename Record>
int StaticRecord(const char* data, int length, int minimum, bool refuse_empty, Record* out) {
    if (out == nullptr || data == nullptr) {
        return 4;
    }
    // Decides the answer for an empty frame: the ack and create-connection getters give 4, the
    // others fall through to 25.
    if (refuse_empty && length <= 0) {
        return 4;
    }
    if (length < minimum) {
        return 25;
    }
    *out = Record(data);
    return 0;
}

// The parsed body at 272 of a frame; 25 when there is none or it is no JSON.
int ParseCommonBody(const char* data, int length, int line, Json::Value* root) {
    // A frame of exactly 272 bytes has no body to parse and gives 25, whereas GetCommonPacketData
    // accepts it and reports a body length of 0.
    if (length <= ZV_FRAME_MODULE_END) {
        return 25;
    }
    if (!ParseBody(data + ZV_FRAME_MODULE_END, static_cast<size_t>(length - ZV_FRAME_MODULE_END), line, root)) {
        return 25;
    }
    return 0;
}

int BodyValue(const char* data, int length, const std::string& key, std::string* out, int line) {
    Json::Value root;
    int rc = ParseCommonBody(data, length, line, &root);
    if (rc != 0) {
        return rc;
    }
    return MemberText(root, key, out);
}

// Copies the member, whatever its type, into out, because the parsed root is gone once this
// returns.
int BodyObject(const char* data, int length, const std::string& key, Json::Value* out, int line) {
    Json::Value root;
    int rc = ParseCommonBody(data, length, line, &root);
    if (rc != 0) {
        return rc;
    }
    if (!root.isObject() || !root.isMember(key)) {
        return 28;
    }
    *out = root[key];
    return 0;
}

// The overload is chosen by the element type of the list. A nonzero rc tells BodyArray to stop.
void AppendElement(const Json::Value& element, std::vector<std::string>* out, int* rc) {
    if (element.isArray() || element.isObject()) {
        *rc = 28;
        return;
    }
    out->push_back(element.asString());
}

void AppendElement(const Json::Value& element, std::vector<int32_t>* out, int* rc) {
    // Tested first: the library throws for a value it cannot convert.
    if (!element.isConvertibleTo(Json::intValue)) {
        *rc = 28;
        return;
    }
    // The test above also lets through booleans, null and reals in range: true adds 1, null adds 0
    // and 2.7 adds 2. A value such as 3000000000 does not fit and has already been refused with
    // 28.
    out->push_back(element.asInt());
}

// Appends to out without clearing it. Elements added before a bad one stay: [1, 2, {}] leaves 1
// and 2 in the list and returns 28.
template <typename List>
int BodyArray(const char* data, int length, const std::string& key, List* out, int line) {
    Json::Value member;
    int rc = BodyObject(data, length, key, &member, line);
    if (rc != 0) {
        return rc;
    }
    // An object under the key is an error, but a scalar or null counts as an empty list: 5 gives 0
    // and leaves out untouched.
    if (member.isObject()) {
        return 28;
    }
    if (!member.isArray()) {
        return 0;
    }
    for (Json::ArrayIndex i = 0; i < member.size(); ++i) {
        AppendElement(member[i], out, &rc);
        if (rc != 0) {
            return rc;
        }
    }
    return 0;
}

// The cast keeps the bit pattern of negative values, so -1 is written as four 0xFF bytes.
void PutI32(char* buffer, int offset, int32_t value) {
    zv_wire::PutU32(buffer + offset, static_cast<uint32_t>(value));
}

}  // namespace

ZvPacketHandler::ZvPacketHandler() : buffer_(nullptr), size_(0), initialized_(false), owned_(false) {}

// Borrows the buffer: it has to outlive its use here, and Destroy will not free it. A handler
// already initialised answers 3 until Destroy is called.
int ZvPacketHandler::InitPointer(char* buffer, int length) {
    if (buffer == nullptr || length <= 0) {
        return 4;
    }
    if (initialized_) {
        return 3;
    }
    buffer_ = buffer;
    size_ = length;
    owned_ = false;
    initialized_ = true;
    return 0;
}

int ZvPacketHandler::InitCopy(const char* data, int length) {
    if (data == nullptr || length <= 0) {
        return 4;
    }
    if (initialized_) {
        return 3;
    }
    // One byte more than the data: the zero at the end closes a text body left open by its sender.
    char* copy = static_cast<char*>(calloc(static_cast<size_t>(length) + 1, 1));
    if (copy == nullptr) {
        return 6;
    }
    memcpy(copy, data, static_cast<size_t>(length));
    buffer_ = copy;
    // The size counts the added zero, and so does what is derived from it: a frame of 300 bytes is
    // held as 301, and GetCommonPacketData reports 29 body bytes instead of 28.
    size_ = length + 1;
    owned_ = true;
    initialized_ = true;
    return 0;
}

// Marks the handler as initialised without a frame. The header getters then answer 2, and the
// other Init methods answer 3 until Destroy.
int ZvPacketHandler::InitNormal() {
    if (initialized_) {
        return 3;
    }
    buffer_ = nullptr;
    size_ = 0;
    owned_ = false;
    initialized_ = true;
    return 0;
}

int ZvPacketHandler::Destroy() {
    // Only a buffer made by InitCopy is freed. The reset that follows makes a second call harmless
    // and allows a new Init.
    if (owned_) {
        free(buffer_);
    }
    buffer_ = nullptr;
    size_ = 0;
    owned_ = false;
    initialized_ = false;
    return 0;
}

int ZvPacketHandler::GetPacketHeader(ZvHeader* out) const {
    return ViewRecord(buffer_, size_, ZV_FRAME_HEADER_LEN, out);
}

int ZvPacketHandler::GetPacketHeader(const char* data, int length, ZvHeader* out) {
    return StaticRecord(data, length, ZV_FRAME_HEADER_LEN, false, out);
}

int ZvPacketHandler::GetPacketRouterHeader(ZvRouterHeader* out) const {
    return ViewRecord(buffer_, size_, ZV_FRAME_ROUTER_END, out);
}

int ZvPacketHandler::GetPacketRouterHeader(const char* data, int length, ZvRouterHeader* out) {
    return StaticRecord(data, length, ZV_FRAME_ROUTER_END, false, out);
}

int ZvPacketHandler::GetPacketModuleHeader(ZvModuleHeader* out) const {
    return ViewRecord(buffer_, size_, ZV_FRAME_MODULE_END, out);
}

int ZvPacketHandler::GetPacketModuleHeader(const char* data, int length, ZvModuleHeader* out) {
    return StaticRecord(data, length, ZV_FRAME_MODULE_END, false, out);
}

int ZvPacketHandler::GetPacketHandshakeData(ZvHandShakePacket* out) const {
    return ViewRecord(buffer_, size_, ZV_FRAME_HANDSHAKE_END, out);
}

int ZvPacketHandler::GetPacketHandshakeData(const char* data, int length, ZvHandShakePacket* out) {
    return StaticRecord(data, length, ZV_FRAME_HANDSHAKE_END, false, out);
}

int ZvPacketHandler::GetCommonPacketData(const char** body, int* body_length) const {
    if (body == nullptr || body_length == nullptr) {
        return 4;
    }
    if (!HasPacket()) {
        return 2;
    }
    return GetCommonPacketData(buffer_, size_, body, body_length);
}

int ZvPacketHandler::GetCommonPacketData(const char* data, int length, const char** body, int* body_length) {
    if (data == nullptr || body == nullptr || body_length == nullptr) {
        return 4;
    }
    // A length of exactly 272 passes and gives an empty body. The pointer returned leads into the
    // frame itself, so it is good only as long as the frame is.
    if (length < ZV_FRAME_MODULE_END) {
        return 25;
    }
    *body = data + ZV_FRAME_MODULE_END;
    *body_length = length - ZV_FRAME_MODULE_END;
    return 0;
}

int ZvPacketHandler::GetCommonAckHeader(ZvCommonAckHeader* out) const {
    return ViewRecord(buffer_, size_, ZV_FRAME_COMMON_ACK_END, out);
}

int ZvPacketHandler::GetCommonAckHeader(const char* data, int length, ZvCommonAckHeader* out) {
    return StaticRecord(data, length, ZV_FRAME_COMMON_ACK_END, true, out);
}

int ZvPacketHandler::ZvGetRpcCreateConnMessage(ZvRpcCreateConnectionMessage* out) const {
    return ViewRecord(buffer_, size_, ZV_FRAME_CREATE_CONN_END, out);
}

int ZvPacketHandler::ZvGetRpcCreateConnMessage(const char* data, int length, ZvRpcCreateConnectionMessage* out) {
    return StaticRecord(data, length, ZV_FRAME_CREATE_CONN_END, true, out);
}

// Takes the bytes behind the handshake section as text, without checking that they are JSON. A
// frame that ends with the section passes, with nothing left to read.
int ZvPacketHandler::GetPacketHandshakeAdditionalJson(std::string* out) const {
    if (out == nullptr) {
        return 4;
    }
    if (!HasPacket()) {
        return 2;
    }
    if (size_ < ZV_FRAME_HANDSHAKE_END) {
        return 25;
    }
    *out = zv_wire::GetText(buffer_ + ZV_FRAME_HANDSHAKE_END, static_cast<size_t>(size_ - ZV_FRAME_HANDSHAKE_END));
    return 0;
}

int ZvPacketHandler::GetJsonValueByKey(const std::string& key, std::string* out) const {
    if (!HasPacket()) {
        return 2;
    }
    if (key.empty() || out == nullptr) {
        return 4;
    }
    // The line number ends up in ParseBody's message, so each getter passes its own rather than
    // that of a shared helper.
    return BodyValue(buffer_, size_, key, out, __LINE__);
}

int ZvPacketHandler::GetJsonValueByKey(const char* data, int length, const std::string& key, std::string* out) {
    if (data == nullptr || key.empty() || out == nullptr) {
        return 4;
    }
    return BodyValue(data, length, key, out, __LINE__);
}

int ZvPacketHandler::GetJsonObjByKey(const std::string& key, Json::Value* out) const {
    if (!HasPacket()) {
        return 2;
    }
    if (key.empty() || out == nullptr) {
        return 4;
    }
    return BodyObject(buffer_, size_, key, out, __LINE__);
}

int ZvPacketHandler::GetJsonObjByKey(const char* data, int length, const std::string& key, Json::Value* out) {
    if (data == nullptr || key.empty() || out == nullptr) {
        return 4;
    }
    return BodyObject(data, length, key, out, __LINE__);
}

int ZvPacketHandler::GetJsonArrayByKey(const std::string& key, std::vector<std::string>* out) const {
    // The list getters check their arguments before the frame, so an empty key on a handler
    // without a frame gives 4, where GetJsonValueByKey gives 2.
    if (key.empty() || out == nullptr) {
        return 4;
    }
    if (!HasPacket()) {
        return 2;
    }
    return BodyArray(buffer_, size_, key, out, __LINE__);
}

int ZvPacketHandler::GetJsonArrayByKey(const char* data, int length, const std::string& key,
                                       std::vector<std::string>* out) {
    if (data == nullptr || key.empty() || out == nullptr) {
        return 4;
    }
    return BodyArray(data, length, key, out, __LINE__);
}

int ZvPacketHandler::GetJsonArrayByKey(const std::string& key, std::vector<int32_t>* out) const {
    if (key.empty() || out == nullptr) {
        return 4;
    }
    if (!HasPacket()) {
        return 2;
    }
    return BodyArray(buffer_, size_, key, out, __LINE__);
}

int ZvPacketHandler::GetJsonArrayByKey(const char* data, int length, const std::string& key,
                                       std::vector<int32_t>* out) {
    if (data == nullptr || key.empty() || out == nullptr) {
        return 4;
    }
    return BodyArray(data, length, key, out, __LINE__);
}

int ZvPacketHandler::GetJsonMap(const std::string&, std::map<std::string, std::vector<std::string>>*) const {
    return 0;
}

int ZvPacketHandler::GetJsonMap(const char*, int, const std::string&,
                                std::map<std::string, std::vector<std::string>>*) {
    return 0;
}

int ZvPacketHandler::PackHeader(char* buffer, int buffer_length, int32_t length, int32_t reserved, uint32_t magic) {
    if (buffer == nullptr || buffer_length < ZV_FRAME_HEADER_LEN) {
        return 4;
    }
    zv_wire::PutU32(buffer, magic);
    // This field counts the bytes after the header: ParsePacketHeader reads it at offset 4 and
    // adds 16 to get the whole frame.
    PutI32(buffer, 4, length);
    // Widening through int64_t first carries the sign into all eight bytes: -1 fills them all with
    // 0xFF instead of only the lower four.
    zv_wire::PutU64(buffer + 8, static_cast<uint64_t>(static_cast<int64_t>(reserved)));
    return 0;
}

// Fills bytes 16 to 120 and leaves the header before them alone, so PackHeader may run earlier or
// later.
int ZvPacketHandler::PackRouterHeader(char* buffer, int buffer_length, int32_t payload_length,
                                      const std::string& source_uuid, const std::string& destination_uuid,
                                      int32_t source_type, int32_t destination_type, int32_t carried_type,
                                      int32_t packet_kind, int32_t sub_kind) {
    if (buffer == nullptr || buffer_length < ZV_FRAME_ROUTER_END) {
        return 4;
    }
    // Clearing the section first keeps earlier contents of the buffer from showing through in
    // bytes the fields do not write.
    memset(buffer + ZvRouterHeader::kOffset, 0, ZvRouterHeader::kSize);
    zv_wire::PutText(buffer + 16, 40, source_uuid);
    zv_wire::PutText(buffer + 56, 40, destination_uuid);
    PutI32(buffer, 96, source_type);
    PutI32(buffer, 100, destination_type);
    PutI32(buffer, 104, carried_type);
    PutI32(buffer, 108, payload_length);
    PutI32(buffer, 112, packet_kind);
    PutI32(buffer, 116, sub_kind);
    return 0;
}

// Fills bytes 120 to 272. The parameters are not in wire order: aux_value_2 follows opcode here
// but lies at 248, before the opcode fields.
int ZvPacketHandler::PackModuleHeader(char* buffer, int buffer_length, int32_t body_length,
                                      const std::string& op_user_uuid, int32_t message_mode_type,
                                      int32_t aux_value_1, int32_t opcode_level, int32_t opcode_type, int32_t opcode,
                                      int32_t aux_value_2, const std::string& source_thread_uuid,
                                      const std::string& target_thread_uuid) {
    if (buffer == nullptr || buffer_length < ZV_FRAME_MODULE_END) {
        return 4;
    }
    // This also leaves the four bytes at 264 zero, since no parameter covers them;
    // RepackModuleHeader fills them in afterwards.
    memset(buffer + ZvModuleHeader::kOffset, 0, ZvModuleHeader::kSize);
    zv_wire::PutText(buffer + 120, 40, op_user_uuid);
    zv_wire::PutText(buffer + 160, 40, source_thread_uuid);
    zv_wire::PutText(buffer + 200, 40, target_thread_uuid);
    PutI32(buffer, 240, message_mode_type);
    PutI32(buffer, 244, aux_value_1);
    PutI32(buffer, 248, aux_value_2);
    PutI32(buffer, 252, opcode_level);
    PutI32(buffer, 256, opcode_type);
    PutI32(buffer, 260, opcode);
    PutI32(buffer, 268, body_length);
    return 0;
}

// Builds a module header from an existing one, carrying over the user, mode, aux and opcode fields
// and replacing the body length and both thread uuids.
int ZvPacketHandler::RepackModuleHeader(char* buffer, int buffer_length, const ZvModuleHeader& from,
                                        int32_t body_length, const std::string& source_thread_uuid,
                                        const std::string& target_thread_uuid) {
    int rc = PackModuleHeader(buffer, buffer_length, body_length, from.op_user_uuid(), from.message_mode_type(),
                              from.aux_value_1(), from.opcode_level(), from.opcode_type(), from.opcode(),
                              from.aux_value_2(), source_thread_uuid, target_thread_uuid);
    if (rc == 0) {
        // Has to follow PackModuleHeader, which zeroes the whole section including this field.
        PutI32(buffer, 264, from.reserved());
    }
    return rc;
}

int ZvPacketHandler::PackHandShakePacket(char* buffer, int buffer_length, const std::string& process_uuid,
                                         const std::string& aux_uuid, const std::string& os_type,
                                         const std::string& os_version, const std::string& process_type,
                                         const std::string& host_name, int32_t handshake_value,
                                         const std::string& node_uuid) {
    // Only process_uuid must be present; the other texts may be empty. The section runs from 120
    // to 456, over the bytes a module header would use.
    if (process_uuid.empty() || buffer == nullptr || buffer_length < ZV_FRAME_HANDSHAKE_END) {
        return 4;
    }
    memset(buffer + ZvHandShakePacket::kOffset, 0, ZvHandShakePacket::kSize);
    zv_wire::PutText(buffer + 120, 40, process_uuid);
    PutI32(buffer, 160, handshake_value);
    zv_wire::PutText(buffer + 164, 40, aux_uuid);
    zv_wire::PutText(buffer + 204, 64, os_type);
    zv_wire::PutText(buffer + 268, 64, os_version);
    zv_wire::PutText(buffer + 332, 20, process_type);
    zv_wire::PutText(buffer + 352, 64, host_name);
    zv_wire::PutText(buffer + 416, 40, node_uuid);
    return 0;
}

// The short reply section, from 120 to 200. Unlike PackHandShakePacket, it requires both of its
// uuids.
int ZvPacketHandler::PackHandShakeSuccessPacket(char* buffer, int buffer_length, const std::string& process_uuid,
                                                const std::string& server_uuid) {
    if (process_uuid.empty() || server_uuid.empty() || buffer == nullptr ||
        buffer_length < ZV_FRAME_HANDSHAKE_SUCCESS_LEN) {
        return 4;
    }
    memset(buffer + ZvHandShakeSuccessPacket::kOffset, 0, ZvHandShakeSuccessPacket::kSize);
    zv_wire::PutText(buffer + 120, 40, process_uuid);
    zv_wire::PutText(buffer + 160, 40, server_uuid);
    return 0;
}

int ZvPacketHandler::PackCommonData(char* buffer, int buffer_length, const char* data, int data_length) {
    // The space left is found by subtraction, after the buffer is known to hold 272 bytes, so the
    // sum cannot overflow: a buffer of 300 takes at most 28 bytes. The body length is not recorded
    // here; it has to be given to PackModuleHeader as well.
    if (buffer == nullptr || buffer_length < ZV_FRAME_MODULE_END || data == nullptr || data_length <= 0 ||
        data_length > buffer_length - ZV_FRAME_MODULE_END) {
        return 4;
    }
    memcpy(buffer + ZV_FRAME_MODULE_END, data, static_cast<size_t>(data_length));
    return 0;
}

// The copy belongs to the caller, who releases it with free. For a handler filled by InitCopy it
// includes the added zero.
int ZvPacketHandler::CopyPacket(char** out, int* out_length) const {
    if (out == nullptr || out_length == nullptr) {
        return 4;
    }
    if (!HasPacket()) {
        return 2;
    }
    char* copy = static_cast<char*>(malloc(static_cast<size_t>(size_)));
    if (copy == nullptr) {
        return 6;
    }
    memcpy(copy, buffer_, static_cast<size_t>(size_));
    *out = copy;
    *out_length = size_;
    return 0;
}

int ZvPacketHandler::CopyModuleHeader(char* target, int target_length, int32_t body_length) const {
    if (!HasPacket()) {
        return 2;
    }
    if (target == nullptr || target_length < ZV_FRAME_MODULE_END) {
        return 4;
    }
    if (size_ < ZV_FRAME_MODULE_END) {
        return 25;
    }
    // The section is copied whole, so unlike RepackModuleHeader this keeps the thread uuids. Only
    // the body length is then replaced, since the target carries a body of its own.
    memcpy(target + ZvModuleHeader::kOffset, buffer_ + ZvModuleHeader::kOffset, ZvModuleHeader::kSize);
    PutI32(target, 268, body_length);
    return 0;
}

// Serves an object already taken out with GetJsonObjByKey, so its members can be read without
// parsing the frame again.
int ZvPacketHandler::GetJsonValueByKeyInObj(const Json::Value& object, const std::string& key, std::string* out) {
    if (out == nullptr) {
        return 4;
    }
    return MemberText(object, key, out);
}

int ZvPacketHandler::ReadList(const std::string& key, std::vector<std::string>* list) const {
    // A nonzero answer from CheckReader is passed on as it is, and the key is not looked up.
    int rc = CheckReader(list);
    return rc != 0 ? rc : GetJsonArrayByKey(key, list);
}

int ZvPacketHandler::ReadList(const std::string& key, std::vector<int32_t>* list) const {
    int rc = CheckReader(list);
    return rc != 0 ? rc : GetJsonArrayByKey(key, list);
}
