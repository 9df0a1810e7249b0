// Writes the Ceph client files from the four texts in the files IN/fsid, IN/user, IN/config and
// IN/keyring (a missing file is the empty text), logging below LOG_ROOT:
//   vm_ceph_files_probe LOG_ROOT IN
// Prints the result, then the configuration path, the keyring path and the user, one a line.
// Meant to run inside a sandbox, where /etc/backup_system is a test folder.
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include "zv_common/zv_error.h"
#include "zv_common/zv_log.h"
#include "zv_module/vm/vm_kvm_util.h"

namespace {

std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: vm_ceph_files_probe LOG_ROOT IN" << std::endl;
        return 2;
    }
    ZvError describer;
    ZvLog::GetLogger()->Init("ceph_probe", argv[1], &describer, true, 7, "debug");
    std::string in = argv[2];
    VmCephConnInfo info;
    info.ceph_fsid = Slurp(in + "/fsid");
    info.ceph_username = Slurp(in + "/user");
    info.ceph_config = Slurp(in + "/config");
    info.ceph_keyring = Slurp(in + "/keyring");
    std::string conf = "-";
    std::string keyring = "-";
    std::string user = "-";
    int ret = KvmUtil::BuildCephConnInfo(info, &conf, &keyring, &user);
    std::cout << ret << "\n" << conf << "\n" << keyring << "\n" << user << std::endl;
    return 0;
}
