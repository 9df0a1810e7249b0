/*
 * Keeps a fixed number of bits in a byte buffer that is either owned or borrowed. One of the three
 * initialisers has to succeed first; it records buffer, bit count, byte length and ownership, and
 * sets the flag the other methods check. Set, SetRange and Test count bits from the top of each
 * byte, the LittleEndian pair from the bottom, so one bitmap must stick to one order.
 */
#include "zv_common/zv_bitmap.h"

#include <cstdlib>
#include <cstring>
#include <type_traits>

// A trivially copyable type does no work on destruction, so an owned buffer is released only by
// Destroy. Copies share that buffer and its ownership flag, so just one of them may call Destroy.
static_assert(std::is_trivially_copyable<ZvBitmap>::value, "bitmaps are handed over by plain copies");
static_assert(sizeof(unsigned long) == 8, "bit counts are 64-bit");

namespace {

// From here on the byte length would reach 2^31 and no longer fit the answers that carry it.
const unsigned long kMaxBits = (1UL << 34) - 64;

}  // namespace

unsigned int ZvBitmap::GetBytesLength(unsigned long bits) {
    // Whole 64-bit words plus one: 63 bits give 8 bytes, 64 bits give 16.
    return static_cast<unsigned int>((bits / 64 + 1) * 8);
}

int ZvBitmap::Init(unsigned long bits) {
    if (bits == 0) {
        return 4;
    }
    if (bits >= kMaxBits) {
        return 6;
    }
    unsigned int len = GetBytesLength(bits);
    unsigned char* buf = static_cast<unsigned char*>(calloc(len, 1));
    if (buf == nullptr) {
        return 6;
    }
    buffer_ = buf;
    bits_ = bits;
    byte_len_ = len;
    owns_buffer_ = true;
    initialized_ = true;
    return 0;
}

int ZvBitmap::Init(const unsigned char* src, unsigned long bits) {
    if (bits == 0 || src == nullptr) {
        return 4;
    }
    if (bits >= kMaxBits) {
        return 6;
    }
    unsigned int len = GetBytesLength(bits);
    unsigned char* buf = static_cast<unsigned char*>(malloc(len));
    if (buf == nullptr) {
        return 6;
    }
    // Copies the rounded length, so src must have GetBytesLength(bits) readable bytes, 16 of them
    // for 64 bits.
    memcpy(buf, src, len);
    buffer_ = buf;
    bits_ = bits;
    byte_len_ = len;
    owns_buffer_ = true;
    initialized_ = true;
    return 0;
}

int ZvBitmap::InitByPointer(unsigned char* buf, unsigned long bits, unsigned int byte_len) {
    if (bits == 0 || buf == nullptr) {
        return 4;
    }
    // A buffer shorter than the bit count needs would let Set and Clear write past it.
    if (bits >= kMaxBits || byte_len < GetBytesLength(bits)) {
        return 4;
    }
    buffer_ = buf;
    bits_ = bits;
    byte_len_ = byte_len;
    owns_buffer_ = false;
    initialized_ = true;
    return 0;
}

void ZvBitmap::Destroy() {
    initialized_ = false;
    if (owns_buffer_ && buffer_ != nullptr) {
        free(buffer_);
        buffer_ = nullptr;
    }
    bits_ = 0;
}

int ZvBitmap::Set(unsigned long bit) {
    if (!initialized_) {
        return 2;
    }
    if (bit >= bits_) {
        return 4;
    }
    // Bit 10 lands in byte 1 with mask 0x20; LittleEndianSet would use 0x04 there.
    buffer_[bit / 8] |= static_cast<unsigned char>(0x80u >> (bit % 8));
    return 0;
}

int ZvBitmap::SetRange(unsigned long first, unsigned long count) {
    if (!initialized_) {
        return 2;
    }
    // Comparing count with what is left avoids the wrap that first + count could suffer. An empty
    // range starting at bits_ passes and sets nothing.
    if (first > bits_ || count > bits_ - first) {
        return 4;
    }
    unsigned long bit = first;
    const unsigned long end = first + count;
    for (; bit < end && bit % 8 != 0; ++bit) {
        buffer_[bit / 8] |= static_cast<unsigned char>(0x80u >> (bit % 8));
    }
    // For first 5 and count 14, bits 5 to 7 were set singly, byte 1 is filled here, and bits 16 to
    // 18 fall to the last loop.
    if (end - bit >= 8) {
        memset(buffer_ + bit / 8, 0xFF, (end - bit) / 8);
        bit += (end - bit) / 8 * 8;
    }
    for (; bit < end; ++bit) {
        buffer_[bit / 8] |= static_cast<unsigned char>(0x80u >> (bit % 8));
    }
    return 0;
}

bool ZvBitmap::Test(unsigned long bit) const {
    // A bit that cannot be read counts as set: the cluster is then backed up, never skipped.
    if (!initialized_ || bit >= bits_) {
        return true;
    }
    return (buffer_[bit / 8] & (0x80u >> (bit % 8))) != 0;
}

int ZvBitmap::LittleEndianSet(unsigned long bit) {
    if (!initialized_) {
        return 2;
    }
    if (bit >= bits_) {
        return 4;
    }
    buffer_[bit / 8] |= static_cast<unsigned char>(1u << (bit % 8));
    return 0;
}

bool ZvBitmap::LittleEndianTest(unsigned long bit) const {
    if (!initialized_ || bit >= bits_) {
        return true;
    }
    return (buffer_[bit / 8] & (1u << (bit % 8))) != 0;
}

void ZvBitmap::Clear() {
    if (initialized_) {
        memset(buffer_, 0, GetBytesLength(bits_));
    }
}

int ZvBitmap::GetBitmapBuffer(unsigned char** out, unsigned long* bits) const {
    if (!initialized_) {
        return 2;
    }
    if (out == nullptr || bits == nullptr) {
        return 4;
    }
    // The caller receives its own copy and has to release it with free.
    unsigned char* copy = static_cast<unsigned char*>(malloc(byte_len_ == 0 ? 1 : byte_len_));
    if (copy == nullptr) {
        *out = nullptr;
        return 6;
    }
    memcpy(copy, buffer_, byte_len_);
    *out = copy;
    *bits = bits_;
    return 0;
}
