// Volume chains opened through the running daemon under every hypervisor type whose disks
// are volume chains: header, bitmap, data and digests against what qemu reads, and opens the
// daemon refuses without leaving anything open.

#include <gtest/gtest.h>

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

// Sizes built from K are 32-bit; 6 MiB fits easily, but a product of 4 GiB or more would wrap
// before it is widened.
const uint32_t K = 1024;

// top (64 KiB clusters) over mid (2 MiB) over low (16 KiB) over a raw base; relative names
// except mid's, which names low by its absolute path.
const char* const kBuild =
    "qemu-img create -q -f raw base.raw 6M"
    " && qemu-io -f raw -c 'write -P 0x11 0 1M' -c 'write -P 0x12 5M 100k' base.raw >/dev/null"
    " && qemu-img create -q -f qcow2 -o cluster_size=16384 -b base.raw -F raw low.qcow2 6M"
    " && qemu-io -c 'write -P 0x21 512k 48k' -c 'write -z 64k 16k' -c 'write -c -P 0x22 2M 64k'"
    " low.qcow2 >/dev/null"
    " && qemu-img create -q -f qcow2 -o cluster_size=2097152 -b \"$PWD/low.qcow2\" -F qcow2 mid.qcow2 6M"
    " && qemu-io -c 'write -P 0x31 4M 8k' mid.qcow2 >/dev/null"
    " && qemu-img create -q -f qcow2 -o cluster_size=65536 -b mid.qcow2 -F qcow2 top.qcow2 6M"
    " && qemu-io -c 'write -P 0x41 0 64k' -c 'write -z 128k 64k' -c 'discard 5M 64k'"
    " -c 'write -c -P 0x42 3M 64k' top.qcow2 >/dev/null"
    " && qemu-img convert -O raw top.qcow2 top.raw"
    " && qemu-img create -q -f qcow2 -b loop_b.qcow2 -F qcow2 -u loop_a.qcow2 1M"
    " && qemu-img create -q -f qcow2 -b loop_a.qcow2 -F qcow2 -u loop_b.qcow2 1M"
    " && qemu-img create -q -f qcow2 -b base.raw -F vmdk -u odd_format.qcow2 6M"
    " && qemu-img create -q -f qcow2 -b gone.qcow2 -F qcow2 -u orphan.qcow2 6M"
    " && qemu-img create -q -f qcow2 -b base.raw -F raw over_raw.qcow2 6M"
    " && qemu-img create -q -f qcow2 single.qcow2 1M"
    " && cp single.qcow2 corrupt.qcow2"
    " && printf '\\0\\0\\0\\50' | dd of=corrupt.qcow2 bs=1 seek=20 conv=notrunc status=none";

// The suite shares one daemon and one image folder, filled once before the first test, so a test
// that changed an image would change what the later ones read.
class KvmDiskRpcServerOvirtTest : public ostrandtest::DaemonWithImages<KvmDiskRpcServerOvirtTest> {
protected:
    static void SetUpTestSuite() {
        ASSERT_NO_FATAL_FAILURE(StartDaemon());
        // The cd has to come first: the relative backing names and $PWD in kBuild resolve against
        // the images folder.
        Sh("cd " + images_->Path() + " && " + kBuild);
    }

    // Fills only the identity and the two types; the other fields keep the defaults of OpenRecord
    // unless a test sets them.
    static OpenRecord Record(int32_t hypervisor, int32_t storage, const std::string& image) {
        OpenRecord r;
        r.disk_identity = images_->File(image);
        r.hypervisor_type = hypervisor;
        r.storage_type = storage;
        return r;
    }

    // Returns the daemon's result code, or -1 when the connection or the call itself fails, so a
    // lost daemon is not taken for a refusal. On success the client keeps the disk open until the
    // caller sends request 3.
    static int Open(Client* c, const OpenRecord& r) {
        if (!c->Connect(daemon_->port)) {
            return -1;
        }
        // Open flag 2 goes out as request 2 and every other value as request 1, so a bad flag such
        // as 3 still reaches the daemon and is refused there.
        Ack a = c->Call(r.open_flag == 2 ? 2 : 1, r.Body());
        return a.ok ? a.header.result : -1;
    }
};

// Each type opens the same top.qcow2 on a connection of its own, and the answers are held against
// top.raw, which qemu-img convert made from the same chain.
TEST_F(KvmDiskRpcServerOvirtTest, EveryVolumeChainTypeReadsAsQemuReadsTheChain) {
    struct Type {
        int32_t hypervisor;
        int32_t storage;
        int32_t snapshot;
    };
    const Type types[] = {{10, 1, 2}, {13, 4, 2}, {19, 6, 1}, {24, 1, 2}, {27, 11, 2}, {29, 1, 2}, {41, 1, 2},
                          {45, 1, 2}, {11, 1, 2}, {14, 1, 2}, {15, 1, 2}, {22, 1, 2}, {31, 1, 2}, {34, 1, 2},
                          {35, 1, 2}, {36, 1, 2}, {37, 1, 2}, {38, 1, 2}, {39, 13, 2}};
    const std::string raw = zvtest::ReadFile(images_->File("top.raw"));
    ASSERT_EQ(6u * 1024 * K, raw.size());
    const uint32_t native = 64 * K;
    const uint64_t count = raw.size() / native;
    for (const Type& t : types) {
        SCOPED_TRACE("hypervisor " + std::to_string(t.hypervisor) + ", storage " + std::to_string(t.storage));
        OpenRecord r = Record(t.hypervisor, t.storage, "top.qcow2");
        r.snapshot_type = t.snapshot;
        Client c;
        ASSERT_EQ(0, Open(&c, r));
        Ack header = c.Call(4);
        ASSERT_EQ(104u, header.body.size());
        // A version 3 qcow2 header is 104 bytes long, with cluster_bits at offset 20 and the
        // virtual size at 24; 16 bits give the 64 KiB clusters of top.
        EXPECT_EQ(raw.size(), zv_wire::GetU64(header.body.data() + 24));
        EXPECT_EQ(16u, zv_wire::GetU32(header.body.data() + 20));  // cluster_bits

        Ack bitmap = c.Call(5);
        ASSERT_TRUE(bitmap.ok);
        ASSERT_EQ(0, bitmap.header.result);
        ASSERT_EQ(count, zv_wire::GetU64(bitmap.body.data()));
        // The bits begin after 16 bytes, the first 8 of which hold the cluster count.
        const unsigned char* bits = reinterpret_cast<const unsigned char*>(bitmap.body.data() + 16);
        std::vector<uint64_t> all;
        for (uint64_t i = 0; i < count; ++i) {
            all.push_back(i);
            // The highest bit of a byte stands for its lowest cluster: cluster 10 is bits[1] &
            // 0x20.
            const bool marked = (bits[i / 8] & (0x80u >> (i % 8))) != 0;
            // Checked one way only: a cluster with data must be marked, while one that reads as
            // zeros, like the zero write at 128k (cluster 2), may be marked or not.
            if (raw.compare(i * native, native, std::string(native, '\0')) != 0) {
                EXPECT_TRUE(marked) << "cluster " << i << " holds data but is not marked";
            }
        }
        // The list is a count, the cluster size and one 8-byte index per cluster. It names all 96
        // clusters, marked or not, so holes are read as well.
        std::string list = U32(static_cast<uint32_t>(all.size())) + U32(native);
        for (uint64_t k : all) {
            list += U64(k);
        }
        Ack data = c.Call(8, list);
        ASSERT_TRUE(data.ok);
        ASSERT_EQ(0, data.header.result);
        // The reply has 8 leading bytes, then 16 bytes before each cluster's data: cluster 0
        // starts at 24 and cluster 1 at 65576.
        size_t at = 8;
        for (uint64_t i = 0; i < count; ++i) {
            // Stops before the comparison could start past the end of a short reply, where compare
            // would throw.
            ASSERT_LE(at + 16 + native, data.body.size());
            EXPECT_TRUE(data.body.compare(at + 16, native, raw, i * native, native) == 0) << "cluster " << i;
            at += 16 + native;
        }
        // Across the places where a layer's cluster ends.
        Ack bytes = c.Call(32, U64(2 * 1024 * K - 5000) + U32(10000));
        // The read runs from 5000 bytes before 2 MiB to 5000 after, a cluster boundary in all
        // three qcow2 layers. It should give 5000 zeros, then 5000 bytes of 0x22 from the
        // compressed cluster in low.
        ASSERT_EQ(0, bytes.header.result);
        EXPECT_TRUE(bytes.body.substr(8) == raw.substr(2 * 1024 * K - 5000, 10000));
        ostrandtest::ExpectByteAndDigestReads(&c, native, raw, {0, count / 2, count - 1}, 1024 * K + 3, 1536 * K);
        ASSERT_EQ(0, c.Call(3).header.result);
    }
}

TEST_F(KvmDiskRpcServerOvirtTest, BadOpensAreRefusedAndTheDaemonKeepsServing) {
    struct Case {
        const char* what;
        int32_t hypervisor;
        int32_t storage;
        const char* image;
        int32_t open_flag;
        int32_t snapshot;
        int want;
    };
    // A missing file answers 95 whether it is the top or a backing volume. The loop, where loop_a
    // and loop_b name each other, must end in code 4 and not be followed forever.
    const Case cases[] = {
        {"open flag 3", 10, 1, "top.qcow2", 3, 2, 4},
        {"snapshot type 0", 10, 1, "top.qcow2", 1, 0, 4},
        {"ceph storage", 10, 14, "top.qcow2", 1, 2, 4},
        {"multipath storage with a backing volume", 24, 9, "top.qcow2", 1, 2, 4},
        {"missing top", 24, 1, "absent.qcow2", 1, 2, 95},
        {"unknown backing format", 10, 1, "odd_format.qcow2", 1, 2, 3671},
        {"looping chain", 10, 1, "loop_a.qcow2", 1, 2, 4},
        {"missing backing volume", 24, 1, "orphan.qcow2", 1, 2, 95},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        OpenRecord r = Record(k.hypervisor, k.storage, k.image);
        r.open_flag = k.open_flag;
        r.snapshot_type = k.snapshot;
        Client c;
        // No wanted code is -1, so a dropped connection fails the case too. The client leaves
        // without a close, which puts the release of any opened layer on the daemon.
        EXPECT_EQ(k.want, Open(&c, r));
    }
    {
        SCOPED_TRACE("corrupt image");
        Client c;
        // kBuild wrote 40 (octal 50) over the cluster_bits field at offset 20, far above the 21
        // that qemu allows for 2 MiB clusters.
        int ret = Open(&c, Record(10, 1, "corrupt.qcow2"));
        EXPECT_NE(0, ret);
        // The exact code is left open, but the daemon has to answer with one.
        EXPECT_NE(-1, ret);
    }
    // Multipath storage opens a volume that has no backing volume.
    Client ok;
    ASSERT_EQ(0, Open(&ok, Record(10, 9, "single.qcow2")));
    ASSERT_EQ(0, ok.Call(3).header.result);
    // A raw top volume has no header to give.
    Client raw;
    OpenRecord r = Record(24, 1, "base.raw");
    r.disk_type = 3;
    ASSERT_EQ(0, Open(&raw, r));
    // Only the header request is refused; the open before it and the close after it both answer 0.
    EXPECT_EQ(3674, raw.Call(4).header.result);
    ASSERT_EQ(0, raw.Call(3).header.result);
    // Nothing the refused opens made is left open.
    // (the daemon ends a connection's driver after the client has gone: give it a moment)
    const std::string open_files =
        Sh("for i in 1 2 3 4 5 6 7 8 9 10; do n=$(find /proc/[0-9]*/fd -lname '" + images_->Path() +
           "/*' 2>/dev/null | wc -l); [ \"$n\" = 0 ] && break; sleep 0.2; done; echo $n");
    // The loop looks up to ten times, 0.2 seconds apart, and prints the last count. The clients ok
    // and raw are still in scope here, so their files must have gone with the close request.
    EXPECT_EQ("0\n", open_files);
}

}  // namespace
