#ifndef ZV_COMMON_ZV_TLS_SEND_PIPE_H
#define ZV_COMMON_ZV_TLS_SEND_PIPE_H

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <vector>

#include "zv_common/zv_thread.h"

// Sends one long TLS answer from a second thread. The caller's thread encrypts record after
// record into a chunk; a full chunk leaves with one send() while the next one fills, so the
// cipher and the kernel's send path overlap instead of taking turns.
// Order: Init, Write..., Destroy (always, also after a failed Write); Init again for the next
// answer, the chunks are kept. One user thread.
class ZvTlsSendPipe : public ZvThread {
public:
    ZvTlsSendPipe();
    ~ZvTlsSendPipe() override;

    // Starts the sending thread for the socket. false when it cannot start: send directly.
    bool Init(int fd);
    // Queues encrypted bytes. false once a send has failed; errno is then that send's errno.
    bool Write(const char* data, size_t length);
    // Sends what is queued, waits for the thread and ends it. 0, or the errno of the first
    // failed send (nothing after it was sent).
    int Destroy();

    bool Run() override;

private:
    static const size_t kChunk = 256 * 1024;
    static const int kChunks = 4;

    // Hands the chunk being filled to the sender; waits for a free one to fill next.
    bool Submit();
    // false, with errno set to it, once a send has failed.
    bool Healthy() const;

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<char> chunks_[kChunks];
    size_t used_[kChunks];
    int fd_;
    int filling_;   // chunk the caller fills
    int sending_;   // next chunk the sender takes
    int queued_;    // chunks handed over and not yet sent
    bool closing_;
    std::atomic<int> error_;  // errno of the first failed send
    bool started_;
};

#endif
