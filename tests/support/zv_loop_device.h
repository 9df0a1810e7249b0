#ifndef TESTS_SUPPORT_ZV_LOOP_DEVICE_H
#define TESTS_SUPPORT_ZV_LOOP_DEVICE_H

#include <cstdint>
#include <string>

namespace zvtest {

// A real block device of a set size for tests of targets that cannot grow: a loop device over
// a file of the test's own, detached again by the destructor (only while it still serves that
// file, so a device another process took over is left alone).
class LoopDevice {
public:
    LoopDevice() {}
    ~LoopDevice();
    LoopDevice(const LoopDevice&) = delete;
    LoopDevice& operator=(const LoopDevice&) = delete;

    // Makes backing (size bytes, a multiple of 512) and a device over it; false, with the
    // reason in Problem(), where this host cannot (not root, no losetup, no loop support).
    bool Attach(const std::string& backing, uint64_t size);
    const std::string& Path() const { return path_; }
    const std::string& Problem() const { return problem_; }
    // Grows or shrinks the backing file and the device with it, while it is in use.
    bool Resize(uint64_t size);
    // The device's bytes from offset 0, written through the device and flushed.
    bool Write(const std::string& bytes) const;
    // Every byte of the device, read through it.
    std::string Read() const;

private:
    std::string backing_;
    std::string path_;
    std::string problem_;
    uint64_t size_ = 0;
};

}  // namespace zvtest

#endif
