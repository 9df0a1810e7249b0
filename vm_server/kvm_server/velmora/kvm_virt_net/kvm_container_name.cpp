#include "kvm_virt_net/kvm_container_name.h"

#include <vector>

std::string PickContainerName(const std::string& listing, const std::string& key) {
    std::vector<std::string> containing;
    size_t start = 0;
    bool first = true;
    while (start < listing.size()) {
        size_t end = listing.find_first_of("\r\n", start);
        std::string name = listing.substr(start, end == std::string::npos ? std::string::npos : end - start);
        start = end == std::string::npos ? listing.size() : end + 1;
        if (name.empty()) {
            continue;
        }
        if (first && name == "NAMES") {
            first = false;
            continue;
        }
        first = false;
        if (name == key) {
            return name;
        }
        if (!key.empty() && name.find(key) != std::string::npos) {
            containing.push_back(name);
        }
    }
    return containing.size() == 1 ? containing.front() : std::string();
}
