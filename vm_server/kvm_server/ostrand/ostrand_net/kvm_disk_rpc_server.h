#ifndef OSTRAND_NET_KVM_DISK_RPC_SERVER_H
#define OSTRAND_NET_KVM_DISK_RPC_SERVER_H

#include <cstdint>
#include <string>
#include <vector>

#include "disk_operator/vm_disk_driver_interface.h"
#include "zv_rpc/zv_base_rpc_server.h"

// Request codes of the disk service (type-2 requests).
enum KvmDiskRpcPrivateOpcode {
    KVM_DISK_RPC_OPEN_FOR_BACKUP = 1,
    KVM_DISK_RPC_OPEN_FOR_RECOVERY = 2,
    KVM_DISK_RPC_CLOSE = 3,
    KVM_DISK_RPC_READ_HEADER = 4,
    KVM_DISK_RPC_READ_BITMAP = 5,
    KVM_DISK_RPC_READ_DIFF_BITMAP = 6,
    KVM_DISK_RPC_READ_BITMAP_V2 = 37,
    KVM_DISK_RPC_READ_DIFF_BITMAP_V2 = 38,
    KVM_DISK_RPC_MAX_OPCODE = 50,
};

// Platform codes of the open record's hypervisor_type that the factory knows.
enum VmHypervisorType {
    VM_HYPERVISOR_KVM = 4,
    VM_HYPERVISOR_OVIRT = 10,
    VM_HYPERVISOR_LAN_FREE = 11,
    VM_HYPERVISOR_NFS_MAPPED = 12,
    VM_HYPERVISOR_VSERVER = 23,
    VM_HYPERVISOR_PROXMOX = 42,
};

// The server side of one backup-server connection: at most one open disk, reached through the
// platform driver that the open request's hypervisor type selects. Used by its connection's
// work thread only.
class KvmDiskRpcServer : public ZvBaseRpcServer {
public:
    KvmDiskRpcServer();
    ~KvmDiskRpcServer();

    // Closes and deletes a held driver, then the base's Destroy (closes the socket).
    void Destroy() override;
    // The handler's result; 25 (answered (2, 0, 25)) for a code no request has.
    int HandleRpcPrivatePacket(int opcode, const char* body, int length) override;

    // ---- open and close ----
    int HandleOpenVmDiskForBackup(const char* body, int length);
    int HandleOpenVmDiskForRecovery(const char* body, int length);
    int HandleCloseVmDisk(const char* body, int length);
    // Rewrites the parameters of a hypervisor-23 open to the disk's real path; 0 or the
    // failed lookup's code.
    int FindRealVServerDiskPath(VmDiskDriverOpenParams* params);

    // ---- header and whole-disk bitmaps ----
    int HandleReadHeader(const char* body, int length);
    int HandleReadMappedClustersBitmap(const char* body, int length);
    int HandleReadDiffMappedClusterBitmap(const char* body, int length);
    int HandleReadMappedClustersBitmapV2(const char* body, int length);
    int HandleReadDiffMappedClusterBitmapV2(const char* body, int length);

    // ---- reads of cluster data, digests, used bits and index items ----
    int HandleReadOneMappedCluster(const char* body, int length);
    int HandleReadMutiMappedClusters(const char* body, int length);
    int HandleReadOneOriginalCluster(const char* body, int length);
    int HandleReadMutiOriginalClusters(const char* body, int length);
    int HandleReadOneMappedSector(const char* body, int length);
    int HandleReadMutiMappedSectors(const char* body, int length);
    int HandleReadOneMappedClusterMd5(const char* body, int length);
    int HandleReadMutiMappedClusterMd5s(const char* body, int length);
    int HandleReadOneClusterUsedBit(const char* body, int length);
    int HandleReadMutiClusterBitmap(const char* body, int length);
    int HandleReadOneDiffClusterUsedBit(const char* body, int length);
    int HandleReadMutiDiffClusterBitmap(const char* body, int length);
    int HandleReadOriginalData(const char* body, int length);
    int HandleReadOneMappedClusterMd5V2(const char* body, int length);
    int HandleReadMutiMappedClusterMd5sV2(const char* body, int length);
    int HandleReadMutiClusterBitmapV2(const char* body, int length);
    int HandleReadOneDiffClusterUsedBitV2(const char* body, int length);
    int HandleReadMutiDiffClusterBitmapV2(const char* body, int length);
    int HandleReadMutiMappedClustersV2(const char* body, int length);
    int HandleReadOneClusterIndexItem(const char* body, int length);
    int HandleReadMutiClustersIndexItems(const char* body, int length);
    int HandleReadOneDiffClusterIndexItem(const char* body, int length);
    int HandleReadMutiDiffClustersIndexItems(const char* body, int length);
    int HandleReadMutiMappedClustersV3(const char* body, int length);

    // ---- used bits and bitmaps of listed clusters ----
    // Complete, though no request code reaches it: the used bit of one cluster at a requested
    // cluster size.
    int HandleReadOneClusterUsedBitV2(const char* body, int length);

protected:
    // The 32-byte used-bit answer (opcode 15) around one driver query that fills `used`;
    // failures are acknowledged under 15.
    int AnswerUsedBit(const char* function, uint64_t cluster_num, int (*query)(void* ctx, int32_t* used),
                      void* ctx);
    // Packs bits (freed here) into a bitmap answer and sends it under data_opcode; *sent tells
    // whether it went to the send, else the allocation failure was acknowledged under error_opcode.
    int SendBitmapBits(const char* function, int data_opcode, int error_opcode, unsigned char* bits,
                       unsigned int byte_length, unsigned long answered_count, bool* sent);
    // The bitmap answer (opcode 16) around one driver query; failures are acknowledged under 8.
    int AnswerListBitmap(const char* function, const std::string* diff_identity,
                         int (*query)(void* ctx, ZvBitmap* bitmap, uint64_t* bit_count), void* ctx);

public:
    // ---- end used bits and bitmaps of listed clusters ----

    // ---- recovery writes ----
    int HandleWriteHeader(const char* body, int length);
    int HandleWriteL1Table(const char* body, int length);
    int HandleWriteOneL2Table(const char* body, int length);
    int HandleWriteMutiL2Tables(const char* body, int length);
    int HandleWriteRefcountTable(const char* body, int length);
    int HandleWriteOneRefcountBlock(const char* body, int length);
    int HandleWriteMutiRefcountBlocks(const char* body, int length);
    int HandleWriteRawData(const char* body, int length);
    int HandleWriteMutiRawData(const char* body, int length);
    int HandleWriteOneZeroCluster(const char* body, int length);
    int HandleWriteMutiZeroClusters(const char* body, int length);

    // ---- service requests ----
    int HandleChangeLvSize(const char* body, int length);
    int HandleGetFileSize(const char* body, int length);
    int HandleLunMap(const char* body, int length);
    int HandleLunUnmap(const char* body, int length);
    int HandleGetDiskExtraMetaInfo(const char* body, int length);

    bool IsDiskOpen() const { return disk_open; }
    const VmDiskDriverOpenParams& GetOpenParams() const { return open_params; }

protected:
    // Request texts go into log lines with control characters escaped.
    static std::string LogText(const std::string& text);
    // The driver for the open request `opcode` (1 or 2) and the parameters; null when the
    // hypervisor type has no driver in this build.
    VmDiskDriverInterface* CreateDriver(int opcode);
    int HandleOpenVmDisk(int opcode, const char* body, int length);
    // Closes and deletes a held driver; the driver's close status (0 when none was held).
    int CloseDriver();
    // Answers a request whose handling this build does not have: (2, ack_opcode, 3146).
    int AnswerNotBuilt(int ack_opcode);
    // Sends one data answer: the header (type 2, opcode, result 0, body length) is written
    // into the packet's first 24 bytes here. 0, or the send's code.
    int SendDataPacket(int opcode, char* packet, uint64_t packet_len);
    // The whole-disk bitmap answers of requests 5, 6, 37 and 38.
    int HandleWholeDiskBitmap(int request, bool diff, bool requested_size, const char* body, int length);
    // ---- index items ----
    // The answer of requests 45 and 47 (diff_identity null for 45) once the body was checked.
    int AnswerIndexItems(const std::string* diff_identity, uint32_t cluster_size, uint32_t count, const char* list);

    VmDiskDriverInterface* driver;
    VmDiskDriverOpenParams open_params;
    bool disk_open;

    // ---- data answers and recovery writes (kvm_disk_rpc_server_data.cpp, _write.cpp) ----
    // The buffer data answers reuse between requests: at least size bytes (contents left
    // from earlier answers), 0 or 6.
    int ReserveAnswer(uint64_t size, char** packet);
    // Fills the packet's header (type 2, opcode, result 0) and sends it; the buffer is kept.
    int SendAnswer(int opcode, char* packet, uint64_t packet_len);
    // Gives an unusually large answer buffer back once its answer is out.
    void TrimAnswer();
    int HandleListedClusterData(int request, const char* body, int length);
    int HandleOneClusterMd5(int request, const char* body, int length);
    int HandleListedClusterMd5s(int request, const char* body, int length);
    // The checks every request on the open disk starts with: -1 when the work may go on, else
    // the result (2 before Init, else the "not open" acknowledgement 3668 under op).
    int CheckDiskOpen(int op);
    // The common checks of the write requests: -1 when the work may go on, else the result.
    int CheckWriteRequest(int request, const char* body, int length, int fixed);
    int HandleWriteTable(int request, const char* body, int length);
    int HandleWriteBytes(int request, uint64_t offset, uint32_t data_len, const char* data);
    std::vector<char> answer_buffer_;
    // The first write the driver failed since the disk was opened: request 3 answers it.
    int write_failure_ = 0;
};

#endif
