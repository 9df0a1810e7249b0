#include "ostrand_net/kvm_disk_rpc_server.h"

#include <ftw.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "ostrand_net/kvm_disk_driver_registry.h"
#include "ostrand_net/kvm_disk_rpc_records.h"
#include "zv_common/zv_log.h"
#include "zv_common/zv_log_text.h"
#include "zv_common/zv_lvm_operation.h"
#include "zv_common/zv_util.h"
#include "zv_rpc/zv_rpc_json.h"

namespace {

const char* const LOG_SOURCE = "ostrand_net/kvm_disk_rpc_server";
const int kUnknownRequest = 25;
const int kNotSupported = 3146;
const char* const kVServerRoot = "/mnt/vserver/";

// The block-store walk: the first path below the root that ends in a ".meta" component and
// whose disk the identity names.
struct VServerWalk {
    std::string identity;
    bool any_meta = false;
    std::string found;
};
// nftw has no user pointer; each thread walks with its own, so walks never wait on each other.
thread_local VServerWalk* t_vserver_walk = nullptr;

bool ComponentEnd(char c) { return c == '/' || c == '.' || c == '\0'; }

// True when the identity sits in the path on component boundaries (only chooses the message of
// a failed lookup).
bool HoldsWholeIdentity(const std::string& path, const std::string& identity) {
    for (size_t at = path.find(identity); at != std::string::npos; at = path.find(identity, at + 1)) {
        const bool starts = at == 0 || path[at - 1] == '/' || identity[0] == '/';
        const size_t end = at + identity.size();
        const bool ends = end == path.size() || ComponentEnd(path[end]) || identity.back() == '/';
        if (starts && ends) {
            return true;
        }
    }
    return false;
}

// Where the first component that ends in ".meta" starts its suffix, or npos.
size_t MetaSuffix(const std::string& path) {
    for (size_t at = path.find(".meta"); at != std::string::npos; at = path.find(".meta", at + 1)) {
        const size_t end = at + 5;
        if (end == path.size() || path[end] == '/') {
            return at;
        }
    }
    return std::string::npos;
}

// The identity names the disk at disk_path (the image beside its ".meta" component) only by
// the disk's own name: the image file's name, that name before its extensions ("disk-1" for
// "disk-1.qcow2") or the ".meta" component itself, optionally after the folders that lead to
// it ("z-last/disk-1", or the whole path). A folder's name alone ("z-last", "vserver", "mnt")
// names no disk.
bool NamesDisk(const std::string& disk_path, const std::string& identity) {
    const size_t slash = disk_path.rfind('/');
    const std::string name = disk_path.substr(slash + 1);
    const std::string dir = slash == std::string::npos ? std::string() : disk_path.substr(0, slash);
    const size_t cut = identity.rfind('/');
    const std::string own = cut == std::string::npos ? identity : identity.substr(cut + 1);
    const bool own_name = own == name || own == name + ".meta" ||
                          (name.size() > own.size() && name.compare(0, own.size(), own) == 0 && name[own.size()] == '.');
    if (own.empty() || !own_name) {
        return false;
    }
    if (cut == std::string::npos) {
        return true;
    }
    const std::string folders = identity.substr(0, cut);
    if (folders.empty() || folders[0] == '/') {
        return folders == dir;
    }
    return dir.size() > folders.size() && dir.compare(dir.size() - folders.size(), folders.size(), folders) == 0 &&
           dir[dir.size() - folders.size() - 1] == '/';
}

int VServerVisit(const char* path, const struct stat*, int, struct FTW*) {
    VServerWalk* walk = t_vserver_walk;
    std::string p(path);
    if (p.find("meta") == std::string::npos) {
        return 0;
    }
    if (HoldsWholeIdentity(p, walk->identity)) {
        walk->any_meta = true;
    }
    const size_t suffix = MetaSuffix(p);
    if (suffix != std::string::npos && suffix > 0 && p[suffix - 1] != '/' &&
        NamesDisk(p.substr(0, suffix), walk->identity)) {
        walk->found = p.substr(0, suffix);
        return 1;  // the first one wins
    }
    return 0;
}

}  // namespace

KvmDiskRpcServer::KvmDiskRpcServer() : driver(nullptr), disk_open(false) {}

KvmDiskRpcServer::~KvmDiskRpcServer() {
    CloseDriver();
    free(answer_);
}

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
    free(answer_);
    answer_ = nullptr;
    answer_capacity_ = 0;
    ZvBaseRpcServer::Destroy();
}

int KvmDiskRpcServer::HandleRpcPrivatePacket(int opcode, const char* body, int length) {
    const Row* decl = Request(opcode);
    if (decl == nullptr) {
        return SendAckHeader(ZV_RPC_PACKET_PRIVATE, 0, kUnknownRequest);
    }
    return Serve(*decl, body, length);
}

int KvmDiskRpcServer::SendDataPacket(int opcode, char* packet, uint64_t packet_len) {
    ZvRpcAckHeader header;
    header.type = ZV_RPC_PACKET_PRIVATE;
    header.opcode = opcode;
    header.result = 0;
    header.body_len = packet_len - ZV_RPC_ACK_HEADER_LEN;
    header.Encode(packet);
    int ret = SendWhole(packet, packet_len);
    ZvUtil::Free(packet);
    return ret;
}

// ---- open and close ----

int KvmDiskRpcServer::OpenDisk(const ZvRpcBody& body) {
    typedef KvmOpenDiskReq R;
    const int opcode = Serving();
    const bool backup = opcode == KVM_DISK_RPC_OPEN_FOR_BACKUP;
    open_params.disk_identity = body.Text<R::DiskIdentity>();
    open_params.snapshot_name = backup ? body.Text<R::SnapshotName>() : std::string();
    open_params.snapshot_id = backup ? body.Text<R::SnapshotId>() : std::string();
    open_params.storage_identity = body.Text<R::StorageIdentity>();
    open_params.storage_type = body.Get<R::StorageType>();
    open_params.snapshot_type = backup ? body.Get<R::SnapshotType>() : 0;
    open_params.open_flag = body.Get<R::OpenFlag>();
    open_params.disk_type = body.Get<R::DiskType>();
    open_params.hypervisor_type = body.Get<R::HypervisorType>();
    open_params.cluster_size = body.Get<R::ClusterSize>();
    open_params.disk_size = body.Get<R::DiskSize>();
    if (backup) {
        open_params.reserved = body.Get<R::Reserved>();
    }
    // Without the flag the text of an earlier open on this connection stays.
    if (body.Get<R::HasExtraStorage>() != 0) {
        open_params.extra_storage_json = body.TrailingText(R::kFixed);
    }

    // An open always drops the disk held before, whether or not the new one opens.
    CloseDriver();
    // Drivers hand these values to C interfaces (paths, tools, librados), which would read them
    // cut short at the NUL.
    if (ZvJsonTextHoldsNul(open_params.extra_storage_json)) {
        return Refuse(ZvRpcError::Make(4, __LINE__, "extra storage text holds a NUL byte, disk_identity: %s",
                                       ZvLogText(open_params.disk_identity)));
    }
    // A block-store identity that names no disk must never open another one.
    if (open_params.hypervisor_type == VM_HYPERVISOR_VSERVER) {
        const int ret = FindRealVServerDiskPath(&open_params);
        if (ret != 0) {
            return Refuse(ZvRpcError::Make(ret, __LINE__, "can't replace the vserver disk path"));
        }
    }
    driver = CreateDriver(opcode);
    if (driver == nullptr) {
        return SendAckHeader(ZV_RPC_PACKET_PRIVATE, opcode, kNotSupported);
    }
    const int ret = driver->OpenVirtualDisk(open_params);
    if (ret != 0) {
        // A failed open may have left layers open: close before deleting.
        CloseDriver();
        // Never the extra storage text: it can carry keyrings and passwords.
        return Refuse(ZvRpcError::Make(ret, __LINE__,
                                       "open virtual disk error, disk_identiy: %s, storage_identity: %s, "
                                       "storage_type: %s, disk_type: %s, snapshot_name: %s, snapshot_type: %s, "
                                       "hypervisor_type: %s",
                                       ZvLogText(open_params.disk_identity), ZvLogText(open_params.storage_identity),
                                       std::to_string(open_params.storage_type), std::to_string(open_params.disk_type),
                                       ZvLogText(open_params.snapshot_name), std::to_string(open_params.snapshot_type),
                                       std::to_string(open_params.hypervisor_type)));
    }
    disk_open = true;
    return SendAckHeader(ZV_RPC_PACKET_PRIVATE, opcode, 0);
}

VmDiskDriverInterface* KvmDiskRpcServer::CreateDriver(int opcode) {
    // The block-store lookup ran in OpenDisk: a failed one never reaches the factory.
    int code = 0;
    return KvmDiskDriverRegistry::Create(open_params, opcode, &code);
}

int KvmDiskRpcServer::FindRealVServerDiskPath(VmDiskDriverOpenParams* params) {
    if (params == nullptr) {
        return 4;
    }
    if (params->storage_type == VM_STORAGE_NETFS) {
        // An empty identity would name every entry of the store.
        if (params->disk_identity.empty()) {
            ZV_LOG(ZV_LOG_ERROR, 4, "no meta path for the disk, disk_identity: %s", ZvLogPiece(std::string()));
            return 4;
        }
        VServerWalk walk;
        walk.identity = params->disk_identity;
        t_vserver_walk = &walk;
        nftw(kVServerRoot, VServerVisit, 16, FTW_PHYS);
        t_vserver_walk = nullptr;
        if (walk.found.empty()) {
            ZV_LOG(ZV_LOG_ERROR, 1,
                   walk.any_meta ? "no .meta path for the disk, disk_identity: %s"
                                 : "no meta path for the disk, disk_identity: %s",
                   params->disk_identity);
            return 1;
        }
        params->disk_identity = walk.found;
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
            ZV_LOG(ZV_LOG_ERROR, 4, "open flag invalid, disk_identity: %s, flag: %s", params->disk_identity,
                   params->open_flag);
            return 4;
        }
        std::string path;
        int ret = ZvLvmOperation::ScanLvFullPathByName(name, &path);
        if (ret != 0) {
            ZV_LOG(ZV_LOG_ERROR, ret, "get full path by lv snapshot name error, snapshot_lv_name: %s", name);
            return ret;
        }
        params->disk_identity = path;
        params->storage_type = VM_STORAGE_ISCSI;
    }
    return 0;
}

int KvmDiskRpcServer::CloseDisk(const ZvRpcBody&) {
    // A close after failed writes, or whose flush failed, is never answered as success.
    int result = write_failure_;
    const int close_status = CloseDriver();
    result = result != 0 ? result : close_status;
    return SendAckHeader(ZV_RPC_PACKET_PRIVATE, KVM_DISK_RPC_CLOSE, result);
}
