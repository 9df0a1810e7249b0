// Storage-pool type and disk format names.
#include <cstddef>
#include <string>

#include "zv_module/vm/vm_kvm_util.h"

namespace {

struct NameCode {
    const char* name;
    int code;
};

// "gluster" also names code 11 on the way back: the type reads from that name.
const NameCode kPoolTypes[] = {
    {"dir", 1},     {"iscsi", 2},    {"fc", 3},        {"netfs", 4}, {"disk", 5},
    {"fs", 6},      {"logical", 7},  {"scsi", 8},      {"mpath", 9}, {"rbd", 10},
    {"gluster", 11}, {"sheepdog", 12}, {"zfs", 13},    {"ceph", 14}, {"zbs", 21},
};

// AddSparse in the oVirt builder compares against 3 (raw) here and 4 (netfs) in the pool table as
// plain numbers, so these codes must not be renumbered.
const NameCode kDiskTypes[] = {
    {"qcow", 1}, {"qcow2", 2}, {"raw", 3}, {"vhd", 4}, {"vmdk", 5},
};

// The match is exact and case-sensitive: "qcow2" gives 2, "QCOW2" gives 0. No row uses 0, so it
// can only mean an unknown name.
template <size_t N>
int CodeOf(const NameCode (&table)[N], const std::string& name) {
    for (const NameCode& row : table) {
        if (name == row.name) {
            return row.code;
        }
    }
    return 0;
}

// An unknown code gives an empty string, for example pool type 15, which falls in the gap between
// 14 and 21.
template <size_t N>
std::string NameOf(const NameCode (&table)[N], int code) {
    for (const NameCode& row : table) {
        if (code == row.code) {
            return row.name;
        }
    }
    return std::string();
}

}  // namespace

int KvmUtil::ParseStoragePoolType(const std::string& name) { return CodeOf(kPoolTypes, name); }

std::string KvmUtil::ConvStoragePoolType(int type) { return NameOf(kPoolTypes, type); }

int KvmUtil::ParseDiskType(const std::string& name) { return CodeOf(kDiskTypes, name); }

std::string KvmUtil::ConvDiskType(int type) { return NameOf(kDiskTypes, type); }
