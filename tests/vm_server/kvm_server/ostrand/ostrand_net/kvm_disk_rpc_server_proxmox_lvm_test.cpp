// Proxmox VE disks on shared LVM storage through the running daemon. LVM cannot activate here:
// the recording stand-in is bound over /usr/sbin/lvm in the sandbox, and activating a volume
// links its node /dev/<vg>/<lv> (in the sandbox's /dev overlay) to an image file, deactivating
// removes it. The tool calls, the status lock files in /etc/backup_system, the device-node waits
// and contention with another holder of a lock are checked from outside.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "../ostrand_test_daemon.h"
#include "../ostrand_test_lvm.h"
#include "../ostrand_test_opens.h"
#include "../ostrand_test_writes.h"
#include "support/zv_lock_holder.h"
#include "support/zv_loop_device.h"

namespace {

using ostrandtest::Client;
using ostrandtest::Daemon;
using ostrandtest::OpenRecord;
using ostrandtest::Sh;
using ostrandtest::U32;
using ostrandtest::U64;
using rpctest::Ack;

const uint32_t K = 1024;
const uint32_t kCluster = 64 * K;
const uint64_t kVolumeSize = 1024 * K;

using ostrandtest::Result;

std::string ListBody(const std::vector<uint64_t>& list) {
    std::string b = U32(static_cast<uint32_t>(list.size())) + U32(kCluster);
    for (uint64_t k : list) {
        b += U64(k);
    }
    return b;
}

class KvmDiskRpcServerProxmoxLvmTest : public ostrandtest::LvmDaemonTest {
protected:
    void SetUp() override {
        const std::string d = lvm_.Path();
        // A raw volume; a template's raw volume and a linked clone's qcow2 volume naming it by
        // its device path; a volume held open elsewhere; a restore target.
        Sh("cd " + d + " && head -c " + std::to_string(kVolumeSize) + " /dev/urandom > raw.img"
           " && qemu-img create -q -f raw base.img 1M && qemu-io -f raw -c 'write -P 7 0 512k' base.img >/dev/null"
           " && qemu-img create -q -f qcow2 -b base.img -F raw clone.img 1M"
           " && qemu-io -c 'write -P 8 128k 64k' -c 'write -z 320k 64k' clone.img >/dev/null"
           " && qemu-img convert -O raw clone.img clone.raw"
           " && qemu-img rebase -u -b /dev/vg0/base-100-disk-0 -F raw clone.img"
           " && qemu-img create -q -f qcow2 -b /dev/vg0/vm-104-disk-0 -F raw -u orphan.img 1M"
           " && cp raw.img held.img && head -c " + std::to_string(kVolumeSize) + " /dev/zero > target.img");
        // The host activated the volume held open elsewhere before the daemon started.
        ASSERT_NO_FATAL_FAILURE(StartDaemon(
            {Lv("vm-100-disk-0", "raw.img", false, 0), Lv("base-100-disk-0", "base.img", false, 0),
             Lv("vm-101-disk-0", "clone.img", false, 0), Lv("vm-102-disk-0", "held.img", true, 2),
             Lv("vm-103-disk-0", "target.img", false, 0), Lv("vm-104-disk-0", "", false, 0),
             Lv("vm-105-disk-0", "orphan.img", false, 0), Lv("vm-100-disk-0", "raw.img", false, 0, "vg1")}));
    }

    // A volume whose node links to `file` (in the stand-in's folder unless absolute) while it
    // is active; without a file no node appears.
    Volume Lv(const std::string& name, const std::string& file, bool active, int open,
              const std::string& vg = "vg0") const {
        Volume v;
        v.vg = vg;
        v.name = name;
        v.active = active;
        v.open = open;
        v.file = file.empty() || file[0] == '/' ? file : lvm_.File(file);
        return v;
    }
    // The LVM runs since the last look, one line each, argv[0] by its tool name.
    std::vector<std::string> Calls() const {
        std::vector<std::string> calls = PeekCalls();
        lvm_.ClearCalls();
        return calls;
    }
    // The same, leaving them for the next look.
    std::vector<std::string> PeekCalls() const { return lvm_.CallLines(); }
    static OpenRecord Record(const std::string& lv, int32_t disk_type, int open_flag = 1) {
        OpenRecord r;
        r.disk_identity = lv;
        r.storage_identity = "shared-lvm";
        r.storage_type = 7;
        r.disk_type = disk_type;
        r.snapshot_type = 2;
        r.open_flag = open_flag;
        r.hypervisor_type = 42;
        r.cluster_size = kCluster;
        return r;
    }
    std::string Node(const std::string& lv) const { return daemon_->box.Root() + "/.dev_upper/vg0/" + lv; }
    std::string LockFile(const std::string& lv) const {
        return daemon_->box.EtcDir() + "/proxmox-lvm-status-lock/" + lv;
    }
    static int Mode(const std::string& path) {
        struct stat st;
        return stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
    }
    // Every cluster's data, read in one batch.
    static std::string ReadAll(Client* c, uint64_t size) {
        std::vector<uint64_t> all;
        for (uint64_t i = 0; i * kCluster < size; ++i) {
            all.push_back(i);
        }
        Ack a = c->Call(8, ListBody(all));
        EXPECT_EQ(0, Result(a));
        std::string out;
        size_t at = 8;
        for (size_t i = 0; i < all.size() && at + 16 <= a.body.size(); ++i) {
            const uint32_t len = zv_wire::GetU32(a.body.data() + at + 12);
            out += a.body.substr(at + 16, len);
            at += 16 + len;
        }
        return out;
    }
};

// A raw volume and a qcow2 clone over its template's volume: each volume is activated shared
// ("-asy -K") under its own lock file before it is opened and deactivated after the close; the
// backups read what qemu reads.
TEST_F(KvmDiskRpcServerProxmoxLvmTest, VolumesAreActivatedSharedForTheOpenAndReleasedAtTheClose) {
    {
        SCOPED_TRACE("raw volume");
        Client c;
        ASSERT_TRUE(c.Connect(daemon_->port));
        ASSERT_EQ(0, Result(c.Call(1, Record("/dev/vg0/vm-100-disk-0", 3).Body()))) << daemon_->Log();
        EXPECT_EQ(Calls(), (std::vector<std::string>{"lvdisplay /dev/vg0/vm-100-disk-0",
                                                     "lvchange -asy -K /dev/vg0/vm-100-disk-0"}));
        EXPECT_EQ(0755, Mode(daemon_->box.EtcDir() + "/proxmox-lvm-status-lock"));
        EXPECT_EQ(0644, Mode(LockFile("vm-100-disk-0")));
        Ack bitmap = c.Call(5);
        ASSERT_EQ(0, Result(bitmap));
        EXPECT_EQ(kVolumeSize / kCluster, zv_wire::GetU64(bitmap.body.data()));
        EXPECT_TRUE(ReadAll(&c, kVolumeSize) == zvtest::ReadFile(lvm_.File("raw.img")));
        ostrandtest::ExpectByteAndDigestReads(&c, kCluster, zvtest::ReadFile(lvm_.File("raw.img")), {0, 7, 15},
                                              65530, 70000);
        EXPECT_EQ(0, Result(c.Call(3)));
        EXPECT_EQ(Calls(), (std::vector<std::string>{"lvdisplay /dev/vg0/vm-100-disk-0",
                                                     "lvchange -a n /dev/vg0/vm-100-disk-0", "lvscan --cache"}));
        EXPECT_NE(0, access(Node("vm-100-disk-0").c_str(), F_OK)) << "the node went with the deactivation";
        EXPECT_EQ(0, access(LockFile("vm-100-disk-0").c_str(), F_OK)) << "the lock file stays";
    }
    {
        SCOPED_TRACE("qcow2 clone over the template's volume");
        Client c;
        ASSERT_TRUE(c.Connect(daemon_->port));
        ASSERT_EQ(0, Result(c.Call(1, Record("/dev/vg0/vm-101-disk-0", 2).Body()))) << daemon_->Log();
        EXPECT_EQ(Calls(), (std::vector<std::string>{
                               "lvdisplay /dev/vg0/vm-101-disk-0", "lvchange -asy -K /dev/vg0/vm-101-disk-0",
                               "lvdisplay /dev/vg0/base-100-disk-0", "lvchange -asy -K /dev/vg0/base-100-disk-0"}));
        const std::string want = zvtest::ReadFile(lvm_.File("clone.raw"));
        EXPECT_TRUE(ReadAll(&c, want.size()) == want) << "the clone differs from qemu-img convert";
        ostrandtest::ExpectByteAndDigestReads(&c, kCluster, want, {0, 2, 5, 9, 15}, 100000, 200000);
        Ack diff = c.Call(6, std::string("/dev/vg0/base-100-disk-0"));
        EXPECT_EQ(0, Result(diff));
        EXPECT_EQ(0, Result(c.Call(3)));
        EXPECT_EQ(Calls(), (std::vector<std::string>{
                               "lvdisplay /dev/vg0/vm-101-disk-0", "lvchange -a n /dev/vg0/vm-101-disk-0",
                               "lvscan --cache", "lvdisplay /dev/vg0/base-100-disk-0",
                               "lvchange -a n /dev/vg0/base-100-disk-0", "lvscan --cache"}));
        EXPECT_EQ(0, access(LockFile("base-100-disk-0").c_str(), F_OK));
    }
    {
        SCOPED_TRACE("recovery into a volume");
        const std::string data = zvtest::ReadFile(lvm_.File("raw.img"));
        Client c;
        ASSERT_TRUE(c.Connect(daemon_->port));
        ASSERT_EQ(0, Result(c.Call(2, Record("/dev/vg0/vm-103-disk-0", 3, 2).Body())));
        for (uint64_t off = 0; off < kVolumeSize; off += kCluster) {
            const std::string piece = data.substr(off, kCluster);
            ASSERT_EQ(0, Result(c.Call(26, U64(off) + U32(0) + U32(kCluster) + piece)));
        }
        EXPECT_EQ(0, Result(c.Call(3)));
        EXPECT_TRUE(zvtest::ReadFile(lvm_.File("target.img")) == data);
        EXPECT_EQ(Calls(), (std::vector<std::string>{
                               "lvdisplay /dev/vg0/vm-103-disk-0", "lvchange -asy -K /dev/vg0/vm-103-disk-0",
                               "lvdisplay /dev/vg0/vm-103-disk-0", "lvchange -a n /dev/vg0/vm-103-disk-0",
                               "lvscan --cache"}));
    }
}

// Restores into a raw and a qcow2 volume (a real block device) one cluster and 1 KiB smaller
// than the backed-up disk: each write is stored whole or refused with nothing stored, and the
// close says which; a disk of the volume's size, its last cluster padded, restores exactly.
TEST_F(KvmDiskRpcServerProxmoxLvmTest, WritesAtTheVolumeEndAreStoredWholeOrRefused) {
    zvtest::LoopDevice device;
    ostrandtest::EndTarget t;
    t.cluster = kCluster;
    t.size = 15 * kCluster - K;
    t.refusal = 88;
    if (!device.Attach(lvm_.File("end.img"), t.size)) {
        GTEST_SKIP() << device.Problem();
    }
    ASSERT_TRUE(lvm_.SetState({Lv("vm-106-disk-0", device.Path(), false, 0)}));
    for (int32_t disk_type : {3, 2}) {
        SCOPED_TRACE(disk_type == 3 ? "raw volume" : "qcow2 volume");
        t.fresh = [&](const std::string& old) {
            EXPECT_TRUE(device.Resize(old.size()) && device.Write(old));
            return Record("/dev/vg0/vm-106-disk-0", disk_type, 2);
        };
        t.bytes = [&] { return device.Read(); };
        ostrandtest::ExpectRestoresAtTheEnd(daemon_->port, t);
    }
}

// A volume open elsewhere on this host is used as it is and stays active after the close.
TEST_F(KvmDiskRpcServerProxmoxLvmTest, AVolumeOpenElsewhereStaysActive) {
    Client c;
    ASSERT_TRUE(c.Connect(daemon_->port));
    ASSERT_EQ(0, Result(c.Call(1, Record("/dev/vg0/vm-102-disk-0", 3).Body())));
    EXPECT_EQ(Calls(), (std::vector<std::string>{"lvdisplay /dev/vg0/vm-102-disk-0"}));
    EXPECT_EQ(0, Result(c.Call(3)));
    EXPECT_EQ(Calls(), (std::vector<std::string>{"lvdisplay /dev/vg0/vm-102-disk-0", "lvscan --cache"}));
    EXPECT_EQ(0, access(Node("vm-102-disk-0").c_str(), F_OK));
}

// A volume that was active before the open (the host's own activation) is used as it is and
// stays active after the close, and after an open that failed below it; a volume of the chain
// that the open activated is still deactivated at the close.
TEST_F(KvmDiskRpcServerProxmoxLvmTest, OnlyTheOpensOwnActivationsAreGivenBack) {
    Sh("cd " + lvm_.Path() + " && qemu-img create -q -f qcow2 -b /dev/vg0/vm-199-disk-0 -F raw -u stray.img 1M");
    const std::set<std::string> clone = {"vm-101-disk-0", "base-100-disk-0"};
    ExpectOnlyTheOpensOwnActivationsAreGivenBack(
        {Lv("vm-100-disk-0", "raw.img", false, 0), Lv("base-100-disk-0", "base.img", false, 0),
         Lv("vm-101-disk-0", "clone.img", false, 0), Lv("vm-108-disk-0", "stray.img", false, 0)},
        {
            {"a raw volume", Record("/dev/vg0/vm-100-disk-0", 3), {"vm-100-disk-0"}, {"vm-100-disk-0"}},
            {"a clone and its template's volume", Record("/dev/vg0/vm-101-disk-0", 2), clone, clone},
            {"the template's volume only", Record("/dev/vg0/vm-101-disk-0", 2), {"base-100-disk-0"}, clone},
            {"the clone only", Record("/dev/vg0/vm-101-disk-0", 2), {"vm-101-disk-0"}, clone},
            {"a failed open below the volume", Record("/dev/vg0/vm-108-disk-0", 2), {"vm-108-disk-0"}, {}},
        });
}

// A node that never appears: one activation, five waits with a cache refresh each, then 95;
// the lock is given back and the daemon serves on; below a clone, the clone's volume is
// released again. A path that reads as an option: 4, no tool.
TEST_F(KvmDiskRpcServerProxmoxLvmTest, BadVolumesAnswerTheirCodeAndHoldNothing) {
    Client c;
    ASSERT_TRUE(c.Connect(daemon_->port));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(95, Result(c.Call(1, Record("/dev/vg0/vm-104-disk-0", 3).Body())));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
    const std::vector<std::string> calls = Calls();
    ASSERT_GE(calls.size(), 7u);
    EXPECT_EQ("lvchange -asy -K /dev/vg0/vm-104-disk-0", calls[1]);
    EXPECT_EQ(5, std::count(calls.begin(), calls.end(), std::string("lvscan --cache")));
    EXPECT_EQ(0, zvtest::RunShell("flock -n -x '" + LockFile("vm-104-disk-0") + "' true").exit_code);
    EXPECT_EQ(95, Result(c.Call(1, Record("/dev/vg0/vm-105-disk-0", 2).Body())));
    const std::vector<std::string> chain = Calls();
    ASSERT_GE(chain.size(), 2u);
    EXPECT_EQ("lvchange -asy -K /dev/vg0/vm-105-disk-0", chain[1]);
    EXPECT_EQ(1, std::count(chain.begin(), chain.end(), std::string("lvchange -a n /dev/vg0/vm-105-disk-0")));
    EXPECT_NE(0, access(Node("vm-105-disk-0").c_str(), F_OK));
    EXPECT_EQ(4, Result(c.Call(1, Record("-ay", 3).Body())));
    EXPECT_TRUE(Calls().empty());
    ASSERT_EQ(0, Result(c.Call(1, Record("/dev/vg0/vm-100-disk-0", 3).Body())));
    EXPECT_EQ(0, Result(c.Call(3)));
}

// A connection that ends without a close releases its volume; a volume whose activated node
// cannot be written (it is a folder) is released by the failed recovery open.
TEST_F(KvmDiskRpcServerProxmoxLvmTest, EveryOtherPathOutOfAnOpenReleasesTheVolume) {
    {
        SCOPED_TRACE("the connection ends");
        {
            Client c;
            ASSERT_TRUE(c.Connect(daemon_->port));
            ASSERT_EQ(0, Result(c.Call(1, Record("/dev/vg0/vm-100-disk-0", 3).Body()))) << daemon_->Log();
            EXPECT_EQ(0, access(Node("vm-100-disk-0").c_str(), F_OK));
        }
        // The release ends when its lock is given back after the deactivation; the lock is free
        // before the release starts too, so both are waited for, and the calls are only read
        // (a look that clears them would lose a line the release writes meanwhile).
        const std::string free_lock = "flock -n -x '" + LockFile("vm-100-disk-0") + "' true";
        const std::string deactivation = "lvchange -a n /dev/vg0/vm-100-disk-0";
        auto released = [&] {
            const std::vector<std::string> seen = PeekCalls();
            return std::find(seen.begin(), seen.end(), deactivation) != seen.end() &&
                   zvtest::RunShell(free_lock).exit_code == 0;
        };
        EXPECT_TRUE(rpctest::WaitFor(released, 20000)) << zvtest::ReadFile(lvm_.File("calls"));
        EXPECT_NE(0, access(Node("vm-100-disk-0").c_str(), F_OK)) << "the node went with the deactivation";
        const std::vector<std::string> calls = Calls();
        EXPECT_NE(calls.end(), std::find(calls.begin(), calls.end(), deactivation));
    }
    {
        SCOPED_TRACE("the activated node cannot be written");
        Sh("mkdir " + lvm_.File("folder"));
        ASSERT_TRUE(lvm_.SetState({Lv("vm-107-disk-0", "folder", false, 0)}));
        Client c;
        ASSERT_TRUE(c.Connect(daemon_->port));
        Ack a = c.Call(2, Record("/dev/vg0/vm-107-disk-0", 3, 2).Body());
        ASSERT_TRUE(a.ok);
        EXPECT_NE(0, a.header.result);
        const std::vector<std::string> calls = Calls();
        ASSERT_GE(calls.size(), 2u);
        EXPECT_EQ("lvchange -asy -K /dev/vg0/vm-107-disk-0", calls[1]);
        EXPECT_EQ(1, std::count(calls.begin(), calls.end(), std::string("lvchange -a n /dev/vg0/vm-107-disk-0")));
        EXPECT_NE(0, access(Node("vm-107-disk-0").c_str(), F_OK));
        EXPECT_EQ(3668, Result(c.Call(4))) << "nothing stays open";
    }
}

// Two openers of one volume base name (here in two volume groups) wait for each other's lock:
// while another process holds the lock file the open waits, and runs its tools only after.
TEST_F(KvmDiskRpcServerProxmoxLvmTest, TheStatusLockKeepsOpenersApart) {
    Sh("mkdir -p " + daemon_->box.EtcDir() + "/proxmox-lvm-status-lock");
    zvtest::LockHolder held;
    ASSERT_TRUE(held.Hold(LockFile("vm-100-disk-0"), 3000));
    Client c;
    ASSERT_TRUE(c.Connect(daemon_->port));
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(0, Result(c.Call(1, Record("/dev/vg1/vm-100-disk-0", 3).Body())));
    EXPECT_TRUE(held.LetGo()) << "the open went ahead while the lock was held";
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2000));
    EXPECT_EQ(Calls(), (std::vector<std::string>{"lvdisplay /dev/vg1/vm-100-disk-0",
                                                 "lvchange -asy -K /dev/vg1/vm-100-disk-0"}));
    EXPECT_EQ(0, Result(c.Call(3)));
}

}  // namespace
