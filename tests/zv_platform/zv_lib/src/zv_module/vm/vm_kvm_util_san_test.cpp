// The SAN back-end records filled from a Cinder back end's key list.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zv_module/vm/vm_kvm_util.h"

namespace {

// Fills just what the getters are tested on, the driver name and the key list; the rest of the
// disk keeps its defaults.
KvmVmDisk SanDisk(const std::string& driver, const std::vector<KvmVmKeyValueItem>& keys) {
    KvmVmDisk disk;
    disk.is_nova = true;  // not consulted
    disk.cinder_backend_info.volume_driver = driver;
    disk.cinder_backend_info.key_value_list = keys;
    return disk;
}

// Which getters accept a driver name: N netapp, I inspur, P promise, H hpe, X xsky.
std::string Accepting(const std::string& driver) {
    // The key list is empty, so acceptance can depend on the driver name alone: a getter returns 0
    // even when it finds no key to copy.
    KvmVmDisk disk = SanDisk(driver, {});
    std::string out;
    KvmNetappConnInfo netapp;
    KvmInspurConnInfo inspur;
    KvmPromiseConnInfo promise;
    KvmHpeConnInfo hpe;
    KvmXskyCephConnInfo xsky;
    // All five getters are asked, in a fixed order, and each adds its letter on success. A name
    // taken by two of them would show up as two letters, so comparing with a single letter also
    // proves that the others refused.
    out += KvmUtil::GetNetappConnInfoOfDisk(disk, &netapp) == 0 ? "N" : "";
    out += KvmUtil::GetInspurConnInfoOfDisk(disk, &inspur) == 0 ? "I" : "";
    out += KvmUtil::GetPromiseConnInfoOfDisk(disk, &promise) == 0 ? "P" : "";
    out += KvmUtil::GetHpeConnInfoOfDisk(disk, &hpe) == 0 ? "H" : "";
    out += KvmUtil::GetXskyCephConnInfoOfDisk(disk, &xsky) == 0 ? "X" : "";
    return out;
}

TEST(KvmSanConnInfo, DriverNamesMatchExactly) {
    // After the accepted names come an unrelated driver and near misses of the accepted ones: a
    // trailing space, other letter case, a missing "ds." prefix and an empty name. None may be
    // taken, so the match can be neither trimmed, nor case-blind, nor on a part of the name.
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"cinder.volume.drivers.netapp.common.NetAppDriver", "N"},
        {"cinder.inspur.volume.drivers.inspur.instorage_fc.InspurInStorageMCSFCDriver", "I"},
        {"cinder.volume.drivers.inspur.instorage.instorage_fc.InStorageMCSFCDriver", "I"},
        {"cinder.inspur.volume.drivers.inspur.instorage_iscsi.InspurInStorageMCSISCSIDriver", "I"},
        {"cinder.volume.drivers.inspur.instorage.instorage_iscsi.InStorageMCSISCSIDriver", "I"},
        {"ds.fc.FCDriver", "P"},
        {"cinder.volume.drivers.hpe.hpe_3par_fc.HPE3PARFCDriver", "H"},
        {"cinder.volume.drivers.tds.iscsi_driver.SdsISCSIDriver", "X"},
        {"cinder.volume.drivers.rbd.RBDDriver", ""},
        {"cinder.volume.drivers.netapp.common.NetAppDriver ", ""},
        {"cinder.volume.drivers.NetApp.common.NetAppDriver", ""},
        {"DS.FC.FCDRIVER", ""},
        {"fc.FCDriver", ""},
        {"", ""},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(Accepting(row.first), row.second) << "'" << row.first << "'";
    }
}

TEST(KvmSanConnInfo, RefusalLeavesTheRecord) {
    // The refused disk does carry a san_ip key, so a getter that copied keys before checking the
    // driver would overwrite the preset value below.
    KvmVmDisk rbd = SanDisk("cinder.volume.drivers.rbd.RBDDriver", {{"san_ip", "10.0.0.9"}});
    KvmInspurConnInfo inspur;
    inspur.san_ip = "kept";
    EXPECT_EQ(KvmUtil::GetInspurConnInfoOfDisk(rbd, &inspur), 1);
    EXPECT_EQ(inspur.san_ip, "kept");
    // The type must stay empty as well: it is set only once the driver has been accepted.
    EXPECT_EQ(inspur.san_type, "");
    KvmXskyCephConnInfo xsky;
    EXPECT_EQ(KvmUtil::GetXskyCephConnInfoOfDisk(rbd, &xsky), 1);
    // On success this field gets a fixed path even without a key, so an empty value shows that
    // nothing was written.
    EXPECT_EQ(xsky.sds_xms_endpoint, "");
}

TEST(KvmSanConnInfo, RecordsTakeTheirKeys) {
    // With no keys at all, the type comes from the driver name and the two ports from defaults.
    KvmInspurConnInfo iscsi;
    ASSERT_EQ(KvmUtil::GetInspurConnInfoOfDisk(
                  SanDisk("cinder.volume.drivers.inspur.instorage.instorage_iscsi.InStorageMCSISCSIDriver", {}), &iscsi),
              0);
    EXPECT_EQ(iscsi.san_type, "iscsi_type");
    EXPECT_EQ(iscsi.ssh_port, "22");
    EXPECT_EQ(iscsi.iscsi_port, "3260");
    // The joined string is empty only if all five fields are, so one comparison covers them.
    EXPECT_EQ(iscsi.san_ip + iscsi.san_login + iscsi.san_password + iscsi.san_private_key +
                  iscsi.instorage_mcs_volpool_name,
              "");

    KvmInspurConnInfo fc;
    // The list repeats san_ip with two values and has an ssh_port of 2222. The first address is
    // kept and the port stays at 22, so neither a later duplicate nor that key changes the record.
    ASSERT_EQ(KvmUtil::GetInspurConnInfoOfDisk(
                  SanDisk("cinder.inspur.volume.drivers.inspur.instorage_fc.InspurInStorageMCSFCDriver",
                          {{"san_ip", "10.1.1.1"}, {"san_ip", "10.2.2.2"}, {"san_login", "admin"},
                           {"san_password", "pw"}, {"san_private_key", "/k"}, {"instorage_mcs_volpool_name", "p0"},
                           {"ssh_port", "2222"}}),
                  &fc),
              0);
    EXPECT_EQ(fc.san_type, "fc_type");
    EXPECT_EQ(fc.san_ip, "10.1.1.1");  // the first entry of a repeated key
    EXPECT_EQ(fc.san_login, "admin");
    EXPECT_EQ(fc.san_password, "pw");
    EXPECT_EQ(fc.san_private_key, "/k");
    EXPECT_EQ(fc.instorage_mcs_volpool_name, "p0");
    EXPECT_EQ(fc.ssh_port, "22");  // filled by no key

    KvmXskyCephConnInfo xsky;
    // Without an endpoint key, the path suffix is added to an empty string, leaving "/api/v1"
    // alone. A caller therefore cannot test this field for emptiness to learn whether an endpoint
    // was configured.
    ASSERT_EQ(KvmUtil::GetXskyCephConnInfoOfDisk(SanDisk("cinder.volume.drivers.tds.iscsi_driver.SdsISCSIDriver", {}),
                                                 &xsky),
              0);
    EXPECT_EQ(xsky.sds_xms_endpoint, "/api/v1");
    EXPECT_EQ(xsky.san_type, "iscsi_type");
    KvmXskyCephConnInfo xsky2;
    ASSERT_EQ(KvmUtil::GetXskyCephConnInfoOfDisk(
                  SanDisk("cinder.volume.drivers.tds.iscsi_driver.SdsISCSIDriver",
                          {{"sds_xms_endpoint", "http://10.0.0.5:8056"}, {"sds_auth_name", "u"},
                           {"sds_auth_password", "p"}}),
                  &xsky2),
              0);
    // The suffix is joined directly to the configured value, which here has no trailing slash.
    EXPECT_EQ(xsky2.sds_xms_endpoint, "http://10.0.0.5:8056/api/v1");
    EXPECT_EQ(xsky2.sds_auth_name, "u");
    EXPECT_EQ(xsky2.sds_auth_password, "p");
    EXPECT_EQ(xsky2.iscsi_port, "3260");

    KvmVmDisk netapp_disk = SanDisk("cinder.volume.drivers.netapp.common.NetAppDriver",
                                    {{"netapp_login", "l"}, {"netapp_password", "p"}, {"netapp_vserver", "vs"}});
    // The storage family has two sources. With no netapp_storage_family key in the list, the text
    // of this field is used; the key added further down then takes its place.
    netapp_disk.cinder_backend_info.ceph_config = "family from the item";
    KvmNetappConnInfo netapp;
    ASSERT_EQ(KvmUtil::GetNetappConnInfoOfDisk(netapp_disk, &netapp), 0);
    EXPECT_EQ(netapp.netapp_storage_family, "family from the item");
    EXPECT_EQ(netapp.netapp_login, "l");
    EXPECT_EQ(netapp.netapp_password, "p");
    EXPECT_EQ(netapp.netapp_vserver, "vs");
    netapp_disk.cinder_backend_info.key_value_list.push_back({"netapp_storage_family", "ontap_cluster"});
    // The same record is filled a second time, so the new family has to overwrite the value left
    // by the first call.
    ASSERT_EQ(KvmUtil::GetNetappConnInfoOfDisk(netapp_disk, &netapp), 0);
    EXPECT_EQ(netapp.netapp_storage_family, "ontap_cluster");

    KvmPromiseConnInfo promise;
    ASSERT_EQ(KvmUtil::GetPromiseConnInfoOfDisk(
                  SanDisk("ds.fc.FCDriver", {{"management_host", "h"}, {"user", "u"}, {"fc_password", "p"},
                                             {"pool_name", "pool"}}),
                  &promise),
              0);
    // Joining with commas keeps the fields apart, so a swapped or missing value changes the
    // result, which plain concatenation could hide.
    EXPECT_EQ(promise.management_host + "," + promise.user + "," + promise.fc_password + "," + promise.pool_name,
              "h,u,p,pool");

    KvmHpeConnInfo hpe;
    ASSERT_EQ(KvmUtil::GetHpeConnInfoOfDisk(
                  SanDisk("cinder.volume.drivers.hpe.hpe_3par_fc.HPE3PARFCDriver",
                          {{"hpe3par_api_url", "https://a/api/v1"}, {"hpe3par_username", "u"},
                           {"hpe3par_password", "p"}, {"hpe3par_cpg", "c"}, {"hpe3par_cpg_snap", "cs"},
                           {"san_ip", "ip"}, {"san_login", "l"}, {"san_password", "sp"}}),
                  &hpe),
              0);
    // The fields are joined in a fixed order. The 22 between san_ip and san_login has no key in
    // the list: it is the record's default SSH port.
    EXPECT_EQ(hpe.hpe3par_api_url + "," + hpe.hpe3par_username + "," + hpe.hpe3par_password + "," + hpe.hpe3par_cpg +
                  "," + hpe.hpe3par_cpg_snap + "," + hpe.san_ip + "," + hpe.ssh_port + "," + hpe.san_login + "," +
                  hpe.san_password,
              "https://a/api/v1,u,p,c,cs,ip,22,l,sp");
}

}  // namespace
