/*
 * Runs the shared frame around a driver's bitmap and cluster item calls: test the open state and
 * the arguments in the order the rules give, call the backend, and log a failure in the driver's
 * own wording. VmDiskEntryRules carries the differences between drivers, and small builders here
 * fill it for common cases. VmDiskServeEntry is the main path, and it reaches VmDiskTestOpen
 * through OpenOrLog. The only lasting state is a constant table of storage rows, which the rules
 * may point into.
 */
#include "disk_operator/vm_disk_entry_points.h"

#include <string>
#include <vector>

#include "disk_operator/vm_disk_log_text.h"
#include "zv_common/zv_log.h"
#include "zv_common/zv_util.h"

namespace {

// The placeholders are filled by position with disk, storage and storage type, the order both
// users of this text pass them in.
const char* const kUnsupportedText =
    "current backup system not support backup the disk in such storage, disk_uuid: %s, storage_uuid: %s, "
    "storage_type: %s";

// What a detailed line adds after the disk (see VmDiskEntryDetail); empty without a detail.
std::string DetailTail(const VmDiskEntryDetail* detail, bool open) {
    // A detail whose what is null counts as no detail, even if it carries a diff.
    if (detail == nullptr || detail->what == nullptr) {
        return std::string();
    }
    const std::string named = detail->diff != nullptr ? VmDiskLogText(*detail->diff) : std::string();
    // The open-state line leaves the value out and uses the fixed label "diff", not diff_name.
    if (open) {
        return detail->diff != nullptr ? ZvLog::CreateLogStr(", diff: %s", named) : std::string();
    }
    // With what "cluster_num", value 5, diff_name "diff_uuid" and a diff logged as "d1", the tail
    // is ", cluster_num: 5, diff_uuid: d1".
    std::string tail =
        ZvLog::CreateLogStr(std::string(", ") + detail->what + ": %s", ZvUtil::NumToStr(detail->value));
    if (detail->diff != nullptr) {
        tail += ZvLog::CreateLogStr(std::string(", ") + detail->diff_name + ": %s", named);
    }
    return tail;
}

// A detailed line: the text filled with the disk, storage and storage type (and `last`, when
// given), then what the detail adds.
void DetailedLine(const VmDiskEntryRules& rules, const VmDiskDriverOpenParams& params, int code,
                  const char* function, const char* text, const std::string* last, const VmDiskEntryDetail* detail,
                  bool open) {
    // The text must hold three placeholders, or four when last is given, in the order disk,
    // storage, type, last. The tail is joined on after filling, so its content is not read as part
    // of that format.
    const std::string disk = VmDiskLogText(params.disk_identity);
    const std::string storage = VmDiskLogText(params.storage_identity);
    const std::string type = ZvUtil::NumToStr(params.storage_type);
    const std::string line = (last != nullptr ? ZvLog::CreateLogStr(text, disk, storage, type, *last)
                                              : ZvLog::CreateLogStr(text, disk, storage, type)) +
                             DetailTail(detail, open);
    zv_log::Line(ZV_LOG_ERROR, code, rules.log_source, __LINE__, function, ZvLogPiece(line));
}

// Builds the open test from the rules, so a refusal is logged with the driver's own code and text.
bool OpenOrLog(const VmDiskEntryRules& rules, const VmDiskDriverOpenParams& params, int32_t open_state,
               bool has_operator, const char* function, const VmDiskEntryDetail* detail) {
    const VmDiskOpenTest test = {rules.open_state_code, kVmOpenLineState, rules.open_state_alone, rules.log_source};
    return VmDiskTestOpen(test, &rules, params, open_state, has_operator, function, detail);
}

}  // namespace

// Returns true without logging when the disk is open for backup, otherwise writes exactly one line
// and returns false. The caller chooses the code to return, since this function only logs
// test.code. rules may be null, in which case a line that would need its text falls back to the
// plain one.
bool VmDiskTestOpen(const VmDiskOpenTest& test, const VmDiskEntryRules* rules, const VmDiskDriverOpenParams& params,
                    int32_t open_state, bool has_operator, const char* function, const VmDiskEntryDetail* detail) {
    // An operator is required as well as backup mode, unless state_alone says the mode is enough.
    if (open_state == VM_DISK_OPEN_BACKUP && (has_operator || test.state_alone)) {
        return true;
    }
    if (test.line == kVmOpenLineNotBackup) {
        zv_log::Line(ZV_LOG_ERROR, test.code, test.log_source, __LINE__, function,
                     "current open mode is not backup, current_mode: %s", static_cast<int64_t>(open_state));
        return false;
    }
    // Without rules there is no open-state line to fill.
    if (test.line == kVmOpenLinePlain || rules == nullptr) {
        zv_log::Line(ZV_LOG_ERROR, test.code, test.log_source, __LINE__, function, "disk open mode error");
        return false;
    }
    if (rules->detailed_lines) {
        // The mode is the fourth value, so open_state_text needs four placeholders here, while the
        // mode-only branch below needs just one.
        const std::string mode = ZvUtil::NumToStr(open_state);
        DetailedLine(*rules, params, test.code, function, rules->open_state_text, &mode, detail, true);
        return false;
    }
    if (rules->open_state_line_mode_only) {
        // Going through uint32_t first keeps a negative state within 32 bits: -1 is logged as
        // 4294967295, not as a 64-bit value.
        zv_log::Line(ZV_LOG_ERROR, test.code, test.log_source, __LINE__, function, rules->open_state_text,
                     static_cast<uint64_t>(static_cast<uint32_t>(open_state)));
        return false;
    }
    zv_log::Line(ZV_LOG_ERROR, test.code, test.log_source, __LINE__, function, rules->open_state_text,
                 params.disk_identity, params.storage_identity, params.storage_type, open_state);
    return false;
}

// Makes the rules answer any storage and disk type with one backend, by pointing them at a single
// matching row.
void VmDiskServeEveryStorage(VmDiskEntryRules* rules, VmDiskBackendKind backend) {
    // A row per kind, in the kinds' order, that the rules can keep pointing at.
    static const std::vector<VmDiskStorageRow> kRows = [] {
        // The table is built once, on the first call, and never changed, so the row addresses stay
        // valid for every rules object that holds one.
        std::vector<VmDiskStorageRow> rows;
        for (int kind = kVmBackendNone; kind <= kVmBackendBlockVolume; ++kind) {
            rows.push_back({kVmAnyStorageType, kVmAnyDiskType, static_cast<VmDiskBackendKind>(kind)});
        }
        return rows;
    }();
    // A kind outside the table leaves the rules with a null pointer and zero rows instead of
    // reading past the end. A kind added after kVmBackendBlockVolume needs both this bound and the
    // loop's moved.
    const bool known = backend >= kVmBackendNone && backend <= kVmBackendBlockVolume;
    // The kind is used directly as the index, which relies on the kinds being consecutive from
    // zero.
    rules->storage = known ? &kRows[backend] : nullptr;
    rules->storage_rows = known ? 1 : 0;
}

// The rules keep the queries pointer without copying what it points to, so that object must
// outlive them.
VmDiskEntryRules VmDiskChainQueryDriverRules(const char* log_source, const VmDiskChainQueryRules* queries) {
    VmDiskEntryRules rules;
    rules.log_source = log_source;
    rules.data_from_chain = true;
    VmDiskServeEveryStorage(&rules, kVmBackendChain);
    rules.chain_queries = queries;
    return rules;
}

// These initialisers are positional, so reordering the members of VmDiskEntryRules would silently
// change what the two flags mean. The same holds for VmDiskOpenFirstRules, which sets them the
// other way round.
VmDiskEntryRules VmDiskArgumentsFirstRules(const char* log_source) {
    return {log_source,
            "disk open mode is invalid, disk_identity: %s, storage_identity: %s, storage_type: %s, open_mode: %s",
            false, true};
}

VmDiskEntryRules VmDiskOpenFirstRules(const char* log_source) {
    VmDiskEntryRules rules = {
        log_source, "disk open mode is invalid, vdi_uuid: %s, sr_uuid: %s, sr_type: %s, open_mode: %s", true, false};
    rules.empty_list_refused = true;
    rules.one_diff_item_diff_late = true;
    return rules;
}

// Offers the open test alone, without a detail, to callers that do not go through
// VmDiskServeEntry. A false result has already been logged.
bool VmDiskEntryOpenForBackup(const VmDiskEntryRules& rules, const VmDiskDriverOpenParams& params,
                              int32_t open_state, bool has_operator, const char* function) {
    return OpenOrLog(rules, params, open_state, has_operator, function, nullptr);
}

// A null backend pointer becomes an empty form, which the overload below answers as an unsupported
// storage.
int VmDiskServeEntry(const VmDiskEntryRules& rules, const VmDiskDriverOpenParams& params, int32_t open_state,
                     bool has_operator, const char* function, VmDiskEntryKind kind, uint64_t value,
                     bool arguments_ok, const std::function<int()>* backend, const VmDiskEntryDetail* detail) {
    return VmDiskServeEntry(rules, params, open_state, has_operator, function, kind, value, arguments_ok,
                            backend != nullptr ? VmDiskEntryForm(backend) : VmDiskEntryForm(), detail);
}

// Returns 0 on success, 4 for bad arguments, open_state_code for a refused open, an unsupported
// code when there is no backend, or else the backend's own code unchanged. The backend runs at
// most once, and only after both tests have passed.
int VmDiskServeEntry(const VmDiskEntryRules& rules, const VmDiskDriverOpenParams& params, int32_t open_state,
                     bool has_operator, const char* function, VmDiskEntryKind kind, uint64_t value,
                     bool arguments_ok, const VmDiskEntryForm& backend, const VmDiskEntryDetail* detail) {
    // Bitmap calls always need an open disk, item calls only when the rules say so.
    const bool check_open = kind == kVmEntryBitmap || rules.items_need_open;
    // The order shows when both tests would fail on a bitmap call: with open_state_first the
    // caller gets open_state_code and a line, without it 4 and no line.
    if (!rules.open_state_first && !arguments_ok) {
        return 4;
    }
    if (check_open && !OpenOrLog(rules, params, open_state, has_operator, function, detail)) {
        return rules.open_state_code;
    }
    if (!arguments_ok) {
        return 4;
    }
    int ret = 0;
    if (!backend.Empty()) {
        ret = backend();
        // Past this point there is either no backend, with ret still 0, or a failure that the
        // rules want logged. Without failure_lines the code goes back with no line from here.
        if (ret == 0 || !rules.failure_lines) {
            return ret;
        }
    }
    // Only a line needs the texts below.
    const VmDiskEntryDetail* tail = kind == kVmEntryBitmap ? detail : nullptr;
    const std::string disk = VmDiskLogText(params.disk_identity);
    const std::string storage = VmDiskLogText(params.storage_identity);
    const std::string type = ZvUtil::NumToStr(params.storage_type);
    // Bitmap and item calls have separate codes for an unsupported storage, in the detailed
    // wording and the plain one alike.
    if (backend.Empty()) {
        if (rules.detailed_lines) {
            const int code = kind == kVmEntryBitmap ? rules.bitmap_unsupported_code : rules.item_unsupported_code;
            DetailedLine(rules, params, code, function, kUnsupportedText, nullptr, tail, false);
            return code;
        }
        if (kind == kVmEntryBitmap) {
            zv_log::Line(ZV_LOG_ERROR, rules.bitmap_unsupported_code, rules.log_source, __LINE__, function,
                         "not support current storage pool, storage pool type: %s", ZvLogPiece(type));
            return rules.bitmap_unsupported_code;
        }
        zv_log::Line(ZV_LOG_ERROR, rules.item_unsupported_code, rules.log_source, __LINE__, function,
                     kUnsupportedText, ZvLogPiece(disk), ZvLogPiece(storage), ZvLogPiece(type));
        return rules.item_unsupported_code;
    }
    // The bitmap case logs and returns by itself, as its line has no number to show. The item
    // cases only pick a text for the shared line below, so a new kind needs a case here or text
    // stays null.
    const char* text = nullptr;
    switch (kind) {
        case kVmEntryBitmap:
            if (rules.detailed_lines) {
                DetailedLine(rules, params, ret, function,
                             "get vdisk's bitmap error, disk_uuid: %s, storage_uuid: %s, storage_type: %s", nullptr,
                             tail, false);
                return ret;
            }
            zv_log::Line(ZV_LOG_ERROR, ret, rules.log_source, __LINE__, function,
                         "get vdisk's bitmap error, disk_uuid: %s, storage_uuid: %s, "
                         "storage_type: %s",
                         ZvLogPiece(disk), ZvLogPiece(storage), ZvLogPiece(type));
            return ret;
        case kVmEntryOneItem:
            // Detailed lines name the one item as the list does.
            text = rules.detailed_lines
                       ? "get multiple disk cluster index item error, disk_uuid: %s, storage_uuid: %s, "
                         "storage_type: %s, cluster_num: %s"
                       : "get one disk cluster index item error, disk_uuid: %s, storage_uuid: %s, storage_type: %s, "
                         "cluster_num: %s";
            break;
        case kVmEntryMultiItem:
            text = "get multiple disk cluster index item error, disk_uuid: %s, storage_uuid: %s, storage_type: %s, "
                   "cluster_num: %s";
            break;
        // The same value argument is labelled cluster_num_size for this kind.
        case kVmEntryMultiDiffItem:
            text = "get multiple disk cluster index item error, disk_uuid: %s, storage_uuid: %s, storage_type: %s, "
                   "cluster_num_size: %s";
            break;
    }
    // Each item text ends in a fourth placeholder, which value fills after disk, storage and type.
    zv_log::Line(ZV_LOG_ERROR, ret, rules.log_source, __LINE__, function, text, ZvLogPiece(disk), ZvLogPiece(storage),
                 ZvLogPiece(type), value);
    return ret;
}
