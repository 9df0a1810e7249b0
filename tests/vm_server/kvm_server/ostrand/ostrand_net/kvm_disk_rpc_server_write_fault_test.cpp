// Recoveries through the running daemon when the storage gives out: the target lies on a
// small tmpfs mounted in the test's own mount namespace (the daemon inherits it), so writes
// meet ENOSPC part-way. Every write answered 0 must be in the file, every failure answered as
// one, and the close must say so; a connection dropped mid-request writes nothing.

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "../ostrand_test_daemon.h"
#include "../ostrand_test_opens.h"

namespace {

using ostrandtest::Client;
using ostrandtest::OpenRecord;
using ostrandtest::Pattern;
using ostrandtest::Result;
using ostrandtest::U32;
using ostrandtest::U64;

std::string RawRecord(uint64_t offset, const std::string& data) {
    return U64(offset) + U32(0) + U32(static_cast<uint32_t>(data.size())) + data;
}

class KvmDiskRpcServerWriteFaultTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(0, unshare(CLONE_NEWNS)) << strerror(errno);
        ASSERT_EQ(0, mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr)) << strerror(errno);
        dir_ = std::make_unique<zvtest::TempDir>();
        fs_ = dir_->File("fs");
        ASSERT_TRUE(zvtest::RunArgv({"mkdir", fs_}).exit_code == 0);
    }
    void TearDown() override {
        daemon_.reset();
        if (mounted_) {
            umount2(fs_.c_str(), MNT_DETACH);
        }
        dir_.reset();
    }

    // A tmpfs of `kib` KiB at fs_, then the daemon, which sees it.
    void Start(int kib) {
        ASSERT_EQ(0, mount("tmpfs", fs_.c_str(), "tmpfs", 0, ("size=" + std::to_string(kib) + "k").c_str()))
            << strerror(errno);
        mounted_ = true;
        daemon_ = std::make_unique<ostrandtest::Daemon>();
        ASSERT_TRUE(daemon_->Start()) << daemon_->Err();
    }

    void Open(Client* c, const std::string& target, int want = 0) {
        ASSERT_TRUE(c->Connect(daemon_->port));
        OpenRecord r;
        r.disk_identity = target;
        r.open_flag = 2;
        r.snapshot_type = 0;
        ASSERT_EQ(want, Result(c->Call(2, r.Body())));
    }

    std::unique_ptr<zvtest::TempDir> dir_;
    std::string fs_;
    bool mounted_ = false;
    std::unique_ptr<ostrandtest::Daemon> daemon_;
};

struct Stored {
    uint64_t offset;
    std::string bytes;
};

std::string BigEndian64(uint64_t v) {
    std::string out(8, '\0');
    for (int i = 0; i < 8; ++i) {
        out[7 - i] = static_cast<char>((v >> (8 * i)) & 0xff);
    }
    return out;
}

// Writes answered 0 are in the file, a failure is answered as one, and the close after it
// too, whether the storage fills up inside an L2 table, a refcount block, at the start of a
// data cluster or inside one.
TEST_F(KvmDiskRpcServerWriteFaultTest, WritesOnAFullFileSystemAreStoredOrAnsweredAsFailures) {
    ASSERT_NO_FATAL_FAILURE(Start(4096));
    const std::string target = fs_ + "/target.img";
    const uint32_t c = 65536;
    const std::string data = Pattern(8 * c, 3);
    struct Write {
        uint32_t opcode;
        std::string body;
        std::vector<Stored> stores;  // what an answer of 0 must have stored
    };
    std::vector<Write> writes;
    std::string entries;
    std::string table;
    for (uint64_t i = 0; i < 1024; ++i) {
        entries += U64(0x8000000000000000ULL | (i + 3) * c);
        table += BigEndian64(0x8000000000000000ULL | (i + 3) * c);
    }
    writes.push_back({21, U32(8192) + U32(1024) + U64(0) + entries, {{0, table}}});
    const std::string block = Pattern(8192, 4);
    writes.push_back({24, U32(8192) + U32(0) + U64(8192) + block, {{8192, block}}});
    for (uint64_t k = 0; k < 6; ++k) {
        // Out of order, each a whole cluster, then a zero range, then a batch of two.
        const uint64_t at = (1 + (k * 5) % 6) * c;
        writes.push_back({26, RawRecord(at, data.substr(at, c)), {{at, data.substr(at, c)}}});
    }
    writes.push_back({28, U64(7 * c) + U32(c), {{7 * c, std::string(c, '\0')}}});
    writes.push_back({27, U32(2) + U32(0) + RawRecord(8 * c, data.substr(0, c)) + RawRecord(9 * c, data.substr(c, c)),
                      {{8 * c, data.substr(0, c)}, {9 * c, data.substr(c, c)}}});
    for (const int kib : {4, 12, 272, 200}) {
        SCOPED_TRACE(std::to_string(kib) + " KiB");
        ASSERT_TRUE(zvtest::WriteFile(target, ""));
        ASSERT_EQ(0, mount("tmpfs", fs_.c_str(), "tmpfs", MS_REMOUNT, ("size=" + std::to_string(kib) + "k").c_str()))
            << strerror(errno);
        Client client;
        ASSERT_NO_FATAL_FAILURE(Open(&client, target));
        int first_failure = 0;
        std::vector<Stored> acked;
        for (const Write& w : writes) {
            const int r = Result(client.Call(w.opcode, w.body));
            ASSERT_NE(-1, r) << "no answer to " << w.opcode;
            if (r == 0) {
                acked.insert(acked.end(), w.stores.begin(), w.stores.end());
            } else if (first_failure == 0) {
                first_failure = r;
            }
        }
        EXPECT_NE(0, first_failure) << "the file system cannot hold them all";
        EXPECT_EQ(first_failure, Result(client.Call(3)));
        const std::string now = zvtest::ReadFile(target);
        for (const Stored& s : acked) {
            EXPECT_TRUE(now.size() >= s.offset + s.bytes.size() && now.compare(s.offset, s.bytes.size(), s.bytes) == 0)
                << "a write answered 0 at " << s.offset << " is not in the file";
        }
        ASSERT_EQ(0, unlink(target.c_str()));
        ASSERT_EQ(0, mount("tmpfs", fs_.c_str(), "tmpfs", MS_REMOUNT, "size=4096k")) << strerror(errno);
    }
}

// A request cut off in its body is never written, on its own or in a batch.
TEST_F(KvmDiskRpcServerWriteFaultTest, AConnectionDroppedMidRequestWritesNothing) {
    ASSERT_NO_FATAL_FAILURE(Start(4096));
    const std::string target = fs_ + "/target.img";
    const std::string old = Pattern(1 << 20, 9);
    ASSERT_TRUE(zvtest::WriteFile(target, old));
    const std::string data = Pattern(1 << 20, 10);
    const std::string bodies[] = {
        RawRecord(0, data.substr(0, 65536)),
        U32(2) + U32(0) + RawRecord(0, data.substr(0, 65536)) + RawRecord(65536, data.substr(65536, 65536)),
        U32(16) + U32(2) + U64(4096) + U64(1) + U64(2),
    };
    const uint32_t opcodes[] = {26, 27, 21};
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(opcodes[i]);
        Client client;
        ASSERT_NO_FATAL_FAILURE(Open(&client, target));
        const std::string frame = rpctest::Request(2, opcodes[i], bodies[i]);
        ASSERT_TRUE(client.peer.Write(frame.substr(0, frame.size() - 5)));
        client.peer.Close();
    }
    ASSERT_TRUE(daemon_->WaitReaped());
    EXPECT_TRUE(zvtest::ReadFile(target) == old) << "a cut request changed the target";
    // The daemon goes on serving.
    Client after;
    ASSERT_NO_FATAL_FAILURE(Open(&after, target));
    ostrandtest::ExpectAck(after.Call(26, RawRecord(0, "abc")), 26, 0);
    ostrandtest::ExpectAck(after.Call(3), 3, 0);
}

// A recovery open reads nothing of the image, so it has no header to answer: request 4 is
// refused, also after the header was written, and the writes go on.
TEST_F(KvmDiskRpcServerWriteFaultTest, AHeaderReadOnARecoveryOpenIsRefused) {
    ASSERT_NO_FATAL_FAILURE(Start(4096));
    const std::string target = fs_ + "/target.qcow2";
    ASSERT_EQ(0, zvtest::RunArgv({"qemu-img", "create", "-q", "-f", "qcow2", target, "1M"}).exit_code);
    const std::string before = zvtest::ReadFile(target);
    Client client;
    ASSERT_NO_FATAL_FAILURE(Open(&client, target));
    ostrandtest::ExpectAck(client.Call(4), 4, 3673);
    ostrandtest::ExpectAck(client.Call(26, RawRecord(1 << 20, "data")), 26, 0);
    ostrandtest::ExpectAck(client.Call(4), 4, 3673);
    ostrandtest::ExpectAck(client.Call(3), 3, 0);
    EXPECT_TRUE(zvtest::ReadFile(target).substr(0, before.size()) == before);
    // A backup open of the same image answers its header.
    Client backup;
    OpenRecord r;
    r.disk_identity = target;
    ASSERT_NO_FATAL_FAILURE(ostrandtest::OpenDisk(&backup, daemon_->port, r));
    rpctest::Ack header = backup.Call(4);
    ASSERT_EQ(0, Result(header));
    ASSERT_EQ(104u, header.body.size());
    EXPECT_EQ(std::string("\xfbIFQ", 4), header.body.substr(0, 4));
    ostrandtest::ExpectAck(backup.Call(3), 3, 0);
}

}  // namespace
