// The domain XML reader against documents of libvirt's own test driver, checked against
// libvirt's other views of the same domains (domblklist, domiflist, dominfo).
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "support/zv_test_log.h"
#include "support/zv_test_support.h"
#include "zv_common/zv_util.h"
#include "zv_module/vm/vm_kvm_util.h"

namespace {

const char kRichFixture[] = ZV_SOURCE_DIR "/tests/zv_platform/zv_lib/src/zv_module/vm/fixtures/domain_rich.xml";

// Built on the first call and kept until exit. The tests of this process share it, so each one
// searches for messages that its own cases produce.
zvtest::LogFolder& Log() {
    static zvtest::LogFolder log("domain_xml_test");
    return log;
}

// Splits a line at blanks and tabs and treats a run of them as one gap, so the padding of virsh
// tables vanishes. An empty or blank line gives an empty list, which Rows uses to skip it.
std::vector<std::string> Fields(const std::string& line) {
    std::vector<std::string> out;
    std::string field;
    // The added blank ends the last field. Without it, a line that ends in text would lose its
    // last column.
    for (char c : line + " ") {
        if (c == ' ' || c == '\t') {
            if (!field.empty()) {
                out.push_back(field);
            }
            field.clear();
        } else {
            field += c;
        }
    }
    return out;
}

// Table rows of a virsh listing: the lines after the dashed rule, split at blanks.
std::vector<std::vector<std::string>> Rows(const std::string& text) {
    std::vector<std::string> lines;
    ZvUtil::SplitStringByPattern(text, "\n", lines);
    std::vector<std::vector<std::string>> rows;
    // Turns true at the dashed rule, so the column titles above it are not taken for a row.
    bool body = false;
    for (const std::string& line : lines) {
        // The rule must start the line. A path or name with dashes further along is still read as
        // data.
        if (line.find("-----") == 0) {
            body = true;
        } else if (body && !Fields(line).empty()) {
            rows.push_back(Fields(line));
        }
    }
    return rows;
}

// Four views of one domain, all taken from the same virsh run so that they describe the same
// state.
struct Dumped {
    std::string xml;
    std::vector<std::vector<std::string>> disks;       // type, device, target, source
    std::vector<std::vector<std::string>> interfaces;  // interface, type, source, model, MAC
    std::map<std::string, std::string> info;           // dominfo "Key:" -> value
};

// One virsh run on a fresh in-memory test host: optionally define a domain from a file, then dump
// it and list it. Each output starts after an echoed marker line.
Dumped DumpDomain(const std::string& name, const std::string& define_file = "") {
    // Without a file the host has just its built-in domains, such as the one named test.
    std::string script = define_file.empty() ? "" : "define " + define_file + "; ";
    // All queries go into one script because a defined domain lives in the memory of this one
    // virsh process. The details option adds the type and device columns that the disk comparison
    // needs.
    script += "echo ==== XML; dumpxml " + name + " --inactive --security-info; echo ==== BLK; domblklist " + name +
              " --details; echo ==== IF; domiflist " + name + "; echo ==== INFO; dominfo " + name;
    zvtest::CommandResult r = zvtest::RunArgv({"virsh", "-c", "test:///default", script});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::map<std::string, std::string> parts;
    std::string key;
    size_t at = 0;
    // Walks the output line by line and sorts each line under the marker last seen. A last line
    // without a line break is taken as well, and the position then jumps to the end to stop the
    // loop.
    while (at < r.out.size()) {
        size_t end = r.out.find('\n', at);
        std::string line = r.out.substr(at, end == std::string::npos ? std::string::npos : end - at);
        at = end == std::string::npos ? r.out.size() : end + 1;
        // The marker prefix is five characters long, so the line "==== BLK" gives the key BLK.
        if (line.compare(0, 5, "==== ") == 0) {
            key = line.substr(5);
        } else if (!key.empty()) {
            // Text before the first marker, such as the status line of define, has no key and is
            // dropped. The line break removed above is put back, so the XML keeps its lines.
            parts[key] += line + "\n";
        }
    }
    Dumped d;
    // A view that is missing from the output comes out empty here, and the callers' checks for a
    // domain tag or a row count then fail.
    d.xml = parts["XML"];
    d.disks = Rows(parts["BLK"]);
    d.interfaces = Rows(parts["IF"]);
    std::vector<std::string> lines;
    ZvUtil::SplitStringByPattern(parts["INFO"], "\n", lines);
    for (const std::string& line : lines) {
        // Cuts at the first colon, so a value may hold more of them. The line "CPU(s):         2"
        // becomes the key "CPU(s)" with the value "2"; trimming removes the padding. Lines without
        // a colon are skipped.
        size_t colon = line.find(':');
        if (colon != std::string::npos) {
            d.info[line.substr(0, colon)] = ZvUtil::Trim(line.substr(colon + 1));
        }
    }
    return d;
}

// What libvirt reports of the domain, compared with what the reader made of its XML.
void ExpectLibvirtViews(const KvmVmConfig& vm, const Dumped& d) {
    // A missing key throws here, and gtest reports that as a failure, so a changed dominfo label
    // cannot pass unnoticed.
    EXPECT_EQ(vm.vm_name, d.info.at("Name"));
    EXPECT_EQ(vm.vm_uuid, d.info.at("UUID"));
    // dominfo counts the vCPUs that are online. The reader stores 0 when the current attribute is
    // absent, which means that all of them are, so the full count is used then.
    int vcpus = vm.vcpu_attr_current != 0 ? vm.vcpu_attr_current : vm.vcpu_value;
    EXPECT_EQ(ZvUtil::NumToStr(vcpus), d.info.at("CPU(s)"));
    // dominfo prints a number and a unit, for example "4194304 KiB". Joining the two fields the
    // same way also checks the unit. This is the memory element, not maxMemory.
    EXPECT_EQ(ZvUtil::NumToStr(vm.memory_value) + " " + vm.memory_attr_unit, d.info.at("Max memory"));
    EXPECT_EQ(ZvUtil::NumToStr(vm.current_memory_value) + " " + vm.current_memory_attr_unit, d.info.at("Used memory"));

    // Disks and other disk devices interleave by their running number.
    std::map<int, std::vector<std::string>> by_index;
    for (const KvmVmDisk& disk : vm.disk_list) {
        // The row uses the column order of domblklist, and the device is the fixed word disk,
        // because that is the kind of device kept in this list.
        by_index[disk.xml_disk_index] = {disk.xml_disk_type, "disk", disk.target_attr_dev, disk.disk_path};
    }
    for (const KvmVmOtherDevice& dev : vm.other_dev_list) {
        // The source stays empty since it is not compared for these devices.
        by_index[dev.xml_disk_index] = {dev.disk_attr_type, dev.disk_attr_device, dev.target_attr_dev, ""};
    }
    // Two devices with the same number would overwrite each other in the map and make it smaller
    // than the table, so a repeated index fails here.
    ASSERT_EQ(by_index.size(), d.disks.size());
    int expected_index = 0;
    for (const auto& entry : by_index) {
        // The map runs in ascending order, so this asks for 0, 1, 2 and so on without a gap, and
        // ties each number to the row at the same place in libvirt's list.
        EXPECT_EQ(entry.first, expected_index);
        const std::vector<std::string>& row = d.disks[expected_index++];
        // Rows are split at blanks, so a source path with a blank in it would give more than four
        // fields. Test domains need paths without blanks.
        ASSERT_EQ(row.size(), 4u);
        EXPECT_EQ(entry.second[0], row[0]);
        EXPECT_EQ(entry.second[1], row[1]);
        EXPECT_EQ(entry.second[2], row[2]);
        if (entry.second[1] == "disk") {
            EXPECT_EQ(entry.second[3], row[3]);
        }
    }
    // Interfaces have no running number in the record. The list order itself must match the order
    // of libvirt's table.
    ASSERT_EQ(vm.network_list.size(), d.interfaces.size());
    for (size_t i = 0; i < d.interfaces.size(); ++i) {
        const KvmVmNetwork& nic = vm.network_list[i];
        const std::vector<std::string>& row = d.interfaces[i];
        ASSERT_EQ(row.size(), 5u);
        EXPECT_EQ(nic.target_attr_dev, row[0]);
        EXPECT_EQ(nic.interface_attr_type, row[1]);
        // domiflist has one source column for both kinds of interface, so the bridge is used when
        // it is set and the network name otherwise.
        EXPECT_EQ(nic.source_attr_bridge.empty() ? nic.source_attr_network : nic.source_attr_bridge, row[2]);
        // virsh prints a dash for an interface without a model, where the reader leaves an empty
        // string.
        EXPECT_EQ(nic.model_attr_type.empty() ? "-" : nic.model_attr_type, row[3]);
        EXPECT_EQ(nic.mac_attr_address, row[4]);
    }
}

// Replaces the first match only. The expectation fails when the text is not there, so a change in
// libvirt's output cannot leave a case testing the unmodified document.
std::string Replaced(std::string text, const std::string& from, const std::string& to) {
    size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// Base fixture for the reader tests. A machine without virsh reports a skip, and the log folder
// exists before the code under test runs.
class KvmDomainXml : public ::testing::Test {
protected:
    void SetUp() override {
        Log();
        if (!zvtest::HaveTool("virsh")) {
            GTEST_SKIP() << "virsh (libvirt-clients) is not installed";
        }
    }
};

// Reads the same domain twice: as libvirt dumps it, where the os type names no machine and is
// refused, and with a machine added, where the record must agree with libvirt's tables.
TEST_F(KvmDomainXml, StockTestDomainNeedsAMachine) {
    Dumped d = DumpDomain("test");
    ASSERT_NE(d.xml.find("<domain"), std::string::npos);
    KvmVmConfig refused;
    EXPECT_EQ(KvmUtil::ParseVmXmlConfig(d.xml, &refused), 186);
    // The text is stored even when the document is refused.
    EXPECT_EQ(refused.src_vm_xml, d.xml);
    EXPECT_EQ(refused.vm_name, "test");  // read before `os`
    // The architecture is stored before the missing machine is noticed, so a refused element can
    // leave part of its values behind.
    EXPECT_EQ(refused.os_info.type_attr_arch, "i686");
    // Reading stops at the first refused element, and the devices come after os in this document.
    EXPECT_TRUE(refused.disk_list.empty());
    std::string log = Log().Text();
    // An error is logged at each level on the way out: the child that failed first, then the
    // domain element that holds it.
    EXPECT_NE(log.find("parse os element children error, tag_name: type"), std::string::npos);
    EXPECT_NE(log.find("parse xml element value error, tag_name: os"), std::string::npos);

    KvmVmConfig vm;
    ASSERT_EQ(KvmUtil::ParseVmXmlConfig(Replaced(d.xml, "<type arch='i686'>", "<type arch='i686' machine='pc'>"), &vm), 0);
    // The tables were taken from the unchanged domain. They show no machine type, so they still
    // fit the edited text.
    ExpectLibvirtViews(vm, d);
    EXPECT_EQ(vm.os_info.type_attr_machine, "pc");
    EXPECT_EQ(vm.os_info.type_value, "hvm");
    EXPECT_EQ(vm.os_info.boot_dev_list, std::vector<std::string>{"hd"});
    ASSERT_EQ(vm.disk_list.size(), 1u);
    EXPECT_EQ(vm.disk_list[0].device_address.attr_bus, "0x01");
    EXPECT_EQ(vm.disk_list[0].disk_type, 0);  // no driver element
    ASSERT_EQ(vm.memballoon_list.size(), 1u);
    EXPECT_EQ(vm.memballoon_list[0].device_address.attr_slot, "0x02");
}

// Adds a dump of the rich fixture to the base fixture. gtest builds a new object for each test, so
// each one gets its own dump.
class KvmRichDomain : public KvmDomainXml {
protected:
    void SetUp() override {
        KvmDomainXml::SetUp();
        // A skip in the base SetUp returns from that function alone. Without this check virsh
        // would be started although it is missing.
        if (IsSkipped()) {
            return;
        }
        dumped_ = DumpDomain("rich", kRichFixture);
        // A fatal failure in SetUp keeps the test body from running on an empty document.
        ASSERT_NE(dumped_.xml.find("<domain"), std::string::npos);
    }
    Dumped dumped_;
};

TEST_F(KvmRichDomain, ReadsAsLibvirtReportsIt) {
    // A fresh record, so the list sizes below count this one document. The second read at the end
    // shows what happens otherwise.
    KvmVmConfig vm;
    ASSERT_EQ(KvmUtil::ParseVmXmlConfig(dumped_.xml, &vm), 0);
    ExpectLibvirtViews(vm, dumped_);

    EXPECT_EQ(vm.title, "Rich test VM");
    EXPECT_EQ(vm.vm_desc, "A domain with every device kind");
    EXPECT_EQ(vm.vcpu_attr_placement, "static");
    EXPECT_EQ(vm.vcpu_value, 4);
    EXPECT_EQ(vm.blkiotune_weight_value, 500);
    EXPECT_EQ(vm.memtune_priority_value, 1);       // no priority child
    EXPECT_EQ(vm.memory_backing_locked_value, 0);  // an empty locked element
    EXPECT_EQ(vm.cputune_shares, 2048);
    EXPECT_EQ(vm.cputune_period, 100000);
    EXPECT_EQ(vm.cputune_quota, 50000);
    EXPECT_EQ(vm.os_info.type_attr_arch, "x86_64");
    EXPECT_EQ(vm.os_info.boot_dev_list, (std::vector<std::string>{"hd", "cdrom"}));
    EXPECT_EQ(vm.feature_list, (std::vector<std::string>{"acpi", "apic", "pae"}));
    EXPECT_EQ(vm.cpu_topology_attr_sockets, 2);
    EXPECT_EQ(vm.cpu_topology_attr_cores, 2);
    EXPECT_EQ(vm.cpu_topology_attr_threads, 1);
    EXPECT_TRUE(vm.has_numa_info);
    EXPECT_EQ(vm.numa_cell_attr_cpus, 2);  // the last cell's "2-3"
    EXPECT_EQ(vm.numa_cell_attr_memory, 2097152);
    EXPECT_EQ(vm.clock_attr_offset, "localtime");
    EXPECT_EQ(vm.on_crash_value, "coredump-restart");
    EXPECT_EQ(vm.emulator_value, "/usr/bin/qemu-system-x86_64");

    ASSERT_EQ(vm.disk_list.size(), 3u);
    const KvmVmDisk& root = vm.disk_list[0];
    EXPECT_EQ(root.disk_type, 2);
    EXPECT_EQ(root.driver_attr_name, "qemu");
    EXPECT_EQ(root.driver_attr_cache, "none");
    EXPECT_EQ(root.serial, "ROOT123");
    EXPECT_EQ(root.target_attr_bus, "virtio");
    EXPECT_EQ(root.device_address.attr_type + root.device_address.attr_slot, "pci0x07");
    // For a file disk the reader leaves the pool type at 0, and the caller has to fill it in
    // before writing. The rbd disk below gets 10 from its protocol.
    EXPECT_EQ(root.storage_pool.pool_type, 0);
    EXPECT_EQ(vm.disk_list[1].storage_pool.pool_type, 10);
    EXPECT_EQ(vm.disk_list[1].disk_type, 3);
    EXPECT_EQ(vm.disk_list[2].driver_attr_cache, "writethrough");
    ASSERT_EQ(vm.other_dev_list.size(), 1u);
    const KvmVmOtherDevice& cdrom = vm.other_dev_list[0];
    EXPECT_TRUE(cdrom.is_readonly);
    EXPECT_EQ(cdrom.driver_attr_type, "raw");
    EXPECT_EQ(cdrom.target_attr_bus, "ide");
    // Three fields in one string: type drive, bus 1 and unit 0 give "drive10".
    EXPECT_EQ(cdrom.device_address.attr_type + cdrom.device_address.attr_bus + cdrom.device_address.attr_unit, "drive10");

    ASSERT_EQ(vm.controller_list.size(), 4u);
    EXPECT_EQ(vm.controller_list[0].attr_model, "piix3-uhci");
    EXPECT_FALSE(vm.controller_list[0].has_address);
    EXPECT_EQ(vm.controller_list[3].attr_type, "virtio-serial");
    EXPECT_EQ(vm.network_list[0].vlan_tag_attr_id, "42");  // the first tag
    ASSERT_EQ(vm.serial_list.size(), 1u);
    // Type pty and port 0 joined.
    EXPECT_EQ(vm.serial_list[0].attr_type + vm.serial_list[0].target_attr_port, "pty0");
    ASSERT_EQ(vm.console_list.size(), 1u);
    EXPECT_EQ(vm.console_list[0].target_attr_type, "serial");
    ASSERT_EQ(vm.channel_list.size(), 1u);
    EXPECT_EQ(vm.channel_list[0].source_attr_mode, "bind");
    EXPECT_EQ(vm.channel_list[0].target_attr_name, "org.qemu.guest_agent.0");
    EXPECT_FALSE(vm.channel_list[0].has_address);
    ASSERT_EQ(vm.input_list.size(), 2u);
    EXPECT_EQ(vm.input_list[1].attr_type + "/" + vm.input_list[1].attr_bus, "mouse/ps2");
    ASSERT_EQ(vm.graphics_list.size(), 1u);
    // Ports are kept as text and not as numbers.
    EXPECT_EQ(vm.graphics_list[0].attr_port, "5901");
    EXPECT_EQ(vm.graphics_list[0].listen_attr_address, "0.0.0.0");
    // The check below joins the model cirrus, 16384 of video memory and 1 head into
    // "cirrus163841".
    ASSERT_EQ(vm.video_list.size(), 1u);
    EXPECT_EQ(vm.video_list[0].model_attr_type + vm.video_list[0].model_attr_vram + vm.video_list[0].model_attr_heads,
              "cirrus163841");
    ASSERT_EQ(vm.memballoon_list.size(), 1u);
    // The record keeps the complete dump, including its secrets.
    EXPECT_EQ(vm.src_vm_xml, dumped_.xml);

    // Reading again into the same record appends to every list.
    ASSERT_EQ(KvmUtil::ParseVmXmlConfig(dumped_.xml, &vm), 0);
    // Three disks and three more give 6; features go from 3 to 6 and boot devices from 2 to 4. A
    // caller who wants the lists of one domain must pass a fresh record.
    EXPECT_EQ(vm.disk_list.size(), 6u);
    EXPECT_EQ(vm.feature_list.size(), 6u);
    EXPECT_EQ(vm.os_info.boot_dev_list.size(), 4u);
    EXPECT_EQ(vm.disk_list[3].xml_disk_index, 0);  // the counter starts again
}

// Each refusal keeps what was read before it; no document text (it holds a VNC password) is logged.
TEST_F(KvmRichDomain, RefusalsKeepWhatWasReadBefore) {
    // The full dump that each case below damages in one place.
    const std::string& xml = dumped_.xml;
    // The text to read, the expected return value, and what the record must and must not hold
    // after the refusal.
    struct Case {
        const char* what;
        std::string text;
        int ret;
        std::function<void(const KvmVmConfig&)> check;
    };
    const std::vector<Case> cases = {
        {"empty title", Replaced(xml, "<title>Rich test VM</title>", "<title></title>"), 186,
         [](const KvmVmConfig& vm) {
             // The document is read in order: the UUID comes before the title and is kept, the
             // description comes after it and is not reached.
             EXPECT_EQ(vm.vm_uuid, "3a6f2a1c-7d0e-4c1b-9b8e-2f1f4a5b6c7d");
             EXPECT_EQ(vm.vm_desc, "");
         }},
        {"vcpu without placement", Replaced(xml, "placement='static' ", ""), 186,
         [](const KvmVmConfig& vm) {
             // Memory precedes vcpu in the dump. The count itself stays 0 because the placement is
             // checked before the value is stored.
             EXPECT_EQ(vm.memory_value, 4194304);
             EXPECT_EQ(vm.vcpu_value, 0);
         }},
        {"topology without threads", Replaced(xml, " threads='1'", ""), 186,
         [](const KvmVmConfig& vm) {
             // The attributes are stored one by one, so sockets and cores are already in the
             // record when threads turns out to be missing. The NUMA cells that follow are not
             // reached.
             EXPECT_EQ(vm.cpu_topology_attr_sockets, 2);
             EXPECT_EQ(vm.cpu_topology_attr_cores, 2);
             EXPECT_FALSE(vm.has_numa_info);
         }},
        {"disk without device", Replaced(xml, "<disk type='file' device='disk'>", "<disk type='file'>"), 186,
         [](const KvmVmConfig& vm) {
             // The emulator stands before the disks. A refused disk is not added to the list, not
             // even in part.
             EXPECT_EQ(vm.emulator_value, "/usr/bin/qemu-system-x86_64");
             EXPECT_TRUE(vm.disk_list.empty());
         }},
        {"nbd source", Replaced(xml, "protocol='rbd'", "protocol='nbd'"), 186,
         [](const KvmVmConfig& vm) {
             // The damaged disk is the second of three. The first is complete and stays; the third
             // is not read any more.
             ASSERT_EQ(vm.disk_list.size(), 1u);
             EXPECT_EQ(vm.disk_list[0].target_attr_dev, "vda");
         }},
        {"target without bus", Replaced(xml, "<target dev='vdc' bus='virtio'/>", "<target dev='vdc'/>"), 186,
         [](const KvmVmConfig& vm) { EXPECT_EQ(vm.disk_list.size(), 2u); }},
        {"source without path", Replaced(xml, "<source dev='/dev/vg0/rich-lv'/>", "<source/>"), 186,
         [](const KvmVmConfig& vm) { EXPECT_EQ(vm.disk_list.size(), 2u); }},
        {"driver without type", Replaced(xml, "<driver name='qemu' type='qcow2' cache='none'/>", "<driver name='qemu'/>"),
         186, [](const KvmVmConfig& vm) { EXPECT_TRUE(vm.disk_list.empty()); }},
        {"controller without index", Replaced(xml, "<controller type='usb' index='0' model='piix3-uhci'/>",
                                              "<controller type='usb' model='piix3-uhci'/>"),
         186,
         [](const KvmVmConfig& vm) {
             // Disks and the CD-ROM come before the controllers in libvirt's output, so they are
             // all in the record, while the first controller is the one refused.
             EXPECT_EQ(vm.disk_list.size(), 3u);
             EXPECT_EQ(vm.other_dev_list.size(), 1u);
             EXPECT_TRUE(vm.controller_list.empty());
         }},
        {"interface without type", Replaced(xml, "<interface type='network'>", "<interface>"), 186,
         [](const KvmVmConfig& vm) { EXPECT_EQ(vm.network_list.size(), 1u); }},
        {"channel without type", Replaced(xml, "<channel type='unix'>", "<channel>"), 186,
         [](const KvmVmConfig& vm) {
             // Consoles are written before channels, so the console has been read by then.
             EXPECT_EQ(vm.console_list.size(), 1u);
             EXPECT_TRUE(vm.channel_list.empty());
         }},
        {"not XML", xml.substr(0, xml.size() / 2), 186,
         [](const KvmVmConfig& vm) { EXPECT_EQ(vm.vm_name, ""); }},
        {"snapshot root", "<domainsnapshot><name>s</name>" + xml + "</domainsnapshot>", 186,
         [](const KvmVmConfig& vm) { EXPECT_EQ(vm.vm_name, ""); }},
        {"two roots", xml + xml, 186, [](const KvmVmConfig& vm) { EXPECT_EQ(vm.vm_name, ""); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        KvmVmConfig vm;
        EXPECT_EQ(KvmUtil::ParseVmXmlConfig(c.text, &vm), c.ret);
        // Holds for every case, including text that is not XML at all: the document is stored
        // before it is parsed.
        EXPECT_EQ(vm.src_vm_xml, c.text);
        c.check(vm);
    }
    std::string log = Log().Text();
    // The nbd case leaves three kinds of line: the protocol that is not supported here, then the
    // disk, then the devices element below.
    EXPECT_NE(log.find("storage pool type unsupport, type: nbd"), std::string::npos);
    EXPECT_NE(log.find("parse devices element error, tag_name: disk"), std::string::npos);
    EXPECT_NE(log.find("parse xml element value error, tag_name: devices"), std::string::npos);
    // From the case with half a document. Integer division here matches the cut made there, so the
    // logged size is exact.
    EXPECT_NE(log.find("set xml documents error, xml: " + ZvUtil::NumToStr(xml.size() / 2) + " bytes"),
              std::string::npos);
    // From the snapshot case. The domain nested inside the other root is not searched for.
    EXPECT_NE(log.find("can't find xml element 'domain'"), std::string::npos);
    EXPECT_EQ(log.find("s3cretVNC"), std::string::npos);
    // Paths of disk images are kept out of the log as well as the password.
    EXPECT_EQ(log.find("rich-root.qcow2"), std::string::npos);

    KvmVmConfig untouched;
    // Empty text is a bad argument and gives 4, not the 186 of a broken document, and the record
    // is left alone.
    EXPECT_EQ(KvmUtil::ParseVmXmlConfig("", &untouched), 4);
    EXPECT_EQ(untouched.src_vm_xml, "");
    EXPECT_EQ(KvmUtil::ParseVmXmlConfig(xml, nullptr), 4);
}

// Small documents for the rules the test driver's output does not reach.
TEST_F(KvmDomainXml, ElementRules) {
    // The body is placed inside a bare domain element, so a case can hold just the element it is
    // about. These documents need no virsh, but the fixture still skips them when it is missing.
    struct Case {
        const char* what;
        std::string body;  // children of domain
        int ret;
        std::function<void(const KvmVmConfig&)> check;
    };
    const std::vector<Case> cases = {
        {"no children", "", 0, [](const KvmVmConfig& vm) { EXPECT_EQ(vm.cputune_quota, -1); }},
        {"memory without unit", "<memory>4194304</memory>", 0,
         [](const KvmVmConfig& vm) {
             // A missing unit means KiB, as in libvirt's own format.
             EXPECT_EQ(vm.memory_attr_unit, "KiB");
             EXPECT_EQ(vm.memory_value, 4194304);
         }},
        {"memory in GiB", "<memory unit='GiB'>4</memory><maxMemory unit=''>8</maxMemory>", 0,
         [](const KvmVmConfig& vm) {
             // The number is stored as written, together with its unit. 4 GiB stays 4 and is not
             // turned into 4194304, so code that uses the value must look at the unit.
             EXPECT_EQ(vm.memory_attr_unit + ZvUtil::NumToStr(vm.memory_value), "GiB4");
             // An empty unit attribute counts as a missing one.
             EXPECT_EQ(vm.max_memory_attr_unit + ZvUtil::NumToStr(vm.max_memory_value), "KiB8");
         }},
        {"empty memory", "<name>n</name><memory unit='KiB'></memory>", 186,
         [](const KvmVmConfig& vm) {
             EXPECT_EQ(vm.vm_name, "n");
             EXPECT_EQ(vm.memory_attr_unit, "KiB");  // stored before the text
         }},
        {"tunes without their child", "<blkiotune/><memtune><hard_limit>1</hard_limit></memtune><memoryBacking/>", 0,
         [](const KvmVmConfig& vm) {
             // Absent tuning children are not an error; the record then holds 300, 1 and 0. The
             // hard limit is passed over without complaint.
             EXPECT_EQ(vm.blkiotune_weight_value, 300);
             EXPECT_EQ(vm.memtune_priority_value, 1);
             EXPECT_EQ(vm.memory_backing_locked_value, 0);
         }},
        {"tunes with values", "<memtune><priority>7</priority></memtune><memoryBacking><locked>1</locked></memoryBacking>",
         0,
         [](const KvmVmConfig& vm) {
             EXPECT_EQ(vm.memtune_priority_value, 7);
             EXPECT_EQ(vm.memory_backing_locked_value, 1);
         }},
        {"vcpu without current", "<vcpu placement='static'>4</vcpu>", 0,
         [](const KvmVmConfig& vm) {
             EXPECT_EQ(vm.vcpu_value, 4);
             // The 0 stands for "not given". ExpectLibvirtViews relies on this when it picks the
             // number of online vCPUs.
             EXPECT_EQ(vm.vcpu_attr_current, 0);
         }},
        {"numbers from text", "<osha>3x</osha><timesync>0-3</timesync><automem>abc</automem><memorySlots>16</memorySlots>",
         0,
         [](const KvmVmConfig& vm) {
             // Numbers are taken from the leading digits: "3x" gives 3, "0-3" gives 0 and "abc"
             // gives 0. Such text is not refused, so a 0 can also mean that nothing could be read.
             EXPECT_EQ(vm.osha, 3);
             EXPECT_EQ(vm.timesync, 0);
             EXPECT_EQ(vm.automem, 0);
             EXPECT_EQ(vm.memory_slots_value, 16);
         }},
        {"repeated elements overwrite", "<name>a</name><name>b</name><on_reboot>x</on_reboot><on_reboot>y</on_reboot>", 0,
         [](const KvmVmConfig& vm) {
             // Single values take the last element, while lists such as the boot devices grow with
             // each one.
             EXPECT_EQ(vm.vm_name, "b");
             EXPECT_EQ(vm.on_reboot_value, "y");
         }},
        {"empty cputune child", "<cputune><shares>5</shares><period></period></cputune>", 186,
         [](const KvmVmConfig& vm) { EXPECT_EQ(vm.cputune_shares, 5); }},
        {"os with loader", "<os><type arch='x' machine='m'>hvm</type><loader>/l</loader><boot dev='hd'/></os>", 0,
         [](const KvmVmConfig& vm) { EXPECT_EQ(vm.os_info.boot_dev_list.size(), 1u); }},
        {"boot without dev", "<os><boot dev='hd'/><boot/></os>", 186,
         [](const KvmVmConfig& vm) { EXPECT_EQ(vm.os_info.boot_dev_list.size(), 1u); }},
        {"numa cell without memory", "<cpu><numa><cell cpus='0'/></numa></cpu>", 186,
         [](const KvmVmConfig& vm) { EXPECT_FALSE(vm.has_numa_info); }},
        {"gurantee", "<cpu><gurantee unit='MHz'>1200</gurantee><model>x</model></cpu>", 0,
         [](const KvmVmConfig& vm) { EXPECT_EQ(vm.gurantee_attr_unit + vm.gurantee_value, "MHz1200"); }},
        {"clock without offset", "<clock/>", 186, [](const KvmVmConfig&) {}},
        {"tools", "<tools upgrade='auto'/>", 0, [](const KvmVmConfig& vm) { EXPECT_EQ(vm.tools_attr_upgrade, "auto"); }},
        {"unknown top-level element", "<unknownTopTag><name>inner</name></unknownTopTag><name>outer</name>", 0,
         [](const KvmVmConfig& vm) { EXPECT_EQ(vm.vm_name, "outer"); }},
        {"disk counter interleaves",
         "<devices><disk type='file' device='disk'/><disk type='file' device='cdrom'><source file='/x.iso'/></disk>"
         "<disk type='block' device='disk'><source dev='/dev/sdb'/></disk></devices>",
         0,
         [](const KvmVmConfig& vm) {
             // Disks and other disk devices share one counter. The CD-ROM in the middle takes
             // number 1, so the second disk has number 2 although it stands at position 1 of its
             // list.
             ASSERT_EQ(vm.disk_list.size(), 2u);
             EXPECT_EQ(vm.disk_list[0].xml_disk_index, 0);
             EXPECT_EQ(vm.disk_list[1].xml_disk_index, 2);
             EXPECT_EQ(vm.disk_list[1].disk_path, "/dev/sdb");
             ASSERT_EQ(vm.other_dev_list.size(), 1u);
             EXPECT_EQ(vm.other_dev_list[0].xml_disk_index, 1);
         }},
        {"a failed disk still counts",
         "<devices><disk type='file' device='disk'><target dev='vda'/></disk></devices>", 186,
         [](const KvmVmConfig& vm) { EXPECT_TRUE(vm.disk_list.empty()); }},
        {"unknown driver format", "<devices><disk type='file' device='disk'><driver name='q' type='qed'/></disk></devices>",
         0,
         [](const KvmVmConfig& vm) {
             // A format the reader does not know gives 0 and keeps the disk. A driver without a
             // type attribute is refused instead, as the rich domain's cases show.
             ASSERT_EQ(vm.disk_list.size(), 1u);
             EXPECT_EQ(vm.disk_list[0].disk_type, 0);
         }},
        {"rbd without name", "<devices><disk type='network' device='disk'><source protocol='rbd'/></disk></devices>", 0,
         [](const KvmVmConfig& vm) {
             ASSERT_EQ(vm.disk_list.size(), 1u);
             EXPECT_EQ(vm.disk_list[0].storage_pool.pool_type, 10);
             // An rbd source without a name is accepted with an empty path, so a caller cannot
             // take a path for granted after a successful read.
             EXPECT_EQ(vm.disk_list[0].disk_path, "");
         }},
        {"empty emulator", "<devices><emulator/></devices>", 186, [](const KvmVmConfig&) {}},
        {"dropped and kept devices",
         "<devices><input type='tablet'/><graphics type='vnc' port='1' autoport='no' listen='a'/><video/>"
         "<memballoon><address type='pci'/></memballoon><controller type='usb' index='0'/>"
         "<controller type='scsi' index='2'><driver queues='2'/><address type='pci' slot='0x05'/></controller>"
         "<channel type='spicevmc'><address type='virtio-serial' port='2'/></channel><hub type='usb'/></devices>",
         0,
         [](const KvmVmConfig& vm) {
             // The input has no bus, the graphics no listen child and the balloon no model. Each
             // is left out of its list, and reading still returns 0.
             EXPECT_TRUE(vm.input_list.empty());
             EXPECT_TRUE(vm.graphics_list.empty());
             ASSERT_EQ(vm.video_list.size(), 1u);
             // A video element without any children is kept, with the flag telling that it has no
             // address.
             EXPECT_FALSE(vm.video_list[0].has_address);
             EXPECT_TRUE(vm.memballoon_list.empty());
             ASSERT_EQ(vm.controller_list.size(), 2u);
             EXPECT_FALSE(vm.controller_list[0].has_address);
             EXPECT_TRUE(vm.controller_list[1].has_address);
             // The index comes from the attribute and not from the position, which is 1 for this
             // controller.
             EXPECT_EQ(vm.controller_list[1].attr_index, 2);
             EXPECT_EQ(vm.controller_list[1].device_address.attr_slot, "0x05");
             ASSERT_EQ(vm.channel_list.size(), 1u);
             // For a channel the address is stored but the flag stays false, unlike the controller
             // above. Code that reads channel addresses has to look at the address type.
             EXPECT_FALSE(vm.channel_list[0].has_address);
             EXPECT_EQ(vm.channel_list[0].device_address.attr_type, "virtio-serial");
         }},
        {"later listen values win",
         "<devices><graphics type='spice' port='5900' autoport='yes' listen='::'><listen type='address' address='a'/>"
         "<listen type='' address='b'/><image compression='off'/></graphics></devices>",
         0,
         [](const KvmVmConfig& vm) {
             ASSERT_EQ(vm.graphics_list.size(), 1u);
             // Values are merged field by field. The first listen child sets type "address" and
             // address "a"; the second has an empty type, which changes nothing, and address "b",
             // which wins. The listen attribute of the graphics element gives way to both.
             EXPECT_EQ(vm.graphics_list[0].listen_attr_type, "address");
             EXPECT_EQ(vm.graphics_list[0].listen_attr_address, "b");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new record per case, because a second read into the same one would append to its
        // lists.
        KvmVmConfig vm;
        EXPECT_EQ(KvmUtil::ParseVmXmlConfig("<domain type='kvm'>" + c.body + "</domain>", &vm), c.ret);
        c.check(vm);
    }
    // Unknown tags are level-1 lines without a source position.
    std::string log = Log().Text();
    size_t at = log.find("detected unknown tag name in domain element, tag_name: unknownTopTag. ");
    ASSERT_NE(at, std::string::npos);
    // Takes the text from the message to the end of its line, so the comparison below fails if a
    // file name or line number follows it.
    std::string line = log.substr(at, log.find('\n', at) - at);
    EXPECT_EQ(line, "detected unknown tag name in domain element, tag_name: unknownTopTag. ");
    // An unknown device is logged and skipped, just like an unknown element of the domain; the
    // case with the hub still returned 0.
    EXPECT_NE(log.find("detected unknown tag 'hub' in device element"), std::string::npos);
}

}  // namespace
