// Bitmap conversion between cluster counts and the digest of an all-zero cluster.
#include <openssl/evp.h>

#include <mutex>
#include <string>

#include "zv_common/zv_bitmap.h"
#include "zv_common/zv_log.h"
#include "zv_common/zv_util.h"

namespace {

const char kLogSource[] = "src/zv_common/zv_util";
// The line numbers the conversion errors have always carried; log readers match on them.
const int kReduceErrorLine = 3225;
const int kExpandErrorLine = 3253;

}  // namespace

int ZvUtil::ConvertBitmap(unsigned long src_bits, ZvBitmap* src, unsigned long dst_bits, ZvBitmap* dst) {
    if (src_bits == 0 || dst_bits == 0 || src == nullptr || dst == nullptr) {
        return 4;
    }
    if (dst_bits < src_bits && src_bits % dst_bits != 0) {
        ZvLog::GetLogger()->WriteLocalLogNew(
            ZV_LOG_ERROR, 498, kLogSource, kReduceErrorLine, "ConvertBitmap",
            "the source bitmap size and target size invalid, source_size: %s, target_size: %s",
            std::to_string(src_bits), std::to_string(dst_bits));
        return 498;
    }
    if (dst_bits > src_bits && dst_bits % src_bits != 0) {
        ZvLog::GetLogger()->WriteLocalLogNew(
            ZV_LOG_ERROR, 498, kLogSource, kExpandErrorLine, "ConvertBitmap",
            "the source bitmap size and target size invalid, source_size: %s, target_size: %s",
            std::to_string(src_bits), std::to_string(dst_bits));
        return 498;
    }
    // A destination that cannot hold every bit would silently lose changed clusters.
    if (!dst->initialized_ || dst->bits_ < dst_bits) {
        return 4;
    }

    // The source is read through Test on purpose: bits it cannot answer for count as set.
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
                unsigned long first = k * ratio;
                for (unsigned long i = first; i < first + ratio; ++i) {
                    dst->Set(i);
                }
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
