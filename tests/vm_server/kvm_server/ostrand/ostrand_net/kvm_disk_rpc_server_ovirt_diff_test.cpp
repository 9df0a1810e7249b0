// Incremental backups of volume chains through the running daemon: the changed-cluster
// requests against a volume below the top, checked against qemu. Every cluster whose bytes
// differ between the two points (qemu-img convert) is marked; none that qemu-img map shows held
// only in or below the earlier volume is; the changed index items replayed over the earlier
// point give the disk now.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../ostrand_test_daemon.h"
#include "../ostrand_test_opens.h"
#include "vm_server/vm_common/disk_operator/index_item_images.h"

namespace {

using ostrandtest::AnswerBits;
using ostrandtest::AnswerItem;
using ostrandtest::AnswerItems;
using ostrandtest::AnswerUsed;
using ostrandtest::Client;
using ostrandtest::Daemon;
using ostrandtest::ExpectRefusal;
using ostrandtest::OpenRecord;
using ostrandtest::Sh;
using ostrandtest::U32;
using ostrandtest::U64;
using rpctest::Ack;

const uint64_t K = 1024;
const uint64_t kNative = 64 * K;
const uint64_t kSize = 4 * 1024 * K + 8 * K;  // a partial last cluster

// base (64 KiB clusters) <- mid (16 KiB) <- top (64 KiB). top names mid "mid.qcow2", mid names
// base by its absolute path. Each level has data, zeros written, discards and compressed
// clusters; mid's smaller clusters zero or discard parts of native clusters.
const char* const kBuild =
    "qemu-img create -q -f qcow2 -o cluster_size=65536 base.qcow2 4202496"
    " && qemu-io -c 'write -P 1 0 1M' -c 'write -c -P 2 1M 64k' -c 'write -z 1152k 64k' -c 'discard 256k 64k'"
    " -c 'write -P 4 2M 512k' -c 'write -P 3 4M 8k' base.qcow2 >/dev/null"
    " && qemu-img create -q -f qcow2 -o cluster_size=16384 -b \"$PWD/base.qcow2\" -F qcow2 mid.qcow2"
    " && qemu-io -c 'write -P 5 64k 16k' -c 'write -z 128k 16k' -c 'write -z 2M 64k' -c 'discard 2112k 16k'"
    " -c 'write -c -P 6 3M 64k' -c 'write -P 10 1280k 64k' -c 'discard 2704k 16k' mid.qcow2 >/dev/null"
    " && qemu-img create -q -f qcow2 -o cluster_size=65536 -b mid.qcow2 -F qcow2 top.qcow2"
    " && qemu-io -c 'write -P 7 0 64k' -c 'write -z 512k 64k' -c 'discard 768k 64k' -c 'write -c -P 8 3M 64k'"
    " -c 'write -z 2M 64k' -c 'write -P 9 4M 8k' -c 'write -z 1280k 64k' top.qcow2 >/dev/null"
    " && qemu-img convert -O raw top.qcow2 now.raw && qemu-img convert -O raw mid.qcow2 mid.raw"
    " && qemu-img convert -O raw base.qcow2 base.raw"
    " && qemu-img create -q -f qcow2 target.qcow2 4202496";

std::string List(const std::vector<uint64_t>& clusters) {
    std::string s;
    for (uint64_t c : clusters) {
        s += U64(c);
    }
    return s;
}

std::vector<uint64_t> Clusters(uint64_t r) {
    std::vector<uint64_t> all((kSize + r - 1) / r);
    for (uint64_t k = 0; k < all.size(); ++k) {
        all[k] = k;
    }
    return all;
}

// Bodies of the diff requests: 17 (native), 18/42/47 (lists), 40/46 (one at a size).
std::string Native(const std::string& diff, uint64_t k) { return rpctest::Field(diff, 1024) + U64(k); }
std::string Listed(const std::string& diff, uint64_t r, const std::vector<uint64_t>& list) {
    return rpctest::Field(diff, 1024) + U32(static_cast<uint32_t>(list.size())) + U32(static_cast<uint32_t>(r)) +
           List(list);
}
std::string One(const std::string& diff, uint64_t r, uint64_t k) {
    return rpctest::Field(diff, 1024) + U32(static_cast<uint32_t>(r)) + U32(0) + U64(k);
}

// Native bits seen at requested size r: any native cluster inside, or the one it lies in.
std::vector<bool> AtSize(const std::vector<bool>& native, uint64_t r) {
    std::vector<bool> out((kSize + r - 1) / r);
    for (uint64_t j = 0; j < out.size(); ++j) {
        if (r <= kNative) {
            out[j] = native[j * r / kNative];
            continue;
        }
        for (uint64_t k = j * r / kNative; k < (j + 1) * r / kNative && k < native.size(); ++k) {
            out[j] = out[j] || native[k];
        }
    }
    return out;
}

class KvmDiskRpcServerOvirtDiffTest : public ostrandtest::DaemonWithImages<KvmDiskRpcServerOvirtDiffTest> {
protected:
    static void SetUpTestSuite() {
        ASSERT_NO_FATAL_FAILURE(StartDaemon());
        Sh("cd " + images_->Path() + " && " + kBuild);
    }

    static int Open(Client* c, int32_t hypervisor, int32_t storage, const std::string& image, int32_t open_flag = 1) {
        OpenRecord r;
        r.disk_identity = images_->File(image);
        r.hypervisor_type = hypervisor;
        r.storage_type = storage;
        r.open_flag = open_flag;
        if (!c->Connect(daemon_->port)) {
            return -1;
        }
        Ack a = c->Call(static_cast<uint32_t>(open_flag), r.Body());
        return a.ok ? a.header.result : -1;
    }
};

// The earlier point: the identity the volume above it stores, its depth in qemu's map, its bytes.
struct Point {
    const char* what;
    std::string identity;
    int depth;
    std::string raw;
};

TEST_F(KvmDiskRpcServerOvirtDiffTest, ChangesSinceAnEarlierVolumeAreMarkedAndNothingBelowIt) {
    const std::string now = zvtest::ReadFile(images_->File("now.raw"));
    ASSERT_EQ(kSize, now.size());
    const std::vector<disktest::MapEntry> map = disktest::Map(images_->File("top.qcow2"));
    ASSERT_FALSE(map.empty());
    const Point points[] = {
        {"top's name for mid", "mid.qcow2", 1, zvtest::ReadFile(images_->File("mid.raw"))},
        {"mid's name for base", images_->File("base.qcow2"), 2, zvtest::ReadFile(images_->File("base.raw"))},
    };
    const uint64_t count = (kSize + kNative - 1) / kNative;
    const std::vector<uint64_t> all = Clusters(kNative);
    const std::vector<uint64_t> reversed(all.rbegin(), all.rend());
    const struct {
        int32_t hypervisor;
        int32_t storage;
    } types[] = {{10, 1}, {24, 1}, {13, 4}};
    for (const auto& t : types) {
        SCOPED_TRACE("hypervisor " + std::to_string(t.hypervisor));
        Client c;
        ASSERT_EQ(0, Open(&c, t.hypervisor, t.storage, "top.qcow2"));
        for (const Point& point : points) {
            SCOPED_TRACE(point.what);
            const std::string& id = point.identity;
            const std::vector<uint8_t> since = indextest::ExpectedItems(map, kSize, kNative, kNative, point.depth);
            std::vector<int> kinds(3, 0);  // untouched, zero-only, sent: the chain shows each
            for (uint8_t item : since) {
                ++kinds[item == 0 ? 0 : (item == 0x02 ? 1 : 2)];
            }
            EXPECT_GT(kinds[0], 0);
            EXPECT_GT(kinds[1], 0);
            EXPECT_GT(kinds[2], 0);

            // 6, the whole disk.
            const std::vector<bool> bits = AnswerBits(c.Call(6, id), 6);
            ASSERT_EQ(count, bits.size());
            for (uint64_t k = 0; k < count; ++k) {
                const std::string a = indextest::ClusterBytes(now, k, kNative);
                const std::string b = indextest::ClusterBytes(point.raw, k, kNative);
                if (a != b) {
                    EXPECT_TRUE(bits[k]) << "cluster " << k << " differs but is not marked";
                }
                bool above = false;  // some layer above the earlier volume holds part of it
                for (const disktest::MapEntry& e : map) {
                    if (e.present && e.depth < point.depth && e.start < (k + 1) * kNative &&
                        e.start + e.length > k * kNative) {
                        above = true;
                    }
                }
                if (!above) {
                    EXPECT_FALSE(bits[k]) << "cluster " << k << " is held only in or below the earlier volume";
                }
                EXPECT_EQ(since[k] != 0, bits[k]) << "cluster " << k;
            }
            // 17 per cluster, 18 for the list in reverse.
            for (uint64_t k = 0; k < count; ++k) {
                EXPECT_EQ(bits[k] ? 1 : 2, AnswerUsed(c.Call(17, Native(id, k)))) << "cluster " << k;
            }
            const std::vector<bool> listed = AnswerBits(c.Call(18, Listed(id, 0, reversed)), 16);
            ASSERT_EQ(count, listed.size());
            for (uint64_t p = 0; p < count; ++p) {
                EXPECT_EQ(bits[reversed[p]], listed[p]) << "list position " << p;
            }
            // 38, 40 and 42 at a smaller and a larger requested size.
            for (uint64_t r : {16 * K, 128 * K}) {
                SCOPED_TRACE("requested size " + std::to_string(r));
                const std::vector<bool> want = AtSize(bits, r);
                EXPECT_EQ(want, AnswerBits(c.Call(38, U32(static_cast<uint32_t>(r)) + U32(0) + id), 6));
                EXPECT_EQ(want, AnswerBits(c.Call(42, Listed(id, r, Clusters(r))), 16));
                for (uint64_t j = 0; j < want.size(); j += r < kNative ? 3 : 1) {
                    EXPECT_EQ(want[j] ? 1 : 2, AnswerUsed(c.Call(40, One(id, r, j)))) << "cluster " << j;
                }
            }
            // 46 and 47: qemu's map above the earlier volume, at three sizes.
            for (uint64_t r : {16 * K, kNative, 128 * K}) {
                SCOPED_TRACE("items at " + std::to_string(r));
                const std::vector<uint8_t> want = indextest::ExpectedItems(map, kSize, r, kNative, point.depth);
                const std::vector<uint64_t> list = Clusters(r);
                EXPECT_EQ(want, AnswerItems(c.Call(47, Listed(id, r, list)), list.size()));
                for (uint64_t j = 0; j < want.size(); j += r < kNative ? 3 : 1) {
                    EXPECT_EQ(want[j], AnswerItem(c.Call(46, One(id, r, j)), 46)) << "cluster " << j;
                }
            }
            // Replayed over the earlier point, the native items give the disk now.
            const std::vector<uint8_t> items = AnswerItems(c.Call(47, Listed(id, kNative, all)), count);
            ASSERT_EQ(count, items.size());
            std::string replayed = point.raw;
            for (uint64_t k = 0; k < count; ++k) {
                const uint64_t len = std::min<uint64_t>(kNative, kSize - k * kNative);
                if (items[k] & 0x01) {
                    replayed.replace(k * kNative, len, now, k * kNative, len);
                } else if (items[k] & 0x02) {
                    replayed.replace(k * kNative, len, std::string(len, '\0'));
                }
            }
            EXPECT_TRUE(replayed == now) << "the changed items over the earlier point differ from the disk now";
        }

        // A name no volume stores (mid by its full path): at least every allocated cluster,
        // in fact every cluster, counts as changed; what holds no data now reads as zeros.
        const std::string unknown = images_->File("mid.qcow2");
        const std::vector<bool> allocated = AnswerBits(c.Call(5), 5);
        const std::vector<bool> changed = AnswerBits(c.Call(6, unknown), 6);
        ASSERT_EQ(count, changed.size());
        ASSERT_EQ(count, allocated.size());
        const std::vector<uint8_t> now_items = indextest::ExpectedItems(map, kSize, kNative, kNative);
        const std::vector<uint8_t> items = AnswerItems(c.Call(47, Listed(unknown, kNative, all)), count);
        ASSERT_EQ(count, items.size());
        for (uint64_t k = 0; k < count; ++k) {
            EXPECT_TRUE(changed[k]) << "cluster " << k;
            EXPECT_EQ(now_items[k] == 0x01 ? 0x01 : 0x02, items[k]) << "cluster " << k;
        }
        // The top volume itself named as the earlier point: its items say nothing changed; the
        // bitmap walks as for any other name (no volume stores it).
        const std::string self = images_->File("top.qcow2");
        EXPECT_EQ(std::vector<uint8_t>(count, 0), AnswerItems(c.Call(47, Listed(self, kNative, all)), count));
        for (uint64_t r : {16 * K, kNative}) {
            EXPECT_EQ(0, AnswerItem(c.Call(46, One(self, r, 1)), 46));
        }
        EXPECT_EQ(changed, AnswerBits(c.Call(6, self), 6));
        ExpectRefusal(c.Call(3), 3, 0);
    }
}

TEST_F(KvmDiskRpcServerOvirtDiffTest, RecoveryOpensAndBadBodiesAreRefusedAndTheDiskServesOn) {
    {
        SCOPED_TRACE("opened for recovery");
        Client r;
        ASSERT_EQ(0, Open(&r, 10, 1, "target.qcow2", 2));
        ExpectRefusal(r.Call(6, "mid.qcow2"), 6, 3673);
        ExpectRefusal(r.Call(17, Native("mid.qcow2", 0)), 15, 3673);
        ExpectRefusal(r.Call(18, Listed("mid.qcow2", 0, {0})), 8, 4);
        ExpectRefusal(r.Call(38, U32(64 * K) + U32(0) + "mid.qcow2"), 6, 3673);
        ExpectRefusal(r.Call(40, One("mid.qcow2", 64 * K, 0)), 15, 3673);
        ExpectRefusal(r.Call(42, Listed("mid.qcow2", 64 * K, {0})), 8, 3673);
        ExpectRefusal(r.Call(46, One("mid.qcow2", 64 * K, 0)), 46, 3673);
        ExpectRefusal(r.Call(47, Listed("mid.qcow2", 64 * K, {0})), 8, 3673);
        ExpectRefusal(r.Call(3), 3, 0);
    }
    Client c;
    ASSERT_EQ(0, Open(&c, 10, 1, "top.qcow2"));
    const std::vector<bool> before = AnswerBits(c.Call(6, "mid.qcow2"), 6);
    ASSERT_FALSE(before.empty());
    // Short and empty bodies: refused under the answer opcode, or (where the request has no
    // refusal answer) left unanswered.
    ExpectRefusal(c.Call(6, ""), 6, 4);
    ExpectRefusal(c.Call(38, U32(64 * K)), 6, 4);
    ExpectRefusal(c.Call(18, rpctest::Field("mid.qcow2", 1024) + U32(2) + U32(0) + U64(1)), 8, 4);
    ExpectRefusal(c.Call(42, rpctest::Field("mid.qcow2", 1024) + U32(1)), 8, 4);
    ASSERT_TRUE(c.Send(17, Native("mid.qcow2", 0).substr(0, 1031)));
    ASSERT_TRUE(c.Send(40, ""));
    ASSERT_TRUE(c.Send(46, One("mid.qcow2", 64 * K, 0).substr(0, 1039)));
    ASSERT_TRUE(c.Send(47, Listed("mid.qcow2", 64 * K, {0, 1}).substr(0, 1040)));
    EXPECT_TRUE(c.peer.SilentFor(200));
    // No diff identity: the item forms refuse it.
    ExpectRefusal(c.Call(46, One("", 64 * K, 0)), 46, 4);
    ExpectRefusal(c.Call(47, Listed("", 64 * K, {0})), 8, 4);
    // A diff identity of 1024 bytes without a NUL is all text and what follows it still
    // counts: a name no volume stores, so the cluster changed.
    const std::string long_id(1024, 'm');
    EXPECT_EQ(1, AnswerUsed(c.Call(17, Native(long_id, 40))));
    EXPECT_EQ(std::vector<bool>({true, true}), AnswerBits(c.Call(18, Listed(long_id, 0, {40, 0})), 16));
    EXPECT_EQ(std::vector<uint8_t>({0x02, 0x01}), AnswerItems(c.Call(47, Listed(long_id, 64 * K, {40, 0})), 2));
    EXPECT_EQ(0x01, AnswerItem(c.Call(46, One(long_id, 64 * K, 0)), 46));
    // The disk and the connection serve on with the same answers.
    EXPECT_EQ(before, AnswerBits(c.Call(6, "mid.qcow2"), 6));
    ExpectRefusal(c.Call(3), 3, 0);
}

}  // namespace
