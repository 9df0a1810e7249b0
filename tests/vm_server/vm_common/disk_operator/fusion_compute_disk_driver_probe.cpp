// Drives the FusionStorage members of FusionComputeDiskDriver in a process of its own, so a
// test can run it inside a private namespace with stand-in tools and a fixed-path sandbox.
//   fusion_compute_disk_driver_probe LOG_DIR [FIELD=VALUE...] : COMMAND [ARG...] [: COMMAND ...]
// FIELD is one of task, vm, volume, bitmap, snap, depend, op (the open parameters). Standard
// output is one JSON object {"results": [{"cmd", "rc", ...}], "pauses": [seconds...]}; the
// command "hold NAME SECONDS" prints "locked" first, once it holds the volume's lock; "lock NAME"
// keeps a volume's lock for the commands after it.
// When DSWARE_AGENT is "AGENT CONFIG", a dummy VBS agent `AGENT -f CONFIG` runs first; further
// "EXE CONFIG" pairs after ";" start further processes the same way.
#include <json/json.h>
#include <fcntl.h>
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
#include "zv_common/zv_bitmap.h"
#include "zv_common/zv_util.h"
#include "zv_common/vm_server_error.h"
#include "zv_common/zv_log.h"

namespace {

// The using declarations make inherited members callable from RunCommand, which is neither a
// member nor a friend. One object serves all commands of a run, so what an earlier command leaves
// in it, such as the connect prefix or a loaded bitmap, is there for the later ones.
class ProbeDriver : public FusionComputeDiskDriver {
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

    // Seconds of each requested pause, in order; main prints them as "pauses", which lets a test
    // check the retry rhythm without waiting for it.
    std::vector<unsigned int> pauses;

    // A bitmap as a bitmap open leaves it, for the block-mapping table.
    void LoadBitmap(uint32_t cluster, uint32_t block, const std::string& hex, uint64_t disk_size) {
        // Puts the driver into the state of an open backup without any device or tool, so that the
        // bitmap commands can run on hex text alone. "a140" becomes the two bytes 0xa1 and 0x40.
        open_state = VM_DISK_OPEN_BACKUP;
        open_params.storage_type = 20;
        open_params.disk_size = disk_size;
        native_cluster_size = cluster;
        bitmap_info.block_size = block;
        bitmap_info.real_bitmap_size = hex.size() / 2;
        // Frees the buffer of an earlier load or open first; this relies on the buffer having come
        // from new[].
        delete[] bitmap_buffer;
        bitmap_buffer = new unsigned char[hex.size() / 2];
        // Two digits make one byte. The bound i + 1 drops an odd last digit, which matches the
        // buffer size of half the digits, rounded down.
        for (size_t i = 0; i + 1 < hex.size(); i += 2) {
            bitmap_buffer[i / 2] = static_cast<unsigned char>(std::stoul(hex.substr(i, 2), nullptr, 16));
        }
    }
    int32_t OpenState() const { return open_state; }
    bool BitmapLoaded() const { return bitmap_buffer != nullptr; }

protected:
    // Records instead of sleeping: 40 retries of 15 seconds would otherwise hold a test up for ten
    // minutes.
    void PauseBeforeRetry(unsigned int seconds) override { pauses.push_back(seconds); }
};

// The real bitmap size is passed on as a 64-bit number, because it can exceed 32 bits: one test
// expects 1099511627520.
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

// Starts one process `EXE -f CONFIG` and waits until /proc shows it.
pid_t StartProcess(const std::string& exe, const std::string& config) {
    pid_t pid = fork();
    if (pid == 0) {
        // What the process prints would mix with the probe's answer.
        int null_fd = open("/dev/null", O_WRONLY);
        if (null_fd >= 0) {
            // Only standard output is redirected; the process's error output still reaches the
            // probe's own.
            dup2(null_fd, 1);
        }
        execl(exe.c_str(), exe.c_str(), "-f", config.c_str(), static_cast<char*>(nullptr));
        // Reached only if execl fails. _exit ends the child without running the parent's exit
        // handlers or flushing its copied stream buffers.
        _exit(127);
    }
    // Right after the fork, the child's command line is still the probe's own. The configuration
    // path shows up there only once execl has replaced the program, so its appearance marks the
    // process as started.
    std::string cmdline_path = "/proc/" + std::to_string(pid) + "/cmdline";
    // At most 500 rounds of 10 ms, about 5 seconds; the pid is returned even if the path never
    // showed.
    for (int i = 0; i < 500; ++i) {
        std::ifstream f(cmdline_path);
        std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        if (text.find(config) != std::string::npos) {
            break;
        }
        usleep(10000);
    }
    return pid;
}

// Starts the dummy agent and whatever other processes DSWARE_AGENT names: "EXE CONFIG" pairs
// separated by ";".
std::vector<pid_t> StartAgents() {
    // An unset DSWARE_AGENT gives an empty list. A piece between semicolons that has fewer than
    // two words starts nothing, and words after the second are ignored.
    std::vector<pid_t> pids;
    const char* spec = getenv("DSWARE_AGENT");
    std::istringstream all(spec != nullptr ? spec : "");
    for (std::string one; std::getline(all, one, ';');) {
        std::istringstream in(one);
        std::string exe;
        std::string config;
        if (in >> exe >> config) {
            pids.push_back(StartProcess(exe, config));
        }
    }
    return pids;
}

// Runs one command on the shared driver and returns its result object. The caller must pass at
// least the command name, since c[0] is read unchecked; main drops empty commands for that reason.
Json::Value RunCommand(ProbeDriver& d, const std::vector<std::string>& c) {
    Json::Value r;
    r["cmd"] = c[0];
    // A left-out argument reads as an empty string, which the number conversions below turn into
    // 0.
    auto arg = [&c](size_t i) { return i < c.size() ? c[i] : std::string(); };
    const std::string& cmd = c[0];
    // Stays -1 for an unknown command, which also gets an "error" entry.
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
            // std::endl flushes, so a process waiting for "locked" on a pipe sees it before the
            // sleep begins.
            std::cout << "locked" << std::endl;
            sleep(static_cast<unsigned int>(atoi(arg(2).c_str())));
            d.UnLockFile(&fd);
        }
    } else if (cmd == "lock") {
        // Held until the probe ends, as a caller holds it around the commands that follow.
        int fd = -1;
        // fd is a plain int, so leaving the scope closes nothing and the lock stays with the
        // process.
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
        // A marker that shows whether the query wrote its output: the tests expect it to survive
        // every answer that fails or finds no volume.
        info.snapshot_id = "untouched";
        rc = d.QueryDswareBitmapVolume(arg(1), &exist, &info);
        r["exist"] = exist;
        r["info"] = BitmapJson(info);
    } else if (cmd == "query-mount") {
        // The query gets a starting text from the test, which can then tell an output left alone
        // from one that was emptied.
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
    } else if (cmd == "open") {
        // open FLAG STORAGE_TYPE DISK_TYPE CLUSTER_SIZE DISK_SIZE JSON
        VmDiskDriverOpenParams p;
        // The identities are fixed; the other open parameters come from the command line in the
        // order given above.
        p.disk_identity = "disk-1";
        p.storage_identity = "pool-1";
        p.open_flag = atoi(arg(1).c_str());
        p.storage_type = atoi(arg(2).c_str());
        p.disk_type = atoi(arg(3).c_str());
        p.cluster_size = static_cast<uint32_t>(strtoul(arg(4).c_str(), nullptr, 10));
        p.disk_size = strtoull(arg(5).c_str(), nullptr, 10);
        p.extra_storage_json = arg(6);
        rc = d.OpenVirtualDisk(p);
        r["state"] = d.OpenState();
        r["bitmap_loaded"] = d.BitmapLoaded();
        r["vm_id"] = d.dsware_open_params.vm_id;
    } else if (cmd == "load-bitmap") {
        d.LoadBitmap(static_cast<uint32_t>(atoi(arg(1).c_str())), static_cast<uint32_t>(atoi(arg(2).c_str())), arg(3),
                     strtoull(arg(4).c_str(), nullptr, 10));
        rc = 0;
    } else if (cmd == "bitmap" || cmd == "diff-bitmap") {
        ZvBitmap bitmap;
        uint64_t bits = 0;
        rc = cmd == "bitmap" ? d.GetDiskBitmap(&bitmap, &bits) : d.GetDiffDiskBitmap(arg(1), &bitmap, &bits);
        std::string text;
        // Testing rc in the loop condition keeps a failed answer's bitmap from being read, so
        // "bits" is then an empty string.
        for (uint64_t i = 0; rc == 0 && i < bits; ++i) {
            text += bitmap.Test(i) ? '1' : '0';
        }
        bitmap.Destroy();
        r["bits"] = text;
        r["bit_count"] = Json::UInt64(bits);
    } else if (cmd == "list-bits") {
        // list-bits CLUSTER... : bit i of the answer for the i-th listed cluster
        std::vector<uint64_t> list;
        // Starts at 1 because c[0] is the command itself. Without further words the driver gets a
        // list of length 0.
        for (size_t i = 1; i < c.size(); ++i) {
            list.push_back(strtoull(c[i].c_str(), nullptr, 10));
        }
        ZvBitmap bitmap;
        uint64_t bits = 0;
        rc = d.GetClusterBitByClusterNumArray(list.data(), list.size(), &bitmap, &bits);
        std::string text;
        for (uint64_t i = 0; rc == 0 && i < bits; ++i) {
            text += bitmap.Test(i) ? '1' : '0';
        }
        bitmap.Destroy();
        r["bits"] = text;
    } else if (cmd == "used") {
        int32_t used = 0;
        rc = d.GetClusterUsedByClusterNum(strtoull(arg(1).c_str(), nullptr, 10), &used);
        r["used"] = used;
    } else if (cmd == "items") {
        std::vector<uint64_t> list;
        for (size_t i = 1; i < c.size(); ++i) {
            list.push_back(strtoull(c[i].c_str(), nullptr, 10));
        }
        uint8_t* items = nullptr;
        uint64_t count = 0;
        rc = d.GetMutiDiskClusterIndexItemInternal(list.data(), list.size(), &items, &count);
        // A failed call can leave items null, and "items" is then absent from the result.
        for (uint64_t i = 0; items != nullptr && i < count; ++i) {
            r["items"].append(items[i]);
        }
        ZvUtil::Free(reinterpret_cast<char*>(items));
        // Starts with bit 1 set to show that the call changes bit 0 alone: the tests expect 3 for
        // a used cluster and 2 for an unused one.
        uint8_t one = 0x02;
        if (!list.empty() && d.GetOneDiskClusterIndexItemInternal(list[0], &one) == 0) {
            r["one"] = one;
        }
    } else if (cmd == "md5") {
        std::string md5;
        rc = d.GetClusterMd5byNum(strtoull(arg(1).c_str(), nullptr, 10), &md5);
        r["md5"] = md5;
    } else if (cmd == "read") {
        uint32_t len = static_cast<uint32_t>(strtoul(arg(2).c_str(), nullptr, 10));
        // At least one byte, so that data() is a valid pointer even for a read of length 0.
        std::vector<char> buf(len == 0 ? 1 : len);
        rc = d.GetMappedDataByOffset(strtoull(arg(1).c_str(), nullptr, 10), len, buf.data());
        r["md5"] = rc == 0 ? ZvUtil::Md5(buf.data(), static_cast<int>(len)) : "";
    } else if (cmd == "write") {
        const std::string& text = arg(2);
        rc = d.WriteRawData(strtoull(arg(1).c_str(), nullptr, 10), static_cast<uint32_t>(text.size()), text.data());
    } else if (cmd == "close") {
        // The second call closes a driver that is already closed, so repeated closing is exercised
        // here; main closes it once more before it ends.
        d.CloseVirtualDisk();
        d.CloseVirtualDisk();
        rc = d.GetCloseStatus();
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
    // A reference into the driver, so the FIELD=VALUE assignments below write straight into the
    // parameters its members read.
    DswareVolumeOpenParams& p = driver.dsware_open_params;
    std::map<std::string, std::string*> fields = {{"task", &p.task_id},        {"vm", &p.vm_id},
                                                  {"volume", &p.volume_name},  {"bitmap", &p.bitmap_volume_name},
                                                  {"snap", &p.snap_id},        {"depend", &p.depend_snap_id},
                                                  {"op", &p.operation_type}};
    std::vector<std::vector<std::string>> commands;
    for (int i = 2; i < argc; ++i) {
        std::string a = argv[i];
        // Each ":" opens a new command that collects the words after it. Words before the first
        // ":" are fields, and an unknown one ends the probe with 2 before any process is started.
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

    // Started after the arguments are parsed and before the first command, because "connect" looks
    // for a running agent.
    const std::vector<pid_t> agents = StartAgents();
    Json::Value out;
    // An explicit array prints as [] instead of null when there are no commands.
    out["results"] = Json::arrayValue;
    for (const auto& c : commands) {
        if (!c.empty()) {
            out["results"].append(RunCommand(driver, c));
        }
    }
    // Runs while the agents are still alive and before the pauses are printed, so a pause during
    // the close is reported too.
    driver.CloseVirtualDisk();
    out["pauses"] = Json::arrayValue;
    for (unsigned int s : driver.pauses) {
        out["pauses"].append(s);
    }
    for (pid_t agent : agents) {
        // fork returns -1 on failure, and kill(-1, SIGKILL) would hit every process the probe may
        // signal.
        if (agent > 0) {
            kill(agent, SIGKILL);
            waitpid(agent, nullptr, 0);
        }
    }
    Json::StreamWriterBuilder w;
    // An empty indentation puts the whole object on one line.
    w["indentation"] = "";
    std::cout << Json::writeString(w, out) << std::endl;
    ZvLog::FreeLogger();
    return 0;
}
