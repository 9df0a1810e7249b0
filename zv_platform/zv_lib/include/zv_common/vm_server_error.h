#ifndef ZV_COMMON_VM_SERVER_ERROR_H
#define ZV_COMMON_VM_SERVER_ERROR_H

#include <string>

#include "zv_common/zv_error.h"

// Describes codes of both tables: below 3000 through the platform table only,
// 3000 and up through the VM-platform table only.
class VmServerError : public ZvError {
public:
    VmServerError() {}
    ~VmServerError() {}

    std::string GetDescription(int code) override;
};

#endif
