// Raw VServer volumes through the running disk service: the LVM tools are the recording
// stand-in bound over /usr/sbin/lvm, /dev is an overlay in the daemon's namespace, and a volume's
// device node is a link to a sparse file of known bytes.

#include <gtest/gtest.h>
#include <json/json.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "vm_server/kvm_server/ostrand/ostrand_test_daemon.h"
#include "vm_server/kvm_server/ostrand/ostrand_test_opens.h"

namespace {

using ostrandtest::Client;
using ostrandtest::Daemon;
using ostrandtest::OpenRecord;
using ostrandtest::Sh;
using ostrandtest::U32;
using ostrandtest::U64;
using rpctest::Ack;

const uint32_t K = 1024;
// This is 1053576 bytes: 17 clusters of 64K, 258 of 4K or 2 of 1024K, with the last one partial
// each time.
const uint64_t kVolumeSize = 1024 * K + 5000;  // not a multiple of any cluster size

// Builds the request body for clusters 0 to count - 1: the count, the cluster size, then one
// 64-bit index per cluster. The count is narrowed to 32 bits, which is ample for the 258 clusters
// used here at most.
std::string ListBody(uint32_t size, uint64_t count) {
    std::string b = U32(static_cast<uint32_t>(count)) + U32(size);
    for (uint64_t k = 0; k < count; ++k) {
        b += U64(k);
    }
    return b;
}

// Rounds up to a whole number of units; unit must not be zero. For example, Rounded(1053576,
// 65536) is 17 * 65536 = 1114112, and a size that is already a multiple comes back unchanged.
uint64_t Rounded(uint64_t size, uint32_t unit) { return (size + unit - 1) / unit * unit; }

// Each test gets its own LVM state folder and its own daemon. The tests drive the daemon through
// client connections, then judge it from three sides: the replies, the commands logged in "calls",
// and the activation flags in state.json.
class VServerBlockDriverTest : public ::testing::Test {
protected:
    void SetUp() override {
        lvm_ = std::make_unique<zvtest::TempDir>();
        // Both variables are set before the daemon is created and started, so they are already in
        // the environment by then.
        setenv("LVM_STANDIN_DIR", lvm_->Path().c_str(), 1);
        setenv("LVM_STANDIN_DEV_OVERLAY", "1", 1);
        daemon_ = std::make_unique<Daemon>();
        daemon_->box.AddBind(std::string(ZV_TEST_SUPPORT_DIR) + "/lvm_standin.py", "/usr/sbin/lvm");
        zvtest::WriteFile(daemon_->box.Root() + "/overlay_dev", "");
        // One image of random bytes per name, so data read from the wrong volume or the wrong
        // offset would not compare equal. In x-snap.img, 64K clusters 4 and 5 are then overwritten
        // with zeros in place; notrunc keeps the file's length.
        for (const char* name : {"x", "x-snap", "x-snap-old", "y"}) {
            const std::string file = lvm_->File(std::string(name) + ".img");
            Sh("head -c " + std::to_string(kVolumeSize) + " /dev/urandom > " + file);
        }
        // Mostly sparse: a zero cluster in the middle reads like any other.
        Sh("dd if=/dev/zero of=" + lvm_->File("x-snap.img") + " bs=64k seek=4 count=2 conv=notrunc status=none");
        // The entries cover the states an open can meet: active or not, open count 0 or 1, no
        // backing file, and one name in two volume groups. All the "DISK" entries share x.img, so
        // a write to one of them would show in the others.
        State(R"([
          {"vg":"vg0","name":"x-snap-old","size":"1.00 MiB","active":true,"open":0,"file":"OLD","origin":"x"},
          {"vg":"vg0","name":"x-snap","size":"1.00 MiB","active":false,"file":"SNAP","origin":"x"},
          {"vg":"vg0","name":"x","size":"1.00 MiB","active":true,"open":1,"file":"DISK"},
          {"vg":"vg0","name":"present","size":"1.00 MiB","active":true,"open":1,"file":"DISK"},
          {"vg":"vg0","name":"zero-open","size":"1.00 MiB","active":true,"open":0,"file":"DISK"},
          {"vg":"vg0","name":"nofile","size":"1.00 MiB","active":false},
          {"vg":"vg0","name":"twice","size":"1.00 MiB","active":true,"open":0,"file":"DISK"},
          {"vg":"vg1","name":"twice","size":"1.00 MiB","active":true,"open":0,"file":"DISK"}])");
        // A node that is there already.
        const std::string upper = daemon_->box.Root() + "/.dev_upper/vg0";
        // Only "present" has its device link before any open, which is why an open of it is
        // expected to need no activation.
        Sh("mkdir -p " + upper + " && ln -s " + lvm_->File("x.img") + " " + upper + "/present");
        ASSERT_TRUE(daemon_->Start()) << daemon_->Err();
        ASSERT_TRUE(client_.Connect(daemon_->port));
        // Drops whatever was logged during startup, so that the first open of a test is the first
        // thing Calls() returns.
        Sh("rm -f " + lvm_->File("calls"));
    }
    // The daemon goes first, while the folder with its state and images still exists.
    void TearDown() override { daemon_.reset(); }

    // Writes state.json after swapping the placeholders OLD, SNAP and DISK for image paths. A
    // placeholder may occur several times, and json is taken by value because it is edited.
    void State(std::string json) {
        for (const auto& kv : {std::make_pair("OLD", "x-snap-old"), std::make_pair("SNAP", "x-snap"),
                               std::make_pair("DISK", "x")}) {
            // The search includes both quotes, so only a whole string value matches, and the + 2
            // below replaces those quotes too. The path put in is not itself a quoted placeholder,
            // so the loop ends.
            for (size_t at; (at = json.find(std::string("\"") + kv.first + "\"")) != std::string::npos;) {
                json.replace(at, strlen(kv.first) + 2, "\"" + lvm_->File(std::string(kv.second) + ".img") + "\"");
            }
        }
        zvtest::WriteFile(lvm_->File("state.json"), json);
    }
    // The LVM runs since the daemon started, argv[0] by its tool name.
    std::vector<std::string> Calls() const {
        std::vector<std::string> calls;
        std::istringstream in(zvtest::ReadFile(lvm_->File("calls")));
        for (std::string line; std::getline(in, line);) {
            Json::Value v;
            Json::Reader reader;
            EXPECT_TRUE(reader.parse(line, v));
            std::string joined;
            for (const auto& a : v) {
                std::string s = a.asString();
                // Only the first argument loses its folder. An argv of /usr/sbin/lvdisplay and
                // /dev/vg0/x becomes "lvdisplay /dev/vg0/x". With no slash, rfind gives npos, and
                // npos + 1 wraps to 0, which keeps the whole name.
                joined += (joined.empty() ? s.substr(s.rfind('/') + 1) : " " + s);
            }
            calls.push_back(joined);
        }
        return calls;
    }
    // Each volume's activation, by "vg/name".
    std::map<std::string, bool> Active() const {
        std::map<std::string, bool> active;
        Json::Value v;
        Json::Reader reader;
        EXPECT_TRUE(reader.parse(zvtest::ReadFile(lvm_->File("state.json")), v));
        for (const auto& lv : v) {
            active[lv["vg"].asString() + "/" + lv["name"].asString()] = lv["active"].asBool();
        }
        return active;
    }
    // Fills in an open request with 64K clusters. With flag 1 the volume is named by snapshot_name
    // and disk_identity holds a text that must have no effect; with another flag disk_identity
    // names the volume.
    OpenRecord Record(int open_flag, const std::string& name, uint64_t disk_size = kVolumeSize) const {
        OpenRecord r;
        r.hypervisor_type = 23;
        r.storage_type = 2;
        r.disk_type = 3;
        r.open_flag = open_flag;
        r.cluster_size = 64 * K;
        r.disk_size = disk_size;
        if (open_flag == 1) {
            r.disk_identity = "ignored for a backup";
            r.snapshot_name = name;
        } else {
            r.disk_identity = name;
        }
        return r;
    }
    // Flag 2 goes out as request 2, any other flag as request 1, on the fixture's own connection.
    Ack Open(const OpenRecord& r) { return client_.Call(r.open_flag == 2 ? 2 : 1, r.Body()); }

    std::unique_ptr<zvtest::TempDir> lvm_;
    std::unique_ptr<Daemon> daemon_;
    Client client_;
};

TEST_F(VServerBlockDriverTest, ABackupReadsTheSnapshotVolumeWhole) {
    ASSERT_EQ(0, Open(Record(1, "x-snap")).header.result) << daemon_->Log();
    // The bare lvdisplay finds the volume by name. As x-snap is inactive and has no device node,
    // the open then has to activate it.
    EXPECT_EQ(Calls(), (std::vector<std::string>{"lvdisplay", "lvscan --cache", "lvdisplay /dev/vg0/x-snap",
                                                 "lvchange -a y /dev/vg0/x-snap"}));
    const std::string raw = zvtest::ReadFile(lvm_->File("x-snap.img"));

    Ack header = client_.Call(4);
    // The offsets below are those of a qcow2 version 3 header: the cluster size is stored as a
    // power of two, so 16 stands for 64K, and the size field holds the exact byte size, not a
    // rounded one.
    ASSERT_EQ(104u, header.body.size());
    const char* h = header.body.data();
    EXPECT_EQ(0x514649FBu, zv_wire::GetU32(h));
    EXPECT_EQ(3u, zv_wire::GetU32(h + 4));
    EXPECT_EQ(16u, zv_wire::GetU32(h + 20));
    EXPECT_EQ(kVolumeSize, zv_wire::GetU64(h + 24));
    EXPECT_EQ(1u, zv_wire::GetU32(h + 36));  // 17 clusters, 8192 entries per L2 table
    EXPECT_EQ(4u, zv_wire::GetU32(h + 96));
    EXPECT_EQ(104u, zv_wire::GetU32(h + 100));

    // Size 0 stands for the requests that carry no cluster size in the bitmap call and use the 64K
    // given at the open. The other two sizes go through the requests that name their own, and must
    // work although they differ from the open's.
    for (uint32_t size : {0u, 4 * K, 1024 * K}) {
        SCOPED_TRACE(size);
        const uint32_t r = size == 0 ? 64 * K : size;
        Ack bitmap = size == 0 ? client_.Call(5) : client_.Call(37, U32(size));
        ASSERT_EQ(0, bitmap.header.result);
        const uint64_t count = zv_wire::GetU64(bitmap.body.data());
        ASSERT_EQ(Rounded(kVolumeSize, r) / r, count) << "the partial last cluster counts";
        for (uint64_t i = 0; i < count; ++i) {
            // Bits start after 16 bytes and run from the high bit down: cluster 9 is mask 0x40 of
            // byte 17. All must be set, including those of the two zeroed clusters, because a raw
            // volume is backed up whole.
            ASSERT_TRUE(bitmap.body[16 + i / 8] & (0x80 >> (i % 8))) << i;
        }
        Ack data = client_.Call(size == 0 ? 8 : 43, ListBody(r, count));
        ASSERT_EQ(0, data.header.result) << daemon_->Log();
        std::string got;
        // After 8 leading bytes comes one record per cluster: the index at 0, the length at 12 and
        // the data at 16. With 64K clusters the second record starts at 8 + 16 + 65536 = 65560.
        size_t at = 8;
        for (uint64_t i = 0; i < count; ++i) {
            ASSERT_EQ(i, zv_wire::GetU64(data.body.data() + at));
            const uint32_t len = zv_wire::GetU32(data.body.data() + at + 12);
            // The last cluster also comes at full length, although only 5000 of its bytes exist in
            // the volume at 64K.
            ASSERT_EQ(r, len);
            got += data.body.substr(at + 16, len);
            at += 16 + len;
        }
        std::string want = raw;
        // The expected bytes are padded with zeros in the same way, from 1053576 to 1114112 at
        // 64K.
        want.resize(Rounded(kVolumeSize, r), '\0');
        EXPECT_TRUE(got == want) << "the backup differs from the volume";

        Ack digests = client_.Call(size == 0 ? 14 : 36, ListBody(r, count));
        ASSERT_EQ(0, digests.header.result);
        const std::string padded = lvm_->File("padded");
        zvtest::WriteFile(padded, want);
        // Computes the digests independently: split feeds each cluster-sized piece to its own
        // md5sum, and cut keeps the 32 hex digits. The file was padded first, so the last piece is
        // a full cluster, as in the daemon's digest.
        std::string sums = Sh("split -b " + std::to_string(r) + " --filter=md5sum " + padded + " | cut -c1-32");
        std::istringstream in(sums);
        uint64_t i = 0;
        for (std::string line; std::getline(in, line); ++i) {
            // Digest records are 48 bytes long after 8 leading bytes, with the hex text 8 bytes
            // into each. The text for cluster 2 starts at 8 + 96 + 8 = 112.
            EXPECT_EQ(line, digests.body.substr(8 + 48 * i + 8, 32)) << "cluster " << i;
        }
        // Without this, too few lines from the shell would let the loop end early and pass.
        EXPECT_EQ(count, i);
    }
    // A byte range is answered exactly, without padding: these are the volume's last 100 bytes,
    // well inside the partial cluster.
    Ack range = client_.Call(32, U64(kVolumeSize - 100) + U32(100));
    ASSERT_EQ(0, range.header.result);
    EXPECT_TRUE(range.body.substr(8) == raw.substr(kVolumeSize - 100));
    ostrandtest::ExpectByteAndDigestReads(&client_, 64 * K, raw, {0, 7, 16}, 64 * K - 5, 70000);
    // The terminating zero is appended as a character because building a std::string from a
    // literal stops at the first zero and would leave it out.
    EXPECT_EQ(client_.Call(6, std::string("old") + '\0').header.result, 3671);
    EXPECT_EQ(client_.Call(38, U32(4 * K) + U32(0) + std::string("old") + '\0').header.result, 3671);
    ASSERT_EQ(0, client_.Call(3).header.result);
    ASSERT_TRUE(client_.Send(3));  // a second close: the daemon goes on serving
    ASSERT_TRUE(client_.peer.ReadAck().ok);
    // The /dev overlay exists only in the daemon's mount namespace, so the check has to run inside
    // it. A nonzero exit code means that the node is gone.
    EXPECT_TRUE(zvtest::RunShell("nsenter -t " + std::to_string(daemon_->pid) + " -m test -e /dev/vg0/x-snap")
                    .exit_code != 0)
        << "the activation the open made is given back at the close";
    EXPECT_FALSE(Active()["vg0/x-snap"]);
}

// The size reported is the smaller of the requested and the real one. 300K gives 5 clusters of 64K
// and 75 of 4K; 8 MiB is cut to the volume's 1053576 bytes, giving 17 and 258.
TEST_F(VServerBlockDriverTest, TheRequestsDiskSizeBoundsHeaderAndBitmaps) {
    struct Case {
        uint64_t disk_size;
        uint64_t reported;
    };
    for (Case c : {Case{300 * K, 300 * K}, Case{kVolumeSize, kVolumeSize}, Case{8 * 1024 * K, kVolumeSize}}) {
        Client one;
        ASSERT_TRUE(one.Connect(daemon_->port));
        ASSERT_EQ(0, one.Call(1, Record(1, "x-snap", c.disk_size).Body()).header.result);
        Ack header = one.Call(4);
        EXPECT_EQ(c.reported, zv_wire::GetU64(header.body.data() + 24));
        EXPECT_EQ(Rounded(c.reported, 64 * K) / (64 * K), zv_wire::GetU64(one.Call(5).body.data()));
        EXPECT_EQ(Rounded(c.reported, 4 * K) / (4 * K), zv_wire::GetU64(one.Call(37, U32(4 * K)).body.data()));
        // Cluster 10 starts at 640K, beyond a disk size of 300K. The read must still succeed, so
        // the requested size limits what is reported but not what can be read.
        Ack beyond = one.Call(7, U64(10));  // past a small disk_size, inside the volume
        EXPECT_EQ(0, beyond.header.result);
    }
}

// Writes 64K at offset 128K through a recovery open, then looks at the backing image itself, since
// the same connection may not read. The image is checked after the close.
TEST_F(VServerBlockDriverTest, ARecoveryWritesTheDisksOwnVolume) {
    ASSERT_EQ(0, Open(Record(2, "x")).header.result) << daemon_->Log();
    EXPECT_EQ(104u, client_.Call(4).body.size()) << "the header answers on a recovery open";
    const std::string data(64 * K, 'R');
    Ack w = client_.Call(26, U64(128 * K) + U32(0) + U32(static_cast<uint32_t>(data.size())) + data);
    EXPECT_EQ(0, w.header.result);
    EXPECT_EQ(3673, client_.Call(7, U64(0)).header.result) << "no reads on a recovery open";
    EXPECT_EQ(0, client_.Call(3).header.result);
    EXPECT_TRUE(zvtest::ReadFile(lvm_->File("x.img")).substr(128 * K, 64 * K) == data) << "the write landed";
}

TEST_F(VServerBlockDriverTest, ActivationFollowsTheVolumesStateAndIsGivenBackAtTheClose) {
    struct Case {
        std::string name;
        // The commands expected after the bare lvdisplay that each open starts with. They are
        // compared before the close, so a deactivation at the close is not listed.
        std::vector<std::string> lvm_after_lookup;
        bool active_after_close;  // only what this service activated is deactivated again
    };
    // A node that exists needs nothing more. An active volume without a node is activated again if
    // its open count is 1, and deactivated first if the count is 0. An inactive one is simply
    // activated, and it alone ends up inactive after the close.
    const Case cases[] = {
        {"present", {}, true},
        {"x", {"lvscan --cache", "lvdisplay /dev/vg0/x", "lvchange -a y /dev/vg0/x"}, true},
        {"zero-open",
         {"lvscan --cache", "lvdisplay /dev/vg0/zero-open", "lvchange -a n /dev/vg0/zero-open",
          "lvchange -a y /dev/vg0/zero-open"},
         true},
        {"x-snap", {"lvscan --cache", "lvdisplay /dev/vg0/x-snap", "lvchange -a y /dev/vg0/x-snap"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The log is shared by all cases, so it is cleared to leave just the commands of this
        // open.
        Sh("rm -f " + lvm_->File("calls"));
        Client one;
        ASSERT_TRUE(one.Connect(daemon_->port));
        ASSERT_EQ(0, one.Call(1, Record(1, c.name).Body()).header.result) << daemon_->Log();
        std::vector<std::string> want = {"lvdisplay"};
        want.insert(want.end(), c.lvm_after_lookup.begin(), c.lvm_after_lookup.end());
        EXPECT_EQ(Calls(), want);
        EXPECT_TRUE(Active()["vg0/" + c.name]);
        EXPECT_EQ(0, one.Call(3).header.result);
        EXPECT_EQ(c.active_after_close, Active()["vg0/" + c.name]);
    }
}

// The activation belongs to the volume, not to the connection that caused it: the first open
// activates x-snap, yet closing that connection must not take the device from the second.
TEST_F(VServerBlockDriverTest, AVolumeTwoConnectionsOpenStaysActiveUntilTheLastClose) {
    Client one;
    Client two;
    ASSERT_TRUE(one.Connect(daemon_->port));
    ASSERT_TRUE(two.Connect(daemon_->port));
    ASSERT_EQ(0, one.Call(1, Record(1, "x-snap").Body()).header.result) << daemon_->Log();
    ASSERT_EQ(0, two.Call(1, Record(1, "x-snap").Body()).header.result) << daemon_->Log();
    EXPECT_EQ(0, one.Call(3).header.result);
    EXPECT_TRUE(Active()["vg0/x-snap"]) << "the other connection still reads it";
    Ack range = two.Call(32, U64(64 * K) + U32(4096));
    ASSERT_EQ(0, range.header.result) << daemon_->Log();
    // Guards the subtraction below, which would wrap around on a body shorter than 4096 bytes.
    ASSERT_LE(4096u, range.body.size());
    EXPECT_TRUE(range.body.substr(range.body.size() - 4096) ==
                zvtest::ReadFile(lvm_->File("x-snap.img")).substr(64 * K, 4096));
    EXPECT_EQ(0, two.Call(3).header.result);
    EXPECT_FALSE(Active()["vg0/x-snap"]) << "the activation this service made is given back";
}

// Every path out of an open gives back the activation it made: a connection that ends without
// a close, a second open on the same connection, and a recovery open whose device node came up
// but cannot be written (it is a folder).
TEST_F(VServerBlockDriverTest, AnActivationIsGivenBackOnEveryPathOutOfTheOpen) {
    Sh("mkdir " + lvm_->File("folder"));
    // The new entry is appended to the parsed file because the image paths in it are already
    // filled in.
    Json::Value state;
    Json::Reader reader;
    ASSERT_TRUE(reader.parse(zvtest::ReadFile(lvm_->File("state.json")), state));
    Json::Value folder;
    folder["vg"] = "vg0";
    folder["name"] = "folder";
    folder["size"] = "1.00 MiB";
    folder["active"] = false;
    folder["file"] = lvm_->File("folder");
    state.append(folder);
    zvtest::WriteFile(lvm_->File("state.json"), Json::FastWriter().write(state));
    // Taken once the folder entry is in place, so that the comparison at the end covers it too.
    const std::map<std::string, bool> before = Active();
    // Waits up to 100 times 100 ms, about 10 seconds, for the volume to become inactive. A dropped
    // connection has no reply to wait for, so the daemon may still be cleaning up.
    auto settled = [&](const std::string& lv) {
        for (int i = 0; i < 100 && Active()[lv]; ++i) {
            usleep(100 * 1000);
        }
        return !Active()[lv];
    };
    auto node_gone = [&](const std::string& lv) {
        return zvtest::RunShell("nsenter -t " + std::to_string(daemon_->pid) + " -m test -e /dev/" + lv).exit_code != 0;
    };
    {
        SCOPED_TRACE("the connection ends");
        {
            // The inner block destroys the client without a close request, which is what ends the
            // connection.
            Client one;
            ASSERT_TRUE(one.Connect(daemon_->port));
            ASSERT_EQ(0, one.Call(1, Record(1, "x-snap").Body()).header.result) << daemon_->Log();
            EXPECT_TRUE(Active()["vg0/x-snap"]);
        }
        EXPECT_TRUE(settled("vg0/x-snap"));
        EXPECT_TRUE(node_gone("vg0/x-snap"));
    }
    {
        SCOPED_TRACE("another open on the connection");
        Client one;
        ASSERT_TRUE(one.Connect(daemon_->port));
        ASSERT_EQ(0, one.Call(1, Record(1, "x-snap").Body()).header.result) << daemon_->Log();
        ASSERT_EQ(0, one.Call(1, Record(1, "x-snap-old").Body()).header.result) << daemon_->Log();
        // No waiting is needed here: the first volume must already be given back when the second
        // open has answered.
        EXPECT_FALSE(Active()["vg0/x-snap"]) << "the first open's activation went with it";
        EXPECT_TRUE(Active()["vg0/x-snap-old"]) << "active before, it stays";
        EXPECT_EQ(0, one.Call(3).header.result);
    }
    {
        SCOPED_TRACE("the activated node cannot be opened");
        Client one;
        ASSERT_TRUE(one.Connect(daemon_->port));
        Sh("rm -f " + lvm_->File("calls"));
        Ack a = one.Call(2, Record(2, "folder").Body());
        ASSERT_TRUE(a.ok);
        EXPECT_NE(0, a.header.result);
        const std::vector<std::string> calls = Calls();
        // Both commands must be there: the activation shows that the open got as far as the
        // device, and the deactivation that the failure was undone.
        EXPECT_NE(calls.end(), std::find(calls.begin(), calls.end(), "lvchange -a y /dev/vg0/folder"));
        EXPECT_NE(calls.end(), std::find(calls.begin(), calls.end(), "lvchange -a n /dev/vg0/folder"));
        EXPECT_TRUE(node_gone("vg0/folder"));
        EXPECT_EQ(3668, one.Call(4).header.result) << "nothing stays open";
    }
    EXPECT_EQ(before, Active()) << "every volume is as it was";
}

TEST_F(VServerBlockDriverTest, BadOpensAreRefusedAndLeaveNothingOpen) {
    // The baseline for the descriptor count at the end, taken before any refused open.
    const int fds = daemon_->SettledFdCount(1);  // the fixture's client is open
    const std::string canary = daemon_->box.Root() + "/pwned";
    struct Case {
        OpenRecord record;
        int code;
        // Whether the open should get as far as running LVM; false means it is refused on the
        // request alone.
        bool lvm_runs;
    };
    std::vector<Case> cases;
    // Adds one case. Flag 3 is built as a backup record and then changed, so the name stands in
    // both snapshot_name and disk_identity; flags 0 and 5 carry it in disk_identity only.
    auto with = [&](int flag, const std::string& name, uint32_t cluster, int code, bool lvm) {
        OpenRecord r = Record(flag == 3 ? 1 : flag, name);
        r.open_flag = flag;
        r.cluster_size = cluster;
        if (flag != 1) {
            r.disk_identity = name;
        }
        cases.push_back({r, code, lvm});
    };
    with(3, "x", 64 * K, 4, true);
    with(5, "x", 64 * K, 4, false);
    with(0, "x", 64 * K, 4, false);
    with(1, "missing", 64 * K, 1, true);
    // A prefix of x-snap must not match it: names are compared whole.
    with(1, "x-sn", 64 * K, 1, true);
    // The quote would end a quoted shell argument, so if the name reached a shell that way, touch
    // would create the canary file. It must be looked up as a plain name and not found.
    with(1, "x';touch " + canary + ";'", 64 * K, 1, true);
    // A leading dash is refused before LVM runs, and so are the cluster sizes 0, 7 and 3000 below,
    // none of which is a power of two.
    with(1, "-x", 64 * K, 4, false);
    with(1, "x-snap", 0, 4, false);
    with(1, "x-snap", 7, 4, false);
    with(1, "x-snap", 3000, 4, false);
    with(1, "nofile", 64 * K, 95, true);
    // The name exists in both vg0 and vg1, so it does not settle on one volume and gets the same
    // code as a missing name.
    with(1, "twice", 64 * K, 1, true);
    const std::map<std::string, bool> before = Active();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.record.snapshot_name + " / " + c.record.disk_identity);
        Sh("rm -f " + lvm_->File("calls"));
        Client one;
        ASSERT_TRUE(one.Connect(daemon_->port));
        Ack a = one.Call(c.record.open_flag == 2 ? 2 : 1, c.record.Body());
        ASSERT_TRUE(a.ok);
        EXPECT_EQ(c.code, a.header.result);
        EXPECT_EQ(c.lvm_runs, !Calls().empty());
        EXPECT_EQ(3668, one.Call(4).header.result) << "nothing stays open";
        EXPECT_EQ(before, Active()) << "a failed open leaves every volume as it was";
    }
    EXPECT_NE(0, access(canary.c_str(), F_OK));
    EXPECT_EQ(0, client_.Call(1, Record(1, "x-snap").Body()).header.result) << "the daemon serves on";
    EXPECT_EQ(0, client_.Call(3).header.result);
    ASSERT_TRUE(daemon_->WaitReaped(1));
    // The clients of the twelve refused opens are gone by now. One descriptor left behind by each
    // would go far beyond the allowance of one.
    EXPECT_LE(daemon_->OpenFdCount(), fds + 1);
}

}  // namespace
