/*
 * Serves backup and recovery of disks kept as qcow2 image files or as RBD images, with the storage
 * type choosing the back end. An open sets up an operator, and for RBD a cluster connection, then
 * opens the disk at a snapshot for reading or the disk itself for writing. A backup open of an
 * image file also settles two cluster sizes, the one the backup server counts in and the image's
 * own. Where they differ, changed-block answers are gathered from the image clusters under each
 * counted one. The close keeps the operator's code and gives back operator and connection.
 */
#include "disk_operator/winhong_disk_driver.h"

#include <cerrno>
#include <cstring>
#include <new>
#include <vector>

#include "disk_operator/vm_ceph_single_disk_operator.h"
#include "disk_operator/vm_disk_chain_walker.h"
#include "disk_operator/vm_disk_codes.h"
#include "disk_operator/vm_disk_driver_steps.h"
#include "disk_operator/vm_disk_lanfree_path.h"
#include "disk_operator/vm_disk_log_text.h"
#include "disk_operator/vm_disk_meta.h"
#include "disk_operator/vm_internal_snapshot_status.h"
#include "disk_operator/vm_qcow_single_disk_operator.h"
#include "zv_common/zv_bitmap.h"
#include "zv_common/zv_log.h"
#include "zv_common/zv_util.h"

namespace {

const char* const LOG_SOURCE = "../../../vm_server/vm_common/disk_operator/winhong_disk_driver";

// Shared by three outcomes of the search for a ceph conf: no cluster matching the request's
// storage, no folder, and no conf in a folder.
const int kCephConfEmpty = 4931;
const int kBackingNotServed = 3201;  // what a query that reaches a missing backing layer answers
const char* const kWinhongCephDir = "/etc/backup_system/ceph/winhong_kvm";
const char* const kHostCephDir = "/etc/ceph";

// Image files are read over the image at its snapshot, RBD images from their snapshots.
const VmDiskStorageRow kStorage[] = {
    {VM_STORAGE_DIR, kVmAnyDiskType, kVmBackendChain},
    {VM_STORAGE_NETFS, kVmAnyDiskType, kVmBackendChain},
    {VM_STORAGE_FS, kVmAnyDiskType, kVmBackendChain},
    {VM_STORAGE_RBD, kVmAnyDiskType, kVmBackendRbd},
};

// The open state is tested before the arguments; index items leave it to the back ends, which
// test it after the storage. Changes are answered against an internal snapshot of the image.
const VmDiskEntryRules kEntryRules = [] {
    // The lambda runs once, during static initialization. Driver objects hold only a pointer to
    // the result, so it has to stay constant and outlive them.
    VmDiskEntryRules r = VmDiskOpenFirstRules(LOG_SOURCE);
    r.capabilities = {true, false, true};  // internal diffs, writes
    r.Serve(kStorage);
    r.diff_rule = kVmDiffInSnapshot;
    r.backend_open_test = kVmBackendOpenRulesLine;  // index items are read only from a backup open
    r.null_write = kVmNullWriteAfterOpen;
    r.raw_header_line = "raw disk not support the operation that gets header.";
    return r;
}();

// Takes a signed value: an unsigned one above INT64_MAX would print as negative, so large counts
// and offsets go to ZvUtil::NumToStr directly.
std::string Num(int64_t v) { return ZvUtil::NumToStr(v); }

// The lines of the RBD digests and byte ranges, which read the image's clusters.
const char* const kRbdClusterRead = "ReadRbdCluster";
const char* const kShortCluster = "block length is invalid";

#define WH_LOG(code, ...) ZV_LOG(ZV_LOG_ERROR, code, __VA_ARGS__)

}  // namespace

// The report callback captures this and reads the open parameters as they stand when a failure is
// reported. It is therefore bound to this one object and must not be used after it is gone.
WinhongDiskDriver::WinhongDiskDriver() {
    entry_rules_ = &kEntryRules;
    rbd_report_ = [this](const char* function, const VmRbdFailure& f) { ReportRbdFailure(function, f); };
}

bool WinhongDiskDriver::FileStorage() const { return QueryBackend() == kVmBackendChain; }

bool WinhongDiskDriver::CephStorage() const { return QueryBackend() == kVmBackendRbd; }

// ---- open and close ----

int WinhongDiskDriver::OpenVirtualDisk(const VmDiskDriverOpenParams& params) {
    int ret = BeginOpen(params);
    if (ret != 0) {
        return ret;
    }
    // Set before the storage is initialized, because the operators are initialized with it. Each
    // open starts again from the request's size, since TakeClusterSizes may have replaced it
    // during an earlier one.
    native_cluster_size = params.cluster_size;
    // Drops the code an earlier close left behind, so that it cannot be taken for a result of this
    // open.
    close_status_ = 0;
    // A failure here returns without CloseFailedOpen, so InitCephOperator has to undo its own
    // steps once it has connected.
    ret = InitStorageConnector();
    if (ret != 0) {
        WH_LOG(ret, "intialize storage connector error.");
        return ret;
    }
    ret = VmOpenOfMode(
        open_params.open_flag, [this] { return OpenForBackup(); }, [this] { return OpenForRecovery(); },
        0, kVmOpenModeError, true, LOG_SOURCE, __FUNCTION__);
    if (ret != 0) {
        WH_LOG(ret, "open disk error, disk: %s", params.disk_identity);
        // The two openers return on error with the operator and the connection still in place and
        // leave the release to this call.
        CloseFailedOpen();
    }
    return ret;
}

int WinhongDiskDriver::InitStorageConnector() {
    // Any type other than RBD gets the qcow2 operator here, even one this driver does not serve;
    // OpenImageFile refuses those before a file is opened.
    const int32_t st = open_params.storage_type;
    if (st == VM_STORAGE_RBD) {
        return InitCephOperator();
    }
    // Whatever the disk type says, the image is qcow2.
    return VmInitTopOperator(new (std::nothrow) VmQcowSingleDiskOperator(), &file_connector, native_cluster_size,
                             open_params, LOG_SOURCE, __FUNCTION__, &current_operator);
}

int WinhongDiskDriver::GetCephConnInfo() {
    // The search is described by rules and run by VmCephClientSearch::Find. It fills
    // ceph_conf_keyrings, the list InitCephOperator connects with next.
    VmCephSearchRules rules;
    rules.folders = {kWinhongCephDir, kHostCephDir};
    rules.every_conf = true;
    // The storage the request names is the cluster: its image, never a namesake elsewhere.
    rules.choose_cluster = true;
    rules.cluster = open_params.storage_identity;
    rules.unknown_cluster_code = kCephConfEmpty;
    rules.missing_level = 0;
    // Neither folder: an unreadable one counts as empty.
    rules.no_folder_code = kCephConfEmpty;
    rules.no_conf_code = kCephConfEmpty;
    rules.no_conf_text = "the ceph conf is empty";
    rules.log_source = LOG_SOURCE;
    int ret = VmCephClientSearch::Find(rules, &ceph_conf_keyrings, &ceph_conf_dir, __FUNCTION__);
    // The code alone does not tell its three outcomes apart; this line is added only when no
    // folder was recorded.
    if (ret == kCephConfEmpty && ceph_conf_dir.empty()) {
        WH_LOG(ret, "the ceph conf is empty");
    }
    return ret;
}

int WinhongDiskDriver::InitCephOperator() {
    // Finds the conf, connects, then creates and initializes the operator. current_operator is
    // assigned only after the last step, so a failure leaves it untouched and no half-initialized
    // operator can be picked up by a later close.
    const std::string& disk = open_params.disk_identity;
    const std::string& storage = open_params.storage_identity;
    const std::string type = Num(open_params.storage_type);
    int ret = GetCephConnInfo();
    if (ret != 0) {
        WH_LOG(ret, "get ceph conn info error, disk_identity: %s, storage_identity: %s", disk, storage);
        return ret;
    }
    ret = ceph_client.Connect(
        connector_params, ceph_conf_keyrings, [&](int code, const std::string& conf, const std::string& keyring) {
            // Inside a lambda __FUNCTION__ would give operator(), so the name is spelled out. It
            // is the calling method's, not this one's.
            ZV_LOG_AS("InitStorageConnector", ZV_LOG_ERROR, code,
                      "connect to rados error, disk_identity: %s, storage_identity: %s, type: %s, user: %s, path1: %s, "
                      "path2: %s",
                      disk, storage, ZvLogPiece(type), ZvLogPiece(ceph_client.user), conf, keyring);
        });
    if (ret != 0) {
        WH_LOG(ret, "connect to rados error, disk_identity: %s, storage_identity: %s, type: %s", disk, storage, type);
        return ret;
    }
    VmSingleDiskOperatorInterface* op = new (std::nothrow) VmCephSingleDiskOperator();
    // The connection is already made at this point, so running out of memory has to give it back
    // before 6 is answered.
    if (op == nullptr) {
        WH_LOG(6, "create disk object error, disk_identity: %s, storage_identity: %s, type: %s", disk, storage, type);
        ceph_client.connector.Destroy();
        return 6;
    }
    ret = op->Init(&ceph_client.connector, native_cluster_size);
    if (ret != 0) {
        WH_LOG(ret, "initialize current disk operator error, disk_identity: %s, snapshot_id: %s", disk,
               open_params.snapshot_id);
        VmFreeOperator(&op);
        // The connection reference is this driver's alone: nothing else releases it.
        ceph_client.connector.Destroy();
        return ret;
    }
    // From here on the operator belongs to the driver, and CloseVirtualDisk frees it.
    current_operator = op;
    return 0;
}

int WinhongDiskDriver::OpenImageFile(int mode) {
    // Nothing is read from, or written into, a storage this driver does not open.
    if (!FileStorage()) {
        WH_LOG(kVmStorageNotSupported, "not support current storage pool, storage pool type: %s",
               Num(open_params.storage_type));
        return kVmStorageNotSupported;
    }
    // This gets open_params by pointer and can change the path in it, so it has to run before
    // disk_identity is handed to OpenVdisk.
    int ret = VmUseLanfreePath(&open_params, LOG_SOURCE);
    if (ret != 0) {
        return ret;
    }
    ret = current_operator->OpenVdisk(open_params.disk_identity, mode);
    if (ret != 0) {
        VmLogDiskStep(ret, "open vdisk error", open_params.disk_identity, nullptr, open_params, LOG_SOURCE,
                      __FUNCTION__);
    }
    return ret;
}

int WinhongDiskDriver::OpenForBackup() {
    // Set before anything is opened, because CloseVirtualDisk keeps the operator's close code only
    // when the state is not closed. The RBD branch below ends once the snapshot is open. The file
    // branch opens the image, refuses a backing file, switches to the snapshot's table and only
    // then measures the cluster sizes.
    open_state = VM_DISK_OPEN_BACKUP;
    if (open_params.disk_identity.empty()) {
        return 4;
    }
    if (CephStorage()) {
        // The RBD image is read in clusters of the request's size; it cannot be cut into none.
        if (native_cluster_size == 0) {
            WH_LOG(4, "cluster size is invalid, disk_identity: %s, cluster_size: 0",
                   open_params.disk_identity);
            return 4;
        }
        int ret = current_operator->OpenSnapshotVdisk(open_params.disk_identity, 1, open_params.snapshot_name);
        if (ret != 0) {
            VmLogDiskStep(ret, "open vdisk's snapshot error", open_params.disk_identity, &open_params.snapshot_name,
                          open_params, LOG_SOURCE, __FUNCTION__);
            return ret;
        }
        // An RBD image brings no qcow2 cluster size into play, so the smallest unit is the
        // request's own size.
        min_chain_cluster_size = native_cluster_size;
        return 0;
    }
    int ret = OpenImageFile(1);
    if (ret == 0) {
        ret = RefuseBackingFile();
    }
    if (ret != 0) {
        return ret;
    }
    // Switches the operator's lookups to the snapshot's table: the backup reads the snapshot.
    VmGetInternalSnapL1TableReq req;
    // The lookup goes by name with the id left empty; the request's snapshot_id serves only the
    // log line below.
    req.snapshot_name = open_params.snapshot_name;
    req.snapshot_id = "";
    ret = current_operator->GetVdiskIndexMeta(VM_DISK_INDEX_META_LOAD_SNAPSHOT_L1, &req, &snapshot_l1_table);
    if (ret != 0) {
        WH_LOG(ret, "get internal snapshot L1 table error, snapshot_name: %s, snapshot_id: %s",
               open_params.snapshot_name, open_params.snapshot_id);
    } else {
        ret = TakeClusterSizes();
    }
    // The table is released after success too, since only the operator's switched lookups are
    // needed after the open. The pointer is cleared so that CloseVirtualDisk does not free it a
    // second time.
    ZvUtil::Free(snapshot_l1_table);
    snapshot_l1_table = nullptr;
    return ret;
}

// This driver reads one image and no chain under it: an image that names a backing file would
// fail at its first query, so it is refused here, naming the file.
int WinhongDiskDriver::RefuseBackingFile() {
    std::string backing;
    // A name that cannot be read fails the open as well, because then nobody can tell whether a
    // chain lies under the image.
    int ret = VmDiskMetaOf<VM_DISK_META_BACKING_IDENTITY>(current_operator, &backing);
    if (ret == 0 && !backing.empty()) {
        ret = kBackingNotServed;
        WH_LOG(ret, "image has a backing file, which is not served, disk_identity: %s, backing_file: %s",
               open_params.disk_identity, backing);
    } else if (ret != 0) {
        WH_LOG(ret, "get backing file error, disk_identity: %s", open_params.disk_identity);
    }
    return ret;
}

int WinhongDiskDriver::TakeClusterSizes() {
    int ret = VmDiskMetaOf<VM_DISK_META_CLUSTER_SIZE>(current_operator, &image_cluster_size_);
    if (ret == 0) {
        ret = VmDiskMetaOf<VM_DISK_META_VIRTUAL_SIZE>(current_operator, &image_size_);
    }
    if (ret != 0) {
        WH_LOG(ret, "get cluster size error");
        return ret;
    }
    // A qcow2 disk is counted in the image's clusters; any other disk type keeps the size the
    // backup server counts its bits in, which must cut the image's clusters evenly.
    if (open_params.disk_type == VM_DISK_TYPE_QCOW2) {
        // This makes both sizes equal, so the division test below passes and BlockStatus can put
        // its question to the image without converting numbers.
        native_cluster_size = image_cluster_size_;
    }
    const uint32_t native = native_cluster_size;
    const uint32_t image = image_cluster_size_;
    // Tested ahead of the remainders, where image % native would divide by zero.
    if (native == 0) {
        WH_LOG(4, "cluster size is invalid, disk_identity: %s, cluster_size: 0",
               open_params.disk_identity);
        return 4;
    }
    // The larger size must be a multiple of the smaller. A request of 1 MiB over 64 KiB image
    // clusters passes with 16 to one; 96 KiB over 64 KiB leaves 32 KiB and is refused, since a
    // counted cluster would then end in the middle of an image cluster.
    if ((native > image && native % image != 0) || (native < image && image % native != 0)) {
        WH_LOG(kVmSizesDoNotDivide,
               "request cluster size unable divided by original cluster size, cluster_size: %s, "
               "image_cluster_size: %s",
               Num(native), Num(image));
        return kVmSizesDoNotDivide;
    }
    // The smaller size divides both, so counted clusters and image clusters alike are whole
    // numbers of it.
    min_chain_cluster_size = native < image ? native : image;
    return 0;
}

int WinhongDiskDriver::OpenForRecovery() {
    // Unlike a backup open, this loads no snapshot table and measures no sizes, so
    // native_cluster_size stays the request's even for a qcow2 disk.
    open_state = VM_DISK_OPEN_RECOVERY;
    if (open_params.disk_identity.empty()) {
        return 4;
    }
    if (CephStorage()) {
        // RBD snapshots are read-only, so a recovery names none; mode 3 takes the place of the
        // backup's mode 1.
        int ret = current_operator->OpenSnapshotVdisk(open_params.disk_identity, 3, "");
        if (ret != 0) {
            VmLogDiskStep(ret, "open vdisk for recovery error", open_params.disk_identity, nullptr, open_params,
                          LOG_SOURCE, __FUNCTION__);
        }
        return ret;
    }
    return OpenImageFile(3);
}

void WinhongDiskDriver::CloseVirtualDisk() {
    // The table and the RBD read-ahead are dropped before the operator test, so this happens even
    // when no operator was set up.
    ZvUtil::Free(snapshot_l1_table);
    snapshot_l1_table = nullptr;
    rbd_ahead_.Forget();
    // With no operator there is nothing to close, and close_status_ keeps its earlier value.
    if (current_operator == nullptr) {
        return;
    }
    // A flush that fails here loses recovered data: keep its code for the close answer. An
    // operator that open mode 3 set up was never opened and has nothing to flush.
    int closed = current_operator->CloseVdisk();
    close_status_ = open_state != VM_DISK_OPEN_CLOSED ? closed : 0;
    file_connector.Destroy();
    if (CephStorage()) {
        ceph_client.connector.Destroy();  // this driver's use of the shared cluster connection
    }
    VmFreeOperator(&current_operator);
    ForgetChainReadCache();
    // Reset last, because close_status_ above is chosen by the state the disk was in when the
    // close began.
    open_state = VM_DISK_OPEN_CLOSED;
}

// ---- digests, byte ranges ----

int WinhongDiskDriver::GetClusterMd5byNum(uint64_t cluster_num, std::string* md5) {
    if (!OpenForBackupOrLog(__FUNCTION__)) {
        return kVmOpenModeError;
    }
    if (md5 == nullptr) {
        return 4;
    }
    // The two texts are handed to the RBD path only, as wording for its log lines; the chain path
    // takes none.
    int ret = CephStorage() ? WholeClusterMd5(cluster_num, md5, kShortCluster, kRbdClusterRead)
                            : ChainClusterMd5(cluster_num, md5);
    if (ret != 0) {
        WH_LOG(ret, "get cluster data by number error.");
    }
    return ret;
}

int WinhongDiskDriver::GetMappedDataByOffset(uint64_t offset, uint32_t len, char* buf) {
    if (!OpenForBackupOrLog(__FUNCTION__)) {
        return kVmOpenModeError;
    }
    if (len == 0 || buf == nullptr) {
        return 4;
    }
    return CephStorage() ? RbdMappedData(offset, len, buf) : ChainMappedData(offset, len, buf);
}

int WinhongDiskDriver::RbdMappedData(uint64_t offset, uint32_t len, char* buf) {
    return WholeClusterBytes(offset, len, buf, kShortCluster, kRbdClusterRead);
}

// ---- changes against an internal snapshot ----

int WinhongDiskDriver::SnapshotStatusOf(const std::string& diff, uint64_t n, uint8_t* result) {
    // Answers one counted cluster n from the image clusters it overlaps. With 1 MiB counted over
    // 64 KiB image clusters, n = 3 gives first 48 and count 16. With 64 KiB counted over 1 MiB, n
    // = 35 gives first 2 and count 1, so 16 neighbours share one answer. The caller has already
    // ruled out zero sizes and an n * native that overflows.
    const uint64_t native = native_cluster_size;
    const uint64_t image = image_cluster_size_;
    uint64_t first = n * native / image;
    // The quotient is exact, because TakeClusterSizes refused sizes that do not divide.
    uint64_t count = native > image ? native / image : 1;
    // Image clusters past the virtual end hold nothing in either table.
    const uint64_t image_count = (image_size_ + image - 1) / image;
    // The count is rounded up so that a partial last cluster is still asked about: 100 KiB in 64
    // KiB clusters makes 2.
    if (first >= image_count) {
        *result = VmDiskChainWalker::kUnchanged;
        return 0;
    }
    // Keeps the query inside the image. With 161 image clusters and 16 to a counted one, n = 10
    // starts at 160, and its count drops from 16 to 1.
    count = first + count > image_count ? image_count - first : count;
    std::vector<uint8_t> parts(count);
    int ret =
        VmInternalSnapshotStatus(current_operator, diff, nullptr, first, count, parts.data(), LOG_SOURCE, __FUNCTION__);
    // On failure *result is left unwritten, so the caller must go by the code.
    if (ret != 0) {
        return ret;
    }
    *result = VmDiskChainWalker::kUnchanged;
    // One part that is not kUnchanged marks the whole counted cluster kAllocated, whatever finer
    // state the part has. A single changed part out of 16 thus brings the full cluster into the
    // backup, since one status cannot describe a mix.
    for (uint8_t part : parts) {
        if (part != VmDiskChainWalker::kUnchanged) {
            *result = VmDiskChainWalker::kAllocated;
        }
    }
    return 0;
}

int WinhongDiskDriver::BlockStatus(VmBlockStatusSource source, const std::string* diff, const uint64_t* clusters,
                                   uint64_t first, uint64_t count, uint8_t* results, ChainLogKind kind) {
    // Only a comparison with a named snapshot is answered here; other sources, and a missing diff,
    // go to the base class.
    if (source != kSnapshotStatus || diff == nullptr) {
        return VmDiskDriverInterface::BlockStatus(source, diff, clusters, first, count, results, kind);
    }
    // With equal sizes the numbers mean the same cluster on both sides, so the whole list or run
    // goes down in one call.
    if (native_cluster_size == image_cluster_size_) {
        return VmInternalSnapshotStatus(current_operator, *diff, clusters, first, count, results, LOG_SOURCE,
                                        __FUNCTION__);
    }
    // Both sizes are divisors further down, here and in SnapshotStatusOf, so zero has to stop
    // before the loop.
    if (native_cluster_size == 0 || image_cluster_size_ == 0 || results == nullptr) {
        return 4;
    }
    for (uint64_t p = 0; p < count; ++p) {
        const uint64_t n = clusters != nullptr ? clusters[p] : first + p;
        // Beyond this bound n * native_cluster_size would wrap around and give the status of some
        // low cluster instead. At 1 MiB the largest number accepted is 2^44 - 1.
        if (n > UINT64_MAX / native_cluster_size) {
            return 4;
        }
        int ret = SnapshotStatusOf(*diff, n, &results[p]);
        // The first failure ends the loop: entries before p are filled, the rest are not, so
        // results count only when 0 is returned.
        if (ret != 0) {
            return ret;
        }
    }
    return 0;
}

// ---- the RBD back end's lines ----

void WinhongDiskDriver::ReportRbdFailure(const char* function, const VmRbdFailure& f) {
    // The format is built at run time because some lines start with errno_text. That prefix holds
    // just a number and brings in no placeholder; names and paths must be passed as values, since
    // a percent sign in the format would shift the arguments.
    auto log = [&](const std::string& text, auto... values) {
        ZV_LOG_AS(function, ZV_LOG_ERROR, f.code, text.c_str(), ZvLogPiece(values)...);
    };
    const std::string disk = VmDiskLogText(open_params.disk_identity);
    // Uses the errno saved with the failure, as errno itself may have changed by the time of the
    // report.
    const std::string errno_text = "errno: " + Num(f.saved_errno) + ",";
    const std::string address = ZvUtil::ValueToAddress(f.buffer);
    // The order of the branches matters. The size and bitmap steps come first because they are
    // worded alike for whichever query hit them, and a query with a diff is tested before the same
    // query without one. A combination that matches no branch logs nothing.
    if (f.step == VmRbdStep::kSize) {
        log("get virtual disk size error, disk_identity: %s", disk);
    } else if (f.step == VmRbdStep::kBitmapInit) {
        log("initialize bitmap object error.");
    } else if (f.query == VmRbdQuery::kDiskBitmap && f.diff != nullptr) {
        log("get vdisk mapped cluster bitmap, ele_num: %s, size: %s, disk_identity: %s, diff: %s",
            ZvUtil::NumToStr(f.count), ZvUtil::NumToStr(f.image_size), disk, VmDiskLogText(*f.diff));
    } else if (f.query == VmRbdQuery::kDiskBitmap) {
        log("get vdisk mapped cluster bitmap, ele_num: %s, size: %s, disk_identity: %s", ZvUtil::NumToStr(f.count),
            ZvUtil::NumToStr(f.image_size), disk);
    } else if (f.query == VmRbdQuery::kRunBitmap) {
        log("get vdisk mapped cluster bitmap, ele_num: %s, disk_identity: %s", ZvUtil::NumToStr(f.count), disk);
    } else if (f.query == VmRbdQuery::kClusterData && f.step == VmRbdStep::kAllocate) {
        // Has to precede the general kClusterData branch, which would report a failed allocation
        // as a read error. The two kRunItems branches are ordered for the same reason.
        log("allocate the cluster data buffer error.");
    } else if (f.query == VmRbdQuery::kClusterData) {
        log(errno_text + "get data error, offset: %s, size: %s, disk_identity: %s, ptr: %s", ZvUtil::NumToStr(f.offset),
            Num(f.length), disk, address);
    } else if (f.query == VmRbdQuery::kOneItem && f.diff != nullptr) {
        // The len printed is the counted cluster size of this open, not f.length, which the
        // cluster data line uses.
        log("get ceph rbd cluster feature by number, number: %s, len: %s, diff_id: %s", ZvUtil::NumToStr(f.first),
            Num(native_cluster_size), VmDiskLogText(*f.diff));
    } else if (f.query == VmRbdQuery::kOneItem) {
        log("get ceph rbd cluster feature by number, number: %s, len: %s", ZvUtil::NumToStr(f.first),
            Num(native_cluster_size));
    } else if (f.query == VmRbdQuery::kRunItems && f.step == VmRbdStep::kAllocate) {
        log(errno_text + "allocated the feature_array buffer error, size: %s", ZvUtil::NumToStr(f.count));
    } else if (f.query == VmRbdQuery::kRunItems) {
        log(errno_text +
                "get ceph rbd cluster feature list by start cluster number, start_num: %s, array_num: %s, "
                "ptr: %s",
            ZvUtil::NumToStr(f.first), ZvUtil::NumToStr(f.count), address);
    }
}
