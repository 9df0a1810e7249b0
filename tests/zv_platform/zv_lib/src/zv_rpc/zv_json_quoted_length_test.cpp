// The counted length against the JSON library's own writer, whole and in pieces cut anywhere.

#include "zv_rpc/zv_json_quoted_length.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <random>
#include <string>
#include <vector>

namespace {

uint64_t Written(const std::string& text) {
    Json::FastWriter writer;
    return writer.write(Json::Value(text)).size() - 1;  // its line feed
}

// Counts text cut into the given pieces, checking that no partial count passes the whole one.
uint64_t Counted(const std::string& text, const std::vector<size_t>& cuts, uint64_t whole) {
    ZvJsonQuotedLength length;
    size_t from = 0;
    for (size_t cut : cuts) {
        length.Add(text.data() + from, cut - from);
        EXPECT_LE(length.Length(), whole);
        from = cut;
    }
    length.Add(text.data() + from, text.size() - from);
    EXPECT_LE(length.Length(), whole);
    length.Finish();
    return length.Length();
}

TEST(ZvJsonQuotedLengthTest, MatchesTheWriterOnEveryKindOfByte) {
    const std::vector<std::string> texts = {
        "",
        "[global]\nfsid = \"f\"\n\tkey = A\\B/",
        std::string("\x01\x1f\x7f\b\f\r", 6),
        "\xC3\xA9",                  // two bytes, one \u form
        "\xC3" "a",                  // a lead takes an ASCII byte after it
        "\xC1\x81",                  // an oversized form: the replacement character
        "\xE2\x82\xAC",              // three bytes
        "\xED\xA0\x80",              // a coded surrogate
        "\xF0\x9F\x98\x80",          // past the basic plane: a surrogate pair
        "\xF0\x80\x80\x80",          // an oversized four-byte form
        "\xF7\xBF\xBF\xBF",          // past the last code point, still a pair
        "\xF8\xFF\x80\xBF",          // bytes that lead nothing
        "ab\xC3",                    // cut short at the end
        "ab\xE2\x82",
        "x\xF0\x9F\x98",
        "\xF0" "a" "\xE2",
    };
    for (const std::string& text : texts) {
        SCOPED_TRACE(testing::PrintToString(text));
        const uint64_t whole = Written(text);
        EXPECT_EQ(whole, Counted(text, {}, whole));
        for (size_t cut = 0; cut <= text.size(); ++cut) {
            EXPECT_EQ(whole, Counted(text, {cut}, whole)) << "cut at " << cut;
        }
    }
}

TEST(ZvJsonQuotedLengthTest, MatchesTheWriterOnRandomTextsInRandomPieces) {
    std::mt19937 random(42);
    for (int round = 0; round < 2000; ++round) {
        std::string text(random() % 64, '\0');
        for (char& c : text) {
            // High bytes and control bytes often, and never the NUL that ends a C text.
            const unsigned r = random() % 4 == 0 ? 0x20 + random() % 0x60 : 1 + random() % 255;
            c = static_cast<char>(r);
        }
        std::vector<size_t> cuts;
        for (size_t at = 0; at < text.size(); at += 1 + random() % 5) {
            cuts.push_back(at);
        }
        SCOPED_TRACE(testing::PrintToString(text));
        const uint64_t whole = Written(text);
        EXPECT_EQ(whole, Counted(text, cuts, whole));
    }
}

}  // namespace
