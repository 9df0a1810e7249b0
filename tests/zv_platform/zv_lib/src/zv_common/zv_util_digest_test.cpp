#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include "support/zv_test_log.h"
#include "support/zv_test_support.h"
#include "zv_common/zv_error.h"
#include "zv_common/zv_log.h"
#include "zv_common/zv_util.h"

namespace {

using zvtest::RandomBytes;
using zvtest::TempDir;

zvtest::LogFolder& Log() {
    static zvtest::LogFolder log("digesttest");
    return log;
}

// 8-4-4-4-12 lower-case hexadecimal digits.
bool IsUuidText(const std::string& u) {
    if (u.size() != 36) {
        return false;
    }
    for (size_t i = 0; i < u.size(); ++i) {
        bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        char c = u[i];
        if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

std::string FirstField(const std::string& text) { return text.substr(0, text.find(' ')); }

TEST(ZvUtilDigest, UuidsAgainstPython) {
    std::set<std::string> seen;
    std::string list;
    for (int i = 0; i < 20; ++i) {
        std::string u = ZvUtil::GenerateUuidString();
        ASSERT_TRUE(IsUuidText(u)) << u;
        EXPECT_TRUE(seen.insert(u).second);
        list += u + " ";
        unsigned char bytes[16];
        ASSERT_EQ(ZvUtil::UuidParse(u, bytes), 0);
        EXPECT_EQ(ZvUtil::UuidUnparse(bytes), u);
    }
    // Python reads each one back as the same RFC 4122 uuid.
    zvtest::CommandResult r = zvtest::RunArgv(
        {"python3", "-c",
         "import sys, uuid\n"
         "for t in sys.argv[1:]:\n"
         "    u = uuid.UUID(t)\n"
         "    assert str(u) == t and u.variant == uuid.RFC_4122, t\n"
         "print('ok')\n",
         list.substr(0, 36), list.substr(37, 36)});
    EXPECT_EQ(r.out, "ok\n") << r.err;

    // Python's bytes of a uuid are what UuidParse fills.
    const std::string fixed = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
    unsigned char bytes[16];
    ASSERT_EQ(ZvUtil::UuidParse(fixed, bytes), 0);
    std::string hex = zvtest::RunArgv({"python3", "-c", "import uuid,sys; print(uuid.UUID(sys.argv[1]).bytes.hex())", fixed}).out;
    char two[3];
    std::string mine;
    for (unsigned char b : bytes) {
        snprintf(two, sizeof(two), "%02x", b);
        mine += two;
    }
    EXPECT_EQ(mine + "\n", hex);

    for (const char* bad : {"", "not-a-uuid", "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f", "0f1e2d3c4b5a69788796a5b4c3d2e1f0"}) {
        EXPECT_EQ(ZvUtil::UuidParse(bad, bytes), 1) << bad;
    }
}

TEST(ZvUtilDigest, ShaAgainstTheTools) {
    TempDir dir;
    for (size_t n : {1, 55, 56, 63, 64, 65, 111, 112, 127, 128, 129, (1 << 20) + 3}) {
        std::string data = RandomBytes(n, static_cast<unsigned>(n));
        zvtest::WriteFile(dir.File("d"), data);
        std::string s256, s512;
        ASSERT_EQ(ZvUtil::Sha256(data.data(), static_cast<int>(n), &s256), 0);
        ASSERT_EQ(ZvUtil::Sha512(data.data(), static_cast<int>(n), &s512), 0);
        EXPECT_EQ(s256, FirstField(zvtest::RunArgv({"sha256sum", dir.File("d")}).out)) << n;
        EXPECT_EQ(s512, FirstField(zvtest::RunArgv({"sha512sum", dir.File("d")}).out)) << n;
    }
}

TEST(ZvUtilDigest, ShaBadArguments) {
    Log();
    std::string out = "keep";
    EXPECT_EQ(ZvUtil::Sha256(nullptr, 3, &out), 4);
    EXPECT_EQ(ZvUtil::Sha256("abc", 0, &out), 4);
    EXPECT_EQ(ZvUtil::Sha512("abc", 3, nullptr), 4);
    EXPECT_EQ(ZvUtil::Sha256("abc", -1, &out), 6);
    EXPECT_EQ(ZvUtil::Sha512("abc", -1, &out), 6);
    EXPECT_EQ(out, "keep");
    EXPECT_NE(Log().Text().find("[ERROR:6#Memory error]: allocate the memory buffer error, size: -1, errno:"),
              std::string::npos)
        << Log().Text();
}

TEST(ZvUtilDigest, Crc32AgainstZlib) {
    EXPECT_EQ(ZvUtil::EfiCrc32Wrapper("", 0), 0u);
    EXPECT_EQ(ZvUtil::EfiCrc32Wrapper("123456789", 9), 0xCBF43926u);
    EXPECT_EQ(ZvUtil::EfiCrc32("abc", 0, 0x12345678u), 0x12345678u);
    TempDir dir;
    for (size_t n : {1, 2, 63, 64, 65, 1000, (1 << 20) + 5}) {
        std::string data = RandomBytes(n, static_cast<unsigned>(n + 7));
        zvtest::WriteFile(dir.File("d"), data);
        std::string want = zvtest::RunArgv({"python3", "-c", "import sys, zlib; print(zlib.crc32(open(sys.argv[1], 'rb').read()))",
                                            dir.File("d")})
                               .out;
        EXPECT_EQ(std::to_string(ZvUtil::EfiCrc32Wrapper(data.data(), n)) + "\n", want) << n;
        // In pieces: the register of one piece goes into the next.
        unsigned int reg = ZvUtil::EfiCrc32(data.data(), n / 3, 0xFFFFFFFFu);
        reg = ZvUtil::EfiCrc32(data.data() + n / 3, n - n / 3, reg);
        EXPECT_EQ(~reg, ZvUtil::EfiCrc32Wrapper(data.data(), n));
    }
}

TEST(ZvUtilDigest, Md5TextReshaping) {
    const std::string md5 = "900150983cd24fb0d6963f7d28e17f72";
    EXPECT_EQ(ZvUtil::Md5ToUuid(md5), "90015098-3cd2-4fb0-d696-3f7d28e17f72");
    EXPECT_EQ(ZvUtil::Md5ToUuid(md5 + "ffff"), "90015098-3cd2-4fb0-d696-3f7d28e17f72");
    EXPECT_EQ(ZvUtil::Md5ToUuid(md5.substr(0, 25)), "90015098-3cd2-4fb0-d696-3f7d2");
    // Short texts give what fits instead of failing.
    EXPECT_EQ(ZvUtil::Md5ToUuid("0123456789"), "01234567-89");
    EXPECT_EQ(ZvUtil::Md5ToUuid(""), "");

    long high = 5, low = 5;
    ZvUtil::Md5StringToInt64("", &high, &low);
    EXPECT_EQ(high, 0);
    EXPECT_EQ(low, 0);
    const std::string ones = std::string(16, 'f') + std::string(15, '0') + "1";
    ZvUtil::Md5StringToInt64(ones, &high, &low);
    EXPECT_EQ(high, -1);
    EXPECT_EQ(low, 1);
    EXPECT_EQ(ZvUtil::Int64ToMd5String(-1, 1), ones);
    for (int i = 0; i < 10; ++i) {
        std::string m = ZvUtil::Md5(ZvUtil::GenerateUuidString().c_str(), 36);
        ZvUtil::Md5StringToInt64(m, &high, &low);
        EXPECT_EQ(ZvUtil::Int64ToMd5String(high, low), m);
    }
    ZvUtil::Md5StringToInt64(md5, &high, &low);
    EXPECT_EQ(static_cast<unsigned long>(high), 0x900150983cd24fb0UL);
    EXPECT_EQ(static_cast<unsigned long>(low), 0xd6963f7d28e17f72UL);
}

TEST(ZvUtilDigest, IncrementalConversionCountsBits) {
    EXPECT_EQ(ZvUtil::IncrementalConversion(0), 0);
    EXPECT_EQ(ZvUtil::IncrementalConversion(255), 8);
    EXPECT_EQ(ZvUtil::IncrementalConversion(0x7FFFFFFF), 31);
    EXPECT_EQ(ZvUtil::IncrementalConversion(-1), 32);  // ends for negative values too
}

TEST(ZvUtilDigest, CalFileMd5) {
    Log();
    TempDir dir;
    // Names that a shell would misread, and one that md5sum has to escape.
    for (const std::string& name : {std::string("plain"), std::string("it's $(x) ;*"), std::string("-n"),
                                    std::string("line\nbreak")}) {
        std::string path = dir.File(name);
        zvtest::WriteFile(path, "content of " + name);
        std::string md5 = "stale";
        ASSERT_EQ(ZvUtil::CalFileMd5(path, &md5), 0) << name;
        EXPECT_EQ(md5, ZvUtil::Md5(("content of " + name).c_str(), static_cast<int>(name.size() + 11))) << name;
    }
    std::string md5 = "stale";
    EXPECT_EQ(ZvUtil::CalFileMd5(dir.File("missing"), &md5), 1);
    EXPECT_EQ(md5, "");
    EXPECT_NE(Log().Text().find("[ERROR:1#Generic error]: file md5 is empty?? cmd: /usr/bin/md5sum -- '" +
                                dir.File("missing") + "'"),
              std::string::npos)
        << Log().Text();
    EXPECT_EQ(ZvUtil::CalFileMd5("", &md5), 4);
    EXPECT_EQ(ZvUtil::CalFileMd5(dir.File("plain"), nullptr), 4);
}

// The command line of a failed digest names the file on one line of its own: control
// characters and backslashes in the name are written escaped.
TEST(ZvUtilDigest, AFailedDigestNamesTheFileOnOneLine) {
    Log();
    TempDir dir;
    const struct {
        std::string name;
        std::string shown;
    } cases[] = {
        {"a\n2026-12-28 00:00:00 forged [ERROR:1#x]: y", "a\\x0a2026-12-28 00:00:00 forged [ERROR:1#x]: y"},
        {"b\rcarriage", "b\\x0dcarriage"},
        {"c\x1b[31mred", "c\\x1b[31mred"},
        {"d\\x0aslash", "d\\x5cx0aslash"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shown);
        const size_t mark = Log().Text().size();
        std::string md5 = "stale";
        EXPECT_EQ(ZvUtil::CalFileMd5(dir.File(c.name), &md5), 1);
        const std::string added = Log().Text().substr(mark);
        std::vector<std::string> lines;
        ZvUtil::SplitStringByPattern(added, "\n", lines);
        while (!lines.empty() && lines.back().empty()) {
            lines.pop_back();
        }
        ASSERT_EQ(lines.size(), 1u) << added;
        EXPECT_NE(lines[0].find("[ERROR:1#Generic error]: file md5 is empty?? cmd: /usr/bin/md5sum -- '" +
                                dir.File(c.shown) + "' | /usr/bin/awk '{print $1}'. "),
                  std::string::npos)
            << lines[0];
    }
}

}  // namespace
