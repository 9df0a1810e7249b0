/*
 * Checks how the driver base class reads data through a chain of disk images, and how its batch,
 * zero-write and default methods behave. ChainDriver opens a top image and its backing layers, or
 * takes layers a test hands it, and forwards to the base's chain reader. ChainReadTest compares
 * real chains with qemu's raw output, while the ChainEngine tests use FakeLayer to choose cluster
 * types, offsets and failures. RecordingDriver replaces the single calls beneath the batch forms.
 * Layers must be in place before a read, and borrowed ones must be forgotten before the driver is
 * destroyed.
 */
#include "disk_operator/vm_disk_driver_interface.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstddef>
#include <cstring>
#include <functional>
#include <map>
#include <memory>

#include "disk_operator/vm_qcow2_util.h"
#include "disk_operator/vm_qcow_single_disk_operator.h"
#include "disk_operator/vm_raw_single_disk_operator.h"
#include "disk_test_images.h"
#include "support/zv_test_log.h"
#include "stub_disk_driver.h"

namespace {

using disktest::QemuIo;
using disktest::Tool;

// A chain driver as the platform drivers build one: the top image, then every backing
// layer by the name its child stores (relative names next to the child), raw ends it.
class ChainDriver : public StubDiskDriver {
public:
    // Harmless after an explicit close, because closing clears the map and the top pointer, so no
    // operator is deleted twice.
    ~ChainDriver() override { CloseVirtualDisk(); }

    // Opens from the top down and keeps the smallest cluster size met on the way. The open state
    // is set at the very end, so a failure at a lower layer leaves the driver closed with the
    // layer's own code returned.
    int OpenVirtualDisk(const VmDiskDriverOpenParams& params) override {
        open_params = params;
        std::string path = params.disk_identity;
        bool raw = params.disk_type == VM_DISK_TYPE_RAW;
        VmSingleDiskOperatorInterface* top = nullptr;
        int ret = OpenLayer(path, raw, params.cluster_size, &top);
        if (ret != 0) {
            return ret;
        }
        // Stored before the walk starts, so that CloseVirtualDisk also releases the top when a
        // layer below it fails to open.
        current_operator = top;
        top->GetVdiskMeta(VM_DISK_META_CLUSTER_SIZE, &native_cluster_size);
        min_chain_cluster_size = native_cluster_size;
        VmSingleDiskOperatorInterface* layer = top;
        while (!raw) {
            int backing_type = 0;
            std::string name;
            layer->GetVdiskMeta(VM_DISK_META_BACKING_TYPE, &backing_type);
            if (backing_type == VM_BACKING_DISK_NONE) {
                break;
            }
            layer->GetVdiskMeta(VM_DISK_META_BACKING_IDENTITY, &name);
            // Keeps the trailing slash: "/t/mid.qcow2" gives "/t/", and a backing name "base.raw"
            // becomes "/t/base.raw". Without a slash, npos + 1 wraps to 0 and the directory is the
            // empty prefix.
            std::string child_dir = path.substr(0, path.rfind('/') + 1);
            path = name[0] == '/' ? name : child_dir + name;
            raw = backing_type == VM_BACKING_DISK_RAW;
            VmSingleDiskOperatorInterface* next = nullptr;
            // A raw layer is given a cluster size from outside, here the smallest so far: under a
            // 4 KiB top and a 64 KiB middle it is opened with 4 KiB. For qcow2 layers OpenLayer
            // ignores the value.
            ret = OpenLayer(path, raw, min_chain_cluster_size, &next);
            if (ret != 0) {
                CloseVirtualDisk();
                return ret;
            }
            // The key is the name exactly as the child stores it, not the resolved path, because
            // the walk down the chain looks a layer up by its child's backing identity.
            chain_operators[name] = next;
            uint32_t size = 0;
            next->GetVdiskMeta(VM_DISK_META_CLUSTER_SIZE, &size);
            min_chain_cluster_size = std::min(min_chain_cluster_size, size);
            layer = next;
        }
        open_state = VM_DISK_OPEN_BACKUP;
        return 0;
    }
    // Deletes every operator the driver holds, including those given to it through SetTop and
    // AddLayer. A test that lends objects from its stack must call ForgetLayers first.
    void CloseVirtualDisk() override {
        ForgetChainReadCache();
        for (auto& kv : chain_operators) {
            kv.second->CloseVdisk();
            delete kv.second;
        }
        chain_operators.clear();
        if (current_operator != nullptr) {
            current_operator->CloseVdisk();
            delete current_operator;
            current_operator = nullptr;
        }
        open_state = VM_DISK_OPEN_CLOSED;
    }
    int GetMappedDataByOffset(uint64_t offset, uint32_t len, char* buf) override {
        return chain_reader_.ReadChainBytes(ChainLayers(), offset, len, buf);
    }
    // The operator takes length, data and offset, a different order from this method's.
    int WriteRawData(uint64_t offset, uint32_t len, const char* data) override {
        return current_operator->WriteRawData(len, data, offset);
    }
    int GetDiskHeader(void* header) override {
        return current_operator->GetVdiskMeta(VM_DISK_META_QCOW_HEADER, header);
    }
    // Hands the caller a zeroed buffer of one native cluster that must be released with free. The
    // outputs are set after a successful read; on failure the buffer is freed here.
    int GetClusterDataByNum(uint64_t n, char** data, uint32_t* length) override {
        char* buf = static_cast<char*>(calloc(1, native_cluster_size));
        int ret = ReadChainCluster(current_operator, n, native_cluster_size, buf);
        if (ret != 0) {
            free(buf);
            return ret;
        }
        *data = buf;
        *length = native_cluster_size;
        return 0;
    }

    // The chain reader of the base, over this driver's layers from top down.
    int ReadChainCluster(VmSingleDiskOperatorInterface* top, uint64_t n, uint32_t size, char* buf) {
        // The layer set comes from the base, then the starting layer is replaced by the one the
        // test passes in.
        VmDiskChainLayers layers = ChainLayers();
        layers.top = top;
        return chain_reader_.ReadChainCluster(layers, n, size, buf);
    }
    int GetClusterTypeUtil(VmSingleDiskOperatorInterface* layer, uint32_t size, uint64_t n, int* type) {
        return chain_reader_.GetClusterTypeUtil(layer, size, n, type);
    }
    int GetClusterDataUtil(VmSingleDiskOperatorInterface* layer, VmQcowReadRequestTable* table) {
        return chain_reader_.GetClusterDataUtil(layer, table);
    }
    int InitVmQcowReadRequestTable(uint64_t n, uint32_t size, char* buf, uint32_t slice, VmQcowReadRequestTable* t) {
        return chain_reader_.InitVmQcowReadRequestTable(n, size, buf, slice, t);
    }
    int ReadCompressDataBase(VmSingleDiskOperatorInterface* layer, uint64_t host, uint32_t len, char* out,
                             uint32_t out_len) {
        return chain_reader_.ReadCompressDataBase(layer, host, len, out, out_len);
    }

    VmSingleDiskOperatorInterface* Top() { return current_operator; }
    uint32_t MinClusterSize() const { return min_chain_cluster_size; }
    // The setters assemble a chain by hand without OpenVirtualDisk, which would otherwise work out
    // the smallest cluster size and fill the layer map.
    void SetMinClusterSize(uint32_t s) { min_chain_cluster_size = s; }
    void SetTop(VmSingleDiskOperatorInterface* op) { current_operator = op; }
    void SetHypervisor(int h) { open_params.hypervisor_type = h; }
    void SetDiskIdentity(const std::string& id) { open_params.disk_identity = id; }
    void AddLayer(const std::string& name, VmSingleDiskOperatorInterface* op) { chain_operators[name] = op; }
    // Drops the pointers without closing or deleting. Needed when the layers live on a test's
    // stack, since the destructor would otherwise call delete on them.
    void ForgetLayers() {
        chain_operators.clear();
        current_operator = nullptr;
    }
    const VmDiskDriverOpenParams& Params() const { return open_params; }

private:
    // Creates, initialises and opens one layer. The caller owns the result; on failure the
    // operator is deleted and *out is left as it was.
    int OpenLayer(const std::string& path, bool raw, uint32_t raw_cluster, VmSingleDiskOperatorInterface** out) {
        VmSingleDiskOperatorInterface* op = nullptr;
        if (raw) {
            op = new VmRawSingleDiskOperator();
        } else {
            op = new VmQcowSingleDiskOperator();
        }
        // Has to come before OpenVdisk, since it gives the operator its file connector. A qcow2
        // layer gets 0 because its cluster size is stored in its own header.
        op->Init(&file_connector, raw ? raw_cluster : 0);
        int ret = op->OpenVdisk(path, 1);
        if (ret != 0) {
            delete op;
            return ret;
        }
        *out = op;
        return 0;
    }
};

// Builds real chains with qemu's tools in a temporary directory and checks the driver's reads
// against qemu's view of the same top image.
class ChainReadTest : public ::testing::Test {
protected:
    // Makes an empty qcow2 image and returns its full path. An empty backing name makes a
    // standalone image; a relative one is resolved by qemu next to the new image. A tool failure
    // is reported without stopping the test.
    std::string Create(const std::string& name, uint32_t cluster, const std::string& backing,
                       const std::string& backing_format, const std::string& size) {
        std::string path = dir_.File(name);
        std::vector<std::string> argv = {"qemu-img", "create", "-q", "-f", "qcow2", "-o",
                                         "cluster_size=" + std::to_string(cluster)};
        if (!backing.empty()) {
            // The backing format is named explicitly, so qemu does not have to probe it.
            argv.insert(argv.end(), {"-b", backing, "-F", backing_format});
        }
        argv.push_back(path);
        argv.push_back(size);
        EXPECT_EQ("", Tool(argv));
        return path;
    }

    // Every cluster at every request size, and odd byte ranges, equal qemu's raw image.
    void ExpectChainMatchesQemu(const std::string& top, const std::vector<uint32_t>& request_sizes) {
        // The oracle is flattened by qemu from the same top image, so it includes each layer's
        // effect.
        std::string raw = disktest::RawOf(top, dir_.File("oracle.raw"));
        ASSERT_FALSE(raw.empty());
        ChainDriver driver;
        VmDiskDriverOpenParams params;
        params.disk_identity = top;
        params.disk_type = VM_DISK_TYPE_QCOW2;
        ASSERT_EQ(0, driver.OpenVirtualDisk(params));
        for (uint32_t r : request_sizes) {
            SCOPED_TRACE("request size " + std::to_string(r));
            // Filled with a marker byte, so bytes that the reader leaves unwritten differ from the
            // oracle instead of passing as zeros.
            std::string buf(r, '\x5c');
            // Rounded up, so a last cluster reaching past the end of the disk is read too; the
            // expected bytes are then padded with zeros to the full request size.
            uint64_t clusters = (raw.size() + r - 1) / r;
            for (uint64_t n = 0; n < clusters; ++n) {
                ASSERT_EQ(0, driver.ReadChainCluster(driver.Top(), n, r, &buf[0])) << n;
                std::string expect = raw.substr(n * r, r);
                expect.resize(r, '\0');
                if (expect != buf) {
                    // Reports the first differing offset rather than dumping two whole clusters.
                    size_t at = 0;
                    while (at < r && expect[at] == buf[at]) {
                        ++at;
                    }
                    FAIL() << "cluster " << n << " differs at byte " << at;
                }
            }
            // The cluster right after the last one must be refused with 4, not answered with
            // zeros.
            EXPECT_EQ(4, driver.ReadChainCluster(driver.Top(), clusters, r, &buf[0]));
        }
        struct Range {
            uint64_t offset;
            uint32_t length;
        };
        // The whole disk, three bytes at offset 1, a range starting one byte before a 4 KiB
        // boundary, one longer than 2 MiB from an odd offset, and the last 100 bytes.
        for (Range rg : {Range{0, static_cast<uint32_t>(raw.size())}, Range{1, 3}, Range{4095, 70000},
                         Range{65536 * 3 + 17, 2 * 1024 * 1024 + 5}, Range{raw.size() - 100, 100}}) {
            // Ranges that do not fit a small image are skipped: on the 1 MiB one the range of more
            // than 2 MiB is left out.
            if (rg.offset + rg.length > raw.size()) {
                continue;
            }
            std::string got(rg.length, '\x5c');
            ASSERT_EQ(0, driver.GetMappedDataByOffset(rg.offset, rg.length, &got[0])) << rg.offset;
            EXPECT_TRUE(raw.compare(rg.offset, rg.length, got) == 0) << rg.offset << "+" << rg.length;
        }
        char* data = nullptr;
        uint32_t len = 0;
        ASSERT_EQ(0, driver.GetClusterDataByNum(1, &data, &len));
        // Cluster 1 starts one native cluster into the disk, so its length is also its offset in
        // the raw image.
        EXPECT_EQ(0, memcmp(data, raw.data() + len, len));
        free(data);
        driver.CloseVirtualDisk();
    }

    zvtest::TempDir dir_;
};

// raw bottom (not a whole number of clusters) / 64 KiB / 4 KiB, compressed, zeroed and
// discarded clusters at every level.
TEST_F(ChainReadTest, RawBottomAndShrinkingClusters) {
    std::string base = dir_.File("base.raw");
    // 4 MiB less 1536 is 4192768 bytes, the length written next, so the base ends inside its last
    // 64 KiB and even inside its last 4 KiB.
    ASSERT_EQ("", Tool({"qemu-img", "create", "-q", "-f", "raw", base, std::to_string(4 * 1024 * 1024 - 1536)}));
    ASSERT_EQ("", QemuIo(base, "raw", {"write -P 0xb1 0 4192768", "write -z 1536k 64k"}));
    std::string mid = Create("mid.qcow2", 65536, "base.raw", "raw", "4M");
    // The 8 KiB write at 1028k touches part of a 64 KiB cluster, so qemu has to fill the rest from
    // the raw base. The compressed write at 4032k takes the last 64 KiB, including the bytes the
    // base lacks.
    ASSERT_EQ("", QemuIo(mid, "qcow2",
                         {"write -P 0xc1 64k 128k", "write -z 256k 64k", "write -c -P 0xc2 512k 64k",
                          "discard 640k 64k", "write -P 0xc3 1028k 8k", "write -c -P 0xc4 4032k 64k"}));
    std::string top = Create("top.qcow2", 4096, "mid.qcow2", "qcow2", "4M");
    // Many of these land inside one middle cluster: 300k lies in the middle's zeroed 256k to 320k,
    // and 520k in its compressed 512k to 576k. A 64 KiB request there has to be put together from
    // both layers.
    ASSERT_EQ("", QemuIo(top, "qcow2",
                         {"write -P 0xd1 4k 4k", "write -z 8k 4k", "write -z 300k 8k", "write -c -P 0xd2 520k 4k",
                          "write -P 0xd3 1M 16k", "discard 2M 4k", "write -P 0xd4 4088k 8k"}));
    // The sizes match the top, go below every layer, match the middle and exceed all of them.
    ExpectChainMatchesQemu(top, {4096, 512, 65536, 1024 * 1024});
}

// 2 MiB compressed bottom / 512-byte middle / 64 KiB top.
TEST_F(ChainReadTest, CompressedLargeBottomAndTinyMiddle) {
    std::string src = dir_.File("src.raw");
    ASSERT_EQ("", Tool({"qemu-img", "create", "-q", "-f", "raw", src, "4M"}));
    // The short mark at 100k sits inside a large run of equal bytes, so inflated data copied from
    // a wrong offset is noticed.
    ASSERT_EQ("", QemuIo(src, "raw", {"write -P 0xa1 0 3M", "write -P 0xa2 100k 1k"}));
    std::string base = dir_.File("base.qcow2");
    ASSERT_EQ("", Tool({"qemu-img", "convert", "-q", "-c", "-O", "qcow2", "-o", "cluster_size=2M", src, base}));
    std::string mid = Create("mid.qcow2", 512, base, "qcow2", "4M");
    // 1536 bytes are exactly three clusters of 512. The 2 KiB write at 2047k crosses the boundary
    // between the base's first and second 2 MiB cluster.
    ASSERT_EQ("", QemuIo(mid, "qcow2",
                         {"write -P 0xb1 0 1536", "write -z 4k 2k", "write -c -P 0xb2 8k 512", "discard 16k 4k",
                          "write -P 0xb3 2047k 2k"}));
    std::string top = Create("top.qcow2", 65536, "mid.qcow2", "qcow2", "4M");
    ASSERT_EQ("", QemuIo(top, "qcow2", {"write -P 0xc1 64k 64k", "write -z 128k 64k", "write -c -P 0xc2 256k 64k",
                                        "write -P 0xc3 3M 1k"}));
    // At 2 MiB one request spans 4096 middle clusters; at 512 bytes it needs a tiny piece of a 2
    // MiB compressed cluster.
    ExpectChainMatchesQemu(top, {65536, 512, 4096, 2 * 1024 * 1024});
}

// A single image whose last compressed run ends past the end of the file.
TEST_F(ChainReadTest, CompressedRunEndingPastTheFile) {
    std::string img = Create("c.qcow2", 65536, "", "", "1M");
    // The compressed cluster is written last, so its data ends the file. qcow2 counts a compressed
    // run in 512-byte sectors, so the stored length can reach past the real end, and the reader
    // has to accept the short tail.
    ASSERT_EQ("", QemuIo(img, "qcow2", {"write -P 0x33 0 64k", "write -c -P 0x44 128k 64k"}));
    std::string bytes = zvtest::ReadFile(img);
    ASSERT_NE(0u, bytes.size() % 512) << "qemu padded the file; the case is not shown";
    ExpectChainMatchesQemu(img, {65536, 4096});
}

// A stand-in layer with programmed answers, recording what it is asked.
class FakeLayer : public VmSingleDiskOperatorInterface {
public:
    // One scripted answer. In the tests below type 1 reads as zeros, 2 is stored plainly, 3 is
    // compressed and 5 is not in this layer, so the walk continues below. The length is what the
    // layer claims to store, which a test may set wrong on purpose.
    struct Cluster {
        int type;
        uint64_t host;
        uint32_t stored;
    };
    // Marks itself initialised, since the tests use it without opening it.
    explicit FakeLayer(uint32_t size) { cluster_size = size; init_flag = true; }
    int OpenVdisk(const std::string&, int) override { return 0; }
    int CloseVdisk() override { return 0; }
    int GetVdiskMeta(int code, void* out) override {
        switch (code) {
            case VM_DISK_META_CLUSTER_SIZE:
                // Lets a test check that a failure to learn the layer's cluster size is passed up
                // with its own code.
                if (size_fails) return 3674;
                *static_cast<uint32_t*>(out) = cluster_size;
                return 0;
            case VM_DISK_META_DISK_TYPE: *static_cast<int*>(out) = 2; return 0;
            case VM_DISK_META_IDENTITY: *static_cast<std::string*>(out) = "fake"; return 0;
            case VM_DISK_META_VIRTUAL_SIZE: *static_cast<uint64_t*>(out) = 1ULL << 40; return 0;
            case VM_DISK_META_PHYSICAL_SIZE: *static_cast<int64_t*>(out) = physical; return 0;
            // The type follows from the backing name: 7 without one, 2 with one. Setting the name
            // is therefore enough to link a layer to the next.
            case VM_DISK_META_BACKING_TYPE: *static_cast<int*>(out) = backing.empty() ? 7 : 2; return 0;
            case VM_DISK_META_BACKING_IDENTITY: *static_cast<std::string*>(out) = backing; return 0;
            default: return 3674;
        }
    }
    int GetVdiskIndexMeta(int, void*, void*) override { return 3674; }
    // The question is recorded before the scripted failure is looked up, so failed questions count
    // too. A cluster with no script answers type 5 with an offset of all ones.
    int GetVdiskClusterOffsetAndTypeByNum(uint64_t n, int* type, uint64_t* offset, uint32_t* length) override {
        asked.push_back(n);
        if (fail_at.count(n)) return fail_at[n];
        auto it = clusters.find(n);
        Cluster c = it == clusters.end() ? Cluster{5, ~0ULL, 0} : it->second;
        *type = c.type;
        *offset = c.host;
        *length = c.stored;
        return 0;
    }
    int GetVdiskMappedClusterByNum(uint64_t, uint32_t, char*) override { return 0; }
    // Goes through the full lookup, so type questions are recorded and fail in the same way.
    int GetVdiskMappedClusterTypeByNum(uint64_t n, int* type) override {
        uint64_t o;
        uint32_t l;
        return GetVdiskClusterOffsetAndTypeByNum(n, type, &o, &l);
    }
    int GetVdiskMappedData(uint32_t, char*, uint64_t) override { return 0; }
    // Records the read before the bounds check. Reading past the scripted bytes is an error, not a
    // short read, so a test notices when the reader runs too far.
    int ReadRawData(uint32_t length, char* buffer, uint64_t offset) override {
        reads.push_back({offset, length});
        if (offset + length > bytes.size()) return 89;
        memcpy(buffer, bytes.data() + offset, length);
        return 0;
    }
    int WriteRawData(uint32_t, const char*, uint64_t) override { return 0; }

    std::map<uint64_t, Cluster> clusters;
    std::map<uint64_t, int> fail_at;
    std::vector<uint64_t> asked;
    // Pairs of host offset and length, the reverse of the order in which ReadRawData takes them.
    std::vector<std::pair<uint64_t, uint32_t>> reads;
    std::string bytes;
    std::string backing;
    // 1 GiB by default, far beyond the scripted bytes, so the physical end has no effect unless a
    // test lowers it.
    int64_t physical = 1 << 30;
    bool size_fails = false;
};

TEST(ChainEngine, TypeOfARequestedClusterInOneLayer) {
    struct Case {
        std::vector<int> types;  // of layer clusters 4..7 (request 1 of 4 x 512)
        int expect;
        size_t asked;
    };
    // Request 1 of 2048 bytes covers layer clusters 4 to 7. Equal types give that type, and a mix
    // of 1 and 5 gives 6. A cluster of type 2 or 3 settles the answer at once: 5, 3 stops after
    // two questions.
    const Case cases[] = {
        {{1, 1, 1, 1}, 1, 4}, {{5, 5, 5, 5}, 5, 4}, {{1, 5, 1, 5}, 6, 4},
        {{5, 3, 2, 1}, 3, 2}, {{1, 2, 5, 5}, 2, 2},
    };
    ChainDriver driver;
    for (const Case& c : cases) {
        FakeLayer layer(512);
        for (size_t i = 0; i < c.types.size(); ++i) {
            layer.clusters[4 + i] = {c.types[i], 0, 0};
        }
        int type = 0;
        ASSERT_EQ(0, driver.GetClusterTypeUtil(&layer, 2048, 1, &type));
        EXPECT_EQ(c.expect, type);
        EXPECT_EQ(c.asked, layer.asked.size());
    }
    // Equal sizes: the layer's own answer and code; larger layer clusters: the one holding
    // the first byte.
    FakeLayer same(4096);
    // With equal sizes there is one question, and its error code must come back as it is.
    same.fail_at[3] = 3191;
    int type = 0;
    EXPECT_EQ(3191, driver.GetClusterTypeUtil(&same, 4096, 3, &type));
    FakeLayer large(65536);
    large.clusters[2] = {3, 0, 0};
    // Request 35 of 4096 starts at byte 143360, which lies in the 64 KiB cluster 2; that single
    // cluster is asked.
    ASSERT_EQ(0, driver.GetClusterTypeUtil(&large, 4096, 35, &type));
    EXPECT_EQ(3, type);
    EXPECT_EQ(std::vector<uint64_t>{2}, large.asked);
    FakeLayer odd(3000);
    // 12288 is no multiple of 3000, so layer clusters and request cannot be lined up.
    EXPECT_EQ(4368, driver.GetClusterTypeUtil(&odd, 4096 * 3, 0, &type));
    FakeLayer zero(0);
    // A layer that reports size 0, and then a request size of 0, must be refused before either is
    // used as a divisor.
    EXPECT_EQ(4, driver.GetClusterTypeUtil(&zero, 4096, 0, &type));
    EXPECT_EQ(4, driver.GetClusterTypeUtil(&large, 0, 0, &type));
    FakeLayer broken(4096);
    broken.size_fails = true;
    EXPECT_EQ(3674, driver.GetClusterTypeUtil(&broken, 4096, 0, &type));
}

// Checks how a request buffer is cut into slices, the unit in which the reader tracks what is
// already filled.
TEST(ChainEngine, RequestTableSetUp) {
    ChainDriver driver;
    std::vector<char> buf(8192);
    VmQcowReadRequestTable table;
    EXPECT_EQ(4, driver.InitVmQcowReadRequestTable(0, 0, buf.data(), 512, &table));
    EXPECT_EQ(4, driver.InitVmQcowReadRequestTable(0, 4096, buf.data(), 0, &table));
    EXPECT_EQ(4, driver.InitVmQcowReadRequestTable(0, 4096, nullptr, 512, &table));
    EXPECT_EQ(4, driver.InitVmQcowReadRequestTable(0, 4096, buf.data(), 512, nullptr));
    EXPECT_EQ(4368, driver.InitVmQcowReadRequestTable(0, 4096, buf.data(), 3000, &table));
    // None of the refused calls may leave a half-built table behind.
    EXPECT_TRUE(table.slices.empty());
    EXPECT_EQ(nullptr, table.data);
    ASSERT_EQ(0, driver.InitVmQcowReadRequestTable(7, 4096, buf.data(), 512, &table));
    // 4096 / 512 gives eight slices, each pointing into the caller's buffer at its index times
    // 512; no memory is copied. All start out pending.
    ASSERT_EQ(8u, table.slices.size());
    EXPECT_EQ(buf.data() + 3 * 512, table.slices[3].slice);
    EXPECT_EQ(VmQcowReadRequestItem::kPending, table.slices[7].state);
    EXPECT_EQ(0u, table.done_count);
    VmQcowReadRequestTable one;
    ASSERT_EQ(0, driver.InitVmQcowReadRequestTable(0, 512, buf.data(), 512, &one));
    EXPECT_EQ(1u, one.slices.size());
}

// Neighbouring normal clusters whose host bytes follow one another are read at once;
// stored lengths and inflation are checked.
TEST(ChainEngine, SliceFillingBatchesAndChecks) {
    ChainDriver driver;
    FakeLayer layer(1024);
    layer.bytes = std::string(1 << 20, '\0');
    for (size_t i = 0; i < layer.bytes.size(); ++i) {
        // Neighbouring bytes differ and the pattern repeats after 256, so a read that is a few
        // bytes off does not match.
        layer.bytes[i] = static_cast<char>(i * 7);
    }
    // Request 0 of 8 KiB over 1 KiB layer clusters: 0..3 contiguous on the host, 4 zero,
    // 5 elsewhere, 6 not here, 7 contiguous with 5.
    for (uint64_t n = 0; n < 4; ++n) layer.clusters[n] = {2, 0x10000 + n * 1024, 1024};
    layer.clusters[4] = {1, ~0ULL, 0};
    layer.clusters[5] = {2, 0x40000, 1024};
    layer.clusters[7] = {2, 0x40400, 1024};
    std::vector<char> buf(8192, 'x');
    VmQcowReadRequestTable table;
    // 8192 / 512 is sixteen slices, two for each layer cluster.
    ASSERT_EQ(0, driver.InitVmQcowReadRequestTable(0, 8192, buf.data(), 512, &table));
    ASSERT_EQ(0, driver.GetClusterDataUtil(&layer, &table));
    // Seven of the eight layer clusters are answered, which makes 14 slices. Cluster 6 is not in
    // this layer, so slices 12 and 13 stay pending for a lower one.
    EXPECT_EQ(14u, table.done_count);
    EXPECT_EQ(VmQcowReadRequestItem::kPending, table.slices[12].state);
    EXPECT_EQ(VmQcowReadRequestItem::kPending, table.slices[13].state);
    // Clusters 0 to 3 become one read of 4096 bytes. Clusters 5 and 7 follow one another on the
    // host, but cluster 6 lies between them in the buffer, so each needs its own read.
    ASSERT_EQ(3u, layer.reads.size());
    EXPECT_EQ(std::make_pair(uint64_t{0x10000}, uint32_t{4096}), layer.reads[0]);
    EXPECT_EQ(0, memcmp(buf.data(), layer.bytes.data() + 0x10000, 4096));
    EXPECT_EQ(std::string(1024, '\0'), std::string(buf.data() + 4096, 1024));
    EXPECT_EQ(0, memcmp(buf.data() + 7168, layer.bytes.data() + 0x40400, 1024));
    // Everything done: the layer is asked nothing more.
    layer.asked.clear();
    // State and counter are both set by hand; they have to agree for the table to count as
    // complete.
    table.slices[12].state = table.slices[13].state = VmQcowReadRequestItem::kDone;
    table.done_count = 16;
    ASSERT_EQ(0, driver.GetClusterDataUtil(&layer, &table));
    EXPECT_TRUE(layer.asked.empty());

    FakeLayer short_layer(1024);
    short_layer.bytes = layer.bytes;
    short_layer.clusters[0] = {2, 0, 1024};
    // Claims 256 stored bytes where a plain cluster of this layer needs 1024. The first cluster is
    // sound, so its two slices are filled before the error.
    short_layer.clusters[1] = {2, 4096, 256};
    VmQcowReadRequestTable t2;
    ASSERT_EQ(0, driver.InitVmQcowReadRequestTable(0, 2048, buf.data(), 512, &t2));
    EXPECT_EQ(3835, driver.GetClusterDataUtil(&short_layer, &t2));
    EXPECT_EQ(2u, t2.done_count);  // slices filled before the failure stay done
    // Slices of 1024 and layer clusters of 1536 do not divide one another, so no slice can be tied
    // to a single layer cluster throughout.
    FakeLayer coarse(1536);
    VmQcowReadRequestTable t3;
    ASSERT_EQ(0, driver.InitVmQcowReadRequestTable(0, 2048, buf.data(), 1024, &t3));
    EXPECT_EQ(4368, driver.GetClusterDataUtil(&coarse, &t3));
    EXPECT_EQ(4, driver.GetClusterDataUtil(nullptr, &t3));
}

// Produces a stream in the form qcow2 stores: negative window bits mean raw deflate without header
// or checksum, and 12 gives a 4 KiB window.
std::string Deflate(const std::string& data) {
    z_stream s;
    memset(&s, 0, sizeof(s));
    deflateInit2(&s, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -12, 9, Z_DEFAULT_STRATEGY);
    // The spare 1024 bytes leave room for input that does not shrink, so one call with Z_FINISH is
    // enough.
    std::string out(data.size() + 1024, '\0');
    s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    s.avail_in = static_cast<uInt>(data.size());
    s.next_out = reinterpret_cast<Bytef*>(&out[0]);
    s.avail_out = static_cast<uInt>(out.size());
    deflate(&s, Z_FINISH);
    out.resize(out.size() - s.avail_out);
    deflateEnd(&s);
    return out;
}

TEST(ChainEngine, CompressedClustersInflateToExactlyTheirSize) {
    ChainDriver driver;
    std::string plain(4096, 'q');
    // A single odd byte in a uniform cluster shows whether the inflated data lands at the right
    // offset.
    plain[100] = 'r';
    // Fewer bytes than a cluster is corrupt; a longer stream is cut at the cluster, as qemu does.
    for (int extra : {0, 512, -512}) {
        FakeLayer layer(4096);
        // The three streams inflate to 4096, 4608 and 3584 bytes. The first two fill the cluster;
        // the third leaves 512 bytes missing and must fail with 3192.
        std::string run = Deflate(extra < 0 ? plain.substr(0, 4096 + extra) : plain + std::string(extra, 'z'));
        layer.bytes = std::string(512, '\0') + run + std::string(64, '\0');
        layer.clusters[0] = {3, 512, static_cast<uint32_t>(run.size() + 64)};  // trailing input is fine
        std::vector<char> buf(4096);
        VmQcowReadRequestTable table;
        ASSERT_EQ(0, driver.InitVmQcowReadRequestTable(0, 4096, buf.data(), 1024, &table));
        int ret = driver.GetClusterDataUtil(&layer, &table);
        if (extra >= 0) {
            ASSERT_EQ(0, ret);
            EXPECT_EQ(plain, std::string(buf.data(), 4096));
            EXPECT_EQ(1u, layer.reads.size());  // inflated once for its four slices
        } else {
            EXPECT_EQ(3192, ret) << extra;
        }
    }
    EXPECT_EQ(4, driver.ReadCompressDataBase(nullptr, 0, 1, &plain[0], 1));
    FakeLayer layer(4096);
    EXPECT_EQ(4, driver.ReadCompressDataBase(&layer, 0, 0, &plain[0], 1));
}

// Hypervisor type 12 clamps normal reads at the layer's physical end.
TEST(ChainEngine, PhysicalEndClampForHypervisor12) {
    ChainDriver driver;
    driver.SetHypervisor(12);
    FakeLayer layer(4096);
    layer.bytes = std::string(8192, 'd');
    // The cluster starts at host offset 4096 and the layer ends at 5096, so 1000 bytes are read
    // and the other 3096 become zeros, although the scripted bytes go on to 8192.
    layer.physical = 4096 + 1000;
    layer.clusters[0] = {2, 4096, 4096};
    std::vector<char> buf(4096, 'x');
    VmQcowReadRequestTable table;
    ASSERT_EQ(0, driver.InitVmQcowReadRequestTable(0, 4096, buf.data(), 1024, &table));
    ASSERT_EQ(0, driver.GetClusterDataUtil(&layer, &table));
    EXPECT_EQ(std::string(1000, 'd') + std::string(3096, '\0'), std::string(buf.data(), 4096));
    // A negative physical size must be reported as an error and not used as the end to clamp to.
    layer.physical = -1;
    VmQcowReadRequestTable t2;
    ASSERT_EQ(0, driver.InitVmQcowReadRequestTable(0, 4096, buf.data(), 1024, &t2));
    EXPECT_EQ(92, driver.GetClusterDataUtil(&layer, &t2));
}

// The walk: zero halves hide lower layers, missing halves come from below, a backing layer
// the driver did not open is an error, and a loop is refused.
TEST(ChainEngine, WalkDownTheChain) {
    ChainDriver driver;
    // The base's clusters are twice the top's, so one request can need half a base cluster.
    FakeLayer top(2048), base(4096);
    top.backing = "base";
    top.clusters[2] = {1, ~0ULL, 0};  // request 1 of 4096 = top clusters 2, 3
    base.bytes = std::string(8192, 'b');
    base.clusters[1] = {2, 4096, 4096};
    driver.SetTop(&top);
    driver.AddLayer("base", &base);
    driver.SetMinClusterSize(2048);
    std::vector<char> buf(4096, 'x');
    ASSERT_EQ(0, driver.ReadChainCluster(&top, 1, 4096, buf.data()));
    // Top cluster 2 is zero and hides the base's first half; top cluster 3 is absent, so the
    // second half comes from the base.
    EXPECT_EQ(std::string(2048, '\0') + std::string(2048, 'b'), std::string(buf.data(), 4096));
    // Not in this layer, none below: zeros.
    ASSERT_EQ(0, driver.ReadChainCluster(&top, 5, 4096, buf.data()));
    EXPECT_EQ(std::string(4096, '\0'), std::string(buf.data(), 4096));
    // Requests smaller than the chain's smallest cluster are sliced finer.
    ASSERT_EQ(0, driver.ReadChainCluster(&top, 13, 512, buf.data()));
    EXPECT_EQ(std::string(512, 'b'), std::string(buf.data(), 512));
    EXPECT_EQ(4, driver.ReadChainCluster(&top, 1, 0, buf.data()));
    // The cluster number times 4096 does not fit in 64 bits, so it must be refused rather than
    // wrap to a low offset.
    EXPECT_EQ(4, driver.ReadChainCluster(&top, UINT64_MAX, 4096, buf.data()));
    // Request 5 is in neither layer, so the walk keeps going down and has to notice that it meets
    // the same layer again.
    base.backing = "base";  // loops onto itself
    EXPECT_EQ(4, driver.ReadChainCluster(&top, 5, 4096, buf.data()));
    // The name is not among the added layers. Answering zeros here would hide a missing image, so
    // an error is expected.
    top.backing = "gone";
    EXPECT_EQ(3201, driver.ReadChainCluster(&top, 5, 4096, buf.data()));
    // A type the reader has no way to serve gives 3672. Request 4 of 2048 is exactly this top
    // cluster.
    top.clusters[4] = {4, 0, 0};
    EXPECT_EQ(3672, driver.ReadChainCluster(&top, 4, 2048, buf.data()));
    driver.SetMinClusterSize(0);
    EXPECT_EQ(4, driver.ReadChainCluster(&top, 1, 4096, buf.data()));
    // Both layers live on this stack frame, so they must be dropped before the driver's destructor
    // would delete them.
    driver.ForgetLayers();
}

// Records every call the batch forms make.
class RecordingDriver : public ChainDriver {
public:
    int GetClusterDataByNum(uint64_t n, char** data, uint32_t* length) override {
        // Fails before allocating, so the batch form has just the earlier buffers to release.
        if (n == fail_cluster) return 89;
        *data = static_cast<char*>(malloc(16));
        memset(*data, static_cast<int>(n), 16);
        *length = 16;
        return 0;
    }
    int GetClusterMd5byNum(uint64_t n, std::string* md5) override {
        if (n == fail_cluster) return 89;
        *md5 = std::string(32, static_cast<char>('a' + n));
        return 0;
    }
    int WriteRawData(uint64_t offset, uint32_t len, const char* data) override {
        // A refused write is not recorded, so the list holds what succeeded.
        if (offset == fail_offset) return 88;
        writes.push_back({offset, len});
        all_zero = all_zero && std::string(data, len) == std::string(len, '\0');
        return 0;
    }
    // Gives a size that no image in the tests has, so a size taken from the header can be told
    // from the image's own.
    int GetDiskHeader(void* header) override {
        VmQCowHeader h;
        memset(&h, 0, sizeof(h));
        h.size = 12345;
        memcpy(header, &h, sizeof(h));
        return 0;
    }
    uint64_t fail_cluster = ~0ULL;
    uint64_t fail_offset = ~0ULL;
    std::vector<std::pair<uint64_t, uint32_t>> writes;
    bool all_zero = true;
};

// A batch call stops at the first failure and returns that code. The read forms then leave the
// output empty; the write form cannot undo the items already written.
TEST(DriverBase, BatchFormsAndTheirFailures) {
    RecordingDriver d;
    std::vector<KvmClusterIoVectorItem> items;
    EXPECT_EQ(0, d.GetClusterDataByNumArray({}, &items));
    EXPECT_TRUE(items.empty());
    ASSERT_EQ(0, d.GetClusterDataByNumArray({3, 4}, &items));
    ASSERT_EQ(2u, items.size());
    EXPECT_EQ(4u, items[1].cluster_num);
    EXPECT_EQ(4, items[1].data[15]);
    // On success the buffers belong to the caller and are released with free.
    for (auto& i : items) free(i.data);
    items.clear();
    d.fail_cluster = 9;
    EXPECT_EQ(89, d.GetClusterDataByNumArray({1, 2, 9, 4}, &items));  // ASan checks the two are freed
    EXPECT_TRUE(items.empty());

    // Starts with one entry to show that an empty request leaves the output as it was.
    std::vector<KvmClusterMd5IoVectorItem> md5s(1);
    EXPECT_EQ(0, d.GetClusterMd5ByNumArray({}, &md5s));
    EXPECT_EQ(1u, md5s.size());
    md5s.clear();
    EXPECT_EQ(0, d.GetClusterMd5ByNumArray({0, 1}, &md5s));
    EXPECT_EQ(std::string(32, 'b'), md5s[1].md5);
    // The vector holds two results from the call before, and the failure must clear those too.
    EXPECT_EQ(89, d.GetClusterMd5ByNumArray({9}, &md5s));
    EXPECT_TRUE(md5s.empty());

    const char data[] = "abcdef";
    std::vector<KvmRawDataVectorItem> raw = {{0, 3, data}, {100, 3, data + 3}, {200, 1, data}};
    d.fail_offset = 100;
    EXPECT_EQ(88, d.WriteMutiRawData(raw));
    // The first item was written, the second failed, and the third, which would have succeeded,
    // was not tried.
    EXPECT_EQ(1u, d.writes.size());
    EXPECT_EQ(0, d.WriteMutiRawData({}));
}

TEST(DriverBase, ZeroWritesComeFromOneBoundedBuffer) {
    RecordingDriver d;
    EXPECT_EQ(4, d.WriteZero(10, 0));
    EXPECT_TRUE(d.writes.empty());
    // Seven bytes over 5 MiB, so the length is no multiple of the 1 MiB limit and the tail is
    // tested as well.
    const uint32_t len = 5 * 1024 * 1024 + 7;
    ASSERT_EQ(0, d.WriteZero(4096, len));
    uint64_t total = 0, expect_at = 4096;
    for (auto& w : d.writes) {
        // Each piece has to start where the last one ended, which rules out gaps, overlaps and
        // reordering.
        EXPECT_EQ(expect_at, w.first);
        EXPECT_LE(w.second, 1024u * 1024u);
        expect_at += w.second;
        total += w.second;
    }
    EXPECT_EQ(len, total);
    EXPECT_TRUE(d.all_zero);
    // Relies on a piece starting exactly 1 MiB after the first offset; the write before it
    // succeeds, and the failure code must still come back.
    d.fail_offset = 4096 + 1024 * 1024;
    EXPECT_EQ(88, d.WriteZero(4096, len));
}

TEST(DriverBase, DefaultsSizesAndOpenParameters) {
    RecordingDriver d;
    uint64_t size = 0;
    EXPECT_EQ(4, d.GetVirtualDiskSize(nullptr));
    // With no disk open there is no size to report, so the call fails with 3668.
    EXPECT_EQ(3668, d.GetVirtualDiskSize(&size));
    EXPECT_EQ(0, d.GetCurTransportMode());
    uint8_t item = 0;
    uint8_t* items = nullptr;
    uint64_t count = 0;
    EXPECT_EQ(3146, d.GetOneDiskClusterIndexItemInternal(0, &item));
    EXPECT_EQ(3146, d.GetMutiDiskClusterIndexItemInternal(nullptr, 0, &items, &count));
    EXPECT_EQ(3146, d.GetOneDiffDiskClusterIndexItemInternal("x", 0, &item));
    EXPECT_EQ(3146, d.GetMutiDiffDiskClusterIndexItemInternal("x", nullptr, 0, &items, &count));
    std::string path = "kept";
    // The default mapping succeeds without doing anything: the path the caller passed in must stay
    // as it was.
    EXPECT_EQ(0, d.LunMap("lun", 1, "{}", &path));
    EXPECT_EQ("kept", path);
    EXPECT_EQ(0, d.LunUnmap("lun", 1, "{}"));

    VmDiskDriverOpenParams defaults;
    EXPECT_TRUE(defaults.disk_identity.empty() && defaults.extra_storage_json.empty());
    EXPECT_EQ(0, defaults.open_flag + defaults.hypervisor_type + defaults.reserved);
    EXPECT_EQ(0u, defaults.cluster_size);
    EXPECT_EQ(0u, defaults.disk_size);

    zvtest::TempDir dir;
    std::string img = dir.File("a.qcow2");
    ASSERT_EQ("", Tool({"qemu-img", "create", "-q", "-f", "qcow2", img, "3M"}));
    VmDiskDriverOpenParams p;
    p.disk_identity = img;
    p.storage_identity = "pool";
    p.extra_storage_json = "{\"a\":1}";
    p.cluster_size = 65536;
    // A wrong size on purpose: it must be kept in the parameters, while the reported disk size
    // comes from the image.
    p.disk_size = 99;
    p.reserved = 5;
    p.hypervisor_type = 4;
    ASSERT_EQ(0, d.OpenVirtualDisk(p));
    EXPECT_EQ("pool", d.Params().storage_identity);
    EXPECT_EQ("{\"a\":1}", d.Params().extra_storage_json);
    EXPECT_EQ(99u, d.Params().disk_size);
    EXPECT_EQ(5, d.Params().reserved);
    ASSERT_EQ(0, d.GetVirtualDiskSize(&size));
    EXPECT_EQ(3u << 20, size);
    // For hypervisor type 26 the size is taken from the disk header instead of the open image, so
    // the 12345 of the overridden GetDiskHeader appears.
    d.SetHypervisor(26);
    ASSERT_EQ(0, d.GetVirtualDiskSize(&size));
    EXPECT_EQ(12345u, size);
    d.CloseVirtualDisk();
}

}  // namespace

namespace {

// A fresh item must carry no flags and a null data pointer, so code that frees or tests it before
// filling sees a defined state.
TEST(DriverBase, RequestedSizeItemStartsEmpty) {
    VmClusterIoVectorItemV3 v3;
    EXPECT_EQ(0u, v3.flags);
    EXPECT_EQ(0u, v3.reserved);
    EXPECT_EQ(nullptr, v3.data);
}

}  // namespace

namespace {

// Disk names come from the open request: a line break in one cannot forge a log line.
TEST(DriverBaseLog, RequestNamesAreLoggedEscaped) {
    static zvtest::LogFolder log("driverbaselogtest");
    ChainDriver driver;
    driver.SetDiskIdentity("/img/x\n2026-12-21 forged");
    uint64_t size = 0;
    // Nothing is open, so the call fails, and that failure is what writes the disk name to the
    // log.
    EXPECT_EQ(driver.GetVirtualDiskSize(&size), 3668);
    const std::string text = log.Text();
    EXPECT_NE(text.find("/img/x\\x0a2026-12-21 forged"), std::string::npos) << text;
    EXPECT_EQ(text.find("\n2026-12-21 forged"), std::string::npos);
}

}  // namespace
