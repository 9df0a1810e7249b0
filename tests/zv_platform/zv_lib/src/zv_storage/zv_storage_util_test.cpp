// The block-device inventory against lsblk and udevadm stand-ins that print fixture hosts (this
// machine has no SAN disks, no multipath and no udev), against fixture trees over /sys/class and
// /etc/iscsi, and once against the machine's real lsblk.
#include "zv_storage/zv_storage_util.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/zv_test_log.h"
#include "support/zv_test_support.h"
#include "zv_common/zv_file.h"
#include "zv_storage_test_host.h"

namespace {

using zvtest::Argv;

// Started once per program; its folder goes with the program's end.
zvtest::LogFolder& Logs() {
    static zvtest::LogFolder folder("storagetest");
    return folder;
}

const std::string kLun = "60014053a1b2c3d4";
const std::string kMap = "/dev/mapper/3" + kLun;

std::string Line(const std::string& name, const std::string& type, const std::string& pkname,
                 const std::string& state, const std::string& fstype = "", const std::string& model = "",
                 const std::string& tran = "", const std::string& vendor = "") {
    return "NAME=\"" + name + "\" TYPE=\"" + type + "\" SIZE=\"10737418240\" PKNAME=\"" + pkname + "\" STATE=\"" +
           state + "\" FSTYPE=\"" + fstype + "\" MOUNTPOINT=\"\" MODEL=\"" + model + "\" TRAN=\"" + tran +
           "\" WWN=\"\" UUID=\"\" VENDOR=\"" + vendor + "\"\n";
}

// A host with a local disk, a multipath LUN on two iSCSI paths with a partition (lsblk lists the
// map and its partition under each path), a physical volume with an LV, devices the scan drops,
// and disks for the serial lookups.
std::string HostLines() {
    return Line("/dev/sda", "disk", "", "running", "", "LOCALDISK", "sata", "ATA") +
           Line("/dev/sda1", "part", "/dev/sda", "", "ext4") +
           Line("/dev/sdb", "disk", "", "running", "", "S2600", "iscsi", "ZVSTOR") +
           Line(kMap, "mpath", "/dev/sdb", "running") + Line(kMap + "1", "part", "/dev/dm-3", "", "xfs") +
           Line("/dev/sdc", "disk", "", "running", "", "S2600", "iscsi", "ZVSTOR") +
           Line(kMap, "mpath", "/dev/sdc", "running") + Line(kMap + "1", "part", "/dev/dm-3", "", "xfs") +
           Line("/dev/sde", "disk", "", "running", "LVM2_member") +
           Line("/dev/mapper/vg0-o'dd lv", "lvm", "/dev/sde", "running") +
           Line("/dev/fd0", "disk", "", "") + Line("/dev/loop0", "loop", "", "") + Line("/dev/sr0", "rom", "", "") +
           Line("/dev/sdf", "disk", "", "offline") + Line("/dev/sdg", "disk", "", "running") +
           Line("/dev/sdh", "disk", "", "running", "", "S5000", "fc", "ZVSTOR") +
           Line("/dev/mapper/mpatha", "mpath", "/dev/sdh", "running") +
           Line("/dev/sdi", "disk", "", "running") + Line("/dev/sdj", "disk", "", "offline");
}

std::string Udev(const std::string& name, const std::string& properties) {
    return "{\"has\": \"--name=" + name + "\", \"out\": \"DEVPATH=/devices/virtual/block/x\\n" + properties +
           "\"},";
}

std::string HostUdev() {
    return "[" + Udev(kMap + "1", "DM_NAME=x\\n") + Udev(kMap, "DM_UUID=mpath-3" + kLun + "\\n") +
           Udev("/dev/sda1", "ID_PATH=pci-0000:00:1f.2-ata-1\\n") +
           Udev("/dev/sda", "ID_SERIAL=LOCAL_DISK_1\\nID_SERIAL_SHORT=LOCAL1\\nID_PATH=pci-0000:00:1f.2-ata-1\\n") +
           Udev("/dev/sdb", "ID_SERIAL=3" + kLun + "\\nID_SERIAL_SHORT=" + kLun +
                                "\\nID_PATH=ip-10.0.0.5:3260-iscsi-iqn.2026-01.test:t1-lun-1\\n") +
           Udev("/dev/sdc", "ID_SERIAL=3" + kLun + "\\nID_PATH=ip-10.0.0.6:3260-iscsi-iqn.2026-01.test:t1-lun-1\\n") +
           Udev("/dev/sde", "ID_SERIAL_SHORT=PV1\\n") + Udev("/dev/sdf", "ID_SERIAL_SHORT=XABCY\\n") +
           Udev("/dev/sdg", "ID_SERIAL_SHORT=XABCY\\n") + Udev("/dev/sdh", "ID_SERIAL_SHORT=QRS123\\n") +
           Udev("/dev/sdi", "ID_SERIAL_SHORT=600A0B81\\n") + Udev("/dev/sdj", "ID_SERIAL_SHORT=600A0B80\\n") +
           "{\"out\": \"DEVPATH=/devices/virtual/block/y\\n\"}]";
}

std::string JsonText(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else {
            out += c;
        }
    }
    return out + "\"";
}

class StorageInventoryTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        Logs();
    }

    void SetUp() override {
        host_.Overlay("/usr/bin");
        host_.Overlay("/usr/sbin");
        host_.Overlay("/etc");
        host_.OwnDev();
        sys_class_ = host_.EmptyOver("/sys/class");
        host_.StandIn("/usr/bin/lsblk");
        host_.StandIn("/usr/bin/udevadm");
        host_.StandIn("/usr/sbin/pvdisplay");
        // The map and its partition are links to their kernel devices.
        mkdir("/dev/mapper", 0755);
        ASSERT_EQ(0, symlink("../dm-3", kMap.c_str()));
        ASSERT_EQ(0, symlink("../dm-4", (kMap + "1").c_str()));
        ASSERT_EQ(0, symlink("../dm-9", "/dev/mapper/mpatha"));
        Lsblk(HostLines());
        host_.Answers("udevadm", HostUdev());
    }

    void Lsblk(const std::string& lines) { host_.Answers("lsblk", "[{\"out\": " + JsonText(lines) + "}]"); }

    static const RawBlockStorage* Find(const std::vector<RawBlockStorage>& list, const std::string& name) {
        for (const RawBlockStorage& storage : list) {
            if (storage.name == name) {
                return &storage;
            }
        }
        return nullptr;
    }
    static std::vector<std::string> Names(const std::vector<RawBlockStorage>& list) {
        std::vector<std::string> names;
        for (const RawBlockStorage& storage : list) {
            names.push_back(storage.name);
        }
        return names;
    }

    zvtest::StorageTestHost host_;
    std::string sys_class_;
    ZvStorageUtil util_;
};

TEST_F(StorageInventoryTest, UnfilteredScanListsEveryPathOfTheLunWithParentsAndInheritedAttributes) {
    std::vector<RawBlockStorage> list;
    ASSERT_EQ(0, util_.ScanAllRawStorage(&list, false));
    const std::string lv = "/dev/mapper/vg0-o'dd lv";
    EXPECT_EQ((std::vector<std::string>{"/dev/sda", "/dev/sda1", "/dev/sdb", kMap, kMap + "1", "/dev/sdc", kMap,
                                        kMap + "1", "/dev/sde", lv, "/dev/sdf", "/dev/sdg", "/dev/sdh",
                                        "/dev/mapper/mpatha", "/dev/sdi", "/dev/sdj"}),
              Names(list));
    const std::string ip5 = "ip-10.0.0.5:3260-iscsi-iqn.2026-01.test:t1-lun-1";
    const std::string ip6 = "ip-10.0.0.6:3260-iscsi-iqn.2026-01.test:t1-lun-1";
    struct Expected {
        size_t index;
        const char* type;
        std::string pkname;
        const char* state;
        const char* tran;
        const char* model;
        std::string serial;
        std::string datastore;
        std::string link;
        std::vector<std::string> id_paths;
        bool multipath;
        std::vector<std::string> parents;
    } cases[] = {
        {0, "disk", "", "running", "sata", "LOCALDISK", "LOCAL1", "LOCAL1", "", {"pci-0000:00:1f.2-ata-1"}, false, {}},
        // A partition takes its disk's state, tran and model, and the disk's first ID_PATH.
        {1, "part", "/dev/sda", "running", "sata", "LOCALDISK", "", "", "",
         {"pci-0000:00:1f.2-ata-1", "pci-0000:00:1f.2-ata-1"}, false, {"/dev/sda"}},
        {2, "disk", "", "running", "iscsi", "S2600", kLun, kLun, "", {ip5}, false, {}},
        // The map under each path: typed disk, the path disk's serial and attributes.
        {3, "disk", "/dev/sdb", "running", "iscsi", "S2600", kLun, kLun, "/dev/dm-3", {ip5}, true, {"/dev/sdb"}},
        // Its partition names the map by its kernel path; it becomes the map's, listed twice as parent.
        {4, "part", kMap, "", "iscsi", "S2600", kLun, "", "/dev/dm-4", {ip5}, true, {kMap, kMap}},
        // Known only by ID_SERIAL, with its type prefix.
        {5, "disk", "", "running", "iscsi", "S2600", "3" + kLun, "3" + kLun, "", {ip6}, false, {}},
        {6, "disk", "/dev/sdc", "running", "iscsi", "S2600", "3" + kLun, "3" + kLun, "/dev/dm-3", {ip6}, true,
         {"/dev/sdc"}},
        {8, "disk", "", "running", "", "", "PV1", "", "", {}, false, {}},
        {9, "lvm", "/dev/sde", "running", "", "", "", "", "", {}, false, {"/dev/sde"}},
    };
    for (const Expected& c : cases) {
        const RawBlockStorage& s = list[c.index];
        SCOPED_TRACE(s.name + " #" + std::to_string(c.index));
        EXPECT_EQ(c.type, s.type);
        EXPECT_EQ(c.pkname, s.pkname);
        EXPECT_EQ(c.state, s.state);
        EXPECT_EQ(c.tran, s.tran);
        EXPECT_EQ(c.model, s.model);
        EXPECT_EQ(c.serial, s.id_serial_short);
        EXPECT_EQ(c.datastore, s.datastore_uuid);
        EXPECT_EQ(c.link, s.link_path);
        EXPECT_EQ(c.id_paths, s.iscsi_id_paths);
        EXPECT_EQ(c.multipath, s.is_multipath);
        EXPECT_EQ(c.parents, s.parents);
    }
    // The partition's own fields stay its own; vendor follows model.
    EXPECT_EQ("xfs", list[4].fstype);
    EXPECT_EQ("ZVSTOR", list[3].vendor);
    EXPECT_EQ("10737418240", list[0].size);
    // Each device reached udevadm as one word, its quote and blank included.
    bool odd_seen = false;
    for (const Argv& call : host_.Calls("udevadm")) {
        ASSERT_EQ(3u, call.size());
        EXPECT_EQ("info", call[0]);
        EXPECT_EQ("--query=property", call[1]);
        odd_seen = odd_seen || call[2] == "--name=" + lv;
    }
    EXPECT_TRUE(odd_seen);
    EXPECT_EQ((std::vector<Argv>{{"-Ppnbo", "NAME,TYPE,SIZE,PKNAME,STATE,FSTYPE,MOUNTPOINT,MODEL,TRAN,WWN,UUID,VENDOR"}}),
              host_.Calls("lsblk"));
}

TEST_F(StorageInventoryTest, FilteredScanListsTheMapOnceAndNoneOfItsPathDisks) {
    std::vector<RawBlockStorage> list;
    ASSERT_EQ(0, util_.ScanAllRawStorage(&list, true));
    EXPECT_EQ((std::vector<std::string>{"/dev/sda", "/dev/sda1", kMap, kMap + "1", "/dev/sde",
                                        "/dev/mapper/vg0-o'dd lv", "/dev/sdf", "/dev/sdg", "/dev/mapper/mpatha",
                                        "/dev/sdi", "/dev/sdj"}),
              Names(list));
    // The first record of the map wins: the one under /dev/sdb.
    EXPECT_EQ("/dev/sdb", Find(list, kMap)->pkname);

    std::vector<RawBlockStorage> disks;
    ASSERT_EQ(0, util_.GetAllDisk(&disks));
    EXPECT_EQ((std::vector<std::string>{"/dev/sda", kMap, "/dev/sde", "/dev/sdf", "/dev/sdg", "/dev/mapper/mpatha",
                                        "/dev/sdi", "/dev/sdj"}),
              Names(disks));
}

TEST_F(StorageInventoryTest, SerialLookupsFindTheLunsDeviceByTheirMatchingRules) {
    struct Case {
        bool appliance;
        std::string serial;
        int rc;
        std::string path;
    } cases[] = {
        // The map named after its WWID carries the serial; its path disks are folded away.
        {false, kLun, 0, kMap},
        // A serial inside a longer one; the offline disk that carries it too is never taken.
        {false, "ABC", 0, "/dev/sdg"},
        // A map with a friendly name is passed over.
        {false, "QRS123", 1, ""},
        {false, "NOSUCH", 1, ""},
        // The appliance form: the disk reports a leading part of the requested serial; state and
        // map names do not matter.
        {true, "600A0B80001122", 0, "/dev/sdj"},
        {true, "600A0B8", 0, "/dev/sdi"},
        {true, "QRS123", 0, "/dev/mapper/mpatha"},
        {true, "600A0B82001122", 1, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.serial);
        std::string path = "old";
        int rc = c.appliance ? util_.GetDiskPathBySerialForAppliance(c.serial, &path)
                             : util_.GetDiskPathBySerial(c.serial, &path);
        EXPECT_EQ(c.rc, rc);
        EXPECT_EQ(c.path, path);
    }
    std::string log = Logs().Text();
    EXPECT_NE(std::string::npos, log.find("name is not same, serail:QRS123, id_serial_short:QRS123, state:running, "
                                          "disk_pathname:/dev/mapper/mpatha"));
    EXPECT_NE(std::string::npos, log.find("not found disk path by serail error, serail:NOSUCH"));
    std::string path;
    EXPECT_EQ(4, util_.GetDiskPathBySerial("", &path));
    EXPECT_EQ(4, util_.GetDiskPathBySerialForAppliance(kLun, nullptr));
}

TEST_F(StorageInventoryTest, LinesThatDoNotParseEndTheScanWithAnEmptyList) {
    std::string good = Line("/dev/sda", "disk", "", "running");
    std::string no_vendor = good.substr(0, good.find(" VENDOR=")) + "\n";
    std::string open_quote = good.substr(0, good.size() - 2) + "\n";
    std::string long_line = Line("/dev/sdb", "disk", "", "running", "", std::string(1100, 'M'));
    struct Case {
        const char* what;
        std::string lines;
        int rc;
        size_t count;
    } cases[] = {
        {"no VENDOR pair", good + no_vendor, 133, 0},
        {"no closing quote", open_quote + good, 133, 0},
        {"longer than 1023 bytes", good + long_line, 133, 0},
        {"no output", "", 0, 0},
        {"a fine line", good, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Lsblk(c.lines);
        std::vector<RawBlockStorage> list(3);
        EXPECT_EQ(c.rc, util_.ScanAllRawStorage(&list, true));
        EXPECT_EQ(c.count, list.size());
        std::vector<RawBlockStorage> disks(2);
        EXPECT_EQ(c.rc, util_.GetAllDisk(&disks));
        EXPECT_EQ(c.count, disks.size());
    }
    EXPECT_NE(std::string::npos, Logs().Text().find("[ERROR:133#parse storage info error]: parse storage info error"));
    EXPECT_EQ(4, util_.ScanAllRawStorage(nullptr, false));

    RawBlockStorage one;
    EXPECT_EQ(1, util_.ParseRawStorage(no_vendor, &one));
    EXPECT_EQ("/dev/sda", one.name);  // the fields before the missing key stay filled
    EXPECT_EQ("running", one.state);
    EXPECT_EQ(4, util_.ParseRawStorage(good, nullptr));
    size_t position = 0;
    std::string value;
    EXPECT_EQ(0, util_.FindKeyValue(good, "TYPE", &position, &value));
    EXPECT_EQ("disk", value);
    // The search goes on from there.
    EXPECT_EQ(0, util_.FindKeyValue(good, "SIZE", &position, &value));
    EXPECT_EQ("10737418240", value);
    EXPECT_EQ(0, util_.FindKeyValue(good, "UUID", &position, &value));
    EXPECT_EQ(1, util_.FindKeyValue(good, "TYPE", &position, &value));  // FSTYPE lies behind
    EXPECT_EQ(4, util_.FindKeyValue("", "TYPE", &position, &value));
    EXPECT_EQ(4, util_.FindKeyValue(good, "", &position, &value));
}

TEST_F(StorageInventoryTest, UdevPropertiesComeFromDebiansUdevadmAndAFailedRunIs159) {
    std::string serial = "old";
    ASSERT_EQ(0, util_.GetIdSerialShort("/dev/sdc", &serial));
    EXPECT_EQ("3" + kLun, serial);  // no ID_SERIAL_SHORT: ID_SERIAL
    ASSERT_EQ(0, util_.GetIdSerialShort("/dev/sdx", &serial));
    EXPECT_EQ("", serial);  // a device without serial
    std::string id_path;
    ASSERT_EQ(0, util_.GetIscsiIdPath("/dev/sdb", &id_path));
    EXPECT_EQ("ip-10.0.0.5:3260-iscsi-iqn.2026-01.test:t1-lun-1", id_path);

    host_.Answers("udevadm", "[{\"rc\": 1}]");  // an unknown device
    EXPECT_EQ(159, util_.GetIdSerialShort("/dev/sdb", &serial));
    EXPECT_EQ("", serial);
    EXPECT_EQ(159, util_.GetIscsiIdPath("/dev/sdb", &id_path));
    unlink("/usr/bin/udevadm");  // no udevadm at all
    EXPECT_EQ(159, util_.GetIdSerialShort("/dev/sdb", &serial));
    std::string log = Logs().Text();
    EXPECT_NE(std::string::npos, log.find("scan ID_SERIAL_SHORT error, cmd:/bin/udevadm info --query=property "
                                          "--name='/dev/sdb'"));
    EXPECT_NE(std::string::npos, log.find("scan target iqn error, cmd:"));
    // Without udev the scan still lists the devices, with empty serials.
    std::vector<RawBlockStorage> list;
    ASSERT_EQ(0, util_.ScanAllRawStorage(&list, false));
    EXPECT_EQ("", list[2].id_serial_short);

    for (const std::string& bad : {std::string(), std::string("-x")}) {
        EXPECT_EQ(4, util_.GetIdSerialShort(bad, &serial));
        EXPECT_EQ(4, util_.GetIscsiIdPath(bad, &id_path));
        EXPECT_EQ("", util_.GetVgName(bad));
    }
    EXPECT_EQ(4, util_.GetIdSerialShort("/dev/sdb", nullptr));
}

TEST_F(StorageInventoryTest, LinkPathsDatastoreUuidsAndVolumeGroups) {
    std::string link = "old";
    EXPECT_EQ(0, util_.GetLinkPath(kMap, &link));
    EXPECT_EQ("/dev/dm-3", link);
    EXPECT_EQ(1, util_.GetLinkPath("/dev/null", &link));
    EXPECT_EQ("", link);
    EXPECT_EQ(4, util_.GetLinkPath("", &link));

    RawBlockStorage pv;
    pv.id_serial_short = "PV1";
    pv.fstype = "LVM2_member";
    std::string uuid = "old";
    EXPECT_EQ(0, util_.GetDatastoreUuid(pv, &uuid));
    EXPECT_EQ("", uuid);
    pv.fstype = "LVM2_membe";
    EXPECT_EQ(0, util_.GetDatastoreUuid(pv, &uuid));
    EXPECT_EQ("PV1", uuid);
    EXPECT_EQ(4, util_.GetDatastoreUuid(pv, nullptr));

    host_.Answers("pvdisplay", "[{\"out\": \"  /dev/sde:vg0:41934848:-1:8:8:-1:4096:5119:0:5119:Ab-Cd\\n\"}]");
    EXPECT_EQ("vg0", util_.GetVgName("/dev/sde"));
    EXPECT_EQ((std::vector<Argv>{{"-c", "/dev/sde"}}), host_.Calls("pvdisplay"));
}

TEST_F(StorageInventoryTest, FcPortsAreReadFromSysfsInDirectoryOrder) {
    std::vector<ZvWwn> ports(1);
    EXPECT_EQ(144, util_.ScanWwn(&ports));  // no /sys/class/fc_host
    EXPECT_TRUE(ports.empty());
    EXPECT_NE(std::string::npos, Logs().Text().find("fc_host directory is not exist"));

    ASSERT_TRUE(zvtest::WriteFile(sys_class_ + "/fc_host", ""));
    EXPECT_EQ(142, util_.ScanWwn(&ports));  // not listable
    unlink((sys_class_ + "/fc_host").c_str());

    struct Port {
        const char* entry;
        const char* port_name;
        const char* node_name;
        const char* speed;
        const char* port_state;
        const char* wwpn;
        const char* wwnn;
        const char* speed_kept;
        int state;
    } fixture[] = {
        {"host5", "0x21000024ff3c5a6b\n", "0x20000024FF3C5A6B\n", "8 Gbit\n", "Online\n", "21:00:00:24:ff:3c:5a:6b",
         "20:00:00:24:FF:3C:5A:6B", "8 Gbit", 1},
        {"host2", "0x21000024ff3c5a6c\n", "21000024ff3c5a6c\n", "unknown\n", "Linkdown\n", "21:00:00:24:ff:3c:5a:6c",
         "21000024ff3c5a6c", "", 2},
    };
    for (const Port& p : fixture) {
        std::string dir = sys_class_ + "/fc_host/" + p.entry;
        ASSERT_EQ(0, ZvFile::CreateDir(dir));
        zvtest::WriteFile(dir + "/port_name", p.port_name);
        zvtest::WriteFile(dir + "/node_name", p.node_name);
        zvtest::WriteFile(dir + "/speed", p.speed);
        zvtest::WriteFile(dir + "/port_state", p.port_state);
    }
    ASSERT_EQ(0, util_.ScanWwn(&ports));
    // The directory's own order is the oracle.
    std::string order = zvtest::RunShell("ls -U /sys/class/fc_host | tr '\\n' ' '").out;
    ASSERT_EQ(2u, ports.size());
    EXPECT_EQ(order, ports[0].host_entry + " " + ports[1].host_entry + " ");
    for (const ZvWwn& port : ports) {
        const Port& p = port.host_entry == "host5" ? fixture[0] : fixture[1];
        SCOPED_TRACE(p.entry);
        EXPECT_EQ(p.wwpn, port.wwpn);
        EXPECT_EQ(p.wwnn, port.wwnn);
        EXPECT_EQ(p.speed_kept, port.speed);
        EXPECT_EQ(p.state, port.state);
    }
    // The FC host list follows the same order.
    std::string hosts;
    ASSERT_EQ(0, util_.ScanFcHostNums(&hosts));
    EXPECT_EQ(ports[0].host_entry.substr(4) + "," + ports[1].host_entry.substr(4), hosts);

    // A port file that cannot be read ends the scan; the ports read before it are kept.
    size_t before_host2 = ports[0].host_entry == "host5" ? 1 : 0;
    unlink((sys_class_ + "/fc_host/host2/node_name").c_str());
    EXPECT_EQ(142, util_.ScanWwn(&ports));
    EXPECT_EQ(before_host2, ports.size());
    EXPECT_NE(std::string::npos, Logs().Text().find("get wwnn of host2 error"));
    EXPECT_EQ(4, util_.ScanWwn(nullptr));
}

TEST_F(StorageInventoryTest, WwnFormatting) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"0x21000024ff3c5a6b", "21:00:00:24:ff:3c:5a:6b"},
        {"0x21000024FF3C5A6B", "21:00:00:24:FF:3C:5A:6B"},
        {"21000024ff3c5a6b", "21000024ff3c5a6b"},
        {"0x21000024ff3c5a6", "0x21000024ff3c5a6"},
        {"", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.out, ZvStorageUtil::FormatWwn(c.in)) << c.in;
    }
}

TEST_F(StorageInventoryTest, InitiatorNameIsTheValueOfTheFirstExactInitiatorNameLine) {
    ZvInitiatorName name;
    name.initiator_name = "old";
    EXPECT_EQ(154, util_.ScanInitiatorName(&name));
    EXPECT_EQ("", name.initiator_name);
    ASSERT_EQ(0, mkdir("/etc/iscsi", 0755));
    struct Case {
        const char* text;
        int rc;
        const char* value;
    } cases[] = {
        {"## DO NOT EDIT\nInitiatorName=iqn.1993-08.org.debian:01:ab12=x\nInitiatorName=second\n", 0,
         "iqn.1993-08.org.debian:01:ab12=x"},
        {"## comment only\n#InitiatorName=iqn.x\n", 155, ""},
        {"InitiatorName =iqn.1993-08.org.debian:01:ab12\n", 155, ""},
        {"", 155, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        ASSERT_TRUE(zvtest::WriteFile("/etc/iscsi/initiatorname.iscsi", c.text));
        EXPECT_EQ(c.rc, util_.ScanInitiatorName(&name));
        EXPECT_EQ(c.value, name.initiator_name);
    }
    EXPECT_EQ(4, util_.ScanInitiatorName(nullptr));
}

// The machine's own lsblk: its disk, partition and LV devices are the oracle.
TEST(StorageInventoryRealHostTest, ScanOfTheRealHostListsWhatLsblkReports) {
    Logs();
    ZvStorageUtil util;
    std::vector<RawBlockStorage> list;
    ASSERT_EQ(0, util.ScanAllRawStorage(&list, false));
    std::string expected = zvtest::RunShell(
        "lsblk -lnpo NAME,TYPE | awk '$2==\"disk\"||$2==\"part\"||$2==\"lvm\"||$2==\"mpath\" {print $1}' | "
        "grep -v '^/dev/fd'").out;
    std::string got;
    for (const RawBlockStorage& storage : list) {
        got += storage.name + "\n";
        EXPECT_FALSE(storage.type.empty());
        EXPECT_FALSE(storage.size.empty());
    }
    EXPECT_EQ(expected, got);
}

}  // namespace
