// The host service's requests, declared once: opcode, handler name, handler, body, checks,
// failure opcode, reply opcode (0: the failure opcode), reply layout. Dispatch finds a row by
// its code in one array.

#include <cstddef>

#include "kvm_virt_net/kvm_virt_rpc_server.h"

namespace {

// Binds each numbered request of the host service to the member function that answers it, the
// shape its body must have, and the opcodes its answer goes out under. The rows are constants and
// are indexed at compile time, so dispatch works on fixed data with no registration step. Request
// hands out the row for one opcode, while Requests exposes the whole table. A new request needs a
// row here and a code within the range the index covers.
typedef KvmVirtRpcServer S;
typedef KvmVirtRpcServer::Row Decl;
// The short aliases keep a row on one line. A row that stops after its failure opcode leaves reply
// opcode and layout at their defaults, and such a row answers under its failure opcode.
constexpr ZvRpcReplyLayout kText = ZvRpcReplyLayout::kText;
constexpr ZvRpcReplyLayout kNames = ZvRpcReplyLayout::kNameList;
constexpr ZvRpcReplyLayout kPair = ZvRpcReplyLayout::kSharePair;
// A record out of its shape is warned of and answered 4.
constexpr ZvRpcCheck BODY = ZV_RPC_CHECK_BODY_WARNED;

// Requests that read no body never hold one.
constexpr ZvRpcBodyShape kNone = ZvRpcNoBody();
// The same shape as kTextBody, so the choice between the two names changes nothing in the check.
// Whether a body goes through the Json adapter is decided by the handler column: 29 is bound
// through S::Json, while 43 names its handler directly although its shape is kJson.
constexpr ZvRpcBodyShape kJson = ZvRpcTextBody();
constexpr ZvRpcBodyShape kTextBody = ZvRpcTextBody();
// This shape and the two below take their request struct as template argument, so they depend on
// its definition. The rows using them, 33, 39 and 40, are the ones that also carry BODY.
constexpr ZvRpcBodyShape kDeletePool = ZvRpcRecordAndTail<KvmDeleteCinderPoolReq>();
constexpr ZvRpcBodyShape kCreateLvSnapshots = ZvRpcCountedBody<KvmCreateLvSnapshotReq>();
constexpr ZvRpcBodyShape kDeleteLvSnapshots = ZvRpcCountedBody<KvmDeleteLvSnapshotReq>();

// The failure opcode is not always the request's own: 10 and 11 fail under 9, and 17 fails under
// 16, so a peer must not expect its request code back. Rows 3 to 28 share HandleAnswerOnly and
// read no body; their name strings differ from the function bound. Keep the codes unique, since a
// row is found by its code alone.
constexpr Decl kRequests[] = {
    {1, "HandleVirtAuth", &S::HandleVirtAuth, kNone, {}, 1},
    {2, "HandleDisconVirt", &S::HandleDisconVirtRequest, kNone, {}, 2},
    {3, "HandleGetHostName", &S::HandleAnswerOnly, kNone, {}, 3},
    {4, "HandleGetHostInfo", &S::HandleAnswerOnly, kNone, {}, 4},
    {5, "HandleGetVersion", &S::HandleAnswerOnly, kNone, {}, 5},
    {6, "HandleGetPhysicalNetworkUuidList", &S::HandleAnswerOnly, kNone, {}, 6},
    {7, "HandleGetPhysicalNetworkXmlDesc", &S::HandleAnswerOnly, kNone, {}, 7},
    {8, "HandleGetVmInfoList", &S::HandleAnswerOnly, kNone, {}, 8},
    {9, "HandleGetVmName", &S::HandleAnswerOnly, kNone, {}, 9},
    {10, "HandleGetVmState", &S::HandleAnswerOnly, kNone, {}, 9},
    {11, "HandleGetVmXmlDesc", &S::HandleAnswerOnly, kNone, {}, 9},
    {12, "HandleCreateSnapshot", &S::HandleAnswerOnly, kNone, {}, 12},
    {13, "HandleDeleteVmSnapshot", &S::HandleAnswerOnly, kNone, {}, 13},
    {14, "HandleCreateVm", &S::HandleAnswerOnly, kNone, {}, 14},
    {15, "HandleDeleteVm", &S::HandleAnswerOnly, kNone, {}, 15},
    {16, "HandleControlVm", &S::HandleAnswerOnly, kNone, {}, 16},
    {17, "HandleBlockCommit", &S::HandleAnswerOnly, kNone, {}, 16},
    {18, "HandleGetBlockJobInfo", &S::HandleAnswerOnly, kNone, {}, 18},
    {19, "HandleAbortBlockJob", &S::HandleAnswerOnly, kNone, {}, 19},
    {20, "HandleGetStoragePoolUuidList", &S::HandleAnswerOnly, kNone, {}, 20},
    {21, "HandleGetStoragePoolXmlDesc", &S::HandleAnswerOnly, kNone, {}, 21},
    {22, "HandleGetVolXmlDescByPath", &S::HandleAnswerOnly, kNone, {}, 22},
    {23, "HandleGetStoragePoolUuidByVolPath", &S::HandleAnswerOnly, kNone, {}, 23},
    {24, "HandleCreateVolInStoragePool", &S::HandleAnswerOnly, kNone, {}, 24},
    {25, "HandleCreateStoragePool", &S::HandleAnswerOnly, kNone, {}, 25},
    {26, "HandleDeleteVol", &S::HandleAnswerOnly, kNone, {}, 26},
    {27, "HandleCheckVolExist", &S::HandleAnswerOnly, kNone, {}, 27},
    {28, "HandleRefreshStoragePool", &S::HandleAnswerOnly, kNone, {}, 28},
    {29, "HandleCreateCephSnapshot", &S::Json<&S::HandleCreateCephSnapshot>, kJson, {}, 29},
    {30, "HandleDeleteCephVmSnapshot", &S::Json<&S::HandleDeleteCephVmSnapshot>, kJson, {}, 30},
    {31, "HandleCreateOpenstackNfs", &S::Json<&S::HandleCreateOpenstackNfs>, kJson, {}, 31},
    {32, "HandleGetOpenstackNfsServerInfo", &S::HandleGetOpenstackNfsServerInfo, kTextBody, {}, 32, 0, kPair},
    {33, "HandleDeleteCinderStoragePool", &S::HandleDeleteCinderStoragePool, kDeletePool, {BODY}, 33},
    {34, "HandleGetCephRbdObjSnapNameList", &S::Json<&S::HandleGetCephRbdObjSnapNameList>, kJson, {}, 34, 0, kNames},
    {35, "HandleGetControllerIpList", &S::HandleGetControllerIpList, kNone, {}, 35, 0, kNames},
    {36, "HandleGetNovaBackend", &S::Json<&S::HandleGetNovaBackend>, kJson, {}, 36, 0, kText},
    {37, "HandleGetCinderBackendList", &S::HandleGetCinderBackendList, kNone, {}, 37, 0, kText},
    {38, "HandleGetCephDiskSize", &S::Json<&S::HandleGetCephDiskSize>, kJson, {}, 38, 0, kText},
    {39, "HandleCreateLvSnapshot", &S::HandleCreateLvSnapshot, kCreateLvSnapshots, {BODY}, 39},
    {40, "HandleDeleteLvSnapshot", &S::HandleDeleteLvSnapshot, kDeleteLvSnapshots, {BODY}, 40},
    // Failures of 41 are acknowledged under 9, its XML sent under 11.
    {41, "HandleGetVmXmlDescByCmd", &S::Json<&S::HandleGetVmXmlDescByCmd>, kJson, {}, 9, 11, kText},
    {42, "HandleGetCephConfigInfo", &S::HandleGetCephConfigInfo, kTextBody, {}, 42, 0, kText},
    {43, "HandleCleanDswareResidualResources", &S::HandleCleanDswareResidualResources, kJson, {}, 43, 0, kText},
};

// The + 1 is there because an array of N entries is indexed 0 to N - 1: without it the highest
// opcode itself would have no slot. Code 0 has no row in the table.
constexpr auto kIndex = ZvRpcIndexByCode<KVM_VIRT_RPC_MAX_OPCODE + 1>(kRequests);

}  // namespace

const char* const KvmVirtRpcServer::kLogSource = "kvm_virt_net/kvm_virt_rpc_server";

// The opcode comes from a request, so the lookup goes through the index and never subscripts
// kRequests directly: row positions start at 0 but codes at 1, so code 1 sits at kRequests[0].
const KvmVirtRpcServer::Row* KvmVirtRpcServer::Request(int opcode) { return kIndex.Find(opcode); }

// The count is derived from the array, so an added row is included without another edit. The
// result points at kRequests, which lasts as long as the process, and the caller must not free it.
ZvRpcRows<KvmVirtRpcServer::Row> KvmVirtRpcServer::Requests() {
    return ZvRpcRows<Row>{kRequests, sizeof(kRequests) / sizeof(kRequests[0])};
}
