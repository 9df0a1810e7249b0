// Storage-pool, volume and host-network XML, read from what libvirt's test driver writes and
// written in a form libvirt's schemas and test driver accept.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/zv_test_log.h"
#include "support/zv_test_support.h"
#include "zv_common/zv_markup.h"
#include "zv_module/vm/vm_kvm_util.h"

namespace {

// Holds KvmUtil's XML readers against what virsh reports for the same object, and sends the
// writers' output through virt-xml-validate, the test driver and back through the readers. Virsh
// runs a scenario as one command string, Sections cuts the output at the ===== markers, and
// InfoValue picks the expected value out of an info section. Tests on the StorageXmlTest fixture
// start libvirt's tools and are skipped where these are not installed; the plain TEST cases use
// fixed documents. The log folder is created by the first Log() call and shared by the whole
// process, so tests call it before the readers run and may search its text afterwards.
zvtest::LogFolder& Log() {
    static zvtest::LogFolder log("kvm_util_storage_xml_test");
    return log;
}

// One virsh run against the stateless test driver: every command of a scenario in one call.
std::string Virsh(const std::string& commands) {
    // Whatever a command defines is gone when this connection ends, so the next Virsh call starts
    // again from the driver's built-in pool and network.
    zvtest::CommandResult r = zvtest::RunArgv({"virsh", "-q", "-c", "test:///default", commands});
    // ASSERT_ macros need a void function, so a failed run is only recorded here and its output is
    // still returned; callers that index sections check their count first.
    EXPECT_EQ(r.exit_code, 0) << commands << "\n" << r.err;
    return r.out;
}

// The value of a "Key:   value" line of virsh's info output.
std::string InfoValue(const std::string& info, const std::string& key) {
    // This is a plain text search for the first "key:", so a key must not also be the tail of an
    // earlier label in the same output.
    size_t at = info.find(key + ":");
    if (at == std::string::npos) {
        // The placeholder makes the caller's comparison fail with the key's name in the message,
        // where an exception would hide which line was missing.
        return "<missing " + key + ">";
    }
    // For "Capacity:   1024 bytes" the search starts behind the colon, skips the blanks, stops at
    // the line break and drops the " bytes" suffix, leaving "1024".
    size_t start = info.find_first_not_of(' ', at + key.size() + 1);
    size_t end = info.find('\n', start);
    // Without a line break end is npos, and the oversized length makes substr take the rest of the
    // text.
    std::string value = info.substr(start, end - start);
    size_t bytes = value.find(" bytes");
    return bytes == std::string::npos ? value : value.substr(0, bytes);
}

// The part of a virsh run's output that one command printed: runs are split by a marker echo.
std::vector<std::string> Sections(const std::string& out) {
    std::vector<std::string> parts;
    size_t start = 0;
    const std::string mark = "=====";  // virsh echoes without a line break
    // N markers give N + 1 parts, and empty ones are kept: "a==========b" gives "a", "" and "b".
    // Callers rely on this to address a command's output by a fixed index.
    for (size_t at; (at = out.find(mark, start)) != std::string::npos; start = at + mark.size()) {
        parts.push_back(out.substr(start, at - start));
    }
    parts.push_back(out.substr(start));
    return parts;
}

// The validator reads a file, so the document goes into a temporary folder first. A refusal is
// recorded here together with the document and the tool's output; the returned false lets the
// caller stop with ASSERT_TRUE.
bool Validates(const std::string& xml, const std::string& schema) {
    zvtest::TempDir dir;
    zvtest::WriteFile(dir.File("doc.xml"), xml);
    zvtest::CommandResult r = zvtest::RunArgv({"virt-xml-validate", dir.File("doc.xml"), schema});
    EXPECT_EQ(r.exit_code, 0) << xml << r.out << r.err;
    return r.exit_code == 0;
}

// Tests that run virsh or the validator belong on this fixture; tests on fixed documents use plain
// TEST, so they also run where the tools are missing.
class StorageXmlTest : public ::testing::Test {
protected:
    void SetUp() override {
        Log();
        // Skipping inside SetUp keeps the test body from running at all, so no body has to check
        // for the tools itself.
        if (!zvtest::HaveTool("virsh") || !zvtest::HaveTool("virt-xml-validate")) {
            GTEST_SKIP() << "libvirt clients not installed";
        }
    }
};

// Each round defines one kind of pool, reads libvirt's dump of it and compares the result with
// pool-info and with the expected type and path. The arrays are parallel: index i means the same
// pool in all four.
TEST_F(StorageXmlTest, PoolsReadAsLibvirtReportsThem) {
    // The first entry is empty because default-pool already exists in the test driver. The others
    // end in "; " so that the echo can follow directly in the same command string.
    const char* defines[] = {
        "",
        "pool-define-as nfs1 netfs --source-host h1 --source-path /exp --target /mnt/n1; ",
        "pool-define-as r1 rbd --source-host mon1 --source-name rbd; ",
        "pool-define-as l1 logical --source-name vg1 --target /dev/vg1; ",
    };
    const char* names[] = {"default-pool", "nfs1", "r1", "l1"};
    const int types[] = {1, 4, 10, 7};
    // The rbd pool is defined without a target, so its path is expected to stay empty.
    const char* paths[] = {"/default-pool", "/mnt/n1", "", "/dev/vg1"};
    for (int i = 0; i < 4; ++i) {
        // Each round is a run of its own, so the pools of earlier rounds do not exist in it. The
        // three sections are the define message, the XML dump and the info lines.
        std::vector<std::string> all = Sections(Virsh(std::string(defines[i]) + "echo =====; pool-dumpxml " +
                                                      names[i] + "; echo =====; pool-info --bytes " + names[i]));
        ASSERT_EQ(all.size(), 3u);
        // Drops the define message, which leaves the dump at 0 and the info at 1.
        std::vector<std::string> out(all.begin() + 1, all.end());
        KvmVmStoragePool pool;
        ASSERT_EQ(KvmUtil::ParseStoragePoolXml(out[0], &pool), 0) << out[0];
        EXPECT_EQ(pool.pool_name, names[i]);
        EXPECT_EQ(pool.pool_type, types[i]) << names[i];
        EXPECT_EQ(pool.pool_uuid, InfoValue(out[1], "UUID"));
        EXPECT_EQ(pool.path, paths[i]);
        if (i == 0) {  // only an active pool reports its sizes
            EXPECT_EQ(std::to_string(pool.capacity), InfoValue(out[1], "Capacity"));
        }
        // 100 GiB, that is 100 * 1073741824, which the test driver gives a pool whether it is
        // active or not.
        EXPECT_EQ(pool.capacity, 107374182400);
        EXPECT_EQ(pool.available, 107374182400);
    }
}

// A volume created by virsh must read back with the sizes vol-info prints, where current_size
// stands for the allocation and virtual_size for the capacity.
TEST_F(StorageXmlTest, VolumesReadAsLibvirtReportsThem) {
    std::vector<std::string> out = Sections(
        Virsh("vol-create-as default-pool v1.qcow2 1G --format qcow2; vol-dumpxml --pool default-pool v1.qcow2; "
              "echo =====; vol-info --bytes --pool default-pool v1.qcow2"));
    ASSERT_EQ(out.size(), 2u);
    KvmVmDisk disk;
    // No marker stands between the create and dump commands, so this section begins with the
    // create message and the XML has to be looked up.
    ASSERT_EQ(KvmUtil::ParseVolumeXml(out[0].substr(out[0].find("<volume")), &disk), 0) << out[0];
    EXPECT_EQ(disk.disk_name, "v1.qcow2");
    // The test driver uses a volume's path as its key.
    EXPECT_EQ(disk.disk_key, "/default-pool/v1.qcow2");
    EXPECT_EQ(std::to_string(disk.virtual_size), InfoValue(out[1], "Capacity"));
    EXPECT_EQ(std::to_string(disk.current_size), InfoValue(out[1], "Allocation"));
}

// Every unit of the table against libvirt's own conversion: the document as written and
// libvirt's dump of it in bytes read to the same counts.
TEST_F(StorageXmlTest, VolumeUnitsAgreeWithLibvirt) {
    zvtest::TempDir dir;
    // All volumes go to one virsh run. A capacity of 3 stays readable even for the largest unit: 3
    // EiB is 3 * 2^60, below the signed 64-bit limit of 2^63.
    const std::vector<std::string> units = {"B",  "bytes", "KB", "K",  "KiB", "MB", "M",  "MiB", "GB", "G",  "GiB",
                                            "TB", "T",     "TiB", "PB", "P",  "PiB", "EB", "E",  "EiB"};
    std::string commands;
    std::vector<std::string> docs;
    for (const std::string& unit : units) {
        // Small allocations: the test pool holds 100 GiB.
        bool small = unit.size() == 1 ? std::string("BKMG").find(unit) != std::string::npos
                                      : std::string("BKMG").find(unit[0]) != std::string::npos;
        // The choice rests on the unit's first letter. Units up to GiB allocate one unit, while
        // the T, P and E units, and "bytes" with its small b, allocate nothing; one TiB alone
        // would be more than ten times the pool.
        std::string alloc = small ? "<allocation unit='" + unit + "'>1</allocation>" : "<allocation>0</allocation>";
        std::string doc = "<volume><name>v_" + unit + "</name><capacity unit='" + unit + "'>3</capacity>" + alloc +
                          "<target><format type='raw'/></target></volume>";
        docs.push_back(doc);
        zvtest::WriteFile(dir.File("v_" + unit + ".xml"), doc);
        // Each unit adds two markers, one behind the create message and one behind the dump.
        commands += "vol-create default-pool " + dir.File("v_" + unit + ".xml") + "; echo =====; ";
        commands += "vol-dumpxml --pool default-pool v_" + unit + "; echo =====; ";
    }
    std::vector<std::string> out = Sections(Virsh(commands));
    // 20 units give 41 sections; the last is the text behind the final marker.
    ASSERT_EQ(out.size(), 2 * units.size() + 1);
    for (size_t i = 0; i < units.size(); ++i) {
        // Create messages stand at even places and dumps at odd ones: unit 0 has its dump in
        // section 1, unit 1 in section 3.
        const std::string& dump = out[2 * i + 1];
        KvmVmDisk ours;
        KvmVmDisk theirs;
        ASSERT_EQ(KvmUtil::ParseVolumeXml(docs[i], &ours), 0) << docs[i];
        ASSERT_EQ(KvmUtil::ParseVolumeXml(dump.substr(dump.find("<volume")), &theirs), 0) << dump;
        EXPECT_EQ(ours.virtual_size, theirs.virtual_size) << units[i];
        EXPECT_EQ(ours.current_size, theirs.current_size) << units[i];
        // Two sizes that were never read would also be equal, so the comparison above needs this
        // check to mean something.
        EXPECT_GT(ours.virtual_size, 0) << units[i];
    }
}

// Fixes the size rules that a comparison with libvirt cannot show, with 186 as the code for a size
// outside the signed 64-bit range.
TEST(StorageXmlSizes, DecimalsUnknownUnitsAndOverflow) {
    Log();
    struct Case {
        const char* unit;
        const char* text;
        int ret;
        int64_t bytes;
    };
    // GB keeps a fraction (1.5 gives 1500000000), KiB drops it (1.5 gives 1024). Lower-case "kb"
    // is no known unit and gives 0 without an error; "12abc" counts its leading digits. The limits
    // are exact: 7 EiB is 7 * 2^60 and fits, 8 EiB is 2^63 and is one too many. In the last row
    // 9007199254740993 is 2^53 + 1, so times 1024 the value falls just below -2^63.
    const Case cases[] = {
        {"GiB", "2", 0, int64_t{2} << 30},
        {"GB", "1.5", 0, 1500000000},
        {"KiB", "1.5", 0, 1024},
        {"kb", "7", 0, 0},
        {"", "12abc", 0, 12},
        {"bytes", "abc", 0, 0},
        {"EiB", "7", 0, int64_t{7} << 60},
        {"EiB", "8", 186, -1},
        {"EB", "9.3", 186, -1},
        {"bytes", "99999999999999999999", 186, -1},
        {"GB", "1e300", 186, -1},
        {"KiB", "-9007199254740993", 186, -1},
    };
    for (const Case& c : cases) {
        std::string doc = std::string("<volume><name>n</name><capacity unit='") + c.unit + "'>" + c.text +
                          "</capacity><key>k</key></volume>";
        KvmVmDisk disk;
        // Starting from -1 tells a size that was left alone from one that was read as 0.
        disk.virtual_size = -1;
        EXPECT_EQ(KvmUtil::ParseVolumeXml(doc, &disk), c.ret) << c.unit << " " << c.text;
        EXPECT_EQ(disk.virtual_size, c.bytes) << c.unit << " " << c.text;
        EXPECT_EQ(disk.disk_name, "n");
        EXPECT_EQ(disk.disk_key, c.ret == 0 ? "k" : "") << "a failed read stops at the size";
    }
    KvmVmStoragePool pool;
    EXPECT_EQ(KvmUtil::ParseStoragePoolXml("<pool type='dir'><name>p</name><capacity>99999999999999999999</capacity>"
                                           "</pool>",
                                           &pool),
              186);
    // The name stands before the refused capacity, so it has already been stored when the read
    // fails.
    EXPECT_EQ(pool.pool_name, "p");
}

// Covers what the reader overwrites, appends, leaves to the caller or merely logs when a volume
// document holds more than the basic elements.
TEST(StorageXmlReaders, VolumeTargetKeyAndUnknownTags) {
    Log();
    const std::string doc =
        "<volume><name></name><source>s</source><odd/><capacity unit='KiB'>4</capacity>"
        "<target><path>/ignored</path><format type='qcow2'/><permissions><mode>0600</mode><owner>107</owner>"
        "<group>107</group><label>virt_image_t</label><other>x</other></permissions>"
        "<encryption format='luks'><secret type='passphrase' uuid='f3b2'/></encryption>"
        "<compat>1.1</compat><nocow/><features><lazy_refcounts/><extended_l2/></features><weird/></target></volume>";
    KvmVmDisk disk;
    // The preset members show the difference afterwards: the name is replaced, the path is kept
    // and the feature list grows.
    disk.disk_name = "old";
    disk.disk_path = "/images/a.qcow2";
    disk.feature_list = {"first"};
    ASSERT_EQ(KvmUtil::ParseVolumeXml(doc, &disk), 0);
    // An empty name element is accepted for a volume and clears the old name; for a pool the same
    // element is an error.
    EXPECT_EQ(disk.disk_name, "");
    EXPECT_EQ(disk.disk_key, "/images/a.qcow2") << "a volume without a key is known by its path";
    EXPECT_EQ(disk.disk_path, "/images/a.qcow2") << "the target path is not the reader's";
    EXPECT_EQ(disk.virtual_size, 4096);
    EXPECT_EQ(disk.permissions_mode_value, "0600");
    EXPECT_EQ(disk.permissions_owner_value, "107");
    EXPECT_EQ(disk.permissions_group_value, "107");
    EXPECT_EQ(disk.permissions_label_value, "virt_image_t");
    EXPECT_EQ(disk.encryption_attr_type, "luks");
    EXPECT_EQ(disk.encryption_secret_attr_type, "passphrase");
    EXPECT_EQ(disk.encryption_secret_attr_uuid, "f3b2");
    EXPECT_EQ(disk.compat_value, "1.1");
    EXPECT_TRUE(disk.is_nocow);
    // Features are appended in document order behind what the list already held, so a caller that
    // reuses a disk keeps the old entries.
    EXPECT_EQ(disk.feature_list, (std::vector<std::string>{"first", "lazy_refcounts", "extended_l2"}));
    // Unknown elements do not fail the read; the log is the one place where they show.
    std::string log = Log().Text();
    EXPECT_NE(log.find("current version do nothing on source element, data: s"), std::string::npos);
    EXPECT_NE(log.find("detected unsupport tag name: odd"), std::string::npos);
    EXPECT_NE(log.find("detected unknown tag :weird in disk->target element"), std::string::npos);

    KvmVmDisk older;
    // Here the encryption kind stands in a type attribute, where the document above uses format;
    // both end up in encryption_attr_type.
    ASSERT_EQ(KvmUtil::ParseVolumeXml("<volume><target><encryption type='qcow'/></target></volume>", &older), 0);
    EXPECT_EQ(older.encryption_attr_type, "qcow") << "the older spelling still reads";
}

// ParseVolumeBackingStore replaces disk_path by the backing file's path, and its code tells why a
// volume has no usable one.
TEST(StorageXmlReaders, BackingStores) {
    Log();
    struct Case {
        const char* doc;
        int ret;
        const char* path;
    };
    // A qcow2 backing file gives 0 and a raw one 3184, though its path is stored. 3183 means that
    // the backing store, its path or its format is absent; a path that was found is stored even
    // then, as "/b" shows. An unclosed document or another root element gives 186 and leaves the
    // disk's path alone.
    const Case cases[] = {
        {"<volume><backingStore><path>/b.qcow2</path><format type='qcow2'/></backingStore></volume>", 0, "/b.qcow2"},
        {"<volume><backingStore><path>/b.raw</path><format type='raw'/></backingStore></volume>", 3184, "/b.raw"},
        {"<volume><name>x</name></volume>", 3183, "keep"},
        {"<volume><backingStore><format type='qcow2'/></backingStore></volume>", 3183, "keep"},
        {"<volume><backingStore><path>/b</path></backingStore></volume>", 3183, "/b"},
        {"<volume><backingStore><path>/b</path>", 186, "keep"},
        {"<pool/>", 186, "keep"},
    };
    for (const Case& c : cases) {
        KvmVmDisk disk;
        disk.disk_path = "keep";
        EXPECT_EQ(KvmUtil::ParseVolumeBackingStore(c.doc, &disk), c.ret) << c.doc;
        EXPECT_EQ(disk.disk_path, c.path) << c.doc;
    }
}

// A pool document that fails half-way leaves the members read so far in the result, so callers
// must not take a changed pool for a successful read.
TEST(StorageXmlReaders, BadDocumentsKeepWhatWasRead) {
    Log();
    struct Case {
        const char* doc;
        const char* name;  // pool_name afterwards
    };
    // An unknown type such as nfs is refused before the name is read. With an empty uuid the name
    // "p" is already stored; an empty name is refused without touching the old one. A second root
    // element also makes the document unreadable.
    const Case pools[] = {
        {"not xml", "keep"},
        {"<volume/>", "keep"},
        {"<pool type='nfs'><name>p</name></pool>", "keep"},
        {"<pool type='netfs'><name>p</name><uuid></uuid><capacity>5</capacity></pool>", "p"},
        {"<pool type='netfs'><name></name></pool>", "keep"},
        {"<pool type='dir'/><pool type='dir'/>", "keep"},
    };
    for (const Case& c : pools) {
        KvmVmStoragePool pool;
        pool.pool_name = "keep";
        EXPECT_EQ(KvmUtil::ParseStoragePoolXml(c.doc, &pool), 186) << c.doc;
        EXPECT_EQ(pool.pool_name, c.name) << c.doc;
        // The one document with a capacity has it behind the empty uuid, so 0 shows that the
        // reader stopped there.
        EXPECT_EQ(pool.capacity, 0) << c.doc;
    }
    KvmVmDisk disk;
    KvmPhysicalNetwork net;
    // Each text is unreadable for both readers: empty, unclosed, with a foreign root, or with two
    // roots.
    for (const char* bad : {"", "<network>", "<pool/>", "<a/><b/>"}) {
        EXPECT_EQ(KvmUtil::ParseVolumeXml(bad, &disk), 186) << bad;
        EXPECT_EQ(KvmUtil::ParsePhysicalNetworkXml(bad, &net), 186) << bad;
    }
    // A null result pointer is reported as 4, apart from the 186 of an unreadable document.
    EXPECT_EQ(KvmUtil::ParseStoragePoolXml("<pool/>", nullptr), 4);
    EXPECT_EQ(KvmUtil::ParseVolumeXml("<volume/>", nullptr), 4);
    EXPECT_EQ(KvmUtil::ParseVolumeBackingStore("<volume/>", nullptr), 4);
    EXPECT_EQ(KvmUtil::ParsePhysicalNetworkXml("<network/>", nullptr), 4);
    ZvMarkup positioned;
    EXPECT_EQ(KvmUtil::ParseVolumeTargetXml(positioned, nullptr), 4);
    std::string log = Log().Text();
    EXPECT_NE(log.find("parse storage pool xml error, tag_name: uuid,\n xml: "), std::string::npos);
    EXPECT_NE(log.find("get unsupported storage pool type"), std::string::npos);
}

// Reads the driver's built-in network and one defined here whose two addresses use the two forms,
// prefix and netmask.
TEST_F(StorageXmlTest, NetworksReadAsLibvirtReportsThem) {
    zvtest::TempDir dir;
    zvtest::WriteFile(dir.File("n.xml"),
                      "<network><name>two</name><forward mode='route'/><bridge name='br7' stp='off' delay='2'/>"
                      "<mac address='52:54:00:aa:bb:cc'/><ip address='10.1.0.1' prefix='24'/>"
                      "<ip address='10.2.0.1' netmask='255.255.0.0'/><domain name='x'/></network>");
    // The five sections are the default network's dump and info, the define message, and the dump
    // and info of the new network.
    std::vector<std::string> out = Sections(Virsh("net-dumpxml default; echo =====; net-info default; echo =====; "
                                                  "net-define " + dir.File("n.xml") + "; echo =====; net-dumpxml two; "
                                                  "echo =====; net-info two"));
    ASSERT_EQ(out.size(), 5u);
    // Afterwards out[2] is the dump of "two" and out[3] its info.
    out.erase(out.begin() + 2);  // what net-define said
    KvmPhysicalNetwork def;
    ASSERT_EQ(KvmUtil::ParsePhysicalNetworkXml(out[0], &def), 0);
    EXPECT_EQ(def.name, InfoValue(out[1], "Name"));
    EXPECT_EQ(def.uuid, InfoValue(out[1], "UUID"));
    EXPECT_EQ(def.bridge_attr_name, InfoValue(out[1], "Bridge"));
    EXPECT_EQ(def.forward_attr_mode, "nat");
    ASSERT_EQ(def.ip_list.size(), 1u);
    EXPECT_EQ(def.ip_list[0].ipaddr, "192.168.122.1");
    EXPECT_TRUE(def.ip_list[0].is_netmask);
    EXPECT_EQ(def.ip_list[0].ipaddr_netmask, "255.255.255.0");

    KvmPhysicalNetwork two;
    // One entry is put in beforehand, so the two addresses of the document are expected at 1 and
    // 2.
    two.ip_list.resize(1);
    two.bridge_attr_delay = "keep";
    ASSERT_EQ(KvmUtil::ParsePhysicalNetworkXml(out[2], &two), 0) << out[2];
    EXPECT_EQ(two.name, "two");
    EXPECT_EQ(two.uuid, InfoValue(out[3], "UUID"));
    EXPECT_EQ(two.forward_attr_mode, "route");
    EXPECT_EQ(two.bridge_attr_name, "br7");
    EXPECT_EQ(two.bridge_attr_stp, "off");
    EXPECT_EQ(two.bridge_attr_delay, "2");
    EXPECT_EQ(two.mac_attr_address, "52:54:00:aa:bb:cc");
    ASSERT_EQ(two.ip_list.size(), 3u) << "entries are appended";
    EXPECT_FALSE(two.ip_list[1].is_netmask);
    EXPECT_EQ(two.ip_list[1].ipaddr_prefix, 24);
    EXPECT_TRUE(two.ip_list[2].is_netmask);
    EXPECT_EQ(two.ip_list[2].ipaddr_netmask, "255.255.0.0");
    EXPECT_EQ(two.ip_list[2].ipaddr_type, 0);

    KvmPhysicalNetwork empty;
    empty.bridge_attr_stp = "keep";
    // An attribute that is absent leaves its member alone, whereas an ip element adds an entry
    // even when it has no attributes.
    ASSERT_EQ(KvmUtil::ParsePhysicalNetworkXml("<network><bridge name='' /><ip/></network>", &empty), 0);
    EXPECT_EQ(empty.bridge_attr_stp, "keep");
    EXPECT_EQ(empty.ip_list.size(), 1u);
}

// Checks a written volume in three steps, by schema, by creating it in the test driver and by
// reading the driver's dump, and then the minimal and the refused disks.
TEST_F(StorageXmlTest, WrittenVolumesPassTheSchemaAndTheTestDriver) {
    KvmVmDisk disk;
    disk.disk_name = "w1.qcow2";
    disk.disk_path = "/default-pool/w1.qcow2";
    disk.disk_type = 2;
    // 5 GiB, that is 5 * 1073741824, which no longer fits 32 bits.
    disk.virtual_size = 5368709120;
    disk.encryption_attr_type = "luks";
    disk.encryption_secret_attr_type = "passphrase";
    disk.encryption_secret_attr_uuid = "0a81f5b2-8403-7b23-c8d6-21ccc2f80d6f";
    disk.compat_value = "1.1";
    disk.is_nocow = true;
    disk.feature_list = {"lazy_refcounts"};
    std::string xml;
    ASSERT_EQ(KvmUtil::CreateVolumeXml(disk, &xml), 0);
    ASSERT_TRUE(Validates(xml, "storagevol"));
    zvtest::TempDir dir;
    zvtest::WriteFile(dir.File("w.xml"), xml);
    // The create message ends up in the first section, so the last one holds the dump alone.
    std::string dump = Sections(Virsh("vol-create default-pool " + dir.File("w.xml") +
                                      "; echo =====; vol-dumpxml --pool default-pool w1.qcow2"))
                           .back();
    KvmVmDisk back;
    // The reader takes no path from the document, so the caller supplies it before the read.
    back.disk_path = disk.disk_path;
    ASSERT_EQ(KvmUtil::ParseVolumeXml(dump, &back), 0) << dump;
    EXPECT_EQ(back.disk_name, disk.disk_name);
    EXPECT_EQ(back.virtual_size, disk.virtual_size);
    EXPECT_EQ(back.compat_value, "1.1");
    EXPECT_EQ(back.feature_list, disk.feature_list);

    KvmVmDisk plain;  // no name, key or features: `features` is still written
    plain.disk_path = "/p.raw";
    plain.disk_type = 3;
    ASSERT_EQ(KvmUtil::CreateVolumeXml(plain, &xml), 0);
    ZvMarkup doc;
    // The text is parsed again, so the check concerns the position of the elements: features must
    // stand inside target and not just somewhere in the text.
    ASSERT_TRUE(doc.SetDoc(xml));
    ASSERT_TRUE(doc.FindElem("volume"));
    doc.IntoElem();
    EXPECT_FALSE(doc.FindElem("name"));
    ASSERT_TRUE(doc.FindElem("target"));
    doc.IntoElem();
    EXPECT_TRUE(doc.FindElem("features"));

    // One string goes through the three refused calls and is checked once at the end: a refused
    // disk must not change the caller's output.
    std::string untouched = "before";
    plain.disk_path.clear();
    EXPECT_EQ(KvmUtil::CreateVolumeXml(plain, &untouched), 4);
    plain.disk_path = "/p.raw";
    // A feature's name becomes an element name, so a blank or angle brackets in it would give
    // broken XML; the writer refuses such names with 4.
    plain.feature_list = {"lazy refcounts"};
    EXPECT_EQ(KvmUtil::CreateVolumeXml(plain, &untouched), 4);
    plain.feature_list = {"a><b"};
    EXPECT_EQ(KvmUtil::CreateVolumeXml(plain, &untouched), 4);
    EXPECT_EQ(untouched, "before");
    EXPECT_EQ(KvmUtil::CreateVolumeXml(plain, nullptr), 4);
}

// Writes an NFS pool, has the schema and the test driver accept it, and looks for the source in
// what libvirt kept.
TEST_F(StorageXmlTest, WrittenNfsPoolsKeepTheirSource) {
    std::string xml;
    ASSERT_EQ(KvmUtil::CreateNfsStoragePoolXml("nfs9", "3e3fce45-4f53-4fa7-bb32-11f34168b82b", "nas.example",
                                               "/export/vm", "/mnt/nfs9", &xml),
              0);
    ASSERT_TRUE(Validates(xml, "storagepool"));
    zvtest::TempDir dir;
    zvtest::WriteFile(dir.File("p.xml"), xml);
    std::string dump = Sections(Virsh("pool-define " + dir.File("p.xml") + "; echo =====; pool-dumpxml nfs9")).back();
    // Host, exported folder and mode are looked up in the dump's text; only type and path are
    // checked through the reader.
    EXPECT_NE(dump.find("<pool type='netfs'>"), std::string::npos) << dump;
    EXPECT_NE(dump.find("<host name='nas.example'/>"), std::string::npos) << dump;
    EXPECT_NE(dump.find("<dir path='/export/vm'/>"), std::string::npos) << dump;
    EXPECT_NE(dump.find("<mode>0755</mode>"), std::string::npos) << dump;
    KvmVmStoragePool pool;
    ASSERT_EQ(KvmUtil::ParseStoragePoolXml(dump, &pool), 0);
    EXPECT_EQ(pool.pool_type, 4);
    EXPECT_EQ(pool.path, "/mnt/nfs9");

    std::string untouched = "before";
    const std::vector<std::string> full = {"n", "u", "h", "/d", "/t"};
    // Blanks one of the five texts per round, since each of them is required; the round's number
    // names the culprit on a failure.
    for (size_t empty = 0; empty < full.size(); ++empty) {
        std::vector<std::string> a = full;
        a[empty].clear();
        EXPECT_EQ(KvmUtil::CreateNfsStoragePoolXml(a[0], a[1], a[2], a[3], a[4], &untouched), 4) << empty;
    }
    EXPECT_EQ(untouched, "before");
    EXPECT_EQ(KvmUtil::CreateNfsStoragePoolXml("n", "u", "h", "/d", "/t", nullptr), 4);
}

}  // namespace
