/*
 * Mounts and unmounts filesystems, withdraws and publishes NFS exports, downloads files, reads the
 * fingerprint of a TLS server's certificate and decrypts text. Some of this goes straight to
 * system calls, the rest runs command-line tools through a shell, with the caller's paths, hosts
 * and URLs passed through ShellQuote first. A tool has two results to check, whether the shell run
 * worked and what the command's exit status was, and the methods fold these into one return code
 * where 0 means success. Intermediate files get a fresh UUID in their name, so parallel calls do
 * not collide, and they are renamed into place or unlinked before the method returns.
 */
#include <errno.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <sstream>

#include "zv_common/zv_base64.h"
#include "zv_common/zv_file.h"
#include "zv_common/zv_log.h"
#include "zv_common/zv_util.h"
#include "zv_encrypt/zv_encrypt.h"

namespace {

const char* const LOG_SOURCE = "src/zv_common/zv_util";

// True when the shell run succeeded and the command exited 0.
bool RunOk(const std::string& command) {
    // Starts as a failure, so a run that never stores a status is not taken for exit 0.
    int status = -1;
    return ZvUtil::ZvDoSystemCommand(command, &status) == 0 && status == 0;
}

}  // namespace

int ZvUtil::MountFilesystem(const std::string& source, const std::string& target, const std::string& type,
                            unsigned long flags, const std::string& data) {
    if (source.empty() || target.empty() || type.empty()) {
        return 4;
    }
    if (mount(source.c_str(), target.c_str(), type.c_str(), flags, data.c_str()) == 0) {
        return 0;
    }
    // Saved at once, because printf and fflush may change errno.
    int err = errno;
    printf("mount file system error, errno:%d\n", err);
    fflush(stdout);
    // A busy target, an unreachable host and a stale handle have their own codes, so a caller can
    // tell them from other failures, which share 124.
    switch (err) {
        case EBUSY: return 123;
        case EHOSTUNREACH: return 146;
        case ESTALE: return 147;
        default: return 124;
    }
}

// flags go to umount2 unchanged. Busy gives 123, as in MountFilesystem; other failures give 125.
int ZvUtil::UmountFilesystem(const std::string& target, int flags) {
    if (target.empty()) {
        return 4;
    }
    if (umount2(target.c_str(), flags) == 0) {
        return 0;
    }
    int err = errno;
    printf("umount file system error, errno:%d\n", err);
    fflush(stdout);
    return err == EBUSY ? 123 : 125;
}

// Flushes all filesystems of the machine, not one mount, and sync() reports no error.
void ZvUtil::SyncFileSystem() { sync(); }

// Each failure becomes 1, so a busy folder and one that is not mounted look the same;
// UmountFilesystem tells busy apart.
int ZvUtil::UmountDir(const std::string& directory) {
    // "--": a folder named like an option ("-a") is never read as one.
    return RunOk("/usr/bin/umount -- " + ShellQuote(directory) + " > /dev/null") ? 0 : 1;
}

// mountpoint exits 0 for a mount point. When the limit runs out, timeout exits with 124, so a
// mount that does not answer is reported as not mounted, with return value 0. With seconds = 0,
// timeout sets no limit at all.
int ZvUtil::CheckFileSystemMounted(std::string directory, int seconds, bool* mounted) {
    if (directory.empty() || mounted == nullptr) {
        return 4;
    }
    int status = -1;
    std::string command = "timeout " + std::to_string(seconds) + " mountpoint -- " + ShellQuote(directory);
    if (ZvDoSystemCommand(command, &status) != 0) {
        return 1;
    }
    *mounted = status == 0;
    return 0;
}

// Exports everything listed in the system's export configuration, not a single path.
int ZvUtil::ExportNfs() { return RunOk("/usr/sbin/exportfs -a > /dev/null") ? 0 : 1; }

// A path that is not exported counts as success, since no line matches and nothing is run.
int ZvUtil::UnExportNfs(const std::string& path) {
    if (path.empty()) {
        return 4;
    }
    std::vector<std::string> lines;
    int rc = ZvDoSystemCommandWithDetail("/usr/sbin/exportfs", &lines);
    if (rc != 0) {
        return rc;
    }
    // exportfs prints "PATH<blanks>CLIENT"; a long path stands alone with its client on the next
    // line. Only an export whose path is exactly the one asked is withdrawn.
    for (const std::string& line : lines) {
        std::istringstream words(line);
        std::string exported;
        // Takes the text up to the first blank. On a continuation line that is the client, which
        // does not equal the path and is skipped.
        words >> exported;
        if (exported != path) {
            continue;
        }
        // "*:" names the export open to all clients. The first withdrawal that fails ends the
        // loop.
        if (!RunOk("/usr/sbin/exportfs -u " + ShellQuote("*:" + path) + " > /dev/null")) {
            return 1;
        }
    }
    return 0;
}

int ZvUtil::DownloadFile(const std::string& url, const std::string& destination) {
    // A URL wget would read as an option ("-i list") is refused.
    if (url.empty() || destination.empty() || url[0] == '-') {
        return 4;
    }
    // A half-written download never takes the destination's place.
    std::string partial = destination + ".part-" + GenerateUuidString();
    std::string command = "/usr/bin/wget " + ShellQuote(url) + " -O " + ShellQuote(partial);
    int status = -1;
    int rc = ZvDoSystemCommand(command, &status);
    if (rc != 0 || status != 0) {
        int code = rc != 0 ? rc : 1;
        ZV_LOG(ZV_LOG_ERROR, code, "do system error, cmd: %s", command);
        // wget creates the -O file even when the transfer fails, so it has to be removed here.
        unlink(partial.c_str());
        return code;
    }
    // The partial file lies in the destination's own folder, so the rename replaces an existing
    // file in one step.
    if (rename(partial.c_str(), destination.c_str()) != 0) {
        unlink(partial.c_str());
        return 1;
    }
    return 0;
}

int ZvUtil::ZvGetThumbPrintOfHttps(const std::string& host, int port, std::string* fingerprint) {
    if (host.empty() || fingerprint == nullptr) {
        return 1;
    }
    // The whole client run is bounded, so a peer that never finishes its handshake cannot hang us.
    std::string output;
    std::string command = "/usr/bin/timeout 10 /usr/bin/openssl s_client -connect " +
                          ShellQuote(host + ":" + std::to_string(port)) + " -showcerts < /dev/null 2>&1";
    if (ZvDoSystemCommandWithDetail(command, &output) != 0 || output.empty()) {
        return 1;
    }
    const std::string begin_marker = "-----BEGIN CERTIFICATE-----";
    const std::string end_marker = "-----END CERTIFICATE-----";
    // -showcerts prints the whole chain with the server's own certificate first, so the first
    // BEGIN and the first END enclose the one wanted.
    size_t begin = output.find(begin_marker);
    size_t end = output.find(end_marker);
    if (begin == std::string::npos || end == std::string::npos || end < begin) {
        return 1;
    }
    std::string block = output.substr(begin, end + end_marker.size() - begin);
    std::string temp = "/tmp/" + GenerateUuidString();
    if (!RunOk("/usr/bin/echo " + ShellQuote(block) + " >> " + ShellQuote(temp))) {
        unlink(temp.c_str());
        return 1;
    }
    std::string digest;
    int rc = ZvDoSystemCommandWithDetail("/usr/bin/openssl x509 -sha1 -in " + ShellQuote(temp) +
                                             " -noout -fingerprint",
                                         &digest);
    // Removed before the result is examined, so none of the returns below leaves the file behind.
    unlink(temp.c_str());
    if (rc != 0 || digest.empty()) {
        return 1;
    }
    size_t eq = digest.find('=');
    if (eq == std::string::npos) {
        return 1;
    }
    // The tool prints a label, '=' and the digest. A SHA-1 digest is 20 bytes: 40 hex digits and
    // 19 colons make 59 characters, which also cuts off the line end.
    std::string value = digest.substr(eq + 1, 59);
    for (char& c : value) {
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    }
    *fingerprint = value;
    return 0;
}

// Undoes base64 first and AES-256-CBC second, with the configured passphrase. Empty text is
// answered with empty text before the passphrase is needed, and on failure out keeps its old
// value.
int ZvUtil::DecryptDataFromWeb(const std::string& text, std::string* out) {
    if (out == nullptr) {
        return 4;
    }
    if (text.empty()) {
        *out = "";
        return 0;
    }
    std::string passphrase = ZvEncrypt::GetPasswordPassphrase();
    if (passphrase.empty()) {
        ZV_LOG(ZV_LOG_ERROR, 2, "password passphrase not configured");
        return 2;
    }
    std::string decoded;
    int rc = ZvEncrypt::DecodeBinary(text, &decoded);
    if (rc != 0) {
        ZV_LOG(ZV_LOG_ERROR, rc, "decode base 64 string error");
        return rc;
    }
    // CBC output is not longer than its input, so the extra zero byte guarantees a NUL at the end.
    // The result is read as a C string and stops at the first NUL.
    std::vector<char> plain(decoded.size() + 1, 0);
    int plain_len = 0;
    rc = ZvEncrypt::AESDecryptByCBC(passphrase.c_str(), decoded.data(), static_cast<int>(decoded.size()),
                                    plain.data(), plain_len, ZvEncrypt::AES_256);
    if (rc != 0) {
        ZV_LOG(ZV_LOG_ERROR, rc, "decrypt info error");
        return rc;
    }
    *out = std::string(plain.data());
    return 0;
}
