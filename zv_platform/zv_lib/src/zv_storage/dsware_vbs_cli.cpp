#include "zv_storage/dsware_vbs_cli.h"

#include "zv_common/zv_log.h"
#include "zv_common/zv_log_text.h"
#include "zv_common/zv_util.h"

#define LOG_SOURCE "src/zv_storage/dsware_vbs_cli"

namespace {

template <typename... Args>
void Log(int level, int code, int line, const char* function, const std::string& format, const Args&... args) {
    ZvLog::GetLogger()->WriteLocalLogNew(level, code, LOG_SOURCE, line, function, format, args...);
}

bool IsDetachedCode(const std::string& code) {
    return code == DswareResultCode::kSuccess || code == DswareResultCode::kDetachNotAttached ||
           code == DswareResultCode::kDetachNotOnHost;
}

}  // namespace

bool DswareVbsCli::VolumeNameIsValid(const std::string& name) { return !name.empty() && name[0] != '-'; }

int DswareVbsCli::Run(const std::string& command, const std::string& name, std::string* output) {
    if (output == nullptr || !VolumeNameIsValid(name)) {
        return 4;
    }
    if (ZvUtil::ZvDoProgramWithDetail({kProgram, "-c", command, "-v", name}, output) != 0) {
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
        std::string value = line.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
        if (value.find_first_not_of(" \t") != std::string::npos) {
            values.push_back(value);
        }
    }
    return values;
}

int DswareVbsCli::Detach(const std::string& name) {
    if (!VolumeNameIsValid(name)) {
        Log(ZV_LOG_ERROR, 4, __LINE__, __FUNCTION__, "params is invalid, volume_name: %s", ZvLogText(name));
        return 4;
    }
    std::string output;
    Run("detach", name, &output);
    std::vector<std::string> values = AnswerValues(output);
    std::string escaped = ZvLogText(name);
    if (values.empty()) {
        Log(ZV_LOG_ERROR, 5102, __LINE__, __FUNCTION__, "the response info is empty, volume_name: %s", escaped);
        return 5102;
    }
    if (values.size() < 2) {
        Log(ZV_LOG_ERROR, 5102, __LINE__, __FUNCTION__, "the response info format error, volume_name: %s, response_info: %s",
            escaped, ZvLogText(values[0]));
        return 5102;
    }
    if (!IsDetachedCode(values[0])) {
        Log(ZV_LOG_ERROR, 5102, __LINE__, __FUNCTION__, "unmount dsware volume error, volume_name: %s, error_info: %s",
            escaped, ZvLogText(values[1]));
        return 5102;
    }
    Log(ZV_LOG_DEBUG, 0, __LINE__, __FUNCTION__, "unmount dsware volume success, volume name: %s", escaped);
    return 0;
}

int DswareVbsCli::DeleteVolume(const std::string& name) {
    if (!VolumeNameIsValid(name)) {
        Log(ZV_LOG_ERROR, 4, __LINE__, __FUNCTION__, "params is invalid, volume_name: %s", ZvLogText(name));
        return 4;
    }
    std::string output;
    Run("deletevolume", name, &output);
    std::vector<std::string> values = AnswerValues(output);
    std::string escaped = ZvLogText(name);
    if (values.empty()) {
        Log(ZV_LOG_ERROR, 5100, __LINE__, __FUNCTION__, "the response info is empty, volume_name: %s", escaped);
        return 5100;
    }
    if (values.size() < 2) {
        Log(ZV_LOG_ERROR, 5100, __LINE__, __FUNCTION__,
            "the response info format is error, volume_name: %s, response_info: %s", escaped,
            ZvLogText(values[0]));
        return 5100;
    }
    if (values[0] != DswareResultCode::kSuccess) {
        Log(ZV_LOG_ERROR, 5100, __LINE__, __FUNCTION__, "delete dsware volume error, volume_name: %s, error_info: %s",
            escaped, ZvLogText(values[1]));
        return 5100;
    }
    Log(ZV_LOG_DEBUG, 0, __LINE__, __FUNCTION__, "delete dsware volume success, volume name: %s", escaped);
    return 0;
}
