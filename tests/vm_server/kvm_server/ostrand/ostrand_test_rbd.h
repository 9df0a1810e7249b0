#ifndef TESTS_OSTRAND_OSTRAND_TEST_RBD_H
#define TESTS_OSTRAND_OSTRAND_TEST_RBD_H

// Steps on the test cluster's images that the RBD platform tests of the disk service share,
// each as client.admin and required to succeed.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/zv_ceph_cluster.h"

namespace ostrandtest {

// The rbd tool with these arguments.
inline void Rbd(const std::vector<std::string>& args) {
    zvtest::CommandResult r = zvtest::CephCluster::Instance()->Rbd(args);
    ASSERT_EQ(0, r.exit_code) << r.err;
}

// qemu-io commands on the image's head.
inline void QemuIo(const std::string& image, const std::vector<std::string>& commands) {
    zvtest::CommandResult r = zvtest::CephCluster::Instance()->QemuIo(image, commands);
    EXPECT_EQ(0, r.exit_code) << "qemu-io on " << image << "\n" << r.err;
}

}  // namespace ostrandtest

#endif
