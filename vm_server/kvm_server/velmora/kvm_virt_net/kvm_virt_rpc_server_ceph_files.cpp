// Request 42: the first Ceph configuration file and every keyring file of a folder, with their
// texts, as one JSON answer.

#include <fcntl.h>
#include <json/json.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "kvm_virt_net/kvm_virt_rpc_server.h"
#include "zv_common/zv_file.h"
#include "zv_rpc/zv_json_quoted_length.h"

namespace {

const int kNoBody = 4;
const uint64_t kChunk = 4 * 1024 * 1024;

// Reads a listed file's text, up to its first NUL, in pieces of bounded size, counting its
// quoted length into *length; false as soon as that count passes limit, before the piece is
// kept. A file that cannot be read gives an empty text, one whose end comes early the part
// read. Only regular files (links followed) are opened: a pipe or a device would block the
// connection.
bool ReadText(const std::string& path, uint64_t limit, ZvJsonQuotedLength* length, std::string* text) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return true;
    }
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        return true;
    }
    // The name may have changed in between: the opened file is what counts.
    if (fd == 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return true;
    }
    // Only what the file held when it was opened is read, so one that grows meanwhile ends.
    const uint64_t size = st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
    std::vector<char> piece(static_cast<size_t>(std::min(size, kChunk)));
    bool within = true;
    for (uint64_t at = 0; at < size;) {
        const int want = static_cast<int>(std::min(size - at, kChunk));
        const int got = ZvFile::Read(fd, piece.data(), want);
        if (got < 0) {
            text->clear();
            *length = ZvJsonQuotedLength();
            break;
        }
        const char* nul = static_cast<const char*>(memchr(piece.data(), 0, static_cast<size_t>(got)));
        const size_t keep = nul != nullptr ? static_cast<size_t>(nul - piece.data()) : static_cast<size_t>(got);
        length->Add(piece.data(), keep);
        if (length->Length() > limit) {
            within = false;
            break;
        }
        text->append(piece.data(), keep);
        // A zero byte ends the text, and so does the file's end coming early.
        if (nul != nullptr || got < want) {
            break;
        }
        at += static_cast<uint64_t>(want);
    }
    close(fd);
    return within;
}

Json::Value Entry(const std::string& name) {
    Json::Value entry(Json::objectValue);
    entry["content"] = "";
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
    // The files to read, in listing order; a name may be the configuration and a keyring.
    std::vector<std::pair<const std::string*, bool>> reads;
    bool conf_found = false;
    for (const std::string& name : names) {
        if (name.empty() || name[0] == '.') {
            continue;
        }
        if (!conf_found && name.find("conf") != std::string::npos) {
            root["conf"] = Entry(name);
            reads.emplace_back(&name, true);
            conf_found = true;
        }
        if (name.find("keyring") != std::string::npos) {
            root["keyring"].append(Entry(name));
            reads.emplace_back(&name, false);
        }
    }
    // The answer with every text empty, then each text's quoted length in place of its "":
    // the whole is known to fit before any text is kept.
    Json::FastWriter writer;
    uint64_t used = writer.write(root).size();
    if (used > kMaxReplyText) {
        return ReplyOverBound();
    }
    Json::ArrayIndex keyring = 0;
    for (const auto& read : reads) {
        const uint64_t limit = kMaxReplyText - used + 2;
        ZvJsonQuotedLength length;
        std::string text;
        if (!ReadText(dir + "/" + *read.first, limit, &length, &text)) {
            return ReplyOverBound();
        }
        length.Finish();
        if (length.Length() > limit) {
            return ReplyOverBound();
        }
        used += length.Length() - 2;
        Json::Value& entry = read.second ? root["conf"] : root["keyring"][keyring++];
        entry["content"] = text;
    }
    ZvRpcReplyData data;
    data.text = writer.write(root);
    return Reply(data);
}
