#ifndef TESTS_ZV_RPC_ZV_TEST_RPC_SERVER_H
#define TESTS_ZV_RPC_ZV_TEST_RPC_SERVER_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "zv_rpc/zv_base_rpc_server.h"

// A small derived server: its private handler answers every request, so the frame can be tested
// before either service exists. Private opcodes:
//   1  echo: answers (2, 1, 0) with the request body behind the header
//   2  answers nothing and returns 81 (ends the loop)
//   3  answers (2, 3, 3000) and returns what SendAckHeader returned
//   7  rendezvous: waits until `rendezvous_target` requests of this kind are in flight across
//      all servers (at most 15 s) and answers (2, 7, 0), or (2, 7, 1) when the wait ran out
//   any other: answers (2, opcode, 0)
// A request whose opcode is in body_limits takes at most that many body bytes.
class ZvTestRpcServer : public ZvBaseRpcServer {
public:
    struct Rendezvous {
        std::mutex mutex;
        std::condition_variable cond;
        int arrived = 0;
        int target = 0;
    };

    explicit ZvTestRpcServer(Rendezvous* rendezvous = nullptr) : rendezvous_(rendezvous) {}

    int HandleRpcPrivatePacket(int opcode, const char* body, int length) override {
        calls++;
        last_opcode = opcode;
        last_length = length;
        last_body_null = body == nullptr;
        switch (opcode) {
        case 1: {
            std::vector<char> answer(ZV_RPC_ACK_HEADER_LEN + static_cast<size_t>(length));
            BuildAckHeader(opcode, static_cast<unsigned int>(length), answer.data());
            if (length > 0) {
                memcpy(answer.data() + ZV_RPC_ACK_HEADER_LEN, body, static_cast<size_t>(length));
            }
            int code = network_->Send(answer.data(), static_cast<int>(answer.size()));
            return code == 0 ? 0 : 81;
        }
        case 2:
            return 81;
        case 3:
            return SendAckHeader(ZV_RPC_PACKET_PRIVATE, opcode, 3000);
        case 7: {
            int result = 1;
            if (rendezvous_ != nullptr) {
                std::unique_lock<std::mutex> lock(rendezvous_->mutex);
                rendezvous_->arrived++;
                rendezvous_->cond.notify_all();
                if (rendezvous_->cond.wait_for(lock, std::chrono::seconds(15),
                                               [this] { return rendezvous_->arrived >= rendezvous_->target; })) {
                    result = 0;
                }
            }
            return SendAckHeader(ZV_RPC_PACKET_PRIVATE, opcode, result);
        }
        default:
            return SendAckHeader(ZV_RPC_PACKET_PRIVATE, opcode, 0);
        }
    }

    void Destroy() override { ZvBaseRpcServer::Destroy(); }

    uint64_t PrivateBodyLimit(int opcode) override {
        auto it = body_limits.find(opcode);
        return it != body_limits.end() ? it->second : ZvBaseRpcServer::PrivateBodyLimit(opcode);
    }
    // Set before the connection is served.
    std::map<int, uint64_t> body_limits;

    ZvNetwork* Network() const { return network_; }
    bool Initialized() const { return initialized_; }

    std::atomic<int> calls{0};
    // Read by tests while the connection's thread runs.
    std::atomic<int> last_opcode{-1};
    std::atomic<int> last_length{-1};
    std::atomic<bool> last_body_null{false};

private:
    Rendezvous* rendezvous_;
};

#endif
