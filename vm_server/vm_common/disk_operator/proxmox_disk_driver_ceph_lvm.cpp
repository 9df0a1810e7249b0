// Storage set-up of the Proxmox driver for Ceph RBD images and shared LVM volumes.
#include <new>

#include "disk_operator/proxmox_disk_driver.h"
#include "disk_operator/vm_ceph_client_search.h"
#include "disk_operator/vm_ceph_single_disk_operator.h"
#include "disk_operator/vm_disk_driver_steps.h"
#include "disk_operator/vm_disk_log_text.h"
#include "disk_operator/vm_lv_status_guard.h"
#include "zv_common/zv_log.h"
#include "zv_common/zv_lvm_operation.h"
#include "zv_common/zv_util.h"

namespace {

// LOG_SOURCE is the source name put on this driver's lines. GetCephInfo, InitCephConnector,
// OpenRbdImage and ProxmoxLvPolicy all hand it on, so lines written inside the shared helpers
// still carry the driver's name.
const char* const LOG_SOURCE = "../../../vm_server/vm_common/disk_operator/proxmox_disk_driver";

// Log arguments in this driver are passed as text for "%s". Num takes signed values such as codes
// and errno, and Unum takes unsigned ones, so a large offset or count is not turned negative on
// the way.
std::string Num(int64_t v) { return ZvUtil::NumToStr(v); }
std::string Unum(uint64_t v) { return ZvUtil::NumToStr(v); }

#define PVE_LOG(code, ...) ZV_LOG(ZV_LOG_ERROR, code, __VA_ARGS__)

// A storage id names one folder below the Ceph folder, never a path out of it.
bool FolderName(const std::string& id) {
    // The id becomes one path component under ceph_conf_dir, so "..", "a/b" and the empty id are
    // refused, while a name such as "a..b" passes because it cannot leave the folder.
    return !id.empty() && id != "." && id != ".." && id.find('/') == std::string::npos;
}

}  // namespace

// ---- Ceph RBD ----

int ProxmoxDiskDriver::GetCephInfo() {
    // Without a base folder no storage folder can be built, so this answers 4 before any candidate
    // is looked at, including the fixed ones under /etc.
    if (ceph_conf_dir.empty()) {
        return 4;
    }
    VmCephSearchRules rules;
    const std::string& id = open_params.storage_identity;
    // A refused id is only logged. The search goes on with the general folders below, so a disk
    // whose storage id is unusable can still connect with the host's common files.
    if (FolderName(id)) {
        // Order decides here, because Find reads the first folder that exists and no other. A
        // storage folder that exists but holds no configuration ends the search with 95 and does
        // not fall back to ceph_conf_dir.
        rules.folders.push_back(ceph_conf_dir + "/" + id);
    } else {
        PVE_LOG(1, "the path of config path does not exist, path: %s", ceph_conf_dir + "/" + id);
    }
    rules.folders.push_back(ceph_conf_dir);
    rules.folders.push_back("/etc/ceph");
    rules.folders.push_back("/etc/pve");
    rules.log_source = LOG_SOURCE;
    std::vector<VmCephClientFiles> found;
    int ret = VmCephClientSearch::Find(rules, &found, nullptr, __FUNCTION__);
    if (ret != 0) {
        return ret;
    }
    // every_conf stays false in these rules, so a successful Find gives exactly one entry: the
    // first configuration in byte order with every keyring of that folder.
    ceph_files = found[0];
    return 0;
}

// Goes from files to connection to operator: GetCephInfo fills ceph_files, ceph_client tries the
// keyrings in turn, and the operator is then built on the connected connector. Each step needs the
// one before, and a failure returns its code at once.
int ProxmoxDiskDriver::InitCephConnector() {
    const std::string& disk = open_params.disk_identity;
    const std::string& storage = open_params.storage_identity;
    const std::string type = Num(open_params.storage_type);
    int ret = GetCephInfo();
    if (ret != 0) {
        PVE_LOG(ret, "get ceph conn info error, disk_identity: %s, storage_identity: %s", disk, storage);
        return ret;
    }
    // Paths only: a keyring's content never reaches a line.
    ret = ceph_client.Connect(
        connector_params, {ceph_files}, [&](int code, const std::string& conf, const std::string& keyring) {
            // With no keyring files Connect still makes one attempt with an empty keyring path, so
            // the line then leaves the keyring out.
            if (ceph_files.keyring_paths.empty()) {
                PVE_LOG(code, "connect to rados error, try next, disk_identity: %s, storage_identity: %s, type: %s, "
                        "ceph_conf_path: %s",
                        disk, storage, type, conf);
            } else {
                PVE_LOG(code, "connect to rados error, try next, disk_identity: %s, storage_identity: %s, type: %s, "
                        "ceph_conf_path: %s, ceph_keyring_path: %s",
                        disk, storage, type, conf, keyring);
            }
        });
    // This is the closing line after every keyring has failed, and it carries the last attempt's
    // code and the number tried. With no keyrings there was a single attempt, which the callback
    // has already logged in full.
    if (ret != 0 && !ceph_files.keyring_paths.empty()) {
        PVE_LOG(ret, "connect to rados error, disk_identity: %s, storage_identity: %s, type: %s, ceph_conf_path: %s, "
                "ceph_keyring_list_size: %s",
                disk, storage, type, ceph_files.conf_path, Unum(ceph_files.keyring_paths.size()));
    }
    if (ret != 0) {
        return ret;
    }
    // The operator works on a pointer to ceph_client.connector, so that member must stay in place
    // and connected for as long as current_operator is used. The nothrow new gives null when
    // memory runs out, and that null is passed on to VmInitTopOperator.
    ret = VmInitTopOperator(new (std::nothrow) VmCephSingleDiskOperator(), &ceph_client.connector, native_cluster_size,
                            open_params, LOG_SOURCE, __FUNCTION__, &current_operator);
    if (ret != 0) {
        ceph_client.connector.Destroy();  // the connection is this driver's only while it has an operator
    }
    return ret;
}

// Needs current_operator, so InitCephConnector must have succeeded first. A backup opens at the
// requested snapshot and also sets the chain's cluster size; a recovery passes no snapshot name
// and leaves that size alone.
int ProxmoxDiskDriver::OpenRbdImage(bool backup) {
    // Every cluster answer divides by the cluster size; a recovery only writes bytes.
    if (backup && native_cluster_size == 0) {
        PVE_LOG(4, "cluster size is invalid, disk_identity: %s, cluster_size: 0",
                open_params.disk_identity);
        return 4;
    }
    // Kept as a named local because the failure line below takes its address.
    const std::string snapshot = backup ? open_params.snapshot_name : std::string();
    int ret = current_operator->OpenSnapshotVdisk(open_params.disk_identity, operator_open_mode, snapshot);
    if (ret != 0) {
        VmLogDiskStep(ret, "open vdisk's snapshot error", open_params.disk_identity, &snapshot, open_params,
                      LOG_SOURCE, __FUNCTION__);
    } else if (backup) {
        min_chain_cluster_size = native_cluster_size;  // byte reads and digests read in these clusters
    }
    return ret;
}

// Turns a failure record of the RBD back end into one log line in two steps: f.query picks the
// function name the line is logged under, and f.step picks the text. A set f.diff means the query
// ran against another snapshot, and selects the diff variant of name and wording. Nothing is
// returned or changed, so the caller still has to pass f.code on.
void ProxmoxDiskDriver::ReportRbd(const VmRbdFailure& f) const {
    const bool diff = f.diff != nullptr;
    const std::string disk = VmDiskLogText(open_params.disk_identity);
    // f.diff is null for queries on the whole image, so it is dereferenced only behind this test.
    const std::string diff_text = diff ? VmDiskLogText(*f.diff) : std::string();
    const std::string err = Num(f.saved_errno);
    const char* function = "";
    std::string line;
    switch (f.query) {
        case VmRbdQuery::kDiskBitmap:
            function = diff ? "GetDiffDiskBitmapForRbdRaw" : "GetDiskBitmapForRbdRaw";
            // The size step is tested before diff, so both variants share its text. The last two
            // branches cover the remaining steps, the bitmap query itself.
            if (f.step == VmRbdStep::kSize) {
                line = ZvLog::CreateLogStr("get virtual disk size error, disk_identity: %s", disk);
            } else if (f.step == VmRbdStep::kBitmapInit) {
                line = diff ? "initialize bitmap object error." : "initialize bitmap object error";
            } else if (diff) {
                line = ZvLog::CreateLogStr("get vdisk mapped cluster bitmap, ele_num: %s, size: %s, disk_identity: %s, "
                                           "diff: %s",
                                           Unum(f.count), Unum(f.image_size), disk, diff_text);
            } else {
                line = ZvLog::CreateLogStr("get cluster type error, ele_num: %s, cluster_size: %s, disk_identity: %s",
                                           Unum(f.count), Num(native_cluster_size), disk);
            }
            break;
        case VmRbdQuery::kRunBitmap:
            function = diff ? "GetDiffClusterBitByClusterNumArrayForRbdRaw" : "GetClusterBitByClusterNumArrayForRbdRaw";
            if (f.step == VmRbdStep::kBitmapInit) {
                line = diff ? "initialize bitmap object error." : "initialize bitmap object error";
            } else {
                line = ZvLog::CreateLogStr(diff ? "get vdisk mapped cluster bitmap, ele_num: %s, disk_identity: %s."
                                                : "get vdisk mapped cluster bitmap, ele_num: %s, disk_identity: %s",
                                           Unum(f.count), disk);
            }
            break;
        case VmRbdQuery::kClusterData:
        // Both cluster data queries are reported under the same name and text.
        case VmRbdQuery::kTypedClusterData:
            function = "GetClusterDataByNumForRbdRaw";
            line = f.step == VmRbdStep::kAllocate
                       ? std::string("allocate the cluster data buffer error")
                       : ZvLog::CreateLogStr("errno: %s,get data error, offset: %s, size: %s, disk_identity: %s", err,
                                             Unum(f.offset), Unum(f.length), disk);
            break;
        case VmRbdQuery::kOneItem:
            function = diff ? "GetOneDiffDiskClusterIndexItemInternalForRbdRaw"
                            : "GetOneDiskClusterIndexItemInternalForRbdRaw";
            line = diff ? ZvLog::CreateLogStr("get ceph rbd cluster feature by number, cluster_num: %s, "
                                              "cluster_size: %s, diff_disk_identity: %s",
                                              Unum(f.first), Num(native_cluster_size), diff_text)
                        : ZvLog::CreateLogStr("get ceph rbd cluster feature by number, cluster_num: %s, "
                                              "cluster_size: %s",
                                              Unum(f.first), Num(native_cluster_size));
            break;
        case VmRbdQuery::kRunItems:
            function = diff ? "GetMutiDiffDiskClusterIndexItemInternalForRbdRaw"
                            : "GetMutiDiskClusterIndexItemInternalForRbdRaw";
            // The meaning of f.count follows the step: it is printed as a buffer size when the
            // allocation failed, and as the number of clusters asked for otherwise.
            line = f.step == VmRbdStep::kAllocate
                       ? ZvLog::CreateLogStr("errno: %s,allocated the feature_array buffer error, size: %s", err,
                                             Unum(f.count))
                       : ZvLog::CreateLogStr("errno: %s,get ceph rbd cluster feature list by start cluster number, "
                                             "start_num: %s, array_num: %s",
                                             err, Unum(f.first), Unum(f.count));
            break;
        case VmRbdQuery::kUsed:
            function = "GetClusterUsedByClusterNum";
            line = "get cluster used flag error";
            break;
    }
    // The line is complete at this point, so it is logged as one piece under the name chosen above
    // and with the back end's own code.
    ZV_LOG_AS(function, ZV_LOG_ERROR, f.code, ZvLogPiece(line));
}

// ---- LVM volumes ----

bool ProxmoxDiskDriver::IsLvm() const { return open_params.storage_type == VM_STORAGE_LOGICAL; }

namespace {

VmLvStatusPolicy ProxmoxLvPolicy(const std::string& lock_dir) {
    VmLvStatusPolicy p;
    p.lock_dir = lock_dir;
    // The activation routine is handed over as a function pointer, which lets the shared guard use
    // this driver's way of activating a volume.
    p.activate = &ZvLvmOperation::ZvActiveLVWithShareLockIgnoreSkip;  // also volumes flagged to be skipped
    p.log_source = LOG_SOURCE;
    // Its lines carry this driver's own operation names.
    p.open_name = "OpenControlLvm";
    p.close_name = "CloseControlLvm";
    return p;
}

// Takes (open) or gives back this service's activation of one volume; storage off LVM has none.
int ControlLv(const std::string& lv_path, bool lvm, const std::string& lock_dir, bool open) {
    // The path is checked before the storage type, so an empty path answers 4 even on storage that
    // has no volumes to activate.
    if (lv_path.empty()) {
        return 4;
    }
    if (!lvm) {
        return 0;
    }
    // Each call builds its own guard, so nothing is remembered in the object between an open and
    // its close. Both get the same lock folder, and lv_lock_dir must therefore not change while a
    // volume is open.
    VmLvStatusGuard guard(ProxmoxLvPolicy(lock_dir));
    return open ? guard.Open(lv_path) : guard.Close(lv_path);
}

}  // namespace

int ProxmoxDiskDriver::OpenControlLvm(const std::string& lv_path) {
    return ControlLv(lv_path, IsLvm(), lv_lock_dir, true);
}

int ProxmoxDiskDriver::CloseControlLvm(const std::string& lv_path) {
    return ControlLv(lv_path, IsLvm(), lv_lock_dir, false);
}

// The chain's release hook returns nothing, so the code of CloseControlLvm is dropped here. On
// storage other than LVM the call does nothing.
void ProxmoxDiskDriver::Release(const std::string& open_path) { CloseControlLvm(open_path); }
