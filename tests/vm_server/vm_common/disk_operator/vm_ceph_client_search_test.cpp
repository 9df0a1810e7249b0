// The Ceph client-file scan over temp folders, and the connect loop against the single-node
// test cluster (one keyring refused, one good).
#include "disk_operator/vm_ceph_client_search.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/zv_ceph_cluster.h"
#include "support/zv_test_support.h"

ZV_CEPH_TEST_ENVIRONMENT();

namespace {

using zvtest::CephCluster;
using Names = std::vector<std::string>;

// Puts a one-byte file in the folder for each entry; the Find tests compare names, order and
// counts, not content. Because of mkdir -p, a later call can add files to a folder that an earlier
// call for a deeper path already created. A failed ASSERT returns from this helper alone, so the
// calling test runs on.
void Make(const zvtest::TempDir& dir, const std::string& folder, const Names& entries) {
    ASSERT_EQ(0, zvtest::RunShell("mkdir -p '" + dir.File(folder) + "'").exit_code);
    for (const std::string& e : entries) {
        ASSERT_TRUE(zvtest::WriteFile(dir.File(folder + "/" + e), "x"));
    }
}

TEST(CephClientSearch, TheFirstExistingFolderGivesTheFirstConfAndEveryKeyringInOrder) {
    zvtest::TempDir dir;
    // The entries are out of order and include near misses: .hidden.conf would sort before
    // ceph.conf if dot files counted, ceph.conf.bak merely contains the suffix, and keyring.b is a
    // keyring although it does not end in .keyring.
    Make(dir, "pve/ceph/store1",
         {"keyring.b", ".hidden.conf", "ceph.conf.bak", "ceph.conf", "a.keyring", ".x.keyring"});
    Make(dir, "pve/ceph", {"other.conf", "z.keyring"});
    Make(dir, "etc-ceph", {"ceph.conf"});
    VmCephSearchRules rules;
    // The order of this list is the priority. All three folders exist and hold a configuration, so
    // the single result below shows that the search stops at the first and merges nothing from the
    // others.
    rules.folders = {dir.File("pve/ceph/store1"), dir.File("pve/ceph"), dir.File("etc-ceph")};
    std::vector<VmCephClientFiles> found;
    std::string folder;
    ASSERT_EQ(0, VmCephClientSearch::Find(rules, &found, &folder, "Test"));
    EXPECT_EQ(dir.File("pve/ceph/store1"), folder);
    ASSERT_EQ(1u, found.size());
    EXPECT_EQ(dir.File("pve/ceph/store1/ceph.conf"), found[0].conf_path);
    EXPECT_EQ((Names{dir.File("pve/ceph/store1/a.keyring"), dir.File("pve/ceph/store1/keyring.b")}),
              found[0].keyring_paths);

    // The first candidate missing: the next one, even when a later one holds files too.
    rules.folders[0] = dir.File("pve/ceph/nothere");
    // The list still holds the first search's answer, so a size of 1 also shows that Find replaces
    // it instead of adding to it. The folder now searched contains store1, and none of the files
    // in there may turn up.
    ASSERT_EQ(0, VmCephClientSearch::Find(rules, &found, &folder, "Test"));
    ASSERT_EQ(1u, found.size());
    EXPECT_EQ(dir.File("pve/ceph/other.conf"), found[0].conf_path);
    EXPECT_EQ(Names{dir.File("pve/ceph/z.keyring")}, found[0].keyring_paths);
}

TEST(CephClientSearch, MissingFoldersAndConfigurationsAnswerTheRulesCodes) {
    zvtest::TempDir dir;
    Make(dir, "empty", {});
    Make(dir, "keyrings-only", {"ceph.client.admin.keyring"});
    Make(dir, "conf-only", {"ceph.conf"});
    // When no listed folder exists, or the list is empty, the answer is 1. In the second row "a"
    // is missing but "empty" exists, so the search ends there with 95 although conf-only, next in
    // line, would have served. The fourth row shows that a configuration without keyrings is still
    // a hit.
    struct Case {
        Names folders;
        int want;
        size_t keyrings;
    } cases[] = {
        {{dir.File("a"), dir.File("b")}, 1, 0},
        {{dir.File("a"), dir.File("empty"), dir.File("conf-only")}, 95, 0},
        {{dir.File("keyrings-only")}, 95, 0},
        {{dir.File("conf-only")}, 0, 0},
        {{}, 1, 0},
    };
    for (const Case& c : cases) {
        VmCephSearchRules rules;
        rules.folders = c.folders;
        // Starts with one stale entry, so the size check below also proves that a failing search
        // empties the list.
        std::vector<VmCephClientFiles> found = {VmCephClientFiles()};
        EXPECT_EQ(c.want, VmCephClientSearch::Find(rules, &found, nullptr, "Test")) << c.folders.size();
        EXPECT_EQ(c.want == 0 ? 1u : 0u, found.size());
        if (c.want == 0) {
            EXPECT_EQ(c.keyrings, found[0].keyring_paths.size());
        }
    }
    VmCephSearchRules other;
    other.folders = {dir.File("empty")};
    other.no_conf_code = 4931;
    // The folder alone would give 4931, but the null result list is answered first, with 4. The
    // same rules with a real list then show no_conf_code taking the place of the default 95.
    EXPECT_EQ(4, VmCephClientSearch::Find(other, nullptr, nullptr, "Test"));
    std::vector<VmCephClientFiles> found;
    EXPECT_EQ(4931, VmCephClientSearch::Find(other, &found, nullptr, "Test"));
}

TEST(CephClientSearch, EveryConfigurationGetsTheKeyringsOfItsCluster) {
    zvtest::TempDir dir;
    // west2 is a cluster of its own: its keyring is not west's.
    Make(dir, "two", {"ceph_east.conf", "ceph_west.conf", "east.keyring", "west.keyring", "west2.keyring",
                      "ceph_west.client.cinder.keyring"});
    Make(dir, "copies", {"ceph_east.conf", "ceph_west.conf", "ceph_west.conf.bak", "west.keyring"});
    Make(dir, "plain", {"ceph.conf", "other.conf", "a.keyring", "b.keyring"});
    Make(dir, "one", {"ceph_east.conf", "a.keyring", "west.keyring"});
    VmCephSearchRules rules;
    rules.every_conf = true;
    std::vector<VmCephClientFiles> found;
    rules.folders = {dir.File("two")};
    ASSERT_EQ(0, VmCephClientSearch::Find(rules, &found, nullptr, "Test"));
    ASSERT_EQ(2u, found.size());
    EXPECT_EQ(dir.File("two/ceph_east.conf"), found[0].conf_path);
    EXPECT_EQ(Names{dir.File("two/east.keyring")}, found[0].keyring_paths);
    // A keyring belongs to a cluster with or without the ceph_ prefix and with more words after a
    // dot, so both of these go to ceph_west.conf, while west2.keyring lands in neither entry.
    EXPECT_EQ((Names{dir.File("two/ceph_west.client.cinder.keyring"), dir.File("two/west.keyring")}),
              found[1].keyring_paths);
    // Chosen by the cluster's whole name: one configuration, or none.
    rules.choose_cluster = true;
    rules.unknown_cluster_code = 4931;
    // The refused names are near misses: wes is the start of west, west2 has a keyring but no
    // configuration, and ceph is just the prefix the file names share.
    struct Choice {
        const char* cluster;
        int result;
        const char* conf;
    } choices[] = {{"west", 0, "two/ceph_west.conf"}, {"east", 0, "two/ceph_east.conf"}, {"", 4, ""},
                   {"wes", 4931, ""},                  {"west2", 4931, ""},                 {"ceph", 4931, ""}};
    for (const Choice& c : choices) {
        SCOPED_TRACE(c.cluster);
        rules.cluster = c.cluster;
        EXPECT_EQ(c.result, VmCephClientSearch::Find(rules, &found, nullptr, "Test"));
        if (c.result == 0) {
            ASSERT_EQ(1u, found.size());
            EXPECT_EQ(dir.File(c.conf), found[0].conf_path);
        }
    }
    // A copy beside a configuration names no cluster of its own.
    rules.folders = {dir.File("copies")};
    // The folder holds two configurations, so the name has to decide; ceph_west.conf.bak must
    // neither be picked nor count as a second west.
    rules.cluster = "west";
    ASSERT_EQ(0, VmCephClientSearch::Find(rules, &found, nullptr, "Test"));
    ASSERT_EQ(1u, found.size());
    EXPECT_EQ(dir.File("copies/ceph_west.conf"), found[0].conf_path);
    rules.folders = {dir.File("one")};  // one configuration serves whatever the name
    // choose_cluster is still on and no file is named for this cluster, yet the lone configuration
    // is taken instead of answering 4931. It also gets both keyrings, west.keyring included,
    // although the file is ceph_east.conf.
    rules.cluster = "nowhere";
    ASSERT_EQ(0, VmCephClientSearch::Find(rules, &found, nullptr, "Test"));
    EXPECT_EQ(2u, found[0].keyring_paths.size());
    rules.choose_cluster = false;
    rules.folders = {dir.File("plain")};
    ASSERT_EQ(0, VmCephClientSearch::Find(rules, &found, nullptr, "Test"));
    ASSERT_EQ(2u, found.size());
    // Neither a.keyring nor b.keyring names one of the two configurations, so both configurations
    // get both keyrings.
    EXPECT_EQ(2u, found[0].keyring_paths.size());
    EXPECT_EQ(2u, found[1].keyring_paths.size());
    rules.folders = {dir.File("one")};  // one configuration: every keyring
    ASSERT_EQ(0, VmCephClientSearch::Find(rules, &found, nullptr, "Test"));
    ASSERT_EQ(1u, found.size());
    EXPECT_EQ(2u, found[0].keyring_paths.size());
    // rfind from position 0 is a prefix test, so the filter has to be handed the bare file name; a
    // full path would not start with west.
    rules.keyring_accept = [](const std::string& name) { return name.rfind("west", 0) == 0; };
    ASSERT_EQ(0, VmCephClientSearch::Find(rules, &found, nullptr, "Test"));
    EXPECT_EQ(Names{dir.File("one/west.keyring")}, found[0].keyring_paths);
}

TEST(CephClientSearch, ConnectTriesKeyringsInOrderAndReportsEachRefusal) {
    ZV_REQUIRE_CEPH();
    CephCluster* cluster = CephCluster::Instance();
    ZvCephController::SetLogDir(cluster->WorkDir());
    zvtest::TempDir dir;
    // A freshly generated key is well formed but unknown to the cluster, so the first attempt
    // fails at authentication and not while the keyring is parsed.
    zvtest::CommandResult key = zvtest::RunShell("ceph-authtool --gen-print-key");
    ASSERT_EQ(0, key.exit_code);
    const std::string refused = dir.File("a.keyring");
    ASSERT_TRUE(zvtest::WriteFile(refused, "[client.admin]\n\tkey = " + key.out.substr(0, key.out.find('\n')) + "\n"));
    VmCephClientFiles files;
    files.conf_path = cluster->Conf();
    files.keyring_paths = {refused, cluster->AdminKeyring()};
    std::vector<std::string> failures;
    // Collects the keyring of each failed attempt in the order tried. It captures files by
    // reference, so the configuration it compares with follows the changes made to files further
    // down.
    auto record = [&](int code, const std::string& conf, const std::string& keyring) {
        EXPECT_NE(0, code);
        EXPECT_EQ(files.conf_path, conf);
        failures.push_back(keyring);
    };
    VmCephStorageConnector connector;
    // The refused keyring comes first, so success needs a second attempt on the same connector,
    // and the one recorded failure shows that the good keyring was not reported.
    ASSERT_EQ(0, VmCephClientSearch::Connect(&connector, VmStorageConnectorParams(), "admin", {files}, record));
    EXPECT_TRUE(connector.GetInitFlag());
    EXPECT_EQ(Names{refused}, failures);
    connector.Destroy();

    // Every keyring refused: the last attempt's code, nothing held.
    failures.clear();
    // The same path twice must give two reports: attempts are counted, not distinct keyrings.
    files.keyring_paths = {refused, refused};
    VmCephStorageConnector none;
    EXPECT_NE(0, VmCephClientSearch::Connect(&none, VmStorageConnectorParams(), "admin", {files}, record));
    EXPECT_FALSE(none.GetInitFlag());
    EXPECT_EQ(2u, failures.size());

    // A configuration without keyrings: one attempt with the configuration alone; null connector
    // and no configuration: 4.
    failures.clear();
    files.keyring_paths.clear();
    files.conf_path = dir.File("missing.conf");
    EXPECT_NE(0, VmCephClientSearch::Connect(&none, VmStorageConnectorParams(), "admin", {files}, record));
    EXPECT_EQ(Names{""}, failures);
    // Both calls are turned down before any attempt is made, so there is no failure to report and
    // the callback can be null.
    EXPECT_EQ(4, VmCephClientSearch::Connect(nullptr, VmStorageConnectorParams(), "admin", {files}, nullptr));
    EXPECT_EQ(4, VmCephClientSearch::Connect(&none, VmStorageConnectorParams(), "admin", {}, nullptr));
}

}  // namespace
