// LUN map and unmap of NetApp back ends through the netapp_server tool of the install path.
// The tool takes the Base64 text of the back end's NetApp JSON, the action and the LUN name as
// three arguments of its own. That first argument holds the array's password, so it is left out
// of every log line.
#include <sys/wait.h>

#include <json/json.h>

#include <string>
#include <vector>

#include "disk_operator/vm_disk_log_text.h"
#include "disk_operator/vm_openstack_disk_driver.h"
#include "zv_common/zv_base64.h"
#include "zv_common/zv_common_server_config.h"
#include "zv_common/zv_log.h"
#include "zv_common/zv_util.h"
#include "zv_module/vm/vm_kvm_util.h"
#include "zv_storage/zv_storage_util.h"

namespace {

const char* const LOG_SOURCE = "../../../vm_server/vm_common/disk_operator/vm_openstack_disk_driver";


// The command as a log shows it: the tool, the action and the LUN name, without the connection.
std::string CommandText(const std::vector<std::string>& tool, const std::string& action, const std::string& lun_name) {
    return VmDiskLogText(tool[0] + " " + action + " " + ZvUtil::ShellQuote(lun_name));
}

// Runs the tool; true when it exited with 0.
bool RunTool(const std::vector<std::string>& tool, const std::string& action, const std::string& lun_name) {
    std::vector<std::string> args = tool;
    args.push_back(action);
    args.push_back(lun_name);
    std::string output;
    int status = -1;
    return ZvUtil::ZvDoProgramWithDetail(args, &output, &status) == 0 && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

// What a map or unmap holds from taking the LUN's lock to releasing it.
struct NetappWork {
    ZvStorageUtil* util;
    std::vector<std::string> tool;
    std::string serial;
    int fd;
};

}  // namespace

int VmOpenstackDiskDriver::GetNetappConnInfo(const std::string& backend_json, std::string* encoded) {
    if (encoded == nullptr) {
        return 4;
    }
    KvmNetappConnInfo info;
    KvmUtil::GetNetappConnInfoOfDisk(BackendDisk(backend_json), &info);
    Json::Value root(Json::objectValue);
    root["netapp_storage_family"] = info.netapp_storage_family;
    root["netapp_server_hostname"] = info.netapp_server_hostname;
    root["netapp_login"] = info.netapp_login;
    root["netapp_password"] = info.netapp_password;
    root["netapp_storage_protocol"] = info.netapp_storage_protocol;
    root["netapp_transport_type"] = info.netapp_transport_type;
    root["netapp_server_port"] = info.netapp_server_port;
    root["netapp_vserver"] = info.netapp_vserver;
    Json::FastWriter writer;
    return ZvBase64::Encode(writer.write(root), encoded);
}

int VmOpenstackDiskDriver::BeginNetappWork(ZvStorageUtil* util, const std::string& lun_name,
                                           const std::string& backend_json, std::vector<std::string>* tool,
                                           std::string* serial, int* fd, const char* function) {
    if (!LunNameIsValid(lun_name, function)) {
        return 4;
    }
    std::string encoded;
    int ret = GetNetappConnInfo(backend_json, &encoded);
    if (ret != 0) {
        return ret;
    }
    *tool = {ZvCommonServerConfig::GetCommonConf()->GetInstallPath() + "/netapp_server", encoded};
    std::vector<std::string> args = *tool;
    args.push_back("serial");
    args.push_back(lun_name);
    if (ZvUtil::ZvDoProgramWithDetail(args, serial) != 0 || serial->empty()) {
        ZV_LOG_AS(function, ZV_LOG_ERROR, 1, "initialize netapp controller error, cmd:%s",
                  ZvLogPiece(CommandText(*tool, "serial", lun_name)));
        return 1;
    }
    if (!CleanLunSerial(serial, function)) {
        return 1;
    }
    return TakeLunLock(util, lun_name, *serial, fd, function);
}

int VmOpenstackDiskDriver::NetappMapDisk(const std::string& lun_name, const std::string& backend_json,
                                         std::string* disk_path) {
    if (disk_path == nullptr) {
        return 4;
    }
    NetappWork w{LunMapStorageUtil(), {}, "", -1};
    int ret = BeginNetappWork(w.util, lun_name, backend_json, &w.tool, &w.serial, &w.fd, __FUNCTION__);
    if (ret != 0) {
        return ret;
    }
    if (!RunTool(w.tool, "map", lun_name)) {
        ZV_LOG(ZV_LOG_ERROR, 1, "initialize netapp controller error, cmd:%s",
               ZvLogPiece(CommandText(w.tool, "map", lun_name)));
        ret = 1;
    } else {
        ret = FindLunDevice(w.util, w.serial, false, "", "", "", disk_path, __FUNCTION__);
    }
    return ReleaseLunLock(w.util, w.fd, ret, __FUNCTION__);
}

int VmOpenstackDiskDriver::NetappUnmapDisk(const std::string& lun_name, const std::string& backend_json) {
    NetappWork w{LunMapStorageUtil(), {}, "", -1};
    int ret = BeginNetappWork(w.util, lun_name, backend_json, &w.tool, &w.serial, &w.fd, __FUNCTION__);
    if (ret != 0) {
        return ret;
    }
    // Taken while the LUN is still there: afterwards its devices are gone from the listing.
    std::vector<RawBlockStorage> inventory;
    w.util->ScanAllRawStorage(&inventory, false);
    if (!RunTool(w.tool, "unmap", lun_name)) {
        ZV_LOG(ZV_LOG_ERROR, 1, "unmap error, cmd:%s", ZvLogPiece(CommandText(w.tool, "unmap", lun_name)));
        ret = 1;
    } else {
        ret = RemoveLunDevices(w.util, w.serial, inventory, false, __FUNCTION__);
    }
    return ReleaseLunLock(w.util, w.fd, ret, __FUNCTION__);
}

int VmOpenstackDiskDriver::RetryNetappDisk(const std::string& lun_name, const std::string& backend_json,
                                           std::string* disk_path) {
    if (disk_path == nullptr || !LunNameIsValid(lun_name, __FUNCTION__)) {
        return 4;
    }
    return RetryLunMap([&] { return NetappMapDisk(lun_name, backend_json, disk_path); },
                       [&] { NetappUnmapDisk(lun_name, backend_json); },
                       "netapp map disk error, umap and retry to map again", __FUNCTION__);
}
