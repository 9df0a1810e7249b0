/*
 * Turns a handler's outcome into the packet that goes back to the peer. Refuse and Unsent only
 * record a failure in failure_; Finish, called last, logs it once and answers with a bare header
 * on the error opcode unless the failure was marked as unsent. A reply with a body goes through
 * SendLayout, which has BuildReplyBody lay out the bytes, copies them behind an encoded header and
 * sends the two as one packet. When the body cannot be built or the packet not allocated, the peer
 * still gets an error header.
 */
#include "zv_rpc/zv_record_rpc_server.h"

#include <climits>
#include <cstring>

#include "zv_common/zv_log.h"
#include "zv_common/zv_util.h"

#define LOG_SOURCE "src/zv_rpc/zv_record_rpc_server"

namespace {

// SendLayout counts header and body together in an int, so the body limit is INT_MAX less the
// header.
const uint64_t kMaxReplyBody = static_cast<uint64_t>(INT_MAX) - ZV_RPC_ACK_HEADER_LEN;

// A text in a slot keeps at least one NUL behind it.
bool FitsSlot(const std::string& text) { return text.size() < static_cast<size_t>(ZV_RPC_REPLY_SLOT_LEN); }

// The resize zeroes the slot, so a 5-byte text leaves NULs up to the slot's end. The copy has no
// bound of its own: callers check FitsSlot first.
void PutSlot(std::string* body, const std::string& text) {
    size_t at = body->size();
    body->resize(at + ZV_RPC_REPLY_SLOT_LEN, '\0');
    memcpy(&(*body)[at], text.data(), text.size());
}

}  // namespace

// One byte is held back for the NUL that the text layout appends.
const uint64_t ZvRecordRpcBase::kMaxReplyText = kMaxReplyBody - 1;

int ZvRecordRpcBase::Refuse(const ZvRpcError& error) {
    failure_.kind = Failure::ACKNOWLEDGED;
    failure_.error = error;
    return error.code;
}

int ZvRecordRpcBase::Unsent(const ZvRpcError& error) {
    failure_.kind = Failure::UNSENT;
    failure_.error = error;
    return error.code;
}

int ZvRecordRpcBase::Finish(int result, const char* source, const char* name, int error_opcode) {
    if (failure_.kind == Failure::NONE) {
        return result;
    }
    // The one log line of a failed request, under the request's name.
    failure_.error.Log(failure_.error.source != nullptr ? failure_.error.source : source, name);
    if (failure_.kind == Failure::UNSENT) {
        return failure_.error.code;
    }
    // From here on the caller sees the result of the send, not the recorded failure's code.
    return SendAckHeader(ZV_RPC_PACKET_PRIVATE, error_opcode, failure_.error.code);
}

void ZvRecordRpcBase::WarnBodyOutOfShape(const char* name, int opcode, int length) {
    ZV_LOG_AS(name, ZV_LOG_WARN, 4, "request body does not fit, opcode: %s, length: %s, peer-ip: %s", opcode, length,
              ZvLogPiece(peer_ip_));
}

// Returns 0 with the body filled, 4 when the data does not suit the layout or the layout has no
// body, and 6 when it is too large. The checks run before the first append, so a refused body is
// left empty.
int ZvRecordRpcBase::BuildReplyBody(ZvRpcReplyLayout layout, const ZvRpcReplyData& data, std::string* body) {
    body->clear();
    switch (layout) {
        case ZvRpcReplyLayout::kAck:
            return 4;
        case ZvRpcReplyLayout::kText:
            if (data.text.size() > kMaxReplyText) {
                return 6;
            }
            body->reserve(data.text.size() + 1);
            body->append(data.text);
            body->push_back('\0');
            return 0;
        case ZvRpcReplyLayout::kNameList: {
            const uint64_t slots = static_cast<uint64_t>(data.names.size());
            // The 5 is the 4-byte count in front plus the NUL at the end. Dividing the limit
            // avoids a product that could overflow for a huge list.
            if (slots > (kMaxReplyBody - 5) / ZV_RPC_REPLY_SLOT_LEN) {
                return 6;
            }
            for (const std::string& name : data.names) {
                if (!FitsSlot(name)) {
                    return 4;
                }
            }
            // Three names take 4 + 3 slots + 1 bytes.
            body->reserve(static_cast<size_t>(4 + slots * ZV_RPC_REPLY_SLOT_LEN + 1));
            char count[4];
            zv_wire::PutU32(count, static_cast<uint32_t>(slots));
            body->append(count, sizeof(count));
            for (const std::string& name : data.names) {
                PutSlot(body, name);
            }
            body->push_back('\0');
            return 0;
        }
        case ZvRpcReplyLayout::kSharePair:
            if (data.names.size() != 2 || !FitsSlot(data.names[0]) || !FitsSlot(data.names[1])) {
                return 4;
            }
            PutSlot(body, data.names[0]);
            PutSlot(body, data.names[1]);
            return 0;
    }
    return 4;
}

int ZvRecordRpcBase::RefuseLayout(int code, int error_opcode, const char* name) {
    ZV_LOG_AS(name, ZV_LOG_ERROR, code, "build the response of %s error", ZvLogPiece(std::string(name)));
    return SendAckHeader(ZV_RPC_PACKET_PRIVATE, error_opcode, code);
}

int ZvRecordRpcBase::SendLayout(ZvRpcReplyLayout layout, int reply_opcode, int error_opcode, const char* name,
                                const ZvRpcReplyData& data) {
    std::string payload;
    int code = BuildReplyBody(layout, data, &payload);
    if (code != 0) {
        return RefuseLayout(code, error_opcode, name);
    }
    char* packet = nullptr;
    // The limits in BuildReplyBody keep this sum within an int for texts and name lists.
    const int total = ZV_RPC_ACK_HEADER_LEN + static_cast<int>(payload.size());
    code = ZvUtil::Malloc(total, &packet);
    if (code != 0) {
        ZV_LOG_AS(name, ZV_LOG_ERROR, code, "allocate the response packet");
        return SendAckHeader(ZV_RPC_PACKET_PRIVATE, error_opcode, code);
    }
    ZvRpcAckHeader ack;
    ack.type = ZV_RPC_PACKET_PRIVATE;
    ack.opcode = reply_opcode;
    ack.result = 0;
    ack.body_len = payload.size();
    ack.Encode(packet);
    memcpy(packet + ZV_RPC_ACK_HEADER_LEN, payload.data(), payload.size());
    code = SendWhole(packet, static_cast<uint64_t>(total));
    if (code != 0) {
        ZV_LOG_AS(name, ZV_LOG_ERROR, code, "send %s response error, peer-ip: %s", ZvLogPiece(std::string(name)),
                  ZvLogPiece(peer_ip_));
    }
    // The packet belongs to this method and is released whether or not the send worked.
    ZvUtil::Free(packet);
    return code;
}
