#include "disk_operator/vm_raw_single_disk_operator.h"

#include <gtest/gtest.h>

#include "disk_operator/vm_fs_storage_connector.h"
#include "disk_test_images.h"
#include "support/zv_test_log.h"

namespace {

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
    static zvtest::LogFolder log("rawoperatortest");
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

}  // namespace
