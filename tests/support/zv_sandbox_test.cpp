/*
 * Checks the test support itself: that a Sandbox shows its own folders at fixed paths without
 * touching the host, and that TempDir folders vanish when their program dies. The sandbox tests
 * run a shell inside the box and then look from this process, which stays outside. The TempDir
 * tests fork children that end in different ways; FolderOfAChildThat hands back the folder's path
 * and the wait status, so the parent can look once the child is gone.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "support/zv_test_support.h"

namespace {

TEST(Sandbox, FixedPathsAreTheSandboxFolders) {
    zvtest::Sandbox box;
    ASSERT_TRUE(zvtest::WriteFile(box.EtcDir() + "/probe.conf.xml", "<a/>"));
    // The steps are chained with &&, so one failure makes the exit code non-zero. Only cat writes
    // to the output; both echoes go to files.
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
    // Finding doc as well shows that the host's content is still visible beneath the upper layer.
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
    // The process id keeps the name apart from those of other test runs on the same host.
    const std::string target = "/usr/share/zv-bind-probe-" + std::to_string(getpid());
    box.AddBind(src.Path(), target);
    // A folder and a single file are both bound, as a missing target has to be made in the
    // matching kind. Each cat argument yields one "p", hence "pp" below.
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

bool Exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// A child makes a folder, says where, then ends as end says; the parent gets the path and how
// the child ended.
std::string FolderOfAChildThat(const std::function<void()>& end, int* status) {
    // The path comes through a pipe because the child's memory is lost with it. It is sent before
    // end runs, so even an abort cannot keep it back.
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) {
        return "";
    }
    pid_t child = fork();
    if (child == 0) {
        close(pipe_fds[0]);
        auto* dir = new zvtest::TempDir();  // never destroyed: only the ending may remove it
        const std::string line = dir->Path() + "\n";
        if (write(pipe_fds[1], line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
            // _exit runs neither destructors nor exit handlers, so the forked copy of the test
            // program does not carry on with the parent's clean-up.
            _exit(90);
        }
        close(pipe_fds[1]);
        end();
        // Reached only when end returns; status 0 then matches none of the endings the callers
        // expect.
        _exit(0);
    }
    // While the parent held its own write end, a child dying before the newline would leave the
    // read below waiting forever instead of seeing end of file.
    close(pipe_fds[1]);
    std::string path;
    char c;
    while (read(pipe_fds[0], &c, 1) == 1 && c != '\n') {
        path += c;
    }
    close(pipe_fds[0]);
    // Waiting before returning means the caller's look at the folder cannot race the child's
    // removal of it.
    waitpid(child, status, 0);
    return path;
}

// A program that ends without its destructors (an abort, a termination signal, a sanitizer's
// report) still removes its test folders.
TEST(TempDir, AProgramThatDiesRemovesItsFolders) {
    struct Case {
        const char* name;
        std::function<void()> end;
        int signal;  // 0: the child exits with a non-zero status
    };
    std::vector<Case> cases = {
        {"abort", [] { abort(); }, SIGABRT},
        {"SIGTERM", [] { raise(SIGTERM); }, SIGTERM},
        {"SIGINT", [] { raise(SIGINT); }, SIGINT},
    };
#if defined(__SANITIZE_ADDRESS__)
    cases.push_back({"sanitizer report", [] {
                         // The write after delete is what the sanitizer reports; volatile keeps
                         // the compiler from dropping it.
                         volatile char* p = new char[4];
                         delete[] p;
                         p[1] = 1;
                     },
                     0});
#endif
    for (const Case& c : cases) {
        int status = 0;
        const std::string path = FolderOfAChildThat(c.end, &status);
        ASSERT_FALSE(path.empty()) << c.name;
        if (c.signal != 0) {
            // The child must still die of the signal itself: cleaning up and then exiting normally
            // would not pass.
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signal) << c.name << ": " << status;
        } else {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0) << c.name << ": " << status;
        }
        EXPECT_FALSE(Exists(path)) << c.name << " left " << path;
        // Clears up after a failed expectation, so a folder left behind does not outlive the test.
        zvtest::RunArgv({"rm", "-rf", "--", path});
    }
}

// Only a program's own folders go, and only when the signal would end it.
TEST(TempDir, AForkedChildOrAHandledSignalRemovesNothing) {
    // Made before the fork, so the child inherits a copy of the object while the folder stays the
    // parent's.
    zvtest::TempDir mine;
    pid_t child = fork();
    if (child == 0) {
        abort();
    }
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_TRUE(Exists(mine.Path())) << "a forked child's death removed its parent's folder";

    const std::string kept = FolderOfAChildThat(
        [] {
            // Installed after the TempDir exists, so it replaces any handler set up by then.
            // Status 3 proves that this handler ran.
            signal(SIGTERM, [](int) { _exit(3); });
            raise(SIGTERM);
        },
        &status);
    ASSERT_FALSE(kept.empty());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << status;
    EXPECT_TRUE(Exists(kept)) << "a handler of the program's own lost its folder";
    // The child's _exit skipped the destructor, so the folder is removed by hand.
    zvtest::RunArgv({"rm", "-rf", "--", kept});
}

}  // namespace
