// Set-up shared by the fuzz targets: images built in memory and fed through a memfd, and disk
// servers that keep a chain open with their answers drained.
#ifndef TESTS_FUZZ_FUZZ_IMAGES_H
#define TESTS_FUZZ_FUZZ_IMAGES_H

#include <endian.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace fuzzimg {

inline void Put16(std::string* s, size_t at, uint16_t v) {
    v = htobe16(v);
    memcpy(&(*s)[at], &v, 2);
}
inline void Put32(std::string* s, size_t at, uint32_t v) {
    v = htobe32(v);
    memcpy(&(*s)[at], &v, 4);
}
inline void Put64(std::string* s, size_t at, uint64_t v) {
    v = htobe64(v);
    memcpy(&(*s)[at], &v, 8);
}

// A memfd named name; its path goes to *path. Aborts when there is none.
inline int OpenImageFd(const char* name, std::string* path) {
    int fd = memfd_create(name, MFD_CLOEXEC);
    if (fd < 0) {
        abort();
    }
    *path = "/proc/self/fd/" + std::to_string(fd);
    return fd;
}

// The image one input stands for: its bytes after the first as they are when the first is odd,
// else patches over the valid image: (offset u16, value) triples.
inline std::string ImageFromInput(const uint8_t* data, size_t size, const std::string& valid) {
    std::string image;
    if (data[0] & 1) {
        image.assign(reinterpret_cast<const char*>(data + 1), size - 1);
    } else {
        image = valid;
        for (size_t i = 1; i + 3 <= size; i += 3) {
            size_t at = (static_cast<size_t>(data[i]) << 8 | data[i + 1]) % image.size();
            image[at] = static_cast<char>(data[i + 2]);
        }
    }
    return image;
}

// Replaces the file's whole content with image; aborts on a short write.
inline void StoreImage(int fd, const std::string& image) {
    if (ftruncate(fd, 0) != 0 ||
        (!image.empty() && pwrite(fd, image.data(), image.size(), 0) != static_cast<ssize_t>(image.size()))) {
        abort();
    }
}

}  // namespace fuzzimg

#endif
