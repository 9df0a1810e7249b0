// ZStack disks on local (directory) storage, through the running daemon, laid out as the
// cloud keeps them: a template in "imagecache/template/<uuid>/" (2 MiB clusters, or a raw
// image), a volume snapshot and the root volume under "rootVolumes/acct-<uuid>/vol-<uuid>/",
// the snapshot naming the template by absolute path and the volume naming the snapshot by a
// relative one. Full and incremental backups are compared with qemu-img convert and md5sum;
// a recovery with qemu-img compare; bad opens answer a clear code and the daemon serves on.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "../ostrand_test_daemon.h"
#include "../ostrand_test_opens.h"

namespace {

using ostrandtest::Client;
using ostrandtest::Daemon;
using ostrandtest::ListBody;
using ostrandtest::OpenRecord;
using ostrandtest::Sh;
using ostrandtest::U32;
using ostrandtest::U64;
using rpctest::Ack;

const uint32_t K = 1024;
const uint32_t kNative = 64 * K;
const uint64_t kGiB = 1ull << 30;
const int32_t kZStack = 26;
const char* const kTemplateDir = "imagecache/template/5b2c5e1a9f0d4c3e8a7b6d5c4e3f2a10";
const char* const kVolumeDir = "rootVolumes/acct-36c27e8ff05c4780bf6d2fa65700f22e/vol-9d2e0c6a1b7f4e58a3c1d2e3f4a5b6c7";
const char* const kSnapshot = "snapshots/0e8f7d6c5b4a49382716f5e4d3c2b1a0.qcow2";

class KvmDiskRpcServerZStackTest : public ostrandtest::DaemonWithImages<KvmDiskRpcServerZStackTest> {
protected:
    static void SetUpTestSuite() {
        ASSERT_NO_FATAL_FAILURE(StartDaemon());
        const std::string root = images_->Path();
        const std::string tmpl = root + "/" + kTemplateDir + "/template.qcow2";
        // 5 MiB and 512 bytes: the last cluster is partial. Template: 2 MiB clusters, data, a
        // compressed run. Snapshot: its own data and zeros over template data. Volume: data,
        // a discard over snapshot data, a compressed cluster and the partial tail.
        Sh("cd " + root + " && mkdir -p " + kTemplateDir + " " + kVolumeDir + "/snapshots"
           " && qemu-img create -q -f qcow2 -o cluster_size=2097152 " + tmpl + " 5243392"
           " && qemu-io -c 'write -P 1 0 2M' -c 'write -c -P 2 2M 2M' -c 'write -P 1 4M 64k' " + tmpl + " >/dev/null"
           " && qemu-img create -q -f raw " + kTemplateDir + "/template.raw 5243392"
           " && qemu-io -f raw -c 'write -P 3 0 1M' -c 'write -P 4 5M 512' " + kTemplateDir + "/template.raw >/dev/null"
           " && cd " + kVolumeDir +
           " && qemu-img create -q -f qcow2 -o cluster_size=65536 -b " + tmpl + " -F qcow2 " + kSnapshot +
           " && qemu-io -c 'write -P 5 1M 128k' -c 'write -z 2M 64k' " + kSnapshot + " >/dev/null"
           " && qemu-img create -q -f qcow2 -o cluster_size=65536 -b " + kSnapshot + " -F qcow2 vol.qcow2"
           " && qemu-io -c 'write -P 6 64k 64k' -c 'discard 1M 64k' -c 'write -c -P 7 3M 64k'"
           " -c 'write -P 8 5242880 512' vol.qcow2 >/dev/null"
           " && qemu-img create -q -f qcow2 -o cluster_size=65536 -b " + root + "/" + kTemplateDir +
           "/template.raw -F raw over_raw.qcow2"
           " && qemu-io -c 'write -P 9 512k 64k' -c 'write -z 0 64k' over_raw.qcow2 >/dev/null"
           " && qemu-img convert -O raw vol.qcow2 vol.raw && qemu-img convert -O raw " + kSnapshot +
           " snapshot.raw && qemu-img convert -O raw " + tmpl + " template.raw"
           " && qemu-img convert -O raw over_raw.qcow2 over_raw.raw");
    }

    static std::string Volume(const std::string& name) { return images_->File(std::string(kVolumeDir) + "/" + name); }
    static std::string Raw(const std::string& name) { return zvtest::ReadFile(Volume(name)); }

    static OpenRecord Record(const std::string& disk) {
        OpenRecord r;
        r.disk_identity = disk;
        r.storage_identity = "7e1f0d2c3b4a45968778695a4b3c2d1e";
        r.hypervisor_type = kZStack;
        r.disk_type = 3;  // the cloud may name any type: files are read as qcow2
        return r;
    }
    static void Open(Client* c, const OpenRecord& r, int want = 0) {
        ostrandtest::OpenDisk(c, daemon_->port, r, want);
    }

    // Every marked cluster of the bitmap, read back and laid out where it belongs.
    static std::string Backup(Client* c, uint64_t disk_size) {
        Ack bitmap = c->Call(5);
        EXPECT_TRUE(bitmap.ok);
        EXPECT_EQ(0, bitmap.header.result);
        const uint64_t count = zv_wire::GetU64(bitmap.body.data());
        // A whole GiB of bits; those past the disk are clear.
        const uint64_t clusters = (disk_size + kNative - 1) / kNative;
        EXPECT_EQ((disk_size + kGiB - 1) / kGiB * (kGiB / kNative), count);
        std::string out(clusters * kNative, '\0');
        std::vector<uint64_t> marked;
        for (uint64_t i = 0; i < count; ++i) {
            if (ostrandtest::BitmapBit(bitmap, i)) {
                EXPECT_LT(i, clusters) << "a bit past the disk is set";
                marked.push_back(i);
            }
        }
        ostrandtest::ReadMarked(c, kNative, marked, &out);
        out.resize(disk_size);
        return out;
    }
};

TEST_F(KvmDiskRpcServerZStackTest, FullBackupsReadTheChainAsQemuDoes) {
    struct Case {
        const char* name;
        const char* top;
        const char* raw;
    };
    const Case cases[] = {
        {"root volume over a snapshot over a 2 MiB-cluster template", "vol.qcow2", "vol.raw"},
        {"volume over a raw template", "over_raw.qcow2", "over_raw.raw"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        const std::string raw = Raw(k.raw);
        Client c;
        Open(&c, Record(Volume(k.top)));
        Ack header = c.Call(4);
        ASSERT_EQ(104u, header.body.size());
        EXPECT_EQ(raw.size(), zv_wire::GetU64(header.body.data() + 24));
        EXPECT_EQ(16u, zv_wire::GetU32(header.body.data() + 20)) << "cluster_bits of the volume";
        EXPECT_TRUE(Backup(&c, raw.size()) == raw) << "the backup differs from qemu-img convert";

        std::vector<uint64_t> all;
        for (uint64_t i = 0; i * kNative < raw.size(); ++i) {
            all.push_back(i);
        }
        // The partial last cluster is digested padded with zeros.
        const std::string md5s = Sh("cd " + Volume("") + " && cp " + k.raw + " padded.raw && truncate -s " +
                                    std::to_string(all.size() * kNative) +
                                    " padded.raw && split -b 65536 --filter=md5sum padded.raw | cut -c1-32");
        Ack digests = c.Call(14, ListBody(kNative, all));
        ASSERT_EQ(0, digests.header.result);
        for (uint64_t i = 0; i < all.size(); ++i) {
            EXPECT_EQ(md5s.substr(i * 33, 32), digests.body.substr(8 + 48 * i + 8, 32)) << "cluster " << i;
        }
        // Byte ranges across the volume's and the template's cluster edges, and the tail.
        for (uint64_t at : {60 * K, 2040 * K, static_cast<uint32_t>(raw.size()) - 100 * K}) {
            Ack range = c.Call(32, U64(at) + U32(100 * K));
            ASSERT_EQ(0, range.header.result) << at;
            EXPECT_TRUE(range.body.substr(8) == raw.substr(at, 100 * K)) << at;
        }
        // The list form leaves clusters past the disk clear.
        const uint64_t past = all.size();
        Ack listed = c.Call(16, ListBody(kNative, {past, 1, past + 100, 0}));
        ASSERT_EQ(0, listed.header.result);
        EXPECT_FALSE(ostrandtest::BitmapBit(listed, 0));
        EXPECT_TRUE(ostrandtest::BitmapBit(listed, 1));
        EXPECT_FALSE(ostrandtest::BitmapBit(listed, 2));
        ostrandtest::ExpectByteAndDigestReads(&c, kNative, raw, {0, 1, all.size() / 2, all.back()}, 2040 * K + 5,
                                              100 * K);
        EXPECT_EQ(0, c.Call(3).header.result);
    }
}

TEST_F(KvmDiskRpcServerZStackTest, IncrementalsAgainstAnEarlierLayerCoverEveryChange) {
    const std::string tmpl = images_->Path() + "/" + kTemplateDir + "/template.qcow2";
    struct Case {
        const char* name;
        std::string diff;  // the backing name as the child stores it
        const char* earlier;
    };
    const Case cases[] = {
        {"since the snapshot (a relative name)", kSnapshot, "snapshot.raw"},
        {"since the template (an absolute name)", tmpl, "template.raw"},
    };
    const std::string now = Raw("vol.raw");
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        const std::string earlier = Raw(k.earlier);
        Client c;
        Open(&c, Record(Volume("vol.qcow2")));
        Ack diff = c.Call(6, k.diff);
        ASSERT_TRUE(diff.ok);
        ASSERT_EQ(0, diff.header.result);
        const uint64_t count = zv_wire::GetU64(diff.body.data());
        ASSERT_EQ(kGiB / kNative, count);
        const uint64_t clusters = (now.size() + kNative - 1) / kNative;
        uint64_t changed = 0;
        std::string restored = earlier;
        for (uint64_t i = 0; i < clusters; ++i) {
            if (now.compare(i * kNative, kNative, earlier, i * kNative, kNative) != 0) {
                ++changed;
                EXPECT_TRUE(ostrandtest::BitmapBit(diff, i)) << "cluster " << i << " differs but is not marked";
            }
            Ack one = c.Call(17, rpctest::Field(k.diff, 1024) + U64(i));
            ASSERT_EQ(0, one.header.result);
            EXPECT_EQ(ostrandtest::BitmapBit(diff, i) ? 1 : 2, static_cast<int>(zv_wire::GetU32(one.body.data()))) << i;
        }
        EXPECT_GT(changed, 0u);
        // Applying the changed clusters to the earlier disk gives the present one.
        for (uint64_t i = 0; i < clusters; ++i) {
            if (ostrandtest::BitmapBit(diff, i)) {
                Ack a = c.Call(8, ListBody(kNative, {i}));
                ASSERT_EQ(0, a.header.result);
                const uint64_t len = std::min<uint64_t>(kNative, now.size() - i * kNative);
                restored.replace(i * kNative, len, a.body.substr(8 + 16, len));
            }
        }
        EXPECT_TRUE(restored == now) << "the incremental misses a change";
        EXPECT_EQ(0, c.Call(3).header.result);
    }
}

TEST_F(KvmDiskRpcServerZStackTest, BadOpensAnswerAClearCodeAndTheDaemonServesOn) {
    const std::string d = images_->Path();
    Sh("cd " + d + " && qemu-img create -q -f qcow2 -u -b gone.qcow2 -F qcow2 orphan.qcow2 1M"
       " && qemu-img create -q -f qcow2 loop_a.qcow2 1M && qemu-img create -q -f qcow2 -b loop_a.qcow2 -F qcow2"
       " loop_b.qcow2 && qemu-img rebase -u -b loop_b.qcow2 -F qcow2 loop_a.qcow2"
       " && qemu-img create -q -f vmdk other.vmdk 1M"
       " && qemu-img create -q -f qcow2 -u -b other.vmdk -F vmdk over_vmdk.qcow2 1M");
    struct Case {
        const char* name;
        OpenRecord record;
        int want;
    };
    auto with = [](OpenRecord r, std::function<void(OpenRecord*)> f) {
        f(&r);
        return r;
    };
    const OpenRecord good = Record(Volume("vol.qcow2"));
    const Case cases[] = {
        {"storage type 2", with(good, [](OpenRecord* r) { r->storage_type = 2; }), 3297},
        {"open mode 5", with(good, [](OpenRecord* r) { r->open_flag = 5; }), 4},
        {"open mode 0", with(good, [](OpenRecord* r) { r->open_flag = 0; }), 4},
        {"missing backing file", Record(d + "/orphan.qcow2"), -1},
        {"looping backing files", Record(d + "/loop_b.qcow2"), 4},
        {"a backing format no operator reads", Record(d + "/over_vmdk.qcow2"), 3671},
        {"a missing image", Record(d + "/nothing.qcow2"), -1},
        {"empty disk identity", Record(""), 4},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        ASSERT_NO_FATAL_FAILURE(ostrandtest::ExpectBadOpenServesOn(daemon_->port, 1, k.record, k.want, good));
    }
    // Open mode 3 opens nothing: the bitmap and cluster queries answer the open-mode code.
    ostrandtest::ExpectOpenModeThreeOpensNothing(daemon_->port, good);
}

TEST_F(KvmDiskRpcServerZStackTest, RecoveryWritesTheDiskQemuReads) {
    const std::string raw = Raw("vol.raw");
    const std::string target = images_->File("restored.raw");
    ASSERT_TRUE(zvtest::WriteFile(target, ""));
    OpenRecord r = Record(target);
    r.open_flag = 2;
    Client c;
    ASSERT_TRUE(c.Connect(daemon_->port));
    ASSERT_EQ(0, c.Call(2, r.Body()).header.result);
    // Reads are refused while the disk is open for recovery.
    EXPECT_EQ(3673, c.Call(5).header.result);
    EXPECT_EQ(3673, c.Call(32, U64(0) + U32(4096)).header.result);
    for (size_t at = 0; at < raw.size(); at += kNative) {
        std::string piece = raw.substr(at, kNative);
        Ack w = c.Call(26, U64(at) + U32(0) + U32(static_cast<uint32_t>(piece.size())) + piece);
        ASSERT_EQ(0, w.header.result) << at;
    }
    EXPECT_EQ(0, c.Call(3).header.result);
    zvtest::CommandResult cmp = zvtest::RunArgv({"qemu-img", "compare", "-f", "raw", "-F", "qcow2", target,
                                                 Volume("vol.qcow2")});
    EXPECT_EQ(0, cmp.exit_code) << cmp.out << cmp.err;
}

}  // namespace
