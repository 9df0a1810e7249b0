#ifndef TESTS_VELMORA_VELMORA_TEST_CEPH_H
#define TESTS_VELMORA_VELMORA_TEST_CEPH_H

// Bodies of the host service's RBD requests against the test cluster, each sent the cluster's
// configuration text and the restricted client's keyring.

#include <json/json.h>

#include <string>
#include <vector>

#include "support/zv_ceph_cluster.h"
#include "support/zv_test_support.h"

namespace velmoratest {

// JSON on one line, without the writer's closing newline.
inline std::string Compact(const Json::Value& v) {
    Json::FastWriter writer;
    std::string s = writer.write(v);
    return s.substr(0, s.size() - 1);
}

struct CephRequests {
    std::string conf;
    std::string keyring;
    std::string fsid;

    // The cluster's configuration text and the restricted client's keyring.
    void ReadTexts(const zvtest::CephCluster& cluster) {
        conf = zvtest::ReadFile(cluster.Conf());
        keyring = zvtest::ReadFile(cluster.Keyring());
    }
    Json::Value Access() const { return Access(fsid); }
    Json::Value Access(const std::string& fsid_value, const std::string& user = "test") const {
        Json::Value v(Json::objectValue);
        v["ceph_username"] = user;
        v["ceph_config"] = conf;
        v["ceph_keyring"] = keyring;
        v["ceph_fsid"] = fsid_value;
        return v;
    }
    // One snapshot over these images of the test pool.
    std::string SnapBody(const std::string& snap, const std::vector<std::string>& images) const {
        Json::Value root(Json::objectValue);
        root["snapshot_name"] = snap;
        root["obj_list"] = Json::Value(Json::arrayValue);
        for (const std::string& image : images) {
            Json::Value item(Json::objectValue);
            item["pool_name"] = zvtest::CephCluster::Pool();
            item["obj_name"] = image;
            item["ceph_conn_info"] = Access();
            root["obj_list"].append(item);
        }
        return Compact(root) + std::string(1, '\0');
    }
    std::string ImageBody(const std::string& disk_path) const { return ImageBody(disk_path, Access()); }
    std::string ImageBody(const std::string& disk_path, const Json::Value& access) const {
        Json::Value root(Json::objectValue);
        root["disk_path"] = disk_path;
        root["ceph_conn_info"] = access;
        return Compact(root) + std::string(1, '\0');
    }
};

}  // namespace velmoratest

#endif
