/*
 * Builds and alters disk images for tests and supplies the answers to compare with. Commands go
 * through Tool or straight to RunArgv; Map turns qemu-img's JSON into extents, which Find searches
 * and ExpectedType reduces to a cluster type number. The Patch functions write bytes into an image
 * file directly, behind qemu's back, with the big-endian variants converting from host order
 * first. Failures are reported by value: an error text from Tool and QemuIo, an empty result from
 * Inflate, Map and RawOf, false from Patch.
 */
#ifndef TESTS_DISK_OPERATOR_DISK_TEST_IMAGES_H
#define TESTS_DISK_OPERATOR_DISK_TEST_IMAGES_H

// Images made by qemu-img / qemu-io, and qemu's own answers about them.

#include <endian.h>
#include <fcntl.h>
#include <json/json.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "support/zv_test_support.h"

namespace disktest {

// A raw deflate run (as in compressed qcow2 clusters) inflated to out_size bytes; empty when
// it holds fewer.
inline std::string Inflate(const std::string& run, size_t out_size) {
    std::string out(out_size, '\0');
    z_stream s;
    // Zeroed allocator fields make zlib use its own default allocation functions.
    memset(&s, 0, sizeof(s));
    // Negative window bits mean raw deflate with no zlib header or checksum; 12 gives a window of
    // 4096 bytes.
    inflateInit2(&s, -12);
    s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(run.data()));
    s.avail_in = static_cast<uInt>(run.size());
    s.next_out = reinterpret_cast<Bytef*>(&out[0]);
    s.avail_out = static_cast<uInt>(out.size());
    inflate(&s, Z_FINISH);
    // The byte count decides, not inflate's return code. With out_size 65536 and 100 bytes of room
    // left, 65436 were produced and the result is empty.
    size_t produced = out.size() - s.avail_out;
    inflateEnd(&s);
    return produced == out_size ? out : std::string();
}

// Runs argv; empty on success, else what the tool said.
inline std::string Tool(const std::vector<std::string>& argv) {
    zvtest::CommandResult r = zvtest::RunArgv(argv);
    if (r.exit_code == 0) {
        return "";
    }
    std::string cmd;
    for (const std::string& a : argv) {
        cmd += a + " ";
    }
    return cmd + "-> " + std::to_string(r.exit_code) + ": " + r.err + r.out;
}

// Each command gets its own -c and stays a single argument, so the spaces in "write 0 64k" need no
// quoting. The image goes last, and the result is Tool's: empty on success.
inline std::string QemuIo(const std::string& image, const std::string& format,
                          const std::vector<std::string>& commands) {
    std::vector<std::string> argv = {"qemu-io", "-f", format};
    for (const std::string& c : commands) {
        argv.push_back("-c");
        argv.push_back(c);
    }
    argv.push_back(image);
    return Tool(argv);
}

struct MapEntry {
    uint64_t start = 0;
    uint64_t length = 0;
    int depth = 0;
    bool present = false;
    bool zero = false;
    bool data = false;
    bool has_offset = false;
    uint64_t offset = 0;
};

// qemu-img map of image; format names it ("raw") where the probe should not guess.
inline std::vector<MapEntry> Map(const std::string& image, const std::string& format = "") {
    std::vector<std::string> argv = {"qemu-img", "map", "--output=json"};
    if (!format.empty()) {
        argv.insert(argv.end(), {"-f", format});
    }
    argv.push_back(image);
    zvtest::CommandResult r = zvtest::RunArgv(argv);
    std::vector<MapEntry> out;
    Json::Value root;
    Json::CharReaderBuilder builder;
    std::string errs;
    std::istringstream in(r.out);
    if (r.exit_code != 0 || !Json::parseFromStream(builder, in, &root, &errs)) {
        // A failed run and unreadable JSON both give an empty map, for which ExpectedType answers
        // 5; callers that care should check for emptiness first.
        return out;
    }
    for (const Json::Value& v : root) {
        MapEntry e;
        e.start = v["start"].asUInt64();
        e.length = v["length"].asUInt64();
        e.depth = v["depth"].asInt();
        // A map without this key counts as present; defaulting to false would turn its extents
        // into type 5.
        e.present = v.get("present", true).asBool();
        e.zero = v["zero"].asBool();
        e.data = v["data"].asBool();
        // Kept apart from the value, because 0 is also what `offset` holds when qemu gives none.
        e.has_offset = v.isMember("offset");
        e.offset = e.has_offset ? v["offset"].asUInt64() : 0;
        out.push_back(e);
    }
    return out;
}

// Ranges exclude their end: start 65536 with length 65536 covers 131071 but not 131072. The
// pointer refers into `map`, so it is valid only while that vector lives unchanged.
inline const MapEntry* Find(const std::vector<MapEntry>& map, uint64_t at) {
    for (const MapEntry& e : map) {
        if (at >= e.start && at < e.start + e.length) {
            return &e;
        }
    }
    return nullptr;
}

// The cluster type qemu's map implies for the cluster at virtual offset `at` of ONE image.
inline int ExpectedType(const std::vector<MapEntry>& map, uint64_t at, uint64_t* host) {
    // Gives 5 for no extent or one not present, 2 for data at a known host offset, 3 for data
    // without one, and 1 for present without data. *host is written only for 2: start 65536,
    // offset 327680 and at 98304 give 360448. Depth is not looked at, so data from a backing file
    // would count as the image's own.
    const MapEntry* e = Find(map, at);
    if (e == nullptr || !e->present) {
        return 5;
    }
    if (e->data) {
        if (e->has_offset) {
            *host = e->offset + (at - e->start);
            return 2;
        }
        return 3;
    }
    return 1;
}

// Converts the guest-visible content into `scratch`, overwriting it, and reads that whole file
// into memory.
inline std::string RawOf(const std::string& image, const std::string& scratch) {
    if (!Tool({"qemu-img", "convert", "-O", "raw", image, scratch}).empty()) {
        return "";
    }
    return zvtest::ReadFile(scratch);
}

inline bool Patch(const std::string& path, uint64_t offset, const void* data, size_t length) {
    // Neither creates nor truncates: a missing file fails, and bytes outside the patched range
    // stay as they were.
    int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    bool ok = pwrite(fd, data, length, static_cast<off_t>(offset)) == static_cast<ssize_t>(length);
    close(fd);
    return ok;
}

inline bool PatchBe32(const std::string& path, uint64_t offset, uint32_t value) {
    uint32_t be = htobe32(value);
    return Patch(path, offset, &be, 4);
}

inline bool PatchBe64(const std::string& path, uint64_t offset, uint64_t value) {
    uint64_t be = htobe64(value);
    return Patch(path, offset, &be, 8);
}

inline uint64_t ReadBe64(const std::string& path, uint64_t offset) {
    std::string all = zvtest::ReadFile(path);
    uint64_t v = 0;
    // A range past the end of the file gives 0, the same as a stored zero. In a 16-byte file
    // offset 8 is read and offset 9 is not.
    if (offset + 8 <= all.size()) {
        memcpy(&v, all.data() + offset, 8);
    }
    return be64toh(v);
}

}  // namespace disktest

#endif
