// Winhong disks kept as single qcow2 image files, through the running daemon: one image with
// internal snapshots s1 and s2 between data writes, written zeros, discards and compressed
// clusters, all made by qemu. Backups at a snapshot are compared with qemu-img convert -l and
// md5sum, changed answers with the bytes of both snapshots, a recovery with qemu-img check and
// compare; bad opens and queries answer a clear code and the daemon serves on.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "../ostrand_test_daemon.h"
#include "../ostrand_test_opens.h"

namespace {

using ostrandtest::Client;
using ostrandtest::Daemon;
using ostrandtest::OpenRecord;
using ostrandtest::Sh;
using ostrandtest::U32;
using ostrandtest::U64;
using rpctest::Ack;

const uint32_t K = 1024;
const uint32_t kImageCluster = 64 * K;
const int32_t kWinhong = 32;

const auto ListBody = ostrandtest::ClusterListBody;
const auto Bit = ostrandtest::AnswerBit;

// Lists the cluster numbers that cover size bytes in units of r, counting a partial last cluster
// as one. The 3150336-byte disk gives 49 numbers at 64 KiB (0 to 48, the last holding 4608 bytes),
// 25 at 128 KiB and 97 at 32 KiB. A size of 0 gives an empty list; r must not be 0, or the loop
// would not end.
std::vector<uint64_t> All(uint64_t size, uint32_t r) {
    std::vector<uint64_t> all;
    for (uint64_t i = 0; i * r < size; ++i) {
        all.push_back(i);
    }
    return all;
}

// One daemon and one set of images serve all the tests here. The tests read disk.qcow2 and the raw
// files but write only to names of their own, so they do not depend on each other's order. Each
// connection opens a disk, sends its requests and closes with request 3.
class KvmDiskRpcServerWinhongTest : public ostrandtest::DaemonWithImages<KvmDiskRpcServerWinhongTest> {
protected:
    static void SetUpTestSuite() {
        // The daemon comes first, and a failure there ends the set-up before any image is made.
        ASSERT_NO_FATAL_FAILURE(StartDaemon());
        // A partial last cluster; between s1 and s2 new data, zeros over data, a discard,
        // compressed clusters and zeros over a compressed one; after s2 the live image moves on.
        Sh("cd " + images_->Path() + " && qemu-img create -q -f qcow2 -o cluster_size=65536 disk.qcow2 3150336"
           " && qemu-io -c 'write -P 1 0 1M' -c 'write -c -P 2 1M 128k' -c 'write -P 3 3100000 50336'"
           " disk.qcow2 >/dev/null"
           " && qemu-img snapshot -c s1 disk.qcow2"
           " && qemu-io -c 'write -P 4 256k 64k' -c 'write -z 512k 64k' -c 'discard 768k 64k'"
           " -c 'write -c -P 5 2M 64k' -c 'write -z 1M 64k' -c 'write -P 6 2600k 4k' disk.qcow2 >/dev/null"
           " && qemu-img snapshot -c s2 disk.qcow2"
           " && qemu-io -c 'write -P 7 0 3M' disk.qcow2 >/dev/null"
           " && qemu-img convert -O raw -l snapshot.name=s1 disk.qcow2 s1.raw"
           " && qemu-img convert -O raw -l snapshot.name=s2 disk.qcow2 s2.raw"
           // Winhong keeps no chains: an image over a backing file cannot be served.
           " && qemu-img create -q -f qcow2 -b disk.qcow2 -F qcow2 over.qcow2 && qemu-img snapshot -c s2 over.qcow2");
    }

    static std::string Disk() { return images_->File("disk.qcow2"); }
    static std::string Raw(const std::string& name) { return zvtest::ReadFile(images_->File(name)); }

    // The defaults describe a qcow2 disk counted in the image's own clusters; tests change single
    // fields on the returned copy.
    static OpenRecord Record(const std::string& disk, const std::string& snapshot, int32_t disk_type = 2,
                             uint32_t cluster_size = kImageCluster) {
        OpenRecord r;
        r.disk_identity = disk;
        r.hypervisor_type = kWinhong;
        r.snapshot_type = 1;
        r.snapshot_name = snapshot;
        r.disk_type = disk_type;
        r.cluster_size = cluster_size;
        return r;
    }
    static void Open(Client* c, const OpenRecord& r, int want = 0) {
        ostrandtest::OpenDisk(c, daemon_->port, r, want);
    }

    static std::string Backup(Client* c, uint64_t disk_size, uint32_t native) {
        return ostrandtest::FullBackup(c, disk_size, native);
    }
};

// qcow2 disks are counted in the image's clusters; other disk types in the size they ask for.
struct Numbering {
    const char* name;
    int32_t disk_type;
    uint32_t requested;
    uint32_t native;
};
// The qcow2 row asks for 1 MiB yet expects 64 KiB, which shows that the requested size does not
// count for disk type 2. The other rows take one size above and one below the image's cluster, so
// an answer must either join two image clusters or split one.
const Numbering kNumberings[] = {
    {"qcow2 disk", 2, 1024 * K, kImageCluster},
    {"disk type 1 in larger clusters", 1, 128 * K, 128 * K},
    {"disk type 1 in smaller clusters", 1, 32 * K, 32 * K},
};

TEST_F(KvmDiskRpcServerWinhongTest, BackupsAtASnapshotReadThatSnapshotAsQemuDoes) {
    for (const char* snapshot : {"s2", "s1"}) {
        for (const Numbering& n : kNumberings) {
            SCOPED_TRACE(std::string(snapshot) + ", " + n.name);
            const std::string raw_name = std::string(snapshot) + ".raw";
            const std::string raw = Raw(raw_name);
            Client c;
            Open(&c, Record(Disk(), snapshot, n.disk_type, n.requested));
            Ack header = c.Call(4);
            // Request 4 answers a header for disk type 2 alone; the other type gets code 3674, and
            // the connection stays usable for the reads below.
            if (n.disk_type == 2) {
                ASSERT_EQ(104u, header.body.size());
                // Bytes 24 to 31 of a qcow2 header hold the virtual disk size, which must match
                // the length of the raw file.
                EXPECT_EQ(raw.size(), zv_wire::GetU64(header.body.data() + 24));
            } else {
                EXPECT_EQ(3674, header.header.result);
            }
            // The strings are compared inside EXPECT_TRUE so that a mismatch does not print
            // megabytes of disk data.
            EXPECT_TRUE(Backup(&c, raw.size(), n.native) == raw) << "the backup differs from qemu-img convert -l";

            // Digests cover whole clusters, so the expected ones are taken from a copy padded with
            // zeros to a multiple of the cluster size: 3150336 becomes 3211264 at 64 KiB. The copy
            // keeps the raw file at its true length. split runs md5sum once for each piece, and
            // cut leaves one 32-digit line per cluster.
            const std::string md5s = Sh("cd " + images_->Path() + " && cp " + raw_name + " padded.raw && truncate -s " +
                                        std::to_string((raw.size() + n.native - 1) / n.native * n.native) +
                                        " padded.raw && split -b " + std::to_string(n.native) +
                                        " --filter=md5sum padded.raw | cut -c1-32");
            const std::vector<uint64_t> all = All(raw.size(), n.native);
            Ack digests = c.Call(14, ListBody(n.native, all));
            ASSERT_EQ(0, digests.header.result);
            for (uint64_t i = 0; i < all.size(); ++i) {
                // A line of md5s takes 33 characters with its newline, while the answer has 8
                // leading bytes and then 48 bytes per cluster, with the digest 8 bytes in. For
                // cluster 2 that compares text from 66 with answer bytes from 112.
                EXPECT_EQ(md5s.substr(i * 33, 32), digests.body.substr(8 + 48 * i + 8, 32)) << "cluster " << i;
            }
            // A byte range across cluster edges, and the partial last cluster.
            Ack range = c.Call(32, U64(60 * K) + U32(200 * K));
            // The range runs from 60 KiB to 260 KiB, so it starts and ends inside a cluster in all
            // three numberings. The data follows 8 leading bytes in the answer.
            ASSERT_EQ(0, range.header.result);
            EXPECT_TRUE(range.body.substr(8) == raw.substr(60 * K, 200 * K));
            Ack tail = c.Call(32, U64(3100000) + U32(50336));
            ASSERT_EQ(0, tail.header.result);
            EXPECT_TRUE(tail.body.substr(8) == raw.substr(3100000));
            ostrandtest::ExpectByteAndDigestReads(&c, n.native, raw, {0, 1, all.size() / 2, all.back()}, 100 * K + 1,
                                                  300 * K);
            EXPECT_EQ(0, c.Call(3).header.result);
        }
    }
}

TEST_F(KvmDiskRpcServerWinhongTest, ChangedAnswersCoverEveryClusterWhereTheSnapshotsDiffer) {
    const std::string earlier = Raw("s1.raw");
    const std::string now = Raw("s2.raw");
    for (const Numbering& n : kNumberings) {
        SCOPED_TRACE(n.name);
        Client c;
        Open(&c, Record(Disk(), "s2", n.disk_type, n.requested));
        Ack diff = c.Call(6, "s1");
        ASSERT_TRUE(diff.ok);
        ASSERT_EQ(0, diff.header.result);
        const uint64_t count = zv_wire::GetU64(diff.body.data());
        // The count is rounded up, so the partial last cluster has its own bit.
        ASSERT_EQ((now.size() + n.native - 1) / n.native, count);
        const std::vector<uint64_t> all = All(now.size(), n.native);
        Ack items = c.Call(47, rpctest::Field("s1", 1024) + ListBody(n.native, all));
        ASSERT_EQ(0, items.header.result);
        // After 8 leading bytes the answer holds one byte for each cluster asked about, in the
        // order of the list.
        ASSERT_EQ(8 + all.size(), items.body.size());
        uint64_t changed = 0;
        for (uint64_t i = 0; i < count; ++i) {
            // compare clamps both lengths at the end of the string, so the last cluster is
            // compared over its 4608 bytes alone. As an example, the write of pattern 4 at 256 KiB
            // makes cluster 4 differ at 64 KiB, cluster 2 at 128 KiB, and clusters 8 and 9 at 32
            // KiB.
            const bool differs = now.compare(i * n.native, n.native, earlier, i * n.native, n.native) != 0;
            // The check goes one way: a differing cluster must be marked, since a missed one would
            // lose data in an incremental backup, but a marked cluster whose bytes are equal is
            // accepted.
            if (differs) {
                ++changed;
                EXPECT_TRUE(Bit(diff, i)) << "cluster " << i << " differs but is not marked";
                EXPECT_EQ(1, items.body[8 + i] & 1) << "cluster " << i << " differs but its item is not used";
            }
            // One cluster at a time answers the same.
            Ack one = c.Call(17, rpctest::Field("s1", 1024) + U64(i));
            ASSERT_EQ(0, one.header.result);
            // Request 17 answers 1 for changed and 2 for unchanged, and is held to the bitmap
            // rather than to the bytes, so both must agree even on a cluster marked without need.
            EXPECT_EQ(Bit(diff, i) ? 1 : 2, static_cast<int>(zv_wire::GetU32(one.body.data()))) << i;
        }
        // Without a differing cluster the loop above would pass without testing any mark.
        EXPECT_GT(changed, 0u);
        // Against the snapshot the backup reads, nothing changed.
        Ack same = c.Call(6, "s2");
        ASSERT_EQ(0, same.header.result);
        for (uint64_t i = 0; i < count; ++i) {
            EXPECT_FALSE(Bit(same, i)) << "cluster " << i;
        }
        // An unknown earlier snapshot gets the same code as an open at an unknown one, and the
        // disk stays open, so the close still succeeds.
        EXPECT_EQ(3669, c.Call(6, "nope").header.result);
        EXPECT_EQ(0, c.Call(3).header.result);
    }
}

TEST_F(KvmDiskRpcServerWinhongTest, BadInputAnswersItsCodeAndTheDaemonServesOn) {
    struct Case {
        const char* name;
        OpenRecord record;
        int opcode;
        int want;
    };
    // The record is taken by value, so each case changes its own copy and good stays valid for all
    // of them.
    auto with = [](OpenRecord r, std::function<void(OpenRecord*)> f) {
        f(&r);
        return r;
    };
    const OpenRecord good = Record(Disk(), "s2");
    // The cluster size cases use disk type 1, because type 2 does not go by the requested size. 96
    // KiB is refused since neither it nor the image's 64 KiB divides the other, unlike the 128 KiB
    // and 32 KiB opened in the backup tests.
    const Case cases[] = {
        {"a snapshot the image lacks", Record(Disk(), "nope"), 1, 3669},
        {"no snapshot name", Record(Disk(), ""), 1, 4},
        {"storage type 14", with(good, [](OpenRecord* r) { r->storage_type = 14; }), 1, 3297},
        {"recovery on storage type 14", with(good, [](OpenRecord* r) { r->storage_type = 14; r->open_flag = 2; }), 2,
         3297},
        {"open mode 5", with(good, [](OpenRecord* r) { r->open_flag = 5; }), 1, 3673},
        {"empty disk identity", Record("", "s2"), 1, 4},
        {"cluster size 0", Record(Disk(), "s2", 1, 0), 1, 4},
        {"a cluster size that does not cut the image's", Record(Disk(), "s2", 1, 96 * K), 1, 4368},
        {"a missing image", Record(images_->File("gone.qcow2"), "s2"), 1, -1},
        {"an image with a backing file", Record(images_->File("over.qcow2"), "s2"), 1, 3201},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        ASSERT_NO_FATAL_FAILURE(ostrandtest::ExpectBadOpenServesOn(daemon_->port, k.opcode, k.record, k.want, good));
    }
    // This reads the log left by the backing file case, so it has to follow the loop.
    EXPECT_NE(std::string::npos, daemon_->Log().find("backing_file: disk.qcow2")) << "the refusal names no backing file";
    // Open mode 3 opens nothing: every query answers the open-mode code.
    ostrandtest::ExpectOpenModeThreeOpensNothing(daemon_->port, good);
}

// The disk identity names a path this test never creates, while extra names the directory that
// holds disk.qcow2. A backup equal to s2.raw therefore shows that the image was found through
// extra.
TEST_F(KvmDiskRpcServerWinhongTest, LanFreePathOnNetworkStorage) {
    OpenRecord r = Record("/mnt/winhong/pool-1/disk.qcow2", "s2");
    r.storage_type = 4;
    r.has_extra = true;
    r.extra = images_->Path() + "/";
    Client c;
    Open(&c, r);
    EXPECT_TRUE(Backup(&c, Raw("s2.raw").size(), kImageCluster) == Raw("s2.raw"));
    EXPECT_EQ(0, c.Call(3).header.result);
}

TEST_F(KvmDiskRpcServerWinhongTest, RecoveryWritesAnImageQemuFindsCleanAndEqual) {
    const std::string d = images_->Path();
    // The recovery source is a new image of s2 alone, with no internal snapshots. Its file bytes
    // are what gets sent, tables and header included.
    Sh("cd " + d + " && qemu-img convert -O qcow2 -l snapshot.name=s2 disk.qcow2 flat.qcow2");
    const std::string flat = zvtest::ReadFile(d + "/flat.qcow2");
    const std::string target = d + "/restored.qcow2";
    // The target starts empty, so whatever qemu finds in it later came through the write requests.
    ASSERT_TRUE(zvtest::WriteFile(target, ""));
    // A recovery open takes an empty snapshot name, which a backup open refuses with code 4.
    OpenRecord r = Record(target, "");
    r.open_flag = 2;
    Client c;
    ASSERT_TRUE(c.Connect(daemon_->port));
    ASSERT_EQ(0, c.Call(2, r.Body()).header.result);
    // Queries are refused while the disk is open for recovery.
    EXPECT_EQ(3673, c.Call(5).header.result);
    EXPECT_EQ(3673, c.Call(14, ListBody(kImageCluster, {0})).header.result);
    // The offsets are positions in the qcow2 file, not in the guest's disk. substr shortens the
    // last piece at the end of the file, and the length sent is the piece's own.
    for (size_t at = 0; at < flat.size(); at += kImageCluster) {
        std::string piece = flat.substr(at, kImageCluster);
        Ack w = c.Call(26, U64(at) + U32(0) + U32(static_cast<uint32_t>(piece.size())) + piece);
        ASSERT_EQ(0, w.header.result) << at;
    }
    // The close comes before qemu looks at the file, and its answer must be 0 as well as that of
    // each write.
    EXPECT_EQ(0, c.Call(3).header.result);
    zvtest::CommandResult check = zvtest::RunArgv({"qemu-img", "check", "-f", "qcow2", target});
    EXPECT_EQ(0, check.exit_code) << check.out << check.err;
    // compare looks at the disk contents a guest would see, so a qcow2 target can be held against
    // the raw bytes of s2; check alone would accept a consistent image with wrong data.
    zvtest::CommandResult cmp = zvtest::RunArgv({"qemu-img", "compare", "-F", "raw", target, d + "/s2.raw"});
    EXPECT_EQ(0, cmp.exit_code) << cmp.out << cmp.err;
}

}  // namespace
