// Request 41 against the real service in a private mount namespace: a VM's XML dumped by the
// real virsh (libvirt's test driver) on this host or on a real sshd node, inside the docker
// stand-in's container or not, and every refusal answered under opcode 9.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "../velmora_node_peer.h"
#include "../velmora_test_daemon.h"

namespace {

using rpctest::Ack;
using velmoratest::Client;
using velmoratest::Daemon;
using velmoratest::kTestDomainUuid;
using velmoratest::NodePeer;
using zvtest::ReadFile;
using zvtest::WriteFile;

// The strings go in without escaping, so a caller writes any JSON escapes itself: the argument
// q'\"q is decoded by a JSON parser to q'"q.
std::string Body(const std::string& host, const std::string& uuid) {
    return "{\"host_ip\":\"" + host + "\",\"vm_uuid\":\"" + uuid + "\"}";
}

// SetUp starts the node and prepares the mounts and settings, but the daemon runs only once a test
// calls Restart. Until then a test can still change the containers or settings that the daemon
// will start with.
class VmXmlRequestTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        // The node has to be up first, because its keys, canary path and known-hosts file are read
        // from it further down.
        ASSERT_TRUE(node_.Start(daemon_.InstallPath(), dir_.File("files"), &why)) << why;
        // Key login with the node's user key under the names the service uses.
        mkdir(dir_.File("ssh").c_str(), 0700);
        // ssh refuses a private key that group or others can read, so key login depends on mode
        // 0600.
        WriteFile(dir_.File("ssh/id_rsa"), ReadFile(node_.Sshd().PrivateKey()), 0600);
        WriteFile(dir_.File("ssh/id_rsa.pub"), ReadFile(node_.Sshd().PublicKey()), 0644);
        mkdir(dir_.File("standin").c_str(), 0755);
        daemon_.box.AddBind(dir_.File("ssh"), "/root/.ssh");
        daemon_.box.AddBind(velmoratest::DockerStandIn(), "/usr/local/bin/docker");
        // These variables must be set before Restart: the daemon is a process of its own and takes
        // its environment when it is started.
        setenv("ZV_STANDIN_DIR", dir_.File("standin").c_str(), 1);
        setenv("ZV_CANARY", node_.Canary().c_str(), 1);
        setenv("LIBVIRT_DEFAULT_URI", "test:///default", 1);
        daemon_.settings.Set("known_hosts_file", node_.Sshd().KnownHosts());
        // Only one of the two names contains nova_libvirt, so a dump in docker mode also shows
        // that the right container was picked. The node and this host get the same list.
        const std::string containers = "kolla_nova_compute\nkolla_nova_libvirt\n";
        node_.SetContainers(containers);
        WriteFile(dir_.File("standin/docker.containers"), containers);
    }

    // Settings change while the daemon is down and take effect with the new start. An empty
    // password means login by key files. A failed ASSERT leaves only this helper, so the calling
    // test runs on.
    void Restart(bool docker, const std::string& password) {
        daemon_.Stop();
        daemon_.settings.Set("docker_flag", docker ? "1" : "0");
        daemon_.settings.Set("root_password", password);
        ASSERT_TRUE(daemon_.Start()) << daemon_.Err();
    }

    // One request on a connection of its own.
    Ack Call(const std::string& body, bool with_body = true) {
        Client client;
        // EXPECT and not ASSERT, because a fatal gtest assertion can't be used in a function that
        // returns a value.
        EXPECT_TRUE(client.Connect(daemon_.port));
        // An answer that runs ssh on a node takes tens of seconds on a loaded machine.
        struct timeval tv = {180, 0};
        setsockopt(client.peer.Fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        return with_body ? client.Call(41, body) : client.Call(41);
    }

    // Declared first and so destroyed last: the daemon and the node, which use files in this
    // directory, go before it does.
    zvtest::TempDir dir_;
    NodePeer node_;
    Daemon daemon_;
};

TEST_F(VmXmlRequestTest, TheDumpComesUnderOpcode11OneLineHereAndWithLineFeedsFromANode) {
    const std::string dump = velmoratest::VirshDump(kTestDomainUuid);
    ASSERT_NE(std::string::npos, dump.find("<domain")) << "virsh test driver unavailable";
    struct Case {
        bool docker;
        const char* password;  // empty: key files
    };
    const Case cases[] = {{false, ""}, {true, ""}, {false, "password"}};
    for (const Case& c : cases) {
        SCOPED_TRACE("docker " + std::to_string(c.docker) + " password " + c.password);
        // The table's password is only a switch: any non-empty text is replaced by the node's real
        // password.
        Restart(c.docker, c.password[0] != '\0' ? node_.Sshd().Password() : "");
        for (const char* host : {"", "127.0.0.1"}) {
            SCOPED_TRACE(std::string("host '") + host + "'");
            Ack ack = Call(Body(host, kTestDomainUuid));
            ASSERT_TRUE(ack.ok);
            EXPECT_EQ(11, ack.header.opcode);
            EXPECT_EQ(0, ack.header.result);
            // An empty host means this host, whose answer has its line breaks taken out; a node's
            // answer keeps them. Both end in one NUL that counts as part of the body.
            const std::string expected = host[0] != '\0' ? dump : velmoratest::WithoutLineBreaks(dump);
            EXPECT_EQ(expected + std::string(1, '\0'), ack.body);
        }
        // The node keeps the last dump under the VM's uuid, owner-only.
        EXPECT_EQ(dump, ReadFile(node_.NodeTmp() + "/" + kTestDomainUuid));
        EXPECT_EQ(0600, velmoratest::ModeOf(node_.NodeTmp() + "/" + kTestDomainUuid));
        EXPECT_EQ(0700, velmoratest::ModeOf(node_.NodeTmp()));
        if (c.docker) {
            // The closing bracket makes the virsh command the last argument of the recorded call.
            // The uuid stands in single quotes because bash -c parses that text once more.
            const std::string exec = "[\"exec\", \"-u\", \"root\", \"kolla_nova_libvirt\", \"/bin/bash\", \"-c\", "
                                     "\"virsh dumpxml '" + std::string(kTestDomainUuid) + "'\"]";
            EXPECT_NE(std::string::npos, node_.DockerCalls().find(exec)) << node_.DockerCalls();
            EXPECT_NE(std::string::npos, ReadFile(dir_.File("standin/docker.calls")).find(exec));
        }
    }
}

TEST_F(VmXmlRequestTest, EveryRefusalIsACodeUnderOpcode9AndRunsNothing) {
    // Docker mode is on so that a dump that was run would leave a line in a docker call record;
    // the empty records checked after the loop rely on this.
    Restart(true, "");
    struct Case {
        std::string body;
        int code;
        bool sends_body;
    };
    // Code 25 is for text that isn't JSON, 28 for a missing key, and 4 for no body or a value of
    // unfit form. An empty host_ip is valid, a missing one is not. The uuid also names a file on
    // the node, so a slash is refused, and a leading dash would read as an option.
    const Case cases[] = {
        {"", 4, false},
        {"not json", 25, true},
        {"{\"host_ip\":\"\"}", 28, true},
        {"{\"vm_uuid\":\"x\"}", 28, true},
        {Body("", "a/b"), 4, true},
        {Body("127.0.0.1", "../x"), 4, true},
        {Body("", "-c"), 4, true},
        {Body("127.0.0.1", "--help"), 4, true},
        {Body("-oProxyCommand=touch $ZV_CANARY", kTestDomainUuid), 4, true},
        {Body("root@127.0.0.1", kTestDomainUuid), 4, true},
        {Body("127.0.0.1 x", kTestDomainUuid), 4, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        Ack ack = Call(c.body, c.sends_body);
        ASSERT_TRUE(ack.ok);
        EXPECT_EQ(9, ack.header.opcode);
        EXPECT_EQ(c.code, ack.header.result);
        EXPECT_EQ(0u, ack.header.body_len);
    }
    EXPECT_EQ("", node_.DockerCalls());
    EXPECT_EQ("", ReadFile(dir_.File("standin/docker.calls")));

    // Names a shell would run reach virsh as one argument: no such VM, nothing else happens.
    for (const char* host : {"", "127.0.0.1"}) {
        for (const char* uuid : {"$(touch $ZV_CANARY)", "x`touch $ZV_CANARY`", "a b; touch $ZV_CANARY", "q'\\\"q"}) {
            SCOPED_TRACE(std::string(host) + " " + uuid);
            Ack ack = Call(Body(host, uuid));
            ASSERT_TRUE(ack.ok);
            EXPECT_EQ(9, ack.header.opcode);
            // Unlike the names refused with 4 above, these pass the check on their form and fail
            // only in virsh, hence 550.
            EXPECT_EQ(550, ack.header.result);
        }
    }
    // Had a shell expanded one of these names, touch would have created the canary file.
    EXPECT_NE(0, access(node_.Canary().c_str(), F_OK));
    EXPECT_NE(std::string::npos, node_.DockerCalls().find("virsh dumpxml 'a b; touch $ZV_CANARY'"));

    // Still serving.
    Ack ack = Call(Body("127.0.0.1", kTestDomainUuid));
    EXPECT_EQ(11, ack.header.opcode);
    EXPECT_EQ(0, ack.header.result);
}

TEST_F(VmXmlRequestTest, WithoutTheContainerOrWithAnUnknownHostKeyTheDumpFails) {
    // No name here contains nova_libvirt, so the lookup fails on the node as well as on this host.
    node_.SetContainers("kolla_cinder_volume\n");
    WriteFile(dir_.File("standin/docker.containers"), "kolla_cinder_volume\n");
    Restart(true, "");
    for (const char* host : {"", "127.0.0.1"}) {
        Ack ack = Call(Body(host, kTestDomainUuid));
        EXPECT_EQ(9, ack.header.opcode);
        EXPECT_EQ(550, ack.header.result);
    }
    EXPECT_NE(std::string::npos, daemon_.Log().find("get container name by key error, container_name_key:nova_libvirt"));

    daemon_.settings.Set("known_hosts_file", node_.Sshd().WrongKeyKnownHosts());
    Restart(true, "");
    // Traces of the first half are removed, so that the checks below can only find what the next
    // request leaves.
    unlink((node_.StandInDir() + "/docker.calls").c_str());
    zvtest::RunArgv({"rm", "-rf", "--", node_.NodeTmp()});
    Ack ack = Call(Body("127.0.0.1", kTestDomainUuid));
    EXPECT_EQ(9, ack.header.opcode);
    // The container is still missing, so a request that got as far as the lookup would answer 550;
    // 601 shows that it ended earlier, at the host key.
    EXPECT_EQ(601, ack.header.result);
    EXPECT_EQ("", node_.DockerCalls());
    EXPECT_NE(0, access(node_.NodeTmp().c_str(), F_OK));
}

// virsh on this host and on the node is a script whose behaviour each case writes.
class HostileVirshTest : public VmXmlRequestTest {
protected:
    // The script must be in both bind lists before the base SetUp runs, since that starts the
    // node.
    void SetUp() override {
        const std::string script = dir_.File("virsh");
        // The script sources the behaviour file on every run, so a case changes virsh by rewriting
        // that file, with no restart. An exit in the file ends the script with that status.
        WriteFile(script, "#!/bin/sh\n. " + Behaviour() + "\n", 0755);
        WriteFile(Behaviour(), "exit 1\n");
        node_.extra_binds = {{script, "/usr/bin/virsh"}};
        daemon_.box.AddBind(script, "/usr/bin/virsh");
        VmXmlRequestTest::SetUp();
    }
    std::string Behaviour() const { return dir_.File("virsh.behaviour"); }
};

TEST_F(HostileVirshTest, AHugeOrBrokenDumpFailsAndIsNeverHeldWhole) {
    Restart(false, "");
    // 67108864 bytes, four times the 16777216 byte limit named in the log line below.
    const std::string huge = std::to_string(4 * 16 * 1024 * 1024);
    struct Case {
        std::string behaviour;
        int here;  // the answer's code for this host
        int node;  // and for a node
    };
    // The second case is nothing but line feeds, which this host's answer would drop, so the limit
    // has to count raw output. Exit status 0 with no output is a failure too.
    const Case cases[] = {
        {"head -c " + huge + " /dev/zero | tr '\\000' x\n", 550, 367},
        {"head -c " + huge + " /dev/zero | tr '\\000' '\\n'\n", 550, 367},
        {"exit 0\n", 550, 550},
        {"echo 'error: failed to get domain'; exit 1\n", 550, 550},
    };
    for (const Case& c : cases) {
        WriteFile(Behaviour(), c.behaviour);
        for (const char* host : {"", "127.0.0.1"}) {
            SCOPED_TRACE(c.behaviour + " host '" + host + "'");
            Ack ack = Call(Body(host, kTestDomainUuid));
            ASSERT_TRUE(ack.ok);
            ASSERT_EQ(9, ack.header.opcode);
            ASSERT_EQ(host[0] != '\0' ? c.node : c.here, ack.header.result);
            // Neither a partial dump nor virsh's error text is passed back with the code.
            ASSERT_EQ(0u, ack.header.body_len);
        }
    }
    // A dump that never ends, on this host.
    WriteFile(Behaviour(), "yes '<domain>'\n");
    // The command never ends by itself, so an answer comes only if the service stops reading at
    // its limit.
    Ack ack = Call(Body("", kTestDomainUuid));
    ASSERT_TRUE(ack.ok);
    EXPECT_EQ(9, ack.header.opcode);
    EXPECT_EQ(550, ack.header.result);
    EXPECT_NE(std::string::npos, daemon_.Log().find("command output exceeds 16777216 bytes, not kept"));

    // Still serving a dump of a sound size.
    WriteFile(Behaviour(), "echo '<domain type=\"test\"/>'\n");
    for (const char* host : {"", "127.0.0.1"}) {
        SCOPED_TRACE(host);
        ack = Call(Body(host, kTestDomainUuid));
        EXPECT_EQ(11, ack.header.opcode);
        EXPECT_EQ(0, ack.header.result);
        // echo adds a line feed to the 21 characters: this host drops it and sends 22 bytes with
        // the NUL, the node keeps it and sends 23.
        EXPECT_EQ(std::string("<domain type=\"test\"/>") + (host[0] != '\0' ? "\n" : "") + std::string(1, '\0'),
                  ack.body);
    }
}

}  // namespace
