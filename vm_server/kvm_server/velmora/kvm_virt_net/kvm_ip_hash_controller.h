#ifndef KVM_VIRT_NET_KVM_IP_HASH_CONTROLLER_H
#define KVM_VIRT_NET_KVM_IP_HASH_CONTROLLER_H

#include <map>
#include <string>

#include "zv_common/zv_mutex.h"

// One mutex per node address, so that remote work towards one node runs one job at a time
// while different nodes are served side by side. The key is the address text as given: two
// spellings of one node are two entries. Entries are made on first use and kept for the life
// of the table; only Destroy deletes them. The table's own mutex is held only inside these
// calls, never while a node's mutex is taken.
class KvmIpHashController {
public:
    KvmIpHashController();
    ~KvmIpHashController();
    KvmIpHashController(const KvmIpHashController&) = delete;
    KvmIpHashController& operator=(const KvmIpHashController&) = delete;

    // 0 with the node's mutex in *locker; 4 without an out-parameter; 6 when a new mutex
    // cannot be made.
    int GetLockerByIp(const std::string& ip, ZvMutex** locker);
    // Deletes every node mutex; 0. No fetch may hold one then.
    int Destroy();

private:
    ZvMutex mutex_;
    std::map<std::string, ZvMutex*> lockers_;
};

extern KvmIpHashController g_ip_hash_controller;

#endif
