// Service requests that work beside the open disk: growing a logical volume, a file's size,
// LUN map and unmap, and the extra meta request. None of them reads or changes the driver
// the connection holds. Bodies arrive checked against their declarations
// (kvm_disk_rpc_server_requests.cpp).

#include <json/json.h>

#include <cstring>
#include <string>

#include "disk_operator/vm_openstack_disk_driver.h"
#include "ostrand_net/kvm_disk_rpc_records.h"
#include "ostrand_net/kvm_disk_rpc_server.h"
#include "zv_common/zv_file.h"
#include "zv_common/zv_log_text.h"
#include "zv_common/zv_lvm_operation.h"
#include "zv_common/zv_util.h"

namespace {

const int kChangeLvSize = 30;
const int kGetFileSize = 31;
const int kLunMap = 33;
const int kLunUnmap = 34;
const int kExtraMeta = 50;
const int kNoMetaOperation = 3674;

// On hosts managed by vdsm the LVM tools must see the devices and locks the way vdsm sets
// them up; the text is handed to the tools' --config whole, its single quotes included.
const char* const kVdsmFolder = "/usr/share/vdsm";
const char* const kVdsmLvmConfig =
    "'devices { preferred_names=[\"^/dev/mapper/\"] ignore_suspended_devices=1 write_cache_state=0 "
    "disable_after_error_count=3 hints=\"none\" obtain_device_list_from_udev=0 filter=[\"a|.*|\"] } "
    "global { locking_type=4 prioritise_write_locks=1 wait_for_locks=1 use_lvmetad=0 } "
    "backup { retain_min=50 retain_days=0 }'";

// The three members as text; stops at the first that fails with the getter's code (25 for a
// text that is no JSON, 28 for a missing member, 119 for an object or array).
int DecodeLunMapRequest(const std::string& json, KvmLunMapReq* out) {
    std::string storage_type;
    int ret = ZvUtil::GetValueInJsonString(json, "lun_name", &out->lun_name);
    if (ret == 0) {
        ret = ZvUtil::GetValueInJsonString(json, "conn_info", &out->conn_info);
    }
    if (ret == 0) {
        ret = ZvUtil::GetValueInJsonString(json, "storage_type", &storage_type);
    }
    if (ret == 0) {
        out->storage_type = ZvUtil::StrToNum<int>(storage_type);
    }
    return ret;
}

// The compact form the backup server parses: no blanks, a line feed at the end.
std::string LunMapAnswerJson(const KvmLunMapAnswer& answer) {
    Json::Value root(Json::objectValue);
    root["disk_path"] = answer.disk_path;
    Json::FastWriter writer;
    return writer.write(root);
}

}  // namespace

int KvmDiskRpcServer::ChangeLvSize(const ZvRpcBody& body) {
    typedef KvmChangeLvSizeReq R;
    const std::string lv_path = body.Text<R::LvPath>();
    const uint64_t new_size = body.Get<R::NewSize>();
    // A tool would read a leading "-" as an option; no tool runs for such a path.
    if (lv_path.empty() || lv_path[0] == '-') {
        return Refuse(ZvRpcError::Make(4, __LINE__, "lv path invalid, lv_path: %s", ZvLogText(lv_path)));
    }
    int ret = 0;
    if (ZvFile::FileExist(kVdsmFolder) == 0) {
        ret = ZvLvmOperation::ZvChangeLVSizeWithConfig(lv_path, new_size, kVdsmLvmConfig);
    } else {
        ZvLvmOperation::ZvUpdateLvmetadCache();  // best effort
        ret = ZvLvmOperation::ZvChangeLVSize(lv_path, new_size);
    }
    if (ret != 0) {
        // The backup server tells failures apart by nothing but success: any tool code is 1.
        return Refuse(ZvRpcError::Make(1, __LINE__, "change lv size error, ret: %s, lv_path: %s, new_size: %s",
                                       std::to_string(ret), ZvLogText(lv_path), std::to_string(new_size)));
    }
    return SendAckHeader(ZV_RPC_PACKET_PRIVATE, kChangeLvSize, 0);
}

int KvmDiskRpcServer::GetFileSize(const ZvRpcBody& body) {
    char* packet = nullptr;
    const int ret = ZvUtil::Malloc(static_cast<int>(KvmFileSizeAck::kFixed), &packet);
    if (ret != 0) {
        return Refuse(ZvRpcError::Make(ret, __LINE__, "allocate the get file size response packet buffer error"));
    }
    // A path that cannot be examined is answered -1, still as success.
    KvmFileSizeAck::Size::Put(packet, static_cast<int64_t>(ZvFile::GetFileSize(body.TrailingText(0))));
    const int sent = SendDataPacket(kGetFileSize, packet, KvmFileSizeAck::kFixed);
    if (sent != 0) {
        return Unsent(ZvRpcError::Make(sent, __LINE__, "send get file size response packet error, peer ip: %s",
                                       peer_ip_));
    }
    return 0;
}

int KvmDiskRpcServer::MapLun(const ZvRpcBody& body) {
    KvmLunMapReq req;
    int ret = DecodeLunMapRequest(body.TrailingText(0), &req);
    if (ret != 0) {
        return Refuse(ZvRpcError::Make(ret, __LINE__, "parse lun map message error"));
    }
    KvmLunMapAnswer answer;
    {
        // A driver of its own for this call: the connection's open disk is never involved.
        VmOpenstackDiskDriver lun_driver;
        ret = lun_driver.LunMap(req.lun_name, req.storage_type, req.conn_info, &answer.disk_path);
    }
    if (ret != 0) {
        return Refuse(ZvRpcError::Make(ret, __LINE__, "disk lun map error, lun name:%s", ZvLogText(req.lun_name)));
    }
    const std::string json = LunMapAnswerJson(answer);
    const uint64_t packet_len = ZV_RPC_ACK_HEADER_LEN + json.size() + 1;  // and a NUL
    char* packet = nullptr;
    ret = ZvUtil::Malloc(static_cast<int>(packet_len), &packet);
    if (ret != 0) {
        return Refuse(ZvRpcError::Make(ret, __LINE__, "allocate the lun map response packet error"));
    }
    memcpy(packet + ZV_RPC_ACK_HEADER_LEN, json.data(), json.size());
    ret = SendDataPacket(kLunMap, packet, packet_len);
    if (ret != 0) {
        return Refuse(ZvRpcError::Make(ret, __LINE__, "send lun map response packet error, peer ip: %s", peer_ip_));
    }
    return 0;
}

int KvmDiskRpcServer::UnmapLun(const ZvRpcBody& body) {
    KvmLunMapReq req;
    int ret = DecodeLunMapRequest(body.TrailingText(0), &req);
    if (ret != 0) {
        return Refuse(ZvRpcError::Make(ret, __LINE__, "parse lun unmap message error"));
    }
    {
        VmOpenstackDiskDriver lun_driver;
        ret = lun_driver.LunUnmap(req.lun_name, req.storage_type, req.conn_info);
    }
    if (ret != 0) {
        return Refuse(
            ZvRpcError::Make(ret, __LINE__, "disk lun unmap error, lun name:%s", ZvLogText(req.lun_name)));
    }
    return SendAckHeader(ZV_RPC_PACKET_PRIVATE, kLunUnmap, 0);
}

int KvmDiskRpcServer::AnswerNoExtraMeta(const ZvRpcBody&) {
    return SendAckHeader(ZV_RPC_PACKET_PRIVATE, kExtraMeta, kNoMetaOperation);
}
