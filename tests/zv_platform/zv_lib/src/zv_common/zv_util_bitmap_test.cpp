#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/zv_test_support.h"
#include "zv_common/zv_bitmap.h"
#include "zv_common/zv_util.h"
#include "zv_log_capture.h"

namespace {

std::set<unsigned long> SetBits(ZvBitmap& b, unsigned long bits) {
    std::set<unsigned long> out;
    for (unsigned long k = 0; k < bits; ++k) {
        if (b.Test(k)) {
            out.insert(k);
        }
    }
    return out;
}

struct ConvertCase {
    unsigned long src_bits;
    std::set<unsigned long> src_set;
    unsigned long dst_bits;
    std::set<unsigned long> want;
};

TEST(ZvUtilConvertBitmap, ReducesCopiesAndSpreads) {
    const ConvertCase cases[] = {
        {10, {0, 3}, 5, {0, 1}},
        {10, {9}, 5, {4}},
        {12, {}, 4, {}},
        {3, {1}, 6, {2, 3}},
        {2, {0, 1}, 6, {0, 1, 2, 3, 4, 5}},
        {4, {0, 2, 3}, 4, {0, 2, 3}},
        {200, {63, 64, 199}, 8, {2, 7}},
        {5, {4}, 320, {256, 257, 258, 259, 260, 261, 262, 263, 264, 265, 266, 267, 268, 269, 270, 271,
                       272, 273, 274, 275, 276, 277, 278, 279, 280, 281, 282, 283, 284, 285, 286, 287,
                       288, 289, 290, 291, 292, 293, 294, 295, 296, 297, 298, 299, 300, 301, 302, 303,
                       304, 305, 306, 307, 308, 309, 310, 311, 312, 313, 314, 315, 316, 317, 318, 319}},
    };
    for (const ConvertCase& c : cases) {
        ZvBitmap src;
        ZvBitmap dst;
        ASSERT_EQ(src.Init(c.src_bits), 0);
        ASSERT_EQ(dst.Init(c.dst_bits), 0);
        for (unsigned long k : c.src_set) {
            ASSERT_EQ(src.Set(k), 0);
        }
        EXPECT_EQ(ZvUtil::ConvertBitmap(c.src_bits, &src, c.dst_bits, &dst), 0);
        EXPECT_EQ(SetBits(dst, c.dst_bits), c.want) << c.src_bits << " -> " << c.dst_bits;
        src.Destroy();
        dst.Destroy();
    }
}

// Random bitmaps against the rule read bit by bit through Test, for sources that hold all their
// bits and for sources shorter than the count they are converted from.
TEST(ZvUtilConvertBitmap, RandomBitmapsFollowTheGroupRule) {
    std::mt19937_64 rng(1234);
    for (int round = 0; round < 300; ++round) {
        unsigned long base = 1 + rng() % 300;
        unsigned long ratio = 1 + rng() % 70;
        bool reduce = rng() % 2 == 0;
        unsigned long src_bits = reduce ? base * ratio : base;
        unsigned long dst_bits = reduce ? base : base * ratio;
        unsigned long own_bits = rng() % 5 == 0 ? 1 + rng() % src_bits : src_bits;
        unsigned int density = static_cast<unsigned int>(rng() % 4);  // none, sparse, half, all
        ZvBitmap src;
        ZvBitmap dst;
        ASSERT_EQ(src.Init(own_bits), 0);
        ASSERT_EQ(dst.Init(dst_bits), 0);
        for (unsigned long k = 0; k < own_bits; ++k) {
            bool on = density == 3 || (density == 1 && rng() % 97 == 0) || (density == 2 && rng() % 2 == 0);
            if (on) {
                src.Set(k);
            }
        }
        unsigned long keep = rng() % dst_bits;
        dst.Set(keep);
        ASSERT_EQ(ZvUtil::ConvertBitmap(src_bits, &src, dst_bits, &dst), 0);
        for (unsigned long i = 0; i < dst_bits; ++i) {
            bool want = i == keep;
            if (reduce) {
                for (unsigned long k = i * ratio; k < (i + 1) * ratio && !want; ++k) {
                    want = src.Test(k);
                }
            } else {
                want = want || src.Test(i / ratio);
            }
            ASSERT_EQ(dst.Test(i), want) << "round " << round << " bit " << i << " of " << src_bits << " -> "
                                         << dst_bits << " own " << own_bits;
        }
        std::vector<unsigned char> buf(dst.GetBytesLen());
        unsigned char* out = nullptr;
        unsigned long bits = 0;
        ASSERT_EQ(dst.GetBitmapBuffer(&out, &bits), 0);
        for (unsigned long b = dst_bits; b < static_cast<unsigned long>(dst.GetBytesLen()) * 8; ++b) {
            ASSERT_EQ(out[b / 8] & (0x80 >> (b % 8)), 0) << "nothing set past the count";
        }
        free(out);
        src.Destroy();
        dst.Destroy();
    }
}

// A one-tebibyte disk of 64 KiB clusters asked for at 4 KiB: 2^24 bits spread to 2^28.
TEST(ZvUtilConvertBitmap, LargeBitmapsConvertWholeWords) {
    const unsigned long native = 1UL << 24;
    ZvBitmap src;
    ZvBitmap dst;
    ASSERT_EQ(src.Init(native), 0);
    ASSERT_EQ(dst.Init(native * 16), 0);
    src.Set(0);
    src.Set(native / 2 + 3);
    src.Set(native - 1);
    ASSERT_EQ(ZvUtil::ConvertBitmap(native, &src, native * 16, &dst), 0);
    EXPECT_TRUE(dst.Test(15));
    EXPECT_FALSE(dst.Test(16));
    EXPECT_TRUE(dst.Test((native / 2 + 3) * 16));
    EXPECT_FALSE(dst.Test((native / 2 + 3) * 16 - 1));
    EXPECT_TRUE(dst.Test(native * 16 - 1));
    ZvBitmap back;
    ASSERT_EQ(back.Init(native / 4), 0);
    ASSERT_EQ(ZvUtil::ConvertBitmap(native * 16, &dst, native / 4, &back), 0);
    EXPECT_EQ(SetBits(back, native / 4), (std::set<unsigned long>{0, (native / 2 + 3) / 4, native / 4 - 1}));
    src.Destroy();
    dst.Destroy();
    back.Destroy();
}

TEST(ZvUtilConvertBitmap, OnlySetsAndReadsMissingSourceBitsAsSet) {
    ZvBitmap never;  // a source that was never initialised answers every bit as set
    ZvBitmap dst;
    ASSERT_EQ(dst.Init(6), 0);
    EXPECT_EQ(ZvUtil::ConvertBitmap(3, &never, 6, &dst), 0);
    EXPECT_EQ(SetBits(dst, 6).size(), 6u);
    dst.Destroy();

    // Bits already in the destination are kept.
    ZvBitmap src;
    ASSERT_EQ(src.Init(4), 0);
    ASSERT_EQ(src.Set(0), 0);
    ASSERT_EQ(dst.Init(4), 0);
    ASSERT_EQ(dst.Set(3), 0);
    EXPECT_EQ(ZvUtil::ConvertBitmap(4, &src, 4, &dst), 0);
    EXPECT_EQ(SetBits(dst, 4), (std::set<unsigned long>{0, 3}));
    dst.Destroy();

    // Counts come from the arguments: bits past the source's own count read as set.
    ASSERT_EQ(dst.Init(8), 0);
    EXPECT_EQ(ZvUtil::ConvertBitmap(8, &src, 8, &dst), 0);
    EXPECT_EQ(SetBits(dst, 8), (std::set<unsigned long>{0, 4, 5, 6, 7}));
    dst.Destroy();
    src.Destroy();
}

TEST(ZvUtilConvertBitmap, CountsThatDoNotDivideAreRefusedAndLogged) {
    zvtest::LogCapture& log = zvtest::LogCapture::Get();
    ZvBitmap src;
    ZvBitmap dst;
    ASSERT_EQ(src.Init(10), 0);
    ASSERT_EQ(src.Set(0), 0);
    ASSERT_EQ(dst.Init(10), 0);

    struct Case {
        unsigned long src_bits;
        unsigned long dst_bits;
        const char* where;
    };
    const Case cases[] = {{10, 3, "src/zv_common/zv_util:3225:ConvertBitmap"},
                          {3, 10, "src/zv_common/zv_util:3253:ConvertBitmap"},
                          {7, 4, "src/zv_common/zv_util:3225:ConvertBitmap"},
                          {6, 9, "src/zv_common/zv_util:3253:ConvertBitmap"}};
    for (const Case& c : cases) {
        size_t mark = log.Mark();
        EXPECT_EQ(ZvUtil::ConvertBitmap(c.src_bits, &src, c.dst_bits, &dst), 498);
        std::vector<std::string> lines = log.LinesSince(mark);
        ASSERT_EQ(lines.size(), 1u);
        std::string want = "[ERROR:498#source/target bitmap size is not divided with no remainder by target/source "
                           "bitmap size]: the source bitmap size and target size invalid, source_size: " +
                           std::to_string(c.src_bits) + ", target_size: " + std::to_string(c.dst_bits) + ". " +
                           c.where;
        EXPECT_NE(lines[0].find(want), std::string::npos) << lines[0];
    }
    EXPECT_TRUE(SetBits(dst, 10).empty()) << "the destination is untouched";
    src.Destroy();
    dst.Destroy();
}

TEST(ZvUtilConvertBitmap, BadArgumentsAndDestinationsThatCannotHoldTheBits) {
    ZvBitmap src;
    ZvBitmap dst;
    ASSERT_EQ(src.Init(4), 0);
    ASSERT_EQ(src.Set(1), 0);
    EXPECT_EQ(ZvUtil::ConvertBitmap(0, &src, 4, &dst), 4);
    EXPECT_EQ(ZvUtil::ConvertBitmap(4, &src, 0, &dst), 4);
    EXPECT_EQ(ZvUtil::ConvertBitmap(4, nullptr, 4, &dst), 4);
    EXPECT_EQ(ZvUtil::ConvertBitmap(4, &src, 4, nullptr), 4);
    // A destination that would silently drop changed clusters is an error, not a success.
    EXPECT_EQ(ZvUtil::ConvertBitmap(4, &src, 8, &dst), 4) << "not initialised";
    ASSERT_EQ(dst.Init(4), 0);
    EXPECT_EQ(ZvUtil::ConvertBitmap(4, &src, 8, &dst), 4) << "too few bits";
    EXPECT_TRUE(SetBits(dst, 4).empty());
    src.Destroy();
    dst.Destroy();
}

TEST(ZvUtilZeroMd5, TenSizesMatchMd5sumOfZeros) {
    for (unsigned int shift = 14; shift <= 23; ++shift) {
        unsigned int size = 1u << shift;
        zvtest::CommandResult r =
            zvtest::RunShell("head -c " + std::to_string(size) + " /dev/zero | md5sum | cut -c1-32");
        ASSERT_EQ(r.exit_code, 0);
        std::string md5 = "unset";
        EXPECT_EQ(ZvUtil::GetDefaultZeroMd5(size, &md5), 0) << size;
        EXPECT_EQ(md5 + "\n", r.out) << size;
    }
    std::string md5;
    EXPECT_EQ(ZvUtil::GetDefaultZeroMd5(65536, &md5), 0);
    EXPECT_EQ(md5, "fcd6bcb56c1689fcef28b57c22475bad");
}

TEST(ZvUtilZeroMd5, OtherSizesAreRefusedAndLeaveTheOutput) {
    for (unsigned int size : {0u, 1u, 4096u, 8192u, 65537u, 98304u, 16777216u, 0x80000000u, 0xFFFFFFFFu}) {
        std::string md5 = "keep";
        EXPECT_EQ(ZvUtil::GetDefaultZeroMd5(size, &md5), 4) << size;
        EXPECT_EQ(md5, "keep");
    }
    EXPECT_EQ(ZvUtil::GetDefaultZeroMd5(65536, nullptr), 4);
}

TEST(ZvUtilZeroMd5, ManyThreadsAtOnceGetTheSameText) {
    std::vector<std::thread> threads;
    std::vector<std::string> got(8);
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&got, t] { ZvUtil::GetDefaultZeroMd5(1u << 22, &got[t]); });
    }
    for (auto& th : threads) {
        th.join();
    }
    for (const std::string& s : got) {
        EXPECT_EQ(s, "b5cfa9d6c8febd618f91ac2843d50a1c");
    }
}

}  // namespace
