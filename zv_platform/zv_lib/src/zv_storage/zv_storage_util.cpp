// Block-device inventory of ZvStorageUtil: the lsblk scan, udev properties, multipath folding,
// serial lookups, FC ports and the iSCSI initiator name.
#include "zv_storage/zv_storage_util.h"

#include <unistd.h>

#include <cstddef>
#include <string>
#include <vector>

#include "zv_common/zv_file.h"
#include "zv_common/zv_log.h"
#include "zv_common/zv_time.h"
#include "zv_common/zv_util.h"

namespace {

const char LOG_SOURCE[] = "src/zv_storage/zv_storage_util";

// -P prints KEY="value" pairs, -p full device paths, -n no heading and -b sizes in bytes.
// ParseRawStorage searches forward only, so the column order here and in its table must stay the
// same.
const char* const kLsblkCommand =
    "lsblk -Ppnbo NAME,TYPE,SIZE,PKNAME,STATE,FSTYPE,MOUNTPOINT,MODEL,TRAN,WWN,UUID,VENDOR 2>/dev/null";
const char* const kFcHostDir = "/sys/class/fc_host";
const char* const kInitiatorNameFile = "/etc/iscsi/initiatorname.iscsi";
// The udevadm run reports its exit status on a last line of its own.
const char* const kExitMarker = "exit:";

// Debian installs udevadm in /bin; other layouts keep it in the sbin folders.
std::string UdevadmPath() {
    static const char* const kCandidates[] = {"/bin/udevadm", "/usr/bin/udevadm", "/sbin/udevadm",
                                              "/usr/sbin/udevadm"};
    // The first executable candidate wins. With none, the first path is returned all the same: the
    // command then fails in the shell and UdevProperties reports 159.
    for (const char* candidate : kCandidates) {
        if (access(candidate, X_OK) == 0) {
            return candidate;
        }
    }
    return kCandidates[0];
}

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// SCSI disks report "running" and NVMe devices "live"; both count as usable.
bool IsRunning(const RawBlockStorage& storage) { return storage.state == "running" || storage.state == "live"; }

std::string Serials(const std::string& serial, const RawBlockStorage& disk) {
    return "serail:" + serial + ", id_serial_short:" + disk.id_serial_short + ", state:" + disk.state +
           ", disk_pathname:" + disk.name;
}

// The value of the line "KEY=..." of udev property lines; empty when there is none.
std::string PropertyValue(const std::vector<std::string>& lines, const std::string& key) {
    // The "=" belongs to the prefix so that asking for ID_SERIAL does not hit the line
    // ID_SERIAL_SHORT=...
    std::string prefix = key + "=";
    for (const std::string& line : lines) {
        if (line.compare(0, prefix.size(), prefix) == 0) {
            return line.substr(prefix.size());
        }
    }
    return std::string();
}

// A filtered scan for the lookups, logged once when it fails.
int FilteredScan(ZvStorageUtil* util, std::vector<RawBlockStorage>* list, int line, const char* function) {
    int rc = util->ScanAllRawStorage(list, true);
    if (rc != 0) {
        // The line and function are the caller's, so the entry points at the lookup that failed
        // and not at this helper.
        zv_log::Line(ZV_LOG_ERROR, rc, LOG_SOURCE, line, function, "scan all raw storage error");
    }
    return rc;
}

}  // namespace

void ZvStorageUtil::Sleep(unsigned int seconds) { ZvUtil::ZvSleep(seconds); }

long ZvStorageUtil::NowSeconds() { return ZvTime::Now(ZvTime::REAL_TIME).ToSecond(); }

// Returns 4 for a null list, 122 when lsblk fails and 133 when a line cannot be parsed; one bad
// line ends the whole scan. Rows are gathered in a local vector and copied out last, so after a
// failure the list is empty, never half filled.
int ZvStorageUtil::ScanAllRawStorage(std::vector<RawBlockStorage>* list, bool filter) {
    if (list == nullptr) {
        return 4;
    }
    list->clear();
    std::vector<std::string> lines;
    int rc = ZvUtil::ZvDoSystemCommandWithDetail(kLsblkCommand, &lines);
    if (rc != 0) {
        ZV_LOG(ZV_LOG_ERROR, rc, "lsblk scan all raw storage error");
        return 122;
    }
    std::vector<RawBlockStorage> found;
    for (const std::string& line : lines) {
        RawBlockStorage storage;
        if (ParseRawStorage(line, &storage) != 0) {
            ZV_LOG(ZV_LOG_ERROR, 133, "parse storage info error");
            return 133;
        }
        // Floppies and types such as rom or loop are dropped here, before the udev lookups, which
        // start a command for each device.
        if (storage.name.compare(0, 7, "/dev/fd") == 0 ||
            (storage.type != "disk" && storage.type != "part" && storage.type != "lvm" && storage.type != "mpath")) {
            continue;
        }
        // A failed lookup leaves its field empty; the device is listed all the same.
        GetLinkPath(storage.name, &storage.link_path);
        std::string id_path;
        GetIscsiIdPath(storage.name, &id_path);
        if (!id_path.empty()) {
            storage.iscsi_id_paths.push_back(id_path);
        }
        if (storage.type == "mpath") {
            // A map has no serial of its own: its path disk carries the LUN's.
            storage.type = "disk";
            // From here on this flag alone tells a map from a plain disk, because the type has
            // just been rewritten to "disk". The pkname still names the path disk this row was
            // listed under.
            storage.is_multipath = true;
            GetIdSerialShort(storage.pkname, &storage.id_serial_short);
        } else {
            GetIdSerialShort(storage.name, &storage.id_serial_short);
        }
        // Has to follow the serial lookup: it copies id_serial_short.
        GetDatastoreUuid(storage, &storage.datastore_uuid);
        found.push_back(storage);
    }
    // Parents come first: this call replaces kernel paths in pkname by map names, which the
    // transport pass compares with device names, and it fills the parents that the filter reads.
    GetRawStorageParents(&found);
    GetRawStorageTran(&found);
    if (filter) {
        // With nothing found the filter returns without touching its output, which was cleared at
        // the start.
        FilterRepeatRawStorage(found, list);
    } else {
        *list = found;
    }
    return 0;
}

int ZvStorageUtil::ParseRawStorage(const std::string& line, RawBlockStorage* storage) {
    if (storage == nullptr) {
        return 4;
    }
    *storage = RawBlockStorage();
    // Each search starts after the previous value, so TYPE is never found inside FSTYPE.
    struct Column {
        const char* key;
        std::string RawBlockStorage::*field;
    };
    // Same order as the -o list of kLsblkCommand. A column moved in only one of the two places
    // would be searched for behind its position and the line rejected.
    static const Column kColumns[] = {
        {"NAME", &RawBlockStorage::name},       {"TYPE", &RawBlockStorage::type},
        {"SIZE", &RawBlockStorage::size},       {"PKNAME", &RawBlockStorage::pkname},
        {"STATE", &RawBlockStorage::state},     {"FSTYPE", &RawBlockStorage::fstype},
        {"MOUNTPOINT", &RawBlockStorage::mountpoint}, {"MODEL", &RawBlockStorage::model},
        {"TRAN", &RawBlockStorage::tran},       {"WWN", &RawBlockStorage::wwn},
        {"UUID", &RawBlockStorage::uuid},       {"VENDOR", &RawBlockStorage::vendor},
    };
    size_t position = 0;
    for (const Column& column : kColumns) {
        int rc = FindKeyValue(line, column.key, &position, &(storage->*column.field));
        if (rc != 0) {
            return rc;
        }
    }
    return 0;
}

// Reads one KEY="value" pair at or after *position. For NAME="/dev/sda" TYPE="disk" and key NAME
// from 0, the value starts at 6, the closing quote is at 14 and *position becomes 15; TYPE is then
// found at 16. When the key or its closing quote is missing, 1 is returned and both outputs keep
// their old contents.
int ZvStorageUtil::FindKeyValue(const std::string& text, const std::string& key, size_t* position,
                                std::string* value) {
    if (text.empty() || key.empty() || position == nullptr || value == nullptr) {
        return 4;
    }
    std::string pattern = key + "=\"";
    size_t start = text.find(pattern, *position);
    if (start == std::string::npos) {
        ZV_LOG(ZV_LOG_ERROR, 1, "not find the key in storage string");
        return 1;
    }
    start += pattern.size();
    size_t end = text.find('"', start);
    if (end == std::string::npos) {
        ZV_LOG(ZV_LOG_ERROR, 1, "not find the pairs quotation mark");
        return 1;
    }
    *value = text.substr(start, end - start);
    *position = end + 1;
    return 0;
}

// Decides whether a row is a usable disk of the LUN. The serial may be any part of the disk's own
// one, so an empty serial would match every running plain disk that has a serial; FindDiskBySerial
// and DeleteLunFromOS refuse it before calling.
bool ZvStorageUtil::CarriesLun(const RawBlockStorage& disk, const std::string& serial) {
    if (disk.type != "disk" || disk.id_serial_short.empty() || !Contains(disk.id_serial_short, serial) ||
        !IsRunning(disk)) {
        return false;
    }
    // A map named after its WWID carries the serial in its name; a friendly name does not.
    if (disk.is_multipath && !Contains(disk.name, serial)) {
        ZV_LOG_BARE(ZV_LOG_DEBUG, 0, " %s", "name is not same, " + Serials(serial, disk));
        return false;
    }
    return true;
}

int ZvStorageUtil::GetAllDisk(std::vector<RawBlockStorage>* list) {
    if (list == nullptr) {
        return 4;
    }
    list->clear();
    std::vector<RawBlockStorage> all;
    int rc = FilteredScan(this, &all, __LINE__, __FUNCTION__);
    if (rc != 0) {
        return rc;
    }
    for (const RawBlockStorage& storage : all) {
        // Maps pass too, since the scan gives them the type "disk"; partitions and logical volumes
        // do not.
        if (storage.type == "disk") {
            list->push_back(storage);
        }
    }
    return 0;
}

int ZvStorageUtil::GetDiskPathBySerial(const std::string& serial, std::string* path) {
    return FindDiskBySerial(serial, false, path);
}

int ZvStorageUtil::GetDiskPathBySerialForAppliance(const std::string& serial, std::string* path) {
    return FindDiskBySerial(serial, true, path);
}

// Shared by both serial lookups; appliance selects the looser match. The first matching row in
// scan order wins. The path is cleared before the scan, so it is empty whenever the result is a
// scan error or 1 for not found.
int ZvStorageUtil::FindDiskBySerial(const std::string& serial, bool appliance, std::string* path) {
    if (serial.empty() || path == nullptr) {
        return 4;
    }
    path->clear();
    std::vector<RawBlockStorage> all;
    int rc = FilteredScan(this, &all, __LINE__, __FUNCTION__);
    if (rc != 0) {
        return rc;
    }
    for (const RawBlockStorage& disk : all) {
        const std::string& own = disk.id_serial_short;
        if (appliance) {
            // An appliance reports a shortened serial, so the requested one may start with it;
            // state and map names do not matter there.
            bool prefix = serial.size() > own.size() && serial.compare(0, own.size(), own) == 0;
            // With own serial 6001 and 600199 requested, the first test fails and the prefix test
            // accepts; with the two swapped, the first test accepts. The check for an empty own
            // serial is needed because an empty string is a prefix of any request.
            if (disk.type != "disk" || own.empty() || (!Contains(own, serial) && !prefix)) {
                continue;
            }
        } else if (!CarriesLun(disk, serial)) {
            continue;
        }
        ZV_LOG_BARE(ZV_LOG_DEBUG, 0, " %s", " " + Serials(serial, disk));
        *path = disk.name;
        return 0;
    }
    ZV_LOG(ZV_LOG_ERROR, 1, "not found disk path by serail error, serail:%s", serial);
    return 1;
}

int ZvStorageUtil::UdevProperties(const std::string& device, const std::string& failure_text,
                                  std::vector<std::string>* lines) {
    // The trailing echo makes the shell line end with the status of echo, so a failure of udevadm
    // shows only in the text after the marker. The echo runs whether udevadm succeeded or not.
    std::string command = UdevadmPath() + " info --query=property --name=" + ZvUtil::ShellQuote(device) +
                          " 2>/dev/null; echo \"" + kExitMarker + "$?\"";
    std::string output;
    int rc = ZvUtil::ZvDoSystemCommandWithDetail(command, &output);
    // Searched from the end, because a property value could contain the marker text as well.
    size_t marker = output.rfind(kExitMarker);
    // An output ending in "exit:0" and a line break leaves "0" after the marker; any other number,
    // or no marker at all, is a failure.
    if (rc != 0 || marker == std::string::npos ||
        ZvUtil::EraseLineBreak(output.substr(marker + std::string(kExitMarker).size())) != "0") {
        // The caller's text becomes part of the format string, and the command fills the
        // placeholder appended to it.
        ZV_LOG(ZV_LOG_ERROR, 159, failure_text + "%s", command);
        return 159;
    }
    // Cuts the marker line off so that it is not handed back as a property.
    output.resize(marker);
    lines->clear();
    ZvUtil::SplitStringByPattern(output, "\n", *lines);
    for (std::string& line : *lines) {
        line = ZvUtil::EraseLineBreak(line);
    }
    return 0;
}

// Returns 0 with an empty serial when udev answered but has neither property; only a refused name
// or a failed command gives an error code.
int ZvStorageUtil::GetIdSerialShort(const std::string& device, std::string* serial) {
    if (device.empty() || device[0] == '-' || serial == nullptr) {
        return 4;
    }
    serial->clear();
    std::vector<std::string> lines;
    int rc = UdevProperties(device, "scan ID_SERIAL_SHORT error, cmd:", &lines);
    if (rc != 0) {
        return rc;
    }
    *serial = PropertyValue(lines, "ID_SERIAL_SHORT");
    // Devices without a short serial fall back to the full ID_SERIAL.
    if (serial->empty()) {
        *serial = PropertyValue(lines, "ID_SERIAL");
    }
    return 0;
}

// Takes ID_PATH as udev reports it, without checking that the device is an iSCSI one. A device
// without the property gives 0 and an empty string, which the scan does not add to the list.
int ZvStorageUtil::GetIscsiIdPath(const std::string& device, std::string* id_path) {
    if (device.empty() || device[0] == '-' || id_path == nullptr) {
        return 4;
    }
    id_path->clear();
    std::vector<std::string> lines;
    int rc = UdevProperties(device, "scan target iqn error, cmd:", &lines);
    if (rc != 0) {
        return rc;
    }
    *id_path = PropertyValue(lines, "ID_PATH");
    return 0;
}

// Gives the kernel path behind a device link; GetRawStorageParents compares it with pkname. The
// target is assumed to lie two levels above the link name: the two DirName steps take
// /dev/mapper/mpatha to /dev, and only the last part of the target is used.
int ZvStorageUtil::GetLinkPath(const std::string& device, std::string* link_path) {
    if (device.empty() || link_path == nullptr) {
        return 4;
    }
    link_path->clear();
    std::string target;
    // The scan ignores this result, so a device whose link cannot be read keeps an empty
    // link_path.
    if (ZvFile::GetLinkPath(device, &target) != 0) {
        return 1;
    }
    // /dev/mapper/mpatha -> ../dm-3 names /dev/dm-3.
    *link_path = ZvUtil::DirName(ZvUtil::DirName(device)) + "/" + ZvUtil::BaseName(target);
    return 0;
}

int ZvStorageUtil::GetDatastoreUuid(const RawBlockStorage& storage, std::string* uuid) {
    if (uuid == nullptr) {
        return 4;
    }
    uuid->clear();
    // The identifier is simply the serial, except on LVM physical volumes, which are left without
    // one.
    if (storage.fstype != "LVM2_member") {
        *uuid = storage.id_serial_short;
    }
    return 0;
}

// pvdisplay -c prints colon-separated fields, of which the second is the volume group. An empty
// result stands for a refused name, a failed command and a device without a group alike.
std::string ZvStorageUtil::GetVgName(const std::string& device) {
    if (device.empty() || device[0] == '-') {
        return std::string();
    }
    std::string command = "/usr/sbin/pvdisplay -c " + ZvUtil::ShellQuote(device) +
                          "| /usr/bin/awk -F ':' '{print $2}' 2>/dev/null";
    std::string output;
    int rc = ZvUtil::ZvDoSystemCommandWithDetail(command, &output);
    if (rc != 0) {
        ZV_LOG(ZV_LOG_ERROR, 1, "get vg name error%s", command);
        return std::string();
    }
    return ZvUtil::EraseLineBreak(output);
}

// Three passes whose order matters: the first gives children of maps a pkname that is a listed
// name, the second collects parents by that name, and the third replaces the iSCSI paths of map
// partitions by those the map gathered in the second.
void ZvStorageUtil::GetRawStorageParents(std::vector<RawBlockStorage>* list) {
    if (list == nullptr) {
        return;
    }
    std::vector<RawBlockStorage>& all = *list;
    // A partition of a map names it by its kernel path (/dev/dm-3): use the map's name.
    for (RawBlockStorage& entry : all) {
        // Without this check a top-level disk with an empty pkname would match any map whose link
        // lookup failed, since both strings are empty.
        if (entry.pkname.empty()) {
            continue;
        }
        for (const RawBlockStorage& map : all) {
            if (!map.is_multipath || map.link_path != entry.pkname) {
                continue;
            }
            entry.pkname = map.name;
            // A map's partition also takes over the multipath mark and the map's serial. Other
            // children, such as logical volumes, only get the name corrected.
            if (entry.type == "part") {
                entry.is_multipath = true;
                entry.id_serial_short = map.id_serial_short;
            }
        }
    }
    // lsblk lists a map once under each of its paths: its children gain that parent as often.
    for (RawBlockStorage& entry : all) {
        if (entry.pkname.empty()) {
            continue;
        }
        for (const RawBlockStorage& parent : all) {
            if (parent.name != entry.pkname) {
                continue;
            }
            entry.parents.push_back(entry.pkname);
            if (!parent.iscsi_id_paths.empty()) {
                // One path per parent row is enough: a parent handled earlier in this pass may
                // already have gained further paths from its own parents.
                entry.iscsi_id_paths.push_back(parent.iscsi_id_paths.front());
            }
        }
    }
    // The map's list replaces what the partition collected above, its own udev path included. The
    // first row of the map is used.
    for (RawBlockStorage& entry : all) {
        if (!entry.is_multipath || entry.type != "part" || entry.pkname.empty()) {
            continue;
        }
        for (const RawBlockStorage& parent : all) {
            if (parent.is_multipath && parent.name == entry.pkname) {
                entry.iscsi_id_paths = parent.iscsi_id_paths;
                break;
            }
        }
    }
}

// Fills in transport, model and vendor. Maps copy from their path disk first, because the second
// loop lets partitions copy from their parent, which may be one of those maps.
void ZvStorageUtil::GetRawStorageTran(std::vector<RawBlockStorage>* list) {
    if (list == nullptr) {
        return;
    }
    std::vector<RawBlockStorage>& all = *list;
    for (RawBlockStorage& entry : all) {
        if (entry.type != "disk" || !entry.is_multipath || entry.pkname.empty()) {
            continue;
        }
        for (const RawBlockStorage& path_disk : all) {
            if (path_disk.name == entry.pkname) {
                entry.tran = path_disk.tran;
                entry.model = path_disk.model;
                entry.vendor = path_disk.vendor;
            }
        }
    }
    for (RawBlockStorage& entry : all) {
        if (entry.type != "part" || entry.pkname.empty()) {
            continue;
        }
        // The loop does not stop at a match, so with several rows of the same name the last one
        // decides.
        for (const RawBlockStorage& parent : all) {
            if (parent.name != entry.pkname) {
                continue;
            }
            // A plain partition takes its disk's state; a partition of a map is a device-mapper
            // device and keeps the state lsblk gave it.
            if (!entry.is_multipath) {
                entry.state = parent.state;
            }
            entry.tran = parent.tran;
            entry.model = parent.model;
            entry.vendor = parent.vendor;
        }
    }
}

// Leaves one row per name and hides the path disks behind maps. The input must be a different
// vector from the output, which is cleared before the input is read. An empty input leaves the
// output as it was.
void ZvStorageUtil::FilterRepeatRawStorage(const std::vector<RawBlockStorage>& in,
                                           std::vector<RawBlockStorage>* out) {
    if (in.empty() || out == nullptr) {
        return;
    }
    out->clear();
    // The path disks of every map, and their partitions, are represented by the map.
    std::vector<std::string> dropped;
    for (const RawBlockStorage& map : in) {
        if (map.type != "disk" || !map.is_multipath) {
            continue;
        }
        // Each row of a map contributes its own parents: a map listed under both /dev/sda and
        // /dev/sdb has one row naming each, and walking both rows drops both disks.
        for (const std::string& path_disk : map.parents) {
            for (const RawBlockStorage& entry : in) {
                // A map's pkname is its path disk too, so without this skip the map would be
                // dropped together with its paths.
                if (entry.is_multipath) {
                    continue;
                }
                // For the path /dev/sda the second test drops the disk itself and the first its
                // partitions, such as /dev/sda1.
                if ((!entry.pkname.empty() && entry.pkname == path_disk) || entry.name == path_disk) {
                    dropped.push_back(entry.name);
                }
            }
        }
    }
    auto listed = [](const std::vector<std::string>& names, const std::string& name) {
        for (const std::string& one : names) {
            if (one == name) {
                return true;
            }
        }
        return false;
    };
    // The first row of a repeated name is kept, so a map stays with the pkname and parents of the
    // path it was listed under first.
    std::vector<std::string> kept;
    for (const RawBlockStorage& entry : in) {
        if (listed(dropped, entry.name) || listed(kept, entry.name)) {
            continue;
        }
        kept.push_back(entry.name);
        out->push_back(entry);
    }
}

// Eighteen characters are "0x" and sixteen hex digits: 0x2100001b32000000 becomes
// 21:00:00:1b:32:00:00:00. Text of any other length is returned unchanged.
std::string ZvStorageUtil::FormatWwn(const std::string& text) {
    if (text.size() != 18) {
        return text;
    }
    std::string formatted;
    for (size_t i = 2; i < text.size(); i += 2) {
        if (!formatted.empty()) {
            formatted += ":";
        }
        formatted += text.substr(i, 2);
    }
    return formatted;
}

// Reads the FC host entries in turn. An attribute that cannot be read ends the scan with 142, and
// the ports completed before it stay in the list.
int ZvStorageUtil::ScanWwn(std::vector<ZvWwn>* ports) {
    if (ports == nullptr) {
        return 4;
    }
    ports->clear();
    if (ZvFile::FileExist(kFcHostDir) != 0) {
        ZV_LOG(ZV_LOG_ERROR, 144, "fc_host directory is not exist");
        return 144;
    }
    std::vector<std::string> entries;
    // ScanDir is tested as a truth value, whereas FileExist and GetFileContent report success as
    // 0.
    if (!ZvFile::ScanDir(kFcHostDir, &entries)) {
        ZV_LOG(ZV_LOG_ERROR, 142, "get fc host error");
        return 142;
    }
    for (const std::string& entry : entries) {
        ZvWwn port;
        port.host_entry = entry;
        // The file names, the log texts and the values share one index; the assignments after the
        // loop rely on this order.
        static const char* const kFiles[] = {"port_name", "node_name", "speed", "port_state"};
        static const char* const kWhat[] = {"get wwpn of ", "get wwnn of ", "get speed of ", "get state of "};
        std::string values[4];
        for (int i = 0; i < 4; ++i) {
            std::string content;
            if (ZvFile::GetFileContent(std::string(kFcHostDir) + "/" + entry + "/" + kFiles[i], &content) != 0) {
                ZV_LOG(ZV_LOG_ERROR, 142, std::string(kWhat[i]) + "%s error", entry);
                return 142;
            }
            values[i] = ZvUtil::EraseLineBreak(content);
        }
        port.wwpn = FormatWwn(values[0]);
        port.wwnn = FormatWwn(values[1]);
        // A speed of "unknown" is not copied, so the field keeps its initial value.
        if (values[2] != "unknown") {
            port.speed = values[2];
        }
        // 1 stands for an online port, 2 for every other state text.
        port.state = values[3] == "Online" ? 1 : 2;
        ports->push_back(port);
    }
    return 0;
}

int ZvStorageUtil::ScanInitiatorName(ZvInitiatorName* name) {
    if (name == nullptr) {
        return 4;
    }
    name->initiator_name.clear();
    if (ZvFile::FileExist(kInitiatorNameFile) != 0) {
        ZV_LOG(ZV_LOG_ERROR, 154, "iscsi initiator name file is not exist");
        return 154;
    }
    std::vector<std::string> lines;
    int rc = ZvUtil::ZvDoSystemCommandWithDetail(std::string("/usr/bin/cat ") + ZvUtil::ShellQuote(kInitiatorNameFile),
                                                 &lines);
    if (rc != 0) {
        ZV_LOG(ZV_LOG_ERROR, 155, "get iscsi initiator name error");
        return 155;
    }
    for (const std::string& raw : lines) {
        std::string line = ZvUtil::EraseLineBreak(raw);
        size_t eq = line.find('=');
        // The whole text before the first "=" has to be the key, so a commented-out line or
        // InitiatorAlias does not match. Later "=" signs stay part of the name.
        if (eq != std::string::npos && line.compare(0, eq, "InitiatorName") == 0) {
            name->initiator_name = line.substr(eq + 1);
            return 0;
        }
    }
    // A readable file without the key gives the same code as a failed read, but no log entry.
    return 155;
}
