/*
 * Drives the client end of a framed, non-blocking socket connection, reading frames in and
 * draining a queue of outgoing ones. OnIn gathers bytes in recv_buffer_, cuts them into whole
 * frames and hands each to ParsePacket, which picks a handler from the router header; replies that
 * name a work thread are copied and pushed to it. The PackAndSend methods build a heap frame and
 * pass it to QueueBuilt, and OnOut later sends it piece by piece and frees it. send_mutex_ guards
 * the queue, while front_offset_ remembers how much of its front item has gone out. Until
 * initialized_ is set, the read, write and PackAndSend paths return 2.
 */
#include "zv_netframwork/zv_client_connection.h"

#include <sys/socket.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "zv_common/zv_log.h"
#include "zv_common/zv_log_text.h"
#include "zv_common/zv_util.h"
#include "zv_netframwork/zv_conn_manager.h"
#include "zv_netframwork/zv_packet_handler.h"
#include "zv_work/zv_work_thread.h"

namespace {

const char LOG_SOURCE[] = "src/zv_netframwork/zv_client_connection";

void Plain(const std::string& line) { ZV_LOG_BARE(ZV_LOG_DEBUG, 0, ZvLogPiece(line)); }

// Prints the bits of the value as unsigned, so a header field holding -1 shows up in the log as
// 4294967295.
std::string Unsigned(int32_t value) { return std::to_string(static_cast<uint32_t>(value)); }

}  // namespace

// The mark records whether a manager was given at construction; HandlePushToThreadPacket requires
// both the mark and the pointer before it looks up a thread.
ZvClientConnection::ZvClientConnection(ZvWorkThreadManager* work_thread_manager) {
    work_thread_manager_ = work_thread_manager;
    work_thread_manager_mark_ = work_thread_manager != nullptr;
}

// Shared ending for a failed read or write. It logs, empties the receive buffer, calls CloseSelf
// and returns the result unchanged, so callers can return it directly. Result 22 gets a plain
// debug line, other results an error entry under the calling function's name.
int ZvClientConnection::CloseWith(const char* loop, const char* function, int result) {
    std::string line = std::string(loop) + " fd: " + std::to_string(fd_) + " uuid: " + ZvLogText(uuid_) +
                       " connection close";
    if (result == 22) {
        Plain(line);
    } else {
        ZV_LOG_AS(function, ZV_LOG_ERROR, result, ZvLogPiece(line));
    }
    recv_len_ = 0;  // nothing held is parsed after a close
    CloseSelf();
    return result;
}

// Reads until the socket gives a result other than 0 or 30. Result 29 leaves the connection open
// and keeps a partly received frame in the buffer for the next call; any other ending goes through
// CloseWith.
int ZvClientConnection::OnIn(struct epoll_event*) {
    if (!initialized_) {
        Plain("Connection not init");
        return 2;
    }
    if (close_flag_ == 1) {
        return 22;  // closed, waiting for the manager's sweep
    }
    int result = 0;
    while (result == 0) {
        int received = 0;
        // Appends behind the bytes already held and asks for no more than the free space, so the
        // buffer cannot be overrun. MSG_DONTWAIT keeps the event loop from blocking here.
        int rc = network_->OriginRecv(recv_capacity_ - recv_len_, MSG_DONTWAIT | MSG_NOSIGNAL, recv_buffer_ + recv_len_,
                                      received);
        // 30 means try again at once; nothing is added to recv_len_.
        if (rc == 30) {
            continue;
        }
        if (rc != 0) {
            result = rc;
            break;
        }
        recv_len_ += received;
        // One read can bring several frames, or the end of one and the start of the next, so this
        // loop runs until the buffer is empty or holds only a partial frame.
        while (recv_len_ > 0) {
            int total = 0;
            rc = ParsePacketHeader(recv_buffer_, recv_len_, &total);
            // 24 means the header cannot be judged yet from the bytes held; leaving only the inner
            // loop goes back for another read.
            if (rc == 24) {
                break;
            }
            // A header that fails in any other way leaves no known frame boundary to resume from,
            // so result 1 ends the connection.
            if (rc != 0) {
                ZV_LOG_AS("OnIn", ZV_LOG_ERROR, 23, "recive invalid net packet from %s", uuid_);
                result = 1;
                break;
            }
            if (recv_len_ < total) {
                // Full buffer, frame incomplete: grow with what has arrived (at most double), never
                // straight to the length the peer announced.
                if (recv_len_ == recv_capacity_) {
                    // Computed in 64 bits because doubling a large int capacity could overflow.
                    // With a capacity of 4096 and a frame of 10000, the first growth gives 8192;
                    // once that is full, 16384 exceeds 10000 and the capacity becomes 10000.
                    int64_t wanted = static_cast<int64_t>(recv_capacity_) * 2;
                    int capacity = static_cast<int>(wanted < total ? wanted : total);
                    char* grown = static_cast<char*>(realloc(recv_buffer_, static_cast<size_t>(capacity)));
                    // realloc leaves the old block alive on failure, which is why its result is
                    // held in a separate pointer: recv_buffer_ stays valid.
                    if (grown == nullptr) {
                        result = 6;
                        break;
                    }
                    memset(grown + recv_capacity_, 0, static_cast<size_t>(capacity - recv_capacity_));
                    recv_buffer_ = grown;
                    recv_capacity_ = capacity;
                }
                break;
            }
            // The result is ignored on purpose of flow: a frame that a handler rejects is dropped,
            // and the connection carries on with the next one.
            ParsePacket(recv_buffer_, total);
            recv_len_ -= total;
            // Moves the remaining bytes to the front, since parsing starts at recv_buffer_. With
            // 150 bytes held and a frame of 100, the last 50 move to offset 0. memmove is needed
            // because the ranges can overlap. Handlers must not keep pointers into the frame
            // beyond this point.
            memmove(recv_buffer_, recv_buffer_ + total, static_cast<size_t>(recv_len_));
        }
    }
    if (result == 29) {
        return 29;
    }
    return CloseWith("OnIn()", "OnIn", result);
}

// Drops and frees the front item. It takes send_mutex_ itself, so OnOut calls it only after
// unlocking. The queue must not be empty.
void ZvClientConnection::RemoveFrontItem() {
    send_mutex_->Lock();
    char* data = send_queue_.front().data;
    send_queue_.pop_front();
    if (manager_ != nullptr) {
        // Chosen under the lock, so the events asked for match the queue as it stands after the
        // pop: write events stay on only while something is left to send.
        manager_->CtlFD(fd_, send_queue_.empty() ? ZV_CONN_EVENT_IN : ZV_CONN_EVENT_IN_OUT);
    }
    free(data);
    send_mutex_->Unlock();
}

// Sends at most one queued item per call, and possibly just part of it.
int ZvClientConnection::OnOut(struct epoll_event*) {
    if (!initialized_ || send_mutex_ == nullptr) {
        Plain("Connection not init");
        return 2;
    }
    send_mutex_->Lock();
    if (send_queue_.empty()) {
        if (manager_ != nullptr) {
            // Nothing to send, so write events are switched off and only reads are watched.
            manager_->CtlFD(fd_, ZV_CONN_EVENT_IN);
        }
        send_mutex_->Unlock();
        return 5;
    }
    // Copies the item's pointer and length, not its bytes. The queue still owns the data, which
    // stays allocated until RemoveFrontItem, so the send can run without holding the lock.
    _ZV_SEND_ITEM item = send_queue_.front();
    send_mutex_->Unlock();

    if (item.data == nullptr || item.length <= 0) {
        RemoveFrontItem();
        ZV_LOG_AS("OnOut", ZV_LOG_ERROR, 26, "invalid packet in write queue");
        return 26;
    }
    int rc = 0;
    int sent = 0;
    do {
        // Resumes after the bytes already sent. For an item of 1000 bytes with 600 sent,
        // front_offset_ is 600 and the next call offers the last 400.
        rc = network_->OriginSend(item.data + front_offset_, item.length - front_offset_,
                                  MSG_DONTWAIT | MSG_NOSIGNAL, sent);
    } while (rc == 30);
    if (rc == 0) {
        front_offset_ += sent;
        if (front_offset_ > item.length) {
            return CloseWith("OnWrite()", "OnOut", 1);
        }
        if (front_offset_ == item.length) {
            // Reset before the item goes, so that the next one starts from its first byte.
            front_offset_ = 0;
            RemoveFrontItem();
        }
        return 0;  // a partial send resumes at the next writable event
    }
    // 29 is not a failure: the item and front_offset_ stay as they are, and write events are
    // requested so that sending resumes later.
    if (rc == 29) {
        if (manager_ != nullptr) {
            manager_->CtlFD(fd_, ZV_CONN_EVENT_IN_OUT);
        }
        return 29;
    }
    return CloseWith("OnWrite()", "OnOut", rc);
}

int ZvClientConnection::OnErr(struct epoll_event*) {
    Plain("OnErr() fd: " + std::to_string(fd_) + " uuid: " + ZvLogText(uuid_) + " connection close");
    CloseSelf();
    return 0;
}

// Dispatches one whole frame. The length check comes before any header is read, because the router
// header must fit in the frame. Handler results are not passed on: once that check is passed, the
// return is 0, even for a frame a handler refused. Acknowledgements of other sub kinds are
// ignored.
int ZvClientConnection::ParsePacket(const char* frame, int length) {
    if (frame == nullptr || length <= 0) {
        return 4;
    }
    if (length < ZV_FRAME_ROUTER_END) {
        return 24;
    }
    ZvRouterHeader router(frame);
    switch (router.packet_kind()) {
    case ZV_PACKET_KIND_ACK:
        if (router.sub_kind() == ZV_ACK_HANDSHAKE_SUCCESS) {
            HandleHandShakeSuccessAckPacket(frame, length);
        } else if (router.sub_kind() == ZV_ACK_TARGET_CONN_LOST) {
            HandleAckConnLostPacket(frame, length);
        }
        break;
    case ZV_PACKET_KIND_NORMAL:
        HandleNormalPacket(frame, length);
        break;
    default:
        HandleOtherPacket(frame, length);
        break;
    }
    return 0;
}

// Accepts only a frame of the exact expected length, then records the server's uuid and this
// connection's fd with the manager.
int ZvClientConnection::HandleHandShakeSuccessAckPacket(const char* frame, int length) {
    if (!initialized_) {
        return 2;
    }
    if (frame == nullptr || length <= 0) {
        return 4;
    }
    if (length != ZV_FRAME_HANDSHAKE_SUCCESS_LEN) {
        return 25;
    }
    ZvHandShakeSuccessPacket body(frame);
    manager_->SetPTServerUUID(body.server_uuid());
    manager_->SetRemoteServerFD(fd_);
    return 0;
}

// Passes the notice to the work thread named in the module header, so the thread learns that its
// peer is gone. Returns 0 even when the push fails; 25 means the frame is too short or names no
// thread.
int ZvClientConnection::HandleAckConnLostPacket(const char* frame, int length) {
    if (frame == nullptr || length <= 0) {
        return 4;
    }
    if (length < ZV_FRAME_MODULE_END) {
        return 25;
    }
    std::string target = ZvModuleHeader(frame).target_thread_uuid();
    if (target.empty()) {
        return 25;
    }
    HandlePushToThreadPacket(target, frame, length);
    return 0;
}

// A target thread uuid takes precedence: such a frame goes to that thread and its opcode is not
// looked at here. Otherwise opcode level 1 goes to the public handler and level 2 to the private
// one, and any other level is logged and refused with 25.
int ZvClientConnection::HandleNormalPacket(const char* frame, int length) {
    if (frame == nullptr || length <= 0) {
        return 4;
    }
    if (length < ZV_FRAME_MODULE_END) {
        return 25;
    }
    ZvModuleHeader module(frame);
    std::string target = module.target_thread_uuid();
    if (!target.empty()) {
        HandlePushToThreadPacket(target, frame, length);  // a reply for a waiting work thread
        return 0;
    }
    if (module.opcode_level() == 1) {
        return HandlePublicPacket(module.opcode_type(), module.opcode(), frame, length);
    }
    if (module.opcode_level() == 2) {
        return HandlePrivatePacket(module.opcode_type(), module.opcode(), frame, length);
    }
    ZvRouterHeader router(frame);
    ZV_LOG_AS("HandleNormalPacket", ZV_LOG_ERROR, 25,
              "recive an invalid packet from %s, source type: %s, message mode type: %s, opcode level: %s, "
              "opcode type: %s, opcode: %s",
              router.source_uuid(), Unsigned(router.source_type()), Unsigned(module.message_mode_type()),
              Unsigned(module.opcode_level()), Unsigned(module.opcode_type()), Unsigned(module.opcode()));
    return 25;
}

// Accepts the packet without acting on it, as does the private handler below.
int ZvClientConnection::HandlePublicPacket(int, int, const char*, int) { return 0; }

int ZvClientConnection::HandlePrivatePacket(int, int, const char*, int) { return 0; }

// Refuses packet kinds that ParsePacket does not recognise; ParsePacket drops this 25.
int ZvClientConnection::HandleOtherPacket(const char*, int) { return 25; }

int ZvClientConnection::HandlePushToThreadPacket(const std::string& thread_uuid, const char* frame, int length) {
    if (thread_uuid.empty() || frame == nullptr || length <= 0) {
        return 4;
    }
    if (!work_thread_manager_mark_ || work_thread_manager_ == nullptr) {
        return 2;
    }
    ZvWorkThread* thread = nullptr;
    int rc = work_thread_manager_->QueryThreadObjFromThreadUuid(thread_uuid, &thread);
    if (rc != 0) {
        return rc;
    }
    // The thread needs its own copy, because the frame lies in recv_buffer_, whose contents OnIn
    // shifts as soon as parsing returns.
    char* copy = static_cast<char*>(malloc(static_cast<size_t>(length)));
    if (copy == nullptr) {
        return 6;
    }
    memcpy(copy, frame, static_cast<size_t>(length));
    rc = thread->PushPacket(copy, length);
    // After a successful push the copy belongs to the thread; after a failed one it is still owned
    // here and must be freed.
    if (rc != 0) {
        ZV_LOG_AS("HandlePushToThreadPacket", ZV_LOG_ERROR, rc, "push packet to work thread error");
        free(copy);
    }
    return rc;
}

// Last step of the PackAndSend methods. A nonzero built is logged if there is a failure line and
// returned as it is, without freeing frame, so a failing builder must leave nothing allocated.
// Otherwise the queue takes over the frame, or it is freed here when queueing fails. Frames must
// come from malloc or calloc, since RemoveFrontItem releases them with free.
int ZvClientConnection::QueueBuilt(int built, char* frame, int length, const char* failure_line) {
    if (built != 0) {
        if (failure_line != nullptr) {
            ZV_LOG_AS("PackAndSend", ZV_LOG_ERROR, built, ZvLogPiece(failure_line));
        }
        return built;
    }
    int rc = PutWriteQueueItem(frame, length);
    if (rc != 0) {
        free(frame);
    }
    return rc;
}

// Common course for answers derived from a received frame: copy it into a handler, let build
// produce a new frame from that view, then queue the result. Build runs before this method
// returns, so the callers' lambdas can capture their arguments by reference.
int ZvClientConnection::AnswerWith(const char* frame, int length, const AnswerBuilder& build,
                                   const char* failure_line) {
    if (!initialized_) {
        return 2;
    }
    if (frame == nullptr || length <= 0) {
        return 4;
    }
    ZvPacketHandler view;
    if (view.InitCopy(frame, length) != 0) {
        return 1;
    }
    char* out = nullptr;
    int out_length = 0;
    int rc = build(view, &out, &out_length);
    // The view is gone before the answer is queued, so the built frame must be memory of its own
    // and not point into the view.
    view.Destroy();
    return QueueBuilt(rc, out, out_length, failure_line);
}

int ZvClientConnection::PackAndSendServerNotReadyAckPacket(int source_type, const char* frame, int length) {
    return AnswerWith(
        frame, length,
        [&](const ZvPacketHandler& view, char** out, int* out_length) {
            return view.CreateServerNotReadyPacket(manager_->GetCurrentProcessUUID(), source_type, out, out_length);
        },
        "create server not ready packet error");
}

int ZvClientConnection::PackAndSendHandShakeSuccessAckPacket(int source_type, const char* frame, int length) {
    return AnswerWith(
        frame, length,
        [&](const ZvPacketHandler& view, char** out, int* out_length) {
            // The process's own uuid is passed twice, and the server uuid held by the manager goes
            // along as a separate value.
            std::string own = manager_->GetCurrentProcessUUID();
            return view.CreateHandShakeSuccessPacket(own, source_type, own, manager_->GetPTServerUUID(), out,
                                                     out_length);
        },
        "create handshake packet error");
}

int ZvClientConnection::PackAndSendOpIdPacket(const char* frame, int length, int64_t op_id) {
    return AnswerWith(
        frame, length,
        [&](const ZvPacketHandler& view, char** out, int* out_length) {
            return view.CreateOpIdPacket(op_id, out, out_length);
        },
        "create operation id packet error");
}

// Needs no received frame: the answer is just the two headers, with a payload length of 0,
// addressed to this connection's uuid_.
int ZvClientConnection::PackAndSendInvalidDataAckPacket(int source_type) {
    if (!initialized_) {
        return 2;
    }
    char* frame = static_cast<char*>(calloc(ZV_FRAME_ROUTER_END, 1));
    if (frame == nullptr) {
        ZV_LOG_AS("PackAndSendInvalidDataAckPacket", ZV_LOG_ERROR, 6, "memory allocate failed");
        return 6;
    }
    // The length field counts what follows the first header, so the header's own size is
    // subtracted from the total.
    ZvPacketHandler::PackHeader(frame, ZV_FRAME_ROUTER_END, ZV_FRAME_ROUTER_END - ZV_FRAME_HEADER_LEN, 0,
                                ZV_PACKET_MAGIC);
    ZvPacketHandler::PackRouterHeader(frame, ZV_FRAME_ROUTER_END, 0, manager_->GetCurrentProcessUUID(), uuid_,
                                      source_type, 0, 0, ZV_PACKET_KIND_ACK, ZV_ACK_INVALID_DATA);
    return QueueBuilt(0, frame, ZV_FRAME_ROUTER_END, nullptr);
}

// Returns the undeliverable frame to its sender as an acknowledgement. The payload is kept, while
// the headers are rewritten so that the route runs backwards.
int ZvClientConnection::PackAndSendTargetConnLostPacket(int source_type, const char* frame, int length) {
    if (!initialized_) {
        return 2;
    }
    if (frame == nullptr || length <= 0) {
        return 4;
    }
    if (length < ZV_FRAME_ROUTER_END) {
        ZV_LOG_AS("PackAndSendTargetConnLostPacket", ZV_LOG_ERROR, 25,
                  "get packet router header pointer from original packet failed");
        return 25;
    }
    ZvPacketHandler view;
    if (view.InitCopy(frame, length) != 0) {
        ZV_LOG_AS("PackAndSendTargetConnLostPacket", ZV_LOG_ERROR, 1, "initialize packet handler failed");
        return 1;
    }
    char* copy = nullptr;
    int copy_length = 0;
    int rc = view.CopyPacket(&copy, &copy_length);
    if (rc != 0) {
        view.Destroy();
        ZV_LOG_AS("PackAndSendTargetConnLostPacket", ZV_LOG_ERROR, rc, "copy packet from original packet failed");
        return rc;
    }
    ZvRouterHeader router;
    rc = view.GetPacketRouterHeader(&router);
    if (rc != 0) {
        free(copy);
        view.Destroy();
        ZV_LOG_AS("PackAndSendTargetConnLostPacket", ZV_LOG_ERROR, rc,
                  "get packet router header pointer from original packet failed");
        return rc;
    }
    // Source and destination uuid change places: a frame from A to B goes back as one from B to A.
    // The original source type becomes the destination type, and the caller supplies the new
    // source type.
    ZvPacketHandler::PackRouterHeader(copy, copy_length, router.payload_length(), router.destination_uuid(),
                                      router.source_uuid(), source_type, router.source_type(), router.carried_type(),
                                      ZV_PACKET_KIND_ACK, ZV_ACK_TARGET_CONN_LOST);
    ZvModuleHeader module;
    // A frame without a readable module header is still returned, with only its router header
    // changed.
    if (view.GetPacketModuleHeader(&module) == 0 && length >= ZV_FRAME_MODULE_END) {
        // The thread uuids are swapped too, so the notice names the thread that sent the original;
        // HandleAckConnLostPacket uses that field to find the receiver.
        ZvPacketHandler::RepackModuleHeader(copy, copy_length, module, module.body_length(),
                                            module.target_thread_uuid(), module.source_thread_uuid());
    }
    view.Destroy();
    return QueueBuilt(0, copy, length, nullptr);
}

// Builds a frame of headers, handshake body and optional JSON text. The destination uuid is left
// empty in both the router header and the handshake body.
int ZvClientConnection::PackAndSendHandShakePacket(int carried_type, int source_type, int destination_type,
                                                   int sub_kind, int handshake_value, const std::string& json) {
    if (!initialized_) {
        return 2;
    }
    // Keeps the total within an int: the fixed part plus the text may not exceed 0x7fffffff.
    if (json.size() > static_cast<size_t>(0x7fffffff - ZV_FRAME_HANDSHAKE_END)) {
        return 4;
    }
    int total = ZV_FRAME_HANDSHAKE_END + static_cast<int>(json.size());
    char* frame = static_cast<char*>(calloc(static_cast<size_t>(total), 1));
    if (frame == nullptr) {
        return 6;
    }
    std::string own = manager_->GetCurrentProcessUUID();
    ZvPacketHandler::PackHeader(frame, total, total - ZV_FRAME_HEADER_LEN, 0, ZV_PACKET_MAGIC);
    // The payload length covers everything after the router header, so it includes the handshake
    // body as well as the JSON.
    ZvPacketHandler::PackRouterHeader(frame, total, total - ZV_FRAME_ROUTER_END, own, "", source_type,
                                      destination_type, carried_type, ZV_PACKET_KIND_HANDSHAKE, sub_kind);
    int rc = ZvPacketHandler::PackHandShakePacket(frame, total, own, "", ZvUtil::GetOSType(), ZvUtil::GetOSVersion(),
                                                  ZvUtil::GetProcessType(), ZvUtil::GetHostName(), handshake_value,
                                                  manager_->GetNodeUuid());
    if (rc != 0) {
        free(frame);
        return rc;
    }
    if (!json.empty()) {
        // The text goes in without a terminating zero, so a reader has to work out its end from
        // the frame lengths.
        memcpy(frame + ZV_FRAME_HANDSHAKE_END, json.data(), json.size());
    }
    return QueueBuilt(0, frame, total, nullptr);
}

int ZvClientConnection::PackAndSendRemoteLogPacket(const std::string& source_uuid,
                                                   const std::string& destination_uuid, int source_type,
                                                   int destination_type, int carried_type, const std::string& json) {
    if (!initialized_) {
        return 2;
    }
    // The extra 1 leaves room for the zero byte that follows the text.
    if (json.size() > static_cast<size_t>(0x7fffffff - ZV_FRAME_ROUTER_END - 1)) {
        return 4;
    }
    // One zero byte after the text, counted in the lengths.
    int payload = static_cast<int>(json.size()) + 1;
    // For the text {} of 2 bytes, payload is 3 and total is ZV_FRAME_ROUTER_END + 3.
    int total = ZV_FRAME_ROUTER_END + payload;
    char* frame = static_cast<char*>(calloc(static_cast<size_t>(total), 1));
    if (frame == nullptr) {
        return 6;
    }
    ZvPacketHandler::PackHeader(frame, total, total - ZV_FRAME_HEADER_LEN, 0, ZV_PACKET_MAGIC);
    ZvPacketHandler::PackRouterHeader(frame, total, payload, source_uuid, destination_uuid, source_type,
                                      destination_type, carried_type, ZV_PACKET_KIND_LOG, 2);
    // Copies only the text; the closing zero is already there because calloc cleared the frame.
    memcpy(frame + ZV_FRAME_ROUTER_END, json.data(), json.size());
    return QueueBuilt(0, frame, total, nullptr);
}
