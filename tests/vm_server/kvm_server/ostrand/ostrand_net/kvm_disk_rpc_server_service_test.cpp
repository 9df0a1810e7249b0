// The service requests through the running daemon: growing a logical volume through the
// recording LVM stand-in on a plain host and on a host with /usr/share/vdsm, file sizes, the
// LUN requests byte for byte and the extra meta request. None of them may touch a disk the
// connection holds open, and bad input leaves the connection serving.

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "../ostrand_test_daemon.h"
#include "support/zv_standin_calls.h"

namespace {

using ostrandtest::Client;
using ostrandtest::Daemon;
using ostrandtest::ExpectAck;
using ostrandtest::OpenRecord;
using ostrandtest::Sh;
using ostrandtest::U64;
using rpctest::Ack;
using Argv = std::vector<std::string>;

// The ULL suffix makes the arithmetic 64 bits wide: 20 * kGiB is 21474836480, more than 32 bits
// hold.
const uint64_t kGiB = 1024ULL * 1024 * 1024;
// The vdsm host's LVM configuration as the tool receives it: the shell took its quotes off.
const char kVdsmConfig[] =
    "devices { preferred_names=[\"^/dev/mapper/\"] ignore_suspended_devices=1 write_cache_state=0 "
    "disable_after_error_count=3 hints=\"none\" obtain_device_list_from_udev=0 filter=[\"a|.*|\"] } "
    "global { locking_type=4 prioritise_write_locks=1 wait_for_locks=1 use_lvmetad=0 } "
    "backup { retain_min=50 retain_days=0 }";
// Sent as conn_info in LUN bodies, good and bad, and then searched for in the logs of both
// daemons, which must not contain it.
const char kSecret[] = "AQBsecretKeyringForTheLunTests==";

// The 24 bytes of an answer header.
std::string Header(int opcode, int result, uint64_t body_len) {
    // Bytes 8 to 11 are not set below, so a comparison with this header also demands zeros there.
    std::string h(24, '\0');
    zv_wire::PutU32(&h[0], 2);
    zv_wire::PutU32(&h[4], static_cast<uint32_t>(opcode));
    zv_wire::PutU32(&h[12], static_cast<uint32_t>(result));
    zv_wire::PutU64(&h[16], body_len);
    return h;
}

// A path field of 1024 bytes and a 64-bit size, 1032 bytes in all; the short body case cuts off
// the last one.
std::string LvBody(const std::string& path, uint64_t size) { return rpctest::Field(path, 1024) + U64(size); }

std::string LunJson(const std::string& members) { return "{" + members + "}"; }
// Ends right after the colon of storage_type, so a test appends the value it wants, quoted or not,
// and any further members.
const std::string kLunMembers =
    std::string("\"lun_name\":\"lun-7\",\"conn_info\":\"") + kSecret + "\",\"storage_type\":";

// One daemon with the LVM stand-in over /usr/sbin/lvm, with or without /usr/share/vdsm.
struct Host {
    explicit Host(bool vdsm) {
        // Set before the daemon starts, because a process takes over the environment as it is at
        // its start. The second host overwrites the variable when the first daemon is already
        // running with its own directory.
        setenv("LVM_STANDIN_DIR", lvm.Path().c_str(), 1);
        // The LVM commands are names for the one lvm program, so replacing that file catches both
        // lvscan and lvextend.
        daemon.box.AddBind(std::string(ZV_TEST_SUPPORT_DIR) + "/lvm_standin.py", "/usr/sbin/lvm");
        if (vdsm) {
            // An empty directory is enough: its presence is what sets the vdsm host apart from the
            // plain one.
            Sh("mkdir " + daemon.box.AddOverlay("/usr/share") + "/vdsm");
        }
        // A constructor cannot use ASSERT, so the outcome is kept for the suite's set-up to check.
        started = daemon.Start();
    }
    // A fresh stand-in: one volume, no calls, no scripted exits.
    void Reset() {
        // The .rc files hold the scripted exit codes; one left behind would make the tool fail in
        // the next case too. With -f, files that do not exist yet are no error.
        zvtest::RunShell("rm -f " + lvm.File("calls") + " " + lvm.Path() + "/*.rc " + lvm.Path() + "/*.count");
        zvtest::WriteFile(lvm.File("state.json"), R"([{"vg":"vg0","name":"lv1","size":"10.00 GiB","active":true}])");
    }
    std::vector<Argv> Calls() {
        std::vector<Argv> calls = zvtest::ReadStandinCalls(lvm.File("calls"));
        for (Argv& argv : calls) {
            // Reduces a path such as /usr/sbin/lvscan to lvscan. Without a slash rfind gives npos,
            // and npos + 1 wraps to 0, so the name stays whole.
            argv[0] = argv[0].substr(argv[0].rfind('/') + 1);
        }
        return calls;
    }

    // Declared before the daemon and therefore destroyed after it: the directory outlives the
    // process that uses it.
    zvtest::TempDir lvm;
    Daemon daemon;
    bool started = false;
};

// Two daemons serve the whole suite, one per kind of host, and the tests share their logs and the
// files in files_. The common pattern is to take a view of an open disk, send service requests on
// the same connection, and compare the view again.
class KvmDiskRpcServerServiceTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        files_ = new zvtest::TempDir();
        // The size tests rely on sized being exactly 12345 bytes and on empty having none.
        Sh("cd " + files_->Path() + " && qemu-img create -q -f qcow2 disk.qcow2 4M"
           " && qemu-io -c 'write -P 3 1M 64k' disk.qcow2 >/dev/null && head -c 12345 /dev/urandom > sized"
           " && : > empty");
        plain_ = new Host(false);
        vdsm_ = new Host(true);
        ASSERT_TRUE(plain_->started) << plain_->daemon.Err();
        ASSERT_TRUE(vdsm_->started) << vdsm_->daemon.Err();
    }
    static void TearDownTestSuite() {
        // The daemons go before the directory whose files they were asked to open. Deleting a null
        // pointer does nothing, so this also holds when set-up stopped early.
        delete plain_;
        delete vdsm_;
        delete files_;
        plain_ = vdsm_ = nullptr;
        files_ = nullptr;
    }

    static void Connect(Host* host, Client* c) { ASSERT_TRUE(c->Connect(host->daemon.port)); }

    // Opens the test disk on the connection; the header and bitmap it answers then.
    static std::string OpenDisk(Client* c) {
        // Apart from the path, the record keeps its defaults.
        OpenRecord r;
        r.disk_identity = files_->File("disk.qcow2");
        ExpectAck(c->Call(1, r.Body()), 1, 0);
        return DiskView(c);
    }
    // What the open disk answers: request 4's and request 5's bodies.
    static std::string DiskView(Client* c) {
        Ack header = c->Call(4);
        Ack bitmap = c->Call(5);
        EXPECT_TRUE(header.ok && bitmap.ok);
        EXPECT_EQ(0, header.header.result);
        EXPECT_EQ(0, bitmap.header.result);
        // Joined into one string, so that a single comparison notices a change in either answer.
        return header.body + bitmap.body;
    }

    // Sends a request and reads exactly the bytes expected of its answer.
    static void ExpectBytes(Client* c, uint32_t opcode, const std::string& body, const std::string& answer) {
        ASSERT_TRUE(c->Send(opcode, body));
        std::string got;
        // Bytes beyond the expected length are not read here. They would stay in the stream and
        // spoil the next answer, or show up in the silence checks that end the tests.
        ASSERT_TRUE(c->peer.ReadExact(answer.size(), &got));
        EXPECT_EQ(answer, got);
    }

    static zvtest::TempDir* files_;
    static Host* plain_;
    static Host* vdsm_;
};

zvtest::TempDir* KvmDiskRpcServerServiceTest::files_ = nullptr;
Host* KvmDiskRpcServerServiceTest::plain_ = nullptr;
Host* KvmDiskRpcServerServiceTest::vdsm_ = nullptr;

TEST_F(KvmDiskRpcServerServiceTest, GrowingAVolumeRunsTheToolsOfTheHost) {
    // The tool gets the size in plain bytes with the unit B, here 21474836480B.
    const std::string grown = std::to_string(20 * kGiB) + "B";
    const std::string one = std::to_string(kGiB) + "B";
    struct Case {
        const char* name;
        Host* host;
        std::string body;
        std::string failing_tool;  // scripted to exit 5
        int result;
        // The exact command lines in order; an empty list means that no tool may run.
        std::vector<Argv> calls;
    };
    // Result 1 stands for a resize that failed and 4 for a body turned down before any tool runs.
    // Size 0 lies between: the cache refresh still happens, but no lvextend follows. Paths
    // starting with a dash are refused because the tool would read them as options, while shell
    // characters pass through unchanged as one argument.
    const std::vector<Case> cases = {
        {"plain host: cache refresh, then the resize", plain_, LvBody("/dev/vg0/lv1", 20 * kGiB), "", 0,
         {{"lvscan", "--cache"}, {"lvextend", "-L", grown, "/dev/vg0/lv1"}}},
        {"vdsm host: the resize with its configuration, no cache refresh", vdsm_, LvBody("/dev/vg0/lv1", 20 * kGiB),
         "", 0, {{"lvextend", "-L", grown, "/dev/vg0/lv1", "--config", kVdsmConfig}}},
        {"volume named by group and name", plain_, LvBody("vg0/lv1", kGiB), "", 0,
         {{"lvscan", "--cache"}, {"lvextend", "-L", one, "vg0/lv1"}}},
        {"a failed cache refresh is no failure", plain_, LvBody("/dev/vg0/lv1", kGiB), "lvscan", 0,
         {{"lvscan", "--cache"}, {"lvextend", "-L", one, "/dev/vg0/lv1"}}},
        {"resize fails", plain_, LvBody("/dev/vg0/lv1", kGiB), "lvextend", 1,
         {{"lvscan", "--cache"}, {"lvextend", "-L", one, "/dev/vg0/lv1"}}},
        {"resize fails on the vdsm host", vdsm_, LvBody("/dev/vg0/lv1", kGiB), "lvextend", 1,
         {{"lvextend", "-L", one, "/dev/vg0/lv1", "--config", kVdsmConfig}}},
        {"no such volume", plain_, LvBody("/dev/vg0/nope", kGiB), "", 1,
         {{"lvscan", "--cache"}, {"lvextend", "-L", one, "/dev/vg0/nope"}}},
        {"shell text stays one argument", vdsm_, LvBody("/dev/vg0/it's $(touch x);`id`", kGiB), "", 1,
         {{"lvextend", "-L", one, "/dev/vg0/it's $(touch x);`id`", "--config", kVdsmConfig}}},
        {"a path without NUL is its 1024 bytes", plain_, std::string(1024, 'v') + U64(kGiB), "", 1,
         {{"lvscan", "--cache"}, {"lvextend", "-L", one, std::string(1024, 'v')}}},
        {"size 0 is refused by the resize", plain_, LvBody("/dev/vg0/lv1", 0), "", 1, {{"lvscan", "--cache"}}},
        {"no body", plain_, "", "", 4, {}},
        {"short body", vdsm_, LvBody("/dev/vg0/lv1", kGiB).substr(0, 1031), "", 4, {}},
        {"empty path", plain_, LvBody("", kGiB), "", 4, {}},
        {"option-like path", plain_, LvBody("-ay", kGiB), "", 4, {}},
        {"option-like path on the vdsm host", vdsm_, LvBody("--config=x", kGiB), "", 4, {}},
    };
    // Each host's connection holds a disk open throughout.
    Client plain_client;
    Client vdsm_client;
    Connect(plain_, &plain_client);
    Connect(vdsm_, &vdsm_client);
    // Taken before the first resize and compared after the last, so a change to the open disk by
    // any case in between is noticed.
    const std::string plain_view = OpenDisk(&plain_client);
    const std::string vdsm_view = OpenDisk(&vdsm_client);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the recorded calls and exit codes of the case before, so the comparison below
        // sees this case alone.
        c.host->Reset();
        if (!c.failing_tool.empty()) {
            // The tool then exits with 5, yet the expected answer is 1 for lvextend and 0 for
            // lvscan: its exit code is not passed on to the client.
            ASSERT_TRUE(zvtest::WriteFile(c.host->lvm.File(c.failing_tool + ".rc"), "5"));
        }
        Client* client = c.host == plain_ ? &plain_client : &vdsm_client;
        ExpectAck(client->Call(30, c.body), 30, c.result);
        // Compares order and arguments too, so an extra, missing or reordered call fails.
        EXPECT_EQ(c.calls, c.host->Calls());
    }
    EXPECT_EQ(plain_view, DiskView(&plain_client));
    EXPECT_EQ(vdsm_view, DiskView(&vdsm_client));
    const std::string log = plain_->daemon.Log();
    EXPECT_NE(std::string::npos, log.find("change lv size error")) << log;
    EXPECT_NE(std::string::npos, log.find("lv path invalid, lv_path: -ay")) << log;
    ExpectAck(plain_client.Call(3), 3, 0);
    ExpectAck(vdsm_client.Call(3), 3, 0);
}

TEST_F(KvmDiskRpcServerServiceTest, FileSizeIsTheFilesOrAllOnes) {
    const std::string sized = files_->File("sized");
    struct Case {
        const char* name;
        std::string body;
        // Signed, so that -1 can stand for no size; cast to 64 unsigned bits it goes over the wire
        // as eight bytes of 0xFF.
        int64_t size;
    };
    // The path ends at the first NUL or, without one, at the end of the body.
    const std::vector<Case> cases = {
        {"path and NUL", sized + std::string(1, '\0'), 12345},
        {"path to the body's end", sized, 12345},
        {"bytes after the NUL are not read", sized + std::string(1, '\0') + "/etc", 12345},
        {"empty file", files_->File("empty"), 0},
        {"an image", files_->File("disk.qcow2"), static_cast<int64_t>(zvtest::ReadFile(files_->File("disk.qcow2")).size())},
        {"missing path", files_->File("missing"), -1},
        {"empty path", std::string(1, '\0'), -1},
    };
    for (bool with_disk : {false, true}) {
        SCOPED_TRACE(with_disk ? "beside an open disk" : "no disk open");
        Client c;
        Connect(plain_, &c);
        const std::string view = with_disk ? OpenDisk(&c) : std::string();
        for (const Case& k : cases) {
            SCOPED_TRACE(k.name);
            // A missing file is still a successful request: the result in the header is 0 and the
            // failure shows in the size.
            ExpectBytes(&c, 31, k.body, Header(31, 0, 8) + U64(static_cast<uint64_t>(k.size)));
        }
        // A body without any bytes is an error, code 4 and no size, unlike the body of a single
        // NUL above, which is an empty path and gets size -1.
        ExpectBytes(&c, 31, "", Header(31, 4, 0));
        if (with_disk) {
            EXPECT_EQ(view, DiskView(&c));
        }
        // Catches surplus bytes behind the last answer, which the exact reads would leave unseen.
        EXPECT_TRUE(c.peer.SilentFor(200));
    }
}

TEST_F(KvmDiskRpcServerServiceTest, LunRequestsAnswerByteForByte) {
    // The JSON text has 16 characters; with the newline and the closing NUL that makes the 18 in
    // the header. The NUL is added as a string of its own because a literal would end at it.
    const std::string map_answer = Header(33, 0, 18) + "{\"disk_path\":\"\"}\n" + std::string(1, '\0');
    ASSERT_EQ(42u, map_answer.size());
    const std::string unmap_answer = Header(34, 0, 0);
    // storage_type may be a number, text, a boolean or null, and the answer stays the same.
    // Further members are allowed, so is white space around the document, and text behind a NUL is
    // not read.
    const std::vector<std::string> bodies = {
        LunJson(kLunMembers + "1"),
        LunJson(kLunMembers + "\"14\""),
        LunJson(kLunMembers + "true,\"extra\":{\"a\":[1]}"),
        LunJson(kLunMembers + "null") + std::string(1, '\0') + "not read",
        "\n  " + LunJson(kLunMembers + "  2 ") + "\n",
    };
    for (bool with_disk : {false, true}) {
        SCOPED_TRACE(with_disk ? "beside an open disk" : "a connection that never opened a disk");
        Client c;
        Connect(vdsm_, &c);
        const std::string view = with_disk ? OpenDisk(&c) : std::string();
        for (const std::string& body : bodies) {
            SCOPED_TRACE(body);
            ExpectBytes(&c, 33, body, map_answer);
            ExpectBytes(&c, 34, body, unmap_answer);
        }
        if (with_disk) {
            EXPECT_EQ(view, DiskView(&c));
            ExpectAck(c.Call(3), 3, 0);
        } else {
            // The code for a query without an open disk: the LUN requests before it have not
            // opened one.
            ExpectAck(c.Call(4), 4, 3668);
        }
        EXPECT_TRUE(c.peer.SilentFor(200));
    }
}

TEST_F(KvmDiskRpcServerServiceTest, BadLunBodiesGetTheGettersCode) {
    const std::string secret = std::string("\"conn_info\":\"") + kSecret + "\"";
    struct Case {
        const char* name;
        std::string body;
        int result;
    };
    // The codes tell the stages apart: 25 when the text is no JSON, 28 when a member is missing,
    // 119 when a value or the document has the wrong type, and 4 for no body or a NUL inside a
    // text. The body cut at 40 characters ends within the conn_info text, 7 characters into the
    // key.
    const std::vector<Case> cases = {
        {"no body", "", 4},
        {"no JSON", "lun_name=a " + secret, 25},
        {"cut short", LunJson(kLunMembers + "1").substr(0, 40), 25},
        {"NUL first", std::string(1, '\0') + LunJson(kLunMembers + "1"), 25},
        {"no lun_name", LunJson(secret + ",\"storage_type\":1"), 28},
        {"no conn_info", "{\"lun_name\":\"l\",\"storage_type\":1}", 28},
        {"no storage_type", LunJson("\"lun_name\":\"l\"," + secret), 28},
        {"null document", "null", 28},
        {"lun_name an object", LunJson("\"lun_name\":{\"a\":1}," + secret + ",\"storage_type\":1"), 119},
        {"storage_type an array", LunJson(kLunMembers + "[1]"), 119},
        {"conn_info an object", "{\"lun_name\":\"l\",\"conn_info\":{\"key\":\"" + std::string(kSecret) +
                                    "\"},\"storage_type\":1}", 119},
        {"an array document", "[" + LunJson(kLunMembers + "1") + "]", 119},
        // A C call would see the text cut at the NUL.
        {"lun_name holding a NUL", LunJson("\"lun_name\":\"lun-7\\u0000x\"," + secret + ",\"storage_type\":1"), 4},
        {"conn_info holding a NUL", LunJson("\"lun_name\":\"l\",\"conn_info\":\"k\\u0000x\",\"storage_type\":1"), 4},
    };
    Client c;
    Connect(plain_, &c);
    const std::string view = OpenDisk(&c);
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // Both requests get the same body and must agree on the code.
        ExpectAck(c.Call(33, k.body), 33, k.result);
        ExpectAck(c.Call(34, k.body), 34, k.result);
    }
    EXPECT_EQ(view, DiskView(&c));
    const std::string log = plain_->daemon.Log();
    EXPECT_NE(std::string::npos, log.find("parse lun map message error")) << log;
    EXPECT_NE(std::string::npos, log.find("parse lun unmap message error")) << log;
    // Several of the refused bodies carried the key, so a message quoting its input would show up
    // here.
    EXPECT_EQ(std::string::npos, log.find(kSecret)) << log;
    // The well-formed LUN requests of the suite go to the vdsm daemon, so its log is searched as
    // well.
    EXPECT_EQ(std::string::npos, vdsm_->daemon.Log().find(kSecret));
    ExpectAck(c.Call(3), 3, 0);
}

TEST_F(KvmDiskRpcServerServiceTest, ExtraMetaIsNotSupportedAndAnEmptyBodyUnanswered) {
    Client c;
    Connect(plain_, &c);
    const std::string view = OpenDisk(&c);
    // The code does not depend on the content: one byte, 4096 zeros and a control character get
    // the same answer.
    ExpectAck(c.Call(50, "x"), 50, 3674);
    ExpectAck(c.Call(50, std::string(4096, '\0')), 50, 3674);
    // Sent without waiting for an answer, since none is expected; the silence check takes the
    // place of the read.
    ASSERT_TRUE(c.Send(50, ""));
    EXPECT_TRUE(c.peer.SilentFor(300));
    // Still serving, the disk as it was.
    ExpectAck(c.Call(50, "\x01"), 50, 3674);
    EXPECT_EQ(view, DiskView(&c));
    ExpectAck(c.Call(3), 3, 0);
}

}  // namespace
