// The logger's remote mode: every line leaves as a log packet on a framed-packet connection to a
// peer on loopback, echoed to standard error in the foreground, with no file made.
#include <gtest/gtest.h>
#include <json/json.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "support/zv_event_loop.h"
#include "support/zv_frame_peer.h"
#include "support/zv_test_frame.h"
#include "support/zv_test_support.h"
#include "support/zv_test_text.h"
#include "zv_common/zv_error.h"
#include "zv_common/zv_log.h"
#include "zv_netframwork/zv_client_connection.h"
#include "zv_netframwork/zv_conn_manager.h"

namespace {

// A client connection to a frame peer, served by an event loop on its own thread.
class RemoteEnd {
public:
    // Attach needs the peer already built, and members are built in declaration order. Destruction
    // runs in reverse, so the loop goes before the peer it serves.
    RemoteEnd() : conn_(new ZvClientConnection()) { EXPECT_TRUE(loop_.Attach(&peer_, conn_)); }
    ZvClientConnection* Connection() { return conn_; }
    zvtest::FramePeer& Peer() { return peer_; }

private:
    zvtest::FramePeer peer_;
    zvtest::EventLoopThread loop_;
    ZvClientConnection* conn_;
};

// Runs each test in a fresh working folder, so any file the logger made would show.
class ZvLogRemote : public testing::Test {
protected:
    void SetUp() override {
        // Starts from a fresh logger, because Init on one already set up is refused with 3.
        ZvLog::FreeLogger();
        // getcwd returns the buffer it was given on success and null on failure.
        ASSERT_EQ(getcwd(old_cwd_, sizeof(old_cwd_)), old_cwd_);
        ASSERT_EQ(chdir(cwd_.Path().c_str()), 0);
    }
    void TearDown() override {
        ZvLog::FreeLogger();
        // Leaves the temp folder before cwd_ is destroyed along with the fixture.
        EXPECT_EQ(chdir(old_cwd_), 0);
    }
    // ls -A leaves out "." and "..", so an empty result means the folder holds nothing, hidden
    // files included.
    std::string CwdListing() { return zvtest::RunShell("ls -A " + cwd_.Path()).out; }

    zvtest::TempDir cwd_;
    char old_cwd_[4096];
    ZvError describer_;
};

// Sends one line through each write call, then takes both packets apart byte by byte.
TEST_F(ZvLogRemote, LinesArriveAsLogPacketsWhateverTheLevel) {
    RemoteEnd end;
    ZvLog* log = ZvLog::GetLogger();
    ASSERT_EQ(log->Init("remoteproc", 77, &describer_, false, end.Connection(), 7, "error"), 0);
    testing::internal::CaptureStderr();
    // The level is "error", yet this debug line must still be sent and echoed.
    ASSERT_TRUE(log->WriteLocalLog(ZV_LOG_DEBUG, "debug under error level", 0, "src/x", 12, "Fn"));
    ASSERT_TRUE(log->WriteLocalLogNew(ZV_LOG_ERROR, 4, "src/y", 3, "Gn", "bad %s", "thing"));
    std::string echoed = testing::internal::GetCapturedStderr();

    std::string lines[2];
    for (std::string& line : lines) {
        std::string frame;
        ASSERT_TRUE(end.Peer().ReadFrame(&frame, 3000));
        // A 120-byte header and the closing zero byte make 121, so anything longer carries some
        // JSON.
        ASSERT_GT(frame.size(), 121u);
        // The length field counts what follows the header, closing zero included: a 200-byte frame
        // would hold 80 here and 79 bytes of JSON text.
        EXPECT_EQ(zvtest::ReadI32(frame, 108), static_cast<int32_t>(frame.size() - 120));
        EXPECT_EQ(zvtest::ReadI32(frame, 112), 4);  // log packet
        EXPECT_EQ(zvtest::ReadI32(frame, 116), 2);
        EXPECT_EQ(zvtest::ReadI32(frame, 96), 4);
        EXPECT_EQ(zvtest::ReadI32(frame, 100), 4);
        // The 77 given to Init travels in the header.
        EXPECT_EQ(zvtest::ReadI32(frame, 104), 77);
        EXPECT_EQ(frame.substr(16, 80), std::string(80, '\0'));  // the manager's uuids are empty
        EXPECT_EQ(frame.back(), '\0');
        // Drops the header in front and the zero byte at the end.
        std::string body = frame.substr(120, frame.size() - 121);
        Json::Value doc;
        ASSERT_TRUE(Json::Reader().parse(body, doc)) << body;
        EXPECT_EQ(doc["process_name"].asString(), "remoteproc");
        line = doc["log_content"].asString();
        // Pins the exact text and not just the parsed values: compact JSON, log_content first, and
        // a newline at the end.
        EXPECT_EQ(body, "{\"log_content\":" + Json::valueToQuotedString(line.c_str()) +
                            ",\"process_name\":\"remoteproc\"}\n");
    }
    EXPECT_NE(lines[0].find(" remoteproc [DEBUG]: debug under error level. src/x:12:Fn"), std::string::npos)
        << lines[0];
    EXPECT_NE(lines[1].find("[ERROR:4#"), std::string::npos) << lines[1];
    EXPECT_NE(lines[1].find("bad thing. src/y:3:Gn"), std::string::npos) << lines[1];
    // The echo repeats the sent log_content, with two newlines after each line.
    EXPECT_EQ(echoed, lines[0] + "\n\n" + lines[1] + "\n\n");
    EXPECT_EQ(CwdListing(), "");
}

TEST_F(ZvLogRemote, InitChecksAndQuietCases) {
    ZvLog* log = ZvLog::GetLogger();
    zvtest::TempDir logs;
    // This overload, which takes a folder, returns true on success; the remote one returns 0,
    // hence the different assertions.
    ASSERT_TRUE(log->Init("localproc", logs.Path(), &describer_, true, 7, "debug"));
    // The refused call must leave the local setup working, which the next line written proves.
    EXPECT_EQ(log->Init("localproc", 1, &describer_, true, nullptr, 7, "debug"), 3);
    ASSERT_TRUE(log->WriteLocalLog(ZV_LOG_DEBUG, "still local", 0, "", 0, ""));
    EXPECT_NE(zvtest::RunShell("cat " + logs.Path() + "/localproc/*.log").out.find("still local"),
              std::string::npos);
    ZvLog::FreeLogger();

    log = ZvLog::GetLogger();
    // An empty process name or a null describer gives 4 and leaves the logger uninitialised, so
    // the valid Init below can still succeed on the same object.
    EXPECT_EQ(log->Init("", 1, &describer_, true, nullptr, 7, "debug"), 4);
    EXPECT_EQ(log->Init("p", 1, nullptr, true, nullptr, 7, "debug"), 4);
    EXPECT_FALSE(log->IsInitialized());
    // No connection: lines are only echoed.
    ASSERT_EQ(log->Init("p", 1, &describer_, false, nullptr, 7, "debug"), 0);
    testing::internal::CaptureStderr();
    EXPECT_TRUE(log->WriteLocalLog(ZV_LOG_WARN, "echo only", 2, "", 0, ""));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("echo only. \n\n"), std::string::npos);
    EXPECT_EQ(CwdListing(), "");

    EXPECT_EQ(ZvLog::CreateRemoteLogParameter("a", "b"), "a:b");
    EXPECT_EQ(ZvLog::CreateRemoteLogParameter("", ""), ":");
}

TEST_F(ZvLogRemote, ClosedConnectionSendsNothingAndBackgroundEchoesNothing) {
    RemoteEnd end;
    ZvLog* log = ZvLog::GetLogger();
    ASSERT_EQ(log->Init("bg", 5, &describer_, true, end.Connection(), 7, "debug"), 0);
    testing::internal::CaptureStderr();
    ASSERT_TRUE(log->WriteLocalLog(ZV_LOG_DEBUG, "first", 0, "", 0, ""));
    std::string frame;
    // Takes the first packet off the connection before closing, so that anything read at the end
    // could only come from the second line.
    ASSERT_TRUE(end.Peer().ReadFrame(&frame, 3000));
    end.Connection()->CloseSelf();
    // Writing still reports success after the connection has closed, though nothing is sent.
    ASSERT_TRUE(log->WriteLocalLog(ZV_LOG_DEBUG, "after close", 0, "", 0, ""));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    bool eof = false;
    // Gives a stray packet 300 ms to turn up before concluding that none was sent.
    EXPECT_EQ(end.Peer().ReadAvailable(300, &eof), "");
}

}  // namespace
