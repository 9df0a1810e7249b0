// The disk service as a process: start-up, settings faults, the pid lock, the listeners, TLS.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <ctime>
#include <functional>
#include <memory>

#include "ostrand_test_daemon.h"
#include "zv_common/zv_util.h"

namespace {

using ostrandtest::Client;
using ostrandtest::Count;
using ostrandtest::Daemon;
using rpctest::WaitFor;

// Today's date in local time, laid out as year-month-day with dashes. The log check below builds
// the daemon's log file name from it, so the test and the daemon must run in the same time zone.
std::string Today() {
    char buf[32];
    time_t now = time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    strftime(buf, sizeof(buf), "%Y-%m-%d", &tm);
    return buf;
}

TEST(OstrandApplicationTest, ServesBothLoopbacksWithPidFileAndDailyLog) {
    Daemon d;
    // Lock folders an earlier run left behind are cleared at start-up.
    ASSERT_EQ(0, zvtest::RunShell("mkdir -p " + d.box.EtcDir() + "/ovirt-lock/a " + d.box.EtcDir() +
                                  "/zs-lv-status-lock && touch " + d.box.EtcDir() + "/ovirt-lock/a/lv1 " +
                                  d.box.EtcDir() + "/zs-lv-status-lock/lv2").exit_code);
    // The lock folders had to exist before this call, because clearing them is part of start-up.
    // The two checks that follow expect test -e to fail, which means that the folders themselves
    // are gone and not just the files in them.
    ASSERT_TRUE(d.Start()) << d.Err();
    EXPECT_NE(0, zvtest::RunShell("test -e " + d.box.EtcDir() + "/ovirt-lock").exit_code);
    EXPECT_NE(0, zvtest::RunShell("test -e " + d.box.EtcDir() + "/zs-lv-status-lock").exit_code);
    // The two loopback addresses are tried separately, since one can be served while the other is
    // not. The answer must carry type 2, repeat the request's opcode 3 and have result 0.
    for (const char* ip : {"127.0.0.1", "::1"}) {
        SCOPED_TRACE(ip);
        Client c;
        ASSERT_TRUE(c.Connect(d.port, ip));
        rpctest::Ack a = c.Call(3);
        ASSERT_TRUE(a.ok);
        EXPECT_EQ(2, a.header.type);
        EXPECT_EQ(3, a.header.opcode);
        EXPECT_EQ(0, a.header.result);
    }
    // The file must hold the id of the very process the test launched. atoi stops at the first
    // character that is not a digit, so a trailing line feed does no harm.
    EXPECT_EQ(d.pid, atoi(zvtest::ReadFile(d.box.RunDir() + "/ostrand.pid").c_str()));
    std::string log = zvtest::ReadFile(d.box.Root() + "/log/ostrand/ostrand-" + Today() + ".log");
    EXPECT_NE(std::string::npos, log.find("accepted a data connection fd: ")) << log;
    // Every setting is echoed as it is read.
    EXPECT_NE(std::string::npos, d.Out().find("tag:listen_port, value: " + std::to_string(d.port)));
}

TEST(OstrandApplicationTest, ConnectionsArrivingTogetherEachGetAThreadThatEnds) {
    Daemon d;
    ASSERT_TRUE(d.Start()) << d.Err();
    // Linux keeps one entry in this folder for each thread of the process, so counting entries
    // counts threads.
    const std::string task_dir = "/proc/" + std::to_string(d.pid) + "/task";
    // Both baselines are taken before the test's clients connect. The waits at the end demand
    // exactly these numbers again, so a connection still open at this point would spoil them.
    const int threads = d.SettledThreadCount();
    const int fds = d.OpenFdCount();
    {
        std::vector<std::unique_ptr<Client>> clients;
        // All ten connect before the first handshake is sent, so the daemon has them on its hands
        // together. Even numbers use IPv4 and odd ones IPv6, five of each.
        for (int i = 0; i < 10; ++i) {
            clients.emplace_back(new Client());
            ASSERT_TRUE(clients.back()->peer.Connect(i % 2 == 0 ? "127.0.0.1" : "::1", d.port));
        }
        for (auto& c : clients) {
            ASSERT_TRUE(c->peer.Write(rpctest::Handshake(0, 60)));
            ASSERT_TRUE(c->peer.ReadAck().ok);
        }
        for (auto& c : clients) {
            EXPECT_EQ(0, c->Call(3).header.result);
        }
        // The ten clients are still connected here, so their ten threads come on top of the
        // baseline: with 4 idle threads the count must be at least 14. A lower bound is enough, as
        // the exact count is checked after they leave.
        EXPECT_GE(rpctest::CountDir(task_dir.c_str()), threads + 10);
        // One more that leaves during its handshake.
        rpctest::Peer early;
        ASSERT_TRUE(early.Connect("127.0.0.1", d.port));
        ASSERT_TRUE(early.Write(std::string(10, '\0')));
    }
    // The block above has ended, and its clients and the early leaver with it. Reaping takes the
    // daemon some time, so the thread and descriptor counts are polled instead of read once.
    EXPECT_TRUE(d.WaitReaped());
    EXPECT_TRUE(WaitFor([&] { return rpctest::CountDir(task_dir.c_str()) == threads; }, 10000));
    EXPECT_TRUE(WaitFor([&] { return d.OpenFdCount() == fds; }, 5000));
}

TEST(OstrandApplicationTest, MissingSettingsAreRetriedUntilTheFileAppears) {
    Daemon d;
    // Launch without WriteConfig: the process begins with no settings file at all.
    d.Launch();
    // Two messages are needed because one would also fit a daemon that tried once and gave up. The
    // second one shows that loading was attempted again.
    ASSERT_TRUE(WaitFor([&] { return Count(d.Err(), "ostrand load config file failed") >= 2; }, 10000)) << d.Err();
    EXPECT_NE(std::string::npos, d.Err().find("not exist in LoadConfigFile"));
    EXPECT_TRUE(d.Alive());
    // The file is written while the daemon runs. The port must then open without a restart, which
    // shows that a later attempt picks up the new file.
    d.WriteConfig();
    EXPECT_TRUE(zvtest::WaitForPort(d.port, 10000)) << d.Err();
}

TEST(OstrandApplicationTest, FaultySettingsAreRefusedAtEveryAttempt) {
    struct Fault {
        const char* name;
        // Changes the settings in memory. It has to run before WriteConfig puts them into the
        // file.
        std::function<void(ostrandtest::Settings*)> apply;
    };
    // Reading stops at an empty or unknown element: what follows it is never read.
    const std::vector<Fault> faults = {
        {"empty value", [](ostrandtest::Settings* s) { s->first = "  <listen_port></listen_port>\n"; }},
        {"unknown key", [](ostrandtest::Settings* s) { s->first = "  <listen_portt>1</listen_portt>\n"; }},
        {"port without digits", [](ostrandtest::Settings* s) { s->listen_port = "port"; }},
        {"log_num 0", [](ostrandtest::Settings* s) { s->log_num = "0"; }},
        {"no listen_ipv6", [](ostrandtest::Settings* s) { s->listen_ipv6 = ""; }},
        {"not XML", [](ostrandtest::Settings* s) { s->first = "<<"; }},
    };
    // One daemon for each fault, and all are launched before the first is checked. Their retry
    // waits then overlap, so six waits of up to ten seconds do not add up one after the other. The
    // vector also keeps them alive until the last check.
    std::vector<std::unique_ptr<Daemon>> daemons;
    for (const Fault& f : faults) {
        daemons.emplace_back(new Daemon());
        f.apply(&daemons.back()->settings);
        daemons.back()->WriteConfig();
        daemons.back()->Launch();
    }
    for (size_t i = 0; i < faults.size(); ++i) {
        SCOPED_TRACE(faults[i].name);
        Daemon& d = *daemons[i];
        // A second failure message shows that the same fault is refused again on a fresh attempt,
        // not just on the first reading.
        EXPECT_TRUE(WaitFor([&] { return Count(d.Err(), "ostrand load config file failed") >= 2; }, 10000))
            << d.Err();
        EXPECT_TRUE(d.Alive());
        // At least two attempts have failed by now, so a short wait will do: a daemon that had
        // accepted the settings would already be listening.
        EXPECT_FALSE(zvtest::WaitForPort(d.port, 100));
    }
}

TEST(OstrandApplicationTest, PortInUseIsRetriedWithoutLeakingDescriptors) {
    Daemon d;
    // The port is taken on IPv4 before the daemon is launched, so its first bind there fails while
    // ::1 stays free.
    int blocker = zvtest::ListenOnLoopback(d.port);
    ASSERT_GE(blocker, 0);

    d.WriteConfig();
    d.Launch();
    // The address that is free serves at once; the taken one is logged once and retried.
    const std::string failure = "intialize tavik_backup_agent connection error";
    // The log is watched here instead of the port, because the blocker itself listens on that port
    // and would make it look served.
    ASSERT_TRUE(WaitFor([&] { return Count(d.Log(), failure) >= 1; }, 15000)) << d.Log() << d.Err();
    EXPECT_NE(std::string::npos, d.Log().find("Socket bind error")) << d.Log();
    {
        Client c;
        ASSERT_TRUE(c.Connect(d.port, "::1"));
        EXPECT_EQ(0, c.Call(3).header.result);
    }
    // Count once the closed client's connection is reaped, then across several retries of
    // the taken address.
    const int fds = d.SettledFdCount();
    // Long enough for several retries. If each left its socket open, the count would have grown by
    // several and could not return to the baseline in the wait below.
    std::this_thread::sleep_for(std::chrono::milliseconds(3500));
    // A leak grows the count for good; a retry caught in the act holds one socket briefly.
    EXPECT_TRUE(WaitFor([&] { return d.OpenFdCount() == fds; }, 2000))
        << d.OpenFdCount() << " open, " << fds << " before: every failed attempt closes its socket";
    // Still one message after several failed attempts: the retries that follow the first failure
    // stay silent.
    EXPECT_EQ(1, Count(d.Log(), failure)) << d.Log();
    EXPECT_TRUE(d.Alive());

    // Freeing the port is the one thing that changes. The next retry must then bind it, and the
    // IPv4 client below is served by the same process.
    close(blocker);
    ASSERT_TRUE(zvtest::WaitForPort(d.port, 10000));
    Client c;
    ASSERT_TRUE(c.Connect(d.port, "127.0.0.1"));
    EXPECT_EQ(0, c.Call(3).header.result);
}

// Runs body on a thread of its own network namespace (loopback up), where every process it
// starts lives too.
void InNetworkNamespace(const std::function<void()>& body) {
    // unshare moves just the calling thread into the new namespace, so a separate thread keeps the
    // rest of the test program on the host's network. A failed ASSERT in here returns from this
    // lambda alone: the test is marked as failed and body does not run.
    std::thread t([&] {
        ASSERT_EQ(0, unshare(CLONE_NEWNET)) << strerror(errno);
        ASSERT_EQ(0, zvtest::RunShell("ip link set lo up").exit_code);
        body();
    });
    // Joining before the return keeps body, captured by reference, valid for as long as the thread
    // uses it.
    t.join();
}

TEST(OstrandApplicationTest, HostWithoutIpv6IsServedOnIpv4AndIpv6IsRetried) {
    InNetworkNamespace([] {
        // IPv6 is switched off before the daemon starts, so that its first attempt to listen on
        // ::1 fails. The settings belong to this namespace and leave the host's own IPv6 as it
        // was.
        ASSERT_EQ(0, zvtest::RunShell("sysctl -qw net.ipv6.conf.all.disable_ipv6=1 "
                                      "net.ipv6.conf.lo.disable_ipv6=1").exit_code);
        Daemon d;
        ASSERT_TRUE(d.Start()) << d.Err() << d.Log();
        // Two clients in a row, so that the IPv4 listener is seen to go on accepting after its
        // first connection while the other address is still failing.
        for (int i = 0; i < 2; ++i) {
            Client c;
            ASSERT_TRUE(c.Connect(d.port, "127.0.0.1"));
            EXPECT_EQ(0, c.Call(3).header.result);
        }
        // Leaves time for retries of ::1, after which the failure must still stand in the log
        // once.
        std::this_thread::sleep_for(std::chrono::milliseconds(2500));
        EXPECT_EQ(1, Count(d.Log(), "intialize tavik_backup_agent connection error, listen ip: ::1")) << d.Log();
        // Once the host has IPv6 again, the retried listener comes up.
        ASSERT_EQ(0, zvtest::RunShell("sysctl -qw net.ipv6.conf.all.disable_ipv6=0 "
                                      "net.ipv6.conf.lo.disable_ipv6=0").exit_code);
        std::unique_ptr<Client> six;
        ASSERT_TRUE(WaitFor(
            [&] {
                // A fresh client for each attempt, so that nothing of a failed connection is
                // carried into the next. The one that succeeds stays in six and is used for the
                // call after the wait.
                six.reset(new Client());
                return six->Connect(d.port, "::1");
            },
            10000))
            << d.Log();
        EXPECT_EQ(0, six->Call(3).header.result);
        // The IPv4 listener must have survived the arrival of the second one.
        Client four;
        ASSERT_TRUE(four.Connect(d.port, "127.0.0.1"));
        EXPECT_EQ(0, four.Call(3).header.result);
    });
}

TEST(OstrandApplicationTest, ConnectionsQueuedWhileDescriptorsRanOutAreServedOnceTheyFree) {
    Daemon d;
    ASSERT_TRUE(d.Start()) << d.Err();
    // These two connections complete their handshakes and stay open, so they hold descriptors in
    // the daemon until first is cleared further down.
    std::vector<std::unique_ptr<rpctest::Peer>> first;
    for (int i = 0; i < 2; ++i) {
        first.emplace_back(new rpctest::Peer());
        ASSERT_TRUE(first.back()->Connect("127.0.0.1", d.port));
        ASSERT_TRUE(first.back()->Write(rpctest::Handshake(0, 60)));
        ASSERT_TRUE(first.back()->ReadAck().ok);
    }
    // New descriptors take the lowest free number: a limit there leaves none. The start-up
    // probe's connection must be gone first, or its number frees below the limit.
    ASSERT_TRUE(d.WaitReaped(2));
    const std::string pid = std::to_string(d.pid);
    // Counts up from 0 until a number has no entry under the daemon's fd folder. With 0 to 11 open
    // and 12 free it returns 12, even if higher numbers are in use.
    auto lowest = [&pid] {
        int n = 0;
        while (access(("/proc/" + pid + "/fd/" + std::to_string(n)).c_str(), F_OK) == 0) {
            ++n;
        }
        return n;
    };
    const std::string limit = std::to_string(lowest());
    // A limit of 12 allows descriptors 0 to 11, which are all taken, so the next accept fails. The
    // colon at the end sets the soft limit alone. The hard limit stays where it was, and the soft
    // one can be raised again later.
    ASSERT_EQ(0, zvtest::RunShell("prlimit --pid " + pid + " --nofile=" + limit + ":").exit_code);
    // These wait in the backlog: the daemon has no descriptor for them.
    std::vector<std::unique_ptr<rpctest::Peer>> queued;
    for (int i = 0; i < 4; ++i) {
        queued.emplace_back(new rpctest::Peer());
        // Connecting and writing succeed although the daemon cannot accept: the kernel completes
        // the connection and holds the bytes until it does.
        ASSERT_TRUE(queued.back()->Connect("127.0.0.1", d.port));
        ASSERT_TRUE(queued.back()->Write(rpctest::Handshake(0, 60)));
    }
    // The handshake was sent, yet no answer may come while descriptors are short. The log must
    // then say so once, not once for each failed accept.
    EXPECT_TRUE(queued[0]->SilentFor(1500)) << d.Log();
    EXPECT_TRUE(WaitFor([&] { return Count(d.Log(), "connections wait until descriptors are free") == 1; }, 5000))
        << d.Log();
    // The raised limit makes room for the four waiting connections, and clearing first gives back
    // two more descriptors.
    ASSERT_EQ(0, zvtest::RunShell("prlimit --pid " + pid + " --nofile=1024:").exit_code);
    first.clear();
    // No new connection arrives: the waiting ones are taken all the same.
    for (auto& p : queued) {
        // The handshake written while the peer was queued is answered first, with opcode 3. The
        // request after it shows that the connection works in full and was not merely accepted.
        rpctest::Ack hs = p->ReadAck();
        ASSERT_TRUE(hs.ok);
        EXPECT_EQ(3, hs.header.opcode);
        ASSERT_TRUE(p->Write(rpctest::Request(2, 3, "")));
        EXPECT_EQ(0, p->ReadAck().header.result);
    }
    // Counted again at the end: the wait and the recovery together leave a single message.
    EXPECT_EQ(1, Count(d.Log(), "connections wait until descriptors are free")) << d.Log();
    EXPECT_TRUE(d.Alive());
}

TEST(OstrandApplicationTest, SecondInstanceIsRefusedAndTheFirstKeepsServing) {
    Daemon d;
    ASSERT_TRUE(d.Start()) << d.Err();
    // Run in the same box, so the second process meets the pid file that the first one holds. It
    // has to end by itself with an error, not wait for the lock.
    zvtest::CommandResult second = d.box.Run({ZV_OSTRAND_BIN});
    EXPECT_EQ(255, second.exit_code);
    EXPECT_NE(std::string::npos, second.err.find("process already running")) << second.err;
    // The refused start must not have disturbed the pid file's owner or its port.
    Client c;
    ASSERT_TRUE(c.Connect(d.port));
    EXPECT_EQ(0, c.Call(3).header.result);
}

TEST(OstrandApplicationTest, HelpAndVersionEndTheProcessAfterStartUp) {
    Daemon d;
    // The settings are written but no daemon is started. Both options take effect after start-up,
    // which needs the file, and a running daemon would make these runs fail on the pid lock.
    d.WriteConfig();
    zvtest::CommandResult help = d.box.Run({ZV_OSTRAND_BIN, "-h"});
    EXPECT_EQ(0, help.exit_code) << help.err;
    EXPECT_NE(std::string::npos, help.out.find("Usage: ")) << help.out;
    zvtest::CommandResult version = d.box.Run({ZV_OSTRAND_BIN, "-v"});
    EXPECT_EQ(0, version.exit_code) << version.err;
    EXPECT_NE(std::string::npos, version.out.find("ostrand v2.0")) << version.out;
    // Both went through start-up: the log was opened in the settings' folder.
    EXPECT_EQ(0, zvtest::RunShell("test -d " + d.box.Root() + "/log/ostrand").exit_code);
}

TEST(OstrandApplicationTest, KnownHostsSettingIsAcceptedAndEchoed) {
    Daemon d;
    // Set before Start, which brings the daemon up with the settings as they stand. The test looks
    // for the echoed path and does not create the file it names.
    d.settings.extra = "  <known_hosts_file>/etc/backup_system/known_hosts</known_hosts_file>\n";
    ASSERT_TRUE(d.Start()) << d.Err();
    EXPECT_NE(std::string::npos, d.Out().find("tag:known_hosts_file, value: /etc/backup_system/known_hosts"));
}

TEST(OstrandApplicationTest, TlsWithTheKeyPairAndRefusedWithoutIt) {
    rpctest::CertPair pair;
    ASSERT_TRUE(pair.ok);
    Daemon d;
    // Started with no key pair in its folder, so the first TLS client below has to be turned away.
    ASSERT_TRUE(d.Start()) << d.Err();
    {
        Client c;
        ASSERT_FALSE(c.Connect(d.port, "127.0.0.1", true, pair.cert)) << "no key pair: no TLS";
        // The daemon must also end the refused connection, not leave the client waiting.
        EXPECT_TRUE(c.peer.ClosedWithin(5000));
    }
    // The pair is put in place while the daemon runs, and the TLS clients below succeed without a
    // restart. The files are therefore looked up after start-up, when a connection asks for TLS.
    ASSERT_TRUE(zvtest::WriteFile(d.box.EtcDir() + "/private_key.pem", zvtest::ReadFile(pair.key), 0600));
    ASSERT_TRUE(zvtest::WriteFile(d.box.EtcDir() + "/certificate.pem", zvtest::ReadFile(pair.cert)));
    for (const char* ip : {"127.0.0.1", "::1"}) {
        SCOPED_TRACE(ip);
        Client c;
        ASSERT_TRUE(c.Connect(d.port, ip, true, pair.cert));
        rpctest::Ack a = c.Call(4);
        ASSERT_TRUE(a.ok);
        EXPECT_EQ(4, a.header.opcode);
        // No disk has been opened on this connection, and the call is answered with 3668. The
        // answer arriving over TLS with its opcode intact is what counts here.
        EXPECT_EQ(3668, a.header.result);
    }
    // With the key pair present a client may still choose a plain connection.
    Client plain;
    ASSERT_TRUE(plain.Connect(d.port));
    EXPECT_EQ(3668, plain.Call(5).header.result);
}

// A peer's end of a connection, with or without a TLS close_notify, is no error; a stream that
// is not TLS on a TLS connection is one.
TEST(OstrandApplicationTest, PeersEndingTlsConnectionsAreNoErrorsAndBrokenRecordsAre) {
    rpctest::CertPair pair;
    ASSERT_TRUE(pair.ok);
    Daemon d;
    ASSERT_TRUE(zvtest::WriteFile(d.box.EtcDir() + "/private_key.pem", zvtest::ReadFile(pair.key), 0600));
    ASSERT_TRUE(zvtest::WriteFile(d.box.EtcDir() + "/certificate.pem", zvtest::ReadFile(pair.cert)));
    ASSERT_TRUE(d.Start()) << d.Err();
    const int idle = d.SettledThreadCount();
    // What the start-up wait's probe connection left is not this test's.
    const size_t start = d.Log().size();
    enum End { kCloseNotify, kNoCloseNotify, kHalfClose };
    for (End end : {kCloseNotify, kNoCloseNotify, kHalfClose}) {
        SCOPED_TRACE(end);
        Client c;
        ASSERT_TRUE(c.Connect(d.port, "127.0.0.1", true, pair.cert));
        ASSERT_EQ(3668, c.Call(4).header.result);
        // kNoCloseNotify matches neither branch and goes straight to Close, so the daemon sees the
        // connection end without a TLS goodbye. kHalfClose ends the sending side alone and expects
        // the daemon to close in return.
        if (end == kCloseNotify) {
            c.peer.TlsShutdown();
        } else if (end == kHalfClose) {
            c.peer.ShutdownWrite();
            EXPECT_TRUE(c.peer.ClosedWithin(5000));
        }
        c.peer.Close();
    }
    // The threads are waited for before the log is read, since an error about an ended connection
    // could be written as late as its thread's last steps.
    EXPECT_TRUE(WaitFor([&] { return d.ThreadCount() <= idle; }, 10000));
    EXPECT_EQ(0, Count(d.Log().substr(start), "[ERROR:")) << d.Log();

    Client broken;
    ASSERT_TRUE(broken.Connect(d.port, "127.0.0.1", true, pair.cert));
    const std::string junk = "this is not a TLS record at all";
    // Sent on the bare socket, past the client's TLS layer, so the daemon finds plain text where a
    // record should start. MSG_NOSIGNAL turns a write to a closed connection into an error instead
    // of a signal that would end the test program.
    ASSERT_EQ(static_cast<ssize_t>(junk.size()), send(broken.peer.Fd(), junk.data(), junk.size(), MSG_NOSIGNAL));
    EXPECT_TRUE(WaitFor([&] { return Count(d.Log(), "[ERROR:33#Recv data error]") == 1; }, 10000)) << d.Log();
}

TEST(OstrandApplicationTest, PlainConnectionsNeverLookForTheKeyPair) {
    Daemon d;
    ASSERT_TRUE(d.Start()) << d.Err();
    for (int i = 0; i < 3; ++i) {
        Client c;
        ASSERT_TRUE(c.Connect(d.port));
        EXPECT_EQ(3668, c.Call(4).header.result);
    }
    // Must be counted before the TLS attempt below, whose own message contains the same words.
    EXPECT_EQ(0, Count(d.Log(), "not exist")) << d.Log();
    // A handshake that asks for TLS without a key pair is told so, once.
    rpctest::CertPair pair;
    ASSERT_TRUE(pair.ok);
    Client tls;
    // The certificate is handed to the client alone. Nothing was written to the daemon's folder,
    // so the handshake fails on the daemon's side.
    EXPECT_FALSE(tls.Connect(d.port, "127.0.0.1", true, pair.cert));
    EXPECT_TRUE(WaitFor([&] { return Count(d.Log(), "private key file not exist") == 1; }, 5000)) << d.Log();
}

}  // namespace

namespace {

// Answers of many TLS records (one cluster, a batch of clusters) are the plain answers, byte for
// byte, and the image's own bytes.
TEST(OstrandApplicationTest, TlsAnswersAreThePlainAnswersByteForByte) {
    rpctest::CertPair pair;
    ASSERT_TRUE(pair.ok);
    zvtest::TempDir images;
    const std::string image = images.File("disk.qcow2");
    // The image has 64 clusters of 64 KiB. Clusters 0 to 15 hold the byte 5, 16 to 31 are
    // unwritten, and the 300 KiB from 2 MiB on fill 32 to 35 and part of 36 with the byte 9. The
    // raw copy gives the expected bytes at plain offsets.
    ostrandtest::Sh("qemu-img create -q -f qcow2 -o cluster_size=65536 " + image +
                    " 4M && qemu-io -c 'write -P 5 0 1M' -c 'write -P 9 2M 300k' " + image + " >/dev/null" +
                    " && qemu-img convert -O raw " + image + " " + images.File("disk.raw"));
    const std::string raw = zvtest::ReadFile(images.File("disk.raw"));
    Daemon d;
    ASSERT_TRUE(zvtest::WriteFile(d.box.EtcDir() + "/private_key.pem", zvtest::ReadFile(pair.key), 0600));
    ASSERT_TRUE(zvtest::WriteFile(d.box.EtcDir() + "/certificate.pem", zvtest::ReadFile(pair.cert)));
    ASSERT_TRUE(d.Start()) << d.Err();
    Client plain;
    Client secure;
    ASSERT_TRUE(plain.Connect(d.port));
    ASSERT_TRUE(secure.Connect(d.port, "127.0.0.1", true, pair.cert));
    ostrandtest::OpenRecord r;
    r.disk_identity = image;
    // A disk is opened for one connection, so both clients send the open before their reads can be
    // compared.
    for (Client* c : {&plain, &secure}) {
        rpctest::Ack a = c->Call(1, r.Body());
        ASSERT_TRUE(a.ok);
        ASSERT_EQ(0, a.header.result);
    }
    // The body for opcode 43: a count of 48, the cluster size, then the indexes 0 to 47, 8 + 48 *
    // 8 = 392 bytes in all. The range takes in both written areas and unwritten clusters between
    // and after them.
    std::string list = ostrandtest::U32(48) + ostrandtest::U32(65536);
    for (uint64_t k = 0; k < 48; ++k) {
        list += ostrandtest::U64(k);
    }
    struct Request {
        uint32_t opcode;
        std::string body;
    } const requests[] = {{7, ostrandtest::U64(32)}, {7, ostrandtest::U64(3)}, {43, list}, {5, ""}};
    for (const Request& q : requests) {
        SCOPED_TRACE(q.opcode);
        rpctest::Ack p = plain.Call(q.opcode, q.body);
        rpctest::Ack s = secure.Call(q.opcode, q.body);
        ASSERT_TRUE(p.ok);
        ASSERT_TRUE(s.ok);
        EXPECT_EQ(0, p.header.result);
        EXPECT_EQ(p.header.opcode, s.header.opcode);
        EXPECT_EQ(p.header.result, s.header.result);
        EXPECT_EQ(p.header.body_len, s.header.body_len);
        // Compared inside EXPECT_TRUE so that a failure prints the two sizes and not megabytes of
        // binary data.
        EXPECT_TRUE(p.body == s.body) << p.body.size() << " plain bytes, " << s.body.size() << " TLS bytes";
    }
    // The one-cluster answer: length, then the cluster's bytes as qemu reads them.
    rpctest::Ack one = secure.Call(7, ostrandtest::U64(32));
    ASSERT_TRUE(one.ok);
    ASSERT_EQ(4u + 65536u, one.body.size());
    // Cluster 32 starts at 32 * 65536 = 2097152, the 2 MiB mark where the second write began. The
    // first 4 bytes of the answer are its length and are skipped.
    EXPECT_TRUE(one.body.substr(4) == raw.substr(32 * 65536, 65536));
}

}  // namespace

namespace {

// Peers that vanish at every stage of a connection, plain and TLS, leave nothing behind: once
// the daemon has reaped them its threads (the TLS answer's sender among them) and descriptors
// are back at their idle count, and a well-behaved client is served at once.
TEST(OstrandApplicationTest, PeersVanishingAtAnyStageLeaveNoThreadOrDescriptor) {
    rpctest::CertPair pair;
    ASSERT_TRUE(pair.ok);
    zvtest::TempDir images;
    const std::string image = images.File("disk.qcow2");
    // The first 8 MiB are written, which is exactly the 128 clusters of 64 KiB requested below, so
    // the large answers carry real data.
    ostrandtest::Sh("qemu-img create -q -f qcow2 -o cluster_size=65536 " + image +
                    " 16M && qemu-io -c 'write -P 3 0 8M' " + image + " >/dev/null");
    Daemon d;
    ASSERT_TRUE(zvtest::WriteFile(d.box.EtcDir() + "/private_key.pem", zvtest::ReadFile(pair.key), 0600));
    ASSERT_TRUE(zvtest::WriteFile(d.box.EtcDir() + "/certificate.pem", zvtest::ReadFile(pair.cert)));
    ASSERT_TRUE(d.Start()) << d.Err();
    const int threads = d.SettledThreadCount();
    const int fds = d.OpenFdCount();
    // A count of zero would mean that the threads could not be read, and the comparison at the end
    // could then pass without proving anything.
    ASSERT_GT(threads, 0);

    ostrandtest::OpenRecord open;
    open.disk_identity = image;
    // 128 clusters of 64 KiB: more than the socket buffers of both ends hold.
    std::vector<uint64_t> all;
    for (uint64_t k = 0; k < 128; ++k) {
        all.push_back(k);
    }
    const std::string eight_mib = ostrandtest::ClusterListBody(65536, all);
    enum Stage { kMidHeader, kMidBody, kMidAnswer, kMidAnswerClosed, kTlsHandshakeBegun, kNotTls };
    struct Case {
        const char* what;
        Stage stage;
        bool tls;
    };
    const Case cases[] = {
        {"plain, in a request header", kMidHeader, false},
        {"plain, in a body", kMidBody, false},
        {"plain, in a large answer", kMidAnswer, false},
        {"plain, in a large answer, closed", kMidAnswerClosed, false},
        {"TLS, in a request header", kMidHeader, true},
        {"TLS, in a body", kMidBody, true},
        {"TLS, in a large answer", kMidAnswer, true},
        {"TLS, in a large answer, closed", kMidAnswerClosed, true},
        {"TLS handshake begun", kTlsHandshakeBegun, true},
        {"no TLS record after asking for TLS", kNotTls, true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        Client c;
        // These two stages break off inside the TLS handshake, which Connect would carry through
        // to its end. They use the bare peer instead: the request for TLS and its answer travel in
        // plain form, and what follows is up to the test.
        if (k.stage == kTlsHandshakeBegun || k.stage == kNotTls) {
            ASSERT_TRUE(c.peer.Connect("127.0.0.1", d.port));
            ASSERT_TRUE(c.peer.Write(rpctest::Handshake(1, 60)));
            ASSERT_EQ(3, c.peer.ReadAck().header.opcode);
            // The start of a ClientHello record, or text.
            const std::string hello_start("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11);
            ASSERT_TRUE(c.peer.Write(k.stage == kNotTls ? std::string("GET / HTTP/1.0\r\n\r\n") : hello_start));
            c.peer.Reset();
            continue;
        }
        ASSERT_TRUE(c.Connect(d.port, "127.0.0.1", k.tls, pair.cert));
        if (k.stage == kMidHeader) {
            ASSERT_TRUE(c.peer.Write(rpctest::Request(2, 1, "").substr(0, 7)));
        } else if (k.stage == kMidBody) {
            // The header announces 4136 bytes of body and 100 are sent, so the daemon is still
            // reading when the peer goes.
            ASSERT_TRUE(c.peer.Write(rpctest::Request(2, 1, std::string(100, 'x'), 4136)));
        } else {
            ASSERT_EQ(0, c.Call(1, open.Body()).header.result);
            const int small = 4096;
            // A small receive buffer, set before the request goes out, makes the answer back up
            // into the daemon, so its sender is still busy when the peer disappears.
            setsockopt(c.peer.Fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
            // Send leaves the answer unread, where Call would have taken it in whole.
            ASSERT_TRUE(c.Send(43, eight_mib));
            // The answer has begun; most of it cannot have left yet.
            std::string head;
            // Reading just the header proves that the answer is under way. Without it the peer
            // might vanish before the daemon had begun to send.
            ASSERT_TRUE(c.peer.ReadExact(ZV_RPC_ACK_HEADER_LEN, &head));
            if (k.stage == kMidAnswerClosed) {
                // An ordinary close in place of the reset that the other cases end with; continue
                // skips that reset.
                c.peer.Close();
                continue;
            }
        }
        c.peer.Reset();
    }
    // A storm of peers reset before, during and right after the handshake.
    ASSERT_TRUE(rpctest::ResetStorm(d.port, 150, true));
    // Reaping comes first, because the threads and descriptors of a connection can return to their
    // idle counts once it has been cleaned up.
    EXPECT_TRUE(d.WaitReaped()) << d.Log();
    EXPECT_TRUE(WaitFor([&] { return d.ThreadCount() == threads; }, 10000))
        << d.ThreadCount() << " threads, " << threads << " idle";
    EXPECT_TRUE(WaitFor([&] { return d.OpenFdCount() == fds; }, 5000))
        << d.OpenFdCount() << " descriptors, " << fds << " idle";
    EXPECT_TRUE(d.Alive());
    for (bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "TLS" : "plain");
        Client c;
        ASSERT_TRUE(c.Connect(d.port, "127.0.0.1", tls, pair.cert));
        ASSERT_EQ(0, c.Call(1, open.Body()).header.result);
        rpctest::Ack a = c.Call(43, eight_mib);
        ASSERT_TRUE(a.ok);
        EXPECT_EQ(0, a.header.result);
        // Each cluster takes 65536 bytes of data and 16 more, and the answer has 8 bytes of its
        // own: 128 * 65552 + 8 = 8390664.
        EXPECT_EQ(128u * (65536 + 16) + 8, a.body.size());
    }
}

}  // namespace
