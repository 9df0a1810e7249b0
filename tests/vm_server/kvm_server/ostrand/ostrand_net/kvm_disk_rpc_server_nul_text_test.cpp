// Opens whose extra storage JSON holds a text that decodes to a NUL byte ("\u0000"): the drivers
// hand those texts to paths, tools and librados, which would read them cut short, so the open
// is refused before any driver runs. The daemon runs in its sandbox with a recording stand-in
// for every tool the drivers start; a refused open starts none and makes or removes no file.
#include <gtest/gtest.h>
#include <json/json.h>

#include <string>
#include <vector>

#include "../ostrand_test_daemon.h"
#include "support/zv_recording_tools.h"
#include "zv_module/vm/vm_kvm_util.h"

namespace {

using ostrandtest::Client;
using ostrandtest::ExpectAck;
using ostrandtest::OpenRecord;

// The sandbox itself mounts with the host's mount: that one stays.
const std::vector<const char*> kTools = {"vbs_cli",  "ssh",      "sshpass",  "scp",      "rbd",  "ceph",
                                         "lvs",      "lvchange", "lvcreate", "lvremove", "iscsiadm", "multipath"};

const std::string kNul("\0", 1);

std::string Compact(const Json::Value& v) {
    Json::StreamWriterBuilder w;
    w["indentation"] = "";
    return Json::writeString(w, v);  // a NUL comes out as \u0000
}

OpenRecord Open(int32_t storage, int32_t hypervisor, const std::string& disk, const std::string& extra) {
    OpenRecord r;
    r.disk_identity = disk;
    r.snapshot_name = "snap-1";
    r.storage_identity = "pool-1";
    r.storage_type = storage;
    r.open_flag = 1;
    r.disk_type = 3;
    r.hypervisor_type = hypervisor;
    r.cluster_size = 65536;
    r.disk_size = 4 << 20;
    r.has_extra = true;
    r.extra = extra;
    return r;
}

std::string FusionCompute(const std::string& task) {
    Json::Value v;
    v["volume_name"] = "vol-1";
    v["operation_type"] = "backup";
    v["task_id"] = task;
    v["vm_id"] = "vm-1";
    return Compact(v);
}

std::string ZStackMonitor(const std::string& host) {
    Json::Value mon;
    mon["hostname"] = host;
    mon["ssh_username"] = "root";
    mon["ssh_password"] = "pw";
    mon["ssh_port"] = 22;
    Json::Value v;
    v["ext_info"]["mon_list"].append(mon);
    return Compact(v);
}

std::string OpenStackKeyring(const std::string& user) {
    KvmVmDisk disk;
    disk.is_nova = true;
    disk.nova_backend_info.images_type = "rbd";
    disk.nova_backend_info.ceph_config = "[global]\nmon host = 10.0.0.9\n";
    disk.nova_backend_info.ceph_keyring = "[client.admin]\nkey = AQB=\n";
    disk.nova_backend_info.ceph_fsid = "fsid";
    disk.nova_backend_info.ceph_username = user;
    std::string json;
    KvmUtil::CreateBackendConnParamsJsonString(disk, &json);
    return json;
}

class KvmDiskRpcServerNulTextTest : public zvtest::RecordedDaemonSuite<ostrandtest::Daemon> {
protected:
    static void SetUpTestSuite() { StartDaemon(kTools); }
};

TEST_F(KvmDiskRpcServerNulTextTest, AnExtraStorageTextHoldingANulOpensNothing) {
    struct Case {
        const char* what;
        OpenRecord open;
    };
    const std::vector<Case> cases = {
        {"block-store task id (a mount record's name)", Open(20, 16, "disk-1", FusionCompute("task-1" + kNul + "x"))},
        {"Ceph monitor reached over SSH", Open(14, 26, "rbd/img", ZStackMonitor("10.0.0.9" + kNul + "-oProxyCommand"))},
        {"Ceph user handed to librados", Open(14, 14, "rbd/img", OpenStackKeyring("admin" + kNul + "x"))},
    };
    const std::string before = Tree();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_NE(c.open.extra.find("\\u0000"), std::string::npos);
        for (int opcode : {1, 2}) {
            Client client;
            ASSERT_TRUE(client.Connect(daemon_->port));
            ExpectAck(client.Call(opcode, c.open.Body()), opcode, 4);
            // The connection goes on serving, with no disk.
            ExpectAck(client.Call(4), 4, 3668);
        }
        EXPECT_EQ(zvtest::ReadFile(tools_->Calls()), "") << "no tool ran";
        EXPECT_EQ(Tree(), before) << "no file made or removed";
    }
    const std::string log = daemon_->Log();
    EXPECT_NE(log.find("extra storage text holds a NUL byte"), std::string::npos) << log;
    EXPECT_EQ(log.find("AQB="), std::string::npos) << "the extra text is never logged";
}

}  // namespace
