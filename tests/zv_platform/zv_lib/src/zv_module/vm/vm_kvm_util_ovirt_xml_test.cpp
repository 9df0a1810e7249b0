// oVirt REST API answers read into the small oVirt records, in both the older and the version-4
// form. The fixtures follow the examples of the public REST API guides (each names its source).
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

// One folder serves all the tests of this file, built on the first call. Nothing here empties it
// between tests, so a line searched for should be worded closely enough to point to one case.
zvtest::LogFolder& Log() {
    static zvtest::LogFolder log("kvm_util_ovirt_xml_test");
    return log;
}

class OvirtXmlTest : public ::testing::Test {
protected:
    // Calling Log() here makes the folder exist before a parser runs, which the searches through
    // the log text rely on.
    void SetUp() override { Log(); }
};

TEST_F(OvirtXmlTest, DataCenterListKeepsEachState) {
    std::vector<KvmOvirtDataCenterInfo> list(1);  // appended to, never cleared
    // The list starts with one default record, so the parsed ones begin at index 1 and the
    // expected size is 1 + 3 = 4. A parser that cleared the list would give 3 and shift each index
    // below.
    ASSERT_EQ(KvmUtil::ParseDataCentersListXml(Fixture("v3_data_centers.xml"), &list), 0);
    ASSERT_EQ(list.size(), 4u);
    EXPECT_EQ(list[1].id, "5a6c4b1e-0001-4c4e-9c1a-000000000001");
    EXPECT_EQ(list[1].name, "Default");
    EXPECT_EQ(list[1].description, "The default Data Center");
    EXPECT_EQ(list[1].status, 1);
    EXPECT_EQ(list[2].name, "Lab");
    EXPECT_EQ(list[2].description, "");
    EXPECT_EQ(list[2].status, 2);
    EXPECT_EQ(list[3].status, 0);  // maintenance is neither state the record knows
}

TEST_F(OvirtXmlTest, ClusterListTakesTheDataCenterReference) {
    std::vector<KvmOvirtClusterInfo> list;
    ASSERT_EQ(KvmUtil::ParseClusterListXml(Fixture("v4_clusters.xml"), &list), 0);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].id, "c1a2b3c4-0001-11e6-8c3a-525400000001");
    EXPECT_EQ(list[0].name, "Default");
    EXPECT_EQ(list[0].description, "The default server cluster");
    EXPECT_EQ(list[0].data_center_id, "5a6c4b1e-0001-4c4e-9c1a-000000000001");
    // A cluster without a data center reference is still a good record: the call returns 0 and the
    // reference stays empty.
    EXPECT_EQ(list[1].name, "Detached");
    EXPECT_EQ(list[1].data_center_id, "");
}

TEST_F(OvirtXmlTest, ListAnswersRefuseWithTheirCodes) {
    // Four children in a chosen order: d1 is good, the unknown tag is logged and passed over, the
    // next data center lacks an id and ends the call with 278, so d3 is not reached. One record is
    // kept; going on after the failure would have kept two.
    const std::string second_without_id =
        "<data_centers><data_center id='d1'><name>a</name></data_center><other/>"
        "<data_center><name>b</name></data_center><data_center id='d3'/></data_centers>";
    // A failed call does not roll back, so kept counts the records already appended when the error
    // came. A null line means that the row checks no log text.
    struct Case {
        const char* text;
        int code;
        size_t kept;
        const char* line;
    } cases[] = {
        {"", 4, 0, nullptr},
        {"not xml at all", 186, 0, "set xml documents error, xml: not xml at all"},
        {"<data_centers><data_center id='x'></data_centers>", 186, 0, "set xml documents error"},
        {"<clusters/>", 186, 0, "can't find xml element 'data_centers', xml: <clusters/>"},
        {second_without_id.c_str(), 278, 1, "parse data center element error"},
    };
    for (const Case& c : cases) {
        // A fresh list for each row, so that its size counts the records of this call alone.
        std::vector<KvmOvirtDataCenterInfo> list;
        EXPECT_EQ(KvmUtil::ParseDataCentersListXml(c.text, &list), c.code) << c.text;
        EXPECT_EQ(list.size(), c.kept) << c.text;
        if (c.line != nullptr) {
            EXPECT_NE(Log().Text().find(c.line), std::string::npos) << c.line;
        }
    }
    // Both lines come from the last row. The unknown tag is reported without failing the call,
    // while the missing id is what ends it.
    EXPECT_NE(Log().Text().find("detected unknown tag name in data_centers element, tag_name: other"),
              std::string::npos);
    EXPECT_NE(Log().Text().find("can't find the id attribute in xml"), std::string::npos);
    // A null output gives the same code 4 as empty text, even though this document would parse.
    EXPECT_EQ(KvmUtil::ParseDataCentersListXml("<data_centers/>", nullptr), 4);

    std::vector<KvmOvirtClusterInfo> clusters;
    EXPECT_EQ(KvmUtil::ParseClusterListXml("<data_centers/>", &clusters), 186);
    EXPECT_NE(Log().Text().find("can't find xml element 'clusters'"), std::string::npos);
    // An id that is present but empty counts as missing. c1 was appended before the second cluster
    // failed, so the list holds one record next to code 278; the wrong root in the call above had
    // added none.
    EXPECT_EQ(KvmUtil::ParseClusterListXml("<clusters><cluster id='c1'/><cluster id=''/></clusters>", &clusters), 278);
    EXPECT_EQ(clusters.size(), 1u);
    EXPECT_NE(Log().Text().find("parse cluster element error"), std::string::npos);
    EXPECT_EQ(KvmUtil::ParseClusterListXml("", &clusters), 4);
}

TEST_F(OvirtXmlTest, HostReadsBothForms) {
    // The cluster id and the SPM text come back through their own output strings and not in the
    // host record, so the table lists them beside the host's fields.
    struct Case {
        const char* fixture;
        const char* id;
        const char* address;
        int status;
        const char* os_version;
        int sockets;
        const char* cluster;
        const char* spm;
    } cases[] = {
        // The full OS version is read from the older form's attribute only.
        {"v4_host.xml", "004d1e4e-3c1b-4a8e-a5b5-6a0f4c0e0004", "node40.example.com", 1, "",
         2, "c1a2b3c4-0001-11e6-8c3a-525400000001", "spm"},
        // The older SPM status nests its state: no text of its own.
        {"v3_host.xml", "0656f432-923a-11e0-ad20-5254004ac988", "198.51.100.0", 2, "7.2 - 9.el7", 1,
         "99408929-82cf-4dc7-a532-9d998063fa95", "null"},
    };
    for (const Case& c : cases) {
        ZvMarkup doc;
        At(doc, Fixture(c.fixture), {"host"});
        VmHost host;
        std::string cluster, spm;
        ASSERT_EQ(KvmUtil::ParseOvirtHost(doc, &host, &cluster, &spm), 0) << c.fixture;
        // The parser goes down into the host's children and has to come back out. If the document
        // stood anywhere else, a caller looping over hosts would search at the wrong level.
        EXPECT_EQ(doc.GetTagName(), "host");
        EXPECT_EQ(host.id, c.id);
        EXPECT_EQ(host.address, c.address);
        EXPECT_EQ(host.status, c.status) << c.fixture;
        EXPECT_EQ(host.os_version, c.os_version) << c.fixture;
        EXPECT_EQ(host.cpu_sockets, c.sockets) << c.fixture;
        EXPECT_EQ(cluster, c.cluster);
        EXPECT_EQ(spm, c.spm) << c.fixture;
    }
}

TEST_F(OvirtXmlTest, HostStatusAndSocketForms) {
    // The body is placed before the name element, so the name shows whether reading went on past
    // it. A status of exactly "up" gives 1 in either form, the other texts here, "Up" included,
    // give 2, and no status leaves 0. A topology without a socket count gives 1 socket, and no cpu
    // element leaves 0. A cpu without a topology ends the call with 279 before the name is read,
    // hence the empty name in the last row.
    struct Case {
        const char* body;
        int code;
        int status;
        int sockets;
        const char* name;  // read after the cpu element
    } cases[] = {
        {"<status><state>up</state></status>", 0, 1, 0, "h"},
        {"<status>up</status>", 0, 1, 0, "h"},
        {"<status>maintenance</status>", 0, 2, 0, "h"},
        {"<status><state>maintenance</state></status>", 0, 2, 0, "h"},
        {"<status>Up</status>", 0, 2, 0, "h"},
        {"<cpu><topology sockets='2'/></cpu>", 0, 0, 2, "h"},
        {"<cpu><topology cores='8'><sockets>4</sockets></topology></cpu>", 0, 0, 4, "h"},
        {"<cpu><topology/></cpu>", 0, 0, 1, "h"},
        {"<cpu><name>x</name></cpu>", 279, 0, 0, ""},
    };
    for (const Case& c : cases) {
        // The second host has nothing but an id; it is there so that the position after the first
        // one can be checked.
        ZvMarkup doc;
        At(doc, std::string("<hosts><host id='h1'>") + c.body + "<name>h</name></host><host id='h2'/></hosts>",
           {"hosts", "host"});
        VmHost host;
        // No body holds a cluster or an SPM element, so the preset text has to survive: an absent
        // element leaves its output alone instead of clearing it.
        std::string cluster = "kept", spm = "kept";
        EXPECT_EQ(KvmUtil::ParseOvirtHost(doc, &host, &cluster, &spm), c.code) << c.body;
        EXPECT_EQ(host.status, c.status) << c.body;
        EXPECT_EQ(host.cpu_sockets, c.sockets) << c.body;
        EXPECT_EQ(host.name, c.name) << c.body;
        EXPECT_EQ(cluster, "kept");
        // Where the document stands after a failed call is not checked, so callers should not
        // count on it.
        if (c.code == 0) {  // the next search goes on after the host
            ASSERT_TRUE(doc.FindElem("host"));
            EXPECT_EQ(doc.GetAttrib("id"), "h2");
        }
    }
    EXPECT_NE(Log().Text().find("topology element not exist in xml"), std::string::npos);

    ZvMarkup doc;
    At(doc, "<host><name>x</name></host>", {"host"});
    VmHost host;
    std::string cluster, spm;
    // The id is checked before the other fields are taken, so the name in the document does not
    // reach the record.
    EXPECT_EQ(KvmUtil::ParseOvirtHost(doc, &host, &cluster, &spm), 278);
    EXPECT_EQ(host.name, "");
    EXPECT_NE(Log().Text().find("can't find the 'id' attribute in host element"), std::string::npos);
    EXPECT_EQ(KvmUtil::ParseOvirtHost(doc, &host, nullptr, &spm), 4);
}

TEST_F(OvirtXmlTest, HostNicAddressesInBothForms) {
    // The preset entry shows that addresses are appended after what the caller already has.
    std::vector<std::string> addresses = {"first"};
    ASSERT_EQ(KvmUtil::ParseOvirtHostNics(Fixture("host_nics.xml"), &addresses), 0);
    EXPECT_EQ(addresses, (std::vector<std::string>{"first", "192.0.2.10", "198.51.100.7"}));

    // Text that is not well formed gives 186, and a well-formed document with another root gives
    // 279. The data center and cluster lists differ here: they answer 186 to both.
    struct Case {
        const char* text;
        int code;
        const char* line;
    } cases[] = {
        {"", 4, nullptr},
        {"<host_nics>", 186, "set xml document object error, xml: <host_nics>"},
        {"<nics/>", 279, "can't find the host nics element in xml, xml: <nics/>"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> none;
        EXPECT_EQ(KvmUtil::ParseOvirtHostNics(c.text, &none), c.code) << c.text;
        EXPECT_TRUE(none.empty());
        if (c.line != nullptr) {
            EXPECT_NE(Log().Text().find(c.line), std::string::npos) << c.line;
        }
    }
    EXPECT_EQ(KvmUtil::ParseOvirtHostNics("<host_nics/>", nullptr), 4);
}

TEST_F(OvirtXmlTest, VmSummaryInBothForms) {
    ZvMarkup doc;
    // The same document object is loaded again for each answer below, and each load has to put it
    // on the vm element that the parser expects.
    At(doc, Fixture("v4_vm.xml"), {"vm"});
    VmMachine vm;
    std::string cluster, host;
    ASSERT_EQ(KvmUtil::ParseOvirtVm(doc, &vm, &cluster, &host), 0);
    EXPECT_EQ(vm.id, "123e4567-e89b-42d3-a456-556642440000");
    EXPECT_EQ(vm.name, "myvm");
    EXPECT_EQ(vm.status, 2);
    EXPECT_EQ(vm.vm_kind, 1);
    EXPECT_EQ(cluster, "c1a2b3c4-0001-11e6-8c3a-525400000001");
    // The running host comes after the placement policy's: the later one wins.
    EXPECT_EQ(host, "0aa55e8f-5c1b-4e0b-8f0a-1f2e3d4c5b6a");

    At(doc, Fixture("v3_vm.xml"), {"vm"});
    VmMachine older;
    // A preset value tells "not read" from "read as empty" for the host output.
    std::string older_host = "kept";
    ASSERT_EQ(KvmUtil::ParseOvirtVm(doc, &older, &cluster, &older_host), 0);
    EXPECT_EQ(older.status, 1);
    EXPECT_EQ(cluster, "99408929-82cf-4dc7-a532-9d998063fa95");
    EXPECT_EQ(older_host, "kept");  // the older placement host, outside `hosts`, is not read

    // VM codes are not host codes: a VM that is up is 2, while a host that is up is 1. The record
    // starts at 9, a value none of the status texts here gives, so a 9 afterwards means that the
    // parser left the field alone. The last row lists two hosts inside one hosts element, and the
    // first, p1, is taken; the later one wins only between separate places in the document, as in
    // the fixture above.
    struct Case {
        const char* body;
        int status;
    } cases[] = {
        {"<status>paused</status>", 4},
        {"<status><state>up</state></status>", 2},
        {"<status>down</status>", 1},
        {"<name>no status</name>", 9},
        {"<placement_policy><hosts><host id='p1'/><host id='p2'/></hosts></placement_policy>", 9},
    };
    for (const Case& c : cases) {
        At(doc, std::string("<vm id='v'>") + c.body + "</vm>", {"vm"});
        VmMachine one;
        one.status = 9;
        std::string placed;
        ASSERT_EQ(KvmUtil::ParseOvirtVm(doc, &one, &cluster, &placed), 0);
        EXPECT_EQ(one.status, c.status) << c.body;
        // Only the row that names p1 has a host to compare, so the body text itself selects it.
        if (std::string(c.body).find("p1") != std::string::npos) {
            EXPECT_EQ(placed, "p1");
        }
    }
    // A VM without an id is refused with 278, the same code as for a host.
    At(doc, "<vm><name>x</name></vm>", {"vm"});
    EXPECT_EQ(KvmUtil::ParseOvirtVm(doc, &vm, &cluster, &host), 278);
    EXPECT_NE(Log().Text().find("can't find the 'id' attribute in vm element"), std::string::npos);
}

TEST_F(OvirtXmlTest, StorageDomainsReadIntoPools) {
    ZvMarkup doc;
    At(doc, Fixture("v4_storage_domains.xml"), {"storage_domains"});
    // The search looks among the children of the current element, so the document has to step into
    // the list before the loop begins.
    doc.IntoElem();
    std::vector<KvmVmStoragePool> pools;
    // The loop relies on each call leaving the document on the storage domain it was given;
    // otherwise the next search would miss the second one.
    while (doc.FindElem("storage_domain")) {
        pools.emplace_back();
        ASSERT_EQ(KvmUtil::ParseOvirtStorageDomains(doc, &pools.back()), 0);
    }
    ASSERT_EQ(pools.size(), 2u);
    EXPECT_EQ(pools[0].pool_uuid, "1a2b3c4d-0001-4e5f-8a9b-000000000001");
    EXPECT_EQ(pools[0].pool_name, "mydata");
    EXPECT_EQ(pools[0].pool_type, 4);
    EXPECT_EQ(pools[0].path, "/exports/mydata");
    EXPECT_EQ(pools[0].other_info, "mynfs.example.com");
    EXPECT_EQ(pools[0].available, 38654705664);
    EXPECT_EQ(pools[0].allocation, 13958643712);
    // Capacity is not read but added up from the available and used sizes: 38654705664 +
    // 13958643712 = 52613349376.
    EXPECT_EQ(pools[0].capacity, 38654705664 + 13958643712);
    EXPECT_EQ(pools[0].domain_type, "data");
    EXPECT_EQ(pools[0].pool_state, 1);
    EXPECT_EQ(pools[1].pool_type, 2);
    EXPECT_EQ(pools[1].capacity, 0);
    EXPECT_EQ(pools[1].pool_state, 3);

    // A missing status element gives state 1, but one that is there and empty gives 3. The last
    // two rows hold the sum at the ends of the 64-bit range: the largest value plus 5 stays the
    // largest, and the smallest plus -5 stays the smallest. A plain signed addition would overflow
    // there, which is undefined behaviour in C++.
    struct Case {
        const char* body;
        int state;
        int64_t capacity;
    } cases[] = {
        {"<available>100</available><used>50</used>", 1, 150},
        {"<status></status>", 3, 0},
        {"<available>9223372036854775807</available><used>5</used>", 1, INT64_MAX},
        {"<available>-9223372036854775808</available><used>-5</used>", 1, INT64_MIN},
    };
    for (const Case& c : cases) {
        At(doc, std::string("<storage_domain id='s'>") + c.body + "</storage_domain>", {"storage_domain"});
        // A new record for each row, so that a state or capacity from the row before cannot make a
        // check pass.
        KvmVmStoragePool pool;
        ASSERT_EQ(KvmUtil::ParseOvirtStorageDomains(doc, &pool), 0);
        EXPECT_EQ(pool.pool_state, c.state) << c.body;
        EXPECT_EQ(pool.capacity, c.capacity) << c.body;
    }
    At(doc, "<storage_domain><name>n</name></storage_domain>", {"storage_domain"});
    KvmVmStoragePool pool;
    EXPECT_EQ(KvmUtil::ParseOvirtStorageDomains(doc, &pool), 278);
    EXPECT_EQ(KvmUtil::ParseOvirtStorageDomains(doc, nullptr), 4);
}

TEST_F(OvirtXmlTest, NetworksTellVmTraffic) {
    ZvMarkup doc;
    At(doc, Fixture("v4_networks.xml"), {"networks"});
    doc.IntoElem();
    std::vector<bool> flags;
    std::vector<KvmPhysicalNetwork> networks;
    while (doc.FindElem("network")) {
        networks.emplace_back();
        // Starting from true means that the false expected for the second network must have been
        // written by the parser.
        bool vm_traffic = true;
        ASSERT_EQ(KvmUtil::ParseOvirtPhysicalNetwork(doc, &networks.back(), &vm_traffic), 0);
        flags.push_back(vm_traffic);
    }
    ASSERT_EQ(networks.size(), 2u);
    EXPECT_EQ(flags, (std::vector<bool>{true, false}));
    EXPECT_EQ(networks[0].uuid, "00000000-0000-0000-0000-000000000009");
    EXPECT_EQ(networks[0].name, "ovirtmgmt");
    EXPECT_EQ(networks[0].bridge_attr_name, "ovirtmgmt");
    // The STP setting is kept as the text "true" or "false", not as a flag, so it has to be
    // compared as a string.
    EXPECT_EQ(networks[0].bridge_attr_stp, "false");
    EXPECT_EQ(networks[1].bridge_attr_stp, "true");

    At(doc, "<network><name>n</name></network>", {"network"});
    KvmPhysicalNetwork network;
    bool flag = false;
    EXPECT_EQ(KvmUtil::ParseOvirtPhysicalNetwork(doc, &network, &flag), 278);
    EXPECT_NE(Log().Text().find("id attribute is not exist in network element"), std::string::npos);
    // The flag is a required output: a null pointer for it is refused with 4, before the missing
    // id could give 278.
    EXPECT_EQ(KvmUtil::ParseOvirtPhysicalNetwork(doc, &network, nullptr), 4);
}

TEST_F(OvirtXmlTest, ProfilesAndSnapshots) {
    const std::string answers = Fixture("v4_profiles.xml");
    ZvMarkup doc;
    At(doc, answers, {"answers", "vnic_profiles", "vnic_profile"});
    KvmOvirtVnicProfileInfo profile;
    ASSERT_EQ(KvmUtil::ParseOvirt4VnicProfileInfo(doc, &profile), 0);
    EXPECT_EQ(profile.id, "789");
    EXPECT_EQ(profile.network_id, "00000000-0000-0000-0000-000000000009");
    // An empty id is refused like a missing one, but with 279 here, where hosts, VMs, storage
    // domains and networks use 278.
    At(doc, "<vnic_profile id=''><network id='n'/></vnic_profile>", {"vnic_profile"});
    EXPECT_EQ(KvmUtil::ParseOvirt4VnicProfileInfo(doc, &profile), 279);
    EXPECT_NE(Log().Text().find("can't get id attribute in 'vnic_profile' element"), std::string::npos);

    // The CPU profile answer is the inner list of the fixture, as the engine sends it alone.
    const size_t from = answers.find("<cpu_profiles>");
    // The end position includes the closing tag, so the length to - from cuts out one whole,
    // well-formed element.
    const size_t to = answers.find("</cpu_profiles>") + std::string("</cpu_profiles>").size();
    std::string id;
    ASSERT_EQ(KvmUtil::ParseOvirtCpuProfileUuid(answers.substr(from, to - from), &id), 0);
    EXPECT_EQ(id, "0000001a-001a-001a-001a-00000000035e");
    // An empty profile list is a success that finds nothing: the call returns 0 and the caller's
    // id stays as it was. A caller that must have an id therefore has to check the string as well
    // as the code.
    struct Case {
        const char* text;
        int code;
    } cases[] = {{"<cpu_profiles/>", 0}, {"<cpu_profiles><x/>", 186}, {"<profiles/>", 279}, {"", 4}};
    for (const Case& c : cases) {
        std::string kept = "kept";
        EXPECT_EQ(KvmUtil::ParseOvirtCpuProfileUuid(c.text, &kept), c.code) << c.text;
        EXPECT_EQ(kept, "kept");
    }
    EXPECT_NE(Log().Text().find("find cpu_profiles, xml: <profiles/>"), std::string::npos);

    std::vector<std::string> snapshots;
    ASSERT_EQ(KvmUtil::ParseOvirtSnapshotUuidList(Fixture("v4_snapshots.xml"), &snapshots), 0);
    // An empty string takes up a place in the list, so its size may exceed the number of usable
    // ids.
    EXPECT_EQ(snapshots, (std::vector<std::string>{"457", ""}));
    // Both failing calls share this vector, and it must still be empty after the second.
    std::vector<std::string> none;
    EXPECT_EQ(KvmUtil::ParseOvirtSnapshotUuidList("<snapshot/>", &none), 279);
    EXPECT_EQ(KvmUtil::ParseOvirtSnapshotUuidList("<<", &none), 186);
    EXPECT_NE(Log().Text().find("the snapshots element is not exist in xml, xml: <snapshot/>"), std::string::npos);
    EXPECT_NE(Log().Text().find("parse snapshots xml error"), std::string::npos);
    EXPECT_TRUE(none.empty());
}

TEST_F(OvirtXmlTest, CodeTables) {
    // Names are matched whole and with case: "qcow2" and "RAW" give 0, the code for a name that is
    // not known.
    struct DiskCase {
        const char* text;
        int code;
    } disks[] = {{"cow", 1}, {"qcow", 1}, {"raw", 3}, {"qcow2", 0}, {"vmdk", 0}, {"RAW", 0}, {"", 0}};
    for (const DiskCase& c : disks) {
        EXPECT_EQ(KvmUtil::ParseOvirtDiskType(c.text), c.code) << c.text;
    }
    // The array index is the code. Codes 1 and 2 both turn into "cow", so reading and writing back
    // is not exact: "qcow" is read as 1 and comes back as "cow". Codes 0 and 4 have no name.
    const char* disk_names[] = {"", "cow", "cow", "raw", ""};
    for (int code = 0; code <= 4; ++code) {
        EXPECT_EQ(KvmUtil::ConvOvirtDiskType(code), disk_names[code]) << code;
    }
    // The back column is the name made from the code again. It is empty for glusterfs: 11 can be
    // read but not turned back into a name, so a caller must be ready for an empty result even
    // from a known type.
    struct StorageCase {
        const char* text;
        int code;
        const char* back;
    } storages[] = {{"localfs", 1, "localfs"}, {"iscsi", 2, "iscsi"}, {"fcp", 3, "fcp"},   {"nfs", 4, "nfs"},
                    {"posixfs", 6, "posixfs"}, {"glusterfs", 11, ""},   {"NFS", 0, ""},    {"cinder", 0, ""}};
    for (const StorageCase& c : storages) {
        EXPECT_EQ(KvmUtil::ParseOvirtStorageType(c.text), c.code) << c.text;
        EXPECT_EQ(KvmUtil::ConvOvirtStorageType(c.code), c.back) << c.text;
    }
    // Code 5 lies in the gap between nfs at 4 and posixfs at 6 and has no name.
    EXPECT_EQ(KvmUtil::ConvOvirtStorageType(5), "");
}

}  // namespace
