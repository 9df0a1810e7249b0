// JSON bodies of the host service whose texts decode to a NUL byte ("\u0000"): every C call a
// handler makes (librados, paths, tools, SSH) would see the text cut short, so the request is
// refused before its handler runs. The daemon runs in its sandbox with a recording stand-in
// for every tool its handlers start; a refused request starts none and makes or removes no file.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../velmora_test_daemon.h"
#include "support/zv_recording_tools.h"

namespace {

// The sandbox itself mounts with the host's mount: that one stays.
const std::vector<const char*> kTools = {"virsh",     "docker",  "ssh",     "sshpass", "cinder",
                                         "cinder-manage", "systemctl", "service", "vbs_cli", "rbd",
                                         "ceph",      "lvs",     "lvcreate", "lvremove", "lvchange"};

std::string Conn(const std::string& user = "admin", const std::string& keyring = "/etc/ceph/k") {
    return "{\"ceph_username\":\"" + user + "\",\"ceph_config\":\"/etc/ceph/ceph.conf\",\"ceph_keyring\":\"" +
           keyring + "\",\"ceph_fsid\":\"f\"}";
}

std::string Snapshots(const std::string& snapshot, const std::string& pool, const std::string& conn) {
    return "{\"snapshot_name\":\"" + snapshot + "\",\"obj_list\":[{\"pool_name\":\"" + pool +
           "\",\"obj_name\":\"img\",\"ceph_conn_info\":" + conn + "}]}";
}

std::string Image(const std::string& disk_path, const std::string& conn) {
    return "{\"disk_path\":\"" + disk_path + "\",\"ceph_conn_info\":" + conn + "}";
}

std::string Nfs(const std::string& pool, const std::string& source) {
    return "{\"storage_pool_name\":\"" + pool +
           "\",\"host_ip\":\"10.0.0.5\",\"source_path\":\"" + source +
           "\",\"mount_point\":\"/mnt/x\",\"os_domain_name\":\"\",\"os_project_name\":\"admin\","
           "\"os_username\":\"admin\",\"os_user_domain_name\":\"Default\",\"os_project_domain_name\":\"Default\","
           "\"os_password\":\"pw\",\"os_identity_api_version\":\"3\",\"os_auth_url\":\"http://ctl:5000/v3\","
           "\"os_region_name\":\"\"}";
}

std::string Vm(const std::string& host, const std::string& uuid) {
    return "{\"host_ip\":\"" + host + "\",\"vm_uuid\":\"" + uuid + "\"}";
}

struct Case {
    const char* what;
    uint32_t opcode;
    std::string body;
    int answer_opcode;
    int code;
};

class VelmoraNulTextTest : public zvtest::RecordedDaemonSuite<velmoratest::Daemon> {
protected:
    static void SetUpTestSuite() { StartDaemon(kTools); }
};

TEST_F(VelmoraNulTextTest, ATextHoldingANulIsRefusedBeforeAnythingRuns) {
    const std::string nul = "\\u0000";
    const std::vector<Case> cases = {
        {"snapshot name", 29, Snapshots("snap" + nul + "x", "rbd", Conn()), 29, 4},
        {"pool name of a removal", 30, Snapshots("snap", "rbd" + nul + "../x", Conn()), 30, 4},
        {"Ceph user of a listed image", 29, Snapshots("snap", "rbd", Conn("admin" + nul + "x")), 29, 4},
        {"image of a snapshot listing", 34, Image("rbd/img" + nul + "x", Conn()), 34, 4},
        {"keyring path of a size query", 38, Image("rbd/img", Conn("admin", "/etc/ceph/k" + nul + "x")), 38, 4},
        {"NFS back-end name", 31, Nfs("nfs1" + nul + "x", "/export"), 31, 4},
        {"NFS export path", 31, Nfs("nfs1", "/export" + nul + "x"), 31, 4},
        {"node of a back-end query", 36, Vm("10.0.0.7" + nul + "x", ""), 36, 4},
        {"VM of an XML dump on this host", 41, Vm("", "uuid" + nul + ";x"), 9, 4},
        // This request's code for a task id it cannot read.
        {"task of a clean-up", 43, "{\"task_id\":\"t" + nul + "x\",\"resources\":[]}", 43, 119},
    };
    const std::string before = Tree();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        velmoratest::Client client;
        ASSERT_TRUE(client.Connect(daemon_->port));
        rpctest::Ack ack = client.Call(c.opcode, c.body + std::string(1, '\0'));
        ASSERT_TRUE(ack.ok);
        EXPECT_EQ(ack.header.opcode, c.answer_opcode);
        EXPECT_EQ(ack.header.result, c.code);
        EXPECT_EQ(ack.header.body_len, 0u);
        EXPECT_EQ(zvtest::ReadFile(tools_->Calls()), "") << "no tool ran";
        EXPECT_EQ(Tree(), before) << "no file made or removed";
    }
    EXPECT_NE(daemon_->Log().find("json text holds a NUL byte, key: source_path"), std::string::npos);
}

}  // namespace
