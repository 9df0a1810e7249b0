// Requests 29, 30, 34 and 38: snapshots, snapshot names and sizes of RBD images, on a cluster
// whose access the request carries.

#include <json/json.h>

#include <string>
#include <vector>

#include "kvm_virt_net/kvm_virt_rpc_server.h"
#include "zv_common/zv_log.h"
#include "zv_common/zv_util.h"
#include "zv_module/vm/vm_kvm_util.h"
#include "zv_storage/zv_ceph_controller.h"

namespace {

// Each request here ends in one or more calls on a cluster controller, with the connection handled
// the same way throughout. Creating and deleting snapshots share one routine that walks the image
// list, while the name and size requests pass a small query to a second routine that splits the
// disk path and holds the connection. ConnectCluster obtains a controller, and after a successful
// connect the caller uses it for one operation and hands it back with Release. Connection errors
// outside the rollback are answered as they are, whereas a failed image operation is answered with
// the request's own code: 309, 311 or 318.
const char* const LOG_SOURCE = "kvm_virt_net/kvm_virt_rpc_server";
const int kBadPath = 4;
const int kCephTimeout = 300;

// A cached connection to the cluster the access names, its client files written first.
int ConnectCluster(const VmCephConnInfo& info, const char* function, ZvCephController** controller) {
    std::string conf_path;
    std::string keyring_path;
    std::string user;
    // This has to come first, because the lookup below takes the user and both file paths that
    // this call fills in. If it fails, the lookup is skipped and *controller stays as the caller
    // set it.
    int ret = KvmUtil::BuildCephConnInfo(info, &conf_path, &keyring_path, &user);
    if (ret == 0) {
        ret = ZvCephHashController::GetGlobalCephHash()->FindOrCreateCephController(user, keyring_path, conf_path,
                                                                                    controller, kCephTimeout);
    }
    if (ret != 0) {
        ZV_LOG_AS(function, ZV_LOG_ERROR, ret, "get ceph controller object error");
    }
    return ret;
}

// Counterpart of a successful ConnectCluster: run it once, after the last use of the controller,
// and not at all when the connect failed.
void Release(ZvCephController* controller) { ZvCephHashController::GetGlobalCephHash()->DecreaseCephIoRequest(controller); }

}  // namespace

int KvmVirtRpcServer::GetDiskSizeAckMsgJsonString(const KvmVmGetDiskSizeAckMsg& ack, std::string* out) {
    Json::Value root(Json::objectValue);
    // The size goes out as a JSON string, not a number: 1024 gives {"disk_size":"1024"}, and
    // FastWriter then adds a line feed.
    root["disk_size"] = std::to_string(ack.disk_size);
    Json::FastWriter writer;
    *out = writer.write(root);
    return 0;
}

// Works in up to three passes: check (deletion only), do, and undo (creation only). The passes are
// chained through result, so a failed check keeps the second pass from starting. An empty list
// goes through none of them and answers 0.
int KvmVirtRpcServer::RunOnCephImages(const KvmVmRpcCreateCephSnapshotReqMsg& msg, bool create) {
    const char* function = ServingName();
    int result = 0;
    // A removal cannot be undone: every image must have the snapshot, unprotected, before the
    // first one goes, so that a list that cannot be done whole is left whole.
    for (size_t i = 0; !create && result == 0 && i < msg.obj_list.size(); ++i) {
        const KvmVmRpcCreateCephSnapshotItem& item = msg.obj_list[i];
        ZvCephController* controller = nullptr;
        result = ConnectCluster(item.ceph_conn_info, function, &controller);
        if (result != 0) {
            break;
        }
        int ret = controller->CheckRbdSnapshotRemovable(item.pool_name, item.obj_name, msg.snapshot_name);
        // Released before ret is looked at, so a failed check gives the controller back too.
        Release(controller);
        if (ret != 0) {
            result = 318;
        }
    }
    // Counts the images finished. Both breaks skip the increment, so if the third image fails,
    // done is 2 and the undo pass covers indexes 0 and 1.
    size_t done = 0;
    for (; result == 0 && done < msg.obj_list.size(); ++done) {
        const KvmVmRpcCreateCephSnapshotItem& item = msg.obj_list[done];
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
            break;
        }
    }
    // A creation that failed part-way takes back the snapshots it made, and only those: an
    // image whose creation failed keeps a snapshot of that name that was there before.
    for (size_t i = 0; create && result != 0 && i < done; ++i) {
        const KvmVmRpcCreateCephSnapshotItem& item = msg.obj_list[i];
        ZvCephController* controller = nullptr;
        if (ConnectCluster(item.ceph_conn_info, function, &controller) != 0) {
            // ConnectCluster has already logged this failure. The other images are still tried,
            // and result keeps the code of the creation that failed.
            continue;
        }
        if (controller->DeleteRbdSnapshot(item.pool_name, item.obj_name, msg.snapshot_name) != 0) {
            ZV_LOG_AS(function, ZV_LOG_ERROR, 318, "snapshot of a failed request left, pool: %s, image: %s",
                      item.pool_name, item.obj_name);
        }
        Release(controller);
    }
    return Answer(result);
}

int KvmVirtRpcServer::HandleCreateCephSnapshot(const KvmVmRpcCreateCephSnapshotReqMsg& msg) {
    return RunOnCephImages(msg, true);
}

int KvmVirtRpcServer::HandleDeleteCephVmSnapshot(const KvmVmRpcCreateCephSnapshotReqMsg& msg) {
    return RunOnCephImages(msg, false);
}

int KvmVirtRpcServer::QueryCephImage(const KvmVmRpcGetCephRbdObjSnapshotListReqMsg& msg, int failure,
                                     const CephImageQuery& query) {
    std::vector<std::string> pieces;
    ZvUtil::SplitStringByPattern(msg.disk_path, "/", pieces);
    // Exactly one pool and one image are expected: "pool/image" passes, while "pool/a/b" gives
    // three pieces and is refused before any connection is made.
    if (pieces.size() != 2) {
        return kBadPath;
    }
    ZvCephController* controller = nullptr;
    int ret = ConnectCluster(msg.ceph_conn_info, ServingName(), &controller);
    if (ret != 0) {
        return ret;
    }
    ret = query(controller, pieces[0], pieces[1]);
    Release(controller);
    // The query's own code is dropped here in favour of the one the caller chose for its request.
    return ret == 0 ? 0 : failure;
}

int KvmVirtRpcServer::HandleGetCephRbdObjSnapNameList(const KvmVmRpcGetCephRbdObjSnapshotListReqMsg& msg) {
    ZvRpcReplyData data;
    // Capturing data by reference works because the query runs inside QueryCephImage, before data
    // is read for the reply.
    int ret = QueryCephImage(msg, 318, [&](ZvCephController* c, const std::string& pool, const std::string& image) {
        return c->GetRbdSnapshotList(pool, image, &data.names);
    });
    return ret != 0 ? Answer(ret) : Reply(data);
}

int KvmVirtRpcServer::HandleGetCephDiskSize(const KvmVmRpcGetCephRbdObjSnapshotListReqMsg& msg) {
    KvmVmGetDiskSizeAckMsg ack;
    int ret = QueryCephImage(msg, 311, [&](ZvCephController* c, const std::string& pool, const std::string& image) {
        return c->GetRbdSize(pool, image, &ack.disk_size);
    });
    if (ret != 0) {
        return Answer(ret);
    }
    ZvRpcReplyData data;
    GetDiskSizeAckMsgJsonString(ack, &data.text);
    return Reply(data);
}
