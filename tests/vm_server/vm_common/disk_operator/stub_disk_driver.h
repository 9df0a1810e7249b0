// A disk driver for tests whose every required operation answers 3146 (not built): a test
// driver overrides only the operations its test drives.

#ifndef TESTS_STUB_DISK_DRIVER_H
#define TESTS_STUB_DISK_DRIVER_H

#include <cstdint>
#include <string>

#include "disk_operator/vm_disk_driver_interface.h"

// The answers on top of any driver class that leaves them open.
template <class Base>
class StubDiskOperations : public Base {
public:
    int GetMappedDataByOffset(uint64_t, uint32_t, char*) override { return 3146; }
    int WriteRawData(uint64_t, uint32_t, const char*) override { return 3146; }
    int OpenVirtualDisk(const VmDiskDriverOpenParams&) override { return 3146; }
    void CloseVirtualDisk() override {}
    int GetDiskHeader(void*) override { return 3146; }
    int GetExMetaInfo(int, void*, void*) override { return 3146; }
    int GetDiskBitmap(ZvBitmap*, uint64_t*) override { return 3146; }
    int GetDiffDiskBitmap(const std::string&, ZvBitmap*, uint64_t*) override { return 3146; }
    int GetClusterBitByClusterNumArray(const uint64_t*, uint64_t, ZvBitmap*, uint64_t*) override { return 3146; }
    int GetDiffClusterBitByClusterNumArray(const std::string&, const uint64_t*, uint64_t, ZvBitmap*,
                                           uint64_t*) override {
        return 3146;
    }
    int GetClusterUsedByClusterNum(uint64_t, int32_t*) override { return 3146; }
    int GetDiffClusterUsedByClusterNum(const std::string&, uint64_t, int32_t*) override { return 3146; }
    int GetClusterMd5byNum(uint64_t, std::string*) override { return 3146; }
    int GetClusterDataByNum(uint64_t, char**, uint32_t*) override { return 3146; }
    int GetSectorDataByNum(uint64_t, char**, uint32_t*) override { return 3146; }
};

class StubDiskDriver : public StubDiskOperations<VmDiskDriverInterface> {};

#endif
