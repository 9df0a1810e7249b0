// Arbitrary byte streams through the RPC handshake and request loop, over a socketpair.
// A helper thread writes the input and drains the answers; the server runs on this thread.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "zv_common/zv_network.h"
#include "zv_rpc/zv_base_rpc_server.h"

namespace {

std::string g_dir;
std::string g_key;
std::string g_cert;

// File requests are confined to a few names in a private folder: the fuzzer must never open,
// truncate or digest files of the host (nor read a device for ever), and offsets and lengths
// are kept small so the files stay small.
std::string Confine(const std::string& path) {
    return g_dir + "/f" + std::to_string(std::hash<std::string>()(path) % 6);
}

class FuzzRpcServer : public ZvBaseRpcServer {
public:
    int HandleRpcPrivatePacket(int opcode, const char* body, int length) override {
        if (length > 0 && body == nullptr) {
            abort();
        }
        if (opcode == 2) {
            return 81;
        }
        return SendAckHeader(ZV_RPC_PACKET_PRIVATE, opcode, length > 0 ? static_cast<unsigned char>(body[0]) : 0);
    }
    void Destroy() override { ZvBaseRpcServer::Destroy(); }

    int HandleRpcGetFileMd5(const ZvPublicRpcGetFileMd5ReqMsg* msg) override {
        ZvPublicRpcGetFileMd5ReqMsg m = *msg;
        m.file_path = Confine(m.file_path);
        return ZvBaseRpcServer::HandleRpcGetFileMd5(&m);
    }
    int HandleRpcOpenFile(const ZvPublicRpcOpenFileReqMsg* msg) override {
        ZvPublicRpcOpenFileReqMsg m = *msg;
        if (!m.file_path.empty()) {
            m.file_path = Confine(m.file_path);
        }
        return ZvBaseRpcServer::HandleRpcOpenFile(&m);
    }
    int HandleRpcGetFileSize(const ZvPublicRpcGetFileSizeReqMsg* msg) override {
        ZvPublicRpcGetFileSizeReqMsg m = *msg;
        m.file_path = Confine(m.file_path);
        return ZvBaseRpcServer::HandleRpcGetFileSize(&m);
    }
    int HandleRpcPwriteFile(const ZvPublicRpcPwriteReqMsg* msg) override {
        ZvPublicRpcPwriteReqMsg m = *msg;
        if (m.offset > (1 << 20)) {
            m.offset %= (1 << 20);
        }
        return ZvBaseRpcServer::HandleRpcPwriteFile(&m);
    }
    int HandleRpcPreadFile(const ZvPublicRpcPreadReqMsg* msg) override {
        ZvPublicRpcPreadReqMsg m = *msg;
        if (m.offset > (1 << 20)) {
            m.offset %= (1 << 20);
        }
        if (m.length > (1 << 20)) {
            m.length = 1 << 20;
        }
        return ZvBaseRpcServer::HandleRpcPreadFile(&m);
    }
};

int CountFds() {
    DIR* dir = opendir("/proc/self/fd");
    int n = 0;
    while (dir != nullptr && readdir(dir) != nullptr) {
        ++n;
    }
    if (dir != nullptr) {
        closedir(dir);
    }
    return n;
}

void RemoveDir() {
    if (g_dir.empty()) {
        return;
    }
    for (int i = 0; i < 6; ++i) {
        unlink((g_dir + "/f" + std::to_string(i)).c_str());
    }
    unlink(g_key.c_str());
    unlink(g_cert.c_str());
    rmdir(g_dir.c_str());
}

// Writes the input, then half-closes; reads and drops everything the server answers.
void Pump(int fd, const uint8_t* data, size_t size) {
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    size_t written = 0;
    bool write_done = size == 0;
    if (write_done) {
        shutdown(fd, SHUT_WR);
    }
    char sink[65536];
    for (;;) {
        struct pollfd p = {fd, static_cast<short>(POLLIN | (write_done ? 0 : POLLOUT)), 0};
        if (poll(&p, 1, 10000) <= 0) {
            return;
        }
        if (!write_done && (p.revents & POLLOUT)) {
            ssize_t n = send(fd, data + written, size - written, MSG_NOSIGNAL);
            if (n > 0) {
                written += static_cast<size_t>(n);
            }
            if (n < 0 && errno != EAGAIN && errno != EINTR) {
                write_done = true;
            }
            if (written == size) {
                write_done = true;
                shutdown(fd, SHUT_WR);
            }
        }
        if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
            ssize_t n = recv(fd, sink, sizeof(sink), 0);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
                return;
            }
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    ZvNetwork::SslLoad();
    char tmpl[] = "/tmp/zv_rpc_fuzz.XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
        abort();
    }
    g_dir = tmpl;
    g_key = g_dir + "/key.pem";
    g_cert = g_dir + "/cert.pem";
    std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " + g_key +
                      " -out " + g_cert + " -days 2 -subj /CN=localhost >/dev/null 2>&1";
    if (system(cmd.c_str()) != 0) {
        g_key.clear();
        g_cert.clear();
    }
    atexit(RemoveDir);
    // The socket layer reports on stdout; keep the fuzzer's output readable.
    int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (devnull >= 0) {
        dup2(devnull, 1);
        close(devnull);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static int baseline_fds = -1;
    static unsigned long runs = 0;
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
        return 0;
    }
    // An odd first byte puts a plain handshake in front, so most inputs reach the request loop.
    std::string stream;
    if (size > 0 && (data[0] & 1) != 0) {
        stream.assign(ZV_RPC_HANDSHAKE_LEN, '\0');
        stream[20] = 30;
    }
    stream.append(reinterpret_cast<const char*>(data), size);
    std::thread pump(Pump, sv[1], reinterpret_cast<const uint8_t*>(stream.data()), stream.size());
    {
        ZvNetwork network;
        network.Init(sv[0], ZvNetwork::ZV_SOCKET_PLAIN);
        FuzzRpcServer server;
        server.Init(&network);
        if (!g_key.empty()) {
            server.SetSslKey(g_key, g_cert);
        }
        if (server.RpcServerHandshake() == 0) {
            server.WaitAndHandleRequest();
        }
        server.Destroy();
    }
    pump.join();
    close(sv[1]);
    // Every descriptor a stream opened must be closed with its connection.
    if (++runs % 512 == 0 || baseline_fds < 0) {
        int now = CountFds();
        if (baseline_fds < 0) {
            baseline_fds = now;
        } else if (now > baseline_fds + 4) {
            fprintf(stderr, "descriptor leak: %d open, %d at start\n", now, baseline_fds);
            abort();
        }
    }
    return 0;
}
