#ifndef TESTS_SUPPORT_ZV_TEST_SUPPORT_H
#define TESTS_SUPPORT_ZV_TEST_SUPPORT_H

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace zvtest {

// A fresh folder under $TMPDIR (or /tmp; /var/tmp when that lies in a system folder that tests
// mask), or under base, removed with everything in it at destruction. A folder that cannot be
// made ends the program: a test must never run on "/".
class TempDir {
public:
    TempDir();
    explicit TempDir(const std::string& base);
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& Path() const { return path_; }
    std::string File(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// True when path is neither one of folders nor below one (both sides resolved).
bool OutsideAll(const std::string& path, const std::vector<std::string>& folders);
// A folder for scratch that none of the given folders contains: $TMPDIR (or /tmp) when it
// qualifies, else /var/tmp; "" when neither does. A test that masks host folders keeps its own
// files there, so the masks cannot hide them.
std::string ScratchBaseOutside(const std::vector<std::string>& masked);
// Points $TMPDIR at ScratchBaseOutside(masked) for the rest of the program; false when there
// is none.
bool UseScratchOutside(const std::vector<std::string>& masked);

// fork() for a child that must not outlive the test, however the test ends (a SIGKILL or a
// ctest timeout included): the child gets SIGKILL once the forking thread ends, and none of
// the test's descriptors above 2 survives the child's exec (a lock or a pipe a leftover would
// hold). Fork from the test's main thread or from a thread that outlives the child. In the
// child (0 returned) only async-signal-safe calls until exec.
pid_t ForkTiedToTest();

// Runs body in a forked child as an unprivileged user of its own that may hold no more than
// tasks processes and threads, the child included (a host out of them); waits for it and
// answers its wait status: exit 0 when body answered true, 1 when false, 2 when the limit could
// not be set. Whatever body opened before stays usable; files it opens later need the user's
// rights.
int WaitStatusWithTasksLimited(int tasks, const std::function<bool()>& body);

struct CommandResult {
    int exit_code = -1;  // exit status, or 128 + signal
    std::string out;
    std::string err;
};

// Runs argv directly (no shell), capturing standard output and error.
CommandResult RunArgv(const std::vector<std::string>& argv, const std::string& input = "");
// Runs one /bin/sh command line, capturing standard output and error.
CommandResult RunShell(const std::string& command_line);

std::string ReadFile(const std::string& path);
bool WriteFile(const std::string& path, const std::string& data, int mode = 0644);
// Lowercase hex MD5 by the md5sum tool.
std::string Md5sumOf(const std::string& path);
// True when a tool is on PATH.
bool HaveTool(const std::string& name);

// A private mount namespace in which /etc/backup_system and /run are folders of this sandbox.
class Sandbox {
public:
    Sandbox();
    // Under ThreadSanitizer every process started in the sandbox writes its reports to a file
    // of the sandbox; each report fails the test that owned the sandbox.
    ~Sandbox();
    Sandbox(const Sandbox&) = delete;
    Sandbox& operator=(const Sandbox&) = delete;
    // Host-side view of /etc/backup_system inside the sandbox.
    std::string EtcDir() const { return dir_.Path() + "/backup_system"; }
    std::string RunDir() const { return dir_.Path() + "/run"; }
    std::string Root() const { return dir_.Path(); }
    // Makes SOURCE visible at TARGET inside the sandbox; a TARGET the host lacks is made only
    // inside the sandbox, in an overlay of its folder (whose parent must exist).
    void AddBind(const std::string& source, const std::string& target);
    // Makes the host folder TARGET an overlay inside the sandbox; the host-side folder of its
    // upper layer, where a test puts what the sandbox sees in TARGET and the host does not.
    std::string AddOverlay(const std::string& target);
    // argv prefixed with the sandbox launcher.
    std::vector<std::string> Wrap(const std::vector<std::string>& argv) const;
    CommandResult Run(const std::vector<std::string>& argv, const std::string& input = "") const;
    // Starts argv in the sandbox in the background; stdout/stderr go to the given files.
    pid_t Start(const std::vector<std::string>& argv, const std::string& out_file,
                const std::string& err_file) const;

private:
    TempDir dir_;
};

// Sends SIGTERM, then SIGKILL after a grace period, and reaps the process.
int StopProcess(pid_t pid, int grace_ms = 3000);
// Waits up to timeout_ms for a TCP port on 127.0.0.1 to accept connections.
bool WaitForPort(int port, int timeout_ms);
// A TCP port on 127.0.0.1 that nobody listens on right now and that no test program on this
// host (in this network namespace) was handed before: each port handed out stays reserved for
// the program's life, since the program's peers bind it only later. The program keeps it bound
// (address reusable, never listening), so the kernel offers it to no other program meanwhile;
// a peer that binds it must set SO_REUSEADDR, as services do.
int FreePort();
// Reserves port for this program as FreePort does; false when another one holds it.
bool ReservePort(int port);
// The descriptors the reservations hold, for counts of the program's own.
int ReservedPortDescriptors();

}  // namespace zvtest

#endif
