// qcow2 volume chains of an oVirt host on logical volumes, opened through the running daemon.
// The recording LVM stand-in is bound over /usr/sbin/lvm in the daemon's mount namespace; a
// volume's node is a link in a temp folder to a qemu-made image while the volume is active.

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "../ostrand_test_daemon.h"
#include "../ostrand_test_opens.h"
#include "support/zv_standin_calls.h"

namespace {

using ostrandtest::Client;
using ostrandtest::Daemon;
using ostrandtest::OpenRecord;
using ostrandtest::Sh;
using rpctest::Ack;

class KvmDiskRpcServerOvirtLvTest : public ::testing::Test {
protected:
    void SetUp() override {
        lvm_ = std::make_unique<zvtest::TempDir>();
        setenv("LVM_STANDIN_DIR", lvm_->Path().c_str(), 1);
        // top over base, naming it through another image's folder as the platform does; stray
        // over a volume LVM does not know.
        Sh("cd " + lvm_->Path() + " && mkdir vg0 img"
           " && qemu-img create -q -f qcow2 img/base 2M && qemu-io -c 'write -P 7 0 1M' img/base >/dev/null"
           " && qemu-img create -q -f qcow2 -b base -F qcow2 img/top 2M"
           " && qemu-io -c 'write -P 8 64k 64k' img/top >/dev/null"
           " && qemu-img rebase -q -u -b ../img-uuid/base -F qcow2 img/top"
           " && qemu-img create -q -f qcow2 -u -b ../img-uuid/gone -F qcow2 img/stray 2M");
        daemon_ = std::make_unique<Daemon>();
        daemon_->box.AddBind(std::string(ZV_TEST_SUPPORT_DIR) + "/lvm_standin.py", "/usr/sbin/lvm");
        ASSERT_TRUE(daemon_->Start()) << daemon_->Err();
    }
    void TearDown() override { daemon_.reset(); }

    // The stand-in's state: the volumes in vg0, those named active, their nodes made.
    void State(const std::set<std::string>& active) {
        std::string json = "[";
        for (const char* name : {"top", "base", "stray"}) {
            const bool on = active.count(name) != 0;
            json += std::string(json.size() > 1 ? "," : "") + "{\"vg\":\"vg0\",\"name\":\"" + name +
                    "\",\"size\":\"2.00 MiB\",\"active\":" + (on ? "true" : "false") + ",\"open\":0,\"node\":\"" +
                    Node(name) + "\",\"image\":\"" + lvm_->File(std::string("img/") + name) + "\"}";
            unlink(Node(name).c_str());
            if (on) {
                Sh("ln -s " + lvm_->File(std::string("img/") + name) + " " + Node(name));
            }
        }
        ASSERT_TRUE(zvtest::WriteFile(lvm_->File("state.json"), json + "]"));
    }
    std::string Node(const std::string& name) const { return lvm_->File("vg0/" + name); }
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
    std::set<std::string> Active() const { return zvtest::ReadStandinActiveLvs(lvm_->File("state.json")); }

    std::unique_ptr<zvtest::TempDir> lvm_;
    std::unique_ptr<Daemon> daemon_;
};

// A volume that was active before the open (the host's own activation) is used as it is and
// stays active after the close, and after an open that failed below it; a volume of the chain
// that the open activated is still deactivated at the close.
TEST_F(KvmDiskRpcServerOvirtLvTest, OnlyTheOpensOwnActivationsAreGivenBack) {
    struct Case {
        const char* what;
        const char* lv;
        std::set<std::string> active_before;
        bool opens;
    };
    const Case cases[] = {
        {"nothing active", "top", {}, true},
        {"the top and its backing volume", "top", {"top", "base"}, true},
        {"the top only", "top", {"top"}, true},
        {"the backing volume only", "top", {"base"}, true},
        {"a failed open below the volume", "stray", {"stray"}, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        ASSERT_NO_FATAL_FAILURE(State(k.active_before));
        std::set<std::string> before;
        for (const std::string& lv : k.active_before) {
            before.insert("vg0/" + lv);
        }
        Client c;
        ASSERT_TRUE(c.Connect(daemon_->port));
        Ack open = c.Call(1, Record(k.lv).Body());
        ASSERT_TRUE(open.ok);
        if (k.opens) {
            ASSERT_EQ(0, open.header.result) << daemon_->Log();
            EXPECT_EQ((std::set<std::string>{"vg0/top", "vg0/base"}), Active());
            EXPECT_EQ(0, c.Call(3).header.result);
        } else {
            EXPECT_NE(0, open.header.result);
            EXPECT_EQ(3668, c.Call(4).header.result) << "nothing stays open";
        }
        EXPECT_EQ(before, Active());
        for (const char* lv : {"top", "base", "stray"}) {
            EXPECT_EQ(k.active_before.count(lv) != 0, access(Node(lv).c_str(), F_OK) == 0) << lv;
        }
    }
}

}  // namespace
