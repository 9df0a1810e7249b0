/*
 * Compares how the qcow2 operator reads internal snapshots with what qemu-img extracts from the
 * same image. The fixture builds one image with two snapshots and a later active state. Tests open
 * an operator on it, load a snapshot's L1 table or ask for single clusters as of a snapshot, and
 * rebuild the disk from the lookups. Others patch the snapshot table in the file, which has to
 * happen before the operator is opened, and check the codes that come back.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <memory>

#include "disk_operator/vm_fs_storage_connector.h"
#include "disk_operator/vm_qcow_single_disk_operator.h"
#include "disk_test_images.h"

namespace {

using disktest::Inflate;
using disktest::QemuIo;
using disktest::Tool;

// Has to match the cluster_size and the 2M given to qemu-img in SetUp: 32 clusters in all.
const uint32_t kCluster = 65536;
const uint64_t kSize = 2 * 1024 * 1024;

// Where each snapshot table entry of an image starts, and its texts.
struct EntryInfo {
    uint64_t at;
    uint16_t id_size, name_size;
    uint32_t extra;
};

// Walks the table as the format lays it out: the entry count at byte 60 of the header and the
// table's offset at 64. An entry has 40 fixed bytes, then extra data, id and name, and is padded
// to a multiple of 8. With 16 extra bytes, id "1" and name "s1" that is 59, so the next entry
// starts 64 bytes on.
std::vector<EntryInfo> Entries(const std::string& image) {
    std::string all = zvtest::ReadFile(image);
    auto be32 = [&](uint64_t o) {
        uint32_t v;
        memcpy(&v, all.data() + o, 4);
        return be32toh(v);
    };
    auto be16 = [&](uint64_t o) {
        uint16_t v;
        memcpy(&v, all.data() + o, 2);
        return be16toh(v);
    };
    std::vector<EntryInfo> out;
    uint32_t count = be32(60);
    uint64_t p = disktest::ReadBe64(image, 64);
    for (uint32_t k = 0; k < count; ++k) {
        EntryInfo e{p, be16(p + 12), be16(p + 14), be32(p + 36)};
        out.push_back(e);
        p += (40 + e.extra + e.id_size + e.name_size + 7) & ~7ULL;
    }
    return out;
}

class SnapshotTest : public ::testing::Test {
protected:
    // Leaves three different states. In s1, clusters 0, 1 and 24 hold data. In s2, cluster 0 is
    // zeroed, 1 and 2 hold 0xb2, 16 is compressed and 24 discarded. The active state has 0xc3 in
    // clusters 0 to 15 over that. Plain, zeroed, compressed and absent clusters all come up in the
    // lookups this way.
    void SetUp() override {
        image_ = dir_.File("snap.qcow2");
        ASSERT_EQ("", Tool({"qemu-img", "create", "-q", "-f", "qcow2", "-o", "cluster_size=65536", image_, "2M"}));
        ASSERT_EQ("", QemuIo(image_, "qcow2", {"write -P 0xa1 0 128k", "write -P 0xa2 1536k 64k"}));
        ASSERT_EQ("", Tool({"qemu-img", "snapshot", "-c", "s1", image_}));
        ASSERT_EQ("", QemuIo(image_, "qcow2",
                             {"write -P 0xb2 64k 128k", "write -z 0 64k", "write -c -P 0xb3 1M 64k",
                              "discard 1536k 64k"}));
        ASSERT_EQ("", Tool({"qemu-img", "snapshot", "-c", "s2", image_}));
        ASSERT_EQ("", QemuIo(image_, "qcow2", {"write -P 0xc3 0 1M"}));
    }

    // Hands back an operator even if the open failed: ASSERT cannot be used in a function that
    // returns a value. It works on the fixture's connector, which outlives it.
    std::unique_ptr<VmQcowSingleDiskOperator> Open() {
        std::unique_ptr<VmQcowSingleDiskOperator> op(new VmQcowSingleDiskOperator());
        EXPECT_EQ(0, op->Init(&connector_, 0));
        EXPECT_EQ(0, op->OpenVdisk(image_, 1));
        return op;
    }

    // Returns the operator's code unchecked, since several tests expect a failure. An empty name
    // or id is left out of the search; what the call puts in out is not used.
    int Load(VmQcowSingleDiskOperator* op, const std::string& name, const std::string& id) {
        VmGetInternalSnapL1TableReq req;
        req.snapshot_name = name;
        req.snapshot_id = id;
        int out = 0;
        return op->GetVdiskIndexMeta(VM_DISK_INDEX_META_LOAD_SNAPSHOT_L1, &req, &out);
    }

    // The disk as the operator's lookups describe it (no backing image).
    std::string ReadThrough(VmQcowSingleDiskOperator* op) {
        std::string out;
        for (uint64_t c = 0; c < kSize / kCluster; ++c) {
            int type = 0;
            uint64_t offset = 0;
            uint32_t length = 0;
            EXPECT_EQ(0, op->GetVdiskClusterOffsetAndTypeByNum(c, &type, &offset, &length));
            // Starts as zeros and stays so for each type other than the two below, which is right
            // only because the image has no backing file.
            std::string bytes(kCluster, '\0');
            if (type == VM_CLUSTER_NORMAL) {
                EXPECT_EQ(0, op->ReadRawData(kCluster, &bytes[0], offset));
            } else if (type == VM_CLUSTER_COMPRESSED) {
                // For a compressed cluster the length is that of the packed run, not of the
                // cluster; it is inflated to a full 64 KiB.
                std::string run(length, '\0');
                EXPECT_EQ(0, op->ReadRawData(length, &run[0], offset));
                bytes = Inflate(run, kCluster);
            }
            out += bytes;
        }
        return out;
    }

    // An empty name gives the active state. The output file is overwritten by each call, but the
    // bytes are returned as a copy, so earlier results stay valid.
    std::string QemuRaw(const std::string& snapshot) {
        std::string out = dir_.File("raw.out");
        std::vector<std::string> argv = {"qemu-img", "convert"};
        if (!snapshot.empty()) {
            argv.insert(argv.end(), {"-l", "snapshot.name=" + snapshot});
        }
        argv.insert(argv.end(), {"-O", "raw", image_, out});
        EXPECT_EQ("", Tool(argv));
        return zvtest::ReadFile(out);
    }

    zvtest::TempDir dir_;
    VmFsStorageConnector connector_;
    std::string image_;
};

// Lookups after index meta 1002 read the image as of the snapshot, found by name, id or
// both; meta 1004 still hands out the image's own table.
TEST_F(SnapshotTest, LookupsAnswerAsOfTheLoadedSnapshot) {
    const std::string current = QemuRaw("");
    struct Case {
        std::string name, id, as_of;
    };
    for (const Case& c : std::vector<Case>{{"s1", "", "s1"}, {"", "1", "s1"}, {"s2", "2", "s2"}, {"", "2", "s2"}}) {
        SCOPED_TRACE("name '" + c.name + "' id '" + c.id + "'");
        auto op = Open();
        EXPECT_TRUE(ReadThrough(op.get()) == current);
        ASSERT_EQ(0, Load(op.get(), c.name, c.id));
        EXPECT_TRUE(ReadThrough(op.get()) == QemuRaw(c.as_of));
        char* l1 = nullptr;
        ASSERT_EQ(0, op->GetVdiskMeta(VM_DISK_META_L1_TABLE, &l1));
        // Byte 40 of the header holds the offset of the image's own L1 table; a snapshot's table
        // would be found through its entry instead.
        uint64_t l1_offset = disktest::ReadBe64(image_, 40);
        uint64_t first;
        memcpy(&first, l1, 8);
        EXPECT_EQ(disktest::ReadBe64(image_, l1_offset), first);  // current table, host order
        free(l1);
        op->CloseVdisk();
    }
    // A second load replaces the first; a failed load falls back to the image's own table.
    auto op = Open();
    ASSERT_EQ(0, Load(op.get(), "s1", ""));
    ASSERT_EQ(0, Load(op.get(), "s2", ""));
    EXPECT_TRUE(ReadThrough(op.get()) == QemuRaw("s2"));
    EXPECT_EQ(3669, Load(op.get(), "nope", ""));
    // Name and id must fit the same entry: both exist here, but "s1" has id 1. With neither given
    // there is nothing to search for, and the code is 4 instead of 3669.
    EXPECT_EQ(3669, Load(op.get(), "s1", "2"));
    EXPECT_EQ(4, Load(op.get(), "", ""));
    EXPECT_TRUE(ReadThrough(op.get()) == current);
    op->CloseVdisk();
}

// Index meta 1003 answers one cluster as of a snapshot beside the lookups of the active
// table, which it leaves alone.
TEST_F(SnapshotTest, OneClusterAsOfAnEarlierSnapshot) {
    auto op = Open();
    // Returning to s1 after s2 on the same operator shows that no answer is held over from the
    // snapshot asked before.
    for (const char* snap : {"s1", "s2", "s1"}) {
        SCOPED_TRACE(snap);
        // ref has the snapshot loaded and gives the expected answer; plain has nothing loaded and
        // shows what the active table says.
        auto ref = Open();
        ASSERT_EQ(0, Load(ref.get(), snap, ""));
        auto plain = Open();
        for (uint64_t c = 0; c < kSize / kCluster; ++c) {
            VmGetInternalSnapDiffClusterTypeAndOffset req;
            req.snapshot_name = snap;
            req.cluster_num = c;
            VmInternalSnapClusterInfo info;
            ASSERT_EQ(0, op->GetVdiskIndexMeta(VM_DISK_INDEX_META_SNAPSHOT_CLUSTER, &req, &info));
            int type = 0;
            uint64_t offset = 0;
            uint32_t length = 0;
            ASSERT_EQ(0, ref->GetVdiskClusterOffsetAndTypeByNum(c, &type, &offset, &length));
            EXPECT_EQ(type, info.cluster_type) << c;
            // Only these two types have a place in the file; for the others offset and length must
            // be 0.
            bool placed = type == VM_CLUSTER_NORMAL || type == VM_CLUSTER_COMPRESSED;
            EXPECT_EQ(placed ? offset : 0, info.offset) << c;
            EXPECT_EQ(placed ? length : 0, info.length) << c;
            // The active table is still the image's own.
            int mine = 0, want = 0;
            ASSERT_EQ(0, op->GetVdiskClusterOffsetAndTypeByNum(c, &mine, &offset, &length));
            ASSERT_EQ(0, plain->GetVdiskClusterOffsetAndTypeByNum(c, &want, &offset, &length));
            EXPECT_EQ(want, mine);
        }
        ref->CloseVdisk();
        plain->CloseVdisk();
    }
    VmGetInternalSnapDiffClusterTypeAndOffset req;
    VmInternalSnapClusterInfo info;
    req.snapshot_id = "2";
    req.cluster_num = 1ULL << 40;  // beyond the snapshot's table
    // A cluster the table does not reach is no error: the call succeeds and says that nothing is
    // here.
    ASSERT_EQ(0, op->GetVdiskIndexMeta(VM_DISK_INDEX_META_SNAPSHOT_CLUSTER, &req, &info));
    EXPECT_EQ(VM_CLUSTER_NOT_HERE, info.cluster_type);
    EXPECT_EQ(0u, info.offset);
    EXPECT_EQ(0u, info.length);
    req.snapshot_id = "9";
    req.cluster_num = 0;
    EXPECT_EQ(3669, op->GetVdiskIndexMeta(VM_DISK_INDEX_META_SNAPSHOT_CLUSTER, &req, &info));
    EXPECT_EQ(4, op->GetVdiskIndexMeta(VM_DISK_INDEX_META_SNAPSHOT_CLUSTER, &req, nullptr));
    req.snapshot_id = "1";
    // The same request works again after the refusals; cluster 0 holds plain data in s1.
    EXPECT_EQ(0, op->GetVdiskIndexMeta(VM_DISK_INDEX_META_SNAPSHOT_CLUSTER, &req, &info));
    EXPECT_EQ(VM_CLUSTER_NORMAL, info.cluster_type);
    op->CloseVdisk();
}

// Snapshot tables as written by hand: the first of two equal names answers; names over
// 4096 bytes stop the walk; entries and tables outside the file are refused (an entry qemu
// cannot read refuses the image at open).
TEST_F(SnapshotTest, TablesReadFromTheFileAreChecked) {
    std::vector<EntryInfo> e = Entries(image_);
    ASSERT_EQ(2u, e.size());
    // The patch below writes two bytes over the name "s2"; with equal lengths the rest of the
    // table stays where it is.
    ASSERT_EQ(2u, e[1].name_size);
    // Taken before any patch, because qemu reads the same file.
    const std::string s1 = QemuRaw("s1");
    const std::string current = QemuRaw("");
    const std::string pristine = zvtest::ReadFile(image_);
    auto restore = [&]() { ASSERT_TRUE(zvtest::WriteFile(image_, pristine)); };

    // Entry 2 renamed "s1": by name the first entry answers, by id the second.
    uint64_t name2 = e[1].at + 40 + e[1].extra + e[1].id_size;
    // By name the walk must stop at the first match, by id it must go on past it.
    ASSERT_TRUE(disktest::Patch(image_, name2, "s1", 2));
    {
        auto op = Open();
        ASSERT_EQ(0, Load(op.get(), "s1", ""));
        EXPECT_TRUE(ReadThrough(op.get()) == s1);
        ASSERT_EQ(0, Load(op.get(), "", "2"));
        // The second entry still leads to the data of s2, where cluster 0 reads as zeros and not
        // as 0xa1.
        EXPECT_FALSE(ReadThrough(op.get()) == s1);
        op->CloseVdisk();
    }
    restore();

    // One field of the table overwritten: width bytes at offset at. at_open tells whether the open
    // itself refuses the image or only the later load does.
    struct Case {
        std::string what;
        uint64_t at;
        int width;
        uint64_t value;
        std::string name;
        int code;
        bool at_open;
    };
    // Offsets within an entry: 0 is the L1 table's offset, 8 its size, 12 and 14 the lengths of id
    // and name, 36 the length of the extra data. Two of the bad fields sit in the first entry
    // while "s2" is asked for, so they lie on the way to the match, not in it. Adding 8 to the L1
    // offset takes it off its cluster boundary.
    for (const Case& c : std::vector<Case>{
             {"name of 4097 bytes before the match", e[0].at + 14, 2, 4097, "s2", 3670, false},
             {"id of 4097 bytes", e[0].at + 12, 2, 4097, "s1", 3670, false},
             {"extra data past the file", e[0].at + 36, 4, 0xFFFFFF00u, "s2", 3194, true},
             {"misaligned snapshot L1 table", e[1].at + 0, 8, disktest::ReadBe64(image_, e[1].at) + 8, "s2", 3194,
              false},
             {"snapshot L1 table past the file", e[1].at + 0, 8, 1ULL << 40, "s2", 3194, false},
             {"empty snapshot L1 table", e[1].at + 8, 4, 0, "s2", 4, false},
         }) {
        SCOPED_TRACE(c.what);
        // Each case starts from the untouched image, so that only its own change is in effect.
        restore();
        uint16_t be16 = htobe16(static_cast<uint16_t>(c.value));
        bool ok = c.width == 2   ? disktest::Patch(image_, c.at, &be16, 2)
                  : c.width == 4 ? disktest::PatchBe32(image_, c.at, static_cast<uint32_t>(c.value))
                                 : disktest::PatchBe64(image_, c.at, c.value);
        ASSERT_TRUE(ok);
        if (c.at_open) {
            // Not through Open(), which expects the open to succeed.
            VmQcowSingleDiskOperator refused;
            ASSERT_EQ(0, refused.Init(&connector_, 0));
            EXPECT_EQ(c.code, refused.OpenVdisk(image_, 1));
            continue;
        }
        auto op = Open();
        EXPECT_EQ(c.code, Load(op.get(), c.name, ""));
        // A failed load must leave the operator usable, with lookups in the image's own table.
        EXPECT_TRUE(ReadThrough(op.get()) == current);
        VmGetInternalSnapDiffClusterTypeAndOffset req;
        req.snapshot_name = c.name;
        VmInternalSnapClusterInfo info;
        EXPECT_EQ(c.code, op->GetVdiskIndexMeta(VM_DISK_INDEX_META_SNAPSHOT_CLUSTER, &req, &info));
        op->CloseVdisk();
    }
    restore();
}

// A table written by hand at the end of the file: a name of 4096 bytes is found, one of
// 4097 bytes stops the walk.
TEST_F(SnapshotTest, NamesUpTo4096Bytes) {
    const std::string s1 = QemuRaw("s1");
    const std::string pristine = zvtest::ReadFile(image_);
    std::vector<EntryInfo> e = Entries(image_);
    // The entry built below borrows the L1 table of s1, so a successful load must read exactly
    // like s1.
    const uint64_t l1 = disktest::ReadBe64(image_, e[0].at);
    // The 8 bytes read here hold the L1 size in the first four and the two text lengths after it,
    // so the big-endian value is shifted down by 32 bits.
    const uint32_t l1_size = static_cast<uint32_t>(disktest::ReadBe64(image_, e[0].at + 8) >> 32);
    for (size_t length : {4096u, 4097u}) {
        SCOPED_TRACE(length);
        ASSERT_TRUE(zvtest::WriteFile(image_, pristine));
        // Rounded up to the next cluster boundary, behind everything the image uses.
        const uint64_t table = (pristine.size() + kCluster - 1) / kCluster * kCluster;
        std::string entry(40, '\0');
        uint64_t be64 = htobe64(l1);
        memcpy(&entry[0], &be64, 8);
        uint32_t be32 = htobe32(l1_size);
        memcpy(&entry[8], &be32, 4);
        uint16_t id_size = htobe16(1), name_size = htobe16(static_cast<uint16_t>(length));
        memcpy(&entry[12], &id_size, 2);
        memcpy(&entry[14], &name_size, 2);
        entry += "7" + std::string(length, 'n');
        // Padded to a multiple of 8 like any entry: 40 + 1 + 4096 is 4137 and becomes 4144.
        entry.resize((entry.size() + 7) / 8 * 8, '\0');
        ASSERT_TRUE(disktest::Patch(image_, table, entry.data(), entry.size()));
        // The header now counts one snapshot and points to the new table; the old one stays in the
        // file unused.
        ASSERT_TRUE(disktest::PatchBe32(image_, 60, 1));
        ASSERT_TRUE(disktest::PatchBe64(image_, 64, table));
        auto op = Open();
        if (length == 4096) {
            ASSERT_EQ(0, Load(op.get(), std::string(4096, 'n'), ""));
            EXPECT_TRUE(ReadThrough(op.get()) == s1);
        } else {
            // Asked for by id, which would match: it is the length of the name alone that ends the
            // walk.
            EXPECT_EQ(3670, Load(op.get(), "", "7"));
        }
        op->CloseVdisk();
    }
}

// The range form answers what the single lookups answer, in the active table.
TEST_F(SnapshotTest, RangeTypesMatchSingleLookups) {
    auto op = Open();
    // The first pass runs in the image's own table, the second in that of s1, which is loaded at
    // the end of the first.
    for (int pass = 0; pass < 2; ++pass) {
        // 37 clusters, five of them behind the end of the disk, where both forms must still agree.
        const uint64_t count = kSize / kCluster + 5;  // past the end too
        std::vector<uint8_t> types(count, 0);
        ASSERT_EQ(0, op->GetClusterTypeRange(0, count, types.data()));
        for (uint64_t c = 0; c < count; ++c) {
            int type = 0;
            uint64_t offset = 0;
            uint32_t length = 0;
            ASSERT_EQ(0, op->GetVdiskClusterOffsetAndTypeByNum(c, &type, &offset, &length));
            EXPECT_EQ(type, types[c]) << "pass " << pass << " cluster " << c;
        }
        std::vector<uint8_t> far(3, 0);
        // A start far beyond the table is answered as not here for each cluster, not refused.
        ASSERT_EQ(0, op->GetClusterTypeRange(1ULL << 40, 3, far.data()));
        EXPECT_EQ(std::vector<uint8_t>(3, VM_CLUSTER_NOT_HERE), far);
        ASSERT_EQ(0, Load(op.get(), "s1", ""));
    }
    // An empty range without a buffer is refused with 4.
    EXPECT_EQ(4, op->GetClusterTypeRange(0, 0, nullptr));
    op->CloseVdisk();
}

}  // namespace
