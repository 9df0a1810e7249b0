// Proxmox VE disks on directory storage, through the running daemon: a template image and a
// linked clone over it ("images/<vmid>/", the clone naming "../<vmid>/base-<vmid>-disk-0.qcow2"),
// with mixed cluster sizes, written zeros, discards, compressed clusters and internal
// snapshots, all made by qemu. Full and incremental backups are compared with what qemu reads
// (qemu-img convert, md5sum), a recovery with qemu-img check and compare; bad opens answer a
// clear code and the daemon serves on.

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
// The bitmap, the cluster lists and the loops below count in this size: the 3 MiB disks make
// 3145728 / 65536 = 48 clusters, numbered 0 to 47.
const uint32_t kNative = 64 * K;
const int32_t kProxmox = 42;
// A relative backing name is resolved from the directory of the image that holds it, so from
// images/101 it leads to images/100. The same text is also sent as the name to compare against in
// the incremental test, so it must stay equal to the name stored in the clone.
const char* const kBase = "../100/base-100-disk-0.qcow2";

using ostrandtest::ListBody;
const auto Bit = ostrandtest::AnswerBit;

// The daemon and the image directory are shared by the suite, while connections belong to single
// tests. The clone and its template must stay as set-up leaves them, because the raw files hold
// their expected contents; tests that need other images add files under names of their own.
class KvmDiskRpcServerProxmoxTest : public ostrandtest::DaemonWithImages<KvmDiskRpcServerProxmoxTest> {
protected:
    static void SetUpTestSuite() {
        // A fatal failure in the start returns from set-up here, before any image is built.
        ASSERT_NO_FATAL_FAILURE(StartDaemon());
        // The template: 16 KiB clusters (smaller than the clone's), data, a compressed run and
        // a written zero range. The clone: its own data, zeros over template data, a discard,
        // a compressed cluster, and internal snapshots s1 and s2 between writes.
        Sh("cd " + images_->Path() + " && mkdir -p images/100 images/101 && cd images/100"
           " && qemu-img create -q -f qcow2 -o cluster_size=16384 base-100-disk-0.qcow2 3M"
           " && qemu-io -c 'write -P 1 0 1M' -c 'write -c -P 2 1M 64k' -c 'write -z 128k 32k'"
           " -c 'write -P 3 2900000 100000' base-100-disk-0.qcow2 >/dev/null"
           " && cd ../101 && qemu-img create -q -f qcow2 -o cluster_size=65536 -b " + std::string(kBase) +
           " -F qcow2 vm-101-disk-0.qcow2"
           " && qemu-io -c 'write -P 4 256k 64k' -c 'write -z 512k 64k' -c 'discard 640k 64k'"
           " -c 'write -c -P 5 2M 64k' vm-101-disk-0.qcow2 >/dev/null"
           " && qemu-img snapshot -c s1 vm-101-disk-0.qcow2"
           " && qemu-io -c 'write -P 6 0 64k' -c 'write -z 320k 32k' -c 'discard 2M 64k'"
           " vm-101-disk-0.qcow2 >/dev/null"
           " && qemu-img snapshot -c s2 vm-101-disk-0.qcow2"
           " && qemu-io -c 'write -P 7 1M 128k' vm-101-disk-0.qcow2 >/dev/null"
           " && qemu-img convert -O raw vm-101-disk-0.qcow2 now.raw"
           " && qemu-img convert -O raw -l snapshot.name=s1 vm-101-disk-0.qcow2 s1.raw"
           " && qemu-img convert -O raw -l snapshot.name=s2 vm-101-disk-0.qcow2 s2.raw"
           " && qemu-img convert -O raw ../100/base-100-disk-0.qcow2 base.raw");
    }

    // One path serves for the current state and for both snapshots; the snapshot fields of the
    // open record choose between them.
    static std::string Clone() { return images_->File("images/101/vm-101-disk-0.qcow2"); }
    // An offset in the returned string is an offset on the disk. base.raw is found here too, since
    // the last convert of the set-up still runs in images/101.
    static std::string Raw(const std::string& name) { return zvtest::ReadFile(images_->File("images/101/" + name)); }

    // Type 2 with an empty name selects the current state, type 1 with a name an internal
    // snapshot, and the recovery test uses type 0. Fields not set here keep the defaults of
    // OpenRecord; tests change them on the returned copy.
    static OpenRecord Record(const std::string& disk, int32_t snapshot_type, const std::string& snapshot) {
        OpenRecord r;
        r.disk_identity = disk;
        r.hypervisor_type = kProxmox;
        r.snapshot_type = snapshot_type;
        r.snapshot_name = snapshot;
        return r;
    }
    static void Open(Client* c, const OpenRecord& r, int want = 0) {
        ostrandtest::OpenDisk(c, daemon_->port, r, want);
    }

    // Every marked cluster of the bitmap, read back and laid out where it belongs.
    static std::string Backup(Client* c, uint64_t disk_size) {
        // These checks are EXPECT and not ASSERT because an ASSERT needs a function returning
        // void, and this one returns the disk.
        Ack bitmap = c->Call(5);
        EXPECT_TRUE(bitmap.ok);
        EXPECT_EQ(0, bitmap.header.result);
        const uint64_t count = zv_wire::GetU64(bitmap.body.data());
        // Rounded up, so that a disk ending inside a cluster still has a bit for its tail.
        EXPECT_EQ((disk_size + kNative - 1) / kNative, count);
        // Starting from zeros gives unmarked clusters their meaning: they must read as zeros. If a
        // cluster with data were left unmarked, it would stay zero here and the caller's
        // comparison would fail.
        std::string out(count * kNative, '\0');
        std::vector<uint64_t> marked;
        for (uint64_t i = 0; i < count; ++i) {
            if (Bit(bitmap, i)) {
                marked.push_back(i);
            }
        }
        ostrandtest::ReadMarked(c, kNative, marked, &out);
        // The buffer was sized in whole clusters so that the last one fits; the padding goes
        // before the comparison.
        out.resize(disk_size);
        return out;
    }
};

TEST_F(KvmDiskRpcServerProxmoxTest, FullBackupsReadTheCloneAsQemuDoes) {
    struct Case {
        const char* name;
        int32_t snapshot_type;
        const char* snapshot;
        const char* raw;
    };
    const Case cases[] = {
        {"current state over the template", 2, "", "now.raw"},
        {"internal snapshot s2", 1, "s2", "s2.raw"},
        {"internal snapshot s1", 1, "s1", "s1.raw"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        const std::string raw = Raw(k.raw);
        Client c;
        Open(&c, Record(Clone(), k.snapshot_type, k.snapshot));
        Ack header = c.Call(4);
        // Fatal, because the next line reads eight bytes at offset 24 of this body.
        ASSERT_EQ(104u, header.body.size());
        // Offset 24 is where a qcow2 header keeps the virtual size, here the length of the raw
        // image.
        EXPECT_EQ(raw.size(), zv_wire::GetU64(header.body.data() + 24));
        // Comparing inside EXPECT_TRUE keeps a failure from printing two 3 MiB strings.
        EXPECT_TRUE(Backup(&c, raw.size()) == raw) << "the backup differs from qemu-img convert";

        // Digests are asked for the zero clusters as well, not just for the marked ones, so that
        // entry i of the answer is cluster i.
        std::vector<uint64_t> all;
        for (uint64_t i = 0; i * kNative < raw.size(); ++i) {
            all.push_back(i);
        }
        // split pipes each 64 KiB piece through its own md5sum, and cut keeps the 32 hex digits.
        // With the newline a line takes 33 characters, so the digest of cluster i starts at 33 *
        // i.
        const std::string md5s = Sh("cd " + images_->Path() + "/images/101 && split -b 65536 --filter=md5sum " +
                                    k.raw + " | cut -c1-32");
        Ack digests = c.Call(14, ListBody(kNative, all));
        ASSERT_EQ(0, digests.header.result);
        for (uint64_t i = 0; i < all.size(); ++i) {
            // After 8 leading bytes the answer has entries of 48 bytes, with the hex digits 8
            // bytes into the entry. For cluster 2 they start at 8 + 96 + 8 = 112 and are compared
            // with characters 66 to 97 of the md5sum output.
            EXPECT_EQ(md5s.substr(i * 33, 32), digests.body.substr(8 + 48 * i + 8, 32)) << "cluster " << i;
        }
        // A byte range across the clone's and the template's cluster edges.
        Ack range = c.Call(32, U64(60 * K) + U32(200 * K));
        ASSERT_EQ(0, range.header.result);
        // The data follows 8 leading bytes. The range runs from 60K to 260K: over the template's
        // written zeros at 128K to 160K and into the clone's own data at 256K.
        EXPECT_TRUE(range.body.substr(8) == raw.substr(60 * K, 200 * K));
        // Cluster 5 starts at 320K, where the clone zeroes just half a cluster after s1, and the
        // last index is 47. The byte range starts at an odd offset inside the template's zeros and
        // ends in its data.
        ostrandtest::ExpectByteAndDigestReads(&c, kNative, raw, {0, 1, 5, (raw.size() - 1) / kNative}, 130 * K + 3,
                                              70 * K);
        EXPECT_EQ(0, c.Call(3).header.result);
    }
}

// The check goes one way: a cluster whose bytes differ must be marked, but a marked cluster with
// equal bytes is no failure. A cluster can be written or allocated without its contents changing.
TEST_F(KvmDiskRpcServerProxmoxTest, IncrementalBitsCoverEveryChangedCluster) {
    struct Case {
        const char* name;
        int32_t snapshot_type;
        const char* snapshot;
        // What to compare against: a snapshot name, or the backing file name as the clone stores
        // it.
        std::string diff;
        const char* earlier;
        const char* now;
    };
    const Case cases[] = {
        {"internal s2 since s1", 1, "s2", "s1", "s1.raw", "s2.raw"},
        {"clone since its template", 2, "", kBase, "base.raw", "now.raw"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        const std::string earlier = Raw(k.earlier);
        const std::string now = Raw(k.now);
        Client c;
        Open(&c, Record(Clone(), k.snapshot_type, k.snapshot));
        Ack diff = c.Call(6, k.diff);
        ASSERT_TRUE(diff.ok);
        ASSERT_EQ(0, diff.header.result);
        const uint64_t count = zv_wire::GetU64(diff.body.data());
        // Fatal, because count drives the loops and the offsets into both raw strings.
        ASSERT_EQ((now.size() + kNative - 1) / kNative, count);
        uint64_t changed = 0;
        for (uint64_t i = 0; i < count; ++i) {
            // From s1 to s2, for example, cluster 0 goes from pattern 1 to 6 and cluster 32, at
            // 2M, from pattern 5 to zeros.
            if (now.compare(i * kNative, kNative, earlier, i * kNative, kNative) != 0) {
                ++changed;
                EXPECT_TRUE(Bit(diff, i)) << "cluster " << i << " differs but is not marked";
            }
        }
        // Without a changed cluster the loop above would pass having checked nothing.
        EXPECT_GT(changed, 0u);
        // The same answers one cluster at a time.
        for (uint64_t i = 0; i < count; ++i) {
            // Here the name fills a fixed field of 1024 bytes with the cluster index behind it,
            // while request 6 takes the bare name as its body.
            Ack one = c.Call(17, rpctest::Field(k.diff, 1024) + U64(i));
            ASSERT_EQ(0, one.header.result);
            ASSERT_EQ(8u, one.body.size());
            // The single-cluster answer is 1 for marked and 2 for unmarked, not 1 and 0.
            EXPECT_EQ(Bit(diff, i) ? 1 : 2, static_cast<int>(zv_wire::GetU32(one.body.data()))) << i;
        }
        EXPECT_EQ(0, c.Call(3).header.result);
    }
}

TEST_F(KvmDiskRpcServerProxmoxTest, BadOpensAnswerAClearCodeAndTheDaemonServesOn) {
    const std::string d = images_->Path();
    // With -u, create does not open the backing file, so the orphan can name one that is missing,
    // and its size must be given. The loop is closed last: loop_b is made over a plain loop_a,
    // then rebase -u rewrites just the name in loop_a, without following the chain.
    Sh("cd " + d + " && qemu-img create -q -f qcow2 -u -b gone.qcow2 -F qcow2 orphan.qcow2 1M"
       " && qemu-img create -q -f qcow2 loop_a.qcow2 1M && qemu-img create -q -f qcow2 -b loop_a.qcow2 -F qcow2"
       " loop_b.qcow2 && qemu-img rebase -u -b loop_b.qcow2 -F qcow2 loop_a.qcow2"
       " && qemu-img create -q -f raw plain.raw 1M");
    struct Case {
        const char* name;
        OpenRecord record;
        int want;
    };
    // The record is taken by value, so changing the copy leaves the good record as it was for
    // later cases.
    auto with = [](OpenRecord r, std::function<void(OpenRecord*)> f) {
        f(&r);
        return r;
    };
    // A record that opens. The storage type and open mode cases differ from it in one field, so
    // the code they get belongs to that field.
    const OpenRecord now = Record(Clone(), 2, "");
    const Case cases[] = {
        {"unknown snapshot", Record(Clone(), 1, "nope"), 3669},
        {"storage type 2", with(now, [](OpenRecord* r) { r->storage_type = 2; }), 3297},
        {"sheepdog storage", with(now, [](OpenRecord* r) { r->storage_type = 12; }), 3297},
        {"disk storage", with(now, [](OpenRecord* r) { r->storage_type = 5; }), 3297},
        {"open mode 5", with(now, [](OpenRecord* r) { r->open_flag = 5; }), 3673},
        {"snapshot type 3", Record(Clone(), 3, ""), 1},
        {"missing backing file", Record(d + "/orphan.qcow2", 2, ""), -1},
        {"looping backing files", Record(d + "/loop_b.qcow2", 2, ""), 4},
        {"raw image with cluster size 0",
         with(Record(d + "/plain.raw", 2, ""), [](OpenRecord* r) { r->disk_type = 3;
             // A raw file has no header to name a cluster size, and a size of 0 cannot divide a
             // disk into clusters.
             r->cluster_size = 0;
          }), 4},
        {"empty disk identity", Record("", 2, ""), 4},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        ASSERT_NO_FATAL_FAILURE(ostrandtest::ExpectBadOpenServesOn(daemon_->port, 1, k.record, k.want, now));
    }
    // Open mode 3 opens nothing: every query answers the open-mode code.
    ostrandtest::ExpectOpenModeThreeOpensNothing(daemon_->port, now);
}

TEST_F(KvmDiskRpcServerProxmoxTest, LanFreeRawAndZfsStorage) {
    const std::string d = images_->Path();
    Sh("cd " + d + " && qemu-img create -q -f raw disk.raw 1M"
       " && qemu-io -f raw -c 'write -P 9 64k 64k' -c 'write -P 10 700k 10k' disk.raw >/dev/null");
    // The data lies at 64K to 128K and 700K to 710K, so it touches cluster 1 and, across the edge
    // at 704K, clusters 10 and 11.
    const std::string raw = zvtest::ReadFile(d + "/disk.raw");
    {
        SCOPED_TRACE("a path this host does not see is found under the lan-free root");
        OpenRecord r = Record("/mnt/pve/nfs-store/images/101/vm-101-disk-0.qcow2", 2, "");
        r.storage_type = 4;
        r.has_extra = true;
        // The root holds a file with the same last path component as the disk identity, and its
        // contents must come back as the clone's.
        r.extra = d + "/images/101/";
        Client c;
        Open(&c, r);
        EXPECT_TRUE(Backup(&c, Raw("now.raw").size()) == Raw("now.raw"));
        EXPECT_EQ(0, c.Call(3).header.result);
    }
    struct Case {
        const char* name;
        int32_t storage_type;
        // Whether zero clusters must be marked too. If not, the bitmap must match the data
        // exactly, in both directions.
        bool every_cluster;
    };
    for (const Case& k : {Case{"raw image file on directory storage", 1, false}, Case{"raw zvol", 13, true}}) {
        SCOPED_TRACE(k.name);
        OpenRecord r = Record(d + "/disk.raw", 2, "");
        r.disk_type = 3;
        r.storage_type = k.storage_type;
        Client c;
        Open(&c, r);
        Ack bitmap = c.Call(5);
        ASSERT_EQ(0, bitmap.header.result);
        // 1 MiB in clusters of 64 KiB; the loop below relies on these 16 bits.
        ASSERT_EQ(16u, zv_wire::GetU64(bitmap.body.data()));
        for (uint64_t i = 0; i < 16; ++i) {
            // A cluster counts as data when it differs from 64 KiB of zeros.
            const bool data = raw.compare(i * kNative, kNative, std::string(kNative, '\0')) != 0;
            EXPECT_EQ(k.every_cluster || data, Bit(bitmap, i)) << "cluster " << i;
        }
        EXPECT_TRUE(Backup(&c, raw.size()) == raw);
        // Data clusters, a zero one, and a range over the data's edges.
        ostrandtest::ExpectByteAndDigestReads(&c, kNative, raw, {1, 3, 10, 15}, 64 * K - 9, 650 * K);
        EXPECT_EQ(0, c.Call(3).header.result);
    }
}

TEST_F(KvmDiskRpcServerProxmoxTest, RecoveryWritesAnImageQemuFindsCleanAndEqual) {
    const std::string d = images_->Path();
    // The converted image has no backing file, so the restored copy can be checked without the
    // template.
    Sh("cd " + d + " && qemu-img convert -O qcow2 " + Clone() + " flat.qcow2");
    // These are the bytes of the qcow2 file itself, header and tables included, not the contents
    // of the disk.
    const std::string flat = zvtest::ReadFile(d + "/flat.qcow2");
    const std::string target = d + "/restored.qcow2";
    // The target starts empty, so whatever qemu finds in it later came through the write requests.
    ASSERT_TRUE(zvtest::WriteFile(target, ""));
    OpenRecord r = Record(target, 0, "");
    r.open_flag = 2;
    Client c;
    ASSERT_TRUE(c.Connect(daemon_->port));
    // Recovery opens with request 2, sent directly on a connection made here, instead of through
    // the Open helper.
    ASSERT_EQ(0, c.Call(2, r.Body()).header.result);
    // Reads are refused while the disk is open for recovery.
    EXPECT_EQ(3673, c.Call(5).header.result);
    // The offsets are positions in the image file. substr shortens the last piece when the file
    // does not end on a 64 KiB edge, and the length sent with it follows.
    for (size_t at = 0; at < flat.size(); at += kNative) {
        std::string piece = flat.substr(at, kNative);
        Ack w = c.Call(26, U64(at) + U32(0) + U32(static_cast<uint32_t>(piece.size())) + piece);
        ASSERT_EQ(0, w.header.result) << at;
    }
    // The disk is closed before qemu-img looks at the file, so the checks see the finished image.
    EXPECT_EQ(0, c.Call(3).header.result);
    zvtest::CommandResult check = zvtest::RunArgv({"qemu-img", "check", "-f", "qcow2", target});
    EXPECT_EQ(0, check.exit_code) << check.out << check.err;
    // compare reads the contents of both disks, the clone through its template, so the different
    // cluster layout of the flat copy does not matter. Exit code 0 means equal.
    zvtest::CommandResult cmp = zvtest::RunArgv({"qemu-img", "compare", Clone(), target});
    EXPECT_EQ(0, cmp.exit_code) << cmp.out << cmp.err;
}

}  // namespace
