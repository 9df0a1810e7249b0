#ifndef TESTS_DISK_OPERATOR_RAW_TEST_IMAGES_H
#define TESTS_DISK_OPERATOR_RAW_TEST_IMAGES_H

// Sparse raw images made by truncate and qemu-io, and a file connector that records what is
// read, so a test can hold the reads against the holes qemu-img map reports.

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "disk_operator/vm_fs_storage_connector.h"
#include "disk_test_images.h"

namespace rawtest {

const uint64_t K = 1024;
const uint64_t M = 1024 * K;

struct RawCase {
    const char* name;
    uint64_t size;
    uint32_t cluster;
    std::vector<std::string> writes;  // qemu-io commands on the raw file
};

// Holes inside and across clusters, data extents that are all zeros or zero but for one
// byte, extents that cross clusters and typing batches, partial last clusters in a hole and
// with data.
inline std::vector<RawCase> Cases() {
    return {
        {"holes inside and across clusters, the partial last cluster in a hole",
         20 * 64 * K + 3000,
         64 * K,
         {"write -P 0x11 0 64k", "write -P 0x12 64k 4k", "write -P 0x13 124k 4k", "write -P 0 384k 128k",
          "write -P 0x14 544k 64k", "write -P 0 640k 64k", "write -P 0x15 720895 1", "write -P 0 704k 32k"}},
        {"the partial last cluster holds data after a hole", 6 * 64 * K + 5000, 64 * K,
         {"write -P 0x22 70000 3", "write -P 0x21 398116 100"}},
        {"zeros written throughout but one byte", 1 * M, 4 * K, {"write -P 0 0 1M", "write -P 0x31 300000 1"}},
        {"nothing but a hole", 5 * 64 * K + 7, 64 * K, {}},
        {"a data extent longer than a typing batch, zero clusters at its seams", 10 * M, 64 * K,
         {"write -P 0x41 0 10M", "write -P 0 4M 64k", "write -P 0 8128k 64k", "write -P 0x42 8388607 1"}},
        {"an unaligned zero extent with one byte where a batch starts", 6 * M, 64 * K,
         {"write -P 0 32k 5M", "write -P 0x51 4227072 1"}},
        {"clusters of 1 MiB over small scattered extents", 7 * M + 512, 1024 * K,
         {"write -P 0x61 1M 4k", "write -P 0 3M 512k", "write -P 0x62 5242879 1", "write -P 0x63 7M 512"}},
        // Enough data for several threads to type it; the second extent starts off a cluster, so
        // clusters straddle its batches, one of them zero but for a byte in its later batch.
        {"more data than one thread types alone, batches off the cluster grid", 24 * M + 4096, 64 * K,
         {"write -P 0x71 0 10M", "write -P 0 4M 64k", "write -P 0x72 12320k 9M", "write -P 0 16384k 64k",
          "write -P 0x73 16824320 1", "write -P 0 18M 2M", "write -P 0x74 24M 4k"}},
    };
}

// Makes the case's file at path: the size as a hole, then the writes.
inline std::string Make(const RawCase& c, const std::string& path) {
    std::string err = disktest::Tool({"truncate", "-s", std::to_string(c.size), path});
    if (err.empty() && !c.writes.empty()) {
        err = disktest::QemuIo(path, "raw", c.writes);
    }
    return err;
}

// Whether cluster k of bytes (size c, the last one partial) holds a byte that is not zero.
inline bool ClusterHoldsData(const std::string& bytes, uint64_t k, uint64_t c) {
    for (uint64_t i = k * c; i < bytes.size() && i < (k + 1) * c; ++i) {
        if (bytes[i] != '\0') {
            return true;
        }
    }
    return false;
}

// A file connector that records every read and every extent question (of the file at
// `watch` only, when it is set).
class RecordingConnector : public VmFsStorageConnector {
public:
    int Pread(void* handle, char* buffer, uint32_t length, uint64_t offset) override {
        if (Watched(handle)) {
            reads.emplace_back(offset, length);
        }
        return VmFsStorageConnector::Pread(handle, buffer, length, offset);
    }
    // Called by several threads at once, as FindData is.
    int PreadQuietly(void* handle, char* buffer, uint32_t length, uint64_t offset) override {
        if (Watched(handle)) {
            std::lock_guard<std::mutex> lock(mutex_);
            reads.emplace_back(offset, length);
            ++quiet_reads;
        }
        return VmFsStorageConnector::PreadQuietly(handle, buffer, length, offset);
    }
    int FindData(void* handle, uint64_t offset, uint64_t end, uint64_t* start, uint64_t* stop) override {
        std::lock_guard<std::mutex> lock(mutex_);
        finds += Watched(handle) ? 1 : 0;
        return VmFsStorageConnector::FindData(handle, offset, end, start, stop);
    }
    void Watch(const std::string& path) {
        char real[PATH_MAX];
        watch = realpath(path.c_str(), real) != nullptr ? real : path;
    }
    void Clear() {
        reads.clear();
        finds = 0;
        quiet_reads = 0;
    }
    std::vector<std::pair<uint64_t, uint64_t>> reads;  // offset, length
    int finds = 0;
    int quiet_reads = 0;  // reads of helper threads
    std::string watch;

private:
    std::mutex mutex_;
    bool Watched(void* handle) const {
        if (watch.empty() || handle == nullptr) {
            return true;
        }
        char link[PATH_MAX];
        const std::string fd = "/proc/self/fd/" + std::to_string(*static_cast<int*>(handle));
        const ssize_t n = readlink(fd.c_str(), link, sizeof(link) - 1);
        return n > 0 && std::string(link, static_cast<size_t>(n)) == watch;
    }
};

// The first read of `reads` that touches what map calls a hole, as a text; empty when none.
inline std::string ReadOfAHole(const std::vector<std::pair<uint64_t, uint64_t>>& reads,
                               const std::vector<disktest::MapEntry>& map) {
    for (const auto& r : reads) {
        for (const disktest::MapEntry& e : map) {
            if (!e.data && r.first < e.start + e.length && e.start < r.first + r.second) {
                return "read of " + std::to_string(r.second) + " bytes at " + std::to_string(r.first) +
                       " touches the hole at " + std::to_string(e.start) + " + " + std::to_string(e.length);
            }
        }
    }
    return "";
}

}  // namespace rawtest

#endif
