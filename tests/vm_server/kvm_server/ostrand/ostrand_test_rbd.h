#ifndef TESTS_OSTRAND_OSTRAND_TEST_RBD_H
#define TESTS_OSTRAND_OSTRAND_TEST_RBD_H

// Steps on the test cluster's images that the RBD platform tests of the disk service share,
// each as client.admin and required to succeed.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ostrand_test_daemon.h"
#include "support/zv_ceph_cluster.h"
#include "zv_common/zv_util.h"

namespace ostrandtest {

// The rbd tool with these arguments.
inline void Rbd(const std::vector<std::string>& args) {
    zvtest::CommandResult r = zvtest::CephCluster::Instance()->Rbd(args);
    ASSERT_EQ(0, r.exit_code) << r.err;
}

// qemu-io commands on the image's head.
inline void QemuIo(const std::string& image, const std::vector<std::string>& commands) {
    const zvtest::CephCluster* cluster = zvtest::CephCluster::Instance();
    std::string line = "qemu-io -f raw";
    for (const std::string& c : commands) {
        line += " -c " + ZvUtil::ShellQuote(c);
    }
    line += " " + ZvUtil::ShellQuote("rbd:" + zvtest::CephCluster::Pool() + "/" + image + ":conf=" + cluster->Conf() +
                                      ":id=admin:keyring=" + cluster->AdminKeyring());
    Sh(line + " >/dev/null");
}

}  // namespace ostrandtest

#endif
