// Reads of cluster data, byte ranges and MD5 digests, at the disk's own cluster size and at
// one the backup server chooses. Every answer is one packet built in a buffer the connection
// reuses, sized and bounded before the first driver call. The bodies arrive checked against
// their declarations (kvm_disk_rpc_server_requests.cpp); failures go back through Refuse.

#include <sys/uio.h>

#include <cerrno>
#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "ostrand_net/kvm_disk_rpc_records.h"
#include "ostrand_net/kvm_disk_rpc_server.h"
#include "zv_common/zv_log.h"
#include "zv_common/zv_util.h"
#include "zv_common/zv_log_text.h"

namespace {

const uint64_t kAnswerMax = 2147483647ULL;
// Answer buffers above this size are given back after their answer.
const uint64_t kKeptAnswerMax = 64ULL * 1024 * 1024;
const size_t kMd5Field = KvmMd5Ack::kMd5Field;
const size_t kMd5Record = KvmMd5Record::kFixed;
const size_t kMd5Chunk = 4096;  // clusters digested per driver call
const uint32_t kListedTold = 65536;  // list entries a driver hears ahead of a listed read
const int kGathered = 256;           // pieces one send takes at most
const char kZeroBlock[64 * 1024] = {};

std::string Num(uint64_t v) { return ZvUtil::NumToStr(v); }

// What a driver lends a listed answer goes back when its handler ends, whichever way: the
// answer (or refusal) is out by then.
class LentUntilAnswered {
public:
    explicit LentUntilAnswered(VmDiskDriverInterface* driver) : driver_(driver) {}
    ~LentUntilAnswered() { driver_->ReleaseMappedData(); }
    LentUntilAnswered(const LentUntilAnswered&) = delete;
    LentUntilAnswered& operator=(const LentUntilAnswered&) = delete;

private:
    VmDiskDriverInterface* driver_;
};

uint64_t DataRecordSize(uint32_t cluster_size) {
    return static_cast<uint64_t>(cluster_size) + KvmClusterDataRecord::kFixed;
}

void PutMd5(char* field, const std::string& md5) {
    memset(field, 0, kMd5Field);
    memcpy(field, md5.data(), md5.size() < kMd5Field ? md5.size() : kMd5Field);
}

}  // namespace

int KvmDiskRpcServer::ReserveAnswer(uint64_t size, char** packet) {
    if (size > kAnswerMax) {
        return 4;
    }
    if (answer_capacity_ < size) {
        // Grown without zero-filling: every byte that is sent is written first, and a buffer
        // the peer sized by its request never commits memory it does not fill.
        char* grown = static_cast<char*>(realloc(answer_, static_cast<size_t>(size)));
        if (grown == nullptr) {
            return 6;
        }
        answer_ = grown;
        answer_capacity_ = size;
    }
    *packet = answer_;
    return 0;
}

int KvmDiskRpcServer::SendAnswer(int opcode, char* packet, uint64_t packet_len) {
    return SendSparseAnswer(opcode, packet, packet_len, packet_len);
}

namespace {

void PutAnswerHeader(int opcode, char* packet, uint64_t answer_len) {
    ZvRpcAckHeader header;
    header.type = ZV_RPC_PACKET_PRIVATE;
    header.opcode = opcode;
    header.result = 0;
    header.body_len = answer_len - ZV_RPC_ACK_HEADER_LEN;
    header.Encode(packet);
}

}  // namespace

int KvmDiskRpcServer::SendSparseAnswer(int opcode, char* packet, uint64_t held, uint64_t answer_len) {
    PutAnswerHeader(opcode, packet, answer_len);
    uint64_t sent = 0;
    uint64_t zeros = 0;
    int ret = 0;
    for (size_t i = 0; ret == 0 && i < zero_runs_.size(); ++i) {
        ret = SendWhole(packet + sent, zero_runs_[i].first - sent);
        if (ret == 0) {
            ret = SendZeros(zero_runs_[i].second);
        }
        sent = zero_runs_[i].first;
        zeros += zero_runs_[i].second;
    }
    zero_runs_.clear();
    if (ret == 0) {
        ret = SendWhole(packet + sent, held - sent);
    }
    if (ret == 0) {
        ret = SendZeros(answer_len - held - zeros);
    }
    return ret;
}

void KvmDiskRpcServer::AddPieces(std::vector<AnswerPiece>* pieces, uint64_t* from, uint64_t held, const char* lent,
                                 uint64_t length) {
    if (held > *from) {
        pieces->push_back(AnswerPiece{nullptr, *from, held - *from});
    }
    *from = held;
    if (length != 0) {
        pieces->push_back(AnswerPiece{lent, lent == nullptr ? kZeroPiece : 0, length});
    }
}

bool KvmDiskRpcServer::LendsAnswers() const {
    // TLS writes record by record: an answer in one buffer goes out in the fewest.
    return network_->GetSocketType() != ZvNetwork::ZV_SOCKET_SSL;
}

int KvmDiskRpcServer::SendPieces(const char* packet, const std::vector<AnswerPiece>& pieces) {
    auto bytes = [packet](const AnswerPiece& piece) -> const char* {
        return piece.lent != nullptr ? piece.lent : piece.at == kZeroPiece ? nullptr : packet + piece.at;
    };
    if (network_->GetSocketType() == ZvNetwork::ZV_SOCKET_SSL) {
        int ret = 0;
        for (size_t i = 0; ret == 0 && i < pieces.size(); ++i) {
            const char* data = bytes(pieces[i]);
            ret = data == nullptr ? SendZeros(pieces[i].length) : SendWhole(data, pieces[i].length);
        }
        return ret;
    }
    if (send_failed_) {
        return 81;
    }
    size_t i = 0;
    uint64_t done = 0;  // bytes of pieces[i] sent
    struct iovec iov[kGathered];
    while (i < pieces.size()) {
        int n = 0;
        size_t j = i;
        uint64_t skip = done;
        while (j < pieces.size() && n < kGathered) {
            const char* data = bytes(pieces[j]);
            const uint64_t left = pieces[j].length - skip;
            const uint64_t take = data == nullptr ? std::min<uint64_t>(left, sizeof(kZeroBlock)) : left;
            if (take != 0) {
                iov[n].iov_base = const_cast<char*>(data == nullptr ? kZeroBlock : data + skip);
                iov[n].iov_len = static_cast<size_t>(take);
                ++n;
            }
            skip += take;
            if (skip == pieces[j].length) {
                ++j;
                skip = 0;
            }
        }
        if (n == 0) {
            break;
        }
        size_t sent = 0;
        const int ret = network_->SendGathered(iov, n, &sent);
        if (ret != 0) {
            send_failed_ = true;
            return ret;
        }
        for (uint64_t rest = sent; rest > 0 || (i < pieces.size() && done == pieces[i].length);) {
            const uint64_t in_piece = std::min(rest, pieces[i].length - done);
            done += in_piece;
            rest -= in_piece;
            if (done == pieces[i].length) {
                ++i;
                done = 0;
            }
        }
    }
    return 0;
}

void KvmDiskRpcServer::TrimAnswer() {
    zero_runs_.clear();
    if (answer_capacity_ > kKeptAnswerMax) {
        free(answer_);
        answer_ = nullptr;
        answer_capacity_ = 0;
    }
}

void KvmDiskRpcServer::TellListedClusters(uint32_t request_size, uint32_t count, const ZvRpcBody& body) {
    // The driver hears what comes before the first read (a read-ahead follows it), up to a
    // bound: a longer list is told in part.
    const uint32_t told = count < kListedTold ? count : kListedTold;
    std::vector<uint64_t> listed(told);
    for (uint32_t p = 0; p < told; ++p) {
        listed[p] = body.U64Entry(p);
    }
    driver->WillReadClusters(request_size, listed.data(), told);
}

// ---- one cluster ----

int KvmDiskRpcServer::ReadOneCluster(const ZvRpcBody& body) {
    const uint64_t cluster_num = body.Get<KvmReadClusterReq::ClusterNum>();
    char* data = nullptr;
    char* packet = nullptr;
    uint32_t data_len = 0;
    int ret = 0;
    // A cluster no answer can carry is refused before it is read.
    if (static_cast<uint64_t>(driver->WholeClusterLength()) + KvmClusterDataAck::kFixed > kAnswerMax) {
        return Refuse(ZvRpcError::Make(4, __LINE__, "allocate the send packet buffer error"));
    }
    // A driver that knows its cluster length ahead reads straight into the answer.
    const uint32_t known = driver->ClusterDataLength();
    if (known != 0) {
        ret = ReserveAnswer(static_cast<uint64_t>(known) + KvmClusterDataAck::kFixed, &packet);
        if (ret != 0) {
            return Refuse(ZvRpcError::Make(ret, __LINE__, "allocate the send packet buffer error"));
        }
        ret = driver->GetClusterDataInto(cluster_num, packet + KvmClusterDataAck::kFixed, known, &data_len);
    } else {
        ret = driver->GetClusterDataByNum(cluster_num, &data, &data_len);
    }
    if (ret != 0) {
        TrimAnswer();
        return Refuse(ZvRpcError::Make(
            ret, __LINE__, "get cluster data by number error, disk_path: %s, snapshot_name: %s, snapshot_type: %s",
            ZvLogText(open_params.disk_identity), ZvLogText(open_params.snapshot_name),
            std::to_string(open_params.snapshot_type)));
    }
    const uint64_t size = static_cast<uint64_t>(data_len) + KvmClusterDataAck::kFixed;
    if (data != nullptr) {
        ret = ReserveAnswer(size, &packet);
        if (ret != 0) {
            ZvUtil::Free(data);
            return Refuse(ZvRpcError::Make(ret, __LINE__, "allocate the send packet buffer error"));
        }
        memcpy(packet + KvmClusterDataAck::kFixed, data, data_len);
        ZvUtil::Free(data);
    }
    KvmClusterDataAck::DataLen::Put(packet, data_len);
    ret = SendAnswer(7, packet, size);
    TrimAnswer();
    if (ret != 0) {
        return Unsent(ZvRpcError::Make(ret, __LINE__, "send get mapped cluster response packet error, peer ip: %s",
                                       peer_ip_));
    }
    return 0;
}

// ---- listed clusters (8 at the disk's size, 43 at the request's) ----
//
// Both answer count records of cluster_size bytes each under 8; the buffer holds only what the
// records carry, and the rest of the announced size goes out as zeros.

int KvmDiskRpcServer::CheckClusterList(const ZvRpcBody& body, uint32_t count, uint64_t record, bool usable,
                                       uint64_t* size) {
    const uint64_t listed = (body.Length() - KvmReadClusterListReq::kFixed) / KvmReadClusterListReq::kEntrySize;
    // The answer's size is checked before anything is taken: count x record + 32 <= 2^31 - 1.
    if (!usable || count == 0 || listed < count || count > (kAnswerMax - KvmListAck::kFixed) / record) {
        return Refuse(ZvRpcError::Make(4, __LINE__, "detected invalid packet content"));
    }
    *size = static_cast<uint64_t>(count) * record + KvmListAck::kFixed;
    return 0;
}

void KvmDiskRpcServer::PutClusterRecord(char* cursor, uint64_t cluster_num, uint32_t data_len) {
    KvmClusterDataRecord::ClusterNum::Put(cursor, cluster_num);
    KvmClusterDataRecord::Flags::Put(cursor, 0);
    KvmClusterDataRecord::DataLen::Put(cursor, data_len);
}

int KvmDiskRpcServer::RefuseClusterRead(int ret, uint64_t cluster_num) {
    TrimAnswer();
    return Refuse(ZvRpcError::Make(
        ret, __LINE__,
        "get cluster data by cluster number error, cluster_num: %s, disk_path: %s, snapshot_name: %s, "
        "snapshot_type: %s",
        Num(cluster_num), ZvLogText(open_params.disk_identity), ZvLogText(open_params.snapshot_name),
        std::to_string(open_params.snapshot_type)));
}

int KvmDiskRpcServer::RefuseLongCluster(uint64_t cluster_num, uint32_t data_len, uint32_t cluster_size) {
    TrimAnswer();
    return Refuse(ZvRpcError::Make(4, __LINE__,
                                   "cluster data longer than the requested cluster size, cluster_num: %s, "
                                   "data_len: %s, cluster_size: %s",
                                   Num(cluster_num), Num(data_len), Num(cluster_size)));
}

int KvmDiskRpcServer::SendListAnswer(int opcode, char* packet, uint64_t held, uint64_t size, uint32_t done,
                                     std::vector<AnswerPiece>* pieces) {
    KvmListAck::RecordsLen::Put(packet, static_cast<uint32_t>(size - KvmListAck::kFixed));
    KvmListAck::DoneCount::Put(packet, done);
    int ret = 0;
    if (pieces == nullptr) {
        ret = SendSparseAnswer(opcode, packet, held, size);
    } else {
        uint64_t sent = 0;
        for (const AnswerPiece& piece : *pieces) {
            sent += piece.length;
        }
        pieces->push_back(AnswerPiece{nullptr, kZeroPiece, size - sent});
        PutAnswerHeader(opcode, packet, size);
        ret = SendPieces(packet, *pieces);
    }
    TrimAnswer();
    if (ret != 0) {
        return Unsent(ZvRpcError::Make(
            ret, __LINE__, "send get mutiple mapped cluster data response packet error, peer ip: %s", peer_ip_));
    }
    return 0;
}

int KvmDiskRpcServer::ReadListedClusters(const ZvRpcBody& body) {
    const uint32_t count = body.Get<KvmReadClusterListReq::Count>();
    const uint32_t cluster_size = body.Get<KvmReadClusterListReq::ClusterSize>();
    uint64_t size = 0;
    int ret = CheckClusterList(body, count, DataRecordSize(cluster_size), true, &size);
    if (ret != 0) {
        return ret;
    }
    // A driver that knows its cluster length ahead: sized once, read straight in.
    const uint32_t known = driver->ClusterDataLength();
    // Refused before the first read takes a cluster the records have no room for.
    const uint32_t whole = std::max(known, driver->WholeClusterLength());
    if (whole > cluster_size) {
        return RefuseLongCluster(body.U64Entry(0), whole, cluster_size);
    }
    uint64_t held_size = KvmListAck::kFixed + (KvmClusterDataRecord::kFixed + known) * static_cast<uint64_t>(count);
    TellListedClusters(0, count, body);
    char* packet = nullptr;
    ret = ReserveAnswer(held_size, &packet);
    if (ret != 0) {
        return Refuse(ZvRpcError::Make(ret, __LINE__, "malloc send packet buffer error"));
    }
    // As for 43: what the driver lends goes out from where it lies.
    const bool lend = LendsAnswers();
    const LentUntilAnswered lent_data(driver);
    std::vector<AnswerPiece> pieces;
    uint64_t from = 0;
    uint64_t held = KvmListAck::kFixed;
    for (uint32_t p = 0; p < count; ++p) {
        const uint64_t k = body.U64Entry(p);
        uint32_t data_len = 0;
        const char* lent = nullptr;
        if (lend && driver->PeekClusterData(k, &lent, &data_len)) {
            if (data_len > cluster_size) {
                return RefuseLongCluster(k, data_len, cluster_size);
            }
            PutClusterRecord(packet + held, k, data_len);
            held += KvmClusterDataRecord::kFixed;
            AddPieces(&pieces, &from, held, lent, data_len);
            continue;
        }
        if (known != 0) {
            ret = driver->GetClusterDataInto(k, packet + held + KvmClusterDataRecord::kFixed, known, &data_len);
        } else {
            char* data = nullptr;
            ret = driver->GetClusterDataByNum(k, &data, &data_len);
            // The record has room for cluster_size bytes and never more.
            if (ret == 0 && data_len > cluster_size) {
                ZvUtil::Free(data);
                return RefuseLongCluster(k, data_len, cluster_size);
            }
            // Sized by the first cluster the driver returns: all of its clusters have that size.
            // The records after this one keep their room: lent ones add only their headers.
            const uint64_t later = static_cast<uint64_t>(count - p - 1) * KvmClusterDataRecord::kFixed;
            if (ret == 0 && held + KvmClusterDataRecord::kFixed + data_len + later > held_size) {
                held_size = std::min(size, p == 0 ? held_size + static_cast<uint64_t>(count) * data_len
                                                  : std::max(held + KvmClusterDataRecord::kFixed + data_len + later,
                                                             2 * held_size));
                ret = ReserveAnswer(held_size, &packet);
                if (ret != 0) {
                    ZvUtil::Free(data);
                    TrimAnswer();
                    return Refuse(ZvRpcError::Make(ret, __LINE__, "malloc send packet buffer error"));
                }
            }
            if (ret == 0) {
                memcpy(packet + held + KvmClusterDataRecord::kFixed, data, data_len);
                ZvUtil::Free(data);
            }
        }
        if (ret != 0) {
            return RefuseClusterRead(ret, k);
        }
        PutClusterRecord(packet + held, k, data_len);
        held += KvmClusterDataRecord::kFixed + static_cast<uint64_t>(data_len);
    }
    AddPieces(&pieces, &from, held, nullptr, 0);
    return SendListAnswer(8, packet, held, size, count, &pieces);
}

int KvmDiskRpcServer::ReadListedClustersAtSize(const ZvRpcBody& body) {
    const uint32_t count = body.Get<KvmReadClusterListReq::Count>();
    const uint32_t cluster_size = body.Get<KvmReadClusterListReq::ClusterSize>();
    uint64_t size = 0;
    int ret = CheckClusterList(body, count, DataRecordSize(cluster_size), cluster_size != 0, &size);
    if (ret != 0) {
        return ret;
    }
    // The last, partial cluster of its size is served like any other: bytes, then zeros. A
    // cluster that starts past the end is refused before the answer takes memory. Without a
    // size (no disk open for backup: size 0) the driver's reads answer for themselves.
    uint64_t virtual_size = UINT64_MAX;
    if (driver->GetVirtualDiskSize(&virtual_size) != 0 || virtual_size == 0) {
        virtual_size = UINT64_MAX;
    }
    // Read straight into the buffer: the part of each cluster inside the disk, the rest a zero run.
    uint64_t held_size = KvmListAck::kFixed + KvmClusterDataRecord::kFixed * static_cast<uint64_t>(count);
    for (uint32_t p = 0; p < count; ++p) {
        const uint64_t k = body.U64Entry(p);
        if (k > UINT64_MAX / cluster_size || k * cluster_size >= virtual_size) {
            return Refuse(ZvRpcError::Make(4, __LINE__,
                                           "cluster past the end of the disk, cluster_num: %s, cluster_size: %s",
                                           Num(k), Num(cluster_size)));
        }
        const uint64_t at = k * cluster_size;
        held_size += virtual_size - at < cluster_size ? virtual_size - at : cluster_size;
    }
    TellListedClusters(cluster_size, count, body);
    char* packet = nullptr;
    ret = ReserveAnswer(held_size, &packet);
    if (ret != 0) {
        return Refuse(ZvRpcError::Make(ret, __LINE__, "malloc send packet buffer error"));
    }
    // Data the driver already holds (read ahead) goes out from there; the rest is read into
    // the buffer. Nothing is sent before every cluster is in hand, so a failure still refuses.
    const bool lend = LendsAnswers();
    const LentUntilAnswered lent_data(driver);
    std::vector<AnswerPiece> pieces;
    uint64_t held = KvmListAck::kFixed;
    uint64_t from = 0;  // buffer bytes from here on are in no piece yet
    for (uint32_t p = 0; p < count; ++p) {
        const uint64_t k = body.U64Entry(p);
        const uint64_t at = k * cluster_size;
        const uint32_t inside =
            virtual_size - at < cluster_size ? static_cast<uint32_t>(virtual_size - at) : cluster_size;
        PutClusterRecord(packet + held, k, cluster_size);
        const char* lent = nullptr;
        if (lend && driver->PeekMappedData(at, inside, &lent)) {
            held += KvmClusterDataRecord::kFixed;
            AddPieces(&pieces, &from, held, lent, inside);
        } else {
            ret = driver->GetMappedDataByOffset(at, inside, packet + held + KvmClusterDataRecord::kFixed);
            if (ret != 0) {
                return RefuseClusterRead(ret, k);
            }
            held += KvmClusterDataRecord::kFixed + static_cast<uint64_t>(inside);
        }
        if (inside < cluster_size) {
            AddPieces(&pieces, &from, held, nullptr, cluster_size - inside);
        }
    }
    AddPieces(&pieces, &from, held, nullptr, 0);
    return SendListAnswer(8, packet, held, size, count, &pieces);
}

// ---- MD5 of one cluster (13 at the disk's size, 35 at the request's) ----

int KvmDiskRpcServer::ReadOneClusterMd5(const ZvRpcBody& body) {
    std::string md5;
    const int ret = driver->GetClusterMd5byNum(body.Get<KvmReadClusterReq::ClusterNum>(), &md5);
    return AnswerOneClusterMd5(ret, md5);
}

int KvmDiskRpcServer::ReadOneClusterMd5AtSize(const ZvRpcBody& body) {
    std::string md5;
    const int ret = driver->GetClusterMd5byNum2(body.Get<KvmReadClusterAtSizeReq::ClusterSize>(),
                                                body.Get<KvmReadClusterAtSizeReq::ClusterNum>(), &md5);
    return AnswerOneClusterMd5(ret, md5);
}

int KvmDiskRpcServer::AnswerOneClusterMd5(int ret, const std::string& md5) {
    if (ret != 0) {
        return Refuse(ZvRpcError::Make(
            ret, __LINE__, "get cluster md5 by number error, disk_path: %s, snapshot_name: %s, snapshot_type: %s",
            ZvLogText(open_params.disk_identity), ZvLogText(open_params.snapshot_name),
            std::to_string(open_params.snapshot_type)));
    }
    char* packet = nullptr;
    ret = ReserveAnswer(KvmMd5Ack::kFixed, &packet);
    if (ret != 0) {
        return Refuse(ZvRpcError::Make(ret, __LINE__, "allocate the send packet buffer error"));
    }
    PutMd5(packet + ZV_RPC_ACK_HEADER_LEN, md5);
    ret = SendAnswer(13, packet, KvmMd5Ack::kFixed);
    if (ret != 0) {
        return Refuse(ZvRpcError::Make(ret, __LINE__, "send get mapped cluster md5 response packet error, peer ip: %s",
                                       peer_ip_));
    }
    return 0;
}

// ---- MD5s of listed clusters (14 at the disk's size, 36 at the request's) ----

int KvmDiskRpcServer::ReadListedClusterMd5s(const ZvRpcBody& body) { return AnswerListedClusterMd5s(14, body); }

int KvmDiskRpcServer::ReadListedClusterMd5sAtSize(const ZvRpcBody& body) { return AnswerListedClusterMd5s(36, body); }

int KvmDiskRpcServer::AnswerListedClusterMd5s(int request, const ZvRpcBody& body) {
    const uint32_t count = body.Get<KvmReadClusterListReq::Count>();
    const uint32_t cluster_size = body.Get<KvmReadClusterListReq::ClusterSize>();
    uint64_t size = 0;
    int ret = CheckClusterList(body, count, kMd5Record, true, &size);
    if (ret != 0) {
        return ret;
    }
    char* packet = nullptr;
    ret = ReserveAnswer(size, &packet);
    if (ret != 0) {
        return Refuse(ZvRpcError::Make(ret, __LINE__, "allocate the send packet error"));
    }
    char* cursor = packet + KvmListAck::kFixed;
    uint32_t done = 0;
    std::vector<uint64_t> chunk;
    std::vector<KvmClusterMd5IoVectorItem> digests;
    for (uint32_t first = 0; first < count; first += static_cast<uint32_t>(chunk.size())) {
        const uint32_t n = count - first < kMd5Chunk ? count - first : static_cast<uint32_t>(kMd5Chunk);
        chunk.resize(n);
        for (uint32_t j = 0; j < n; ++j) {
            chunk[j] = body.U64Entry(static_cast<uint64_t>(first) + j);
        }
        // 14 digests native clusters one by one; 36 reads runs of neighbours at once.
        uint64_t failed = chunk[0];
        if (request == 14) {
            digests.resize(n);
            for (uint32_t j = 0; j < n && ret == 0; ++j) {
                digests[j].cluster_num = chunk[j];
                ret = driver->GetClusterMd5byNum(chunk[j], &digests[j].md5);
                failed = chunk[j];
            }
        } else {
            ret = driver->GetClusterMd5ByNumArray2(cluster_size, chunk, &digests);
            if (ret == 0 && digests.size() != n) {
                ret = 1;
            }
        }
        if (ret != 0) {
            TrimAnswer();
            return Refuse(ZvRpcError::Make(
                ret, __LINE__,
                "get cluster md5 by cluster number error, cluster_num: %s, disk_path: %s, snapshot_name: %s, "
                "snapshot_type: %s",
                Num(failed), ZvLogText(open_params.disk_identity), ZvLogText(open_params.snapshot_name),
                std::to_string(open_params.snapshot_type)));
        }
        for (uint32_t j = 0; j < n; ++j) {
            KvmMd5Record::ClusterNum::Put(cursor, chunk[j]);
            PutMd5(cursor + KvmMd5Record::kMd5Offset, digests[j].md5);
            cursor += kMd5Record;
            ++done;
        }
    }
    return SendListAnswer(14, packet, size, size, done);
}

// ---- bytes at an offset ----

int KvmDiskRpcServer::ReadBytes(const ZvRpcBody& body) {
    const int64_t offset = body.Get<KvmReadBytesReq::Offset>();
    const uint32_t len = body.Get<KvmReadBytesReq::Length>();
    // A negative offset names no byte of the disk; the range must lie inside the disk, checked
    // before the answer takes memory.
    if (offset < 0 || static_cast<uint64_t>(len) + KvmBytesAck::kFixed > kAnswerMax) {
        return SendAckHeader(ZV_RPC_PACKET_PRIVATE, 32, 4);
    }
    uint64_t virtual_size = UINT64_MAX;
    if (driver->GetVirtualDiskSize(&virtual_size) != 0 || virtual_size == 0) {
        virtual_size = UINT64_MAX;
    }
    const uint64_t at = static_cast<uint64_t>(offset);
    if (len == 0 || at >= virtual_size || len > virtual_size - at) {
        return SendAckHeader(ZV_RPC_PACKET_PRIVATE, 32, 4);
    }
    char* packet = nullptr;
    const uint64_t size = static_cast<uint64_t>(len) + KvmBytesAck::kFixed;
    int ret = ReserveAnswer(size, &packet);
    if (ret != 0) {
        return Refuse(ZvRpcError::Make(ret, __LINE__, "get original data error, offset: %s, len: %s, errno: %s",
                                       std::to_string(offset), Num(len), std::to_string(errno)));
    }
    KvmBytesAck::Length::Put(packet, len);
    KvmBytesAck::Reserved::Put(packet, 0);
    ret = driver->GetMappedDataByOffset(at, len, packet + KvmBytesAck::kFixed);
    if (ret != 0) {
        TrimAnswer();
        return Refuse(ZvRpcError::Make(ret, __LINE__, "get mapped data by offset error, offset: %s, len: %s, errno: %s",
                                       std::to_string(offset), Num(len), std::to_string(errno)));
    }
    ret = SendAnswer(32, packet, size);
    TrimAnswer();
    if (ret != 0) {
        return Unsent(ZvRpcError::Make(ret, __LINE__, "send get original data response packet error, peer ip: %s",
                                       peer_ip_));
    }
    return 0;
}

// Unmapped clusters and sectors: accepted, never answered.
int KvmDiskRpcServer::AcceptUnanswered(const ZvRpcBody&) { return 0; }
