#ifndef DISK_OPERATOR_VM_LV_STATUS_GUARD_H
#define DISK_OPERATOR_VM_LV_STATUS_GUARD_H

#include <functional>
#include <string>

// What differs between the drivers that activate shared LVM volumes under status lock files.
struct VmLvStatusPolicy {
    // Lock folder with its trailing "/": one lock file per volume base name (volumes of two
    // groups with the same name share one), created 0644 in a folder created 0755, never
    // written, never removed.
    std::string lock_dir;
    // Shared activation on this host: 0, 4, the runner's code, or 1 when the tool failed
    // (ZvLvmOperation::ZvActiveLVWithShareLock or ZvActiveLVWithShareLockIgnoreSkip).
    std::function<int(const std::string& lv_path)> activate;
    int lock_timeout_s = 120;
    // Device-node waits: attempts, each miss refreshing the LVM cache and sleeping wait_ms.
    int node_attempts = 5;
    int node_wait_ms = 1000;
    // Log source and the operation names its lines carry.
    const char* log_source = "";
    const char* open_name = "OpenControlLvm";
    const char* close_name = "CloseControlLvm";
};

// Makes a shared LV usable on this host before an image operator opens it, and deactivates it
// after use when nothing here holds it open. The state check and the change that depends on it
// run under an exclusive flock of the volume's lock file (retried once a second up to the
// time-out), so openers and closers of one volume in any process that uses the same folder run
// one after the other. The lock is held only within one Open or Close call.
//
// An empty path, or one that starts with "-" (a tool would read it as an option), answers 4
// before any lock or tool. The device node is the LV path itself; it counts when it exists.
class VmLvStatusGuard {
public:
    explicit VmLvStatusGuard(VmLvStatusPolicy policy);

    // Active with open count > 0: 0 when the node exists, else one activation (95 when the node
    // is still missing). Active, count 0: up to node_attempts waits for the node, then one
    // deactivation and activation (95 when still missing). Inactive: one activation, then the
    // waits (95 when still missing; else the activation's code). Active with a negative count:
    // 0. A failed state query answers its code. A failed lock: its code, no tool run.
    int Open(const std::string& lv_path);
    // Deactivates the volume when it is active and open nowhere on this host (result of the
    // deactivation ignored), then refreshes the LVM cache; 0, or the lock's or query's code.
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
    bool NodeExists(const std::string& path) const;
    void WaitOnce() const;
    int Decide(const std::string& lv_path);

    VmLvStatusPolicy policy_;
};

#endif
