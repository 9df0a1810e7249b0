#ifndef DISK_OPERATOR_VM_CLUSTER_BYTES_H
#define DISK_OPERATOR_VM_CLUSTER_BYTES_H

// Byte ranges and digests of a back end that hands out whole clusters only, each in a buffer
// of its own (ZvUtil::Malloc), which these forms free.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "disk_operator/vm_disk_chain_reader.h"
#include "zv_common/zv_md5.h"
#include "zv_common/zv_util.h"

// Digests and zero checks hold at most this much of a cluster at once.
const uint32_t kVmDigestPiece = 4 * 1024 * 1024;

// len bytes from offset into buf, cut out of the clusters of cluster_size bytes that
// read(n, &data) hands over one at a time. 4 for a cluster size of 0; a failed read answers
// its code, having freed what it allocated.
template <typename Read>
int VmBytesOfClusters(uint64_t offset, uint32_t len, uint32_t cluster_size, char* buf, Read read) {
    const uint64_t size = cluster_size;
    if (size == 0) {
        return 4;
    }
    for (uint64_t done = 0; done < len;) {
        const uint64_t at = offset + done;
        const uint64_t inside = at % size;
        const uint64_t take = std::min<uint64_t>(size - inside, len - done);
        char* data = nullptr;
        int ret = read(at / size, &data);
        if (ret != 0) {
            return ret;
        }
        memcpy(buf + done, data + inside, take);
        ZvUtil::Free(data);
        done += take;
    }
    return 0;
}

// The digest of the bytes of cluster n that read(n, &data, &length) hands over.
template <typename Read>
int VmDigestOfCluster(uint64_t n, Read read, std::string* md5) {
    char* data = nullptr;
    uint32_t length = 0;
    int ret = read(n, &data, &length);
    if (ret == 0) {
        *md5 = ZvUtil::Md5(data, static_cast<int>(length));
        ZvUtil::Free(data);
    }
    return ret;
}

// The MD5 text of length bytes that read(at, n, buf) writes piece by piece (at: bytes into
// them, n at most kVmDigestPiece) into scratch, which is reserved once and reused: the same
// digest as of the bytes in one buffer. A failed read answers its code and no digest.
template <typename Read>
int VmDigestInPieces(uint64_t length, VmScratchBuffer* scratch, Read read, std::string* md5) {
    const uint32_t piece = length < kVmDigestPiece ? static_cast<uint32_t>(length) : kVmDigestPiece;
    int ret = piece == 0 ? 4 : scratch->Reserve(piece);
    if (ret != 0) {
        return ret;
    }
    ZvMd5 digest;
    for (uint64_t done = 0; done < length;) {
        const uint32_t n = length - done < piece ? static_cast<uint32_t>(length - done) : piece;
        ret = read(done, n, scratch->data);
        if (ret != 0) {
            return ret;
        }
        digest.Update(reinterpret_cast<const unsigned char*>(scratch->data), static_cast<int>(n));
        done += n;
    }
    digest.Finish();
    *md5 = digest.Md5String();
    return 0;
}

#endif
