/*
 * Keeps two separate things per origin volume: the snapshots counted against its activation,
 * guarded by mutex_, and a lock that callers hold across several calls, guarded by lock_mutex_.
 * The counting methods do not take or check the origin's lock, so a caller that acts on their
 * answers must hold it itself.
 */
#include "kvm_virt_net/kvm_lv_activation_record.h"

KvmLvActivationRecord g_lv_activation_record;

void KvmLvActivationRecord::Add(const std::string& origin, const std::string& snapshot_path) {
    mutex_.Lock();
    // Assignment replaces an older set, so stale snapshots cannot keep the origin busy.
    origins_[origin] = std::set<std::string>{snapshot_path};
    mutex_.Unlock();
}

bool KvmLvActivationRecord::Join(const std::string& origin, const std::string& snapshot_path) {
    mutex_.Lock();
    auto it = origins_.find(origin);
    bool found = it != origins_.end();
    if (found) {
        it->second.insert(snapshot_path);
    }
    mutex_.Unlock();
    return found;
}

bool KvmLvActivationRecord::Has(const std::string& origin) {
    mutex_.Lock();
    bool found = origins_.count(origin) != 0;
    mutex_.Unlock();
    return found;
}

bool KvmLvActivationRecord::Leave(const std::string& origin, const std::string& snapshot_path) {
    mutex_.Lock();
    auto it = origins_.find(origin);
    bool last = false;
    if (it != origins_.end()) {
        it->second.erase(snapshot_path);
        // The emptied entry stays until Remove. After Add with s1 and Join with s2, leaving s1
        // gives false and leaving s2 gives true.
        last = it->second.empty();
    }
    mutex_.Unlock();
    return last;
}

bool KvmLvActivationRecord::Idle(const std::string& origin) {
    mutex_.Lock();
    auto it = origins_.find(origin);
    bool idle = it != origins_.end() && it->second.empty();
    mutex_.Unlock();
    return idle;
}

void KvmLvActivationRecord::Remove(const std::string& origin) {
    mutex_.Lock();
    origins_.erase(origin);
    mutex_.Unlock();
}

void KvmLvActivationRecord::LockOrigin(const std::string& origin) {
    lock_mutex_.Lock();
    // A wake-up may be for another origin, so the name is checked again. The lock is not
    // recursive: a thread taking the same origin twice waits for itself.
    while (locked_.count(origin) != 0) {
        lock_freed_.Wait(lock_mutex_);
    }
    locked_.insert(origin);
    lock_mutex_.Unlock();
}

void KvmLvActivationRecord::UnlockOrigin(const std::string& origin) {
    lock_mutex_.Lock();
    locked_.erase(origin);
    // All origins share one condition; waking a single waiter could pick one whose origin is still
    // locked.
    lock_freed_.Broadcast();
    lock_mutex_.Unlock();
}
