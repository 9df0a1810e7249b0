#ifndef DISK_OPERATOR_VM_CEPH_CLIENT_SEARCH_H
#define DISK_OPERATOR_VM_CEPH_CLIENT_SEARCH_H

#include <functional>
#include <string>
#include <vector>

#include "disk_operator/vm_ceph_storage_connector.h"

// One Ceph client configuration and the keyrings to try with it, in order.
struct VmCephClientFiles {
    std::string conf_path;
    std::vector<std::string> keyring_paths;
};

// How a driver looks for the Ceph client files that the host already keeps.
struct VmCephSearchRules {
    // Candidate folders: the first that exists (any kind of entry) is read, the others never.
    std::vector<std::string> folders;
    // Entry names holding conf_filter are configurations, those holding keyring_filter keyrings.
    std::string conf_filter = "conf";
    std::string keyring_filter = "keyring";
    // false: the first configuration only, with every keyring. true: every configuration, each
    // with the keyrings that name its cluster as a whole word (between ".", "_", "-" or the
    // ends of the name: "c1" is not in "ceph_c10.keyring"); with several configurations the
    // name of "<x>_<cluster>.conf" is <cluster>, otherwise (or with one configuration) it is
    // empty and every keyring belongs to it.
    bool every_conf = false;
    // With every_conf and several configurations, only the one whose cluster name is exactly
    // `cluster` is taken, so that an image is never opened in another cluster that merely
    // accepts the connection: unknown_cluster_code when none is, 4 when `cluster` is empty.
    bool choose_cluster = false;
    std::string cluster;
    int unknown_cluster_code = 1;
    // Further keyring test (for instance a storage's own prefix); null accepts every keyring.
    std::function<bool(const std::string& name)> keyring_accept;
    // Codes and lines: each missing candidate is logged at missing_level (0: not logged) with
    // missing_code and missing_text ("%s" = the folder); none found answers no_folder_code; a
    // folder without configuration answers no_conf_code, logged at ERROR with no_conf_text.
    int missing_level = 3;
    int missing_code = 1;
    const char* missing_text = "the path of config path does not exist, path: %s";
    int no_folder_code = 1;
    int no_conf_code = 95;
    const char* no_conf_text = "the ceph.conf does not exist";
    const char* log_source = "";
};

// The in-process scan of a host's Ceph configuration folders and the connect loop over what it
// finds. Nothing here reads a file's content or runs a tool; no keyring reaches a log line from
// here (callers log paths only).
class VmCephClientSearch {
public:
    // Entry names of the folder, names starting with "." left out, in ascending byte order; an
    // unreadable folder gives none.
    static std::vector<std::string> Entries(const std::string& folder);

    // The client files of the first existing candidate, by the rules. 0 with *found filled (one
    // entry per configuration, keyring lists possibly empty) and *folder the folder read, or the
    // rules' codes; 4 for a null out. *found is cleared first.
    static int Find(const VmCephSearchRules& rules, std::vector<VmCephClientFiles>* found, std::string* folder,
                    const char* function);

    // Connects the connector with the first pair that works: each configuration in order with
    // each of its keyrings in order, one attempt with an empty keyring path for a configuration
    // that has none. on_failure (may be null) is told each failed attempt and logs it as the
    // driver wants. 0 once connected; 4 for a null connector or no configuration; else the
    // code of the last attempt (the connector then holds nothing).
    using FailedAttempt = std::function<void(int code, const std::string& conf, const std::string& keyring)>;
    static int Connect(VmCephStorageConnector* connector, const VmStorageConnectorParams& params,
                       const std::string& user, const std::vector<VmCephClientFiles>& files,
                       const FailedAttempt& on_failure);
};

// The Ceph client a driver reads its RBD images through: the id it connects as (the host's
// admin keyrings are for "admin") and the connection it holds while an image is open.
struct VmCephClient {
    std::string user = "admin";
    VmCephStorageConnector connector;

    // Connect with the first pair of files that works.
    int Connect(const VmStorageConnectorParams& params, const std::vector<VmCephClientFiles>& files,
                const VmCephClientSearch::FailedAttempt& on_failure) {
        return VmCephClientSearch::Connect(&connector, params, user, files, on_failure);
    }
};

#endif
