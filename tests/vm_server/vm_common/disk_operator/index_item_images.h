#ifndef TESTS_DISK_OPERATOR_INDEX_ITEM_IMAGES_H
#define TESTS_DISK_OPERATOR_INDEX_ITEM_IMAGES_H

// qcow2 chains with every kind of cluster an index item must tell apart, and what qemu's own
// map says their items are at any cluster size.

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "disk_test_images.h"

namespace indextest {

const uint64_t K = 1024;

struct Chain {
    std::string name;
    std::string top;
    std::string diff_identity;  // the backing name the top stores for its base ("" when none)
    uint32_t native = 0;        // the top image's cluster size
    uint64_t size = 0;          // virtual size
};

// Base (64 KiB clusters, a partial last cluster): data, data written as zeros (allocated),
// zero clusters, a small write, a compressed cluster, zeros over half of a later range, data
// in the partial last cluster. Over it, tops of 64 KiB, 4 KiB and 256 KiB clusters that
// hide base data under zeros, add data, and leave the rest to the base.
inline std::string MakeChains(const std::string& dir, std::vector<Chain>* chains) {
    const uint64_t size = 2 * 1024 * K + 8 * K;
    const std::string base = dir + "/base.qcow2";
    std::string err = disktest::Tool({"qemu-img", "create", "-q", "-f", "qcow2", "-o", "cluster_size=65536", base,
                                      std::to_string(size)});
    if (!err.empty()) {
        return err;
    }
    err = disktest::QemuIo(base, "qcow2",
                           {"write -P 7 0 64k", "write -P 0 128k 64k", "write -z 256k 64k", "write -P 9 448k 4k",
                            "write -c -P 11 640k 64k", "write -z 768k 64k", "write -P 5 2048k 8k",
                            "write -P 3 1536k 128k", "write -z 1600k 64k"});
    if (!err.empty()) {
        return err;
    }
    struct Top {
        const char* name;
        uint32_t cluster;
        std::vector<std::string> writes;
    };
    const Top tops[] = {
        {"top64", 65536, {"write -z 0 64k", "write -P 1 320k 64k", "write -P 0 1024k 64k", "write -z 1088k 64k"}},
        {"top4", 4096, {"write -z 0 4k", "write -P 2 1028k 4k", "write -z 452k 4k", "write -P 0 1152k 8k"}},
        {"top256", 262144, {"write -P 4 1280k 16k"}},
    };
    for (const Top& t : tops) {
        Chain c;
        c.name = t.name;
        c.top = dir + "/" + t.name + ".qcow2";
        c.diff_identity = base;
        c.native = t.cluster;
        c.size = size;
        err = disktest::Tool({"qemu-img", "create", "-q", "-f", "qcow2", "-o",
                              "cluster_size=" + std::to_string(t.cluster), "-b", base, "-F", "qcow2", c.top});
        if (!err.empty()) {
            return err;
        }
        err = disktest::QemuIo(c.top, "qcow2", t.writes);
        if (!err.empty()) {
            return err;
        }
        chains->push_back(c);
    }
    Chain b;
    b.name = "base";
    b.top = base;
    b.native = 65536;
    b.size = size;
    chains->push_back(b);
    return "";
}

// What qemu's map says of requested cluster k at size r: data in any byte of it gives used
// (0x01); otherwise zeros that some layer holds give zero (0x02); otherwise nothing (0x00).
// With diff_depth > 0 only layers above that depth count (the changed-cluster view against
// the image at diff_depth): what lies in or below it is unchanged.
inline std::vector<uint8_t> ItemsFromMap(const std::vector<disktest::MapEntry>& map, uint64_t size, uint64_t r,
                                         uint64_t native, int diff_depth) {
    const uint64_t count = (size + r - 1) / r;
    std::vector<uint8_t> items(count, 0);
    for (const disktest::MapEntry& e : map) {
        if (!e.present || (diff_depth > 0 && e.depth >= diff_depth)) {
            continue;
        }
        const uint64_t first = e.start / r;
        const uint64_t last = (e.start + e.length - 1) / r;
        for (uint64_t k = first; k <= last && k < count; ++k) {
            if (e.data) {
                items[k] = 0x01;
            } else if (items[k] == 0) {
                items[k] = 0x02;
            }
        }
    }
    if (diff_depth > 0) {
        // Changed clusters partly turned to zeros travel as data. Native clusters past the
        // disk's end are unchanged too.
        const uint64_t native_end = (size + native - 1) / native * native;
        for (uint64_t k = 0; k < count; ++k) {
            if (items[k] != 0x02) {
                continue;
            }
            if ((k + 1) * r > native_end) {
                items[k] = 0x01;
                continue;
            }
            for (const disktest::MapEntry& e : map) {
                const uint64_t a = std::max(e.start, k * r);
                const uint64_t b = std::min(e.start + e.length, std::min(size, (k + 1) * r));
                if (a < b && (!e.present || e.depth >= diff_depth)) {
                    items[k] = 0x01;
                    break;
                }
            }
        }
    }
    return items;
}

// Below the native size a requested cluster shares the item of the native cluster it lies in.
inline std::vector<uint8_t> ExpectedItems(const std::vector<disktest::MapEntry>& map, uint64_t size, uint64_t r,
                                          uint64_t native, int diff_depth = 0) {
    if (r >= native) {
        return ItemsFromMap(map, size, r, native, diff_depth);
    }
    std::vector<uint8_t> at_native = ItemsFromMap(map, size, native, native, diff_depth);
    std::vector<uint8_t> items((size + r - 1) / r);
    for (uint64_t k = 0; k < items.size(); ++k) {
        items[k] = at_native[k * r / native];
    }
    return items;
}

inline bool AllZero(const std::string& bytes, uint64_t offset, uint64_t length) {
    for (uint64_t i = offset; i < offset + length && i < bytes.size(); ++i) {
        if (bytes[i] != 0) {
            return false;
        }
    }
    return true;
}

// The virtual disk's bytes of requested cluster k at size r, zeros past the end.
inline std::string ClusterBytes(const std::string& raw, uint64_t k, uint64_t r) {
    std::string out(r, '\0');
    if (k * r < raw.size()) {
        uint64_t n = std::min<uint64_t>(r, raw.size() - k * r);
        out.replace(0, n, raw.substr(k * r, n));
    }
    return out;
}

}  // namespace indextest

#endif
