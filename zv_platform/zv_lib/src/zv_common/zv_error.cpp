/*
 * Looks up error texts by linear search, where the first matching entry wins and an unknown code
 * gives an empty string, and maps system errno values to the program's own codes.
 */
#include "zv_common/zv_error.h"

namespace {

std::string FindText(const ZvErrorDescription* table, size_t count, int code) {
    for (size_t i = 0; i < count; ++i) {
        if (table[i].code == code) {
            return table[i].text;
        }
    }
    return std::string();
}

}  // namespace

std::string ZvError::GetDescription(int code) {
    return FindText(g_kErrorDescription, g_kErrorDescriptionCount, code);
}

int ZvError::ParseSystemErrno(int err) {
    if (err == 0) {
        return 0;
    }
    if (err >= 1 && err <= 124) {
        // ENOENT, 2 on Linux, becomes 342.
        return 340 + err;
    }
    return 1;
}

// Shared with VmServerError without going through the virtual slot.
std::string ZvErrorFindVmText(int code) {
    return FindText(g_VmServerErrorDescription, g_VmServerErrorDescriptionCount, code);
}
