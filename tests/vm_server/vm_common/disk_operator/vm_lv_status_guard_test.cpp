// The LV status guard against the recording LVM stand-in (bound over /usr/sbin/lvm in a private
// mount namespace; activating an LV links its node to an image file, deactivating removes it).
// Lock files live in a temp folder; another process holds them from outside.
#include "disk_operator/vm_lv_status_guard.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/zv_lock_holder.h"
#include "support/zv_lvm_standin.h"
#include "support/zv_standin_calls.h"
#include "support/zv_test_support.h"
#include "zv_common/vm_server_error.h"
#include "zv_common/zv_log.h"
#include "zv_common/zv_lvm_operation.h"

namespace {

using Argv = std::vector<std::string>;

// Borrowed pointer to the log folder, null until the suite's set-up has run. The logger gets its
// path there, so the folder has to outlast the tests.
zvtest::TempDir* g_log_dir = nullptr;

// gtest builds a new fixture for each test, so a test starts with its own temp folder: its own
// volume state, call log, device nodes and lock files. Only the logger and the bound lvm are
// shared across the suite.
class LvGuardTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The bind comes before the tests' bodies because they run commands that activate and
        // deactivate volumes. If it fails, set-up returns here and the logger is not initialised.
        ASSERT_NO_FATAL_FAILURE(zvtest::LvmStandin::BindInThisProcess());
        static zvtest::TempDir log_dir;  // the program's to its end, removed at exit
        g_log_dir = &log_dir;
        ZvLog::GetLogger()->Init("lvguardtest", g_log_dir->Path(), new VmServerError(), true, 7, "debug");
    }

    void SetUp() override {
        setenv("LVM_STANDIN_DIR", dir_.Path().c_str(), 1);
        mkdir(dir_.File("vg0").c_str(), 0755);
        mkdir(dir_.File("vg1").c_str(), 0755);
        mkdir(dir_.File("img").c_str(), 0755);
        // The trailing slash matters, as the tests build lock paths by plain joining: lock_dir_ +
        // "top". The folder itself is deliberately not made here, since one test checks the mode
        // the guard gives it and another that it was not created at all.
        lock_dir_ = dir_.File("locks/status") + "/";
    }

    // Short limits keep the failing cases quick, and tests rely on the numbers: the contention
    // test expects at least the 2 s lock time-out, and the missing-node test expects 5 waits of 10
    // ms.
    VmLvStatusPolicy Policy(bool ignore_skip = true) {
        VmLvStatusPolicy p;
        p.lock_dir = lock_dir_;
        p.activate = ignore_skip ? &ZvLvmOperation::ZvActiveLVWithShareLockIgnoreSkip
                                 : &ZvLvmOperation::ZvActiveLVWithShareLock;
        p.lock_timeout_s = 2;
        p.node_wait_ms = 10;
        p.log_source = "lvguardtest";
        return p;
    }
    // One LV whose node is dir/<vg>/<name>, linked to dir/img/<name> when active (with image).
    std::string Lv(const std::string& name, bool active, int open, bool image = true, const std::string& vg = "vg0",
                   bool live_open = false) {
        // The JSON is joined by hand with no escaping, so names and paths must hold no quotes or
        // backslashes. Lv("top", false, 0) gives vg0, active false, open 0, and an image under
        // img. Without an image, activation makes no node. With live_open, descriptors really open
        // on the volume count as openers too.
        return std::string("{\"vg\":\"") + vg + "\",\"name\":\"" + name + "\",\"size\":\"1.00 GiB\",\"active\":" +
               (active ? "true" : "false") + ",\"open\":" + std::to_string(open) + ",\"node\":\"" + Node(name, vg) +
               "\"" + (image ? ",\"image\":\"" + dir_.File("img/" + name) + "\"" : "") +
               (live_open ? ",\"live_open\":true" : "") + "}";
    }
    std::string Node(const std::string& name, const std::string& vg = "vg0") { return dir_.File(vg + "/" + name); }
    // Describes volumes but makes no device node, even for an active one; a test that needs the
    // node writes it. Only the image for "top" is created, and a volume with another name needs
    // its own, because access() follows the link and a dangling one counts as missing.
    void SetState(const std::vector<std::string>& lvs) {
        std::string json = "[";
        for (size_t i = 0; i < lvs.size(); ++i) {
            json += (i ? "," : "") + lvs[i];
        }
        ASSERT_TRUE(zvtest::WriteFile(dir_.File("state.json"), json + "]"));
        ASSERT_TRUE(zvtest::WriteFile(dir_.File("img/top"), "x"));
    }
    // Reading also empties the log, so each call returns the commands run since the previous one.
    // A bare Calls() is used to discard commands the test itself caused.
    std::vector<Argv> Calls() {
        std::vector<Argv> calls = zvtest::ReadStandinCalls(dir_.File("calls"));
        for (Argv& a : calls) {
            // Keeps the part after the last slash. Without a slash rfind gives npos, and npos + 1
            // wraps to 0, leaving the name whole.
            a[0] = a[0].substr(a[0].rfind('/') + 1);
        }
        unlink(dir_.File("calls").c_str());
        return calls;
    }
    // Permission bits including set-id and sticky, or -1 when stat fails, which can equal no
    // expected mode.
    static int Mode(const std::string& path) {
        struct stat st;
        return stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
    }

    zvtest::TempDir dir_;
    std::string lock_dir_;
};

TEST_F(LvGuardTest, InactiveVolumeIsActivatedSharedAndReleasedAtOpenCountZero) {
    SetState({Lv("top", false, 0)});
    VmLvStatusGuard guard(Policy());
    const std::string node = Node("top");
    const mode_t old = umask(0077);  // the modes are set, not left to the umask
    EXPECT_EQ(0, guard.Open(node));
    // The umask belongs to the whole process, so it is put back before anything else creates
    // files.
    umask(old);
    EXPECT_EQ(0, access(node.c_str(), F_OK));
    EXPECT_EQ((std::vector<Argv>{{"lvdisplay", node}, {"lvchange", "-asy", "-K", node}}), Calls());
    // Under umask 0077 a plain mkdir with 0755 would leave 0700, and a file opened with 0644 would
    // end as 0600. Getting 0755 and 0644 takes an explicit mode change.
    EXPECT_EQ(0755, Mode(dir_.File("locks/status")));
    EXPECT_EQ(0644, Mode(lock_dir_ + "top"));
    EXPECT_EQ(0, guard.Close(node));
    EXPECT_NE(0, access(node.c_str(), F_OK));
    // Close asks for the open count again rather than trusting what Open saw, and deactivates only
    // after the answer is 0. The cache refresh comes last.
    EXPECT_EQ((std::vector<Argv>{{"lvdisplay", node}, {"lvchange", "-a", "n", node}, {"lvscan", "--cache"}}),
              Calls());
    EXPECT_EQ(0, access((lock_dir_ + "top").c_str(), F_OK)) << "the lock file stays";
    // flock locks the file's inode, not its name. Were the file removed on close, a waiter could
    // hold the old inode while a newcomer locks a new file of the same name.
    EXPECT_EQ("", zvtest::ReadFile(lock_dir_ + "top"));
}

TEST_F(LvGuardTest, TheActivationCommandIsThePolicys) {
    SetState({Lv("top", false, 0)});
    VmLvStatusGuard guard(Policy(false));
    EXPECT_EQ(0, guard.Open(Node("top")));
    EXPECT_EQ((std::vector<Argv>{{"lvdisplay", Node("top")}, {"lvchange", "-asy", Node("top")}}), Calls());
}

// The two recorded openers stand for users outside this guard. Open needs only the query, and
// Close, seeing a count above 0, skips lvchange but still refreshes the cache.
TEST_F(LvGuardTest, AVolumeOpenElsewhereIsNeitherActivatedNorDeactivated) {
    SetState({Lv("top", true, 2)});
    ASSERT_TRUE(zvtest::WriteFile(Node("top"), "x"));
    VmLvStatusGuard guard(Policy());
    EXPECT_EQ(0, guard.Open(Node("top")));
    EXPECT_EQ((std::vector<Argv>{{"lvdisplay", Node("top")}}), Calls());
    EXPECT_EQ(0, guard.Close(Node("top")));
    EXPECT_EQ((std::vector<Argv>{{"lvdisplay", Node("top")}, {"lvscan", "--cache"}}), Calls());
    EXPECT_EQ(0, access(Node("top").c_str(), F_OK));
}

TEST_F(LvGuardTest, MissingDeviceNodesAreWaitedForThenAnswered95) {
    struct Case {
        bool active;
        int open;
        bool image;  // whether activation makes the node
        int want;
        Argv tail;   // the calls after the waits
    } cases[] = {
        {false, 0, false, 95, {}},
        {true, 0, true, 0, {"lvchange", "-a", "n", "NODE", "lvchange", "-asy", "-K", "NODE"}},
        {true, 0, false, 95, {"lvchange", "-a", "n", "NODE", "lvchange", "-asy", "-K", "NODE"}},
        {true, 1, false, 95, {}},
    };
    for (const Case& c : cases) {
        SetState({Lv("top", c.active, c.open, c.image)});
        // A previous case may have left its link behind, and each case must start without a node.
        unlink(Node("top").c_str());
        VmLvStatusGuard guard(Policy());
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(c.want, guard.Open(Node("top"))) << c.active << c.open << c.image;
        const auto took = std::chrono::steady_clock::now() - start;
        std::vector<Argv> calls = Calls();
        int refreshes = 0;
        Argv changes;
        for (const Argv& a : calls) {
            refreshes += a[0] == "lvscan";
            if (a[0] == "lvchange") {
                for (const std::string& s : a) {
                    // The temp path differs from run to run, so it is replaced by a fixed word the
                    // table can name.
                    changes.push_back(s == Node("top") ? "NODE" : s);
                }
            }
        }
        // Only a volume with no openers is waited for: 5 refreshes with 10 ms each, hence the 50
        // ms floor below. With an opener recorded there are no refreshes.
        const bool waits = c.open == 0;
        EXPECT_EQ(waits ? 5 : 0, refreshes) << c.active << c.open << c.image;
        if (waits) {
            EXPECT_GE(took, std::chrono::milliseconds(50));
        }
        // An activation whose node never came is given back.
        Argv want = c.active ? c.tail : Argv{"lvchange", "-asy", "-K", "NODE", "lvchange", "-a", "n", "NODE"};
        // A volume in use is not switched off, so the guard only repeats the activation, and
        // answers 95 when that brings no node.
        if (c.active && c.open > 0) {
            want = {"lvchange", "-asy", "-K", "NODE"};
        }
        EXPECT_EQ(want, changes) << c.active << c.open << c.image;
    }
}

TEST_F(LvGuardTest, AnActivationIsHeldUntilItsLastCloseAndShowsAsAnOpener) {
    // The recorded count is 0 and live_open is set, so an opener reported later can only be a real
    // descriptor.
    SetState({Lv("top", false, 0, true, "vg0", true)});
    VmLvStatusGuard guard(Policy());
    const std::string node = Node("top");
    ASSERT_EQ(0, guard.Open(node));
    // The holder's own descriptor: any other close, here or in another process, sees the volume in use.
    int count = -1;
    bool active = false;
    ASSERT_EQ(0, ZvLvmOperation::CheckLvmOpenTimesAndStatus(node, &count, &active));
    EXPECT_TRUE(active);
    EXPECT_EQ(1, count);
    Calls();
    // A second opener of the volume here: nothing to decide, and the first close leaves it active.
    ASSERT_EQ(0, guard.Open(node));
    EXPECT_EQ(0, guard.Close(node));
    // Neither the second open nor the first close ran a command: the users within this process
    // went from 1 to 2 and back to 1 without asking LVM.
    EXPECT_TRUE(Calls().empty());
    EXPECT_EQ(0, access(node.c_str(), F_OK));
    ASSERT_EQ(0, ZvLvmOperation::CheckLvmOpenTimesAndStatus(node, &count, &active));
    EXPECT_EQ(1, count);
    Calls();
    // The last close gives the activation back.
    EXPECT_EQ(0, guard.Close(node));
    EXPECT_NE(0, access(node.c_str(), F_OK));
    EXPECT_EQ((std::vector<Argv>{{"lvdisplay", node}, {"lvchange", "-a", "n", node}, {"lvscan", "--cache"}}), Calls());
    // A policy without a lock folder keeps the volume's users of this process apart all the same.
    VmLvStatusPolicy local = Policy();
    local.lock_dir.clear();
    // Two separate temporary guards, so the closing one is not the one that opened. The release
    // cannot depend on state kept in a single guard object.
    ASSERT_EQ(0, VmLvStatusGuard(local).Open(node));
    EXPECT_EQ(0, VmLvStatusGuard(local).Close(node));
    EXPECT_NE(0, access(node.c_str(), F_OK));
}

TEST_F(LvGuardTest, AReleaseOfOwnActivationsLeavesAVolumeThatWasActiveBefore) {
    SetState({Lv("mine", false, 0), Lv("theirs", true, 0)});
    // SetState provides an image for "top" only.
    ASSERT_TRUE(zvtest::WriteFile(dir_.File("img/mine"), "x"));
    ASSERT_TRUE(zvtest::WriteFile(Node("theirs"), "x"));
    VmLvStatusGuard guard(Policy());
    ASSERT_EQ(0, guard.Open(Node("mine")));
    ASSERT_EQ(0, guard.Open(Node("theirs")));
    // Its open count is 0 here too, so the count alone does not decide: Close also has to know
    // whether the activation was the guard's own.
    EXPECT_EQ(0, guard.Close(Node("theirs")));
    EXPECT_EQ(0, guard.Close(Node("mine")));
    EXPECT_EQ(0, access(Node("theirs").c_str(), F_OK)) << "active before the open: stays active";
    EXPECT_NE(0, access(Node("mine").c_str(), F_OK)) << "activated by the open: given back";
}

TEST_F(LvGuardTest, VolumesOfTwoGroupsWithOneNameShareALockAndContentionTimesOut) {
    SetState({Lv("top", false, 0), Lv("top", false, 0, true, "vg1")});
    VmLvStatusGuard guard(Policy());
    int fd = -1;
    ASSERT_EQ(0, guard.Lock(Node("top"), &fd, 1));
    // The lock is named after the last path component alone, so vg0/top and vg1/top meet at the
    // same file.
    EXPECT_EQ(lock_dir_ + "top", guard.LockPath(Node("top", "vg1")));
    VmLvStatusGuard::Unlock(fd);
    // Another process holds the lock: no tool runs and the open answers 1 after the time-out.
    zvtest::LockHolder held;
    ASSERT_TRUE(held.Hold(lock_dir_ + "top", 30000));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(1, guard.Open(Node("top", "vg1")));
    EXPECT_EQ(1, guard.Close(Node("top", "vg1")));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_TRUE(Calls().empty());
    held.Release();
    // flock(1) waits for ours too.
    ASSERT_EQ(0, guard.Lock(Node("top"), &fd, 1));
    // With -n flock gives up at once with a non-zero code if the lock is taken. After Unlock the
    // same command succeeds, which shows both sides use the same kind of lock.
    EXPECT_NE(0, zvtest::RunShell("flock -n -x '" + lock_dir_ + "top' true").exit_code);
    VmLvStatusGuard::Unlock(fd);
    EXPECT_EQ(0, zvtest::RunShell("flock -n -x '" + lock_dir_ + "top' true").exit_code);
}

TEST_F(LvGuardTest, BadPathsAndFailedQueriesTouchNothing) {
    SetState({Lv("top", false, 0)});
    VmLvStatusGuard guard(Policy());
    // An empty path names no volume, and one starting with a dash would be taken by the LVM tools
    // as an option, so both are refused with 4 before any command runs.
    for (const std::string& bad : {std::string(), std::string("-ay"), std::string("--help")}) {
        EXPECT_EQ(4, guard.Open(bad)) << bad;
        EXPECT_EQ(4, guard.Close(bad)) << bad;
    }
    int fd = -1;
    EXPECT_EQ(4, guard.Lock(Node("top"), nullptr, 1));
    VmLvStatusPolicy no_dir = Policy();
    no_dir.lock_dir.clear();
    // Open and Close work without a lock folder, but Lock has no file to lock then and refuses.
    EXPECT_EQ(4, VmLvStatusGuard(no_dir).Lock(Node("top"), &fd, 1));
    EXPECT_TRUE(Calls().empty());
    EXPECT_NE(0, access(lock_dir_.c_str(), F_OK));
    // The state query fails: its code, no change made, the lock given back.
    ASSERT_TRUE(zvtest::WriteFile(dir_.File("lvdisplay.rc"), "5\n"));
    EXPECT_NE(0, guard.Open(Node("top")));
    EXPECT_NE(0, guard.Close(Node("top")));
    for (const Argv& a : Calls()) {
        EXPECT_EQ("lvdisplay", a[0]);
    }
    // A lock leaked on the error path would make this non-blocking attempt fail.
    EXPECT_EQ(0, zvtest::RunShell("flock -n -x '" + lock_dir_ + "top' true").exit_code);
}

}  // namespace
