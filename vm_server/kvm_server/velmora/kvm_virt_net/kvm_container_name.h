#ifndef KVM_VIRT_NET_KVM_CONTAINER_NAME_H
#define KVM_VIRT_NET_KVM_CONTAINER_NAME_H

#include <string>

// The container a key names in a `docker ps --format "table {{.Names}}"` listing (one name a
// line under the "NAMES" header): the one named exactly by the key, else the only one whose name
// contains it; "" when none does, or several do and none is exact (nova_compute beside
// nova_compute_ironic). A line that is not a container name by Docker's rule counts for none.
std::string PickContainerName(const std::string& listing, const std::string& key);

#endif
