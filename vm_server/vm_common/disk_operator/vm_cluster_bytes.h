#ifndef DISK_OPERATOR_VM_CLUSTER_BYTES_H
#define DISK_OPERATOR_VM_CLUSTER_BYTES_H

// Byte ranges and digests of a back end that hands out whole clusters only, each in a buffer
// of its own (ZvUtil::Malloc), which these forms free.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "zv_common/zv_util.h"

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

#endif
