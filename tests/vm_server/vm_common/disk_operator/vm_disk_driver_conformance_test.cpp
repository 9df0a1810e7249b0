// What every disk driver answers for a backing chain, checked against qemu: qemu-img and
// qemu-io build the chains (data, written zeros, discards, compressed clusters, mixed cluster
// sizes, a partial last cluster, internal and external snapshots), and every query is
// compared with qemu-img map / convert / compare, md5sum and qemu-img check. A connector that
// injects faults shows that no failed read or close is answered as success.
//
// A driver joins by adding a DriverFixture (how its platform lays the chain out and opens it)
// to kFixtures below. A driver whose disks are no chain (an RBD volume) gets a fixture of its
// own at the end, which lays the same qemu-made views out on its storage.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "disk_operator/proxmox_disk_driver.h"
#include "disk_operator/vm_fs_storage_connector.h"
#include "disk_operator/vm_libvirt_disk_driver.h"
#include "disk_operator/vm_openstack_disk_driver.h"
#include "disk_operator/vm_ovirt_disk_driver.h"
#include "disk_operator/winhong_disk_driver.h"
#include "disk_operator/zstack_disk_driver.h"
#include "disk_test_images.h"
#include "index_item_images.h"
#include "raw_test_images.h"
#include "support/zv_test_log.h"
#include "support/zv_ceph_cluster.h"
#include "zv_common/zv_bitmap.h"
#include "zv_common/zv_util.h"
#include "zv_module/vm/vm_kvm_util.h"

namespace {

using disktest::Tool;

const uint64_t K = 1024;

// A qemu-made chain in one folder; `top` is the image a backup opens.
struct ChainSpec {
    const char* name;
    const char* build;     // shell lines run in the folder
    const char* top;
    uint32_t native;       // the top image's cluster size
    const char* snapshot;  // internal snapshot to open at ("" for the current state)
    const char* diff;      // the earlier point: a snapshot name or a backing name as stored
    const char* diff_raw;  // qemu-img convert arguments for the earlier point's bytes
    bool mappable;         // qemu-img map describes what the open reads (not for snapshots)
    int diff_depth;        // depth of the earlier point in qemu-img map (0: not a layer)
};

const ChainSpec kChains[] = {
    {"three layers of mixed cluster sizes",
     "qemu-img create -q -f qcow2 -o cluster_size=65536 base.qcow2 3150336"
     " && qemu-io -c 'write -P 1 0 256k' -c 'write -c -P 2 512k 64k' -c 'write -P 3 3100000 50336'"
     " base.qcow2 >/dev/null"
     " && qemu-img create -q -f qcow2 -o cluster_size=4096 -b base.qcow2 -F qcow2 mid.qcow2"
     " && qemu-io -c 'write -z 64k 8k' -c 'discard 128k 64k' -c 'write -P 4 1M 12k' mid.qcow2 >/dev/null"
     " && qemu-img create -q -f qcow2 -o cluster_size=65536 -b mid.qcow2 -F qcow2 top.qcow2"
     " && qemu-io -c 'write -P 5 2M 64k' -c 'write -z 0 64k' -c 'write -c -P 6 2560k 64k' top.qcow2 >/dev/null",
     "top.qcow2", 65536, "", "mid.qcow2", "mid.qcow2", true, 1},
    {"external snapshot over a 2 MiB-cluster base",
     "qemu-img create -q -f qcow2 -o cluster_size=2097152 big.qcow2 5M"
     " && qemu-io -c 'write -P 7 0 3M' big.qcow2 >/dev/null"
     " && qemu-img create -q -f qcow2 -o cluster_size=16384 -b big.qcow2 -F qcow2 snap.qcow2"
     " && qemu-io -c 'write -P 8 1M 16k' -c 'write -z 2M 32k' -c 'discard 2112k 16k' snap.qcow2 >/dev/null",
     "snap.qcow2", 16384, "", "big.qcow2", "big.qcow2", true, 1},
    {"internal snapshots",
     "qemu-img create -q -f qcow2 -o cluster_size=65536 int.qcow2 2M"
     " && qemu-io -c 'write -P 9 0 1M' int.qcow2 >/dev/null && qemu-img snapshot -c s1 int.qcow2"
     " && qemu-io -c 'write -P 10 256k 64k' -c 'write -z 512k 64k' -c 'discard 768k 64k' int.qcow2 >/dev/null"
     " && qemu-img snapshot -c s2 int.qcow2 && qemu-io -c 'write -P 11 0 2M' int.qcow2 >/dev/null",
     "int.qcow2", 65536, "s2", "s1", "-l snapshot.name=s1 int.qcow2", false, 0},
    {"one image with internal snapshots over zeros, discards and compressed clusters",
     "qemu-img create -q -f qcow2 -o cluster_size=65536 one.qcow2 3150336"
     " && qemu-io -c 'write -P 1 0 1M' -c 'write -c -P 2 1M 64k' -c 'write -P 3 3100000 50336' one.qcow2 >/dev/null"
     " && qemu-img snapshot -c s1 one.qcow2"
     " && qemu-io -c 'write -P 4 256k 64k' -c 'write -z 512k 64k' -c 'discard 768k 64k' -c 'write -c -P 5 2M 64k'"
     " -c 'write -z 1M 64k' one.qcow2 >/dev/null"
     " && qemu-img snapshot -c s2 one.qcow2 && qemu-io -c 'write -P 6 0 3M' one.qcow2 >/dev/null",
     "one.qcow2", 65536, "s2", "s1", "-l snapshot.name=s1 one.qcow2", false, 0},
};
// The image the fault test opens when a platform reads no backing chains.
const ChainSpec& kOneImage = kChains[3];

// How one platform lays a chain out and opens it.
class DriverFixture {
public:
    virtual ~DriverFixture() {}
    // The identity an open names for the chain whose top image qemu made at `top`.
    virtual std::string Install(const std::string& top) = 0;
    virtual VmDiskDriverInterface* NewDriver() = 0;
    virtual VmDiskDriverOpenParams Backup(const std::string& identity, const std::string& snapshot) = 0;
    virtual VmDiskDriverOpenParams Recovery(const std::string& identity) = 0;
    // Sends every image the open driver holds through `c` from now on.
    virtual void Route(VmDiskDriverInterface* driver, VmStorageConnectorInterface* c) = 0;
    // Whether the platform opens a disk at an internal snapshot.
    virtual bool InternalSnapshots() const { return true; }
    // Whether the platform reads backing chains (else only single images at a snapshot).
    virtual bool BackingChains() const { return true; }
    // Bits of a whole-disk bitmap of a disk of `size` bytes in clusters of `native`.
    virtual uint64_t WholeDiskBits(uint64_t size, uint64_t native) const { return (size + native - 1) / native; }
};

// A driver whose images can be sent through another connector once it is open.
template <typename Driver>
class Routed : public Driver {
public:
    ~Routed() override { this->CloseVirtualDisk(); }
    void Route(VmStorageConnectorInterface* c) {
        std::vector<VmSingleDiskOperatorInterface*> ops = {this->current_operator};
        for (auto& entry : this->chain_operators) {
            ops.push_back(entry.second);
        }
        for (VmSingleDiskOperatorInterface* op : ops) {
            uint32_t size = 0;
            op->GetVdiskMeta(VM_DISK_META_CLUSTER_SIZE, &size);
            ASSERT_EQ(0, op->Init(c, size));
        }
    }
};

using RoutedOvirt = Routed<VmOvirtDiskDriver>;

// Image files on directory storage, opened by path: internal snapshots by name, the current
// state (external snapshots) over the backing chain.
template <typename Driver, int32_t kHypervisor, bool kInternalSnapshots = true>
class FileChainFixture : public DriverFixture {
public:
    std::string Install(const std::string& top) override { return top; }
    VmDiskDriverInterface* NewDriver() override { return new Routed<Driver>(); }
    VmDiskDriverOpenParams Backup(const std::string& identity, const std::string& snapshot) override {
        VmDiskDriverOpenParams p = Base(identity);
        p.open_flag = VM_DISK_OPEN_BACKUP;
        p.snapshot_type = snapshot.empty() ? VM_SNAPSHOT_EXTERNAL : VM_SNAPSHOT_INTERNAL;
        p.snapshot_name = snapshot;
        return p;
    }
    VmDiskDriverOpenParams Recovery(const std::string& identity) override {
        VmDiskDriverOpenParams p = Base(identity);
        p.open_flag = VM_DISK_OPEN_RECOVERY;
        return p;
    }
    void Route(VmDiskDriverInterface* driver, VmStorageConnectorInterface* c) override {
        static_cast<Routed<Driver>*>(driver)->Route(c);
    }
    bool InternalSnapshots() const override { return kInternalSnapshots; }

private:
    static VmDiskDriverOpenParams Base(const std::string& identity) {
        VmDiskDriverOpenParams p;
        p.disk_identity = identity;
        p.storage_type = VM_STORAGE_DIR;
        p.disk_type = VM_DISK_TYPE_QCOW2;
        p.hypervisor_type = kHypervisor;
        p.cluster_size = 65536;
        return p;
    }
};

// oVirt-style chains on file storage: the top volume in its present state over its chain.
class OvirtFixture : public DriverFixture {
public:
    explicit OvirtFixture(int32_t hypervisor) : hypervisor_(hypervisor) {}
    std::string Install(const std::string& top) override { return top; }
    VmDiskDriverInterface* NewDriver() override { return new RoutedOvirt(); }
    VmDiskDriverOpenParams Backup(const std::string& identity, const std::string&) override {
        VmDiskDriverOpenParams p = Base(identity);
        p.open_flag = VM_DISK_OPEN_BACKUP;
        p.snapshot_type = VM_SNAPSHOT_EXTERNAL;
        return p;
    }
    VmDiskDriverOpenParams Recovery(const std::string& identity) override {
        VmDiskDriverOpenParams p = Base(identity);
        p.open_flag = VM_DISK_OPEN_RECOVERY;
        return p;
    }
    void Route(VmDiskDriverInterface* driver, VmStorageConnectorInterface* c) override {
        static_cast<RoutedOvirt*>(driver)->Route(c);
    }
    bool InternalSnapshots() const override { return false; }

private:
    VmDiskDriverOpenParams Base(const std::string& identity) const {
        VmDiskDriverOpenParams p;
        p.disk_identity = identity;
        p.storage_type = VM_STORAGE_DIR;
        p.disk_type = VM_DISK_TYPE_QCOW2;
        p.hypervisor_type = hypervisor_;
        return p;
    }
    int32_t hypervisor_;
};

// Single qcow2 images on directory storage, always opened at an internal snapshot.
class WinhongFixture : public FileChainFixture<WinhongDiskDriver, 32> {
public:
    bool BackingChains() const override { return false; }
};

// ZStack qcow2 chains on directory storage: no internal snapshots, whole-disk bitmaps padded
// to a whole GiB with clear bits.
class ZStackFixture : public FileChainFixture<ZStackDiskDriver, 26, false> {
public:
    uint64_t WholeDiskBits(uint64_t size, uint64_t native) const override {
        return VmPaddedBitCount(size, static_cast<uint32_t>(native));
    }
};

struct FixtureRow {
    const char* name;
    std::function<DriverFixture*()> make;
};

void PrintTo(const FixtureRow& row, std::ostream* os) { *os << row.name; }

const FixtureRow kFixtures[] = {
    {"libvirt", [] { return new FileChainFixture<VmLibvirtDiskDriver, 4>(); }},
    {"proxmox", [] { return new FileChainFixture<ProxmoxDiskDriver, 42>(); }},
    {"zstack", [] { return new ZStackFixture(); }},
    {"ovirt", [] { return new OvirtFixture(10); }},
    {"ovirt_names_as_paths", [] { return new OvirtFixture(24); }},
    {"winhong", [] { return new WinhongFixture(); }},
};

// Fails reads or closes on demand; everything else goes to the file connector.
class FaultConnector : public VmFsStorageConnector {
public:
    enum Fault { kNone, kShortRead, kIoError, kCloseFails };
    int Pread(void* handle, char* buffer, uint32_t length, uint64_t offset) override {
        if (fault == kShortRead) {
            // What the file connector answers when fewer bytes than asked arrive.
            int ret = VmFsStorageConnector::Pread(handle, buffer, length > 1 ? length - 1 : length, offset);
            return ret != 0 ? ret : 89;
        }
        if (fault == kIoError) {
            return 5;
        }
        return VmFsStorageConnector::Pread(handle, buffer, length, offset);
    }
    int Close(void* handle) override {
        int ret = VmFsStorageConnector::Close(handle);
        return fault == kCloseFails ? 88 : ret;
    }
    Fault fault = kNone;
};

std::vector<std::string> Md5sums(const std::string& raw_file, uint64_t size, uint64_t r, const std::string& scratch) {
    zvtest::CommandResult c = zvtest::RunShell("cp " + raw_file + " " + scratch + " && truncate -s " +
                                               std::to_string((size + r - 1) / r * r) + " " + scratch +
                                               " && split -b " + std::to_string(r) + " --filter=md5sum " + scratch +
                                               " | cut -c1-32");
    EXPECT_EQ(0, c.exit_code) << c.err;
    std::vector<std::string> lines;
    std::istringstream in(c.out);
    for (std::string l; std::getline(in, l);) {
        lines.push_back(l);
    }
    return lines;
}

// The driver's digest of every cluster of r bytes (the native size through the native form)
// equals md5sum's of the raw file padded to whole clusters; answers the cluster numbers asked.
std::vector<uint64_t> ExpectDigests(VmDiskDriverInterface* d, const std::string& raw_file, uint64_t size, uint64_t r,
                                    uint64_t native, const std::string& scratch) {
    std::vector<std::string> want = Md5sums(raw_file, size, r, scratch);
    std::vector<uint64_t> every;
    for (uint64_t k = 0; k < want.size(); ++k) {
        every.push_back(k);
    }
    std::vector<KvmClusterMd5IoVectorItem> md5s;
    EXPECT_EQ(0, r == native ? d->GetClusterMd5ByNumArray(every, &md5s)
                             : d->GetClusterMd5ByNumArray2(static_cast<uint32_t>(r), every, &md5s));
    EXPECT_EQ(want.size(), md5s.size());
    for (uint64_t k = 0; k < want.size() && k < md5s.size(); ++k) {
        EXPECT_EQ(want[k], md5s[k].md5) << "cluster " << k;
    }
    return every;
}

// The first cluster of the bitmap marked (or unmarked) as `marked` asks; 0 when none is.
uint64_t FirstCluster(const ZvBitmap& bitmap, uint64_t count, bool marked) {
    for (uint64_t k = 0; k < count; ++k) {
        if (bitmap.Test(k) == marked) {
            return k;
        }
    }
    return 0;
}

// Byte reads as the byte-range and cluster-list requests make them, on and off the cluster
// grid, across clusters and layers of other sizes and up to the disk's end, each equal to
// `raw` (the open's view as the oracle read it); `marked` and `unmarked` are clusters of
// either kind.
void ExpectByteReads(VmDiskDriverInterface* d, const std::string& raw, uint64_t native, uint64_t marked,
                     uint64_t unmarked) {
    const uint64_t size = raw.size();
    const uint64_t last = (size - 1) / native;
    struct Range {
        uint64_t offset;
        uint64_t length;
    };
    const Range ranges[] = {
        {marked * native, native},
        {unmarked * native, native},
        {last * native, size - last * native},
        {native - 3, 7},
        {native + 1, 3 * native},
        {size / 2 + 13, std::min<uint64_t>(100000, size - size / 2 - 13)},
        {size - 100, 100},
        {1, size - 1},
    };
    for (const Range& r : ranges) {
        SCOPED_TRACE("bytes at " + std::to_string(r.offset) + ", " + std::to_string(r.length));
        std::string got(r.length, '\x5a');
        ASSERT_EQ(0, d->GetMappedDataByOffset(r.offset, static_cast<uint32_t>(r.length), &got[0]));
        EXPECT_TRUE(got == raw.substr(r.offset, r.length)) << "the bytes differ from the oracle's";
    }
}

// Every cluster's data through the list form, and the byte reads, equal to raw; `whole` is
// the open's allocation bitmap.
void ExpectClusterData(VmDiskDriverInterface* d, const std::string& raw, uint64_t native, const ZvBitmap& whole) {
    const uint64_t count = (raw.size() + native - 1) / native;
    std::vector<uint64_t> all(count);
    for (uint64_t k = 0; k < count; ++k) {
        all[k] = k;
    }
    std::vector<KvmClusterIoVectorItem> data;
    ASSERT_EQ(0, d->GetClusterDataByNumArray(all, &data));
    ASSERT_EQ(count, data.size());
    for (uint64_t k = 0; k < count; ++k) {
        EXPECT_TRUE(std::string(data[k].data, data[k].data_len) == indextest::ClusterBytes(raw, k, native))
            << "cluster " << k;
        ZvUtil::Free(data[k].data);
    }
    ExpectByteReads(d, raw, native, FirstCluster(whole, count, true), FirstCluster(whole, count, false));
}

// At the requested size r: the bitmap marks every cluster with bytes, and the zero-flagged
// reads of the clusters `every` carry exactly raw's bytes.
void ExpectRequestedData(VmDiskDriverInterface* d, const std::string& raw, const std::vector<uint64_t>& every,
                         uint64_t r) {
    ZvBitmap requested;
    uint64_t requested_bits = 0;
    ASSERT_EQ(0, d->GetDiskBitmap2(static_cast<uint32_t>(r), &requested, &requested_bits));
    std::vector<VmClusterIoVectorItemV3> records;
    ASSERT_EQ(0, d->GetClusterDataByNumArray3(static_cast<uint32_t>(r), every, &records));
    ASSERT_EQ(every.size(), records.size());
    for (uint64_t k = 0; k < every.size(); ++k) {
        const std::string bytes = indextest::ClusterBytes(raw, k, r);
        const bool zero = indextest::AllZero(bytes, 0, r);
        EXPECT_TRUE(zero || requested.Test(k)) << "cluster " << k << " holds data but is not marked";
        EXPECT_EQ(zero ? 1u : 0u, records[k].flags & 1u) << "cluster " << k;
        EXPECT_TRUE(zero || (records[k].data != nullptr && std::string(records[k].data, records[k].data_len) == bytes))
            << "cluster " << k;
        ZvUtil::Free(records[k].data);
    }
    requested.Destroy();
}

// Writes the clusters `whole` marks, as raw holds them, through the recovery open w and
// closes it: every write and the close succeed.
void ReplayMarkedClusters(VmDiskDriverInterface* w, const ZvBitmap& whole, const std::string& raw, uint64_t native) {
    const uint64_t size = raw.size();
    std::vector<KvmRawDataVectorItem> writes;
    for (uint64_t k = 0; k * native < size; ++k) {
        if (whole.Test(k)) {
            KvmRawDataVectorItem item;
            item.offset = k * native;
            item.data_len = static_cast<uint32_t>(std::min<uint64_t>(native, size - k * native));
            item.data = raw.data() + k * native;
            writes.push_back(item);
        }
    }
    ASSERT_EQ(0, w->WriteMutiRawData(writes));
    w->CloseVirtualDisk();
    EXPECT_EQ(0, w->GetCloseStatus());
}

class DriverConformance : public ::testing::TestWithParam<FixtureRow> {
protected:
    void SetUp() override {
        fixture_.reset(GetParam().make());
        for (const ChainSpec& c : kChains) {
            zvtest::CommandResult r = zvtest::RunShell("cd " + dir_.Path() + " && " + c.build);
            ASSERT_EQ(0, r.exit_code) << c.name << ": " << r.err;
        }
    }

    std::unique_ptr<VmDiskDriverInterface> Open(const ChainSpec& c, int* ret) {
        std::unique_ptr<VmDiskDriverInterface> d(fixture_->NewDriver());
        *ret = d->OpenVirtualDisk(fixture_->Backup(fixture_->Install(dir_.File(c.top)), c.snapshot));
        return d;
    }

    // qemu's bytes of the chain as the open reads it, and of the earlier point.
    std::string Raw(const std::string& args, const std::string& name) {
        const std::string out = dir_.File(name);
        std::string cmd = "cd " + dir_.Path() + " && qemu-img convert -O raw " + args + " " + out;
        zvtest::CommandResult r = zvtest::RunShell(cmd);
        EXPECT_EQ(0, r.exit_code) << r.err;
        return zvtest::ReadFile(out);
    }

    std::unique_ptr<DriverFixture> fixture_;
    zvtest::TempDir dir_;
};

std::vector<uint64_t> Shuffled(uint64_t count) {
    std::vector<uint64_t> list;
    for (uint64_t i = 0; i < count; i += 2) {
        list.push_back(i);
    }
    for (uint64_t i = 1; i < count; i += 2) {
        list.push_back(i);
    }
    list.push_back(0);  // a repeat
    return list;
}

TEST_P(DriverConformance, EveryQueryAnswersWhatQemuReads) {
    for (const ChainSpec& c : kChains) {
        SCOPED_TRACE(c.name);
        if ((*c.snapshot && !fixture_->InternalSnapshots()) || (!*c.snapshot && !fixture_->BackingChains())) {
            continue;
        }
        const std::string now_args = std::string(*c.snapshot ? "-l snapshot.name=" + std::string(c.snapshot) + " " : "") + c.top;
        const std::string raw = Raw(now_args, "now.raw");
        const std::string then = Raw(c.diff_raw, "then.raw");
        const uint64_t size = raw.size();
        const uint64_t native = c.native;
        const uint64_t count = (size + native - 1) / native;
        int ret = 0;
        std::unique_ptr<VmDiskDriverInterface> d = Open(c, &ret);
        ASSERT_EQ(0, ret);

        uint64_t virtual_size = 0;
        ASSERT_EQ(0, d->GetVirtualDiskSize(&virtual_size));
        EXPECT_EQ(size, virtual_size);
        VmQCowHeader header;
        ASSERT_EQ(0, d->GetDiskHeader(&header));
        EXPECT_EQ(native, 1ull << header.cluster_bits);

        // Allocation: the whole-disk bitmap, the list form and the used flag agree; every
        // cluster with bytes is marked; for plain chains the bits are qemu's map.
        ZvBitmap whole;
        uint64_t bits = 0;
        ASSERT_EQ(0, d->GetDiskBitmap(&whole, &bits));
        ASSERT_EQ(fixture_->WholeDiskBits(size, native), bits);
        for (uint64_t k = count; k < bits; ++k) {
            EXPECT_FALSE(whole.Test(k)) << "bit " << k << " lies past the disk";
        }
        const std::vector<uint8_t> items =
            c.mappable ? indextest::ExpectedItems(disktest::Map(dir_.File(c.top)), size, native, native)
                       : std::vector<uint8_t>();
        for (uint64_t k = 0; k < count; ++k) {
            if (!indextest::AllZero(indextest::ClusterBytes(raw, k, native), 0, native)) {
                EXPECT_TRUE(whole.Test(k)) << "cluster " << k << " holds data but is not marked";
            }
            if (c.mappable) {
                EXPECT_EQ(items[k] == 0x01, whole.Test(k)) << "cluster " << k;
            }
        }
        const std::vector<uint64_t> list = Shuffled(count);
        ZvBitmap listed;
        uint64_t listed_bits = 0;
        ASSERT_EQ(0, d->GetClusterBitByClusterNumArray(list.data(), list.size(), &listed, &listed_bits));
        uint8_t* item_block = nullptr;
        uint64_t item_count = 0;
        ASSERT_EQ(0, d->GetMutiDiskClusterIndexItem(static_cast<uint32_t>(native), list.data(), list.size(),
                                                    &item_block, &item_count));
        ASSERT_EQ(list.size(), item_count);
        for (uint64_t p = 0; p < list.size(); ++p) {
            EXPECT_EQ(whole.Test(list[p]), listed.Test(p)) << "cluster " << list[p];
            if (c.mappable) {
                EXPECT_EQ(items[list[p]], item_block[p]) << "index item of cluster " << list[p];
            }
            if (p % 5 == 0) {
                int32_t used = 0;
                ASSERT_EQ(0, d->GetClusterUsedByClusterNum(list[p], &used));
                EXPECT_EQ(whole.Test(list[p]) ? 1 : 2, used) << "cluster " << list[p];
            }
        }
        ZvUtil::Free(reinterpret_cast<char*>(item_block));
        listed.Destroy();

        // Data and digests at the native size and at a smaller and a larger requested one.
        ExpectClusterData(d.get(), raw, native, whole);
        for (uint64_t r : {native, 8 * K, 1024 * K}) {
            SCOPED_TRACE("digests at " + std::to_string(r));
            const std::vector<uint64_t> every =
                ExpectDigests(d.get(), dir_.File("now.raw"), size, r, native, dir_.File("padded.raw"));
            if (r == native) {
                continue;
            }
            // At the requested size: the bitmap covers every cluster with bytes, zero-flagged
            // reads carry exactly qemu's bytes, and index items are qemu's map.
            const uint32_t rs = static_cast<uint32_t>(r);
            ZvBitmap requested;
            uint64_t requested_bits = 0;
            ASSERT_EQ(0, d->GetDiskBitmap2(rs, &requested, &requested_bits));
            ASSERT_EQ(every.size(), requested_bits);
            std::vector<VmClusterIoVectorItemV3> records;
            ASSERT_EQ(0, d->GetClusterDataByNumArray3(rs, every, &records));
            ASSERT_EQ(every.size(), records.size());
            uint8_t* requested_items = nullptr;
            uint64_t requested_count = 0;
            ASSERT_EQ(0, d->GetMutiDiskClusterIndexItem(rs, every.data(), every.size(), &requested_items,
                                                        &requested_count));
            const std::vector<uint8_t> expected =
                c.mappable ? indextest::ExpectedItems(disktest::Map(dir_.File(c.top)), size, r, native)
                           : std::vector<uint8_t>();
            for (uint64_t k = 0; k < every.size(); ++k) {
                const std::string bytes = indextest::ClusterBytes(raw, k, r);
                const bool zero = indextest::AllZero(bytes, 0, r);
                if (!zero) {
                    EXPECT_TRUE(requested.Test(k)) << "cluster " << k << " holds data but is not marked";
                }
                EXPECT_EQ(zero ? 1u : 0u, records[k].flags & 1u) << "cluster " << k;
                if (!zero) {
                    EXPECT_TRUE(records[k].data != nullptr && std::string(records[k].data, records[k].data_len) == bytes)
                        << "cluster " << k;
                }
                ZvUtil::Free(records[k].data);
                if (c.mappable) {
                    EXPECT_EQ(expected[k], requested_items[k]) << "index item of cluster " << k;
                }
            }
            ZvUtil::Free(reinterpret_cast<char*>(requested_items));
            requested.Destroy();
        }

        // Changes since the earlier point: every cluster whose bytes differ is marked.
        ZvBitmap changed;
        uint64_t changed_bits = 0;
        ASSERT_EQ(0, d->GetDiffDiskBitmap(c.diff, &changed, &changed_bits));
        ASSERT_EQ(fixture_->WholeDiskBits(size, native), changed_bits);
        for (uint64_t k = 0; k < count; ++k) {
            if (indextest::ClusterBytes(raw, k, native) != indextest::ClusterBytes(then, k, native)) {
                EXPECT_TRUE(changed.Test(k)) << "cluster " << k << " changed but is not marked";
                int32_t used = 0;
                ASSERT_EQ(0, d->GetDiffClusterUsedByClusterNum(c.diff, k, &used));
                EXPECT_EQ(1, used) << "cluster " << k;
            }
        }
        // The listed and index-item forms agree with the bitmap; the items replayed over the
        // earlier point give the disk now. Against a layer of the chain, what qemu's map shows
        // held only in or below that layer is unchanged, and everything above it changed.
        ZvBitmap changed_listed;
        uint64_t changed_listed_bits = 0;
        ASSERT_EQ(0, d->GetDiffClusterBitByClusterNumArray(c.diff, list.data(), list.size(), &changed_listed,
                                                           &changed_listed_bits));
        ASSERT_EQ(list.size(), changed_listed_bits);
        uint8_t* changed_items = nullptr;
        uint64_t changed_count = 0;
        ASSERT_EQ(0, d->GetMutiDiffDiskClusterIndexItem(static_cast<uint32_t>(native), c.diff, list.data(),
                                                        list.size(), &changed_items, &changed_count));
        ASSERT_EQ(list.size(), changed_count);
        const std::vector<uint8_t> since =
            c.diff_depth > 0
                ? indextest::ExpectedItems(disktest::Map(dir_.File(c.top)), size, native, native, c.diff_depth)
                : std::vector<uint8_t>();
        std::string replayed = then;
        replayed.resize(size, '\0');
        for (uint64_t p = 0; p < list.size(); ++p) {
            const uint64_t k = list[p];
            EXPECT_EQ(changed.Test(k), changed_listed.Test(p)) << "cluster " << k;
            EXPECT_EQ(changed.Test(k), changed_items[p] != 0) << "index item of cluster " << k;
            if (c.diff_depth > 0) {
                EXPECT_EQ(since[k], changed_items[p]) << "index item of cluster " << k;
            }
            const uint64_t len = std::min<uint64_t>(native, size - k * native);
            if (changed_items[p] & 0x01) {
                replayed.replace(k * native, len, raw, k * native, len);
            } else if (changed_items[p] & 0x02) {
                replayed.replace(k * native, len, std::string(len, '\0'));
            }
        }
        EXPECT_TRUE(replayed == raw) << "the changed items over the earlier point differ from the disk now";
        ZvUtil::Free(reinterpret_cast<char*>(changed_items));
        changed_listed.Destroy();
        changed.Destroy();

        // A recovery replays the marked clusters into a fresh disk (recovery writes the disk's
        // bytes) that then equals qemu's view.
        const std::string restored = dir_.File("restored.raw");
        ASSERT_EQ("", Tool({"qemu-img", "create", "-q", "-f", "raw", restored, std::to_string(size)}));
        std::unique_ptr<VmDiskDriverInterface> w(fixture_->NewDriver());
        ASSERT_EQ(0, w->OpenVirtualDisk(fixture_->Recovery(fixture_->Install(restored))));
        ReplayMarkedClusters(w.get(), whole, raw, native);
        zvtest::CommandResult cmp =
            zvtest::RunArgv({"qemu-img", "compare", "-q", "-f", "raw", "-F", "raw", restored, dir_.File("now.raw")});
        EXPECT_EQ(0, cmp.exit_code) << "the restored disk differs from qemu's view";
        whole.Destroy();
        d->CloseVirtualDisk();
        EXPECT_EQ(0, d->GetCloseStatus());
    }
}

TEST_P(DriverConformance, NoFailedReadOrCloseIsAnsweredAsSuccess) {
    const ChainSpec& c = fixture_->BackingChains() ? kChains[0] : kOneImage;
    for (FaultConnector::Fault fault : {FaultConnector::kShortRead, FaultConnector::kIoError}) {
        SCOPED_TRACE(fault == FaultConnector::kShortRead ? "short reads" : "EIO");
        int ret = 0;
        std::unique_ptr<VmDiskDriverInterface> d = Open(c, &ret);
        ASSERT_EQ(0, ret);
        FaultConnector faulty;
        fixture_->Route(d.get(), &faulty);
        faulty.fault = fault;
        ZvBitmap bitmap;
        uint64_t bits = 0;
        EXPECT_NE(0, d->GetDiskBitmap(&bitmap, &bits));
        char* data = nullptr;
        uint32_t length = 0;
        EXPECT_NE(0, d->GetClusterDataByNum(0, &data, &length));
        EXPECT_EQ(nullptr, data);
        std::string md5;
        EXPECT_NE(0, d->GetClusterMd5byNum(32, &md5));
        std::vector<char> bytes(100000);
        EXPECT_NE(0, d->GetMappedDataByOffset(3100000, 50000, bytes.data()));
        std::vector<KvmClusterMd5IoVectorItem> md5s;
        EXPECT_NE(0, d->GetClusterMd5ByNumArray2(16 * K, {0, 1, 2}, &md5s));
        EXPECT_TRUE(md5s.empty());
        int32_t used = 0;
        EXPECT_NE(0, d->GetClusterUsedByClusterNum(40, &used));
        faulty.fault = FaultConnector::kNone;
        d->CloseVirtualDisk();
    }
    int ret = 0;
    std::unique_ptr<VmDiskDriverInterface> d = Open(c, &ret);
    ASSERT_EQ(0, ret);
    FaultConnector failing_close;
    fixture_->Route(d.get(), &failing_close);
    failing_close.fault = FaultConnector::kCloseFails;
    d->CloseVirtualDisk();
    EXPECT_NE(0, d->GetCloseStatus());
}

// One open per driver: a second open is refused (3667) and the first keeps serving; a failed
// open leaves nothing open, a clean close status and room for the next open.
TEST_P(DriverConformance, OneOpenAtATimeAndAFailedOpenLeavesNothingOpen) {
    const ChainSpec& c = fixture_->BackingChains() ? kChains[0] : kOneImage;
    const VmDiskDriverOpenParams good = fixture_->Backup(fixture_->Install(dir_.File(c.top)), c.snapshot);
    const VmDiskDriverOpenParams missing = fixture_->Backup(dir_.File("missing.qcow2"), "");
    std::unique_ptr<VmDiskDriverInterface> d(fixture_->NewDriver());
    ASSERT_EQ(0, d->OpenVirtualDisk(good));
    EXPECT_EQ(3667, d->OpenVirtualDisk(good));
    EXPECT_EQ(3667, d->OpenVirtualDisk(missing));
    std::string md5;
    EXPECT_EQ(0, d->GetClusterMd5byNum(0, &md5));
    EXPECT_EQ(32u, md5.size());
    d->CloseVirtualDisk();
    EXPECT_EQ(0, d->GetCloseStatus());

    int ret = d->OpenVirtualDisk(missing);
    EXPECT_NE(0, ret);
    EXPECT_NE(3667, ret);
    EXPECT_EQ(0, d->GetCloseStatus());
    EXPECT_NE(0, d->GetClusterMd5byNum(0, &md5));
    ASSERT_EQ(0, d->OpenVirtualDisk(good));
    EXPECT_EQ(0, d->GetClusterMd5byNum(0, &md5));
    d->CloseVirtualDisk();
    EXPECT_EQ(0, d->GetCloseStatus());
}

// A disk name from the open request reaches the log escaped once: a line break cannot forge a
// line, and an escape already made is not escaped again.
TEST_P(DriverConformance, AFailedOpenLogsTheRequestedNameEscapedOnce) {
    static zvtest::LogFolder log("conformancelogtest");
    const size_t before = log.Text().size();
    std::unique_ptr<VmDiskDriverInterface> d(fixture_->NewDriver());
    EXPECT_NE(0, d->OpenVirtualDisk(fixture_->Backup(dir_.File("no\\such\ndisk.qcow2"), "")));
    d->CloseVirtualDisk();
    const std::string text = log.Text().substr(before);
    EXPECT_NE(text.find("no\\x5csuch\\x0adisk.qcow2"), std::string::npos) << text;
    EXPECT_EQ(text.find("\\x5cx"), std::string::npos) << text;
    EXPECT_EQ(text.find("such\ndisk"), std::string::npos) << text;
}

// ---- raw images ----
//
// Sparse raw images (rawtest::Cases) as the drivers that read raw open them: as the disk
// itself (raw volumes on file storage) and as the base under a qcow2 overlay that names it
// with -F raw. A cluster whose bytes are all zero is a zero cluster, whether the file keeps a
// hole there or wrote zeros: the guest's bytes (qemu-img convert) and qemu's map of the
// overlay say what every answer must be, and a recording connector shows that nothing
// qemu-img map calls a hole of the raw file is ever read.
struct RawRow {
    const char* name;
    int32_t hypervisor;
    bool overlay;           // the disk is a qcow2 overlay over the raw image
    uint32_t fixed_native;  // the platform's own cluster size for raw volumes (0: the request's)
    bool padded;            // whole-disk bitmaps padded to a whole GiB
    std::function<VmDiskDriverInterface*()> make;
    std::function<void(VmDiskDriverInterface*, VmStorageConnectorInterface*)> route;
};

void PrintTo(const RawRow& row, std::ostream* os) { *os << row.name; }

template <typename Driver>
RawRow MakeRawRow(const char* name, int32_t hypervisor, bool overlay, uint32_t fixed_native = 0,
                  bool padded = false) {
    return {name,
            hypervisor,
            overlay,
            fixed_native,
            padded,
            [] { return new Routed<Driver>(); },
            [](VmDiskDriverInterface* d, VmStorageConnectorInterface* c) {
                static_cast<Routed<Driver>*>(d)->Route(c);
            }};
}

const RawRow kRawRows[] = {
    MakeRawRow<VmOvirtDiskDriver>("ovirt_raw_volume", 10, false, 64 * 1024),
    MakeRawRow<ProxmoxDiskDriver>("proxmox_raw_volume", 42, false),
    MakeRawRow<VmLibvirtDiskDriver>("libvirt_overlay", 4, true),
    MakeRawRow<ProxmoxDiskDriver>("proxmox_overlay", 42, true),
    MakeRawRow<ZStackDiskDriver>("zstack_overlay", 26, true, 0, true),
    MakeRawRow<VmOvirtDiskDriver>("ovirt_overlay", 10, true),
};

class RawConformance : public ::testing::TestWithParam<RawRow> {
protected:
    VmDiskDriverOpenParams Params(const std::string& path, uint32_t cluster, int32_t open_flag) const {
        VmDiskDriverOpenParams p;
        p.disk_identity = path;
        p.storage_type = VM_STORAGE_DIR;
        p.disk_type = GetParam().overlay ? VM_DISK_TYPE_QCOW2 : VM_DISK_TYPE_RAW;
        p.hypervisor_type = GetParam().hypervisor;
        p.cluster_size = cluster;
        p.open_flag = open_flag;
        p.snapshot_type = VM_SNAPSHOT_EXTERNAL;
        return p;
    }
    // The guest's bytes of image, as qemu reads it.
    std::string Raw(const std::string& image, const std::string& format) {
        const std::string out = dir_.File("guest.raw");
        EXPECT_EQ("", Tool({"qemu-img", "convert", "-f", format, "-O", "raw", image, out}));
        return zvtest::ReadFile(out);
    }
    zvtest::TempDir dir_;
};

TEST_P(RawConformance, SparseRawImagesAnswerTheirBytesWithoutReadingHoles) {
    const RawRow& row = GetParam();
    for (const rawtest::RawCase& c : rawtest::Cases()) {
        SCOPED_TRACE(c.name);
        const std::string raw_file = dir_.File("base.raw");
        const std::string top_file = dir_.File("top.qcow2");
        zvtest::RunArgv({"rm", "-f", raw_file, top_file});
        ASSERT_EQ("", rawtest::Make(c, raw_file));
        const uint32_t native = row.fixed_native != 0 ? row.fixed_native : c.cluster;
        const std::string nat = std::to_string(native);
        if (row.overlay) {
            // Zeros over the base's first cluster, data in its second, the rest left to it.
            ASSERT_EQ("", Tool({"qemu-img", "create", "-q", "-f", "qcow2", "-o", "cluster_size=" + nat, "-b", raw_file,
                                "-F", "raw", top_file}));
            ASSERT_EQ("", disktest::QemuIo(top_file, "qcow2",
                                           {"write -z 0 " + nat, "write -P 0x7e " + nat + " " + nat}));
        }
        const std::string disk = row.overlay ? top_file : raw_file;
        // A raw volume is its file's bytes; an overlay is as qemu reads it (its size in whole
        // sectors, past the end of the raw image it names).
        const std::string guest_file = row.overlay ? dir_.File("guest.raw") : raw_file;
        const std::string raw = row.overlay ? Raw(top_file, "qcow2") : zvtest::ReadFile(raw_file);
        const uint64_t size = raw.size();
        ASSERT_EQ(row.overlay ? (c.size + 511) / 512 * 512 : c.size, size);
        const uint64_t count = (size + native - 1) / native;
        // What the overlay holds itself (depth 0 in qemu's map); every other cluster is the
        // raw image's, marked where one of its bytes is not zero.
        std::vector<bool> top_holds(count, false);
        std::vector<bool> top_data(count, false);
        if (row.overlay) {
            for (const disktest::MapEntry& e : disktest::Map(top_file, "qcow2")) {
                for (uint64_t k = e.start / native; e.depth == 0 && e.present && k * native < e.start + e.length; ++k) {
                    top_holds[k] = true;
                    top_data[k] = top_data[k] || e.data;
                }
            }
        }
        std::vector<bool> marked(count);
        for (uint64_t k = 0; k < count; ++k) {
            marked[k] = top_holds[k] ? top_data[k] : rawtest::ClusterHoldsData(raw, k, native);
        }

        std::unique_ptr<VmDiskDriverInterface> d(row.make());
        ASSERT_EQ(0, d->OpenVirtualDisk(Params(disk, native, VM_DISK_OPEN_BACKUP)));
        rawtest::RecordingConnector recording;
        recording.Watch(raw_file);
        row.route(d.get(), &recording);

        ZvBitmap whole;
        uint64_t bits = 0;
        ASSERT_EQ(0, d->GetDiskBitmap(&whole, &bits));
        ASSERT_EQ(row.padded ? VmPaddedBitCount(size, native) : count, bits);
        for (uint64_t k = 0; k < bits; ++k) {
            EXPECT_EQ(k < count && marked[k], whole.Test(k)) << "cluster " << k;
        }
        const std::vector<uint64_t> list = Shuffled(count);
        ZvBitmap listed;
        uint64_t listed_bits = 0;
        ASSERT_EQ(0, d->GetClusterBitByClusterNumArray(list.data(), list.size(), &listed, &listed_bits));
        uint8_t* items = nullptr;
        uint64_t item_count = 0;
        ASSERT_EQ(0, d->GetMutiDiskClusterIndexItem(native, list.data(), list.size(), &items, &item_count));
        ASSERT_EQ(list.size(), item_count);
        for (uint64_t p = 0; p < list.size(); ++p) {
            EXPECT_EQ(marked[list[p]], listed.Test(p)) << "cluster " << list[p];
            // Every cluster is held by some layer: data, or zeros.
            EXPECT_EQ(marked[list[p]] ? 0x01 : 0x02, items[p]) << "index item of cluster " << list[p];
            if (p % 3 == 0) {
                int32_t used = 0;
                ASSERT_EQ(0, d->GetClusterUsedByClusterNum(list[p], &used));
                EXPECT_EQ(marked[list[p]] ? 1 : 2, used) << "cluster " << list[p];
            }
        }
        ZvUtil::Free(reinterpret_cast<char*>(items));
        listed.Destroy();

        // Against the raw image the overlay names, only what the overlay holds changed; a raw
        // volume has no earlier point in its chain, so against another volume all of it counts
        // as changed.
        const std::string diff = row.overlay ? raw_file : dir_.File("earlier.raw");
        ZvBitmap changed;
        uint64_t changed_bits = 0;
        ASSERT_EQ(0, d->GetDiffDiskBitmap(diff, &changed, &changed_bits));
        uint8_t* changed_items = nullptr;
        ASSERT_EQ(0, d->GetMutiDiffDiskClusterIndexItem(native, diff, list.data(), list.size(), &changed_items,
                                                        &item_count));
        for (uint64_t p = 0; p < list.size(); ++p) {
            const uint64_t k = list[p];
            EXPECT_EQ(!row.overlay || top_holds[k], changed.Test(k)) << "cluster " << k;
            const uint8_t want = row.overlay && !top_holds[k] ? 0x00 : (marked[k] ? 0x01 : 0x02);
            EXPECT_EQ(want, changed_items[p]) << "changed index item of cluster " << k;
        }
        ZvUtil::Free(reinterpret_cast<char*>(changed_items));
        changed.Destroy();

        ExpectClusterData(d.get(), raw, native, whole);
        for (uint64_t r : {static_cast<uint64_t>(native), std::max<uint64_t>(native / 2, 4 * K), 1024 * K}) {
            SCOPED_TRACE("at " + std::to_string(r));
            const std::vector<uint64_t> every =
                ExpectDigests(d.get(), guest_file, size, r, native, dir_.File("padded.raw"));
            if (r == native) {
                continue;
            }
            ExpectRequestedData(d.get(), raw, every, r);
        }
        EXPECT_EQ("", rawtest::ReadOfAHole(recording.reads, disktest::Map(raw_file, "raw")));

        // A recovery of the marked clusters into a fresh file gives the same disk.
        const std::string restored = dir_.File("restored.raw");
        zvtest::RunArgv({"rm", "-f", restored});
        ASSERT_EQ("", Tool({"truncate", "-s", std::to_string(size), restored}));
        std::unique_ptr<VmDiskDriverInterface> w(row.make());
        ASSERT_EQ(0, w->OpenVirtualDisk(Params(restored, native, VM_DISK_OPEN_RECOVERY)));
        ReplayMarkedClusters(w.get(), whole, raw, native);
        EXPECT_TRUE(zvtest::ReadFile(restored) == raw) << "the restored disk differs from the guest's bytes";
        whole.Destroy();
        d->CloseVirtualDisk();
        EXPECT_EQ(0, d->GetCloseStatus());
    }
}

INSTANTIATE_TEST_SUITE_P(Drivers, RawConformance, ::testing::ValuesIn(kRawRows),
                         [](const ::testing::TestParamInfo<RawRow>& info) { return info.param.name; });

// ---- RBD volumes ----
//
// An RBD volume is no chain: each view above becomes a volume holding the earlier point's
// bytes at snapshot "then" and the present ones at "now", written over them by qemu-img
// convert (so rewrites, unchanged data, zeroed and discarded ranges all occur), on the
// single-node test cluster. rbd export and rbd diff say what every answer must be. The driver
// writes the Ceph client files of its open under /etc/backup_system, so the queries run in a
// second run of this program inside a private mount namespace whose /etc/backup_system is a
// sandbox folder.
const char* const kInsideSandbox = "ZV_RBD_CONFORMANCE_SANDBOX";

// What only a volume shows: a whole 4 MiB object that held data is trimmed (rbd diff reports
// it as gone, not as data), next to a partial rewrite.
const ChainSpec kRbdViews[] = {
    {"a whole object trimmed",
     "qemu-img create -q -f raw whole.raw 9437184 && qemu-io -f raw -c 'write -P 12 0 9M' whole.raw >/dev/null"
     " && cp whole.raw whole_then.raw"
     " && qemu-io -f raw -c 'write -z 4M 4M' -c 'write -P 13 8M 4k' whole.raw >/dev/null",
     "-f raw whole.raw", 65536, "", "", "-f raw whole_then.raw", false, 0},
};

class RbdVolumeFixture {
public:
    explicit RbdVolumeFixture(zvtest::CephCluster* cluster) : cluster_(cluster) {}

    // Lays the earlier and present views out as one volume with the two snapshots. The
    // present view's zero runs are discarded after the copy, as a guest's trim would.
    bool Install(const std::string& image, const std::string& then_file, const std::string& now_file) const {
        const std::string target = "rbd:" + zvtest::CephCluster::Pool() + "/" + image + ":conf=" + cluster_->Conf() +
                                   ":id=admin:keyring=" + cluster_->AdminKeyring();
        const std::string now = zvtest::ReadFile(now_file);
        std::vector<std::string> trim = {"qemu-io", "-f", "raw"};
        const uint64_t block = 64 * K;
        for (uint64_t off = 0; off < now.size(); off += block) {
            uint64_t end = off;
            while (end + block <= now.size() && indextest::AllZero(now, end, block)) {
                end += block;
            }
            if (end > off) {
                trim.insert(trim.end(), {"-c", "discard " + std::to_string(off) + " " + std::to_string(end - off)});
                off = end;
            }
        }
        trim.push_back(target);
        return cluster_->Import(image, zvtest::ReadFile(then_file)) && Snap(image, "then") &&
               zvtest::RunArgv({"qemu-img", "convert", "-n", "-f", "raw", "-O", "raw", now_file, target}).exit_code ==
                   0 &&
               zvtest::RunArgv(trim).exit_code == 0 && Snap(image, "now");
    }
    VmDiskDriverOpenParams Backup(const std::string& image, uint32_t cluster) const {
        VmDiskDriverOpenParams p = Base(image, cluster);
        p.open_flag = VM_DISK_OPEN_BACKUP;
        p.snapshot_id = p.snapshot_name = "now";
        return p;
    }
    VmDiskDriverOpenParams Recovery(const std::string& image, uint32_t cluster) const {
        VmDiskDriverOpenParams p = Base(image, cluster);
        p.open_flag = VM_DISK_OPEN_RECOVERY;
        return p;
    }

private:
    bool Snap(const std::string& image, const std::string& snap) const {
        return cluster_->Rbd({"snap", "create", zvtest::CephCluster::Pool() + "/" + image + "@" + snap}).exit_code == 0;
    }
    // A Cinder volume of the restricted client, as the back-end JSON carries it.
    VmDiskDriverOpenParams Base(const std::string& image, uint32_t cluster) const {
        const std::string conf = zvtest::ReadFile(cluster_->Conf());
        const size_t at = conf.find("fsid = ");
        KvmVmDisk disk;
        disk.cinder_backend_info.volume_driver = "cinder.volume.drivers.rbd.RBDDriver";
        disk.cinder_backend_info.key_value_list = {{"rbd_user", zvtest::CephCluster::Client()}};
        disk.cinder_backend_info.ceph_config = conf;
        disk.cinder_backend_info.ceph_keyring = zvtest::ReadFile(cluster_->Keyring());
        disk.cinder_backend_info.ceph_fsid = at == std::string::npos ? "" : conf.substr(at + 7, conf.find('\n', at) - at - 7);
        VmDiskDriverOpenParams p;
        p.disk_identity = zvtest::CephCluster::Pool() + "/" + image;
        p.storage_type = VM_STORAGE_CEPH;
        p.snapshot_type = VM_SNAPSHOT_INTERNAL;
        p.disk_type = VM_DISK_TYPE_RAW;
        p.hypervisor_type = 14;
        p.cluster_size = cluster;
        KvmUtil::CreateBackendConnParamsJsonString(disk, &p.extra_storage_json);
        return p;
    }
    zvtest::CephCluster* cluster_;
};

// Every query of one volume against rbd: `now` and `then` are the two snapshots' exports.
void CheckRbdVolume(VmDiskDriverInterface* d, const std::string& now, const std::string& then, uint64_t native,
                    const std::vector<zvtest::CephCluster::Extent>& since_creation,
                    const std::vector<zvtest::CephCluster::Extent>& changes, const std::string& now_file,
                    const std::string& scratch) {
    const uint64_t size = now.size();
    const uint64_t count = (size + native - 1) / native;
    const uint64_t gib = 1024 * 1024 * K;
    const std::vector<uint8_t> items = zvtest::CephCluster::IndexItems(since_creation, count, native);
    const std::vector<uint8_t> changed_items = zvtest::CephCluster::IndexItems(changes, count, native);

    // Allocation: bits for the volume's size rounded up to whole GiB, marked where rbd diff
    // reports data; the list form, index items and used flags agree, past the end included.
    ZvBitmap whole;
    uint64_t bits = 0;
    ASSERT_EQ(0, d->GetDiskBitmap(&whole, &bits));
    ASSERT_EQ((size + gib - 1) / gib * gib / native, bits);
    for (uint64_t k = 0; k < bits; ++k) {
        ASSERT_EQ(k < count && items[k] == 0x01, whole.Test(k)) << "cluster " << k;
    }
    std::vector<uint64_t> list = Shuffled(count);
    list.push_back(bits + 3);
    ZvBitmap listed;
    uint64_t listed_bits = 0;
    ASSERT_EQ(0, d->GetClusterBitByClusterNumArray(list.data(), list.size(), &listed, &listed_bits));
    uint8_t* item_block = nullptr;
    uint64_t item_count = 0;
    ASSERT_EQ(0, d->GetMutiDiskClusterIndexItem(static_cast<uint32_t>(native), list.data(), list.size(), &item_block,
                                                &item_count));
    ASSERT_EQ(list.size(), item_count);
    for (uint64_t p = 0; p < list.size(); ++p) {
        const bool inside = list[p] < count;
        EXPECT_EQ(inside && whole.Test(list[p]), listed.Test(p)) << "cluster " << list[p];
        EXPECT_EQ(inside ? items[list[p]] : 0, item_block[p]) << "index item of cluster " << list[p];
        if (p % 5 == 0) {
            int32_t used = 0;
            ASSERT_EQ(0, d->GetClusterUsedByClusterNum(list[p], &used));
            EXPECT_EQ(inside && whole.Test(list[p]) ? 1 : 2, used) << "cluster " << list[p];
        }
    }
    ZvUtil::Free(reinterpret_cast<char*>(item_block));
    listed.Destroy();

    // Data of every cluster, the marked ones in backup order first, and digests at the native
    // size and at a smaller and a larger one.
    std::vector<uint64_t> order;
    for (uint64_t k = 0; k < count; ++k) {
        if (whole.Test(k)) {
            order.push_back(k);
        }
    }
    for (uint64_t k = 0; k < count; ++k) {
        order.push_back(k);
    }
    std::vector<KvmClusterIoVectorItem> data;
    ASSERT_EQ(0, d->GetClusterDataByNumArray(order, &data));
    ASSERT_EQ(order.size(), data.size());
    for (uint64_t p = 0; p < order.size(); ++p) {
        EXPECT_TRUE(std::string(data[p].data, data[p].data_len) == indextest::ClusterBytes(now, order[p], native))
            << "cluster " << order[p];
        ZvUtil::Free(data[p].data);
    }
    ExpectByteReads(d, now, native, FirstCluster(whole, count, true), FirstCluster(whole, count, false));
    for (uint64_t r : {native, 8 * K, 1024 * K}) {
        SCOPED_TRACE("digests at " + std::to_string(r));
        const std::vector<uint64_t> every = ExpectDigests(d, now_file, size, r, native, scratch);
        if (r == native) {
            continue;
        }
        ExpectRequestedData(d, now, every, r);
    }

    // Changes since "then": marked where rbd diff --from-snap reports anything, so every
    // cluster whose bytes differ; the changed clusters' data as a backup reads them next.
    ZvBitmap changed;
    uint64_t changed_bits = 0;
    ASSERT_EQ(0, d->GetDiffDiskBitmap("then", &changed, &changed_bits));
    ASSERT_EQ(bits, changed_bits);
    std::vector<uint64_t> all(count);
    for (uint64_t k = 0; k < count; ++k) {
        all[k] = k;
    }
    uint8_t* diff_items = nullptr;
    uint64_t diff_count = 0;
    ASSERT_EQ(0, d->GetMutiDiffDiskClusterIndexItem(static_cast<uint32_t>(native), "then", all.data(), all.size(),
                                                    &diff_items, &diff_count));
    ASSERT_EQ(count, diff_count);
    std::vector<uint64_t> changed_list;
    for (uint64_t k = 0; k < bits; ++k) {
        ASSERT_EQ(k < count && changed_items[k] != 0, changed.Test(k)) << "cluster " << k;
        if (k >= count) {
            continue;
        }
        EXPECT_EQ(changed_items[k], diff_items[k]) << "changed index item of cluster " << k;
        if (indextest::ClusterBytes(now, k, native) != indextest::ClusterBytes(then, k, native)) {
            EXPECT_TRUE(changed.Test(k)) << "cluster " << k << " changed but is not marked";
        }
        if (changed.Test(k)) {
            changed_list.push_back(k);
        }
        if (k % 7 == 0) {
            int32_t used = 0;
            ASSERT_EQ(0, d->GetDiffClusterUsedByClusterNum("then", k, &used));
            EXPECT_EQ(changed.Test(k) ? 1 : 2, used) << "cluster " << k;
        }
    }
    ZvUtil::Free(reinterpret_cast<char*>(diff_items));
    changed.Destroy();
    whole.Destroy();
    data.clear();
    ASSERT_EQ(0, d->GetClusterDataByNumArray(changed_list, &data));
    for (uint64_t p = 0; p < changed_list.size(); ++p) {
        EXPECT_TRUE(std::string(data[p].data, data[p].data_len) == indextest::ClusterBytes(now, changed_list[p], native))
            << "changed cluster " << changed_list[p];
        ZvUtil::Free(data[p].data);
    }
    ZvBitmap missing;
    EXPECT_EQ(316, d->GetDiffDiskBitmap("no-such-snapshot", &missing, &changed_bits));
}

TEST(RbdVolumeConformance, EveryQueryAnswersWhatRbdExports) {
    if (getenv(kInsideSandbox) == nullptr) {
        zvtest::CommandResult check =
            zvtest::RunArgv({"/bin/bash", std::string(ZV_TEST_SUPPORT_DIR) + "/ceph_cluster.sh", "check"});
        if (check.exit_code != 0) {
            GTEST_SKIP() << "Ceph test cluster unavailable: the Ceph packages are not installed: " << check.err;
        }
        char self[PATH_MAX] = {0};
        ASSERT_GT(readlink("/proc/self/exe", self, sizeof(self) - 1), 0);
        zvtest::Sandbox box;
        zvtest::CommandResult r = box.Run({"env", std::string(kInsideSandbox) + "=1", self,
                                           "--gtest_filter=RbdVolumeConformance.EveryQueryAnswersWhatRbdExports"});
        EXPECT_EQ(0, r.exit_code) << r.out << r.err;
        EXPECT_NE(std::string::npos, r.out.find("[  PASSED  ] 1 test")) << r.out;
        return;
    }
    zvtest::CephCluster* cluster = zvtest::CephCluster::Instance();
    cluster->SetUp();
    struct Stop {
        zvtest::CephCluster* c;
        ~Stop() { c->TearDown(); }
    } stop{cluster};
    ASSERT_TRUE(cluster->Up()) << cluster->Problem();
    RbdVolumeFixture fixture(cluster);
    zvtest::TempDir dir;
    int n = 0;
    std::vector<ChainSpec> views(std::begin(kChains), std::end(kChains));
    views.insert(views.end(), std::begin(kRbdViews), std::end(kRbdViews));
    for (const ChainSpec& c : views) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(0, zvtest::RunShell("cd " + dir.Path() + " && " + c.build).exit_code);
        const std::string now_args =
            std::string(*c.snapshot ? "-l snapshot.name=" + std::string(c.snapshot) + " " : "") + c.top;
        for (const std::string& view : {now_args + " now.raw", std::string(c.diff_raw) + " then.raw"}) {
            ASSERT_EQ(0, zvtest::RunShell("cd " + dir.Path() + " && qemu-img convert -O raw " + view).exit_code);
        }
        const std::string image = "volume-conformance-" + std::to_string(n++);
        ASSERT_TRUE(fixture.Install(image, dir.File("then.raw"), dir.File("now.raw")));
        const std::string now = cluster->Export(image + "@now");
        const std::string then = cluster->Export(image + "@then");
        ASSERT_TRUE(now == zvtest::ReadFile(dir.File("now.raw"))) << "the volume does not hold qemu's view";
        std::vector<zvtest::CephCluster::Extent> since_creation;
        std::vector<zvtest::CephCluster::Extent> changes;
        ASSERT_TRUE(cluster->Diff(image + "@now", "", &since_creation));
        ASSERT_TRUE(cluster->Diff(image + "@now", "then", &changes));

        VmOpenstackDiskDriver d;
        ASSERT_EQ(0, d.OpenVirtualDisk(fixture.Backup(image, c.native)));
        CheckRbdVolume(&d, now, then, c.native, since_creation, changes, dir.File("now.raw"), dir.File("padded.raw"));
        d.CloseVirtualDisk();
        EXPECT_EQ(0, d.GetCloseStatus());

        // A recovery of the marked clusters into a fresh volume exports equal.
        const std::string fresh = image + "-restored";
        ASSERT_EQ(0, cluster->Rbd({"create", "--size", std::to_string(now.size()) + "B",
                                   zvtest::CephCluster::Pool() + "/" + fresh})
                         .exit_code);
        VmOpenstackDiskDriver w;
        ASSERT_EQ(0, w.OpenVirtualDisk(fixture.Recovery(fresh, c.native)));
        std::vector<KvmRawDataVectorItem> writes;
        for (uint64_t off = 0; off < now.size(); off += c.native) {
            if (!indextest::AllZero(now, off, c.native)) {
                KvmRawDataVectorItem item;
                item.offset = off;
                item.data_len = static_cast<uint32_t>(std::min<uint64_t>(c.native, now.size() - off));
                item.data = now.data() + off;
                writes.push_back(item);
            }
        }
        ASSERT_EQ(0, w.WriteMutiRawData(writes));
        w.CloseVirtualDisk();
        EXPECT_EQ(0, w.GetCloseStatus());
        EXPECT_TRUE(cluster->Export(fresh) == now) << "the restored volume differs from the backup";
    }
}

INSTANTIATE_TEST_SUITE_P(Drivers, DriverConformance, ::testing::ValuesIn(kFixtures),
                         [](const ::testing::TestParamInfo<FixtureRow>& info) { return info.param.name; });

}  // namespace
