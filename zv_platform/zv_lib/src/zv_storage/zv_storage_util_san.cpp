// SAN steps of ZvStorageUtil: SCSI host lists, rescans, iSCSI login, LUN removal, the IPSAN
// lock and mounts with time-outs.
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "zv_common/zv_file.h"
#include "zv_common/zv_log.h"
#include "zv_common/zv_util.h"
#include "zv_storage/zv_storage_util.h"

namespace {

const char LOG_SOURCE[] = "src/zv_storage/zv_storage_util";

const char* const kRescanTool = "/usr/bin/rescan-scsi-bus.sh";
const char* const kIscsiadm = "/usr/sbin/iscsiadm";
const char* const kIpsanLock = "/var/run/IPSAN_FILE_LOCK";
// Redirections apply from left to right: stderr goes to the old stdout and only then is stdout
// discarded, so error text still comes out.
const char* const kQuiet = " 2>&1 >/dev/null";
// Prints the process ids of running rescans, or nothing. The redirection text is visible only in
// the shell's own command line, so it is that shell which is matched, and only for rescans started
// with a host list and --nosync.
const char* const kProbe =
    "ps aux |grep rescan-scsi-bus|grep -v grep |grep /usr/bin |grep hosts|grep nosync |grep /dev/null "
    "|awk '{print $2}'";
// These limits are in seconds; they are compared with differences of NowSeconds, and the rescan
// ones also go into timeout commands.
const long kRescanTimeout = 3600;
const long kFcRescanTimeout = 1800;
const long kLockTimeout = 900;
const int kMountTimeout = 180;
// A mount or check that took this long is reported as timed out.
const long kMountLate = 178;
const int kDeleteRetries = 10;
const int kUnlockTries = 11;
// iscsiadm's exit codes for "already logged in" and "no session".
const int kIscsiLoggedIn = 15;
const int kIscsiNoSession = 21;

// Quoting does not stop a tool from reading a leading dash as an option, so such values are
// refused. An empty value passes here; callers that need one check for it themselves.
bool OptionLike(const std::string& value) { return !value.empty() && value[0] == '-'; }

// Each blank-separated flag as a shell word of its own; "" for none.
std::string Flags(const std::string& options) {
    std::string words;
    size_t pos = 0;
    while (pos < options.size()) {
        size_t end = options.find(' ', pos);
        if (end == std::string::npos) {
            end = options.size();
        }
        // Skips the empty pieces between repeated blanks: in "-a  -r" the piece at 3 has no
        // length, so only the two flags become words.
        if (end > pos) {
            words += (words.empty() ? "" : " ") + ZvUtil::ShellQuote(options.substr(pos, end - pos));
        }
        pos = end + 1;
    }
    return words;
}

// True when the line could run and exited with 0; *status gets the raw wait status.
bool Run(const std::string& command, int* status) {
    *status = -1;
    // Two things can go wrong: the command could not be run, or it ran and ended with another
    // status. Callers that accept certain exit codes look at the status afterwards.
    return ZvUtil::ZvDoSystemCommand(command, status) == 0 && *status == 0;
}

bool Run(const std::string& command) {
    int status = -1;
    return Run(command, &status);
}

// -1 is the value Run sets beforehand; it must not be decoded as a wait status.
bool HasExitCode(int status, int code) { return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == code; }

}  // namespace

// kind is "fc" or "iscsi" and selects both the sysfs folder and the log text. The list is cleared
// first, so callers that ignore the return code see an empty string as "no hosts".
int ZvStorageUtil::ScanHostNums(const std::string& kind, std::string* hosts) {
    if (hosts == nullptr) {
        return 4;
    }
    hosts->clear();
    std::string dir = "/sys/class/" + kind + "_host";
    if (ZvFile::FileExist(dir) != 0) {
        ZV_LOG(ZV_LOG_ERROR, 144, kind + "_host directory is not exist");
        return 144;
    }
    std::vector<std::string> entries;
    if (!ZvFile::ScanDir(dir, &entries)) {
        ZV_LOG(ZV_LOG_ERROR, 142, "get " + kind + " host error");
        return 142;
    }
    // Entries host3 and host4 give "3,4", the form the rescan tool's --hosts option takes.
    for (const std::string& entry : entries) {
        *hosts += (hosts->empty() ? "" : ",") + ZvUtil::ReplaceStringAllDistinct(entry, "host", "");
    }
    return 0;
}

int ZvStorageUtil::ScanFcHostNums(std::string* hosts) { return ScanHostNums("fc", hosts); }

int ZvStorageUtil::ScanIscsiHostNums(std::string* hosts) { return ScanHostNums("iscsi", hosts); }

// Scans without a host list and without a time limit. When no flags are given, the default scans
// all targets, allows removal of vanished devices and updates multipath.
int ZvStorageUtil::RescanScsiBus(const std::string& options) {
    std::string flags = Flags(options);
    std::string command = std::string(kRescanTool) + " " + (flags.empty() ? "-a -r -m" : flags) + kQuiet;
    return ZvUtil::ZvDoSystemCommandCloseFd(command) == 0 ? 0 : 143;
}

int ZvStorageUtil::RescanScsiBusWithHosts(const std::string& options) {
    long start = NowSeconds();
    std::string fc;
    std::string iscsi;
    ScanFcHostNums(&fc);
    ScanIscsiHostNums(&iscsi);
    // FC hosts "3" and iSCSI hosts "5,6" give "3,5,6"; when one side is empty the other is used
    // alone, so no stray comma appears.
    std::string hosts = fc.empty() ? iscsi : (iscsi.empty() ? fc : fc + "," + iscsi);
    // Without any host number the option is left out altogether, and the tool then chooses the
    // hosts itself.
    std::string host_option = hosts.empty() ? "" : " --hosts=" + ZvUtil::ShellQuote(hosts) + " ";
    std::string flags = Flags(options);
    std::string command = "timeout " + std::to_string(kRescanTimeout + 1) + " " + kRescanTool + " " + host_option +
                          (flags.empty() ? " -a -r -m" : " " + flags) + kQuiet;
    if (ZvUtil::ZvDoSystemCommandCloseFd(command) == 0) {
        return 0;
    }
    // A time-out is recognised by the elapsed time, not by the exit code: more than 3599 seconds
    // since the start. Earlier failures return the same 143 without this entry.
    if (NowSeconds() - start > kRescanTimeout - 1) {
        ZV_LOG(ZV_LOG_ERROR, 143, "rescan timeout error");
    }
    return 143;
}

int ZvStorageUtil::RescanScsiBusWithFcHosts(const std::string& options, bool background) {
    long start = NowSeconds();
    // With "&" the shell returns at once, so the result no longer tells how the rescan ended, and
    // the two follow-up runs start without waiting for it.
    std::string suffix = background ? " & " : "";
    std::string hosts;
    ScanFcHostNums(&hosts);
    // A host without FC ports has nothing to rescan, which counts as success.
    if (hosts.empty()) {
        ZV_LOG_BARE(ZV_LOG_DEBUG, 0, " %s", "fc_host is empty!");
        return 0;
    }
    std::string tool = std::string(kRescanTool) + " --hosts=" + ZvUtil::ShellQuote(hosts);
    std::string command = "timeout " + std::to_string(kFcRescanTimeout) + " " + tool + " " + Flags(options) +
                          kQuiet + suffix;
    if (ZvUtil::ZvDoSystemCommandCloseFd(command) != 0) {
        if (NowSeconds() - start > kFcRescanTimeout - 1) {
            ZV_LOG(ZV_LOG_ERROR, 143, "rescan timeout error");
        }
        return 143;
    }
    // Removed and resized LUNs; best effort once the new ones are in.
    ZvUtil::ZvDoSystemCommandCloseFd("timeout 300 " + tool + " -u" + kQuiet + suffix);
    ZvUtil::ZvDoSystemCommandCloseFd("timeout 300 " + tool + " -s" + kQuiet + suffix);
    return 0;
}

// Joins a rescan that is already running instead of starting another. In that case 0 means only
// that the wait is over; the options passed in are not used.
int ZvStorageUtil::RescanScsiBusWithFcHostsSingleton(const std::string& options, bool background) {
    long start = NowSeconds();
    std::string running;
    ZvUtil::ZvDoSystemCommandWithDetail(kProbe, &running);
    if (running.empty()) {
        ZV_LOG_BARE(ZV_LOG_DEBUG, 0, " %s", "### there has no rescan doing, do rescan ...");
        return RescanScsiBusWithFcHosts(options, background);
    }
    ZV_LOG_BARE(ZV_LOG_DEBUG, 0, " %s", "### there has rescan doing, wait rescan ..., result_str:" + running);
    // Background callers do not wait: the running rescan is taken to do their work.
    if (background) {
        return 0;
    }
    for (;;) {
        Sleep(2);
        std::string now_running;
        ZvUtil::ZvDoSystemCommandWithDetail(kProbe, &now_running);
        // The process ids are compared as text, so a changed list ends the wait even when another
        // rescan has started meanwhile.
        if (now_running.empty() || now_running != running) {
            break;
        }
        // Giving up after 1800 seconds is only a warning; the caller still gets 0.
        if (NowSeconds() - start > kFcRescanTimeout) {
            ZV_LOG(ZV_LOG_WARN, 143, "wait already exists rescan timeout error, result_str:%s", now_running);
            break;
        }
    }
    return 0;
}

// Scans through sysfs instead of the rescan tool, so nothing is removed or resized here. The first
// host that fails ends the loop, and the hosts after it are not scanned.
int ZvStorageUtil::RescanScsiBusWithFcHostsSingleton2() {
    std::string hosts;
    ScanFcHostNums(&hosts);
    if (hosts.empty()) {
        ZV_LOG_BARE(ZV_LOG_DEBUG, 0, " %s", "fc_host is empty!");
        return 0;
    }
    std::vector<std::string> numbers;
    ZvUtil::SplitStringByPattern(hosts, ",", numbers);
    for (const std::string& number : numbers) {
        // The three dashes are wildcards for channel, target and LUN. The quoted number directly
        // follows "host", and the shell joins both into one path.
        std::string command = "echo \"- - -\" > /sys/class/scsi_host/host" + ZvUtil::ShellQuote(number) + "/scan";
        if (!Run(command)) {
            ZV_LOG(ZV_LOG_ERROR, 143, "rescan fc device error,cmd:%s", command);
            return 143;
        }
    }
    return 0;
}

// Unlike the FC variant it has no follow-up runs and always waits for the tool to end. Without
// iSCSI hosts it returns 0 and starts nothing.
int ZvStorageUtil::RescanScsiBusWithIscsiHosts(const std::string& options) {
    long start = NowSeconds();
    std::string hosts;
    ScanIscsiHostNums(&hosts);
    if (hosts.empty()) {
        ZV_LOG_BARE(ZV_LOG_DEBUG, 0, " %s", "iscsi_host is empty!");
        return 0;
    }
    std::string command = "timeout " + std::to_string(kRescanTimeout + 1) + " " + kRescanTool +
                          " --hosts=" + ZvUtil::ShellQuote(hosts) + " " + Flags(options) + kQuiet;
    if (ZvUtil::ZvDoSystemCommandCloseFd(command) != 0) {
        if (NowSeconds() - start > kRescanTimeout - 1) {
            ZV_LOG(ZV_LOG_ERROR, 143, "rescan timeout error");
        }
        return 143;
    }
    return 0;
}

int ZvStorageUtil::RescanScsiBusWithIscsiHostsSingleton(const std::string& portal, const std::string& iqn,
                                                        const std::string& unused) {
    (void)unused;
    // An empty iqn is allowed and means every target recorded for the portal.
    if (portal.empty() || OptionLike(portal) || OptionLike(iqn)) {
        return 4;
    }
    // The sessions' refresh is best effort before a new login; it logs its own failure.
    SanRefreshIscsi();
    ReloadMpath();
    std::string quoted_portal = ZvUtil::ShellQuote(portal);
    // Stale records of this portal only; other targets of the host keep their settings.
    Run(std::string(kIscsiadm) + " -m node -p " + quoted_portal + " -o delete");
    std::string discovery = std::string(kIscsiadm) + " -m discovery -t sendtargets -p " + quoted_portal;
    // Discovery writes the node records the login works from, so it has to run after the old ones
    // were deleted and before the login.
    if (!Run(discovery)) {
        ZV_LOG(ZV_LOG_ERROR, 157, "discovery iqn error, cmd:%s", discovery);
        return 157;
    }
    std::string login = iqn.empty() ? std::string(kIscsiadm) + " -m node -p " + quoted_portal + " -l"
                                    : std::string(kIscsiadm) + " -m node -T " + ZvUtil::ShellQuote(iqn) + " -p " +
                                          quoted_portal + " -l";
    int status = -1;
    // An existing session is as good as a new one: a raw status of 3840 is exit code 15 and counts
    // as success.
    if (Run(login, &status) || HasExitCode(status, kIscsiLoggedIn)) {
        // The outcome of this rescan does not change the result of the login. Its command line
        // matches kProbe, so RescanScsiBusWithFcHostsSingleton waits for it too.
        RescanScsiBusWithIscsiHosts("-a -r -m -f --nosync");
        return 0;
    }
    ZV_LOG(ZV_LOG_ERROR, 157, "login target error, cmd:%s errno:%s", login, status);
    return 157;
}

int ZvStorageUtil::SanRefreshIscsi() {
    std::string command = std::string(kIscsiadm) + " -m session -R" + kQuiet;
    int status = -1;
    // Exit code 21 means there was no session to refresh, which is no failure.
    if (Run(command, &status) || HasExitCode(status, kIscsiNoSession)) {
        return 0;
    }
    ZV_LOG(ZV_LOG_ERROR, 143, "refresh iscsi session error, cmd:%s status:%s", command, status);
    return 143;
}

int ZvStorageUtil::ReloadMpath() { return 0; }

// Removes the LUN in two steps: first its SCSI disks through sysfs, then the device-mapper entries
// left over them. The rows are folded only for the second step, so with an unfiltered list each
// path disk is handled. Returns 0 also when no matching disk is present.
int ZvStorageUtil::DeleteLunFromOS(const std::string& serial, const std::vector<RawBlockStorage>& list) {
    // Every serial contains the empty one: nothing may be deleted on its account.
    if (serial.empty()) {
        return 4;
    }
    for (const RawBlockStorage& storage : list) {
        ZV_LOG_BARE(ZV_LOG_DEBUG, 0, " %s", "show disk path:" + storage.name);
    }
    int deleted = 0;
    // Counted over the whole call and not per disk, so the total waiting time stays bounded
    // however many paths the LUN has.
    int retries = 0;
    for (const RawBlockStorage& disk : list) {
        if (!CarriesLun(disk, serial)) {
            continue;
        }
        // A map's record is deleted through its path disk.
        std::string target = disk.pkname.empty() ? disk.name : disk.pkname;
        // Cuts off "/dev/": /dev/sdb becomes sdb. A shorter name is skipped, because an empty one
        // would make the checks below look at /sys/block itself.
        std::string kernel_name = target.size() > 5 ? target.substr(5) : "";
        if (kernel_name.empty()) {
            continue;
        }
        std::string sys_dir = "/sys/block/" + ZvUtil::ShellQuote(kernel_name);
        std::string present = "/usr/bin/ls " + sys_dir + " >/dev/null 2>&1";
        for (;;) {
            // A path disk can come up twice, by its own row and through its map. The second time
            // it is already gone, and the loop ends without counting it again.
            if (!Run(present)) {
                break;  // not (or no longer) on the host
            }
            std::string remove = "echo 1 > " + sys_dir + "/device/delete";
            ZV_LOG_BARE(ZV_LOG_DEBUG, 0, " %s", "echo cmd:" + remove);
            if (!Run(remove)) {
                ZV_LOG(ZV_LOG_ERROR, 1, "delete iscsi lun from operating system error, cmd:%s", remove);
                return 1;
            }
            Sleep(2);
            int status = -1;
            int rc = ZvUtil::ZvDoSystemCommand(present, &status);
            // Only an ls that ran and failed proves the disk is gone. When the command could not
            // be run at all, the removal is tried again.
            if (rc == 0 && status != 0) {
                ++deleted;
                ZV_LOG_BARE(ZV_LOG_DEBUG, 0, " %s", "need delete disk path:" + target);
                break;
            }
            // The first ten unsuccessful checks lead to another attempt; the eleventh gives up
            // with 1 and leaves the maps alone.
            if (retries >= kDeleteRetries) {
                ZV_LOG_BARE(ZV_LOG_DEBUG, 0,
                            " delete /sys/block/dev failed, need  Manually resolve in System background, cmd:%s",
                            present);
                return 1;
            }
            ++retries;
        }
    }
    // When this call removed no disk, the device-mapper entries are not touched either.
    if (deleted == 0) {
        ZV_LOG_BARE(ZV_LOG_DEBUG, 0, " %s", "not find disk, no need to unmap");
        return 0;
    }
    std::vector<RawBlockStorage> folded;
    FilterRepeatRawStorage(list, &folded);
    // Walked backwards because lsblk lists children after their parent: partitions on a map have
    // to go before the map they hold open.
    for (auto it = folded.rbegin(); it != folded.rend(); ++it) {
        // Only names containing the serial go to dmsetup, so plain disks and maps with friendly
        // names are passed over.
        if (it->name.find(serial) == std::string::npos) {
            continue;
        }
        std::string command = "/usr/sbin/dmsetup remove " + ZvUtil::ShellQuote(it->name);
        ZV_LOG_BARE(ZV_LOG_DEBUG, 0, " %s", "dmsetup cmd:" + command);
        Run(command);
    }
    return 0;
}

// Tries the lock every two seconds for about 900 seconds. On success the open descriptor belongs
// to the caller and has to be passed to FileMutexUnLock; after a time-out it is closed and *fd is
// -1. If the lock file cannot be opened, *fd is not changed.
int ZvStorageUtil::FileMutexLock(int* fd) {
    if (fd == nullptr) {
        return 4;
    }
    long start = NowSeconds();
    int lock_fd = ZvFile::OpenFile(kIpsanLock, ZvFile::ZV_FILE_OPEN_CREATE_RDONLY, 0644);
    if (lock_fd < 0) {
        ZV_LOG(ZV_LOG_ERROR, 1, "open IPSAN file lock error");
        return 1;
    }
    *fd = lock_fd;
    for (;;) {
        if (NowSeconds() - start > kLockTimeout - 1) {
            ZV_LOG(ZV_LOG_ERROR, 619, "map lun or unmap lun,get IPSAN file lock time out");
            close(lock_fd);
            *fd = -1;
            return 619;
        }
        if (ZvFile::TryLockFile(lock_fd, ZvFile::ZV_FILE_LOCK_EXCLUSIVE) == 0) {
            return 0;
        }
        Sleep(2);
    }
}

// Closes the descriptor whether or not the unlock succeeds, so the caller must not use or close it
// again.
int ZvStorageUtil::FileMutexUnLock(int fd) {
    for (int i = 0; i < kUnlockTries; ++i) {
        if (flock(fd, LOCK_UN) == 0) {
            close(fd);
            return 0;
        }
    }
    ZV_LOG(ZV_LOG_ERROR, 620, "unlock IPSAN file lock failed");
    close(fd);
    return 620;
}

int ZvStorageUtil::MountBlockStorage(const std::string& device, const std::string& fs_type,
                                     const std::string& directory) {
    if (device.empty() || directory.empty() || OptionLike(device) || OptionLike(directory) || OptionLike(fs_type)) {
        return 4;
    }
    // A file of its own for each call keeps the messages of parallel mounts apart; its text goes
    // into the error entry.
    std::string output_file = "/tmp/storage-" + ZvUtil::GenerateUuidString();
    long start = NowSeconds();
    std::string command = "/usr/bin/timeout " + std::to_string(kMountTimeout) + " /bin/mount " +
                          (fs_type.empty() ? "" : "-t " + ZvUtil::ShellQuote(fs_type) + " ") +
                          ZvUtil::ShellQuote(device) + " " + ZvUtil::ShellQuote(directory) + " > " +
                          ZvUtil::ShellQuote(output_file) + " 2>&1 ";
    if (ZvFile::FileExist(directory) != 0 && ZvFile::CreateDir(directory) != 0) {
        // Read before the log call, which could change errno.
        std::string err = std::to_string(errno);
        ZV_LOG(ZV_LOG_ERROR, 137, "create mount directory %serror, errno:%s", directory, err);
        return 137;
    }
    int result = 0;
    // A mount killed at the 180 second limit also ends here with 124. Only one that succeeds after
    // 178 seconds or more gets 604.
    if (!Run(command)) {
        result = 124;
        std::string text;
        ZvFile::GetFileContent(output_file, &text);
        ZV_LOG(ZV_LOG_ERROR, 124, "mount block storage file system error, pathname:%s, error string:%s", device, text);
    } else if (NowSeconds() - start >= kMountLate) {
        // The caller takes 604 for a failure: leave nothing mounted behind its back.
        result = 604;
        ZV_LOG(ZV_LOG_ERROR, 604, "mount block storage file system timeout error, pathname:%s", device);
        // UmountWithTimeout keeps five seconds of its limit back, so 185 gives umount the full
        // 180.
        UmountWithTimeout(directory, kMountTimeout + 5);
    }
    // Reached after success and failure alike. The early return for the directory needs no
    // cleanup, because the command that creates the file has not run by then.
    if (ZvFile::FileExist(output_file) == 0) {
        ZvFile::DelFile(output_file);
    }
    return result;
}

int ZvStorageUtil::UmountWithTimeout(const std::string& path, int seconds) {
    if (path.empty() || OptionLike(path)) {
        return 4;
    }
    // Keeps the value given to timeout positive, as 0 would switch the limit off: 5 or less
    // becomes 10 and leaves 5 seconds, 6 leaves 1.
    int limit = seconds <= 5 ? 10 : seconds;
    // -l detaches the mount point at once and lets the kernel finish when it is no longer busy.
    std::string command = "/usr/bin/timeout " + std::to_string(limit - 5) + " /bin/umount -l " + ZvUtil::ShellQuote(path);
    int status = -1;
    if (!Run(command, &status)) {
        ZV_LOG(ZV_LOG_ERROR, 125, "umount with timeout error, cmd:%s status:%s", command, status);
        return 125;
    }
    return 0;
}

// Returns 0 when mounted, 1 when not mounted or when the check failed, and 604 when it took 178
// seconds or longer, whatever the answer was.
int ZvStorageUtil::CheckDirectoryIsMounted(const std::string& directory) {
    long start = NowSeconds();
    if (directory.empty() || OptionLike(directory)) {
        return 4;
    }
    bool mounted = false;
    int result = ZvUtil::CheckFileSystemMounted(directory, kMountTimeout, &mounted) == 0 && mounted ? 0 : 1;
    if (NowSeconds() - start >= kMountLate) {
        ZV_LOG(ZV_LOG_ERROR, 604, "check mountpoint timeout error, pathname:%s", directory);
        return 604;
    }
    return result;
}
