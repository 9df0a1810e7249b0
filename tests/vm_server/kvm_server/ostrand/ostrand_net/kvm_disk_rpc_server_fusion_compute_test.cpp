// FusionCompute disks through the running daemon: ostrand in a private mount and PID namespace
// with a dummy VBS agent, the recording vbs_cli and dsware_insight stand-ins, and attached
// "devices" that are files of known bytes. A backup server's full backup (bitmap, then the data
// of every marked cluster) must equal the device at those clusters.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <sstream>
#include <string>
#include <vector>

#include "../ostrand_test_daemon.h"
#include "../ostrand_test_opens.h"
#include "../../velmora/velmora_test_daemon.h"
#include "support/zv_dsware_standin.h"

namespace {

using ostrandtest::Client;
using ostrandtest::Daemon;
using ostrandtest::OpenRecord;
using ostrandtest::U32;
using ostrandtest::U64;
using rpctest::Ack;

const uint32_t kCluster = 65536;
// The size is 262244 bytes, so clusters run from 0 to 4 and cluster 4 holds only 100 of them. The
// bitmap count of 5 and the zero padding in the full backup test both follow from this.
const uint64_t kDiskSize = 4 * kCluster + 100;  // a partial last cluster

// `op` is spliced in unescaped, so it must hold nothing that needs JSON escaping. The second test
// depends on these ids: the mount record it looks for is named from task1, vm:01 and vol_data,
// with the colon turned into a hyphen.
std::string Json(const std::string& op) {
    return "{\"volume_name\": \"vol_data\", \"operation_type\": \"" + op +
           "\", \"bitmap_volume_name\": \"vol_bitmap\", \"snap_id\": \"snap_7\", \"task_id\": \"task1\", "
           "\"vm_id\": \"vm:01\"}";
}

// Builds an open that the daemon accepts for flags 1 and 2; the refusal cases start from it and
// spoil one field at a time.
OpenRecord FusionOpen(int32_t flag, const std::string& extra) {
    OpenRecord r;
    r.disk_identity = "disk-1";
    r.storage_identity = "pool-1";
    r.storage_type = 20;
    r.open_flag = flag;
    r.disk_type = 3;
    r.hypervisor_type = 16;
    r.cluster_size = kCluster;
    r.disk_size = kDiskSize;
    r.has_extra = true;
    r.extra = extra;
    return r;
}

class KvmDiskRpcServerFusionComputeTest : public ::testing::Test {
protected:
    // `tools` keeps the address of `daemon.box`, so `daemon` must stay declared before it: members
    // are built in declaration order and destroyed in reverse.
    KvmDiskRpcServerFusionComputeTest() : tools(&daemon.box) {}

    void SetUp() override {
        tools.WriteAgentConfig(std::string("vbs_url=") + zvtest::DswareStandin::kAgentId + ":" +
                               zvtest::DswareStandin::kAgentPort + "\nconn_vbs_ip=" +
                               zvtest::DswareStandin::kAgentIp + "@manage\nvbs_data_ip=" +
                               zvtest::DswareStandin::kDataIp + "\n");
        // The spec is split at whitespace into the agent's script and its config, so neither path
        // may contain a space.
        std::istringstream spec(tools.AgentSpec());
        std::string script;
        std::string config;
        spec >> script >> config;
        daemon.WriteConfig();
        // The agent and the daemon share a PID namespace, so the process list shows the agent.
        daemon.pid = daemon.box.Start(
            {"unshare", "--pid", "--fork", "--kill-child", "--mount-proc", "--", "env", "PATH=" + tools.PathValue(),
             "sh", "-c", "\"$0\" -f \"$1\" >/dev/null & exec \"$2\"", script, config, ZV_OSTRAND_BIN},
            daemon.box.Root() + "/out", daemon.box.Root() + "/err");
        ASSERT_TRUE(zvtest::WaitForPort(daemon.port, 20000)) << daemon.Err();
    }

    Daemon daemon;
    zvtest::DswareStandin tools;
};

TEST_F(KvmDiskRpcServerFusionComputeTest, FullBackupEqualsTheDeviceAtEveryMarkedCluster) {
    std::string data(kDiskSize, '\0');
    for (size_t i = 0; i < data.size(); ++i) {
        // 13 * 65536 is a multiple of 256, so i * 13 alone would repeat identically in every
        // cluster. Adding the cluster number makes them differ: the first byte is 0 in cluster 0,
        // 1 in cluster 1 and 2 in cluster 2, so data from the wrong cluster fails the comparison.
        data[i] = static_cast<char>((i * 13 + i / kCluster) & 0xff);
    }
    tools.AddVolume("vol_data");
    // The attached device is larger than the disk: zeros past its end.
    zvtest::WriteFile(tools.AttachHere("vol_data"), data + std::string(3 * kCluster, '\0'));
    tools.SetBitmapDefaults(1, kCluster);
    std::string bitmap = daemon.box.Root() + "/bitmap-volume";
    // 0x68 is 0110 1000, read from the highest bit down. The explicit length keeps the second
    // byte, which a plain C string would drop.
    zvtest::WriteFile(bitmap, std::string("\x68\x00", 2));  // clusters 1, 2 and 4
    tools.SetAttachContent("vol_bitmap", bitmap);

    Client c;
    ASSERT_TRUE(c.Connect(daemon.port));
    Ack open = c.Call(1, FusionOpen(1, Json("cal_full_bitmap")).Body());
    ASSERT_TRUE(open.ok);
    ASSERT_EQ(0, open.header.result) << daemon.Log();
    Ack a = c.Call(5);
    ASSERT_TRUE(a.ok);
    ASSERT_EQ(0, a.header.result);
    // The bits start at byte 16, and five clusters need one byte of them, hence 17.
    ASSERT_GE(a.body.size(), 17u);
    uint64_t count = zv_wire::GetU64(a.body.data());
    ASSERT_EQ(5u, count);
    std::vector<uint64_t> marked;
    for (uint64_t i = 0; i < count; ++i) {
        // Cluster 0 is the top bit of the first byte. For cluster 4 the mask is 0x80 >> 4 = 0x08,
        // which is set in 0x68.
        if ((static_cast<unsigned char>(a.body[16 + i / 8]) & (0x80u >> (i % 8))) != 0) {
            marked.push_back(i);
        }
    }
    ASSERT_EQ((std::vector<uint64_t>{1, 2, 4}), marked);
    std::string body = U32(static_cast<uint32_t>(marked.size())) + U32(kCluster);
    for (uint64_t k : marked) {
        body += U64(k);
    }
    Ack d = c.Call(8, body);
    ASSERT_TRUE(d.ok);
    ASSERT_EQ(0, d.header.result) << daemon.Log();
    // Records follow 8 leading bytes. Each has a 16-byte header, with the cluster number at 0 and
    // the data length at 12, and then the data, so the three start at 8, 65560 and 131112.
    size_t at = 8;
    for (uint64_t k : marked) {
        ASSERT_LE(at + 16, d.body.size());
        EXPECT_EQ(k, zv_wire::GetU64(d.body.data() + at));
        uint32_t len = zv_wire::GetU32(d.body.data() + at + 12);
        ASSERT_EQ(kCluster, len);
        std::string expect = data.substr(k * kCluster, kCluster);
        // Cluster 4 yields only 100 bytes from `data`, but the answer carries a full cluster, zero
        // filled past the disk's end.
        expect.resize(kCluster, '\0');
        EXPECT_EQ(expect, d.body.substr(at + 16, len)) << "cluster " << k;
        at += 16 + len;
    }
    ostrandtest::ExpectByteAndDigestReads(&c, kCluster, data, {0, 1, 3, 4}, kCluster - 3, 200);
    // At requested sizes the bitmaps count the disk too, not the device.
    ostrandtest::ExpectRequestedBitmapsAgreeWithNative(&c, kCluster, kDiskSize, "");
    EXPECT_FALSE(tools.HasVolume("vol_bitmap"));
    EXPECT_TRUE(tools.AttachedHere("vol_data"));

    // Bad opens answer their codes and the daemon keeps serving.
    struct Case {
        int32_t flag;
        int32_t disk_type;
        uint32_t cluster;
        std::string extra;
        int rc;
    };
    // In order: no extra text, JSON that is an array instead of an object, another disk type, an
    // open flag of 3, and a cluster size of 0.
    const Case cases[] = {
        {1, 3, kCluster, "", 4},           {1, 3, kCluster, "[1]", 119}, {1, 2, kCluster, Json("x"), 3297},
        {3, 3, kCluster, Json("x"), 3673}, {1, 3, 0, Json("x"), 4},
    };
    for (const auto& k : cases) {
        Client b;
        ASSERT_TRUE(b.Connect(daemon.port));
        OpenRecord r = FusionOpen(k.flag, k.extra);
        r.disk_type = k.disk_type;
        r.cluster_size = k.cluster;
        r.has_extra = !k.extra.empty();
        Ack ack = b.Call(1, r.Body());
        ASSERT_TRUE(ack.ok) << k.extra;
        EXPECT_EQ(k.rc, ack.header.result) << k.extra;
    }
    EXPECT_TRUE(daemon.Alive());

    // A recovery lands in the device file.
    Client w;
    ASSERT_TRUE(w.Connect(daemon.port));
    Ack ro = w.Call(2, FusionOpen(2, Json("cal_full_bitmap")).Body());
    ASSERT_TRUE(ro.ok);
    EXPECT_EQ(0, ro.header.result) << daemon.Log();
    // The body is the length 8, a zero word, the byte offset 3 and then the data; the unaligned
    // offset shows that the write lands at exactly that byte.
    Ack wr = w.Call(24, U32(8) + U32(0) + U64(3) + "restored");
    ASSERT_TRUE(wr.ok);
    EXPECT_EQ(0, wr.header.result) << daemon.Log();
    EXPECT_EQ("restored", zvtest::ReadFile(tools.DeviceDir() + "/vol_data").substr(3, 8));
}

TEST_F(KvmDiskRpcServerFusionComputeTest, TheHostServiceCleansWhatTheBackupLeft) {
    tools.AddVolume("vol_data");
    tools.SetBitmapDefaults(1, kCluster);
    {
        // The client goes out of scope without sending a close request, so the attachment and its
        // record are still there for the host service to clean.
        Client c;
        ASSERT_TRUE(c.Connect(daemon.port));
        Ack open = c.Call(1, FusionOpen(1, Json("cal_full_bitmap")).Body());
        ASSERT_TRUE(open.ok);
        ASSERT_EQ(0, open.header.result) << daemon.Log();
    }
    const std::string record = tools.KvmPath("mount/task1-vm-01-vol_data");
    ASSERT_EQ("vol_data," + tools.DeviceDir() + "/vol_data", zvtest::ReadFile(record));
    ASSERT_TRUE(tools.AttachedHere("vol_data"));

    // The host service in the same namespace: request 43 detaches and removes the records.
    velmoratest::Daemon peer;
    // `peer` only lends its port and settings. The process itself is started through `daemon.box`,
    // so that it sees the same mounts and records as the daemon.
    peer.settings.Set("listen_port", std::to_string(peer.port));
    peer.settings.Set("log_dir", daemon.box.Root() + "/velmora_log");
    zvtest::WriteFile(daemon.box.EtcDir() + "/velmora.conf.xml", peer.settings.Xml());
    pid_t host = daemon.box.Start({"env", "PATH=" + tools.PathValue(), ZV_VELMORA_BIN},
                                  daemon.box.Root() + "/velmora.out", daemon.box.Root() + "/velmora.err");
    ASSERT_TRUE(zvtest::WaitForPort(peer.port, 20000));
    Client v;
    ASSERT_TRUE(v.Connect(peer.port));
    // The vm_id is given with the hyphen, as in the record's file name, not with the colon used at
    // open.
    Ack a = v.Call(43, "{\"task_id\":\"task1\",\"resources\":[{\"vm_id\":\"vm-01\",\"volume_ids\":\"vol_data\"}]}");
    ASSERT_TRUE(a.ok);
    EXPECT_EQ(0, a.header.result);
    EXPECT_FALSE(tools.AttachedHere("vol_data"));
    struct stat st;
    EXPECT_NE(0, stat(record.c_str(), &st));
    EXPECT_NE(0, stat((record + "-diff").c_str(), &st));
    EXPECT_NE(0, stat(tools.KvmPath("volume/vol_bitmap").c_str(), &st));
    zvtest::StopProcess(host);
}

}  // namespace
