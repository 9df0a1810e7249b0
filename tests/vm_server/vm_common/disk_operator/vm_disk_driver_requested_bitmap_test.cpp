// Whole-disk bitmaps at a requested cluster size, over a driver whose native answers are set
// by the test.

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "disk_operator/vm_disk_driver_interface.h"
#include "zv_common/zv_bitmap.h"
#include "stub_disk_driver.h"

namespace {

const uint32_t K = 1024;
const uint32_t M = 1024 * 1024;

class NativeBitmapDriver : public StubDiskDriver {
public:
    NativeBitmapDriver(uint32_t native, uint64_t size, const std::set<uint64_t>& used) : size_(size), used_(used) {
        native_cluster_size = native;
        open_state = VM_DISK_OPEN_BACKUP;
    }
    void SetOpenState(int32_t state) { open_state = state; }

    int OpenVirtualDisk(const VmDiskDriverOpenParams&) override { return 0; }
    int GetVirtualDiskSize(uint64_t* size) override {
        *size = size_;
        return 0;
    }
    int GetDiskBitmap(ZvBitmap* bitmap, uint64_t* bit_count) override { return Native(bitmap, bit_count); }
    int GetDiffDiskBitmap(const std::string& diff, ZvBitmap* bitmap, uint64_t* bit_count) override {
        last_diff = diff;
        return Native(bitmap, bit_count);
    }

    std::string last_diff;
    int native_calls = 0;

private:
    int Native(ZvBitmap* bitmap, uint64_t* bit_count) {
        ++native_calls;
        uint64_t bits = (size_ + native_cluster_size - 1) / native_cluster_size;
        *bit_count = bits;
        ZvBitmap b;
        int ret = b.Init(bits);
        if (ret != 0) {
            return ret;
        }
        for (uint64_t n : used_) {
            b.Set(n);
        }
        *bitmap = b;
        return 0;
    }

    uint64_t size_;
    std::set<uint64_t> used_;
};

// The bits of a handed-over bitmap, checking that nothing is set past its count.
std::vector<bool> Bits(ZvBitmap* bitmap, uint64_t count) {
    unsigned char* buf = nullptr;
    unsigned long held = 0;
    EXPECT_EQ(0, bitmap->GetBitmapBuffer(&buf, &held));
    EXPECT_EQ(count, held);
    EXPECT_EQ(ZvBitmap::GetBytesLength(count), static_cast<unsigned int>(bitmap->GetBytesLen()));
    std::vector<bool> out;
    for (uint64_t i = 0; i < static_cast<uint64_t>(bitmap->GetBytesLen()) * 8; ++i) {
        bool set = (buf[i / 8] & (0x80u >> (i % 8))) != 0;
        if (i < count) {
            out.push_back(set);
        } else {
            EXPECT_FALSE(set) << "bit past the count: " << i;
        }
    }
    free(buf);
    bitmap->Destroy();
    return out;
}

// The expected requested bits: bit i is set when a used native cluster shares a byte with it.
std::vector<bool> Expected(uint32_t native, uint32_t requested, uint64_t size, const std::set<uint64_t>& used) {
    uint64_t count = (size + requested - 1) / requested;
    std::vector<bool> out(count, false);
    for (uint64_t i = 0; i < count; ++i) {
        uint64_t lo = i * requested, hi = std::min<uint64_t>(size, lo + requested);
        for (uint64_t n : used) {
            uint64_t nlo = n * native, nhi = nlo + native;
            if (nlo < hi && lo < nhi) {
                out[i] = true;
            }
        }
    }
    return out;
}

struct Case {
    const char* name;
    uint32_t native;
    uint32_t requested;
    uint64_t size;
    std::set<uint64_t> used;
};

TEST(RequestedSizeBitmapTest, ConvertsByTheSizeRatioAndCoversPartialClusters) {
    const std::vector<Case> cases = {
        {"same size", 64 * K, 64 * K, 10 * M, {0, 3, 159}},
        {"1 MiB over 64 KiB", 64 * K, 1 * M, 10 * M, {0, 15, 16, 47, 159}},
        {"64 KiB over 1 MiB", 1 * M, 64 * K, 10 * M, {0, 1, 9}},
        {"4 KiB over 2 MiB", 2 * M, 4 * K, 9 * M, {1, 4}},
        {"partial last cluster, aggregating", 64 * K, 1 * M, 10 * M + 4 * K, {160}},
        {"partial last cluster, splitting", 1 * M, 64 * K, 10 * M + 4 * K, {10}},
        {"partial cluster of both", 64 * K, 256 * K, 1 * M + 512, {16}},
        {"nothing used", 64 * K, 128 * K, 3 * M, {}},
        {"64 bits exactly", 64 * K, 128 * K, 128 * 64 * K, {127}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NativeBitmapDriver driver(c.native, c.size, c.used);
        ZvBitmap bitmap;
        uint64_t count = 0;
        ASSERT_EQ(0, driver.GetDiskBitmap2(c.requested, &bitmap, &count));
        EXPECT_EQ((c.size + c.requested - 1) / c.requested, count);
        EXPECT_EQ(Expected(c.native, c.requested, c.size, c.used), Bits(&bitmap, count));
    }
}

TEST(RequestedSizeBitmapTest, DiffFormAsksTheDiffBitmapWithTheIdentity) {
    NativeBitmapDriver driver(64 * K, 4 * M, {5});
    ZvBitmap bitmap;
    uint64_t count = 0;
    ASSERT_EQ(0, driver.GetDiffDiskBitmap2(1 * M, "/images/base.qcow2", &bitmap, &count));
    EXPECT_EQ("/images/base.qcow2", driver.last_diff);
    EXPECT_EQ(4u, count);
    EXPECT_EQ(std::vector<bool>({true, false, false, false}), Bits(&bitmap, count));
}

TEST(RequestedSizeBitmapTest, RefusesWhatCannotBeAnswered) {
    struct Refusal {
        const char* name;
        uint32_t native;
        uint32_t requested;
        int32_t state;
        bool diff;
        std::string identity;
        int code;
    };
    const std::vector<Refusal> refusals = {
        {"not a multiple", 64 * K, 96 * K, VM_DISK_OPEN_BACKUP, false, "", 4368},
        {"not a divisor", 64 * K, 24 * K, VM_DISK_OPEN_BACKUP, false, "", 4368},
        {"size 0", 64 * K, 0, VM_DISK_OPEN_BACKUP, false, "", 4},
        {"native size 0", 0, 64 * K, VM_DISK_OPEN_BACKUP, false, "", 4},
        {"opened for recovery", 64 * K, 64 * K, VM_DISK_OPEN_RECOVERY, false, "", 3673},
        {"closed", 64 * K, 64 * K, VM_DISK_OPEN_CLOSED, true, "x", 3673},
        {"empty diff identity", 64 * K, 64 * K, VM_DISK_OPEN_BACKUP, true, "", 4},
        {"answer over 2 GiB", 64 * K, 1, VM_DISK_OPEN_BACKUP, false, "", 4},
    };
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.name);
        NativeBitmapDriver driver(r.native, 1024ULL * 1024 * M, {1});
        driver.SetOpenState(r.state);
        ZvBitmap bitmap;
        uint64_t count = 0;
        int ret = r.diff ? driver.GetDiffDiskBitmap2(r.requested, r.identity, &bitmap, &count)
                         : driver.GetDiskBitmap2(r.requested, &bitmap, &count);
        EXPECT_EQ(r.code, ret);
        EXPECT_EQ(0, driver.native_calls) << "nothing is read for a refused request";
    }
}

}  // namespace
