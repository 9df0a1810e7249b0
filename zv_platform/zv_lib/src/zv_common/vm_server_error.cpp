/*
 * Takes text for codes below 3000 from ZvError, otherwise from ZvErrorFindVmText.
 */
#include "zv_common/vm_server_error.h"

std::string ZvErrorFindVmText(int code);

std::string VmServerError::GetDescription(int code) {
    if (code < 3000) {
        return ZvError::GetDescription(code);
    }
    return ZvErrorFindVmText(code);
}
