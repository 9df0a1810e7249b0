// The oVirt answer fixtures read by libgovirt, an independent client of the same API: names, ids
// and states must agree with what our readers take from them. The small C reader is built here
// against the installed library; without it (or a C compiler) the tests are skipped.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/zv_test_support.h"
#include "vm_kvm_ovirt_fixtures.h"
#include "zv_common/zv_markup.h"
#include "zv_module/vm/vm_kvm_util.h"

namespace {

// Every comparison here reads one fixture twice: once through the KvmUtil parsers, mostly on a
// ZvMarkup cursor that AtEntry has placed, and once by running a separate reader program whose
// output Govirt turns into a map. Both sides get the same fixture name and entry index, so a
// mismatch means they understood the same element differently. The program is built on the first
// call of Reader, and its path is shared by the tests of the process. SetUp asks for that path
// before each test body, so Govirt is not reached with an empty command.
const std::string kDir = ZV_SOURCE_DIR "/tests/zv_platform/zv_lib/src/zv_module/vm/";

zvtest::TempDir& BuildDir() {
    static zvtest::TempDir dir;
    return dir;
}

// The path of the built reader, empty when it cannot be built here.
const std::string& Reader() {
    // The static initializer runs once per process and keeps its result, an empty path included,
    // so a missing library or failed build is not tried again for each test.
    static const std::string path = [] {
        const std::string out = BuildDir().File("govirt_reader");
        zvtest::CommandResult flags = zvtest::RunArgv({"pkg-config", "--cflags", "--libs", "govirt-1.0"});
        if (flags.exit_code != 0 || !zvtest::HaveTool("cc")) {
            return std::string();
        }
        std::vector<std::string> argv = {"cc", "-o", out, kDir + "govirt_reader/govirt_reader.c"};
        // RunArgv takes one vector element per argument, so the single line printed by pkg-config
        // is split at white space: "-Ia -lb" becomes two arguments. They follow the source file
        // because a linker may drop a library named before the code that needs it.
        std::istringstream words(flags.out);
        for (std::string word; words >> word;) {
            argv.push_back(word);
        }
        zvtest::CommandResult built = zvtest::RunArgv(argv);
        // With the library and compiler present, a reader that does not compile is a failure and
        // not just a skip. EXPECT is used because ASSERT cannot return from a lambda that yields a
        // string. The test that triggers the build is marked failed; later ones see the cached
        // empty path and skip.
        EXPECT_EQ(built.exit_code, 0) << built.err;
        return built.exit_code == 0 ? out : std::string();
    }();
    return path;
}

// libgovirt's properties of entry index of a fixture.
std::map<std::string, std::string> Govirt(const std::string& type, const std::string& fixture, int index = 0) {
    zvtest::CommandResult r =
        zvtest::RunArgv({Reader(), type, ovirt_fixtures::Path(fixture), std::to_string(index)});
    // A failing run is reported but does not stop the caller, which then gets whatever was
    // printed. Callers look properties up with operator[], so a property that was not printed
    // compares as an empty string.
    EXPECT_EQ(r.exit_code, 0) << type << " " << fixture << ": " << r.err;
    std::map<std::string, std::string> props;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
        // The split is at the first '=', so a value may contain more of them: "description=a=b"
        // gives the key "description" and the value "a=b". Lines without '=' are dropped.
        const size_t eq = line.find('=');
        if (eq != std::string::npos) {
            props[line.substr(0, eq)] = line.substr(eq + 1);
        }
    }
    return props;
}

// Positions doc on entry index of the elements named tag (the root itself when it is one).
bool AtEntry(ZvMarkup& doc, const std::string& fixture, const std::string& tag, int index) {
    if (!doc.SetDoc(ovirt_fixtures::Fixture(fixture))) {
        return false;
    }
    doc.ResetPos();
    // At the top level this search can match just the root, so for a single-entry fixture the
    // index plays no part.
    if (doc.FindElem(tag)) {
        return true;
    }
    // Otherwise the root is a list: step onto it whatever its name, then inside, so that the
    // following searches run over its children.
    doc.FindElem();
    doc.IntoElem();
    // Each search goes on from the previous match, so index 0 takes one search and index 1 takes
    // two. A list with too few entries gives false.
    for (int i = 0; i <= index; ++i) {
        if (!doc.FindElem(tag)) {
            return false;
        }
    }
    return true;
}

class OvirtPeerTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (Reader().empty()) {
            GTEST_SKIP() << "libgovirt-dev not installed";
        }
    }
};

TEST_F(OvirtPeerTest, VmsAgree) {
    // Indexed by VmMachine's status: 1 is "down" and 2 is "up". Slot 0 just fills the gap, and the
    // status is asserted to be 1 or 2 before it is used as an index.
    const char* vm_states[] = {"", "down", "up"};
    for (const char* fixture : {"v4_vm.xml", "v3_vm.xml"}) {
        ZvMarkup doc;
        ASSERT_TRUE(AtEntry(doc, fixture, "vm", 0));
        VmMachine vm;
        std::string cluster, host;
        ASSERT_EQ(KvmUtil::ParseOvirtVm(doc, &vm, &cluster, &host), 0);
        std::map<std::string, std::string> peer = Govirt("vm", fixture);
        EXPECT_EQ(vm.id, peer["guid"]) << fixture;
        EXPECT_EQ(vm.name, peer["name"]) << fixture;
        ASSERT_TRUE(vm.status == 1 || vm.status == 2) << fixture;
        EXPECT_EQ(vm_states[vm.status], peer["state"]) << fixture;
        EXPECT_EQ(cluster, peer["cluster-id"]) << fixture;
        KvmVmConfig config;
        // ParseOvirtVm works on the vm that is already current, while ParseOvirtVmConf searches
        // forward for one itself. Without the rewind that search would start behind the element it
        // needs.
        doc.ResetPos();
        ASSERT_EQ(KvmUtil::ParseOvirtVmConf(doc, &config), 0);
        EXPECT_EQ(config.vm_name, peer["name"]);
        EXPECT_EQ(config.vm_desc, peer["description"]);
        EXPECT_EQ(config.cluster_uuid, peer["cluster-id"]);
    }
    // The running host; libgovirt also takes the older form's placement host, which we leave.
    ZvMarkup doc;
    ASSERT_TRUE(AtEntry(doc, "v4_vm.xml", "vm", 0));
    VmMachine vm;
    std::string cluster, host;
    ASSERT_EQ(KvmUtil::ParseOvirtVm(doc, &vm, &cluster, &host), 0);
    EXPECT_EQ(host, Govirt("vm", "v4_vm.xml")["host-id"]);
}

TEST_F(OvirtPeerTest, HostsClustersAndDataCentersAgree) {
    for (const char* fixture : {"v4_host.xml", "v3_host.xml"}) {
        ZvMarkup doc;
        ASSERT_TRUE(AtEntry(doc, fixture, "host", 0));
        VmHost host;
        std::string cluster, spm;
        // spm has to be passed as an output, but no peer property is compared with it.
        ASSERT_EQ(KvmUtil::ParseOvirtHost(doc, &host, &cluster, &spm), 0);
        std::map<std::string, std::string> peer = Govirt("host", fixture);
        EXPECT_EQ(host.id, peer["guid"]);
        EXPECT_EQ(host.name, peer["name"]);
        EXPECT_EQ(cluster, peer["cluster-id"]);
    }
    std::vector<KvmOvirtClusterInfo> clusters;
    ASSERT_EQ(KvmUtil::ParseClusterListXml(ovirt_fixtures::Fixture("v4_clusters.xml"), &clusters), 0);
    // The position in our vector is also the entry index given to the reader, so the list parser
    // has to keep document order for the pairs to match.
    for (size_t i = 0; i < clusters.size(); ++i) {
        std::map<std::string, std::string> peer = Govirt("cluster", "v4_clusters.xml", static_cast<int>(i));
        EXPECT_EQ(clusters[i].id, peer["guid"]);
        EXPECT_EQ(clusters[i].name, peer["name"]);
        EXPECT_EQ(clusters[i].description, peer["description"]);
        EXPECT_EQ(clusters[i].data_center_id, peer["data-center-id"]);
    }
    std::vector<KvmOvirtDataCenterInfo> centers;
    ASSERT_EQ(
        KvmUtil::ParseDataCentersListXml(ovirt_fixtures::Fixture("v3_data_centers.xml"), &centers), 0);
    for (size_t i = 0; i < centers.size(); ++i) {
        std::map<std::string, std::string> peer = Govirt("data_center", "v3_data_centers.xml", static_cast<int>(i));
        EXPECT_EQ(centers[i].id, peer["guid"]);
        EXPECT_EQ(centers[i].name, peer["name"]);
        EXPECT_EQ(centers[i].description, peer["description"]);
    }
}

TEST_F(OvirtPeerTest, StorageDomainsAndDisksAgree) {
    for (int i = 0; i < 2; ++i) {
        ZvMarkup doc;
        ASSERT_TRUE(AtEntry(doc, "v4_storage_domains.xml", "storage_domain", i));
        KvmVmStoragePool pool;
        ASSERT_EQ(KvmUtil::ParseOvirtStorageDomains(doc, &pool), 0);
        std::map<std::string, std::string> peer = Govirt("storage_domain", "v4_storage_domains.xml", i);
        EXPECT_EQ(pool.pool_uuid, peer["guid"]);
        EXPECT_EQ(pool.pool_name, peer["name"]);
        // Peer values are text, so our numbers are written out in decimal before comparing. Our
        // allocation is the counterpart of the property libgovirt calls "used".
        EXPECT_EQ(std::to_string(pool.available), peer["available"]);
        EXPECT_EQ(std::to_string(pool.allocation), peer["used"]);
        EXPECT_EQ(pool.domain_type, peer["type"]);
        // pool_type is held in our own form and has to be converted back to the API's word, while
        // domain_type is compared as it stands.
        EXPECT_EQ(KvmUtil::ConvOvirtStorageType(pool.pool_type), peer["storage-type"]);
        // This compares two truth values: pool_state must be 1 exactly when the peer says
        // "active". Other states are not told apart.
        EXPECT_EQ(pool.pool_state == 1, peer["state"] == "active") << peer["state"];
    }
    ZvMarkup doc;
    ASSERT_TRUE(AtEntry(doc, "v4_disk.xml", "disk", 0));
    KvmVmDisk disk;
    ASSERT_EQ(KvmUtil::ParseOvirt4Disk(doc, &disk), 0);
    EXPECT_EQ(disk.disk_name, Govirt("disk", "v4_disk.xml")["name"]);

    // The same ZvMarkup is loaded with another fixture here, which replaces the version 4 disk and
    // its position.
    ASSERT_TRUE(AtEntry(doc, "v3_disks.xml", "disk", 0));
    KvmVmDisk older;
    bool active = false;
    ASSERT_EQ(KvmUtil::ParseOvirtDisk(doc, &older, &active), 0);
    std::map<std::string, std::string> peer = Govirt("disk", "v3_disks.xml");
    // The older form's reading puts the disk's own id in target_attr_dev, so that is the field to
    // match with the guid.
    EXPECT_EQ(older.target_attr_dev, peer["guid"]);
    EXPECT_EQ(older.disk_name, peer["name"]);
}

}  // namespace
