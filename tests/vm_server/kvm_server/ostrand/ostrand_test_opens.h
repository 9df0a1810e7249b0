#ifndef TESTS_OSTRAND_OSTRAND_TEST_OPENS_H
#define TESTS_OSTRAND_OSTRAND_TEST_OPENS_H

// Steps the platform tests of the disk service share: opening a disk, the bad opens that
// must leave the daemon serving, reading marked clusters back, test data.

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "ostrand_test_daemon.h"

namespace ostrandtest {

// A daemon and a folder of images for a whole test suite; `Suite` is the deriving fixture, so
// each suite holds its own.
template <class Suite>
class DaemonWithImages : public ::testing::Test {
protected:
    // Starts the daemon; set-ups that build images go on after it.
    static void StartDaemon() {
        daemon_ = new Daemon();
        images_ = new zvtest::TempDir();
        ASSERT_TRUE(daemon_->Start()) << daemon_->Err();
    }
    static void TearDownTestSuite() {
        delete daemon_;
        delete images_;
        daemon_ = nullptr;
        images_ = nullptr;
    }

    inline static Daemon* daemon_ = nullptr;
    inline static zvtest::TempDir* images_ = nullptr;
};

// The result of an answer; -1 when none came.
inline int Result(const Ack& a) { return a.ok ? a.header.result : -1; }

// Bytes of a seeded pseudo-random pattern.
inline std::string Pattern(uint64_t size, uint32_t seed) {
    std::mt19937 gen(seed);
    std::string out(size, '\0');
    for (char& c : out) {
        c = static_cast<char>(gen());
    }
    return out;
}

// Connects and opens (request 1); the open must answer `want`.
inline void OpenDisk(Client* c, int port, const OpenRecord& r, int want = 0) {
    ASSERT_TRUE(c->Connect(port));
    Ack a = c->Call(1, r.Body());
    ASSERT_TRUE(a.ok);
    ASSERT_EQ(want, a.header.result) << r.disk_identity;
}

// A bad open (request `opcode`) on a new connection answers `want` (any failure when
// negative); then nothing is open: queries are refused, and the next open on the connection
// works.
inline void ExpectBadOpenServesOn(int port, uint32_t opcode, const OpenRecord& bad, int want, const OpenRecord& good) {
    Client c;
    ASSERT_TRUE(c.Connect(port));
    Ack a = c.Call(opcode, bad.Body());
    ASSERT_TRUE(a.ok);
    if (want < 0) {
        EXPECT_NE(0, a.header.result);
    } else {
        EXPECT_EQ(want, a.header.result);
    }
    EXPECT_NE(0, c.Call(5).header.result);
    Ack again = c.Call(1, good.Body());
    ASSERT_TRUE(again.ok);
    EXPECT_EQ(0, again.header.result);
    EXPECT_EQ(0, c.Call(3).header.result);
}

// Open mode 3 opens nothing: the bitmap and cluster queries answer the open-mode code.
inline void ExpectOpenModeThreeOpensNothing(int port, OpenRecord r) {
    r.open_flag = 3;
    Client c;
    OpenDisk(&c, port, r);
    EXPECT_EQ(3673, c.Call(5).header.result);
    EXPECT_EQ(3673, c.Call(7, U64(0)).header.result);
    EXPECT_EQ(0, c.Call(3).header.result);
}

// The marked clusters read through one request 8, each laid into `out` where it belongs.
inline void ReadMarked(Client* c, uint32_t cluster, const std::vector<uint64_t>& marked, std::string* out) {
    if (marked.empty()) {
        return;
    }
    Ack a = c->Call(8, ListBody(cluster, marked));
    EXPECT_EQ(0, a.header.result);
    size_t at = 8;
    for (uint64_t n : marked) {
        const uint32_t len = zv_wire::GetU32(a.body.data() + at + 12);
        EXPECT_EQ(cluster, len);
        out->replace(n * cluster, len, a.body.substr(at + 16, len));
        at += 16 + len;
    }
}

}  // namespace ostrandtest

#endif
