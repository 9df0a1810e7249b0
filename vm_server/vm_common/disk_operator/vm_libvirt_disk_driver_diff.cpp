// Changed-cluster queries of the libvirt driver: against an earlier internal snapshot of the
// top image, or against the image that was the top of an overlay chain at the earlier backup.
//
// A cluster counts as changed whenever its content may differ from the earlier point. Zeroed,
// discarded or unmapped clusters are changed too: an incremental restore writes what the
// disk reads now, and must never keep data the guest has since thrown away.

#include <string>

#include "disk_operator/vm_libvirt_disk_driver.h"

// ---- internal snapshots: the forms over the snapshot tables' block status ----

int VmLibvirtDiskDriver::GetInternalSnapDiffBitmap(const std::string& diff_identity, ZvBitmap* bitmap,
                                                   uint64_t* bit_count) {
    return ChainQueryDiskBitmap(kSnapshotStatus, &diff_identity, bitmap, bit_count, __FUNCTION__);
}

int VmLibvirtDiskDriver::GetInternalSnapDiffClusterUsedBitByClusterNumArray(const std::string& diff_identity,
                                                                            const uint64_t* clusters, uint64_t count,
                                                                            ZvBitmap* bitmap, uint64_t* bit_count) {
    return ChainQueryClusterBits(kSnapshotStatus, &diff_identity, clusters, count, bitmap, bit_count, __FUNCTION__);
}

int VmLibvirtDiskDriver::GetInternalSnapDiffClusterUsedBitByClusterNum(const std::string& diff_identity,
                                                                       uint64_t cluster_num, int32_t* used) {
    return ChainQueryUsed(kSnapshotStatus, &diff_identity, cluster_num, used, __FUNCTION__);
}

int VmLibvirtDiskDriver::GetOneInternalSnapDiffDiskClusterIndexInternal(const std::string& diff_identity,
                                                                        uint64_t cluster_num, uint8_t* item) {
    return ChainQueryOneItem(kSnapshotStatus, &diff_identity, cluster_num, item, __FUNCTION__);
}

int VmLibvirtDiskDriver::GetMutiInternalSnapDiffDiskClusterIndexInternal(const std::string& diff_identity,
                                                                         const uint64_t* clusters, uint64_t count,
                                                                         uint8_t** items, uint64_t* item_count) {
    return ChainQueryItems(kSnapshotStatus, &diff_identity, clusters, count, items, item_count, __FUNCTION__);
}

// ---- external snapshots: the chain forms with the diff volume as the earlier point ----

int VmLibvirtDiskDriver::GetExternalSnapDiffBitmap(const std::string& diff_identity, ZvBitmap* bitmap,
                                                   uint64_t* bit_count) {
    return ChainQueryDiskBitmap(kChainStatus, &diff_identity, bitmap, bit_count, __FUNCTION__);
}

int VmLibvirtDiskDriver::GetExternalSnapDiffClusterUsedBitByClusterNumArray(const std::string& diff_identity,
                                                                            const uint64_t* clusters, uint64_t count,
                                                                            ZvBitmap* bitmap, uint64_t* bit_count) {
    return ChainQueryClusterBits(kChainStatus, &diff_identity, clusters, count, bitmap, bit_count, __FUNCTION__);
}

int VmLibvirtDiskDriver::GetExternalSnapDiffClusterUsedBitByClusterNum(const std::string& diff_identity,
                                                                       uint64_t cluster_num, int32_t* used) {
    return ChainQueryUsed(kChainStatus, &diff_identity, cluster_num, used, __FUNCTION__);
}

int VmLibvirtDiskDriver::GetOneExternalSnapDiffDiskClusterIndexInternal(const std::string& diff_identity,
                                                                        uint64_t cluster_num, uint8_t* item) {
    return ChainQueryOneItem(kChainStatus, &diff_identity, cluster_num, item, __FUNCTION__);
}

int VmLibvirtDiskDriver::GetMutiExternalSnapDiffDiskClusterIndexInternal(const std::string& diff_identity,
                                                                         const uint64_t* clusters, uint64_t count,
                                                                         uint8_t** items, uint64_t* item_count) {
    return ChainQueryItems(kChainStatus, &diff_identity, clusters, count, items, item_count, __FUNCTION__);
}
