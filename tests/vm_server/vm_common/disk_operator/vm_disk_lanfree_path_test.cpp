/*
 * Checks how a text is cut at a separator and how a disk path is moved below a root, each from a
 * table of cases. The cutter returns one side and hands over the other through an optional output.
 * In the path cases, the root goes before the part after the last slash when the storage is
 * VM_STORAGE_NETFS, the root is not empty and the path does not exist. One path function writes an
 * output string, the other changes the open parameters in place.
 */
#include "disk_operator/vm_disk_lanfree_path.h"

#include <gtest/gtest.h>

#include "support/zv_test_support.h"

namespace {

TEST(LanfreePath, TextCutsAtTheFirstOrLastSeparator) {
    struct Case {
        std::string text, sep;
        bool take_left, first, whole_if_absent;
        std::string want, other;
    } cases[] = {
        {"/mnt/pve/nfs/images/100/vm-100-disk-0.qcow2", "/", false, false, true, "vm-100-disk-0.qcow2",
         "/mnt/pve/nfs/images/100"},
        {"a/b/c", "/", true, true, false, "a", "b/c"},
        {"a/b/c", "/", true, false, false, "a/b", "c"},
        {"a/b/c", "/", false, true, false, "b/c", "a"},
        // cluster names from configuration file names
        {"ceph_cluster_a.conf", "_", false, false, false, "a.conf", "ceph_cluster"},
        {"a.conf", ".conf", true, false, false, "a", ""},
        {"ceph.conf", "_", false, false, false, "", "untouched"},
        {"disk.qcow2", "/", false, false, true, "disk.qcow2", "untouched"},
        {"", "/", false, false, true, "", "untouched"},
        {"a/b", "", false, false, false, "a/b", "untouched"},
        {"a::b::c", "::", false, false, false, "c", "a::b"},
    };
    for (const Case& c : cases) {
        // The marker tells an output left alone from one written empty: cutting "a.conf" at
        // ".conf" hands over "", while an absent separator leaves "untouched".
        std::string other = "untouched";
        EXPECT_EQ(c.want, VmGetSubStr(c.text, c.sep, c.take_left, c.first, c.whole_if_absent, &other))
            << c.text << " " << c.sep;
        EXPECT_EQ(c.other, other) << c.text << " " << c.sep;
    }
    EXPECT_EQ("c", VmGetSubStr("a/b/c", "/", false, false, false, nullptr));
}

TEST(LanfreePath, OnlyMissingPathsOnNetworkStorageMoveUnderTheRoot) {
    zvtest::TempDir dir;
    const std::string here = dir.File("disk.qcow2");
    ASSERT_TRUE(zvtest::WriteFile(here, "x"));
    const std::string missing = "/no/such/dir/vm-1-disk-0.qcow2";
    struct Case {
        int32_t storage_type;
        std::string root, path, want;
    } cases[] = {
        {VM_STORAGE_NETFS, "/lanfree/", missing, "/lanfree/vm-1-disk-0.qcow2"},
        {VM_STORAGE_NETFS, "/lanfree", missing, "/lanfreevm-1-disk-0.qcow2"},  // no separator added
        {VM_STORAGE_NETFS, "/lanfree/", "bare-name", "/lanfree/bare-name"},
        {VM_STORAGE_NETFS, "/lanfree/", here, here},
        {VM_STORAGE_NETFS, "", missing, missing},
        {VM_STORAGE_DIR, "/lanfree/", missing, missing},
        {VM_STORAGE_RBD, "/lanfree/", missing, missing},
    };
    for (const Case& c : cases) {
        // Built anew for each case, because VmUseLanfreePath below rewrites disk_identity.
        VmDiskDriverOpenParams params;
        params.storage_type = c.storage_type;
        params.extra_storage_json = c.root;
        std::string out;
        ASSERT_EQ(0, VmLanfreePathOf(params, c.path, &out)) << c.path;
        EXPECT_EQ(c.want, out) << c.storage_type << " " << c.root << " " << c.path;

        params.disk_identity = c.path;
        ASSERT_EQ(0, VmUseLanfreePath(&params, "test"));
        EXPECT_EQ(c.want, params.disk_identity);
    }
    // These parameters keep their defaults, so disk_identity is empty and the in-place form
    // refuses it with 4, as the other form does an empty path.
    VmDiskDriverOpenParams params;
    std::string out;
    EXPECT_EQ(4, VmLanfreePathOf(params, "", &out));
    EXPECT_EQ(4, VmLanfreePathOf(params, "/x", nullptr));
    EXPECT_EQ(4, VmUseLanfreePath(&params, "test"));
}

}  // namespace
