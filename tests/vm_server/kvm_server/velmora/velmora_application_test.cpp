// The host service as a process: start-up, settings, the pid lock, the listeners, the
// temporary folder, TLS asked and connections arriving together.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <ctime>
#include <functional>
#include <memory>
#include <thread>

#include "velmora_config.h"
#include "velmora_test_daemon.h"

namespace {

using velmoratest::Client;
using velmoratest::Count;
using velmoratest::Daemon;
using rpctest::WaitFor;

// Drives the service from outside. A test edits the Daemon's settings, writes them, launches the
// process, then judges it by its port, output, log, pid file, exit code, and thread and descriptor
// counts. Settings must be changed before they are written; Start writes, launches and waits for
// the IPv4 listener in one go, while WriteConfig and Launch are called apart where that listener
// is not expected at once. The daemon runs on its own time, so many checks poll with WaitFor up to
// a limit in milliseconds. The leak tests take idle counts first and compare for equality after
// reaping. DockerFlagIsTrueOnlyForOne starts no process and calls the settings parser directly.
const char* const kLoadFailed = "/etc/backup_system/velmora.conf.xml load config file failed";

// Formats the local date with a zero-padded month and day, as the daily log's file name carries
// it. Local time is used, so the test process and the daemon have to agree on the time zone for
// the names to match.
std::string Today() {
    char buf[32];
    time_t now = time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    strftime(buf, sizeof(buf), "%Y-%m-%d", &tm);
    return buf;
}

// F_OK asks for presence only, not for read or write permission. Symbolic links are followed, so a
// link to nothing counts as absent.
bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

TEST(VelmoraApplicationTest, ServesBothLoopbacksWithPidFileDailyLogAndAClearedTmp) {
    Daemon d;
    d.settings.Set("root_password", "s3cret-pw");
    // Laid out before the start, because the clearing is part of start-up. The nested tmp/a/f
    // needs a recursive removal, and its neighbour "keep" shows that the removal stays within tmp.
    ASSERT_EQ(0, zvtest::RunShell("mkdir -p " + d.InstallPath() + "/tmp/a && touch " + d.InstallPath() +
                                  "/tmp/a/f " + d.InstallPath() + "/keep").exit_code);
    ASSERT_TRUE(d.Start()) << d.Err();
    // Start has returned, so the IPv4 listener is already up; the folder has to be gone by then,
    // with no further waiting.
    EXPECT_FALSE(Exists(d.InstallPath() + "/tmp"));
    EXPECT_TRUE(Exists(d.InstallPath() + "/keep"));
    for (const char* ip : {"127.0.0.1", "::1"}) {
        SCOPED_TRACE(ip);
        Client c;
        ASSERT_TRUE(c.Connect(d.port, ip));
        rpctest::Ack a = c.Call(3);
        ASSERT_TRUE(a.ok);
        EXPECT_EQ(3, a.header.opcode);
        EXPECT_EQ(0, a.header.result);
    }
    // atoi stops at the first character that is not a digit, so a line break after the number does
    // no harm.
    EXPECT_EQ(d.pid, atoi(zvtest::ReadFile(d.box.RunDir() + "/velmora.pid").c_str()));
    std::string log = zvtest::ReadFile(d.LogDir() + "/velmora/velmora-" + Today() + ".log");
    EXPECT_NE(std::string::npos, log.find("accepted a data connection fd: ")) << log;
    // Every setting is echoed as it is read; the password never is.
    std::string out = d.Out();
    EXPECT_NE(std::string::npos, out.find("tag:listen_port, value: " + std::to_string(d.port))) << out;
    EXPECT_NE(std::string::npos, out.find("tag:root_password, value: ******")) << out;
    // Standard output, standard error and the log are joined, so one search covers the three
    // places where the password could leak.
    EXPECT_EQ(std::string::npos, (out + d.Err() + d.Log()).find("s3cret-pw"));
}

TEST(VelmoraApplicationTest, SettingsAreJudgedAsTheyAreRead) {
    struct Case {
        const char* name;
        std::function<void(velmoratest::Settings*)> apply;
        bool valid;
    };
    // The position of an unknown key decides the outcome. At the very end it is tolerated, as the
    // other settings have been read by then; at the front, or ahead of install_path, it makes the
    // load fail. Leaving out root_password or docker_flag is accepted, leaving out ceph_config_dir
    // is not.
    const std::vector<Case> cases = {
        {"unknown key first", [](velmoratest::Settings* s) { s->first = "  <listen_portt>1</listen_portt>\n"; }, false},
        {"unknown key last", [](velmoratest::Settings* s) { s->extra = "  <no_such_key>1</no_such_key>\n"; }, true},
        {"unknown key before install_path",
         [](velmoratest::Settings* s) {
             // Index 14 is install_path in the list the Daemon constructor fills, counting from 0.
             // The value is copied before Drop, which moves root_password into that slot. The
             // setting then returns through `extra`, which Xml writes after the remaining keys, so
             // the bogus key comes directly before it.
             std::string install = s->keys[14].second;
             s->Drop("install_path");
             s->extra = "  <bogus>1</bogus>\n  <install_path>" + install + "</install_path>\n";
         },
         false},
        {"empty root_password", [](velmoratest::Settings* s) { s->Set("root_password", ""); }, true},
        {"no root_password", [](velmoratest::Settings* s) { s->Drop("root_password"); }, true},
        {"empty install_path", [](velmoratest::Settings* s) { s->Set("install_path", ""); }, false},
        {"install_path resolving to /", [](velmoratest::Settings* s) { s->Set("install_path", "/usr/.."); }, false},
        {"install_path //", [](velmoratest::Settings* s) { s->Set("install_path", "//"); }, false},
        {"no docker_flag", [](velmoratest::Settings* s) { s->Drop("docker_flag"); }, true},
        {"port without digits", [](velmoratest::Settings* s) { s->Set("listen_port", "port"); }, false},
        {"log_num 0", [](velmoratest::Settings* s) { s->Set("log_num", "0"); }, false},
        {"no ceph_config_dir", [](velmoratest::Settings* s) { s->Drop("ceph_config_dir"); }, false},
        {"empty nova_config_dir", [](velmoratest::Settings* s) { s->Set("nova_config_dir", ""); }, false},
        {"not XML", [](velmoratest::Settings* s) { s->first = "<<"; }, false},
    };
    // The daemons are launched together and judged in a second loop, so their start-up and retry
    // times overlap instead of adding up. daemons[i] belongs to cases[i], and they all live until
    // the test ends.
    std::vector<std::unique_ptr<Daemon>> daemons;
    for (const Case& c : cases) {
        daemons.emplace_back(new Daemon());
        c.apply(&daemons.back()->settings);
        daemons.back()->WriteConfig();
        daemons.back()->Launch();
    }
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        Daemon& d = *daemons[i];
        if (cases[i].valid) {
            EXPECT_TRUE(zvtest::WaitForPort(d.port, 20000)) << d.Err();
        } else {
            // A second failure message shows that the load was tried again. The process must then
            // still be alive with nothing listening: bad settings delay the service, they do not
            // end it.
            EXPECT_TRUE(WaitFor([&] { return Count(d.Err(), kLoadFailed) >= 2; }, 10000)) << d.Err();
            EXPECT_TRUE(d.Alive());
            EXPECT_FALSE(zvtest::WaitForPort(d.port, 100));
        }
    }
}

TEST(VelmoraApplicationTest, DockerFlagIsTrueOnlyForOne) {
    VelmoraConfig config;
    struct Case {
        const char* text;
        // The table fits reading a leading number and comparing it with 1: "1abc" gives 1 and is
        // true, "11" gives 11 and is false, and "yes" or an empty text has no number and is false.
        bool flag;
    } cases[] = {{"1", true}, {"  1", true}, {"1abc", true}, {"0", false}, {"yes", false}, {"true", false}, {"", false}, {"11", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // One config object takes the texts in turn, so "0" after "1abc" also shows that an
        // earlier true is overwritten. ParseElem must return true even for "yes" or an empty text:
        // such a value turns the flag off but is not an error.
        ASSERT_TRUE(config.ParseElem("docker_flag", c.text));
        EXPECT_EQ(c.flag, config.GetDockerFlag());
    }
    EXPECT_TRUE(VelmoraConfig().GetDockerFlag()) << "without the key the flag stays true";
}

TEST(VelmoraApplicationTest, MissingSettingsAreRetriedUntilTheFileAppears) {
    Daemon d;
    // Launched without WriteConfig, so there is no settings file to find at first. The file is
    // written only after two failed loads, and the same process must pick it up.
    d.Launch();
    ASSERT_TRUE(WaitFor([&] { return Count(d.Err(), kLoadFailed) >= 2; }, 10000)) << d.Err();
    // The number after the colon is part of the match, so a change to that part of the message
    // fails this test.
    EXPECT_NE(std::string::npos, d.Err().find("not exist in LoadConfigFile:51"));
    EXPECT_TRUE(d.Alive());
    d.WriteConfig();
    EXPECT_TRUE(zvtest::WaitForPort(d.port, 10000)) << d.Err();
}

TEST(VelmoraApplicationTest, PortInUseIsRetriedUntilItIsFreed) {
    Daemon d;
    int blocker = zvtest::ListenOnLoopback(d.port);
    ASSERT_GE(blocker, 0);

    d.WriteConfig();
    // Launch rather than Start, which waits for the IPv4 listener and could not succeed while the
    // blocker holds the port.
    d.Launch();
    // The address that is free serves at once; the taken one is logged once and retried.
    const std::string failure = "intialize tavik_backup_agent connection error";
    ASSERT_TRUE(WaitFor([&] { return Count(d.Log(), failure) >= 1; }, 15000)) << d.Log() << d.Err();
    {
        Client c;
        ASSERT_TRUE(c.Connect(d.port, "::1"));
        EXPECT_EQ(0, c.Call(3).header.result);
    }
    // Count once the closed client's connection is reaped, then across several retries of
    // the taken address.
    const int fds = d.SettledFdCount();
    std::this_thread::sleep_for(std::chrono::milliseconds(3500));
    // A leak grows the count for good; a retry caught in the act holds one socket briefly.
    EXPECT_TRUE(WaitFor([&] { return d.OpenFdCount() == fds; }, 2000))
        << d.OpenFdCount() << " open, " << fds << " before: every failed attempt closes its socket";
    // Checked after the sleep, so the retries made meanwhile must not have added a second line.
    EXPECT_EQ(1, Count(d.Log(), failure)) << d.Log();

    close(blocker);
    ASSERT_TRUE(zvtest::WaitForPort(d.port, 10000));
    Client c;
    ASSERT_TRUE(c.Connect(d.port, "127.0.0.1"));
    EXPECT_EQ(0, c.Call(3).header.result);
}

TEST(VelmoraApplicationTest, SecondInstanceIsRefusedAndTheFirstKeepsServing) {
    Daemon d;
    ASSERT_TRUE(d.Start()) << d.Err();
    zvtest::CommandResult second = d.RunToEnd();
    EXPECT_EQ(255, second.exit_code);
    EXPECT_NE(std::string::npos, second.err.find("process already running")) << second.err;
    // The refused process must leave the pid file alone: it still names the first daemon, not the
    // one that just ended.
    EXPECT_EQ(d.pid, atoi(zvtest::ReadFile(d.box.RunDir() + "/velmora.pid").c_str()));
    Client c;
    ASSERT_TRUE(c.Connect(d.port));
    EXPECT_EQ(0, c.Call(3).header.result);
}

TEST(VelmoraApplicationTest, HelpAndVersionEndTheProcessAfterStartUp) {
    Daemon d;
    // Needed even for -h and -v: they pass through start-up first, and start-up keeps retrying
    // when the settings file is missing.
    d.WriteConfig();
    zvtest::CommandResult help = d.RunToEnd({"-h"});
    EXPECT_EQ(0, help.exit_code) << help.err;
    EXPECT_NE(std::string::npos, help.out.find("Usage: ")) << help.out;
    zvtest::CommandResult version = d.RunToEnd({"-v"});
    EXPECT_EQ(0, version.exit_code) << version.err;
    EXPECT_NE(std::string::npos, version.out.find("velmora")) << version.out;
    // Both went through start-up: the log was opened in the settings' folder.
    EXPECT_TRUE(Exists(d.LogDir() + "/velmora"));
}

TEST(VelmoraApplicationTest, TlsAskedIsAcknowledgedThenTheConnectionEnds) {
    Daemon d;
    ASSERT_TRUE(d.Start()) << d.Err();
    rpctest::Peer p;
    ASSERT_TRUE(p.Connect("127.0.0.1", d.port));
    // A bare Peer is used so that the handshake can be written by hand. The first argument is 1
    // here to ask for TLS; the plain handshakes in the other tests pass 0.
    ASSERT_TRUE(p.Write(rpctest::Handshake(1, 60)));
    rpctest::Ack hs = p.ReadAck();
    ASSERT_TRUE(hs.ok);
    EXPECT_EQ(1, hs.header.type);
    EXPECT_EQ(3, hs.header.opcode);
    // The acknowledgement itself reports success. The refusal shows only afterwards, in the closed
    // connection and the "handshake error" log line.
    EXPECT_EQ(0, hs.header.result);
    EXPECT_TRUE(p.ClosedWithin(10000));
    EXPECT_TRUE(WaitFor([&] { return d.Log().find("handshake error") != std::string::npos; }, 5000));
    Client c;
    ASSERT_TRUE(c.Connect(d.port));
    EXPECT_EQ(0, c.Call(4).header.result);
}

TEST(VelmoraApplicationTest, ClientsArrivingTogetherEachGetAThreadThatIsReaped) {
    Daemon d;
    ASSERT_TRUE(d.Start()) << d.Err();
    // The idle count is taken once start-up has settled; a thread still starting or ending here
    // would make the equality at the end unreachable.
    const int threads = d.SettledThreadCount();
    const int fds = d.OpenFdCount();
    {
        std::vector<std::unique_ptr<Client>> clients;
        for (int i = 0; i < 3; ++i) {
            clients.emplace_back(new Client());
            ASSERT_TRUE(clients.back()->peer.Connect(i % 2 == 0 ? "127.0.0.1" : "::1", d.port));
        }
        for (auto& c : clients) {
            ASSERT_TRUE(c->peer.Write(rpctest::Handshake(0, 60)));
            ASSERT_TRUE(c->peer.ReadAck().ok);
        }
        for (auto& c : clients) {
            EXPECT_EQ(0, c->Call(5).header.result);
        }
        // Checked while the three clients are still in scope. Leaving the block destroys them, and
        // the reaping awaited below depends on that.
        EXPECT_GE(d.ThreadCount(), threads + 3);
    }
    EXPECT_TRUE(d.WaitReaped());
    EXPECT_TRUE(WaitFor([&] { return d.ThreadCount() == threads; }, 10000));
    EXPECT_TRUE(WaitFor([&] { return d.OpenFdCount() == fds; }, 5000));
}

}  // namespace

namespace {

// Peers that vanish in a request, in a large answer or with remote files open, and a storm of
// peers reset around the handshake, leave nothing behind: once the daemon has reaped them its
// threads and descriptors are back at their idle count, and a well-behaved client is served.
TEST(VelmoraApplicationTest, PeersVanishingAtAnyStageLeaveNoThreadOrDescriptor) {
    zvtest::TempDir files;
    const std::string file = files.File("big");
    ASSERT_TRUE(zvtest::WriteFile(file, std::string(8 * 1024 * 1024, 'b')));
    Daemon d;
    ASSERT_TRUE(d.Start()) << d.Err();
    const int threads = d.SettledThreadCount();
    const int fds = d.OpenFdCount();
    ASSERT_GT(threads, 0);

    // Remote-file requests: open `file` read-only under a uuid, and read all of it.
    auto open = [&file](const std::string& uuid) {
        // The fields add up to 1024 + 44 + 4 = 1072 bytes, the body length that the kMidBody case
        // announces.
        return rpctest::Field(file, 1024) + rpctest::Field(uuid, 44) + rpctest::Le32(2);
    };
    auto call = [](Client* c, uint32_t opcode, const std::string& body) {
        return c->Send(opcode, body, 1) ? c->peer.ReadAck() : rpctest::Ack();
    };
    const std::string read_all = rpctest::Field("f0", 40) + rpctest::Le64(0) + rpctest::Le64(8 * 1024 * 1024);
    enum Stage { kMidHeader, kMidBody, kFilesOpen, kMidAnswer, kMidAnswerClosed };
    struct Case {
        const char* what;
        Stage stage;
    } const cases[] = {
        {"in a request header", kMidHeader},
        {"in a body", kMidBody},
        {"with three files open", kFilesOpen},
        {"in a large answer", kMidAnswer},
        {"in a large answer, closed", kMidAnswerClosed},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        Client c;
        ASSERT_TRUE(c.Connect(d.port));
        if (k.stage == kMidHeader) {
            // Seven bytes are less than a header, so the daemon is left waiting for the rest of it
            // when the peer resets.
            ASSERT_TRUE(c.peer.Write(rpctest::Request(2, 4, "").substr(0, 7)));
        } else if (k.stage == kMidBody) {
            // Announces 1072 bytes but sends 100, leaving the daemon waiting for 972 that never
            // come.
            ASSERT_TRUE(c.peer.Write(rpctest::Request(1, 7, open("f0").substr(0, 100), 1072)));
        } else {
            // Three uuids on the same file give the connection three separate open files to clean
            // up. They stay open in the large-answer cases too.
            for (const char* uuid : {"f0", "f1", "f2"}) {
                ASSERT_EQ(0, call(&c, 7, open(uuid)).header.result);
            }
            if (k.stage != kFilesOpen) {
                // A small receive buffer, with the client reading nothing beyond the header, keeps
                // the 8 MiB answer from draining into the kernel, so the daemon is still sending
                // when the peer vanishes.
                const int small = 4096;
                setsockopt(c.peer.Fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
                ASSERT_TRUE(c.Send(9, read_all, 1));
                // The answer has begun; most of it cannot have left yet.
                std::string head;
                ASSERT_TRUE(c.peer.ReadExact(ZV_RPC_ACK_HEADER_LEN, &head));
            }
            // kFilesOpen and kMidAnswerClosed end with an ordinary close, and `continue` skips the
            // reset below. The other three stages fall through to Reset.
            if (k.stage != kMidAnswer) {
                c.peer.Close();
                continue;
            }
        }
        c.peer.Reset();
    }
    ASSERT_TRUE(rpctest::ResetStorm(d.port, 150, false));
    EXPECT_TRUE(d.WaitReaped()) << d.Log();
    EXPECT_TRUE(WaitFor([&] { return d.ThreadCount() == threads; }, 10000))
        << d.ThreadCount() << " threads, " << threads << " idle";
    EXPECT_TRUE(WaitFor([&] { return d.OpenFdCount() == fds; }, 5000))
        << d.OpenFdCount() << " descriptors, " << fds << " idle";
    EXPECT_TRUE(d.Alive());
    Client c;
    ASSERT_TRUE(c.Connect(d.port));
    // "f0" was left open by peers that vanished, and opening it again must still succeed.
    ASSERT_EQ(0, call(&c, 7, open("f0")).header.result);
    rpctest::Ack a = call(&c, 9, read_all);
    ASSERT_TRUE(a.ok);
    EXPECT_EQ(0, a.header.result);
    // The body is the 8388608 bytes of the file plus 8 more, 8388616 in all.
    EXPECT_EQ(8u * 1024 * 1024 + 8, a.body.size());
}

}  // namespace
