#include "support/zv_ceph_cluster.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sstream>

namespace zvtest {

namespace {

std::string Script() { return std::string(ZV_TEST_SUPPORT_DIR) + "/ceph_cluster.sh"; }

bool PortFree(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    close(fd);
    return ok;
}

// The monitor needs two neighbouring ports.
int FreePortPair() {
    for (int i = 0; i < 50; ++i) {
        int port = FreePort();
        if (port > 0 && port < 65535 && PortFree(port + 1)) {
            return port;
        }
    }
    return 0;
}

}  // namespace

CephCluster* CephCluster::Instance() {
    // Owned by GoogleTest once registered; never deleted before the program ends.
    static CephCluster* instance = new CephCluster();
    return instance;
}

void CephCluster::SetUp() {
    CommandResult check = RunArgv({"/bin/bash", Script(), "check"});
    if (check.exit_code != 0) {
        tools_missing_ = true;
        problem_ = "the Ceph packages (ceph-mon, ceph-osd, ceph-common) are not installed: " + check.err;
        return;
    }
    dir_.reset(new TempDir());
    if (dir_->Path().empty()) {
        problem_ = "no temporary folder";
        return;
    }
    cluster_dir_ = dir_->File("cluster");
    int port = FreePortPair();
    if (port == 0) {
        problem_ = "no free port pair on 127.0.0.1";
        return;
    }
    CommandResult r = RunArgv({"/bin/bash", Script(), "start", cluster_dir_, std::to_string(port),
                               std::to_string(getpid())});
    if (r.exit_code != 0) {
        problem_ = "ceph_cluster.sh start failed (" + std::to_string(r.exit_code) + "): " + r.err;
        return;
    }
    conf_ = cluster_dir_ + "/ceph.conf";
    keyring_ = cluster_dir_ + "/ceph.client.test.keyring";
    admin_keyring_ = cluster_dir_ + "/ceph.client.admin.keyring";
    up_ = true;
}

void CephCluster::TearDown() {
    if (!cluster_dir_.empty()) {
        RunArgv({"/bin/bash", Script(), "stop", cluster_dir_});
    }
    up_ = false;
    dir_.reset();
}

CommandResult CephCluster::Rbd(const std::vector<std::string>& args, const std::string& input) const {
    std::vector<std::string> argv = {"rbd", "-c", conf_};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunArgv(argv, input);
}

}  // namespace zvtest

// librados and librbd keep a few process-wide objects past exit; they are not ours to free.
extern "C" const char* __lsan_default_suppressions() { return "leak:librados.so\nleak:librbd.so\nleak:libceph-common.so\n"; }
