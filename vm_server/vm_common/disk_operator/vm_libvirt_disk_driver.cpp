#include "disk_operator/vm_libvirt_disk_driver.h"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <new>
#include <set>
#include <utility>
#include <vector>

#include "disk_operator/vm_qcow_single_disk_operator.h"
#include "disk_operator/vm_raw_single_disk_operator.h"
#include "disk_operator/vm_disk_log_text.h"
#include "zv_common/zv_bitmap.h"
#include "zv_common/zv_file.h"
#include "zv_common/zv_log.h"
#include "zv_common/zv_util.h"

namespace {

const char* const LOG_SOURCE = "../../../vm_server/vm_common/disk_operator/vm_libvirt_disk_driver";

const int kNotSupported = 3146;
const int kOpenModeError = 3673;
const int32_t kHypervisorLanfree = 11;
const int32_t kHypervisorNfsMapped = 12;
const int32_t kHypervisorVServer = 23;
const uint64_t kBitmapChunk = 1u << 16;  // clusters walked at once for a whole-disk bitmap

void LogError(int code, const std::string& message, int line, const char* function) {
    ZvLog::GetLogger()->WriteLocalLog(ZV_LOG_ERROR, message, code, LOG_SOURCE, line, function);
}

// qemu's rule: a name with a protocol prefix ("nfs://...") is never relative.
bool IsRelativeName(const std::string& name) {
    if (name.empty() || name[0] == '/') {
        return false;
    }
    size_t colon = name.find(':');
    size_t slash = name.find('/');
    return colon == std::string::npos || (slash != std::string::npos && slash < colon);
}

std::string JoinPath(const std::string& dir, const std::string& name) {
    if (dir.empty()) {
        return name;
    }
    return dir[dir.size() - 1] == '/' ? dir + name : dir + "/" + name;
}

bool FileIdentity(const std::string& path, std::pair<dev_t, ino_t>* id) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        return false;
    }
    *id = std::make_pair(st.st_dev, st.st_ino);
    return true;
}

// How the walk messages of the allocation queries differ.
enum WalkLogKind {
    kLogWholeDisk,  // GetDiskBitmap
    kLogList,       // list bitmaps and index-item lists
    kLogOne,        // used flag and one index item
};

void LogWalkFailure(const VmDiskChainWalker& walker, WalkLogKind kind, int code, uint64_t cluster, uint64_t max,
                    uint32_t native) {
    const VmDiskChainWalker::Failure& f = walker.LastFailure();
    switch (f.stage) {
        case VmDiskChainWalker::kFirstQuery:
            if (kind == kLogWholeDisk) {
                ZvLog::GetLogger()->WriteLocalLogNew(
                    ZV_LOG_ERROR, code, LOG_SOURCE, __LINE__, __FUNCTION__,
                    "get vdisk merge mapped cluster type by number error, i: %s, max_num: %s, cluster_size: %s",
                    ZvUtil::NumToStr(cluster), ZvUtil::NumToStr(max), ZvUtil::NumToStr(native));
            } else if (kind == kLogList) {
                ZvLog::GetLogger()->WriteLocalLogNew(ZV_LOG_ERROR, code, LOG_SOURCE, __LINE__, __FUNCTION__,
                                                     "get vdisk mapped cluster type by number error, i: %s, "
                                                     "max_num: %s",
                                                     ZvUtil::NumToStr(cluster), ZvUtil::NumToStr(max));
            } else {
                ZvLog::GetLogger()->WriteLocalLogNew(ZV_LOG_ERROR, code, LOG_SOURCE, __LINE__, __FUNCTION__,
                                                     "get vdisk mapped cluster type by number error, cluster_num: %s",
                                                     ZvUtil::NumToStr(cluster));
            }
            break;
        case VmDiskChainWalker::kBackingQuery:
            if (kind == kLogOne) {
                ZvLog::GetLogger()->WriteLocalLogNew(ZV_LOG_ERROR, code, LOG_SOURCE, __LINE__, __FUNCTION__,
                                                     "get virtual disk cluster type by num: %s, id: %s",
                                                     ZvUtil::NumToStr(cluster), VmDiskLogText(f.identity));
            } else {
                ZvLog::GetLogger()->WriteLocalLogNew(ZV_LOG_ERROR, code, LOG_SOURCE, __LINE__, __FUNCTION__,
                                                     "get virtual disk cluster type by num: %s, max_size: %s, id: %s",
                                                     ZvUtil::NumToStr(cluster), ZvUtil::NumToStr(max),
                                                     VmDiskLogText(f.identity));
            }
            break;
        case VmDiskChainWalker::kUnknownType:
            if (kind == kLogOne) {
                ZvLog::GetLogger()->WriteLocalLogNew(ZV_LOG_ERROR, code, LOG_SOURCE, __LINE__, __FUNCTION__,
                                                     "detected unexpected cluster type, type: %s, cluser_num: %s",
                                                     ZvUtil::NumToStr(f.type), ZvUtil::NumToStr(cluster));
            }
            break;
        default:
            break;  // the walker logged it
    }
}

}  // namespace

VmLibvirtDiskDriver::VmLibvirtDiskDriver() : top_header(), l1_table(nullptr) {
    memset(&top_header, 0, sizeof(top_header));
}

VmLibvirtDiskDriver::~VmLibvirtDiskDriver() {}

VmDiskChainWalker VmLibvirtDiskDriver::MakeWalker() {
    return VmDiskChainWalker(this, current_operator, &chain_operators, native_cluster_size,
                             VmDiskChainWalker::kConverted);
}

// ---- open and close ----

int VmLibvirtDiskDriver::OpenVirtualDisk(const VmDiskDriverOpenParams& params) {
    if (current_operator != nullptr || open_state != VM_DISK_OPEN_CLOSED) {
        return 3667;  // one open per driver
    }
    open_params = params;
    current_operator = new (std::nothrow) VmQcowSingleDiskOperator();
    if (current_operator == nullptr) {
        LogError(6, "open disk error", __LINE__, __FUNCTION__);
        return 6;
    }
    int ret = 4;
    if (open_params.open_flag == VM_DISK_OPEN_BACKUP) {
        ret = OpenForBackup();
    } else if (open_params.open_flag == VM_DISK_OPEN_RECOVERY) {
        ret = OpenForRecovery();
    }
    if (ret != 0) {
        delete current_operator;
        current_operator = nullptr;
        native_cluster_size = 0;
        min_chain_cluster_size = 0;
        memset(&top_header, 0, sizeof(top_header));
        LogError(ret, "open disk error", __LINE__, __FUNCTION__);
    }
    close_status_ = 0;  // a failed open's own clean-up is no close
    return ret;
}

int VmLibvirtDiskDriver::InitImageOperator(VmSingleDiskOperatorInterface* op, int32_t extra1, int32_t extra2,
                                           uint32_t cluster_size) {
    bool admitted = false;
    bool quiet_refusal = false;
    switch (open_params.storage_type) {
        case VM_STORAGE_DIR:
        case VM_STORAGE_NETFS:
        case VM_STORAGE_FS:
        case VM_STORAGE_GLUSTER:
        case VM_STORAGE_ZFS:
            admitted = true;
            break;
        case VM_STORAGE_CEPH:
            quiet_refusal = true;
            break;
        case VM_STORAGE_ISCSI:
        case VM_STORAGE_FC:
        case VM_STORAGE_DISK:
        case VM_STORAGE_LOGICAL:
        case VM_STORAGE_SCSI:
        case VM_STORAGE_MPATH:
        case VM_STORAGE_RBD:
        case VM_STORAGE_SHEEPDOG:
            admitted = open_params.hypervisor_type == extra1 || (extra2 != 0 && open_params.hypervisor_type == extra2);
            break;
        default:
            break;
    }
    if (!admitted) {
        if (!quiet_refusal) {
            LogError(4, "detected invalid storage type", __LINE__, __FUNCTION__);
        }
        LogError(4, "initialize storage connector error", __LINE__, __FUNCTION__);
        return 4;
    }
    int ret = op->Init(&file_connector, cluster_size);
    if (ret != 0) {
        LogError(ret, "initialize storage connector error", __LINE__, __FUNCTION__);
    }
    return ret;
}

void VmLibvirtDiskDriver::DestroyTopOperator() {
    if (current_operator != nullptr) {
        current_operator->CloseVdisk();
        current_operator->Destroy();
    }
}

int VmLibvirtDiskDriver::OpenTopImage(int32_t extra_hypervisor2, int open_mode, const char* function) {
    int ret = InitImageOperator(current_operator, kHypervisorNfsMapped, extra_hypervisor2, 0);
    if (ret != 0) {
        return ret;
    }
    CreateLanfreePath(open_params.disk_identity, &top_path_);
    ret = current_operator->OpenVdisk(top_path_, open_mode);
    if (ret != 0) {
        ZvLog::GetLogger()->WriteLocalLogNew(ZV_LOG_ERROR, ret, LOG_SOURCE, __LINE__, function,
                                             "open virtual disk error, id: %s",
                                             VmDiskLogText(open_params.disk_identity));
        current_operator->Destroy();
    }
    return ret;
}

int VmLibvirtDiskDriver::LoadTopHeader(const char* function) {
    int ret = current_operator->GetVdiskMeta(VM_DISK_META_QCOW_HEADER, &top_header);
    if (ret != 0) {
        LogError(ret, "get virtual disk header error", __LINE__, function);
        DestroyTopOperator();
    }
    return ret;
}

int VmLibvirtDiskDriver::OpenForBackup() {
    int ret = 4;
    if (open_params.snapshot_type == VM_SNAPSHOT_INTERNAL) {
        ret = OpenInternalSnapshotDisk();
    } else if (open_params.snapshot_type == VM_SNAPSHOT_EXTERNAL) {
        ret = OpenExternalSnapshotDisk();
    }
    if (ret != 0) {
        LogError(ret, "open snapshot disk error", __LINE__, __FUNCTION__);
        return ret;
    }
    native_cluster_size = 1u << top_header.cluster_bits;
    open_state = VM_DISK_OPEN_BACKUP;
    return 0;
}

int VmLibvirtDiskDriver::OpenInternalSnapshotDisk() {
    if (open_params.disk_identity.empty() || open_params.snapshot_type != VM_SNAPSHOT_INTERNAL) {
        ZvLog::GetLogger()->WriteLocalLogNew(ZV_LOG_ERROR, 4, LOG_SOURCE, __LINE__, __FUNCTION__,
                                             "disk_id: %s, snapshot_type: %s", VmDiskLogText(open_params.disk_identity),
                                             ZvUtil::NumToStr(open_params.snapshot_type));
        return 4;
    }
    int ret = OpenTopImage(0, 1, __FUNCTION__);
    if (ret != 0) {
        return ret;
    }
    ret = LoadTopHeader(__FUNCTION__);
    if (ret != 0) {
        return ret;
    }
    VmGetInternalSnapL1TableReq req;
    req.snapshot_name = open_params.snapshot_name;
    req.snapshot_id = open_params.snapshot_id;
    char* unused = nullptr;
    ret = current_operator->GetVdiskIndexMeta(VM_DISK_INDEX_META_LOAD_SNAPSHOT_L1, &req, &unused);
    if (ret != 0) {
        ZvLog::GetLogger()->WriteLocalLogNew(ZV_LOG_ERROR, ret, LOG_SOURCE, __LINE__, __FUNCTION__,
                                             "get internal snapshot L1 table error, snapshot_name: %s, "
                                             "snapshot_id: %s",
                                             VmDiskLogText(open_params.snapshot_name),
                                             VmDiskLogText(open_params.snapshot_id));
        DestroyTopOperator();
        return ret;
    }
    current_operator->GetVdiskMeta(VM_DISK_META_CLUSTER_SIZE, &native_cluster_size);
    min_chain_cluster_size = native_cluster_size;
    if (!HasBackingFile(current_operator)) {
        return 0;
    }
    ret = OpenBackupChains();
    if (ret != 0) {
        LogError(ret, "open disk chains error", __LINE__, __FUNCTION__);
        ZvUtil::Free(l1_table);
        l1_table = nullptr;
        DestroyTopOperator();
    }
    return ret;
}

int VmLibvirtDiskDriver::OpenExternalSnapshotDisk() {
    if (open_params.disk_identity.empty() || open_params.snapshot_type != VM_SNAPSHOT_EXTERNAL) {
        ZvLog::GetLogger()->WriteLocalLogNew(
            ZV_LOG_ERROR, 4, LOG_SOURCE, __LINE__, __FUNCTION__, "parameter is invalid disk_id: %s, snapshot_type: %s",
            VmDiskLogText(open_params.disk_identity), ZvUtil::NumToStr(open_params.snapshot_type));
        return 4;
    }
    int ret = OpenTopImage(kHypervisorVServer, 1, __FUNCTION__);
    if (ret != 0) {
        return ret;
    }
    ret = LoadTopHeader(__FUNCTION__);
    if (ret != 0) {
        return ret;
    }
    char* copy = nullptr;
    ret = current_operator->GetVdiskMeta(VM_DISK_META_L1_TABLE, &copy);
    if (ret != 0) {
        ZvLog::GetLogger()->WriteLocalLogNew(ZV_LOG_ERROR, ret, LOG_SOURCE, __LINE__, __FUNCTION__,
                                             "get external snapshot L1 table error, snapshot_name: %s, "
                                             "snapshot_id: %s",
                                             VmDiskLogText(open_params.snapshot_name),
                                             VmDiskLogText(open_params.snapshot_id));
        DestroyTopOperator();
        return ret;
    }
    l1_table = reinterpret_cast<uint64_t*>(copy);
    current_operator->GetVdiskMeta(VM_DISK_META_CLUSTER_SIZE, &native_cluster_size);
    min_chain_cluster_size = native_cluster_size;
    if (!HasBackingFile(current_operator)) {
        return 0;
    }
    ret = OpenBackupChains();
    if (ret != 0) {
        LogError(ret, "open disk chains error", __LINE__, __FUNCTION__);
        ZvUtil::Free(l1_table);
        l1_table = nullptr;
        DestroyTopOperator();
    }
    return ret;
}

std::string VmLibvirtDiskDriver::BackingOpenPath(const std::string& child_path, const std::string& backing) {
    // A relative name is relative to the folder of the image that stores it (as in qemu),
    // never to this service's working folder.
    std::string resolved = IsRelativeName(backing) ? JoinPath(ZvUtil::DirName(child_path), backing) : backing;
    std::string out;
    if (CreateLanfreePath(resolved, &out) != 0) {
        return resolved;
    }
    return out;
}

bool VmLibvirtDiskDriver::HasBackingFile(VmSingleDiskOperatorInterface* op) {
    int disk_type = 0;
    if (op->GetVdiskMeta(VM_DISK_META_DISK_TYPE, &disk_type) == 0 && disk_type == VM_DISK_TYPE_RAW) {
        return false;
    }
    int backing_type = VM_BACKING_DISK_NONE;
    return op->GetVdiskMeta(VM_DISK_META_BACKING_TYPE, &backing_type) == 0 && backing_type != VM_BACKING_DISK_NONE;
}

int VmLibvirtDiskDriver::BackingLayerFormat(VmSingleDiskOperatorInterface* child, const std::string& backing,
                                            int* format) {
    // The format the child names decides, as in qemu: a raw image is never parsed for a
    // header of its own, whatever its first bytes are. Only an image that names none is probed.
    VmQcowSingleDiskOperator* qcow = dynamic_cast<VmQcowSingleDiskOperator*>(child);
    const std::string named = qcow != nullptr ? qcow->BackingFormatName() : std::string();
    if (named == "raw") {
        *format = VM_BACKING_DISK_RAW;
        return 0;
    }
    if (named == "qcow2") {
        *format = VM_BACKING_DISK_QCOW2;
        return 0;
    }
    if (!named.empty()) {
        ZvLog::GetLogger()->WriteLocalLogNew(ZV_LOG_ERROR, kNotSupported, LOG_SOURCE, __LINE__, __FUNCTION__,
                                             "backing disk format not supported, format: %s, parent_disk_id: %s",
                                             VmDiskLogText(named), VmDiskLogText(backing));
        return kNotSupported;
    }
    int probed = 0;
    child->GetVdiskMeta(VM_DISK_META_BACKING_TYPE, &probed);
    *format = probed == VM_BACKING_DISK_RAW ? VM_BACKING_DISK_RAW : VM_BACKING_DISK_QCOW2;
    return 0;
}

int VmLibvirtDiskDriver::OpenBackupChains() {
    if (current_operator == nullptr) {
        return 4;
    }
    std::set<std::pair<dev_t, ino_t>> seen;
    std::pair<dev_t, ino_t> id;
    if (FileIdentity(top_path_, &id)) {
        seen.insert(id);
    }
    VmSingleDiskOperatorInterface* current = current_operator;
    std::string child_path = top_path_;
    int ret = 0;
    while (HasBackingFile(current)) {
        std::string backing;
        ret = current->GetVdiskMeta(VM_DISK_META_BACKING_IDENTITY, &backing);
        if (ret != 0) {
            std::string current_id;
            current->GetVdiskMeta(VM_DISK_META_IDENTITY, &current_id);
            ZvLog::GetLogger()->WriteLocalLogNew(ZV_LOG_ERROR, ret, LOG_SOURCE, __LINE__, __FUNCTION__,
                                                 "get parent disk id error, current disk id: %s",
                                                 VmDiskLogText(current_id));
            break;
        }
        // The map holds one layer per stored name: a name met twice is a loop, or two files
        // the map cannot tell apart.
        if (chain_operators.count(backing) != 0) {
            ret = 4;
            ZvLog::GetLogger()->WriteLocalLogNew(ZV_LOG_ERROR, ret, LOG_SOURCE, __LINE__, __FUNCTION__,
                                                 "backing name repeats in the chain, parent_disk_id: %s",
                                                 VmDiskLogText(backing));
            break;
        }
        if (chain_operators.size() + 1 >= kMaxChainDepth) {
            ret = 4;
            ZvLog::GetLogger()->WriteLocalLogNew(ZV_LOG_ERROR, ret, LOG_SOURCE, __LINE__, __FUNCTION__,
                                                 "backing chain deeper than %s images, parent_disk_id: %s",
                                                 ZvUtil::NumToStr(kMaxChainDepth), VmDiskLogText(backing));
            break;
        }
        std::string path = BackingOpenPath(child_path, backing);
        if (FileIdentity(path, &id) && !seen.insert(id).second) {
            ret = 4;
            ZvLog::GetLogger()->WriteLocalLogNew(ZV_LOG_ERROR, ret, LOG_SOURCE, __LINE__, __FUNCTION__,
                                                 "backing chain loops, parent_disk_id: %s, path: %s",
                                                 VmDiskLogText(backing), VmDiskLogText(path));
            break;
        }
        int format = 0;
        ret = BackingLayerFormat(current, backing, &format);
        if (ret != 0) {
            break;
        }
        const bool raw = format == VM_BACKING_DISK_RAW;
        VmSingleDiskOperatorInterface* op = raw ? static_cast<VmSingleDiskOperatorInterface*>(
                                                      new (std::nothrow) VmRawSingleDiskOperator())
                                                : new (std::nothrow) VmQcowSingleDiskOperator();
        if (op == nullptr) {
            ret = 6;
            LogError(ret, "create single disk operator error", __LINE__, __FUNCTION__);
            break;
        }
        // A raw layer has no clusters of its own: it is typed in the disk's.
        ret = InitImageOperator(op, kHypervisorNfsMapped, 0, raw ? native_cluster_size : 0);
        if (ret != 0) {
            delete op;
            break;
        }
        ret = op->OpenVdisk(path, 1);
        if (ret != 0) {
            ZvLog::GetLogger()->WriteLocalLogNew(ZV_LOG_ERROR, ret, LOG_SOURCE, __LINE__, __FUNCTION__,
                                                 "open parent disk error, parent_disk_id: %s", VmDiskLogText(backing));
            op->Destroy();
            delete op;
            break;
        }
        if (!raw) {
            VmQCowHeader header;
            ret = op->GetVdiskMeta(VM_DISK_META_QCOW_HEADER, &header);
            if (ret != 0) {
                ZvLog::GetLogger()->WriteLocalLogNew(ZV_LOG_ERROR, ret, LOG_SOURCE, __LINE__, __FUNCTION__,
                                                     "get parent disk header error, parent_disk_id: %s",
                                                     VmDiskLogText(backing));
                op->CloseVdisk();
                op->Destroy();
                delete op;
                break;
            }
            uint32_t c = 0;
            op->GetVdiskMeta(VM_DISK_META_CLUSTER_SIZE, &c);
            if (c < min_chain_cluster_size) {
                min_chain_cluster_size = c;
            }
        }
        chain_operators[backing] = op;
        current = op;
        child_path = path;
    }
    if (ret != 0) {
        CloseChains();
    }
    return ret;
}

int VmLibvirtDiskDriver::CloseChains() {
    for (auto& entry : chain_operators) {
        if (entry.second != nullptr) {
            int ret = entry.second->CloseVdisk();
            close_status_ = close_status_ != 0 ? close_status_ : ret;
            entry.second->Destroy();
            delete entry.second;
        }
    }
    chain_operators.clear();
    return 0;
}

int VmLibvirtDiskDriver::OpenForRecovery() {
    if (open_params.disk_identity.empty()) {
        ZvLog::GetLogger()->WriteLocalLogNew(ZV_LOG_ERROR, 4, LOG_SOURCE, __LINE__, __FUNCTION__,
                                             "open disk for recovery error, disk_id: %s",
                                             VmDiskLogText(open_params.disk_identity));
        return 4;
    }
    int ret = OpenTopImage(kHypervisorVServer, 3, __FUNCTION__);
    if (ret != 0) {
        return ret;
    }
    open_state = VM_DISK_OPEN_RECOVERY;
    return 0;
}

int VmLibvirtDiskDriver::OpenForRead() {
    if (open_params.disk_identity.empty() || open_params.snapshot_type != VM_SNAPSHOT_INTERNAL) {
        ZvLog::GetLogger()->WriteLocalLogNew(ZV_LOG_ERROR, 4, LOG_SOURCE, __LINE__, __FUNCTION__,
                                             "disk_id: %s, snapshot_type: %s", VmDiskLogText(open_params.disk_identity),
                                             ZvUtil::NumToStr(open_params.snapshot_type));
        return 4;
    }
    if (current_operator == nullptr) {
        return 4;
    }
    int ret = OpenTopImage(0, 1, __FUNCTION__);
    if (ret != 0) {
        return ret;
    }
    ret = LoadTopHeader(__FUNCTION__);
    if (ret != 0) {
        return ret;
    }
    native_cluster_size = 1u << top_header.cluster_bits;
    min_chain_cluster_size = native_cluster_size;
    return 0;
}

int VmLibvirtDiskDriver::CloseDisk() {
    return 0;
}

void VmLibvirtDiskDriver::CloseVirtualDisk() {
    if (open_state == VM_DISK_OPEN_CLOSED) {
        return;
    }
    close_status_ = 0;
    if (current_operator != nullptr) {
        // A flush that fails here loses recovered data: keep its code for the close answer.
        close_status_ = current_operator->CloseVdisk();
        current_operator->Destroy();
        delete current_operator;
        current_operator = nullptr;
    }
    if (open_state == VM_DISK_OPEN_BACKUP) {
        CloseChains();
    }
    ZvUtil::Free(l1_table);
    l1_table = nullptr;
    ForgetChainReadCache();
    std::vector<char>().swap(md5_scratch_);
    open_state = VM_DISK_OPEN_CLOSED;
}

int VmLibvirtDiskDriver::CreateLanfreePath(const std::string& path, std::string* out) {
    if (path.empty() || out == nullptr) {
        return 4;
    }
    if (open_params.hypervisor_type == kHypervisorLanfree) {
        const std::string& root = open_params.extra_storage_json;
        if (!root.empty()) {
            size_t slash = path.rfind('/');
            std::string candidate = root + (slash == std::string::npos ? path : path.substr(slash + 1));
            *out = ZvFile::FileExist(candidate) == 0 ? candidate : path;
        } else if (ZvFile::FileExist(path) == 0 || !IsRelativeName(path)) {
            *out = path;
        } else {
            *out = JoinPath(ZvUtil::DirName(open_params.disk_identity), path);
        }
        return 0;
    }
    if (open_params.hypervisor_type == kHypervisorNfsMapped && path.compare(0, 5, "nfs:/") == 0) {
        *out = ZvUtil::ReplaceStringAllDistinct(path, "nfs://" + open_params.storage_identity, "/sf/data");
        return 0;
    }
    *out = path;
    return 0;
}

// ---- header, writes, trivial answers ----

int VmLibvirtDiskDriver::GetDiskHeader(void* header) {
    if (header == nullptr) {
        return 4;
    }
    if (current_operator == nullptr) {
        return 3668;
    }
    int ret = current_operator->GetVdiskMeta(VM_DISK_META_QCOW_HEADER, header);
    if (ret != 0) {
        LogError(ret, "get header info error", __LINE__, __FUNCTION__);
    }
    return ret;
}

int VmLibvirtDiskDriver::WriteRawData(uint64_t offset, uint32_t len, const char* data) {
    if (current_operator == nullptr) {
        return 3668;
    }
    int ret = current_operator->WriteRawData(len, data, offset);
    if (ret != 0) {
        ZvLog::GetLogger()->WriteLocalLogNew(ZV_LOG_ERROR, ret, LOG_SOURCE, __LINE__, __FUNCTION__,
                                             "write raw data error, data_len: %s, offset: %s", ZvUtil::NumToStr(len),
                                             ZvUtil::NumToStr(offset));
    }
    return ret;
}

// Neither has anything to answer: saying so beats a success that fills nothing in.
int VmLibvirtDiskDriver::GetExMetaInfo(int, void*, void*) {
    return kNotSupported;
}

int VmLibvirtDiskDriver::GetSectorDataByNum(uint64_t, char**, uint32_t*) {
    return kNotSupported;
}

// ---- allocation queries ----

int VmLibvirtDiskDriver::GetDiskBitmap(ZvBitmap* bitmap, uint64_t* bit_count) {
    if (open_state != VM_DISK_OPEN_BACKUP) {
        LogError(kOpenModeError, "disk open mode error", __LINE__, __FUNCTION__);
        return kOpenModeError;
    }
    if (bitmap == nullptr || bit_count == nullptr || native_cluster_size == 0) {
        return 4;
    }
    const uint64_t size = top_header.size;
    const uint64_t count = size / native_cluster_size + (size % native_cluster_size != 0 ? 1 : 0);
    *bit_count = count;
    ZvBitmap built;
    int ret = built.Init(count);
    if (ret != 0) {
        LogError(ret, "initialize bitmap object error", __LINE__, __FUNCTION__);
        return ret;
    }
    VmDiskChainWalker walker = MakeWalker();
    std::vector<uint8_t> results(count < kBitmapChunk ? count : kBitmapChunk);
    for (uint64_t first = 0; first < count; first += results.size()) {
        uint64_t n = count - first < results.size() ? count - first : results.size();
        uint64_t failed = first;
        ret = walker.WalkRange(first, n, nullptr, results.data(), &failed);
        if (ret != 0) {
            LogWalkFailure(walker, kLogWholeDisk, ret, failed, count, native_cluster_size);
            built.Destroy();
            return ret;
        }
        for (uint64_t k = 0; k < n; ++k) {
            if ((results[k] & VmDiskChainWalker::kOutcomeMask) == VmDiskChainWalker::kAllocated) {
                built.Set(first + k);
            }
        }
    }
    *bitmap = built;
    return 0;
}

int VmLibvirtDiskDriver::GetClusterBitByClusterNumArray(const uint64_t* clusters, uint64_t count, ZvBitmap* bitmap,
                                                        uint64_t* bit_count) {
    if (open_state != VM_DISK_OPEN_BACKUP) {
        LogError(4, "disk open mode error", __LINE__, __FUNCTION__);
        return 4;
    }
    if (bitmap == nullptr || bit_count == nullptr || (clusters == nullptr && count != 0)) {
        return 4;
    }
    *bit_count = count;
    ZvBitmap built;
    int ret = built.Init(count);
    if (ret != 0) {
        LogError(ret, "initialize bitmap object error", __LINE__, __FUNCTION__);
        return ret;
    }
    VmDiskChainWalker walker = MakeWalker();
    std::vector<uint8_t> results(count);
    uint64_t failed = 0;
    ret = walker.WalkList(clusters, count, nullptr, results.data(), &failed);
    if (ret != 0) {
        LogWalkFailure(walker, kLogList, ret, failed, count, native_cluster_size);
        built.Destroy();
        return ret;
    }
    for (uint64_t p = 0; p < count; ++p) {
        if ((results[p] & VmDiskChainWalker::kOutcomeMask) == VmDiskChainWalker::kAllocated) {
            built.Set(p);
        }
    }
    *bitmap = built;
    return 0;
}

int VmLibvirtDiskDriver::WalkOneCluster(uint64_t cluster_num, uint8_t* result) {
    VmDiskChainWalker walker = MakeWalker();
    int ret = walker.WalkCluster(cluster_num, nullptr, result);
    if (ret != 0) {
        LogWalkFailure(walker, kLogOne, ret, cluster_num, 0, native_cluster_size);
    }
    return ret;
}

int VmLibvirtDiskDriver::GetClusterUsedByClusterNum(uint64_t cluster_num, int32_t* used) {
    if (open_state != VM_DISK_OPEN_BACKUP) {
        LogError(4, "disk open mode error", __LINE__, __FUNCTION__);
        return 4;
    }
    if (used == nullptr) {
        return 4;
    }
    uint8_t result = 0;
    int ret = WalkOneCluster(cluster_num, &result);
    if (ret != 0) {
        return ret;
    }
    *used = (result & VmDiskChainWalker::kOutcomeMask) == VmDiskChainWalker::kAllocated ? 1 : 2;
    return 0;
}

int VmLibvirtDiskDriver::GetOneDiskClusterIndexItemInternal(uint64_t cluster_num, uint8_t* item) {
    if (open_state != VM_DISK_OPEN_BACKUP) {
        LogError(4, "disk open mode error", __LINE__, __FUNCTION__);
        return 4;
    }
    if (item == nullptr) {
        return 4;
    }
    uint8_t result = 0;
    int ret = WalkOneCluster(cluster_num, &result);
    if (ret != 0) {
        return ret;
    }
    VmDiskChainWalker::ApplyToIndexItem(result, item);
    return 0;
}

int VmLibvirtDiskDriver::GetMutiDiskClusterIndexItemInternal(const uint64_t* clusters, uint64_t count, uint8_t** items,
                                                             uint64_t* item_count) {
    if (open_state != VM_DISK_OPEN_BACKUP) {
        LogError(4, "disk open mode error", __LINE__, __FUNCTION__);
        return 4;
    }
    if (clusters == nullptr || count == 0 || items == nullptr || item_count == nullptr) {
        return 4;
    }
    *item_count = count;
    char* block = nullptr;
    int ret = count > static_cast<uint64_t>(INT_MAX) ? 4 : ZvUtil::Malloc(static_cast<int>(count), &block);
    if (ret != 0) {
        std::string message =
            "errno: " + std::to_string(errno) + "," +
            ZvLog::CreateLogStr("allcoated the feature array error, size: %s", ZvUtil::NumToStr(count));
        LogError(ret, message, __LINE__, __FUNCTION__);
        return ret;
    }
    uint8_t* bytes = reinterpret_cast<uint8_t*>(block);
    VmDiskChainWalker walker = MakeWalker();
    uint64_t failed = 0;
    ret = walker.WalkList(clusters, count, nullptr, bytes, &failed);
    if (ret != 0) {
        LogWalkFailure(walker, kLogList, ret, failed, count, native_cluster_size);
        ZvUtil::Free(block);
        *items = nullptr;
        return ret;
    }
    // Walk results become index items in place.
    for (uint64_t p = 0; p < count; ++p) {
        uint8_t result = bytes[p];
        bytes[p] = 0;
        VmDiskChainWalker::ApplyToIndexItem(result, bytes + p);
    }
    *items = bytes;
    return 0;
}

// ---- data reads ----

int VmLibvirtDiskDriver::GetClusterDataByNum(uint64_t cluster_num, char** data, uint32_t* length) {
    if (open_state != VM_DISK_OPEN_BACKUP) {
        LogError(kOpenModeError, "disk open mode error", __LINE__, __FUNCTION__);
        return kOpenModeError;
    }
    if (data == nullptr || length == nullptr) {
        return 4;
    }
    char* buffer = nullptr;
    int ret = ZvUtil::Malloc(static_cast<int>(native_cluster_size), &buffer);
    if (ret != 0) {
        LogError(ret, "allocate the cluster data buffer error", __LINE__, __FUNCTION__);
        return ret;
    }
    ret = ReadChainCluster(current_operator, cluster_num, native_cluster_size, buffer);
    if (ret != 0) {
        ZvLog::GetLogger()->WriteLocalLogNew(
            ZV_LOG_ERROR, ret, LOG_SOURCE, __LINE__, __FUNCTION__,
            "read normal cluster error, disk_identity: %s, storage_identity: %s, "
            "storage_type: %s, cluster_num: %s, cluster_size: %s, "
            "min_cluster_size: %s",
            VmDiskLogText(open_params.disk_identity), VmDiskLogText(open_params.storage_identity),
            ZvUtil::NumToStr(open_params.storage_type), ZvUtil::NumToStr(cluster_num),
            ZvUtil::NumToStr(native_cluster_size), ZvUtil::NumToStr(min_chain_cluster_size));
        ZvUtil::Free(buffer);
        return ret;
    }
    *data = buffer;
    *length = native_cluster_size;
    return 0;
}

int VmLibvirtDiskDriver::GetClusterMd5byNum(uint64_t cluster_num, std::string* md5) {
    if (open_state != VM_DISK_OPEN_BACKUP) {
        LogError(kOpenModeError, "disk open mode error", __LINE__, __FUNCTION__);
        return kOpenModeError;
    }
    if (md5 == nullptr || native_cluster_size == 0) {
        return 4;
    }
    // One cluster buffer for every digest of the open, not one allocation per cluster.
    if (md5_scratch_.size() < native_cluster_size) {
        md5_scratch_.resize(native_cluster_size);
    }
    int ret = ReadChainCluster(current_operator, cluster_num, native_cluster_size, md5_scratch_.data());
    if (ret != 0) {
        LogError(ret, "get cluster data by number error", __LINE__, __FUNCTION__);
        return ret;
    }
    *md5 = ZvUtil::Md5(md5_scratch_.data(), static_cast<int>(native_cluster_size));
    return 0;
}

int VmLibvirtDiskDriver::GetMappedDataByOffset(uint64_t offset, uint32_t len, char* buf) {
    if (len == 0 || buf == nullptr) {
        return 4;
    }
    if (open_state != VM_DISK_OPEN_BACKUP) {
        return kOpenModeError;
    }
    // Whole clusters go straight into buf, several per read; only partial clusters at the
    // ends pass through a scratch cluster.
    int ret = ReadChainBytes(current_operator, offset, len, buf);
    if (ret != 0) {
        ZvLog::GetLogger()->WriteLocalLogNew(
            ZV_LOG_ERROR, ret, LOG_SOURCE, __LINE__, __FUNCTION__,
            "get cluster data by number error, block_num: %s, disk_id: %s, "
            "storage_id: %s, storage_type: %s, real_block_len: %s",
            ZvUtil::NumToStr(offset / native_cluster_size), VmDiskLogText(open_params.disk_identity),
            VmDiskLogText(open_params.storage_identity), ZvUtil::NumToStr(open_params.storage_type),
            ZvUtil::NumToStr(native_cluster_size));
    }
    return ret;
}
