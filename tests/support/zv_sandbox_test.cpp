#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/zv_test_support.h"

namespace {

TEST(Sandbox, FixedPathsAreTheSandboxFolders) {
    zvtest::Sandbox box;
    ASSERT_TRUE(zvtest::WriteFile(box.EtcDir() + "/probe.conf.xml", "<a/>"));
    auto r = box.Run({"/bin/sh", "-c", "cat /etc/backup_system/probe.conf.xml && echo x > /run/made && "
                                      "echo y > /etc/backup_system/inside && test -f /etc/passwd"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "<a/>");
    EXPECT_EQ(zvtest::ReadFile(box.RunDir() + "/made"), "x\n");
    EXPECT_EQ(zvtest::ReadFile(box.EtcDir() + "/inside"), "y\n");
    struct stat st;
    EXPECT_NE(stat("/run/made", &st), 0) << "the host's /run is untouched";
}

}  // namespace
