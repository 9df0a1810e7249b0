// The members are inline in the header; this unit makes sure the header stands on its own.
#include "zv_common/zv_common_util.h"

const unsigned char ZvCommonUtil::kDiskIndexItemUsedBit;
const unsigned char ZvCommonUtil::kDiskIndexItemZeroBit;
const unsigned int ZvCommonUtil::kV3ClusterIoItemZeroBit;
