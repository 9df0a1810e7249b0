/*
 * Compares ZvMd5 and the one-shot ZvUtil::Md5 with md5sum and with fixed digests. A message can go
 * in through the constructor, through Update calls closed by Finish, or through an md5_state_s
 * held by the caller, and each way must give the same digest. The result is read after Finish,
 * which also starts the next message; the constructor that takes data needs no Finish.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "support/zv_test_support.h"
#include "zv_common/zv_md5.h"
#include "zv_common/zv_util.h"

namespace {

// A fixed seed makes the bytes repeatable, so a failing size fails again with the same data.
std::vector<unsigned char> RandomBytes(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::vector<unsigned char> v(n);
    for (auto& b : v) {
        b = static_cast<unsigned char>(gen());
    }
    return v;
}

// md5sum of the bytes, through a file.
std::string Oracle(const zvtest::TempDir& dir, const std::vector<unsigned char>& data) {
    std::string path = dir.File("data");
    zvtest::WriteFile(path, std::string(data.begin(), data.end()));
    return zvtest::Md5sumOf(path);
}

// MD5 works on 64-byte blocks and appends at least one padding byte and an 8-byte length. 55 + 1 +
// 8 = 64 just fits one block, while 56 needs a second; 119 and 120 are the same edge one block
// later.
const size_t kSizes[] = {1, 3, 55, 56, 57, 63, 64, 65, 119, 120, 121, 127, 128, 129, 1000, 4096, 65536 + 13};

TEST(ZvMd5, MatchesMd5sumAroundBlockEdges) {
    zvtest::TempDir dir;
    for (size_t n : kSizes) {
        std::vector<unsigned char> data = RandomBytes(n, static_cast<unsigned>(n));
        std::string want = Oracle(dir, data);
        // A digest is 32 hex digits. Stopping here keeps a failed md5sum run from being taken for
        // a wrong digest.
        ASSERT_EQ(want.size(), 32u);
        EXPECT_EQ(ZvMd5(data.data(), static_cast<int>(n)).Md5String(), want) << n;
        EXPECT_EQ(ZvUtil::Md5(data.data(), static_cast<int>(n)), want) << n;

        // Pieces that straddle block edges.
        ZvMd5 pieces;
        // The piece lengths run 1, 4, 13, 40, 24, 73 and so on, never above 97. The ends fall at
        // 1, 5, 18, 58 and 82, so the fifth piece already crosses the block edge at 64.
        size_t pos = 0, step = 1;
        while (pos < n) {
            size_t take = std::min(step, n - pos);
            pieces.Update(data.data() + pos, static_cast<int>(take));
            pos += take;
            step = step * 3 % 97 + 1;
        }
        pieces.Finish();
        EXPECT_EQ(pieces.Md5String(), want) << n;

        // The portable state operations give the same digest.
        ZvMd5 holder;
        md5_state_s state;
        holder.Md5Init(&state);
        holder.Md5Append(&state, data.data(), static_cast<int>(n / 2));
        // Taking n - n / 2 keeps the odd byte: for n = 1 the first append gets no bytes and this
        // one gets the whole message.
        holder.Md5Append(&state, data.data() + n / 2, static_cast<int>(n - n / 2));
        unsigned char digest[16];
        holder.Md5Finish(&state, digest);
        std::string hex;
        // Two hex digits and the terminating NUL.
        char two[3];
        for (unsigned char b : digest) {
            snprintf(two, sizeof(two), "%02x", b);
            hex += two;
        }
        EXPECT_EQ(hex, want) << n;
    }
}

TEST(ZvMd5, MegabyteBuffers) {
    zvtest::TempDir dir;
    for (size_t n : {size_t(1) << 20, (size_t(3) << 20) + 7}) {
        std::vector<unsigned char> data = RandomBytes(n, 99);
        std::string want = Oracle(dir, data);
        EXPECT_EQ(ZvUtil::Md5(data.data(), static_cast<int>(n)), want);
        ZvMd5 md5;
        // 65537 is one more than a multiple of 64, so each Update starts one byte further into a
        // block than the one before.
        for (size_t pos = 0; pos < n; pos += 65536 + 1) {
            md5.Update(data.data() + pos, static_cast<int>(std::min<size_t>(65536 + 1, n - pos)));
        }
        md5.Finish();
        EXPECT_EQ(md5.Md5String(), want);
    }
    // A zero cluster has the well-known digest.
    std::vector<unsigned char> zeros(1 << 20, 0);
    EXPECT_EQ(ZvUtil::Md5(zeros.data(), static_cast<int>(zeros.size())), "b6d81b360a5672d80c27430f39153e2c");
}

TEST(ZvMd5, EmptyMessagesAndIgnoredInput) {
    const std::string kEmpty = "d41d8cd98f00b204e9800998ecf8427e";
    ZvMd5 md5;
    // Null, zero and negative lengths add nothing and do not spoil the message, so Finish still
    // gives the digest of no bytes.
    md5.Update(nullptr, 10);
    md5.Update(reinterpret_cast<const unsigned char*>("abc"), 0);
    md5.Update(reinterpret_cast<const unsigned char*>("abc"), -1);
    md5.Finish();
    EXPECT_EQ(md5.Md5String(), kEmpty);

    // Finish starts a new message: the second Finish gives the empty digest again.
    md5.Update(reinterpret_cast<const unsigned char*>("abc"), 3);
    md5.Finish();
    EXPECT_EQ(md5.Md5String(), "900150983cd24fb0d6963f7d28e17f72");
    md5.Finish();
    EXPECT_EQ(md5.Md5String(), kEmpty);

    // The one-shot form answers null or empty input with the empty text.
    EXPECT_EQ(ZvUtil::Md5(static_cast<const unsigned char*>(nullptr), 5), "");
    EXPECT_EQ(ZvUtil::Md5("abc", 0), "");
    EXPECT_EQ(ZvUtil::Md5("abc", -3), "");
    EXPECT_EQ(ZvUtil::Md5("abc", 3), "900150983cd24fb0d6963f7d28e17f72");

    unsigned char digest[16] = {};
    ZvMd5 abc(reinterpret_cast<const unsigned char*>("abc"), 3);
    // The data constructor has already finished the message, so the raw digest can be read at
    // once; its first and last bytes match the hex text 90...72.
    abc.GetDigest(digest);
    EXPECT_EQ(digest[0], 0x90);
    EXPECT_EQ(digest[15], 0x72);
    // A null target must be tolerated; returning at all is the check.
    abc.GetDigest(nullptr);
}

TEST(ZvMd5, CopiesCarryTheRunningMessage) {
    ZvMd5 a;
    a.Update(reinterpret_cast<const unsigned char*>("ab"), 2);
    // Both copies are taken in the middle of a block, with "ab" pending. State shared between the
    // objects would mix in the bytes added to the others, and the digests of "abc" and "abx" would
    // come out wrong.
    ZvMd5 b(a);
    ZvMd5 c;
    c = a;
    a.Update(reinterpret_cast<const unsigned char*>("c"), 1);
    b.Update(reinterpret_cast<const unsigned char*>("c"), 1);
    c.Update(reinterpret_cast<const unsigned char*>("x"), 1);
    a.Finish();
    b.Finish();
    c.Finish();
    EXPECT_EQ(a.Md5String(), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(b.Md5String(), a.Md5String());
    EXPECT_EQ(c.Md5String(), ZvUtil::Md5("abx", 3));
}

}  // namespace
