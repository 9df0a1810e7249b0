#ifndef KVM_VIRT_NET_KVM_LV_ACTIVATION_RECORD_H
#define KVM_VIRT_NET_KVM_LV_ACTIVATION_RECORD_H

#include <map>
#include <set>
#include <string>

#include "zv_common/zv_cond.h"
#include "zv_common/zv_mutex.h"

// The origin volumes that snapshot creation activated, by full path, for the life of the
// process, each with the snapshots this service made of it while it held that activation.
// Only a volume in it may be deactivated when its snapshot goes, and only once none of those
// snapshots is left: one that was active before was activated by the host or its platform, not
// by this service, and a snapshot another request made still needs its origin. After a
// restart the record is empty, and such volumes stay active.
//
// Creations and removals on one origin take its lock (OriginLock) around their whole
// check-and-act, so that a removal's release and another request's snapshot of the same origin
// never interleave.
class KvmLvActivationRecord {
public:
    KvmLvActivationRecord() {}
    KvmLvActivationRecord(const KvmLvActivationRecord&) = delete;
    KvmLvActivationRecord& operator=(const KvmLvActivationRecord&) = delete;

    // This service activated the origin for the snapshot. The origin was inactive, so what an
    // earlier activation of it recorded went with that activation.
    void Add(const std::string& origin, const std::string& snapshot_path);
    // A further snapshot of an origin this service activated: counted with it. False (nothing
    // kept) when the origin is not in the record.
    bool Join(const std::string& origin, const std::string& snapshot_path);
    bool Has(const std::string& origin);
    // Forgets the snapshot; true when the origin is in the record and none of its snapshots
    // is left.
    bool Leave(const std::string& origin, const std::string& snapshot_path);
    // In the record with none of its snapshots left.
    bool Idle(const std::string& origin);
    void Remove(const std::string& origin);

    // Waits for and takes one origin's lock, within this process.
    void LockOrigin(const std::string& origin);
    void UnlockOrigin(const std::string& origin);

    // Holds an origin's lock for a scope.
    class OriginLock {
    public:
        OriginLock(KvmLvActivationRecord* record, const std::string& origin) : record_(record), origin_(origin) {
            record_->LockOrigin(origin_);
        }
        ~OriginLock() { record_->UnlockOrigin(origin_); }
        OriginLock(const OriginLock&) = delete;
        OriginLock& operator=(const OriginLock&) = delete;

    private:
        KvmLvActivationRecord* record_;
        std::string origin_;
    };

private:
    ZvMutex mutex_;
    std::map<std::string, std::set<std::string>> origins_;
    ZvMutex lock_mutex_;
    ZvCond lock_freed_;
    std::set<std::string> locked_;
};

extern KvmLvActivationRecord g_lv_activation_record;

#endif
