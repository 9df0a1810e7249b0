// The wrappers run against recording stand-ins of the LVM tools: this machine has no
// device-mapper. The test process enters a private mount namespace and the stand-in is bound over
// /usr/sbin/lvm, which every lv* name (/sbin/lvdisplay, /sbin/lvcreate, lvchange on PATH, ...)
// resolves to.
#include "zv_common/zv_lvm_operation.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <json/json.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <sstream>

#include "support/zv_lvm_standin.h"
#include "support/zv_standin_calls.h"
#include "support/zv_test_support.h"
#include "zv_common/zv_log.h"
#include "zv_common/vm_server_error.h"

namespace {

using Argv = std::vector<std::string>;

// Set once by SetUpTestSuite and null before that. It is global because the static Log() reads it.
zvtest::TempDir* g_log_dir = nullptr;

class LvmOperationTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // If the bind fails the setup returns here, before the logger or PATH is touched.
        ASSERT_NO_FATAL_FAILURE(zvtest::LvmStandin::BindInThisProcess());
        // Close-on-exec applies to null_fd alone. dup2 clears that flag on descriptor 0, so the
        // tools do inherit the empty input.
        int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
        dup2(null_fd, 0);  // like the daemon: nobody answers a tool's prompt
        close(null_fd);
        setenv("PATH", "/usr/sbin:/usr/bin:/sbin:/bin", 1);
        static zvtest::TempDir log_dir;  // the program's to its end, removed at exit
        g_log_dir = &log_dir;
        // Runs in the background so failure lines go only to the file that Log() reads. The
        // describer is allocated and not deleted here, so it outlives the tests that log through
        // it.
        ZvLog::GetLogger()->Init("lvmtest", g_log_dir->Path(), new VmServerError(), true, 7, "debug");
    }

    void SetUp() override {
        setenv("LVM_STANDIN_DIR", dir_.Path().c_str(), 1);
        // The default volumes: lv1 is active and opened twice, lv2 is inactive. The '<' in the
        // size of lv1 marks a rounded value, which the snapshot test relies on.
        SetState(R"([{"vg":"vg0","name":"lv1","size":"<19.53 GiB","active":true,"open":2},
                     {"vg":"vg0","name":"lv2","size":"150.00 GiB","active":false}])");
    }

    void SetState(const std::string& json) { ASSERT_TRUE(zvtest::WriteFile(dir_.File("state.json"), json)); }
    // One exit code per line, used up run by run: "5\n0" fails once and then succeeds, while a
    // lone "5" serves every run. The position is kept in the tool's .rc.count file, which must be
    // removed to start the list again.
    void ForceExit(const std::string& tool, const std::string& codes) {
        ASSERT_TRUE(zvtest::WriteFile(dir_.File(tool + ".rc"), codes));
    }

    std::vector<Argv> Calls() { return zvtest::ReadStandinCalls(dir_.File("calls")); }
    // A missing file is fine, so it can be called before anything has run.
    void ClearCalls() { unlink(dir_.File("calls").c_str()); }

    // The logger writes into a folder below its root, so both depths are read and the complaints
    // of cat are dropped. The log grows over the whole suite, so search for a text that only the
    // current test can cause, or compare with an earlier copy.
    static std::string Log() {
        return zvtest::RunShell("cat " + g_log_dir->Path() + "/*/* " + g_log_dir->Path() + "/* 2>/dev/null").out;
    }

    zvtest::TempDir dir_;
};

// Tools on PATH are compared by name, the fixed-path ones by the full path they were run by.
std::string Tool(const std::string& invoked) {
    if (invoked.find("/sbin/lvcreate") == 0 || invoked.find("/sbin/lvdisplay") == 0 ||
        invoked.find("/sbin/lvs") == 0 || invoked.find("/usr/sbin/lvdisplay") == 0) {
        return invoked;
    }
    // "/usr/sbin/lvchange" becomes "lvchange". Without a slash rfind gives npos, npos + 1 wraps to
    // 0 and the name stays whole.
    return invoked.substr(invoked.rfind('/') + 1);
}

// Works on its own copy and needs at least one element, since argv[0] is read unchecked.
Argv Normalised(Argv argv) {
    argv[0] = Tool(argv[0]);
    return argv;
}

TEST_F(LvmOperationTest, StateChangingCommandsReachTheToolsAsExactArgumentVectors) {
    // The second name holds a blank and a quote, which a careless command line would split or
    // leave unbalanced.
    SetState(R"([{"vg":"vg0","name":"lv1","size":"1.00 GiB","active":true,"open":0},
                 {"vg":"vg0","name":"my lv'x","size":"1.00 GiB","active":true,"open":0}])");
    // Written the way a shell user would type it. The outer quotes must go, the filter must arrive
    // as one argument with its inner quotes, and the two words behind it must become two further
    // arguments.
    const std::string config = "'devices { filter = [ \"a|^/dev/sdb$|\", \"r|.*|\" ] }' --autobackup n";
    // call runs one wrapper and expected is the full argument vector of the single tool run it may
    // cause. An empty config adds no --config at all, and sizes are passed in bytes: 21474836480
    // (20 GiB) becomes "21474836480B".
    struct Case {
        std::function<int()> call;
        Argv expected;
    } cases[] = {
        {[] { return ZvLvmOperation::ZvActiveLV("vg0/lv1"); }, {"lvchange", "-a", "y", "vg0/lv1"}},
        {[] { return ZvLvmOperation::ZvDeActiveLV("/dev/vg0/lv1"); }, {"lvchange", "-a", "n", "/dev/vg0/lv1"}},
        {[] { return ZvLvmOperation::ForceActiveLv("vg0/lv1"); }, {"lvchange", "-f", "-a", "y", "-y", "vg0/lv1"}},
        {[] { return ZvLvmOperation::ForceDeactiveLv("vg0/lv1"); }, {"lvchange", "-f", "-a", "n", "-y", "vg0/lv1"}},
        {[] { return ZvLvmOperation::ZvActiveLVWithShareLock("vg0/lv1"); }, {"lvchange", "-asy", "vg0/lv1"}},
        {[] { return ZvLvmOperation::ZvActiveLVWithShareLockIgnoreSkip("vg0/lv1"); },
         {"lvchange", "-asy", "-K", "vg0/lv1"}},
        {[] { return ZvLvmOperation::ZvActiveLV("vg0/my lv'x"); }, {"lvchange", "-a", "y", "vg0/my lv'x"}},
        {[] { return ZvLvmOperation::ZvActiveLVWithConfig("vg0/lv1", ""); }, {"lvchange", "-ay", "vg0/lv1"}},
        {[&] { return ZvLvmOperation::ZvActiveLVWithConfig("vg0/lv1", config); },
         {"lvchange", "-ay", "vg0/lv1", "--config", "devices { filter = [ \"a|^/dev/sdb$|\", \"r|.*|\" ] }",
          "--autobackup", "n"}},
        {[&] { return ZvLvmOperation::ZvDeActiveLVWithConfig("vg0/lv1", config); },
         {"lvchange", "-an", "vg0/lv1", "--config", "devices { filter = [ \"a|^/dev/sdb$|\", \"r|.*|\" ] }",
          "--autobackup", "n"}},
        {[] { return ZvLvmOperation::ZvChangeLVSize("vg0/lv1", 21474836480ULL); },
         {"lvextend", "-L", "21474836480B", "vg0/lv1"}},
        {[] { return ZvLvmOperation::ZvChangeLVSizeWithConfig("vg0/my lv'x", 4096, "'global {}'"); },
         {"lvextend", "-L", "4096B", "vg0/my lv'x", "--config", "global {}"}},
        {[] { return ZvLvmOperation::ZvUpdateLvmetadCache(); }, {"lvscan", "--cache"}},
        {[] { return ZvLvmOperation::ZvUpdateVgCache(); }, {"lvscan", "--cache"}},
        {[] { return ZvLvmOperation::ZvUpdateVgCacheWithConfig("'global {}'"); },
         {"lvscan", "--cache", "--config", "global {}"}},
    };
    for (const auto& c : cases) {
        // Cleared for each row, so the count of one below also shows that a wrapper runs no
        // additional tool.
        ClearCalls();
        EXPECT_EQ(0, c.call()) << c.expected[1];
        auto calls = Calls();
        ASSERT_EQ(1u, calls.size()) << c.expected[1];
        EXPECT_EQ(c.expected, Normalised(calls[0]));
    }
}

TEST_F(LvmOperationTest, EmptyOrOptionLikeNamesAreRefusedWithoutRunningAnything) {
    std::string text;
    bool flag = false;
    int count = 0;
    // An empty name, or one starting with a dash, which a tool would take for an option. The
    // answer is 4, distinct from the 1 of a failed tool.
    for (const std::string& bad : {std::string(), std::string("-ay"), std::string("--config=x")}) {
        EXPECT_EQ(4, ZvLvmOperation::ZvActiveLV(bad));
        EXPECT_EQ(4, ZvLvmOperation::ZvDeActiveLVWithConfig(bad, ""));
        EXPECT_EQ(4, ZvLvmOperation::ZvChangeLVSize(bad, 4096));
        EXPECT_EQ(4, ZvLvmOperation::CheckLvmOpenTimesAndStatus(bad, &count, &flag));
        EXPECT_EQ(4, ZvLvmOperation::GetLvSizeStr(bad, &text));
        EXPECT_EQ(4, ZvLvmOperation::ScanLvFullPathByName(bad, &text));
        EXPECT_EQ(4, ZvLvmOperation::GetVGNameByLvName(bad, &text));
        EXPECT_EQ(4, ZvLvmOperation::GetLvSnapshotParent(bad, &text));
        EXPECT_EQ(4, ZvLvmOperation::GetLvOrigin(bad, &text));
        EXPECT_EQ(4, ZvLvmOperation::CheckLvExistOrNot(bad, &flag));
        EXPECT_EQ(4, ZvLvmOperation::CreateLvSnapshot(bad, "snap"));
        // The name of the new snapshot is held to the same rule as the path of its origin.
        EXPECT_EQ(4, ZvLvmOperation::CreateLvSnapshot("/dev/vg0/lv1", bad));
        EXPECT_EQ(4, ZvLvmOperation::DeleteLvSnapshot(bad));
    }
    // A size of zero and null result pointers are refused with the same code, even when the volume
    // name is good.
    EXPECT_EQ(4, ZvLvmOperation::ZvChangeLVSize("vg0/lv1", 0));
    EXPECT_EQ(4, ZvLvmOperation::CheckLvmOpenTimesAndStatus("vg0/lv1", nullptr, &flag));
    EXPECT_EQ(4, ZvLvmOperation::ScanLvFullPathByName("lv1", nullptr));
    // Looked at last, so it covers every call above: the refusals happen before a tool is started.
    EXPECT_TRUE(Calls().empty());
}

TEST_F(LvmOperationTest, FailingToolsGiveOneAndLogTheRawWaitStatus) {
    ForceExit("lvchange", "5");
    EXPECT_EQ(1, ZvLvmOperation::ZvActiveLV("vg0/lv1"));
    // The log shows the wait status, which holds the exit code in its upper byte: 5 * 256 = 1280,
    // and 3 * 256 = 768 for lvscan below.
    EXPECT_NE(std::string::npos, Log().find("lvm change error, ret:1280"));
    ForceExit("lvextend", "5");
    EXPECT_EQ(1, ZvLvmOperation::ZvChangeLVSize("vg0/lv1", 8192));
    EXPECT_NE(std::string::npos, Log().find("lvextend size error, ret:1280"));
    // A tool refusing the wrapper's own argument shape fails the same way.
    EXPECT_EQ(1, ZvLvmOperation::ZvActiveLV("vg0/nosuchlv"));
    // The refresh is best effort.
    ForceExit("lvscan", "3");
    // The failure is logged but the answer is still 0, so callers cannot learn from the return
    // value that the refresh failed.
    EXPECT_EQ(0, ZvLvmOperation::ZvUpdateLvmetadCache());
    EXPECT_NE(std::string::npos, Log().find("do lvscan to update to the lvmetad cache error, ret: 768"));
}

// A query tool that fails gives its code: never "no such volume", "not active" or an empty name.
TEST_F(LvmOperationTest, FailingQueryToolsAnswerTheirCodeNotAnAnswer) {
    struct Case {
        const char* tool;
        const char* what;
        std::function<int()> call;
    };
    // Marker values that no query would produce. They must still be there after the failures,
    // because a failing query may not touch its result.
    std::string text = "kept";
    bool flag = true;
    int count = -7;
    const Case cases[] = {
        {"lvdisplay", "exists", [&] { return ZvLvmOperation::CheckLvExistOrNot("lv1", &flag); }},
        {"lvdisplay", "exists/config",
         [&] { return ZvLvmOperation::CheckLvExistOrNotWithConfig("lv1", "'global {}'", &flag); }},
        {"lvdisplay", "open count", [&] { return ZvLvmOperation::CheckLvmOpenTimesAndStatus("vg0/lv1", &count, &flag); }},
        {"lvdisplay", "size", [&] { return ZvLvmOperation::GetLvSizeStr("vg0/lv1", &text); }},
        {"lvdisplay", "path", [&] { return ZvLvmOperation::ScanLvFullPathByName("lv1", &text); }},
        {"lvs", "vg", [&] { return ZvLvmOperation::GetVGNameByLvName("lv1", &text); }},
        {"lvs", "origin", [&] { return ZvLvmOperation::GetLvSnapshotParent("lv1", &text); }},
    };
    for (const Case& c : cases) {
        // Several rows use the same tool, so the position in its code list is reset before each
        // run.
        unlink(dir_.File(std::string(c.tool) + ".rc.count").c_str());
        ForceExit(c.tool, "5");
        EXPECT_EQ(1, c.call()) << c.what;
        // Without its .rc file the tool works normally again, which the queries at the end of the
        // test depend on.
        unlink(dir_.File(std::string(c.tool) + ".rc").c_str());
    }
    EXPECT_EQ("kept", text);
    EXPECT_EQ(-7, count);
    EXPECT_NE(std::string::npos, Log().find("do cmd: lvdisplay failed, exit status: 1280"));
    // A volume the tool does not know is not an inactive one.
    flag = true;
    // The tool itself works here but does not know the volume, and that too gives 1 with the count
    // left alone.
    EXPECT_EQ(1, ZvLvmOperation::CheckLvmOpenTimesAndStatus("vg0/nosuchlv", &count, &flag));
    EXPECT_EQ(-7, count);
    // The same queries answer again once the tools work.
    EXPECT_EQ(0, ZvLvmOperation::CheckLvExistOrNot("lv1", &flag));
    EXPECT_TRUE(flag);
    EXPECT_EQ(0, ZvLvmOperation::GetVGNameByLvName("lv1", &text));
    EXPECT_EQ("vg0", text);
}

TEST_F(LvmOperationTest, SizeTextsFollowTheHalvingRuleAndTakeLvm203RoundedSizes) {
    // reported is the size as lvdisplay prints it, size_text what the wrapper makes of it. A
    // leading '<' and the blank are dropped. GiB sizes of 101 and more are halved in whole
    // numbers: 101.00 gives 50 and 150.50 gives 75. 100.99 GiB stays as it is, and so do the TiB
    // and MiB rows.
    struct Case {
        const char* reported;
        const char* size_text;
    } cases[] = {
        {"150.00 GiB", "75GiB"},   {"101.00 GiB", "50GiB"},    {"100.99 GiB", "100.99GiB"},
        {"2.00 TiB", "2.00TiB"},   {"512.00 MiB", "512.00MiB"}, {"10.00 GiB", "10.00GiB"},
        {"<19.53 GiB", "19.53GiB"}, {"<150.50 GiB", "75GiB"},   {"<1.82 TiB", "1.82TiB"},
    };
    for (const auto& c : cases) {
        SetState(std::string(R"([{"vg":"vg0","name":"lv1","active":true,"open":0,"size":")") + c.reported +
                 "\"}]");
        ClearCalls();
        std::string text;
        EXPECT_EQ(0, ZvLvmOperation::GetLvSizeStr("/dev/vg0/lv1", &text)) << c.reported;
        EXPECT_EQ(c.size_text, text) << c.reported;
        // One query, restricted to the volume asked for.
        EXPECT_EQ((std::vector<Argv>{{"/sbin/lvdisplay", "/dev/vg0/lv1"}}), Calls());
    }
    // An unknown volume gives 1 and leaves the caller's text as it was.
    std::string text = "kept";
    EXPECT_EQ(1, ZvLvmOperation::GetLvSizeStr("/dev/vg0/gone", &text));
    EXPECT_EQ("kept", text);
}

TEST_F(LvmOperationTest, SnapshotOfARoundedSizeIsCreatedReadOnlyAndRemovedAgain) {
    ASSERT_EQ(0, ZvLvmOperation::CreateLvSnapshot("/dev/vg0/lv1", "lv1-snap"));
    auto calls = Calls();
    // Two runs: the size of the origin is asked first, because lvcreate needs it for -L. The
    // "<19.53 GiB" of the default state must arrive as "19.53GiB", without the '<'.
    ASSERT_EQ(2u, calls.size());
    EXPECT_EQ((Argv{"/sbin/lvdisplay", "/dev/vg0/lv1"}), calls[0]);
    EXPECT_EQ((Argv{"/sbin/lvcreate", "-L", "19.53GiB", "-n", "lv1-snap", "-s", "-p", "r", "/dev/vg0/lv1"}),
              calls[1]);

    std::string parent;
    // The parent comes back as a full device path although the snapshot was given by its bare
    // name.
    EXPECT_EQ(0, ZvLvmOperation::GetLvSnapshotParent("lv1-snap", &parent));
    EXPECT_EQ("/dev/vg0/lv1", parent);

    // The new snapshot is active: lvremove must not stop at its confirmation prompt.
    ClearCalls();
    EXPECT_EQ(0, ZvLvmOperation::DeleteLvSnapshot("/dev/vg0/lv1-snap"));
    calls = Calls();
    ASSERT_EQ(1u, calls.size());
    EXPECT_EQ((Argv{"lvremove", "-f", "/dev/vg0/lv1-snap"}), Normalised(calls[0]));
    // After the removal the lookup finds no such snapshot and gives 1.
    EXPECT_EQ(1, ZvLvmOperation::GetLvSnapshotParent("lv1-snap", &parent));

    ForceExit("lvcreate", "5");
    EXPECT_EQ(1, ZvLvmOperation::CreateLvSnapshot("/dev/vg0/lv1", "lv1-snap2"));
    // The logged command shows its values in quotes, unlike the argument vector that the tool
    // receives.
    EXPECT_NE(std::string::npos, Log().find("do command /sbin/lvcreate -L '19.53GiB' -n 'lv1-snap2'"));
    EXPECT_EQ(1, ZvLvmOperation::CreateLvSnapshot("/dev/vg0/missing", "s"));
}

// A volume path from a request reaches the failure lines of its command escaped: a line break
// in it never starts a line of its own.
TEST_F(LvmOperationTest, FailureLinesShowAVolumeNameOnOneLine) {
    int count = -7;
    bool active = true;
    std::string text;
    // Needed only for the third call, whose origin exists. The first two fail by themselves
    // because the state holds no such volumes.
    ForceExit("lvcreate", "5");
    const std::function<int()> calls[] = {
        [&] { return ZvLvmOperation::CheckLvmOpenTimesAndStatus("/dev/vg0/a\nforged open line", &count, &active); },
        [&] { return ZvLvmOperation::GetLvSizeStr("/dev/vg0/b\nforged size line", &text); },
        [&] { return ZvLvmOperation::CreateLvSnapshot("/dev/vg0/lv1", "c\nforged snapshot line"); },
    };
    for (const auto& call : calls) {
        EXPECT_NE(0, call());
    }
    const std::string log = Log();
    for (const char* name : {"a", "b", "c"}) {
        SCOPED_TRACE(name);
        // Both forms are searched: the raw line break must be absent and the escaped one present,
        // so a failure that logged nothing at all would not pass.
        const std::string forged = std::string(name) + "\nforged";
        EXPECT_EQ(std::string::npos, log.find(forged)) << log;
        EXPECT_NE(std::string::npos, log.find(std::string(name) + "\\x0aforged")) << log;
    }
}

TEST_F(LvmOperationTest, RemovalThatKeepsFailingIsTriedFiveTimesAndReported) {
    ForceExit("lvremove", "5");
    // The log already holds lines of other tests, so only what is added after this length is
    // counted.
    std::string before = Log();
    EXPECT_EQ(1, ZvLvmOperation::DeleteLvSnapshot("/dev/vg0/lv1"));
    EXPECT_EQ(5u, Calls().size());
    std::string added = Log().substr(before.size());
    size_t warns = 0;
    // Each search starts one character behind the last hit, so each warning is counted once. Five
    // runs must leave five warnings.
    for (size_t pos = added.find("do command lvremove -f '/dev/vg0/lv1' error"); pos != std::string::npos;
         pos = added.find("do command lvremove -f '/dev/vg0/lv1' error", pos + 1)) {
        ++warns;
    }
    EXPECT_EQ(5u, warns);

    // A later attempt that succeeds ends the retries.
    ForceExit("lvremove", "5\n0");
    // The five runs above moved the position in the code list; removing it makes the "5" of the
    // new list apply first.
    unlink(dir_.File("lvremove.rc.count").c_str());
    ClearCalls();
    EXPECT_EQ(0, ZvLvmOperation::DeleteLvSnapshot("/dev/vg0/lv1"));
    // One failure and one success, and no further attempt after that.
    EXPECT_EQ(2u, Calls().size());
}

TEST_F(LvmOperationTest, LookupsMatchWholeNamesOnly) {
    // The decoys come before lv1 and contain its name: "lv10" as a longer name, "xlv1" with a
    // letter in front. A search for part of a name would answer with the wrong group.
    SetState(R"([{"vg":"vg9","name":"lv10","size":"1.00 GiB","active":true,"open":0},
                 {"vg":"vg8","name":"xlv1","size":"1.00 GiB","active":false},
                 {"vg":"vg0","name":"lv1","size":"1.00 GiB","active":true,"open":1},
                 {"vg":"vg9","name":"snap10","size":"1.00 GiB","active":true,"open":0,"origin":"lv10"}])");
    std::string text;
    EXPECT_EQ(0, ZvLvmOperation::ScanLvFullPathByName("lv1", &text));
    EXPECT_EQ("/dev/vg0/lv1", text);
    EXPECT_EQ(0, ZvLvmOperation::ScanLvFullPathByNameWithConfig("lv10", "'global {}'", &text));
    EXPECT_EQ("/dev/vg9/lv10", text);
    EXPECT_EQ(1, ZvLvmOperation::ScanLvFullPathByName("lv", &text));
    // Read as a pattern, "lv1." would match lv10; names are compared literally.
    EXPECT_EQ(1, ZvLvmOperation::ScanLvFullPathByName("lv1.", &text));
    EXPECT_EQ(0, ZvLvmOperation::GetVGNameByLvName("lv1", &text));
    EXPECT_EQ("vg0", text);
    EXPECT_EQ(1, ZvLvmOperation::GetVGNameByLvName("v", &text));
    // "snap1" is only the beginning of snap10 and must not find it.
    EXPECT_EQ(1, ZvLvmOperation::GetLvSnapshotParent("snap1", &text));
    EXPECT_NE(std::string::npos, Log().find("can't get the snapshot base lv name, snapshot_name: snap1"));
    EXPECT_EQ(1, ZvLvmOperation::GetLvSnapshotParent("lv10", &text));  // not a snapshot
    EXPECT_EQ(0, ZvLvmOperation::GetLvSnapshotParent("snap10", &text));
    EXPECT_EQ("/dev/vg9/lv10", text);

    bool exists = true;
    // Here a missing volume is a valid answer: 0 with exists set to false, where the path lookup
    // gives 1.
    EXPECT_EQ(0, ZvLvmOperation::CheckLvExistOrNot("lv", &exists));
    EXPECT_FALSE(exists);
    EXPECT_EQ(0, ZvLvmOperation::CheckLvExistOrNotWithConfig("xlv1", "'global {}'", &exists));
    EXPECT_TRUE(exists);

    // The origin of one LV, by volume group and name: a snapshot has one, an origin none.
    EXPECT_EQ(0, ZvLvmOperation::GetLvOrigin("/dev/vg9/snap10", &text));
    EXPECT_EQ("/dev/vg9/lv10", text);
    // A volume without an origin is a success with an empty text, so the earlier result must be
    // cleared. GetLvSnapshotParent gives 1 for the same volume.
    EXPECT_EQ(0, ZvLvmOperation::GetLvOrigin("/dev/vg9/lv10", &text));
    EXPECT_EQ("", text);
    EXPECT_EQ(1, ZvLvmOperation::GetLvOrigin("/dev/vg0/snap10", &text));  // the name in another group
    EXPECT_EQ(1, ZvLvmOperation::GetLvOrigin("/dev/vg9/snap1", &text));
    // A bare name without its volume group is refused as a bad argument, since this lookup needs
    // both.
    EXPECT_EQ(4, ZvLvmOperation::GetLvOrigin("snap10", &text));

    // The positions follow the order of the lookups above: call 4 is the first GetVGNameByLvName.
    // A lookup put in before it shifts the index.
    auto calls = Calls();
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ((Argv{"/sbin/lvdisplay"}), calls[0]);
    EXPECT_EQ((Argv{"/usr/sbin/lvdisplay", "--config", "global {}"}), calls[1]);
    EXPECT_EQ((Argv{"/sbin/lvs", "--noheadings", "-o", "lv_name,vg_name"}), calls[4]);
}

TEST_F(LvmOperationTest, OpenCountComesFromTheOpenLineOnly) {
    SetState(R"([{"vg":"vg0","name":"lv1","size":"1.00 GiB","active":true,"open":2},
                 {"vg":"vg0","name":"openstack-vol","size":"1.00 GiB","active":false}])");
    // Start values opposite to the expected ones, so a query that sets nothing cannot pass.
    int count = -7;
    bool active = false;
    EXPECT_EQ(0, ZvLvmOperation::CheckLvmOpenTimesAndStatus("/dev/vg0/lv1", &count, &active));
    EXPECT_TRUE(active);
    EXPECT_EQ(2, count);
    // An inactive LV whose name holds "open" stays inactive, its count untouched.
    count = -7;
    active = true;
    EXPECT_EQ(0, ZvLvmOperation::CheckLvmOpenTimesAndStatusWithConfig("/dev/vg0/openstack-vol", "'global {}'",
                                                                      &count, &active));
    EXPECT_FALSE(active);
    EXPECT_EQ(-7, count);
    auto calls = Calls();
    // One lvdisplay run answers both the status and the open count.
    ASSERT_EQ(2u, calls.size());
    EXPECT_EQ((Argv{"/usr/sbin/lvdisplay", "/dev/vg0/lv1"}), calls[0]);
    EXPECT_EQ((Argv{"/usr/sbin/lvdisplay", "/dev/vg0/openstack-vol", "--config", "global {}"}), calls[1]);
}

TEST_F(LvmOperationTest, ControlLvActivatesAndReleasesThroughTheStatus) {
    // No device node can appear here, so an activated LV reports 95, and the activation is
    // given back.
    EXPECT_EQ(95, ZvLvmOperation::OpenControlLv("/dev/vg0/lv2"));
    auto calls = Calls();
    // Runs 1 and 3 are the activation and its undoing. A failed open must leave the volume as
    // inactive as it found it.
    ASSERT_EQ(4u, calls.size());
    EXPECT_EQ((Argv{"lvchange", "-a", "y", "/dev/vg0/lv2"}), Normalised(calls[1]));
    EXPECT_EQ((Argv{"lvchange", "-a", "n", "/dev/vg0/lv2"}), Normalised(calls[3]));

    // A close without an open here: the volume was not activated by this process and stays so.
    SetState(R"([{"vg":"vg0","name":"lv1","size":"1.00 GiB","active":true,"open":0}])");
    ClearCalls();
    EXPECT_EQ(0, ZvLvmOperation::CloseControlLv("/dev/vg0/lv1"));
    calls = Calls();
    // Only the status was asked; an lvchange here would switch off a volume that somebody else
    // activated.
    ASSERT_EQ(1u, calls.size());
    EXPECT_EQ((Argv{"/usr/sbin/lvdisplay", "/dev/vg0/lv1"}), calls[0]);
    // The same close with the volume still opened once: again success, and again a single run.
    SetState(R"([{"vg":"vg0","name":"lv1","size":"1.00 GiB","active":true,"open":1}])");
    ClearCalls();
    EXPECT_EQ(0, ZvLvmOperation::CloseControlLv("/dev/vg0/lv1"));
    EXPECT_EQ(1u, Calls().size());
}

}  // namespace
