// Access records of the SAN arrays behind Cinder back ends, filled from the back end's key list.
#include <cstddef>
#include <initializer_list>
#include <string>
#include <utility>

#include "vm_kvm_util_log.h"
#include "zv_module/vm/vm_kvm_util.h"

namespace {

// The driver names compare exactly; the line names only the driver, never a value of the list.
bool DriverIsOneOf(const KvmVmDisk& disk, std::initializer_list<const char*> names) {
    const std::string& driver = disk.cinder_backend_info.volume_driver;
    for (const char* name : names) {
        if (driver == name) {
            return true;
        }
    }
    // The logged code 1 is also what the getters below return after a false result, so log and
    // caller see the same number.
    KVM_UTIL_LOG(ZV_LOG_ERROR, 1, "not supported cinder backend, backend driver: %s", driver);
    return false;
}

// Each member takes the first value of its key; a missing key keeps what the member held.
template <typename Record>
void FillFromKeys(const KvmVmDisk& disk, Record* record,
                  std::initializer_list<std::pair<const char*, std::string Record::*>> keys) {
    // Each pair joins a key to the string member it fills, so one loop serves all the record types
    // and a new setting needs only another pair.
    for (const auto& key : keys) {
        // The lookup's result is not used: a key absent from the list is no error, and the getter
        // still returns 0. Callers that depend on a setting have to check the member themselves.
        KvmUtil::GetKvmValueByKey(disk.cinder_backend_info.key_value_list, key.first, &(record->*key.second));
    }
}

// The same two drivers can sit under two module paths, so each transport has two accepted names.
// The getter uses them both to admit a disk and to tell Fibre Channel from iSCSI, so a new path
// has to be added in both places.
const char kInspurFcOwn[] = "cinder.inspur.volume.drivers.inspur.instorage_fc.InspurInStorageMCSFCDriver";
const char kInspurFcUpstream[] = "cinder.volume.drivers.inspur.instorage.instorage_fc.InStorageMCSFCDriver";
const char kInspurIscsiOwn[] = "cinder.inspur.volume.drivers.inspur.instorage_iscsi.InspurInStorageMCSISCSIDriver";
const char kInspurIscsiUpstream[] =
    "cinder.volume.drivers.inspur.instorage.instorage_iscsi.InStorageMCSISCSIDriver";

}  // namespace

// The getters share one set of results: 4 for a null record, 1 for a driver that is not accepted,
// 0 once the record is filled. The driver is checked before the first write, so a refused disk
// leaves the record unchanged.
int KvmUtil::GetNetappConnInfoOfDisk(const KvmVmDisk& disk, KvmNetappConnInfo* info) {
    if (info == nullptr) {
        return 4;
    }
    if (!DriverIsOneOf(disk, {"cinder.volume.drivers.netapp.common.NetAppDriver"})) {
        return 1;
    }
    // Set before the key list is read so that it acts as a default: a `netapp_storage_family` key
    // in the list replaces it, and without that key this value stays.
    info->netapp_storage_family = disk.cinder_backend_info.ceph_config;
    using R = KvmNetappConnInfo;
    FillFromKeys<R>(disk, info,
                    {{"netapp_storage_family", &R::netapp_storage_family},
                     {"netapp_server_hostname", &R::netapp_server_hostname},
                     {"netapp_login", &R::netapp_login},
                     {"netapp_password", &R::netapp_password},
                     {"netapp_storage_protocol", &R::netapp_storage_protocol},
                     {"netapp_transport_type", &R::netapp_transport_type},
                     {"netapp_server_port", &R::netapp_server_port},
                     {"netapp_vserver", &R::netapp_vserver}});
    return 0;
}

int KvmUtil::GetInspurConnInfoOfDisk(const KvmVmDisk& disk, KvmInspurConnInfo* info) {
    if (info == nullptr) {
        return 4;
    }
    if (!DriverIsOneOf(disk, {kInspurFcOwn, kInspurFcUpstream, kInspurIscsiOwn, kInspurIscsiUpstream})) {
        return 1;
    }
    const std::string& driver = disk.cinder_backend_info.volume_driver;
    // The check above let only four names through, so whatever is not one of the two Fibre Channel
    // names must be iSCSI.
    info->san_type = driver == kInspurFcOwn || driver == kInspurFcUpstream ? "fc_type" : "iscsi_type";
    using R = KvmInspurConnInfo;
    FillFromKeys<R>(disk, info,
                    {{"san_ip", &R::san_ip},
                     {"san_login", &R::san_login},
                     {"san_password", &R::san_password},
                     {"san_private_key", &R::san_private_key},
                     {"instorage_mcs_volpool_name", &R::instorage_mcs_volpool_name}});
    return 0;
}

int KvmUtil::GetPromiseConnInfoOfDisk(const KvmVmDisk& disk, KvmPromiseConnInfo* info) {
    if (info == nullptr) {
        return 4;
    }
    if (!DriverIsOneOf(disk, {"ds.fc.FCDriver"})) {
        return 1;
    }
    using R = KvmPromiseConnInfo;
    // The record gets no transport type here, since a single driver name is accepted.
    FillFromKeys<R>(disk, info,
                    {{"management_host", &R::management_host},
                     {"user", &R::user},
                     {"fc_password", &R::fc_password},
                     {"pool_name", &R::pool_name}});
    return 0;
}

int KvmUtil::GetHpeConnInfoOfDisk(const KvmVmDisk& disk, KvmHpeConnInfo* info) {
    if (info == nullptr) {
        return 4;
    }
    if (!DriverIsOneOf(disk, {"cinder.volume.drivers.hpe.hpe_3par_fc.HPE3PARFCDriver"})) {
        return 1;
    }
    using R = KvmHpeConnInfo;
    // Two sets of access data are read, one for the array's API and one for its SAN address.
    // Either may be absent without changing the result.
    FillFromKeys<R>(disk, info,
                    {{"hpe3par_api_url", &R::hpe3par_api_url},
                     {"hpe3par_username", &R::hpe3par_username},
                     {"hpe3par_password", &R::hpe3par_password},
                     {"hpe3par_cpg", &R::hpe3par_cpg},
                     {"hpe3par_cpg_snap", &R::hpe3par_cpg_snap},
                     {"san_ip", &R::san_ip},
                     {"san_login", &R::san_login},
                     {"san_password", &R::san_password}});
    return 0;
}

int KvmUtil::GetXskyCephConnInfoOfDisk(const KvmVmDisk& disk, KvmXskyCephConnInfo* info) {
    if (info == nullptr) {
        return 4;
    }
    if (!DriverIsOneOf(disk, {"cinder.volume.drivers.tds.iscsi_driver.SdsISCSIDriver"})) {
        return 1;
    }
    using R = KvmXskyCephConnInfo;
    FillFromKeys<R>(disk, info,
                    {{"sds_xms_endpoint", &R::sds_xms_endpoint},
                     {"sds_auth_name", &R::sds_auth_name},
                     {"sds_auth_password", &R::sds_auth_password}});
    // Has to follow FillFromKeys, which would otherwise overwrite the suffix. The text is appended
    // whatever the endpoint holds: "E" becomes "E/api/v1", and an empty one becomes just
    // "/api/v1". Pass a new record, because a reused one whose key is missing would gain the
    // suffix a second time.
    info->sds_xms_endpoint += "/api/v1";
    // Fixed, because the one accepted driver is an iSCSI driver.
    info->san_type = "iscsi_type";
    return 0;
}
