// Arbitrary bodies through the host service's dispatch: every row's shape checks the body, the
// JSON messages are decoded from it, and requests whose handlers only answer are dispatched into a
// socket whose far end is drained.
// Handlers that reach host tools or peers are left to their own tests.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "fuzz_host.h"
#include "kvm_virt_net/kvm_virt_rpc_server.h"
#include "zv_common/zv_network.h"

namespace {

struct Served {
    ZvNetwork network;
    KvmVirtRpcServer server;
};

Served* g_served = nullptr;

bool OnlyAnswers(const KvmVirtRpcServer::Row& row) {
    return row.handler == &KvmVirtRpcServer::HandleAnswerOnly || row.handler == &KvmVirtRpcServer::HandleVirtAuth ||
           row.handler == &KvmVirtRpcServer::HandleDisconVirtRequest ||
           row.handler == &KvmVirtRpcServer::HandleNotSupported;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
        abort();
    }
    g_served = new Served();
    g_served->network.Init(sv[0], ZvNetwork::ZV_SOCKET_PLAIN);
    if (g_served->server.Init(&g_served->network) != 0) {
        abort();
    }
    std::thread(fuzzhost::Drain, sv[1]).detach();
    return 0;
}

// The first four bytes pick the opcode (any int, unassigned ones included); the rest is the body.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    int32_t opcode = 0;
    if (size >= 4) {
        memcpy(&opcode, data, 4);
        data += 4;
        size -= 4;
    }
    // Bodies are exact-size copies, so reading past one is caught.
    char* body = size > 0 ? static_cast<char*>(malloc(size)) : nullptr;
    if (body != nullptr) {
        memcpy(body, data, size);
    }
    const int length = static_cast<int>(size);
    for (const KvmVirtRpcServer::Row& row : KvmVirtRpcServer::Requests()) {
        ZvRpcBody checked(body, size, row.body);
        if (checked.Holds() && row.body.entry_size != 0) {
            // Every counted entry lies inside the body.
            if (checked.Count() * row.body.entry_size > size - row.body.list_offset) {
                abort();
            }
            for (uint64_t i = 0; i < checked.Count(); ++i) {
                if (KvmDeleteLvSnapshotReq::Entry::SnapshotName::Get(checked.Entry(i)).size() > 128) {
                    abort();
                }
            }
        }
    }
    // The JSON messages: any text gets a code, never an exception or a crash.
    const std::string text(body != nullptr ? body : "", strnlen(body != nullptr ? body : "", size));
    KvmVmRpcCreateCephSnapshotReqMsg snapshots;
    KvmVmRpcGetCephRbdObjSnapshotListReqMsg image;
    KvmCreateNfsBackendInfo nfs;
    KvmRpcControllerProxyVmBaseReqMsg vm;
    KvmDswareResidualReqMsg residual;
    int codes[] = {ZvJsonDecode(text, &snapshots), ZvJsonDecode(text, &image), ZvJsonDecode(text, &nfs),
                   ZvJsonDecode(text, &vm), ZvJsonDecode(text, &residual)};
    for (int code : codes) {
        if (code != 0 && code != 25 && code != 28 && code != 119) {
            abort();
        }
    }
    int in_table = opcode % 64;
    const KvmVirtRpcServer::Row* row = KvmVirtRpcServer::Request(in_table);
    if (row == nullptr || OnlyAnswers(*row)) {
        int result = g_served->server.HandleRpcPrivatePacket(row == nullptr ? opcode : in_table, body, length);
        if (row == nullptr && (opcode < 1 || opcode > 43) && result != 25) {
            abort();
        }
    }
    free(body);
    return 0;
}
