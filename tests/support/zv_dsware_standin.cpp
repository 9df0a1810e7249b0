/*
 * Fakes a storage system's command line tools inside a sandbox, with the whole state in one JSON
 * file under root_. The constructor lays out the folders, writes shell wrappers that start a
 * Python program with that folder and a tool name, and stores the first state. Each later setter
 * loads the file, changes one part and writes it back, so the object caches nothing and a query
 * sees what the file holds at that moment. The tools' calls are read from a separate file of their
 * own.
 */
#include "support/zv_dsware_standin.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace zvtest {

namespace {

void Mkdirs(const std::string& path) {
    RunArgv({"mkdir", "-p", path});
}

// The shell replaces itself with Python, so the tool's pid and exit status are Python's own. "$@"
// hands on the caller's arguments unsplit. state_dir stands in single quotes and so must not
// contain one.
std::string Wrapper(const std::string& state_dir, const std::string& tool) {
    return "#!/bin/sh\nexec /usr/bin/python3 " + std::string(ZV_TEST_SUPPORT_DIR) + "/dsware_standin.py '" +
           state_dir + "' " + tool + " \"$@\"\n";
}

}  // namespace

DswareStandin::DswareStandin(Sandbox* box) : box_(box), root_(box->Root() + "/dsware"), etc_(box->EtcDir()) {
    Mkdirs(BinDir());
    Mkdirs(DeviceDir());
    Mkdirs(root_ + "/agent");
    std::string tool_dir = box->Root() + "/opt/fusionstorage/agent/tool";
    Mkdirs(tool_dir);
    // A stand-in that is not there would leave the tools' calls unseen.
    EXPECT_TRUE(WriteFile(BinDir() + "/vbs_cli", Wrapper(root_, "vbs_cli"), 0755));
    EXPECT_TRUE(WriteFile(tool_dir + "/dsware_insight", Wrapper(root_, "dsware_insight"), 0755));
    // Binding the folder over /opt makes the script written above appear at the absolute path its
    // callers use, which no PATH entry could do.
    box->AddBind(box->Root() + "/opt", "/opt");
    Json::Value state;
    state["agent"]["id"] = kAgentId;
    state["agent"]["ip"] = kAgentIp;
    state["agent"]["port"] = kAgentPort;
    state["data_ip"] = kDataIp;
    state["device_dir"] = DeviceDir();
    // Stored as empty objects, so the file holds {} and not null before the first volume or answer
    // is added.
    state["volumes"] = Json::objectValue;
    state["answers"] = Json::objectValue;
    Store(state);
    WriteFile(root_ + "/calls", "");
    // The agent is found by its executable's name: a copy of tail, run as "dsware_vbs -f CONFIG",
    // follows its configuration and never forks. A stand-in that is not there leaves no agent.
    EXPECT_EQ(0, RunArgv({"cp", "/usr/bin/tail", root_ + "/agent/dsware_vbs"}).exit_code);
}

std::string DswareStandin::PathValue() const {
    const char* path = getenv("PATH");
    // BinDir() comes first, so its vbs_cli wins over an installed one. The fixed list serves only
    // when PATH is unset.
    return BinDir() + ":" + (path != nullptr ? path : "/usr/sbin:/usr/bin:/sbin:/bin");
}

// JsonCpp's stream operator throws on text it cannot parse, so a broken state file ends the test
// and does not pass for an empty state.
Json::Value DswareStandin::Load() const {
    Json::Value state;
    std::istringstream in(ReadFile(root_ + "/state.json"));
    in >> state;
    return state;
}

void DswareStandin::Store(const Json::Value& state) const {
    Json::StreamWriterBuilder w;
    WriteFile(root_ + "/state.json", Json::writeString(w, state));
}

void DswareStandin::AddVolume(const std::string& name) {
    Json::Value state = Load();
    // Assigns a new empty array, so adding a name that is already there drops its attachments.
    state["volumes"][name]["attached"] = Json::arrayValue;
    Store(state);
}

std::string DswareStandin::AttachHere(const std::string& name) {
    std::string dev = DeviceDir() + "/" + name;
    WriteFile(dev, "device of " + name);
    // Being attached here is nothing more than an entry whose ip is kDataIp, which is what
    // AttachedHere looks for.
    AttachElsewhere(name, kDataIp, dev);
    return dev;
}

void DswareStandin::AttachElsewhere(const std::string& name, const std::string& ip, const std::string& dev) {
    Json::Value state = Load();
    Json::Value a;
    a["ip"] = ip;
    a["dev"] = dev;
    // Indexing creates missing members and append turns null into an array, so this also works for
    // a name AddVolume never saw. Entries are not compared: attaching twice leaves two.
    state["volumes"][name]["attached"].append(a);
    Store(state);
}

bool DswareStandin::HasVolume(const std::string& name) const { return Load()["volumes"].isMember(name); }

bool DswareStandin::AttachedHere(const std::string& name) const {
    Json::Value state = Load();
    // Indexing an unknown name adds nulls to this local copy only, and looping over null runs no
    // step, so the result is false and the file stays as it was.
    for (const auto& a : state["volumes"][name]["attached"]) {
        if (a["ip"].asString() == kDataIp) {
            return true;
        }
    }
    return false;
}

void DswareStandin::Script(const std::string& key, const std::string& text) {
    Json::Value state = Load();
    // Appended, so several answers scripted for one key keep their order.
    state["answers"][key].append(text);
    Store(state);
}

void DswareStandin::SetBitmapDefaults(unsigned snapshot_size_mib, unsigned block_size) {
    Json::Value state = Load();
    state["bitmap_defaults"]["snapshot_size"] = snapshot_size_mib;
    state["bitmap_defaults"]["block_size"] = block_size;
    Store(state);
}

void DswareStandin::SetAttachContent(const std::string& name, const std::string& file) {
    Json::Value state = Load();
    state["contents"][name] = file;
    Store(state);
}

std::vector<std::vector<std::string>> DswareStandin::Calls() const {
    std::vector<std::vector<std::string>> calls;
    std::istringstream in(ReadFile(root_ + "/calls"));
    std::string line;
    // Each line is one JSON array: ["vbs_cli","detach"] becomes the vector {"vbs_cli", "detach"}.
    while (std::getline(in, line)) {
        Json::Value v;
        std::istringstream one(line);
        one >> v;
        std::vector<std::string> call;
        for (const auto& a : v) {
            call.push_back(a.asString());
        }
        calls.push_back(call);
    }
    return calls;
}

void DswareStandin::ClearCalls() { WriteFile(root_ + "/calls", ""); }

std::string DswareStandin::WriteAgentConfig(const std::string& text) {
    std::string path = root_ + "/agent/vbs_config.cfg";
    WriteFile(path, text);
    return path;
}

std::string DswareStandin::AgentSpec() const {
    return root_ + "/agent/dsware_vbs " + root_ + "/agent/vbs_config.cfg";
}

pid_t DswareStandin::StartLockHolder(const std::string& volume, int seconds) const {
    std::string out = root_ + "/holder.out";
    pid_t pid = box_->Start({std::string(ZV_PROBE_DIR) + "/fusion_compute_disk_driver_probe", root_ + "/holder_log", ":",
                             "hold", volume, std::to_string(seconds)},
                            out, root_ + "/holder.err");
    // Polls the holder's output for its report, up to 400 times 50 ms, about 20 seconds, and stops
    // the process if the report never comes.
    for (int i = 0; i < 400; ++i) {
        if (ReadFile(out).find("locked") != std::string::npos) {
            return pid;
        }
        usleep(50000);
    }
    StopProcess(pid);
    return -1;
}

}  // namespace zvtest
