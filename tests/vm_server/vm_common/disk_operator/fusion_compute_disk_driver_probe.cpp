// Drives the FusionStorage members of FusionComputeDiskDriver in a process of its own, so a
// test can run it inside a private namespace with stand-in tools and a fixed-path sandbox.
//   fusion_compute_disk_driver_probe LOG_DIR [FIELD=VALUE...] : COMMAND [ARG...] [: COMMAND ...]
// FIELD is one of task, vm, volume, bitmap, snap, depend, op (the open parameters). Standard
// output is one JSON object {"results": [{"cmd", "rc", ...}], "pauses": [seconds...]}; the
// command "hold NAME SECONDS" prints "locked" first, once it holds the volume's lock; "lock NAME"
// keeps a volume's lock for the commands after it.
// When DSWARE_AGENT is "SCRIPT CONFIG", a dummy VBS agent `python3 SCRIPT -f CONFIG` runs first.
#include <json/json.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "disk_operator/fusion_compute_disk_driver.h"
#include "stub_disk_driver.h"
#include "zv_common/vm_server_error.h"
#include "zv_common/zv_log.h"

namespace {

class ProbeDriver : public StubDiskOperations<FusionComputeDiskDriver> {
public:
    using FusionComputeDiskDriver::AttachDswareVolume;
    using FusionComputeDiskDriver::bitmap_info;
    using FusionComputeDiskDriver::CleanResidualDswareBitmapVolume;
    using FusionComputeDiskDriver::CleanResidualDswareResource;
    using FusionComputeDiskDriver::CreateDswareBitmapVolume;
    using FusionComputeDiskDriver::DeleteDswareVolume;
    using FusionComputeDiskDriver::dsware_insight_prefix;
    using FusionComputeDiskDriver::dsware_open_params;
    using FusionComputeDiskDriver::GetDswareConnectParams;
    using FusionComputeDiskDriver::HandleDswareResidualResource;
    using FusionComputeDiskDriver::LockFile;
    using FusionComputeDiskDriver::MountDswareVolume;
    using FusionComputeDiskDriver::QueryDswareBitmapVolume;
    using FusionComputeDiskDriver::QueryDswareNormalVolume;
    using FusionComputeDiskDriver::QueryDswareVolumeMountInfo;
    using FusionComputeDiskDriver::SaveDswareVolumeMountInfo;
    using FusionComputeDiskDriver::UnLockFile;
    using FusionComputeDiskDriver::UnmountDswareVolume;

    std::vector<unsigned int> pauses;

protected:
    void PauseBeforeRetry(unsigned int seconds) override { pauses.push_back(seconds); }
};

Json::Value BitmapJson(const DswareBitmapInfo& b) {
    Json::Value v;
    v["snapshot_size"] = b.snapshot_size;
    v["bitmap_size"] = b.bitmap_size;
    v["real_bitmap_size"] = Json::UInt64(b.real_bitmap_size);
    v["block_size"] = b.block_size;
    v["snapshot_id"] = b.snapshot_id;
    v["volume_name"] = b.volume_name;
    v["mount_path"] = b.mount_path;
    return v;
}

// Starts the dummy agent and waits until the process list shows it.
pid_t StartAgent() {
    const char* spec = getenv("DSWARE_AGENT");
    if (spec == nullptr || *spec == '\0') {
        return -1;
    }
    std::istringstream in(spec);
    std::string script;
    std::string config;
    in >> script >> config;
    pid_t pid = fork();
    if (pid == 0) {
        execl("/usr/bin/python3", "python3", script.c_str(), "-f", config.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    std::string cmdline_path = "/proc/" + std::to_string(pid) + "/cmdline";
    for (int i = 0; i < 500; ++i) {
        std::ifstream f(cmdline_path);
        std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        if (text.find(script) != std::string::npos) {
            break;
        }
        usleep(10000);
    }
    return pid;
}

Json::Value RunCommand(ProbeDriver& d, const std::vector<std::string>& c) {
    Json::Value r;
    r["cmd"] = c[0];
    auto arg = [&c](size_t i) { return i < c.size() ? c[i] : std::string(); };
    const std::string& cmd = c[0];
    int rc = -1;
    if (cmd == "unmount") {
        rc = d.UnmountDswareVolume(arg(1));
    } else if (cmd == "delete") {
        rc = d.DeleteDswareVolume(arg(1));
    } else if (cmd == "clean-bitmap") {
        rc = d.CleanResidualDswareBitmapVolume(arg(1));
    } else if (cmd == "residual") {
        rc = d.HandleDswareResidualResource();
    } else if (cmd == "clean-record") {
        rc = d.CleanResidualDswareResource(arg(1), arg(2) == "1");
    } else if (cmd == "save") {
        rc = d.SaveDswareVolumeMountInfo(arg(1), arg(2) == "1");
    } else if (cmd == "hold") {
        int fd = -1;
        rc = d.LockFile(arg(1), &fd);
        if (rc == 0) {
            std::cout << "locked" << std::endl;
            sleep(static_cast<unsigned int>(atoi(arg(2).c_str())));
            d.UnLockFile(&fd);
        }
    } else if (cmd == "lock") {
        // Held until the probe ends, as a caller holds it around the commands that follow.
        int fd = -1;
        rc = d.LockFile(arg(1), &fd);
    } else if (cmd == "connect") {
        rc = d.GetDswareConnectParams();
        for (const auto& a : d.dsware_insight_prefix) {
            r["prefix"].append(a);
        }
    } else if (cmd == "query-volume") {
        bool exist = false;
        rc = d.QueryDswareNormalVolume(arg(1), &exist);
        r["exist"] = exist;
    } else if (cmd == "query-bitmap") {
        bool exist = false;
        DswareBitmapInfo info;
        info.snapshot_id = "untouched";
        rc = d.QueryDswareBitmapVolume(arg(1), &exist, &info);
        r["exist"] = exist;
        r["info"] = BitmapJson(info);
    } else if (cmd == "query-mount") {
        std::string mount = arg(2);
        rc = d.QueryDswareVolumeMountInfo(arg(1), &mount);
        r["mount_info"] = mount;
    } else if (cmd == "create-bitmap") {
        rc = d.CreateDswareBitmapVolume();
        r["info"] = BitmapJson(d.bitmap_info);
    } else if (cmd == "mount") {
        std::string path = arg(1);
        bool flag = false;
        rc = d.MountDswareVolume(&path, &flag);
        r["mount_path"] = path;
        r["mount_flag"] = flag;
    } else if (cmd == "attach") {
        std::string device;
        rc = d.AttachDswareVolume(arg(1), atoi(arg(2).c_str()), static_cast<unsigned int>(atoi(arg(3).c_str())),
                                  &device);
        r["device"] = device;
    } else {
        r["error"] = "unknown command";
    }
    r["rc"] = rc;
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << "usage: fusion_compute_disk_driver_probe LOG_DIR [FIELD=VALUE...] : COMMAND..." << std::endl;
        return 2;
    }
    VmServerError describer;
    ZvLog::GetLogger()->Init("ostrand", argv[1], &describer, true, 3, "debug");

    ProbeDriver driver;
    DswareVolumeOpenParams& p = driver.dsware_open_params;
    std::map<std::string, std::string*> fields = {{"task", &p.task_id},        {"vm", &p.vm_id},
                                                  {"volume", &p.volume_name},  {"bitmap", &p.bitmap_volume_name},
                                                  {"snap", &p.snap_id},        {"depend", &p.depend_snap_id},
                                                  {"op", &p.operation_type}};
    std::vector<std::vector<std::string>> commands;
    for (int i = 2; i < argc; ++i) {
        std::string a = argv[i];
        if (a == ":") {
            commands.emplace_back();
        } else if (!commands.empty()) {
            commands.back().push_back(a);
        } else {
            size_t eq = a.find('=');
            if (eq == std::string::npos || fields.count(a.substr(0, eq)) == 0) {
                std::cerr << "unknown field " << a << std::endl;
                return 2;
            }
            *fields[a.substr(0, eq)] = a.substr(eq + 1);
        }
    }

    pid_t agent = StartAgent();
    Json::Value out;
    out["results"] = Json::arrayValue;
    for (const auto& c : commands) {
        if (!c.empty()) {
            out["results"].append(RunCommand(driver, c));
        }
    }
    out["pauses"] = Json::arrayValue;
    for (unsigned int s : driver.pauses) {
        out["pauses"].append(s);
    }
    if (agent > 0) {
        kill(agent, SIGKILL);
        waitpid(agent, nullptr, 0);
    }
    Json::StreamWriterBuilder w;
    w["indentation"] = "";
    std::cout << Json::writeString(w, out) << std::endl;
    ZvLog::FreeLogger();
    return 0;
}
