// A backup server's full read of one image through ostrand, as a compiled client, so that the
// figures are the daemon's and not a script's: open, allocation bitmap, then every marked
// cluster with the batched request 43, over plain TCP or TLS (through the library's own socket
// and TLS layer). Prints one line a round: seconds, bytes of cluster data, clusters read. With
// "rtt" in place of the batch size it times one-cluster requests (7) instead and prints the
// median round trip in seconds. IMAGE "@FILE" sends FILE's bytes as the whole open request
// (any platform's open record); options cluster=N (the request's cluster size, 64 KiB by
// default) and bitmap=37 (the bitmap at that size in place of request 5) go anywhere after it.
// bench/ostrand_data_bench.py and bench/ostrand_rbd_bench.py run it next to the peers; by hand:
//   build/release/bench/ostrand_read_bench PORT IMAGE [tls CA_FILE] [clusters per request|rtt] [rounds]
// OSTRAND_BENCH_HYPERVISOR and OSTRAND_BENCH_DISK_TYPE choose how the image is opened (4 and 2,
// a libvirt qcow2 image, when unset).
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "zv_common/zv_network.h"
#include "zv_common/zv_wire.h"

namespace {

uint32_t g_cluster = 64 * 1024;
uint32_t g_bitmap = 5;
bool g_stages = false;  // OSTRAND_BENCH_STAGES set: each stage's seconds on stderr

double Now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

struct Answer {
    int32_t opcode = 0;
    int32_t result = -1;
    std::vector<char> body;
};

bool Request(ZvNetwork* net, uint32_t opcode, const std::string& body) {
    std::string packet(16, '\0');
    zv_wire::PutU16(&packet[0], 2);
    zv_wire::PutU32(&packet[4], opcode);
    zv_wire::PutU64(&packet[8], body.size());
    packet += body;
    return net->Send(packet.data(), static_cast<int>(packet.size())) == 0;
}

bool Receive(ZvNetwork* net, Answer* a) {
    char head[24];
    if (net->Recv(sizeof(head), head) != 0) {
        return false;
    }
    a->opcode = static_cast<int32_t>(zv_wire::GetU32(head + 4));
    a->result = static_cast<int32_t>(zv_wire::GetU32(head + 12));
    uint64_t length = zv_wire::GetU64(head + 16);
    a->body.resize(length);
    return length == 0 || net->Recv(static_cast<int>(length), a->body.data()) == 0;
}

bool Call(ZvNetwork* net, uint32_t opcode, const std::string& body, Answer* a) {
    return Request(net, opcode, body) && Receive(net, a) && a->result == 0;
}

// An environment setting as a number, or fallback.
int32_t Setting(const char* name, int32_t fallback) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0' ? static_cast<int32_t>(std::atoi(v)) : fallback;
}

std::string OpenBody(const std::string& image) {
    if (!image.empty() && image[0] == '@') {
        std::ifstream in(image.substr(1), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    std::string rec(4136, '\0');
    memcpy(&rec[0], image.data(), image.size() < 1023 ? image.size() : 1023);
    // Storage 1 (files), external snapshot, backup; the disk and platform types as the
    // benchmark scripts set them (qcow2 on libvirt by default).
    const int32_t fields[] = {1, 2, 1, Setting("OSTRAND_BENCH_DISK_TYPE", 2), Setting("OSTRAND_BENCH_HYPERVISOR", 4)};
    for (int i = 0; i < 5; ++i) {
        zv_wire::PutU32(&rec[4096 + 4 * i], static_cast<uint32_t>(fields[i]));
    }
    zv_wire::PutU32(&rec[4116], g_cluster);
    return rec;
}

// Opens the image and lists the clusters its allocation bitmap marks.
bool OpenAndMark(ZvNetwork* net, const std::string& image, std::vector<uint64_t>* marked) {
    Answer a;
    std::string size(4, '\0');
    zv_wire::PutU32(&size[0], g_cluster);
    if (!Call(net, 1, OpenBody(image), &a) || !Call(net, g_bitmap, g_bitmap == 5 ? "" : size, &a) ||
        a.body.size() < 16) {
        return false;
    }
    const uint64_t count = zv_wire::GetU64(a.body.data());
    for (uint64_t i = 0; i < count && 16 + i / 8 < a.body.size(); ++i) {
        if ((static_cast<unsigned char>(a.body[16 + i / 8]) & (0x80 >> (i % 8))) != 0) {
            marked->push_back(i);
        }
    }
    return true;
}

// One full read; false on any failure. Adds the data bytes and clusters read.
bool FullRead(ZvNetwork* net, const std::string& image, uint32_t batch, uint64_t* bytes, uint64_t* clusters) {
    Answer a;
    std::vector<uint64_t> marked;
    const double start = Now();
    if (!OpenAndMark(net, image, &marked)) {
        return false;
    }
    const double reads = Now();
    double waited = 0;  // from a request's last byte sent to its answer's first byte
    double first_wait = 0;
    for (size_t first = 0; first < marked.size(); first += batch) {
        const size_t n = marked.size() - first < batch ? marked.size() - first : batch;
        std::string body(8 + 8 * n, '\0');
        zv_wire::PutU32(&body[0], static_cast<uint32_t>(n));
        zv_wire::PutU32(&body[4], g_cluster);
        for (size_t j = 0; j < n; ++j) {
            zv_wire::PutU64(&body[8 + 8 * j], marked[first + j]);
        }
        if (!Request(net, 43, body)) {
            return false;
        }
        const double sent = Now();
        char first_byte = 0;
        if (g_stages && recv(net->GetSocket(), &first_byte, 1, MSG_PEEK) != 1) {
            return false;
        }
        waited += Now() - sent;
        if (first == 0) {
            first_wait = waited;
        }
        if (!Receive(net, &a) || a.result != 0 || a.body.size() != 8 + n * (16 + static_cast<uint64_t>(g_cluster))) {
            return false;
        }
        *bytes += n * static_cast<uint64_t>(g_cluster);
        *clusters += n;
    }
    const double closing = Now();
    const bool closed = Call(net, 3, "", &a);
    if (g_stages) {
        std::fprintf(stderr, "open+bitmap %.3f reads %.3f (waiting for answers %.3f, the first %.3f) close %.3f\n",
                     reads - start, closing - reads, waited, first_wait, Now() - closing);
    }
    return closed;
}

// The median round trip of one-cluster requests over the marked clusters.
bool RoundTrip(ZvNetwork* net, const std::string& image, double* median) {
    Answer a;
    std::vector<uint64_t> marked;
    if (!OpenAndMark(net, image, &marked)) {
        return false;
    }
    if (marked.empty()) {
        return false;
    }
    std::vector<double> times;
    for (size_t i = 0; i < 2000; ++i) {
        std::string body(8, '\0');
        zv_wire::PutU64(&body[0], marked[i % marked.size()]);
        auto start = std::chrono::steady_clock::now();
        if (!Call(net, 7, body, &a)) {
            return false;
        }
        times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(times.begin() + 200, times.end());
    *median = times[200 + (times.size() - 200) / 2];
    return Call(net, 3, "", &a);
}

}  // namespace

int main(int argc, char** argv) {
    int kept = 0;
    for (int i = 0; i < argc; ++i) {
        const std::string arg = argv[i];
        if (i > 0 && arg.compare(0, 8, "cluster=") == 0) {
            g_cluster = static_cast<uint32_t>(std::strtoul(arg.c_str() + 8, nullptr, 10));
        } else if (i > 0 && arg.compare(0, 7, "bitmap=") == 0) {
            g_bitmap = static_cast<uint32_t>(std::strtoul(arg.c_str() + 7, nullptr, 10));
        } else {
            argv[kept++] = argv[i];
        }
    }
    argc = kept;
    g_stages = std::getenv("OSTRAND_BENCH_STAGES") != nullptr;
    if (argc < 3 || g_cluster == 0 || (g_bitmap != 5 && g_bitmap != 37)) {
        std::fprintf(stderr, "usage: %s PORT IMAGE [tls CA_FILE] [clusters per request] [rounds]\n", argv[0]);
        return 2;
    }
    const int port = std::atoi(argv[1]);
    const std::string image = argv[2];
    int next = 3;
    std::string ca;
    if (argc > 4 && std::string(argv[3]) == "tls") {
        ca = argv[4];
        next = 5;
    }
    const bool rtt = argc > next && std::string(argv[next]) == "rtt";
    const uint32_t batch = argc > next && !rtt ? static_cast<uint32_t>(std::atoi(argv[next])) : 128;
    const int rounds = argc > next + 1 ? std::atoi(argv[next + 1]) : 1;
    ZvNetwork::SslLoad();
    ZvNetwork net;
    if (net.Init("127.0.0.1", port, ZvNetwork::ZV_SOCKET_PLAIN) != 0 || net.Connect() != 0) {
        std::fprintf(stderr, "cannot connect to port %d\n", port);
        return 1;
    }
    net.SetRecvTimeout(300);
    char handshake[24] = {0};
    handshake[16] = ca.empty() ? 0 : 1;
    zv_wire::PutU32(handshake + 20, 300);
    Answer ack;
    if (net.Send(handshake, sizeof(handshake)) != 0 || !Receive(&net, &ack) ||
        (!ca.empty() && net.ClientSslInit(ca, ca.substr(0, ca.rfind('/') + 1)) != 0)) {
        std::fprintf(stderr, "handshake failed\n");
        return 1;
    }
    for (int r = 0; r < rounds && rtt; ++r) {
        double median = 0;
        if (!RoundTrip(&net, image, &median)) {
            std::fprintf(stderr, "one-cluster requests failed\n");
            return 1;
        }
        std::printf("%.9f\n", median);
    }
    for (int r = 0; r < rounds && !rtt; ++r) {
        uint64_t bytes = 0;
        uint64_t clusters = 0;
        auto start = std::chrono::steady_clock::now();
        if (!FullRead(&net, image, batch == 0 ? 128 : batch, &bytes, &clusters)) {
            std::fprintf(stderr, "full read failed\n");
            return 1;
        }
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::printf("%.6f %llu %llu\n", seconds, static_cast<unsigned long long>(bytes),
                    static_cast<unsigned long long>(clusters));
    }
    net.Destroy();
    return 0;
}
