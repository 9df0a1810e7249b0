// OpenStack back-end discovery against the real service: nova.conf and cinder.conf written as
// OpenStack documents them, Ceph files of the test's single-node cluster, a real sshd node for
// a remote Nova back end. The answers are read back as the disk service reads them and their
// Ceph material must reach the cluster.

#include <gtest/gtest.h>
#include <json/json.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "../velmora_node_peer.h"
#include "../velmora_test_daemon.h"
#include "support/zv_ceph_cluster.h"
#include "zv_common/zv_wire.h"
#include "zv_module/vm/vm_kvm_util.h"

ZV_CEPH_TEST_ENVIRONMENT();

namespace {

using rpctest::Ack;
using velmoratest::Client;
using velmoratest::Daemon;
using zvtest::ReadFile;
using zvtest::WriteFile;

Json::Value Parse(const std::string& text) {
    Json::Value root;
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &root, &errors)) << text;
    return root;
}

// The answer text without its NUL, read back inside a back-end document as the disk service
// reads it.
KvmBackendConnInfo ReadBack(const std::string& body, bool nova) {
    EXPECT_FALSE(body.empty());
    std::string text = body.substr(0, body.size() - 1);
    EXPECT_EQ('\n', text.back());
    const std::string empty_nova =
        "{\"images_type\":\"\",\"key_value_list\":null,\"ceph_config\":\"\",\"ceph_keyring\":\"\",\"ceph_fsid\":\"\","
        "\"ceph_username\":\"\",\"backend_name\":\"\"}";
    const std::string empty_cinder =
        "{\"backend_name\":\"\",\"volume_driver\":\"\",\"volume_backend_name\":\"\",\"key_value_list\":null,"
        "\"ceph_config\":\"\",\"ceph_keyring\":\"\",\"ceph_fsid\":\"\"}";
    std::string doc = std::string("{\"is_nova\":\"") + (nova ? "1" : "0") + "\",\"nova_backend_info\":" +
                      (nova ? text : empty_nova) + ",\"cinder_backend_info\":" + (nova ? empty_cinder : text) + "}";
    KvmBackendConnInfo info;
    EXPECT_EQ(0, KvmUtil::ParseBackendConnParamsJsongString(doc, &info)) << doc;
    return info;
}

std::string Keys(const std::vector<KvmVmKeyValueItem>& list) {
    std::string out;
    for (const auto& kv : list) {
        out += kv.key + "=" + kv.value + ";";
    }
    return out;
}

std::vector<std::string> Names(const std::string& body) {
    std::vector<std::string> names;
    if (body.size() < 5) {
        return names;
    }
    uint32_t count = zv_wire::GetU32(body.data());
    for (uint32_t i = 0; i < count && 4 + (i + 1) * 1024 <= body.size(); ++i) {
        names.push_back(std::string(body.data() + 4 + i * 1024));
    }
    return names;
}

class OpenstackTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* d : {"/nova", "/cinder", "/ceph", "/standin"}) {
            mkdir((daemon_.box.Root() + d).c_str(), 0755);
        }
        daemon_.box.AddBind(velmoratest::DockerStandIn(), "/usr/local/bin/docker");
        setenv("ZV_STANDIN_DIR", (daemon_.box.Root() + "/standin").c_str(), 1);
        WriteFile(daemon_.box.Root() + "/standin/docker.containers", "kolla_nova_compute\nkolla_cinder_volume\n");
    }
    void Restart(bool docker) {
        daemon_.Stop();
        daemon_.settings.Set("docker_flag", docker ? "1" : "0");
        ASSERT_TRUE(daemon_.Start()) << daemon_.Err();
    }
    Ack Call(int opcode, const std::string& body = "") {
        Client client;
        EXPECT_TRUE(client.Connect(daemon_.port));
        // An answer that runs ssh and scp on a node takes tens of seconds on a loaded machine.
        struct timeval tv = {180, 0};
        setsockopt(client.peer.Fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        return client.Call(opcode, body);
    }
    std::string Dir(const std::string& name) const { return daemon_.box.Root() + "/" + name; }

    // A compute node over a real sshd that this host's daemon reaches with the node's key, its
    // host key known; `files` is where both look for their configuration files.
    void StartNode(velmoratest::NodePeer* node, const std::string& files) {
        std::string why;
        ASSERT_TRUE(node->Start(daemon_.InstallPath(), files, &why)) << why;
        mkdir((daemon_.box.Root() + "/ssh").c_str(), 0700);
        WriteFile(Dir("ssh/id_rsa"), ReadFile(node->Sshd().PrivateKey()), 0600);
        WriteFile(Dir("ssh/id_rsa.pub"), ReadFile(node->Sshd().PublicKey()));
        daemon_.box.AddBind(Dir("ssh"), "/root/.ssh");
        daemon_.settings.Set("known_hosts_file", node->Sshd().KnownHosts());
        daemon_.settings.Set("nova_config_dir", files);
    }

    // The cluster's files under the names the service looks for.
    void PlaceCephFiles() {
        zvtest::CephCluster* c = zvtest::CephCluster::Instance();
        WriteFile(Dir("ceph/ceph.conf"), ReadFile(c->Conf()));
        WriteFile(Dir("ceph/ceph.client.test.keyring"), ReadFile(c->Keyring()), 0600);
        WriteFile(Dir("ceph/ceph2.conf"), ReadFile(c->Conf()));
        WriteFile(Dir("ceph/ceph2.client.admin.keyring"), ReadFile(c->AdminKeyring()), 0600);
    }

    // rbd reaches the cluster with nothing but what an answer carried.
    void ExpectRbdReaches(const std::string& config, const std::string& keyring, const std::string& user) {
        WriteFile(Dir("answer.conf"), config);
        WriteFile(Dir("answer.keyring"), keyring, 0600);
        zvtest::CommandResult r = zvtest::RunArgv({"timeout", "60", "rbd", "-c", Dir("answer.conf"), "--keyring",
                                                   Dir("answer.keyring"), "--id", user, "ls", "rbd"});
        EXPECT_EQ(0, r.exit_code) << r.err;
    }

    Daemon daemon_;
};

TEST_F(OpenstackTest, ControllerAddressesComeFromTheLastRabbitHostsLineWithoutPorts) {
    Restart(false);
    struct Case {
        std::string conf;
        std::vector<std::string> hosts;
    };
    const Case cases[] = {
        {"[DEFAULT]\nrabbit_hosts = 10.0.0.1:5672 , 10.0.0.2:5672\n", {"10.0.0.1", "10.0.0.2"}},
        {"[DEFAULT]\r\nrabbit_hosts=ctl-a:5672,ctl-b:5672\r\n", {"ctl-a", "ctl-b"}},
        {"[DEFAULT]\nrabbit_hosts = old:1\n# rabbit_hosts = commented:1\nrabbit_hosts = new1:5672,new2\n"
         "rabbit_hosts_x = 9.9.9.9:1 #\n",
         {"new1", "new2"}},
        {"[DEFAULT]\ntransport_url = rabbit://u:p@10.0.0.1:5672\n", {}},
        {"", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.conf);
        WriteFile(Dir("nova/nova.conf"), c.conf);
        Ack ack = Call(35);
        ASSERT_TRUE(ack.ok);
        EXPECT_EQ(35, ack.header.opcode);
        EXPECT_EQ(0, ack.header.result);
        EXPECT_EQ(c.hosts, Names(ack.body));
        EXPECT_EQ(4 + 1024 * c.hosts.size() + 1, ack.body.size());
    }
    unlink(Dir("nova/nova.conf").c_str());
    Ack ack = Call(35);
    EXPECT_EQ(35, ack.header.opcode);
    EXPECT_NE(0, ack.header.result);
}

const char kNovaRbd[] =
    "[DEFAULT]\n"
    "# images_type = qcow2\n"
    "rbd_user_hint = x\n"
    "[libvirt]\n"
    "virt_type = kvm\n"
    "images_type = rbd\n"
    "images_type_extra = none\n"
    "images_rbd_pool=vms\n"
    "images_rbd_ceph_conf = @CEPH@/ceph.conf\n"
    "rbd_user = test\n"
    "rbd_secret_uuid = 457eb676-33da-42ec-9a8c-9293d545c337\n"
    "\n"
    "[workarounds]\n"
    "disable_rootwrap = True\n";

std::string WithCeph(std::string text, const std::string& dir) {
    size_t at = text.find("@CEPH@");
    if (at != std::string::npos) {
        text.replace(at, 6, dir);
    }
    return text;
}

TEST_F(OpenstackTest, TheNovaBackEndOfThisHostReadsBackAndReachesTheCluster) {
    ZV_REQUIRE_CEPH();
    PlaceCephFiles();
    WriteFile(Dir("nova/nova.conf"), WithCeph(kNovaRbd, Dir("ceph")));
    const std::string fsid = zvtest::RunShell("sed -n 's/^fsid = //p' " + Dir("ceph/ceph.conf")).out;
    for (bool docker : {false, true}) {
        SCOPED_TRACE(docker);
        Restart(docker);
        Ack ack = Call(36, "{\"host_ip\":\"\",\"vm_uuid\":\"not-used\"}");
        ASSERT_TRUE(ack.ok);
        EXPECT_EQ(36, ack.header.opcode);
        ASSERT_EQ(0, ack.header.result) << daemon_.Log();
        Json::Value answer = Parse(ack.body.substr(0, ack.body.size() - 1));
        EXPECT_EQ(7u, answer.size());
        KvmVmNovaBackendItem nova = ReadBack(ack.body, true).nova_backend_info;
        EXPECT_EQ("rbd", nova.images_type);
        EXPECT_EQ("virt_type=kvm;images_type=rbd;images_type_extra=none;images_rbd_pool=vms;images_rbd_ceph_conf=" +
                      Dir("ceph") + "/ceph.conf;rbd_user=test;rbd_secret_uuid=457eb676-33da-42ec-9a8c-9293d545c337;",
                  Keys(nova.key_value_list));
        EXPECT_EQ(ReadFile(Dir("ceph/ceph.conf")), nova.ceph_config);
        EXPECT_EQ(ReadFile(Dir("ceph/ceph.client.test.keyring")), nova.ceph_keyring);
        EXPECT_EQ(velmoratest::WithoutLineBreaks(fsid), nova.ceph_fsid);
        EXPECT_EQ("test", nova.ceph_username);
        EXPECT_EQ("ceph", nova.backend_name);
        ExpectRbdReaches(nova.ceph_config, nova.ceph_keyring, nova.ceph_username);
        if (docker) {
            EXPECT_NE(std::string::npos, ReadFile(Dir("standin/docker.calls")).find("kolla_nova_compute"));
        }
        // Keyrings never reach the log.
        EXPECT_EQ(std::string::npos, daemon_.Log().find("key = "));
    }
    EXPECT_TRUE(velmoratest::Entries(daemon_.InstallPath() + "/tmp").empty());
}

TEST_F(OpenstackTest, ANovaBackEndOtherThanRbdHasItsKeysAloneAndBadBodiesAreCodes) {
    Restart(false);
    WriteFile(Dir("nova/nova.conf"), "[libvirt]\nimages_type = qcow2\nvirt_type=kvm\n");
    Ack ack = Call(36, "{\"host_ip\":\"\",\"vm_uuid\":\"\"}");
    ASSERT_EQ(0, ack.header.result);
    EXPECT_EQ(
        "{\"backend_name\":\"\",\"ceph_config\":\"\",\"ceph_fsid\":\"\",\"ceph_keyring\":\"\",\"ceph_username\":\"\","
        "\"images_type\":\"qcow2\",\"key_value_list\":[{\"key\":\"images_type\",\"value\":\"qcow2\"},"
        "{\"key\":\"virt_type\",\"value\":\"kvm\"}]}\n" + std::string(1, '\0'),
        ack.body);
    struct Case {
        std::string body;
        int code;
    };
    const Case cases[] = {{"", 4},
                          {"nova", 25},
                          {"{\"host_ip\":\"\"}", 28},
                          {"{\"vm_uuid\":\"\"}", 28},
                          {"{\"host_ip\":\"-oProxyCommand=x\",\"vm_uuid\":\"\"}", 4}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        Ack a = Call(36, c.body);
        EXPECT_EQ(36, a.header.opcode);
        EXPECT_EQ(c.code, a.header.result);
        EXPECT_EQ(0u, a.header.body_len);
    }
    unlink(Dir("nova/nova.conf").c_str());
    Ack a = Call(36, "{\"host_ip\":\"\",\"vm_uuid\":\"\"}");
    EXPECT_EQ(550, a.header.result);
}

TEST_F(OpenstackTest, CinderBackEndsAreListedInOrderWithCephMaterialForRbd) {
    ZV_REQUIRE_CEPH();
    PlaceCephFiles();
    const std::string conf =
        "[DEFAULT]\n"
        "enabled_backends = rbd-1, nfs1,,lvm ,ceph2\n"
        "# enabled_backends = old\n"
        "[rbd-1]\n"
        "volume_driver = cinder.volume.drivers.rbd.RBDDriver\n"
        "volume_backend_name = rbd\n"
        "rbd_pool = volumes\n"
        "rbd_ceph_conf = /etc/ceph/ceph.conf\n"
        "rbd_user = test\n"
        "[nfs1]\n"
        "volume_driver=cinder.volume.drivers.nfs.NfsDriver\n"
        "nfs_shares_config = /etc/cinder/nfs_shares_nfs1\n"
        "volume_backend_name = nfs1\n"
        "[lvm]\n"
        "volume_driver = cinder.volume.drivers.lvm.LVMVolumeDriver\n"
        "volume_group = cinder-volumes\n"
        "[ceph2]\n"
        "volume_driver = cinder.volume.drivers.rbd.RBDDriver\n"
        "volume_backend_name = ceph2\n";
    WriteFile(Dir("cinder/cinder.conf"), conf);
    Restart(true);
    Ack ack = Call(37);
    ASSERT_TRUE(ack.ok);
    EXPECT_EQ(37, ack.header.opcode);
    ASSERT_EQ(0, ack.header.result) << daemon_.Log();
    Json::Value root = Parse(ack.body.substr(0, ack.body.size() - 1));
    ASSERT_TRUE(root["backend_list"].isArray());
    ASSERT_EQ(4u, root["backend_list"].size());
    std::vector<KvmVmCinderBackendItem> items;
    Json::FastWriter writer;
    for (const Json::Value& v : root["backend_list"]) {
        items.push_back(ReadBack(writer.write(v) + std::string(1, '\0'), false).cinder_backend_info);
    }
    EXPECT_EQ("rbd-1", items[0].backend_name);
    EXPECT_EQ("rbd", items[0].volume_backend_name);
    EXPECT_EQ("volume_driver=cinder.volume.drivers.rbd.RBDDriver;volume_backend_name=rbd;rbd_pool=volumes;"
              "rbd_ceph_conf=/etc/ceph/ceph.conf;rbd_user=test;",
              Keys(items[0].key_value_list));
    EXPECT_EQ(ReadFile(Dir("ceph/ceph.conf")), items[0].ceph_config);
    EXPECT_EQ(ReadFile(Dir("ceph/ceph.client.test.keyring")), items[0].ceph_keyring);
    EXPECT_FALSE(items[0].ceph_fsid.empty());
    ExpectRbdReaches(items[0].ceph_config, items[0].ceph_keyring, "test");

    EXPECT_EQ("nfs1", items[1].backend_name);
    EXPECT_EQ("cinder.volume.drivers.nfs.NfsDriver", items[1].volume_driver);
    EXPECT_EQ("", items[1].ceph_config + items[1].ceph_keyring + items[1].ceph_fsid);
    EXPECT_EQ("lvm", items[2].backend_name);
    EXPECT_EQ("", items[2].volume_backend_name);
    // No rbd_ceph_conf: the section's own file, and the admin user.
    EXPECT_EQ("ceph2", items[3].backend_name);
    EXPECT_EQ(ReadFile(Dir("ceph/ceph2.conf")), items[3].ceph_config);
    EXPECT_EQ(ReadFile(Dir("ceph/ceph2.client.admin.keyring")), items[3].ceph_keyring);
    ExpectRbdReaches(items[3].ceph_config, items[3].ceph_keyring, "admin");
    EXPECT_NE(std::string::npos, ReadFile(Dir("standin/docker.calls")).find("kolla_cinder_volume"));
    EXPECT_TRUE(velmoratest::Entries(daemon_.InstallPath() + "/tmp").empty());
}

TEST_F(OpenstackTest, CinderListsWithoutBackEndsAreNullAndUnreadableOnesAreCodes) {
    Restart(false);
    struct Case {
        std::string conf;  // empty: no file
        int code;
        std::string body;
    };
    const std::string null_list = "{\"backend_list\":null}\n" + std::string(1, '\0');
    const Case cases[] = {
        {"[DEFAULT]\ndebug = true\n", 0, null_list},
        {"[DEFAULT]\nenabled_backends =\n", 0, null_list},
        {"[DEFAULT]\nenabled_backends = gone\n[other]\nvolume_driver = x\n", 1, ""},
        {"[DEFAULT]\nenabled_backends = r\n[r]\nvolume_driver = cinder.volume.drivers.rbd.RBDDriver\n", 550, ""},
        {"", 550, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.conf);
        if (c.conf.empty()) {
            unlink(Dir("cinder/cinder.conf").c_str());
        } else {
            WriteFile(Dir("cinder/cinder.conf"), c.conf);
        }
        Ack ack = Call(37);
        ASSERT_TRUE(ack.ok);
        EXPECT_EQ(37, ack.header.opcode);
        EXPECT_EQ(c.code, ack.header.result);
        EXPECT_EQ(c.body, ack.body);
    }
}

TEST_F(OpenstackTest, TheNovaBackEndOfAComputeNodeComesOverSsh) {
    velmoratest::NodePeer node;
    const std::string files = Dir("files");
    ASSERT_NO_FATAL_FAILURE(StartNode(&node, files));
    daemon_.settings.Set("ceph_config_dir", files);
    // This host has other files at the same paths.
    WriteFile(files + "/nova.conf", "[libvirt]\nimages_type = qcow2\n");
    WriteFile(node.NodeFiles() + "/nova.conf", WithCeph(kNovaRbd, files));
    WriteFile(node.NodeFiles() + "/ceph.conf", "[global]\r\nfsid = 0b0e2c8e-6f7d-4a5e-9d3c-1f2a3b4c5d6e\r\n");
    WriteFile(node.NodeFiles() + "/ceph.client.nova.keyring", "[client.nova]\n\tkey = QUFBQQ==\n", 0600);
    node.SetContainers("nova_compute\n");
    for (bool docker : {false, true}) {
        SCOPED_TRACE(docker);
        Restart(docker);
        Ack ack = Call(36, "{\"host_ip\":\"127.0.0.1\",\"vm_uuid\":\"u\"}");
        ASSERT_TRUE(ack.ok) << "no answer";
        EXPECT_EQ(36, ack.header.opcode);
        ASSERT_EQ(0, ack.header.result) << daemon_.Log();
        KvmVmNovaBackendItem nova = ReadBack(ack.body, true).nova_backend_info;
        EXPECT_EQ("rbd", nova.images_type);
        EXPECT_EQ("[global]\nfsid = 0b0e2c8e-6f7d-4a5e-9d3c-1f2a3b4c5d6e\n", nova.ceph_config);
        EXPECT_EQ("0b0e2c8e-6f7d-4a5e-9d3c-1f2a3b4c5d6e", nova.ceph_fsid);
        // Neither ceph.client.test.keyring nor the first candidate exists: the Nova keyring.
        EXPECT_EQ("[client.nova]\n\tkey = QUFBQQ==\n", nova.ceph_keyring);
        EXPECT_EQ("test", nova.ceph_username);
    }
    EXPECT_NE(std::string::npos, node.DockerCalls().find("nova_compute"));
    EXPECT_TRUE(velmoratest::Entries(node.NodeTmp()).empty());
    daemon_.Stop();
}

// A file of many keys or back ends is answered whole, each key with the value of its first line
// in the section, and a back end named twice twice; a node's file and this host's alike. The
// answer comes in one parse of the file: read once per key, these texts would hold the
// connection for hours.
TEST_F(OpenstackTest, ConfigFilesOfManyKeysOrBackEndsAreAnsweredWhole) {
    const int kKeys = 100000;
    std::string many;
    for (int i = 0; i < kKeys; ++i) {
        many += "k" + std::to_string(i) + " = v" + std::to_string(i) + "\n";
    }
    // Repeated keys: every entry carries the first line's value.
    const std::string libvirt = "[libvirt]\nimages_type = qcow2\n" + many + "images_type = rbd\nk7 = again\n";

    velmoratest::NodePeer node;
    const std::string files = Dir("files");
    ASSERT_NO_FATAL_FAILURE(StartNode(&node, files));
    WriteFile(files + "/nova.conf", libvirt);
    WriteFile(node.NodeFiles() + "/nova.conf", "[DEFAULT]\nx = 1\n" + libvirt + "[other]\nk1 = other\n");
    Restart(false);
    for (const char* host : {"", "127.0.0.1"}) {
        SCOPED_TRACE(host);
        Ack ack = Call(36, std::string("{\"host_ip\":\"") + host + "\",\"vm_uuid\":\"u\"}");
        ASSERT_TRUE(ack.ok) << "no answer";
        ASSERT_EQ(0, ack.header.result) << daemon_.Log();
        KvmVmNovaBackendItem nova = ReadBack(ack.body, true).nova_backend_info;
        EXPECT_EQ("qcow2", nova.images_type);
        ASSERT_EQ(static_cast<size_t>(kKeys) + 3, nova.key_value_list.size());
        EXPECT_EQ("images_type=qcow2;", Keys({nova.key_value_list.front()}));
        EXPECT_EQ("k99999=v99999;", Keys({nova.key_value_list[kKeys]}));
        EXPECT_EQ("images_type=qcow2;k7=v7;",
                  Keys({nova.key_value_list[kKeys + 1], nova.key_value_list[kKeys + 2]}));
    }

    // This host's Cinder: one back end of many keys, and one named many times.
    std::string twice;
    for (int i = 0; i < 20000; ++i) {
        twice += "lvm,";
    }
    WriteFile(Dir("cinder/cinder.conf"), "[DEFAULT]\nenabled_backends = wide," + twice + "\n[wide]\n" +
                                             "volume_driver = cinder.volume.drivers.lvm.LVMVolumeDriver\n" + many +
                                             "[lvm]\nvolume_backend_name = l\nvolume_backend_name = m\n");
    Ack ack = Call(37);
    ASSERT_TRUE(ack.ok) << "no answer";
    ASSERT_EQ(0, ack.header.result) << daemon_.Log();
    Json::Value root = Parse(ack.body.substr(0, ack.body.size() - 1));
    ASSERT_EQ(20001u, root["backend_list"].size());
    Json::FastWriter writer;
    KvmVmCinderBackendItem wide =
        ReadBack(writer.write(root["backend_list"][0]) + std::string(1, '\0'), false).cinder_backend_info;
    EXPECT_EQ("wide", wide.backend_name);
    EXPECT_EQ(static_cast<size_t>(kKeys) + 1, wide.key_value_list.size());
    for (Json::ArrayIndex i : {1u, 20000u}) {
        KvmVmCinderBackendItem lvm =
            ReadBack(writer.write(root["backend_list"][i]) + std::string(1, '\0'), false).cinder_backend_info;
        EXPECT_EQ("lvm", lvm.backend_name);
        EXPECT_EQ("l", lvm.volume_backend_name);
        EXPECT_EQ("volume_backend_name=l;volume_backend_name=l;", Keys(lvm.key_value_list));
    }
    daemon_.Stop();
}

}  // namespace

