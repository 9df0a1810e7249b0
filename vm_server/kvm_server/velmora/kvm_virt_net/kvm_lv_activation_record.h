#ifndef KVM_VIRT_NET_KVM_LV_ACTIVATION_RECORD_H
#define KVM_VIRT_NET_KVM_LV_ACTIVATION_RECORD_H

#include <set>
#include <string>

#include "zv_common/zv_mutex.h"

// The origin volumes that snapshot creation activated, by full path, for the life of the
// process. Only a volume in it may be deactivated when its snapshot goes: one that was active
// before was activated by the host or its platform, not by this service. After a restart the
// record is empty, and such volumes stay active.
class KvmLvActivationRecord {
public:
    KvmLvActivationRecord() {}
    KvmLvActivationRecord(const KvmLvActivationRecord&) = delete;
    KvmLvActivationRecord& operator=(const KvmLvActivationRecord&) = delete;

    void Add(const std::string& lv_path);
    bool Has(const std::string& lv_path);
    void Remove(const std::string& lv_path);

private:
    ZvMutex mutex_;
    std::set<std::string> paths_;
};

extern KvmLvActivationRecord g_lv_activation_record;

#endif
