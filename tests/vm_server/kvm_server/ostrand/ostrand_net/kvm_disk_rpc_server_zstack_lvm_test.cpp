// ZStack disks on shared-block LVM through the running daemon: a qcow2 root volume over a
// snapshot over a template, each on its own logical volume and naming the one below by its
// device path. The LVM tools are a recording stand-in (no device-mapper here) whose device
// nodes, in the sandbox's own /dev, are links to qcow2 files made by qemu. Each volume is
// activated shared ("lvchange -asy", never "-K") under its lock file before it is opened and
// deactivated after the close; the backup reads what qemu reads.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "../ostrand_test_daemon.h"
#include "../ostrand_test_lvm.h"
#include "../ostrand_test_opens.h"

namespace {

using ostrandtest::Client;
using ostrandtest::Daemon;
using ostrandtest::ListBody;
using ostrandtest::OpenRecord;
using ostrandtest::Sh;
using ostrandtest::U32;
using ostrandtest::U64;
using rpctest::Ack;

const uint32_t kNative = 64 * 1024;

class KvmDiskRpcServerZStackLvmTest : public ostrandtest::LvmDaemonTest {
protected:
    void SetUp() override {
        const std::string d = lvm_.Path();
        // The chain as files first (qemu's view of it), then renamed to the device paths.
        Sh("cd " + d + " && qemu-img create -q -f qcow2 -o cluster_size=2097152 tmpl.img 4M"
           " && qemu-io -c 'write -P 1 0 3M' tmpl.img >/dev/null"
           " && qemu-img create -q -f qcow2 -o cluster_size=65536 -b tmpl.img -F qcow2 snap.img"
           " && qemu-io -c 'write -P 2 1M 128k' -c 'write -z 2M 64k' snap.img >/dev/null"
           " && qemu-img create -q -f qcow2 -o cluster_size=65536 -b snap.img -F qcow2 vol.img"
           " && qemu-io -c 'write -P 3 64k 64k' -c 'discard 1M 64k' vol.img >/dev/null"
           " && qemu-img convert -O raw vol.img vol.raw"
           " && qemu-img rebase -u -b /dev/vg-zs/snap -F qcow2 vol.img"
           " && qemu-img rebase -u -b /dev/vg-zs/tmpl -F qcow2 snap.img && mkdir broken"
           " && qemu-img create -q -f qcow2 -b /dev/vg-zs/gone -F qcow2 -u orphan.img 4M");
        ASSERT_NO_FATAL_FAILURE(StartDaemon(Volumes()));
    }

    // The volumes in vg-zs, none active; each node links to its file while it is active.
    std::vector<Volume> Volumes() const {
        std::vector<Volume> lvs;
        for (const char* name : {"vol", "snap", "tmpl", "broken", "orphan"}) {
            Volume v;
            v.vg = "vg-zs";
            v.name = name;
            v.size = "4.00 MiB";
            v.file = lvm_.File(std::string(name) + (std::string(name) == "broken" ? "" : ".img"));
            lvs.push_back(v);
        }
        return lvs;
    }

    // The lvchange runs since the daemon started, without the tool's path.
    std::vector<std::string> Changes() const {
        std::vector<std::string> calls;
        for (const std::string& run : lvm_.CallLines()) {
            if (run.compare(0, 8, "lvchange") == 0) {
                calls.push_back(run);
            }
        }
        return calls;
    }
    OpenRecord Record(const std::string& lv, int32_t open_flag = 1) const {
        OpenRecord r;
        r.disk_identity = "/dev/vg-zs/" + lv;
        r.storage_identity = "sharedblock-1";
        r.storage_type = 7;
        r.hypervisor_type = 26;
        r.open_flag = open_flag;
        return r;
    }
};

TEST_F(KvmDiskRpcServerZStackLvmTest, EveryVolumeOfTheChainIsActivatedSharedAndGivenBack) {
    const std::string raw = zvtest::ReadFile(lvm_.File("vol.raw"));
    Client c;
    ASSERT_TRUE(c.Connect(daemon_->port));
    ASSERT_EQ(0, c.Call(1, Record("vol").Body()).header.result) << daemon_->Log();
    EXPECT_EQ(Changes(), (std::vector<std::string>{"lvchange -asy /dev/vg-zs/vol", "lvchange -asy /dev/vg-zs/snap",
                                                   "lvchange -asy /dev/vg-zs/tmpl"}));
    Ack bitmap = c.Call(5);
    ASSERT_EQ(0, bitmap.header.result);
    std::string got(raw.size(), '\0');
    for (uint64_t i = 0; i * kNative < raw.size(); ++i) {
        if (!ostrandtest::BitmapBit(bitmap, i)) {
            continue;
        }
        Ack a = c.Call(8, ListBody(kNative, {i}));
        ASSERT_EQ(0, a.header.result);
        got.replace(i * kNative, kNative, a.body.substr(8 + 16, kNative));
    }
    EXPECT_TRUE(got == raw) << "the backup differs from qemu-img convert";
    ostrandtest::ExpectByteAndDigestReads(&c, kNative, raw, {0, 1, 16, 17, 32, 50}, 1048476, 140000);
    // Changes since the snapshot volume, by the name the volume stores.
    Ack diff = c.Call(6, "/dev/vg-zs/snap");
    ASSERT_EQ(0, diff.header.result);
    EXPECT_TRUE(ostrandtest::BitmapBit(diff, 1));
    EXPECT_FALSE(ostrandtest::BitmapBit(diff, 0));
    ASSERT_EQ(0, c.Call(3).header.result);
    std::vector<std::string> after = Changes();
    ASSERT_EQ(6u, after.size());
    for (const char* lv : {"vol", "snap", "tmpl"}) {
        EXPECT_NE(after.end(), std::find(after.begin() + 3, after.end(), std::string("lvchange -a n /dev/vg-zs/") + lv))
            << lv << " was not given back";
        // The lock files stay until the service starts again.
        EXPECT_EQ(0, zvtest::RunShell("test -f " + daemon_->box.EtcDir() + "/zs-lv-status-lock/" + lv).exit_code);
    }
}

TEST_F(KvmDiskRpcServerZStackLvmTest, AFailedRecoveryOpenGivesTheVolumeBack) {
    // The volume activates, but its node is a folder no image can be opened in.
    Client c;
    ASSERT_TRUE(c.Connect(daemon_->port));
    Ack a = c.Call(2, Record("broken", 2).Body());
    ASSERT_TRUE(a.ok);
    EXPECT_NE(0, a.header.result);
    EXPECT_EQ(Changes(), (std::vector<std::string>{"lvchange -asy /dev/vg-zs/broken", "lvchange -a n /dev/vg-zs/broken"}));
    // The daemon serves on: the chain opens on the same connection.
    EXPECT_EQ(0, c.Call(1, Record("vol").Body()).header.result);
    EXPECT_EQ(0, c.Call(3).header.result);
}

// A connection that ends without a close gives back the whole chain; a chain whose lower
// volume is missing gives back the volume it activated above it.
TEST_F(KvmDiskRpcServerZStackLvmTest, EveryOtherPathOutOfAnOpenGivesItsActivationsBack) {
    {
        SCOPED_TRACE("the connection ends");
        {
            Client c;
            ASSERT_TRUE(c.Connect(daemon_->port));
            ASSERT_EQ(0, c.Call(1, Record("vol").Body()).header.result) << daemon_->Log();
        }
        std::vector<std::string> after;
        for (int i = 0; i < 100 && (after = Changes()).size() < 6; ++i) {
            usleep(100 * 1000);
        }
        ASSERT_EQ(6u, after.size());
        for (const char* lv : {"vol", "snap", "tmpl"}) {
            EXPECT_NE(after.end(), std::find(after.begin() + 3, after.end(), std::string("lvchange -a n /dev/vg-zs/") + lv))
                << lv << " was not given back";
        }
    }
    lvm_.ClearCalls();
    {
        SCOPED_TRACE("a lower volume is missing");
        Client c;
        ASSERT_TRUE(c.Connect(daemon_->port));
        Ack a = c.Call(1, Record("orphan").Body());
        ASSERT_TRUE(a.ok);
        EXPECT_NE(0, a.header.result);
        EXPECT_EQ(Changes(), (std::vector<std::string>{"lvchange -asy /dev/vg-zs/orphan", "lvchange -a n /dev/vg-zs/orphan"}));
        EXPECT_EQ(3668, c.Call(4).header.result) << "nothing stays open";
    }
}

// A volume that was active before the open (activated by the platform's own agent) is used as
// it is and stays active after the close, and after an open that failed below it; a volume of
// the chain that the open activated is still given back.
TEST_F(KvmDiskRpcServerZStackLvmTest, OnlyTheOpensOwnActivationsAreGivenBack) {
    const std::set<std::string> chain = {"vol", "snap", "tmpl"};
    ExpectOnlyTheOpensOwnActivationsAreGivenBack(
        Volumes(), {
                       {"the whole chain", Record("vol"), chain, chain},
                       {"the root volume only", Record("vol"), {"vol"}, chain},
                       {"the template only", Record("vol"), {"tmpl"}, chain},
                       {"a failed open below the volume", Record("orphan"), {"orphan"}, {}},
                   });
}

}  // namespace
