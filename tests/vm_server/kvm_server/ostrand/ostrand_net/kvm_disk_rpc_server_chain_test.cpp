// Chains whose layers end at different places or name their backing format, read through
// the running daemon and compared with what qemu reads: a backing image shorter than its
// child (its size inside a cluster), a top image shrunk inside a cluster, raw backing images
// (one whose first bytes are a qcow2 header naming another image), and headers whose
// backing name has an offset but no length, or a length but no offset.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <sstream>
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
const uint32_t kNative = 64 * K;

struct Chain {
    const char* name;
    const char* top;    // the image the backup opens
    const char* build;  // shell lines run in the image folder
};

// Every chain's top is named in `top`; `expect.raw` is made by qemu-img convert.
const Chain kChains[] = {
    {"backing image shrunk inside a cluster", "short_top.qcow2",
     "qemu-img create -q -f qcow2 short_base.qcow2 1M"
     " && qemu-io -c 'write -P 0x5a 0 1M' short_base.qcow2 >/dev/null"
     " && qemu-img resize -q --shrink short_base.qcow2 1000448"
     " && qemu-img create -q -f qcow2 -b short_base.qcow2 -F qcow2 short_top.qcow2 2M"
     " && qemu-io -c 'write -P 0x11 64k 4k' -c 'write -P 0x12 1500k 4k' short_top.qcow2 >/dev/null"},
    {"top image shrunk inside a cluster", "shrunk.qcow2",
     "qemu-img create -q -f qcow2 shrunk.qcow2 1M"
     " && qemu-io -c 'write -P 0x6b 0 1M' shrunk.qcow2 >/dev/null"
     " && qemu-img resize -q --shrink shrunk.qcow2 1000448"},
    {"overlay over a raw image", "over_raw.qcow2",
     "qemu-img create -q -f raw plain.raw 2M"
     " && qemu-io -f raw -c 'write -P 0x21 0 192k' -c 'write -P 0x22 1M 64k' plain.raw >/dev/null"
     " && truncate -s 1500000 plain.raw"
     " && qemu-img create -q -f qcow2 -b plain.raw -F raw over_raw.qcow2 2M"
     " && qemu-io -c 'write -P 0x23 64k 64k' -c 'write -z 128k 4k' -c 'write -P 0x24 1400k 200k'"
     " over_raw.qcow2 >/dev/null"},
    // A guest wrote a qcow2 header naming another image of the host onto its raw disk.
    {"raw image that starts like a qcow2 header", "guest_top.qcow2",
     "qemu-img create -q -f qcow2 secret.qcow2 1M"
     " && qemu-io -c 'write -P 0x77 0 1M' secret.qcow2 >/dev/null"
     " && qemu-img create -q -f qcow2 -b \"$PWD/secret.qcow2\" -F qcow2 guest.img 1M"
     " && truncate -s 1M guest.img"
     " && qemu-img create -q -f qcow2 -b guest.img -F raw guest_top.qcow2 1M"
     " && qemu-io -c 'write -P 0x31 512k 64k' guest_top.qcow2 >/dev/null"},
    // qemu reads no backing file when the name's length or its offset is 0.
    {"backing name of length 0", "no_length.qcow2",
     "qemu-img create -q -f qcow2 named.qcow2 1M"
     " && qemu-io -c 'write -P 0x41 0 1M' named.qcow2 >/dev/null"
     " && qemu-img create -q -f qcow2 -b named.qcow2 -F qcow2 no_length.qcow2 1M"
     " && qemu-io -c 'write -P 0x42 128k 64k' no_length.qcow2 >/dev/null"
     " && printf '\\0\\0\\0\\0' | dd of=no_length.qcow2 bs=1 seek=16 conv=notrunc status=none"},
    {"backing name at offset 0", "no_offset.qcow2",
     "qemu-img create -q -f qcow2 -b named.qcow2 -F qcow2 no_offset.qcow2 1M"
     " && qemu-io -c 'write -P 0x43 192k 64k' no_offset.qcow2 >/dev/null"
     " && printf '\\0\\0\\0\\0\\0\\0\\0\\0' | dd of=no_offset.qcow2 bs=1 seek=8 conv=notrunc status=none"},
};

using ostrandtest::ListBody;

uint64_t Rounded(uint64_t size, uint32_t unit) { return (size + unit - 1) / unit * unit; }

class KvmDiskRpcServerChainTest : public ostrandtest::DaemonWithImages<KvmDiskRpcServerChainTest> {
protected:
    static void SetUpTestSuite() {
        ASSERT_NO_FATAL_FAILURE(StartDaemon());
        for (const Chain& c : kChains) {
            Sh("cd " + images_->Path() + " && " + c.build + " && qemu-img convert -O raw " + c.top + " " +
               c.top + ".raw");
        }
    }

    static void Open(Client* c, const std::string& image) {
        ASSERT_TRUE(c->Connect(daemon_->port));
        OpenRecord r;
        r.disk_identity = image;
        Ack a = c->Call(1, r.Body());
        ASSERT_TRUE(a.ok);
        ASSERT_EQ(0, a.header.result) << image;
    }

    // The bitmap at `size` (0: native), then every marked cluster's data written at its place.
    static void Backup(Client* c, uint32_t size, uint64_t disk_size, const std::string& out) {
        const uint32_t r = size == 0 ? kNative : size;
        Ack bitmap = size == 0 ? c->Call(5) : c->Call(37, U32(size));
        ASSERT_TRUE(bitmap.ok);
        ASSERT_EQ(0, bitmap.header.result);
        const uint64_t count = zv_wire::GetU64(bitmap.body.data());
        ASSERT_EQ(Rounded(disk_size, r) / r, count);
        const unsigned char* bits = reinterpret_cast<const unsigned char*>(bitmap.body.data() + 16);
        std::vector<uint64_t> marked;
        for (uint64_t i = 0; i < count; ++i) {
            if ((bits[i / 8] & (0x80u >> (i % 8))) != 0) {
                marked.push_back(i);
            }
        }
        int fd = open(out.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        if (!marked.empty()) {
            Ack a = c->Call(size == 0 ? 8 : 43, ListBody(r, marked));
            ASSERT_TRUE(a.ok);
            ASSERT_EQ(0, a.header.result);
            size_t at = 8;
            for (uint64_t n : marked) {
                ASSERT_LE(at + 16, a.body.size());
                ASSERT_EQ(n, zv_wire::GetU64(a.body.data() + at));
                const uint32_t len = zv_wire::GetU32(a.body.data() + at + 12);
                ASSERT_EQ(r, len);
                ASSERT_LE(at + 16 + len, a.body.size());
                ASSERT_EQ(static_cast<ssize_t>(len),
                          pwrite(fd, a.body.data() + at + 16, len, static_cast<off_t>(n * r)));
                at += 16 + len;
            }
        }
        // The backup server keeps the restored image at the disk's size.
        ASSERT_EQ(0, ftruncate(fd, static_cast<off_t>(disk_size)));
        close(fd);
    }

    // md5sum of every `size` bytes of qemu's view, the last piece padded with zeros.
    static std::vector<std::string> Md5sums(const std::string& raw, uint64_t disk_size, uint32_t size) {
        const std::string padded = images_->File("padded.raw");
        std::string out = Sh("cp " + raw + " " + padded + " && truncate -s " +
                             std::to_string(Rounded(disk_size, size)) + " " + padded + " && split -b " +
                             std::to_string(size) + " --filter=md5sum " + padded + " | cut -c1-32");
        std::vector<std::string> lines;
        std::istringstream in(out);
        for (std::string l; std::getline(in, l);) {
            lines.push_back(l);
        }
        return lines;
    }
};

TEST_F(KvmDiskRpcServerChainTest, BackupsDigestsAndRangesReadAsQemuReadsTheChain) {
    // Native, smaller and larger than the native cluster.
    const uint32_t sizes[] = {0, 16 * K, 1024 * K};
    for (const Chain& chain : kChains) {
        SCOPED_TRACE(chain.name);
        const std::string top = images_->File(chain.top);
        const std::string raw_path = top + ".raw";
        const std::string raw = zvtest::ReadFile(raw_path);
        const uint64_t disk_size = raw.size();
        for (uint32_t size : sizes) {
            SCOPED_TRACE("cluster size " + std::to_string(size));
            const uint32_t r = size == 0 ? kNative : size;
            Client c;
            Open(&c, top);
            Ack header = c.Call(4);
            ASSERT_EQ(104u, header.body.size());
            EXPECT_EQ(disk_size, zv_wire::GetU64(header.body.data() + 24));

            const std::string out = images_->File("backup.raw");
            Backup(&c, size, disk_size, out);
            EXPECT_TRUE(zvtest::ReadFile(out) == raw) << "the backup differs from qemu-img convert";

            std::vector<std::string> want = Md5sums(raw_path, disk_size, r);
            ASSERT_EQ(Rounded(disk_size, r) / r, want.size());
            std::vector<uint64_t> all;
            for (uint64_t i = 0; i < want.size(); ++i) {
                all.push_back(i);
            }
            Ack digests = c.Call(size == 0 ? 14 : 36, ListBody(r, all));
            ASSERT_TRUE(digests.ok);
            ASSERT_EQ(0, digests.header.result);
            ASSERT_EQ(all.size() * 48 + 8, digests.body.size());
            for (uint64_t i = 0; i < all.size(); ++i) {
                EXPECT_EQ(want[i], digests.body.substr(8 + 48 * i + 8, 32)) << "cluster " << i;
            }
            // Zero-flagged reads: a record carries bytes exactly when qemu's bytes are not all zero.
            Ack flagged = c.Call(49, ListBody(r, all));
            ASSERT_TRUE(flagged.ok);
            ASSERT_EQ(0, flagged.header.result);
            size_t at = 8;
            for (uint64_t i = 0; i < all.size(); ++i) {
                ASSERT_LE(at + 16, flagged.body.size());
                const uint32_t flags = zv_wire::GetU32(flagged.body.data() + at + 8);
                std::string want_bytes = raw.substr(i * r, r);
                want_bytes.resize(r, '\0');
                const bool zero = want_bytes == std::string(r, '\0');
                EXPECT_EQ(zero ? 1u : 0u, flags) << "cluster " << i;
                at += 16;
                if (flags == 0) {
                    ASSERT_LE(at + r, flagged.body.size());
                    EXPECT_TRUE(flagged.body.compare(at, r, want_bytes) == 0) << "cluster " << i;
                    at += r;
                }
            }
            ASSERT_EQ(0, c.Call(3).header.result);
        }
        // Byte ranges across the places where a layer ends.
        Client c;
        Open(&c, top);
        struct Range {
            uint64_t offset;
            uint32_t len;
        };
        for (Range g : {Range{1000448 - 5000, 10000}, Range{983040, 65536}, Range{0, 64 * K + 1},
                        Range{disk_size - 3000, 3000}, Range{1499000, 2000}}) {
            if (g.offset + g.len > disk_size) {
                continue;
            }
            SCOPED_TRACE("bytes at " + std::to_string(g.offset));
            Ack a = c.Call(32, U64(g.offset) + U32(g.len));
            ASSERT_TRUE(a.ok);
            ASSERT_EQ(0, a.header.result);
            ASSERT_EQ(static_cast<uint64_t>(g.len) + 8, a.body.size());
            EXPECT_TRUE(a.body.substr(8) == raw.substr(g.offset, g.len));
        }
        ostrandtest::ExpectByteAndDigestReads(&c, kNative, raw, {0, 1, 15, (disk_size - 1) / kNative}, 3,
                                              static_cast<uint32_t>(disk_size - 3));
        ASSERT_EQ(0, c.Call(3).header.result);
    }
}

}  // namespace
