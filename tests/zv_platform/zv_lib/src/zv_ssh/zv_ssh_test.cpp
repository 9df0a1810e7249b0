// The SSH client against a real OpenSSH server on a loopback port (see support/zv_sshd_peer.h).
#include "zv_ssh/zv_ssh.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <vector>

#include "support/zv_sshd_peer.h"
#include "support/zv_test_support.h"
#include "zv_common/vm_server_error.h"
#include "zv_common/zv_log.h"
#include "zv_common/zv_util.h"

namespace {

zvtest::SshdPeer* g_peer = nullptr;
zvtest::TempDir* g_log_dir = nullptr;
// Setup records its outcome here and SetUp() checks it, so each test reports the reason in g_why.
bool g_started = false;
std::string g_why;

// One server and one log directory serve the whole suite, while each test gets its own ZvSsh
// objects and scratch directory. Global library state is set up before the server starts and torn
// down after it is gone.
class SshTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        static zvtest::TempDir log_dir;  // the program's to its end, removed at exit
        g_log_dir = &log_dir;
        // The logger comes first so that whatever the library setup and the server start log is
        // kept.
        ZvLog::GetLogger()->Init("sshtest", g_log_dir->Path(), new VmServerError(), true, 7, "debug");
        g_peer = new zvtest::SshdPeer();
        // A peer that does not come up fails every test rather than skipping them.
        g_started = ZvSsh::SshGlobalInit() == 0 && g_peer->Start(&g_why);
    }
    static void TearDownTestSuite() {
        delete g_peer;
        g_peer = nullptr;
        ZvSsh::SshGlobalDestroy();
    }

    void SetUp() override {
        ASSERT_TRUE(g_started) << g_why;
        // The known hosts file is a static setting shared by all clients, and one test below
        // points it elsewhere, so it is put back before each test.
        ZvSsh::SetKnownHostsFile(g_peer->KnownHosts());
        // Remote commands run as root on this same machine, so they can reach the test's files.
        chmod(dir_.Path().c_str(), 0755);
    }
    void TearDown() override {
        // Whatever a test did, the password is in no log line.
        EXPECT_EQ(std::string::npos, Log().find(g_peer->Password()));
    }

    // Reads the files directly in the log directory and one level below. The error redirect hides
    // complaints about directories and patterns that match nothing. The log runs on through the
    // suite, so lines of earlier tests are in it too.
    static std::string Log() {
        return zvtest::RunShell("cat " + g_log_dir->Path() + "/*/* " + g_log_dir->Path() + "/* 2>/dev/null").out;
    }

    // Empty key paths select the password login. A failed assertion leaves this helper, not the
    // calling test, which carries on with the object as it is.
    static void InitPassword(ZvSsh* ssh) {
        ASSERT_EQ(0, ssh->Init(g_peer->Host(), g_peer->Port(), g_peer->User(), g_peer->Password(), "", ""));
    }
    // The empty password and the two key paths select the key login.
    static void InitKey(ZvSsh* ssh) {
        ASSERT_EQ(0, ssh->Init(g_peer->Host(), g_peer->Port(), g_peer->User(), "", g_peer->PublicKey(),
                               g_peer->PrivateKey()));
    }

    // GoogleTest builds a new fixture object for each test, so names used here do not collide
    // between tests.
    zvtest::TempDir dir_;
};

// For the listed codes down to -18 the result is 554 minus the error, so -5 gives 559. From -19 on
// it is 555 minus the error, so -19 gives 574 and -46 gives 601. Positive values and those below
// -46 fall back to 553.
TEST(SshErrorMapTest, LibraryErrorsMapOntoTheSshRows) {
    struct Case {
        int error;
        int code;
    } cases[] = {{0, 0},     {-1, 555},  {-5, 559},  {-9, 563},  {-17, 571}, {-18, 572}, {-19, 574},
                 {-28, 583}, {-37, 592}, {-46, 601}, {5, 553},   {-47, 553}, {-100, 553}};
    for (const auto& c : cases) {
        EXPECT_EQ(c.code, ZvSsh::ParseSshErrorCode(c.error)) << c.error;
    }
}

// The results seen here are 2 for an object that is not initialised, 3 for a second Init and 4 for
// an empty argument.
TEST(SshLifecycleTest, OperationsNeedInitAndInitHappensOnce) {
    ZvSsh ssh;
    std::string out;
    EXPECT_EQ(2, ssh.SshChannelExec("true", &out));
    EXPECT_EQ(2, ssh.ScpFromRemote("/etc/hostname", "/tmp/x"));
    EXPECT_EQ(4, ssh.Init("", 22, "root", "", "", ""));
    EXPECT_EQ(4, ssh.Init("127.0.0.1", 22, "", "", "", ""));
    // The two refused calls above must leave the object uninitialised, or this one would return 3.
    EXPECT_EQ(0, ssh.Init("127.0.0.1", 22, "root", "pw", "", ""));
    EXPECT_EQ(3, ssh.Init("127.0.0.1", 22, "root", "pw", "", ""));
    EXPECT_EQ(4, ssh.ScpFromRemote("", "/tmp/x"));
    EXPECT_EQ(4, ssh.ScpFromRemoteWithCmd("/etc/hostname", ""));
    // The upload forms are expected to return 0 with paths that need not exist, and again after
    // Destroy(), where the other operations return 2.
    EXPECT_EQ(0, ssh.ScpToRemote("/a", "/b"));
    EXPECT_EQ(0, ssh.Destroy());
    // Destroy() takes the object back to its first state, so the result is 2 again.
    EXPECT_EQ(2, ssh.SshChannelExec("true", &out));
    EXPECT_EQ(0, ssh.ScpToRemoteWithCmd("/a", "/b"));
}

// Each setting is tried with both logins and all four operations. The marker file is the proof: it
// would exist if the remote command had run even once.
TEST_F(SshTest, HostsTheKnownHostsFileDoesNotVouchForAreRefusedBeforeAnyCommand) {
    const std::string marker = dir_.File("ran");
    const std::string cmd = "touch " + marker;
    struct Setting {
        const char* what;
        std::string file;
        int cli_code;  // ssh itself refuses a wrong or unknown key; no file at all is refused first
    } settings[] = {
        {"wrong key", g_peer->WrongKeyKnownHosts(), 601},
        {"unknown host", g_peer->UnknownHostKnownHosts(), 601},
        {"missing file", dir_.File("no_such_known_hosts"), 601},
        {"no file set", "", 601},
    };
    for (const auto& s : settings) {
        // Set before the client is built, and left changed at the end; SetUp() restores it for the
        // next test.
        ZvSsh::SetKnownHostsFile(s.file);
        for (bool key : {false, true}) {
            ZvSsh ssh;
            key ? InitKey(&ssh) : InitPassword(&ssh);
            std::string out;
            EXPECT_EQ(601, ssh.SshChannelExec(cmd, &out)) << s.what;
            // The source is a file that exists, so a refusal cannot be blamed on a missing path.
            EXPECT_EQ(601, ssh.ScpFromRemote(g_peer->KnownHosts(), dir_.File("copy"))) << s.what;
            EXPECT_EQ(s.cli_code, ssh.SshShellExecWithCmd(cmd, &out)) << s.what << " key " << key;
            EXPECT_EQ(s.cli_code, ssh.ScpFromRemoteWithCmd(g_peer->KnownHosts(), dir_.File("copy2")))
                << s.what << " key " << key;
            EXPECT_NE(0, access(marker.c_str(), F_OK)) << s.what << ": the command ran";
        }
    }
    // The library path has to name the reason in the log, since 601 alone does not tell the four
    // settings apart.
    EXPECT_NE(std::string::npos, Log().find("libssh2 known host check error"));
}

TEST_F(SshTest, PasswordAndKeyLoginsRunCommandsOnBothPaths) {
    for (bool key : {false, true}) {
        ZvSsh ssh;
        key ? InitKey(&ssh) : InitPassword(&ssh);
        // The old content shows that the call replaces the string instead of appending to it.
        std::string out = "stale";
        EXPECT_EQ(0, ssh.SshChannelExec("echo hello; id -un", &out)) << key;
        EXPECT_EQ("hello\nroot\n", out);
        out = "stale";
        EXPECT_EQ(0, ssh.SshShellExecWithCmd("echo hello; id -un", &out)) << key;
        EXPECT_EQ("hello\nroot\n", out);
        // The output argument may be left out.
        EXPECT_EQ(0, ssh.SshChannelExec("true"));
    }
    ZvSsh wrong;
    ASSERT_EQ(0, wrong.Init(g_peer->Host(), g_peer->Port(), "root", g_peer->Password() + "x", "", ""));
    std::string out;
    // 572 is what the error table gives for -18, libssh2's code for failed authentication.
    EXPECT_EQ(572, wrong.SshChannelExec("echo ran", &out));
    // sshpass reports a refused password with an exit code a remote command may use too, so only
    // the missing output tells.
    wrong.SshShellExecWithCmd("echo ran", &out);
    EXPECT_EQ("", out);
    ZvSsh other_key;
    // A well-formed key pair that the account does not accept, so the failure comes from the login
    // and not from reading the files.
    ASSERT_EQ(0, other_key.Init(g_peer->Host(), g_peer->Port(), "root", "", g_peer->File("other_host_key.pub"),
                                g_peer->File("other_host_key")));
    EXPECT_NE(0, other_key.SshChannelExec("true", &out));
    // The command-line path gives 1 here, not a code from the library's table.
    EXPECT_EQ(1, other_key.SshShellExecWithCmd("true", &out));
}

TEST_F(SshTest, OutputArrivesByteForByteWhateverItsSize) {
    ZvSsh ssh;
    InitKey(&ssh);
    // The exact size is 1,288,895 bytes: 9 lines of 2 bytes, 90 of 3, 900 of 4, 9,000 of 5, 90,000
    // of 6 and 100,001 of 7.
    std::string big = zvtest::RunShell("seq 1 200000").out;  // about 1.3 MB: many reads
    // The cases cover a NUL in the middle, which needs the explicit length 3, and no output at
    // all. Error output stays out of the result, and exit status 1 still gives 0 from this call.
    // The last case writes 3,000,000 bytes to standard error first: a client that did not read
    // them off could stall the command before it prints "after".
    struct Case {
        const char* cmd;
        std::string expected;
    } cases[] = {
        {"seq 1 200000", big},
        {"head -c 1024 /dev/zero | tr '\\0' 'x'", std::string(1024, 'x')},
        {"printf 'a\\000b'", std::string("a\0b", 3)},
        {"printf ''", ""},
        {"echo out; echo err >&2; exit 1", "out\n"},
        {"head -c 3000000 /dev/zero >&2; echo after", "after\n"},
    };
    for (const auto& c : cases) {
        std::string out;
        EXPECT_EQ(0, ssh.SshChannelExec(c.cmd, &out)) << c.cmd;
        // Compared as a bool so that a failure prints the size instead of more than a megabyte of
        // text.
        EXPECT_TRUE(out == c.expected) << c.cmd << ": " << out.size() << " bytes";
    }
}

TEST_F(SshTest, AServerThatCannotBeReachedGivesTheSocketLayersResult) {
    ZvSsh ssh;
    // Nothing is expected to listen on this port, so the connection is refused before any login.
    ASSERT_EQ(0, ssh.Init("127.0.0.1", zvtest::FreePort(), "root", "", g_peer->PublicKey(), g_peer->PrivateKey()));
    std::string out;
    EXPECT_EQ(-1, ssh.SshChannelExec("true", &out));
    EXPECT_EQ(-1, ssh.ScpFromRemote("/etc/hostname", dir_.File("x")));
    EXPECT_NE(std::string::npos, Log().find("connect to ssh server error, ip:127.0.0.1"));
    // The command-line path reports the same failure as 1, where the library path gives -1.
    EXPECT_EQ(1, ssh.SshShellExecWithCmd("true", &out));
}

// A host or a command line carries request text: its line breaks reach the log escaped, so
// no value can end a log line or pass for another one.
TEST_F(SshTest, HostsAndCommandsAreEscapedInLogLines) {
    // Each case pairs a text that must be in the log with one that must not. forged begins with a
    // line break, so it matches only where the injected text starts a line; the same words inside
    // an escaped line do not count.
    struct Case {
        bool reachable;
        std::string cmd;
        std::string escaped;  // as the log shows it
        std::string forged;   // what must never start a line of its own
    };
    // The first case carries the line break in the host, which then cannot be connected to. The
    // second carries it in the command: the quotes make it one argument of false, which fails, so
    // a line with the command gets logged.
    const std::vector<Case> cases = {
        {false, "true", "ip:127.0.0.1\\x0a2026-12-28 00:00:00 forged host", "\n2026-12-28 00:00:00 forged host"},
        {true, "false 'x\n2026-12-28 00:00:01 forged cmd'", "cmd:false 'x\\x0a2026-12-28 00:00:01 forged cmd'",
         "\n2026-12-28 00:00:01 forged cmd"},
    };
    for (const Case& c : cases) {
        ZvSsh ssh;
        if (c.reachable) {
            InitPassword(&ssh);
        } else {
            ASSERT_EQ(0, ssh.Init("127.0.0.1\n2026-12-28 00:00:00 forged host", g_peer->Port(), g_peer->User(),
                                  g_peer->Password(), "", ""));
        }
        std::string out;
        // The checked form is needed here: SshChannelExec returns 0 even when the remote command
        // exits with 1.
        EXPECT_NE(0, ssh.SshChannelExecChecked(c.cmd, &out)) << c.cmd;
        const std::string log = Log();
        EXPECT_NE(std::string::npos, log.find(c.escaped)) << c.escaped;
        EXPECT_EQ(std::string::npos, log.find(c.forged)) << c.forged;
    }
}

// A host that takes the connection and never sends its banner ends the run after the
// connect time-out instead of holding the thread for good.
TEST_F(SshTest, AHostThatNeverAnswersEndsAfterTheConnectTimeOut) {
    // Nobody calls accept on this socket. The kernel completes the connections from the backlog,
    // so the client connects and then waits for a banner that does not come. Four connections are
    // made in all, within the backlog of 8.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    ASSERT_EQ(0, bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)));
    ASSERT_EQ(0, listen(fd, 8));
    // The port was left at 0 for the bind, so the one the kernel chose is read back into addr.
    ASSERT_EQ(0, getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len));
    // A static setting: two seconds keep the four runs short, and 30 is set again at the end for
    // the tests that follow.
    ZvSsh::SetConnectTimeout(2);
    for (bool key : {true, false}) {
        ZvSsh ssh;
        if (key) {
            ASSERT_EQ(0, ssh.Init("127.0.0.1", ntohs(addr.sin_port), "root", "", g_peer->PublicKey(),
                                  g_peer->PrivateKey()));
        } else {
            ASSERT_EQ(0, ssh.Init("127.0.0.1", ntohs(addr.sin_port), "root", g_peer->Password(), "", ""));
        }
        std::string out;
        EXPECT_NE(0, ssh.SshShellExecWithCmd("true", &out)) << key;
        EXPECT_NE(0, ssh.ScpFromRemoteWithCmd("/etc/hostname", dir_.File("x"))) << key;
    }
    ZvSsh::SetConnectTimeout(30);
    close(fd);
}

// The ssh and scp programs see standard input, output and error and nothing else of ours,
// whatever this process left open without close-on-exec.
TEST_F(SshTest, ClientProgramsInheritNoDescriptorAboveTwo) {
    const std::string marker = dir_.File("marker-open-without-cloexec");
    ASSERT_TRUE(zvtest::WriteFile(marker, "x"));
    int raw = open(marker.c_str(), O_RDONLY);
    ASSERT_GE(raw, 0);
    // dup2 leaves close-on-exec off on the new descriptor, and raw was opened without it too. Both
    // would reach the client programs unless the code closes them.
    ASSERT_EQ(150, dup2(raw, 150));
    // Run remotely on this same machine: the descriptors of every child and grandchild of this
    // test (ssh, or sshpass and its ssh) while the command runs.
    const std::string me = std::to_string(getpid());
    // The first pgrep lists children and the loop lists grandchildren. With a key ssh is a child;
    // with a password sshpass is the child and ssh the grandchild.
    const std::string cmd = "for p in $(pgrep -P " + me + ") $(for c in $(pgrep -P " + me +
                            "); do pgrep -P $c; done); do echo pid $p; ls -l /proc/$p/fd; done";
    for (bool key : {true, false}) {
        ZvSsh ssh;
        key ? InitKey(&ssh) : InitPassword(&ssh);
        std::string out;
        ASSERT_EQ(0, ssh.SshShellExecWithCmd(cmd, &out)) << key;
        // This and the next check show that a process was found and its descriptors could be
        // listed. Without them the last check would also pass on empty output.
        EXPECT_NE(std::string::npos, out.find("pid ")) << out;
        EXPECT_NE(std::string::npos, out.find("/dev/null")) << out;
        EXPECT_EQ(std::string::npos, out.find("marker-open-without-cloexec")) << out;
    }
    close(150);
    close(raw);
}

TEST_F(SshTest, LinesFormsAppendEachLine) {
    ZvSsh ssh;
    InitPassword(&ssh);
    // An entry already present must survive, since the lines are appended.
    std::vector<std::string> lines = {"kept"};
    EXPECT_EQ(0, ssh.SshChannelExec("printf 'a\\n\\nb\\n'", &lines));
    // An empty line comes back as a single space, so "a", "", "b" is seen as "a", " ", "b". The
    // final line break adds no further entry.
    EXPECT_EQ((std::vector<std::string>{"kept", "a", " ", "b"}), lines);
    lines.clear();
    EXPECT_EQ(0, ssh.SshShellExecWithCmd("printf 'a\\n\\nb\\nc'", &lines));
    // The last line counts even without a line break after it.
    EXPECT_EQ((std::vector<std::string>{"a", " ", "b", "c"}), lines);
    lines.clear();
    EXPECT_EQ(0, ssh.SshChannelExec("true", &lines));
    EXPECT_TRUE(lines.empty());
}

TEST_F(SshTest, ScpCopiesAMultiMegabyteFileExactly) {
    const std::string remote = dir_.File("remote.bin");
    // 5,242,917 bytes is 5 MiB plus 37, so the last piece is not a full block.
    ASSERT_EQ(0, zvtest::RunShell("head -c 5242917 /dev/urandom > " + remote).exit_code);
    const std::string empty = dir_.File("empty.bin");
    ASSERT_TRUE(zvtest::WriteFile(empty, ""));
    for (bool key : {false, true}) {
        ZvSsh ssh;
        key ? InitKey(&ssh) : InitPassword(&ssh);
        // A separate directory for each login makes both runs create the missing parents
        // themselves.
        const std::string sub = dir_.File(key ? "k" : "p");
        const std::string local = sub + "/deeper/copy.bin";
        EXPECT_EQ(0, ssh.ScpFromRemote(remote, local));
        EXPECT_EQ(zvtest::Md5sumOf(remote), zvtest::Md5sumOf(local));
        struct stat st;
        ASSERT_EQ(0, stat(local.c_str(), &st));
        // The copy is readable and writable by its owner alone, and the directory created for it
        // has mode 0700.
        EXPECT_EQ(0600u, st.st_mode & 0777);
        ASSERT_EQ(0, stat(sub.c_str(), &st));
        EXPECT_EQ(0700u, st.st_mode & 0777);

        const std::string local2 = sub + "/cmd/copy.bin";
        EXPECT_EQ(0, ssh.ScpFromRemoteWithCmd(remote, local2));
        EXPECT_EQ(zvtest::Md5sumOf(remote), zvtest::Md5sumOf(local2));
        ASSERT_EQ(0, stat(local2.c_str(), &st));
        EXPECT_EQ(0600u, st.st_mode & 0777);

        // An empty file, and an existing local copy overwritten by a shorter one.
        ASSERT_TRUE(zvtest::WriteFile(local, "much longer old content", 0600));
        // An empty source must leave nothing of the longer old text, which shows that the file is
        // truncated and not just written over from the start.
        EXPECT_EQ(0, ssh.ScpFromRemote(empty, local));
        EXPECT_EQ("", zvtest::ReadFile(local));

        // A copy over a file an earlier install left readable by everyone ends owner-only.
        for (const std::string& old : {local, local2}) {
            // Creating with a mode does not change a file that already exists, so the copy has to
            // tighten 0644 to 0600 explicitly.
            ASSERT_TRUE(zvtest::WriteFile(old, "old", 0644));
        }
        EXPECT_EQ(0, ssh.ScpFromRemote(remote, local));
        EXPECT_EQ(0, ssh.ScpFromRemoteWithCmd(remote, local2));
        for (const std::string& copy : {local, local2}) {
            ASSERT_EQ(0, stat(copy.c_str(), &st));
            EXPECT_EQ(0600u, st.st_mode & 0777) << copy;
            EXPECT_EQ(zvtest::Md5sumOf(remote), zvtest::Md5sumOf(copy)) << copy;
        }
    }
}

TEST_F(SshTest, ScpOfAMissingFileFails) {
    ZvSsh ssh;
    InitPassword(&ssh);
    const std::string local = dir_.File("copy.bin");
    int ret = ssh.ScpFromRemote(dir_.File("missing"), local);
    // 553 to 601 spans the codes the error table test expects for failures, so some mapped library
    // error is enough here.
    EXPECT_GE(ret, 553);
    EXPECT_LE(ret, 601);
    EXPECT_NE(std::string::npos, Log().find("open remote file error, path: " + dir_.File("missing")));
    ASSERT_TRUE(zvtest::WriteFile(local, "old"));
    EXPECT_EQ(1, ssh.ScpFromRemoteWithCmd(dir_.File("missing"), local));
    // The command form empties an existing local file even when the copy then fails, so "old" is
    // gone.
    EXPECT_EQ("", zvtest::ReadFile(local));
    EXPECT_NE(std::string::npos, Log().find("scp from remote with cmd exec error"));
}

// A host decides what it writes, never how much of it is held: up to the bound comes whole on
// both paths, one byte more is refused, and so is a copy the host says is larger. Endless
// writers come after the finite cases have shown the bound holds.
TEST_F(SshTest, AHostsOutputPastTheBoundIsRefusedOnBothPaths) {
    ZvSsh ssh;
    InitKey(&ssh);
    const std::string max = std::to_string(ZvUtil::kOutputMax);
    struct Case {
        std::string cmd;
        bool refused;
    };
    // Exactly the bound passes and one byte more is refused. The third case sends four times the
    // bound as line breaks. The fourth sends as much to standard error, which does not count
    // towards the bound, so "small" still arrives.
    const Case cases[] = {
        {"head -c " + max + " /dev/zero | tr '\\000' x", false},
        {"head -c " + std::to_string(ZvUtil::kOutputMax + 1) + " /dev/zero", true},
        {"head -c " + std::to_string(ZvUtil::kOutputMax * 4) + " /dev/zero | tr '\\000' '\\n'", true},
        {"head -c " + std::to_string(ZvUtil::kOutputMax * 4) + " /dev/zero >&2; echo small", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cmd);
        const int want = c.refused ? ZvUtil::kOutputTooLarge : 0;
        std::string out = "stale";
        ASSERT_EQ(want, ssh.SshChannelExec(c.cmd, &out));
        // A refused run hands back no partial output and also clears the old text; an accepted one
        // leaves something in out.
        ASSERT_EQ(c.refused, out.empty());
        ASSERT_EQ(want, ssh.SshChannelExecChecked(c.cmd, &out));
        out = "stale";
        ASSERT_EQ(want, ssh.SshShellExecWithCmd(c.cmd, &out));
        ASSERT_EQ(c.refused, out.empty());
    }
    const std::string fits = dir_.File("fits.bin");
    const std::string larger = dir_.File("larger.bin");
    // truncate makes sparse files, so the sources have their full size without that much data
    // being written to disk.
    ASSERT_EQ(0, zvtest::RunShell("truncate -s " + max + " " + fits).exit_code);
    ASSERT_EQ(0, zvtest::RunShell("truncate -s " + std::to_string(ZvUtil::kOutputMax * 4) + " " + larger).exit_code);
    const std::string local = dir_.File("copies/copy.bin");
    EXPECT_EQ(0, ssh.ScpFromRemote(fits, local));
    EXPECT_EQ(zvtest::Md5sumOf(fits), zvtest::Md5sumOf(local));
    EXPECT_EQ(0, ssh.ScpFromRemoteWithCmd(fits, local));
    EXPECT_EQ(zvtest::Md5sumOf(fits), zvtest::Md5sumOf(local));
    ASSERT_EQ(ZvUtil::kOutputTooLarge, ssh.ScpFromRemote(larger, local));
    ASSERT_EQ(ZvUtil::kOutputTooLarge, ssh.ScpFromRemoteWithCmd(larger, local));
    // The copies of fits.bin succeeded at this same path, so its absence also shows that a refusal
    // removes the older file.
    EXPECT_NE(0, access(local.c_str(), F_OK)) << "a refused copy is not left behind";
    EXPECT_NE(std::string::npos, Log().find("remote file exceeds " + max + " bytes"));

    // The second command floods standard error in the background while yes fills standard output,
    // so the bound has to take effect with both streams busy.
    for (const char* endless : {"yes", "cat /dev/zero >&2 & yes"}) {
        SCOPED_TRACE(endless);
        std::string out;
        // These commands do not end by themselves; a result can come only from the client giving
        // up at the bound.
        EXPECT_EQ(ZvUtil::kOutputTooLarge, ssh.SshChannelExec(endless, &out));
        EXPECT_EQ(ZvUtil::kOutputTooLarge, ssh.SshShellExecWithCmd(endless, &out));
    }
    EXPECT_NE(std::string::npos, Log().find("remote output exceeds " + max + " bytes"));
}

TEST_F(SshTest, ACommandOrPathHoldingANulByteRunsAndCopiesNothingOnEitherPath) {
    ZvSsh ssh;
    InitKey(&ssh);
    // Cut at its NUL, each of these would still do something: touch the marker, copy the source.
    const std::string nul(1, '\0');
    const std::string marker = dir_.File("ran");
    // Read as a C string this is just "touch" and the marker path, which would succeed and leave
    // the file behind.
    const std::string cmd = "touch " + marker + nul + " && false";
    std::string out;
    // 4 is also the code for an empty argument: the command is refused as bad input.
    EXPECT_EQ(4, ssh.SshChannelExec(cmd, &out));
    EXPECT_EQ(4, ssh.SshChannelExecChecked(cmd, &out));
    EXPECT_EQ(4, ssh.SshShellExecWithCmd(cmd, &out));
    EXPECT_NE(0, access(marker.c_str(), F_OK));
    const std::string source = dir_.File("source");
    const std::string local = dir_.File("copy");
    ASSERT_TRUE(zvtest::WriteFile(source, "data"));
    // One pair holds the NUL in the source and the other in the destination. Cut there, each would
    // name the real source and the real local path, so the check for local would find a copy.
    for (const auto& paths : {std::make_pair(source + nul + "x", local), std::make_pair(source, local + nul + "x")}) {
        EXPECT_EQ(4, ssh.ScpFromRemote(paths.first, paths.second));
        EXPECT_EQ(4, ssh.ScpFromRemoteWithCmd(paths.first, paths.second));
        EXPECT_NE(0, access(local.c_str(), F_OK));
    }
    EXPECT_NE(std::string::npos, Log().find("ssh command holds a NUL byte error"));
}

TEST_F(SshTest, PasswordNeverShowsInAnyProcessArgumentList) {
    ZvSsh ssh;
    InitPassword(&ssh);
    // The remote side is this machine: its process list, taken while sshpass and ssh run.
    std::string out;
    ASSERT_EQ(0, ssh.SshShellExecWithCmd("ps -eo args", &out));
    // Shows that the list was taken while sshpass was running; otherwise the missing password
    // would prove nothing. With -e sshpass takes the password from its environment, which this
    // list does not show.
    EXPECT_NE(std::string::npos, out.find("/usr/bin/sshpass -e /usr/bin/ssh"));
    EXPECT_EQ(std::string::npos, out.find(g_peer->Password()));
    EXPECT_EQ(std::string::npos, out.find("SSHPASS"));
    ASSERT_EQ(0, ssh.SshChannelExec("ps -eo args", &out));
    // The library path is held to the same rule.
    EXPECT_EQ(std::string::npos, out.find(g_peer->Password()));
}

// A target that begins with a dash would be read by ssh as an option, and ProxyCommand runs a
// local command. The first round puts it in the host and the second in the user name.
TEST_F(SshTest, OptionLikeTargetsNeverReachTheClientPrograms) {
    const std::string marker = dir_.File("ran");
    for (const char* host : {"-oProxyCommand=touch " /* the marker is appended */, "127.0.0.1"}) {
        ZvSsh ssh;
        std::string h = host;
        std::string user = "root";
        if (h[0] == '-') {
            h += marker;
        } else {
            user = "-oProxyCommand=touch " + marker;
        }
        // Init accepts both values; the refusal with 4 comes from the operations.
        ASSERT_EQ(0, ssh.Init(h, g_peer->Port(), user, "", "", ""));
        std::string out;
        EXPECT_EQ(4, ssh.SshShellExecWithCmd("true", &out));
        EXPECT_EQ(4, ssh.ScpFromRemoteWithCmd("/etc/hostname", dir_.File("x")));
        // The marker would appear if ssh had taken the text as its option, even when the
        // connection itself failed.
        EXPECT_NE(0, access(marker.c_str(), F_OK));
    }
}

}  // namespace
