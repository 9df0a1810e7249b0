// Changed-cluster queries of the libvirt driver, against qemu: the clusters where the raw
// images of the two points differ must all be marked, and an incremental restore (the earlier
// full image, then the changed clusters) must read back as the later point.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "disk_operator/vm_libvirt_disk_driver.h"
#include "disk_test_images.h"
#include "zv_common/zv_bitmap.h"
#include "zv_common/zv_util.h"

namespace {

using disktest::QemuIo;
using disktest::Tool;

class DiffProbe : public VmLibvirtDiskDriver {
public:
    ~DiffProbe() override { CloseVirtualDisk(); }
    uint32_t Native() const { return native_cluster_size; }
    uint64_t Size() const { return top_header.size; }
    void SetSnapshotType(int32_t t) { open_params.snapshot_type = t; }
};

VmDiskDriverOpenParams Params(const std::string& disk, int snapshot_type, const std::string& name = "") {
    VmDiskDriverOpenParams p;
    p.disk_identity = disk;
    p.storage_type = VM_STORAGE_DIR;
    p.open_flag = VM_DISK_OPEN_BACKUP;
    p.disk_type = VM_DISK_TYPE_QCOW2;
    p.snapshot_type = snapshot_type;
    p.snapshot_name = name;
    p.hypervisor_type = 4;
    return p;
}

std::string Create(const std::string& path, uint32_t cluster, const std::string& size,
                   const std::string& backing = "") {
    std::vector<std::string> argv = {"qemu-img", "create", "-q", "-f", "qcow2", "-o",
                                     "cluster_size=" + std::to_string(cluster)};
    if (!backing.empty()) {
        argv.insert(argv.end(), {"-b", backing, "-F", "qcow2"});
    }
    argv.push_back(path);
    if (!size.empty()) {
        argv.push_back(size);
    }
    return Tool(argv);
}

class LibvirtDiffTest : public ::testing::Test {
protected:
    std::string Raw(const std::vector<std::string>& options, const std::string& image, const std::string& name) {
        std::string out = dir_.File(name);
        std::vector<std::string> argv = {"qemu-img", "convert"};
        argv.insert(argv.end(), options.begin(), options.end());
        argv.insert(argv.end(), {"-O", "raw", image, out});
        std::string err = Tool(argv);
        EXPECT_EQ("", err);
        return err.empty() ? zvtest::ReadFile(out) : "";
    }

    bool ClusterDiffers(const std::string& a, const std::string& b, uint64_t c, uint32_t native) {
        return a.compare(c * native, native, b, c * native, native) != 0;
    }

    // Checks every form of the diff queries on an open driver against the two raw images and
    // returns how many clusters the bitmap marks although their bytes did not change.
    uint64_t CheckDiff(DiffProbe& d, const std::string& diff, const std::string& earlier, const std::string& now,
                       bool internal) {
        const uint32_t native = d.Native();
        EXPECT_GT(native, 0u);
        EXPECT_EQ(now.size(), d.Size());
        EXPECT_EQ(earlier.size(), now.size());
        const uint64_t count = (now.size() + native - 1) / native;

        ZvBitmap bitmap;
        uint64_t bits = 0;
        EXPECT_EQ(0, d.GetDiffDiskBitmap(diff, &bitmap, &bits));
        EXPECT_EQ(count, bits);
        uint64_t extra = 0;
        std::vector<bool> marked(count);
        for (uint64_t c = 0; c < count; ++c) {
            marked[c] = bitmap.Test(c);
            const bool differs = ClusterDiffers(earlier, now, c, native);
            EXPECT_TRUE(!differs || marked[c]) << "cluster " << c << " changed but is not marked";
            if (marked[c] && !differs) {
                ++extra;
            }
            int32_t used = 0;
            EXPECT_EQ(0, d.GetDiffClusterUsedByClusterNum(diff, c, &used));
            EXPECT_EQ(marked[c] ? 1 : 2, used) << "used flag of cluster " << c;
        }
        bitmap.Destroy();

        // Lists answer by position, in any order and with repeats.
        std::vector<uint64_t> list;
        for (uint64_t c = count; c-- > 0;) {
            list.push_back(c);
        }
        list.push_back(0);
        EXPECT_EQ(0, d.GetDiffClusterBitByClusterNumArray(diff, list.data(), list.size(), &bitmap, &bits));
        EXPECT_EQ(list.size(), bits);
        for (size_t p = 0; p < list.size(); ++p) {
            EXPECT_EQ(marked[list[p]], bitmap.Test(p)) << "list position " << p;
        }
        bitmap.Destroy();

        // Incremental restore from the bitmap: the earlier image, then every marked cluster.
        std::string restored = earlier;
        for (uint64_t c = 0; c < count; ++c) {
            if (!marked[c]) {
                continue;
            }
            char* data = nullptr;
            uint32_t length = 0;
            EXPECT_EQ(0, d.GetClusterDataByNum(c, &data, &length));
            if (data == nullptr) {
                continue;
            }
            restored.replace(c * native, std::min<uint64_t>(native, now.size() - c * native), data,
                             std::min<uint64_t>(native, now.size() - c * native));
            ZvUtil::Free(data);
        }
        EXPECT_TRUE(restored == now) << "restore from the changed bitmap differs";
        const std::string restored_file = dir_.File("restored.raw");
        const std::string now_file = dir_.File("now.raw");
        EXPECT_TRUE(zvtest::WriteFile(restored_file, restored));
        EXPECT_TRUE(zvtest::WriteFile(now_file, now));
        EXPECT_EQ("", Tool({"qemu-img", "compare", "-q", "-f", "raw", "-F", "raw", restored_file, now_file}));

        // Index items: the list and the single form agree; a restore that sends used clusters
        // and recreates zero-only ones as zeros gives the later point as well.
        uint8_t* items = nullptr;
        uint64_t item_count = 0;
        std::vector<uint64_t> all(count);
        for (uint64_t c = 0; c < count; ++c) {
            all[c] = c;
        }
        EXPECT_EQ(0, d.GetMutiDiffDiskClusterIndexItemInternal(diff, all.data(), count, &items, &item_count));
        EXPECT_EQ(count, item_count);
        if (items == nullptr) {
            return extra;
        }
        std::string by_items = earlier;
        for (uint64_t c = 0; c < count; ++c) {
            uint8_t one = 0;
            EXPECT_EQ(0, d.GetOneDiffDiskClusterIndexItemInternal(diff, c, &one));
            EXPECT_EQ(items[c], one) << "single item of cluster " << c;
            const uint64_t len = std::min<uint64_t>(native, now.size() - c * native);
            if (ClusterDiffers(earlier, now, c, native)) {
                EXPECT_NE(0, items[c]) << "item of changed cluster " << c;
            }
            if (internal) {
                EXPECT_EQ(marked[c] ? 0x01 : 0x00, items[c]) << "item of cluster " << c;
            }
            if (items[c] & 0x01) {
                char* data = nullptr;
                uint32_t length = 0;
                EXPECT_EQ(0, d.GetClusterDataByNum(c, &data, &length));
                if (data != nullptr) {
                    by_items.replace(c * native, len, data, len);
                    ZvUtil::Free(data);
                }
            } else if (items[c] & 0x02) {
                by_items.replace(c * native, len, std::string(len, '\0'));
            }
        }
        ZvUtil::Free(items);
        EXPECT_TRUE(by_items == now) << "restore from the index items differs";
        return extra;
    }

    zvtest::TempDir dir_;
};

// Data, a snapshot, then rewrites, zeroed, discarded and newly zeroed clusters, a rewrite with
// the same bytes and the partial last cluster, and the next snapshot.
TEST_F(LibvirtDiffTest, InternalSnapshotDiffCoversEveryChangedCluster) {
    const std::string img = dir_.File("disk.qcow2");
    ASSERT_EQ("", Create(img, 65536, "4194816"));  // 64 full clusters and 512 bytes
    ASSERT_EQ("", QemuIo(img, "qcow2", {"write -P 0x11 0 2M", "write -P 0x12 3M 64k", "write -P 0x13 4M 512"}));
    ASSERT_EQ("", Tool({"qemu-img", "snapshot", "-c", "A", img}));
    ASSERT_EQ("", QemuIo(img, "qcow2",
                         {"write -P 0x21 64k 128k", "write -z 256k 64k", "discard 512k 64k", "write -z 2560k 64k",
                          "write -P 0x11 1536k 64k", "write -P 0x33 4M 512", "write -z 3M 64k"}));
    ASSERT_EQ("", Tool({"qemu-img", "snapshot", "-c", "B", img}));
    ASSERT_EQ("", QemuIo(img, "qcow2", {"write -P 0x44 0 1M"}));  // after B: not part of it

    const std::string a = Raw({"-l", "snapshot.name=A"}, img, "a.raw");
    const std::string b = Raw({"-l", "snapshot.name=B"}, img, "b.raw");
    ASSERT_EQ(4194816u, b.size());

    DiffProbe d;
    ASSERT_EQ(0, d.OpenVirtualDisk(Params(img, VM_SNAPSHOT_INTERNAL, "B")));
    uint64_t extra = CheckDiff(d, "A", a, b, true);
    std::printf("internal snapshot diff: %llu clusters marked without a change\n",
                static_cast<unsigned long long>(extra));
    EXPECT_LE(extra, 3u);  // cluster 24 rewritten alike, cluster 40 zeroed where nothing was

    // The zeroed, discarded and rewritten clusters are among the marked ones.
    int32_t used = 0;
    for (uint64_t c : {1, 2, 4, 8, 48, 64}) {
        ASSERT_EQ(0, d.GetDiffClusterUsedByClusterNum("A", c, &used));
        EXPECT_EQ(1, used) << c;
    }
    ASSERT_EQ(0, d.GetDiffClusterUsedByClusterNum("A", 20, &used));
    EXPECT_EQ(2, used);

    // Against itself nothing changed.
    ZvBitmap bitmap;
    uint64_t bits = 0;
    ASSERT_EQ(0, d.GetDiffDiskBitmap("B", &bitmap, &bits));
    for (uint64_t c = 0; c < bits; ++c) {
        EXPECT_FALSE(bitmap.Test(c)) << c;
    }
    bitmap.Destroy();

    // A list {7, 2}: only cluster 2 changed, so bit 1.
    uint64_t list[] = {7, 2};
    ASSERT_EQ(0, d.GetDiffClusterBitByClusterNumArray("A", list, 2, &bitmap, &bits));
    EXPECT_EQ(2u, bits);
    EXPECT_FALSE(bitmap.Test(0));
    EXPECT_TRUE(bitmap.Test(1));
    bitmap.Destroy();
}

// Internal snapshots of an overlay: what neither snapshot holds comes from the backing image
// and is unchanged; a discard in the overlay hides the backing data and is a change.
TEST_F(LibvirtDiffTest, InternalSnapshotsOfAnOverlay) {
    const std::string base = dir_.File("base.qcow2");
    const std::string img = dir_.File("disk.qcow2");
    ASSERT_EQ("", Create(base, 65536, "2M"));
    ASSERT_EQ("", QemuIo(base, "qcow2", {"write -P 0x11 0 2M"}));
    ASSERT_EQ("", Create(img, 65536, "", "base.qcow2"));
    ASSERT_EQ("", QemuIo(img, "qcow2", {"write -P 0x21 0 256k"}));
    ASSERT_EQ("", Tool({"qemu-img", "snapshot", "-c", "A", img}));
    ASSERT_EQ("", QemuIo(img, "qcow2", {"write -P 0x31 64k 64k", "discard 1M 64k", "write -z 1536k 64k"}));
    ASSERT_EQ("", Tool({"qemu-img", "snapshot", "-c", "B", img}));
    const std::string a = Raw({"-l", "snapshot.name=A"}, img, "a.raw");
    const std::string b = Raw({"-l", "snapshot.name=B"}, img, "b.raw");

    DiffProbe d;
    ASSERT_EQ(0, d.OpenVirtualDisk(Params(img, VM_SNAPSHOT_INTERNAL, "B")));
    EXPECT_EQ(0u, CheckDiff(d, "A", a, b, true));
    int32_t used = 0;
    ASSERT_EQ(0, d.GetDiffClusterUsedByClusterNum("A", 20, &used));  // the backing image's data
    EXPECT_EQ(2, used);
}

// A diff snapshot that does not exist is a failure at the first cluster, whatever the
// clusters hold; refusals by argument, open mode and snapshot type.
TEST_F(LibvirtDiffTest, InternalSnapshotRefusals) {
    const std::string img = dir_.File("disk.qcow2");
    ASSERT_EQ("", Create(img, 65536, "1M"));
    ASSERT_EQ("", Tool({"qemu-img", "snapshot", "-c", "A", img}));  // an empty disk
    ASSERT_EQ("", Tool({"qemu-img", "snapshot", "-c", "B", img}));

    DiffProbe d;
    ASSERT_EQ(0, d.OpenVirtualDisk(Params(img, VM_SNAPSHOT_INTERNAL, "B")));
    ZvBitmap bitmap;
    uint64_t bits = 0;
    EXPECT_EQ(3669, d.GetDiffDiskBitmap("missing", &bitmap, &bits));
    EXPECT_EQ(16u, bits);
    int32_t used = 0;
    EXPECT_EQ(3669, d.GetDiffClusterUsedByClusterNum("missing", 0, &used));
    EXPECT_EQ(2, used);
    uint64_t list[] = {3};
    uint8_t* items = reinterpret_cast<uint8_t*>(list);
    uint64_t count = 0;
    EXPECT_EQ(3669, d.GetMutiDiffDiskClusterIndexItemInternal("missing", list, 1, &items, &count));
    EXPECT_EQ(nullptr, items);
    uint8_t item = 0;
    EXPECT_EQ(4, d.GetOneDiffDiskClusterIndexItemInternal("", 0, &item));
    EXPECT_EQ(4, d.GetMutiDiffDiskClusterIndexItemInternal("A", list, 0, &items, &count));
    EXPECT_EQ(4, d.GetDiffClusterBitByClusterNumArray("A", list, 0, &bitmap, &bits));
    EXPECT_EQ(4, d.GetDiffClusterUsedByClusterNum("", 0, &used));

    // Unchanged empty disk: nothing marked.
    ASSERT_EQ(0, d.GetDiffDiskBitmap("A", &bitmap, &bits));
    for (uint64_t c = 0; c < bits; ++c) {
        EXPECT_FALSE(bitmap.Test(c));
    }
    bitmap.Destroy();

    d.SetSnapshotType(3);
    EXPECT_EQ(4, d.GetDiffDiskBitmap("A", &bitmap, &bits));
    EXPECT_EQ(4, d.GetDiffClusterUsedByClusterNum("A", 0, &used));
    EXPECT_EQ(4, d.GetDiffClusterBitByClusterNumArray("A", list, 1, &bitmap, &bits));
    EXPECT_EQ(4, d.GetOneDiffDiskClusterIndexItemInternal("A", 0, &item));
    EXPECT_EQ(4, d.GetMutiDiffDiskClusterIndexItemInternal("A", list, 1, &items, &count));

    DiffProbe rec;
    VmDiskDriverOpenParams p = Params(img, 0);
    p.open_flag = VM_DISK_OPEN_RECOVERY;
    ASSERT_EQ(0, rec.OpenVirtualDisk(p));
    EXPECT_EQ(3673, rec.GetInternalSnapDiffBitmap("A", &bitmap, &bits));
    EXPECT_EQ(3673, rec.GetInternalSnapDiffClusterUsedBitByClusterNum("A", 0, &used));
    EXPECT_EQ(3673, rec.GetInternalSnapDiffClusterUsedBitByClusterNumArray("A", list, 1, &bitmap, &bits));
    EXPECT_EQ(3673, rec.GetOneInternalSnapDiffDiskClusterIndexInternal("A", 0, &item));
    EXPECT_EQ(4, rec.GetExternalSnapDiffBitmap("A", &bitmap, &bits));
    EXPECT_EQ(4, rec.GetExternalSnapDiffClusterUsedBitByClusterNumArray("A", list, 1, &bitmap, &bits));
    EXPECT_EQ(3673, rec.GetExternalSnapDiffClusterUsedBitByClusterNum("A", 0, &used));
    EXPECT_EQ(3673, rec.GetOneExternalSnapDiffDiskClusterIndexInternal("A", 0, &item));
    EXPECT_EQ(4, rec.GetMutiExternalSnapDiffDiskClusterIndexInternal("A", list, 1, &items, &count));
}

// base <- mid <- top: each overlay was the top at one backup. Against mid (as top names it)
// only what top changed counts; against base (as mid names it) what mid and top changed.
TEST_F(LibvirtDiffTest, ExternalSnapshotDiffCoversEveryChangedCluster) {
    const std::string base = dir_.File("base.qcow2");
    const std::string mid = dir_.File("mid.qcow2");
    const std::string top = dir_.File("top.qcow2");
    ASSERT_EQ("", Create(base, 65536, "4194816"));
    ASSERT_EQ("", QemuIo(base, "qcow2", {"write -P 0x11 0 2M", "write -P 0x12 3M 64k", "write -P 0x13 4M 512"}));
    ASSERT_EQ("", Create(mid, 65536, "", "base.qcow2"));
    ASSERT_EQ("", QemuIo(mid, "qcow2", {"write -P 0x21 64k 128k", "write -z 256k 64k", "discard 512k 64k"}));
    ASSERT_EQ("", Create(top, 65536, "", "mid.qcow2"));
    ASSERT_EQ("", QemuIo(top, "qcow2",
                         {"write -P 0x31 1M 64k", "write -z 1088k 64k", "discard 1152k 64k", "write -z 2560k 64k",
                          "write -P 0x12 3M 64k", "write -P 0x33 4M 512", "discard 64k 64k"}));
    const std::string raw_base = Raw({}, base, "base.raw");
    const std::string raw_mid = Raw({}, mid, "mid.raw");
    const std::string raw_top = Raw({}, top, "top.raw");

    DiffProbe d;
    ASSERT_EQ(0, d.OpenVirtualDisk(Params(top, VM_SNAPSHOT_EXTERNAL)));
    uint64_t extra = CheckDiff(d, "mid.qcow2", raw_mid, raw_top, false);
    std::printf("external diff against mid: %llu clusters marked without a change\n",
                static_cast<unsigned long long>(extra));
    EXPECT_LE(extra, 3u);  // cluster 40 zeroed where nothing was, cluster 48 rewritten alike
    extra = CheckDiff(d, "base.qcow2", raw_base, raw_top, false);
    std::printf("external diff against base: %llu clusters marked without a change\n",
                static_cast<unsigned long long>(extra));
    EXPECT_LE(extra, 3u);

    // Only what top changed counts against mid: data mid wrote stays unmarked.
    int32_t used = 0;
    ASSERT_EQ(0, d.GetDiffClusterUsedByClusterNum("mid.qcow2", 2, &used));
    EXPECT_EQ(2, used);
    ASSERT_EQ(0, d.GetDiffClusterUsedByClusterNum("base.qcow2", 2, &used));
    EXPECT_EQ(1, used);
    for (uint64_t c : {1, 16, 17, 18}) {  // discarded, written, zeroed, discarded in top
        ASSERT_EQ(0, d.GetDiffClusterUsedByClusterNum("mid.qcow2", c, &used));
        EXPECT_EQ(1, used) << c;
    }

    // A diff volume the chain does not hold says nothing about the earlier point: everything
    // counts as changed, and the incremental is a full copy.
    CheckDiff(d, "elsewhere.qcow2", std::string(raw_top.size(), '\x5a'), raw_top, false);
    ZvBitmap bitmap;
    uint64_t bits = 0;
    ASSERT_EQ(0, d.GetDiffDiskBitmap("top.qcow2", &bitmap, &bits));
    for (uint64_t c = 0; c < bits; ++c) {
        EXPECT_TRUE(bitmap.Test(c)) << c;
    }
    bitmap.Destroy();

    // The list {9, 2} against base: both changed in mid; against mid neither, except through
    // the top's discard of cluster 1.
    uint64_t list[] = {9, 1};
    ASSERT_EQ(0, d.GetDiffClusterBitByClusterNumArray("mid.qcow2", list, 2, &bitmap, &bits));
    EXPECT_EQ(2u, bits);
    EXPECT_FALSE(bitmap.Test(0));
    EXPECT_TRUE(bitmap.Test(1));
    bitmap.Destroy();

    uint8_t* items = nullptr;
    uint64_t count = 0;
    EXPECT_EQ(4, d.GetMutiDiffDiskClusterIndexItemInternal("", list, 2, &items, &count));
    uint8_t item = 0;
    EXPECT_EQ(4, d.GetOneDiffDiskClusterIndexItemInternal("", 0, &item));
}

// A 64 KiB top over a 4 KiB overlay over the diff volume: a cluster the overlay zeroed in part
// reads partly as zeros and partly as the diff volume's data, so it must be sent whole; one it
// zeroed throughout is recreated as zeros.
TEST_F(LibvirtDiffTest, PartlyZeroedClusterOfASmallerLayerIsSentWhole) {
    const std::string base = dir_.File("base.qcow2");
    const std::string mid = dir_.File("mid.qcow2");
    const std::string top = dir_.File("top.qcow2");
    ASSERT_EQ("", Create(base, 65536, "1M"));
    ASSERT_EQ("", QemuIo(base, "qcow2", {"write -P 0x11 0 512k"}));
    ASSERT_EQ("", Create(mid, 4096, "", "base.qcow2"));
    ASSERT_EQ("", QemuIo(mid, "qcow2", {"write -z 4k 4k", "write -z 64k 64k"}));
    ASSERT_EQ("", Create(top, 65536, "", "mid.qcow2"));
    const std::string raw_base = Raw({}, base, "base.raw");
    const std::string raw_top = Raw({}, top, "top.raw");

    DiffProbe d;
    ASSERT_EQ(0, d.OpenVirtualDisk(Params(top, VM_SNAPSHOT_EXTERNAL)));
    CheckDiff(d, "base.qcow2", raw_base, raw_top, false);
    uint8_t item = 0;
    ASSERT_EQ(0, d.GetOneDiffDiskClusterIndexItemInternal("base.qcow2", 0, &item));
    EXPECT_EQ(0x01, item);
    item = 0;
    ASSERT_EQ(0, d.GetOneDiffDiskClusterIndexItemInternal("base.qcow2", 1, &item));
    EXPECT_EQ(0x02, item);
    item = 0;
    ASSERT_EQ(0, d.GetOneDiffDiskClusterIndexItemInternal("base.qcow2", 2, &item));
    EXPECT_EQ(0x00, item);
    int32_t used = 0;
    ASSERT_EQ(0, d.GetDiffClusterUsedByClusterNum("base.qcow2", 0, &used));
    EXPECT_EQ(1, used);
    ASSERT_EQ(0, d.GetDiffClusterUsedByClusterNum("base.qcow2", 2, &used));
    EXPECT_EQ(2, used);
}

}  // namespace
