// Snapshot documents, checked by libvirt's schema and (internal ones) by its test driver.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/zv_test_log.h"
#include "support/zv_test_support.h"
#include "zv_common/zv_markup.h"
#include "zv_module/vm/vm_kvm_util.h"

namespace {

// The path is put together by joining adjacent string literals, so ZV_SOURCE_DIR has to be defined
// as a quoted string.
const char kRichFixture[] = ZV_SOURCE_DIR "/tests/zv_platform/zv_lib/src/zv_module/vm/fixtures/domain_rich.xml";

zvtest::LogFolder& Log() {
    static zvtest::LogFolder log("snapshot_xml_test");
    return log;
}

// Each pair is the target device name and then the disk path; disks keep the order given, which
// the tests compare by position.
KvmVmConfig Vm(const std::string& snapshot, const std::vector<std::pair<std::string, std::string>>& disks) {
    KvmVmConfig vm;
    vm.snapshot_name = snapshot;
    for (const auto& d : disks) {
        KvmVmDisk disk;
        disk.target_attr_dev = d.first;
        disk.disk_path = d.second;
        vm.disk_list.push_back(disk);
    }
    return vm;
}

// (name, snapshot, file) of every disk element.
std::vector<std::vector<std::string>> Disks(const std::string& doc) {
    ZvMarkup xml;
    std::vector<std::vector<std::string>> out;
    // The conditions run from left to right, and each step moves the document one place further,
    // so their order is the path down to the disks. A document that fails on the way gives the
    // same empty result as one without disks.
    if (!xml.SetDoc(doc) || !xml.FindElem("domainsnapshot") || !xml.IntoElem() || !xml.FindElem("disks") ||
        !xml.IntoElem()) {
        return out;
    }
    while (xml.FindElem("disk")) {
        std::vector<std::string> row = {xml.GetAttrib("name"), xml.GetAttrib("snapshot"), ""};
        // Stepping out belongs only to a successful step in. A disk without children is not
        // entered, and stepping out regardless would lift the search out of the disks element.
        if (xml.IntoElem()) {
            if (xml.FindElem("source")) {
                row[2] = xml.GetAttrib("file");
            }
            xml.OutOfElem();
        }
        out.push_back(row);
    }
    return out;
}

bool Validates(const std::string& doc, const char* schema) {
    zvtest::TempDir dir;
    zvtest::WriteFile(dir.File("doc.xml"), doc);
    zvtest::CommandResult r = zvtest::RunArgv({"virt-xml-validate", dir.File("doc.xml"), schema});
    // This check records the failure itself, so callers may ignore the returned value and the test
    // still fails.
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err << doc;
    return r.exit_code == 0;
}

class KvmSnapshotXml : public ::testing::Test {
protected:
    void SetUp() override {
        Log();
        // virt-xml-validate is a script that runs xmllint, so both tools are needed. Without them
        // the schema checks are left out and the other checks still run.
        have_validator_ = zvtest::HaveTool("virt-xml-validate") && zvtest::HaveTool("xmllint");
    }
    bool have_validator_ = false;
};

TEST_F(KvmSnapshotXml, InternalDocumentIsTakenByTheTestDriver) {
    // The name holds markup characters, so reading it back unchanged shows that it was escaped
    // when written.
    KvmVmConfig vm = Vm("s1 <&>", {{"vda", "/images/a.qcow2"}, {"vdb", "/images/b.qcow2"}});
    std::string doc = "old";
    ASSERT_EQ(KvmUtil::CreateInternalSnapshotXml(vm, "", &doc), 0);
    EXPECT_EQ(Disks(doc), (std::vector<std::vector<std::string>>{{"vda", "internal", ""}, {"vdb", "internal", ""}}));
    ZvMarkup xml;
    ASSERT_TRUE(xml.SetDoc(doc));
    xml.FindElem("domainsnapshot");
    xml.IntoElem();
    ASSERT_TRUE(xml.FindElem("name"));
    EXPECT_EQ(xml.GetData(), "s1 <&>");
    ASSERT_TRUE(xml.FindElem("description"));  // empty, but there
    EXPECT_EQ(xml.GetData(), "");
    if (have_validator_) {
        Validates(doc, "domainsnapshot");
    }

    // The skip comes after the checks that need no tool, so those have already run on a machine
    // without virsh.
    if (!zvtest::HaveTool("virsh")) {
        GTEST_SKIP() << "virsh (libvirt-clients) is not installed";
    }
    // The rich test domain's disk targets, snapshotted by the test driver.
    KvmVmConfig rich = Vm("snap-one", {{"vda", ""}, {"vdb", ""}, {"vdc", ""}});
    ASSERT_EQ(KvmUtil::CreateInternalSnapshotXml(rich, "first one", &doc), 0);
    zvtest::TempDir dir;
    zvtest::WriteFile(dir.File("snap.xml"), doc);
    // All the commands go into one virsh call because the test driver keeps its domains in memory:
    // the domain defined here would be gone in a second run.
    zvtest::CommandResult r = zvtest::RunArgv(
        {"virsh", "-c", "test:///default",
         std::string("define ") + kRichFixture + "; snapshot-create rich " + dir.File("snap.xml") +
             "; snapshot-list rich --name; snapshot-dumpxml rich snap-one"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("Domain snapshot snap-one created"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("<description>first one</description>"), std::string::npos) << r.out;
}

TEST_F(KvmSnapshotXml, ExternalOverlayPaths) {
    const std::string bk = "bk_" + std::string(36, 'x');
    // In the plain case the overlay is the directory, a slash, the snapshot name, an underscore
    // and the file name. A bare file name gets "." as its directory, and a doubled slash before
    // the name becomes one. A name of "bk_" plus 36 characters is replaced whole: with s1 it
    // becomes s1.qcow2, or s1 if it had no extension. The short "bk_" name is replaced too but
    // loses its extension.
    struct Case {
        std::string disk_path;
        std::string overlay;
    };
    const std::vector<Case> cases = {
        {"/var/lib/libvirt/images/web01.qcow2", "/var/lib/libvirt/images/s1_web01.qcow2"},
        {"web01.qcow2", "./s1_web01.qcow2"},
        {"/images//web01.qcow2", "/images/s1_web01.qcow2"},
        {"/web01.qcow2", "//s1_web01.qcow2"},
        {"/images/" + bk + ".qcow2", "/images/s1.qcow2"},
        {"/images/bk_short.qcow2", "/images/s1"},
        {"/images/" + bk, "/images/s1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.disk_path);
        std::string doc;
        ASSERT_EQ(KvmUtil::CreateExternalSnapshotXml(Vm("s1", {{"vda", c.disk_path}}), "d", &doc), 0);
        std::vector<std::vector<std::string>> disks = Disks(doc);
        ASSERT_EQ(disks.size(), 1u);
        EXPECT_EQ(disks[0][0], "vda");
        EXPECT_EQ(disks[0][1], "external");
        EXPECT_EQ(disks[0][2], c.overlay);
    }
    std::string doc;
    ASSERT_EQ(KvmUtil::CreateExternalSnapshotXml(
                  Vm("snap1", {{"vda", "/images/a.qcow2"}, {"vdb", "/dev/vg0/lv-b"}}), "two disks", &doc),
              0);
    // The second disk is a device path; it is split at the last slash just like a file, and its
    // overlay lands beside it.
    EXPECT_EQ(Disks(doc), (std::vector<std::vector<std::string>>{{"vda", "external", "/images/snap1_a.qcow2"},
                                                                  {"vdb", "external", "/dev/vg0/snap1_lv-b"}}));
    if (have_validator_) {
        Validates(doc, "domainsnapshot");
    }
}

TEST_F(KvmSnapshotXml, ExternalRefusals) {
    const std::string bk = "bk_" + std::string(36, 'x');
    // The snapshot name becomes part of a file name, so an empty name, dots alone, a slash or a
    // NUL are refused. The NUL row passes the length 3, since the string would otherwise end after
    // "s". In the last row two different long "bk_" names both shrink to /i/s1.qcow2, and two
    // disks must not write to one overlay.
    struct Case {
        const char* what;
        KvmVmConfig vm;
    };
    const std::vector<Case> cases = {
        {"no disks", Vm("s1", {})},
        {"empty name", Vm("", {{"vda", "/i/a"}})},
        {"dot", Vm(".", {{"vda", "/i/a"}})},
        {"dot dot", Vm("..", {{"vda", "/i/a"}})},
        {"slash", Vm("../../etc/cron.d/x", {{"vda", "/i/a"}})},
        {"nul", Vm(std::string("s\0x", 3), {{"vda", "/i/a"}})},
        {"long path", Vm("s1", {{"vda", "/" + std::string(4095, 'p')}})},
        {"shared overlay", Vm("s1", {{"vda", "/i/" + bk + ".qcow2"}, {"vdb", "/i/bk_" + std::string(36, 'y') + ".qcow2"}})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A refusal must leave the caller's document as it was, not cleared or half written.
        std::string doc = "untouched";
        EXPECT_EQ(KvmUtil::CreateExternalSnapshotXml(c.vm, "d", &doc), 4);
        EXPECT_EQ(doc, "untouched");
    }
    // Just below the limit is fine.
    std::string doc;
    // A slash plus 4094 characters makes a path of 4095, which is accepted; the table's path of
    // 4096 is one too long.
    EXPECT_EQ(KvmUtil::CreateExternalSnapshotXml(Vm("s1", {{"vda", "/" + std::string(4094, 'p')}}), "d", &doc), 0);
    EXPECT_EQ(KvmUtil::CreateExternalSnapshotXml(Vm("s1", {{"vda", "/i/a"}}), "d", nullptr), 4);
    // The internal form needs at least one disk too, although it uses no disk path.
    EXPECT_EQ(KvmUtil::CreateInternalSnapshotXml(Vm("s1", {}), "d", &doc), 4);
    EXPECT_NE(Log().Text().find("two disks would share one overlay, path: /i/s1.qcow2"), std::string::npos);
}

}  // namespace
