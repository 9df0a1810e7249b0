#ifndef OSTRAND_NET_KVM_DISK_RPC_SERVER_H
#define OSTRAND_NET_KVM_DISK_RPC_SERVER_H

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "disk_operator/vm_disk_driver_interface.h"
#include "zv_rpc/zv_record_rpc_server.h"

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
class KvmDiskRpcServer : public ZvRecordRpcServer<KvmDiskRpcServer> {
public:
    static const char* const kLogSource;
    // Requests that need an open disk are refused with it.
    static const int kClosedCode = 3668;
    KvmDiskRpcServer();
    ~KvmDiskRpcServer();

    // Closes and deletes a held driver, then the base's Destroy (closes the socket).
    void Destroy() override;
    // The handler's result; 25 (answered (2, 0, 25)) for a code no request has.
    int HandleRpcPrivatePacket(int opcode, const char* body, int length) override;

    // Rewrites the parameters of a hypervisor-23 open to the disk's real path; 0 or the
    // failed lookup's code.
    int FindRealVServerDiskPath(VmDiskDriverOpenParams* params);

    // ---- declared requests (kvm_disk_rpc_server_requests.cpp) ----
    // The row of a request code, or null for a code no request has.
    static const Row* Request(int opcode);
    bool ResourceOpen() const { return disk_open && driver != nullptr; }

    // Handlers of declared requests: the body arrives checked against the row's shape.
    int ReadOneCluster(const ZvRpcBody& body);               // 7
    int ReadListedClusters(const ZvRpcBody& body);           // 8
    int ReadListedClustersAtSize(const ZvRpcBody& body);     // 43
    int ReadOneClusterMd5(const ZvRpcBody& body);            // 13
    int ReadOneClusterMd5AtSize(const ZvRpcBody& body);      // 35
    int ReadListedClusterMd5s(const ZvRpcBody& body);        // 14
    int ReadListedClusterMd5sAtSize(const ZvRpcBody& body);  // 36
    int ReadBytes(const ZvRpcBody& body);                    // 32
    int ReadOneIndexItem(const ZvRpcBody& body);             // 44
    int ReadOneDiffIndexItem(const ZvRpcBody& body);         // 46
    int ReadListedIndexItems(const ZvRpcBody& body);         // 45
    int ReadListedDiffIndexItems(const ZvRpcBody& body);     // 47
    int ReadZeroFlaggedClusters(const ZvRpcBody& body);      // 49
    int AcceptUnanswered(const ZvRpcBody& body);             // 9 to 12
    int ReadOneClusterUsedBit(const ZvRpcBody& body);            // 15
    int ReadOneClusterUsedBitAtSize(const ZvRpcBody& body);      // declared, no code reaches it
    int ReadOneDiffClusterUsedBit(const ZvRpcBody& body);        // 17
    int ReadOneDiffClusterUsedBitAtSize(const ZvRpcBody& body);  // 40
    int ReadListedClusterBits(const ZvRpcBody& body);            // 16
    int ReadListedClusterBitsAtSize(const ZvRpcBody& body);      // 39, 41
    int ReadListedDiffClusterBits(const ZvRpcBody& body);        // 18
    int ReadListedDiffClusterBitsAtSize(const ZvRpcBody& body);  // 42
    int ReadHeader(const ZvRpcBody& body);                       // 4
    int ReadWholeDiskBitmap(const ZvRpcBody& body);              // 5
    int ReadWholeDiskDiffBitmap(const ZvRpcBody& body);          // 6
    int ReadWholeDiskBitmapAtSize(const ZvRpcBody& body);        // 37
    int ReadWholeDiskDiffBitmapAtSize(const ZvRpcBody& body);    // 38
    int OpenDisk(const ZvRpcBody& body);                         // 1, 2
    int CloseDisk(const ZvRpcBody& body);                        // 3
    int WriteHeader(const ZvRpcBody& body);                      // 19
    int WriteL1Table(const ZvRpcBody& body);                     // 20
    int WriteOneL2Table(const ZvRpcBody& body);                  // 21
    int WriteTables(const ZvRpcBody& body);                      // 22, 23
    int WriteOneRefcountBlock(const ZvRpcBody& body);            // 24
    int WriteMutiRefcountBlocks(const ZvRpcBody& body);          // 25
    int WriteRawBytes(const ZvRpcBody& body);                    // 26
    int WriteMutiRawBytes(const ZvRpcBody& body);                // 27
    int WriteOneZeroCluster(const ZvRpcBody& body);              // 28
    // Service requests: none needs an open disk or touches the one held.
    int ChangeLvSize(const ZvRpcBody& body);                     // 30
    int GetFileSize(const ZvRpcBody& body);                      // 31
    int MapLun(const ZvRpcBody& body);                           // 33
    int UnmapLun(const ZvRpcBody& body);                         // 34
    int AnswerNoExtraMeta(const ZvRpcBody& body);                // 50

protected:
    // The shared piece of 8, 43, 14 and 36: a list of count answer records of `record` bytes
    // checked against the body and the answer's bound (refused outright unless usable), the
    // answer's full size into *size.
    int CheckClusterList(const ZvRpcBody& body, uint32_t count, uint64_t record, bool usable, uint64_t* size);
    static void PutClusterRecord(char* cursor, uint64_t cluster_num, uint32_t data_len);
    // 4 "cluster data longer than the requested cluster size" for a listed read.
    int RefuseLongCluster(uint64_t cluster_num, uint32_t data_len, uint32_t cluster_size);
    int RefuseClusterRead(int ret, uint64_t cluster_num);
    // A part of an answer: length bytes the driver lent, else those at `at` in the answer
    // buffer, or zeros where at is kZeroPiece.
    struct AnswerPiece {
        const char* lent;
        uint64_t at;
        uint64_t length;
    };
    static const uint64_t kZeroPiece = UINT64_MAX;
    // A list answer (8 or 14) of `done` records and `size` bytes in all, whose first `held` are
    // in the buffer; with pieces, those instead, then zeros up to size.
    int SendListAnswer(int opcode, char* packet, uint64_t held, uint64_t size, uint32_t done,
                       std::vector<AnswerPiece>* pieces = nullptr);
    // Notes the buffer's bytes [*from, held) and then `lent` (length bytes) as pieces.
    static void AddPieces(std::vector<AnswerPiece>* pieces, uint64_t* from, uint64_t held, const char* lent,
                          uint64_t length);
    // WillReadClusters with the body's first list entries.
    void TellListedClusters(uint32_t request_size, uint32_t count, const ZvRpcBody& body);
    int AnswerOneClusterMd5(int ret, const std::string& md5);
    int AnswerListedClusterMd5s(int request, const ZvRpcBody& body);
    int AnswerOneIndexItem(const std::string* diff_identity, uint32_t cluster_size, uint64_t cluster_num);

    // The 32-byte used-bit answer (opcode 15) around one driver query that fills `used`.
    int AnswerUsedBit(uint64_t cluster_num, int (*query)(void* ctx, int32_t* used), void* ctx);
    // Packs bits (freed here) into a bitmap answer and sends it under data_opcode; a failed
    // send is reported with send_failure (its one value: the peer's address).
    int SendBitmapBits(int data_opcode, unsigned char* bits, unsigned int byte_length, unsigned long answered_count,
                       const char* send_failure);
    // The bitmap answer (opcode 16) around one driver query.
    int AnswerListBitmap(const std::string* diff_identity,
                         int (*query)(void* ctx, ZvBitmap* bitmap, uint64_t* bit_count), void* ctx);

public:
    bool IsDiskOpen() const { return disk_open; }
    const VmDiskDriverOpenParams& GetOpenParams() const { return open_params; }

protected:
    // The driver for the open request `opcode` (1 or 2) and the parameters; null when the
    // hypervisor type has no driver in this build.
    VmDiskDriverInterface* CreateDriver(int opcode);
    // Closes and deletes a held driver; the driver's close status (0 when none was held).
    int CloseDriver();
    // Sends one data answer: the header (type 2, opcode, result 0, body length) is written
    // into the packet's first 24 bytes here. 0, or the send's code.
    int SendDataPacket(int opcode, char* packet, uint64_t packet_len);
    // The whole-disk bitmap answers of requests 5, 6, 37 and 38 (diff_identity null for 5, 37)
    // after the driver query that filled bitmap returned ret.
    int AnswerWholeDiskBitmap(int ret, const std::string* diff_identity, ZvBitmap* bitmap);
    // ---- index items ----
    // The answer of requests 45 and 47 (diff_identity null for 45) once the body was checked.
    int AnswerIndexItems(const std::string* diff_identity, uint32_t cluster_size, uint32_t count, const char* list);

    VmDiskDriverInterface* driver;
    VmDiskDriverOpenParams open_params;
    bool disk_open;

    // ---- data answers and recovery writes (kvm_disk_rpc_server_data.cpp, _write.cpp) ----
    // The buffer data answers reuse between requests: at least size bytes, the contents of a
    // smaller buffer kept and the rest never zero-filled; 0, 4 over the answer bound, or 6.
    int ReserveAnswer(uint64_t size, char** packet);
    // Fills the packet's header (type 2, opcode, result 0) and sends it; the buffer is kept.
    int SendAnswer(int opcode, char* packet, uint64_t packet_len);
    // Sends an answer of answer_len bytes whose first `held` are in the buffer: the zero runs
    // noted in zero_runs_ are sent where they were noted and the rest of the answer as zeros.
    int SendSparseAnswer(int opcode, char* packet, uint64_t held, uint64_t answer_len);
    // Gives an unusually large answer buffer back once its answer is out.
    void TrimAnswer();
    // Whether listed reads take data the driver lends (plain sockets) or copy it.
    bool LendsAnswers() const;
    // Sends the pieces (buffer ones from packet) in order, gathered into few sends on a plain
    // socket; 0 or the send's code.
    int SendPieces(const char* packet, const std::vector<AnswerPiece>& pieces);
    int WriteBytes(int request, uint64_t offset, uint32_t data_len, const char* data);
    int WriteTable(int request, const ZvRpcBody& body, uint32_t table_len, uint64_t entry_count, uint64_t offset,
                   size_t fixed);
    char* answer_ = nullptr;
    uint64_t answer_capacity_ = 0;
    // (offset among the held bytes, length) of zeros an answer carries without holding them.
    std::vector<std::pair<uint64_t, uint64_t>> zero_runs_;
    // The first write the driver failed since the disk was opened: request 3 answers it.
    int write_failure_ = 0;
};

#endif
