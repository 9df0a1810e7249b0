#ifndef ZV_COMMON_ZV_LVM_OPERATION_H
#define ZV_COMMON_ZV_LVM_OPERATION_H

#include <cstdint>
#include <string>

// Static wrappers around the host's LVM2 command-line tools. No state: any thread may call any
// function; callers that work on the same LV keep each other out with their own lock files.
//
// Every LV name, path and snapshot name is quoted for the shell, and one that starts with "-" is
// refused with 4 (a tool would read it as an option). Lookups by name compare the whole name.
//
// The `config` argument of the *WithConfig forms is a fragment of further LVM options that the
// caller builds ready for the shell (first an LVM configuration string in single quotes, maybe more
// options after it). It goes onto the command line unchanged after " --config ", so a caller that
// puts a host or request value into it must quote that value itself with ZvUtil::ShellQuote.
class ZvLvmOperation {
public:
    // Metadata cache refresh ("lvscan --cache"); best effort: a failing tool is logged, 0 returned.
    static int ZvUpdateLvmetadCache();
    static int ZvUpdateVgCache();
    static int ZvUpdateLvmetadCacheWithConfig(const std::string& config);
    static int ZvUpdateVgCacheWithConfig(const std::string& config);

    // Activation: 0, 4 for a bad name, the shell function's code, or 1 when the tool fails.
    static int ZvActiveLV(const std::string& lv);
    static int ZvDeActiveLV(const std::string& lv);
    static int ForceActiveLv(const std::string& lv);
    static int ForceDeactiveLv(const std::string& lv);
    static int ZvActiveLVWithShareLock(const std::string& lv);
    // Shared activation also of a volume flagged to be skipped at activation ("-asy -K").
    static int ZvActiveLVWithShareLockIgnoreSkip(const std::string& lv);
    static int ZvActiveLVWithConfig(const std::string& lv, const std::string& config);
    static int ZvDeActiveLVWithConfig(const std::string& lv, const std::string& config);

    // Grows the LV to `size` bytes; 4 for a size of 0.
    static int ZvChangeLVSize(const std::string& lv, uint64_t size);
    static int ZvChangeLVSizeWithConfig(const std::string& lv, uint64_t size, const std::string& config);

    // Active when lvdisplay reports an open count; the count is left alone for an inactive LV.
    static int CheckLvmOpenTimesAndStatus(const std::string& lv, int* open_times, bool* active);
    static int CheckLvmOpenTimesAndStatusWithConfig(const std::string& lv, const std::string& config,
                                                    int* open_times, bool* active);

    // The snapshot size text for an origin: number and unit of lvdisplay's size line ("10.00GiB"),
    // half the size in whole GiB for origins above 100 GiB ("75GiB").
    static int GetLvSizeStr(const std::string& lv, std::string* size_str);
    static int GetLvSizeStrWithConfig(const std::string& lv, const std::string& config, std::string* size_str);

    // The "LV Path" of the LV whose name is exactly `name`; 1 when there is none.
    static int ScanLvFullPathByName(const std::string& name, std::string* path);
    static int ScanLvFullPathByNameWithConfig(const std::string& name, const std::string& config,
                                              std::string* path);

    // The volume group of the LV whose name is exactly `name`; 1 when there is none.
    static int GetVGNameByLvName(const std::string& name, std::string* vg);
    static int GetVGNameByLvNameWithConfig(const std::string& name, const std::string& config, std::string* vg);

    // The full path of the origin of the classic snapshot named exactly `snapshot_name`.
    static int GetLvSnapshotParent(const std::string& snapshot_name, std::string* parent_path);

    // The origin of the LV at lv_path ("/dev/VG/NAME", as ScanLvFullPathByName gives it), the LV
    // matched by volume group and name exactly: 0 with the origin's path, or with "" for an LV
    // that is no snapshot; 1 when no such LV is listed.
    static int GetLvOrigin(const std::string& lv_path, std::string* origin_path);

    // exists is true when an LV with exactly this name (or path) is listed.
    static int CheckLvExistOrNot(const std::string& name, bool* exists);
    static int CheckLvExistOrNotWithConfig(const std::string& name, const std::string& config, bool* exists);

    // A read-only copy-on-write snapshot of `origin` named `snapshot_name`.
    static int CreateLvSnapshot(const std::string& origin, const std::string& snapshot_name);
    // Removes the snapshot LV; up to five attempts two seconds apart.
    static int DeleteLvSnapshot(const std::string& snapshot_lv);

    // Makes sure the LV is active and its device node exists, and holds that activation until the
    // paired CloseControlLv, which deactivates the LV when that open activated it and nobody holds
    // it open (ZvLvActivationGuard).
    static int OpenControlLv(const std::string& lv_path);
    static int CloseControlLv(const std::string& lv_path);
};

#endif
