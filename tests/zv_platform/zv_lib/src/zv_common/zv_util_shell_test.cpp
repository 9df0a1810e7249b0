/*
 * Runs real shell lines and programs through ZvUtil, and asks it for facts about the host, then
 * compares return codes, output, wait status and log text with known values. The capturing forms
 * answer 0 when the line ran whatever its exit code, 4 for a refused argument, 86 when nothing
 * could be started and 3267 when a deadline passed; DoShellCommand answers 1 or 0 instead. Outputs
 * often start with a stale value, so one that was left unwritten shows. Checks that close
 * descriptors or need private networks or mounts run in a forked child, which reports through a
 * pipe or its exit code.
 */
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/zv_test_log.h"
#include "support/zv_test_support.h"
#include "zv_common/zv_error.h"
#include "zv_common/zv_log.h"
#include "zv_common/zv_util.h"

namespace {

using zvtest::TempDir;

// The logger of this test program writes below one temporary folder.
zvtest::LogFolder& Log() {
    // Built on the first call and kept until the program ends. Tests that read the log call Log()
    // first, before the commands whose messages they look for.
    static zvtest::LogFolder log("shelltest");
    return log;
}

// Forks a child that runs child_body (which ends in _exit) with the write end fds[1] of the
// pipe; answers all it wrote, with its wait status in *status.
std::string ChildOutput(int fds[2], const std::function<void(int)>& child_body, int* status) {
    // The child owns the write end and the parent the read end; each closes the half it does not
    // use.
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        child_body(fds[1]);
        // Reached if child_body returns. Leaving by _exit keeps the child from running on into the
        // parent's remaining tests.
        _exit(0);
    }
    // Must come before the read loop: read reports the end of the data once no write end is open,
    // and the parent's own copy would keep it waiting for good.
    close(fds[1]);
    std::string text;
    char buf[512];
    // Ends on 0, the end of the data, and on -1, an error; what came before an error is still
    // returned.
    for (ssize_t n; (n = read(fds[0], buf, sizeof(buf))) > 0;) {
        text.append(buf, static_cast<size_t>(n));
    }
    close(fds[0]);
    *status = -1;
    // Waits after the pipe is drained. The other way round, a child blocked on a full pipe and a
    // parent blocked in waitpid would hold each other.
    waitpid(pid, status, 0);
    return text;
}

// The text form: the output as one string. A failure is recorded with the command, and the test
// goes on.
std::string Capture(const std::string& cmd) {
    std::string out = "unset";
    EXPECT_EQ(ZvUtil::ZvDoSystemCommandWithDetail(cmd, &out), 0) << cmd;
    return out;
}

// The list form: one element per piece read, with line breaks kept. The "stale" element must be
// gone afterwards, which shows that the call replaces the list.
std::vector<std::string> Lines(const std::string& cmd) {
    std::vector<std::string> lines = {"stale"};
    EXPECT_EQ(ZvUtil::ZvDoSystemCommandWithDetail(cmd, &lines), 0) << cmd;
    return lines;
}

// The return value tells whether the call was carried out, while the status is the raw wait
// status, with the exit code in the second byte: exit 3 gives 3 * 256 = 768. A tool that the shell
// cannot find gives exit code 127.
TEST(ZvUtilShell, ExitCodeThroughEveryForm) {
    int status = 12345;
    EXPECT_EQ(ZvUtil::ZvDoSystemCommand("exit 3", &status), 0);
    EXPECT_EQ(status, 768);
    EXPECT_EQ(ZvUtil::ZvDoSystemCommand("true", &status), 0);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(ZvUtil::ZvDoSystemCommand("no_such_tool_zv 2>/dev/null", &status), 0);
    EXPECT_EQ(status, 127 * 256);
    // $$ is the shell's own process id, so the shell itself dies by the signal instead of
    // reporting a child's death as an exit code.
    EXPECT_EQ(ZvUtil::ZvDoSystemCommand("kill -9 $$", &status), 0);
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), 9);

    // The forms without a status answer 0 here too, so their caller cannot learn of the exit 3.
    EXPECT_EQ(Capture("echo out; exit 3"), "out\n");
    EXPECT_EQ(Lines("echo out; exit 3"), std::vector<std::string>({"out\n"}));
    // The capture that keeps the status: a tool that printed something and then failed.
    struct {
        const char* cmd;
        const char* out;
        // Raw wait status: 768 is exit code 3, and a plain 9 is death by signal 9, which sits in
        // the low bits.
        int status;
    } const kept[] = {
        {"echo out; exit 3", "out\n", 768},
        {"printf partial", "partial", 0},
        {"no_such_tool_zv 2>/dev/null", "", 127 * 256},
        {"echo x; kill -9 $$", "x\n", 9},
    };
    // Both outputs are reset for each row, so a value left over from the row before cannot pass
    // for a result.
    for (const auto& k : kept) {
        std::string out = "stale";
        int st = 12345;
        EXPECT_EQ(ZvUtil::ZvDoSystemCommandWithDetail(k.cmd, &out, &st), 0) << k.cmd;
        EXPECT_EQ(out, k.out) << k.cmd;
        EXPECT_EQ(st, k.status) << k.cmd;
    }
    // These two forms fold the wait status into an answer: 1 or false for a failing line, 0 or
    // true for one that succeeds.
    EXPECT_EQ(ZvUtil::ZvDoSystemCommandCloseFd("exit 3"), 1);
    EXPECT_EQ(ZvUtil::ZvDoSystemCommandCloseFd("true"), 0);
    EXPECT_FALSE(ZvUtil::ZvDoSystemCheckExitStatus("exit 3"));
    EXPECT_FALSE(ZvUtil::ZvDoSystemCheckExitStatus("kill -9 $$"));
    EXPECT_TRUE(ZvUtil::ZvDoSystemCheckExitStatus("true"));
    EXPECT_TRUE(ZvUtil::ZvDoSystemCheckExitStatus(""));  // the empty line succeeds
}

TEST(ZvUtilShell, ADeadlineFreesTheCallerOfALineThatDoesNotEnd) {
    Log();
    std::string out = "stale";
    int status = 12345;
    // A line that ends in time behaves as in the form without a deadline: its output, and 768 for
    // exit 3.
    EXPECT_EQ(ZvUtil::ZvDoSystemCommandWithDeadline("echo out; exit 3", 20, &out, &status), 0);
    EXPECT_EQ(out, "out\n");
    EXPECT_EQ(status, 768);
    // An empty line and a deadline of 0 seconds are both refused as bad arguments.
    EXPECT_EQ(ZvUtil::ZvDoSystemCommandWithDeadline("", 20, &out, &status), 4);
    EXPECT_EQ(ZvUtil::ZvDoSystemCommandWithDeadline("true", 0, &out, &status), 4);

    // A line that runs on is killed with what it started; one whose output stays open in a
    // process outside its reach (as a tool stuck in the kernel would) still frees the caller.
    TempDir dir;
    const std::string pid_file = dir.File("pid");
    // The first shell ignores TERM, so a polite request would not end it, and it stores the id of
    // its background sleep for the check below. In the second, setsid moves the sleep into a
    // session of its own while its standard output still holds the capture open for 3 seconds.
    const std::string lines[] = {
        "trap '' TERM; sleep 100 & echo $! > " + pid_file + "; wait",
        "setsid sleep 3 2>/dev/null; echo gone",
    };
    for (const std::string& line : lines) {
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(ZvUtil::ZvDoSystemCommandWithDeadline(line, 1, &out, &status), 3267) << line;
        // The deadline is 1 second and the detached sleep takes 3, so a caller that waited for the
        // output to close would miss this limit.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3)) << line;
        // There is no wait status to hand out at the deadline, so the 768 from the earlier call
        // must be overwritten with -1.
        EXPECT_EQ(status, -1);
    }
    // Written by the first of the two lines, so the file can be read once the loop is done.
    pid_t sleeper = static_cast<pid_t>(std::stol(zvtest::ReadFile(pid_file)));
    bool gone = false;
    // Signal 0 delivers nothing and just asks whether the process exists. A killed process still
    // exists until it is reaped, so the check repeats for up to 100 * 50 ms = 5 seconds.
    for (int i = 0; i < 100 && !gone; ++i) {
        gone = kill(sleeper, 0) != 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(gone) << "the killed line's children go with it";
    EXPECT_NE(Log().Text().find("command timed out after 1 seconds"), std::string::npos) << Log().Text();
}

// The line killed at its deadline is reaped on a thread of its own; on a host out of threads
// the caller still gets the deadline's answer and the process goes on.
TEST(ZvUtilShell, ADeadlineAnswersWhenNoThreadIsLeft) {
    Log();
    // Two tasks: the caller and the line's shell, which becomes the sleep.
    const int status = zvtest::WaitStatusWithTasksLimited(2, [] {
        std::string out = "stale";
        int kept = 12345;
        // Without exec the shell might stay and start the sleep as a third task, which the limit
        // of two forbids.
        const int ret = ZvUtil::ZvDoSystemCommandWithDeadline("exec sleep 30", 1, &out, &kept);
        return ret == 3267 && kept == -1;
    });
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
}

// Bad arguments are refused before anything runs, with 4, and the caller's output keeps its old
// value: 7 and "keep" survive. DoShellCommand says 0 for the same refusals, since 0 is its
// failure.
TEST(ZvUtilShell, BadArguments) {
    int status = 7;
    EXPECT_EQ(ZvUtil::ZvDoSystemCommand("", &status), 4);
    EXPECT_EQ(status, 7);
    EXPECT_EQ(ZvUtil::ZvDoSystemCommand("true", nullptr), 4);
    std::string out = "keep";
    EXPECT_EQ(ZvUtil::ZvDoSystemCommandWithDetail("", &out), 4);
    EXPECT_EQ(out, "keep");
    // The cast picks the overload: a bare nullptr would fit both the string and the vector form,
    // and the call would not compile.
    EXPECT_EQ(ZvUtil::ZvDoSystemCommandWithDetail("true", static_cast<std::string*>(nullptr)), 4);
    std::vector<std::string> lines = {"keep"};
    EXPECT_EQ(ZvUtil::ZvDoSystemCommandWithDetail("", &lines), 4);
    EXPECT_EQ(lines.size(), 1u);
    EXPECT_EQ(ZvUtil::ZvDoSystemCommandWithDetail("true", static_cast<std::vector<std::string>*>(nullptr)), 4);
    EXPECT_EQ(ZvUtil::ZvDoSystemCommandWithDetail("true", &out, nullptr), 4);
    EXPECT_EQ(ZvUtil::ZvDoSystemCommandCloseFd(""), 4);
    EXPECT_EQ(ZvUtil::DoShellCommand("", &out), 0);
    EXPECT_EQ(ZvUtil::DoShellCommand("true", nullptr), 0);
}

TEST(ZvUtilShell, CapturedPieces) {
    // Nothing printed.
    EXPECT_EQ(Capture("true"), "");
    EXPECT_TRUE(Lines("true").empty());

    // A 3000-character line: three pieces of 1023, 1023 and 955 bytes, joined unchanged as text.
    std::string long_line(3000, 'x');
    // A repeating alphabet makes a shifted or swapped piece visible: 1023 % 26 is 9, so the second
    // piece starts with 'j' and not with 'a'.
    for (size_t i = 0; i < long_line.size(); ++i) {
        long_line[i] = static_cast<char>('a' + i % 26);
    }
    // printf adds the line break, so 3001 bytes come out: 1023 + 1023 + 955, the last piece being
    // 954 letters and the break.
    std::string cmd = "printf '%s\\n' " + ZvUtil::ShellQuote(long_line);
    std::vector<std::string> lines = Lines(cmd);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], long_line.substr(0, 1023));
    EXPECT_EQ(lines[1], long_line.substr(1023, 1023));
    EXPECT_EQ(lines[2], long_line.substr(2046) + "\n");
    EXPECT_EQ(lines[2].size(), 955u);
    EXPECT_EQ(Capture(cmd), long_line + "\n");

    // Exactly 1023 bytes then a line break: the break comes as an element of its own.
    std::string edge(1023, 'e');
    // The first piece is full before the break is reached. A caller that counts elements would see
    // two for this one line.
    EXPECT_EQ(Lines("printf '%s\\n' " + edge), std::vector<std::string>({edge, "\n"}));

    // A last line without a line break, and empty lines.
    EXPECT_EQ(Lines("printf 'one\\n\\nlast'"), std::vector<std::string>({"one\n", "\n", "last"}));
    EXPECT_EQ(Capture("printf 'one\\n\\nlast'"), "one\n\nlast");

    // A NUL byte drops itself and the rest of its piece.
    EXPECT_EQ(Lines("printf 'ab\\000cd\\nef\\n'"), std::vector<std::string>({"ab", "ef\n"}));
    EXPECT_EQ(Capture("printf 'ab\\000cd\\nef\\n'"), "abef\n");

    // Standard error is not captured unless the line redirects it.
    EXPECT_EQ(Capture("echo to-err >&2; echo to-out"), "to-out\n");
    EXPECT_EQ(Capture("echo to-err 2>&1"), "to-err\n");
    // The inner redirection sends the text to the group's standard error, which the outer one has
    // already pointed at the captured output.
    EXPECT_EQ(Capture("(echo to-err >&2) 2>&1"), "to-err\n");

    // A few megabytes come back whole.
    std::string big = Capture("head -c 3000000 /dev/zero | tr '\\000' 'z'");
    EXPECT_EQ(big.size(), 3000000u);
    EXPECT_EQ(big.find_first_not_of('z'), std::string::npos);

    // DoShellCommand appends.
    std::string out = "before:";
    // Text already in the string stays in front, unlike the other forms, which replace it. The
    // answer 1 means success.
    EXPECT_EQ(ZvUtil::DoShellCommand("printf 'x\\ny'", &out), 1);
    EXPECT_EQ(out, "before:x\ny");
}

TEST(ZvUtilShell, QuotedValuesComeOutUnchangedAndRunNothing) {
    TempDir dir;
    std::string marker = dir.File("ran");
    // Values with a meaning to the shell: quotes, substitutions, separators, a glob, blanks, a
    // line break and a redirection. Those that name the marker would create it if the shell took
    // them as code.
    const std::vector<std::string> values = {
        "it's",
        "\"double\"",
        "$(touch " + marker + ")",
        "`touch " + marker + "`",
        "a; touch " + marker,
        "*",
        "  two  blanks  ",
        "line1\nline2",
        "'; touch " + marker + "; '",
        "back\\slash $HOME ${PATH} | & > " + marker,
        "-n",
    };
    for (const std::string& v : values) {
        // Passing '%s' as the format keeps printf from reading backslashes or percent signs in the
        // value itself.
        EXPECT_EQ(Capture("printf '%s' " + ZvUtil::ShellQuote(v)), v);
        int status = -1;
        // The value goes through a command substitution and is compared with a second quoted copy.
        // The substitution strips trailing line breaks, so a value ending in one would not fit
        // this check.
        ASSERT_EQ(ZvUtil::ZvDoSystemCommand("test \"$(printf '%s' " + ZvUtil::ShellQuote(v) + ")\" = " +
                                                ZvUtil::ShellQuote(v),
                                            &status),
                  0);
        EXPECT_EQ(status, 0) << v;
    }
    // Quoting keeps the line break inside one argument, but the capture still splits the output
    // there.
    EXPECT_EQ(Lines("printf '%s' " + ZvUtil::ShellQuote("line1\nline2")),
              std::vector<std::string>({"line1\n", "line2"}));
    struct stat st;
    // The marker must not exist: a substitution, a second command or a redirection that took
    // effect would have made it.
    EXPECT_NE(stat(marker.c_str(), &st), 0) << "a quoted value was run";
}

// Descriptor numbers the child sees, other than its own listing descriptor.
std::set<int> ChildFds(const std::string& listing) {
    std::set<int> fds;
    std::istringstream in(listing);
    int fd;
    // Stops at the first word that is not a number, so an error message in place of a listing
    // gives an empty set.
    while (in >> fd) {
        fds.insert(fd);
    }
    return fds;
}

TEST(ZvUtilShell, ChildrenInheritNoDescriptor) {
    TempDir dir;
    // One descriptor opened without close-on-exec, as a careless library would.
    int leaky = open(dir.File("leak").c_str(), O_CREAT | O_RDWR, 0600);
    ASSERT_GT(leaky, 2);
    // The first descriptor may itself be number 3, which the check below has to accept. Its copy
    // at 900 cannot be mistaken for the listing's own, and dup2 leaves close-on-exec off on it.
    int high = dup2(leaky, 900);
    ASSERT_EQ(high, 900);
    int pipes[2];
    // pipe, unlike pipe2 with O_CLOEXEC, makes ends that a started program would inherit.
    ASSERT_EQ(pipe(pipes), 0);

    auto check = [&](const std::string& listing, const char* form) {
        std::set<int> fds = ChildFds(listing);
        // An empty listing would pass the loop below without testing anything.
        EXPECT_FALSE(fds.empty()) << form;
        for (int fd : fds) {
            // 0-2 are the standard streams, 3 is the listing's own directory descriptor.
            EXPECT_LE(fd, 3) << form << " leaked descriptor " << fd << " in: " << listing;
        }
    };
    check(Capture("ls /proc/self/fd"), "text");
    std::string joined;
    // The elements keep their line breaks, so joining them gives back the listing as text.
    for (const std::string& l : Lines("ls /proc/self/fd")) {
        joined += l;
    }
    check(joined, "lines");
    std::string out;
    EXPECT_EQ(ZvUtil::DoShellCommand("ls /proc/self/fd", &out), 1);
    check(out, "DoShellCommand");

    std::string f1 = dir.File("fd1");
    int status = -1;
    // This form returns no output, so the shell writes the listing to a file, which is read back.
    EXPECT_EQ(ZvUtil::ZvDoSystemCommand("ls /proc/self/fd > " + ZvUtil::ShellQuote(f1), &status), 0);
    check(zvtest::ReadFile(f1), "system");
    std::string f2 = dir.File("fd2");
    EXPECT_EQ(ZvUtil::ZvDoSystemCommandCloseFd("ls /proc/self/fd > " + ZvUtil::ShellQuote(f2)), 0);
    check(zvtest::ReadFile(f2), "closefd");
    // This form gives a yes or no and no listing, so the line itself tests that the two known
    // descriptors are absent.
    std::string probe = "test ! -e /proc/self/fd/900 && test ! -e /proc/self/fd/" + std::to_string(pipes[1]);
    EXPECT_TRUE(ZvUtil::ZvDoSystemCheckExitStatus(probe));

    close(leaky);
    close(high);
    close(pipes[0]);
    close(pipes[1]);
}

// A blocked mask and ignored signals both survive fork and exec, so a child starts clean only if
// the launcher resets them. The test sets up both in its own process and looks at what the
// children report.
TEST(ZvUtilShell, ChildrenStartWithEmptyMaskAndDefaultSignals) {
    sigset_t block, old_mask;
    sigemptyset(&block);
    sigaddset(&block, SIGPIPE);
    sigaddset(&block, SIGCHLD);
    sigaddset(&block, SIGUSR1);
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &old_mask), 0);
    struct sigaction ignore = {}, old_pipe = {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &old_pipe);

    // The standard signals 1-31 (the low 31 bits); glibc keeps its two internal real-time
    // signals to itself and sets them up again in every program it starts.
    std::string status = Capture("grep -E '^Sig(Blk|Ign)' /proc/self/status");
    // Starting with all bits set makes a field that was not parsed fail the checks for zero.
    unsigned long long blocked = ~0ULL, ignored = ~0ULL;
    ASSERT_EQ(sscanf(status.c_str(), "SigBlk:\t%llx\nSigIgn:\t%llx", &blocked, &ignored), 2) << status;
    EXPECT_EQ(blocked, 0u);
    // Bit n - 1 stands for signal n, so an inherited ignore of SIGPIPE, signal 13, would show as
    // 0x1000.
    EXPECT_EQ(ignored & 0x7fffffffULL, 0u);
    // A pipeline whose reader stops early ends quietly, as on a terminal.
    EXPECT_EQ(Capture("yes 2>&1 | head -n 1"), "y\n");
    EXPECT_TRUE(ZvUtil::ZvDoSystemCheckExitStatus(
        "test \"$(grep SigBlk /proc/self/status | cut -f2)\" = 0000000000000000"));
    // The last eight hex digits cover signals 1 to 32. The 8 allows for bit 31, signal 32, one of
    // the two that glibc keeps for itself.
    EXPECT_EQ(ZvUtil::ZvDoSystemCommandCloseFd("grep SigIgn /proc/self/status | grep -q '[08]0000000$'"), 0);

    // Both settings belong to the test process and would otherwise carry over into the tests that
    // follow.
    sigaction(SIGPIPE, &old_pipe, nullptr);
    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
}

TEST(ZvUtilShell, StartFailureIsReportedAndLogged) {
    Log();
    // A command line longer than the kernel takes for one argument cannot be started.
    std::string huge(200000, 'a');
    std::string out = "x";
    EXPECT_EQ(ZvUtil::ZvDoSystemCommandWithDetail(huge, &out), 86);
    EXPECT_EQ(out, "");
    EXPECT_NE(Log().Text().find("[ERROR:86#Open file error]: popen error, errno: 7. src/zv_common/zv_util:"),
              std::string::npos)
        << Log().Text();
    std::vector<std::string> lines;
    EXPECT_EQ(ZvUtil::ZvDoSystemCommandWithDetail(huge, &lines), 86);
    int kept = 0;
    EXPECT_EQ(ZvUtil::ZvDoSystemCommandWithDetail(huge, &out, &kept), 86);
    EXPECT_EQ(kept, -1);
    int status = 0;
    // Here the return value stays 0, as for a line that ran; the status of -1 alone tells the
    // caller that nothing started.
    EXPECT_EQ(ZvUtil::ZvDoSystemCommand(huge, &status), 0);
    EXPECT_EQ(status, -1);
    // These forms answer as they do for a line that ran and failed, so their caller cannot tell
    // the two apart.
    EXPECT_EQ(ZvUtil::ZvDoSystemCommandCloseFd(huge), 1);
    EXPECT_FALSE(ZvUtil::ZvDoSystemCheckExitStatus(huge));
    EXPECT_EQ(ZvUtil::DoShellCommand(huge, &out), 0);
}

// exec reads a text up to its first NUL: "rm -f X\0 more" would run as "rm -f X". Such a line
// or argument never starts, through every form, with the outcome of a line that cannot start.
TEST(ZvUtilShell, ALineOrArgumentHoldingANulNeverStarts) {
    Log();
    TempDir dir;
    const std::string made = dir.File("made");
    // The NUL is added as a string of length 1, because a plain literal would be cut at it. If the
    // line were cut there, it would run as a harmless-looking touch and create the file.
    const std::string line = "touch " + made + std::string(1, '\0') + " more";
    std::string out = "x";
    EXPECT_EQ(ZvUtil::ZvDoSystemCommandWithDetail(line, &out), 86);
    EXPECT_EQ(out, "");
    std::vector<std::string> lines;
    EXPECT_EQ(ZvUtil::ZvDoSystemCommandWithDetail(line, &lines), 86);
    int kept = 0;
    EXPECT_EQ(ZvUtil::ZvDoSystemCommandWithDetail(line, &out, &kept), 86);
    EXPECT_EQ(kept, -1);
    EXPECT_EQ(ZvUtil::ZvDoSystemCommandWithDeadline(line, 5, &out, &kept), 86);
    int status = 0;
    EXPECT_EQ(ZvUtil::ZvDoSystemCommand(line, &status), 0);
    EXPECT_EQ(status, -1);
    EXPECT_EQ(ZvUtil::ZvDoSystemCommandCloseFd(line), 1);
    EXPECT_FALSE(ZvUtil::ZvDoSystemCheckExitStatus(line));
    EXPECT_EQ(ZvUtil::DoShellCommand(line, &out), 0);
    EXPECT_EQ(ZvUtil::ZvDoProgramWithDetail({"touch", made + std::string(1, '\0') + "x"}, &out, &kept), 86);
    // The explicit length 6 keeps the NUL after the five letters, so the program name is tested as
    // well as an argument.
    EXPECT_EQ(ZvUtil::ZvDoProgramWithDetail({std::string("touch\0", 6), made}, &out), 86);
    EXPECT_NE(access(made.c_str(), F_OK), 0) << "nothing ran";
    EXPECT_NE(Log().Text().find("a command holding a NUL byte is not run"), std::string::npos) << Log().Text();
    // The same line without the NUL runs.
    EXPECT_EQ(ZvUtil::ZvDoProgramWithDetail({"touch", made}, &out), 0);
    EXPECT_EQ(access(made.c_str(), F_OK), 0);
}

TEST(ZvUtilShell, CloseAllFdFollowsTheSoftLimit) {
    // Forked because the call closes descriptors the test program itself needs. Exit code 0 is a
    // pass, 1 a wrong set of open descriptors, and 10 and 11 a failed setup.
    auto run_child = [](rlim_t soft) {
        pid_t pid = fork();
        if (pid == 0) {
            int base = open("/dev/null", O_RDONLY);
            // Made before the limit is lowered: dup2 refuses a number at or above the soft limit.
            // Descriptors already open above a lowered limit stay open.
            if (dup2(base, 1500) != 1500 || dup2(base, 4095) != 4095 || dup2(base, 4500) != 4500) {
                _exit(10);
            }
            struct rlimit rl;
            getrlimit(RLIMIT_NOFILE, &rl);
            rl.rlim_cur = soft;
            if (setrlimit(RLIMIT_NOFILE, &rl) != 0) {
                _exit(11);
            }
            ZvUtil::ZvCloseAllFd();
            bool ok = fcntl(0, F_GETFD) >= 0 || errno != EBADF;
            ok = ok && fcntl(2, F_GETFD) >= 0;
            // base is a low number, under both limits tried here, so it must be closed in either
            // run.
            ok = ok && fcntl(base, F_GETFD) < 0;
            bool open1500 = fcntl(1500, F_GETFD) >= 0;
            bool open4095 = fcntl(4095, F_GETFD) >= 0;
            bool open4500 = fcntl(4500, F_GETFD) >= 0;
            // With 4096 the numbers 0 to 4095 are in reach: 1500 and 4095 are closed, and 4500
            // stays. With 1024 all three lie above the limit and stay open.
            if (soft == 4096) {
                ok = ok && !open1500 && !open4095 && open4500;
            } else {
                ok = ok && open1500 && open4095 && open4500;
            }
            _exit(ok ? 0 : 1);
        }
        int status = -1;
        waitpid(pid, &status, 0);
        return status;
    };
    // The raw wait status is compared, so a failed dup2 would show as 10 * 256 = 2560.
    EXPECT_EQ(run_child(4096), 0);
    EXPECT_EQ(run_child(1024), 0);
}

TEST(ZvUtilShell, ConcurrentCapturesKeepTheirOwnOutput) {
    // A pipe end leaked into a sibling's child would hold that capture open until the sibling ends.
    std::vector<std::thread> threads;
    // Each thread counts in its own slot, so no lock is needed. The counts are checked in the main
    // thread after the joins.
    std::vector<int> bad(8, 0);
    for (int t = 0; t < 8; ++t) {
        // t is taken by value because the loop goes on changing it; bad may be taken by reference
        // because the threads are joined before it goes away.
        threads.emplace_back([t, &bad] {
            for (int i = 0; i < 15; ++i) {
                std::string want = std::to_string(t) + "-" + std::to_string(i);
                std::string out;
                // Rounds 0, 5 and 10 sleep a little after printing, which makes children of
                // different threads overlap. The text, such as "3-7", names its thread and round,
                // so a mixed-up output is noticed.
                if (ZvUtil::ZvDoSystemCommandWithDetail("echo " + want + (i % 5 == 0 ? "; sleep 0.05" : ""), &out) != 0 ||
                    out != want + "\n") {
                    ++bad[t];
                }
            }
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    EXPECT_EQ(bad, std::vector<int>(8, 0));
}

TEST(ZvUtilShell, LocalIpListInAPrivateNetwork) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root for a network namespace";
    }
    // A fresh network namespace with known interfaces; the call runs in a child that owns it.
    int fds[2];
    // Close-on-exec keeps the ip commands started by the setup from holding the pipe open.
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    int status = -1;
    std::string text = ChildOutput(fds, [](int out) {
        // Gives one address per rule: an alias label on lo, an IPv4 address, a link-local IPv6
        // address and a global one. nodad skips duplicate address detection, so the IPv6 addresses
        // are usable at once.
        const char* setup =
            "ip link set lo up && ip addr add 127.0.0.2/8 dev lo label lo:1 && "
            "ip link add eth0 type veth peer name eth1 && "
            "ip addr add 10.0.0.5/24 dev eth0 && ip addr add fe80::1/64 dev eth0 nodad && "
            "ip addr add 2001:db8::5/64 dev eth1 nodad && ip link set eth0 up && ip link set eth1 up";
        // The namespace belongs to this child, so the host's interfaces are untouched. Exit code
        // 77 tells the parent that the setup was not possible, which becomes a skip and not a
        // failure.
        if (unshare(CLONE_NEWNET) != 0 || system(setup) != 0) {
            _exit(77);
        }
        std::vector<std::string> v4, v6;
        ZvUtil::GetLocalIpList(&v4, &v6);
        std::string listing;
        for (const std::string& a : v4) {
            listing += "4 " + a + "\n";
        }
        for (const std::string& a : v6) {
            listing += "6 " + a + "\n";
        }
        if (write(out, listing.data(), listing.size()) != static_cast<ssize_t>(listing.size())) {
            _exit(1);
        }
        _exit(0);
    }, &status);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) {
        GTEST_SKIP() << "no private network namespace here";
    }
    ASSERT_EQ(WEXITSTATUS(status), 0);
    std::istringstream in(text);
    // A multiset ignores the order of the interfaces but still notices an address listed twice.
    std::multiset<std::string> got;
    for (std::string line; std::getline(in, line);) {
        got.insert(line);
    }
    // "lo" itself is skipped, its alias label is not; link-local IPv6 never appears.
    EXPECT_EQ(got, std::multiset<std::string>({"4 127.0.0.2", "4 10.0.0.5", "6 2001:db8::5"})) << text;
}

// GetOSVersion run in a child whose /etc is a copy of links to the real one, with the release
// files replaced as given ("" removes one). Returns the version, or "<skip>".
std::string OsVersionWith(const std::string& lsb, const std::string& redhat, const std::string& issue) {
    TempDir dir;
    std::string real = dir.File("real");
    std::string fake = dir.File("etc");
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        return "<skip>";
    }
    int status = -1;
    std::string text = ChildOutput(fds, [&](int out) {
        std::string q_real = ZvUtil::ShellQuote(real), q_fake = ZvUtil::ShellQuote(fake);
        // Private propagation keeps the mounts below from reaching the host. The real /etc is
        // bound to a second place first, because the links must still find it once the copy covers
        // /etc. Unmatched patterns fall out at the -e test, and rm removes links in the copy, not
        // the real files.
        std::string setup = "mount --make-rprivate / && mkdir " + q_real + " " + q_fake + " && mount --bind /etc " +
                            q_real + " && for f in /etc/* /etc/.[!.]*; do [ -e \"$f\" ] && ln -s " + q_real +
                            "/\"${f#/etc/}\" " + q_fake + "/; done; rm -f " + q_fake + "/lsb-release " + q_fake +
                            "/redhat-release " + q_fake + "/kylin-release " + q_fake + "/issue";
        // An empty text adds nothing, so that file stays absent. printf '%s' writes the
        // backslashes of an issue file unchanged.
        auto put = [&](const std::string& name, const std::string& text) {
            if (!text.empty()) {
                setup += " && printf '%s' " + ZvUtil::ShellQuote(text) + " > " + q_fake + "/" + name;
            }
        };
        put("lsb-release", lsb);
        put("redhat-release", redhat);
        put("issue", issue);
        // Last step: from here on, /etc is the copy, for this child and what it starts.
        setup += " && mount --bind " + q_fake + " /etc";
        if (unshare(CLONE_NEWNS) != 0 || system(setup.c_str()) != 0) {
            _exit(77);
        }
        std::string version = ZvUtil::GetOSVersion();
        if (write(out, version.data(), version.size()) != static_cast<ssize_t>(version.size())) {
            _exit(1);
        }
        _exit(0);
    }, &status);
    // Covers the 77 of a failed setup as well as a failed write, so the caller sees "<skip>" for
    // both.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return "<skip>";
    }
    return text;
}

TEST(ZvUtilShell, OsVersionRules) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root for a mount namespace";
    }
    // The file holds a backslash followed by a letter, not a line break. The version is cut at the
    // first backslash, which leaves "Ubuntu 16.04.7 LTS " with its trailing blank.
    const std::string issue = "Ubuntu 16.04.7 LTS \\n \\l\n\n";
    // A trial run tells whether mounts are possible here, so that the cases below do not fail on
    // "<skip>".
    if (OsVersionWith("", "", issue) == "<skip>") {
        GTEST_SKIP() << "no private mount namespace here";
    }
    struct Case {
        std::string lsb, redhat, issue, want;
    };
    // The description keeps its quotes, and a release file counts with its first line. An issue
    // file whose first line has nothing before a backslash gives a single blank, while a missing
    // one gives an empty string.
    const std::vector<Case> cases = {
        {"", "", issue, "Ubuntu 16.04.7 LTS "},
        {"DISTRIB_ID=Ubuntu\nDISTRIB_DESCRIPTION=\"Ubuntu 20.04.6 LTS\"\n", "", issue, "\"Ubuntu 20.04.6 LTS\""},
        // No description line: the second command reads /etc/issue.
        {"DISTRIB_ID=Ubuntu\n", "", issue, "Ubuntu 16.04.7 LTS "},
        {"DISTRIB_ID=Ubuntu\n", "CentOS Linux release 7.9.2009 (Core)\n", issue, "CentOS Linux release 7.9.2009 (Core)"},
        {"", "Rocky Linux release 8.8 (Green Obsidian)\nsecond\n", issue, "Rocky Linux release 8.8 (Green Obsidian)"},
        {"", "", "\\S\nKernel \\r\n", " "},
        {"", "", "\n", " "},
        {"", "", "", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(OsVersionWith(c.lsb, c.redhat, c.issue), c.want) << c.lsb << "|" << c.redhat << "|" << c.issue;
    }
}

TEST(ZvUtilShell, HostFacts) {
    char name[256] = {};
    // One byte less than the zeroed buffer, so the name stays terminated even if it is cut.
    ASSERT_EQ(gethostname(name, sizeof(name) - 1), 0);
    EXPECT_EQ(ZvUtil::GetHostName(), name);
    EXPECT_EQ(ZvUtil::GetOSType(), "Linux");
    EXPECT_EQ(ZvUtil::GetProcessType(), "64 bit");
    EXPECT_EQ(ZvUtil::GetProcessId(), static_cast<int>(getpid()));
    EXPECT_EQ(ZvUtil::ZvOSEnvInit(), 1);
    ZvUtil::ZvOSEnvCleanup();

    // The machine uuid: the file's first line without its break, or nothing.
    std::string guid = zvtest::RunShell("head -n 1 /sys/class/dmi/id/product_uuid 2>/dev/null").out;
    if (!guid.empty() && guid.back() == '\n') {
        guid.pop_back();
    }
    EXPECT_EQ(ZvUtil::GetOsMachineGUID(), guid);
    EXPECT_EQ(ZvUtil::GetSMBIOSUUID(), guid);
}

TEST(ZvUtilShell, OsVersionFromTheReleaseFiles) {
    // Works out the answer from this host's own files, in order: the lsb description, then
    // redhat-release, kylin-release and issue. A redhat or kylin file that exists is used even if
    // it is empty; the search does not go on to the next.
    std::string expected;
    if (access("/etc/lsb-release", F_OK) == 0) {
        expected = zvtest::RunShell("awk -F '=' '{if($1~/DISTRIB_DESCRIPTION/)print $2}' /etc/lsb-release | head -n 1").out;
    }
    if (expected.empty() && access("/etc/redhat-release", F_OK) == 0) {
        expected = zvtest::RunShell("head -n 1 /etc/redhat-release").out;
    } else if (expected.empty() && access("/etc/kylin-release", F_OK) == 0) {
        expected = zvtest::RunShell("head -n 1 /etc/kylin-release").out;
    } else if (expected.empty()) {
        expected = zvtest::RunShell("head -n 1 /etc/issue").out;
    }
    if (!expected.empty() && expected.back() == '\n') {
        expected.pop_back();
    }
    // Without a backslash, find gives npos and substr keeps the whole text.
    expected = expected.substr(0, expected.find('\\'));
    if (expected.empty()) {
        expected = " ";
    }
    EXPECT_EQ(ZvUtil::GetOSVersion(), expected);
}

TEST(ZvUtilShell, LocalIpListMatchesTheInterfaces) {
    std::vector<std::string> v4 = {"kept"}, v6 = {"kept"};
    EXPECT_EQ(ZvUtil::GetLocalIpList(nullptr, &v6), 4);
    EXPECT_EQ(ZvUtil::GetLocalIpList(&v4, nullptr), 4);
    ASSERT_EQ(ZvUtil::GetLocalIpList(&v4, &v6), 0);
    ASSERT_FALSE(v4.empty());
    EXPECT_EQ(v4[0], "kept");  // appended to, not cleared
    EXPECT_EQ(v6[0], "kept");
    // Skips the "kept" element. Sets are compared because ip may list the addresses in another
    // order.
    std::set<std::string> got4(v4.begin() + 1, v4.end()), got6(v6.begin() + 1, v6.end());

    // The oracle: ip(8), without "lo" and without link-local IPv6 addresses.
    zvtest::CommandResult r = zvtest::RunShell(
        "ip -o addr show | awk '$2 != \"lo\" {split($4, a, \"/\"); print $3, a[1]}'");
    ASSERT_EQ(r.exit_code, 0);
    std::set<std::string> want4, want6;
    std::istringstream in(r.out);
    std::string family, addr;
    while (in >> family >> addr) {
        if (family == "inet") {
            want4.insert(addr);
        } else if (family == "inet6" && addr.compare(0, 4, "fe80") != 0) {
            want6.insert(addr);
        }
    }
    EXPECT_EQ(got4, want4);
    EXPECT_EQ(got6, want6);
    EXPECT_EQ(got4.count("127.0.0.1"), 0u);
    EXPECT_EQ(got6.count("::1"), 0u);
}

}  // namespace

TEST(ZvUtilShell, ProgramsRunWithoutAShell) {
    TempDir dir;
    std::string marker = dir.File("ran");
    // Every argument arrives as it was given: no expansion, splitting or second command.
    const std::vector<std::string> values = {"a b", "$(touch " + marker + ")", "; touch " + marker, "'\"`*", "", "-n"};
    for (const auto& v : values) {
        std::string out;
        // The brackets make an empty argument visible as "[]" and show blanks at either end.
        EXPECT_EQ(ZvUtil::ZvDoProgramWithDetail({"printf", "[%s]", v}, &out), 0);
        EXPECT_EQ(out, "[" + v + "]");
    }
    EXPECT_FALSE(zvtest::ReadFile(marker).size() > 0 || access(marker.c_str(), F_OK) == 0);

    // Found on PATH, or by its path; the exit status is not looked at.
    std::string out;
    EXPECT_EQ(ZvUtil::ZvDoProgramWithDetail({"/bin/sh", "-c", "echo x; exit 3"}, &out), 0);
    EXPECT_EQ(out, "x\n");
    // A missing program counts as one that did not start, and the output is cleared. In the shell
    // forms the same mistake is exit code 127, because there the shell did start.
    EXPECT_EQ(ZvUtil::ZvDoProgramWithDetail({"no-such-program-anywhere"}, &out), 86);
    EXPECT_EQ(out, "");
    EXPECT_EQ(ZvUtil::ZvDoProgramWithDetail({}, &out), 4);
    EXPECT_EQ(ZvUtil::ZvDoProgramWithDetail({"true"}, nullptr), 4);
    // The status form: the raw wait status, -1 when nothing ran.
    int status = 0;
    EXPECT_EQ(ZvUtil::ZvDoProgramWithDetail({"/bin/sh", "-c", "echo y; exit 3"}, &out, &status), 0);
    EXPECT_EQ(out, "y\n");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << status;
    EXPECT_EQ(ZvUtil::ZvDoProgramWithDetail({"true"}, &out, &status), 0);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(ZvUtil::ZvDoProgramWithDetail({"no-such-program-anywhere"}, &out, &status), 86);
    EXPECT_EQ(status, -1);
    EXPECT_EQ(ZvUtil::ZvDoProgramWithDetail({"true"}, &out, nullptr), 4);

    // The same inheritance as the shell forms.
    int leaky = open(dir.File("leak").c_str(), O_CREAT | O_RDWR, 0600);
    // The copy made by dup2 has no close-on-exec, so a program would inherit it unless the
    // launcher prevents that.
    ASSERT_EQ(dup2(leaky, 901), 901);
    EXPECT_EQ(ZvUtil::ZvDoProgramWithDetail({"ls", "/proc/self/fd"}, &out), 0);
    for (int fd : ChildFds(out)) {
        EXPECT_LE(fd, 3) << out;
    }
    close(leaky);
    close(901);
}

// What a tool writes never sizes the daemon's memory: every capturing form takes up to the bound
// whole and refuses one byte more, ending the tool. Endless writers come last, after the finite
// cases have shown the bound holds.
TEST(ZvUtilShell, AnOutputPastTheBoundIsRefusedAndItsToolEnded) {
    Log();
    const std::string max = std::to_string(ZvUtil::kOutputMax);
    const std::string over = std::to_string(ZvUtil::kOutputMax + 1);
    const std::string many = std::to_string(ZvUtil::kOutputMax * 4);
    struct Case {
        std::string line;
        // True expects kOutputTooLarge and nothing kept; false expects success with exactly
        // kOutputMax bytes.
        bool refused;
    };
    // NUL bytes would leave almost no text, and line breaks one list element per byte, so both
    // show that the bound counts what is read and not what is kept. The last line ignores SIGPIPE
    // and exits with 0, and must be refused all the same.
    const Case cases[] = {
        {"head -c " + max + " /dev/zero | tr '\\000' x", false},
        {"head -c " + over + " /dev/zero | tr '\\000' x", true},
        {"head -c " + many + " /dev/zero", true},                 // NUL bytes only
        {"head -c " + many + " /dev/zero | tr '\\000' '\\n'", true},  // line breaks only
        {"trap '' PIPE; head -c " + many + " /dev/zero | tr '\\000' x; exit 0", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        const int want = c.refused ? ZvUtil::kOutputTooLarge : 0;
        std::string out = "stale";
        int status = -7;
        // These are ASSERTs so that a broken bound stops the test here, before the endless writers
        // below could fill the memory.
        ASSERT_EQ(ZvUtil::ZvDoSystemCommandWithDetail(c.line, &out, &status), want);
        ASSERT_EQ(out.size(), c.refused ? 0u : ZvUtil::kOutputMax);
        ASSERT_EQ(ZvUtil::ZvDoSystemCommandWithDetail(c.line, &out), want);
        std::vector<std::string> lines = {"stale"};
        ASSERT_EQ(ZvUtil::ZvDoSystemCommandWithDetail(c.line, &lines), want);
        ASSERT_EQ(lines.empty(), c.refused);
        ASSERT_EQ(ZvUtil::ZvDoProgramWithDetail({"/bin/sh", "-c", c.line}, &out, &status), want);
        // 120 seconds is ample, so it is the bound and not the deadline that ends the line.
        ASSERT_EQ(ZvUtil::ZvDoSystemCommandWithDeadline(c.line, 120, &out, &status), want);
        ASSERT_EQ(out.empty(), c.refused);
        // The prefix has 7 bytes: a refused output leaves just those, and an accepted one is added
        // behind them.
        out = "before:";
        ASSERT_EQ(ZvUtil::DoShellCommand(c.line, &out), c.refused ? 0 : 1);
        ASSERT_EQ(out.size(), c.refused ? 7u : 7u + ZvUtil::kOutputMax);
    }
    EXPECT_NE(Log().Text().find("command output exceeds " + max + " bytes, not kept"), std::string::npos);

    // The last one ignores SIGPIPE and loops on after a failed write, so closing the pipe does not
    // end it; the shell has to be killed for the call to return.
    for (const char* endless : {"yes", "cat /dev/zero", "trap '' PIPE; while :; do printf '%01000d' 0; done"}) {
        SCOPED_TRACE(endless);
        std::string out;
        int status = -7;
        EXPECT_EQ(ZvUtil::ZvDoSystemCommandWithDetail(endless, &out, &status), ZvUtil::kOutputTooLarge);
        EXPECT_TRUE(out.empty());
        EXPECT_EQ(ZvUtil::ZvDoSystemCommandWithDeadline(endless, 120, &out, &status), ZvUtil::kOutputTooLarge);
        // A refused line has no status of its own to report, so -1 replaces the old value, as at a
        // deadline.
        EXPECT_EQ(status, -1);
    }
}
