#ifndef ZV_RPC_ZV_DECLARED_RPC_SERVER_H
#define ZV_RPC_ZV_DECLARED_RPC_SERVER_H

#include <string>
#include <vector>

#include "zv_rpc/zv_base_rpc_server.h"
#include "zv_rpc/zv_rpc_request.h"

// One row of a service's request table: the declaration and the handler that serves it.
template <class Server>
struct ZvRpcRequestRow {
    ZvRpcRequestDecl decl;
    int (Server::*handler)(const ZvRpcRequest& request);
};

// An RPC server whose private requests are declared in a table. Dispatch decodes every body
// against its row before the handler runs; handlers answer through SendResult or SendReply,
// the one place that knows the reply layouts.
class ZvDeclaredRpcServer : public ZvBaseRpcServer {
public:
    // The acknowledgement of a request's outcome: type 2, the reply opcode when result is 0,
    // the failure opcode otherwise, no body. What SendAckHeader returns (81 when it failed).
    int SendResult(const ZvRpcRequestDecl& decl, int result);

    // A data answer in the declaration's layout, sent as one buffer. A payload that does not
    // fit its layout (a slot text over 1023 bytes, a body over the protocol's bound) is
    // acknowledged with 4 or 6 instead (a handler whose request cuts long texts cuts them
    // before); so is a failed allocation. After a failed send nothing
    // more is sent and the send's code is returned.
    int SendReply(const ZvRpcRequestDecl& decl, const ZvRpcReplyData& data);

    // Builds the answer body of a layout; 0, 4 (a slot text too long, a pair that is not two
    // texts, an acknowledgement layout) or 6 (over the protocol's bound).
    static int BuildReplyBody(ZvRpcReplyLayout layout, const ZvRpcReplyData& data, std::string* body);

protected:
    // The row of opcode, or null.
    template <class Server>
    static const ZvRpcRequestRow<Server>* FindRow(const std::vector<ZvRpcRequestRow<Server>>& table, int opcode) {
        for (const ZvRpcRequestRow<Server>& row : table) {
            if (row.decl.opcode == opcode) {
                return &row;
            }
        }
        return nullptr;
    }

    // Decodes the body by the row's declaration and runs its handler with the decoded request;
    // a body that does not fit is answered with its code under the failure opcode.
    template <class Server>
    int CallRow(const ZvRpcRequestRow<Server>& row, const char* body, int length) {
        ZvRpcRequest request;
        int code = request.Decode(row.decl, body, length);
        if (code != 0) {
            LogRefusedBody(row.decl, length, code);
            return SendResult(row.decl, code);
        }
        return (static_cast<Server*>(this)->*row.handler)(request);
    }

private:
    void LogRefusedBody(const ZvRpcRequestDecl& decl, int length, int code);
};

#endif
