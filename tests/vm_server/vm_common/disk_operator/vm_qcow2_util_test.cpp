/*
 * Checks the qcow2 helpers on their own: header conversion between disk and host byte order,
 * opening a file and loading its L1 table, and writing refcount entries of each width. Headers and
 * tables come from an image made by qemu-img, or from filled memory where the untouched bytes
 * matter. The file descriptor and the L1 table the helpers hand out belong to the caller, who
 * closes and frees them.
 */
#include "disk_operator/vm_qcow2_util.h"

#include <endian.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>

#include "disk_test_images.h"

namespace {

TEST(Qcow2Util, HeaderConversionAgainstQemuImages) {
    zvtest::TempDir dir;
    std::string img = dir.File("a.qcow2");
    ASSERT_EQ("", disktest::Tool({"qemu-img", "create", "-q", "-f", "qcow2", "-o", "cluster_size=4096", img, "3M"}));
    std::string bytes = zvtest::ReadFile(img);
    VmQCowHeader h;
    memcpy(&h, bytes.data(), sizeof(h));
    VmQcow2Util::InQcowHeader(&h);
    EXPECT_EQ(kQcowMagic, h.magic);
    EXPECT_EQ(3u, h.version);
    // 4096-byte clusters are 2 to the power of 12.
    EXPECT_EQ(12u, h.cluster_bits);
    EXPECT_EQ(3ULL << 20, h.size);
    EXPECT_EQ(4u, h.refcount_order);
    EXPECT_GE(h.header_length, 104u);
    // Back to disk order: the same bytes.
    VmQcow2Util::InQcowHeader(&h, VM_QCOW_HEADER_TO_DISK);
    EXPECT_EQ(0, memcmp(&h, bytes.data(), sizeof(h)));

    int fd = -1;
    ASSERT_EQ(0, VmQcow2Util::OpenQcow2File(img, 1, &fd));
    VmQCowHeader by_fd;
    ASSERT_EQ(0, VmQcow2Util::GetHeaderByHandle(fd, &by_fd));
    EXPECT_EQ(12u, by_fd.cluster_bits);
    uint64_t* l1 = nullptr;
    ASSERT_EQ(0, VmQcow2Util::LoadQcow2L1Table(fd, by_fd.l1_table_offset, by_fd.l1_size, &l1));
    Qcow2Context ctx;
    ctx.fd = fd;
    ctx.header = by_fd;
    ctx.l1_table = l1;
    EXPECT_EQ(QCOW2_CLUSTER_UNALLOCATED, VmQcow2Util::GetClusterTypeByNum(ctx, 0));
    free(l1);
    close(fd);
    // A null header must be let pass without a crash; there is no result to check.
    VmQcow2Util::InQcowHeader(nullptr);
}

TEST(Qcow2Util, Version2HeadersCarryNoVersion3Part) {
    VmQCowHeader disk;
    // The fill makes stale bytes visible: fields only version 3 has must come out as 0, not as
    // 0xAB.
    memset(&disk, 0xAB, sizeof(disk));
    disk.version = htobe32(2);
    VmQcow2Util::InQcowHeader(&disk);
    EXPECT_EQ(2u, disk.version);
    EXPECT_EQ(0u, disk.incompatible_features);
    EXPECT_EQ(0u, disk.compatible_features);
    EXPECT_EQ(0u, disk.autoclear_features);
    EXPECT_EQ(0u, disk.refcount_order);
    EXPECT_EQ(0u, disk.header_length);

    VmQCowHeader host;
    memset(&host, 0xCD, sizeof(host));
    host.version = 2;
    VmQcow2Util::InQcowHeader(&host, VM_QCOW_HEADER_TO_DISK);
    EXPECT_EQ(htobe32(2), host.version);
    const unsigned char* p = reinterpret_cast<const unsigned char*>(&host);
    // The version 3 fields lie behind the 72 bytes of a version 2 header, at 72 to 103.
    for (int i = 72; i < 104; ++i) {
        EXPECT_EQ(0, p[i]) << i;
    }
}

TEST(Qcow2Util, OpenNeedsAVersion2Header) {
    zvtest::TempDir dir;
    int fd = -1;
    // A version 2 header is 72 bytes long, so one byte less is refused. The content is not looked
    // at here: 72 times 'x' opens.
    ASSERT_TRUE(zvtest::WriteFile(dir.File("71"), std::string(71, 'x')));
    ASSERT_TRUE(zvtest::WriteFile(dir.File("72"), std::string(72, 'x')));
    EXPECT_EQ(3193, VmQcow2Util::OpenQcow2File(dir.File("71"), 1, &fd));
    EXPECT_EQ(3193, VmQcow2Util::OpenQcow2File(dir.File("none"), 1, &fd));
    ASSERT_EQ(0, VmQcow2Util::OpenQcow2File(dir.File("72"), 1, &fd));
    close(fd);
}

TEST(Qcow2Util, RefcountSetters) {
    unsigned char block[64];
    memset(block, 0, sizeof(block));
    // Entry 9 of one bit each is bit 1 of byte 1, counted from the low end.
    KvmSetRefcountRo0(block, 9, 1);
    EXPECT_EQ(0x02, block[1]);
    memset(block, 0, sizeof(block));
    // Wider entries are big-endian: entry 1 of 16 bits lies in bytes 2 and 3, high byte first.
    KvmSetRefcountRo4(block, 1, 0x0102);
    EXPECT_EQ(0x01, block[2]);
    EXPECT_EQ(0x02, block[3]);
    memset(block, 0xFF, sizeof(block));
    s_set_refcount_funcs[1](block, 5, 0);  // 2-bit entry 5: byte 1, bits 2..3
    EXPECT_EQ(0xF3, block[1]);
    s_set_refcount_funcs[2](block, 3, 0x5);  // 4-bit entry 3: byte 1, high nibble
    EXPECT_EQ(0x53, block[1]);
    memset(block, 0, sizeof(block));
    KvmSetRefcountRo5(block, 1, 0x01020304);
    EXPECT_EQ(0x04, block[7]);
    // The block is not cleared in between; entry 2 of 64 bits covers bytes 16 to 23, clear of the
    // entry before.
    KvmSetRefcountRo6(block, 2, 0x0102030405060708ULL);
    EXPECT_EQ(0x01, block[16]);
    EXPECT_EQ(0x08, block[23]);
    KvmSetRefcountRo3(block, 40, 0x7F);
    EXPECT_EQ(0x7F, block[40]);
}

}  // namespace
