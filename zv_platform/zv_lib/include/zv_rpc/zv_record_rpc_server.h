#ifndef ZV_RPC_ZV_RECORD_RPC_SERVER_H
#define ZV_RPC_ZV_RECORD_RPC_SERVER_H

// An RPC server whose private requests are the rows of one table (zv_rpc_record.h). Serve
// runs a row's checks, then its handler on the body bounded by the row's shape (a JSON body
// decoded into its message first, through Json<&Server::Handler>). A handler answers through
// Answer (an acknowledgement carrying the outcome) or Reply (a data answer in the row's
// layout), or reports a failure through Refuse or Unsent: the failure is logged once, under
// the request's name, where the request is answered.
//
// Server provides: static const Request* Request(int opcode) (the table's row of a code, or
// null); static const char* const kLogSource; and, when a row asks for ZV_RPC_CHECK_OPEN,
// bool ResourceOpen() const and static const int kClosedCode.

#include <string>
#include <vector>

#include "zv_rpc/zv_base_rpc_server.h"
#include "zv_rpc/zv_rpc_json.h"
#include "zv_rpc/zv_rpc_record.h"

// The part that does not depend on the server's type.
class ZvRecordRpcBase : public ZvBaseRpcServer {
public:
    // Builds the answer body of a layout; 0, 4 (a slot text too long, a pair that is not two
    // texts, an acknowledgement layout) or 6 (over the protocol's bound).
    static int BuildReplyBody(ZvRpcReplyLayout layout, const ZvRpcReplyData& data, std::string* body);
    // The longest text a text answer carries: with its NUL and the header, the protocol's bound.
    static const uint64_t kMaxReplyText;

protected:
    // A failure a handler reported: acknowledged after its log line, or a failed send (logged
    // only).
    struct Failure {
        enum Kind { NONE, ACKNOWLEDGED, UNSENT } kind = NONE;
        ZvRpcError error;
    };
    int Refuse(const ZvRpcError& error);
    int Unsent(const ZvRpcError& error);

    // After the handler: its result, or the failure it reported, logged once under name (from
    // the failure's source, else source) and, unless it was a failed send, acknowledged under
    // error_opcode.
    int Finish(int result, const char* source, const char* name, int error_opcode);
    void WarnBodyOutOfShape(const char* name, int opcode, int length);

    // A data answer in layout under reply_opcode, sent as one buffer. A payload that does not
    // fit its layout (a slot text over 1023 bytes, a body over the protocol's bound) is
    // acknowledged with 4 or 6 under error_opcode instead, and so is a failed allocation;
    // after a failed send nothing more is sent and the send's code is returned.
    int SendLayout(ZvRpcReplyLayout layout, int reply_opcode, int error_opcode, const char* name,
                   const ZvRpcReplyData& data);
    // A data answer that could not be built: logged and acknowledged with code.
    int RefuseLayout(int code, int error_opcode, const char* name);

    Failure failure_;
};

template <typename F>
struct ZvRpcHandlerOf;
template <class S, class M>
struct ZvRpcHandlerOf<int (S::*)(const M&)> {
    typedef S Server;
    typedef M Message;
};

template <class Server>
class ZvRecordRpcServer : public ZvRecordRpcBase {
public:
    typedef ZvRpcRecordRequest<Server> Row;

    // Runs a row: its checks in order, its handler, then what the handler reported.
    int Serve(const Row& row, const char* body, int length) {
        ZvRpcBody checked(body, body == nullptr || length < 0 ? 0 : static_cast<size_t>(length), row.body);
        const ZvRpcVerdict verdict =
            ZvRpcRunChecks(row.checks, Row::kMaxChecks, initialized_, Self().ResourceOpen(), Server::kClosedCode,
                           &checked);
        if (!verdict.go_on) {
            if (verdict.warn) {
                WarnBodyOutOfShape(row.name, row.opcode, length);
            }
            return verdict.answer ? SendAckHeader(ZV_RPC_PACKET_PRIVATE, row.error_opcode, verdict.code)
                                  : verdict.code;
        }
        failure_ = Failure();
        row_ = &row;
        const int result = (Self().*row.handler)(checked);
        return Finish(result, Server::kLogSource, row.name, row.error_opcode);
    }

    // The row's largest body; 0 for a code no request has, whose body is never read.
    uint64_t PrivateBodyLimit(int opcode) override {
        const Row* row = Server::Request(opcode);
        return row != nullptr ? row->body.max : 0;
    }

    // The handler of a JSON body, for the table: the body's text decoded into the handler's
    // message before it runs. No body is answered 4, a text that does not decode with the
    // decoder's code; each logged with the message's texts when it has them (kNoBodyText,
    // kBadBodyText from kLogSource, null for none).
    template <auto Handler>
    int Json(const ZvRpcBody& body) {
        typedef typename ZvRpcHandlerOf<decltype(Handler)>::Message Message;
        typedef ZvJsonMembers<Message> Members;
        if (body.Length() == 0) {
            return Rejected(4, Members::kNoBodyText, Members::kLogSource);
        }
        Message message;
        const int code = ZvJsonDecode(body.TrailingText(0), &message);
        if (code != 0) {
            return Rejected(code, Members::kBadBodyText, Members::kLogSource);
        }
        return (Self().*Handler)(message);
    }

    // A server that holds no resource a row could need.
    bool ResourceOpen() const { return true; }
    static const int kClosedCode = 0;

protected:
    // The code of the request being served.
    int Serving() const { return row_->opcode; }
    const char* ServingName() const { return row_->name; }

    // The outcome acknowledged: 0 under the row's reply opcode, a failure under its error
    // opcode. What SendAckHeader returns.
    int Answer(int result) {
        return SendAckHeader(ZV_RPC_PACKET_PRIVATE, result == 0 ? row_->ReplyOpcode() : row_->error_opcode, result);
    }
    // A data answer in the row's layout.
    int Reply(const ZvRpcReplyData& data) {
        return SendLayout(row_->reply, row_->ReplyOpcode(), row_->error_opcode, row_->name, data);
    }
    // A data answer found past the protocol's bound while it is gathered, before it is held:
    // answered as Reply answers one built whole.
    int ReplyOverBound() { return RefuseLayout(6, row_->error_opcode, row_->name); }

private:
    Server& Self() { return static_cast<Server&>(*this); }
    int Rejected(int code, const char* text, const char* source) {
        if (text == nullptr) {
            return Answer(code);
        }
        ZvRpcError error = ZvRpcError::Make(code, __LINE__, text);
        error.source = source;
        return Refuse(error);
    }

    const Row* row_ = nullptr;
};

#endif
