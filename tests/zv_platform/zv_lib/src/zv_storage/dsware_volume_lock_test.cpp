/*
 * Exercises a per-volume lock file through its cycle of Open, Wait and Release. Open only yields a
 * descriptor, Wait takes the lock within a number of seconds, and Release gives it up and resets
 * the descriptor to -1.
 */
#include "zv_storage/dsware_volume_lock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "support/zv_test_support.h"

namespace {

int ModeOf(const std::string& path) {
    struct stat st;
    // The mask drops the file type bits, and -1 keeps a missing path distinct from mode 0.
    return stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

TEST(DswareVolumeLock, FilesAndFoldersAreOwnerOnlyAndStay) {
    zvtest::TempDir dir;
    std::string folder = dir.File("a/b/lock");
    int fd = -1;
    ASSERT_EQ(DswareVolumeLock::Open(folder, "vol1", &fd), 0);
    ASSERT_GT(fd, 0);
    EXPECT_EQ(DswareVolumeLock::Wait(&fd, 10), 0);
    EXPECT_EQ(ModeOf(folder), 0700);
    EXPECT_EQ(ModeOf(dir.File("a")), 0700);
    EXPECT_EQ(ModeOf(folder + "/vol1"), 0600);
    EXPECT_EQ(DswareVolumeLock::Release(&fd), 0);
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(ModeOf(folder + "/vol1"), 0600);  // never deleted
    // Releasing a descriptor that is already -1 succeeds, so cleanup may run twice.
    EXPECT_EQ(DswareVolumeLock::Release(&fd), 0);
}

// The lock has to belong to the open file: classic POSIX record locks belong to the process and
// would let the second Wait through.
TEST(DswareVolumeLock, SeparateOpensExcludeEachOtherInOneProcess) {
    zvtest::TempDir dir;
    int first = -1;
    int second = -1;
    ASSERT_EQ(DswareVolumeLock::Open(dir.Path(), "vol1", &first), 0);
    ASSERT_EQ(DswareVolumeLock::Wait(&first, 10), 0);
    ASSERT_EQ(DswareVolumeLock::Open(dir.Path(), "vol1", &second), 0);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(DswareVolumeLock::Wait(&second, 2), 1);
    EXPECT_GE(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 2.0);
    EXPECT_EQ(second, -1);  // closed by the failed wait

    // Another volume's lock is independent; once released, the lock is free again.
    int other = -1;
    ASSERT_EQ(DswareVolumeLock::Open(dir.Path(), "vol2", &other), 0);
    EXPECT_EQ(DswareVolumeLock::Wait(&other, 0), 0);
    DswareVolumeLock::Release(&other);
    DswareVolumeLock::Release(&first);
    // The timed-out Wait closed this descriptor, so a new Open is needed before trying again.
    ASSERT_EQ(DswareVolumeLock::Open(dir.Path(), "vol1", &second), 0);
    EXPECT_EQ(DswareVolumeLock::Wait(&second, 0), 0);
    DswareVolumeLock::Release(&second);
}

TEST(DswareVolumeLock, BadArgumentsAndOpenFailures) {
    zvtest::TempDir dir;
    int fd = -1;
    EXPECT_EQ(DswareVolumeLock::Open("", "v", &fd), 4);
    EXPECT_EQ(DswareVolumeLock::Open(dir.Path(), "", &fd), 4);
    EXPECT_EQ(DswareVolumeLock::Open(dir.Path(), "v", nullptr), 4);
    EXPECT_EQ(DswareVolumeLock::Release(nullptr), 4);
    EXPECT_EQ(DswareVolumeLock::Wait(&fd, 1), 4);
    // A file where the folder should be: ENOTDIR.
    zvtest::WriteFile(dir.File("plain"), "x");
    // Open failures are reported as 340 plus errno, which is 360 for ENOTDIR on Linux.
    EXPECT_EQ(DswareVolumeLock::Open(dir.File("plain"), "v", &fd), 340 + ENOTDIR);
    EXPECT_EQ(fd, -1);
}

}  // namespace
