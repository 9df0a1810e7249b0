#ifndef TESTS_VELMORA_VELMORA_TEST_DAEMON_H
#define TESTS_VELMORA_VELMORA_TEST_DAEMON_H

// The host service as a real process in a private mount namespace, with its sixteen settings
// pointing into the sandbox, and a client that writes the protocol's exact bytes.

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "support/zv_service_daemon.h"
#include "support/zv_test_support.h"
#include "zv_platform/zv_lib/src/zv_rpc/zv_rpc_test_peer.h"

namespace velmoratest {

using Client = zvtest::RpcClient;

// Settings file text, in the order given; an element whose value is null is left out.
struct Settings {
    std::vector<std::pair<std::string, std::string>> keys;
    std::string first;  // raw XML put before every setting
    std::string extra;  // raw XML appended inside the root

    void Set(const std::string& key, const std::string& value) {
        for (auto& kv : keys) {
            if (kv.first == key) {
                kv.second = value;
                return;
            }
        }
        keys.emplace_back(key, value);
    }
    void Drop(const std::string& key) {
        for (auto it = keys.begin(); it != keys.end(); ++it) {
            if (it->first == key) {
                keys.erase(it);
                return;
            }
        }
    }
    std::string Xml() const {
        std::string x = "<?xml version=\"1.0\"?>\n<velmora>\n" + first;
        for (const auto& kv : keys) {
            x += "  <" + kv.first + ">" + kv.second + "</" + kv.first + ">\n";
        }
        x += extra;
        x += "</velmora>\n";
        return x;
    }
};

class Daemon : public zvtest::ServiceDaemon {
public:
    Daemon() : zvtest::ServiceDaemon("velmora", ZV_VELMORA_BIN) {
        const std::string root = box.Root();
        settings.keys = {
            {"listen_ip", "127.0.0.1"},
            {"listen_ipv6", "::1"},
            {"listen_port", std::to_string(port)},
            {"log_dir", LogDir()},
            {"run_dir", "/run"},
            {"log_num", "3"},
            {"log_level", "debug"},
            {"nova_config_dir", root + "/nova"},
            {"cinder_config_dir", root + "/cinder"},
            {"ceph_config_dir", root + "/ceph"},
            {"docker_cinder_config_dir", root + "/docker_cinder"},
            {"docker_nfs_config_src_dir", root + "/nfs_src"},
            {"docker_nfs_config_des_dir", root + "/nfs_des"},
            {"docker_flag", "0"},
            {"install_path", InstallPath()},
            {"root_password", ""},
        };
    }

    std::string InstallPath() const { return box.Root() + "/install"; }
    void WriteConfig() { WriteConfigText(settings.Xml()); }
    // Writes the settings, starts and waits for the IPv4 listener.
    bool Start() {
        WriteConfig();
        Launch();
        return WaitListening(20000);
    }

    Settings settings;
};

// Tests of one suite share one daemon; each test gets its own connected client.
class SharedDaemonTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        daemon_ = new Daemon();
        ASSERT_TRUE(daemon_->Start()) << daemon_->Err();
    }
    static void TearDownTestSuite() {
        delete daemon_;
        daemon_ = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(client_.Connect(daemon_->port)); }

    static inline Daemon* daemon_ = nullptr;
    Client client_;
};

// Counts occurrences of a text.
inline int Count(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

}  // namespace velmoratest

#endif
