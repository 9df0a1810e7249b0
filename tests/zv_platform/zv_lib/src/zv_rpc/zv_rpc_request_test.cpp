// Declared request bodies: what the decoder accepts, refuses and hands to a handler.

#include <gtest/gtest.h>

#include <string>

#include "zv_platform/zv_lib/src/zv_rpc/zv_rpc_test_peer.h"
#include "zv_rpc/zv_rpc_request.h"

namespace {

using rpctest::Field;
using rpctest::Le32;
using rpctest::Le64;

// The tests vary the body alone; the other members are the same for each declaration.
ZvRpcRequestDecl Decl(ZvRpcBodyDecl body) { return {7, "HandleSeven", std::move(body), 7, ZvRpcReplyLayout::kAck, 0}; }

// The name "count" ties the list to the field that gives its length, so the two must match. Four
// skipped bytes and the count make 8 fixed bytes, and each item takes 2 * 128 = 256.
const ZvRpcRequestDecl kPairs = Decl(ZvRpcBodyDecl::RecordList(
    {{"unused", ZvRpcFieldType::kSkip, 4}, {"count", ZvRpcFieldType::kU32, 4}}, "count",
    {{"lv_name", ZvRpcFieldType::kText, 128}, {"snapshot_name", ZvRpcFieldType::kText, 128}}));

// The length argument decides, not the string behind the pointer: "abcdef" with length 3 gives
// "abc". Without a NUL the text ends at that length.
TEST(ZvRpcRequestTest, TextBodyEndsAtTheFirstNulOrTheBodysEnd) {
    const ZvRpcRequestDecl decl = Decl(ZvRpcBodyDecl::Text());
    struct Case {
        std::string body;
        int length;
        std::string text;
    } cases[] = {
        {std::string("{}\0tail", 7), 7, "{}"},
        {"{\"a\":1}", 7, "{\"a\":1}"},  // no NUL: read to the end
        {"abcdef", 3, "abc"},           // never beyond the length
        {"", 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        ZvRpcRequest r;
        // A length of 0 goes with a null pointer, which must decode to an empty text and not fail.
        ASSERT_EQ(0, r.Decode(decl, c.length > 0 ? c.body.data() : nullptr, c.length));
        EXPECT_EQ(c.text, r.Text());
    }
}

// Two items need 8 + 512 = 520 bytes; one fewer is refused with 4, while bytes after the last item
// are ignored.
TEST(ZvRpcRequestTest, RecordListIsBoundedByTheBytesThatArrived) {
    auto items = [](int n) {
        std::string s;
        for (int i = 0; i < n; ++i) {
            s += Field("lv" + std::to_string(i), 128) + Field("snap" + std::to_string(i), 128);
        }
        return s;
    };
    struct Case {
        const char* name;
        std::string body;
        int code;
        size_t count;
    } cases[] = {
        {"no body", "", 4, 0},
        {"shorter than the fixed part", std::string(7, '\0'), 4, 0},
        {"count 0", Le32(9) + Le32(0), 0, 0},
        {"two items", Le32(9) + Le32(2) + items(2), 0, 2},
        {"trailing bytes ignored", Le32(9) + Le32(1) + items(1) + "xyz", 0, 1},
        {"one byte short", Le32(0) + Le32(2) + items(2).substr(1), 4, 0},
        {"count far beyond the body", Le32(0) + Le32(0xffffffffu) + items(1), 4, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ZvRpcRequest r;
        EXPECT_EQ(c.code, r.Decode(kPairs, c.body.empty() ? nullptr : c.body.data(), static_cast<int>(c.body.size())));
        // After a refusal there are no items, even where the count field itself could be read as
        // 2.
        EXPECT_EQ(c.count, r.ItemCount());
    }
    std::string body = Le32(9) + Le32(2) + items(2);
    ZvRpcRequest r;
    ASSERT_EQ(0, r.Decode(kPairs, body.data(), static_cast<int>(body.size())));
    EXPECT_EQ(2, r.Number("count"));
    EXPECT_EQ("lv1", r.Item(1).Text("lv_name"));
    EXPECT_EQ("snap0", r.Item(0).Text("snapshot_name"));
    // A field name the declaration doesn't have gives an empty text and no error, so a misspelt
    // name in a handler goes unnoticed.
    EXPECT_EQ("", r.Item(0).Text("no_such_field"));
}

// A text of 128 characters leaves no room for a NUL, so the field's width has to end it; otherwise
// the first text would run on into the second.
TEST(ZvRpcRequestTest, FullWidthTextsStopAtTheirField) {
    std::string body = Le32(0) + Le32(1) + std::string(128, 'a') + std::string(128, 'b');
    ZvRpcRequest r;
    ASSERT_EQ(0, r.Decode(kPairs, body.data(), static_cast<int>(body.size())));
    EXPECT_EQ(std::string(128, 'a'), r.Item(0).Text("lv_name"));
    EXPECT_EQ(std::string(128, 'b'), r.Item(0).Text("snapshot_name"));
}

TEST(ZvRpcRequestTest, NumbersAndTheRestOfTheBody) {
    // The numbers take 4 + 8 + 8 = 20 bytes. The last text has width 0, which makes it take
    // whatever follows them, up to its first NUL.
    const ZvRpcRequestDecl decl = Decl(ZvRpcBodyDecl::Record({{"a", ZvRpcFieldType::kI32, 4},
                                                              {"b", ZvRpcFieldType::kU64, 8},
                                                              {"c", ZvRpcFieldType::kI64, 8},
                                                              {"rest", ZvRpcFieldType::kText, 0}}));
    std::string body = Le32(-5) + Le64(1234567890123LL) + Le64(-7) + std::string("host@b#p\0zz", 11);
    ZvRpcRequest r;
    ASSERT_EQ(0, r.Decode(decl, body.data(), static_cast<int>(body.size())));
    EXPECT_EQ(-5, r.Number("a"));
    EXPECT_EQ(1234567890123LL, r.Number("b"));
    EXPECT_EQ(-7, r.Number("c"));
    EXPECT_EQ("host@b#p", r.Text("rest"));
    // The fixed part alone: the rest is empty.
    ASSERT_EQ(0, r.Decode(decl, body.data(), 20));
    // The same request object was decoded before, so this also shows that the earlier "host@b#p"
    // doesn't survive a second decode.
    EXPECT_EQ("", r.Text("rest"));
    // An unsigned 64-bit value beyond the signed range is refused.
    std::string big = Le32(0) + Le64(-1) + Le64(0);
    // Le64(-1) sets all 64 bits, which is 18446744073709551615 when read as unsigned. Number hands
    // values out as signed, and the decoder refuses with 4 what would not fit.
    EXPECT_EQ(4, r.Decode(decl, big.data(), static_cast<int>(big.size())));
}

// Both kinds accept a body of any size, and Body() stays null even after bytes were passed in, so
// a handler can't come to depend on them.
TEST(ZvRpcRequestTest, UnreadBodiesAreNeverLookedAt) {
    for (ZvRpcBodyDecl body : {ZvRpcBodyDecl::None(), ZvRpcBodyDecl::Unread()}) {
        const ZvRpcRequestDecl decl = Decl(body);
        std::string any(100000, '\xff');
        ZvRpcRequest r;
        EXPECT_EQ(0, r.Decode(decl, any.data(), static_cast<int>(any.size())));
        EXPECT_EQ(0, r.Decode(decl, nullptr, 0));
        EXPECT_EQ(nullptr, r.Body());
    }
}

}  // namespace
