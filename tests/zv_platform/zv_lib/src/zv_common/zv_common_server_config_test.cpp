/*
 * Checks the server configuration: its shared instance, its loading rules and its printed form.
 * The instance is fetched from several threads at once, while the loading tests use separate probe
 * objects so that they leave no state in the shared one. A load first puts the server and database
 * ports back to -1, then walks the settings in order and finally judges the stored values, with a
 * subclass hook having a say. As in the client configuration, an empty value ends the walk and
 * what follows it is not read.
 */
#include "zv_common/zv_common_server_config.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "support/zv_test_support.h"

namespace {

// Gives access to the protected fields and lets a test decide the answer of the subclass check
// through special_ok.
class ProbeServerConfig : public ZvCommonServerConfig {
public:
    bool CheckSpecialVarValidity() override { return special_ok; }
    bool special_ok = true;
    int ServerPort() const { return server_port_; }
    int DatabasePort() const { return database_port_; }
    int LogNum() const { return log_num_; }
    const std::string& LogLevel() const { return log_level_; }
};

// Builds a document with the settings a valid load needs, then appends the extra text last, so a
// repeated key there replaces the good value. log_num is left out and keeps its default of 90. The
// listening ports, progress ports and timeout after server_listen_ip run from 1 to 7, so two
// swapped fields would show up in the printed output.
std::string FullDoc(const std::string& extra) {
    return "<server>\n"
           "<install_path>/opt/server</install_path><server_ip>192.0.2.1</server_ip>"
           "<server_port>9000</server_port><database_ip>192.0.2.2</database_ip>"
           "<database_port>5432</database_port><database_name>db</database_name>"
           "<database_user>user</database_user><database_passwd>s3cret-value</database_passwd>"
           "<storage_prefix>/s</storage_prefix><server_key_name>server.key</server_key_name>"
           "<client_key_name>client.key</client_key_name><log_dir>/var/log/s</log_dir>"
           "<config_dir>/etc/s</config_dir><pid_dir>/run/s</pid_dir>"
           "<certificate_pem>c.pem</certificate_pem><private_key_pem>k.pem</private_key_pem>"
           "<control_message_timeout>30</control_message_timeout><log_level>debug</log_level>"
           "<server_listen_ip>0.0.0.0</server_listen_ip>"
           "<appliance_server_listen_port>1</appliance_server_listen_port>"
           "<progress_server_listen_port>2</progress_server_listen_port>"
           "<progress_start_port>3</progress_start_port><progress_end_port>4</progress_end_port>"
           "<tarnfs_listen_port>5</tarnfs_listen_port><scan_vcenter_timeout>6</scan_vcenter_timeout>"
           "<log_server_listen_port>7</log_server_listen_port>\n" +
           extra + "</server>\n";
}

}  // namespace

TEST(ZvCommonServerConfig, OneInstanceWithDefaults) {
    ZvCommonServerConfig* seen[4] = {};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        // Each thread writes its own array slot, so no lock is needed here; the joins below make
        // the results visible before they are compared. The four calls compete to create the
        // instance, and all must get the same pointer.
        threads.emplace_back([&seen, i] { seen[i] = ZvCommonServerConfig::GetCommonConf(); });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    ZvCommonServerConfig* conf = ZvCommonServerConfig::GetCommonConf();
    for (ZvCommonServerConfig* s : seen) {
        EXPECT_EQ(conf, s);
    }
    // The shared object must still be unloaded at this point, so no test that runs earlier in the
    // same process may load a file into it.
    EXPECT_EQ("", conf->GetInstallPath());
    EXPECT_EQ("", conf->GetLogDir());
    EXPECT_FALSE(conf->CheckVarValidity());
    // After this call conf and the pointers in seen are stale, which is why the remaining checks
    // use a separate object.
    ZvCommonServerConfig::FreeCommonConf();
    ZvCommonServerConfig::FreeCommonConf();  // a second free is harmless
    ProbeServerConfig fresh;
    // An unset port is -1 here, whereas the client configuration starts with 0.
    EXPECT_EQ(-1, fresh.ServerPort());
    EXPECT_EQ(90, fresh.LogNum());
    EXPECT_EQ("debug", fresh.LogLevel());
}

TEST(ZvCommonServerConfig, LoadRulesAndMessages) {
    zvtest::TempDir dir;
    std::string path = dir.File("s.xml");
    ProbeServerConfig config;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(config.LoadConfigFile(""));
    // The text must match in full, with the function name and the number after it.
    EXPECT_EQ("invliad parameter in LoadConfigFile:80\n", testing::internal::GetCapturedStderr());

    ASSERT_TRUE(zvtest::WriteFile(path, FullDoc("")));
    ASSERT_TRUE(config.LoadConfigFile(path));
    EXPECT_EQ(9000, config.ServerPort());
    EXPECT_EQ("/opt/server", config.GetInstallPath());
    // A missing file still puts both ports back to -1.
    testing::internal::CaptureStderr();
    EXPECT_FALSE(config.LoadConfigFile(dir.File("gone.xml")));
    EXPECT_EQ("config file " + dir.File("gone.xml") + " not exist in LoadConfigFile:93\n",
              testing::internal::GetCapturedStderr());
    EXPECT_EQ(-1, config.ServerPort());
    EXPECT_EQ(-1, config.DatabasePort());

    struct Case {
        std::string extra;
        bool valid;
    };
    // Since the extra text comes last, the required values are already stored when it is reached.
    // In the final case the empty server_ip ends the walk, log_num stays at 90 instead of becoming
    // 0, and the load succeeds. A log_num of -5 passes here but is refused by the client
    // configuration.
    const std::vector<Case> cases = {
        {"<log_num>-5</log_num>", true},  // only 0 fails here
        {"<log_num>0</log_num>", false},
        {"<unknown_key>x</unknown_key><log_num>3</log_num>", true},
        {"<tarnfs_listen_port>0</tarnfs_listen_port>", false},
        {"<server_ip></server_ip><log_num>0</log_num>", true},  // the empty value stops the walk first
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.extra);
        ASSERT_TRUE(zvtest::WriteFile(path, FullDoc(c.extra)));
        // A fresh object per case, so a value left by the previous document cannot decide the
        // result.
        ProbeServerConfig each;
        EXPECT_EQ(c.valid, each.LoadConfigFile(path));
    }
    ProbeServerConfig refused;
    refused.special_ok = false;
    ASSERT_TRUE(zvtest::WriteFile(path, FullDoc("")));
    // The document is the same one that loaded well above, so the refusal can only come from
    // CheckSpecialVarValidity.
    EXPECT_FALSE(refused.LoadConfigFile(path));
    // A file whose ports are missing is judged with -1, whatever was loaded before.
    ASSERT_TRUE(zvtest::WriteFile(path, "<server><install_path>/x</install_path></server>"));
    EXPECT_FALSE(config.LoadConfigFile(path));
    EXPECT_EQ(-1, config.ServerPort());
}

TEST(ZvCommonServerConfig, PrintVarsNeverShowsThePassword) {
    zvtest::TempDir dir;
    ASSERT_TRUE(zvtest::WriteFile(dir.File("s.xml"), FullDoc("")));
    ProbeServerConfig config;
    ASSERT_TRUE(config.LoadConfigFile(dir.File("s.xml")));
    testing::internal::CaptureStdout();
    config.PrintVars();
    std::string out = testing::internal::GetCapturedStdout();
    // Part of the password is enough to search for, so even a shortened form of it in the output
    // would fail.
    EXPECT_EQ(std::string::npos, out.find("s3cret"));
    // The password keeps its label but has an empty value. Spacing after the colon differs between
    // lines and is compared exactly, so a tidier format would break this test.
    EXPECT_EQ("-------------------config content---------------------\n"
              "install path: /opt/server\nserver ip: 192.0.2.1\nserver port: 9000\n"
              "database ip: 192.0.2.2\ndatabase port: 5432\ndatabase name: db\ndatabase user: user\n"
              "database psswd: \nstorage prefix: /s\nserver key file: server.key\n"
              "client key file: client.key\nlog dir: /var/log/s\nconfig dir: /etc/s\npid dir: /run/s\n"
              "certificate pem: c.pem\nprivate key pem: k.pem\nlog num: 90\nlog level: debug\n"
              "server listen ip:0.0.0.0\nappliance server listen port: 1\nprogress server listen port: 2\n"
              "progress start port: 3\nprogress end port: 4\ntarnfs listen port:5\n"
              "scan vcenter timeout:6\nlog server listen port:7\n" +
                  std::string(62, '-') + "\n",
              out);
}
