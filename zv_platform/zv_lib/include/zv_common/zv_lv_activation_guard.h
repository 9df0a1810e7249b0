#ifndef ZV_COMMON_ZV_LV_ACTIVATION_GUARD_H
#define ZV_COMMON_ZV_LV_ACTIVATION_GUARD_H

#include <functional>
#include <string>

// What differs between the users of LV activation: the tools and their options, LVM refreshes,
// waits for device nodes and the lock. Every field has a default; only activate must be given.
struct ZvLvActivationPolicy {
    // "lvscan --cache": the refresh while waiting for a node and after a close, unless replaced.
    static void RefreshCache();
    // For volumes whose node stands once their activation returns: no refresh while waiting
    // for a node nor after a close, and no wait for the node of a volume just activated.
    static ZvLvActivationPolicy Unrefreshed();

    // Lock folder with its trailing "/": one lock file per volume base name (volumes of two groups
    // with the same name share one), created 0644 in a folder created 0755, never written, never
    // removed; it keeps the volume's users in every process apart. Empty: this process's own
    // lock per volume path.
    std::string lock_dir;
    int lock_timeout_s = 120;
    // The LVM steps: 0 or a code each.
    std::function<int(const std::string& lv_path)> activate;
    std::function<int(const std::string& lv_path)> deactivate;
    std::function<int(const std::string& lv_path, int* open_count, bool* active)> status;
    // Refreshes of LVM's view of the volumes, each left out when empty: before an open's status
    // query, before a close's, at each wait for a device node, after every close, and after a
    // close's deactivation.
    std::function<void()> before_open_status;
    std::function<void()> before_close_status;
    std::function<void()> on_node_wait = &ZvLvActivationPolicy::RefreshCache;
    std::function<void()> after_close = &ZvLvActivationPolicy::RefreshCache;
    std::function<void()> after_deactivate;
    // A device node that is there needs no status query.
    bool present_node_is_enough = false;
    // Waits for the node of an active volume that nothing holds open before it is deactivated
    // and activated again; and whether the node of a volume just activated is waited for too.
    int node_attempts = 5;
    bool wait_after_activation = true;
    int node_wait_ms = 1000;
    // Whether an activation whose command failed answers its code although the node is there.
    bool activation_result_counts = true;
    // Log source and the operation names its lines carry.
    const char* log_source = "";
    const char* open_name = "OpenControlLv";
    const char* close_name = "CloseControlLv";
};

// Makes an LV usable before an image operator opens it and gives the activation back after use.
//
// An open hands out an activation that the opener holds until its close: the guard keeps the
// volume's device open itself from the moment it decided (a read-only descriptor, so the LV's
// open count shows the holder), and the decision, the activation and that open run under the
// volume's lock. A close elsewhere can therefore never deactivate a volume between another
// open's decision and its operator's open. Activations of one volume in this process are
// counted; the last close releases it: under the lock, its descriptor is closed, and the volume
// deactivated when this process's first open of it activated it and it is active and open
// nowhere on this host. A volume that was active before is never deactivated: the host or its
// platform activated it, not this system. A failed open gives back the activation it made (when
// nothing else opened the volume since).
//
// Opens and closes are paired by volume path: a close of a path without an open here
// deactivates nothing (its state is still queried and logged). An empty path, or one that
// starts with "-" (a tool would read it as an option), answers 4 before any lock or tool. The
// device node is the LV path itself; it counts when it exists.
class ZvLvActivationGuard {
public:
    explicit ZvLvActivationGuard(ZvLvActivationPolicy policy);

    // Active with open count > 0: 0 when the node exists, else one activation (95 when the node
    // is still missing). Active, count 0: up to node_attempts waits for the node, then one
    // deactivation and activation (95 when still missing). Inactive: one activation (then the
    // waits, with wait_after_activation), 95 when the node is still missing, else the
    // activation's code. Active with a negative count: 0. A failed state query answers its code;
    // a failed lock its code with no tool run; a device that cannot be opened its system code.
    int Open(const std::string& lv_path);
    // Gives one activation of the path back (see above); then after_close. 0, or the lock's or
    // the status query's code.
    int Close(const std::string& lv_path);

    // Opens (creating) and locks the volume's lock file: 0 with *fd locked; 4 for an empty
    // path, null fd or empty lock folder; the system error's code when it cannot be opened;
    // 1 when the lock stayed busy for timeout_s.
    int Lock(const std::string& lv_path, int* fd, int timeout_s) const;
    // Unlocks and closes a valid descriptor; always 0.
    static int Unlock(int fd);

    // The lock file of a volume: the folder followed by the path's base name.
    std::string LockPath(const std::string& lv_path) const;

private:
    int Decide(const std::string& lv_path, bool* activated);
    void GiveBackFailed(const std::string& lv_path);
    bool NodeExists(const std::string& path) const;
    void WaitOnce() const;

    ZvLvActivationPolicy policy_;
};

#endif
