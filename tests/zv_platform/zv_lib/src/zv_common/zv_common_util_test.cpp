/*
 * Checks the flag helpers for index items and cluster I/O flags, whose getters answer 1 for a set
 * bit and 2 for a clear one, so a caller must compare with 1 and not use the result as a truth
 * value.
 */
#include "zv_common/zv_common_util.h"

#include <gtest/gtest.h>

namespace {

TEST(ZvCommonUtil, IndexItemBitsAnswerOneOrTwo) {
    // The counter is an int because an unsigned char could never reach 256 and the loop would not
    // end.
    for (int v = 0; v < 256; ++v) {
        unsigned char item = static_cast<unsigned char>(v);
        EXPECT_EQ(ZvCommonUtil::GetDiskIndexItemUsedBit(item), (v & 1) ? 1 : 2) << v;
        EXPECT_EQ(ZvCommonUtil::GetDiskIndexItemZeroBit(item), (v & 2) ? 1 : 2) << v;
    }
    unsigned char item = 0;
    ZvCommonUtil::SetDiskIndexItemUsedBit(&item);
    EXPECT_EQ(item, 0x01);
    ZvCommonUtil::SetDiskIndexItemZeroBit(&item);
    EXPECT_EQ(item, 0x03);
    EXPECT_EQ(ZvCommonUtil::GetDiskIndexItemUsedBit(item), 1);
    EXPECT_EQ(ZvCommonUtil::GetDiskIndexItemZeroBit(item), 1);
    ZvCommonUtil::UnsetDiskIndexItemZeroBit(&item);
    EXPECT_EQ(item, 0x01);
    EXPECT_EQ(ZvCommonUtil::GetDiskIndexItemZeroBit(item), 2);
    unsigned char other = 0xFF;
    ZvCommonUtil::UnsetDiskIndexItemZeroBit(&other);
    // 0xFF without the mask 0x02 is 0xFD.
    EXPECT_EQ(other, 0xFD) << "only the zero bit is cleared";

    // A null pointer must be ignored by the setters; they return nothing, so surviving the call is
    // the whole check.
    ZvCommonUtil::SetDiskIndexItemUsedBit(nullptr);
    ZvCommonUtil::SetDiskIndexItemZeroBit(nullptr);
    ZvCommonUtil::UnsetDiskIndexItemZeroBit(nullptr);
}

TEST(ZvCommonUtil, V3FlagZeroBit) {
    unsigned int flags = 0x10;
    // In these flags the zero bit is bit 0, not bit 1 as in an index item, so 0x10 reads as clear
    // and becomes 0x11 once set.
    EXPECT_EQ(ZvCommonUtil::GetV3ClusterIoItemZeroBit(flags), 2);
    ZvCommonUtil::SetV3ClusterIoItemZeroBit(&flags);
    EXPECT_EQ(flags, 0x11u);
    EXPECT_EQ(ZvCommonUtil::GetV3ClusterIoItemZeroBit(flags), 1);
    EXPECT_EQ(ZvCommonUtil::GetV3ClusterIoItemZeroBit(0xFFFFFFFEu), 2);
    ZvCommonUtil::SetV3ClusterIoItemZeroBit(nullptr);
}

}  // namespace
