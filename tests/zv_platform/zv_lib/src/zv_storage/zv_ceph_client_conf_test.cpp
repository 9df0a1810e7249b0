// What a client connection takes from a Ceph configuration text, checked on the files the
// platforms really write and on texts that try to name local paths; and the bounded reading
// of client files.
#include "zv_storage/zv_ceph_client_conf.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/zv_test_support.h"

namespace {

using Settings = std::vector<ZvCephClientConf::Setting>;

// Parse works from a list of accepted options. Unlisted ones such as public_network or
// admin_socket vanish without an error, and the rest of the text still counts.
TEST(CephClientConf, KeepsOnlyWhatNamesTheClusterAndTheAuthentication) {
    struct Case {
        const char* what;
        std::string text;
        std::string id;
        Settings expected;
    };
    const std::vector<Case> cases = {
        {"a hypervisor host's file, tabs and blanks in the names",
         "[global]\n\t auth_client_required = cephx\n\t auth_cluster_required = cephx\n"
         "\t fsid = 0f0c7a4e-1b0e-4bd8-9f47-2a7e3f1c6d11\n\t mon_host = 10.10.10.1 10.10.10.2\n"
         "\t ms_bind_ipv6 = false\n\t osd_pool_default_size = 3\n\t public_network = 10.10.10.0/24\n\n"
         "[client]\n\t keyring = /etc/pve/priv/$cluster.$name.keyring\n\n[mon.pve1]\n\t public_addr = 10.10.10.1\n",
         "admin",
         {{"fsid", "0f0c7a4e-1b0e-4bd8-9f47-2a7e3f1c6d11"},
          {"mon_host", "10.10.10.1 10.10.10.2"},
          {"auth_cluster_required", "cephx"},
          {"auth_client_required", "cephx"},
          {"ms_bind_ipv6", "false"},
          {"keyring", "/etc/pve/priv/$cluster.$name.keyring"}}},
        {"an older file: monitors in sections of their own, spaces in the names",
         "[global]\nfsid = f1\nmon initial members = a, b\nauth supported = cephx\n"
         "[mon.a]\nhost = a\nmon addr = 10.0.0.1:6789\n[mon.b]\nmon-addr = [v2:10.0.0.2:3300,v1:10.0.0.2:6789]\n"
         "[mon.]\nmon addr = 10.0.0.9\n[osd.0]\nmon addr = 10.0.0.8\n",
         "cinder",
         {{"fsid", "f1"},
          {"mon_host", "10.0.0.1:6789,[v2:10.0.0.2:3300,v1:10.0.0.2:6789]"},
          {"mon_initial_members", "a, b"},
          {"auth_supported", "cephx"}}},
        {"local paths and actions are dropped",
         "[global]\nfsid = f2\nmon_host = 127.0.0.1:3300\nadmin_socket = /etc/passwd\nlog_file = /etc/shadow\n"
         "log_to_stderr = true\nplugin_dir = /tmp/evil\nerasure_code_dir = /tmp/evil\nrun_dir = /tmp/run\n"
         "crash_dir = /tmp/crash\ncrush_location_hook = /tmp/hook.sh\nheartbeat_file = /etc/hosts\n"
         "keyfile = /root/.ssh/id_rsa\nkey = AQB\nrbd_plugins = parent_cache\nms_type = async+dpdk\n"
         "openssl_engine_opts = engine_id=x,dynamic_path=/tmp/x.so\n",
         "test",
         {{"fsid", "f2"}, {"mon_host", "127.0.0.1:3300"}}},
        {"the client's own section, then [client], then [global]",
         "[global]\nfsid = g\nmon_host = 1.1.1.1\nauth_client_required = none\nkeyring = /g\n"
         "[client]\nmon_host = 2.2.2.2\nkeyring = /c\n[client.test]\nmon_host = 3.3.3.3\n"
         "[client.other]\nauth_client_required = cephx\n",
         "test",
         {{"fsid", "g"}, {"mon_host", "3.3.3.3"}, {"auth_client_required", "none"}, {"keyring", "/c"}}},
        {"an empty id is client.admin",
         "[client.admin]\nmon_host = 4.4.4.4\n[client.test]\nmon_host = 5.5.5.5\n", "", {{"mon_host", "4.4.4.4"}}},
        {"quotes, comments, continued lines and CRLF",
         "; a comment\r\n[global] # trailing\r\nfsid = \"f 3\" ; quoted\r\nmon_host = 10.0.0.1,\\\r\n10.0.0.2 # two\r\n"
         "auth_client_required = cephx\\#x\r\nauth_service_required = \"unterminated\r\n",
         "admin",
         {{"fsid", "f 3"}, {"mon_host", "10.0.0.1,10.0.0.2"}, {"auth_client_required", "cephx#x"}}},
        {"options outside a section and empty values count for nothing",
         "mon_host = 9.9.9.9\n[global]\nfsid =\nmon_host = 6.6.6.6\n[client]\nfsid = \n", "admin",
         {{"mon_host", "6.6.6.6"}}},
        {"nothing usable", "not a configuration at all\n\x01\x02", "admin", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Format is not given the client id, so what it writes has to apply to whichever id parses
        // it again.
        const Settings got = ZvCephClientConf::Parse(c.text, c.id);
        EXPECT_EQ(c.expected, got);
        // The file written from the settings gives back the same settings.
        EXPECT_EQ(got, ZvCephClientConf::Parse(ZvCephClientConf::Format(got), c.id));
    }
    // The text starts with a valid fsid and the filler is only a comment, so an empty result shows
    // that text over the limit is refused whole instead of being cut and parsed.
    EXPECT_TRUE(ZvCephClientConf::Parse("[global]\nfsid = x\n" + std::string(ZvCephClientConf::kMaxTextBytes, '#'),
                                        "admin")
                    .empty());
}

TEST(CephClientConf, ValuesWithCommentSignsSurviveTheWrittenFile) {
    // Written bare, these values would change on reading: ";" and "#" start comments, outer blanks
    // are trimmed, and a backslash or quote has its own meaning. Format must protect each of them.
    const Settings settings = {{"fsid", "a;b#c"}, {"mon_host", " spaced "}, {"keyring", "/k\\\"q"}};
    EXPECT_EQ(settings, ZvCephClientConf::Parse(ZvCephClientConf::Format(settings), "admin"));
}

TEST(CephClientConf, ClientFilesAreReadWholeAndBounded) {
    zvtest::TempDir dir;
    const std::string path = dir.File("f.keyring");
    // The length 25 counts the NUL and the four letters after it, so a reader that stops at the
    // NUL would fail the comparison.
    ASSERT_TRUE(zvtest::WriteFile(path, std::string("[client.a]\n\tkey = k\n\0tail", 25)));
    // On Linux a directory can be opened for reading and fails only at the read, so checking the
    // open alone would not give the 86 expected below.
    zvtest::RunArgv({"mkdir", dir.File("taken")});
    std::string text;
    EXPECT_EQ(0, ZvCephClientConf::ReadClientFile(path, &text));
    EXPECT_EQ(std::string("[client.a]\n\tkey = k\n\0tail", 25), text);
    EXPECT_EQ(86, ZvCephClientConf::ReadClientFile(dir.File("missing"), &text));
    EXPECT_EQ(86, ZvCephClientConf::ReadClientFile(dir.File("taken"), &text));
    // One byte over the limit is the smallest size that must be refused, and it has a code of its
    // own, apart from the 86 for unreadable files.
    ASSERT_TRUE(zvtest::WriteFile(dir.File("big"), std::string(ZvCephClientConf::kMaxTextBytes + 1, 'x')));
    EXPECT_EQ(4, ZvCephClientConf::ReadClientFile(dir.File("big"), &text));
    // After the refusal the output holds neither a partial text nor what an earlier call read.
    EXPECT_TRUE(text.empty());
}

}  // namespace
