// Changed-cluster queries over damaged images: qemu-made disks (one with two internal
// snapshots, one overlay over a base) whose bytes the input patches. Whatever the bytes, every
// query answers a code or a result, never touching memory it does not own or leaking.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "disk_operator/vm_libvirt_disk_driver.h"
#include "zv_common/zv_bitmap.h"
#include "zv_common/zv_log.h"
#include "zv_common/zv_util.h"

namespace {

// Scratch directory of this process; stays empty until mkdtemp has succeeded, which is what
// RemoveDir tests before deleting.
std::string g_dir;
// Undamaged bytes of the two images, read once by Setup. Each input patches a copy, so damage
// never builds up from one input to the next.
std::string g_snap_template;
std::string g_top_template;

// Returns an empty string when the file cannot be opened, which Setup treats as failure.
std::string ReadAll(const std::string& path) {
    std::string out;
    FILE* f = fopen(path.c_str(), "rbe");
    if (f == nullptr) {
        return out;
    }
    char buf[65536];
    size_t n = 0;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) {
        out.append(buf, n);
    }
    fclose(f);
    return out;
}

void WriteAll(const std::string& path, const std::string& data) {
    FILE* f = fopen(path.c_str(), "wbe");
    if (f != nullptr) {
        fwrite(data.data(), 1, data.size(), f);
        fclose(f);
    }
}

// Takes no argument because atexit calls it. It is registered after g_dir was constructed, so it
// runs before that string is destroyed.
void RemoveDir() {
    if (!g_dir.empty()) {
        std::string cmd = "rm -rf " + ZvUtil::ShellQuote(g_dir);
        if (system(cmd.c_str()) != 0) {
            g_dir.clear();
        }
    }
}

bool Setup() {
    // A writable array, since mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/libvirt_diff_fuzz_XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
        return false;
    }
    g_dir = tmpl;
    // Registered before the tools run, so the directory is removed even when one of them fails.
    atexit(RemoveDir);
    const std::string d = ZvUtil::ShellQuote(g_dir);
    // Clusters are 512 bytes, so a 64k disk has 128. The first writes fill clusters 0 to 15 and
    // put a compressed one at 32; the later ones rewrite 2 to 5, zero 8 and 9 and discard 12. The
    // overlay gets those same later changes over its base. The && chain stops at the first command
    // that fails.
    std::string cmd = "cd " + d +
                      " && qemu-img create -q -f qcow2 -o cluster_size=512 snap.qcow2 64k"
                      " && qemu-io -c 'write -P 1 0 8k' -c 'write -c -P 2 16k 512' snap.qcow2 >/dev/null"
                      " && qemu-img snapshot -c A snap.qcow2"
                      " && qemu-io -c 'write -P 3 1k 2k' -c 'write -z 4k 1k' -c 'discard 6k 512' snap.qcow2 >/dev/null"
                      " && qemu-img snapshot -c B snap.qcow2"
                      " && qemu-img create -q -f qcow2 -o cluster_size=512 base.qcow2 64k"
                      " && qemu-io -c 'write -P 1 0 8k' base.qcow2 >/dev/null"
                      " && qemu-img create -q -f qcow2 -o cluster_size=512 -b base.qcow2 -F qcow2 top.qcow2"
                      " && qemu-io -c 'write -P 3 1k 2k' -c 'write -z 4k 1k' -c 'discard 6k 512' top.qcow2 >/dev/null";
    if (system(cmd.c_str()) != 0) {
        return false;
    }
    g_snap_template = ReadAll(g_dir + "/snap.qcow2");
    g_top_template = ReadAll(g_dir + "/top.qcow2");
    // Neither may be empty: the patch offsets are taken modulo the image size.
    return !g_snap_template.empty() && !g_top_template.empty();
}

// Needs an open driver. Results are released only after a query returns 0, and the one bitmap
// object is reused once destroyed.
void RunQueries(VmLibvirtDiskDriver* d, const std::string& diff) {
    ZvBitmap bitmap;
    uint64_t bits = 0;
    if (d->GetDiffDiskBitmap(diff, &bitmap, &bits) == 0) {
        bitmap.Destroy();
    }
    // One cluster of each kind Setup makes: 0 unchanged, 3 rewritten, 8 zeroed, 12 discarded, 32
    // compressed. The last two lie far beyond the disk's 128 clusters.
    const uint64_t list[] = {0, 3, 8, 12, 32, 1000000, UINT64_MAX};
    const uint64_t n = sizeof(list) / sizeof(list[0]);
    if (d->GetDiffClusterBitByClusterNumArray(diff, list, n, &bitmap, &bits) == 0) {
        bitmap.Destroy();
    }
    for (uint64_t c : list) {
        int32_t used = 0;
        d->GetDiffClusterUsedByClusterNum(diff, c, &used);
        uint8_t item = 0;
        d->GetOneDiffDiskClusterIndexItemInternal(diff, c, &item);
    }
    uint8_t* items = nullptr;
    uint64_t count = 0;
    if (d->GetMutiDiffDiskClusterIndexItemInternal(diff, list, n, &items, &count) == 0) {
        ZvUtil::Free(items);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool ready = false;
    static bool tried = false;
    // Setup is tried once; if it fails, later inputs return at once instead of running the tools
    // again.
    if (!tried) {
        tried = true;
        ZvLog::GetLogger();
        ready = Setup();
    }
    if (!ready || size < 1) {
        return 0;
    }
    const bool internal = (data[0] & 1) == 0;
    std::string image = internal ? g_snap_template : g_top_template;
    // Then patches of three bytes: a 16-bit offset into the image and the byte to put there.
    for (size_t i = 1; i + 3 <= size; i += 3) {
        // For example, bytes 01 02 41 (hex) put 0x41 at offset 258. The modulo keeps the offset
        // inside a smaller image, and one or two leftover bytes at the end are ignored.
        size_t at = (static_cast<size_t>(data[i]) << 8 | data[i + 1]) % image.size();
        image[at] = static_cast<char>(data[i + 2]);
    }
    // Both files stay in g_dir beside base.qcow2, which the overlay names by a relative path.
    const std::string path = g_dir + (internal ? "/snap_fuzz.qcow2" : "/top.qcow2");
    WriteAll(path, image);

    VmLibvirtDiskDriver d;
    VmDiskDriverOpenParams p;
    p.disk_identity = path;
    p.storage_type = 1;
    p.open_flag = 1;
    p.disk_type = 2;
    p.snapshot_type = internal ? 1 : 2;
    p.snapshot_name = internal ? "B" : "";
    p.hypervisor_type = 4;
    if (d.OpenVirtualDisk(p) == 0) {
        // Snapshot B is compared with the earlier A, or the overlay with its base; the second call
        // asks for a name that Setup never created.
        RunQueries(&d, internal ? "A" : "base.qcow2");
        RunQueries(&d, internal ? "nothing" : "elsewhere");
        d.CloseVirtualDisk();
    }
    return 0;
}
