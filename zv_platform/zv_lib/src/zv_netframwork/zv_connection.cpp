/*
 * Wraps a socket together with a receive buffer and a locked queue of outgoing frames. Either Init
 * builds these, and the socket and queue methods answer 2 until it has succeeded. OnEvent splits
 * an epoll event among the handlers, which do no I/O here; the error handler only marks the
 * connection closed, for the manager to sweep up. Frames enter through PutWriteQueueItem, which
 * asks the manager for write events, and leave through GetWriteQueueItem. The destructor is empty,
 * so Destroy has to be called to release what Init allocated.
 */
#include "zv_netframwork/zv_connection.h"

#include <cstdlib>
#include <cstring>

#include "zv_netframwork/zv_conn_manager.h"
#include "zv_netframwork/zv_packet_handler.h"

ZvConnection::ZvConnection()
    : manager_(nullptr), network_(nullptr), fd_(0), event_mask_(0), deadline_(-1), close_flag_(0),
      recv_buffer_(nullptr), recv_len_(0), recv_capacity_(0), send_mutex_(nullptr), front_offset_(0),
      initialized_(false), work_thread_manager_(nullptr), work_thread_manager_mark_(false) {}

ZvConnection::~ZvConnection() {}

// Shared last step of both Init methods. The initialized flag is set only after the buffer exists,
// so a failed allocation leaves the other methods answering 2.
int ZvConnection::InitBuffers() {
    send_mutex_ = new ZvMutex();
    recv_buffer_ = static_cast<char*>(calloc(1, ZV_CONN_RECV_BUFFER_LEN));
    if (recv_buffer_ == nullptr) {
        return 6;
    }
    recv_capacity_ = ZV_CONN_RECV_BUFFER_LEN;
    recv_len_ = 0;
    front_offset_ = 0;
    close_flag_ = 0;
    initialized_ = true;
    return 0;
}

// The descriptor is not known yet: fd_ keeps its starting value until Bind or Connect succeeds.
// After a failure network_ may remain allocated, and Destroy releases it.
int ZvConnection::Init(const std::string& ip, int port, ZvConnManager* manager) {
    if (ip.empty() || port <= 0 || manager == nullptr) {
        return 4;
    }
    network_ = new ZvNetwork();
    manager_ = manager;
    if (network_->Init(ip, port, ZvNetwork::ZV_SOCKET_PLAIN) != 0) {
        return 4;
    }
    return InitBuffers();
}

// Takes a descriptor that is already open, so fd_ is valid at once. Zero is refused along with
// negative values.
int ZvConnection::Init(int fd, ZvConnManager* manager) {
    if (fd <= 0 || manager == nullptr) {
        return 4;
    }
    network_ = new ZvNetwork();
    manager_ = manager;
    network_->Init(fd, ZvNetwork::ZV_SOCKET_PLAIN);
    fd_ = fd;
    return InitBuffers();
}

void ZvConnection::Destroy() {
    // Lowered first, so later calls to the queue and socket methods are turned away with 2. The
    // null checks below let Destroy run after a failed Init or a second time.
    initialized_ = false;
    work_thread_manager_mark_ = false;
    if (network_ != nullptr) {
        network_->Destroy();
        delete network_;
        network_ = nullptr;
    }
    free(recv_buffer_);
    recv_buffer_ = nullptr;
    if (send_mutex_ != nullptr) {
        send_mutex_->Lock();
    }
    // Frames still queued belong to the connection. They are released with free, so whoever queues
    // one must have allocated it with malloc or calloc.
    for (auto& item : send_queue_) {
        free(item.data);
    }
    send_queue_.clear();
    if (send_mutex_ != nullptr) {
        // The mutex has to be unlocked before it is deleted.
        send_mutex_->Unlock();
        delete send_mutex_;
        send_mutex_ = nullptr;
    }
    manager_ = nullptr;
    recv_capacity_ = 0;
    recv_len_ = 0;
    fd_ = -1;
    close_flag_ = 1;
}

int ZvConnection::OnEvent(struct epoll_event* event) {
    if (event == nullptr) {
        return 4;
    }
    // These are separate tests because one event can carry several bits. EPOLLIN together with
    // EPOLLHUP runs OnIn and then OnErr, so waiting data is offered before the connection is
    // marked closed.
    if (event->events & EPOLLOUT) {
        OnOut(event);
    }
    if (event->events & EPOLLIN) {
        OnIn(event);
    }
    if (event->events & EPOLLHUP) {
        OnErr(event);
    }
    return 0;
}

int ZvConnection::RemoteSystemOpLog(int level, const std::string& description_key,
                                    const std::vector<std::string>* description_params, int error_code,
                                    int notice_flag) {
    return QueueSystemOpLog("", level, description_key, description_params, error_code, notice_flag);
}

// Turns the record into JSON, wraps it in a log frame from this process to the PT server's uuid,
// and queues it. A result of 0 means queued, not sent.
int ZvConnection::QueueSystemOpLog(const std::string& op_user_uuid, int level, const std::string& description_key,
                                   const std::vector<std::string>* description_params, int error_code,
                                   int notice_flag) {
    if (description_key.empty()) {
        return 4;
    }
    ZvSystemLogMessage record;
    record.op_user_uuid = op_user_uuid;
    record.log_level = level;
    record.error_code = error_code;
    record.description_key = description_key;
    record.write_to_notice_flag = notice_flag;
    std::string json;
    int rc = ZvPacketHandler::ZvCreateSystemLogJsonStr(record, description_params, &json);
    if (rc != 0) {
        return rc;
    }
    if (manager_ == nullptr) {
        return 1;
    }
    char* frame = nullptr;
    int length = 0;
    rc = ZvPacketHandler::ZvCreateLogPacket(manager_->GetCurrentProcessUUID(), manager_->GetPTServerUUID(), 4, 6, 2,
                                            json.data(), static_cast<int>(json.size()), &frame, &length);
    if (rc != 0) {
        return rc;
    }
    // The queue owns the frame once this returns 0. On failure nothing has taken it, so it is
    // freed here.
    if (PutWriteQueueItem(frame, length) != 0) {
        free(frame);
        return 1;
    }
    return 0;
}

int ZvConnection::OnIn(struct epoll_event*) { return 0; }

int ZvConnection::OnOut(struct epoll_event*) { return 0; }

int ZvConnection::OnErr(struct epoll_event*) {
    CloseSelf();
    return 0;
}

// Only sets the mark. The object must survive until the running OnEvent returns, and the manager's
// Sweep deletes it later.
void ZvConnection::CloseSelf() { close_flag_ = 1; }

int ZvConnection::CloseConnection() { return 0; }

int ZvConnection::Listen() {
    if (!initialized_) {
        return 2;
    }
    return network_->Listen() == 0 ? 0 : 19;
}

int ZvConnection::Bind() {
    if (!initialized_) {
        return 2;
    }
    // Address reuse has to be set before Bind, since it affects only binds made after it.
    network_->SetReuseAddr();
    if (network_->Bind() != 0) {
        return 18;
    }
    fd_ = network_->GetSocket();
    return 0;
}

int ZvConnection::Connect() {
    if (!initialized_) {
        return 2;
    }
    if (network_->Connect() != 0) {
        return 20;
    }
    fd_ = network_->GetSocket();
    return 0;
}

int ZvConnection::SetNonBlocking() {
    if (!initialized_) {
        return 2;
    }
    return network_->SetNonBlocking() == 0 ? 0 : 21;
}

int ZvConnection::SetBlocking() {
    if (!initialized_) {
        return 2;
    }
    return network_->SetBlocking() == 0 ? 0 : 21;
}

std::string ZvConnection::GetPeerIP() {
    std::string ip;
    // The address getters of the network object report success as true, unlike the calls above,
    // where 0 is success.
    if (!initialized_ || network_ == nullptr || !network_->GetCurrentSocketIP(ip)) {
        return std::string();
    }
    return ip;
}

std::string ZvConnection::GetLocalIP() {
    std::string ip;
    if (!initialized_ || network_ == nullptr || !network_->GetLoacalScoketIP(ip)) {
        return std::string();
    }
    return ip;
}

// Stores the pointer without copying the data. On 0 the connection owns it; on 2 the caller still
// does.
int ZvConnection::PutWriteQueueItem(char* data, int& length) {
    if (!initialized_ || send_mutex_ == nullptr) {
        return 2;
    }
    send_mutex_->Lock();
    send_queue_.push_back(_ZV_SEND_ITEM{data, length});
    // The send lock is released before CtlFD takes the manager's map lock, so the two are not
    // nested here.
    send_mutex_->Unlock();
    if (manager_ != nullptr) {
        manager_->CtlFD(fd_, ZV_CONN_EVENT_IN_OUT);
    }
    return 0;
}

// Hands the oldest frame to the caller, who must then free it. An empty queue gives 5.
int ZvConnection::GetWriteQueueItem(char** data, int* length) {
    if (!initialized_ || send_mutex_ == nullptr) {
        return 2;
    }
    if (data == nullptr || length == nullptr) {
        return 4;
    }
    send_mutex_->Lock();
    if (send_queue_.empty()) {
        send_mutex_->Unlock();
        return 5;
    }
    *data = send_queue_.front().data;
    *length = send_queue_.front().length;
    send_queue_.pop_front();
    send_mutex_->Unlock();
    return 0;
}

// Tells an incomplete header (24, fewer than 16 bytes) from an unacceptable one (23). On success
// the total includes the header: a body of 100 gives 116.
int ZvConnection::ParsePacketHeader(const char* data, int length, int* total_length) {
    if (data == nullptr || length == 0 || total_length == nullptr) {
        return 4;
    }
    if (length < 16) {
        return 24;
    }
    // Unsigned bytes keep values of 0x80 and above from being sign-extended in the shifts.
    // Assembling the fields byte by byte reads little-endian on a host of either byte order.
    const unsigned char* p = reinterpret_cast<const unsigned char*>(data);
    uint32_t magic = static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
                     (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
    int32_t body = static_cast<int32_t>(static_cast<uint32_t>(p[4]) | (static_cast<uint32_t>(p[5]) << 8) |
                                        (static_cast<uint32_t>(p[6]) << 16) | (static_cast<uint32_t>(p[7]) << 24));
    if (magic != ZV_PACKET_MAGIC) {
        return 23;
    }
    // Keeps the sum below within int: the largest accepted body, 2147483631, gives exactly
    // 2147483647.
    if (body < 0 || body > 2147483647 - 16) {
        return 23;
    }
    *total_length = body + 16;
    return 0;
}
