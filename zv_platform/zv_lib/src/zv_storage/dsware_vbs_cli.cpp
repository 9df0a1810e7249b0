/*
 * Runs an external program on one named volume and turns its text answer into a return code.
 * Detach and DeleteVolume each describe their command in a static Command and pass it to
 * RunCommand, which checks the name, calls Run, extracts the values with AnswerValues and lets the
 * accepted function judge the first one. The first value is taken as the result code and the
 * second as its description.
 */
#include "zv_storage/dsware_vbs_cli.h"

#include "zv_common/zv_log.h"
#include "zv_common/zv_log_text.h"
#include "zv_common/zv_util.h"

#define LOG_SOURCE "src/zv_storage/dsware_vbs_cli"

namespace {

// Two codes besides success are accepted, so Detach also returns 0 when the answer is that there
// was nothing attached to undo.
bool IsDetachedCode(const std::string& code) {
    return code == DswareResultCode::kSuccess || code == DswareResultCode::kDetachNotAttached ||
           code == DswareResultCode::kDetachNotOnHost;
}

// One volume command whose answer is a result code and its description.
struct Command {
    const char* name;
    // Returned alike for an empty, a short and a refused answer; only the log text tells them
    // apart.
    int failure_code;
    const char* format_error_text;
    const char* error_text;
    const char* success_text;
    bool (*accepted)(const std::string& code);
};

int RunCommand(const Command& command, const std::string& name) {
    std::string escaped = ZvLogText(name);
    if (!DswareVbsCli::VolumeNameIsValid(name)) {
        ZV_LOG(ZV_LOG_ERROR, 4, "params is invalid, volume_name: %s", ZvLogPiece(escaped));
        return 4;
    }
    std::string output;
    // The return value is not needed: the name was checked above, and a failed program shows as an
    // empty output.
    DswareVbsCli::Run(command.name, name, &output);
    std::vector<std::string> values = DswareVbsCli::AnswerValues(output);
    int code = command.failure_code;
    if (values.empty()) {
        ZV_LOG(ZV_LOG_ERROR, code, "the response info is empty, volume_name: %s", ZvLogPiece(escaped));
        return code;
    }
    if (values.size() < 2) {
        ZV_LOG(ZV_LOG_ERROR, code, command.format_error_text, ZvLogPiece(escaped), values[0]);
        return code;
    }
    if (!command.accepted(values[0])) {
        ZV_LOG(ZV_LOG_ERROR, code, command.error_text, ZvLogPiece(escaped), values[1]);
        return code;
    }
    ZV_LOG(ZV_LOG_DEBUG, 0, command.success_text, ZvLogPiece(escaped));
    return 0;
}

}  // namespace

// A leading dash could make the program read the name as an option instead of the value of -v.
bool DswareVbsCli::VolumeNameIsValid(const std::string& name) { return !name.empty() && name[0] != '-'; }

int DswareVbsCli::Run(const std::string& command, const std::string& name, std::string* output) {
    if (output == nullptr || !VolumeNameIsValid(name)) {
        return 4;
    }
    if (ZvUtil::ZvDoProgramWithDetail({kProgram, "-c", command, "-v", name}, output) != 0) {
        // Partial output of a failed run is dropped so that it cannot be parsed as an answer.
        output->clear();
    }
    return 0;
}

std::vector<std::string> DswareVbsCli::AnswerValues(const std::string& output) {
    std::vector<std::string> values;
    size_t start = 0;
    while (start < output.size()) {
        size_t end = output.find('\n', start);
        if (end == std::string::npos) {
            end = output.size();
        }
        std::string line = output.substr(start, end - start);
        start = end + 1;
        size_t first = line.find('=');
        if (first == std::string::npos) {
            continue;
        }
        size_t second = line.find('=', first + 1);
        // The value lies between the first and the second "=": "result=0=x" gives "0".
        std::string value = line.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
        // Blank values are left out, so the positions RunCommand relies on count non-blank values
        // only.
        if (value.find_first_not_of(" \t") != std::string::npos) {
            values.push_back(value);
        }
    }
    return values;
}

int DswareVbsCli::Detach(const std::string& name) {
    static const Command kDetach = {"detach", 5102, "the response info format error, volume_name: %s, response_info: %s",
                                    "unmount dsware volume error, volume_name: %s, error_info: %s",
                                    "unmount dsware volume success, volume name: %s", IsDetachedCode};
    return RunCommand(kDetach, name);
}

int DswareVbsCli::DeleteVolume(const std::string& name) {
    static const Command kDelete = {
        "deletevolume", 5100, "the response info format is error, volume_name: %s, response_info: %s",
        "delete dsware volume error, volume_name: %s, error_info: %s", "delete dsware volume success, volume name: %s",
        [](const std::string& code) { return code == DswareResultCode::kSuccess; }};
    return RunCommand(kDelete, name);
}
