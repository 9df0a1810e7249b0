#ifndef ZV_COMMON_ZV_COMMON_UTIL_H
#define ZV_COMMON_ZV_COMMON_UTIL_H

// Bits of the one-byte index item of a cluster (0x01 used, 0x02 reads as zeros) and of the flag
// word of a V3 cluster-io item (0x1 reads as zeros). Getters answer 1 for yes and 2 for no.
// Defined here so the per-cluster loops of the disk code inline them.
class ZvCommonUtil {
public:
    static const unsigned char kDiskIndexItemUsedBit = 0x01;
    static const unsigned char kDiskIndexItemZeroBit = 0x02;
    static const unsigned int kV3ClusterIoItemZeroBit = 0x1;

    static int GetDiskIndexItemUsedBit(const unsigned char& item) {
        return (item & kDiskIndexItemUsedBit) != 0 ? 1 : 2;
    }
    static void SetDiskIndexItemUsedBit(unsigned char* item) {
        if (item != nullptr) {
            *item = static_cast<unsigned char>(*item | kDiskIndexItemUsedBit);
        }
    }
    static int GetDiskIndexItemZeroBit(const unsigned char& item) {
        return (item & kDiskIndexItemZeroBit) != 0 ? 1 : 2;
    }
    static void SetDiskIndexItemZeroBit(unsigned char* item) {
        if (item != nullptr) {
            *item = static_cast<unsigned char>(*item | kDiskIndexItemZeroBit);
        }
    }
    static void UnsetDiskIndexItemZeroBit(unsigned char* item) {
        if (item != nullptr) {
            *item = static_cast<unsigned char>(*item & 0xFD);
        }
    }
    static int GetV3ClusterIoItemZeroBit(unsigned int flags) {
        return (flags & kV3ClusterIoItemZeroBit) != 0 ? 1 : 2;
    }
    static void SetV3ClusterIoItemZeroBit(unsigned int* flags) {
        if (flags != nullptr) {
            *flags |= kV3ClusterIoItemZeroBit;
        }
    }
};

#endif
