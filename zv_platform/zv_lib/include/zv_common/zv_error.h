#ifndef ZV_COMMON_ZV_ERROR_H
#define ZV_COMMON_ZV_ERROR_H

#include <string>

#include "zv_common/zv_error_table.h"

// Describes codes of the platform table. Stateless: safe from any thread.
class ZvError {
public:
    ZvError() {}
    // Not virtual on purpose: owners delete a describer through its own class.
    ~ZvError() {}

    // The text of the platform row with this code, or "" when there is none.
    virtual std::string GetDescription(int code);

    // 0 -> 0; errno 1..124 -> 340 + errno; anything else -> 1 "Generic error".
    static int ParseSystemErrno(int err);
};

#endif
