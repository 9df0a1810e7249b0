#ifndef ZV_SSH_ZV_SSH_H
#define ZV_SSH_ZV_SSH_H

#include <libssh2.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "zv_common/zv_network.h"

// One connection of one operation: created on the operation's stack, closed by SshDestroy.
struct ZvSshHandler {
    ZvSshHandler()
        : session(nullptr),
          channel(nullptr),
          deadline(std::chrono::steady_clock::time_point::max()),
          closed(false),
          exit_status(0),
          exit_signal(false) {}
    ~ZvSshHandler();
    ZvSshHandler(const ZvSshHandler&) = delete;
    ZvSshHandler& operator=(const ZvSshHandler&) = delete;

    LIBSSH2_SESSION* session;
    ZvNetwork socket;  // plain TCP
    LIBSSH2_CHANNEL* channel;
    std::chrono::steady_clock::time_point deadline;  // of the operation it serves
    // Once the channel is closed: how the remote command ended.
    bool closed;
    int exit_status;
    bool exit_signal;
};

// Runs a command on another host, or fetches one file from it, over SSH. Every operation opens
// its own connection, checks the host key against the known-hosts file (601 when the host is
// missing from it, its key differs, or the file cannot be read), logs in, works and closes again.
//
// `cmd` runs through the remote user's shell and is logged in full: callers quote every value
// they put into it with ZvUtil::ShellQuote and never put a secret into it. The password never
// reaches a log line or a command line. A command or path holding a NUL byte is refused with 4
// before any connection.
//
// A command's output or a copied file past ZvUtil::kOutputMax bytes (what the host says a copy's
// size is included) is refused with ZvUtil::kOutputTooLarge on either path, the output left empty.
//
// One object belongs to one thread at a time; objects on different threads run in parallel.
class ZvSsh {
public:
    ZvSsh();
    ~ZvSsh();
    ZvSsh(const ZvSsh&) = delete;
    ZvSsh& operator=(const ZvSsh&) = delete;

    // Once at start-up, before any thread uses the client.
    static int SshGlobalInit();
    static int SshGlobalDestroy();
    // The OpenSSH known-hosts file every connection is checked against ("/root/.ssh/known_hosts"
    // until set); an empty path refuses every connection.
    static void SetKnownHostsFile(const std::string& path);
    static std::string GetKnownHostsFile();
    // Seconds the ssh and scp programs wait for a host to take the connection and send its
    // banner (30 until set).
    static void SetConnectTimeout(int seconds);

    // Stores the target; connects nothing. 3 when already initialised, 4 for an empty host or
    // user. An empty password selects key-file login (the password is then the key's passphrase).
    int Init(const std::string& host, int port, const std::string& user, const std::string& password,
             const std::string& public_key_path, const std::string& private_key_path);
    int Destroy();
    // Every later operation of this object ends by this time, the TCP connect included: a step
    // still waiting then fails with 563 ("Ssh2 timeout"), and an ssh or scp program still
    // running is killed. No deadline until set; each step keeps its own limit of 300 s of
    // silence as well.
    void SetDeadline(std::chrono::steady_clock::time_point deadline);

    // Library path (2 when not initialised). The remote exit status does not enter the result:
    // 0 once the command ran, with what it wrote on standard output.
    int SshChannelExec(const std::string& cmd, std::string* output);
    int SshChannelExec(const std::string& cmd);
    // Appends each output line (an empty line as a single blank) to lines.
    int SshChannelExec(const std::string& cmd, std::vector<std::string>* lines);
    // As the text form, but 0 only when the command also ended well: its output arrived to its
    // end and it exited with status 0, not by a signal; otherwise 550 ("do system command
    // error"), with what arrived left in output.
    int SshChannelExecChecked(const std::string& cmd, std::string* output);
    int ScpFromRemote(const std::string& remote_path, const std::string& local_path);
    int ScpToRemote(const std::string& local_path, const std::string& remote_path);

    // Command-line path through /usr/bin/ssh, /usr/bin/scp and /usr/bin/sshpass, started from an
    // argument vector; a password goes to sshpass through the child's environment alone.
    int SshShellExecWithCmd(const std::string& cmd, std::string* output);
    int SshShellExecWithCmd(const std::string& cmd);
    int SshShellExecWithCmd(const std::string& cmd, std::vector<std::string>* lines);
    int ScpFromRemoteWithCmd(const std::string& remote_path, const std::string& local_path);
    int ScpToRemoteWithCmd(const std::string& local_path, const std::string& remote_path);

    // libssh2 error number -> catalogue code (553..601).
    static int ParseSshErrorCode(int error);

private:
    int SshConnect(ZvSshHandler* handler);
    void SshDestroy(ZvSshHandler* handler);
    int Libssh2SessionHandshake(ZvSshHandler* handler);
    int Libssh2KnownHostCheck(ZvSshHandler* handler);
    int Libssh2Userauth(ZvSshHandler* handler);
    int Libssh2UserauthPassword(ZvSshHandler* handler);
    int Libssh2UserauthPublickeyFromfile(ZvSshHandler* handler);
    int Libssh2ChannelOpenSession(ZvSshHandler* handler);
    int Libssh2ChannelExec(ZvSshHandler* handler, const std::string& cmd);
    int Libssh2ChannelRead(ZvSshHandler* handler, const std::string& cmd, std::string* output);
    int Libssh2ChannelClose(ZvSshHandler* handler);
    int RunCommand(const std::string& cmd, std::string* output, bool checked);
    int Libssh2ScpRecv2(ZvSshHandler* handler, const std::string& remote_path, int64_t* size);
    static int WaitSocket(ZvSshHandler* handler);

    // The argument vector of ssh or scp, with sshpass in front for a password login.
    std::vector<std::string> CommandLine(bool scp) const;
    int CheckCommandTarget(const char* message) const;

    std::string host_;
    int port_;
    std::string user_;
    std::string password_;
    std::string public_key_path_;
    std::string private_key_path_;
    std::chrono::steady_clock::time_point deadline_;
    bool initialized_;
};

#endif
