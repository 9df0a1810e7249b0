/*
 * Computes MD5 digests with OpenSSL when a context can be set up, and with its own implementation
 * otherwise. A message runs through Start, any number of Update calls and Finish. ctx_ is the
 * switch between the two ways: when it is null, Update feeds Md5Append and Finish calls Md5Finish
 * on md5_state. Finish stores the result in digest and starts a new message, so the object can be
 * reused while the last result stays readable.
 */
#include "zv_common/zv_md5.h"

#include <openssl/evp.h>

#include <cstdio>
#include <cstring>
#include <utility>

namespace {

// Fetched once: an implicit fetch on every init costs a provider look-up.
const EVP_MD* Md5Method() {
    // A static local is initialised once, even with several threads. A failed fetch is remembered
    // as null as well, and Start then falls back to the code below.
    static const EVP_MD* method = EVP_MD_fetch(nullptr, "MD5", nullptr);
    return method;
}

// c must lie between 1 and 31, since a shift by 32 is undefined; the values in kShift do.
inline uint32_t Rotl(uint32_t x, int c) { return (x << c) | (x >> (32 - c)); }

// A single 1 bit and then zeros. 64 bytes are enough, as Md5Finish takes between 1 and 64 of them.
const unsigned char kPad[64] = {0x80};

// One constant for each of the 64 steps, read by step number in Md5Process, so the order matters.
const uint32_t kT[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

// Rotation for each step; the four rows belong to the four branches in Md5Process.
const int kShift[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                        5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                        4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                        6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};

}  // namespace

// ctx_ has to be null before Start runs, because Start creates a context only when there is none.
ZvMd5::ZvMd5() : ctx_(nullptr) {
    memset(digest, 0, sizeof(digest));
    Start();
}

// Hashes one buffer completely, so the digest can be read as soon as the object exists.
ZvMd5::ZvMd5(const unsigned char* data, int len) : ctx_(nullptr) {
    memset(digest, 0, sizeof(digest));
    Start();
    Update(data, len);
    Finish();
}

ZvMd5::~ZvMd5() { EVP_MD_CTX_free(ctx_); }

// The context is duplicated, not shared, so both objects can go on with the same message
// independently and each frees its own. Without a context the running message is in md5_state,
// which is copied as it is.
ZvMd5::ZvMd5(const ZvMd5& other) : md5_state(other.md5_state), ctx_(nullptr) {
    memcpy(digest, other.digest, sizeof(digest));
    if (other.ctx_ != nullptr) {
        ctx_ = EVP_MD_CTX_new();
        if (ctx_ != nullptr && EVP_MD_CTX_copy_ex(ctx_, other.ctx_) != 1) {
            EVP_MD_CTX_free(ctx_);
            ctx_ = nullptr;
        }
        if (ctx_ == nullptr) {
            // The running message cannot be carried over: start the copy afresh.
            Md5Init(&md5_state);
        }
    }
}

ZvMd5& ZvMd5::operator=(const ZvMd5& other) {
    if (this != &other) {
        // The old context moves into the local copy by the swap and is freed when that goes out of
        // scope.
        ZvMd5 copy(other);
        std::swap(md5_state, copy.md5_state);
        std::swap(digest, copy.digest);
        std::swap(ctx_, copy.ctx_);
    }
    return *this;
}

void ZvMd5::Start() {
    // Done even when OpenSSL is used, so that the fallback is ready if the set-up below fails.
    Md5Init(&md5_state);
    if (ctx_ == nullptr) {
        ctx_ = EVP_MD_CTX_new();
    }
    // A context that cannot be initialised is dropped, because a non-null ctx_ promises Update a
    // usable one. The next Start tries again.
    if (ctx_ != nullptr && (Md5Method() == nullptr || EVP_DigestInit_ex(ctx_, Md5Method(), nullptr) != 1)) {
        EVP_MD_CTX_free(ctx_);
        ctx_ = nullptr;
    }
}

void ZvMd5::Update(const unsigned char* data, int len) {
    if (data == nullptr || len <= 0) {
        return;
    }
    if (ctx_ != nullptr) {
        EVP_DigestUpdate(ctx_, data, static_cast<size_t>(len));
    } else {
        Md5Append(&md5_state, data, len);
    }
}

void ZvMd5::Finish() {
    unsigned int n = 0;
    if (ctx_ == nullptr || EVP_DigestFinal_ex(ctx_, digest, &n) != 1) {
        Md5Finish(&md5_state, digest);
    }
    // A finished context takes no more data until it is initialised again.
    Start();
}

// Gives 32 lower-case digits, high half of each byte first: 0x3f becomes "3f". Before the first
// Finish the result is all zeros.
std::string ZvMd5::Md5String() const {
    static const char kHex[] = "0123456789abcdef";
    std::string text(32, '0');
    for (int i = 0; i < 16; ++i) {
        text[2 * i] = kHex[digest[i] >> 4];
        text[2 * i + 1] = kHex[digest[i] & 0x0f];
    }
    return text;
}

void ZvMd5::GetDigest(unsigned char* dst) const {
    // dst needs room for the whole digest array.
    if (dst != nullptr) {
        memcpy(dst, digest, sizeof(digest));
    }
}

void ZvMd5::Md5Init(md5_state_s* state) {
    state->bit_count[0] = 0;
    state->bit_count[1] = 0;
    state->chain_words[0] = 0x67452301;
    state->chain_words[1] = 0xefcdab89;
    state->chain_words[2] = 0x98badcfe;
    state->chain_words[3] = 0x10325476;
    memset(state->block_buffer, 0, sizeof(state->block_buffer));
}

void ZvMd5::Md5Process(md5_state_s* state, const unsigned char* block) {
    uint32_t x[16];
    for (int i = 0; i < 16; ++i) {
        // Puts the bytes together low byte first, whatever the byte order of the machine. The
        // casts come before the shifts, as a shift by 24 could overflow a signed int.
        x[i] = static_cast<uint32_t>(block[4 * i]) | (static_cast<uint32_t>(block[4 * i + 1]) << 8) |
               (static_cast<uint32_t>(block[4 * i + 2]) << 16) | (static_cast<uint32_t>(block[4 * i + 3]) << 24);
    }
    uint32_t a = state->chain_words[0];
    uint32_t b = state->chain_words[1];
    uint32_t c = state->chain_words[2];
    uint32_t d = state->chain_words[3];
    // Each branch has its own mixing function and its own order of message words: step 16 uses
    // word 81 & 15 = 1, step 32 word 101 & 15 = 5, step 48 word 336 & 15 = 0.
    for (int i = 0; i < 64; ++i) {
        uint32_t f;
        int g;
        if (i < 16) {
            f = (b & c) | (~b & d);
            g = i;
        } else if (i < 32) {
            f = (b & d) | (c & ~d);
            g = (5 * i + 1) & 15;
        } else if (i < 48) {
            f = b ^ c ^ d;
            g = (3 * i + 5) & 15;
        } else {
            f = c ^ (b | ~d);
            g = (7 * i) & 15;
        }
        // Computed before the four variables move on, because it needs the old a and b.
        uint32_t next = b + Rotl(a + f + kT[i] + x[g], kShift[i]);
        a = d;
        d = c;
        c = b;
        b = next;
    }
    // The block result is added to the earlier chain values, which ties each block to those before
    // it.
    state->chain_words[0] += a;
    state->chain_words[1] += b;
    state->chain_words[2] += c;
    state->chain_words[3] += d;
}

void ZvMd5::Md5Append(md5_state_s* state, const unsigned char* data, int len) {
    if (data == nullptr || len <= 0) {
        return;
    }
    const unsigned char* p = data;
    size_t left = static_cast<size_t>(len);
    // The bit count divided by 8, modulo 64, is the number of bytes waiting in block_buffer.
    size_t offset = (state->bit_count[0] >> 3) & 63;
    uint32_t nbits = static_cast<uint32_t>(len) << 3;

    // These are the top bits of the length that the shift by 3 in nbits loses.
    state->bit_count[1] += static_cast<uint32_t>(len) >> 29;
    state->bit_count[0] += nbits;
    // A sum smaller than what was added has wrapped, so one is carried into the high word.
    if (state->bit_count[0] < nbits) {
        state->bit_count[1] += 1;
    }

    if (offset != 0) {
        // Tops up a partly filled buffer first. With 60 bytes waiting and 10 new ones, 4 complete
        // the block and the other 6 end up at the start of the buffer.
        size_t copy = offset + left > 64 ? 64 - offset : left;
        memcpy(state->block_buffer + offset, p, copy);
        if (offset + copy < 64) {
            return;
        }
        p += copy;
        left -= copy;
        Md5Process(state, state->block_buffer);
    }
    // Whole blocks are hashed straight from the input without a copy.
    for (; left >= 64; p += 64, left -= 64) {
        Md5Process(state, p);
    }
    if (left > 0) {
        memcpy(state->block_buffer, p, left);
    }
}

void ZvMd5::Md5Finish(md5_state_s* state, unsigned char* digest_out) {
    unsigned char length[8];
    // The length must be saved before padding, since Md5Append raises bit_count for the padding as
    // well.
    for (int i = 0; i < 8; ++i) {
        length[i] = static_cast<unsigned char>(state->bit_count[i >> 2] >> ((i & 3) << 3));
    }
    // Pads to 8 bytes short of a full block. A message of 3 bytes gets 53, and 3 + 53 + 8 = 64;
    // one of 56 bytes gets 64, and 56 + 64 + 8 = 128. The subtraction is unsigned, so going below
    // zero still gives the right value after the mask.
    Md5Append(state, kPad, static_cast<int>(((55 - (state->bit_count[0] >> 3)) & 63) + 1));
    // These 8 bytes complete the last block, so the chain words are final afterwards.
    Md5Append(state, length, 8);
    for (int i = 0; i < 16; ++i) {
        digest_out[i] = static_cast<unsigned char>(state->chain_words[i >> 2] >> ((i & 3) << 3));
    }
}
