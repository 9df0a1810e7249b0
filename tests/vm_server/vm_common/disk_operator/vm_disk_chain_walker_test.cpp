#include "disk_operator/vm_disk_chain_walker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "disk_operator/vm_fs_storage_connector.h"
#include "disk_operator/vm_disk_chain_reader.h"
#include "disk_operator/vm_qcow_single_disk_operator.h"
#include "disk_operator/vm_raw_single_disk_operator.h"
#include "disk_test_images.h"
#include "support/zv_test_log.h"

namespace {

using disktest::QemuIo;
using disktest::Tool;

const uint32_t kNative = 65536;

// top (64 KiB) over mid (16 KiB, a quarter of the native size) over big (2 MiB) over a raw
// bottom, opened by hand the way a chain driver keeps them.
class ChainWalkerTest : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string raw = dir_.File("bottom.img");
        const std::string big = dir_.File("big.qcow2");
        const std::string mid = dir_.File("mid.qcow2");
        const std::string top = dir_.File("top.qcow2");
        ASSERT_EQ("", Tool({"qemu-img", "create", "-q", "-f", "raw", raw, "8M"}));
        ASSERT_EQ("", QemuIo(raw, "raw", {"write -P 0x01 1M 64k", "write -P 0x02 6M 2M"}));
        ASSERT_EQ("", Tool({"qemu-img", "create", "-q", "-f", "qcow2", "-o", "cluster_size=2M", "-b", "bottom.img",
                            "-F", "raw", big}));
        ASSERT_EQ("", QemuIo(big, "qcow2", {"write -P 0x03 2M 4k", "write -z 4M 2M"}));
        ASSERT_EQ("", Tool({"qemu-img", "create", "-q", "-f", "qcow2", "-o", "cluster_size=16k", "-b", "big.qcow2",
                            "-F", "qcow2", mid}));
        // Cluster 0: one zero quarter over raw zeros; cluster 16 (1M): one zero quarter over
        // raw data; cluster 48 (3M): data in the last quarter; cluster 98: zeros over raw data.
        ASSERT_EQ("", QemuIo(mid, "qcow2",
                             {"write -z 16k 16k", "write -z 1M 16k", "write -P 0x04 3120k 16k", "write -z 6272k 64k",
                              "write -c -P 0x05 7M 16k"}));
        ASSERT_EQ("", Tool({"qemu-img", "create", "-q", "-f", "qcow2", "-o", "cluster_size=64k", "-b", "mid.qcow2",
                            "-F", "qcow2", top}));
        ASSERT_EQ("", QemuIo(top, "qcow2", {"write -P 0x06 5M 64k", "write -z 7M 64k"}));
        ops_.emplace_back(new VmQcowSingleDiskOperator());
        ops_.emplace_back(new VmQcowSingleDiskOperator());
        ops_.emplace_back(new VmQcowSingleDiskOperator());
        ops_.emplace_back(new VmRawSingleDiskOperator());
        const std::string paths[] = {top, mid, big, raw};
        const std::string names[] = {"", "mid.qcow2", "big.qcow2", "bottom.img"};
        for (int k = 0; k < 4; ++k) {
            ASSERT_EQ(0, ops_[k]->Init(&connector_, k == 3 ? kNative : 0));
            ASSERT_EQ(0, ops_[k]->OpenVdisk(paths[k], 1));
            if (k > 0) {
                chain_[names[k]] = ops_[k].get();
            }
        }
    }
    void TearDown() override {
        for (auto& op : ops_) {
            op->CloseVdisk();
        }
    }

    zvtest::TempDir dir_;
    VmFsStorageConnector connector_;
    std::vector<std::unique_ptr<VmSingleDiskOperatorInterface>> ops_;
    std::map<std::string, VmSingleDiskOperatorInterface*> chain_;
    VmDiskDriverOpenParams params_;
    VmDiskChainReader engine_{&params_};
};

// The whole-range walk answers exactly what cluster-by-cluster walks answer, for both type
// queries, with and without a diff layer; and the converted answers are qemu's.
TEST_F(ChainWalkerTest, RangeWalkEqualsClusterWalks) {
    const uint64_t count = 8 * 1024 * 1024 / kNative;
    std::vector<disktest::MapEntry> map = disktest::Map(dir_.File("top.qcow2"));
    const std::string bottom = zvtest::ReadFile(dir_.File("bottom.img"));
    const std::string diff_layer = "big.qcow2";
    for (auto query : {VmDiskChainWalker::kConverted, VmDiskChainWalker::kDirect}) {
        for (const std::string* diff : {static_cast<const std::string*>(nullptr), &diff_layer}) {
            SCOPED_TRACE(std::string(query == VmDiskChainWalker::kConverted ? "converted" : "direct") +
                         (diff ? " diff" : ""));
            VmDiskChainWalker range(&engine_, ops_[0].get(), &chain_, kNative, query);
            std::vector<uint8_t> all(count);
            // In three uneven pieces, so runs cross L2 tables and piece ends.
            uint64_t failed = 0;
            ASSERT_EQ(0, range.WalkRange(0, 7, diff, all.data(), &failed));
            ASSERT_EQ(0, range.WalkRange(7, 60, diff, all.data() + 7, &failed));
            ASSERT_EQ(0, range.WalkRange(67, count - 67, diff, all.data() + 67, &failed));
            VmDiskChainWalker one(&engine_, ops_[0].get(), &chain_, kNative, query);
            for (uint64_t c = 0; c < count; ++c) {
                uint8_t r = 0;
                int ret = one.WalkCluster(c, diff, &r);
                if (query == VmDiskChainWalker::kDirect && ret != 0) {
                    continue;  // cluster units differ per layer: only the converted walk is meaningful
                }
                ASSERT_EQ(0, ret) << c;
                EXPECT_EQ(r, all[c]) << "cluster " << c;
                if (query == VmDiskChainWalker::kConverted && diff == nullptr) {
                    // qemu maps raw space it allocated as data even when it holds zeros;
                    // a raw layer's answer is its content.
                    bool data = false;
                    for (const disktest::MapEntry& m : map) {
                        uint64_t lo = std::max(m.start, c * kNative);
                        uint64_t hi = std::min(m.start + m.length, (c + 1) * kNative);
                        if (!m.data || lo >= hi) {
                            continue;
                        }
                        data = data || m.depth < 3 ||
                               bottom.substr(lo, hi - lo).find_first_not_of('\0') != std::string::npos;
                    }
                    EXPECT_EQ(data, (r & VmDiskChainWalker::kOutcomeMask) == VmDiskChainWalker::kAllocated) << c;
                }
            }
        }
    }
    // Lists: runs, repeats and any order answer as single walks do.
    {
        std::vector<uint64_t> list;
        for (uint64_t c = 10; c < 40; ++c) {
            list.push_back(c);
        }
        for (uint64_t c : {0ULL, 0ULL, 127ULL, 5ULL, 6ULL, 1ULL << 40, 96ULL, 97ULL, 98ULL, 99ULL, 100ULL, 101ULL,
                           102ULL, 103ULL, 104ULL}) {
            list.push_back(c);
        }
        VmDiskChainWalker lw(&engine_, ops_[0].get(), &chain_, kNative, VmDiskChainWalker::kConverted);
        std::vector<uint8_t> got(list.size());
        ASSERT_EQ(0, lw.WalkList(list.data(), list.size(), nullptr, got.data(), nullptr));
        for (size_t p = 0; p < list.size(); ++p) {
            uint8_t r = 0;
            ASSERT_EQ(0, lw.WalkCluster(list[p], nullptr, &r));
            EXPECT_EQ(r, got[p]) << "position " << p;
        }
    }
    // The cases of a quarter-size middle layer, converted.
    VmDiskChainWalker w(&engine_, ops_[0].get(), &chain_, kNative, VmDiskChainWalker::kConverted);
    struct Case {
        uint64_t cluster;
        uint8_t item;
    };
    for (const Case& c : std::vector<Case>{{0, 0x02}, {16, 0x01}, {48, 0x01}, {2, 0x02}, {98, 0x02}, {80, 0x01},
                                           {112, 0x02}, {32, 0x01}}) {
        uint8_t r = 0;
        ASSERT_EQ(0, w.WalkCluster(c.cluster, nullptr, &r));
        uint8_t item = 0x80;  // other bits are left alone
        VmDiskChainWalker::ApplyToIndexItem(r, &item);
        EXPECT_EQ(0x80 | c.item, item) << "cluster " << c.cluster;
    }
    // Stopping at the diff layer: a cluster held only below it is unchanged.
    std::string diff = "big.qcow2";
    uint8_t r = 0;
    ASSERT_EQ(0, w.WalkCluster(16, &diff, &r));
    EXPECT_EQ(VmDiskChainWalker::kUnchanged | VmDiskChainWalker::kMixedSeen, r);
}

// Failures name where the walk broke.
TEST_F(ChainWalkerTest, FailuresSayWhere) {
    std::map<std::string, VmSingleDiskOperatorInterface*> broken = chain_;
    broken.erase("big.qcow2");
    VmDiskChainWalker w(&engine_, ops_[0].get(), &broken, kNative, VmDiskChainWalker::kConverted);
    uint8_t r = 0;
    EXPECT_EQ(0, w.WalkCluster(80, nullptr, &r));  // the top holds it
    EXPECT_EQ(3201, w.WalkCluster(2, nullptr, &r));
    EXPECT_EQ(VmDiskChainWalker::kMissingLayer, w.LastFailure().stage);
    EXPECT_EQ("big.qcow2", w.LastFailure().identity);
    std::vector<uint8_t> all(128);
    uint64_t failed = 99;
    EXPECT_EQ(3201, w.WalkRange(0, 128, nullptr, all.data(), &failed));
    EXPECT_EQ(0u, failed);  // the first cluster that has to go below mid

    // A map that loops back to the top's own layers never ends the walk: refused.
    std::map<std::string, VmSingleDiskOperatorInterface*> loop;
    loop["mid.qcow2"] = ops_[0].get();
    VmDiskChainWalker l(&engine_, ops_[0].get(), &loop, kNative, VmDiskChainWalker::kConverted);
    EXPECT_EQ(4, l.WalkCluster(2, nullptr, &r));
    EXPECT_EQ(VmDiskChainWalker::kTooDeep, l.LastFailure().stage);

    // A walk may start at any layer; a null answer is refused.
    VmDiskChainWalker d(&engine_, ops_[1].get(), &chain_, kNative, VmDiskChainWalker::kConverted);
    EXPECT_EQ(0, d.WalkCluster(0, nullptr, &r));
    EXPECT_EQ(4, d.WalkCluster(0, nullptr, nullptr));
}

// A backing name is the image's own text: a read that cannot find its layer logs it escaped,
// so an image can neither end the line nor forge the next one.
TEST_F(ChainWalkerTest, AMissingLayersNameIsLoggedEscaped) {
    static zvtest::LogFolder log("chainwalkertest");
    const std::string top = dir_.File("named.qcow2");
    ASSERT_EQ("", Tool({"qemu-img", "create", "-q", "-f", "qcow2", "-u", "-b",
                        "gone\n2026-12-28 00:00:00 forged line", "-F", "raw", top, "1M"}));
    VmQcowSingleDiskOperator op;
    ASSERT_EQ(0, op.Init(&connector_, 0));
    ASSERT_EQ(0, op.OpenVdisk(top, 1));
    const std::map<std::string, VmSingleDiskOperatorInterface*> none;
    VmDiskChainLayers layers;
    layers.top = &op;
    layers.below = &none;
    layers.slice_size = kNative;
    layers.native_size = kNative;
    std::vector<char> buf(kNative);
    EXPECT_EQ(3201, engine_.ReadChainCluster(layers, 0, kNative, buf.data()));
    op.CloseVdisk();
    const std::string text = log.Text();
    EXPECT_NE(std::string::npos, text.find("backing_identity: ")) << text;
    EXPECT_NE(std::string::npos, text.find("gone\\x0a2026-12-28 00:00:00 forged line")) << text;
    EXPECT_EQ(std::string::npos, text.find("\n2026-12-28 00:00:00 forged line")) << text;
}

}  // namespace
