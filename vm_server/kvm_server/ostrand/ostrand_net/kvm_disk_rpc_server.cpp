#include "ostrand_net/kvm_disk_rpc_server.h"

#include <ftw.h>

#include <cstring>
#include <string>

#include "ostrand_net/kvm_disk_driver_registry.h"
#include "zv_common/zv_log.h"
#include "zv_common/zv_log_text.h"
#include "zv_common/zv_lvm_operation.h"
#include "zv_common/zv_mutex.h"
#include "zv_common/zv_util.h"

namespace {

const char* const LOG_SOURCE = "ostrand_net/kvm_disk_rpc_server";
const int kOpenRecordLen = 4136;
const int kTextFieldLen = 1024;
const int kUnknownRequest = 25;
const int kNotSupported = 3146;
const char* const kVServerRoot = "/mnt/vserver/";

typedef int (KvmDiskRpcServer::*Handler)(const char* body, int length);

// One entry per request code; a null handler is a code no request has.
const Handler kHandlers[KVM_DISK_RPC_MAX_OPCODE + 1] = {
    nullptr,                                                // 0
    &KvmDiskRpcServer::HandleOpenVmDiskForBackup,           // 1
    &KvmDiskRpcServer::HandleOpenVmDiskForRecovery,         // 2
    &KvmDiskRpcServer::HandleCloseVmDisk,                   // 3
    &KvmDiskRpcServer::HandleReadHeader,                    // 4
    &KvmDiskRpcServer::HandleReadMappedClustersBitmap,      // 5
    &KvmDiskRpcServer::HandleReadDiffMappedClusterBitmap,   // 6
    &KvmDiskRpcServer::HandleReadOneMappedCluster,          // 7
    &KvmDiskRpcServer::HandleReadMutiMappedClusters,        // 8
    &KvmDiskRpcServer::HandleReadOneOriginalCluster,        // 9
    &KvmDiskRpcServer::HandleReadMutiOriginalClusters,      // 10
    &KvmDiskRpcServer::HandleReadOneMappedSector,           // 11
    &KvmDiskRpcServer::HandleReadMutiMappedSectors,         // 12
    &KvmDiskRpcServer::HandleReadOneMappedClusterMd5,       // 13
    &KvmDiskRpcServer::HandleReadMutiMappedClusterMd5s,     // 14
    &KvmDiskRpcServer::HandleReadOneClusterUsedBit,         // 15
    &KvmDiskRpcServer::HandleReadMutiClusterBitmap,         // 16
    &KvmDiskRpcServer::HandleReadOneDiffClusterUsedBit,     // 17
    &KvmDiskRpcServer::HandleReadMutiDiffClusterBitmap,     // 18
    &KvmDiskRpcServer::HandleWriteHeader,                   // 19
    &KvmDiskRpcServer::HandleWriteL1Table,                  // 20
    &KvmDiskRpcServer::HandleWriteOneL2Table,               // 21
    &KvmDiskRpcServer::HandleWriteMutiL2Tables,             // 22
    &KvmDiskRpcServer::HandleWriteRefcountTable,            // 23
    &KvmDiskRpcServer::HandleWriteOneRefcountBlock,         // 24
    &KvmDiskRpcServer::HandleWriteMutiRefcountBlocks,       // 25
    &KvmDiskRpcServer::HandleWriteRawData,                  // 26
    &KvmDiskRpcServer::HandleWriteMutiRawData,              // 27
    &KvmDiskRpcServer::HandleWriteOneZeroCluster,           // 28
    &KvmDiskRpcServer::HandleWriteMutiZeroClusters,         // 29
    &KvmDiskRpcServer::HandleChangeLvSize,                  // 30
    &KvmDiskRpcServer::HandleGetFileSize,                   // 31
    &KvmDiskRpcServer::HandleReadOriginalData,              // 32
    &KvmDiskRpcServer::HandleLunMap,                        // 33
    &KvmDiskRpcServer::HandleLunUnmap,                      // 34
    &KvmDiskRpcServer::HandleReadOneMappedClusterMd5V2,     // 35
    &KvmDiskRpcServer::HandleReadMutiMappedClusterMd5sV2,   // 36
    &KvmDiskRpcServer::HandleReadMappedClustersBitmapV2,    // 37
    &KvmDiskRpcServer::HandleReadDiffMappedClusterBitmapV2, // 38
    &KvmDiskRpcServer::HandleReadMutiClusterBitmapV2,       // 39
    &KvmDiskRpcServer::HandleReadOneDiffClusterUsedBitV2,   // 40
    &KvmDiskRpcServer::HandleReadMutiClusterBitmapV2,       // 41: one request with 39
    &KvmDiskRpcServer::HandleReadMutiDiffClusterBitmapV2,   // 42
    &KvmDiskRpcServer::HandleReadMutiMappedClustersV2,      // 43
    &KvmDiskRpcServer::HandleReadOneClusterIndexItem,       // 44
    &KvmDiskRpcServer::HandleReadMutiClustersIndexItems,    // 45
    &KvmDiskRpcServer::HandleReadOneDiffClusterIndexItem,   // 46
    &KvmDiskRpcServer::HandleReadMutiDiffClustersIndexItems,// 47
    nullptr,                                                // 48
    &KvmDiskRpcServer::HandleReadMutiMappedClustersV3,      // 49
    &KvmDiskRpcServer::HandleGetDiskExtraMetaInfo,          // 50
};

// A fixed-width text field: up to its first NUL, never past its width.
std::string FieldText(const char* field, size_t width) { return std::string(field, strnlen(field, width)); }

int32_t GetI32(const char* p) { return static_cast<int32_t>(zv_wire::GetU32(p)); }


// The VServer walk: first path below the root that holds the identity and ".meta".
struct VServerWalk {
    std::string identity;
    bool any_meta = false;
    std::string found;
};
ZvMutex g_vserver_mutex;
VServerWalk* g_vserver_walk = nullptr;  // nftw has no user pointer; guarded by g_vserver_mutex

int VServerVisit(const char* path, const struct stat*, int, struct FTW*) {
    std::string p(path);
    if (p.find(g_vserver_walk->identity) == std::string::npos || p.find("meta") == std::string::npos) {
        return 0;
    }
    g_vserver_walk->any_meta = true;
    if (p.find(".meta") != std::string::npos) {
        g_vserver_walk->found = p;
        return 1;  // the first one wins
    }
    return 0;
}

}  // namespace

std::string KvmDiskRpcServer::LogText(const std::string& text) { return ZvLogText(text); }

KvmDiskRpcServer::KvmDiskRpcServer() : driver(nullptr), disk_open(false) {}

KvmDiskRpcServer::~KvmDiskRpcServer() { CloseDriver(); }

int KvmDiskRpcServer::CloseDriver() {
    int status = 0;
    if (driver != nullptr) {
        driver->CloseVirtualDisk();
        status = driver->GetCloseStatus();
        delete driver;
        driver = nullptr;
    }
    disk_open = false;
    write_failure_ = 0;
    return status;
}

void KvmDiskRpcServer::Destroy() {
    CloseDriver();
    ZvBaseRpcServer::Destroy();
}

int KvmDiskRpcServer::HandleRpcPrivatePacket(int opcode, const char* body, int length) {
    if (opcode < 0 || opcode > KVM_DISK_RPC_MAX_OPCODE || kHandlers[opcode] == nullptr) {
        return SendAckHeader(ZV_RPC_PACKET_PRIVATE, 0, kUnknownRequest);
    }
    return (this->*kHandlers[opcode])(body, length);
}

int KvmDiskRpcServer::AnswerNotBuilt(int ack_opcode) {
    if (!initialized_) {
        return 2;
    }
    return SendAckHeader(ZV_RPC_PACKET_PRIVATE, ack_opcode, kNotSupported);
}

int KvmDiskRpcServer::SendDataPacket(int opcode, char* packet, uint64_t packet_len) {
    ZvRpcAckHeader header;
    header.type = ZV_RPC_PACKET_PRIVATE;
    header.opcode = opcode;
    header.result = 0;
    header.body_len = packet_len - ZV_RPC_ACK_HEADER_LEN;
    header.Encode(packet);
    int ret = network_->Send(packet, static_cast<int>(packet_len));
    ZvUtil::Free(packet);
    return ret;
}

// ---- open and close ----

int KvmDiskRpcServer::HandleOpenVmDiskForBackup(const char* body, int length) {
    return HandleOpenVmDisk(KVM_DISK_RPC_OPEN_FOR_BACKUP, body, length);
}

int KvmDiskRpcServer::HandleOpenVmDiskForRecovery(const char* body, int length) {
    return HandleOpenVmDisk(KVM_DISK_RPC_OPEN_FOR_RECOVERY, body, length);
}

int KvmDiskRpcServer::HandleOpenVmDisk(int opcode, const char* body, int length) {
    if (!initialized_) {
        return 2;
    }
    int result = 0;
    if (body == nullptr || length < kOpenRecordLen) {
        result = 4;
    } else {
        bool backup = opcode == KVM_DISK_RPC_OPEN_FOR_BACKUP;
        open_params.disk_identity = FieldText(body, kTextFieldLen);
        open_params.snapshot_name = backup ? FieldText(body + 1024, kTextFieldLen) : std::string();
        open_params.snapshot_id = backup ? FieldText(body + 2048, kTextFieldLen) : std::string();
        open_params.storage_identity = FieldText(body + 3072, kTextFieldLen);
        open_params.storage_type = GetI32(body + 4096);
        open_params.snapshot_type = backup ? GetI32(body + 4100) : 0;
        open_params.open_flag = GetI32(body + 4104);
        open_params.disk_type = GetI32(body + 4108);
        open_params.hypervisor_type = GetI32(body + 4112);
        open_params.cluster_size = zv_wire::GetU32(body + 4116);
        open_params.disk_size = zv_wire::GetU64(body + 4120);
        if (backup) {
            open_params.reserved = GetI32(body + 4128);
        }
        // Without the flag the text of an earlier open on this connection stays.
        if (GetI32(body + 4132) != 0) {
            open_params.extra_storage_json = FieldText(body + kOpenRecordLen, length - kOpenRecordLen);
        }

        // An open always drops the disk held before, whether or not the new one opens.
        CloseDriver();
        driver = CreateDriver(opcode);
        if (driver == nullptr) {
            result = kNotSupported;
        } else {
            result = driver->OpenVirtualDisk(open_params);
            if (result != 0) {
                // Never the extra storage text: it can carry keyrings and passwords.
                ZvLog::GetLogger()->WriteLocalLogNew(
                    ZV_LOG_ERROR, result, LOG_SOURCE, __LINE__, __FUNCTION__,
                    "open virtual disk error, disk_identiy: %s, storage_identity: %s, storage_type: %s, "
                    "disk_type: %s, snapshot_name: %s, snapshot_type: %s, hypervisor_type: %s",
                    LogText(open_params.disk_identity), LogText(open_params.storage_identity),
                    std::to_string(open_params.storage_type), std::to_string(open_params.disk_type),
                    LogText(open_params.snapshot_name), std::to_string(open_params.snapshot_type),
                    std::to_string(open_params.hypervisor_type));
                // A failed open may have left layers open: close before deleting.
                CloseDriver();
            } else {
                disk_open = true;
            }
        }
    }
    return SendAckHeader(ZV_RPC_PACKET_PRIVATE, opcode, result);
}

VmDiskDriverInterface* KvmDiskRpcServer::CreateDriver(int opcode) {
    if (open_params.hypervisor_type == VM_HYPERVISOR_VSERVER) {
        int ret = FindRealVServerDiskPath(&open_params);
        if (ret != 0) {
            ZvLog::GetLogger()->WriteLocalLog(ZV_LOG_ERROR, "can't replace the vserver disk path", ret,
                                              LOG_SOURCE, __LINE__, __FUNCTION__);
        }
    }
    int code = 0;
    return KvmDiskDriverRegistry::Create(open_params, opcode, &code);
}

int KvmDiskRpcServer::FindRealVServerDiskPath(VmDiskDriverOpenParams* params) {
    if (params == nullptr) {
        return 4;
    }
    if (params->storage_type == VM_STORAGE_NETFS) {
        VServerWalk walk;
        walk.identity = params->disk_identity;
        g_vserver_mutex.Lock();
        g_vserver_walk = &walk;
        nftw(kVServerRoot, VServerVisit, 16, FTW_PHYS);
        g_vserver_walk = nullptr;
        g_vserver_mutex.Unlock();
        if (walk.found.empty()) {
            ZvLog::GetLogger()->WriteLocalLogNew(ZV_LOG_ERROR, 1, LOG_SOURCE, __LINE__, __FUNCTION__,
                                                 walk.any_meta ? "no .meta path for the disk, disk_identity: %s"
                                                               : "no meta path for the disk, disk_identity: %s",
                                                 LogText(params->disk_identity));
            return 1;
        }
        params->disk_identity = walk.found.substr(0, walk.found.find(".meta"));
        return 0;
    }
    bool block = params->storage_type == VM_STORAGE_ISCSI || params->storage_type == VM_STORAGE_FC;
    if (block && params->disk_type == VM_DISK_TYPE_QCOW2) {
        std::string name;
        if (params->open_flag == VM_DISK_OPEN_BACKUP) {
            name = params->snapshot_name;
        } else if (params->open_flag == VM_DISK_OPEN_RECOVERY || params->open_flag == VM_DISK_OPEN_READ) {
            name = params->disk_identity;
        } else {
            ZvLog::GetLogger()->WriteLocalLogNew(ZV_LOG_ERROR, 4, LOG_SOURCE, __LINE__, __FUNCTION__,
                                                 "open flag invalid, disk_identity: %s, flag: %s",
                                                 LogText(params->disk_identity), std::to_string(params->open_flag));
            return 4;
        }
        std::string path;
        int ret = ZvLvmOperation::ScanLvFullPathByName(name, &path);
        if (ret != 0) {
            ZvLog::GetLogger()->WriteLocalLogNew(ZV_LOG_ERROR, ret, LOG_SOURCE, __LINE__, __FUNCTION__,
                                                 "get full path by lv snapshot name error, snapshot_lv_name: %s",
                                                 LogText(name));
            return ret;
        }
        params->disk_identity = path;
        params->storage_type = VM_STORAGE_ISCSI;
    }
    return 0;
}

int KvmDiskRpcServer::HandleCloseVmDisk(const char*, int) {
    // A close after failed writes, or whose flush failed, is never answered as success.
    int result = write_failure_;
    const int close_status = CloseDriver();
    result = result != 0 ? result : close_status;
    return SendAckHeader(ZV_RPC_PACKET_PRIVATE, KVM_DISK_RPC_CLOSE, result);
}
