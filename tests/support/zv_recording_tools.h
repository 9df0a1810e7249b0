#ifndef TESTS_SUPPORT_ZV_RECORDING_TOOLS_H
#define TESTS_SUPPORT_ZV_RECORDING_TOOLS_H

// Host tools stood in by one recorder that appends "<tool path> <arguments>" to Calls() and
// fails: a test that expects nothing to run checks that Calls() stays empty.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "support/zv_test_support.h"

namespace zvtest {

class RecordingTools {
public:
    explicit RecordingTools(const std::vector<const char*>& tools) : calls_(dir_.File("calls")) {
        const std::string recorder = dir_.File("recorder");
        EXPECT_TRUE(WriteFile(recorder,
                              "#!/bin/sh\nprintf '%s\\n' \"$0 $*\" >> '" + calls_ + "'\nexit 1\n", 0755));
        for (const char* tool : tools) {
            EXPECT_EQ(symlink(recorder.c_str(), dir_.File(tool).c_str()), 0) << tool;
        }
    }

    const std::string& Calls() const { return calls_; }

    // Starts the daemon with the stand-ins first on its PATH; the test's own PATH is kept.
    template <class Daemon>
    bool StartOnPath(Daemon* daemon) {
        const char* old = getenv("PATH");
        const std::string path = old != nullptr ? old : "";
        setenv("PATH", (dir_.Path() + ":" + path).c_str(), 1);
        const bool started = daemon->Start();
        setenv("PATH", path.c_str(), 1);
        return started;
    }

private:
    TempDir dir_;
    std::string calls_;
};

// A suite sharing one daemon started with `tools` stood in by a RecordingTools, for tests that
// check a request ran no tool and left the sandbox's files as they were.
template <class Daemon>
class RecordedDaemonSuite : public ::testing::Test {
protected:
    static void StartDaemon(const std::vector<const char*>& tools) {
        tools_ = new RecordingTools(tools);
        daemon_ = new Daemon();
        ASSERT_TRUE(tools_->StartOnPath(daemon_)) << daemon_->Err();
    }
    static void TearDownTestSuite() {
        delete daemon_;
        daemon_ = nullptr;
        delete tools_;
        tools_ = nullptr;
    }

    // Every path of the sandbox but the log folder, which the daemon writes anyway.
    static std::string Tree() {
        return RunArgv({"find", daemon_->box.Root(), "-path", daemon_->LogDir(), "-prune", "-o", "-print"}).out;
    }

    static inline RecordingTools* tools_ = nullptr;
    static inline Daemon* daemon_ = nullptr;
};

}  // namespace zvtest

#endif
