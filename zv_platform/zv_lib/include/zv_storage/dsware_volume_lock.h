#ifndef ZV_STORAGE_DSWARE_VOLUME_LOCK_H
#define ZV_STORAGE_DSWARE_VOLUME_LOCK_H

#include <string>

// The per-volume lock files both services take before they attach, detach or record a
// FusionStorage volume: one file per volume name, an exclusive flock retried once a second.
// Locks on separate opens of one file exclude each other even inside one process. The files
// are never deleted: a waiter on a deleted file and a creator of a new one could both "hold" it.
class DswareVolumeLock {
public:
    static constexpr const char* kLockDir = "/etc/backup_system/fusion_compute_kvm/lock";
    // How long each service waits for a busy lock, in seconds.
    static constexpr int kHostServiceWait = 10;
    static constexpr int kDiskServiceWait = 20;

    // Opens folder/name read-write, creating the file 0600 and missing folders 0700:
    // 0 with *fd set, 4 for empty arguments, or 340 + errno.
    static int Open(const std::string& folder, const std::string& name, int* fd);
    // Takes the lock of an open file, waiting up to wait_s seconds: 0, or the lock's code (1 after
    // the wait) with the descriptor closed and *fd set to -1.
    static int Wait(int* fd, int wait_s);
    // Unlocks and closes (fsync first); *fd becomes -1. 4 for a null pointer.
    static int Release(int* fd);
};

#endif
