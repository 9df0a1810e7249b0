/*
 * Redirects a NETFS disk path to the same file name under the prefix in extra_storage_json when
 * the FileExist check returns nonzero, and can store the result back into the open parameters.
 */
#include "disk_operator/vm_disk_lanfree_path.h"

#include "disk_operator/vm_disk_log_text.h"
#include "zv_common/zv_file.h"
#include "zv_common/zv_log.h"

int VmLanfreePathOf(const VmDiskDriverOpenParams& params, const std::string& path, std::string* out) {
    if (out == nullptr || path.empty()) {
        return 4;
    }
    std::string result = path;
    if (params.storage_type == VM_STORAGE_NETFS && !params.extra_storage_json.empty() &&
        ZvFile::FileExist(path) != 0) {
        // Nothing is inserted between the two parts, so the prefix must bring its own trailing
        // slash: "/mnt/a/" and "/x/y/d.img" give "/mnt/a/d.img".
        result = params.extra_storage_json + VmGetSubStr(path, "/", false, false, true, nullptr);
    }
    *out = result;
    return 0;
}

int VmUseLanfreePath(VmDiskDriverOpenParams* params, const char* log_source) {
    std::string path;
    int ret = VmLanfreePathOf(*params, params->disk_identity, &path);
    if (ret != 0) {
        return ret;
    }
    if (path != params->disk_identity) {
        // Logged before the assignment, while disk_identity still holds the old path.
        ZV_LOG_FROM(log_source, ZV_LOG_DEBUG, 0, "disk_identity from %s to %s", params->disk_identity, path);
        params->disk_identity = path;
    }
    return 0;
}

std::string VmGetSubStr(const std::string& text, const std::string& sep, bool take_left, bool first_occurrence,
                        bool whole_if_absent, std::string* other) {
    if (text.empty() || sep.empty()) {
        return text;
    }
    // For "a/b/c" and "/", the first occurrence splits into "a" and "b/c", the last into "a/b" and
    // "c".
    size_t at = first_occurrence ? text.find(sep) : text.rfind(sep);
    if (at == std::string::npos) {
        // Without a separator, other keeps its earlier value.
        return whole_if_absent ? text : std::string();
    }
    std::string left = text.substr(0, at);
    std::string right = text.substr(at + sep.size());
    if (other != nullptr) {
        *other = take_left ? right : left;
    }
    return take_left ? left : right;
}
