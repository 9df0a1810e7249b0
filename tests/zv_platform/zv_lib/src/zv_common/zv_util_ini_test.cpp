#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include "support/zv_test_support.h"
#include "zv_common/zv_util.h"

namespace {

using Strings = std::vector<std::string>;

const char kCinder[] =
    "# cinder.conf written by the installer\n"
    "[ DEFAULT ]\n"
    "enabled_backends = lvm, nfs1\n"
    "\tauth_strategy\t=\tkeystone\n"
    "#enabled_backends = old\n"
    "transport_url = rabbit://openstack:pa%s%dss@controller:5672/\n"
    "\n"
    "[database]\n"
    "connection = mysql+pymysql://cinder:secret@controller/cinder\n"
    "\n"
    "[lvm]\n"
    "volume_backend_name = LVM backend\n"
    "volume_driver = cinder.volume.drivers.lvm.LVMVolumeDriver\n"
    "volume_group=cinder-volumes\n"
    "target_helper =\n"
    "# trailing comment of lvm\n"
    "\n"
    "[nfs1]\n"
    "volume_backend_name = nfs1\n"
    "nfs_shares_config = /etc/cinder/nfs_shares_nfs1";  // no line break at the end

const char kNova[] =
    "[DEFAULT]\n"
    "fsid = 11111111-aaaa\n"
    "[libvirt]\n"
    "images_type = rbd\n"
    "images_rbd_ceph_conf = /etc/ceph/ceph.conf\n"
    "rbd_user = cinder\n"
    "fsid = 22222222-bbbb\n"
    "fsid2 = not-this-one\n"
    "a=b=c\n"
    "[other]\n"
    "fsid_extra = nope\n";

// The lines a text pipeline printed, each ended by its line feed.
Strings PipelineLines(const std::string& out) {
    Strings lines;
    std::string line;
    for (char c : out) {
        if (c == '\n') {
            lines.push_back(line);
            line.clear();
        } else {
            line += c;
        }
    }
    return lines;
}

class IniTest : public ::testing::Test {
protected:
    std::string Write(const std::string& name, const std::string& text, int mode = 0644) {
        std::string path = dir_.File(name);
        EXPECT_TRUE(zvtest::WriteFile(path, text, mode));
        return path;
    }
    zvtest::TempDir dir_;
};

TEST_F(IniTest, ReadersStripBlanksSkipCommentsAndMatchKeysExactly) {
    std::string cinder = Write("cinder.conf", kCinder);
    std::string value = "keep";
    EXPECT_EQ(ZvUtil::GetConfigValueOfKeyInSection(cinder, "DEFAULT", "enabled_backends", &value), 0);
    EXPECT_EQ(value, "lvm,nfs1");
    value = "keep";
    EXPECT_EQ(ZvUtil::GetConfigValueOfKeyInSection(cinder, "DEFAULT", "enabled_backend", &value), 1);
    EXPECT_EQ(value, "keep") << "a key that is a prefix of another is not that key";
    EXPECT_EQ(ZvUtil::GetConfigValueOfKeyInSection(cinder, "DEFAULT", "auth_strategy", &value), 0);
    EXPECT_EQ(value, "keystone");
    EXPECT_EQ(ZvUtil::GetConfigValueOfKeyInSection(cinder, "lvm", "volume_backend_name", &value), 0);
    EXPECT_EQ(value, "LVMbackend") << "inner blanks go too";
    EXPECT_EQ(ZvUtil::GetConfigValueOfKeyInSection(cinder, "lvm", "volume_backend", &value), 1);
    EXPECT_EQ(ZvUtil::GetConfigValueOfKeyInSection(cinder, "nfs1", "nfs_shares_config", &value), 0);
    EXPECT_EQ(value, "/etc/cinder/nfs_shares_nfs1") << "the last line has no line break";
    EXPECT_EQ(ZvUtil::GetConfigValueOfKeyInSection(cinder, "nfs1", "volume_driver", &value), 1)
        << "keys of other sections do not count";
    EXPECT_EQ(ZvUtil::GetConfigValueOfKeyInSection(cinder, "DEFAULT", "transport_url", &value), 0);
    EXPECT_EQ(value, "rabbit://openstack:pa%s%dss@controller:5672/");

    Strings keys;
    EXPECT_EQ(ZvUtil::GetConfigKeyListOfSection(cinder, "lvm", &keys), 0);
    EXPECT_EQ(keys, (Strings{"volume_backend_name", "volume_driver", "volume_group"}))
        << "a key with an empty value is left out";

    Strings lines{"already here"};
    EXPECT_EQ(ZvUtil::GetConfigKeyValueListOfSection(cinder, "database", &lines), 0);
    EXPECT_EQ(lines, (Strings{"already here", "connection=mysql+pymysql://cinder:secret@controller/cinder"}));

    Strings sections;
    EXPECT_EQ(ZvUtil::GetConfigSectionList(cinder, &sections), 0);
    EXPECT_EQ(sections, (Strings{"DEFAULT", "database", "lvm", "nfs1"}));

}

// The readers see a file as the classic text filters do.
TEST_F(IniTest, ReaderFormsMatchTheTextFilterPipelines) {
    const std::string files[] = {kCinder, kNova, "[a]\r\nk = v\r\n \t\r\n# c\r\n[b]\r\n", " [ x ] # y\n[z]\n\t\n"};
    for (const std::string& text : files) {
        std::string path = Write("f.conf", text);
        std::string q = ZvUtil::ShellQuote(path);
        zvtest::CommandResult r =
            zvtest::RunShell("cat " + q + " | tr -d '\t' | tr -d ' ' | grep -v '^#' | grep -v '^$' | tr -d '\r'");
        Strings want = PipelineLines(r.out);
        Strings got;
        EXPECT_EQ(ZvUtil::GetConfigLineList(path, &got), 0);
        EXPECT_EQ(got, want) << text;

        r = zvtest::RunShell("cat " + q + " | tr -d '\t' | tr -d ' ' | grep -v '#' | grep -v '^$' | grep '^\\[.*\\]$'"
                             " | tr -d '[]'");
        want = PipelineLines(r.out);
        got.clear();
        EXPECT_EQ(ZvUtil::GetConfigSectionList(path, &got), 0);
        EXPECT_EQ(got, want) << text;
    }
}

TEST_F(IniTest, ValueOfKeyTakesTheLastExactLineOfTheWholeFile) {
    std::string nova = Write("nova.conf", kNova);
    std::string value = "keep";
    EXPECT_EQ(ZvUtil::GetConfigValueOfKey(nova, "fsid", &value), 0);
    EXPECT_EQ(value, "22222222-bbbb") << "fsid2 and fsid_extra are other keys";
    EXPECT_EQ(ZvUtil::GetConfigValueOfKey(nova, "a", &value), 0);
    EXPECT_EQ(value, "b");
    EXPECT_EQ(ZvUtil::GetConfigValueOfKey(nova, "images_rbd_ceph_conf", &value), 0);
    EXPECT_EQ(value, "/etc/ceph/ceph.conf");
    EXPECT_EQ(ZvUtil::GetConfigValueOfKey(nova, "missing", &value), 0);
    EXPECT_EQ(value, "");
    EXPECT_EQ(ZvUtil::GetConfigValueOfKey(nova, "rbd", &value), 0);
    EXPECT_EQ(value, "") << "no prefix match on rbd_user";

    std::string cinder = Write("cinder.conf", kCinder);
    EXPECT_EQ(ZvUtil::GetConfigValueOfKey(cinder, "transport_url", &value), 0);
    EXPECT_EQ(value, "rabbit://openstack:pa%s%dss@controller:5672/") << "a value is data, never a format";
    EXPECT_EQ(ZvUtil::GetConfigValueOfKey(cinder, "enabled_backends", &value), 0);
    EXPECT_EQ(value, "lvm,nfs1") << "comment lines never count";
}

TEST_F(IniTest, MissingSectionsFilesAndUnreadableFiles) {
    std::string cinder = Write("cinder.conf", kCinder);
    Strings out;
    std::string value = "keep";
    EXPECT_EQ(ZvUtil::GetConfigKeyValueListOfSection(cinder, "nfs9", &out), 0);
    EXPECT_EQ(ZvUtil::GetConfigKeyListOfSection(cinder, "nfs9", &out), 0);
    EXPECT_TRUE(out.empty()) << "a missing section has no lines, not the file's last one";
    EXPECT_EQ(ZvUtil::GetConfigValueOfKeyInSection(cinder, "nfs9", "nfs_shares_config", &value), 1);
    EXPECT_EQ(value, "keep");

    std::string missing = dir_.File("no-such.conf");
    EXPECT_EQ(ZvUtil::GetConfigLineList(missing, &out), 0);
    EXPECT_EQ(ZvUtil::GetConfigSectionList(missing, &out), 0);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(ZvUtil::GetConfigValueOfKeyInSection(missing, "DEFAULT", "x", &value), 1);
    EXPECT_EQ(ZvUtil::GetConfigValueOfKey(missing, "x", &value), 0);
    EXPECT_EQ(value, "");
    EXPECT_EQ(ZvUtil::SetConfigValueOfKeyInSection(missing, "DEFAULT", "x", "1"), 1);
    EXPECT_EQ(ZvUtil::DelConfigSection(missing, "DEFAULT"), 0);
    EXPECT_NE(access(missing.c_str(), F_OK), 0) << "nothing created";

    // A path that exists but cannot be read is an error, never an empty file to overwrite.
    std::string unreadable = dir_.Path();
    value = "keep";
    EXPECT_EQ(ZvUtil::GetConfigLineList(unreadable, &out), 86);
    EXPECT_EQ(ZvUtil::GetConfigValueOfKey(unreadable, "x", &value), 86);
    EXPECT_EQ(value, "keep");
    EXPECT_EQ(ZvUtil::GetConfigValueOfKeyInSection(unreadable, "s", "x", &value), 86);
    EXPECT_EQ(ZvUtil::SetConfigSection(unreadable, "new"), 86);
    EXPECT_EQ(ZvUtil::SetConfigValueOfKeyInSection(unreadable, "s", "k", "v"), 86);
    EXPECT_EQ(ZvUtil::DelConfigSection(unreadable, "s"), 86);

    EXPECT_EQ(ZvUtil::GetConfigLineList("", &out), 4);
    EXPECT_EQ(ZvUtil::GetConfigLineList(cinder, nullptr), 4);
    EXPECT_EQ(ZvUtil::GetConfigSectionList(cinder, nullptr), 4);
    EXPECT_EQ(ZvUtil::GetConfigKeyListOfSection(cinder, "lvm", nullptr), 4);
    EXPECT_EQ(ZvUtil::GetConfigValueOfKeyInSection(cinder, "lvm", "k", nullptr), 4);
    EXPECT_EQ(ZvUtil::GetConfigValueOfKey(cinder, "k", nullptr), 4);
}

TEST_F(IniTest, SetValueInsertsAtTheSectionEndAndReplacesOnlyTheExactKey) {
    std::string cinder = Write("cinder.conf", kCinder);
    const std::string original = kCinder;

    // A new key lands after the blank and comment lines that end the section, before the next header.
    ASSERT_EQ(ZvUtil::SetConfigValueOfKeyInSection(cinder, "lvm", "volume_backend", "x"), 0);
    std::string want = original;
    want.insert(want.find("[nfs1]"), "volume_backend = x\n");
    EXPECT_EQ(zvtest::ReadFile(cinder), want) << "volume_backend_name is another key";

    // An existing key: that one line changes, every other byte stays.
    ASSERT_EQ(ZvUtil::SetConfigValueOfKeyInSection(cinder, "DEFAULT", "enabled_backends", "lvm,nfs1,nfs2"), 0);
    size_t at = want.find("enabled_backends = lvm, nfs1\n");
    want.replace(at, strlen("enabled_backends = lvm, nfs1\n"), "enabled_backends = lvm,nfs1,nfs2\n");
    EXPECT_EQ(zvtest::ReadFile(cinder), want);

    // A key written with tabs is still that key: replaced, not duplicated.
    ASSERT_EQ(ZvUtil::SetConfigValueOfKeyInSection(cinder, "DEFAULT", "auth_strategy", "noauth"), 0);
    at = want.find("\tauth_strategy\t=\tkeystone\n");
    want.replace(at, strlen("\tauth_strategy\t=\tkeystone\n"), "auth_strategy = noauth\n");
    EXPECT_EQ(zvtest::ReadFile(cinder), want);

    // The last section ends in a line without a line break: the new line is not glued onto it.
    ASSERT_EQ(ZvUtil::SetConfigValueOfKeyInSection(cinder, "nfs1", "volume_driver", "nfs"), 0);
    want += "\nvolume_driver = nfs\n";
    EXPECT_EQ(zvtest::ReadFile(cinder), want);
    std::string value;
    EXPECT_EQ(ZvUtil::GetConfigValueOfKeyInSection(cinder, "nfs1", "nfs_shares_config", &value), 0);
    EXPECT_EQ(value, "/etc/cinder/nfs_shares_nfs1");

    // Missing section, or a line break in what would be written: refused, file untouched.
    EXPECT_EQ(ZvUtil::SetConfigValueOfKeyInSection(cinder, "nfs9", "k", "v"), 1);
    EXPECT_EQ(ZvUtil::SetConfigValueOfKeyInSection(cinder, "nfs1", "k", "v\n[DEFAULT]"), 4);
    EXPECT_EQ(ZvUtil::SetConfigValueOfKeyInSection(cinder, "nfs1", "k\r", "v"), 4);
    EXPECT_EQ(ZvUtil::SetConfigValueOfKeyInSection(cinder, "nfs\n1", "k", "v"), 4);
    EXPECT_EQ(ZvUtil::SetConfigValueOfKeyInSection(cinder, "nfs1", "", "v"), 4);
    EXPECT_EQ(zvtest::ReadFile(cinder), want);
}

TEST_F(IniTest, SetSectionAndDelSection) {
    std::string cinder = Write("cinder.conf", kCinder);
    struct stat before;
    ASSERT_EQ(stat(cinder.c_str(), &before), 0);
    EXPECT_EQ(ZvUtil::SetConfigSection(cinder, "lvm"), 0);
    struct stat after;
    ASSERT_EQ(stat(cinder.c_str(), &after), 0);
    EXPECT_EQ(before.st_ino, after.st_ino) << "an existing section writes nothing";

    EXPECT_EQ(ZvUtil::SetConfigSection(cinder, "nfs2"), 0);
    std::string want = std::string(kCinder) + "\n[nfs2]\n";
    EXPECT_EQ(zvtest::ReadFile(cinder), want);
    EXPECT_EQ(ZvUtil::SetConfigValueOfKeyInSection(cinder, "nfs2", "volume_backend_name", "nfs2"), 0);
    want += "volume_backend_name = nfs2\n";
    EXPECT_EQ(zvtest::ReadFile(cinder), want);
    EXPECT_EQ(ZvUtil::SetConfigSection(cinder, "bad]\n[DEFAULT"), 4);

    // Deleting a middle section takes its header and every line up to the next header.
    EXPECT_EQ(ZvUtil::DelConfigSection(cinder, "lvm"), 0);
    std::string without_lvm = want;
    size_t from = without_lvm.find("[lvm]");
    without_lvm.erase(from, without_lvm.find("[nfs1]") - from);
    EXPECT_EQ(zvtest::ReadFile(cinder), without_lvm);
    EXPECT_EQ(ZvUtil::DelConfigSection(cinder, "lvm"), 0);
    EXPECT_EQ(zvtest::ReadFile(cinder), without_lvm);
    EXPECT_EQ(ZvUtil::DelConfigSection(cinder, "nfs2"), 0);
    EXPECT_EQ(zvtest::ReadFile(cinder), without_lvm.substr(0, without_lvm.find("[nfs2]")));

    // A file that does not exist is created holding the header alone, as an ordinary file.
    std::string fresh = dir_.File("fresh.conf");
    EXPECT_EQ(ZvUtil::SetConfigSection(fresh, "DEFAULT"), 0);
    EXPECT_EQ(zvtest::ReadFile(fresh), "[DEFAULT]\n");
    struct stat st;
    ASSERT_EQ(stat(fresh.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    // Deleting the only section empties the file rather than reporting a deletion that did not happen.
    EXPECT_EQ(ZvUtil::DelConfigSection(fresh, "DEFAULT"), 0);
    EXPECT_EQ(zvtest::ReadFile(fresh), "");
    EXPECT_EQ(ZvUtil::SetConfigSection(dir_.File("no/such/dir.conf"), "DEFAULT"), 86);
}

TEST_F(IniTest, CrLfFilesWorkExceptForTheSectionList) {
    std::string path = Write("crlf.conf", "[DEFAULT]\r\nkey = v1\r\n \r\n[next]\r\nother = v2\r\n");
    Strings sections;
    EXPECT_EQ(ZvUtil::GetConfigSectionList(path, &sections), 0);
    EXPECT_TRUE(sections.empty());
    Strings lines;
    EXPECT_EQ(ZvUtil::GetConfigKeyValueListOfSection(path, "DEFAULT", &lines), 0);
    EXPECT_EQ(lines, (Strings{"key=v1", ""})) << "the blank line comes back as an empty text";
    std::string value;
    EXPECT_EQ(ZvUtil::GetConfigValueOfKeyInSection(path, "next", "other", &value), 0);
    EXPECT_EQ(value, "v2");
    EXPECT_EQ(ZvUtil::GetConfigValueOfKey(path, "key", &value), 0);
    EXPECT_EQ(value, "v1");
    EXPECT_EQ(ZvUtil::SetConfigValueOfKeyInSection(path, "DEFAULT", "key", "v3"), 0);
    EXPECT_EQ(zvtest::ReadFile(path), "[DEFAULT]\r\nkey = v3\n \r\n[next]\r\nother = v2\r\n");
}

TEST_F(IniTest, RewriteKeepsModeOwnerAndSymlinkAndNeverLeavesAHalfFile) {
    std::string real = Write("cinder.conf", kCinder, 0640);
    if (geteuid() == 0) {
        ASSERT_EQ(chown(real.c_str(), 65534, 65534), 0);
    }
    std::string link = dir_.File("link.conf");
    ASSERT_EQ(symlink(real.c_str(), link.c_str()), 0);
    ASSERT_EQ(ZvUtil::SetConfigValueOfKeyInSection(link, "lvm", "volume_group", "vg2"), 0);
    struct stat st;
    ASSERT_EQ(lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link stays a link";
    ASSERT_EQ(stat(real.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    if (geteuid() == 0) {
        EXPECT_EQ(st.st_uid, 65534u);
        EXPECT_EQ(st.st_gid, 65534u);
    }
    std::string value;
    EXPECT_EQ(ZvUtil::GetConfigValueOfKeyInSection(real, "lvm", "volume_group", &value), 0);
    EXPECT_EQ(value, "vg2");

    // A write that fails part way (file size limit) reports 88 and leaves the old file whole.
    const std::string before = zvtest::ReadFile(real);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit lim = {100, 100};
        setrlimit(RLIMIT_FSIZE, &lim);
        _exit(ZvUtil::SetConfigValueOfKeyInSection(real, "lvm", "volume_group", std::string(5000, 'x')));
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 88);
    EXPECT_EQ(zvtest::ReadFile(real), before);
    zvtest::CommandResult left = zvtest::RunShell("ls -A " + ZvUtil::ShellQuote(dir_.Path()));
    EXPECT_EQ(left.out, "cinder.conf\nlink.conf\n") << "no temporary file left behind";
}

TEST_F(IniTest, ConcurrentWritersLoseNoChange) {
    std::string path = Write("cinder.conf", "[DEFAULT]\nenabled_backends = lvm\n[lvm]\nvolume_group = v\n");
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&path, t] {
            for (int i = 0; i < 5; ++i) {
                std::string key = "key_" + std::to_string(t) + "_" + std::to_string(i);
                EXPECT_EQ(ZvUtil::SetConfigValueOfKeyInSection(path, "DEFAULT", key, "v"), 0);
                Strings keys;
                EXPECT_EQ(ZvUtil::GetConfigKeyListOfSection(path, "lvm", &keys), 0);
                EXPECT_EQ(keys, Strings{"volume_group"}) << "readers never see a partial file";
            }
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    Strings keys;
    EXPECT_EQ(ZvUtil::GetConfigKeyListOfSection(path, "DEFAULT", &keys), 0);
    EXPECT_EQ(keys.size(), 41u);
}

}  // namespace
