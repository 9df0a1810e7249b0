// qcow2 volume chains on iSCSI and FC block storage, opened through the running daemon by
// logical-volume name (a backup by its snapshot name, a recovery by the disk identity). The
// recording LVM stand-in is bound over /usr/sbin/lvm in the daemon's mount namespace; the
// volumes' device nodes are links in the sandbox's /dev overlay to qemu-made images.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "../ostrand_test_daemon.h"
#include "../ostrand_test_opens.h"
#include "../ostrand_test_writes.h"
#include "support/zv_loop_device.h"
#include "support/zv_standin_calls.h"
#include "vm_server/vm_common/disk_operator/index_item_images.h"

namespace {

using ostrandtest::AnswerBits;
using ostrandtest::AnswerItems;
using ostrandtest::Client;
using ostrandtest::Daemon;
using ostrandtest::ExpectRefusal;
using ostrandtest::OpenRecord;
using ostrandtest::Sh;
using ostrandtest::U32;
using ostrandtest::U64;
using rpctest::Ack;

const uint64_t K = 1024;
const uint64_t kNative = 64 * K;
const uint64_t kSize = 3 * 1024 * K + 4 * K;
const uint64_t kEndSize = 15 * kNative - K;  // one cluster and 1 KiB short of a 16-cluster disk

class KvmDiskRpcServerOvirtBlockTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        lvm_ = new zvtest::TempDir();
        setenv("LVM_STANDIN_DIR", lvm_->Path().c_str(), 1);
        const std::string d = lvm_->Path();
        // The volumes as the platform lays them out: each image's folder holds its volume, and
        // a child names its backing volume through the other image's folder.
        Sh("cd " + d + " && mkdir -p img-base img-top" +
           " && qemu-img create -q -f qcow2 -o cluster_size=65536 img-base/base-lv " + std::to_string(kSize) +
           " && qemu-io -c 'write -P 1 0 1M' -c 'write -c -P 2 1M 64k' -c 'write -P 3 3M 4k' img-base/base-lv"
           " >/dev/null"
           " && qemu-img create -q -f qcow2 -o cluster_size=65536 -b ../img-base/base-lv -F qcow2 img-top/snap-lv"
           " && qemu-io -c 'write -P 4 64k 64k' -c 'write -z 128k 64k' -c 'discard 256k 64k'"
           " -c 'write -P 5 2M 64k' img-top/snap-lv >/dev/null"
           " && qemu-img convert -O raw img-top/snap-lv now.raw"
           " && qemu-img create -q -f qcow2 target.qcow2 " + std::to_string(kSize));
        // A volume that is a real block device, for writes at its end (where the host can make one).
        end_device_ = new zvtest::LoopDevice();
        const bool have_end = end_device_->Attach(d + "/end.img", kEndSize);
        const std::string end_lv = have_end ? "{\"vg\":\"vg0\",\"name\":\"end-lv\",\"size\":\"1.00 MiB\","
                                              "\"active\":true,\"open\":0,\"file\":\"" + end_device_->Path() + "\"},"
                                            : "";
        const std::string state =
            "[" + end_lv + "{\"vg\":\"vg0\",\"name\":\"snap-lv\",\"size\":\"3.00 MiB\",\"active\":true,\"open\":0,"
            "\"file\":\"" + d + "/img-top/snap-lv\"},"
            "{\"vg\":\"vg0\",\"name\":\"base-lv\",\"size\":\"3.00 MiB\",\"active\":true,\"open\":0,"
            "\"file\":\"" + d + "/img-base/base-lv\"},"
            "{\"vg\":\"vg0\",\"name\":\"target-lv\",\"size\":\"3.00 MiB\",\"active\":true,\"open\":0,"
            "\"file\":\"" + d + "/target.qcow2\"},"
            "{\"vg\":\"vg0\",\"name\":\"twice\",\"size\":\"3.00 MiB\",\"active\":true,\"open\":0},"
            "{\"vg\":\"vg1\",\"name\":\"twice\",\"size\":\"3.00 MiB\",\"active\":true,\"open\":0}]";
        ASSERT_TRUE(zvtest::WriteFile(lvm_->File("state.json"), state));
        daemon_ = new Daemon();
        daemon_->box.AddBind(std::string(ZV_TEST_SUPPORT_DIR) + "/lvm_standin.py", "/usr/sbin/lvm");
        ASSERT_TRUE(zvtest::WriteFile(daemon_->box.Root() + "/overlay_dev", ""));
        // Active volumes whose nodes are there already (the host activated them).
        const std::string upper = daemon_->box.Root() + "/.dev_upper/vg0";
        Sh("mkdir -p " + upper + " && ln -s " + d + "/img-top/snap-lv " + upper + "/snap-lv && ln -s " + d +
           "/img-base/base-lv " + upper + "/base-lv && ln -s " + d + "/target.qcow2 " + upper + "/target-lv");
        if (have_end) {
            Sh("ln -s " + end_device_->Path() + " " + upper + "/end-lv");
        }
        ASSERT_TRUE(daemon_->Start()) << daemon_->Err();
    }
    static void TearDownTestSuite() {
        delete daemon_;
        delete end_device_;
        delete lvm_;
        daemon_ = nullptr;
        end_device_ = nullptr;
        lvm_ = nullptr;
    }

    // The LVM runs since the last call, argv[0] by its tool name.
    static std::vector<std::vector<std::string>> TakeCalls() {
        std::vector<std::vector<std::string>> calls = zvtest::ReadStandinCalls(lvm_->File("calls"));
        for (std::vector<std::string>& argv : calls) {
            argv[0] = argv[0].substr(argv[0].rfind('/') + 1);
        }
        Sh("rm -f " + lvm_->File("calls"));
        return calls;
    }

    static OpenRecord Record(int32_t storage, int32_t open_flag, const std::string& name) {
        OpenRecord r;
        r.hypervisor_type = 23;
        r.storage_type = storage;
        r.disk_type = 2;
        r.open_flag = open_flag;
        if (open_flag == 1) {
            r.disk_identity = "not a path: a backup is found by its snapshot name";
            r.snapshot_name = name;
        } else {
            r.disk_identity = name;
        }
        return r;
    }

    static Daemon* daemon_;
    static zvtest::TempDir* lvm_;
    static zvtest::LoopDevice* end_device_;
};

Daemon* KvmDiskRpcServerOvirtBlockTest::daemon_ = nullptr;
zvtest::TempDir* KvmDiskRpcServerOvirtBlockTest::lvm_ = nullptr;
zvtest::LoopDevice* KvmDiskRpcServerOvirtBlockTest::end_device_ = nullptr;

TEST_F(KvmDiskRpcServerOvirtBlockTest, ABackupFindsTheSnapshotVolumeByNameAndReadsItsChain) {
    const std::string now = zvtest::ReadFile(lvm_->File("now.raw"));
    ASSERT_EQ(kSize, now.size());
    const std::vector<disktest::MapEntry> map = disktest::Map(lvm_->File("img-top/snap-lv"));
    const uint64_t count = (kSize + kNative - 1) / kNative;
    std::string list;  // every cluster
    for (uint64_t k = 0; k < count; ++k) {
        list += U64(k);
    }
    TakeCalls();
    for (int32_t storage : {2, 3}) {
        SCOPED_TRACE(storage == 2 ? "iSCSI" : "FC");
        Client c;
        ASSERT_TRUE(c.Connect(daemon_->port));
        ExpectRefusal(c.Call(1, Record(storage, 1, "snap-lv").Body()), 1, 0);
        // Found by one listing; the volumes are active already and are not activated again.
        EXPECT_EQ(TakeCalls(), std::vector<std::vector<std::string>>({{"lvdisplay"}}));

        Ack header = c.Call(4);
        ASSERT_EQ(104u, header.body.size());
        EXPECT_EQ(kSize, zv_wire::GetU64(header.body.data() + 24));
        const std::vector<uint8_t> items = indextest::ExpectedItems(map, kSize, kNative, kNative);
        const std::vector<bool> bits = AnswerBits(c.Call(5), 5);
        ASSERT_EQ(count, bits.size());
        for (uint64_t k = 0; k < count; ++k) {
            EXPECT_EQ(items[k] == 0x01, bits[k]) << "cluster " << k;
        }
        Ack data = c.Call(8, U32(static_cast<uint32_t>(count)) + U32(static_cast<uint32_t>(kNative)) + list);
        ASSERT_EQ(0, data.header.result);
        size_t at = 8;
        for (uint64_t k = 0; k < count; ++k) {
            ASSERT_LE(at + 16 + kNative, data.body.size());
            EXPECT_TRUE(data.body.compare(at + 16, kNative, indextest::ClusterBytes(now, k, kNative)) == 0)
                << "cluster " << k;
            at += 16 + kNative;
        }
        std::vector<uint64_t> some = {0, count - 1};  // the last one partial
        for (bool marked : {true, false}) {
            some.push_back(std::find(bits.begin(), bits.end(), marked) - bits.begin());
        }
        ostrandtest::ExpectByteAndDigestReads(&c, static_cast<uint32_t>(kNative), now, some, 1024 * K - 10, 130000);
        // Changes since the backing volume, named as the top stores it.
        const std::string diff = "../img-base/base-lv";
        const std::vector<uint8_t> since = indextest::ExpectedItems(map, kSize, kNative, kNative, 1);
        const std::vector<bool> changed = AnswerBits(c.Call(6, diff), 6);
        ASSERT_EQ(count, changed.size());
        EXPECT_EQ(since, AnswerItems(c.Call(47, rpctest::Field(diff, 1024) + U32(static_cast<uint32_t>(count)) +
                                                    U32(static_cast<uint32_t>(kNative)) + list),
                                     count));
        for (uint64_t k = 0; k < count; ++k) {
            EXPECT_EQ(since[k] != 0, changed[k]) << "cluster " << k;
        }
        ExpectRefusal(c.Call(3), 3, 0);
        // Volumes the host activated stay active.
        EXPECT_TRUE(TakeCalls().empty());
    }
}

TEST_F(KvmDiskRpcServerOvirtBlockTest, ARecoveryFindsItsVolumeByTheDiskIdentityAndBadNamesOpenNothing) {
    Client c;
    ASSERT_TRUE(c.Connect(daemon_->port));
    TakeCalls();
    ExpectRefusal(c.Call(2, Record(2, 2, "target-lv").Body()), 2, 0);
    EXPECT_EQ(TakeCalls(), std::vector<std::vector<std::string>>({{"lvdisplay"}}));
    ExpectRefusal(c.Call(3), 3, 0);

    struct Case {
        const char* what;
        OpenRecord record;
        int result;
    };
    const Case cases[] = {
        {"no such volume", Record(2, 1, "gone-lv"), 1},
        {"a name in two volume groups", Record(3, 1, "twice"), 1},
        {"an option for a name", Record(2, 1, "-a"), 4},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        ExpectRefusal(c.Call(1, k.record.Body()), 1, k.result);
        ExpectRefusal(c.Call(4), 4, 3668);
    }
    EXPECT_NE(std::string::npos, daemon_->Log().find("can't replace the vserver disk path"));
    // Still serving: the snapshot volume opens on the same connection.
    ExpectRefusal(c.Call(1, Record(2, 1, "snap-lv").Body()), 1, 0);
    ExpectRefusal(c.Call(3), 3, 0);
}

// Restores into a qcow2 volume (a real block device) one cluster and 1 KiB smaller than the
// backed-up disk: each write is stored whole or refused with nothing stored, and the close says
// which; a disk of the volume's size, its last cluster padded, restores exactly.
TEST_F(KvmDiskRpcServerOvirtBlockTest, WritesAtTheVolumeEndAreStoredWholeOrRefused) {
    if (end_device_->Path().empty()) {
        GTEST_SKIP() << end_device_->Problem();
    }
    ostrandtest::EndTarget t;
    t.cluster = static_cast<uint32_t>(kNative);
    t.size = kEndSize;
    t.refusal = 88;
    t.fresh = [](const std::string& old) {
        EXPECT_TRUE(end_device_->Resize(old.size()) && end_device_->Write(old));
        return Record(2, 2, "end-lv");
    };
    t.bytes = [] { return end_device_->Read(); };
    ostrandtest::ExpectRestoresAtTheEnd(daemon_->port, t);
}

}  // namespace
