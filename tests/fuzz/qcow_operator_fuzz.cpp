// Image files are outside input: whatever their bytes, opening one for backup either refuses
// it with a code or answers every cluster lookup and chain read without touching memory it
// does not own.
#include <endian.h>
#include <sys/mman.h>
#include <unistd.h>
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "disk_operator/vm_disk_chain_reader.h"
#include "disk_operator/vm_fs_storage_connector.h"
#include "disk_operator/vm_qcow2_util.h"
#include "disk_operator/vm_qcow_single_disk_operator.h"
#include "fuzz_images.h"

namespace {

using fuzzimg::Put32;
using fuzzimg::Put64;

std::string g_template;
int g_fd = -1;
std::string g_path;

// A valid version 3 image of 512-byte clusters: header, refcount table, L1, one L2 table
// with a normal, a zero, a compressed and a second normal cluster.
void BuildTemplate() {
    std::string img(4096, '\0');
    Put32(&img, 0, kQcowMagic);
    Put32(&img, 4, 3);
    Put32(&img, 20, 9);
    Put64(&img, 24, 4ULL * 512 * 64);
    Put32(&img, 36, 4);
    Put64(&img, 40, 1024);
    Put64(&img, 48, 512);
    Put32(&img, 56, 1);
    Put32(&img, 96, 4);
    Put32(&img, 100, 104);
    Put64(&img, 1024, 1536 | (1ULL << 63));
    Put64(&img, 1536, 2048 | (1ULL << 63));
    Put64(&img, 1544, 1);
    std::string plain(512, 'c');
    std::string run(1024, '\0');
    z_stream s;
    memset(&s, 0, sizeof(s));
    deflateInit2(&s, 9, Z_DEFLATED, -12, 9, Z_DEFAULT_STRATEGY);
    s.next_in = reinterpret_cast<Bytef*>(&plain[0]);
    s.avail_in = 512;
    s.next_out = reinterpret_cast<Bytef*>(&run[0]);
    s.avail_out = 1024;
    deflate(&s, Z_FINISH);
    size_t run_len = 1024 - s.avail_out;
    deflateEnd(&s);
    memcpy(&img[2560], run.data(), run_len);
    // x = 70 - 9 = 61 offset bits; one sector.
    Put64(&img, 1552, (1ULL << 62) | 2560);
    Put64(&img, 1560, 3072);
    memset(&img[2048], 'n', 512);
    memset(&img[3072], 'm', 512);
    g_template = img;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // A backing name makes the operator ask qemu-img about it; keep fuzzing away from tools.
    setenv("PATH", "/nonexistent", 1);
    BuildTemplate();
    g_fd = fuzzimg::OpenImageFd("qcow_fuzz", &g_path);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > (1 << 20)) {
        return 0;
    }
    fuzzimg::StoreImage(g_fd, fuzzimg::ImageFromInput(data, size, g_template));

    VmFsStorageConnector connector;
    VmQcowSingleDiskOperator op;
    op.Init(&connector, 0);
    if (op.OpenVdisk(g_path, 1) != 0) {
        return 0;
    }
    uint32_t cluster = 0;
    uint64_t virtual_size = 0;
    VmQCowHeader header;
    if (op.GetVdiskMeta(VM_DISK_META_CLUSTER_SIZE, &cluster) != 0 ||
        op.GetVdiskMeta(VM_DISK_META_VIRTUAL_SIZE, &virtual_size) != 0 ||
        op.GetVdiskMeta(VM_DISK_META_QCOW_HEADER, &header) != 0 || cluster < 512) {
        abort();  // an image that opened has sane metadata
    }
    uint64_t per_table = cluster / 8;
    uint64_t lookups = 0;
    for (uint64_t i = 0; i < header.l1_size && lookups < (1u << 12); ++i) {
        for (uint64_t j = 0; j < per_table && lookups < (1u << 12); ++j, ++lookups) {
            uint64_t n = i * per_table + j;
            int type = 0;
            uint64_t offset = 0;
            uint32_t length = 0;
            if (op.GetVdiskClusterOffsetAndTypeByNum(n, &type, &offset, &length) == 0 &&
                (type < 1 || type > 5 || type == 4)) {
                abort();
            }
            int used = 0;
            op.GetVdiskIndexMeta(VM_DISK_INDEX_META_CLUSTER_USED, &n, &used);
        }
    }
    // The chain reader over the same clusters, bounded in bytes.
    VmDiskDriverOpenParams params;
    VmDiskChainReader reader(&params);
    VmDiskChainLayers layers;
    layers.top = &op;
    layers.slice_size = cluster;
    layers.native_size = cluster;
    std::vector<char> buf(cluster);
    uint64_t clusters = virtual_size / cluster + (virtual_size % cluster != 0);
    uint64_t budget = 256 + (1u << 20) / cluster;
    for (uint64_t n = 0; n < clusters && n < budget; ++n) {
        reader.ReadChainCluster(layers, n, cluster, buf.data());
    }
    op.CloseVdisk();
    return 0;
}
