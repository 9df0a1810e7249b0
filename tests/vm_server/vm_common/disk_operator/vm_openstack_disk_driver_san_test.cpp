// LUN map and unmap of SAN back ends, through a storage controller and through netapp_server.
// No SAN array, FC host, iSCSI initiator or NetApp tool exists here: the array is a recording
// controller with scripted answers (or the recording netapp_server stand-in over its path in the
// install folder), and the host is the storage tooling's fixture inside a private mount
// namespace: lsblk, udevadm, iscsiadm, rescan-scsi-bus.sh and dmsetup are recording stand-ins,
// /sys/class, /sys/block and /run are test folders, and the test acts as the kernel while the
// code waits (on the test's clock): a LUN that the array presents shows up after a rescan, and a
// written delete file takes its device away.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <json/json.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "disk_operator/vm_openstack_disk_driver.h"
#include "san_backend_json.h"
#include "support/zv_test_log.h"
#include "support/zv_test_support.h"
#include "zv_common/zv_common_server_config.h"
#include "zv_common/zv_file.h"
#include "zv_module/vm/vm_kvm_util.h"
#include "zv_platform/zv_lib/src/zv_storage/zv_storage_test_host.h"
#include "zv_storage/zv_storage_controller.h"

namespace {

using zvtest::Argv;

// The folder is made on the first call and shared by the tests of this process, so the text read
// from it can hold lines of earlier tests. A test that wants only its own lines remembers the
// length first and cuts that much off.
zvtest::LogFolder& Logs() {
    static zvtest::LogFolder folder("lunmaptest");
    return folder;
}

const char* const kInstallPath = "/opt/zvbackup";
const std::string kLun = "volume-2f1c7a52-9b0e-4c1d-8e3a-0d5b6c7e8f90";
const std::string kSerial = "600a0b80005ad3f2000017c35d1b2f6e";
// LockIsFree answers true for a file that does not exist, so a path other than the driver's would
// look free at all times. The lock_held_in_map check in the first test would then fail.
const char* const kLock = "/var/run/IPSAN_FILE_LOCK";

// Builds one line in the KEY="value" form of lsblk's pairs output. Only the name and the transport
// differ between the disks here; the size is 10 GiB for both.
std::string LsblkLine(const std::string& name, const std::string& tran) {
    return "NAME=\"" + name + "\" TYPE=\"disk\" SIZE=\"10737418240\" PKNAME=\"\" STATE=\"running\" FSTYPE=\"\" "
           "MOUNTPOINT=\"\" MODEL=\"M\" TRAN=\"" + tran + "\" WWN=\"\" UUID=\"\" VENDOR=\"V\"\n";
}

// Whether another descriptor can take the LUN lock now.
bool LockIsFree() {
    // There is no O_CREAT, so the probe does not create the lock file itself. A flock lock belongs
    // to the open file description, so this second open conflicts with a lock held through another
    // descriptor even in the same process.
    int fd = open(kLock, O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        return true;  // never created
    }
    // LOCK_NB makes a held lock answer at once instead of blocking the test. If the probe gets the
    // lock, the close below gives it back.
    bool free = flock(fd, LOCK_EX | LOCK_NB) == 0;
    close(fd);
    return free;
}

// The array behind a controller: records its calls, answers as scripted.
class RecordingController : public ZvStorageController {
public:
    // A failing Init is recorded and counted too, so the tests compare the count of Destroy calls
    // with successful Inits only.
    int Init(ZvConnParam& param) override {
        Record("Init " + param.san_login);
        ++inits;
        return init_rc;
    }
    int Destroy() override {
        Record("Destroy");
        ++destroys;
        return 0;
    }
    // The serial is written out even when the scripted code is a failure, so a case can tell a bad
    // code from a bad text.
    int GetLunSerial(const std::string& lun_name, bool is_snapshot, std::string* out) override {
        Record("GetLunSerial " + lun_name + (is_snapshot ? " snapshot" : " volume"));
        *out = serial;
        return serial_rc;
    }
    int MapLun(ZvConnParam&, const std::string& lun_name, bool) override {
        Record("MapLun " + lun_name);
        // Probed from inside the call, because this is the moment at which the driver has to hold
        // the lock. Afterwards it would be free again.
        lock_held_in_map = !LockIsFree();
        // Only a successful map makes the array present the LUN. ArrayPresents reads this flag
        // when the test acts as the kernel.
        if (map_rc == 0) {
            mapped = true;
        }
        return map_rc;
    }
    int UnmapLun(ZvConnParam&, const std::string& lun_name, bool, bool* unmapped) override {
        Record("UnmapLun " + lun_name);
        int rc = 0;
        // Each call uses up one scripted code from the front. With {5, 5} the first two calls
        // answer 5 and the third answers 0.
        if (!unmap_rcs.empty()) {
            rc = unmap_rcs.front();
            unmap_rcs.erase(unmap_rcs.begin());
        }
        // A failed unmap leaves the flag as it was, so the LUN stays presented and a later rescan
        // could still show it.
        if (rc == 0) {
            mapped = false;
        }
        *unmapped = rc == 0;
        return rc;
    }
    // Portal and target name are filled in even with a failing code, since one case expects the
    // portal in the error log.
    int GetIscsiTargetInfo(const std::string& lun_name, std::string* portal_out, std::string* iqn_out) override {
        Record("GetIscsiTargetInfo " + lun_name);
        *portal_out = portal;
        *iqn_out = iqn;
        return target_rc;
    }
    // Counts calls that begin with the prefix. "MapLun" does not count "UnmapLun ..." because the
    // comparison starts at position 0 and is case-sensitive.
    int Count(const std::string& prefix) const {
        int n = 0;
        for (const std::string& call : calls) {
            n += call.compare(0, prefix.size(), prefix) == 0 ? 1 : 0;
        }
        return n;
    }

    std::vector<std::string> calls;
    int init_rc = 0;
    int serial_rc = 0;
    // Ends in a line feed like the output of a command, so the tests also show that the driver
    // strips it before it logs the serial or looks for the device.
    std::string serial = kSerial + "\n";
    int map_rc = 0;
    std::vector<int> unmap_rcs;  // one per call, then 0
    int target_rc = 0;
    std::string portal = "192.0.2.10:3260";
    std::string iqn = "iqn.2026-01.test:array.t1";
    int inits = 0;
    int destroys = 0;
    bool mapped = false;
    bool lock_held_in_map = false;

private:
    void Record(const std::string& call) { calls.push_back(call); }
};

// The driver with its waits on the test's clock; every wait lets the "kernel" act.
class TestDriver : public VmOpenstackDiskDriver {
public:
    // Public so that a test can hook its sleeps through on_sleep and read the seconds slept on the
    // test's clock.
    zvtest::TestClockStorageUtil util;
    std::vector<unsigned int> pauses;
    std::function<void()> kernel;

protected:
    // Takes no real time: the requested seconds are noted, then the kernel hook runs, so its
    // changes are in place when the driver looks again after the wait.
    void LunMapSleep(unsigned int seconds) override {
        pauses.push_back(seconds);
        if (kernel) {
            kernel();
        }
    }
    // Puts the waits inside the storage code on the test's clock as well. The object belongs to
    // the driver, so the pointer is good for as long as the driver lives.
    ZvStorageUtil* LunMapStorageUtil() override { return &util; }
};

class LunMapTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Called for its side effect: the log folder is set up before any driver code can write a
        // log line.
        Logs();
        zvtest::TempDir dir;
        std::string conf = dir.File("common.xml");
        ASSERT_TRUE(zvtest::WriteFile(conf, std::string("<server><install_path>") + kInstallPath +
                                                "</install_path></server>\n"));
        ZvCommonServerConfig::GetCommonConf()->LoadConfigFile(conf);
        ASSERT_EQ(kInstallPath, ZvCommonServerConfig::GetCommonConf()->GetInstallPath());
    }

    void SetUp() override {
        host_.Overlay("/usr/bin");
        host_.Overlay("/usr/sbin");
        host_.Overlay("/var/lib");
        host_.OwnDev();
        sys_class_ = host_.EmptyOver("/sys/class");
        sys_block_ = host_.EmptyOver("/sys/block");
        host_.EmptyOver("/run");
        host_.EmptyOver("/opt");
        ASSERT_EQ(0, ZvFile::CreateDir(kInstallPath));
        for (const char* tool : {"/usr/bin/lsblk", "/usr/bin/udevadm", "/usr/sbin/pvdisplay", "/usr/bin/rescan-scsi-bus.sh",
                                 "/usr/sbin/iscsiadm", "/usr/sbin/dmsetup", "/usr/bin/ps"}) {
            host_.StandIn(tool);
        }
        host_.StandIn(std::string(kInstallPath) + "/netapp_server");
        // An entry answers the calls whose arguments contain its "has" text. The local disk gets a
        // different serial, so picking /dev/sda for the LUN would be noticed.
        host_.Answers("udevadm", "[{\"has\": \"--name=/dev/sdk\", \"out\": \"DEVPATH=/devices/x\\nID_SERIAL_SHORT=" +
                                     kSerial + "\\n\"}, {\"has\": \"--name=/dev/sda\", \"out\": "
                                     "\"DEVPATH=/devices/y\\nID_SERIAL_SHORT=LOCAL1\\n\"}]");
        // One FC port of the host.
        ASSERT_EQ(0, ZvFile::CreateDir(sys_class_ + "/fc_host/host3"));
        // The same host3 stands under fc_host and scsi_host: the first marks it as a Fibre Channel
        // port, the second holds the scan file that a rescan writes to.
        ASSERT_EQ(0, ZvFile::CreateDir(sys_class_ + "/scsi_host/host3"));
        ASSERT_TRUE(zvtest::WriteFile(sys_class_ + "/scsi_host/host3/scan", ""));
        Present(false);
        // The driver pauses in two ways, through LunMapSleep and through its storage utility. Both
        // are hooked, so the kernel acts whichever wait comes first.
        driver_.kernel = [this] { Kernel(); };
        driver_.util.on_sleep = [this] { Kernel(); };
    }

    // The block devices lsblk lists: the local disk, and the LUN's path disk when present.
    void Present(bool lun) {
        present_ = lun;
        std::string lines = LsblkLine("/dev/sda", "sata") + (lun ? LsblkLine("/dev/sdk", "fc") : "");
        // The lsblk line is full of quotes and ends in a line feed, so the JSON writer does the
        // escaping instead of string joining.
        Json::Value answer(Json::arrayValue);
        answer[0]["out"] = lines;
        host_.Answers("lsblk", Json::FastWriter().write(answer));
        if (lun) {
            // The delete file is where the driver asks for the device to be removed, and Kernel
            // watches it. A failing ASSERT here leaves only this helper, not the test that called
            // it.
            ASSERT_EQ(0, ZvFile::CreateDir(sys_block_ + "/sdk/device"));
            ASSERT_TRUE(zvtest::WriteFile(sys_block_ + "/sdk/device/delete", ""));
        }
    }

    // A rescan shows a LUN that the array presents; a written delete file takes the device away.
    void Kernel() {
        std::string scan = zvtest::ReadFile(sys_class_ + "/scsi_host/host3/scan");
        size_t logins = 0;
        // An iSCSI login is an iscsiadm call whose last argument is "-l". Discovery and session
        // refresh end differently and do not count as a rescan here.
        for (const Argv& call : host_.Calls("iscsiadm")) {
            logins += !call.empty() && call.back() == "-l" ? 1 : 0;
        }
        bool rescanned = !scan.empty() || logins > logins_seen_;
        // Assigned rather than added to, so that the count starts again correctly after a test has
        // cleared the recorded iscsiadm calls.
        logins_seen_ = logins;
        if (!scan.empty()) {
            // The text is kept for the test's checks and the file emptied, so one written scan
            // counts as one rescan and not again at the next wait.
            fc_scans_ += scan;
            zvtest::WriteFile(sys_class_ + "/scsi_host/host3/scan", "");
        }
        // All three conditions are needed. A rescan made before the array presents the LUN is used
        // up without effect, so a driver that rescans too early does not find the device.
        if (!present_ && rescanned && ArrayPresents()) {
            Present(true);
        }
        std::string deleted = zvtest::ReadFile(sys_block_ + "/sdk/device/delete");
        if (present_ && !deleted.empty()) {
            deletes_ += deleted;
            zvtest::WriteFile(sys_block_ + "/sdk/device/delete", "");
            // With stuck_ set, the request is noted and cleared but the device stays, like one
            // that the kernel does not release.
            if (!stuck_) {
                ZvFile::DeleteDir(sys_block_ + "/sdk");
                Present(false);
            }
        }
    }

    // The NetApp array presents the LUN after a "map" that no "unmap" followed.
    bool ArrayPresents() {
        if (controller_.mapped) {
            return true;
        }
        bool mapped = false;
        for (const Argv& call : host_.Calls("netapp_server")) {
            if (call.size() == 3 && call[1] == "map") {
                mapped = netapp_map_works_;
            } else if (call.size() == 3 && call[1] == "unmap") {
                mapped = false;
            }
        }
        return mapped;
    }

    std::string Log() const { return Logs().Text(); }

    // The fixture's objects are made anew for each test, so recorded calls, device state and
    // scripted answers do not carry over. Only the log folder and the loaded configuration do.
    zvtest::StorageTestHost host_;
    std::string sys_class_;
    std::string sys_block_;
    bool present_ = false;
    bool stuck_ = false;
    bool netapp_map_works_ = true;
    size_t logins_seen_ = 0;
    std::string fc_scans_;
    std::string deletes_;
    RecordingController controller_;
    TestDriver driver_;
};

ZvConnParam FcParam() {
    // The connection type is left unset, and the tests show that the driver then goes the Fibre
    // Channel way: host scans and no iscsiadm. The password is distinctive so that the log can be
    // searched for it.
    ZvConnParam param;
    param.san_login = "admin";
    param.san_password = "array-pass-7781";
    param.iscsi_port = "3260";
    return param;
}

TEST_F(LunMapTest, MapFindsTheLunAfterAnFcRescanAndUnmapTakesItOffTheHost) {
    ZvConnParam param = FcParam();
    std::string path;
    ASSERT_EQ(0, driver_.StorageMapDisk(kLun, false, param, &controller_, &path));
    EXPECT_EQ("/dev/sdk", path);
    // The exact order matters: the serial is read before the map, and the controller is given back
    // once at the end.
    EXPECT_EQ((std::vector<std::string>{"Init admin", "GetLunSerial " + kLun + " volume", "MapLun " + kLun, "Destroy"}),
              controller_.calls);
    EXPECT_TRUE(controller_.lock_held_in_map);
    EXPECT_TRUE(LockIsFree());
    // Three dashes are the SCSI wildcards for channel, target and LUN. One line means that a
    // single rescan was enough.
    EXPECT_EQ("- - -\n", fc_scans_);
    // One pass of the search has two 5-second pauses. The LUN shows up during these, so no second
    // pass follows.
    EXPECT_EQ((std::vector<unsigned int>{5, 5}), driver_.pauses);  // found in the first pass
    EXPECT_TRUE(host_.Calls("iscsiadm").empty());
    EXPECT_NE(std::string::npos, Log().find("lun:" + kLun + " serial:" + kSerial + ". "));

    controller_.calls.clear();
    driver_.pauses.clear();
    ASSERT_EQ(0, driver_.StorageUnMapDisk(kLun, false, param, &controller_));
    EXPECT_EQ((std::vector<std::string>{"Init admin", "GetLunSerial " + kLun + " volume", "UnmapLun " + kLun, "Destroy"}),
              controller_.calls);
    // The driver wrote 1 once to the device's delete file. The kernel hook saw it during the
    // single 2-second pause checked below and took the disk away.
    EXPECT_EQ("1\n", deletes_);
    EXPECT_FALSE(present_);
    EXPECT_EQ((std::vector<unsigned int>{2}), driver_.pauses);
    EXPECT_TRUE(host_.Calls("iscsiadm").empty());  // no session refresh for Fibre Channel
    EXPECT_TRUE(LockIsFree());
    EXPECT_EQ(controller_.inits, controller_.destroys);
    EXPECT_EQ(std::string::npos, Log().find("array-pass-7781"));
}

TEST_F(LunMapTest, IscsiBackEndLogsInToTheArraysTargetAndRefreshesTheSessionsAfterUnmap) {
    ZvConnParam param = FcParam();
    // The only difference from the Fibre Channel parameters. The map then also asks the controller
    // for its iSCSI target, after MapLun.
    param.conn_type = "iscsi_type";
    std::string path;
    ASSERT_EQ(0, driver_.StorageMapDisk(kLun, true, param, &controller_, &path));
    EXPECT_EQ("/dev/sdk", path);
    EXPECT_EQ((std::vector<std::string>{"Init admin", "GetLunSerial " + kLun + " snapshot", "MapLun " + kLun,
                                        "GetIscsiTargetInfo " + kLun, "Destroy"}),
              controller_.calls);
    // The driver may make other iscsiadm calls too, so the discovery and the login are looked for
    // anywhere in the list.
    auto calls = host_.Calls("iscsiadm");
    EXPECT_NE(calls.end(), std::find(calls.begin(), calls.end(),
                                     Argv{"-m", "discovery", "-t", "sendtargets", "-p", "192.0.2.10:3260"}));
    EXPECT_NE(calls.end(), std::find(calls.begin(), calls.end(),
                                     Argv{"-m", "node", "-T", "iqn.2026-01.test:array.t1", "-p", "192.0.2.10:3260", "-l"}));
    EXPECT_TRUE(fc_scans_.empty());

    // Cleared so that the comparison after the unmap covers only calls the unmap made: exactly one
    // session rescan.
    host_.ClearCalls("iscsiadm");
    ASSERT_EQ(0, driver_.StorageUnMapDisk(kLun, true, param, &controller_));
    EXPECT_EQ((std::vector<Argv>{{"-m", "session", "-R"}}), host_.Calls("iscsiadm"));
    EXPECT_FALSE(present_);
}

TEST_F(LunMapTest, FailedOrRefusedMapsAnswerTheirCodeLeaveTheLockFreeAndGiveTheControllerBack) {
    struct Case {
        const char* what;
        std::string lun;
        // Changes the controller and the connection before the driver is called, so a case states
        // only what differs from a working map.
        std::function<void(RecordingController&, ZvConnParam&)> script;
        int rc;
        std::vector<std::string> calls;  // the controller's, after Init
        const char* logged;
    } cases[] = {
        {"init fails", kLun, [](RecordingController& c, ZvConnParam&) { c.init_rc = 7; }, 7, {},
         "initialize storage controller error"},
        {"serial fails", kLun, [](RecordingController& c, ZvConnParam&) { c.serial_rc = 3; }, 1,
         {"GetLunSerial", "Destroy"}, "get serial error, serial:"},
        {"empty serial", kLun, [](RecordingController& c, ZvConnParam&) { c.serial = ""; }, 1,
         {"GetLunSerial", "Destroy"}, "get serial error, serial:"},
        {"only a line end", kLun, [](RecordingController& c, ZvConnParam&) { c.serial = "\r\n"; }, 1,
         {"GetLunSerial", "Destroy"}, "get serial error, serial:\\x0d\\x0a"},
        {"two lines", kLun, [](RecordingController& c, ZvConnParam&) { c.serial = kSerial + "\nsecond\n"; }, 1,
         {"GetLunSerial", "Destroy"}, "get serial error, serial:"},
        {"map fails", kLun, [](RecordingController& c, ZvConnParam&) { c.map_rc = 9; }, 9,
         {"GetLunSerial", "MapLun", "Destroy"}, "map disk error"},
        {"no iscsi target", kLun,
         [](RecordingController& c, ZvConnParam& p) {
             // The target is asked for only with iSCSI. The array has mapped the LUN by then, but
             // no login follows, so the host still shows no device.
             p.conn_type = "iscsi_type";
             c.target_rc = 5;
             c.portal = "192.0.2.99";
         },
         1, {"GetLunSerial", "MapLun", "GetIscsiTargetInfo", "Destroy"},
         "get iscsi target info error, iscsi_server_ip:192.0.2.99 iscsi_target_iqn:"},
        {"empty lun name", "", [](RecordingController&, ZvConnParam&) {}, 4, {}, "invalid lun name"},
        {"option-like lun name", "-rf", [](RecordingController&, ZvConnParam&) {}, 4, {}, "invalid lun name"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RecordingController controller;
        ZvConnParam param = FcParam();
        c.script(controller, param);
        std::string path = "old";
        std::string before = Log();
        EXPECT_EQ(c.rc, driver_.StorageMapDisk(c.lun, false, param, &controller, &path));
        std::vector<std::string> seen;
        // Skips the leading Init, if there is one, and keeps each call's first word. "Destroy" has
        // no space, so find gives npos and substr keeps it whole.
        for (size_t i = controller.calls.empty() ? 0 : 1; i < controller.calls.size(); ++i) {
            seen.push_back(controller.calls[i].substr(0, controller.calls[i].find(' ')));
        }
        EXPECT_EQ(c.calls, seen);
        // A name that is empty or starts with a dash is refused before the controller is touched,
        // so not even Init is called.
        EXPECT_EQ(c.lun.empty() || c.lun[0] == '-' ? 0 : 1, controller.inits);
        // Destroy pairs with a successful Init only. With init_rc 7 there is one Init and no
        // Destroy; with a failing serial there is one of each.
        EXPECT_EQ(controller.init_rc == 0 ? controller.inits : 0, controller.destroys);
        EXPECT_TRUE(LockIsFree());
        EXPECT_FALSE(present_);
        EXPECT_TRUE(host_.Calls("iscsiadm").empty());
        EXPECT_NE(std::string::npos, Log().substr(before.size()).find(c.logged));
        // The unmap refuses the same names.
        if (c.rc == 4) {
            // The retry must refuse the name at once too. If it went round its loop, the
            // controller would have recorded calls.
            EXPECT_EQ(4, driver_.StorageUnMapDisk(c.lun, false, param, &controller));
            EXPECT_EQ(4, driver_.RetryStorageDisk(c.lun, false, param, &controller, &path));
            EXPECT_TRUE(controller.calls.empty());
        }
    }
    ZvConnParam param = FcParam();
    std::string path;
    // A missing controller or a missing place for the path gets the same code 4 as a bad name,
    // before the controller is called.
    EXPECT_EQ(4, driver_.StorageMapDisk(kLun, false, param, nullptr, &path));
    EXPECT_EQ(4, driver_.StorageMapDisk(kLun, false, param, &controller_, nullptr));
    EXPECT_EQ(4, driver_.StorageUnMapDisk(kLun, false, param, nullptr));
    EXPECT_TRUE(controller_.calls.empty());
}

TEST_F(LunMapTest, ADeviceNeverFoundFailsAfterSixPassesAndTheRetryUnmapsBeforeEachNewTry) {
    // The disk does show up after the rescan, but udevadm reports another serial for it, so the
    // search goes on to its last pass.
    controller_.serial = "NOT-ON-THIS-HOST\n";
    ZvConnParam param = FcParam();
    std::string path;
    EXPECT_EQ(1, driver_.StorageMapDisk(kLun, false, param, &controller_, &path));
    // Six passes with two 5-second pauses each make the twelve entries.
    EXPECT_EQ(std::vector<unsigned int>(12, 5), driver_.pauses);
    // One "- - -" with its line feed is 6 characters, and 6 rescans give 36.
    EXPECT_EQ(36u, fc_scans_.size());  // six "- - -\n" rescans
    EXPECT_NE(std::string::npos, Log().find("get disk path by serail id error, serail_number:NOT-ON-THIS-HOST"));
    EXPECT_TRUE(LockIsFree());

    controller_.calls.clear();
    driver_.pauses.clear();
    EXPECT_EQ(1, driver_.RetryStorageDisk(kLun, false, param, &controller_, &path));
    // Six maps but five unmaps: the cleanup runs between tries and not after the last one.
    EXPECT_EQ(6, controller_.Count("MapLun"));
    EXPECT_EQ(5, controller_.Count("UnmapLun"));
    EXPECT_EQ(controller_.inits, controller_.destroys);
    // Between two maps: the unmap, then the 10-s pause.
    size_t second_map = 0;
    // The pre-increment counts a map only when the text matches, so the index kept is that of the
    // second MapLun. With four calls per map or unmap it is 10, and the unmap stands at 6.
    for (size_t i = 0, maps = 0; i < controller_.calls.size(); ++i) {
        if (controller_.calls[i].rfind("MapLun", 0) == 0 && ++maps == 2) {
            second_map = i;
        }
    }
    // Guards the unsigned subtraction below, which would wrap round if the second map were missing
    // or too early.
    ASSERT_GT(second_map, 4u);
    EXPECT_EQ("UnmapLun " + kLun, controller_.calls[second_map - 4]);  // then Destroy, Init, GetLunSerial
    size_t tens = 0;
    for (unsigned int pause : driver_.pauses) {
        tens += pause == 10 ? 1 : 0;
    }
    // One pause for each of the five unmaps. The 5-second pauses of the device search are in the
    // same list, so only the tens are counted.
    EXPECT_EQ(5u, tens);

    // A retry whose LUN shows up on the host after its third map.
    ASSERT_EQ(0, ZvFile::DeleteDir(sys_block_ + "/sdk"));
    Present(false);
    // A new controller clears the calls and the mapped flag and brings back the serial that
    // /dev/sdk answers with, so this time the device can be found.
    controller_ = RecordingController();
    // Until the third map the kernel does nothing and the scans wait in the file. The first wait
    // after that map finds them and shows the disk.
    auto late_kernel = [this] {
        if (controller_.Count("MapLun") >= 3) {
            Kernel();
        }
    };
    // Both hooks have to be replaced. If one kept the plain Kernel, the disk could appear after
    // the first map and the retry would end too soon.
    driver_.kernel = late_kernel;
    driver_.util.on_sleep = late_kernel;
    EXPECT_EQ(0, driver_.RetryStorageDisk(kLun, false, param, &controller_, &path));
    EXPECT_EQ(3, controller_.Count("MapLun"));
    EXPECT_EQ(2, controller_.Count("UnmapLun"));
    EXPECT_EQ("/dev/sdk", path);
}

TEST_F(LunMapTest, AnUnmapFailingElevenTimesLeavesTheHostsDevices) {
    ZvConnParam param = FcParam();
    std::string path;
    ASSERT_EQ(0, driver_.StorageMapDisk(kLun, false, param, &controller_, &path));
    controller_.calls.clear();
    // Eleven failures use up every try the driver makes, so the array's own code 5 comes back. The
    // host's disk must stay, as the array still presents the LUN.
    controller_.unmap_rcs = std::vector<int>(11, 5);
    EXPECT_EQ(5, driver_.StorageUnMapDisk(kLun, false, param, &controller_));
    EXPECT_EQ(11, controller_.Count("UnmapLun"));
    EXPECT_TRUE(present_);
    EXPECT_TRUE(deletes_.empty());
    EXPECT_NE(std::string::npos,
              Log().find("unmap error, need  Manually resolve in System background, lun_name:" + kLun));
    EXPECT_TRUE(LockIsFree());

    // Succeeding at the eleventh try takes the device away.
    controller_.calls.clear();
    // Ten failures and then success. The disk is still there from the map above, so no new map is
    // needed.
    controller_.unmap_rcs = std::vector<int>(10, 5);
    EXPECT_EQ(0, driver_.StorageUnMapDisk(kLun, false, param, &controller_));
    EXPECT_EQ(11, controller_.Count("UnmapLun"));
    EXPECT_FALSE(present_);

    // A device the kernel does not let go of is the removal's code.
    ASSERT_EQ(0, driver_.StorageMapDisk(kLun, false, param, &controller_, &path));
    // The array's unmap succeeds here, so the code 1 can only come from removing the disk on the
    // host.
    stuck_ = true;
    EXPECT_EQ(1, driver_.StorageUnMapDisk(kLun, false, param, &controller_));
    EXPECT_NE(std::string::npos, Log().find("delete disk from os failed" + kSerial));
    EXPECT_TRUE(LockIsFree());
    EXPECT_EQ(controller_.inits, controller_.destroys);
}

// Another process holds the LUN lock (flock) until the wait's 900 s on the test's clock are over.
TEST_F(LunMapTest, TheLockHeldByAnotherProcessIs619AndNothingIsMapped) {
    ASSERT_TRUE(zvtest::WriteFile(kLock, ""));
    // Both ends close on exec. The copy that dup2 makes as standard output does not carry that
    // flag, so it is the only end the started program keeps.
    int ready[2];
    ASSERT_EQ(0, pipe2(ready, O_CLOEXEC));
    pid_t holder = zvtest::ForkTiedToTest();
    if (holder == 0) {
        dup2(ready[1], 1);
        // flock's own child, the sleeper, goes with flock.
        execl("/usr/bin/flock", "flock", "-o", "-x", kLock, "/usr/bin/setpriv", "--pdeathsig", "KILL", "/bin/sh", "-c",
              "echo $$; exec sleep 120", static_cast<char*>(nullptr));
        _exit(127);
    }
    // Without this the test's own write end would keep the pipe open, and the read below would
    // hang if the child ended without output.
    close(ready[1]);
    char buf[32] = {0};
    // Blocks until the shell prints its number, which happens only after flock has the lock. So
    // the lock is surely held when the driver is called.
    ASSERT_GT(read(ready[0], buf, sizeof(buf) - 1), 0);
    close(ready[0]);
    pid_t sleeper = atoi(buf);

    ZvConnParam param = FcParam();
    std::string path;
    EXPECT_EQ(619, driver_.StorageMapDisk(kLun, false, param, &controller_, &path));
    // The lock is asked for after the serial and before the map, so MapLun is missing, yet the
    // controller is still given back.
    EXPECT_EQ((std::vector<std::string>{"Init admin", "GetLunSerial " + kLun + " volume", "Destroy"}), controller_.calls);
    // The 900 seconds pass on the test's clock only, so the test itself does not wait that long.
    EXPECT_GE(driver_.util.slept, 900);
    EXPECT_NE(std::string::npos, Log().find("lock file lock error, handle:-1"));
    EXPECT_EQ(619, driver_.StorageUnMapDisk(kLun, false, param, &controller_));
    EXPECT_EQ(0, controller_.Count("UnmapLun"));
    // The NetApp way also reads the serial before it takes the lock, so it needs a good serial to
    // get as far as the lock.
    host_.Answers("netapp_server", "[{\"has\": \" serial \", \"out\": \"" + kSerial + "\\n\"}]");
    EXPECT_EQ(619, driver_.NetappMapDisk(kLun, "{}", &path));
    EXPECT_EQ(1u, host_.Calls("netapp_server").size());  // the serial only
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    // The sleeper is a child of flock and not of the test, so it cannot be waited for here and is
    // killed by the number it printed.
    kill(sleeper, SIGKILL);
    EXPECT_FALSE(present_);
}

// ---- NetApp ----

std::string NetappBackend(const std::string& password) {
    // The keys are not in alphabetical order here, while the encoded text is expected to have them
    // sorted. So the comparison shows that the order comes from the driver.
    return zvtest::CinderBackendJson("cinder.volume.drivers.netapp.common.NetAppDriver",
                                     {{"netapp_storage_family", "ontap_cluster"},
                                      {"netapp_server_hostname", "192.0.2.20"},
                                      {"netapp_login", "vsadmin"},
                                      {"netapp_password", password},
                                      {"netapp_storage_protocol", "fc"},
                                      {"netapp_transport_type", "https"},
                                      {"netapp_server_port", "443"},
                                      {"netapp_vserver", "svm1"}});
}

// Holds characters that are special to a shell and to JSON: both kinds of quote, a command
// substitution, spaces and a backslash. Broken quoting on the way to the tool would change the
// decoded text.
const std::string kPassword = "p'a\"ss $(touch /tmp/x) w\\rd";

TEST_F(LunMapTest, NetappMapAndUnmapPassTheConnectionAsOneBase64ArgumentOfTheTool) {
    std::string backend = NetappBackend(kPassword);
    std::string encoded;
    ASSERT_EQ(0, driver_.GetNetappConnInfo(backend, &encoded));
    // Byte for byte, before Base64: compact, keys in order, a final line feed.
    std::string expected =
        "{\"netapp_login\":\"vsadmin\",\"netapp_password\":\"p'a\\\"ss $(touch /tmp/x) w\\\\rd\","
        "\"netapp_server_hostname\":\"192.0.2.20\",\"netapp_server_port\":\"443\",\"netapp_storage_family\":"
        "\"ontap_cluster\",\"netapp_storage_protocol\":\"fc\",\"netapp_transport_type\":\"https\","
        "\"netapp_vserver\":\"svm1\"}\n";
    zvtest::CommandResult decoded = zvtest::RunArgv({"base64", "-d"}, encoded);
    ASSERT_EQ(0, decoded.exit_code);
    EXPECT_EQ(expected, decoded.out);
    std::string other;
    // A back end that cannot be parsed is no error here: the answer is 0, and the eight keys are
    // all present with empty values.
    ASSERT_EQ(0, driver_.GetNetappConnInfo("not json", &other));
    EXPECT_EQ(
        "{\"netapp_login\":\"\",\"netapp_password\":\"\",\"netapp_server_hostname\":\"\",\"netapp_server_port\":\"\","
        "\"netapp_storage_family\":\"\",\"netapp_storage_protocol\":\"\",\"netapp_transport_type\":\"\","
        "\"netapp_vserver\":\"\"}\n",
        zvtest::RunArgv({"base64", "-d"}, other).out);

    host_.Answers("netapp_server", "[{\"has\": \" serial \", \"out\": \"" + kSerial + "\\r\\n\"}]");
    std::string path;
    ASSERT_EQ(0, driver_.NetappMapDisk(kLun, backend, &path));
    EXPECT_EQ("/dev/sdk", path);
    ASSERT_EQ(0, driver_.NetappUnmapDisk(kLun, backend));
    EXPECT_FALSE(present_);
    EXPECT_EQ("1\n", deletes_);
    std::vector<Argv> calls = host_.Calls("netapp_server");
    // The map and the unmap each read the serial first, which makes two calls each.
    ASSERT_EQ(4u, calls.size());
    const char* actions[] = {"serial", "map", "serial", "unmap"};
    for (size_t i = 0; i < calls.size(); ++i) {
        SCOPED_TRACE(actions[i]);
        ASSERT_EQ(3u, calls[i].size());
        EXPECT_EQ(actions[i], calls[i][1]);
        EXPECT_EQ(kLun, calls[i][2]);
        Json::Value got;
        Json::Value want;
        Json::Reader reader;
        // Compared as parsed JSON, so key order and spacing do not matter for the tool's argument.
        // The exact bytes were checked above.
        ASSERT_TRUE(reader.parse(zvtest::RunArgv({"base64", "-d"}, calls[i][0]).out, got));
        ASSERT_TRUE(reader.parse(expected, want));
        EXPECT_EQ(want, got);
    }
    EXPECT_EQ("- - -\n", fc_scans_);
    EXPECT_TRUE(LockIsFree());
    std::string log = Log();
    // The connection must not reach the log in clear text or in its Base64 form, which anyone
    // could decode.
    EXPECT_EQ(std::string::npos, log.find("touch /tmp/x"));
    EXPECT_EQ(std::string::npos, log.find(encoded));
    EXPECT_NE(std::string::npos, log.find("lun:" + kLun + " serial:" + kSerial + ". "));
}

TEST_F(LunMapTest, NetappFailuresAnswerTheirCodeAndMapNothing) {
    std::string backend = NetappBackend("s3cret-netapp");
    struct Case {
        const char* what;
        std::string lun;
        std::string answers;
        // A plain function pointer, which works because the lambdas capture nothing. The expected
        // code is passed in so that one case can check several driver methods against it.
        bool (*call)(TestDriver&, const std::string&, const std::string&, int);
        int rc;
        std::vector<std::string> actions;
        const char* logged;
    } cases[] = {
        {"no serial", kLun, "[{\"has\": \" serial \", \"out\": \"\"}]",
         [](TestDriver& d, const std::string& l, const std::string& b, int rc) {
             std::string p;
             return d.NetappMapDisk(l, b, &p) == rc;
         },
         1, {"serial"}, "initialize netapp controller error, cmd:/opt/zvbackup/netapp_server serial 'volume-"},
        {"two-line serial", kLun, "[{\"has\": \" serial \", \"out\": \"A\\nB\\n\"}]",
         [](TestDriver& d, const std::string& l, const std::string& b, int rc) {
             std::string p;
             return d.NetappMapDisk(l, b, &p) == rc;
         },
         1, {"serial"}, "get serial error, serial:A\\x0aB\\x0a"},
        {"map fails", kLun,
         "[{\"has\": \" serial \", \"out\": \"" + kSerial + "\\n\"}, {\"has\": \" map \", \"rc\": 2}]",
         [](TestDriver& d, const std::string& l, const std::string& b, int rc) {
             std::string p;
             return d.NetappMapDisk(l, b, &p) == rc;
         },
         1, {"serial", "map"}, "initialize netapp controller error, cmd:/opt/zvbackup/netapp_server map 'volume-"},
        {"unmap fails", kLun,
         "[{\"has\": \" serial \", \"out\": \"" + kSerial + "\\n\"}, {\"has\": \" unmap \", \"rc\": 2}]",
         [](TestDriver& d, const std::string& l, const std::string& b, int rc) { return d.NetappUnmapDisk(l, b) == rc; },
         1, {"serial", "unmap"}, "unmap error, cmd:/opt/zvbackup/netapp_server unmap 'volume-"},
        {"option-like lun", "--help", "[]",
         [](TestDriver& d, const std::string& l, const std::string& b, int rc) {
             std::string p;
             // The calls are joined with &&, so the next one runs only if the one before gave the
             // expected code. True means that all three refused the name.
             return d.NetappMapDisk(l, b, &p) == rc && d.NetappUnmapDisk(l, b) == rc && d.RetryNetappDisk(l, b, &p) == rc;
         },
         4, {}, "invalid lun name"},
        {"empty lun", "", "[]",
         [](TestDriver& d, const std::string& l, const std::string& b, int rc) {
             std::string p;
             return d.NetappMapDisk(l, b, &p) == rc && d.NetappUnmapDisk(l, b) == rc && d.RetryNetappDisk(l, b, &p) == rc;
         },
         4, {}, "invalid lun name"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        host_.ClearCalls("netapp_server");
        host_.Answers("netapp_server", c.answers);
        std::string before = Log();
        EXPECT_TRUE(c.call(driver_, c.lun, backend, c.rc));
        std::vector<std::string> actions;
        for (const Argv& call : host_.Calls("netapp_server")) {
            // A call with the wrong number of arguments becomes "?", so the comparison fails with
            // a readable list instead of reading past the end.
            actions.push_back(call.size() == 3 ? call[1] : "?");
        }
        EXPECT_EQ(c.actions, actions);
        EXPECT_FALSE(present_);
        EXPECT_TRUE(LockIsFree());
        std::string added = Log().substr(before.size());
        EXPECT_NE(std::string::npos, added.find(c.logged)) << added;
        // The tool's command line is logged on failure, so this is where a password could slip
        // into the log.
        EXPECT_EQ(std::string::npos, added.find("s3cret-netapp"));
    }
    std::string path;
    EXPECT_EQ(4, driver_.NetappMapDisk(kLun, backend, nullptr));
    EXPECT_EQ(4, driver_.GetNetappConnInfo(backend, nullptr));
}

TEST_F(LunMapTest, NetappRetryUnmapsAndWaitsBeforeEachNewMap) {
    std::string backend = NetappBackend("pw");
    // The array refuses the first two maps.
    host_.Answers("netapp_server", "[{\"has\": \" serial \", \"out\": \"" + kSerial +
                                       "\\n\"}, {\"has\": \" map \", \"rc\": 1, \"times\": 2}]");
    netapp_map_works_ = true;
    std::string path;
    // The failing map entry is good for two calls, so the third map gets through and the retry
    // ends with success.
    EXPECT_EQ(0, driver_.RetryNetappDisk(kLun, backend, &path));
    EXPECT_EQ("/dev/sdk", path);
    std::vector<std::string> actions;
    for (const Argv& call : host_.Calls("netapp_server")) {
        actions.push_back(call[1]);
    }
    // Each refused map is followed by a full unmap with its own serial call. After the map that
    // works there is no further unmap.
    EXPECT_EQ((std::vector<std::string>{"serial", "map", "serial", "unmap", "serial", "map", "serial", "unmap",
                                        "serial", "map"}),
              actions);
    size_t tens = 0;
    for (unsigned int pause : driver_.pauses) {
        tens += pause == 10 ? 1 : 0;
    }
    // One 10-second pause for each of the two unmaps. The rest of the list comes from the search
    // for the device.
    EXPECT_EQ(2u, tens);
    EXPECT_NE(std::string::npos, Log().find("netapp map disk error, umap and retry to map again"));
}

}  // namespace
