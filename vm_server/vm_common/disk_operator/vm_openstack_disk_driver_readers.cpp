// The array parameters of SAN back ends, read from the disk's OpenStack back-end JSON, and the
// LUN names under which the arrays know Cinder volumes and snapshots.
#include <string>

#include "disk_operator/vm_openstack_disk_driver.h"
#include "zv_common/zv_util.h"
#include "zv_module/vm/vm_kvm_util.h"

namespace {

bool Holds(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

std::string Without(const std::string& text, const char* part) { return ZvUtil::ReplaceStringAllDistinct(text, part, ""); }

// The back end's access data of one kind. A back end of another kind leaves the defaults: the
// reader's code is no answer here.
template <typename Info>
Info ReadInfo(int (*read)(const KvmVmDisk&, Info*), const KvmVmDisk& disk) {
    Info info;
    read(disk, &info);
    return info;
}

// The SSH login to the array, of the back ends that name one.
template <typename Info>
void TakeSanLogin(const Info& info, ZvConnParam* param) {
    param->san_ip = info.san_ip;
    param->san_ssh_port = info.ssh_port;
    param->san_login = info.san_login;
    param->san_password = info.san_password;
}

// The iSCSI port and the kind of connection, of the back ends that reach LUNs over either.
template <typename Info>
void TakeConnKind(const Info& info, ZvConnParam* param) {
    param->iscsi_port = info.iscsi_port;
    param->conn_type = info.san_type;
}

}  // namespace

int VmOpenstackDiskDriver::GetInspurInitInfo(const std::string& backend_json, ZvConnParam* param) {
    if (param == nullptr) {
        return 4;
    }
    const KvmInspurConnInfo info = ReadInfo(&KvmUtil::GetInspurConnInfoOfDisk, BackendDisk(backend_json));
    TakeConnKind(info, param);
    TakeSanLogin(info, param);
    param->san_private_key = info.san_private_key;
    param->volpool_name = info.instorage_mcs_volpool_name;
    return 0;
}

int VmOpenstackDiskDriver::GetPromiseInitInfo(const std::string& backend_json, ZvConnParam* param, bool* is_snapshot,
                                              std::string& lun_name) {
    if (param == nullptr || is_snapshot == nullptr) {
        return 4;
    }
    const KvmPromiseConnInfo info = ReadInfo(&KvmUtil::GetPromiseConnInfoOfDisk, BackendDisk(backend_json));
    param->management_host = info.management_host;
    param->management_user = info.user;
    param->management_password = info.fc_password;
    param->pool_name = info.pool_name;
    *is_snapshot = Holds(lun_name, "snapshot");
    // "volume-<uuid>" becomes the uuid's 32 hexadecimal digits.
    lun_name = Without(Without(Without(lun_name, "snapshot"), "volume"), "-");
    return 0;
}

int VmOpenstackDiskDriver::GetHpeInitInfo(const std::string& backend_json, ZvConnParam* param, bool* is_snapshot,
                                          const std::string& lun_name) {
    if (param == nullptr || is_snapshot == nullptr) {
        return 4;
    }
    const KvmHpeConnInfo info = ReadInfo(&KvmUtil::GetHpeConnInfoOfDisk, BackendDisk(backend_json));
    param->hpe_api_url = info.hpe3par_api_url;
    param->hpe_username = info.hpe3par_username;
    param->hpe_password = info.hpe3par_password;
    param->hpe_cpg = info.hpe3par_cpg;
    param->hpe_cpg_snap = info.hpe3par_cpg_snap;
    TakeSanLogin(info, param);
    *is_snapshot = !Holds(lun_name, "volume");
    return 0;
}

int VmOpenstackDiskDriver::GetXskyCephInitInfo(const std::string& backend_json, ZvConnParam* param,
                                               std::string& lun_name) {
    if (param == nullptr) {
        return 4;
    }
    const KvmXskyCephConnInfo info = ReadInfo(&KvmUtil::GetXskyCephConnInfoOfDisk, BackendDisk(backend_json));
    TakeConnKind(info, param);
    param->sds_endpoint = info.sds_xms_endpoint;
    param->sds_auth_name = info.sds_auth_name;
    param->sds_auth_password = info.sds_auth_password;
    // "volume-<uuid>" becomes "openstack-<uuid>".
    lun_name = "openstack" + Without(Without(lun_name, "snapshot"), "volume");
    return 0;
}
