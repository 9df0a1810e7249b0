// Requests 29, 30, 34 and 38: snapshots, snapshot names and sizes of RBD images, on a cluster
// whose access the request carries.

#include <json/json.h>

#include <sstream>
#include <string>
#include <vector>

#include "kvm_virt_net/kvm_virt_rpc_server.h"
#include "zv_common/zv_log.h"
#include "zv_common/zv_util.h"
#include "zv_module/vm/vm_kvm_util.h"
#include "zv_storage/zv_ceph_controller.h"

namespace {

const char* const LOG_SOURCE = "kvm_virt_net/kvm_virt_rpc_server";
const int kNoBody = 4;
const int kNotJson = 25;
const int kWrongKind = 119;
const int kBadPath = 4;
const int kCephTimeout = 300;

int ParseBody(const std::string& json, Json::Value* root) {
    try {
        Json::CharReaderBuilder builder;
        std::string errors;
        std::istringstream in(json);
        if (!Json::parseFromStream(builder, in, root, &errors)) {
            return kNotJson;
        }
    } catch (const std::exception&) {
        return kNotJson;  // nesting deeper than the reader allows
    }
    return root->isObject() ? 0 : kWrongKind;
}

int ReadConnInfo(const Json::Value& parent, VmCephConnInfo* info) {
    Json::Value conn;
    int ret = ZvUtil::GetJsonValueInJsonValue(parent, "ceph_conn_info", &conn);
    if (ret != 0) {
        return ret;
    }
    if (!conn.isObject()) {
        return kWrongKind;
    }
    const std::pair<const char*, std::string*> keys[] = {{"ceph_username", &info->ceph_username},
                                                         {"ceph_config", &info->ceph_config},
                                                         {"ceph_keyring", &info->ceph_keyring},
                                                         {"ceph_fsid", &info->ceph_fsid}};
    for (const auto& key : keys) {
        ret = ZvUtil::GetValueInJsonValue(conn, key.first, key.second);
        if (ret != 0) {
            return ret;
        }
    }
    return 0;
}

// A cached connection to the cluster the access names, its client files written first.
int ConnectCluster(const VmCephConnInfo& info, const char* function, ZvCephController** controller) {
    std::string conf_path;
    std::string keyring_path;
    std::string user;
    int ret = KvmUtil::BuildCephConnInfo(info, &conf_path, &keyring_path, &user);
    if (ret == 0) {
        ret = ZvCephHashController::GetGlobalCephHash()->FindOrCreateCephController(user, keyring_path, conf_path,
                                                                                    controller, kCephTimeout);
    }
    if (ret != 0) {
        ZvLog::GetLogger()->WriteLocalLog(ZV_LOG_ERROR, "get ceph controller object error", ret, LOG_SOURCE,
                                          __LINE__, function);
    }
    return ret;
}

void Release(ZvCephController* controller) { ZvCephHashController::GetGlobalCephHash()->DecreaseCephIoRequest(controller); }

}  // namespace

int KvmVirtRpcServer::GetCreateCephSnapshotReqMsg(const std::string& json, KvmVmRpcCreateCephSnapshotReqMsg* msg) {
    Json::Value root;
    int ret = ParseBody(json, &root);
    if (ret == 0) {
        ret = ZvUtil::GetValueInJsonValue(root, "snapshot_name", &msg->snapshot_name);
    }
    Json::Value list;
    if (ret == 0) {
        ret = ZvUtil::GetJsonValueInJsonValue(root, "obj_list", &list);
    }
    if (ret == 0 && !list.isArray()) {
        ret = kWrongKind;
    }
    for (Json::ArrayIndex i = 0; ret == 0 && i < list.size(); ++i) {
        const Json::Value& element = list[i];
        if (!element.isObject()) {
            ret = kWrongKind;
            break;
        }
        KvmVmRpcCreateCephSnapshotItem item;
        ret = ZvUtil::GetValueInJsonValue(element, "pool_name", &item.pool_name);
        if (ret == 0) {
            ret = ZvUtil::GetValueInJsonValue(element, "obj_name", &item.obj_name);
        }
        if (ret == 0) {
            ret = ReadConnInfo(element, &item.ceph_conn_info);
        }
        if (ret == 0) {
            msg->obj_list.push_back(item);
        }
    }
    return ret;
}

int KvmVirtRpcServer::GetCephRbdObjSnapshotListReqMsg(const std::string& json,
                                                      KvmVmRpcGetCephRbdObjSnapshotListReqMsg* msg) {
    Json::Value root;
    int ret = ParseBody(json, &root);
    if (ret == 0) {
        ret = ZvUtil::GetValueInJsonValue(root, "disk_path", &msg->disk_path);
    }
    if (ret == 0) {
        ret = ReadConnInfo(root, &msg->ceph_conn_info);
    }
    return ret;
}

int KvmVirtRpcServer::GetDiskSizeAckMsgJsonString(const KvmVmGetDiskSizeAckMsg& ack, std::string* out) {
    Json::Value root(Json::objectValue);
    root["disk_size"] = std::to_string(ack.disk_size);
    Json::FastWriter writer;
    *out = writer.write(root);
    return 0;
}

int KvmVirtRpcServer::RunOnCephImages(const ZvRpcRequest& request, bool create) {
    const char* function = request.Decl().name;
    if (request.Body() == nullptr) {
        return SendResult(request.Decl(), kNoBody);
    }
    KvmVmRpcCreateCephSnapshotReqMsg msg;
    int result = GetCreateCephSnapshotReqMsg(request.Text(), &msg);
    for (size_t i = 0; result == 0 && i < msg.obj_list.size(); ++i) {
        const KvmVmRpcCreateCephSnapshotItem& item = msg.obj_list[i];
        ZvCephController* controller = nullptr;
        result = ConnectCluster(item.ceph_conn_info, function, &controller);
        if (result != 0) {
            break;
        }
        int ret = create ? controller->CreateRbdSnapshot(item.pool_name, item.obj_name, msg.snapshot_name)
                         : controller->DeleteRbdSnapshot(item.pool_name, item.obj_name, msg.snapshot_name);
        Release(controller);
        if (ret != 0) {
            result = create ? 309 : 318;
        }
    }
    return SendResult(request.Decl(), result);
}

int KvmVirtRpcServer::HandleCreateCephSnapshot(const ZvRpcRequest& request) { return RunOnCephImages(request, true); }

int KvmVirtRpcServer::HandleDeleteCephVmSnapshot(const ZvRpcRequest& request) {
    return RunOnCephImages(request, false);
}

int KvmVirtRpcServer::QueryCephImage(const ZvRpcRequest& request, int failure, const CephImageQuery& query) {
    if (request.Body() == nullptr) {
        return kNoBody;
    }
    KvmVmRpcGetCephRbdObjSnapshotListReqMsg msg;
    int ret = GetCephRbdObjSnapshotListReqMsg(request.Text(), &msg);
    if (ret != 0) {
        return ret;
    }
    std::vector<std::string> pieces;
    ZvUtil::SplitStringByPattern(msg.disk_path, "/", pieces);
    if (pieces.size() != 2) {
        return kBadPath;
    }
    ZvCephController* controller = nullptr;
    ret = ConnectCluster(msg.ceph_conn_info, request.Decl().name, &controller);
    if (ret != 0) {
        return ret;
    }
    ret = query(controller, pieces[0], pieces[1]);
    Release(controller);
    return ret == 0 ? 0 : failure;
}

int KvmVirtRpcServer::HandleGetCephRbdObjSnapNameList(const ZvRpcRequest& request) {
    ZvRpcReplyData data;
    int ret = QueryCephImage(request, 318, [&](ZvCephController* c, const std::string& pool, const std::string& image) {
        return c->GetRbdSnapshotList(pool, image, &data.names);
    });
    return ret != 0 ? SendResult(request.Decl(), ret) : SendReply(request.Decl(), data);
}

int KvmVirtRpcServer::HandleGetCephDiskSize(const ZvRpcRequest& request) {
    KvmVmGetDiskSizeAckMsg ack;
    int ret = QueryCephImage(request, 311, [&](ZvCephController* c, const std::string& pool, const std::string& image) {
        return c->GetRbdSize(pool, image, &ack.disk_size);
    });
    if (ret != 0) {
        return SendResult(request.Decl(), ret);
    }
    ZvRpcReplyData data;
    GetDiskSizeAckMsgJsonString(ack, &data.text);
    return SendReply(request.Decl(), data);
}
