// Volume control of the oVirt driver against recording stand-ins: the LVM tools (bound over
// /usr/sbin/lvm in a private mount namespace; activating an LV links its node to an image
// file, deactivating removes it), rpm and lsblk on PATH. Lock files live in a temp folder.
#include "disk_operator/vm_ovirt_disk_driver.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <string>
#include <vector>

#include "disk_operator/vm_raw_single_disk_operator.h"
#include "raw_test_images.h"
#include "support/zv_lock_holder.h"
#include "support/zv_lvm_standin.h"
#include "support/zv_standin_calls.h"
#include "support/zv_test_support.h"
#include "zv_common/vm_server_error.h"
#include "zv_common/zv_bitmap.h"
#include "zv_common/zv_log.h"
#include "zv_common/zv_util.h"

namespace {

using Argv = std::vector<std::string>;

// Null until SetUpTestSuite points them at its two static folders; Log() goes through this one, so
// it can be called only from a running test.
zvtest::TempDir* g_log_dir = nullptr;
zvtest::TempDir* g_bin_dir = nullptr;

// Drives volume control without a full open: Set fills the two open parameters directly, and
// OpenControlLv and CloseControlLv can then be called alone. The destructor closes, so a test that
// leaves early on a failed ASSERT still lets its volume go; the close therefore has to bear a
// driver that was not opened or is already closed.
class LvDriver : public VmOvirtDiskDriver {
public:
    ~LvDriver() override { CloseVirtualDisk(); }
    void Set(int32_t hypervisor, int32_t storage) {
        open_params.hypervisor_type = hypervisor;
        open_params.storage_type = storage;
    }
    // The open volume's bytes go through c from now on.
    int Route(VmStorageConnectorInterface* c) { return current_operator->Init(c, native_cluster_size); }
};

std::string Unquoted(const char* literal) {
    std::string s = literal;
    return s.substr(1, s.size() - 2);
}

class OvirtLvTest : public ::testing::Test {
protected:
    // Runs once, before the first test. The bind covers the LVM tools, which are replaced at their
    // absolute path; rpm and lsblk are replaced through PATH instead.
    static void SetUpTestSuite() {
        ASSERT_NO_FATAL_FAILURE(zvtest::LvmStandin::BindInThisProcess());
        static zvtest::TempDir bin_dir;  // the program's to its end, removed at exit
        g_bin_dir = &bin_dir;
        // Both scripts print the file their variable names, if it exists, and exit 0 either way. A
        // test that writes no rpm.out thus gets a successful but empty answer from rpm, which
        // counts as an older host.
        ASSERT_TRUE(zvtest::WriteFile(g_bin_dir->File("rpm"),
                                      "#!/bin/sh\n[ -f \"$RPM_STANDIN_OUT\" ] && cat \"$RPM_STANDIN_OUT\"\nexit 0\n"));
        ASSERT_TRUE(zvtest::WriteFile(g_bin_dir->File("lsblk"),
                                      "#!/bin/sh\n[ -f \"$LSBLK_STANDIN_OUT\" ] && cat \"$LSBLK_STANDIN_OUT\"\n"
                                      "exit 0\n"));
        // Without the execute bit the PATH search would pass over the scripts.
        chmod(g_bin_dir->File("rpm").c_str(), 0755);
        chmod(g_bin_dir->File("lsblk").c_str(), 0755);
        setenv("PATH", (g_bin_dir->Path() + ":/usr/sbin:/usr/bin:/sbin:/bin").c_str(), 1);
        static zvtest::TempDir log_dir;  // the program's to its end, removed at exit
        g_log_dir = &log_dir;
        ZvLog::GetLogger()->Init("ovirtlvtest", g_log_dir->Path(), new VmServerError(), true, 7, "debug");
    }

    void SetUp() override {
        setenv("LVM_STANDIN_DIR", dir_.Path().c_str(), 1);
        setenv("RPM_STANDIN_OUT", dir_.File("rpm.out").c_str(), 1);
        setenv("LSBLK_STANDIN_OUT", dir_.File("lsblk.out").c_str(), 1);
        mkdir(dir_.File("vg0").c_str(), 0755);
        mkdir(dir_.File("img").c_str(), 0755);
        // Only the path is made up here, not the folder: tests check whether the driver created
        // it. The closing slash lets them append an LV name directly.
        lock_dir_ = dir_.File("ovirt-lock") + "/";
    }

    // One LV in vg0 whose node is dir/vg0/<name>, linked to dir/img/<name> when active.
    std::string Lv(const std::string& name, bool active, int open, bool image = true) {
        // With image false the "image" key is left out, so activating the LV has nothing to link
        // and its node does not appear.
        return std::string("{\"vg\":\"vg0\",\"name\":\"") + name + "\",\"size\":\"1.00 GiB\",\"active\":" +
               (active ? "true" : "false") + ",\"open\":" + std::to_string(open) + ",\"node\":\"" + Node(name) +
               "\"" + (image ? ",\"image\":\"" + dir_.File("img/" + name) + "\"" : "") + "}";
    }
    std::string Node(const std::string& name) { return dir_.File("vg0/" + name); }
    // A backup open of the oVirt volume on the LV `name`, in its present state.
    VmDiskDriverOpenParams Backup(const std::string& name, int32_t storage, int32_t disk_type) {
        VmDiskDriverOpenParams p;
        // The identity is the node's path, which need not exist yet: the open is what activates
        // the LV.
        p.disk_identity = Node(name);
        p.hypervisor_type = 10;
        p.storage_type = storage;
        p.disk_type = disk_type;
        p.open_flag = VM_DISK_OPEN_BACKUP;
        p.snapshot_type = VM_SNAPSHOT_EXTERNAL;
        return p;
    }
    void SetState(const std::vector<std::string>& lvs) {
        std::string json = "[";
        for (size_t i = 0; i < lvs.size(); ++i) {
            json += (i ? "," : "") + lvs[i];
        }
        ASSERT_TRUE(zvtest::WriteFile(dir_.File("state.json"), json + "]"));
    }
    // For tests that call the LV control directly. The lock folder moves into the temp folder, and
    // the node wait of 2 bounds the case in which the node does not come.
    void Prepare(LvDriver* d, int32_t hypervisor, int32_t storage) {
        d->Set(hypervisor, storage);
        d->SetLockDirForTest(lock_dir_);
        d->SetNodeWaitForTest(2);
    }
    // Hands out the calls recorded since the last time and deletes the record, so a bare Calls()
    // serves to drop what an earlier step ran. Program paths are cut to their last part,
    // /usr/sbin/lvchange to lvchange; without a slash rfind gives npos, npos + 1 is 0, and the
    // name stays whole.
    std::vector<Argv> Calls() {
        std::vector<Argv> calls = zvtest::ReadStandinCalls(dir_.File("calls"));
        for (Argv& a : calls) {
            a[0] = a[0].substr(a[0].rfind('/') + 1);
        }
        unlink(dir_.File("calls").c_str());
        return calls;
    }
    // Reads log files directly in the folder and one level below; cat's complaints about folders
    // and unmatched patterns are dropped. The folder serves the whole suite, so lines of tests
    // that ran before are in the text too.
    static std::string Log() {
        return zvtest::RunShell("cat " + g_log_dir->Path() + "/*/* " + g_log_dir->Path() + "/* 2>/dev/null").out;
    }

    zvtest::TempDir dir_;
    std::string lock_dir_;
};

// "4.10.0" is the case a text comparison would get wrong, since '1' sorts before '5'. "3.99.99"
// shows that the first number decides before the later ones count, "4.5" that a missing third
// number does no harm, and the last two that text without a version counts as older.
TEST(OvirtVersion, VersionsCompareNumberByNumber) {
    struct Case {
        const char* version;
        bool later;
    } cases[] = {{"4.5.0", true}, {"4.5", true}, {"4.10.0", true}, {"4.5.10", true}, {"5.0", true},
                 {"4.4.10", false}, {"4.4", false}, {"3.99.99", false}, {"", false}, {"abc", false}};
    for (const Case& c : cases) {
        EXPECT_EQ(c.later, VmOvirtDiskDriver::IsVersion45OrLater(c.version)) << c.version;
    }
}

// No rpm.out is written, so the version query comes back empty and the older config literal is
// expected in the calls.
TEST_F(OvirtLvTest, InactiveLvIsActivatedThenDeactivatedWithTheOlderHostOptions) {
    SetState({Lv("top", false, 0)});
    ASSERT_TRUE(zvtest::WriteFile(dir_.File("img/top"), "x"));
    LvDriver d;
    Prepare(&d, 10, VM_STORAGE_FC);
    ASSERT_EQ(0, d.CheckIsOvirtAndVersion45());
    EXPECT_FALSE(d.IsOvirt45());
    const std::string old = Unquoted(VmOvirtDiskDriver::kLvmConfigOld);
    const std::string node = Node("top");
    EXPECT_EQ(0, d.OpenControlLv(node));
    EXPECT_EQ(0, access(node.c_str(), F_OK));
    // The order is part of the check: the cache is refreshed before the state is asked for, and
    // the state decides whether lvchange runs at all.
    EXPECT_EQ((std::vector<Argv>{{"lvscan", "--cache", "--config", old},
                                 {"lvdisplay", node, "--config", old},
                                 {"lvchange", "-ay", node, "--config", old}}),
              Calls());
    EXPECT_EQ(0, access((lock_dir_ + "top").c_str(), F_OK)) << "the lock file stays";
    EXPECT_EQ(0, d.CloseControlLv(node));
    EXPECT_NE(0, access(node.c_str(), F_OK));
    // The close refreshes the cache on both sides of the change, here without the config option.
    EXPECT_EQ((std::vector<Argv>{{"lvscan", "--cache"},
                                 {"lvdisplay", node, "--config", old},
                                 {"lvchange", "-an", node, "--config", old},
                                 {"lvscan", "--cache"}}),
              Calls());
    EXPECT_EQ(0, access((lock_dir_ + "top").c_str(), F_OK));
    // The node present: nothing is run at the open.
    ASSERT_TRUE(zvtest::WriteFile(node, "x"));
    // A plain file at the node's path is enough: the open goes by the path's existence, although
    // the LV itself is inactive at this point.
    EXPECT_EQ(0, d.OpenControlLv(node));
    EXPECT_TRUE(Calls().empty());
}

// The version is taken out of the package name, 4.10.0 from
// ovirt-host-dependencies-4.10.0-1.el8.x86_64, and it decides between the two config literals and
// whether a device list is passed.
TEST_F(OvirtLvTest, NewerHostsAddTheDeviceListAndNoAutobackupOnChangesOnly) {
    SetState({Lv("top", false, 0)});
    ASSERT_TRUE(zvtest::WriteFile(dir_.File("img/top"), "x"));
    ASSERT_TRUE(zvtest::WriteFile(dir_.File("rpm.out"), "ovirt-host-dependencies-4.10.0-1.el8.x86_64\n"));
    ASSERT_TRUE(zvtest::WriteFile(dir_.File("lsblk.out"),
                                  "/dev/sda disk\n/dev/mapper/mpath a mpath\n/dev/mapper/mpathb mpath\n"));
    LvDriver d;
    Prepare(&d, 13, VM_STORAGE_ISCSI);
    ASSERT_EQ(0, d.CheckIsOvirtAndVersion45());
    EXPECT_TRUE(d.IsOvirt45());
    EXPECT_EQ("4.10.0", d.OvirtVersion());
    std::string devices;
    ASSERT_EQ(0, d.GetMapperList(&devices));
    // The disk line is left out, and the two mpath lines each give their text up to the first
    // blank, joined by a comma.
    EXPECT_EQ("/dev/mapper/mpath,/dev/mapper/mpathb", devices);
    const std::string cfg = Unquoted(VmOvirtDiskDriver::kLvmConfig45);
    const std::string node = Node("top");
    EXPECT_EQ(0, d.OpenControlLv(node));
    // No lvscan runs here, unlike on older hosts. The query gets the device list but not
    // --autobackup, which goes only with lvchange.
    EXPECT_EQ((std::vector<Argv>{{"lvdisplay", node, "--config", cfg, "--devices", devices},
                                 {"lvchange", "-ay", node, "--config", cfg, "--devices", devices, "--autobackup", "n"}}),
              Calls());
    EXPECT_EQ(0, d.CloseControlLv(node));
    EXPECT_EQ((std::vector<Argv>{{"lvdisplay", node, "--config", cfg, "--devices", devices},
                                 {"lvchange", "-an", node, "--config", cfg, "--devices", devices, "--autobackup", "n"}}),
              Calls());
}

TEST_F(OvirtLvTest, AnLvHeldOpenIsNeverDeactivated) {
    SetState({Lv("held", true, 1)});
    ASSERT_TRUE(zvtest::WriteFile(dir_.File("img/held"), "x"));
    LvDriver d;
    Prepare(&d, 19, VM_STORAGE_SCSI);
    const std::string node = Node("held");
    EXPECT_EQ(0, d.OpenControlLv(node));  // active, no node: activated once
    EXPECT_EQ(0, access(node.c_str(), F_OK));
    // Drops the calls of the open, so that what follows shows the close alone.
    Calls();
    EXPECT_EQ(0, d.CloseControlLv(node));
    std::vector<Argv> calls = Calls();
    // One query is all the close runs: it finds an open count of 1, so no lvchange follows and the
    // node stays in place.
    ASSERT_EQ(1u, calls.size());
    EXPECT_EQ("lvdisplay", calls[0][0]);
    EXPECT_EQ(0, access(node.c_str(), F_OK));
}

// Both cases run the same three calls: a first one, then lvchange -an, then lvchange -ay. With an
// image behind the LV the second change brings the node and the open answers 0; without one the
// node is still missing after the cycle and the answer is 95.
TEST_F(OvirtLvTest, ActiveLvWithoutANodeIsWaitedForThenCycled) {
    struct Case {
        bool image;  // whether activation makes the node
        int want;
    } cases[] = {{true, 0}, {false, 95}};
    for (const Case& c : cases) {
        SetState({Lv("idle", true, 0, c.image)});
        ASSERT_TRUE(zvtest::WriteFile(dir_.File("img/idle"), "x"));
        LvDriver d;
        Prepare(&d, 27, VM_STORAGE_MPATH);
        const std::string node = Node("idle");
        EXPECT_EQ(c.want, d.OpenControlLv(node));
        std::vector<Argv> calls = Calls();
        ASSERT_EQ(3u, calls.size());
        EXPECT_EQ((Argv{"lvchange", "-an", node, "--config", Unquoted(VmOvirtDiskDriver::kLvmConfigOld)}),
                  calls[1]);
        EXPECT_EQ("-ay", calls[2][1]);
        // Both cases use the same node path. Left in place, the node of the first case would let
        // the second open succeed at once without running anything.
        unlink(node.c_str());
    }
    // Searched as literal text, so these must match the driver's messages letter for letter.
    EXPECT_NE(std::string::npos, Log().find("lv is active, but file not exist, path: "));
    EXPECT_NE(std::string::npos, Log().find("already do deactive and active, but file stil not exist"));
}

TEST_F(OvirtLvTest, ALockHeldByAnotherProcessTimesOut) {
    SetState({Lv("busy", false, 0)});
    // The holder needs the folder before the driver has had a chance to create it.
    mkdir(lock_dir_.c_str(), 0755);
    zvtest::LockHolder holder;
    // The lock file is named after the last part of the node's path: vg0/busy locks on "busy" in
    // the lock folder.
    ASSERT_TRUE(holder.Hold(lock_dir_ + "busy", 30000));
    LvDriver d;
    Prepare(&d, 10, VM_STORAGE_LOGICAL);
    d.SetLockTimeoutForTest(1);
    // Open and close both take the lock first, so both give up with 1 while the holder has it.
    EXPECT_EQ(1, d.OpenControlLv(Node("busy")));
    EXPECT_EQ(1, d.CloseControlLv(Node("busy")));
    EXPECT_TRUE(Calls().empty()) << "nothing runs without the lock";
    holder.Release();
    EXPECT_NE(std::string::npos, Log().find("lock lv lockfile error, lv-path: "));
}

TEST_F(OvirtLvTest, FileVolumesAndOtherTypesTouchNoLv) {
    ASSERT_TRUE(zvtest::WriteFile(dir_.File("img/file"), "x"));
    LvDriver d;
    Prepare(&d, 24, VM_STORAGE_FC);
    // These paths are files outside the volume group. The open only asks whether the file exists,
    // 0 or 95; the close has nothing to undo and answers 0 even for a missing one; an empty path
    // is refused with 4.
    EXPECT_EQ(0, d.OpenControlLv(dir_.File("img/file")));
    EXPECT_EQ(95, d.OpenControlLv(dir_.File("img/none")));
    EXPECT_EQ(0, d.CloseControlLv(dir_.File("img/none")));
    EXPECT_EQ(4, d.OpenControlLv(""));
    Prepare(&d, 10, VM_STORAGE_DIR);
    // The same missing path that gave 95 above: with directory storage the LV control answers 0
    // without looking for the file.
    EXPECT_EQ(0, d.OpenControlLv(dir_.File("img/none")));
    EXPECT_EQ(0, d.CloseControlLv(dir_.File("img/none")));
    EXPECT_TRUE(Calls().empty());
    EXPECT_NE(0, access(lock_dir_.c_str(), F_OK)) << "no lock file for volumes that are no LVs";
}

// A qcow2 chain on LVs: the top and its backing volume are activated for the open, read as
// qemu reads them, and deactivated at the close, the top first.
TEST_F(OvirtLvTest, AChainOnLvsOpensReadsAndLetsGoOfEveryVolume) {
    const std::string img = dir_.File("img");
    // The order of the steps matters. top.raw is qemu's own reading of the chain and has to be
    // made before the rebase, which rewrites only the stored backing name to a folder that does
    // not exist here. The driver must still arrive at the LV "base" beside the top.
    zvtest::CommandResult r = zvtest::RunShell(
        "cd " + img + " && qemu-img create -q -f qcow2 -o cluster_size=16384 base 2M"
        " && qemu-io -c 'write -P 7 0 1M' base >/dev/null"
        " && qemu-img create -q -f qcow2 -b base -F qcow2 top 2M"
        " && qemu-io -c 'write -P 8 64k 64k' -c 'write -z 512k 64k' top >/dev/null"
        " && qemu-img convert -O raw top top.raw && qemu-img rebase -q -u -b ../img-uuid/base -F qcow2 top");
    ASSERT_EQ(0, r.exit_code) << r.err;
    SetState({Lv("top", false, 0), Lv("base", false, 0)});
    LvDriver d;
    d.SetLockDirForTest(lock_dir_);
    ASSERT_EQ(0, d.OpenVirtualDisk(Backup("top", VM_STORAGE_ISCSI, VM_DISK_TYPE_QCOW2)));
    const std::string raw = zvtest::ReadFile(img + "/top.raw");
    std::vector<char> buf(raw.size());
    // One read across the whole disk mixes the layers: 7 from base, 8 from top at 64k, and zeros
    // at 512k, where top's zeroed cluster hides base's 7.
    ASSERT_EQ(0, d.GetMappedDataByOffset(0, static_cast<uint32_t>(buf.size()), buf.data()));
    EXPECT_TRUE(std::string(buf.data(), buf.size()) == raw);
    // The activations of the open are not of interest; only the calls of the close are checked
    // below.
    Calls();
    d.CloseVirtualDisk();
    std::vector<std::string> deactivated;
    for (const Argv& a : Calls()) {
        if (a[0] == "lvchange") {
            EXPECT_EQ("-an", a[1]);
            deactivated.push_back(a[2]);
        }
    }
    EXPECT_EQ((std::vector<std::string>{Node("top"), Node("base")}), deactivated);
    EXPECT_NE(0, access(Node("top").c_str(), F_OK));
    EXPECT_NE(0, access(Node("base").c_str(), F_OK));
}

// A raw volume on an LV is a block device: it reports no holes, so one extent question
// answers data throughout and typing reads it in large batches; its zero clusters are still
// zero clusters.
TEST_F(OvirtLvTest, ARawVolumeOnAnLvIsTypedInLargeReadsOfTheDevice) {
    if (!zvtest::HaveTool("losetup")) {
        GTEST_SKIP() << "needs losetup";
    }
    const uint32_t native = 64 * 1024;
    // 151 clusters, the last holding only 2560 bytes. Data lies in cluster 0, in cluster 32 (2M),
    // in the last byte of cluster 127 (8388607 is 128 * 65536 - 1) and in cluster 150 (9830400 is
    // 150 * 65536). The zeros written at 1M fill clusters 16 to 31 and must still be typed as
    // zero.
    const rawtest::RawCase c = {"raw volume", 150 * native + 2560, native,
                                {"write -P 0x21 0 64k", "write -P 0 1M 1M", "write -P 0x22 2M 4k",
                                 "write -P 0x23 8388607 1", "write -P 0x24 9830400 2560"}};
    const std::string image = dir_.File("raw.img");
    ASSERT_EQ("", rawtest::Make(c, image));
    zvtest::CommandResult r = zvtest::RunArgv({"losetup", "--find", "--show", image});
    if (r.exit_code != 0) {
        GTEST_SKIP() << "no loop device: " << r.err;
    }
    // Declared before the driver, so it is destroyed after it: the device is detached once the
    // driver has closed.
    struct Detach {
        std::string dev;
        ~Detach() { zvtest::RunArgv({"losetup", "-d", dev}); }
    } loop{r.out.substr(0, r.out.find('\n'))};
    // Written out instead of using Lv(), which would link the node to a file under img and not to
    // the loop device.
    ASSERT_TRUE(zvtest::WriteFile(dir_.File("state.json"),
                                  "[{\"vg\":\"vg0\",\"name\":\"raw\",\"size\":\"10.00 MiB\",\"active\":false,"
                                  "\"open\":0,\"node\":\"" + Node("raw") + "\",\"image\":\"" + loop.dev + "\"}]"));
    LvDriver d;
    d.SetLockDirForTest(lock_dir_);
    ASSERT_EQ(0, d.OpenVirtualDisk(Backup("raw", VM_STORAGE_ISCSI, VM_DISK_TYPE_RAW)));
    rawtest::RecordingConnector recording;
    // Switched over after the open, so the counters below hold only what typing asks of the
    // device.
    ASSERT_EQ(0, d.Route(&recording));
    const std::string bytes = zvtest::ReadFile(image);
    const uint64_t count = (c.size + native - 1) / native;

    ZvBitmap bitmap;
    uint64_t bits = 0;
    ASSERT_EQ(0, d.GetDiskBitmap(&bitmap, &bits));
    ASSERT_EQ(count, bits);
    std::vector<uint64_t> all;
    for (uint64_t k = 0; k < count; ++k) {
        EXPECT_EQ(rawtest::ClusterHoldsData(bytes, k, native), bitmap.Test(k)) << "cluster " << k;
        all.push_back(k);
    }
    bitmap.Destroy();
    // A single extent question for the whole disk, since its answer of data throughout leaves
    // nothing more to ask.
    EXPECT_EQ(1, recording.finds);
    // Each read is a full batch unless it ends exactly at the end of the disk.
    for (const auto& read : recording.reads) {
        EXPECT_TRUE(read.second == VmRawSingleDiskOperator::kTypingBatch || read.first + read.second == c.size)
            << read.second << " bytes at " << read.first;
    }
    uint8_t* items = nullptr;
    uint64_t item_count = 0;
    ASSERT_EQ(0, d.GetMutiDiskClusterIndexItem(native, all.data(), all.size(), &items, &item_count));
    // Item 0x01 marks a cluster with data, 0x02 one that reads as zeros; they must agree with the
    // bitmap checked above.
    for (uint64_t k = 0; k < count; ++k) {
        EXPECT_EQ(rawtest::ClusterHoldsData(bytes, k, native) ? 0x01 : 0x02, items[k]) << "index item " << k;
    }
    ZvUtil::Free(reinterpret_cast<char*>(items));
    std::vector<char> buf(c.size);
    ASSERT_EQ(0, d.GetMappedDataByOffset(0, static_cast<uint32_t>(buf.size()), buf.data()));
    EXPECT_TRUE(std::string(buf.data(), buf.size()) == bytes);
    std::string md5;
    ASSERT_EQ(0, d.GetClusterMd5byNum(count - 1, &md5));
    // The last cluster holds 2560 bytes; its checksum is taken over a full 65536, the remainder
    // filled with zeros.
    std::string last = bytes.substr((count - 1) * native);
    last.resize(native, '\0');
    EXPECT_EQ(ZvUtil::Md5(last.data(), static_cast<int>(last.size())), md5);
    // Closed explicitly while the recording connector still exists: it is declared after the
    // driver and so destroyed before it.
    d.CloseVirtualDisk();
    EXPECT_EQ(0, d.GetCloseStatus());
    EXPECT_NE(0, access(Node("raw").c_str(), F_OK)) << "deactivated at the close";
}

TEST_F(OvirtLvTest, ABackingVolumeOnUnknownStorageReleasesTheTop) {
    const std::string img = dir_.File("img");
    ASSERT_EQ(0, zvtest::RunShell("cd " + img + " && qemu-img create -q -f qcow2 base 1M"
                                  " && qemu-img create -q -f qcow2 -u -b base -F qcow2 top 1M").exit_code);
    SetState({Lv("top", false, 0)});
    LvDriver d;
    d.SetLockDirForTest(lock_dir_);
    EXPECT_EQ(4, d.OpenVirtualDisk(Backup("top", VM_STORAGE_LOGICAL, VM_DISK_TYPE_QCOW2)));
    int changes = 0;
    for (const Argv& a : Calls()) {
        // Activating and deactivating both go through lvchange, so a top left active would give 1
        // here.
        changes += a[0] == "lvchange" ? 1 : 0;
    }
    EXPECT_EQ(2, changes) << "activated once, released once";
    EXPECT_NE(0, access(Node("top").c_str(), F_OK));
}

}  // namespace
