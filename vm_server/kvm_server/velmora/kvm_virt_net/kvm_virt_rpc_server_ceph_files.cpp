// Request 42: the first Ceph configuration file and every keyring file of a folder, with their
// texts, as one JSON answer.

#include <json/json.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "kvm_virt_net/kvm_virt_rpc_server.h"
#include "zv_common/zv_file.h"

namespace {

const int kNoBody = 4;

Json::Value FileEntry(const std::string& dir, const std::string& name) {
    std::string content;
    // A file that cannot be read is answered with what could be read of it. Only regular files
    // (links followed) are opened: a pipe or a device would block the connection.
    struct stat st;
    const std::string path = dir + "/" + name;
    if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        ZvFile::GetFileContent(path, &content);
    }
    Json::Value entry(Json::objectValue);
    entry["content"] = content;
    entry["name"] = name;
    return entry;
}

}  // namespace

int KvmVirtRpcServer::HandleGetCephConfigInfo(const ZvRpcBody& body) {
    if (body.Length() == 0) {
        return Answer(kNoBody);
    }
    const std::string dir = body.TrailingText(0);
    // Listed in-process, names in byte order and without hidden entries, as a listing of the
    // folder shows them; "conf" and "keyring" are looked for in the names alone.
    std::vector<std::string> names;
    ZvFile::ScanDir(dir, &names);
    std::sort(names.begin(), names.end());
    Json::Value root(Json::objectValue);
    root["conf"] = Json::Value(Json::objectValue);
    root["keyring"] = Json::Value(Json::arrayValue);
    bool conf_found = false;
    for (const std::string& name : names) {
        if (name.empty() || name[0] == '.') {
            continue;
        }
        if (!conf_found && name.find("conf") != std::string::npos) {
            root["conf"] = FileEntry(dir, name);
            conf_found = true;
        }
        if (name.find("keyring") != std::string::npos) {
            root["keyring"].append(FileEntry(dir, name));
        }
    }
    Json::FastWriter writer;
    ZvRpcReplyData data;
    data.text = writer.write(root);
    return Reply(data);
}
