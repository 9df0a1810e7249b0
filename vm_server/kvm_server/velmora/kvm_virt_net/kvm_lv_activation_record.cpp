#include "kvm_virt_net/kvm_lv_activation_record.h"

KvmLvActivationRecord g_lv_activation_record;

void KvmLvActivationRecord::Add(const std::string& lv_path) {
    mutex_.Lock();
    paths_.insert(lv_path);
    mutex_.Unlock();
}

bool KvmLvActivationRecord::Has(const std::string& lv_path) {
    mutex_.Lock();
    bool found = paths_.count(lv_path) != 0;
    mutex_.Unlock();
    return found;
}

void KvmLvActivationRecord::Remove(const std::string& lv_path) {
    mutex_.Lock();
    paths_.erase(lv_path);
    mutex_.Unlock();
}
