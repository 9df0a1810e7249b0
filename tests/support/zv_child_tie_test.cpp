// Whatever a test starts goes when the test's process dies, even by SIGKILL: each way the
// support code starts a child is used from a process that is then killed.

#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/zv_test_support.h"

namespace {

// Pids of live processes whose argv[0] is program (zombies have no command line).
std::vector<pid_t> RunningAs(const std::string& program) {
    std::vector<pid_t> pids;
    DIR* proc = opendir("/proc");
    if (proc == nullptr) {
        return pids;
    }
    while (struct dirent* entry = readdir(proc)) {
        const pid_t pid = static_cast<pid_t>(atoi(entry->d_name));
        if (pid <= 0) {
            continue;
        }
        const std::string cmdline = zvtest::ReadFile("/proc/" + std::to_string(pid) + "/cmdline");
        if (cmdline.compare(0, program.size() + 1, program + std::string(1, '\0')) == 0) {
            pids.push_back(pid);
        }
    }
    closedir(proc);
    return pids;
}

// Descriptors above 2 the process holds; -1 when it cannot be read.
int DescriptorsAbove2(pid_t pid) {
    DIR* dir = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (dir == nullptr) {
        return -1;
    }
    int count = 0;
    while (struct dirent* entry = readdir(dir)) {
        if (entry->d_name[0] != '.' && atoi(entry->d_name) > 2) {
            ++count;
        }
    }
    closedir(dir);
    return count;
}

bool PollFor(const std::function<bool()>& condition, int timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

TEST(ChildTie, EveryStartFormDiesWithTheTestProcess) {
    zvtest::Sandbox box;
    // A copy of sleep under a name of this run, so its processes are told from any other.
    const std::string sleeper = box.Root() + "/zv-tied-sleeper";
    ASSERT_EQ(0, zvtest::RunArgv({"cp", "/bin/sleep", sleeper}).exit_code);
    const std::string agent = "\"$0\" 600 & exec \"$0\" 600";
    struct Form {
        const char* name;
        size_t processes;  // of the sleeper, once started
        std::function<void()> start;  // in the process that is then killed; must not return
    };
    const std::vector<Form> forms = {
        {"a daemon in the sandbox", 1,
         [&] {
             box.Start({sleeper, "600"}, box.Root() + "/out", box.Root() + "/err");
             pause();
         }},
        {"a daemon with an agent in a PID namespace of the sandbox", 2,
         [&] {
             box.Start({"unshare", "--pid", "--fork", "--kill-child", "--mount-proc", "--", "sh", "-c", agent, sleeper},
                       box.Root() + "/out", box.Root() + "/err");
             pause();
         }},
        {"a tool that never ends, run to its end", 1, [&] { zvtest::RunArgv({sleeper, "600"}); }},
        {"a tool in the sandbox that never ends", 1, [&] { box.Run({sleeper, "600"}); }},
        {"a direct child", 1,
         [&] {
             if (zvtest::ForkTiedToTest() == 0) {
                 execl(sleeper.c_str(), sleeper.c_str(), "600", static_cast<char*>(nullptr));
                 _exit(127);
             }
             pause();
         }},
        {"a child of a thread that outlives it", 1,
         [&] {
             std::thread([&] {
                 box.Start({sleeper, "600"}, box.Root() + "/out", box.Root() + "/err");
                 pause();
             }).detach();
             pause();
         }},
    };
    for (const Form& form : forms) {
        SCOPED_TRACE(form.name);
        ASSERT_TRUE(RunningAs(sleeper).empty());
        pid_t test = fork();
        ASSERT_GE(test, 0);
        if (test == 0) {
            // A descriptor of the test that its children must not keep, as a lock's would be.
            if (open(sleeper.c_str(), O_RDONLY) < 0) {
                _exit(90);
            }
            form.start();
            _exit(91);
        }
        const bool started = PollFor([&] { return RunningAs(sleeper).size() == form.processes; }, 20000);
        for (pid_t pid : RunningAs(sleeper)) {
            EXPECT_EQ(0, DescriptorsAbove2(pid)) << "pid " << pid;
        }
        kill(test, SIGKILL);
        int status = 0;
        waitpid(test, &status, 0);
        EXPECT_TRUE(started) << RunningAs(sleeper).size() << " of " << form.processes << " started";
        EXPECT_TRUE(PollFor([&] { return RunningAs(sleeper).empty(); }, 3000))
            << RunningAs(sleeper).size() << " outlived the test";
        for (pid_t pid : RunningAs(sleeper)) {
            kill(pid, SIGKILL);  // what a failure left
        }
    }
}

}  // namespace
