// The FusionStorage members of FusionComputeDiskDriver, run by the driver probe inside a private
// mount and PID namespace whose /etc/backup_system is a sandbox folder, against the recording
// stand-ins of vbs_cli and dsware_insight and a dummy VBS agent process.
#include <gtest/gtest.h>
#include <json/json.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>

#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/zv_dsware_standin.h"
#include "support/zv_test_support.h"

namespace {

using Calls = std::vector<std::vector<std::string>>;

const char* const kTask = "task1";
const char* const kVm = "vm-01";
const char* const kVolume = "vol_data";
const char* const kBitmap = "vol_bitmap";

// The argument list a vbs_cli call is expected to leave in the recording; tests compare it word by
// word with tools.Calls().
std::vector<std::string> Vbs(const std::string& command, const std::string& name) {
    return {"vbs_cli", "-c", command, "-v", name};
}

// The mask drops the file-type bits and keeps the permission bits, so a plain file gives 0600
// rather than 0100600. A path that can't be read gives -1, which equals no expected mode.
int ModeOf(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

// stat follows symbolic links, so a link whose target is gone counts as absent.
bool Exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// Each test gets its own sandbox and its own recording tools. Expected calls and answers are set
// up in the test process, the driver runs in the probe, and the two meet only through sandbox
// files and the printed JSON.
class FusionComputeDriverTest : public ::testing::Test {
protected:
    // tools keeps hold of box's address, so box must be declared before tools: it is then built
    // first and destroyed last.
    FusionComputeDriverTest() : tools(&box) {}

    // The open parameters every run gets unless a test names its own.
    std::vector<std::string> Fields() const {
        // The order matters, because tests replace entries by index: 2 is the volume, 3 the bitmap
        // volume and 6 the operation.
        return {std::string("task=") + kTask, std::string("vm=") + kVm, std::string("volume=") + kVolume,
                std::string("bitmap=") + kBitmap, "snap=snap_7", "depend=snap_6", "op=cal_full_bitmap"};
    }

    // Runs the probe with fields and ":"-separated commands; the JSON it printed.
    Json::Value Probe(const std::vector<std::string>& args, bool with_agent = false) {
        // --fork makes the probe side a child inside the new PID namespace, --mount-proc gives
        // that namespace its own /proc, so the agent search sees this run's processes alone, and
        // --kill-child ends the child if unshare dies.
        std::vector<std::string> argv = {"unshare", "--pid", "--fork", "--kill-child", "--mount-proc", "--", "env",
                                         "PATH=" + tools.PathValue(),
                                         "DSWARE_AGENT=" + (with_agent ? tools.AgentSpec() + agents_ : std::string()),
                                         std::string(ZV_PROBE_DIR) + "/fusion_compute_disk_driver_probe",
                                         box.Root() + "/log"};
        argv.insert(argv.end(), args.begin(), args.end());
        zvtest::CommandResult r = box.Run(argv);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        // Parsing starts at the first brace, which drops text printed earlier, such as the
        // "locked" of a hold. Without any brace the whole output is kept.
        std::string last = r.out.substr(r.out.rfind('{') == std::string::npos ? 0 : r.out.find('{'));
        Json::Value v;
        // jsoncpp's stream operator throws on text that isn't JSON, so a probe that printed no
        // result ends the test here.
        std::istringstream in(last);
        in >> v;
        return v;
    }

    // One command with the default fields: its result object.
    Json::Value One(const std::vector<std::string>& command, bool with_agent = false) {
        // Builds the arguments as fields, ":", command, so the result is always at index 0. The
        // whole answer is kept in last_ for the pauses.
        std::vector<std::string> args = Fields();
        args.push_back(":");
        args.insert(args.end(), command.begin(), command.end());
        last_ = Probe(args, with_agent);
        return last_["results"][0];
    }

    // Further processes beside the agent (";EXE CONFIG" pairs), for the runs with an agent.
    std::string agents_;

    // Reads last_, so it speaks of the latest run stored there. A bare Probe call stores nothing;
    // tests that need its pauses assign last_ themselves.
    std::vector<unsigned> LastPauses() const {
        std::vector<unsigned> p;
        for (const auto& s : last_["pauses"]) {
            p.push_back(s.asUInt());
        }
        return p;
    }

    std::string Log() const {
        // A log that does not exist reads as an empty string, because the shell's complaint is
        // discarded.
        zvtest::CommandResult r = zvtest::RunShell("cat " + box.Root() + "/log/ostrand/*.log 2>/dev/null");
        return r.out;
    }

    std::string Record(bool bitmap) const {
        // Both records carry the data volume's name; the bitmap's differs only by its suffix. The
        // two names are mount/task1-vm-01-vol_data and mount/task1-vm-01-vol_data-diff.
        return tools.KvmPath(std::string("mount/") + kTask + "-" + kVm + "-" + kVolume + (bitmap ? "-diff" : ""));
    }
    // The sandbox's view of a path of the host's sandbox folder.
    std::string Inside(const std::string& host_path) const {
        return "/etc/backup_system" + host_path.substr(box.EtcDir().size());
    }

    // Writes both records as the driver does: the data volume attached here, its bitmap copy.
    void LeaveBothRecords() {
        // Three things must agree for a clean-up to have work: the attached volume, the copied
        // bitmap file and the records that name them. The driver itself writes the records, so
        // their format, name and path joined by a comma, is the one it later reads.
        tools.AddVolume(kVolume);
        std::string dev = tools.AttachHere(kVolume);
        zvtest::RunArgv({"mkdir", "-p", tools.KvmPath("volume")});
        zvtest::WriteFile(tools.KvmPath(std::string("volume/") + kBitmap), "bitmap bytes");
        // The record needs the path as the probe sees it, under /etc/backup_system, while the file
        // itself is written above through its host path.
        std::string copy = std::string("/etc/backup_system/fusion_compute_kvm/volume/") + kBitmap;
        std::vector<std::string> args = Fields();
        for (const auto& c : std::vector<std::vector<std::string>>{
                 {":", "save", std::string(kVolume) + "," + dev, "0"},
                 {":", "save", std::string(kBitmap) + "," + copy, "1"}}) {
            args.insert(args.end(), c.begin(), c.end());
        }
        Json::Value v = Probe(args);
        ASSERT_EQ(v["results"][0]["rc"].asInt(), 0);
        ASSERT_EQ(v["results"][1]["rc"].asInt(), 0);
        // Forgets the calls made during the setup, so that a test's expected list starts with its
        // own run.
        tools.ClearCalls();
    }

    // Declared before tools on purpose; see the constructor.
    zvtest::Sandbox box;
    zvtest::DswareStandin tools;
    Json::Value last_;
};

// ---- detach, delete and residual clean-up ----

TEST_F(FusionComputeDriverTest, DetachAndDeleteReadTheToolAnswer) {
    // One row per tool answer. The answers are queued in row order and one probe run issues the
    // commands in the same order, so row i, result i and call i belong together.
    struct Case {
        const char* command;  // probe command
        const char* tool;     // vbs_cli command
        const char* answer;
        int rc;
    };
    // Success takes a code and a description: "ret_code=0" alone fails. A detach also accepts
    // 50151404 and 50151601 as done, since the volume is then not attached here, while a delete
    // reports both as 5100. A blank first code or a further "=" in the description does no harm.
    const Case cases[] = {
        {"unmount", "detach", "ret_code=0\nret_desc=success\n", 0},
        {"unmount", "detach", "ret_code=50151404\nret_desc=not attached\n", 0},
        {"unmount", "detach", "ret_code=50151601\nret_desc=not on this host\n", 0},
        {"unmount", "detach", "ret_code=0\n", 5102},
        {"unmount", "detach", "", 5102},
        {"unmount", "detach", "no values at all\n", 5102},
        {"unmount", "detach", "ret_code=50159999\nret_desc=failed\n", 5102},
        {"unmount", "detach", "ret_code= \nret_code=0\nret_desc=a=b\n", 0},
        {"delete", "deletevolume", "ret_code=0\nret_desc=success\n", 0},
        {"delete", "deletevolume", "ret_code=50151404\nret_desc=not attached\n", 5100},
        {"delete", "deletevolume", "ret_code=50151601\nret_desc=x\n", 5100},
        {"delete", "deletevolume", "ret_code=0\n", 5100},
        {"delete", "deletevolume", "", 5100},
    };
    std::vector<std::string> args = Fields();
    for (const auto& c : cases) {
        tools.Script(std::string("vbs_cli ") + c.tool, c.answer);
        args.insert(args.end(), {":", c.command, "vol_a"});
    }
    Json::Value v = Probe(args);
    Calls calls = tools.Calls();
    // Stops the test on a different number of calls, because the loop below uses the call index to
    // read cases.
    ASSERT_EQ(calls.size(), sizeof(cases) / sizeof(cases[0]));
    for (size_t i = 0; i < calls.size(); ++i) {
        SCOPED_TRACE(cases[i].answer);
        EXPECT_EQ(v["results"][static_cast<int>(i)]["rc"].asInt(), cases[i].rc);
        EXPECT_EQ(calls[i], Vbs(cases[i].tool, "vol_a"));
    }
    // The logged error_info is the description from the answer, not its code.
    EXPECT_NE(Log().find("unmount dsware volume error, volume_name: vol_a, error_info: failed"), std::string::npos);
}

// An empty name or one that starts with "-" could be taken for an option of vbs_cli. All three
// commands must answer 4 for it, and the empty call list shows that the check comes before the
// tool is started.
TEST_F(FusionComputeDriverTest, VolumeNamesTheToolCouldMisreadAreRefused) {
    std::vector<std::string> args = Fields();
    for (const char* name : {"", "-v", "--help"}) {
        for (const char* command : {"unmount", "delete", "clean-bitmap"}) {
            args.insert(args.end(), {":", command, name});
        }
    }
    Json::Value v = Probe(args);
    for (const auto& r : v["results"]) {
        EXPECT_EQ(r["rc"].asInt(), 4) << r["cmd"].asString();
    }
    EXPECT_TRUE(tools.Calls().empty());
}

// The detach has to come first, and its failure has to stop the sequence: the second half expects
// 5102, a single call and a volume that still exists.
TEST_F(FusionComputeDriverTest, BitmapVolumeCleanUpDetachesThenDeletes) {
    tools.AddVolume("bm1");
    tools.AttachHere("bm1");
    EXPECT_EQ(One({"clean-bitmap", "bm1"})["rc"].asInt(), 0);
    EXPECT_EQ(tools.Calls(), (Calls{Vbs("detach", "bm1"), Vbs("deletevolume", "bm1")}));
    EXPECT_FALSE(tools.HasVolume("bm1"));

    // A volume whose detach failed is not deleted.
    tools.AddVolume("bm2");
    tools.ClearCalls();
    tools.Script("vbs_cli detach", "ret_code=50159999\nret_desc=busy\n");
    EXPECT_EQ(One({"clean-bitmap", "bm2"})["rc"].asInt(), 5102);
    EXPECT_EQ(tools.Calls(), (Calls{Vbs("detach", "bm2")}));
    EXPECT_TRUE(tools.HasVolume("bm2"));
}

// The second save is shorter than the first, 17 characters after 27. Comparing the whole file
// shows that nothing of the longer text stays behind it.
TEST_F(FusionComputeDriverTest, SavedRecordsHoldTheTextOnlyOwnerOnly) {
    EXPECT_EQ(One({"save", "vol_data,/dev/sdx-long-name", "0"})["rc"].asInt(), 0);
    EXPECT_EQ(One({"save", "vol_data,/dev/sdb", "0"})["rc"].asInt(), 0);
    EXPECT_EQ(One({"save", "bm,/etc/backup_system/fusion_compute_kvm/volume/bm", "1"})["rc"].asInt(), 0);
    EXPECT_EQ(zvtest::ReadFile(Record(false)), "vol_data,/dev/sdb");
    EXPECT_EQ(zvtest::ReadFile(Record(true)), "bm,/etc/backup_system/fusion_compute_kvm/volume/bm");
    EXPECT_EQ(ModeOf(Record(false)), 0600);
    EXPECT_EQ(ModeOf(Record(true)), 0600);
    // The folders are checked as well as the files: they are created by the save and must be
    // closed to other users.
    EXPECT_EQ(ModeOf(tools.KvmPath("mount")), 0700);
    EXPECT_EQ(ModeOf(tools.KvmPath("")), 0700);
    EXPECT_TRUE(tools.Calls().empty());
}

// The ids become parts of a file name, so an id that is empty, is ".." or holds a slash must be
// refused. Saving either record and cleaning up are all tried with the same ids.
TEST_F(FusionComputeDriverTest, RecordsAreNotWrittenForEmptyTextOrUnsafeIds) {
    struct Case {
        const char* task;
        const char* vm;
        const char* volume;
        const char* text;
    };
    const Case cases[] = {
        {kTask, kVm, kVolume, ""},          {"../x", kVm, kVolume, "v,/p"}, {kTask, "a/b", kVolume, "v,/p"},
        {kTask, kVm, "..", "v,/p"},         {"", kVm, kVolume, "v,/p"},     {kTask, kVm, "", "v,/p"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.task) + "|" + c.vm + "|" + c.volume + "|" + c.text);
        Json::Value v = Probe({std::string("task=") + c.task, std::string("vm=") + c.vm,
                               std::string("volume=") + c.volume, ":", "save", c.text, "0", ":", "save", c.text, "1",
                               ":", "residual"});
        // The row with the empty text is the only one whose ids are good. Its saves fail because
        // of the text, yet its clean-up finds no record and returns 0, where the other rows give
        // 4.
        bool ids_safe = *c.text == '\0';
        EXPECT_EQ(v["results"][0]["rc"].asInt(), 4);
        EXPECT_EQ(v["results"][1]["rc"].asInt(), 4);
        EXPECT_EQ(v["results"][2]["rc"].asInt(), ids_safe ? 0 : 4);
    }
    // No refused save may leave a file anywhere below these folders. The error output is dropped
    // because the folders need not exist.
    zvtest::CommandResult r = zvtest::RunShell("find " + box.EtcDir() + " " + box.Root() + "/x -type f 2>/dev/null");
    EXPECT_EQ(r.out, "");
}

TEST_F(FusionComputeDriverTest, ResidualCleanUpDetachesAndDeletesWhatSavedRecordsName) {
    LeaveBothRecords();
    // As a bitmap open runs it: under the bitmap volume's lock.
    std::vector<std::string> args = Fields();
    // Both commands go into one probe run, because the lock lasts only as long as the process that
    // took it.
    args.insert(args.end(), {":", "lock", kBitmap, ":", "residual"});
    Json::Value v = Probe(args);
    EXPECT_EQ(v["results"][0]["rc"].asInt(), 0);
    EXPECT_EQ(v["results"][1]["rc"].asInt(), 0);
    // The bitmap's side needs no tool: its record names a local copy, which is removed as a file.
    // The detach of the data volume is therefore the only call.
    EXPECT_EQ(tools.Calls(), (Calls{Vbs("detach", kVolume)}));
    EXPECT_FALSE(tools.AttachedHere(kVolume));
    EXPECT_TRUE(tools.HasVolume(kVolume));  // a data volume is never deleted
    EXPECT_FALSE(Exists(Record(false)));
    EXPECT_FALSE(Exists(Record(true)));
    EXPECT_FALSE(Exists(tools.KvmPath(std::string("volume/") + kBitmap)));
    // The data volume's lock file was taken and stays.
    EXPECT_TRUE(Exists(tools.KvmPath(std::string("lock/") + kVolume)));
    EXPECT_EQ(ModeOf(tools.KvmPath(std::string("lock/") + kVolume)), 0600);
}

// Each row gives the content of the two records and a scripted detach answer, then the expected
// return code, which records survive and whether a tool ran.
TEST_F(FusionComputeDriverTest, ResidualCleanUpOutcomes) {
    struct Case {
        const char* name;
        const char* data;    // data record content; "" none, "@dev" the attached device
        const char* bitmap;  // "-diff" record content; "@copy" the local bitmap copy
        const char* detach;  // scripted detach answer, "" natural
        int rc;
        bool data_kept;
        bool bitmap_kept;
        bool tool_ran;
    };
    // The data record is handled first, and its failure keeps both records. A record whose device
    // or copy is gone is dropped without a tool call. One without a path after the name gives 5097
    // and stays, and a copy path that leaves the volume folder gives 4 and stays.
    const Case cases[] = {
        {"neither record", "", "", "", 0, false, false, false},
        {"device gone", "vol_data,/nonexistent/dev/sdz", "", "", 0, false, false, false},
        {"only the -diff record", "", "vol_bitmap,@copy", "", 0, false, false, false},
        {"bitmap copy gone", "", "vol_bitmap,/etc/backup_system/fusion_compute_kvm/volume/gone", "", 0, false,
         false, false},
        {"detach fails: -diff not looked at", "vol_data,@dev", "vol_bitmap,@copy",
         "ret_code=50159999\nret_desc=io error\n", 5102, true, true, true},
        {"detach answers one value", "vol_data,@dev", "", "ret_code=0\n", 5102, true, false, true},
        {"detach: not attached", "vol_data,@dev", "", "ret_code=50151404\nret_desc=x\n", 0, false, false, true},
        {"data record holds only a name", "vol_data", "vol_bitmap,@copy", "", 5097, true, true, false},
        {"-diff record holds only a name", "", "vol_bitmap", "", 5097, false, true, false},
        {"-diff path outside the copy folder", "", "vol_bitmap,@outside", "", 4, false, true, false},
        {"-diff path is the copy folder itself", "", "vol_bitmap,/etc/backup_system/fusion_compute_kvm/volume/..",
         "", 4, false, true, false},
    };
    std::string outside = box.Root() + "/precious";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every row starts from empty folders, since a record kept by the row before would
        // otherwise change the outcome.
        zvtest::RunArgv({"rm", "-rf", tools.KvmPath("mount"), tools.KvmPath("volume")});
        zvtest::RunArgv({"mkdir", "-p", tools.KvmPath("mount"), tools.KvmPath("volume")});
        zvtest::WriteFile(outside, "not ours");
        zvtest::WriteFile(tools.KvmPath(std::string("volume/") + kBitmap), "bitmap bytes");
        tools.AddVolume(kVolume);
        std::string dev = tools.AttachHere(kVolume);
        // The device path is known only after the attach above, so the rows use placeholders. The
        // first occurrence of each is replaced: "vol_data,@dev" becomes the name, a comma and the
        // device path.
        auto expand = [&](std::string text) {
            const std::vector<std::pair<std::string, std::string>> names = {
                {"@dev", dev},
                {"@copy", std::string("/etc/backup_system/fusion_compute_kvm/volume/") + kBitmap},
                {"@outside", outside}};
            for (const auto& [key, value] : names) {
                size_t at = text.find(key);
                if (at != std::string::npos) {
                    text.replace(at, key.size(), value);
                }
            }
            return text;
        };
        if (*c.data != '\0') {
            // Written directly and not through the driver's save, so that a row can hold text that
            // names no path.
            zvtest::WriteFile(Record(false), expand(c.data), 0600);
        }
        if (*c.bitmap != '\0') {
            zvtest::WriteFile(Record(true), expand(c.bitmap), 0600);
        }
        if (*c.detach != '\0') {
            tools.Script("vbs_cli detach", c.detach);
        }
        // From here on, any recorded call comes from the clean-up, which is what tool_ran is
        // compared with.
        tools.ClearCalls();
        std::vector<std::string> args = Fields();
        args.insert(args.end(), {":", "lock", kBitmap, ":", "residual"});
        // Result 0 is the lock, result 1 the clean-up.
        EXPECT_EQ(Probe(args)["results"][1]["rc"].asInt(), c.rc);
        EXPECT_EQ(Exists(Record(false)), c.data_kept);
        EXPECT_EQ(Exists(Record(true)), c.bitmap_kept);
        EXPECT_EQ(!tools.Calls().empty(), c.tool_ran);
        // Checked for every row, not just the one that names this file: no clean-up may touch a
        // file outside the copy folder.
        EXPECT_EQ(zvtest::ReadFile(outside), "not ours");
        // A record that stays must still have its copy, or a later clean-up would have nothing
        // left to remove.
        if (c.bitmap_kept && std::string(c.bitmap).find("@copy") != std::string::npos) {
            EXPECT_TRUE(Exists(tools.KvmPath(std::string("volume/") + kBitmap)));
        }
    }
}

// The clean-up must not touch a data volume that another opener is using. It waits for the lock,
// gives up with 1 and leaves the records, the attachment and the tool list as they were.
TEST_F(FusionComputeDriverTest, ResidualCleanUpWaitsForTheDataVolumesLock) {
    LeaveBothRecords();
    // Another opener holds the data volume's lock, through the same lock code.
    pid_t holder = tools.StartLockHolder(kVolume, 40);
    // The holder keeps the lock for 40 seconds, longer than the upper limit of 30 below, so the
    // driver can't succeed by outwaiting it.
    ASSERT_GT(holder, 0);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(One({"residual"})["rc"].asInt(), 1);
    double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    zvtest::StopProcess(holder);
    EXPECT_GE(waited, 20.0);
    EXPECT_LT(waited, 30.0);
    EXPECT_TRUE(tools.Calls().empty());
    EXPECT_TRUE(Exists(Record(false)));
    EXPECT_TRUE(Exists(Record(true)));
    EXPECT_TRUE(tools.AttachedHere(kVolume));
}

// With one name for both volumes, the lock taken by "lock" is already the one the clean-up needs.
// Taking it again would mean waiting for oneself, which the previous test shows to last at least
// 20 seconds; the limit of 10 rules that out.
TEST_F(FusionComputeDriverTest, ABitmapVolumeNamedLikeItsDataVolumeNeedsNoSecondLock) {
    LeaveBothRecords();
    std::vector<std::string> args = Fields();
    // Index 3 is the bitmap entry of Fields().
    args[3] = std::string("bitmap=") + kVolume;
    args.insert(args.end(), {":", "lock", kVolume, ":", "residual"});
    auto start = std::chrono::steady_clock::now();
    Json::Value v = Probe(args);
    EXPECT_EQ(v["results"][0]["rc"].asInt(), 0);
    EXPECT_EQ(v["results"][1]["rc"].asInt(), 0);
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 10.0);
    EXPECT_FALSE(Exists(Record(false)));
}

}  // namespace

// ---- tool commands ----

namespace {

// The prefix holds the full path of the tool, while the recorded calls begin with the bare program
// name; Insight() therefore uses the latter.
const char* const kInsight = "/opt/fusionstorage/agent/tool/dsware_insight";

// The driver has to take this apart: vbs_url holds the id and the port on either side of a colon,
// and the address in conn_vbs_ip ends at the "@". The prefix is expected to have the address
// without "@manage".
std::string AgentConfig() {
    return std::string("# vbs agent\nvbs_url=") + zvtest::DswareStandin::kAgentId + ":" +
           zvtest::DswareStandin::kAgentPort + "\nconn_vbs_ip=" + zvtest::DswareStandin::kAgentIp +
           "@manage\nvbs_data_ip=" + zvtest::DswareStandin::kDataIp + "\n";
}

// The expected dsware_insight call: the fixed prefix, then the operation number and its operands.
// The operation number is therefore always at index 6.
std::vector<std::string> Insight(const std::vector<std::string>& rest) {
    std::vector<std::string> call = {"dsware_insight", "2", zvtest::DswareStandin::kAgentId,
                                     zvtest::DswareStandin::kAgentIp, zvtest::DswareStandin::kAgentPort, "14"};
    call.insert(call.end(), rest.begin(), rest.end());
    return call;
}

}  // namespace

// Adds an agent configuration to the fixture, which "connect" needs in order to build the prefix.
class FusionComputeToolTest : public FusionComputeDriverTest {
protected:
    // Runs before every test, and a test may write another configuration over it before it starts
    // the probe.
    void SetUp() override { tools.WriteAgentConfig(AgentConfig()); }

    // The command after the prefix was built from the running agent.
    Json::Value Connected(const std::vector<std::string>& command) {
        // The prefix lives in the driver object, so "connect" and the command must share one probe
        // run. Result 0 is the connect, which is checked here, and result 1 is handed back.
        std::vector<std::string> args = Fields();
        args.insert(args.end(), {":", "connect", ":"});
        args.insert(args.end(), command.begin(), command.end());
        last_ = Probe(args, true);
        EXPECT_EQ(last_["results"][0]["rc"].asInt(), 0);
        return last_["results"][1];
    }
};

// The prefix may be taken only from a process that really is the agent, and only if all agents
// found point to one configuration. The runs below add processes one by one to show both rules.
TEST_F(FusionComputeToolTest, ThePrefixComesFromTheRunningAgentsConfiguration) {
    Json::Value r = One({"connect"}, true);
    EXPECT_EQ(r["rc"].asInt(), 0);
    std::vector<std::string> prefix;
    for (const auto& a : r["prefix"]) {
        prefix.push_back(a.asString());
    }
    EXPECT_EQ(prefix, (std::vector<std::string>{kInsight, "2", zvtest::DswareStandin::kAgentId,
                                                zvtest::DswareStandin::kAgentIp, zvtest::DswareStandin::kAgentPort,
                                                "14"}));
    // The agent is the process whose executable is dsware_vbs: another program whose words
    // name it and another configuration changes nothing; a second agent with another
    // configuration leaves no one path to take.
    const std::string agent = tools.AgentSpec().substr(0, tools.AgentSpec().find(' '));
    // AgentSpec() is "EXE CONFIG"; the part before the blank is the program, and its folder takes
    // the extra files.
    const std::string dir = agent.substr(0, agent.rfind('/'));
    zvtest::WriteFile(dir + "/dsware_vbs_other_config.cfg", "vbs_url=9:1\nconn_vbs_ip=10.9.9.9@x\n");
    // A copy of tail started as "vbs_watch -f CONFIG" follows that file and keeps running, with
    // dsware_vbs in its arguments but not as its executable.
    zvtest::RunArgv({"cp", "/usr/bin/tail", dir + "/vbs_watch"});
    agents_ = ";" + dir + "/vbs_watch " + dir + "/dsware_vbs_other_config.cfg";
    EXPECT_EQ(One({"connect"}, true)["rc"].asInt(), 0);
    // Now the agent's own executable also runs with the other configuration, so two different
    // paths compete and the answer is 5096.
    agents_ += ";" + agent + " " + dir + "/dsware_vbs_other_config.cfg";
    EXPECT_EQ(One({"connect"}, true)["rc"].asInt(), 5096);
    // Two agents again, but both with the same configuration path, which leaves no doubt about the
    // one to read.
    agents_ = ";" + agent + " " + tools.AgentSpec().substr(tools.AgentSpec().find(' ') + 1);
    EXPECT_EQ(One({"connect"}, true)["rc"].asInt(), 0) << "two agents of one configuration";
    agents_.clear();
    // No agent process: 5096 before any tool runs, and no command runs without a prefix.
    EXPECT_EQ(One({"connect"}, false)["rc"].asInt(), 5096);
    std::vector<std::string> args = Fields();
    args.insert(args.end(), {":", "connect", ":", "create-bitmap"});
    // After the failed connect the prefix is empty, and the creation answers 5099 without starting
    // a tool.
    EXPECT_EQ(Probe(args, false)["results"][1]["rc"].asInt(), 5099);
    EXPECT_TRUE(tools.Calls().empty());
}

TEST_F(FusionComputeToolTest, AgentConfigurationsThatNameNoPeer) {
    struct Case {
        const char* config;
        int rc;
    };
    // Id, port and address are all required, and a key counts only as a whole word. The last row
    // is the counterpart that works: an address without an "@" part is taken as it stands.
    const Case cases[] = {
        {"conn_vbs_ip=10.20.0.5@x\n", 5096},                    // no vbs_url: no id
        {"vbs_url=7\nconn_vbs_ip=10.20.0.5@x\n", 5096},         // no port
        {"vbs_url=7:10519\n", 5096},                            // no address
        {"my_vbs_url=7:10519\nconn_vbs_ip=10.20.0.5\n", 5096},  // not the key as a whole word
        {"", 5096},
        {"vbs_url=7:10519\nconn_vbs_ip=10.20.0.5\n", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.config);
        tools.WriteAgentConfig(c.config);
        EXPECT_EQ(One({"connect"}, true)["rc"].asInt(), c.rc);
    }
    // All the rows, even the one that succeeds, get by with reading files: connecting runs no
    // tool.
    EXPECT_TRUE(tools.Calls().empty());
}

// "Does not exist" is an answer and not a failure: 50150005 gives 0 with exist false. Any other
// code, or none that can be read, gives 5098.
TEST_F(FusionComputeToolTest, VolumeQueryAnswers) {
    struct Case {
        const char* answer;
        int rc;
        bool exist;
    };
    // The code is the text between the first and second "=", compared exactly. "ret_code=0=extra"
    // therefore still counts as 0, while "ret_code = 0" does not, and "my_ret_code" is a different
    // key.
    const Case cases[] = {
        {"ret_code=0\nret_desc=success\n", 0, true},
        {"ret_code=50150005\nret_desc=volume does not exist\n", 0, false},
        {"ret_code=50159999\nret_desc=internal error\n", 5098, false},
        {"", 5098, false},
        {"ret_desc=success\n", 5098, false},
        {"ret_code = 0\nret_desc=success\n", 5098, false},
        {"my_ret_code=0\n", 5098, false},
        {"ret_code=0=extra\n", 0, true},
        {"ret_code=\n", 5098, false},
    };
    std::vector<std::string> args = Fields();
    for (const auto& c : cases) {
        // Answers queue up per tool command, one for each call, so all rows run in a single probe.
        tools.Script("vbs_cli queryvolume", c.answer);
        args.insert(args.end(), {":", "query-volume", "vol_a"});
    }
    Json::Value v = Probe(args);
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
        SCOPED_TRACE(cases[i].answer);
        EXPECT_EQ(v["results"][static_cast<int>(i)]["rc"].asInt(), cases[i].rc);
        EXPECT_EQ(v["results"][static_cast<int>(i)]["exist"].asBool(), cases[i].exist);
    }
    EXPECT_EQ(tools.Calls()[0], Vbs("queryvolume", "vol_a"));
    EXPECT_NE(Log().find("get volume info error, volume_name: vol_a, error_info: internal error"), std::string::npos);
}

// An answer has two parts, a return code and a result row. exist follows the code, so it is
// already true when the row turns out unusable and the call gives 5098.
TEST_F(FusionComputeToolTest, BitmapVolumeQueryAnswers) {
    struct Case {
        const char* answer;
        int rc;
        bool exist;
        uint64_t real_size;
    };
    // The good rows fit column six times 1048576, divided by column seven and by 8. That is 10240
    // * 1048576 / 1048576 / 8 = 1280, and 4294967295 * 1048576 / 512 / 8 = 1099511627520, which
    // needs 64 bits. Rows with nine columns, a zero in column seven or another volume's name are
    // refused; extra blanks are not.
    const Case cases[] = {
        {"", 5098, false, 0},
        {"query bitmap volume return code = 50150005, volume does not exist\n", 0, false, 0},
        {"query bitmap volume return code = 50159999, broken\n", 5098, false, 0},
        {"return code = 0, success\nshow_vbs_query_bitmap_vol_result: bm 1 0 s7 1280 10240 1048576 0 0\n", 5098, true, 0},
        {"return code = 0, success\nshow_vbs_query_bitmap_vol_result: bm 1 0 s7 1280 10240 0 0 0 0\n", 5098, true, 0},
        {"return code = 0, success\nshow_vbs_query_bitmap_vol_result:  bm  1 0 s7 1280 10240 1048576 0 0 0 \n", 0,
         true, 1280},
        {"return code = 0, success\nshow_vbs_query_bitmap_vol_result: bm 1 0 s7 9 4294967295 512 0 0 0\n", 0, true,
         1099511627520ull},
        {"return code = 0, success\nshow_vbs_query_bitmap_vol_result: other 1 0 s7 1280 10240 1048576 0 0 0\n", 5098,
         true, 0},
    };
    tools.AddVolume("bm");  // what the attachment query after a good answer finds
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        tools.Script("dsware_insight 427", c.answer);
        Json::Value r = Connected({"query-bitmap", "bm"});
        EXPECT_EQ(r["rc"].asInt(), c.rc);
        EXPECT_EQ(r["exist"].asBool(), c.exist);
        // The output is filled only after a full success; in every other case the probe's marker
        // must still be there.
        if (c.rc == 0 && c.exist) {
            EXPECT_EQ(r["info"]["real_bitmap_size"].asUInt64(), c.real_size);
            EXPECT_EQ(r["info"]["volume_name"].asString(), "bm");
            EXPECT_EQ(r["info"]["snapshot_id"].asString(), "s7");
            EXPECT_EQ(r["info"]["mount_path"].asString(), "");
        } else {
            EXPECT_EQ(r["info"]["snapshot_id"].asString(), "untouched");
        }
    }
    Calls calls = tools.Calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls[0], Insight({"427", "bm"}));
}

// Tells three outcomes apart by the output text. Attached nowhere leaves it alone, attached only
// elsewhere empties it, and attached here sets the device.
TEST_F(FusionComputeToolTest, AttachmentQueryFindsTheDeviceOnThisHost) {
    struct Case {
        const char* name;
        const char* answer;
        int rc;
        const char* mount_info;  // starts as "before"
    };
    const Case cases[] = {
        {"attached nowhere", "volume v\nvbs attach num = 0\n", 0, "before"},
        {"result line", "result=50150005,volume does not exist\n", 5103, "before"},
        {"result line without a code", "result=,x\n", 0, ""},
        {"here", "vbs attach num = 1\nvbs 10.30.0.9 attach on: ip:10.30.0.9, dev_name:/dev/sdc\n", 0, "/dev/sdc"},
        {"elsewhere only", "vbs attach num = 1\nvbs 10.30.0.90 attach on: ip:10.30.0.90, dev_name:/dev/sdd\n", 0, ""},
        {"here and elsewhere",
         "vbs attach num = 2\nvbs 10.30.0.8 attach on: ip:10.30.0.8, dev_name:/dev/sde\n"
         "vbs 10.30.0.9 attach on: ip:10.30.0.9, dev_name:/dev/sdf\n",
         0, "/dev/sdf"},
        {"no count", "vbs 10.30.0.9 attach on: ip:10.30.0.9, dev_name:/dev/sdg\n", 0, "/dev/sdg"},
        {"truncated", "vbs attach num = 1\nvbs 10.30.0.9 attach on: ip:10.30.0.9, dev_na", 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tools.Script("dsware_insight 409", c.answer);
        Json::Value r = Connected({"query-mount", "v", "before"});
        EXPECT_EQ(r["rc"].asInt(), c.rc);
        EXPECT_EQ(r["mount_info"].asString(), c.mount_info);
    }
    EXPECT_EQ(tools.Calls()[0], Insight({"409", "v"}));

    // Attached somewhere, but this host's data address is not configured (a key that merely
    // ends in the name is another key).
    for (const char* extra : {"", "old_vbs_data_ip=10.30.0.9\n"}) {
        SCOPED_TRACE(extra);
        tools.WriteAgentConfig(std::string("vbs_url=7:10519\nconn_vbs_ip=10.20.0.5\n") + extra);
        tools.Script("dsware_insight 409",
                     "vbs attach num = 1\nvbs 10.30.0.9 attach on: ip:10.30.0.9, dev_name:/dev/sdc\n");
        // Without its own address the driver can't tell whether the attachment is here, so it
        // fails instead of reporting a device.
        EXPECT_EQ(Connected({"query-mount", "v"})["rc"].asInt(), 5096);
    }
}

// Follows a creation through its three calls: 426 creates the volume, 427 reads its data back and
// 409 asks where it is attached. The size in the result comes from the read-back, not from the
// request.
TEST_F(FusionComputeToolTest, CreatingABitmapVolume) {
    // full: two operands; diff: three; then the new volume is read back by 427 and 409.
    Json::Value r = Connected({"create-bitmap"});
    EXPECT_EQ(r["rc"].asInt(), 0);
    EXPECT_EQ(r["info"]["real_bitmap_size"].asUInt64(), 1280u);
    EXPECT_EQ(r["info"]["volume_name"].asString(), kBitmap);
    EXPECT_EQ(r["info"]["snapshot_id"].asString(), "snap_7");
    EXPECT_EQ(tools.Calls(), (Calls{Insight({"426", kBitmap, "snap_7"}), Insight({"427", kBitmap}),
                                    Insight({"409", kBitmap})}));

    tools.ClearCalls();
    // The second run switches the operation at index 6 and takes another bitmap name at index 3,
    // as the first run has already created a volume under the default one.
    std::vector<std::string> args = Fields();
    args[6] = "op=cal_diff_bitmap";
    args.insert(args.end(), {":", "connect", ":", "create-bitmap"});
    args[3] = "bitmap=bm_diff";
    EXPECT_EQ(Probe(args, true)["results"][1]["rc"].asInt(), 0);
    // A diff adds the snapshot it depends on as a last operand, after the snapshot itself.
    EXPECT_EQ(tools.Calls()[0], Insight({"426", "bm_diff", "snap_7", "snap_6"}));
}

// Every way a creation can go wrong ends in 5099, including an answer of 0 after which the volume
// can't be found.
TEST_F(FusionComputeToolTest, BitmapVolumeCreationFailures) {
    struct Case {
        const char* name;
        const char* answer;  // scripted 426 answer; the volume is then not created
        int rc;
    };
    // The code is expected right after " = " and must be followed by a comma and a text. A second
    // blank leaves " 0", which is not 0, and a lone "0" has no second piece.
    const Case cases[] = {
        {"empty answer", "", 5099},
        {"error code", "create bitmap volume return code = 50150006, volume already exists\n", 5099},
        {"one piece", "create bitmap volume return code = 0\n", 5099},
        {"blank before the code", "create bitmap volume return code =  0, ok\n", 5099},
        {"missing after creation", "create bitmap volume return code = 0, success\n", 5099},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tools.Script("dsware_insight 426", c.answer);
        tools.ClearCalls();
        EXPECT_EQ(Connected({"create-bitmap"})["rc"].asInt(), c.rc);
    }
    // The two blanks are intended: the logged text is what follows the comma, including its
    // leading blank.
    EXPECT_NE(Log().find("create dsware bitmap volume error, error_info:  volume already exists"), std::string::npos);
}

// Leftover records mean that an earlier run of the same task ended early. The data volume's detach
// must come before the 426 call, or the new run would start on top of the old attachment.
TEST_F(FusionComputeToolTest, CreationCleansTheLeftoversOfTheSameTaskFirst) {
    LeaveBothRecords();
    Json::Value r = Connected({"create-bitmap"});
    EXPECT_EQ(r["rc"].asInt(), 0);
    Calls calls = tools.Calls();
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(calls[0], Vbs("detach", kVolume));
    EXPECT_EQ(calls[1], Insight({"426", kBitmap, "snap_7"}));
    EXPECT_FALSE(Exists(Record(false)));
    EXPECT_FALSE(Exists(Record(true)));

    // A clean-up that fails stops before anything is created.
    LeaveBothRecords();
    tools.Script("vbs_cli detach", "ret_code=50159999\nret_desc=busy\n");
    // The clean-up's own code is passed on, and the detach is the last call made.
    EXPECT_EQ(Connected({"create-bitmap"})["rc"].asInt(), 5102);
    EXPECT_EQ(tools.Calls(), (Calls{Vbs("detach", kVolume)}));
}

// Covers the three ways a mount can go: attached after a retry, already attached and therefore
// reused, and busy until the attempts run out. Pauses are recorded by the probe and not slept.
TEST_F(FusionComputeToolTest, AttachRetriesWhileBusy) {
    const std::string busy = "ret_code=50151006\nret_desc=volume is busy\n";
    tools.AddVolume(kVolume);

    // Busy, then attached: one pause of 15 s.
    tools.Script("vbs_cli attach", busy);
    Json::Value r = Connected({"mount"});
    EXPECT_EQ(r["rc"].asInt(), 0);
    EXPECT_TRUE(r["mount_flag"].asBool());
    EXPECT_EQ(r["mount_path"].asString(), tools.DeviceDir() + "/" + kVolume);
    EXPECT_EQ(LastPauses(), std::vector<unsigned>({15}));
    // The attachment query runs once; only the attach itself is repeated.
    EXPECT_EQ(tools.Calls(), (Calls{Insight({"409", kVolume}), Vbs("attach", kVolume), Vbs("attach", kVolume)}));

    // Attached here already: reused, not attached again.
    tools.ClearCalls();
    r = Connected({"mount"});
    EXPECT_EQ(r["rc"].asInt(), 0);
    // The flag is false for a reused attachment. That is how a caller knows that this mount did
    // not create it.
    EXPECT_FALSE(r["mount_flag"].asBool());
    EXPECT_EQ(r["mount_path"].asString(), tools.DeviceDir() + "/" + kVolume);
    EXPECT_EQ(tools.Calls(), (Calls{Insight({"409", kVolume})}));

    // Busy every time: 5101 after 40 attempts and 40 pauses.
    tools.AddVolume("vol_busy");
    // One busy answer for each attempt, so that none of them reaches the normal behaviour and
    // succeeds.
    for (int i = 0; i < 40; ++i) {
        tools.Script("vbs_cli attach", busy);
    }
    tools.ClearCalls();
    std::vector<std::string> args = Fields();
    args[2] = "volume=vol_busy";
    args.insert(args.end(), {":", "connect", ":", "mount"});
    last_ = Probe(args, true);
    EXPECT_EQ(last_["results"][1]["rc"].asInt(), 5101);
    EXPECT_EQ(LastPauses(), std::vector<unsigned>(40, 15));
    // One attachment query plus 40 attach attempts.
    EXPECT_EQ(tools.Calls().size(), 41u);
    EXPECT_NE(Log().find("[ERROR:5101#]: mount volume error, volume_name: vol_busy, error_info: volume is busy"),
              std::string::npos);
}

TEST_F(FusionComputeToolTest, AttachAnswersWithoutAUsableDevice) {
    struct Case {
        const char* answer;
        int rc;
        const char* device;
        size_t pauses;
    };
    // A device is accepted only if it begins with "/" straight after the "="; a blank before it or
    // a bare "sdq" is refused. Text after a further "=" is cut off, so "/dev/sdq=x" gives
    // "/dev/sdq". The busy code without a description line is an ordinary failure.
    const Case cases[] = {
        {"ret_code=0\nret_desc=success\ndev_addr=/dev/sdq\n", 0, "/dev/sdq", 0},
        {"ret_code=0\nret_desc=success\n", 5101, "", 0},
        {"ret_code=0\n", 5101, "", 0},
        {"", 5101, "", 0},
        {"ret_code=0\nret_desc=success\ndev_addr=\n", 5101, "", 0},
        {"ret_code=0\nret_desc=success\ndev_addr= /dev/sdq\n", 5101, "", 0},
        {"ret_code=0\nret_desc=success\ndev_addr=sdq\n", 5101, "", 0},
        {"ret_code=0\nret_desc=success\ndev_addr=/dev/sdq=x\n", 0, "/dev/sdq", 0},
        {"ret_code= 0\nret_desc=success\ndev_addr=/dev/sdq\n", 5101, "", 0},
        {"ret_code=50151006\n", 5101, "", 0},
        {"ret_code=50150005\nret_desc=volume does not exist\n", 5101, "", 0},
    };
    std::vector<std::string> args = Fields();
    for (const auto& c : cases) {
        tools.Script("vbs_cli attach", c.answer);
        args.insert(args.end(), {":", "attach", "vol_a", "3", "2"});
    }
    last_ = Probe(args);
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
        SCOPED_TRACE(cases[i].answer);
        EXPECT_EQ(last_["results"][static_cast<int>(i)]["rc"].asInt(), cases[i].rc);
        EXPECT_EQ(last_["results"][static_cast<int>(i)]["device"].asString(), cases[i].device);
    }
    // None of these answers may start a retry, not even the one that holds the busy code alone.
    EXPECT_TRUE(LastPauses().empty());
}

// ---- opening a FusionStorage disk and answering from its bitmap and device ----

namespace {

// 64 KiB. The tests also use it as the block size of the bitmap where one bit is to stand for one
// cluster.
const uint32_t kCluster = 65536;

// The volume name is pasted in without escaping, so it must be valid inside a JSON string. The
// text also has a comment in it, which the driver's reader has to accept, and a vm_id of "vm:01"
// that must come out as "vm-01" to match the record names.
std::string OpenJson(const std::string& op, const std::string& volume = kVolume) {
    return "{\"volume_name\": \"" + volume + "\", \"operation_type\": \"" + op +
           "\", \"bitmap_volume_name\": \"" + kBitmap + "\", \"snap_id\": \"snap_7\", \"depend_snap_id\": "
           "\"snap_6\", \"task_id\": \"" + kTask + "\", \"vm_id\": \"vm:01\" /* colons become dashes */}";
}

// Known, position-dependent bytes, so every cluster's digest differs.
std::string Pattern(size_t size) {
    // i * 7 repeats every 256 bytes and would make all 64 KiB clusters equal. Adding i / 65536
    // shifts each one: byte 0 is 0 in cluster 0 and 1 in cluster 1.
    std::string data(size, '\0');
    for (size_t i = 0; i < size; ++i) {
        data[i] = static_cast<char>((i * 7 + i / 65536) & 0xff);
    }
    return data;
}

// The expected digest is computed in the test process through a file in the sandbox, which the
// next call overwrites.
std::string Md5Of(const std::string& bytes, zvtest::Sandbox* box) {
    std::string path = box->Root() + "/md5-input";
    zvtest::WriteFile(path, bytes);
    return zvtest::Md5sumOf(path);
}

}  // namespace

// Tests of the whole open, from the JSON parameters to the answers given afterwards.
class FusionComputeOpenTest : public FusionComputeToolTest {
protected:
    // Runs the commands after an open with the given arguments; every result.
    Json::Value Opened(const std::vector<std::string>& open, const std::vector<std::vector<std::string>>& after) {
        // No FIELD=VALUE arguments are passed, so the driver's parameters can come only from the
        // JSON of the open. Result 0 is the open and result i the i-th command after it.
        std::vector<std::string> args = {":", "open"};
        args.insert(args.end(), open.begin(), open.end());
        for (const auto& c : after) {
            args.push_back(":");
            args.insert(args.end(), c.begin(), c.end());
        }
        last_ = Probe(args, true);
        return last_["results"];
    }
    // In the probe's order: open flag 1 for a backup, storage type 20, disk type 3, cluster size,
    // disk size and JSON.
    std::vector<std::string> Backup(const std::string& op, uint64_t disk_size) const {
        return {"1", "20", "3", std::to_string(kCluster), std::to_string(disk_size), OpenJson(op)};
    }
    bool BitmapLockFree() const {
        // With -n, flock fails at once instead of waiting when another process has the lock.
        return zvtest::RunShell("flock -n " + tools.KvmPath(std::string("lock/") + kBitmap) + " true").exit_code == 0;
    }
};

// Takes a backup through the complete sequence: create the bitmap volume, attach it, copy its
// bytes, drop it, then open the data device for reading.
TEST_F(FusionComputeOpenTest, FullBackupReadsEveryMarkedClusterOfTheDevice) {
    // A device of 4 clusters and 100 bytes: the last cluster is partial.
    const uint64_t size = 4 * kCluster + 100;
    // 262244 bytes, which makes five clusters, with 100 bytes in the last one.
    const std::string data = Pattern(size);
    tools.AddVolume(kVolume);
    std::string dev = tools.AttachHere(kVolume);
    zvtest::WriteFile(dev, data);
    // Blocks of one cluster: clusters 0, 2 and 4 marked.
    tools.SetBitmapDefaults(1, kCluster);
    std::string bitmap_file = box.Root() + "/bitmap-volume";
    // 0xa8 is 10101000 in binary, and the highest bit stands for block 0. The length is given
    // because the text contains a zero byte; 1 MiB in blocks of 64 KiB makes 16 bits, hence two
    // bytes.
    zvtest::WriteFile(bitmap_file, std::string("\xa8\x00", 2));
    tools.SetAttachContent(kBitmap, bitmap_file);

    // The read starts 4 bytes before the end of cluster 0 and takes 10, so it has to cross into
    // cluster 1.
    Json::Value r = Opened(Backup("cal_full_bitmap", size), {{"bitmap"}, {"md5", "0"}, {"md5", "2"}, {"md5", "4"},
                                                              {"read", std::to_string(kCluster - 4), "10"},
                                                              {"write", "0", "x"}, {"close"}});
    ASSERT_EQ(r[0]["rc"].asInt(), 0) << Log();
    EXPECT_TRUE(r[0]["bitmap_loaded"].asBool());
    EXPECT_EQ(r[0]["vm_id"].asString(), "vm-01");
    EXPECT_EQ(r[1]["bits"].asString(), "10101");
    EXPECT_EQ(r[2]["md5"].asString(), Md5Of(data.substr(0, kCluster), &box));
    EXPECT_EQ(r[3]["md5"].asString(), Md5Of(data.substr(2 * kCluster, kCluster), &box));
    std::string last = data.substr(4 * kCluster);
    // A partial last cluster is digested at full size: its 100 bytes are followed by 65436 zeros.
    last.resize(kCluster, '\0');
    EXPECT_EQ(r[4]["md5"].asString(), Md5Of(last, &box));
    EXPECT_EQ(r[5]["md5"].asString(), Md5Of(data.substr(kCluster - 4, 10), &box));
    EXPECT_NE(r[6]["rc"].asInt(), 0);  // read-only device
    EXPECT_EQ(zvtest::ReadFile(dev), data);

    // The bitmap volume lived only for the copy; its copy is recorded, the reused data
    // attachment is not.
    EXPECT_FALSE(tools.HasVolume(kBitmap));
    EXPECT_TRUE(tools.AttachedHere(kVolume));
    EXPECT_EQ(zvtest::ReadFile(Record(true)),
              std::string(kBitmap) + ",/etc/backup_system/fusion_compute_kvm/volume/" + kBitmap);
    EXPECT_EQ(zvtest::ReadFile(tools.KvmPath(std::string("volume/") + kBitmap)), std::string("\xa8\x00", 2));
    // A record would make a later clean-up detach the volume, and this attachment was there before
    // the open.
    EXPECT_FALSE(Exists(Record(false)));
    EXPECT_TRUE(BitmapLockFree());
    Calls calls = tools.Calls();
    ASSERT_GE(calls.size(), 7u);
    EXPECT_EQ(calls[0], Insight({"426", kBitmap, "snap_7"}));
    // Counts the calls instead of fixing their places, because what matters here is that the
    // bitmap volume is attached and deleted once and the data volume is never attached again.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), Vbs("attach", kBitmap)), 1);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), Vbs("deletevolume", kBitmap)), 1);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), Vbs("attach", kVolume)), 0);
}

// Three opens follow one another on the same data volume. The first attaches it, and the device
// path stays the same for the later ones.
TEST_F(FusionComputeOpenTest, DiffOpenAndNewAttachmentAndRecovery) {
    tools.AddVolume(kVolume);
    tools.SetBitmapDefaults(1, kCluster);
    Json::Value r = Opened(Backup("cal_diff_bitmap", 2 * kCluster),
                           {{"diff-bitmap", "snap_6"}, {"diff-bitmap", ""}, {"used", "0"}, {"close"}});
    ASSERT_EQ(r[0]["rc"].asInt(), 0) << Log();
    EXPECT_EQ(tools.Calls()[0], Insight({"426", kBitmap, "snap_7", "snap_6"}));
    // An empty snapshot name is refused with 4 even though a diff bitmap is loaded.
    EXPECT_EQ(r[2]["rc"].asInt(), 4);
    // A new attachment is recorded with its device.
    std::string dev = tools.DeviceDir() + "/" + kVolume;
    EXPECT_EQ(zvtest::ReadFile(Record(false)), std::string(kVolume) + "," + dev);

    // Recovery: no bitmap sequence, the device opened for writing, the bitmap side refused.
    tools.ClearCalls();
    // Open flag 2 is the recovery. The JSON still asks for a full bitmap, so the missing bitmap
    // shows that the flag takes precedence over the operation.
    r = Opened({"2", "20", "3", std::to_string(kCluster), std::to_string(2 * kCluster), OpenJson("cal_full_bitmap")},
               {{"write", "3", "restored"}, {"used", "0"}, {"md5", "0"}, {"close"}});
    ASSERT_EQ(r[0]["rc"].asInt(), 0) << Log();
    EXPECT_FALSE(r[0]["bitmap_loaded"].asBool());
    EXPECT_EQ(r[1]["rc"].asInt(), 0);
    EXPECT_EQ(r[2]["rc"].asInt(), 3673);
    EXPECT_EQ(r[3]["rc"].asInt(), 3673);
    EXPECT_EQ(r[4]["rc"].asInt(), 0);
    // The eight letters were written at offset 3.
    EXPECT_EQ(zvtest::ReadFile(dev).substr(3, 8), "restored");
    for (const auto& c : tools.Calls()) {
        // Index 6 of a dsware_insight call is its operation number; vbs_cli calls have only five
        // words, hence the size check.
        EXPECT_FALSE(c.size() > 6 && c[6] == "426") << "no bitmap work in a recovery";
    }

    // Neither bitmap operation: the device only, the bitmap side answers 4.
    r = Opened(Backup("none", 2 * kCluster), {{"bitmap"}, {"used", "1"}, {"items", "0"}, {"md5", "0"}});
    ASSERT_EQ(r[0]["rc"].asInt(), 0) << Log();
    EXPECT_EQ(r[1]["rc"].asInt(), 4);
    // Used flags and index items depend on the bitmap and fail without one, while the digest below
    // needs only the device.
    EXPECT_EQ(r[2]["rc"].asInt(), 4);
    EXPECT_EQ(r[3]["rc"].asInt(), 4);
    EXPECT_EQ(r[4]["rc"].asInt(), 0);
}

// Each row breaks one thing in an otherwise good open. The checks must come before the first tool
// call, because nothing would then have to be undone.
TEST_F(FusionComputeOpenTest, BadOpenParametersAreRefusedBeforeAnyTool) {
    tools.AddVolume(kVolume);
    // Used in every row except the one that tests a cluster size of 0.
    const std::string c = std::to_string(kCluster);
    // Nested deeper than the JSON reader goes: a text that does not parse.
    const std::string deep = std::string(1100, '[') + std::string(1100, ']');
    struct Case {
        std::vector<std::string> open;
        int rc;
    };
    // Text that isn't an object of strings gives 119, and an empty text 4. A wrong disk or storage
    // type gives 3297, an unsupported open flag 3673, and a cluster size of 0 or a volume name
    // with a slash gives 4.
    const Case cases[] = {
        {{"1", "20", "3", c, "1024", ""}, 4},
        {{"1", "20", "3", c, "1024", "[1, 2]"}, 119},
        {{"1", "20", "3", c, "1024", "not json"}, 119},
        {{"1", "20", "3", c, "1024", deep}, 119},
        {{"1", "20", "3", c, "1024", "{\"volume_name\": " + deep + "}"}, 119},
        {{"1", "20", "3", c, "1024", "{\"volume_name\": [\"a\"]}"}, 119},
        {{"1", "20", "3", c, "1024", "\"text\""}, 119},
        {{"1", "20", "2", c, "1024", OpenJson("x")}, 3297},
        {{"1", "14", "3", c, "1024", OpenJson("x")}, 3297},
        {{"3", "20", "3", c, "1024", OpenJson("x")}, 3673},
        {{"1", "20", "3", "0", "1024", OpenJson("x")}, 4},
        {{"1", "20", "3", c, "1024", OpenJson("x", "../etc")}, 4},
        {{"1", "20", "3", c, "1024", OpenJson("x", "a/b")}, 4},
    };
    for (const auto& k : cases) {
        tools.ClearCalls();
        Json::Value r = Opened(k.open, {{"md5", "0"}});
        // Shortened because the nested rows run to more than 2000 characters.
        const std::string text = k.open[5].substr(0, 40);
        EXPECT_EQ(r[0]["rc"].asInt(), k.rc) << text;
        // A command after the failed open gets 3673, so no half-open state is left behind.
        EXPECT_EQ(r[1]["rc"].asInt(), 3673) << "closed again: " << text;
        EXPECT_TRUE(tools.Calls().empty()) << text;
    }
}

// Checks the mapping alone, with a bitmap loaded from hex and neither an agent nor a device. A
// cluster counts as set as soon as any of its blocks is set.
TEST_F(FusionComputeOpenTest, ClusterAndBlockSizesMapBitsOntoClusters) {
    struct Case {
        uint32_t cluster;
        uint32_t block;
        const char* bitmap;   // hex
        uint64_t disk_size;
        const char* bits;     // expected whole-disk answer, or "" when it fails
        int rc;
    };
    // "a140" is 10 10 00 01 01 00 00 00 in pairs of blocks, which gives 11011000. With four
    // clusters per block, "4080" sets blocks 1 and 8, hence clusters 4 to 7 and 32 to 35. "ff"
    // covers only eight clusters, so a disk of nine fails as a whole.
    const Case cases[] = {
        // Clusters of 8 blocks: a cluster is set when its byte is not 0.
        {262144, 32768, "0001ff00", 4 * 262144, "0110", 0},
        // Two blocks per cluster.
        {131072, 65536, "a140", 8 * 131072, "11011000", 0},
        {131072, 65536, "40", 4 * 131072, "1000", 0},
        // Equal sizes.
        {65536, 65536, "01", 8 * 65536, "00000001", 0},
        {65536, 65536, "80", 8 * 65536, "10000000", 0},
        // Four clusters per block.
        {65536, 262144, "4080", 36 * 65536, "000011110000000000000000000000001111", 0},
        // Neither divides the other.
        {65536, 24576, "ff", 65536, "", 498},
        // A cluster beyond the bitmap fails the whole answer.
        {65536, 65536, "ff", 9 * 65536, "", 1},
        // One byte past a cluster boundary adds a cluster.
        {65536, 65536, "ff", 2 * 65536 + 1, "111", 0},
        {65536, 65536, "ff", 0, "", 4},
    };
    for (const auto& k : cases) {
        // Result 0 is the load, result 1 the bitmap of the whole disk.
        std::vector<std::string> args = {":", "load-bitmap", std::to_string(k.cluster), std::to_string(k.block),
                                         k.bitmap, std::to_string(k.disk_size), ":", "bitmap"};
        Json::Value r = Probe(args)["results"][1];
        EXPECT_EQ(r["rc"].asInt(), k.rc) << k.cluster << "/" << k.block << " " << k.bitmap;
        EXPECT_EQ(r["bits"].asString(), k.bits) << k.cluster << "/" << k.block << " " << k.bitmap;
    }
    // Listed clusters answer in the list's order; used flags and index items agree.
    Json::Value v = Probe({":", "load-bitmap", "65536", "65536", "a0", "524288", ":", "list-bits", "2", "0", "1",
                           ":", "used", "2", ":", "used", "1", ":", "items", "0", "1", "2", ":", "items", "1", ":",
                           "list-bits", ":", "used", "8"});
    // 0xa0 is 10100000, so clusters 0 and 2 of the eight are in use.
    Json::Value r = v["results"];
    // The list was 2, 0, 1: two used clusters and then an unused one.
    EXPECT_EQ(r[1]["bits"].asString(), "110");
    EXPECT_EQ(r[2]["used"].asInt(), 1);
    // The used flag is 1 for a used cluster and 2 for an unused one, unlike the index items below,
    // which are 1 and 0.
    EXPECT_EQ(r[3]["used"].asInt(), 2);
    std::vector<int> items;
    for (const auto& i : r[4]["items"]) {
        items.push_back(i.asInt());
    }
    EXPECT_EQ(items, (std::vector<int>{1, 0, 1}));
    // The probe passes in 2, and the driver sets or clears the lowest bit only: 3 for cluster 0,
    // then 2 for cluster 1.
    EXPECT_EQ(r[4]["one"].asInt(), 3);
    EXPECT_EQ(r[5]["one"].asInt(), 2);
    // An empty list is refused with 4, whereas cluster 8, the first one past the bitmap, gives 1.
    EXPECT_EQ(r[6]["rc"].asInt(), 4);
    EXPECT_EQ(r[7]["rc"].asInt(), 1);
}

// Breaks the bitmap sequence at each of its steps. The open must report the code of the step that
// failed, not that of the clean-up that follows.
TEST_F(FusionComputeOpenTest, FailedBitmapStepsReleaseTheLockAndCleanUp) {
    tools.AddVolume(kVolume);
    tools.SetBitmapDefaults(1, kCluster);  // a bitmap of 2 bytes
    std::string short_file = box.Root() + "/short-bitmap";
    // One byte where the bitmap needs two, so the copy runs out of data and the open gives 89.
    zvtest::WriteFile(short_file, "x");
    struct Case {
        const char* key;  // a scripted tool answer, or a bitmap volume shorter than its bitmap
        const char* answer;
        int rc;
    };
    const Case cases[] = {
        {"dsware_insight 426", "create bitmap volume return code = 50150001, failed\n", 5099},
        {"vbs_cli attach", "ret_code=50159999\nret_desc=failed\n", 5101},
        {"vbs_cli detach", "ret_code=50159999\nret_desc=failed\n", 5102},
        {"short", nullptr, 89},
    };
    for (const auto& k : cases) {
        if (k.answer != nullptr) {
            // A scripted answer serves one call. The failing detach is thus followed by a normal
            // one in the clean-up, which can then delete the volume.
            tools.Script(k.key, k.answer);
        } else {
            tools.SetAttachContent(kBitmap, short_file);
        }
        Json::Value r = Opened(Backup("cal_full_bitmap", kCluster), {});
        EXPECT_EQ(r[0]["rc"].asInt(), k.rc) << k.key << Log();
        EXPECT_FALSE(r[0]["bitmap_loaded"].asBool()) << k.key;
        EXPECT_TRUE(BitmapLockFree()) << k.key;
        // Clean-up A detached and deleted the bitmap volume; no record is left, and the data
        // volume was never reached.
        EXPECT_FALSE(tools.HasVolume(kBitmap)) << k.key;
        EXPECT_FALSE(Exists(Record(true))) << k.key;
        EXPECT_FALSE(Exists(Record(false))) << k.key;
        EXPECT_FALSE(tools.AttachedHere(kVolume)) << k.key;
    }
}

// The operation "none" skips the bitmap steps, so a failure here can come only from the data
// volume's query or attach.
TEST_F(FusionComputeOpenTest, FailedDataStepsReleaseTheLockAndRecordNothing) {
    tools.AddVolume(kVolume);
    struct Case {
        const char* key;
        const char* answer;
        int rc;
    };
    // A volume that does not exist counts as a failure here, although the query itself reports it
    // as a valid answer.
    const Case cases[] = {
        {"vbs_cli queryvolume", "ret_code=50150005\nret_desc=volume does not exist\n", 5098},
        {"vbs_cli queryvolume", "", 5098},
        {"vbs_cli attach", "ret_code=50159999\nret_desc=failed\n", 5101},
    };
    for (const auto& k : cases) {
        tools.Script(k.key, k.answer);
        Json::Value r = Opened(Backup("none", kCluster), {});
        EXPECT_EQ(r[0]["rc"].asInt(), k.rc) << k.key << " " << k.answer;
        // If the lock file was never created, there is no lock to release, and that passes as
        // well.
        EXPECT_EQ(zvtest::RunShell("flock -n " + tools.KvmPath(std::string("lock/") + kVolume) + " true").exit_code ==
                      0 || !Exists(tools.KvmPath(std::string("lock/") + kVolume)),
                  true);
        EXPECT_FALSE(Exists(Record(false))) << k.key;
        EXPECT_FALSE(tools.AttachedHere(kVolume)) << k.key;
    }
}

// The bitmap volume's lock must be taken before any work on it. While another process holds it,
// the open gives up with 1 and no dsware_insight call is made.
TEST_F(FusionComputeOpenTest, ABitmapLockHeldElsewhereGivesOne) {
    tools.AddVolume(kVolume);
    pid_t holder = tools.StartLockHolder(kBitmap, 30);
    ASSERT_GT(holder, 0);
    Json::Value r = Opened(Backup("cal_full_bitmap", kCluster), {});
    EXPECT_EQ(r[0]["rc"].asInt(), 1);
    for (const auto& c : tools.Calls()) {
        EXPECT_NE(c[0], "dsware_insight");
    }
    // The holder may still be sleeping on its lock, so it is killed and then reaped to leave no
    // process behind.
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
}
