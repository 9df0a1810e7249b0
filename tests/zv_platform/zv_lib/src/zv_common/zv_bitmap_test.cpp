/*
 * Pins down the bitmap's bit order, byte length, return codes and buffer ownership. The layout
 * cases set bits, copy the bytes out through BufferOf and compare them with a hand-written
 * pattern, with a bitmap filled by single sets, or with a packing made in Python. The return codes
 * checked are 0 for success, 2 for a bitmap that holds no buffer, 4 for a bad argument and 6 for a
 * size over the limit. Destroy closes each bitmap's life but leaves it fit for another Init.
 */
#include "zv_common/zv_bitmap.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "support/zv_test_support.h"

namespace {

// GetBitmapBuffer hands the caller a buffer to free, so this copies it into a vector and releases
// it at once. The size comes from GetBytesLen, which makes the spare word part of each comparison.
std::vector<unsigned char> BufferOf(ZvBitmap& bitmap, unsigned long* bits = nullptr) {
    unsigned char* out = nullptr;
    unsigned long count = 0;
    EXPECT_EQ(bitmap.GetBitmapBuffer(&out, &count), 0);
    std::vector<unsigned char> copy(out, out + bitmap.GetBytesLen());
    free(out);
    if (bits != nullptr) {
        *bits = count;
    }
    return copy;
}

TEST(ZvBitmap, ByteLengthCarriesASpareWordAtMultiplesOf64) {
    struct Case {
        unsigned long bits;
        unsigned int bytes;
    };
    // The length is (bits / 64 + 1) * 8: 63 bits give 8 bytes, 64 give 16, and 1000 give (15 + 1)
    // * 8 = 128. Zero bits is checked on the static function alone because Init refuses it.
    const Case cases[] = {{0, 8}, {1, 8}, {63, 8}, {64, 16}, {65, 16}, {127, 16}, {128, 24}, {1000, 128}};
    for (const Case& c : cases) {
        EXPECT_EQ(ZvBitmap::GetBytesLength(c.bits), c.bytes) << c.bits;
        if (c.bits > 0) {
            ZvBitmap b;
            ASSERT_EQ(b.Init(c.bits), 0);
            EXPECT_EQ(b.GetBytesLen(), static_cast<int>(c.bytes));
            b.Destroy();
        }
    }
}

TEST(ZvBitmap, MostSignificantBitFirstAndBounds) {
    ZvBitmap b;
    ASSERT_EQ(b.Init(64), 0);
    EXPECT_EQ(b.Set(0), 0);
    EXPECT_EQ(b.Set(63), 0);
    EXPECT_EQ(b.Set(9), 0);
    EXPECT_EQ(b.Set(64), 4);
    EXPECT_TRUE(b.Test(64)) << "bits beyond the count read as set";
    EXPECT_TRUE(b.Test(0));
    EXPECT_FALSE(b.Test(1));
    unsigned long bits = 0;
    std::vector<unsigned char> buf = BufferOf(b, &bits);
    EXPECT_EQ(bits, 64u);
    ASSERT_EQ(buf.size(), 16u);
    // Bit k lives in byte k / 8 under the mask 0x80 >> (k % 8), so bit 9 is 0x40 in byte 1 and bit
    // 63 is 0x01 in byte 7.
    std::vector<unsigned char> want(16, 0);
    want[0] = 0x80;
    want[1] = 0x40;
    want[7] = 0x01;
    EXPECT_EQ(buf, want) << "the spare word stays zero";
    b.Destroy();

    ZvBitmap le;
    ASSERT_EQ(le.Init(16), 0);
    // Here bit k uses the mask 1 << (k % 8), so bit 15 is 0x80 in byte 1. Both numberings share
    // the same bytes, so bits must be tested with the numbering they were set with.
    EXPECT_EQ(le.LittleEndianSet(0), 0);
    EXPECT_EQ(le.LittleEndianSet(15), 0);
    EXPECT_EQ(le.LittleEndianSet(16), 4);
    EXPECT_TRUE(le.LittleEndianTest(0));
    EXPECT_FALSE(le.LittleEndianTest(1));
    EXPECT_TRUE(le.Test(7)) << "LSB of byte 0 is MSB-first bit 7";
    buf = BufferOf(le);
    EXPECT_EQ(buf[0], 0x01);
    EXPECT_EQ(buf[1], 0x80);
    le.Clear();
    EXPECT_FALSE(le.Test(0));
    EXPECT_EQ(BufferOf(le), std::vector<unsigned char>(8, 0));
    le.Destroy();
}

// A range sets exactly the bits single sets would, whole bytes and ragged ends alike, and
// refuses a range past the count without touching anything.
TEST(ZvBitmap, SetRangeEqualsSingleSets) {
    struct Case {
        unsigned long first;
        unsigned long count;
    };
    // The ranges cover the empty one, pieces inside one byte, a byte crossing (7 and 8), one whole
    // byte, the full map and the last bit. 13+170 mixes all parts: bits 13 to 15, the whole bytes
    // 2 to 21, then bits 176 to 182.
    const Case cases[] = {{0, 0}, {0, 1}, {3, 2}, {5, 3}, {7, 2}, {8, 8}, {0, 200}, {1, 198}, {13, 170}, {199, 1}};
    for (const Case& c : cases) {
        ZvBitmap range;
        ZvBitmap single;
        ASSERT_EQ(range.Init(200), 0);
        ASSERT_EQ(single.Init(200), 0);
        ASSERT_EQ(range.SetRange(c.first, c.count), 0) << c.first << "+" << c.count;
        for (unsigned long b = c.first; b < c.first + c.count; ++b) {
            ASSERT_EQ(single.Set(b), 0);
        }
        EXPECT_EQ(BufferOf(range), BufferOf(single)) << c.first << "+" << c.count;
        range.Destroy();
        single.Destroy();
    }
    ZvBitmap b;
    ASSERT_EQ(b.Init(100), 0);
    EXPECT_EQ(b.SetRange(90, 11), 4);
    // An empty range may start at the count but not beyond it, so 101+0 is refused while 100+0
    // below succeeds.
    EXPECT_EQ(b.SetRange(101, 0), 4);
    // First plus count wraps round to 1 here, so a bound check on the plain sum would let this
    // range through.
    EXPECT_EQ(b.SetRange(~0UL, 2), 4);
    EXPECT_EQ(BufferOf(b), std::vector<unsigned char>(16, 0));
    EXPECT_EQ(b.SetRange(100, 0), 0);
    b.Destroy();
    EXPECT_EQ(b.SetRange(0, 1), 2);
}

// Random bits, checked against an independent packing done by python.
TEST(ZvBitmap, LayoutMatchesPythonPacking) {
    std::mt19937_64 rng(42);
    for (unsigned long bits : {1UL, 63UL, 64UL, 200UL, 4097UL}) {
        ZvBitmap b;
        ASSERT_EQ(b.Init(bits), 0);
        std::set<unsigned long> set_bits;
        // Duplicate draws collapse in the set, so fewer than 40 bits may be set; with bits = 1
        // only bit 0 ever is.
        for (int i = 0; i < 40; ++i) {
            set_bits.insert(rng() % bits);
        }
        std::string list;
        for (unsigned long k : set_bits) {
            ASSERT_EQ(b.Set(k), 0);
            list += std::to_string(k) + ",";
        }
        // Bit k of n becomes 1 << (n - 1 - k) in a big-endian integer, which is then shifted left
        // to fill the words. For n = 1 the shift is 63, giving 80 followed by seven zero bytes.
        std::string script =
            "n=" + std::to_string(bits) + "\nv=0\nfor k in [" + list +
            "]: v |= 1 << (n - 1 - k)\nv <<= (n // 64 + 1) * 64 - n\n"
            "print(v.to_bytes((n // 64 + 1) * 8, 'big').hex())\n";
        zvtest::CommandResult r = zvtest::RunArgv({"python3", "-c", script});
        ASSERT_EQ(r.exit_code, 0) << r.err;
        std::vector<unsigned char> buf = BufferOf(b);
        std::string hex;
        char tmp[3];
        for (unsigned char c : buf) {
            snprintf(tmp, sizeof(tmp), "%02x", c);
            hex += tmp;
        }
        EXPECT_EQ(hex + "\n", r.out) << bits;
        for (unsigned long k = 0; k < bits; ++k) {
            EXPECT_EQ(b.Test(k), set_bits.count(k) == 1) << k;
        }
        b.Destroy();
    }
}

TEST(ZvBitmap, UninitialisedAndDestroyedBitmapsAnswerSetAndRefuseWork) {
    ZvBitmap never;
    EXPECT_TRUE(never.Test(0));
    EXPECT_TRUE(never.LittleEndianTest(12345));
    EXPECT_EQ(never.Set(0), 2);
    EXPECT_EQ(never.LittleEndianSet(0), 2);
    // Both out arguments are valid and non-null, so the 2 can only come from the missing buffer,
    // not from the argument check.
    unsigned char* out = reinterpret_cast<unsigned char*>(&never);
    unsigned long bits = 7;
    EXPECT_EQ(never.GetBitmapBuffer(&out, &bits), 2);
    never.Clear();
    never.Destroy();

    ZvBitmap b;
    ASSERT_EQ(b.Init(10), 0);
    EXPECT_EQ(b.GetBitmapBuffer(nullptr, &bits), 4);
    EXPECT_EQ(b.GetBitmapBuffer(&out, nullptr), 4);
    b.Destroy();
    b.Destroy();  // twice releases once (ASan would catch a double free)
    EXPECT_TRUE(b.Test(3));
    EXPECT_EQ(b.Set(3), 2);
    EXPECT_EQ(b.GetBytesLen(), 8) << "the byte length survives Destroy";
    ASSERT_EQ(b.Init(10), 0) << "a destroyed bitmap can be initialised again";
    EXPECT_FALSE(b.Test(3));
    b.Destroy();
}

TEST(ZvBitmap, InitArgumentsAndLimits) {
    ZvBitmap b;
    EXPECT_EQ(b.Init(0), 4);
    // (2^34 - 64) / 64 + 1 is 2^28 words, or exactly 2^31 bytes, one more than a signed int can
    // hold.
    EXPECT_EQ(b.Init((1UL << 34) - 64), 6) << "byte length would reach 2^31";
    EXPECT_EQ(b.Init(1UL << 40), 6) << "checked before the 32-bit length wraps";
    EXPECT_TRUE(b.Test(0));

    unsigned char src[16];
    for (int i = 0; i < 16; ++i) {
        src[i] = static_cast<unsigned char>(0xA0 + i);
    }
    EXPECT_EQ(b.Init(nullptr, 10), 4);
    EXPECT_EQ(b.Init(src, 0), 4);
    // 70 bits need two words, so all 16 source bytes are copied, including those past bit 69.
    ASSERT_EQ(b.Init(src, 70), 0);
    EXPECT_EQ(BufferOf(b), std::vector<unsigned char>(src, src + 16));
    EXPECT_EQ(b.Set(0), 0);
    EXPECT_EQ(src[0], 0xA0) << "Init(src) works on its own copy";
    b.Destroy();
}

TEST(ZvBitmap, BorrowedBufferIsUsedNotOwned) {
    unsigned char* mine = static_cast<unsigned char*>(calloc(16, 1));
    ZvBitmap b;
    EXPECT_EQ(b.InitByPointer(nullptr, 8, 8), 4);
    EXPECT_EQ(b.InitByPointer(mine, 0, 8), 4);
    // Eight bytes would hold 64 bits, but the required length includes the spare word, so 16 is
    // the least accepted.
    EXPECT_EQ(b.InitByPointer(mine, 64, 8), 4) << "a buffer too short for the bits is refused";
    ASSERT_EQ(b.InitByPointer(mine, 64, 16), 0);
    EXPECT_EQ(b.Set(8), 0);
    EXPECT_EQ(mine[1], 0x80);
    b.Destroy();
    b.Destroy();
    EXPECT_EQ(mine[1], 0x80) << "Destroy leaves the caller's buffer alone";
    free(mine);
}

TEST(ZvBitmap, PlainCopyHandsTheBufferOver) {
    ZvBitmap built;
    ASSERT_EQ(built.Init(100), 0);
    ASSERT_EQ(built.Set(99), 0);
    // Only the receiver is destroyed below; destroying both objects would release one buffer
    // twice.
    ZvBitmap received = built;  // the receiver now owns the buffer
    EXPECT_TRUE(received.Test(99));
    EXPECT_FALSE(received.Test(98));
    EXPECT_EQ(received.GetBytesLen(), 16);
    received.Destroy();
}

}  // namespace
