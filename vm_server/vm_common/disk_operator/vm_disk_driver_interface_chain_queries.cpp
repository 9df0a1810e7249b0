/*
 * Puts the driver's own open rules in front of the bitmap, used-flag and index-item queries, then
 * passes each query to the back end. ChainQueryTest picks the rule by query, by source and by
 * whether a diff point is given, and a non-zero answer from it ends the query. Some queries are
 * answered here without the back end, such as a diff against the disk itself where the rules say
 * so. Without a back end the answer is kNotSupported.
 */
#include "disk_operator/vm_disk_driver_interface.h"

#include "zv_common/zv_log.h"

namespace {

const int kNotSupported = 3146;

}  // namespace

// The query operations of drivers whose queries test only the open, with each query's own
// open code (VmDiskChainQueryRules), and then ask their back end.

const VmDiskChainQueryRules* VmDiskDriverInterface::ChainQueries() const {
    // Null when the driver has no entry rules. The query methods below use the result without a
    // test, so they may be called only for a driver that has chain query rules.
    return entry_rules_ != nullptr ? entry_rules_->chain_queries : nullptr;
}

// Returns 0 when the query may go on. A rule with code 0 skips the open test. Otherwise the code
// serves as log code and as answer, and mode_line decides both the wording and the log source.
int VmDiskDriverInterface::ChainQueryTest(VmDiskChainQuery query, VmBlockStatusSource source,
                                          const std::string* diff, const char* function) {
    const VmDiskChainQueryRules& rules = *ChainQueries();
    const VmDiskChainOpenTest& test = diff == nullptr             ? rules.plain[query]
                                      : source == kSnapshotStatus ? rules.in_snapshot[query]
                                                                  : rules.in_chain[query];
    if (test.code != 0 && !OpenOrLine(test.code, test.mode_line ? kVmOpenLineNotBackup : kVmOpenLinePlain, false,
                                      test.mode_line ? DiffLogSource() : ChainLogSource(), function)) {
        return test.code;
    }
    // Comes after the open test, so a disk that is not open gives its open code even when the diff
    // point is empty too.
    return diff != nullptr && test.empty_diff_refused && diff->empty() ? 4 : 0;
}

int VmDiskDriverInterface::ChainQueryDiskBitmap(VmBlockStatusSource source, const std::string* diff,
                                                ZvBitmap* bitmap, uint64_t* bit_count, const char* function) {
    int ret = ChainQueryTest(kVmChainDiskBitmap, source, diff, function);
    if (ret != 0) {
        return ret;
    }
    return Backend() != nullptr ? Backend()->DiskBitmap(*this, diff, bitmap, bit_count, function) : kNotSupported;
}

int VmDiskDriverInterface::ChainQueryClusterBits(VmBlockStatusSource source, const std::string* diff,
                                                 const uint64_t* clusters, uint64_t count, ZvBitmap* bitmap,
                                                 uint64_t* bit_count, const char* function) {
    int ret = ChainQueryTest(kVmChainClusterBits, source, diff, function);
    // The empty list is refused only for drivers that ask for it, and only after the open test has
    // passed. For others it goes on to the back end.
    if (ret == 0 && count == 0 && entry_rules_->empty_list_refused) {
        ret = 4;
    }
    if (ret != 0) {
        return ret;
    }
    return Backend() != nullptr ? Backend()->ClusterBits(*this, diff, clusters, count, bitmap, bit_count, function)
                                : kNotSupported;
}

int VmDiskDriverInterface::ChainQueryUsed(VmBlockStatusSource source, const std::string* diff, uint64_t cluster_num,
                                          int32_t* used, const char* function) {
    int ret = ChainQueryTest(kVmChainUsed, source, diff, function);
    if (ret != 0) {
        return ret;
    }
    // Some drivers preset the flag to 2, not changed, before the back end runs. The caller then
    // finds 2 there even if the back end fails without writing it.
    if (diff != nullptr && source == kSnapshotStatus && ChainQueries()->snapshot_used_preset) {
        if (used == nullptr) {
            return 4;
        }
        *used = 2;
    }
    return Backend() != nullptr ? Backend()->ClusterUsed(*this, diff, cluster_num, used, function) : kNotSupported;
}

int VmDiskDriverInterface::ChainQueryOneItem(VmBlockStatusSource source, const std::string* diff,
                                             uint64_t cluster_num, uint8_t* item, const char* function) {
    int ret = ChainQueryTest(kVmChainOneItem, source, diff, function);
    if (ret != 0) {
        return ret;
    }
    // For changes the pointer is tested here because the shortcut below returns without reaching
    // the back end. A plain query leaves that test to the back end.
    if (diff != nullptr && (diff->empty() || item == nullptr)) {
        return 4;
    }
    // A disk compared with itself has no changes, so the query succeeds and the caller's item
    // keeps the value it had.
    if (diff != nullptr && ChainQueries()->unchanged_at_disk && *diff == open_params.disk_identity) {
        return 0;
    }
    return Backend() != nullptr ? Backend()->IndexItem(*this, diff, cluster_num, item, function) : kNotSupported;
}

int VmDiskDriverInterface::ChainQueryItems(VmBlockStatusSource source, const std::string* diff,
                                           const uint64_t* clusters, uint64_t count, uint8_t** items,
                                           uint64_t* item_count, const char* function) {
    int ret = ChainQueryTest(kVmChainMultiItem, source, diff, function);
    if (ret != 0) {
        return ret;
    }
    // Unlike the single item, a list still needs a block for the caller, so zeroed items are
    // allocated even though nothing is read.
    if (diff != nullptr && ChainQueries()->unchanged_at_disk && *diff == open_params.disk_identity) {
        return ChainUnchangedIndexItems(clusters, count, items, item_count);
    }
    return Backend() != nullptr ? Backend()->IndexItems(*this, diff, clusters, count, items, item_count, function)
                                : kNotSupported;
}
