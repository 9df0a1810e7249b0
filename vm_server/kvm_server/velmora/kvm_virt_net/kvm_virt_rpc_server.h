#ifndef KVM_VIRT_NET_KVM_VIRT_RPC_SERVER_H
#define KVM_VIRT_NET_KVM_VIRT_RPC_SERVER_H

#include <vector>

#include "kvm_virt_net/kvm_virt_rpc_opcode.h"
#include "zv_rpc/zv_declared_rpc_server.h"

// The request side of one host-service connection, used by its work thread only. Every
// private request is declared once in RequestTable (kvm_virt_rpc_server_table.cpp): its body,
// bounds and answer layout. Dispatch decodes the body by that row and hands the handler a
// checked ZvRpcRequest; the handler answers through SendResult (an acknowledgement carrying
// the outcome) or SendReply (a data answer in the row's layout) and returns what they return.
// A new request is a row in the table plus its handler, in a file of its family
// (kvm_virt_rpc_server_<family>.cpp).
class KvmVirtRpcServer : public ZvDeclaredRpcServer {
public:
    typedef ZvRpcRequestRow<KvmVirtRpcServer> Row;

    KvmVirtRpcServer();
    ~KvmVirtRpcServer();

    static const std::vector<Row>& RequestTable();

    // HandleDisconVirt, then the base's Destroy (closes the socket and the remote-file
    // handles). Safe on a server that is not initialised.
    void Destroy() override;
    // The handler's result. An unassigned code (0, negative, above 43) is dropped: 25, and
    // nothing is sent. Before Init every request but 1 and 2 is refused with 2, unanswered.
    int HandleRpcPrivatePacket(int opcode, const char* body, int length) override;

    // Request 1: acknowledged with 0 whatever the body.
    int HandleVirtAuth(const ZvRpcRequest& request);
    // Request 2: 0 when initialised, 2 otherwise; sends nothing, the connection stays open.
    int HandleDisconVirt();
    int HandleDisconVirtRequest(const ZvRpcRequest& request);
    // Requests 3 to 28: acknowledged with 0 under the row's reply opcode, body unread.
    int HandleAnswerOnly(const ZvRpcRequest& request);
    // ---- LV snapshots (kvm_virt_rpc_server_lv.cpp) ----
    // Request 39: a read-only snapshot per (lv_name, snapshot_name) item, in order; on a
    // failure the snapshots made are removed again and the failure's code is answered.
    int HandleCreateLvSnapshot(const ZvRpcRequest& request);
    // Request 40: removes every named snapshot; the first failure's code, 0 when all went.
    int HandleDeleteLvSnapshot(const ZvRpcRequest& request);

    // Requests whose job this build does not carry: acknowledged with 3146.
    int HandleNotSupported(const ZvRpcRequest& request);
};

#endif
