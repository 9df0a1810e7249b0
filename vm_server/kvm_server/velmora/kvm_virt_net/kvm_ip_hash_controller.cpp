/*
 * Hands out one lasting mutex per address string from a map that is itself guarded by mutex_.
 */
#include "kvm_virt_net/kvm_ip_hash_controller.h"

#include <new>

KvmIpHashController g_ip_hash_controller;

KvmIpHashController::KvmIpHashController() {}

KvmIpHashController::~KvmIpHashController() { Destroy(); }

int KvmIpHashController::GetLockerByIp(const std::string& ip, ZvMutex** locker) {
    if (locker == nullptr) {
        return 4;
    }
    mutex_.Lock();
    auto it = lockers_.find(ip);
    if (it == lockers_.end()) {
        // A failed allocation is caught before the map is touched, so no null entry stays behind
        // and a later call can try again.
        ZvMutex* created = new (std::nothrow) ZvMutex();
        if (created == nullptr) {
            mutex_.Unlock();
            return 6;
        }
        it = lockers_.emplace(ip, created).first;
    }
    *locker = it->second;
    mutex_.Unlock();
    return 0;
}

// Pointers handed out earlier dangle after this; the emptied table can be filled again.
int KvmIpHashController::Destroy() {
    mutex_.Lock();
    for (auto& entry : lockers_) {
        delete entry.second;
    }
    lockers_.clear();
    mutex_.Unlock();
    return 0;
}
