#ifndef TESTS_OSTRAND_OSTRAND_TEST_UNANSWERABLE_H
#define TESTS_OSTRAND_OSTRAND_TEST_UNANSWERABLE_H

// Whole native clusters that no answer may carry, and the check that the disk service refuses a
// read of one before any of it is read, its peak memory staying where it was.

#include <gtest/gtest.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "ostrand_test_daemon.h"
#include "support/zv_service_daemon.h"

namespace ostrandtest {

struct UnanswerableCluster {
    const char* name;
    uint32_t native;
    int request;
    std::string body;
    int error_opcode;
};

// One cluster whose one-cluster answer (7) would pass 2^31 - 1 bytes, and a listed cluster (8)
// longer than the record the request reserves.
inline std::vector<UnanswerableCluster> UnanswerableClusters() {
    // The smallest cluster whose one-cluster answer passes the bound: 2^31 - 1 - 27 bytes.
    const uint32_t over = 2147483620u;
    return {
        {"one cluster over the answer's bound", over, 7, U64(0), 7},
        {"one cluster larger than its listed record", 256u * 1024 * 1024, 8, ListBody(64 * 1024, {0}), 8},
    };
}

inline void ExpectAckedWith(const rpctest::Ack& a, int opcode, int result) {
    ASSERT_TRUE(a.ok);
    EXPECT_EQ(opcode, a.header.opcode);
    EXPECT_EQ(result, a.header.result);
}

// `c`, with the case's disk open, sends its read: refused with 4 (as `expect` checks it), the
// daemon's peak within 64 MiB of where it was.
inline void ExpectRefusedBeforeRead(Client* c, pid_t pid, const UnanswerableCluster& k,
                                    void (*expect)(const rpctest::Ack&, int, int) = ExpectAckedWith) {
    Sh("echo 5 > /proc/" + std::to_string(pid) + "/clear_refs");
    const uint64_t idle = zvtest::StatusKib(pid, "VmHWM");
    expect(c->Call(k.request, k.body), k.error_opcode, 4);
    const uint64_t peak = zvtest::StatusKib(pid, "VmHWM");
    EXPECT_LT(peak, idle + 64 * 1024) << "peak " << peak << " KiB, idle " << idle << " KiB";
}

}  // namespace ostrandtest

#endif
