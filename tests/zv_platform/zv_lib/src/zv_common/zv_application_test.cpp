/*
 * Tests ZvApplication at two levels: option parsing, signal mask, install path and identifier
 * files run inside the test process, while pid locking and detaching run against a separate probe
 * executable. In-process tests build an argument list, call the object and read back the state
 * that parsing left in it. Process tests start the probe with a pid file in a temporary folder,
 * then wait for that file to hold the expected pid before they look at anything else. That wait is
 * the only signal that the probe is ready, so checks on the lock or on /proc have to come after
 * it.
 */
#include "zv_common/zv_application.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "support/zv_test_support.h"
#include "zv_common/zv_arg_parser.h"

namespace {

// This path is also the probe's first argument word, so it reappears as the program name in the
// help, version and error texts expected below.
const std::string kProbe = std::string(ZV_PROBE_DIR) + "/zv_app_probe";

const char* const kHelpBody =
    ": Pellmar backup and recovery system\n"
    "\nUsage: ";
const char* const kHelpOptions =
    " [options]\n"
    "Options:\n"
    "  -h, --help\t\t\tDisplay this help message and exit.\n"
    "  -v, --version\t\t\tDisplay version information and exit.\n"
    "  -b, --background\t\tRun this program in background.\n"
    "  -c, --config [path]\t\tThe config file for this program, otherwise it will use the default config file.\n"
    "\n";

// The name goes in twice: for "prog" the text opens with "prog: Pellmar" and its usage line reads
// "Usage: prog [options]".
std::string HelpText(const std::string& name) {
    return name + kHelpBody + name + kHelpOptions;
}

std::string HintLine(const std::string& name) {
    return "Try '" + name + " -h or --help' for more information.\n";
}

// Lets the tests read the state that ParseArgs left behind. Its main goes straight to the base
// version, so that the base behaviour itself can be tested.
class TestApp : public ZvApplication {
public:
    int main(int argc, char** argv) override { return ZvApplication::main(argc, argv); }
    bool Shown() const { return IsHelpOrVersionShown(); }
    const std::string& Name() const { return GetProgramName(); }
    const std::string& Config() const { return GetConfigPath(); }
};

// Builds a writable, null-ended argument array from plain strings. The pointers refer to the
// characters held in storage, so storage must not change after construction, and a copied Argv
// would still point into the one it was copied from.
struct Argv {
    explicit Argv(const std::vector<std::string>& words) : storage(words) {
        for (std::string& w : storage) {
            pointers.push_back(&w[0]);
        }
        // execv needs the null to find the end of the list; argc() counts storage and so leaves it
        // out.
        pointers.push_back(nullptr);
    }
    int argc() const { return static_cast<int>(storage.size()); }
    char** argv() { return pointers.data(); }
    std::vector<std::string> storage;
    std::vector<char*> pointers;
};

// Polls every 10 ms until the condition holds or the time is up. The condition may therefore run
// many times and must bear being repeated.
bool WaitFor(const std::function<bool()>& condition, int timeout_ms = 10000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // One last look after the deadline, so a condition that came true during the final sleep still
    // counts, and a timeout of 0 still tests once.
    return condition();
}

// Starts argv with standard output and error going to the given file.
pid_t Start(const std::vector<std::string>& words, const std::string& out_file) {
    pid_t pid = zvtest::ForkTiedToTest();
    if (pid == 0) {
        int fd = open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(fd, 1);
        dup2(fd, 2);
        Argv a(words);
        // execv does no PATH search, so the first word has to be a usable path. It returns only on
        // failure.
        execv(a.argv()[0], a.argv());
        // _exit skips the exit handlers and stream buffers copied from the test process, which
        // would otherwise run or be written a second time. 127 is the shell's code for a command
        // not found.
        _exit(127);
    }
    return pid;
}

// Blocks until the process has ended and returns the raw wait status, not an exit code. waitpid
// works only for a child of the caller, which includes an orphan handed to it as subreaper.
int StopAndReap(pid_t pid) {
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
}

// The content expected in a pid file: the decimal digits and one zero byte. Pid 1234 gives five
// bytes.
std::string PidText(pid_t pid) {
    return std::to_string(static_cast<long>(pid)) + std::string(1, '\0');
}

}  // namespace

// ---- option parsing, in process ----

TEST(ZvApplicationParseArgs, TableOfCommandLines) {
    struct Case {
        std::vector<std::string> words;
        bool result;
        bool background;
        bool shown;
        std::string config;
        std::string out;  // "@help" stands for the help text of "prog"
    };
    // Two pairs of rows pin down the order of effects. Help ends the parsing, so "-b -h" records
    // the background flag and "-h -b" does not. A bad option voids the whole line: "-b -x" leaves
    // the background flag unset although -b came first.
    const std::vector<Case> cases = {
        {{"prog"}, true, false, false, "", ""},
        {{"prog", "-h"}, true, false, true, "", "@help"},
        {{"prog", "--help"}, true, false, true, "", "@help"},
        {{"prog", "-v"}, true, false, true, "", "prog v2.0\n"},
        {{"prog", "--version"}, true, false, true, "", "prog v2.0\n"},
        {{"prog", "-b", "-h"}, true, true, true, "", "@help"},
        {{"prog", "-h", "-b"}, true, false, true, "", "@help"},
        {{"prog", "-b", "-c", "/tmp/a.xml", "-c", "/tmp/b.xml"}, true, true, false, "/tmp/b.xml", ""},
        {{"prog", "--background", "--config=/tmp/c.xml"}, true, true, false, "/tmp/c.xml", ""},
        {{"prog", "-bc", "/tmp/d.xml"}, true, true, false, "/tmp/d.xml", ""},
        {{"prog", "-c/tmp/e.xml"}, true, false, false, "/tmp/e.xml", ""},
        // Non-option words do not hide options after them; after "--" nothing is an option.
        {{"prog", "file", "-b"}, true, true, false, "", ""},
        {{"prog", "--", "-b"}, true, false, false, "", ""},
        {{"prog", "-x"}, false, false, false, "", "prog: invalid option -- 'x'\n" + HintLine("prog")},
        {{"prog", "-b", "-x"}, false, false, false, "", "prog: invalid option -- 'x'\n" + HintLine("prog")},
        {{"prog", "-c"}, false, false, false, "",
         "prog: option '-c' requires an argument\n" + HintLine("prog")},
        {{"prog", "--config"}, false, false, false, "",
         "prog: option '--config' requires an argument\n" + HintLine("prog")},
        {{"prog", "--bogus"}, false, false, false, "",
         "prog: unrecognized option '--bogus'\n" + HintLine("prog")},
        {{"prog", "--help=yes"}, false, false, false, "",
         "prog: option '--help' doesn't allow an argument\n" + HintLine("prog")},
    };
    for (const Case& c : cases) {
        std::string line;
        for (const std::string& w : c.words) {
            line += w + " ";
        }
        SCOPED_TRACE(line);
        // A fresh object for each row, since flags and the config path would otherwise carry over
        // from the row before.
        TestApp app;
        Argv a(c.words);
        testing::internal::CaptureStdout();
        bool result = app.ParseArgs(a.argc(), a.argv());
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(c.result, result);
        EXPECT_EQ(c.background, app.IsRunInbackground());
        EXPECT_EQ(c.shown, app.Shown());
        EXPECT_EQ(c.config, app.Config());
        EXPECT_EQ(c.out == "@help" ? HelpText("prog") : c.out, out);
        EXPECT_EQ("prog", app.Name());
        // The caller's word list is left as it was.
        for (size_t i = 0; i < c.words.size(); ++i) {
            EXPECT_EQ(c.words[i], a.argv()[i]);
        }
    }
}

TEST(ZvApplicationParseArgs, MissingFirstWordAndBaseMain) {
    TestApp app;
    char* none[] = {nullptr};
    testing::internal::CaptureStdout();
    EXPECT_FALSE(app.ParseArgs(0, none));
    EXPECT_EQ("", testing::internal::GetCapturedStdout());
    EXPECT_EQ("", app.Name());

    Argv bad({"prog", "-x"});
    testing::internal::CaptureStdout();
    EXPECT_EQ(-1, app.main(bad.argc(), bad.argv()));
    std::string out = testing::internal::GetCapturedStdout();
    // Searched for, not compared whole, because the parser's own message about -x goes to standard
    // output as well.
    EXPECT_NE(std::string::npos, out.find("main: fail to parse the args\n"));
    Argv good({"prog", "-b"});
    EXPECT_EQ(0, app.main(good.argc(), good.argv()));
}

// The last constructor argument chooses the order of the records. For "one -b two --config x",
// false puts the options first (b, c, one, two), while true keeps the order of the command line
// (one, b, two, then c). A code of 0 marks a word that is not an option.
TEST(ZvArgParser, RecordsInAndOutOfOrder) {
    // The entry with code 0 and a null name ends the table.
    const ZvArgOption table[] = {{'b', "background", ZV_ARG_NONE}, {'c', "config", ZV_ARG_REQUIRED},
                                 {0, nullptr, ZV_ARG_NONE}};
    Argv a({"prog", "one", "-b", "two", "--config", "x"});
    ZvArgParser scattered(a.argc(), a.argv(), table, false);
    ASSERT_EQ("", scattered.Error());
    ASSERT_EQ(4, scattered.Arguments());
    EXPECT_EQ('b', scattered.Code(0));
    EXPECT_EQ('c', scattered.Code(1));
    EXPECT_EQ("x", scattered.Argument(1));
    EXPECT_EQ(0, scattered.Code(2));
    EXPECT_EQ("one", scattered.Argument(2));
    EXPECT_EQ("two", scattered.Argument(3));
    ZvArgParser ordered(a.argc(), a.argv(), table, true);
    ASSERT_EQ(4, ordered.Arguments());
    EXPECT_EQ(0, ordered.Code(0));
    EXPECT_EQ('b', ordered.Code(1));
    EXPECT_EQ("two", ordered.Argument(2));
    // An index past the last record yields an empty string.
    EXPECT_EQ("", ordered.Argument(9));
    // An error keeps no records.
    Argv b({"prog", "-b", "-q"});
    ZvArgParser failed(b.argc(), b.argv(), table, false);
    EXPECT_NE("", failed.Error());
    EXPECT_EQ(0, failed.Arguments());
}

// ---- signal mask, install path, identifier files ----

TEST(ZvApplication, IgnoreSignalReplacesTheMask) {
    sigset_t seen;
    sigemptyset(&seen);
    // A signal mask belongs to a thread, so a worker takes the change and the test's own thread
    // keeps its mask.
    std::thread worker([&seen] {
        sigset_t extra;
        sigemptyset(&extra);
        sigaddset(&extra, SIGUSR1);
        // SIGUSR1 is blocked beforehand so that the check can tell replacing from adding: it must
        // be gone from the mask afterwards.
        pthread_sigmask(SIG_BLOCK, &extra, nullptr);
        TestApp app;
        app.IgnoreSignal();
        // With a null new set the call changes nothing and only reports the current mask.
        pthread_sigmask(SIG_BLOCK, nullptr, &seen);
    });
    worker.join();
    for (int sig = 1; sig < NSIG; ++sig) {
        bool expected = sig == SIGPIPE || sig == SIGCHLD;
        EXPECT_EQ(expected ? 1 : 0, sigismember(&seen, sig)) << "signal " << sig;
    }
}

TEST(ZvApplication, InstallPath) {
    // Starts non-empty, so that appending instead of replacing would show.
    std::string path = "x";
    EXPECT_EQ(0, ZvApplication::GetSoftwareInstallPath(&path));
    EXPECT_EQ("/opt/@VENDOR@/linux_file/client/", path);
    EXPECT_EQ(4, ZvApplication::GetSoftwareInstallPath(nullptr));
}

TEST(ZvApplication, ProcessUuidFileIsCreatedThenReadBack) {
    zvtest::TempDir dir;
    // Neither a nor b exists yet, so the load has to create the folders as well as the file.
    std::string path = dir.File("a/b/process.uuid");
    TestApp app;
    std::string first;
    ASSERT_TRUE(app.LoadProcessUUID(path, &first));
    // The text form of a UUID is 32 hex digits and 4 hyphens. The next check shows that the file
    // holds just these 36 characters, with no line end.
    EXPECT_EQ(36u, first.size());
    EXPECT_EQ(first, zvtest::ReadFile(path));
    struct stat st;
    ASSERT_EQ(0, stat(path.c_str(), &st));
    EXPECT_EQ(0644u, st.st_mode & 07777);
    std::string second;
    ASSERT_TRUE(app.LoadProcessUUID(path, &second));
    EXPECT_EQ(first, second);
    // Bytes after a NUL are not part of the id.
    ASSERT_TRUE(zvtest::WriteFile(path, std::string("abc\0def", 7)));
    ASSERT_TRUE(app.LoadProcessUUID(path, &second));
    EXPECT_EQ("abc", second);
}

TEST(ZvApplication, NodeUuidFile) {
    zvtest::TempDir dir;
    std::string uuid = "unchanged";
    EXPECT_EQ(4, ZvApplication::LoadNodeProcessUuid(dir.Path(), nullptr));
    // The file does not exist yet, which gives 95; a null result pointer gives 4.
    EXPECT_EQ(95, ZvApplication::LoadNodeProcessUuid(dir.Path(), &uuid));
    ASSERT_TRUE(zvtest::RunArgv({"mkdir", "-p", dir.File("backup-system/uuid")}).exit_code == 0);
    std::string file = dir.File("backup-system/uuid/node-sid");
    const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
    // The line end makes 37 bytes, and the load refuses them with 89 instead of trimming. The
    // caller's string stays as it was on failure.
    ASSERT_TRUE(zvtest::WriteFile(file, id + "\n"));
    EXPECT_EQ(89, ZvApplication::LoadNodeProcessUuid(dir.Path(), &uuid));
    EXPECT_EQ("unchanged", uuid);
    ASSERT_TRUE(zvtest::WriteFile(file, id));
    EXPECT_EQ(0, ZvApplication::LoadNodeProcessUuid(dir.Path(), &uuid));
    EXPECT_EQ(id, uuid);
}

// Unlike a path that cannot be opened, an empty one gives no message on standard error.
TEST(ZvApplication, EmptyPidPathIsRefusedSilently) {
    TestApp app;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(app.IsRunning(""));
    EXPECT_EQ("", testing::internal::GetCapturedStderr());
}

// ---- the probe as a real process ----

TEST(ZvApplicationProcess, HelpVersionAndBadOption) {
    zvtest::CommandResult help = zvtest::RunArgv({kProbe, "-h"});
    EXPECT_EQ(0, help.exit_code);
    EXPECT_EQ(HelpText(kProbe), help.out);
    zvtest::CommandResult version = zvtest::RunArgv({kProbe, "--version"});
    EXPECT_EQ(0, version.exit_code);
    EXPECT_EQ(kProbe + " v2.0\n", version.out);
    zvtest::CommandResult bad = zvtest::RunArgv({kProbe, "-x"});
    EXPECT_EQ(2, bad.exit_code);
    // The complaint about a bad option goes to standard output, and standard error stays empty.
    EXPECT_EQ(kProbe + ": invalid option -- 'x'\n" + HintLine(kProbe), bad.out);
    EXPECT_EQ("", bad.err);
}

TEST(ZvApplicationProcess, PidLockRefusesASecondInstanceUntilTheFirstDies) {
    zvtest::TempDir dir;
    std::string pid_file = dir.File("run/probe.pid");
    mode_t old_mask = umask(0);  // the file's mode must not depend on the umask
    pid_t first = Start({kProbe, "-c", pid_file}, dir.File("first.out"));
    // Put back before the first assertion, since a failed ASSERT leaves the test at once and would
    // keep the umask at 0 for later tests.
    umask(old_mask);
    ASSERT_GT(first, 0);
    ASSERT_TRUE(WaitFor([&] { return zvtest::ReadFile(pid_file) == PidText(first); }))
        << zvtest::ReadFile(dir.File("first.out"));
    struct stat st;
    ASSERT_EQ(0, stat(pid_file.c_str(), &st));
    EXPECT_EQ(0644u, st.st_mode & 07777);

    // An independent fcntl lock on the file is refused while the first probe lives.
    std::string try_lock = "import fcntl,sys\nf=open(sys.argv[1],'r+')\n"
                           "try:\n fcntl.lockf(f, fcntl.LOCK_EX|fcntl.LOCK_NB)\nexcept OSError:\n sys.exit(7)\n";
    // The attempt comes from another process because fcntl record locks never conflict within one.
    // Exit code 7 stands apart from the 1 that Python gives for an uncaught error.
    if (zvtest::HaveTool("python3")) {
        EXPECT_EQ(7, zvtest::RunArgv({"python3", "-c", try_lock, pid_file}).exit_code);
    }

    zvtest::CommandResult second = zvtest::RunArgv({kProbe, "-c", pid_file});
    EXPECT_EQ(1, second.exit_code);
    EXPECT_EQ("process already running\n", second.err);
    // The refused instance must not have emptied or rewritten the file, which still names the
    // holder.
    EXPECT_EQ(PidText(first), zvtest::ReadFile(pid_file));

    // The kernel drops the lock when its holder ends. Waiting for that end here keeps the third
    // probe from meeting a lock still held.
    StopAndReap(first);
    pid_t third = Start({kProbe, "-c", pid_file}, dir.File("third.out"));
    ASSERT_GT(third, 0);
    EXPECT_TRUE(WaitFor([&] { return zvtest::ReadFile(pid_file) == PidText(third); }))
        << zvtest::ReadFile(dir.File("third.out"));
    StopAndReap(third);
}

TEST(ZvApplicationProcess, UnopenablePidFileIsReported) {
    zvtest::TempDir dir;
    std::string pid_file = dir.File("probe.pid");
    ASSERT_EQ(0, mkdir(pid_file.c_str(), 0755));  // a folder cannot be opened for writing
    zvtest::CommandResult r = zvtest::RunArgv({kProbe, "-c", pid_file});
    // A held lock gives the same exit code, so the message on standard error is what tells the two
    // cases apart.
    EXPECT_EQ(1, r.exit_code);
    EXPECT_EQ(pid_file + "open failed\n", r.err);
}

// The probe goes on after detaching only if its new parent is the process that started it, which
// the subreaper setting brings about. The test learns the detached pid from the pid file, then
// examines the process through /proc.
TEST(ZvApplicationProcess, BackgroundDetachesAndHoldsTheLockInTheChild) {
    // Orphans of this test are handed to us, so the detached probe can be reaped.
    ASSERT_EQ(0, prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0));
    zvtest::TempDir dir;
    std::string pid_file = dir.File("probe.pid");
    zvtest::CommandResult r = zvtest::RunArgv({kProbe, "-b", "-c", pid_file});
    EXPECT_EQ(0, r.exit_code);  // the parent leaves at once
    // The probe prints its "locked" line after detaching, when its output already goes to
    // /dev/null.
    EXPECT_EQ("", r.out);
    std::string text;
    // The closing zero byte shows that the pid was written to its end; digits alone could be a
    // partial write.
    ASSERT_TRUE(WaitFor([&] {
        text = zvtest::ReadFile(pid_file);
        return !text.empty() && text.back() == '\0';
    }));
    pid_t child = static_cast<pid_t>(std::stol(text));
    ASSERT_GT(child, 0);
    // Rebuilding the text from the parsed number shows that nothing else is in the file.
    EXPECT_EQ(PidText(child), text);

    std::string proc = "/proc/" + std::to_string(child);
    char buf[4096];
    ssize_t n = readlink((proc + "/fd/1").c_str(), buf, sizeof(buf) - 1);
    ASSERT_GT(n, 0);
    // readlink adds no terminating zero, so the string is built from the returned length.
    EXPECT_EQ("/dev/null", std::string(buf, static_cast<size_t>(n)));
    n = readlink((proc + "/cwd").c_str(), buf, sizeof(buf) - 1);
    ASSERT_GT(n, 0);
    char here[4096];
    ASSERT_NE(nullptr, getcwd(here, sizeof(here)));
    // Detaching keeps the working directory, so relative paths still mean the same afterwards.
    EXPECT_EQ(std::string(here), std::string(buf, static_cast<size_t>(n)));
    // A session of its own.
    EXPECT_EQ(child, getsid(child));

    // The pid file's descriptor is close-on-exec.
    bool found = false;
    // The descriptor's number is not known, so the links under /proc are searched for the one that
    // names the pid file.
    for (int fd = 3; fd < 64 && !found; ++fd) {
        n = readlink((proc + "/fd/" + std::to_string(fd)).c_str(), buf, sizeof(buf) - 1);
        if (n <= 0 || std::string(buf, static_cast<size_t>(n)) != pid_file) {
            continue;
        }
        found = true;
        std::ifstream info(proc + "/fdinfo/" + std::to_string(fd));
        std::string key, flags;
        // Reads name and value in pairs and stops with the value of "flags:" in hand.
        while (info >> key >> flags && key != "flags:") {
        }
        // The kernel prints these flags in octal, hence base 8.
        EXPECT_TRUE(std::stoul(flags, nullptr, 8) & O_CLOEXEC) << flags;
    }
    // Without this, a pid file that was never found would skip the flag check and still pass.
    EXPECT_TRUE(found);

    zvtest::CommandResult second = zvtest::RunArgv({kProbe, "-c", pid_file});
    EXPECT_EQ(1, second.exit_code);
    EXPECT_EQ("process already running\n", second.err);
    StopAndReap(child);
    // The setting holds for the whole process, so it is undone to keep later tests from being
    // handed orphans.
    prctl(PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0);
}
