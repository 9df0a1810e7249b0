// oVirt request bodies: each is flattened by pugixml (not our markup layer) into one line per
// element in document order and compared with the shape of the REST API guides' request bodies
// (POST of a VM, disk attachment, NIC, snapshot and storage domain), then read back through the
// answer readers into the members it came from.
#include <gtest/gtest.h>
#include <pugixml.hpp>

#include <string>
#include <vector>

#include "zv_common/zv_markup.h"
#include "zv_module/vm/vm_kvm_util.h"

namespace {

// Walks depth first and hands the path down as the parent of the next level. An element a holding
// b with x=1 and text t gives the lines "a" and "a/b @x=1 =t".
void FlattenNode(const pugi::xml_node& node, const std::string& parent, std::vector<std::string>* lines) {
    const std::string path = parent.empty() ? node.name() : parent + "/" + node.name();
    std::string line = path;
    for (const pugi::xml_attribute& attr : node.attributes()) {
        line += std::string(" @") + attr.name() + "=" + attr.value();
    }
    // Only element children count, so text or a comment inside a node still leaves it a leaf.
    bool has_children = false;
    for (const pugi::xml_node& child : node.children()) {
        has_children = has_children || child.type() == pugi::node_element;
    }
    // A leaf gets the " =" even when it has no text, which is why expected lines such as the
    // cluster one end in a bare "=".
    if (!has_children) {
        line += std::string(" =") + node.child_value();
    }
    // The parent's line goes in before the recursion; this is what keeps the list in document
    // order.
    lines->push_back(line);
    for (const pugi::xml_node& child : node.children()) {
        if (child.type() == pugi::node_element) {
            FlattenNode(child, path, lines);
        }
    }
}

// "path @attr=value ... =text" per element, in document order (text only for leaves).
std::vector<std::string> Flatten(const std::string& xml) {
    pugi::xml_document doc;
    // EXPECT rather than ASSERT, because ASSERT can't be used in a function that returns a value.
    // After a parse error the caller still gets lines, and its own comparison fails too.
    EXPECT_TRUE(doc.load_string(xml.c_str())) << xml;
    std::vector<std::string> lines;
    FlattenNode(doc.document_element(), "", &lines);
    return lines;
}

// The match must end at the end of the line or at a space. So "vm/os" finds the element with or
// without attributes or text but not "vm/os/type", and "=512" is not found in "=5120".
bool Has(const std::vector<std::string>& lines, const std::string& prefix) {
    for (const std::string& line : lines) {
        if (line.compare(0, prefix.size(), prefix) == 0 &&
            (line.size() == prefix.size() || line[prefix.size()] == ' ')) {
            return true;
        }
    }
    return false;
}

// "...description =recovery from backup system at YYYY-MM-DD HH:MM:SS"
bool IsStampedDescription(const std::string& line) {
    const std::string prefix = "disk_attachment/disk/description =recovery from backup system at ";
    // In the shape, d stands for any digit and every other character for itself. The time is that
    // of the call, so only its form can be compared.
    const std::string shape = "dddd-dd-dd dd:dd:dd";
    // The exact length is checked first, which keeps every index in the loop below inside the
    // line.
    if (line.compare(0, prefix.size(), prefix) != 0 || line.size() != prefix.size() + shape.size()) {
        return false;
    }
    for (size_t i = 0; i < shape.size(); ++i) {
        const char c = line[prefix.size() + i];
        if (shape[i] == 'd' ? (c < '0' || c > '9') : c != shape[i]) {
            return false;
        }
    }
    return true;
}

// The one source for the full body tests and the read-back test. The name carries characters that
// XML must escape, and the memory sizes start at 2147483648, past the range of a signed 32-bit
// integer, so a narrowing anywhere on the way would show.
KvmVmConfig RichVm() {
    KvmVmConfig vm;
    vm.vm_name = "web<1> & \"co\"";
    vm.vm_desc = "restored web server";
    vm.comment = "ticket 12";
    vm.ovirt_type = "server";
    vm.cpu_topology_attr_sockets = 2;
    vm.cpu_topology_attr_cores = 4;
    vm.cpu_topology_attr_threads = 1;
    vm.memory_value = 4294967296;
    vm.current_memory_value = 2147483648;
    vm.max_memory_value = 17179869184;
    vm.cluster_uuid = "c1a2b3c4-0001-11e6-8c3a-525400000001";
    vm.os_info.boot_dev_list = {"hd", "cdrom"};
    vm.os_info.type_value = "rhel_7x64";
    vm.timezone = "Etc/GMT";
    // Left empty on purpose of the default: both builders then write "ovirt".
    vm.origin = "";
    // Ends up as the bios type in the body, just as vcpu_attr_placement below ends up as the
    // custom CPU model.
    vm.cpu_mode = "q35_ovmf";
    vm.custom_emulated_machine = "pc-q35-rhel8.1.0";
    vm.vcpu_attr_placement = "Haswell-noTSX";
    vm.tpm_enabled = "false";
    // Two devices with different values, so the test can tell which one is written. The API 4 body
    // has a single display element, taken from the first: one monitor and spice, not four and vnc.
    KvmVmGraphicsDeviceInfo first, second;
    first.attr_type = "spice";
    first.monitors = "1";
    first.single_qxl_pci = "false";
    first.smartcard_enabled = "false";
    second.attr_type = "vnc";
    second.monitors = "4";
    vm.graphics_list = {first, second};
    return vm;
}

// The same configuration goes through both builders, so each difference between the two expected
// lists is a difference of the API form. The template argument is empty in one call, giving
// "Blank", and set in the other.
TEST(OvirtBuilderTest, VmBodiesInBothForms) {
    const KvmVmConfig vm = RichVm();
    std::string api3, api4;
    ASSERT_EQ(KvmUtil::CreateOvirtVmCommonConfig(vm, "cpu-prof-1", "", &api3), 0);
    ASSERT_EQ(KvmUtil::CreateOvirt4VmCommonConfig(vm, "cpu-prof-1", "tmpl", &api4), 0);
    // These six lines are common to both forms, which part at the topology element directly after
    // them.
    const std::vector<std::string> head = {
        "vm",
        "vm/name =web<1> & \"co\"",
        "vm/description =restored web server",
        "vm/comment =ticket 12",
        "vm/type =server",
        "vm/cpu",
    };
    std::vector<std::string> want3 = head;
    // In API 3 the topology values are attributes of one element and each boot device is a boot
    // element of its own. The OS type, time zone, display and TPM setting are set in the
    // configuration but have no line here.
    for (const char* line : {"vm/cpu/topology @sockets=2 @threads=1 @cores=4 =", "vm/memory =4294967296",
                             "vm/memory_policy", "vm/memory_policy/guaranteed =2147483648",
                             "vm/memory_policy/max =17179869184", "vm/cluster @id=c1a2b3c4-0001-11e6-8c3a-525400000001 =",
                             "vm/template", "vm/template/name =Blank", "vm/cpu_profile @id=cpu-prof-1 =", "vm/os",
                             "vm/os/boot @dev=hd =", "vm/os/boot @dev=cdrom =", "vm/origin =ovirt", "vm/bios",
                             "vm/bios/boot_menu", "vm/bios/boot_menu/enabled =false", "vm/bios/type =q35_ovmf",
                             "vm/custom_emulated_machine =pc-q35-rhel8.1.0", "vm/custom_cpu_model =Haswell-noTSX"}) {
        want3.push_back(line);
    }
    // Comparing whole lists catches a missing, an extra or a misplaced element, which a search for
    // single lines would not.
    EXPECT_EQ(Flatten(api3), want3);

    std::vector<std::string> want4 = head;
    // In API 4 the topology values are child elements and the boot devices share one devices list.
    // The OS type, time zone, display and TPM lines come on top of what API 3 carries.
    for (const char* line :
         {"vm/cpu/topology", "vm/cpu/topology/sockets =2", "vm/cpu/topology/threads =1", "vm/cpu/topology/cores =4",
          "vm/memory =4294967296", "vm/memory_policy", "vm/memory_policy/guaranteed =2147483648",
          "vm/memory_policy/max =17179869184", "vm/cluster @id=c1a2b3c4-0001-11e6-8c3a-525400000001 =", "vm/template",
          "vm/template/name =tmpl", "vm/cpu_profile @id=cpu-prof-1 =", "vm/os", "vm/os/boot", "vm/os/boot/devices",
          "vm/os/boot/devices/device =hd", "vm/os/boot/devices/device =cdrom", "vm/os/type =rhel_7x64", "vm/time_zone",
          "vm/time_zone/name =Etc/GMT", "vm/origin =ovirt", "vm/display", "vm/display/monitors =1",
          "vm/display/single_qxl_pci =false", "vm/display/smartcard_enabled =false", "vm/display/type =spice",
          "vm/bios", "vm/bios/boot_menu", "vm/bios/boot_menu/enabled =false", "vm/bios/type =q35_ovmf",
          "vm/custom_emulated_machine =pc-q35-rhel8.1.0", "vm/custom_cpu_model =Haswell-noTSX",
          "vm/tpm_enabled =false"}) {
        want4.push_back(line);
    }
    EXPECT_EQ(Flatten(api4), want4);
}

TEST(OvirtBuilderTest, VmBodyDefaultsAndConditions) {
    // Each row changes a few inputs of an otherwise bare configuration and names lines that must
    // or must not appear. Only the API 4 builder is run, since the time zone and OS type rows have
    // no counterpart in the API 3 body.
    struct Case {
        const char* what;
        int64_t current, max;
        const char* os_type;
        const char* timezone;
        bool boot_list;
        std::vector<std::string> present, absent;
    } cases[] = {
        {"defaults", 0, 0, "", "", true,
         {"vm/description =create by backup system.", "vm/type =desktop", "vm/template/name =Blank", "vm/origin =ovirt",
          "vm/cpu/topology/sockets =0"},
         {"vm/memory_policy", "vm/cpu_profile", "vm/bios", "vm/display", "vm/tpm_enabled", "vm/time_zone",
          "vm/custom_cpu_model", "vm/comment"}},
        {"max only", 0, 8192, "", "", true,
         {"vm/memory_policy/guaranteed =1024", "vm/memory_policy/max =8192"}, {}},
        {"guaranteed only", 512, 0, "", "", true, {"vm/memory_policy/guaranteed =512"}, {"vm/memory_policy/max"}},
        {"windows default zone", 0, 0, "windows_2019x64", "", true, {"vm/time_zone/name =GMT Standard Time"}, {}},
        {"Windows default zone", 0, 0, "Windows10", "", true, {"vm/time_zone/name =GMT Standard Time"}, {}},
        {"other case no zone", 0, 0, "WINDOWS", "", true, {"vm/os/type =WINDOWS"}, {"vm/time_zone"}},
        {"linux no zone", 0, 0, "rhel_7x64", "", true, {}, {"vm/time_zone"}},
        {"own zone", 0, 0, "windows_2019x64", "Europe/Paris", true, {"vm/time_zone/name =Europe/Paris"}, {}},
        {"no boot list no os", 0, 0, "rhel_7x64", "", false, {}, {"vm/os", "vm/os/type"}},
    };
    for (const Case& c : cases) {
        KvmVmConfig vm;
        // The defaults row expects no comment element, so it alone leaves the comment empty.
        vm.comment = std::string(c.what) == "defaults" ? "" : "x";
        // Fixed, because the guaranteed memory falls back on it: with current 0 and max 8192 the
        // policy reads guaranteed 1024 and max 8192. With current 512 and max 0 it holds
        // guaranteed 512 alone, and with both at 0 there is no policy element.
        vm.memory_value = 1024;
        vm.current_memory_value = c.current;
        vm.max_memory_value = c.max;
        // An OS type starting with "windows" or "Windows" brings a default zone when none is
        // given; "WINDOWS" and "rhel_7x64" do not. A zone set in the configuration wins over the
        // default, as the Europe/Paris row shows.
        vm.os_info.type_value = c.os_type;
        vm.timezone = c.timezone;
        // Without boot devices the whole os element is left out, and the OS type goes with it even
        // though it is set.
        if (c.boot_list) {
            vm.os_info.boot_dev_list = {"network"};
        }
        std::string body;
        ASSERT_EQ(KvmUtil::CreateOvirt4VmCommonConfig(vm, "", "", &body), 0);
        const std::vector<std::string> lines = Flatten(body);
        for (const std::string& p : c.present) {
            EXPECT_TRUE(Has(lines, p)) << c.what << ": " << p << "\n" << body;
        }
        for (const std::string& p : c.absent) {
            EXPECT_FALSE(Has(lines, p)) << c.what << ": " << p << "\n" << body;
        }
    }
    // A null output is refused with 4 by all three builders, even for an empty configuration.
    KvmVmConfig vm;
    EXPECT_EQ(KvmUtil::CreateOvirtVmCommonConfig(vm, "", "", nullptr), 4);
    EXPECT_EQ(KvmUtil::CreateOvirt4VmCommonConfig(vm, "", "", nullptr), 4);
    EXPECT_EQ(KvmUtil::CreateOvirtVmSnapshot(vm, nullptr), 4);
}

TEST(OvirtBuilderTest, VmBodiesReadBack) {
    const KvmVmConfig vm = RichVm();
    // One reader serves both forms, so it must accept the topology, boot devices and other parts
    // in either layout.
    for (bool api4 : {false, true}) {
        std::string body;
        ASSERT_EQ(api4 ? KvmUtil::CreateOvirt4VmCommonConfig(vm, "", "", &body)
                       : KvmUtil::CreateOvirtVmCommonConfig(vm, "", "", &body),
                  0);
        ZvMarkup doc;
        ASSERT_TRUE(doc.SetDoc(body));
        // The reader gets the document at its start, not at an element the caller has already
        // found.
        doc.ResetPos();
        KvmVmConfig back;
        ASSERT_EQ(KvmUtil::ParseOvirtVmConf(doc, &back), 0) << body;
        EXPECT_EQ(back.vm_name, vm.vm_name);
        EXPECT_EQ(back.vm_desc, vm.vm_desc);
        EXPECT_EQ(back.comment, vm.comment);
        EXPECT_EQ(back.ovirt_type, vm.ovirt_type);
        EXPECT_EQ(back.cpu_topology_attr_sockets, 2);
        EXPECT_EQ(back.cpu_topology_attr_cores, 4);
        EXPECT_EQ(back.cpu_topology_attr_threads, 1);
        // The three memory members must not be mixed up: memory, guaranteed and max each return to
        // the member they came from.
        EXPECT_EQ(back.memory_value, vm.memory_value);
        EXPECT_EQ(back.current_memory_value, vm.current_memory_value);
        EXPECT_EQ(back.max_memory_value, vm.max_memory_value);
        EXPECT_EQ(back.cluster_uuid, vm.cluster_uuid);
        EXPECT_EQ(back.os_info.boot_dev_list, vm.os_info.boot_dev_list);
        // The source has an empty origin, so this reads back the builder's default, not the
        // original value.
        EXPECT_EQ(back.origin, "ovirt");
        EXPECT_EQ(back.cpu_mode, vm.cpu_mode);
        EXPECT_EQ(back.custom_emulated_machine, vm.custom_emulated_machine);
        EXPECT_EQ(back.vcpu_attr_placement, vm.vcpu_attr_placement);
        // These members travel only in the API 4 body; for API 3 the reader must leave the
        // graphics list and the time zone empty.
        if (api4) {
            EXPECT_EQ(back.os_info.type_value, vm.os_info.type_value);
            EXPECT_EQ(back.timezone, vm.timezone);
            EXPECT_EQ(back.tpm_enabled, vm.tpm_enabled);
            // Two devices went in and one comes out, because only the first was written. The size
            // is asserted before the element is indexed.
            ASSERT_EQ(back.graphics_list.size(), 1u);
            EXPECT_EQ(back.graphics_list[0].attr_type, "spice");
            EXPECT_EQ(back.graphics_list[0].monitors, "1");
            EXPECT_EQ(back.graphics_list[0].single_qxl_pci, "false");
            EXPECT_EQ(back.graphics_list[0].smartcard_enabled, "false");
        } else {
            EXPECT_TRUE(back.graphics_list.empty());
            EXPECT_EQ(back.timezone, "");
        }
    }
}

// The numbers are the codes of the name tables: pool type 4 is netfs and 7 logical, format 1 is
// qcow, 2 qcow2 and 3 raw. The size is 10 GiB in bytes.
KvmVmDisk Disk(int pool_type, int format, bool thin, bool bootable) {
    KvmVmDisk disk;
    disk.disk_name = "data-1";
    disk.virtual_size = 10737418240;
    disk.target_attr_bus = "virtio_scsi";
    disk.real_disk_format = format;
    disk.bootable = bootable;
    disk.is_thin = thin;
    disk.storage_pool.pool_uuid = "1a2b3c4d-0001-4e5f-8a9b-000000000001";
    disk.storage_pool.pool_type = pool_type;
    return disk;
}

TEST(OvirtBuilderTest, DiskBodiesAndTheSparseRule) {
    std::string api3, api4;
    // With true as the second argument the API 3 body carries the type "system"; the rows further
    // down pass false and expect no type element.
    ASSERT_EQ(KvmUtil::CreateOvirtVmDiskConfig(Disk(4, 3, true, true), true, &api3), 0);
    EXPECT_EQ(Flatten(api3), (std::vector<std::string>{
                                 "disk", "disk/storage_domains",
                                 "disk/storage_domains/storage_domain @id=1a2b3c4d-0001-4e5f-8a9b-000000000001 =",
                                 "disk/size =10737418240", "disk/type =system", "disk/interface =virtio_scsi",
                                 "disk/format =raw", "disk/bootable =true", "disk/sparse =true"}));
    // Format 2 is written as "cow", and no sparse element follows although the disk is thin. The
    // bootable element is present even when false, unlike in API 3.
    ASSERT_EQ(KvmUtil::CreateOvirt4VmDiskConfig(Disk(4, 2, true, false), true, &api4), 0);
    std::vector<std::string> lines = Flatten(api4);
    // Must stop the test on a wrong count, as the description is then picked by its index.
    ASSERT_EQ(lines.size(), 12u) << api4;
    EXPECT_TRUE(IsStampedDescription(lines[6])) << lines[6];
    // The time stamp differs on each run, so once its form is checked the line is swapped for a
    // fixed word and the rest can be compared as a whole.
    lines[6] = "description";
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "disk_attachment", "disk_attachment/bootable =false", "disk_attachment/interface =virtio_scsi",
                         "disk_attachment/active =true", "disk_attachment/disk", "disk_attachment/disk/active =true",
                         "description", "disk_attachment/disk/format =cow", "disk_attachment/disk/name =data-1",
                         "disk_attachment/disk/provisioned_size =10737418240", "disk_attachment/disk/storage_domains",
                         "disk_attachment/disk/storage_domains/storage_domain @id=1a2b3c4d-0001-4e5f-8a9b-000000000001 ="}));

    // For a raw disk the sparse element is written, and it is true only in the row that is both
    // thin and on pool type 4; thin on type 7 gives false. For formats 2, 1 and 0 it is left out,
    // whatever the thin flag says.
    struct Case {
        int pool_type, format;
        bool thin;
        const char* sparse;  // nullptr: no element
    } cases[] = {
        {4, 3, true, "true"}, {4, 3, false, "false"}, {7, 3, true, "false"},
        {4, 2, true, nullptr}, {4, 1, true, nullptr}, {0, 0, false, nullptr},
    };
    for (const Case& c : cases) {
        for (bool api4_form : {false, true}) {
            std::string body;
            KvmVmDisk disk = Disk(c.pool_type, c.format, c.thin, false);
            ASSERT_EQ(api4_form ? KvmUtil::CreateOvirt4VmDiskConfig(disk, false, &body)
                                : KvmUtil::CreateOvirtVmDiskConfig(disk, false, &body),
                      0);
            const std::vector<std::string> flat = Flatten(body);
            // The rule is the same for both forms; only the place of the element differs.
            const std::string path = api4_form ? "disk_attachment/disk/sparse" : "disk/sparse";
            if (c.sparse == nullptr) {
                EXPECT_FALSE(Has(flat, path)) << body;
            } else {
                EXPECT_TRUE(Has(flat, path + " =" + c.sparse)) << body;
            }
            // Lines of the API 4 body begin with "disk_attachment", so this check and the next
            // bear on the API 3 body alone.
            EXPECT_FALSE(Has(flat, "disk/bootable")) << body;  // API 3 writes it only when set
            EXPECT_FALSE(Has(flat, "disk/type")) << body;
        }
    }
    EXPECT_EQ(KvmUtil::CreateOvirtVmDiskConfig(Disk(4, 3, true, true), false, nullptr), 4);
    EXPECT_EQ(KvmUtil::CreateOvirt4VmDiskConfig(Disk(4, 3, true, true), false, nullptr), 4);
}

TEST(OvirtBuilderTest, DiskBodiesReadBack) {
    const KvmVmDisk disk = Disk(4, 3, true, true);
    std::string api3, api4;
    ASSERT_EQ(KvmUtil::CreateOvirtVmDiskConfig(disk, false, &api3), 0);
    ASSERT_EQ(KvmUtil::CreateOvirt4VmDiskConfig(disk, false, &api4), 0);

    // The engine answers with the disk's id; the body carries everything else.
    ZvMarkup doc;
    ASSERT_TRUE(doc.SetDoc(api3));
    doc.ResetPos();
    ASSERT_TRUE(doc.FindElem("disk"));
    doc.SetAttrib("id", "new-disk");
    KvmVmDisk back3;
    // Set to false beforehand, as is active below, so that a true afterwards can only come from
    // the body.
    back3.bootable = false;
    bool active = false;
    ASSERT_EQ(KvmUtil::ParseOvirtDisk(doc, &back3, &active), 0);
    EXPECT_EQ(back3.storage_pool.pool_uuid, disk.storage_pool.pool_uuid);
    EXPECT_EQ(back3.virtual_size, disk.virtual_size);
    EXPECT_EQ(back3.target_attr_bus, disk.target_attr_bus);
    // The builder takes the format from real_disk_format, while the reader stores it in disk_type;
    // raw is 3 in both.
    EXPECT_EQ(back3.disk_type, 3);
    EXPECT_TRUE(back3.bootable);
    EXPECT_TRUE(back3.is_thin);

    ASSERT_TRUE(doc.SetDoc(api4));
    doc.ResetPos();
    ASSERT_TRUE(doc.FindElem("disk_attachment"));
    KvmVmDisk back4;
    back4.bootable = false;
    // In API 4 the data is split over two levels. The inner disk is read first with the position
    // on it, then the position goes back out to the attachment, and both readers fill the same
    // object.
    doc.IntoElem();
    ASSERT_TRUE(doc.FindElem("disk"));
    ASSERT_EQ(KvmUtil::ParseOvirt4Disk(doc, &back4), 0);
    // Added after the inner disk has been read, so the "new-disk" expected below can only have
    // been picked up by the attachment reader.
    doc.SetAttrib("id", "new-disk");
    doc.OutOfElem();
    ASSERT_EQ(KvmUtil::ParseOvirt4DiskAttachment(doc, &back4, &active), 0);
    EXPECT_TRUE(active);
    EXPECT_EQ(back4.target_attr_dev, "new-disk");
    EXPECT_EQ(back4.disk_name, disk.disk_name);
    EXPECT_EQ(back4.virtual_size, disk.virtual_size);
    // The interface stands on the attachment and the size on the inner disk, so these checks need
    // both readers to have run and the second not to have wiped the first one's values.
    EXPECT_EQ(back4.target_attr_bus, disk.target_attr_bus);
    EXPECT_EQ(back4.storage_pool.pool_uuid, disk.storage_pool.pool_uuid);
    EXPECT_EQ(back4.disk_type, 3);
    EXPECT_TRUE(back4.bootable);
}

// API 3 puts the MAC address in as plain text and names the network by the id in the
// configuration. API 4 nests the address one level deeper, adds the interface, and names a profile
// whose id is a separate argument, so "net-9" does not appear there.
TEST(OvirtBuilderTest, NicBodies) {
    KvmVmNetwork nic;
    nic.alias_attr_name = "nic1";
    nic.mac_attr_address = "00:1a:4a:16:01:51";
    nic.physical_network_uuid = "net-9";
    nic.driver_attr_name = "virtio";
    std::string api3, api4;
    ASSERT_EQ(KvmUtil::CreateOvirtVmNetworkConfig(nic, &api3), 0);
    EXPECT_EQ(Flatten(api3), (std::vector<std::string>{"nic", "nic/name =nic1", "nic/mac =00:1a:4a:16:01:51",
                                                        "nic/network @id=net-9 ="}));
    ASSERT_EQ(KvmUtil::CreateOvirt4VmNetworkConfig(nic, "789", &api4), 0);
    EXPECT_EQ(Flatten(api4),
              (std::vector<std::string>{"nic", "nic/name =nic1", "nic/mac", "nic/mac/address =00:1a:4a:16:01:51",
                                        "nic/interface =virtio", "nic/vnic_profile @id=789 ="}));
    ZvMarkup doc;
    ASSERT_TRUE(doc.SetDoc(api4));
    doc.ResetPos();
    doc.FindElem("nic");
    // Read back from the API 4 body, the one that also carries the interface.
    KvmVmNetwork back;
    ASSERT_EQ(KvmUtil::ParseOvirtVmNic(doc, &back), 0);
    EXPECT_EQ(back.alias_attr_name, nic.alias_attr_name);
    EXPECT_EQ(back.mac_attr_address, nic.mac_attr_address);
    EXPECT_EQ(back.driver_attr_name, nic.driver_attr_name);

    // With only a name set, the mac and interface elements are dropped, but the network or profile
    // element stays with an empty id. Both strings still hold the earlier bodies, so equality also
    // shows that the builders replace their output.
    KvmVmNetwork bare;
    bare.alias_attr_name = "nic2";
    ASSERT_EQ(KvmUtil::CreateOvirtVmNetworkConfig(bare, &api3), 0);
    EXPECT_EQ(Flatten(api3), (std::vector<std::string>{"nic", "nic/name =nic2", "nic/network @id= ="}));
    ASSERT_EQ(KvmUtil::CreateOvirt4VmNetworkConfig(bare, "", &api4), 0);
    EXPECT_EQ(Flatten(api4), (std::vector<std::string>{"nic", "nic/name =nic2", "nic/vnic_profile @id= ="}));
    EXPECT_EQ(KvmUtil::CreateOvirtVmNetworkConfig(bare, nullptr), 4);
    EXPECT_EQ(KvmUtil::CreateOvirt4VmNetworkConfig(bare, "", nullptr), 4);
}

TEST(OvirtBuilderTest, SnapshotAndNfsDomainBodies) {
    KvmVmConfig vm;
    vm.snapshot_name = "backup 2026-12-26";
    // Filled beforehand to show that the builder overwrites the output and does not append to it.
    std::string body = "old";
    ASSERT_EQ(KvmUtil::CreateOvirtVmSnapshot(vm, &body), 0);
    EXPECT_EQ(Flatten(body), (std::vector<std::string>{"snapshot", "snapshot/description =backup 2026-12-26",
                                                       "snapshot/persist_memorystate =0"}));

    // The arguments run host, name, path, address, while the body has the address before the path
    // and the host last; four different values make a swap visible.
    ASSERT_EQ(KvmUtil::CreateOvirtNfsStoragePool("host-1", "ir-domain", "/exports/ir", "192.0.2.5", &body), 0);
    EXPECT_EQ(Flatten(body), (std::vector<std::string>{
                                 "storage_domain", "storage_domain/name =ir-domain", "storage_domain/type =data",
                                 "storage_domain/description =instant recovery storage", "storage_domain/storage",
                                 "storage_domain/storage/type =nfs", "storage_domain/storage/address =192.0.2.5",
                                 "storage_domain/storage/path =/exports/ir", "storage_domain/host @id=host-1 ="}));
    ZvMarkup doc;
    ASSERT_TRUE(doc.SetDoc(body));
    doc.ResetPos();
    doc.FindElem("storage_domain");
    doc.SetAttrib("id", "sd-1");  // as the engine answers
    KvmVmStoragePool pool;
    ASSERT_EQ(KvmUtil::ParseOvirtStorageDomains(doc, &pool), 0);
    EXPECT_EQ(pool.pool_name, "ir-domain");
    // The body says "nfs", and the reader turns it into 4, the code the pool name table gives to
    // netfs.
    EXPECT_EQ(pool.pool_type, 4);
    // The server address has no member of its own in the pool and is kept in other_info.
    EXPECT_EQ(pool.other_info, "192.0.2.5");
    EXPECT_EQ(pool.path, "/exports/ir");
    EXPECT_EQ(pool.domain_type, "data");

    // Each row leaves exactly one of the four arguments empty, so every one is shown to be
    // required by itself.
    const char* args[][4] = {{"", "n", "/p", "a"}, {"h", "", "/p", "a"}, {"h", "n", "", "a"}, {"h", "n", "/p", ""}};
    for (const auto& a : args) {
        std::string untouched = "untouched";
        EXPECT_EQ(KvmUtil::CreateOvirtNfsStoragePool(a[0], a[1], a[2], a[3], &untouched), 4);
        // A refusal must come before the output is touched, so the caller's string keeps its
        // content.
        EXPECT_EQ(untouched, "untouched");
    }
    // All four names are valid here, which leaves the null output as the sole reason for the 4.
    EXPECT_EQ(KvmUtil::CreateOvirtNfsStoragePool("h", "n", "/p", "a", nullptr), 4);
}

}  // namespace
