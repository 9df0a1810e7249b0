// Ports handed to tests in one network namespace of their own, whose port range holds only
// 40000 and 40001: the kernel offers the same port until someone binds it, as a busy host may.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "support/zv_net_namespace.h"
#include "support/zv_service_daemon.h"
#include "support/zv_test_support.h"

namespace {

class FreePortTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        ASSERT_TRUE(ns_.Enter(&why)) << why;
        // /proc/sys/net is the namespace's of the thread that opens it.
        ASSERT_TRUE(zvtest::WriteFile("/proc/sys/net/ipv4/ip_local_port_range", "40000 40001"))
            << "cannot narrow the port range of the namespace";
    }
    zvtest::NetNamespace ns_;
};

TEST_F(FreePortTest, APortHandedOutIsNotHandedOutAgainBeforeItIsBound) {
    const int first = zvtest::FreePort();
    const int second = zvtest::FreePort();
    EXPECT_TRUE(first == 40000 || first == 40001) << first;
    EXPECT_TRUE(second == 40000 || second == 40001) << second;
    EXPECT_NE(first, second);
}

// The port the kernel offers first here, asked for the way FreePort asks.
int OfferedPort() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    int port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
        port = ntohs(addr.sin_port);
    }
    close(fd);
    return port;
}

// Between FreePort and the moment the program's service binds the port, another program's
// FreePort asks the kernel for ports too: the one handed out must never be offered to it, or the
// service finds its port taken.
TEST_F(FreePortTest, APortHandedOutIsOfferedToNoOneElseYetItsServiceBindsIt) {
    const int port = zvtest::FreePort();
    ASSERT_TRUE(port == 40000 || port == 40001) << port;
    for (int i = 0; i < 32; ++i) {
        ASSERT_NE(port, OfferedPort()) << "offered to another program at try " << i;
    }
    const int service = zvtest::ListenOnLoopback(port);
    ASSERT_GE(service, 0) << "the service cannot bind the port handed to it";
    EXPECT_TRUE(zvtest::WaitForPort(port, 5000));
    close(service);
}

TEST_F(FreePortTest, APortAnotherTestProgramHoldsIsPassedOver) {
    const int offered = OfferedPort();
    ASSERT_TRUE(offered == 40000 || offered == 40001) << offered;
    ASSERT_EQ(offered, OfferedPort()) << "the kernel offers the same port while nobody binds it";
    const std::string name = "zvtest-port-" + std::to_string(offered);
    const std::string script = "import socket, time\n"
                               "s = socket.socket(socket.AF_UNIX)\n"
                               "s.bind('\\0" + name + "')\n"
                               "print('held', flush=True)\n"
                               "time.sleep(60)\n";
    int ready[2];
    ASSERT_EQ(0, pipe2(ready, O_CLOEXEC));
    // Another test program holds the offered port.
    const pid_t other = zvtest::ForkTiedToTest();
    if (other == 0) {
        dup2(ready[1], 1);
        execlp("python3", "python3", "-c", script.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    close(ready[1]);
    // A line may come in more than one piece.
    std::string said;
    char c;
    while (said.find('\n') == std::string::npos && read(ready[0], &c, 1) == 1) {
        said += c;
    }
    close(ready[0]);
    ASSERT_EQ("held\n", said);
    EXPECT_EQ(offered == 40000 ? 40001 : 40000, zvtest::FreePort());
    EXPECT_FALSE(zvtest::ReservePort(offered));
    kill(other, SIGKILL);
    waitpid(other, nullptr, 0);
    EXPECT_TRUE(zvtest::ReservePort(offered)) << "the reservation goes with its program";
}

}  // namespace
