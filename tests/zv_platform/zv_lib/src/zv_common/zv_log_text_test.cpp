#include "zv_common/zv_log_text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(ZvLogText, EscapesWhatCouldBreakOrForgeALine) {
    struct Case {
        std::string in;
        std::string out;
    } cases[] = {
        {"", ""},
        {"/var/lib/disk-1.qcow2", "/var/lib/disk-1.qcow2"},
        {"a\nb", "a\\x0ab"},
        {"a\r\n2026/12/26 ostrand [ERROR]: forged", "a\\x0d\\x0a2026/12/26 ostrand [ERROR]: forged"},
        {std::string("nul\0inside", 10), "nul\\x00inside"},
        {"tab\tdel\x7f", "tab\\x09del\\x7f"},
        // A backslash is escaped too, so "\x0a" in a line always means an escaped byte.
        {"C:\\x0a", "C:\\x5cx0a"},
        {"\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.out, ZvLogText(c.in)) << c.in;
    }
}

}  // namespace
