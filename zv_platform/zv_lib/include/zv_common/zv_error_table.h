#ifndef ZV_COMMON_ZV_ERROR_TABLE_H
#define ZV_COMMON_ZV_ERROR_TABLE_H

#include <cstddef>
#include <string>

// One row of a status-code table: the code and its text, exactly as catalogued.
struct ZvErrorDescription {
    int code;
    std::string text;
};

// Platform codes 0..726, stored in ascending order.
extern const ZvErrorDescription g_kErrorDescription[];
extern const size_t g_kErrorDescriptionCount;

// VM-platform codes 3000..5139; no lookup relies on their order.
extern const ZvErrorDescription g_VmServerErrorDescription[];
extern const size_t g_VmServerErrorDescriptionCount;

#endif
