// Requests 31, 32 and 33: Cinder NFS back ends of the controller node, created, described and
// removed through cinder.conf, the shares files, the Cinder client and the volume service.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kvm_virt_net/kvm_container_name.h"
#include "kvm_virt_net/kvm_name_chars.h"
#include "kvm_virt_net/kvm_virt_rpc_server.h"
#include "velmora_config.h"
#include "zv_common/zv_file.h"
#include "zv_common/zv_ini_text.h"
#include "zv_common/zv_log.h"
#include "zv_common/zv_log_text.h"
#include "zv_common/zv_util.h"

namespace {

const char* const LOG_SOURCE = "kvm_virt_net/kvm_virt_rpc_server_nfs";
const char kOpenrcPath[] = "/etc/backup_system/openrc";
const char kEditLockPath[] = "/etc/backup_system/cinder_conf.lock";
const char kNfsDriver[] = "cinder.volume.drivers.nfs.NfsDriver";
const char kContainerKey[] = "cinder_volume";
const char kCinderStatePath[] = "/var/lib/cinder";  // Cinder's own default
const int kBadValue = 4;
const int kCommandFailed = 550;
const int kNotMounted = 1;
const int kMountChecks = 7;
const int kMountWaitSeconds = 5;
const int kEditLockSeconds = 60;
// Neither a dead NFS server nor a hung container may hold a connection for ever.
const int kMountToolSeconds = 30;

// The three paths of the deployment in use.
struct NfsPaths {
    std::string cinder_conf;
    std::string shares_written;  // where this service writes the shares files
    std::string shares_named;    // where cinder.conf (inside a container, perhaps) reads them
};

NfsPaths DeploymentPaths() {
    NfsPaths p;
    if (g_velmora_conf.GetDockerFlag()) {
        p.cinder_conf = g_velmora_conf.GetDockerCinderConfigDir() + "/cinder.conf";
        p.shares_written = g_velmora_conf.GetDockerNfsConfigSrcDir();
        p.shares_named = g_velmora_conf.GetDockerNfsConfigDesDir();
    } else {
        p.cinder_conf = g_velmora_conf.GetCinderConfigDir() + "/cinder.conf";
        p.shares_written = "/etc/backup_system";
        p.shares_named = "/etc/backup_system";
    }
    return p;
}

// A failure of the request, logged once where it is answered.
template <typename... Args>
ZvRpcError NfsFailure(int code, int line, const std::string& format, const Args&... args) {
    ZvRpcError error = ZvRpcError::Make(code, line, format, ZvLogText(args)...);
    error.source = LOG_SOURCE;
    return error;
}

std::string WithoutLineBreaks(std::string text) {
    std::string out;
    for (char c : text) {
        if (c != '\n' && c != '\r') {
            out += c;
        }
    }
    return out;
}

bool HasLineBreak(const std::string& text) { return text.find_first_of("\r\n") != std::string::npos; }

// A back-end name becomes a section name, a list item, part of a file name and a type name:
// only the characters that are safe in all four, and no leading "-", which the Cinder client
// would read as an option.
bool BackendNameOk(const std::string& name) {
    return !name.empty() && name[0] != '-' && name != ".." && name != "." && name != "DEFAULT" &&
           KvmOnlyNameChars(name, "_.:-");
}

// The items of an enabled_backends text, as they stand (blanks are not part of INI values here).
std::vector<std::string> ListItems(const std::string& list) {
    std::vector<std::string> items;
    size_t start = 0;
    while (true) {
        size_t comma = list.find(',', start);
        items.push_back(list.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (comma == std::string::npos) {
            return items;
        }
        start = comma + 1;
    }
}

bool ListHas(const std::string& list, const std::string& name) {
    for (const std::string& item : ListItems(list)) {
        if (item == name) {
            return true;
        }
    }
    return false;
}

std::string ListWith(const std::string& list, const std::string& name) {
    return list.empty() ? name : list + "," + name;
}

std::string ListWithout(const std::string& list, const std::string& name) {
    std::string out;
    bool first = true;
    for (const std::string& item : ListItems(list)) {
        if (item == name) {
            continue;
        }
        out += (first ? "" : ",") + item;
        first = false;
    }
    return out;
}

// Edits of cinder.conf, the shares files and openrc, one at a time: a mutex between this
// process's connections, and a lock file for anything else that takes it.
class CinderEditLock {
public:
    CinderEditLock() : guard_(Mutex()) {
        fd_ = open(kEditLockPath, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        locked_ = fd_ >= 0 && ZvFile::LockFile(fd_, ZvFile::ZV_FILE_LOCK_EXCLUSIVE, kEditLockSeconds) == 0;
    }
    ~CinderEditLock() {
        if (fd_ >= 0) {
            if (locked_) {
                ZvFile::UnlockFile(fd_);
            }
            close(fd_);
        }
    }
    bool Locked() const { return locked_; }

private:
    static std::mutex& Mutex() {
        static std::mutex m;
        return m;
    }
    std::lock_guard<std::mutex> guard_;
    int fd_ = -1;
    bool locked_ = false;
};

// One creation of a back end at a time, from its first check to its answer: a failed creation
// gives back what it changed, and that must never be what another creation of the same back
// end made meanwhile. Creations of other back ends go on beside it.
class BackendCreationLock {
public:
    explicit BackendCreationLock(const std::string& name) : name_(name) {
        std::unique_lock<std::mutex> lock(Shared().mutex);
        Shared().freed.wait(lock, [this] { return Shared().held.count(name_) == 0; });
        Shared().held.insert(name_);
    }
    ~BackendCreationLock() {
        {
            std::lock_guard<std::mutex> lock(Shared().mutex);
            Shared().held.erase(name_);
        }
        Shared().freed.notify_all();
    }
    BackendCreationLock(const BackendCreationLock&) = delete;
    BackendCreationLock& operator=(const BackendCreationLock&) = delete;

private:
    struct State {
        std::mutex mutex;
        std::condition_variable freed;
        std::set<std::string> held;
    };
    static State& Shared() {
        static State state;
        return state;
    }
    std::string name_;
};

// Runs a line and judges its exit status: 0, or the code given.
int RunChecked(const std::string& command, int failure) {
    int status = -1;
    return ZvUtil::ZvDoSystemCommand(command, &status) == 0 && status == 0 ? 0 : failure;
}

// The name of the running Cinder volume container: 0, or 550.
int FindContainer(const char* function, std::string* name) {
    std::string out;
    int ret = ZvUtil::ZvDoSystemCommandWithDetail("docker ps --format 'table {{.Names}}'", &out);
    std::string found = ret == 0 ? PickContainerName(out, kContainerKey) : std::string();
    if (found.empty()) {
        ZV_LOG_AS(function, ZV_LOG_ERROR, kCommandFailed, "get container name by key error, container_name_key:%s",
                  std::string(kContainerKey));
        return kCommandFailed;
    }
    *name = found;
    return 0;
}

// Runs Cinder commands with the OpenStack credentials of the openrc file. The password never
// stands in an argument vector: on the host the commands source the owner-only file; in a
// container the file's text and the commands reach bash on standard input. Returns the
// command line as it may be logged (without the credentials) in *shown.
int RunCinderCommands(const std::string& container, const std::vector<std::string>& commands, std::string* shown) {
    std::string script;
    for (const std::string& command : commands) {
        script += (script.empty() ? "" : "; ") + command;
    }
    *shown = script;
    if (container.empty()) {
        // Without a readable openrc the commands run with no credentials of ours, as before.
        return RunChecked(std::string("[ ! -r ") + kOpenrcPath + " ] || . " + kOpenrcPath + "; " + script,
                          kCommandFailed);
    }
    std::string feed = std::string("{ cat ") + kOpenrcPath + " 2>/dev/null; echo; printf '%s\\n' " +
                       ZvUtil::ShellQuote(script) +
                       "; } | docker exec -i -u root " + ZvUtil::ShellQuote(container) + " bash -s";
    return RunChecked(feed, kCommandFailed);
}

void RestartVolumeService(const std::string& container, bool both_units) {
    int status = 0;
    if (!container.empty()) {
        const std::string quoted = ZvUtil::ShellQuote(container);
        ZvUtil::ZvDoSystemCommand("docker stop " + quoted + "; docker start " + quoted, &status);
        return;
    }
    ZvUtil::ZvDoSystemCommand("systemctl restart openstack-cinder-volume.service", &status);
    if (both_units) {
        ZvUtil::ZvDoSystemCommand("systemctl restart cinder-volume.service", &status);
    }
    if (ZvFile::FileExist("/etc/init.d/cinder-volume") == 0) {
        ZvUtil::ZvDoSystemCommand("/etc/init.d/cinder-volume restart", &status);
    }
}

// A mount table field as the kernel writes it: blanks, tabs, line breaks and backslashes as
// three octal digits after a backslash ("\040").
std::string MountFieldValue(const std::string& field) {
    auto octal = [](char c) { return c >= '0' && c <= '7'; };
    std::string out;
    for (size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size() && octal(field[i + 1]) && octal(field[i + 2]) &&
            octal(field[i + 3])) {
            out += static_cast<char>(((field[i + 1] - '0') << 6) | ((field[i + 2] - '0') << 3) | (field[i + 3] - '0'));
            i += 3;
        } else {
            out += field[i];
        }
    }
    return out;
}

// Calls visit(line, source, target) for each line of a mount table, its fields decoded.
template <typename Visit>
void ForEachMount(const std::string& table, Visit visit) {
    size_t at = 0;
    while (at < table.size()) {
        size_t end = table.find('\n', at);
        const std::string line = table.substr(at, end == std::string::npos ? std::string::npos : end - at);
        at = end == std::string::npos ? table.size() : end + 1;
        const size_t blank = line.find(' ');
        const std::string target =
            blank == std::string::npos ? "" : line.substr(blank + 1, line.find(' ', blank + 1) - blank - 1);
        visit(line, MountFieldValue(line.substr(0, blank)), MountFieldValue(target));
    }
}

// The lines of a mount table whose source field is exactly the share.
std::string MountLinesOf(const std::string& table, const std::string& share) {
    std::string result;
    ForEachMount(table, [&](const std::string& line, const std::string& source, const std::string&) {
        if (source == share) {
            result += line + "\n";
        }
    });
    return result;
}

// Whether a mount table holds a mount of one of the sources at exactly the point.
bool MountedAt(const std::string& table, const std::vector<std::string>& sources, const std::string& point) {
    bool found = false;
    ForEachMount(table, [&](const std::string&, const std::string& source, const std::string& target) {
        found = found || (target == point && std::find(sources.begin(), sources.end(), source) != sources.end());
    });
    return found;
}

// A command line run here, or as root in the container.
std::string InPlace(const std::string& container, const std::string& command) {
    return container.empty() ? command : "docker exec -u root " + ZvUtil::ShellQuote(container) + " " + command;
}

// Runs a listing of the mount table, here or in the container, within its time limit: 0 with
// the table, or 550.
int ReadMountTable(const std::string& container, const char* function, std::string* table) {
    const std::string command = InPlace(container, "cat /proc/mounts");
    int status = -1;
    int ret = ZvUtil::ZvDoSystemCommandWithDeadline(command, kMountToolSeconds, table, &status);
    if (ret != 0 || status != 0) {
        ZV_LOG_AS(function, ZV_LOG_ERROR, kCommandFailed, "get nfs mount result error, command_str:%s ret:%s", command,
                  ZvUtil::NumToStr(ret != 0 ? ret : status));
        return kCommandFailed;
    }
    return 0;
}

// In the shares file a blank would end the share and start Cinder's mount options: it is
// written as Cinder reads a blank back, "\040".
std::string SharesFileText(const std::string& share) { return ZvUtil::ReplaceStringAllDistinct(share, " ", "\\040"); }

std::string ShareOfSharesFile(const std::string& content) {
    return ZvUtil::ReplaceStringAllDistinct(WithoutLineBreaks(content), "\\040", " ");
}

// A host that no shares line can misread: no blank, control character or comment mark, and
// no leading "-", which mount would read as an option.
bool ShareHostOk(const std::string& host) {
    if (host.empty() || host[0] == '#' || host[0] == '-') {
        return false;
    }
    for (unsigned char c : host) {
        if (c <= ' ' || c == 0x7f) {
            return false;
        }
    }
    return true;
}

// An exported path: blanks are written as Cinder expects them; other separators and control
// characters (a tab, a line break) have no form in the shares file.
bool SharePathOk(const std::string& path) {
    for (unsigned char c : path) {
        if (c < ' ' || c == 0x7f) {
            return false;
        }
    }
    return path.find("\\040") == std::string::npos;
}

std::string MountText(const std::string& host_ip, std::string source_path) {
    while (!source_path.empty() && (source_path.back() == '/' || source_path.back() == '\\')) {
        source_path.pop_back();
    }
    return host_ip + ":" + source_path;
}

std::string SharesFile(const std::string& dir, const std::string& backend) { return dir + "/nfs_shares_" + backend; }

// A path in the form the mount table shows it, "." steps and repeated or trailing slashes gone;
// false unless it is absolute, without ".." steps and references left unexpanded.
bool WholeAbsolutePath(const std::string& path, std::string* clean) {
    if (path.empty() || path[0] != '/' || path.find('$') != std::string::npos) {
        return false;
    }
    std::string out;
    size_t at = 0;
    while (at < path.size()) {
        size_t slash = path.find('/', at);
        const std::string step = path.substr(at, slash == std::string::npos ? std::string::npos : slash - at);
        at = slash == std::string::npos ? path.size() : slash + 1;
        if (step == "..") {
            return false;
        }
        if (!step.empty() && step != ".") {
            out += "/" + step;
        }
    }
    *clean = out.empty() ? "/" : out;
    return true;
}

// Where Cinder mounts the back end's shares: the section's nfs_mount_point_base (by default
// "$state_path/mnt"), with state_path of [DEFAULT] (by default Cinder's). 0, or 4 with the
// expanded text in *base when that names no whole absolute path.
int CinderMountBase(const ZvIniText& conf, const std::string& backend, std::string* base) {
    std::string text;
    if (conf.Value(backend, "nfs_mount_point_base", &text) != 0) {
        text = "$state_path/mnt";
    }
    for (const char* reference : {"$state_path", "${state_path}"}) {
        const std::string ref = reference;
        if (text.compare(0, ref.size(), ref) == 0 && (text.size() == ref.size() || text[ref.size()] == '/')) {
            std::string state_path;
            if (conf.Value("DEFAULT", "state_path", &state_path) != 0) {
                state_path = kCinderStatePath;
            }
            text = state_path + text.substr(ref.size());
            break;
        }
    }
    *base = text;
    return WholeAbsolutePath(text, base) ? 0 : kBadValue;
}

// The back end's own mount of its share, where the volume service runs: in its container, then
// on the host, which sees a mount the container shares with it. A mount of the share anywhere
// else is not this back end's and is left alone. 0 (unmounted, or none), the umount's code,
// 550, or 1 when it stays mounted.
int UnmountOwnMount(const char* fn, const std::string& container, const std::string& share, const std::string& point) {
    // The share may be mounted under the text as written or without its trailing slash.
    const std::size_t colon = share.find(':');
    const std::vector<std::string> sources = {
        share, colon == std::string::npos ? share : MountText(share.substr(0, colon), share.substr(colon + 1))};
    std::vector<std::string> places = {""};
    if (!container.empty()) {
        places.insert(places.begin(), container);
    }
    for (const std::string& place : places) {
        std::string table;
        int ret = ReadMountTable(place, fn, &table);
        if (ret != 0) {
            return ret;
        }
        if (!MountedAt(table, sources, point)) {
            continue;
        }
        const std::string umount = InPlace(place, "umount -- " + ZvUtil::ShellQuote(point));
        std::string output;
        int status = -1;
        ret = ZvUtil::ZvDoSystemCommandWithDeadline(umount, kMountToolSeconds, &output, &status);
        if (ret != 0) {
            ZV_LOG_AS(fn, ZV_LOG_ERROR, ret, "excute umount nfs string error, command_str: %s", umount);
            return ret;
        }
        ret = ReadMountTable(place, fn, &table);
        if (ret != 0) {
            return ret;
        }
        // A share that is busy stays mounted: that is a failure, not a removal.
        if (MountedAt(table, sources, point)) {
            ZV_LOG_AS(fn, ZV_LOG_ERROR, kNotMounted, "nfs share still mounted after umount, share: %s", share);
            return kNotMounted;
        }
    }
    return 0;
}

// A file one request changes, as it was before, so that a failure gives it back.
struct FileChange {
    std::string path;
    bool existed = false;
    std::string before;
    bool written = false;
    std::string text;  // what this request wrote
};

// Records the file's state: 0, or the read's code (a missing file is a state too).
int TakeState(const std::string& path, FileChange* change) {
    change->path = path;
    change->existed = ZvFile::FileExist(path) == 0;
    if (!change->existed) {
        return 0;
    }
    return ZvFile::GetFileContent(path, &change->before);
}

// The whole text, mode and owner kept (an empty text empties the file in place).
int WriteWhole(const std::string& path, const std::string& text, mode_t perm) {
    if (text.empty()) {
        int fd = ZvFile::OpenFile(path, ZvFile::ZV_FILE_OPEN_CREATE_TRUNC_WRONLY, perm);
        return fd > 0 && ZvFile::CloseFile(fd, true) ? 0 : 88;
    }
    return ZvFile::SaveFileContent(path, text, perm);
}

int Write(FileChange* change, const std::string& text, mode_t perm) {
    int ret = WriteWhole(change->path, text, perm);
    if (ret == 0) {
        change->written = true;
        change->text = text;
    }
    return ret;
}

// Gives the file back as it was, unless someone changed it since this request wrote it.
void GiveBack(const FileChange& change, mode_t perm) {
    if (!change.written) {
        return;
    }
    std::string now;
    if (ZvFile::FileExist(change.path) != 0 || ZvFile::GetFileContent(change.path, &now) != 0 || now != change.text) {
        return;
    }
    if (change.existed) {
        WriteWhole(change.path, change.before, perm);
    } else {
        ZvFile::DelFile(change.path);
    }
}

// cinder.conf after a failed request: as it was when nobody edited it since; otherwise this
// request's section and list item put back the way they were, beside the other's edits.
void GiveBackCinderConf(const FileChange& change, const std::string& backend) {
    if (!change.written) {
        return;
    }
    std::string now;
    if (ZvFile::GetFileContent(change.path, &now) != 0) {
        return;
    }
    if (now == change.text) {
        WriteWhole(change.path, change.before, ZvFile::ZV_FILE_CREATE_PERM);
        return;
    }
    const ZvIniText before(change.before);
    ZvIniText conf(now);
    conf.TakeSection(before, backend);
    std::string was;
    std::string list;
    before.Value("DEFAULT", "enabled_backends", &was);
    if (conf.Value("DEFAULT", "enabled_backends", &list) == 0 && ListHas(list, backend) != ListHas(was, backend)) {
        conf.SetValue("DEFAULT", "enabled_backends",
                      ListHas(was, backend) ? ListWith(list, backend) : ListWithout(list, backend));
    }
    if (conf.Text() != now) {
        WriteWhole(change.path, conf.Text(), ZvFile::ZV_FILE_CREATE_PERM);
    }
}

// What request 31 changes on the host, and its undoing.
struct CreateChanges {
    FileChange backup;
    FileChange openrc;
    FileChange shares;
    FileChange conf;
    std::string backend;

    void Undo() const {
        CinderEditLock lock;
        GiveBackCinderConf(conf, backend);
        GiveBack(shares, ZvFile::ZV_FILE_CREATE_PERM);
        GiveBack(openrc, 0600);
        GiveBack(backup, 0600);
    }
};


}  // namespace

int KvmVirtRpcServer::BuildOpenrc(const KvmCreateNfsBackendInfo& info) {
    auto exported = [](const char* name, const std::string& value) {
        return std::string("export ") + name + "=" + ZvUtil::ShellQuote(value) + ";";
    };
    std::string text = exported("OS_NO_CACHE", "true");
    if (info.os_domain_name.empty()) {
        text += exported("OS_TENANT_NAME", info.os_project_name);
    } else {
        text += exported("OS_PROJECT_NAME", info.os_project_name);
        text += exported("OS_USER_DOMAIN_NAME", info.os_user_domain_name);
        text += exported("OS_PROJECT_DOMAIN_NAME", info.os_project_domain_name);
        text += exported("OS_IDENTITY_API_VERSION", info.os_identity_api_version);
    }
    text += exported("OS_USERNAME", info.os_username);
    text += exported("OS_PASSWORD", info.os_password);
    text += exported("OS_AUTH_URL", info.os_auth_url);
    text += exported("OS_AUTH_STRATEGY", "keystone");
    if (!info.os_region_name.empty()) {
        text += exported("OS_REGION_NAME", info.os_region_name);
    }
    for (const char* name : {"CINDER", "GLANCE", "KEYSTONE", "NOVA", "NEUTRON"}) {
        text += exported((std::string(name) + "_ENDPOINT_TYPE").c_str(), "publicURL");
    }
    text += "export PYTHONIOENCODING=UTF-8\n";
    if (ZvFile::SaveFileContent(kOpenrcPath, text, 0600) != 0) {
        ZV_LOG_AS("BuildOpenrc", ZV_LOG_ERROR, 1, "save openrc error, cmd: %s", std::string(kOpenrcPath));
        return 1;
    }
    return 0;
}

int KvmVirtRpcServer::GetNfsMountResult(const std::string& container_key, const std::string& mount_text,
                                        std::string* result) {
    (void)container_key;  // the one container the service works with
    std::string container;
    if (g_velmora_conf.GetDockerFlag()) {
        int ret = FindContainer("GetNfsMountResult", &container);
        if (ret != 0) {
            return ret;
        }
    }
    std::string table;
    int ret = ReadMountTable(container, "GetNfsMountResult", &table);
    if (ret != 0) {
        return ret;
    }
    *result = MountLinesOf(table, mount_text);
    return 0;
}

int KvmVirtRpcServer::HandleCreateOpenstackNfs(const KvmCreateNfsBackendInfo& info) {
    const char* fn = ServingName();
    int ret = 0;
    const std::string& name = info.storage_pool_name;
    if (!BackendNameOk(name) || HasLineBreak(info.host_ip) || HasLineBreak(info.source_path) ||
        !ShareHostOk(info.host_ip) || !SharePathOk(info.source_path)) {
        return Refuse(NfsFailure(kBadValue, __LINE__, "invalid nfs backend, name: %s", name));
    }
    BackendCreationLock creating(name);
    const NfsPaths paths = DeploymentPaths();
    // Everything that can refuse the request is asked before the first change.
    std::string container;
    if (g_velmora_conf.GetDockerFlag()) {
        ret = FindContainer(fn, &container);
        if (ret != 0) {
            return Answer(ret);
        }
    }
    CreateChanges changes;
    changes.backend = name;
    {
        CinderEditLock lock;
        if (!lock.Locked()) {
            return Refuse(
                NfsFailure(1, __LINE__, "lock cinder config error, lock file: %s", std::string(kEditLockPath)));
        }
        ret = TakeState(paths.cinder_conf, &changes.conf);
        ret = ret == 0 && !changes.conf.existed ? 86 : ret;
        if (ret != 0) {
            return Refuse(NfsFailure(ret, __LINE__, "read cinder config error, cinder_conf:%s", paths.cinder_conf));
        }
        ZvIniText conf(changes.conf.before);
        // Another driver's back end, or an NFS one the administrator made, is never taken over.
        std::string driver;
        std::string shares_config;
        conf.Value(name, "volume_driver", &driver);
        conf.Value(name, "nfs_shares_config", &shares_config);
        if (conf.HasSection(name) && (driver != kNfsDriver || shares_config != SharesFile(paths.shares_named, name))) {
            return Refuse(NfsFailure(kBadValue, __LINE__,
                                     "backend of cinder config is not an nfs backend of this service, backend:%s",
                                     name));
        }
        std::string list;
        conf.Value("DEFAULT", "enabled_backends", &list);
        ret = 0;
        if (!ListHas(list, name)) {
            ret = conf.SetSection("DEFAULT");
            ret = ret == 0 ? conf.SetValue("DEFAULT", "enabled_backends", ListWith(list, name)) : ret;
        }
        ret = ret == 0 ? conf.SetSection(name) : ret;
        const std::pair<const char*, std::string> keys[] = {
            {"volume_driver", kNfsDriver},
            {"nfs_shares_config", SharesFile(paths.shares_named, name)},
            {"nfs_mount_point_base", "$state_path/mnt"},
            {"volume_backend_name", name},
        };
        for (const auto& kv : keys) {
            ret = ret == 0 ? conf.SetValue(name, kv.first, kv.second) : ret;
        }
        const std::string shares = SharesFile(paths.shares_written, name);
        int state = TakeState(kOpenrcPath, &changes.openrc);
        state = state == 0 ? TakeState(shares, &changes.shares) : state;
        state = state == 0 ? TakeState(paths.cinder_conf + ".bak", &changes.backup) : state;
        if (ret != 0 || state != 0) {
            ret = ret != 0 ? ret : state;
            return Refuse(NfsFailure(ret, __LINE__, "edit cinder config error, cinder_conf:%s, backend:%s",
                                     paths.cinder_conf, name));
        }

        // The changes, cinder.conf last and whole; a failed one gives back those made before it.
        if (!changes.backup.existed) {
            // cinder.conf holds service passwords: the copy is owner-only.
            ret = Write(&changes.backup, changes.conf.before, 0600);
            if (ret != 0) {
                return Refuse(
                    NfsFailure(ret, __LINE__, "backup cinder config error, cinder_conf:%s", paths.cinder_conf));
            }
        }
        if (BuildOpenrc(info) != 0) {
            ZV_LOG_AS(fn, ZV_LOG_ERROR, 1, "build openrc file error");
            GiveBack(changes.backup, 0600);
            return Answer(1);
        }
        changes.openrc.written = true;
        ZvFile::GetFileContent(kOpenrcPath, &changes.openrc.text);
        ret = Write(&changes.shares, SharesFileText(info.host_ip + ":" + info.source_path), ZvFile::ZV_FILE_CREATE_PERM);
        if (ret != 0) {
            ZV_LOG_AS(fn, ZV_LOG_ERROR, ret, "save nfs_shares file error, path:%s", shares);
        } else {
            ret = Write(&changes.conf, conf.Text(), ZvFile::ZV_FILE_CREATE_PERM);
            if (ret != 0) {
                ZV_LOG_AS(fn, ZV_LOG_ERROR, ret, "edit cinder config error, cinder_conf:%s, backend:%s",
                          paths.cinder_conf, name);
            }
        }
        if (ret != 0) {
            GiveBack(changes.shares, ZvFile::ZV_FILE_CREATE_PERM);
            GiveBack(changes.openrc, 0600);
            GiveBack(changes.backup, 0600);
            return Answer(ret);
        }
    }

    const std::string quoted = ZvUtil::ShellQuote(name);
    const std::string type_create = "cinder type-create " + quoted;
    const std::string type_key = "cinder type-key " + quoted + " set volume_backend_name=" + quoted;
    std::string shown;
    // In a host deployment a type-create that ran made the type: a later failure takes it away.
    bool type_made = false;
    auto fail = [&](int code, bool restarted) {
        std::string ignored;
        if (type_made && RunCinderCommands("", {"cinder type-delete " + quoted}, &ignored) != 0) {
            ZV_LOG_AS(fn, ZV_LOG_ERROR, kCommandFailed, "delete cinder type error, command_str: %s", ignored);
        }
        changes.Undo();
        if (restarted) {
            RestartVolumeService(container, true);
        }
        return Answer(code);
    };
    if (!container.empty()) {
        if (RunCinderCommands(container, {type_create, type_key}, &shown) != 0) {
            ZV_LOG_AS(fn, ZV_LOG_ERROR, kCommandFailed, "create cinder type and service error, command_str: %s", shown);
            return fail(kCommandFailed, false);
        }
    } else {
        if (RunCinderCommands("", {type_create}, &shown) != 0) {
            ZV_LOG_AS(fn, ZV_LOG_ERROR, kCommandFailed, "create cinder type error, command_str: %s", shown);
            return fail(kCommandFailed, false);
        }
        type_made = true;
        if (RunCinderCommands("", {type_key}, &shown) != 0) {
            ZV_LOG_AS(fn, ZV_LOG_ERROR, kCommandFailed, "set cinder type key and backend name error, command_str: %s",
                      shown);
            return fail(kCommandFailed, false);
        }
    }
    RestartVolumeService(container, true);

    const std::string mount_text = MountText(info.host_ip, info.source_path);
    std::string result;
    for (int check = 1; check <= kMountChecks; ++check) {
        std::this_thread::sleep_for(std::chrono::seconds(kMountWaitSeconds));
        ret = GetNfsMountResult(kContainerKey, mount_text, &result);
        if (ret != 0) {
            ZV_LOG_AS(fn, ZV_LOG_ERROR, ret, "excute command string error, nfs_shared_path: %s", mount_text);
            return fail(ret, true);
        }
        if (!result.empty()) {
            return Answer(0);
        }
    }
    ZV_LOG_AS(fn, ZV_LOG_ERROR, kNotMounted, "mount nfs fail, nfs_shared_path: %s, result:%s", mount_text, result);
    return fail(kNotMounted, true);
}

int KvmVirtRpcServer::HandleGetOpenstackNfsServerInfo(const ZvRpcBody& body) {
    if (body.Length() == 0) {
        return Answer(kBadValue);
    }
    const NfsPaths paths = DeploymentPaths();
    const std::string host = body.TrailingText(0);
    std::string backend;
    std::string pool;
    size_t at = host.find('@');
    if (at != std::string::npos) {
        std::string rest = host.substr(at + 1);
        size_t hash = rest.find('#');
        if (hash != std::string::npos) {
            backend = rest.substr(0, hash);
            pool = rest.substr(hash + 1);
        }
    }
    ZvRpcReplyData reply;
    reply.names = {"", ""};
    if (!backend.empty() && !pool.empty()) {
        std::string config;
        int ret = ZvUtil::GetConfigValueOfKeyInSection(paths.cinder_conf, pool, "nfs_shares_config", &config);
        if (ret != 0) {
            return Refuse(NfsFailure(ret, __LINE__, "get nfs shares config path error, backend:%s", pool));
        }
        const std::string file = paths.shares_written + "/" + ZvUtil::BaseName(config);
        std::string content;
        ret = ZvFile::GetFileContent(file, &content);
        if (ret != 0) {
            return Refuse(
                NfsFailure(ret, __LINE__, "get nfs shares config content error, nfs_shares_config_pathname:%s", file));
        }
        content = ShareOfSharesFile(content);
        size_t colon = content.find(':');
        if (colon != std::string::npos) {
            reply.names = {content.substr(0, colon).substr(0, ZV_RPC_REPLY_SLOT_LEN - 1),
                           content.substr(colon + 1).substr(0, ZV_RPC_REPLY_SLOT_LEN - 1)};
        }
    }
    return Reply(reply);
}

int KvmVirtRpcServer::HandleDeleteCinderStoragePool(const ZvRpcBody& body) {
    typedef KvmDeleteCinderPoolReq R;
    const char* fn = ServingName();
    const NfsPaths paths = DeploymentPaths();
    const std::string volume_type = body.Text<R::VolumeType>();
    const std::string volume_host = body.TrailingText(R::kFixed);
    std::string service_host;
    std::string backend;
    size_t hash = volume_host.find('#');
    if (hash != std::string::npos) {
        service_host = volume_host.substr(0, hash);
        size_t at = service_host.find('@');
        if (at != std::string::npos) {
            backend = service_host.substr(at + 1);
        }
    }
    // The service host is an argument of cinder-manage: never one it could take for an option.
    if (volume_type.empty() || service_host.empty() || service_host[0] == '-' || backend.empty()) {
        return Answer(kBadValue);
    }
    // Everything that can refuse the request is asked before the first change.
    int ret = 0;
    std::string container;
    if (g_velmora_conf.GetDockerFlag()) {
        ret = FindContainer(fn, &container);
        if (ret != 0) {
            return Answer(ret);
        }
    }
    const std::string shares = SharesFile(paths.shares_written, backend);
    FileChange conf_change;
    std::string share;
    std::string own_point;
    {
        CinderEditLock lock;
        if (!lock.Locked()) {
            return Refuse(
                NfsFailure(1, __LINE__, "lock cinder config error, lock file: %s", std::string(kEditLockPath)));
        }
        ret = TakeState(paths.cinder_conf, &conf_change);
        ZvIniText conf(conf_change.before);
        // Only a back end this service made may go: its section names this service's shares
        // file. Never DEFAULT, another driver's, or an NFS back end the administrator made.
        std::string driver;
        std::string shares_config;
        conf.Value(backend, "volume_driver", &driver);
        conf.Value(backend, "nfs_shares_config", &shares_config);
        if (ret == 0 && (!BackendNameOk(backend) || driver != kNfsDriver ||
                         shares_config != SharesFile(paths.shares_named, backend))) {
            return Refuse(NfsFailure(kBadValue, __LINE__,
                                     "not an nfs backend of this service in cinder config, backend:%s", backend));
        }
        // The volume type this service made for the back end carries the back end's name; any
        // other type is someone else's.
        if (ret == 0 && volume_type != backend) {
            return Refuse(NfsFailure(kBadValue, __LINE__,
                                     "volume type is not the one of the backend, volume_type:%s, backend:%s",
                                     volume_type, backend));
        }
        std::string list;
        ret = ret == 0 ? conf.Value("DEFAULT", "enabled_backends", &list) : ret;
        if (ret != 0) {
            return Refuse(NfsFailure(ret, __LINE__,
                                     "get enabled_backends in cinder config error, section: DEFAULT, cinder_conf:%s",
                                     paths.cinder_conf));
        }
        std::string content;
        ret = ZvFile::GetFileContent(shares, &content);
        if (ret != 0) {
            return Refuse(NfsFailure(ret, __LINE__, "get nfs shared config content error, backend:%s", backend));
        }
        share = ShareOfSharesFile(content);
        // Cinder's mount of the share is the one this back end owns: its mount base and the
        // share's MD5, the name Cinder gives it.
        std::string base;
        if (CinderMountBase(conf, backend, &base) != 0) {
            return Refuse(NfsFailure(kBadValue, __LINE__,
                                     "nfs mount point base of cinder config is not a whole absolute path, "
                                     "backend:%s, base:%s",
                                     backend, base));
        }
        if (!share.empty()) {
            own_point = (base == "/" ? "" : base) + "/" + ZvUtil::Md5(share.data(), static_cast<int>(share.size()));
        }
        const std::string remaining = ListWithout(list, backend);
        ret = conf.SetValue("DEFAULT", "enabled_backends", remaining);
        ret = ret == 0 ? conf.DelSection(backend) : ret;
        ret = ret == 0 ? Write(&conf_change, conf.Text(), ZvFile::ZV_FILE_CREATE_PERM) : ret;
        if (ret != 0) {
            return Refuse(NfsFailure(ret, __LINE__, "del section from cinder config error, cinder:%s backend:%s",
                                     paths.cinder_conf, backend));
        }
    }
    auto fail = [&](int code) {
        CinderEditLock lock;
        GiveBackCinderConf(conf_change, backend);
        return Answer(code);
    };

    const std::string type_delete = "cinder type-delete " + ZvUtil::ShellQuote(volume_type);
    const std::string service_remove = "cinder-manage service remove cinder-volume " + ZvUtil::ShellQuote(service_host);
    std::string shown;
    if (!container.empty()) {
        if (RunCinderCommands(container, {type_delete, service_remove}, &shown) != 0) {
            ZV_LOG_AS(fn, ZV_LOG_ERROR, kCommandFailed, "delete cinder backend storage error, command_str: %s", shown);
            return fail(kCommandFailed);
        }
    } else {
        if (RunCinderCommands("", {type_delete}, &shown) != 0) {
            ZV_LOG_AS(fn, ZV_LOG_ERROR, kCommandFailed, "delete cinder backend storage error, command_str: %s", shown);
            return fail(kCommandFailed);
        }
        if (RunCinderCommands("", {service_remove}, &shown) != 0) {
            ZV_LOG_AS(fn, ZV_LOG_ERROR, kCommandFailed, "delete cinder service error, command_str: %s", shown);
            return fail(kCommandFailed);
        }
    }
    RestartVolumeService(container, false);

    // Cinder no longer knows the back end: what is left is the mount Cinder made of its share.
    // An umount that hangs on a dead server is given up on after its time limit and answered.
    std::this_thread::sleep_for(std::chrono::seconds(kMountWaitSeconds));
    ret = own_point.empty() ? 0 : UnmountOwnMount(fn, container, share, own_point);
    ZvFile::DelFile(shares);
    return Answer(ret);
}
