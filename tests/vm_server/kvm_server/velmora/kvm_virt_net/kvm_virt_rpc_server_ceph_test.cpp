// Requests 29, 30, 34 and 38 against the single-node test cluster, velmora as a real process
// sent the cluster's configuration text and the restricted client's keyring in every request;
// the rbd tool is the oracle.

#include <gtest/gtest.h>
#include <json/json.h>
#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../velmora_test_ceph.h"
#include "../velmora_test_daemon.h"
#include "support/zv_ceph_cluster.h"
#include "support/zv_step_hold.h"
#include "zv_storage/zv_ceph_client_conf.h"

// Sends requests to one daemon shared by the suite, each test on a fresh connection, and compares
// the answers with what the rbd tool reports and with the client files the daemon writes in its
// lan_free_ceph folder. Images live on in the cluster between tests, so each test uses names of
// its own, except that size10g is created once and read by later tests, which must run after it.
// The restart test stands apart: it starts, kills and restarts daemons of its own.
ZV_CEPH_TEST_ENVIRONMENT();

namespace {

using rpctest::Ack;
using velmoratest::Client;
using velmoratest::Compact;
using velmoratest::Daemon;
using zvtest::CephCluster;

// The parser's result and error text are dropped, so callers work with whatever value was built. A
// null value iterates as having no elements.
Json::Value Parse(const std::string& text) {
    Json::Value v;
    Json::CharReaderBuilder builder;
    std::string errs;
    std::istringstream in(text);
    Json::parseFromStream(builder, in, &v, &errs);
    return v;
}

// The word after "KEY = " in a Ceph file's text; empty when there is none.
std::string ValueOf(const std::string& text, const std::string& key) {
    // The first match wins, wherever it stands in a line, so an indented "key = " in a keyring is
    // found too. For key "fsid" in "fsid = abc" and a line feed, at goes from 0 to 4 + 3 = 7, end
    // is 10, and the result is "abc".
    size_t at = text.find(key + " = ");
    if (at == std::string::npos) {
        return std::string();
    }
    at += key.size() + 3;
    size_t end = text.find_first_of(" \t\n", at);
    return text.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

class VelmoraCephTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        CephCluster* cluster = CephCluster::Instance();
        // No daemon is started without a cluster; SetUp checks for the cluster before it uses
        // daemon_.
        if (!cluster->Up()) {
            return;
        }
        daemon_ = new Daemon();
        ASSERT_TRUE(daemon_->Start()) << daemon_->Err();
        ceph_.ReadTexts(*cluster);
        ceph_.fsid = ValueOf(ceph_.conf, "fsid");
        ASSERT_FALSE(ceph_.fsid.empty());
    }
    static void TearDownTestSuite() {
        delete daemon_;
        daemon_ = nullptr;
    }
    void SetUp() override {
        ZV_REQUIRE_CEPH();
        // The daemon is shared but the connection is not, so a test starts with no request
        // outstanding from the one before.
        ASSERT_TRUE(client_.Connect(daemon_->port));
    }

    // ASSERT needs a function returning void; a failure here ends only this helper, and the test
    // goes on to its own checks.
    static void CreateImage(const std::string& name, const std::string& size) {
        zvtest::CommandResult r = CephCluster::Instance()->Rbd({"create", "--size", size, CephCluster::Pool() + "/" + name});
        ASSERT_EQ(0, r.exit_code) << r.err;
    }
    // Asks the rbd tool and not the daemon, so the result is independent of request 34. The names
    // keep the order in which the tool lists them.
    static std::vector<std::string> Snaps(const std::string& image) {
        zvtest::CommandResult r =
            CephCluster::Instance()->Rbd({"snap", "ls", "--format", "json", CephCluster::Pool() + "/" + image});
        std::vector<std::string> names;
        for (const auto& s : Parse(r.out)) {
            names.push_back(s["name"].asString());
        }
        return names;
    }
    // Names in the daemon's lan_free_ceph folder.
    static std::vector<std::string> ClientFiles() {
        std::vector<std::string> names;
        // The -A option also lists names that begin with a dot, which is the form of a copy not
        // yet put in place, and leaves out "." and "..".
        std::istringstream in(zvtest::RunShell("ls -A " + daemon_->box.EtcDir() + "/lan_free_ceph").out);
        for (std::string name; std::getline(in, name);) {
            names.push_back(name);
        }
        return names;
    }
    // The one client file of the cluster named "<fsid><middle><digest><tail>" that holds
    // `content` (any content when empty); empty unless exactly one.
    static std::string ClientFile(const std::string& middle, const std::string& tail,
                                  const std::string& content = "") {
        std::vector<std::string> found;
        for (const std::string& name : ClientFiles()) {
            const std::string head = ceph_.fsid + middle;
            // The order of these conditions matters: the length is checked first, so the
            // subtraction for the tail cannot go below zero, and a file is read only when its name
            // fits. With a 36-character fsid, ".test." and ".keyring", the length is 36 + 6 + 32 +
            // 8 = 82.
            if (name.compare(0, head.size(), head) == 0 && name.size() == head.size() + 32 + tail.size() &&
                name.compare(name.size() - tail.size(), tail.size(), tail) == 0 &&
                (content.empty() ||
                 zvtest::ReadFile(daemon_->box.EtcDir() + "/lan_free_ceph/" + name) == content)) {
                found.push_back(name);
            }
        }
        // Several matches give the empty string just as none does, so a caller that checks for a
        // non-empty name also checks that the file is the only one.
        return found.size() == 1 ? found[0] : std::string();
    }
    // Uses EXPECT and not ASSERT because it returns a value. An answer has type 2 and carries the
    // opcode of its request.
    Ack Call(int opcode, const std::string& body) {
        Ack a = client_.Call(opcode, body);
        EXPECT_TRUE(a.ok);
        EXPECT_EQ(2, a.header.type);
        EXPECT_EQ(opcode, a.header.opcode);
        return a;
    }

    static Daemon* daemon_;
    static velmoratest::CephRequests ceph_;
    Client client_;
};

Daemon* VelmoraCephTest::daemon_ = nullptr;
velmoratest::CephRequests VelmoraCephTest::ceph_;

TEST_F(VelmoraCephTest, SnapshotsOverAListStopAtTheFirstFailure) {
    CreateImage("list_a", "16M");
    CreateImage("list_c", "16M");
    EXPECT_EQ(309, Call(29, ceph_.SnapBody("bk1", {"list_a", "list_missing", "list_c"})).header.result);
    EXPECT_TRUE(Snaps("list_a").empty()) << "the snapshot the failed request made is taken back";
    EXPECT_TRUE(Snaps("list_c").empty()) << "the image after the failure is never touched";
    // The same snapshot name succeeds on list_a now, which it could not if the failed request had
    // left bk1 there.
    EXPECT_EQ(0, Call(29, ceph_.SnapBody("bk1", {"list_a"})).header.result);
    EXPECT_EQ(0, Call(29, ceph_.SnapBody("bk2", {"list_a", "list_c"})).header.result);
    EXPECT_EQ((std::vector<std::string>{"bk1", "bk2"}), Snaps("list_a"));
    // list_c lacks bk1: the deletion is refused with 318 before anything goes.
    EXPECT_EQ(318, Call(30, ceph_.SnapBody("bk1", {"list_a", "list_c"})).header.result);
    EXPECT_EQ((std::vector<std::string>{"bk1", "bk2"}), Snaps("list_a"));
    EXPECT_EQ(0, Call(30, ceph_.SnapBody("bk1", {"list_a"})).header.result);
    EXPECT_EQ(0, Call(30, ceph_.SnapBody("bk2", {"list_a", "list_c"})).header.result);
    EXPECT_TRUE(Snaps("list_a").empty());
    EXPECT_TRUE(Snaps("list_c").empty());
    // The client files are the owner's only, in an owner-only folder; the key never reaches
    // the log.
    struct stat st;
    const std::string dir = daemon_->box.EtcDir() + "/lan_free_ceph";
    ASSERT_EQ(0, stat(dir.c_str(), &st));
    // The mask drops the file type bits that st_mode also holds, so only the permissions are
    // compared.
    EXPECT_EQ(0700u, st.st_mode & 0777);
    for (const std::string& file : ClientFiles()) {
        ASSERT_EQ(0, stat((dir + "/" + file).c_str(), &st)) << file;
        EXPECT_EQ(0600u, st.st_mode & 0777) << file;
    }
    // The content is passed as well, so the file must hold the keyring text exactly as it was
    // sent.
    EXPECT_NE("", ClientFile(".test.", ".keyring", ceph_.keyring));
    const std::string key = ValueOf(ceph_.keyring, "key");
    // An empty key would be found at position 0 of any text, so a missing key is reported here and
    // not as a key in the log.
    ASSERT_FALSE(key.empty());
    EXPECT_EQ(std::string::npos, daemon_->Log().find(key));
}

// A deletion that cannot take the snapshot of every image it lists removes none of them.
TEST_F(VelmoraCephTest, ADeletionThatCannotBeDoneWholeRemovesNothing) {
    for (const char* image : {"del_a", "del_b", "del_c"}) {
        CreateImage(image, "16M");
    }
    for (const char* image : {"del_a", "del_b"}) {
        ASSERT_EQ(0, CephCluster::Instance()->Rbd({"snap", "create", CephCluster::Pool() + "/" + image + "@s"}).exit_code);
    }
    // del_c gets only a protected snapshot under another name, which lets it serve both as the
    // image that lacks "s" and as the one whose snapshot cannot be removed.
    ASSERT_EQ(0, CephCluster::Instance()->Rbd({"snap", "create", CephCluster::Pool() + "/del_c@kept"}).exit_code);
    ASSERT_EQ(0, CephCluster::Instance()->Rbd({"snap", "protect", CephCluster::Pool() + "/del_c@kept"}).exit_code);
    // The obstacle stands last, in the middle and alone. In the first two cases images listed
    // ahead of it do have "s", so a deletion that worked through the list without looking ahead
    // would already have removed something.
    struct Case {
        const char* name;
        std::string snapshot;
        std::vector<std::string> images;
    } cases[] = {
        {"an image at the end does not exist", "s", {"del_a", "del_b", "del_missing"}},
        {"an image lacks the snapshot", "s", {"del_a", "del_c", "del_b"}},
        {"a snapshot is protected", "kept", {"del_c"}},
    };
    // The cases share their images without a new set-up. This works because a refused deletion
    // changes nothing, and the three checks after each request confirm that for the next one.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(318, Call(30, ceph_.SnapBody(c.snapshot, c.images)).header.result);
        EXPECT_EQ(std::vector<std::string>{"s"}, Snaps("del_a"));
        EXPECT_EQ(std::vector<std::string>{"s"}, Snaps("del_b"));
        EXPECT_EQ(std::vector<std::string>{"kept"}, Snaps("del_c"));
    }
    // The same two images without the obstacle are accepted, so the refusals above came from the
    // rest of the list.
    EXPECT_EQ(0, Call(30, ceph_.SnapBody("s", {"del_a", "del_b"})).header.result);
    EXPECT_TRUE(Snaps("del_a").empty());
    EXPECT_TRUE(Snaps("del_b").empty());
    ASSERT_EQ(0, CephCluster::Instance()->Rbd({"snap", "unprotect", CephCluster::Pool() + "/del_c@kept"}).exit_code);
    EXPECT_EQ(0, Call(30, ceph_.SnapBody("kept", {"del_c"})).header.result);
    EXPECT_TRUE(Snaps("del_c").empty());
}

// A creation that fails part-way removes the snapshots it made, and never one it did not.
TEST_F(VelmoraCephTest, AFailedCreationTakesBackOnlyWhatItMade) {
    for (const char* image : {"cr_a", "cr_b", "cr_c"}) {
        CreateImage(image, "16M");
    }
    // Made with the rbd tool, so the daemon has no part in this snapshot; it has the very name the
    // requests below ask for.
    ASSERT_EQ(0, CephCluster::Instance()->Rbd({"snap", "create", CephCluster::Pool() + "/cr_b@theirs"}).exit_code);
    // In the first case cr_a gets its snapshot, cr_b fails because the name is taken, and cr_a's
    // is removed again. In the second, cr_a and cr_c get theirs, the second cr_a meets the
    // snapshot this same request made, and both are removed.
    struct Case {
        const char* name;
        std::vector<std::string> images;
    } cases[] = {
        {"another's snapshot of that name", {"cr_a", "cr_b", "cr_c"}},
        {"an image listed twice", {"cr_a", "cr_c", "cr_a"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(309, Call(29, ceph_.SnapBody("theirs", c.images)).header.result);
        EXPECT_TRUE(Snaps("cr_a").empty());
        // Taking back by name over the whole list would remove this one too, so the undo has to
        // cover just the images that succeeded.
        EXPECT_EQ(std::vector<std::string>{"theirs"}, Snaps("cr_b"));
        EXPECT_TRUE(Snaps("cr_c").empty());
    }
}

TEST_F(VelmoraCephTest, AnEmptyListWritesNothingAndAnswers0) {
    Json::Value root(Json::objectValue);
    root["snapshot_name"] = "s";
    root["obj_list"] = Json::Value(Json::arrayValue);
    // The long listing holds sizes and times, so a file that was only rewritten would show as
    // well. With the error output included, the comparison also holds when the folder does not
    // exist yet.
    const std::string listing = zvtest::RunShell("ls -la " + daemon_->box.EtcDir() + "/lan_free_ceph 2>&1").out;
    for (int opcode : {29, 30}) {
        EXPECT_EQ(0, Call(opcode, Compact(root)).header.result);
    }
    EXPECT_EQ(listing, zvtest::RunShell("ls -la " + daemon_->box.EtcDir() + "/lan_free_ceph 2>&1").out);
}

TEST_F(VelmoraCephTest, SizeAndSnapshotNamesOfAnImage) {
    CreateImage("size10g", "10G");
    Ack a = Call(38, ceph_.ImageBody("rbd/size10g"));
    EXPECT_EQ(0, a.header.result);
    // 10G is 10 * 1024 * 1024 * 1024 = 10737418240. The text has 27 characters, and the line feed
    // and the NUL make 29; the length is given because the string would otherwise end at the NUL.
    EXPECT_EQ(std::string("{\"disk_size\":\"10737418240\"}\n\0", 29), a.body);
    EXPECT_EQ(29u, a.header.body_len);
    a = Call(34, ceph_.ImageBody("rbd/size10g"));
    EXPECT_EQ(0, a.header.result);
    EXPECT_EQ(std::string(5, '\0'), a.body) << "no snapshots: a count of 0 and the closing zero";
    ASSERT_EQ(0, CephCluster::Instance()->Rbd({"snap", "create", "rbd/size10g@first"}).exit_code);
    ASSERT_EQ(0, CephCluster::Instance()->Rbd({"snap", "create", "rbd/size10g@second"}).exit_code);
    for (const char* path : {"rbd/size10g", "rbd/size10g/"}) {
        SCOPED_TRACE(path);
        a = Call(34, ceph_.ImageBody(path));
        EXPECT_EQ(0, a.header.result);
        // Four bytes of count, two slots of 1024 bytes and the closing zero make 2053. The size is
        // asserted since the reads below go by offset.
        ASSERT_EQ(4u + 2 * 1024 + 1, a.body.size());
        EXPECT_EQ(2u, zv_wire::GetU32(a.body.data()));
        EXPECT_EQ("first", std::string(a.body.c_str() + 4));
        // The second name begins one slot after the first, at 4 + 1024 = 1028; c_str() stops at
        // the NUL that ends the name within its slot.
        EXPECT_EQ("second", std::string(a.body.c_str() + 4 + 1024));
    }
    // A path with no image, with three parts or with no text is refused with 4. For a missing
    // image the code depends on the request: 311 for the size, 318 for the snapshot names. A path
    // with an empty pool is not refused with 4 either, and ends as 318 in request 34.
    struct Case {
        std::string path;
        int opcode;
        int result;
    } cases[] = {
        {"rbd", 34, 4}, {"rbd/a/b", 38, 4}, {"", 38, 4}, {"/size10g", 34, 318}, {"rbd/no_such_image", 38, 311},
        {"rbd/no_such_image", 34, 318},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(c.result, Call(c.opcode, ceph_.ImageBody(c.path)).header.result);
    }
}

TEST_F(VelmoraCephTest, BadBodiesGetTheirCodesAndTheServiceGoesOn) {
    Json::Value no_fsid = ceph_.Access();
    no_fsid.removeMember("ceph_fsid");
    Json::Value wrong_list(Json::objectValue);
    wrong_list["snapshot_name"] = "s";
    wrong_list["obj_list"] = Json::Value(Json::objectValue);
    // Starts as a copy of wrong_list, and only obj_list is replaced: now it is an array as
    // required, but its element is a string and not an object.
    Json::Value string_item = wrong_list;
    string_item["obj_list"] = Json::Value(Json::arrayValue);
    string_item["obj_list"].append("rbd/x");
    Json::Value string_access(Json::objectValue);
    string_access["disk_path"] = "rbd/x";
    string_access["ceph_conn_info"] = "text";
    // The codes tell the stages apart: 4 for an empty body or a refused name, 25 for text that is
    // not JSON, 28 for a missing key and 119 for a value of the wrong kind.
    struct Case {
        const char* name;
        int opcode;
        std::string body;
        int result;
    } cases[] = {
        {"no body", 29, "", 4},
        {"no body", 34, "", 4},
        {"not JSON", 30, "{\"snapshot_name\":", 25},
        {"not JSON", 38, "nothing", 25},
        {"no fsid", 38, ceph_.ImageBody("rbd/x", no_fsid), 28},
        {"no obj_list", 29, "{\"snapshot_name\":\"s\"}", 28},
        {"top level an array", 29, "[1,2]", 119},
        {"top level a string", 38, "\"rbd/x\"", 119},
        {"obj_list an object", 29, Compact(wrong_list), 119},
        {"element a string", 30, Compact(string_item), 119},
        {"access a string", 34, Compact(string_access), 119},
        {"fsid with a slash", 38, ceph_.ImageBody("rbd/x", ceph_.Access("../../../tmp/evil")), 4},
        {"user with a slash", 34, ceph_.ImageBody("rbd/x", ceph_.Access(ceph_.fsid, "a/b")), 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The bodies all go over the one connection, so an error answer must leave it usable for
        // the next request.
        EXPECT_EQ(c.result, Call(c.opcode, c.body).header.result);
    }
    // grep exits with 0 as soon as find prints a name, so a non-zero code means that no "evil"
    // file was made.
    EXPECT_NE(0, zvtest::RunShell("find " + daemon_->box.Root() + " /tmp -maxdepth 3 -name 'evil*' | grep -q .").exit_code);
    // A body without a NUL is read to its end and no further.
    std::string body = ceph_.ImageBody("rbd/size10g");
    body.pop_back();
    EXPECT_EQ(0, Call(38, body).header.result);
    EXPECT_TRUE(daemon_->Alive());
}

// A wrong key for the same fsid and user is refused at once, and leaves the right key's
// file as it was; an empty keyring text never borrows a keyring an earlier request left.
TEST_F(VelmoraCephTest, AWrongKeyIsRefusedWithoutWaitingForTheTimeOut) {
    CreateImage("wrongkey", "16M");
    // This request makes the daemon write the right key's file, which the rest of the test
    // watches.
    ASSERT_EQ(0, Call(38, ceph_.ImageBody("rbd/wrongkey")).header.result);
    const std::string good = ClientFile(".test.", ".keyring", ceph_.keyring);
    ASSERT_FALSE(good.empty());
    const std::string good_path = daemon_->box.EtcDir() + "/lan_free_ceph/" + good;
    struct stat before;
    ASSERT_EQ(0, stat(good_path.c_str(), &before));

    // A newly generated key has the right form but is not the one the cluster knows for this user.
    zvtest::CommandResult key = zvtest::RunArgv({"ceph-authtool", "--gen-print-key"});
    ASSERT_EQ(0, key.exit_code);
    // The tool's output is cut at its line feed to fit into the keyring text. The second, empty
    // text would succeed if the daemon fell back on the file already in its folder.
    for (const std::string& keyring :
         {"[client.test]\n\tkey = " + key.out.substr(0, key.out.find('\n')) + "\n", std::string()}) {
        SCOPED_TRACE(keyring.empty() ? "no keyring" : "wrong key");
        Json::Value access = ceph_.Access();
        access["ceph_keyring"] = keyring;
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(307, Call(38, ceph_.ImageBody("rbd/wrongkey", access)).header.result);
        // A steady clock is not moved by changes of the system time, so the bound measures only
        // the wait.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
    }
    struct stat after;
    ASSERT_EQ(0, stat(good_path.c_str(), &after));
    // A different inode would mean that a new file was renamed over this one; a different
    // modification time would mean that it was rewritten in place.
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
    EXPECT_EQ(ceph_.keyring, zvtest::ReadFile(good_path));
    // The right key works again right after.
    EXPECT_EQ(0, Call(38, ceph_.ImageBody("rbd/wrongkey")).header.result);
}

// A configuration text that names an admin socket, a log file, plugin folders and a hook at
// paths of the test's own: the request works, and nothing at those paths is made, changed or
// removed; the client file written from the text holds none of them.
TEST_F(VelmoraCephTest, APeerConfigurationNamesNoLocalPathOrAction) {
    CreateImage("hostileconf", "16M");
    zvtest::TempDir dir;
    ASSERT_TRUE(zvtest::WriteFile(dir.File("victim.asok"), "a host file\n"));
    ASSERT_TRUE(zvtest::WriteFile(dir.File("victim.log"), "a host log\n"));
    ASSERT_EQ(0, zvtest::RunArgv({"mkdir", dir.File("plugins")}).exit_code);
    // If the hook were run, it would create "ran" in this folder and the second listing would
    // differ.
    ASSERT_TRUE(zvtest::WriteFile(dir.File("hook.sh"), "#!/bin/sh\ntouch " + dir.File("ran") + "\n", 0755));
    // The recursive listing with full times covers changes inside "plugins" as well as new,
    // removed or rewritten files.
    const std::string before = zvtest::RunShell("ls -lR --time-style=full-iso " + dir.Path()).out;
    Json::Value access = ceph_.Access();
    // The settings go into the section of the user that the request connects as, so they would
    // apply to that client if they were kept. "run" and "k" do not exist yet, so creating either
    // would show in the listing.
    access["ceph_config"] = ceph_.conf + "\n[client.test]\nadmin_socket = " + dir.File("victim.asok") +
                            "\nlog_file = " + dir.File("victim.log") + "\nplugin_dir = " + dir.File("plugins") +
                            "\nerasure_code_dir = " + dir.File("plugins") + "\nrun_dir = " + dir.File("run") +
                            "\ncrush_location_hook = " + dir.File("hook.sh") + "\nkeyring = " + dir.File("k") + "\n";
    EXPECT_EQ(0, Call(38, ceph_.ImageBody("rbd/hostileconf", access)).header.result);
    EXPECT_EQ(0, Call(34, ceph_.ImageBody("rbd/hostileconf", access)).header.result);
    EXPECT_EQ(before, zvtest::RunShell("ls -lR --time-style=full-iso " + dir.Path()).out);
    EXPECT_EQ("a host file\n", zvtest::ReadFile(dir.File("victim.asok")));
    EXPECT_EQ("a host log\n", zvtest::ReadFile(dir.File("victim.log")));
    // No content is given, so this finds a name only if there is a single .conf file of the
    // cluster. Since the file name holds a digest, a text that kept the extra settings would add a
    // second file beside one written by an earlier test.
    const std::string conf = ClientFile(".", ".conf");
    ASSERT_FALSE(conf.empty());
    const std::string written = zvtest::ReadFile(daemon_->box.EtcDir() + "/lan_free_ceph/" + conf);
    EXPECT_EQ(std::string::npos, written.find(dir.Path())) << written;
    // The monitor address must survive, so the file is a filtered text and not an empty one.
    EXPECT_NE(std::string::npos, written.find("mon_host")) << written;
}

TEST_F(VelmoraCephTest, ManyConnectionsAtOnce) {
    const int n = 8;
    // The -1 stays in place for a thread that could not connect, so that thread fails the check at
    // the end too.
    std::vector<int> results(n, -1);
    std::vector<std::thread> threads;
    for (int i = 0; i < n; ++i) {
        // The index is captured by value because the loop goes on changing i. The vector keeps its
        // size and each thread writes only its own element, so no lock is needed.
        threads.emplace_back([&, i] {
            Client c;
            if (!c.Connect(daemon_->port)) {
                return;
            }
            for (int k = 0; k < 3; ++k) {
                Ack a = c.Call(38, ceph_.ImageBody("rbd/size10g"));
                if (!a.ok || a.header.result != 0 || a.body.find("10737418240") == std::string::npos) {
                    results[i] = a.header.result;
                    return;
                }
            }
            results[i] = 0;
        });
    }
    for (auto& t : threads) {
        // The results are read only after every thread has ended.
        t.join();
    }
    for (int i = 0; i < n; ++i) {
        EXPECT_EQ(0, results[i]) << i;
    }
}

TEST_F(VelmoraCephTest, ASnapshotNameTooLongForItsSlotFailsTheList) {
    CreateImage("longsnap", "16M");
    // 1100 characters do not fit into the 1024-byte slot that request 34 has for a name.
    const std::string name(1100, 'n');
    zvtest::CommandResult r = CephCluster::Instance()->Rbd({"snap", "create", "rbd/longsnap@" + name});
    if (r.exit_code != 0) {
        GTEST_SKIP() << "rbd refuses such a name: " << r.err;
    }
    Ack a = Call(34, ceph_.ImageBody("rbd/longsnap"));
    EXPECT_EQ(4, a.header.result);
    // The list fails as a whole: no shortened name and no partial list is sent.
    EXPECT_EQ(0u, a.header.body_len);
}

// The service killed while it puts a client file in place, then started again on the same
// folders as a supervisor would: it serves the request as before, and no copy of the file it
// was writing stays behind, in full or in part.
TEST(VelmoraCephRestart, AKillWhileAClientFileIsPutInPlaceLeavesNoCopyBehind) {
    ZV_REQUIRE_CEPH();
    CephCluster* cluster = CephCluster::Instance();
    const std::string conf_text = zvtest::ReadFile(cluster->Conf());
    const std::string keyring_text = zvtest::ReadFile(cluster->Keyring());
    const std::string fsid = ValueOf(conf_text, "fsid");
    ASSERT_FALSE(fsid.empty());
    ASSERT_EQ(0, cluster->Rbd({"create", "--size", "16M", CephCluster::Pool() + "/restart_img"}).exit_code);
    // Builds the names the daemon is expected to give its files, because the hold works on an
    // exact name. The configuration's digest is taken over the parsed settings without "keyring",
    // written out again, while the keyring's is taken over the raw text. Each name uses the first
    // 32 characters of its digest.
    std::vector<ZvCephClientConf::Setting> settings = ZvCephClientConf::Parse(conf_text, "test");
    ZvCephClientConf::Remove(&settings, "keyring");
    const std::string conf_name =
        fsid + "." + ZvCephClientConf::Digest(ZvCephClientConf::Format(settings)).substr(0, 32) + ".conf";
    const std::string keyring_name =
        fsid + ".test." + ZvCephClientConf::Digest(keyring_text).substr(0, 32) + ".keyring";

    Json::Value root(Json::objectValue);
    root["disk_path"] = CephCluster::Pool() + "/restart_img";
    root["ceph_conn_info"]["ceph_username"] = "test";
    root["ceph_conn_info"]["ceph_config"] = conf_text;
    root["ceph_conn_info"]["ceph_keyring"] = keyring_text;
    root["ceph_conn_info"]["ceph_fsid"] = fsid;
    const std::string body = Compact(root) + std::string(1, '\0');
    // The JSON text has 24 characters, and the line feed and the NUL make 26.
    const std::string answer("{\"disk_size\":\"16777216\"}\n\0", 26);

    for (const std::string& held : {conf_name, keyring_name}) {
        SCOPED_TRACE(held);
        Daemon d;
        const std::string marker = d.box.Root() + "/held";
        const std::string dir = d.box.EtcDir() + "/lan_free_ceph";
        {
            // The hold is in force only around this launch, so the daemon started after the kill
            // can rename the same file without stopping. WriteConfig is called apart from Launch
            // so that the second start uses the same configuration and folders.
            zvtest::RenameHold hold(held, marker);
            d.WriteConfig();
            d.Launch();
        }
        ASSERT_TRUE(d.WaitListening(20000)) << d.Err();
        Client first;
        ASSERT_TRUE(first.Connect(d.port));
        // Send does not wait for an answer, and none can come while the daemon is held.
        ASSERT_TRUE(first.Send(38, body));
        // The marker tells that the daemon has reached the rename; a kill before that could come
        // before the copy was written.
        ASSERT_TRUE(zvtest::RenameHold::Reached(marker, 60000)) << d.Log();
        const pid_t old_pid = d.pid;
        ASSERT_EQ(0, kill(old_pid, SIGKILL));
        // A process ended by a signal is reported as 128 plus the signal's number, here 128 + 9 =
        // 137.
        ASSERT_EQ(128 + SIGKILL, d.WaitExit(10000));
        // The kill came with the whole new file written beside its final name.
        EXPECT_NE(0, access((dir + "/" + held).c_str(), F_OK));
        int copies = 0;
        std::istringstream before(zvtest::RunShell("LC_ALL=C ls -A " + dir).out);
        for (std::string name; std::getline(before, name);) {
            // The copy's name is a dot, the final name, a dot and some further text. The compared
            // prefix is therefore two characters longer than the final name.
            copies += name.compare(0, held.size() + 2, "." + held + ".") == 0 ? 1 : 0;
        }
        // Without a leftover here, the clean folder found after the restart would prove nothing.
        ASSERT_EQ(1, copies) << zvtest::RunShell("ls -lA " + dir).out;

        d.Launch();
        ASSERT_TRUE(d.WaitListening(20000)) << d.Err();
        // c_str() ends the text at the first NUL, so what follows one in the pid file is not
        // compared.
        EXPECT_EQ(std::to_string(d.pid), zvtest::ReadFile(d.box.RunDir() + "/velmora.pid").c_str());
        Client again;
        ASSERT_TRUE(again.Connect(d.port));
        Ack a = again.Call(38, body);
        EXPECT_EQ(0, a.header.result);
        EXPECT_EQ(answer, a.body);

        struct stat st;
        ASSERT_EQ(0, stat(dir.c_str(), &st));
        EXPECT_EQ(0700u, st.st_mode & 0777);
        // The C locale sorts by bytes, which fixes the order of the names in the expected text,
        // and -A would also show a leftover copy, whose name begins with a dot.
        const std::string listing = zvtest::RunShell("LC_ALL=C ls -A " + dir).out;
        EXPECT_EQ(conf_name + "\n" + keyring_name + "\n", listing) << "only the two client files, no copy of either";
        for (const std::string& name : {conf_name, keyring_name}) {
            ASSERT_EQ(0, stat((dir + "/" + name).c_str(), &st)) << name;
            // This wider mask also takes in the set-user-ID, set-group-ID and sticky bits, which
            // must all be clear.
            EXPECT_EQ(0600u, st.st_mode & 07777) << name;
        }
        EXPECT_EQ(keyring_text, zvtest::ReadFile(dir + "/" + keyring_name));
    }
}

}  // namespace
