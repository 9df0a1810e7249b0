/*
 * Exercises ZvFile's static helpers on the real file system: opening descriptors and streams,
 * creation modes, writing, seeking, deleting and making directories. Most tests work in a TempDir
 * of their own, and /dev/full supplies writes that fail. Results are confirmed by outside means,
 * such as fcntl for descriptor flags, the stat tool for permission bits and ReadFile for contents.
 * Success is reported in two ways that are easy to mix up: FileExist, DelFile, CreatFile and
 * CreateDir return 0, while CloseFile, SeekEnd and FileHandleCheck return true.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/zv_test_support.h"
#include "zv_common/zv_file.h"

namespace {

// Permission bits as the stat tool prints them.
std::string StatMode(const std::string& path) {
    // %a prints octal without a leading zero, so 0644 comes back as "644" and expectations are
    // written in that form.
    zvtest::CommandResult r = zvtest::RunArgv({"stat", "-c", "%a", path});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    if (!r.out.empty() && r.out.back() == '\n') {
        r.out.pop_back();
    }
    return r.out;
}

// The umask belongs to the whole process, so it is put back in the destructor, which also runs
// when a failed ASSERT returns early from the test. umask() returns the previous mask, which is
// what old_ keeps.
class UmaskGuard {
public:
    explicit UmaskGuard(mode_t mask) : old_(umask(mask)) {}
    ~UmaskGuard() { umask(old_); }

private:
    mode_t old_;
};

// Needs an open descriptor: on error fcntl returns -1, which has the FD_CLOEXEC bit set and would
// read as true.
bool IsCloseOnExec(int fd) { return (fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

// Runs the table twice, first on missing paths to see which codes create, then on ten-byte files
// to see the access mode, flags and truncation.
TEST(ZvFileOpen, ModeCodesGiveTheirFlags) {
    zvtest::TempDir dir;
    struct Case {
        // Code handed to OpenFile; it also makes the file names unique, so one case can't find a
        // file left by another.
        int mode;
        int access;     // O_RDONLY, O_WRONLY or O_RDWR
        bool creates;
        bool appends;
        bool syncs;
    };
    const Case cases[] = {
        {0, O_RDWR, false, false, false},   {1, O_RDONLY, false, false, false},
        {2, O_RDONLY, false, false, false}, {3, O_WRONLY, false, false, false},
        {4, O_WRONLY, false, false, false}, {5, O_RDWR, false, false, false},
        {6, O_RDWR, true, false, false},    {7, O_RDONLY, true, false, false},
        {8, O_WRONLY, true, false, false},  {9, O_WRONLY, true, false, false},
        {10, O_WRONLY, true, true, false},  {11, O_WRONLY, false, false, true},
    };
    for (const auto& c : cases) {
        std::string missing = dir.File("missing" + std::to_string(c.mode));
        int fd = ZvFile::OpenFile(missing, c.mode);
        // A code that doesn't create must fail and leave nothing behind; FileExist answers 1 for
        // an absent path.
        if (!c.creates) {
            EXPECT_EQ(fd, -1) << c.mode;
            EXPECT_EQ(ZvFile::FileExist(missing), 1) << c.mode;
            continue;
        }
        ASSERT_TRUE(ZvFile::FileHandleCheck(fd)) << c.mode;
        ZvFile::CloseFile(fd, false);
        EXPECT_EQ(ZvFile::FileExist(missing), 0);
    }
    for (const auto& c : cases) {
        std::string existing = dir.File("existing" + std::to_string(c.mode));
        ASSERT_TRUE(zvtest::WriteFile(existing, "0123456789"));
        int fd = ZvFile::OpenFile(existing, c.mode);
        ASSERT_TRUE(ZvFile::FileHandleCheck(fd)) << c.mode;
        // The flags are read back from the kernel, so this checks what the descriptor really has.
        int flags = fcntl(fd, F_GETFL);
        EXPECT_EQ(flags & O_ACCMODE, c.access) << c.mode;
        EXPECT_EQ((flags & O_APPEND) != 0, c.appends) << c.mode;
        // On Linux O_SYNC spans more than one bit and includes O_DSYNC, so the full mask is
        // compared; a plain non-zero test would also accept O_DSYNC alone.
        EXPECT_EQ((flags & O_SYNC) == O_SYNC, c.syncs) << c.mode;
        EXPECT_TRUE(IsCloseOnExec(fd)) << c.mode;
        ZvFile::CloseFile(fd, false);
        EXPECT_EQ(zvtest::ReadFile(existing).size(), c.mode == 9 ? 0u : 10u) << "only mode 9 truncates";
    }
    // Values on both sides of the valid range 0 to 11 are refused before anything is created.
    for (int bad : {12, -1, 100}) {
        EXPECT_EQ(ZvFile::OpenFile(dir.File("bad"), bad), -1);
        EXPECT_EQ(ZvFile::FileExist(dir.File("bad")), 1);
    }
    EXPECT_EQ(ZvFile::OpenFile(""), -1);
    EXPECT_EQ(ZvFile::OpenFile(dir.File("none")), -1) << "the one-argument form never creates";
    // existing1 was left by the second pass. Without a mode the file opens for reading and
    // writing.
    int fd = ZvFile::OpenFile(dir.File("existing1"));
    ASSERT_GT(fd, 0);
    EXPECT_EQ(fcntl(fd, F_GETFL) & O_ACCMODE, O_RDWR);
    ZvFile::CloseFile(fd, false);
}

TEST(ZvFileOpen, AppendAndTruncate) {
    zvtest::TempDir dir;
    std::string path = dir.File("f");
    // The first round creates the file and the second adds to it: "abc", then "abcdef". Mode 9
    // below then cuts it to nothing before "x" is written.
    for (const char* part : {"abc", "def"}) {
        int fd = ZvFile::OpenFile(path, 10);
        ASSERT_GT(fd, 0);
        EXPECT_EQ(ZvFile::Write(fd, part, 3), 3);
        EXPECT_TRUE(ZvFile::CloseFile(fd, true));
    }
    EXPECT_EQ(zvtest::ReadFile(path), "abcdef");
    int fd = ZvFile::OpenFile(path, 9);
    ASSERT_GT(fd, 0);
    EXPECT_EQ(ZvFile::Write(fd, "x", 1), 1);
    ZvFile::CloseFile(fd, false);
    EXPECT_EQ(zvtest::ReadFile(path), "x");
}

// A FIFO with nobody at its far end: a read-only open gets a descriptor at once whose
// transfers block as usual, a write-only open fails at once.
TEST(ZvFileOpen, FifosAreOpenedWithoutWaitingForTheFarEnd) {
    zvtest::TempDir dir;
    const std::string fifo = dir.File("fifo");
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    for (int mode : {2, 3}) {
        SCOPED_TRACE(mode);
        std::atomic<bool> done{false};
        // Neither a descriptor nor the -1 of a failed open, so an unassigned result would fail
        // both checks below.
        int fd = -2;
        // The open runs on its own thread so that a blocking one can be detected instead of
        // hanging the test.
        std::thread opener([&] {
            fd = ZvFile::OpenFile(fifo, mode);
            done = true;
        });
        // Allows up to 300 waits of 10 ms, about 3 seconds, and stops early once the open returns.
        for (int i = 0; i < 300 && !done; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        const bool waited = !done;
        if (waited) {
            // On Linux a read-write open of a FIFO doesn't block and acts as both ends, which
            // releases a stuck reader or writer. Without it the join below would never return.
            close(open(fifo.c_str(), O_RDWR | O_CLOEXEC));  // lets the opener go
        }
        // fd is a plain int, so it is read only after the join has ordered the thread's write
        // before it.
        opener.join();
        EXPECT_FALSE(waited) << "the open waited for the far end";
        if (mode == 2) {
            ASSERT_GT(fd, 0);
            // The descriptor must come back without O_NONBLOCK, or later reads would return at
            // once instead of waiting for data.
            EXPECT_EQ(0, fcntl(fd, F_GETFL) & O_NONBLOCK);
            EXPECT_TRUE(IsCloseOnExec(fd));
            close(fd);
        } else {
            EXPECT_EQ(-1, fd);
        }
    }
}

TEST(ZvFileOpen, CreatedFilesAre0644AndOwnerOnlyOnRequest) {
    zvtest::TempDir dir;
    {
        // With an empty umask the kernel strips nothing, so the modes seen here are exactly those
        // ZvFile asked for.
        UmaskGuard mask(0);
        int fd = ZvFile::OpenFile(dir.File("plain"), 6);
        ASSERT_GT(fd, 0);
        ZvFile::CloseFile(fd, false);
        EXPECT_EQ(StatMode(dir.File("plain")), "644") << "never world-writable or executable";
        fd = ZvFile::OpenFile(dir.File("secret"), 9, 0600);
        ASSERT_GT(fd, 0);
        ZvFile::CloseFile(fd, false);
        EXPECT_EQ(StatMode(dir.File("secret")), "600");
        FILE* stream = ZvFile::OpenFile(dir.File("stream"), "wb");
        ASSERT_NE(stream, nullptr);
        EXPECT_TRUE(ZvFile::CloseFile(stream));
        EXPECT_EQ(StatMode(dir.File("stream")), "644");
        EXPECT_EQ(ZvFile::CreatFile(dir.File("created")), 0);
        EXPECT_EQ(StatMode(dir.File("created")), "644");
        EXPECT_EQ(ZvFile::CreatFile(dir.File("created_secret"), 0600), 0);
        EXPECT_EQ(StatMode(dir.File("created_secret")), "600");
    }
    {
        // The usual 022 mask takes nothing from 0644, since 0644 & ~022 is still 0644.
        UmaskGuard mask(022);
        int fd = ZvFile::OpenFile(dir.File("umask022"), 8);
        ASSERT_GT(fd, 0);
        ZvFile::CloseFile(fd, false);
        EXPECT_EQ(StatMode(dir.File("umask022")), "644");
    }
    {
        // Owner-only bits are exact; an existing file keeps its own mode.
        UmaskGuard mask(077);
        ASSERT_TRUE(zvtest::WriteFile(dir.File("old"), "keep", 0640));
        // Under umask 077 a file created with 0640 would end up as 0600, so chmod sets the bits
        // the check below relies on.
        ASSERT_EQ(chmod(dir.File("old").c_str(), 0640), 0);
        int fd = ZvFile::OpenFile(dir.File("old"), 6, 0600);
        ASSERT_GT(fd, 0);
        ZvFile::CloseFile(fd, false);
        EXPECT_EQ(StatMode(dir.File("old")), "640");
        EXPECT_EQ(zvtest::ReadFile(dir.File("old")), "keep");
    }
}

TEST(ZvFileOpen, Streams) {
    zvtest::TempDir dir;
    std::string path = dir.File("s");
    // Four refusals that give a null stream: a missing file opened for reading, an unknown mode
    // string, a null mode and an empty path.
    EXPECT_EQ(ZvFile::OpenFile(path, "r"), nullptr);
    EXPECT_EQ(ZvFile::OpenFile(path, "z"), nullptr);
    EXPECT_EQ(ZvFile::OpenFile(path, static_cast<const char*>(nullptr)), nullptr);
    EXPECT_EQ(ZvFile::OpenFile("", "w"), nullptr);
    FILE* out = ZvFile::OpenFile(path, "wb");
    ASSERT_NE(out, nullptr);
    EXPECT_TRUE(IsCloseOnExec(fileno(out)));
    fputs("one", out);
    EXPECT_TRUE(ZvFile::CloseFile(out));
    out = ZvFile::OpenFile(path, "a");
    ASSERT_NE(out, nullptr);
    fputs("two", out);
    EXPECT_TRUE(ZvFile::CloseFile(out));
    FILE* in = ZvFile::OpenFile(path, "rb");
    ASSERT_NE(in, nullptr);
    // Zero-filled because fread adds no terminator; after the 6 bytes of "onetwo" the next byte
    // ends the string for EXPECT_STREQ.
    char buf[16] = {0};
    EXPECT_EQ(fread(buf, 1, sizeof(buf), in), 6u);
    EXPECT_STREQ(buf, "onetwo");
    EXPECT_TRUE(ZvFile::CloseFile(in));
    out = ZvFile::OpenFile(path, "w+");
    ASSERT_NE(out, nullptr);
    EXPECT_TRUE(ZvFile::CloseFile(out));
    EXPECT_EQ(zvtest::ReadFile(path), "") << "w truncates";
    EXPECT_FALSE(ZvFile::CloseFile(static_cast<FILE*>(nullptr)));

    // A final flush that fails is reported, not swallowed.
    FILE* full = ZvFile::OpenFile("/dev/full", "w");
    ASSERT_NE(full, nullptr);
    // The four bytes stay in the stdio buffer, so the device's error first shows when closing
    // flushes them.
    fputs("data", full);
    EXPECT_FALSE(ZvFile::CloseFile(full));
}

TEST(ZvFileCreate, CreatFileAndClose) {
    zvtest::TempDir dir;
    std::string path = dir.File("c");
    EXPECT_EQ(ZvFile::CreatFile(path), 0);
    EXPECT_EQ(zvtest::ReadFile(path), "");
    ASSERT_TRUE(zvtest::WriteFile(path, "content"));
    // An existing file gives 94 and keeps its content, while a missing parent folder gives 1.
    EXPECT_EQ(ZvFile::CreatFile(path), 94);
    EXPECT_EQ(zvtest::ReadFile(path), "content");
    EXPECT_EQ(ZvFile::CreatFile(dir.File("no/such/dir/f")), 1);

    // Handles count as valid from 1 upwards, which is why these tests check fd > 0 and not fd >=
    // 0.
    EXPECT_FALSE(ZvFile::FileHandleCheck(0));
    EXPECT_FALSE(ZvFile::FileHandleCheck(-1));
    EXPECT_TRUE(ZvFile::FileHandleCheck(3));
    EXPECT_FALSE(ZvFile::CloseFile(-1, true));
    EXPECT_FALSE(ZvFile::CloseFile(0, false)) << "descriptor 0 is never closed";
    int fd = ZvFile::OpenFile(path, 1);
    ASSERT_GT(fd, 0);
    EXPECT_TRUE(ZvFile::CloseFile(fd, true));
    EXPECT_EQ(ZvFile::SysncFileSystem(-1), 0);
}

TEST(ZvFileWrite, WriteLoopAndSeekEnd) {
    zvtest::TempDir dir;
    std::string path = dir.File("w");
    int fd = ZvFile::OpenFile(path, 6);
    ASSERT_GT(fd, 0);
    // Zero length, null data and a bad descriptor each return -1, so writing nothing counts as an
    // error and not as 0 bytes written.
    EXPECT_EQ(ZvFile::Write(fd, "x", 0), -1);
    EXPECT_EQ(ZvFile::Write(fd, nullptr, 4), -1);
    EXPECT_EQ(ZvFile::Write(-1, "x", 1), -1);
    // 3,145,745 bytes, deliberately not a round size. The pattern repeats every 251 bytes, which
    // doesn't divide power-of-two block sizes, so a lost or repeated block would change the
    // content.
    std::string big(3 * 1024 * 1024 + 17, '\0');
    for (size_t i = 0; i < big.size(); ++i) {
        big[i] = static_cast<char>(i * 131 % 251);
    }
    EXPECT_EQ(ZvFile::Write(fd, big.data(), static_cast<int>(big.size())), static_cast<int>(big.size()));
    unsigned long end = 0;
    EXPECT_TRUE(ZvFile::SeekEnd(fd, &end));
    EXPECT_EQ(end, big.size());
    ZvFile::CloseFile(fd, false);
    // Compared inside EXPECT_TRUE so that a mismatch doesn't print megabytes of data.
    EXPECT_TRUE(zvtest::ReadFile(path) == big);

    ASSERT_TRUE(zvtest::WriteFile(dir.File("forty"), std::string(40, 'a')));
    fd = ZvFile::OpenFile(dir.File("forty"), 1);
    ASSERT_GT(fd, 0);
    // The marker 7 shows whether SeekEnd wrote its output: success replaces it with 40, and the
    // failing call further down leaves it alone. The pointer may also be omitted.
    end = 7;
    EXPECT_TRUE(ZvFile::SeekEnd(fd, &end));
    EXPECT_EQ(end, 40u);
    EXPECT_TRUE(ZvFile::SeekEnd(fd));
    ZvFile::CloseFile(fd, false);
    end = 7;
    EXPECT_FALSE(ZvFile::SeekEnd(-1, &end));
    EXPECT_EQ(end, 7u);
    EXPECT_FALSE(ZvFile::SeekEnd(0));
}

TEST(ZvFileWrite, FailureIsPrintedToStandardOutput) {
    int fd = ZvFile::OpenFile("/dev/full", 3);
    ASSERT_GT(fd, 0);
    // Capture starts after the open, so the printed text can be compared whole, including its
    // newline. Error 28 is ENOSPC on Linux, which /dev/full gives for any write.
    testing::internal::CaptureStdout();
    int ret = ZvFile::Write(fd, "hello", 5);
    std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(ret, -1);
    EXPECT_EQ(printed, "ZvFile::Write call failed, data_len:5, write_ret:-1, last errno:28\n");
    ZvFile::CloseFile(fd, false);
}

TEST(ZvFileEntries, ExistDeleteAndCreateDir) {
    zvtest::TempDir dir;
    ASSERT_TRUE(zvtest::WriteFile(dir.File("file"), "x"));
    // FileExist follows links, so a link to a real file counts as present and a dangling one as
    // absent.
    ASSERT_EQ(symlink(dir.File("nowhere").c_str(), dir.File("dangling").c_str()), 0);
    ASSERT_EQ(symlink(dir.File("file").c_str(), dir.File("link").c_str()), 0);
    EXPECT_EQ(ZvFile::FileExist(dir.File("file")), 0);
    EXPECT_EQ(ZvFile::FileExist(dir.Path()), 0);
    EXPECT_EQ(ZvFile::FileExist(dir.File("link")), 0);
    EXPECT_EQ(ZvFile::FileExist(dir.File("missing")), 1);
    EXPECT_EQ(ZvFile::FileExist(dir.File("dangling")), 1);
    EXPECT_EQ(ZvFile::FileExist(""), 1);

    EXPECT_EQ(ZvFile::DelFile(dir.File("link")), 0);
    EXPECT_EQ(ZvFile::FileExist(dir.File("file")), 0) << "the link goes, not its target";
    EXPECT_EQ(ZvFile::DelFile(dir.File("file")), 0);
    EXPECT_EQ(ZvFile::DelFile(dir.File("file")), 1);
    // A directory is refused with 1, the same answer as for a missing file or an empty path.
    EXPECT_EQ(ZvFile::DelFile(dir.Path()), 1);
    EXPECT_EQ(ZvFile::DelFile(""), 1);

    // Stays in force to the end of the test, so the directory modes below are the ones requested.
    UmaskGuard mask(0);
    EXPECT_EQ(ZvFile::CreateDir(""), 4);
    // The doubled slash is tolerated, and the missing parents are made with the same mode as the
    // last folder.
    EXPECT_EQ(ZvFile::CreateDir(dir.Path() + "/a//b/c"), 0);
    for (const char* sub : {"/a", "/a/b", "/a/b/c"}) {
        EXPECT_EQ(StatMode(dir.Path() + sub), "755") << sub;
    }
    EXPECT_EQ(ZvFile::CreateDir(dir.Path() + "/a/b/c/"), 0) << "an existing tree";
    ASSERT_TRUE(zvtest::WriteFile(dir.File("a/plain"), "x"));
    EXPECT_EQ(ZvFile::CreateDir(dir.File("a/plain")), 0) << "an existing regular file counts as present";
    // A regular file in the middle of the path can't hold a folder, so this fails, unlike the call
    // above where the file is the last component.
    EXPECT_EQ(ZvFile::CreateDir(dir.File("a/plain/below")), 1);
    EXPECT_EQ(ZvFile::CreateDir(dir.File("keys/ceph"), 0700), 0);
    EXPECT_EQ(StatMode(dir.File("keys")), "700");
    EXPECT_EQ(StatMode(dir.File("keys/ceph")), "700");
}

// Another thread may make a folder between a check and the mkdir, so CreateDir has to take
// "already exists" as success. Each round uses a new path, leaving four levels to race over.
TEST(ZvFileEntries, CreateDirRacingCreatorsAllSucceed) {
    zvtest::TempDir dir;
    for (int round = 0; round < 20; ++round) {
        std::string path = dir.Path() + "/r" + std::to_string(round) + "/x/y/z";
        std::atomic<int> failures{0};
        std::atomic<bool> go{false};
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; ++t) {
            threads.emplace_back([&] {
                // Threads spin here until released together, which makes their calls overlap far
                // more than starting them one by one would.
                while (!go.load()) {
                }
                if (ZvFile::CreateDir(path) != 0) {
                    ++failures;
                }
            });
        }
        go.store(true);
        for (auto& t : threads) {
            t.join();
        }
        EXPECT_EQ(failures.load(), 0) << path;
        EXPECT_EQ(ZvFile::FileExist(path), 0);
    }
}

}  // namespace
