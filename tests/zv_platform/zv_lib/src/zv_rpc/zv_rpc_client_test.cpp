// The reverse file-service client against a stand-in backup server on loopback: it accepts the
// connection, checks the handshake bytes and drives every file opcode on temp folders, checking
// each answer byte for byte against the files.
#include "zv_rpc/zv_rpc_client.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "support/zv_frame_peer.h"
#include "support/zv_test_log.h"
#include "support/zv_test_support.h"
#include "support/zv_test_text.h"
#include "zv_common/zv_file.h"
#include "zv_common/zv_wire.h"
#include "zv_rpc_test_peer.h"

namespace {

// A function-local static, so the folder is made on the first call and then shared until the
// program ends. Tests call it before they start a client and drop the reference.
zvtest::LogFolder& Log() {
    static zvtest::LogFolder log("rpcclienttest");
    return log;
}

// The test support's port reservations are the test program's, not the client's.
int OpenDescriptors() {
    // Starting below zero cancels the reserved ports' descriptors, which may grow between two
    // calls.
    int n = -zvtest::ReservedPortDescriptors();
    DIR* d = opendir("/proc/self/fd");
    // The count also takes in ".", ".." and the descriptor opendir itself holds. That surplus is
    // the same each time, so compare two results with each other and don't read one as an absolute
    // number.
    while (d != nullptr && readdir(d) != nullptr) {
        ++n;
    }
    if (d != nullptr) {
        closedir(d);
    }
    return n;
}

// The string gets its eight bytes first because PutU64 writes straight into its buffer.
std::string U64(uint64_t v) {
    std::string s(8, '\0');
    zv_wire::PutU64(&s[0], v);
    return s;
}

// Builds a fixed-width text field: short text is padded with NULs, long text is cut. Field("f1",
// 40) is two characters and 38 NULs, while a 45-character text in a width of 40 fills it and
// leaves no NUL at all. The replaced and inserted parts have equal length, so the result keeps its
// width.
std::string Field(const std::string& text, size_t width) {
    std::string f(width, '\0');
    f.replace(0, text.size() < width ? text.size() : width, text.substr(0, width));
    return f;
}

// The terminating NUL is part of the request body. Appending the literal "\0" would add nothing,
// as it reads as an empty C string, hence the one-character std::string.
std::string Path(const std::string& path) { return path + std::string(1, '\0'); }

// The -1 defaults keep an answer that never arrived from passing for result 0.
struct Answer {
    int opcode = -1;
    int result = -1;
    std::string body;
};

// The backup server's side: listens, accepts the reverse connection, answers the handshake and
// sends requests.
class BackupServer {
public:
    // Also runs after an explicit Close(), so Destroy is called twice on the same network_ in many
    // tests.
    ~BackupServer() { network_.Destroy(); }
    int Port() const { return peer_.Port(); }

    // Accepts, reads the 64-byte handshake and answers it with result.
    bool AcceptAndAnswer(std::string* handshake, int result) {
        if (!peer_.Accept(5000)) {
            return false;
        }
        // The accepted connection moves from peer_ to network_, which does the reading, writing
        // and closing from here on. It starts plain even for TLS tests, because the handshake and
        // its answer travel unencrypted.
        network_.Init(peer_.TakeConnection(), ZvNetwork::ZV_SOCKET_PLAIN);
        // A client that stays silent then fails the test instead of hanging it.
        network_.SetRecvTimeout(20);
        handshake->assign(64, '\0');
        if (network_.Recv(64, &(*handshake)[0]) != 0) {
            return false;
        }
        // The answer is a bare 16-byte header: the result goes at offset 4, and the zeros at
        // offset 8 say that no body follows.
        std::string ack(16, '\0');
        zv_wire::PutU32(&ack[4], static_cast<uint32_t>(result));
        return network_.Send(ack.data(), 16) == 0;
    }
    // Call it after AcceptAndAnswer and before the first request, since the switch to TLS comes
    // right behind the plain handshake answer.
    bool StartTls(const std::string& cert, const std::string& key) { return network_.ServerSslInit(cert, key) == 0; }
    // Writes one request: opcode at offset 0, four zero bytes, the body length at offset 8, then
    // the body. A non-negative announced replaces the true length, which lets a test promise more
    // bytes than it sends.
    bool Send(int opcode, const std::string& body, int64_t announced = -1) {
        std::string packet(16, '\0');
        zv_wire::PutU32(&packet[0], static_cast<uint32_t>(opcode));
        zv_wire::PutU64(&packet[8], static_cast<uint64_t>(announced >= 0 ? announced : body.size()));
        packet += body;
        return network_.Send(packet.data(), static_cast<int>(packet.size())) == 0;
    }
    // Reads the 16-byte header and then exactly as many body bytes as it announces, so the stream
    // stands at the next header afterwards. Opcode and result go through int32_t to keep their
    // sign.
    bool Receive(Answer* answer) {
        char header[16];
        if (network_.Recv(16, header) != 0) {
            return false;
        }
        answer->opcode = static_cast<int32_t>(zv_wire::GetU32(header));
        answer->result = static_cast<int32_t>(zv_wire::GetU32(header + 4));
        uint64_t length = zv_wire::GetU64(header + 8);
        answer->body.assign(length, '\0');
        // An empty body skips the read, as there are no bytes to wait for.
        return length == 0 || network_.Recv(static_cast<int>(length), &answer->body[0]) == 0;
    }
    // Sends one request and waits for its answer. EXPECT is used because gtest's ASSERT macros
    // can't return from a function with a value; after a failure the caller gets the -1 defaults.
    // Requests that get no answer must go through Send, or Receive would wait in vain.
    Answer Call(int opcode, const std::string& body) {
        Answer answer;
        EXPECT_TRUE(Send(opcode, body));
        EXPECT_TRUE(Receive(&answer));
        EXPECT_EQ(answer.opcode, opcode);
        return answer;
    }
    void Close() { network_.Destroy(); }

private:
    zvtest::FramePeer peer_;
    ZvNetwork network_;
};

// The client's whole life on its own thread, as its caller runs it.
class ClientRun {
public:
    // The lambda copies param, since callers may pass a temporary, but captures this, so the
    // object must stay where it is. The thread starts in the constructor body, when all members
    // already have their initial values.
    explicit ClientRun(const RpcClientConnectParam& param) {
        thread_ = std::thread([this, param] {
            init_ = client_.Init(param, "/status");
            // After a failed Init nothing else runs, so the other results stay at -1.
            if (init_ != 0) {
                return;
            }
            handshake_ = client_.Handshake();
            // A refused handshake skips the request loop but still reaches Destroy, leaving loop_
            // at -1.
            if (handshake_ == 0) {
                loop_ = client_.WaiAndHandleRequest();
            }
            // Must be read before Destroy, which closes the files still open.
            open_at_end_ = client_.OpenFileCount();
            destroy_ = client_.Destroy();
        });
    }
    // Blocks until the client's thread is done, so a test first closes the server side or sends
    // something that ends the loop. The joinable check makes a second call harmless.
    void Join() {
        if (thread_.joinable()) {
            thread_.join();
        }
    }
    // Destroying a std::thread that is still joinable terminates the program, which matters when
    // an ASSERT leaves a test before its own Join.
    ~ClientRun() { Join(); }
    // Plain ints written by the client's thread: read them only after Join. A -1 means that step
    // was not reached.
    int init_ = -1, handshake_ = -1, loop_ = -1, destroy_ = -1;
    size_t open_at_end_ = 0;

private:
    ZvRpcClient client_;
    std::thread thread_;
};

// Both address pairs lead to the same server, so a test can spoil one and see whether the client
// turns to the other.
RpcClientConnectParam Param(int port, const std::string& uuid = "c0ffee00-1111-2222-3333-444455556666") {
    RpcClientConnectParam p;
    p.server_address_1 = "127.0.0.1";
    p.port_1 = port;
    p.server_address_2 = "127.0.0.1";
    p.port_2 = port;
    p.receive_timeout = 20;
    p.rpc_connection_uuid = uuid;
    return p;
}

// The open record is 1072 bytes: path in 0 to 1023, uuid in 1024 to 1067, mode in the last four
// from 1068. The uuid field is 44 bytes here but 40 in UuidRecord.
std::string OpenBody(const std::string& path, const std::string& uuid, int mode) {
    std::string body = Field(path, 1024) + Field(uuid, 44) + std::string(4, '\0');
    zv_wire::PutU32(&body[1068], static_cast<uint32_t>(mode));
    return body;
}

// A 48-byte record shared by three opcodes: the value is a byte count for read (7) and write (8)
// and an offset for seek (10).
std::string UuidRecord(const std::string& uuid, uint64_t value) { return Field(uuid, 40) + U64(value); }

// Covers four outcomes: an accepted handshake, one refused with a code, a connection closed
// without an answer, and calls on a client that was never initialised.
TEST(ZvRpcClient, HandshakeBytes) {
    Log();
    struct Case {
        std::string uuid;
        int ssl_flag;
        int answer;
        int expected;
    };
    // The 45-character uuid shows the cut to 40 bytes without a NUL. Flags 2 and 7 must arrive
    // unchanged, and 2 completes the handshake with no TLS from the server. The answer 25 must
    // come back from Handshake as it is.
    const Case cases[] = {{std::string(45, 'u'), 2, 0, 0},
                          {"c0ffee00-1111-2222-3333-444455556666", 7, 25, 25}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.uuid);
        BackupServer server;
        RpcClientConnectParam param = Param(server.Port(), c.uuid);
        param.ssl_flag = c.ssl_flag;
        ClientRun run(param);
        std::string hs;
        ASSERT_TRUE(server.AcceptAndAnswer(&hs, c.answer));
        EXPECT_EQ(zv_wire::GetU16(hs.data()), 1);
        EXPECT_EQ(zv_wire::GetU32(hs.data() + 4), 0u);
        // 48 is the rest of the 64 bytes after the 16-byte header.
        EXPECT_EQ(zv_wire::GetU64(hs.data() + 8), 48u);
        EXPECT_EQ(static_cast<int>(hs[16]), c.ssl_flag);
        EXPECT_EQ(hs.substr(17, 3), std::string(3, '\0'));
        // The value 20 matches the receive_timeout set in Param; that it equals the offset is
        // chance.
        EXPECT_EQ(zv_wire::GetU32(hs.data() + 20), 20u);
        EXPECT_EQ(hs.substr(24), Field(c.uuid, 40));
        // An accepted client is now waiting for requests, so Join would block without this.
        server.Close();
        run.Join();
        EXPECT_EQ(run.init_, 0);
        EXPECT_EQ(run.handshake_, c.expected);
        EXPECT_EQ(run.destroy_, 0);
    }
    {
        // The server closes instead of answering.
        zvtest::FramePeer quiet;
        ClientRun run(Param(quiet.Port()));
        ASSERT_TRUE(quiet.Accept(5000));
        std::string bytes;
        bool eof = false;
        bytes = quiet.ReadAvailable(2000, &eof);
        // The 64 bytes were read first on purpose: closing a TCP socket with unread data can send
        // a reset instead of an orderly end.
        quiet.CloseConnection();
        run.Join();
        EXPECT_EQ(bytes.size(), 64u);
        EXPECT_EQ(run.handshake_, 1);
    }
    // Without Init each of the three calls answers 2, Destroy included.
    ZvRpcClient idle;
    EXPECT_EQ(idle.Handshake(), 2);
    EXPECT_EQ(idle.WaiAndHandleRequest(), 2);
    EXPECT_EQ(idle.Destroy(), 2);
}

TEST(ZvRpcClient, EveryOpcodeOnTheFileSystem) {
    Log();
    zvtest::TempDir dir;
    const std::string file = dir.File("data.bin"), sub = dir.File("a/b/c");
    BackupServer server;
    // Taken once the server listens and before the client exists, so at the end both sides of the
    // connection must be gone to match it.
    int baseline = OpenDescriptors();
    ClientRun run(Param(server.Port()));
    std::string hs;
    ASSERT_TRUE(server.AcceptAndAnswer(&hs, 0));

    struct Step {
        int opcode;
        std::string body;
        int result;
        std::string answer_body;
    };
    // The steps build on each other, so their order counts. Writing 11 bytes leaves "f1" at
    // position 11, which opcode 9 reports; seeking to 6 makes the read of 5 give "world"; the next
    // read starts at the end and gets 89. Closing "f1" twice gives 0 and then 80, the code for an
    // unknown uuid. Creating what exists gives 79, and touching what is missing gives 78.
    const std::vector<Step> steps = {
        {14, Path(file), 0, std::string(1, '\0')},
        {2, Path(file), 0, ""},
        {2, Path(file), 79, ""},
        {14, Path(file), 0, std::string(1, '\1')},
        {5, OpenBody(file, "f1", 0), 0, ""},
        {8, UuidRecord("f1", 11) + "hello world", 0, ""},
        {8, UuidRecord("f1", 0), 88, ""},
        {9, Path("f1"), 0, U64(11)},
        {10, UuidRecord("f1", 6), 0, ""},
        {7, UuidRecord("f1", 5), 0, "world"},
        {7, UuidRecord("f1", 100), 89, ""},
        {7, UuidRecord("nobody", 5), 80, ""},
        {8, UuidRecord("nobody", 1) + "x", 80, ""},
        {9, Path("nobody"), 80, ""},
        {10, UuidRecord("nobody", 0), 80, ""},
        {6, Path("f1"), 0, ""},
        {6, Path("f1"), 80, ""},
        {4, Path(dir.File("missing")), 78, ""},
        {3, Path(dir.File("missing")), 78, ""},
        {11, Path(sub), 0, ""},
        {11, Path(sub), 79, ""},
        {2, Path(sub + "/inner"), 0, ""},
        {13, Path(file) + std::string(1024 - file.size() - 1, '\0') + U64(12345), 0, ""},
        {13, Path(dir.File("missing")) + std::string(1024 - dir.File("missing").size() - 1, '\0') + U64(1), 78, ""},
    };
    for (size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE("step " + std::to_string(i) + " opcode " + std::to_string(steps[i].opcode));
        Answer a = server.Call(steps[i].opcode, steps[i].body);
        EXPECT_EQ(a.result, steps[i].result);
        // Compared as hex so that a mismatch in binary bodies can be read in the test output.
        EXPECT_EQ(zvtest::Hex(a.body), zvtest::Hex(steps[i].answer_body));
    }
    EXPECT_EQ(zvtest::ReadFile(file), "hello world");
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    // Looks at the topmost folder, which opcode 11 had to create on the way to a/b/c.
    ASSERT_EQ(stat(dir.File("a").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);

    // Status of a file and of a directory, as stat tells them.
    Answer a = server.Call(4, Path(file));
    ASSERT_EQ(a.result, 0);
    ASSERT_EQ(a.body.size(), 40u);
    // Read again because st now holds the folder's values.
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    // Five 8-byte slots make the 40 bytes. The size comes first, the third slot starts with the
    // kind (1 for a file, 2 for a directory), and change and modification time close the record.
    // The explicit length 8 keeps the NULs of the literal.
    EXPECT_EQ(a.body, U64(11) + U64(0) + std::string("\1\0\0\0\0\0\0\0", 8) + U64(st.st_ctime) + U64(st.st_mtime));
    a = server.Call(4, Path(sub));
    EXPECT_EQ(zv_wire::GetU32(a.body.data() + 16), 2u);

    // A file written in pieces and read back, md5sum as the oracle.
    std::string data = zvtest::RandomBytes(3 << 20, 7);
    ASSERT_EQ(server.Call(5, OpenBody(dir.File("big"), "f2", 6)).result, 0);
    // Three pieces of 1 MiB, at offsets 0, 1048576 and 2097152, each appended at the position the
    // last write left.
    for (size_t at = 0; at < data.size(); at += 1 << 20) {
        ASSERT_EQ(server.Call(8, UuidRecord("f2", 1 << 20) + data.substr(at, 1 << 20)).result, 0);
    }
    // The writes left the position at the end, so reading back has to start with a seek to 0.
    ASSERT_EQ(server.Call(10, UuidRecord("f2", 0)).result, 0);
    a = server.Call(7, UuidRecord("f2", data.size()));
    ASSERT_EQ(a.result, 0);
    EXPECT_TRUE(a.body == data);
    // If the digest of the first data.size() bytes equals that of the whole file, nothing follows
    // them. The comparison with expected_md5 below then settles the content.
    EXPECT_EQ(zvtest::Md5sumOf(dir.File("big")),
              zvtest::RunShell("head -c " + std::to_string(data.size()) + " " + dir.File("big") + " | md5sum")
                  .out.substr(0, 32));
    std::string expected_md5 = zvtest::RunArgv({"md5sum"}, data).out.substr(0, 32);
    EXPECT_EQ(zvtest::Md5sumOf(dir.File("big")), expected_md5);

    // A second open under the same uuid keeps the first descriptor and leaks none.
    int before = OpenDescriptors();
    // The client runs in this process, so its descriptors are in the count, and the answer has
    // come before they are counted again.
    EXPECT_EQ(server.Call(5, OpenBody(file, "f2", 0)).result, 0);
    EXPECT_EQ(OpenDescriptors(), before);
    EXPECT_EQ(server.Call(5, OpenBody(dir.File("missing"), "f3", 0)).result, 86);

    // Removal of a tree with files and directories in it.
    EXPECT_EQ(server.Call(12, Path(dir.File("a"))).result, 0);
    // FileExist answers 0 for a path that exists, so a non-zero value means the tree is gone.
    EXPECT_NE(ZvFile::FileExist(dir.File("a")), 0);
    EXPECT_EQ(server.Call(12, Path(dir.File("a"))).result, 78);
    EXPECT_EQ(server.Call(3, Path(file)).result, 0);

    // The server goes away with f2 still open: the loop ends, Destroy closes the file.
    server.Close();
    // The results and the descriptor count are settled only once the thread has finished Destroy.
    run.Join();
    EXPECT_NE(run.loop_, 0);
    // The one left is f2: f1 was closed by request and f3 never opened.
    EXPECT_EQ(run.open_at_end_, 1u);
    EXPECT_EQ(run.destroy_, 0);
    EXPECT_EQ(OpenDescriptors(), baseline);
}

TEST(ZvRpcClient, BadRequestsAreRefusedWithoutDamage) {
    Log();
    zvtest::TempDir dir;
    const std::string file = dir.File("f");
    ASSERT_TRUE(zvtest::WriteFile(file, "0123456789"));
    BackupServer server;
    ClientRun run(Param(server.Port()));
    std::string hs;
    ASSERT_TRUE(server.AcceptAndAnswer(&hs, 0));
    // With "u" open, the read, write and seek cases below fail for their body; an unknown uuid
    // would give 80 instead of 82.
    ASSERT_EQ(server.Call(5, OpenBody(file, "u", 0)).result, 0);

    // Opcodes without handler: the body is read and dropped, nothing answered.
    for (int opcode : {0, 1, 15, -3}) {
        // Sent without waiting. If the client answered one of these, or left its ten bytes unread,
        // the next Call would see the wrong opcode or a shifted header.
        ASSERT_TRUE(server.Send(opcode, std::string(10, 'z')));
    }
    struct Case {
        const char* name;
        int opcode;
        std::string body;
    };
    // Each body breaks one rule of its record: open needs 1072 bytes, read and seek need 48, and
    // the write promises 100 bytes but carries 3. A text that fills its space without a NUL is
    // refused too.
    const std::vector<Case> cases = {
        {"path without NUL", 2, std::string(50, 'p')},
        {"empty body", 3, ""},
        {"open shorter than its record", 5, std::string(100, '\0')},
        {"open path without NUL", 5, std::string(1072, 'p')},
        {"read uuid without NUL", 7, std::string(40, 'u') + U64(1)},
        {"read shorter than its record", 7, Field("u", 40)},
        {"write longer than its data", 8, UuidRecord("u", 100) + "abc"},
        {"seek shorter than its record", 10, Field("u", 44)},
        {"set time shorter than its record", 13, Path(file)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Answer a = server.Call(c.opcode, c.body);
        EXPECT_EQ(a.result, 82);
        EXPECT_EQ(a.body, "");
    }
    EXPECT_EQ(zvtest::ReadFile(file), "0123456789");
    Answer a = server.Call(7, UuidRecord("u", 4));
    EXPECT_EQ(a.body, "0123");  // the file position was not moved by the refused requests

    // A huge announced body that never comes: nothing is taken ahead of the bytes; the server
    // then vanishes mid-body and the loop ends cleanly.
    ASSERT_TRUE(server.Send(8, "abc", 0x7FFFFFF0LL));
    // Gives the client time to get into the body read, so that Close cuts it there and not between
    // two requests.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    server.Close();
    run.Join();
    EXPECT_NE(run.loop_, 0);
    EXPECT_EQ(run.destroy_, 0);
}

TEST(ZvRpcClient, ANegativeLengthEndsTheConnection) {
    BackupServer server;
    ClientRun run(Param(server.Port()));
    std::string hs;
    ASSERT_TRUE(server.AcceptAndAnswer(&hs, 0));
    // 0xFFFFFFFF is positive as int64_t, so Send puts it into the header as given; cut to a signed
    // 32-bit int it is -1. The loop ends by itself with 82, which is why Join needs no Close
    // before it.
    ASSERT_TRUE(server.Send(2, "", 0xFFFFFFFFLL));
    run.Join();
    EXPECT_EQ(run.loop_, 82);
}

TEST(ZvRpcClient, ConnectingOut) {
    BackupServer server;
    // Nothing listens on this port, so connecting to it is refused at once.
    int refused = zvtest::FreePort();
    int baseline = OpenDescriptors();
    {
        RpcClientConnectParam p = Param(server.Port());
        p.port_1 = refused;
        auto start = std::chrono::steady_clock::now();
        ZvRpcClient client;
        // Succeeds through the second address. No Accept is needed, since the system completes
        // connections to a listening socket from its backlog.
        ASSERT_EQ(client.Init(p, "/s"), 0);
        auto waited = std::chrono::steady_clock::now() - start;
        // Two pauses would come to only 1000 ms, so the bound needs one after the third try too:
        // 1500 ms, less 100 of slack.
        EXPECT_GE(waited, std::chrono::milliseconds(1400));  // three tries, 500 ms apart
        // A client that is already connected refuses a second Init.
        EXPECT_EQ(client.Init(p, "/s"), 3);
        EXPECT_EQ(client.GetStatusPath(), "/s");
        EXPECT_EQ(client.Destroy(), 0);
    }
    {
        RpcClientConnectParam p = Param(refused);
        p.port_2 = zvtest::FreePort();
        ZvRpcClient client;
        EXPECT_EQ(client.Init(p, "/s"), 1);
        // Checked while client is still alive, so the failed Init itself must have closed its
        // sockets and not left them to the destructor.
        EXPECT_EQ(OpenDescriptors(), baseline);  // no socket left open
    }
    {
        RpcClientConnectParam p = Param(server.Port());
        // The .invalid domain is reserved and never resolves. The second address would work, yet
        // Init must fail, and fast enough to show that the pauses between tries were skipped.
        p.server_address_1 = "no-such-host.invalid";
        auto start = std::chrono::steady_clock::now();
        ZvRpcClient client;
        EXPECT_EQ(client.Init(p, "/s"), 1);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1400));
    }
}

TEST(ZvRpcClient, TlsWhenAsked) {
    ZvNetwork::SslLoad();
    rpctest::CertPair keys;
    ASSERT_TRUE(keys.ok);
    // OpenSSL takes its default CA file from this variable. It is set before ClientRun starts its
    // thread, because changing the environment while another thread reads it is a race.
    setenv("SSL_CERT_FILE", keys.cert.c_str(), 1);
    zvtest::TempDir dir;
    BackupServer server;
    RpcClientConnectParam p = Param(server.Port());
    p.ssl_flag = 1;
    ClientRun run(p);
    std::string hs;
    ASSERT_TRUE(server.AcceptAndAnswer(&hs, 0));
    EXPECT_EQ(hs[16], '\1');
    // Runs after the plain answer, when the client's thread begins its own side of the TLS
    // handshake; each side waits for the other.
    ASSERT_TRUE(server.StartTls(keys.cert, keys.key));
    Answer a = server.Call(11, Path(dir.File("over-tls")));
    EXPECT_EQ(a.result, 0);
    EXPECT_EQ(ZvFile::FileExist(dir.File("over-tls")), 0);
    server.Close();
    run.Join();
    // Done after Join, so the client can't be reading the environment any more and later tests
    // don't inherit the certificate.
    unsetenv("SSL_CERT_FILE");
    EXPECT_NE(run.loop_, 0);
}

}  // namespace
