/*
 * Tests reading, writing, status, renaming, saving and copying on real files and pipes and, where
 * the system allows it, on a loop device and a tiny tmpfs. Each test gets its own temporary
 * directory, and the shared log is opened before its body runs. Low-level calls report failure as
 * -1, while calls such as FileCopy and SaveFileContent return an error code such as 4 or 86. The
 * largest group pins how SaveFileContent replaces a file through a copy and a rename: modes,
 * links, leftover copies, parallel writers and a full file system.
 */
#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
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

using zvtest::RandomBytes;
using zvtest::TempDir;

zvtest::LogFolder& Log() {
    static zvtest::LogFolder log("fileiotest");
    return log;
}

// Keeps the permission bits together with setuid, setgid and sticky, and drops the file type. The
// -1 for a failed stat cannot equal a real mode.
int ModeOf(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

class ZvFileIo : public ::testing::Test {
protected:
    void SetUp() override { Log(); }
    // The test framework builds a new fixture object for each test, so no files carry over from
    // one test to the next.
    TempDir dir_;
};

TEST_F(ZvFileIo, ReadLoops) {
    std::string path = dir_.File("forty");
    std::string data = RandomBytes(40, 1);
    zvtest::WriteFile(path, data);
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GT(fd, 0);
    char buf[100];
    // Asking for more than the file holds is no error; the count says how much arrived.
    EXPECT_EQ(ZvFile::Read(fd, buf, 100), 40);
    EXPECT_EQ(std::string(buf, 40), data);
    EXPECT_EQ(ZvFile::Read(fd, buf, 100), 0);  // at the end
    // A length of zero is refused with -1, which keeps it apart from the 0 that means end of file.
    EXPECT_EQ(ZvFile::Read(fd, buf, 0), -1);
    EXPECT_EQ(ZvFile::Read(fd, nullptr, 10), -1);
    // Descriptor 0 is refused as well, which is why the tests require descriptors greater than 0.
    EXPECT_EQ(ZvFile::Read(0, buf, 10), -1);

    // Five bytes remain after offset 35 of 40, and an offset beyond the end gives 0.
    EXPECT_EQ(ZvFile::Pread(fd, buf, 10, 35), 5);
    EXPECT_EQ(std::string(buf, 5), data.substr(35));
    EXPECT_EQ(ZvFile::Pread(fd, buf, 10, 1000), 0);
    EXPECT_EQ(ZvFile::Ltell64(fd), 40);  // Pread leaves the position alone

    ASSERT_TRUE(ZvFile::Lseek64(fd, 4));
    EXPECT_EQ(ZvFile::Ltell64(fd), 4);
    EXPECT_EQ(ZvFile::OriginalRead(fd, buf, 3), 3);
    EXPECT_EQ(std::string(buf, 3), data.substr(4, 3));
    EXPECT_EQ(ZvFile::OriginalRead(fd, buf, 0), -1);
    close(fd);
    EXPECT_EQ(Log().Text().find("pread file error"), std::string::npos) << "end of file is no error";

    // A pipe delivers in small pieces; the loop gathers them.
    int p[2];
    ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
    std::thread writer([&] {
        for (int i = 0; i < 10; ++i) {
            ZvFile::OriginalWrite(p[1], "0123456789", 10);
            usleep(1000);
        }
        // Read asks for 200 bytes and only 100 come, so it returns when it sees the end of the
        // pipe. Without this close it would wait forever.
        close(p[1]);
    });
    char all[200];
    // Ten pieces of 10 bytes, written about a millisecond apart, have to arrive as one result of
    // 100.
    EXPECT_EQ(ZvFile::Read(p[0], all, 200), 100);
    writer.join();
    close(p[0]);
}

TEST_F(ZvFileIo, FailuresAreLogged) {
    std::string path = dir_.File("d");
    mkdir(path.c_str(), 0755);
    // A directory can be opened for reading, but reading it fails with errno 21, EISDIR, which
    // gives a dependable read error even for root.
    int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GT(fd, 0);
    char buf[8];
    EXPECT_EQ(ZvFile::Read(fd, buf, 8), -1);
    EXPECT_EQ(ZvFile::Pread(fd, buf, 8, 3), -1);
    std::string log = Log().Text();
    EXPECT_NE(log.find("[ERROR:89#Read file error]: read file error, handle:" + std::to_string(fd) +
                       ", data_len:8, read_ret:-1, errno:21. src/zv_common/zv_file:"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find(":Read\n"), std::string::npos);
    EXPECT_NE(log.find("pread file error, handle:" + std::to_string(fd) + ", offset:3, data_len:8, read_ret:-1, errno:21."),
              std::string::npos);
    close(fd);

    // Writing through a read-only descriptor fails with errno 9, EBADF, whoever runs the test, so
    // this needs no special permissions.
    int ro = open(dir_.File("ro").c_str(), O_CREAT | O_RDONLY | O_CLOEXEC, 0600);
    EXPECT_EQ(ZvFile::Pwrite(ro, "abc", 3, 7), -1);
    EXPECT_NE(Log().Text().find("[ERROR:88#Write file error]: pwrite file error, handle:" + std::to_string(ro) +
                                ", offset:7, data_len:3, write_ret:-1, errno:9."),
              std::string::npos);
    EXPECT_EQ(ZvFile::OriginalWrite(ro, "abc", 3), -1);
    close(ro);
}

TEST_F(ZvFileIo, PositionedWritesAndBigEndianValues) {
    std::string path = dir_.File("w");
    int fd = open(path.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
    ASSERT_GT(fd, 0);
    // Writing at offset 10 of an empty file leaves a hole of ten zero bytes and does not move the
    // position, so the next write starts at 0.
    EXPECT_EQ(ZvFile::Pwrite(fd, "tail", 4, 10), 4);
    EXPECT_EQ(ZvFile::Pwrite(fd, "x", 0, 0), -1);
    EXPECT_EQ(ZvFile::Ltell64(fd), 0);
    ZvFile::Write32(fd, 1);
    ZvFile::Write32(fd, 0x01020304u);
    ZvFile::Putc(fd, 0x1FF);
    // Bytes 0-7 are the two big-endian values, byte 8 is the low byte of 0x1FF, byte 9 is what
    // remains of the hole, and the tail follows. The length of 14 is explicit because the text
    // contains zero bytes.
    EXPECT_EQ(zvtest::ReadFile(path), std::string("\0\0\0\1\1\2\3\4\xff\0tail", 14));
    ASSERT_TRUE(ZvFile::Lseek64(fd, 0));
    EXPECT_EQ(ZvFile::Read32(fd), 1u);
    EXPECT_EQ(ZvFile::Read32(fd), 0x01020304u);
    // The byte 0xff comes back as 255, not as -1, so it cannot be taken for an error.
    EXPECT_EQ(ZvFile::Getc(fd), 255);
    ASSERT_EQ(ZvFile::Ftruncate(fd, 2), 0);
    EXPECT_EQ(ZvFile::GetFileSize(fd), 2);
    EXPECT_EQ(ZvFile::Ftruncate(fd, -1), -1);
    EXPECT_EQ(ZvFile::Ftruncate(-1, 0), -1);
    close(fd);

    zvtest::WriteFile(path, std::string("\0\0\1\0", 4));
    FILE* f = fopen(path.c_str(), "r+be");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(ZvFile::Read32(f), 256u);
    // On a stream open for update, C requires a reposition between a read and a following write,
    // and again before reading back below.
    ASSERT_TRUE(ZvFile::Fseek64(f, 1));
    EXPECT_EQ(ZvFile::Ftell64(f), 1u);
    ZvFile::Write32(f, 0xA1B2C3D4u);
    ZvFile::Putc(f, 'z');
    EXPECT_EQ(ZvFile::Write(f, "end", 3), 3);
    EXPECT_EQ(ZvFile::Write(f, "end", 0), -1);
    ASSERT_TRUE(ZvFile::Fseek64(f, 0));
    char buf[16];
    EXPECT_EQ(ZvFile::Read(f, buf, 16), 9);
    // Byte 0 is untouched, the value fills bytes 1-4, the z is byte 5 and the word takes 6-8: nine
    // bytes in all.
    EXPECT_EQ(std::string(buf, 9), std::string("\0\xa1\xb2\xc3\xd4zend", 9));
    EXPECT_EQ(ZvFile::Read(static_cast<FILE*>(nullptr), buf, 4), -1);
    fclose(f);

    EXPECT_FALSE(ZvFile::Lseek64(-1, 0));
}

TEST_F(ZvFileIo, StatusAndSizes) {
    std::string path = dir_.File("f");
    zvtest::WriteFile(path, "12345");
    ZvFile::FsStat st;
    ASSERT_EQ(ZvFile::FileStat(path, &st), 0);
    EXPECT_EQ(st.size, 5);
    // The kind is 1 for a regular file and, below, 2 for a directory.
    EXPECT_EQ(st.kind, 1);
    EXPECT_EQ(st.reserved, 0);
    struct stat real;
    stat(path.c_str(), &real);
    EXPECT_EQ(st.modify_time, real.st_mtime);
    EXPECT_EQ(st.change_time, real.st_ctime);
    EXPECT_EQ(st.access_time, real.st_atime);
    ZvFile::FsStat d;
    ASSERT_EQ(ZvFile::FileStat(dir_.Path(), &d), 0);
    EXPECT_EQ(d.kind, 2);
    ZvFile::FsStat untouched;
    untouched.size = 77;
    EXPECT_EQ(ZvFile::FileStat(dir_.File("missing"), &untouched), 92);
    // A failed call leaves the caller's structure as it was, so its fields say nothing unless the
    // result is 0.
    EXPECT_EQ(untouched.size, 77);
    EXPECT_EQ(ZvFile::FileStat("", &untouched), 4);

    EXPECT_EQ(ZvFile::GetFileSize(path), 5);
    EXPECT_EQ(ZvFile::GetFileSize(dir_.File("missing")), -1);
    EXPECT_EQ(ZvFile::GetFileSizeBySeek(path), 5);
    EXPECT_EQ(ZvFile::GetFileSizeBySeek(dir_.File("missing")), -1);
    EXPECT_TRUE(ZvFile::SetFileCreateTime(path, 12345));
    EXPECT_FALSE(ZvFile::SetFileCreateTime("", 12345));

    EXPECT_EQ(ZvFile::Truncate(path, 3), 0);
    EXPECT_EQ(zvtest::ReadFile(path), "123");
    EXPECT_EQ(ZvFile::Truncate(dir_.File("missing"), 3), -1);

    std::string link = dir_.File("link");
    ASSERT_EQ(symlink("some/target", link.c_str()), 0);
    std::string target = "keep";
    // The stored text is returned as it stands. The target does not exist, so resolving it would
    // fail.
    EXPECT_EQ(ZvFile::GetLinkPath(link, &target), 0);
    EXPECT_EQ(target, "some/target");
    target = "keep";
    EXPECT_EQ(ZvFile::GetLinkPath(path, &target), 1);
    // A path that is not a link returns 1 and does not touch the output.
    EXPECT_EQ(target, "keep");
}

TEST_F(ZvFileIo, SizeOfABlockDeviceBySeek) {
    if (geteuid() != 0 || !zvtest::HaveTool("losetup")) {
        GTEST_SKIP() << "needs root and losetup";
    }
    std::string image = dir_.File("disk.img");
    ASSERT_EQ(zvtest::RunArgv({"truncate", "-s", "3M", image}).exit_code, 0);
    zvtest::CommandResult r = zvtest::RunArgv({"losetup", "--find", "--show", image});
    if (r.exit_code != 0) {
        GTEST_SKIP() << "no loop device: " << r.err;
    }
    // losetup prints the device path followed by a line break, which must not become part of the
    // name.
    std::string dev = r.out.substr(0, r.out.find('\n'));
    // stat reports no size for a block device; seeking to its end gives the 3 MiB behind it.
    EXPECT_EQ(ZvFile::GetFileSize(dev), 0);
    EXPECT_EQ(ZvFile::GetFileSizeBySeek(dev), 3 * 1024 * 1024);
    // Detaches the device before the directory with its image is removed.
    zvtest::RunArgv({"losetup", "-d", dev});
}

TEST_F(ZvFileIo, Rename) {
    std::string from = dir_.File("a");
    zvtest::WriteFile(from, "x");
    EXPECT_EQ(ZvFile::FileRename("", from), 4);
    EXPECT_EQ(ZvFile::FileRename(from, ""), 4);
    // A missing source gives 95, while a target whose directory does not exist gives 96.
    EXPECT_EQ(ZvFile::FileRename(dir_.File("missing"), dir_.File("b")), 95);
    EXPECT_EQ(ZvFile::FileRename(from, dir_.File("nodir/b")), 96);
    EXPECT_EQ(ZvFile::FileRename(from, dir_.File("b")), 0);
    EXPECT_EQ(zvtest::ReadFile(dir_.File("b")), "x");
}

TEST_F(ZvFileIo, GetFileContent) {
    std::string content = "stale";
    std::string empty = dir_.File("empty");
    zvtest::WriteFile(empty, "");
    EXPECT_EQ(ZvFile::GetFileContent(empty, &content), 0);
    EXPECT_EQ(content, "");
    content = "stale";
    EXPECT_EQ(ZvFile::GetFileContent(dir_.File("missing"), &content), 86);
    // The output is emptied even when the file cannot be opened, so a caller cannot mistake old
    // text for new.
    EXPECT_EQ(content, "");
    EXPECT_EQ(ZvFile::GetFileContent("", &content), 4);
    EXPECT_EQ(ZvFile::GetFileContent(empty, nullptr), 4);

    std::string nul = dir_.File("nul");
    zvtest::WriteFile(nul, std::string("text\0after", 10));
    EXPECT_EQ(ZvFile::GetFileContent(nul, &content), 0);
    // The content ends at the first zero byte: ten bytes were written and four come back. This
    // call therefore does not suit binary files.
    EXPECT_EQ(content, "text");

    // Beyond one 4 MiB piece.
    std::string big = dir_.File("big");
    // Two full pieces of 4 MiB and a rest of 1 MiB + 17 bytes, so both the joins and a short last
    // piece are covered.
    std::string text(9 * 1024 * 1024 + 17, 'q');
    // The step of 4099 does not divide the piece size, so the marks fall at different places in
    // each piece, and a lost or swapped piece shows.
    for (size_t i = 0; i < text.size(); i += 4099) {
        text[i] = static_cast<char>('a' + i % 26);
    }
    zvtest::WriteFile(big, text);
    EXPECT_EQ(ZvFile::GetFileContent(big, &content), 0);
    // Compared inside EXPECT_TRUE so that a failure does not print 9 MiB of text.
    EXPECT_TRUE(content == text);

    // A kernel attribute reports a page as its size and gives its text.
    if (access("/proc/self/status", R_OK) == 0 && access("/sys/kernel/uevent_seqnum", R_OK) == 0) {
        EXPECT_EQ(ZvFile::GetFileContent("/sys/kernel/uevent_seqnum", &content), 0);
        EXPECT_FALSE(content.empty());
        EXPECT_EQ(content.back(), '\n');
    }
    // Opening a directory succeeds and only the read fails, hence 89 and not the 86 of a file that
    // cannot be opened.
    EXPECT_EQ(ZvFile::GetFileContent(dir_.Path(), &content), 89);
}

TEST_F(ZvFileIo, SaveFileContentReplacesWhole) {
    std::string path = dir_.File("conf");
    EXPECT_EQ(ZvFile::SaveFileContent(path, ""), 4);
    // Empty content is refused before anything is created; further down the same refusal leaves an
    // existing file as it was.
    EXPECT_EQ(access(path.c_str(), F_OK), -1);
    EXPECT_EQ(ZvFile::SaveFileContent("", "x"), 4);

    // A new file: created with 0644 whatever the umask is.
    mode_t old_umask = umask(0);
    ASSERT_EQ(ZvFile::SaveFileContent(path, "a long first content\n"), 0);
    // The umask belongs to the whole process, so it is put back before anything else creates
    // files.
    umask(old_umask);
    EXPECT_EQ(zvtest::ReadFile(path), "a long first content\n");
    EXPECT_EQ(ModeOf(path), 0644);

    // Shorter text leaves exactly the new text; the mode of an existing file is kept.
    chmod(path.c_str(), 0640);
    // No mode is passed here, so the file's own 0640 is kept. A mode passed explicitly, as for the
    // keyring below, wins over the one the file had.
    ASSERT_EQ(ZvFile::SaveFileContent(path, "short"), 0);
    EXPECT_EQ(zvtest::ReadFile(path), "short");
    EXPECT_EQ(ModeOf(path), 0640);
    EXPECT_EQ(ZvFile::SaveFileContent(path, ""), 4);
    EXPECT_EQ(zvtest::ReadFile(path), "short");

    // A secret file is created owner-only.
    std::string key = dir_.File("keyring");
    ASSERT_EQ(ZvFile::SaveFileContent(key, "[client.admin]\n", 0600), 0);
    EXPECT_EQ(ModeOf(key), 0600);
    // ... and so is one written over a file an earlier install left readable by everyone.
    chmod(key.c_str(), 0644);
    ASSERT_EQ(ZvFile::SaveFileContent(key, "[client.other]\n", 0600), 0);
    EXPECT_EQ(ModeOf(key), 0600);
    EXPECT_EQ(zvtest::ReadFile(key), "[client.other]\n");

    // Through a link the target is replaced and the link stays a link.
    std::string link = dir_.File("conf.link");
    ASSERT_EQ(symlink("conf", link.c_str()), 0);
    // A rename onto the link itself would turn it into a plain file, so the save has to work on
    // the target's path.
    ASSERT_EQ(ZvFile::SaveFileContent(link, "via link"), 0);
    struct stat lst;
    ASSERT_EQ(lstat(link.c_str(), &lst), 0);
    EXPECT_TRUE(S_ISLNK(lst.st_mode));
    EXPECT_EQ(zvtest::ReadFile(path), "via link");

    // No temporary file is left behind.
    std::vector<std::string> names;
    ASSERT_TRUE(ZvFile::ScanDir(dir_.Path(), &names));
    // The three names are conf, keyring and conf.link.
    EXPECT_EQ(names.size(), 3u);
}

// A writer killed before its rename leaves its copy beside the file; the next save of that
// file takes it away. A copy a live writer holds, one of another owner, and every other name
// (the unmarked form included, which an administrator may have chosen) stay.
TEST_F(ZvFileIo, SaveFileContentRemovesTheCopiesOfDeadWriters) {
    const std::string path = dir_.File("keyring");
    ASSERT_TRUE(zvtest::WriteFile(path, "old\n", 0600));
    // A removable copy is named by a dot, the file name, a dot, six letters or digits and .zv.
    // Most names here break one part of that: four or seven characters, a dash, a missing dot,
    // another file's name or a longer ending. Live01 and Link01 fit the form and are kept because
    // one is locked and the other is a link.
    std::vector<std::string> kept = {".keyring.Live01.zv", ".keyring.backup", ".keyring.ab12.zv",
                                     ".keyring.abc1234.zv", ".keyring.ab-12c.zv", "keyring.Ab12Cd.zv",
                                     ".keyringAb12Cd.zv", ".other.Ab12Cd.zv", ".keyring.Ab12Cd.zvx",
                                     ".keyring.Link01.zv"};
    // These two fit the form and nobody holds a lock on them, which is the state a killed writer
    // leaves behind.
    for (const char* name : {".keyring.Ab12Cd.zv", ".keyring.zzzzzz.zv"}) {
        ASSERT_TRUE(zvtest::WriteFile(dir_.File(name), "[client.admin]\n", 0600));
    }
    for (const std::string& name : kept) {
        // This name becomes a symbolic link further down; a plain file of that name would make the
        // symlink call fail.
        if (name != ".keyring.Link01.zv") {
            ASSERT_TRUE(zvtest::WriteFile(dir_.File(name), "x", 0600));
        }
    }
    // Only root can give a file to another user, so the case of a foreign owner is covered only
    // when the test runs as root.
    if (geteuid() == 0) {
        const std::string foreign = dir_.File(".keyring.Other1.zv");
        ASSERT_TRUE(zvtest::WriteFile(foreign, "x", 0600));
        ASSERT_EQ(0, chown(foreign.c_str(), 65534, 65534));
        kept.push_back(".keyring.Other1.zv");
    }
    ASSERT_TRUE(zvtest::WriteFile(dir_.File("elsewhere"), "y", 0600));
    ASSERT_EQ(0, symlink("elsewhere", dir_.File(".keyring.Link01.zv").c_str()));
    const int live = open(dir_.File(".keyring.Live01.zv").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(live, 0);
    // The lock marks the copy as in use. The kernel drops such a lock when its process dies, which
    // tells a live writer's copy from a dead one's. Separate opens conflict even inside one
    // process, so the test can play the other writer.
    ASSERT_EQ(0, flock(live, LOCK_EX));

    ASSERT_EQ(0, ZvFile::SaveFileContent(path, "new\n", 0600));
    EXPECT_EQ("new\n", zvtest::ReadFile(path));
    EXPECT_EQ(0600, ModeOf(path));
    std::vector<std::string> names;
    ASSERT_TRUE(ZvFile::ScanDir(dir_.Path(), &names));
    std::vector<std::string> expected = kept;
    expected.push_back("keyring");
    expected.push_back("elsewhere");
    // ScanDir returns directory order, so both lists are sorted before they are compared.
    std::sort(names.begin(), names.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(expected, names);
    // The link was neither removed nor followed; its target still has its content.
    EXPECT_EQ("y", zvtest::ReadFile(dir_.File("elsewhere")));
    close(live);

    // A name too long to carry the mark is still saved, as before.
    const std::string long_path = dir_.File(std::string(246, 'k'));
    // With two dots, six characters and .zv, a marked copy would need 246 + 11 = 257 characters,
    // over the limit of 255 for a file name. Without the mark it would be 254.
    ASSERT_EQ(0, ZvFile::SaveFileContent(long_path, "long\n"));
    EXPECT_EQ("long\n", zvtest::ReadFile(long_path));
}

// Saves of one file from several processes at once never take each other's copy.
TEST_F(ZvFileIo, ConcurrentSavesOfOneFileAllSucceed) {
    const std::string path = dir_.File("shared.conf");
    std::vector<pid_t> children;
    for (int c = 0; c < 4; ++c) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            const std::string text = "writer " + std::to_string(c) + "\n";
            for (int i = 0; i < 300; ++i) {
                if (ZvFile::SaveFileContent(path, text, 0600) != 0) {
                    // The child leaves by _exit so that it does not run the rest of the test
                    // program or remove the directory the other writers still use.
                    _exit(1);
                }
            }
            _exit(0);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = -1;
        ASSERT_EQ(pid, waitpid(pid, &status, 0));
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    std::vector<std::string> names;
    ASSERT_TRUE(ZvFile::ScanDir(dir_.Path(), &names));
    // After 1200 saves only the file itself may remain, so each writer has cleaned up its own
    // copies.
    EXPECT_EQ(std::vector<std::string>{"shared.conf"}, names);
    // Any of the four writers may have been last, so only the 7 characters they share are
    // compared.
    EXPECT_EQ(0, zvtest::ReadFile(path).compare(0, 7, "writer "));
}

TEST_F(ZvFileIo, FailedSaveLeavesTheOldFileWhole) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root for a full file system";
    }
    // A tiny tmpfs in a private mount namespace: the new content cannot fit.
    std::string mnt = dir_.File("mnt");
    mkdir(mnt.c_str(), 0755);
    // The file system holds 65536 bytes and the filler takes 40000 of them, so the 100000 bytes
    // saved below cannot fit.
    std::string helper = "mount -t tmpfs -o size=64k tmpfs " + ZvUtil::ShellQuote(mnt) +
                         " && printf 'old content' > " + ZvUtil::ShellQuote(mnt + "/conf") + " && " +
                         "head -c 40000 /dev/zero > " + ZvUtil::ShellQuote(mnt + "/filler") + " && echo ready";
    // The library call must run in the namespace too, so the test runs in a child process.
    pid_t pid = fork();
    if (pid == 0) {
        // Making the mounts private first keeps the tmpfs out of the parent's namespace; it
        // disappears when the child ends. Status 77 means the setup failed, which the parent turns
        // into a skip, as opposed to 1 for a wrong result.
        if (unshare(CLONE_NEWNS) != 0 || system(("mount --make-rprivate / && " + helper + " >/dev/null").c_str()) != 0) {
            _exit(77);
        }
        std::string big(100000, 'n');
        int ret = ZvFile::SaveFileContent(mnt + "/conf", big);
        std::string content;
        ZvFile::GetFileContent(mnt + "/conf", &content);
        std::vector<std::string> names;
        ZvFile::ScanDir(mnt, &names);
        // Success needs all three: the write error 88, the old text intact, and just conf and
        // filler in the directory, so the partial copy is gone too.
        _exit(ret == 88 && content == "old content" && names.size() == 2 ? 0 : 1);
    }
    int status = -1;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) {
        GTEST_SKIP() << "no private mount namespace";
    }
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(ZvFileIo, FileCopy) {
    std::string from = dir_.File("src");
    std::string data = RandomBytes(10 * 1024 * 1024 + 5, 3);
    zvtest::WriteFile(from, data, 0640);
    std::string to = dir_.File("dst");
    ASSERT_EQ(ZvFile::FileCopy(from, to), 0);
    EXPECT_EQ(zvtest::Md5sumOf(to), zvtest::Md5sumOf(from));
    // The copy takes over the mode of its source, not a default.
    EXPECT_EQ(ModeOf(to), 0640);

    // Onto a longer file: the old tail does not survive.
    zvtest::WriteFile(from, "new");
    ASSERT_EQ(ZvFile::FileCopy(from, to), 0);
    EXPECT_EQ(zvtest::ReadFile(to), "new");

    EXPECT_EQ(ZvFile::FileCopy("", to), 4);
    EXPECT_EQ(ZvFile::FileCopy(from, ""), 4);
    EXPECT_EQ(ZvFile::FileCopy(dir_.File("missing"), to), 86);
    // A target that cannot be opened gives the same 86 as a missing source, so the code alone does
    // not tell which side failed.
    EXPECT_EQ(ZvFile::FileCopy(from, dir_.File("nodir/x")), 86);
    EXPECT_EQ(ZvFile::FileCopy(dir_.Path(), dir_.File("fromdir")), 89);

    // An empty source gives an empty copy.
    zvtest::WriteFile(from, "");
    // A source of length zero is a valid copy and must still cut the old target down to nothing.
    ASSERT_EQ(ZvFile::FileCopy(from, to), 0);
    EXPECT_EQ(zvtest::ReadFile(to), "");
}

}  // namespace
