// Snapshot tables are outside input: whatever an image's bytes, loading a snapshot, asking a
// cluster as of a snapshot, and the libvirt driver's opens and queries over it either answer
// or refuse with a code, without touching memory they do not own.
#include <endian.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "disk_operator/vm_fs_storage_connector.h"
#include "disk_operator/vm_libvirt_disk_driver.h"
#include "disk_operator/vm_qcow2_util.h"
#include "disk_operator/vm_qcow_single_disk_operator.h"
#include "fuzz_images.h"
#include "zv_common/zv_bitmap.h"

namespace {

using fuzzimg::Put16;
using fuzzimg::Put32;
using fuzzimg::Put64;

std::string g_template;
int g_fd = -1;
std::string g_path;

// A version 3 image of 512-byte clusters with two snapshots: "s1" (id "1") with its own L1
// and L2 tables (a zero and a normal cluster), "s2" (id "2") sharing the current table.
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
    Put32(&img, 60, 2);
    Put64(&img, 64, 2560);
    Put32(&img, 96, 4);
    Put32(&img, 100, 104);
    Put64(&img, 1024, 1536 | (1ULL << 63));
    Put64(&img, 1536, 2048 | (1ULL << 63));
    memset(&img[2048], 'n', 512);
    // Entry 1 at 2560: 40 + 24 extra + id "1" + name "s1" = 67, padded to 72.
    Put64(&img, 2560, 3072);
    Put32(&img, 2568, 4);
    Put16(&img, 2572, 1);
    Put16(&img, 2574, 2);
    Put32(&img, 2596, 24);
    memcpy(&img[2560 + 64], "1s1", 3);
    // Entry 2 at 2632.
    Put64(&img, 2632, 1024);
    Put32(&img, 2640, 4);
    Put16(&img, 2644, 1);
    Put16(&img, 2646, 2);
    Put32(&img, 2668, 24);
    memcpy(&img[2632 + 64], "2s2", 3);
    Put64(&img, 3072, 3584);
    Put64(&img, 3584, 1);
    Put64(&img, 3592, 2048);
    g_template = img;
}

VmDiskDriverOpenParams Params(int snapshot_type, const char* name, const char* id) {
    VmDiskDriverOpenParams p;
    p.disk_identity = g_path;
    p.storage_type = VM_STORAGE_DIR;
    p.open_flag = VM_DISK_OPEN_BACKUP;
    p.snapshot_type = snapshot_type;
    p.snapshot_name = name;
    p.snapshot_id = id;
    p.hypervisor_type = 4;
    return p;
}

void Exercise(VmLibvirtDiskDriver* d, uint64_t virtual_size, uint32_t cluster) {
    uint64_t clusters = virtual_size / cluster + (virtual_size % cluster != 0);
    if (clusters <= (1u << 14)) {
        ZvBitmap bitmap;
        uint64_t bits = 0;
        if (d->GetDiskBitmap(&bitmap, &bits) == 0) {
            bitmap.Destroy();
        }
    }
    uint64_t list[] = {0, 1, 2, 63, 64, clusters, 1ULL << 40};
    uint8_t* items = nullptr;
    uint64_t count = 0;
    if (d->GetMutiDiskClusterIndexItemInternal(list, 7, &items, &count) == 0) {
        free(items);
    }
    std::vector<char> buf(4096);
    d->GetMappedDataByOffset(0, static_cast<uint32_t>(buf.size()), buf.data());
    std::string md5;
    d->GetClusterMd5byNum(1, &md5);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Backing names would make the operator ask qemu-img: keep fuzzing away from tools.
    setenv("PATH", "/nonexistent", 1);
    BuildTemplate();
    g_fd = fuzzimg::OpenImageFd("qcow_snapshot_fuzz", &g_path);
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
    if (op.OpenVdisk(g_path, 1) == 0) {
        uint32_t cluster = 0;
        uint64_t virtual_size = 0;
        op.GetVdiskMeta(VM_DISK_META_CLUSTER_SIZE, &cluster);
        op.GetVdiskMeta(VM_DISK_META_VIRTUAL_SIZE, &virtual_size);
        const char* names[][2] = {{"s1", ""}, {"", "2"}, {"s2", "2"}, {"x", ""}};
        std::vector<uint8_t> types(256);
        for (const auto& key : names) {
            VmGetInternalSnapL1TableReq req;
            req.snapshot_name = key[0];
            req.snapshot_id = key[1];
            int unused = 0;
            op.GetVdiskIndexMeta(VM_DISK_INDEX_META_LOAD_SNAPSHOT_L1, &req, &unused);
            int ret = op.GetClusterTypeRange(0, types.size(), types.data());
            for (uint64_t n = 0; n < types.size(); ++n) {
                int type = 0;
                uint64_t offset = 0;
                uint32_t length = 0;
                int single = op.GetVdiskClusterOffsetAndTypeByNum(n, &type, &offset, &length);
                if (ret == 0 && single == 0 && type != types[n]) {
                    abort();  // the range form answers what the single lookup answers
                }
                VmGetInternalSnapDiffClusterTypeAndOffset diff;
                diff.snapshot_name = key[0];
                diff.snapshot_id = key[1];
                diff.cluster_num = n;
                VmInternalSnapClusterInfo info;
                op.GetVdiskIndexMeta(VM_DISK_INDEX_META_SNAPSHOT_CLUSTER, &diff, &info);
            }
        }
        op.CloseVdisk();
        if (cluster >= 512) {
            for (int kind = 0; kind < 3; ++kind) {
                VmLibvirtDiskDriver d;
                VmDiskDriverOpenParams p = kind == 0   ? Params(VM_SNAPSHOT_EXTERNAL, "", "")
                                           : kind == 1 ? Params(VM_SNAPSHOT_INTERNAL, "s1", "")
                                                       : Params(VM_SNAPSHOT_INTERNAL, "", "2");
                if (d.OpenVirtualDisk(p) == 0) {
                    Exercise(&d, virtual_size, cluster);
                    d.CloseVirtualDisk();
                }
            }
        }
    }
    return 0;
}
