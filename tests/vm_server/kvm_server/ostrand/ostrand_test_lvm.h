#ifndef TESTS_OSTRAND_OSTRAND_TEST_LVM_H
#define TESTS_OSTRAND_OSTRAND_TEST_LVM_H

// The disk service over the recording LVM stand-in, for the platforms whose disks are logical
// volumes, and the check they share: a close gives back only the activations its open made.

#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "ostrand_test_daemon.h"
#include "ostrand_test_opens.h"
#include "support/zv_lvm_standin.h"

namespace ostrandtest {

class LvmDaemonTest : public ::testing::Test {
protected:
    using Volume = zvtest::LvmStandin::Volume;

    // An open of a chain of volumes; `active_before` are the names of the volumes the host had
    // active, `chain` those the open uses (empty: the open fails).
    struct LvCase {
        const char* what;
        OpenRecord open;
        std::set<std::string> active_before;
        std::set<std::string> chain;
    };

    void TearDown() override { daemon_.reset(); }

    // A daemon (again) in a fresh sandbox over the stand-in with these volumes, the active ones'
    // nodes there before it starts; the runs of its start are cleared.
    void StartDaemon(const std::vector<Volume>& volumes) {
        daemon_.reset();
        ASSERT_TRUE(lvm_.SetState(volumes));
        daemon_ = std::make_unique<Daemon>();
        lvm_.Bind(&daemon_->box, zvtest::LvmStandin::InDev(volumes), volumes);
        ASSERT_TRUE(daemon_->Start()) << daemon_->Err();
        lvm_.ClearCalls();
    }

    // For each case, the host has only its volumes active before, and the open's chain is
    // active while it is open; after the close, or after an open that failed below the
    // volume, the active volumes are those of before, each with its node, and what the open
    // activated is deactivated, its node gone. Nodes in /dev can only be put there before a
    // start, so those cases take a fresh daemon; the others are served by the running one.
    void ExpectOnlyTheOpensOwnActivationsAreGivenBack(const std::vector<Volume>& volumes,
                                                      const std::vector<LvCase>& cases) {
        std::map<std::string, std::string> group;
        for (const Volume& v : volumes) {
            group.emplace(v.name, v.vg + "/" + v.name);
        }
        for (const LvCase& k : cases) {
            SCOPED_TRACE(k.what);
            std::vector<Volume> host = volumes;
            std::set<std::string> before;
            for (Volume& v : host) {
                v.active = k.active_before.count(v.name) != 0;
                if (v.active) {
                    before.insert(group[v.name]);
                }
            }
            if (daemon_ == nullptr || zvtest::LvmStandin::InDev(host)) {
                ASSERT_NO_FATAL_FAILURE(StartDaemon(host));
            } else {
                ASSERT_TRUE(lvm_.SetState(host));
                ASSERT_NO_FATAL_FAILURE(zvtest::LvmStandin::LinkNodes(host));
            }
            Client c;
            ASSERT_TRUE(c.Connect(daemon_->port));
            Ack open = c.Call(1, k.open.Body());
            ASSERT_TRUE(open.ok);
            if (k.chain.empty()) {
                EXPECT_NE(0, open.header.result);
                EXPECT_EQ(3668, Result(c.Call(4))) << "nothing stays open";
            } else {
                ASSERT_EQ(0, open.header.result) << daemon_->Log();
                std::set<std::string> in_use = before;
                for (const std::string& lv : k.chain) {
                    in_use.insert(group[lv]);
                }
                EXPECT_EQ(in_use, lvm_.Active());
                EXPECT_EQ(0, Result(c.Call(3)));
            }
            EXPECT_EQ(before, lvm_.Active());
            for (const Volume& v : host) {
                const bool there = access(zvtest::LvmStandin::NodeSeen(daemon_->box, v).c_str(), F_OK) == 0;
                EXPECT_EQ(v.active, there) << v.name << (v.active ? ": its node went" : ": its node stayed");
            }
        }
    }

    zvtest::LvmStandin lvm_;
    std::unique_ptr<Daemon> daemon_;
};

}  // namespace ostrandtest

#endif
