// Request 43: the FusionStorage volumes and bitmap copies the disk service left on this host
// for a backup task, found through its mount records and cleaned under the volumes' lock files.
#include <json/json.h>

#include <map>
#include <string>
#include <vector>

#include "kvm_virt_net/kvm_virt_rpc_server.h"
#include "zv_common/zv_log.h"
#include "zv_common/zv_log_text.h"
#include "zv_common/zv_util.h"
#include "zv_storage/dsware_mount_info_record.h"
#include "zv_storage/dsware_volume_lock.h"

namespace {

// Takes a backup task's list of VMs and volumes, tries to clean each volume, and answers with
// those that are still there. For each volume the handler calls CleanDswareResource, which treats
// the bitmap record and then the data record through UnmountDswareVolume. That method holds the
// volume's lock file from LockFile to UnLockFile while the record is cleaned. Failures of single
// volumes do not stop the run; they are gathered per VM and reported in the answer.
const char* const LOG_SOURCE = "kvm_virt_net/kvm_virt_rpc_server";

const DswareMountInfoRecord::CleanRules kRequestRules = {5102, "open volume mount file error, path: %s"};

}  // namespace

int KvmVirtRpcServer::HandleCleanDswareResidualResources(const ZvRpcBody& body) {
    if (body.Length() == 0) {
        return Answer(4);
    }
    const std::string text = body.TrailingText(0);
    // Escaped once, because the same request text is used in several log lines below.
    std::string escaped = ZvLogText(text);
    ZV_LOG(ZV_LOG_DEBUG, 0, "dsware residual resource info: %s", ZvLogPiece(escaped));
    KvmDswareResidualReqMsg msg;
    size_t whole = 0;
    const int decoded = ZvJsonDecode(text, &msg, &whole);
    // Code 25 refuses the request whatever whole says, so it is tested before the check that lets
    // a partly decoded list through.
    if (decoded == 25) {
        ZV_LOG(ZV_LOG_ERROR, 119, "parse json message error, message: %s", ZvLogPiece(escaped));
        return Answer(119);
    }
    // A task_id that is no text refuses the request; a bad element after good ones ends the
    // list there, the good ones cleaned.
    if (decoded != 0 && whole == 0) {
        ZV_LOG(ZV_LOG_ERROR, 119, "caught unexception message, message: %s", ZvLogPiece(escaped));
        return Answer(119);
    }
    const std::string& task_id = msg.task_id;
    // The task id is part of every record path built later, so nothing can be looked up without
    // it.
    if (task_id.empty()) {
        ZV_LOG(ZV_LOG_ERROR, 4, "task_id is empty, json_str: %s", ZvLogPiece(escaped));
        return Answer(4);
    }
    // Volume ids left here, by VM id: the map's order is the answer's.
    std::map<std::string, std::string> not_cleaned;
    for (const KvmDswareResidualEntry& element : msg.resources) {
        const std::string& volume_ids = element.volume_ids;
        std::string vm_id = element.vm_id;
        if (volume_ids.empty() || vm_id.empty()) {
            ZV_LOG(ZV_LOG_ERROR, 4, "vm_id or volume_ids is empty, vm_id: %s, volume_ids: %s", vm_id, volume_ids);
            // A skipped entry leaves a log line only: it does not appear in the answer, and the
            // entries after it are still handled.
            continue;
        }
        // From here on the changed id is used, both for the record path and in the answer: "a:b"
        // is looked up and reported as "a-b". Two entries whose ids become equal this way share
        // one item in the answer.
        vm_id = ZvUtil::ReplaceStringAllDistinct(vm_id, ":", "-");
        std::vector<std::string> volumes;
        ZvUtil::SplitStringByPattern(volume_ids, ",", volumes);
        for (const std::string& volume_id : volumes) {
            bool cleaned = false;
            int ret = CleanDswareResource(task_id, vm_id, volume_id, &cleaned);
            if (ret != 0) {
                ZV_LOG(ZV_LOG_ERROR, ret, "clean dsware residual resource error");
            }
            // A volume also counts as left when the call succeeded but reported nothing cleaned,
            // so a return of 0 alone is not enough.
            if (ret != 0 || !cleaned) {
                auto it = not_cleaned.find(vm_id);
                if (it == not_cleaned.end()) {
                    not_cleaned[vm_id] = volume_id;
                } else {
                    // Volumes of one VM are joined in request order: if v1 and v3 stay, the value
                    // becomes "v1,v3".
                    it->second += "," + volume_id;
                }
            }
        }
    }
    // Checked only after the loop, so the elements decoded before the bad one have been worked on.
    // The caller gets just the code, without the list of volumes left.
    if (decoded != 0) {
        ZV_LOG(ZV_LOG_ERROR, 119, "caught unexception message, message: %s", ZvLogPiece(escaped));
        return Answer(119);
    }

    Json::Value answer;
    // The "resources" key comes into being with the first append. When nothing was left, the
    // answer holds only task_id and a count of 0.
    for (const auto& entry : not_cleaned) {
        Json::Value item;
        item["vm_id"] = entry.first;
        item["volume_ids"] = entry.second;
        answer["resources"].append(item);
    }
    answer["task_id"] = task_id;
    // Counts VMs, not volumes: one VM with three volumes left gives 1.
    answer["count"] = static_cast<Json::Int>(not_cleaned.size());
    Json::StreamWriterBuilder writer;
    // An empty indentation puts the JSON on one line, and emitUTF8 keeps non-ASCII characters
    // unescaped. This writer adds no final line feed, so it is appended by hand.
    writer["indentation"] = "";
    writer["emitUTF8"] = true;
    ZvRpcReplyData data;
    data.text = Json::writeString(writer, answer) + "\n";
    return Reply(data);
}

int KvmVirtRpcServer::CleanDswareResource(const std::string& task_id, const std::string& vm_id,
                                          const std::string& volume_id, bool* clean_flag) {
    // The three ids become parts of file paths, the volume id also the name of the lock file, so
    // they are checked before any path is built.
    if (clean_flag == nullptr || !DswareMountInfoRecord::IdIsSafe(task_id) || !DswareMountInfoRecord::IdIsSafe(vm_id) ||
        !DswareMountInfoRecord::IdIsSafe(volume_id)) {
        ZV_LOG(ZV_LOG_ERROR, 4, "params is invalid, task_id: %s, vm_id: %s, volume_id: %s, clean_flag: %s", task_id,
               vm_id, volume_id, ZvLogPiece(ZvUtil::ValueToAddress(clean_flag)));
        return 4;
    }
    *clean_flag = false;
    // The bitmap record's failure never keeps the data record from being cleaned.
    bool bitmap_cleaned = false;
    int ret = UnmountDswareVolume(DswareMountInfoRecord::RecordPath(task_id, vm_id, volume_id, true), volume_id, true,
                                  &bitmap_cleaned);
    if (ret != 0) {
        ZV_LOG(ZV_LOG_ERROR, ret, "unmount dsware volume error");
    }
    // Overwrites the bitmap result, which by now is only in the log: the return value and
    // clean_flag speak for the data record alone.
    ret = UnmountDswareVolume(DswareMountInfoRecord::RecordPath(task_id, vm_id, volume_id, false), volume_id, false,
                              clean_flag);
    if (ret != 0) {
        ZV_LOG(ZV_LOG_ERROR, ret, "unmount dsware volume error");
    }
    return ret;
}

// Sets *clean_flag to true when the record was cleaned and otherwise leaves it alone, so the
// caller must preset it to false.
int KvmVirtRpcServer::UnmountDswareVolume(const std::string& file_path, const std::string& volume_id, bool bitmap,
                                          bool* clean_flag) {
    if (file_path.empty() || volume_id.empty() || clean_flag == nullptr) {
        ZV_LOG(ZV_LOG_ERROR, 4, "params is invalid, file_path: %s, volume_id: %s, clean_flag: %s", file_path, volume_id,
               ZvLogPiece(ZvUtil::ValueToAddress(clean_flag)));
        return 4;
    }
    int fd = -1;
    // The lock is named after the volume alone, so the bitmap and data records of one volume are
    // cleaned under the same lock file.
    int ret = LockFile(DswareVolumeLock::kLockDir, volume_id, &fd);
    if (ret != 0) {
        ZV_LOG(ZV_LOG_ERROR, ret, "lock file error");
        return ret;
    }
    bool cleaned = false;
    ret = DswareMountInfoRecord::Clean(file_path, bitmap, kRequestRules, &cleaned);
    if (cleaned) {
        *clean_flag = true;
    }
    // Reached whether or not Clean succeeded; without it the lock would outlast the request.
    // Clean's code is what the caller gets.
    UnLockFile(&fd);
    return ret;
}

// Opens the lock file and then waits for the lock. On success the descriptor stays open in *fd,
// and the caller must pass it to UnLockFile.
int KvmVirtRpcServer::LockFile(const std::string& folder, const std::string& name, int* fd) {
    if (fd == nullptr || folder.empty() || name.empty()) {
        return 4;
    }
    std::string path = folder + "/" + name;
    int ret = DswareVolumeLock::Open(folder, name, fd);
    if (ret != 0) {
        ZV_LOG(ZV_LOG_ERROR, ret, "open lock file error, path: %s", path);
        return ret;
    }
    ret = DswareVolumeLock::Wait(fd, DswareVolumeLock::kHostServiceWait);
    if (ret != 0) {
        ZV_LOG(ZV_LOG_ERROR, ret, "lock file error, path: %s", path);
    }
    return ret;
}

int KvmVirtRpcServer::UnLockFile(int* fd) { return DswareVolumeLock::Release(fd); }
