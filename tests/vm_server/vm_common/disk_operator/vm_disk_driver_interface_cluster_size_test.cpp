// Listed bits, data and digests at a requested cluster size, over a driver whose disk is a
// buffer in memory: its native answers, the reads it is asked for and its failures are the
// test's. Digests are checked against OpenSSL's one-shot MD5.

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "disk_operator/vm_disk_driver_interface.h"
#include "support/zv_test_log.h"
#include "zv_common/zv_bitmap.h"
#include "zv_common/zv_util.h"
#include "stub_disk_driver.h"

namespace {

const uint32_t K = 1024;
const uint32_t M = 1024 * 1024;

std::string Md5Hex(const std::string& data) {
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), d, &len, EVP_md5(), nullptr);
    char hex[33];
    for (int i = 0; i < 16; ++i) {
        // Each call writes two digits and a terminator, which the next call overwrites; the last
        // terminator lands in hex[32], which is why the buffer has 33 bytes for 32 digits.
        snprintf(hex + 2 * i, 3, "%02x", d[i]);
    }
    return std::string(hex, 32);
}

class MemoryDriver : public StubDiskDriver {
public:
    // The numbers in used are native clusters, so tests that ask at another size must convert
    // them: native 17 at 64 KiB lies in cluster 1 at 1 MiB. Size and open state are set here
    // because OpenVirtualDisk below does nothing.
    MemoryDriver(uint32_t native, const std::string& disk, const std::set<uint64_t>& used)
        : disk_(disk), used_(used) {
        native_cluster_size = native;
        open_state = VM_DISK_OPEN_BACKUP;
    }
    void SetOpenState(int32_t state) { open_state = state; }
    void SetDiskIdentity(const std::string& name) { open_params.disk_identity = name; }

    int OpenVirtualDisk(const VmDiskDriverOpenParams&) override { return 0; }
    int GetVirtualDiskSize(uint64_t* size) override {
        *size = disk_.size();
        return 0;
    }
    int GetClusterBitByClusterNumArray(const uint64_t* clusters, uint64_t count, ZvBitmap* bitmap,
                                       uint64_t* bit_count) override {
        ++native_list_calls;
        ZvBitmap b;
        b.Init(count);
        for (uint64_t i = 0; i < count; ++i) {
            if (used_.count(clusters[i]) != 0) {
                // Bits follow positions in the list, not cluster numbers: for the list {3, 4} with
                // cluster 3 used, bit 0 is set.
                b.Set(i);
            }
        }
        *bitmap = b;
        *bit_count = count;
        return 0;
    }
    int GetDiffClusterBitByClusterNumArray(const std::string& diff, const uint64_t* clusters, uint64_t count,
                                           ZvBitmap* bitmap, uint64_t* bit_count) override {
        last_diff = diff;
        // Delegating keeps one count and one answer for both forms; the recorded name is what
        // shows that the diff form was taken.
        return GetClusterBitByClusterNumArray(clusters, count, bitmap, bit_count);
    }
    int GetClusterUsedByClusterNum(uint64_t cluster_num, int32_t* used) override {
        // Recorded before the failure check, so a question that fails is counted too. On that path
        // used is left unwritten.
        asked.push_back(cluster_num);
        if (cluster_num == fail_cluster) {
            return 3201;
        }
        *used = used_.count(cluster_num) != 0 ? 1 : 2;
        return 0;
    }
    int GetDiffClusterUsedByClusterNum(const std::string& diff, uint64_t cluster_num, int32_t* used) override {
        last_diff = diff;
        return GetClusterUsedByClusterNum(cluster_num, used);
    }
    // Reads past the end, like the engine, are refused.
    int GetMappedDataByOffset(uint64_t offset, uint32_t len, char* buf) override {
        // Logged before any check, so refused reads show up as well; an empty list therefore
        // proves that nothing was even attempted.
        reads.push_back({offset, len});
        if (open_state != VM_DISK_OPEN_BACKUP) {
            return 3673;
        }
        // The order matters: once offset is known to be below the size, the subtraction cannot
        // underflow, and comparing len with the remainder avoids an offset + len that could wrap.
        if (len == 0 || offset >= disk_.size() || len > disk_.size() - offset) {
            return 4;
        }
        // A read fails when its range covers the chosen byte, wherever the read starts, so the
        // tests need not know how neighbouring clusters are merged. The default UINT64_MAX is not
        // covered by a read that passed the range check.
        if (fail_offset >= offset && fail_offset < offset + len) {
            return 89;
        }
        memcpy(buf, disk_.data() + offset, len);
        return 0;
    }

    struct Read {
        uint64_t offset;
        uint32_t len;
    };
    std::vector<Read> reads;
    std::vector<uint64_t> asked;
    std::string last_diff;
    int native_list_calls = 0;
    uint64_t fail_cluster = UINT64_MAX;
    uint64_t fail_offset = UINT64_MAX;

private:
    std::string disk_;
    std::set<uint64_t> used_;
};

// A disk of `size` bytes whose every 4 KiB block holds its own pattern, with zero runs.
std::string PatternDisk(uint64_t size, const std::vector<std::pair<uint64_t, uint64_t>>& zero_runs) {
    std::string d(size, '\0');
    for (uint64_t i = 0; i < size; ++i) {
        // The block number shifts the pattern, so equal offsets in neighbouring blocks differ:
        // byte 0 is 1, byte 4096 is 7 + 80 + 1 = 88. The cast may give single zero bytes, but i %
        // 251 keeps changing, so no full block is all zero.
        d[i] = static_cast<char>((i / 4096) * 7 + i % 251 + 1);
    }
    for (auto& z : zero_runs) {
        // Each pair is an offset and a length, and must lie inside the disk.
        memset(&d[z.first], 0, z.second);
    }
    return d;
}

std::vector<bool> Bits(ZvBitmap* b, uint64_t count) {
    std::vector<bool> out;
    for (uint64_t i = 0; i < count; ++i) {
        out.push_back(b->Test(i));
    }
    // The bitmap is released here, so a caller reads it through this helper once per successful
    // answer.
    b->Destroy();
    return out;
}

TEST(VmDiskDriverClusterSizeTest, ListedBitsAggregateAndSplitNativeAnswers) {
    const std::string disk(10 * M, '\1');
    {
        // 1 MiB over 64 KiB: a requested cluster is used when any of its 16 is; the scan
        // stops at the first used one.
        MemoryDriver d(64 * K, disk, {17, 47, 159});
        const uint64_t list[] = {0, 1, 2, 9, 3};
        ZvBitmap b;
        uint64_t n = 0;
        ASSERT_EQ(0, d.GetClusterBitByClusterNumArray2(1 * M, list, 5, &b, &n));
        EXPECT_EQ(5u, n);
        EXPECT_EQ((std::vector<bool>{false, true, true, true, false}), Bits(&b, n));
        // Clusters 0 and 3 have no used native cluster and cost 16 questions each. Cluster 1
        // covers 16 to 31 and stops at 17, after 2. Clusters 2 and 9 end in 47 and 159, their
        // sixteenth, so they cost 16 too: 66 in all.
        EXPECT_EQ(16u + 2 + 16 + 16 + 16, d.asked.size());
    }
    {
        // 64 KiB over 1 MiB: consecutive entries of one native cluster share one question; a
        // repeat further down asks again.
        MemoryDriver d(1 * M, disk, {1});
        const uint64_t list[] = {0, 1, 16, 17, 0};
        ZvBitmap b;
        uint64_t n = 0;
        ASSERT_EQ(0, d.GetDiffClusterBitByClusterNumArray2(64 * K, "snap", list, 5, &b, &n));
        EXPECT_EQ((std::vector<bool>{false, false, true, true, false}), Bits(&b, n));
        // Sixteen requested clusters fit in one native: 0 and 1 fall in native 0, 16 and 17 in
        // native 1, and the final 0 asks for native 0 again because the entry before it belonged
        // to native 1.
        EXPECT_EQ((std::vector<uint64_t>{0, 1, 0}), d.asked);
        EXPECT_EQ("snap", d.last_diff);
    }
    {
        // The native size goes straight to the driver's own listed answer.
        MemoryDriver d(64 * K, disk, {3});
        const uint64_t list[] = {3, 4};
        ZvBitmap b;
        uint64_t n = 0;
        ASSERT_EQ(0, d.GetClusterBitByClusterNumArray2(64 * K, list, 2, &b, &n));
        EXPECT_EQ((std::vector<bool>{true, false}), Bits(&b, n));
        EXPECT_EQ(1, d.native_list_calls);
        EXPECT_TRUE(d.asked.empty());
    }
    {
        // Single clusters answer as a one-entry list: 1 used, 2 not.
        MemoryDriver d(64 * K, disk, {33});
        int32_t used = 0;
        // Cluster 2 at 1 MiB covers natives 32 to 47, which include 33.
        ASSERT_EQ(0, d.GetClusterUsedByClusterNum2(1 * M, 2, &used));
        EXPECT_EQ(1, used);
        ASSERT_EQ(0, d.GetDiffClusterUsedByClusterNum2(16 * K, "snap", 4, &used));
        EXPECT_EQ(2, used);
        // Four 16 KiB clusters share a native one, so 135 / 4 gives native 33, the used one, while
        // cluster 4 above gave native 1.
        ASSERT_EQ(0, d.GetDiffClusterUsedByClusterNum2(16 * K, "snap", 33 * 4 + 3, &used));
        EXPECT_EQ(1, used);
    }
}

TEST(VmDiskDriverClusterSizeTest, ListedBitsRefuseBadArgumentsAndPassOnFailures) {
    const std::string disk(4 * M, '\1');
    MemoryDriver d(64 * K, disk, {1});
    const uint64_t list[] = {0, 1};
    ZvBitmap b;
    uint64_t n = 0;
    // The requested size must be a multiple or a divisor of the native one; 96 KiB and 48 KiB are
    // neither for 64 KiB.
    EXPECT_EQ(4368, d.GetClusterBitByClusterNumArray2(96 * K, list, 2, &b, &n));
    EXPECT_EQ(4368, d.GetClusterBitByClusterNumArray2(48 * K, list, 2, &b, &n));
    EXPECT_TRUE(d.asked.empty());
    EXPECT_EQ(4, d.GetClusterBitByClusterNumArray2(0, list, 2, &b, &n));
    EXPECT_EQ(4, d.GetClusterBitByClusterNumArray2(1 * M, nullptr, 2, &b, &n));
    EXPECT_EQ(4, d.GetClusterBitByClusterNumArray2(1 * M, list, 0, &b, &n));
    EXPECT_EQ(4, d.GetDiffClusterBitByClusterNumArray2(1 * M, "", list, 2, &b, &n));
    // A cluster number whose native numbers pass 64 bits.
    const uint64_t huge[] = {UINT64_MAX / 4};
    // At 16 natives per requested cluster, UINT64_MAX / 4 times 16 no longer fits in 64 bits.
    EXPECT_EQ(4, d.GetClusterBitByClusterNumArray2(1 * M, huge, 1, &b, &n));
    d.fail_cluster = 17;
    const uint64_t at[] = {0, 1};
    // Native 17 is the second one of requested cluster 1, so the failure comes after cluster 0 was
    // answered, and the driver's own code comes back unchanged.
    EXPECT_EQ(3201, d.GetClusterBitByClusterNumArray2(1 * M, at, 2, &b, &n));
    d.SetOpenState(VM_DISK_OPEN_RECOVERY);
    // The list still leads to the failing native 17, so getting 3673 instead of 3201 shows that
    // the open state is checked before that question.
    EXPECT_EQ(3673, d.GetClusterBitByClusterNumArray2(1 * M, list, 2, &b, &n));
}

// The disk name comes from the open request: a line break in it cannot forge a log line.
TEST(VmDiskDriverClusterSizeTest, RequestNamesAreLoggedEscaped) {
    static zvtest::LogFolder log("clustersizetest");
    MemoryDriver d(64 * K, std::string(M, '\1'), {});
    d.SetDiskIdentity("/img/a\n2026-12-21 forged");
    const uint64_t list[] = {0, 1};
    ZvBitmap b;
    uint64_t n = 0;
    EXPECT_EQ(4368, d.GetClusterBitByClusterNumArray2(96 * K, list, 2, &b, &n));
    d.SetOpenState(VM_DISK_OPEN_RECOVERY);
    EXPECT_EQ(3673, d.GetClusterBitByClusterNumArray2(1 * M, list, 2, &b, &n));
    const std::string text = log.Text();
    // The doubled backslash makes this a search for the four visible characters \x0a, not for a
    // line break.
    size_t first = text.find("/img/a\\x0a2026-12-21 forged");
    ASSERT_NE(first, std::string::npos) << text;
    // Searching on from first + 1 demands a second escaped name, since both refusals above have to
    // log it.
    EXPECT_NE(text.find("/img/a\\x0a2026-12-21 forged", first + 1), std::string::npos) << text;
    EXPECT_EQ(text.find("\n2026-12-21 forged"), std::string::npos);
}

TEST(VmDiskDriverClusterSizeTest, DigestsEqualOpenSslOfTheSameBytesAtAnySize) {
    // Not a multiple of any size below: the last cluster is partial and padded with zeros.
    const uint64_t size = 9 * M + 12345;
    // The runs cover whole clusters at some sizes and parts at others: 96 KiB of zeros at 2 MiB
    // fill cluster 32 at 64 KiB but only half of cluster 33.
    const std::string disk = PatternDisk(size, {{64 * K, 64 * K}, {2 * M, 96 * K}, {4 * M, 4 * M}});
    // 96 KiB is valid here although the listed bits refuse it: digests depend on bytes, not on a
    // ratio to the native size.
    for (uint32_t r : {4 * K, 64 * K, 96 * K, 1 * M, 4 * M, 8 * M}) {
        SCOPED_TRACE(r);
        MemoryDriver d(64 * K, disk, {});
        // Rounds up to count the partial cluster: at 1 MiB this gives 10, the last holding 12345
        // bytes. The driver refuses reads past the end, so that cluster has to be read short and
        // then padded.
        const uint64_t count = (size + r - 1) / r;
        std::vector<uint64_t> list;
        for (uint64_t k = 0; k < count; ++k) {
            list.push_back(k);
        }
        // A repeat of the last cluster and a jump back to the first check that answers keep the
        // list's order and duplicates.
        list.push_back(count - 1);
        list.push_back(0);
        std::vector<KvmClusterMd5IoVectorItem> out;
        ASSERT_EQ(0, d.GetClusterMd5ByNumArray2(r, list, &out));
        ASSERT_EQ(list.size(), out.size());
        for (size_t i = 0; i < list.size(); ++i) {
            // substr stops at the end of the disk, and resize then adds the zero padding.
            std::string bytes = disk.substr(list[i] * r, r);
            bytes.resize(r, '\0');
            EXPECT_EQ(list[i], out[i].cluster_num);
            EXPECT_EQ(Md5Hex(bytes), out[i].md5) << "cluster " << list[i];
            std::string one;
            ASSERT_EQ(0, d.GetClusterMd5byNum2(r, list[i], &one));
            EXPECT_EQ(out[i].md5, one);
        }
        // No read ever holds more than 4 MiB of the disk.
        for (const auto& rd : d.reads) {
            // The 8 MiB size can meet this only by digesting a cluster over several reads.
            EXPECT_LE(rd.len, 4 * M);
        }
    }
    // Neighbours are read together: 64 clusters of 64 KiB in one read.
    MemoryDriver d(64 * K, disk, {});
    std::vector<uint64_t> run;
    for (uint64_t k = 0; k < 64; ++k) {
        run.push_back(k);
    }
    std::vector<KvmClusterMd5IoVectorItem> out;
    ASSERT_EQ(0, d.GetClusterMd5ByNumArray2(64 * K, run, &out));
    ASSERT_EQ(1u, d.reads.size());
    EXPECT_EQ(4 * M, d.reads[0].len);
}

TEST(VmDiskDriverClusterSizeTest, DigestFailuresLeaveNothingBehind) {
    const std::string disk = PatternDisk(4 * M, {});
    MemoryDriver d(64 * K, disk, {});
    std::string md5 = "untouched";
    EXPECT_EQ(4, d.GetClusterMd5byNum2(0, 0, &md5));
    // The disk holds 64 clusters of this size, numbered 0 to 63.
    EXPECT_EQ(4, d.GetClusterMd5byNum2(64 * K, 64, &md5));                    // past the end
    EXPECT_EQ(4, d.GetClusterMd5byNum2(64 * K, UINT64_MAX / 1024, &md5));     // offset wraps
    EXPECT_EQ("untouched", md5);
    std::vector<KvmClusterMd5IoVectorItem> out(3);
    EXPECT_EQ(0, d.GetClusterMd5ByNumArray2(64 * K, {}, &out));
    // An empty list succeeds and leaves the output as it was, whereas the failures below clear it.
    EXPECT_EQ(3u, out.size());
    d.fail_offset = 5 * 64 * K + 10;
    // The failing byte lies in cluster 5, so the digests of the clusters before it must be dropped
    // too.
    EXPECT_EQ(89, d.GetClusterMd5ByNumArray2(64 * K, {0, 1, 2, 3, 4, 5, 6}, &out));
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(89, d.GetClusterMd5ByNumArray2(8 * M, {0}, &out));
    EXPECT_EQ(4, d.GetClusterMd5ByNumArray2(64 * K, {1, 70}, &out));
    EXPECT_TRUE(out.empty());
    d.SetOpenState(VM_DISK_OPEN_RECOVERY);
    EXPECT_EQ(3673, d.GetClusterMd5byNum2(64 * K, 0, &md5));
}

TEST(VmDiskDriverClusterSizeTest, ClusterDataAtRequestedSizesWithZeroFlags) {
    const uint64_t size = 2 * M + 5000;
    const std::string disk = PatternDisk(size, {{64 * K, 128 * K}});
    MemoryDriver d(64 * K, disk, {});
    std::vector<KvmClusterIoVectorItem> out;
    // Cluster 16 starts at 2 MiB and has just 5000 bytes on the disk; the rest of its buffer must
    // be zeros.
    ASSERT_EQ(0, d.GetClusterDataByNumArray2(128 * K, {0, 1, 16}, &out));
    ASSERT_EQ(3u, out.size());
    for (auto& item : out) {
        std::string want = disk.substr(item.cluster_num * 128 * K, 128 * K);
        want.resize(128 * K, '\0');
        EXPECT_EQ(128 * K, item.data_len);
        EXPECT_TRUE(std::string(item.data, item.data_len) == want) << item.cluster_num;
        // The buffers belong to the caller after success and go back through ZvUtil::Free.
        ZvUtil::Free(item.data);
    }
    std::vector<VmClusterIoVectorItemV3> v3;
    ASSERT_EQ(0, d.GetClusterDataByNumArray3(64 * K, {0, 1, 2, 3, 32}, &v3));
    ASSERT_EQ(5u, v3.size());
    // The zero run spans 64 KiB to 192 KiB, which is clusters 1 and 2. Those come back flagged,
    // with a null buffer but a full data_len; the partial cluster 32 still carries data.
    const bool zero[] = {false, true, true, false, false};
    for (size_t i = 0; i < v3.size(); ++i) {
        EXPECT_EQ(64 * K, v3[i].data_len);
        EXPECT_EQ(zero[i] ? 1u : 0u, v3[i].flags & 1u);
        EXPECT_EQ(zero[i], v3[i].data == nullptr);
        ZvUtil::Free(v3[i].data);
    }
    bool all_zero = false;
    std::string buf(64 * K, 'x');
    ASSERT_EQ(0, d.GetMappedDataByOffset2(64 * K, 64 * K, &buf[0], &all_zero));
    EXPECT_TRUE(all_zero);
    // Starting one byte earlier takes in byte 65535, which the pattern makes nonzero, so a single
    // byte is enough to clear the flag.
    ASSERT_EQ(0, d.GetMappedDataByOffset2(64 * K - 1, 64 * K, &buf[0], &all_zero));
    EXPECT_FALSE(all_zero);
    EXPECT_EQ(4, d.GetMappedDataByOffset2(0, 16, &buf[0], nullptr));
}

TEST(VmDiskDriverClusterSizeTest, ClusterDataFailuresReleaseEverything) {
    const std::string disk = PatternDisk(4 * M, {});
    MemoryDriver d(64 * K, disk, {});
    std::vector<KvmClusterIoVectorItem> out;
    // The second of three fails: nothing is handed over (ASan reports any buffer kept).
    d.fail_offset = 1 * M + 5;
    EXPECT_EQ(89, d.GetClusterDataByNumArray2(1 * M, {0, 1, 2}, &out));
    EXPECT_TRUE(out.empty());
    std::vector<VmClusterIoVectorItemV3> v3;
    EXPECT_EQ(89, d.GetClusterDataByNumArray3(1 * M, {0, 1, 2}, &v3));
    EXPECT_TRUE(v3.empty());
    // Lifts the injected failure, so the refusals below can come only from the arguments.
    d.fail_offset = UINT64_MAX;
    // More than one answer can carry is refused before anything is read or taken.
    d.reads.clear();
    std::vector<uint64_t> many(3000, 0);
    // The list asks for 3000 MiB in total, while the next call reaches 2 GiB with a single
    // cluster.
    EXPECT_EQ(4, d.GetClusterDataByNumArray2(1 * M, many, &out));
    EXPECT_EQ(4, d.GetClusterDataByNumArray2(0x80000000u, {0}, &out));
    EXPECT_TRUE(d.reads.empty());
    EXPECT_EQ(4, d.GetClusterDataByNumArray3(0x80000000u, {0}, &v3));
    EXPECT_EQ(4, d.GetClusterDataByNumArray2(0, {0}, &out));
    // Unlike the digest list, an empty data list is an error.
    EXPECT_EQ(4, d.GetClusterDataByNumArray2(64 * K, {}, &out));
    EXPECT_EQ(4, d.GetClusterDataByNumArray3(64 * K, {64}, &v3));  // past the end
    EXPECT_TRUE(out.empty());
    EXPECT_TRUE(v3.empty());
}

}  // namespace
