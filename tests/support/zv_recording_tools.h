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

}  // namespace zvtest

#endif
