// Requests 39 and 40: LV snapshots of volumes on this host, through the LVM wrappers.

#include <string>
#include <vector>

#include "kvm_virt_net/kvm_lv_activation_record.h"
#include "kvm_virt_net/kvm_name_chars.h"
#include "kvm_virt_net/kvm_virt_rpc_server.h"
#include "zv_common/zv_log.h"
#include "zv_common/zv_log_text.h"
#include "zv_common/zv_lvm_operation.h"

namespace {

const char* const LOG_SOURCE = "kvm_virt_net/kvm_virt_rpc_server_lv";
const int kBadName = 4;
const int kNotASnapshot = 71;  // "Snapshot not exist error"

// LVM's own name rule: letters, digits and "+_.-", not starting with "-". Anything else
// would be refused by LVM, or read by a tool as an option.
bool LvNameOk(const std::string& name) {
    return !name.empty() && name[0] != '-' && KvmOnlyNameChars(name, "+_.-");
}

// Every name of every item is checked before any LVM command runs.
template <typename... Names>
bool ItemNamesOk(const ZvRpcBody& body, const char* function, const char* const (&labels)[sizeof...(Names)]) {
    for (uint64_t i = 0; i < body.Count(); ++i) {
        const std::string names[] = {Names::Get(body.Entry(i))...};
        for (size_t n = 0; n < sizeof...(Names); ++n) {
            if (!LvNameOk(names[n])) {
                ZV_LOG_AS(function, ZV_LOG_ERROR, kBadName, "invalid lv name, %s: %s",
                          ZvLogPiece(std::string(labels[n])), names[n]);
                return false;
            }
        }
    }
    return true;
}

}  // namespace

int KvmVirtRpcServer::HandleCreateLvSnapshot(const ZvRpcBody& body) {
    typedef KvmCreateLvSnapshotReq::Entry E;
    const char* fn = ServingName();
    if (!ItemNamesOk<E::LvName, E::SnapshotName>(body, fn, {"lv_name", "snapshot_name"})) {
        return Answer(kBadName);
    }
    struct Made {
        std::string snapshot_path;
        std::string lv_path;
        std::string origin;  // empty until found
    };
    std::vector<Made> created;
    std::vector<std::string> activated;  // origins this request activated, in order
    int code = 0;
    for (uint64_t i = 0; i < body.Count() && code == 0; ++i) {
        const std::string lv_name = E::LvName::Get(body.Entry(i));
        const std::string snapshot_name = E::SnapshotName::Get(body.Entry(i));
        std::string lv_path;
        code = ZvLvmOperation::ScanLvFullPathByName(lv_name, &lv_path);
        if (code != 0) {
            ZV_LOG_AS(fn, ZV_LOG_ERROR, code, "scan lv full path by lv name, name: %s", lv_name);
            break;
        }
        // From the snapshot to the record of its origin's activation, no removal on the origin
        // decides in between.
        KvmLvActivationRecord::OriginLock lock(&g_lv_activation_record, lv_path);
        code = ZvLvmOperation::CreateLvSnapshot(lv_path, snapshot_name);
        if (code != 0) {
            ZV_LOG_AS(fn, ZV_LOG_ERROR, code, "create lv snapshot, name: %s, snapshot_name: %s", lv_path,
                      snapshot_name);
            break;
        }
        // The snapshot is made in its origin's volume group: it is known by that group and its
        // name, never by its name alone, which another group may also use.
        const std::string snapshot_path = lv_path.substr(0, lv_path.rfind('/') + 1) + snapshot_name;
        created.push_back(Made{snapshot_path, lv_path, std::string()});
        std::string origin;
        code = ZvLvmOperation::GetLvOrigin(snapshot_path, &origin);
        code = code == 0 && origin.empty() ? 1 : code;
        if (code != 0) {
            ZV_LOG_AS(fn, ZV_LOG_ERROR, code, "get lv snapshot parent path error, snapshot: %s", snapshot_name);
            break;
        }
        created.back().origin = origin;
        int open_times = 0;
        bool active = false;
        if (ZvLvmOperation::CheckLvmOpenTimesAndStatus(origin, &open_times, &active) == 0 && !active) {
            ZvLvmOperation::ForceActiveLv(origin);
            ZvLvmOperation::ForceActiveLv(lv_path);
            activated.push_back(origin);
            g_lv_activation_record.Add(origin, snapshot_path);
        } else {
            // An activation this service made now serves this snapshot too.
            g_lv_activation_record.Join(origin, snapshot_path);
        }
    }
    if (code == 0) {
        return Answer(0);
    }
    // Undo: every snapshot this request made goes, by its path, even when one of them cannot be
    // removed; the origins it activated are released only when all of them went, and only when
    // no snapshot another request made of them since is left. An origin that was active before
    // stays so.
    bool all_removed = true;
    for (const Made& made : created) {
        KvmLvActivationRecord::OriginLock lock(&g_lv_activation_record, made.lv_path);
        int ret = ZvLvmOperation::DeleteLvSnapshot(made.snapshot_path);
        if (ret != 0) {
            ZV_LOG_AS(fn, ZV_LOG_ERROR, ret, "delete lv snapshot error, snap_lv: %s", made.snapshot_path);
            all_removed = false;
            continue;
        }
        if (!made.origin.empty()) {
            g_lv_activation_record.Leave(made.origin, made.snapshot_path);
        }
    }
    if (all_removed) {
        for (const std::string& origin : activated) {
            KvmLvActivationRecord::OriginLock lock(&g_lv_activation_record, origin);
            if (!g_lv_activation_record.Idle(origin)) {
                continue;
            }
            int open_times = -1;
            bool active = false;
            if (ZvLvmOperation::CheckLvmOpenTimesAndStatus(origin, &open_times, &active) == 0 && active &&
                open_times == 0 && ZvLvmOperation::ForceDeactiveLv(origin) == 0) {
                g_lv_activation_record.Remove(origin);
            }
        }
    }
    return Answer(code);
}

int KvmVirtRpcServer::HandleDeleteLvSnapshot(const ZvRpcBody& body) {
    typedef KvmDeleteLvSnapshotReq::Entry E;
    const char* fn = ServingName();
    if (!ItemNamesOk<E::SnapshotName>(body, fn, {"snapshot_name"})) {
        return Answer(kBadName);
    }
    // Every name is handled; the answer is the first failure, so no failure passes as success.
    int first_failure = 0;
    for (uint64_t i = 0; i < body.Count(); ++i) {
        const std::string snapshot_name = E::SnapshotName::Get(body.Entry(i));
        std::string snapshot_path;
        int ret = ZvLvmOperation::ScanLvFullPathByName(snapshot_name, &snapshot_path);
        if (ret != 0) {
            ZV_LOG_AS(fn, ZV_LOG_ERROR, ret, "scan lv full path by lv name, lv_snapshot: %s", snapshot_name);
            first_failure = first_failure != 0 ? first_failure : ret;
            continue;
        }
        // Only a snapshot goes: removing an origin would take a VM's disk, and its snapshots
        // with it.
        std::string origin;
        ret = ZvLvmOperation::GetLvOrigin(snapshot_path, &origin);
        if (ret != 0 || origin.empty()) {
            ret = ret != 0 ? ret : kNotASnapshot;
            ZV_LOG_AS(fn, ZV_LOG_ERROR, ret, "lv is not a snapshot, not removed, lv_name: %s", snapshot_path);
            first_failure = first_failure != 0 ? first_failure : ret;
            continue;
        }
        ret = ZvLvmOperation::DeleteLvSnapshot(snapshot_path);
        if (ret != 0) {
            ZV_LOG_AS(fn, ZV_LOG_ERROR, ret, "delete lv snapshot error, lv_name: %s", snapshot_path);
            first_failure = first_failure != 0 ? first_failure : ret;
            continue;
        }
        // The origin is released only when creating a snapshot activated it: one that was active
        // before belongs to the host, however unused it looks. While another snapshot made of
        // it here is left, it is still in use.
        KvmLvActivationRecord::OriginLock lock(&g_lv_activation_record, origin);
        if (!g_lv_activation_record.Leave(origin, snapshot_path)) {
            continue;
        }
        int open_times = -1;
        bool active = false;
        ZvLvmOperation::CheckLvmOpenTimesAndStatus(origin, &open_times, &active);
        if (open_times == 0 && active) {
            if (ZvLvmOperation::ForceDeactiveLv(origin) == 0) {
                g_lv_activation_record.Remove(origin);
            }
            ZvLvmOperation::ForceDeactiveLv(snapshot_path);
        }
    }
    return Answer(first_failure);
}
