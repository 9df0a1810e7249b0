// Used and changed bits of single and listed clusters through the running daemon, and
// incremental backups of qemu-made disks taken over the wire: the changed clusters the daemon
// names, applied over the earlier full image, give the disk at the later point.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "../ostrand_test_daemon.h"
#include "../ostrand_test_opens.h"

namespace {

using ostrandtest::AnswerBits;
using ostrandtest::Client;
using ostrandtest::Daemon;
using ostrandtest::OpenRecord;
using rpctest::Ack;
using ostrandtest::Sh;
using ostrandtest::U32;
using ostrandtest::U64;

const uint32_t kCluster = 65536;

std::string List(const std::vector<uint64_t>& clusters) {
    std::string s;
    for (uint64_t c : clusters) {
        s += U64(c);
    }
    return s;
}

// The used flag of a 32-byte answer 15; 0 on failure.
int UsedOf(const Ack& a) {
    EXPECT_TRUE(a.ok);
    EXPECT_EQ(15, a.header.opcode);
    EXPECT_EQ(0, a.header.result);
    EXPECT_EQ(8u, a.header.body_len);
    if (!a.ok || a.body.size() != 8) {
        return 0;
    }
    EXPECT_EQ(0u, zv_wire::GetU32(a.body.data() + 4));
    return static_cast<int>(zv_wire::GetU32(a.body.data()));
}

using ostrandtest::ExpectAck;

class KvmDiskRpcUsedTest : public ostrandtest::DaemonWithImages<KvmDiskRpcUsedTest> {
protected:
    static void SetUpTestSuite() {
        ASSERT_NO_FATAL_FAILURE(StartDaemon());
        const std::string d = images_->Path();
        // Internal snapshots A and B: between them rewrites, zeroes, a discard, a zero write
        // over nothing and the partial last cluster.
        Sh("cd " + d + " && qemu-img create -q -f qcow2 -o cluster_size=65536 snap.qcow2 2097664"
           " && qemu-io -c 'write -P 1 0 1M' -c 'write -P 2 1536k 64k' -c 'write -P 3 2M 512' snap.qcow2 >/dev/null"
           " && qemu-img snapshot -c A snap.qcow2"
           " && qemu-io -c 'write -P 4 64k 64k' -c 'write -z 128k 64k' -c 'discard 256k 64k'"
           " -c 'write -z 1792k 64k' -c 'write -P 5 2M 512' -c 'write -z 1536k 64k' snap.qcow2 >/dev/null"
           " && qemu-img snapshot -c B snap.qcow2"
           " && qemu-img convert -l snapshot.name=A -O raw snap.qcow2 snap_a.raw"
           " && qemu-img convert -l snapshot.name=B -O raw snap.qcow2 snap_b.raw");
        // Overlays: base was the top at the earlier backup, top is now.
        Sh("cd " + d + " && qemu-img create -q -f qcow2 -o cluster_size=65536 base.qcow2 2097664"
           " && qemu-io -c 'write -P 1 0 1M' -c 'write -P 3 2M 512' base.qcow2 >/dev/null"
           " && qemu-img create -q -f qcow2 -o cluster_size=65536 -b base.qcow2 -F qcow2 top.qcow2"
           " && qemu-io -c 'write -P 4 64k 64k' -c 'write -z 128k 64k' -c 'discard 256k 64k'"
           " -c 'write -P 6 1M 64k' -c 'write -P 5 2M 512' top.qcow2 >/dev/null"
           " && qemu-img convert -O raw base.qcow2 base.raw");
    }

    static std::string Image(const std::string& name) { return images_->File(name); }

    void Connect(Client* c) { ASSERT_TRUE(c->Connect(daemon_->port)); }

    static Ack Open(Client* c, const std::string& image, int32_t snapshot_type, const std::string& snapshot = "",
                    int opcode = 1) {
        OpenRecord r;
        r.disk_identity = image;
        r.snapshot_type = snapshot_type;
        r.snapshot_name = snapshot;
        r.open_flag = opcode;
        return c->Call(static_cast<uint32_t>(opcode), r.Body());
    }

    // The incremental backup over the wire: changed bitmap (6), per-cluster changed bits (17),
    // listed bits in reverse (18), and the data of the changed clusters (7) written over the
    // earlier full image; qemu-img compare then says the result is the later disk.
    void IncrementalRoundTrip(Client* c, const std::string& diff, const std::string& earlier_raw,
                              const std::string& later_raw) {
        const std::string earlier = zvtest::ReadFile(earlier_raw);
        const std::string later = zvtest::ReadFile(later_raw);
        ASSERT_EQ(earlier.size(), later.size());
        const uint64_t count = (later.size() + kCluster - 1) / kCluster;

        std::vector<bool> marked = AnswerBits(c->Call(6, diff), 6);
        ASSERT_EQ(count, marked.size());
        std::vector<uint64_t> reversed;
        uint64_t extra = 0;
        for (uint64_t n = 0; n < count; ++n) {
            const bool differs = earlier.compare(n * kCluster, kCluster, later, n * kCluster, kCluster) != 0;
            EXPECT_TRUE(!differs || marked[n]) << "changed cluster " << n << " not marked";
            extra += marked[n] && !differs ? 1 : 0;
            EXPECT_EQ(marked[n] ? 1 : 2, UsedOf(c->Call(17, rpctest::Field(diff, 1024) + U64(n)))) << n;
            reversed.insert(reversed.begin(), n);
        }
        std::printf("diff %s: %llu of %llu clusters marked without a change\n", diff.c_str(),
                    static_cast<unsigned long long>(extra), static_cast<unsigned long long>(count));
        EXPECT_LE(extra, 2u);
        std::vector<bool> listed = AnswerBits(
            c->Call(18, rpctest::Field(diff, 1024) + U32(static_cast<uint32_t>(count)) + U32(0) + List(reversed)), 16);
        ASSERT_EQ(count, listed.size());
        for (uint64_t p = 0; p < count; ++p) {
            EXPECT_EQ(marked[reversed[p]], listed[p]) << "list position " << p;
        }

        std::string restored = earlier;
        for (uint64_t n = 0; n < count; ++n) {
            if (!marked[n]) {
                continue;
            }
            Ack data = c->Call(7, U64(n));
            ASSERT_TRUE(data.ok);
            ASSERT_EQ(0, data.header.result);
            ASSERT_EQ(7, data.header.opcode);
            ASSERT_EQ(static_cast<size_t>(kCluster) + 4, data.body.size());
            const uint64_t len = std::min<uint64_t>(kCluster, later.size() - n * kCluster);
            restored.replace(n * kCluster, len, data.body.data() + 4, len);
        }
        const std::string out = images_->File("restored.raw");
        ASSERT_TRUE(zvtest::WriteFile(out, restored));
        zvtest::CommandResult r =
            zvtest::RunArgv({"qemu-img", "compare", "-f", "raw", "-F", "raw", out, later_raw});
        EXPECT_EQ(0, r.exit_code) << r.out << r.err;

        // The same backup from changed index items (47): used clusters are sent, zero-only
        // ones recreated as zeros, the rest kept.
        std::vector<uint64_t> all(reversed.rbegin(), reversed.rend());
        Ack items = c->Call(47, rpctest::Field(diff, 1024) + U32(static_cast<uint32_t>(count)) + U32(kCluster) +
                                    List(all));
        ASSERT_TRUE(items.ok);
        ASSERT_EQ(45, items.header.opcode);
        ASSERT_EQ(0, items.header.result);
        ASSERT_EQ(count + 8, items.body.size());
        EXPECT_EQ(count, zv_wire::GetU64(items.body.data()));
        std::string by_items = earlier;
        for (uint64_t n = 0; n < count; ++n) {
            const unsigned char item = static_cast<unsigned char>(items.body[8 + n]);
            const uint64_t len = std::min<uint64_t>(kCluster, later.size() - n * kCluster);
            if (item & 0x01) {
                Ack data = c->Call(7, U64(n));
                ASSERT_TRUE(data.ok);
                ASSERT_EQ(static_cast<size_t>(kCluster) + 4, data.body.size());
                by_items.replace(n * kCluster, len, data.body.data() + 4, len);
            } else if (item & 0x02) {
                by_items.replace(n * kCluster, len, std::string(len, '\0'));
            }
        }
        EXPECT_TRUE(by_items == later) << "restore from the changed index items differs";
    }
};

TEST_F(KvmDiskRpcUsedTest, InternalSnapshotIncrementalRestoresTheLaterSnapshot) {
    Client c;
    Connect(&c);
    ExpectAck(Open(&c, Image("snap.qcow2"), 1, "B"), 1, 0);
    IncrementalRoundTrip(&c, "A", Image("snap_a.raw"), Image("snap_b.raw"));
    // A diff snapshot the image does not hold is a failure, not an empty answer.
    ExpectAck(c.Call(6, "missing"), 6, 3669);
    ExpectAck(c.Call(17, rpctest::Field("missing", 1024) + U64(5)), 15, 3669);
    ExpectAck(c.Call(18, rpctest::Field("missing", 1024) + U32(1) + U32(0) + U64(5)), 8, 3669);
}

TEST_F(KvmDiskRpcUsedTest, ExternalSnapshotIncrementalRestoresTheTopImage) {
    Client c;
    Connect(&c);
    ExpectAck(Open(&c, Image("top.qcow2"), 2), 1, 0);
    Sh("qemu-img convert -O raw " + Image("top.qcow2") + " " + Image("top.raw"));
    IncrementalRoundTrip(&c, "base.qcow2", Image("base.raw"), Image("top.raw"));

    // Allocation of single and listed clusters (15, 16): data in some layer.
    EXPECT_EQ(1, UsedOf(c.Call(15, U64(0))));   // base data
    EXPECT_EQ(2, UsedOf(c.Call(15, U64(2))));   // zeroed in top
    EXPECT_EQ(2, UsedOf(c.Call(15, U64(20))));  // nowhere
    std::vector<bool> bits = AnswerBits(c.Call(16, U32(3) + U32(0) + List({7, 7, 20})), 16);
    ASSERT_EQ(3u, bits.size());
    EXPECT_TRUE(bits[0]);
    EXPECT_TRUE(bits[1]);
    EXPECT_FALSE(bits[2]);
    Ack same = c.Call(16, U32(3) + U32(0) + List({7, 7, 20}));
    ASSERT_TRUE(same.ok);
    EXPECT_EQ(24u, same.header.body_len);  // bit_count 3, byte_length 8
    EXPECT_EQ(8u, zv_wire::GetU32(same.body.data() + 8));

    // At a requested size of two clusters: a requested cluster changed when either half did.
    std::vector<bool> native = AnswerBits(c.Call(6, "base.qcow2"), 6);
    ASSERT_EQ(33u, native.size());
    std::vector<uint64_t> halves;
    for (uint64_t k = 0; k < 17; ++k) {
        halves.push_back(k);
    }
    std::string body42 = rpctest::Field("base.qcow2", 1024) + U32(17) + U32(2 * kCluster) + List(halves);
    std::vector<bool> wide = AnswerBits(c.Call(42, body42), 16);
    ASSERT_EQ(17u, wide.size());
    for (uint64_t k = 0; k < 17; ++k) {
        const bool want = native[2 * k] || (2 * k + 1 < native.size() && native[2 * k + 1]);
        EXPECT_EQ(want, wide[k]) << "requested cluster " << k;
        std::string body40 = rpctest::Field("base.qcow2", 1024) + U32(2 * kCluster) + U32(0) + U64(k);
        EXPECT_EQ(want ? 1 : 2, UsedOf(c.Call(40, body40))) << "requested cluster " << k;
    }
    // 39 and 41 are one request.
    std::string body39 = U32(2) + U32(2 * kCluster) + List({0, 10});
    Ack a39 = c.Call(39, body39);
    Ack a41 = c.Call(41, body39);
    ASSERT_TRUE(a39.ok && a41.ok);
    EXPECT_EQ(16, a39.header.opcode);
    EXPECT_EQ(a39.body, a41.body);
    std::vector<bool> b39 = AnswerBits(a39, 16);
    ASSERT_EQ(2u, b39.size());
    EXPECT_TRUE(b39[0]);
    EXPECT_FALSE(b39[1]);
    // A requested size of 0 reaches the driver, which refuses it.
    ExpectAck(c.Call(39, U32(1) + U32(0) + U64(0)), 8, 4);
}

// Bodies that are short, missing or announce more entries than they hold; refusals of a disk
// opened for recovery; a peer's malformed request never ends the connection.
TEST_F(KvmDiskRpcUsedTest, BadBodiesAndRecoveryOpens) {
    Client c;
    Connect(&c);
    ExpectAck(Open(&c, Image("top.qcow2"), 2), 1, 0);
    // Silent refusals: nothing at all comes back, and the next request is answered.
    ASSERT_TRUE(c.Send(15));
    ASSERT_TRUE(c.Send(15, "1234567"));
    ASSERT_TRUE(c.Send(17, std::string(1031, 'a')));
    ASSERT_TRUE(c.Send(40, std::string(1039, 'a')));
    EXPECT_EQ(1, UsedOf(c.Call(15, U64(0))));
    // Listed forms acknowledge under 8.
    ExpectAck(c.Call(16), 8, 4);
    ExpectAck(c.Call(16, U32(2) + U32(0) + U64(1)), 8, 4);
    ExpectAck(c.Call(18, rpctest::Field("base.qcow2", 1024) + U32(1) + U32(0)), 8, 4);
    ExpectAck(c.Call(42, rpctest::Field("base.qcow2", 1024) + U32(3) + U32(kCluster) + U64(1) + U64(2)), 8, 4);
    ExpectAck(c.Call(39, U32(0xFFFFFFFFu) + U32(kCluster)), 8, 4);
    // An empty list is refused by the driver: no bitmap holds no bits.
    ExpectAck(c.Call(16, U32(0) + U32(0)), 8, 4);
    // A diff identity of 1024 bytes without a NUL is all text; the cluster number after it
    // stays a number (an unknown overlay: every cluster counts as changed).
    EXPECT_EQ(1, UsedOf(c.Call(17, std::string(1024, 'x') + U64(20))));

    Client r;
    Connect(&r);
    ExpectAck(Open(&r, Image("top.qcow2"), 2, "", 2), 2, 0);
    ExpectAck(r.Call(16, U32(1) + U32(0) + U64(0)), 8, 4);
    ExpectAck(r.Call(15, U64(0)), 15, 4);
    ExpectAck(r.Call(17, rpctest::Field("base.qcow2", 1024) + U64(0)), 15, 4);
    ExpectAck(r.Call(18, rpctest::Field("base.qcow2", 1024) + U32(1) + U32(0) + U64(0)), 8, 4);
    ExpectAck(r.Call(3), 3, 0);
    // No disk: every form is refused with 3668 under its error opcode.
    ExpectAck(r.Call(15, U64(0)), 15, 3668);
    ExpectAck(r.Call(17, std::string(1032, '\0')), 15, 3668);
    ExpectAck(r.Call(40, std::string(1040, '\0')), 15, 3668);
    for (uint32_t code : {16u, 18u, 39u, 41u, 42u}) {
        ExpectAck(r.Call(code, std::string(1040, '\0')), 8, 3668);
    }
}

}  // namespace
