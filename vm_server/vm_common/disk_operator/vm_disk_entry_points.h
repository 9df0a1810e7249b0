#ifndef DISK_OPERATOR_VM_DISK_ENTRY_POINTS_H
#define DISK_OPERATOR_VM_DISK_ENTRY_POINTS_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "disk_operator/vm_disk_codes.h"
#include "disk_operator/vm_disk_open_params.h"

// The query entry points of the image-file and Ceph drivers all do the same steps: check the
// arguments and the backup open (in an order that differs by platform), pick the back end of
// the open's storage, refuse storage they do not serve, and log one failure line with the back
// end's code. What differs is data: the order, the codes and the texts.
enum VmDiskEntryKind {
    kVmEntryBitmap,         // bitmaps, used flags and cluster data
    kVmEntryOneItem,        // one full index item
    kVmEntryMultiItem,      // index items of a list, or one changed item
    kVmEntryMultiDiffItem,  // changed index items of a list
};

// What a driver serves beyond the reads every driver answers. A driver declares it once
// (Capabilities); an operation it does not declare keeps the base's answer, 3146.
struct VmDiskDriverCapabilities {
    bool internal_diff = false;  // changed-cluster queries against an internal snapshot
    bool external_diff = false;  // changed-cluster queries against a layer of the chain
    bool write = false;          // recovery opens and writes
    bool lun_map = false;        // LunMap / LunUnmap
    bool extra_meta = false;     // GetExMetaInfo
    bool sector_read = false;    // GetSectorDataByNum
};

// Which back end answers the queries of an open's storage.
enum VmDiskBackendKind {
    kVmBackendNone,     // refused with the rules' unsupported codes
    kVmBackendChain,    // qcow2 and raw layers: the chain forms of the driver base
    kVmBackendAllUsed,  // a raw volume: every cluster counts as data
    kVmBackendRbd,      // an RBD image: VmRbdQueries with the driver's read-ahead
    kVmBackendBitmapVolume,  // a volume whose block map the driver loaded: its Volume... forms
    // an image without backing layers whose store records what it holds and what changed: the
    // chain forms over the driver's snapshot-status source
    kVmBackendImageStatus,
    // a raw block volume the driver sizes and reads itself (GetVirtualDiskSize, its byte read):
    // every cluster counts as data; its lines name the query (the last kind)
    kVmBackendBlockVolume,
};

const int32_t kVmAnyDiskType = -1;
const int32_t kVmAnyStorageType = -1;

// One storage a driver serves; the first row that matches the open's storage and disk type
// names the back end.
struct VmDiskStorageRow {
    int32_t storage_type;  // kVmAnyStorageType: every storage
    int32_t disk_type;  // kVmAnyDiskType: every disk type
    VmDiskBackendKind backend;
};

// How index items that the entry does not test for a backup open are tested by their back end.
enum VmDiskBackendOpenTest {
    kVmBackendOpenUntested,   // not at all: the back end reads what is open
    kVmBackendOpenRulesLine,  // under the query, with the rules' open-state line (3673)
    // with the chain forms' line, "disk open mode error": 4 for the plain items of a chain
    // (as the chain forms answer), 3673 for changed items and RBD images
    kVmBackendOpenChainLine,
};

// Where a write of bytes without data is refused.
enum VmDiskNullWrite {
    kVmNullWriteToOperator,  // not here: the image operator answers it
    kVmNullWriteAfterOpen,   // after the open test (3668)
    kVmNullWriteFirst,       // before it
};

// Where a chain back end finds the earlier point a change is measured against.
enum VmDiskDiffRule {
    kVmDiffInChain,          // a layer of the backing chain
    kVmDiffInSnapshot,       // an internal snapshot of the image
    kVmDiffBySnapshotType,   // as the open's snapshot type says (1 internal, 2 chain, else 4)
};

// The queries of a driver that tests only the open before its back end, and logs no line of
// its own after it (the back end logs its failures).
enum VmDiskChainQuery {
    kVmChainDiskBitmap,   // whole-disk bitmaps
    kVmChainClusterBits,  // bitmaps of a list
    kVmChainUsed,         // used or changed flags
    kVmChainOneItem,      // one index item
    kVmChainMultiItem,    // index items of a list
    kVmChainQueryCount,
};

// How one of those queries tests the open, and its diff.
struct VmDiskChainOpenTest {
    // answered, and logged with "disk open mode error", when not open for backup; 0: the query
    // tests no open (its forms answer 3668 without an image)
    int code;
    // "current open mode is not backup, current_mode: ..." under the diff lines' source instead.
    bool mode_line;
    // An empty diff is 4 after the open test (else the form measures against no point).
    bool empty_diff_refused;
};

struct VmDiskChainQueryRules {
    VmDiskChainOpenTest plain[kVmChainQueryCount];      // what the disk holds
    VmDiskChainOpenTest in_chain[kVmChainQueryCount];   // changes against a layer of the chain
    VmDiskChainOpenTest in_snapshot[kVmChainQueryCount];  // against an internal snapshot
    // Where the diff queries' own lines (the mode line, a snapshot type without a diff source)
    // are logged; null: the rules' log source.
    const char* diff_log_source;
    // Whether changed items test their arguments before the snapshot type and the open.
    bool diff_item_arguments_first;
    // Whether changed items against the disk itself answer nothing changed, unread.
    bool unchanged_at_disk;
    // Whether a changed flag against a snapshot reads 2 (unchanged) until it is answered.
    bool snapshot_used_preset;
};

// How the RBD back end answers.
struct VmDiskRbdRules {
    // Used flags from the image's diffs (else every cluster is used).
    bool used_queried = false;
    // A cluster is read after asking its type (one past the image reads as zeros, unread).
    bool typed_reads = false;
};

// A driver's table names only what differs from these defaults.
struct VmDiskEntryRules {
    const char* log_source = nullptr;
    // The open-state line, filled with disk, storage, storage type and open state.
    const char* open_state_text = "";
    // Whether the open state is tested before the arguments (else after them).
    bool open_state_first = false;
    // Whether index-item queries need the backup open too (else their back ends decide).
    bool items_need_open = false;
    // The codes of a storage without a back end: bitmap queries log "not support current
    // storage pool, ...", index-item queries "current backup system not support ...".
    int bitmap_unsupported_code = kVmStorageNotSupported;
    int item_unsupported_code = kVmItemStorageNotSupported;

    // The rest serves the query operations of the driver base.
    VmDiskDriverCapabilities capabilities = VmDiskDriverCapabilities();
    const VmDiskStorageRow* storage = nullptr;
    size_t storage_rows = 0;
    // The storage rows are these, all of them.
    template <size_t N>
    void Serve(const VmDiskStorageRow (&rows)[N]) {
        storage = rows;
        storage_rows = N;
    }
    VmDiskDiffRule diff_rule = kVmDiffInChain;
    // Whether a list of no clusters is a missing argument of the bitmap and changed-item
    // lists (the plain item list always refuses it).
    bool empty_list_refused = false;
    // How the back ends of the index items that the entry does not test test the backup open.
    VmDiskBackendOpenTest backend_open_test = kVmBackendOpenUntested;
    // Whether the one changed item leaves an empty diff to its back end (4, logged as its
    // failure) rather than refusing it with the other arguments.
    bool one_diff_item_diff_late = false;
    // Whether cluster reads test their arguments first, whatever open_state_first says.
    bool data_arguments_first = false;
    // Whether the lines name the query's values after the disk (VmDiskEntryDetail), a storage
    // without a back end is refused with the item line for every query, and the one item
    // fails with the list's line.
    bool detailed_lines = false;
    // Whether the whole-disk bitmaps of a chain cover the virtual size rounded up to a whole
    // GiB (the bits past the disk clear), and listed clusters past the disk are clear without
    // a walk.
    bool bitmaps_padded_to_gib = false;
    VmDiskRbdRules rbd = VmDiskRbdRules();
    // Where a write of bytes without data is refused (4).
    VmDiskNullWrite null_write = kVmNullWriteToOperator;
    // Whether cluster data, digests and byte ranges are answered by the back end's data forms
    // (the chain's where the storage has none) as they stand, not through the entry: their
    // forms check the open themselves.
    bool data_from_chain = false;
    // Nonzero: the changed-cluster bitmaps, lists and flags answer this code at once,
    // unchecked (a storage that keeps no record of changes).
    int diff_refused_code = 0;
    // Nonzero: the index-item queries answer this code at once, unchecked.
    int items_refused_code = 0;
    // Whether cluster data and digests are read through the driver's byte read
    // (GetMappedDataByOffset), after the open test ("disk open mode error", 3673) and their
    // arguments: a store the driver reads itself.
    bool data_from_bytes = false;
    // Whether the open test reads the open state alone (an open that failed after setting it
    // leaves the queries to their back end).
    bool open_state_alone = false;
    // Whether the one changed item fails with the one item's line (else the list's).
    bool one_diff_item_line_as_one = false;
    // Whether the chain forms' cluster data and digests (data_from_chain) test their arguments
    // before the open.
    bool chain_data_arguments_first = false;
    // The code of a write with no image open.
    int write_unopened_code = 3668;
    // The code a failed open-state test answers.
    int open_state_code = 3673;
    // Whether the open-state line is filled with the open state alone.
    bool open_state_line_mode_only = false;
    // Whether a query whose back end failed logs the entry's line after the back end's own.
    bool failure_lines = true;
    // Whether used flags (not changed ones) test the open; else only their argument.
    bool used_tests_open = true;
    // Null, or the queries test only the open, with these codes and lines (the diff source as
    // diff_rule says), and then ask the back end, instead of the entry's checks and lines.
    const VmDiskChainQueryRules* chain_queries = nullptr;
    // Non-null: the header is the top image's qcow2 header (VmTopQcowHeader), a disk of another
    // type refused with this line; a failed read's line names the snapshot when
    // header_names_snapshot.
    const char* raw_header_line = nullptr;
    bool header_names_snapshot = false;
};

// What a detailed line adds after the disk: to the open-state line (", diff: ..." when a diff
// is named), and to the refusal and failure lines of the bitmap, used and data queries
// (", <what>: <value>", then ", <diff_name>: ..." when a diff is named). Only the pieces are
// held; the texts are made when a line is logged. `what` null adds nothing.
struct VmDiskEntryDetail {
    const char* what = nullptr;
    uint64_t value = 0;
    const std::string* diff = nullptr;
    const char* diff_name = nullptr;
};

// The line a failed open test logs.
enum VmDiskOpenLine {
    kVmOpenLineState,      // the rules' open-state line, filled as the rules say
    kVmOpenLinePlain,      // "disk open mode error"
    kVmOpenLineNotBackup,  // "current open mode is not backup, current_mode: <open state>"
};

// A test that a query's disk is open for backup: failed, the query answers `code` after the
// line is logged under `log_source`.
struct VmDiskOpenTest {
    int code;
    VmDiskOpenLine line;
    bool state_alone;  // the open state alone counts (no image operator needed)
    const char* log_source;
};

// The one open test of the query forms: true when open for backup, else false with the test's
// line logged under function. rules (the open-state line's text and form) may be null for the
// other lines; detail is what a detailed open-state line adds.
bool VmDiskTestOpen(const VmDiskOpenTest& test, const VmDiskEntryRules* rules, const VmDiskDriverOpenParams& params,
                    int32_t open_state, bool has_operator, const char* function,
                    const VmDiskEntryDetail* detail = nullptr);

// A back end form the entry calls, not owned: any callable taking nothing and answering a code.
class VmDiskEntryForm {
public:
    VmDiskEntryForm() = default;
    template <typename F>
    explicit VmDiskEntryForm(const F* form)
        : target_(form), call_([](const void* t) { return (*static_cast<const F*>(t))(); }) {}
    bool Empty() const { return call_ == nullptr; }
    int operator()() const { return call_(target_); }

private:
    const void* target_ = nullptr;
    int (*call_)(const void*) = nullptr;
};

// One query: `arguments_ok` is false when a required argument is missing (4, no line);
// an empty `backend` means the open's storage has none. `value` fills the index-item failure
// lines (a cluster number or a count). The rules' open-state code (3673) unless open for backup
// with an operator.
// `detail` (null for none) is what detailed lines add.
int VmDiskServeEntry(const VmDiskEntryRules& rules, const VmDiskDriverOpenParams& params, int32_t open_state,
                     bool has_operator, const char* function, VmDiskEntryKind kind, uint64_t value,
                     bool arguments_ok, const VmDiskEntryForm& backend, const VmDiskEntryDetail* detail = nullptr);
// The same with a std::function (null for none).
int VmDiskServeEntry(const VmDiskEntryRules& rules, const VmDiskDriverOpenParams& params, int32_t open_state,
                     bool has_operator, const char* function, VmDiskEntryKind kind, uint64_t value,
                     bool arguments_ok, const std::function<int()>* backend,
                     const VmDiskEntryDetail* detail = nullptr);

// Sets the rules' storage rows to one: every storage and disk type is served by `backend`.
void VmDiskServeEveryStorage(VmDiskEntryRules* rules, VmDiskBackendKind backend);

// The rules of a driver whose queries test only the open, with the codes and lines of
// `queries`, and read the chain of every storage; cluster data, digests and byte ranges are
// the chain forms'. The driver adds its capabilities and diff rule.
VmDiskEntryRules VmDiskChainQueryDriverRules(const char* log_source, const VmDiskChainQueryRules* queries);

// The two entry orders of the image-file and Ceph platforms, each with its open-state line
// (disk, storage, storage type, open state). The driver adds its storage rows and the rest.
// Arguments before the open, which index items need too; the line names the disk_identity.
VmDiskEntryRules VmDiskArgumentsFirstRules(const char* log_source);
// The open before the arguments, index items left to their back ends, a list of no clusters a
// missing argument, and the one changed item's empty diff left to its back end; the line
// names the vdi_uuid.
VmDiskEntryRules VmDiskOpenFirstRules(const char* log_source);

// The open-state test alone, logged as the rules say; true when open for backup.
bool VmDiskEntryOpenForBackup(const VmDiskEntryRules& rules, const VmDiskDriverOpenParams& params,
                              int32_t open_state, bool has_operator, const char* function);

#endif
