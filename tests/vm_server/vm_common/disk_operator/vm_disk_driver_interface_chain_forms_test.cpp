#include "disk_operator/vm_disk_driver_interface.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "disk_operator/vm_libvirt_disk_driver.h"
#include "disk_test_images.h"
#include "zv_common/zv_bitmap.h"

namespace {

using disktest::QemuIo;
using disktest::Tool;

// The whole-disk allocation bitmap of a sparse chain, walked in runs, against qemu-img map and
// against cluster-by-cluster answers: a 4 KiB-cluster top (one L2 table per 2 MiB) over a
// shorter 64 KiB-cluster base, with runs across L2 tables and across the bitmap's walk chunks,
// empty L1 entries, zeros over base data, a discard and a partial last cluster.
TEST(ChainFormsTest, SparseWholeDiskBitmapIsQemusMap) {
    zvtest::TempDir dir;
    const std::string base = dir.File("base.qcow2");
    const std::string top = dir.File("top.qcow2");
    const uint64_t size = 600ULL * 1024 * 1024 + 1234;
    ASSERT_EQ("", Tool({"qemu-img", "create", "-q", "-f", "qcow2", "-o", "cluster_size=65536", base, "300M"}));
    ASSERT_EQ("", QemuIo(base, "qcow2",
                         {"write -P 0x01 0 64k", "write -P 0x02 2000k 256k", "write -P 0x03 255M 2M",
                          "write -P 0x04 299M 1M"}));
    ASSERT_EQ("", Tool({"qemu-img", "create", "-q", "-f", "qcow2", "-o", "cluster_size=4096", "-b", "base.qcow2",
                        "-F", "qcow2", top, std::to_string(size)}));
    ASSERT_EQ("", QemuIo(top, "qcow2",
                         {"write -P 0x11 2044k 8k",     // across the first L2 table's end
                          "write -P 0x12 255M 4k",      // inside base data
                          "write -z 2050k 64k",         // zeros over base data
                          "write -P 0x13 255996k 8k",   // across the first walk chunk (256 MiB)
                          "discard 299M 4k",            // over base data
                          "write -P 0x14 400M 6M",      // several whole L2 tables
                          "write -P 0x15 614396k 4k",   // the last, partial cluster's neighbour
                          "write -P 0x16 614400k 1234"}));

    VmDiskDriverOpenParams p;
    p.disk_identity = top;
    p.storage_type = VM_STORAGE_DIR;
    p.open_flag = VM_DISK_OPEN_BACKUP;
    p.disk_type = VM_DISK_TYPE_QCOW2;
    p.snapshot_type = VM_SNAPSHOT_EXTERNAL;
    p.hypervisor_type = 4;
    VmLibvirtDiskDriver d;
    ASSERT_EQ(0, d.OpenVirtualDisk(p));
    const uint32_t native = 4096;
    const uint64_t count = (size + native - 1) / native;

    std::vector<bool> want(count, false);
    for (const disktest::MapEntry& m : disktest::Map(top)) {
        for (uint64_t c = m.start / native; m.data && m.length != 0 && c <= (m.start + m.length - 1) / native; ++c) {
            want[c] = true;
        }
    }
    ZvBitmap bitmap;
    uint64_t bits = 0;
    ASSERT_EQ(0, d.GetDiskBitmap(&bitmap, &bits));
    ASSERT_EQ(count, bits);
    uint64_t set = 0;
    for (uint64_t c = 0; c < count; ++c) {
        set += bitmap.Test(c) ? 1 : 0;
        ASSERT_EQ(want[c], bitmap.Test(c)) << "cluster " << c;
        int32_t used = 0;
        ASSERT_EQ(0, d.GetClusterUsedByClusterNum(c, &used));
        ASSERT_EQ(want[c] ? 1 : 2, used) << "used cluster " << c;
    }
    EXPECT_GT(set, 2000u);
    bitmap.Destroy();
    d.CloseVirtualDisk();
}

}  // namespace
