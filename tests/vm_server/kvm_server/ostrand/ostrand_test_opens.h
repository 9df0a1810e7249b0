#ifndef TESTS_OSTRAND_OSTRAND_TEST_OPENS_H
#define TESTS_OSTRAND_OSTRAND_TEST_OPENS_H

// Steps the platform tests of the disk service share: opening a disk, the bad opens that
// must leave the daemon serving, reading marked clusters back, test data.

#include <gtest/gtest.h>

#include <algorithm>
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
        // A short or failed answer is a test failure, never a read past the answer.
        if (a.body.size() < at + 16) {
            ADD_FAILURE() << "answer ends before the record of cluster " << n;
            return;
        }
        const uint32_t len = zv_wire::GetU32(a.body.data() + at + 12);
        EXPECT_EQ(cluster, len);
        if (a.body.size() < at + 16 + len || n * cluster > out->size()) {
            ADD_FAILURE() << "cluster " << n << ": " << len << " bytes do not fit";
            return;
        }
        out->replace(n * cluster, len, a.body.substr(at + 16, len));
        at += 16 + len;
    }
}

// The reads that go through the driver's byte and digest forms, not its cluster read
// (request 8): request 43 for each of `clusters` (marked and unmarked ones), request 32 for
// `len` bytes at `offset` (off the cluster grid) and request 13 for each of `clusters`, every
// answer checked against `disk`, the bytes an oracle read (past its end the disk is zeros),
// the digests against md5sum. The disk is open for backup in clusters of `cluster`.
inline void ExpectByteAndDigestReads(Client* c, uint32_t cluster, const std::string& disk,
                                     const std::vector<uint64_t>& clusters, uint64_t offset, uint32_t len) {
    auto bytes = [&](uint64_t at, uint64_t n) {
        std::string out = at < disk.size() ? disk.substr(at, n) : std::string();
        out.resize(n, '\0');
        return out;
    };
    zvtest::TempDir tmp;
    for (uint64_t n : clusters) {
        SCOPED_TRACE("cluster " + std::to_string(n));
        Ack data = c->Call(43, ListBody(cluster, {n}));
        ASSERT_EQ(0, Result(data));
        ASSERT_EQ(8u + 16u + cluster, data.body.size());
        EXPECT_EQ(cluster, zv_wire::GetU32(data.body.data() + 8 + 12));
        EXPECT_TRUE(data.body.substr(8 + 16) == bytes(n * cluster, cluster)) << "request 43 differs from the disk";
        ASSERT_TRUE(zvtest::WriteFile(tmp.File("c"), bytes(n * cluster, cluster)));
        Ack md5 = c->Call(13, U64(n));
        ASSERT_EQ(0, Result(md5));
        EXPECT_EQ(zvtest::Md5sumOf(tmp.File("c")), md5.body.substr(0, 32)) << "request 13 differs from md5sum";
    }
    Ack range = c->Call(32, U64(offset) + U32(len));
    ASSERT_EQ(0, Result(range));
    ASSERT_LE(len, range.body.size());
    EXPECT_TRUE(range.body.substr(range.body.size() - len) == bytes(offset, len)) << "request 32 differs from the disk";
}

// The whole-disk bitmaps at requested sizes (37, and 38 against `diff` unless it is empty)
// count the same disk as the native ones (5, 6): ceil(size / R) bits, bit k marked where a
// native cluster sharing its bytes is. `size` is what the native bitmap counts.
inline void ExpectRequestedBitmapsAgreeWithNative(Client* c, uint32_t native, uint64_t size,
                                                  const std::string& diff) {
    for (const bool changed : {false, true}) {
        if (changed && diff.empty()) {
            continue;
        }
        const std::vector<bool> base = AnswerBits(changed ? c->Call(6, diff) : c->Call(5), changed ? 6 : 5);
        ASSERT_EQ((size + native - 1) / native, base.size());
        for (uint64_t r : {uint64_t(native) * 16, uint64_t(native) / 8}) {
            SCOPED_TRACE(std::string(changed ? "changed" : "allocated") + " bits at " + std::to_string(r));
            const uint32_t size_r = static_cast<uint32_t>(r);
            const std::vector<bool> at = changed ? AnswerBits(c->Call(38, U32(size_r) + U32(0) + diff), 6)
                                                 : AnswerBits(c->Call(37, U32(size_r)), 5);
            ASSERT_EQ((size + r - 1) / r, at.size()) << "the requested-size bitmap counts another disk size";
            for (uint64_t k = 0; k < at.size(); ++k) {
                bool want = false;
                for (uint64_t j = k * r / native; j * native < (k + 1) * r && j < base.size(); ++j) {
                    want = want || base[j];
                }
                ASSERT_EQ(want, at[k]) << "bit " << k;
            }
        }
    }
}

// Listed reads in orders a backup server may choose, none of them its bitmap's: every cluster
// backwards, shuffled with repeats, in order with the unmarked ones, and a stretch read again.
// Each list goes out as requests 43 at `cluster` (and 8 when `cluster` is the disk's own size
// and with_8), every record checked against `disk` (zeros past its end). The last answer
// leaves reads ahead in flight for the caller's next request, a close for one.
inline void ExpectListedReadsInAnyOrder(Client* c, uint32_t cluster, bool with_8, const std::string& disk) {
    const uint64_t count = (disk.size() + cluster - 1) / cluster;
    std::vector<uint64_t> every(count);
    for (uint64_t n = 0; n < count; ++n) {
        every[n] = n;
    }
    const std::vector<uint64_t> backwards(every.rbegin(), every.rend());
    std::vector<uint64_t> shuffled = every;
    std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(17));
    shuffled.insert(shuffled.begin() + shuffled.size() / 2, {shuffled[1], shuffled[1], count - 1, 0});
    std::vector<uint64_t> again(every.begin(), every.begin() + count / 2);
    again.insert(again.end(), every.begin() + count / 4, every.end());
    const struct {
        const char* name;
        const std::vector<uint64_t>* order;
        size_t per;
    } cases[] = {{"backwards", &backwards, 7}, {"shuffled with repeats", &shuffled, 16},
                 {"in order with the unmarked", &every, 32}, {"a stretch read again", &again, 24}};
    for (const auto& k : cases) {
        for (uint32_t request : {43u, 8u}) {
            if (request == 8 && !with_8) {
                continue;
            }
            for (size_t first = 0; first < k.order->size(); first += k.per) {
                const std::vector<uint64_t> part(k.order->begin() + first,
                                                 k.order->begin() + std::min(k.order->size(), first + k.per));
                SCOPED_TRACE(std::string(k.name) + ", request " + std::to_string(request) + ", entry " +
                             std::to_string(first));
                Ack a = c->Call(request, ListBody(cluster, part));
                ASSERT_EQ(0, Result(a));
                size_t at = 8;
                for (uint64_t n : part) {
                    ASSERT_GE(a.body.size(), at + 16 + cluster) << "answer ends before the record of cluster " << n;
                    EXPECT_EQ(n, zv_wire::GetU64(a.body.data() + at));
                    ASSERT_EQ(cluster, zv_wire::GetU32(a.body.data() + at + 12));
                    std::string want = n * cluster < disk.size() ? disk.substr(n * cluster, cluster) : std::string();
                    want.resize(cluster, '\0');
                    EXPECT_TRUE(a.body.compare(at + 16, cluster, want) == 0) << "cluster " << n << " differs";
                    at += 16 + cluster;
                }
            }
        }
    }
}

}  // namespace ostrandtest

#endif
