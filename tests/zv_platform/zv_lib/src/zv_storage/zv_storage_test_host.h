#ifndef TESTS_ZV_STORAGE_ZV_STORAGE_TEST_HOST_H
#define TESTS_ZV_STORAGE_ZV_STORAGE_TEST_HOST_H

// A private mount namespace for one test, in which the fixed host paths of the storage tooling
// are folders of the test: tools are recording stand-ins, /sys and /etc trees are fixtures, and
// nothing of the host is read or written. Leaving it (destruction) returns to the namespace the
// test started in, so the tests of one program do not see each other's mounts.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <json/json.h>
#include <sched.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "support/zv_test_support.h"
#include "zv_storage/zv_storage_util.h"

namespace zvtest {

using Argv = std::vector<std::string>;

class StorageTestHost {
public:
    StorageTestHost() {
        // Taken before anything is masked: the source tree may lie under a folder a test hides.
        standin_script_ = ReadFile(std::string(ZV_TEST_SUPPORT_DIR) + "/zv_tool_standin.py");
        EXPECT_FALSE(standin_script_.empty()) << "the tool stand-in cannot be read";
        original_ns_ = open("/proc/self/ns/mnt", O_RDONLY | O_CLOEXEC);
        EXPECT_GE(original_ns_, 0);
        EXPECT_EQ(0, unshare(CLONE_NEWNS)) << "needs root and a single thread";
        EXPECT_EQ(0, mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr));
        mkdir(StandinDir().c_str(), 0755);
        setenv("ZV_STANDIN_DIR", StandinDir().c_str(), 1);
    }
    ~StorageTestHost() {
        if (original_ns_ >= 0) {
            EXPECT_EQ(0, ReturnToOriginalNamespace()) << strerror(errno);
            close(original_ns_);
        }
    }
    // A thread the test joined may still hold the process's file-system context for a moment
    // (the kernel lets go of it after waking the joiner), and until then the mount namespace
    // cannot be changed (EINVAL): wait for it rather than fail.
    int ReturnToOriginalNamespace() const {
        for (int attempt = 0;; ++attempt) {
            if (setns(original_ns_, CLONE_NEWNS) == 0) {
                return 0;
            }
            if (errno != EINVAL || attempt == 5000) {
                return -1;
            }
            usleep(1000);
        }
    }

    StorageTestHost(const StorageTestHost&) = delete;
    StorageTestHost& operator=(const StorageTestHost&) = delete;

    std::string StandinDir() const { return root_.File("standin"); }

    // target shows its own content, and whatever the test writes there lands in a folder of ours.
    void Overlay(const std::string& target) {
        ASSERT_TRUE(Outside(target)) << "the test's own folder " << root_.Path() << " lies under " << target;
        std::string base = NewFolder();
        mkdir((base + "/upper").c_str(), 0755);
        mkdir((base + "/work").c_str(), 0755);
        std::string options = "lowerdir=" + target + ",upperdir=" + base + "/upper,workdir=" + base + "/work";
        ASSERT_EQ(0, mount("overlay", target.c_str(), "overlay", 0, options.c_str())) << target;
    }
    // target shows an empty folder of ours; its host-side path is returned.
    std::string EmptyOver(const std::string& target) {
        EXPECT_TRUE(Outside(target)) << "the test's own folder " << root_.Path() << " lies under " << target;
        std::string folder = NewFolder();
        EXPECT_EQ(0, mount(folder.c_str(), target.c_str(), nullptr, MS_BIND, nullptr)) << target;
        return folder;
    }
    // /dev with only null, zero and the links a test makes.
    void OwnDev() {
        ASSERT_TRUE(Outside("/dev"));
        std::string keep = NewFolder();
        EXPECT_EQ(0, mount("/dev", keep.c_str(), nullptr, MS_BIND | MS_REC, nullptr));
        EXPECT_EQ(0, mount("tmpfs", "/dev", "tmpfs", 0, "mode=0755"));
        for (const char* node : {"null", "zero"}) {
            std::string path = std::string("/dev/") + node;
            EXPECT_TRUE(WriteFile(path, ""));
            EXPECT_EQ(0, mount((keep + "/" + node).c_str(), path.c_str(), nullptr, MS_BIND, nullptr));
        }
    }

    // The recording stand-in at tool_path (whose folder is an overlay or one of ours).
    // It must run and record before the test goes on: a stand-in that silently does nothing
    // would let every call look like a success.
    void StandIn(const std::string& tool_path) {
        ASSERT_FALSE(standin_script_.empty());
        unlink(tool_path.c_str());  // a link (pvdisplay -> lvm) is replaced, not written through
        ASSERT_TRUE(WriteFile(tool_path, standin_script_, 0755)) << tool_path;
        ASSERT_EQ(standin_script_, ReadFile(tool_path)) << tool_path;
        std::string name = tool_path.substr(tool_path.rfind('/') + 1);
        std::string probe = StandinDir() + "/" + name + ".probe";
        unlink(probe.c_str());
        CommandResult run = RunArgv({"env", "ZV_STANDIN_PROBE=1", tool_path, "probe"});
        ASSERT_EQ(0, run.exit_code) << tool_path << ": " << run.err;
        ASSERT_EQ("[\"probe\"]\n", ReadFile(probe)) << tool_path << " does not record";
        unlink(probe.c_str());
    }
    // A stand-in that records and then runs the real tool.
    void Recorder(const std::string& tool_path) {
        std::string name = tool_path.substr(tool_path.rfind('/') + 1);
        ASSERT_EQ(0, RunArgv({"cp", tool_path, StandinDir() + "/" + name + ".real"}).exit_code);
        StandIn(tool_path);
    }
    // Answers of a stand-in: a JSON list of {"has", "out", "rc", "times"}.
    void Answers(const std::string& tool, const std::string& json) {
        ASSERT_TRUE(WriteFile(StandinDir() + "/" + tool + ".json", json));
    }
    std::vector<Argv> Calls(const std::string& tool) const {
        std::vector<Argv> calls;
        std::istringstream in(ReadFile(StandinDir() + "/" + tool + ".calls"));
        std::string line;
        while (std::getline(in, line)) {
            Json::Value value;
            Json::CharReaderBuilder builder;
            std::string errors;
            std::istringstream one(line);
            EXPECT_TRUE(Json::parseFromStream(builder, one, &value, &errors)) << line;
            Argv argv;
            for (const auto& arg : value) {
                argv.push_back(arg.asString());
            }
            calls.push_back(argv);
        }
        return calls;
    }
    void ClearCalls(const std::string& tool) const { unlink((StandinDir() + "/" + tool + ".calls").c_str()); }

    std::string NewFolder() {
        std::string folder = root_.File("f" + std::to_string(folders_++));
        mkdir(folder.c_str(), 0755);
        return folder;
    }

private:
    // Where the tests of this kind put masks; the test's own folder lies outside all of them.
    static std::string RootBase() {
        std::string base = ScratchBaseOutside({"/tmp", "/run", "/dev", "/etc", "/usr", "/sys", "/opt", "/var/lib"});
        return base.empty() ? "/var/tmp" : base;
    }
    // True when the test's own folder is not target or below it (a mask there would hide it).
    bool Outside(const std::string& target) const { return OutsideAll(root_.Path(), {target}); }

    TempDir root_{RootBase()};
    std::string standin_script_;
    int original_ns_ = -1;
    int folders_ = 0;
};

// ZvStorageUtil on a clock of the test's: each wait moves it on at once, and on_sleep runs
// meanwhile (the "kernel" of a fixture acts while the caller waits).
class TestClockStorageUtil : public ZvStorageUtil {
public:
    long now = 1000000;
    long slept = 0;
    int sleeps = 0;
    // Readings handed out first, one per call, before the running clock is used.
    std::vector<long> readings;
    std::function<void()> on_sleep;

protected:
    void Sleep(unsigned int seconds) override {
        now += seconds;
        slept += seconds;
        ++sleeps;
        if (on_sleep) {
            on_sleep();
        }
    }
    long NowSeconds() override {
        if (!readings.empty()) {
            long value = readings.front();
            readings.erase(readings.begin());
            return value;
        }
        return now;
    }
};

}  // namespace zvtest

#endif
