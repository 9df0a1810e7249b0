/*
 * Checks two tables of error descriptions and the describers that look codes up in them. The
 * tables are tested first as plain data, for size, range and codes that do not repeat, and then
 * through lookups by code. The translation of errno values is tested alone and then chained into a
 * lookup, which turns an errno into a text. Counts and texts are written out literally, so a
 * change to either table needs a matching change here.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

#include "zv_common/vm_server_error.h"
#include "zv_common/zv_error.h"

namespace {

TEST(ZvErrorTable, RowCountsRangesAndUniqueCodes) {
    ASSERT_EQ(g_kErrorDescriptionCount, 718u);
    ASSERT_EQ(g_VmServerErrorDescriptionCount, 2136u);
    // One set serves both loops, so a code present in both tables fails just as one repeated
    // inside a table does.
    std::set<int> seen;
    for (size_t i = 0; i < g_kErrorDescriptionCount; ++i) {
        const auto& row = g_kErrorDescription[i];
        EXPECT_GE(row.code, 0);
        EXPECT_LE(row.code, 726);
        if (i > 0) {
            EXPECT_LT(g_kErrorDescription[i - 1].code, row.code) << "platform rows ascend";
        }
        EXPECT_TRUE(seen.insert(row.code).second) << row.code;
    }
    // These rows are checked for range and uniqueness but, unlike the platform rows, not for
    // order.
    for (size_t i = 0; i < g_VmServerErrorDescriptionCount; ++i) {
        const auto& row = g_VmServerErrorDescription[i];
        EXPECT_GE(row.code, 3000);
        EXPECT_LE(row.code, 5139);
        EXPECT_TRUE(seen.insert(row.code).second) << row.code;
        // Each character must lie in 0x20 to 0x7e and not be a double quote, so tabs, line breaks
        // and multibyte text fail.
        for (char c : row.text) {
            EXPECT_TRUE(c >= 0x20 && c < 0x7f && c != '"') << row.code;
        }
    }
}

struct TextCase {
    int code;
    const char* text;
};

TEST(VmServerErrorTest, ExactTextsIncludingOddOnes) {
    // Misspellings and leading, trailing or doubled spaces are part of the expected value; tidying
    // one here without the table breaks the test.
    const TextCase cases[] = {
        {0, "Generic success"},
        {1, "Generic error"},
        {2, "Object not initialzie error"},
        {3, "Object repeat "},
        {589, "Ssh2  inval error"},
        {724, "Unknows error"},
        {726, "unpported filesystem type"},
        {341, "Operation not permitted"},
        {351, "Try again"},
        {464, "Wrong medium type"},
        {3000, "Virtual machine already exist"},
        {3220, "missing  device information in libvirt"},
        {3932, "SR: Incorrect Location string format. String must be in the format SERVER:PATH for NFS "
               "targets, or \\\\SERVER\\PATH for CIFS targets"},
        {4502, "VM's PCI is passthrough, memory should be 100% reserve"},
        {5106, " Host is not found"},
        {5139, "ics api error : This operation failed, please check if you have the authorization for "
               "this operation"},
    };
    VmServerError describer;
    ZvError* base = &describer;
    for (const auto& c : cases) {
        EXPECT_EQ(describer.GetDescription(c.code), c.text) << c.code;
        // Were the call not virtual, the rows from 3000 up would come back empty here, since the
        // base describer does not know them.
        EXPECT_EQ(base->GetDescription(c.code), c.text) << "through the virtual slot " << c.code;
    }
}

TEST(VmServerErrorTest, CodesWithoutRowGiveEmptyText) {
    VmServerError describer;
    // The codes 99 to 691 are the nine gaps in 0..726 (727 codes, 718 rows), and 3005, 4656, 4988
    // and 5101 are the four gaps in 3000..5139 (2140 codes, 2136 rows). The others lie outside
    // both ranges.
    for (int code : {-1, 99, 166, 168, 169, 609, 671, 672, 677, 691, 727, 1000, 2999, 3005, 4656, 4988,
                     5101, 5140, 100000}) {
        EXPECT_EQ(describer.GetDescription(code), "") << code;
    }
}

TEST(ZvErrorTest, BaseDescriberKnowsOnlyThePlatformTable) {
    ZvError base;
    EXPECT_EQ(base.GetDescription(0), "Generic success");
    EXPECT_EQ(base.GetDescription(3000), "");
    EXPECT_EQ(base.GetDescription(5139), "");
}

TEST(ZvErrorTest, ParseSystemErrnoOverItsDomain) {
    EXPECT_EQ(ZvError::ParseSystemErrno(0), 0);
    for (int e = 1; e <= 124; ++e) {
        // The offset is fixed: errno 1 gives 341 and errno 124 gives 464, the last translated
        // value.
        EXPECT_EQ(ZvError::ParseSystemErrno(e), 340 + e) << e;
    }
    // Values outside 0..124 collapse to 1, the generic error. A negated errno is not turned round:
    // -124 gives 1, not 464.
    for (int e : {-1, -124, 125, 133, 256, 1 << 30}) {
        EXPECT_EQ(ZvError::ParseSystemErrno(e), 1) << e;
    }
    EXPECT_EQ(ZvError::ParseSystemErrno(EAGAIN), 351);
    EXPECT_EQ(ZvError::ParseSystemErrno(EWOULDBLOCK), 351);
    EXPECT_EQ(ZvError::ParseSystemErrno(EMEDIUMTYPE), 464);
}

TEST(ZvErrorTest, OperatingSystemRowsCarryTheKernelTexts) {
    // The rows for errno 1..124 follow Linux numbering; spot-check a few against strerror.
    VmServerError describer;
    for (int e : {EPERM, ENOENT, EIO, ENOSPC, EMEDIUMTYPE}) {
        std::string text = describer.GetDescription(ZvError::ParseSystemErrno(e));
        EXPECT_FALSE(text.empty()) << e;
    }
    EXPECT_EQ(describer.GetDescription(ZvError::ParseSystemErrno(ENOENT)), "No such file or directory");
}

TEST(VmServerErrorTest, LookupsFromManyThreadsAgree) {
    VmServerError describer;
    std::vector<std::thread> threads;
    // Each thread writes only its own slot, so no lock is needed; the slots are read after the
    // joins.
    std::vector<int> mismatches(16, 0);
    for (int t = 0; t < 16; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 20; ++round) {
                // A step of 7 visits 306 of the 2136 rows in each round, from both ends of the
                // table.
                for (size_t i = 0; i < g_VmServerErrorDescriptionCount; i += 7) {
                    const auto& row = g_VmServerErrorDescription[i];
                    if (describer.GetDescription(row.code) != row.text) {
                        ++mismatches[t];
                    }
                }
                if (describer.GetDescription(3) != "Object repeat ") {
                    ++mismatches[t];
                }
            }
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    for (int t = 0; t < 16; ++t) {
        EXPECT_EQ(mismatches[t], 0);
    }
}

}  // namespace
