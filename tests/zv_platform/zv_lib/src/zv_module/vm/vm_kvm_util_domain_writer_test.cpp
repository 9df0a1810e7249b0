// The domain XML writer: every written domain passes libvirt's schema and its test driver, and
// test-driver domains survive a read, write, define, dump, read round trip.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "support/zv_test_log.h"
#include "support/zv_test_support.h"
#include "zv_common/zv_markup.h"
#include "zv_common/zv_util.h"
#include "zv_module/vm/vm_kvm_util.h"

namespace {

// ZV_SOURCE_DIR is a string literal from the build, joined here to the relative path at compile
// time, so the fixture is found whatever directory the test runs in.
const char kRichFixture[] = ZV_SOURCE_DIR "/tests/zv_platform/zv_lib/src/zv_module/vm/fixtures/domain_rich.xml";

// One log folder shared by the tests of this process. It is built on the first call and lives
// until exit, so the text read back may also hold lines of tests that ran earlier.
zvtest::LogFolder& Log() {
    static zvtest::LogFolder log("domain_writer_test");
    return log;
}

// Runs one virsh process on libvirt's in-memory test host. That host lives and dies with the
// process, so commands that depend on each other must be joined with semicolons in a single
// script; a domain defined in one call is gone in the next.
std::string Virsh(const std::string& script) {
    zvtest::CommandResult r = zvtest::RunArgv({"virsh", "-c", "test:///default", script});
    // A failed command is recorded but does not stop the test. The output so far is still
    // returned, and callers must cope with text that holds no domain.
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r.out;
}

// The XML part of a virsh run's output (from the first "<domain").
std::string DomainXmlOf(const std::string& out) {
    // A define command prints a status line before the dump, so the XML does not start at offset
    // 0. With no domain in the output the result is empty, which callers use as the sign that
    // define or dumpxml failed.
    size_t at = out.find("<domain");
    return at == std::string::npos ? std::string() : out.substr(at);
}

// Checks the text against libvirt's domain schema. The schema name is passed explicitly, so the
// tool does not have to derive it from the root element. On failure the message carries the tool's
// output and the whole document.
void ExpectValidDomain(const std::string& doc) {
    zvtest::TempDir dir;
    zvtest::WriteFile(dir.File("domain.xml"), doc);
    zvtest::CommandResult r = zvtest::RunArgv({"virt-xml-validate", dir.File("domain.xml"), "domain"});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err << doc;
}

// Defines the document on a fresh test host and dumps it back.
std::string DefineAndDump(const std::string& doc, const std::string& name) {
    // The directory must outlive the virsh run, since virsh opens the file by path.
    zvtest::TempDir dir;
    zvtest::WriteFile(dir.File("domain.xml"), doc);
    // Both commands share one run because the definition exists in that process alone. The name
    // must be the one inside the document, or dumpxml finds no domain. Security info is asked for
    // so that the dump does not leave out secrets such as passwords.
    return DomainXmlOf(Virsh("define " + dir.File("domain.xml") + "; dumpxml " + name + " --inactive --security-info"));
}

// The pool types a caller fills in before writing: the reader knows only rbd.
void FillPoolTypes(KvmVmConfig* vm) {
    // The writer returns 3297 for a selected disk whose pool type is still 0, and that is what the
    // reader leaves on file disks. Network disks are skipped here: an rbd source already got type
    // 10 while it was read.
    for (KvmVmDisk& disk : vm->disk_list) {
        if (disk.xml_disk_type == "file") {
            disk.storage_pool.pool_type = 1;
        } else if (disk.xml_disk_type == "block") {
            disk.storage_pool.pool_type = 7;
        }
    }
}

// Joins the eight address fields with a bar and compares them as one string, so a failure shows
// both full addresses. The bars keep fields apart: bus 1 with an empty slot gives a different
// string from an empty bus with slot 1.
void ExpectSameAddress(const KvmVmDeviceAddressInfo& a, const KvmVmDeviceAddressInfo& b) {
    EXPECT_EQ(a.attr_type + "|" + a.attr_domain + "|" + a.attr_bus + "|" + a.attr_slot + "|" + a.attr_function + "|" +
                  a.attr_controller + "|" + a.attr_target + "|" + a.attr_unit,
              b.attr_type + "|" + b.attr_domain + "|" + b.attr_bus + "|" + b.attr_slot + "|" + b.attr_function + "|" +
                  b.attr_controller + "|" + b.attr_target + "|" + b.attr_unit);
}

// Compares what should survive a write and a trip through libvirt. Pool types are left out because
// the caller supplies most of them and the XML does not bring them back. Memory is compared as
// bare numbers, which works because the caller writes KiB and libvirt dumps KiB.
void ExpectSameRecords(const KvmVmConfig& a, const KvmVmConfig& b) {
    EXPECT_EQ(a.vm_name, b.vm_name);
    EXPECT_EQ(a.vm_uuid, b.vm_uuid);
    EXPECT_EQ(a.memory_value, b.memory_value);
    EXPECT_EQ(a.current_memory_value, b.current_memory_value);
    EXPECT_EQ(a.vcpu_value, b.vcpu_value);
    EXPECT_EQ(a.cpu_topology_attr_sockets, b.cpu_topology_attr_sockets);
    EXPECT_EQ(a.cpu_topology_attr_cores, b.cpu_topology_attr_cores);
    EXPECT_EQ(a.cpu_topology_attr_threads, b.cpu_topology_attr_threads);
    // The size checks are fatal because the loops index both lists by the same position. A fatal
    // failure leaves this helper alone; the calling test goes on.
    ASSERT_EQ(a.disk_list.size(), b.disk_list.size());
    for (size_t i = 0; i < a.disk_list.size(); ++i) {
        const KvmVmDisk& x = a.disk_list[i];
        const KvmVmDisk& y = b.disk_list[i];
        // Names the disk in each failure message of this round, for example vda, since the list
        // position alone says little.
        SCOPED_TRACE(x.target_attr_dev);
        EXPECT_EQ(x.xml_disk_type, y.xml_disk_type);
        EXPECT_EQ(x.disk_type, y.disk_type);
        EXPECT_EQ(x.disk_path, y.disk_path);
        EXPECT_EQ(x.driver_attr_name, y.driver_attr_name);
        EXPECT_EQ(x.driver_attr_cache, y.driver_attr_cache);
        EXPECT_EQ(x.target_attr_dev, y.target_attr_dev);
        EXPECT_EQ(x.target_attr_bus, y.target_attr_bus);
        ExpectSameAddress(x.device_address, y.device_address);
    }
    ASSERT_EQ(a.other_dev_list.size(), b.other_dev_list.size());
    for (size_t i = 0; i < a.other_dev_list.size(); ++i) {
        const KvmVmOtherDevice& x = a.other_dev_list[i];
        const KvmVmOtherDevice& y = b.other_dev_list[i];
        EXPECT_EQ(x.disk_attr_type + x.disk_attr_device + x.driver_attr_name + x.driver_attr_type + x.target_attr_dev +
                      x.target_attr_bus,
                  y.disk_attr_type + y.disk_attr_device + y.driver_attr_name + y.driver_attr_type + y.target_attr_dev +
                      y.target_attr_bus);
        EXPECT_EQ(x.is_readonly, y.is_readonly);
        ExpectSameAddress(x.device_address, y.device_address);
    }
    ASSERT_EQ(a.network_list.size(), b.network_list.size());
    for (size_t i = 0; i < a.network_list.size(); ++i) {
        const KvmVmNetwork& x = a.network_list[i];
        const KvmVmNetwork& y = b.network_list[i];
        EXPECT_EQ(x.interface_attr_type, y.interface_attr_type);
        EXPECT_EQ(x.mac_attr_address, y.mac_attr_address);
        EXPECT_EQ(x.source_attr_bridge, y.source_attr_bridge);
        EXPECT_EQ(x.source_attr_network, y.source_attr_network);
        EXPECT_EQ(x.vlan_tag_attr_id, y.vlan_tag_attr_id);
        EXPECT_EQ(x.model_attr_type, y.model_attr_type);
        ExpectSameAddress(x.device_address, y.device_address);
    }
    ASSERT_EQ(a.channel_list.size(), b.channel_list.size());
    for (size_t i = 0; i < a.channel_list.size(); ++i) {
        // The path is the channel field that the round trip test rewrites before writing, so it is
        // the one compared.
        EXPECT_EQ(a.channel_list[i].source_attr_path, b.channel_list[i].source_attr_path);
    }
}

// Fixture for the writer tests. Each of them needs libvirt's command line tools, so a machine
// without them reports a skip rather than a failure.
class KvmDomainWriter : public ::testing::Test {
protected:
    void SetUp() override {
        // Creates the log folder before the test body runs, so that it is in place when the code
        // under test starts to log.
        Log();
        // xmllint is never called from here, but virt-xml-validate runs it to do the actual schema
        // check. A skip in SetUp also keeps the test body from running.
        if (!zvtest::HaveTool("virsh") || !zvtest::HaveTool("virt-xml-validate") || !zvtest::HaveTool("xmllint")) {
            GTEST_SKIP() << "virsh, virt-xml-validate or xmllint (libvirt-clients, libxml2-utils) missing";
        }
    }
};

TEST_F(KvmDomainWriter, TestDriverDomainsRoundTrip) {
    // The stock domain's os type names no machine, and the reader refuses such a document with
    // 186. Adding the attribute makes it readable without touching anything else.
    const std::string stock =
        ZvUtil::ReplaceStringAllDistinct(DomainXmlOf(Virsh("dumpxml test --inactive --security-info")),
                                         "<type arch='i686'>", "<type arch='i686' machine='pc'>");
    // Defining and dumping the fixture first gives the text libvirt itself would hand out, with
    // its own defaults and generated values filled in, rather than the hand-written file.
    const std::string rich = DomainXmlOf(Virsh(std::string("define ") + kRichFixture + "; dumpxml rich --inactive --security-info"));
    for (const auto& source : {std::make_pair(std::string("test"), stock), std::make_pair(std::string("rich"), rich)}) {
        SCOPED_TRACE(source.first);
        KvmVmConfig vm;
        // Reading also stores the full text in src_vm_xml. The writer patches that text, so the
        // record filled here already carries its own template.
        ASSERT_EQ(KvmUtil::ParseVmXmlConfig(source.second, &vm), 0);
        FillPoolTypes(&vm);
        for (KvmVmDisk& disk : vm.disk_list) {
            // The stock domain's disk names no driver; libvirt refuses an empty one on the way back.
            if (disk.driver_attr_name.empty()) {
                // Both fields are set before writing, so the final comparison expects the format 3
                // that a raw driver reads back as, not the 0 that the reader leaves when there is
                // no driver element.
                disk.driver_attr_name = "qemu";
                disk.disk_type = 3;
            }
        }
        // New values travel through the setters, the channel rewrite and the device builders.
        vm.vm_name = source.first + "-copy";
        // The fresh host that receives the copy already holds the stock domain. A copy with a new
        // name but the same UUID would clash with it and be refused.
        vm.vm_uuid = "11111111-2222-3333-4444-555555555555";
        // 4194304 KiB is 4 GiB of memory and 1048576 KiB below is 1 GiB in current use. The
        // current value stays under the maximum, since libvirt would otherwise lower it and the
        // numbers would not match on the way back.
        vm.memory_value = 4194304;
        vm.memory_attr_unit = "KiB";
        vm.current_memory_value = 1048576;
        vm.current_memory_attr_unit = "KiB";
        // A source without channels gives an empty list, and the writer has no channel to rewrite
        // there.
        if (!vm.channel_list.empty()) {
            vm.channel_list[0].source_attr_path = "/var/lib/libvirt/qemu/channel/target/copy.agent";
        }
        std::string out;
        ASSERT_EQ(KvmUtil::CreateVmXmlConfigStr(vm, &out), 0);
        ExpectValidDomain(out);
        // Defined under the new name, so the dump must be asked for by that name as well.
        std::string dumped = DefineAndDump(out, vm.vm_name);
        // Stops here when libvirt refused the document; the virsh error is already recorded, and
        // parsing an empty text would just add noise.
        ASSERT_FALSE(dumped.empty());
        KvmVmConfig again;
        ASSERT_EQ(KvmUtil::ParseVmXmlConfig(dumped, &again), 0) << dumped;
        // The left side is the changed record and not the first document, so this proves that the
        // new values arrived as well as that the old ones survived.
        ExpectSameRecords(vm, again);
    }
}

// A source with two disks and a CD-ROM, two interfaces, two channels and comments.
const char kSource[] = R"(<domain type='test'>
  <name>src</name>
  <uuid>6695eb01-f6a4-8304-79aa-97f2502e193f</uuid>
  <!-- operator note -->
  <memory unit='KiB'>2097152</memory>
  <currentMemory unit='KiB'>2097152</currentMemory>
  <maxMemory slots='16' unit='KiB'>8388608</maxMemory>
  <cpu><topology sockets='1' cores='1' threads='1'/></cpu>
  <vcpu placement='static'>1</vcpu>
  <os><type arch='x86_64' machine='pc'>hvm</type></os>
  <devices>
    <emulator>/usr/bin/qemu-system-x86_64</emulator>
    <disk type='file' device='disk'><source file='/old/a.qcow2'/><target dev='vda' bus='virtio'/></disk>
    <disk type='file' device='cdrom'><target dev='hdc' bus='ide'/><readonly/></disk>
    <interface type='network'><source network='default'/></interface>
    <disk type='file' device='disk'><source file='/old/b.qcow2'/><target dev='vdb' bus='virtio'/></disk>
    <interface type='bridge'><source bridge='br0'/></interface>
    <channel type='unix'><source mode='bind' path='/old/one'/><target type='virtio' name='org.qemu.guest_agent.0'/></channel>
    <channel type='unix'><source mode='bind' path='/old/two'/><target type='virtio' name='org.example.two'/></channel>
    <memballoon model='virtio'/>
  </devices>
</domain>
)";

// The record that goes with kSource and the starting point of the tests below, which change a
// field or two each. Fields not set here, such as the maximum memory, the vCPU count and the
// topology, stay at their defaults and leave the source's values alone.
KvmVmConfig SourceConfig() {
    KvmVmConfig vm;
    vm.src_vm_xml = kSource;
    vm.vm_name = "copy";
    vm.vm_uuid = "11111111-2222-3333-4444-555555555555";
    vm.memory_attr_unit = "KiB";
    vm.memory_value = 4194304;
    vm.current_memory_attr_unit = "KiB";
    vm.current_memory_value = 1048576;
    KvmVmDisk kept;
    kept.xml_disk_type = "file";
    // Format 2 is written as qcow2. The source disk has no driver element, so a 2 read back later
    // can come from the written disk alone.
    kept.disk_type = 2;
    kept.disk_path = "/new/a.qcow2";
    kept.storage_pool.pool_type = 1;
    kept.driver_attr_name = "qemu";
    kept.target_attr_dev = "vda";
    kept.target_attr_bus = "virtio";
    // Copied after the fields above are filled, so the two disks differ just in the target, the
    // selection flag and the pool type.
    KvmVmDisk skipped = kept;
    skipped.target_attr_dev = "vdb";
    // This flag takes the disk out of the written document. The first disk does not set it and is
    // written, so selection is the default.
    skipped.is_backup_or_recovery = false;
    skipped.storage_pool.pool_type = 0;  // would fail, but it is not selected
    vm.disk_list = {kept, skipped};
    KvmVmOtherDevice cdrom;
    cdrom.disk_attr_type = "file";
    cdrom.disk_attr_device = "cdrom";
    cdrom.driver_attr_name = "qemu";
    cdrom.driver_attr_type = "raw";
    cdrom.target_attr_dev = "hdc";
    cdrom.target_attr_bus = "ide";
    cdrom.is_readonly = true;
    vm.other_dev_list = {cdrom};
    KvmVmNetwork nic;
    nic.interface_attr_type = "bridge";
    nic.source_attr_bridge = "br1";
    nic.mac_attr_address = "52:54:00:aa:bb:cc";
    // Neither interface in the source has a VLAN, a MAC address or a model, so these values can
    // reach the output from this record alone.
    nic.vlan_tag_attr_id = "7";
    nic.model_attr_type = "virtio";
    nic.device_address.attr_type = "pci";
    // Just type and slot are set. The other address parts stay empty, to show that empty parts are
    // not written between them.
    nic.device_address.attr_slot = "0x05";
    vm.network_list = {nic};
    // One record for a source with two channels. Records and channels are paired by position, so
    // the second channel has no partner.
    KvmVmChannelInfo channel;
    channel.source_attr_path = "/new/one";
    vm.channel_list = {channel};
    return vm;
}

// The tags of the children of devices, in order, and the document reparsed.
std::vector<std::string> DeviceTags(const std::string& doc) {
    ZvMarkup xml;
    std::vector<std::string> tags;
    // Each step moves the cursor of the parser and the next depends on it: find domain, enter it,
    // find devices, enter it. The chain stops at the first failure, so a broken document gives an
    // empty list and fails the comparison in the caller.
    if (xml.SetDoc(doc) && xml.FindElem("domain") && xml.IntoElem() && xml.FindElem("devices") && xml.IntoElem()) {
        while (xml.FindElem()) {
            std::string tag = xml.GetTagName();
            // Disks and CD-ROMs share one tag, so the device attribute is added. The order check
            // can then tell disk:disk from disk:cdrom.
            if (tag == "disk") {
                tag += ":" + xml.GetAttrib("device");
            }
            tags.push_back(tag);
        }
    }
    return tags;
}

// Shows which parts of the source are replaced and which are kept, then reads the output back to
// check the values.
TEST_F(KvmDomainWriter, PatchesTheSource) {
    KvmVmConfig vm = SourceConfig();
    std::string out;
    ASSERT_EQ(KvmUtil::CreateVmXmlConfigStr(vm, &out), 0);
    // The source has nine devices, with disks and interfaces mixed. Its three disk elements and
    // two interfaces are gone, and the two selected disk devices and one interface of the record
    // stand directly after the emulator. The channels and the balloon keep their places, which
    // gives seven.
    EXPECT_EQ(DeviceTags(out), (std::vector<std::string>{"emulator", "disk:disk", "disk:cdrom", "interface", "channel",
                                                         "channel", "memballoon"}));
    // A comment survives because the source is edited in place and not built anew from the record.
    EXPECT_NE(out.find("<!-- operator note -->"), std::string::npos);
    ExpectValidDomain(out);
    KvmVmConfig back;
    ASSERT_EQ(KvmUtil::ParseVmXmlConfig(out, &back), 0);
    EXPECT_EQ(back.vm_name, "copy");
    EXPECT_EQ(back.memory_value, 4194304);
    EXPECT_EQ(back.current_memory_value, 1048576);
    EXPECT_EQ(back.max_memory_value, 8388608);  // 0 in the record: left as it was
    // The record sets no vCPU count either, so the 1 of the source stays.
    EXPECT_EQ(back.vcpu_value, 1);
    EXPECT_EQ(back.cpu_topology_attr_sockets, 1);  // no counts in the record
    ASSERT_EQ(back.channel_list.size(), 2u);
    EXPECT_EQ(back.channel_list[0].source_attr_path, "/new/one");
    // There is no second channel record, so the old path is kept and the channel is not removed.
    EXPECT_EQ(back.channel_list[1].source_attr_path, "/old/two");
    // The disk with target vdb was in both the source and the record, but it was not selected, so
    // it is missing from the output.
    ASSERT_EQ(back.disk_list.size(), 1u);
    EXPECT_EQ(back.disk_list[0].disk_path, "/new/a.qcow2");
    EXPECT_EQ(back.disk_list[0].disk_type, 2);
    ASSERT_EQ(back.network_list.size(), 1u);
    EXPECT_EQ(back.network_list[0].source_attr_bridge, "br1");
    EXPECT_EQ(back.network_list[0].vlan_tag_attr_id, "7");
    EXPECT_EQ(back.network_list[0].device_address.attr_slot, "0x05");
    // Slot follows type directly, which shows that the empty domain and bus were left out and not
    // written as empty attributes.
    EXPECT_NE(out.find("<address type=\"pci\" slot=\"0x05\""), std::string::npos) << out;
    ASSERT_EQ(back.other_dev_list.size(), 1u);
    EXPECT_TRUE(back.other_dev_list[0].is_readonly);
    // A dump comes back just when libvirt accepted the definition, which asks for more than the
    // schema does.
    EXPECT_FALSE(DefineAndDump(out, "copy").empty());
}

TEST_F(KvmDomainWriter, Variations) {
    // One change to the base record and what must hold afterwards. The check gets the written text
    // for questions of order and spelling, and the record read back from it for values.
    struct Case {
        const char* what;
        std::function<void(KvmVmConfig*)> change;
        std::function<void(const std::string&, const KvmVmConfig&)> check;
    };
    const std::vector<Case> cases = {
        {"no emulator: devices at the end",
         [](KvmVmConfig* vm) {
             vm->src_vm_xml = ZvUtil::ReplaceStringAllDistinct(vm->src_vm_xml,
                                                               "<emulator>/usr/bin/qemu-system-x86_64</emulator>", "");
         },
         [](const std::string& out, const KvmVmConfig&) {
             // Without an emulator there is no place to insert after, so the new devices follow
             // the memballoon. Compare the order in PatchesTheSource, where they come first.
             EXPECT_EQ(DeviceTags(out), (std::vector<std::string>{"channel", "channel", "memballoon", "disk:disk",
                                                                  "disk:cdrom", "interface"}));
         }},
        {"a first channel without source",
         [](KvmVmConfig* vm) {
             // The first record still belongs to the first channel. That channel has no source
             // element to change, so its path is dropped and not passed on to the second one.
             vm->src_vm_xml = ZvUtil::ReplaceStringAllDistinct(vm->src_vm_xml, "<source mode='bind' path='/old/one'/>", "");
             vm->channel_list.resize(2);
             vm->channel_list[1].source_attr_path = "/new/two";
         },
         [](const std::string&, const KvmVmConfig& back) {
             ASSERT_EQ(back.channel_list.size(), 2u);
             EXPECT_EQ(back.channel_list[0].source_attr_path, "");
             EXPECT_EQ(back.channel_list[1].source_attr_path, "/new/two");
         }},
        {"title missing in the source",
         [](KvmVmConfig* vm) { vm->title = "A title"; },
         [](const std::string& out, const KvmVmConfig&) { EXPECT_EQ(out.find("<title"), std::string::npos); }},
        {"topology with cpu before vcpu",
         [](KvmVmConfig* vm) {
             // Two sockets of four cores with one thread each make 8 CPUs, and the vCPU count is
             // set to match.
             vm->cpu_topology_attr_sockets = 2;
             vm->cpu_topology_attr_cores = 4;
             vm->cpu_topology_attr_threads = 1;
             vm->vcpu_value = 8;
         },
         [](const std::string& out, const KvmVmConfig& back) {
             EXPECT_EQ(back.cpu_topology_attr_sockets, 2);
             EXPECT_EQ(back.cpu_topology_attr_cores, 4);
             EXPECT_EQ(back.cpu_topology_attr_threads, 1);
             EXPECT_EQ(back.vcpu_value, 8);
             EXPECT_NE(out.find("sockets=\"2\" cores=\"4\" threads=\"1\""), std::string::npos) << out;
         }},
        {"topology with cpu after vcpu",
         [](KvmVmConfig* vm) {
             // The search text has to match kSource exactly, including the line break and the two
             // blanks of indentation. It swaps the two elements, so that the result does not
             // depend on which one comes first.
             vm->src_vm_xml = ZvUtil::ReplaceStringAllDistinct(
                 vm->src_vm_xml, "<cpu><topology sockets='1' cores='1' threads='1'/></cpu>\n  <vcpu placement='static'>1</vcpu>",
                 "<vcpu placement='static'>1</vcpu>\n  <cpu><topology sockets='1' cores='1' threads='1'/></cpu>");
             vm->cpu_topology_attr_sockets = 1;
             vm->cpu_topology_attr_cores = 2;
             vm->cpu_topology_attr_threads = 2;
             vm->vcpu_value = 4;
         },
         [](const std::string&, const KvmVmConfig& back) {
             EXPECT_EQ(back.cpu_topology_attr_cores, 2);
             EXPECT_EQ(back.cpu_topology_attr_threads, 2);
         }},
        {"a zero count leaves the topology",
         [](KvmVmConfig* vm) {
             vm->cpu_topology_attr_sockets = 2;
             // One zero is enough to leave the whole topology alone. If the counts were applied
             // one by one, the sockets would read back as 2 and not 1.
             vm->cpu_topology_attr_cores = 0;
             vm->cpu_topology_attr_threads = 1;
         },
         [](const std::string&, const KvmVmConfig& back) { EXPECT_EQ(back.cpu_topology_attr_sockets, 1); }},
        {"rbd and block disks",
         [](KvmVmConfig* vm) {
             // Both new disks start as copies of the selected first disk, so they are selected too
             // and carry format 2 until the writer decides.
             KvmVmDisk rbd = vm->disk_list[0];
             rbd.xml_disk_type = "network";
             rbd.storage_pool.pool_type = 10;
             rbd.disk_path = "rbd/vm-disk";
             rbd.target_attr_dev = "vdc";
             KvmVmDisk block = vm->disk_list[0];
             block.xml_disk_type = "block";
             block.storage_pool.pool_type = 7;
             block.disk_path = "/dev/vg0/lv";
             block.target_attr_dev = "vdd";
             block.driver_attr_cache = "none";
             block.device_address.attr_type = "pci";
             block.device_address.attr_domain = "0x0000";
             block.device_address.attr_bus = "0x00";
             block.device_address.attr_slot = "0x09";
             block.device_address.attr_function = "0x0";
             vm->disk_list.push_back(rbd);
             vm->disk_list.push_back(block);
         },
         [](const std::string&, const KvmVmConfig& back) {
             // The record now holds four disks, and vdb is still not selected. Positions 0, 1 and
             // 2 of the result are therefore vda, vdc and vdd.
             ASSERT_EQ(back.disk_list.size(), 3u);
             EXPECT_EQ(back.disk_list[0].disk_type, 2);  // qcow2 on a dir pool
             EXPECT_EQ(back.disk_list[1].storage_pool.pool_type, 10);
             EXPECT_EQ(back.disk_list[1].disk_path, "rbd/vm-disk");
             EXPECT_EQ(back.disk_list[1].disk_type, 3);  // raw on rbd, whatever the format
             EXPECT_EQ(back.disk_list[2].disk_path, "/dev/vg0/lv");
             EXPECT_EQ(back.disk_list[2].driver_attr_cache, "none");
             EXPECT_EQ(back.disk_list[2].device_address.attr_slot, "0x09");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Built anew for every case, so a change in one case cannot leak into the next.
        KvmVmConfig vm = SourceConfig();
        c.change(&vm);
        std::string out;
        ASSERT_EQ(KvmUtil::CreateVmXmlConfigStr(vm, &out), 0);
        ExpectValidDomain(out);
        KvmVmConfig back;
        ASSERT_EQ(KvmUtil::ParseVmXmlConfig(out, &back), 0);
        // A fatal check inside the lambda ends the lambda alone; the loop goes on with the next
        // case.
        c.check(out, back);
        EXPECT_FALSE(DefineAndDump(out, "copy").empty());
    }
    // The missing title does not fail the write, so this log line is the sign that the value had
    // nowhere to go.
    EXPECT_NE(Log().Text().find("find element in xml error, tag_name: title"), std::string::npos);
}

// Bad arguments give 4, XML that cannot be patched gives 186, and a selected disk on an
// unsupported pool gives 3297. In each case the caller's string must stay as it was.
TEST_F(KvmDomainWriter, FailuresLeaveTheOutput) {
    struct Case {
        const char* what;
        std::function<void(KvmVmConfig*)> change;
        int ret;
    };
    const std::vector<Case> cases = {
        {"empty source", [](KvmVmConfig* vm) { vm->src_vm_xml.clear(); }, 4},
        {"source not XML", [](KvmVmConfig* vm) { vm->src_vm_xml = "<domain><name>x</domain>"; }, 186},
        {"no domain", [](KvmVmConfig* vm) { vm->src_vm_xml = "<domainsnapshot><devices/></domainsnapshot>"; }, 186},
        {"no devices", [](KvmVmConfig* vm) { vm->src_vm_xml = "<domain><name>n</name><uuid>u</uuid></domain>"; }, 186},
        {"no name element",
         [](KvmVmConfig* vm) { vm->src_vm_xml = ZvUtil::ReplaceStringAllDistinct(vm->src_vm_xml, "<name>src</name>", ""); },
         186},
        {"cpu without topology",
         [](KvmVmConfig* vm) {
             vm->src_vm_xml = ZvUtil::ReplaceStringAllDistinct(vm->src_vm_xml,
                                                               "<topology sockets='1' cores='1' threads='1'/>", "");
             // All three counts must be nonzero. With a zero the writer skips the topology, and
             // the missing element would go unnoticed.
             vm->cpu_topology_attr_sockets = vm->cpu_topology_attr_cores = vm->cpu_topology_attr_threads = 1;
         },
         186},
        {"selected disk on pool type 0", [](KvmVmConfig* vm) { vm->disk_list[0].storage_pool.pool_type = 0; }, 3297},
        {"selected disk on pool type 12", [](KvmVmConfig* vm) { vm->disk_list[0].storage_pool.pool_type = 12; }, 3297},
        {"selected disk on pool type 14", [](KvmVmConfig* vm) { vm->disk_list[0].storage_pool.pool_type = 14; }, 3297},
        {"selected disk on a negative type", [](KvmVmConfig* vm) { vm->disk_list[0].storage_pool.pool_type = -1; }, 3297},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        KvmVmConfig vm = SourceConfig();
        c.change(&vm);
        // A marker value: a writer that cleared or partly filled the string before failing would
        // be caught by the comparison below.
        std::string out = "untouched";
        EXPECT_EQ(KvmUtil::CreateVmXmlConfigStr(vm, &out), c.ret);
        EXPECT_EQ(out, "untouched");
    }
    // The record is valid here, so the 4 can come from the null output pointer alone.
    EXPECT_EQ(KvmUtil::CreateVmXmlConfigStr(SourceConfig(), nullptr), 4);
    std::string log = Log().Text();
    EXPECT_NE(log.find("set cpu topology element attribute error, xml: "), std::string::npos);
    // The pool type cases leave the source unchanged, so the size in the log is exactly the length
    // of kSource. Logging a byte count in place of the text keeps guest details out of the log.
    EXPECT_NE(log.find("create disk device xml error, xml: " + ZvUtil::NumToStr(std::string(kSource).size()) + " bytes"),
              std::string::npos);
    EXPECT_NE(log.find("set name element value error, value: copy, xml: "), std::string::npos);
    EXPECT_EQ(log.find("/old/a.qcow2"), std::string::npos);  // no source text in any line
}

}  // namespace
