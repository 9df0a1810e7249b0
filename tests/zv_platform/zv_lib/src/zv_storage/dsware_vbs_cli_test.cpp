/*
 * Checks how the tool's key=value answers are split into values, and that Run returns 4 for
 * unusable arguments.
 */
#include "zv_storage/dsware_vbs_cli.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(DswareVbsCli, AnswerValuesAreTheTextBetweenTheFirstTwoEquals) {
    struct Case {
        const char* output;
        std::vector<std::string> values;
    };
    // Values are listed in line order without their keys. Lines with no "=" or a blank value add
    // nothing, yet " spaced " keeps its blanks. "==x" has empty text between its two signs, so
    // only "=v" counts there.
    const Case cases[] = {
        {"ret_code=0\nret_desc=success\n", {"0", "success"}},
        {"ret_code=0\nret_desc=success", {"0", "success"}},
        {"a=b=c\n", {"b"}},
        {"no equals\nx=\ny=  \nz=\t\n", {}},
        {"", {}},
        {"==x\n=v\n", {"v"}},
        {"k= spaced \n", {" spaced "}},
        {"\n\nk=v\n\n", {"v"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(DswareVbsCli::AnswerValues(c.output), c.values) << c.output;
    }
}

TEST(DswareVbsCli, NamesTheToolCouldReadAsOptionsAreRefused) {
    std::string out = "x";
    for (const char* name : {"", "-v", "--help", "-"}) {
        EXPECT_FALSE(DswareVbsCli::VolumeNameIsValid(name)) << name;
        EXPECT_EQ(DswareVbsCli::Run("detach", name, &out), 4) << name;
    }
    EXPECT_TRUE(DswareVbsCli::VolumeNameIsValid("vol-1"));
    // The name is well formed here, so the 4 comes from the null output pointer.
    EXPECT_EQ(DswareVbsCli::Run("detach", "vol", nullptr), 4);
}

}  // namespace
