#ifndef TESTS_SUPPORT_ZV_TEST_FRAME_H
#define TESTS_SUPPORT_ZV_TEST_FRAME_H

#include <cstdint>
#include <string>

namespace zvtest {

// Framed packets laid out byte by byte from the wire tables, independent of the library's
// packers, so tests can compare the two.
class TestFrame {
public:
    explicit TestFrame(size_t size) : bytes_(size, '\0') {}

    TestFrame& I32(size_t offset, int32_t value);
    TestFrame& U32(size_t offset, uint32_t value);
    // A zero-filled text field holding text without terminator (cut to width).
    TestFrame& Text(size_t offset, size_t width, const std::string& text);
    TestFrame& Bytes(size_t offset, const std::string& data);
    // Magic, length = size - 16, payload_length = size - 120 and, when the frame holds a module
    // header, body_length = size - 272.
    TestFrame& Lengths(bool module_header);
    TestFrame& Kind(int32_t packet_kind, int32_t sub_kind);

    const std::string& Str() const { return bytes_; }
    char* Data() { return &bytes_[0]; }
    int Size() const { return static_cast<int>(bytes_.size()); }

private:
    std::string bytes_;
};

// A normal packet (kind 3) carrying body at 272.
TestFrame NormalFrame(const std::string& body);
// A log packet (kind 4, sub-kind 2) carrying body at 120.
TestFrame LogFrame(const std::string& body);

int32_t ReadI32(const std::string& bytes, size_t offset);

}  // namespace zvtest

#endif
