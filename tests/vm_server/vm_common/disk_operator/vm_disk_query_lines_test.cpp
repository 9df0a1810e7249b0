// The query entry points of the image-file and Ceph platforms, through every refusal: which
// code comes first when a call breaks several rules, and the exact line each one logs (the
// platforms' own texts, the query's values after the disk where the platform names them).

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "disk_operator/fusion_compute_disk_driver.h"
#include "disk_operator/proxmox_disk_driver.h"
#include "disk_operator/vm_libvirt_disk_driver.h"
#include "disk_operator/vm_openstack_disk_driver.h"
#include "disk_operator/vm_ovirt_disk_driver.h"
#include "disk_operator/vm_raw_single_disk_operator.h"
#include "disk_operator/vm_vserver_block_disk_driver.h"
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
    // Writes the inherited state directly instead of opening a disk, so a test decides which
    // checks a query meets. With open false only the parameters and the cluster size are set, and
    // the lines expected below then print open mode 0. The disk type is qcow2 unless a test passes
    // another.
    Placed(const std::string& disk, int32_t storage_type, bool open, int32_t disk_type = VM_DISK_TYPE_QCOW2) {
        // The base class depends on the template parameter, so its members are found only through
        // this->.
        this->open_params.disk_identity = disk;
        this->open_params.storage_identity = "pool-1";
        this->open_params.storage_type = storage_type;
        this->open_params.disk_type = disk_type;
        // Set for closed drivers too. Offsets and requested sizes are measured against it: with
        // 65536, byte 196616 lies in cluster 3, and a read of 512 bytes is short.
        this->native_cluster_size = 65536;
        if (open) {
            // State and operator go together here: the state gets a query past the open test, and
            // the operator makes it fail at its first read. FailedFusionOpen sets the first
            // without the second.
            this->open_state = VM_DISK_OPEN_BACKUP;
            this->current_operator = &idle_;
        }
    }
    // Undoes the placed state before the driver's own destructor runs. Members of this class are
    // destroyed before the base, so a base destructor that looked at current_operator would
    // otherwise find idle_ already gone.
    ~Placed() override {
        this->current_operator = nullptr;
        this->open_state = VM_DISK_OPEN_CLOSED;
    }
    // Changed queries of Proxmox and libvirt choose their way by this type, and without one they
    // answer 4. A test that wants a diff to get further calls this before it runs its table.
    void SetSnapshotType(int32_t type) { this->open_params.snapshot_type = type; }

private:
    // The constructor stores this member's address in current_operator, so a copied driver would
    // still point into the one it was copied from. Build each Placed where it is used and do not
    // copy it.
    VmRawSingleDiskOperator idle_;
};

// One row of a table: a query, the code it must answer and the text it must log. Rows run in table
// order and share the drivers and outputs declared before the table, so a value written by one row
// is still there for the next.
struct Case {
    const char* what;
    // The lambdas capture by reference, so drivers and outputs have to outlive the table. Where an
    // output matters too, the call packs it into one number with the code, and only that number is
    // compared.
    std::function<int()> call;
    int want;
    // Fragments rather than whole lines: text before, between or after them is not compared. An
    // empty list is stricter, since it demands that the call log nothing.
    std::vector<std::string> lines;  // each logged by the call, in this order
};

// Runs one row: remembers the log's length, makes the call, compares its code and searches the
// text added since. The log comes in as an argument, so it exists before the query runs.
void Check(const zvtest::LogFolder& log, const Case& c) {
    // Failures in this helper would all point at the same few lines; the trace adds the row's name
    // to tell them apart.
    SCOPED_TRACE(c.what);
    // The log is shared by all tests here, so the lines of earlier rows stand before this offset
    // and cannot satisfy the present one.
    const size_t before = log.Text().size();
    EXPECT_EQ(c.want, c.call());
    const std::string added = log.Text().substr(before);
    size_t at = 0;
    for (const std::string& line : c.lines) {
        // The search resumes behind the previous match. That enforces the order and makes a
        // repeated fragment need a second occurrence: a row that lists "open disk error" twice
        // fails if it is logged once.
        size_t found = added.find(line, at);
        // A fatal failure leaves this function only, so the loops below still run the remaining
        // rows. Without the stop, npos plus the line's length would be a meaningless start for the
        // next search.
        ASSERT_NE(std::string::npos, found) << "missing: " << line << "\nlogged:\n" << added;
        at = found + line.size();
    }
    if (c.lines.empty()) {
        EXPECT_EQ("", added);
    }
}

// Two cluster numbers, 0 and 1. Rows for an empty list pass this same non-null pointer with a
// count of 0, so that only the count can cause the refusal.
const uint64_t kList[] = {0, 1};

// Built at the first call and kept until the program ends, so the tests write to one log whose
// text keeps growing. Code that looks at it takes the length first and reads from there.
zvtest::LogFolder& Log() {
    static zvtest::LogFolder log("querylinestest");
    return log;
}

// A closed driver given null outputs shows the order of the tests: a bitmap answers 3673 from the
// open test, a cluster read answers 4 from the argument test. For an item the storage comes before
// both, as closed_other answers 3825.
TEST(VmDiskQueryLines, ZStackNamesTheQueryValuesInItsLines) {
    Placed<ZStackDiskDriver> closed("z-disk", VM_STORAGE_DIR, false);
    // Closed and on storage without a back end at once: two rules are broken, and the answer shows
    // which is tested first. In the lines VM_STORAGE_DIR prints as type 1 and VM_STORAGE_DISK as
    // type 5.
    Placed<ZStackDiskDriver> closed_other("z-disk", VM_STORAGE_DISK, false);
    Placed<ZStackDiskDriver> open_other("z-disk", VM_STORAGE_DISK, true);
    Placed<ZStackDiskDriver> open_file("z-disk", VM_STORAGE_DIR, true);
    // The code of a closed item depends on the storage: on VM_STORAGE_DIR it is 4, here 3673,
    // although both log "disk open mode error".
    Placed<ZStackDiskDriver> closed_ceph("z-disk", VM_STORAGE_CEPH, false);
    ZvBitmap bitmap;
    uint64_t bits = 0;
    int32_t used = 0;
    uint8_t item = 0;
    uint8_t* items = nullptr;
    uint64_t item_count = 0;
    // Ends at the mode so that it also matches a longer line. The row with a diff appends the
    // rest, which pins that the diff follows directly after the mode.
    const std::string open_line = "disk open mode is invalid, vdi_uuid: z-disk, sr_uuid: pool-1, sr_type: 1, open_mode: 0";
    // The start shared by the refusals of other storage. The rows add each query's values after
    // the type: none for an item, the count for a list, the cluster and the diff for a changed
    // flag.
    const std::string refused = "current backup system not support backup the disk in such storage, disk_uuid: z-disk, "
                                "storage_uuid: pool-1, storage_type: 5";
    // Where a row gives two fragments, the back end logs its reason first and the driver then adds
    // a line with the disk and the cluster or count. The failed read answers 2, the idle
    // operator's code, so that query got through the open, storage and argument tests.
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

// A null output on a closed driver answers 4 here, and 3673 comes only once the outputs are valid,
// the reverse of ZStack's bitmaps. The code for other storage depends on the query: 3297 for a
// flag, 3825 for items.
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
    // The diff row logs two lines for one fault: snapshot type 0 is refused first, then the driver
    // reports the failed bitmap. The row relies on open_file having no snapshot type.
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
    // Breaks two rules at once, and 3825 shows that the storage is tested first. The driver closed
    // on VM_STORAGE_DIR passes that test, so its item query reaches the open test and answers
    // 3673.
    Placed<WinhongDiskDriver> closed_other("w-disk", VM_STORAGE_DISK, false);
    Placed<WinhongDiskDriver> open_file("w-disk", VM_STORAGE_DIR, true);
    ZvBitmap bitmap;
    uint64_t bits = 0;
    uint8_t item = 0;
    const std::string open_line = "disk open mode is invalid, vdi_uuid: w-disk, sr_uuid: pool-1, sr_type: 1, open_mode: 0";
    // The empty diff is asked twice to place its test: a closed driver answers 3673, so the open
    // comes first, and an open one answers 4. That refusal still logs the item line with cluster
    // 3, unlike the empty list, which answers 4 without a line.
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

// An RBD image open for backup whose cluster reads answer `code`, handing over `length` bytes
// (fewer than a cluster: a read that came back short).
template <class Driver>
class ShortReads : public Placed<Driver> {
public:
    // Places the driver as open, so its queries pass the open test and go on to the cluster read
    // below. Tests pair code 0 with length 512 for a short read, and code 2 with length 0 for a
    // failed one.
    ShortReads(const std::string& disk, int32_t storage_type, int code, uint32_t length)
        : Placed<Driver>(disk, storage_type, true), code_(code), length_(length) {}
    // Takes the place of the driver's own cluster read, so the byte and digest queries built on it
    // run without an RBD image. On success a block is allocated and handed over through data, and
    // its release is left to the caller; on failure data is not touched.
    int GetClusterDataByNum(uint64_t, char** data, uint32_t* length) override {
        *length = length_;
        // Malloc's own code is the answer, so a failed allocation would show up as a wrong code.
        // The bytes are not filled in, as the rows check codes and lengths, not content.
        return code_ != 0 ? code_ : ZvUtil::Malloc(static_cast<int>(length_), data);
    }

private:
    int code_;
    // Reported with a failing code as well, which is why the lines of failed reads carry
    // real_block_len: 0.
    uint32_t length_;
};

// A logged place begins with this path and ends with the function's name. Rows give the two as
// separate fragments, so what stands between them is not compared, and code can move within its
// source without breaking a row.
const char* const kWinhongSource = "../../../vm_server/vm_common/disk_operator/winhong_disk_driver:";
const char* const kZStackSource = "../../../vm_server/vm_common/disk_operator/zstack_disk_driver:";

// The cluster named is the byte offset divided by 65536, remainder dropped: 65536 gives cluster 1,
// and 3 * 65536 + 8 = 196616 gives cluster 3. A short read has its own code, 3835, although the
// read itself answered 0; a failed read passes on its code 2.
TEST(VmDiskQueryLines, RbdBytesAndDigestsReadWholeClustersAndNameTheFailedOne) {
    ShortReads<WinhongDiskDriver> winhong_short("w-disk", VM_STORAGE_RBD, 0, 512);
    ShortReads<WinhongDiskDriver> winhong_failed("w-disk", VM_STORAGE_RBD, 2, 0);
    ShortReads<ZStackDiskDriver> zstack_short("z-disk", VM_STORAGE_CEPH, 0, 512);
    ShortReads<ZStackDiskDriver> zstack_failed("z-disk", VM_STORAGE_CEPH, 2, 0);
    char buf[16];
    std::string md5;
    // Stops before the length, so each row states it: 512 for a short read, 0 for a failed one.
    const std::string winhong_tail = ", disk_id: w-disk, storage_id: pool-1, storage_type: 10, real_block_len: ";
    const std::string zstack_tail = ", disk_id: z-disk, storage_id: pool-1, storage_type: 14, real_block_len: ";
    // Winhong words the two faults differently, and its digest adds a line from GetClusterMd5byNum
    // after the one from ReadRbdCluster. ZStack uses one text for both, so there only the code and
    // the logged length tell a short read from a failed one.
    const Case cases[] = {
        {"Winhong bytes of a short cluster", [&] { return winhong_short.GetMappedDataByOffset(65536, 16, buf); },
         3835,
         {"block length is invalid, block_num: 1" + winhong_tail + "512. " + kWinhongSource, ":ReadRbdCluster\n"}},
        {"Winhong bytes of a failed cluster read",
         [&] { return winhong_failed.GetMappedDataByOffset(3 * 65536 + 8, 16, buf); }, 2,
         {"get cluster data by number error, block_num: 3" + winhong_tail + "0. " + kWinhongSource,
          ":ReadRbdCluster\n"}},
        {"Winhong digest of a short cluster", [&] { return winhong_short.GetClusterMd5byNum(2, &md5); }, 3835,
         {"block length is invalid, block_num: 2" + winhong_tail + "512. " + kWinhongSource, ":ReadRbdCluster\n",
          std::string("get cluster data by number error.. ") + kWinhongSource, ":GetClusterMd5byNum\n"}},
        {"ZStack bytes of a short cluster", [&] { return zstack_short.GetMappedDataByOffset(65536, 16, buf); }, 3835,
         {"get cluster data by number error, block_num: 1" + zstack_tail + "512. " + kZStackSource,
          ":GetMappedDataByOffset\n"}},
        {"ZStack bytes of a failed cluster read",
         [&] { return zstack_failed.GetMappedDataByOffset(3 * 65536 + 8, 16, buf); }, 2,
         {"get cluster data by number error, block_num: 3" + zstack_tail + "0. " + kZStackSource,
          ":GetMappedDataByOffset\n"}},
    };
    for (const Case& c : cases) {
        Check(Log(), c);
    }
}

// A list of index items answered, the sum of its items after the code (the block freed).
int ItemsAnswer(int ret, uint8_t* items, uint64_t count) {
    // The sum shares one number with the code: code 0 with items 1 and 0 gives 1, and code 2 gives
    // 200.
    int sum = 0;
    // After a failure the pointer and the count may be left over from an earlier row, so they are
    // used only with code 0.
    if (ret == 0 && items != nullptr) {
        for (uint64_t i = 0; i < count; ++i) {
            sum += items[i];
        }
        // After a successful query the list is the caller's to release, so it goes here, once the
        // last item has been added.
        ZvUtil::Free(items);
    }
    return ret * 100 + sum;
}

// The closing colon matters: without it this path would also match the start of
// kLibvirtDiffSource, and a row could not tell which of the two sources logged a line.
const char* const kLibvirtSource = "../../../vm_server/vm_common/disk_operator/vm_libvirt_disk_driver:";
const char* const kLibvirtDiffSource = "../../../vm_server/vm_common/disk_operator/vm_libvirt_disk_driver_diff:";
const char* const kOvirtSource = "../../../vm_server/vm_common/disk_operator/vm_ovirt_disk_driver:";

// One closed disk gives different codes by query: 3673 for the bitmap, 4 for a list, a flag or an
// item. Changed queries split again by snapshot kind; a closed changed bitmap answers 3673 for
// internal snapshots and 4 for external ones. A change that makes these codes uniform fails here.
TEST(VmDiskQueryLines, LibvirtTestsTheOpenWithCodesOfEachQueryAndSnapshotKind) {
    // Has no snapshot type. Its changed bitmap answers 4 with the snapshot type line although the
    // driver is closed as well, so the type is tested before the open.
    Placed<VmLibvirtDiskDriver> closed("l-disk", VM_STORAGE_DIR, false);
    Placed<VmLibvirtDiskDriver> closed_internal("l-disk", VM_STORAGE_DIR, false);
    closed_internal.SetSnapshotType(VM_SNAPSHOT_INTERNAL);
    Placed<VmLibvirtDiskDriver> closed_external("l-disk", VM_STORAGE_DIR, false);
    closed_external.SetSnapshotType(VM_SNAPSHOT_EXTERNAL);
    // The open drivers reach what lies behind the open test: an empty diff answers 4 without a
    // line, and a walk through the image fails with 2.
    Placed<VmLibvirtDiskDriver> open_internal("l-disk", VM_STORAGE_DIR, true);
    open_internal.SetSnapshotType(VM_SNAPSHOT_INTERNAL);
    Placed<VmLibvirtDiskDriver> open_external("l-disk", VM_STORAGE_DIR, true);
    open_external.SetSnapshotType(VM_SNAPSHOT_EXTERNAL);
    ZvBitmap bitmap;
    uint64_t bits = 0;
    int32_t used = 0;
    uint8_t item = 0;
    uint8_t* items = nullptr;
    uint64_t item_count = 0;
    const std::string mode_error = std::string("disk open mode error. ") + kLibvirtSource;
    // Expected from the changed bitmap, list and item list of internal snapshots, out of the diff
    // source. The changed flag and single item of the same kind log mode_error instead.
    const std::string not_backup = std::string("current open mode is not backup, current_mode: 0. ") + kLibvirtDiffSource;
    // Two rows with a count of 0 end in 4 for different reasons. For internal items the count is
    // refused as an argument, before the open test and without a line. For an external changed
    // list it gets as far as making the bitmap, and that failure is logged.
    const Case cases[] = {
        {"the open state before the arguments", [&] { return closed.GetDiskBitmap(nullptr, nullptr); }, 3673,
         {mode_error}},
        {"a closed list", [&] { return closed.GetClusterBitByClusterNumArray(kList, 2, &bitmap, &bits); }, 4,
         {mode_error}},
        {"a closed flag", [&] { return closed.GetClusterUsedByClusterNum(1, &used); }, 4, {mode_error}},
        {"a closed item", [&] { return closed.GetOneDiskClusterIndexItemInternal(3, &item); }, 4, {mode_error}},
        {"closed items", [&] { return closed.GetMutiDiskClusterIndexItemInternal(kList, 2, &items, &item_count); }, 4,
         {mode_error}},
        {"a diff without a snapshot type",
         [&] { return closed.GetDiffDiskBitmap("snap-1", &bitmap, &bits); }, 4,
         {std::string("invalid snapshot type of disk, disk_path: l-disk, diff: snap-1, snapshot_type: 0. ") +
          kLibvirtDiffSource}},
        {"a changed item without a snapshot type, arguments first",
         [&] { return closed.GetOneDiffDiskClusterIndexItemInternal("", 3, &item); }, 4, {}},
        {"internal: a closed bitmap", [&] { return closed_internal.GetDiffDiskBitmap("snap-1", &bitmap, &bits); },
         3673, {not_backup}},
        {"internal: a closed list",
         [&] { return closed_internal.GetDiffClusterBitByClusterNumArray("snap-1", kList, 2, &bitmap, &bits); }, 3673,
         {not_backup}},
        {"internal: a closed flag", [&] { return closed_internal.GetDiffClusterUsedByClusterNum("snap-1", 1, &used); },
         3673, {mode_error}},
        {"internal: a closed item",
         [&] { return closed_internal.GetOneDiffDiskClusterIndexItemInternal("snap-1", 3, &item); }, 3673,
         {mode_error}},
        {"internal: an empty list is an argument",
         [&] { return closed_internal.GetMutiDiffDiskClusterIndexItemInternal("snap-1", kList, 0, &items, &item_count); },
         4, {}},
        {"internal: closed items",
         [&] { return closed_internal.GetMutiDiffDiskClusterIndexItemInternal("snap-1", kList, 2, &items, &item_count); },
         3673, {not_backup}},
        {"internal: an empty diff after the open", [&] { return open_internal.GetDiffDiskBitmap("", &bitmap, &bits); },
         4, {}},
        {"internal: an empty diff of a flag after the open",
         [&] { return open_internal.GetDiffClusterUsedByClusterNum("", 1, &used); }, 4, {}},
        {"external: a closed bitmap", [&] { return closed_external.GetDiffDiskBitmap("snap-1", &bitmap, &bits); }, 4,
         {mode_error}},
        {"external: a closed list",
         [&] { return closed_external.GetDiffClusterBitByClusterNumArray("snap-1", kList, 2, &bitmap, &bits); }, 4,
         {mode_error}},
        {"external: a closed flag", [&] { return closed_external.GetDiffClusterUsedByClusterNum("snap-1", 1, &used); },
         3673, {mode_error}},
        {"external: a closed item",
         [&] { return closed_external.GetOneDiffDiskClusterIndexItemInternal("snap-1", 3, &item); }, 3673,
         {mode_error}},
        {"external: closed items",
         [&] { return closed_external.GetMutiDiffDiskClusterIndexItemInternal("snap-1", kList, 2, &items, &item_count); },
         4, {mode_error}},
        {"external: an empty changed list makes no bitmap",
         [&] { return open_external.GetDiffClusterBitByClusterNumArray("snap-1", kList, 0, &bitmap, &bits); }, 4,
         {std::string("initialize bitmap object error. ") + kLibvirtSource}},
        {"a failed walk of a flag", [&] { return open_external.GetClusterUsedByClusterNum(7, &used); }, 2,
         {std::string("get vdisk mapped cluster type by number error, cluster_num: 7. ") + kLibvirtSource}},
        {"a failed walk of items",
         [&] { return open_external.GetMutiDiskClusterIndexItemInternal(kList, 2, &items, &item_count); }, 2,
         {std::string("get vdisk mapped cluster type by number error, i: 0, max_num: 2. ") + kLibvirtSource}},
    };
    for (const Case& c : cases) {
        Check(Log(), c);
    }
}

// A diff equal to disk_identity answers zeros with code 0. A read of the idle operator would have
// failed with 2, so the image is not touched for it. A closed flag answers 3673 here, where
// libvirt answers 4.
TEST(VmDiskQueryLines, OvirtTestsTheOpenFirstAndAnswersADiffAtTheDiskUnchanged) {
    Placed<VmOvirtDiskDriver> closed("o-disk", VM_STORAGE_DIR, false);
    Placed<VmOvirtDiskDriver> open_file("o-disk", VM_STORAGE_DIR, true);
    ZvBitmap bitmap;
    uint64_t bits = 0;
    int32_t used = 0;
    uint8_t item = 0;
    uint8_t* items = nullptr;
    uint64_t item_count = 0;
    // Includes the source because libvirt logs the same words; the path shows which platform wrote
    // the line.
    const std::string mode_error = std::string("disk open mode error. ") + kOvirtSource;
    // The walk of listed items fails at its first step, so its line names i: 0 of the two clusters
    // in kList. The changed list with a count of 0 fails earlier, while its bitmap is being made.
    const Case cases[] = {
        {"the open state before the arguments", [&] { return closed.GetDiskBitmap(nullptr, nullptr); }, 3673,
         {mode_error}},
        {"a closed list", [&] { return closed.GetClusterBitByClusterNumArray(kList, 2, &bitmap, &bits); }, 4,
         {mode_error}},
        {"a closed flag", [&] { return closed.GetClusterUsedByClusterNum(1, &used); }, 3673, {mode_error}},
        {"a closed item", [&] { return closed.GetOneDiskClusterIndexItemInternal(3, &item); }, 4, {mode_error}},
        {"closed items", [&] { return closed.GetMutiDiskClusterIndexItemInternal(kList, 2, &items, &item_count); }, 4,
         {mode_error}},
        {"a closed changed bitmap", [&] { return closed.GetDiffDiskBitmap("snap-1", &bitmap, &bits); }, 3673,
         {mode_error}},
        {"a closed changed list",
         [&] { return closed.GetDiffClusterBitByClusterNumArray("snap-1", kList, 2, &bitmap, &bits); }, 4,
         {mode_error}},
        {"a closed changed flag", [&] { return closed.GetDiffClusterUsedByClusterNum("snap-1", 1, &used); }, 3673,
         {mode_error}},
        {"a closed changed item, the open before the arguments",
         [&] { return closed.GetOneDiffDiskClusterIndexItemInternal("", 3, &item); }, 3673, {mode_error}},
        {"closed changed items",
         [&] { return closed.GetMutiDiffDiskClusterIndexItemInternal("snap-1", kList, 2, &items, &item_count); }, 4,
         {mode_error}},
        {"an empty diff of a changed item", [&] { return open_file.GetOneDiffDiskClusterIndexItemInternal("", 3, &item); },
         4, {}},
        {"a changed item against the disk itself, unread",
         [&] {
             // Cleared because earlier rows pass the same variable, so the expected zero does not
             // depend on them.
             item = 0;
             return open_file.GetOneDiffDiskClusterIndexItemInternal("o-disk", 3, &item) * 10 + item;
         },
         0, {}},
        {"changed items against the disk itself, unread",
         [&] {
             // Cleared so that ItemsAnswer cannot sum or free a pointer left by an earlier row.
             items = nullptr;
             // The code is stored first because the order in which arguments are evaluated is not
             // fixed: in one nested call, items and item_count could be read before the query had
             // set them.
             int ret = open_file.GetMutiDiffDiskClusterIndexItemInternal("o-disk", kList, 2, &items, &item_count);
             return ItemsAnswer(ret, items, item_count);
         },
         0, {}},
        {"an empty changed list makes no bitmap",
         [&] { return open_file.GetDiffClusterBitByClusterNumArray("snap-1", kList, 0, &bitmap, &bits); }, 4,
         {std::string("initialize bitmap object error. ") + kOvirtSource}},
        {"a failed walk of a flag", [&] { return open_file.GetClusterUsedByClusterNum(7, &used); }, 2,
         {std::string("get vdisk mapped cluster type by number error, cluster_num: 7. ") + kOvirtSource}},
        {"a failed walk of changed items",
         [&] { return open_file.GetMutiDiffDiskClusterIndexItemInternal("snap-1", kList, 2, &items, &item_count); }, 2,
         {std::string("get vdisk mapped cluster type by number error, i: 0, max_num: 2. ") + kOvirtSource}},
    };
    for (const Case& c : cases) {
        Check(Log(), c);
    }
}

const char* const kVServerSource = "../../../vm_server/vm_common/disk_operator/vm_vserver_block_disk_driver:";

// VServer answers 1 for a closed bitmap or list, but 3673 for a closed cluster read, digest or
// byte read. Changed queries answer 3671 and item queries 3146 in these rows whatever the state
// and arguments, as those with a closed driver, an empty diff or a null output show.
TEST(VmDiskQueryLines, VServerAnswersEveryClusterUsedAndKeepsNoChangesOrItems) {
    Placed<VmVServerBlockDiskDriver> closed("v-disk", VM_STORAGE_LOGICAL, false, VM_DISK_TYPE_RAW);
    Placed<VmVServerBlockDiskDriver> open("v-disk", VM_STORAGE_LOGICAL, true, VM_DISK_TYPE_RAW);
    ZvBitmap bitmap;
    uint64_t bits = 0;
    int32_t used = 0;
    uint8_t item = 0;
    uint8_t* items = nullptr;
    uint64_t item_count = 0;
    char* data = nullptr;
    uint32_t length = 0;
    std::string md5;
    const char one = 'x';
    // Cluster data and its digest both read the whole of cluster 0, hence 65536 bytes at offset 0;
    // the digest then adds a line of its own.
    const std::string failed_read = "read data from block disk error, path: v-disk, size: 65536, offset: 0";
    // Cluster UINT64_MAX is refused with 4 and no line, as its offset, the number times 65536,
    // does not fit in 64 bits. Cluster 0 passes and fails in the read with 2. An empty list fails
    // at the open test on a closed disk, and only while making the bitmap on an open one.
    const Case cases[] = {
        {"bitmaps test the open state first", [&] { return closed.GetDiskBitmap(nullptr, nullptr); }, 1,
         {"disk open mode error, mode: 0"}},
        {"a list tests the open state first",
         [&] { return closed.GetClusterBitByClusterNumArray(kList, 2, &bitmap, &bits); }, 1,
         {"disk open mode error, mode: 0"}},
        {"the open-state line names the query",
         [&] { return closed.GetClusterBitByClusterNumArray(kList, 2, &bitmap, &bits); }, 1,
         {std::string("disk open mode error, mode: 0. ") + kVServerSource, ":GetClusterBitByClusterNumArray"}},
        {"the arguments of an open bitmap", [&] { return open.GetDiskBitmap(&bitmap, nullptr); }, 4, {}},
        {"the size of a bitmap", [&] { return open.GetDiskBitmap(&bitmap, &bits); }, 2,
         {"get virtual disk size error, disk_identity: v-disk"}},
        {"a failed size is one line, naming the query",
         [&] {
             // Check looks for fragments and would accept a second line, so this row measures the
             // log itself and counts line ends. The expected 21 is code 2 and one line.
             const size_t before = Log().Text().size();
             const int ret = open.GetDiskBitmap(&bitmap, &bits);
             const std::string added = Log().Text().substr(before);
             return ret * 10 + static_cast<int>(std::count(added.begin(), added.end(), '\n'));
         },
         21,
         {std::string("get virtual disk size error, disk_identity: v-disk. ") + kVServerSource, ":GetDiskBitmap\n"}},
        {"an empty list has no bitmap",
         [&] { return open.GetClusterBitByClusterNumArray(kList, 0, &bitmap, &bits) * 10 + static_cast<int>(bits); },
         40, {std::string("initialize bitmap object error. ") + kVServerSource, ":GetClusterBitByClusterNumArray\n"}},
        {"an empty list of a closed disk", [&] { return closed.GetClusterBitByClusterNumArray(kList, 0, &bitmap, &bits); },
         1, {"disk open mode error, mode: 0"}},
        {"a list of every cluster used",
         [&] {
             // Three results share one number: code 0, two used clusters and both bits set give 0
             // * 100 + 2 * 10 + 1 = 21.
             int ret = open.GetClusterBitByClusterNumArray(kList, 2, &bitmap, &bits);
             ret = ret * 100 + static_cast<int>(bits) * 10 + (bitmap.Test(0) && bitmap.Test(1) ? 1 : 0);
             // Releases the bits once they have been tested, as the same bitmap is passed to later
             // rows.
             bitmap.Destroy();
             return ret;
         },
         21, {}},
        {"the used flag is answered unread", [&] { return closed.GetClusterUsedByClusterNum(7, &used) * 10 + used; },
         1, {}},
        {"the used flag's argument", [&] { return open.GetClusterUsedByClusterNum(7, nullptr); }, 4, {}},
        {"the used flag of a closed disk's argument", [&] { return closed.GetClusterUsedByClusterNum(7, nullptr); }, 4,
         {}},
        {"no changed bitmap", [&] { return open.GetDiffDiskBitmap("snap-1", &bitmap, &bits); }, 3671, {}},
        {"no changed list",
         [&] { return closed.GetDiffClusterBitByClusterNumArray("snap-1", kList, 2, &bitmap, &bits); }, 3671, {}},
        {"no changed flag", [&] { return open.GetDiffClusterUsedByClusterNum("", 7, nullptr); }, 3671, {}},
        {"no item", [&] { return open.GetOneDiskClusterIndexItemInternal(3, &item); }, 3146, {}},
        {"no item list", [&] { return closed.GetMutiDiskClusterIndexItemInternal(kList, 2, &items, &item_count); },
         3146, {}},
        {"no changed item", [&] { return open.GetOneDiffDiskClusterIndexItemInternal("snap-1", 3, nullptr); }, 3146,
         {}},
        {"no changed item list",
         [&] { return open.GetMutiDiffDiskClusterIndexItemInternal("snap-1", kList, 2, &items, &item_count); }, 3146,
         {}},
        {"cluster data tests the open state first", [&] { return closed.GetClusterDataByNum(0, nullptr, nullptr); },
         3673, {"disk open mode error"}},
        {"the arguments of cluster data", [&] { return open.GetClusterDataByNum(0, &data, nullptr); }, 4, {}},
        {"a cluster past every offset", [&] { return open.GetClusterDataByNum(UINT64_MAX, &data, &length); }, 4, {}},
        {"a failed cluster read", [&] { return open.GetClusterDataByNum(0, &data, &length); }, 2, {failed_read}},
        {"a digest tests the open state first", [&] { return closed.GetClusterMd5byNum(0, nullptr); }, 3673,
         {"disk open mode error"}},
        {"the argument of a digest", [&] { return open.GetClusterMd5byNum(0, nullptr); }, 4, {}},
        {"a failed digest read", [&] { return open.GetClusterMd5byNum(0, &md5); }, 2,
         {failed_read, "get cluster data by number error"}},
        {"bytes test the open state first", [&] { return closed.GetMappedDataByOffset(0, 0, nullptr); }, 3673,
         {"disk open mode error"}},
        {"a write with nothing open", [&] { return closed.WriteRawData(0, 1, &one); }, 3668, {}},
        {"a failed write", [&] { return open.WriteRawData(0, 1, &one); }, 2,
         {"write raw data error, data_len: 1, offset: 0"}},
        {"it declares writes alone",
         [&] {
             // Each flag has its own power of two, so the sum names the exact set: 1 is write
             // alone. The closed driver is asked, since the declaration needs no open disk.
             const VmDiskDriverCapabilities c = closed.Capabilities();
             return c.write + 2 * c.internal_diff + 4 * c.external_diff + 8 * c.lun_map + 16 * c.extra_meta +
                    32 * c.sector_read;
         },
         1, {}},
    };
    for (const Case& c : cases) {
        Check(Log(), c);
    }
}

// An open that failed after it set the open state: no image operator.
class FailedFusionOpen : public Placed<FusionComputeDiskDriver> {
public:
    // Passing false leaves idle_ unattached, and then only the state is raised. A flag query goes
    // by the state and still reaches its back end, which answers 4, while a digest is refused with
    // 3673 as if the disk were closed.
    FailedFusionOpen() : Placed<FusionComputeDiskDriver>("f-disk", 20, false) { this->open_state = VM_DISK_OPEN_BACKUP; }
};

// Flags and items are answered from a loaded bitmap, which no driver in this test has. Once such a
// query is past the argument, open and storage tests, it therefore ends in 4, with "params is
// invalid" as its first line.
TEST(VmDiskQueryLines, FusionComputeChecksArgumentsFirstAndAnswersFromItsBitmapVolume) {
    // The one storage type in this test that has a back end. VM_STORAGE_DIR is refused, with 3297
    // for a flag or a changed list and with 3825 for items.
    const int32_t kVolumeStorage = 20;
    Placed<FusionComputeDiskDriver> closed("f-disk", kVolumeStorage, false);
    Placed<FusionComputeDiskDriver> open("f-disk", kVolumeStorage, true);
    Placed<FusionComputeDiskDriver> open_other("f-disk", VM_STORAGE_DIR, true);
    FailedFusionOpen failed;
    ZvBitmap bitmap;
    uint64_t bits = 0;
    int32_t used = 0;
    uint8_t item = 0;
    uint8_t* items = nullptr;
    uint64_t item_count = 0;
    char* data = nullptr;
    uint32_t length = 0;
    std::string md5;
    char byte = 0;
    const char one = 'x';
    const std::string open_line =
        "disk open mode is invalid, disk_identity: f-disk, storage_identity: pool-1, storage_type: 20, open_mode: 0";
    // Comes last, after the back end's own lines; the cluster number is looked for in the line
    // before it.
    const std::string bitmap_line = "get vdisk's bitmap error, disk_uuid: f-disk, storage_uuid: pool-1, storage_type: 20";
    // Stops before the flag's value, which is therefore not compared.
    const std::string no_bitmap = "params is invalid, set_flag: ";
    // An empty list and an empty diff both answer 4, but the list is passed on and fails in the
    // back end, leaving bitmap_line, while the diff is refused at once without a line. A write
    // with nothing open answers 2, where VServer answers 3668.
    const Case cases[] = {
        {"the arguments before the open state", [&] { return closed.GetDiskBitmap(nullptr, nullptr); }, 4, {}},
        {"not open", [&] { return closed.GetDiskBitmap(&bitmap, &bits); }, 3673, {open_line}},
        {"items test the open", [&] { return closed.GetOneDiskClusterIndexItemInternal(3, &item); }, 3673,
         {open_line}},
        {"a flag of other storage", [&] { return open_other.GetClusterUsedByClusterNum(1, &used); }, 3297,
         {"not support current storage pool, storage pool type: 1"}},
        {"a changed list of other storage",
         [&] { return open_other.GetDiffClusterBitByClusterNumArray("snap-1", kList, 2, &bitmap, &bits); }, 3297,
         {"not support current storage pool, storage pool type: 1"}},
        {"items of other storage",
         [&] { return open_other.GetMutiDiskClusterIndexItemInternal(kList, 2, &items, &item_count); }, 3825,
         {"current backup system not support backup the disk in such storage, disk_uuid: f-disk, "
          "storage_uuid: pool-1, storage_type: 1"}},
        {"a flag without a loaded bitmap", [&] { return open.GetClusterUsedByClusterNum(7, &used); }, 4,
         {no_bitmap, "check block is need to set or not, cluster_num: 7", bitmap_line}},
        {"a changed flag without a loaded bitmap",
         [&] { return open.GetDiffClusterUsedByClusterNum("snap-1", 7, &used); }, 4,
         {no_bitmap, "check block is need to set or not, cluster_num: 7", bitmap_line}},
        {"an empty list fails in the back end",
         [&] { return open.GetClusterBitByClusterNumArray(kList, 0, &bitmap, &bits); }, 4, {bitmap_line}},
        {"a changed diff must be named", [&] { return open.GetDiffDiskBitmap("", &bitmap, &bits); }, 4, {}},
        {"an item without a loaded bitmap", [&] { return open.GetOneDiskClusterIndexItemInternal(3, &item); }, 4,
         {no_bitmap, "get one disk cluster index item error, disk_uuid: f-disk, storage_uuid: pool-1, "
                     "storage_type: 20, cluster_num: 3"}},
        {"the one changed item names one item",
         [&] { return open.GetOneDiffDiskClusterIndexItemInternal("snap-1", 3, &item); }, 4,
         {no_bitmap, "get one disk cluster index item error, disk_uuid: f-disk, storage_uuid: pool-1, "
                     "storage_type: 20, cluster_num: 3"}},
        {"a changed item list",
         [&] { return open.GetMutiDiffDiskClusterIndexItemInternal("snap-1", kList, 2, &items, &item_count); }, 4,
         {no_bitmap, "get multiple disk cluster index item error, disk_uuid: f-disk, storage_uuid: pool-1, "
                     "storage_type: 20, cluster_num_size: 2"}},
        {"a failed open still answers from its back end", [&] { return failed.GetClusterUsedByClusterNum(7, &used); },
         4, {no_bitmap, bitmap_line}},
        {"a failed open reads nothing", [&] { return failed.GetClusterMd5byNum(0, &md5); }, 3673,
         {"disk open mode error"}},
        {"cluster reads test their arguments first", [&] { return closed.GetClusterDataByNum(0, nullptr, nullptr); },
         4, {}},
        {"digests test their argument first", [&] { return closed.GetClusterMd5byNum(0, nullptr); }, 4, {}},
        {"a cluster read, not open", [&] { return closed.GetClusterDataByNum(0, &data, &length); }, 3673,
         {"disk open mode error"}},
        {"bytes, not open", [&] { return closed.GetMappedDataByOffset(0, 1, &byte); },
         3673, {}},
        {"a write with nothing open", [&] { return closed.WriteRawData(0, 1, &one); }, 2, {}},
        {"a failed write", [&] { return open.WriteRawData(0, 1, &one); }, 2,
         {"write raw data error, data_len: 1, offset: 0"}},
        {"it declares writes, extra metadata and sector reads",
         [&] {
             // The expected 49 is 1 + 16 + 32: write, extra_meta and sector_read. It agrees with
             // the 0 that CheckExtraAnswers expects from this driver for both extra queries.
             const VmDiskDriverCapabilities c = closed.Capabilities();
             return c.write + 2 * c.internal_diff + 4 * c.external_diff + 8 * c.lun_map + 16 * c.extra_meta +
                    32 * c.sector_read;
         },
         49, {}},
    };
    for (const Case& c : cases) {
        Check(Log(), c);
    }
}

// Three codes stand for a disk that is not open. Bitmaps, flags, cluster reads and digests answer
// 3673 with a line, lists answer 4 with the same line, and items, byte reads, writes and headers,
// which need an image operator, answer 3668 silently.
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
    // Smaller than a cluster, so reading cluster 0 into it is refused with 4 while the length
    // gives the size needed. That row expects 4 * 1000000 + 65536 = 4065536.
    char buf[16] = {};
    // Exactly one cluster long, so it passes the size test that refuses buf, and its row reaches
    // the failing read.
    std::vector<char> cluster(65536);
    std::string md5;
    const std::string open_line = "disk open mode error";
    // Stops before the number: rows append 7 for a flag and 3 for an item. Walks over a list log a
    // different text, with an index and a limit instead of one cluster.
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
        {"a failed changed map size read", [&] { return open.GetDiffDiskBitmap("snap-1", &bitmap, &bits); }, 2,
         {"get virtual disk size error, disk_identity: o-disk"}},
        {"a failed read into a cluster buffer",
         [&] { return open.GetClusterDataInto(0, cluster.data(), 65536, &length); }, 2,
         {"get cluster type, offset and data length by cluster_num error"}},
        {"a failed byte read", [&] { return open.GetMappedDataByOffset(0, 16, buf); }, 2,
         {"get mapped data by offset error, data_len: 16, orig_offset: 0"}},
        {"a listed read announced to a closed disk", [&] {
             // The announcement gives no result to compare, so the row checks that a closed driver
             // accepts it and logs nothing.
             closed.WillReadClusters(0, kList, 2);
             return 0;
         },
         0, {}},
    };
    for (const Case& c : cases) {
        Check(Log(), c);
    }
}

// The requested-size forms over a native query that fails: each line names the requested and
// the native cluster in the order of its own loop, and the diff where the form has one.
// A disk whose size is known (1 MiB) but whose image reads fail.
class SizedProxmox : public Placed<ProxmoxDiskDriver> {
public:
    // Open with the idle operator, so only the size is answered by this class and the image reads
    // still fail.
    SizedProxmox() : Placed<ProxmoxDiskDriver>("p-disk", VM_STORAGE_DIR, true) {}
    // Gives 1 << 20 = 1048576 bytes, that is 16 native clusters of 65536 or 8 requested ones of
    // 131072. With a size at hand, a bitmap query gets as far as the native bitmap, whose failure
    // the test below wants to see.
    int BitmapDiskSize(uint64_t* size) override {
        *size = 1 << 20;
        return 0;
    }
};

// Lines of the requested-size forms come from the interface's source, not from the Proxmox
// driver's, so they carry this path.
const char* const kBaseSource = "../../../vm_server/vm_common/disk_operator/vm_disk_driver_interface:";

// A requested cluster of 131072 is two native ones, so the bitmap has to be made from a native
// bitmap, and that fails with 2. Both forms log from RequestedSizeBitmap and differ only in the
// diff.
TEST(VmDiskQueryLines, RequestedSizeBitmapsNameTheDiffOfAFailedNativeBitmap) {
    SizedProxmox sized;
    // Needed for the changed form: without a snapshot type, Proxmox refuses a diff with 4 before
    // it reads the image.
    sized.SetSnapshotType(VM_SNAPSHOT_EXTERNAL);
    ZvBitmap bitmap;
    uint64_t bits = 0;
    // The first row continues this text with a full stop and the source, which pins that no diff
    // follows the type. The second row has the diff in that place.
    const std::string line = "get original disk bitmap error, disk_identity: p-disk, storage_identity: pool-1, "
                             "storage_type: 1";
    const Case cases[] = {
        {"the disk's bitmap", [&] { return sized.GetDiskBitmap2(131072, &bitmap, &bits); }, 2,
         {line + ". " + kBaseSource, ":RequestedSizeBitmap\n"}},
        {"the changed bitmap", [&] { return sized.GetDiffDiskBitmap2(131072, "snap-1", &bitmap, &bits); }, 2,
         {line + ", diff_disk_identity: snap-1. " + kBaseSource, ":RequestedSizeBitmap\n"}},
    };
    for (const Case& c : cases) {
        Check(Log(), c);
    }
}

// A requested cluster is turned into native ones by its bytes. Cluster 3 of 131072 starts at byte
// 393216, native cluster 6; cluster 3 of 32768 starts at byte 98304, inside native cluster 1. The
// size 100000 is neither a multiple nor a divisor of 65536, so it is refused with 4368.
TEST(VmDiskQueryLines, RequestedSizeFormsNameBothClustersAndTheDiff) {
    Placed<ProxmoxDiskDriver> open_file("p-disk", VM_STORAGE_DIR, true);
    open_file.SetSnapshotType(VM_SNAPSHOT_EXTERNAL);
    ZvBitmap bitmap;
    uint64_t bits = 0;
    uint8_t item = 0;
    uint8_t* items = nullptr;
    uint64_t item_count = 0;
    std::vector<KvmClusterIoVectorItem> data;
    std::vector<VmClusterIoVectorItemV3> data3;
    // Cluster 3 becomes native cluster 6 or 1, so its own number differs from the native one at
    // both sizes, and a line that swapped the two would be noticed.
    const uint64_t three[] = {3};
    const std::string disk = "disk_identity: p-disk, storage_identity: pool-1";
    // The larger cluster covers native clusters 6 and 7; the line names 6, where the first read
    // fails.
    const std::string larger = "request_cluster_num: 3, real_cluster_num: 6, request_cluster_size: 131072, "
                               "real_cluster_size: 65536, " + disk;
    const std::string smaller = "real_cluster_num: 1, request_cluster_num: 3, real_cluster_size: 65536, "
                                "request_cluster_size: 32768, " + disk;
    // The text is compared letter by letter, so it has to keep the logged spelling.
    const std::string uneven = "request cluster size can't to devide, cluster_request: 100000, cluster_oringial: "
                               "65536, " + disk + ", storage_type: 1";
    // The diff has two labels: single items log it as diff_disk_identity, item lists as diff. The
    // rows with 100000 fail on the sizes alone, before a cluster is read, so their line names no
    // cluster.
    const Case cases[] = {
        {"listed bits, a larger size",
         [&] { return open_file.GetClusterBitByClusterNumArray2(131072, three, 1, &bitmap, &bits); }, 2,
         {"get cluster used bit error, " + larger}},
        {"listed bits, a smaller size",
         [&] { return open_file.GetClusterBitByClusterNumArray2(32768, three, 1, &bitmap, &bits); }, 2,
         {"get cluster used bit error, " + smaller}},
        {"listed changed bits, a smaller size",
         [&] { return open_file.GetDiffClusterBitByClusterNumArray2(32768, "snap-1", three, 1, &bitmap, &bits); }, 2,
         {"get cluster used bit error, " + smaller}},
        {"listed bits, sizes that do not divide",
         [&] { return open_file.GetClusterBitByClusterNumArray2(100000, three, 1, &bitmap, &bits); }, 4368,
         {uneven}},
        {"an item, a larger size", [&] { return open_file.GetOneDiskClusterIndexItem(131072, 3, &item); }, 2,
         {"get one disk cluster index item internal error, " + larger}},
        {"a changed item, a larger size",
         [&] { return open_file.GetOneDiffDiskClusterIndexItem(131072, "snap-1", 3, &item); }, 2,
         {"get one disk cluster index item internal error, " + larger + ", diff_disk_identity: snap-1"}},
        {"items, a smaller size",
         [&] { return open_file.GetMutiDiskClusterIndexItem(32768, three, 1, &items, &item_count); }, 2,
         {"get cluster used bit error, " + smaller}},
        {"changed items, a smaller size",
         [&] { return open_file.GetMutiDiffDiskClusterIndexItem(32768, "snap-1", three, 1, &items, &item_count); }, 2,
         {"get cluster used bit error, " + smaller + ", diff: snap-1"}},
        {"items, sizes that do not divide",
         [&] { return open_file.GetMutiDiskClusterIndexItem(100000, three, 1, &items, &item_count); }, 4368, {uneven}},
        {"changed items, sizes that do not divide",
         [&] { return open_file.GetOneDiffDiskClusterIndexItem(100000, "snap-1", 3, &item); }, 4368,
         {uneven + ", diff_disk_identity: snap-1"}},
        {"listed data", [&] { return open_file.GetClusterDataByNumArray2(131072, {3}, &data); }, 4,
         {"get cluster md5 by num error in get mutiple cluster, cluster_num: 3"}},
        {"listed data with zero flags", [&] { return open_file.GetClusterDataByNumArray3(131072, {3}, &data3); }, 4,
         {"get cluster md5 by num error in get mutiple cluster, cluster_num: 3"}},
    };
    for (const Case& c : cases) {
        Check(Log(), c);
    }
    // Both vectors were passed to rows that failed at cluster 3, and a failed cluster must not
    // leave an entry behind.
    EXPECT_TRUE(data.empty());
    EXPECT_TRUE(data3.empty());
}

// Failed opens and header reads of the image-file platforms: each step's line names the disk,
// its storage and, where the step works on a snapshot, the snapshot.
TEST(VmDiskQueryLines, FailedOpensAndHeadersNameTheDiskAndTheStep) {
    // The directory does not exist, so the opens below cannot find a file.
    const std::string missing = "/nonexistent-query-lines/disk.qcow2";
    // Fills the snapshot fields for each open, also where the platform's line names no snapshot,
    // so a row chooses only the mode and the disk type.
    auto params = [&](int32_t open_flag, int32_t disk_type) {
        VmDiskDriverOpenParams p;
        p.disk_identity = missing;
        p.storage_identity = "pool-1";
        p.storage_type = VM_STORAGE_DIR;
        p.open_flag = open_flag;
        p.disk_type = disk_type;
        p.snapshot_type = VM_SNAPSHOT_INTERNAL;
        p.snapshot_name = "snap-1";
        p.cluster_size = 65536;
        return p;
    };
    const std::string place = "disk_identity: " + missing + ", storage_identity: pool-1, storage_type: 1";
    // This driver and the six after it are each opened once, so what a failed open leaves behind
    // cannot reach another row.
    ProxmoxDiskDriver proxmox_qcow;
    ProxmoxDiskDriver proxmox_raw;
    ProxmoxDiskDriver proxmox_mode;
    WinhongDiskDriver winhong;
    WinhongDiskDriver winhong_mode;
    ZStackDiskDriver zstack;
    ZStackDiskDriver zstack_mode;
    // The disk type decides before a read: a raw disk answers 3674, while its qcow2 twin below
    // goes on to the image and fails with 2.
    Placed<ProxmoxDiskDriver> proxmox_raw_header("p-disk", VM_STORAGE_DIR, true, VM_DISK_TYPE_RAW);
    Placed<ProxmoxDiskDriver> proxmox_header("p-disk", VM_STORAGE_DIR, true);
    Placed<WinhongDiskDriver> winhong_raw_header("w-disk", VM_STORAGE_DIR, true, VM_DISK_TYPE_RAW);
    Placed<WinhongDiskDriver> winhong_header("w-disk", VM_STORAGE_DIR, true);
    Placed<ProxmoxDiskDriver> unopened_header("p-disk", VM_STORAGE_DIR, false);
    Placed<VmOvirtDiskDriver> ovirt_header("o-disk", VM_STORAGE_DIR, true);
    Placed<VmOvirtDiskDriver> ovirt_unopened("o-disk", VM_STORAGE_DIR, false);
    Placed<VmOpenstackDiskDriver> openstack_header("s-disk", VM_STORAGE_RBD, true);
    Placed<VmOpenstackDiskDriver> openstack_unopened("s-disk", VM_STORAGE_RBD, false);
    // Opened twice, first without a disk and then with a missing one. The second open answers 95
    // instead of repeating 4, so a failed open does not keep the driver from trying again.
    VmOvirtDiskDriver ovirt_backup;
    VmOvirtDiskDriver ovirt_recovery;
    VmOvirtDiskDriver ovirt_reader;
    // Starts from the full parameters and removes only the disk, so nothing else can cause the
    // refusal.
    auto no_disk = [&](int32_t open_flag) {
        VmDiskDriverOpenParams p = params(open_flag, VM_DISK_TYPE_QCOW2);
        p.disk_identity.clear();
        return p;
    };
    VmQCowHeader header;
    // Rows that compare the result with 0 expect 1, which stands for any failing code; there only
    // the lines are pinned. The lines run outwards, from the step that failed to the open as a
    // whole.
    const Case cases[] = {
        {"a qcow2 backup open",
         [&] { return proxmox_qcow.OpenVirtualDisk(params(VM_DISK_OPEN_BACKUP, VM_DISK_TYPE_QCOW2)) != 0; },
         1, {"open vdisk's snapshot error, " + place + ", snapshot_name: snap-1", "open qcow snapshot disk error",
             "open disk error, disk: " + missing}},
        {"a raw recovery open",
         [&] { return proxmox_raw.OpenVirtualDisk(params(VM_DISK_OPEN_RECOVERY, VM_DISK_TYPE_RAW)) != 0; },
         1, {"open snapshot disk error, " + place + ", snapshot_name: snap-1", "open disk error, disk: " + missing}},
        {"an unknown open mode", [&] { return proxmox_mode.OpenVirtualDisk(params(9, VM_DISK_TYPE_QCOW2)); }, 3673,
         {"open_flag not support, _open_flag: 9", "open disk error, disk: " + missing}},
        {"an image-file backup open",
         [&] { return winhong.OpenVirtualDisk(params(VM_DISK_OPEN_BACKUP, VM_DISK_TYPE_QCOW2)) != 0; },
         1, {"open vdisk error, " + place, "open disk error, disk: " + missing}},
        {"an unknown open mode, image files",
         [&] { return winhong_mode.OpenVirtualDisk(params(9, VM_DISK_TYPE_QCOW2)); },
         3673, {"open_flag not support, _open_flag: 9", "open disk error, disk: " + missing}},
        {"a chain backup open",
         [&] { return zstack.OpenVirtualDisk(params(VM_DISK_OPEN_BACKUP, VM_DISK_TYPE_QCOW2)) != 0; },
         1, {"open vdisk error, " + place, "open vdisk's snapshot error, " + place,
             "open disk error, disk_identity: " + missing + ", storage_identity: pool-1, type: 1"}},
        {"an unknown open mode, no line of its own",
         [&] { return zstack_mode.OpenVirtualDisk(params(9, VM_DISK_TYPE_QCOW2)); },
         4, {"open disk error, disk_identity: " + missing + ", storage_identity: pool-1, type: 1"}},
        {"a raw disk has no header", [&] { return proxmox_raw_header.GetDiskHeader(&header); }, 3674,
         {"raw disk not support the operation that gets header"}},
        {"a failed header read names the snapshot", [&] { return proxmox_header.GetDiskHeader(&header); }, 2,
         {"get qcow2 disk header error, disk_identity: p-disk, storage_identity: pool-1, storage_type: 1, "
          "snap_name: "}},
        {"a raw disk has no header, image files", [&] { return winhong_raw_header.GetDiskHeader(&header); }, 3674,
         {"raw disk not support the operation that gets header."}},
        {"a failed header read, image files", [&] { return winhong_header.GetDiskHeader(&header); }, 2,
         {"get qcow2 disk header error, disk_identity: w-disk, storage_identity: pool-1, storage_type: 1"}},
        {"no header before an open", [&] { return unopened_header.GetDiskHeader(&header); }, 3668, {}},
        {"a header asks the image's type first", [&] { return ovirt_header.GetDiskHeader(&header); }, 2,
         {"get current disk type error"}},
        {"no header of a volume before an open", [&] { return ovirt_unopened.GetDiskHeader(&header); }, 3668, {}},
        {"no header of a volume without a buffer", [&] { return ovirt_header.GetDiskHeader(nullptr); }, 4, {}},
        {"no header without a buffer", [&] { return proxmox_header.GetDiskHeader(nullptr); }, 4, {}},
        {"a header of a cloud volume asks the image's type first",
         [&] { return openstack_header.GetDiskHeader(&header); }, 2,
         {"get current disk type error. ../../../vm_server/vm_common/disk_operator/vm_openstack_disk_driver:",
          ":GetDiskHeader\n"}},
        {"no header of a cloud volume before an open", [&] { return openstack_unopened.GetDiskHeader(&header); }, 3668,
         {}},
        {"a volume backup open without a disk", [&] { return ovirt_backup.OpenVirtualDisk(no_disk(VM_DISK_OPEN_BACKUP)); },
         4, {"parameter is invalid, disk id: ", "open disk error", "open disk error"}},
        {"a volume recovery open without a disk",
         [&] { return ovirt_recovery.OpenVirtualDisk(no_disk(VM_DISK_OPEN_RECOVERY)); }, 4,
         {"open disk for recovery error, disk_id: ", "open disk error"}},
        {"a missing volume, backup",
         [&] { return ovirt_backup.OpenVirtualDisk(params(VM_DISK_OPEN_BACKUP, VM_DISK_TYPE_QCOW2)); }, 95,
         {"active the disk lv error, path: " + missing, "open disk error", "open disk error"}},
        {"a missing volume, recovery",
         [&] { return ovirt_recovery.OpenVirtualDisk(params(VM_DISK_OPEN_RECOVERY, VM_DISK_TYPE_QCOW2)); }, 95,
         {"active recovery disk error, path: " + missing, "open disk error"}},
        {"a read open of no operator", [&] { return ovirt_reader.OpenForRead(); }, 4,
         {"open disk for read error, disk_id: "}},
    };
    for (const Case& c : cases) {
        Check(Log(), c);
    }
}

// Extra metadata and sector reads: a driver that declares them has nothing to add (0, nothing
// filled), any other refuses (3146); open or not, and without a line.
template <class Driver>
void CheckExtraAnswers(const char* driver, int meta_code, int sector_code) {
    // Both states must give the same codes, since the answer follows from what the driver declares
    // and not from an open disk.
    for (bool opened : {false, true}) {
        SCOPED_TRACE(std::string(driver) + (opened ? ", open" : ", closed"));
        Placed<Driver> d("x-disk", VM_STORAGE_DIR, opened);
        char out[8];
        // Each output holds a marker beforehand: 0x5a in the bytes, data pointing at them and 77
        // as the length. A query that wrote to one of them, even a zero, would be noticed.
        memset(out, 0x5a, sizeof(out));
        char* data = out;
        uint32_t length = 77;
        const size_t before = Log().Text().size();
        EXPECT_EQ(meta_code, d.GetExMetaInfo(1, out, out));
        EXPECT_EQ(sector_code, d.GetSectorDataByNum(0, &data, &length));
        // Compares addresses, not text: data must still point at out, with no block put in its
        // place.
        EXPECT_EQ(out, data);
        EXPECT_EQ(77u, length);
        EXPECT_EQ(std::string(sizeof(out), '\x5a'), std::string(out, sizeof(out)));
        EXPECT_EQ("", Log().Text().substr(before));
    }
}

// OpenStack and FusionCompute answer 0 to both queries and oVirt only to the metadata one. A
// driver whose declaration changes needs its codes changed here as well.
TEST(VmDiskQueryLines, ExtraMetadataAndSectorReadsAnswerAsTheDriverDeclares) {
    CheckExtraAnswers<ProxmoxDiskDriver>("Proxmox", 3146, 3146);
    CheckExtraAnswers<WinhongDiskDriver>("Winhong", 3146, 3146);
    CheckExtraAnswers<ZStackDiskDriver>("ZStack", 3146, 3146);
    CheckExtraAnswers<VmLibvirtDiskDriver>("libvirt", 3146, 3146);
    CheckExtraAnswers<VmOvirtDiskDriver>("oVirt", 0, 3146);
    CheckExtraAnswers<VmOpenstackDiskDriver>("OpenStack", 0, 0);
    CheckExtraAnswers<VmVServerBlockDiskDriver>("VServer", 3146, 3146);
    CheckExtraAnswers<FusionComputeDiskDriver>("FusionCompute", 0, 0);
}

}  // namespace
