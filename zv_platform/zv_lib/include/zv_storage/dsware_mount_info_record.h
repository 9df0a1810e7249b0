#ifndef ZV_STORAGE_DSWARE_MOUNT_INFO_RECORD_H
#define ZV_STORAGE_DSWARE_MOUNT_INFO_RECORD_H

#include <string>

// The mount records the disk service leaves for each FusionStorage volume it attached (data
// record) and each bitmap volume it copied ("-diff" record), and their clean-up, shared by the
// disk service's residual clean-up and the host service's clean-up request. A record is one
// file named task-vm-volume[-diff] holding "volume name,path" without a line break.
class DswareMountInfoRecord {
public:
    static constexpr const char* kMountDir = "/etc/backup_system/fusion_compute_kvm/mount";
    // Where the bitmap copies live; a "-diff" record may only name a file directly inside it.
    static constexpr const char* kVolumeDir = "/etc/backup_system/fusion_compute_kvm/volume";

    // What differs between the two services' clean-ups.
    struct CleanRules {
        int format_code;              // a record with fewer than two fields
        const char* open_error_text;  // logged with the record path when it does not open
    };

    // An identifier that may become part of a file name: not empty, no "/", no ".." and no NUL.
    static bool IdIsSafe(const std::string& id);
    // kMountDir/task-vm-volume, with "-diff" for the bitmap record. The ids are not checked here.
    static std::string RecordPath(const std::string& task_id, const std::string& vm_id,
                                  const std::string& volume_id, bool bitmap);
    // True when path names a file directly inside kVolumeDir.
    static bool IsBitmapCopyPath(const std::string& path);

    // Writes a record whole (temporary file, fsync, rename; 0600, folders 0700); a failed write
    // leaves an earlier record as it was: 0, 4 (empty text), 86, 88.
    static int Save(const std::string& record_path, const std::string& text);

    // Cleans one record: nothing to do when it does not exist (0, *cleaned false); a record whose
    // path is gone is deleted; otherwise the bitmap copy is deleted (bitmap record) or the named
    // volume detached (data record), and then the record. *cleaned tells that the record was
    // found and cleaned. Codes: 340 + errno or GetFileContent's when it cannot be read,
    // rules.format_code for fewer than two fields, 4 for a bitmap path outside kVolumeDir,
    // 1 when the copy is not deleted, DswareVbsCli::Detach's codes. A failure keeps the record.
    static int Clean(const std::string& record_path, bool bitmap, const CleanRules& rules, bool* cleaned);
};

#endif
