// File fetches from this host and from a real sshd node, in the test's own process: texts,
// quoting through every shell, temporary files, per-node serialisation, host keys, deadlines.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../velmora_node_peer.h"
#include "../velmora_test_daemon.h"
#include "kvm_virt_net/kvm_virt_rpc_server.h"
#include "velmora_config.h"
#include "zv_ssh/zv_ssh.h"

namespace {

using velmoratest::Entries;
using velmoratest::ModeOf;
using velmoratest::NodePeer;
using zvtest::ReadFile;
using zvtest::WriteFile;

class FetchTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        // Comes first because the canary path, password and known-hosts file used below are taken
        // from the node. A failure here ends SetUp, and gtest then skips the test body.
        ASSERT_TRUE(node_.Start(InstallPath(), FilesDir(), &why)) << why;
        mkdir(dir_.File("bin").c_str(), 0755);
        mkdir(LocalStandIn().c_str(), 0755);
        ASSERT_EQ(0, symlink(velmoratest::DockerStandIn().c_str(), dir_.File("bin/docker").c_str()));
        // getenv returns null for an unset variable, and a std::string must not be built from
        // null.
        old_path_ = getenv("PATH") ? getenv("PATH") : "";
        setenv("PATH", (dir_.File("bin") + ":" + old_path_).c_str(), 1);
        setenv("ZV_STANDIN_DIR", LocalStandIn().c_str(), 1);
        // Exported so that "$ZV_CANARY" in a file name or text expands to a real path if a shell
        // ever evaluates it. The file's existence then betrays the evaluation.
        setenv("ZV_CANARY", node_.Canary().c_str(), 1);
        setenv("LIBVIRT_DEFAULT_URI", "test:///default", 1);
        ZvSsh::SshGlobalInit();
        ZvSsh::SetKnownHostsFile(node_.Sshd().KnownHosts());
        Configure(false, node_.Sshd().Password());
    }
    // The environment outlives the fixture. Without this the next SetUp would save a PATH that
    // still names this test's directory and put its own in front of it.
    void TearDown() override { setenv("PATH", old_path_.c_str(), 1); }

    // Writes a complete configuration and loads it into the global object. The server runs in this
    // process, so a second call within a test changes the docker mode without a restart.
    void Configure(bool docker, const std::string& password) {
        velmoratest::Settings s;
        s.keys = {{"listen_ip", "127.0.0.1"},
                  {"listen_ipv6", "::1"},
                  {"listen_port", "1"},
                  {"log_dir", dir_.File("log")},
                  {"run_dir", dir_.Path()},
                  {"log_num", "3"},
                  {"log_level", "debug"},
                  {"nova_config_dir", dir_.Path()},
                  {"cinder_config_dir", dir_.Path()},
                  {"ceph_config_dir", dir_.Path()},
                  {"docker_cinder_config_dir", dir_.Path()},
                  {"docker_nfs_config_src_dir", dir_.Path()},
                  {"docker_nfs_config_des_dir", dir_.Path()},
                  {"docker_flag", docker ? "1" : "0"},
                  {"install_path", InstallPath()},
                  {"root_password", password}};
        WriteFile(dir_.File("velmora.conf.xml"), s.Xml());
        ASSERT_TRUE(g_velmora_conf.LoadConfigFile(dir_.File("velmora.conf.xml")));
    }

    std::string InstallPath() const { return dir_.File("install"); }
    std::string LocalTmp() const { return InstallPath() + "/tmp"; }
    std::string FilesDir() const { return dir_.File("files"); }
    std::string LocalStandIn() const { return dir_.File("standin"); }
    std::string LocalDockerCalls() const { return ReadFile(LocalStandIn() + "/docker.calls"); }
    bool CanaryExists() const { return access(node_.Canary().c_str(), F_OK) == 0; }

    // Declared first and so destroyed last: node_ works with paths below this directory and has to
    // be gone before it.
    zvtest::TempDir dir_;
    NodePeer node_;
    KvmVirtRpcServer server_;
    std::string old_path_;
};

TEST_F(FetchTest, FilesComeFromWhereTheyAreAskedWithLineFeedsOnlyAndEveryNameUnchanged) {
    struct Case {
        const char* where;
        bool docker;
    };
    const Case cases[] = {{"", false}, {"", true}, {"127.0.0.1", false}, {"127.0.0.1", true}};
    for (const Case& c : cases) {
        Configure(c.docker, node_.Sshd().Password());
        const bool remote = c.where[0] != '\0';
        // Other containers first: the one whose name holds the key is taken.
        std::string containers = "kolla_cinder_volume\nkolla_nova_compute_1\n";
        node_.SetContainers(containers);
        // Both sides list the same containers, so a docker command run on the wrong side would
        // succeed there and is noticed by the file text or the call log.
        WriteFile(LocalStandIn() + "/docker.containers", containers);
        for (const std::string& name : velmoratest::HostileNames()) {
            SCOPED_TRACE(std::string("host '") + c.where + "' docker " + std::to_string(c.docker) + " name " + name);
            // The two sides hold different first lines under one name, so a read from the wrong
            // side fails the comparison.
            const std::string here = "here\r\n" + name + "\r\n";
            const std::string there = "[node]\r\nkey = $(touch $ZV_CANARY)\r\n" + name + "\r\n";
            WriteFile(FilesDir() + "/" + name, here);
            WriteFile(node_.NodeFiles() + "/" + name, there);
            std::string content;
            ASSERT_EQ(0, server_.GetFileContent("nova_compute", c.where, FilesDir() + "/" + name, &content));
            std::string expected = remote ? there : here;
            // Drops each carriage return: "here\r\na.conf\r\n" is expected back as
            // "here\na.conf\n".
            expected.erase(std::remove(expected.begin(), expected.end(), '\r'), expected.end());
            EXPECT_EQ(expected, content);
            // The copy is checked for this one name, which HostileNames() has to contain;
            // otherwise the lines below never run. The target path holds a blank too.
            if (name != "two words.conf") {
                continue;
            }
            const std::string dst = dir_.File("copy " + name);
            ASSERT_EQ(0, server_.CopyAndSaveFile("nova_compute", c.where, FilesDir() + "/" + name, dst));
            EXPECT_EQ(expected, ReadFile(dst));
            EXPECT_EQ(0600, ModeOf(dst));
            // Removed so that the next case has to create the copy itself and cannot pass on this
            // one.
            unlink(dst.c_str());
        }
        EXPECT_FALSE(CanaryExists());
        EXPECT_TRUE(Entries(LocalTmp()).empty());
        if (remote) {
            EXPECT_EQ(0700, ModeOf(node_.NodeTmp()));
            // The message is evaluated only when the expectation fails, that is when the list has
            // an entry, so index 0 exists.
            EXPECT_TRUE(Entries(node_.NodeTmp()).empty()) << Entries(node_.NodeTmp())[0];
        }
        const std::string calls = remote ? node_.DockerCalls() : LocalDockerCalls();
        if (c.docker) {
            // The inner script holds the path quoted once more, for the container's shell.
            std::string script = "\"cat -- '" + FilesDir() + "/x; touch $ZV_CANARY; y.conf'\"";
            // The whole command must be one element after "-c", with the blank, semicolons and
            // dollar sign of the name intact. The container name shows that the cinder container,
            // though listed first, was passed over.
            EXPECT_NE(std::string::npos, calls.find("[\"exec\", \"-u\", \"root\", \"kolla_nova_compute_1\", "
                                                    "\"/bin/bash\", \"-c\", " + script + "]"))
                << calls;
        } else {
            // With docker off not even the container listing may run.
            EXPECT_EQ("", calls);
        }
        // Each case must judge just its own calls, so both logs are removed.
        unlink((LocalStandIn() + "/docker.calls").c_str());
        unlink((node_.StandInDir() + "/docker.calls").c_str());
    }
}

// A missing file, an empty one and a directory are answered alike with 550, on both sides and with
// docker on or off. The caller's string keeps its old value, which the "untouched" marker shows.
TEST_F(FetchTest, MissingEmptyOrUnreadableSourcesFailWithoutWritingTheCopy) {
    WriteFile(FilesDir() + "/empty.conf", "");
    WriteFile(node_.NodeFiles() + "/empty.conf", "");
    mkdir((FilesDir() + "/adir").c_str(), 0755);
    mkdir((node_.NodeFiles() + "/adir").c_str(), 0755);
    for (bool docker : {false, true}) {
        Configure(docker, node_.Sshd().Password());
        node_.SetContainers("nova_compute\n");
        WriteFile(LocalStandIn() + "/docker.containers", "nova_compute\n");
        for (const char* where : {"", "127.0.0.1"}) {
            for (const char* name : {"missing.conf", "empty.conf", "adir"}) {
                SCOPED_TRACE(std::string(where) + " " + name + " docker " + std::to_string(docker));
                std::string content = "untouched";
                EXPECT_EQ(550, server_.GetFileContent("nova_compute", where, FilesDir() + "/" + name, &content));
                EXPECT_EQ("untouched", content);
                if (std::string(name) != "missing.conf") {
                    continue;
                }
                const std::string dst = dir_.File("dst.conf");
                EXPECT_EQ(550, server_.CopyAndSaveFile("nova_compute", where, FilesDir() + "/" + name, dst));
                EXPECT_NE(0, access(dst.c_str(), F_OK));
            }
        }
    }
    // Failed fetches must clean up their temporary files just as successful ones do.
    EXPECT_TRUE(Entries(LocalTmp()).empty());
    EXPECT_TRUE(Entries(node_.NodeTmp()).empty());
}

// An exact name wins even when another name holds the key, as in the first case. Without an exact
// match exactly one name may hold it: the third case has none and the fourth has two, so both give
// 550.
TEST_F(FetchTest, TheContainerIsTheOneNamedByTheKeyOrTheOnlyOneHoldingIt) {
    Configure(true, node_.Sshd().Password());
    WriteFile(FilesDir() + "/a.conf", "a\n");
    WriteFile(node_.NodeFiles() + "/a.conf", "a\n");
    struct Case {
        const char* containers;
        int code;
        const char* used;  // the container the file is read in
    };
    const Case cases[] = {
        {"nova_compute_ironic\nnova_compute\n", 0, "nova_compute"},
        {"kolla_cinder_volume\nkolla_nova_compute_1\n", 0, "kolla_nova_compute_1"},
        {"kolla_cinder_volume\n", 550, nullptr},
        {"nova_compute_ironic\nkolla_nova_compute_1\n", 550, nullptr},  // which one is meant?
        // Lines that are no container name, though they hold the key, name none.
        {"kolla_cinder_volume\nkolla_nova_compute x\n", 550, nullptr},
        {"nova_compute;true\n-nova_compute\n", 550, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.containers);
        node_.SetContainers(c.containers);
        WriteFile(LocalStandIn() + "/docker.containers", c.containers);
        for (const char* where : {"", "127.0.0.1"}) {
            std::string content;
            EXPECT_EQ(c.code, server_.GetFileContent("nova_compute", where, FilesDir() + "/a.conf", &content)) << where;
        }
        // Both hosts have been asked by now, and each log must pass the same checks, so the choice
        // is the same locally and on the node.
        for (const std::string& calls : {LocalDockerCalls(), node_.DockerCalls()}) {
            if (c.used == nullptr) {
                EXPECT_EQ(std::string::npos, calls.find("exec")) << "only the listing ran";
            } else {
                // The closing quote and comma end the name, so a run in nova_compute_ironic does
                // not count as one in nova_compute.
                EXPECT_NE(std::string::npos, calls.find("[\"exec\", \"-u\", \"root\", \"" + std::string(c.used) + "\","))
                    << calls;
                // First and last occurrence coincide only if there is a single exec. The check
                // above has already ruled out that there is none.
                EXPECT_EQ(calls.find("\"exec\""), calls.rfind("\"exec\"")) << calls;
            }
            // The listing must have run even when no container is chosen, which shows that the
            // refusal rests on its result.
            EXPECT_NE(std::string::npos, calls.find("\"ps\""));
        }
        // Needed between cases: the exec logged by the second case would otherwise fail the third,
        // which expects none.
        unlink((LocalStandIn() + "/docker.calls").c_str());
        unlink((node_.StandInDir() + "/docker.calls").c_str());
    }
}

// An unaccepted host key gives 601 and a host that is not a plain address gives 4. In both cases
// nothing may have been run on the node.
TEST_F(FetchTest, HostKeysNotVouchedForAndNonAddressesRunNothing) {
    Configure(true, node_.Sshd().Password());
    node_.SetContainers("nova_compute\n");
    WriteFile(node_.NodeFiles() + "/a.conf", "a\n");
    std::string content;
    for (const std::string& hosts : {node_.Sshd().WrongKeyKnownHosts(), node_.Sshd().UnknownHostKnownHosts()}) {
        ZvSsh::SetKnownHostsFile(hosts);
        EXPECT_EQ(601, server_.GetFileContent("nova_compute", "127.0.0.1", FilesDir() + "/a.conf", &content));
    }
    // Restores the accepted keys, so that the refusals below come from the host text and not from
    // a key.
    ZvSsh::SetKnownHostsFile(node_.Sshd().KnownHosts());
    // Several of these contain a valid address with something before or after it, so the whole
    // string has to be checked, not a part of it.
    const char* refused[] = {"-oProxyCommand=touch $ZV_CANARY", "127.0.0.1 -p", "root@127.0.0.1", "127.0.0.1/x",
                             "$(touch $ZV_CANARY)", "127.0.0.1;touch"};
    for (const char* host : refused) {
        SCOPED_TRACE(host);
        EXPECT_EQ(4, server_.GetFileContent("nova_compute", host, FilesDir() + "/a.conf", &content));
        EXPECT_EQ(4, server_.GetVmXml("nova_libvirt", host, velmoratest::kTestDomainUuid, &content));
    }
    EXPECT_EQ("", node_.DockerCalls());
    // Even the node's temporary directory must be absent, so no fetch got as far as creating it.
    EXPECT_NE(0, access(node_.NodeTmp().c_str(), F_OK));
    EXPECT_FALSE(CanaryExists());
}

// The spans the node's container runs took, sorted by start.
std::vector<std::pair<double, double>> Spans(const std::string& text) {
    std::vector<std::pair<double, double>> spans;
    std::istringstream in(text);
    double a = 0, b = 0;
    // Reads pairs of numbers until one is incomplete. Empty text gives an empty list.
    while (in >> a >> b) {
        spans.emplace_back(a, b);
    }
    std::sort(spans.begin(), spans.end());
    return spans;
}

// Both addresses lead to the same node, whose span file records both runs. What differs is the
// address asked for, so the second case shows that fetches are held back per address, not per node
// or process.
TEST_F(FetchTest, FetchesTowardsOneAddressRunOneAfterTheOtherAndTowardsTwoSideBySide) {
    Configure(true, node_.Sshd().Password());
    node_.SetContainers("nova_compute\n");
    WriteFile(node_.NodeFiles() + "/a.conf", "a\n");
    struct Case {
        const char* first;
        const char* second;
        bool overlap;
    };
    const Case cases[] = {{"127.0.0.1", "127.0.0.1", false}, {"127.0.0.1", "127.0.0.2", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.first) + " and " + c.second);
        // Spans left from the first case would add to the count of two expected below.
        unlink((node_.StandInDir() + "/docker.spans").c_str());
        unlink((node_.StandInDir() + "/docker.begun").c_str());
        // Runs side by side wait for each other (a slow start of the second must not hide the
        // overlap); runs one after the other each take their time alone.
        WriteFile(node_.StandInDir() + "/docker.delay", c.overlap ? "60" : "1.5");
        if (c.overlap) {
            WriteFile(node_.StandInDir() + "/docker.meet", "2");
        } else {
            unlink((node_.StandInDir() + "/docker.meet").c_str());
        }
        int results[2] = {-1, -1};
        std::string texts[2];
        const char* hosts[2] = {c.first, c.second};
        std::vector<std::thread> threads;
        for (int i = 0; i < 2; ++i) {
            // The index is captured by value because the loop changes it while the thread runs.
            // Each thread writes its own array slot, so no lock is needed.
            threads.emplace_back([&, i] {
                KvmVirtRpcServer server;  // one per connection, as in the service
                results[i] = server.GetFileContent("nova_compute", hosts[i], FilesDir() + "/a.conf", &texts[i]);
            });
        }
        // The threads hold references to the arrays above, so they must end before the results are
        // read or the arrays go out of scope.
        for (auto& t : threads) {
            t.join();
        }
        EXPECT_EQ(0, results[0]);
        EXPECT_EQ(0, results[1]);
        EXPECT_EQ("a\n", texts[0]);
        auto spans = Spans(ReadFile(node_.StandInDir() + "/docker.spans"));
        // Fatal, because the next check indexes both spans.
        ASSERT_EQ(2u, spans.size());
        // The spans are sorted by start, so one comparison is enough. Runs at 0-1.5 and 1.6-3.1 do
        // not overlap, as 1.6 is not below 1.5; runs at 0-2 and 0.5-2.1 do.
        EXPECT_EQ(c.overlap, spans[1].first < spans[0].second)
            << spans[0].first << "-" << spans[0].second << " " << spans[1].first << "-" << spans[1].second;
    }
}

TEST_F(FetchTest, ASilentNodeEndsAtTheDeadlineAndReleasesItsAddress) {
    // Takes connections on 127.0.0.3:22 and never says a word.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(22);
    inet_pton(AF_INET, "127.0.0.3", &a.sin_addr);
    ASSERT_EQ(0, bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)));
    // No accept is needed: the kernel completes connections into the backlog, so the client
    // connects and then waits for a greeting that never comes.
    ASSERT_EQ(0, listen(fd, 16));
    server_.SetRemoteDeadlineSeconds(2);
    // The second round shows the release: if the first had kept its hold on the address, this one
    // could not reach the node and end with the same 563.
    for (int round = 0; round < 2; ++round) {
        auto start = std::chrono::steady_clock::now();
        std::string content;
        EXPECT_EQ(563, server_.GetFileContent("nova_compute", "127.0.0.3", FilesDir() + "/a.conf", &content));
        // Far above the two-second deadline, so a slow machine passes while a fetch that hangs
        // does not.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    }
    close(fd);
}

}  // namespace
