/*
 * Checks ZvUtil's JSON, address, segment and encoding helpers, largely by comparing them with
 * python's ipaddress module and iconv. Python and IconvCli feed text to a child process and return
 * what it prints as the expected value. Expected codes are plain numbers: 4 for a rejected
 * argument, 25 for JSON that does not parse, 28 for a missing member, 119 for an unfitting type,
 * 339 for too many IPv6 groups and 613 for a malformed segment. Outputs are often filled
 * beforehand with a marker such as "keep" to show whether a call wrote to them. Random inputs use
 * fixed seeds, so a failure can be repeated.
 */
#include <gtest/gtest.h>
#include <json/json.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "support/zv_test_support.h"
#include "support/zv_test_text.h"
#include "zv_common/zv_util.h"
#include "zv_log_capture.h"

namespace {

using zvtest::Lines;

// Runs a python script over input lines and returns its output lines.
std::vector<std::string> Python(const std::string& script, const std::vector<std::string>& input) {
    // One process serves the whole batch. A script must print exactly one line per input, because
    // callers pair output i with input i, and an input must not contain a line break itself.
    std::string joined;
    for (const std::string& s : input) {
        joined += s + "\n";
    }
    zvtest::CommandResult r = zvtest::RunArgv({"python3", "-c", script}, joined);
    // This check does not stop the caller, so each caller asserts the number of returned lines
    // before indexing into them.
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return Lines(r.out);
}

// ---- JSON ----

TEST(ZvUtilJson, MembersAsTextBoolAndValue) {
    // big is the largest unsigned 64-bit value, which would lose digits if it passed through a
    // double. The trailing comment inside the object shows that comments are accepted by the
    // parser.
    const std::string doc =
        R"({"name": "lun-1", "count": 3, "big": 18446744073709551615, "neg": -7, "flag": true,
            "off": false, "none": null, "ratio": 0.5, "list": [1, 2], "obj": {"a": "b"} /* note */})";
    struct Case {
        const char* key;
        int code;
        const char* text;
    };
    // Scalars come back as text, and null counts as a success with an empty string. Arrays and
    // objects are refused with 119, and on 119 or 28 the output keeps its old content.
    const Case cases[] = {{"name", 0, "lun-1"}, {"count", 0, "3"},   {"big", 0, "18446744073709551615"},
                          {"neg", 0, "-7"},     {"flag", 0, "true"}, {"off", 0, "false"},
                          {"none", 0, ""},      {"list", 119, "keep"}, {"obj", 119, "keep"},
                          {"missing", 28, "keep"}};
    for (const Case& c : cases) {
        std::string value = "keep";
        EXPECT_EQ(ZvUtil::GetValueInJsonString(doc, c.key, &value), c.code) << c.key;
        EXPECT_EQ(value, c.text) << c.key;
    }
    struct BoolCase {
        const char* key;
        int code;
        bool value;
    };
    // Numbers and null convert to a flag, so 3 gives true and null gives false, but a string is
    // refused with 119. In the rows with an error code the expected value is just the initial
    // true.
    const BoolCase bools[] = {{"flag", 0, true}, {"off", 0, false}, {"count", 0, true}, {"none", 0, false},
                              {"name", 119, true}, {"list", 119, true}, {"missing", 28, true}};
    for (const BoolCase& c : bools) {
        bool value = true;
        EXPECT_EQ(ZvUtil::GetBoolValueInJsonString(doc, c.key, &value), c.code) << c.key;
        EXPECT_EQ(value, c.value) << c.key;
    }
    // The same value object is reused for each lookup, so every success must replace what the
    // previous one left.
    Json::Value got;
    EXPECT_EQ(ZvUtil::GetJsonArrayInJsonString(doc, "obj", &got), 0);
    EXPECT_TRUE(got.isObject());
    EXPECT_EQ(got["a"].asString(), "b");
    EXPECT_EQ(ZvUtil::GetJsonArrayInJsonString(doc, "list", &got), 0);
    ASSERT_TRUE(got.isArray());
    EXPECT_EQ(got.size(), 2u);
    EXPECT_EQ(ZvUtil::GetJsonArrayInJsonString(doc, "name", &got), 0) << "whatever its type";
    EXPECT_EQ(got.asString(), "lun-1");

    // The getters ending in InJsonValue take a root that is already parsed, so one parse can serve
    // several lookups.
    Json::Value root;
    Json::Reader().parse(doc, root);
    std::string text;
    EXPECT_EQ(ZvUtil::GetValueInJsonValue(root, "count", &text), 0);
    EXPECT_EQ(text, "3");
    Json::Value member;
    EXPECT_EQ(ZvUtil::GetJsonValueInJsonValue(root, "list", &member), 0);
    EXPECT_EQ(member[1].asInt(), 2);
    bool flag = false;
    EXPECT_EQ(ZvUtil::GetBoolValueInJsonValue(root, "flag", &flag), 0);
    EXPECT_TRUE(flag);
}

TEST(ZvUtilJson, ArgumentsParseFailuresAndOddRoots) {
    std::string value = "keep";
    bool flag = true;
    Json::Value out;
    // The order of checks differs between getters. GetValueInJsonString parses first, so bad text
    // gives 25 even with an empty key or null output, and 4 appears only once the text is valid.
    // GetJsonArrayInJsonString reports the empty key first.
    EXPECT_EQ(ZvUtil::GetValueInJsonString("{not json", "", &value), 25) << "parsed before the key is checked";
    EXPECT_EQ(ZvUtil::GetValueInJsonString("{not json", "a", nullptr), 25);
    EXPECT_EQ(ZvUtil::GetBoolValueInJsonString("", "a", &flag), 25);
    EXPECT_EQ(ZvUtil::GetJsonArrayInJsonString("{not json", "", &out), 4) << "arguments first here";
    EXPECT_EQ(ZvUtil::GetJsonArrayInJsonString("{not json", "a", &out), 25);
    EXPECT_EQ(ZvUtil::GetValueInJsonString("{\"a\":1}", "", &value), 4);
    EXPECT_EQ(ZvUtil::GetValueInJsonString("{\"a\":1}", "a", nullptr), 4);
    // A null root with a usable key would be a lookup matter; the null output pointer has to be
    // caught before that.
    EXPECT_EQ(ZvUtil::GetBoolValueInJsonValue(Json::Value(), "a", nullptr), 4);
    EXPECT_EQ(ZvUtil::GetJsonValueInJsonValue(Json::Value(), "", &out), 4);

    // Read up to the first NUL: what follows it is not part of the text.
    std::string with_nul = std::string("{\"a\":\"x\"}") + '\0' + "garbage{";
    EXPECT_EQ(ZvUtil::GetValueInJsonString(with_nul, "a", &value), 0);
    EXPECT_EQ(value, "x");

    // Roots that are no object: an error code, never an exception.
    for (const char* doc : {"[1,2,3]", "\"text\"", "42", "true"}) {
        // Reset on each round so the check below speaks for this document alone.
        value = "keep";
        // jsoncpp does not allow a member lookup by name on an array, string, number or boolean,
        // so the type of the root has to be tested before the key is looked up.
        EXPECT_EQ(ZvUtil::GetValueInJsonString(doc, "a", &value), 119) << doc;
        EXPECT_EQ(value, "keep");
        EXPECT_EQ(ZvUtil::GetJsonArrayInJsonString(doc, "a", &out), 119) << doc;
    }
    // jsoncpp treats a null value like an empty object in lookups, which is why this is 28 and not
    // the 119 of the other roots.
    EXPECT_EQ(ZvUtil::GetValueInJsonString("null", "a", &value), 28) << "a null root has no members";

    // Nesting far past the reader's limit must not take the process down.
    std::string deep(100000, '[');
    // The ordinary parse code is expected here, so callers can treat excessive nesting like any
    // other malformed text.
    EXPECT_EQ(ZvUtil::GetValueInJsonString(deep, "a", &value), 25);
}

TEST(ZvUtilJson, MissingMemberLogsOneLineNamingTheMemberGetter) {
    zvtest::LogCapture& log = zvtest::LogCapture::Get();
    // The capture is shared by the tests, so the mark limits the check to lines written from here
    // on.
    size_t mark = log.Mark();
    std::string value = "keep";
    EXPECT_EQ(ZvUtil::GetValueInJsonString("{\"a\":1}", "lun_id", &value), 28);
    EXPECT_EQ(value, "keep");
    std::vector<std::string> lines = log.LinesSince(mark);
    // One line in total means that only the inner getter logs; GetValueInJsonString passes the
    // code up without adding a line of its own.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("[ERROR:28#Json key not found error]: key is not exist error, key:lun_id. "
                            "src/zv_common/zv_util:"),
              std::string::npos)
        << lines[0];
    EXPECT_NE(lines[0].find(":GetValueInJsonValue"), std::string::npos) << lines[0];

    mark = log.Mark();
    Json::Value out;
    EXPECT_EQ(ZvUtil::GetJsonArrayInJsonString("{\"a\":1}", "hosts", &out), 28);
    lines = log.LinesSince(mark);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("key:hosts. "), std::string::npos);
    // Here the logged name is that of the outer call, unlike the case above, where the line
    // carries the name of the inner getter.
    EXPECT_NE(lines[0].find(":GetJsonArrayInJsonString"), std::string::npos);
}

// ---- IPv4 ----

TEST(ZvUtilIpv4, NumbersTextsAndMasksAgreeWithPython) {
    std::mt19937 rng(11);
    // The fixed entries include both ends of the range, which random octets would hardly ever
    // produce.
    std::vector<std::string> ips = {"192.168.1.10", "0.0.0.0", "255.255.255.255", "10.0.0.1", "1.2.3.4"};
    for (int i = 0; i < 30; ++i) {
        ips.push_back(std::to_string(rng() % 256) + "." + std::to_string(rng() % 256) + "." +
                      std::to_string(rng() % 256) + "." + std::to_string(rng() % 256));
    }
    std::vector<std::string> nums =
        Python("import sys, ipaddress\nfor l in sys.stdin: print(int(ipaddress.IPv4Address(l.strip())))", ips);
    ASSERT_EQ(nums.size(), ips.size());
    for (size_t i = 0; i < ips.size(); ++i) {
        unsigned int num = 0;
        EXPECT_EQ(ZvUtil::IpToNum(ips[i], &num), 0);
        EXPECT_EQ(std::to_string(num), nums[i]) << ips[i];
        std::string back;
        EXPECT_EQ(ZvUtil::NumToIp(num, &back), 0);
        EXPECT_EQ(back, ips[i]);
    }

    std::vector<std::string> lengths;
    // Both ends count, giving 33 lengths, and n then serves directly as the index into masks.
    for (int n = 0; n <= 32; ++n) {
        lengths.push_back(std::to_string(n));
    }
    std::vector<std::string> masks = Python(
        "import sys, ipaddress\nfor l in sys.stdin: print(ipaddress.IPv4Network('0.0.0.0/' + l.strip()).netmask)",
        lengths);
    ASSERT_EQ(masks.size(), 33u);
    for (int n = 0; n <= 32; ++n) {
        EXPECT_EQ(ZvUtil::NetmaskNumToStr(n), masks[n]) << n;
        EXPECT_EQ(ZvUtil::NetmaskStrToNum(masks[n]), n) << masks[n];
        EXPECT_FALSE(ZvUtil::CheckNetmaskIsIllegel(masks[n])) << masks[n];
    }
    // Lengths outside 0 to 32 are clamped to the nearer end.
    EXPECT_EQ(ZvUtil::NetmaskNumToStr(-3), "0.0.0.0");
    EXPECT_EQ(ZvUtil::NetmaskNumToStr(40), "255.255.255.255");
    EXPECT_EQ(ZvUtil::NetmaskStrToNum("255.0.255.0"), 8) << "ones after the first zero do not count";
    // This fits text that cannot be read becoming all ones, the value IpToNum yields for "no
    // address" in the next test.
    EXPECT_EQ(ZvUtil::NetmaskStrToNum("not a mask"), 32);
}

TEST(ZvUtilIpv4, OddTextsArgumentsAndIllegalMasks) {
    unsigned int num = 7;
    EXPECT_EQ(ZvUtil::IpToNum("", &num), 4);
    EXPECT_EQ(ZvUtil::IpToNum("1.2.3.4", nullptr), 4);
    EXPECT_EQ(num, 7u);
    // Unreadable text is no error here: the call returns 0 and the number is all ones, the same
    // number as for 255.255.255.255. The return code alone therefore does not tell a caller that
    // the address was valid.
    EXPECT_EQ(ZvUtil::IpToNum("no address", &num), 0);
    EXPECT_EQ(num, 0xFFFFFFFFu);
    EXPECT_EQ(ZvUtil::IpToNum("10.1", &num), 0) << "inet_addr's short form";
    // In the two-part form the first number is the top octet and the second fills the remaining 24
    // bits, so 10.1 means 10.0.0.1. The next case shows that hexadecimal parts work as well, with
    // 0x7f.1 giving 127.0.0.1.
    EXPECT_EQ(num, 0x0A000001u);
    EXPECT_EQ(ZvUtil::IpToNum("0x7f.1", &num), 0);
    EXPECT_EQ(num, 0x7F000001u);
    EXPECT_EQ(ZvUtil::NumToIp(1, nullptr), 4);

    struct MaskCase {
        const char* mask;
        bool illegal;
    };
    const MaskCase cases[] = {{"", true},          {"255.255.0.255", true}, {"255.255.255.1", true},
                              {"0.0.0.0", false},  {"255.255.255.0", false}, {"255.255.255", true},
                              {"255.255.255.0.0", true}, {"255.255.255.", true}, {"1.2.3.4.5.6.7.8", true},
                              {"255.255.256.0", false} /* only the low eight bits of a part count */};
    for (const MaskCase& c : cases) {
        EXPECT_EQ(ZvUtil::CheckNetmaskIsIllegel(c.mask), c.illegal) << c.mask;
    }
}

TEST(ZvUtilIpv4, NetworkSegmentOfLegalMasksMatchesPython) {
    struct Case {
        const char* ip;
        const char* mask;
        const char* segment;
        int index;
    };
    const Case cases[] = {{"192.168.10.77", "255.255.255.0", "192.168.10.0", 2},
                          {"192.168.10.77", "255.255.255.192", "192.168.10.64", 3},
                          {"192.168.10.77", "255.255.240.0", "192.168.0.0", 2},
                          {"192.168.10.77", "255.0.0.0", "192.0.0.0", 0},
                          {"192.168.10.77", "255.255.255.255", "192.168.10.77", 3},
                          {"010.1.2.3", "255.255.255.0", "010.1.2.0", 2},
                          {"192.168.10.77", "0.0.0.0", "0.0.0.0", 0}};
    std::vector<std::string> input;
    for (const Case& c : cases) {
        std::string segment = "keep";
        int index = -1;
        EXPECT_EQ(ZvUtil::GetNetworkSegment(c.ip, c.mask, &segment, &index), 0) << c.ip << " " << c.mask;
        EXPECT_EQ(segment, c.segment) << c.ip << " " << c.mask;
        EXPECT_EQ(index, c.index) << c.ip << " " << c.mask;
    }
    // Random addresses under every legal mask, against python's network address.
    std::mt19937 rng(5);
    std::vector<std::string> ips;
    std::vector<int> lengths;
    for (int i = 0; i < 60; ++i) {
        std::string ip = std::to_string(1 + rng() % 254) + "." + std::to_string(rng() % 256) + "." +
                         std::to_string(rng() % 256) + "." + std::to_string(rng() % 256);
        // Runs from 1 to 32; the zero mask is covered by the table above.
        int n = static_cast<int>(rng() % 32) + 1;
        ips.push_back(ip);
        lengths.push_back(n);
        input.push_back(ip + "/" + std::to_string(n));
    }
    std::vector<std::string> nets = Python(
        "import sys, ipaddress\n"
        "for l in sys.stdin: print(ipaddress.IPv4Interface(l.strip()).network.network_address)",
        input);
    ASSERT_EQ(nets.size(), ips.size());
    for (size_t i = 0; i < ips.size(); ++i) {
        std::string segment;
        int index = -1;
        EXPECT_EQ(ZvUtil::GetNetworkSegment(ips[i], ZvUtil::NetmaskNumToStr(lengths[i]), &segment, &index), 0);
        EXPECT_EQ(segment, nets[i]) << input[i];
    }

    // One pair of markers serves all the failing calls: none of them may write the segment or the
    // index.
    std::string segment = "keep";
    int index = 9;
    EXPECT_EQ(ZvUtil::GetNetworkSegment("", "255.0.0.0", &segment, &index), 4);
    EXPECT_EQ(ZvUtil::GetNetworkSegment("1.2.3.4", "", &segment, &index), 4);
    EXPECT_EQ(ZvUtil::GetNetworkSegment("1.2.3", "255.0.0.0", &segment, &index), 4) << "three parts";
    EXPECT_EQ(ZvUtil::GetNetworkSegment("1.2.3.4", "255.255", &segment, &index), 4);
    EXPECT_EQ(segment, "keep");
    EXPECT_EQ(index, 9);
}

// ---- IPv6 and segments ----

TEST(ZvUtilIpv6, FullTextAndGroups) {
    struct Case {
        const char* ip;
        const char* full;
    };
    // The double colon is replaced by enough 0000 groups to reach eight fields, while the written
    // groups keep their case and are not padded: fe80::1 has two, so six are inserted. An empty
    // field at either end counts as a field and stays empty, so ::1 also gains six groups and
    // begins with a colon.
    const Case cases[] = {{"2001:db8:0:0:0:0:0:1", "2001:db8:0:0:0:0:0:1"},
                          {"fe80::1", "fe80:0000:0000:0000:0000:0000:0000:1"},
                          {"::1", ":0000:0000:0000:0000:0000:0000:1"},
                          {"1::", "1:0000:0000:0000:0000:0000:0000:"},
                          {"::", ":0000:0000:0000:0000:0000:0000:"},
                          {"FE80::A", "FE80:0000:0000:0000:0000:0000:0000:A"}};
    for (const Case& c : cases) {
        EXPECT_EQ(ZvUtil::GetFullIPv6Address(c.ip), c.full) << c.ip;
    }

    // Unlike the text form above, this comparison is numeric: both sides print the groups as
    // decimals, so case and leading zeros do not matter. ::1 must give seven zeros and a 1, which
    // requires empty end fields to be read as zero.
    std::vector<std::string> ips = {"::1", "1::", "FE80::A", "2001:db8::8a2e:370:7334", "::", "fe80::1:2:3",
                                    "2001:0db8:85a3:0000:0000:8a2e:0370:7334", "a:b:c:d:e:f:1:2"};
    std::vector<std::string> exploded = Python(
        "import sys, ipaddress\n"
        "for l in sys.stdin: print(' '.join(str(int(g, 16)) for g in ipaddress.IPv6Address(l.strip()).exploded.split(':')))",
        ips);
    ASSERT_EQ(exploded.size(), ips.size());
    for (size_t i = 0; i < ips.size(); ++i) {
        unsigned short groups[8] = {0};
        EXPECT_EQ(ZvUtil::Ipv6ToUint16Array(ips[i], groups), 0) << ips[i];
        std::string got;
        for (int g = 0; g < 8; ++g) {
            got += (g ? " " : "") + std::to_string(groups[g]);
        }
        EXPECT_EQ(got, exploded[i]) << ips[i];
    }

    unsigned short groups[8] = {0};
    EXPECT_EQ(ZvUtil::Ipv6ToUint16Array("", groups), 4);
    EXPECT_EQ(ZvUtil::Ipv6ToUint16Array("::1", nullptr), 4);
    // More than eight fields would write past the caller's array.
    unsigned short guarded[10] = {0};
    // The array has ten slots for ten fields, so a write past the eighth would land in memory the
    // test owns and show up in guarded[8] instead of corrupting the stack.
    EXPECT_EQ(ZvUtil::Ipv6ToUint16Array("1:2:3:4:5:6:7:8:9:10", guarded), 339);
    EXPECT_EQ(guarded[8], 0);
    EXPECT_EQ(guarded[0], 0) << "nothing written on failure";
}

TEST(ZvUtilSegment, MatchesAgreeWithPython) {
    // The pairs sit on both sides of a prefix boundary. With /25, 200 has the top bit of 128 set
    // and 100 does not. With /60, the fourth group 0x12 masks to 0x10 and matches, while 0x22
    // masks to 0x20 and does not.
    std::vector<std::pair<std::string, std::string>> cases = {
        {"10.1.2.3", "10.0.0.0/8"},       {"11.1.2.3", "10.0.0.0/8"},     {"172.16.5.4", "0.0.0.0/0"},
        {"192.168.1.1", "192.168.1.1/32"}, {"192.168.1.2", "192.168.1.1/32"}, {"192.168.1.200", "192.168.1.128/25"},
        {"192.168.1.100", "192.168.1.128/25"}, {"fe80::1", "fe80::/64"},  {"fe81::1", "fe80::/64"},
        {"2001:db8::1", "2001:db8::/32"}, {"2001:db9::1", "2001:db8::/32"}, {"::1", "::1/128"},
        {"::2", "::1/128"},               {"2001:db8:abcd:12::1", "2001:db8:abcd:10::/60"},
        {"2001:db8:abcd:22::1", "2001:db8:abcd:10::/60"}, {"1::1", "::/0"}};
    std::mt19937 rng(9);
    for (int i = 0; i < 40; ++i) {
        unsigned int a = rng();
        // About half the pairs differ in a single bit, so the answer depends on whether that bit
        // lies within the prefix: with /24, flipping bit 7 still matches and flipping bit 8 does
        // not. Two unrelated addresses would almost never match under a long prefix.
        unsigned int b = (rng() % 2) ? a ^ (1u << (rng() % 32)) : rng();
        auto text = [](unsigned int v) {
            return std::to_string(v >> 24) + "." + std::to_string((v >> 16) & 255) + "." +
                   std::to_string((v >> 8) & 255) + "." + std::to_string(v & 255);
        };
        cases.push_back({text(b), text(a) + "/" + std::to_string(rng() % 33)});
    }
    std::vector<std::string> input;
    for (auto& c : cases) {
        input.push_back(c.first + " " + c.second);
    }
    // strict=False is needed because the random segments usually have host bits set, which python
    // would otherwise reject.
    std::vector<std::string> want = Python(
        "import sys, ipaddress\n"
        "for l in sys.stdin:\n"
        "    ip, seg = l.split()\n"
        "    print(int(ipaddress.ip_address(ip) in ipaddress.ip_network(seg, strict=False)))",
        input);
    ASSERT_EQ(want.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        // Starts as the opposite of the expected answer, so a call that returns 0 without writing
        // the flag fails the comparison.
        bool matched = want[i] != "1";
        EXPECT_EQ(ZvUtil::CheckIpIsMatchedWithIpSegment(cases[i].first, cases[i].second, &matched), 0);
        EXPECT_EQ(matched ? "1" : "0", want[i]) << input[i];
    }
}

TEST(ZvUtilSegment, BadSegmentsAndPrefixesPastTheAddressWidth) {
    zvtest::LogCapture& log = zvtest::LogCapture::Get();
    // The three malformed forms are a missing slash, nothing before the slash and nothing after
    // it.
    for (const char* seg : {"10.0.0.0", "/8", "10.0.0.0/"}) {
        bool matched = true;
        size_t mark = log.Mark();
        EXPECT_EQ(ZvUtil::CheckIpIsMatchedWithIpSegment("10.1.2.3", seg, &matched), 613) << seg;
        EXPECT_TRUE(matched) << "the flag is left as it was";
        std::vector<std::string> lines = log.LinesSince(mark);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find("ip segment format is invalid error, ip: 10.1.2.3, ip_segment: " + std::string(seg) +
                                ". "),
                  std::string::npos)
            << lines[0];
    }
    // A line break in a segment from a request cannot start a forged log line.
    size_t mark = log.Mark();
    bool matched = false;
    // The text has no slash, so it takes the same error path; its newline must reach the log as
    // the characters \x0a.
    EXPECT_EQ(ZvUtil::CheckIpIsMatchedWithIpSegment("10.1.2.3", "10.0.0.0\nfake [ERROR", &matched), 613);
    std::vector<std::string> lines = log.LinesSince(mark);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("ip_segment: 10.0.0.0\\x0afake [ERROR. "), std::string::npos) << lines[0];

    EXPECT_EQ(ZvUtil::CheckIpIsMatchedWithIpSegment("", "10.0.0.0/8", &matched), 4);
    EXPECT_EQ(ZvUtil::CheckIpIsMatchedWithIpSegment("10.0.0.1", "", &matched), 4);
    EXPECT_EQ(ZvUtil::CheckIpIsMatchedWithIpSegment("10.0.0.1", "10.0.0.0/8", nullptr), 4);
    // The length is capped at the address width instead of being refused, so only an identical
    // address matches; the same holds for IPv6 with 300 below.
    EXPECT_EQ(ZvUtil::CheckIpIsMatchedWithIpSegment("10.0.0.1", "10.0.0.1/99", &matched), 0);
    EXPECT_TRUE(matched) << "a prefix past 32 compares all 32 bits";
    EXPECT_EQ(ZvUtil::CheckIpIsMatchedWithIpSegment("10.0.0.2", "10.0.0.1/99", &matched), 0);
    EXPECT_FALSE(matched);
    EXPECT_EQ(ZvUtil::CheckIpIsMatchedWithIpSegment("fe80::1", "fe80::1/300", &matched), 0);
    EXPECT_TRUE(matched);
    // Nine groups give the same 339 as Ipv6ToUint16Array, not the 613 of a badly formed segment.
    EXPECT_EQ(ZvUtil::CheckIpIsMatchedWithIpSegment("fe80::1", "1:2:3:4:5:6:7:8:9/64", &matched), 339);
}

// ---- encodings, against iconv(1) ----

std::string IconvCli(const std::string& from, const std::string& to, const std::string& text) {
    // The bytes returned here are the reference value for ZvUtil's own conversions, so the iconv
    // program must know the encodings named by the caller.
    zvtest::CommandResult r = zvtest::RunArgv({"iconv", "-f", from, "-t", to}, text);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r.out;
}

TEST(ZvUtilEncoding, GbkAndUtf8RoundTripLikeIconv) {
    // Mixes three-byte sequences with plain ASCII, so one conversion has to handle characters of
    // different widths.
    const std::string utf8 = "\xe4\xb8\xad\xe6\x96\x87 backup \xe5\xa4\x87\xe4\xbb\xbd-01";
    std::string gbk_cli = IconvCli("UTF-8", "GBK", utf8);
    std::string gbk;
    ASSERT_EQ(ZvUtil::ZvUtf8StringToGBKString(utf8, &gbk), 0);
    EXPECT_EQ(gbk, gbk_cli);
    std::string back;
    ASSERT_EQ(ZvUtil::ZvGbkStringToUtf8String(gbk, &back), 0);
    EXPECT_EQ(back, utf8);

    std::string empty = "keep";
    EXPECT_EQ(ZvUtil::ZvGbkStringToUtf8String("", &empty), 0);
    EXPECT_EQ(empty, "");

    std::string out = "keep";
    // In GBK these characters take two bytes each, so three bytes are one whole character and half
    // of the next.
    EXPECT_EQ(ZvUtil::ZvGbkStringToUtf8String(gbk.substr(0, 3), &out), 1) << "incomplete sequence at the end";
    EXPECT_EQ(ZvUtil::ZvUtf8StringToGBKString("\xf0\x9f\x98\x80", &out), 1) << "no GBK form";
    EXPECT_EQ(ZvUtil::ZvUtf8StringToGBKString("\xff\xfe", &out), 1) << "invalid UTF-8";
    EXPECT_EQ(out, "keep");
    EXPECT_EQ(ZvUtil::ZvUtf8StringToGBKString("a", nullptr), 4);

    // Limits: 4096 input bytes at most, results under 4096 bytes.
    EXPECT_EQ(ZvUtil::ZvGbkStringToUtf8String(std::string(4096, 'a'), &out), 1) << "a 4096-byte result";
    EXPECT_EQ(ZvUtil::ZvGbkStringToUtf8String(std::string(4095, 'a'), &out), 0);
    EXPECT_EQ(out.size(), 4095u);
    EXPECT_EQ(ZvUtil::ZvGbkStringToUtf8String(std::string(5000, 'a'), &out), 1);
    // A case inside both limits: 2000 ASCII bytes and two wide characters are 2004 bytes in GBK
    // and 2006 in UTF-8.
    std::string many_gbk = IconvCli("UTF-8", "GBK", std::string(2000, 'x') + "\xe4\xb8\xad\xe6\x96\x87");
    std::string wide_han;
    for (int i = 0; i < 1500; ++i) {
        wide_han += "\xe4\xb8\xad";  // 3 bytes in UTF-8, 2 in GBK
    }
    ASSERT_EQ(ZvUtil::ZvUtf8StringToGBKString(wide_han, &out), 1) << "4500 input bytes";
    EXPECT_EQ(ZvUtil::ZvGbkStringToUtf8String(IconvCli("UTF-8", "GBK", wide_han), &out), 1)
        << "3000 GBK bytes grow to 4500";
    EXPECT_EQ(ZvUtil::ZvGbkStringToUtf8String(many_gbk, &out), 0);
}

TEST(ZvUtilEncoding, UnicodeEscapesMatchIconvUcs2) {
    // The literal is split before the A because A is a hex digit and would otherwise be read as
    // part of the preceding \x escape.
    const std::string utf8 = "\xe4\xb8\xad" "A\xc3\xa9 z";
    std::string ucs2 = IconvCli("UTF-8", "UCS-2BE", utf8);
    std::string want;
    char buf[8];
    // UCS-2BE stores each character as two bytes, high byte first, so every pair yields one escape
    // of six characters; buf also has room for the terminator.
    for (size_t i = 0; i + 1 < ucs2.size(); i += 2) {
        // Without the casts a byte above 0x7f could be sign-extended, and 0xad would print as
        // ffffffad.
        snprintf(buf, sizeof(buf), "\\u%02x%02x", static_cast<unsigned char>(ucs2[i]),
                 static_cast<unsigned char>(ucs2[i + 1]));
        want += buf;
    }
    std::string out;
    ASSERT_EQ(ZvUtil::ZvUtf8StringToUnicodeString(utf8, &out), 0);
    EXPECT_EQ(out, want);
    EXPECT_EQ(out.substr(0, 12), "\\u4e2d\\u0041");

    out = "keep";
    // UCS-2 has only 16 bits per character and no surrogate pairs, so this character cannot be
    // expressed and the call fails without touching the output.
    EXPECT_EQ(ZvUtil::ZvUtf8StringToUnicodeString("\xf0\x9f\x98\x80", &out), 1) << "beyond the BMP";
    EXPECT_EQ(out, "keep");
    EXPECT_EQ(ZvUtil::ZvUtf8StringToUnicodeString("", &out), 0);
    EXPECT_EQ(out, "");
    // Each input byte grows to six characters here: 682 of them give 4092, which still fits under
    // 4096, while 683 would give 4098.
    EXPECT_EQ(ZvUtil::ZvUtf8StringToUnicodeString(std::string(682, 'a'), &out), 0);
    EXPECT_EQ(out.size(), 682u * 6);
    EXPECT_EQ(ZvUtil::ZvUtf8StringToUnicodeString(std::string(683, 'a'), &out), 1);
    // The explicit length keeps the NUL and the b; built from the literal alone, the string would
    // end after the a.
    EXPECT_EQ(ZvUtil::ZvUtf8StringToUnicodeString(std::string("a\0b", 3), &out), 0);
    EXPECT_EQ(out, "\\u0061\\u0000\\u0062") << "U+0000 is escaped too";
}

TEST(ZvUtilEncoding, WideConversionsOnlyCheckArguments) {
    // These markers must survive the whole test. The wide conversions return 0 for acceptable
    // arguments yet leave the outputs as they were, so a caller must not read a result from them
    // after a success.
    wchar_t* wide = nullptr;
    int length = 5;
    std::wstring ws = L"keep";
    std::string text = "keep";
    EXPECT_EQ(ZvUtil::ZvMultiStringToWideString("abc", &wide, &length), 0);
    EXPECT_EQ(wide, nullptr);
    EXPECT_EQ(length, 5);
    EXPECT_EQ(ZvUtil::ZvMultiStringToWideString("", &wide, &length), 4);
    EXPECT_EQ(ZvUtil::ZvMultiStringToWideString("abc", nullptr, &length), 4);
    EXPECT_EQ(ZvUtil::ZvMultiStringToWideString("abc", &wide, nullptr), 4);
    EXPECT_EQ(ZvUtil::ZvMultiStringToWideString("abc", &ws), 0);
    // With two arguments this selects the overload that takes a wide string pointer, not the one
    // with a separate length.
    EXPECT_EQ(ZvUtil::ZvMultiStringToWideString("abc", nullptr), 4);
    EXPECT_EQ(ZvUtil::ZvMultiStringToWideStringAnsi("abc", &ws), 0);
    EXPECT_EQ(ZvUtil::ZvMultiStringToWideStringAnsi("", &ws), 4);
    EXPECT_EQ(ws, L"keep");
    EXPECT_EQ(ZvUtil::ZvWideStringToMultiString(L"abc", 3, &text), 0);
    EXPECT_EQ(ZvUtil::ZvWideStringToMultiString(nullptr, 3, &text), 4);
    // A length of -1 is accepted; the argument checks seen here concern the pointers.
    EXPECT_EQ(ZvUtil::ZvWideStringToMultiStringAnsi(L"abc", -1, &text), 0);
    EXPECT_EQ(ZvUtil::ZvWideStringToMultiStringAnsi(L"abc", 3, nullptr), 4);
    EXPECT_EQ(text, "keep");
    EXPECT_EQ(ZvUtil::ZvFreeWideString(nullptr), 4);
    // The buffer comes from new[] and the test never deletes it, so ownership passes to the call.
    EXPECT_EQ(ZvUtil::ZvFreeWideString(new wchar_t[8]), 0);
}

}  // namespace
