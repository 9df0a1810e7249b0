// The ZStack fetch of a storage's Ceph files from its monitors ends by its deadline, the TCP
// connect included. A real sshd on loopback serves a monitor's /etc/ceph; two silent peers stand
// for dead monitors: one takes the connection and never says a word, one has a full accept
// queue, so that the connect itself waits. The fetch runs in a probe process inside a sandbox
// whose /etc/backup_system is a test folder, with deadlines of a few seconds. An extra text that
// does not parse is refused, and the storage's lock given back.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "support/zv_sshd_peer.h"
#include "support/zv_test_support.h"

namespace {

// A loopback listener that never answers. With a full accept queue a connect to it is not
// even completed.
class SilentPeer {
public:
    explicit SilentPeer(bool full_queue) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(addr);
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
            listen(fd_, full_queue ? 0 : 16) != 0 || getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            return;
        }
        port_ = ntohs(addr.sin_port);
        if (full_queue) {
            // The one connection the queue takes; every later one waits for a free place.
            filler_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (filler_ < 0 || connect(filler_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
                port_ = 0;
            }
        }
    }
    ~SilentPeer() {
        for (int fd : {filler_, fd_}) {
            if (fd >= 0) {
                close(fd);
            }
        }
    }
    int Port() const { return port_; }

private:
    int fd_ = -1;
    int filler_ = -1;
    int port_ = 0;
};

std::string Monitor(int port, const std::string& password) {
    return "{\"host_name\": \"127.0.0.1\", \"ssh_port\": " + std::to_string(port) +
           ", \"ssh_username\": \"root\", \"ssh_password\": \"" + password + "\"}";
}

struct Fetch {
    int ret = -1;
    long ms = -1;
    std::string conf;
    std::vector<std::string> keyrings;
};

class ZStackCephFetchTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        monitor_etc_ = new zvtest::TempDir();
        zvtest::WriteFile(monitor_etc_->File("ceph.conf"), "[global]\nmon_host = 127.0.0.1:1\n");
        zvtest::WriteFile(monitor_etc_->File("ceph.client.admin.keyring"), "[client.admin]\n\tkey = AQA=\n");
        sshd_ = new zvtest::SshdPeer();
        zvtest::SshdOptions options;
        options.binds.push_back({monitor_etc_->Path(), "/etc/ceph"});
        std::string why;
        ASSERT_TRUE(sshd_->Start(options, &why)) << why;
    }
    static void TearDownTestSuite() {
        delete sshd_;
        delete monitor_etc_;
        sshd_ = nullptr;
        monitor_etc_ = nullptr;
    }

    std::string Good() const { return Monitor(sshd_->Port(), sshd_->Password()); }

    Fetch Run(const std::string& storage, const std::vector<std::string>& monitors, int fetch_seconds,
              int monitor_seconds) {
        std::string list;
        for (const std::string& m : monitors) {
            list += (list.empty() ? "" : ", ") + m;
        }
        return RunText(storage, "{\"ext_info\": {\"mon_list\": [" + list + "]}}", fetch_seconds, monitor_seconds);
    }
    // The fetch with the open's whole extra text.
    Fetch RunText(const std::string& storage, const std::string& text, int fetch_seconds, int monitor_seconds) {
        const std::string extra = box_.Root() + "/extra-" + storage;
        zvtest::WriteFile(extra, text);
        zvtest::CommandResult r =
            box_.Run({std::string(ZV_PROBE_DIR) + "/zstack_ceph_fetch_probe", box_.Root() + "/log", sshd_->KnownHosts(),
                      std::to_string(fetch_seconds), std::to_string(monitor_seconds), storage, extra});
        EXPECT_EQ(0, r.exit_code) << r.err;
        Fetch f;
        std::istringstream in(r.out);
        std::string line;
        if (std::getline(in, line)) {
            f.ret = std::stoi(line);
        }
        if (std::getline(in, line)) {
            f.ms = std::stol(line);
        }
        std::getline(in, f.conf);
        while (std::getline(in, line)) {
            f.keyrings.push_back(line);
        }
        return f;
    }
    // The files the fetches left for a storage, the lock file left out.
    std::string Files(const std::string& storage) const {
        return zvtest::RunShell("ls -A " + box_.EtcDir() + "/ceph/zstack 2>/dev/null | grep '^" + storage +
                                "' | grep -v '\\.lock$' || true")
            .out;
    }

    zvtest::Sandbox box_;
    static zvtest::TempDir* monitor_etc_;
    static zvtest::SshdPeer* sshd_;
};

zvtest::TempDir* ZStackCephFetchTest::monitor_etc_ = nullptr;
zvtest::SshdPeer* ZStackCephFetchTest::sshd_ = nullptr;

TEST_F(ZStackCephFetchTest, ASilentMonitorTakesOnlyItsShareAndTheNextOneServes) {
    for (bool full_queue : {false, true}) {
        SCOPED_TRACE(full_queue ? "the connect waits" : "no banner");
        SilentPeer silent(full_queue);
        ASSERT_NE(0, silent.Port());
        const std::string storage = full_queue ? "queue" : "banner";
        Fetch f = Run(storage, {Monitor(silent.Port(), "x"), Good()}, 60, 5);
        EXPECT_EQ(0, f.ret);
        EXPECT_GE(f.ms, 4500);
        EXPECT_LT(f.ms, 20000);
        EXPECT_EQ("/etc/backup_system/ceph/zstack/" + storage + "_ceph.conf", f.conf);
        EXPECT_EQ(std::vector<std::string>{"/etc/backup_system/ceph/zstack/" + storage + "_keyring0"}, f.keyrings);
        EXPECT_EQ(storage + "_ceph.conf\n" + storage + "_keyring0\n", Files(storage));
    }
}

TEST_F(ZStackCephFetchTest, TheWholeFetchEndsByItsDeadlineAndFreesTheStorage) {
    SilentPeer silent(false);
    SilentPeer queued(true);
    ASSERT_NE(0, silent.Port());
    ASSERT_NE(0, queued.Port());
    // Four dead monitors of 2 s each in a fetch of 3 s: the third is never asked.
    const std::string dead = Monitor(silent.Port(), "x");
    const std::string waits = Monitor(queued.Port(), "x");
    Fetch f = Run("dead", {dead, waits, dead, waits}, 3, 2);
    EXPECT_EQ(563, f.ret);
    EXPECT_GE(f.ms, 2500);
    EXPECT_LT(f.ms, 10000);
    EXPECT_EQ("", f.conf);
    EXPECT_EQ("", Files("dead"));
    // Nothing of the failed fetch stands in the way of the next one.
    f = Run("dead", {Good()}, 60, 30);
    EXPECT_EQ(0, f.ret);
    EXPECT_EQ("dead_ceph.conf\ndead_keyring0\n", Files("dead"));
}

TEST_F(ZStackCephFetchTest, ExtraTextsThatDoNotParseAreRefusedAndFreeTheStorage) {
    // Nested deeper than the JSON reader goes, at the top or inside the monitor list.
    const std::string deep = std::string(1100, '[') + std::string(1100, ']');
    struct Case {
        const char* name;
        std::string text;
    };
    const Case cases[] = {
        {"empty", ""},
        {"not json", "{\"ext_info\": "},
        {"deep", deep},
        {"deep list", "{\"ext_info\": {\"mon_list\": " + deep + "}}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fetch f = RunText("unread", c.text, 60, 30);
        EXPECT_EQ(119, f.ret);
        EXPECT_EQ("", f.conf);
        EXPECT_EQ("", Files("unread"));
    }
    // The storage's lock was given back: the next fetch gets it and serves.
    Fetch f = Run("unread", {Good()}, 60, 30);
    EXPECT_EQ(0, f.ret);
    EXPECT_EQ("unread_ceph.conf\nunread_keyring0\n", Files("unread"));
}

}  // namespace
