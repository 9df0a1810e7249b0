// The host's virsh version as one number.
#include <cstdint>
#include <limits>
#include <string>

#include "zv_common/zv_util.h"
#include "zv_module/vm/vm_kvm_util.h"

// Returns 1 for output that is not three dotted parts, and then leaves version unset.
int KvmUtil::GetKvmVirshVersion(uint64_t* version) {
    if (version == nullptr) {
        return 1;
    }
    std::string output;
    ZvUtil::ZvDoSystemCommandWithDetail("/usr/bin/virsh -v", &output);
    size_t first = output.find('.');
    if (output.empty() || first == std::string::npos) {
        return 1;
    }
    // Both dots are required, so "8.2" is refused.
    size_t second = output.find('.', first + 1);
    if (second == std::string::npos) {
        return 1;
    }
    std::string release_text = output.substr(second + 1);
    // Cuts the line end that virsh prints after the version.
    release_text = release_text.substr(0, release_text.find('\n'));
    uint64_t major = ZvUtil::StrToNum<unsigned long>(output.substr(0, first));
    uint64_t minor = ZvUtil::StrToNum<unsigned long>(output.substr(first + 1, second - first - 1));
    uint64_t release = ZvUtil::StrToNum<unsigned long>(release_text);
    // Any major from 1 on: libvirt 10 and later give 10000000 and more.
    const uint64_t max_major = (std::numeric_limits<uint64_t>::max() - 999999) / 1000000;
    // Minor and release get three decimal digits each, so they must stay below 1000: 8.2.1 becomes
    // 8002001. The bound on major keeps the sum from wrapping.
    if (major < 1 || major > max_major || minor >= 1000 || release >= 1000) {
        return 1;
    }
    *version = major * 1000000 + minor * 1000 + release;
    return 0;
}
