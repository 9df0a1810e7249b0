/*
 * Runs the Ceph connection cache, its controllers and the RBD image calls against a real test
 * cluster, and checks answer codes, image bytes and reference counts. The base fixture supplies
 * the cluster, the global cache and one counted connection. Images are mostly prepared with the
 * rbd tool and compared with its exports, so the results are not judged by the code under test.
 * Image work follows one order: pool context, open, input and output, close, delete the context.
 * An extra controller taken from the cache must be given back, because later checks count
 * references and cached connections. The extent callbacks are also called directly with made-up
 * extents, which needs no cluster.
 */
#include "zv_storage/zv_ceph_controller.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "support/zv_ceph_cluster.h"
#include "support/zv_test_log.h"
#include "support/zv_test_support.h"
#include "zv_ceph_connection_fixture.h"
#include "zv_common/vm_server_error.h"
#include "zv_common/zv_bitmap.h"
#include "zv_common/zv_log.h"

ZV_CEPH_TEST_ENVIRONMENT();

namespace {

using zvtest::RandomBytes;
using zvtest::CephCluster;

// Connect time-out in seconds, handed to the fixture and to most connects here. One test also uses
// half of it, 10 seconds, as the limit for an immediate refusal.
const int kTimeout = 20;

// Adds image helpers to the connection fixture. Those that use ASSERT return void, and a failed
// ASSERT leaves the helper but not the test that called it, so the test body runs on after the
// failure is recorded.
class CephControllerTest : public zvtest::CephConnectionTest {
protected:
    CephControllerTest() : CephConnectionTest(kTimeout) {}
    void SetUp() override {
        CephConnectionTest::SetUp();
        // Without a connection there is no controller to check, so the null check below is reached
        // only when the base set-up connected.
        if (!Connected()) {
            return;
        }
        ASSERT_NE(ctl_, nullptr);
    }

    // A fresh image name for each test.
    std::string Name(const std::string& base) {
        // The tests share one pool, so the running test's name keeps their images apart: base
        // "img" in test T gives "img-T".
        return base + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    }
    void Rbd(const std::vector<std::string>& args) {
        zvtest::CommandResult r = cluster_->Rbd(args);
        ASSERT_EQ(r.exit_code, 0) << "rbd " << args[0] << ": " << r.err;
    }
    // Imports the bytes as a new image of exactly their size.
    void Import(const std::string& image, const std::string& data) { ASSERT_TRUE(cluster_->Import(image, data)); }
    std::string Export(const std::string& spec) { return cluster_->Export(spec); }
    void OpenHandle(VmCephRbdHandle* h, const std::string& image, bool read_only, const char* snap = nullptr) {
        // The pool context must exist before the open, which finds it in the handle. A null
        // snapshot name opens the head of the image.
        ASSERT_EQ(ctl_->CreateIoCtx(h->io_ctx, CephCluster::Pool()), 0);
        int ret = read_only ? ctl_->RbdOpenReadOnly(h, image, snap) : ctl_->RbdOpen(h, image, snap);
        ASSERT_EQ(ret, 0);
    }
    int CloseHandle(VmCephRbdHandle* h) {
        // The image is closed before the pool context it was opened on is deleted. The close
        // result is returned instead of checked, because tests of failed writes expect an error
        // from it.
        int ret = ctl_->RbdClose(h);
        EXPECT_EQ(ctl_->DeleteIoCtx(h->io_ctx), 0);
        return ret;
    }

};

// The fixture connection's references go 1, 2, 3, 2, 1, 0 as the handles below are taken and given
// back, while the cache size counts connections and not references.
TEST_F(CephControllerTest, CacheSharesOneConnectionPerTripleAndShutsItDownAtTheLastRelease) {
    // The fixture holds one reference.
    ASSERT_EQ(hash_->Size(), 1u);
    ZvCephController* again = nullptr;
    // Another time-out on a hit keeps the connection as it was made.
    ASSERT_EQ(hash_->FindOrCreateCephController(CephCluster::Client(), cluster_->Keyring(), cluster_->Conf(),
                                                &again, 1),
              0);
    EXPECT_EQ(again, ctl_);
    // One reference belongs to the fixture and one to the call above.
    EXPECT_EQ(ctl_->GetClusterCount(), 2);

    // The same keyring at another path proves the same: the same connection.
    std::string other_path = cluster_->Keyring();
    // Doubles the last slash, so "/a/k" becomes "/a//k": the same file under a different text. A
    // cache keyed by the path's spelling would open a second connection here.
    other_path.insert(other_path.rfind('/'), "/");
    ZvCephController* same = nullptr;
    ASSERT_EQ(hash_->FindOrCreateCephController(CephCluster::Client(), other_path, cluster_->Conf(), &same, kTimeout),
              0);
    EXPECT_EQ(same, ctl_);
    hash_->DecreaseCephIoRequest(same);
    // Another client of the same cluster is another connection.
    ZvCephController* other = nullptr;
    ASSERT_EQ(hash_->FindOrCreateCephController("admin", cluster_->AdminKeyring(), cluster_->Conf(), &other, kTimeout),
              0);
    EXPECT_NE(other, ctl_);
    EXPECT_EQ(hash_->Size(), 2u);
    hash_->DecreaseCephIoRequest(other);
    EXPECT_EQ(hash_->Size(), 1u);

    hash_->DecreaseCephIoRequest(again);
    // Giving back one of two references must leave the connection cached.
    EXPECT_EQ(hash_->Size(), 1u);
    EXPECT_EQ(ctl_->GetClusterCount(), 1);
    hash_->DecreaseCephIoRequest(ctl_);
    // The last reference is gone, so the pointer is cleared instead of left pointing at a
    // connection that was shut down.
    ctl_ = nullptr;
    EXPECT_EQ(hash_->Size(), 0u);
    // Deleting an entry that is no longer cached answers a code of its own.
    EXPECT_EQ(hash_->DelCephController(CephCluster::Client(), cluster_->Keyring(), cluster_->Conf()), 321);

    // A null result pointer is refused. The size of 0 checked at the end also shows that this call
    // left no entry behind.
    EXPECT_EQ(hash_->FindOrCreateCephController(CephCluster::Client(), cluster_->Keyring(), cluster_->Conf(), nullptr,
                                                kTimeout),
              4);
    // No client id and no keyring: the configuration file's defaults (client.admin, its keyring).
    ZvCephController* admin = nullptr;
    ASSERT_EQ(hash_->FindOrCreateCephController("", "", cluster_->Conf(), &admin, kTimeout), 0);
    uint64_t size = 0;
    // Being told that the image does not exist proves that the connection works and reached the
    // pool, with no image to prepare.
    EXPECT_EQ(admin->GetRbdSize(CephCluster::Pool(), "no-such-image", &size), 311);
    hash_->DecreaseCephIoRequest(admin);
    EXPECT_EQ(hash_->Size(), 0u);
    // The client log goes to the configured folder, not to the host's root.
    EXPECT_EQ(zvtest::RunArgv({"test", "-f", cluster_->WorkDir() + "/ceph.log"}).exit_code, 0);
}

// A monitor address that takes connections and never says a word: the connect to it waits out
// its whole time-out.
class SilentMonitor {
public:
    bool Start() {
        // Close-on-exec keeps the command-line tools that the tests start from inheriting the
        // socket and holding the port open.
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(addr);
        // The address was zeroed, so bind asks for port 0 and the kernel picks a free one, which
        // getsockname reads back. Nothing calls accept: the kernel completes TCP connections from
        // the listen queue, so a client gets connected and then hears nothing.
        return fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 && listen(fd_, 64) == 0 &&
               getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0 && (port_ = ntohs(addr.sin_port)) > 0;
    }
    ~SilentMonitor() {
        // Also covers a Start that failed after the socket was made; -1 means there is none to
        // close.
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    int Port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

TEST_F(CephControllerTest, AClusterThatNeverAnswersHoldsUpNoOtherCluster) {
    SilentMonitor monitor;
    ASSERT_TRUE(monitor.Start());
    std::string dead_conf = cluster_->WorkDir() + "/silent.conf";
    ASSERT_TRUE(zvtest::WriteFile(dead_conf, "[global]\nmon_host = v2:127.0.0.1:" + std::to_string(monitor.Port()) +
                                                 "\nauth_client_required = cephx\n"));
    // Must outlast the work done on the other cluster below. If the silent connect timed out
    // first, the check that it is still waiting would fail without any blocking.
    const int kDeadTimeout = 10;
    // The flag is atomic because the test polls it while the thread runs. The result and the
    // pointer are plain fields, read only after the join.
    struct Attempt {
        std::thread thread;
        std::atomic<bool> done{false};
        int result = -1;
        ZvCephController* out = nullptr;
    } first, second;
    auto start = [&](Attempt* a) {
        // The attempt pointer is captured by value because the parameter ends with this call,
        // while the thread goes on using it.
        a->thread = std::thread([&, a] {
            a->result = hash_->FindOrCreateCephController(CephCluster::Client(), cluster_->Keyring(), dead_conf,
                                                          &a->out, kDeadTimeout);
            a->done = true;
        });
    };
    start(&first);
    // The silent cluster's entry is in flight beside the fixture's connection.
    while (hash_->Size() < 2 && !first.done) {
        // The loop also ends when the attempt finishes early, so an unexpected quick failure shows
        // up in the next check instead of hanging the test.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_FALSE(first.done) << "the silent cluster answered";
    // A second user of the silent cluster joins that one attempt.
    start(&second);

    // Meanwhile another cluster connection is made, used and shut down, and the cached one is
    // found and released, all while the silent connect still waits.
    ZvCephController* other = nullptr;
    ASSERT_EQ(hash_->FindOrCreateCephController("admin", cluster_->AdminKeyring(), cluster_->Conf(), &other, kTimeout),
              0);
    uint64_t size = 0;
    EXPECT_EQ(other->GetRbdSize(CephCluster::Pool(), "no-such-image", &size), 311);
    hash_->DecreaseCephIoRequest(other);
    ZvCephController* again = nullptr;
    ASSERT_EQ(hash_->FindOrCreateCephController(CephCluster::Client(), cluster_->Keyring(), cluster_->Conf(), &again,
                                                kTimeout),
              0);
    EXPECT_EQ(again, ctl_);
    hash_->DecreaseCephIoRequest(again);
    // This is the proof: had the calls above queued behind the silent connect, they could have
    // returned only after it ended, and the flag would be set by now.
    EXPECT_FALSE(first.done) << "the other cluster waited for the silent one";
    EXPECT_EQ(ctl_->GetClusterCount(), 1);

    first.thread.join();
    second.thread.join();
    // Both users get the failure of the connect and a null pointer. The cache then holds the
    // fixture's connection alone, so the failed entry is gone.
    EXPECT_EQ(first.result, 307);
    EXPECT_EQ(second.result, 307);
    EXPECT_EQ(first.out, nullptr);
    EXPECT_EQ(second.out, nullptr);
    EXPECT_EQ(hash_->Size(), 1u);
}

// The fixture's connection stays open throughout. A keyring file rewritten with a wrong key for
// the same client is another key: its open is refused at once with the key error and is never
// handed the live connection, which goes on reading; the good key again finds that connection.
TEST_F(CephControllerTest, AnOpenWithAnotherKeyNeverGetsALiveConnection) {
    const std::string image = Name("img");
    Rbd({"create", "--size", "4M", CephCluster::Pool() + "/" + image});
    const std::string keyring = cluster_->WorkDir() + "/rewritten.keyring";
    const std::string good = zvtest::ReadFile(cluster_->Keyring());
    ASSERT_TRUE(zvtest::WriteFile(keyring, good, 0600));
    ZvCephController* first = nullptr;
    ASSERT_EQ(hash_->FindOrCreateCephController(CephCluster::Client(), keyring, cluster_->Conf(), &first, kTimeout), 0);
    // A copy of the keyring in another file carries the same key, so it finds the fixture's
    // connection and adds a second reference.
    EXPECT_EQ(first, ctl_);

    zvtest::CommandResult key = zvtest::RunArgv({"ceph-authtool", "--gen-print-key"});
    ASSERT_EQ(key.exit_code, 0);
    ASSERT_TRUE(zvtest::WriteFile(keyring, "[client.test]\n\tkey = " + key.out, 0600));
    // Starts as a non-null pointer that is never followed, so the null check below shows that the
    // failed call cleared it.
    ZvCephController* second = reinterpret_cast<ZvCephController*>(this);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(hash_->FindOrCreateCephController(CephCluster::Client(), keyring, cluster_->Conf(), &second, kTimeout),
              307);
    // Under 10 seconds of a 20 second time-out: the key was refused, and the call did not simply
    // wait until it gave up.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(kTimeout / 2));
    EXPECT_EQ(second, nullptr);
    // The fixture and the first open hold these two; the refused open must not have added a third.
    EXPECT_EQ(ctl_->GetClusterCount(), 2);
    uint64_t size = 0;
    // The live connection is used while the file still holds the wrong key, so this shows that the
    // refusal did not disturb it.
    EXPECT_EQ(first->GetRbdSize(CephCluster::Pool(), image, &size), 0);
    EXPECT_EQ(size, 4u << 20);

    ASSERT_TRUE(zvtest::WriteFile(keyring, good, 0600));
    ZvCephController* again = nullptr;
    ASSERT_EQ(hash_->FindOrCreateCephController(CephCluster::Client(), keyring, cluster_->Conf(), &again, kTimeout), 0);
    EXPECT_EQ(again, ctl_);
    hash_->DecreaseCephIoRequest(again);
    hash_->DecreaseCephIoRequest(first);
    EXPECT_EQ(hash_->Size(), 1u);
}

// A configuration text that names an admin socket, log files, plugin and run folders, a hook and
// a heartbeat file at paths of the test's own: the connection works, none of those paths is
// created, changed or removed, and the live connection holds the pinned values. The same holds
// when the cluster's own configuration database names them for its clients.
TEST_F(CephControllerTest, AConfigurationTextNamesNoLocalPathOrAction) {
    zvtest::TempDir dir;
    const std::string socket = dir.File("victim.asok");
    const std::string log = dir.File("victim.log");
    const std::string plugins = dir.File("plugins");
    const std::string marker = dir.File("hook-ran");
    ASSERT_TRUE(zvtest::WriteFile(socket, "a host file\n"));
    ASSERT_TRUE(zvtest::WriteFile(log, "a host log\n"));
    ASSERT_EQ(zvtest::RunArgv({"mkdir", plugins}).exit_code, 0);
    // A text file under a plugin's file name: a client that looked for plugins in this folder
    // would find something it cannot load.
    ASSERT_TRUE(zvtest::WriteFile(plugins + "/libceph_crypto_isal.so", "not a library"));
    // The script leaves the marker file when it runs, so its absence at the end shows that the
    // hook was not executed.
    ASSERT_TRUE(zvtest::WriteFile(dir.File("hook.sh"), "#!/bin/sh\ntouch " + marker + "\necho host=h\n", 0755));
    const std::string mon_socket = dir.File("mon-victim.asok");
    ASSERT_TRUE(zvtest::WriteFile(mon_socket, "another host file\n"));
    // Taken after the last file is prepared. The listing holds names, modes, sizes and full time
    // stamps, so a file created, removed or rewritten later changes this text.
    const std::string before = zvtest::RunShell("ls -lR --time-style=full-iso " + dir.Path()).out;

    // The client's own section, the one a client honours above all others.
    const std::string conf = zvtest::ReadFile(cluster_->Conf()) + "\n[client.test]\nadmin_socket = " + socket +
                             "\nlog_file = " + log + "\nlog_to_stderr = true\nerr_to_stderr = true\nplugin_dir = " +
                             plugins + "\nerasure_code_dir = " + plugins + "\nrun_dir = " + dir.File("run") +
                             "\ncrash_dir = " + dir.File("crash") + "\ncrush_location_hook = " + dir.File("hook.sh") +
                             "\nheartbeat_file = " + dir.File("heartbeat") + "\n";
    const std::string conf_path = cluster_->WorkDir() + "/hostile.conf";
    ASSERT_TRUE(zvtest::WriteFile(conf_path, conf));
    const std::string image = Name("img");
    Rbd({"create", "--size", "4M", CephCluster::Pool() + "/" + image});

    // Runs the ceph tool with the cluster's own configuration, not the altered one. A failure is
    // recorded without ending the test.
    auto ceph = [&](const std::vector<std::string>& args) {
        std::vector<std::string> argv = {"ceph", "-c", cluster_->Conf(), "--connect-timeout", "20"};
        argv.insert(argv.end(), args.begin(), args.end());
        zvtest::CommandResult r = zvtest::RunArgv(argv);
        EXPECT_EQ(r.exit_code, 0) << r.err;
    };
    // The cluster serves every test of this program: its database is put back whatever happens.
    struct Restore {
        std::function<void(const std::vector<std::string>&)> run;
        // A destructor runs even when an ASSERT leaves the test early. It must remove the same
        // three names that the second round sets, or later tests would connect with them.
        ~Restore() {
            for (const char* name : {"admin_socket", "plugin_dir", "log_file"}) {
                run({"config", "rm", "client", name});
            }
        }
    } restore{ceph};
    // Round 0 connects with the altered text. Round 1 goes back to the plain configuration, so
    // there the paths can come only from the cluster's database.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "from the text" : "from the cluster's configuration database");
        if (round == 1) {
            ceph({"config", "set", "client", "admin_socket", mon_socket});
            ceph({"config", "set", "client", "plugin_dir", plugins});
            ceph({"config", "set", "client", "log_file", log});
        }
        // What the text adds takes no part in the key: give the fixture's connection back so
        // that this one is made anew.
        if (ctl_ != nullptr) {
            hash_->DecreaseCephIoRequest(ctl_);
            // Null also keeps the second round from giving the same reference back twice.
            ctl_ = nullptr;
        }
        ZvCephController* hostile = nullptr;
        ASSERT_EQ(hash_->FindOrCreateCephController(CephCluster::Client(), cluster_->Keyring(),
                                                    round == 0 ? conf_path : cluster_->Conf(), &hostile, kTimeout),
                  0);
        uint64_t size = 0;
        EXPECT_EQ(hostile->GetRbdSize(CephCluster::Pool(), image, &size), 0);
        std::string value;
        // Values that must match exactly. The log file has to be the one in the cluster's work
        // folder, not the one named in the text or the database.
        const std::pair<const char*, std::string> pinned[] = {
            {"admin_socket", ""}, {"log_file", cluster_->WorkDir() + "/ceph.log"}, {"log_to_stderr", "false"},
            {"crush_location_hook", ""}, {"heartbeat_file", ""}};
        for (const auto& p : pinned) {
            ASSERT_EQ(hostile->GetConfValue(p.first, &value), 0) << p.first;
            EXPECT_EQ(value, p.second) << p.first;
        }
        // No exact value is expected for these folders; it is enough that none of them points into
        // the test's own folder.
        for (const char* name : {"plugin_dir", "erasure_code_dir", "run_dir", "crash_dir"}) {
            ASSERT_EQ(hostile->GetConfValue(name, &value), 0) << name;
            EXPECT_EQ(value.find(dir.Path()), std::string::npos) << name << " = " << value;
        }
        // The last reference goes here, so the next round connects anew, and whatever the client
        // does to files at shutdown has happened before the listing is compared.
        hash_->DecreaseCephIoRequest(hostile);
    }
    EXPECT_EQ(before, zvtest::RunShell("ls -lR --time-style=full-iso " + dir.Path()).out);
    EXPECT_EQ("a host file\n", zvtest::ReadFile(socket));
    EXPECT_EQ("a host log\n", zvtest::ReadFile(log));
    EXPECT_EQ("another host file\n", zvtest::ReadFile(mon_socket));
    EXPECT_NE(zvtest::RunArgv({"test", "-e", marker}).exit_code, 0) << "the hook ran";
}

TEST(CephLogFolderTest, TheClientLogGoesToTheProcessLogFolder) {
    ZV_REQUIRE_CEPH();
    CephCluster* cluster = CephCluster::Instance();
    zvtest::TempDir logs;
    static VmServerError describer;
    // Ends any logger left by an earlier test, so that the next call starts one in this test's
    // folder.
    ZvLog::GetLogger()->Destroy();
    ASSERT_TRUE(ZvLog::GetLogger()->Init("cephtest", logs.Path(), &describer, true, 7, "debug"));
    ZvCephController::SetLogDir("");
    ZvCephHashController* hash = ZvCephHashController::GetGlobalCephHash();
    ZvCephController* ctl = nullptr;
    ASSERT_EQ(hash->FindOrCreateCephController(CephCluster::Client(), cluster->Keyring(), cluster->Conf(), &ctl,
                                               kTimeout),
              0);
    hash->DecreaseCephIoRequest(ctl);
    // The logger's name is a folder below the log path, and the client log is expected next to the
    // process's own logs there.
    EXPECT_EQ(zvtest::RunArgv({"test", "-f", logs.Path() + "/cephtest/ceph.log"}).exit_code, 0);
    // Stops logging before the temporary folder goes out of scope, so that later tests do not
    // write through a logger tied to it.
    ZvLog::GetLogger()->Destroy();
}

TEST_F(CephControllerTest, FailedConnectionsLeaveNothingCached) {
    std::string bad_key = cluster_->WorkDir() + "/wrong.keyring";
    zvtest::CommandResult key = zvtest::RunArgv({"ceph-authtool", "--gen-print-key"});
    ASSERT_EQ(key.exit_code, 0);
    ASSERT_TRUE(zvtest::WriteFile(bad_key, "[client.test]\n\tkey = " + key.out, 0600));

    // The cases fail for different reasons, a wrong key, a missing file and an unknown client, yet
    // must answer the same code.
    struct Case {
        const char* what;
        std::string client;
        std::string keyring;
        std::string conf;
    } cases[] = {
        {"wrong key", CephCluster::Client(), bad_key, cluster_->Conf()},
        {"missing conf", CephCluster::Client(), cluster_->Keyring(), cluster_->WorkDir() + "/none.conf"},
        {"unknown client", "nobody", cluster_->Keyring(), cluster_->Conf()},
    };
    for (const Case& c : cases) {
        // The second attempt shows that the first left nothing to find: a failed entry still
        // cached could be handed out or counted here.
        for (int attempt = 0; attempt < 2; ++attempt) {
            // A non-null start value, never followed, makes the null check meaningful.
            ZvCephController* out = reinterpret_cast<ZvCephController*>(this);
            EXPECT_EQ(hash_->FindOrCreateCephController(c.client, c.keyring, c.conf, &out, 5), 307) << c.what;
            EXPECT_EQ(out, nullptr) << c.what;
            EXPECT_EQ(hash_->Size(), 1u) << c.what;
        }
    }
}

TEST_F(CephControllerTest, MissingPoolImageAndSnapshotAnswerTheirCodes) {
    std::string image = Name("img");
    Rbd({"create", "--size", "4M", CephCluster::Pool() + "/" + image});

    rados_ioctx_t io = nullptr;
    // A missing pool answers the same code whether the context is made directly or inside the size
    // and snapshot calls.
    EXPECT_EQ(ctl_->CreateIoCtx(io, "no-such-pool"), 308);
    uint64_t size = 0;
    EXPECT_EQ(ctl_->GetRbdSize("no-such-pool", image, &size), 308);
    std::vector<std::string> names;
    EXPECT_EQ(ctl_->GetRbdSnapshotList("no-such-pool", image, &names), 308);

    ASSERT_EQ(ctl_->CreateIoCtx(io, CephCluster::Pool()), 0);
    VmCephRbdHandle img;
    img.io_ctx = io;
    EXPECT_EQ(ctl_->RbdOpen(&img, "no-such-image", nullptr), 311);
    // A missing snapshot answers like a missing image when opening, but has a code of its own when
    // deleting, as checked further down.
    EXPECT_EQ(ctl_->RbdOpenReadOnly(&img, image, "no-such-snap"), 311);
    // Neither failed open left an image in the handle, so the pool context can be deleted without
    // a close.
    EXPECT_FALSE(img.HasImage());
    EXPECT_EQ(ctl_->DeleteIoCtx(io), 0);

    EXPECT_EQ(ctl_->GetRbdSize(CephCluster::Pool(), "no-such-image", &size), 311);
    EXPECT_EQ(ctl_->CreateRbdSnapshot(CephCluster::Pool(), "no-such-image", "s"), 311);
    EXPECT_EQ(ctl_->DeleteRbdSnapshot(CephCluster::Pool(), image, "no-such-snap"), 318);
    EXPECT_EQ(ctl_->CreateRbdSnapshot(CephCluster::Pool(), image, "s1"), 0);
    // The second creation under the same name must be refused, not taken as already done.
    EXPECT_EQ(ctl_->CreateRbdSnapshot(CephCluster::Pool(), image, "s1"), 309);
    EXPECT_EQ(ctl_->GetRbdSize(CephCluster::Pool(), image, &size), 0);
    EXPECT_EQ(size, 4u << 20);
}

// Names come from requests: a line break in one cannot forge a log line.
TEST_F(CephControllerTest, RefusedNamesAreLoggedEscaped) {
    static zvtest::LogFolder log("cephcontrollertest");
    std::string image = Name("img");
    Rbd({"create", "--size", "4M", CephCluster::Pool() + "/" + image});
    rados_ioctx_t io = nullptr;
    ASSERT_EQ(ctl_->CreateIoCtx(io, CephCluster::Pool()), 0);
    VmCephRbdHandle img;
    img.io_ctx = io;
    EXPECT_EQ(ctl_->RbdOpen(&img, "none\n2026-12-21 forged", nullptr), 311);
    EXPECT_EQ(ctl_->RbdOpenReadOnly(&img, image, "snap\n2026-12-21 forged"), 311);
    EXPECT_EQ(ctl_->DeleteIoCtx(io), 0);
    uint64_t size = 0;
    EXPECT_EQ(ctl_->GetRbdSize(CephCluster::Pool(), "size\n2026-12-21 forged", &size), 311);
    const std::string text = log.Text();
    // The line break must appear as the four characters \x0a, which keeps the logged name on one
    // line.
    EXPECT_NE(text.find("snapname: snap\\x0a2026-12-21 forged"), std::string::npos) << text;
    // Covers all three refused names at once: none may put its second half at the start of a log
    // line.
    EXPECT_EQ(text.find("\n2026-12-21 forged"), std::string::npos);
}

TEST_F(CephControllerTest, VolumeNamesMatchOnlyTheImageOfExactlyThatName) {
    const std::string uuid = "0b7c3d2e-8f41-4a5b-9c6d-1e2f3a4b5c6d";
    // Images whose names only contain the id must never be taken for the volume.
    Rbd({"create", "--size", "1M", CephCluster::Pool() + "/volume-" + uuid + ".deleted"});
    Rbd({"create", "--size", "1M", CephCluster::Pool() + "/snapshot-" + uuid});

    rados_ioctx_t io = nullptr;
    ASSERT_EQ(ctl_->CreateIoCtx(io, CephCluster::Pool()), 0);
    VmCephRbdHandle img;
    img.io_ctx = io;
    // The pool holds only the two look-alikes at this point, so a match on part of the name would
    // open one of them instead of failing.
    EXPECT_EQ(ctl_->RbdOpen(&img, "volume-" + uuid, nullptr), 311);
    EXPECT_EQ(ctl_->RbdOpen(&img, "volume-short", nullptr), 311);
    uint64_t size = 0;
    EXPECT_EQ(ctl_->GetRbdSize(CephCluster::Pool(), "volume-" + uuid, &size), 311);

    // At 3 MiB the real volume differs from the 1 MiB look-alikes, so the size read below tells
    // which image was opened.
    Rbd({"create", "--size", "3M", CephCluster::Pool() + "/volume-" + uuid});
    // Enough images that the first listing buffer is too small.
    for (int i = 0; i < 80; ++i) {
        // An object size of 2^22 bytes, 4 MiB. It is set anew in each pass because rbd_create
        // takes a pointer and may write to it.
        int order = 22;
        std::string pad = "pad-" + std::to_string(i) + "-" + uuid;
        // Each padding name ends in the id as well, so it is one more near match. With their end
        // bytes the 80 names take 10 * 43 + 70 * 44 = 3510 bytes of listing.
        ASSERT_EQ(rbd_create(io, pad.c_str(), 1 << 20, &order), 0);
    }
    ASSERT_EQ(ctl_->RbdOpenReadOnly(&img, "volume-" + uuid, nullptr), 0);
    ASSERT_EQ(ctl_->RbdGetSize(&img, &size), 0);
    EXPECT_EQ(size, 3u << 20);
    EXPECT_EQ(ctl_->RbdClose(&img), 0);
    EXPECT_EQ(ctl_->DeleteIoCtx(io), 0);
}

TEST_F(CephControllerTest, ReadsEqualTheExportAtHeadAndAtASnapshot) {
    std::string image = Name("img");
    // 5 MiB and a bit: pieces of 2, 2 and 1 MiB and a partial tail.
    std::string first = RandomBytes((5u << 20) + 4097, 1);
    Import(image, first);
    Rbd({"snap", "create", CephCluster::Pool() + "/" + image + "@s1"});
    Rbd({"bench", "--io-type", "write", "--io-size", "64K", "--io-total", "1M", "--io-pattern", "rand",
         CephCluster::Pool() + "/" + image});
    std::string head = Export(image);
    ASSERT_EQ(head.size(), first.size());
    // Head and snapshot must really differ, or reading the wrong one of the two would go unnoticed
    // below.
    ASSERT_TRUE(head != first);
    ASSERT_TRUE(Export(image + "@s1") == first);

    for (const char* snap : {static_cast<const char*>(nullptr), "s1"}) {
        VmCephRbdHandle h;
        OpenHandle(&h, image, true, snap);
        uint64_t size = 0;
        ASSERT_EQ(ctl_->RbdGetSize(&h, &size), 0);
        EXPECT_EQ(size, first.size());
        // The buffer is 100 bytes longer than the image: 5247077 bytes are asked for and 5246977
        // must be answered.
        std::string got(first.size() + 100, 'x');
        // A read across the end answers the bytes that exist.
        EXPECT_EQ(ctl_->RbdRead(&h, 0, got.size(), &got[0]), static_cast<int>(first.size()));
        got.resize(first.size());
        EXPECT_TRUE(got == (snap ? first : head)) << (snap ? snap : "head");
        // A read that starts exactly at the end is no error and answers 0 bytes.
        EXPECT_EQ(ctl_->RbdRead(&h, size, 10, &got[0]), 0);
        EXPECT_EQ(CloseHandle(&h), 0);
    }

    uint64_t size = 0;
    EXPECT_EQ(ctl_->GetRbdSize(CephCluster::Pool(), image, &size), 0);
    EXPECT_EQ(size, first.size());
}

// One held read to its end: the bytes its pieces hold in order, and how many pieces.
struct HeldResult {
    int64_t result = 0;
    std::string bytes;
    size_t pieces = 0;
};

void HeldEnded(int64_t result, ZvRbdHeldBytes* bytes, void* arg) {
    // The callback takes ownership of the buffers and frees them when it returns, so the bytes are
    // copied out first. The pointer may be null, and then the result carries no pieces.
    std::unique_ptr<ZvRbdHeldBytes> held(bytes);
    HeldResult r;
    r.result = result;
    for (size_t i = 0; held != nullptr && i < held->Count(); ++i) {
        uint64_t length = 0;
        const char* piece = held->Piece(i, &length);
        r.bytes.append(piece, length);
        ++r.pieces;
    }
    // The promise lives on the stack of the waiting function, which stays there until this value
    // arrives.
    static_cast<std::promise<HeldResult>*>(arg)->set_value(r);
}

HeldResult ReadHeld(ZvCephController* ctl, VmCephRbdHandle* h, uint64_t offset, uint64_t length) {
    std::promise<HeldResult> done;
    std::future<HeldResult> result = done.get_future();
    // The image's second open runs in the background: reads start once it is over.
    int ret = ctl->RbdAioReadHeld(h, offset, length, HeldEnded, &done);
    // Retries for up to 200 * 10 ms, about 2 seconds, while the handle is not ready. A zero length
    // is left out because -EINVAL is its final answer. A writable handle is refused throughout and
    // so uses up all the tries.
    for (int i = 0; ret == -EINVAL && length != 0 && i < 200; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ret = ctl->RbdAioReadHeld(h, offset, length, HeldEnded, &done);
    }
    if (ret != 0) {
        // The read did not start, so there is no callback to wait for and the refusal itself
        // becomes the result.
        HeldResult r;
        r.result = ret;
        return r;
    }
    return result.get();
}

// Held reads hand over librbd's buffers: their pieces, in order, are the snapshot's bytes (holes
// as zeros), also across objects and inside a hole; only a read-only open has them, so writes
// through a writable handle are never passed by.
TEST_F(CephControllerTest, HeldReadsAnswerTheSnapshotsBytesInPieces) {
    const std::string image = Name("img");
    const uint64_t M = 1u << 20;
    std::string data = RandomBytes(9 * M, 3);
    std::fill(data.begin() + M + 4096, data.begin() + 2 * M, '\0');  // holes inside an object
    std::fill(data.begin() + 5 * M, data.begin() + 8 * M, '\0');
    Import(image, data);
    Rbd({"snap", "create", CephCluster::Pool() + "/" + image + "@s1"});
    Rbd({"bench", "--io-type", "write", "--io-size", "64K", "--io-total", "1M", "--io-pattern", "rand",
         CephCluster::Pool() + "/" + image});
    // The writes after the snapshot must not have changed it; the expected bytes below are those
    // of the snapshot.
    ASSERT_TRUE(Export(image + "@s1") == data);

    VmCephRbdHandle h;
    OpenHandle(&h, image, true, "s1");
    struct Case {
        const char* what;
        uint64_t offset;
        uint64_t length;
    };
    // The holes run from 1 MiB + 4096 to 2 MiB and from 5 to 8 MiB. The second case crosses the
    // object border at 4 MiB and ends in the later hole. The fourth starts 100 bytes before the
    // first hole and ends 3996 bytes behind it.
    const Case cases[] = {
        {"one object with a hole", 0, 4 * M},
        {"across two objects", 3 * M, 3 * M},
        {"inside a hole", 6 * M, 64 * 1024},
        {"a hole's edges", M + 4096 - 100, M},
        {"the last object", 8 * M, M},
    };
    size_t most_pieces = 0;
    for (const Case& c : cases) {
        HeldResult r = ReadHeld(ctl_, &h, c.offset, c.length);
        EXPECT_EQ(r.result, static_cast<int64_t>(c.length)) << c.what;
        EXPECT_TRUE(r.bytes == data.substr(c.offset, c.length)) << c.what;
        most_pieces = std::max(most_pieces, r.pieces);
    }
    // With single pieces only, the order in which pieces are joined would not be exercised, so
    // such a run counts as a failure.
    EXPECT_GT(most_pieces, 1u) << "no read came in more than one piece: the joins are untested";
    EXPECT_EQ(ReadHeld(ctl_, &h, 0, 0).result, -EINVAL);
    EXPECT_EQ(CloseHandle(&h), 0);

    VmCephRbdHandle w;
    OpenHandle(&w, image, false);
    EXPECT_EQ(ReadHeld(ctl_, &w, 0, M).result, -EINVAL);
    EXPECT_EQ(CloseHandle(&w), 0);
}

TEST_F(CephControllerTest, AsynchronousWritesLandAsWritten) {
    std::string image = Name("img");
    const uint64_t size = 16u << 20;
    Rbd({"create", "--size", "16M", CephCluster::Pool() + "/" + image});
    std::string expect(size, '\0');

    VmCephRbdHandle h;
    OpenHandle(&h, image, false);
    // One call of 10 MiB (five pieces), then many small writes from one reused buffer.
    std::string big = RandomBytes(10u << 20, 2);
    ASSERT_EQ(ctl_->RbdAioWrite(&h, 4096, big.size(), big.data()), static_cast<int>(big.size()));
    // A copy of the image in memory gets the same writes and is compared with the export at the
    // end.
    memcpy(&expect[4096], big.data(), big.size());
    // Writes in flight together may land in any order, so each one has a range of its own, as
    // the recovery writes of a backup server do.
    std::mt19937 gen(3);
    const uint64_t slot = 32768;
    // The large write ends at 10 MiB + 4096, so slots starting at 11 MiB cannot overlap it. The
    // remaining 5 MiB make 160 slots of 32 KiB.
    const uint64_t first = 11u << 20;
    std::string buf(slot, '\0');
    for (uint64_t i = 0; i < (size - first) / slot; ++i) {
        // Lengths run from 512 to 32767 bytes, and the fixed seed gives the same writes in each
        // run.
        uint64_t len = 512 + gen() % (slot - 512);
        // The offset leaves room for the whole write inside its slot: with 512 bytes it is at most
        // 32256, and 32256 + 512 = 32768 ends exactly at the border.
        uint64_t off = first + i * slot + gen() % (slot - len + 1);
        for (uint64_t k = 0; k < len; ++k) {
            buf[k] = static_cast<char>(gen());
        }
        ASSERT_EQ(ctl_->RbdAioWrite(&h, off, len, buf.data()), static_cast<int>(len));
        memcpy(&expect[off], buf.data(), len);
        // If a write still read from this buffer, zeros would land in the image and the final
        // comparison would fail.
        memset(&buf[0], 0, len);  // the call copied it
    }
    EXPECT_TRUE(h.aio_started);
    EXPECT_EQ(CloseHandle(&h), 0);
    // Closing has to wait for the writes in flight. Only with none pending does the export below
    // show the finished image.
    EXPECT_EQ(h.aio_pending, 0u);
    EXPECT_TRUE(Export(image) == expect);
}

TEST_F(CephControllerTest, AFailedAsynchronousWriteIsReportedAtClose) {
    std::string image = Name("img");
    Rbd({"create", "--size", "4M", CephCluster::Pool() + "/" + image});
    std::string data = RandomBytes(3u << 20, 4);

    // A read-only image refuses every write; the refusal comes back through the completions.
    VmCephRbdHandle h;
    OpenHandle(&h, image, true);
    int ret = ctl_->RbdAioWrite(&h, 0, data.size(), data.data());
    // The call may accept the write and fail later, or refuse at once. Both are allowed, as long
    // as the close reports the failure.
    EXPECT_TRUE(ret == static_cast<int>(data.size()) || ret < 0) << ret;
    EXPECT_EQ(CloseHandle(&h), 317);
    EXPECT_FALSE(h.HasImage()) << "closed all the same";
    EXPECT_EQ(h.aio_pending, 0u);
    // The error stays in the handle after the close, so a caller can still read it there.
    EXPECT_EQ(h.aio_error, 317);

    // A write past the end of the image fails the same way.
    VmCephRbdHandle h2;
    OpenHandle(&h2, image, false);
    // Starts 4096 bytes behind the end of the 4 MiB image, so no part of the write fits.
    ret = ctl_->RbdAioWrite(&h2, (4u << 20) + 4096, 4096, data.data());
    EXPECT_TRUE(ret == 4096 || ret < 0) << ret;
    EXPECT_EQ(CloseHandle(&h2), 317);
    // Neither the refused write nor the one past the end may have left a byte in the image.
    EXPECT_TRUE(Export(image) == std::string(4u << 20, '\0'));
}

// Clusters whose content differs between two exports.
std::set<uint64_t> DifferingClusters(const std::string& a, const std::string& b, uint64_t cluster) {
    std::set<uint64_t> out;
    for (uint64_t off = 0; off < a.size(); off += cluster) {
        // The last cluster may be short. The loop follows the first text's length, so the second
        // must be at least as long.
        uint64_t n = std::min<uint64_t>(cluster, a.size() - off);
        if (memcmp(a.data() + off, b.data() + off, n) != 0) {
            out.insert(off / cluster);
        }
    }
    return out;
}

TEST_F(CephControllerTest, ChangedExtentFormsCoverEveryChangeSinceTheSnapshot) {
    std::string image = Name("img");
    const uint64_t size = 16u << 20;  // four 4 MiB objects
    const uint64_t cluster = 64u << 10;
    // 16 MiB in clusters of 64 KiB gives 256, numbered 0 to 255.
    const uint64_t clusters = size / cluster;
    Import(image, RandomBytes(12u << 20, 5) + std::string(4u << 20, '\0'));
    Rbd({"snap", "create", CephCluster::Pool() + "/" + image + "@s1"});
    {
        VmCephRbdHandle h;
        OpenHandle(&h, image, false);
        std::string data = RandomBytes(100000, 6);
        // Covers bytes 1048699 to 1148698, which lie in clusters 16 and 17.
        ASSERT_EQ(ctl_->RbdWrite(&h, (1u << 20) + 123, data.size(), data.data()), static_cast<int>(data.size()));
        // A whole object discarded, part of another zeroed.
        ASSERT_EQ(rbd_discard(h.image, 8u << 20, 4u << 20), 4 << 20);
        // The discard above covers clusters 128 to 191; this one zeroes clusters 80 to 83.
        ASSERT_EQ(rbd_write_zeroes(h.image, (5u << 20), 256u << 10, 0, 0), 256 << 10);
        // The handle is closed before the second snapshot is taken, so that the snapshot holds all
        // of these changes.
        ASSERT_EQ(CloseHandle(&h), 0);
    }
    Rbd({"snap", "create", CephCluster::Pool() + "/" + image + "@s2"});
    // The expected set comes from comparing the exported bytes, independently of the diff calls
    // being tested.
    std::set<uint64_t> changed = DifferingClusters(Export(image + "@s1"), Export(image + "@s2"), cluster);
    ASSERT_FALSE(changed.empty());
    ASSERT_TRUE(changed.count((8u << 20) / cluster)) << "the discarded object differs";

    VmCephRbdHandle h;
    // Opened at the second snapshot, so a diff from the first one covers exactly the changes made
    // between the two.
    OpenHandle(&h, image, true, "s2");

    ZvBitmap bitmap;
    ASSERT_EQ(bitmap.Init(clusters), 0);
    uint64_t count = clusters;
    IteratorArg arg{static_cast<int32_t>(cluster), 0, &bitmap, &count};
    ASSERT_EQ(ctl_->RbdDiffIteratorBitmap(&h, "s1", 0, size, &arg), 0);
    // The check goes one way: a reported cluster may turn out to be unchanged, but a changed one
    // that is missing would be lost to a backup.
    for (uint64_t c : changed) {
        EXPECT_TRUE(bitmap.Test(c)) << "changed cluster " << c << " missing from the bitmap";
    }
    // Clusters that nobody touched stay clear.
    EXPECT_FALSE(bitmap.Test(0));
    EXPECT_FALSE(bitmap.Test(clusters - 1));
    // Released here because the same bitmap is initialised again further down.
    bitmap.Destroy();

    // Index items, one per cluster: data is used, the discarded object reads as zeros.
    std::vector<uint8_t> items(clusters, 0);
    IteratorArgV2 arg2{static_cast<int32_t>(cluster), 0, items.data(), clusters};
    ASSERT_EQ(ctl_->RbdDiffIteratorV2(2, &h, "s1", 0, size, &arg2), 0);
    for (uint64_t c : changed) {
        EXPECT_NE(items[c], 0) << "cluster " << c;
    }
    EXPECT_EQ(items[(1u << 20) / cluster], 0x01);
    // Cluster 160, in the middle of the discarded object. Only the zero bit is tested.
    EXPECT_EQ(items[(10u << 20) / cluster] & 0x02, 0x02);
    EXPECT_EQ(items[0], 0);
    EXPECT_EQ(items[clusters - 1], 0);

    // Op code 1: one byte for a range; a range of data and a discarded object carries both bits.
    uint8_t item = 0;
    ASSERT_EQ(ctl_->RbdDiffIteratorV2(1, &h, "s1", 0, size, &item), 0);
    EXPECT_EQ(item, 0x03);
    // Cleared before the next call, since the callback for this form adds bits to what the byte
    // already holds.
    item = 0;
    ASSERT_EQ(ctl_->RbdDiffIteratorV2(1, &h, "s1", 0, cluster, &item), 0);
    EXPECT_EQ(item, 0);
    // A zero length, an unknown op code and a null result are refused with the same code.
    EXPECT_EQ(ctl_->RbdDiffIteratorV2(1, &h, "s1", 0, 0, &item), 4);
    EXPECT_EQ(ctl_->RbdDiffIteratorV2(3, &h, "s1", 0, size, &item), 4);
    EXPECT_EQ(ctl_->RbdDiffIteratorV2(1, &h, "s1", 0, size, nullptr), 4);

    // The flag form: the discarded object alone counts as changed.
    int flag = -1;
    ASSERT_EQ(ctl_->RbdDiffIterator(&h, "s1", 8u << 20, 4u << 20, &flag), 0);
    EXPECT_EQ(flag, 1);
    // The flag still holds 1 from the call before, so a 0 shows that it is also written when
    // nothing changed.
    ASSERT_EQ(ctl_->RbdDiffIterator(&h, "s1", 0, cluster, &flag), 0);
    EXPECT_EQ(flag, 0);
    ASSERT_EQ(ctl_->RbdDiffIteratorOldVer(&h, "s1", 8u << 20, 4u << 20, &flag), 0);
    EXPECT_EQ(flag, 1);

    // Against no snapshot: the allocated extents; the discarded object holds nothing.
    ASSERT_EQ(bitmap.Init(clusters), 0);
    ASSERT_EQ(ctl_->RbdDiffIteratorBitmapOldVer(&h, nullptr, 0, size, &arg), 0);
    // Cluster 0 has not changed since the first snapshot but holds data, so it counts once there
    // is no snapshot to compare with.
    EXPECT_TRUE(bitmap.Test(0));
    EXPECT_FALSE(bitmap.Test((8u << 20) / cluster));
    bitmap.Destroy();

    EXPECT_EQ(ctl_->RbdDiffIterator(&h, "no-such-snap", 0, size, &flag), 316);
    // A cluster size of 0 must be refused before any extent is mapped.
    IteratorArg no_size{0, 0, &bitmap, &count};
    EXPECT_EQ(ctl_->RbdDiffIteratorBitmap(&h, "s1", 0, size, &no_size), 4);
    EXPECT_EQ(CloseHandle(&h), 0);
}

// The extent-to-cluster arithmetic, fed with the extents librbd would report.
TEST(CephDiffCallbacks, ExtentsMapToTheClustersTheyTouchWithinTheCount) {
    ZvBitmap bitmap;
    ASSERT_EQ(bitmap.Init(8), 0);
    // Smaller than the 8 bits of the bitmap, so a bit set beyond the count would be visible below.
    uint64_t count = 4;
    // Extent offsets count from the start of the image, and the 8192 here is the start of the
    // range, taken off before dividing by the cluster size.
    IteratorArg arg{4096, 8192, &bitmap, &count};
    // Straddles clusters 1 and 2; the next lies beyond the count; a hole sets nothing.
    IteratorCallBackBitmap(8192 + 4096 + 4000, 100, 1, &arg);
    IteratorCallBackBitmap(8192 + 4096 * 5, 4096, 1, &arg);
    IteratorCallBackBitmap(8192, 4096, 0, &arg);
    std::string bits;
    for (unsigned long i = 0; i < 8; ++i) {
        bits += bitmap.Test(i) ? '1' : '0';
    }
    EXPECT_EQ(bits, "01100000");
    bitmap.Destroy();

    // Data wins over holes whatever the order.
    uint8_t items[4] = {0, 0, 0, 0};
    IteratorArgV2 arg2{4096, 0, items, 4};
    // The hole marks clusters 0 and 1 with 0x02, and the data that follows turns cluster 1 into
    // 0x01.
    ZvCephController::IteratorCallBackMutiClusterV2(0, 8192, 0, &arg2);
    ZvCephController::IteratorCallBackMutiClusterV2(4096, 100, 1, &arg2);
    ZvCephController::IteratorCallBackMutiClusterV2(4096 * 2, 4096, 1, &arg2);
    // A hole of ten clusters starting at 2 must leave that cluster's data mark alone, set cluster
    // 3 and stop there, since the array has only four bytes.
    ZvCephController::IteratorCallBackMutiClusterV2(4096 * 2, 4096 * 10, 0, &arg2);
    EXPECT_EQ(items[0], 0x02);
    EXPECT_EQ(items[1], 0x01);
    EXPECT_EQ(items[2], 0x01);
    EXPECT_EQ(items[3], 0x02);

    uint8_t item = 0;
    ZvCephController::IteratorCallBackV2(0, 10, 1, &item);
    ZvCephController::IteratorCallBackV2(10, 10, 0, &item);
    // The single byte collects both bits, unlike the per-cluster form, where data replaces the
    // hole's mark.
    EXPECT_EQ(item, 0x03);
}

TEST_F(CephControllerTest, SnapshotsAreCreatedListedAndRemoved) {
    std::string image = Name("img");
    Rbd({"create", "--size", "1M", CephCluster::Pool() + "/" + image});
    std::vector<std::string> want;
    // More than the first listing buffer holds.
    for (int i = 0; i < 130; ++i) {
        want.push_back("snap-" + std::to_string(i));
        ASSERT_EQ(ctl_->CreateRbdSnapshot(CephCluster::Pool(), image, want.back()), 0);
    }
    // An entry placed beforehand shows that the listing appends: 130 snapshots give 131 names,
    // with this one still first.
    std::vector<std::string> names = {"kept"};
    ASSERT_EQ(ctl_->GetRbdSnapshotList(CephCluster::Pool(), image, &names), 0);
    ASSERT_EQ(names.size(), want.size() + 1);
    EXPECT_EQ(names[0], "kept");
    // The order must be that of creation, with snap-10 after snap-9, and not alphabetical.
    EXPECT_EQ(std::vector<std::string>(names.begin() + 1, names.end()), want);

    zvtest::CommandResult ls = cluster_->Rbd({"snap", "ls", CephCluster::Pool() + "/" + image});
    EXPECT_NE(ls.out.find("snap-129"), std::string::npos) << ls.out;

    // Removing the first and the last leaves 128 names, which are compared as the middle of the
    // list.
    ASSERT_EQ(ctl_->DeleteRbdSnapshot(CephCluster::Pool(), image, "snap-0"), 0);
    ASSERT_EQ(ctl_->DeleteRbdSnapshot(CephCluster::Pool(), image, "snap-129"), 0);
    EXPECT_EQ(ctl_->DeleteRbdSnapshot(CephCluster::Pool(), image, "snap-129"), 318);
    // Since the call appends, the old names have to go before listing again.
    names.clear();
    ASSERT_EQ(ctl_->GetRbdSnapshotList(CephCluster::Pool(), image, &names), 0);
    EXPECT_EQ(std::vector<std::string>(names), std::vector<std::string>(want.begin() + 1, want.end() - 1));
}

TEST_F(CephControllerTest, ManyThreadsShareOneCachedConnection) {
    std::string image = Name("img");
    std::string data = RandomBytes(1u << 20, 7);
    Import(image, data);
    const int kThreads = 12;
    std::atomic<int> failures(0);
    // Sized before the threads start. Each thread writes only its own element, and the values are
    // read after the joins, so no lock is needed.
    std::vector<ZvCephController*> seen(kThreads, nullptr);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // 12 threads with 3 rounds make 36 finds and releases mixed together. The fixture's
            // reference keeps the connection cached throughout, so they must all find the same
            // one.
            for (int round = 0; round < 3; ++round) {
                ZvCephController* c = nullptr;
                if (hash_->FindOrCreateCephController(CephCluster::Client(), cluster_->Keyring(), cluster_->Conf(), &c,
                                                      kTimeout) != 0) {
                    ++failures;
                    return;
                }
                seen[t] = c;
                VmCephRbdHandle h;
                std::string got(data.size(), '\0');
                // The chain stops at the first step that fails, so a round adds at most one
                // failure here.
                if (c->CreateIoCtx(h.io_ctx, CephCluster::Pool()) != 0 ||
                    c->RbdOpenReadOnly(&h, image, nullptr) != 0 ||
                    c->RbdRead(&h, 0, got.size(), &got[0]) != static_cast<int>(got.size()) || got != data) {
                    ++failures;
                }
                c->RbdClose(&h);
                c->DeleteIoCtx(h.io_ctx);
                // The connection is given back last, after the image and the pool context that
                // depend on it.
                hash_->DecreaseCephIoRequest(c);
            }
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    EXPECT_EQ(failures.load(), 0);
    for (ZvCephController* c : seen) {
        EXPECT_EQ(c, ctl_);
    }
    // Only the fixture's reference may remain. A lost or doubled release in any of the 36 rounds
    // would show here.
    EXPECT_EQ(ctl_->GetClusterCount(), 1);
    EXPECT_EQ(hash_->Size(), 1u);
}

}  // namespace
