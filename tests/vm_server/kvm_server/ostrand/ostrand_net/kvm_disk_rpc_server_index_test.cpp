// Index items (requests 44 to 47) and zero-flagged cluster data (49) through the running
// daemon, over qemu-made chains, with qemu's map and qemu's raw image as oracles; and the
// handlers in process over a driver whose answers break the rules.

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include "../ostrand_test_daemon.h"
#include "ostrand_net/kvm_disk_rpc_server.h"
#include "in_process_server.h"
#include "zv_common/zv_network.h"
#include "zv_common/zv_util.h"
#include "vm_server/vm_common/disk_operator/index_item_images.h"
#include "vm_server/vm_common/disk_operator/stub_disk_driver.h"

namespace {

using indextest::K;
using ostrandtest::Client;
using ostrandtest::Daemon;
using ostrandtest::OpenRecord;
using rpctest::Ack;
using ostrandtest::U32;
using ostrandtest::U64;

// Body of requests 45 and 49: count, size, the list.
std::string ListBody(uint32_t cluster_size, const std::vector<uint64_t>& clusters) {
    std::string b = U32(static_cast<uint32_t>(clusters.size())) + U32(cluster_size);
    for (uint64_t k : clusters) {
        b += U64(k);
    }
    return b;
}

// Body of request 47: the diff identity's field, then the list record.
std::string DiffListBody(const std::string& diff, uint32_t cluster_size, const std::vector<uint64_t>& clusters) {
    return rpctest::Field(diff, 1024) + ListBody(cluster_size, clusters);
}

std::string OneBody(uint32_t cluster_size, uint64_t cluster) { return U32(cluster_size) + U32(0) + U64(cluster); }

std::string OneDiffBody(const std::string& diff, uint32_t cluster_size, uint64_t cluster) {
    return rpctest::Field(diff, 1024) + OneBody(cluster_size, cluster);
}

std::vector<uint64_t> AllClusters(uint64_t size, uint64_t r) {
    std::vector<uint64_t> all((size + r - 1) / r);
    for (uint64_t k = 0; k < all.size(); ++k) {
        all[k] = k;
    }
    return all;
}

// The items of answer 45, its layout checked.
std::vector<uint8_t> ParseItems(const Ack& a, size_t count) {
    std::vector<uint8_t> items;
    EXPECT_TRUE(a.ok);
    EXPECT_EQ(2, a.header.type);
    EXPECT_EQ(45, a.header.opcode);
    EXPECT_EQ(0, a.header.result);
    EXPECT_EQ(count + 8, a.header.body_len);
    if (!a.ok || a.header.result != 0 || a.body.size() != count + 8) {
        return items;
    }
    EXPECT_EQ(count, zv_wire::GetU64(a.body.data()));
    items.assign(a.body.begin() + 8, a.body.end());
    return items;
}

// The item of answer 44 or 46.
int ParseOne(const Ack& a, int opcode) {
    EXPECT_TRUE(a.ok);
    EXPECT_EQ(opcode, a.header.opcode);
    EXPECT_EQ(0, a.header.result);
    if (!a.ok || a.header.result != 0 || a.body.size() != 8) {
        ADD_FAILURE() << "answer of " << a.body.size() << " bytes, result " << a.header.result;
        return -1;
    }
    EXPECT_EQ(std::string(7, '\0'), a.body.substr(1));
    return static_cast<uint8_t>(a.body[0]);
}

struct Record {
    uint64_t cluster = 0;
    uint32_t flags = 0;
    uint32_t data_len = 0;
    std::string data;
};

// The records of answer 49, its layout checked.
std::vector<Record> ParseRecords(const Ack& a, size_t count) {
    std::vector<Record> out;
    EXPECT_TRUE(a.ok);
    EXPECT_EQ(49, a.header.opcode);
    EXPECT_EQ(0, a.header.result);
    if (!a.ok || a.header.result != 0 || a.body.size() < 8) {
        return out;
    }
    EXPECT_EQ(a.body.size(), a.header.body_len);
    EXPECT_EQ(count, zv_wire::GetU32(a.body.data()));
    EXPECT_EQ(a.body.size() - 8, zv_wire::GetU32(a.body.data() + 4));
    size_t at = 8;
    while (at + 16 <= a.body.size()) {
        Record r;
        r.cluster = zv_wire::GetU64(a.body.data() + at);
        r.flags = zv_wire::GetU32(a.body.data() + at + 8);
        r.data_len = zv_wire::GetU32(a.body.data() + at + 12);
        at += 16;
        if ((r.flags & 1) == 0) {
            if (at + r.data_len > a.body.size()) {
                ADD_FAILURE() << "record past the end of the answer";
                return out;
            }
            r.data = a.body.substr(at, r.data_len);
            at += r.data_len;
        }
        out.push_back(r);
    }
    EXPECT_EQ(at, a.body.size()) << "nothing follows the last record";
    return out;
}

class IndexRequests : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        daemon_ = new Daemon();
        images_ = new zvtest::TempDir();
        chains_ = new std::vector<indextest::Chain>();
        error_ = new std::string(indextest::MakeChains(images_->Path(), chains_));
        if (error_->empty() && !daemon_->Start()) {
            *error_ = "daemon did not start: " + daemon_->Err();
        }
    }
    static void TearDownTestSuite() {
        delete daemon_;
        delete chains_;
        delete error_;
        delete images_;
    }
    void SetUp() override { ASSERT_EQ(*error_, ""); }

    static const indextest::Chain& Find(const std::string& name) {
        for (const indextest::Chain& c : *chains_) {
            if (c.name == name) {
                return c;
            }
        }
        return chains_->front();
    }

    static void Connect(Client* c) { ASSERT_TRUE(c->Connect(daemon_->port)); }

    static void Open(Client* c, const std::string& image, int opcode = 1) {
        OpenRecord r;
        r.disk_identity = image;
        r.open_flag = opcode;
        ExpectAck(c->Call(static_cast<uint32_t>(opcode), r.Body()), opcode, 0);
    }

    static void ExpectAck(const Ack& a, int opcode, int result) {
        ASSERT_TRUE(a.ok);
        EXPECT_EQ(2, a.header.type);
        EXPECT_EQ(opcode, a.header.opcode);
        EXPECT_EQ(result, a.header.result);
        EXPECT_EQ(0u, a.header.body_len);
    }

    static std::string Raw(const indextest::Chain& c) {
        return disktest::RawOf(c.top, images_->File(c.name + ".raw"));
    }

    static Daemon* daemon_;
    static zvtest::TempDir* images_;
    static std::vector<indextest::Chain>* chains_;
    static std::string* error_;
};

Daemon* IndexRequests::daemon_ = nullptr;
zvtest::TempDir* IndexRequests::images_ = nullptr;
std::vector<indextest::Chain>* IndexRequests::chains_ = nullptr;
std::string* IndexRequests::error_ = nullptr;

const uint64_t kSizes[] = {4 * K, 16 * K, 64 * K, 256 * K, 1024 * K};

TEST_F(IndexRequests, ItemsOfEveryClusterAgreeWithQemusMap) {
    for (const char* name : {"top64", "top4", "top256"}) {
        const indextest::Chain& chain = Find(name);
        SCOPED_TRACE(name);
        const std::vector<disktest::MapEntry> map = disktest::Map(chain.top);
        Client c;
        Connect(&c);
        Open(&c, chain.top);
        for (uint64_t r : kSizes) {
            SCOPED_TRACE(r);
            const std::vector<uint8_t> expected = indextest::ExpectedItems(map, chain.size, r, chain.native);
            const std::vector<uint64_t> all = AllClusters(chain.size, r);
            EXPECT_EQ(ParseItems(c.Call(45, ListBody(static_cast<uint32_t>(r), all)), all.size()), expected);
            // The single form answers what the list does, for a spread of clusters.
            for (uint64_t k = 0; k < all.size(); k += all.size() > 64 ? 7 : 1) {
                EXPECT_EQ(ParseOne(c.Call(44, OneBody(static_cast<uint32_t>(r), k)), 44), expected[k]) << k;
            }
        }
        ExpectAck(c.Call(3), 3, 0);
    }
}

// Every cluster's record: flagged and without bytes exactly when it reads as zeros, else its
// bytes as qemu reads them; clusters that hold written zeros are used but travel flagged.
TEST_F(IndexRequests, ZeroFlaggedReadsCarryOnlyTheClustersWithData) {
    for (const char* name : {"top64", "top4", "top256"}) {
        const indextest::Chain& chain = Find(name);
        SCOPED_TRACE(name);
        const std::string raw = Raw(chain);
        ASSERT_EQ(raw.size(), chain.size);
        const std::vector<disktest::MapEntry> map = disktest::Map(chain.top);
        Client c;
        Connect(&c);
        Open(&c, chain.top);
        for (uint64_t r : {4 * K, 64 * K, 256 * K}) {
            SCOPED_TRACE(r);
            const std::vector<uint64_t> all = AllClusters(chain.size, r);
            const std::vector<uint8_t> items = indextest::ExpectedItems(map, chain.size, r, chain.native);
            Ack a = c.Call(49, ListBody(static_cast<uint32_t>(r), all));
            std::vector<Record> records = ParseRecords(a, all.size());
            ASSERT_EQ(records.size(), all.size());
            uint64_t data_clusters = 0;
            bool used_but_zero = false;
            for (uint64_t k = 0; k < all.size(); ++k) {
                const Record& rec = records[k];
                const std::string bytes = indextest::ClusterBytes(raw, k, r);
                const bool zero = indextest::AllZero(bytes, 0, r);
                EXPECT_EQ(rec.cluster, k);
                EXPECT_EQ(rec.data_len, r);
                EXPECT_EQ(rec.flags, zero ? 1u : 0u) << k;
                if (!zero) {
                    ++data_clusters;
                    EXPECT_TRUE(rec.data == bytes) << "cluster " << k;
                    EXPECT_EQ(items[k], 0x01) << "data in a cluster that is not used: " << k;
                }
                used_but_zero |= zero && items[k] == 0x01;
            }
            EXPECT_EQ(a.header.body_len + 24, 16 * all.size() + 32 + data_clusters * r);
            if (r <= 64 * K) {
                EXPECT_TRUE(used_but_zero) << "allocated zeros are in the fixture";
            }
        }
        ExpectAck(c.Call(3), 3, 0);
    }
    // Four clusters of which three read as zeros: one cluster's bytes on the wire.
    const indextest::Chain& top64 = Find("top64");
    Client c;
    Connect(&c);
    Open(&c, top64.top);
    // A list longer than one read batch at 1 MiB keeps its order and every record.
    const std::string raw = Raw(top64);
    std::vector<uint64_t> list;
    for (uint64_t i = 0; i < 34; ++i) {
        list.push_back((i * 2) % 3);
    }
    std::vector<Record> long_list = ParseRecords(c.Call(49, ListBody(1024 * K, list)), list.size());
    ASSERT_EQ(long_list.size(), list.size());
    for (size_t i = 0; i < list.size(); ++i) {
        const std::string bytes = indextest::ClusterBytes(raw, list[i], 1024 * K);
        EXPECT_EQ(long_list[i].cluster, list[i]);
        EXPECT_EQ(long_list[i].flags, indextest::AllZero(bytes, 0, bytes.size()) ? 1u : 0u) << i;
        if (long_list[i].flags == 0) {
            EXPECT_TRUE(long_list[i].data == bytes) << i;
        }
    }
    Ack a = c.Call(49, ListBody(65536, {0, 1, 2, 3}));  // zeros, nothing, written zeros, nothing
    ASSERT_TRUE(a.ok);
    Ack b = c.Call(49, ListBody(65536, {0, 1, 7, 3}));  // cluster 7 holds data
    ASSERT_TRUE(b.ok);
    EXPECT_EQ(a.header.body_len + 24, 16u * 4 + 32);
    EXPECT_EQ(b.header.body_len + 24, 16u * 4 + 32 + 65536);
    std::vector<Record> rb = ParseRecords(b, 4);
    ASSERT_EQ(rb.size(), 4u);
    EXPECT_EQ(rb[2].cluster, 7u);
    EXPECT_EQ(rb[2].flags, 0u);
    EXPECT_EQ(rb[1].flags, 1u);
    ExpectAck(c.Call(3), 3, 0);
}

TEST_F(IndexRequests, BodiesSizesAndStatesAreRefusedUnderTheirOpcodes) {
    const indextest::Chain& top64 = Find("top64");
    Client c;
    Connect(&c);
    // No disk open: the open test, or the silent body test where it comes first.
    ExpectAck(c.Call(44, OneBody(65536, 0)), 44, 3668);
    ExpectAck(c.Call(45, ListBody(65536, {0})), 8, 3668);
    ExpectAck(c.Call(46, OneDiffBody("x", 65536, 0)), 46, 3668);
    ExpectAck(c.Call(47, DiffListBody("x", 65536, {0})), 8, 3668);
    ExpectAck(c.Call(49, ListBody(65536, {0})), 49, 3668);
    for (uint32_t code : {46u, 47u, 45u, 49u}) {
        ASSERT_TRUE(c.Send(code, ""));
    }
    EXPECT_TRUE(c.peer.SilentFor(200));

    Open(&c, top64.top);
    // Short bodies and lists shorter than their count: no answer at all.
    ASSERT_TRUE(c.Send(44, ""));
    ASSERT_TRUE(c.Send(44, OneBody(65536, 0).substr(0, 15)));
    ASSERT_TRUE(c.Send(45, ListBody(65536, {0, 1, 2}).substr(0, 8 + 16)));
    ASSERT_TRUE(c.Send(46, OneDiffBody("x", 65536, 0).substr(0, 1039)));
    ASSERT_TRUE(c.Send(47, DiffListBody("x", 65536, {0, 1}).substr(0, 1032 + 8)));
    ASSERT_TRUE(c.Send(49, ListBody(65536, {0, 1}).substr(0, 15)));
    EXPECT_TRUE(c.peer.SilentFor(200));
    // The driver's refusals: sizes that do not divide, size 0, an empty list.
    ExpectAck(c.Call(44, OneBody(96 * K, 0)), 44, 4368);
    ExpectAck(c.Call(45, ListBody(96 * K, {0})), 8, 4368);
    // Logged with the code; a diff identity from the request stays on its line.
    ExpectAck(c.Call(47, DiffListBody("odd\nline", 96 * K, {0})), 8, 4368);
    EXPECT_TRUE(rpctest::WaitFor(
        [] { return daemon_->Log().find("diff_disk_identity: odd\\x0aline") != std::string::npos; }, 5000))
        << daemon_->Log();
    EXPECT_NE(daemon_->Log().find("4368#"), std::string::npos);
    EXPECT_NE(daemon_->Log().find("request cluster size can't to devide, cluster_request: 98304, "
                                  "cluster_oringial: 65536"),
              std::string::npos);
    ExpectAck(c.Call(44, OneBody(0, 0)), 44, 4);
    ExpectAck(c.Call(45, ListBody(0, {0})), 8, 4);
    ExpectAck(c.Call(45, ListBody(65536, {})), 8, 4);
    ExpectAck(c.Call(49, ListBody(0, {0})), 49, 4);
    ExpectAck(c.Call(49, ListBody(65536, {})), 49, 4);
    // The diff forms with no diff identity.
    ExpectAck(c.Call(46, OneDiffBody("", 65536, 0)), 46, 4);
    ExpectAck(c.Call(47, DiffListBody("", 65536, {0})), 8, 4);
    // A diff identity of 1024 bytes without a NUL is read as 1024 bytes and the size and count
    // after it still count: an identity no layer has, so the cluster changed.
    EXPECT_EQ(ParseItems(c.Call(47, DiffListBody(std::string(1024, 'a'), 65536, {7})), 1),
              std::vector<uint8_t>({0x01}));
    // A cluster past the end is answered as the layers answer it: nothing there.
    EXPECT_EQ(ParseOne(c.Call(44, OneBody(65536, 1u << 30)), 44), 0);
    // Still serving.
    EXPECT_EQ(ParseItems(c.Call(45, ListBody(65536, {7, 0})), 2), std::vector<uint8_t>({0x01, 0x02}));
    ExpectAck(c.Call(3), 3, 0);

    // A disk opened for recovery has no items: the driver refuses, the diff forms say why.
    const std::string target = images_->File("target.qcow2");
    ASSERT_EQ(disktest::Tool({"qemu-img", "create", "-q", "-f", "qcow2", target, "1M"}), "");
    Open(&c, target, 2);
    ExpectAck(c.Call(45, ListBody(65536, {0})), 8, 4);
    ExpectAck(c.Call(44, OneBody(65536, 0)), 44, 4);
    ExpectAck(c.Call(46, OneDiffBody("x", 65536, 0)), 46, 3673);
    ExpectAck(c.Call(47, DiffListBody("x", 65536, {0})), 8, 3673);
    ExpectAck(c.Call(3), 3, 0);
}

// Requests 47 and 46 against the base under each top; 47 answers under 45.
TEST_F(IndexRequests, ChangedItemsAgainstTheBaseAgreeWithQemusMap) {
    for (const char* name : {"top64", "top4", "top256"}) {
        const indextest::Chain& chain = Find(name);
        SCOPED_TRACE(name);
        const std::vector<disktest::MapEntry> map = disktest::Map(chain.top);
        Client c;
        Connect(&c);
        Open(&c, chain.top);
        for (uint64_t r : kSizes) {
            SCOPED_TRACE(r);
            const std::vector<uint8_t> expected = indextest::ExpectedItems(map, chain.size, r, chain.native, 1);
            const std::vector<uint64_t> all = AllClusters(chain.size, r);
            EXPECT_EQ(ParseItems(c.Call(47, DiffListBody(chain.diff_identity, static_cast<uint32_t>(r), all)),
                                 all.size()),
                      expected);
            for (uint64_t k = 0; k < all.size(); k += all.size() > 64 ? 7 : 1) {
                EXPECT_EQ(ParseOne(c.Call(46, OneDiffBody(chain.diff_identity, static_cast<uint32_t>(r), k)), 46),
                          expected[k])
                    << k;
            }
        }
        // Against an identity no layer has, the whole chain changed: what holds no data now
        // reads as zeros.
        std::vector<uint8_t> whole = indextest::ExpectedItems(map, chain.size, 64 * K, chain.native);
        for (uint8_t& item : whole) {
            item = item == 0x01 ? 0x01 : 0x02;
        }
        EXPECT_EQ(ParseItems(c.Call(47, DiffListBody("no-such-image", 65536, AllClusters(chain.size, 64 * K))),
                             whole.size()),
                  whole);
        ExpectAck(c.Call(3), 3, 0);
    }
}

// ---- in process, over a driver that answers wrongly ----

// A driver whose batch answers are scripted: fewer items than asked, or none.
class MisbehavingDriver : public StubDiskDriver {
public:
    MisbehavingDriver() {
        native_cluster_size = 65536;
        open_state = VM_DISK_OPEN_BACKUP;
    }
    size_t drop_items = 0;   // records left out of GetClusterDataByNumArray3
    int data_code = 0;       // its failure
    bool no_block = false;   // the item list succeeds without a block
    uint64_t short_by = 0;   // or with fewer items

    int GetClusterDataByNumArray3(uint32_t r, const std::vector<uint64_t>& clusters,
                                  std::vector<VmClusterIoVectorItemV3>* out) override {
        for (size_t i = 0; i + drop_items < clusters.size(); ++i) {
            VmClusterIoVectorItemV3 item;
            item.cluster_num = clusters[i];
            item.data_len = r;
            if (ZvUtil::Malloc(static_cast<int>(r), &item.data) != 0) {
                return 6;
            }
            item.data[0] = 'x';
            out->push_back(item);
        }
        // A failing driver leaves its records for the caller to release, as the leak check shows.
        return data_code;
    }
    int GetMutiDiskClusterIndexItem(uint32_t, const uint64_t*, uint64_t count, uint8_t** items,
                                    uint64_t* item_count) override {
        *item_count = count - short_by;
        if (!no_block) {
            char* block = nullptr;
            ZvUtil::Malloc(static_cast<int>(count), &block);
            *items = reinterpret_cast<uint8_t*>(block);
        }
        return 0;
    }

};

using ostrandtest::InProcessServer;

class IndexHandlersInProcess : public ::testing::Test {
protected:
    void SetUp() override {
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        ASSERT_EQ(net_.Init(sv[0], ZvNetwork::ZV_SOCKET_PLAIN), 0);
        peer_.Adopt(sv[1]);
        ASSERT_EQ(server_.Init(&net_), 0);
        driver_ = new MisbehavingDriver();
        server_.Hold(driver_);
    }
    void TearDown() override { server_.Destroy(); }

    void ExpectAck(int opcode, int result) {
        Ack a = peer_.ReadAck();
        ASSERT_TRUE(a.ok);
        EXPECT_EQ(opcode, a.header.opcode);
        EXPECT_EQ(result, a.header.result);
        EXPECT_EQ(0u, a.header.body_len);
    }

    ZvNetwork net_;
    rpctest::Peer peer_;
    InProcessServer server_;
    MisbehavingDriver* driver_ = nullptr;  // owned by the server
};

TEST_F(IndexHandlersInProcess, ZeroFlaggedReadsRefuseResultsThatDoNotMatchTheList) {
    const std::string body = ListBody(4096, {1, 2, 3});
    driver_->drop_items = 1;
    server_.Call(49, body);
    ExpectAck(49, 4385);
    driver_->drop_items = 0;
    driver_->data_code = 3201;
    server_.Call(49, body);
    ExpectAck(49, 3201);
    driver_->data_code = 0;
    server_.Call(49, body);
    std::vector<Record> records = ParseRecords(peer_.ReadAck(), 3);
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[2].cluster, 3u);
    EXPECT_EQ(records[2].data.size(), 4096u);
}

TEST_F(IndexHandlersInProcess, AListAnswerThatFillsNoItemIsAnError) {
    const std::string body = ListBody(65536, {1, 2, 3});
    driver_->no_block = true;
    server_.Call(45, body);
    ExpectAck(8, 4385);
    driver_->no_block = false;
    driver_->short_by = 1;
    server_.Call(45, body);
    ExpectAck(8, 4385);
    driver_->short_by = 0;
    server_.Call(45, body);
    EXPECT_EQ(ParseItems(peer_.ReadAck(), 3), std::vector<uint8_t>(3, 0));
}

}  // namespace
