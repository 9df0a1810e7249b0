// One oVirt VM read in full: its disks in both forms, its configuration and its NICs, from
// fixtures written after the public REST API guides' examples.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/zv_test_log.h"
#include "support/zv_test_support.h"
#include "vm_kvm_ovirt_fixtures.h"
#include "zv_common/zv_markup.h"
#include "zv_module/vm/vm_kvm_util.h"

namespace {

using ovirt_fixtures::At;
using ovirt_fixtures::Fixture;

// The tests put a ZvMarkup cursor where a KvmUtil parser expects it, run the parser on a fixture
// or a short inline text, and check the filled structure, the return code and often where the
// cursor was left. Success is 0; refusals are 4 for a null output and 278 or 279 for elements or
// ids that are not found. Many fields get a marker value before the call, so that a field the
// parser leaves alone can be told from one it wrote. Refusal tests also look for the message in
// the log folder, which is one static object shared by the whole process.
zvtest::LogFolder& Log() {
    static zvtest::LogFolder log("kvm_util_ovirt_vm_xml_test");
    return log;
}

class OvirtVmXmlTest : public ::testing::Test {
protected:
    // Called for its side effect: the first call creates the log folder before a parser can write
    // to it, and later calls return the same one.
    void SetUp() override { Log(); }
};

TEST_F(OvirtVmXmlTest, Version4DiskAndAttachmentInEitherOrder) {
    // The two answers fill one KvmVmDisk between them. Running both orders shows that neither
    // parser wipes what the other has stored, since the expectations below are the same for both.
    for (bool attachment_first : {true, false}) {
        KvmVmDisk disk;
        // Set to false up front, so that a true bootable below must come from the parsing and a
        // false is_thin shows that neither parser set it.
        disk.bootable = false;
        disk.is_thin = false;
        bool active = false;
        ZvMarkup attachment, image;
        At(attachment, Fixture("v4_disk_attachments.xml"), {"disk_attachments", "disk_attachment"});
        At(image, Fixture("v4_disk.xml"), {"disk"});
        if (attachment_first) {
            ASSERT_EQ(KvmUtil::ParseOvirt4DiskAttachment(attachment, &disk, &active), 0);
            ASSERT_EQ(KvmUtil::ParseOvirt4Disk(image, &disk), 0);
        } else {
            ASSERT_EQ(KvmUtil::ParseOvirt4Disk(image, &disk), 0);
            ASSERT_EQ(KvmUtil::ParseOvirt4DiskAttachment(attachment, &disk, &active), 0);
        }
        // Each parser goes down into child elements and has to come back up, so that a caller can
        // carry on with the next sibling.
        EXPECT_EQ(attachment.GetTagName(), "disk_attachment");
        EXPECT_EQ(image.GetTagName(), "disk");
        EXPECT_TRUE(active);
        EXPECT_EQ(disk.target_attr_dev, "456");
        EXPECT_EQ(disk.target_attr_bus, "virtio");
        EXPECT_TRUE(disk.bootable);
        EXPECT_EQ(disk.disk_name, "mydisk");
        EXPECT_EQ(disk.driver_attr_name, "mydisk");
        EXPECT_EQ(disk.disk_key, "7b9d3c1a-56f2-4b6b-9a2f-0a1b2c3d4e5f");
        EXPECT_EQ(disk.storage_pool.pool_uuid, "1a2b3c4d-0001-4e5f-8a9b-000000000001");  // the first domain
        // 10 * 1024 * 1024 * 1024, more than 32 bits can hold, so the size must stay 64 bits wide
        // from the text to the field.
        EXPECT_EQ(disk.virtual_size, 10737418240);
        EXPECT_EQ(disk.current_size, 1073741824);
        EXPECT_EQ(disk.disk_type, 1);
        EXPECT_FALSE(disk.shareable);
        EXPECT_EQ(disk.qcow_version, "qcow2_v3");
        EXPECT_FALSE(disk.is_thin);  // `sparse` belongs to the older form's reading
        EXPECT_EQ(disk.storage_type, "");
    }
}

TEST_F(OvirtVmXmlTest, OlderDisksWithTheirAttachmentData) {
    ZvMarkup doc;
    At(doc, Fixture("v3_disks.xml"), {"disks", "disk"});
    KvmVmDisk disk;
    bool active = false;
    ASSERT_EQ(KvmUtil::ParseOvirtDisk(doc, &disk, &active), 0);
    // In this form the disk's own id goes to target_attr_dev, while disk_key below takes a
    // different identifier; the two are not interchangeable.
    EXPECT_EQ(disk.target_attr_dev, "ed7feafe-9aaf-458c-809a-ed789cdbd5b4");
    EXPECT_EQ(disk.disk_name, "Disk 2");
    EXPECT_EQ(disk.target_attr_bus, "virtio");
    EXPECT_EQ(disk.disk_key, "97a1e2ed-9da1-4d35-8f7a-7e8a6b8b7a63");
    EXPECT_EQ(disk.storage_pool.pool_uuid, "fabe0451-701f-4235-8f7e-e20e458819ed");
    EXPECT_EQ(disk.virtual_size, 10737418240);
    EXPECT_EQ(disk.current_size, 2147483648);
    EXPECT_EQ(disk.disk_type, 3);
    EXPECT_FALSE(disk.bootable);  // "True" is not "true"
    EXPECT_TRUE(disk.shareable);
    EXPECT_TRUE(disk.is_thin);
    EXPECT_EQ(disk.storage_type, "image");
    EXPECT_TRUE(active);

    // A directly attached LUN: the reading stops at lun_storage, the disk is current again.
    ASSERT_TRUE(doc.FindElem("disk"));
    KvmVmDisk lun;
    // A marker: had the parser gone on to `format`, this would have been replaced. `active` is
    // likewise handed over still holding true from the first disk.
    lun.disk_type = 7;
    ASSERT_EQ(KvmUtil::ParseOvirtDisk(doc, &lun, &active), 0);
    EXPECT_EQ(doc.GetTagName(), "disk");
    EXPECT_EQ(doc.GetAttrib("id"), "3b0f1e4e-2a2a-4c4c-8d8d-0e0e0e0e0e0e");
    // No sibling follows, which also shows that the cursor is back on the level of the disks and
    // not inside the LUN's children.
    EXPECT_FALSE(doc.FindElem());
    EXPECT_EQ(lun.storage_type, "lun");
    EXPECT_EQ(lun.target_attr_bus, "virtio_scsi");
    EXPECT_EQ(lun.disk_type, 7);  // `format` after the LUN is not read
    EXPECT_TRUE(active);          // nor is `active`
}

TEST_F(OvirtVmXmlTest, DiskRefusalsKeepWhatWasRead) {
    // Selects which of the three parsers a row is given to, and with it the root element the
    // cursor is placed on.
    enum Reader { kOlder, kVersion4, kAttachment };
    // The code alone does not tell what was missing. A disk without an id gives 278 in the older
    // form, but 279 when it sits inside an attachment; an empty storage_domains gives 279, and a
    // storage_domain without an id gives 278. The logged line tells them apart. Rows put further
    // data behind the bad element, such as size 5 or bootable true, to show that reading stops
    // there.
    struct Case {
        Reader reader;
        const char* text;
        int code;
        const char* name;  // read before the failure
        const char* line;
    } cases[] = {
        {kOlder, "<disk><name>a</name></disk>", 278, "", "can't find the 'id' attribute in disk element"},
        {kOlder, "<disk id='d'><name>a</name><storage_domains/><size>5</size></disk>", 279, "a",
         "get storage domain info error"},
        {kVersion4, "<disk><name>a</name><storage_domains><x/></storage_domains></disk>", 279, "a",
         "get storage domain info error"},
        {kVersion4, "<disk><name>b</name><storage_domains><storage_domain/></storage_domains></disk>", 278, "b",
         "get storage domain uuid error"},
        {kAttachment, "<disk_attachment><interface>ide</interface><disk/><bootable>true</bootable></disk_attachment>",
         279, "", "can't get find the element of id attribute of disk in xml"},
    };
    for (const Case& c : cases) {
        ZvMarkup doc;
        At(doc, c.text, {c.reader == kAttachment ? "disk_attachment" : "disk"});
        KvmVmDisk disk;
        // False here and true for active below are the opposite of what a parser reading too far,
        // or resetting its outputs, would leave behind.
        disk.bootable = false;
        bool active = true;
        int ret = c.reader == kOlder      ? KvmUtil::ParseOvirtDisk(doc, &disk, &active)
                  : c.reader == kVersion4 ? KvmUtil::ParseOvirt4Disk(doc, &disk)
                                          : KvmUtil::ParseOvirt4DiskAttachment(doc, &disk, &active);
        EXPECT_EQ(ret, c.code) << c.text;
        // There is no rollback: a name met before the bad element stays in the disk although the
        // call failed, so a caller must not take a filled name as a sign of success.
        EXPECT_EQ(disk.disk_name, c.name) << c.text;
        EXPECT_EQ(disk.virtual_size, 0) << c.text;  // nothing after the failure
        EXPECT_FALSE(disk.bootable) << c.text;
        EXPECT_TRUE(active) << c.text;  // no `active` met
        EXPECT_NE(Log().Text().find(c.line), std::string::npos) << c.line;
    }
    ZvMarkup doc;
    At(doc, "<disk id='d'/>", {"disk"});
    KvmVmDisk disk;
    bool active = false;
    // Here the disk is valid and active alone is null; the following calls pass a null disk. Each
    // is refused with 4.
    EXPECT_EQ(KvmUtil::ParseOvirtDisk(doc, &disk, nullptr), 4);
    EXPECT_EQ(KvmUtil::ParseOvirt4Disk(doc, nullptr), 4);
    EXPECT_EQ(KvmUtil::ParseOvirt4DiskAttachment(doc, nullptr, &active), 4);
}

TEST_F(OvirtVmXmlTest, Version4VmConfiguration) {
    ZvMarkup doc;
    ASSERT_TRUE(doc.SetDoc(Fixture("v4_vm.xml")));
    // The configuration parser looks for the vm element itself, so it is given the start of the
    // document and not a cursor already on the vm.
    doc.ResetPos();
    KvmVmConfig vm;
    ASSERT_EQ(KvmUtil::ParseOvirtVmConf(doc, &vm), 0);
    EXPECT_EQ(doc.GetTagName(), "vm");
    EXPECT_EQ(vm.vm_name, "myvm");
    EXPECT_EQ(vm.vm_desc, "My Desktop Virtual Machine");
    EXPECT_EQ(vm.comment, "finance team");
    EXPECT_EQ(vm.ovirt_type, "server");
    EXPECT_EQ(vm.cpu_topology_attr_sockets, 2);
    EXPECT_EQ(vm.cpu_topology_attr_cores, 4);
    EXPECT_EQ(vm.cpu_topology_attr_threads, 1);
    EXPECT_EQ(vm.cpu_arch, "x86_64");
    EXPECT_EQ(vm.cputune_shares, 0);
    // Memory is kept in bytes, as the unit "B" says: 1024 * 1024 * 1024 here, and half of that for
    // the current memory.
    EXPECT_EQ(vm.memory_value, 1073741824);
    EXPECT_EQ(vm.memory_attr_unit, "B");
    EXPECT_EQ(vm.current_memory_value, 536870912);
    EXPECT_EQ(vm.current_memory_attr_unit, "B");
    // This is exactly 2 to the power of 32, which would become 0 if it passed through a 32-bit
    // integer on the way.
    EXPECT_EQ(vm.max_memory_value, 4294967296);
    EXPECT_EQ(vm.max_memory_attr_unit, "B");
    // Go by the value and not by the field name: cpu_mode carries the chipset and firmware string,
    // and vcpu_attr_placement below carries a CPU model.
    EXPECT_EQ(vm.cpu_mode, "q35_ovmf");
    EXPECT_EQ(vm.os_info.type_value, "rhel_7x64");
    // The order is part of the result, since it is the order in which the devices are tried at
    // boot.
    EXPECT_EQ(vm.os_info.boot_dev_list, (std::vector<std::string>{"hd", "cdrom"}));
    EXPECT_EQ(vm.cluster_uuid, "c1a2b3c4-0001-11e6-8c3a-525400000001");
    EXPECT_EQ(vm.origin, "ovirt");
    EXPECT_EQ(vm.timezone, "Etc/GMT");
    EXPECT_EQ(vm.custom_emulated_machine, "pc-q35-rhel8.1.0");
    EXPECT_EQ(vm.vcpu_attr_placement, "Haswell-noTSX");
    // Switches such as this one and those of the display are kept as the text "true" or "false",
    // so testing them for being non-empty would be wrong.
    EXPECT_EQ(vm.tpm_enabled, "false");
    // Fatal on purpose, because the next line refers to element 0, which does not exist in an
    // empty list.
    ASSERT_EQ(vm.graphics_list.size(), 1u);
    const KvmVmGraphicsDeviceInfo& display = vm.graphics_list[0];
    EXPECT_EQ(display.attr_type, "spice");
    EXPECT_EQ(display.monitors, "1");
    EXPECT_EQ(display.single_qxl_pci, "false");
    EXPECT_EQ(display.allow_overide, "false");
    EXPECT_EQ(display.smartcard_enabled, "false");
    EXPECT_EQ(display.file_transfer_enabled, "true");
    EXPECT_EQ(display.copy_paste_enabled, "true");
    EXPECT_EQ(display.disconnect_action, "LOCK_SCREEN");
    EXPECT_EQ(display.listen_attr_type, "");
}

TEST_F(OvirtVmXmlTest, OlderVmConfiguration) {
    ZvMarkup doc;
    ASSERT_TRUE(doc.SetDoc(Fixture("v3_vm.xml")));
    doc.ResetPos();
    KvmVmConfig vm;
    // A marker to show that a missing maximum leaves the caller's number in place, so callers must
    // set a sensible value beforehand.
    vm.max_memory_value = 77;
    ASSERT_EQ(KvmUtil::ParseOvirtVmConf(doc, &vm), 0);
    EXPECT_EQ(vm.cpu_topology_attr_sockets, 2);
    EXPECT_EQ(vm.cpu_topology_attr_cores, 4);
    EXPECT_EQ(vm.cpu_topology_attr_threads, 1);
    EXPECT_EQ(vm.os_info.type_value, "windows_2019x64");
    EXPECT_EQ(vm.os_info.boot_dev_list, (std::vector<std::string>{"hd", "cdrom"}));
    EXPECT_EQ(vm.timezone, "GMT Standard Time");
    EXPECT_EQ(vm.max_memory_attr_unit, "B");  // the policy has no max: the value stays
    EXPECT_EQ(vm.max_memory_value, 77);
    EXPECT_EQ(vm.current_memory_value, 536870912);
    // This form can list more than one display; each becomes an entry of its own, in document
    // order.
    ASSERT_EQ(vm.graphics_list.size(), 2u);
    EXPECT_EQ(vm.graphics_list[0].attr_type, "vnc");
    EXPECT_EQ(vm.graphics_list[1].attr_type, "spice");
    EXPECT_EQ(vm.graphics_list[1].monitors, "2");
}

TEST_F(OvirtVmXmlTest, VmConfigurationForms) {
    // Topology comes either from attributes or from child elements, and the two are not mixed:
    // cores='8' threads='2' beside a sockets child of 3 gives 3, 0, 0. Cores without any sockets
    // give 0, 0, 0. For the OS type the child element wins over an attribute of the same name. A
    // time_zone without a name still overwrites the field, so "tz" becomes empty, while rows
    // without a time_zone keep "tz".
    struct Case {
        const char* body;
        int sockets, cores, threads;
        const char* os_type;
        const char* timezone;
    } cases[] = {
        {"<cpu><topology sockets='2' cores='4' threads='1'/></cpu>", 2, 4, 1, "", "tz"},
        {"<cpu><topology><sockets>2</sockets><cores>4</cores><threads>1</threads></topology></cpu>", 2, 4, 1, "", "tz"},
        {"<cpu><topology cores='8' threads='2'><sockets>3</sockets></topology></cpu>", 3, 0, 0, "", "tz"},
        {"<cpu><topology cores='8'/></cpu>", 0, 0, 0, "", "tz"},
        {"<os type='attr'><type>child</type></os>", 0, 0, 0, "child", "tz"},
        {"<os><boot dev='hd'/></os>", 0, 0, 0, "", "tz"},
        {"<time_zone><utc_offset>+00:00</utc_offset></time_zone>", 0, 0, 0, "", ""},
    };
    for (const Case& c : cases) {
        ZvMarkup doc;
        // The vm is wrapped in a list behind an unrelated sibling, so the parser has to search
        // past `other` to reach it.
        ASSERT_TRUE(doc.SetDoc(std::string("<vms><other/><vm>") + c.body + "</vm></vms>"));
        doc.ResetPos();
        // Step onto the root and then inside it, which leaves the cursor in front of the first
        // child, where the parser's search begins.
        doc.FindElem();
        doc.IntoElem();
        KvmVmConfig vm;
        vm.timezone = "tz";
        vm.os_info.type_value = "";
        ASSERT_EQ(KvmUtil::ParseOvirtVmConf(doc, &vm), 0) << c.body;
        EXPECT_EQ(vm.cpu_topology_attr_sockets, c.sockets) << c.body;
        EXPECT_EQ(vm.cpu_topology_attr_cores, c.cores) << c.body;
        EXPECT_EQ(vm.cpu_topology_attr_threads, c.threads) << c.body;
        EXPECT_EQ(vm.os_info.type_value, c.os_type) << c.body;
        EXPECT_EQ(vm.timezone, c.timezone) << c.body;
    }
    ZvMarkup doc;
    ASSERT_TRUE(doc.SetDoc("<vms><vm/><other/></vms>"));
    doc.ResetPos();
    doc.FindElem();
    doc.IntoElem();
    doc.FindElem("other");  // searches go forward only
    KvmVmConfig vm;
    // The cursor stands on `other`, behind the one vm, so the search finds nothing although the
    // document does contain a vm.
    EXPECT_EQ(KvmUtil::ParseOvirtVmConf(doc, &vm), 279);
    EXPECT_NE(Log().Text().find("can't find vm element in xml"), std::string::npos);
    EXPECT_EQ(KvmUtil::ParseOvirtVmConf(doc, nullptr), 4);
}

TEST_F(OvirtVmXmlTest, NicsInBothForms) {
    ZvMarkup doc;
    At(doc, Fixture("v4_nics.xml"), {"nics"});
    doc.IntoElem();
    std::vector<KvmVmNetwork> nics;
    // The loop relies on ParseOvirtVmNic leaving the cursor on its nic. If it stayed among the
    // children, the next search would run there and miss the second nic.
    while (doc.FindElem("nic")) {
        // The entry is added first and filled in place. The pointer to it is used just for this
        // one call, because the next emplace_back may move the elements.
        nics.emplace_back();
        ASSERT_EQ(KvmUtil::ParseOvirtVmNic(doc, &nics.back()), 0);
    }
    ASSERT_EQ(nics.size(), 2u);
    // The NIC's name ends up in two fields, the alias and the target device, so both have to be
    // kept in step.
    EXPECT_EQ(nics[0].alias_attr_name, "nic1");
    EXPECT_EQ(nics[0].target_attr_dev, "nic1");
    EXPECT_EQ(nics[0].driver_attr_name, "virtio");
    EXPECT_EQ(nics[0].mac_attr_address, "00:1a:4a:16:01:51");
    EXPECT_EQ(nics[1].alias_attr_name, "nic2");
    EXPECT_EQ(nics[1].driver_attr_name, "e1000");
    EXPECT_EQ(nics[1].mac_attr_address, "00:1a:4a:16:01:52");
    EXPECT_EQ(KvmUtil::ParseOvirtVmNic(doc, nullptr), 4);
}

}  // namespace
