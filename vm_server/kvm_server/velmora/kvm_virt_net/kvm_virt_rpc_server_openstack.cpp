// OpenStack back-end discovery: the controller addresses of nova.conf, the Nova image back end
// of a compute node, and the enabled Cinder back ends of this host, each with its Ceph material.
//
// Configuration files are read through the fetches (on this host or a node, in a container or
// not) into owner-only local copies, which are then read with the INI functions and deleted.

#include <json/json.h>

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "kvm_virt_net/kvm_virt_rpc_server.h"
#include "velmora_config.h"
#include "zv_common/zv_file.h"
#include "zv_common/zv_ini_text.h"
#include "zv_common/zv_log.h"
#include "zv_common/zv_log_text.h"
#include "zv_common/zv_util.h"
#include "zv_module/vm/vm_kvm_util.h"

namespace {

const char* const LOG_SOURCE = "kvm_virt_net/kvm_virt_rpc_server";
const int kParameterInvalid = 4;
// Longest controller address that HandleGetControllerIpList returns. A longer one is cut to this
// many characters and still sent, not refused.
const size_t kSlotText = 1023;

// An empty path means that no temporary name was ever obtained, so there is nothing to remove. The
// result of the delete is not looked at, and a file that could not be removed does not change the
// outcome of the request.
void DeleteIfThere(const std::string& path) {
    if (!path.empty() && ZvFile::FileExist(path) == 0) {
        ZvFile::DelFile(path);
    }
}

// A local copy deleted on every path out of its scope.
class TmpCopy {
public:
    // The path starts empty and is filled in by NewLocalTmpPath, so an object whose path was never
    // assigned is destroyed without touching the disk.
    TmpCopy() {}
    ~TmpCopy() { DeleteIfThere(path); }
    // Copying is barred because two objects with one path would both delete it, and the first to
    // go would take the file away from the other.
    TmpCopy(const TmpCopy&) = delete;
    TmpCopy& operator=(const TmpCopy&) = delete;
    std::string path;
};

// "ceph" for ".../ceph.conf": the base name without its last five characters.
std::string ClusterOf(const std::string& conf_path) {
    std::string base = ZvUtil::BaseName(conf_path);
    // The ending is cut by length and not compared: "east.conf" has nine characters and gives
    // "east". A name shorter than five characters is returned whole, which also keeps the
    // subtraction from wrapping round.
    return base.size() >= 5 ? base.substr(0, base.size() - 5) : base;
}

// A local copy read once: every key is looked up in the one parse, so a file of many keys or
// back ends costs one read, never one per key.
int ReadCopy(const std::string& path, ZvIniText* ini) {
    std::string text;
    // On failure the caller's ini is left as it was and the read's code is returned, so callers
    // must check the code before looking up keys.
    int code = ZvFile::GetFileContent(path, &text);
    if (code == 0) {
        *ini = ZvIniText(text);
    }
    return code;
}

// The text of the first readable, non-empty candidate, or empty.
template <typename Fetch>
std::string FirstKeyring(const std::vector<std::string>& candidates, Fetch fetch) {
    // The order of the candidates is their priority. A failed fetch is not reported; it only moves
    // the search on to the next path.
    for (const std::string& path : candidates) {
        std::string text;
        if (fetch(path, &text) == 0 && !text.empty()) {
            return text;
        }
    }
    // Callers store this empty text as the keyring and still succeed, so a missing keyring does
    // not fail a request.
    return std::string();
}

// The whole driver string must match, case included. The answer decides whether GetCinderBackend
// goes on to fetch Ceph material or describes the back end by its keys alone.
bool IsRbdDriver(const std::string& driver) {
    static const char* const kDrivers[] = {
        "cinder.volume.drivers.rbd.RBDDriver", "cinder.fh.volume.drivers.rbd.RBDDriver",
        "cinder.inspur.volume.drivers.inspur.rbd.RBDDriver", "cinder.volume.drivers.tds.iscsi_driver.SdsISCSIDriver"};
    for (const char* d : kDrivers) {
        if (driver == d) {
            return true;
        }
    }
    return false;
}

std::string WriteJson(const Json::Value& value) {
    // FastWriter puts the document on a single line and ends it with a line break, which is part
    // of the text sent back.
    Json::FastWriter writer;
    return writer.write(value);
}

// The addresses of the last rabbit_hosts line that is no comment: blanks and line breaks
// removed, ports cut off.
std::vector<std::string> RabbitHosts(const std::string& nova_conf) {
    std::string last;
    size_t start = 0;
    // The start may equal the size when the text is empty or ends in a line break. That last pass
    // sees an empty line, finds no further break and leaves the loop.
    while (start <= nova_conf.size()) {
        size_t end = nova_conf.find('\n', start);
        std::string line = nova_conf.substr(start, end == std::string::npos ? std::string::npos : end - start);
        size_t at = line.find("rabbit_hosts");
        // A '#' anywhere in the line rules it out, not just one at the start.
        if (line.find('#') == std::string::npos && at != std::string::npos) {
            // 12 is the length of "rabbit_hosts". The next character that is not a blank must be
            // '=', so a longer key such as "rabbit_hosts_extra = x" is passed over.
            size_t eq = line.find_first_not_of(" \t", at + 12);
            if (eq != std::string::npos && line[eq] == '=') {
                // Each later match replaces the earlier one, which is how the last line wins.
                last = line;
            }
        }
        if (end == std::string::npos) {
            break;
        }
        start = end + 1;
    }
    // Example: "rabbit_hosts = ctl1:5672, ctl2:5672" becomes "rabbit_hosts=ctl1:5672,ctl2:5672",
    // then "ctl1:5672,ctl2:5672" once the key is erased, and at last the two entries "ctl1" and
    // "ctl2". Dropping '\r' here also copes with files that have Windows line ends.
    std::string compact;
    for (char c : last) {
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n') {
            compact += c;
        }
    }
    // The blanks must be gone before this search, since it looks for the key and '=' side by side;
    // 13 is the length of the two together.
    size_t key = compact.find("rabbit_hosts=");
    if (key != std::string::npos) {
        compact.erase(key, 13);
    }
    std::vector<std::string> hosts;
    std::vector<std::string> pieces;
    // With no matching line nothing is split and the result is an empty list.
    if (!compact.empty()) {
        ZvUtil::SplitStringByPattern(compact, ",", pieces);
    }
    for (const std::string& piece : pieces) {
        std::vector<std::string> parts;
        ZvUtil::SplitStringByPattern(piece, ":", parts);
        hosts.push_back(parts.empty() ? piece : parts[0]);
    }
    return hosts;
}

}  // namespace

// Reads nova.conf directly from this host's disk, without the fetches and temporary copies used by
// the other two requests. A readable file with no rabbit_hosts line is answered with success and
// no names.
int KvmVirtRpcServer::HandleGetControllerIpList(const ZvRpcBody&) {
    const std::string path = g_velmora_conf.GetNovaConfigDir() + "/nova.conf";
    std::string text;
    int code = ZvFile::GetFileContent(path, &text);
    if (code != 0) {
        return Refuse(ZvRpcError::Make(code, __LINE__, "read nova config error, nova_config:%s", ZvLogText(path)));
    }
    ZvRpcReplyData data;
    // The host is taken by value because it may be shortened before it is stored.
    for (std::string host : RabbitHosts(text)) {
        if (host.size() > kSlotText) {
            host.resize(kSlotText);
        }
        data.names.push_back(host);
    }
    return Reply(data);
}

// Unlike the controller list, which travels in names, the back end is sent as JSON in the reply's
// text.
int KvmVirtRpcServer::HandleGetNovaBackend(const KvmRpcControllerProxyVmBaseReqMsg& msg) {
    KvmVmNovaBackendItem item;
    int code = GetNovaBackend(msg.host_ip, &item);
    if (code != 0) {
        return Refuse(ZvRpcError::Make(code, __LINE__, "get nova backend info error"));
    }
    ZvRpcReplyData data;
    GetNovaBackendAckMsgJsonString(item, &data.text);
    return Reply(data);
}

// The answer is all or nothing: GetCinderBackendList stops at the first back end it cannot
// describe, and the whole request is then refused.
int KvmVirtRpcServer::HandleGetCinderBackendList(const ZvRpcBody&) {
    KvmVmRpcGetCinderBackendListAckMsg ack;
    int code = GetCinderBackendList(&ack);
    if (code != 0) {
        return Refuse(ZvRpcError::Make(code, __LINE__, "get cinder backend list error"));
    }
    ZvRpcReplyData data;
    GetCinderBackendListAckMsgJsonString(ack, &data.text);
    return Reply(data);
}

// Everything is gathered in a local item and handed over only at a successful return, so on an
// error the caller's item is unchanged.
int KvmVirtRpcServer::GetNovaBackend(const std::string& host_ip, KvmVmNovaBackendItem* item) {
    if (item == nullptr) {
        return kParameterInvalid;
    }
    static const char kKey[] = "nova_compute";
    // Both copies are declared before the first return that follows a file being created, so each
    // exit below removes whatever was written.
    TmpCopy nova;
    TmpCopy ceph;
    int code = NewLocalTmpPath(&nova.path);
    if (code == 0) {
        code = NewLocalTmpPath(&ceph.path);
    }
    if (code != 0) {
        return code;
    }
    const std::string nova_conf = g_velmora_conf.GetNovaConfigDir() + "/nova.conf";
    code = CopyAndSaveFile(kKey, host_ip, nova_conf, nova.path);
    if (code != 0) {
        ZV_LOG(ZV_LOG_ERROR, code, "save nova config content to tmp file error");
        return code;
    }
    ZvIniText nova_ini;
    code = ReadCopy(nova.path, &nova_ini);
    if (code != 0) {
        ZV_LOG(ZV_LOG_ERROR, code, "get key list error, backend: libvirt");
        return code;
    }
    KvmVmNovaBackendItem found;
    // The result is held in a non-const map because the lookup with [] must work for a file
    // without a libvirt section. That case yields no keys, an empty images_type and the early
    // successful return below.
    auto libvirt = nova_ini.KeyValuesOfSections({"libvirt"});
    for (const auto& pair : libvirt["libvirt"]) {
        KvmVmKeyValueItem entry;
        entry.key = pair.first;
        entry.value = pair.second;
        // If the key is repeated, the last value read is kept here, while key_value_list receives
        // every occurrence.
        if (entry.key == "images_type") {
            found.images_type = entry.value;
        }
        found.key_value_list.push_back(entry);
    }
    // From here on only rbd is handled. For another type, say "qcow2", backend_name and the Ceph
    // fields keep their initial values.
    if (found.images_type != "rbd") {
        // Not an error: the back end is described by its keys alone.
        ZV_LOG(ZV_LOG_ERROR, 1, "unsupported nova backend type error, images_type:%s", found.images_type);
        *item = found;
        return 0;
    }
    // Looked up by key alone, with no section given, unlike the libvirt keys collected above.
    const std::string ceph_conf = nova_ini.LastValueOfKey("images_rbd_ceph_conf");
    code = CopyAndSaveFile(kKey, host_ip, ceph_conf, ceph.path);
    if (code != 0) {
        ZV_LOG(ZV_LOG_ERROR, code, "save images rbd ceph config content to tmp file error, images_rbd_ceph_conf:%s",
               ceph_conf);
        return code;
    }
    // Must be set before the keyring search, whose first candidate is built from it.
    found.backend_name = ClusterOf(ceph_conf);
    // The copy holds the configuration's text (carriage returns removed): no second fetch.
    code = ZvFile::GetFileContent(ceph.path, &found.ceph_config);
    if (code != 0) {
        ZV_LOG(ZV_LOG_ERROR, code, "cat tmp ceph config content error, tmp_images_rbd_ceph_conf: %s",
               ZvLogPiece(ceph.path));
        return code;
    }
    // This reads the fsid from the file and not from the text just loaded, so the copy has to
    // exist until here. A failure ends the whole call.
    code = ZvUtil::GetConfigValueOfKey(ceph.path, "fsid", &found.ceph_fsid);
    if (code != 0) {
        ZV_LOG(ZV_LOG_ERROR, code, "get fsid string error, tmp ceph config:%s", ZvLogPiece(ceph.path));
        return code;
    }
    found.ceph_username = nova_ini.LastValueOfKey("rbd_user");
    // Covers both a missing key and one with an empty value.
    if (found.ceph_username.empty()) {
        found.ceph_username = "admin";
    }
    const std::string dir = g_velmora_conf.GetCephConfigDir();
    // Tried from the most specific name to the most general. With "east.conf" and user "vms" the
    // order is east.client.vms.keyring, ceph.client.vms.keyring, ceph.client.nova.keyring, all in
    // the configured Ceph directory and not in the one named by images_rbd_ceph_conf.
    found.ceph_keyring = FirstKeyring(
        {dir + "/" + found.backend_name + ".client." + found.ceph_username + ".keyring",
         dir + "/ceph.client." + found.ceph_username + ".keyring", dir + "/ceph.client.nova.keyring"},
        [&](const std::string& path, std::string* text) { return GetFileContent(kKey, host_ip, path, text); });
    *item = found;
    return 0;
}

int KvmVirtRpcServer::GetCinderBackendList(KvmVmRpcGetCinderBackendListAckMsg* ack) {
    if (ack == nullptr) {
        return kParameterInvalid;
    }
    TmpCopy cinder;
    int code = NewLocalTmpPath(&cinder.path);
    if (code != 0) {
        return code;
    }
    const std::string cinder_conf = g_velmora_conf.GetCinderConfigDir() + "/cinder.conf";
    // The empty address stands where GetNovaBackend passes host_ip: the configuration wanted is
    // that of this host.
    code = CopyAndSaveFile("cinder_volume", "", cinder_conf, cinder.path);
    if (code != 0) {
        ZV_LOG(ZV_LOG_ERROR, code, "save cinder config content to tmp file error, cinder_config:%s", cinder_conf);
        return code;
    }
    ZvIniText ini;
    code = ReadCopy(cinder.path, &ini);
    if (code != 0) {
        ZV_LOG(ZV_LOG_ERROR, code, "get enabled_backends from cinder config error");
        return code;
    }
    // The vector keeps the configured order and any repeats, which shape the answer. The set built
    // from it serves only to ask the parse for each section once.
    std::vector<std::string> sections;
    ZvUtil::SplitStringByPattern(ini.LastValueOfKey("enabled_backends"), ",", sections);
    std::set<std::string> wanted;
    for (const std::string& section : sections) {
        wanted.insert(section);
    }
    // The names of the sections really present, used below to tell a section that is missing from
    // one that merely has no keys.
    std::set<std::string> listed;
    for (const std::string& name : ini.Sections()) {
        listed.insert(name);
    }
    // Must outlive the loop, because GetCinderBackend is given pointers to the lists inside it.
    const auto keys = ini.KeyValuesOfSections(wanted);
    // A back end named twice is described once and answered twice.
    std::map<std::string, KvmVmCinderBackendItem> described;
    KvmVmRpcGetCinderBackendListAckMsg found;
    for (const std::string& section : sections) {
        // An empty item ("a,,b") names no back end.
        if (ZvUtil::Trim(section).empty()) {
            continue;
        }
        // For "a,b,a" the third round finds "a" here and reuses its item, which saves fetching its
        // Ceph files again.
        auto done = described.find(section);
        if (done == described.end()) {
            KvmVmCinderBackendItem item;
            auto own = keys.find(section);
            // Enabled, yet without a section of its own: no keys.
            const bool has_keys = listed.count(section) != 0 && own != keys.end();
            // A null list makes GetCinderBackend return 1. So with "a,b" enabled and no section
            // for "b", the call fails and ack stays untouched, although "a" was already described.
            code = GetCinderBackend(has_keys ? &own->second : nullptr, section, &item);
            if (code != 0) {
                ZV_LOG(ZV_LOG_ERROR, code, "get cinder backend error, section: %s", section);
                return code;
            }
            done = described.emplace(section, item).first;
        }
        found.backend_list.push_back(done->second);
    }
    *ack = found;
    return 0;
}

// A null keys means the section does not exist and is an error; an empty list is accepted and
// gives an item with a name and no keys.
int KvmVirtRpcServer::GetCinderBackend(const std::vector<std::pair<std::string, std::string>>* keys,
                                       const std::string& section, KvmVmCinderBackendItem* item) {
    if (section.empty() || item == nullptr) {
        return kParameterInvalid;
    }
    if (keys == nullptr) {
        ZV_LOG(ZV_LOG_ERROR, 1, "get key list error, backend: %s", section);
        return 1;
    }
    KvmVmCinderBackendItem found;
    // The section name is also the fallback for the Ceph configuration's file name in
    // GetCephOtherInfo, so it has to be set before that call.
    found.backend_name = section;
    for (const auto& pair : *keys) {
        KvmVmKeyValueItem entry;
        entry.key = pair.first;
        entry.value = pair.second;
        const std::string& key = entry.key;
        if (key == "volume_backend_name") {
            found.volume_backend_name = entry.value;
        } else if (key == "volume_driver") {
            found.volume_driver = entry.value;
        }
        found.key_value_list.push_back(entry);
    }
    // Runs after the loop because GetCephOtherInfo takes its settings from the finished
    // key_value_list. Other drivers skip it and succeed with their keys alone.
    if (IsRbdDriver(found.volume_driver)) {
        int code = GetCephOtherInfo(&found);
        if (code != 0) {
            return code;
        }
    }
    *item = found;
    return 0;
}

// Takes key_value_list and backend_name as input and writes the Ceph fields straight into the same
// item. A late failure can leave it partly filled; GetCinderBackend passes its local item and
// drops it in that case.
int KvmVirtRpcServer::GetCephOtherInfo(KvmVmCinderBackendItem* item) {
    if (item == nullptr) {
        return kParameterInvalid;
    }
    static const char kKey[] = "cinder_volume";
    const std::string dir = g_velmora_conf.GetCephConfigDir();
    std::string user = "admin";
    std::string cluster;
    std::string conf_path;
    for (const KvmVmKeyValueItem& entry : item->key_value_list) {
        if (entry.key == "rbd_user") {
            user = entry.value;
        } else if (entry.key == "rbd_ceph_conf") {
            // Only the file name of the configured path is kept and the directory is replaced, so
            // a value ending in "/east.conf" is read as east.conf in the configured Ceph
            // directory.
            conf_path = dir + "/" + ZvUtil::BaseName(entry.value);
        } else if (entry.key == "rbd_cluster_name") {
            cluster = entry.value;
        }
    }
    // Without rbd_ceph_conf the back end's own name is used: section "rbd1" leads to rbd1.conf. If
    // no cluster name is set either, the cluster becomes "rbd1" and the first keyring tried for
    // the default user is rbd1.client.admin.keyring.
    if (conf_path.empty()) {
        conf_path = dir + "/" + item->backend_name + ".conf";
    }
    TmpCopy copy;
    int code = NewLocalTmpPath(&copy.path);
    if (code != 0) {
        return code;
    }
    code = CopyAndSaveFile(kKey, "", conf_path, copy.path);
    if (code != 0) {
        ZV_LOG(ZV_LOG_ERROR, code, "save rbd ceph config content to tmp file error");
        return code;
    }
    code = ZvFile::GetFileContent(copy.path, &item->ceph_config);
    if (code != 0) {
        ZV_LOG(ZV_LOG_ERROR, code, "cat ceph config content error, rbd_ceph_conf: %s", conf_path);
        return code;
    }
    code = ZvUtil::GetConfigValueOfKey(copy.path, "fsid", &item->ceph_fsid);
    if (code != 0) {
        ZV_LOG(ZV_LOG_ERROR, code, "get fsid from ceph config error, ceph config:%s", conf_path);
        return code;
    }
    // An explicit rbd_cluster_name takes precedence. This waits until conf_path is final, since
    // the name is derived from it.
    if (cluster.empty()) {
        cluster = ClusterOf(conf_path);
    }
    // The cluster's own keyring comes first, then the one under the plain "ceph" name. If neither
    // gives text, the keyring is empty and the call still succeeds.
    item->ceph_keyring =
        FirstKeyring({dir + "/" + cluster + ".client." + user + ".keyring", dir + "/ceph.client." + user + ".keyring"},
                     [&](const std::string& path, std::string* text) { return GetFileContent(kKey, "", path, text); });
    return 0;
}

// Returns 0 in every case, which is why the handler does not check it; json must not be null.
int KvmVirtRpcServer::GetNovaBackendAckMsgJsonString(const KvmVmNovaBackendItem& item, std::string* json) {
    *json = WriteJson(KvmUtil::NovaBackendJsonValue(item));
    return 0;
}

int KvmVirtRpcServer::GetCinderBackendItemJsonObj(const KvmVmCinderBackendItem& item, Json::Value* value) {
    KvmUtil::SetCinderBackendJsonMembers(item, value);
    return 0;
}

int KvmVirtRpcServer::GetCinderBackendListAckMsgJsonString(const KvmVmRpcGetCinderBackendListAckMsg& ack,
                                                          std::string* json) {
    Json::Value root(Json::objectValue);
    // An empty list is written as null and not as [], so readers of the reply must accept both
    // null and an array.
    if (ack.backend_list.empty()) {
        root["backend_list"] = Json::Value(Json::nullValue);
    } else {
        Json::Value list(Json::arrayValue);
        for (const KvmVmCinderBackendItem& item : ack.backend_list) {
            // A new object for each back end, so that no member set for one can carry over to the
            // next.
            Json::Value object(Json::objectValue);
            GetCinderBackendItemJsonObj(item, &object);
            list.append(object);
        }
        root["backend_list"] = list;
    }
    *json = WriteJson(root);
    return 0;
}
