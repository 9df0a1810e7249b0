#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "support/zv_test_log.h"
#include "support/zv_test_support.h"
#include "zv_common/zv_base64.h"

namespace {

using zvtest::RandomBytes;

std::string ToolEncode(const zvtest::TempDir& dir, const std::string& data) {
    zvtest::WriteFile(dir.File("in"), data);
    return zvtest::RunArgv({"base64", "-w0", dir.File("in")}).out;
}

// Bytes as a string, zero bytes included (the string form of Decode stops at one).
std::string BufferDecode(const std::string& text, int capacity, int* ret) {
    std::vector<unsigned char> out(static_cast<size_t>(capacity) + 1, 0xAA);
    int out_len = capacity;
    *ret = ZvBase64::Decode(reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()),
                            out.data(), out_len);
    return std::string(reinterpret_cast<char*>(out.data()), static_cast<size_t>(out_len));
}

TEST(ZvBase64, MatchesTheBase64Tool) {
    zvtest::TempDir dir;
    for (size_t n : {1, 2, 3, 4, 5, 6, 7, 62, 63, 64, 65, 1000, (1 << 20) + 1}) {
        std::string data = RandomBytes(n, static_cast<unsigned>(n));
        std::string want = ToolEncode(dir, data);
        std::string got;
        ASSERT_EQ(ZvBase64::Encode(data, &got), 0) << n;
        EXPECT_EQ(got, want) << n;
        EXPECT_EQ(static_cast<int>(got.size()), ZvBase64::GetBase64EncodeLen(static_cast<int>(n)));

        // Buffer form: text plus a terminating zero.
        std::vector<unsigned char> out(got.size() + 1, 0xAA);
        int out_len = -1;
        ASSERT_EQ(ZvBase64::Encode(reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(n),
                                   out.data(), out_len),
                  0);
        EXPECT_EQ(out_len, static_cast<int>(got.size()));
        EXPECT_EQ(out[got.size()], 0);

        // Decoding the tool's text (wrapped at 76 columns, as base64 prints by default) gives the bytes.
        std::string wrapped = zvtest::RunArgv({"base64", dir.File("in")}).out;
        int ret = 1;
        int cap = ZvBase64::GetBase64DecodeLen(wrapped.data(), static_cast<int>(wrapped.size()));
        EXPECT_EQ(BufferDecode(wrapped, cap, &ret), data) << n;
        EXPECT_EQ(ret, 0);
    }
}

TEST(ZvBase64, LengthsAndPadding) {
    EXPECT_EQ(ZvBase64::GetBase64EncodeLen(0), -1);
    EXPECT_EQ(ZvBase64::GetBase64EncodeLen(-5), -1);
    EXPECT_EQ(ZvBase64::GetBase64EncodeLen(1), 4);
    EXPECT_EQ(ZvBase64::GetBase64EncodeLen(3), 4);
    EXPECT_EQ(ZvBase64::GetBase64EncodeLen(4), 8);
    EXPECT_EQ(ZvBase64::GetBase64EncodeLen(6), 8);
    EXPECT_EQ(ZvBase64::GetBase64EncodeLen(1610612733), 2147483644);
    EXPECT_EQ(ZvBase64::GetBase64EncodeLen(1610612734), -1);  // would overflow an int
    EXPECT_EQ(ZvBase64::GetBase64DecodeLen("QUJD", 4), 3);
    EXPECT_EQ(ZvBase64::GetBase64DecodeLen("QUI=", 4), 2);
    EXPECT_EQ(ZvBase64::GetBase64DecodeLen("QQ==", 4), 1);
    EXPECT_EQ(ZvBase64::GetBase64DecodeLen("=", 1), -1);
    EXPECT_EQ(ZvBase64::GetBase64DecodeLen(nullptr, 4), -1);
    EXPECT_EQ(ZvBase64::GetBase64DecodeLen("QUJD", 0), -1);

    std::string out;
    ASSERT_EQ(ZvBase64::Encode(std::string("A"), &out), 0);
    EXPECT_EQ(out, "QQ==");
    ASSERT_EQ(ZvBase64::Encode(std::string("AB"), &out), 0);
    EXPECT_EQ(out, "QUI=");
    ASSERT_EQ(ZvBase64::Encode(std::string("ABC"), &out), 0);
    EXPECT_EQ(out, "QUJD");
    ASSERT_EQ(ZvBase64::Encode(std::string("a\0b", 3), &out), 0);
    EXPECT_EQ(out, "YQBi");
}

TEST(ZvBase64, BadArguments) {
    std::string out = "keep";
    EXPECT_EQ(ZvBase64::Encode(std::string(), &out), 4);
    EXPECT_EQ(ZvBase64::Encode(std::string("x"), nullptr), 4);
    EXPECT_EQ(ZvBase64::Decode(std::string(), &out), 4);
    EXPECT_EQ(ZvBase64::Decode(std::string("QUJD"), nullptr), 4);
    EXPECT_EQ(out, "keep");
    unsigned char buf[8];
    int len = 5;
    EXPECT_EQ(ZvBase64::Encode(nullptr, 3, buf, len), 4);
    EXPECT_EQ(ZvBase64::Encode(buf, 0, buf, len), 4);
    EXPECT_EQ(ZvBase64::Encode(buf, 3, nullptr, len), 4);
    EXPECT_EQ(ZvBase64::Decode(nullptr, 4, buf, len), -4);
    EXPECT_EQ(ZvBase64::Decode(buf, 0, buf, len), -4);
    EXPECT_EQ(ZvBase64::Decode(buf, 4, nullptr, len), -4);
    EXPECT_EQ(len, 5);
    // Texts under four characters that end in '=' have no decoded size.
    for (const char* text : {"=", "==", "Q="}) {
        EXPECT_EQ(ZvBase64::Decode(std::string(text), &out), 1) << text;
    }
    EXPECT_EQ(out, "keep");
}

TEST(ZvBase64, LenientDecoding) {
    struct Case {
        std::string text;
        std::string bytes;
    };
    const std::vector<Case> cases = {
        {"QUJD", "ABC"},
        {"QU\nJD\r\n", "ABC"},            // line ends skipped
        {" Q U J D ", "ABC"},             // blanks skipped
        {"QUJD-_QUJD", "ABCABC"},         // URL-safe characters are not in the alphabet
        {"QQ", ""},                       // incomplete group dropped
        {"QUJ", ""},
        {"QUI=QUJD", std::string("AB") + "AB"},  // '=' lowers every later group
        {"QQ==QUJDQUJD", "AAA"},          // after two '=' each group yields one byte
        {"AAAA", std::string(3, '\0')},
    };
    for (const Case& c : cases) {
        int ret = 1;
        std::string got = BufferDecode(c.text, 64, &ret);
        EXPECT_EQ(ret, 0) << c.text;
        EXPECT_EQ(got, c.bytes) << c.text;
    }
    // The string form stops at the first zero byte.
    std::string out = "x";
    EXPECT_EQ(ZvBase64::Decode(std::string("AAAA"), &out), 0);
    EXPECT_EQ(out, "");
    EXPECT_EQ(ZvBase64::Decode(std::string("YQBi"), &out), 0);
    EXPECT_EQ(out, "a");
    EXPECT_EQ(ZvBase64::Decode(std::string("QQ"), &out), 0);
    EXPECT_EQ(out, "");
}

TEST(ZvBase64, OverflowingCapacityIsAFailure) {
    // Eight characters and a final '=' get a decoded size of 5, but decode to 6 bytes.
    const std::string text = "QUJDQUJD=";
    int cap = ZvBase64::GetBase64DecodeLen(text.data(), static_cast<int>(text.size()));
    ASSERT_EQ(cap, 5);
    int ret = 0;
    std::string got = BufferDecode(text, cap, &ret);
    EXPECT_EQ(ret, -4);
    EXPECT_EQ(got, "ABC");  // out_len counts what was written, nothing past the capacity
    std::string out = "keep";
    EXPECT_EQ(ZvBase64::Decode(text, &out), 1);
    EXPECT_EQ(out, "keep");
    // Capacity 0 with a whole group.
    BufferDecode("QUJD", 0, &ret);
    EXPECT_EQ(ret, -4);
}

}  // namespace
