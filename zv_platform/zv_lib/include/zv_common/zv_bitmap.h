#ifndef ZV_COMMON_ZV_BITMAP_H
#define ZV_COMMON_ZV_BITMAP_H

// One bit per cluster. Bit 0 is the most significant bit of byte 0; the buffer is
// (bits / 64 + 1) * 8 bytes, so a count that is a multiple of 64 carries a spare word.
// The buffer and its byte length go on the wire unchanged.
//
// Deliberately a plain record: bitmaps are handed over by copying the object, after which the
// receiver owns the buffer. Only Destroy releases it; the destructor frees nothing.
class ZvBitmap {
public:
    ZvBitmap() : bits_(0), byte_len_(0), buffer_(nullptr), initialized_(false), owns_buffer_(true) {}

    static unsigned int GetBytesLength(unsigned long bits);

    int Init(unsigned long bits);
    int Init(const unsigned char* src, unsigned long bits);
    int InitByPointer(unsigned char* buf, unsigned long bits, unsigned int byte_len);
    void Destroy();

    int Set(unsigned long bit);
    // Sets bits first .. first+count-1 (a whole byte at a time inside the run).
    int SetRange(unsigned long first, unsigned long count);
    bool Test(unsigned long bit) const;
    int LittleEndianSet(unsigned long bit);
    bool LittleEndianTest(unsigned long bit) const;
    void Clear();

    // A malloc'ed copy of the whole buffer (byte-length bytes); release it with ZvUtil::Free.
    int GetBitmapBuffer(unsigned char** out, unsigned long* bits) const;
    int GetBytesLen() const { return static_cast<int>(byte_len_); }

private:
    friend class ZvUtil;

    unsigned long bits_;
    unsigned int byte_len_;
    unsigned char* buffer_;
    bool initialized_;
    bool owns_buffer_;
};

#endif
