/*
 * Serves one peer's RPC connection from handshake to close. Init binds the socket object and must
 * come first, since nearly every other step returns 2 until it has run; RpcServerHandshake then
 * settles timeout and SSL, and WaitAndHandleRequest loops over header, body and handler. Public
 * requests are parsed into message structs and answered with a header plus body. Opened files live
 * in file_map_ under the uuid the peer chose, so open, pread, pwrite and close share them across
 * requests. A failed send latches send_failed_, which blocks further sends and ends the loop;
 * Destroy closes what is left.
 */
#include "zv_rpc/zv_base_rpc_server.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <vector>

#include "zv_common/zv_file.h"
#include "zv_common/zv_log.h"
#include "zv_common/zv_log_text.h"
#include "zv_common/zv_md5.h"
#include "zv_common/zv_log_text.h"

#define LOG_SOURCE "src/zv_rpc/zv_base_rpc_server"

namespace {

// Bodies and read answers start this small and grow as bytes arrive, so a length announced by
// a peer never sizes memory by itself.
const size_t kFirstChunk = 64 * 1024;
// Block size for digesting a file, and the starting size of a pread answer when fstat gives no
// usable bound.
const size_t kFileChunk = 1024 * 1024;
// 1 GiB, so that a piece still fits the int length Send takes; a 2.5 GiB buffer goes out as pieces
// of 1, 1 and 0.5 GiB.
const uint64_t kSendPiece = 1u << 30;

// The request body: kept between requests so a stream of large requests reuses one block,
// grown only as bytes arrive, and let go once it has grown past what is worth keeping.
class BodyBuffer {
public:
    // Trim frees a block only above 16 MiB, so one of exactly that size is kept for the next
    // request.
    static const size_t kKeepLimit = 16 * 1024 * 1024;
    BodyBuffer() : data_(nullptr), capacity_(0) {}
    // The block comes from realloc, so it has to go back through free; copying is deleted because
    // two owners would free it twice.
    ~BodyBuffer() { free(data_); }
    BodyBuffer(const BodyBuffer&) = delete;
    BodyBuffer& operator=(const BodyBuffer&) = delete;

    // Makes at least size bytes available and never shrinks. The block may move, so a pointer
    // taken from Data() before the call must not be used after it.
    bool Reserve(size_t size) {
        if (size <= capacity_) {
            return true;
        }
        // realloc carries the bytes already received into the larger block. Its result goes to a
        // separate variable because on failure the old block is still allocated and still owned by
        // data_.
        char* grown = static_cast<char*>(realloc(data_, size));
        if (grown == nullptr) {
            return false;
        }
        data_ = grown;
        capacity_ = size;
        return true;
    }
    char* Data() { return data_; }
    size_t Capacity() const { return capacity_; }
    // Leaves the buffer as if newly constructed when it frees the block, so the next Reserve
    // starts from a null pointer, which realloc accepts.
    void Trim() {
        if (capacity_ > kKeepLimit) {
            free(data_);
            data_ = nullptr;
            capacity_ = 0;
        }
    }

private:
    char* data_;
    size_t capacity_;
};

// Takes errno as text at the moment of the call, so it must run before anything else that could
// change errno.
std::string Errno() { return std::to_string(errno); }

std::string Address(const void* p) {
    char buf[32];
    snprintf(buf, sizeof(buf), "%p", p);
    return buf;
}

// A text field of a record: the bytes up to a NUL that must lie inside the field.
bool TextField(const char* body, int body_len, int offset, int field_len, std::string* out) {
    // A null body or an offset at or past the end holds no field; this also keeps the subtraction
    // below positive.
    if (body == nullptr || offset < 0 || offset >= body_len) {
        return false;
    }
    int limit = body_len - offset;
    // A field_len of 0 means the field runs to the end of the body. With a body of 10 bytes,
    // offset 4 and field_len 20, the search still stops after the 6 bytes that are there.
    if (field_len > 0 && field_len < limit) {
        limit = field_len;
    }
    const void* nul = memchr(body + offset, '\0', static_cast<size_t>(limit));
    if (nul == nullptr) {
        return false;
    }
    // The output is written only on success and without the NUL. A field that starts with a NUL
    // succeeds and gives an empty string, which callers have to check themselves.
    out->assign(body + offset, static_cast<const char*>(nul) - (body + offset));
    return true;
}

// Reinterprets the peer's 64 bits as signed: a value with the top bit set turns negative, such as
// all ones becoming -1. That is why the pread and pwrite handlers test offset and length for sign.
int64_t GetI64(const char* p) { return static_cast<int64_t>(zv_wire::GetU64(p)); }

// An empty path counts as missing without asking the file system.
bool PathExists(const std::string& path) { return !path.empty() && ZvFile::FileExist(path) == 0; }

// Flushes this file rather than every file system of the host; a failed flush of written data
// is reported, not swallowed.
bool CloseAndFlush(int fd) {
    bool ok = true;
    // Other fsync errors are ignored, because a descriptor such as a pipe does not support syncing
    // and fails with EINVAL although no data was lost.
    if (fsync(fd) != 0 && (errno == EIO || errno == ENOSPC || errno == EDQUOT)) {
        ok = false;
    }
    // Runs even after a failed fsync so the descriptor is not leaked. It is not retried on EINTR,
    // since on Linux the descriptor is already released by then and its number may belong to
    // another thread's file.
    if (close(fd) != 0 && errno == EIO) {
        ok = false;
    }
    return ok;
}

// 0 and the digest, 86 when the file cannot be opened, 89 when a read fails.
// A character device such as /dev/zero has no end to digest up to and would keep the
// connection's thread reading for good, and a FIFO's open would wait for a writer: both are
// refused like a file that cannot be opened. Nothing waits for data either: a file whose
// reader would block fails the read.
int FileMd5(const std::string& path, std::string* digest) {
    int fd;
    do {
        // O_NONBLOCK must be given at open time, because opening a FIFO for reading would
        // otherwise wait right here, before its type can be checked. O_NOCTTY keeps a terminal
        // path from becoming the process's controlling terminal.
        fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        return 86;
    }
    struct stat st;
    // Checked on the open descriptor rather than on the path, so the object examined is the one
    // that is read even if the path is replaced meanwhile.
    if (fstat(fd, &st) != 0 || S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) {
        close(fd);
        return 86;
    }
    ZvMd5 md5;
    std::vector<char> block(kFileChunk);
    int result = 0;
    for (;;) {
        ssize_t n = read(fd, block.data(), block.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // A directory opens read-only without error and ends up here, because reading it fails; it
        // gives 89 and not 86.
        if (n < 0) {
            result = 89;
            break;
        }
        if (n == 0) {
            break;
        }
        // The narrowing to int holds because one read returns at most kFileChunk bytes, 1 MiB.
        md5.Update(reinterpret_cast<const unsigned char*>(block.data()), static_cast<int>(n));
    }
    close(fd);
    // On a failed read the caller's digest string is left as it was. An empty file is a success
    // and gives the MD5 of no data.
    if (result == 0) {
        md5.Finish();
        *digest = md5.Md5String();
    }
    return result;
}

}  // namespace

ZvBaseRpcServer::ZvBaseRpcServer() : network_(nullptr), initialized_(false), send_failed_(false) {}

// Releases nothing by itself: closing the network and the files in file_map_ is done by Destroy,
// which the owner has to call.
ZvBaseRpcServer::~ZvBaseRpcServer() {}

// Returns 3 when already bound and 4 for a null network, changing nothing in either case. After
// Destroy the object can be bound again.
int ZvBaseRpcServer::Init(ZvNetwork* network) {
    if (initialized_) {
        ZV_LOG(ZV_LOG_ERROR, 3, "rpc server already initialize error");
        return 3;
    }
    if (network == nullptr) {
        return 4;
    }
    network_ = network;
    peer_ip_.clear();
    network_->GetCurrentSocketIP(peer_ip_);
    // Bounds the wait for the handshake packet; the handshake then replaces this with the timeout
    // the peer asks for.
    network_->SetRecvTimeout(ZV_RPC_DEFAULT_TIMEOUT);
    initialized_ = true;
    // A latch left from an earlier connection would make each send on the new one fail with 81.
    send_failed_ = false;
    return 0;
}

// A second call does nothing. The network object is told to shut down but is not deleted here,
// only forgotten.
void ZvBaseRpcServer::Destroy() {
    if (!initialized_) {
        return;
    }
    if (network_ != nullptr) {
        ZV_LOG_BARE(ZV_LOG_DEBUG, 0, "close connection");
        network_->Destroy();
        network_ = nullptr;
    }
    // Files the peer never closed are flushed and closed here. There is no one left to answer, so
    // the flush result is not used.
    for (auto& entry : file_map_) {
        CloseAndFlush(entry.second);
    }
    file_map_.clear();
    initialized_ = false;
}

// Both paths are checked before either is stored, so a failure with 4 or 95 leaves the previous
// pair in place.
int ZvBaseRpcServer::SetSslKey(const std::string& private_key_path, const std::string& certificate_path) {
    if (private_key_path.empty() || certificate_path.empty()) {
        return 4;
    }
    if (!PathExists(private_key_path)) {
        ZV_LOG(ZV_LOG_ERROR, 95, "private key file not exist: %s", private_key_path);
        return 95;
    }
    if (!PathExists(certificate_path)) {
        ZV_LOG(ZV_LOG_ERROR, 95, "certificate pem file not exist: %s", certificate_path);
        return 95;
    }
    conn_param_.private_key_path = private_key_path;
    conn_param_.certificate_path = certificate_path;
    return 0;
}

// Only remembers the paths. A missing file shows up as 95 from the handshake, and only for a peer
// that asks for SSL. A non-empty key path here replaces a pair given earlier through SetSslKey.
void ZvBaseRpcServer::SetSslKeyOnDemand(const std::string& private_key_path, const std::string& certificate_path) {
    demand_key_path_ = private_key_path;
    demand_certificate_path_ = certificate_path;
}

// The order is fixed: read the packet, apply its settings, acknowledge, and only then start SSL.
// The acknowledgement therefore goes out before ServerSslInit runs, and the peer must read it
// before beginning its own SSL setup.
int ZvBaseRpcServer::RpcServerHandshake() {
    if (!initialized_) {
        return 2;
    }
    char packet[ZV_RPC_HANDSHAKE_LEN];
    memset(packet, 0, sizeof(packet));
    int code = network_->Recv(ZV_RPC_HANDSHAKE_LEN, packet);
    if (code != 0) {
        ZV_LOG(ZV_LOG_ERROR, code, "get handshake packet from peer error, peer-ip: %s, errno: %s", ZvLogPiece(peer_ip_),
               static_cast<int>(errno));
        // Tells the peer why the handshake failed, as far as the connection still allows. The
        // result of this send is ignored because the receive error is what the caller needs.
        SendAckHeader(ZV_RPC_PACKET_PUBLIC, ZV_RPC_OPCODE_HANDSHAKE_FAILED, code);
        return code;
    }
    ZvRpcHandshakePacket handshake;
    handshake.Decode(packet);
    conn_param_.ssl_flag = handshake.ssl_flag;
    conn_param_.second_flag = handshake.second_flag;
    conn_param_.timeout = handshake.timeout;
    network_->SetRecvTimeout(handshake.timeout);

    int sent = SendAckHeader(ZV_RPC_PACKET_PUBLIC, ZV_RPC_OPCODE_HANDSHAKE_ACK, 0);
    // SendAckHeader returns the result it was given once the send works. That was 0 here, so any
    // other value means the acknowledgement did not go out.
    if (sent != 0) {
        ZV_LOG(ZV_LOG_ERROR, sent, "send hand shake ack packet error, peer-ip:%s, errno: %s", ZvLogPiece(peer_ip_),
               static_cast<int>(errno));
        return sent;
    }
    if (conn_param_.ssl_flag != 1) {
        return 0;
    }
    // Plain connections never need the key pair, so it is looked for only now.
    if (!demand_key_path_.empty()) {
        // Fills conn_param_ with the pair, so it has to run before ServerSslInit reads the paths
        // from there.
        code = SetSslKey(demand_key_path_, demand_certificate_path_);
        if (code != 0) {
            return code;
        }
    }
    int fd = network_->GetSocket();
    code = network_->ServerSslInit(conn_param_.certificate_path, conn_param_.private_key_path);
    if (code != 0) {
        ZV_LOG(ZV_LOG_ERROR, code, "wait for ssl connection error, fd:%s", fd);
        ZV_LOG(ZV_LOG_ERROR, code, "wait for ssl connection error, peer-ip: %s", ZvLogPiece(peer_ip_));
        return code;
    }
    return 0;
}

// Blocks until the connection ends. A failed receive or an unacceptable header returns its code,
// while a failed send returns 0. Error results from handlers other than 81 do not stop the loop,
// so one bad request does not cost the peer its connection.
int ZvBaseRpcServer::WaitAndHandleRequest() {
    if (!initialized_) {
        return 2;
    }
    BodyBuffer body;
    for (;;) {
        char raw[ZV_RPC_REQUEST_HEADER_LEN];
        int code = network_->Recv(ZV_RPC_REQUEST_HEADER_LEN, raw);
        // Passed on without the error log that other receive failures get.
        if (code == 32) {
            return 32;
        }
        if (code != 0) {
            ZV_LOG(ZV_LOG_ERROR, code, "wait for packet from rpc client error, peer-ip: %s, errno: %s",
                   ZvLogPiece(peer_ip_), static_cast<int>(errno));
            return code;
        }
        ZvRpcRequestHeader header;
        header.Decode(raw);
        // With an unknown type the rest of the header cannot be relied on, body_len included, so
        // there is no way to find the next frame and the connection ends.
        if (header.type != ZV_RPC_PACKET_PUBLIC && header.type != ZV_RPC_PACKET_PRIVATE) {
            ZV_LOG(ZV_LOG_ERROR, 25, "recive invalid packet header, peer-ip: %s, type: %s", ZvLogPiece(peer_ip_),
                   static_cast<long long>(header.type));
            return 25;
        }

        const int opcode = static_cast<int32_t>(header.opcode);
        uint64_t held = 0;
        if (header.body_len != 0) {
            // Refused outright instead of being read and dropped, so a peer cannot keep the thread
            // busy draining an enormous announced length.
            if (header.body_len > ZV_RPC_MAX_BODY_LEN) {
                ZV_LOG(ZV_LOG_ERROR, 6, "allocate packet buffer error, peer-ip: %s, body_len: %s, errno: %s",
                       ZvLogPiece(peer_ip_), header.body_len, static_cast<int>(errno));
                return 6;
            }
            // Only as much as the opcode can use is kept, and DropBody reads off the rest. A
            // timeout update announcing 100 bytes keeps 4 and drops 96, which leaves the stream at
            // the next header.
            held = std::min<uint64_t>(header.body_len, BodyLimit(header.type, opcode));
            const size_t total = static_cast<size_t>(held);
            size_t got = 0;
            size_t window = 0;
            while (got < total) {
                if (got == window) {
                    // The window doubles each time it fills. A 200 KiB body into a new buffer is
                    // received in windows ending at 64, 128 and 200 KiB; if a 1 MiB block was kept
                    // from an earlier request, one receive of 200 KiB does it.
                    size_t next = window == 0 ? std::max(kFirstChunk, body.Capacity()) : window * 2;
                    if (next > total) {
                        next = total;
                    }
                    if (!body.Reserve(next)) {
                        ZV_LOG(ZV_LOG_ERROR, 6, "allocate packet buffer error, peer-ip: %s, body_len: %s, errno: %s",
                               ZvLogPiece(peer_ip_), header.body_len, static_cast<int>(errno));
                        return 6;
                    }
                    window = next;
                }
                int want = static_cast<int>(window - got);
                // Data() is fetched anew on each round because Reserve may have moved the block.
                code = network_->Recv(want, body.Data() + got);
                if (code != 0) {
                    ZV_LOG(ZV_LOG_ERROR, code, "recieve packet buffer error, peer-ip: %s, errno: %s",
                           ZvLogPiece(peer_ip_), static_cast<int>(errno));
                    return code;
                }
                got += static_cast<size_t>(want);
            }
            code = DropBody(header.body_len - held);
            if (code != 0) {
                ZV_LOG(ZV_LOG_ERROR, code, "recieve packet buffer error, peer-ip: %s, errno: %s", ZvLogPiece(peer_ip_),
                       static_cast<int>(errno));
                return code;
            }
        }
        // A block kept from an earlier request still holds old bytes, so a request without a body
        // gets a null pointer instead of that data.
        const char* data = held != 0 ? body.Data() : nullptr;
        const int length = static_cast<int>(held);
        int result = header.type == ZV_RPC_PACKET_PUBLIC ? HandleRpcPublicPacket(opcode, data, length)
                                                         : HandleRpcPrivatePacket(opcode, data, length);
        // Must come after the handler, because data points into this buffer.
        body.Trim();
        // After a torn answer the peer can no longer find the next frame.
        if (result == 81 || send_failed_) {
            ZV_LOG(ZV_LOG_ERROR, 81, "rpc connection interrupt, peer-ip: %s", ZvLogPiece(peer_ip_));
            return 0;
        }
    }
}

// Encodes the header of a private answer that carries length body bytes, without sending it. The
// buffer needs room for ZV_RPC_ACK_HEADER_LEN bytes.
int ZvBaseRpcServer::BuildAckHeader(int opcode, unsigned int length, char* buffer) {
    if (!initialized_) {
        return 2;
    }
    if (buffer == nullptr) {
        return 4;
    }
    ZvRpcAckHeader ack;
    ack.type = ZV_RPC_PACKET_PRIVATE;
    ack.opcode = opcode;
    ack.body_len = length;
    ack.Encode(buffer);
    return 0;
}

// Same as BuildAckHeader, but the caller picks the type; one that is neither public nor private is
// refused with 4 and the buffer stays untouched.
int ZvBaseRpcServer::BuildFullAckHeader(int type, int opcode, unsigned int length, char* buffer) {
    if (!initialized_) {
        return 2;
    }
    if ((type != ZV_RPC_PACKET_PUBLIC && type != ZV_RPC_PACKET_PRIVATE) || buffer == nullptr) {
        return 4;
    }
    ZvRpcAckHeader ack;
    ack.type = type;
    ack.opcode = opcode;
    ack.body_len = length;
    ack.Encode(buffer);
    return 0;
}

// Adds only the public type, so the checks and return codes are those of BuildFullAckHeader.
int ZvBaseRpcServer::BuildPublicAckHeader(int opcode, unsigned int length, char* buffer) {
    return BuildFullAckHeader(ZV_RPC_PACKET_PUBLIC, opcode, length, buffer);
}

// The common way out for headers, bodies and zero filler. The first failure returns the network's
// own code and sets the latch; each later call returns 81 without touching the socket, since part
// of a frame may already be out and more bytes would be read as its continuation.
int ZvBaseRpcServer::SendWhole(const char* data, uint64_t length) {
    if (send_failed_) {
        return 81;
    }
    while (length > 0) {
        uint64_t piece = length < kSendPiece ? length : kSendPiece;
        int code = network_->Send(data, static_cast<int>(piece));
        if (code != 0) {
            send_failed_ = true;
            return code;
        }
        data += piece;
        length -= piece;
    }
    return 0;
}

// Sends in blocks of up to 1 MiB and stops at the first failure. A length of 2.5 MiB takes three
// calls to SendWhole, and 0 sends nothing and returns 0.
int ZvBaseRpcServer::SendZeros(uint64_t length) {
    static const char zeros[1024 * 1024] = {};  // never written: shared by every connection
    int code = 0;
    while (code == 0 && length > 0) {
        const uint64_t piece = length < sizeof(zeros) ? length : sizeof(zeros);
        code = SendWhole(zeros, piece);
        length -= piece;
    }
    return code;
}

// Reads and discards exactly length bytes through a 32 KiB stack buffer, so skipping a large body
// costs no heap memory. A length of 0 returns at once.
int ZvBaseRpcServer::DropBody(uint64_t length) {
    char sink[32 * 1024];
    while (length > 0) {
        const int piece = length < sizeof(sink) ? static_cast<int>(length) : static_cast<int>(sizeof(sink));
        int code = network_->Recv(piece, sink);
        if (code != 0) {
            return code;
        }
        length -= static_cast<uint64_t>(piece);
    }
    return 0;
}

// Tells how many body bytes are worth keeping; longer bodies are cut, not refused. Requests of
// fixed layout need only their minimum length, while those ending in a path, a uuid or file data
// may use the whole protocol limit. A new public opcode with a body needs a case here, or its
// handler receives no body at all.
uint64_t ZvBaseRpcServer::BodyLimit(int type, int opcode) {
    if (type == ZV_RPC_PACKET_PRIVATE) {
        return PrivateBodyLimit(opcode);
    }
    switch (opcode) {
    case ZV_RPC_OPCODE_UPDATE_TIMEOUT:
        return 4;
    case ZV_RPC_OPCODE_OPEN_FILE:
        return ZvPublicRpcOpenFileReqMsg::kMinLen;
    case ZV_RPC_OPCODE_PREAD_FILE:
        return ZvPublicRpcPreadReqMsg::kMinLen;
    case ZV_RPC_OPCODE_GET_FILE_MD5:
    case ZV_RPC_OPCODE_PWRITE_FILE:
    case ZV_RPC_OPCODE_CLOSE_FILE:
    case ZV_RPC_OPCODE_GET_FILE_SIZE:
        return ZV_RPC_MAX_BODY_LEN;
    default:
        return 0;  // the keep-alive, and codes no public request has
    }
}

uint64_t ZvBaseRpcServer::PrivateBodyLimit(int) { return ZV_RPC_MAX_BODY_LEN; }

// Sends an answer that is a header alone. On success it returns the given result, not 0, so
// handlers can pass their own error code up with the same statement; a failed send becomes 81,
// which ends the request loop.
int ZvBaseRpcServer::SendAckHeader(int type, int opcode, int result) {
    if (!initialized_ || network_ == nullptr) {
        return 2;
    }
    char raw[ZV_RPC_ACK_HEADER_LEN];
    ZvRpcAckHeader ack;
    ack.type = type;
    ack.opcode = opcode;
    ack.result = result;
    ack.Encode(raw);
    if (send_failed_) {
        return 81;
    }
    int code = SendWhole(raw, ZV_RPC_ACK_HEADER_LEN);
    if (code != 0) {
        ZV_LOG(ZV_LOG_ERROR, code, "send ack header error, op_type: %s, opcode: %s, peer-ip: %s, errno: %s",
               static_cast<long long>(type), static_cast<long long>(opcode), ZvLogPiece(peer_ip_),
               static_cast<int>(errno));
        return 81;
    }
    return result;
}

// Differs from SendAckHeader in two ways: the type is private, and success returns 0 whatever
// result was sent.
int ZvBaseRpcServer::BuildAndSendAckHeader(int opcode, int result) {
    if (!initialized_ || network_ == nullptr) {
        return 2;
    }
    char raw[ZV_RPC_ACK_HEADER_LEN];
    ZvRpcAckHeader ack;
    ack.type = ZV_RPC_PACKET_PRIVATE;
    ack.opcode = opcode;
    ack.result = result;
    ack.Encode(raw);
    if (send_failed_) {
        return 81;
    }
    int code = SendWhole(raw, ZV_RPC_ACK_HEADER_LEN);
    if (code != 0) {
        ZV_LOG(ZV_LOG_ERROR, code, "build and send ack header error, opcode: %s, errno: %s",
               static_cast<long long>(opcode), static_cast<int>(errno));
        return 81;
    }
    return 0;
}

int ZvBaseRpcServer::BuildAndSendAckMsg(int opcode, const std::string& text) {
    if (!initialized_ || network_ == nullptr) {
        return 2;
    }
    if (text.empty()) {
        return 4;
    }
    // Leaves room for the closing NUL, which counts as part of the body.
    if (text.size() > ZV_RPC_MAX_BODY_LEN - 1) {
        return 6;
    }
    std::vector<char> packet;
    try {
        // resize fills with zeros, so the extra byte is already the closing NUL. For the text
        // "abc" the body length is 4 and the packet is the header plus 4 bytes.
        packet.resize(text.size() + ZV_RPC_ACK_HEADER_LEN + 1);
    } catch (const std::bad_alloc&) {
        ZV_LOG(ZV_LOG_ERROR, 6, "allocate memory for send packet error");
        return 6;
    }
    BuildAckHeader(opcode, static_cast<unsigned int>(text.size() + 1), packet.data());
    memcpy(packet.data() + ZV_RPC_ACK_HEADER_LEN, text.data(), text.size());
    int code = SendWhole(packet.data(), packet.size());
    if (code != 0) {
        ZV_LOG(ZV_LOG_ERROR, code, "send ack message error, opcode:%s, errno: %s", opcode, Errno());
    }
    return code;
}

int ZvBaseRpcServer::HandleRpcPublicPacket(int opcode, const char* body, int length) {
    // A null body gets length 0, so the length tests and TextField below refuse it before anything
    // is read through the pointer.
    if (body == nullptr) {
        length = 0;
    }
    switch (opcode) {
    case ZV_RPC_OPCODE_NOOP:
        return 0;
    case ZV_RPC_OPCODE_UPDATE_TIMEOUT: {
        if (length < 4) {
            // A null message makes the handler answer the peer with 4, so a body that is too short
            // still gets a reply.
            return HandleUpdateTimeoutPacket(nullptr);
        }
        ZvPublicRpcUpdateTimeoutReqMsg msg;
        msg.timeout = static_cast<int32_t>(zv_wire::GetU32(body));
        return HandleUpdateTimeoutPacket(&msg);
    }
    case ZV_RPC_OPCODE_GET_FILE_MD5: {
        ZvPublicRpcGetFileMd5ReqMsg msg;
        if (!TextField(body, length, 0, 0, &msg.file_path)) {
            return 4;
        }
        return HandleRpcGetFileMd5(&msg);
    }
    case ZV_RPC_OPCODE_OPEN_FILE: {
        ZvPublicRpcOpenFileReqMsg msg;
        // The length test comes first, because the read of open_mode at a fixed position further
        // down relies on it.
        if (length < ZvPublicRpcOpenFileReqMsg::kMinLen ||
            !TextField(body, length, 0, ZvPublicRpcOpenFileReqMsg::kPathFieldLen, &msg.file_path) ||
            !TextField(body, length, ZvPublicRpcOpenFileReqMsg::kPathFieldLen,
                       ZvPublicRpcOpenFileReqMsg::kUuidFieldLen, &msg.file_uuid)) {
            return 4;
        }
        msg.open_mode = static_cast<int32_t>(zv_wire::GetU32(body + 1068));
        return HandleRpcOpenFile(&msg);
    }
    case ZV_RPC_OPCODE_PWRITE_FILE: {
        ZvPublicRpcPwriteReqMsg msg;
        if (length < ZvPublicRpcPwriteReqMsg::kMinLen ||
            !TextField(body, length, 0, ZvPublicRpcPwriteReqMsg::kUuidFieldLen, &msg.file_uuid)) {
            return 4;
        }
        msg.offset = GetI64(body + 40);
        msg.length = GetI64(body + 48);
        // Compared without adding to the peer's length, so a huge value cannot wrap past the check.
        if (msg.length > 0 &&
            static_cast<uint64_t>(msg.length) > static_cast<uint64_t>(length - ZvPublicRpcPwriteReqMsg::kMinLen)) {
            return 4;
        }
        // Points into the request buffer without copying, so it is valid only until the handler
        // returns. When length is 0 or negative the bound above was skipped, and the handler
        // refuses the write without reading through this pointer.
        msg.data = body + ZvPublicRpcPwriteReqMsg::kMinLen;
        return HandleRpcPwriteFile(&msg);
    }
    case ZV_RPC_OPCODE_PREAD_FILE: {
        ZvPublicRpcPreadReqMsg msg;
        if (length < ZvPublicRpcPreadReqMsg::kMinLen ||
            !TextField(body, length, 0, ZvPublicRpcPreadReqMsg::kUuidFieldLen, &msg.file_uuid)) {
            return 4;
        }
        msg.offset = GetI64(body + 40);
        msg.length = GetI64(body + 48);
        return HandleRpcPreadFile(&msg);
    }
    case ZV_RPC_OPCODE_CLOSE_FILE: {
        ZvPublicRpcCloseFileReqMsg msg;
        if (!TextField(body, length, 0, 0, &msg.file_uuid)) {
            return 4;
        }
        return HandleRpcCloseFile(&msg);
    }
    case ZV_RPC_OPCODE_GET_FILE_SIZE: {
        ZvPublicRpcGetFileSizeReqMsg msg;
        if (!TextField(body, length, 0, 0, &msg.file_path)) {
            return 4;
        }
        return HandleRpcGetFileSize(&msg);
    }
    default:
        return 82;
    }
}

// A missing message or a timeout of 0 leaves the current timeout in force. Whatever the outcome,
// the peer gets a header carrying the result.
int ZvBaseRpcServer::HandleUpdateTimeoutPacket(const ZvPublicRpcUpdateTimeoutReqMsg* msg) {
    if (!initialized_ || network_ == nullptr) {
        return 2;
    }
    int result = 0;
    if (msg == nullptr) {
        result = 4;
    } else if (msg->timeout == 0) {
        result = 4;
        ZV_LOG(ZV_LOG_ERROR, 4, "detected invalid timeout value");
    } else {
        conn_param_.timeout = msg->timeout;
        result = network_->SetRecvTimeout(msg->timeout);
        if (result != 0) {
            ZV_LOG(ZV_LOG_ERROR, result, "update socket timeout error, errno: %s", static_cast<int>(errno));
        }
    }
    return SendAckHeader(ZV_RPC_PACKET_PUBLIC, ZV_RPC_OPCODE_UPDATE_TIMEOUT, result);
}

// Returns 607 for a uuid that is not open and leaves *fd as it was. The map keeps ownership of the
// descriptor, so callers must not close it while its entry remains.
int ZvBaseRpcServer::CheckAndGetFileHandleInMap(const std::string& file_uuid, int* fd) {
    if (file_uuid.empty() || fd == nullptr) {
        return 4;
    }
    auto it = file_map_.find(file_uuid);
    if (it == file_map_.end()) {
        ZV_LOG(ZV_LOG_ERROR, 607, "file not open yet, uuid: %s", file_uuid);
        return 607;
    }
    *fd = it->second;
    return 0;
}

int ZvBaseRpcServer::HandleRpcGetFileMd5(const ZvPublicRpcGetFileMd5ReqMsg* msg) {
    if (!initialized_ || network_ == nullptr) {
        return 2;
    }
    if (msg == nullptr) {
        return 4;
    }
    std::string digest;
    int result = FileMd5(msg->file_path, &digest);
    if (result != 0) {
        // A digest that could not be taken is answered as a failure, never as an empty success.
        ZV_LOG(ZV_LOG_ERROR, result, "errno: " + Errno() + ",get file md5 error, path: %s", msg->file_path);
        return SendAckHeader(ZV_RPC_PACKET_PUBLIC, ZV_RPC_OPCODE_GET_FILE_MD5, result);
    }
    char answer[64];
    // The digest field is a fixed 40 bytes behind the 24-byte header, 64 in all. Clearing it first
    // means a shorter digest is followed by zeros and no stack bytes reach the peer.
    memset(answer, 0, sizeof(answer));
    BuildPublicAckHeader(ZV_RPC_OPCODE_GET_FILE_MD5, 40, answer);
    memcpy(answer + ZV_RPC_ACK_HEADER_LEN, digest.data(), digest.size() < 40 ? digest.size() : 40);
    int code = SendWhole(answer, sizeof(answer));
    if (code != 0) {
        ZV_LOG(ZV_LOG_ERROR, code,
               "errno: " + Errno() + ",failed to send the response packet, peer-ip: %s, packet_ptr: %s, len: %s",
               ZvLogPiece(peer_ip_), ZvLogPiece(Address(answer)), static_cast<long long>(sizeof(answer)));
    }
    return code;
}

// The first check that fails sets the result, and all of them meet in the one answer at the end.
int ZvBaseRpcServer::HandleRpcOpenFile(const ZvPublicRpcOpenFileReqMsg* msg) {
    if (!initialized_ || network_ == nullptr) {
        return 2;
    }
    if (msg == nullptr) {
        return 4;
    }
    int result = 0;
    if (msg->file_path.empty() || msg->file_uuid.empty()) {
        result = 25;
        ZV_LOG(ZV_LOG_ERROR, result, "invalid file path or file_uuid, file_path: %s, file_uuid: %s", msg->file_path,
               msg->file_uuid);
    } else if (file_map_.count(msg->file_uuid) != 0) {
        // Refused because storing a second descriptor under the same uuid would overwrite the
        // first, which could then no longer be closed.
        result = 606;
        ZV_LOG(ZV_LOG_ERROR, result, "remote file already open, path: %s, uuid: %s", msg->file_path, msg->file_uuid);
    } else if (!PathExists(msg->file_path) && (msg->open_mode == 1 || msg->open_mode == 5)) {
        // Modes 1 and 5 need a file that is already there; with other modes a missing path goes on
        // to OpenFile.
        result = 95;
        ZV_LOG(ZV_LOG_ERROR, result, "file is not exist error, path: %s", msg->file_path);
    } else {
        // Files it creates get 0644.
        int fd = ZvFile::OpenFile(msg->file_path, msg->open_mode);
        if (fd <= 0) {
            result = 86;
            ZV_LOG(ZV_LOG_ERROR, result, "errno: " + Errno() + ",failed to open file, path: %s", msg->file_path);
            // Descriptor 0 counts as a failure here although open can return it, so it is closed
            // to avoid a leak.
            if (fd == 0) {
                close(fd);
            }
        } else {
            file_map_[msg->file_uuid] = fd;
        }
    }
    return SendAckHeader(ZV_RPC_PACKET_PUBLIC, ZV_RPC_OPCODE_OPEN_FILE, result);
}

int ZvBaseRpcServer::HandleRpcPwriteFile(const ZvPublicRpcPwriteReqMsg* msg) {
    if (!initialized_ || network_ == nullptr) {
        return 2;
    }
    if (msg == nullptr) {
        return 4;
    }
    int fd = -1;
    int code = CheckAndGetFileHandleInMap(msg->file_uuid, &fd);
    if (code != 0) {
        ZV_LOG(ZV_LOG_ERROR, code, "failed to get the file handle from map, file_uuid: %s", msg->file_uuid);
        return SendAckHeader(ZV_RPC_PACKET_PUBLIC, ZV_RPC_OPCODE_PWRITE_FILE, code);
    }
    int64_t written = -1;
    // The length is tested first so that the subtraction from the maximum cannot overflow.
    // Together the tests guarantee that offset + written stays within int64_t throughout the loop.
    if (msg->length > 0 && msg->data != nullptr && msg->offset >= 0 &&
        msg->offset <= std::numeric_limits<int64_t>::max() - msg->length) {
        written = 0;
        while (written < msg->length) {
            // pwrite may take fewer bytes than asked, so the loop resumes behind what was taken.
            // It does not move the file position, so requests on one uuid do not affect each
            // other's offsets.
            ssize_t n = pwrite(fd, msg->data + written, static_cast<size_t>(msg->length - written),
                               static_cast<off_t>(msg->offset + written));
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                // Bytes from earlier rounds stay in the file; the peer learns only that the whole
                // write failed, with 88.
                written = -1;
                break;
            }
            written += n;
        }
    } else {
        // No system call ran on this path, so errno is set by hand to give the log below a fitting
        // reason.
        errno = EINVAL;
    }
    if (written <= 0) {
        ZV_LOG(ZV_LOG_ERROR, 88,
               "errno: " + Errno() + ",failed to write file, len: %s, offset: %s, ptr: %s, real_write_len: %s",
               static_cast<long long>(msg->length), static_cast<long long>(msg->offset), ZvLogPiece(Address(msg->data)),
               static_cast<long long>(written));
        return SendAckHeader(ZV_RPC_PACKET_PUBLIC, ZV_RPC_OPCODE_PWRITE_FILE, 88);
    }
    // The answer echoes as many zero bytes as were written; they go out of one small reused block.
    char head[32];
    memset(head, 0, sizeof(head));
    // The body is an 8-byte count plus the zeros. A write of 100 bytes announces 108, and 132
    // bytes go out: 24 of header, 8 of count and 100 zeros. Sending fewer than announced would
    // make the peer read the next answer as part of this one.
    BuildPublicAckHeader(ZV_RPC_OPCODE_PWRITE_FILE, static_cast<unsigned int>(written + 8), head);
    zv_wire::PutU64(head + 24, static_cast<uint64_t>(written));
    code = SendWhole(head, sizeof(head));
    if (code == 0) {
        code = SendZeros(static_cast<uint64_t>(written));
    }
    if (code != 0) {
        ZV_LOG(ZV_LOG_ERROR, code, "errno: " + Errno() + ",failed to send the pwrite response packet, len: %s, ptr: %s",
               static_cast<long long>(written + 32), ZvLogPiece(Address(head)));
    }
    return code;
}

int ZvBaseRpcServer::HandleRpcPreadFile(const ZvPublicRpcPreadReqMsg* msg) {
    if (!initialized_ || network_ == nullptr) {
        return 2;
    }
    if (msg == nullptr) {
        return 4;
    }
    int fd = -1;
    int code = CheckAndGetFileHandleInMap(msg->file_uuid, &fd);
    if (code != 0) {
        ZV_LOG(ZV_LOG_ERROR, code, "failed to get the file handle from map, file_uuid: %s", msg->file_uuid);
        return SendAckHeader(ZV_RPC_PACKET_PUBLIC, ZV_RPC_OPCODE_PREAD_FILE, code);
    }
    if (msg->length <= 0 || msg->length > static_cast<int64_t>(ZV_RPC_MAX_BODY_LEN)) {
        // A length of 0 is answered with 4, a negative or too large one with 6.
        code = msg->length == 0 ? 4 : 6;
        errno = EINVAL;
        ZV_LOG(ZV_LOG_ERROR, code, "errno: " + Errno() + ",failed to allocate the read buffer, len: %s",
               static_cast<long long>(msg->length));
        return SendAckHeader(ZV_RPC_PACKET_PUBLIC, ZV_RPC_OPCODE_PREAD_FILE, code);
    }
    // The answer's body (count + 8) stays within the protocol's body limit; a longer request is
    // answered as a short read, as at the end of a file.
    uint64_t wanted = static_cast<uint64_t>(msg->length);
    if (wanted > ZV_RPC_MAX_BODY_LEN - 8) {
        wanted = ZV_RPC_MAX_BODY_LEN - 8;
    }
    // The answer is built in place behind its 32-byte head and grows with what the file yields;
    // a regular file's size bounds the first block.
    uint64_t first = wanted < kFileChunk ? wanted : kFileChunk;
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && msg->offset >= 0) {
        // With a 10 MiB file, offset 8 MiB and 5 MiB wanted, 2 MiB are available and become the
        // first block. At or past the end nothing is available and the default block stays,
        // because an empty one could not grow by doubling.
        uint64_t avail = st.st_size > msg->offset ? static_cast<uint64_t>(st.st_size - msg->offset) : 0;
        uint64_t bounded = wanted < avail ? wanted : avail;
        if (bounded > 0) {
            first = bounded;
        }
    }
    std::vector<char> answer;
    int64_t count = 0;
    try {
        answer.resize(32 + first);
        // Checked against the full requested length, so offset + count cannot overflow in the
        // loop. A count of -1 skips the loop and leads to the answer 89.
        if (msg->offset < 0 || msg->offset > std::numeric_limits<int64_t>::max() - msg->length) {
            errno = EINVAL;
            count = -1;
        }
        while (count >= 0 && static_cast<uint64_t>(count) < wanted) {
            // The block is full. Doubling counts the data part alone, without the 32 bytes in
            // front: from 1 MiB with 5 MiB wanted it grows to 2, 4 and then 5 MiB. This also
            // guarantees that room below is above 0, so a return of 0 from pread means the end of
            // the file.
            if (32 + static_cast<uint64_t>(count) == answer.size()) {
                uint64_t next = (answer.size() - 32) * 2;
                answer.resize(32 + (next < wanted ? next : wanted));
            }
            size_t room = answer.size() - 32 - static_cast<size_t>(count);
            ssize_t n = pread(fd, answer.data() + 32 + count, room, static_cast<off_t>(msg->offset + count));
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0) {
                count = -1;
                break;
            }
            if (n == 0) {
                break;
            }
            count += n;
        }
    } catch (const std::bad_alloc&) {
        ZV_LOG(ZV_LOG_ERROR, 6, "errno: " + Errno() + ",failed to allocate the read buffer, len: %s",
               static_cast<long long>(msg->length));
        return SendAckHeader(ZV_RPC_PACKET_PUBLIC, ZV_RPC_OPCODE_PREAD_FILE, 6);
    }
    // Reading at or past the end of the file yields 0 bytes and is answered with 89 like a real
    // error; a read that got at least one byte before the end succeeds with the shorter count.
    if (count <= 0) {
        ZV_LOG(ZV_LOG_ERROR, 89,
               "errno: " + Errno() + ",read data from file error, buf: %s, len: %s, offset: %s, real_len: %s",
               ZvLogPiece(Address(answer.data())), static_cast<long long>(msg->length),
               static_cast<long long>(msg->offset), static_cast<long long>(count));
        return SendAckHeader(ZV_RPC_PACKET_PUBLIC, ZV_RPC_OPCODE_PREAD_FILE, 89);
    }
    BuildPublicAckHeader(ZV_RPC_OPCODE_PREAD_FILE, static_cast<unsigned int>(count + 8), answer.data());
    zv_wire::PutU64(answer.data() + 24, static_cast<uint64_t>(count));
    // Sends only the part that was filled, since the block may be larger than the data read.
    code = SendWhole(answer.data(), 32 + static_cast<uint64_t>(count));
    if (code != 0) {
        ZV_LOG(ZV_LOG_ERROR, code,
               "errno: " + Errno() + ",failed to send the pread response packet back to client, len: %s, ptr: %s",
               static_cast<long long>(count + 32), ZvLogPiece(Address(answer.data())));
    }
    return code;
}

int ZvBaseRpcServer::HandleRpcCloseFile(const ZvPublicRpcCloseFileReqMsg* msg) {
    if (!initialized_ || network_ == nullptr) {
        return 2;
    }
    if (msg == nullptr) {
        return 4;
    }
    int fd = -1;
    int code = CheckAndGetFileHandleInMap(msg->file_uuid, &fd);
    if (code != 0) {
        ZV_LOG(ZV_LOG_ERROR, code, "remote file is not open error, uuid: %s", msg->file_uuid);
        return SendAckHeader(ZV_RPC_PACKET_PUBLIC, ZV_RPC_OPCODE_CLOSE_FILE, code);
    }
    // The entry goes before the descriptor is closed, so the uuid is free for a new open even when
    // the flush fails, and Destroy will not close the same number again.
    file_map_.erase(msg->file_uuid);
    int result = 0;
    if (!CloseAndFlush(fd)) {
        // Data that did not reach the disk is not reported as closed cleanly.
        result = 88;
        ZV_LOG(ZV_LOG_ERROR, result, "errno: " + Errno() + ",flush file on close error, uuid: %s", msg->file_uuid);
    }
    return SendAckHeader(ZV_RPC_PACKET_PUBLIC, ZV_RPC_OPCODE_CLOSE_FILE, result);
}

int ZvBaseRpcServer::HandleRpcGetFileSize(const ZvPublicRpcGetFileSizeReqMsg* msg) {
    if (!initialized_ || network_ == nullptr) {
        return 2;
    }
    if (msg == nullptr) {
        return 4;
    }
    // Tested separately so that a missing file is answered with 95 and a failing stat with 92.
    if (!PathExists(msg->file_path)) {
        ZV_LOG(ZV_LOG_ERROR, 95, "file is not exist, path: %s", msg->file_path);
        return SendAckHeader(ZV_RPC_PACKET_PUBLIC, ZV_RPC_OPCODE_GET_FILE_SIZE, 95);
    }
    struct stat st;
    if (stat(msg->file_path.c_str(), &st) != 0 || st.st_size < 0) {
        ZV_LOG(ZV_LOG_ERROR, 92, "errno: " + Errno() + ",failed to get the file size, path: %s", msg->file_path);
        return SendAckHeader(ZV_RPC_PACKET_PUBLIC, ZV_RPC_OPCODE_GET_FILE_SIZE, 92);
    }
    // 24 bytes of header and the 8-byte size. An empty file is a normal answer with size 0.
    char answer[32];
    memset(answer, 0, sizeof(answer));
    BuildPublicAckHeader(ZV_RPC_OPCODE_GET_FILE_SIZE, 8, answer);
    zv_wire::PutU64(answer + 24, static_cast<uint64_t>(st.st_size));
    int code = SendWhole(answer, sizeof(answer));
    if (code != 0) {
        ZV_LOG(ZV_LOG_ERROR, code, "errno: " + Errno() + ",failed to send len: %s, ptr; %s",
               static_cast<long long>(sizeof(answer)), ZvLogPiece(Address(answer)));
    }
    return code;
}
