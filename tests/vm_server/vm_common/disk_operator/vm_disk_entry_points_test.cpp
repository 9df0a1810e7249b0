// The entry-point template: which test answers first when a call breaks several, which storage
// answers which refusal, and that a back end's code comes back unchanged.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "disk_operator/vm_disk_entry_points.h"
#include "support/zv_test_log.h"

namespace {

const VmDiskEntryRules kArgumentsFirst = {"src", "open %s %s %s %s", false, true, 3297, 3825};
const VmDiskEntryRules kOpenFirst = {"src", "open %s %s %s %s", true, false, 3297, 3825};

TEST(VmDiskEntryPoints, ChecksRefusalsAndBackEndCodesFollowTheRules) {
    VmDiskDriverOpenParams p;
    p.disk_identity = "disk";
    int calls = 0;
    const std::function<int()> fails = [&] {
        ++calls;
        return 3191;
    };
    struct Case {
        const char* what;
        const VmDiskEntryRules* rules;
        int32_t open_state;
        VmDiskEntryKind kind;
        bool arguments_ok;
        bool served;
        int want;
        int backend_calls;
    };
    const Case cases[] = {
        {"arguments first, not open", &kArgumentsFirst, VM_DISK_OPEN_RECOVERY, kVmEntryBitmap, false, true, 4, 0},
        {"open state first, not open", &kOpenFirst, VM_DISK_OPEN_RECOVERY, kVmEntryBitmap, false, true, 3673, 0},
        {"open state first, open, bad arguments", &kOpenFirst, VM_DISK_OPEN_BACKUP, kVmEntryBitmap, false, true, 4, 0},
        {"items without the open test reach the back end", &kOpenFirst, VM_DISK_OPEN_RECOVERY, kVmEntryOneItem, true,
         true, 3191, 1},
        {"items with the open test", &kArgumentsFirst, VM_DISK_OPEN_RECOVERY, kVmEntryMultiItem, true, true, 3673, 0},
        {"unserved storage, bitmap", &kOpenFirst, VM_DISK_OPEN_BACKUP, kVmEntryBitmap, true, false, 3297, 0},
        {"unserved storage, items", &kOpenFirst, VM_DISK_OPEN_BACKUP, kVmEntryMultiDiffItem, true, false, 3825, 0},
        {"back end code unchanged", &kArgumentsFirst, VM_DISK_OPEN_BACKUP, kVmEntryBitmap, true, true, 3191, 1},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        calls = 0;
        EXPECT_EQ(k.want, VmDiskServeEntry(*k.rules, p, k.open_state, true, "F", k.kind, 7, k.arguments_ok,
                                           k.served ? &fails : nullptr));
        EXPECT_EQ(k.backend_calls, calls);
    }
    // An open without an operator is no backup open.
    EXPECT_EQ(3673, VmDiskServeEntry(kOpenFirst, p, VM_DISK_OPEN_BACKUP, false, "F", kVmEntryBitmap, 0, true, &fails));
}

TEST(VmDiskEntryPoints, OneOpenTestLogsTheLineItNames) {
    static zvtest::LogFolder log("entrypointstest");
    VmDiskDriverOpenParams p;
    p.disk_identity = "disk";
    p.storage_identity = "pool";
    p.storage_type = 5;
    VmDiskEntryRules mode_only = kOpenFirst;
    mode_only.open_state_text = "mode: %s";
    mode_only.open_state_line_mode_only = true;
    struct Case {
        const char* what;
        VmDiskOpenTest test;
        const VmDiskEntryRules* rules;
        int32_t open_state;
        bool has_operator;
        bool open;
        std::string line;  // empty: nothing logged
    };
    const Case cases[] = {
        {"open for backup", {7, kVmOpenLinePlain, false, "src"}, nullptr, VM_DISK_OPEN_BACKUP, true, true, ""},
        {"no image operator", {7, kVmOpenLinePlain, false, "src"}, nullptr, VM_DISK_OPEN_BACKUP, false, false,
         "[ERROR:7#"},
        {"the open state alone", {7, kVmOpenLinePlain, true, "src"}, nullptr, VM_DISK_OPEN_BACKUP, false, true, ""},
        {"the plain line", {7, kVmOpenLinePlain, true, "src"}, &kOpenFirst, VM_DISK_OPEN_RECOVERY, true, false,
         "disk open mode error. src:"},
        {"the rules' line", {7, kVmOpenLineState, false, "src"}, &kOpenFirst, VM_DISK_OPEN_RECOVERY, true, false,
         "open disk pool 5 2. src:"},
        {"the rules' line of the state alone", {1, kVmOpenLineState, true, "src"}, &mode_only, VM_DISK_OPEN_CLOSED,
         true, false, "mode: 0. src:"},
        {"no rules, no state line", {7, kVmOpenLineState, false, "src"}, nullptr, VM_DISK_OPEN_RECOVERY, true, false,
         "disk open mode error. src:"},
        {"the not-backup line", {7, kVmOpenLineNotBackup, false, "diff"}, nullptr, VM_DISK_OPEN_RECOVERY, true, false,
         "current open mode is not backup, current_mode: 2. diff:"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const size_t before = log.Text().size();
        EXPECT_EQ(c.open, VmDiskTestOpen(c.test, c.rules, p, c.open_state, c.has_operator, "F"));
        const std::string added = log.Text().substr(before);
        if (c.line.empty()) {
            EXPECT_EQ("", added);
        } else {
            EXPECT_NE(std::string::npos, added.find(c.line)) << added;
            EXPECT_NE(std::string::npos, added.find(":F")) << added;
        }
    }
}

}  // namespace
