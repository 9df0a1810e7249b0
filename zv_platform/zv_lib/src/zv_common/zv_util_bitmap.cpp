// Bitmap conversion between cluster counts and the digest of an all-zero cluster.
#include <openssl/evp.h>

#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>

#include "zv_common/zv_bitmap.h"
#include "zv_common/zv_log.h"
#include "zv_common/zv_util.h"

namespace {

const char LOG_SOURCE[] = "src/zv_common/zv_util";
// The line numbers the conversion errors have always carried; log readers match on them.
const int kReduceErrorLine = 3225;
const int kExpandErrorLine = 3253;

}  // namespace

namespace {

// Sets count bits of buf from first on, most significant first.
void SetRun(unsigned char* buf, unsigned long first, unsigned long count) {
    unsigned long end = first + count;
    while (first < end && first % 8 != 0) {
        buf[first / 8] |= static_cast<unsigned char>(0x80u >> (first % 8));
        ++first;
    }
    if (end - first >= 8) {
        memset(buf + first / 8, 0xFF, (end - first) / 8);
        first += (end - first) / 8 * 8;
    }
    while (first < end) {
        buf[first / 8] |= static_cast<unsigned char>(0x80u >> (first % 8));
        ++first;
    }
}

// Calls visit(k) for every set bit k < bits of buf, in order, skipping zero words.
template <typename Visit>
void ForEachSetBit(const unsigned char* buf, unsigned long bits, Visit visit) {
    unsigned long bytes = (bits + 7) / 8;
    unsigned long i = 0;
    while (i < bytes) {
        if (i + 8 <= bytes) {
            uint64_t word;
            memcpy(&word, buf + i, sizeof(word));
            if (word == 0) {
                i += 8;
                continue;
            }
        }
        unsigned char byte = buf[i];
        for (unsigned int b = 0; byte != 0 && b < 8; ++b) {
            if ((byte & (0x80u >> b)) != 0) {
                unsigned long k = i * 8 + b;
                if (k >= bits) {
                    return;
                }
                visit(k);
            }
        }
        ++i;
    }
}

}  // namespace

int ZvUtil::ConvertBitmap(unsigned long src_bits, ZvBitmap* src, unsigned long dst_bits, ZvBitmap* dst) {
    if (src_bits == 0 || dst_bits == 0 || src == nullptr || dst == nullptr) {
        return 4;
    }
    if (dst_bits < src_bits && src_bits % dst_bits != 0) {
        zv_log::Line(ZV_LOG_ERROR, 498, LOG_SOURCE, kReduceErrorLine, "ConvertBitmap",
                     "the source bitmap size and target size invalid, source_size: %s, target_size: %s", src_bits,
                     dst_bits);
        return 498;
    }
    if (dst_bits > src_bits && dst_bits % src_bits != 0) {
        zv_log::Line(ZV_LOG_ERROR, 498, LOG_SOURCE, kExpandErrorLine, "ConvertBitmap",
                     "the source bitmap size and target size invalid, source_size: %s, target_size: %s", src_bits,
                     dst_bits);
        return 498;
    }
    // A destination that cannot hold every bit would silently lose changed clusters.
    if (!dst->initialized_ || dst->bits_ < dst_bits) {
        return 4;
    }

    // Destination bits are only ever set: what the caller put there stays.
    if (src->initialized_ && src->bits_ >= src_bits) {
        // Every source bit is in the buffer: walk the set bits a word at a time.
        unsigned char* out = dst->buffer_;
        if (dst_bits <= src_bits) {
            unsigned long ratio = src_bits / dst_bits;
            ForEachSetBit(src->buffer_, src_bits, [out, ratio](unsigned long k) {
                unsigned long i = k / ratio;
                out[i / 8] |= static_cast<unsigned char>(0x80u >> (i % 8));
            });
        } else {
            unsigned long ratio = dst_bits / src_bits;
            ForEachSetBit(src->buffer_, src_bits, [out, ratio](unsigned long k) { SetRun(out, k * ratio, ratio); });
        }
        return 0;
    }

    // A source that cannot answer for a bit (not initialised, or fewer bits than src_bits) reads
    // it as set through Test, so the cluster is reported rather than missed.
    if (dst_bits < src_bits) {
        unsigned long ratio = src_bits / dst_bits;
        for (unsigned long i = 0; i < dst_bits; ++i) {
            unsigned long first = i * ratio;
            for (unsigned long k = first; k < first + ratio; ++k) {
                if (src->Test(k)) {
                    dst->Set(i);
                    break;
                }
            }
        }
    } else if (dst_bits == src_bits) {
        for (unsigned long k = 0; k < src_bits; ++k) {
            if (src->Test(k)) {
                dst->Set(k);
            }
        }
    } else {
        unsigned long ratio = dst_bits / src_bits;
        for (unsigned long k = 0; k < src_bits; ++k) {
            if (src->Test(k)) {
                SetRun(dst->buffer_, k * ratio, ratio);
            }
        }
    }
    return 0;
}

namespace {

const unsigned int kZeroMd5MinShift = 14;
const unsigned int kZeroMd5MaxShift = 23;
const unsigned int kZeroMd5Sizes = kZeroMd5MaxShift - kZeroMd5MinShift + 1;

struct ZeroDigest {
    std::once_flag once;
    std::string text;
};

ZeroDigest g_zero_digests[kZeroMd5Sizes];

// Hashes the zeros from one static block, so no cluster-sized buffer is ever allocated.
std::string ComputeZeroMd5(unsigned int size) {
    static const unsigned char kZeros[64 * 1024] = {0};
    std::string text;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    if (ctx == nullptr) {
        return text;
    }
    bool ok = EVP_DigestInit_ex(ctx, EVP_md5(), nullptr) == 1;
    for (unsigned int done = 0; ok && done < size; done += sizeof(kZeros)) {
        unsigned int part = size - done < sizeof(kZeros) ? size - done : sizeof(kZeros);
        ok = EVP_DigestUpdate(ctx, kZeros, part) == 1;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digest_len = 0;
    ok = ok && EVP_DigestFinal_ex(ctx, digest, &digest_len) == 1 && digest_len == 16;
    EVP_MD_CTX_free(ctx);
    if (!ok) {
        return text;
    }
    static const char kHex[] = "0123456789abcdef";
    for (unsigned int i = 0; i < digest_len; ++i) {
        text += kHex[digest[i] >> 4];
        text += kHex[digest[i] & 0xF];
    }
    return text;
}

}  // namespace

int ZvUtil::GetDefaultZeroMd5(unsigned int block_size, std::string* md5) {
    if (block_size == 0 || md5 == nullptr || (block_size & (block_size - 1)) != 0) {
        return 4;
    }
    unsigned int shift = 0;
    while ((1u << shift) != block_size) {
        ++shift;
    }
    if (shift < kZeroMd5MinShift || shift > kZeroMd5MaxShift) {
        return 4;
    }
    ZeroDigest& slot = g_zero_digests[shift - kZeroMd5MinShift];
    std::call_once(slot.once, [&slot, block_size] { slot.text = ComputeZeroMd5(block_size); });
    if (slot.text.empty()) {
        return 1;
    }
    *md5 = slot.text;
    return 0;
}
