#include "disk_operator/vm_raw_extent_map.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Answers FindData from a fixed list of data extents and counts the questions.
class ScriptedConnector : public VmStorageConnectorInterface {
public:
    struct Range {
        uint64_t start;
        uint64_t end;
    };
    explicit ScriptedConnector(std::vector<Range> data) : data_(data) {}
    int GetStorageConnectorType() override { return 0; }
    int Open(const std::string&, int, void*) override { return 0; }
    int Close(void*) override { return 0; }
    int Read(void*, char*, uint32_t) override { return 0; }
    int Write(void*, const char*, uint32_t) override { return 0; }
    int Pread(void*, char*, uint32_t, uint64_t) override { return 0; }
    int Pwrite(void*, const char*, uint32_t, uint64_t) override { return 0; }
    int Lseek(void*, uint64_t) override { return 0; }
    int GetSize(void*, int64_t*) override { return 0; }
    int FindData(void*, uint64_t offset, uint64_t end, uint64_t* start, uint64_t* stop) override {
        ++finds;
        for (const Range& r : data_) {
            if (r.end > offset) {
                *start = r.start > offset ? r.start : offset;
                *stop = r.end < end ? r.end : end;
                return 0;
            }
        }
        *start = *stop = end;
        return 0;
    }
    int finds = 0;

private:
    std::vector<Range> data_;
};

struct Expect {
    uint64_t at;
    bool data;
    uint64_t end;
};

void ExpectExtents(VmRawExtentMap* map, ScriptedConnector* c, const std::vector<Expect>& want) {
    int handle = 0;
    for (const Expect& e : want) {
        bool data = !e.data;
        uint64_t end = 0;
        ASSERT_EQ(0, map->Lookup(c, &handle, e.at, &data, &end)) << "at " << e.at;
        EXPECT_EQ(e.data, data) << "at " << e.at;
        EXPECT_EQ(e.end, end) << "at " << e.at;
    }
}

// Learnt once, kept; a write turns holes into data and cuts what it overlaps, keeping the
// rest of each extent as it was learnt.
TEST(VmRawExtentMapTest, WritesCutWhatWasLearntAndTheRestIsKept) {
    ScriptedConnector c({{10, 20}, {40, 50}});
    VmRawExtentMap map;
    map.Reset(60);
    ExpectExtents(&map, &c, {{0, false, 10}, {15, true, 20}, {20, false, 40}, {45, true, 50}, {50, false, 60}});
    EXPECT_EQ(3, c.finds);
    ExpectExtents(&map, &c, {{5, false, 10}, {19, true, 20}, {39, false, 40}, {59, false, 60}});
    EXPECT_EQ(3, c.finds) << "nothing asked twice";

    map.MarkData(5, 20);   // over a hole, a data extent and into the next hole
    map.MarkData(58, 10);  // past the end: up to it
    ExpectExtents(&map, &c,
                  {{0, false, 5}, {5, true, 25}, {24, true, 25}, {25, false, 40}, {40, true, 50}, {50, false, 58},
                   {58, true, 60}});
    EXPECT_EQ(3, c.finds);
    int handle = 0;
    bool data = false;
    uint64_t end = 0;
    EXPECT_EQ(4, map.Lookup(&c, &handle, 60, &data, &end));

    // Started afresh, a later question asks again.
    map.Reset(60);
    ExpectExtents(&map, &c, {{12, true, 20}});
    EXPECT_EQ(4, c.finds);
}

// A question inside an unknown stretch never claims more than it learnt: what it hears stops
// where the next known extent starts.
TEST(VmRawExtentMapTest, WhatIsLearntStopsAtTheNextKnownExtent) {
    ScriptedConnector c({{0, 100}});
    VmRawExtentMap map;
    map.Reset(100);
    map.MarkData(60, 10);
    ExpectExtents(&map, &c, {{10, true, 60}, {60, true, 70}, {80, true, 100}});
    EXPECT_EQ(2, c.finds);
}

}  // namespace
