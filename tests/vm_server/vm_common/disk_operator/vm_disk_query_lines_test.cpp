// The query entry points of the image-file and Ceph platforms, through every refusal: which
// code comes first when a call breaks several rules, and the exact line each one logs (the
// platforms' own texts, the query's values after the disk where the platform names them).

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>

#include "disk_operator/proxmox_disk_driver.h"
#include "disk_operator/vm_openstack_disk_driver.h"
#include "disk_operator/vm_raw_single_disk_operator.h"
#include "disk_operator/winhong_disk_driver.h"
#include "disk_operator/zstack_disk_driver.h"
#include "support/zv_test_log.h"
#include "zv_common/zv_bitmap.h"
#include "zv_common/zv_util.h"

namespace {

// A driver in a chosen state without a real open: its storage and, for "open", an image
// operator that was never initialised (so that every read of it fails).
template <class Driver>
class Placed : public Driver {
public:
    Placed(const std::string& disk, int32_t storage_type, bool open, int32_t disk_type = VM_DISK_TYPE_QCOW2) {
        this->open_params.disk_identity = disk;
        this->open_params.storage_identity = "pool-1";
        this->open_params.storage_type = storage_type;
        this->open_params.disk_type = disk_type;
        this->native_cluster_size = 65536;
        if (open) {
            this->open_state = VM_DISK_OPEN_BACKUP;
            this->current_operator = &idle_;
        }
    }
    ~Placed() override {
        this->current_operator = nullptr;
        this->open_state = VM_DISK_OPEN_CLOSED;
    }

private:
    VmRawSingleDiskOperator idle_;
};

struct Case {
    const char* what;
    std::function<int()> call;
    int want;
    std::vector<std::string> lines;  // each logged by the call, in this order
};

void Check(const zvtest::LogFolder& log, const Case& c) {
    SCOPED_TRACE(c.what);
    const size_t before = log.Text().size();
    EXPECT_EQ(c.want, c.call());
    const std::string added = log.Text().substr(before);
    size_t at = 0;
    for (const std::string& line : c.lines) {
        size_t found = added.find(line, at);
        ASSERT_NE(std::string::npos, found) << "missing: " << line << "\nlogged:\n" << added;
        at = found + line.size();
    }
    if (c.lines.empty()) {
        EXPECT_EQ("", added);
    }
}

const uint64_t kList[] = {0, 1};

zvtest::LogFolder& Log() {
    static zvtest::LogFolder log("querylinestest");
    return log;
}

TEST(VmDiskQueryLines, ZStackNamesTheQueryValuesInItsLines) {
    Placed<ZStackDiskDriver> closed("z-disk", VM_STORAGE_DIR, false);
    Placed<ZStackDiskDriver> closed_other("z-disk", VM_STORAGE_DISK, false);
    Placed<ZStackDiskDriver> open_other("z-disk", VM_STORAGE_DISK, true);
    Placed<ZStackDiskDriver> open_file("z-disk", VM_STORAGE_DIR, true);
    Placed<ZStackDiskDriver> closed_ceph("z-disk", VM_STORAGE_CEPH, false);
    ZvBitmap bitmap;
    uint64_t bits = 0;
    int32_t used = 0;
    uint8_t item = 0;
    uint8_t* items = nullptr;
    uint64_t item_count = 0;
    const std::string open_line = "disk open mode is invalid, vdi_uuid: z-disk, sr_uuid: pool-1, sr_type: 1, open_mode: 0";
    const std::string refused = "current backup system not support backup the disk in such storage, disk_uuid: z-disk, "
                                "storage_uuid: pool-1, storage_type: 5";
    const Case cases[] = {
        {"the open state before the arguments", [&] { return closed.GetDiskBitmap(nullptr, nullptr); }, 3673,
         {open_line}},
        {"the open line names the diff",
         [&] { return closed.GetDiffClusterBitByClusterNumArray("snap-1", kList, 2, &bitmap, &bits); }, 3673,
         {open_line + ", diff: snap-1"}},
        {"cluster reads test their arguments first", [&] { return closed.GetClusterDataByNum(0, nullptr, nullptr); },
         4, {}},
        {"items test the open in their back end",
         [&] { return closed.GetOneDiskClusterIndexItemInternal(3, &item); }, 4,
         {"disk open mode error",
          "get multiple disk cluster index item error, disk_uuid: z-disk, storage_uuid: pool-1, storage_type: 1, "
          "cluster_num: 3"}},
        {"changed items answer the open code",
         [&] { return closed.GetMutiDiffDiskClusterIndexItemInternal("snap-1", kList, 2, &items, &item_count); },
         3673,
         {"disk open mode error",
          "get multiple disk cluster index item error, disk_uuid: z-disk, storage_uuid: pool-1, storage_type: 1, "
          "cluster_num_size: 2"}},
        {"RBD items answer the open code", [&] { return closed_ceph.GetOneDiskClusterIndexItemInternal(3, &item); },
         3673, {"disk open mode error"}},
        {"an item of other storage", [&] { return closed_other.GetOneDiskClusterIndexItemInternal(3, &item); }, 3825,
         {refused}},
        {"a list of other storage",
         [&] { return open_other.GetClusterBitByClusterNumArray(kList, 2, &bitmap, &bits); }, 3825,
         {refused + ", array_count: 2"}},
        {"a changed flag of other storage",
         [&] { return open_other.GetDiffClusterUsedByClusterNum("snap-1", 7, &used); }, 3825,
         {refused + ", cluster_num: 7, diff_disk_identity: snap-1"}},
        {"an empty list", [&] { return open_file.GetClusterBitByClusterNumArray(kList, 0, &bitmap, &bits); }, 4, {}},
        {"a failed read", [&] { return open_file.GetClusterUsedByClusterNum(7, &used); }, 2,
         {"get vdisk's bitmap error, disk_uuid: z-disk, storage_uuid: pool-1, storage_type: 1, cluster_num: 7"}},
    };
    for (const Case& c : cases) {
        Check(Log(), c);
    }
}

TEST(VmDiskQueryLines, ProxmoxChecksArgumentsFirstAndPicksTheBackEndByStorage) {
    Placed<ProxmoxDiskDriver> closed("p-disk", VM_STORAGE_DIR, false);
    Placed<ProxmoxDiskDriver> open_other("p-disk", VM_STORAGE_DISK, true);
    Placed<ProxmoxDiskDriver> open_raw_volume("p-disk", VM_STORAGE_LOGICAL, true, VM_DISK_TYPE_RAW);
    Placed<ProxmoxDiskDriver> open_file("p-disk", VM_STORAGE_DIR, true);
    ZvBitmap bitmap;
    uint64_t bits = 0;
    int32_t used = 0;
    uint8_t item = 0;
    uint8_t* items = nullptr;
    uint64_t item_count = 0;
    const Case cases[] = {
        {"the arguments before the open state", [&] { return closed.GetDiskBitmap(nullptr, nullptr); }, 4, {}},
        {"not open", [&] { return closed.GetDiskBitmap(&bitmap, &bits); }, 3673,
         {"disk open mode is invalid, disk_identity: p-disk, storage_identity: pool-1, storage_type: 1, open_mode: 0"}},
        {"a flag of other storage", [&] { return open_other.GetClusterUsedByClusterNum(1, &used); }, 3297,
         {"not support current storage pool, storage pool type: 5"}},
        {"items of other storage",
         [&] { return open_other.GetMutiDiskClusterIndexItemInternal(kList, 2, &items, &item_count); }, 3825,
         {"current backup system not support backup the disk in such storage, disk_uuid: p-disk, "
          "storage_uuid: pool-1, storage_type: 5"}},
        {"a raw volume counts every cluster used, unread",
         [&] { return open_raw_volume.GetClusterUsedByClusterNum(1, &used) * 10 + used; }, 1, {}},
        {"a diff without a snapshot type",
         [&] { return open_file.GetDiffClusterUsedByClusterNum("snap-1", 1, &used); }, 4,
         {"invalid snapshot type of disk, disk_path: p-disk, diff: snap-1, snapshot_type: 0",
          "get vdisk's bitmap error, disk_uuid: p-disk, storage_uuid: pool-1, storage_type: 1"}},
        {"a failed item read", [&] { return open_file.GetOneDiskClusterIndexItemInternal(3, &item); }, 2,
         {"get one disk cluster index item error, disk_uuid: p-disk, storage_uuid: pool-1, storage_type: 1, "
          "cluster_num: 3"}},
    };
    for (const Case& c : cases) {
        Check(Log(), c);
    }
}

TEST(VmDiskQueryLines, WinhongTestsTheOpenFirstAndItemsAfterTheirStorage) {
    Placed<WinhongDiskDriver> closed("w-disk", VM_STORAGE_DIR, false);
    Placed<WinhongDiskDriver> closed_other("w-disk", VM_STORAGE_DISK, false);
    Placed<WinhongDiskDriver> open_file("w-disk", VM_STORAGE_DIR, true);
    ZvBitmap bitmap;
    uint64_t bits = 0;
    uint8_t item = 0;
    const std::string open_line = "disk open mode is invalid, vdi_uuid: w-disk, sr_uuid: pool-1, sr_type: 1, open_mode: 0";
    const Case cases[] = {
        {"the open state before the arguments", [&] { return closed.GetDiskBitmap(nullptr, nullptr); }, 3673,
         {open_line}},
        {"items test the open in their back end", [&] { return closed.GetOneDiskClusterIndexItemInternal(3, &item); },
         3673,
         {open_line,
          "get one disk cluster index item error, disk_uuid: w-disk, storage_uuid: pool-1, storage_type: 1, "
          "cluster_num: 3"}},
        {"an item of other storage is refused before the open test",
         [&] { return closed_other.GetOneDiskClusterIndexItemInternal(3, &item); }, 3825,
         {"current backup system not support backup the disk in such storage"}},
        {"an empty diff of the one changed item, not open",
         [&] { return closed.GetOneDiffDiskClusterIndexItemInternal("", 3, &item); }, 3673, {open_line}},
        {"an empty diff of the one changed item, open",
         [&] { return open_file.GetOneDiffDiskClusterIndexItemInternal("", 3, &item); }, 4,
         {"get multiple disk cluster index item error, disk_uuid: w-disk, storage_uuid: pool-1, storage_type: 1, "
          "cluster_num: 3"}},
        {"an empty list", [&] { return open_file.GetClusterBitByClusterNumArray(kList, 0, &bitmap, &bits); }, 4, {}},
    };
    for (const Case& c : cases) {
        Check(Log(), c);
    }
}

TEST(VmDiskQueryLines, OpenstackTestsTheOpenFirstWithTheChainLineAndLogsOnlyItsReadFailures) {
    Placed<VmOpenstackDiskDriver> closed("o-disk", VM_STORAGE_CEPH, false);
    Placed<VmOpenstackDiskDriver> open("o-disk", VM_STORAGE_CEPH, true);
    ZvBitmap bitmap;
    uint64_t bits = 0;
    int32_t used = 0;
    uint8_t item = 0;
    uint8_t* items = nullptr;
    uint64_t item_count = 0;
    char* data = nullptr;
    uint32_t length = 0;
    char buf[16] = {};
    std::string md5;
    const std::string open_line = "disk open mode error";
    const std::string walk_one = "get vdisk mapped cluster type by number error, cluster_num: ";
    // The idle operator offers no RBD diff walk (605) and fails every read (2).
    const Case cases[] = {
        {"the open state before the arguments", [&] { return closed.GetDiskBitmap(nullptr, nullptr); }, 3673,
         {open_line}},
        {"a changed map, not open", [&] { return closed.GetDiffDiskBitmap("", &bitmap, &bits); }, 3673, {open_line}},
        {"lists answer 4 when not open",
         [&] { return closed.GetClusterBitByClusterNumArray(kList, 2, &bitmap, &bits); }, 4, {open_line}},
        {"changed lists answer 4 when not open",
         [&] { return closed.GetDiffClusterBitByClusterNumArray("snap-1", kList, 2, &bitmap, &bits); }, 4,
         {open_line}},
        {"a flag, not open", [&] { return closed.GetClusterUsedByClusterNum(1, &used); }, 3673, {open_line}},
        {"a changed flag, not open", [&] { return closed.GetDiffClusterUsedByClusterNum("", 1, &used); }, 3673,
         {open_line}},
        {"a cluster read, not open", [&] { return closed.GetClusterDataByNum(0, nullptr, nullptr); }, 3673,
         {open_line}},
        {"a read into a buffer, not open", [&] { return closed.GetClusterDataInto(0, buf, 16, &length); }, 3673,
         {open_line}},
        {"a digest, not open", [&] { return closed.GetClusterMd5byNum(0, &md5); }, 3673, {open_line}},
        {"items need an image, not the backup open",
         [&] { return closed.GetOneDiskClusterIndexItemInternal(3, &item); }, 3668, {}},
        {"item lists need an image",
         [&] { return closed.GetMutiDiskClusterIndexItemInternal(kList, 2, &items, &item_count); }, 3668, {}},
        {"a byte read needs an image", [&] { return closed.GetMappedDataByOffset(0, 16, buf); }, 3668, {}},
        {"a write needs an image", [&] { return closed.WriteRawData(0, 16, buf); }, 3668, {}},
        {"a header needs an image", [&] { return closed.GetDiskHeader(buf); }, 3668, {}},
        {"missing outputs", [&] { return open.GetDiskBitmap(nullptr, &bits); }, 4, {}},
        {"an empty diff", [&] { return open.GetDiffDiskBitmap("", &bitmap, &bits); }, 4, {}},
        {"an empty list", [&] { return open.GetClusterBitByClusterNumArray(kList, 0, &bitmap, &bits); }, 4, {}},
        {"an empty changed list",
         [&] { return open.GetDiffClusterBitByClusterNumArray("snap-1", kList, 0, &bitmap, &bits); }, 4, {}},
        {"an empty diff of a list",
         [&] { return open.GetDiffClusterBitByClusterNumArray("", kList, 2, &bitmap, &bits); }, 4, {}},
        {"an empty diff of a flag", [&] { return open.GetDiffClusterUsedByClusterNum("", 1, &used); }, 4, {}},
        {"a read without outputs", [&] { return open.GetClusterDataByNum(0, nullptr, &length); }, 4, {}},
        {"a buffer too small for a cluster",
         [&] { return open.GetClusterDataInto(0, buf, 16, &length) * 1000000 + static_cast<int>(length); },
         4065536, {}},
        {"an empty diff of an item", [&] { return open.GetOneDiffDiskClusterIndexItemInternal("", 3, &item); }, 4, {}},
        {"an empty diff of item lists",
         [&] { return open.GetMutiDiffDiskClusterIndexItemInternal("", kList, 2, &items, &item_count); }, 4, {}},
        {"a failed size read", [&] { return open.GetDiskBitmap(&bitmap, &bits); }, 2,
         {"get virtual disk size error, disk_identity: o-disk"}},
        {"a failed flag walk", [&] { return open.GetClusterUsedByClusterNum(7, &used); }, 605, {walk_one + "7"}},
        {"a failed changed flag walk", [&] { return open.GetDiffClusterUsedByClusterNum("snap-1", 7, &used); },
         605, {walk_one + "7"}},
        {"a failed list walk names its window",
         [&] { return open.GetClusterBitByClusterNumArray(kList, 2, &bitmap, &bits); }, 605,
         {"get vdisk mapped cluster type by number error, i: 0, max_num: 2"}},
        {"a failed item walk", [&] { return open.GetOneDiskClusterIndexItemInternal(3, &item); }, 605,
         {walk_one + "3"}},
        {"a failed item list walk",
         [&] { return open.GetMutiDiffDiskClusterIndexItemInternal("snap-1", kList, 2, &items, &item_count); }, 605,
         {"get vdisk mapped cluster type by number error, i: 0, max_num: 2"}},
        {"a failed cluster read", [&] { return open.GetClusterDataByNum(0, &data, &length); }, 2,
         {"get cluster type, offset and data length by cluster_num error"}},
        {"a failed header read", [&] { return open.GetDiskHeader(buf); }, 2, {"get current disk type error"}},
        {"a failed write", [&] { return open.WriteRawData(5, 3, buf); }, 2,
         {"write raw data error, data_len: 3, offset: 5"}},
        {"extra metadata answers nothing, successfully", [&] { return open.GetExMetaInfo(1, nullptr, nullptr); }, 0,
         {}},
        {"a sector read answers nothing, successfully",
         [&] { return open.GetSectorDataByNum(0, &data, &length); }, 0, {}},
        {"a LUN map maps nothing", [&] { return open.LunMap("lun-1", VM_STORAGE_CEPH, "", &md5); }, 0, {}},
        {"a LUN unmap", [&] { return open.LunUnmap("lun-1", VM_STORAGE_CEPH, ""); }, 0, {}},
        {"the data length of a backup open", [&] { return static_cast<int>(open.ClusterDataLength()); }, 65536, {}},
        {"no data length when not open", [&] { return static_cast<int>(closed.ClusterDataLength()); }, 0, {}},
    };
    for (const Case& c : cases) {
        Check(Log(), c);
    }
}

}  // namespace
