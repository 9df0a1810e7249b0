/*
 * Checks how the client configuration is loaded from XML, judged and printed. Each test writes a
 * small document to a temporary directory, loads it through a probe subclass and compares the
 * stored values, the result and the captured output. The loader walks the settings in order, a
 * later value replaces an earlier one, and an empty value ends the walk without being an error in
 * itself. Validity is then decided by what was stored up to that point, so the position of a
 * setting in the document matters.
 */
#include "zv_common/zv_client_config.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/zv_test_support.h"

namespace {

// Opens up the protected fields through getters and records what reaches the hook for tags the
// base class does not know.
class ProbeClientConfig : public ZvClientConfig {
public:
    // Tags the base class handles itself do not arrive here, so the recorded list shows exactly
    // which ones were passed on. Returning false does not stop the walk or make the load fail.
    bool ParseSpecialElem(std::string tag, std::string value) override {
        special.push_back(tag + "=" + value);
        return false;  // ignored by the walk
    }
    void PrintSpecialVars() override { std::cout << "special: " << special.size() << std::endl; }

    std::vector<std::string> special;
    const std::string& InstallPath() const { return install_path_; }
    const std::string& LogDir() const { return log_dir_; }
    const std::string& LogLevel() const { return log_level_; }
    const std::string& PidDir() const { return pid_dir_; }
    int ServerPort() const { return server_port_; }
    int AgentLinkPort() const { return agent_link_port_; }
    int LogNum() const { return log_num_; }
};

// Holds just enough settings to pass the validity check. Tests put extra settings before it to
// disturb the walk early, or after it to override a value that was already good.
const std::string kValidBody =
    "  <install_path>/opt/client</install_path>\n"
    "  <server_ip>192.0.2.10</server_ip>\n"
    "  <server_port>8080</server_port>\n"
    "  <client_key_name>client.key</client_key_name>\n"
    "  <log_dir>/var/log/client</log_dir>\n"
    "  <log_level>warn</log_level>\n";

std::string Doc(const std::string& body) {
    return "<?xml version=\"1.0\"?>\n<corlan>\n" + body + "</corlan>\n";
}

}  // namespace

TEST(ZvClientConfig, BadPathsAreReportedOnStderr) {
    zvtest::TempDir dir;
    ProbeClientConfig config;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(config.LoadConfigFile(""));
    // The whole message is compared, including the number after the function name, so a change to
    // either breaks this check.
    EXPECT_EQ("invliad parameter in LoadConfigFile:39\n", testing::internal::GetCapturedStderr());
    std::string missing = dir.File("missing.xml");
    // The earlier capture must have been fetched before this one starts, since gtest allows one
    // capturer per stream at a time.
    testing::internal::CaptureStderr();
    EXPECT_FALSE(config.LoadConfigFile(missing));
    EXPECT_EQ("config file " + missing + " not exist in LoadConfigFile:48\n", testing::internal::GetCapturedStderr());
}

TEST(ZvClientConfig, DocumentsAndTheirResults) {
    struct Case {
        std::string name;
        std::string text;
        bool valid;
    };
    // The two cases that end the walk put the offending setting first, so the required keys behind
    // it are never stored and the load fails. The numeric cases put theirs last, where it replaces
    // the default or the good value: log_num must be above 0 and server_port must not be 0.
    const std::vector<Case> cases = {
        {"all required keys", Doc(kValidBody), true},
        {"unknown key in the middle", Doc("  <colour>blue</colour>\n" + kValidBody), true},
        {"comments between settings", Doc("<!-- a -->" + kValidBody + "<!-- b -->"), true},
        {"empty value ends the walk", Doc("  <pid_dir></pid_dir>\n" + kValidBody), false},
        {"a setting with children ends the walk", Doc("  <config_dir><x>1</x></config_dir>\n" + kValidBody), false},
        {"log_num -5", Doc(kValidBody + "  <log_num>-5</log_num>\n"), false},
        {"log_num 0", Doc(kValidBody + "  <log_num>0</log_num>\n"), false},
        {"server_port 0", Doc(kValidBody + "  <server_port>0</server_port>\n"), false},
        {"two roots", Doc(kValidBody) + "<other/>\n", false},
        {"not XML", "install_path=/opt/client\n", false},
        {"empty file", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        zvtest::TempDir dir;
        ASSERT_TRUE(zvtest::WriteFile(dir.File("c.xml"), c.text));
        // A new object per case keeps values loaded by one document from making the next one
        // valid.
        ProbeClientConfig config;
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        EXPECT_EQ(c.valid, config.LoadConfigFile(dir.File("c.xml")));
        // The walk itself prints nothing.
        EXPECT_EQ("", testing::internal::GetCapturedStderr());
        EXPECT_EQ("", testing::internal::GetCapturedStdout());
    }
}

TEST(ZvClientConfig, ValuesAreTakenAsWrittenAndTheWalkStopsAtAnEmptyOne) {
    zvtest::TempDir dir;
    ASSERT_TRUE(zvtest::WriteFile(dir.File("c.xml"),
                                  Doc(kValidBody +
                                      "  <install_path>  /opt/my client  </install_path>\n"
                                      "  <server_ip>192.0.2.10</server_ip><server_ip>192.0.2.11</server_ip>\n"
                                      "  <server_port>8080abc</server_port>\n"
                                      "  <agent_link_port>99999999999</agent_link_port>\n"
                                      "  <log_num> 7</log_num>\n"
                                      "  <log_dir>/var/log/a&amp;b</log_dir>\n"
                                      "  <weird attr='x'>w</weird>\n"
                                      "  <log_level/>\n"
                                      "  <pid_dir>/run/never</pid_dir>\n")));
    ProbeClientConfig config;
    // The load succeeds although the walk ends early, because kValidBody had already supplied the
    // required keys.
    EXPECT_TRUE(config.LoadConfigFile(dir.File("c.xml")));
    EXPECT_EQ("  /opt/my client  ", config.InstallPath());
    EXPECT_EQ("192.0.2.11", config.GetServerIP());
    // Numbers are read as far as their digits go: "8080abc" gives 8080 and the leading blank in "
    // 7" is skipped. Too large a value is clamped, so 99999999999 becomes 2147483647.
    EXPECT_EQ(8080, config.ServerPort());
    EXPECT_EQ(2147483647, config.AgentLinkPort());
    EXPECT_EQ(7, config.LogNum());
    // The XML entity is decoded before the value is stored.
    EXPECT_EQ("/var/log/a&b", config.LogDir());
    EXPECT_EQ("warn", config.LogLevel());  // the empty log_level ended the walk
    // pid_dir stands after the empty log_level, so it keeps its default.
    EXPECT_EQ("", config.PidDir());
    EXPECT_EQ((std::vector<std::string>{"weird=w"}), config.special);
}

TEST(ZvClientConfig, DefaultsAndPrintVars) {
    ProbeClientConfig config;
    EXPECT_EQ("", config.GetServerIP());
    EXPECT_EQ(0, config.ServerPort());
    EXPECT_EQ(90, config.LogNum());
    EXPECT_EQ("debug", config.LogLevel());
    // A fresh object fails the check because the required keys are still empty, even though
    // log_num and log_level have usable defaults.
    EXPECT_FALSE(config.CheckVarValidity());
    zvtest::TempDir dir;
    ASSERT_TRUE(zvtest::WriteFile(dir.File("c.xml"), Doc(kValidBody + "  <pid_dir>/run</pid_dir>\n")));
    ASSERT_TRUE(config.LoadConfigFile(dir.File("c.xml")));
    testing::internal::CaptureStdout();
    config.PrintVars();
    // The agent link port and log num lines show defaults, as the document does not set them.
    // pid_dir was loaded but has no line here, and the output of PrintSpecialVars comes just
    // before the closing rule.
    EXPECT_EQ("-------------------config content---------------------\n"
              "install path: /opt/client\n"
              "server ip: 192.0.2.10\n"
              "server port: 8080\n"
              "agent link port: 0\n"
              "client key file: client.key\n"
              "log dir: /var/log/client\n"
              "log num: 90\n"
              "log level: warn\n"
              "special: 0\n" +
                  std::string(62, '-') + "\n",
              testing::internal::GetCapturedStdout());
}
