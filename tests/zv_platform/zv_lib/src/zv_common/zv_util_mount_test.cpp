/*
 * Runs ZvUtil's mount, export, download and HTTPS fingerprint calls against the real system
 * instead of mocks. Mount and export checks go through InPrivateMounts, which runs a body in a
 * forked child; the body returns a distinct number at its first failed check and the parent
 * expects zero. The download and fingerprint tests start a server process, wait for its port, make
 * their calls and then stop it. Scratch files sit in a TempDir per test. The mount tests need the
 * privilege to unshare and mount.
 */
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "support/zv_test_support.h"
#include "zv_log_capture.h"
#include "zv_common/zv_util.h"

namespace {

using zvtest::RunArgv;
using zvtest::TempDir;

// Runs body in a child with its own mount namespace, so nothing it mounts reaches the host.
// The child's failures come back as its exit code (the index of the first failing check).
int InPrivateMounts(const std::function<int()>& body) {
    // Forking keeps the test process in its original namespace. The new namespace ends with the
    // child, so a body that returns early may leave its mounts behind.
    pid_t pid = fork();
    if (pid == 0) {
        // A new mount namespace can still share propagation with the one it was copied from, so
        // the tree is made private from the root down before the body mounts anything. Code 100
        // lies above the bodies' own check numbers and marks a failed setup, for instance a
        // missing privilege.
        if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            _exit(100);
        }
        // _exit skips destructors and exit handlers, so the child never tears down objects copied
        // from the parent, such as the caller's TempDir. Only the low eight bits of the result
        // survive, so check numbers must stay below 256.
        _exit(body());
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A child killed by a signal has no exit code; 200 keeps a crash from passing as success.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 200;
}

TEST(ZvUtilMount, MountCheckAndUnmountInAPrivateNamespace) {
    TempDir dir;
    std::string target = dir.File("mnt");
    mkdir(target.c_str(), 0755);
    int rc = InPrivateMounts([&] {
        // Starts as true so that check 1 proves the call wrote false.
        bool mounted = true;
        if (ZvUtil::CheckFileSystemMounted(target, 5, &mounted) != 0 || mounted) return 1;
        if (ZvUtil::MountFilesystem("none", target, "tmpfs", 0, "size=1m") != 0) return 2;
        if (ZvUtil::CheckFileSystemMounted(target, 5, &mounted) != 0 || !mounted) return 3;
        if (ZvUtil::CheckFileSystemMounted("/", 0, &mounted) != 0 || !mounted) return 4;
        // Busy: a file held open inside keeps a plain unmount from going through.
        std::string held = target + "/held";
        int fd = open(held.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
        // If the file cannot be created on the size-limited tmpfs, mount again without options and
        // retry once; a second failure ends as check 7.
        if (fd < 0) {
            if (ZvUtil::UmountFilesystem(target, 0) != 0) return 5;
            if (ZvUtil::MountFilesystem("none", target, "tmpfs", 0, "") != 0) return 6;
            fd = open(held.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
        }
        if (fd < 0) return 7;
        // The same call gives three results as the state changes: 123 while fd is open, 0 once it
        // is closed, and 125 when nothing is mounted there any more.
        if (ZvUtil::UmountFilesystem(target, 0) != 123) return 8;
        close(fd);
        if (ZvUtil::UmountFilesystem(target, 0) != 0) return 9;
        if (ZvUtil::UmountFilesystem(target, 0) != 125) return 10;
        if (ZvUtil::MountFilesystem("none", target, "no-such-fs-type", 0, "") != 124) return 11;
        if (ZvUtil::MountFilesystem("", target, "tmpfs", 0, "") != 4) return 12;
        if (ZvUtil::UmountFilesystem("", 0) != 4) return 13;
        if (ZvUtil::MountFilesystem("none", target, "tmpfs", 0, "") != 0) return 14;
        // UmountDir answers with 0 or 1 where UmountFilesystem has separate codes: the first call
        // removes the mount, the second finds none.
        if (ZvUtil::UmountDir(target) != 0) return 15;
        if (ZvUtil::UmountDir(target) != 1) return 16;
        if (ZvUtil::CheckFileSystemMounted("", 1, &mounted) != 4) return 17;
        // A name that looks like an option is a path: "--help" would otherwise exit 0.
        if (ZvUtil::UmountDir("--help") != 1) return 18;
        if (ZvUtil::CheckFileSystemMounted("--help", 5, &mounted) != 0 || mounted) return 19;
        return 0;
    });
    EXPECT_EQ(rc, 0);
}

// Stand-in for exportfs placed over /usr/sbin in the child's namespace: lists three exports and
// records each withdrawal.
TEST(ZvUtilMount, UnExportWithdrawsOnlyTheExactPath) {
    TempDir dir;
    std::string sbin = dir.File("sbin");
    std::string upper = dir.File("upper");
    std::string work = dir.File("work");
    std::string log = dir.File("calls");
    for (const auto& d : {sbin, upper, work}) {
        mkdir(d.c_str(), 0755);
    }
    // With no arguments the script prints the export list, the third entry with its client wrapped
    // onto the next line. With arguments it appends each one followed by a bar, then a newline, so
    // the log shows argument boundaries and one line per call.
    ASSERT_TRUE(zvtest::WriteFile(upper + "/exportfs",
                                  "#!/bin/sh\n"
                                  "if [ $# -eq 0 ]; then\n"
                                  "  printf '/export/a     \\t192.0.2.0/24\\n/export/ab     \\t*\\n/export/a/b\\n\\t\\t*\\n'\n"
                                  "  exit 0\nfi\n"
                                  "printf '%s|' \"$@\" >> " + log + "\necho >> " + log + "\n",
                                  0755));
    int rc = InPrivateMounts([&] {
        // The real /usr/sbin stays visible as the lower layer; only exportfs is shadowed by the
        // script in upper.
        std::string opts = "lowerdir=/usr/sbin,upperdir=" + upper + ",workdir=" + work;
        if (mount("overlay", "/usr/sbin", "overlay", 0, opts.c_str()) != 0) return 1;
        // /export/ab shares the prefix and /export/a/b lies below the path, so a loose match would
        // withdraw them too.
        if (ZvUtil::UnExportNfs("/export/a") != 0) return 2;
        if (ZvUtil::UnExportNfs("/export/none") != 0) return 3;
        if (ZvUtil::UnExportNfs("") != 4) return 4;
        if (ZvUtil::ExportNfs() != 0) return 5;
        return 0;
    });
    ASSERT_EQ(rc, 0);
    // Only two calls may appear: the withdrawal of /export/a for client * and the -a from
    // ExportNfs. The unknown path and the empty path leave no line.
    EXPECT_EQ(zvtest::ReadFile(log), "-u|*:/export/a|\n-a|\n");
}

TEST(ZvUtilMount, DownloadsReplaceTheDestinationOnlyOnSuccess) {
    TempDir dir;
    std::string served = dir.File("www");
    mkdir(served.c_str(), 0755);
    zvtest::WriteFile(served + "/file.bin", std::string(100000, 'w'));
    int port = zvtest::FreePort();
    pid_t server = zvtest::ForkTiedToTest();
    if (server == 0) {
        // The server's request log goes to /dev/null to keep it out of the test output.
        int null_fd = open("/dev/null", O_WRONLY);
        dup2(null_fd, 1);
        dup2(null_fd, 2);
        execlp("python3", "python3", "-m", "http.server", std::to_string(port).c_str(), "--bind", "127.0.0.1",
               "--directory", served.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    ASSERT_TRUE(zvtest::WaitForPort(port, 10000));
    std::string base = "http://127.0.0.1:" + std::to_string(port);
    std::string dest = dir.File("dest.bin");
    EXPECT_EQ(ZvUtil::DownloadFile(base + "/file.bin", dest), 0);
    EXPECT_EQ(zvtest::ReadFile(dest), std::string(100000, 'w'));
    EXPECT_EQ(ZvUtil::DownloadFile(base + "/missing", dest), 1);
    EXPECT_EQ(zvtest::ReadFile(dest), std::string(100000, 'w')) << "a failed download keeps the old file";
    // grep -c prints 0 but exits with 1 when nothing matches, hence the "|| true". Temporary names
    // contain ".part-", as the log test below shows.
    auto left = RunArgv({"/bin/sh", "-c", "ls " + dir.Path() + " | grep -c part || true"});
    EXPECT_EQ(left.out, "0\n") << "no temporary file is left behind";
    EXPECT_EQ(ZvUtil::DownloadFile("", dest), 4);
    // "-i LIST" would make wget fetch whatever the list names.
    std::string list = dir.File("list");
    zvtest::WriteFile(list, base + "/file.bin\n");
    std::string d3 = dir.File("d3");
    EXPECT_EQ(ZvUtil::DownloadFile("-i" + list, d3), 4);
    EXPECT_NE(access(d3.c_str(), F_OK), 0);
    // A URL that tries to break out of its quotes is one argument to wget, nothing more.
    std::string canary = dir.File("canary");
    EXPECT_NE(ZvUtil::DownloadFile(base + "/x'; touch " + canary + "; '", dir.File("d2")), 0);
    EXPECT_NE(access(canary.c_str(), F_OK), 0);
    zvtest::StopProcess(server);
}

// The command line of a failed download names the URL on one line of its own: control
// characters and backslashes in it are written escaped.
TEST(ZvUtilMount, AFailedDownloadNamesTheUrlOnOneLine) {
    zvtest::LogCapture& log = zvtest::LogCapture::Get();
    TempDir dir;
    const std::string dest = dir.File("dest.bin");
    // A newline byte becomes the four characters \x0a. The last path already holds those
    // characters as text, so its backslash is written as \x5c and the two cases stay
    // distinguishable.
    const struct {
        std::string path;
        std::string shown;
    } cases[] = {
        {"a\n2026-12-28 00:00:00 forged [ERROR:1#x]: y", "a\\x0a2026-12-28 00:00:00 forged [ERROR:1#x]: y"},
        {"b\rcarriage", "b\\x0dcarriage"},
        {"c\x1b[31mred", "c\\x1b[31mred"},
        {"d\\x0aslash", "d\\x5cx0aslash"},
    };
    // Nothing listens on port 1: every download fails.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shown);
        const size_t mark = log.Mark();
        EXPECT_NE(ZvUtil::DownloadFile("http://127.0.0.1:1/" + c.path, dest), 0);
        std::vector<std::string> lines = log.LinesSince(mark);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find("]: do system error, cmd: /usr/bin/wget 'http://127.0.0.1:1/" + c.shown + "' -O '" +
                                dest + ".part-"),
                  std::string::npos)
            << lines[0];
    }
}

TEST(ZvUtilMount, FingerprintOfAnHttpsServer) {
    TempDir dir;
    std::string key = dir.File("key.pem");
    std::string cert = dir.File("cert.pem");
    ASSERT_EQ(RunArgv({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                       "-nodes", "-keyout", key, "-out", cert, "-days", "1", "-subj", "/CN=localhost"})
                  .exit_code,
              0);
    auto expected = RunArgv({"openssl", "x509", "-in", cert, "-noout", "-fingerprint", "-sha1"});
    // A SHA-1 digest is 20 bytes: 40 hex digits and 19 colons make 59 characters after the equals
    // sign.
    std::string want = expected.out.substr(expected.out.find('=') + 1, 59);
    for (char& c : want) {
        c = static_cast<char>(tolower(c));
    }
    int port = zvtest::FreePort();
    pid_t server = zvtest::ForkTiedToTest();
    if (server == 0) {
        int null_fd = open("/dev/null", O_RDWR);
        dup2(null_fd, 0);
        dup2(null_fd, 1);
        dup2(null_fd, 2);
        execlp("openssl", "openssl", "s_server", "-accept", ("127.0.0.1:" + std::to_string(port)).c_str(), "-key",
               key.c_str(), "-cert", cert.c_str(), "-quiet", static_cast<char*>(nullptr));
        _exit(127);
    }
    ASSERT_TRUE(zvtest::WaitForPort(port, 10000));
    std::string fingerprint;
    ASSERT_EQ(ZvUtil::ZvGetThumbPrintOfHttps("127.0.0.1", port, &fingerprint), 0);
    EXPECT_EQ(fingerprint, want);
    EXPECT_EQ(fingerprint.size(), 59u);
    zvtest::StopProcess(server);

    std::string untouched = "kept";
    // No server was started on this port, so the call fails and must leave the output string
    // alone.
    EXPECT_EQ(ZvUtil::ZvGetThumbPrintOfHttps("127.0.0.1", zvtest::FreePort(), &untouched), 1);
    EXPECT_EQ(untouched, "kept");
    EXPECT_EQ(ZvUtil::ZvGetThumbPrintOfHttps("", 443, &untouched), 1);

    // A peer that accepts but never answers the handshake is given up on, not waited for forever.
    int silent = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ASSERT_EQ(listen(silent, 4), 0);
    socklen_t len = sizeof(addr);
    getsockname(silent, reinterpret_cast<sockaddr*>(&addr), &len);
    EXPECT_EQ(ZvUtil::ZvGetThumbPrintOfHttps("127.0.0.1", ntohs(addr.sin_port), &untouched), 1);
    EXPECT_EQ(untouched, "kept");
    close(silent);
    EXPECT_EQ(ZvUtil::ZvGetThumbPrintOfHttps("127.0.0.1", 443, nullptr), 1);
}

}  // namespace
