#ifndef ZV_STORAGE_ZV_STORAGE_UTIL_H
#define ZV_STORAGE_ZV_STORAGE_UTIL_H

#include <string>
#include <vector>

// One block device of a scan, as lsblk and udev describe it.
struct RawBlockStorage {
    std::string name;             // device path: /dev/sdb, /dev/mapper/...
    std::string type;             // disk, part or lvm; a multipath map is listed as "disk"
    std::string size;             // bytes, decimal text
    std::string pkname;           // parent device path; a map's kernel path is replaced by its name
    std::string state;            // "running", "live", ...; partitions take their parent's
    std::string fstype;
    std::string mountpoint;
    std::string model;            // maps and partitions take their parent's model, tran and vendor
    std::string tran;
    std::string wwn;
    std::string vendor;
    std::string uuid;
    std::string id_serial_short;  // udev ID_SERIAL_SHORT, else ID_SERIAL (of the path disk for a map)
    std::string datastore_uuid;   // id_serial_short, empty for an LVM physical volume
    std::string link_path;        // kernel device behind a symbolic-link name (/dev/dm-3), else empty
    std::vector<std::string> iscsi_id_paths;  // udev ID_PATH of the device, then the first of each parent
    bool is_multipath = false;    // a multipath map or a partition of one
    std::vector<std::string> parents;         // pkname, once per scan entry of that name
    std::vector<std::string> extra_names;     // carried with the record, filled by nobody here
};

// One Fibre Channel host port under /sys/class/fc_host.
struct ZvWwn {
    std::string host_entry;  // host3
    std::string wwpn;        // aa:bb:...: port_name through FormatWwn
    std::string wwnn;        // node_name through FormatWwn
    int state = 0;           // 0 not read, 1 "Online", 2 anything else
    std::string speed;       // "8 Gbit"; empty when the port says "unknown"
};

struct ZvInitiatorName {
    std::string initiator_name;
};

// The host's block devices and the steps that bring a SAN LUN in and take it out again.
//
// No state and no in-process lock: a caller makes an instance per step. Every operation returns
// 0 or a catalogue code; outputs are cleared first unless the arguments are refused. Values that
// reach a command line are quoted for the shell, and a device path, directory, portal or iqn that
// starts with "-" (a tool would read it as an option) is refused with 4 before anything runs.
//
// A LUN map takes FileMutexLock, maps the LUN on the array, rescans (RescanScsiBusWith*),
// finds the new device with GetDiskPathBySerial and releases the lock with FileMutexUnLock.
// An unmap takes the lock, scans (ScanAllRawStorage unfiltered) and calls DeleteLunFromOS.
//
// The long waits (2-second steps, time-outs of minutes) go through Sleep and NowSeconds, which a
// derived class may replace to run them on a clock of its own.
class ZvStorageUtil {
public:
    ZvStorageUtil() = default;
    virtual ~ZvStorageUtil() = default;

    // ---- inventory ----

    // Every disk, partition, LV and multipath map (no /dev/fd*, loop or rom device) with its udev
    // serial, ID_PATH values, link path, parents and inherited attributes. With filter, a map
    // seen through several paths is listed once and its path disks and their partitions not at
    // all. 0; 4 null list; 122 lsblk cannot be started; 133 a line does not parse (list empty;
    // a line longer than 1023 bytes arrives in two pieces and fails so).
    int ScanAllRawStorage(std::vector<RawBlockStorage>* list, bool filter);
    // One `lsblk -P` line: NAME, TYPE, SIZE, PKNAME, STATE, FSTYPE, MOUNTPOINT, MODEL, TRAN, WWN,
    // UUID and VENDOR in this order. 0; 4 null record; 1 a key or its closing quote is missing
    // (fields before it stay filled).
    int ParseRawStorage(const std::string& line, RawBlockStorage* storage);
    // The value of KEY="..." at or after *position; *position moves past its closing quote.
    // 0; 4 empty text or key, null position or value; 1 not found.
    int FindKeyValue(const std::string& text, const std::string& key, size_t* position, std::string* value);

    // The disks of a filtered scan, in scan order: 0; 4; the scan's code.
    int GetAllDisk(std::vector<RawBlockStorage>* list);
    // The first running or live disk whose serial contains the LUN's serial (a path disk known
    // only by its ID_SERIAL carries a type prefix); a multipath map whose name does not contain
    // the serial is passed over. 0; 4 empty serial or null path; the scan's code; 1 none.
    int GetDiskPathBySerial(const std::string& serial, std::string* path);
    // As GetDiskPathBySerial in any state and for maps too; a requested serial longer than the
    // disk's also matches when it starts with the disk's whole serial.
    int GetDiskPathBySerialForAppliance(const std::string& serial, std::string* path);

    // udev ID_SERIAL_SHORT, else ID_SERIAL: 0 (also an empty serial); 4; 159 udevadm failed.
    int GetIdSerialShort(const std::string& device, std::string* serial);
    // udev ID_PATH: 0 (also empty); 4; 159.
    int GetIscsiIdPath(const std::string& device, std::string* id_path);
    // The kernel device behind a symbolic-link name: /dev/mapper/mpatha -> ../dm-3 gives
    // /dev/dm-3. 0; 4; 1 the path is no symbolic link (output empty).
    int GetLinkPath(const std::string& device, std::string* link_path);
    // id_serial_short, except empty for an LVM physical volume: 0; 4 null output.
    int GetDatastoreUuid(const RawBlockStorage& storage, std::string* uuid);
    // The volume group of a physical volume; empty on failure.
    std::string GetVgName(const std::string& device);

    // The parent passes and the inheritance passes of the scan, and the multipath folding.
    void GetRawStorageParents(std::vector<RawBlockStorage>* list);
    void GetRawStorageTran(std::vector<RawBlockStorage>* list);
    // An empty input or a null output leaves the output untouched.
    void FilterRepeatRawStorage(const std::vector<RawBlockStorage>& in, std::vector<RawBlockStorage>* out);

    // "0x" and sixteen hex digits become eight colon-joined pairs; anything else is unchanged.
    static std::string FormatWwn(const std::string& text);
    // The FC ports: 0; 4; 144 no /sys/class/fc_host; 142 not listable or a port file unreadable
    // (the ports read before it are kept).
    int ScanWwn(std::vector<ZvWwn>* ports);
    // The InitiatorName= line of /etc/iscsi/initiatorname.iscsi: 0; 4; 154 no file; 155 no
    // such line or the file cannot be read.
    int ScanInitiatorName(ZvInitiatorName* name);

    // ---- SAN attach and detach ----

    // SCSI host numbers of /sys/class/fc_host or /sys/class/iscsi_host as "2,5" in directory
    // order: 0; 4; 144 no such folder; 142 not listable.
    int ScanFcHostNums(std::string* hosts);
    int ScanIscsiHostNums(std::string* hosts);

    // Rescans with rescan-scsi-bus.sh; `options` is a blank-separated flag list ("-a -r -m").
    // Tools inherit no descriptor of the service. 0, or 143 when the tool fails.
    // The whole bus; empty options mean "-a -r -m".
    int RescanScsiBus(const std::string& options);
    // The FC and iSCSI hosts (the whole bus when there are none), under a one-hour time-out.
    int RescanScsiBusWithHosts(const std::string& options);
    // The FC hosts under a 30-minute time-out, then their "-u" and "-s" runs; in the background
    // the call returns once the shell has started them. 0 also with no FC host.
    int RescanScsiBusWithFcHosts(const std::string& options, bool background);
    // As RescanScsiBusWithFcHosts unless another "--nosync" rescan runs: then it waits (in the
    // foreground) up to 30 minutes for it to end, and answers 0 without rescanning.
    int RescanScsiBusWithFcHostsSingleton(const std::string& options, bool background);
    // Writes "- - -" to the scan file of every FC host: 0 (also with none); 143 at the first failure.
    int RescanScsiBusWithFcHostsSingleton2();
    // The iSCSI hosts under a one-hour time-out: 0 (also with none); 143.
    int RescanScsiBusWithIscsiHosts(const std::string& options);
    // Forgets the portal's node records, discovers its targets and logs in to `iqn` (to every
    // target of the portal when empty); "already logged in" counts as logged in. Then the iSCSI
    // hosts are rescanned. 0; 4 empty or option-like portal or iqn; 157. `unused` is not read.
    int RescanScsiBusWithIscsiHostsSingleton(const std::string& portal, const std::string& iqn,
                                             const std::string& unused);
    // Rescans the sessions' LUNs: 0, also when there is no session; 143 when iscsiadm fails.
    int SanRefreshIscsi();
    int ReloadMpath();

    // Deletes from the host every running or live disk of `list` (an unfiltered scan) whose
    // serial contains the LUN's, waiting up to ten 2-second checks per call for each to go, then
    // removes the LUN's multipath maps. 0 (also when nothing carried the serial); 4 an empty
    // serial (every serial contains it); 1 a delete could not be written or a device stayed.
    int DeleteLunFromOS(const std::string& serial, const std::vector<RawBlockStorage>& list);

    // The inter-process lock of LUN map and unmap work (/var/run/IPSAN_FILE_LOCK, exclusive flock,
    // 2-second tries for 900 s). Every call opens its own descriptor, so it also keeps out other
    // threads. 0 with *fd holding the lock; 1 the file cannot be opened; 619 time-out (closed).
    int FileMutexLock(int* fd);
    // Releases and closes fd: 0; 620 (closed all the same).
    int FileMutexUnLock(int fd);

    // Mounts under a 180-s time-out, creating the directory when missing; an empty type lets
    // mount guess. 0; 4; 137 directory not created; 124 mount failed; 604 the mount took 178 s or
    // more (it is unmounted again, so nothing is left mounted).
    int MountBlockStorage(const std::string& device, const std::string& fs_type, const std::string& directory);
    // Lazy unmount under (seconds - 5) s, 10 s for 5 or less: 0; 4; 125 umount failed.
    int UmountWithTimeout(const std::string& path, int seconds);
    // 0 a mount point; 1 not; 4; 604 the check took 178 s or more.
    int CheckDirectoryIsMounted(const std::string& directory);

protected:
    // The waits and the clock of the time-outs (whole seconds of the real-time clock).
    virtual void Sleep(unsigned int seconds);
    virtual long NowSeconds();

private:
    // Whether udevadm ran for the device, with its KEY=VALUE lines.
    int UdevProperties(const std::string& device, const std::string& failure_text, std::vector<std::string>* lines);
    int ScanHostNums(const std::string& kind, std::string* hosts);
    int FindDiskBySerial(const std::string& serial, bool appliance, std::string* path);
    // A running or live disk whose serial contains the LUN's; a map must also carry it in its name.
    static bool CarriesLun(const RawBlockStorage& disk, const std::string& serial);
};

#endif
