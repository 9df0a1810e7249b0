// The client side of the framework's messaging, on a private host (fuzz_host.h). An even first
// byte: a byte stream for the framed-packet connection, written in pieces of a size the second
// byte picks, each followed by the connection's read step, so frames are reassembled however
// the stream cuts them. An odd first byte: requests for the reverse file-service client, which
// connects to a loopback listener of the target and serves what arrives; the paths they name
// are mapped onto a few names in a folder of the scratch space.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "fuzz_host.h"
#include "zv_netframwork/zv_client_connection.h"
#include "zv_netframwork/zv_conn_manager.h"
#include "zv_rpc/zv_rpc_client.h"

namespace {

ZvConnManager* g_manager = nullptr;
int g_listener = -1;
int g_port = 0;
std::string g_files;

const char* const kNames[] = {"f0", "f1", "f2", "d0", "d1", "d0/f0", "d1/d2", "d1/d2/f3"};

void Frames(const uint8_t* data, size_t size) {
    if (size < 1) {
        return;
    }
    const size_t piece = 1 + static_cast<size_t>(data[0]) * 13;
    data += 1;
    size -= 1;
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv) != 0) {
        return;
    }
    ZvClientConnection* connection = new ZvClientConnection();
    if (connection->Init(sv[0], g_manager) != 0) {
        abort();
    }
    struct epoll_event event = {};
    event.events = EPOLLIN;
    size_t sent = 0;
    int result = 29;
    while (sent < size && (result == 29 || result == 0)) {
        size_t n = size - sent < piece ? size - sent : piece;
        ssize_t w = send(sv[1], data + sent, n, MSG_NOSIGNAL);
        if (w <= 0) {
            break;
        }
        sent += static_cast<size_t>(w);
        result = connection->OnIn(&event);
        // Whatever the connection queued goes out, and the far end drops it.
        while (connection->OnOut(&event) == 0) {
        }
        char sink[65536];
        while (recv(sv[1], sink, sizeof(sink), MSG_DONTWAIT) > 0) {
        }
    }
    close(sv[1]);
    connection->OnIn(&event);
    connection->Destroy();
    delete connection;
}

uint32_t U32(const uint8_t* p) {
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}

void PutU32(std::string* s, uint32_t v) { s->append(reinterpret_cast<const char*>(&v), 4); }
void PutU64(std::string* s, uint64_t v) { s->append(reinterpret_cast<const char*>(&v), 8); }

// Requests: opcode, body length (at most what is left), body; a path field becomes a name of
// the scratch folder.
std::string Requests(const uint8_t* data, size_t size) {
    std::string stream;
    // The handshake's answer: accepted.
    PutU32(&stream, 1);
    PutU32(&stream, 0);
    PutU64(&stream, 0);
    while (size >= 8) {
        const uint32_t opcode = U32(data) % 16;
        uint32_t length = U32(data + 4);
        data += 8;
        size -= 8;
        if (length > size) {
            length = static_cast<uint32_t>(size);
        }
        std::string body(reinterpret_cast<const char*>(data), length);
        data += length;
        size -= length;
        const bool path_first = opcode == ZV_RPC_CLIENT_CREATE || opcode == ZV_RPC_CLIENT_DELETE ||
                                opcode == ZV_RPC_CLIENT_STAT || opcode == ZV_RPC_CLIENT_OPEN ||
                                opcode == ZV_RPC_CLIENT_MKDIR || opcode == ZV_RPC_CLIENT_RMDIR ||
                                opcode == ZV_RPC_CLIENT_SET_FILE_TIME || opcode == ZV_RPC_CLIENT_CHECK_FILE_EXIST;
        if (path_first && !body.empty()) {
            const std::string tail = body.size() > 1024 ? body.substr(1024) : std::string();
            body = g_files + "/" + kNames[static_cast<unsigned char>(body[0]) % (sizeof(kNames) / sizeof(kNames[0]))];
            body.resize(1024, '\0');
            body += tail;
        }
        PutU32(&stream, opcode);
        PutU32(&stream, 0);
        PutU64(&stream, body.size());
        stream += body;
    }
    return stream;
}

// Accepts the client's connection, reads its handshake, sends the stream, then reads and drops
// answers until the client closes.
void Serve(const std::string& stream) {
    struct pollfd p = {g_listener, POLLIN, 0};
    if (poll(&p, 1, 5000) <= 0) {
        return;
    }
    int fd = accept4(g_listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
        return;
    }
    size_t sent = 0;
    char sink[65536];
    bool shut = false;
    for (;;) {
        struct pollfd q = {fd, static_cast<short>(POLLIN | (shut ? 0 : POLLOUT)), 0};
        if (poll(&q, 1, 10000) <= 0) {
            break;
        }
        if (!shut && (q.revents & POLLOUT)) {
            ssize_t n = send(fd, stream.data() + sent, stream.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                sent += static_cast<size_t>(n);
            }
            if (sent == stream.size() || n < 0) {
                shutdown(fd, SHUT_WR);
                shut = true;
            }
        }
        if (q.revents & (POLLIN | POLLHUP | POLLERR)) {
            ssize_t n = recv(fd, sink, sizeof(sink), MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
                break;
            }
        }
    }
    close(fd);
}

void ReverseFileService(const uint8_t* data, size_t size) {
    const std::string stream = Requests(data, size);
    std::thread server(Serve, stream);
    {
        ZvRpcClient client;
        RpcClientConnectParam param;
        param.server_address_1 = "127.0.0.1";
        param.port_1 = g_port;
        param.server_address_2 = "127.0.0.1";
        param.port_2 = g_port;
        param.receive_timeout = 10;
        param.rpc_connection_uuid = "fuzz";
        if (client.Init(param, g_files + "/status") == 0) {
            if (client.Handshake() == 0) {
                client.WaiAndHandleRequest();
            }
            client.Destroy();
        }
    }
    server.join();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzhost::Enter({});
    g_files = fuzzhost::Scratch() + "/files";
    fuzzhost::MakeDir(g_files);
    g_manager = new ZvConnManager();
    if (g_manager->Init() != 0) {
        abort();
    }
    g_listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    if (g_listener < 0 || bind(g_listener, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
        listen(g_listener, 4) != 0 || getsockname(g_listener, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        abort();
    }
    g_port = ntohs(a.sin_port);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > (1 << 18)) {
        return 0;
    }
    if ((data[0] & 1) == 0) {
        Frames(data + 1, size - 1);
    } else {
        ReverseFileService(data + 1, size - 1);
    }
    return 0;
}
