// The Ceph access of a disk, and the client files written inside a sandbox and used by the real
// rbd tool against the single-node test cluster.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "support/zv_ceph_cluster.h"
#include "support/zv_test_support.h"
#include "zv_common/zv_util.h"
#include "zv_module/vm/vm_kvm_util.h"

ZV_CEPH_TEST_ENVIRONMENT();

namespace {

using zvtest::CephCluster;

// Leaves the user name empty on purpose: the Nova path must hand it on as it is, whereas the
// Cinder path replaces an empty user with "admin".
KvmVmDisk NovaDisk(const std::string& images_type) {
    KvmVmDisk disk;
    disk.is_nova = true;
    disk.nova_backend_info.images_type = images_type;
    disk.nova_backend_info.ceph_config = "[global]\nfsid = f1\n";
    disk.nova_backend_info.ceph_keyring = "[client.nova]\nkey = SECRET\n";
    disk.nova_backend_info.ceph_fsid = "f1";
    disk.nova_backend_info.ceph_username = "";
    return disk;
}

// Relies on is_nova being false in a fresh disk, which makes the lookup read the Cinder half. The
// user has no parameter of its own, as it comes from the rbd_user entry in the keys.
KvmVmDisk CinderDisk(const std::string& driver, const std::vector<KvmVmKeyValueItem>& keys) {
    KvmVmDisk disk;
    disk.cinder_backend_info.volume_driver = driver;
    disk.cinder_backend_info.key_value_list = keys;
    disk.cinder_backend_info.ceph_config = "conf text";
    disk.cinder_backend_info.ceph_keyring = "keyring text";
    disk.cinder_backend_info.ceph_fsid = "f2";
    return disk;
}

TEST(KvmCephConnInfoOfDisk, NovaNeedsExactlyRbd) {
    VmCephConnInfo info;
    ASSERT_EQ(KvmUtil::GetCephConnInfoOfDisk(NovaDisk("rbd"), &info), 0);
    EXPECT_EQ(info.ceph_config, "[global]\nfsid = f1\n");
    EXPECT_EQ(info.ceph_keyring, "[client.nova]\nkey = SECRET\n");
    EXPECT_EQ(info.ceph_fsid, "f1");
    EXPECT_EQ(info.ceph_username, "");  // copied as it is, empty too

    // Wrong case, a trailing space, another type and no type are all refused, so the comparison
    // neither trims nor folds case.
    for (const char* other : {"RBD", "rbd ", "qcow2", ""}) {
        VmCephConnInfo untouched;
        // Filled beforehand, since an empty field could not show whether a refused call had
        // cleared it.
        untouched.ceph_username = "keep";
        EXPECT_EQ(KvmUtil::GetCephConnInfoOfDisk(NovaDisk(other), &untouched), 1) << other;
        EXPECT_EQ(untouched.ceph_username, "keep");
        EXPECT_EQ(untouched.ceph_config, "");
    }
}

// Checks which volume drivers count as Ceph and where the user comes from. The first rbd_user
// entry wins, so "cinder" beats "second"; a missing or empty entry falls back to "admin". Driver
// names must match in full, and a trailing space or a capital C gives 1.
TEST(KvmCephConnInfoOfDisk, CinderDriversAndUser) {
    struct Case {
        std::string driver;
        std::vector<KvmVmKeyValueItem> keys;
        int ret;
        std::string user;
    };
    const std::vector<Case> cases = {
        {"cinder.volume.drivers.rbd.RBDDriver", {}, 0, "admin"},
        {"cinder.volume.drivers.rbd.RBDDriver", {{"rbd_user", "cinder"}, {"rbd_user", "second"}}, 0, "cinder"},
        {"cinder.volume.drivers.rbd.RBDDriver", {{"rbd_user", ""}}, 0, "admin"},
        {"cinder.fh.volume.drivers.rbd.RBDDriver", {{"rbd_pool", "x"}}, 0, "admin"},
        {"cinder.inspur.volume.drivers.inspur.rbd.RBDDriver", {{"rbd_user", "u"}}, 0, "u"},
        {"cinder.volume.drivers.tds.iscsi_driver.SdsISCSIDriver", {}, 1, ""},
        {"cinder.volume.drivers.rbd.RBDDriver ", {}, 1, ""},
        {"Cinder.volume.drivers.rbd.RBDDriver", {}, 1, ""},
    };
    for (const Case& c : cases) {
        VmCephConnInfo info;
        EXPECT_EQ(KvmUtil::GetCephConnInfoOfDisk(CinderDisk(c.driver, c.keys), &info), c.ret) << c.driver;
        EXPECT_EQ(info.ceph_username, c.user) << c.driver;
        if (c.ret == 0) {
            EXPECT_EQ(info.ceph_config, "conf text");
            EXPECT_EQ(info.ceph_keyring, "keyring text");
            EXPECT_EQ(info.ceph_fsid, "f2");
        } else {
            EXPECT_EQ(info.ceph_config, "");
        }
    }
}

struct ProbeResult {
    // No expected code is -1, so output that could not be read never passes for a success or for
    // the failure a test waits for.
    int ret = -1;
    std::string conf;
    std::string keyring;
    std::string user;
};

// Each test gets a sandbox whose /etc/backup_system is a fresh folder.
class KvmCephClientFiles : public ::testing::Test {
protected:
    // Translates a path as the probe sees it into the place where the test can open it, by
    // swapping the leading folder for the sandbox's own. The prefix is cut by length without a
    // comparison, so the path must start with it; the "-" of a failed call is too short and makes
    // substr throw. Callers therefore assert success first.
    std::string HostPath(const std::string& inner) const {
        const std::string prefix = "/etc/backup_system";
        return box_.EtcDir() + inner.substr(prefix.size());
    }
    std::string Folder() const { return box_.EtcDir() + "/lan_free_ceph"; }

    ProbeResult Build(const std::string& fsid, const std::string& user, const std::string& config,
                      const std::string& keyring) {
        // The writer uses a fixed folder under /etc, so it runs as a separate program in the
        // sandbox instead of being called here. The texts travel in files, which lets empty ones,
        // line breaks and zero bytes through unchanged.
        const std::string in = box_.Root() + "/in";
        zvtest::RunShell("mkdir -p " + ZvUtil::ShellQuote(in));
        zvtest::WriteFile(in + "/fsid", fsid);
        zvtest::WriteFile(in + "/user", user);
        zvtest::WriteFile(in + "/config", config);
        zvtest::WriteFile(in + "/keyring", keyring);
        zvtest::CommandResult r =
            box_.Run({std::string(ZV_PROBE_DIR) + "/vm_ceph_files_probe", box_.Root() + "/log", in});
        ProbeResult out;
        std::vector<std::string> lines;
        ZvUtil::SplitStringByPattern(r.out, "\n", lines);
        // The probe exits with 0 even when the call it makes fails, because it prints that result.
        // Another exit code means the probe itself did not run properly.
        EXPECT_EQ(r.exit_code, 0) << r.err;
        // Any other number of lines leaves the result at -1, and the caller's check on it then
        // fails.
        if (lines.size() == 4) {
            out.ret = ZvUtil::StrToNum<int>(lines[0]);
            out.conf = lines[1];
            out.keyring = lines[2];
            out.user = lines[3];
        }
        return out;
    }
    std::string LogText() const { return zvtest::RunShell("cat " + box_.Root() + "/log/ceph_probe/*.log").out; }

    // The mask drops the file type but keeps the set-id and sticky bits along with the
    // permissions, so a comparison with 0600 rules those out too. A path that cannot be examined
    // gives -1, which one test uses to show that the folder does not exist.
    static int ModeOf(const std::string& path) {
        struct stat st;
        return stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
    }

    zvtest::Sandbox box_;
};

// Erasing the spaces first makes "fsid = f1" and "fsid=f1" equal, and both return "f1". Without
// such a line the result is empty, which the caller has to check.
std::string FsidOf(const std::string& conf_text) {
    std::vector<std::string> lines;
    ZvUtil::SplitStringByPattern(conf_text, "\n", lines);
    for (const std::string& line : lines) {
        std::string flat = ZvUtil::EraseSpace(line);
        if (flat.compare(0, 5, "fsid=") == 0) {
            return flat.substr(5);
        }
    }
    return std::string();
}

// "<folder>/<fsid>.<32 hex digits><tail>"
bool NamedByDigest(const std::string& path, const std::string& fsid, const std::string& tail) {
    const std::string head = "/etc/backup_system/lan_free_ceph/" + fsid + ".";
    // The length is compared first, so the parts cannot overlap and exactly 32 characters remain
    // between head and tail for the digit check below.
    if (path.size() != head.size() + 32 + tail.size() || path.compare(0, head.size(), head) != 0 ||
        path.compare(path.size() - tail.size(), tail.size(), tail) != 0) {
        return false;
    }
    return path.substr(head.size(), 32).find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST_F(KvmCephClientFiles, RealClusterAcceptsTheWrittenFiles) {
    ZV_REQUIRE_CEPH();
    CephCluster* cluster = CephCluster::Instance();
    // The cluster's own file names an admin socket, logs and run folders of the cluster's.
    const std::string config = zvtest::ReadFile(cluster->Conf());
    const std::string keyring = zvtest::ReadFile(cluster->Keyring());
    const std::string fsid = FsidOf(config);
    ASSERT_FALSE(fsid.empty());
    // Gives the listing further down a name to find, so that a successful exit alone is not taken
    // as proof that the pool was read.
    ASSERT_EQ(cluster->Rbd({"create", "--size", "1M", CephCluster::Pool() + "/lan_free_probe"}).exit_code, 0);

    ProbeResult r = Build(fsid, CephCluster::Client(), config, keyring);
    ASSERT_EQ(r.ret, 0);
    EXPECT_TRUE(NamedByDigest(r.conf, fsid, ".conf")) << r.conf;
    // The user is part of the keyring's file name but not of the configuration's, so the head
    // expected here is the fsid followed by ".test".
    EXPECT_TRUE(NamedByDigest(r.keyring, fsid + ".test", ".keyring")) << r.keyring;
    EXPECT_EQ(r.user, "test");
    // The configuration file holds what names the cluster and the authentication, nothing else.
    const std::string written = zvtest::ReadFile(HostPath(r.conf));
    // The leading tab and the " = " pin the written form and keep a name from matching inside a
    // longer one.
    for (const char* kept : {"fsid", "mon_host", "auth_client_required"}) {
        EXPECT_NE(written.find(std::string("\t") + kept + " = "), std::string::npos) << kept << "\n" << written;
    }
    for (const char* dropped : {"admin_socket", "log_file", "run_dir", "keyring", "osd_", "mon_data"}) {
        EXPECT_EQ(written.find(dropped), std::string::npos) << dropped << "\n" << written;
    }
    // Unlike the configuration, which is filtered, the keyring must arrive byte for byte.
    EXPECT_EQ(zvtest::ReadFile(HostPath(r.keyring)), keyring);
    EXPECT_EQ(ModeOf(HostPath(r.conf)), 0600);
    EXPECT_EQ(ModeOf(HostPath(r.keyring)), 0600);
    EXPECT_EQ(ModeOf(Folder()), 0700);

    // The tool runs outside the sandbox, hence the translated paths. It gets the configuration,
    // keyring and user only from what the call returned.
    zvtest::CommandResult ls = zvtest::RunArgv(
        {"rbd", "-c", HostPath(r.conf), "--keyring", HostPath(r.keyring), "--id", r.user, "ls", CephCluster::Pool()});
    EXPECT_EQ(ls.exit_code, 0) << ls.err;
    EXPECT_NE(ls.out.find("lan_free_probe"), std::string::npos) << ls.out;

    // The secret of the keyring reaches no log line; the paths do.
    std::string log = LogText();
    EXPECT_NE(log.find("ceph config:" + r.conf), std::string::npos) << log;
    size_t key_at = keyring.find("key = ");
    ASSERT_NE(key_at, std::string::npos);
    // The 6 is the length of "key = ". The rest of that line is taken and trimmed, so "key = AB=="
    // gives "AB==".
    std::string secret = ZvUtil::EraseLineBreakAndSpace(keyring.substr(key_at + 6, keyring.find('\n', key_at) - key_at - 6));
    // A very short secret could turn up in the log by chance; with at least 20 characters, its
    // absence below means something.
    ASSERT_GE(secret.size(), 20u);
    EXPECT_EQ(log.find(secret), std::string::npos);
}

// Files are named by what they hold: another keyring for the same fsid and user never
// rewrites the first one's file, and the same texts again leave the files untouched. A folder
// and files left wider by an earlier install end owner-only.
TEST_F(KvmCephClientFiles, EachTextHasFilesOfItsOwn) {
    // Creates the folder with wider rights beforehand, so the 0700 found later must have been set
    // by the call on an existing folder.
    zvtest::RunShell("mkdir -p " + Folder() + " && chmod 0755 " + Folder());
    // Replacing a file by renaming a new one over it changes the inode number, so an equal number
    // shows that the file was not replaced, which equal content could not.
    auto inode = [](const std::string& path) {
        struct stat st;
        return stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_ino) : -1LL;
    };
    const std::string conf = "[global]\nfsid = fs1\nmon_host = 10.0.0.1\nadmin_socket = /etc/hosts\n";
    ProbeResult first = Build("fs1", "admin", conf, "[client.admin]\n key = first\n");
    ASSERT_EQ(first.ret, 0);
    EXPECT_EQ(ModeOf(Folder()), 0700);
    // admin_socket is gone, and the kept settings come back in the writer's own form, each behind
    // a tab.
    EXPECT_EQ(zvtest::ReadFile(HostPath(first.conf)), "[global]\n\tfsid = fs1\n\tmon_host = 10.0.0.1\n");
    const long long conf_inode = inode(HostPath(first.conf));
    const long long keyring_inode = inode(HostPath(first.keyring));

    // The added log_file line is filtered out before the name is formed, so the configuration
    // keeps its path. The changed keyring text gets a new digest and a second file.
    ProbeResult second = Build("fs1", "admin", conf + "log_file = /etc/shadow\n", "[client.admin]\n key = second\n");
    ASSERT_EQ(second.ret, 0);
    EXPECT_EQ(second.conf, first.conf) << "what the text adds beyond the kept settings names no other file";
    EXPECT_NE(second.keyring, first.keyring);
    EXPECT_EQ(zvtest::ReadFile(HostPath(first.keyring)), "[client.admin]\n key = first\n");
    EXPECT_EQ(zvtest::ReadFile(HostPath(second.keyring)), "[client.admin]\n key = second\n");

    // The same texts again: the same files, not written again.
    ProbeResult again = Build("fs1", "admin", conf, "[client.admin]\n key = first\n");
    ASSERT_EQ(again.ret, 0);
    EXPECT_EQ(again.keyring, first.keyring);
    EXPECT_EQ(inode(HostPath(first.conf)), conf_inode);
    EXPECT_EQ(inode(HostPath(first.keyring)), keyring_inode);
    // A file of the right name left 0644 ends 0600.
    zvtest::RunShell("chmod 0644 " + HostPath(first.keyring));
    // The texts are the same as before, so this shows that the mode is put right even when the
    // content already matches.
    ASSERT_EQ(Build("fs1", "admin", conf, "[client.admin]\n key = first\n").ret, 0);
    EXPECT_EQ(ModeOf(HostPath(first.keyring)), 0600);

    // No keyring text is a keyring of its own, empty: never the one an earlier request left.
    ProbeResult empty = Build("fs1", "admin", conf, "");
    ASSERT_EQ(empty.ret, 0);
    EXPECT_NE(empty.keyring, first.keyring);
    EXPECT_EQ(zvtest::ReadFile(HostPath(empty.keyring)), "");
    EXPECT_EQ(ModeOf(HostPath(empty.keyring)), 0600);
    // No temporary file is left beside the client files.
    EXPECT_EQ(zvtest::RunShell("ls -A " + Folder() + " | grep -c .").out, "4\n");
    // The four files are one configuration and three keyrings: first, second and empty. ls -A also
    // lists names starting with a dot, so a hidden leftover would show in both counts.
    EXPECT_EQ(zvtest::RunShell("ls -A " + Folder() + " | grep -c '^\\.'").out, "0\n");
}

// An empty configuration text ends in code 88. The user is already handed out by then, while both
// paths keep the "-" they started with, so a caller must not take a filled user as a sign of
// success.
TEST_F(KvmCephClientFiles, EmptyConfigurationIsAWriteError) {
    ProbeResult r = Build("fs2", "admin", "", "keyring");
    EXPECT_EQ(r.ret, 88);
    EXPECT_EQ(r.user, "admin");
    EXPECT_EQ(r.conf, "-");
    EXPECT_EQ(r.keyring, "-");
    // The output is empty both for an empty folder and for a missing one, so this says only that
    // no file was left behind.
    EXPECT_EQ(zvtest::RunShell("ls -A " + Folder()).out, "");
    EXPECT_NE(LogText().find("write ceph config file error"), std::string::npos);
}

// Steps to a parent folder, a leading slash and embedded zero bytes are refused in the names that
// become part of a file name. The refusal comes before any effect: code 4, all three outputs
// untouched and no folder created.
TEST_F(KvmCephClientFiles, NamesThatLeaveTheFolderAreRefused) {
    struct Case {
        std::string fsid;
        std::string user;
    };
    // The explicit lengths 3 and 6 keep the zero byte and what follows it; built from the literal
    // alone, the first string would end at "f" and be an ordinary name.
    const std::vector<Case> cases = {
        {"../x", "admin"}, {"fs", "../../passwd"}, {"/abs", "admin"}, {std::string("f\0s", 3), "admin"},
        {"fs", std::string("ad\0min", 6)},
    };
    for (const Case& c : cases) {
        ProbeResult r = Build(c.fsid, c.user, "config", "keyring");
        EXPECT_EQ(r.ret, 4);
        EXPECT_EQ(r.conf, "-");
        EXPECT_EQ(r.keyring, "-");
        EXPECT_EQ(r.user, "-");
        EXPECT_EQ(ModeOf(Folder()), -1) << "the folder was created";
    }
}

}  // namespace
