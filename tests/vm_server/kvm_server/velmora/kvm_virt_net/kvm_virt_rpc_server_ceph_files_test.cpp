// Request 42 over folders of the test: which files are answered, with their exact texts, and
// folder names that a shell would have read as commands.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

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

}  // namespace
