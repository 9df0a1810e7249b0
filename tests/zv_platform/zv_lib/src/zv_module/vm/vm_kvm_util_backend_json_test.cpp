// The back-end connection JSON: writer, strict reader and the key lookup.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zv_module/vm/vm_kvm_util.h"

namespace {

// Expected writer output, compared byte for byte: members in alphabetical order, is_nova as the
// number 1, an empty list as null, no spaces and one closing line break. The Cinder object has no
// ceph_username, unlike the Nova one.
const char kNovaOnly[] =
    "{\"cinder_backend_info\":{\"backend_name\":\"\",\"ceph_config\":\"\",\"ceph_fsid\":\"\",\"ceph_keyring\":\"\","
    "\"key_value_list\":null,\"volume_backend_name\":\"\",\"volume_driver\":\"\"},\"is_nova\":1,"
    "\"nova_backend_info\":{\"backend_name\":\"\",\"ceph_config\":\"\",\"ceph_fsid\":\"\",\"ceph_keyring\":\"\","
    "\"ceph_username\":\"\",\"images_type\":\"rbd\",\"key_value_list\":[{\"key\":\"images_type\",\"value\":\"rbd\"}]}}"
    "\n";

// Gives the Nova and Cinder halves different values, such as fsid 1234 against 5678, so that a
// field written to or read from the wrong half shows. is_nova is false here; a test that needs the
// other case sets it afterwards.
KvmVmDisk FilledDisk() {
    KvmVmDisk disk;
    disk.is_nova = false;
    KvmVmNovaBackendItem& nova = disk.nova_backend_info;
    nova.images_type = "rbd";
    nova.key_value_list = {{"images_rbd_pool", "vms"}, {"images_type", "rbd"}};
    // The line breaks and the tab in these texts have to be escaped by the writer, because the
    // round-trip test allows a single raw line break, at the very end.
    nova.ceph_config = "[global]\nfsid = 1234\nmon host = 10.0.0.1\n";
    nova.ceph_keyring = "[client.nova]\n\tkey = AQBx==\n";
    nova.ceph_fsid = "1234";
    nova.ceph_username = "nova";
    nova.backend_name = "libvirt";
    KvmVmCinderBackendItem& cinder = disk.cinder_backend_info;
    cinder.backend_name = "ceph";
    cinder.volume_driver = "cinder.volume.drivers.rbd.RBDDriver";
    cinder.volume_backend_name = "ceph-ssd";
    // A quote inside a key, a two-byte UTF-8 character, a backslash and a slash put names as well
    // as values through the escaping.
    cinder.key_value_list = {{"rbd_user", "cinder"}, {"rbd_pool", "volumes"}, {"quote\"d", "\xc3\xa9 \\ /"}};
    cinder.ceph_config = "[global]\nfsid = 5678\n";
    cinder.ceph_keyring = "[client.cinder]\nkey = AQBy==\n";
    cinder.ceph_fsid = "5678";
    return disk;
}

// Order counts: entries are compared index by index. The size assertion comes first because a
// shorter second list would be read past its end; it leaves only this helper, and the caller goes
// on with its other fields.
void ExpectSameList(const std::vector<KvmVmKeyValueItem>& a, const std::vector<KvmVmKeyValueItem>& b) {
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); ++i) {
        EXPECT_EQ(a[i].key, b[i].key);
        EXPECT_EQ(a[i].value, b[i].value);
    }
}

// Compares a parsed record with the disk it was written from, field by field. A field added to
// either back end needs a line here, or the round trip will not notice its loss.
void ExpectSameBackend(const KvmBackendConnInfo& info, const KvmVmDisk& disk) {
    EXPECT_EQ(info.is_nova, disk.is_nova);
    const KvmVmNovaBackendItem& n = info.nova_backend_info;
    const KvmVmNovaBackendItem& dn = disk.nova_backend_info;
    EXPECT_EQ(n.images_type, dn.images_type);
    ExpectSameList(n.key_value_list, dn.key_value_list);
    EXPECT_EQ(n.ceph_config, dn.ceph_config);
    EXPECT_EQ(n.ceph_keyring, dn.ceph_keyring);
    EXPECT_EQ(n.ceph_fsid, dn.ceph_fsid);
    EXPECT_EQ(n.ceph_username, dn.ceph_username);
    EXPECT_EQ(n.backend_name, dn.backend_name);
    const KvmVmCinderBackendItem& c = info.cinder_backend_info;
    const KvmVmCinderBackendItem& dc = disk.cinder_backend_info;
    EXPECT_EQ(c.backend_name, dc.backend_name);
    EXPECT_EQ(c.volume_driver, dc.volume_driver);
    EXPECT_EQ(c.volume_backend_name, dc.volume_backend_name);
    ExpectSameList(c.key_value_list, dc.key_value_list);
    EXPECT_EQ(c.ceph_config, dc.ceph_config);
    EXPECT_EQ(c.ceph_keyring, dc.ceph_keyring);
    EXPECT_EQ(c.ceph_fsid, dc.ceph_fsid);
}

// Sends an empty disk, a full one and the full one with is_nova set through the writer and back
// through the reader.
TEST(KvmBackendJson, WrittenDocumentsReadBack) {
    KvmVmDisk empty;
    KvmVmDisk filled = FilledDisk();
    KvmVmDisk nova = FilledDisk();
    nova.is_nova = true;
    for (const KvmVmDisk* disk : {&empty, &filled, &nova}) {
        // Starts with text in it, so a writer that appended instead of replacing would fail to
        // parse.
        std::string text = "old content";
        ASSERT_EQ(KvmUtil::CreateBackendConnParamsJsonString(*disk, &text), 0);
        ASSERT_FALSE(text.empty());
        EXPECT_EQ(text.back(), '\n');
        // The first line break found must be the last character, which fails if one inside a Ceph
        // text went out raw.
        EXPECT_EQ(text.find('\n'), text.size() - 1) << "one line";
        // A new record for each round is needed, because the reader appends to lists and would
        // otherwise pile up entries of earlier disks.
        KvmBackendConnInfo info;
        ASSERT_EQ(KvmUtil::ParseBackendConnParamsJsongString(text, &info), 0) << text;
        ExpectSameBackend(info, *disk);
    }
}

TEST(KvmBackendJson, NovaOnlyDocumentIsExact) {
    KvmVmDisk disk;
    disk.is_nova = true;
    disk.nova_backend_info.images_type = "rbd";
    disk.nova_backend_info.key_value_list = {{"images_type", "rbd"}};
    std::string text;
    ASSERT_EQ(KvmUtil::CreateBackendConnParamsJsonString(disk, &text), 0);
    EXPECT_EQ(text, kNovaOnly);
}

// A document with the top level given whole and the two objects and their lists replaceable.
std::string Doc(const std::string& is_nova, const std::string& nova_list = "[{\"key\":\"k1\",\"value\":\"v1\"}]",
                const std::string& cinder = "") {
    // The arguments are pasted in as raw JSON, so 1 passed as is_nova becomes a number, while the
    // same digit with escaped quotes becomes a JSON string.
    std::string nova = "{\"images_type\":\"rbd\",\"key_value_list\":" + nova_list +
                       ",\"ceph_config\":\"conf\",\"ceph_keyring\":\"ring\",\"ceph_fsid\":\"fs\","
                       "\"ceph_username\":\"nova\",\"backend_name\":\"libvirt\"}";
    // An empty argument stands for a complete object whose fsid is "f". Other text is used as the
    // member's value, which is how the null, array and scalar cases come about.
    std::string cinder_object = cinder.empty() ? "{\"backend_name\":\"b\",\"volume_driver\":\"d\","
                                                 "\"volume_backend_name\":\"vb\",\"key_value_list\":null,"
                                                 "\"ceph_config\":\"c\",\"ceph_keyring\":\"r\",\"ceph_fsid\":\"f\"}"
                                               : cinder;
    std::string doc = "{";
    // An empty argument drops the member entirely, which is not the same case as a JSON null or an
    // empty string.
    if (!is_nova.empty()) {
        doc += "\"is_nova\":" + is_nova + ",";
    }
    doc += "\"nova_backend_info\":" + nova;
    // The word "absent" is a marker that leaves the member out; it never reaches the document.
    if (cinder != "absent") {
        doc += ",\"cinder_backend_info\":" + cinder_object;
    }
    return doc + "}";
}

TEST(KvmBackendJson, ReaderCases) {
    // The cases pin four failure codes: 4 for empty text, 25 for text the parser rejects,
    // including nesting 5000 levels deep, 28 where a required value is missing or an object is
    // null, and 119 where a value is of the wrong kind. A null, scalar or empty list is no failure
    // and reads as no entries.
    struct Case {
        const char* what;
        std::string text;
        int ret;
        // Only a value that reads as the number 1 gives true: 1, "1", " 1" and "01" do. 2, true
        // and "true" give false without an error.
        bool is_nova;
        // Entries read before a bad one stay: a good element followed by one without a value
        // returns 28 with one entry kept.
        size_t nova_entries;     // entries in the Nova list afterwards
        // Empty whenever the Nova list fails, since the reader takes the list before this field.
        // It is "fs" in the failing Cinder cases, because Nova is finished by then.
        std::string fsid;        // the Nova fsid afterwards
        // Stays empty in the case without a Cinder list although the document holds "f", as the
        // failure at the list ends the reading first.
        std::string cinder_fsid; // the Cinder fsid afterwards
    };
    const std::vector<Case> cases = {
        {"empty text", "", 4, false, 0, "", ""},
        {"not JSON", "{\"is_nova\":", 25, false, 0, "", ""},
        {"no JSON at all", "hello", 25, false, 0, "", ""},
        {"empty object", "{}", 28, false, 0, "", ""},
        {"null root", "null", 28, false, 0, "", ""},
        {"array root", "[1,2]", 119, false, 0, "", ""},
        {"string root", "\"text\"", 119, false, 0, "", ""},
        {"complete", Doc("1"), 0, true, 1, "fs", "f"},
        {"is_nova text 1", Doc("\"1\""), 0, true, 1, "fs", "f"},
        {"is_nova blank 1", Doc("\" 1\""), 0, true, 1, "fs", "f"},
        {"is_nova 01", Doc("\"01\""), 0, true, 1, "fs", "f"},
        {"is_nova 0", Doc("0"), 0, false, 1, "fs", "f"},
        {"is_nova empty", Doc("\"\""), 0, false, 1, "fs", "f"},
        {"is_nova null", Doc("null"), 0, false, 1, "fs", "f"},
        {"is_nova text true", Doc("\"true\""), 0, false, 1, "fs", "f"},
        {"is_nova true", Doc("true"), 0, false, 1, "fs", "f"},
        {"is_nova 2", Doc("2"), 0, false, 1, "fs", "f"},
        {"is_nova missing", Doc(""), 28, false, 0, "", ""},
        {"is_nova object", Doc("{}"), 119, false, 0, "", ""},
        {"is_nova array", Doc("[1]"), 119, false, 0, "", ""},
        {"null list", Doc("1", "null"), 0, true, 0, "fs", "f"},
        {"empty array list", Doc("1", "[]"), 0, true, 0, "fs", "f"},
        {"scalar list", Doc("1", "7"), 0, true, 0, "fs", "f"},
        {"empty object list", Doc("1", "{}"), 0, true, 0, "fs", "f"},
        {"object list", Doc("1", "{\"key\":\"k\",\"value\":\"v\"}"), 119, true, 0, "", ""},
        {"element without value", Doc("1", "[{\"key\":\"a\",\"value\":\"1\"},{\"key\":\"b\"}]"), 28, true, 1, "", ""},
        {"null element", Doc("1", "[null]"), 28, true, 0, "", ""},
        {"scalar element", Doc("1", "[{\"key\":\"a\",\"value\":\"1\"},3]"), 119, true, 1, "", ""},
        {"array element", Doc("1", "[[\"k\",\"v\"]]"), 119, true, 0, "", ""},
        {"object value", Doc("1", "[{\"key\":\"a\",\"value\":{}}]"), 119, true, 0, "", ""},
        {"numbers as text", Doc("1", "[{\"key\":1.5,\"value\":false}]"), 0, true, 1, "fs", "f"},
        {"cinder missing", Doc("1", "[]", "absent"), 28, true, 0, "fs", ""},
        {"cinder array", Doc("1", "[]", "[]"), 119, true, 0, "fs", ""},
        {"cinder null", Doc("1", "[]", "null"), 28, true, 0, "fs", ""},
        {"cinder scalar", Doc("1", "[]", "5"), 119, true, 0, "fs", ""},
        {"cinder without list",
         Doc("1", "[]",
             "{\"backend_name\":\"b\",\"volume_driver\":\"d\",\"volume_backend_name\":\"vb\",\"ceph_config\":\"c\","
             "\"ceph_keyring\":\"r\",\"ceph_fsid\":\"f\"}"),
         28, true, 0, "fs", ""},
        {"nova member object", "{\"is_nova\":1,\"nova_backend_info\":{\"images_type\":{}}}", 119, true, 0, "", ""},
        {"deep nesting", std::string(5000, '[') + std::string(5000, ']'), 25, false, 0, "", ""},
    };
    for (const Case& c : cases) {
        // Made anew for each case, so whatever is found after a failure was left by that case
        // alone.
        KvmBackendConnInfo info;
        EXPECT_EQ(KvmUtil::ParseBackendConnParamsJsongString(c.text, &info), c.ret) << c.what;
        EXPECT_EQ(info.is_nova, c.is_nova) << c.what;
        EXPECT_EQ(info.nova_backend_info.key_value_list.size(), c.nova_entries) << c.what;
        EXPECT_EQ(info.nova_backend_info.ceph_fsid, c.fsid) << c.what;
        EXPECT_EQ(info.cinder_backend_info.ceph_fsid, c.cinder_fsid) << c.what;
    }
    // A missing destination gives the same code as empty text, even though the document is
    // complete.
    EXPECT_EQ(KvmUtil::ParseBackendConnParamsJsongString(Doc("1"), nullptr), 4);
}

// A failed read is not rolled back. Here the Cinder object is missing, so the call returns 28 with
// the whole Nova half already filled in; a caller must go by the return code and not by whether
// fields are set.
TEST(KvmBackendJson, ReadingKeepsWhatCameBeforeAFailure) {
    KvmBackendConnInfo info;
    ASSERT_EQ(KvmUtil::ParseBackendConnParamsJsongString(Doc("1", "[]", "absent"), &info), 28);
    EXPECT_TRUE(info.is_nova);
    EXPECT_EQ(info.nova_backend_info.images_type, "rbd");
    EXPECT_EQ(info.nova_backend_info.ceph_config, "conf");
    EXPECT_EQ(info.nova_backend_info.ceph_keyring, "ring");
    EXPECT_EQ(info.nova_backend_info.ceph_username, "nova");
    EXPECT_EQ(info.nova_backend_info.backend_name, "libvirt");

    // Lists are appended to; the entries already there stay in front.
    KvmBackendConnInfo filled;
    filled.nova_backend_info.key_value_list = {{"old", "1"}};
    // The reader does not clear the record first: one old entry plus one read gives two. Reusing a
    // record therefore mixes the entries of both documents.
    ASSERT_EQ(KvmUtil::ParseBackendConnParamsJsongString(Doc("1"), &filled), 0);
    ASSERT_EQ(filled.nova_backend_info.key_value_list.size(), 2u);
    EXPECT_EQ(filled.nova_backend_info.key_value_list[0].key, "old");
    EXPECT_EQ(filled.nova_backend_info.key_value_list[1].key, "k1");
    EXPECT_EQ(filled.nova_backend_info.key_value_list[1].value, "v1");
}

// The lookup compares keys exactly and returns the first match, so "rbd_user" gives "first" and
// never "second", and the upper-case key is a separate one. A miss returns 1.
TEST(KvmBackendJson, KeyLookup) {
    const std::vector<KvmVmKeyValueItem> list = {{"rbd_user", "first"}, {"RBD_USER", "case"}, {"rbd_user", "second"}};
    std::string value = "unchanged";
    EXPECT_EQ(KvmUtil::GetKvmValueByKey(list, "rbd_user", &value), 0);
    EXPECT_EQ(value, "first");
    EXPECT_EQ(KvmUtil::GetKvmValueByKey(list, "RBD_USER", &value), 0);
    EXPECT_EQ(value, "case");
    // Set back so that the loop can tell that a miss leaves the output alone.
    value = "unchanged";
    for (const char* missing : {"rbd_user ", "rbd", ""}) {
        EXPECT_EQ(KvmUtil::GetKvmValueByKey(list, missing, &value), 1) << missing;
        EXPECT_EQ(value, "unchanged");
    }
    EXPECT_EQ(KvmUtil::GetKvmValueByKey({}, "rbd_user", &value), 1);
}

}  // namespace
