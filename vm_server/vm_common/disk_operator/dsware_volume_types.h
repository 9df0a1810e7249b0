#ifndef DISK_OPERATOR_DSWARE_VOLUME_TYPES_H
#define DISK_OPERATOR_DSWARE_VOLUME_TYPES_H

#include <cstdint>
#include <string>

// The FusionStorage fields of an open request's extra storage JSON, each read from the key of
// its own name; vm_id has every ":" replaced by "-".
struct DswareVolumeOpenParams {
    std::string volume_name;
    std::string operation_type;  // "cal_full_bitmap" or "cal_diff_bitmap" ask for a bitmap
    std::string bitmap_volume_name;
    std::string snap_id;
    std::string depend_snap_id;  // only with "cal_diff_bitmap"
    std::string task_id;
    std::string vm_id;
};

// A bitmap volume as the bitmap-volume query (427) and the attachment query (409) report it.
struct DswareBitmapInfo {
    uint32_t snapshot_size = 0;  // MiB
    uint32_t bitmap_size = 0;
    uint64_t real_bitmap_size = 0;  // bytes: one bit per block of the snapshot
    uint32_t block_size = 0;        // bytes
    std::string snapshot_id;
    std::string volume_name;
    std::string mount_path;  // empty while it is attached nowhere here
};

// The dsware_insight command codes that follow the tool prefix.
enum DswareInsightCommand {
    DSWARE_INSIGHT_QUERY_VOLUME_ATTACH = 409,
    DSWARE_INSIGHT_CREATE_BITMAP_VOLUME = 426,
    DSWARE_INSIGHT_QUERY_BITMAP_VOLUME = 427,
};

#endif
