// The remote-file requests (public opcodes 6 to 11) over loopback on temp files, with md5sum as
// the digest oracle.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "zv_common/vm_server_error.h"
#include "zv_common/zv_log.h"
#include "zv_rpc_test_peer.h"

using rpctest::Ack;
using rpctest::Field;
using rpctest::Handshake;
using rpctest::Le32;
using rpctest::Le64;
using rpctest::Peer;
using rpctest::Request;
using rpctest::Session;

namespace {

// A text field of variable length travels with its NUL, which counts in the body length; the
// string constructor is used because appending "\0" as a literal would add nothing.
std::string Text(const std::string& s) { return s + std::string(1, '\0'); }

// Body of an open request: 1024 bytes of path, 44 of uuid and 4 of mode, 1072 in all. The tests
// below cut or overfill exactly these bounds.
std::string OpenBody(const std::string& path, const std::string& uuid, int32_t mode) {
    return Field(path, 1024) + Field(uuid, 44) + Le32(mode);
}
// Read and write requests share this 56-byte head (40 + 8 + 8). The uuid field is 40 bytes here,
// not the 44 of an open request, and a write appends its data right behind.
std::string IoBody(const std::string& uuid, int64_t offset, int64_t length) {
    return Field(uuid, 40) + Le64(offset) + Le64(length);
}

class FileOps : public ::testing::TestWithParam<std::string> {
protected:
    // A failed ASSERT here makes gtest skip the test body but still run TearDown. The handshake
    // asks for a plain stream with a 20-second time-out, and its answer is consumed so that the
    // next ReadAck belongs to the test's own request.
    void SetUp() override {
        session_.reset(new Session(GetParam()));
        session_->Serve();
        ASSERT_TRUE(peer_.Connect(GetParam(), session_->Port()));
        ASSERT_TRUE(peer_.Write(Handshake(0, 20)));
        Ack ack = peer_.ReadAck();
        ASSERT_TRUE(ack.ok);
        ASSERT_EQ(ack.header.opcode, 3);
    }
    // The server loop ends when its peer goes away, so the close has to come before the join; the
    // other way round the join would wait on a loop that is still waiting for a request.
    void TearDown() override {
        peer_.Close();
        session_->Join();
    }
    // Blocks for one answer, so it suits answered requests alone. Requests that must stay
    // unanswered are written to peer_ directly and followed by Sync. EXPECT is used because a
    // gtest ASSERT cannot stand in a function that returns a value.
    Ack Call(uint32_t opcode, const std::string& body) {
        EXPECT_TRUE(peer_.Write(Request(1, opcode, body)));
        return peer_.ReadAck();
    }
    // Checks the header; callers compare the body themselves. The ASSERT leaves this helper, not
    // the calling test, so later steps still run after a lost answer. Failures carry no body,
    // hence the default of 0.
    void Expect(const Ack& ack, int opcode, int result, uint64_t body_len = 0) {
        ASSERT_TRUE(ack.ok);
        EXPECT_EQ(ack.header.type, 1);
        EXPECT_EQ(ack.header.opcode, opcode);
        EXPECT_EQ(ack.header.reserved, 0);
        EXPECT_EQ(ack.header.result, result);
        EXPECT_EQ(ack.header.body_len, body_len);
    }
    // The next answer is this one: proves nothing was answered in between.
    void Sync() { Expect(Call(11, Text(tmp_.File("nope"))), 11, 95); }

    // Members are destroyed in reverse order, so the peer and the session are gone before the
    // directory they worked in.
    zvtest::TempDir tmp_;
    std::unique_ptr<Session> session_;
    Peer peer_;
};

INSTANTIATE_TEST_SUITE_P(Loopback, FileOps, ::testing::Values("127.0.0.1", "::1"));

TEST_P(FileOps, Md5AgainstMd5sum) {
    std::string data;
    unsigned seed = 7;
    // 3145745 bytes: the odd 17 leave a partial last block however the file is read in
    // power-of-two chunks. The fixed seed keeps the data the same on every run.
    for (int i = 0; i < 3 * 1024 * 1024 + 17; ++i) {
        data += static_cast<char>(rand_r(&seed) & 0xff);
    }
    ASSERT_TRUE(zvtest::WriteFile(tmp_.File("big"), data));
    ASSERT_TRUE(zvtest::WriteFile(tmp_.File("empty"), ""));
    for (const char* name : {"big", "empty"}) {
        Ack a = Call(6, Text(tmp_.File(name)));
        Expect(a, 6, 0, 40);
        // The 40-byte body is 32 hex digits followed by 8 NUL bytes.
        EXPECT_EQ(a.body.substr(0, 32), zvtest::Md5sumOf(tmp_.File(name)));
        EXPECT_EQ(a.body.substr(32), std::string(8, '\0'));
    }
    // The well-known MD5 of empty input, so this case does not rest on the md5sum tool alone.
    EXPECT_EQ(Call(6, Text(tmp_.File("empty"))).body.substr(0, 32), "d41d8cd98f00b204e9800998ecf8427e");
    // A digest that cannot be taken is a failure, not 40 NUL bytes under result 0.
    Expect(Call(6, Text(tmp_.File("missing"))), 6, 86);
    // A directory exists but cannot be digested, which is told apart from a missing file: 89
    // against 86.
    Expect(Call(6, Text(tmp_.Path())), 6, 89);
    // A path without its NUL is no body: unanswered.
    ASSERT_TRUE(peer_.Write(Request(1, 6, "abc")));
    Sync();
}

TEST_P(FileOps, OpenModes) {
    ASSERT_TRUE(zvtest::WriteFile(tmp_.File("exists"), "0123456789"));
    // Modes 1 and 5 report a missing file as 95, modes 0 and 2 as 86, and 6 and 8 create it. The
    // values 11, 12 and -1 give 86, the last two even on a file that exists. Each missing or
    // created file has its own name, so no row depends on another.
    struct Case {
        const char* file;
        int mode;
        int result;
    } cases[] = {
        {"missing1", 1, 95}, {"missing5", 5, 95}, {"missing0", 0, 86},  {"missing2", 2, 86},
        {"missing11", 11, 86}, {"exists", 12, 86}, {"exists", -1, 86}, {"created6", 6, 0},
        {"created8", 8, 0},  {"exists", 2, 0},    {"exists", 0, 0},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.file) + " mode " + std::to_string(c.mode));
        // Every row gets a fresh uuid because rows that succeed are never closed, and a uuid still
        // open would answer 606 instead of the result under test.
        Expect(Call(7, OpenBody(tmp_.File(c.file), "uuid-" + std::to_string(n++), c.mode)), 7, c.result);
    }
    struct stat st;
    ASSERT_EQ(stat(tmp_.File("created6").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u) << "created files get 0644";
    // An empty path or uuid in a body of full length is answered with 25, unlike a malformed body,
    // which gets no answer.
    Expect(Call(7, OpenBody("", "u", 6)), 7, 25);
    Expect(Call(7, OpenBody(tmp_.File("x"), "", 6)), 7, 25);
    // Mode 9 truncates.
    Expect(Call(7, OpenBody(tmp_.File("exists"), "trunc", 9)), 7, 0);
    EXPECT_EQ(zvtest::ReadFile(tmp_.File("exists")), "");
    // Too short, or a path field without its NUL: unanswered.
    ASSERT_TRUE(peer_.Write(Request(1, 7, OpenBody(tmp_.File("y"), "v", 6).substr(0, 1071))));
    // The length is right at 1072, but 1024 letters fill the path field and leave no room for its
    // NUL.
    ASSERT_TRUE(peer_.Write(Request(1, 7, std::string(1024, 'p') + Field("w", 44) + Le32(6))));
    Sync();
}

TEST_P(FileOps, WriteReadCloseSize) {
    std::string path = tmp_.File("data");
    Expect(Call(7, OpenBody(path, "f1", 6)), 7, 0);
    // The refused second open leaves the first one usable: the writes and reads below still go
    // through f1.
    Expect(Call(7, OpenBody(path, "f1", 6)), 7, 606);

    Ack w = Call(8, IoBody("f1", 0, 5) + "hello");
    Expect(w, 8, 0, 13);
    // A write is answered with the count written and then as many NUL bytes as there was data: 8 +
    // 5 = 13.
    EXPECT_EQ(w.body, Le64(5) + std::string(5, '\0'));
    std::string tail(95, 't');
    Expect(Call(8, IoBody("f1", 5, 95) + tail), 8, 0, 103);

    // A read of 100 bytes 10 before the end gives 10: body 18, 42 bytes in all.
    Ack r = Call(9, IoBody("f1", 90, 100));
    Expect(r, 9, 0, 18);
    EXPECT_EQ(r.body, Le64(10) + std::string(10, 't'));
    Ack whole = Call(9, IoBody("f1", 0, 100));
    EXPECT_EQ(whole.body.substr(8), "hello" + tail);
    // Reading from exactly the end of the 100-byte file is a failure, not a success with no bytes.
    Expect(Call(9, IoBody("f1", 100, 10)), 9, 89);
    Expect(Call(9, IoBody("f1", 0, 0)), 9, 4);
    Expect(Call(9, IoBody("f1", 0, -3)), 9, 6);
    Expect(Call(9, IoBody("f1", -1, 3)), 9, 89);
    Expect(Call(8, IoBody("f1", 0, 0)), 8, 88);
    Expect(Call(8, IoBody("f1", -8, 1) + "z"), 8, 88);

    // Fewer data bytes than announced: unanswered and nothing written.
    ASSERT_TRUE(peer_.Write(Request(1, 8, IoBody("f1", 0, 50) + "short")));
    // Adding the 56 bytes of head to this length would overflow a signed 64-bit sum, so it probes
    // how the announced length is compared with the bytes received.
    ASSERT_TRUE(peer_.Write(Request(1, 8, IoBody("f1", 0, INT64_MAX) + "x")));
    Sync();
    // Read after Sync, whose answer shows that the server has already gone past both short writes.
    EXPECT_EQ(zvtest::ReadFile(path), "hello" + tail);

    Ack size = Call(11, Text(path));
    Expect(size, 11, 0, 8);
    EXPECT_EQ(size.body, Le64(100));
    Expect(Call(10, Text("f1")), 10, 0);
    Expect(Call(10, Text("f1")), 10, 607);
    Expect(Call(9, IoBody("f1", 0, 1)), 9, 607);
    Expect(Call(8, IoBody("f1", 0, 1) + "a"), 8, 607);
    // After a close the uuid can be opened again.
    Expect(Call(7, OpenBody(path, "f1", 1)), 7, 0);

    // An empty file has size 0 under result 0; a missing one is told apart by result 95.
    ASSERT_TRUE(zvtest::WriteFile(tmp_.File("empty"), ""));
    Ack empty = Call(11, Text(tmp_.File("empty")));
    Expect(empty, 11, 0, 8);
    EXPECT_EQ(empty.body, Le64(0));
    Expect(Call(11, Text(tmp_.File("missing"))), 11, 95);
}

TEST_P(FileOps, LargeTransfersAndHugeReadLength) {
    std::string data;
    unsigned seed = 3;
    for (int i = 0; i < 5 * 1024 * 1024 + 3; ++i) {
        data += static_cast<char>('a' + rand_r(&seed) % 26);
    }
    std::string path = tmp_.File("large");
    Expect(Call(7, OpenBody(path, "L", 6)), 7, 0);
    Ack w = Call(8, IoBody("L", 0, static_cast<int64_t>(data.size())) + data);
    Expect(w, 8, 0, data.size() + 8);
    EXPECT_EQ(w.body.substr(0, 8), Le64(static_cast<int64_t>(data.size())));
    // Every byte past the count is NUL. The search would also pass on a missing tail, so the
    // length check above is needed with it.
    EXPECT_EQ(w.body.find_first_not_of('\0', 8), std::string::npos);
    // Asks for 2147483647 bytes of a 5242883-byte file; the answer is sized by what the file
    // holds, plus 8.
    Ack r = Call(9, IoBody("L", 0, 2147483647));
    Expect(r, 9, 0, data.size() + 8);
    // EXPECT_TRUE on the comparison keeps a failure from printing megabytes of text.
    EXPECT_TRUE(r.body.substr(8) == data);
    Ack md5 = Call(6, Text(path));
    EXPECT_EQ(md5.body.substr(0, 32), zvtest::Md5sumOf(path));
}

TEST(FileOpsDestroy, DestroyClosesEveryOpenFile) {
    zvtest::TempDir tmp;
    Session s("127.0.0.1");
    s.Serve();
    Peer p;
    ASSERT_TRUE(p.Connect("127.0.0.1", s.Port()));
    ASSERT_TRUE(p.Write(Handshake(0, 20)));
    ASSERT_TRUE(p.ReadAck().ok);
    // Counted after the handshake answer, so both ends of the connection are in the baseline; that
    // is why the final count is two below it.
    int before = rpctest::OpenFdCount();
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(p.Write(Request(1, 7, OpenBody(tmp.File("f" + std::to_string(i)), "u" + std::to_string(i), 6))));
        Ack a = p.ReadAck();
        ASSERT_TRUE(a.ok);
        EXPECT_EQ(a.header.result, 0);
    }
    EXPECT_EQ(rpctest::OpenFdCount(), before + 3);
    p.Close();
    s.Join();
    // Looked at after the join, when the server thread no longer touches its table. No close
    // request was sent, so ending the session did the closing.
    EXPECT_EQ(s.server.OpenFileCount(), 0u);
    EXPECT_EQ(rpctest::OpenFdCount(), before - 2) << "the three files and both ends of the connection are closed";
}

// Texts from a request reach the log with control characters escaped, never raw.
TEST(FileOpsLog, RequestTextsAreEscapedInTheLog) {
    zvtest::TempDir logs;
    // Static, so the pointer handed to the logger stays valid after this test returns.
    static VmServerError describer;
    ZvLog* log = ZvLog::GetLogger();
    if (!log->IsInitialized()) {
        ASSERT_TRUE(log->Init("zvtest", logs.Path(), &describer, true, 1, "debug"));
    }
    zvtest::TempDir tmp;
    Session s("127.0.0.1");
    s.Serve();
    Peer p;
    ASSERT_TRUE(p.Connect("127.0.0.1", s.Port()));
    ASSERT_TRUE(p.Write(Handshake(0, 20)));
    ASSERT_TRUE(p.ReadAck().ok);
    // The octal escape stops after three digits and leaves the b alone; written as a hex escape it
    // would swallow the b.
    std::string path = tmp.File("a\nINJECTED\001b");
    ASSERT_TRUE(p.Write(Request(1, 7, OpenBody(path, "u1", 1))));
    Ack a = p.ReadAck();
    ASSERT_TRUE(a.ok);
    EXPECT_EQ(a.header.result, 95);
    p.Close();
    s.Join();
    zvtest::CommandResult r = zvtest::RunShell("cat " + logs.Path() + "/*/*.log");
    // The doubled backslashes make the expected text a literal \x0a and \x01.
    EXPECT_NE(r.out.find("file is not exist error, path: " + tmp.File("a\\x0aINJECTED\\x01b")), std::string::npos)
        << r.out;
    // A raw newline would let part of a path start a log line of its own.
    EXPECT_EQ(r.out.find("\nINJECTED"), std::string::npos);
    log->Destroy();
}

}  // namespace
