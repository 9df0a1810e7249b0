/*
 * Exercises directory listing, directory sizes, recursive deletion, file-system sizes and file
 * locks on real temporary directories. Several results are compared with an independent source
 * such as ls, Python's statvfs or the flock tool. The tests that need a competing process start it
 * through Holder, which runs a command that takes the lock and then creates a ready file. A test
 * must see that file before it tries its own lock, or it could win the race and prove nothing.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/zv_test_log.h"
#include "support/zv_test_support.h"
#include "zv_common/zv_error.h"
#include "zv_common/zv_file.h"
#include "zv_common/zv_log.h"
#include "zv_common/zv_util.h"

namespace {

using zvtest::TempDir;

// Built on the first call and kept until the process ends, so the tests that use it share one log.
// They call it at their start, before the library calls whose log lines they look for.
zvtest::LogFolder& Log() {
    static zvtest::LogFolder log("filedirtest");
    return log;
}

void Make(const std::string& path, size_t size) { zvtest::WriteFile(path, std::string(size, 'x')); }

// Uses lstat so that a link counts as itself: a dangling link exists, and a link is never mistaken
// for its target.
bool Exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

TEST(ZvFileDir, ScanDirAndDirIsEmpty) {
    TempDir dir;
    Make(dir.File("x"), 1);
    mkdir(dir.File("y").c_str(), 0755);
    // The leftover entry shows that a scan replaces what the vector held instead of adding to it.
    std::vector<std::string> names = {"stale"};
    ASSERT_TRUE(ZvFile::ScanDir(dir.Path(), &names));
    // Directory order, as ls -f (unsorted) gives it.
    std::vector<std::string> want;
    std::istringstream in(zvtest::RunArgv({"ls", "-f", dir.Path()}).out);
    for (std::string name; std::getline(in, name);) {
        // The -f option of ls also lists the dot entries, which ScanDir leaves out.
        if (name != "." && name != "..") {
            want.push_back(name);
        }
    }
    EXPECT_EQ(names, want);
    // Two empty lists would pass the comparison with ls as well, so the names are also checked on
    // their own, without regard to order.
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), std::set<std::string>({"x", "y"}));

    names = {"stale"};
    EXPECT_FALSE(ZvFile::ScanDir(dir.File("missing"), &names));
    // A directory that cannot be opened still clears the vector, whereas an empty path is refused
    // before the vector is touched, as the size of 1 below shows.
    EXPECT_TRUE(names.empty());
    names = {"stale"};
    EXPECT_FALSE(ZvFile::ScanDir("", &names));
    EXPECT_EQ(names.size(), 1u);
    EXPECT_FALSE(ZvFile::ScanDir(dir.Path(), nullptr));
    EXPECT_FALSE(ZvFile::ScanDir(dir.File("x"), &names));

    EXPECT_TRUE(ZvFile::DirIsEmpty(dir.File("y")));
    EXPECT_FALSE(ZvFile::DirIsEmpty(dir.Path()));
    // A missing directory is reported as not empty, so a false result does not prove that there
    // are entries.
    EXPECT_FALSE(ZvFile::DirIsEmpty(dir.File("missing")));
}

TEST(ZvFileDir, GetDirSize) {
    TempDir dir;
    Make(dir.File("a"), 3);
    Make(dir.File("b"), 5);
    mkdir(dir.File("sub").c_str(), 0755);
    Make(dir.File("sub/c"), 7);
    // Only file contents count, at any depth: 3 + 5 + 7 = 15. The directories' own sizes are left
    // out.
    EXPECT_EQ(ZvFile::GetDirSize(dir.Path()), 15);
    mkdir(dir.File("empty").c_str(), 0755);
    EXPECT_EQ(ZvFile::GetDirSize(dir.File("empty")), 0);
    EXPECT_EQ(ZvFile::GetDirSize(dir.File("missing")), -1);
    EXPECT_EQ(ZvFile::GetDirSize(""), -1);

    // Links are followed: a link to a file counts its target's size.
    ASSERT_EQ(symlink("../a", dir.File("sub/to_a").c_str()), 0);
    // The link text is resolved from sub, so it reaches the 3-byte file a, which now counts twice:
    // 15 + 3 = 18.
    EXPECT_EQ(ZvFile::GetDirSize(dir.Path()), 18);

    // A dangling link cannot be measured.
    ASSERT_EQ(symlink("nowhere", dir.File("sub/dangling").c_str()), 0);
    // One entry that cannot be measured makes the whole result -1; no partial sum is returned.
    EXPECT_EQ(ZvFile::GetDirSize(dir.Path()), -1);
    unlink(dir.File("sub/dangling").c_str());
    EXPECT_EQ(ZvFile::GetDirSize(dir.Path()), 18);

    // A link to an ancestor gives -1 and ends.
    ASSERT_EQ(symlink("..", dir.File("sub/up").c_str()), 0);
    // The link leads from sub back to the top, so a walk that simply followed it would go round in
    // circles.
    EXPECT_EQ(ZvFile::GetDirSize(dir.Path()), -1);
}

TEST(ZvFileDir, DeleteDirNeverFollowsLinks) {
    TempDir dir;
    std::string keep = dir.File("elsewhere");
    mkdir(keep.c_str(), 0755);
    Make(keep + "/precious", 4);

    std::string tree = dir.File("tree");
    ASSERT_EQ(zvtest::RunShell("mkdir -p " + ZvUtil::ShellQuote(tree) + "/a/b/c && touch " +
                               ZvUtil::ShellQuote(tree) + "/a/b/c/f " + ZvUtil::ShellQuote(tree) + "/top")
                  .exit_code,
              0);
    ASSERT_EQ(symlink(keep.c_str(), (tree + "/a/link_dir").c_str()), 0);
    ASSERT_EQ(symlink((keep + "/precious").c_str(), (tree + "/link_file").c_str()), 0);
    ASSERT_EQ(symlink("nowhere", (tree + "/dangling").c_str()), 0);
    // The fifo has no writer, so a deletion that opened entries for reading would hang here.
    ASSERT_EQ(mkfifo((tree + "/fifo").c_str(), 0600), 0);

    EXPECT_EQ(ZvFile::DeleteDir(tree), 0);
    EXPECT_FALSE(Exists(tree));
    // Both links in the tree lead to this directory or file; had either been followed, the file
    // would be gone.
    EXPECT_TRUE(Exists(keep + "/precious"));

    EXPECT_EQ(ZvFile::DeleteDir(dir.File("missing")), 1);
    EXPECT_EQ(ZvFile::DeleteDir(""), 1);
    Make(dir.File("plain"), 1);
    // A path that is not a directory is refused and left in place, not unlinked.
    EXPECT_EQ(ZvFile::DeleteDir(dir.File("plain")), 1);
    EXPECT_TRUE(Exists(dir.File("plain")));

    // A link named as the tree is refused, and its target keeps what it holds.
    ASSERT_EQ(symlink(keep.c_str(), dir.File("tree_link").c_str()), 0);
    EXPECT_EQ(ZvFile::DeleteDir(dir.File("tree_link")), 1);
    EXPECT_TRUE(Exists(keep + "/precious"));
}

TEST(ZvFileDir, DeleteDirStopsAtTheFirstFailure) {
    if (geteuid() == 0) {
        // Root may delete anything; an immutable entry stands in for the failure.
        TempDir dir;
        std::string tree = dir.File("t");
        mkdir(tree.c_str(), 0755);
        Make(tree + "/stuck", 1);
        if (zvtest::RunArgv({"chattr", "+i", tree + "/stuck"}).exit_code != 0) {
            GTEST_SKIP() << "no immutable files here";
        }
        EXPECT_EQ(ZvFile::DeleteDir(tree), 1);
        EXPECT_TRUE(Exists(tree + "/stuck"));
        // While the immutable flag is set not even root can remove the entry, so it must be
        // cleared before the tree can go.
        zvtest::RunArgv({"chattr", "-i", tree + "/stuck"});
        EXPECT_EQ(ZvFile::DeleteDir(tree), 0);
        return;
    }
    TempDir dir;
    std::string tree = dir.File("t");
    mkdir(tree.c_str(), 0755);
    mkdir((tree + "/locked").c_str(), 0755);
    Make(tree + "/locked/f", 1);
    // Unlinking needs write permission on the directory, not on the file, so 0555 on locked is
    // what makes the deletion of f fail.
    chmod((tree + "/locked").c_str(), 0555);
    EXPECT_EQ(ZvFile::DeleteDir(tree), 1);
    EXPECT_TRUE(Exists(tree + "/locked/f"));
    // Gives write permission back so that the tree can be removed afterwards.
    chmod((tree + "/locked").c_str(), 0755);
}

TEST(ZvFileDir, FileSystemSizesAgainstPython) {
    TempDir dir;
    // Used space is total minus available, so blocks reserved for root count as used. With 100
    // blocks, 20 free and 5 of those reserved, 15 are available and 85 used.
    zvtest::CommandResult r = zvtest::RunArgv(
        {"python3", "-c",
         "import os, sys; s = os.statvfs(sys.argv[1]); "
         "print(s.f_bsize * s.f_blocks, s.f_bsize * (s.f_blocks - s.f_bavail), s.f_bsize * s.f_bavail)",
         dir.Path()});
    std::istringstream in(r.out);
    long total = 0, used = 0, avail = 0;
    in >> total >> used >> avail;
    // If python3 is missing or fails, the total stays 0 and the test stops here instead of
    // comparing against nothing.
    ASSERT_GT(total, 0);
    EXPECT_EQ(ZvFile::GetFsTotalSize(dir.Path()), total);
    // Usage may move a little between the two readings on a busy machine.
    EXPECT_NEAR(static_cast<double>(ZvFile::GetFsUsedSize(dir.Path())), static_cast<double>(used), 64.0 * 1024 * 1024);
    EXPECT_NEAR(static_cast<double>(ZvFile::GetFsAvailableSize(dir.Path())), static_cast<double>(avail),
                64.0 * 1024 * 1024);
    EXPECT_EQ(ZvFile::GetFsTotalSize(""), -1);
    EXPECT_EQ(ZvFile::GetFsUsedSize(dir.File("missing")), -1);
    EXPECT_EQ(ZvFile::GetFsAvailableSize(dir.File("missing")), -1);
}

// Another process that holds a lock on path until it is killed.
class Holder {
public:
    // Starts argv in a child process. The command must create the file named by ready once it
    // holds its lock, because WaitReady watches for nothing else.
    Holder(const std::vector<std::string>& argv, const std::string& ready) : ready_(ready) {
        pid_ = zvtest::ForkTiedToTest();
        if (pid_ == 0) {
            setpgid(0, 0);  // one group: the tool and what it starts go together
            std::vector<char*> args;
            for (const std::string& a : argv) {
                args.push_back(const_cast<char*>(a.c_str()));
            }
            // execvp finds the end of the arguments by this null pointer.
            args.push_back(nullptr);
            execvp(args[0], args.data());
            // Reached only if execvp failed. _exit skips the exit handlers and static destructors
            // the child copied from the test process.
            _exit(127);
        }
    }
    ~Holder() { Release(); }
    bool WaitReady() {
        // At most 1000 polls of 10 ms, so a command that never gets ready fails the test after
        // about 10 seconds.
        for (int i = 0; i < 1000; ++i) {
            if (access(ready_.c_str(), F_OK) == 0) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    // Kills the command and waits for it, so its descriptors are closed, and its locks with them,
    // when this returns. The destructor may call it again after a test did; pid_ is then -1 and
    // nothing happens.
    void Release() {
        // This guard also covers a failed fork: with pid_ at -1 the second kill would signal every
        // process the user may signal.
        if (pid_ > 0) {
            kill(-pid_, SIGKILL);
            // If the child has not reached setpgid yet, the group does not exist and the first
            // kill misses it; this one still ends the child.
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }

private:
    pid_t pid_ = -1;
    std::string ready_;
};

// flock runs its command only once it has the lock, so the ready file proves the lock is held. The
// command inherits the locked descriptor, so a surviving sleeper would keep the lock. The exec
// matters too: it keeps sleep in the process that carries the death signal, which a forked child
// would not inherit.
std::vector<std::string> FlockHolder(const std::string& mode, const std::string& file, const std::string& ready) {
    // flock's own child, the sleeper, goes with flock.
    return {"flock", mode, file, "/usr/bin/setpriv", "--pdeathsig", "KILL", "sh", "-c",
            "touch " + ZvUtil::ShellQuote(ready) + "; exec sleep 60"};
}

// The lock belongs to the open file, so a program started by the test that inherited the
// descriptor would keep the lock alive; O_CLOEXEC prevents that.
int OpenLockFile(const std::string& path) { return open(path.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644); }

TEST(ZvFileDir, LockAgainstAnotherProcess) {
    Log();
    TempDir dir;
    std::string file = dir.File("lock");
    int fd = OpenLockFile(file);
    ASSERT_GT(fd, 0);

    Holder holder(FlockHolder("-x", file, dir.File("ready")), dir.File("ready"));
    ASSERT_TRUE(holder.WaitReady());
    // 351 is errno 11, EAGAIN, plus 340: busy is reported as an ordinary result. An exclusive
    // holder shuts out shared requests too.
    EXPECT_EQ(ZvFile::TryLockFile(fd, ZvFile::ZV_FILE_LOCK_EXCLUSIVE), 351);
    EXPECT_EQ(ZvFile::TryLockFile(fd, ZvFile::ZV_FILE_LOCK_SHARED), 351);

    // Busy for the whole time-out: attempts at 0, 1 and 2 seconds, then 1.
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ZvFile::LockFile(fd, ZvFile::ZV_FILE_LOCK_EXCLUSIVE, 2), 1);
    double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_GE(waited, 2.0);
    // The upper bound is loose to allow for a slow machine; the lower one proves that the whole
    // time-out was used.
    EXPECT_LT(waited, 5.0);
    EXPECT_EQ(Log().Text().find("can't lock the file"), std::string::npos) << "a busy lock is not logged";

    // Released by the other process while we wait: a later attempt succeeds, and flock(1) then
    // finds the file locked by us.
    std::thread releaser([&holder] {
        // At 1.2 seconds the attempts at 0 and 1 have already failed, so success has to come from
        // a retry.
        std::this_thread::sleep_for(std::chrono::milliseconds(1200));
        holder.Release();
    });
    EXPECT_EQ(ZvFile::LockFile(fd, ZvFile::ZV_FILE_LOCK_EXCLUSIVE, 5), 0);
    releaser.join();
    // With -n, flock exits with 1 when the lock is busy. Even a shared request fails, which shows
    // that our lock is exclusive.
    EXPECT_EQ(zvtest::RunArgv({"flock", "-n", "-s", file, "true"}).exit_code, 1);
    ZvFile::UnlockFile(fd);
    EXPECT_EQ(zvtest::RunArgv({"flock", "-n", "-x", file, "true"}).exit_code, 0);
    close(fd);
}

TEST(ZvFileDir, SharedLocksAgainstPython) {
    TempDir dir;
    std::string file = dir.File("lock");
    std::string ready = dir.File("ready");
    std::string script =
        "import fcntl, os, sys, time\n"
        "f = open(sys.argv[1], 'a')\n"
        "fcntl.flock(f, fcntl.LOCK_SH)\n"
        "open(sys.argv[2], 'w').close()\n"
        "time.sleep(60)\n";
    Holder holder({"python3", "-c", script, file, ready}, ready);
    ASSERT_TRUE(holder.WaitReady());
    int fd = OpenLockFile(file);
    ASSERT_GT(fd, 0);
    // A time-out of 0 still makes one attempt, and two shared locks can coexist.
    EXPECT_EQ(ZvFile::LockFile(fd, ZvFile::ZV_FILE_LOCK_SHARED, 0), 0);
    // Our own shared lock goes first, so the refusal that follows is due to the Python process
    // alone.
    ZvFile::UnlockFile(fd);
    EXPECT_EQ(ZvFile::TryLockFile(fd, ZvFile::ZV_FILE_LOCK_EXCLUSIVE), 351);
    holder.Release();
    // A single attempt is enough because Release has already waited for the process to end.
    EXPECT_EQ(ZvFile::TryLockFile(fd, ZvFile::ZV_FILE_LOCK_EXCLUSIVE), 0);
    close(fd);
}

TEST(ZvFileDir, LocksBelongToTheOpenFile) {
    TempDir dir;
    std::string file = dir.File("lock");
    int a = OpenLockFile(file);
    int b = OpenLockFile(file);
    ASSERT_GT(a, 0);
    ASSERT_GT(b, 0);
    EXPECT_EQ(ZvFile::TryLockFile(a, ZvFile::ZV_FILE_LOCK_EXCLUSIVE), 0);
    EXPECT_EQ(ZvFile::TryLockFile(a, ZvFile::ZV_FILE_LOCK_EXCLUSIVE), 0);  // again through the same open
    EXPECT_EQ(ZvFile::TryLockFile(b, ZvFile::ZV_FILE_LOCK_SHARED), 351);  // another open of this process
    // A duplicate refers to the same open file and so shares its lock; closing one of the two
    // descriptors frees nothing.
    int dup_a = dup(a);
    EXPECT_EQ(ZvFile::TryLockFile(dup_a, ZvFile::ZV_FILE_LOCK_EXCLUSIVE), 0);
    close(a);
    EXPECT_EQ(ZvFile::TryLockFile(b, ZvFile::ZV_FILE_LOCK_SHARED), 351);  // the duplicate still holds it
    close(dup_a);
    // The lock went away with the last descriptor of that open file, without any call to unlock.
    EXPECT_EQ(ZvFile::TryLockFile(b, ZvFile::ZV_FILE_LOCK_SHARED), 0);
    close(b);
}

TEST(ZvFileDir, LockErrors) {
    Log();
    TempDir dir;
    int fd = OpenLockFile(dir.File("lock"));
    ASSERT_GT(fd, 0);
    // 3 is neither of the two lock kinds; the result is errno 22, EINVAL, plus 340.
    EXPECT_EQ(ZvFile::TryLockFile(fd, 3), 362);
    close(fd);
    // A closed descriptor gives errno 9, EBADF, plus 340.
    EXPECT_EQ(ZvFile::TryLockFile(fd, ZvFile::ZV_FILE_LOCK_EXCLUSIVE), 349);

    auto start = std::chrono::steady_clock::now();
    // Only a busy lock is worth waiting for. Any other error ends the wait at once, hence the
    // limit of 1 second against a time-out of 10.
    EXPECT_EQ(ZvFile::LockFile(fd, ZvFile::ZV_FILE_LOCK_EXCLUSIVE, 10), 349);
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 1.0);
    std::string log = Log().Text();
    size_t at = log.find("[DEBUG]: can't lock the file, errno: 9.");
    EXPECT_NE(at, std::string::npos) << log;
    // The message text begins 9 characters after the match, so searching from 20 skips this line
    // and finds only a further one.
    EXPECT_EQ(log.find("can't lock the file", at + 20), std::string::npos) << "one line";

    // A negative time-out makes no attempt.
    EXPECT_EQ(ZvFile::LockFile(fd, ZvFile::ZV_FILE_LOCK_EXCLUSIVE, -1), 1);
}

}  // namespace
