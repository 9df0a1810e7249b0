// Request 42 over folders of the test: which files are answered, with their exact texts,
// folder names that a shell would have read as commands, and files far larger than an answer
// may be.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "../velmora_test_daemon.h"

namespace {

using rpctest::Ack;
using velmoratest::Client;
using velmoratest::Daemon;

class VelmoraCephFilesTest : public velmoratest::SharedDaemonTest {
protected:
    // The answer's text, checked to be a type-2 answer under 42 with result 0 ending in one NUL.
    std::string Ask(const std::string& body) {
        Ack a = client_.Call(42, body);
        EXPECT_TRUE(a.ok);
        EXPECT_EQ(42, a.header.opcode);
        EXPECT_EQ(0, a.header.result);
        EXPECT_EQ(a.body.size(), a.header.body_len);
        EXPECT_FALSE(a.body.empty());
        EXPECT_EQ('\0', a.body.empty() ? 'x' : a.body.back());
        return a.body.empty() ? std::string() : a.body.substr(0, a.body.size() - 1);
    }
    std::string Folder(const std::string& name) {
        std::string path = dir_.Path() + "/" + name;
        EXPECT_EQ(0, mkdir(path.c_str(), 0755));
        return path;
    }
    static std::string Nul(const std::string& s) { return s + std::string(1, '\0'); }

    zvtest::TempDir dir_;
};

TEST_F(VelmoraCephFilesTest, TheFirstConfAndEveryKeyringWithTheirExactTexts) {
    std::string d = Folder("ceph");
    ASSERT_TRUE(zvtest::WriteFile(d + "/ceph.conf", "[global]\nfsid = \"f\"\n"));
    ASSERT_TRUE(zvtest::WriteFile(d + "/ceph.conf.bak", "old\n"));
    ASSERT_TRUE(zvtest::WriteFile(d + "/ceph.client.b.keyring", "[client.b]\n\tkey = B\n", 0600));
    ASSERT_TRUE(zvtest::WriteFile(d + "/ceph.client.admin.keyring", "[client.admin]\n\tkey = A\n", 0600));
    ASSERT_TRUE(zvtest::WriteFile(d + "/.hidden.keyring", "h"));
    ASSERT_TRUE(zvtest::WriteFile(d + "/rbdmap", "x"));
    ASSERT_EQ(0, symlink("ceph.conf", (d + "/link_to").c_str())) << "its target holds conf, its name not";
    EXPECT_EQ("{\"conf\":{\"content\":\"[global]\\nfsid = \\\"f\\\"\\n\",\"name\":\"ceph.conf\"},"
              "\"keyring\":[{\"content\":\"[client.admin]\\n\\tkey = A\\n\",\"name\":\"ceph.client.admin.keyring\"},"
              "{\"content\":\"[client.b]\\n\\tkey = B\\n\",\"name\":\"ceph.client.b.keyring\"}]}\n",
              Ask(Nul(d)));
    // The keys never reach the log.
    EXPECT_EQ(std::string::npos, daemon_->Log().find("key = A"));
}

TEST_F(VelmoraCephFilesTest, NamesDecideAndTheFirstListedWins) {
    std::string d = Folder("mixed");
    ASSERT_TRUE(zvtest::WriteFile(d + "/aconf.keyring", "k"));
    ASSERT_TRUE(zvtest::WriteFile(d + "/ceph.conf", "c"));
    ASSERT_EQ(0, mkfifo((d + "/z.keyring").c_str(), 0600)) << "a pipe is never opened";
    EXPECT_EQ("{\"conf\":{\"content\":\"k\",\"name\":\"aconf.keyring\"},\"keyring\":["
              "{\"content\":\"k\",\"name\":\"aconf.keyring\"},{\"content\":\"\",\"name\":\"z.keyring\"}]}\n",
              Ask(d));  // without a NUL: the body's end ends the path
}

TEST_F(VelmoraCephFilesTest, MissingFoldersAndShellTextInNames) {
    EXPECT_EQ("{\"conf\":{},\"keyring\":[]}\n", Ask(Nul(dir_.Path() + "/none")));
    // A shell would run these in the daemon's working folder; names hold no "/".
    char cwd[4096] = {0};
    ASSERT_GT(readlink(("/proc/" + std::to_string(daemon_->pid) + "/cwd").c_str(), cwd, sizeof(cwd) - 1), 0);
    const std::string marker = "velmora_ran_" + std::to_string(getpid());
    std::string d = Folder("a b'\"$(touch " + marker + ")`touch " + marker + "2`;touch " + marker + "3");
    ASSERT_TRUE(zvtest::WriteFile(d + "/x.conf", "X"));
    EXPECT_EQ("{\"conf\":{\"content\":\"X\",\"name\":\"x.conf\"},\"keyring\":[]}\n", Ask(Nul(d)));
    for (const char* suffix : {"", "2", "3"}) {
        EXPECT_NE(0, access((std::string(cwd) + "/" + marker + suffix).c_str(), F_OK)) << suffix;
    }
    Ack a = client_.Call(42, "");
    ASSERT_TRUE(a.ok);
    EXPECT_EQ(4, a.header.result);
    EXPECT_EQ(0u, a.header.body_len);
}

// A daemon of its own, so its peak resident memory is what these answers took.
class VelmoraCephFilesMemoryTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(zvtest::StartReturningFreedMemory(&daemon_)) << daemon_.Err();
        ASSERT_TRUE(client_.Connect(daemon_.port));
        Ack warm = client_.Call(42, dir_.Path() + "/none");
        ASSERT_TRUE(warm.ok);
        ASSERT_EQ(0, warm.header.result);
        idle_ = zvtest::StatusKib(daemon_.pid, "VmHWM");
    }
    uint64_t PeakOverIdleKib() const { return zvtest::StatusKib(daemon_.pid, "VmHWM") - idle_; }

    zvtest::TempDir dir_;
    Daemon daemon_;
    Client client_;
    uint64_t idle_ = 0;
};

// A text, then a hole up to a size past any answer's bound; false when the file system keeps
// no such file without writing it out.
bool SparseFile(const std::string& path, const std::string& text, off_t size) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        return false;
    }
    struct stat st;
    const bool made = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
                      ftruncate(fd, size) == 0 && fstat(fd, &st) == 0 && st.st_blocks < 64 * 1024 * 2;
    close(fd);
    if (!made) {
        unlink(path.c_str());
    }
    return made;
}

TEST_F(VelmoraCephFilesMemoryTest, AHugeSparseFileIsReadOnlyUpToItsText) {
    const std::string d = dir_.Path() + "/sparse";
    ASSERT_EQ(0, mkdir(d.c_str(), 0755));
    if (!SparseFile(d + "/ceph.conf", "[global]\n", 2147483648LL + 4096)) {
        GTEST_SKIP() << "no sparse file of 2 GiB here";
    }
    ASSERT_EQ(0, symlink("ceph.conf", (d + "/ceph.client.admin.keyring").c_str()));
    ASSERT_EQ(0, symlink("/dev/zero", (d + "/zero.keyring").c_str())) << "a device is never opened";
    Ack a = client_.Call(42, d);
    ASSERT_TRUE(a.ok);
    EXPECT_EQ(42, a.header.opcode);
    EXPECT_EQ(0, a.header.result);
    EXPECT_EQ(std::string("{\"conf\":{\"content\":\"[global]\\n\",\"name\":\"ceph.conf\"},\"keyring\":["
                          "{\"content\":\"[global]\\n\",\"name\":\"ceph.client.admin.keyring\"},"
                          "{\"content\":\"\",\"name\":\"zero.keyring\"}]}\n") +
                  std::string(1, '\0'),
              a.body);
    EXPECT_LT(PeakOverIdleKib(), 64u * 1024) << "idle " << idle_ << " KiB";
}

TEST_F(VelmoraCephFilesMemoryTest, AnAnswerPastItsBoundIsRefusedBeforeItIsHeld) {
    // One file of control bytes, each written as six, listed 90 times: 4 MiB on disk, an
    // answer of some 2.2 GB.
    const std::string d = dir_.Path() + "/many";
    ASSERT_EQ(0, mkdir(d.c_str(), 0755));
    ASSERT_TRUE(zvtest::WriteFile(d + "/data", std::string(4 << 20, '\x01')));
    for (int i = 0; i < 90; ++i) {
        ASSERT_EQ(0, symlink("data", (d + "/k" + std::to_string(100 + i) + ".keyring").c_str()));
    }
    Ack a = client_.Call(42, d);
    ASSERT_TRUE(a.ok);
    EXPECT_EQ(42, a.header.opcode);
    EXPECT_EQ(6, a.header.result);
    EXPECT_EQ(0u, a.header.body_len);
    EXPECT_EQ(1, velmoratest::Count(daemon_.Log(), "build the response of HandleGetCephConfigInfo error"));
    // No more than the bound's worth of texts was held: 2 GiB / 6.
    EXPECT_LT(PeakOverIdleKib(), 512u * 1024) << "idle " << idle_ << " KiB";
}

}  // namespace
