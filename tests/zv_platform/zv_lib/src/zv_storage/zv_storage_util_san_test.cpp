// The SAN steps. This machine has no FC hosts, no kernel iSCSI initiator and no device-mapper, so
// rescan-scsi-bus.sh, iscsiadm, dmsetup and ps are recording stand-ins, /sys/class and /sys/block
// are fixture trees (the test acts as the kernel while the code waits), and the long waits run on
// the test's clock. The lock is a real flock held by a second process; mounting is real: an ext4
// image on a loop device.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/zv_test_log.h"
#include "support/zv_test_support.h"
#include "zv_common/zv_file.h"
#include "zv_common/zv_util.h"
#include "zv_storage/zv_storage_util.h"
#include "zv_storage_test_host.h"

namespace {

using zvtest::Argv;

// Started once per program; its folder goes with the program's end.
zvtest::LogFolder& Logs() {
    // Built on the first call, so the suites choose their scratch place before calling this. Later
    // callers share the folder, and its log keeps growing from test to test.
    static zvtest::LogFolder folder("santest");
    return folder;
}

const char* const kRescan = "rescan-scsi-bus.sh";
// What the tests of this program mask or overlay.
const std::vector<std::string> kMasked = {"/tmp", "/run", "/sys", "/usr", "/var/lib"};

// A descriptor the scan itself opens is counted in both readings alike, so the difference between
// two results is what matters, not the number itself.
size_t OpenDescriptors() {
    std::vector<std::string> names;
    ZvFile::ScanDir("/proc/self/fd", &names);
    return names.size();
}

class SanTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The mount tests put a folder of their own over /tmp, these over /run: the program's
        // own files (its log included) live where neither hides them.
        ASSERT_TRUE(zvtest::UseScratchOutside(kMasked));
        Logs();
    }

    void SetUp() override {
        host_.Overlay("/usr/bin");
        host_.Overlay("/usr/sbin");
        host_.Overlay("/var/lib");
        // The returned path is the folder behind the mask: what a test creates under sys_class_
        // appears to the code as /sys/class.
        sys_class_ = host_.EmptyOver("/sys/class");
        sys_block_ = host_.EmptyOver("/sys/block");
        run_ = host_.EmptyOver("/run");
        for (const char* tool : {"/usr/bin/rescan-scsi-bus.sh", "/usr/sbin/iscsiadm", "/usr/sbin/dmsetup", "/usr/bin/ps"}) {
            host_.StandIn(tool);
        }
    }

    // Hosts("fc", {"host2"}) makes fc_host/host2 in the masked /sys/class. With no call for a kind
    // its folder is missing altogether, which the code treats differently from a folder it cannot
    // read.
    void Hosts(const std::string& kind, const std::vector<std::string>& entries) {
        ASSERT_EQ(0, ZvFile::CreateDir(sys_class_ + "/" + kind + "_host"));
        for (const std::string& entry : entries) {
            ASSERT_EQ(0, ZvFile::CreateDir(sys_class_ + "/" + kind + "_host/" + entry));
        }
    }

    std::string Log() const { return Logs().Text(); }

    zvtest::StorageTestHost host_;
    std::string sys_class_;
    std::string sys_block_;
    std::string run_;
    ZvStorageUtil util_;
};

TEST_F(SanTest, HostListsComeFromSysfsAndAreMissing144) {
    // Starts non-empty to show that a failed scan clears the output instead of leaving an old list
    // for the caller to use.
    std::string hosts = "old";
    EXPECT_EQ(144, util_.ScanFcHostNums(&hosts));
    EXPECT_EQ("", hosts);
    EXPECT_EQ(144, util_.ScanIscsiHostNums(&hosts));
    EXPECT_NE(std::string::npos, Log().find("iscsi_host directory is not exist"));
    // A plain file in place of the folder exists but cannot be listed, so the result is 142 and
    // not the 144 of a missing folder.
    ASSERT_TRUE(zvtest::WriteFile(sys_class_ + "/iscsi_host", ""));
    EXPECT_EQ(142, util_.ScanIscsiHostNums(&hosts));
    EXPECT_NE(std::string::npos, Log().find("get iscsi host error"));
    unlink((sys_class_ + "/iscsi_host").c_str());
    Hosts("iscsi", {"host7", "host12"});
    ASSERT_EQ(0, util_.ScanIscsiHostNums(&hosts));
    // ls -U prints the directory's own order, so the expected list is either 7,12 or 12,7,
    // whichever the file system gives. A sorted expectation would fail on some of them. The
    // newline added below is the one paste prints.
    std::string order = zvtest::RunShell("ls -U /sys/class/iscsi_host | sed 's/host//' | paste -sd,").out;
    EXPECT_EQ(order, hosts + "\n");
    EXPECT_EQ(4, util_.ScanFcHostNums(nullptr));
}

TEST_F(SanTest, RescansPassTheHostListsAndEachFlagAsOneWord) {
    // A case gives the host folders, one call and the argument lists of the tool runs in order.
    // Empty flags become -a -r -m in the two calls that are given none. Flags are split at blanks
    // with a quote kept as an ordinary character, so "-l  -w 'x" arrives as three words. An empty
    // expected list means the call succeeds without running the tool, as when the wanted kind of
    // host is absent.
    struct Case {
        std::vector<std::string> fc;
        std::vector<std::string> iscsi;
        std::function<int(ZvStorageUtil&)> call;
        std::vector<Argv> expected;
    } cases[] = {
        {{}, {}, [](ZvStorageUtil& u) { return u.RescanScsiBus(""); }, {{"-a", "-r", "-m"}}},
        {{}, {}, [](ZvStorageUtil& u) { return u.RescanScsiBus("-l  -w 'x"); }, {{"-l", "-w", "'x"}}},
        {{"host2"}, {"host7"}, [](ZvStorageUtil& u) { return u.RescanScsiBusWithHosts(""); },
         {{"--hosts=2,7", "-a", "-r", "-m"}}},
        {{}, {"host7"}, [](ZvStorageUtil& u) { return u.RescanScsiBusWithHosts("-a -r -m -f --nosync"); },
         {{"--hosts=7", "-a", "-r", "-m", "-f", "--nosync"}}},
        {{}, {}, [](ZvStorageUtil& u) { return u.RescanScsiBusWithHosts(""); }, {{"-a", "-r", "-m"}}},
        {{"host2"}, {}, [](ZvStorageUtil& u) { return u.RescanScsiBusWithFcHosts("-a -r", false); },
         {{"--hosts=2", "-a", "-r"}, {"--hosts=2", "-u"}, {"--hosts=2", "-s"}}},
        {{}, {"host7"}, [](ZvStorageUtil& u) { return u.RescanScsiBusWithFcHosts("-a", false); }, {}},
        {{}, {"host7"}, [](ZvStorageUtil& u) { return u.RescanScsiBusWithIscsiHosts("-a -r"); },
         {{"--hosts=7", "-a", "-r"}}},
        {{"host2"}, {}, [](ZvStorageUtil& u) { return u.RescanScsiBusWithIscsiHosts("-a"); }, {}},
    };
    // A descriptor the service left without close-on-exec never reaches the tool.
    int leaked = open("/dev/null", O_RDONLY);
    ASSERT_GT(leaked, 2);
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(index++);
        // Clears the hosts of the previous case. The path is the mask, so the fixture folders are
        // removed and not the kernel's.
        zvtest::RunShell("rm -rf /sys/class/fc_host /sys/class/iscsi_host");
        if (!c.fc.empty()) {
            Hosts("fc", c.fc);
        }
        if (!c.iscsi.empty()) {
            Hosts("iscsi", c.iscsi);
        }
        host_.ClearCalls(kRescan);
        EXPECT_EQ(0, c.call(util_));
        EXPECT_EQ(c.expected, host_.Calls(kRescan));
    }
    close(leaked);
    // ClearCalls removes just the call record, so this file has gathered the runs of the whole
    // table, one line per run listing the descriptors the tool inherited.
    std::istringstream fds(zvtest::ReadFile(host_.StandinDir() + "/rescan-scsi-bus.sh.fds"));
    std::string line;
    int runs = 0;
    while (std::getline(fds, line)) {
        EXPECT_EQ("[]", line);
        ++runs;
    }
    // Five cases with one run, three runs for the FC case, one for the iSCSI case and none for the
    // two without a matching host. The count also proves that the loop above did compare
    // something.
    EXPECT_EQ(9, runs);
    EXPECT_NE(std::string::npos, Log().find("fc_host is empty!"));
    EXPECT_NE(std::string::npos, Log().find("iscsi_host is empty!"));
}

TEST_F(SanTest, AFailedRescanIs143AndLogsATimeOutOnlyPastItsLimit) {
    Hosts("fc", {"host2"});
    Hosts("iscsi", {"host7"});
    host_.Answers(kRescan, R"([{"rc": 1}])");
    struct Case {
        // The limits are inclusive: a scan of all hosts or of iSCSI hosts that fails after 3600 s
        // is logged as timed out and one after 3599 s is not, while FC hosts have 1800 s. The
        // whole-bus scan logs no time-out even after 4000 s.
        const char* what;
        long elapsed;
        bool timeout_logged;
        std::function<int(ZvStorageUtil&)> call;
    } cases[] = {
        {"whole bus", 4000, false, [](ZvStorageUtil& u) { return u.RescanScsiBus(""); }},
        {"all hosts, quick", 3599, false, [](ZvStorageUtil& u) { return u.RescanScsiBusWithHosts(""); }},
        {"all hosts, late", 3600, true, [](ZvStorageUtil& u) { return u.RescanScsiBusWithHosts(""); }},
        {"fc, quick", 1799, false, [](ZvStorageUtil& u) { return u.RescanScsiBusWithFcHosts("-a", false); }},
        {"fc, late", 1800, true, [](ZvStorageUtil& u) { return u.RescanScsiBusWithFcHosts("-a", false); }},
        {"iscsi, late", 3600, true, [](ZvStorageUtil& u) { return u.RescanScsiBusWithIscsiHosts("-a"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        zvtest::TestClockStorageUtil util;
        // The first reading is taken as the start and the second as the end. For the late FC case
        // that is 5000 and 6800, so 1800 s seem to have passed although the tool returned at once.
        util.readings = {5000, 5000 + c.elapsed};
        host_.ClearCalls(kRescan);
        // The log is shared by the whole program, so the text before the call is cut off;
        // otherwise a time-out logged by an earlier case would count for this one.
        std::string before = Log();
        EXPECT_EQ(143, c.call(util));
        std::string added = Log().substr(before.size());
        EXPECT_EQ(c.timeout_logged, added.find("[ERROR:143#san sicci device error]: rescan timeout error") !=
                                        std::string::npos);
        EXPECT_EQ(1u, host_.Calls(kRescan).size());  // no -u or -s run after a failed scan
    }
}

TEST_F(SanTest, BackgroundFcRescanReturnsWhileTheToolsStillRun) {
    Hosts("fc", {"host2"});
    // The tools hang until this file exists, so a call that waited for them would never get past
    // the next assertion.
    std::string go = host_.StandinDir() + "/go";
    host_.Answers(kRescan, "[{\"wait_for\": \"" + go + "\"}]");
    ASSERT_EQ(0, util_.RescanScsiBusWithFcHosts("-a -r -m", true));
    // All three were started at once, and none has answered yet.
    for (int i = 0; i < 200 && host_.Calls(kRescan).size() < 3; ++i) {
        // Polls for up to ten seconds, because the call returns before the background tools have
        // had time to record themselves.
        usleep(50 * 1000);
    }
    auto calls = host_.Calls(kRescan);
    // The three runs start side by side and may record in any order, so they are compared sorted.
    std::sort(calls.begin(), calls.end());
    EXPECT_EQ((std::vector<Argv>{{"--hosts=2", "-a", "-r", "-m"}, {"--hosts=2", "-s"}, {"--hosts=2", "-u"}}), calls);
    ASSERT_TRUE(zvtest::WriteFile(go, ""));
    for (int i = 0; i < 200 && zvtest::ReadFile(host_.StandinDir() + "/rescan-scsi-bus.sh.answered").size() < 3; ++i) {
        // Lets the released tools finish before the fixture is torn down, since they still write
        // into its folder.
        usleep(50 * 1000);
    }
}

TEST_F(SanTest, WaitingFcRescanWaitsForTheRunningOneAndRunsNone) {
    Hosts("fc", {"host2"});
    // ps prints ps.out.N on its Nth run, ps.out after the last of them.
    const std::string dir = host_.StandinDir();
    // Replaces the recording ps, because the answer has to change from one call to the next. The
    // call number is kept in ps.n, and the arguments are appended to ps.args for the check at the
    // end of the loop.
    ASSERT_TRUE(zvtest::WriteFile("/usr/bin/ps",
                                  "#!/bin/sh\nd=$ZV_STANDIN_DIR\nn=$(($(cat $d/ps.n 2>/dev/null || echo 0)+1))\n"
                                  "echo $n > $d/ps.n\necho \"$*\" >> $d/ps.args\n"
                                  "if [ -f $d/ps.out.$n ]; then cat $d/ps.out.$n; else cat $d/ps.out; fi\n",
                                  0755));
    const std::string running = "root 4242 0.0 0.0 2480 500 ? S 10:00 0:00 /bin/sh -c timeout 1800 "
                                "/usr/bin/rescan-scsi-bus.sh --hosts=2 -a --nosync 2>&1 >/dev/null\n";
    // Differs from the line above in the process id alone, so a wait that compared the command and
    // not the id would take it for the same rescan.
    const std::string other = "root 4343 0.0 0.0 2480 500 ? S 10:00 0:00 /bin/sh -c timeout 1800 "
                              "/usr/bin/rescan-scsi-bus.sh --hosts=2 -a --nosync 2>&1 >/dev/null\n";
    // A wait goes on while ps shows the process found first. With three running answers and then
    // an empty one there are three sleeps and no rescan. When 4343 takes the place of 4242 on the
    // third answer, the wait ends after two. A background call does not wait at all, and with
    // nothing running the usual three FC runs follow. A process that never ends is given up after
    // 901 sleeps, with a warning but still with result 0.
    struct Case {
        const char* what;
        std::vector<std::string> probes;
        bool background;
        int sleeps;
        bool warned;
        size_t rescans;
    } cases[] = {
        {"one that never ends", {running}, false, 901, true, 0},
        {"one that ends", {running, running, running, ""}, false, 3, false, 0},
        {"one replaced by another", {running, running, other}, false, 2, false, 0},
        {"in the background", {running}, true, 0, false, 0},
        {"none running", {""}, false, 0, false, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Removes the call counter together with the old answers; a counter left over would make
        // the next case start in the middle of its list.
        zvtest::RunShell("rm -f " + dir + "/ps.*");
        for (size_t i = 0; i < c.probes.size(); ++i) {
            ASSERT_TRUE(zvtest::WriteFile(dir + "/ps.out." + std::to_string(i + 1), c.probes[i]));
        }
        // Repeats the last answer for later calls, which is how a single running line becomes a
        // process that never ends.
        ASSERT_TRUE(zvtest::WriteFile(dir + "/ps.out", c.probes.back()));
        host_.ClearCalls(kRescan);
        zvtest::TestClockStorageUtil util;
        std::string before = Log();
        EXPECT_EQ(0, util.RescanScsiBusWithFcHostsSingleton("-a --nosync", c.background));
        EXPECT_EQ(c.sleeps, util.sleeps);
        std::string added = Log().substr(before.size());
        size_t warn = added.find("[WARN:143#san sicci device error]: wait already exists rescan timeout error, "
                                 "result_str:4242");
        EXPECT_EQ(c.warned, warn != std::string::npos);
        if (c.warned) {
            // The phrase begins 35 characters into the warning, so searching from 64 onwards skips
            // the one already found and shows that it is logged once and not on each further wait.
            EXPECT_EQ(std::string::npos, added.find("wait already exists", warn + 64));
        }
        EXPECT_EQ(c.rescans, host_.Calls(kRescan).size());
        EXPECT_EQ("aux\n", zvtest::ReadFile(dir + "/ps.args").substr(0, 4));
    }
}

TEST_F(SanTest, SysfsScanWritesEachFcHostsScanFile) {
    EXPECT_EQ(0, util_.RescanScsiBusWithFcHostsSingleton2());  // no FC host: nothing written
    Hosts("fc", {"host2", "host3"});
    ASSERT_EQ(0, ZvFile::CreateDir(sys_class_ + "/scsi_host/host2"));
    ASSERT_EQ(0, ZvFile::CreateDir(sys_class_ + "/scsi_host/host3"));
    ASSERT_EQ(0, util_.RescanScsiBusWithFcHostsSingleton2());
    // The scan file did not exist before; the shell's redirection creates it, which is why the
    // folder of the host is enough for the fixture.
    EXPECT_EQ("- - -\n", zvtest::ReadFile(sys_class_ + "/scsi_host/host2/scan"));
    EXPECT_EQ("- - -\n", zvtest::ReadFile(sys_class_ + "/scsi_host/host3/scan"));
    // With its folder gone, the redirection for host3 fails, and one failing host is enough to
    // turn the whole call into 143.
    ASSERT_EQ(0, ZvFile::DeleteDir(sys_class_ + "/scsi_host/host3"));
    EXPECT_EQ(143, util_.RescanScsiBusWithFcHostsSingleton2());
    EXPECT_NE(std::string::npos,
              Log().find("rescan fc device error,cmd:echo \"- - -\" > /sys/class/scsi_host/host'3'/scan"));
}

TEST_F(SanTest, IscsiLoginDiscoversThePortalAndTakesAlreadyLoggedInAsLoggedIn) {
    Hosts("iscsi", {"host7"});
    // Another target's records must survive a discovery on this portal.
    const std::string other_record = "/var/lib/iscsi/nodes/iqn.2020-01.other:x/10.9.9.9,3260,1/default";
    ASSERT_EQ(0, ZvFile::CreateDir(ZvUtil::DirName(other_record)));
    ASSERT_TRUE(zvtest::WriteFile(other_record, "node.startup = automatic\n"));
    const std::string portal = "10.0.0.5:3260";
    const std::string iqn = "iqn.2026-01.test:t1";
    const Argv refresh = {"-m", "session", "-R"};
    const Argv forget = {"-m", "node", "-p", portal, "-o", "delete"};
    const Argv discover = {"-m", "discovery", "-t", "sendtargets", "-p", portal};
    const Argv login_one = {"-m", "node", "-T", iqn, "-p", portal, "-l"};
    const Argv login_all = {"-m", "node", "-p", portal, "-l"};
    const std::vector<Argv> nosync_rescan = {{"--hosts=7", "-a", "-r", "-m", "-f", "--nosync"}};
    // The recorded iscsiadm calls show where the sequence stops as well as what it returns. A
    // login ending in 15, a session that already exists, counts as success and is followed by the
    // rescan. A login ending in 8 gives 157 without a rescan, and a failed discovery gives 157
    // before a login is tried. Failures of the session refresh or of the record deletion are
    // passed over.
    struct Case {
        const char* what;
        std::string iqn;
        std::string answers;
        int rc;
        std::vector<Argv> iscsiadm;
        std::vector<Argv> rescans;
    } cases[] = {
        {"logged in", iqn, "[]", 0, {refresh, forget, discover, login_one}, nosync_rescan},
        {"already logged in", iqn, R"([{"has": "3260 -l", "rc": 15}])", 0, {refresh, forget, discover, login_one},
         nosync_rescan},
        {"every target of the portal", "", "[]", 0, {refresh, forget, discover, login_all}, nosync_rescan},
        {"login refused", iqn, R"([{"has": "3260 -l", "rc": 8}])", 157, {refresh, forget, discover, login_one}, {}},
        {"discovery fails", iqn, R"([{"has": "discovery", "rc": 12}])", 157, {refresh, forget, discover}, {}},
        // No session yet, no records of the portal: neither stops the login.
        {"first login", iqn, R"([{"has": "session", "rc": 21}, {"has": "delete", "rc": 21}])", 0,
         {refresh, forget, discover, login_one}, nosync_rescan},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // "3260 -l" matches the login alone: in the deletion the portal is followed by -o, and in
        // the discovery it is the last word.
        host_.Answers("iscsiadm", c.answers);
        host_.ClearCalls("iscsiadm");
        host_.ClearCalls(kRescan);
        EXPECT_EQ(c.rc, util_.RescanScsiBusWithIscsiHostsSingleton(portal, c.iqn, "ignored"));
        EXPECT_EQ(c.iscsiadm, host_.Calls("iscsiadm"));
        EXPECT_EQ(c.rescans, host_.Calls(kRescan));
    }
    EXPECT_EQ("node.startup = automatic\n", zvtest::ReadFile(other_record));
    std::string log = Log();
    // The logged number is the raw wait status, with the exit code in the upper byte: 8 * 256 =
    // 2048.
    EXPECT_NE(std::string::npos, log.find("login target error, cmd:/usr/sbin/iscsiadm -m node -T "
                                          "'iqn.2026-01.test:t1' -p '10.0.0.5:3260' -l errno:2048"));
    EXPECT_NE(std::string::npos, log.find("discovery iqn error, cmd:/usr/sbin/iscsiadm -m discovery"));

    host_.ClearCalls("iscsiadm");
    // An empty portal, or a portal or target name that starts with a dash, is refused with 4
    // before any tool runs, so it cannot be read as an option of iscsiadm. An empty target name is
    // valid and logs in to every target of the portal.
    EXPECT_EQ(4, util_.RescanScsiBusWithIscsiHostsSingleton("", iqn, ""));
    EXPECT_EQ(4, util_.RescanScsiBusWithIscsiHostsSingleton("-p", iqn, ""));
    EXPECT_EQ(4, util_.RescanScsiBusWithIscsiHostsSingleton(portal, "--op=delete", ""));
    EXPECT_TRUE(host_.Calls("iscsiadm").empty());
}

TEST_F(SanTest, SessionRefreshReportsAFailedIscsiadm) {
    // Exit code 21 means that there is no session to refresh, which is no failure; the other
    // non-zero codes tried here become 143.
    struct Case {
        int tool_rc;
        int rc;
    } cases[] = {{0, 0}, {21, 0}, {1, 143}, {6, 143}};
    for (const Case& c : cases) {
        host_.Answers("iscsiadm", "[{\"rc\": " + std::to_string(c.tool_rc) + "}]");
        EXPECT_EQ(c.rc, util_.SanRefreshIscsi()) << c.tool_rc;
    }
    EXPECT_EQ(0, util_.ReloadMpath());
}

// A LUN seen through two paths and a map named after its WWID, as an unfiltered scan lists it,
// beside another LUN whose disk must stay.
class DeleteLunTest : public SanTest {
protected:
    static RawBlockStorage Disk(const std::string& name, const std::string& pkname, const std::string& serial,
                                const std::string& state, bool multipath) {
        RawBlockStorage disk;
        disk.name = name;
        disk.type = "disk";
        disk.pkname = pkname;
        disk.id_serial_short = serial;
        disk.state = state;
        disk.is_multipath = multipath;
        if (!pkname.empty()) {
            disk.parents.push_back(pkname);
        }
        return disk;
    }

    void SetUp() override {
        SanTest::SetUp();
        // The two path disks differ in how their serial is reported: sdc has the leading 3 of the
        // WWID, sdb does not. The map is listed once below each path. Two rows have to be left
        // alone: sdd, which shares just the first four characters of the serial, and sde, which
        // has the right serial but is offline.
        scan_ = {Disk("/dev/sdb", "", kLun, "running", false), Disk(kMap, "/dev/sdb", kLun, "running", true),
                 Disk("/dev/sdc", "", "3" + kLun, "running", false), Disk(kMap, "/dev/sdc", "3" + kLun, "running", true),
                 Disk("/dev/sdd", "", "OTHER" + kLun.substr(0, 4), "running", false),
                 Disk("/dev/sde", "", kLun, "offline", false)};
        for (const char* dev : {"sdb", "sdc", "sdd", "sde"}) {
            ASSERT_EQ(0, ZvFile::CreateDir(sys_block_ + "/" + dev + "/device"));
            ASSERT_TRUE(zvtest::WriteFile(sys_block_ + "/" + dev + "/device/delete", ""));
        }
        // The kernel: while the caller waits, a written delete file takes its device away.
        lun_util_.on_sleep = [this] {
            std::vector<std::string> devices;
            ZvFile::ScanDir(sys_block_, &devices);
            for (const std::string& dev : devices) {
                std::string written = zvtest::ReadFile(sys_block_ + "/" + dev + "/device/delete");
                if (written.empty()) {
                    continue;
                }
                // Appended rather than set, so that a second write to the same device shows as
                // "1\n1\n".
                deletes_[dev] += written;
                // Emptied once seen, so that the next wait does not count the same write again.
                zvtest::WriteFile(sys_block_ + "/" + dev + "/device/delete", "");
                // A stuck device keeps its folder, and the caller, which looks for that folder
                // after each wait, has to try again.
                if (stuck_ != dev) {
                    ZvFile::DeleteDir(sys_block_ + "/" + dev);
                }
            }
        };
    }

    const std::string kLun = "60014053a1b2c3d4";
    // Built from kLun, so it has to be declared after it: members are initialised in the order of
    // their declaration.
    const std::string kMap = "/dev/mapper/3" + kLun;
    std::vector<RawBlockStorage> scan_;
    std::map<std::string, std::string> deletes_;
    std::string stuck_;
    zvtest::TestClockStorageUtil lun_util_;
};

TEST_F(DeleteLunTest, EachPathDiskIsDeletedOnceThenTheMapIsRemoved) {
    ASSERT_EQ(0, lun_util_.DeleteLunFromOS(kLun, scan_));
    // One write per path disk, although the serial matches four running rows; the map rows lead to
    // no write of their own.
    EXPECT_EQ((std::map<std::string, std::string>{{"sdb", "1\n"}, {"sdc", "1\n"}}), deletes_);
    EXPECT_EQ(2, lun_util_.sleeps);
    // Removed once although the scan lists it twice, and by its full path as the scan gave it.
    EXPECT_EQ((std::vector<Argv>{{"remove", kMap}}), host_.Calls("dmsetup"));
    // FileExist returns 0 when the path is there, so these lines say that both disks were kept.
    EXPECT_EQ(0, ZvFile::FileExist(sys_block_ + "/sdd"));
    EXPECT_EQ(0, ZvFile::FileExist(sys_block_ + "/sde"));
    std::string log = Log();
    EXPECT_NE(std::string::npos, log.find("echo cmd:echo 1 > /sys/block/'sdb'/device/delete"));
    EXPECT_NE(std::string::npos, log.find("need delete disk path:/dev/sdc"));
    EXPECT_NE(std::string::npos, log.find("dmsetup cmd:/usr/sbin/dmsetup remove '" + kMap + "'"));
}

TEST_F(DeleteLunTest, ADeviceThatStaysEndsTheCallOnceTheTenRetriesAreSpent) {
    stuck_ = "sdc";
    EXPECT_EQ(1, lun_util_.DeleteLunFromOS(kLun, scan_));
    EXPECT_EQ(12, lun_util_.sleeps);  // one for sdb, then the first try and ten retries for sdc
    EXPECT_EQ("1\n", deletes_["sdb"]);
    // A write is the two characters "1\n", so the eleven tries leave 22 characters.
    EXPECT_EQ(11u, deletes_["sdc"].size() / 2);
    // The map is not touched while one of its paths is still present.
    EXPECT_TRUE(host_.Calls("dmsetup").empty());
    EXPECT_NE(std::string::npos, Log().find("delete /sys/block/dev failed, need  Manually resolve in System "
                                            "background, cmd:/usr/bin/ls /sys/block/'sdc'"));
}

TEST_F(DeleteLunTest, NothingIsDeletedForAnAbsentOrEmptySerialOrAnUnwritableDeleteFile) {
    // An unknown serial is a success with nothing to do, whereas an empty one is refused with 4.
    EXPECT_EQ(0, lun_util_.DeleteLunFromOS("NOSUCHSERIAL", scan_));
    EXPECT_NE(std::string::npos, Log().find("not find disk, no need to unmap"));
    EXPECT_EQ(4, lun_util_.DeleteLunFromOS("", scan_));
    EXPECT_TRUE(deletes_.empty());
    EXPECT_EQ(0, lun_util_.sleeps);
    // Devices already gone from /sys/block count as nothing to delete.
    ASSERT_EQ(0, ZvFile::DeleteDir(sys_block_ + "/sdb"));
    ASSERT_EQ(0, ZvFile::DeleteDir(sys_block_ + "/sdc"));
    EXPECT_EQ(0, lun_util_.DeleteLunFromOS(kLun, scan_));
    EXPECT_TRUE(host_.Calls("dmsetup").empty());

    // A folder named delete makes the redirection fail even for root, whom file permissions would
    // not stop.
    ASSERT_EQ(0, ZvFile::CreateDir(sys_block_ + "/sdb/device/delete"));
    EXPECT_EQ(1, lun_util_.DeleteLunFromOS(kLun, scan_));
    EXPECT_NE(std::string::npos, Log().find("delete iscsi lun from operating system error, cmd:echo 1 > "
                                            "/sys/block/'sdb'/device/delete"));
}

TEST_F(SanTest, IpsanLockKeepsOutOtherProcessesAndOtherDescriptors) {
    const std::string lock_file = run_ + "/IPSAN_FILE_LOCK";
    int fd = -1;
    ASSERT_EQ(0, util_.FileMutexLock(&fd));
    struct stat st;
    ASSERT_EQ(0, stat(lock_file.c_str(), &st));
    EXPECT_EQ(0644u, st.st_mode & 07777);
    // A flock lock belongs to the open file, which a child would share; without close-on-exec a
    // started tool could keep the lock after this process has let go of it.
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);

    // A second descriptor of this process waits its 900 s (on the test's clock) and gives up.
    zvtest::TestClockStorageUtil waiting;
    size_t open_before = OpenDescriptors();
    // Any value but -1 would do: it shows that a failed attempt overwrites the caller's
    // descriptor, so that a later unlock cannot hit a foreign one.
    int second = 77;
    EXPECT_EQ(619, waiting.FileMutexLock(&second));
    EXPECT_EQ(-1, second);
    EXPECT_EQ(open_before, OpenDescriptors());
    // The clock moves in steps of the wait, so the end may overshoot the 900 s a little; two
    // seconds are allowed.
    EXPECT_GE(waiting.slept, 900);
    EXPECT_LE(waiting.slept, 902);
    // Released here so that the second process below can take the lock.
    EXPECT_EQ(0, util_.FileMutexUnLock(fd));

    // Another process holds it.
    int ready[2];
    ASSERT_EQ(0, pipe2(ready, O_CLOEXEC));
    pid_t holder = zvtest::ForkTiedToTest();
    if (holder == 0) {
        // The copy on standard output survives the exec, while the pipe's own descriptors are
        // closed by it.
        dup2(ready[1], 1);
        // flock's own child, the sleeper, goes with flock.
        execl("/usr/bin/flock", "flock", "-o", "-x", "/var/run/IPSAN_FILE_LOCK", "/usr/bin/setpriv", "--pdeathsig", "KILL",
              "/bin/sh", "-c", "echo $$; exec sleep 120", static_cast<char*>(nullptr));
        // Reached when the exec fails. _exit keeps the forked copy from running the test program's
        // own clean-up.
        _exit(127);
    }
    // With the parent's write end closed, a child that dies early ends the read with 0 instead of
    // leaving the test hanging.
    close(ready[1]);
    char buf[32] = {0};
    // The shell prints its id after flock has taken the lock, so once this read returns the lock
    // is known to be held.
    ASSERT_GT(read(ready[0], buf, sizeof(buf) - 1), 0);
    close(ready[0]);
    // exec keeps the process id, so the id printed by the shell is now that of sleep.
    pid_t sleeper = atoi(buf);
    zvtest::TestClockStorageUtil blocked;
    EXPECT_EQ(619, blocked.FileMutexLock(&second));
    EXPECT_NE(std::string::npos, Log().find("map lun or unmap lun,get IPSAN file lock time out"));
    kill(holder, SIGKILL);
    // Waits until the holder is really gone and its descriptor with it. The sleeper does not keep
    // the lock, because flock -o closes the file before starting its command.
    waitpid(holder, nullptr, 0);
    kill(sleeper, SIGKILL);
    ASSERT_EQ(0, util_.FileMutexLock(&fd));
    EXPECT_EQ(0, util_.FileMutexUnLock(fd));
    EXPECT_EQ(0, ZvFile::FileExist(lock_file));  // never deleted

    EXPECT_EQ(620, util_.FileMutexUnLock(-1));
    EXPECT_NE(std::string::npos, Log().find("unlock IPSAN file lock failed"));
    unlink(lock_file.c_str());
    // A link into a missing folder makes the open fail for root too, which gives 1 rather than the
    // 619 of a lock that is held.
    ASSERT_EQ(0, symlink("/run/missing/IPSAN_FILE_LOCK", lock_file.c_str()));
    EXPECT_EQ(1, util_.FileMutexLock(&fd));
    EXPECT_NE(std::string::npos, Log().find("open IPSAN file lock error"));
    EXPECT_EQ(4, util_.FileMutexLock(nullptr));
}

// Real mounts of an ext4 image on a loop device, inside the test's namespace, with /tmp a folder
// of the test's so that no output file can hide.
class MountTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_TRUE(zvtest::UseScratchOutside(kMasked));
        Logs();
    }

    void SetUp() override {
        tmp_ = host_.EmptyOver("/tmp");
        host_.Overlay("/usr/bin");
        // Records the call and then runs the real timeout, so the mounts below take place while
        // their command lines can still be checked.
        host_.Recorder("/usr/bin/timeout");
        image_ = dir_.File("disk.img");
        ASSERT_EQ(0, zvtest::RunShell("truncate -s 64M " + image_ + " && mkfs.ext4 -q -F " + image_).exit_code);
        auto attached = zvtest::RunShell("losetup -f --show " + image_);
        ASSERT_EQ(0, attached.exit_code) << attached.err;
        // losetup prints the device it chose followed by a newline, which must not end up in the
        // path.
        loop_ = attached.out.substr(0, attached.out.find('\n'));
    }
    void TearDown() override {
        zvtest::RunShell("umount -l " + dir_.File("mnt") + " 2>/dev/null");
        // A loop device belongs to the whole machine and not to the mount namespace, so leaving
        // the namespace would not detach it.
        zvtest::RunShell("losetup -d " + loop_);
    }

    std::vector<std::string> TmpEntries() const {
        std::vector<std::string> names;
        ZvFile::ScanDir(tmp_, &names);
        return names;
    }

    // Declared before host_ and therefore destroyed after it, when the test's namespace and its
    // mounts have already been left.
    zvtest::TempDir dir_;
    zvtest::StorageTestHost host_;
    std::string tmp_;
    std::string image_;
    std::string loop_;
    ZvStorageUtil util_;
};

TEST_F(MountTest, MountCheckAndLazyUnmountOfARealFileSystem) {
    // The blank in the name checks that the path reaches each tool as one word.
    const std::string mnt = dir_.File("mnt/a b");
    // The check gives 0 for a mount point and 1 for an ordinary folder such as this one.
    EXPECT_EQ(1, util_.CheckDirectoryIsMounted(dir_.Path()));
    ASSERT_EQ(0, util_.MountBlockStorage(loop_, "ext4", mnt));  // the missing folder is made
    EXPECT_TRUE(TmpEntries().empty());
    EXPECT_EQ(0, util_.CheckDirectoryIsMounted(mnt));
    ASSERT_TRUE(zvtest::WriteFile(mnt + "/kept", "data"));
    host_.ClearCalls("timeout");
    EXPECT_EQ(0, util_.UmountWithTimeout(mnt, 3));
    EXPECT_EQ(1, util_.CheckDirectoryIsMounted(mnt));
    // Unmounting what is not mounted is reported.
    EXPECT_EQ(125, util_.UmountWithTimeout(mnt, 30));
    auto calls = host_.Calls("timeout");
    ASSERT_EQ(3u, calls.size());
    // The limit handed to timeout is not the one asked for: a request of 3 s becomes 5, and one of
    // 30 s becomes 25.
    EXPECT_EQ((Argv{"5", "/bin/umount", "-l", mnt}), calls[0]);
    EXPECT_EQ((Argv{"180", "mountpoint", "--", mnt}), calls[1]);
    EXPECT_EQ((Argv{"25", "/bin/umount", "-l", mnt}), calls[2]);

    // The type may be left to mount; the data is the image's.
    ASSERT_EQ(0, util_.MountBlockStorage(loop_, "", mnt));
    // The file was written during the first mount, so finding it again shows that it lies in the
    // image and not in the folder beneath.
    EXPECT_EQ("data", zvtest::ReadFile(mnt + "/kept"));
    EXPECT_EQ(0, util_.UmountWithTimeout(mnt, 10));
    EXPECT_TRUE(TmpEntries().empty());
}

TEST_F(MountTest, FailedLateAndRefusedMountsLeaveNothingBehind) {
    const std::string mnt = dir_.File("mnt");
    EXPECT_EQ(124, util_.MountBlockStorage(image_ + ".missing", "ext4", mnt));
    EXPECT_TRUE(TmpEntries().empty());
    EXPECT_NE(std::string::npos, Logs().Text().find("mount block storage file system error, pathname:" + image_ +
                                                    ".missing, error string:mount: "));

    // Mounted, but only after the time-out mark: the caller hears 604 and finds nothing mounted.
    zvtest::TestClockStorageUtil late;
    // The mount itself succeeds, but the readings make it look as if it took 179 s. The caller is
    // told 604, and the file system must be unmounted again so that the failure leaves nothing in
    // place.
    late.readings = {100, 279};
    EXPECT_EQ(604, late.MountBlockStorage(loop_, "ext4", mnt));
    EXPECT_EQ(1, util_.CheckDirectoryIsMounted(mnt));
    EXPECT_TRUE(TmpEntries().empty());
    EXPECT_NE(std::string::npos, Logs().Text().find("mount block storage file system timeout error, pathname:" + loop_));
    zvtest::TestClockStorageUtil slow_check;
    // For the check the mark lies at 178 s: 278 - 100 reaches it and gives 604, while 277 - 100 =
    // 177 still gives the plain answer 1. The readings are used up by one call, so they are set
    // again for the second.
    slow_check.readings = {100, 278};
    EXPECT_EQ(604, slow_check.CheckDirectoryIsMounted(mnt));
    slow_check.readings = {100, 277};
    EXPECT_EQ(1, slow_check.CheckDirectoryIsMounted(mnt));

    ASSERT_TRUE(zvtest::WriteFile(dir_.File("file"), ""));
    // A folder cannot be made below a plain file, so the call fails with 137 before anything is
    // mounted.
    EXPECT_EQ(137, util_.MountBlockStorage(loop_, "ext4", dir_.File("file/sub")));
    EXPECT_TRUE(TmpEntries().empty());
    EXPECT_NE(std::string::npos, Logs().Text().find("create mount directory " + dir_.File("file/sub") + "error, errno:"));

    host_.ClearCalls("timeout");
    // Empty paths and paths starting with a dash are refused with 4. The empty call record below
    // shows that this happens before a tool is started, where "-a" would have been taken by umount
    // as an option.
    EXPECT_EQ(4, util_.MountBlockStorage("-o", "ext4", mnt));
    EXPECT_EQ(4, util_.MountBlockStorage(loop_, "ext4", "--bind"));
    EXPECT_EQ(4, util_.MountBlockStorage("", "ext4", mnt));
    EXPECT_EQ(4, util_.UmountWithTimeout("-a", 10));
    EXPECT_EQ(4, util_.CheckDirectoryIsMounted(""));
    EXPECT_EQ(4, util_.CheckDirectoryIsMounted("-x"));
    EXPECT_TRUE(host_.Calls("timeout").empty());
}

}  // namespace
