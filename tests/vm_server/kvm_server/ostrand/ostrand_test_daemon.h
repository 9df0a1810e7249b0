#ifndef TESTS_OSTRAND_OSTRAND_TEST_DAEMON_H
#define TESTS_OSTRAND_OSTRAND_TEST_DAEMON_H

// The disk service as a real process in a private mount namespace, and a client that speaks
// its wire format (handshake, 16-byte request headers, 24-byte answer headers).

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "support/zv_service_daemon.h"
#include "support/zv_test_support.h"
#include "zv_common/zv_wire.h"
#include "zv_platform/zv_lib/src/zv_rpc/zv_rpc_test_peer.h"

namespace ostrandtest {

using rpctest::Ack;
using rpctest::Peer;

// Settings file text; an empty value leaves the element out.
struct Settings {
    std::string listen_ip = "127.0.0.1";
    std::string listen_ipv6 = "::1";
    std::string listen_port;
    std::string log_dir;
    std::string run_dir = "/run";
    std::string log_num = "3";
    std::string log_level = "debug";
    std::string first;  // raw XML put before every other setting
    std::string extra;  // raw XML appended inside the root

    std::string Xml() const {
        std::string x = "<?xml version=\"1.0\"?>\n<ostrand>\n" + first;
        auto add = [&x](const char* tag, const std::string& v) {
            if (!v.empty()) {
                x += std::string("  <") + tag + ">" + v + "</" + tag + ">\n";
            }
        };
        add("listen_ip", listen_ip);
        add("listen_ipv6", listen_ipv6);
        add("listen_port", listen_port);
        add("log_dir", log_dir);
        add("run_dir", run_dir);
        add("log_num", log_num);
        add("log_level", log_level);
        x += extra;
        x += "</ostrand>\n";
        return x;
    }
};

class Daemon : public zvtest::ServiceDaemon {
public:
    Daemon() : zvtest::ServiceDaemon("ostrand", ZV_OSTRAND_BIN) {
        settings.listen_port = std::to_string(port);
        settings.log_dir = LogDir();
    }

    void WriteConfig() { WriteConfigText(settings.Xml()); }
    // Writes the settings, starts and waits for the IPv4 listener.
    bool Start() {
        WriteConfig();
        Launch();
        return WaitListening(20000);
    }

    Settings settings;
};

// Runs a shell line that must succeed; its output.
inline std::string Sh(const std::string& line) {
    zvtest::CommandResult r = zvtest::RunShell(line);
    EXPECT_EQ(0, r.exit_code) << line << "\n" << r.err;
    return r.out;
}

// Little-endian words of a request body.
inline std::string U32(uint32_t v) { return rpctest::Le32(static_cast<int32_t>(v)); }
inline std::string U64(uint64_t v) { return rpctest::Le64(static_cast<int64_t>(v)); }

// The body of the cluster-list requests: count, cluster size, the cluster numbers.
inline std::string ListBody(uint32_t size, const std::vector<uint64_t>& list) {
    std::string b = U32(static_cast<uint32_t>(list.size())) + U32(size);
    for (uint64_t k : list) {
        b += U64(k);
    }
    return b;
}

// Bit i of a bitmap answer (bit count, byte length, then the bits, most significant first).
inline bool BitmapBit(const Ack& a, uint64_t i) {
    const unsigned char* bits = reinterpret_cast<const unsigned char*>(a.body.data() + 16);
    return a.body.size() > 16 + i / 8 && (bits[i / 8] & (0x80u >> (i % 8))) != 0;
}

// Counts occurrences of a text.
inline int Count(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

using Client = zvtest::RpcClient;

// An acknowledgement without body: type 2, the opcode and the result.
inline void ExpectAck(const rpctest::Ack& a, int opcode, int result) {
    ASSERT_TRUE(a.ok);
    EXPECT_EQ(2, a.header.type);
    EXPECT_EQ(opcode, a.header.opcode);
    EXPECT_EQ(result, a.header.result);
    EXPECT_EQ(0u, a.header.body_len);
}

// The open record of requests 1 and 2.
struct OpenRecord {
    std::string disk_identity;
    std::string snapshot_name;
    std::string snapshot_id;
    std::string storage_identity;
    int32_t storage_type = 1;
    int32_t snapshot_type = 2;
    int32_t open_flag = 1;
    int32_t disk_type = 2;
    int32_t hypervisor_type = 4;
    uint32_t cluster_size = 65536;
    uint64_t disk_size = 0;
    int32_t reserved = 0;
    bool has_extra = false;
    std::string extra;

    std::string Body() const {
        std::string b = rpctest::Field(disk_identity, 1024) + rpctest::Field(snapshot_name, 1024) +
                        rpctest::Field(snapshot_id, 1024) + rpctest::Field(storage_identity, 1024);
        b += rpctest::Le32(storage_type) + rpctest::Le32(snapshot_type) + rpctest::Le32(open_flag) +
             rpctest::Le32(disk_type) + rpctest::Le32(hypervisor_type) + rpctest::Le32(static_cast<int32_t>(cluster_size)) +
             rpctest::Le64(static_cast<int64_t>(disk_size)) + rpctest::Le32(reserved) + rpctest::Le32(has_extra ? 1 : 0);
        if (has_extra) {
            b += extra;
        }
        return b;
    }
};

// ---- answers of the bitmap, used-bit and index-item requests, their layouts checked ----

// The bits of a bitmap answer (opcode 5, 6 or 16); empty on failure.
inline std::vector<bool> AnswerBits(const Ack& a, int opcode) {
    std::vector<bool> out;
    EXPECT_TRUE(a.ok);
    EXPECT_EQ(opcode, a.header.opcode);
    EXPECT_EQ(0, a.header.result);
    if (!a.ok || a.header.result != 0 || a.body.size() < 16) {
        return out;
    }
    const uint64_t count = zv_wire::GetU64(a.body.data());
    const uint32_t bytes = zv_wire::GetU32(a.body.data() + 8);
    EXPECT_EQ((count / 64 + 1) * 8, bytes);
    if (a.body.size() != static_cast<size_t>(bytes) + 16) {
        ADD_FAILURE() << "bitmap answer of " << a.body.size() << " bytes for " << bytes;
        return out;
    }
    const unsigned char* p = reinterpret_cast<const unsigned char*>(a.body.data() + 16);
    for (uint64_t i = 0; i < count; ++i) {
        out.push_back((p[i / 8] & (0x80u >> (i % 8))) != 0);
    }
    return out;
}

// The flag of a used-bit answer (opcode 15); 0 on failure.
inline int AnswerUsed(const Ack& a) {
    EXPECT_TRUE(a.ok);
    EXPECT_EQ(15, a.header.opcode);
    EXPECT_EQ(0, a.header.result);
    if (!a.ok || a.body.size() != 8) {
        ADD_FAILURE() << "used-bit answer of " << a.body.size() << " bytes, result " << a.header.result;
        return 0;
    }
    EXPECT_EQ(0u, zv_wire::GetU32(a.body.data() + 4));
    return static_cast<int>(zv_wire::GetU32(a.body.data()));
}

// The items of an index-item list answer (opcode 45); empty on failure.
inline std::vector<uint8_t> AnswerItems(const Ack& a, size_t count) {
    EXPECT_TRUE(a.ok);
    EXPECT_EQ(45, a.header.opcode);
    EXPECT_EQ(0, a.header.result);
    if (!a.ok || a.header.result != 0 || a.body.size() != count + 8) {
        ADD_FAILURE() << "item answer of " << a.body.size() << " bytes for " << count << " items";
        return std::vector<uint8_t>();
    }
    EXPECT_EQ(count, zv_wire::GetU64(a.body.data()));
    return std::vector<uint8_t>(a.body.begin() + 8, a.body.end());
}

// The item of a one-item answer (opcode 44 or 46); -1 on failure.
inline int AnswerItem(const Ack& a, int opcode) {
    EXPECT_TRUE(a.ok);
    EXPECT_EQ(opcode, a.header.opcode);
    EXPECT_EQ(0, a.header.result);
    if (!a.ok || a.header.result != 0 || a.body.size() != 8) {
        ADD_FAILURE() << "item answer of " << a.body.size() << " bytes, result " << a.header.result;
        return -1;
    }
    EXPECT_EQ(std::string(7, '\0'), a.body.substr(1));
    return static_cast<uint8_t>(a.body[0]);
}

// A refusal: an answer of the type-2 header alone with this opcode and result.
inline void ExpectRefusal(const Ack& a, int opcode, int result) { ExpectAck(a, opcode, result); }

// Body of the list requests (8, 14, 45, ...): count, cluster size, the cluster numbers.
inline std::string ClusterListBody(uint32_t cluster_size, const std::vector<uint64_t>& list) {
    std::string b = U32(static_cast<uint32_t>(list.size())) + U32(cluster_size);
    for (uint64_t k : list) {
        b += U64(k);
    }
    return b;
}

// Bit i of a bitmap answer (count, reserved, then the bits MSB first).
inline bool AnswerBit(const Ack& a, uint64_t i) {
    const unsigned char* bits = reinterpret_cast<const unsigned char*>(a.body.data() + 16);
    return (bits[i / 8] & (0x80u >> (i % 8))) != 0;
}

// A full backup as a backup server runs it on an open disk: the allocation bitmap (5), then
// every marked cluster through request 8 in lists of `batch`, laid out where it belongs; the
// disk's first disk_size bytes.
inline std::string FullBackup(zvtest::RpcClient* c, uint64_t disk_size, uint32_t cluster, size_t batch = 64) {
    Ack bitmap = c->Call(5);
    EXPECT_TRUE(bitmap.ok);
    EXPECT_EQ(0, bitmap.header.result);
    if (!bitmap.ok || bitmap.header.result != 0 || bitmap.body.size() < 16) {
        return "";
    }
    const uint64_t count = zv_wire::GetU64(bitmap.body.data());
    EXPECT_EQ((disk_size + cluster - 1) / cluster, count);
    std::string out(count * cluster, '\0');
    std::vector<uint64_t> marked;
    for (uint64_t i = 0; i < count; ++i) {
        if (AnswerBit(bitmap, i)) {
            marked.push_back(i);
        }
    }
    for (size_t first = 0; first < marked.size(); first += batch) {
        std::vector<uint64_t> list(marked.begin() + first, marked.begin() + std::min(marked.size(), first + batch));
        Ack a = c->Call(8, ClusterListBody(cluster, list));
        EXPECT_EQ(0, a.header.result);
        size_t at = 8;
        for (size_t i = 0; i < list.size() && a.ok && at + 16 <= a.body.size(); ++i) {
            const uint32_t len = zv_wire::GetU32(a.body.data() + at + 12);
            EXPECT_EQ(cluster, len);
            out.replace(list[i] * cluster, len, a.body.substr(at + 16, len));
            at += 16 + len;
        }
    }
    out.resize(disk_size);
    return out;
}

}  // namespace ostrandtest

#endif
