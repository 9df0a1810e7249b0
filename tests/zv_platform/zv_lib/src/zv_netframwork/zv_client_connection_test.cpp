// The framed-packet connection against a peer on loopback: frames reassembled however the
// stream cuts them, bad input closing only its own connection, replies reaching work threads,
// partial sends resumed, and the framework's own packets byte for byte.
#include "zv_netframwork/zv_client_connection.h"

#include <gtest/gtest.h>
#include <json/json.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/zv_event_loop.h"
#include "support/zv_frame_peer.h"
#include "support/zv_test_frame.h"
#include "support/zv_test_log.h"
#include "support/zv_test_text.h"
#include "zv_netframwork/zv_conn_manager.h"
#include "zv_netframwork/zv_packet_handler.h"
#include "zv_work/zv_work_thread.h"

using zvtest::FramePeer;
using zvtest::ReadI32;
using zvtest::TestFrame;

namespace {

// The folder is built on the first call and lives until the process exits, so tests that call this
// share one log. They call it before opening a connection, so that it exists by the time something
// is logged.
zvtest::LogFolder& Log() {
    static zvtest::LogFolder log("clientconntest");
    return log;
}

// The predicate is polled every 5 ms on the calling thread while the loop thread works, so it must
// do its own locking. After the deadline it is tried once more, so a condition that came true
// during the last sleep is not reported as a timeout.
bool WaitFor(const std::function<bool()>& pred, int ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return pred();
}

// Records every frame the read loop dispatches.
class RecordingConnection : public ZvClientConnection {
public:
    using ZvClientConnection::ZvClientConnection;
    int ParsePacket(const char* frame, int length) override {
        {
            // The lock covers only the recording. It must be released before the base call,
            // because handling a frame can lead to HandlePublicPacket on the same thread, and that
            // takes the same non-recursive mutex.
            std::lock_guard<std::mutex> lock(mutex_);
            // The length is passed explicitly because frames hold zero bytes, and the copy keeps
            // the frame comparable after the read buffer is reused.
            frames_.emplace_back(frame, static_cast<size_t>(length));
            capacity_ = recv_capacity_;
        }
        return ZvClientConnection::ParsePacket(frame, length);
    }
    // Handling ends here: the opcode is noted and 0 returned, so the dispatch test sees which
    // requests got this far without a real handler.
    int HandlePublicPacket(int, int opcode, const char*, int) override {
        std::lock_guard<std::mutex> lock(mutex_);
        public_opcodes_.push_back(opcode);
        return 0;
    }
    // The frame is recorded before it is handled: wait on this, not on Frames().
    std::vector<int> PublicOpcodes() {
        std::lock_guard<std::mutex> lock(mutex_);
        return public_opcodes_;
    }
    // Returns a copy made under the lock, so a test can index it while the loop thread goes on
    // appending.
    std::vector<std::string> Frames() {
        std::lock_guard<std::mutex> lock(mutex_);
        return frames_;
    }
    int CapacityAtLastFrame() {
        std::lock_guard<std::mutex> lock(mutex_);
        return capacity_;
    }
    // The read buffer's size after the loop's last read, taken on the loop's own thread.
    int OnIn(struct epoll_event* event) override {
        // The base runs without the lock because its read loop dispatches into ParsePacket, which
        // takes it.
        int rc = ZvClientConnection::OnIn(event);
        std::lock_guard<std::mutex> lock(mutex_);
        capacity_after_read_ = recv_capacity_;
        return rc;
    }
    int Capacity() {
        std::lock_guard<std::mutex> lock(mutex_);
        return capacity_after_read_;
    }
private:
    std::vector<int> public_opcodes_;
    // Guards the four recorded values, which are written on the loop thread and read on the test
    // thread.
    std::mutex mutex_;
    std::vector<std::string> frames_;
    // Buffer size at the moment a frame is dispatched, where capacity_after_read_ is taken once
    // OnIn is done. That one stays 0 until the first OnIn returns.
    int capacity_ = 0;
    int capacity_after_read_ = 0;
};

// An event loop on its own thread with recording connections to frame peers.
class EventLoop {
public:
    // A connection to peer registered with the loop (the manager owns it).
    RecordingConnection* Connect(FramePeer* peer, ZvWorkThreadManager* threads = nullptr) {
        auto* conn = new RecordingConnection(threads);
        EXPECT_TRUE(loop_.Attach(peer, conn));
        return conn;
    }
    ZvConnManager* Manager() { return loop_.Manager(); }

private:
    zvtest::EventLoopThread loop_;
};

// The number n sits at offset 272 and makes frames of equal size distinguishable. Its four bytes
// end at 276, so size must be at least that; the smallest used here is 280.
TestFrame Numbered(size_t size, int n) {
    TestFrame f(size);
    f.Lengths(true).Kind(3, 0).I32(272, n);
    return f;
}

TEST(ZvClientConnectionRead, FramesReassembledHoweverTheStreamCutsThem) {
    Log();
    EventLoop loop;
    FramePeer peer;
    RecordingConnection* conn = loop.Connect(&peer);

    // 300 bytes in pieces of 10, 6 and 284: one dispatch, after the last piece.
    TestFrame f300 = Numbered(300, 1);
    ASSERT_TRUE(peer.Send(f300.Str().substr(0, 10)));
    // The pause lets the loop read the 10 bytes by themselves; without it the pieces could merge
    // into one read and the cut would go untested. The next 6 bring the total to 16, as long as
    // the bare heads that later tests send.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(peer.Send(f300.Str().substr(10, 6)));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(conn->Frames().empty());
    ASSERT_TRUE(peer.Send(f300.Str().substr(16)));
    ASSERT_TRUE(WaitFor([&] { return conn->Frames().size() == 1; }, 3000));
    EXPECT_EQ(conn->Frames()[0], f300.Str());

    // Two frames and the first 8 bytes of a third in one send; the rest later.
    TestFrame a = Numbered(280, 2), b = Numbered(290, 3), c = Numbered(310, 4);
    ASSERT_TRUE(peer.Send(a.Str() + b.Str() + c.Str().substr(0, 8)));
    ASSERT_TRUE(WaitFor([&] { return conn->Frames().size() == 3; }, 3000));
    // The wait above ends as soon as three frames are there. This pause gives a wrongly early
    // dispatch of the 8-byte start of the third time to show up.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(conn->Frames().size(), 3u);
    ASSERT_TRUE(peer.Send(c.Str().substr(8)));
    ASSERT_TRUE(WaitFor([&] { return conn->Frames().size() == 4; }, 3000));
    EXPECT_EQ(conn->Frames()[1], a.Str());
    EXPECT_EQ(conn->Frames()[2], b.Str());
    EXPECT_EQ(conn->Frames()[3], c.Str());

    // Every cut of one frame, back to back.
    std::string stream;
    std::vector<std::string> expected;
    // Cuts 1 to 299 give 299 frames, numbered 101 to 399, for 303 in total. Nothing separates the
    // sends, so the stream may merge them freely, and the numbers reveal a lost, repeated or
    // reordered frame.
    for (int cut = 1; cut < 300; ++cut) {
        TestFrame f = Numbered(300, 100 + cut);
        expected.push_back(f.Str());
        ASSERT_TRUE(peer.Send(f.Str().substr(0, cut)));
        ASSERT_TRUE(peer.Send(f.Str().substr(cut)));
    }
    ASSERT_TRUE(WaitFor([&] { return conn->Frames().size() == 4 + expected.size(); }, 5000));
    std::vector<std::string> got = conn->Frames();
    // Skips the four earlier frames. The wait above guarantees that got holds 4 + 299 entries, so
    // the comparison cannot run past its end.
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), got.begin() + 4));

    // A frame larger than the first buffer grows it to the frame's size, no further.
    TestFrame big = Numbered(100000, 5);
    ASSERT_TRUE(peer.Send(big.Str()));
    ASSERT_TRUE(WaitFor([&] { return conn->Frames().size() == 5 + expected.size(); }, 5000));
    EXPECT_EQ(conn->Frames().back(), big.Str());
    // An exact match is required: a buffer that grew past the frame would fail as well as one that
    // stayed too small.
    EXPECT_EQ(conn->CapacityAtLastFrame(), 100000);
    EXPECT_EQ(conn->GetCloseFlag(), 0);
}

TEST(ZvClientConnectionRead, BadInputClosesOnlyItsConnection) {
    Log();
    struct Case {
        const char* name;
        std::string bytes;
        bool closes;
    };
    TestFrame wrong_magic = Numbered(300, 0);
    // Only the lowest byte differs from 0xFAFBFCFD, the value the oversized case keeps, so the
    // magic alone must cause the close.
    wrong_magic.U32(0, 0xFAFBFCFEu);
    TestFrame negative = Numbered(300, 0);
    negative.I32(4, -20);
    TestFrame oversized(16);
    // 0x7FFFFFF0 is 2147483632; adding the 16 bytes of the head gives 2^31, one more than an int
    // can hold. Just the head is sent, so the refusal has to come from the announced length.
    oversized.U32(0, 0xFAFBFCFDu).I32(4, 0x7FFFFFF0);
    // All three stay below 120 bytes, the size of the shortest packet the write test receives; 119
    // misses it by one.
    TestFrame tiny(16), small(60), short119(119);
    tiny.Lengths(false);
    small.Lengths(false);
    short119.Lengths(false);
    // The first three cases spoil the magic or the length, so the stream can no longer be cut into
    // frames, and they close. The others are correctly framed with content that is not accepted,
    // which must cost no more than that frame.
    const std::vector<Case> cases = {
        {"wrong magic", wrong_magic.Str(), true},
        {"length -20", negative.Str(), true},
        {"length beyond the largest frame", oversized.Str(), true},
        {"frames of 16, 60 and 119 bytes", tiny.Str() + small.Str() + short119.Str(), false},
        {"handshake-success ack of 201 bytes", TestFrame(201).Lengths(false).Kind(1, 1).Str(), false},
        {"ack of another sub-kind", TestFrame(120).Lengths(false).Kind(1, 9).Str(), false},
        {"kind without handler", TestFrame(130).Lengths(false).Kind(8, 0).Str(), false},
        {"opcode level 7", Numbered(280, 0).I32(252, 7).Str(), false},
        {"reply for an unknown thread", Numbered(280, 0).Text(200, 40, "nobody").Str(), false},
    };
    EventLoop loop;
    FramePeer bystander_peer;
    // Opened once on the same loop and kept through all cases, so it shows whether a bad
    // connection disturbs its neighbour.
    RecordingConnection* bystander = loop.Connect(&bystander_peer);
    int bystander_frames = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FramePeer peer;
        RecordingConnection* conn = loop.Connect(&peer);
        ASSERT_TRUE(peer.Send(c.bytes));
        TestFrame after = Numbered(300, 9);
        if (c.closes) {
            EXPECT_TRUE(WaitFor([&] { return conn->GetCloseFlag() == 1; }, 3000));
            EXPECT_TRUE(conn->Frames().empty());
        } else {
            // The connection stays usable: the next frame is dispatched.
            ASSERT_TRUE(peer.Send(after.Str()));
            // Looks at the last frame instead of a count, because the case's own frames may be
            // recorded too. The emptiness test keeps back() off an empty vector, and frames are
            // only ever added, so the second copy cannot be empty.
            ASSERT_TRUE(WaitFor([&] { return !conn->Frames().empty() && conn->Frames().back() == after.Str(); },
                                3000));
            EXPECT_EQ(conn->GetCloseFlag(), 0);
        }
        // The loop goes on serving the other connection.
        ASSERT_TRUE(bystander_peer.Send(after.Str()));
        ++bystander_frames;
        // One frame is sent per case and the count must match exactly, so a frame lost or
        // delivered twice shows up in the case that caused it.
        EXPECT_TRUE(WaitFor([&] { return static_cast<int>(bystander->Frames().size()) == bystander_frames; }, 3000));
    }
    std::string logged = Log().Text();
    EXPECT_NE(logged.find("recive invalid net packet from"), std::string::npos);
    EXPECT_NE(logged.find("recive an invalid packet from , source type: 0, message mode type: 0, opcode level: 7"),
              std::string::npos);
    EXPECT_NE(logged.find("OnIn() fd: "), std::string::npos);
}

TEST(ZvClientConnectionRead, AnnouncedLengthAllocatesNothingAhead) {
    EventLoop loop;
    FramePeer peer;
    RecordingConnection* conn = loop.Connect(&peer);
    // A frame announcing almost 2 GiB, of which only 100000 bytes ever come.
    TestFrame head(16);
    // This is 2147483631, one less than the refused length in the previous test: with the 16 head
    // bytes it comes to exactly the largest int, so it is still accepted.
    head.U32(0, 0xFAFBFCFDu).I32(4, 0x7FFFFFFF - 16);
    ASSERT_TRUE(peer.Send(head.Str()));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // The recorded size starts at 0 and is set only after OnIn, so this also proves that the head
    // has been read.
    EXPECT_EQ(conn->Capacity(), ZV_CONN_RECV_BUFFER_LEN);
    // These bytes need no magic, since they fall inside the frame already announced.
    ASSERT_TRUE(peer.Send(std::string(100000, 'x')));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Growth has to follow what has arrived: 100016 bytes allow at most 200032, far from the
    // announced length.
    EXPECT_LE(conn->Capacity(), 2 * (100000 + 16));
    EXPECT_EQ(conn->GetCloseFlag(), 0);
    peer.CloseConnection();  // the peer goes away: the connection closes, the loop lives
    EXPECT_TRUE(WaitFor([&] { return conn->GetCloseFlag() == 1; }, 3000));
}

// Lends the test a thread uuid and a packet queue. Run ends at once, so the test pops the packets
// itself.
class IdleThread : public ZvWorkThread {
public:
    explicit IdleThread(ZvWorkThreadManager* manager) { InitWorkThread(manager); }
    bool Run() override {
        MarkFinished();
        return true;
    }
};

TEST(ZvClientConnectionDispatch, RepliesReachTheirWorkThread) {
    ZvWorkThreadManager threads;
    auto* thread = new IdleThread(&threads);
    // Frames find their thread by this uuid, carried in the 40-byte field at offset 200.
    ASSERT_EQ(threads.AddMapThreadUuidToThreadObj(thread->GetThreadUuid(), thread), 0);
    EventLoop loop;
    FramePeer peer;
    RecordingConnection* conn = loop.Connect(&peer, &threads);

    TestFrame reply = Numbered(290, 7);
    reply.Text(200, 40, thread->GetThreadUuid());
    TestFrame lost = Numbered(280, 8);
    lost.Kind(1, 3).Text(200, 40, thread->GetThreadUuid());
    TestFrame request = Numbered(280, 9);
    request.I32(252, 1).I32(260, 44);
    // One send of 290 + 280 + 280 bytes. The first two go to the thread's queue in order, while
    // the request, with level 1 at 252 and opcode 44 at 260, goes to HandlePublicPacket.
    ASSERT_TRUE(peer.Send(reply.Str() + lost.Str() + request.Str()));
    char* data = nullptr;
    int length = 0;
    ASSERT_EQ(thread->PopPacket(&data, &length, 5), 0);
    EXPECT_EQ(std::string(data, static_cast<size_t>(length)), reply.Str());
    // A popped packet belongs to the caller, who must free it.
    free(data);
    ASSERT_EQ(thread->PopPacket(&data, &length, 5), 0);
    EXPECT_EQ(std::string(data, static_cast<size_t>(length)), lost.Str());
    free(data);
    ASSERT_TRUE(WaitFor([&] { return conn->Frames().size() == 3 && !conn->PublicOpcodes().empty(); }, 3000));
    EXPECT_EQ(conn->PublicOpcodes(), std::vector<int>{44});

    // Direct calls show the refusals: 35 for a uuid with no registered thread, 4 for an empty uuid
    // and 25 for a frame of 271 bytes, one short of the 272 that precede the body.
    EXPECT_EQ(conn->HandlePushToThreadPacket("nobody", reply.Data(), reply.Size()), 35);
    EXPECT_EQ(conn->HandlePushToThreadPacket("", reply.Data(), reply.Size()), 4);
    EXPECT_EQ(conn->HandleNormalPacket(reply.Data(), 271), 25);
    EXPECT_EQ(conn->HandleAckConnLostPacket(Numbered(280, 0).Data(), 280), 25);  // no target thread
    // Built without a thread manager, so the push returns 2 before a uuid could matter.
    RecordingConnection lone;
    EXPECT_EQ(lone.HandlePushToThreadPacket("x", reply.Data(), reply.Size()), 2);
    threads.Destroy();
}

TEST(ZvClientConnectionDispatch, HandshakeSuccessAdoptsTheServerUuid) {
    EventLoop loop;
    FramePeer peer;
    RecordingConnection* conn = loop.Connect(&peer);
    // One byte longer than the accepted ack of 200 bytes, where the uuid field at 160 ends. It is
    // refused with 25 and must leave the manager's server uuid empty.
    TestFrame wrong(201);
    wrong.Lengths(false).Kind(1, 1).Text(160, 40, "server-b");
    EXPECT_EQ(conn->HandleHandShakeSuccessAckPacket(wrong.Data(), wrong.Size()), 25);
    EXPECT_EQ(loop.Manager()->GetPTServerUUID(), "");
    TestFrame ack(200);
    // Both uuid fields are filled so that the test can tell them apart: the one at 160 must be
    // adopted, not "proc" at 120.
    ack.Lengths(false).Kind(1, 1).Text(120, 40, "proc").Text(160, 40, "server-a");
    ASSERT_TRUE(peer.Send(ack.Str()));
    EXPECT_TRUE(WaitFor([&] { return loop.Manager()->GetPTServerUUID() == "server-a"; }, 3000));
    EXPECT_EQ(loop.Manager()->GetPTServerFlag(), 1);
}

TEST(ZvClientConnectionWrite, FrameworkPacketsArriveByteForByte) {
    EventLoop loop;
    FramePeer peer;
    RecordingConnection* conn = loop.Connect(&peer);
    conn->SetUUID("conn-uuid");
    // Only the server's uuid is set here. The manager's own stays empty, and the calls below that
    // return 4 depend on that.
    loop.Manager()->SetPTServerUUID("server-a");
    std::string frame;

    // The system-operation log of a connection: types 4 to 6, carried type 6, sub-kind 2.
    std::vector<std::string> params = {"vm1"};
    ASSERT_EQ(conn->RemoteSystemOpLog(3, "log.key", &params, 17, 1), 4);  // no current-process uuid
    EXPECT_EQ(conn->RemoteSystemOpLog(3, "", &params, 17, 1), 4);

    // A log packet: the text and one zero byte, counted in the lengths.
    ASSERT_EQ(conn->PackAndSendRemoteLogPacket("", "", 4, 4, 9, "{\"a\":1}\n"), 0);
    ASSERT_TRUE(peer.ReadFrame(&frame, 3000));
    // 120 bytes of header, 8 of text and the closing zero make 129.
    TestFrame log(129);
    log.Lengths(false).Kind(4, 2).I32(96, 4).I32(100, 4).I32(104, 9).Bytes(120, "{\"a\":1}\n");
    EXPECT_EQ(zvtest::Hex(frame), zvtest::Hex(log.Str()));

    // The invalid-data acknowledgement names this connection.
    ASSERT_EQ(conn->PackAndSendInvalidDataAckPacket(5), 0);
    ASSERT_TRUE(peer.ReadFrame(&frame, 3000));
    TestFrame invalid(120);
    invalid.Lengths(false).Kind(1, 4).Text(56, 40, "conn-uuid").I32(96, 5);
    EXPECT_EQ(zvtest::Hex(frame), zvtest::Hex(invalid.Str()));

    // Target-connection-lost: the answered frame with its addressing turned round.
    TestFrame answered = Numbered(290, 3);
    answered.Text(16, 40, "W").Text(56, 40, "V").I32(96, 2).I32(100, 5).I32(104, 9);
    answered.Text(160, 40, "S").Text(200, 40, "T").I32(244, 12);
    ASSERT_EQ(conn->PackAndSendTargetConnLostPacket(4, answered.Data(), answered.Size()), 0);
    ASSERT_TRUE(peer.ReadFrame(&frame, 3000));
    // Starting from a copy pins down everything that must not change, such as the values at 104
    // and 244 and the body. The names at 16 and 56 trade places, as do those at 160 and 200; the
    // first argument, 4, goes to 96 and the old 2 moves from 96 to 100.
    TestFrame lost = answered;
    lost.Text(16, 40, "V").Text(56, 40, "W").I32(96, 4).I32(100, 2).Kind(1, 3).Text(160, 40, "T").Text(200, 40, "S");
    EXPECT_EQ(zvtest::Hex(frame), zvtest::Hex(lost.Str()));
    // 100 bytes cannot hold the 120-byte header, hence 25.
    EXPECT_EQ(conn->PackAndSendTargetConnLostPacket(4, answered.Data(), 100), 25);

    // An operation-id reply keeps the request's threads.
    ASSERT_EQ(conn->PackAndSendOpIdPacket(answered.Data(), answered.Size(), 42), 0);
    ASSERT_TRUE(peer.ReadFrame(&frame, 3000));
    // 272 bytes of header plus 15 of JSON text. Unlike the log packet, no zero byte follows, and
    // the id travels as a string.
    EXPECT_EQ(frame.size(), 287u);
    EXPECT_EQ(frame.substr(272), "{\"op_id\":\"42\"}\n");
    // The sender's "S" stays at 160, whereas the connection-lost packet swaps it with "T".
    EXPECT_EQ(frame.substr(160, 1), "S");

    // Senders that need the manager's own uuid refuse while it has none.
    EXPECT_EQ(conn->PackAndSendHandShakePacket(1, 4, 6, 3, 7, "{}"), 4);
    EXPECT_EQ(conn->PackAndSendServerNotReadyAckPacket(4, answered.Data(), answered.Size()), 4);
    EXPECT_EQ(conn->PackAndSendServerNotReadyAckPacket(4, nullptr, 10), 4);

    // Never attached to a loop: each call returns 2, and the null events do no harm.
    RecordingConnection lone;
    EXPECT_EQ(lone.PackAndSendRemoteLogPacket("", "", 4, 4, 9, "x"), 2);
    EXPECT_EQ(lone.OnOut(nullptr), 2);
    EXPECT_EQ(lone.OnIn(nullptr), 2);
    EXPECT_EQ(conn->GetCloseFlag(), 0);
}

TEST(ZvClientConnectionWrite, StalledPeerGetsEveryByteAndAVanishedOneKillsNothing) {
    EventLoop loop;
    FramePeer peer;
    // Set before connecting, so the small buffer already limits the TCP window and the kernel
    // cannot take in much of the data unread.
    peer.SetReceiveBuffer(4096);
    RecordingConnection* conn = loop.Connect(&peer);
    // 8 MiB cannot go out in one send to a peer that is not reading.
    std::string big = zvtest::RandomBytes(8 << 20, 3);
    // With the zeros replaced, the only zero byte after the header is the one the sender appends.
    for (char& ch : big) {
        ch = ch == '\0' ? '1' : ch;
    }
    ASSERT_EQ(conn->PackAndSendRemoteLogPacket("s", "d", 4, 4, 1, big), 0);
    // Returns 0 although the first packet is still stuck, so 0 means accepted, not delivered. This
    // one must wait its turn and not land in the middle of the first.
    ASSERT_EQ(conn->PackAndSendRemoteLogPacket("s", "d", 4, 4, 1, "second"), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::string frame;
    ASSERT_TRUE(peer.ReadFrame(&frame, 10000));
    EXPECT_EQ(frame.size(), 120 + big.size() + 1);
    // Compared inside EXPECT_TRUE so that a mismatch does not print two 8 MiB strings.
    EXPECT_TRUE(frame.compare(120, big.size(), big) == 0);
    ASSERT_TRUE(peer.ReadFrame(&frame, 5000));
    // The explicit length 7 keeps the closing zero, which a plain literal would drop.
    EXPECT_EQ(frame.substr(120), std::string("second\0", 7));

    // The peer vanishes with frames still queued: the connection closes, the process lives.
    ASSERT_EQ(conn->PackAndSendRemoteLogPacket("s", "d", 4, 4, 1, big), 0);
    peer.CloseConnection();
    // Results are ignored because a send may succeed or fail depending on whether the loop has
    // noticed the close. Writing to a closed socket raises SIGPIPE, which by default ends the
    // process, so getting past this loop is part of the test.
    for (int i = 0; i < 20; ++i) {
        conn->PackAndSendRemoteLogPacket("s", "d", 4, 4, 1, "more");
    }
    EXPECT_TRUE(WaitFor([&] { return conn->GetCloseFlag() == 1; }, 5000));
}

}  // namespace
