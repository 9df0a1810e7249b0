// Recoveries through the running daemon: a test client rebuilds qemu-made qcow2 images in an
// empty file through request 2 and the write requests, as a backup server would (header, L1,
// L2 and refcount tables, refcount blocks, data and zero ranges at the source's offsets); qemu
// must then find the image clean and equal to its source. Bad bodies leave the image whole.

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include "../ostrand_test_daemon.h"
#include "../ostrand_test_opens.h"
#include "disk_operator/vm_fs_storage_connector.h"
#include "disk_operator/vm_libvirt_disk_driver.h"
#include "ostrand_net/kvm_disk_rpc_server.h"
#include "in_process_server.h"
#include "zv_common/zv_network.h"

namespace {

using ostrandtest::Client;
using ostrandtest::Daemon;
using ostrandtest::OpenRecord;
using rpctest::Ack;
using ostrandtest::Sh;
using ostrandtest::U32;
using ostrandtest::U64;

const uint64_t kOffsetMask = 0x00fffffffffffe00ULL;

uint64_t Be(const std::string& s, size_t at, int width) {
    uint64_t v = 0;
    for (int i = 0; i < width; ++i) {
        v = (v << 8) | static_cast<unsigned char>(s[at + i]);
    }
    return v;
}

std::string LeOf(uint64_t v, int width) {
    std::string out(width, '\0');
    for (int i = 0; i < width; ++i) {
        out[i] = static_cast<char>((v >> (8 * i)) & 0xff);
    }
    return out;
}

// A big-endian table as the backup server sends it: entries in host (little-endian) order.
std::string TableLe(const std::string& be) {
    std::string out;
    for (size_t at = 0; at + 8 <= be.size(); at += 8) {
        out += LeOf(Be(be, at, 8), 8);
    }
    return out;
}

using ostrandtest::ExpectAck;

std::string RawRecord(uint64_t offset, const std::string& data) {
    return U64(offset) + U32(0) + U32(static_cast<uint32_t>(data.size())) + data;
}

class KvmDiskRpcServerWriteTest : public ostrandtest::DaemonWithImages<KvmDiskRpcServerWriteTest> {
protected:
    static void SetUpTestSuite() {
        ASSERT_NO_FATAL_FAILURE(StartDaemon());
        const std::string d = images_->Path();
        // 64 KiB clusters over two L2 tables, a partial last cluster, zero clusters written as
        // flags, data clusters that hold only zeros, and data at the very end.
        Sh("cd " + d + " && qemu-img create -q -f qcow2 -o cluster_size=65536 wide.qcow2 1073811456"
           " && qemu-io -c 'write -P 1 0 192k' -c 'write -P 0 1M 64k' -c 'write -z 2M 128k'"
           " -c 'write -P 2 600M 1M' -c 'write -P 3 1073807360 4096' -c 'write -z 64k 64k' wide.qcow2 >/dev/null");
        // 4 KiB clusters: many L2 tables and two refcount blocks.
        Sh("cd " + d + " && qemu-img create -q -f qcow2 -o cluster_size=4096 small.qcow2 20975104"
           " && qemu-io -c 'write -P 4 0 3M' -c 'write -P 5 9M 5M' -c 'write -z 100k 8k'"
           " -c 'write -P 6 20971520 1536' small.qcow2 >/dev/null");
    }

    static std::string Image(const std::string& name) { return images_->File(name); }

    static void OpenRecovery(Client* c, const std::string& target) {
        ASSERT_TRUE(c->Connect(daemon_->port));
        OpenRecord r;
        r.disk_identity = target;
        r.open_flag = 2;
        r.snapshot_type = 0;
        ExpectAck(c->Call(2, r.Body()), 2, 0);
    }

    // Rebuilds the source image in target through the write requests.
    static void Restore(Client* c, const std::string& source) {
        const std::string file = zvtest::ReadFile(source);
        ASSERT_GT(file.size(), 104u);
        // The header in host order, field by field.
        const int widths[] = {4, 4, 8, 4, 4, 8, 4, 4, 8, 8, 4, 4, 8, 8, 8, 8, 4, 4};
        std::string header;
        size_t at = 0;
        for (int w : widths) {
            header += LeOf(Be(file, at, w), w);
            at += w;
        }
        ExpectAck(c->Call(19, header), 19, 0);
        const uint64_t cs = 1ULL << Be(file, 20, 4);
        const uint32_t l1_size = static_cast<uint32_t>(Be(file, 36, 4));
        const uint64_t l1_offset = Be(file, 40, 8);
        const uint64_t rt_offset = Be(file, 48, 8);
        const uint64_t rt_bytes = Be(file, 56, 4) * cs;

        std::string l1 = file.substr(l1_offset, l1_size * 8ULL);
        ExpectAck(c->Call(20, U32(static_cast<uint32_t>(l1.size())) + U32(0) + U64(l1_offset) +
                                  U64(l1_size) + TableLe(l1)),
                  20, 0);
        std::vector<uint64_t> data_offsets;
        bool first_l2 = true;
        for (uint32_t i = 0; i < l1_size; ++i) {
            const uint64_t l2_offset = Be(l1, i * 8, 8) & kOffsetMask;
            if (l2_offset == 0) {
                continue;
            }
            std::string l2 = file.substr(l2_offset, cs);
            const std::string entries = TableLe(l2);
            if (first_l2) {
                ExpectAck(c->Call(21, U32(static_cast<uint32_t>(cs)) + U32(static_cast<uint32_t>(cs / 8)) +
                                          U64(l2_offset) + entries),
                          21, 0);
                first_l2 = false;
            } else {
                ExpectAck(c->Call(22, U64(cs) + U64(cs / 8) + U64(l2_offset) + entries), 22, 0);
            }
            for (uint64_t j = 0; j < cs / 8; ++j) {
                const uint64_t e = Be(l2, j * 8, 8);
                ASSERT_EQ(0u, e >> 62 & 1) << "no compressed clusters in these sources";
                if ((e & kOffsetMask) != 0) {
                    data_offsets.push_back(e & kOffsetMask);
                }
            }
        }
        std::string rt = file.substr(rt_offset, rt_bytes);
        ExpectAck(c->Call(23, U64(rt.size()) + U64(rt.size() / 8) + U64(rt_offset) + TableLe(rt)), 23, 0);
        bool first_block = true;
        for (uint64_t i = 0; i < rt.size() / 8; ++i) {
            const uint64_t block = Be(rt, i * 8, 8);
            if (block == 0) {
                continue;
            }
            // Refcount blocks go as they lie in the image: big-endian already.
            std::string data = file.substr(block, cs);
            if (first_block) {
                ExpectAck(c->Call(24, U32(static_cast<uint32_t>(cs)) + U32(0) + U64(block) + data), 24, 0);
                first_block = false;
            } else {
                ExpectAck(c->Call(25, U32(static_cast<uint32_t>(cs)) + std::string(12, '\0') + U64(block) + data),
                          25, 0);
            }
        }
        // Data: zero clusters as zero ranges, one cluster alone, the rest in packed batches.
        std::string batch;
        uint32_t in_batch = 0;
        for (size_t i = 0; i < data_offsets.size(); ++i) {
            const uint64_t off = data_offsets[i];
            std::string data = file.substr(off, cs);
            data.resize(cs, '\0');
            if (data == std::string(cs, '\0')) {
                ExpectAck(c->Call(28, U64(off) + U32(static_cast<uint32_t>(cs))), 28, 0);
            } else if (i == 0) {
                ExpectAck(c->Call(26, RawRecord(off, data)), 26, 0);
            } else {
                batch += RawRecord(off, data);
                if (++in_batch == 9) {
                    ExpectAck(c->Call(27, U32(in_batch) + U32(0) + batch), 27, 0);
                    batch.clear();
                    in_batch = 0;
                }
            }
        }
        ExpectAck(c->Call(27, U32(in_batch) + U32(0) + batch), 27, 0);
    }
};

TEST_F(KvmDiskRpcServerWriteTest, RecoveryRebuildsAnImageQemuFindsCleanAndEqual) {
    for (const char* name : {"wide.qcow2", "small.qcow2"}) {
        SCOPED_TRACE(name);
        const std::string target = images_->File(std::string("restored-") + name);
        ASSERT_TRUE(zvtest::WriteFile(target, ""));
        Client c;
        OpenRecovery(&c, target);
        Restore(&c, Image(name));
        ExpectAck(c.Call(3), 3, 0);
        // The header went to the image big-endian, byte for byte as qemu wrote it.
        EXPECT_EQ(zvtest::ReadFile(Image(name)).substr(0, 104), zvtest::ReadFile(target).substr(0, 104));
        zvtest::CommandResult check = zvtest::RunArgv({"qemu-img", "check", "-f", "qcow2", target});
        EXPECT_EQ(0, check.exit_code) << check.out << check.err;
        EXPECT_NE(std::string::npos, check.out.find("No errors were found")) << check.out;
        zvtest::CommandResult cmp = zvtest::RunArgv({"qemu-img", "compare", Image(name), target});
        EXPECT_EQ(0, cmp.exit_code) << cmp.out << cmp.err;
    }
}

TEST_F(KvmDiskRpcServerWriteTest, TablesAreSwappedAndOnlyTheirLengthIsWritten) {
    const std::string target = images_->File("tables.img");
    ASSERT_TRUE(zvtest::WriteFile(target, std::string(8192, 'x')));
    Client c;
    OpenRecovery(&c, target);
    const std::string entries = U64(0x0102030405060708ULL) + U64(2) + U64(3) + U64(4);
    // 21: four entries swapped, the first two written.
    ExpectAck(c.Call(21, U32(16) + U32(4) + U64(1000) + entries), 21, 0);
    // 22: a length field of 2^32 + 8 writes its low 32 bits' worth.
    ExpectAck(c.Call(22, U64((1ULL << 32) + 8) + U64(1) + U64(2000) + entries.substr(0, 8)), 22, 0);
    // 24: refcount data as sent.
    ExpectAck(c.Call(24, U32(4) + U32(0) + U64(3000) + "\x01\x02\x03\x04"), 24, 0);
    ExpectAck(c.Call(3), 3, 0);
    const std::string img = zvtest::ReadFile(target);
    EXPECT_EQ(std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8) + std::string("\0\0\0\0\0\0\0\x02", 8) + "xx",
              img.substr(1000, 18));
    EXPECT_EQ(std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8) + "x", img.substr(2000, 9));
    EXPECT_EQ("\x01\x02\x03\x04x", img.substr(3000, 5));
}

TEST_F(KvmDiskRpcServerWriteTest, BadBodiesAndWritesPastTheEndLeaveTheImageWhole) {
    const std::string victim = images_->File("victim.qcow2");
    Sh("cp " + Image("small.qcow2") + " " + victim);
    const std::string before = zvtest::Md5sumOf(victim);

    Client none;
    ASSERT_TRUE(none.Connect(daemon_->port));
    for (uint32_t op = 19; op <= 28; ++op) {
        SCOPED_TRACE(op);
        ExpectAck(none.Call(op, std::string(200, '\0')), static_cast<int>(op), 3668);
    }

    Client c;
    OpenRecovery(&c, victim);
    const uint64_t end = 1ULL << 56;
    const std::string eight(8, 'A');
    struct Bad {
        uint32_t opcode;
        std::string body;
    };
    const Bad cases[] = {
        {19, std::string(103, '\0')},
        {20, U32(8) + U32(0) + U64(0) + U64(1)},                              // entries missing
        {20, U32(8) + U32(0) + U64(0) + U64((1ULL << 61) + 1) + eight},      // count x 8 wraps to 8
        {21, U32(16) + U32(1) + U64(0) + eight},                              // length past the body
        {21, U32(0) + U32(0x20000001u) + U64(0) + eight},                     // count x 8 wraps 32 bits
        {22, U64(8) + U64(UINT64_MAX / 8 + 2) + U64(0) + eight},
        {22, U64((1ULL << 32) + 16) + U64(1) + U64(0) + eight},               // low bits past the body
        {23, U64(16) + U64(2) + U64(0) + eight},
        {24, U32(9) + U32(0) + U64(0) + eight},
        {25, U32(9) + std::string(12, '\0') + U64(0) + eight},
        {26, U64(0) + U32(0) + U32(9) + eight},
        {26, U64(0) + U32(0) + U32(0xFFFFFFFFu) + eight},
        {27, U32(1) + U32(0) + U64(0) + U32(0)},                              // record head cut short
        {27, U32(1) + U32(0) + RawRecord(0, eight).substr(0, 20)},           // record data cut short
        {27, U32(0xFFFFFFFFu) + U32(0)},
        {28, U64(0)},
        {28, ""},
        // Past the end: nothing is written, not even the part that would fit.
        {20, U32(8) + U32(0) + U64(end - 4) + U64(1) + eight},
        {21, U32(8) + U32(1) + U64(UINT64_MAX - 3) + eight},
        {23, U64(8) + U64(1) + U64(end) + eight},
        {24, U32(8) + U32(0) + U64(end - 7) + eight},
        {25, U32(8) + std::string(12, '\0') + U64(UINT64_MAX) + eight},
        {26, RawRecord(end - 4, eight)},
        {26, RawRecord(UINT64_MAX - 3, eight)},
        {27, U32(1) + U32(0) + RawRecord(end - 1, eight)},
        {28, U64(end - 4096) + U32(8192)},
        {28, U64(UINT64_MAX - 10) + U32(4096)},
    };
    for (const Bad& b : cases) {
        SCOPED_TRACE(b.opcode);
        SCOPED_TRACE(b.body.size());
        ExpectAck(c.Call(b.opcode, b.body), static_cast<int>(b.opcode), 4);
    }
    // 29 is never answered; 27 without records writes nothing and succeeds.
    ASSERT_TRUE(c.Send(29, std::string(64, '\0')));
    ExpectAck(c.Call(27, U32(0) + U32(0)), 27, 0);
    ExpectAck(c.Call(3), 3, 0);
    EXPECT_EQ(before, zvtest::Md5sumOf(victim));
    zvtest::CommandResult check = zvtest::RunArgv({"qemu-img", "check", "-f", "qcow2", victim});
    EXPECT_EQ(0, check.exit_code) << check.out;

    // A batch whose second record runs past the body writes nothing, not even the first; a
    // file grows under a write past its end.
    const std::string grow = images_->File("grow.img");
    ASSERT_TRUE(zvtest::WriteFile(grow, ""));
    Client g;
    OpenRecovery(&g, grow);
    ExpectAck(g.Call(27, U32(2) + U32(0) + RawRecord(100, "first") + RawRecord(200, "second").substr(0, 19)), 27,
              4);
    ExpectAck(g.Call(3), 3, 0);
    EXPECT_EQ("", zvtest::ReadFile(grow));
    Client again;
    OpenRecovery(&again, grow);
    ExpectAck(again.Call(27, U32(2) + U32(0) + RawRecord(100, "first") + RawRecord(200, "second")), 27, 0);
    ExpectAck(again.Call(3), 3, 0);
    const std::string img = zvtest::ReadFile(grow);
    EXPECT_EQ(206u, img.size());
    EXPECT_EQ("first", img.substr(100, 5));
    EXPECT_EQ("second", img.substr(200));
}

TEST_F(KvmDiskRpcServerWriteTest, AFailedWriteIsReportedNeverAnsweredAsSuccess) {
    // A disk opened for backup is read-only underneath: the write fails and says so.
    const std::string image = images_->File("readonly.qcow2");
    Sh("cp " + Image("small.qcow2") + " " + image);
    const std::string before = zvtest::Md5sumOf(image);
    Client c;
    ASSERT_TRUE(c.Connect(daemon_->port));
    OpenRecord r;
    r.disk_identity = image;
    ExpectAck(c.Call(1, r.Body()), 1, 0);
    for (uint32_t op : {26u, 28u}) {
        Ack a = c.Call(op, op == 26 ? RawRecord(0, "abcd") : U64(0) + U32(4096));
        ASSERT_TRUE(a.ok);
        EXPECT_EQ(static_cast<int>(op), a.header.opcode);
        EXPECT_NE(0, a.header.result) << op;
    }
    // The close after them says so too, with the first failure's code; the next open starts clean.
    Ack close = c.Call(3);
    ASSERT_TRUE(close.ok);
    EXPECT_EQ(3, close.header.opcode);
    EXPECT_NE(0, close.header.result);
    ExpectAck(c.Call(1, r.Body()), 1, 0);
    ExpectAck(c.Call(3), 3, 0);
    EXPECT_EQ(before, zvtest::Md5sumOf(image));
    EXPECT_NE(std::string::npos, daemon_->Log().find("write data to disk file error"));
}

// The file connector failing as the storage can: writes with write_code, and the close
// (after doing its work) with close_code.
class FailingConnector : public VmFsStorageConnector {
public:
    int Pwrite(void* handle, const char* data, uint32_t length, uint64_t offset) override {
        return write_code != 0 ? write_code : VmFsStorageConnector::Pwrite(handle, data, length, offset);
    }
    int Close(void* handle) override {
        const int ret = VmFsStorageConnector::Close(handle);
        return ret != 0 ? ret : close_code;
    }
    int write_code = 0;
    int close_code = 0;
};

// A recovery driver whose top image goes through the failing connector.
class RoutedDriver : public VmLibvirtDiskDriver {
public:
    void Route(VmStorageConnectorInterface* c) { ASSERT_EQ(0, current_operator->Init(c, 0)); }
};

using ostrandtest::InProcessServer;

// Request 3 answers the first failure of the recovery: a failed write before a failed close.
TEST(KvmDiskRpcServerCloseTest, ACloseThatCouldNotSaveTheImageIsAnsweredWithItsCode) {
    zvtest::TempDir dir;
    const std::string target = dir.File("target.img");
    ASSERT_EQ(0, zvtest::RunArgv({"qemu-img", "create", "-q", "-f", "qcow2", target, "1M"}).exit_code);
    struct Case {
        int write_code;
        int close_code;
        int write_answer;
        int close_answer;
    };
    const Case cases[] = {{0, 0, 0, 0}, {0, 88, 0, 88}, {0, 317, 0, 317}, {88, 317, 88, 88}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.close_code);
        SCOPED_TRACE(k.write_code);
        FailingConnector failing;  // outlives the server, which may still close through it
        failing.write_code = k.write_code;
        failing.close_code = k.close_code;
        ostrandtest::ServedPair pair;
        ASSERT_TRUE(pair.Open());
        rpctest::Peer& peer = pair.peer;
        InProcessServer& server = pair.server;

        RoutedDriver* d = new RoutedDriver();
        VmDiskDriverOpenParams p;
        p.disk_identity = target;
        p.storage_type = VM_STORAGE_DIR;
        p.open_flag = VM_DISK_OPEN_RECOVERY;
        p.disk_type = VM_DISK_TYPE_QCOW2;
        p.hypervisor_type = 4;
        ASSERT_EQ(0, d->OpenVirtualDisk(p));
        d->Route(&failing);
        server.Hold(d);
        const std::string body = RawRecord(1 << 20, "hello");
        server.Call(26, body);
        ExpectAck(peer.ReadAck(), 26, k.write_answer);
        server.Call(3, std::string());
        ExpectAck(peer.ReadAck(), 3, k.close_answer);
        // The connection goes on clean: a close with nothing open succeeds.
        server.Call(3, std::string());
        ExpectAck(peer.ReadAck(), 3, 0);
        server.Destroy();
    }
}

}  // namespace
