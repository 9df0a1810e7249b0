// Binary request records: what a body must hold for its shape, and what its fields read.

#include <gtest/gtest.h>

#include <string>

#include "zv_platform/zv_lib/src/zv_rpc/zv_rpc_test_peer.h"
#include "zv_rpc/zv_rpc_record.h"

namespace {

using rpctest::Field;
using rpctest::Le32;
using rpctest::Le64;

// Four unread bytes, a count, then entries of two 128-byte texts.
struct PairsReq {
    using Count = ZvField<uint32_t, 4>;
    // The unread four bytes plus the count. The entries start right behind them, so entry i begins
    // at 8 + 256 * i.
    static const size_t kFixed = 8;
    // Two texts of 128 bytes; it has to grow with the fields of PairEntry, or later entries would
    // be read from the wrong place.
    static const size_t kEntrySize = 256;
};
struct PairEntry {
    using First = ZvTextField<0, 128>;
    using Second = ZvTextField<128, 128>;
};
// The fields are packed without padding, at 0, 4 and 12, so the 64-bit numbers don't lie on 8-byte
// boundaries. 4 + 8 + 8 gives the 20 of kFixed.
struct NumbersReq {
    using A = ZvField<int32_t, 0>;
    using B = ZvField<uint64_t, 4>;
    using C = ZvField<int64_t, 12>;
    static constexpr size_t kFixed = 20;
};

// Numbers the texts by entry, so reading "lv1" proves that the second entry was found.
std::string Pairs(int n) {
    std::string s;
    for (int i = 0; i < n; ++i) {
        s += Field("lv" + std::to_string(i), 128) + Field("snap" + std::to_string(i), 128);
    }
    return s;
}

// An empty body is passed as a null pointer, so the empty cases cover null input as well.
ZvRpcBody Over(const std::string& body, const ZvRpcBodyShape& shape) {
    return ZvRpcBody(body.empty() ? nullptr : body.data(), body.size(), shape);
}

// Two entries need 8 + 2 * 256 = 520 bytes, so 519 fail and surplus bytes at the end do no harm. A
// count of 0xffffffff would need over a trillion bytes and is refused.
TEST(ZvRpcRecordTest, CountedListsAreBoundedByTheBytesThatArrived) {
    const ZvRpcBodyShape shape = ZvRpcCountedBody<PairsReq>();
    struct Case {
        const char* name;
        std::string body;
        bool holds;
        uint64_t count;
    } cases[] = {
        {"no body", "", false, 0},
        {"shorter than the fixed part", std::string(7, '\0'), false, 0},
        {"count 0", Le32(9) + Le32(0), true, 0},
        {"two entries", Le32(9) + Le32(2) + Pairs(2), true, 2},
        {"trailing bytes ignored", Le32(9) + Le32(1) + Pairs(1) + "xyz", true, 1},
        {"one byte short", Le32(0) + Le32(2) + Pairs(2).substr(1), false, 2},
        {"count far beyond the body", Le32(0) + Le32(0xffffffffu) + Pairs(1), false, 0xffffffffu},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ZvRpcBody body = Over(c.body, shape);
        EXPECT_EQ(c.holds, body.Holds());
        // Count reports what the body claims, even when Holds is false: 2 for the body that is one
        // byte short. Use it as a bound only after Holds. A body too short to contain the count
        // gives 0.
        EXPECT_EQ(c.count, body.Count());
    }
    const std::string two = Le32(9) + Le32(2) + Pairs(2);
    ZvRpcBody body = Over(two, shape);
    ASSERT_TRUE(body.Holds());
    EXPECT_EQ(2u, body.Get<PairsReq::Count>());
    EXPECT_EQ("lv1", PairEntry::First::Get(body.Entry(1)));
    EXPECT_EQ("snap0", PairEntry::Second::Get(body.Entry(0)));
    // A text that fills its field is read to the field's end, never past it.
    const std::string full = Le32(0) + Le32(1) + std::string(128, 'a') + std::string(128, 'b');
    body = Over(full, shape);
    ASSERT_TRUE(body.Holds());
    EXPECT_EQ(std::string(128, 'a'), PairEntry::First::Get(body.Entry(0)));
    EXPECT_EQ(std::string(128, 'b'), PairEntry::Second::Get(body.Entry(0)));
}

TEST(ZvRpcRecordTest, NumbersTextsAndTheRestOfTheBody) {
    // Twenty bytes of numbers and an 11-byte tail. The tail's text is "host@b#p", since its NUL
    // ends it before "zz"; the explicit 11 keeps that NUL in the literal.
    const std::string body = Le32(-5) + Le64(1234567890123LL) + Le64(-7) + std::string("host@b#p\0zz", 11);
    ZvRpcBody b = Over(body, ZvRpcRecordAndTail<NumbersReq>());
    ASSERT_TRUE(b.Holds());
    EXPECT_EQ(-5, b.Get<NumbersReq::A>());
    EXPECT_EQ(1234567890123ULL, b.Get<NumbersReq::B>());
    EXPECT_EQ(-7, b.Get<NumbersReq::C>());
    EXPECT_EQ("host@b#p", b.TrailingText(NumbersReq::kFixed));
    // The fixed part alone: the rest is empty.
    b = Over(body.substr(0, NumbersReq::kFixed), ZvRpcRecordAndTail<NumbersReq>());
    ASSERT_TRUE(b.Holds());
    EXPECT_EQ("", b.TrailingText(NumbersReq::kFixed));
    // With 19 bytes the last number is incomplete, so the record doesn't hold.
    EXPECT_FALSE(Over(body.substr(0, NumbersReq::kFixed - 1), ZvRpcRecordAndTail<NumbersReq>()).Holds());
    // A text body ends at its first NUL or the body's end.
    struct Text {
        std::string body;
        std::string text;
    } texts[] = {{std::string("{}\0tail", 7), "{}"}, {"{\"a\":1}", "{\"a\":1}"}, {"", ""}};
    for (const Text& t : texts) {
        SCOPED_TRACE(t.text);
        ZvRpcBody tb = Over(t.body, ZvRpcTextBody());
        // A text body has no minimum size, so the empty one holds too.
        EXPECT_TRUE(tb.Holds());
        EXPECT_EQ(t.text, tb.TrailingText(0));
    }
}

// Shapes of known size have an exact limit, 0 or kFixed. Those with a tail, a list or free text
// share the general limit, because their size is known only from the request.
TEST(ZvRpcRecordTest, EachShapeKnowsTheLargestBodyItsRequestTakes) {
    EXPECT_EQ(0u, ZvRpcNoBody().max);
    EXPECT_EQ(NumbersReq::kFixed, ZvRpcFixedBody<NumbersReq>().max);
    EXPECT_EQ(ZV_RPC_MAX_BODY_LEN, ZvRpcRecordAndTail<NumbersReq>().max);
    EXPECT_EQ(ZV_RPC_MAX_BODY_LEN, ZvRpcCountedBody<PairsReq>().max);
    EXPECT_EQ(ZV_RPC_MAX_BODY_LEN, ZvRpcTextBody().max);
}

}  // namespace
