// The SSH client against a real OpenSSH server whose session stops answering part-way: a
// remote command that never ends, and a session process stopped after its channel opened, in
// a command and in a file copy, on both paths. Each ends at the operation's deadline, holds no
// descriptor afterwards, and the host is served again once the session is resumed.
#include "zv_ssh/zv_ssh.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <set>
#include <string>
#include <thread>

#include "support/zv_sshd_peer.h"
#include "support/zv_test_support.h"
#include "zv_common/vm_server_error.h"
#include "zv_common/zv_log.h"

namespace {

typedef std::chrono::steady_clock Clock;

// Room for the login of a loaded machine before the session stops.
const int kDeadlineSeconds = 4;
const auto kBound = std::chrono::seconds(30);

zvtest::SshdPeer* g_peer = nullptr;
zvtest::TempDir* g_dir = nullptr;
bool g_started = false;
std::string g_why;

std::string SessionPidFile() { return g_dir->File("session.pid"); }

int CountFds() {
    DIR* d = opendir("/proc/self/fd");
    int n = 0;
    while (d != nullptr && readdir(d) != nullptr) {
        ++n;
    }
    if (d != nullptr) {
        closedir(d);
    }
    return n;
}

class SshStallTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        static zvtest::TempDir dir;  // the program's to its end, removed at exit
        g_dir = &dir;
        chmod(g_dir->Path().c_str(), 0755);
        ZvLog::GetLogger()->Init("sshstalltest", g_dir->File("log"), new VmServerError(), true, 7, "debug");
        // Every session first names its own sshd process and waits a second, so that the test
        // can stop it once the channel is open; then it runs what was asked.
        const std::string wrapper = g_dir->File("session.sh");
        zvtest::WriteFile(wrapper,
                          "#!/bin/sh\n"
                          "p=$PPID\n"
                          "while [ \"$(cat /proc/$p/comm)\" != sshd ]; do p=$(cut -d' ' -f4 /proc/$p/stat); done\n"
                          "echo $p > " + SessionPidFile() + ".new && mv " + SessionPidFile() + ".new " +
                              SessionPidFile() + "\n"
                          "sleep 1\n"
                          "eval \"$SSH_ORIGINAL_COMMAND\"\n",
                          0755);
        zvtest::SshdOptions options;
        options.config_lines.push_back("ForceCommand " + wrapper);
        g_peer = new zvtest::SshdPeer();
        g_started = ZvSsh::SshGlobalInit() == 0 && g_peer->Start(options, &g_why);
    }
    static void TearDownTestSuite() {
        delete g_peer;
        g_peer = nullptr;
        ZvSsh::SshGlobalDestroy();
    }

    void SetUp() override {
        ASSERT_TRUE(g_started) << g_why;
        ZvSsh::SetKnownHostsFile(g_peer->KnownHosts());
        unlink(SessionPidFile().c_str());
    }
    void TearDown() override {
        for (pid_t pid : stopped_) {
            kill(pid, SIGCONT);
        }
    }

    static void Init(ZvSsh* ssh, bool key) {
        if (key) {
            ASSERT_EQ(0, ssh->Init(g_peer->Host(), g_peer->Port(), g_peer->User(), "", g_peer->PublicKey(),
                                   g_peer->PrivateKey()));
        } else {
            ASSERT_EQ(0, ssh->Init(g_peer->Host(), g_peer->Port(), g_peer->User(), g_peer->Password(), "", ""));
        }
    }

    // Runs op with a deadline a little ahead while the session it opens is stopped once named:
    // its result, which must come by the bound; the session is resumed afterwards.
    int StallOnce(bool key, const std::function<int(ZvSsh*)>& op) {
        unlink(SessionPidFile().c_str());
        ZvSsh ssh;
        Init(&ssh, key);
        ssh.SetDeadline(Clock::now() + std::chrono::seconds(kDeadlineSeconds));
        auto start = Clock::now();
        auto result = std::async(std::launch::async, [&] { return op(&ssh); });
        pid_t session = -1;
        while (session <= 0 && Clock::now() - start < kBound &&
               result.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
            session = static_cast<pid_t>(atol(zvtest::ReadFile(SessionPidFile()).c_str()));
        }
        EXPECT_GT(session, 0) << "no session named itself";
        if (session > 0 && kill(session, SIGSTOP) == 0) {
            stopped_.insert(session);
        }
        EXPECT_EQ(std::future_status::ready, result.wait_for(kBound)) << "the operation outlived its deadline";
        int ret = result.get();
        EXPECT_LT(Clock::now() - start, kBound);
        if (session > 0) {
            kill(session, SIGCONT);
            stopped_.erase(session);
        }
        return ret;
    }

    std::set<pid_t> stopped_;
};

TEST_F(SshStallTest, StoppedSessionsEndAtTheDeadlineOnBothPathsAndTheHostIsServedAgain) {
    const std::string remote = g_dir->File("remote.bin");
    ASSERT_EQ(0, zvtest::RunShell("head -c 3000000 /dev/urandom > " + remote).exit_code);
    const std::string local = g_dir->File("copy/local.bin");
    {
        ZvSsh warm;
        Init(&warm, true);
        ASSERT_EQ(0, warm.SshChannelExec("true"));
    }
    const int fds = CountFds();
    for (bool key : {false, true}) {
        SCOPED_TRACE(key ? "key login" : "password login");
        std::string out;
        EXPECT_EQ(563, StallOnce(key, [&](ZvSsh* ssh) { return ssh->SshChannelExec("echo never", &out); }));
        EXPECT_EQ(563, StallOnce(key, [&](ZvSsh* ssh) { return ssh->SshShellExecWithCmd("echo never", &out); }));
        EXPECT_EQ(563, StallOnce(key, [&](ZvSsh* ssh) { return ssh->ScpFromRemote(remote, local); }));
        EXPECT_EQ(563, StallOnce(key, [&](ZvSsh* ssh) { return ssh->ScpFromRemoteWithCmd(remote, local); }));

        ZvSsh ssh;
        Init(&ssh, key);
        EXPECT_EQ(0, ssh.SshChannelExec("echo again", &out));
        EXPECT_EQ("again\n", out);
        EXPECT_EQ(0, ssh.ScpFromRemote(remote, local));
        EXPECT_EQ(zvtest::Md5sumOf(remote), zvtest::Md5sumOf(local));
    }
    EXPECT_EQ(fds, CountFds()) << "a stalled operation left a descriptor open";
}

// A command that runs and never ends, its session answering all the while.
TEST_F(SshStallTest, ACommandThatNeverEndsEndsAtTheDeadlineOnBothPaths) {
    const int fds = CountFds();
    for (bool library : {true, false}) {
        SCOPED_TRACE(library ? "library path" : "command-line path");
        const std::string pid_file = g_dir->File(library ? "sleeper-lib.pid" : "sleeper-cmd.pid");
        ZvSsh ssh;
        Init(&ssh, false);
        ssh.SetDeadline(Clock::now() + std::chrono::seconds(kDeadlineSeconds));
        const std::string cmd = "echo $$ > " + pid_file + "; exec sleep 120";
        std::string out;
        auto start = Clock::now();
        EXPECT_EQ(563, library ? ssh.SshChannelExec(cmd, &out) : ssh.SshShellExecWithCmd(cmd, &out));
        EXPECT_LT(Clock::now() - start, kBound);
        // The remote sleeper is the test's own: ended by its pid once it is known to be that sleep.
        pid_t sleeper = static_cast<pid_t>(atol(zvtest::ReadFile(pid_file).c_str()));
        if (sleeper > 0 && zvtest::ReadFile("/proc/" + std::to_string(sleeper) + "/comm") == "sleep\n") {
            kill(sleeper, SIGKILL);
        }
    }
    EXPECT_EQ(fds, CountFds());
}

}  // namespace
