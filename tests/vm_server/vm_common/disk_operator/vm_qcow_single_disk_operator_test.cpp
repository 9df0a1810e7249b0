/*
 * Tests the qcow2 single-layer reader by building images with the qemu tools, damaging some byte
 * by byte, and comparing what the operator answers with qemu's own view or with a fixed return
 * code. A shared fixture owns a temporary folder, a file connector and one operator, while cases
 * that need a fresh state make their own. The order of calls is Init, OpenVdisk, queries or raw
 * reads and writes, CloseVdisk. Open mode 1 reads and checks the image's metadata, and mode 3 only
 * writes raw bytes. Lookups go from a cluster number through the L1 and L2 tables to a type, a
 * file offset and a length.
 */
#include "disk_operator/vm_qcow_single_disk_operator.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>

#include "disk_operator/vm_fs_storage_connector.h"
#include "disk_test_images.h"
#include "support/zv_test_log.h"
#include "support/zv_test_support.h"
#include "zv_common/zv_util.h"

namespace {

using disktest::Inflate;
using disktest::QemuIo;
using disktest::Tool;

// Each test gets its own fixture object, so the folder, the connector and the operator state are
// not carried from one test to the next.
class QcowOperatorTest : public ::testing::Test {
protected:
    // An ASSERT that fails in here leaves only this helper, and the test body goes on, so later
    // calls in the test may then fail too. Init comes first because an open without it is refused
    // with code 2.
    void Open(const std::string& path, int expect = 0) {
        ASSERT_EQ(0, op_.Init(&connector_, 0));
        ASSERT_EQ(expect, op_.OpenVdisk(path, 1));
    }
    // Return codes are ignored on purpose: a test may have closed the disk already or never opened
    // one, and CloseVdisk then answers an error such as 3668.
    void TearDown() override {
        op_.CloseVdisk();
        op_.Destroy();
    }
    // Builds a 4 MiB image whose first 64 KiB hold 0x5a and whose remainder is unallocated. With
    // the default cluster size that makes 64 clusters, of which only cluster 0 has data. The path
    // is the same on every call, so a second call replaces the earlier image, and an operator
    // still open on it should be closed first. EXPECT is used because ASSERT cannot be used in a
    // function that returns a value.
    std::string MakeValid(uint32_t cluster = 65536) {
        std::string img = dir_.File("v.qcow2");
        EXPECT_EQ("", Tool({"qemu-img", "create", "-q", "-f", "qcow2", "-o",
                           "cluster_size=" + std::to_string(cluster), img, "4M"}));
        EXPECT_EQ("", QemuIo(img, "qcow2", {"write -P 0x5a 0 64k"}));
        return img;
    }

    // Members are destroyed in reverse order, so the operator goes before the connector it was
    // given a pointer to, and the folder goes last.
    zvtest::TempDir dir_;
    VmFsStorageConnector connector_;
    VmQcowSingleDiskOperator op_;
};

// Every cluster of qemu-made images at every cluster size answers what qemu's map says, and
// its bytes are qemu's.
TEST_F(QcowOperatorTest, EveryClusterMatchesQemuAtEveryClusterSize) {
    // These run from the smallest to the largest cluster size that qcow2 allows, 2^9 to 2^21
    // bytes.
    for (uint32_t c : {512u, 4096u, 65536u, 2097152u}) {
        SCOPED_TRACE("cluster size " + std::to_string(c));
        std::string img = dir_.File("img" + std::to_string(c) + ".qcow2");
        // Large clusters get 16 per image, which keeps the 2 MiB case at 32 MiB, and small ones
        // get 128. At 512 bytes an L2 table holds 512 / 8 = 64 entries, so 128 clusters need two
        // tables and the lookup has to cross from one L1 entry to the next. The highest cluster
        // written below is 12, so 16 are enough.
        uint64_t size = c >= 65536 ? 16ULL * c : 1024ULL * c / 8;
        ASSERT_EQ("", Tool({"qemu-img", "create", "-q", "-f", "qcow2", "-o", "cluster_size=" + std::to_string(c),
                           img, std::to_string(size)}));
        // Turns a cluster number into its byte offset as text, for instance 4 into 262144 at 64
        // KiB clusters.
        auto at = [&](uint64_t n) { return std::to_string(n * c); };
        std::string cs = std::to_string(c);
        // Mixes the ways a cluster can come about: a full write, a write inside a cluster, zeroes
        // over nothing and over data, a discard, compressed writes and a run of two. The inner
        // write covers a quarter of cluster 2 from its middle, bytes 163840 to 180223 at 64 KiB,
        // so the remainder of that cluster must read as zeroes. Clusters 1, 3, 8 and 11 stay
        // untouched.
        ASSERT_EQ("", QemuIo(img, "qcow2",
                             {"write -P 0x11 0 " + cs, "write -P 0x22 " + std::to_string(2ULL * c + c / 2) + " " +
                                  std::to_string(c / 4),
                              "write -z " + at(4) + " " + cs, "write -P 0x33 " + at(5) + " " + cs,
                              "write -z " + at(5) + " " + cs, "write -P 0x44 " + at(6) + " " + cs,
                              "discard " + at(6) + " " + cs, "write -c -P 0x55 " + at(7) + " " + cs,
                              "write -P 0x66 " + at(9) + " " + std::to_string(2ULL * c),
                              "write -c -P 0x77 " + at(12) + " " + cs}));
        std::vector<disktest::MapEntry> map = disktest::Map(img);
        ASSERT_FALSE(map.empty());
        // The raw copy is the reference for content: guest byte n of the image is byte n of this
        // string.
        std::string raw = disktest::RawOf(img, dir_.File("raw"));
        ASSERT_EQ(size, raw.size());

        ASSERT_EQ(0, op_.Init(&connector_, 0));
        ASSERT_EQ(0, op_.OpenVdisk(img, 1));
        uint32_t got_size = 0;
        ASSERT_EQ(0, op_.GetVdiskMeta(VM_DISK_META_CLUSTER_SIZE, &got_size));
        EXPECT_EQ(c, got_size);
        // Counts how often each type came up, indexed by the type value, so that the checks after
        // the loop can prove no kind was skipped.
        int seen[7] = {0};
        for (uint64_t n = 0; n < size / c; ++n) {
            int type = 0;
            uint64_t offset = 0;
            uint32_t length = 0;
            ASSERT_EQ(0, op_.GetVdiskClusterOffsetAndTypeByNum(n, &type, &offset, &length)) << n;
            uint64_t host = 0;
            // The operator is asked by cluster number but the map by byte offset, hence n * c.
            // This must be an ASSERT, since the type then indexes the counters and picks the
            // branch.
            ASSERT_EQ(disktest::ExpectedType(map, n * c, &host), type) << "cluster " << n;
            ++seen[type];
            std::string expect = raw.substr(n * c, c);
            if (type == VM_CLUSTER_NORMAL) {
                // For a plain cluster the answer is directly usable: the offset is a position in
                // the image file and the length is one whole cluster, so a raw read yields guest
                // bytes.
                EXPECT_EQ(host, offset);
                EXPECT_EQ(c, length);
                std::string data(c, '\0');
                ASSERT_EQ(0, op_.ReadRawData(c, &data[0], offset));
                EXPECT_EQ(expect, data) << n;
            } else if (type == VM_CLUSTER_COMPRESSED) {
                ASSERT_GT(length, 0u);
                int64_t file_size = 0;
                ASSERT_EQ(0, op_.GetVdiskMeta(VM_DISK_META_PHYSICAL_SIZE, &file_size));
                // The last run of a file may claim bytes past its end (qemu does not pad it).
                uint32_t avail = offset + length > static_cast<uint64_t>(file_size)
                                     ? static_cast<uint32_t>(file_size - offset) : length;
                // The buffer keeps the full claimed length and its tail stays zero when the file
                // ends early. With offset 1000, length 512 and a file of 1200 bytes, 200 bytes are
                // read and 312 remain zero, and the data must still inflate to one whole cluster.
                std::string run(length, '\0');
                ASSERT_EQ(0, op_.ReadRawData(avail, &run[0], offset));
                EXPECT_EQ(expect, Inflate(run, c)) << n;
            } else {
                // Types without stored data give no usable position, so a caller has to look at
                // the type before it reads at the offset. The image has no backing file, so the
                // guest sees zeroes.
                EXPECT_EQ(0xFFFFFFFFFFFFFFFFULL, offset);
                EXPECT_EQ(0u, length);
                EXPECT_EQ(std::string(c, '\0'), expect) << n;
            }
            int used = 0;
            // The key is passed by pointer, here the cluster number. The answer is coded 1 or 2
            // and not 0 or 1, so it must not be tested as a boolean.
            ASSERT_EQ(0, op_.GetVdiskIndexMeta(VM_DISK_INDEX_META_CLUSTER_USED, &n, &used));
            EXPECT_EQ(type == 2 || type == 3 ? 1 : 2, used);
        }
        // Without these four checks the loop could pass on an image that never showed one of the
        // kinds.
        EXPECT_GT(seen[VM_CLUSTER_NORMAL], 0);
        EXPECT_GT(seen[VM_CLUSTER_COMPRESSED], 0);
        EXPECT_GT(seen[VM_CLUSTER_ZERO], 0);
        EXPECT_GT(seen[VM_CLUSTER_NOT_HERE], 0);
        // The next round opens another image with the same operator, and an open on top of an open
        // disk is refused.
        ASSERT_EQ(0, op_.CloseVdisk());
    }
}

TEST_F(QcowOperatorTest, MetadataOfAnImageWithoutBacking) {
    std::string img = MakeValid();
    Open(img);
    VmQCowHeader h;
    // Header fields come back in host byte order, so they can be compared and used as offsets
    // directly, as l1_table_offset is further down.
    ASSERT_EQ(0, op_.GetVdiskMeta(VM_DISK_META_QCOW_HEADER, &h));
    EXPECT_EQ(kQcowMagic, h.magic);
    EXPECT_EQ(3u, h.version);
    EXPECT_EQ(16u, h.cluster_bits);
    EXPECT_EQ(4ULL << 20, h.size);
    uint64_t vsize = 0;
    ASSERT_EQ(0, op_.GetVdiskMeta(VM_DISK_META_VIRTUAL_SIZE, &vsize));
    EXPECT_EQ(4ULL << 20, vsize);
    int disk_type = 0, backing_type = 0;
    ASSERT_EQ(0, op_.GetVdiskMeta(VM_DISK_META_DISK_TYPE, &disk_type));
    EXPECT_EQ(2, disk_type);
    ASSERT_EQ(0, op_.GetVdiskMeta(VM_DISK_META_BACKING_TYPE, &backing_type));
    EXPECT_EQ(VM_BACKING_DISK_NONE, backing_type);
    // Starts non-empty, so the check for an empty name fails if the query leaves the string alone.
    std::string backing = "x", identity;
    ASSERT_EQ(0, op_.GetVdiskMeta(VM_DISK_META_BACKING_IDENTITY, &backing));
    EXPECT_EQ("", backing);
    ASSERT_EQ(0, op_.GetVdiskMeta(VM_DISK_META_IDENTITY, &identity));
    EXPECT_EQ(img, identity);
    int64_t physical = 0;
    ASSERT_EQ(0, op_.GetVdiskMeta(VM_DISK_META_PHYSICAL_SIZE, &physical));
    EXPECT_EQ(static_cast<int64_t>(zvtest::ReadFile(img).size()), physical);
    // The query allocates the table and hands it over, and the caller must release it with free.
    // Its entries are already in host byte order, since the first one equals the decoded
    // big-endian value in the file. It is copied out with memcpy because a char buffer should not
    // be read as a uint64_t directly.
    char* l1 = nullptr;
    ASSERT_EQ(0, op_.GetVdiskMeta(VM_DISK_META_L1_TABLE, &l1));
    ASSERT_NE(nullptr, l1);
    uint64_t first;
    memcpy(&first, l1, 8);
    EXPECT_EQ(disktest::ReadBe64(img, h.l1_table_offset), first);
    free(l1);
    int scratch = 0;
    // An unknown key and a null output have different codes, 3674 and 4.
    EXPECT_EQ(3674, op_.GetVdiskMeta(77, &scratch));
    EXPECT_EQ(4, op_.GetVdiskMeta(VM_DISK_META_DISK_TYPE, nullptr));
    // Beyond the L1 table: not here, all ones; the by-number lookup refuses it.
    int type = 0;
    uint64_t offset = 0;
    // Starts at 7 so that a zero afterwards shows the lookup wrote it.
    uint32_t length = 7;
    // The image has only 64 clusters. A number far outside is no error for this lookup, so success
    // alone does not mean that the cluster exists.
    EXPECT_EQ(0, op_.GetVdiskClusterOffsetAndTypeByNum(1ULL << 40, &type, &offset, &length));
    EXPECT_EQ(VM_CLUSTER_NOT_HERE, type);
    EXPECT_EQ(0xFFFFFFFFFFFFFFFFULL, offset);
    EXPECT_EQ(0u, length);
    uint64_t far = 1ULL << 40;
    EXPECT_EQ(4, op_.GetVdiskIndexMeta(VM_DISK_INDEX_META_CLUSTER_USED, &far, &scratch));
    // A second open without a close is refused, even for the same path.
    EXPECT_EQ(3667, op_.OpenVdisk(img, 1));
}

TEST_F(QcowOperatorTest, StateChecksAndReopen) {
    VmQcowSingleDiskOperator fresh;
    int out = 0;
    // The null output is reported before the missing Init: the same query with a valid pointer
    // gives 2 instead of 4.
    EXPECT_EQ(4, fresh.GetVdiskMeta(VM_DISK_META_DISK_TYPE, nullptr));
    EXPECT_EQ(2, fresh.GetVdiskMeta(VM_DISK_META_DISK_TYPE, &out));
    EXPECT_EQ(2, fresh.OpenVdisk("x", 1));
    // A failed Init leaves the operator uninitialised, which is why the close after it still
    // answers 2.
    EXPECT_EQ(4, fresh.Init(nullptr, 0));
    EXPECT_EQ(2, fresh.CloseVdisk());
    ASSERT_EQ(0, fresh.Init(&connector_, 0));
    // Once initialised, the code changes from 2 to 3668, which stands for no open disk. Callers
    // can tell the two states apart.
    EXPECT_EQ(3668, fresh.CloseVdisk());
    EXPECT_EQ(3668, fresh.GetVdiskMeta(VM_DISK_META_DISK_TYPE, &out));
    // An empty path counts as a bad argument, while a path that does not exist gives the file-open
    // code. Neither leaves a disk open.
    EXPECT_EQ(4, fresh.OpenVdisk("", 1));
    EXPECT_EQ(86, fresh.OpenVdisk(dir_.File("missing"), 1));
    EXPECT_EQ(605, fresh.GetCephRbdClusterFeatureByNum(0, nullptr));

    std::string img = MakeValid();
    Open(img);
    // A close does not undo Init, so the operator can be opened again straight away.
    ASSERT_EQ(0, op_.CloseVdisk());
    ASSERT_EQ(0, op_.OpenVdisk(img, 1));
    int type = 0;
    uint64_t offset = 0;
    uint32_t length = 0;
    ASSERT_EQ(0, op_.GetVdiskClusterOffsetAndTypeByNum(0, &type, &offset, &length));
    EXPECT_EQ(VM_CLUSTER_NORMAL, type);
}

// A byte read of one layer is refused, never answered as success with the buffer untouched.
TEST_F(QcowOperatorTest, ByteReadsOfOneLayerAreRefused) {
    char buf[16];
    memset(buf, 0x5a, sizeof(buf));
    VmQcowSingleDiskOperator fresh;
    // State is checked before the refusal itself, so the same call gives 2, then 3668, and 3146
    // only once a disk is open.
    EXPECT_EQ(2, fresh.GetVdiskMappedData(sizeof(buf), buf, 0));
    ASSERT_EQ(0, fresh.Init(&connector_, 0));
    EXPECT_EQ(3668, fresh.GetVdiskMappedData(sizeof(buf), buf, 0));
    Open(MakeValid());
    EXPECT_EQ(3146, op_.GetVdiskMappedData(sizeof(buf), buf, 0));
    EXPECT_EQ(3146, op_.GetVdiskMappedClusterByNum(0, sizeof(buf), buf));
    // The pattern set at the start must survive all the refused calls.
    EXPECT_EQ(std::string(sizeof(buf), '\x5a'), std::string(buf, sizeof(buf)));
}

// A recovery open reads nothing: any file opens, bytes land where they are told.
TEST_F(QcowOperatorTest, RecoveryOpenWritesRawBytes) {
    std::string target = dir_.File("target");
    ASSERT_TRUE(zvtest::WriteFile(target, std::string(8192, 'a')));
    // The target holds plain letters and no qcow2 header, which a mode 1 open would refuse.
    ASSERT_EQ(0, op_.Init(&connector_, 65536));
    ASSERT_EQ(0, op_.OpenVdisk(target, 3));
    // Arguments are length, data, then file offset. The four bytes are the qcow2 magic, placed at
    // 4096 to show that a position inside the file is honoured.
    EXPECT_EQ(0, op_.WriteRawData(4, "QFI\xfb", 4096));
    EXPECT_EQ(0, op_.CloseVdisk());
    std::string back = zvtest::ReadFile(target);
    EXPECT_EQ("QFI\xfb", back.substr(4096, 4));
    // The byte right after the write keeps its old value, so the write neither pads nor truncates
    // the file.
    EXPECT_EQ('a', back[4100]);
}

// A write-only open has no metadata of the image: the queries that would answer it are
// refused, also when an earlier read-only open left another image's behind.
TEST_F(QcowOperatorTest, RecoveryOpenAnswersNoMetadata) {
    const std::string img = MakeValid();
    const std::string target = dir_.File("target.qcow2");
    ASSERT_EQ("", Tool({"qemu-img", "create", "-q", "-f", "qcow2", target, "1M"}));
    Open(img);
    ASSERT_EQ(0, op_.CloseVdisk());
    // The first round opens a different image from the one read before, the second that very
    // image, so leftovers must not be answered even when they would happen to match.
    for (const std::string& path : {target, img}) {
        SCOPED_TRACE(path);
        ASSERT_EQ(0, op_.OpenVdisk(path, 3));
        VmQCowHeader header;
        std::string backing;
        int backing_type = 0;
        char* l1 = nullptr;
        uint64_t size = 0;
        EXPECT_EQ(3673, op_.GetVdiskMeta(VM_DISK_META_QCOW_HEADER, &header));
        EXPECT_EQ(3673, op_.GetVdiskMeta(VM_DISK_META_BACKING_IDENTITY, &backing));
        EXPECT_EQ(3673, op_.GetVdiskMeta(VM_DISK_META_BACKING_TYPE, &backing_type));
        EXPECT_EQ(3673, op_.GetVdiskMeta(VM_DISK_META_L1_TABLE, &l1));
        // A refused table query must not touch the pointer, so there is nothing to free.
        EXPECT_EQ(nullptr, l1);
        EXPECT_EQ(3673, op_.GetVdiskMeta(VM_DISK_META_VIRTUAL_SIZE, &size));
        int type = 0;
        // The disk type is still answered in this mode, unlike the five queries above.
        EXPECT_EQ(0, op_.GetVdiskMeta(VM_DISK_META_DISK_TYPE, &type));
        ASSERT_EQ(0, op_.CloseVdisk());
    }
    // Going back to a read-only open loads the header again. The size of 4 MiB tells this image
    // from the 1 MiB target.
    ASSERT_EQ(0, op_.OpenVdisk(img, 1));
    VmQCowHeader header;
    ASSERT_EQ(0, op_.GetVdiskMeta(VM_DISK_META_QCOW_HEADER, &header));
    EXPECT_EQ(4u * 1024 * 1024, header.size);
}

// Malformed headers and tables are refused with the bad-image code, never trusted.
TEST_F(QcowOperatorTest, MalformedImagesAreRefused) {
    // One patch of a header: the byte offset of the field, its width of 4 or 8 bytes, the value to
    // store big-endian, and the code the open must give.
    struct Case {
        const char* name;
        uint64_t offset;
        int width;
        uint64_t value;
        int expect;
    };
    // Each row breaks one field of an otherwise valid image, so the refusal can be put down to
    // that field. The cluster_bits values 8 and 40 lie outside the range 9 to 21. The unaligned
    // table offset 0x30200 is three 64 KiB clusters plus 512 bytes.
    const Case cases[] = {
        {"cluster_bits 40", 20, 4, 40, 3194},
        {"cluster_bits 8", 20, 4, 8, 3194},
        {"version 4", 4, 4, 4, 3194},
        {"L1 table past the end", 40, 8, 1ULL << 40, 3194},
        {"L1 table not aligned", 40, 8, 0x30200, 3194},
        {"l1_size too large", 36, 4, 0x10000000, 3194},
        {"backing name length 5000", 16, 4, 5000, 3194},
        {"unknown incompatible feature", 72, 8, 1ULL << 20, 3194},
        {"external data file", 72, 8, 1ULL << 2, 3194},
        {"extended L2 entries", 72, 8, 1ULL << 4, 3194},
        {"encrypted", 32, 4, 1, 3194},
        {"refcount table past the end", 48, 8, 1ULL << 40, 3194},
        {"snapshot table past the end", 60, 4, 1000, 3194},
        {"header_length too short", 100, 4, 64, 3194},
        {"bad magic", 0, 4, 0x12345678, 3194},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Builds the image anew for every row, so patches do not add up.
        std::string img = MakeValid();
        if (c.width == 4) {
            ASSERT_TRUE(disktest::PatchBe32(img, c.offset, static_cast<uint32_t>(c.value)));
        } else {
            ASSERT_TRUE(disktest::PatchBe64(img, c.offset, c.value));
        }
        // This row needs two fields: the count of 1000 from the table and an offset of 1 GiB, far
        // past the end of the small file.
        if (std::string(c.name) == "snapshot table past the end") {
            ASSERT_TRUE(disktest::PatchBe64(img, 64, 1ULL << 30));
        }
        VmQcowSingleDiskOperator op;
        ASSERT_EQ(0, op.Init(&connector_, 0));
        EXPECT_EQ(c.expect, op.OpenVdisk(img, 1));
        int out = 0;
        // A refused open must leave the operator closed, so queries answer as if nothing had been
        // opened.
        EXPECT_EQ(3668, op.GetVdiskMeta(VM_DISK_META_DISK_TYPE, &out));
    }
}

// The path comes from the open request: a line break in it cannot forge a log line, neither when
// the file is missing nor when its header is refused.
TEST_F(QcowOperatorTest, RefusedPathsAreLoggedEscaped) {
    static zvtest::LogFolder log("qcowoperatortest");
    std::string bad = dir_.File("bad\n2026-12-21 forged");
    // The image is made under a plain name and renamed afterwards, so the tools never have to
    // handle the line break.
    ASSERT_EQ(0, rename(MakeValid().c_str(), bad.c_str()));
    ASSERT_TRUE(disktest::PatchBe32(bad, 4, 4));  // version 4
    VmQcowSingleDiskOperator op;
    ASSERT_EQ(0, op.Init(&connector_, 0));
    EXPECT_EQ(3194, op.OpenVdisk(bad, 1));
    VmQcowSingleDiskOperator missing;
    ASSERT_EQ(0, missing.Init(&connector_, 0));
    EXPECT_EQ(86, missing.OpenVdisk(dir_.File("none\n2026-12-21 forged"), 1));
    const std::string text = log.Text();
    // The line break must show up as the four characters \x0a in the log. The doubled backslash in
    // the literal is what makes it text and not an escape.
    EXPECT_NE(text.find("qcow header check error: unsupported qcow2 version, disk_identity: " + dir_.File("bad\\x0a2026")),
              std::string::npos) << text;
    EXPECT_NE(text.find("open file error, disk_identity: " + dir_.File("none\\x0a2026")), std::string::npos)
        << text;
    EXPECT_EQ(text.find("\n2026-12-21 forged"), std::string::npos);
}

TEST_F(QcowOperatorTest, MisalignedL2TableAndShortFiles) {
    std::string img = MakeValid();
    uint64_t l1_offset = disktest::ReadBe64(img, 40);
    uint64_t l1_entry = disktest::ReadBe64(img, l1_offset);
    // Adding 512 keeps the flag bits of the entry but moves the L2 table off its 64 KiB boundary.
    // The open still succeeds, because L2 tables are checked only when a lookup needs them.
    ASSERT_TRUE(disktest::PatchBe64(img, l1_offset, l1_entry + 512));
    Open(img);
    int type = 0;
    uint64_t offset = 0;
    uint32_t length = 0;
    EXPECT_EQ(3191, op_.GetVdiskClusterOffsetAndTypeByNum(0, &type, &offset, &length));
    uint64_t n = 0;
    int used = 0;
    EXPECT_EQ(3191, op_.GetVdiskIndexMeta(VM_DISK_INDEX_META_CLUSTER_USED, &n, &used));
    // Closed before the next MakeValid, which writes to the same path.
    op_.CloseVdisk();

    // A data cluster off its alignment is refused; an L1 entry with flag bits but no offset
    // maps nothing (no L2 table is read at offset 0).
    std::string img2 = MakeValid();
    uint64_t l1_2 = disktest::ReadBe64(img2, 40);
    // The mask strips the flag bits, leaving the file offset of the L2 table. Its first entry maps
    // cluster 0.
    uint64_t l2 = disktest::ReadBe64(img2, l1_2) & kQcowOffsetMask;
    uint64_t data = disktest::ReadBe64(img2, l2);
    ASSERT_TRUE(disktest::PatchBe64(img2, l2, data + 512));
    ASSERT_TRUE(disktest::PatchBe64(img2, l1_2 + 8, 1ULL << 63));
    VmQcowSingleDiskOperator op3;
    ASSERT_EQ(0, op3.Init(&connector_, 0));
    ASSERT_EQ(0, op3.OpenVdisk(img2, 1));
    EXPECT_EQ(3191, op3.GetVdiskClusterOffsetAndTypeByNum(0, &type, &offset, &length));
    ASSERT_EQ(0, op3.GetVdiskClusterOffsetAndTypeByNum(8192, &type, &offset, &length));
    EXPECT_EQ(VM_CLUSTER_NOT_HERE, type);
    op3.CloseVdisk();

    // Kept in memory so that shortened copies can be cut from it.
    std::string valid = zvtest::ReadFile(MakeValid());
    struct Short {
        size_t bytes;
        int expect;
    };
    // The header read needs 104 bytes, so 103 is the longest file that is still too short.
    for (Short s : {Short{103, 3193}, Short{0, 3193}}) {
        std::string path = dir_.File("short");
        ASSERT_TRUE(zvtest::WriteFile(path, valid.substr(0, s.bytes)));
        VmQcowSingleDiskOperator op;
        op.Init(&connector_, 0);
        EXPECT_EQ(s.expect, op.OpenVdisk(path, 1)) << s.bytes;
    }
    // Long enough for a header but with wrong content, so the code is that of a bad image and not
    // of a short file.
    std::string wrong(104, 'x');
    std::string path = dir_.File("wrong");
    ASSERT_TRUE(zvtest::WriteFile(path, wrong));
    VmQcowSingleDiskOperator op;
    op.Init(&connector_, 0);
    EXPECT_EQ(3194, op.OpenVdisk(path, 1));
    // Ends at header_length: the first extension cannot be read.
    uint32_t header_length = 0;
    // The header length sits at byte 100 in big-endian order, so it is converted before it is used
    // as a size.
    memcpy(&header_length, valid.data() + 100, 4);
    ASSERT_TRUE(zvtest::WriteFile(path, valid.substr(0, be32toh(header_length))));
    VmQcowSingleDiskOperator op2;
    op2.Init(&connector_, 0);
    // The result is a read error, not the bad-image code, although the L1 table is cut off as
    // well: the extensions are read before that table is checked.
    EXPECT_EQ(89, op2.OpenVdisk(path, 1));
}

// Backing names and formats; a relative name is probed next to the image that names it.
TEST_F(QcowOperatorTest, BackingNameAndFormat) {
    std::string base_raw = dir_.File("base.raw");
    ASSERT_EQ("", Tool({"qemu-img", "create", "-q", "-f", "raw", base_raw, "1M"}));
    std::string base_qcow = dir_.File("base.qcow2");
    ASSERT_EQ("", Tool({"qemu-img", "create", "-q", "-f", "qcow2", base_qcow, "1M"}));
    // Holds the extra qemu-img arguments, the backing name expected back exactly as the image
    // stores it, and the expected backing type.
    struct Case {
        std::vector<std::string> create;
        std::string stored;
        int expect;
    };
    const Case cases[] = {
        {{"-b", base_raw, "-F", "raw"}, base_raw, VM_BACKING_DISK_RAW},
        {{"-b", base_qcow, "-F", "qcow2"}, base_qcow, VM_BACKING_DISK_QCOW2},
        // Recorded as qcow2 but raw on disk: the probe decides, relative to the image.
        {{"-u", "-b", "base.raw", "-F", "qcow2"}, "base.raw", VM_BACKING_DISK_RAW},
        {{"-u", "-b", "base.qcow2", "-F", "qcow2"}, "base.qcow2", VM_BACKING_DISK_QCOW2},
    };
    int i = 0;
    for (const Case& c : cases) {
        // The counter gives every case its own file.
        std::string top = dir_.File("top" + std::to_string(i++) + ".qcow2");
        std::vector<std::string> argv = {"qemu-img", "create", "-q", "-f", "qcow2"};
        argv.insert(argv.end(), c.create.begin(), c.create.end());
        argv.push_back(top);
        argv.push_back("1M");
        ASSERT_EQ("", Tool(argv));
        VmQcowSingleDiskOperator op;
        ASSERT_EQ(0, op.Init(&connector_, 0));
        ASSERT_EQ(0, op.OpenVdisk(top, 1));
        std::string stored;
        int type = 0;
        // The name is returned as stored, so a relative one stays relative and a caller has to
        // resolve it against the image's folder.
        ASSERT_EQ(0, op.GetVdiskMeta(VM_DISK_META_BACKING_IDENTITY, &stored));
        ASSERT_EQ(0, op.GetVdiskMeta(VM_DISK_META_BACKING_TYPE, &type));
        EXPECT_EQ(c.stored, stored);
        EXPECT_EQ(c.expect, type) << c.stored;
        op.CloseVdisk();
    }
}

// The format probe reads a parent that a running VM holds locked, and a parent it cannot read
// fails the open instead of passing for qcow2.
TEST_F(QcowOperatorTest, BackingProbeReadsLockedParentsAndFailsOnUnreadableOnes) {
    std::string base = dir_.File("base.qcow2");
    ASSERT_EQ("", Tool({"qemu-img", "create", "-q", "-f", "qcow2", base, "1M"}));
    std::string top = dir_.File("top.qcow2");
    // The option -u stores the backing name without opening the parent, so the short name need not
    // resolve from the current folder.
    ASSERT_EQ("", Tool({"qemu-img", "create", "-q", "-f", "qcow2", "-u", "-b", "base.qcow2", "-F", "qcow2", top, "1M"}));
    // A writer keeps the parent open, and locked, as a VM does. It says it is ready by answering
    // its first command: probing the lock with qemu-img while the writer opens would take a shared
    // lock that makes the writer's own open fail.
    const std::string said = dir_.File("holder.out");
    // A pipe from popen goes one way only, so the writer's answers are sent to a file. The exec
    // replaces the shell, which makes qemu-io itself the process that pclose waits for.
    FILE* holder = popen(("exec qemu-io -f qcow2 " + ZvUtil::ShellQuote(base) + " >" + ZvUtil::ShellQuote(said) +
                          " 2>&1").c_str(),
                         "w");
    ASSERT_NE(nullptr, holder);
    // A holder that died must fail the test, not end it by a signal.
    void (*old_pipe)(int) = signal(SIGPIPE, SIG_IGN);
    fputs("length\n", holder);
    fflush(holder);
    std::string out;
    // Waits at most 2400 times 25 ms, about 60 seconds. The size in the answer means the writer is
    // ready, and a message starting with its own name means it failed, which ends the wait early.
    for (int i = 0; i < 2400 && out.find("MiB") == std::string::npos && out.find("qemu-io:") == std::string::npos;
         ++i) {
        usleep(25000);
        out = zvtest::ReadFile(said);
    }
    // An ordinary qemu-img info asks for a lock and must complain, which proves that the parent
    // really is locked while the operator probes it.
    bool locked = zvtest::RunArgv({"qemu-img", "info", base}).err.find("lock") != std::string::npos;
    // Results are only collected here and checked after the writer has quit. An ASSERT in between
    // would leave the process running and SIGPIPE ignored.
    int opened = -1;
    int type = 0;
    {
        VmQcowSingleDiskOperator op;
        op.Init(&connector_, 0);
        opened = op.OpenVdisk(top, 1);
        op.GetVdiskMeta(VM_DISK_META_BACKING_TYPE, &type);
        op.CloseVdisk();
    }
    fputs("quit\n", holder);
    pclose(holder);
    signal(SIGPIPE, old_pipe);
    // Checked first, with the writer's output attached, because the later checks mean little if it
    // never opened the parent.
    EXPECT_NE(std::string::npos, out.find("MiB")) << out;
    EXPECT_TRUE(locked) << "the holder never took its lock";
    EXPECT_EQ(0, opened);
    EXPECT_EQ(VM_BACKING_DISK_QCOW2, type);

    std::string orphan = dir_.File("orphan.qcow2");
    ASSERT_EQ("", Tool({"qemu-img", "create", "-q", "-f", "qcow2", "-u", "-b", "gone.raw", "-F", "qcow2", orphan, "1M"}));
    VmQcowSingleDiskOperator op;
    op.Init(&connector_, 0);
    // The parent does not exist, so the open fails with the same code as a missing image, although
    // the image records a format for it.
    EXPECT_EQ(86, op.OpenVdisk(orphan, 1));
    // Closed again: a retry starts over.
    EXPECT_EQ(86, op.OpenVdisk(orphan, 1));
}

// A stored name that looks like a protocol ("nbd:...") is still a file next to the image.
TEST_F(QcowOperatorTest, BackingNamesAreFilesNotProtocols) {
    ASSERT_EQ("", Tool({"qemu-img", "create", "-q", "-f", "raw", dir_.File("nbd:disk"), "1M"}));
    ASSERT_EQ("", Tool({"qemu-img", "create", "-q", "-f", "qcow2", "-u", "-b", "nbd:disk", "-F", "qcow2",
                        dir_.File("top.qcow2"), "1M"}));
    // The image is then opened by its bare name, so the parent's name has no folder in front that
    // would hide the protocol-like prefix.
    char cwd[4096];
    ASSERT_NE(nullptr, getcwd(cwd, sizeof(cwd)));
    ASSERT_EQ(0, chdir(dir_.Path().c_str()));
    VmQcowSingleDiskOperator op;
    op.Init(&connector_, 0);
    // The results are kept in variables until the old working directory is back, since a failed
    // ASSERT here would leave the whole process in the temporary folder.
    int opened = op.OpenVdisk("top.qcow2", 1);
    int type = 0;
    op.GetVdiskMeta(VM_DISK_META_BACKING_TYPE, &type);
    op.CloseVdisk();
    ASSERT_EQ(0, chdir(cwd));
    ASSERT_EQ(0, opened);
    // The image records qcow2 but the file is raw, so this answer can only come from reading the
    // file itself.
    EXPECT_EQ(VM_BACKING_DISK_RAW, type);
}

TEST_F(QcowOperatorTest, Version2Image) {
    std::string img = dir_.File("v2.qcow2");
    ASSERT_EQ("", Tool({"qemu-img", "create", "-q", "-f", "qcow2", "-o", "compat=0.10", img, "1M"}));
    // Fills cluster 1 and leaves cluster 0 alone, so both kinds of lookup below have a target.
    ASSERT_EQ("", QemuIo(img, "qcow2", {"write -P 7 64k 64k"}));
    Open(img);
    VmQCowHeader h;
    ASSERT_EQ(0, op_.GetVdiskMeta(VM_DISK_META_QCOW_HEADER, &h));
    EXPECT_EQ(2u, h.version);
    // A version 2 header ends at byte 72, before these fields. They must read as zero and not as
    // whatever bytes follow in the file.
    EXPECT_EQ(0u, h.header_length);
    EXPECT_EQ(0u, h.incompatible_features);
    int type = 0;
    uint64_t offset = 0;
    uint32_t length = 0;
    ASSERT_EQ(0, op_.GetVdiskClusterOffsetAndTypeByNum(1, &type, &offset, &length));
    EXPECT_EQ(VM_CLUSTER_NORMAL, type);
    ASSERT_EQ(0, op_.GetVdiskClusterOffsetAndTypeByNum(0, &type, &offset, &length));
    EXPECT_EQ(VM_CLUSTER_NOT_HERE, type);
}

// Works on single table entries without an image. Bit 62 marks a compressed cluster and wins over
// bit 0, and bit 0 means zeroes even when an offset is present. Bit 63 alone does not make a
// cluster present, so an entry needs an offset such as 0x50000 to count as normal.
TEST(QcowClusterType, EntryBitsAndCompressedDescriptor) {
    EXPECT_EQ(VM_CLUSTER_COMPRESSED, VmQcowSingleDiskOperator::GetClusterType(1ULL << 62 | 1));
    EXPECT_EQ(VM_CLUSTER_ZERO, VmQcowSingleDiskOperator::GetClusterType(0x50000 | 1));
    EXPECT_EQ(VM_CLUSTER_NORMAL, VmQcowSingleDiskOperator::GetClusterType(1ULL << 63 | 0x50000));
    EXPECT_EQ(VM_CLUSTER_NOT_HERE, VmQcowSingleDiskOperator::GetClusterType(1ULL << 63));
}

}  // namespace
