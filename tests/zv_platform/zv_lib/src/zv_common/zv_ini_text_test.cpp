// The one-pass section reader against the per-key readers it stands in for.
#include "zv_common/zv_ini_text.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// What a caller got by asking for the key list and then each key's value.
Pairs KeyByKey(const ZvIniText& ini, const std::string& section) {
    // Gives one pair for each line KeyOf accepts, in line order and with repeats kept. Value is
    // asked by key alone, so repeated keys all carry the same value: three x lines give three
    // equal pairs.
    std::vector<std::string> lines;
    ini.SectionLines(section, &lines);
    Pairs pairs;
    for (const std::string& line : lines) {
        std::string key;
        if (ZvIniText::KeyOf(line, &key)) {
            std::string value;
            EXPECT_EQ(0, ini.Value(section, key, &value));
            pairs.emplace_back(key, value);
        }
    }
    return pairs;
}

// No expected values are spelled out; the per-key readers are the reference. The texts mix
// repeated sections and keys, spaces, comments, CRLF endings, malformed headers and lines before
// the first header.
TEST(ZvIniText, KeyValuesOfSectionsAnswersAsEachKeyAskedAlone) {
    const std::string texts[] = {
        "",
        "[a]\nx = 1\ny=2\n",
        "[ a ]\n x = 1 \n# x = 0\n\n\t\ny = 2 = 3\nz\n=v\nw=\n[b]\nx=b\n",
        "[a]\nx=first\nx=second\n[a]\nx=third\nq=1\n[b]\n[a]\nr=2\n",
        "[a]\r\nx=1\r\n[a]]\nk=v\n[a\nm=n\n[]\ne=1\n",
        "x=top\n[DEFAULT]\nd=1\n[a]\nx=2\n#[b]\nb=1\n[b]#\nc=1\n",
        "[a]\nk1=v1\nk2=v2\nk1=v3\n[c]\nk1=c\n[a ]\nk3=v\n",
    };
    // Includes names that look malformed and one that no text defines, so absence is compared too.
    const std::set<std::string> wanted = {"a", "a]", "b", "c", "DEFAULT", "", "missing", "a\r"};
    for (const std::string& text : texts) {
        SCOPED_TRACE(text);
        const ZvIniText ini(text);
        const auto found = ini.KeyValuesOfSections(wanted);
        for (const std::string& section : wanted) {
            SCOPED_TRACE(section);
            std::vector<std::string> lines;
            const bool has_header = ini.SectionLines(section, &lines);
            auto it = found.find(section);
            // A section with a header but no keys must still have an entry, which the pair
            // comparison below can't tell from a missing one.
            EXPECT_EQ(has_header, it != found.end());
            EXPECT_EQ(KeyByKey(ini, section), it == found.end() ? Pairs() : it->second);
        }
        // Only what was asked for.
        EXPECT_TRUE(ini.KeyValuesOfSections({}).empty());
    }
}

}  // namespace
