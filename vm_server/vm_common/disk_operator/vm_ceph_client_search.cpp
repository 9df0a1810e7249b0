/*
 * Finds the Ceph client files in a host folder and tries them until one pair connects. Find picks
 * the first existing candidate folder, sorts its entry names into configurations and keyrings by
 * substring, and can narrow them to one cluster by file name. Connect then walks that result in
 * order and stops at the first success. The two share no state: the list of VmCephClientFiles
 * carries everything from one to the other, and its order is the order of the attempts.
 */
#include "disk_operator/vm_ceph_client_search.h"

#include <algorithm>

#include "disk_operator/vm_disk_log_text.h"
#include "zv_common/zv_file.h"
#include "zv_common/zv_log.h"

namespace {

// This is a plain substring test, so with the filter "conf" a name such as "ceph.conf.bak" counts
// as a configuration too.
bool Holds(const std::string& name, const std::string& part) { return name.find(part) != std::string::npos; }

// "<x>_<cluster>.conf" names <cluster>; a name without "_", or not ending in ".conf" (a copy
// such as "ceph_a.conf.bak"), none.
std::string ClusterName(const std::string& conf_name) {
    // The last underscore counts, so "ceph_east_1.conf" names the cluster "1", not "east_1".
    size_t underscore = conf_name.rfind('_');
    const std::string suffix = ".conf";
    if (underscore == std::string::npos || conf_name.size() < suffix.size() ||
        conf_name.compare(conf_name.size() - suffix.size(), suffix.size(), suffix) != 0 ||
        underscore + 1 > conf_name.size() - suffix.size()) {
        return std::string();
    }
    // For "ceph_c1.conf" the size is 12 and the underscore is at 4, so this takes 12 - 5 - 4 - 1 =
    // 2 characters from position 5, which is "c1".
    return conf_name.substr(underscore + 1, conf_name.size() - suffix.size() - underscore - 1);
}

bool WordEnd(char c) { return c == '.' || c == '_' || c == '-'; }

// The cluster's name as a whole word of the keyring's name.
bool NamesCluster(const std::string& keyring, const std::string& cluster) {
    // A hit inside a longer word must not end the search. With "c1" in "ceph_c10_c1.keyring" the
    // hit at 5 is followed by "0" and fails, and the next one at 9 stands between "_" and "." and
    // matches.
    for (size_t at = keyring.find(cluster); at != std::string::npos; at = keyring.find(cluster, at + 1)) {
        const size_t end = at + cluster.size();
        if ((at == 0 || WordEnd(keyring[at - 1])) && (end == keyring.size() || WordEnd(keyring[end]))) {
            return true;
        }
    }
    return false;
}

}  // namespace

std::vector<std::string> VmCephClientSearch::Entries(const std::string& folder) {
    std::vector<std::string> names;
    // An unreadable folder looks the same as an empty one to the caller, so Find answers it with
    // no_conf_code.
    if (!ZvFile::ScanDir(folder, &names)) {
        return std::vector<std::string>();
    }
    names.erase(std::remove_if(names.begin(), names.end(),
                               [](const std::string& n) { return n.empty() || n[0] == '.'; }),
                names.end());
    // The order a directory scan yields is not dependable. Sorting makes "the first configuration"
    // and the order of keyring attempts the same on each run.
    std::sort(names.begin(), names.end());
    return names;
}

int VmCephClientSearch::Find(const VmCephSearchRules& rules, std::vector<VmCephClientFiles>* found,
                             std::string* folder, const char* function) {
    if (found == nullptr) {
        return 4;
    }
    // Cleared before the search, so after a later failure the caller holds an empty list and not
    // an earlier result.
    found->clear();
    std::string dir;
    bool exists = false;
    for (const std::string& candidate : rules.folders) {
        // FileExist answers 0 for a path that exists. The loop stops there, so missing lines are
        // written just for the candidates ahead of the chosen one.
        if (!candidate.empty() && ZvFile::FileExist(candidate) == 0) {
            dir = candidate;
            exists = true;
            break;
        }
        if (rules.missing_level > 0 && rules.missing_text != nullptr) {
            zv_log::Line(rules.missing_level, rules.missing_code, rules.log_source, __LINE__, function,
                         rules.missing_text, candidate);
        }
    }
    if (!exists) {
        return rules.no_folder_code;
    }
    // Set before the entries are read, so the caller learns the folder even when it turns out to
    // hold no configuration.
    if (folder != nullptr) {
        *folder = dir;
    }
    const std::vector<std::string> names = Entries(dir);
    std::vector<std::string> confs;
    std::vector<std::string> keyrings;
    for (const std::string& name : names) {
        // The two tests are independent, so a name holding both filters lands in both lists.
        if (Holds(name, rules.conf_filter)) {
            confs.push_back(name);
        }
        if (Holds(name, rules.keyring_filter) && (!rules.keyring_accept || rules.keyring_accept(name))) {
            keyrings.push_back(name);
        }
    }
    if (confs.empty()) {
        if (rules.no_conf_text != nullptr) {
            zv_log::Line(ZV_LOG_ERROR, rules.no_conf_code, rules.log_source, __LINE__, function, rules.no_conf_text);
        }
        return rules.no_conf_code;
    }
    if (!rules.every_conf) {
        confs.resize(1);
    }
    // Counted after the cut to one above. Names start to matter when several configurations
    // compete; a single one takes every keyring whatever it is called.
    const bool named = rules.every_conf && confs.size() > 1;
    if (named && rules.choose_cluster) {
        if (rules.cluster.empty()) {
            zv_log::Line(ZV_LOG_ERROR, 4, rules.log_source, __LINE__, function,
                         "the request names no ceph cluster, configurations: %s", std::to_string(confs.size()));
            return 4;
        }
        std::vector<std::string> chosen;
        for (const std::string& conf : confs) {
            // Several files may name the same cluster, such as "a_c1.conf" and "b_c1.conf", and
            // all of them are kept.
            if (ClusterName(conf) == rules.cluster) {
                chosen.push_back(conf);
            }
        }
        if (chosen.empty()) {
            zv_log::Line(ZV_LOG_ERROR, rules.unknown_cluster_code, rules.log_source, __LINE__, function,
                         "no ceph conf of the cluster, cluster: %s", rules.cluster);
            return rules.unknown_cluster_code;
        }
        // The flag named keeps its value although one configuration may be left, so keyrings are
        // still matched to the chosen cluster below.
        confs = chosen;
    }
    for (const std::string& conf : confs) {
        VmCephClientFiles files;
        files.conf_path = dir + "/" + conf;
        const std::string cluster = named ? ClusterName(conf) : std::string();
        for (const std::string& keyring : keyrings) {
            // A configuration without a cluster name gets every keyring. One with a name and no
            // matching keyring is still added with an empty list, which Connect handles.
            if (cluster.empty() || NamesCluster(keyring, cluster)) {
                files.keyring_paths.push_back(dir + "/" + keyring);
            }
        }
        found->push_back(files);
    }
    return 0;
}

int VmCephClientSearch::Connect(VmCephStorageConnector* connector, const VmStorageConnectorParams& params,
                                const std::string& user, const std::vector<VmCephClientFiles>& files,
                                const FailedAttempt& on_failure) {
    if (connector == nullptr || files.empty()) {
        return 4;
    }
    int ret = 4;
    for (const VmCephClientFiles& one : files) {
        // The one-element list makes the inner loop run once for a configuration without keyrings,
        // so each configuration gets at least one attempt.
        const std::vector<std::string> keyrings =
            one.keyring_paths.empty() ? std::vector<std::string>{std::string()} : one.keyring_paths;
        for (const std::string& keyring : keyrings) {
            // The same connector is used for each attempt, and the first success returns at once
            // so that no later pair touches the connection.
            ret = connector->Init(params, user, keyring, one.conf_path);
            if (ret == 0) {
                return 0;
            }
            if (on_failure) {
                on_failure(ret, one.conf_path, keyring);
            }
        }
    }
    // This is the code of the last pair only; those of earlier pairs are seen through on_failure
    // alone.
    return ret;
}
