/*
 * Checks the helpers that take a tool's answer apart: whole-word search, numbered fields between
 * separators, cutting, line splitting and joining. Each expectation pairs a literal input with its
 * literal result, so the tests share no state and run in any order.
 */
#include "disk_operator/dsware_answer_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(DswareAnswerText, WholeWords) {
    struct Case {
        const char* line;
        const char* word;
        bool found;
    };
    // A digit or underscore beside a match makes it part of a longer word. The search then goes
    // on, so "x ret_code2 ret_code=1" still yields its second, whole ret_code.
    const Case cases[] = {
        {"ret_code=0", "ret_code", true},
        {"my_ret_code=0", "ret_code", false},
        {"ret_code2=0", "ret_code", false},
        {"x ret_code2 ret_code=1", "ret_code", true},
        {"query return code = 0", "return code", true},
        {"returncode = 0", "return code", false},
        {"show_vbs_query_bitmap_vol_result: x", "result", false},
        {"result=1,x", "result", true},
        {"ip 10.0.0.10 here", "10.0.0.1", false},
        {"ip 10.0.0.1, here", "10.0.0.1", true},
        {"vbs a attach on: ip:1", "attach on:", true},
        {"", "x", false},
        {"x", "", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(DswareAnswerText::HasWord(c.line, c.word), c.found) << c.line << " / " << c.word;
    }
}

TEST(DswareAnswerText, FieldsBetweenSeparators) {
    EXPECT_EQ(DswareAnswerText::Field("a=b=c", "=", 1), "a");
    EXPECT_EQ(DswareAnswerText::Field("a=b=c", "=", 2), "b");
    EXPECT_EQ(DswareAnswerText::Field("a=b=c", "=", 4), "");
    // Without the separator the whole text is field 1; a number past the last field gives an empty
    // string.
    EXPECT_EQ(DswareAnswerText::Field("abc", "=", 1), "abc");
    EXPECT_EQ(DswareAnswerText::Field("abc", "=", 2), "");
    EXPECT_EQ(DswareAnswerText::Field("x = 0, ok", " = ", 2), "0, ok");
    EXPECT_EQ(DswareAnswerText::Field("==", "=", 2), "");
    EXPECT_EQ(DswareAnswerText::LastField("a,b,c", ","), "c");
    EXPECT_EQ(DswareAnswerText::LastField("abc", ","), "abc");
    EXPECT_EQ(DswareAnswerText::LastField("a,", ","), "");
    EXPECT_EQ(DswareAnswerText::Cut("a  b", " "), (std::vector<std::string>{"a", "", "b"}));
    EXPECT_EQ(DswareAnswerText::Lines("a\nb\n"), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(DswareAnswerText::Lines("a\n\nb"), (std::vector<std::string>{"a", "", "b"}));
    EXPECT_TRUE(DswareAnswerText::Lines("").empty());
    // The bare "k" has no second field and adds nothing, so "1" and "2" join to "12".
    EXPECT_EQ(DswareAnswerText::JoinFields({"k=1", "k=2", "k"}, "=", 2), "12");
}

}  // namespace
