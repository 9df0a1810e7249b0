/*
 * Turns a container listing into one name by a single pass over its lines: an exact match ends the
 * pass at once, while names that merely contain the key are gathered and count only if there is
 * exactly one.
 */
#include "kvm_virt_net/kvm_container_name.h"

#include <vector>

#include "kvm_virt_net/kvm_name_chars.h"

namespace {

// Docker's own rule for a container's name.
bool IsContainerName(const std::string& name) {
    // Reading name[0] relies on the caller having skipped empty lines. The first character is held
    // to a stricter rule than the rest: "a_b" passes, "_ab" does not.
    const unsigned char c = static_cast<unsigned char>(name[0]);
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    return alnum && KvmOnlyNameChars(name, "_.-");
}

}  // namespace

std::string PickContainerName(const std::string& listing, const std::string& key) {
    std::vector<std::string> containing;
    size_t start = 0;
    bool first = true;
    while (start < listing.size()) {
        // Either character ends a line, so "\r\n" yields an extra empty piece, which is skipped
        // below.
        size_t end = listing.find_first_of("\r\n", start);
        std::string name = listing.substr(start, end == std::string::npos ? std::string::npos : end - start);
        start = end == std::string::npos ? listing.size() : end + 1;
        if (name.empty()) {
            continue;
        }
        // Only the first non-empty line can be the header; a later "NAMES" is treated as a
        // container.
        if (first && name == "NAMES") {
            first = false;
            continue;
        }
        first = false;
        // A line that is no container name (peer text with other bytes) names nothing.
        if (!IsContainerName(name)) {
            continue;
        }
        if (name == key) {
            return name;
        }
        if (!key.empty() && name.find(key) != std::string::npos) {
            containing.push_back(name);
        }
    }
    // With nova_compute and nova_compute_ironic listed, key "ironic" gives the second, while
    // "nova" matches both and gives "".
    return containing.size() == 1 ? containing.front() : std::string();
}
