#ifndef TESTS_SUPPORT_ZV_DSWARE_STANDIN_H
#define TESTS_SUPPORT_ZV_DSWARE_STANDIN_H

#include <json/json.h>

#include <sys/types.h>

#include <string>
#include <vector>

#include "support/zv_test_support.h"

namespace zvtest {

// The FusionStorage tools of a sandbox: `vbs_cli` in BinDir() (put it first on PATH) and
// dsware_insight at its fixed path (the sandbox's /opt is a folder of its own), both answered by
// dsware_standin.py from a state the test sets up and reads back.
class DswareStandin {
public:
    explicit DswareStandin(Sandbox* box);

    std::string BinDir() const { return root_ + "/bin"; }
    // PATH for a process that must find the stand-in vbs_cli.
    std::string PathValue() const;
    std::string DeviceDir() const { return root_ + "/devices"; }

    // Volumes and their attachments; a volume attached here gets a device file.
    void AddVolume(const std::string& name);
    std::string AttachHere(const std::string& name);
    void AttachElsewhere(const std::string& name, const std::string& ip, const std::string& dev);
    bool HasVolume(const std::string& name) const;
    bool AttachedHere(const std::string& name) const;
    // The next answer of "TOOL COMMAND" ("vbs_cli detach", "dsware_insight 427") is text.
    void Script(const std::string& key, const std::string& text);
    void SetBitmapDefaults(unsigned snapshot_size_mib, unsigned block_size);
    // A later attachment of name gets a device file with the bytes of file (a bitmap volume).
    void SetAttachContent(const std::string& name, const std::string& file);

    // Argument vectors of every run, tool first, in order; "bad-args" entries for refused ones.
    std::vector<std::vector<std::string>> Calls() const;
    void ClearCalls();

    // A dummy VBS agent: its configuration file, and the DSWARE_AGENT value ("EXECUTABLE CONFIG")
    // the driver probe starts it from as "EXECUTABLE -f CONFIG": a process whose executable is
    // named dsware_vbs and whose arguments name the file.
    std::string WriteAgentConfig(const std::string& text);
    std::string AgentSpec() const;
    // The values the default agent configuration names.
    static constexpr const char* kAgentId = "7";
    static constexpr const char* kAgentIp = "10.20.0.5";
    static constexpr const char* kAgentPort = "10519";
    static constexpr const char* kDataIp = "10.30.0.9";

    // A process of the sandbox that holds a volume's lock file through the disk service's lock
    // code for seconds; returns once it holds it (its pid, -1 when it never did).
    pid_t StartLockHolder(const std::string& volume, int seconds) const;

    // Host view of a path below the sandbox's /etc/backup_system/fusion_compute_kvm.
    std::string KvmPath(const std::string& rel) const { return etc_ + "/fusion_compute_kvm/" + rel; }

private:
    Json::Value Load() const;
    void Store(const Json::Value& state) const;

    Sandbox* box_;
    std::string root_;
    std::string etc_;
};

}  // namespace zvtest

#endif
