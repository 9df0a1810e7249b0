// The epoll registry and the connection base: dispatch order, replacement, uuid map, sweeps,
// the send queue and the frame-header check.
#include "zv_netframwork/zv_conn_manager.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/zv_test_log.h"
#include "zv_common/zv_util.h"

namespace {

// Tallies kept outside the connection, since the manager may delete the connection and the test
// still has to read what happened to it. The object must stay alive until the connection's
// destructor has run, because that destructor writes to it.
struct Counters {
    std::string calls;
    // Counted apart from deletion, so a test can tell a connection that was shut down from one
    // whose memory was released as well.
    int destroyed = 0;
    int deleted = 0;
};

// Appends a tag to the shared string for each handler call, so the order of dispatch can be
// compared as plain text. OnErr and Destroy still pass on to the base, so its close flag and
// descriptor handling stay real.
class RecordingConnection : public ZvConnection {
public:
    explicit RecordingConnection(Counters* counters) : counters_(counters) {}
    ~RecordingConnection() override { counters_->deleted++; }
    int OnIn(struct epoll_event*) override {
        counters_->calls += "in,";
        char buf[64];
        // The registry watches edge-triggered, which reports new arrivals and not leftovers, so
        // the handler empties the socket in one go. The loop ends when read returns 0 or an error.
        while (read(fd_, buf, sizeof(buf)) > 0) {
        }
        return 0;
    }
    int OnOut(struct epoll_event*) override {
        counters_->calls += "out,";
        return 0;
    }
    int OnErr(struct epoll_event* e) override {
        counters_->calls += "err,";
        return ZvConnection::OnErr(e);
    }
    void Destroy() override {
        counters_->destroyed++;
        // The base does the actual teardown; without this call the descriptor would not become -1,
        // as the last test expects after Destroy.
        ZvConnection::Destroy();
    }
    int ParsePacket(const char*, int) override { return 0; }

private:
    Counters* counters_;
};

// One end of a non-blocking socketpair wrapped in a connection; the other end stays with the test.
struct Wired {
    int other = -1;
    // Not deleted by Wired. While it is registered, the manager deletes it on replacement, expiry
    // or its own Destroy; a connection that was never registered, or was removed again, is for the
    // test to destroy and delete.
    RecordingConnection* conn = nullptr;
    Wired(ZvConnManager* manager, Counters* counters) {
        int sv[2];
        // The two ends are connected from the start, so no port is needed. SOCK_NONBLOCK lets the
        // read loop in OnIn end with an error once the socket is empty; a blocking socket would
        // hang there.
        socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv);
        other = sv[1];
        conn = new RecordingConnection(counters);
        EXPECT_EQ(conn->Init(sv[0], manager), 0);
    }
    ~Wired() { close(other); }
};

TEST(ConnManager, IdleWaitTimesOut) {
    ZvConnManager manager;
    ASSERT_EQ(manager.Init(), 0);
    auto start = std::chrono::steady_clock::now();
    // With nothing registered the wait runs its full length and returns -1. The argument is in
    // seconds, and the check below allows 100 ms less than one second.
    EXPECT_EQ(manager.WaitAndHandleEvent(1), -1);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
    manager.Destroy();
}

TEST(ConnManager, EventOrderAndDispatch) {
    Counters counters;
    ZvConnManager manager;
    ASSERT_EQ(manager.Init(), 0);
    Wired w(&manager, &counters);
    struct epoll_event e;
    // One event with three bits set, passed straight to OnEvent without epoll. The handlers run as
    // out, in, err whatever the order of the bits, and the hang-up is what leads to OnErr.
    e.events = EPOLLOUT | EPOLLIN | EPOLLHUP;
    EXPECT_EQ(w.conn->OnEvent(&e), 0);
    EXPECT_EQ(counters.calls, "out,in,err,");
    EXPECT_EQ(w.conn->GetCloseFlag(), 1);
    counters.calls.clear();
    // EPOLLERR by itself reaches none of the three handlers here. The string was cleared first, so
    // it shows this event alone.
    e.events = EPOLLERR;
    w.conn->OnEvent(&e);
    EXPECT_EQ(counters.calls, "");
    EXPECT_EQ(w.conn->OnEvent(nullptr), 4);

    // A registered descriptor that becomes readable reaches OnIn through the loop.
    ASSERT_EQ(manager.AddMapFdToConn(w.conn->GetFD(), w.conn, ZV_CONN_EVENT_IN), 0);
    // 0x80000001 is EPOLLET (0x80000000) plus EPOLLIN (0x1): edge triggering is added to what the
    // caller asked for.
    EXPECT_EQ(w.conn->GetEventMask(), 0x80000001u);
    ASSERT_EQ(write(w.other, "x", 1), 1);
    EXPECT_EQ(manager.WaitAndHandleEvent(2), 1);
    EXPECT_EQ(counters.calls, "in,");
    manager.Destroy();
    // The manager's Destroy both destroys and deletes a connection that is still registered, once
    // each.
    EXPECT_EQ(counters.destroyed, 1);
    EXPECT_EQ(counters.deleted, 1);
}

TEST(ConnManager, ReplaceRemoveAndQuery) {
    Counters a, b;
    ZvConnManager manager;
    ASSERT_EQ(manager.Init(), 0);
    Wired first(&manager, &a);
    // Copied now, because the second registration deletes first.conn and the number is still
    // needed for the query after it.
    int fd = first.conn->GetFD();
    ASSERT_EQ(manager.AddMapFdToConn(fd, first.conn, ZV_CONN_EVENT_IN), 0);
    // The same descriptor registered again: the earlier connection is destroyed and deleted.
    RecordingConnection* second = new RecordingConnection(&b);
    ASSERT_EQ(manager.AddMapFdToConn(fd, second, ZV_CONN_EVENT_IN), 1)
        << "the descriptor was closed with the first connection, so it cannot be watched";
    EXPECT_EQ(a.destroyed, 1);
    EXPECT_EQ(a.deleted, 1);
    ZvConnection* found = nullptr;
    // The failed registration leaves no entry behind, neither the old connection nor the new one:
    // 15 is the answer for a descriptor the manager does not know.
    EXPECT_EQ(manager.QueryConnFromFD(fd, &found), 15);
    // A failed call does not take ownership, so the test deletes this one itself.
    delete second;

    Counters c;
    Wired third(&manager, &c);
    int fd3 = third.conn->GetFD();
    ASSERT_EQ(manager.AddMapFdToConn(fd3, third.conn, ZV_CONN_EVENT_IN), 0);
    EXPECT_EQ(manager.QueryConnFromFD(fd3, &found), 0);
    EXPECT_EQ(found, third.conn);
    int negative = -1;
    // A negative descriptor is a bad argument (4), told apart from a valid number that is not
    // registered (15).
    EXPECT_EQ(manager.QueryConnFromFD(negative, &found), 4);
    EXPECT_EQ(manager.CtlFD(fd3, ZV_CONN_EVENT_IN_OUT), 0);
    // EPOLLET plus EPOLLIN (0x1) plus EPOLLOUT (0x4) gives 0x80000005, so CtlFD also updates the
    // mask stored in the connection.
    EXPECT_EQ(third.conn->GetEventMask(), 0x80000005u);
    // A null connection is refused before the existing entry is touched: the removal that follows
    // still finds it.
    EXPECT_EQ(manager.AddMapFdToConn(fd3, nullptr, ZV_CONN_EVENT_IN), 4);
    // Removed, not destroyed: still the owner's to use.
    EXPECT_EQ(manager.RemoveConnByFD(fd3), 0);
    EXPECT_EQ(manager.RemoveConnByFD(fd3), 15);
    EXPECT_EQ(c.destroyed, 0);
    EXPECT_TRUE(third.conn->IsInitialized());
    // The manager no longer knows this connection, so its own Destroy would not release it.
    third.conn->Destroy();
    delete third.conn;
    manager.Destroy();
}

TEST(ConnManager, UuidMapAndSweeps) {
    Counters c1, c2, c3;
    ZvConnManager manager;
    ASSERT_EQ(manager.Init(), 0);
    Wired w1(&manager, &c1), w2(&manager, &c2), w3(&manager, &c3);
    // Read up front, since the connections are deleted one after another below while their numbers
    // are still used.
    int fd1 = w1.conn->GetFD(), fd2 = w2.conn->GetFD(), fd3 = w3.conn->GetFD();
    for (Wired* w : {&w1, &w2, &w3}) {
        ASSERT_EQ(manager.AddMapFdToConn(w->conn->GetFD(), w->conn, ZV_CONN_EVENT_IN), 0);
    }
    EXPECT_EQ(manager.AddMapUUIDToFD("", fd1), 4);
    EXPECT_EQ(manager.AddMapUUIDToFD("peer", 9999), 15);
    EXPECT_EQ(manager.AddMapUUIDToFD("peer", fd1), 0);
    // Repeating the same pair changes nothing; the connection must not be taken for an earlier
    // holder of the uuid and deleted.
    EXPECT_EQ(manager.AddMapUUIDToFD("peer", fd1), 0);
    EXPECT_EQ(w1.conn->GetUUID(), "peer");
    // The uuid moves to another descriptor: the connection it named before is deleted.
    EXPECT_EQ(manager.AddMapUUIDToFD("peer", fd2), 0);
    EXPECT_EQ(c1.deleted, 1);
    int fd = -1;
    EXPECT_EQ(manager.QueryFDFromUUID("peer", &fd), 0);
    EXPECT_EQ(fd, fd2);
    // An unknown uuid gives 16, an unknown descriptor 15.
    EXPECT_EQ(manager.QueryFDFromUUID("nobody", &fd), 16);

    // Both expired: the pending sweep keeps the identified one, the time-out sweep removes both.
    w2.conn->SetTimeout(0);
    w3.conn->SetTimeout(0);
    std::list<std::string> closed;
    EXPECT_EQ(manager.CheckAndCleanupPendingConn(&closed), 0);
    EXPECT_EQ(c3.deleted, 1);
    EXPECT_EQ(c2.deleted, 0);
    // The list carries uuids, and the one connection deleted by this sweep had none.
    EXPECT_TRUE(closed.empty());
    ZvConnection* found = nullptr;
    EXPECT_EQ(manager.QueryConnFromFD(fd3, &found), 15);
    EXPECT_EQ(manager.CheckTimeout(&closed), 0);
    EXPECT_EQ(c2.deleted, 1);
    ASSERT_EQ(closed.size(), 1u);
    EXPECT_EQ(closed.front(), "peer");
    // One connection went when the uuid moved, one in the pending sweep and one in the time-out
    // sweep, which leaves none.
    EXPECT_EQ(manager.ConnectionCount(), 0u);
    manager.Destroy();
}

// A peer's uuid names its connection in the sweep lines on one line of its own: control
// characters and backslashes in it are written escaped.
TEST(ConnManager, SweepLinesShowAPeersUuidOnOneLine) {
    static zvtest::LogFolder log("connmanagertest");
    const struct {
        bool pending;  // the sweep that keeps identified connections
        std::string uuid;
        // A newline becomes the four characters \x0a and a backslash becomes \x5c. So a peer that
        // sends the literal text \x0a is logged as \x5cx0a, which cannot be mistaken for an
        // escaped newline.
        std::string line;
    } cases[] = {
        {true, "p\n2026-12-28 00:00:00 forged [DEBUG]: x", "uuid:p\\x0a2026-12-28 00:00:00 forged [DEBUG]: x. "},
        {false, "q\r\x1b[31m\\x0a", "uuid: q\\x0d\\x1b[31m\\x5cx0a, now: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        Counters counters;
        ZvConnManager manager;
        ASSERT_EQ(manager.Init(), 0);
        Wired w(&manager, &counters);
        ASSERT_EQ(manager.AddMapFdToConn(w.conn->GetFD(), w.conn, ZV_CONN_EVENT_IN), 0);
        ASSERT_EQ(manager.AddMapUUIDToFD(c.uuid, w.conn->GetFD()), 0);
        if (c.pending) {
            // A time-out of 0 would not do here, as the pending sweep keeps identified connections
            // that have merely expired. One that was told to close is deleted even with a uuid.
            w.conn->CloseSelf();
        } else {
            w.conn->SetTimeout(0);
        }
        // Marks the end of the log so far, so that the lines examined are those of this sweep.
        const size_t mark = log.Text().size();
        std::list<std::string> closed;
        EXPECT_EQ(c.pending ? manager.CheckAndCleanupPendingConn(&closed) : manager.CheckTimeout(&closed), 0);
        EXPECT_EQ(counters.deleted, 1);
        const std::string added = log.Text().substr(mark);
        std::vector<std::string> lines;
        ZvUtil::SplitStringByPattern(added, "\n", lines);
        // The closing newline leaves an empty last piece, which is dropped. An unescaped newline
        // in the uuid would leave two lines and fail the count.
        while (!lines.empty() && lines.back().empty()) {
            lines.pop_back();
        }
        ASSERT_EQ(lines.size(), 1u) << added;
        EXPECT_NE(lines[0].find(c.line), std::string::npos) << lines[0];
        manager.Destroy();
    }
}

TEST(Connection, QueueHeaderAndInit) {
    Counters counters;
    ZvConnManager manager;
    ASSERT_EQ(manager.Init(), 0);
    // Lives on the stack, so it must not be registered: the manager would delete it.
    RecordingConnection bare(&counters);
    EXPECT_EQ(bare.Init("", 10, &manager), 4);
    EXPECT_EQ(bare.Init("127.0.0.1", 0, &manager), 4);
    // Descriptor 0 is refused like an empty address or port 0.
    EXPECT_EQ(bare.Init(0, &manager), 4);
    char* data = nullptr;
    int len = 0;
    // Without a successful Init the queue answers 2; an initialised connection with nothing queued
    // answers 5.
    EXPECT_EQ(bare.GetWriteQueueItem(&data, &len), 2);
    EXPECT_EQ(bare.Listen(), 2);

    Wired w(&manager, &counters);
    EXPECT_EQ(w.conn->GetWriteQueueItem(&data, &len), 5);
    for (int i = 1; i <= 3; ++i) {
        // The queue takes over malloc'ed memory and hands it back on reading, so the reader frees
        // it. The sizes 1, 2 and 3 double as labels that prove first in, first out.
        char* item = static_cast<char*>(malloc(static_cast<size_t>(i)));
        int n = i;
        EXPECT_EQ(w.conn->PutWriteQueueItem(item, n), 0);
    }
    for (int i = 1; i <= 3; ++i) {
        EXPECT_EQ(w.conn->GetWriteQueueItem(&data, &len), 0);
        EXPECT_EQ(len, i);
        free(data);
    }
    char* left = static_cast<char*>(malloc(8));
    int eight = 8;
    w.conn->PutWriteQueueItem(left, eight);  // freed by Destroy

    char header[16] = {0};
    int total = 0;
    // The header is 16 bytes long: 15 bytes are too few (24), while 16 zero bytes are enough but
    // lack the leading marker (23).
    EXPECT_EQ(w.conn->ParsePacketHeader(header, 15, &total), 24);
    EXPECT_EQ(w.conn->ParsePacketHeader(header, 16, &total), 23);
    // The four marker bytes are followed by a little-endian length of 100, so the whole frame is
    // 16 + 100 = 116 bytes.
    const unsigned char good[16] = {0xFD, 0xFC, 0xFB, 0xFA, 100, 0, 0, 0};
    EXPECT_EQ(w.conn->ParsePacketHeader(reinterpret_cast<const char*>(good), 16, &total), 0);
    EXPECT_EQ(total, 116);
    // Four 0xff bytes read as -1. A negative length is refused with the same code as a wrong
    // marker, before it can go into a total.
    const unsigned char negative[16] = {0xFD, 0xFC, 0xFB, 0xFA, 0xff, 0xff, 0xff, 0xff};
    EXPECT_EQ(w.conn->ParsePacketHeader(reinterpret_cast<const char*>(negative), 16, &total), 23);
    EXPECT_EQ(w.conn->ParsePacketHeader(nullptr, 16, &total), 4);
    w.conn->Destroy();
    EXPECT_EQ(w.conn->GetFD(), -1);
    EXPECT_EQ(w.conn->GetCloseFlag(), 1);
    delete w.conn;
    manager.Destroy();
}

}  // namespace
