// Ceph connection info of a disk and the Ceph client files in lan_free_ceph.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "vm_kvm_util_log.h"
#include "zv_common/zv_file.h"
#include "zv_common/zv_util.h"
#include "zv_module/vm/vm_kvm_util.h"
#include "zv_storage/zv_ceph_client_conf.h"

namespace {

const char kCephDir[] = "/etc/backup_system/lan_free_ceph";

// Both files give cluster access: owner-only, like the folder when we create it.
const mode_t kCephFilePerm = 0600;
const mode_t kCephDirPerm = 0700;

const char* const kCinderRbdDrivers[] = {
    "cinder.volume.drivers.rbd.RBDDriver",
    "cinder.fh.volume.drivers.rbd.RBDDriver",
    "cinder.inspur.volume.drivers.inspur.rbd.RBDDriver",
};

bool NamesFileInFolder(const std::string& part) {
    return part.find('/') == std::string::npos && part.find('\0') == std::string::npos;
}

std::string ErrnoText(int err) { return ZvUtil::NumToStr(err); }

// Long enough that two texts never share a name, short enough for a readable path.
const size_t kDigestChars = 32;

// path holds exactly text, owner-only. A file that already does is left alone: the client
// files are named by their content, so a live connection's files are never rewritten.
int EnsureClientFile(const std::string& path, const std::string& text) {
    std::string current;
    struct stat st;
    if (lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 07777) == kCephFilePerm &&
        ZvCephClientConf::ReadClientFile(path, &current) == 0 && current == text) {
        return 0;
    }
    if (!text.empty()) {
        return ZvFile::SaveFileContent(path, text, kCephFilePerm);
    }
    // An empty keyring is a file of its own name too; nothing of another text is in it.
    int fd = ZvFile::OpenFile(path, ZvFile::ZV_FILE_OPEN_CREATE_RDWR, kCephFilePerm);
    if (!ZvFile::FileHandleCheck(fd)) {
        return 86;
    }
    int ret = fchmod(fd, kCephFilePerm) == 0 && ftruncate(fd, 0) == 0 ? 0 : 88;
    ZvFile::CloseFile(fd, true);
    return ret;
}

// The lines name the file and the errno, never the text, which may be key material.
int WriteClientFile(const std::string& path, const std::string& text, const char* open_error,
                    const char* write_error) {
    int ret = EnsureClientFile(path, text);
    if (ret == 0) {
        return 0;
    }
    int err = errno;
    ret = ret == 86 ? 86 : 88;
    KVM_UTIL_LOG(ZV_LOG_ERROR, ret, ret == 86 ? open_error : write_error, path, ErrnoText(err));
    return ret;
}

// The folder holds keyrings: owner-only, also when an earlier install made it wider.
int EnsureClientFolder(const std::string& dir) {
    struct stat st;
    if (lstat(dir.c_str(), &st) != 0) {
        int ret = ZvFile::CreateDir(dir, kCephDirPerm);
        if (ret != 0) {
            int err = errno;
            KVM_UTIL_LOG(ZV_LOG_ERROR, ret, "create lan free ceph dir error, path:%s, errno:%s", ZvLogPiece(dir),
                         ErrnoText(err));
        }
        return ret;
    }
    if (S_ISDIR(st.st_mode) && (st.st_mode & 07777) != kCephDirPerm && chmod(dir.c_str(), kCephDirPerm) != 0) {
        int err = errno;
        KVM_UTIL_LOG(ZV_LOG_ERROR, 1, "create lan free ceph dir error, path:%s, errno:%s", ZvLogPiece(dir),
                     ErrnoText(err));
        return 1;
    }
    return 0;
}

}  // namespace

int KvmUtil::GetCephConnInfoOfDisk(const KvmVmDisk& disk, VmCephConnInfo* info) {
    if (info == nullptr) {
        return 4;
    }
    if (disk.is_nova) {
        const KvmVmNovaBackendItem& nova = disk.nova_backend_info;
        if (nova.images_type != "rbd") {
            KVM_UTIL_LOG(ZV_LOG_ERROR, 1, "not supported nova backend, image type: %s", nova.images_type);
            return 1;
        }
        info->ceph_config = nova.ceph_config;
        info->ceph_fsid = nova.ceph_fsid;
        info->ceph_keyring = nova.ceph_keyring;
        info->ceph_username = nova.ceph_username;
        return 0;
    }
    const KvmVmCinderBackendItem& cinder = disk.cinder_backend_info;
    bool rbd = false;
    for (const char* driver : kCinderRbdDrivers) {
        rbd = rbd || cinder.volume_driver == driver;
    }
    if (!rbd) {
        KVM_UTIL_LOG(ZV_LOG_ERROR, 1, "not supported cinder backend, backend driver: %s", cinder.volume_driver);
        return 1;
    }
    info->ceph_config = cinder.ceph_config;
    info->ceph_fsid = cinder.ceph_fsid;
    info->ceph_keyring = cinder.ceph_keyring;
    GetKvmValueByKey(cinder.key_value_list, "rbd_user", &info->ceph_username);
    if (info->ceph_username.empty()) {
        info->ceph_username = "admin";
    }
    return 0;
}

int KvmUtil::BuildCephConnInfo(const VmCephConnInfo& info, std::string* conf_path, std::string* keyring_path,
                               std::string* user) {
    if (conf_path == nullptr || keyring_path == nullptr || user == nullptr) {
        return 4;
    }
    if (!NamesFileInFolder(info.ceph_fsid) || !NamesFileInFolder(info.ceph_username)) {
        return 4;
    }
    const std::string dir = kCephDir;
    int ret = EnsureClientFolder(dir);
    if (ret != 0) {
        return ret;
    }
    *user = info.ceph_username;

    if (info.ceph_config.empty()) {
        KVM_UTIL_LOG(ZV_LOG_ERROR, 88, "write ceph config file error, config:%s, errno:%s", dir, ErrnoText(0));
        return 88;
    }
    // Only what names the cluster and how to authenticate leaves the peer's text; its own
    // keyring setting would name a local file, and the request brings the keyring itself.
    std::vector<ZvCephClientConf::Setting> settings = ZvCephClientConf::Parse(info.ceph_config, info.ceph_username);
    ZvCephClientConf::Remove(&settings, "keyring");
    const std::string conf_text = ZvCephClientConf::Format(settings);
    *conf_path = dir + "/" + info.ceph_fsid + "." + ZvCephClientConf::Digest(conf_text).substr(0, kDigestChars) +
                 ".conf";
    ret = WriteClientFile(*conf_path, conf_text, "open ceph config file error, path:%s, errno:%s",
                          "write ceph config file error, config:%s, errno:%s");
    if (ret != 0) {
        return ret;
    }
    *keyring_path = dir + "/" + info.ceph_fsid + "." + info.ceph_username + "." +
                    ZvCephClientConf::Digest(info.ceph_keyring).substr(0, kDigestChars) + ".keyring";
    ret = WriteClientFile(*keyring_path, info.ceph_keyring, "open ceph keyring file error, keyring path:%s, errno:%s",
                          "write ceph keyring file error, keyring:%s, errno:%s");
    if (ret != 0) {
        return ret;
    }
    ZV_LOG_BARE(ZV_LOG_DEBUG, 0, "ceph config:%s, ceph keyring:%s, ceph user:%s", *conf_path, *keyring_path, *user);
    return 0;
}
