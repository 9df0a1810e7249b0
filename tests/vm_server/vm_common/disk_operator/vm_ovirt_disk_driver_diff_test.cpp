// Changed-cluster queries of the oVirt driver in process: the codes of a disk not open for
// backup, refused arguments, the top volume named as the earlier point, a backing volume the
// chain map does not hold, and partly zeroed clusters of a volume with smaller clusters.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "disk_operator/vm_ovirt_disk_driver.h"
#include "disk_test_images.h"
#include "zv_common/zv_bitmap.h"
#include "zv_common/zv_util.h"

namespace {

using disktest::Tool;

class OvirtDiffProbe : public VmOvirtDiskDriver {
public:
    ~OvirtDiffProbe() override { CloseVirtualDisk(); }
    // Hides a backing volume from the walk (the volume stays open and is closed as usual).
    VmSingleDiskOperatorInterface* Hide(const std::string& identity) {
        auto found = chain_operators.find(identity);
        if (found == chain_operators.end()) {
            return nullptr;
        }
        VmSingleDiskOperatorInterface* op = found->second;
        chain_operators.erase(found);
        return op;
    }
    void Restore(const std::string& identity, VmSingleDiskOperatorInterface* op) { chain_operators[identity] = op; }
};

VmDiskDriverOpenParams Params(const std::string& disk, int32_t open_flag) {
    VmDiskDriverOpenParams p;
    p.disk_identity = disk;
    p.storage_type = VM_STORAGE_DIR;
    p.open_flag = open_flag;
    p.disk_type = VM_DISK_TYPE_QCOW2;
    p.snapshot_type = VM_SNAPSHOT_EXTERNAL;
    p.hypervisor_type = 10;
    return p;
}

class OvirtDiffTest : public ::testing::Test {
protected:
    void SetUp() override {
        // base (64 KiB clusters) <- mid (16 KiB) <- top (64 KiB). Cluster 0: data in base, a
        // quarter of it zeroed in mid. Cluster 1: data in base only. Cluster 2: data in top.
        // Cluster 3: zeroed in top over base data. Cluster 4: nothing anywhere.
        const std::string d = dir_.Path();
        zvtest::CommandResult r = zvtest::RunShell(
            "cd " + d +
            " && qemu-img create -q -f qcow2 -o cluster_size=65536 base.qcow2 320k"
            " && qemu-io -c 'write -P 1 0 256k' base.qcow2 >/dev/null"
            " && qemu-img create -q -f qcow2 -o cluster_size=16384 -b base.qcow2 -F qcow2 mid.qcow2"
            " && qemu-io -c 'write -z 16k 16k' mid.qcow2 >/dev/null"
            " && qemu-img create -q -f qcow2 -o cluster_size=65536 -b mid.qcow2 -F qcow2 top.qcow2"
            " && qemu-io -c 'write -P 2 128k 64k' -c 'write -z 192k 64k' top.qcow2 >/dev/null"
            " && qemu-img create -q -f qcow2 target.qcow2 320k");
        ASSERT_EQ(0, r.exit_code) << r.err;
    }

    // Items of clusters 0..4 against diff.
    std::vector<uint8_t> Items(OvirtDiffProbe* d, const std::string& diff, int* ret) {
        const uint64_t list[] = {0, 1, 2, 3, 4};
        uint8_t* items = nullptr;
        uint64_t count = 0;
        *ret = d->GetMutiDiffDiskClusterIndexItemInternal(diff, list, 5, &items, &count);
        std::vector<uint8_t> out;
        if (*ret == 0) {
            out.assign(items, items + count);
            ZvUtil::Free(items);
        } else {
            EXPECT_EQ(nullptr, items);
        }
        return out;
    }

    zvtest::TempDir dir_;
};

TEST_F(OvirtDiffTest, ARecoveryOpenAndRefusedArgumentsAnswerTheirCodes) {
    OvirtDiffProbe r;
    ASSERT_EQ(0, r.OpenVirtualDisk(Params(dir_.File("target.qcow2"), VM_DISK_OPEN_RECOVERY)));
    const uint64_t list[] = {0};
    ZvBitmap bitmap;
    uint64_t bits = 0;
    int32_t used = 7;
    uint8_t item = 0x40;
    uint8_t* items = nullptr;
    uint64_t count = 0;
    EXPECT_EQ(3673, r.GetDiffDiskBitmap("mid.qcow2", &bitmap, &bits));
    EXPECT_EQ(4, r.GetDiffClusterBitByClusterNumArray("mid.qcow2", list, 1, &bitmap, &bits));
    EXPECT_EQ(3673, r.GetDiffClusterUsedByClusterNum("mid.qcow2", 0, &used));
    EXPECT_EQ(3673, r.GetOneDiffDiskClusterIndexItemInternal("mid.qcow2", 0, &item));
    EXPECT_EQ(4, r.GetMutiDiffDiskClusterIndexItemInternal("mid.qcow2", list, 1, &items, &count));
    EXPECT_EQ(7, used);
    EXPECT_EQ(0x40, item);
    EXPECT_EQ(nullptr, items);

    OvirtDiffProbe d;
    ASSERT_EQ(0, d.OpenVirtualDisk(Params(dir_.File("top.qcow2"), VM_DISK_OPEN_BACKUP)));
    EXPECT_EQ(4, d.GetDiffClusterUsedByClusterNum("mid.qcow2", 0, nullptr));
    EXPECT_EQ(4, d.GetOneDiffDiskClusterIndexItemInternal("", 0, &item));
    EXPECT_EQ(4, d.GetOneDiffDiskClusterIndexItemInternal("mid.qcow2", 0, nullptr));
    EXPECT_EQ(4, d.GetMutiDiffDiskClusterIndexItemInternal("mid.qcow2", nullptr, 1, &items, &count));
    EXPECT_EQ(4, d.GetMutiDiffDiskClusterIndexItemInternal("mid.qcow2", list, 0, &items, &count));
    EXPECT_EQ(4, d.GetMutiDiffDiskClusterIndexItemInternal(dir_.File("top.qcow2"), list, 0, &items, &count));
    EXPECT_EQ(0x40, item);
}

TEST_F(OvirtDiffTest, ChangesAgainstEachVolumeOfTheChain) {
    OvirtDiffProbe d;
    const std::string top = dir_.File("top.qcow2");
    ASSERT_EQ(0, d.OpenVirtualDisk(Params(top, VM_DISK_OPEN_BACKUP)));
    int ret = 0;
    // Against mid: only top's clusters changed (its zeros read as zeros).
    EXPECT_EQ(std::vector<uint8_t>({0x00, 0x00, 0x01, 0x02, 0x00}), Items(&d, "mid.qcow2", &ret));
    EXPECT_EQ(0, ret);
    // Against base: the quarter mid zeroed changed too; the rest of cluster 0 is still base's,
    // so it travels whole as data.
    EXPECT_EQ(std::vector<uint8_t>({0x01, 0x00, 0x01, 0x02, 0x00}), Items(&d, "base.qcow2", &ret));
    EXPECT_EQ(0, ret);
    // A name no volume stores: everything changed; what holds no data reads as zeros.
    EXPECT_EQ(std::vector<uint8_t>({0x01, 0x01, 0x01, 0x02, 0x02}), Items(&d, "elsewhere.qcow2", &ret));
    EXPECT_EQ(0, ret);
    for (const char* diff : {"mid.qcow2", "base.qcow2", "elsewhere.qcow2"}) {
        SCOPED_TRACE(diff);
        const std::vector<uint8_t> want = Items(&d, diff, &ret);
        ZvBitmap bitmap;
        uint64_t bits = 0;
        ASSERT_EQ(0, d.GetDiffDiskBitmap(diff, &bitmap, &bits));
        ASSERT_EQ(5u, bits);
        for (uint64_t k = 0; k < 5; ++k) {
            EXPECT_EQ(want[k] != 0, bitmap.Test(k)) << "cluster " << k;
            int32_t used = 0;
            ASSERT_EQ(0, d.GetDiffClusterUsedByClusterNum(diff, k, &used));
            EXPECT_EQ(want[k] != 0 ? 1 : 2, used) << "cluster " << k;
            // The single form adds its bits to what the byte holds.
            uint8_t item = 0x80;
            ASSERT_EQ(0, d.GetOneDiffDiskClusterIndexItemInternal(diff, k, &item));
            EXPECT_EQ(0x80 | want[k], item) << "cluster " << k;
        }
        bitmap.Destroy();
    }
    // The top volume named as the earlier point: no item changed, the caller's byte untouched;
    // the bitmap walks as for any name no volume stores.
    EXPECT_EQ(std::vector<uint8_t>(5, 0), Items(&d, top, &ret));
    EXPECT_EQ(0, ret);
    uint8_t item = 0x80;
    EXPECT_EQ(0, d.GetOneDiffDiskClusterIndexItemInternal(top, 2, &item));
    EXPECT_EQ(0x80, item);
    ZvBitmap bitmap;
    uint64_t bits = 0;
    ASSERT_EQ(0, d.GetDiffDiskBitmap(top, &bitmap, &bits));
    for (uint64_t k = 0; k < 5; ++k) {
        EXPECT_TRUE(bitmap.Test(k)) << "cluster " << k;
    }
    bitmap.Destroy();

    // mid missing from the chain map: every walk that leaves top fails with 3201, unless it
    // stops at mid's name first.
    VmSingleDiskOperatorInterface* mid = d.Hide("mid.qcow2");
    ASSERT_NE(nullptr, mid);
    Items(&d, "base.qcow2", &ret);
    EXPECT_EQ(3201, ret);
    EXPECT_EQ(3201, d.GetDiffDiskBitmap("base.qcow2", &bitmap, &bits));
    int32_t used = 9;
    EXPECT_EQ(3201, d.GetDiffClusterUsedByClusterNum("base.qcow2", 0, &used));
    EXPECT_EQ(9, used);
    EXPECT_EQ(0, d.GetDiffClusterUsedByClusterNum("base.qcow2", 2, &used));
    EXPECT_EQ(1, used);
    EXPECT_EQ(std::vector<uint8_t>({0x00, 0x00, 0x01, 0x02, 0x00}), Items(&d, "mid.qcow2", &ret));
    d.Restore("mid.qcow2", mid);
}

}  // namespace
