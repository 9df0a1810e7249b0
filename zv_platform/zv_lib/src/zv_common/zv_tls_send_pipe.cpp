/*
 * Passes bytes through a ring of chunks from the writing thread to the sending thread. Write
 * copies into the chunk at filling_, and Submit hands it over by raising queued_; Run sends the
 * chunk at sending_ and lowers queued_ again. The mutex guards the counts and closing_, while a
 * chunk's content belongs to one side at a time, depending on whether it is queued. error_ is
 * atomic because Write checks it without the lock.
 */
#include "zv_tls_send_pipe.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

ZvTlsSendPipe::ZvTlsSendPipe()
    : used_(), fd_(-1), filling_(0), sending_(0), queued_(0), closing_(false), error_(0), started_(false) {}

ZvTlsSendPipe::~ZvTlsSendPipe() { Destroy(); }

bool ZvTlsSendPipe::Init(int fd) {
    fd_ = fd;
    filling_ = 0;
    sending_ = 0;
    queued_ = 0;
    closing_ = false;
    error_.store(0);
    for (int i = 0; i < kChunks; ++i) {
        chunks_[i].resize(kChunk);
        used_[i] = 0;
    }
    // The thread reads this state as soon as it runs, so it starts last.
    started_ = Start();
    return started_;
}

bool ZvTlsSendPipe::Write(const char* data, size_t length) {
    while (length > 0) {
        // A full chunk is handed over only when more bytes follow: 300000 bytes put 262144 in the
        // first chunk, submit it and leave 37856 in the second.
        if (used_[filling_] == kChunk && !Submit()) {
            return false;
        }
        size_t n = kChunk - used_[filling_];
        if (n > length) {
            n = length;
        }
        memcpy(chunks_[filling_].data() + used_[filling_], data, n);
        used_[filling_] += n;
        data += n;
        length -= n;
    }
    return Healthy();
}

bool ZvTlsSendPipe::Healthy() const {
    const int error = error_.load();
    if (error != 0) {
        errno = error;
        return false;
    }
    return true;
}

bool ZvTlsSendPipe::Submit() {
    std::unique_lock<std::mutex> lock(mutex_);
    ++queued_;
    filling_ = (filling_ + 1) % kChunks;
    changed_.notify_all();
    // With all four chunks queued, filling_ has come round to the one being sent, so the writer
    // must wait. An error also wakes it, since no chunk will come free after that.
    changed_.wait(lock, [this] { return queued_ < kChunks || error_.load() != 0; });
    used_[filling_] = 0;
    return Healthy();
}

int ZvTlsSendPipe::Destroy() {
    if (!started_) {
        return error_.load();
    }
    {
        std::unique_lock<std::mutex> lock(mutex_);
        // The last, partly filled chunk needs no wait, because Submit returned with fewer than
        // four queued.
        if (used_[filling_] > 0 && error_.load() == 0) {
            ++queued_;
            filling_ = (filling_ + 1) % kChunks;
        }
        closing_ = true;
        changed_.notify_all();
    }
    Join();
    started_ = false;
    return error_.load();
}

bool ZvTlsSendPipe::Run() {
    for (;;) {
        int index;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            changed_.wait(lock, [this] { return queued_ > 0 || closing_; });
            // closing_ alone does not end the loop: chunks queued before Destroy are sent first,
            // unless a send failed.
            if (queued_ == 0 || error_.load() != 0) {
                return error_.load() == 0;
            }
            index = sending_;
        }
        // The chunk is the sender's alone until it is counted off below.
        const char* at = chunks_[index].data();
        size_t left = used_[index];
        int failed = 0;
        while (left > 0) {
            // MSG_NOSIGNAL makes a closed connection return EPIPE instead of raising SIGPIPE.
            // Errors other than EINTR end the sending, EAGAIN included, so the socket has to be a
            // blocking one.
            ssize_t n = send(fd_, at, left, MSG_NOSIGNAL);
            if (n > 0) {
                at += n;
                left -= static_cast<size_t>(n);
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else {
                failed = n == 0 ? EPIPE : errno;
                break;
            }
        }
        std::lock_guard<std::mutex> lock(mutex_);
        if (failed != 0) {
            error_.store(failed);
        }
        used_[index] = 0;
        sending_ = (sending_ + 1) % kChunks;
        --queued_;
        changed_.notify_all();
        if (failed != 0) {
            return false;
        }
    }
}
