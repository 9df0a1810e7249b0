// The VM JSON form: exact text and value kinds checked by an independent reader, round trips of
// hand-made and libvirt-made configurations, the reader's modes, presence rules and disk orders.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "support/zv_test_log.h"
#include "support/zv_test_support.h"
#include "zv_common/zv_util.h"
#include "zv_module/vm/vm_kvm_util.h"

namespace {

// Tests the JSON text that KvmUtil writes for a KvmVmConfig and the reader that turns it back.
// Write produces the text, ExpectKinds has a Python script judge its layout and value kinds, and
// FullConfig supplies a richly filled configuration for writer, round-trip and reader tests.
// Reader tests feed small documents and check both the return code, 119 for refused JSON and 4 for
// empty text or a null result, and what the configuration holds afterwards. The domain in this
// fixture file is defined in libvirt's test driver, so that its XML can go through the JSON form
// as well.
const char kRichFixture[] = ZV_SOURCE_DIR "/tests/zv_platform/zv_lib/src/zv_module/vm/fixtures/domain_rich.xml";

zvtest::LogFolder& Log() {
    static zvtest::LogFolder log("kvm_util_vm_json_test");
    return log;
}

// A failed write is only recorded, because ASSERT_ macros cannot be used in a function that
// returns a value; the text is returned either way.
std::string Write(const KvmVmConfig& config) {
    std::string out;
    EXPECT_EQ(KvmUtil::CreateVmJsonConfigStr(config, &out), 0);
    return out;
}

// Python's json module re-renders the document the way the writer must (one line, sorted keys,
// no blanks, one final line feed) and checks every key's value kind against the form's tables.
const char kKindCheck[] = R"PY(
import json, sys
text = sys.stdin.read()
doc = json.loads(text)
again = json.dumps(doc, separators=(',', ':'), sort_keys=True, ensure_ascii=False) + '\n'
if again != text:
    sys.exit('text differs from a canonical rendering')
S, N, B, O, L = 'str', 'num', 'bool', 'obj', 'list'
def kinds(spec):
    out = {}
    for kind, keys in spec.items():
        for k in keys.split():
            out[k] = kind
    return out
addr = kinds({S: 'attr_type attr_domain attr_bus attr_slot attr_function attr_controller attr_target attr_unit'})
tables = {
 'root': kinds({
  S: 'vm_uuid vm_name title osha timesync automem vm_desc memory_attr_unit memory_value current_memory_attr_unit '
     'current_memory_value memory_slots_value max_memory_attr_unit max_memory_value blkiotune_weight_value '
     'memtune_priority_value memory_backing_locked_value vcpu_attr_placement vcpu_attr_current vcpu_value '
     'cputune_shares cputune_period cputune_quota cpu_topology_attr_sockets cpu_topology_attr_cores '
     'cpu_topology_attr_threads numa_cell_attr_cpus numa_cell_attr_memory gurantee_attr_unit gurantee_value '
     'clock_attr_offset on_poweroff_value on_reboot_value on_crash_value tools_attr_upgrade tools_type '
     'emulator_value snapshot_type snapshot_name src_vm_xml ovirt_type cluster_uuid cpu_arch timezone origin '
     'comment flavor_id flavor_swap_size rx_tx_factor snapshot_id vnc_passwd vnc_share_policy boot_mode cpu_mode '
     'clockModel remote_UEFI_file_path remote_UEFI_file_name remote_UEFI_file_md5 timepoint_UEFI_path '
     'custom_emulated_machine availability_zone use_vblk use_vnet use_vchannel metadata vm_version checkpoint_id '
     'inspur_disk_bus vnc_state_policy spice_pwd tenant_id folder_id tpm_enabled scsi_controller agent '
     'boot_order serial0 smbios1 cpuBindType cpuPolicy',
  N: 'openstack_start_mode priority hypervisor_type internal_snapshot_type vnc_port spice_port os_type',
  B: 'is_memballoon has_numa_info delete_on_termination is_parse_fs_flag is_uefi_enable is_use_floppy '
     'is_autoboot is_watchdog_enable is_auto_migration is_ha_enabled is_hotplug_enabled is_support_cpu_hot_plug '
     'is_support_mem_hot_plug is_support_disk_hot_plug is_cpu_mode_enabled is_installed_tools is_rdp_enabled '
     'win_opt isbindinghost evsAffinity isAutoAdjustNuma',
  O: 'os_info kvm_version',
  L: 'feature_list disk_list other_dev_list controller_list network_list serial_list console_list channel_list '
     'input_list graphics_list video_list memballoon_list boot_menu security_group_list numaAffinity'}),
 'os_info': kinds({S: 'type_attr_arch type_attr_machine type_value system_value', L: 'boot_dev_list'}),
 'kvm_version': kinds({S: 'compiled_against_libvirt_ver libvirt_ver qemu_api_ver qemu_ver'}),
 'disk_list': kinds({
  S: 'disk_name xml_disk_type disk_type disk_path inc_disk_path virtual_size current_size cluster_size '
     'data_cluster_count driver_attr_name driver_attr_cache target_attr_dev new_target_attr_dev target_attr_bus '
     'snapshot_type snapshot_name snapshot_disk_path snapshot_child_disk_path disk_key permissions_owner_value '
     'permissions_group_value permissions_mode_value permissions_label_value encryption_attr_type '
     'encryption_value encryption_secret_attr_type encryption_secret_attr_uuid compat_value storage_type '
     'qcow_version snapshot_id model serial disk_offering_uuid disk_position volume_id cbt_change_id '
     'cbt_change_time cbt_snap_uuid disk_vfs_meta_info_path io_mode base_disk_path image_id '
     'volume_image_metadata availability_zone preallocation',
  N: 'config_cluster_size real_disk_format enableNativeIO cache_type',
  B: 'is_readonly is_nocow bootable shareable is_thin is_backup_or_recovery is_real_parse_dda_flag is_encrypt',
  O: 'storage_pool device_address', L: 'feature_list qos_key_value_list'}),
 'storage_pool': kinds({S: 'pool_name pool_uuid pool_type path other_info'}),
 'device_address': addr,
 'qos_key_value_list': kinds({S: 'key value'}),
 'other_dev_list': kinds({S: 'disk_attr_type disk_attr_device driver_attr_name driver_attr_type target_attr_dev '
                             'target_attr_bus', B: 'is_readonly', O: 'device_address'}),
 'controller_list': kinds({S: 'attr_type attr_index attr_model', B: 'has_address', O: 'device_address'}),
 'network_list': kinds({
  S: 'interface_attr_type mac_attr_address source_attr_bridge source_attr_mode source_attr_network '
     'target_attr_dev vlan_tag_attr_id model_attr_type alias_attr_name driver_attr_name physical_network_uuid '
     'profile_id private_net_id vpc_id vf_name gateway',
  B: 'is_vhost_driver no_ip_mac_spoofing is_enabled use_mirror', O: 'device_address',
  L: 'ip_list security_group_list'}),
 'ip_list': kinds({N: 'ipaddr_type ipaddr_prefix', S: 'ipaddr'}),
 'serial_list': kinds({S: 'attr_type target_attr_port'}),
 'console_list': kinds({S: 'attr_type target_attr_type target_attr_port'}),
 'channel_list': kinds({S: 'attr_type source_attr_mode source_attr_path target_attr_type target_attr_name',
                        B: 'has_address', O: 'device_address'}),
 'input_list': kinds({S: 'attr_type attr_bus'}),
 'graphics_list': kinds({S: 'attr_type attr_port attr_autoport attr_listen listen_attr_type listen_attr_address '
                           'monitors single_qxl_pci allow_overide smartcard_enabled file_transfer_enabled '
                           'copy_paste_enabled disconnect_action'}),
 'video_list': kinds({S: 'model_attr_type model_attr_vram model_attr_heads', B: 'has_address',
                      O: 'device_address'}),
 'memballoon_list': kinds({S: 'attr_model', O: 'device_address'}),
}
def kind_of(v):
    if isinstance(v, bool): return B
    if isinstance(v, (int, float)): return N
    if isinstance(v, str): return S
    if isinstance(v, dict): return O
    return L
def check(obj, table_name, path, table=None):
    table = table or tables[table_name]
    lists_absent = [k for k, kind in table.items() if kind == L and k not in obj]
    for k in table:
        if table[k] != L and k not in obj:
            sys.exit('%s: key %s missing' % (path, k))
    for k, v in obj.items():
        if k not in table:
            sys.exit('%s: unexpected key %s' % (path, k))
        if kind_of(v) != table[k]:
            sys.exit('%s.%s: %s instead of %s' % (path, k, kind_of(v), table[k]))
        if table[k] == L:
            if not v:
                sys.exit('%s.%s: an empty list is written' % (path, k))
            for i, e in enumerate(v):
                p = '%s.%s[%d]' % (path, k, i)
                if k in ('feature_list', 'boot_menu', 'boot_dev_list'):
                    assert isinstance(e, str), p
                elif k == 'numaAffinity':
                    assert isinstance(e, int) and not isinstance(e, bool), p
                elif k == 'security_group_list' and table_name == 'network_list':
                    check(e, k, p, kinds({S: 'security_group_uuid'}))
                elif k == 'security_group_list':
                    check(e, k, p, kinds({S: 'security_group_name security_group_uuid'}))
                else:
                    check(e, k, p)
        elif table[k] == O:
            check(v, k, path + '.' + k)
check(doc, 'root', 'root')
print('ok')
)PY";

// Sends the text to the script's standard input. The script stops at the first difference and
// names the key's path on the error output. A missing key is an error unless it is a list, and a
// list that is present must not be empty. "ok" is printed at the very end, so checking it as well
// as the exit code shows that the script ran through. A member added to the form needs an entry in
// the script's tables too, or this check fails with an unexpected key.
void ExpectKinds(const std::string& text) {
    zvtest::CommandResult r = zvtest::RunArgv({"python3", "-c", kKindCheck}, text);
    EXPECT_EQ(r.exit_code, 0) << r.err << "\n" << text.substr(0, 400);
    EXPECT_EQ(r.out, "ok\n") << r.err;
}

// Gives a PCI address that differs only in its slot. Function, controller, target and unit stay
// unset, so they are written as empty strings.
KvmVmDeviceAddressInfo Address(const std::string& slot) {
    KvmVmDeviceAddressInfo a;
    a.attr_type = "pci";
    a.attr_domain = "0x0000";
    a.attr_bus = "0x00";
    a.attr_slot = slot;
    return a;
}

// A configuration with every list filled and the members that a round trip used to lose.
KvmVmConfig FullConfig() {
    KvmVmConfig c;
    c.vm_uuid = "7d8f1c2e-0000-4000-8000-000000000001";
    // Quotes and a backslash have to be escaped in JSON, so this name would break the text if it
    // were written as it is.
    c.vm_name = "full \"quoted\" \\ name";
    // Several members here are -1 because the form writes some of them as strings and others as
    // numbers, and the sign must survive both ways.
    c.osha = -1;
    c.memory_value = 4194304;
    c.memory_attr_unit = "KiB";
    c.memory_backing_locked_value = 1;
    c.cputune_quota = -1;
    c.os_info.type_attr_arch = "x86_64";
    c.os_info.boot_dev_list = {"hd", "cdrom"};
    c.feature_list = {"acpi", "apic"};
    c.has_numa_info = true;
    c.on_crash_value = "restart";
    c.tools_type = "qemu-ga";
    c.kvm_version.libvirt_ver = 9000000;
    c.snapshot_type = 2;
    // The line breaks and the tab must be written as escapes, since the whole document is one
    // line.
    c.src_vm_xml = "<domain type='kvm'>\n  <name>a\tb</name>\n</domain>\n";
    c.boot_menu = {"on"};
    c.flavor_id = "f1";
    // 2^64 - 1 is beyond what a JSON reader working with doubles can hold exactly; the form
    // carries it as a string.
    c.flavor_swap_size = std::numeric_limits<uint64_t>::max();
    c.rx_tx_factor = "1.0";
    c.openstack_start_mode = -1;
    c.delete_on_termination = true;
    c.priority = 3;
    c.vnc_passwd = "vncSecret";
    c.spice_pwd = "spiceSecret";
    c.hypervisor_type = 4;  // keeps the document's disk order
    c.os_type = 7;
    // A fresh configuration has true here, so false proves that the member is really carried and
    // not just left at its default.
    c.isbindinghost = false;
    // Covers zero, a negative value and the largest signed 32-bit number.
    c.numaAffinity = {0, -1, 2147483647};
    KvmVmSecurityGroup group;
    group.security_group_name = "web";
    group.security_group_uuid = "sg-1";
    c.security_group_list = {group};

    // Makes vda and vdb. They differ in name, path, slot and two flags, so a reader that mixed up
    // or repeated entries would be noticed.
    for (int i = 0; i < 2; ++i) {
        KvmVmDisk d;
        d.disk_name = "vd" + std::string(1, static_cast<char>('a' + i));
        d.disk_type = 2;
        d.disk_path = "/images/" + d.disk_name + ".qcow2";
        // 1 TiB, in step with the two cluster members below: 65536 * 16777216 is also 2^40.
        d.virtual_size = int64_t{1} << 40;
        d.cluster_size = 65536;
        d.data_cluster_count = 16777216;
        d.storage_pool.pool_name = "default";
        d.storage_pool.pool_type = 1;
        d.device_address = Address("0x0" + std::to_string(4 + i));
        d.feature_list = {"lazy_refcounts"};
        // Only the first disk gets these two flags, so both values of each travel through the
        // form. An entry without is_backup_or_recovery reads as true, so the false of the second
        // disk has to be written out.
        d.bootable = i == 0;
        d.is_backup_or_recovery = i == 0;
        // This is the largest signed 32-bit value; 4294967295 is still written but refused on
        // reading, so it could not be used in a round trip.
        d.config_cluster_size = 2147483647;
        // Differs from disk_type on purpose. When real_disk_format is absent the reader takes
        // disk_type for it, so equal values would hide a lost key.
        d.real_disk_format = 3;
        d.cbt_change_time = "2026-12-26T10:00:00Z";
        d.enableNativeIO = -1;
        d.qos_key_value_list = {{"total_bytes_sec", "1000"}};
        d.is_encrypt = true;
        d.cache_type = 2;
        c.disk_list.push_back(d);
    }
    KvmVmOtherDevice cd;
    cd.disk_attr_device = "cdrom";
    cd.is_readonly = true;
    c.other_dev_list = {cd};
    KvmVmControllerInfo ctl;
    ctl.attr_type = "usb";
    ctl.attr_index = -1;
    ctl.has_address = true;
    ctl.device_address = Address("0x01");
    c.controller_list = {ctl};
    KvmVmNetwork nic;
    nic.interface_attr_type = "bridge";
    nic.mac_attr_address = "52:54:00:00:00:01";
    KvmIpAdressItem ip;
    ip.ipaddr = "10.0.0.5";
    ip.ipaddr_prefix = 24;
    ip.ipaddr_type = 4;
    nic.ip_list = {ip};
    KvmVmSecurityGroup nic_group;
    // Only the uuid is set, because the form carries no name for an interface's groups and a name
    // would be lost on the way.
    nic_group.security_group_uuid = "sg-2";
    nic.security_group_list = {nic_group};
    nic.vf_name = "vf0";
    nic.use_mirror = true;
    c.network_list = {nic};
    // One default entry is enough for the list to be written and for the script to check the kinds
    // of its keys.
    c.serial_list.resize(1);
    c.serial_list[0].attr_type = "pty";
    c.console_list.resize(1);
    c.channel_list.resize(1);
    c.channel_list[0].source_attr_path = "/var/lib/libvirt/qemu/channel/target/x.sock";
    c.input_list.resize(1);
    c.graphics_list.resize(1);
    c.graphics_list[0].allow_overide = "true";
    c.video_list.resize(1);
    c.memballoon_list.resize(1);
    return c;
}

// A fresh configuration shows which keys are written regardless of content, a full one shows the
// lists and the extreme values.
TEST(VmJsonWriter, FreshAndFullConfigurationsHaveTheFormsKinds) {
    Log();
    std::string fresh = Write(KvmVmConfig());
    ExpectKinds(fresh);
    // The script accepts absent lists and refuses empty ones; this search confirms for the keys
    // ending in _list that none was written.
    EXPECT_EQ(fresh.find("_list"), std::string::npos) << "no list key for an empty list";
    // Similar values have different kinds in the form: cputune_quota is a string, os_type a
    // number, and both start at -1.
    EXPECT_NE(fresh.find("\"cputune_quota\":\"-1\""), std::string::npos);
    EXPECT_NE(fresh.find("\"os_type\":-1"), std::string::npos);
    EXPECT_NE(fresh.find("\"isbindinghost\":true"), std::string::npos);
    EXPECT_NE(fresh.find("\"kvm_version\":{\"compiled_against_libvirt_ver\":\"0\",\"libvirt_ver\":\"0\","
                         "\"qemu_api_ver\":\"0\",\"qemu_ver\":\"0\"}"),
              std::string::npos);
    // Keys are sorted, which makes it possible to compare whole objects as text. The list
    // boot_dev_list belongs to this object too but is left out while it is empty.
    EXPECT_NE(fresh.find("\"os_info\":{\"system_value\":\"\",\"type_attr_arch\":\"\",\"type_attr_machine\":\"\","
                         "\"type_value\":\"\"}"),
              std::string::npos);

    KvmVmConfig full = FullConfig();
    std::string text = Write(full);
    ExpectKinds(text);
    EXPECT_EQ(Write(full), text) << "the same configuration gives the same text";
    // The first line feed is also the last character, so the ones inside src_vm_xml must have been
    // escaped.
    EXPECT_EQ(text.find('\n'), text.size() - 1) << "one line, one final line feed";
    EXPECT_NE(text.find("\"osha\":\"-1\""), std::string::npos);
    EXPECT_NE(text.find("\"openstack_start_mode\":-1"), std::string::npos);
    EXPECT_NE(text.find("\"flavor_swap_size\":\"18446744073709551615\""), std::string::npos);
    EXPECT_NE(text.find("\"config_cluster_size\":2147483647"), std::string::npos);
    EXPECT_NE(text.find("\"numaAffinity\":[0,-1,2147483647]"), std::string::npos);
    // The doubled backslashes stand for the two characters backslash and n in the text, not for a
    // line break.
    EXPECT_NE(text.find("\"src_vm_xml\":\"<domain type='kvm'>\\n  <name>a\\tb</name>\\n</domain>\\n\""),
              std::string::npos);
    EXPECT_NE(text.find("\"security_group_list\":[{\"security_group_uuid\":\"sg-2\"}]"), std::string::npos)
        << "an interface's groups carry their uuid only";
    // FullConfig leaves the cdrom's address unset, so at least that entry must show this form.
    EXPECT_NE(text.find("\"device_address\":{\"attr_bus\":\"\",\"attr_controller\":\"\",\"attr_domain\":\"\","
                        "\"attr_function\":\"\",\"attr_slot\":\"\",\"attr_target\":\"\",\"attr_type\":\"\","
                        "\"attr_unit\":\"\"}"),
              std::string::npos)
        << "an empty address still has all eight keys";

    KvmVmConfig big;
    big.disk_list.resize(1);
    // The largest unsigned 32-bit value must be written as such and not as -1.
    big.disk_list[0].config_cluster_size = 4294967295u;
    EXPECT_NE(Write(big).find("\"config_cluster_size\":4294967295"), std::string::npos);
    EXPECT_EQ(KvmUtil::CreateVmJsonConfigStr(big, nullptr), 4);
}

// Writes, reads and writes again; the two texts must be the same.
TEST(VmJsonRoundTrip, AFullConfigurationSurvivesWhole) {
    Log();
    KvmVmConfig full = FullConfig();
    std::string text = Write(full);
    KvmVmConfig back;
    ASSERT_EQ(KvmUtil::ParseVmJsonConfig(text, &back), 0);
    // Comparing the texts covers what the form carries without comparing the structures member by
    // member. A member the writer itself left out would go unnoticed, which is why some are
    // checked directly below.
    EXPECT_EQ(Write(back), text) << "every carried member comes back";
    // The members older readers lost.
    EXPECT_EQ(back.tools_type, "qemu-ga");
    EXPECT_EQ(back.memory_backing_locked_value, 1);
    EXPECT_EQ(back.on_crash_value, "restart");
    EXPECT_TRUE(back.delete_on_termination);
    ASSERT_EQ(back.disk_list.size(), 2u);
    EXPECT_EQ(back.disk_list[0].cbt_change_time, "2026-12-26T10:00:00Z");
    EXPECT_EQ(back.disk_list[1].disk_name, "vdb");
    // This would be true if the key were missing from the text.
    EXPECT_FALSE(back.disk_list[1].is_backup_or_recovery);
    EXPECT_EQ(back.flavor_swap_size, std::numeric_limits<uint64_t>::max());
    EXPECT_EQ(back.numaAffinity, full.numaAffinity);
    ASSERT_EQ(back.network_list.size(), 1u);
    EXPECT_EQ(back.network_list[0].ip_list[0].ipaddr_prefix, 24);
    EXPECT_EQ(back.network_list[0].security_group_list[0].security_group_uuid, "sg-2");
    EXPECT_EQ(back.security_group_list[0].security_group_name, "web");

    // Documents of older writers still read.
    const std::string legacy = "{\"tool_type\":\"guest-agent\",\"disk_list\":[{\"cbt_create_time\":\"t0\"}]}";
    // Older documents use tool_type for tools_type and cbt_create_time for cbt_change_time. The
    // configuration still holds the full one from above, so entry 0 of the disk list also shows
    // that the old disks were replaced.
    ASSERT_EQ(KvmUtil::ParseVmJsonConfig(legacy, &back), 0);
    EXPECT_EQ(back.tools_type, "guest-agent");
    EXPECT_EQ(back.disk_list[0].cbt_change_time, "t0");
}

// Runs real libvirt XML through the XML reader, the JSON writer and the JSON reader, which brings
// in combinations that the hand-made configuration does not have.
TEST(VmJsonRoundTrip, LibvirtDomainsSurviveTheForm) {
    Log();
    if (!zvtest::HaveTool("virsh")) {
        GTEST_SKIP() << "virsh not installed";
    }
    // The define and the dumps share one run because the test driver forgets the domain
    // afterwards. With --security-info the dump also contains the passwords that libvirt otherwise
    // leaves out.
    zvtest::CommandResult r = zvtest::RunArgv(
        {"virsh", "-q", "-c", "test:///default",
         std::string("define ") + kRichFixture + "; echo =====; dumpxml rich --inactive --security-info; "
                                                  "echo =====; dumpxml test"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    std::vector<std::string> parts;
    ZvUtil::SplitStringByPattern(r.out, "=====", parts);
    ASSERT_EQ(parts.size(), 3u);
    std::string stock = parts[2];
    // The built-in domain's type element names no machine, so one is put in before the read. 18 is
    // the length of the replaced tag, from its opening to its closing bracket.
    stock.replace(stock.find("<type arch='i686'>"), 18, "<type arch='i686' machine='pc'>");
    // Part 0 holds what the define command printed and is not used.
    for (const std::string& xml : {parts[1], stock}) {
        KvmVmConfig vm;
        ASSERT_EQ(KvmUtil::ParseVmXmlConfig(xml, &vm), 0) << xml;
        std::string text = Write(vm);
        ExpectKinds(text);
        KvmVmConfig back;
        ASSERT_EQ(KvmUtil::ParseVmJsonConfig(text, &back), 0);
        EXPECT_EQ(Write(back), text) << vm.vm_name;
        // The XML text itself travels inside the JSON, so it must come back to the byte, line
        // breaks included.
        EXPECT_EQ(back.src_vm_xml, xml);
        EXPECT_EQ(back.disk_list.size(), vm.disk_list.size());
        // Equal sizes would also be found for two empty lists, so this keeps the check above from
        // passing on nothing.
        EXPECT_FALSE(back.disk_list.empty());
    }
}

// First come documents without any known key, then a table of values whose kind is not the
// expected one but can be converted.
TEST(VmJsonReader, AbsentNullAndDefaultValues) {
    Log();
    for (const char* doc : {"null", "{}", "{\"unknown\":[1,{\"x\":2}]}"}) {
        // Starting from a full configuration shows that a read resets it: nothing of the old
        // names, passwords or disks may remain.
        KvmVmConfig c = FullConfig();
        ASSERT_EQ(KvmUtil::ParseVmJsonConfig(doc, &c), 0) << doc;
        // A fresh configuration holds -1 here, so the 0 comes from converting the absent key;
        // os_type and isbindinghost keep their fresh values instead.
        EXPECT_EQ(c.cputune_quota, 0) << "read whether present or not";
        EXPECT_EQ(c.os_type, -1) << "read only when present";
        EXPECT_TRUE(c.isbindinghost);
        EXPECT_EQ(c.hypervisor_type, 0);
        EXPECT_TRUE(c.disk_list.empty());
        EXPECT_EQ(c.vm_name, "");
        EXPECT_EQ(c.vnc_passwd, "");
    }
    // The checks are lambdas without captures, which convert to plain function pointers and so fit
    // into a constant table.
    struct Case {
        const char* doc;
        bool (*check)(const KvmVmConfig&);
    };
    // Text members take numbers and booleans as text and null as empty. Numbers held as strings
    // skip blanks and stop at the first other character, so "  12abc" gives 12. Any non-zero
    // number is true, and 5900.9 is cut to 5900. flavor_swap_size counts only beside a flavor_id:
    // alone, "9" reads as 0. A cluster_size keeps its low 32 bits, so 4294967296 gives 0 and
    // 4294967297 gives 1. Text, null or an empty object in place of a list reads as an empty list.
    const Case cases[] = {
        {"{\"osha\":5}", [](const KvmVmConfig& c) { return c.osha == 5; }},
        {"{\"osha\":\"  12abc\"}", [](const KvmVmConfig& c) { return c.osha == 12; }},
        {"{\"vm_name\":7,\"title\":true,\"vm_desc\":null}",
         [](const KvmVmConfig& c) { return c.vm_name == "7" && c.title == "true" && c.vm_desc.empty(); }},
        {"{\"is_memballoon\":3,\"has_numa_info\":null}", [](const KvmVmConfig& c) { return c.is_memballoon && !c.has_numa_info; }},
        {"{\"vnc_port\":5900.9,\"spice_port\":true}", [](const KvmVmConfig& c) { return c.vnc_port == 5900 && c.spice_port == 1; }},
        {"{\"flavor_swap_size\":\"9\"}", [](const KvmVmConfig& c) { return c.flavor_swap_size == 0; }},
        {"{\"flavor_id\":\"f\"}", [](const KvmVmConfig& c) { return c.flavor_id == "f" && c.flavor_swap_size == 0; }},
        {"{\"flavor_id\":\"f\",\"flavor_swap_size\":\"9\",\"rx_tx_factor\":2}",
         [](const KvmVmConfig& c) { return c.flavor_swap_size == 9 && c.rx_tx_factor == "2"; }},
        {"{\"disk_list\":\"x\",\"other_dev_list\":{},\"boot_menu\":null}",
         [](const KvmVmConfig& c) { return c.disk_list.empty() && c.other_dev_list.empty(); }},
        {"{\"disk_list\":[null,{\"disk_type\":\"\",\"bootable\":false}]}",
         [](const KvmVmConfig& c) {
             // A null entry still counts as a disk with default members, and there the backup flag
             // is true. An empty disk_type string reads as 0.
             return c.disk_list.size() == 2 && c.disk_list[0].is_backup_or_recovery &&
                    !c.disk_list[0].bootable && c.disk_list[1].disk_type == 0;
         }},
        {"{\"disk_list\":[{\"disk_type\":\"3\"},{\"disk_type\":\"2\",\"real_disk_format\":1}]}",
         [](const KvmVmConfig& c) { return c.disk_list[0].real_disk_format == 3 && c.disk_list[1].real_disk_format == 1; }},
        {"{\"disk_list\":[{\"cluster_size\":\"4294967296\"},{\"cluster_size\":\"4294967297\"}]}",
         [](const KvmVmConfig& c) { return c.disk_list[0].cluster_size == 0 && c.disk_list[1].cluster_size == 1; }},
        {"{\"kvm_version\":{\"libvirt_ver\":\"-2\"},\"os_info\":null}",
         [](const KvmVmConfig& c) { return c.kvm_version.libvirt_ver == static_cast<uint64_t>(-2); }},
        {"{\"network_list\":[{\"vf_name\":\"vf3\",\"ip_list\":[{\"ipaddr_prefix\":\"16\",\"ipaddr_type\":6}]}]}",
         [](const KvmVmConfig& c) {
             // The prefix comes as a string and the address type as a number; number members of an
             // address take both, unlike vnc_port, which refuses a string.
             return c.network_list[0].vf_name == "vf3" && c.network_list[0].ip_list[0].ipaddr_prefix == 16 &&
                    c.network_list[0].ip_list[0].ipaddr_type == 6;
         }},
        {"/* lenient */ {\"numaAffinity\":[1,2.5,true],\"feature_list\":[\"a\",1]}",
         [](const KvmVmConfig& c) {
             // Within a number list 2.5 is cut to 2 and true becomes 1, within a text list the
             // number 1 becomes "1". The leading comment in the document is accepted.
             return c.numaAffinity == std::vector<int32_t>{1, 2, 1} &&
                    c.feature_list == std::vector<std::string>{"a", "1"};
         }},
    };
    for (const Case& c : cases) {
        KvmVmConfig config;
        ASSERT_EQ(KvmUtil::ParseVmJsonConfig(c.doc, &config), 0) << c.doc;
        EXPECT_TRUE(c.check(config)) << c.doc;
    }
}

// A value that cannot be converted ends the read with 119. Members read before it stay in the
// configuration, so a caller must go by the code and not by what has been filled in.
TEST(VmJsonReader, RefusedValuesStopTheReadWhereTheyStand) {
    zvtest::LogFolder& log = Log();
    struct Case {
        const char* doc;
        bool (*kept)(const KvmVmConfig&);
    };
    // In the first row the second disk is refused at is_readonly, so the list keeps disk "a" and
    // never receives the half-read "b". Others put a string where a plain number belongs, a filled
    // object where a list belongs, or a number too large for its member, such as 1e10. Rows whose
    // check just returns true are there for the code alone.
    const Case cases[] = {
        {"{\"vm_name\":\"n\",\"disk_list\":[{\"disk_name\":\"a\"},{\"disk_name\":\"b\",\"is_readonly\":\"yes\"}]}",
         [](const KvmVmConfig& c) { return c.vm_name == "n" && c.disk_list.size() == 1 && c.disk_list[0].disk_name == "a"; }},
        {"{\"vnc_port\":\"5900\"}", [](const KvmVmConfig& c) { return c.vnc_port == 0; }},
        {"{\"vm_uuid\":\"u\",\"vm_name\":[]}", [](const KvmVmConfig& c) { return c.vm_uuid == "u"; }},
        {"{\"disk_list\":{\"a\":1}}", [](const KvmVmConfig& c) { return c.disk_list.empty(); }},
        {"{\"disk_list\":[3]}", [](const KvmVmConfig& c) { return c.disk_list.empty(); }},
        {"{\"os_info\":\"linux\"}", [](const KvmVmConfig&) { return true; }},
        {"{\"disk_list\":[{\"device_address\":[]}]}", [](const KvmVmConfig& c) { return c.disk_list.empty(); }},
        {"{\"disk_list\":[{\"config_cluster_size\":4294967295}]}", [](const KvmVmConfig& c) { return c.disk_list.empty(); }},
        {"{\"priority\":1e10}", [](const KvmVmConfig&) { return true; }},
        {"{\"is_autoboot\":\"true\"}", [](const KvmVmConfig&) { return true; }},
        {"{\"numaAffinity\":[\"1\"]}", [](const KvmVmConfig& c) { return c.numaAffinity.empty(); }},
        {"[1,2]", [](const KvmVmConfig&) { return true; }},
        {"42", [](const KvmVmConfig&) { return true; }},
        {"{\"vnc_passwd\":\"pw-in-doc\",\"spice_pwd\":\"sp-in-doc\",\"vnc_port\":\"x\"}",
         [](const KvmVmConfig& c) { return c.vnc_passwd == "pw-in-doc"; }},
    };
    for (const Case& c : cases) {
        // hypervisor_type is 4 in the full configuration, so the 0 expected below shows that the
        // reset comes before the first value is read.
        KvmVmConfig config = FullConfig();
        ASSERT_EQ(KvmUtil::ParseVmJsonConfig(c.doc, &config), 119) << c.doc;
        EXPECT_TRUE(c.kept(config)) << c.doc;
        EXPECT_EQ(config.hypervisor_type, 0) << "reset before reading";
    }
    // Takes the last row of the table, the one with passwords in it; that row has to stay last for
    // this check to work.
    const std::string last = cases[sizeof(cases) / sizeof(cases[0]) - 1].doc;
    EXPECT_NE(log.Text().find("parse json string error, json: " + std::to_string(last.size())), std::string::npos)
        << "the length, not the text";
    // VM documents contain passwords, so an error may log a text's length but nothing of its
    // content.
    EXPECT_EQ(log.Text().find("pw-in-doc"), std::string::npos);
}

// Separates an empty text, which counts as a bad argument and leaves the configuration alone, from
// text that is no JSON, which resets it.
TEST(VmJsonReader, EmptyTextNoJsonAndDeepNesting) {
    zvtest::LogFolder& log = Log();
    KvmVmConfig config = FullConfig();
    EXPECT_EQ(KvmUtil::ParseVmJsonConfig("", &config), 4);
    EXPECT_EQ(config.vm_name, FullConfig().vm_name) << "untouched";
    EXPECT_EQ(KvmUtil::ParseVmJsonConfig("{}", nullptr), 4);
    // A reader that recursed without a depth limit could run out of stack on 100000 open brackets;
    // this must end as an ordinary refusal.
    std::string deep(100000, '[');
    for (const std::string& doc : {std::string("   "), std::string("{\"a\":"), std::string("vnc_passwd=x"), deep}) {
        // Filled again in each round, as the previous round has emptied it.
        config = FullConfig();
        EXPECT_EQ(KvmUtil::ParseVmJsonConfig(doc, &config), 119) << doc.substr(0, 20);
        EXPECT_TRUE(config.disk_list.empty()) << "reset";
    }
    // The 3 is the length of the text of three blanks, the first of the loop's documents.
    EXPECT_NE(log.Text().find("parse json string error, json-content: 3"), std::string::npos);
}

// The reader sorts the disk list according to hypervisor_type; the last checks call two of the
// comparison functions directly.
TEST(VmJsonReader, DisksAreOrderedByPlatform) {
    Log();
    struct Disk {
        const char* name;
        const char* dev;
        bool bootable;
        const char* storage_type;
        const char* position;
    };
    // Name, device, storage type and position disagree about the order of these disks, so the
    // resulting order tells which member was used.
    const std::vector<Disk> disks = {
        {"vdb", "vdb", true, "Data", "9"}, {"vda", "hda", false, "Root", "2"}, {"vdc", "vda", false, "Data", "10"}};
    // Builds the document with the writer, which keeps the list's order; the sorting seen below is
    // therefore the reader's.
    auto document = [&](int type, bool both_bootable) {
        KvmVmConfig c;
        c.hypervisor_type = type;
        for (const Disk& d : disks) {
            KvmVmDisk disk;
            disk.disk_name = d.name;
            disk.target_attr_dev = d.dev;
            // On request vda becomes bootable beside vdb, so that two bootable disks compete for
            // the first place.
            disk.bootable = d.bootable || (both_bootable && std::string(d.name) == "vda");
            disk.storage_type = d.storage_type;
            disk.disk_position = d.position;
            c.disk_list.push_back(disk);
        }
        return Write(c);
    };
    struct Case {
        int type;
        bool both_bootable;
        std::vector<std::string> names;
    };
    // With both bootable, type 10 goes by name and puts vda before vdb. Type 12 puts the Root disk
    // vda first and compares the positions of the others as text, so "10" (vdc) comes before "9"
    // (vdb). Type 4 leaves the document's order vdb, vda, vdc.
    const Case cases[] = {
        {19, false, {"vdb", "vda", "vdc"}}, {10, true, {"vda", "vdb", "vdc"}}, {12, false, {"vda", "vdc", "vdb"}},
        {26, false, {"vda", "vdb", "vdc"}}, {4, false, {"vdb", "vda", "vdc"}},
    };
    for (const Case& c : cases) {
        KvmVmConfig config;
        ASSERT_EQ(KvmUtil::ParseVmJsonConfig(document(c.type, c.both_bootable), &config), 0);
        std::vector<std::string> names;
        for (const KvmVmDisk& d : config.disk_list) {
            names.push_back(d.disk_name);
        }
        EXPECT_EQ(names, c.names) << c.type;
    }
    KvmVmDisk a;
    KvmVmDisk b;
    a.disk_position = "10";
    b.disk_position = "9";
    EXPECT_TRUE(KvmUtil::DiskSortByDiskPosition(a, b)) << "positions compare as text";
    // These are the two UTF-8 bytes of an accented e. Unsigned, 0xC3 is 195 and sorts behind z
    // with 122; as a signed char it would be -61 and sort first.
    a.disk_name = "\xC3\xA9";
    b.disk_name = "z";
    // With the flag equal on both sides the name alone decides.
    a.bootable = b.bootable = true;
    EXPECT_FALSE(KvmUtil::DiskSortByDiskName(a, b)) << "bytes compare unsigned";
}

TEST(VmJsonRawVector, FreesEveryBufferAndEmptiesTheList) {
    // A null list is accepted and ignored; reaching the next line is the whole check.
    KvmUtil::FreeTheKvmRawVector(nullptr);
    // Only two of the three entries get a buffer, so the call also meets one that was never
    // filled.
    std::vector<KvmRawDataVectorItem> items(3);
    for (size_t i = 0; i < 2; ++i) {
        char* buffer = nullptr;
        ASSERT_EQ(ZvUtil::Malloc(64, &buffer), 0);
        // The list takes over the buffer here. The test must not free it as well, because
        // FreeTheKvmRawVector does so for each entry.
        items[i].data = buffer;
        items[i].data_len = 64;
    }
    KvmUtil::FreeTheKvmRawVector(&items);  // the sanitizer's leak check sees any buffer kept
    EXPECT_TRUE(items.empty());
}

}  // namespace
