/*
 * Table-driven checks of two guards, on ids and on bitmap copy paths, and of the record path built
 * from ids. An id becomes part of a file name, so anything that could leave the folder is refused,
 * and a bitmap copy path must name an entry directly inside the volume folder.
 */
#include "zv_storage/dsware_mount_info_record.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>


namespace {

TEST(DswareMountInfoRecord, IdsThatMayNameAFile) {
    // A double dot is refused even inside a name, as in "a..b", while a single leading dot passes.
    // The explicit length 5 keeps the NUL and the "x" after it in the string.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"task-1", true}, {"vm-01-02", true}, {"a.b", true},  {"", false},   {"..", false},
        {"a..b", false},  {"a/b", false},     {"/", false},   {"x/..", false}, {".hidden", true},
        {std::string("bm1\0x", 5), false}, {std::string(1, '\0'), false},
    };
    for (const auto& [id, safe] : cases) {
        EXPECT_EQ(DswareMountInfoRecord::IdIsSafe(id), safe) << id;
    }
}

TEST(DswareMountInfoRecord, NamesAndBitmapCopyPaths) {
    EXPECT_EQ(DswareMountInfoRecord::RecordPath("t", "vm-1", "vol", false),
              "/etc/backup_system/fusion_compute_kvm/mount/t-vm-1-vol");
    EXPECT_EQ(DswareMountInfoRecord::RecordPath("t", "vm-1", "vol", true),
              "/etc/backup_system/fusion_compute_kvm/mount/t-vm-1-vol-diff");
    const std::string folder = "/etc/backup_system/fusion_compute_kvm/volume";
    // The folder must match up to its slash, so "volumex/bm1" fails although it starts with the
    // same letters.
    const std::vector<std::pair<std::string, bool>> cases = {
        {folder + "/bm1", true},
        {folder + "/", false},
        {folder, false},
        {folder + "/.", false},
        {folder + "/..", false},
        {folder + "/../mount/x", false},
        {folder + "/a/b", false},
        {folder + "x/bm1", false},
        {"/etc/passwd", false},
        {"relative/bm1", false},
        // unlink() would see the folder itself.
        {folder + std::string("/\0bm1", 5), false},
    };
    for (const auto& [path, ours] : cases) {
        EXPECT_EQ(DswareMountInfoRecord::IsBitmapCopyPath(path), ours) << path;
    }
}

}  // namespace
