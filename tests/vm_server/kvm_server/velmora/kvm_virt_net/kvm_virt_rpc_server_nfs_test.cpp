// Requests 31, 32 and 33 against recording stand-ins of the Cinder client, docker, systemctl and
// the init script; the volume service's "restart" really mounts the share (a tmpfs named
// host:path) where Cinder mounts it, in the daemon's mount namespace, and the real umount, run
// through a recorder of its argument vectors, removes it.

#include <gtest/gtest.h>
#include <json/json.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../velmora_test_daemon.h"

namespace {

using rpctest::Ack;
using rpctest::Field;
using velmoratest::Client;
using velmoratest::Daemon;

const char kPassword[] = "p'a$s\"w `d`";
// An RBD back end and an NFS back end of the administrator's beside the service's own.
const char kOriginalConf[] =
    "[DEFAULT]\n"
    "enabled_backends = lvm,nfs10,ceph\n"
    "state_path = /var/lib/cinder\n"
    "# enabled_backends = old\n"
    "[database]\n"
    "connection = mysql+pymysql://cinder:dbsecret@ctl/cinder\n"
    "[lvm]\n"
    "volume_driver = cinder.volume.drivers.lvm.LVMVolumeDriver\n"
    "[ceph]\n"
    "volume_driver = cinder.volume.drivers.rbd.RBDDriver\n"
    "rbd_pool = volumes\n"
    "[nfs10]\n"
    "volume_driver = cinder.volume.drivers.nfs.NfsDriver\n"
    "nfs_shares_config = /etc/cinder/nfs_shares\n";

struct Call {
    std::string tool;
    std::vector<std::string> argv;
    Json::Value env;
    std::string stdin_text;
    std::string Joined() const {
        std::string j = tool;
        for (const std::string& a : argv) {
            j += " " + a;
        }
        return j;
    }
};

std::string CreateBody(const std::string& name, const std::string& host, const std::string& path,
                       const std::string& domain = "", const std::string& region = "") {
    Json::Value v;
    v["storage_pool_name"] = name;
    v["host_ip"] = host;
    v["source_path"] = path;
    v["mount_point"] = "/mnt/unused";
    v["os_domain_name"] = domain;
    v["os_project_name"] = "admin";
    v["os_username"] = "admin";
    v["os_user_domain_name"] = "Default";
    v["os_project_domain_name"] = "Default";
    v["os_password"] = kPassword;
    v["os_identity_api_version"] = "3";
    v["os_auth_url"] = "http://ctl:5000/v3";
    v["os_region_name"] = region;
    Json::FastWriter w;
    std::string text = w.write(v);
    return text + std::string(1, '\0');
}

std::string DeleteBody(const std::string& type, const std::string& host) {
    return Field(type, 1024) + host + std::string(1, '\0');
}

std::string Quoted(const std::string& text) { return "'" + text + "'"; }

// Where Cinder mounts a share: the mount base, then the MD5 of the share as the shares file
// names it (md5sum is the oracle).
std::string CinderMountPoint(const std::string& share, const std::string& base = "/var/lib/cinder/mnt") {
    const std::string sum = zvtest::RunShell("printf %s " + Quoted(share) + " | md5sum").out;
    return base + "/" + sum.substr(0, 32);
}

class VelmoraNfsTest : public ::testing::Test {
protected:
    void SetUp() override {
        tools_ = std::make_unique<zvtest::TempDir>();
        const std::string standin = std::string(ZV_TEST_SUPPORT_DIR) + "/cinder_standin.py";
        for (const char* tool : {"cinder", "cinder-manage", "docker", "systemctl"}) {
            ASSERT_EQ(symlink(standin.c_str(), tools_->File(tool).c_str()), 0);
        }
        state_ = tools_->File("state");
        mkdir(state_.c_str(), 0700);
        setenv("CINDER_STANDIN_DIR", state_.c_str(), 1);
        static const std::string path = std::string(getenv("PATH"));
        setenv("PATH", (tools_->Path() + ":" + path).c_str(), 1);
        daemon_ = std::make_unique<Daemon>();
        const std::string root = daemon_->box.Root();
        for (const char* dir : {"/cinder", "/docker_cinder", "/nfs_src", "/nfs_des", "/.etc_upper/init.d"}) {
            zvtest::RunShell("mkdir -p " + root + dir);
        }
        ASSERT_EQ(symlink(standin.c_str(), (root + "/.etc_upper/init.d/cinder-volume").c_str()), 0);
        // Cinder's default state folder, the test's own inside the sandbox.
        zvtest::RunShell("mkdir -p " + root + "/cinder_state");
        daemon_->box.AddBind(root + "/cinder_state", "/var/lib/cinder");
        const std::string real_umount = access("/usr/bin/umount", X_OK) == 0 ? "/usr/bin/umount" : "/bin/umount";
        ASSERT_TRUE(zvtest::WriteFile(tools_->File("umount"),
                                      "#!/bin/sh\nprintf '%s\\n' \"$*\" >> " + state_ + "/umounts\nexec " +
                                          real_umount + " \"$@\"\n",
                                      0755));
    }
    void TearDown() override { daemon_.reset(); }

    void StartDaemon(bool docker) {
        daemon_->settings.Set("docker_flag", docker ? "1" : "0");
        zvtest::WriteFile(ConfPath(docker), kOriginalConf, 0640);
        ASSERT_TRUE(daemon_->Start()) << daemon_->Err();
        ASSERT_TRUE(client_.Connect(daemon_->port));
    }
    std::string ConfPath(bool docker) const {
        return daemon_->box.Root() + (docker ? "/docker_cinder" : "/cinder") + "/cinder.conf";
    }
    std::string SharesDir(bool docker) const { return docker ? daemon_->box.Root() + "/nfs_src" : daemon_->box.EtcDir(); }
    // The volume service mounts this share when it restarts, where Cinder mounts the share
    // the shares file names (the source, unless given).
    void ShareAppearsOnRestart(const std::string& source, const std::string& written = "") {
        mount_target_ = CinderMountPoint(written.empty() ? source : written);
        zvtest::WriteFile(state_ + "/share", source + "\n" + mount_target_ + "\n");
    }
    // A mount of the daemon's namespace that is not the volume service's.
    void MountInDaemon(const std::string& source, const std::string& target) const {
        ASSERT_EQ(zvtest::RunShell("nsenter -t " + std::to_string(daemon_->pid) +
                                   " -m sh -c 'mkdir -p \"$1\" && mount -t tmpfs -o size=1m \"$0\" \"$1\"' " +
                                   Quoted(source) + " " + Quoted(target))
                      .exit_code,
                  0);
    }
    bool MountedAt(const std::string& source, const std::string& target) const {
        return Mounts().find(source + " " + target + " ") != std::string::npos;
    }
    // The argument vectors umount was run with.
    std::vector<std::string> Umounts() const {
        std::vector<std::string> out;
        std::istringstream in(zvtest::ReadFile(state_ + "/umounts"));
        std::string line;
        while (std::getline(in, line)) {
            out.push_back(line);
        }
        return out;
    }
    bool Exists(const std::string& path) const { return access(path.c_str(), F_OK) == 0; }
    int ModeOf(const std::string& path) const {
        struct stat st = {};
        return stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
    }
    void Rules(const std::string& json) { zvtest::WriteFile(state_ + "/rules.json", json); }
    std::vector<Call> Calls() const {
        std::vector<Call> calls;
        std::istringstream in(zvtest::ReadFile(state_ + "/calls"));
        std::string line;
        while (std::getline(in, line)) {
            Json::Value v;
            Json::Reader reader;
            EXPECT_TRUE(reader.parse(line, v)) << line;
            Call c;
            c.tool = v["tool"].asString();
            for (const auto& a : v["argv"]) {
                c.argv.push_back(a.asString());
            }
            c.env = v["env"];
            c.stdin_text = v["stdin"].asString();
            calls.push_back(c);
        }
        return calls;
    }
    std::vector<std::string> Joined(const std::string& tool) const {
        std::vector<std::string> out;
        for (const Call& c : Calls()) {
            if (c.tool == tool) {
                out.push_back(c.Joined());
            }
        }
        return out;
    }
    // The mount table of the daemon's namespace.
    std::string Mounts() const {
        return zvtest::RunShell("nsenter -t " + std::to_string(daemon_->pid) + " -m cat /proc/mounts").out;
    }
    std::string Conf(bool docker) const { return zvtest::ReadFile(ConfPath(docker)); }
    void ExpectNoPasswordOutsideOpenrc() const {
        for (const Call& c : Calls()) {
            EXPECT_EQ(c.Joined().find("w `d`"), std::string::npos) << "password in an argument vector: " << c.Joined();
        }
        EXPECT_EQ(daemon_->Log().find("w `d`"), std::string::npos) << "password in the log";
        EXPECT_EQ(daemon_->Log().find("dbsecret"), std::string::npos);
    }

    std::unique_ptr<zvtest::TempDir> tools_;
    std::string state_;
    std::string mount_target_;
    std::unique_ptr<Daemon> daemon_;
    Client client_;
};

// The openrc text of the tenant form, quoted for the shell.
const char kTenantOpenrc[] =
    "export OS_NO_CACHE='true';export OS_TENANT_NAME='admin';export OS_USERNAME='admin';"
    "export OS_PASSWORD='p'\\''a$s\"w `d`';export OS_AUTH_URL='http://ctl:5000/v3';export OS_AUTH_STRATEGY='keystone';"
    "export CINDER_ENDPOINT_TYPE='publicURL';export GLANCE_ENDPOINT_TYPE='publicURL';"
    "export KEYSTONE_ENDPOINT_TYPE='publicURL';export NOVA_ENDPOINT_TYPE='publicURL';"
    "export NEUTRON_ENDPOINT_TYPE='publicURL';export PYTHONIOENCODING=UTF-8\n";

TEST_F(VelmoraNfsTest, HostBackEndIsCreatedDescribedAndRemoved) {
    StartDaemon(false);
    ShareAppearsOnRestart("10.0.0.5:/export/vm", "10.0.0.5:/export/vm/");
    Ack ack = client_.Call(31, CreateBody("nfs1", "10.0.0.5", "/export/vm/"));
    ASSERT_TRUE(ack.ok);
    EXPECT_EQ(ack.header.opcode, 31u);
    ASSERT_EQ(ack.header.result, 0) << daemon_->Log();

    const std::string conf = Conf(false);
    EXPECT_NE(conf.find("enabled_backends = lvm,nfs10,ceph,nfs1\n"), std::string::npos) << conf;
    EXPECT_NE(conf.find("[nfs1]\nvolume_driver = cinder.volume.drivers.nfs.NfsDriver\n"
                        "nfs_shares_config = /etc/backup_system/nfs_shares_nfs1\n"
                        "nfs_mount_point_base = $state_path/mnt\nvolume_backend_name = nfs1\n"),
              std::string::npos)
        << conf;
    EXPECT_EQ(zvtest::ReadFile(daemon_->box.EtcDir() + "/nfs_shares_nfs1"), "10.0.0.5:/export/vm/");
    EXPECT_EQ(zvtest::ReadFile(daemon_->box.EtcDir() + "/openrc"), kTenantOpenrc);
    struct stat st = {};
    ASSERT_EQ(stat((daemon_->box.EtcDir() + "/openrc").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(stat((ConfPath(false) + ".bak").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "the copy of cinder.conf holds service passwords";
    EXPECT_EQ(zvtest::ReadFile(ConfPath(false) + ".bak"), kOriginalConf);
    ASSERT_EQ(stat(ConfPath(false).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u) << "rewrites keep the mode";

    std::vector<Call> calls = Calls();
    std::vector<std::string> cinder = Joined("cinder");
    ASSERT_EQ(cinder.size(), 2u);
    EXPECT_EQ(cinder[0], "cinder type-create nfs1");
    EXPECT_EQ(cinder[1], "cinder type-key nfs1 set volume_backend_name=nfs1");
    for (const Call& c : calls) {
        if (c.tool == "cinder") {
            EXPECT_EQ(c.env["OS_PASSWORD"].asString(), kPassword) << "the client gets the password unchanged";
            EXPECT_EQ(c.env["OS_TENANT_NAME"].asString(), "admin");
        }
    }
    EXPECT_EQ(Joined("systemctl"), (std::vector<std::string>{"systemctl restart openstack-cinder-volume.service",
                                                             "systemctl restart cinder-volume.service"}));
    EXPECT_EQ(Joined("cinder-volume").size(), 1u) << "the init script is restarted too";
    ExpectNoPasswordOutsideOpenrc();

    Ack info = client_.Call(32, std::string("node1@nfs1#nfs1") + '\0');
    ASSERT_TRUE(info.ok);
    ASSERT_EQ(info.header.result, 0);
    ASSERT_EQ(info.body.size(), 2048u);
    EXPECT_EQ(std::string(info.body.c_str()), "10.0.0.5");
    EXPECT_EQ(std::string(info.body.c_str() + 1024), "/export/vm/");

    ASSERT_NE(Mounts().find("10.0.0.5:/export/vm " + mount_target_), std::string::npos);
    Ack del = client_.Call(33, DeleteBody("nfs1", "node1@nfs1#nfs1"));
    ASSERT_TRUE(del.ok);
    EXPECT_EQ(del.header.opcode, 33u);
    EXPECT_EQ(del.header.result, 0) << daemon_->Log();
    EXPECT_EQ(Conf(false), kOriginalConf) << "cinder.conf keeps the sections and values it had";
    EXPECT_EQ(Mounts().find("10.0.0.5:/export/vm"), std::string::npos) << "the share is unmounted";
    EXPECT_EQ(Umounts(), (std::vector<std::string>{"-- " + mount_target_}));
    EXPECT_EQ(zvtest::ReadFile(daemon_->box.EtcDir() + "/nfs_shares_nfs1"), "");
    cinder = Joined("cinder");
    ASSERT_EQ(cinder.size(), 3u);
    EXPECT_EQ(cinder[2], "cinder type-delete nfs1");
    EXPECT_EQ(Joined("cinder-manage"),
              (std::vector<std::string>{"cinder-manage service remove cinder-volume node1@nfs1"}));
    ExpectNoPasswordOutsideOpenrc();
}

TEST_F(VelmoraNfsTest, ContainerBackEndRunsItsScriptAttachedThroughStandardInput) {
    StartDaemon(true);
    ShareAppearsOnRestart("nas:/vol/a");
    Ack ack = client_.Call(31, CreateBody("nfs_c", "nas", "/vol/a", "Default", "RegionOne"));
    ASSERT_TRUE(ack.ok);
    ASSERT_EQ(ack.header.result, 0) << daemon_->Log();
    const std::string conf = Conf(true);
    EXPECT_NE(conf.find("nfs_shares_config = " + daemon_->box.Root() + "/nfs_des/nfs_shares_nfs_c\n"), std::string::npos)
        << "cinder.conf names the folder the container reads";
    EXPECT_EQ(zvtest::ReadFile(daemon_->box.Root() + "/nfs_src/nfs_shares_nfs_c"), "nas:/vol/a");
    const std::string openrc = zvtest::ReadFile(daemon_->box.EtcDir() + "/openrc");
    EXPECT_NE(openrc.find("export OS_PROJECT_NAME='admin';export OS_USER_DOMAIN_NAME='Default';"
                          "export OS_PROJECT_DOMAIN_NAME='Default';export OS_IDENTITY_API_VERSION='3';"
                          "export OS_USERNAME='admin';"),
              std::string::npos)
        << openrc;
    EXPECT_NE(openrc.find("export OS_REGION_NAME='RegionOne';export CINDER_ENDPOINT_TYPE"), std::string::npos);
    EXPECT_EQ(openrc.find("OS_TENANT_NAME"), std::string::npos);

    std::vector<std::string> docker = Joined("docker");
    ASSERT_GE(docker.size(), 5u);
    EXPECT_EQ(docker[0], "docker ps --format table {{.Names}}");
    EXPECT_EQ(docker[1], "docker exec -i -u root kolla_cinder_volume_1 bash -s") << "attached, script on stdin";
    EXPECT_EQ(docker[2], "docker stop kolla_cinder_volume_1");
    EXPECT_EQ(docker[3], "docker start kolla_cinder_volume_1");
    EXPECT_EQ(docker[5], "docker exec -u root kolla_cinder_volume_1 cat /proc/mounts");
    for (const Call& c : Calls()) {
        if (c.tool == "cinder") {
            EXPECT_EQ(c.env["OS_PASSWORD"].asString(), kPassword);
        }
    }
    EXPECT_EQ(Joined("cinder"), (std::vector<std::string>{"cinder type-create nfs_c",
                                                          "cinder type-key nfs_c set volume_backend_name=nfs_c"}));
    ExpectNoPasswordOutsideOpenrc();

    Ack del = client_.Call(33, DeleteBody("nfs_c", "ctl@nfs_c#nfs_c"));
    ASSERT_TRUE(del.ok);
    EXPECT_EQ(del.header.result, 0) << daemon_->Log();
    // The share is unmounted where the volume service mounted it: in its container.
    docker = Joined("docker");
    const std::string in_container = "docker exec -u root kolla_cinder_volume_1 umount -- " + mount_target_;
    EXPECT_NE(std::find(docker.begin(), docker.end(), in_container), docker.end());
    EXPECT_EQ(Umounts(), (std::vector<std::string>{"-- " + mount_target_}));
    EXPECT_FALSE(MountedAt("nas:/vol/a", mount_target_));
    EXPECT_EQ(Joined("cinder-manage"),
              (std::vector<std::string>{"cinder-manage service remove cinder-volume ctl@nfs_c"}));
    EXPECT_EQ(Conf(true).find("nfs_c"), std::string::npos);
    ExpectNoPasswordOutsideOpenrc();
}

TEST_F(VelmoraNfsTest, BackEndListsAreEditedByExactItems) {
    StartDaemon(false);
    ShareAppearsOnRestart("h:/e");
    // nfs1 beside nfs10: added, not taken for present.
    ASSERT_EQ(client_.Call(31, CreateBody("nfs1", "h", "/e")).header.result, 0);
    EXPECT_NE(Conf(false).find("enabled_backends = lvm,nfs10,ceph,nfs1\n"), std::string::npos);
    // A second request changes neither the copy nor the list.
    ASSERT_EQ(client_.Call(31, CreateBody("nfs1", "h", "/e")).header.result, 0);
    EXPECT_NE(Conf(false).find("enabled_backends = lvm,nfs10,ceph,nfs1\n"), std::string::npos);
    EXPECT_EQ(zvtest::ReadFile(ConfPath(false) + ".bak"), kOriginalConf);

    // Removal takes the item wherever it stands.
    zvtest::WriteFile(ConfPath(false), "[DEFAULT]\nenabled_backends=nfs1,lvm\n[nfs1]\n"
                                       "volume_driver=cinder.volume.drivers.nfs.NfsDriver\n"
                                       "nfs_shares_config=/etc/backup_system/nfs_shares_nfs1\n");
    ASSERT_EQ(client_.Call(33, DeleteBody("nfs1", "c@nfs1#nfs1")).header.result, 0) << daemon_->Log();
    EXPECT_EQ(Conf(false), "[DEFAULT]\nenabled_backends = lvm\n");

    // An empty list becomes the name alone.
    zvtest::WriteFile(ConfPath(false), "[DEFAULT]\nenabled_backends=\n");
    ASSERT_EQ(client_.Call(31, CreateBody("nfs2", "h", "/e")).header.result, 0);
    EXPECT_NE(Conf(false).find("enabled_backends = nfs2\n"), std::string::npos) << Conf(false);
}

// The removal of this service's back end deletes only the volume type it made for it, which
// carries the back end's name: another type is refused before anything changes.
TEST_F(VelmoraNfsTest, ARemovalDeletesOnlyTheBackEndsOwnVolumeType) {
    StartDaemon(false);
    ShareAppearsOnRestart("10.0.0.5:/export/vm");
    ASSERT_EQ(client_.Call(31, CreateBody("nfs1", "10.0.0.5", "/export/vm")).header.result, 0) << daemon_->Log();
    const std::string conf = Conf(false);
    const size_t calls = Calls().size();
    for (const char* type : {"ceph", "nfs10", "NFS1", "nfs1 ", "nfs"}) {
        SCOPED_TRACE(type);
        EXPECT_EQ(client_.Call(33, DeleteBody(type, "node1@nfs1#nfs1")).header.result, 4);
        EXPECT_EQ(Conf(false), conf);
        EXPECT_EQ(Calls().size(), calls) << "no tool ran";
        EXPECT_EQ(zvtest::ReadFile(daemon_->box.EtcDir() + "/nfs_shares_nfs1"), "10.0.0.5:/export/vm");
        EXPECT_NE(Mounts().find("10.0.0.5:/export/vm " + mount_target_), std::string::npos);
    }
    EXPECT_EQ(client_.Call(33, DeleteBody("nfs1", "node1@nfs1#nfs1")).header.result, 0) << daemon_->Log();
    EXPECT_EQ(Conf(false), kOriginalConf);
    EXPECT_EQ(Joined("cinder").back(), "cinder type-delete nfs1");
}

TEST_F(VelmoraNfsTest, RefusalsChangeNothing) {
    StartDaemon(false);
    struct Case {
        int opcode;
        std::string body;
        int code;
    };
    std::string not_text = CreateBody("n", "h", "/e");
    not_text.replace(not_text.find("\"h\""), 3, "[\"h\"]");
    std::string no_mount_point = CreateBody("n", "h", "/e");
    no_mount_point.replace(no_mount_point.find("\"mount_point\""), 13, "\"mount_pt\"");
    const Case cases[] = {
        {31, "", 4},
        {31, std::string("not json") + '\0', 25},
        {31, no_mount_point, 28},
        {31, not_text, 119},
        {31, CreateBody("DEFAULT", "h", "/e"), 4},
        {31, CreateBody("..", "h", "/e"), 4},
        {31, CreateBody("a]b", "h", "/e"), 4},
        {31, CreateBody("nfs x", "h", "/e"), 4},
        {31, CreateBody("x/y", "h", "/e"), 4},
        {31, CreateBody("n", "h\n", "/e"), 4},
        {31, CreateBody("ceph", "h", "/e"), 4},   // another driver's back end
        {31, CreateBody("nfs10", "h", "/e"), 4},  // an NFS back end the administrator made
        {31, CreateBody("n", "h", "/e\tx"), 4},
        {31, CreateBody("n", "h", "/e\\040x"), 4},
        {31, CreateBody("n", "h x", "/e"), 4},
        {31, CreateBody("n", "#h", "/e"), 4},
        {33, "", 4},
        {33, DeleteBody("t", "c@nfs10#p"), 4},
        {33, DeleteBody("t", "c@ceph#p"), 4},
        {33, DeleteBody("t", "c@nfs10"), 4},
        {33, DeleteBody("", "c@nfs10#p"), 4},
        {33, DeleteBody("t", "c@DEFAULT#p"), 4},
        {33, DeleteBody("t", "c@lvm#p"), 4},
        {33, DeleteBody("t", "c@database#p"), 4},
        {33, DeleteBody("t", "c@..#p"), 4},
        {33, DeleteBody("t", "c@missing#p"), 4},
        {33, std::string(100, 'x'), 4},
    };
    for (const Case& c : cases) {
        Ack ack = client_.Call(c.opcode, c.body);
        ASSERT_TRUE(ack.ok) << c.body;
        EXPECT_EQ(ack.header.result, c.code) << c.body;
        EXPECT_EQ(Conf(false), kOriginalConf) << c.body;
    }
    EXPECT_TRUE(Calls().empty()) << "no tool ran";
    EXPECT_FALSE(Exists(daemon_->box.EtcDir() + "/openrc"));
    EXPECT_FALSE(Exists(ConfPath(false) + ".bak"));
    for (const char* name : {"n", "ceph", "nfs10"}) {
        EXPECT_FALSE(Exists(daemon_->box.EtcDir() + "/nfs_shares_" + name)) << name;
    }
}

// A back-end name or a service host that a Cinder tool would read as an option is refused
// before anything changes, also for a back end of this service.
TEST_F(VelmoraNfsTest, NamesAToolWouldReadAsOptionsAreRefused) {
    StartDaemon(false);
    for (const char* name : {"-n", "--help", "-"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(client_.Call(31, CreateBody(name, "h", "/e")).header.result, 4);
        EXPECT_EQ(Conf(false), kOriginalConf);
        EXPECT_FALSE(Exists(daemon_->box.EtcDir() + "/nfs_shares_" + name));
    }
    const std::string own =
        "[DEFAULT]\nenabled_backends=nfs1,lvm\n[nfs1]\nvolume_driver=cinder.volume.drivers.nfs.NfsDriver\n"
        "nfs_shares_config=/etc/backup_system/nfs_shares_nfs1\n";
    zvtest::WriteFile(ConfPath(false), own);
    zvtest::WriteFile(daemon_->box.EtcDir() + "/nfs_shares_nfs1", "h:/e");
    for (const char* host : {"-c@nfs1#nfs1", "--help@nfs1#nfs1"}) {
        SCOPED_TRACE(host);
        EXPECT_EQ(client_.Call(33, DeleteBody("nfs1", host)).header.result, 4);
        EXPECT_EQ(Conf(false), own);
        EXPECT_EQ(zvtest::ReadFile(daemon_->box.EtcDir() + "/nfs_shares_nfs1"), "h:/e");
    }
    EXPECT_TRUE(Calls().empty()) << "no tool ran";
    EXPECT_FALSE(Exists(daemon_->box.EtcDir() + "/openrc"));
}

// The share starts with its host, and the volume service hands the share to mount: a host
// that mount would read as an option is refused before anything changes.
TEST_F(VelmoraNfsTest, AShareHostAMountWouldReadAsAnOptionIsRefused) {
    StartDaemon(false);
    for (const char* host : {"-oremount", "--bind"}) {
        SCOPED_TRACE(host);
        EXPECT_EQ(client_.Call(31, CreateBody("nfs1", host, "/e")).header.result, 4);
        EXPECT_EQ(Conf(false), kOriginalConf);
        EXPECT_FALSE(Exists(daemon_->box.EtcDir() + "/nfs_shares_nfs1"));
    }
    EXPECT_TRUE(Calls().empty()) << "no tool ran";
    EXPECT_FALSE(Exists(daemon_->box.EtcDir() + "/openrc"));
}

TEST_F(VelmoraNfsTest, AFailedRequestLeavesTheHostAsItWas) {
    StartDaemon(false);
    ShareAppearsOnRestart("h:/e");
    const std::string openrc = daemon_->box.EtcDir() + "/openrc";
    const std::string shares = daemon_->box.EtcDir() + "/nfs_shares_nfs1";
    const std::string old_openrc = "export OS_PASSWORD='older';\n";
    // An earlier install's openrc, readable by everyone.
    zvtest::WriteFile(openrc, old_openrc, 0644);
    struct Case {
        const char* name;
        std::function<void()> fault;
        int code;
        bool type_made;  // the type this request made is deleted again
    };
    const Case cases[] = {
        {"type not created", [this] { Rules(R"([{"has": "cinder type-create", "rc": 1}])"); }, 550, false},
        {"type key not set", [this] { Rules(R"([{"has": "cinder type-key", "rc": 1}])"); }, 550, true},
        {"shares file not written", [&] { symlink((state_ + "/missing/nfs_shares").c_str(), shares.c_str()); }, 86,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        unlink((state_ + "/calls").c_str());
        c.fault();
        EXPECT_EQ(client_.Call(31, CreateBody("nfs1", "h", "/e")).header.result, c.code) << daemon_->Log();
        EXPECT_EQ(Conf(false), kOriginalConf);
        EXPECT_EQ(ModeOf(ConfPath(false)), 0640);
        EXPECT_FALSE(Exists(ConfPath(false) + ".bak"));
        EXPECT_EQ(zvtest::ReadFile(openrc), old_openrc);
        EXPECT_EQ(ModeOf(openrc), 0600) << "a secret file ends owner-only";
        const std::vector<std::string> cinder = Joined("cinder");
        EXPECT_EQ(!cinder.empty() && cinder.back() == "cinder type-delete nfs1", c.type_made);
        EXPECT_TRUE(Joined("systemctl").empty()) << "nothing was restarted";
        EXPECT_EQ(Mounts().find("h:/e"), std::string::npos);
        EXPECT_FALSE(Exists(shares));
        unlink(shares.c_str());
        Rules("[]");
    }

    // A removal whose Cinder step fails gives cinder.conf back byte for byte.
    ASSERT_EQ(client_.Call(31, CreateBody("nfs1", "h", "/e")).header.result, 0) << daemon_->Log();
    const std::string created = Conf(false);
    Rules(R"([{"has": "cinder type-delete", "rc": 1}])");
    EXPECT_EQ(client_.Call(33, DeleteBody("nfs1", "c@nfs1#nfs1")).header.result, 550);
    EXPECT_EQ(Conf(false), created);
    EXPECT_EQ(zvtest::ReadFile(shares), "h:/e");
    EXPECT_NE(Mounts().find("h:/e"), std::string::npos) << "the share stays while its back end does";
    Rules("[]");
    EXPECT_EQ(client_.Call(33, DeleteBody("nfs1", "c@nfs1#nfs1")).header.result, 0) << daemon_->Log();
    EXPECT_EQ(Conf(false), kOriginalConf);
    ExpectNoPasswordOutsideOpenrc();
}

TEST_F(VelmoraNfsTest, ContainerFailuresAreAnswered) {
    StartDaemon(true);
    zvtest::WriteFile(state_ + "/no_container", "");
    EXPECT_EQ(client_.Call(31, CreateBody("nfs1", "h", "/e")).header.result, 550);
    unlink((state_ + "/no_container").c_str());
    Rules(R"([{"has": "bash -s", "rc": 3}])");
    EXPECT_EQ(client_.Call(31, CreateBody("nfs1", "h", "/e")).header.result, 550)
        << "the script's exit status is judged";
    EXPECT_TRUE(Joined("cinder").empty());
}

TEST_F(VelmoraNfsTest, ServerInfoSplitsTheShare) {
    StartDaemon(false);
    zvtest::WriteFile(ConfPath(false), "[p1]\nnfs_shares_config=/somewhere/else/nfs_shares_p1\n[p2]\nvolume_driver=x\n");
    zvtest::WriteFile(daemon_->box.EtcDir() + "/nfs_shares_p1", "fd00::5:/x\r\n");
    struct Case {
        std::string host;
        int code;
        std::string server;
        std::string path;
    };
    const Case cases[] = {
        {"n@b#p1", 0, "fd00", ":5:/x"},
        {"n@b", 0, "", ""},
        {"n#p1", 0, "", ""},
        {"n@b#p2", 1, "", ""},
        {"n@b#missing", 1, "", ""},
    };
    for (const Case& c : cases) {
        Ack ack = client_.Call(32, c.host + '\0');
        ASSERT_TRUE(ack.ok);
        EXPECT_EQ(ack.header.result, c.code) << c.host;
        if (c.code == 0) {
            ASSERT_EQ(ack.body.size(), 2048u);
            EXPECT_EQ(std::string(ack.body.c_str()), c.server) << c.host;
            EXPECT_EQ(std::string(ack.body.c_str() + 1024), c.path) << c.host;
        }
    }
    EXPECT_EQ(client_.Call(32, "").header.result, 4);
}

TEST_F(VelmoraNfsTest, ABusyShareIsNotReportedRemoved) {
    StartDaemon(false);
    ShareAppearsOnRestart("h:/busy");
    zvtest::WriteFile(state_ + "/busy", "");
    ASSERT_EQ(client_.Call(31, CreateBody("nfs1", "h", "/busy")).header.result, 0);
    EXPECT_EQ(client_.Call(33, DeleteBody("nfs1", "c@nfs1#nfs1")).header.result, 1);
    EXPECT_NE(Mounts().find("h:/busy"), std::string::npos);
    zvtest::RunShell("nsenter -t " + std::to_string(daemon_->pid) + " -m sh -c 'fuser -km " + mount_target_ +
                     "; umount " + mount_target_ + "' >/dev/null 2>&1");
}

// An administrator's own mount of the back end's share (say at /mnt/backup) is not the back
// end's: the removal takes away only the mount Cinder made, and the other one fails nothing.
TEST_F(VelmoraNfsTest, AMountOfTheShareElsewhereIsLeftAlone) {
    StartDaemon(false);
    ShareAppearsOnRestart("10.0.0.5:/export/vm");
    ASSERT_EQ(client_.Call(31, CreateBody("nfs1", "10.0.0.5", "/export/vm")).header.result, 0) << daemon_->Log();
    const std::string own = mount_target_;
    const std::string admins = daemon_->box.Root() + "/mnt/backup";
    MountInDaemon("10.0.0.5:/export/vm", admins);
    ASSERT_TRUE(MountedAt("10.0.0.5:/export/vm", own)) << Mounts();
    EXPECT_EQ(client_.Call(33, DeleteBody("nfs1", "node1@nfs1#nfs1")).header.result, 0) << daemon_->Log();
    EXPECT_FALSE(MountedAt("10.0.0.5:/export/vm", own));
    EXPECT_TRUE(MountedAt("10.0.0.5:/export/vm", admins)) << "the administrator's mount stays";
    EXPECT_EQ(Umounts(), (std::vector<std::string>{"-- " + own}));
    EXPECT_EQ(Conf(false), kOriginalConf);
}

// The back end's mount point is Cinder's: its mount base (the section's, else $state_path/mnt,
// state_path of [DEFAULT], else Cinder's default) and the share's digest. A base that names no
// whole absolute path refuses the removal before anything changes.
TEST_F(VelmoraNfsTest, TheBackEndsMountPointFollowsCinderConf) {
    StartDaemon(false);
    const std::string root = daemon_->box.Root();
    const std::string shares = daemon_->box.EtcDir() + "/nfs_shares_nfs1";
    const std::string admins = root + "/mnt/admin";
    struct Case {
        const char* name;
        std::string state_path;  // empty: no such key
        std::string base;        // the section's nfs_mount_point_base; empty: no such key
        std::string point_base;  // where the back end's mount is; empty: refused
        bool own_mounted;
    };
    const Case cases[] = {
        {"default state folder", "", "", "/var/lib/cinder/mnt", true},
        {"nothing of the back end mounted", "", "", "/var/lib/cinder/mnt", false},
        {"state_path of cinder.conf", root + "/sp", "", root + "/sp/mnt", true},
        {"the written base, a trailing slash", root + "/sp/", "$state_path/mnt", root + "/sp/mnt", true},
        {"a braced reference", root + "/sp", "${state_path}/nfs", root + "/sp/nfs", true},
        {"an absolute base", "relative", root + "/b/./c", root + "/b/c", true},
        {"a relative state_path", "var/lib/cinder", "", "", false},
        {"a parent step", root + "/sp/../x", "", "", false},
        {"another reference", "$pybasedir/state", "", "", false},
        {"a relative base", "", "mnt", "", false},
        {"a parent step in the base", "", "$state_path/../mnt", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string state_line = c.state_path.empty() ? "" : "state_path = " + c.state_path + "\n";
        const std::string conf = "[DEFAULT]\nenabled_backends = lvm,nfs1\n" + state_line +
                                 "[nfs1]\nvolume_driver = cinder.volume.drivers.nfs.NfsDriver\n"
                                 "nfs_shares_config = /etc/backup_system/nfs_shares_nfs1\n" +
                                 (c.base.empty() ? "" : "nfs_mount_point_base = " + c.base + "\n");
        zvtest::WriteFile(ConfPath(false), conf);
        zvtest::WriteFile(shares, "h:/e");
        unlink((state_ + "/calls").c_str());
        unlink((state_ + "/umounts").c_str());
        const std::string own = c.point_base.empty() ? "" : CinderMountPoint("h:/e", c.point_base);
        if (c.own_mounted) {
            MountInDaemon("h:/e", own);
        }
        MountInDaemon("h:/e", admins);

        const int code = client_.Call(33, DeleteBody("nfs1", "c@nfs1#nfs1")).header.result;
        if (own.empty()) {
            EXPECT_EQ(code, 4) << daemon_->Log();
            EXPECT_EQ(Conf(false), conf);
            EXPECT_EQ(zvtest::ReadFile(shares), "h:/e");
            EXPECT_TRUE(Calls().empty()) << "no tool ran";
        } else {
            EXPECT_EQ(code, 0) << daemon_->Log();
            EXPECT_EQ(Conf(false), "[DEFAULT]\nenabled_backends = lvm\n" + state_line);
            EXPECT_FALSE(MountedAt("h:/e", own)) << Mounts();
            EXPECT_EQ(Umounts(), c.own_mounted ? std::vector<std::string>{"-- " + own} : std::vector<std::string>{});
        }
        EXPECT_TRUE(MountedAt("h:/e", admins)) << "the administrator's mount stays";
        zvtest::RunShell("nsenter -t " + std::to_string(daemon_->pid) + " -m sh -c 'umount " + admins +
                         "; umount " + (own.empty() ? admins : own) + "' >/dev/null 2>&1");
    }
    EXPECT_NE(daemon_->Log().find("nfs mount point base of cinder config is not a whole absolute path"),
              std::string::npos);
}

TEST_F(VelmoraNfsTest, TwoCreationsAtOnceKeepWhatSucceededAndGiveBackWhatFailed) {
    StartDaemon(false);
    ShareAppearsOnRestart("h:/a");  // the share of nfsb never mounts
    Client second;
    ASSERT_TRUE(second.Connect(daemon_->port));
    ASSERT_TRUE(client_.Send(31, CreateBody("nfsa", "h", "/a")));
    ASSERT_TRUE(second.Send(31, CreateBody("nfsb", "h", "/b")));
    // The checks take 35 s, longer than the client waits for one answer.
    std::this_thread::sleep_for(std::chrono::seconds(25));
    Ack a = client_.peer.ReadAck();
    Ack b = second.peer.ReadAck();
    ASSERT_TRUE(a.ok && b.ok);
    EXPECT_EQ(a.header.result, 0) << daemon_->Log();
    EXPECT_EQ(b.header.result, 1) << "a share never mounted answers 1 after the seventh check";
    const std::string conf = Conf(false);
    EXPECT_NE(conf.find("enabled_backends = lvm,nfs10,ceph,nfsa\n"), std::string::npos) << conf;
    EXPECT_NE(conf.find("[nfsa]"), std::string::npos);
    EXPECT_EQ(conf.find("nfsb"), std::string::npos) << "the failed creation is given back, the other kept";
    EXPECT_TRUE(Exists(daemon_->box.EtcDir() + "/nfs_shares_nfsa"));
    EXPECT_FALSE(Exists(daemon_->box.EtcDir() + "/nfs_shares_nfsb"));
    EXPECT_NE(daemon_->Log().find("mount nfs fail, nfs_shared_path: h:/b, result:"), std::string::npos);
    const std::vector<std::string> cinder = Joined("cinder");
    EXPECT_NE(std::find(cinder.begin(), cinder.end(), "cinder type-delete nfsb"), cinder.end());
}

// Two creations of one back end: the first has made its edits and waits for a share that never
// mounts when the second arrives with a share that does. The first's undo never takes away what
// the second made: the second runs once the first is over, and its back end is what stays.
TEST_F(VelmoraNfsTest, TwoCreationsOfOneBackendDoNotUndoEachOther) {
    StartDaemon(false);
    ShareAppearsOnRestart("h:/b");
    ASSERT_TRUE(client_.Send(31, CreateBody("nfs1", "h", "/a")));
    ASSERT_TRUE(rpctest::WaitFor([&] { return Conf(false).find("[nfs1]") != std::string::npos; }, 60000));
    Client second;
    ASSERT_TRUE(second.Connect(daemon_->port));
    ASSERT_TRUE(second.Send(31, CreateBody("nfs1", "h", "/b")));
    // The first answers after its seven checks, longer than the client waits for one answer.
    std::this_thread::sleep_for(std::chrono::seconds(25));
    Ack a = client_.peer.ReadAck();
    ASSERT_TRUE(a.ok);
    EXPECT_EQ(a.header.result, 1) << "h:/a never mounts";
    Ack b = second.peer.ReadAck();
    ASSERT_TRUE(b.ok);
    EXPECT_EQ(b.header.result, 0) << daemon_->Log();
    const std::string conf = Conf(false);
    EXPECT_NE(conf.find("enabled_backends = lvm,nfs10,ceph,nfs1\n"), std::string::npos) << conf;
    EXPECT_NE(conf.find("[nfs1]"), std::string::npos) << conf;
    EXPECT_EQ(zvtest::ReadFile(daemon_->box.EtcDir() + "/nfs_shares_nfs1"), "h:/b");
    const std::vector<std::string> cinder = Joined("cinder");
    ASSERT_FALSE(cinder.empty());
    EXPECT_EQ(cinder.back(), "cinder type-key nfs1 set volume_backend_name=nfs1") << "the type stays";
}

TEST_F(VelmoraNfsTest, BlanksInAnExportedPathStayPartOfTheShare) {
    StartDaemon(false);
    ShareAppearsOnRestart("10.0.0.5:/export/two words", "10.0.0.5:/export/two words/");
    ASSERT_EQ(client_.Call(31, CreateBody("nfs1", "10.0.0.5", "/export/two words/")).header.result, 0)
        << daemon_->Log();
    // One share and no mount options, in the form Cinder reads a blank back.
    EXPECT_EQ(zvtest::ReadFile(daemon_->box.EtcDir() + "/nfs_shares_nfs1"), "10.0.0.5:/export/two\\040words/");
    Ack info = client_.Call(32, std::string("node1@nfs1#nfs1") + '\0');
    ASSERT_EQ(info.header.result, 0);
    ASSERT_EQ(info.body.size(), 2048u);
    EXPECT_EQ(std::string(info.body.c_str() + 1024), "/export/two words/");

    // The removal sees the share exactly: free, it goes; busy, it is reported.
    ASSERT_NE(Mounts().find("10.0.0.5:/export/two\\040words " + mount_target_), std::string::npos) << Mounts();
    EXPECT_EQ(client_.Call(33, DeleteBody("nfs1", "c@nfs1#nfs1")).header.result, 0) << daemon_->Log();
    EXPECT_EQ(Mounts().find("10.0.0.5:/export/two"), std::string::npos);

    ShareAppearsOnRestart("10.0.0.5:/export/busy words");
    zvtest::WriteFile(state_ + "/busy", "");
    ASSERT_EQ(client_.Call(31, CreateBody("nfs2", "10.0.0.5", "/export/busy words")).header.result, 0);
    EXPECT_EQ(client_.Call(33, DeleteBody("nfs2", "c@nfs2#nfs2")).header.result, 1) << daemon_->Log();
    EXPECT_NE(Mounts().find("10.0.0.5:/export/busy\\040words"), std::string::npos);
    zvtest::RunShell("nsenter -t " + std::to_string(daemon_->pid) + " -m sh -c 'fuser -km " + mount_target_ +
                     "; umount " + mount_target_ + "' >/dev/null 2>&1");
}

TEST_F(VelmoraNfsTest, AnUmountThatHangsIsAnsweredAndFreesTheConnection) {
    // An umount stuck on a dead server, as the kernel would keep it.
    const std::string hung = tools_->File("umount");
    ASSERT_TRUE(zvtest::WriteFile(hung, "#!/bin/sh\necho $$ > " + state_ + "/umount.pid\ntrap '' TERM\nexec sleep 1000\n",
                                  0755));
    StartDaemon(false);
    ShareAppearsOnRestart("h:/dead");
    ASSERT_EQ(client_.Call(31, CreateBody("nfs1", "h", "/dead")).header.result, 0) << daemon_->Log();
    ASSERT_TRUE(client_.Send(33, DeleteBody("nfs1", "c@nfs1#nfs1")));
    // 5 s after the restart, then the umount's 30 s: longer than the client waits for one answer.
    std::this_thread::sleep_for(std::chrono::seconds(20));
    Ack del = client_.peer.ReadAck();
    ASSERT_TRUE(del.ok);
    EXPECT_EQ(del.header.result, 3267) << daemon_->Log();
    EXPECT_NE(daemon_->Log().find("excute umount nfs string error, command_str: umount -- '" + mount_target_ + "'"),
              std::string::npos)
        << daemon_->Log();
    // The connection's thread serves the next request, and the stuck tool was killed.
    Ack info = client_.Call(32, std::string("node1@nfs1") + '\0');
    ASSERT_TRUE(info.ok);
    EXPECT_EQ(info.header.result, 0);
    const std::string umount_pid = zvtest::ReadFile(state_ + "/umount.pid");
    bool gone = false;
    for (int i = 0; i < 50 && !gone; ++i) {
        // Killed: gone, or a zombie left to whoever reaps this machine's orphans.
        gone = zvtest::RunShell("st=$(awk '/^State:/{print $2}' /proc/" + umount_pid.substr(0, umount_pid.find('\n')) +
                                "/status 2>/dev/null); [ -z \"$st\" ] || [ \"$st\" = Z ]")
                   .exit_code == 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(gone);
}

}  // namespace
