// The host service's requests, declared once: opcode, handler name, body, reply opcode,
// reply layout, failure opcode (0: the reply opcode).

#include "kvm_virt_net/kvm_virt_rpc_server.h"

namespace {

typedef KvmVirtRpcServer S;
typedef ZvRpcBodyDecl Body;
const ZvRpcReplyLayout kAck = ZvRpcReplyLayout::kAck;
const ZvRpcReplyLayout kText = ZvRpcReplyLayout::kText;
const ZvRpcReplyLayout kNames = ZvRpcReplyLayout::kNameList;
const ZvRpcReplyLayout kPair = ZvRpcReplyLayout::kSharePair;

std::vector<S::Row> BuildTable() {
    return {
        {{1, "HandleVirtAuth", Body::Unread(), 1, kAck, 0}, &S::HandleVirtAuth},
        {{2, "HandleDisconVirt", Body::None(), 2, kAck, 0}, &S::HandleDisconVirtRequest},
        {{3, "HandleGetHostName", Body::None(), 3, kAck, 0}, &S::HandleAnswerOnly},
        {{4, "HandleGetHostInfo", Body::None(), 4, kAck, 0}, &S::HandleAnswerOnly},
        {{5, "HandleGetVersion", Body::None(), 5, kAck, 0}, &S::HandleAnswerOnly},
        {{6, "HandleGetPhysicalNetworkUuidList", Body::Unread(), 6, kAck, 0}, &S::HandleAnswerOnly},
        {{7, "HandleGetPhysicalNetworkXmlDesc", Body::Unread(), 7, kAck, 0}, &S::HandleAnswerOnly},
        {{8, "HandleGetVmInfoList", Body::Unread(), 8, kAck, 0}, &S::HandleAnswerOnly},
        {{9, "HandleGetVmName", Body::Unread(), 9, kAck, 0}, &S::HandleAnswerOnly},
        {{10, "HandleGetVmState", Body::Unread(), 9, kAck, 0}, &S::HandleAnswerOnly},
        {{11, "HandleGetVmXmlDesc", Body::Unread(), 9, kAck, 0}, &S::HandleAnswerOnly},
        {{12, "HandleCreateSnapshot", Body::Unread(), 12, kAck, 0}, &S::HandleAnswerOnly},
        {{13, "HandleDeleteVmSnapshot", Body::Unread(), 13, kAck, 0}, &S::HandleAnswerOnly},
        {{14, "HandleCreateVm", Body::Unread(), 14, kAck, 0}, &S::HandleAnswerOnly},
        {{15, "HandleDeleteVm", Body::Unread(), 15, kAck, 0}, &S::HandleAnswerOnly},
        {{16, "HandleControlVm", Body::Unread(), 16, kAck, 0}, &S::HandleAnswerOnly},
        {{17, "HandleBlockCommit", Body::Unread(), 16, kAck, 0}, &S::HandleAnswerOnly},
        {{18, "HandleGetBlockJobInfo", Body::Unread(), 18, kAck, 0}, &S::HandleAnswerOnly},
        {{19, "HandleAbortBlockJob", Body::Unread(), 19, kAck, 0}, &S::HandleAnswerOnly},
        {{20, "HandleGetStoragePoolUuidList", Body::Unread(), 20, kAck, 0}, &S::HandleAnswerOnly},
        {{21, "HandleGetStoragePoolXmlDesc", Body::Unread(), 21, kAck, 0}, &S::HandleAnswerOnly},
        {{22, "HandleGetVolXmlDescByPath", Body::Unread(), 22, kAck, 0}, &S::HandleAnswerOnly},
        {{23, "HandleGetStoragePoolUuidByVolPath", Body::Unread(), 23, kAck, 0}, &S::HandleAnswerOnly},
        {{24, "HandleCreateVolInStoragePool", Body::Unread(), 24, kAck, 0}, &S::HandleAnswerOnly},
        {{25, "HandleCreateStoragePool", Body::Unread(), 25, kAck, 0}, &S::HandleAnswerOnly},
        {{26, "HandleDeleteVol", Body::Unread(), 26, kAck, 0}, &S::HandleAnswerOnly},
        {{27, "HandleCheckVolExist", Body::Unread(), 27, kAck, 0}, &S::HandleAnswerOnly},
        {{28, "HandleRefreshStoragePool", Body::Unread(), 28, kAck, 0}, &S::HandleAnswerOnly},
        {{29, "HandleCreateCephSnapshot", Body::Text(), 29, kAck, 0}, &S::HandleCreateCephSnapshot},
        {{30, "HandleDeleteCephVmSnapshot", Body::Text(), 30, kAck, 0}, &S::HandleDeleteCephVmSnapshot},
        {{31, "HandleCreateOpenstackNfs", Body::Text(), 31, kAck, 0}, &S::HandleCreateOpenstackNfs},
        {{32, "HandleGetOpenstackNfsServerInfo", Body::Text(), 32, kPair, 0}, &S::HandleGetOpenstackNfsServerInfo},
        {{33, "HandleDeleteCinderStoragePool",
          Body::Record({{"volume_type", ZvRpcFieldType::kText, 1024}, {"volume_host", ZvRpcFieldType::kText, 0}}),
          33, kAck, 0},
         &S::HandleDeleteCinderStoragePool},
        {{34, "HandleGetCephRbdObjSnapNameList", Body::Text(), 34, kNames, 0}, &S::HandleGetCephRbdObjSnapNameList},
        {{35, "HandleGetControllerIpList", Body::None(), 35, kNames, 0}, &S::HandleNotSupported},
        {{36, "HandleGetNovaBackend", Body::Text(), 36, kText, 0}, &S::HandleNotSupported},
        {{37, "HandleGetCinderBackendList", Body::None(), 37, kText, 0}, &S::HandleNotSupported},
        {{38, "HandleGetCephDiskSize", Body::Text(), 38, kText, 0}, &S::HandleGetCephDiskSize},
        {{39, "HandleCreateLvSnapshot",
          Body::RecordList({{"unused", ZvRpcFieldType::kSkip, 4}, {"count", ZvRpcFieldType::kU32, 4}}, "count",
                           {{"lv_name", ZvRpcFieldType::kText, 128}, {"snapshot_name", ZvRpcFieldType::kText, 128}}),
          39, kAck, 0},
         &S::HandleCreateLvSnapshot},
        {{40, "HandleDeleteLvSnapshot",
          Body::RecordList({{"unused", ZvRpcFieldType::kSkip, 4}, {"count", ZvRpcFieldType::kU32, 4}}, "count",
                           {{"snapshot_name", ZvRpcFieldType::kText, 128}}),
          40, kAck, 0},
         &S::HandleDeleteLvSnapshot},
        {{41, "HandleGetVmXmlDescByCmd", Body::Text(), 11, kText, 9}, &S::HandleNotSupported},
        {{42, "HandleGetCephConfigInfo", Body::Text(), 42, kText, 0}, &S::HandleGetCephConfigInfo},
        {{43, "HandleCleanDswareResidualResources", Body::Text(), 43, kText, 0}, &S::HandleCleanDswareResidualResources},
    };
}

}  // namespace

const std::vector<KvmVirtRpcServer::Row>& KvmVirtRpcServer::RequestTable() {
    static const std::vector<Row> table = BuildTable();
    return table;
}
