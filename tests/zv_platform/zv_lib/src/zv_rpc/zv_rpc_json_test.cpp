// Declared JSON bodies: what the one decoder fills, the code it answers for each kind of bad
// body, and that it never throws.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/zv_test_log.h"
#include "zv_rpc/zv_rpc_json.h"

namespace {

// Snapshots holds Images and each Image holds an Access, which gives the decoder three levels to
// descend. How each struct is filled is declared in its ZvJsonMembers specialisation further down.
struct Access {
    std::string user;
    std::string key;
};
struct Image {
    std::string pool;
    Access access;
};
struct Snapshots {
    std::string name;
    std::vector<Image> images;
};
// Two required texts at the root, used for the classic reader.
struct Lenient {
    std::string host;
    std::string uuid;
};
struct Entry {
    std::string ids;
    std::string vm;
};
// The optional counterpart of Snapshots: a text and a list whose members may all be absent.
struct Task {
    std::string id;
    std::vector<Entry> entries;
};

}  // namespace

// A template can be specialised only in a namespace that encloses it, so the unnamed namespace is
// closed for these and opened again after them. The structs stay visible, being in the same
// translation unit.
template <>
struct ZvJsonMembers<Access> {
    // ZvJsonText marks a required member: a missing key gives 28. No kParser is given because
    // Access is decoded here only as part of an Image.
    static constexpr ZvJsonMember<Access> kList[] = {{"user", ZvJsonText<&Access::user>},
                                                     {"key", ZvJsonText<&Access::key>}};
};
template <>
struct ZvJsonMembers<Image> {
    static constexpr ZvJsonMember<Image> kList[] = {{"pool", ZvJsonText<&Image::pool>},
                                                    {"access", ZvJsonObject<&Image::access>}};
};
template <>
struct ZvJsonMembers<Snapshots> {
    // With this reader the root must be an object; an array or null gives 119.
    static constexpr ZvJsonParser kParser = ZvJsonParser::kObjectRoot;
    // Members are filled in this order, so a body with a good name and bad images fails but leaves
    // the name set.
    static constexpr ZvJsonMember<Snapshots> kList[] = {{"name", ZvJsonText<&Snapshots::name>},
                                                        {"images", ZvJsonObjectList<&Snapshots::images>}};
};
template <>
struct ZvJsonMembers<Lenient> {
    // Differs from kObjectRoot at a null root, which passes the reader and then fails with 28 for
    // the missing host. An array still gives 119.
    static constexpr ZvJsonParser kParser = ZvJsonParser::kClassic;
    static constexpr ZvJsonMember<Lenient> kList[] = {{"host", ZvJsonText<&Lenient::host>},
                                                      {"uuid", ZvJsonText<&Lenient::uuid>}};
};
template <>
struct ZvJsonMembers<Entry> {
    // An optional text that is absent or null becomes empty with code 0; an array or object in its
    // place is still refused with 119.
    static constexpr ZvJsonMember<Entry> kList[] = {{"ids", ZvJsonOptionalText<&Entry::ids>},
                                                    {"vm", ZvJsonOptionalText<&Entry::vm>}};
};
template <>
struct ZvJsonMembers<Task> {
    // A null root counts as a body with nothing in it and gives 0, while a string or array root
    // gives 119.
    static constexpr ZvJsonParser kParser = ZvJsonParser::kAnyRoot;
    static constexpr ZvJsonMember<Task> kList[] = {{"id", ZvJsonOptionalText<&Task::id>},
                                                   {"entries", ZvJsonOptionalList<&Task::entries>}};
};

namespace {

// One folder for the whole program, so the text read back from it holds the messages of earlier
// tests too.
zvtest::LogFolder& Log() {
    static zvtest::LogFolder log("zv_rpc_json_test");
    return log;
}

// The pool is pasted in without escaping, which lets a caller slip a JSON escape sequence into it.
std::string ImageText(const std::string& pool) {
    return "{\"pool\":\"" + pool + "\",\"access\":{\"user\":\"u\",\"key\":\"k\"}}";
}

// Tells the failure codes apart: 25 for text the reader can't parse or that nests too deep, 28 for
// a missing key, 119 for a value of the wrong kind. List elements are kept one by one: when the
// second image lacks its key, the first stays, the half-filled one is dropped, and the count is 1.
TEST(ZvJsonDecodeTest, RequiredMembersNestedObjectsAndListsOfWholeElements) {
    Log();
    struct Case {
        const char* name;
        std::string text;
        int code;
        std::string first;  // what the first member holds afterwards
        size_t images;      // whole elements kept
    } cases[] = {
        {"two images", "{\"name\":\"s1\",\"images\":[" + ImageText("a") + "," + ImageText("b") + "]}", 0, "s1", 2},
        {"a number read as text", "{\"name\":12,\"images\":[]}", 0, "12", 0},
        {"not JSON", "{\"name\":", 25, "", 0},
        {"nested past the reader's depth", std::string(5000, '[') + std::string(5000, ']'), 25, "", 0},
        {"root an array", "[" + ImageText("a") + "]", 119, "", 0},
        {"root null", "null", 119, "", 0},
        {"name missing", "{\"images\":[]}", 28, "", 0},
        {"name an object", "{\"name\":{},\"images\":[]}", 119, "", 0},
        {"images missing", "{\"name\":\"s1\"}", 28, "s1", 0},
        {"images an object", "{\"name\":\"s1\",\"images\":{}}", 119, "s1", 0},
        {"an element no object", "{\"name\":\"s1\",\"images\":[" + ImageText("a") + ",\"b\"]}", 119, "s1", 1},
        {"an access no object",
         "{\"name\":\"s1\",\"images\":[" + ImageText("a") + ",{\"pool\":\"b\",\"access\":[]}]}", 119, "s1", 1},
        {"a key missing in the second element",
         "{\"name\":\"s1\",\"images\":[" + ImageText("a") + ",{\"pool\":\"b\",\"access\":{\"user\":\"u\"}}]}", 28, "s1",
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh object per case, since a failed decode leaves earlier members filled and they
        // would leak into the next check.
        Snapshots s;
        EXPECT_EQ(c.code, ZvJsonDecode(c.text, &s));
        EXPECT_EQ(c.first, s.name);
        // An ASSERT, because the lines below index into the list.
        ASSERT_EQ(c.images, s.images.size());
        if (c.code == 0 && c.images == 2) {
            EXPECT_EQ("a", s.images[0].pool);
            EXPECT_EQ("b", s.images[1].pool);
            EXPECT_EQ("u", s.images[1].access.user);
            EXPECT_EQ("k", s.images[1].access.key);
        }
    }
    // A missing key is named in the log; so is a value of a wrong kind.
    EXPECT_NE(std::string::npos, Log().Text().find("key is not exist error, key:name"));
    // The two messages differ in the space after "key:", and both are matched literally.
    EXPECT_NE(std::string::npos, Log().Text().find("json value of a wrong type, key: name"));
}

// The first case passes its length, 28, because the literal holds a NUL: 23 characters of JSON,
// the NUL and "tail". Without the length the string would end at the NUL and nothing would be
// tested. An empty host is present and therefore fine; a missing uuid gives 28 but leaves host
// set.
TEST(ZvJsonDecodeTest, TheClassicReaderStopsAtTheFirstNulAndTakesAnyRoot) {
    struct Case {
        std::string text;
        int code;
        std::string host;
        std::string uuid;
    } cases[] = {
        {std::string("{\"host\":\"h\",\"uuid\":\"v\"}\0tail", 28), 0, "h", "v"},
        {"{\"host\":\"\",\"uuid\":\"v\"}", 0, "", "v"},
        {"{\"host\":\"h\"}", 28, "h", ""},
        {"null", 28, "", ""},
        {"[1]", 119, "", ""},
        {"", 25, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Lenient l;
        EXPECT_EQ(c.code, ZvJsonDecode(c.text, &l));
        EXPECT_EQ(c.host, l.host);
        EXPECT_EQ(c.uuid, l.uuid);
    }
}

// Numbers and booleans are taken as their text, so 7 reads "7" and true reads "true". A null
// element still makes an entry, an empty one, which is why three elements give "a", "" and "true".
// After a bad element the entries before it remain.
TEST(ZvJsonDecodeTest, OptionalMembersAreEmptyWhenAbsentAndWrongWhenNoText) {
    struct Case {
        const char* text;
        int code;
        std::string id;
        std::vector<std::string> vms;
    } cases[] = {
        {"{}", 0, "", {}},
        {"null", 0, "", {}},
        {"{\"id\":null,\"entries\":null}", 0, "", {}},
        {"{\"id\":7,\"entries\":[{\"vm\":\"a\"},null,{\"vm\":true}]}", 0, "7", {"a", "", "true"}},
        {"{\"id\":[\"t\"]}", 119, "", {}},
        {"{\"id\":{}}", 119, "", {}},
        {"\"t\"", 119, "", {}},
        {"[{\"id\":\"t\"}]", 119, "", {}},
        {"{\"id\":\"t\",\"entries\":{}}", 119, "t", {}},
        {"{\"id\":\"t\",\"entries\":\"a\"}", 119, "t", {}},
        {"{\"id\":\"t\",\"entries\":[{\"vm\":\"a\"},\"b\"]}", 119, "t", {"a"}},
        {"{\"id\":\"t\",\"entries\":[{\"vm\":\"a\"},{\"ids\":[1]}]}", 119, "t", {"a"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Task t;
        EXPECT_EQ(c.code, ZvJsonDecode(c.text, &t));
        EXPECT_EQ(c.id, t.id);
        // Gathers one field per entry, so a single comparison checks both the number of entries
        // and their order.
        std::vector<std::string> vms;
        for (const Entry& e : t.entries) {
            vms.push_back(e.vm);
        }
        EXPECT_EQ(c.vms, vms);
    }
}

}  // namespace

namespace {

// "\u0000" decodes to a NUL that C calls past the decoder would cut the text at: a bad value
// (4) for every member kind and reader, found nested as well as at the top.
TEST(ZvJsonDecodeTest, ATextHoldingANulIsABadValueOfEveryKind) {
    Log();
    // Six characters, a backslash and u0000, not a NUL: the JSON reader turns them into one, so
    // the raw text passes the parser and the check on the decoded value has to catch it.
    const std::string nul = "\\u0000";
    {
        Snapshots s;
        EXPECT_EQ(4, ZvJsonDecode("{\"name\":\"s" + nul + "x\",\"images\":[]}", &s));
        // The text is dropped whole and not cut to the "s" before the NUL.
        EXPECT_EQ("", s.name);
        // A value neither decode could produce, so the 1 checked below must have been written by
        // the decoder as the number of whole elements.
        size_t whole = 9;
        EXPECT_EQ(4, ZvJsonDecode("{\"name\":\"s\",\"images\":[" + ImageText("p") + "," + ImageText("p" + nul) + "]}",
                                  &s, &whole));
        EXPECT_EQ(1u, whole);
        ASSERT_EQ(1u, s.images.size()) << "the whole elements before it stay";
        // A new object, as s still holds an image from the call above. The only element here fails
        // deep in its access, so the list must stay empty.
        Snapshots nested;
        EXPECT_EQ(4, ZvJsonDecode("{\"name\":\"s\",\"images\":[{\"pool\":\"p\",\"access\":{\"user\":\"u" + nul +
                                      "\",\"key\":\"k\"}}]}",
                                  &nested));
        EXPECT_TRUE(nested.images.empty());
    }
    {
        Lenient l;
        EXPECT_EQ(4, ZvJsonDecode("{\"host\":\"" + nul + "\",\"uuid\":\"v\"}", &l));
        EXPECT_EQ("", l.host);
    }
    {
        Task t;
        EXPECT_EQ(4, ZvJsonDecode("{\"id\":\"t" + nul + "\"}", &t));
        EXPECT_EQ("", t.id);
        size_t whole = 9;
        const std::string text = "{\"id\":\"t\",\"entries\":[{\"vm\":\"a\"},{\"vm\":\"b" + nul + "c\"}]}";
        EXPECT_EQ(4, ZvJsonDecode(text, &t, &whole));
        EXPECT_EQ(1u, whole);
        ASSERT_EQ(1u, t.entries.size());
        EXPECT_EQ("a", t.entries[0].vm);
    }
    // A backslash written as "\\" followed by "u0000" is six plain characters.
    Lenient plain;
    // Two levels of escaping: the C++ literal yields two backslashes before u0000, and JSON reads
    // those as one plain backslash. The host is then seven characters long, and none of them is a
    // NUL.
    EXPECT_EQ(0, ZvJsonDecode("{\"host\":\"a\\\\u0000\",\"uuid\":\"v\"}", &plain));
    EXPECT_EQ("a\\u0000", plain.host);
    EXPECT_NE(std::string::npos, Log().Text().find("json text holds a NUL byte, key: host")) << Log().Text();
}

// The scan works on raw text without a declared struct. It looks into nested objects and arrays,
// accepts a root of any kind and steps over comments. Text that isn't JSON, such as a path or an
// empty string, gives false, so false doesn't mean that the text is valid.
TEST(ZvJsonDecodeTest, AWholeTextHoldsANulWhereAnyStringValueDoes) {
    const struct {
        const char* text;
        bool nul;
    } cases[] = {
        {"{\"a\":\"x\\u0000\"}", true},
        {"{\"a\":{\"b\":[1,{\"c\":\"\\u0000y\"}]}}", true},
        {"[\"\\u0000\"]", true},
        {"\"\\u0000\"", true},
        {"/* a comment */ {\"a\":[\"\\u0000\"]}", true},
        {"{\"a\":\"x\\\\u0000\"}", false},
        {"{\"a\":\"x\",\"b\":[1,2,null,true]}", false},
        {"{\"a\":\"\\u0000\"", false},  // no JSON: the drivers refuse it themselves
        {"/var/lib/images/dir", false},
        {"", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.nul, ZvJsonTextHoldsNul(c.text)) << c.text;
    }
}

}  // namespace
