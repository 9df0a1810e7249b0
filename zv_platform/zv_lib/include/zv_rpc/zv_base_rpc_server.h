#ifndef ZV_RPC_ZV_BASE_RPC_SERVER_H
#define ZV_RPC_ZV_BASE_RPC_SERVER_H

#include <cstdint>
#include <list>
#include <map>
#include <string>

#include "zv_common/zv_network.h"
#include "zv_common/zv_wire.h"

// Wire records of the RPC protocol. Every field is little-endian; records are encoded and
// decoded field by field at fixed offsets, never copied as structs.

enum ZvRpcPacketType { ZV_RPC_PACKET_PUBLIC = 1, ZV_RPC_PACKET_PRIVATE = 2 };

enum ZvRpcPublicOpcode {
    ZV_RPC_OPCODE_HANDSHAKE_FAILED = 1,
    ZV_RPC_OPCODE_HANDSHAKE_ACK = 3,
    ZV_RPC_OPCODE_NOOP = 4,
    ZV_RPC_OPCODE_UPDATE_TIMEOUT = 5,
    ZV_RPC_OPCODE_GET_FILE_MD5 = 6,
    ZV_RPC_OPCODE_OPEN_FILE = 7,
    ZV_RPC_OPCODE_PWRITE_FILE = 8,
    ZV_RPC_OPCODE_PREAD_FILE = 9,
    ZV_RPC_OPCODE_CLOSE_FILE = 10,
    ZV_RPC_OPCODE_GET_FILE_SIZE = 11
};

const int ZV_RPC_HANDSHAKE_LEN = 24;
const int ZV_RPC_REQUEST_HEADER_LEN = 16;
const int ZV_RPC_ACK_HEADER_LEN = 24;
const uint64_t ZV_RPC_MAX_BODY_LEN = 2147483647ULL;
const int ZV_RPC_DEFAULT_TIMEOUT = 300;


// 16 bytes in front of every request.
struct ZvRpcRequestHeader {
    uint16_t type = 0;
    uint16_t reserved = 0;
    uint32_t opcode = 0;
    uint64_t body_len = 0;

    void Decode(const char* p) {
        type = zv_wire::GetU16(p);
        reserved = zv_wire::GetU16(p + 2);
        opcode = zv_wire::GetU32(p + 4);
        body_len = zv_wire::GetU64(p + 8);
    }
    void Encode(char* p) const {
        zv_wire::PutU16(p, type);
        zv_wire::PutU16(p + 2, reserved);
        zv_wire::PutU32(p + 4, opcode);
        zv_wire::PutU64(p + 8, body_len);
    }
};

// 24 bytes in front of every answer.
struct ZvRpcAckHeader {
    int32_t type = 0;
    int32_t opcode = 0;
    int32_t reserved = 0;
    int32_t result = 0;
    uint64_t body_len = 0;

    void Encode(char* p) const {
        zv_wire::PutU32(p, static_cast<uint32_t>(type));
        zv_wire::PutU32(p + 4, static_cast<uint32_t>(opcode));
        zv_wire::PutU32(p + 8, static_cast<uint32_t>(reserved));
        zv_wire::PutU32(p + 12, static_cast<uint32_t>(result));
        zv_wire::PutU64(p + 16, body_len);
    }
    void Decode(const char* p) {
        type = static_cast<int32_t>(zv_wire::GetU32(p));
        opcode = static_cast<int32_t>(zv_wire::GetU32(p + 4));
        reserved = static_cast<int32_t>(zv_wire::GetU32(p + 8));
        result = static_cast<int32_t>(zv_wire::GetU32(p + 12));
        body_len = zv_wire::GetU64(p + 16);
    }
};

// The peer's first 24 bytes: a request header (not examined), the TLS flag at 16, a second
// flag at 17, the time-out in seconds at 20.
struct ZvRpcHandshakePacket {
    ZvRpcRequestHeader header;
    uint8_t ssl_flag = 0;
    uint8_t second_flag = 0;
    int32_t timeout = 0;

    void Decode(const char* p) {
        header.Decode(p);
        ssl_flag = static_cast<uint8_t>(p[16]);
        second_flag = static_cast<uint8_t>(p[17]);
        timeout = static_cast<int32_t>(zv_wire::GetU32(p + 20));
    }
};

// Public request bodies, decoded by the dispatcher after their sizes and texts were checked.
struct ZvPublicRpcUpdateTimeoutReqMsg {
    int32_t timeout = 0;
};

struct ZvPublicRpcGetFileMd5ReqMsg {
    std::string file_path;
};

struct ZvPublicRpcOpenFileReqMsg {
    static const int kPathFieldLen = 1024;
    static const int kUuidFieldLen = 44;
    static const int kMinLen = 1072;
    std::string file_path;
    std::string file_uuid;
    int32_t open_mode = 0;
};

struct ZvPublicRpcPwriteReqMsg {
    static const int kUuidFieldLen = 40;
    static const int kMinLen = 56;
    std::string file_uuid;
    int64_t offset = 0;
    int64_t length = 0;
    const char* data = nullptr;  // inside the request body; valid during the call only
};

struct ZvPublicRpcPreadReqMsg {
    static const int kUuidFieldLen = 40;
    static const int kMinLen = 56;
    std::string file_uuid;
    int64_t offset = 0;
    int64_t length = 0;
};

struct ZvPublicRpcCloseFileReqMsg {
    std::string file_uuid;
};

struct ZvPublicRpcGetFileSizeReqMsg {
    std::string file_path;
};

struct ZvCommonRpcConnParam {
    std::string text;
    int32_t number = 0;
    int32_t ssl_flag = 0;
    int32_t second_flag = 0;
    int32_t timeout = 0;
    int32_t number_1800 = 1800;
    std::string certificate_path;
    std::string private_key_path;
    std::list<std::string> texts;
    int32_t number_one = 1;
};

// The server side of the RPC protocol, embedded in each connection's work thread. A derived
// server implements HandleRpcPrivatePacket and overrides Destroy (releasing its own state,
// then calling this Destroy). Not deleted through a base pointer: no virtual destructor.
//
// Contract of HandleRpcPrivatePacket(opcode, body, length): called once per type-2 request on
// the connection's thread; body is null when length is 0 and belongs to the loop (valid only
// during the call); the handler checks the body's size itself and sends its own answer
// (SendAckHeader(2, opcode, result) or one buffer with a type-2 ZvRpcAckHeader and the body,
// through SendWhole). Returning 81, or any failed send, ends the loop; any other value lets it
// read the next request.
class ZvBaseRpcServer {
public:
    ZvBaseRpcServer();
    ~ZvBaseRpcServer();
    ZvBaseRpcServer(const ZvBaseRpcServer&) = delete;
    ZvBaseRpcServer& operator=(const ZvBaseRpcServer&) = delete;

    virtual int Init(ZvNetwork* network);
    virtual void Destroy();
    virtual int RpcServerHandshake();
    virtual int WaitAndHandleRequest();
    virtual int BuildAckHeader(int opcode, unsigned int length, char* buffer);
    virtual int BuildAndSendAckMsg(int opcode, const std::string& text);
    virtual int BuildAndSendAckHeader(int opcode, int result);
    virtual int BuildPublicAckHeader(int opcode, unsigned int length, char* buffer);
    virtual int BuildFullAckHeader(int type, int opcode, unsigned int length, char* buffer);
    virtual int SendAckHeader(int type, int opcode, int result);
    virtual int HandleRpcPublicPacket(int opcode, const char* body, int length);
    virtual int HandleRpcPrivatePacket(int opcode, const char* body, int length) = 0;
    virtual int HandleUpdateTimeoutPacket(const ZvPublicRpcUpdateTimeoutReqMsg* msg);
    virtual int HandleRpcGetFileMd5(const ZvPublicRpcGetFileMd5ReqMsg* msg);
    virtual int HandleRpcOpenFile(const ZvPublicRpcOpenFileReqMsg* msg);
    virtual int HandleRpcCloseFile(const ZvPublicRpcCloseFileReqMsg* msg);
    virtual int HandleRpcPreadFile(const ZvPublicRpcPreadReqMsg* msg);
    virtual int HandleRpcPwriteFile(const ZvPublicRpcPwriteReqMsg* msg);
    virtual int HandleRpcGetFileSize(const ZvPublicRpcGetFileSizeReqMsg* msg);

    int SetSslKey(const std::string& private_key_path, const std::string& certificate_path);
    // The key pair a handshake that asks for TLS takes through SetSslKey: missing files are
    // logged and end only such a handshake.
    void SetSslKeyOnDemand(const std::string& private_key_path, const std::string& certificate_path);
    int CheckAndGetFileHandleInMap(const std::string& file_uuid, int* fd);

    // The most body bytes a request takes: the request loop holds no more of a body than that,
    // reads the rest in small pieces and drops it, and hands the handler the bytes it held. The
    // public requests' bounds are the base's; a private request's is PrivateBodyLimit's.
    uint64_t BodyLimit(int type, int opcode);
    // The protocol's bound unless a derived server declares less.
    virtual uint64_t PrivateBodyLimit(int opcode);

    const ZvCommonRpcConnParam& GetConnParam() const { return conn_param_; }
    size_t OpenFileCount() const { return file_map_.size(); }

protected:
    // Sends a buffer of any size through the connection in pieces the socket layer accepts.
    // A failure is kept: every later send refuses (81) and the request loop ends after the
    // handler, so nothing is ever written into a half-sent answer.
    int SendWhole(const char* data, uint64_t length);
    // Sends length zero bytes out of one block shared by every connection.
    int SendZeros(uint64_t length);
    // Reads length bytes of a body and keeps none of them.
    int DropBody(uint64_t length);

    ZvCommonRpcConnParam conn_param_;
    ZvNetwork* network_;
    bool initialized_;
    std::string peer_ip_;
    std::map<std::string, int> file_map_;
    bool send_failed_;
    std::string demand_key_path_;
    std::string demand_certificate_path_;
};

#endif
