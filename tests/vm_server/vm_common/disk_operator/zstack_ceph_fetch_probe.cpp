// Fetches the Ceph files of a ZStack storage from its monitors, in a process of its own so that a
// test can run it inside a sandbox whose /etc/backup_system is a test folder:
//   zstack_ceph_fetch_probe LOG_DIR KNOWN_HOSTS FETCH_SECONDS MONITOR_SECONDS STORAGE EXTRA_FILE
// EXTRA_FILE holds the open's extra text (the monitor list). Prints the result, the milliseconds
// the fetch took, the configuration path and the keyring paths, one a line.
#include <chrono>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include "disk_operator/zstack_disk_driver.h"
#include "zv_common/vm_server_error.h"
#include "zv_common/zv_log.h"
#include "zv_ssh/zv_ssh.h"

namespace {

class ProbeDriver : public ZStackDiskDriver {
public:
    void Set(const std::string& storage, const std::string& extra) {
        open_params.storage_identity = storage;
        open_params.storage_type = 14;
        open_params.disk_identity = "rbd/probe";
        open_params.extra_storage_json = extra;
    }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 7) {
        std::cerr << "usage: zstack_ceph_fetch_probe LOG_DIR KNOWN_HOSTS FETCH_SECONDS MONITOR_SECONDS STORAGE "
                     "EXTRA_FILE"
                  << std::endl;
        return 2;
    }
    VmServerError describer;
    ZvLog::GetLogger()->Init("ostrand", argv[1], &describer, true, 7, "debug");
    ZvSsh::SshGlobalInit();
    ZvSsh::SetKnownHostsFile(argv[2]);
    ZStackDiskDriver::SetCephFetchLimits(std::stoi(argv[3]), std::stoi(argv[4]));
    std::ifstream in(argv[6], std::ios::binary);
    ProbeDriver driver;
    driver.Set(argv[5], std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
    const auto start = std::chrono::steady_clock::now();
    int ret = driver.CheckAndDownloadCephConf();
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    std::cout << ret << "\n" << ms << "\n" << driver.CephConfPath() << "\n";
    for (const std::string& k : driver.CephKeyringPaths()) {
        std::cout << k << "\n";
    }
    std::cout.flush();
    ZvSsh::SshGlobalDestroy();
    ZvLog::GetLogger()->Destroy();
    return 0;
}
