#ifndef TESTS_ZV_STORAGE_ZV_CEPH_CONNECTION_FIXTURE_H
#define TESTS_ZV_STORAGE_ZV_CEPH_CONNECTION_FIXTURE_H

// Tests on one cached connection of the process's table to the test cluster, as its restricted
// client: taken before each test, released after it unless the test released it itself.

#include <gtest/gtest.h>

#include "support/zv_ceph_cluster.h"
#include "zv_storage/zv_ceph_controller.h"

namespace zvtest {

class CephConnectionTest : public ::testing::Test {
protected:
    explicit CephConnectionTest(int timeout) : timeout_(timeout) {}

    void SetUp() override {
        ZV_REQUIRE_CEPH();
        cluster_ = CephCluster::Instance();
        ZvCephController::SetLogDir(cluster_->WorkDir());
        hash_ = ZvCephHashController::GetGlobalCephHash();
        ASSERT_EQ(hash_->FindOrCreateCephController(CephCluster::Client(), cluster_->Keyring(), cluster_->Conf(),
                                                    &ctl_, timeout_),
                  0);
    }
    void TearDown() override {
        if (ctl_ != nullptr) {
            hash_->DecreaseCephIoRequest(ctl_);
        }
    }
    // After the base's SetUp in a derived one: whether the test may go on.
    static bool Connected() { return !IsSkipped() && !HasFatalFailure(); }

    const int timeout_;
    CephCluster* cluster_ = nullptr;
    ZvCephHashController* hash_ = nullptr;
    ZvCephController* ctl_ = nullptr;
};

}  // namespace zvtest

#endif
