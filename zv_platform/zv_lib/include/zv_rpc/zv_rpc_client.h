#ifndef ZV_RPC_ZV_RPC_CLIENT_H
#define ZV_RPC_ZV_RPC_CLIENT_H

#include <cstdint>
#include <map>
#include <string>

#include "zv_common/zv_network.h"

// Where and how the reverse file-service connection goes.
struct RpcClientConnectParam {
    int32_t ssl_flag = 2;  // 1: TLS once the request loop starts
    int32_t flag = 2;      // carried, not used
    int32_t receive_timeout = 0;
    std::string task_uuid;
    std::string rpc_connection_uuid;
    std::string server_address_1;
    std::string server_address_2;
    int32_t port_1 = 0;
    int32_t port_2 = 0;
};

enum ZvRpcClientOpcode {
    ZV_RPC_CLIENT_CREATE = 2,
    ZV_RPC_CLIENT_DELETE = 3,
    ZV_RPC_CLIENT_STAT = 4,
    ZV_RPC_CLIENT_OPEN = 5,
    ZV_RPC_CLIENT_CLOSE = 6,
    ZV_RPC_CLIENT_READ = 7,
    ZV_RPC_CLIENT_WRITE = 8,
    ZV_RPC_CLIENT_FTELL = 9,
    ZV_RPC_CLIENT_LSEEK = 10,
    ZV_RPC_CLIENT_MKDIR = 11,
    ZV_RPC_CLIENT_RMDIR = 12,
    ZV_RPC_CLIENT_SET_FILE_TIME = 13,
    ZV_RPC_CLIENT_CHECK_FILE_EXIST = 14
};

const int ZV_RPC_CLIENT_HEADER_LEN = 16;
const int ZV_RPC_CLIENT_HANDSHAKE_LEN = 64;
const int ZV_RPC_CLIENT_INVALID_MESSAGE = 82;

// Request bodies, decoded after their sizes and texts were checked against the body.
struct ZvRpcPathMessage {
    std::string path;
};
typedef ZvRpcPathMessage ZvRpcCreateMessage;
typedef ZvRpcPathMessage ZvRpcDeleteMessage;
typedef ZvRpcPathMessage ZvRpcStatMessage;
typedef ZvRpcPathMessage ZvRpcMkdirMessage;
typedef ZvRpcPathMessage ZvRpcRmdirMessage;
typedef ZvRpcPathMessage ZvRpcCheckFileExistMessage;

struct ZvRpcFileUuidMessage {
    std::string file_uuid;
};
typedef ZvRpcFileUuidMessage ZvRpcCloseMessage;
typedef ZvRpcFileUuidMessage ZvRpcFtellMessage;

// 1072 bytes: path[1024], file uuid[44] at 1024, open mode at 1068.
struct ZvRpcOpenMessage {
    std::string path;
    std::string file_uuid;
    int32_t mode = 0;
};

// 48 bytes: file uuid[40], length at 40; a write's data follows at 48.
struct ZvRpcReadMessage {
    std::string file_uuid;
    int32_t length = 0;
};
typedef ZvRpcReadMessage ZvRpcWriteMessage;

// 48 bytes: file uuid[40], offset from the file's start at 40.
struct ZvRpcLseekMessage {
    std::string file_uuid;
    int64_t offset = 0;
};

// 1032 bytes: path[1024], time at 1024.
struct ZvRpcSetFileTimeMessage {
    std::string path;
    int64_t time = 0;
};

// Serves the local file system to a backup server over a connection this host opens: connect
// out, 64-byte handshake, optional TLS, then one request after the other until the connection
// fails. The paths are the server's to name. Files it creates get 0644, directories 0755.
// Calling order: Init, Handshake, WaiAndHandleRequest, Destroy; one thread, no lock.
class ZvRpcClient {
public:
    ZvRpcClient();
    ~ZvRpcClient() {}
    ZvRpcClient(const ZvRpcClient&) = delete;
    ZvRpcClient& operator=(const ZvRpcClient&) = delete;

    // Three tries per address, 500 ms apart, first address then the second: 0, 1, or 3 when
    // already initialised. A failed Init leaves no socket open.
    int Init(const RpcClientConnectParam& param, const std::string& status_path);
    // 0 when the server accepted; its result code when it refused; 1 when sending or receiving failed.
    int Handshake();
    // Returns only when the connection is to end, with the reason's code.
    int WaiAndHandleRequest();
    // Closes every file still open and the socket: 0, or 2 when not initialised.
    int Destroy();
    // 0 when sent, 81 when not.
    int SendAckHeader(int opcode, int result);

    int RpcCreate(const ZvRpcCreateMessage* message);
    int RpcDelete(const ZvRpcDeleteMessage* message);
    int RpcStat(const ZvRpcStatMessage* message);
    int RpcOpen(const ZvRpcOpenMessage* message);
    int RpcClose(const ZvRpcCloseMessage* message);
    int RpcRead(const ZvRpcReadMessage* message);
    int RpcWrite(const ZvRpcWriteMessage* message, const char* data);
    int RpcFtell(const ZvRpcFtellMessage* message);
    int RpcLseek(const ZvRpcLseekMessage* message);
    int RpcMkdir(const ZvRpcMkdirMessage* message);
    int RpcRmdir(const ZvRpcRmdirMessage* message);
    int RpcSetFileTime(const ZvRpcSetFileTimeMessage* message);
    int RpcCheckFileExist(const ZvRpcCheckFileExistMessage* message);

    const std::string& GetStatusPath() const { return status_path_; }
    const RpcClientConnectParam& GetParam() const { return param_; }
    size_t OpenFileCount() const { return files_.size(); }

private:
    // Three tries at the address the socket was set up for.
    bool ConnectTo();
    // Decodes and serves one request body; 82 answered for a body its record does not fit.
    int Dispatch(int opcode, const char* body, int length);
    int SendAnswer(int opcode, const std::string& body, const char* function);
    bool FindFile(const std::string& file_uuid, int* fd) const;

    RpcClientConnectParam param_;
    ZvNetwork network_;
    std::map<std::string, int> files_;
    bool initialized_;
    std::string status_path_;
};

#endif
