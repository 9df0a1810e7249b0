#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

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

TEST(Sandbox, AnOverlayShowsWhatTheTestPutsThereAndKeepsTheHostFolder) {
    zvtest::Sandbox box;
    const std::string upper = box.AddOverlay("/usr/share");
    ASSERT_EQ(0, zvtest::RunShell("mkdir " + upper + "/zv-overlay-probe").exit_code);
    auto r = box.Run({"/bin/sh", "-c", "test -d /usr/share/zv-overlay-probe && test -d /usr/share/doc && "
                                      "touch /usr/share/made-inside"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    struct stat st;
    EXPECT_NE(stat("/usr/share/zv-overlay-probe", &st), 0) << "the host's folder is untouched";
    EXPECT_NE(stat("/usr/share/made-inside", &st), 0);
    EXPECT_EQ(stat((upper + "/made-inside").c_str(), &st), 0) << "changes land in the upper layer";
}

// The box serves several runs: each must make the missing target inside, never on the host.
TEST(Sandbox, ABindTargetTheHostLacksIsMadeOnlyInside) {
    zvtest::Sandbox box;
    zvtest::TempDir src;
    ASSERT_TRUE(zvtest::WriteFile(src.File("probe"), "p"));
    const std::string target = "/usr/share/zv-bind-probe-" + std::to_string(getpid());
    box.AddBind(src.Path(), target);
    box.AddBind(src.File("probe"), target + "-file");
    for (int run = 0; run < 2; ++run) {
        auto r = box.Run({"/bin/sh", "-c", "cat " + target + "/probe " + target + "-file && test -d /usr/share/doc"});
        ASSERT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.out, "pp");
        struct stat st;
        EXPECT_NE(stat(target.c_str(), &st), 0) << "run " << run << " left the target on the host";
        EXPECT_NE(stat((target + "-file").c_str(), &st), 0);
    }
}

}  // namespace
