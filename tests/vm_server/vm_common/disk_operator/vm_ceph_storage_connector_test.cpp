/*
 * Checks the Ceph RBD storage connector against a live test cluster, covering how disk identities
 * are parsed, how reads and writes fail, how changes since a snapshot are reported, and how
 * connectors share one cached connection. The fixture binds a connector before each test and
 * destroys it afterwards. A test imports an image, opens it into a handle and compares the results
 * with the image's own bytes or with exact result codes. Handles must be closed before an image is
 * exported or reopened in another mode, because a write's failure may surface only at close.
 */
#include "disk_operator/vm_ceph_storage_connector.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "support/zv_ceph_cluster.h"
#include "support/zv_test_log.h"
#include "support/zv_test_support.h"

ZV_CEPH_TEST_ENVIRONMENT();

namespace {

using zvtest::RandomBytes;
using zvtest::CephCluster;

class CephConnectorTest : public ::testing::Test {
protected:
    void SetUp() override {
        ZV_REQUIRE_CEPH();
        cluster_ = CephCluster::Instance();
        ZvCephController::SetLogDir(cluster_->WorkDir());
        ASSERT_EQ(connector_.Init(VmStorageConnectorParams(), CephCluster::Client(), cluster_->Keyring(),
                                  cluster_->Conf()),
                  0);
        ASSERT_TRUE(connector_.GetInitFlag());
    }
    void TearDown() override { connector_.Destroy(); }

    // The running test's name becomes the image name, for example "c-ChangedExtentQueries", so
    // tests working in the same pool do not collide.
    std::string Name() { return std::string("c-") + ::testing::UnitTest::GetInstance()->current_test_info()->name(); }
    std::string Id(const std::string& image) { return CephCluster::Pool() + "/" + image; }

    CephCluster* cluster_ = nullptr;
    VmCephStorageConnector connector_;
};

TEST_F(CephConnectorTest, IdentitiesArePoolSlashImage) {
    std::string image = Name();
    ASSERT_TRUE(cluster_->Import(image, RandomBytes(8192, 1)));
    // An identity must split into exactly one pool and one image, with a single trailing slash
    // tolerated. A malformed identity gives 4, while a well-formed one naming something absent
    // gives 311 for the image or 308 for the pool.
    struct Case {
        std::string identity;
        int code;
    } cases[] = {
        {Id(image), 0},
        {Id(image) + "/", 0},
        {image, 4},
        {CephCluster::Pool() + "//" + image, 4},
        {Id(image) + "/extra", 4},
        {"", 4},
        {Id("no-such-image"), 311},
        {"no-such-pool/" + image, 308},
    };
    for (const Case& c : cases) {
        VmCephRbdHandle h;
        EXPECT_EQ(connector_.Open(c.identity, 1, &h), c.code) << c.identity;
        if (c.code == 0) {
            int64_t size = 0;
            EXPECT_EQ(connector_.GetSize(&h, &size), 0);
            EXPECT_EQ(size, 8192);
            EXPECT_EQ(connector_.Close(&h), 0);
        }
        // Nothing is left open behind a failed open (or after the close).
        EXPECT_EQ(h.io_ctx, nullptr) << c.identity;
        EXPECT_FALSE(h.HasImage()) << c.identity;
    }
    EXPECT_EQ(connector_.Open(Id(image), 1, nullptr), 4);
    EXPECT_EQ(connector_.GetStorageConnectorType(), 2);
    // This answers 0 even for a name without a slash, which Open would refuse with 4, so 0 here
    // does not prove that an image exists.
    EXPECT_EQ(connector_.CheckDiskObjectExist("anything"), 0);
    EXPECT_EQ(connector_.GetHandleExMeta(nullptr, nullptr, nullptr), 334);
}

TEST_F(CephConnectorTest, ReadsWritesAndTheirFailures) {
    std::string image = Name();
    // The size is 3145805 bytes, not a multiple of 512, so the full read also covers an unaligned
    // tail.
    std::string data = RandomBytes((3u << 20) + 77, 2);
    ASSERT_TRUE(cluster_->Import(image, data));
    {
        VmCephRbdHandle h;
        ASSERT_EQ(connector_.Open(Id(image), 3, &h), 0);
        std::string got(data.size(), '\0');
        ASSERT_EQ(connector_.Pread(&h, &got[0], static_cast<uint32_t>(got.size()), 0), 0);
        EXPECT_TRUE(got == data);
        // Fewer bytes than asked for is a failed read.
        EXPECT_EQ(connector_.Pread(&h, &got[0], 100, data.size() - 50), 89);
        // A zero length is refused as a bad argument, not answered as an empty success.
        EXPECT_EQ(connector_.Pread(&h, &got[0], 0, 0), 4);
        EXPECT_EQ(connector_.Read(&h, &got[0], 10), 334);
        EXPECT_EQ(connector_.Lseek(nullptr, 0), 4);

        std::string patch = RandomBytes(300000, 3);
        ASSERT_EQ(connector_.Pwrite(&h, patch.data(), static_cast<uint32_t>(patch.size()), 4096), 0);
        // The expected bytes get the same patch, so the export after the close can be compared
        // whole. The patch covers 4096 up to 304096.
        data.replace(4096, patch.size(), patch);
        patch.assign(patch.size(), 'z');  // the buffer is the caller's again at once
        EXPECT_EQ(connector_.Pwrite(&h, nullptr, 10, 0), 4);
        EXPECT_EQ(connector_.Close(&h), 0);
        EXPECT_EQ(h.io_ctx, nullptr);
    }
    EXPECT_TRUE(cluster_->Export(image) == data);

    // A write that fails later is answered by every following write and by the close, and
    // the image and io context are released all the same.
    VmCephRbdHandle h;
    ASSERT_EQ(connector_.Open(Id(image), 1, &h), 0);
    // The handle was opened with 1 instead of 3, yet the write is accepted with 0. The failure
    // appears only at the close, so callers must check that result too.
    ASSERT_EQ(connector_.Pwrite(&h, data.data(), 4096, 0), 0);
    ASSERT_EQ(connector_.Close(&h), 317);
    EXPECT_FALSE(h.HasImage());
    EXPECT_EQ(h.io_ctx, nullptr);
    // The handle keeps the write failure after its image is released, so this answers 317 and not
    // a missing-image code.
    EXPECT_EQ(connector_.Pwrite(&h, data.data(), 4096, 0), 317);
    EXPECT_TRUE(cluster_->Export(image) == data);
}

TEST_F(CephConnectorTest, ChangedExtentQueries) {
    std::string image = Name();
    ASSERT_TRUE(cluster_->Import(image, RandomBytes(1u << 20, 4) + std::string(1u << 20, '\0')));
    // The snapshot precedes the patch, which makes s1 the earlier point that the queries below
    // compare with.
    ASSERT_EQ(cluster_->Rbd({"snap", "create", Id(image) + "@s1"}).exit_code, 0);
    VmCephRbdHandle h;
    ASSERT_EQ(connector_.Open(Id(image), 3, &h), 0);
    std::string patch(4096, 'p');
    ASSERT_EQ(connector_.Pwrite(&h, patch.data(), 4096, 1u << 20), 0);
    ASSERT_EQ(connector_.Close(&h), 0);

    ASSERT_EQ(connector_.Open(Id(image), 1, &h), 0);
    // Starting from -1 shows that the 0 expected below was really stored by the call.
    int exists = -1;
    // Nothing changed in the first MiB since the snapshot.
    ASSERT_EQ(connector_.DataExist(&h, "s1", 0, 1u << 20, &exists), 0);
    EXPECT_EQ(exists, 0);
    ASSERT_EQ(connector_.DataExist(&h, "s1", 1u << 20, 4096, &exists), 0);
    EXPECT_EQ(exists, 1);
    // Without a snapshot there is no earlier point, so existing data counts. The first 4096 bytes
    // are unchanged since s1 but still answer 1 here.
    ASSERT_EQ(connector_.DataExistOldVer(&h, nullptr, 0, 4096, &exists), 0);
    EXPECT_EQ(exists, 1);
    uint8_t item = 0;
    ASSERT_EQ(connector_.GetDataIndexFeature(&h, "s1", 1u << 20, 4096, &item), 0);
    EXPECT_EQ(item, 0x01);
    EXPECT_EQ(connector_.GetDataIndexFeature(&h, "s1", 0, 0, &item), 4);
    EXPECT_EQ(connector_.DataExist(&h, "no-such-snap", 0, 4096, &exists), 316);
    EXPECT_EQ(connector_.DataExist(&h, "s1", 0, 4096, nullptr), 4);
    EXPECT_EQ(connector_.GetDataMutiIndexFeature(&h, "s1", 0, 4096, nullptr), 4);
    EXPECT_EQ(connector_.DataExistInBitmap(nullptr, "s1", 0, 4096, nullptr), 4);
    EXPECT_EQ(connector_.Close(&h), 0);
}

TEST_F(CephConnectorTest, ConnectorsShareTheCachedConnectionAndReleaseItOnce) {
    ZvCephHashController* hash = ZvCephHashController::GetGlobalCephHash();
    // The fixture's own Init accounts for this one entry.
    ASSERT_EQ(hash->Size(), 1u);
    VmCephStorageConnector second;
    ASSERT_EQ(second.Init(VmStorageConnectorParams(), CephCluster::Client(), cluster_->Keyring(), cluster_->Conf()),
              0);
    EXPECT_EQ(hash->Size(), 1u);
    second.Destroy();
    // The repeated call must release nothing. Dropping a second reference would take away the
    // fixture's and empty the cache.
    second.Destroy();
    EXPECT_FALSE(second.GetInitFlag());
    // The fixture's reference still holds the connection.
    EXPECT_EQ(hash->Size(), 1u);
    std::string image = Name();
    ASSERT_TRUE(cluster_->Import(image, "abc"));
    VmCephRbdHandle h;
    // Opening through the fixture's connector proves that the shared connection still works, not
    // merely that its entry remains.
    EXPECT_EQ(connector_.Open(Id(image), 1, &h), 0);
    EXPECT_EQ(connector_.Close(&h), 0);
    EXPECT_EQ(second.Open(Id(image), 1, &h), 2) << "not bound any more";

    // A refused connection leaves the connector unbound.
    VmCephStorageConnector bad;
    EXPECT_EQ(bad.Init(VmStorageConnectorParams(), CephCluster::Client(), cluster_->Keyring(),
                       cluster_->WorkDir() + "/missing.conf"),
              307);
    EXPECT_FALSE(bad.GetInitFlag());
    // Destroying a connector that never bound must leave the reference count alone, and the failed
    // Init must not have left an entry of its own.
    bad.Destroy();
    EXPECT_EQ(hash->Size(), 1u);
}

}  // namespace
