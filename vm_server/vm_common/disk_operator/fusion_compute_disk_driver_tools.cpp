// The FusionStorage tool commands: the dsware_insight prefix, volume, bitmap-volume and
// attachment queries, bitmap volume creation and attaching with busy retries. Every tool runs
// from an argument vector and every answer is read in-process, so no value from a request, the
// agent's files or a tool's answer is ever parsed by a shell.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "disk_operator/dsware_answer_text.h"
#include "disk_operator/fusion_compute_disk_driver.h"
#include "disk_operator/vm_disk_log_text.h"
#include "zv_common/zv_file.h"
#include "zv_common/zv_log.h"
#include "zv_common/zv_util.h"
#include "zv_storage/dsware_vbs_cli.h"

#define LOG_SOURCE "../../../vm_server/vm_common/disk_operator/fusion_compute_disk_driver"

namespace {

// First word of dsware_insight_prefix, so it is the program that RunDswareInsight starts.
const char* const kDswareInsight = "/opt/fusionstorage/agent/tool/dsware_insight";
// The operation_type value that makes CreateDswareBitmapVolume pass a second snapshot, the one the
// difference is taken against.
const char* const kDiffBitmap = "cal_diff_bitmap";

// Data volumes: 10 minutes of busy answers, bitmap volumes 100 minutes.
const int kDataAttachAttempts = 40;
// In seconds: 40 attempts with 15 seconds after each busy answer give 600 seconds.
const unsigned int kDataAttachPause = 15;


// Pointers are logged as addresses, so a failed argument check shows in the log which of them was
// null.
std::string Address(const void* p) { return ZvUtil::ValueToAddress(p); }

// Puts sep before every word but the first, so an empty list gives an empty text and one word
// comes back unchanged. Used for log lines only; the tools get their arguments as a vector.
std::string Joined(const std::vector<std::string>& words, const std::string& sep) {
    std::string text;
    for (size_t i = 0; i < words.size(); ++i) {
        text += (i == 0 ? "" : sep) + words[i];
    }
    return text;
}

// A value that reaches a tool as an operand must not be read as one of its options.
bool OperandIsSafe(const std::string& value) { return value.empty() || value[0] != '-'; }

// The length is compared first because the subtraction is unsigned: a text shorter than tail would
// wrap to a huge position.
bool EndsWith(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// The configuration arguments of the process at proc_dir when its executable is the VBS agent
// itself: the process's own words, not a listing any local user's command line can join.
void VbsAgentConfigs(const std::string& proc_dir, std::set<std::string>* configs) {
    char target[4096];
    // readlink writes no terminating NUL, so the length it returns is what bounds the string built
    // below. An error, such as a process that has ended since the directory was listed, simply
    // adds no configuration.
    ssize_t n = readlink((proc_dir + "/exe").c_str(), target, sizeof(target) - 1);
    if (n <= 0) {
        return;
    }
    std::string exe(target, static_cast<size_t>(n));
    const std::string deleted = " (deleted)";
    // Linux appends this suffix to the link when the executable was removed or replaced while it
    // runs. An agent whose binary was swapped under it is still the running agent, so the suffix
    // is cut before the name is compared.
    if (EndsWith(exe, deleted)) {
        exe.resize(exe.size() - deleted.size());
    }
    // Compares the last path component as a whole: /opt/a/dsware_vbs matches, /opt/a/dsware_vbs2
    // does not. Without any slash rfind gives npos, and npos + 1 wraps to 0, so the whole text is
    // compared.
    if (exe.substr(exe.rfind('/') + 1) != "dsware_vbs") {
        return;
    }
    // /proc files tell no size: read to the end.
    std::string cmdline;
    int fd = open((proc_dir + "/cmdline").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return;
    }
    char buf[4096];
    // Stops at end of file, at a read error or once 1 MiB has been collected. The size is tested
    // before each append, so the text can pass that limit by less than one buffer.
    for (ssize_t got = read(fd, buf, sizeof(buf)); got > 0 && cmdline.size() < (1u << 20);
         got = read(fd, buf, sizeof(buf))) {
        cmdline.append(buf, static_cast<size_t>(got));
    }
    close(fd);
    std::vector<std::string> args;
    size_t start = 0;
    // The kernel separates the arguments with NUL bytes, so arguments holding spaces stay whole.
    // For "a\0b c\0" the list becomes "a" and "b c"; a last piece with no NUL after it, as when
    // reading stopped at the limit, is dropped rather than taken as a shortened path.
    for (size_t end = cmdline.find('\0'); end != std::string::npos; end = cmdline.find('\0', start)) {
        args.push_back(cmdline.substr(start, end - start));
        start = end + 1;
    }
    // Starts at 1 because argument 0 is the program's own name, not a configuration.
    for (size_t i = 1; i < args.size(); ++i) {
        if (EndsWith(args[i], "_config.cfg")) {
            configs->insert(args[i]);
        }
    }
}

}  // namespace

// Fails only when no single configuration path can be found, and then leaves config untouched.
// Callers must therefore check each key they need, as GetDswareConnectParams and
// QueryDswareVolumeMountInfo do.
int FusionComputeDiskDriver::ReadVbsConfig(std::string* config) {
    std::string config_path;
    int ret = FindVbsConfigPath(&config_path);
    if (ret != 0) {
        return ret;
    }
    // A file that cannot be read counts as empty: the keys it lacks are reported then.
    if (ZvFile::GetFileContent(config_path, config) != 0) {
        config->clear();
    }
    return 0;
}

// Walks /proc and collects the configuration paths of the running agents in a set. Several agent
// processes naming the same file count as one path; no path at all, or two different ones, gives
// 5096, because there would be no telling which agent to talk to.
int FusionComputeDiskDriver::FindVbsConfigPath(std::string* config_path) {
    config_path->clear();
    std::set<std::string> found;
    DIR* proc = opendir("/proc");
    if (proc != nullptr) {
        for (struct dirent* e = readdir(proc); e != nullptr; e = readdir(proc)) {
            const std::string pid = e->d_name;
            // Only all-digit names in /proc are processes; entries such as "self" or "meminfo" are
            // passed over.
            if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) {
                continue;
            }
            VbsAgentConfigs("/proc/" + pid, &found);
        }
        closedir(proc);
    }
    if (found.size() != 1) {
        ZV_LOG(ZV_LOG_ERROR, 5096, "get vbs config path error, paths: %s", found.size());
        return 5096;
    }
    *config_path = *found.begin();
    return 0;
}

// Builds the fixed front part of each dsware_insight call from the agent's configuration. It has
// to succeed before RunDswareInsight can get an answer. The member is assigned only after all
// three values were found, so a failure leaves the former prefix as it was.
int FusionComputeDiskDriver::GetDswareConnectParams() {
    std::string config;
    int ret = ReadVbsConfig(&config);
    if (ret != 0) {
        return ret;
    }
    std::vector<std::string> url_lines = DswareAnswerText::LinesWithWord(config, "vbs_url");
    for (auto& line : url_lines) {
        // With the key removed the value can be cut at its colons: "vbs_url=7:10901" becomes
        // "7:10901", which gives 7 as dest_id and 10901 as dest_port.
        line = ZvUtil::ReplaceStringAllDistinct(line, "vbs_url=", "");
    }
    std::vector<std::string> ip_lines = DswareAnswerText::LinesWithWord(config, "conn_vbs_ip");
    for (auto& line : ip_lines) {
        line = ZvUtil::ReplaceStringAllDistinct(line, "conn_vbs_ip=", "");
    }
    std::string dest_id = DswareAnswerText::JoinFields(url_lines, ":", 1);
    if (dest_id.empty()) {
        ZV_LOG(ZV_LOG_ERROR, 5096, "get dest_id error");
        return 5096;
    }
    std::string dest_port = DswareAnswerText::JoinFields(url_lines, ":", 2);
    if (dest_port.empty()) {
        ZV_LOG(ZV_LOG_ERROR, 5096, "get dest_port error");
        return 5096;
    }
    // Of the conn_vbs_ip value only the part ahead of the first "@" is the address.
    std::string dest_ip = DswareAnswerText::JoinFields(ip_lines, "@", 1);
    if (dest_ip.empty()) {
        ZV_LOG(ZV_LOG_ERROR, 5096, "get dest_ip error");
        return 5096;
    }
    // The order is the tool's positional order. RunDswareInsight puts the command code and then
    // the operands behind the last element, so nothing may be appended here without shifting them.
    dsware_insight_prefix = {kDswareInsight, "2", dest_id, dest_ip, dest_port, "14"};
    return 0;
}

// Runs the tool with the prefix, the command code and the operands, each as its own argument. It
// has no return code: a missing prefix and a failed run both leave output empty, and callers have
// to recognise failure from the lines they miss in the answer.
void FusionComputeDiskDriver::RunDswareInsight(DswareInsightCommand code, const std::vector<std::string>& operands,
                                               std::string* output) {
    output->clear();
    if (dsware_insight_prefix.empty()) {
        // Without the agent's prefix the tool cannot reach anyone: it answers nothing.
        return;
    }
    // Works on a copy, so the member prefix stays the same for the next command.
    std::vector<std::string> args = dsware_insight_prefix;
    args.push_back(std::to_string(static_cast<int>(code)));
    args.insert(args.end(), operands.begin(), operands.end());
    // Text printed by a failed run is dropped, so callers do not parse half an answer as a result.
    if (ZvUtil::ZvDoProgramWithDetail(args, output) != 0) {
        output->clear();
    }
}

// Asks the VBS command line whether a volume exists. A volume that is not there is a successful
// answer with exist_flag false; 5098 means the question could not be answered, and then exist_flag
// is not written.
int FusionComputeDiskDriver::QueryDswareNormalVolume(const std::string& volume_name, bool* exist_flag) {
    if (exist_flag == nullptr || !DswareVbsCli::VolumeNameIsValid(volume_name)) {
        ZV_LOG(ZV_LOG_ERROR, 4, "params is invalid, volume_name: %s, exist_flag: %s", volume_name,
               ZvLogPiece(Address(exist_flag)));
        return 4;
    }
    std::string output;
    // The outcome is judged from the answer's ret_code line alone; an answer without one ends as
    // 5098 below.
    DswareVbsCli::Run("queryvolume", volume_name, &output);
    std::string code = DswareAnswerText::JoinFields(DswareAnswerText::LinesWithWord(output, "ret_code"), "=", 2);
    if (code.empty()) {
        ZV_LOG(ZV_LOG_ERROR, 5098, "the response info is empty, volume_name: %s", volume_name);
        return 5098;
    }
    // Two codes are real answers, success and not-exist. With others the state of the volume is
    // unknown and must not be reported as absent.
    if (code != DswareResultCode::kSuccess && code != DswareResultCode::kVolumeNotExist) {
        std::string desc = DswareAnswerText::JoinFields(DswareAnswerText::LinesWithWord(output, "ret_desc"), "=", 2);
        ZV_LOG(ZV_LOG_ERROR, 5098, "get volume info error, volume_name: %s, error_info: %s", volume_name, desc);
        return 5098;
    }
    *exist_flag = code == DswareResultCode::kSuccess;
    return 0;
}

// Reads a bitmap volume's sizes, snapshot and mount path. For a volume that does not exist it
// returns 0 with exist_flag false and leaves bitmap_info alone, so callers must look at the flag
// before using the structure. After a later error exist_flag may already be true while bitmap_info
// is still unchanged.
int FusionComputeDiskDriver::QueryDswareBitmapVolume(const std::string& volume_name, bool* exist_flag,
                                                     DswareBitmapInfo* bitmap_info) {
    if (exist_flag == nullptr || bitmap_info == nullptr || !DswareVbsCli::VolumeNameIsValid(volume_name)) {
        ZV_LOG(ZV_LOG_ERROR, 4, "params is invalid, volume_name: %s, exist_flag: %s, bitmap_info: %s", volume_name,
               ZvLogPiece(Address(exist_flag)), ZvLogPiece(Address(bitmap_info)));
        return 4;
    }
    std::string output;
    RunDswareInsight(DSWARE_INSIGHT_QUERY_BITMAP_VOLUME, {volume_name}, &output);
    // The line is cut in two steps. "return code = 5, some text" first gives "5, some text", then
    // 5 as the code and "some text" as the description used in the error log.
    std::string result = DswareAnswerText::JoinFields(DswareAnswerText::LinesWithWord(output, "return code"), " = ", 2);
    std::string code = DswareAnswerText::Field(result, ", ", 1);
    if (code.empty()) {
        ZV_LOG(ZV_LOG_ERROR, 5098, "the response info is empty, volume_name: %s", volume_name);
        return 5098;
    }
    if (code != DswareResultCode::kSuccess && code != DswareResultCode::kVolumeNotExist) {
        ZV_LOG(ZV_LOG_ERROR, 5098, "query bitmap volume error, volume_name: %s, error_info: %s", volume_name,
               DswareAnswerText::Field(result, ", ", 2));
        return 5098;
    }
    *exist_flag = code != DswareResultCode::kVolumeNotExist;
    if (!*exist_flag) {
        return 0;
    }
    std::vector<std::string> words;
    // The values sit behind the marker on the lines that name the volume, separated by one or more
    // spaces. Runs of spaces produce empty pieces, which are skipped so that the positions used
    // below stay fixed.
    for (const auto& line : DswareAnswerText::LinesWithWord(output, volume_name)) {
        std::string rest = DswareAnswerText::Field(line, "show_vbs_query_bitmap_vol_result:", 2);
        for (const auto& word : DswareAnswerText::Cut(rest, " ")) {
            if (!word.empty()) {
                words.push_back(word);
            }
        }
    }
    DswareBitmapInfo info;
    // Positions count from 0: the name is word 0, the snapshot id word 3, the three sizes words 4
    // to 6. Ten words are demanded although the last one read is word 6, so a cut-off answer is
    // refused as a whole.
    if (words.size() >= 10) {
        info.bitmap_size = ZvUtil::StrToNum<unsigned int>(words[4]);
        info.snapshot_size = ZvUtil::StrToNum<unsigned int>(words[5]);
        info.block_size = ZvUtil::StrToNum<unsigned int>(words[6]);
        info.snapshot_id = words[3];
        info.volume_name = words[0];
    }
    // A block size of 0 would be divided by: such an answer is as unusable as a short one.
    if (words.size() < 10 || info.block_size == 0) {
        ZV_LOG(ZV_LOG_ERROR, 5098, "the response info format error, volume_name: %s, response_info: %s", volume_name,
               Joined(words, "\n"));
        return 5098;
    }
    // Widened to 64 bits before multiplying: a snapshot_size of 32768 times 131072 is already
    // 4294967296, one more than 32 bits hold. Multiplying before dividing keeps precision; 1024
    // with a block_size of 65536 gives 2048. The division rounds down.
    info.real_bitmap_size = static_cast<uint64_t>(info.snapshot_size) * 131072u / info.block_size;
    // The result goes into the local info, so the caller's structure is filled only when this last
    // query has succeeded too.
    int ret = QueryDswareVolumeMountInfo(volume_name, &info.mount_path);
    if (ret != 0) {
        ZV_LOG(ZV_LOG_ERROR, ret, "get bitmap volume mount info error, volume_name: %s", volume_name);
        return ret;
    }
    ZV_LOG(ZV_LOG_DEBUG, 0,
           "bitmap volume info is as follows, bitmap_size: %s, snapshot_size: %s, block_size: %s, snapshot_id: %s, "
           "volume_name: %s, real_bitmap_size: %s, mount_path: %s",
           info.bitmap_size, info.snapshot_size, info.block_size, info.snapshot_id, info.volume_name,
           info.real_bitmap_size, info.mount_path);
    *bitmap_info = info;
    return 0;
}

// Finds the device under which this host has the volume attached. It returns 0 without writing
// mount_info when the volume is attached nowhere, so callers must pass an empty string. An
// attachment on other hosts only gives an empty path as well.
int FusionComputeDiskDriver::QueryDswareVolumeMountInfo(const std::string& volume_name, std::string* mount_info) {
    if (mount_info == nullptr || !DswareVbsCli::VolumeNameIsValid(volume_name)) {
        ZV_LOG(ZV_LOG_ERROR, 4, "params is invalid, volume_name: %s, mount_info: %s", volume_name,
               ZvLogPiece(Address(mount_info)));
        return 4;
    }
    std::string output;
    RunDswareInsight(DSWARE_INSIGHT_QUERY_VOLUME_ATTACH, {volume_name}, &output);
    std::vector<std::string> result_lines = DswareAnswerText::LinesWithWord(output, "result");
    std::string result = DswareAnswerText::Field(DswareAnswerText::JoinFields(result_lines, "=", 2), ",", 1);
    // A value behind "result=" marks an error answer here, whatever the value is; the text after
    // each such line's last comma becomes the error_info.
    if (!result.empty()) {
        std::string error_info;
        for (const auto& line : result_lines) {
            error_info += DswareAnswerText::LastField(line, ",");
        }
        ZV_LOG(ZV_LOG_ERROR, 5103, "query dsware volume mount info error, volume_name: %s, error_info: %s", volume_name,
               error_info);
        return 5103;
    }
    std::string count =
        DswareAnswerText::JoinFields(DswareAnswerText::LinesWithWord(output, "vbs attach num"), " = ", 2);
    // Tested before the configuration is read, so a volume without attachments needs no agent
    // configuration to be answered.
    if (count == "0") {
        return 0;
    }
    std::string config;
    int ret = ReadVbsConfig(&config);
    if (ret != 0) {
        return ret;
    }
    // This host's own data address, which picks its line out of the list of hosts the volume is
    // attached on.
    std::string data_ip;
    for (const auto& line : DswareAnswerText::Lines(config)) {
        if (DswareAnswerText::HasWord(line, "vbs_data_ip")) {
            data_ip += DswareAnswerText::Field(line, "=", 2);
        }
    }
    if (data_ip.empty()) {
        ZV_LOG(ZV_LOG_ERROR, 5096, "get vbs data ip error");
        return 5096;
    }
    // The address as a whole word: 10.0.0.1 is not 10.0.0.10.
    std::string device;
    for (const auto& line : DswareAnswerText::LinesWithWord(output, "attach on:")) {
        if (!DswareAnswerText::HasWord(line, data_ip)) {
            continue;
        }
        for (const auto& piece : DswareAnswerText::Cut(DswareAnswerText::Field(line, "attach on: ", 2), ", ")) {
            device += DswareAnswerText::Field(piece, "dev_name:", 2);
        }
    }
    *mount_info = device;
    return 0;
}

// Creates the bitmap volume named in dsware_open_params and fills the member bitmap_info from a
// fresh query. The tool's success code alone is not enough: the volume must also be found
// afterwards.
int FusionComputeDiskDriver::CreateDswareBitmapVolume() {
    const DswareVolumeOpenParams& p = dsware_open_params;
    // The snapshot ids go to the tool as plain operands, so one starting with "-" is refused. An
    // empty id passes this check.
    if (!DswareVbsCli::VolumeNameIsValid(p.bitmap_volume_name) || !OperandIsSafe(p.snap_id) ||
        !OperandIsSafe(p.depend_snap_id)) {
        ZV_LOG(ZV_LOG_ERROR, 4, "params is invalid, volume_name: %s, snap_id: %s, depend_snap_id: %s",
               p.bitmap_volume_name, p.snap_id, p.depend_snap_id);
        return 4;
    }
    // Leftovers are handled before the create command, and a failure there stops the creation.
    int ret = HandleDswareResidualResource();
    if (ret != 0) {
        ZV_LOG(ZV_LOG_ERROR, ret, "handle residual dsware volume error");
        return ret;
    }
    std::vector<std::string> operands = {p.bitmap_volume_name, p.snap_id};
    // A difference needs both snapshots, in this order: the snapshot itself, then the one it
    // depends on. Other operation types pass two operands only.
    if (p.operation_type == kDiffBitmap) {
        operands.push_back(p.depend_snap_id);
    }
    // This vector is built for the log line alone; RunDswareInsight assembles its own from the
    // same parts.
    std::vector<std::string> command = dsware_insight_prefix;
    command.push_back(std::to_string(static_cast<int>(DSWARE_INSIGHT_CREATE_BITMAP_VOLUME)));
    command.insert(command.end(), operands.begin(), operands.end());
    ZV_LOG(ZV_LOG_DEBUG, 0, "create dsware bitmap volume, command: %s", Joined(command, " "));
    std::string output;
    RunDswareInsight(DSWARE_INSIGHT_CREATE_BITMAP_VOLUME, operands, &output);
    std::string answer =
        DswareAnswerText::JoinFields(DswareAnswerText::LinesWithWord(output, "return code"), " return code = ", 2);
    if (answer.empty()) {
        ZV_LOG(ZV_LOG_ERROR, 5099, "the response info is empty");
        return 5099;
    }
    std::vector<std::string> pieces;
    ZvUtil::SplitStringByPattern(answer, ",", pieces);
    // Piece 0 is the code and piece 1 the error text, so both must be there before either is read.
    if (pieces.size() < 2) {
        ZV_LOG(ZV_LOG_ERROR, 5099, "the response info format error, response_info: %s", answer);
        return 5099;
    }
    if (pieces[0] != DswareResultCode::kSuccess) {
        ZV_LOG(ZV_LOG_ERROR, 5099, "create dsware bitmap volume error, error_info: %s", pieces[1]);
        return 5099;
    }
    bool exist = false;
    ret = QueryDswareBitmapVolume(p.bitmap_volume_name, &exist, &bitmap_info);
    if (ret != 0) {
        ZV_LOG(ZV_LOG_ERROR, ret, "get dsware bitmap volume info error");
        return ret;
    }
    if (!exist) {
        ZV_LOG(ZV_LOG_ERROR, 5099, "create dsware bitmap volume error");
        return 5099;
    }
    return 0;
}

// Attaches a volume and repeats while the answer is busy. attempts must be at least 1, because the
// first value is read after the loop. If each attempt stays busy, the last busy answer is still in
// values and is reported as 5101.
int FusionComputeDiskDriver::AttachDswareVolume(const std::string& volume_name, int attempts, unsigned int pause_s,
                                                std::string* device_path) {
    std::string output;
    std::vector<std::string> values;
    for (int attempt = 1; attempt <= attempts; ++attempt) {
        DswareVbsCli::Run("attach", volume_name, &output);
        // The lines of an earlier attempt must go, or the old busy code would stay in front and be
        // read again.
        values.clear();
        for (const auto& line : DswareAnswerText::Lines(output)) {
            values.push_back(DswareAnswerText::Field(line, "=", 2));
        }
        if (values.size() < 2) {
            ZV_LOG(ZV_LOG_ERROR, 5101, "the response info format error, volume_name: %s, response_info: %s",
                   volume_name, output);
            return 5101;
        }
        if (values[0] != DswareResultCode::kAttachBusy) {
            break;
        }
        PauseBeforeRetry(pause_s);
    }
    if (values[0] != DswareResultCode::kSuccess) {
        ZV_LOG(ZV_LOG_ERROR, 5101, "mount volume error, volume_name: %s, error_info: %s", volume_name, values[1]);
        return 5101;
    }
    // Only an absolute path can be the device: anything else would be opened somewhere else.
    if (values.size() < 3 || values[2].empty() || values[2][0] != '/') {
        ZV_LOG(ZV_LOG_ERROR, 5101, "mount volume error, volume_name: %s, error_info: %s", volume_name, output);
        return 5101;
    }
    *device_path = values[2];
    return 0;
}

// Gives the device path of the data volume, attaching it only if this host does not have it yet.
// mount_flag is true only when this call did the attaching, which lets a caller tell its own
// attachment from one that was there before.
int FusionComputeDiskDriver::MountDswareVolume(std::string* mount_path, bool* mount_flag) {
    const std::string& volume_name = dsware_open_params.volume_name;
    if (mount_path == nullptr || mount_flag == nullptr || !DswareVbsCli::VolumeNameIsValid(volume_name)) {
        ZV_LOG(ZV_LOG_ERROR, 4, "params is invalid, volume_name: %s, mount_path: %s, mount_flag: %s", volume_name,
               ZvLogPiece(Address(mount_path)), ZvLogPiece(Address(mount_flag)));
        return 4;
    }
    *mount_flag = false;
    // Needed because QueryDswareVolumeMountInfo leaves the string as it is when nothing is
    // attached; an old path would pass for a current attachment.
    mount_path->clear();
    int ret = QueryDswareVolumeMountInfo(volume_name, mount_path);
    if (ret != 0) {
        ZV_LOG(ZV_LOG_ERROR, ret, "get dsware volume mount info error");
        return ret;
    }
    if (!mount_path->empty()) {
        return 0;
    }
    ret = AttachDswareVolume(volume_name, kDataAttachAttempts, kDataAttachPause, mount_path);
    if (ret != 0) {
        return ret;
    }
    *mount_flag = true;
    ZV_LOG(ZV_LOG_DEBUG, 0, "mount dsware volume info is as follows, volume_name: %s, mount_path: %s", volume_name,
           *mount_path);
    return 0;
}
