#include "disk_operator/vm_raw_single_disk_operator.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "disk_operator/vm_fs_storage_connector.h"
#include "disk_test_images.h"
#include "raw_test_images.h"
#include "support/zv_test_log.h"
#include "zv_common/zv_file.h"

namespace {

// Data one typing call reads at least before it shares the reads among threads.
const uint64_t kSharedTypingFrom = 16 * rawtest::M;

// The program's one logger.
zvtest::LogFolder& Log() {
    static zvtest::LogFolder log("rawoperatortest");
    return log;
}

class RawOperatorTest : public ::testing::Test {
protected:
    void SetUp() override {
        // 2.5 clusters of 4 KiB: data in cluster 0, zeros in 1, data in the partial last one.
        content_ = std::string(4096, 'a') + std::string(4096, '\0') + std::string(1024, '\0') + "tail" +
                   std::string(1020, '\0');
        path_ = dir_.File("disk.raw");
        ASSERT_TRUE(zvtest::WriteFile(path_, content_));
        ASSERT_EQ(0, op_.Init(&connector_, 4096));
        ASSERT_EQ(0, op_.OpenVdisk(path_, 1));
    }
    void TearDown() override { op_.CloseVdisk(); }

    zvtest::TempDir dir_;
    std::string content_;
    std::string path_;
    VmFsStorageConnector connector_;
    VmRawSingleDiskOperator op_;
};

TEST_F(RawOperatorTest, ClusterTypesIncludingThePartialLastCluster) {
    struct Case {
        uint64_t n;
        int type;
    };
    for (Case c : {Case{0, VM_CLUSTER_NORMAL}, Case{1, VM_CLUSTER_ZERO}, Case{2, VM_CLUSTER_NORMAL}}) {
        int type = 0;
        uint64_t offset = 0;
        uint32_t length = 0;
        ASSERT_EQ(0, op_.GetVdiskClusterOffsetAndTypeByNum(c.n, &type, &offset, &length));
        EXPECT_EQ(c.type, type) << c.n;
        EXPECT_EQ(c.n * 4096, offset);
        EXPECT_EQ(4096u, length);
        ASSERT_EQ(0, op_.GetVdiskMappedClusterTypeByNum(c.n, &type));
        EXPECT_EQ(c.type, type);
    }
    // The partial cluster reads as its bytes, then zeros.
    std::string data(4096, 'x');
    ASSERT_EQ(0, op_.ReadRawData(4096, &data[0], 8192));
    EXPECT_EQ(content_.substr(8192) + std::string(2048, '\0'), data);
    // Beyond the end: zero, outputs untouched.
    int type = 0;
    uint64_t offset = 77;
    uint32_t length = 77;
    ASSERT_EQ(0, op_.GetVdiskClusterOffsetAndTypeByNum(3, &type, &offset, &length));
    EXPECT_EQ(VM_CLUSTER_ZERO, type);
    EXPECT_EQ(77u, offset);
    EXPECT_EQ(0, op_.GetVdiskClusterOffsetAndTypeByNum(UINT64_MAX, &type, &offset, &length));
    EXPECT_EQ(VM_CLUSTER_ZERO, type);
}

TEST_F(RawOperatorTest, MetadataAndChecks) {
    int i = 0;
    uint64_t size = 0;
    uint32_t cs = 0;
    std::string id;
    EXPECT_EQ(0, op_.GetVdiskMeta(VM_DISK_META_DISK_TYPE, &i));
    EXPECT_EQ(3, i);
    EXPECT_EQ(0, op_.GetVdiskMeta(VM_DISK_META_VIRTUAL_SIZE, &size));
    EXPECT_EQ(content_.size(), size);
    EXPECT_EQ(0, op_.GetVdiskMeta(VM_DISK_META_CLUSTER_SIZE, &cs));
    EXPECT_EQ(4096u, cs);
    EXPECT_EQ(0, op_.GetVdiskMeta(VM_DISK_META_IDENTITY, &id));
    EXPECT_EQ(path_, id);
    for (int code : {0, 6, 1001, 1002, 1003, 1004}) {
        EXPECT_EQ(3674, op_.GetVdiskMeta(code, &i)) << code;
    }
    int out = 99;
    uint64_t n = 0;
    EXPECT_EQ(0, op_.GetVdiskIndexMeta(VM_DISK_INDEX_META_CLUSTER_USED, &n, &out));
    EXPECT_EQ(99, out);
    EXPECT_EQ(3674, op_.GetVdiskIndexMeta(VM_DISK_INDEX_META_LOAD_SNAPSHOT_L1, &n, &out));
    char buf[16];
    EXPECT_EQ(89, op_.GetVdiskMappedData(16, buf, content_.size()));
    EXPECT_EQ(4, op_.GetVdiskMappedData(16, buf, content_.size() + 1));
    EXPECT_EQ(0, op_.GetVdiskMappedData(4, buf, 0));
    EXPECT_EQ(3667, op_.OpenVdisk(path_, 1));
    EXPECT_EQ(605, op_.GetCephRbdClusterFeatureByNum(0, nullptr));
    EXPECT_EQ(0, op_.GetCephDiffClusterBitmap(nullptr, 0, nullptr, nullptr));
    ASSERT_EQ(0, op_.CloseVdisk());
    EXPECT_EQ(3668, op_.CloseVdisk());
    EXPECT_EQ(3668, op_.ReadRawData(4, buf, 0));
    op_.Destroy();
    EXPECT_EQ(2, op_.ReadRawData(4, buf, 0));
    EXPECT_EQ(2, op_.OpenVdisk(path_, 1));
}

// A raw layer is the guest's disk: a cluster of it is its bytes, zeros past the end.
TEST_F(RawOperatorTest, AClusterIsTheLayersBytes) {
    std::string got(4096, 'x');
    ASSERT_EQ(0, op_.GetVdiskMappedClusterByNum(0, 4096, &got[0]));
    EXPECT_EQ(content_.substr(0, 4096), got);
    ASSERT_EQ(0, op_.GetVdiskMappedClusterByNum(2, 4096, &got[0]));
    EXPECT_EQ(content_.substr(8192) + std::string(2048, '\0'), got);
    EXPECT_EQ(4, op_.GetVdiskMappedClusterByNum(3, 4096, &got[0]));
    EXPECT_EQ(4, op_.GetVdiskMappedClusterByNum(UINT64_MAX, 4096, &got[0]));
}

TEST_F(RawOperatorTest, WritesForRecovery) {
    VmRawSingleDiskOperator w;
    ASSERT_EQ(0, w.Init(&connector_, 4096));
    ASSERT_EQ(0, w.OpenVdisk(path_, 3));
    EXPECT_EQ(0, w.WriteRawData(3, "xyz", 4096));
    EXPECT_EQ(0, w.CloseVdisk());
    EXPECT_EQ("xyz", zvtest::ReadFile(path_).substr(4096, 3));
    VmRawSingleDiskOperator missing;
    missing.Init(&connector_, 4096);
    EXPECT_EQ(86, missing.OpenVdisk(dir_.File("none"), 1));
}

// The path comes from the open request: a line break in it cannot forge a log line.
TEST_F(RawOperatorTest, AMissingPathIsLoggedEscaped) {
    zvtest::LogFolder& log = Log();
    VmRawSingleDiskOperator missing;
    missing.Init(&connector_, 4096);
    EXPECT_EQ(86, missing.OpenVdisk(dir_.File("none\n2026-12-21 forged"), 1));
    const std::string text = log.Text();
    size_t first = text.find("none\\x0a2026-12-21 forged");
    ASSERT_NE(first, std::string::npos) << text;
    EXPECT_NE(text.find("none\\x0a2026-12-21 forged", first + 1), std::string::npos)
        << "the connector's line and the operator's line";
    EXPECT_EQ(text.find("\n2026-12-21 forged"), std::string::npos);
}

// Every answer is the file's bytes (a cluster of zeros is a zero cluster, hole or not), and
// what qemu-img map calls a hole is never read: the whole-disk typing asks the file for its
// extents, not each cluster, and reads data in batches that end only where an extent does.
TEST(RawOperatorSparseTest, SparseImagesAnswerTheirBytesWithoutReadingHoles) {
    for (const rawtest::RawCase& c : rawtest::Cases()) {
        SCOPED_TRACE(c.name);
        zvtest::TempDir dir;
        const std::string path = dir.File("disk.raw");
        ASSERT_EQ("", rawtest::Make(c, path));
        const std::string bytes = zvtest::ReadFile(path);
        ASSERT_EQ(c.size, bytes.size());
        const std::vector<disktest::MapEntry> map = disktest::Map(path, "raw");
        ASSERT_FALSE(map.empty());
        const uint64_t count = (c.size + c.cluster - 1) / c.cluster;

        rawtest::RecordingConnector connector;
        VmRawSingleDiskOperator op;
        ASSERT_EQ(0, op.Init(&connector, c.cluster));
        ASSERT_EQ(0, op.OpenVdisk(path, 1));
        connector.Clear();
        // Two clusters past the end answer zero too. In two calls: the second never joins a
        // run of the first.
        std::vector<VmClusterRun> runs;
        const uint64_t half = count / 2 + 1;
        ASSERT_EQ(0, op.GetClusterTypeRuns(0, half, &runs));
        const size_t first_call = runs.size();
        ASSERT_EQ(0, op.GetClusterTypeRuns(half, count + 2 - half, &runs));
        ASSERT_LT(first_call, runs.size());
        EXPECT_EQ(half, runs[first_call].first);
        std::vector<uint8_t> types(count + 2, 0);
        uint64_t next = 0;
        for (const VmClusterRun& r : runs) {
            ASSERT_EQ(next, r.first) << "runs in cluster order, without gaps";
            std::fill(types.begin() + r.first, types.begin() + r.first + r.count, r.value);
            next = r.first + r.count;
        }
        ASSERT_EQ(count + 2, next);
        for (uint64_t k = 0; k < count + 2; ++k) {
            EXPECT_EQ(rawtest::ClusterHoldsData(bytes, k, c.cluster) ? VM_CLUSTER_NORMAL : VM_CLUSTER_ZERO, types[k])
                << "cluster " << k;
        }
        EXPECT_EQ("", rawtest::ReadOfAHole(connector.reads, map));
        size_t data_extents = 0;
        for (const disktest::MapEntry& e : map) {
            data_extents += e.data ? 1 : 0;
        }
        EXPECT_LE(static_cast<size_t>(connector.finds), data_extents + 1) << "extent questions";
        for (const auto& r : connector.reads) {
            const disktest::MapEntry* e = disktest::Find(map, r.first);
            ASSERT_NE(nullptr, e);
            const uint64_t end = r.first + r.second;
            EXPECT_TRUE(r.second >= VmRawSingleDiskOperator::kTypingBatch || end == e->start + e->length ||
                        end == half * c.cluster)
                << "a read of " << r.second << " bytes at " << r.first << " stops inside a data extent";
        }

        // The one-byte and one-cluster forms agree, from a fresh open as well. In one call, a
        // case with more data than one thread types alone is read by several, in the same batches.
        uint64_t data_bytes = 0;
        for (const disktest::MapEntry& e : map) {
            data_bytes += e.data ? e.length : 0;
        }
        connector.Clear();
        std::vector<uint8_t> range(count, 0);
        ASSERT_EQ(0, op.GetClusterTypeRange(0, count, range.data()));
        EXPECT_TRUE(std::equal(range.begin(), range.end(), types.begin()));
        EXPECT_EQ("", rawtest::ReadOfAHole(connector.reads, map));
        if (data_bytes >= kSharedTypingFrom) {
            EXPECT_LT(0, connector.quiet_reads);
            EXPECT_EQ(static_cast<size_t>(connector.quiet_reads), connector.reads.size());
        }
        for (const auto& r : connector.reads) {
            const disktest::MapEntry* e = disktest::Find(map, r.first);
            ASSERT_NE(nullptr, e);
            EXPECT_TRUE(r.second == VmRawSingleDiskOperator::kTypingBatch || r.first + r.second == e->start + e->length)
                << "a read of " << r.second << " bytes at " << r.first;
        }
        VmRawSingleDiskOperator fresh;
        ASSERT_EQ(0, fresh.Init(&connector, c.cluster));
        ASSERT_EQ(0, fresh.OpenVdisk(path, 1));
        connector.Clear();
        std::string cluster(c.cluster, '\x5a');
        for (uint64_t k = 0; k < count; ++k) {
            int type = 0;
            ASSERT_EQ(0, fresh.GetVdiskMappedClusterTypeByNum(k, &type));
            EXPECT_EQ(types[k], type) << "cluster " << k;
            ASSERT_EQ(0, fresh.ReadRawData(c.cluster, &cluster[0], k * c.cluster));
            std::string want = bytes.substr(k * c.cluster, c.cluster);
            want.resize(c.cluster, '\0');
            EXPECT_TRUE(cluster == want) << "bytes of cluster " << k;
        }
        // A read across every extent and past the end.
        std::string tail(c.size, '\x5a');
        ASSERT_EQ(0, fresh.ReadRawData(static_cast<uint32_t>(c.size), &tail[0], 1));
        EXPECT_TRUE(tail.substr(0, c.size - 1) == bytes.substr(1) && tail.back() == '\0');
        EXPECT_EQ("", rawtest::ReadOfAHole(connector.reads, map));
        EXPECT_EQ(0, fresh.CloseVdisk());
        EXPECT_EQ(0, op.CloseVdisk());
    }
}

// A block device reports no holes: one extent question, and typing reads it in batches.
// This process's peak resident size in KiB, started again from the resident size when reset.
uint64_t PeakKib(bool reset) {
    if (reset) {
        zvtest::WriteFile("/proc/self/clear_refs", "5");
    }
    const std::string status = zvtest::ReadFile("/proc/self/status");
    const size_t at = status.find("\nVmHWM:");
    return at == std::string::npos ? 0 : std::stoull(status.substr(at + 7));
}

// Clusters far larger than the reads: each is typed in bounded pieces, up to its first byte
// that is not zero, with the answers of one whole read.
TEST(RawOperatorSparseTest, LargeClustersAreTypedInBoundedPieces) {
    const uint32_t c = 256 * rawtest::M;
    zvtest::TempDir dir;
    const std::string path = dir.File("disk.raw");
    // Written zeros (data extents, not holes) in clusters 0 and 1; one byte at the very end of
    // cluster 0 and one in the partial cluster 2.
    const zvtest::CommandResult made = zvtest::RunShell(
        "truncate -s 600M " + path + " && dd if=/dev/zero of=" + path + " bs=1M count=8 conv=notrunc status=none" +
        " && dd if=/dev/zero of=" + path + " bs=1M count=8 seek=300 conv=notrunc status=none" +
        " && printf x | dd of=" + path + " bs=1 seek=" + std::to_string(c - 1) + " conv=notrunc status=none" +
        " && printf y | dd of=" + path + " bs=1 seek=" + std::to_string(599 * rawtest::M) +
        " conv=notrunc status=none");
    ASSERT_EQ(0, made.exit_code) << made.err;
    VmFsStorageConnector connector;
    VmRawSingleDiskOperator op;
    ASSERT_EQ(0, op.Init(&connector, c));
    ASSERT_EQ(0, op.OpenVdisk(path, 1));
    const uint64_t idle = PeakKib(true);
    const int want[] = {VM_CLUSTER_NORMAL, VM_CLUSTER_ZERO, VM_CLUSTER_NORMAL};
    for (uint64_t n = 0; n < 3; ++n) {
        int type = 0;
        uint64_t offset = 0;
        uint32_t length = 0;
        ASSERT_EQ(0, op.GetVdiskClusterOffsetAndTypeByNum(n, &type, &offset, &length));
        EXPECT_EQ(want[n], type) << "cluster " << n;
        EXPECT_EQ(n * c, offset);
    }
    const uint64_t peak = PeakKib(false);
    EXPECT_LT(peak, idle + 64 * 1024) << "peak " << peak << " KiB, idle " << idle << " KiB";
    op.CloseVdisk();
}

TEST(RawOperatorSparseTest, ABlockDeviceIsTypedInLargeReads) {
    if (geteuid() != 0 || !zvtest::HaveTool("losetup")) {
        GTEST_SKIP() << "needs root and losetup";
    }
    zvtest::TempDir dir;
    const rawtest::RawCase c = {"device", 9 * rawtest::M + 512, 64 * 1024,
                                {"write -P 0x71 0 64k", "write -P 0 1M 2M", "write -P 0x72 5M 4k"}};
    const std::string image = dir.File("disk.raw");
    ASSERT_EQ("", rawtest::Make(c, image));
    zvtest::CommandResult r = zvtest::RunArgv({"losetup", "--find", "--show", image});
    if (r.exit_code != 0) {
        GTEST_SKIP() << "no loop device: " << r.err;
    }
    const std::string dev = r.out.substr(0, r.out.find('\n'));
    struct Detach {
        std::string dev;
        ~Detach() { zvtest::RunArgv({"losetup", "-d", dev}); }
    } detach{dev};
    const std::string bytes = zvtest::ReadFile(image);
    rawtest::RecordingConnector connector;
    VmRawSingleDiskOperator op;
    ASSERT_EQ(0, op.Init(&connector, c.cluster));
    ASSERT_EQ(0, op.OpenVdisk(dev, 1));
    uint64_t size = 0;
    ASSERT_EQ(0, op.GetVdiskMeta(VM_DISK_META_VIRTUAL_SIZE, &size));
    ASSERT_EQ(c.size, size);
    connector.Clear();
    const uint64_t count = (c.size + c.cluster - 1) / c.cluster;
    std::vector<uint8_t> types(count, 0);
    ASSERT_EQ(0, op.GetClusterTypeRange(0, count, types.data()));
    for (uint64_t k = 0; k < count; ++k) {
        EXPECT_EQ(rawtest::ClusterHoldsData(bytes, k, c.cluster) ? VM_CLUSTER_NORMAL : VM_CLUSTER_ZERO, types[k])
            << "cluster " << k;
    }
    EXPECT_EQ(1, connector.finds);
    ASSERT_EQ(3u, connector.reads.size());  // two batches and the rest
    for (const auto& read : connector.reads) {
        EXPECT_TRUE(read.second == VmRawSingleDiskOperator::kTypingBatch || read.first + read.second == c.size)
            << read.second << " bytes at " << read.first;
    }
    EXPECT_EQ(0, op.CloseVdisk());
}

// A connector that is not the plain file one: its reads are the caller's alone.
class OneReaderConnector : public VmFsStorageConnector {
public:
    int GetStorageConnectorType() override { return VM_STORAGE_CONNECTOR_FILE + 100; }
};

// The lines logged from mark on, without their time stamps.
std::vector<std::string> LinesSince(const std::string& text, size_t mark) {
    std::vector<std::string> lines;
    size_t at = mark;
    for (size_t end = text.find('\n', at); end != std::string::npos; at = end + 1, end = text.find('\n', at)) {
        const std::string line = text.substr(at, end - at);
        const size_t from = line.find('[');
        lines.push_back(from == std::string::npos ? line : line.substr(from));
    }
    return lines;
}

// A file cut short under the open: typing it with several threads fails as one reader does,
// with the same code and the same log lines, and answers nothing.
TEST(RawOperatorSparseTest, TypingAFileCutShortFailsAsOneReaderWould) {
    zvtest::LogFolder& log = Log();
    zvtest::TempDir dir;
    const uint32_t c = 64 * 1024;
    const rawtest::RawCase layout = {"cut", 40 * rawtest::M, c, {"write -P 0x11 0 40M"}};
    const std::string path = dir.File("disk.raw");
    ASSERT_EQ("", rawtest::Make(layout, path));
    VmFsStorageConnector files;
    OneReaderConnector alone;
    VmRawSingleDiskOperator shared_op;
    VmRawSingleDiskOperator alone_op;
    ASSERT_EQ(0, shared_op.Init(&files, c));
    ASSERT_EQ(0, alone_op.Init(&alone, c));
    ASSERT_EQ(0, shared_op.OpenVdisk(path, 1));
    ASSERT_EQ(0, alone_op.OpenVdisk(path, 1));
    ASSERT_EQ(0, truncate(path.c_str(), 30 * rawtest::M + 1000));
    const uint64_t count = 40 * rawtest::M / c;
    std::vector<std::vector<VmClusterRun>> runs(2);
    std::vector<std::vector<std::string>> lines(2);
    for (int i = 0; i < 2; ++i) {
        const size_t mark = log.Text().size();
        EXPECT_EQ(89, (i == 0 ? shared_op : alone_op).GetClusterTypeRuns(0, count, &runs[i])) << i;
        lines[i] = LinesSince(log.Text(), mark);
    }
    EXPECT_EQ(runs[1].size(), runs[0].size());
    EXPECT_FALSE(lines[1].empty());
    EXPECT_EQ(lines[1], lines[0]);
    EXPECT_EQ(0, shared_op.CloseVdisk());
    EXPECT_EQ(0, alone_op.CloseVdisk());
}

// A file that changes under the open (a restore writing into it): what is written through
// the operator is data from then on, also where the extents learnt before saw a hole, and
// whatever partly overlaps it keeps what was learnt.
TEST(RawOperatorSparseTest, WritesThroughTheOpenAreNeverTakenForHoles) {
    zvtest::TempDir dir;
    const uint32_t c = 64 * 1024;
    const rawtest::RawCase layout = {"written", 8 * c, c, {"write -P 0x11 0 64k", "write -P 0x12 256k 64k"}};
    const std::string path = dir.File("disk.raw");
    ASSERT_EQ("", rawtest::Make(layout, path));
    rawtest::RecordingConnector connector;
    VmRawSingleDiskOperator op;
    ASSERT_EQ(0, op.Init(&connector, c));
    ASSERT_EQ(0, op.OpenVdisk(path, ZvFile::ZV_FILE_OPEN_RDWR));
    std::vector<uint8_t> types(8, 0);
    ASSERT_EQ(0, op.GetClusterTypeRange(0, 8, types.data()));
    EXPECT_EQ(std::vector<uint8_t>({2, 1, 1, 1, 2, 1, 1, 1}), types);
    // Into the hole of cluster 2, and across the data of cluster 4 into the hole after it.
    const std::string a(100, 'a');
    const std::string b(2 * c, 'b');
    ASSERT_EQ(0, op.WriteRawData(static_cast<uint32_t>(a.size()), a.data(), 2 * c + 1000));
    ASSERT_EQ(0, op.WriteRawData(static_cast<uint32_t>(b.size()), b.data(), 4 * c + c / 2));
    connector.Clear();
    ASSERT_EQ(0, op.GetClusterTypeRange(0, 8, types.data()));
    EXPECT_EQ(std::vector<uint8_t>({2, 1, 2, 1, 2, 2, 2, 1}), types);
    EXPECT_EQ(0, connector.finds) << "the extents learnt before still hold where nothing was written";
    std::string got(2 * c, '\0');
    ASSERT_EQ(0, op.ReadRawData(2 * c, &got[0], 2 * c));
    EXPECT_TRUE(got.substr(1000, 100) == a && got.find_first_not_of('\0', 1100) == std::string::npos);
    ASSERT_EQ(0, op.ReadRawData(2 * c, &got[0], 4 * c));
    EXPECT_TRUE(got == std::string(c / 2, '\x12') + b.substr(0, c + c / 2));
    int type = 0;
    ASSERT_EQ(0, op.GetVdiskMappedClusterTypeByNum(6, &type));
    EXPECT_EQ(VM_CLUSTER_NORMAL, type);
    EXPECT_EQ(0, op.CloseVdisk());
    EXPECT_TRUE(zvtest::ReadFile(path).substr(2 * c + 1000, 100) == a);
}

// A backup's listed reads are read ahead on helper threads: every cluster lent or read is the
// file's bytes (zeros past its end), no hole is read, and reads of the list without lending
// (a TLS answer) are answered from the same windows.
TEST(RawReadAheadTest, ListedReadsAreTheFilesBytesAndNeverReadHoles) {
    zvtest::TempDir dir;
    const uint32_t c = 64 * 1024;
    // 3 MiB of every 4 MiB, a zero cluster in a data run, a cluster whose data lies between
    // holes, a partial last cluster with data.
    rawtest::RawCase layout = {"read ahead", 24 * rawtest::M + 5000, c, {}};
    for (int slot = 0; slot < 6; ++slot) {
        layout.writes.push_back("write -P " + std::to_string(0x31 + slot) + " " + std::to_string(slot * 4) + "M 3M");
    }
    layout.writes.push_back("write -P 0 5M 64k");
    layout.writes.push_back("write -P 0x3e 23568k 8k");
    layout.writes.push_back("write -P 0x3f 24M 5000");
    const std::string path = dir.File("disk.raw");
    ASSERT_EQ("", rawtest::Make(layout, path));
    const std::string bytes = zvtest::ReadFile(path);
    const std::vector<disktest::MapEntry> map = disktest::Map(path, "raw");
    const uint64_t count = (layout.size + c - 1) / c;
    auto want = [&](uint64_t k, uint32_t len) {
        std::string w = bytes.substr(k * c, len);
        w.resize(len, '\0');
        return w;
    };
    for (bool lend : {true, false}) {
        SCOPED_TRACE(lend ? "lent" : "read");
        rawtest::RecordingConnector connector;
        VmRawSingleDiskOperator op;
        ASSERT_EQ(0, op.Init(&connector, c));
        ASSERT_EQ(0, op.OpenVdisk(path, 1));
        std::vector<uint8_t> types(count, 0);
        ASSERT_EQ(0, op.GetClusterTypeRange(0, count, types.data()));
        std::vector<uint64_t> marked;
        for (uint64_t k = 0; k < count; ++k) {
            if (types[k] == VM_CLUSTER_NORMAL) {
                marked.push_back(k);
            }
        }
        connector.Clear();
        size_t lent = 0;
        std::string got(c, '\0');
        // Twice, the first time from a later cluster: the second read reuses the windows' memory
        // at other places, and its old bytes must not show where holes are.
        for (size_t pass = 0; pass < 2; ++pass) {
            for (size_t first = pass == 0 ? 10 : 0; first < marked.size(); first += 40) {
                const size_t n = std::min<size_t>(40, marked.size() - first);
                op.WillReadClusters(c, marked.data() + first, n);
                std::vector<std::pair<const char*, uint64_t>> held;
                for (size_t p = first; p < first + n; ++p) {
                    const uint64_t k = marked[p];
                    const uint32_t len = static_cast<uint32_t>(std::min<uint64_t>(c, layout.size - k * c));
                    const char* slice = nullptr;
                    if (lend && op.PeekMappedData(k * c, len, &slice)) {
                        held.emplace_back(slice, k);
                        ++lent;
                        continue;
                    }
                    ASSERT_EQ(0, op.ReadRawData(c, &got[0], k * c)) << "cluster " << k;
                    EXPECT_TRUE(got == want(k, c)) << "cluster " << k;
                }
                // What was lent holds its bytes until it is released, later reads or not.
                for (const auto& h : held) {
                    const uint32_t len = static_cast<uint32_t>(std::min<uint64_t>(c, layout.size - h.second * c));
                    EXPECT_TRUE(std::string(h.first, len) == want(h.second, len)) << "lent cluster " << h.second;
                }
                op.ReleaseMappedData();
            }
        }
        lent /= 2;
        EXPECT_EQ(lend, lent > marked.size() / 2) << lent << " of " << marked.size() << " lent";
        EXPECT_LT(0, connector.quiet_reads) << "read ahead";
        EXPECT_EQ("", rawtest::ReadOfAHole(connector.reads, map));
        EXPECT_EQ(0, op.CloseVdisk());
    }
}

// Only a backup open of a file reads ahead; elsewhere nothing is lent and reads are the reads
// alone. A file cut short under the open fails listed reads as the reads alone do: the same
// code and the same log lines.
TEST(RawReadAheadTest, ElsewhereNothingIsLentAndFailuresAreTheReadsOwn) {
    zvtest::LogFolder& log = Log();
    zvtest::TempDir dir;
    const uint32_t c = 64 * 1024;
    const rawtest::RawCase layout = {"cut", 16 * rawtest::M, c, {"write -P 0x44 0 16M"}};
    const std::string path = dir.File("disk.raw");
    ASSERT_EQ("", rawtest::Make(layout, path));
    const uint64_t count = layout.size / c;
    std::vector<uint64_t> all(count);
    for (uint64_t k = 0; k < count; ++k) {
        all[k] = k;
    }
    VmFsStorageConnector files;
    OneReaderConnector other;
    struct Open {
        VmStorageConnectorInterface* connector;
        int mode;
        bool lends;
    };
    for (const Open& o : {Open{&files, ZvFile::ZV_FILE_OPEN_RDWR, false}, Open{&other, 1, false},
                          Open{&files, 1, true}}) {
        VmRawSingleDiskOperator op;
        ASSERT_EQ(0, op.Init(o.connector, c));
        ASSERT_EQ(0, op.OpenVdisk(path, o.mode));
        std::vector<uint8_t> types(count, 0);
        ASSERT_EQ(0, op.GetClusterTypeRange(0, count, types.data()));
        op.WillReadClusters(c, all.data(), all.size());
        const char* slice = nullptr;
        EXPECT_EQ(o.lends, op.PeekMappedData(0, c, &slice)) << o.mode;
        op.ReleaseMappedData();
        EXPECT_EQ(0, op.CloseVdisk());
    }
    std::vector<std::vector<std::string>> lines(2);
    VmRawSingleDiskOperator ahead;
    VmRawSingleDiskOperator alone;
    VmRawSingleDiskOperator* ops[2] = {&ahead, &alone};
    ASSERT_EQ(0, ahead.Init(&files, c));
    ASSERT_EQ(0, alone.Init(&other, c));
    for (VmRawSingleDiskOperator* op : ops) {
        ASSERT_EQ(0, op->OpenVdisk(path, 1));
        std::vector<uint8_t> types(count, 0);
        ASSERT_EQ(0, op->GetClusterTypeRange(0, count, types.data()));
    }
    ASSERT_EQ(0, truncate(path.c_str(), 8 * rawtest::M + 100));
    const std::string bytes = zvtest::ReadFile(path);
    for (size_t i = 0; i < 2; ++i) {
        const size_t mark = log.Text().size();
        ops[i]->WillReadClusters(c, all.data() + 120, 16);
        std::string got(c, '\0');
        for (uint64_t k = 120; k < 136; ++k) {
            const char* slice = nullptr;
            if (ops[i]->PeekMappedData(k * c, c, &slice)) {
                EXPECT_TRUE(std::string(slice, c) == bytes.substr(k * c, c)) << "cluster " << k;
                continue;
            }
            const int ret = ops[i]->ReadRawData(c, &got[0], k * c);
            EXPECT_EQ(k * c + c <= bytes.size() ? 0 : 89, ret) << "cluster " << k;
        }
        ops[i]->ReleaseMappedData();
        lines[i] = LinesSince(log.Text(), mark);
    }
    EXPECT_FALSE(lines[1].empty());
    EXPECT_EQ(lines[1], lines[0]);
    for (VmRawSingleDiskOperator* op : ops) {
        EXPECT_EQ(0, op->CloseVdisk());
    }
}

// Windows are read on helper threads; on a host out of threads none is read ahead and every
// cluster is still the file's bytes, read alone.
TEST(RawReadAheadTest, ListedReadsAreTheFilesBytesWhenNoThreadIsLeft) {
    zvtest::TempDir dir;
    const uint32_t c = 64 * 1024;
    const uint64_t count = 128;
    std::string bytes;
    for (uint64_t k = 0; k < count; ++k) {
        bytes += std::string(c, static_cast<char>(k % 250 + 1));
    }
    const std::string path = dir.File("disk.raw");
    ASSERT_TRUE(zvtest::WriteFile(path, bytes));
    std::vector<uint64_t> all(count);
    for (uint64_t k = 0; k < count; ++k) {
        all[k] = k;
    }
    VmFsStorageConnector files;
    VmRawSingleDiskOperator op;
    ASSERT_EQ(0, op.Init(&files, c));
    ASSERT_EQ(0, op.OpenVdisk(path, 1));  // before the child: its user cannot reach the folder
    const int status = zvtest::WaitStatusWithTasksLimited(1, [&] {
        std::vector<uint8_t> types(count, 0);
        if (op.GetClusterTypeRange(0, count, types.data()) != 0) {
            return false;
        }
        op.WillReadClusters(c, all.data(), all.size());
        std::string got(c, '\0');
        for (uint64_t k = 0; k < count; ++k) {
            const std::string want = bytes.substr(k * c, c);
            const char* slice = nullptr;
            if (op.PeekMappedData(k * c, c, &slice)) {
                if (std::string(slice, c) != want) {
                    return false;
                }
                continue;
            }
            if (op.ReadRawData(c, &got[0], k * c) != 0 || got != want) {
                return false;
            }
        }
        op.ReleaseMappedData();
        return true;
    });
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
    EXPECT_EQ(0, op.CloseVdisk());
}

}  // namespace
