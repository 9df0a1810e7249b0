#ifndef TESTS_SUPPORT_ZV_CEPH_CLUSTER_H
#define TESTS_SUPPORT_ZV_CEPH_CLUSTER_H

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/zv_test_support.h"

namespace zvtest {

// One single-node Ceph cluster (mon + memstore OSD on 127.0.0.1) for a whole test program,
// started by ceph_cluster.sh before the first test and stopped by pid after the last.
// A test program registers it with ZV_CEPH_TEST_ENVIRONMENT() and begins each test that needs
// the cluster with ZV_REQUIRE_CEPH(): the test is skipped, with the reason, when the Ceph
// packages are missing, and fails when they are there but the cluster did not come up.
class CephCluster : public ::testing::Environment {
public:
    void SetUp() override;
    void TearDown() override;

    static CephCluster* Instance();

    bool Up() const { return up_; }
    bool ToolsMissing() const { return tools_missing_; }
    const std::string& Problem() const { return problem_; }

    const std::string& Conf() const { return conf_; }
    // The restricted client "test" (profile rbd on the pool) and its keyring.
    const std::string& Keyring() const { return keyring_; }
    const std::string& AdminKeyring() const { return admin_keyring_; }
    static std::string Client() { return "test"; }
    static std::string Pool() { return "rbd"; }
    // A folder for the test's own files, removed with the cluster.
    std::string WorkDir() const { return dir_ ? dir_->Path() : std::string(); }

    // The rbd tool as client.admin on this cluster.
    CommandResult Rbd(const std::vector<std::string>& args, const std::string& input = "") const;
    // qemu-io -f raw running the commands in turn on the head of pool/image as client.admin.
    CommandResult QemuIo(const std::string& image, const std::vector<std::string>& commands) const;
    // "rbd import" of the bytes as pool/image; true on success.
    bool Import(const std::string& image, const std::string& data) const;
    // "rbd export" of pool/spec (image or image@snap); empty on failure.
    std::string Export(const std::string& spec) const;
    struct Extent {
        uint64_t offset;
        uint64_t length;
        bool exists;
    };
    // "rbd diff [--from-snap FROM] pool/spec" as extents; false when the tool fails.
    bool Diff(const std::string& spec, const std::string& from, std::vector<Extent>* extents) const;
    // One index item per cluster of `cluster` bytes (count of them) as the extents say: used
    // (0x01) where data was reported, else zero (0x02) where only discards or zeroes were.
    static std::vector<uint8_t> IndexItems(const std::vector<Extent>& extents, uint64_t count, uint64_t cluster);

private:
    std::unique_ptr<TempDir> dir_;
    std::string cluster_dir_;
    std::string conf_;
    std::string keyring_;
    std::string admin_keyring_;
    std::string problem_;
    bool up_ = false;
    bool tools_missing_ = false;
};

}  // namespace zvtest

#define ZV_CEPH_TEST_ENVIRONMENT()                                                               \
    static ::testing::Environment* const zv_ceph_environment_ =                                  \
        ::testing::AddGlobalTestEnvironment(::zvtest::CephCluster::Instance())

#define ZV_REQUIRE_CEPH()                                                                        \
    do {                                                                                         \
        ::zvtest::CephCluster* zv_cluster_ = ::zvtest::CephCluster::Instance();                  \
        if (zv_cluster_->ToolsMissing()) {                                                       \
            GTEST_SKIP() << "Ceph test cluster unavailable: " << zv_cluster_->Problem();         \
        }                                                                                        \
        if (!zv_cluster_->Up()) {                                                                \
            FAIL() << "Ceph test cluster did not start: " << zv_cluster_->Problem();             \
        }                                                                                        \
    } while (0)

#endif
