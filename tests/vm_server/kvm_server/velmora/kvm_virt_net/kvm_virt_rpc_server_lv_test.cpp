// Requests 39 and 40 against the recording LVM stand-in, bound over /usr/sbin/lvm in the
// daemon's mount namespace: what each request runs, answers and leaves behind.

#include <gtest/gtest.h>
#include <json/json.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "../velmora_test_daemon.h"
#include "support/zv_standin_calls.h"

namespace {

using rpctest::Ack;
using rpctest::Field;
using rpctest::Le32;
using velmoratest::Client;
using velmoratest::Daemon;
using Argv = std::vector<std::string>;

const int kToolExit5 = 1;  // an LVM tool that exits with 5: the shell layer maps it to 1

struct Lv {
    std::string vg;
    bool active = false;
    int open = 0;
    std::string origin;
};

std::string CreateBody(const std::vector<std::pair<std::string, std::string>>& items) {
    std::string b = Le32(0x5a5a5a5a) + Le32(static_cast<int32_t>(items.size()));
    for (const auto& it : items) {
        b += Field(it.first, 128) + Field(it.second, 128);
    }
    return b;
}

std::string DeleteBody(const std::vector<std::string>& names) {
    std::string b = Le32(0x5a5a5a5a) + Le32(static_cast<int32_t>(names.size()));
    for (const auto& n : names) {
        b += Field(n, 128);
    }
    return b;
}

class VelmoraLvTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new zvtest::TempDir();
        setenv("LVM_STANDIN_DIR", dir_->Path().c_str(), 1);
        daemon_ = new Daemon();
        daemon_->box.AddBind(std::string(ZV_TEST_SUPPORT_DIR) + "/lvm_standin.py", "/usr/sbin/lvm");
        ASSERT_TRUE(daemon_->Start()) << daemon_->Err();
    }
    static void TearDownTestSuite() {
        delete daemon_;
        daemon_ = nullptr;
        delete dir_;
        dir_ = nullptr;
    }
    void SetUp() override {
        Reset();
        ASSERT_TRUE(client_.Connect(daemon_->port));
    }
    // A fresh stand-in: three volumes, no calls, no scripted exits.
    void Reset() {
        ClearCalls();
        SetState(R"([{"vg":"vg0","name":"lv1","size":"10.00 GiB","active":true,"open":0},
                     {"vg":"vg0","name":"lv2","size":"10.00 GiB","active":false},
                     {"vg":"vg0","name":"lv3","size":"10.00 GiB","active":true,"open":1}])");
    }

    void ClearCalls() {
        zvtest::RunShell("rm -f " + dir_->Path() + "/calls " + dir_->Path() + "/*.rc " + dir_->Path() + "/*.count " +
                         dir_->Path() + "/*.pause " + dir_->Path() + "/*.paused");
    }
    void SetState(const std::string& json) { ASSERT_TRUE(zvtest::WriteFile(dir_->File("state.json"), json)); }
    // Holds the tool's next runs with exactly this argument until Release (lvm_standin.py).
    void Pause(const std::string& tool, const std::string& arg) {
        ASSERT_TRUE(zvtest::WriteFile(dir_->File(tool + ".pause"), arg));
    }
    bool Paused(const std::string& tool) {
        return rpctest::WaitFor([&] { return access(dir_->File(tool + ".paused").c_str(), F_OK) == 0; }, 60000);
    }
    void Release(const std::string& tool) { unlink(dir_->File(tool + ".pause").c_str()); }
    void ForceExit(const std::string& tool, const std::string& codes) {
        ASSERT_TRUE(zvtest::WriteFile(dir_->File(tool + ".rc"), codes));
    }
    std::map<std::string, Lv> State() {
        std::map<std::string, Lv> lvs;
        Json::Value v;
        std::istringstream in(zvtest::ReadFile(dir_->File("state.json")));
        Json::CharReaderBuilder builder;
        std::string errs;
        EXPECT_TRUE(Json::parseFromStream(builder, in, &v, &errs));
        for (const auto& e : v) {
            Lv lv;
            lv.vg = e["vg"].asString();
            lv.active = e["active"].asBool();
            lv.open = e.get("open", 0).asInt();
            lv.origin = e.get("origin", "").asString();
            lvs[e["name"].asString()] = lv;
        }
        return lvs;
    }
    std::vector<Argv> Calls() {
        std::vector<Argv> calls = zvtest::ReadStandinCalls(dir_->File("calls"));
        for (Argv& argv : calls) {
            argv[0] = argv[0].substr(argv[0].rfind('/') + 1);
        }
        return calls;
    }
    // The calls of one tool.
    std::vector<Argv> CallsOf(const std::string& tool) {
        std::vector<Argv> out;
        for (const Argv& a : Calls()) {
            if (a[0] == tool) {
                out.push_back(a);
            }
        }
        return out;
    }
    // True when no argument of any call holds the text.
    bool NeverNamed(const std::string& text) {
        for (const Argv& a : Calls()) {
            for (const std::string& arg : a) {
                if (arg.find(text) != std::string::npos) {
                    return false;
                }
            }
        }
        return true;
    }
    Ack Call(int opcode, const std::string& body) { return client_.Call(opcode, body); }
    void ExpectAnswer(int opcode, const std::string& body, int result) {
        Ack a = Call(opcode, body);
        ASSERT_TRUE(a.ok);
        EXPECT_EQ(2, a.header.type);
        EXPECT_EQ(opcode, a.header.opcode);
        EXPECT_EQ(result, a.header.result) << daemon_->Log();
        EXPECT_EQ(0u, a.header.body_len);
    }

    static zvtest::TempDir* dir_;
    static Daemon* daemon_;
    Client client_;
};

zvtest::TempDir* VelmoraLvTest::dir_ = nullptr;
Daemon* VelmoraLvTest::daemon_ = nullptr;

TEST_F(VelmoraLvTest, BodiesAndNamesAreCheckedBeforeAnyLvmCommand) {
    auto with_count = [](uint32_t count, const std::string& rest) {
        return Le32(0) + Le32(static_cast<int32_t>(count)) + rest;
    };
    struct Case {
        const char* name;
        int opcode;
        std::string body;
        int result;
    } cases[] = {
        {"39 count 0", 39, with_count(0, ""), 0},
        {"40 count 0", 40, with_count(0, ""), 0},
        {"39 no body", 39, "", 4},
        {"40 seven bytes", 40, std::string(7, '\0'), 4},
        {"39 count 2^24", 39, with_count(1u << 24, Field("lv1", 256)), 4},
        {"39 count 2^31", 39, with_count(1u << 31, Field("lv1", 256)), 4},
        {"39 count 2^32-1", 39, with_count(0xffffffffu, Field("lv1", 256)), 4},
        {"40 count 2^32-1", 40, with_count(0xffffffffu, Field("s", 128)), 4},
        {"40 count 2 with one name", 40, with_count(2, Field("s", 128)), 4},
        {"39 option-like snapshot", 39, CreateBody({{"lv1", "-rf"}}), 4},
        {"39 blank in name", 39, CreateBody({{"lv1", "s1"}, {"lv 2", "s2"}}), 4},
        {"39 empty name", 39, CreateBody({{"lv1", ""}}), 4},
        {"40 shell text", 40, DeleteBody({"ok", "x;reboot"}), 4},
        {"40 quote", 40, DeleteBody({"a'b"}), 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ExpectAnswer(c.opcode, c.body, c.result);
    }
    EXPECT_TRUE(Calls().empty());
    EXPECT_EQ(3u, State().size());
    EXPECT_TRUE(daemon_->Alive());
}

TEST_F(VelmoraLvTest, CreateMakesReadOnlySnapshotsAndActivatesAnInactiveOrigin) {
    ExpectAnswer(39, CreateBody({{"lv1", "s1"}, {"lv2", "s2"}}), 0);
    auto lvs = State();
    ASSERT_EQ(5u, lvs.size());
    EXPECT_EQ("lv1", lvs["s1"].origin);
    EXPECT_EQ("lv2", lvs["s2"].origin);
    EXPECT_TRUE(lvs["lv2"].active) << "the inactive origin is activated and left active";
    auto creates = CallsOf("lvcreate");
    ASSERT_EQ(2u, creates.size());
    EXPECT_EQ((Argv{"lvcreate", "-L", "10.00GiB", "-n", "s2", "-s", "-p", "r", "/dev/vg0/lv2"}), creates[1]);
    EXPECT_TRUE(CallsOf("lvremove").empty());
}

TEST_F(VelmoraLvTest, AFailedItemUndoesWhatTheRequestMade) {
    struct Case {
        const char* name;
        std::function<void()> fault;
        std::vector<std::pair<std::string, std::string>> items;
        int result;
        std::vector<std::string> removed;  // snapshots made and removed again
        std::string untouched;             // the item after the failure
    };
    const std::vector<Case> cases = {
        {"second of three not created", [this] { ForceExit("lvcreate", "0\n5\n"); },
         {{"lv1", "s1"}, {"lv3", "s3"}, {"lv2", "s2"}}, kToolExit5, {"s1"}, "s2"},
        {"first item not found", [] {}, {{"nope", "s1"}, {"lv1", "s2"}}, 1, {}, "s2"},
        {"origin of the second not found", [this] { ForceExit("lvs", "0\n5\n"); },
         {{"lv1", "s1"}, {"lv3", "s3"}, {"lv2", "s2"}}, kToolExit5, {"s1", "s3"}, "s2"},
        {"an origin the request activated", [this] { ForceExit("lvcreate", "0\n5\n"); },
         {{"lv2", "s2"}, {"lv1", "s1"}, {"lv3", "s3"}}, kToolExit5, {"s2"}, "s3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Reset();
        c.fault();
        ExpectAnswer(39, CreateBody(c.items), c.result);
        auto lvs = State();
        EXPECT_EQ(3u, lvs.size()) << "no snapshot is left";
        EXPECT_EQ(c.removed.size(), CallsOf("lvremove").size());
        EXPECT_TRUE(NeverNamed(c.untouched)) << "the item after the failure is never touched";
        // The host is left as it was: lv1 was active and stays so, lv3 is open and stays
        // active, lv2 was inactive and is inactive again when the request activated it.
        EXPECT_TRUE(lvs["lv1"].active);
        EXPECT_TRUE(lvs["lv3"].active);
        EXPECT_FALSE(lvs["lv2"].active);
    }
}

TEST_F(VelmoraLvTest, DeleteRemovesOnlySnapshotsAndRunsNoToolOnAnythingElse) {
    const std::string lvs_json = R"([{"vg":"vg0","name":"disk","size":"10.00 GiB","active":true,"open":0},
        {"vg":"vg0","name":"disk-snap","size":"10.00 GiB","active":true,"open":0,"origin":"disk"},
        {"vg":"vg1","name":"other","size":"1.00 GiB","active":false},
        {"vg":"vg1","name":"disk-snap2","size":"1.00 GiB","active":true,"open":0}])";
    struct Case {
        std::vector<std::string> names;
        int result;
    } cases[] = {
        {{"disk"}, 71},        // a VM's disk: the origin of a snapshot
        {{"other"}, 71},       // a plain LV of another volume group
        {{"disk-snap2"}, 71},  // named like a snapshot, but it has no origin
        {{"missing", "disk", "other"}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.names[0]);
        ClearCalls();
        SetState(lvs_json);
        ExpectAnswer(40, DeleteBody(c.names), c.result);
        auto lvs = State();
        EXPECT_EQ(4u, lvs.size());
        EXPECT_TRUE(lvs["disk"].active);
        EXPECT_FALSE(lvs["other"].active);
        EXPECT_TRUE(CallsOf("lvremove").empty());
        EXPECT_TRUE(CallsOf("lvchange").empty());
    }
    // Beside a refused name a snapshot still goes, and the refusal is answered.
    ClearCalls();
    SetState(lvs_json);
    ExpectAnswer(40, DeleteBody({"disk", "disk-snap"}), 71);
    auto lvs = State();
    EXPECT_EQ(1u, lvs.count("disk"));
    EXPECT_EQ(0u, lvs.count("disk-snap"));
    auto removes = CallsOf("lvremove");
    ASSERT_EQ(1u, removes.size());
    EXPECT_EQ((Argv{"lvremove", "-f", "/dev/vg0/disk-snap"}), removes[0]);
}

TEST_F(VelmoraLvTest, UndoGoesOnPastASnapshotItCannotRemove) {
    ForceExit("lvcreate", "0\n0\n5\n");
    ForceExit("lvremove", "5\n5\n5\n5\n5\n0\n");
    ExpectAnswer(39, CreateBody({{"lv1", "s1"}, {"lv2", "s2"}, {"lv3", "s3"}}), kToolExit5);
    auto lvs = State();
    EXPECT_EQ(1u, lvs.count("s1")) << "five refused removals";
    EXPECT_EQ(0u, lvs.count("s2")) << "removed although s1 could not be";
    EXPECT_EQ(6u, CallsOf("lvremove").size());
    EXPECT_TRUE(lvs["lv1"].active) << "origins stay while a snapshot of the request remains";
}

TEST_F(VelmoraLvTest, DeleteHandlesEveryNameAndAnswersTheFirstFailure) {
    // lv1 is inactive until request 39 activates it for its snapshot s1.
    const std::string snaps = R"([{"vg":"vg0","name":"lv1","size":"10.00 GiB","active":false},
        {"vg":"vg0","name":"lv3","size":"10.00 GiB","active":true,"open":1},
        {"vg":"vg0","name":"s3","size":"10.00 GiB","active":true,"open":0,"origin":"lv3"}])";
    struct Case {
        std::vector<std::string> names;
        int result;
    } cases[] = {
        {{"s1", "s3"}, 0},
        {{"missing", "s1", "s3"}, 1},
        {{"s1", "s3", "missing"}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.names[0] + "," + c.names[1]);
        Reset();
        SetState(snaps);
        ExpectAnswer(39, CreateBody({{"lv1", "s1"}}), 0);
        ASSERT_TRUE(State()["lv1"].active);
        ExpectAnswer(40, DeleteBody(c.names), c.result);
        auto lvs = State();
        EXPECT_EQ(0u, lvs.count("s1"));
        EXPECT_EQ(0u, lvs.count("s3"));
        EXPECT_FALSE(lvs["lv1"].active) << "an unused origin is released";
        EXPECT_TRUE(lvs["lv3"].active) << "an origin in use stays";
    }
}

// An origin that was active before any request of this service, or that the service found
// active when it made the snapshot, is the host's: removing the snapshot leaves it active
// however unused it is. Only the activation a creation made is given back, and only once.
TEST_F(VelmoraLvTest, DeleteReleasesOnlyAnActivationACreationMade) {
    struct Case {
        const char* name;
        std::string state;
        std::string origin;
        bool create;  // the snapshot is made by request 39 first
        bool origin_active_after;
    } cases[] = {
        {"host's active origin, snapshot made elsewhere",
         R"([{"vg":"vgh","name":"host-disk","size":"1.00 GiB","active":true,"open":0},
             {"vg":"vgh","name":"host-snap","size":"1.00 GiB","active":true,"open":0,"origin":"host-disk"}])",
         "host-disk", false, true},
        {"host's active origin, snapshot made here",
         R"([{"vg":"vgh","name":"host-disk","size":"1.00 GiB","active":true,"open":0}])", "host-disk", true, true},
        {"inactive origin activated here", R"([{"vg":"vgh","name":"own-disk","size":"1.00 GiB","active":false}])",
         "own-disk", true, false},
        // Released once above; active again for someone else, it is the host's now.
        {"origin released before, active again",
         R"([{"vg":"vgh","name":"own-disk","size":"1.00 GiB","active":true,"open":0}])", "own-disk", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ClearCalls();
        SetState(c.state);
        if (c.create) {
            ExpectAnswer(39, CreateBody({{c.origin, "host-snap"}}), 0);
        }
        ExpectAnswer(40, DeleteBody({"host-snap"}), 0);
        auto lvs = State();
        EXPECT_EQ(0u, lvs.count("host-snap"));
        EXPECT_EQ(c.origin_active_after, lvs[c.origin].active);
        size_t deactivations = 0;
        for (const Argv& a : CallsOf("lvchange")) {
            for (size_t i = 0; i + 1 < a.size(); ++i) {
                deactivations += a[i] == "-a" && a[i + 1] == "n" ? 1 : 0;
            }
        }
        EXPECT_EQ(c.origin_active_after ? 0u : 2u, deactivations) << "origin, then the removed snapshot's path";
    }
}

TEST_F(VelmoraLvTest, ARemovalThatKeepsFailingIsReported) {
    SetState(R"([{"vg":"vg0","name":"lv1","size":"1.00 GiB","active":true,"open":0},
                 {"vg":"vg0","name":"s1","size":"1.00 GiB","active":true,"open":0,"origin":"lv1"}])");
    ForceExit("lvremove", "5\n");
    ExpectAnswer(40, DeleteBody({"s1"}), kToolExit5);
    EXPECT_EQ(5u, CallsOf("lvremove").size());
    auto lvs = State();
    EXPECT_EQ(1u, lvs.count("s1"));
    EXPECT_TRUE(lvs["lv1"].active);
}

// Another volume group already has an LV of the new snapshot's name, here a snapshot of an
// inactive volume: the request's snapshot is found in its origin's group, nothing of the other
// group is activated, and an undo removes the request's snapshot, not the other.
TEST_F(VelmoraLvTest, ASnapshotIsKnownByItsOriginsVolumeGroup) {
    const std::string lvs_json = R"([{"vg":"vg0","name":"disk","size":"1.00 GiB","active":false},
        {"vg":"vg1","name":"other","size":"1.00 GiB","active":false},
        {"vg":"vg1","name":"s1","size":"1.00 GiB","active":true,"open":0,"origin":"other"}])";
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> items;
        int result;
        bool made;  // vg0/s1 stays
    } cases[] = {
        {"created", {{"disk", "s1"}}, 0, true},
        {"undone", {{"disk", "s1"}, {"missing", "s2"}}, 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ClearCalls();
        SetState(lvs_json);
        ExpectAnswer(39, CreateBody(c.items), c.result);
        std::map<std::string, Lv> lvs;
        for (const auto& e : zvtest::ReadStandinCalls(dir_->File("calls"))) {
            for (const std::string& arg : e) {
                EXPECT_EQ(std::string::npos, arg.find("vg1")) << "a tool ran on the other group";
            }
        }
        Json::Value v;
        Json::Reader reader;
        ASSERT_TRUE(reader.parse(zvtest::ReadFile(dir_->File("state.json")), v));
        for (const auto& e : v) {
            lvs[e["vg"].asString() + "/" + e["name"].asString()] = Lv{e["vg"].asString(), e["active"].asBool(), 0,
                                                                      e.get("origin", "").asString()};
        }
        EXPECT_EQ(c.made, lvs.count("vg0/s1") == 1);
        if (c.made) {
            EXPECT_EQ("disk", lvs["vg0/s1"].origin);
        }
        EXPECT_EQ(c.made, lvs["vg0/disk"].active) << "the origin is activated, and released by the undo";
        ASSERT_EQ(1u, lvs.count("vg1/s1"));
        EXPECT_EQ("other", lvs["vg1/s1"].origin);
        EXPECT_FALSE(lvs["vg1/other"].active);
    }
}

TEST_F(VelmoraLvTest, NamesAreWholeFieldsMatchedExactly) {
    const std::string full_lv(128, 'a');
    const std::string full_snap(128, 'b');
    SetState(R"([{"vg":"vm1","name":"vm1","size":"1.00 GiB","active":true,"open":1},
                 {"vg":"vm1","name":"vm10","size":"1.00 GiB","active":true,"open":1},
                 {"vg":"vm1","name":"vm1-snap","size":"1.00 GiB","active":true,"open":0,"origin":"vm1"},
                 {"vg":"vm1","name":"vm1-snap0","size":"1.00 GiB","active":true,"open":0,"origin":"vm10"},
                 {"vg":"vm1","name":")" + full_lv + R"(","size":"1.00 GiB","active":true,"open":1}])");
    ExpectAnswer(40, DeleteBody({"vm1-snap"}), 0);
    auto lvs = State();
    EXPECT_EQ(0u, lvs.count("vm1-snap"));
    EXPECT_EQ(1u, lvs.count("vm1-snap0"));
    ExpectAnswer(39, CreateBody({{"vm1", "vm1-new"}, {full_lv, full_snap}}), 0);
    lvs = State();
    EXPECT_EQ("vm1", lvs["vm1-new"].origin);
    EXPECT_EQ(full_lv, lvs[full_snap].origin);
    auto creates = CallsOf("lvcreate");
    ASSERT_EQ(2u, creates.size());
    EXPECT_EQ("/dev/vm1/vm1", creates[0].back());
    EXPECT_EQ(full_snap, creates[1][4]);
    EXPECT_EQ("/dev/vm1/" + full_lv, creates[1].back());
}

// Two backups' snapshots of one origin that request 39 found inactive: the origin serves both,
// and the removal of one, or the undo of a request that fails later, leaves it active while the
// other's snapshot is there. It is released with the last snapshot made of it.
TEST_F(VelmoraLvTest, AnOriginStaysActiveWhileAnotherRequestsSnapshotOfItIsLeft) {
    const std::string inactive = R"([{"vg":"vg0","name":"lv1","size":"1.00 GiB","active":true,"open":0},
        {"vg":"vg0","name":"lv2","size":"1.00 GiB","active":false}])";
    Client second;
    ASSERT_TRUE(second.Connect(daemon_->port));
    {
        SCOPED_TRACE("removal");
        ClearCalls();
        SetState(inactive);
        ExpectAnswer(39, CreateBody({{"lv2", "s1"}}), 0);
        Ack made = second.Call(39, CreateBody({{"lv2", "s2"}}));
        ASSERT_TRUE(made.ok);
        ASSERT_EQ(0, made.header.result);
        ExpectAnswer(40, DeleteBody({"s1"}), 0);
        auto lvs = State();
        ASSERT_EQ(1u, lvs.count("s2"));
        EXPECT_TRUE(lvs["lv2"].active) << "the other request's snapshot still needs its origin";
        ExpectAnswer(40, DeleteBody({"s2"}), 0);
        EXPECT_FALSE(State()["lv2"].active) << "released with the last snapshot made of it";
    }

    // The first request activates lv2 and is held at its second item; the other makes its
    // snapshot of lv2 meanwhile; then the first item's snapshot is undone.
    SCOPED_TRACE("undo");
    ClearCalls();
    SetState(inactive);
    Pause("lvcreate", "s9");
    ASSERT_TRUE(client_.Send(39, CreateBody({{"lv2", "s1"}, {"lv1", "s9"}})));
    ASSERT_TRUE(Paused("lvcreate"));
    Ack made = second.Call(39, CreateBody({{"lv2", "s2"}}));
    ASSERT_TRUE(made.ok);
    ASSERT_EQ(0, made.header.result);
    ForceExit("lvcreate", "5\n");
    Release("lvcreate");
    Ack undone = client_.peer.ReadAck();
    ASSERT_TRUE(undone.ok);
    EXPECT_EQ(kToolExit5, undone.header.result);
    auto lvs = State();
    EXPECT_EQ(0u, lvs.count("s1"));
    ASSERT_EQ(1u, lvs.count("s2"));
    EXPECT_TRUE(lvs["lv2"].active) << "the undo leaves the origin of the other's snapshot active";
    ExpectAnswer(40, DeleteBody({"s2"}), 0);
    EXPECT_FALSE(State()["lv2"].active);
}

// A removal's release of an origin is held at its deactivation while another request makes a
// snapshot of that origin: the creation waits for the release and then activates the origin
// again for its snapshot, rather than finding it active and losing it a moment later.
TEST_F(VelmoraLvTest, ACreationDoesNotSlipIntoARemovalsReleaseOfItsOrigin) {
    SetState(R"([{"vg":"vg0","name":"lv2","size":"1.00 GiB","active":false}])");
    ExpectAnswer(39, CreateBody({{"lv2", "s1"}}), 0);
    Pause("lvchange", "n");
    ASSERT_TRUE(client_.Send(40, DeleteBody({"s1"})));
    ASSERT_TRUE(Paused("lvchange"));
    Client second;
    ASSERT_TRUE(second.Connect(daemon_->port));
    ASSERT_TRUE(second.Send(39, CreateBody({{"lv2", "s2"}})));
    // Time for the creation to finish if nothing holds it back; a creation that waits makes
    // the same outcome either way.
    second.peer.SilentFor(3000);
    Release("lvchange");
    Ack removed = client_.peer.ReadAck();
    Ack made = second.peer.ReadAck();
    ASSERT_TRUE(removed.ok);
    ASSERT_TRUE(made.ok);
    EXPECT_EQ(0, removed.header.result);
    EXPECT_EQ(0, made.header.result);
    auto lvs = State();
    EXPECT_EQ(0u, lvs.count("s1"));
    ASSERT_EQ(1u, lvs.count("s2"));
    EXPECT_EQ("lv2", lvs["s2"].origin);
    EXPECT_TRUE(lvs["lv2"].active) << "the new snapshot's origin is active";
    ExpectAnswer(40, DeleteBody({"s2"}), 0);
    EXPECT_FALSE(State()["lv2"].active) << "and its activation is this service's to give back";
}

}  // namespace
