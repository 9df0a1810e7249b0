/*
 * Pins down the results of ZvUtil's number, string, path, coding, memory, formatting, shell and
 * sleep helpers, including what they return for refused input. Most tests compare with fixed
 * literals. The number, capacity and URL tests also build one input line per sample, keep the
 * library's answers in the same order, and compare the whole list with what python3 prints. The
 * random samples come from fixed seeds, so a failing value turns up again on the next run.
 */
#include <gtest/gtest.h>

#include <cfloat>
#include <chrono>
#include <climits>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "support/zv_test_support.h"
#include "support/zv_test_text.h"
#include "zv_common/zv_util.h"

namespace {

// Runs a python3 script that reads one item per input line and prints one answer per line.
std::vector<std::string> PythonLines(const std::string& script, const std::string& input) {
    // The script travels as one argv element, so it needs no shell quoting. A failed run is only
    // recorded here, because gtest's fatal assertions cannot be used in a function that returns a
    // value; the caller goes on to compare whatever was printed.
    zvtest::CommandResult r = zvtest::RunArgv({"python3", "-c", script}, input);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return zvtest::Lines(r.out);
}

using zvtest::Hex;

enum SampleOpcode { SAMPLE_OPCODE_A = 6, SAMPLE_OPCODE_B = 11 };

TEST(ZvUtilNumbers, NumToStrMatchesPython) {
    std::mt19937_64 rng(7);
    std::vector<long> longs = {0, -5, 1, LONG_MAX, LONG_MIN, INT_MAX, INT_MIN};
    std::vector<unsigned long> ulongs = {0, ULONG_MAX, 1UL << 63};
    for (int i = 0; i < 50; ++i) {
        longs.push_back(static_cast<long>(rng()));
        // The growing shift spreads the samples over magnitudes: i = 0 keeps all 64 bits, i = 49
        // leaves at most 15.
        ulongs.push_back(rng() >> (i % 64));
    }
    std::string input;
    std::vector<std::string> ours;
    for (long v : longs) {
        input += std::to_string(v) + "\n";
        ours.push_back(ZvUtil::NumToStr(v));
        // The int overload is tried only where the cast keeps the value; INT_MAX and INT_MIN are
        // in the list so that both ends of that range are reached.
        if (v >= INT_MIN && v <= INT_MAX) {
            EXPECT_EQ(ZvUtil::NumToStr(static_cast<int>(v)), ours.back());
        }
    }
    for (unsigned long v : ulongs) {
        input += std::to_string(v) + "\n";
        ours.push_back(ZvUtil::NumToStr(v));
    }
    std::vector<std::string> theirs =
        PythonLines("import sys\nfor l in sys.stdin: print(str(int(l)))", input);
    EXPECT_EQ(ours, theirs);

    EXPECT_EQ(ZvUtil::NumToStr(-5), "-5");
    EXPECT_EQ(ZvUtil::NumToStr(ULONG_MAX), "18446744073709551615");
    EXPECT_EQ(ZvUtil::NumToStr(static_cast<unsigned short>(65535)), "65535");
    EXPECT_EQ(ZvUtil::NumToStr(4294967295u), "4294967295");
    EXPECT_EQ(ZvUtil::NumToStr(SAMPLE_OPCODE_B), "11") << "an enumeration prints as its integer";
}

// The expected values follow formatted stream input: leading white space is skipped, reading stops
// at the first character that does not fit, and nothing readable gives 0. So "12abc" gives 12, and
// "0x1F" stops at the x and gives 0. A number too large for the type is clamped to its nearest
// limit instead of wrapping, as 99999999999 to INT_MAX.
TEST(ZvUtilNumbers, StrToNumReadsLikeAStream) {
    struct IntCase {
        const char* text;
        int want;
    };
    const IntCase ints[] = {
        {"", 0},           {"   ", 0},         {"abc", 0},         {" 42", 42},
        {"+7", 7},         {"\t\n-13", -13},   {"12abc", 12},      {"3.9", 3},
        {"0x1F", 0},       {"1,000", 1},       {"007", 7},         {"99999999999", INT_MAX},
        {"-99999999999", INT_MIN},            {"2147483647", INT_MAX}, {"-2147483648", INT_MIN},
    };
    for (const auto& c : ints) {
        EXPECT_EQ(ZvUtil::StrToNum<int>(c.text), c.want) << "'" << c.text << "'";
    }
    // A minus sign is accepted for unsigned types and wraps modulo 2^32, so -1 becomes 4294967295.
    // The next line reaches the same number by another route, the clamp.
    EXPECT_EQ(ZvUtil::StrToNum<unsigned int>("-1"), 4294967295u);
    EXPECT_EQ(ZvUtil::StrToNum<unsigned int>("99999999999"), UINT_MAX);
    EXPECT_EQ(ZvUtil::StrToNum<unsigned int>("abc"), 0u);
    EXPECT_EQ(ZvUtil::StrToNum<long>("9223372036854775808"), LONG_MAX);
    EXPECT_EQ(ZvUtil::StrToNum<long>("-9223372036854775809"), LONG_MIN);
    EXPECT_EQ(ZvUtil::StrToNum<long>("8589934592"), 8589934592L);
    EXPECT_EQ(ZvUtil::StrToNum<unsigned long>("18446744073709551616"), ULONG_MAX);
    EXPECT_EQ(ZvUtil::StrToNum<unsigned long>("18446744073709551615"), ULONG_MAX);
    EXPECT_DOUBLE_EQ(ZvUtil::StrToNum<double>("1e3"), 1000.0);
    EXPECT_DOUBLE_EQ(ZvUtil::StrToNum<double>("3.9"), 3.9);
    // The space is skipped, the exponent is read as part of the number, and the x ends it: -2.5
    // times 0.1 is -0.25.
    EXPECT_DOUBLE_EQ(ZvUtil::StrToNum<double>(" -2.5E-1x"), -0.25);
    // Overflow gives the largest finite double, not infinity, hence the exact comparison.
    EXPECT_EQ(ZvUtil::StrToNum<double>("1e999"), DBL_MAX);
    EXPECT_EQ(ZvUtil::StrToNum<double>("-1e999"), -DBL_MAX);
    EXPECT_EQ(ZvUtil::StrToNum<double>("x"), 0.0);
}

TEST(ZvUtilNumbers, CapacityTextsMatchPython) {
    // The fixed values sit on both sides of unit steps: 1023 stays in B while 1024 is already 1.00
    // KB.
    std::vector<long> values = {0, 1, 1023, 1024, 1536, 1048575, 1048576, 1073741824, 1099511627776L,
                                LONG_MAX, -1, -4096, 5368709120L, 1125899906842624L, 1152921504606846976L};
    std::mt19937_64 rng(3);
    for (int i = 0; i < 40; ++i) {
        // Shifting by at least one bit clears the top bit, so these samples stay non-negative
        // after the cast.
        values.push_back(static_cast<long>(rng() >> (i % 63 + 1)));
    }
    std::string input;
    std::vector<std::string> ours;
    for (long v : values) {
        input += std::to_string(v) + "\n";
        ours.push_back(ZvUtil::GetCapacityFromBytes(v));
    }
    // The reference converts to floating point before dividing, and stops at index 6 so that the
    // largest values stay in EB.
    std::vector<std::string> theirs = PythonLines(
        "import sys\n"
        "units=['B','KB','MB','GB','TB','PB','EB']\n"
        "for l in sys.stdin:\n"
        "  x=float(int(l)); i=0\n"
        "  while x>=1024 and i<6:\n"
        "    x/=1024; i+=1\n"
        "  print('%.2f %s'%(x,units[i]))\n",
        input);
    EXPECT_EQ(ours, theirs);
    // The unit is chosen before rounding: 1048575 / 1024 is about 1023.999, still below 1024, so
    // it stays in KB and two decimals round it up to 1024.00.
    EXPECT_EQ(ZvUtil::GetCapacityFromBytes(1048575), "1024.00 KB");
    // LONG_MAX becomes 2^63 as a double, and 2^63 / 2^60 is exactly 8.
    EXPECT_EQ(ZvUtil::GetCapacityFromBytes(LONG_MAX), "8.00 EB");
    // A negative count is below 1024 from the start, so it is never scaled; -4096 likewise prints
    // in plain bytes.
    EXPECT_EQ(ZvUtil::GetCapacityFromBytes(-1), "-1.00 B");
}

TEST(ZvUtilStrings, SplitStringByPattern) {
    struct Case {
        const char* text;
        const char* pattern;
        std::vector<std::string> want;
    };
    // For narrow strings an empty piece at the start or in the middle becomes a single space,
    // while an empty piece after the last separator is dropped. So "," alone gives one " ". The
    // pattern is matched literally, as the "." row shows.
    const Case cases[] = {
        {"a,b", ",", {"a", "b"}},
        {"a,,b", ",", {"a", " ", "b"}},
        {",a", ",", {" ", "a"}},
        {"a,b,", ",", {"a", "b"}},
        {",", ",", {" "}},
        {"abc", ",", {"abc"}},
        {"a::b:c", "::", {"a", "b:c"}},
        {"a.b", ".", {"a", "b"}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> pieces;
        EXPECT_TRUE(ZvUtil::SplitStringByPattern(c.text, c.pattern, pieces));
        EXPECT_EQ(pieces, c.want) << c.text;
    }
    // The vector starts with an entry so that the two refused calls, empty text and empty pattern,
    // can be seen to leave it alone.
    std::vector<std::string> kept = {"old"};
    EXPECT_FALSE(ZvUtil::SplitStringByPattern("", ",", kept));
    EXPECT_FALSE(ZvUtil::SplitStringByPattern("a,b", "", kept));
    EXPECT_EQ(kept, std::vector<std::string>{"old"});
    EXPECT_TRUE(ZvUtil::SplitStringByPattern("x,y", ",", kept));
    EXPECT_EQ(kept, (std::vector<std::string>{"old", "x", "y"})) << "appends, never clears";

    std::vector<std::wstring> wide;
    // The wide form treats empty pieces differently: it drops them wherever they stand, so ",c,"
    // adds just "c".
    EXPECT_TRUE(ZvUtil::SplitStringByPattern(std::wstring(L"a,,b"), std::wstring(L","), wide));
    EXPECT_TRUE(ZvUtil::SplitStringByPattern(std::wstring(L",c,"), std::wstring(L","), wide));
    EXPECT_EQ(wide, (std::vector<std::wstring>{L"a", L"b", L"c"}));
    EXPECT_FALSE(ZvUtil::SplitStringByPattern(std::wstring(), std::wstring(L","), wide));
}

TEST(ZvUtilStrings, GetPatternNum) {
    int count = 99;
    // The search moves on by one character after a hit, so "aa" is found at 0, 1 and 2. Skipping
    // past each hit would give 2.
    EXPECT_EQ(ZvUtil::GetPatternNum("aaaa", "aa", &count), 0);
    EXPECT_EQ(count, 3) << "overlapping hits count";
    EXPECT_EQ(ZvUtil::GetPatternNum("open %s at %s", "%s", &count), 0);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(ZvUtil::GetPatternNum("", "a", &count), 4);
    EXPECT_EQ(count, 0);
    // The count starts at 5 to show that a refused call still resets it to 0.
    count = 5;
    EXPECT_EQ(ZvUtil::GetPatternNum("a", "", &count), 4);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(ZvUtil::GetPatternNum("a", "a", nullptr), 4);
}

TEST(ZvUtilPaths, BaseNameAndDirName) {
    struct Case {
        std::string path;
        std::string base;
        std::string dir;
    };
    // Trailing separators are dropped before the last one is looked for, and a backslash counts as
    // a separator too. "a//b//" is thus cut to "a//b", whose base is "b"; the whole run of slashes
    // before it goes as well, leaving "a". A path without a directory part gives ".", and one made
    // only of slashes gives "/".
    const Case cases[] = {
        {"", "", ""},
        {"/", "/", "/"},
        {"///", "/", "/"},
        {"abc", "abc", "."},
        {"a/", "a", "."},
        {"/a", "a", "/"},
        {"/a/", "a", "/"},
        {"//a", "a", "/"},
        {"\\a", "a", "\\"},
        {"/a/b", "b", "/a"},
        {"/a/b/", "b", "/a"},
        {"a/b", "b", "a"},
        {"a//b//", "b", "a"},
        {"a/b\\c.txt", "c.txt", "a/b"},
        {"C:\\dir\\", "dir", "C:"},
        {"/usr/lib/x.so", "x.so", "/usr/lib"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ZvUtil::BaseName(c.path), c.base) << "BaseName(" << c.path << ")";
        EXPECT_EQ(ZvUtil::DirName(c.path), c.dir) << "DirName(" << c.path << ")";
    }
    // No fixed buffer: a long path keeps working.
    std::string deep;
    // The 400 parts add up to 2690 characters.
    for (int i = 0; i < 400; ++i) {
        deep += "/dir" + std::to_string(i);
    }
    EXPECT_EQ(ZvUtil::BaseName(deep + "/leaf"), "leaf");
    EXPECT_EQ(ZvUtil::DirName(deep + "/leaf"), deep);
}

TEST(ZvUtilPaths, SlashHelpers) {
    EXPECT_EQ(ZvUtil::EraseRightSlash("///"), "");
    // Both kinds of slash are stripped from the end, and a path of slashes alone becomes empty,
    // where DirName would keep "/".
    EXPECT_EQ(ZvUtil::EraseRightSlash("/a/b/\\/"), "/a/b");
    EXPECT_EQ(ZvUtil::EraseRepeatSlash("a//b///c/"), "a/b/c/");
    // Only forward slashes are collapsed; doubled backslashes stay.
    EXPECT_EQ(ZvUtil::EraseRepeatSlash("a\\\\b"), "a\\\\b");
    EXPECT_EQ(ZvUtil::BackslashToSlash("a\\b\\c"), "a/b/c");
    EXPECT_EQ(ZvUtil::SlashToBackslash("a/b/c"), "a\\b\\c");
}

TEST(ZvUtilStrings, FiltersCaseAndReplace) {
    EXPECT_EQ(ZvUtil::EraseLineBreak("a\r\nb\nc\r"), "abc");
    // Only the space character is removed. Tabs survive here and in Trim, which is why "\ta \t"
    // comes back unchanged.
    EXPECT_EQ(ZvUtil::EraseSpace(" a\tb c "), "a\tbc");
    EXPECT_EQ(ZvUtil::EraseLineBreakAndSpace(" a \r\n b\t"), "ab\t");
    EXPECT_EQ(ZvUtil::EraseBrackets("[a][b]c"), "abc");
    EXPECT_EQ(ZvUtil::Trim("  a b  "), "a b");
    EXPECT_EQ(ZvUtil::Trim("\ta \t"), "\ta \t");
    EXPECT_EQ(ZvUtil::Trim("    "), "");
    // Bytes outside ASCII pass through both case conversions untouched.
    EXPECT_EQ(ZvUtil::ToUpper("abc-XYZ-\xe9"), "ABC-XYZ-\xe9");
    EXPECT_EQ(ZvUtil::ToLower("ABC-xyz-\xc9"), "abc-xyz-\xc9");
    // Inserted text is not searched again: each of the three letters becomes two, which makes six.
    // Rescanning would never end, as the replacement contains the pattern.
    EXPECT_EQ(ZvUtil::ReplaceStringAllDistinct("aaa", "a", "aa"), "aaaaaa");
    EXPECT_EQ(ZvUtil::ReplaceStringAllDistinct("x.y.z", ".", "::"), "x::y::z");
    EXPECT_EQ(ZvUtil::ReplaceStringAllDistinct("abc", "", "q"), "abc");
    std::string out;
    EXPECT_EQ(ZvUtil::HandleTimepointTime("2019-03-07 14:05:09", &out), 0);
    EXPECT_EQ(out, "20190307140509");
    // The explicit length keeps the zero byte inside the string; code that stopped at it would
    // lose the "b c" part.
    std::string with_nul("a\0b c", 5);
    EXPECT_EQ(ZvUtil::EraseSpace(with_nul), std::string("a\0bc", 4));
}

TEST(ZvUtilStrings, HexAndUrlCodingMatchPython) {
    EXPECT_EQ(ZvUtil::ToHex(0), '0');
    EXPECT_EQ(ZvUtil::ToHex(9), '9');
    EXPECT_EQ(ZvUtil::ToHex(10), 'A');
    EXPECT_EQ(ZvUtil::ToHex(15), 'F');
    // Letters past F keep counting, so G gives 16, and '!' gives 0. The result alone therefore
    // does not prove that the character was a hex digit.
    EXPECT_EQ(ZvUtil::FromHex('G'), 16);
    EXPECT_EQ(ZvUtil::FromHex('f'), 15);
    EXPECT_EQ(ZvUtil::FromHex('!'), 0);

    std::mt19937 rng(11);
    std::vector<std::string> samples = {"a b&c", "~x y", "", "/path/with spaces?q=1", "\xff\x80\x01"};
    for (int i = 0; i < 30; ++i) {
        std::string s;
        for (int j = 0; j < 12; ++j) {
            s += static_cast<char>(rng() % 256);
        }
        samples.push_back(s);
    }
    std::string input;
    std::vector<std::string> ours;
    for (const auto& s : samples) {
        // Samples can contain line breaks and zero bytes, so they go to Python as hex to keep one
        // sample on one line.
        input += Hex(s) + "\n";
        std::string enc = ZvUtil::UrlEncode(s);
        ours.push_back(enc);
        EXPECT_EQ(ZvUtil::UrlDecode(enc), s);
    }
    // With nothing exempted, quote_plus escapes the slash as well and writes a space as a plus
    // sign.
    std::vector<std::string> theirs = PythonLines(
        "import sys, urllib.parse\n"
        "for l in sys.stdin: print(urllib.parse.quote_plus(bytes.fromhex(l.strip()), safe=''))\n",
        input);
    EXPECT_EQ(ours, theirs);
    EXPECT_EQ(ZvUtil::UrlEncode("a b&c"), "a+b%26c");
    EXPECT_EQ(ZvUtil::UrlEncode("~x y"), "~x+y");
    EXPECT_EQ(ZvUtil::UrlDecode("%41%42"), "AB");
    EXPECT_EQ(ZvUtil::UrlDecode("a+b"), "a b");
    // An escape cut short empties the whole result: the leading "a" is lost too, not just the
    // broken tail.
    EXPECT_EQ(ZvUtil::UrlDecode("a%4"), "");
    EXPECT_EQ(ZvUtil::UrlDecode("%"), "");
    EXPECT_EQ(ZvUtil::UrlDecode("%4a"), "J");
}

TEST(ZvUtilMemory, MallocFreeAndCompare) {
    // A non-null marker that is never dereferenced; it shows that a zero size is refused without
    // touching the output pointer.
    char* sentinel = reinterpret_cast<char*>(0x1);
    char* out = sentinel;
    EXPECT_EQ(ZvUtil::Malloc(0, &out), 4);
    EXPECT_EQ(out, sentinel);
    EXPECT_EQ(ZvUtil::Malloc(16, nullptr), 4);
    // A negative size has its own code, and unlike a zero size it sets the output to null.
    EXPECT_EQ(ZvUtil::Malloc(-8, &out), 6);
    EXPECT_EQ(out, nullptr);
    // 4099 is three more than a multiple of eight, so the zero check also covers an odd tail.
    ASSERT_EQ(ZvUtil::Malloc(4099, &out), 0);
    ASSERT_NE(out, nullptr);
    EXPECT_TRUE(ZvUtil::IsZero(reinterpret_cast<unsigned char*>(out), 4099));
    ZvUtil::Free(out);
    ZvUtil::Free(nullptr);

    // Every length and misalignment against a byte-by-byte reference.
    std::vector<unsigned char> a(64, 0);
    std::vector<unsigned char> b(64, 0);
    // Offsets 0 to 7 give every alignment within an eight-byte word, and lengths up to 40 cover
    // short runs as well as several words. The furthest byte touched is index 46, inside the 64.
    for (int offset = 0; offset < 8; ++offset) {
        for (int len = 0; len <= 40; ++len) {
            EXPECT_TRUE(ZvUtil::IsZero(a.data() + offset, len));
            EXPECT_TRUE(ZvUtil::MemCmp(a.data() + offset, b.data() + offset, len));
            for (int pos = 0; pos < len; ++pos) {
                // One bit is set at each position in turn and cleared again below, so that each
                // round starts from all zeros.
                a[offset + pos] = 0x40;
                EXPECT_FALSE(ZvUtil::IsZero(a.data() + offset, len)) << offset << " " << len << " " << pos;
                EXPECT_FALSE(ZvUtil::MemCmp(a.data() + offset, b.data() + offset, len));
                a[offset + pos] = 0;
            }
        }
    }
    // With no bytes to look at the answer is true, and the null pointer is not read. Negative
    // lengths count as empty.
    EXPECT_TRUE(ZvUtil::IsZero(nullptr, 0));
    EXPECT_TRUE(ZvUtil::IsZero(a.data(), -3));
    EXPECT_TRUE(ZvUtil::MemCmp(a.data(), b.data(), -3));

    char dst[6];
    // The filler shows exactly what is written: a limit of 5 stores "ab" and three zeros, and the
    // sixth byte must still be 'x'.
    memset(dst, 'x', sizeof(dst));
    EXPECT_EQ(ZvUtil::Strncpy(dst, "ab", 5), 0);
    EXPECT_EQ(std::string(dst, 6), std::string("ab\0\0\0x", 6));
    // Copies exactly three bytes. The zero checked at index 3 was left by the Strncpy call above,
    // so the order of the two matters.
    EXPECT_EQ(ZvUtil::Memcpy(dst, "12345", 3), 0);
    EXPECT_EQ(dst[0], '1');
    EXPECT_EQ(dst[2], '3');
    EXPECT_EQ(dst[3], '\0');
}

TEST(ZvUtilStrings, FormattingAndAddresses) {
    char buf[8];
    // The full text "abcdef-42" has nine characters; seven and the terminator fit in the buffer.
    EXPECT_EQ(ZvUtil::Snprintf(buf, sizeof(buf), "%s-%d", "abcdef", 42), 0) << "cut to fit is still 0";
    EXPECT_STREQ(buf, "abcdef-");
    EXPECT_EQ(ZvUtil::Snprintf(nullptr, 8, "%d", 1), -1);
    EXPECT_EQ(ZvUtil::FormatString("%d/%s", 7, "x"), "7/x");
    std::string big(3000, 'q');
    // Text beyond 1023 characters is dropped with no sign to the caller.
    EXPECT_EQ(ZvUtil::FormatString("%s", big.c_str()), std::string(1023, 'q'));
    EXPECT_EQ(ZvUtil::ValueToAddress(nullptr), "0");
    EXPECT_EQ(ZvUtil::ValueToAddress(reinterpret_cast<void*>(0xdeadbeef0ULL)), "0xdeadbeef0");
    int local = 0;
    // A local's address changes between runs, so the stream's own pointer format supplies the
    // expected text.
    std::ostringstream expect;
    expect << static_cast<const void*>(&local);
    EXPECT_EQ(ZvUtil::ValueToAddress(&local), expect.str());
}

TEST(ZvUtilShell, ShellQuoteRoundTripsThroughTheShell) {
    const std::vector<std::string> values = {
        "plain", "", "with space", "it's", "'", "''", "$(touch /tmp/zv_never)", "`id`", "a\nb", "-rf",
        "back\\slash", "\"dq\"", "*", "semi;colon|pipe&amp", "tab\there",
    };
    for (const auto& v : values) {
        // The value is an argument and not the format, so percent signs and backslashes in it are
        // not expanded, and printf adds no newline that would upset the comparison.
        zvtest::CommandResult r = zvtest::RunShell("printf '%s' " + ZvUtil::ShellQuote(v));
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(r.out, v) << ZvUtil::ShellQuote(v);
    }
    // A single quote cannot be escaped inside single quotes, so the quoting closes, adds an
    // escaped quote and opens again.
    EXPECT_EQ(ZvUtil::ShellQuote("it's"), "'it'\\''s'");
}

TEST(ZvUtilSleep, SleepsReturnZeroAndLastAtLeastTheirTime) {
    auto t0 = std::chrono::steady_clock::now();
    // 1050 ms is more than a whole second, so losing either the second or the remaining 50 ms
    // would show. Only a lower bound is checked, as a busy machine may sleep longer.
    EXPECT_EQ(ZvUtil::ZvMilliSleep64(1050), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1050));
    t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(ZvUtil::ZvMilliSleep(20), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(20));
    // Zero and negative times count as success, not as bad arguments.
    EXPECT_EQ(ZvUtil::ZvMilliSleep64(0), 0);
    EXPECT_EQ(ZvUtil::ZvMilliSleep64(-100), 0);
    EXPECT_EQ(ZvUtil::ZvSleep(0), 0);
}

}  // namespace
