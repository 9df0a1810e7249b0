// The SAN back ends' array parameters and LUN names, read from back-end JSON written by the
// model's own writer.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "disk_operator/vm_openstack_disk_driver.h"
#include "san_backend_json.h"
#include "zv_module/vm/vm_kvm_util.h"

namespace {

using Keys = zvtest::BackendKeys;

std::string Backend(const std::string& driver, const Keys& keys) { return zvtest::CinderBackendJson(driver, keys); }

// Every field of a record, in record order.
std::vector<std::string> Fields(const ZvConnParam& p) {
    // Turns the record into a list so that one comparison covers all 20 fields. The expected rows
    // below are matched by position, so a change of order here has to be made in every row as
    // well.
    return {p.iscsi_port,   p.conn_type,    p.san_private_key, p.volpool_name,      p.management_host,
            p.management_user, p.management_password, p.pool_name, p.hpe_api_url,   p.hpe_username,
            p.hpe_password, p.hpe_cpg,      p.hpe_cpg_snap,    p.sds_endpoint,      p.sds_auth_name,
            p.sds_auth_password, p.san_ip,  p.san_ssh_port,    p.san_login,         p.san_password};
}

// A record whose every field says "keep", to see which fields a reader writes.
ZvConnParam Marked() {
    // The list must name the same fields as Fields(). One left out would start empty, and a reader
    // that clears it could not be told from one that never touches it.
    ZvConnParam p;
    for (std::string* field :
         {&p.iscsi_port, &p.conn_type, &p.san_private_key, &p.volpool_name, &p.management_host, &p.management_user,
          &p.management_password, &p.pool_name, &p.hpe_api_url, &p.hpe_username, &p.hpe_password, &p.hpe_cpg,
          &p.hpe_cpg_snap, &p.sds_endpoint, &p.sds_auth_name, &p.sds_auth_password, &p.san_ip, &p.san_ssh_port,
          &p.san_login, &p.san_password}) {
        *field = "keep";
    }
    return p;
}

const std::string kUuid = "2f1c7a52-9b0e-4c1d-8e3a-0d5b6c7e8f90";
// kUuid without its hyphens, the form expected of the Promise reader's LUN names.
const std::string kHex = "2f1c7a529b0e4c1d8e3a0d5b6c7e8f90";

// Has no port entries, so the "3260" and "22" in the expected rows come from the reader itself and
// not from the JSON.
const Keys kInspurKeys = {{"san_ip", "192.0.2.30"}, {"san_login", "superuser"}, {"san_password", "pw1"},
                          {"san_private_key", "/root/.ssh/array"}, {"instorage_mcs_volpool_name", "pool0"}};

// The readers take different arguments, so small adapters give them one signature and a single
// table can drive them all. A "keep" in a row means the reader must leave that field alone; an
// empty string means it must clear it.
TEST(VmOpenstackSanReaders, EachReaderWritesItsVendorsFieldsAndNoOthers) {
    using Reader = std::function<int(VmOpenstackDiskDriver&, const std::string&, ZvConnParam*)>;
    Reader inspur = [](VmOpenstackDiskDriver& d, const std::string& j, ZvConnParam* p) { return d.GetInspurInitInfo(j, p); };
    Reader promise = [](VmOpenstackDiskDriver& d, const std::string& j, ZvConnParam* p) {
        bool snap = false;
        // A local copy, because this reader rewrites the LUN name in place. The snapshot flag also
        // needs somewhere to go, since a null pointer is refused.
        std::string lun = "volume-" + kUuid;
        return d.GetPromiseInitInfo(j, p, &snap, lun);
    };
    Reader hpe = [](VmOpenstackDiskDriver& d, const std::string& j, ZvConnParam* p) {
        bool snap = false;
        // The name can be a temporary here: unlike the Promise and XSKY readers, this one does not
        // change it.
        return d.GetHpeInitInfo(j, p, &snap, "volume-" + kUuid);
    };
    Reader xsky = [](VmOpenstackDiskDriver& d, const std::string& j, ZvConnParam* p) {
        std::string lun = "volume-" + kUuid;
        return d.GetXskyCephInitInfo(j, p, lun);
    };
    const std::string k = "keep";
    struct Case {
        const char* what;
        Reader reader;
        std::string json;
        std::vector<std::string> fields;
    } cases[] = {
        {"inspur fc", inspur, Backend("cinder.volume.drivers.inspur.instorage.instorage_fc.InStorageMCSFCDriver", kInspurKeys),
         {"3260", "fc_type", "/root/.ssh/array", "pool0", k, k, k, k, k, k, k, k, k, k, k, k, "192.0.2.30", "22",
          "superuser", "pw1"}},
        {"inspur iscsi", inspur,
         Backend("cinder.inspur.volume.drivers.inspur.instorage_iscsi.InspurInStorageMCSISCSIDriver", kInspurKeys),
         {"3260", "iscsi_type", "/root/.ssh/array", "pool0", k, k, k, k, k, k, k, k, k, k, k, k, "192.0.2.30", "22",
          "superuser", "pw1"}},
        {"inspur, other vendor", inspur, Backend("ds.fc.FCDriver", kInspurKeys),
         {"3260", "", "", "", k, k, k, k, k, k, k, k, k, k, k, k, "", "22", "", ""}},
        {"inspur, no json", inspur, "{not json", {"3260", "", "", "", k, k, k, k, k, k, k, k, k, k, k, k, "", "22", "", ""}},
        {"promise", promise,
         Backend("ds.fc.FCDriver",
                 {{"management_host", "192.0.2.40"}, {"user", "ops"}, {"fc_password", "pw2"}, {"pool_name", "p1"}}),
         {k, k, k, k, "192.0.2.40", "ops", "pw2", "p1", k, k, k, k, k, k, k, k, k, k, k, k}},
        {"promise, other vendor", promise, Backend("cinder.volume.drivers.rbd.RBDDriver", {{"user", "ops"}}),
         {k, k, k, k, "", "", "", "", k, k, k, k, k, k, k, k, k, k, k, k}},
        {"hpe", hpe,
         Backend("cinder.volume.drivers.hpe.hpe_3par_fc.HPE3PARFCDriver",
                 {{"hpe3par_api_url", "https://192.0.2.50:8080/api/v1"}, {"hpe3par_username", "3paradm"},
                  {"hpe3par_password", "pw3"}, {"hpe3par_cpg", "cpg1"}, {"hpe3par_cpg_snap", "cpg2"},
                  {"san_ip", "192.0.2.50"}, {"san_login", "3parssh"}, {"san_password", "pw4"}}),
         {k, k, k, k, k, k, k, k, "https://192.0.2.50:8080/api/v1", "3paradm", "pw3", "cpg1", "cpg2", k, k, k,
          "192.0.2.50", "22", "3parssh", "pw4"}},
        {"hpe, no json", hpe, "", {k, k, k, k, k, k, k, k, "", "", "", "", "", k, k, k, "", "22", "", ""}},
        {"xsky", xsky,
         Backend("cinder.volume.drivers.tds.iscsi_driver.SdsISCSIDriver",
                 {{"sds_xms_endpoint", "http://192.0.2.60:8056"}, {"sds_auth_name", "admin"}, {"sds_auth_password", "pw5"}}),
         {"3260", "iscsi_type", k, k, k, k, k, k, k, k, k, k, k, "http://192.0.2.60:8056/api/v1", "admin", "pw5", k, k,
          k, k}},
        {"xsky, other vendor", xsky, Backend("ds.fc.FCDriver", {{"sds_auth_name", "admin"}}),
         {"3260", "", k, k, k, k, k, k, k, k, k, k, k, "", "", "", k, k, k, k}},
    };
    // One driver serves all the cases, so values remembered from one back end would show up as
    // wrong fields in a later row.
    VmOpenstackDiskDriver driver;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Marked afresh for each case, or the fields written by the previous reader would hide
        // which ones this reader writes.
        ZvConnParam param = Marked();
        EXPECT_EQ(0, c.reader(driver, c.json, &param));
        EXPECT_EQ(c.fields, Fields(param));
        // A missing record is refused with 4, whether or not the JSON could be read.
        EXPECT_EQ(4, c.reader(driver, c.json, nullptr));
    }
}

// The names and flags depend on the LUN name alone, so the readers get empty JSON throughout and
// still answer 0.
TEST(VmOpenstackSanReaders, LunNamesAndSnapshotFlagsOfTheArrays) {
    VmOpenstackDiskDriver driver;
    ZvConnParam param;
    struct Case {
        std::string lun;
        // True for the names that contain "snapshot", so "osv-AbCd" and the empty name are not
        // snapshots here.
        bool promise_snapshot;
        // The name without "volume", "snapshot" and hyphens. In "volvolumeume-1" the inner
        // "volume" goes, which leaves "volume-1"; the newly joined word stays and the hyphen goes,
        // giving "volume1".
        std::string promise_name;
        // Decided the other way round from Promise: true when the name does not contain "volume".
        // So "osv-AbCd" and the empty name count as snapshots, while "snapshotvolume" does not.
        bool hpe_snapshot;
        // "volume" and "snapshot" are removed but hyphens stay, and "openstack" is put in front
        // with no separator of its own. "volume-1" would become "openstack-1", and "osv-AbCd"
        // becomes "openstackosv-AbCd".
        std::string xsky_name;
    } cases[] = {
        {"volume-" + kUuid, false, kHex, false, "openstack-" + kUuid},
        {"snapshot-" + kUuid, true, kHex, true, "openstack-" + kUuid},
        {"osv-AbCd", false, "osvAbCd", true, "openstackosv-AbCd"},
        // One pass each: what a removal joins together is not removed again.
        {"volvolumeume-1", false, "volume1", false, "openstackvolume-1"},
        {"snapshotvolume", true, "", false, "openstack"},
        {"", false, "", true, "openstack"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lun);
        // Starts as the opposite of the expected value, so a reader that never sets the flag fails
        // the check.
        bool snapshot = !c.promise_snapshot;
        std::string name = c.lun;
        EXPECT_EQ(0, driver.GetPromiseInitInfo("", &param, &snapshot, name));
        EXPECT_EQ(c.promise_snapshot, snapshot);
        EXPECT_EQ(c.promise_name, name);
        snapshot = !c.hpe_snapshot;
        EXPECT_EQ(0, driver.GetHpeInitInfo("", &param, &snapshot, c.lun));
        EXPECT_EQ(c.hpe_snapshot, snapshot);
        // The Promise reader has already rewritten the name, so the XSKY reader needs the original
        // again.
        name = c.lun;
        EXPECT_EQ(0, driver.GetXskyCephInitInfo("", &param, name));
        EXPECT_EQ(c.xsky_name, name);
    }
    std::string name = "volume-1";
    EXPECT_EQ(4, driver.GetPromiseInitInfo("", &param, nullptr, name));
    // The null flag is refused before the name is touched, so a caller that gets 4 still has its
    // original LUN name.
    EXPECT_EQ("volume-1", name);
}

}  // namespace
