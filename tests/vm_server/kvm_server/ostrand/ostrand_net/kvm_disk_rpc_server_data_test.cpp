// Full backups through the running daemon, as a backup server reads them: open, header,
// allocation bitmap, the data of every marked cluster, close; the result written into a raw
// file must equal qemu's view of the chain. Digests are checked against Python's hashlib,
// byte ranges against qemu-img convert, and bad bodies must be refused without harm.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "../ostrand_test_daemon.h"
#include "../ostrand_test_unanswerable.h"
#include "support/zv_test_log.h"
#include "ostrand_net/kvm_disk_rpc_server.h"
#include "in_process_server.h"
#include "vm_server/vm_common/disk_operator/stub_disk_driver.h"
#include "zv_common/zv_network.h"

namespace {

using ostrandtest::Client;
using ostrandtest::Daemon;
using ostrandtest::OpenRecord;
using rpctest::Ack;
using ostrandtest::Sh;
using ostrandtest::U32;
using ostrandtest::U64;

const uint64_t K = 1024;
const uint64_t M = 1024 * 1024;
// Not a multiple of 16 KiB, 64 KiB or 1 MiB: every size has a partial last cluster.
const uint64_t kChainSize = 10 * M + 70144;

std::string ListBody(uint32_t count, uint32_t size, const std::vector<uint64_t>& list) {
    std::string b = U32(count) + U32(size);
    for (uint64_t k : list) {
        b += U64(k);
    }
    return b;
}

void ExpectAck(const Ack& a, int opcode, int result) {
    ASSERT_TRUE(a.ok);
    EXPECT_EQ(2, a.header.type);
    EXPECT_EQ(opcode, a.header.opcode);
    EXPECT_EQ(result, a.header.result);
    EXPECT_EQ(0u, a.header.body_len);
}

// Bits of a bitmap answer (5 or 37).
std::vector<bool> BitmapBits(const Ack& a) {
    std::vector<bool> bits;
    EXPECT_TRUE(a.ok);
    EXPECT_EQ(5, a.header.opcode);
    EXPECT_EQ(0, a.header.result);
    if (!a.ok || a.header.result != 0 || a.body.size() < 16) {
        return bits;
    }
    uint64_t count = zv_wire::GetU64(a.body.data());
    const unsigned char* p = reinterpret_cast<const unsigned char*>(a.body.data() + 16);
    for (uint64_t i = 0; i < count; ++i) {
        bits.push_back((p[i / 8] & (0x80u >> (i % 8))) != 0);
    }
    return bits;
}

struct Record {
    uint64_t cluster_num = 0;
    uint32_t flags = 0;
    std::string data;
};

// The records of answer 8, checked against its fixed layout.
std::vector<Record> ParseClusters(const Ack& a, uint32_t count, uint32_t reserved) {
    std::vector<Record> out;
    EXPECT_TRUE(a.ok);
    EXPECT_EQ(8, a.header.opcode);
    EXPECT_EQ(0, a.header.result);
    if (!a.ok || a.header.result != 0) {
        return out;
    }
    EXPECT_EQ(static_cast<uint64_t>(count) * (reserved + 16) + 8, a.header.body_len);
    EXPECT_EQ(static_cast<int32_t>(count), static_cast<int32_t>(zv_wire::GetU32(a.body.data())));
    EXPECT_EQ(static_cast<uint64_t>(count) * (reserved + 16), zv_wire::GetU32(a.body.data() + 4));
    size_t at = 8;
    for (uint32_t i = 0; i < count && at + 16 <= a.body.size(); ++i) {
        Record r;
        r.cluster_num = zv_wire::GetU64(a.body.data() + at);
        r.flags = zv_wire::GetU32(a.body.data() + at + 8);
        uint32_t len = zv_wire::GetU32(a.body.data() + at + 12);
        if (at + 16 + len > a.body.size()) {
            ADD_FAILURE() << "record past the answer";
            break;
        }
        r.data = a.body.substr(at + 16, len);
        out.push_back(r);
        at += 16 + len;
    }
    // What the records do not use of the reserved space is zero.
    EXPECT_EQ(std::string(a.body.size() - at, '\0'), a.body.substr(at));
    return out;
}

// One MD5 per cluster of `size` bytes of a raw file, the last one padded with zeros.
std::vector<std::string> HashlibMd5s(const std::string& raw, uint64_t size) {
    std::string out = Sh("python3 -c 'import hashlib,sys\n"
                         "n=int(sys.argv[2])\n"
                         "f=open(sys.argv[1],\"rb\")\n"
                         "while True:\n"
                         "  b=f.read(n)\n"
                         "  if not b: break\n"
                         "  print(hashlib.md5(b+bytes(n-len(b))).hexdigest())' " +
                         raw + " " + std::to_string(size));
    std::vector<std::string> lines;
    std::istringstream in(out);
    for (std::string l; std::getline(in, l);) {
        lines.push_back(l);
    }
    return lines;
}

class KvmDiskRpcServerDataTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        daemon_ = new Daemon();
        images_ = new zvtest::TempDir();
        ASSERT_TRUE(daemon_->Start()) << daemon_->Err();
        const std::string d = images_->Path();
        const std::string size = std::to_string(kChainSize);
        // A two-layer chain: data on both layers, zeros written over data below, a discard,
        // a compressed cluster, and data in the partial last cluster.
        Sh("cd " + d + " && qemu-img create -q -f qcow2 -o cluster_size=65536 base.qcow2 " + size +
           " && qemu-io -c 'write -P 1 0 64k' -c 'write -P 2 1M 4k' -c 'write -P 3 " +
           std::to_string(kChainSize - 1536) + " 1536' -c 'write -P 6 5M 192k' -c 'write -c -P 9 7M 64k'"
           " base.qcow2 >/dev/null"
           " && qemu-img create -q -f qcow2 -o cluster_size=65536 -b base.qcow2 -F qcow2 top.qcow2"
           " && qemu-io -c 'write -P 4 2M 128k' -c 'write -z 0 64k' -c 'write -P 5 3146240 512'"
           " -c 'write -z 5M 64k' -c 'discard 5248k 64k' -c 'write -P 10 9M 1M' top.qcow2 >/dev/null"
           " && qemu-img convert -O raw top.qcow2 top.raw");
        // 16 KiB clusters over 64 KiB ones: the native size is the top's.
        Sh("cd " + d + " && qemu-img create -q -f qcow2 -o cluster_size=65536 low.qcow2 " + size +
           " && qemu-io -c 'write -P 7 0 4k' -c 'write -P 7 1M 64k' low.qcow2 >/dev/null"
           " && qemu-img create -q -f qcow2 -o cluster_size=16384 -b low.qcow2 -F qcow2 high.qcow2"
           " && qemu-io -c 'write -P 8 3M 20k' -c 'write -z 1M 16k' -c 'write -P 11 " +
           std::to_string(kChainSize - 100) + " 100' high.qcow2 >/dev/null"
           " && qemu-img convert -O raw high.qcow2 high.raw");
    }
    static void TearDownTestSuite() {
        delete daemon_;
        delete images_;
        daemon_ = nullptr;
        images_ = nullptr;
    }

    static std::string Image(const std::string& name) { return images_->File(name); }

    static void OpenBackup(Client* c, const std::string& image) {
        ASSERT_TRUE(c->Connect(daemon_->port));
        OpenRecord r;
        r.disk_identity = image;
        ExpectAck(c->Call(1, r.Body()), 1, 0);
    }

    // A full backup: the bitmap at `size` (0: the native one through request 5), then the data of
    // every marked cluster in batches, written at its place into a fresh raw file.
    static void Backup(Client* c, uint32_t size, uint32_t native, const std::string& out, uint32_t batch) {
        const uint32_t r = size == 0 ? native : size;
        std::vector<bool> bits = BitmapBits(size == 0 ? c->Call(5) : c->Call(37, U32(size)));
        ASSERT_EQ((kChainSize + r - 1) / r, bits.size());
        int fd = open(out.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        std::vector<uint64_t> marked;
        for (uint64_t i = 0; i < bits.size(); ++i) {
            if (bits[i]) {
                marked.push_back(i);
            }
        }
        for (size_t first = 0; first < marked.size(); first += batch) {
            std::vector<uint64_t> list(marked.begin() + first,
                                       marked.begin() + std::min(marked.size(), first + batch));
            const uint32_t n = static_cast<uint32_t>(list.size());
            Ack a = c->Call(size == 0 ? 8 : 43, ListBody(n, r, list));
            std::vector<Record> records = ParseClusters(a, n, r);
            ASSERT_EQ(list.size(), records.size());
            for (size_t i = 0; i < list.size(); ++i) {
                EXPECT_EQ(list[i], records[i].cluster_num);
                EXPECT_EQ(0u, records[i].flags);
                ASSERT_EQ(r, records[i].data.size());
                ASSERT_EQ(static_cast<ssize_t>(r),
                          pwrite(fd, records[i].data.data(), r, static_cast<off_t>(list[i] * r)));
            }
        }
        ASSERT_EQ(0, ftruncate(fd, static_cast<off_t>(kChainSize)));
        close(fd);
    }

    static Daemon* daemon_;
    static zvtest::TempDir* images_;
};

Daemon* KvmDiskRpcServerDataTest::daemon_ = nullptr;
zvtest::TempDir* KvmDiskRpcServerDataTest::images_ = nullptr;

TEST_F(KvmDiskRpcServerDataTest, FullBackupEqualsQemuAtNativeAndRequestedSizes) {
    struct Case {
        const char* image;
        uint32_t native;
        uint32_t size;  // 0: native requests 5 and 8
        uint32_t batch;
    };
    const Case cases[] = {
        {"top.qcow2", 64 * K, 0, 7},          {"top.qcow2", 64 * K, 64 * K, 64},
        {"top.qcow2", 64 * K, 16 * K, 33},    {"top.qcow2", 64 * K, 1 * M, 3},
        {"top.qcow2", 64 * K, 8 * M, 1},      {"high.qcow2", 16 * K, 0, 5},
        {"high.qcow2", 16 * K, 64 * K, 300},  {"high.qcow2", 16 * K, 4 * K, 17},
    };
    for (const Case& t : cases) {
        SCOPED_TRACE(std::string(t.image) + " at " + std::to_string(t.size));
        Client c;
        OpenBackup(&c, Image(t.image));
        // The header names the size the backup restores.
        Ack header = c.Call(4);
        ASSERT_EQ(104u, header.body.size());
        EXPECT_EQ(kChainSize, zv_wire::GetU64(header.body.data() + 24));
        const std::string out = images_->File("backup.raw");
        Backup(&c, t.size, t.native, out, t.batch);
        ExpectAck(c.Call(3), 3, 0);
        zvtest::CommandResult cmp = zvtest::RunArgv({"qemu-img", "compare", "-f", "raw", out, Image(t.image)});
        EXPECT_EQ(0, cmp.exit_code) << cmp.out << cmp.err;
    }
}

TEST_F(KvmDiskRpcServerDataTest, OneClusterAndByteRangesReadAsQemuDoes) {
    Client c;
    OpenBackup(&c, Image("top.qcow2"));
    const std::string raw = zvtest::ReadFile(Image("top.raw"));
    ASSERT_EQ(kChainSize, raw.size());
    for (uint64_t k : {uint64_t(0), uint64_t(32), uint64_t(80), (kChainSize - 1) / (64 * K)}) {
        SCOPED_TRACE(k);
        Ack a = c.Call(7, U64(k));
        ASSERT_TRUE(a.ok);
        EXPECT_EQ(7, a.header.opcode);
        ASSERT_EQ(64 * K + 4, a.header.body_len);
        EXPECT_EQ(64 * K, zv_wire::GetU32(a.body.data()));
        std::string want = raw.substr(k * 64 * K, 64 * K);
        want.resize(64 * K, '\0');
        EXPECT_TRUE(a.body.substr(4) == want);
    }
    struct Range {
        uint64_t offset;
        uint32_t len;
    };
    for (Range r : {Range{0, 1}, Range{3146000, 1000}, Range{65535, 131075}, Range{kChainSize - 700, 700},
                    Range{7 * M - 3, 64 * K + 9}, Range{1, 5 * M}}) {
        SCOPED_TRACE(r.offset);
        Ack a = c.Call(32, U64(r.offset) + U32(r.len));
        ASSERT_TRUE(a.ok);
        EXPECT_EQ(32, a.header.opcode);
        EXPECT_EQ(0, a.header.result);
        ASSERT_EQ(static_cast<uint64_t>(r.len) + 8, a.header.body_len);
        EXPECT_EQ(r.len, zv_wire::GetU32(a.body.data()));
        EXPECT_EQ(0u, zv_wire::GetU32(a.body.data() + 4));
        EXPECT_TRUE(a.body.substr(8) == raw.substr(r.offset, r.len));
    }
    ExpectAck(c.Call(3), 3, 0);
}

TEST_F(KvmDiskRpcServerDataTest, DigestsEqualHashlibOfTheSameBytes) {
    struct Case {
        const char* image;
        const char* raw;
        uint32_t size;  // 0: native requests 13 and 14
        uint32_t native;
    };
    // 96 KiB divides nothing here: digests go by byte ranges, and its zero clusters have no
    // precomputed digest.
    const Case cases[] = {{"top.qcow2", "top.raw", 0, 64 * K},     {"top.qcow2", "top.raw", 64 * K, 64 * K},
                          {"top.qcow2", "top.raw", 16 * K, 64 * K}, {"top.qcow2", "top.raw", 1 * M, 64 * K},
                          {"top.qcow2", "top.raw", 96 * K, 64 * K}, {"top.qcow2", "top.raw", 8 * M, 64 * K},
                          {"high.qcow2", "high.raw", 0, 16 * K},   {"high.qcow2", "high.raw", 4 * K, 16 * K}};
    for (const Case& t : cases) {
        SCOPED_TRACE(std::string(t.image) + " at " + std::to_string(t.size));
        const uint32_t r = t.size == 0 ? t.native : t.size;
        std::vector<std::string> want = HashlibMd5s(Image(t.raw), r);
        ASSERT_EQ((kChainSize + r - 1) / r, want.size());
        Client c;
        OpenBackup(&c, Image(t.image));
        // Every cluster, in an order with runs and jumps.
        std::vector<uint64_t> list;
        for (uint64_t i = 0; i < want.size(); i += 2) {
            list.push_back(i);
        }
        for (uint64_t i = 1; i < want.size(); i += 2) {
            list.push_back(i);
        }
        for (uint64_t i = 0; i < want.size(); ++i) {
            list.push_back(i);
        }
        const uint32_t n = static_cast<uint32_t>(list.size());
        Ack a = c.Call(t.size == 0 ? 14 : 36, ListBody(n, r, list));
        ASSERT_TRUE(a.ok);
        EXPECT_EQ(14, a.header.opcode);
        EXPECT_EQ(0, a.header.result);
        ASSERT_EQ(static_cast<uint64_t>(n) * 48 + 8, a.header.body_len);
        EXPECT_EQ(n, zv_wire::GetU32(a.body.data()));
        EXPECT_EQ(n * 48, zv_wire::GetU32(a.body.data() + 4));
        for (uint32_t i = 0; i < n; ++i) {
            const char* rec = a.body.data() + 8 + 48 * static_cast<size_t>(i);
            ASSERT_EQ(list[i], zv_wire::GetU64(rec));
            EXPECT_EQ(want[list[i]], std::string(rec + 8, 32)) << "cluster " << list[i];
            EXPECT_EQ(std::string(8, '\0'), std::string(rec + 40, 8));
        }
        // One cluster: the first, one in the middle and the partial last.
        for (uint64_t k : {uint64_t(0), uint64_t(want.size() / 2), uint64_t(want.size() - 1)}) {
            Ack one = c.Call(t.size == 0 ? 13 : 35, t.size == 0 ? U64(k) : U32(r) + U32(0) + U64(k));
            ASSERT_TRUE(one.ok);
            EXPECT_EQ(13, one.header.opcode);
            ASSERT_EQ(40u, one.header.body_len);
            EXPECT_EQ(want[k] + std::string(8, '\0'), one.body) << "cluster " << k;
        }
        ExpectAck(c.Call(3), 3, 0);
    }
}

TEST_F(KvmDiskRpcServerDataTest, BadBodiesAreRefusedAndTheConnectionGoesOn) {
    Client closed;
    ASSERT_TRUE(closed.Connect(daemon_->port));
    // No disk: 8 and 43 test the body first, the others the open disk.
    ExpectAck(closed.Call(8, ""), 8, 4);
    ExpectAck(closed.Call(43, ""), 8, 4);
    ExpectAck(closed.Call(8, ListBody(1, 64 * K, {0})), 8, 3668);
    ExpectAck(closed.Call(14, ""), 14, 3668);
    ExpectAck(closed.Call(13, U64(0)), 7, 3668);
    ExpectAck(closed.Call(35, ""), 7, 3668);
    ExpectAck(closed.Call(7, U64(0)), 7, 3668);
    ExpectAck(closed.Call(32, U64(0) + U32(1)), 32, 3668);

    Client c;
    OpenBackup(&c, Image("top.qcow2"));
    struct Bad {
        uint32_t opcode;
        std::string body;
        int answer_opcode;
        int result;
    };
    const uint64_t last = (kChainSize - 1) / (64 * K);
    const Bad cases[] = {
        {8, ListBody(0, 64 * K, {}), 8, 4},                        // no clusters
        {8, ListBody(3, 64 * K, {0, 1}), 8, 4},                    // list shorter than its count
        {43, ListBody(0xFFFFFFFFu, 64 * K, {0}), 8, 4},            // a count no body can hold
        {43, ListBody(2, 0xFFFFFFF0u, {0, 1}), 8, 4},              // count x size wraps 32 bits
        {43, ListBody(3, 1024 * M, {0, 1, 2}), 8, 4},              // answer past 2^31 - 1 bytes
        {43, ListBody(1, 0, {0}), 8, 4},                           // cluster size 0
        {43, ListBody(1, 64 * K, {last + 1}), 8, 4},               // past the end of the disk
        {43, ListBody(1, 64 * K, {UINT64_MAX / 1024}), 8, 4},      // offset wraps 64 bits
        {8, ListBody(1, 4 * K, {0}), 8, 4},                        // cluster data longer than its room
        {8, ListBody(2, 64 * K, {0, last + 1}), 8, 4},             // second cluster fails: no data sent
        {14, ListBody(0, 64 * K, {}), 14, 4},
        {14, ListBody(40000000, 64 * K, {0, 1}), 14, 4},
        {36, ListBody(50000000, 64 * K, std::vector<uint64_t>(3, 0)), 14, 4},
        {36, ListBody(1, 0, {0}), 14, 4},                          // size 0 fails at the first cluster
        {36, ListBody(2, 64 * K, {0, last + 5}), 14, 4},
        {13, "1234567", 7, 4},
        {35, U32(64 * K) + U32(0), 7, 4},
        {35, U32(0) + U32(0) + U64(0), 7, 4},
        {32, U64(0), 32, 4},                                       // short body
        {32, U64(0) + U32(0xFFFFFFF0u), 32, 4},                    // answer past 2^31 - 1 bytes
        {32, U64(0) + U32(0), 32, 4},                              // nothing to read
        {32, U64(static_cast<uint64_t>(-4096)) + U32(16), 32, 4},  // negative offset
        {32, U64(kChainSize) + U32(1), 32, 4},                     // past the end
        {32, U64(kChainSize - 10) + U32(11), 32, 4},               // running past the end
    };
    for (const Bad& b : cases) {
        SCOPED_TRACE(b.opcode);
        SCOPED_TRACE(b.body.size());
        ExpectAck(c.Call(b.opcode, b.body), b.answer_opcode, b.result);
    }
    // Requests 9 to 12 are never answered; the next request is served as usual.
    for (uint32_t op : {9u, 10u, 11u, 12u}) {
        ASSERT_TRUE(c.Send(op, U64(0)));
    }
    Ack a = c.Call(43, ListBody(1, 64 * K, {0}));
    EXPECT_EQ(1u, ParseClusters(a, 1, 64 * K).size());
    EXPECT_NE(std::string::npos, daemon_->Log().find("detected invalid packet content"));
    ExpectAck(c.Call(3), 3, 0);
}

TEST_F(KvmDiskRpcServerDataTest, ReadsOfADiskOpenedForRecoveryAreRefused) {
    const std::string target = images_->File("recovery.qcow2");
    Sh("cp " + Image("base.qcow2") + " " + target);
    Client c;
    ASSERT_TRUE(c.Connect(daemon_->port));
    OpenRecord r;
    r.disk_identity = target;
    r.open_flag = 2;
    ExpectAck(c.Call(2, r.Body()), 2, 0);
    ExpectAck(c.Call(7, U64(0)), 7, 3673);
    ExpectAck(c.Call(43, ListBody(1, 64 * K, {0})), 8, 3673);
    ExpectAck(c.Call(36, ListBody(1, 64 * K, {0})), 14, 3673);
    ExpectAck(c.Call(32, U64(0) + U32(16)), 32, 3673);
    ExpectAck(c.Call(3), 3, 0);
}


// ---- answers far larger than what they carry, and peers that stop reading ----

using zvtest::StatusKib;

class KvmDiskRpcServerAnswerMemoryTest : public ::testing::Test {
protected:
    void SetUp() override {
#if defined(__SANITIZE_THREAD__)
        // Its shadow memory and allocator make the resident size the tool's, not the daemon's.
        GTEST_SKIP() << "resident sizes mean nothing under ThreadSanitizer";
#endif
        // A fresh daemon: its peak resident size tells what these answers took.
        ASSERT_TRUE(zvtest::StartReturningFreedMemory(&daemon_)) << daemon_.Err();
        // 10 MiB of 64 KiB clusters; cluster 0 holds 0x11 and the rest reads as zeros.
        Sh("cd " + images_.Path() + " && qemu-img create -q -f qcow2 -o cluster_size=65536 d.qcow2 10M"
           " && qemu-io -c 'write -P 17 0 64k' d.qcow2 >/dev/null");
    }

    void Open(Client* c) {
        OpenRecord r;
        r.disk_identity = images_.File("d.qcow2");
        ExpectAck(c->Call(1, r.Body()), 1, 0);
    }

    // Reads an answer of opcode 8 whose one record carries `data` bytes of 0x11 (then zeros
    // to `reserved`), in pieces, without holding it.
    void DrainOneRecord(Client* c, uint32_t reserved, uint32_t data_len, uint32_t carried) {
        std::string head;
        ASSERT_TRUE(c->peer.ReadExact(48, &head));
        ZvRpcAckHeader h;
        h.Decode(head.data());
        ASSERT_EQ(8, h.opcode);
        ASSERT_EQ(0, h.result);
        ASSERT_EQ(static_cast<uint64_t>(reserved) + 24, h.body_len);
        EXPECT_EQ(1u, zv_wire::GetU32(head.data() + 24));
        EXPECT_EQ(static_cast<uint64_t>(reserved) + 16, zv_wire::GetU32(head.data() + 28));
        EXPECT_EQ(0u, zv_wire::GetU64(head.data() + 32));
        EXPECT_EQ(data_len, zv_wire::GetU32(head.data() + 44));
        uint64_t left = reserved;
        uint64_t at = 0;
        std::string piece;
        bool as_expected = true;
        while (left > 0) {
            const size_t n = static_cast<size_t>(std::min<uint64_t>(left, 4 * M));
            ASSERT_TRUE(c->peer.ReadExact(n, &piece));
            for (size_t i = 0; i < n && as_expected; ++i) {
                as_expected = piece[i] == (at + i < carried ? '\x11' : '\0');
            }
            at += n;
            left -= n;
        }
        EXPECT_TRUE(as_expected);
    }

    Daemon daemon_;
    zvtest::TempDir images_;
};

TEST_F(KvmDiskRpcServerAnswerMemoryTest, HugeRequestedClusterSizesTakeOnlyWhatTheAnswerCarries) {
    Client c;
    ASSERT_TRUE(c.Connect(daemon_.port));
    Open(&c);
    // Warm up: one ordinary answer of each kind.
    ParseClusters(c.Call(8, ListBody(1, 64 * K, {0})), 1, 64 * K);
    ParseClusters(c.Call(43, ListBody(1, 64 * K, {0})), 1, 64 * K);
    const uint64_t idle = StatusKib(daemon_.pid, "VmHWM");
    // 8: each record reserves the requested size and carries the native 64 KiB.
    ASSERT_TRUE(c.Send(8, ListBody(1, 1024 * M, {0})));
    DrainOneRecord(&c, 1024 * M, 64 * K, 64 * K);
    // 43: the part of the cluster inside the 10 MiB disk is read, the rest is zeros.
    ASSERT_TRUE(c.Send(43, ListBody(1, 1024 * M, {0})));
    DrainOneRecord(&c, 1024 * M, 1024 * M, 64 * K);
    const uint64_t peak = StatusKib(daemon_.pid, "VmHWM");
    EXPECT_LT(peak, idle + 64 * 1024) << "peak " << peak << " KiB, idle " << idle << " KiB";
    ExpectAck(c.Call(3), 3, 0);
}

// A body longer than its request takes is read past, never held: three peers each sending
// 256 MiB to a request that takes none leave the peak where it was.
// A disk opened in clusters far larger than its image's: digests and byte ranges read those
// clusters in bounded pieces, so the peak stays near idle; every digest is md5sum's of the
// cluster's bytes (the partial last one padded with zeros), every range the image's bytes.
TEST_F(KvmDiskRpcServerAnswerMemoryTest, HugeClustersAreDigestedAndReadInBoundedPieces) {
    const uint32_t huge = 256 * M;
    const std::string d = images_.Path();
    // 300 MiB: data at the start, in the middle and in the partial second cluster.
    const std::string writes = " -c 'write -P 33 0 64k' -c 'write -P 34 100M 1M' -c 'write -P 35 299M 4k' ";
    Sh("cd " + d + " && truncate -s 300M big.raw && qemu-io -f raw" + writes + "big.raw >/dev/null"
       " && qemu-img create -q -f qcow2 -o cluster_size=65536 snap.qcow2 300M"
       " && qemu-io" + writes + "snap.qcow2 >/dev/null && qemu-img snapshot -c s1 snap.qcow2"
       " && qemu-io -c 'write -P 36 0 300M' snap.qcow2 >/dev/null"
       " && qemu-img convert -O raw -l snapshot.name=s1 snap.qcow2 snap.raw");
    struct Case {
        const char* name;
        const char* image;  // the file opened
        const char* bytes;  // its guest bytes as a raw file
        int32_t hypervisor_type;
        int32_t snapshot_type;
        const char* snapshot;
        int32_t disk_type;
    };
    const Case cases[] = {
        {"Proxmox raw image file", "big.raw", "big.raw", 42, 2, "", 3},
        {"Winhong disk type 1 over a qcow2 snapshot", "snap.qcow2", "snap.raw", 32, 1, "s1", 1},
    };
    auto range = [&](const std::string& file, uint64_t at, uint32_t len) {
        return Sh("tail -c +" + std::to_string(at + 1) + " " + d + "/" + file + " | head -c " + std::to_string(len));
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // The oracle: md5sum of each cluster of the bytes padded to whole clusters.
        const std::string digests = Sh("cd " + d + " && cp --sparse=always " + k.bytes + " padded.raw && truncate -s " +
                                       std::to_string(2 * huge) + " padded.raw && split -b " + std::to_string(huge) +
                                       " --filter=md5sum padded.raw | cut -c1-32 && rm padded.raw");
        ASSERT_EQ(66u, digests.size());
        const std::string want[2] = {digests.substr(0, 32), digests.substr(33, 32)};
        OpenRecord r;
        r.disk_identity = d + "/" + k.image;
        r.hypervisor_type = k.hypervisor_type;
        r.snapshot_type = k.snapshot_type;
        r.snapshot_name = k.snapshot;
        r.disk_type = k.disk_type;
        r.cluster_size = huge;
        Client c;
        ASSERT_TRUE(c.Connect(daemon_.port));
        ExpectAck(c.Call(1, r.Body()), 1, 0);
        // Each case's own peak: the kernel starts it again from the resident size.
        Sh("echo 5 > /proc/" + std::to_string(daemon_.pid) + "/clear_refs");
        const uint64_t idle = StatusKib(daemon_.pid, "VmHWM");
        for (uint64_t n : {0u, 1u}) {
            SCOPED_TRACE("cluster " + std::to_string(n));
            Ack one = c.Call(13, U64(n));
            ASSERT_TRUE(one.ok);
            ASSERT_EQ(0, one.header.result);
            EXPECT_EQ(want[n], one.body.substr(0, 32));
            Ack sized = c.Call(35, U32(huge) + U32(0) + U64(n));
            ASSERT_TRUE(sized.ok);
            ASSERT_EQ(0, sized.header.result);
            EXPECT_EQ(want[n], sized.body.substr(0, 32));
        }
        Ack listed = c.Call(14, ListBody(2, 0, {0, 1}));
        ASSERT_TRUE(listed.ok);
        ASSERT_EQ(0, listed.header.result);
        ASSERT_EQ(8u + 2 * 48, listed.body.size());
        EXPECT_EQ(want[0], listed.body.substr(8 + 8, 32));
        EXPECT_EQ(want[1], listed.body.substr(8 + 48 + 8, 32));
        // Ranges off the cluster grid, inside one cluster and across the two.
        const std::pair<uint64_t, uint32_t> ranges[] = {{100 * M - 7, static_cast<uint32_t>(2 * M)}, {huge - 5, 10u}};
        for (const std::pair<uint64_t, uint32_t>& at : ranges) {
            Ack bytes = c.Call(32, U64(at.first) + U32(at.second));
            ASSERT_TRUE(bytes.ok);
            ASSERT_EQ(0, bytes.header.result);
            ASSERT_EQ(8u + at.second, bytes.body.size());
            EXPECT_TRUE(bytes.body.substr(8) == range(k.bytes, at.first, at.second)) << "at " << at.first;
        }
        const uint64_t peak = StatusKib(daemon_.pid, "VmHWM");
        EXPECT_LT(peak, idle + 64 * 1024) << "peak " << peak << " KiB, idle " << idle << " KiB";
        ExpectAck(c.Call(3), 3, 0);
    }
}
// Whole native clusters that no answer may carry are refused with 4 before any of them is
// read: one cluster whose answer would pass 2^31 - 1 bytes (7), and a listed cluster longer
// than the record the request reserves (8). The daemon's peak stays where it was, and the
// connection serves on.
TEST_F(KvmDiskRpcServerAnswerMemoryTest, WholeClustersNoAnswerCarriesAreRefusedBeforeTheyAreRead) {
    const std::string d = images_.Path();
    // Sparse: its clusters read as 1 MiB of 0x21, then zeros.
    Sh("cd " + d + " && truncate -s 3G big.raw && qemu-io -f raw -c 'write -P 33 0 1M' big.raw >/dev/null");
    for (const ostrandtest::UnanswerableCluster& k : ostrandtest::UnanswerableClusters()) {
        SCOPED_TRACE(k.name);
        OpenRecord r;
        r.disk_identity = d + "/big.raw";
        r.hypervisor_type = 42;
        r.disk_type = 3;
        r.cluster_size = k.native;
        Client c;
        ASSERT_TRUE(c.Connect(daemon_.port));
        ExpectAck(c.Call(1, r.Body()), 1, 0);
        ostrandtest::ExpectRefusedBeforeRead(&c, daemon_.pid, k, ExpectAck);
        Ack bytes = c.Call(32, U64(4096) + U32(16));
        ASSERT_TRUE(bytes.ok);
        ASSERT_EQ(0, bytes.header.result);
        EXPECT_EQ(std::string(16, '\x21'), bytes.body.substr(8));
        ExpectAck(c.Call(3), 3, 0);
    }
}

TEST_F(KvmDiskRpcServerAnswerMemoryTest, LongBodiesAreReadPastNotHeld) {
    {
        Client warm;
        ASSERT_TRUE(warm.Connect(daemon_.port));
        Open(&warm);
        ParseClusters(warm.Call(8, ListBody(1, 64 * K, {0})), 1, 64 * K);
    }
    const uint64_t idle = StatusKib(daemon_.pid, "VmHWM");
    std::vector<std::thread> peers;
    for (int i = 0; i < 3; ++i) {
        peers.emplace_back([this] {
            Client c;
            ASSERT_TRUE(c.Connect(daemon_.port));
            ASSERT_TRUE(c.SendPadded(3, "", 256 * M));
            ExpectAck(c.peer.ReadAck(), 3, 0);
        });
    }
    for (std::thread& t : peers) {
        t.join();
    }
    // A fixed record with a long tail is served as the record alone; so are the next requests.
    Client c;
    ASSERT_TRUE(c.Connect(daemon_.port));
    Open(&c);
    ASSERT_TRUE(c.SendPadded(7, U64(0), 64 * M));
    Ack one = c.peer.ReadAck();
    ASSERT_TRUE(one.ok);
    EXPECT_EQ(7, one.header.opcode);
    EXPECT_EQ(0, one.header.result);
    EXPECT_EQ(4u + 64 * K, one.header.body_len);
    ParseClusters(c.Call(8, ListBody(1, 64 * K, {0})), 1, 64 * K);
    const uint64_t peak = StatusKib(daemon_.pid, "VmHWM");
    EXPECT_LT(peak, idle + 32 * 1024) << "peak " << peak << " KiB, idle " << idle << " KiB";
    ExpectAck(c.Call(3), 3, 0);
}

TEST_F(KvmDiskRpcServerAnswerMemoryTest, ResidentMemoryReturnsNearIdleAfterManyConcurrentReaders) {
    {
        Client warm;
        ASSERT_TRUE(warm.Connect(daemon_.port));
        Open(&warm);
        ParseClusters(warm.Call(43, ListBody(16, 64 * K, std::vector<uint64_t>(16, 0))), 16, 64 * K);
    }
    const std::string tasks = "/proc/" + std::to_string(daemon_.pid) + "/task";
    const int idle_tasks = daemon_.SettledThreadCount();
    const uint64_t idle = StatusKib(daemon_.pid, "VmRSS");
    {
        // 200 readers at once, each with a 1 MiB answer in flight.
        std::vector<std::unique_ptr<Client>> readers;
        for (int i = 0; i < 200; ++i) {
            readers.emplace_back(new Client());
            ASSERT_TRUE(readers.back()->Connect(daemon_.port));
            Open(readers.back().get());
        }
        const std::string body = ListBody(16, 64 * K, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15});
        for (auto& r : readers) {
            ASSERT_TRUE(r->Send(43, body));
        }
        for (auto& r : readers) {
            ParseClusters(r->peer.ReadAck(), 16, 64 * K);
        }
        EXPECT_GT(StatusKib(daemon_.pid, "VmHWM"), idle + 100 * 1024);
    }
    ASSERT_TRUE(daemon_.WaitReaped());
    ASSERT_TRUE(rpctest::WaitFor([&] { return rpctest::CountDir(tasks.c_str()) <= idle_tasks; }, 20000));
    uint64_t now = 0;
    EXPECT_TRUE(rpctest::WaitFor(
        [&] {
            now = StatusKib(daemon_.pid, "VmRSS");
            return now < idle + 48 * 1024;
        },
        15000))
        << "resident " << now << " KiB, idle " << idle << " KiB";
}

// ---- in process, over a socket pair whose sends time out ----

// A 1 MiB disk of 0x11 bytes.
class PatternDriver : public StubDiskDriver {
public:
    PatternDriver() { open_state = VM_DISK_OPEN_BACKUP; }
    int GetVirtualDiskSize(uint64_t* size) override {
        *size = M;
        return 0;
    }
    int GetMappedDataByOffset(uint64_t, uint32_t len, char* buf) override {
        memset(buf, 0x11, len);
        return 0;
    }
};

using ostrandtest::InProcessServer;

TEST(KvmDiskRpcServerTornAnswer, AFailedAnswerSendEndsTheConnection) {
    ostrandtest::ServedPair pair;
    ASSERT_TRUE(pair.Open());
    ZvNetwork& net = pair.net;
    rpctest::Peer& peer = pair.peer;
    InProcessServer& server = pair.server;
    net.SetRecvTimeout(1);  // sends that make no progress for 1 s fail
    server.Hold(new PatternDriver());
    // A 64 MiB answer the peer does not read, and a close behind it.
    ASSERT_TRUE(peer.Write(rpctest::Request(2, 43, ListBody(1, 64 * M, {0})) + rpctest::Request(2, 3, "")));
    int loop = -1;
    std::thread t([&] { loop = server.WaitAndHandleRequest(); });
    t.join();
    EXPECT_EQ(0, loop);
    EXPECT_TRUE(server.IsDiskOpen()) << "the request behind the torn answer was served";
    server.Destroy();
    std::string got;
    EXPECT_TRUE(peer.ClosedWithin(5000, &got));
    // Part of the one frame and nothing after it: past the disk's 1 MiB the answer is zeros,
    // so an acknowledgement written into it would show.
    EXPECT_LT(got.size(), 64 * M + 48);
    EXPECT_EQ(std::string::npos, got.find_first_not_of('\0', 48 + M));
}

// Clusters of 4096 bytes of k + 1; cluster 2 fails with 3146. The direct form leaves what it
// wrote of the failed cluster in the answer, which must never reach the peer.
class CopyingDriver : public StubDiskDriver {
public:
    CopyingDriver() { open_state = VM_DISK_OPEN_BACKUP; }
    int GetClusterDataByNum(uint64_t k, char** data, uint32_t* length) override {
        if (k == 2) {
            return 3146;
        }
        *data = static_cast<char*>(malloc(4096));
        memset(*data, static_cast<int>(k + 1), 4096);
        *length = 4096;
        return 0;
    }
};

class DirectDriver : public CopyingDriver {
public:
    uint32_t ClusterDataLength() override { return 4096; }
    int GetClusterDataInto(uint64_t k, char* buf, uint32_t capacity, uint32_t* length) override {
        *length = 4096;
        if (capacity < 4096) {
            return 4;
        }
        memset(buf, k == 2 ? 0x5A : static_cast<int>(k + 1), 4096);
        return k == 2 ? 3146 : 0;
    }
};

TEST(KvmDiskRpcServerDirectRead, AnswersEqualTheCopiedFormsAndFailuresKeepTheirCode) {
    struct Case {
        uint32_t request;
        std::string body;
        int code;
    } cases[] = {
        {7, U64(0), 0},
        {7, U64(2), 3146},
        {8, ListBody(3, 4096, {0, 1, 3}), 0},
        {8, ListBody(2, 8192, {1, 0}), 0},
        {8, ListBody(3, 4096, {0, 2, 1}), 3146},
        {8, ListBody(1, 1024, {0}), 4},  // the cluster is longer than its record
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.request) + " " + std::to_string(c.code));
        std::string answers[2];
        for (int direct = 0; direct < 2; ++direct) {
            ostrandtest::ServedPair pair;
            ASSERT_TRUE(pair.Open());
            pair.server.Hold(direct ? new DirectDriver() : new CopyingDriver());
            pair.server.HandleRpcPrivatePacket(static_cast<int>(c.request), c.body.data(),
                                               static_cast<int>(c.body.size()));
            Ack a = pair.peer.ReadAck();
            EXPECT_EQ(c.code, static_cast<int>(a.header.result));
            EXPECT_EQ(static_cast<int>(c.request), static_cast<int>(a.header.opcode));
            EXPECT_EQ(std::string::npos, a.body.find('\x5A'));
            answers[direct] = std::to_string(a.header.opcode) + "/" + std::to_string(a.header.result) + "/" + a.body;
            pair.server.Destroy();
        }
        EXPECT_TRUE(answers[0] == answers[1]);
        if (c.code == 0 && c.request == 7) {
            EXPECT_EQ(U32(4096) + std::string(4096, '\x01'), answers[1].substr(answers[1].size() - 4100));
        }
    }
}

// A driver failure is logged once, under the request's name, and acknowledged under the
// request's error opcode.
TEST(KvmDiskRpcServerFailures, EachFailureIsLoggedOnceUnderItsRequest) {
    static zvtest::LogFolder log("failures_probe");
    struct Case {
        uint32_t request;
        std::string body;
        int ack_opcode;
        const char* message;
        const char* name;
    } cases[] = {
        {7, U64(3), 7, "get cluster data by number error, disk_path: /d\\x0a1", "HandleReadOneMappedCluster"},
        {43, ListBody(1, 4096, {2}), 8, "get cluster data by cluster number error, cluster_num: 2",
         "HandleReadMutiMappedClustersV2"},
        {32, U64(8) + U32(16), 32, "get mapped data by offset error, offset: 8, len: 16", "HandleReadOriginalData"},
        {13, U64(1), 7, "get cluster md5 by number error", "HandleReadOneMappedClusterMd5"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        ostrandtest::ServedPair pair;
        ASSERT_TRUE(pair.Open());
        rpctest::Peer& peer = pair.peer;
        InProcessServer& server = pair.server;
        StubDiskDriver* failing = new StubDiskDriver();  // every read answers 3146
        server.Hold(failing);
        VmDiskDriverOpenParams* params = const_cast<VmDiskDriverOpenParams*>(&server.GetOpenParams());
        params->disk_identity = "/d\n1";
        server.HandleRpcPrivatePacket(static_cast<int>(c.request), c.body.data(), static_cast<int>(c.body.size()));
        ExpectAck(peer.ReadAck(), c.ack_opcode, 3146);
        const std::string text = log.Text();
        EXPECT_EQ(1, ostrandtest::Count(text, c.message)) << text;
        const size_t at = text.find(c.message);
        ASSERT_NE(std::string::npos, at);
        const std::string line = text.substr(at, text.find('\n', at) - at);
        EXPECT_NE(std::string::npos, line.find(std::string(":") + c.name)) << line;
        server.Destroy();
    }
}

// ---- listed answers from lent and copied clusters ----

const uint32_t kLendCluster = 4096;
const uint64_t kLendClusters = 41;
const uint64_t kLendSize = 40 * kLendCluster + 1000;  // a partial last cluster

// A disk of distinct bytes that lends the clusters lends[k] says, from a buffer of its own,
// and reads the others, as a read-ahead whose window reads failed in the middle of a list.
// What was lent is scribbled over at its release, so an answer sent after it would show.
class LendingDriver : public StubDiskDriver {
public:
    LendingDriver(std::vector<bool> lends, bool direct, bool lending)
        : lends_(std::move(lends)), direct_(direct), lending_(lending) {
        open_state = VM_DISK_OPEN_BACKUP;
        disk_.assign(kLendClusters * kLendCluster, '\0');
        for (uint64_t o = 0; o < kLendSize; ++o) {
            disk_[o] = static_cast<char>((o * 131 + o / kLendCluster) & 0xff);
        }
        lent_ = disk_;
    }
    int GetVirtualDiskSize(uint64_t* size) override {
        *size = kLendSize;
        return 0;
    }
    int GetMappedDataByOffset(uint64_t at, uint32_t len, char* buf) override {
        if (at / kLendCluster == kFailing) {
            return 3146;
        }
        memcpy(buf, disk_.data() + at, len);
        return 0;
    }
    int GetClusterDataByNum(uint64_t k, char** data, uint32_t* length) override {
        if (k == kFailing) {
            return 3146;
        }
        *data = static_cast<char*>(malloc(kLendCluster));
        memcpy(*data, disk_.data() + k * kLendCluster, kLendCluster);
        *length = kLendCluster;
        return 0;
    }
    uint32_t ClusterDataLength() override { return direct_ ? kLendCluster : 0; }
    int GetClusterDataInto(uint64_t k, char* buf, uint32_t capacity, uint32_t* length) override {
        *length = kLendCluster;
        if (capacity < kLendCluster) {
            return 4;
        }
        memcpy(buf, disk_.data() + k * kLendCluster, kLendCluster);
        return k == kFailing ? 3146 : 0;
    }
    bool PeekMappedData(uint64_t at, uint32_t len, const char** data) override {
        if (!Lends(at / kLendCluster) || at + len > disk_.size()) {
            return false;
        }
        *data = lent_.data() + at;
        return true;
    }
    bool PeekClusterData(uint64_t k, const char** data, uint32_t* length) override {
        if (!Lends(k)) {
            return false;
        }
        *data = lent_.data() + k * kLendCluster;
        *length = kLendCluster;
        return true;
    }
    void ReleaseMappedData() override {
        ++releases;
        if (lent_out_) {
            memset(&lent_[0], 0xEE, lent_.size());
            lent_out_ = false;
        }
    }

    static const uint64_t kFailing = 25;
    int releases = 0;

private:
    bool Lends(uint64_t k) {
        if (!lending_ || k >= lends_.size() || !lends_[k]) {
            return false;
        }
        if (!lent_out_) {
            lent_ = disk_;
            lent_out_ = true;
        }
        return true;
    }

    std::vector<bool> lends_;
    bool direct_;
    bool lending_;
    std::string disk_;
    std::string lent_;
    bool lent_out_ = false;
};

// Answers 8 and 43 are the same bytes whichever clusters were lent and whichever read, in any
// order: a copied cluster after lent ones, lent after copied, the partial last cluster either
// way; and a read that fails after lent ones refuses the whole answer.
TEST(KvmDiskRpcServerLentAnswers, ListedAnswersAreByteExactWhateverIsLent) {
    auto all = [](uint64_t from, uint64_t to) {
        std::vector<uint64_t> l;
        for (uint64_t k = from; k < to; ++k) {
            l.push_back(k);
        }
        return l;
    };
    auto lends = [](const std::vector<uint64_t>& lent) {
        std::vector<bool> b(kLendClusters, false);
        for (uint64_t k : lent) {
            b[k] = true;
        }
        return b;
    };
    std::vector<uint64_t> every_other;
    for (uint64_t k = 0; k < kLendClusters; k += 2) {
        every_other.push_back(k);
    }
    std::vector<uint64_t> not_20 = all(0, 41);
    not_20.erase(not_20.begin() + 20);
    struct Case {
        const char* what;
        std::vector<uint64_t> list;
        std::vector<uint64_t> lent;
        uint32_t size;  // request size of 43
        int code;
    } cases[] = {
        {"one copied cluster after lent ones", all(0, 25), not_20, kLendCluster, 0},
        {"lent after copied", all(0, 25), all(12, 41), kLendCluster, 0},
        {"every other lent", all(0, 25), every_other, kLendCluster, 0},
        {"out of order with repeats", {24, 3, 20, 3, 0, 19, 21, 20}, every_other, kLendCluster, 0},
        {"nothing lent", all(0, 25), {}, kLendCluster, 0},
        {"a read fails after lent ones", all(10, 30), all(0, 25), kLendCluster, 3146},
    };
    struct Cases43 {
        const char* what;
        std::vector<uint64_t> list;
        std::vector<uint64_t> lent;
        uint32_t size;
    } cases43[] = {
        {"the partial last cluster lent after copied", {38, 39, 40}, {40}, kLendCluster},
        {"the partial last cluster copied after lent", {38, 39, 40}, {38, 39}, kLendCluster},
        {"clusters of twice the size", {0, 5, 19, 20}, every_other, 2 * kLendCluster},
    };
    // Request 8 at the native size, read through both driver forms; 43 at its own.
    struct Run {
        std::string what;
        uint32_t request;
        std::string body;
        std::vector<bool> lends;
        bool direct;
        int code;
    };
    std::vector<Run> runs;
    for (const Case& c : cases) {
        const std::string body = ListBody(static_cast<uint32_t>(c.list.size()), c.size, c.list);
        runs.push_back({std::string("8 copying: ") + c.what, 8, body, lends(c.lent), false, c.code});
        runs.push_back({std::string("8 direct: ") + c.what, 8, body, lends(c.lent), true, c.code});
        runs.push_back({std::string("43: ") + c.what, 43, body, lends(c.lent), false, c.code});
    }
    for (const Cases43& c : cases43) {
        const std::string body = ListBody(static_cast<uint32_t>(c.list.size()), c.size, c.list);
        runs.push_back({std::string("43: ") + c.what, 43, body, lends(c.lent), false, 0});
    }
    for (const Run& r : runs) {
        SCOPED_TRACE(r.what);
        std::string answers[2];
        int releases = 0;
        for (int lending = 0; lending < 2; ++lending) {
            ostrandtest::ServedPair pair;
            ASSERT_TRUE(pair.Open());
            LendingDriver* driver = new LendingDriver(r.lends, r.direct, lending != 0);
            pair.server.Hold(driver);
            // The answer outgrows the socket's buffer: the peer reads while it is sent.
            std::thread serve([&] {
                pair.server.HandleRpcPrivatePacket(static_cast<int>(r.request), r.body.data(),
                                                   static_cast<int>(r.body.size()));
            });
            Ack a = pair.peer.ReadAck();
            serve.join();
            EXPECT_EQ(r.code, static_cast<int>(a.header.result));
            EXPECT_EQ(8, static_cast<int>(a.header.opcode));
            answers[lending] = std::to_string(a.header.result) + "/" + a.body;
            if (lending != 0) {
                releases = driver->releases;
            }
            pair.server.Destroy();
        }
        EXPECT_TRUE(answers[0] == answers[1]) << "the lent answer differs from the read one";
        EXPECT_EQ(1, releases) << "what was lent goes back once, after the answer";
    }

    // The read answers themselves against the disk's bytes.
    LendingDriver oracle({}, false, false);
    for (const Case& c : cases) {
        if (c.code != 0) {
            continue;
        }
        SCOPED_TRACE(c.what);
        for (uint32_t request : {8u, 43u}) {
            ostrandtest::ServedPair pair;
            ASSERT_TRUE(pair.Open());
            pair.server.Hold(new LendingDriver(lends(c.lent), false, true));
            const std::string body = ListBody(static_cast<uint32_t>(c.list.size()), c.size, c.list);
            std::thread serve([&] {
                pair.server.HandleRpcPrivatePacket(static_cast<int>(request), body.data(),
                                                   static_cast<int>(body.size()));
            });
            Ack a = pair.peer.ReadAck();
            serve.join();
            std::vector<Record> records = ParseClusters(a, static_cast<uint32_t>(c.list.size()), c.size);
            ASSERT_EQ(c.list.size(), records.size());
            for (size_t i = 0; i < records.size(); ++i) {
                const uint64_t k = c.list[i];
                std::vector<char> want(kLendCluster);
                ASSERT_EQ(0, oracle.GetMappedDataByOffset(k * kLendCluster, kLendCluster, want.data()));
                EXPECT_EQ(k, records[i].cluster_num);
                EXPECT_TRUE(records[i].data == std::string(want.data(), want.size())) << "cluster " << k;
            }
            pair.server.Destroy();
        }
    }
}

}  // namespace
