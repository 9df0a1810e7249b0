/*
 * Keeps small text records, one for each task, VM and volume, that tell a later cleanup what to
 * undo. Save writes a record under kMountDir; Clean reads it back, splits it at the commas into a
 * volume name and a path, and, while that path still exists, either deletes it as a bitmap copy or
 * has the volume detached through DswareVbsCli. The record is removed last, once the undo has
 * succeeded, so a failed Clean can be run again from the same record.
 */
#include "zv_storage/dsware_mount_info_record.h"

#include <cerrno>
#include <cstring>
#include <vector>

#include "zv_common/zv_error.h"
#include "zv_common/zv_file.h"
#include "zv_common/zv_log.h"
#include "zv_common/zv_log_text.h"
#include "zv_common/zv_util.h"
#include "zv_storage/dsware_vbs_cli.h"

#define LOG_SOURCE "src/zv_storage/dsware_mount_info_record"

namespace {

// The record's two fields: 0, or what reading it gave.
int ReadRecord(const std::string& record_path, const DswareMountInfoRecord::CleanRules& rules,
               std::string* volume_name, std::string* path) {
    std::string escaped = ZvLogText(record_path);
    int fd = ZvFile::OpenFile(record_path, ZvFile::ZV_FILE_OPEN_RDONLY);
    if (!ZvFile::FileHandleCheck(fd)) {
        int code = ZvError::ParseSystemErrno(errno);
        // A parsed code of 0 becomes 1, since 0 would tell Clean that both strings were filled.
        code = code == 0 ? 1 : code;
        ZV_LOG(ZV_LOG_ERROR, code, rules.open_error_text, ZvLogPiece(escaped));
        return code;
    }
    std::string content;
    int code = ZvFile::GetFileContent(record_path, &content);
    ZvFile::CloseFile(fd, false);
    if (code != 0) {
        ZV_LOG(ZV_LOG_ERROR, code, "get volume mount info error, path: %s", ZvLogPiece(escaped));
        return code;
    }
    std::vector<std::string> pieces;
    ZvUtil::SplitStringByPattern(content, ",", pieces);
    // Pieces after the second are ignored; with fewer than two there is no path to act on.
    if (pieces.size() < 2) {
        ZV_LOG(ZV_LOG_ERROR, rules.format_code, "the mount info format error, mount_info: %s", content);
        return rules.format_code;
    }
    *volume_name = pieces[0];
    *path = pieces[1];
    return 0;
}

}  // namespace

bool DswareMountInfoRecord::IdIsSafe(const std::string& id) {
    // A NUL would end the name at open() and unlink(), before the part these checks saw.
    return !id.empty() && id.find('/') == std::string::npos && id.find("..") == std::string::npos &&
           id.find('\0') == std::string::npos;
}

std::string DswareMountInfoRecord::RecordPath(const std::string& task_id, const std::string& vm_id,
                                              const std::string& volume_id, bool bitmap) {
    // Task "t1", VM "v2" and volume "d3" give the name "t1-v2-d3", and "t1-v2-d3-diff" for the
    // bitmap, so both records can exist side by side.
    std::string path = std::string(kMountDir) + "/" + task_id + "-" + vm_id + "-" + volume_id;
    return bitmap ? path + "-diff" : path;
}

bool DswareMountInfoRecord::IsBitmapCopyPath(const std::string& path) {
    std::string folder = std::string(kVolumeDir) + "/";
    // A path shorter than the folder prefix compares unequal, so the substr below never starts
    // past the end.
    if (path.compare(0, folder.size(), folder) != 0) {
        return false;
    }
    // The rest has to be one plain name directly in the folder; "." would mean the folder itself.
    std::string name = path.substr(folder.size());
    return IdIsSafe(name) && name != ".";
}

int DswareMountInfoRecord::Save(const std::string& record_path, const std::string& text) {
    if (record_path.empty() || text.empty()) {
        return 4;
    }
    if (ZvFile::FileExist(kMountDir) != 0) {
        // A failure here shows at the write.
        ZvFile::CreateDir(kMountDir, 0700);
    }
    return ZvFile::SaveFileContent(record_path, text, 0600);
}

int DswareMountInfoRecord::Clean(const std::string& record_path, bool bitmap, const CleanRules& rules,
                                 bool* cleaned) {
    if (record_path.empty() || cleaned == nullptr) {
        return 4;
    }
    *cleaned = false;
    // No record means nothing to undo: the result is 0 but *cleaned stays false, which lets the
    // caller tell the two apart.
    if (ZvFile::FileExist(record_path) != 0) {
        return 0;
    }
    std::string volume_name;
    std::string path;
    int code = ReadRecord(record_path, rules, &volume_name, &path);
    if (code != 0) {
        return code;
    }
    // A path that is already gone needs no undo in either mode; only the record is left to remove.
    if (ZvFile::FileExist(path) == 0) {
        if (bitmap) {
            // The record is a file anyone with our rights could have written: never delete
            // anything but a bitmap copy of ours.
            if (!IsBitmapCopyPath(path)) {
                ZV_LOG(ZV_LOG_ERROR, 4, "bitmap volume path is not a local bitmap copy, path: %s", path);
                return 4;
            }
            if (ZvFile::DelFile(path) != 0) {
                ZV_LOG(ZV_LOG_ERROR, 1, "delete bitmap volume error, path: %s", path);
                return 1;
            }
        } else {
            code = DswareVbsCli::Detach(volume_name);
            if (code != 0) {
                return code;
            }
        }
    }
    *cleaned = true;
    ZvFile::DelFile(record_path);
    return 0;
}
