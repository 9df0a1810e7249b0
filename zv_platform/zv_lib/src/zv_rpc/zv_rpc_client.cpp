/*
 * Connects out to a server and then carries out the file operations that the server asks for over
 * that connection. Init connects, Handshake announces the TLS flag, receive timeout and connection
 * uuid, and WaiAndHandleRequest loops: it reads a header and a body, and Dispatch decodes the body
 * and calls the matching handler, which sends the answer. Open files live in files_, keyed by the
 * uuid the peer chose, so open, read, write, seek and close requests work together through that
 * map. A failed operation is reported to the peer and the loop goes on; a failed send yields 81,
 * which ends it. Destroy closes whatever is still open.
 */
#include "zv_rpc/zv_rpc_client.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "zv_common/zv_file.h"
#include "zv_common/zv_log.h"
#include "zv_common/zv_log_text.h"
#include "zv_common/zv_util.h"
#include "zv_common/zv_wire.h"
#include "zv_rpc/zv_base_rpc_server.h"

namespace {

const char LOG_SOURCE[] = "src/zv_rpc/zv_rpc_client";
const mode_t kFileMode = 0644;
const mode_t kDirMode = 0755;
// Bodies and read answers grow in pieces of this size as bytes arrive.
const int kChunk = 1 << 20;

// Field widths and record sizes of the request bodies. An open request is 1024 + 44 bytes of text
// with a 4-byte mode at 1068, which makes 1072; a uuid record is 40 + 8 = 48; a set-time request
// is 1024 + 8 = 1032.
const int kPathField = 1024;
const int kOpenUuidField = 44;
const int kUuidField = 40;
const int kOpenLen = 1072;
const int kUuidRecordLen = 48;
const int kSetTimeLen = 1032;

// A NUL-terminated text inside [p, p + width): false when the field holds no NUL.
bool FieldText(const char* p, int width, std::string* out) {
    if (p == nullptr || width <= 0) {
        return false;  // an empty body has no field
    }
    const void* zero = memchr(p, 0, static_cast<size_t>(width));
    if (zero == nullptr) {
        return false;
    }
    // The text stops at the first NUL, and what follows it in the field is ignored.
    out->assign(p, static_cast<size_t>(static_cast<const char*>(zero) - p));
    return true;
}

// Answer header: opcode at 0, result at 4, body length at 8. Requests carry their opcode and
// length at the same offsets.
std::string AckHeader(int opcode, int result, int64_t body_length) {
    std::string header(ZV_RPC_CLIENT_HEADER_LEN, '\0');
    zv_wire::PutU32(&header[0], static_cast<uint32_t>(opcode));
    zv_wire::PutU32(&header[4], static_cast<uint32_t>(result));
    zv_wire::PutU64(&header[8], static_cast<uint64_t>(body_length));
    return header;
}

// Receives length bytes into body, growing it only as they arrive; 0 or the receive's code.
int ReceiveBody(ZvNetwork* network, int length, std::vector<char>* body) {
    body->clear();
    int received = 0;
    while (received < length) {
        // A length of 2,500,000 is received as 1,048,576, 1,048,576 and 402,848 bytes, so a large
        // announced length takes memory only as data really comes in.
        int piece = length - received < kChunk ? length - received : kChunk;
        body->resize(static_cast<size_t>(received) + static_cast<size_t>(piece));
        int rc = network->Recv(piece, body->data() + received);
        if (rc != 0) {
            return rc;
        }
        received += piece;
    }
    return 0;
}

}  // namespace

ZvRpcClient::ZvRpcClient() : initialized_(false) {}

// Up to three tries; the pause follows each failed one, the third included, before the caller
// hears of the failure.
bool ZvRpcClient::ConnectTo() {
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (network_.Connect() == 0) {
            return true;
        }
        ZvUtil::ZvMilliSleep(500);
    }
    return false;
}

// Returns 3 when already initialized, 1 when no connection could be made and 0 when connected. The
// members are stored only at the end, so a failed call leaves the object uninitialized and Init
// can be tried again.
int ZvRpcClient::Init(const RpcClientConnectParam& param, const std::string& status_path) {
    if (initialized_) {
        return 3;
    }
    if (network_.Init(param.server_address_1, param.port_1, ZvNetwork::ZV_SOCKET_PLAIN) != 0) {
        return 1;
    }
    bool connected = ConnectTo();
    if (!connected) {
        // network_ is used for both addresses in turn, so the first attempt is torn down before it
        // is set up for the second.
        network_.Destroy();
        if (network_.Init(param.server_address_2, param.port_2, ZvNetwork::ZV_SOCKET_PLAIN) != 0) {
            return 1;
        }
        connected = ConnectTo();
    }
    if (!connected) {
        network_.Destroy();
        return 1;
    }
    network_.SetRecvTimeout(param.receive_timeout);
    param_ = param;
    status_path_ = status_path;
    initialized_ = true;
    return 0;
}

// Returns 2 before Init, 1 when the exchange fails, and otherwise the result code the peer put at
// offset 4 of its answer, where 0 is the usual success value of this protocol's headers.
int ZvRpcClient::Handshake() {
    if (!initialized_) {
        return 2;
    }
    std::vector<char> packet(ZV_RPC_CLIENT_HANDSHAKE_LEN, 0);
    ZvRpcRequestHeader header;
    header.type = ZV_RPC_PACKET_PUBLIC;
    // The announced length covers only what follows the request header.
    header.body_len = ZV_RPC_CLIENT_HANDSHAKE_LEN - ZV_RPC_REQUEST_HEADER_LEN;
    header.Encode(packet.data());
    // One byte of flag at 16, with 17 to 19 left zero; the timeout follows at 20 and the uuid
    // field covers 24 to 63.
    packet[16] = static_cast<char>(param_.ssl_flag & 0xff);
    zv_wire::PutU32(packet.data() + 20, static_cast<uint32_t>(param_.receive_timeout));
    zv_wire::PutText(packet.data() + 24, kUuidField, param_.rpc_connection_uuid);
    if (network_.Send(packet.data(), ZV_RPC_CLIENT_HANDSHAKE_LEN) != 0) {
        return 1;
    }
    char answer[ZV_RPC_CLIENT_HEADER_LEN];
    if (network_.Recv(ZV_RPC_CLIENT_HEADER_LEN, answer) != 0) {
        return 1;
    }
    return static_cast<int32_t>(zv_wire::GetU32(answer + 4));
}

// Serves requests until the connection fails, so there is no return with 0: the result is 2 before
// Init, the TLS or receive error, the invalid-message code, or 81 after a failed send.
int ZvRpcClient::WaiAndHandleRequest() {
    if (!initialized_) {
        return 2;
    }
    // The socket was opened plain. TLS starts here, before the first request header is read, so
    // the headers and bodies that follow go through it.
    if (param_.ssl_flag == 1) {
        int rc = network_.ClientSslInit();
        if (rc != 0) {
            ZV_LOG_AS("WaiAndHandleRequest", ZV_LOG_ERROR, rc, "WaiAndHandleRequest: initialize ssl error");
            return rc;
        }
    }
    // One buffer serves all requests in turn; handlers get a pointer into it that holds only until
    // the next body is received.
    std::vector<char> body;
    for (;;) {
        char header[ZV_RPC_CLIENT_HEADER_LEN];
        int rc = network_.Recv(ZV_RPC_CLIENT_HEADER_LEN, header);
        if (rc != 0) {
            ZV_LOG_AS("WaiAndHandleRequest", ZV_LOG_ERROR, rc, "WaiAndHandleRequest: recv message header error");
            return rc;
        }
        int opcode = static_cast<int32_t>(zv_wire::GetU32(header));
        int length = static_cast<int32_t>(static_cast<uint32_t>(zv_wire::GetU64(header + 8)));
        if (length < 0) {
            // No way to find the next request in the stream: the connection ends.
            ZV_LOG_AS("WaiAndHandleRequest", ZV_LOG_ERROR, ZV_RPC_CLIENT_INVALID_MESSAGE,
                      "WaiAndHandleRequest: invalid body length");
            return ZV_RPC_CLIENT_INVALID_MESSAGE;
        }
        rc = ReceiveBody(&network_, length, &body);
        if (rc != 0) {
            ZV_LOG_AS("WaiAndHandleRequest", ZV_LOG_ERROR, rc, "WaiAndHandleRequest: recv message body error");
            return rc;
        }
        // With a length of 0 the pointer may be null; FieldText and the length checks in Dispatch
        // turn that into an invalid message.
        rc = Dispatch(opcode, body.data(), length);
        // Clearing or resizing a vector keeps its capacity, so only the swap with an empty one
        // gives the memory back. The cut-off is 4 MiB.
        if (body.capacity() > static_cast<size_t>(4 * kChunk)) {
            std::vector<char>().swap(body);  // keep no large body between requests
        }
        // A file error has already been answered and leaves the stream in step, so only a failed
        // send stops the loop.
        if (rc == 81) {
            return 81;
        }
    }
}

// Checks the body against the opcode's layout, decodes it into a message on the stack and runs the
// handler. Messages are gone once the handler returns, so handlers must not keep the pointer. A
// malformed body breaks out of the outer switch to the log and the invalid-message answer at the
// end; the connection goes on, since the whole body has been read.
int ZvRpcClient::Dispatch(int opcode, const char* body, int length) {
    // An unknown opcode gets no answer at all, not even an error header. The range also matters to
    // the default case below, which takes whatever opcode inside it has no case of its own.
    if (opcode < ZV_RPC_CLIENT_CREATE || opcode > ZV_RPC_CLIENT_CHECK_FILE_EXIST) {
        return 0;  // no handler: the body was read and is dropped
    }
    bool valid = false;
    switch (opcode) {
    case ZV_RPC_CLIENT_CREATE:
    case ZV_RPC_CLIENT_DELETE:
    case ZV_RPC_CLIENT_STAT:
    case ZV_RPC_CLIENT_MKDIR:
    case ZV_RPC_CLIENT_RMDIR:
    case ZV_RPC_CLIENT_CHECK_FILE_EXIST: {
        ZvRpcPathMessage m;
        // These requests are a bare path, so the whole body is the field and must hold a NUL.
        if (!(valid = FieldText(body, length, &m.path))) {
            break;
        }
        switch (opcode) {
        case ZV_RPC_CLIENT_CREATE:
            return RpcCreate(&m);
        case ZV_RPC_CLIENT_DELETE:
            return RpcDelete(&m);
        case ZV_RPC_CLIENT_STAT:
            return RpcStat(&m);
        case ZV_RPC_CLIENT_MKDIR:
            return RpcMkdir(&m);
        case ZV_RPC_CLIENT_RMDIR:
            return RpcRmdir(&m);
        default:
            return RpcCheckFileExist(&m);
        }
    }
    case ZV_RPC_CLIENT_CLOSE:
    case ZV_RPC_CLIENT_FTELL: {
        ZvRpcFileUuidMessage m;
        if (!(valid = FieldText(body, length, &m.file_uuid))) {
            break;
        }
        return opcode == ZV_RPC_CLIENT_CLOSE ? RpcClose(&m) : RpcFtell(&m);
    }
    case ZV_RPC_CLIENT_OPEN: {
        ZvRpcOpenMessage m;
        // The length test comes first, so the reads at the fixed offsets stay inside the body.
        if (!(valid = length >= kOpenLen && FieldText(body, kPathField, &m.path) &&
                      FieldText(body + kPathField, kOpenUuidField, &m.file_uuid))) {
            break;
        }
        m.mode = static_cast<int32_t>(zv_wire::GetU32(body + 1068));
        return RpcOpen(&m);
    }
    case ZV_RPC_CLIENT_READ:
    case ZV_RPC_CLIENT_WRITE: {
        ZvRpcReadMessage m;
        if (!(valid = length >= kUuidRecordLen && FieldText(body, kUuidField, &m.file_uuid))) {
            break;
        }
        m.length = static_cast<int32_t>(static_cast<uint32_t>(zv_wire::GetU64(body + 40)));
        if (opcode == ZV_RPC_CLIENT_READ) {
            return RpcRead(&m);
        }
        // The data must all be in the body.
        if (!(valid = m.length <= length - kUuidRecordLen)) {
            break;
        }
        // The data starts right behind the 48-byte record: a body of 148 bytes can carry at most
        // 100. A zero or negative length gets past the check above and is refused by RpcWrite with
        // 88.
        return RpcWrite(&m, body + kUuidRecordLen);
    }
    case ZV_RPC_CLIENT_LSEEK: {
        ZvRpcLseekMessage m;
        if (!(valid = length >= kUuidRecordLen && FieldText(body, kUuidField, &m.file_uuid))) {
            break;
        }
        // Kept signed, so that RpcLseek can recognise a negative offset.
        m.offset = static_cast<int64_t>(zv_wire::GetU64(body + 40));
        return RpcLseek(&m);
    }
    // The opcode left over in the range: set file time, with the path in the first 1024 bytes and
    // the time in the next 8.
    default: {
        ZvRpcSetFileTimeMessage m;
        if (!(valid = length >= kSetTimeLen && FieldText(body, kPathField, &m.path))) {
            break;
        }
        m.time = static_cast<int64_t>(zv_wire::GetU64(body + 1024));
        return RpcSetFileTime(&m);
    }
    }
    ZV_LOG_AS("WaiAndHandleRequest", ZV_LOG_ERROR, ZV_RPC_CLIENT_INVALID_MESSAGE,
              "WaiAndHandleRequest: invalid message, opcode: %s", opcode);
    return SendAckHeader(opcode, ZV_RPC_CLIENT_INVALID_MESSAGE);
}

// The map owns the descriptors, so files the peer never closed are closed here. Afterwards Init
// may be called again.
int ZvRpcClient::Destroy() {
    if (!initialized_) {
        return 2;
    }
    for (auto& entry : files_) {
        ZvFile::CloseFile(entry.second, true);
    }
    files_.clear();
    network_.Destroy();
    initialized_ = false;
    return 0;
}

// Returns whether the answer went out, not the result it carries: 0 when sent, 81 when not. A
// handler can therefore return this call directly without ending the loop over a mere file error.
int ZvRpcClient::SendAckHeader(int opcode, int result) {
    std::string header = AckHeader(opcode, result, 0);
    return network_.Send(header.data(), ZV_RPC_CLIENT_HEADER_LEN) == 0 ? 0 : 81;
}

// Header and body are joined and leave in a single send; the body length in the header is taken
// from the body itself.
int ZvRpcClient::SendAnswer(int opcode, const std::string& body, const char* function) {
    std::string answer = AckHeader(opcode, 0, static_cast<int64_t>(body.size())) + body;
    int rc = network_.Send(answer.data(), static_cast<int>(answer.size()));
    if (rc != 0) {
        ZV_LOG_AS(function, ZV_LOG_ERROR, rc, ZvLogPiece(std::string(function) + ": send ack message error"));
        return 81;
    }
    return 0;
}

// On a miss fd keeps the value the caller gave it.
bool ZvRpcClient::FindFile(const std::string& file_uuid, int* fd) const {
    auto it = files_.find(file_uuid);
    if (it == files_.end()) {
        return false;
    }
    *fd = it->second;
    return true;
}

int ZvRpcClient::RpcCreate(const ZvRpcCreateMessage* m) {
    // FileExist gives 0 when the path exists. Testing first lets the peer tell an existing file
    // (79) from a failed creation (87).
    if (ZvFile::FileExist(m->path) == 0) {
        ZV_LOG_AS("RpcCreate", ZV_LOG_ERROR, 79, "RpcCreate: file already exist");
        return SendAckHeader(ZV_RPC_CLIENT_CREATE, 79);
    }
    if (ZvFile::CreatFile(m->path, kFileMode) != 0) {
        ZV_LOG_AS("RpcCreate", ZV_LOG_ERROR, 87, "RpcCreate: create file error");
        return SendAckHeader(ZV_RPC_CLIENT_CREATE, 87);
    }
    return SendAckHeader(ZV_RPC_CLIENT_CREATE, 0);
}

int ZvRpcClient::RpcDelete(const ZvRpcDeleteMessage* m) {
    // A missing file is answered with 78 and a failed removal with 93.
    if (ZvFile::FileExist(m->path) != 0) {
        ZV_LOG_AS("RpcDelete", ZV_LOG_ERROR, 78, "RpcDelete: file not exist");
        return SendAckHeader(ZV_RPC_CLIENT_DELETE, 78);
    }
    if (ZvFile::DelFile(m->path) != 0) {
        ZV_LOG_AS("RpcDelete", ZV_LOG_ERROR, 93, "RpcDelete: delete file error");
        return SendAckHeader(ZV_RPC_CLIENT_DELETE, 93);
    }
    return SendAckHeader(ZV_RPC_CLIENT_DELETE, 0);
}

int ZvRpcClient::RpcStat(const ZvRpcStatMessage* m) {
    if (ZvFile::FileExist(m->path) != 0) {
        return SendAckHeader(ZV_RPC_CLIENT_STAT, 78);
    }
    ZvFile::FsStat st;
    int rc = ZvFile::FileStat(m->path, &st);
    if (rc != 0) {
        ZV_LOG_AS("RpcStat", ZV_LOG_ERROR, rc, "RpcStat: get file stat error");
        // Here the helper's own code goes to the peer, unlike the fixed codes of most other
        // handlers.
        return SendAckHeader(ZV_RPC_CLIENT_STAT, rc);
    }
    // Layout of the 40 bytes: size at 0, kind at 16, change time at 24, modify time at 32. Bytes 8
    // to 15 and 20 to 23 stay zero.
    std::string body(40, '\0');
    zv_wire::PutU64(&body[0], static_cast<uint64_t>(st.size));
    zv_wire::PutU32(&body[16], static_cast<uint32_t>(st.kind));
    zv_wire::PutU64(&body[24], static_cast<uint64_t>(st.change_time));
    zv_wire::PutU64(&body[32], static_cast<uint64_t>(st.modify_time));
    return SendAnswer(ZV_RPC_CLIENT_STAT, body, "RpcStat");
}

// Opens the path and files the descriptor under the peer's uuid. The descriptor number is never
// sent; later requests name the file by uuid alone.
int ZvRpcClient::RpcOpen(const ZvRpcOpenMessage* m) {
    int fd = ZvFile::OpenFile(m->path, m->mode, kFileMode);
    if (fd <= 0) {
        ZV_LOG_AS("RpcOpen", ZV_LOG_ERROR, 86, "RpcOpen: open file error, pathname:%s", m->path);
        return SendAckHeader(ZV_RPC_CLIENT_OPEN, 86);
    }
    // A uuid already open keeps its first descriptor; the new one is not leaked.
    if (!files_.emplace(m->file_uuid, fd).second) {
        ZvFile::CloseFile(fd, false);
    }
    return SendAckHeader(ZV_RPC_CLIENT_OPEN, 0);
}

// An unknown uuid is answered with 80. Otherwise the entry goes together with the descriptor, so a
// later request cannot reach a closed descriptor and the uuid can be opened again.
int ZvRpcClient::RpcClose(const ZvRpcCloseMessage* m) {
    int fd = -1;
    if (!FindFile(m->file_uuid, &fd)) {
        ZV_LOG_BARE(ZV_LOG_DEBUG, 0, "RpcClose: not found the file uuid:%s", m->file_uuid);
        return SendAckHeader(ZV_RPC_CLIENT_CLOSE, 80);
    }
    ZvFile::CloseFile(fd, true);
    files_.erase(m->file_uuid);
    return SendAckHeader(ZV_RPC_CLIENT_CLOSE, 0);
}

// Reads from the file's current position and succeeds only when the full length was read; a file
// that ends earlier is answered with 89 and no data.
int ZvRpcClient::RpcRead(const ZvRpcReadMessage* m) {
    int fd = -1;
    if (!FindFile(m->file_uuid, &fd)) {
        ZV_LOG_AS("RpcRead", ZV_LOG_ERROR, 80, "RpcRead: not found the file uuid:%s", m->file_uuid);
        return SendAckHeader(ZV_RPC_CLIENT_READ, 80);
    }
    // The answer grows with the bytes read, so a length the file cannot fill takes no memory.
    std::string answer = AckHeader(ZV_RPC_CLIENT_READ, 0, m->length);
    int got = m->length > 0 ? 0 : -1;
    while (got >= 0 && got < m->length) {
        // A length of 1,500,000 is read as 1,048,576 and then 451,424 bytes. If the file has only
        // 1,200,000, the second read gives 151,424, the loop stops, and the total does not match.
        int piece = m->length - got < kChunk ? m->length - got : kChunk;
        size_t at = answer.size();
        answer.resize(at + static_cast<size_t>(piece));
        int n = ZvFile::Read(fd, &answer[at], piece);
        if (n < 0) {
            got = -1;
            break;
        }
        got += n;
        // A short piece counts as the end of the file.
        if (n < piece) {
            break;
        }
    }
    if (got != m->length) {
        ZV_LOG_AS("RpcRead", ZV_LOG_ERROR, 89, "RpcRead: read error, errno:%s", got);
        // The partly filled answer, whose header already says success, is dropped and a fresh
        // error header goes out in its place.
        return SendAckHeader(ZV_RPC_CLIENT_READ, 89);
    }
    // Data sits directly behind the header in the same buffer, so the whole answer leaves with one
    // send and no second copy.
    int rc = network_.Send(answer.data(), static_cast<int>(answer.size()));
    if (rc != 0) {
        ZV_LOG_AS("RpcRead", ZV_LOG_ERROR, rc, "RpcRead: send ack and data error");
        return 81;
    }
    return 0;
}

// The data points into the receive buffer of the request loop and is written at the file's current
// position.
int ZvRpcClient::RpcWrite(const ZvRpcWriteMessage* m, const char* data) {
    int fd = -1;
    if (!FindFile(m->file_uuid, &fd)) {
        ZV_LOG_AS("RpcWrite", ZV_LOG_ERROR, 80, "RpcWrite: file handle not found, file_uuid:%s", m->file_uuid);
        return SendAckHeader(ZV_RPC_CLIENT_WRITE, 80);
    }
    // A partial write is answered with 88 as well, although some bytes may already be in the file
    // and the position may have moved.
    if (m->length <= 0 || ZvFile::Write(fd, data, m->length) != m->length) {
        ZV_LOG_AS("RpcWrite", ZV_LOG_ERROR, 88, "RpcWrite: write data to file error%s", m->file_uuid);
        return SendAckHeader(ZV_RPC_CLIENT_WRITE, 88);
    }
    return SendAckHeader(ZV_RPC_CLIENT_WRITE, 0);
}

// The position goes back as an 8-byte body behind a header with result 0; an unknown uuid gets a
// bare header with 80.
int ZvRpcClient::RpcFtell(const ZvRpcFtellMessage* m) {
    int fd = -1;
    if (!FindFile(m->file_uuid, &fd)) {
        ZV_LOG_AS("RpcFtell", ZV_LOG_ERROR, 80, "RpcFtell: not found the file uuid error, file_uuid:%s", m->file_uuid);
        return SendAckHeader(ZV_RPC_CLIENT_FTELL, 80);
    }
    std::string body(8, '\0');
    zv_wire::PutU64(&body[0], static_cast<uint64_t>(static_cast<int64_t>(ZvFile::Ltell64(fd))));
    return SendAnswer(ZV_RPC_CLIENT_FTELL, body, "RpcFtell");
}

int ZvRpcClient::RpcLseek(const ZvRpcLseekMessage* m) {
    int fd = -1;
    if (!FindFile(m->file_uuid, &fd)) {
        ZV_LOG_AS("RpcLseek", ZV_LOG_ERROR, 80, "RpcLseek: not found the file uuid error, file_uuid:%s", m->file_uuid);
        return SendAckHeader(ZV_RPC_CLIENT_LSEEK, 80);
    }
    // The sign is tested before the cast, because -1 as an unsigned value would be an enormous
    // position.
    if (m->offset < 0 || !ZvFile::Lseek64(fd, static_cast<unsigned long>(m->offset))) {
        ZV_LOG_AS("RpcLseek", ZV_LOG_ERROR, 90, "RpcLseek: seek file error, file_uuid:%s", m->file_uuid);
        return SendAckHeader(ZV_RPC_CLIENT_LSEEK, 90);
    }
    return SendAckHeader(ZV_RPC_CLIENT_LSEEK, 0);
}

// Same pattern as RpcCreate, codes included: 79 for a path that exists already, 87 for a failed
// creation.
int ZvRpcClient::RpcMkdir(const ZvRpcMkdirMessage* m) {
    if (ZvFile::FileExist(m->path) == 0) {
        ZV_LOG_AS("RpcMkdir", ZV_LOG_ERROR, 79, "RpcMkdir: file already exist");
        return SendAckHeader(ZV_RPC_CLIENT_MKDIR, 79);
    }
    if (ZvFile::CreateDir(m->path, kDirMode) != 0) {
        ZV_LOG_AS("RpcMkdir", ZV_LOG_ERROR, 87, "RpcMkdir: create direcotry error");
        return SendAckHeader(ZV_RPC_CLIENT_MKDIR, 87);
    }
    return SendAckHeader(ZV_RPC_CLIENT_MKDIR, 0);
}

// Same codes as RpcDelete: 78 for a missing path, 93 for a failed removal.
int ZvRpcClient::RpcRmdir(const ZvRpcRmdirMessage* m) {
    if (ZvFile::FileExist(m->path) != 0) {
        ZV_LOG_AS("RpcRmdir", ZV_LOG_ERROR, 78, "RpcRmdir: file not exist");
        return SendAckHeader(ZV_RPC_CLIENT_RMDIR, 78);
    }
    if (ZvFile::DeleteDir(m->path) != 0) {
        ZV_LOG_AS("RpcRmdir", ZV_LOG_ERROR, 93, "RpcRmdir: delete directory error, path:%s", m->path);
        return SendAckHeader(ZV_RPC_CLIENT_RMDIR, 93);
    }
    return SendAckHeader(ZV_RPC_CLIENT_RMDIR, 0);
}

int ZvRpcClient::RpcSetFileTime(const ZvRpcSetFileTimeMessage* m) {
    if (ZvFile::FileExist(m->path) != 0) {
        ZV_LOG_AS("RpcSetFileTime", ZV_LOG_ERROR, 78, "RpcSetFileTime: file not exist");
        return SendAckHeader(ZV_RPC_CLIENT_SET_FILE_TIME, 78);
    }
    // This helper reports success as true, whereas FileExist and the create and delete helpers
    // report it as 0.
    if (!ZvFile::SetFileCreateTime(m->path, static_cast<long>(m->time))) {
        ZV_LOG_AS("RpcSetFileTime", ZV_LOG_ERROR, 92, "RpcSetFileTime: set file create time error");
        return SendAckHeader(ZV_RPC_CLIENT_SET_FILE_TIME, 92);
    }
    return SendAckHeader(ZV_RPC_CLIENT_SET_FILE_TIME, 0);
}

// A missing file is no error here: the header carries result 0, and the one body byte is 1 when
// the path exists and 0 when it does not.
int ZvRpcClient::RpcCheckFileExist(const ZvRpcCheckFileExistMessage* m) {
    std::string body(1, ZvFile::FileExist(m->path) == 0 ? '\1' : '\0');
    return SendAnswer(ZV_RPC_CLIENT_CHECK_FILE_EXIST, body, "RpcCheckFileExist");
}
