/*
 * Runs a throwaway Ceph cluster for tests by driving ceph_cluster.sh, and wraps the rbd and
 * qemu-io commands that work on it. SetUp comes first, as it fills in the configuration and
 * keyring paths the commands use; TearDown stops the cluster and drops its folder. Import, Export
 * and Diff all go through Rbd, the first two passing image data through scratch files. The extents
 * Diff reads can be handed to IndexItems, which turns them into one value per cluster.
 */
#include "support/zv_ceph_cluster.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>

namespace zvtest {

namespace {

std::string Script() { return std::string(ZV_TEST_SUPPORT_DIR) + "/ceph_cluster.sh"; }

// Probes by binding on loopback and closing again, so the answer holds only for that moment.
// Failing to get a socket counts as not free.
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
        // Port 65535 is left out because its neighbour, 65536, would become 0 in the 16-bit port
        // field, and binding port 0 succeeds on whatever port the system picks.
        if (port > 0 && port < 65535 && PortFree(port + 1) && ReservePort(port + 1)) {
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

// Success is told by up_, set only at the very end. Missing packages also set tools_missing_, so
// they can be told apart from a failed start. problem_ keeps the last failure's text even when a
// later attempt works.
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
    // Test programs start clusters side by side: a port pair found free can be taken by
    // another before the monitor binds it, so a failed start is tried again on new ports.
    bool started = false;
    for (int attempt = 0; attempt < 3 && !started; ++attempt) {
        // A folder per attempt keeps a new start away from the files of a failed one.
        cluster_dir_ = dir_->File("cluster" + std::to_string(attempt));
        int port = FreePortPair();
        if (port == 0) {
            problem_ = "no free port pair on 127.0.0.1";
            return;
        }
        CommandResult r = RunArgv({"/bin/bash", Script(), "start", cluster_dir_, std::to_string(port),
                                   std::to_string(getpid())});
        if (r.exit_code != 0) {
            problem_ = "ceph_cluster.sh start failed (" + std::to_string(r.exit_code) + "): " + r.err;
            // Must come before the next attempt overwrites cluster_dir_, the only record of which
            // folder to stop.
            RunArgv({"/bin/bash", Script(), "stop", cluster_dir_});
            continue;
        }
        started = true;
    }
    if (!started) {
        return;
    }
    conf_ = cluster_dir_ + "/ceph.conf";
    keyring_ = cluster_dir_ + "/ceph.client.test.keyring";
    admin_keyring_ = cluster_dir_ + "/ceph.client.admin.keyring";
    up_ = true;
}

void CephCluster::TearDown() {
    // The folder name is empty when SetUp gave up before its first attempt. The stop comes before
    // dir_.reset(), since the cluster's files lie in that folder.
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

CommandResult CephCluster::QemuIo(const std::string& image, const std::vector<std::string>& commands) const {
    std::vector<std::string> argv = {"qemu-io", "-f", "raw"};
    for (const std::string& c : commands) {
        argv.push_back("-c");
        argv.push_back(c);
    }
    argv.push_back("rbd:" + Pool() + "/" + image + ":conf=" + conf_ + ":id=admin:keyring=" + admin_keyring_);
    return RunArgv(argv);
}

bool CephCluster::Import(const std::string& image, const std::string& data) const {
    std::string file = WorkDir() + "/import.in";
    if (!WriteFile(file, data)) {
        return false;
    }
    bool ok = Rbd({"import", "--no-progress", file, Pool() + "/" + image}).exit_code == 0;
    unlink(file.c_str());
    return ok;
}

// An empty result means either a failed export or an image without data. The file name is fixed,
// so exports sharing a work folder must not overlap; an old file is removed first so that its
// bytes cannot be returned.
std::string CephCluster::Export(const std::string& spec) const {
    std::string file = WorkDir() + "/export.out";
    unlink(file.c_str());
    if (Rbd({"export", "--no-progress", Pool() + "/" + spec, file}).exit_code != 0) {
        return std::string();
    }
    std::string data = ReadFile(file);
    unlink(file.c_str());
    return data;
}

// Gives 1 for a cluster touched by an existing extent, 2 for one touched only by non-existing
// extents, 0 otherwise. With cluster 100, an extent at 150 of length 100 marks items 1 and 2. The
// cluster size must not be zero.
std::vector<uint8_t> CephCluster::IndexItems(const std::vector<Extent>& extents, uint64_t count, uint64_t cluster) {
    std::vector<uint8_t> items(count, 0);
    for (const Extent& e : extents) {
        for (uint64_t n = e.offset / cluster; n * cluster < e.offset + e.length && n < count; ++n) {
            items[n] |= e.exists ? 0x01 : 0x02;
        }
    }
    // A cluster touched by both kinds holds 3 at this point; existing data wins and it becomes 1.
    for (uint8_t& i : items) {
        if (i & 0x01) {
            i = 0x01;
        }
    }
    return items;
}

// When the command fails, extents is left as it was; when the output is cut short, it keeps the
// entries read so far.
bool CephCluster::Diff(const std::string& spec, const std::string& from, std::vector<Extent>* extents) const {
    std::vector<std::string> args = {"diff", "--format", "json"};
    if (!from.empty()) {
        args.push_back("--from-snap");
        args.push_back(from);
    }
    args.push_back(Pool() + "/" + spec);
    CommandResult r = Rbd(args);
    if (r.exit_code != 0) {
        return false;
    }
    extents->clear();
    // [{"offset":N,"length":N,"exists":"true"},...]
    const std::string& out = r.out;
    size_t pos = 0;
    while ((pos = out.find("\"offset\":", pos)) != std::string::npos) {
        size_t len_pos = out.find("\"length\":", pos);
        size_t exists_pos = out.find("\"exists\":", pos);
        if (len_pos == std::string::npos || exists_pos == std::string::npos) {
            return false;
        }
        Extent e;
        // Each of the three quoted names with its colon is 9 characters long, so adding 9 lands on
        // the value.
        e.offset = std::strtoull(out.c_str() + pos + 9, nullptr, 10);
        e.length = std::strtoull(out.c_str() + len_pos + 9, nullptr, 10);
        e.exists = out.compare(exists_pos + 9, 6, "\"true\"") == 0;
        extents->push_back(e);
        pos = exists_pos;
    }
    return true;
}

}  // namespace zvtest

// librados and librbd keep a few process-wide objects past exit; they are not ours to free.
extern "C" const char* __lsan_default_suppressions() { return "leak:librados.so\nleak:librbd.so\nleak:libceph-common.so\n"; }
