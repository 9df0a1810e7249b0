#ifndef TESTS_VELMORA_VELMORA_NODE_PEER_H
#define TESTS_VELMORA_VELMORA_NODE_PEER_H

// A compute node for the host service: a real sshd on port 22 of 127.0.0.1 and 127.0.0.2 in a
// network namespace of the calling thread, root login by password or key, virsh on libvirt's
// test driver, and the recording docker stand-in on its PATH. The node sees its own folders at
// the paths the service uses (install path, file folder), so what a fetch returns shows where
// it was read.

#include <sys/stat.h>

#include <string>
#include <utility>
#include <vector>

#include "support/zv_net_namespace.h"
#include "support/zv_sshd_peer.h"
#include "support/zv_test_support.h"

namespace velmoratest {

const char kTestDomainUuid[] = "6695eb01-f6a4-8304-79aa-97f2502e193f";

inline std::string DockerStandIn() { return std::string(ZV_TEST_SUPPORT_DIR) + "/zv_docker_standin.py"; }

// What `virsh -c test:///default dumpxml` prints for the uuid.
inline std::string VirshDump(const std::string& uuid) {
    return zvtest::RunArgv({"virsh", "-c", "test:///default", "dumpxml", uuid}).out;
}

inline std::string WithoutLineBreaks(std::string text) {
    std::string out;
    for (char c : text) {
        if (c != '\n' && c != '\r') {
            out += c;
        }
    }
    return out;
}

// Octal permission bits of a path, or -1.
inline int ModeOf(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

inline std::vector<std::string> Entries(const std::string& dir) {
    std::vector<std::string> names;
    std::string out = zvtest::RunArgv({"ls", "-A", "--", dir}).out;
    size_t start = 0;
    while (start < out.size()) {
        size_t end = out.find('\n', start);
        names.push_back(out.substr(start, end - start));
        if (end == std::string::npos) {
            break;
        }
        start = end + 1;
    }
    return names;
}

class NodePeer {
public:
    // install_path and files_dir are this host's paths; the node sees folders of its own there.
    bool Start(const std::string& install_path, const std::string& files_dir, std::string* why) {
        if (!net_.Enter(why)) {
            return false;
        }
        mkdir(install_path.c_str(), 0755);
        mkdir(files_dir.c_str(), 0755);
        mkdir(NodeInstall().c_str(), 0755);
        mkdir(NodeFiles().c_str(), 0755);
        mkdir(StandInDir().c_str(), 0777);
        zvtest::SshdOptions options;
        options.port = 22;
        options.config_lines = {"ListenAddress 127.0.0.2",
                                "SetEnv LIBVIRT_DEFAULT_URI=test:///default ZV_STANDIN_DIR=" + StandInDir() +
                                    " ZV_CANARY=" + Canary()};
        options.binds = {{DockerStandIn(), "/usr/local/bin/docker"},
                         {NodeInstall(), install_path},
                         {NodeFiles(), files_dir}};
        options.binds.insert(options.binds.end(), extra_binds.begin(), extra_binds.end());
        if (!sshd_.Start(options, why)) {
            return false;
        }
        // The second address is a node of its own with the same key.
        std::string key = zvtest::ReadFile(sshd_.File("ssh_host_ed25519_key.pub"));
        key = key.substr(0, key.find(' ', key.find(' ') + 1));
        zvtest::WriteFile(sshd_.KnownHosts(), zvtest::ReadFile(sshd_.KnownHosts()) + "127.0.0.2 " + key + "\n");
        return true;
    }

    zvtest::SshdPeer& Sshd() { return sshd_; }
    // The node's own view of the service's folders.
    std::string NodeInstall() const { return dir_.File("node_install"); }
    std::string NodeTmp() const { return NodeInstall() + "/tmp"; }
    std::string NodeFiles() const { return dir_.File("node_files"); }
    std::string StandInDir() const { return dir_.File("node_standin"); }
    std::string DockerCalls() const { return zvtest::ReadFile(StandInDir() + "/docker.calls"); }
    void SetContainers(const std::string& names) {
        zvtest::WriteFile(StandInDir() + "/docker.containers", names);
    }
    // A file that a command spliced into a value would create.
    std::string Canary() const { return dir_.File("canary"); }
    // More of the node's own files (source, path on the node), set before Start.
    std::vector<std::pair<std::string, std::string>> extra_binds;

private:
    zvtest::TempDir dir_;
    zvtest::NetNamespace net_;
    zvtest::SshdPeer sshd_;
};

// Texts that would run something if a shell read them unquoted; every one is also a valid
// file name and stays inside its folder.
inline std::vector<std::string> HostileNames() {
    return {"plain.conf",
            "two words.conf",
            "quote'in\"side.conf",
            "$(touch $ZV_CANARY).conf",
            "`touch $ZV_CANARY`.conf",
            "x; touch $ZV_CANARY; y.conf",
            "-dash.conf",
            "*.conf",
            "'$(touch $ZV_CANARY)'\\'';.conf"};
}

}  // namespace velmoratest

#endif
