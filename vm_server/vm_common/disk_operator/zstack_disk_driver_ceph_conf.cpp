// The Ceph configuration and keyrings of a ZStack storage, fetched from its monitors over SSH
// and kept per storage under kCephConfDir. The files hold the cluster's secrets: 0600 in a
// 0700 folder, each written whole to a temporary file that is synced and renamed, so that an
// opener that reuses them unlocked never sees half a keyring. A monitor's files are written
// only once every one of them arrived whole, and the whole fetch ends by a deadline: it runs
// under the storage's lock. The SSH password, the extra text and the fetched contents reach
// no log line and no command line.

#include <json/json.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>

#include "disk_operator/vm_disk_log_text.h"
#include "disk_operator/zstack_disk_driver.h"
#include "zv_common/zv_file.h"
#include "zv_common/zv_log.h"
#include "zv_common/zv_util.h"
#include "zv_rpc/zv_rpc_json.h"
#include "zv_ssh/zv_ssh.h"

namespace {

const char* const LOG_SOURCE = "../../../vm_server/vm_common/disk_operator/zstack_disk_driver";
const char* const kXdcMarker = "/opt/sds/xdc";
const char* const kConfCommand = "cat /etc/ceph/ceph.conf";
const char* const kKeyringListCommand = "ls -l /etc/ceph/ | grep keyring | awk '{print $9}'";
const int kLockSeconds = 60;
const int kParseError = 119;
const int kNoExtInfo = 339;
const int kDownloadFailed = 4366;
const int kSshTimeout = 563;

// The whole fetch stays below the lock's own wait, so a second opener of the storage still
// gets the lock; one silent monitor takes only its share of it.
std::atomic<int> g_fetch_seconds{50};
std::atomic<int> g_monitor_seconds{20};

using Clock = std::chrono::steady_clock;

// One monitor of the extra text; the password is used for the login only.
struct Monitor {
    std::string host;
    int port = 0;
    std::string user;
    std::string password;
};

// A member of a type the reader cannot take.
struct TypeError {
    std::string what;
};

bool TextMember(const Json::Value& entry, const char* name, std::string* out, TypeError* error) {
    const Json::Value& v = entry[name];
    if (v.isNull()) {
        out->clear();
        return true;
    }
    if (v.isObject() || v.isArray()) {
        error->what = std::string("\"") + name + "\" is not text";
        return false;
    }
    *out = v.asString();
    return true;
}

bool ReadMonitor(const Json::Value& entry, Monitor* m, TypeError* error) {
    if (!entry.isObject() && !entry.isNull()) {
        error->what = "a monitor entry is not an object";
        return false;
    }
    if (entry.isNull()) {
        *m = Monitor();
        return true;
    }
    const Json::Value& port = entry["ssh_port"];
    if (!port.isNull() && !(port.isIntegral() && port.isInt())) {
        error->what = "\"ssh_port\" is not an integer";
        return false;
    }
    m->port = port.isNull() ? 0 : port.asInt();
    return TextMember(entry, "host_name", &m->host, error) && TextMember(entry, "ssh_username", &m->user, error) &&
           TextMember(entry, "ssh_password", &m->password, error);
}

// A storage identity names files in the folder: it must be one plain name.
bool UsableStorageName(const std::string& sid) {
    return !sid.empty() && sid != "." && sid != ".." && sid.find('/') == std::string::npos;
}

// A listed remote name becomes a shell argument and a local file number: names with a
// separator or control characters are not fetched.
bool UsableRemoteName(const std::string& name) {
    if (name.find_first_not_of(' ') == std::string::npos || name == "." || name == ".." ||
        name.find('/') != std::string::npos) {
        return false;
    }
    for (unsigned char c : name) {
        if (std::iscntrl(c)) {
            return false;
        }
    }
    return true;
}

// sid + "_keyring" + decimal digits, nothing else.
bool IsKeyringOf(const std::string& name, const std::string& sid) {
    const std::string prefix = sid + "_keyring";
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) {
        return false;
    }
    return std::all_of(name.begin() + static_cast<long>(prefix.size()), name.end(),
                       [](unsigned char c) { return std::isdigit(c) != 0; });
}

}  // namespace

const char* const ZStackDiskDriver::kCephConfDir = "/etc/backup_system/ceph/zstack";
ZvMutex ZStackDiskDriver::s_conf_file_lock;

bool ZStackDiskDriver::CheckKeringAndConfExist() {
    const std::string dir = kCephConfDir;
    const std::string& sid = open_params.storage_identity;
    const std::string conf = dir + "/" + sid + "_ceph.conf";
    if (ZvFile::FileExist(conf) != 0) {
        return false;
    }
    ceph_files.conf_path = conf;
    ceph_files.keyring_paths.clear();
    if (ZvFile::FileExist(kXdcMarker) == 0) {
        return true;  // the configuration alone is used there
    }
    std::vector<std::string> names;
    if (!ZvFile::ScanDir(dir, &names)) {
        return false;
    }
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        if (IsKeyringOf(name, sid)) {
            ceph_files.keyring_paths.push_back(dir + "/" + name);
        }
    }
    return !ceph_files.keyring_paths.empty();
}

void ZStackDiskDriver::SetCephFetchLimits(int fetch_seconds, int monitor_seconds) {
    g_fetch_seconds = fetch_seconds > 0 ? fetch_seconds : 1;
    g_monitor_seconds = monitor_seconds > 0 ? monitor_seconds : 1;
}

int ZStackDiskDriver::SaveConfFile(std::string path, const std::string& content) {
    if (path.empty() || content.empty()) {
        return 4;
    }
    s_conf_file_lock.Lock();
    int ret = ZvFile::SaveFileContent(path, content, 0600);
    s_conf_file_lock.Unlock();
    if (ret != 0) {
        ZV_LOG(ZV_LOG_ERROR, ret, "open file error, path: %s", path);
    }
    return ret;
}

int ZStackDiskDriver::CheckAndDownloadCephConf() {
    const std::string& sid = open_params.storage_identity;
    const std::string context = ZvLog::CreateLogStr(", disk_identity: %s, storage_identity: %s, storage_type: %s",
                                                    VmDiskLogText(open_params.disk_identity), VmDiskLogText(sid),
                                                    ZvUtil::NumToStr(open_params.storage_type));
    auto log = [&](int level, int code, const std::string& message) {
        ZV_LOG_AS("CheckAndDownloadCephConf", level, code, ZvLogPiece(message));
    };
    if (!UsableStorageName(sid)) {
        log(ZV_LOG_ERROR, 4, "storage identity can't name a file" + context);
        return 4;
    }
    const std::string dir = kCephConfDir;
    if (ZvFile::FileExist(dir) != 0) {
        ZvFile::CreateDir(dir, 0700);  // a failure shows in the steps below
    }
    if (CheckKeringAndConfExist()) {
        return 0;
    }
    ceph_files.conf_path.clear();
    ceph_files.keyring_paths.clear();

    const std::string lock_path = dir + "/" + sid + ".lock";
    int fd = ZvFile::OpenFile(lock_path, 9, 0600);
    if (!ZvFile::FileHandleCheck(fd)) {
        log(ZV_LOG_ERROR, 86, ZvLog::CreateLogStr("open lock file error, path: %s", VmDiskLogText(lock_path)));
        return 86;
    }
    int ret = ZvFile::LockFile(fd, ZvFile::ZV_FILE_LOCK_EXCLUSIVE, kLockSeconds);
    if (ret != 0) {
        log(ZV_LOG_ERROR, ret, "lock file error");
        ZvFile::CloseFile(fd, false);
        return ret;
    }
    auto finish = [&](int code) {
        ZvFile::UnlockFile(fd);
        ZvFile::CloseFile(fd, true);
        return code;
    };

    Json::Value root;
    const std::string& text = open_params.extra_storage_json;
    if (text.empty() || ZvJsonParse(text, ZvJsonParser::kAnyRoot, &root) != 0) {
        log(ZV_LOG_ERROR, kParseError, "can't parse the ceph storage connection info" + context);
        return finish(kParseError);
    }
    auto type_error = [&](const TypeError& e, int earlier) {
        log(ZV_LOG_ERROR, earlier != 0 ? earlier : kParseError,
            ZvLog::CreateLogStr("parse ceph connection info error, ex_message: %s", e.what) + context);
        return finish(earlier != 0 ? earlier : kParseError);
    };
    if (!root.isObject()) {
        return type_error(TypeError{"the top level is not an object"}, 0);
    }
    const Json::Value& ext = root["ext_info"];
    if (!(ext.isObject() || ext.isArray()) || ext.empty()) {
        log(ZV_LOG_ERROR, kNoExtInfo, "can't find the ext_info member in extra info" + context);
        return finish(kNoExtInfo);
    }
    if (ext.isArray()) {
        return type_error(TypeError{"\"ext_info\" is an array"}, 0);
    }
    const Json::Value& list = ext["mon_list"];
    if (list.isObject() && !list.empty()) {
        return type_error(TypeError{"\"mon_list\" is an object"}, 0);
    }
    const Json::ArrayIndex count = list.isArray() ? list.size() : 0;

    const std::string conf_path = dir + "/" + sid + "_ceph.conf";
    const Clock::time_point fetch_end = Clock::now() + std::chrono::seconds(g_fetch_seconds.load());
    int last = 0;
    bool done = false;
    for (Json::ArrayIndex i = 0; i < count && !done; ++i) {
        Monitor m;
        TypeError error;
        if (!ReadMonitor(list[i], &m, &error)) {
            return type_error(error, last);
        }
        const std::string who = ZvLog::CreateLogStr(", ip: %s, port: %s, username: %s", VmDiskLogText(m.host),
                                                     ZvUtil::NumToStr(m.port), VmDiskLogText(m.user));
        const Clock::time_point now = Clock::now();
        if (now >= fetch_end) {
            last = kSshTimeout;
            log(ZV_LOG_WARN, last, "download deadline passed before the monitor was asked" + context + who);
            break;
        }
        ZvSsh ssh;
        ret = ssh.Init(m.host, m.port, m.user, m.password, "", "");
        if (ret != 0) {
            log(ZV_LOG_WARN, ret, "initialize ssh client error" + context + who);
            last = ret;
            continue;
        }
        ssh.SetDeadline(std::min(fetch_end, now + std::chrono::seconds(g_monitor_seconds.load())));
        std::string conf;
        ret = ssh.SshChannelExecChecked(kConfCommand, &conf);
        if (ret == 0 && conf.empty()) {
            ret = 1;
        }
        if (ret != 0) {
            log(ZV_LOG_WARN, ret, "initialize ssh client error" + context + who);
            ssh.Destroy();
            last = ret;
            continue;
        }
        std::string listing;
        ret = ssh.SshChannelExecChecked(kKeyringListCommand, &listing);
        if (ret != 0) {
            log(ZV_LOG_WARN, ret, "get remote keyring list erro" + context + who + ", cmd: " + kKeyringListCommand);
            ssh.Destroy();
            last = ret;
            continue;
        }
        std::vector<std::string> names;
        ZvUtil::SplitStringByPattern(listing, "\n", names);
        // Every keyring in memory first: a monitor whose files do not all arrive whole leaves
        // nothing behind, so a half download is never taken for a complete one.
        std::vector<std::string> keyrings;
        for (const std::string& name : names) {
            if (!UsableRemoteName(name)) {
                if (name.find_first_not_of(' ') != std::string::npos) {
                    log(ZV_LOG_WARN, 4, "skip remote keyring with an unusable name" + context + who);
                }
                continue;
            }
            const std::string cmd = "cat " + ZvUtil::ShellQuote("/etc/ceph/" + name);
            // The name is the monitor's: its lines show it escaped.
            const std::string shown = ", cmd: " + VmDiskLogText(cmd);
            std::string content;
            ret = ssh.SshChannelExecChecked(cmd, &content);
            if (ret != 0) {
                log(ZV_LOG_WARN, ret, "get remote keyring content erro" + context + who + shown);
                break;
            }
            if (content.empty()) {
                log(ZV_LOG_WARN, 4, "skip empty remote keyring" + context + who + shown);
                continue;
            }
            keyrings.push_back(content);
        }
        ssh.Destroy();
        if (ret != 0) {
            last = ret;
            continue;
        }
        // The configuration goes last: its presence is what makes a later open reuse the files.
        std::vector<std::string> saved;
        for (size_t n = 0; n < keyrings.size() && ret == 0; ++n) {
            const std::string local = dir + "/" + sid + "_keyring" + std::to_string(n);
            ret = SaveConfFile(local, keyrings[n]);
            if (ret != 0) {
                log(ZV_LOG_WARN, ret, "save keyring content error" + context + who);
            } else {
                saved.push_back(local);
            }
        }
        if (ret == 0) {
            ret = SaveConfFile(conf_path, conf);
            if (ret != 0) {
                log(ZV_LOG_WARN, ret, "initialize ssh client error" + context + who + ", cmd: " + kConfCommand);
            }
        }
        if (ret != 0) {
            last = ret;
            continue;
        }
        ceph_files.conf_path = conf_path;
        ceph_files.keyring_paths = saved;
        done = true;
    }
    if (done) {
        return finish(0);
    }
    ret = last != 0 ? last : kDownloadFailed;
    log(ZV_LOG_ERROR, ret, "download connection configuration error" + context);
    return finish(ret);
}
