#ifndef ZV_STORAGE_DSWARE_VBS_CLI_H
#define ZV_STORAGE_DSWARE_VBS_CLI_H

#include <string>
#include <vector>

// Answer codes of the FusionStorage tools, compared as exact text.
struct DswareResultCode {
    static constexpr const char* kSuccess = "0";
    // queryvolume and the bitmap-volume query: no such volume (not an error).
    static constexpr const char* kVolumeNotExist = "50150005";
    // attach: the volume is busy, try again after a pause.
    static constexpr const char* kAttachBusy = "50151006";
    // detach: both mean the volume is no longer attached here.
    static constexpr const char* kDetachNotAttached = "50151404";
    static constexpr const char* kDetachNotOnHost = "50151601";
};

// The FusionStorage volume tool `vbs_cli`, found on PATH and run without a shell, and the two
// commands both services share: detach and delete of one named volume. Everything is logged
// here once, with the tool's answer; callers add only their own context line.
class DswareVbsCli {
public:
    static constexpr const char* kProgram = "vbs_cli";

    // A volume name that may reach the tool: not empty and not read as an option.
    static bool VolumeNameIsValid(const std::string& name);
    // `vbs_cli -c command -v name`; output is the raw standard output, empty when the tool could
    // not be started (its exit status is not looked at). 4 for a name VolumeNameIsValid refuses.
    static int Run(const std::string& command, const std::string& name, std::string* output);
    // The detach/delete reading: of each line the text between its first "=" and the next one
    // (or the line end); empty or blank values dropped. The values in order.
    static std::vector<std::string> AnswerValues(const std::string& output);

    // 0 when the answer's first value is "0", "50151404" or "50151601"; 4 for a refused name;
    // 5102 for an empty answer, a single value or any other code.
    static int Detach(const std::string& name);
    // 0 only when the first value is "0"; 4 for a refused name; 5100 otherwise.
    static int DeleteVolume(const std::string& name);
};

#endif
