/*
 * Runs an sshd in a Sandbox through a helper script, called once to prepare the folder and once to
 * serve from it. The extra configuration and the password file are written before the prepare
 * step. Start succeeds only when the port answers.
 */
#include "support/zv_sshd_peer.h"

#include <sys/stat.h>
#include <sys/wait.h>

#include <random>

namespace zvtest {

namespace {

std::string RandomText(size_t n) {
    static const char kChars[] = "abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
    std::random_device rd;
    std::string text;
    for (size_t i = 0; i < n; ++i) {
        // The set leaves out the look-alikes l, I, O, 0 and 1. Subtracting 1 drops the terminating
        // NUL, so the index runs from 0 to 56.
        text += kChars[rd() % (sizeof(kChars) - 1)];
    }
    return text;
}

}  // namespace

bool SshdPeer::Start(std::string* why) { return Start(SshdOptions(), why); }

bool SshdPeer::Start(const SshdOptions& options, std::string* why) {
    const std::string script = std::string(ZV_TEST_SUPPORT_DIR) + "/zv_sshd.sh";
    // A port of 0 or less means any free one.
    port_ = options.port > 0 ? options.port : FreePort();
    std::string extra;
    for (const std::string& line : options.config_lines) {
        extra += line + "\n";
    }
    if (!extra.empty() && !WriteFile(File("sshd_config.extra"), extra, 0600)) {
        *why = "cannot write the extra configuration";
        return false;
    }
    // A blank and a single quote on purpose: they must survive every path unchanged.
    password_ = "zv " + RandomText(6) + "'" + RandomText(8);
    if (!WriteFile(File("password"), password_, 0600)) {
        *why = "cannot write the password file";
        return false;
    }
    CommandResult prep = RunArgv({script, "prepare", dir_.Path(), std::to_string(port_)});
    if (prep.exit_code != 0) {
        *why = "prepare failed: " + prep.err;
        return false;
    }
    sandbox_.reset(new Sandbox());
    // Binds are added before the box starts its process.
    for (const auto& bind : options.binds) {
        sandbox_->AddBind(bind.first, bind.second);
    }
    pid_ = sandbox_->Start({script, "serve", dir_.Path()}, File("serve.out"), File("serve.err"));
    // A live process is not enough: it must listen within 10 seconds. Stop then ends one that
    // started but never did.
    if (pid_ <= 0 || !WaitForPort(port_, 10000)) {
        *why = "sshd did not come up: " + ReadFile(File("serve.err")) + ReadFile(File("sshd.log"));
        Stop();
        return false;
    }
    return true;
}

void SshdPeer::Stop() {
    if (pid_ > 0) {
        StopProcess(pid_);
        pid_ = -1;
    }
}

}  // namespace zvtest
