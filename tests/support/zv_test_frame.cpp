/*
 * Lays out wire frames by writing little-endian integers and raw bytes at fixed offsets of a
 * zero-filled buffer. The buffer is sized first, because Lengths derives its fields from that
 * size.
 */
#include "support/zv_test_frame.h"

namespace zvtest {

TestFrame& TestFrame::U32(size_t offset, uint32_t value) {
    // Lowest byte first, so 0xFAFBFCFD is stored as FD FC FB FA; at() throws past the end.
    for (int i = 0; i < 4; ++i) {
        bytes_.at(offset + i) = static_cast<char>((value >> (8 * i)) & 0xff);
    }
    return *this;
}

TestFrame& TestFrame::I32(size_t offset, int32_t value) { return U32(offset, static_cast<uint32_t>(value)); }

TestFrame& TestFrame::Text(size_t offset, size_t width, const std::string& text) {
    for (size_t i = 0; i < width; ++i) {
        bytes_.at(offset + i) = i < text.size() ? text[i] : '\0';
    }
    return *this;
}

TestFrame& TestFrame::Bytes(size_t offset, const std::string& data) {
    // Unlike at(), replace lets data that runs past the end lengthen the frame.
    bytes_.replace(offset, data.size(), data);
    return *this;
}

TestFrame& TestFrame::Lengths(bool module_header) {
    int32_t size = static_cast<int32_t>(bytes_.size());
    // A 277-byte normal frame gets 261 here, 157 at 108 and 5 at 268.
    U32(0, 0xFAFBFCFDu).I32(4, size - 16);
    if (size >= 120) {
        I32(108, size - 120);
    }
    if (module_header && size >= 272) {
        I32(268, size - 272);
    }
    return *this;
}

TestFrame& TestFrame::Kind(int32_t packet_kind, int32_t sub_kind) { return I32(112, packet_kind).I32(116, sub_kind); }

TestFrame NormalFrame(const std::string& body) {
    TestFrame frame(272 + body.size());
    frame.Lengths(true).Kind(3, 0).Bytes(272, body);
    return frame;
}

TestFrame LogFrame(const std::string& body) {
    TestFrame frame(120 + body.size());
    frame.Lengths(false).Kind(4, 2).Bytes(120, body);
    return frame;
}

int32_t ReadI32(const std::string& bytes, size_t offset) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) {
        // The unsigned char cast keeps bytes from 0x80 up from sign-extending over the others.
        v = (v << 8) | static_cast<unsigned char>(bytes.at(offset + i));
    }
    return static_cast<int32_t>(v);
}

}  // namespace zvtest
