// qcow2 volume chains of an oVirt host on logical volumes, opened through the running daemon.
// The recording LVM stand-in is bound over /usr/sbin/lvm in the daemon's mount namespace; a
// volume's node is a link in a temp folder to a qemu-made image while the volume is active.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../ostrand_test_daemon.h"
#include "../ostrand_test_lvm.h"

namespace {

using ostrandtest::OpenRecord;
using ostrandtest::Sh;

class KvmDiskRpcServerOvirtLvTest : public ostrandtest::LvmDaemonTest {
protected:
    void SetUp() override {
        // top over base, naming it through another image's folder as the platform does; stray
        // over a volume LVM does not know.
        Sh("cd " + lvm_.Path() + " && mkdir vg0 img"
           " && qemu-img create -q -f qcow2 img/base 2M && qemu-io -c 'write -P 7 0 1M' img/base >/dev/null"
           " && qemu-img create -q -f qcow2 -b base -F qcow2 img/top 2M"
           " && qemu-io -c 'write -P 8 64k 64k' img/top >/dev/null"
           " && qemu-img rebase -q -u -b ../img-uuid/base -F qcow2 img/top"
           " && qemu-img create -q -f qcow2 -u -b ../img-uuid/gone -F qcow2 img/stray 2M");
        ASSERT_NO_FATAL_FAILURE(StartDaemon(Volumes()));
    }

    // The volumes in vg0, each node a link in the stand-in's folder to its image while active.
    std::vector<Volume> Volumes() const {
        std::vector<Volume> lvs;
        for (const char* name : {"top", "base", "stray"}) {
            Volume v;
            v.vg = "vg0";
            v.name = name;
            v.size = "2.00 MiB";
            v.node = Node(name);
            v.image = lvm_.File(std::string("img/") + name);
            lvs.push_back(v);
        }
        return lvs;
    }
    std::string Node(const std::string& name) const { return lvm_.File("vg0/" + name); }
    OpenRecord Record(const std::string& name) const {
        OpenRecord r;
        r.disk_identity = Node(name);
        r.hypervisor_type = 13;
        r.storage_type = 2;  // iSCSI
        r.disk_type = 2;
        r.snapshot_type = 2;
        r.open_flag = 1;
        return r;
    }
};

// A volume that was active before the open (the host's own activation) is used as it is and
// stays active after the close, and after an open that failed below it; a volume of the chain
// that the open activated is still deactivated at the close.
TEST_F(KvmDiskRpcServerOvirtLvTest, OnlyTheOpensOwnActivationsAreGivenBack) {
    ExpectOnlyTheOpensOwnActivationsAreGivenBack(
        Volumes(), {
                       {"nothing active", Record("top"), {}, {"top", "base"}},
                       {"the top and its backing volume", Record("top"), {"top", "base"}, {"top", "base"}},
                       {"the top only", Record("top"), {"top"}, {"top", "base"}},
                       {"the backing volume only", Record("top"), {"base"}, {"top", "base"}},
                       {"a failed open below the volume", Record("stray"), {"stray"}, {}},
                   });
}

}  // namespace
