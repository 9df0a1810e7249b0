// The domainsnapshot documents for internal and external snapshots of every disk.
#include <set>
#include <string>
#include <vector>

#include "vm_kvm_util_log.h"
#include "zv_common/zv_markup.h"
#include "zv_common/zv_util.h"
#include "zv_module/vm/vm_kvm_util.h"

namespace {

const size_t kMaxDiskPath = 4096;

// POSIX dirname and basename, on strings (no work buffer that a long path could overrun).

// The path without trailing slashes: "." for the empty path, "/" for slashes only.
std::string Trimmed(const std::string& path) {
    if (path.empty()) {
        return ".";
    }
    size_t end = path.find_last_not_of('/');
    return end == std::string::npos ? "/" : path.substr(0, end + 1);
}

std::string PosixDirName(const std::string& path) {
    std::string trimmed = Trimmed(path);
    size_t slash = trimmed.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    size_t end = trimmed.find_last_not_of('/', slash);
    return end == std::string::npos ? "/" : trimmed.substr(0, end + 1);
}

std::string PosixBaseName(const std::string& path) {
    std::string trimmed = Trimmed(path);
    size_t slash = trimmed.rfind('/');
    return slash == std::string::npos || trimmed == "/" ? trimmed : trimmed.substr(slash + 1);
}

// The overlay beside the image: "<dir>/<S>_<base>", or for a "bk_" image its first 39
// characters replaced by the snapshot name.
std::string OverlayPath(const std::string& disk_path, const std::string& snapshot_name) {
    std::string base = PosixBaseName(disk_path);
    if (base.compare(0, 3, "bk_") == 0) {
        base.replace(0, base.size() < 39 ? base.size() : 39, snapshot_name);
    } else {
        base = snapshot_name + "_" + base;
    }
    return PosixDirName(disk_path) + "/" + base;
}

// The overlay is created by the hypervisor as root wherever its path points.
bool NamesOneFile(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

// overlays empty: internal snapshots; else one overlay path per disk.
int WriteSnapshotXml(const KvmVmConfig& config, const std::string& description,
                     const std::vector<std::string>& overlays, std::string* xml) {
    ZvMarkup doc;
    doc.AddElem("domainsnapshot");
    doc.IntoElem();
    doc.AddElem("name", config.snapshot_name);
    doc.AddElem("description", description);
    doc.AddElem("disks");
    doc.IntoElem();
    for (size_t i = 0; i < config.disk_list.size(); ++i) {
        doc.AddElem("disk");
        doc.SetAttrib("name", config.disk_list[i].target_attr_dev);
        doc.SetAttrib("snapshot", overlays.empty() ? "internal" : "external");
        if (!overlays.empty()) {
            doc.IntoElem();
            doc.AddElem("source");
            doc.SetAttrib("file", overlays[i]);
            doc.OutOfElem();
        }
    }
    doc.OutOfElem();
    doc.OutOfElem();
    *xml = doc.GetDoc();
    return 0;
}

}  // namespace

int KvmUtil::CreateInternalSnapshotXml(const KvmVmConfig& config, const std::string& description, std::string* xml) {
    if (xml == nullptr || config.disk_list.empty()) {
        return 4;
    }
    return WriteSnapshotXml(config, description, {}, xml);
}

int KvmUtil::CreateExternalSnapshotXml(const KvmVmConfig& config, const std::string& description, std::string* xml) {
    if (xml == nullptr || config.disk_list.empty()) {
        return 4;
    }
    if (!NamesOneFile(config.snapshot_name)) {
        KVM_UTIL_LOG(ZV_LOG_ERROR, 4, "snapshot name can't name an overlay file, name: %s", config.snapshot_name);
        return 4;
    }
    std::vector<std::string> overlays;
    std::set<std::string> seen;
    for (const KvmVmDisk& disk : config.disk_list) {
        if (disk.disk_path.size() >= kMaxDiskPath) {
            KVM_UTIL_LOG(ZV_LOG_ERROR, 4, "disk path too long, target: %s, length: %s", disk.target_attr_dev,
                         ZvUtil::NumToStr(disk.disk_path.size()));
            return 4;
        }
        overlays.push_back(OverlayPath(disk.disk_path, config.snapshot_name));
        if (!seen.insert(overlays.back()).second) {
            KVM_UTIL_LOG(ZV_LOG_ERROR, 4, "two disks would share one overlay, path: %s", overlays.back());
            return 4;
        }
    }
    return WriteSnapshotXml(config, description, overlays, xml);
}
