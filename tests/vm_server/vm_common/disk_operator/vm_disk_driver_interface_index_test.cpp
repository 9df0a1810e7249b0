// Index items at a requested cluster size: over a driver whose native items are scripted, and
// over the libvirt driver on qemu-made chains, with qemu's map as the oracle.

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "disk_operator/vm_disk_driver_interface.h"
#include "disk_operator/vm_libvirt_disk_driver.h"
#include "index_item_images.h"
#include "support/zv_test_log.h"
#include "zv_common/zv_util.h"
#include "stub_disk_driver.h"

namespace {

const uint8_t U = 0x01;  // used
const uint8_t Z = 0x02;  // reads as zeros

// A driver with no image behind it: native size and open state are set directly, and the four
// Internal overrides answer from maps. The public index item calls under test belong to the base
// class, which turns each requested cluster into questions to these overrides, so a test sees both
// the answers and what was asked.
class ScriptedDriver : public StubDiskDriver {
public:
    // The open state defaults to backup because the diff forms refuse a driver in the recovery
    // state with 3673 before they look at their arguments.
    ScriptedDriver(uint32_t native, int32_t state = VM_DISK_OPEN_BACKUP) {
        native_cluster_size = native;
        open_state = state;
    }

    std::map<uint64_t, uint8_t> items;       // native cluster -> item (absent: 0)
    std::map<uint64_t, uint8_t> diff_items;  // the same against the diff point
    // Filled by Answer alone, so a list call leaves no trace here. Nothing clears it between
    // calls, so a test that compares the exact sequence does so right after the first call on that
    // driver.
    std::vector<uint64_t> asked;             // native clusters asked one by one
    // The diff name as it reached each diff question, kept so a test can check that the base
    // passes it on unchanged.
    std::vector<std::string> diffs_seen;
    // Native cluster at which Answer fails; the default is a number the tests do not reach. The
    // list overrides ignore it, so a scripted failure needs a requested size that differs from the
    // native one.
    uint64_t fail_at = UINT64_MAX;
    int fail_code = 3201;
    // Sends all four overrides to the base class's own versions, which is how the default answers
    // are tested through the public calls.
    bool base_internals = false;
    // The equal-size list answer: how many items it hands over, and whether any block at all.
    int64_t list_short_by = 0;
    // Makes List report success and a full count while leaving the caller's block pointer
    // untouched.
    bool list_no_block = false;

    // Writes the names straight into the open parameters, so they can reach the log without an
    // open.
    void SetIdentities(const std::string& disk, const std::string& storage) {
        open_params.disk_identity = disk;
        open_params.storage_identity = storage;
    }

    int GetOneDiskClusterIndexItemInternal(uint64_t n, uint8_t* item) override {
        if (base_internals) {
            // The qualified name bypasses virtual dispatch; an unqualified call would come back to
            // this override and recurse without end.
            return VmDiskDriverInterface::GetOneDiskClusterIndexItemInternal(n, item);
        }
        return Answer(items, n, item);
    }
    int GetOneDiffDiskClusterIndexItemInternal(const std::string& diff, uint64_t n, uint8_t* item) override {
        if (base_internals) {
            return VmDiskDriverInterface::GetOneDiffDiskClusterIndexItemInternal(diff, n, item);
        }
        diffs_seen.push_back(diff);
        return Answer(diff_items, n, item);
    }
    int GetMutiDiskClusterIndexItemInternal(const uint64_t* c, uint64_t count, uint8_t** out,
                                            uint64_t* out_count) override {
        if (base_internals) {
            return VmDiskDriverInterface::GetMutiDiskClusterIndexItemInternal(c, count, out, out_count);
        }
        // One call answers the whole list from the map, in the order asked, which is the path
        // taken when requested and native size are equal.
        return List(items, c, count, out, out_count);
    }
    int GetMutiDiffDiskClusterIndexItemInternal(const std::string& diff, const uint64_t* c, uint64_t count,
                                                uint8_t** out, uint64_t* out_count) override {
        if (base_internals) {
            return VmDiskDriverInterface::GetMutiDiffDiskClusterIndexItemInternal(diff, c, count, out, out_count);
        }
        diffs_seen.push_back(diff);
        return List(diff_items, c, count, out, out_count);
    }


private:
    // Answers one native cluster. The question is recorded before the failure check, so a failing
    // cluster shows up in the list as well. The item is merged into the byte with OR, so a byte
    // the base had not cleared would carry old bits into the answer.
    int Answer(const std::map<uint64_t, uint8_t>& m, uint64_t n, uint8_t* item) {
        asked.push_back(n);
        EXPECT_EQ(*item, 0) << "the base passes a zeroed byte";
        // A failure returns before the item is touched, so the byte still holds what the base put
        // there.
        if (n == fail_at) {
            return fail_code;
        }
        auto it = m.find(n);
        *item = static_cast<uint8_t>(*item | (it == m.end() ? 0 : it->second));
        return 0;
    }
    // Builds a whole list answer in one block, one byte per entry, with 0 for clusters the map
    // lacks. The block comes from ZvUtil::Malloc, matching the ZvUtil::Free that the free function
    // List uses on what the public call returns.
    int List(const std::map<uint64_t, uint8_t>& m, const uint64_t* c, uint64_t count, uint8_t** out,
             uint64_t* out_count) {
        if (list_no_block) {
            *out_count = count;
            return 0;
        }
        // The reported count alone is shortened; the block is still filled for every entry. With
        // three clusters and list_short_by 1 the answer claims two items.
        uint64_t n = count - static_cast<uint64_t>(list_short_by);
        char* block = nullptr;
        int ret = ZvUtil::Malloc(static_cast<int>(count), &block);
        if (ret != 0) {
            return ret;
        }
        for (uint64_t i = 0; i < count; ++i) {
            auto it = m.find(c[i]);
            block[i] = static_cast<char>(it == m.end() ? 0 : it->second);
        }
        *out = reinterpret_cast<uint8_t*>(block);
        *out_count = n;
        return 0;
    }
};

const uint32_t K64 = 64 * 1024;
const uint32_t K256 = 256 * 1024;

// Outcome of one list call after its block has been copied and freed, so tests compare plain
// values and own no memory.
struct Items {
    int ret = -1;
    std::vector<uint8_t> bytes;
    // Noted before the block is freed; the failure tests use it to check that no block was handed
    // out.
    bool block_null = false;
};

// Runs the plain list form when diff is null and the diff form otherwise, then copies the items
// into a vector.
Items List(VmDiskDriverInterface* d, uint32_t r, const std::vector<uint64_t>& clusters, const std::string* diff) {
    Items out;
    // Must start as null: on failure this is how the caller tells that the call left the pointer
    // alone, and it is the value passed to Free.
    uint8_t* block = nullptr;
    uint64_t n = 0;
    out.ret = diff == nullptr
                  ? d->GetMutiDiskClusterIndexItem(r, clusters.data(), clusters.size(), &block, &n)
                  : d->GetMutiDiffDiskClusterIndexItem(r, *diff, clusters.data(), clusters.size(), &block, &n);
    out.block_null = block == nullptr;
    // The bytes stay empty unless the call both succeeded and gave a block, so a comparison with
    // expected items cannot pass on a failed call.
    if (out.ret == 0 && block != nullptr) {
        // One item per requested cluster is the contract, repeats included; the vector below is
        // sized by the reported count, so a wrong count must show here.
        EXPECT_EQ(n, clusters.size());
        out.bytes.assign(block, block + n);
    }
    // Runs after success and failure alike, which keeps the failure tests free of leaks if a block
    // were returned with an error.
    ZvUtil::Free(block);
    return out;
}

// R = 4 N: one requested cluster over native items a, b, c, d; both list and single forms,
// plain and diff, agree with each other and with the expected item.
TEST(IndexItemsRequestedSize, AggregatingFourNativeItems) {
    // The two forms differ when zeros mix with empty items. In the plain form an empty item also
    // reads as zeros, so {0, Z, 0, 0} is Z. In the diff form an empty item means unchanged, so no
    // zero bit can describe the mix and the cluster becomes U.
    struct Case {
        std::vector<uint8_t> native;
        uint8_t plain;
        uint8_t diff;
    };
    // A used item wins over whatever surrounds it, and the result then carries U alone: {U | Z, 0,
    // 0, 0} gives U. At equal sizes the same item would keep both bits.
    const Case cases[] = {
        {{0, Z, 0, 0}, Z, U},  // a quarter became zeros, the rest unchanged: must travel
        {{Z, Z, Z, Z}, Z, Z},
        {{0, U, Z, 0}, U, U},
        {{Z, U, 0, 0}, U, U},  // data after a zero clears the zero bit
        {{0, 0, 0, 0}, 0, 0},
        {{U | Z, 0, 0, 0}, U, U},
    };
    const std::string diff = "snap-1";
    for (const Case& c : cases) {
        ScriptedDriver d(K64);
        // 256 KiB over 64 KiB is four native clusters per requested one, so requested cluster 2
        // covers native clusters 8 to 11.
        for (uint64_t j = 0; j < 4; ++j) {
            d.items[8 + j] = c.native[j];       // requested cluster 2
            d.diff_items[8 + j] = c.native[j];
        }
        Items plain = List(&d, K256, {2}, nullptr);
        ASSERT_EQ(plain.ret, 0);
        EXPECT_EQ(plain.bytes, std::vector<uint8_t>({c.plain}));
        Items dif = List(&d, K256, {2}, &diff);
        ASSERT_EQ(dif.ret, 0);
        EXPECT_EQ(dif.bytes, std::vector<uint8_t>({c.diff}));

        // A bit that no item uses. If the single form merged into the caller's byte instead of
        // overwriting it, 0x80 would survive and the comparison would fail.
        uint8_t one = 0x80;
        ASSERT_EQ(d.GetOneDiskClusterIndexItem(K256, 2, &one), 0);
        EXPECT_EQ(one, c.plain);
        one = 0x80;
        ASSERT_EQ(d.GetOneDiffDiskClusterIndexItem(K256, diff, 2, &one), 0);
        EXPECT_EQ(one, c.diff);
        // Both the list and the single diff calls have run by now, so this covers the name as
        // passed on by each.
        for (const std::string& seen : d.diffs_seen) {
            EXPECT_EQ(seen, diff);
        }
    }
}

// Requested cluster 0 covers native 0 to 3. Native 0 is empty and 1 is used, which settles the
// answer, so 2 and 3 are not asked although 2 is scripted as used. Requested cluster 1 covers 4 to
// 7, all empty, and needs all four questions.
TEST(IndexItemsRequestedSize, AggregatingStopsAtTheFirstUsedNativeCluster) {
    ScriptedDriver d(K64);
    d.items = {{1, U}, {2, U}};
    Items got = List(&d, K256, {0, 1}, nullptr);
    ASSERT_EQ(got.ret, 0);
    EXPECT_EQ(got.bytes, std::vector<uint8_t>({U, 0}));
    EXPECT_EQ(d.asked, std::vector<uint64_t>({0, 1, 4, 5, 6, 7}));
}

// Four requested clusters share one native cluster, so requested k lies in native k / 4. The list
// 4, 5, 6, 7, 8, 1, 5 maps to native 1, 1, 1, 1, 2, 0, 1, and neighbours in the same native
// cluster share one question. Each part takes the native item as it is.
TEST(IndexItemsRequestedSize, SplittingAsksOncePerRunOfConsecutiveEntries) {
    ScriptedDriver d(K256);
    d.items = {{1, U}, {2, Z}};
    Items got = List(&d, K64, {4, 5, 6, 7, 8, 1, 5}, nullptr);
    ASSERT_EQ(got.ret, 0);
    EXPECT_EQ(got.bytes, std::vector<uint8_t>({U, U, U, U, Z, 0, U}));
    // A repeat further down the list asks again.
    EXPECT_EQ(d.asked, std::vector<uint64_t>({1, 2, 0, 1}));

    ScriptedDriver diff_driver(K256);
    diff_driver.diff_items = {{1, Z}};
    const std::string diff = "base.qcow2";
    // Requested 3 lies in native 0 and both 4 and 7 in native 1, so the last two take the same
    // zero item even though the numbers between them are skipped.
    Items dif = List(&diff_driver, K64, {3, 4, 7}, &diff);
    ASSERT_EQ(dif.ret, 0);
    EXPECT_EQ(dif.bytes, std::vector<uint8_t>({0, Z, Z}));

    uint8_t one = 0;
    // Requested 9 / 4 is native 2, the scripted zero cluster.
    ASSERT_EQ(d.GetOneDiskClusterIndexItem(K64, 9, &one), 0);
    EXPECT_EQ(one, Z);
}

// The items come back in request order, not in cluster order, and U | Z passes through untouched
// because nothing is aggregated.
TEST(IndexItemsRequestedSize, EqualSizesAreTheDriversOwnListAnswer) {
    ScriptedDriver d(K64);
    d.items = {{3, U}, {4, Z}, {9, U | Z}};
    d.diff_items = {{4, U}};
    Items got = List(&d, K64, {9, 4, 3, 0}, nullptr);
    ASSERT_EQ(got.ret, 0);
    EXPECT_EQ(got.bytes, std::vector<uint8_t>({U | Z, Z, U, 0}));
    EXPECT_TRUE(d.asked.empty()) << "one list call, no per-cluster questions";
    const std::string diff = "x";
    // Cluster 3 is used in the plain map but absent from the diff map, so its 0 shows that the
    // diff form asked the diff question.
    Items dif = List(&d, K64, {4, 3}, &diff);
    ASSERT_EQ(dif.ret, 0);
    EXPECT_EQ(dif.bytes, std::vector<uint8_t>({U, 0}));

    // Equal sizes skip the size checks, also for a driver without a native size.
    ScriptedDriver unsized(0);
    // The requested size 0 equals this driver's native size and an item is scripted, yet the call
    // must refuse the size before equality is considered.
    unsized.items = {{0, Z}};
    Items zero_size = List(&unsized, 0, {0}, nullptr);
    EXPECT_EQ(zero_size.ret, 4) << "R 0 is refused first";
}

// A driver that says success but hands over no items (or fewer than asked) has not answered.
TEST(IndexItemsRequestedSize, AListAnswerThatFillsNoItemIsAnError) {
    const std::string diff = "d";
    // Mode 0 claims three items without a block. Mode 1 allocates a block but claims two items for
    // three clusters. The caller must get 4385 and a null block from both, although the driver
    // returned success.
    for (int mode = 0; mode < 2; ++mode) {
        ScriptedDriver d(K64);
        if (mode == 0) {
            d.list_no_block = true;
        } else {
            d.list_short_by = 1;
        }
        Items got = List(&d, K64, {1, 2, 3}, nullptr);
        EXPECT_EQ(got.ret, 4385);
        EXPECT_TRUE(got.block_null);
        Items dif = List(&d, K64, {1, 2, 3}, &diff);
        EXPECT_EQ(dif.ret, 4385);
        EXPECT_TRUE(dif.block_null);
    }
}

// The default answer of the inner methods must reach the caller unchanged whichever path leads to
// them.
TEST(IndexItemsRequestedSize, DefaultInternalsAnswerNotSupportedEverywhere) {
    ScriptedDriver d(K64);
    d.base_internals = true;
    const std::string diff = "d";
    // One size per path: equal to the native size, four times as large, and a sixteenth of it.
    for (uint32_t r : {K64, K256, 4096u}) {
        EXPECT_EQ(List(&d, r, {0, 1}, nullptr).ret, 3146) << r;
        EXPECT_EQ(List(&d, r, {0, 1}, &diff).ret, 3146) << r;
        uint8_t one = 0;
        EXPECT_EQ(d.GetOneDiskClusterIndexItem(r, 0, &one), 3146) << r;
        EXPECT_EQ(d.GetOneDiffDiskClusterIndexItem(r, diff, 0, &one), 3146) << r;
    }
}

// Checks which refusal comes first as well as the codes: bad arguments give 4, sizes that do not
// divide give 4368, and a closed door on the open state gives 3673 in the diff forms.
TEST(IndexItemsRequestedSize, ArgumentsSizesAndOpenState) {
    const std::string diff = "d";
    const std::string empty;
    const uint64_t list[] = {0, 1};
    uint8_t* block = nullptr;
    uint64_t n = 0;
    uint8_t one = 0;

    ScriptedDriver d(K64);
    // Each call breaks one argument and leaves the others valid, so a 4 can be traced to that
    // argument.
    EXPECT_EQ(d.GetMutiDiskClusterIndexItem(0, list, 2, &block, &n), 4);
    EXPECT_EQ(d.GetMutiDiskClusterIndexItem(K64, nullptr, 2, &block, &n), 4);
    EXPECT_EQ(d.GetMutiDiskClusterIndexItem(K64, list, 0, &block, &n), 4);
    EXPECT_EQ(d.GetMutiDiskClusterIndexItem(K64, list, 2, nullptr, &n), 4);
    EXPECT_EQ(d.GetMutiDiskClusterIndexItem(K64, list, 2, &block, nullptr), 4);
    EXPECT_EQ(d.GetMutiDiffDiskClusterIndexItem(K64, empty, list, 2, &block, &n), 4);
    EXPECT_EQ(d.GetMutiDiffDiskClusterIndexItem(K64, diff, list, 0, &block, &n), 4);
    EXPECT_EQ(d.GetOneDiskClusterIndexItem(0, 0, &one), 4);
    EXPECT_EQ(d.GetOneDiskClusterIndexItem(K64, 0, nullptr), 4);
    EXPECT_EQ(d.GetOneDiffDiskClusterIndexItem(K64, empty, 0, &one), 4);
    EXPECT_EQ(d.GetOneDiffDiskClusterIndexItem(0, diff, 0, &one), 4);

    // Sizes that do not divide: 4368 and nothing asked.
    for (uint32_t r : {96u * 1024, 48u * 1024}) {
        // 96 KiB is larger than the native 64 KiB but no multiple of it, and 48 KiB is smaller but
        // does not divide it, so both directions of the size check are covered.
        EXPECT_EQ(d.GetMutiDiskClusterIndexItem(r, list, 2, &block, &n), 4368);
        EXPECT_EQ(d.GetMutiDiffDiskClusterIndexItem(r, diff, list, 2, &block, &n), 4368);
        EXPECT_EQ(d.GetOneDiskClusterIndexItem(r, 0, &one), 4368);
        EXPECT_EQ(d.GetOneDiffDiskClusterIndexItem(r, diff, 0, &one), 4368);
    }
    // Covers every call above on this driver: neither refusal asked about a cluster or handed out
    // a block.
    EXPECT_TRUE(d.asked.empty());
    EXPECT_EQ(block, nullptr);

    // No native size: refused unless the sizes are equal.
    ScriptedDriver unsized(0);
    // With native size 0 there is nothing to multiply or divide by, so the call must stop before
    // any such arithmetic.
    EXPECT_EQ(unsized.GetMutiDiskClusterIndexItem(K64, list, 2, &block, &n), 4);
    EXPECT_EQ(unsized.GetOneDiskClusterIndexItem(K64, 0, &one), 4);

    // The diff forms test the open state before anything else, the plain ones not at all.
    ScriptedDriver recovery(K64, VM_DISK_OPEN_RECOVERY);
    // Every other argument is invalid as well and would give 4 on its own; getting 3673 shows that
    // the state is tested first.
    EXPECT_EQ(recovery.GetMutiDiffDiskClusterIndexItem(0, empty, nullptr, 0, nullptr, nullptr), 3673);
    EXPECT_EQ(recovery.GetOneDiffDiskClusterIndexItem(0, empty, 0, nullptr), 3673);
    Items plain = List(&recovery, K256, {0}, nullptr);
    EXPECT_EQ(plain.ret, 0) << "the driver's own items decide";

    // A requested cluster whose native number does not exist.
    EXPECT_EQ(List(&d, K256, {UINT64_MAX / 2}, nullptr).ret, 4);
    // Splitting divides, so even the largest requested number has a native one, here UINT64_MAX /
    // 4, and the call succeeds with an empty item.
    Items last = List(&d, K64 / 4, {UINT64_MAX}, nullptr);
    EXPECT_EQ(last.ret, 0);
    EXPECT_EQ(d.asked.back(), UINT64_MAX / 4);
}

// The disk and storage names come from the open request: a line break in them cannot forge a line.
TEST(IndexItemsRequestedSize, RequestNamesAreLoggedEscaped) {
    static zvtest::LogFolder log("indexitemtest");
    // Two different failures are provoked, the state check with 3673 and the size check with 4368,
    // and each driver has its own disk name so the text shows which failure wrote which line.
    const uint64_t list[] = {0, 1};
    uint8_t* block = nullptr;
    uint64_t n = 0;
    ScriptedDriver recovery(K64, VM_DISK_OPEN_RECOVERY);
    recovery.SetIdentities("/img/a\n2026-12-21 forged", "pool\rb");
    EXPECT_EQ(recovery.GetMutiDiffDiskClusterIndexItem(K64, "d", list, 2, &block, &n), 3673);
    ScriptedDriver d(K64);
    d.SetIdentities("/img/c\n2026-12-21 forged", "pool\rb");
    EXPECT_EQ(d.GetMutiDiskClusterIndexItem(96u * 1024, list, 2, &block, &n), 4368);
    const std::string text = log.Text();
    EXPECT_NE(text.find("/img/a\\x0a2026-12-21 forged"), std::string::npos) << text;
    EXPECT_NE(text.find("/img/c\\x0a2026-12-21 forged"), std::string::npos) << text;
    EXPECT_NE(text.find("pool\\x0db"), std::string::npos) << text;
    // A newline directly before the forged date would mean the name had started a log line of its
    // own. The carriage return is searched for in the whole text.
    EXPECT_EQ(text.find("\n2026-12-21 forged"), std::string::npos);
    EXPECT_EQ(text.find('\r'), std::string::npos);
}

// The failure falls in the second requested cluster, after the first item has been worked out, so
// the call has a partial result to throw away.
TEST(IndexItemsRequestedSize, ADriverFailureReleasesTheBlockAndLeavesTheItem) {
    const std::string diff = "d";
    for (uint32_t r : {K256, 4096u}) {
        ScriptedDriver d(K64);
        d.items = {{0, U}};
        // At 256 KiB the second requested cluster covers native 4 to 7 and fails at 5. At 4096
        // bytes sixteen requested clusters share a native one, so requested 16 lies in native 1.
        d.fail_at = r == K256 ? 5 : 1;  // second requested cluster either way
        const std::vector<uint64_t> clusters = r == K256 ? std::vector<uint64_t>{0, 1}
                                                         : std::vector<uint64_t>{0, 16};
        Items got = List(&d, r, clusters, nullptr);
        EXPECT_EQ(got.ret, 3201);
        EXPECT_TRUE(got.block_null);
        Items dif = List(&d, r, clusters, &diff);
        EXPECT_EQ(dif.ret, 3201);
        EXPECT_TRUE(dif.block_null);
        // The marker must survive both failing single calls, which means the item is worked out
        // elsewhere and stored on success.
        uint8_t one = 0x80;
        EXPECT_EQ(d.GetOneDiskClusterIndexItem(r, clusters[1], &one), 3201);
        EXPECT_EQ(d.GetOneDiffDiskClusterIndexItem(r, diff, clusters[1], &one), 3201);
        EXPECT_EQ(one, 0x80) << "no partial answer reaches the caller";
    }
}


// ---- over qemu-made chains ----

class QemuChains : public ::testing::Test {
protected:
    // The chains are made once and shared by all tests of the suite, since each needs several qemu
    // runs. The tests open them for reading items and put their own raw files beside them under
    // distinct names.
    static void SetUpTestSuite() {
        dir_ = new zvtest::TempDir();
        chains_ = new std::vector<indextest::Chain>();
        error_ = new std::string(indextest::MakeChains(dir_->Path(), chains_));
    }
    // The shared objects are raw pointers, so they have to be deleted here; the images go with the
    // temporary directory.
    static void TearDownTestSuite() {
        delete chains_;
        delete error_;
        delete dir_;
    }
    // A fatal assertion in SetUp keeps the test body from running, so a failed image build is
    // reported as such for each test instead of as wrong items.
    void SetUp() override { ASSERT_EQ(*error_, ""); }

    // Names the top image alone; the driver has to find the layers below it. The backup open flag
    // matters to the tests that use the diff forms.
    static VmDiskDriverOpenParams Params(const std::string& top) {
        VmDiskDriverOpenParams p;
        p.disk_identity = top;
        p.storage_type = VM_STORAGE_DIR;
        p.open_flag = VM_DISK_OPEN_BACKUP;
        p.disk_type = VM_DISK_TYPE_QCOW2;
        p.snapshot_type = VM_SNAPSHOT_EXTERNAL;
        p.hypervisor_type = 4;
        return p;
    }

    static zvtest::TempDir* dir_;
    static std::vector<indextest::Chain>* chains_;
    static std::string* error_;
};
zvtest::TempDir* QemuChains::dir_ = nullptr;
std::vector<indextest::Chain>* QemuChains::chains_ = nullptr;
std::string* QemuChains::error_ = nullptr;

// Every cluster at every size that divides or is divided by the native one: the list form,
// the single form and qemu's map agree, and a cluster that is not used reads as zeros.
TEST_F(QemuChains, ItemsAtEverySizeAgreeWithQemusMapAndData) {
    for (const indextest::Chain& c : *chains_) {
        SCOPED_TRACE(c.name);
        // Both oracles come from qemu: the map predicts the items and the raw image holds the
        // bytes, so the driver is not checked against itself.
        const std::vector<disktest::MapEntry> map = disktest::Map(c.top);
        ASSERT_FALSE(map.empty());
        const std::string raw = disktest::RawOf(c.top, dir_->File(c.name + ".raw"));
        ASSERT_EQ(raw.size(), c.size);
        VmLibvirtDiskDriver d;
        ASSERT_EQ(d.OpenVirtualDisk(Params(c.top)), 0);
        for (uint64_t r : {4 * indextest::K, 16 * indextest::K, 64 * indextest::K, 256 * indextest::K,
                           1024 * indextest::K}) {
            SCOPED_TRACE(r);
            const std::vector<uint8_t> expected = indextest::ExpectedItems(map, c.size, r, c.native);
            // Asks for every cluster in ascending order, so the answer can be compared with the
            // expected vector as a whole.
            std::vector<uint64_t> all(expected.size());
            for (uint64_t k = 0; k < all.size(); ++k) {
                all[k] = k;
            }
            Items got = List(&d, static_cast<uint32_t>(r), all, nullptr);
            ASSERT_EQ(got.ret, 0);
            EXPECT_EQ(got.bytes, expected);
            bool saw_zero = false, saw_used = false, saw_nothing = false;
            for (uint64_t k = 0; k < expected.size(); ++k) {
                // Starts with all bits set, so a bit the call fails to clear shows up.
                uint8_t one = 0xff;
                ASSERT_EQ(d.GetOneDiskClusterIndexItem(static_cast<uint32_t>(r), k, &one), 0);
                EXPECT_EQ(one, expected[k]) << "cluster " << k;
                // Without the used bit a cluster's bytes would not travel. That holds for an empty
                // item as well as for a zero one, so in both cases qemu's image must hold zeros
                // there.
                if ((got.bytes[k] & 0x01) == 0) {
                    EXPECT_TRUE(indextest::AllZero(raw, k * r, r)) << "cluster " << k << " is not zeros";
                }
                saw_zero |= got.bytes[k] == 0x02;
                saw_used |= got.bytes[k] == 0x01;
                saw_nothing |= got.bytes[k] == 0x00;
            }
            EXPECT_TRUE(saw_used);
            // Guards against a pass over images that lack the interesting kinds. Clusters of 1 MiB
            // are exempt, because so coarse a size can merge the kinds into used items.
            if (r < 1024 * indextest::K) {
                EXPECT_TRUE(saw_zero && saw_nothing) << "the fixture shows every kind";
            }
            // Any order, repeats, and a cluster beyond every layer's last cluster (nothing there).
            const uint64_t past = (c.size + 1024 * indextest::K) / r + 1;
            // Last, first twice, backwards and past the end: no order or uniqueness may be
            // assumed. The past number lies more than 1 MiB behind the end of the disk at every
            // size.
            std::vector<uint64_t> mixed = {all.size() - 1, 0, 0, 3, 2, past, 1, 3};
            Items m = List(&d, static_cast<uint32_t>(r), mixed, nullptr);
            ASSERT_EQ(m.ret, 0);
            for (size_t i = 0; i < mixed.size(); ++i) {
                EXPECT_EQ(m.bytes[i], mixed[i] < expected.size() ? expected[mixed[i]] : 0) << i;
            }
        }
        uint8_t* block = nullptr;
        uint64_t n = 0;
        const uint64_t list[] = {0};
        // One and a half native clusters either way: 6144 for 4096 and 96 KiB for 64 KiB.
        const uint32_t odd = c.native == 4096 ? 6144 : 96 * 1024;
        EXPECT_EQ(d.GetMutiDiskClusterIndexItem(odd, list, 1, &block, &n), 4368);
        EXPECT_EQ(block, nullptr);
        d.CloseVirtualDisk();
    }
}

// Allocated clusters that hold zeros are used, not zero: their bytes must still travel.
TEST_F(QemuChains, ClustersWrittenWithZerosStayUsed) {
    for (const indextest::Chain& c : *chains_) {
        if (c.name != "top64" && c.name != "top4") {
            continue;
        }
        SCOPED_TRACE(c.name);
        VmLibvirtDiskDriver d;
        ASSERT_EQ(d.OpenVirtualDisk(Params(c.top)), 0);
        // top64 wrote zeros at 1024k, top4 at 1152k; the base at 128k.
        const uint64_t at = c.name == "top64" ? 1024 * indextest::K : 1152 * indextest::K;
        // The second offset was written in the base, so the rule is checked for a lower layer too.
        // At 64 KiB the offsets 1024k, 1152k and 128k are clusters 16, 18 and 2.
        for (uint64_t offset : {at, 128 * indextest::K}) {
            uint8_t one = 0;
            ASSERT_EQ(d.GetOneDiskClusterIndexItem(65536, offset / 65536, &one), 0);
            EXPECT_EQ(one, 0x01) << offset;
        }
        d.CloseVirtualDisk();
    }
}


// Against the base under each top: only what the top changed counts. A cluster with no bit reads
// as the base reads it; a zero one reads as zeros; one that became zeros in part travels as data.
TEST_F(QemuChains, DiffItemsAgainstTheBaseAgreeWithQemusMapAndData) {
    // Flattened once before the loop, because all tops are compared with the same base.
    const std::string base_raw = disktest::RawOf(dir_->Path() + "/base.qcow2", dir_->File("base-diff.raw"));
    for (const indextest::Chain& c : *chains_) {
        // A chain without a diff identity has no point to compare against and is skipped.
        if (c.diff_identity.empty()) {
            continue;
        }
        SCOPED_TRACE(c.name);
        const std::vector<disktest::MapEntry> map = disktest::Map(c.top);
        const std::string raw = disktest::RawOf(c.top, dir_->File(c.name + "-diff.raw"));
        VmLibvirtDiskDriver d;
        ASSERT_EQ(d.OpenVirtualDisk(Params(c.top)), 0);
        for (uint64_t r : {4 * indextest::K, 16 * indextest::K, 64 * indextest::K, 256 * indextest::K,
                           1024 * indextest::K}) {
            SCOPED_TRACE(r);
            const std::vector<uint8_t> expected = indextest::ExpectedItems(map, c.size, r, c.native, 1);
            std::vector<uint64_t> all(expected.size());
            for (uint64_t k = 0; k < all.size(); ++k) {
                all[k] = k;
            }
            Items got = List(&d, static_cast<uint32_t>(r), all, &c.diff_identity);
            ASSERT_EQ(got.ret, 0);
            EXPECT_EQ(got.bytes, expected);
            bool saw_changed = false;
            for (uint64_t k = 0; k < expected.size(); ++k) {
                uint8_t one = 0xff;
                ASSERT_EQ(d.GetOneDiffDiskClusterIndexItem(static_cast<uint32_t>(r), c.diff_identity, k, &one), 0);
                EXPECT_EQ(one, expected[k]) << "cluster " << k;
                // The strongest promise of a diff item: with no bit set, a restore may keep the
                // base's bytes. They are therefore compared with the base's raw image and not with
                // zeros.
                if (got.bytes[k] == 0) {
                    EXPECT_TRUE(indextest::ClusterBytes(raw, k, r) == indextest::ClusterBytes(base_raw, k, r))
                        << "unchanged cluster " << k << " differs from the base";
                } else if (got.bytes[k] == 0x02) {
                    EXPECT_TRUE(indextest::AllZero(raw, k * r, r)) << "cluster " << k;
                }
                // Without a single changed cluster the comparisons above would prove little.
                saw_changed |= got.bytes[k] != 0;
            }
            EXPECT_TRUE(saw_changed);
        }
        d.CloseVirtualDisk();
    }
}


// Internal snapshots: items of the disk as of s2 against s1. Clusters that s2 changed, zeroed
// or discarded are used (their bytes travel); everything else is unchanged and reads as it did
// at s1.
TEST(IndexItemsInternalSnapshots, ChangedSinceAnEarlierSnapshotAtEverySize) {
    zvtest::TempDir dir;
    const std::string image = dir.File("disk.qcow2");
    ASSERT_EQ(disktest::Tool({"qemu-img", "create", "-q", "-f", "qcow2", "-o", "cluster_size=65536", image, "2M"}),
              "");
    // State at s1: pattern 1 in the first 512 KiB and one zeroed cluster at 1 MiB. That zeroed
    // cluster is not touched again before s2, so it must count as unchanged.
    ASSERT_EQ(disktest::QemuIo(image, "qcow2", {"write -P 1 0 512k", "write -z 1M 64k"}), "");
    ASSERT_EQ(disktest::Tool({"qemu-img", "snapshot", "-c", "s1", image}), "");
    // Offsets 0, 192k, 320k and 1536k divided by 64k give native clusters 0, 3, 5 and 24. The last
    // write covers just 4 KiB, yet its whole native cluster counts as changed.
    ASSERT_EQ(disktest::QemuIo(image, "qcow2",
                               {"write -z 0 64k", "write -P 2 192k 64k", "discard 320k 64k", "write -P 3 1536k 4k"}),
              "");
    ASSERT_EQ(disktest::Tool({"qemu-img", "snapshot", "-c", "s2", image}), "");
    // Overwrites the entire live disk. A driver that looked at the live state instead of s2 would
    // report every cluster as used.
    ASSERT_EQ(disktest::QemuIo(image, "qcow2", {"write -P 4 0 2M"}), "");  // after s2: not seen
    zvtest::CommandResult r1 = zvtest::RunArgv(
        {"qemu-img", "convert", "-l", "snapshot.name=s1", "-O", "raw", image, dir.File("s1.raw")});
    zvtest::CommandResult r2 = zvtest::RunArgv(
        {"qemu-img", "convert", "-l", "snapshot.name=s2", "-O", "raw", image, dir.File("s2.raw")});
    ASSERT_EQ(r1.exit_code, 0) << r1.err;
    ASSERT_EQ(r2.exit_code, 0) << r2.err;
    const std::string raw1 = zvtest::ReadFile(dir.File("s1.raw"));
    const std::string raw2 = zvtest::ReadFile(dir.File("s2.raw"));

    VmDiskDriverOpenParams p;
    p.disk_identity = image;
    p.storage_type = VM_STORAGE_DIR;
    p.open_flag = VM_DISK_OPEN_BACKUP;
    p.disk_type = VM_DISK_TYPE_QCOW2;
    p.snapshot_type = VM_SNAPSHOT_INTERNAL;
    // Opens the disk as of s2; the earlier snapshot s1 is passed later, as the diff point of each
    // call.
    p.snapshot_name = "s2";
    p.hypervisor_type = 4;
    VmLibvirtDiskDriver d;
    ASSERT_EQ(d.OpenVirtualDisk(p), 0);
    const std::string diff = "s1";
    const std::vector<uint64_t> changed_64k = {0, 3, 5, 24};  // zeroed, rewritten, discarded, new
    for (uint64_t r : {16 * indextest::K, 64 * indextest::K, 256 * indextest::K, 1024 * indextest::K}) {
        SCOPED_TRACE(r);
        const uint64_t count = 2 * 1024 * indextest::K / r;
        std::vector<uint64_t> all(count);
        std::vector<uint8_t> expected(count, 0);
        for (uint64_t k = 0; k < count; ++k) {
            all[k] = k;
            for (uint64_t c : changed_64k) {
                // The first half finds the requested cluster holding the start of a changed one:
                // at 256 KiB, native 5 starts at 320 KiB and falls in cluster 1. The second half
                // is for smaller requests: at 16 KiB, native 3 is clusters 12 to 15, of which the
                // first half alone would mark just 12.
                if (c * 64 * indextest::K / r == k || (r < 64 * indextest::K && k * r / (64 * indextest::K) == c)) {
                    expected[k] = 0x01;
                }
            }
        }
        Items got = List(&d, static_cast<uint32_t>(r), all, &diff);
        ASSERT_EQ(got.ret, 0);
        EXPECT_EQ(got.bytes, expected);
        for (uint64_t k = 0; k < count; ++k) {
            uint8_t one = 0xff;
            ASSERT_EQ(d.GetOneDiffDiskClusterIndexItem(static_cast<uint32_t>(r), diff, k, &one), 0);
            EXPECT_EQ(one, expected[k]) << k;
            // An unchanged item must mean equal bytes at s1 and s2, checked on qemu's own exports.
            if (expected[k] == 0) {
                EXPECT_TRUE(indextest::ClusterBytes(raw1, k, r) == indextest::ClusterBytes(raw2, k, r)) << k;
            }
        }
    }
    d.CloseVirtualDisk();
}

}  // namespace
