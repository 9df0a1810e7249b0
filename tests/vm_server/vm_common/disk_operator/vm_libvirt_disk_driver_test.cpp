/*
 * Opens qcow2 images made by qemu-img and qemu-io through the libvirt driver and holds its answers
 * against what qemu reads and maps from the same files. Create and QemuIo build the images, Probe
 * opens them and exposes the driver's inner state, and CheckAgainstQemu compares the open driver
 * with the raw bytes from Raw and the allocation that FromMap derives from qemu's map. An image
 * must be complete before it is opened and before Raw reads it, since both views have to show the
 * same state. Refusals are pinned to their numeric codes, and the state left behind by a refused
 * or closed disk is checked as well.
 */
#include "disk_operator/vm_libvirt_disk_driver.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <sstream>

#include "disk_operator/vm_fs_storage_connector.h"
#include "disk_operator/vm_qcow_single_disk_operator.h"
#include "disk_test_images.h"
#include "zv_common/zv_bitmap.h"
#include "zv_common/zv_log.h"
#include "zv_common/zv_util.h"

namespace {

using disktest::QemuIo;
using disktest::Tool;

// The driver with its state in view.
class Probe : public VmLibvirtDiskDriver {
public:
    // Closes the disk when a Probe leaves its scope, also when a failed ASSERT returns early.
    // Tests that have closed already rely on a second close doing nothing.
    ~Probe() override { CloseVirtualDisk(); }
    uint32_t Native() const { return native_cluster_size; }
    uint32_t MinSize() const { return min_chain_cluster_size; }
    int State() const { return open_state; }
    // Holds the backing layers without the top image, keyed by the backing name as the overlay
    // above wrote it, so a relative name stays relative here.
    const std::map<std::string, VmSingleDiskOperatorInterface*>& Chain() const { return chain_operators; }
    bool HasTop() const { return current_operator != nullptr; }
    // The tests expect this copy after an external open and none after an internal snapshot open
    // or a refused one.
    bool HasL1Copy() const { return l1_table != nullptr; }
    const VmQCowHeader& TopHeader() const { return top_header; }
    // Fills the parameters without opening a disk, which is all that CreateLanfreePath needs.
    void SetParams(const VmDiskDriverOpenParams& p) { open_params = p; }
    // Sends the top image (or one backing layer) through another connector from now on.
    void Route(VmStorageConnectorInterface* c, const std::string& layer = "") {
        // at() throws on a layer name that is not in the chain, so a mistyped name ends the test
        // instead of leaving the connector unchanged.
        VmSingleDiskOperatorInterface* op = layer.empty() ? current_operator : chain_operators.at(layer);
        // A failed ASSERT here returns from Route alone and the calling test runs on; the same
        // holds for DropLayer and CheckAgainstQemu.
        ASSERT_EQ(0, op->Init(c, 0));
    }
    // Takes one backing layer out of the map (closing it), as if it had never been opened.
    void DropLayer(const std::string& name) {
        auto it = chain_operators.find(name);
        ASSERT_NE(it, chain_operators.end());
        // The map holds plain pointers, so the layer is closed and deleted by hand before its
        // entry goes; erasing alone would leak the operator and its open image.
        it->second->CloseVdisk();
        delete it->second;
        chain_operators.erase(it);
    }
};

// A backup open of a qcow2 file in directory storage is the common ground; tests that need
// something else change single fields of the result. Name and id matter for internal snapshots and
// stay empty otherwise.
VmDiskDriverOpenParams Params(const std::string& disk, int snapshot_type, const std::string& name = "",
                              const std::string& id = "") {
    VmDiskDriverOpenParams p;
    p.disk_identity = disk;
    p.storage_type = VM_STORAGE_DIR;
    p.open_flag = VM_DISK_OPEN_BACKUP;
    p.disk_type = VM_DISK_TYPE_QCOW2;
    p.snapshot_type = snapshot_type;
    p.snapshot_name = name;
    p.snapshot_id = id;
    p.hypervisor_type = 4;
    return p;
}

// Returns the tool's error text, so callers compare with an empty string to demand success. With
// an empty size qemu-img takes the virtual size from the backing image, which must then exist.
std::string Create(const std::string& path, uint32_t cluster, const std::string& size,
                   const std::string& backing = "", const std::string& backing_format = "qcow2") {
    std::vector<std::string> argv = {"qemu-img", "create", "-q", "-f", "qcow2", "-o",
                                     "cluster_size=" + std::to_string(cluster)};
    if (!backing.empty()) {
        // Without a size qemu-img has to open the backing image to learn one, so the check is
        // switched off just when a size is given.
        if (!size.empty()) {
            argv.push_back("-u");  // the backing image need not exist (or may loop)
        }
        argv.insert(argv.end(), {"-b", backing, "-F", backing_format});
    }
    argv.push_back(path);
    if (!size.empty()) {
        argv.push_back(size);
    }
    return Tool(argv);
}

// What qemu says of every native cluster: holds data somewhere in the chain, and the
// index byte that follows (data 0x01; no data but zeros met 0x02; nothing 0x00).
struct Expected {
    std::vector<bool> allocated;
    std::vector<uint8_t> items;
};

// Folds qemu's extents, which may be smaller or larger than a cluster, into one answer per native
// cluster. An extent marks each cluster it touches: with 65536-byte clusters, start 61440 and
// length 8192 end at byte 69631 and mark clusters 0 and 1.
Expected FromMap(const std::string& image, uint64_t size, uint32_t native) {
    std::vector<disktest::MapEntry> map = disktest::Map(image);
    // Rounds up so that a partial last cluster counts: 6 MiB + 4608 bytes at 65536 bytes give 97
    // clusters, not 96.
    uint64_t count = (size + native - 1) / native;
    Expected e;
    e.allocated.assign(count, false);
    e.items.assign(count, 0);
    std::vector<bool> zero(count, false);
    for (const disktest::MapEntry& m : map) {
        // An empty extent at offset 0 would make start + length - 1 wrap to a huge number, and the
        // loop below would then mark the whole disk.
        if (m.length == 0) {
            continue;
        }
        for (uint64_t c = m.start / native; c <= (m.start + m.length - 1) / native && c < count; ++c) {
            if (m.data) {
                // Ranges that no layer holds also read as zeros, so zero alone is not enough;
                // present tells zeros that a layer recorded from plain absence.
                e.allocated[c] = true;
            } else if (m.zero && m.present) {
                zero[c] = true;
            }
        }
    }
    for (uint64_t c = 0; c < count; ++c) {
        // Data wins over zeros: a 64 KiB cluster with 4 KiB of data and recorded zeros in the rest
        // gives 0x01, because its bytes must be read.
        e.items[c] = e.allocated[c] ? 0x01 : (zero[c] ? 0x02 : 0x00);
    }
    return e;
}

class LibvirtDriverTest : public ::testing::Test {
protected:
    // Every answer of an open driver against qemu's view of the same disk: `raw` is what
    // qemu-img convert reads, `oracle` the image whose map gives the allocation.
    void CheckAgainstQemu(Probe& d, const std::string& raw, const std::string& oracle) {
        const uint32_t native = d.Native();
        // Guards the divisions below; a driver opened for recovery has a native size of 0.
        ASSERT_GT(native, 0u);
        const uint64_t size = d.TopHeader().size;
        ASSERT_EQ(size, raw.size());
        const uint64_t count = (size + native - 1) / native;
        Expected want = FromMap(oracle, size, native);

        ZvBitmap bitmap;
        uint64_t bits = 0;
        ASSERT_EQ(0, d.GetDiskBitmap(&bitmap, &bits));
        ASSERT_EQ(count, bits);
        std::vector<uint64_t> all(count);
        for (uint64_t c = 0; c < count; ++c) {
            all[c] = c;
            EXPECT_EQ(want.allocated[c], bitmap.Test(c)) << "bitmap cluster " << c;
            int32_t used = 0;
            ASSERT_EQ(0, d.GetClusterUsedByClusterNum(c, &used));
            // The flag is 1 for a cluster held somewhere in the chain and 2 for one held nowhere,
            // so it must not be read as a boolean.
            EXPECT_EQ(want.allocated[c] ? 1 : 2, used) << "used cluster " << c;
        }
        // The list query below fills the same object again, so the first result is released before
        // that.
        bitmap.Destroy();

        uint8_t* items = nullptr;
        uint64_t item_count = 0;
        ASSERT_EQ(0, d.GetMutiDiskClusterIndexItemInternal(all.data(), count, &items, &item_count));
        ASSERT_EQ(count, item_count);
        for (uint64_t c = 0; c < count; ++c) {
            // Index items are finer than the bitmap: clusters with the bitmap bit clear still
            // split into 0x02 for recorded zeros and 0x00 for nothing.
            EXPECT_EQ(want.items[c], items[c]) << "index item cluster " << c;
            uint8_t one = 0;
            ASSERT_EQ(0, d.GetOneDiskClusterIndexItemInternal(c, &one));
            EXPECT_EQ(want.items[c], one);
        }
        // Item arrays and cluster buffers come from the driver and belong to the caller, who gives
        // them back with ZvUtil::Free.
        ZvUtil::Free(items);

        // A shuffled list with a repeat answers by position.
        std::vector<uint64_t> list = {count - 1, 0, count / 2, 0, 3 % count};
        // With 97 clusters the list is 96, 0, 48, 0, 3, so bits 1 and 3 both answer for cluster 0.
        // The remainder in the last entry keeps it in range on a disk of fewer than four clusters.
        ASSERT_EQ(0, d.GetClusterBitByClusterNumArray(list.data(), list.size(), &bitmap, &bits));
        ASSERT_EQ(list.size(), bits);
        for (size_t p = 0; p < list.size(); ++p) {
            EXPECT_EQ(want.allocated[list[p]], bitmap.Test(p)) << "list position " << p;
        }
        bitmap.Destroy();

        // The whole disk in one range, and ranges that start and end inside clusters.
        std::string whole(size, '\x7f');
        // The buffer starts as 0x7f, a byte no test writes, so a hole that the driver skips
        // instead of filling with zeros shows up as a difference. The length is 32 bits wide,
        // which limits this check to disks under 4 GiB.
        ASSERT_EQ(0, d.GetMappedDataByOffset(0, static_cast<uint32_t>(size), &whole[0]));
        EXPECT_TRUE(whole == raw) << "whole disk differs from qemu-img convert";
        // With 64 KiB clusters the first range crosses from cluster 0 into 1 and the second,
        // ending at 312345, runs through clusters 0 to 4. The disk must be at least that long for
        // these ranges to be valid.
        for (auto r : std::vector<std::pair<uint64_t, uint64_t>>{
                 {native - 10, 20}, {12345, 300000}, {size - 100, 100}, {native, native}, {1, 1}}) {
            std::string part(r.second, '\x7f');
            ASSERT_EQ(0, d.GetMappedDataByOffset(r.first, static_cast<uint32_t>(r.second), &part[0]));
            EXPECT_TRUE(part == raw.substr(r.first, r.second)) << "range at " << r.first;
        }

        // Every cluster's bytes and digest; the last, partial cluster is padded with zeros.
        std::string md5_args = "cd " + dir_.Path() + " && md5sum";
        std::vector<std::string> md5s(count);
        for (uint64_t c = 0; c < count; ++c) {
            std::string want_bytes = raw.substr(c * native, native);
            // For a disk of 6 MiB + 4608 bytes the last substr yields 4608 bytes and the resize
            // adds 60928 zeros, since the driver returns a full cluster there too.
            want_bytes.resize(native, '\0');
            char* data = nullptr;
            uint32_t length = 0;
            ASSERT_EQ(0, d.GetClusterDataByNum(c, &data, &length));
            ASSERT_EQ(native, length);
            EXPECT_EQ(0, memcmp(data, want_bytes.data(), native)) << "cluster " << c;
            ZvUtil::Free(data);
            ASSERT_EQ(0, d.GetClusterMd5byNum(c, &md5s[c]));
            std::string name = "md5_" + std::to_string(c);
            ASSERT_TRUE(zvtest::WriteFile(dir_.File(name), want_bytes));
            md5_args += " " + name;
        }
        // One md5sum call covers all cluster files. It prints its lines in argument order, so line
        // c read below belongs to cluster c.
        zvtest::CommandResult r = zvtest::RunShell(md5_args);
        ASSERT_EQ(0, r.exit_code) << r.err;
        std::istringstream lines(r.out);
        for (uint64_t c = 0; c < count; ++c) {
            std::string digest, name;
            lines >> digest >> name;
            EXPECT_EQ(digest, md5s[c]) << "md5 of cluster " << c;
        }
        // A digest of a byte range against md5sum of the same bytes.
        ASSERT_TRUE(zvtest::WriteFile(dir_.File("range.bin"), raw.substr(777, 200000)));
        // Bytes 777 to 200776 start and end inside 64 KiB clusters, so parts of four clusters must
        // join without a gap for the digests to agree.
        std::string range(200000, '\0');
        ASSERT_EQ(0, d.GetMappedDataByOffset(777, 200000, &range[0]));
        EXPECT_EQ(zvtest::Md5sumOf(dir_.File("range.bin")), ZvUtil::Md5(range.data(), static_cast<int>(range.size())));
    }

    // Options such as -l pick an internal snapshot instead of the active state. Each call
    // overwrites the same output file, but the bytes are returned as a string, so earlier results
    // stay valid.
    std::string Raw(const std::vector<std::string>& convert_options, const std::string& image) {
        std::string out = dir_.File("raw.out");
        std::vector<std::string> argv = {"qemu-img", "convert"};
        argv.insert(argv.end(), convert_options.begin(), convert_options.end());
        argv.insert(argv.end(), {"-O", "raw", image, out});
        // ASSERT cannot be used in a method that returns a value, so a failed conversion is
        // recorded here and the comparison that follows fails as well.
        EXPECT_EQ("", Tool(argv));
        return zvtest::ReadFile(out);
    }

    zvtest::TempDir dir_;
};

// A base and three overlays with 4 KiB, 2 MiB, 64 KiB and 64 KiB clusters, named relative,
// absolute and relative through another folder; data, zeros over data, discards and
// compressed clusters in every layer, and a virtual size that ends inside a cluster.
TEST_F(LibvirtDriverTest, ExternalChainOfThreeOverlaysReadsAsQemuReadsIt) {
    ASSERT_EQ(0, mkdir(dir_.File("a").c_str(), 0755));
    ASSERT_EQ(0, mkdir(dir_.File("b").c_str(), 0755));
    const std::string base = dir_.File("a/base.qcow2");
    const std::string o1 = dir_.File("a/o1.qcow2");
    const std::string o2 = dir_.File("b/o2.qcow2");
    const std::string top = dir_.File("b/top.qcow2");
    // 4608 is 4096 + 512, so the disk ends 512 bytes into a 4 KiB cluster of the base and 4608
    // bytes into a 64 KiB cluster of the top.
    const std::string size = std::to_string(6 * 1024 * 1024 + 4608);
    ASSERT_EQ("", Create(base, 4096, size));
    // The zeros at 512k cover data, while those at 1216k go where the base has none. No overlay
    // touches the latter, so they test a native cluster (number 19) whose only record is a 4 KiB
    // one far down the chain.
    ASSERT_EQ("", QemuIo(base, "qcow2",
                         {"write -P 0x11 0 1M", "write -c -P 0x12 1M 4k", "write -c -P 0x13 2M 64k",
                          "write -P 0x14 6M 4608", "write -z 512k 64k", "write -z 1216k 4k"}));
    ASSERT_EQ("", Create(o1, 2 * 1024 * 1024, "", "base.qcow2"));            // relative
    // Writing 8 KiB makes this layer take a whole 2 MiB cluster and copy the rest from the base.
    // It therefore answers for the top's clusters 32 to 63, except 48, which the next overlay
    // rewrites.
    ASSERT_EQ("", QemuIo(o1, "qcow2", {"write -P 0x21 2M 8k", "write -z 4M 2M"}));
    ASSERT_EQ("", Create(o2, 65536, "", o1));                                 // absolute
    ASSERT_EQ("", QemuIo(o2, "qcow2",
                         {"write -P 0x31 0 64k", "write -z 128k 64k", "discard 256k 64k", "write -c -P 0x33 3M 64k",
                          "write -P 0x34 5M 4k"}));
    ASSERT_EQ("", Create(top, 65536, "", "../b/o2.qcow2"));                   // relative, another way
    // Zeroing 4 KiB of a 64 KiB cluster whose data lies in the layer below forces a copy, so
    // cluster 0 reads as 4 KiB of zeros and then 0x31. The last cluster likewise becomes 512 bytes
    // of 0x42 followed by 4096 bytes of 0x14 from the base.
    ASSERT_EQ("", QemuIo(top, "qcow2", {"write -P 0x41 64k 64k", "write -z 0 4k", "write -P 0x42 6M 512"}));

    Probe d;
    ASSERT_EQ(0, d.OpenVirtualDisk(Params(top, VM_SNAPSHOT_EXTERNAL)));
    EXPECT_EQ(VM_DISK_OPEN_BACKUP, d.State());
    // Queries count in clusters of the top image, while the smallest size in the chain is kept
    // apart: layers of 65536, 65536, 2 MiB and 4096 bytes give 65536 here and 4096 below.
    EXPECT_EQ(65536u, d.Native());
    EXPECT_EQ(4096u, d.MinSize());
    EXPECT_TRUE(d.HasL1Copy());
    ASSERT_EQ(3u, d.Chain().size());
    EXPECT_EQ(1u, d.Chain().count("../b/o2.qcow2"));
    EXPECT_EQ(1u, d.Chain().count(o1));
    EXPECT_EQ(1u, d.Chain().count("base.qcow2"));

    VmQCowHeader h;
    ASSERT_EQ(0, d.GetDiskHeader(&h));
    EXPECT_EQ(kQcowMagic, h.magic);
    EXPECT_EQ(6u * 1024 * 1024 + 4608, h.size);
    EXPECT_EQ(16u, h.cluster_bits);

    CheckAgainstQemu(d, Raw({}, top), top);
    d.CloseVirtualDisk();
    EXPECT_EQ(0, d.State());
    EXPECT_FALSE(d.HasTop());
    EXPECT_TRUE(d.Chain().empty());
    d.CloseVirtualDisk();  // again: nothing to do
}

// A top image with internal snapshots over a backing image: read as of each snapshot, by
// name, by id and by both, as qemu reads it; allocation as qemu maps the image reverted to
// that snapshot.
TEST_F(LibvirtDriverTest, InternalSnapshotsReadAsOfEachSnapshot) {
    const std::string base = dir_.File("base.qcow2");
    const std::string top = dir_.File("top.qcow2");
    ASSERT_EQ("", Create(base, 16384, "4M"));
    ASSERT_EQ("", QemuIo(base, "qcow2", {"write -P 0x01 0 4M"}));
    ASSERT_EQ("", Create(top, 65536, "", "base.qcow2"));
    ASSERT_EQ("", QemuIo(top, "qcow2", {"write -P 0xa1 0 128k", "write -z 1M 64k"}));
    ASSERT_EQ("", Tool({"qemu-img", "snapshot", "-c", "s1", top}));
    ASSERT_EQ("", QemuIo(top, "qcow2", {"write -P 0xb2 64k 128k", "write -z 0 64k", "discard 1M 64k",
                                        "write -c -P 0xb3 2M 64k"}));
    ASSERT_EQ("", Tool({"qemu-img", "snapshot", "-c", "s2", top}));
    // Overwrites the active state after both snapshots, so an open that read the current tables
    // instead of the snapshot's would return 0xc3 and fail.
    ASSERT_EQ("", QemuIo(top, "qcow2", {"write -P 0xc3 0 3M"}));

    struct Case {
        std::string name, id, oracle_name;
    };
    // qemu numbers snapshots from 1, so s1 has id 1 and s2 has id 2. The cases look up by name
    // alone, by id alone, and by both, where both must fit the same snapshot.
    for (const Case& c : std::vector<Case>{{"s1", "", "s1"}, {"", "2", "s2"}, {"s2", "2", "s2"}, {"s1", "1", "s1"}}) {
        SCOPED_TRACE("snapshot name '" + c.name + "' id '" + c.id + "'");
        // qemu's oracle: the image reverted to that snapshot, in the same folder.
        std::string reverted = dir_.File("reverted.qcow2");
        // qemu-img map shows just the active state, so the allocation comes from a copy turned
        // back to the snapshot. The bytes can be converted from the snapshot directly, and the
        // original stays as it is for the next case.
        ASSERT_EQ("", Tool({"cp", top, reverted}));
        ASSERT_EQ("", Tool({"qemu-img", "snapshot", "-a", c.oracle_name, reverted}));
        std::string raw = Raw({"-l", "snapshot.name=" + c.oracle_name}, top);

        Probe d;
        ASSERT_EQ(0, d.OpenVirtualDisk(Params(top, VM_SNAPSHOT_INTERNAL, c.name, c.id)));
        EXPECT_FALSE(d.HasL1Copy());
        EXPECT_EQ(1u, d.Chain().size());
        CheckAgainstQemu(d, raw, reverted);
    }
}

// Refusals: each answers its code and leaves nothing open.
TEST_F(LibvirtDriverTest, BrokenChainsAndUnknownSnapshotsAreRefused) {
    const std::string a = dir_.File("a.qcow2");
    const std::string b = dir_.File("b.qcow2");
    const std::string c = dir_.File("c.qcow2");
    ASSERT_EQ("", Create(a, 65536, "1M"));
    ASSERT_EQ("", Create(b, 65536, "1M", "a.qcow2"));
    ASSERT_EQ("", Create(c, 65536, "1M", b));
    ASSERT_EQ("", Tool({"rm", a}));
    // The top is opened by its absolute path, so comparing names as written would miss the return
    // to c and notice the loop only when b came round again.
    ASSERT_EQ("", Create(a, 65536, "1M", "./c.qcow2"));  // c -> b -> a -> c, under another name
    const std::string self = dir_.File("self.qcow2");
    ASSERT_EQ("", Create(self, 65536, "1M", "self.qcow2"));
    const std::string orphan = dir_.File("orphan.qcow2");
    ASSERT_EQ("", Create(orphan, 65536, "1M", "missing.qcow2"));
    const std::string snap = dir_.File("snap.qcow2");
    ASSERT_EQ("", Create(snap, 65536, "1M"));
    ASSERT_EQ("", Tool({"qemu-img", "snapshot", "-c", "real", snap}));
    const std::string raw_base = dir_.File("raw.img");
    ASSERT_EQ("", Tool({"qemu-img", "create", "-q", "-f", "raw", raw_base, "1M"}));
    const std::string over_raw = dir_.File("over_raw.qcow2");
    ASSERT_EQ("", Create(over_raw, 65536, "", "raw.img", "raw"));

    struct Case {
        std::string what;
        VmDiskDriverOpenParams params;
        int code;
    };
    VmDiskDriverOpenParams bad_flag = Params(snap, VM_SNAPSHOT_EXTERNAL);
    bad_flag.open_flag = 3;
    VmDiskDriverOpenParams bad_type = Params(snap, 7);
    VmDiskDriverOpenParams ceph = Params(snap, VM_SNAPSHOT_EXTERNAL);
    ceph.storage_type = VM_STORAGE_CEPH;
    VmDiskDriverOpenParams unknown_storage = Params(snap, VM_SNAPSHOT_EXTERNAL);
    unknown_storage.storage_type = 15;
    unknown_storage.hypervisor_type = 12;
    VmDiskDriverOpenParams lvm_internal = Params(snap, VM_SNAPSHOT_INTERNAL, "real");
    lvm_internal.storage_type = VM_STORAGE_LOGICAL;
    lvm_internal.hypervisor_type = 23;
    VmDiskDriverOpenParams lvm_chain = Params(b, VM_SNAPSHOT_EXTERNAL);
    lvm_chain.storage_type = VM_STORAGE_LOGICAL;
    lvm_chain.hypervisor_type = 23;
    for (const Case& k : std::vector<Case>{
             {"loop through three images", Params(c, VM_SNAPSHOT_EXTERNAL), 4},
             {"image naming itself", Params(self, VM_SNAPSHOT_EXTERNAL), 4},
             {"missing backing file", Params(orphan, VM_SNAPSHOT_EXTERNAL), 86},
             {"missing top image", Params(dir_.File("none.qcow2"), VM_SNAPSHOT_EXTERNAL), 86},
             {"unknown snapshot name", Params(snap, VM_SNAPSHOT_INTERNAL, "nope"), 3669},
             {"right name, wrong id", Params(snap, VM_SNAPSHOT_INTERNAL, "real", "7"), 3669},
             {"raw top image", Params(raw_base, VM_SNAPSHOT_EXTERNAL), 3194},
             {"empty disk identity", Params("", VM_SNAPSHOT_EXTERNAL), 4},
             {"read open flag", bad_flag, 4},
             {"unknown snapshot type", bad_type, 4},
             {"ceph storage", ceph, 4},
             {"unknown storage type", unknown_storage, 4},
             {"logical storage of hypervisor 23, internal", lvm_internal, 4},
             {"logical storage of hypervisor 23, backing image", lvm_chain, 4},
         }) {
        SCOPED_TRACE(k.what);
        Probe d;
        // Each case gets a fresh driver, so no state carries over from the previous refusal.
        EXPECT_EQ(k.code, d.OpenVirtualDisk(k.params));
        // In the loop cases and with a missing backing file, the top was already open when the
        // refusal came, so these checks prove that a half-built chain is taken down again.
        EXPECT_EQ(0, d.State());
        EXPECT_FALSE(d.HasTop());
        EXPECT_TRUE(d.Chain().empty());
        EXPECT_FALSE(d.HasL1Copy());
    }
    // A qcow2 overlay over a raw image (an external snapshot of a raw disk) opens: the raw
    // layer ends the chain.
    {
        Probe d;
        EXPECT_EQ(0, d.OpenVirtualDisk(Params(over_raw, VM_SNAPSHOT_EXTERNAL)));
        EXPECT_EQ(1u, d.Chain().size());
    }
    // Logical storage is admitted for hypervisor 12, and for 23's external open of a single image.
    VmDiskDriverOpenParams lvm12 = Params(b, VM_SNAPSHOT_EXTERNAL);
    lvm12.storage_type = VM_STORAGE_LOGICAL;
    lvm12.hypervisor_type = 12;
    // Until here a closed the loop. Copying a plain image over it leaves b over a, a chain of two
    // images that hypervisor 12 may open from logical storage.
    std::string restore_a = dir_.File("a2.qcow2");
    ASSERT_EQ("", Create(restore_a, 65536, "1M"));
    ASSERT_EQ("", Tool({"cp", restore_a, a}));
    Probe ok12;
    EXPECT_EQ(0, ok12.OpenVirtualDisk(lvm12));
    VmDiskDriverOpenParams lvm23 = Params(snap, VM_SNAPSHOT_EXTERNAL);
    lvm23.storage_type = VM_STORAGE_LOGICAL;
    lvm23.hypervisor_type = 23;
    Probe ok23;
    EXPECT_EQ(0, ok23.OpenVirtualDisk(lvm23));
}

// A chain of 1000 images opens; one more image is refused.
TEST_F(LibvirtDriverTest, ChainsDeeperThanAThousandImagesAreRefused) {
    // One small template whose backing name is patched per copy; its backing-format
    // extension names qcow2, so every layer opens as qcow2 without a probe.
    const std::string tmpl = dir_.File("tmpl.qcow2");
    ASSERT_EQ("", Create(tmpl, 512, "64k", "L0000.qcow2", "qcow2"));
    std::string bytes = zvtest::ReadFile(tmpl);
    // A qcow2 header keeps the file offset of the backing name as a big-endian 64-bit number at
    // byte 8.
    uint64_t name_at = disktest::ReadBe64(tmpl, 8);
    ASSERT_LT(name_at + 11, bytes.size());
    // Proves that the offset points at the name before it is patched. All names here are 11
    // characters long, so the length stored in the header stays right.
    ASSERT_EQ("L0000.qcow2", bytes.substr(name_at, 11));
    ASSERT_EQ("", Create(dir_.File("L0000.qcow2"), 512, "64k"));
    // Image k names image k - 1, from L0001 over L0000 up to L1000 over L0999, and L0000 has no
    // backing image.
    for (int k = 1; k <= 1000; ++k) {
        char name[16];
        snprintf(name, sizeof(name), "L%04d.qcow2", k - 1);
        std::string copy = bytes;
        memcpy(&copy[name_at], name, 11);
        char file[16];
        snprintf(file, sizeof(file), "L%04d.qcow2", k);
        ASSERT_TRUE(zvtest::WriteFile(dir_.File(file), copy));
    }
    {
        Probe d;
        // L0000 to L0999 are 1000 images, of which 999 are backing layers and so appear in the
        // map. L1000 would make it 1001.
        ASSERT_EQ(0, d.OpenVirtualDisk(Params(dir_.File("L0999.qcow2"), VM_SNAPSHOT_EXTERNAL)));
        EXPECT_EQ(999u, d.Chain().size());
        int32_t used = 0;
        // No layer holds cluster 0, so this query has to walk the whole chain down to L0000 before
        // it can answer 2.
        EXPECT_EQ(0, d.GetClusterUsedByClusterNum(0, &used));
        EXPECT_EQ(2, used);
    }
    Probe d;
    EXPECT_EQ(4, d.OpenVirtualDisk(Params(dir_.File("L1000.qcow2"), VM_SNAPSHOT_EXTERNAL)));
    EXPECT_TRUE(d.Chain().empty());
}

// Queries need a backup open; a layer missing from the chain map fails every query that
// reaches it; queries with nothing to answer say so and touch nothing.
TEST_F(LibvirtDriverTest, QueryRefusalsAndMissingLayers) {
    const std::string base = dir_.File("base.qcow2");
    const std::string top = dir_.File("top.qcow2");
    ASSERT_EQ("", Create(base, 65536, "1M"));
    ASSERT_EQ("", QemuIo(base, "qcow2", {"write -P 0x55 0 1M"}));
    ASSERT_EQ("", Create(top, 65536, "", "base.qcow2"));
    ASSERT_EQ("", QemuIo(top, "qcow2", {"write -P 0x66 0 64k"}));

    Probe rec;
    VmDiskDriverOpenParams p = Params(top, 0);
    p.open_flag = VM_DISK_OPEN_RECOVERY;
    ASSERT_EQ(0, rec.OpenVirtualDisk(p));
    EXPECT_EQ(VM_DISK_OPEN_RECOVERY, rec.State());
    // A recovery open reads no header, so there is no cluster size to compute with, and the
    // queries below have to refuse.
    EXPECT_EQ(0u, rec.Native());
    ZvBitmap bitmap;
    uint64_t bits = 0;
    uint64_t list[] = {0};
    int32_t used = 0;
    uint8_t item = 0;
    uint8_t* items = nullptr;
    uint64_t item_count = 0;
    char* data = nullptr;
    uint32_t length = 0;
    std::string md5 = "untouched";
    char buf[16];
    // The refusal has two codes: 3673 from the bitmap, data and digest queries, 4 from the list,
    // used-flag and index-item queries.
    EXPECT_EQ(3673, rec.GetDiskBitmap(&bitmap, &bits));
    EXPECT_EQ(4, rec.GetClusterBitByClusterNumArray(list, 1, &bitmap, &bits));
    EXPECT_EQ(4, rec.GetClusterUsedByClusterNum(0, &used));
    EXPECT_EQ(4, rec.GetOneDiskClusterIndexItemInternal(0, &item));
    EXPECT_EQ(4, rec.GetMutiDiskClusterIndexItemInternal(list, 1, &items, &item_count));
    EXPECT_EQ(3673, rec.GetClusterDataByNum(0, &data, &length));
    EXPECT_EQ(3673, rec.GetClusterMd5byNum(0, &md5));
    EXPECT_EQ("untouched", md5);
    // A length of 0 is refused as an argument before the open mode is looked at, hence 4 here and
    // 3673 for the same call with 16 bytes.
    EXPECT_EQ(4, rec.GetMappedDataByOffset(0, 0, buf));
    EXPECT_EQ(3673, rec.GetMappedDataByOffset(0, 16, buf));

    Probe d;
    ASSERT_EQ(0, d.OpenVirtualDisk(Params(top, VM_SNAPSHOT_EXTERNAL)));
    EXPECT_EQ(4, d.GetClusterBitByClusterNumArray(list, 0, &bitmap, &bits));
    EXPECT_EQ(0u, bits);
    EXPECT_EQ(4, d.GetMutiDiskClusterIndexItemInternal(list, 0, &items, &item_count));
    EXPECT_EQ(4, d.GetClusterUsedByClusterNum(0, nullptr));
    char* untouched = buf;
    length = 77;
    // These two queries answer 3146 even on a disk opened for backup, and the caller's pointer and
    // length must come back as they were.
    EXPECT_EQ(3146, d.GetSectorDataByNum(0, &untouched, &length));
    EXPECT_EQ(buf, untouched);
    EXPECT_EQ(77u, length);
    EXPECT_EQ(3146, d.GetExMetaInfo(1, buf, buf));
    // Against base just the top's own write counts: cluster 0 is marked, cluster 1 is not,
    // although the base holds data there.
    ASSERT_EQ(0, d.GetDiffDiskBitmap("base.qcow2", &bitmap, &bits));
    EXPECT_TRUE(bitmap.Test(0));
    EXPECT_FALSE(bitmap.Test(1));
    bitmap.Destroy();

    // Far beyond every layer's tables: held by none, not a failure.
    EXPECT_EQ(0, d.GetClusterUsedByClusterNum(1ULL << 40, &used));
    // Cluster 2^40 at 64 KiB starts at byte 2^56, which still fits in 64 bits, so the number lies
    // past the tables without wrapping round to a valid one.
    EXPECT_EQ(2, used);
    item = 0;
    EXPECT_EQ(0, d.GetOneDiskClusterIndexItemInternal(1ULL << 40, &item));
    EXPECT_EQ(0, item);

    d.DropLayer("base.qcow2");
    EXPECT_EQ(0, d.GetClusterUsedByClusterNum(0, &used));  // the top holds it
    EXPECT_EQ(1, used);
    // The top does not hold cluster 1, so the search goes on to the absent base and fails, where
    // cluster 0 was answered before reaching it.
    EXPECT_EQ(3201, d.GetClusterUsedByClusterNum(1, &used));
    EXPECT_EQ(3201, d.GetDiskBitmap(&bitmap, &bits));
    // The bit count is set even though the query fails: 1 MiB at 64 KiB gives 16.
    EXPECT_EQ(16u, bits);
    // Starts non-null so that the null seen afterwards must come from the driver. Cluster 0 alone
    // could be answered, but one failing entry fails the list and no partial array is handed out.
    items = reinterpret_cast<uint8_t*>(buf);
    uint64_t both[] = {0, 1};
    EXPECT_EQ(3201, d.GetMutiDiskClusterIndexItemInternal(both, 2, &items, &item_count));
    EXPECT_EQ(nullptr, items);
    EXPECT_EQ(3201, d.GetClusterDataByNum(1, &data, &length));
}

// The file connector whose close does its work and then fails, as a failed fsync would.
class FailingCloseConnector : public VmFsStorageConnector {
public:
    // The real close runs first, so the file is not leaked and its bytes are written. A real error
    // is passed on, and 88 stands in for success otherwise.
    int Close(void* handle) override {
        ++closes;
        const int ret = VmFsStorageConnector::Close(handle);
        return ret != 0 ? ret : 88;
    }
    int closes = 0;
};

// A failed image close is kept as the close status, for the top image and for a backing
// layer alike; a clean close reads 0 and the next open starts clean.
TEST_F(LibvirtDriverTest, AFailedImageCloseIsKeptAsTheCloseStatus) {
    const std::string base = dir_.File("base.qcow2");
    const std::string top = dir_.File("top.qcow2");
    ASSERT_EQ("", Create(base, 65536, "1M"));
    ASSERT_EQ("", Create(top, 65536, "", base));
    // Declared before the driver and so destroyed after it, because the driver's destructor may
    // still close through this connector.
    FailingCloseConnector failing;

    Probe d;
    EXPECT_EQ(0, d.GetCloseStatus());
    VmDiskDriverOpenParams rec = Params(top, 0);
    rec.open_flag = VM_DISK_OPEN_RECOVERY;
    ASSERT_EQ(0, d.OpenVirtualDisk(rec));
    ASSERT_EQ(0, d.WriteRawData(1 << 20, 5, "hello"));
    // Switched after the open and the write, so that the close is the one step that fails.
    d.Route(&failing);
    d.CloseVirtualDisk();
    EXPECT_EQ(1, failing.closes);
    EXPECT_EQ(88, d.GetCloseStatus());
    EXPECT_FALSE(d.HasTop());
    d.CloseVirtualDisk();  // nothing left to close: the last close's status stays
    EXPECT_EQ(88, d.GetCloseStatus());
    // The write at 1 MiB lies past the end of the small image file and extends it. The bytes are
    // there despite the reported failure, so status 88 says nothing about lost data here.
    EXPECT_EQ("hello", zvtest::ReadFile(top).substr(1 << 20, 5));

    // Reopened on the same driver: clean until a backing layer's close fails.
    ASSERT_EQ(0, d.OpenVirtualDisk(Params(top, VM_SNAPSHOT_EXTERNAL)));
    EXPECT_EQ(0, d.GetCloseStatus());
    ASSERT_EQ(1u, d.Chain().size());
    // Just the backing layer is routed this time. The counter goes from 1 to 2, and the layer's
    // failure reaches the status although the top closes cleanly.
    d.Route(&failing, d.Chain().begin()->first);
    d.CloseVirtualDisk();
    EXPECT_EQ(2, failing.closes);
    EXPECT_EQ(88, d.GetCloseStatus());
    EXPECT_TRUE(d.Chain().empty());

    ASSERT_EQ(0, d.OpenVirtualDisk(rec));
    d.CloseVirtualDisk();
    EXPECT_EQ(0, d.GetCloseStatus());
}

// Recovery writes land in the top image; a backup open is read-only.
TEST_F(LibvirtDriverTest, RecoveryWritesIntoTheTopImage) {
    const std::string target = dir_.File("target.qcow2");
    ASSERT_EQ("", Create(target, 65536, "1M"));
    std::string before = zvtest::ReadFile(target);
    {
        Probe d;
        VmDiskDriverOpenParams p = Params(target, 0);
        p.open_flag = VM_DISK_OPEN_RECOVERY;
        // Logical storage of hypervisor 23 is accepted for a recovery open too, and no backing
        // layers are opened for it.
        p.storage_type = VM_STORAGE_LOGICAL;
        p.hypervisor_type = 23;
        ASSERT_EQ(0, d.OpenVirtualDisk(p));
        EXPECT_TRUE(d.Chain().empty());
        // The offset counts bytes of the image file itself, not of the virtual disk. Starting 100
        // bytes past the end leaves a gap, so the file grows by 105 bytes and its old content must
        // stay unchanged.
        ASSERT_EQ(0, d.WriteRawData(before.size() + 100, 5, "hello"));
        VmQCowHeader h;
        EXPECT_EQ(3673, d.GetDiskHeader(&h)) << "a recovery open read no header";
        d.CloseVirtualDisk();
    }
    std::string after = zvtest::ReadFile(target);
    ASSERT_EQ(before.size() + 105, after.size());
    EXPECT_EQ(before, after.substr(0, before.size()));
    EXPECT_EQ("hello", after.substr(before.size() + 100));

    Probe ro;
    ASSERT_EQ(0, ro.OpenVirtualDisk(Params(target, VM_SNAPSHOT_EXTERNAL)));
    EXPECT_NE(0, ro.WriteRawData(0, 5, "hello"));
}

// Where an image path is opened on this host.
TEST_F(LibvirtDriverTest, LanfreePaths) {
    ASSERT_EQ(0, mkdir(dir_.File("lanfree").c_str(), 0755));
    ASSERT_TRUE(zvtest::WriteFile(dir_.File("lanfree/vm1.qcow2"), "x"));
    struct Case {
        int hypervisor;
        std::string extra, storage, disk, path, want;
    };
    // The root and the file name are joined as plain strings: a root ending in lan gives
    // lanvm1.qcow2, this file, while lanfree without a slash gives lanfreevm1.qcow2, which does
    // not exist, so the path stays as it was.
    ASSERT_TRUE(zvtest::WriteFile(dir_.File("lanvm1.qcow2"), "x"));
    const std::string root = dir_.File("lanfree/");
    // For hypervisor 11 the file name under the root wins if that file exists; with no root, a
    // relative path is taken from the top disk's folder. For 12, an nfs prefix naming the own
    // store becomes /sf/data, and another store's path is kept. Type 4 changes nothing.
    for (const Case& c : std::vector<Case>{
             {11, root, "", "/var/lib/libvirt/images/vm1.qcow2", "/var/lib/libvirt/images/vm1.qcow2",
              root + "vm1.qcow2"},
             {11, root, "", "/x/vm2.qcow2", "/var/lib/libvirt/images/vm2.qcow2",
              "/var/lib/libvirt/images/vm2.qcow2"},
             {11, dir_.File("lanfree"), "", "/x/vm1.qcow2", "/images/vm1.qcow2", "/images/vm1.qcow2"},
             {11, dir_.File("lan"), "", "/x/y", "free/vm1.qcow2", dir_.File("lanvm1.qcow2")},
             {11, "", "", "/data/vm/top.qcow2", "base.qcow2", "/data/vm/base.qcow2"},
             {11, "", "", "/data/vm/top.qcow2", "/elsewhere/base.qcow2", "/elsewhere/base.qcow2"},
             {12, "", "store1", "", "nfs://store1/images/a.qcow2", "/sf/data/images/a.qcow2"},
             {12, "", "store1", "", "nfs://store2/a.qcow2", "nfs://store2/a.qcow2"},
             {12, "", "store1", "", "/images/a.qcow2", "/images/a.qcow2"},
             {4, root, "store1", "", "nfs://store1/a.qcow2", "nfs://store1/a.qcow2"},
         }) {
        SCOPED_TRACE(c.path);
        Probe d;
        VmDiskDriverOpenParams p = Params(c.disk, 1);
        p.hypervisor_type = c.hypervisor;
        p.extra_storage_json = c.extra;
        p.storage_identity = c.storage;
        d.SetParams(p);
        // The preset text shows that the driver wrote the result, and in the refusals further down
        // that it left the output alone.
        std::string out = "unset";
        ASSERT_EQ(0, d.CreateLanfreePath(c.path, &out));
        EXPECT_EQ(c.want, out);
    }
    Probe d;
    std::string out = "unset";
    EXPECT_EQ(4, d.CreateLanfreePath("", &out));
    EXPECT_EQ("unset", out);
    EXPECT_EQ(4, d.CreateLanfreePath("/a", nullptr));
}

// A disk opened under a lan-free root: the top found there by its name, its relative
// backing image beside it.
TEST_F(LibvirtDriverTest, ChainOpenedUnderALanfreeRoot) {
    ASSERT_EQ(0, mkdir(dir_.File("mnt").c_str(), 0755));
    const std::string base = dir_.File("mnt/base.qcow2");
    const std::string top = dir_.File("mnt/vm1.qcow2");
    ASSERT_EQ("", Create(base, 65536, "1M"));
    ASSERT_EQ("", QemuIo(base, "qcow2", {"write -P 0x77 0 1M"}));
    ASSERT_EQ("", Create(top, 65536, "", "base.qcow2"));
    ASSERT_EQ("", QemuIo(top, "qcow2", {"write -P 0x78 64k 64k"}));
    Probe d;
    // This path need not exist on the host running the test, because the image is found by its
    // file name under the root set below. The root ends in a slash since the two are joined
    // directly.
    VmDiskDriverOpenParams p = Params("/var/lib/libvirt/images/vm1.qcow2", VM_SNAPSHOT_EXTERNAL);
    p.hypervisor_type = 11;
    p.extra_storage_json = dir_.File("mnt/");
    ASSERT_EQ(0, d.OpenVirtualDisk(p));
    EXPECT_EQ(1u, d.Chain().count("base.qcow2"));
    CheckAgainstQemu(d, Raw({}, top), top);
}

}  // namespace
