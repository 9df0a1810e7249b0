// The storage-pool type and disk format name tables, both ways.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zv_module/vm/vm_kvm_util.h"

namespace {

// Each row is checked in both directions, so a code must map back to the very name it came from.
// The codes run from 1 to 14, then jump to 21 for zbs.
TEST(KvmUtilNames, StoragePoolTypes) {
    const std::vector<std::pair<std::string, int>> rows = {
        {"dir", 1},      {"iscsi", 2}, {"fc", 3},    {"netfs", 4}, {"disk", 5},     {"fs", 6},
        {"logical", 7},  {"scsi", 8},  {"mpath", 9}, {"rbd", 10},  {"gluster", 11}, {"sheepdog", 12},
        {"zfs", 13},     {"ceph", 14}, {"zbs", 21},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(KvmUtil::ParseStoragePoolType(row.first), row.second) << row.first;
        EXPECT_EQ(KvmUtil::ConvStoragePoolType(row.second), row.first) << row.second;
    }
    // Names match exactly: another case, a longer name or a trailing space gives 0, the code for
    // unknown.
    for (const char* other : {"Dir", "glusterfs", "rbd ", "", "DIR"}) {
        EXPECT_EQ(KvmUtil::ParseStoragePoolType(other), 0) << other;
    }
    // 15 and 20 are the edges of the gap between ceph and zbs, and 22 lies just past the last
    // code; unknown codes give an empty name.
    for (int code : {0, 15, 20, 22, 100, -1, -10}) {
        EXPECT_EQ(KvmUtil::ConvStoragePoolType(code), "") << code;
    }
}

TEST(KvmUtilNames, DiskFormats) {
    const std::vector<std::pair<std::string, int>> rows = {
        {"qcow", 1}, {"qcow2", 2}, {"raw", 3}, {"vhd", 4}, {"vmdk", 5},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(KvmUtil::ParseDiskType(row.first), row.second) << row.first;
        EXPECT_EQ(KvmUtil::ConvDiskType(row.second), row.first) << row.second;
    }
    // Nothing is trimmed or folded, so a trailing newline is enough to miss.
    for (const char* other : {"QCOW2", "qcow3", "", "raw\n"}) {
        EXPECT_EQ(KvmUtil::ParseDiskType(other), 0) << other;
    }
    for (int code : {0, 6, -1, 100}) {
        EXPECT_EQ(KvmUtil::ConvDiskType(code), "") << code;
    }
}

}  // namespace
