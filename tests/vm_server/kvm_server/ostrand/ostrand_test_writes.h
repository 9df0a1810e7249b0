#ifndef TESTS_OSTRAND_OSTRAND_TEST_WRITES_H
#define TESTS_OSTRAND_OSTRAND_TEST_WRITES_H

// Recovery writes at the end of a target that cannot grow (an RBD image, a logical volume):
// a write that would lose bytes past the end is refused before anything of it is stored, the
// close after it says so, and the zero padding of a last, partial cluster is cut at the end.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ostrand_test_daemon.h"
#include "ostrand_test_opens.h"
#include "support/zv_ceph_cluster.h"

namespace ostrandtest {

// A platform's target: `fresh` lays out a new one holding `old` (of its size, `size` unless a
// test says otherwise) and answers the recovery open of it; `bytes` reads what the last one
// holds (its whole size); `refusal` is the code its storage refuses a write past the end with.
struct EndTarget {
    uint64_t size = 0;
    uint32_t cluster = 0;
    int refusal = 0;
    std::function<OpenRecord(const std::string& old)> fresh;
    std::function<std::string()> bytes;
};

inline std::string RawWrite(uint64_t offset, const std::string& data) {
    return U64(offset) + U32(0) + U32(static_cast<uint32_t>(data.size())) + data;
}

// Writes at the size, across it and wholly past it, in every write form, one recovery each on
// a fresh target; `source` is what a backup of a larger disk holds (random bytes).
inline void ExpectWritesAtTheEndStoredWholeOrRefused(int port, const EndTarget& t, const std::string& source) {
    const uint64_t size = t.size;
    const uint32_t c = t.cluster;
    const uint64_t last = size / c * c;  // the target's last, partial cluster
    ASSERT_NE(0u, size % c) << "the target must end inside a cluster";
    ASSERT_GE(source.size(), last + 2 * c);
    const std::string old = Pattern(size, 77);
    std::string padded = source.substr(last, size - last);
    padded.resize(c, '\0');
    const std::string across = source.substr(last, c);
    const uint64_t past = last + c;
    struct Write {
        uint32_t opcode;
        std::string body;
    };
    struct Stored {
        uint64_t offset;
        std::string bytes;
    };
    struct Case {
        const char* name;
        std::vector<Write> writes;
        bool taken;
        std::vector<Stored> stored;  // what the target holds afterwards over `old`
    };
    const std::string first = source.substr(0, c);
    const std::string tail(size - last, '\0');
    const std::string entries = U64(0x0102030405060708ULL) + U64(0x1112131415161718ULL);
    const Case cases[] = {
        {"inside", {{26, RawWrite(0, first)}}, true, {{0, first}}},
        {"the padded last cluster", {{26, RawWrite(last, padded)}}, true, {{last, padded.substr(0, size - last)}}},
        {"across the end with data past it", {{26, RawWrite(last, across)}}, false, {}},
        {"at the end", {{26, RawWrite(size, source.substr(0, 1024))}}, false, {}},
        {"wholly past the end", {{26, RawWrite(past, source.substr(past, c))}}, false, {}},
        {"zeros across the end", {{28, U64(last) + U32(c)}}, true, {{last, tail}}},
        {"zeros wholly past the end", {{28, U64(past) + U32(c)}}, false, {}},
        {"a list of the padded last cluster and one inside",
         {{27, U32(2) + U32(0) + RawWrite(c, source.substr(c, c)) + RawWrite(last, padded)}},
         true,
         {{c, source.substr(c, c)}, {last, padded.substr(0, size - last)}}},
        {"a list whose second record lies past the end",
         {{27, U32(2) + U32(0) + RawWrite(0, first) + RawWrite(past, source.substr(past, c))}},
         false,
         {}},
        {"a table across the end", {{21, U32(16) + U32(2) + U64(size - 8) + entries}}, false, {}},
        {"a refcount block across the end", {{24, U32(16) + U32(0) + U64(size - 8) + entries}}, false, {}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        const OpenRecord record = t.fresh(old);
        Client client;
        ASSERT_TRUE(client.Connect(port));
        ASSERT_EQ(0, Result(client.Call(2, record.Body())));
        for (const Write& w : k.writes) {
            ExpectAck(client.Call(w.opcode, w.body), static_cast<int>(w.opcode), k.taken ? 0 : t.refusal);
        }
        ExpectAck(client.Call(3), 3, k.taken ? 0 : t.refusal);
        std::string want = old;
        for (const Stored& s : k.stored) {
            want.replace(s.offset, s.bytes.size(), s.bytes);
        }
        const std::string now = t.bytes();
        ASSERT_EQ(size, now.size());
        for (uint64_t at = 0; at < size; at += c) {
            EXPECT_TRUE(now.compare(at, c, want, at, c) == 0) << "cluster " << at / c << " holds the wrong bytes";
        }
    }
}

// A whole restore of a disk of the target's size, its last cluster sent whole with zero
// padding: every answer and the close are 0 and the target holds the disk exactly.
inline void ExpectPaddedRestoreExact(int port, const EndTarget& t) {
    const std::string disk = Pattern(t.size, 78);
    const OpenRecord record = t.fresh(std::string(t.size, '\0'));
    Client client;
    ASSERT_TRUE(client.Connect(port));
    ASSERT_EQ(0, Result(client.Call(2, record.Body())));
    for (uint64_t at = 0; at < t.size; at += t.cluster) {
        std::string piece = disk.substr(at, t.cluster);
        piece.resize(t.cluster, '\0');
        ExpectAck(client.Call(26, RawWrite(at, piece)), 26, 0);
    }
    ExpectAck(client.Call(3), 3, 0);
    EXPECT_TRUE(t.bytes() == disk) << "the restored target differs from the disk";
}

// A whole restore of a disk larger than a target of `target_size` bytes, cluster by cluster in
// order as a backup server sends it, the disk's own last cluster padded: each write that fits
// is answered 0, the first that would lose bytes of the disk and every one after it the
// refusal, the close too, and the target holds the disk up to the last write stored and its
// old bytes after that.
inline void ExpectLargerRestoreRefused(int port, const EndTarget& t, uint64_t target_size, uint64_t disk_size) {
    const uint32_t c = t.cluster;
    const std::string disk = Pattern(disk_size, 79);
    const std::string old = Pattern(target_size, 80);
    const OpenRecord record = t.fresh(old);
    Client client;
    ASSERT_TRUE(client.Connect(port));
    ASSERT_EQ(0, Result(client.Call(2, record.Body())));
    uint64_t stored = 0;
    for (uint64_t at = 0; at < disk_size; at += c) {
        std::string piece = disk.substr(at, c);
        piece.resize(c, '\0');
        const bool fits = stored == at && at + c <= target_size;
        SCOPED_TRACE("the write at " + std::to_string(at));
        ExpectAck(client.Call(26, RawWrite(at, piece)), 26, fits ? 0 : t.refusal);
        stored = fits ? at + c : stored;
    }
    ExpectAck(client.Call(3), 3, t.refusal);
    const std::string now = t.bytes();
    ASSERT_EQ(target_size, now.size());
    EXPECT_TRUE(now.compare(0, stored, disk, 0, stored) == 0) << "the target differs from the disk";
    EXPECT_TRUE(now.compare(stored, target_size - stored, old, stored, target_size - stored) == 0)
        << "a refused write changed the target";
}

// The cases above against a backup of a disk one cluster and 1 KiB larger than the target, and
// whole restores of a disk into targets one cluster (a write at the end) and 1 KiB (a write
// across it) smaller than the disk.
inline void ExpectRestoresAtTheEnd(int port, const EndTarget& t) {
    const uint64_t disk = (t.size / t.cluster + 2) * t.cluster;
    ASSERT_NO_FATAL_FAILURE(ExpectWritesAtTheEndStoredWholeOrRefused(port, t, Pattern(disk, 5)));
    ASSERT_NO_FATAL_FAILURE(ExpectPaddedRestoreExact(port, t));
    for (const uint64_t smaller : {uint64_t(t.cluster), uint64_t(1024)}) {
        SCOPED_TRACE("a target " + std::to_string(smaller) + " bytes smaller than the disk");
        ASSERT_NO_FATAL_FAILURE(ExpectLargerRestoreRefused(port, t, disk - smaller, disk));
    }
}

// A target on the test cluster: each case imports a fresh image, named name(n) for the n-th,
// opened through record(image); a write past its end is 317, as librbd's failure of it.
inline EndTarget RbdEndTarget(zvtest::CephCluster* cluster, uint32_t cluster_size,
                              const std::function<std::string(int)>& name,
                              const std::function<OpenRecord(const std::string&)>& record) {
    struct Made {
        int count = 0;
        std::string image;
    };
    std::shared_ptr<Made> made = std::make_shared<Made>();
    EndTarget t;
    t.cluster = cluster_size;
    t.size = 15 * static_cast<uint64_t>(cluster_size) - 1024;
    t.refusal = 317;
    t.fresh = [=](const std::string& old) {
        made->image = name(made->count++);  // of the size of old
        cluster->Rbd({"rm", zvtest::CephCluster::Pool() + "/" + made->image});
        EXPECT_TRUE(cluster->Import(made->image, old));
        return record(made->image);
    };
    t.bytes = [=] { return cluster->Export(made->image); };
    return t;
}

}  // namespace ostrandtest

#endif
