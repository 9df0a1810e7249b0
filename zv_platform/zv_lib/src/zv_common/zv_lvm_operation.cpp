/*
 * Drives the LVM command-line tools to activate, resize, query, snapshot and remove logical
 * volumes, and turns their exit statuses and text reports into return codes and values. A typical
 * public method refuses unusable arguments with 4, builds a command with shell-quoted names, and
 * hands it to a helper in the anonymous namespace with its own __LINE__ and __FUNCTION__, so that
 * the log names the public caller. State changes go through RunChange; queries go through RunQuery
 * and then ParseLvdisplay or ParseLvsRows. Output arguments carry an answer only when the return
 * value is 0. The control volume calls at the end delegate to ZvLvActivationGuard instead.
 */
#include "zv_common/zv_lvm_operation.h"

#include <cerrno>
#include <sstream>
#include <vector>

#include "zv_common/zv_error.h"
#include "zv_common/zv_file.h"
#include "zv_common/zv_log.h"
#include "zv_common/zv_log_text.h"
#include "zv_common/zv_lv_activation_guard.h"
#include "zv_common/zv_util.h"

#define LOG_SOURCE "src/zv_common/zv_lvm_operation"

namespace {

bool PathExists(const std::string& path) {
    // FileExist answers 0 for a path that is there, hence the comparison.
    return ZvFile::FileExist(path) == 0;
}

// A name or path a tool would read as an option, or none at all.
bool BadName(const std::string& value) {
    // The empty test comes first so that value[0] is a real character. Quoting does not replace
    // this check: a quoted "-f" still reaches the tool as an option.
    return value.empty() || value[0] == '-';
}

// An empty config adds nothing, which lets the plain and the WithConfig methods share one helper.
// The leading blank allows appending straight after a quoted name.
std::string ConfigPart(const std::string& config) {
    return config.empty() ? std::string() : " --config " + config;
}

// The path is looked up at each call, and /sbin is the fallback without a test of its own. The
// trailing blank is there for a volume name to follow.
std::string LvdisplayChoice() {
    return PathExists("/usr/sbin/lvdisplay") ? "/usr/sbin/lvdisplay " : "/sbin/lvdisplay ";
}

std::string Trim(const std::string& text) {
    size_t begin = text.find_first_not_of(" \t\r\n");
    // Text of blanks only must leave here, because substr would throw on a start position of npos.
    if (begin == std::string::npos) {
        return std::string();
    }
    size_t end = text.find_last_not_of(" \t\r\n");
    return text.substr(begin, end - begin + 1);
}

// Runs of blanks count as one separator, so column padding gives no empty words. An empty column
// vanishes too, which makes its row shorter; GetLvOrigin and GetLvSnapshotParent depend on that.
std::vector<std::string> Words(const std::string& text) {
    std::vector<std::string> words;
    std::istringstream in(text);
    std::string word;
    while (in >> word) {
        words.push_back(word);
    }
    return words;
}

// One "--- Logical volume ---" block of lvdisplay's report.
struct LvRecord {
    // Stays empty when the block has no "LV Path" line; FullPath skips such a record.
    std::string path;
    std::string name;
    std::string vg;
    // Records that the "# open" line was seen at all, whatever its value. OpenStatus takes the
    // lack of the line as a sign of an inactive volume.
    bool has_open = false;
    std::string open;
    std::string size;  // e.g. "<19.53 GiB"
};

// Matches the key only at the start of the line and only as a whole, followed by a blank or the
// end. "LV Size   19.53 GiB" with key "LV Size" gives "19.53 GiB". On a mismatch *value is left
// alone, so the caller can try the next key.
bool TakeField(const std::string& line, const char* key, std::string* value) {
    std::string k(key);
    // compare() clamps to the length of the line, so a line shorter than the key is just unequal;
    // the character after the key is read only when there is one.
    if (line.compare(0, k.size(), k) != 0 || (line.size() > k.size() && line[k.size()] != ' ' &&
                                              line[k.size()] != '\t')) {
        return false;
    }
    *value = Trim(line.substr(k.size()));
    return true;
}

// Each header line opens a record and the lines after it fill the newest one. Records keep the
// order of the report, and a field that is missing leaves its member empty.
std::vector<LvRecord> ParseLvdisplay(const std::string& output) {
    std::vector<LvRecord> records;
    std::istringstream in(output);
    std::string raw;
    while (std::getline(in, raw)) {
        // The report indents its lines; without trimming neither the header comparison nor the
        // keys anchored at the line start would match.
        std::string line = Trim(raw);
        if (line == "--- Logical volume ---") {
            records.emplace_back();
            continue;
        }
        // Warnings or other text ahead of the first header belong to no volume, and back() on an
        // empty vector is undefined.
        if (records.empty()) {
            continue;
        }
        LvRecord& rec = records.back();
        std::string value;
        if (TakeField(line, "LV Path", &value)) {
            rec.path = value;
        } else if (TakeField(line, "LV Name", &value)) {
            rec.name = value;
        } else if (TakeField(line, "VG Name", &value)) {
            rec.vg = value;
        } else if (TakeField(line, "# open", &value)) {
            rec.has_open = true;
            rec.open = value;
        } else if (TakeField(line, "LV Size", &value)) {
            rec.size = value;
        }
    }
    return records;
}

// Rows of "lvs --noheadings -o a,b": each row's blank-separated words.
std::vector<std::vector<std::string>> ParseLvsRows(const std::string& output) {
    std::vector<std::vector<std::string>> rows;
    std::istringstream in(output);
    std::string raw;
    while (std::getline(in, raw)) {
        std::vector<std::string> words = Words(raw);
        // Blank lines give no row, so each row has at least one word. Callers still check the
        // count before they read a later column.
        if (!words.empty()) {
            rows.push_back(words);
        }
    }
    return rows;
}

// The state-changing family: 0, or 1 after logging the raw wait status.
int RunChange(const std::string& cmd, const char* what, int line, const char* function) {
    // Starting at -1 keeps a status that was not written from passing as success.
    int status = -1;
    int ret = ZvUtil::ZvDoSystemCommand(cmd, &status);
    // ret tells that the command could not be run, while status is what the tool itself ended
    // with. The first is passed on as it is, the second becomes 1.
    if (ret != 0) {
        return ret;
    }
    if (status != 0) {
        // The text in what becomes the front of the format string, so it must hold no % directive.
        // A tool that exits with 5 has the raw wait status 1280, and that is the number logged.
        zv_log::Line(ZV_LOG_ERROR, 1, LOG_SOURCE, line, function, std::string(what) + "%s", status);
        return 1;
    }
    return 0;
}

int RunLvchange(const std::string& lv, const std::string& options, const std::string& config, int line,
                const char* function) {
    // Checked before the command is built, so a refused name starts no process.
    if (BadName(lv)) {
        return 4;
    }
    // The options go in unquoted because "-f -a y -y" must arrive as separate words. They have to
    // be literals, as they are in the callers below.
    return RunChange("lvchange " + options + " " + ZvUtil::ShellQuote(lv) + ConfigPart(config),
                     "lvm change error, ret:", line, function);
}

// The refresh is best effort: the result is 0 even when the tool fails, so callers cannot learn
// from it whether the cache was updated. A scan that ran and failed leaves a log line.
int RunLvscan(const std::string& config, int line, const char* function) {
    int status = -1;
    int ret = ZvUtil::ZvDoSystemCommand("lvscan --cache" + ConfigPart(config), &status);
    if (ret == 0 && status != 0) {
        zv_log::Line(ZV_LOG_ERROR, 1, LOG_SOURCE, line, function,
                     "do lvscan to update to the lvmetad cache error, ret: %s", status);
    }
    return 0;
}

int RunLvextend(const std::string& lv, uint64_t size, const std::string& config, int line,
                const char* function) {
    // A size of 0 is refused like a bad name, before any command runs.
    if (BadName(lv) || size == 0) {
        return 4;
    }
    // Without a plus sign -L sets the new total size, not an increment, and the suffix makes it
    // bytes: 10737418240 becomes "-L 10737418240B", which is 10 GiB.
    return RunChange("lvextend -L " + std::to_string(size) + "B " + ZvUtil::ShellQuote(lv) + ConfigPart(config),
                     "lvextend size error, ret:", line, function);
}

// A query tool that ran and failed: its report is no answer (an unreadable volume group is not
// "no such volume"). The code the raw wait status gives, logged once.
int ToolFailed(int status, const std::string& cmd, int line, const char* function) {
    int code = ZvError::ParseSystemErrno(status);
    // The status is known to be non-zero here, so a parsed code of 0 is replaced by 1; otherwise
    // the caller would take the failed query for a good one.
    if (code == 0) {
        code = 1;
    }
    zv_log::Line(ZV_LOG_ERROR, code, LOG_SOURCE, line, function, "do cmd: %s failed, exit status: %s", cmd,
                 status);
    return code;
}

int QueryFailed(int ret, const std::string& cmd, int line, const char* function) {
    // errno is read while the log call is made, so no call that could change it may be put between
    // the failed run and this line.
    zv_log::Line(ZV_LOG_ERROR, ret, LOG_SOURCE, line, function, "do cmd: %s failed, errno: %s", cmd,
                 static_cast<int>(errno));
    return ret;
}

// Runs a query tool: 0 with its report, else the code of a tool that could not start or that
// failed, logged once. The open-count queries log a start failure in words of their own.
int RunQuery(const std::string& cmd, std::string* output, bool open_count, int line, const char* function) {
    int status = -1;
    int ret = ZvUtil::ZvDoSystemCommandWithDetail(cmd, output, &status);
    if (ret != 0) {
        if (!open_count) {
            return QueryFailed(ret, cmd, line, function);
        }
        zv_log::Line(ZV_LOG_ERROR, ret, LOG_SOURCE, line, function, "do system command with detail, cmd: %s",
                     cmd);
        return ret;
    }
    // The report counts only when the tool ended with 0. On other paths output may hold partial
    // text, so callers return before they parse it.
    return status == 0 ? 0 : ToolFailed(status, cmd, line, function);
}

// Separates "inactive" from "active but not open". A report with "# open 0" gives a count of 0 and
// active true; one without that line gives active false and leaves *open_times as it was. Callers
// must therefore look at *active before the count.
int OpenStatus(const std::string& cmd, int* open_times, bool* active, int line, const char* function) {
    std::string output;
    int ret = RunQuery(cmd, &output, true, line, function);
    if (ret != 0) {
        return ret;
    }
    // The command names one volume, so only the first record is looked at.
    std::vector<LvRecord> records = ParseLvdisplay(output);
    if (records.empty() || !records.front().has_open || records.front().open.empty()) {
        *active = false;
        return 0;
    }
    *open_times = ZvUtil::StrToNum<int>(records.front().open);
    *active = true;
    return 0;
}


// Produces a size that can be given to lvcreate -L, with number and unit joined: "<19.53 GiB"
// becomes "19.53GiB". It is meant for snapshots and is not the plain size of a big volume, because
// of the halving below.
int SizeText(const std::string& cmd, std::string* size_str, int line, const char* function) {
    std::string output;
    int ret = RunQuery(cmd, &output, false, line, function);
    if (ret != 0) {
        return ret;
    }
    std::vector<LvRecord> records = ParseLvdisplay(output);
    // front() needs a record, so an empty report is turned into an empty word list and fails the
    // count check below.
    std::vector<std::string> words = records.empty() ? std::vector<std::string>() : Words(records.front().size);
    // A usable size has a number and a unit. Fewer words mean no block, no "LV Size" line or an
    // incomplete one.
    if (words.size() < 2) {
        zv_log::Line(ZV_LOG_ERROR, 1, LOG_SOURCE, line, function,
                     "can't get lv size unit, may be the lv is not exist, cmd: %s", cmd);
        return 1;
    }
    const std::string& unit = words[1];
    // LVM 2.03 marks a size it rounded down with "<"; the copy-on-write area may be a little
    // larger than the origin, never smaller, and lvcreate does not take the mark.
    std::string number = words[0];
    if (!number.empty() && number[0] == '<') {
        number.erase(0, 1);
    }
    // A size that was nothing but the mark leaves no digits to convert.
    if (number.empty()) {
        zv_log::Line(ZV_LOG_ERROR, 1, LOG_SOURCE, line, function,
                     "can't get lv size, may be the lv is not exist, cmd: %s", cmd);
        return 1;
    }
    double value = ZvUtil::StrToNum<double>(number);
    // Above 100 whole GiB the result is half, cut to whole GiB: 200.00 gives "100GiB" and 101.00
    // gives "50GiB". 100.50 is cut to 100 for the test, does not exceed the limit and stays
    // "100.50GiB".
    if (unit == "GiB" && static_cast<long long>(value) > 100) {
        *size_str = std::to_string(static_cast<long long>(value / 2.0)) + unit;
    } else {
        *size_str = number + unit;
    }
    return 0;
}

// Takes a report on all volumes and picks the one with this name. The loop goes on after a match,
// since only a full pass shows that the name is unique, and *path is written after that pass.
int FullPath(const std::string& cmd, const std::string& name, std::string* path, int line,
             const char* function) {
    std::string output;
    int ret = RunQuery(cmd, &output, false, line, function);
    if (ret != 0) {
        return ret;
    }
    std::string found;
    for (const LvRecord& rec : ParseLvdisplay(output)) {
        // A block without a path cannot answer the question, so it counts neither as the match nor
        // as a second one.
        if (rec.name == name && !rec.path.empty()) {
            // A name in two volume groups names no one volume: a guess could write into
            // another disk.
            if (!found.empty()) {
                zv_log::Line(ZV_LOG_ERROR, 1, LOG_SOURCE, line, function,
                             "lv name is in more than one volume group, name: %s, paths: %s %s", name, found, rec.path);
                return 1;
            }
            found = rec.path;
        }
    }
    if (!found.empty()) {
        *path = found;
        return 0;
    }
    zv_log::Line(ZV_LOG_ERROR, 1, LOG_SOURCE, line, function, "can't get lv path, may be the lv is not exist, cmd: %s",
                 cmd);
    return 1;
}

// Expects a command whose first column is the volume name and whose second is the group: the row
// "lv0 vg0" answers "vg0" for "lv0". The first row that fits decides, and no such row is an error.
int VgName(const std::string& cmd, const std::string& name, std::string* vg, int line, const char* function) {
    std::string output;
    int ret = RunQuery(cmd, &output, false, line, function);
    if (ret != 0) {
        return ret;
    }
    for (const auto& row : ParseLvsRows(output)) {
        if (row.size() >= 2 && row[0] == name) {
            *vg = row[1];
            return 0;
        }
    }
    zv_log::Line(ZV_LOG_ERROR, 1, LOG_SOURCE, line, function, "cmd: %s error", cmd);
    return 1;
}

// A result of 0 with *exists false means that the tool answered and listed no such volume. With
// any other result nothing is known about the volume, although *exists is false then as well.
int Exists(const std::string& cmd, const std::string& name, bool* exists, int line, const char* function) {
    std::string output;
    *exists = false;
    int ret = RunQuery(cmd, &output, false, line, function);
    if (ret != 0) {
        return ret;
    }
    for (const LvRecord& rec : ParseLvdisplay(output)) {
        // Either form is accepted, the bare name or the full device path.
        if (rec.name == name || rec.path == name) {
            *exists = true;
        }
    }
    return 0;
}

// The log line carries the code parsed from the status, while the return value prefers ret, the
// error of a command that could not be run. The level is a parameter because a failed removal is
// retried and logs a warning, whereas a failed creation is final and logs an error.
int SnapshotFailure(int ret, int status, const std::string& cmd, int level, int line, const char* function) {
    int code = ZvError::ParseSystemErrno(status);
    zv_log::Line(level, code, LOG_SOURCE, line, function, "do command %s error", cmd);
    return ret != 0 ? ret : code;
}

}  // namespace

int ZvLvmOperation::ZvUpdateLvmetadCache() {
    return RunLvscan("", __LINE__, __FUNCTION__);
}

// Runs the same scan as ZvUpdateLvmetadCache; only the function name in the log differs.
int ZvLvmOperation::ZvUpdateVgCache() {
    return RunLvscan("", __LINE__, __FUNCTION__);
}

int ZvLvmOperation::ZvUpdateLvmetadCacheWithConfig(const std::string& config) {
    return RunLvscan(config, __LINE__, __FUNCTION__);
}

int ZvLvmOperation::ZvUpdateVgCacheWithConfig(const std::string& config) {
    return RunLvscan(config, __LINE__, __FUNCTION__);
}

int ZvLvmOperation::ZvActiveLV(const std::string& lv) {
    return RunLvchange(lv, "-a y", "", __LINE__, __FUNCTION__);
}

int ZvLvmOperation::ZvDeActiveLV(const std::string& lv) {
    return RunLvchange(lv, "-a n", "", __LINE__, __FUNCTION__);
}

// -y answers the questions of the tool in advance, so the command does not wait for input.
int ZvLvmOperation::ForceActiveLv(const std::string& lv) {
    return RunLvchange(lv, "-f -a y -y", "", __LINE__, __FUNCTION__);
}

int ZvLvmOperation::ForceDeactiveLv(const std::string& lv) {
    return RunLvchange(lv, "-f -a n -y", "", __LINE__, __FUNCTION__);
}

// "s" in -asy asks for shared activation, which lets several hosts have the volume active when the
// group uses a lock manager.
int ZvLvmOperation::ZvActiveLVWithShareLock(const std::string& lv) {
    return RunLvchange(lv, "-asy", "", __LINE__, __FUNCTION__);
}

// -K overrides the activation-skip flag of a volume. LVM sets that flag on thin snapshots by
// default, and lvchange passes over them without this option.
int ZvLvmOperation::ZvActiveLVWithShareLockIgnoreSkip(const std::string& lv) {
    return RunLvchange(lv, "-asy -K", "", __LINE__, __FUNCTION__);
}

int ZvLvmOperation::ZvActiveLVWithConfig(const std::string& lv, const std::string& config) {
    return RunLvchange(lv, "-ay", config, __LINE__, __FUNCTION__);
}

int ZvLvmOperation::ZvDeActiveLVWithConfig(const std::string& lv, const std::string& config) {
    return RunLvchange(lv, "-an", config, __LINE__, __FUNCTION__);
}

// size is the wanted total in bytes, not the amount to add.
int ZvLvmOperation::ZvChangeLVSize(const std::string& lv, uint64_t size) {
    return RunLvextend(lv, size, "", __LINE__, __FUNCTION__);
}

int ZvLvmOperation::ZvChangeLVSizeWithConfig(const std::string& lv, uint64_t size, const std::string& config) {
    return RunLvextend(lv, size, config, __LINE__, __FUNCTION__);
}

// The pointers are checked before the tool runs, so OpenStatus can write through them without a
// test.
int ZvLvmOperation::CheckLvmOpenTimesAndStatus(const std::string& lv, int* open_times, bool* active) {
    if (BadName(lv) || open_times == nullptr || active == nullptr) {
        return 4;
    }
    return OpenStatus(LvdisplayChoice() + ZvUtil::ShellQuote(lv), open_times, active, __LINE__, __FUNCTION__);
}

int ZvLvmOperation::CheckLvmOpenTimesAndStatusWithConfig(const std::string& lv, const std::string& config,
                                                         int* open_times, bool* active) {
    if (BadName(lv) || open_times == nullptr || active == nullptr) {
        return 4;
    }
    return OpenStatus(LvdisplayChoice() + ZvUtil::ShellQuote(lv) + ConfigPart(config), open_times, active,
                      __LINE__, __FUNCTION__);
}

// Gives the size for a snapshot of lv, so a volume of more than 100 GiB is reported with half its
// size. CreateLvSnapshot feeds the text to lvcreate.
int ZvLvmOperation::GetLvSizeStr(const std::string& lv, std::string* size_str) {
    if (BadName(lv) || size_str == nullptr) {
        return 4;
    }
    return SizeText("/sbin/lvdisplay " + ZvUtil::ShellQuote(lv), size_str, __LINE__, __FUNCTION__);
}

int ZvLvmOperation::GetLvSizeStrWithConfig(const std::string& lv, const std::string& config,
                                           std::string* size_str) {
    if (BadName(lv) || size_str == nullptr) {
        return 4;
    }
    return SizeText(LvdisplayChoice() + ZvUtil::ShellQuote(lv) + ConfigPart(config), size_str, __LINE__,
                    __FUNCTION__);
}

int ZvLvmOperation::ScanLvFullPathByName(const std::string& name, std::string* path) {
    if (BadName(name) || path == nullptr) {
        return 4;
    }
    // No volume name goes on the command line: the report must cover all volumes for FullPath to
    // notice a name used twice.
    return FullPath("/sbin/lvdisplay", name, path, __LINE__, __FUNCTION__);
}

int ZvLvmOperation::ScanLvFullPathByNameWithConfig(const std::string& name, const std::string& config,
                                                   std::string* path) {
    if (BadName(name) || path == nullptr) {
        return 4;
    }
    std::string choice = LvdisplayChoice();
    // LvdisplayChoice ends in a blank meant for a name. None follows here, and ConfigPart brings
    // its own.
    choice.pop_back();
    return FullPath(choice + ConfigPart(config), name, path, __LINE__, __FUNCTION__);
}

int ZvLvmOperation::GetVGNameByLvName(const std::string& name, std::string* vg) {
    if (BadName(name) || vg == nullptr) {
        return 4;
    }
    // The column order is part of the contract with VgName, which reads the name from the first
    // word and the group from the second.
    return VgName("/sbin/lvs --noheadings -o lv_name,vg_name", name, vg, __LINE__, __FUNCTION__);
}

int ZvLvmOperation::GetVGNameByLvNameWithConfig(const std::string& name, const std::string& config,
                                                std::string* vg) {
    if (BadName(name) || vg == nullptr) {
        return 4;
    }
    return VgName("/sbin/lvs --noheadings -o lv_name,vg_name" + ConfigPart(config), name, vg, __LINE__,
                  __FUNCTION__);
}

// Works in two steps, from the snapshot name to the origin name with lvs, then from that name to a
// path with lvdisplay. With the row "snap1 lv0", "snap1" leads to "lv0" and then to a path such as
// /dev/vg0/lv0.
int ZvLvmOperation::GetLvSnapshotParent(const std::string& snapshot_name, std::string* parent_path) {
    if (BadName(snapshot_name) || parent_path == nullptr) {
        return 4;
    }
    const std::string cmd = "/sbin/lvs --noheadings -o lv_name,origin";
    std::string output;
    int ret = RunQuery(cmd, &output, false, __LINE__, __FUNCTION__);
    if (ret != 0) {
        return ret;
    }
    std::string origin;
    for (const auto& row : ParseLvsRows(output)) {
        // A volume that is no snapshot has an empty origin column, so its row has one word and is
        // passed over.
        if (row.size() >= 2 && row[0] == snapshot_name) {
            origin = row[1];
            break;
        }
    }
    // Reached both when the name is not listed and when the volume has no origin.
    if (origin.empty()) {
        ZV_LOG(ZV_LOG_ERROR, 1, "can't get the snapshot base lv name, snapshot_name: %s", snapshot_name);
        return 1;
    }
    // The search goes by bare name, so an origin name that occurs in two volume groups ends in an
    // error.
    ret = ScanLvFullPathByName(origin, parent_path);
    if (ret != 0) {
        ZV_LOG(ZV_LOG_ERROR, ret, "get parent full lv path by name error, snapshot_name: %s, parent_lv_name: %s",
               snapshot_name, origin);
        return ret;
    }
    return 0;
}

// Splits the path at its last two slashes: /dev/vg0/snap1 gives group "vg0" and name "snap1".
// Comparing both tells apart equal names in different groups. Success with an empty *origin_path
// means that the volume exists and has no origin.
int ZvLvmOperation::GetLvOrigin(const std::string& lv_path, std::string* origin_path) {
    size_t slash = lv_path.rfind('/');
    // With the slash at position 0, slash - 1 would wrap round to npos and start the search from
    // the end again.
    size_t vg_slash = slash == std::string::npos || slash == 0 ? std::string::npos : lv_path.rfind('/', slash - 1);
    if (BadName(lv_path) || origin_path == nullptr || vg_slash == std::string::npos) {
        return 4;
    }
    const std::string vg = lv_path.substr(vg_slash + 1, slash - vg_slash - 1);
    const std::string name = lv_path.substr(slash + 1);
    // origin has to be the last column: when it is empty its word is missing, and in any other
    // place that would shift the words after it.
    const std::string cmd = "/sbin/lvs --noheadings -o vg_name,lv_name,origin";
    std::string output;
    int ret = RunQuery(cmd, &output, false, __LINE__, __FUNCTION__);
    if (ret != 0) {
        return ret;
    }
    for (const auto& row : ParseLvsRows(output)) {
        if (row.size() >= 2 && row[0] == vg && row[1] == name) {
            *origin_path = row.size() >= 3 ? "/dev/" + vg + "/" + row[2] : std::string();
            return 0;
        }
    }
    // A volume that is not listed is an error, unlike a listed one without an origin.
    ZV_LOG(ZV_LOG_ERROR, 1, "can't find the lv, vg: %s, name: %s", vg, name);
    return 1;
}

int ZvLvmOperation::CheckLvExistOrNot(const std::string& name, bool* exists) {
    if (BadName(name) || exists == nullptr) {
        return 4;
    }
    return Exists("lvdisplay", name, exists, __LINE__, __FUNCTION__);
}

int ZvLvmOperation::CheckLvExistOrNotWithConfig(const std::string& name, const std::string& config,
                                                bool* exists) {
    if (BadName(name) || exists == nullptr) {
        return 4;
    }
    return Exists("lvdisplay" + ConfigPart(config), name, exists, __LINE__, __FUNCTION__);
}

// Creates a read-only snapshot. The size comes first because lvcreate needs room for the changed
// blocks; an origin of 200.00 GiB yields "-L 100GiB".
int ZvLvmOperation::CreateLvSnapshot(const std::string& origin, const std::string& snapshot_name) {
    if (BadName(origin) || BadName(snapshot_name)) {
        return 4;
    }
    std::string size_str;
    int ret = GetLvSizeStr(origin, &size_str);
    if (ret != 0) {
        ZV_LOG(ZV_LOG_ERROR, ret, "get lv size string error, path: %s", origin);
        return ret;
    }
    std::string cmd = "/sbin/lvcreate -L " + ZvUtil::ShellQuote(size_str) + " -n " +
                      ZvUtil::ShellQuote(snapshot_name) + " -s -p r " + ZvUtil::ShellQuote(origin);
    int status = -1;
    ret = ZvUtil::ZvDoSystemCommand(cmd, &status);
    if (ret != 0 || status != 0) {
        return SnapshotFailure(ret, status, cmd, ZV_LOG_ERROR, __LINE__, __FUNCTION__);
    }
    return 0;
}

int ZvLvmOperation::DeleteLvSnapshot(const std::string& snapshot_lv) {
    if (BadName(snapshot_lv)) {
        return 4;
    }
    // -f: a fresh snapshot is active, and without it lvremove asks for a confirmation that a
    // daemon (stdin on /dev/null) always answers "no".
    std::string cmd = "lvremove -f " + ZvUtil::ShellQuote(snapshot_lv);
    int result = 1;
    // Up to five tries, with a wait after each failed one, the last included. The caller is
    // blocked for that time and gets the code of the last failure.
    for (int attempt = 0; attempt < 5; ++attempt) {
        int status = -1;
        int ret = ZvUtil::ZvDoSystemCommand(cmd, &status);
        if (ret == 0 && status == 0) {
            return 0;
        }
        result = SnapshotFailure(ret, status, cmd, ZV_LOG_WARN, __LINE__, __FUNCTION__);
        ZvUtil::ZvSleep(2);
    }
    return result;
}

namespace {

// The wrapper's own forms: the plain tools, this process's lock, no refreshes.
ZvLvActivationPolicy ControlPolicy() {
    // Only activation and log source are set here; the other settings stay as Unrefreshed() gives
    // them.
    ZvLvActivationPolicy p = ZvLvActivationPolicy::Unrefreshed();
    p.activate = &ZvLvmOperation::ZvActiveLV;
    p.log_source = LOG_SOURCE;
    return p;
}

}  // namespace

// The guard is a temporary that ends with this statement. Nothing held in the object itself lasts
// until CloseControlLv, which builds its own guard from the same policy.
int ZvLvmOperation::OpenControlLv(const std::string& lv_path) {
    return ZvLvActivationGuard(ControlPolicy()).Open(lv_path);
}

int ZvLvmOperation::CloseControlLv(const std::string& lv_path) {
    return ZvLvActivationGuard(ControlPolicy()).Close(lv_path);
}
