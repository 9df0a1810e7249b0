#ifndef ZV_NETFRAMWORK_ZV_CONNECTION_H
#define ZV_NETFRAMWORK_ZV_CONNECTION_H

#include <sys/epoll.h>

#include <atomic>
#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include "zv_common/zv_mutex.h"
#include "zv_common/zv_network.h"

class ZvConnManager;
class ZvWorkThreadManager;

// Event masks the framework registers.
enum ZvConnEventMask : uint32_t {
    ZV_CONN_EVENT_IN = 0x80000001u,      // EPOLLET | EPOLLIN: listeners, nothing to send
    ZV_CONN_EVENT_IN_OUT = 0x80000005u,  // EPOLLET | EPOLLOUT | EPOLLIN: data queued to send
};

// One queued outgoing buffer (malloc'ed); whoever takes it out of a queue frees it.
struct _ZV_SEND_ITEM {
    char* data;
    int length;
};

const int ZV_CONN_RECV_BUFFER_LEN = 40960;
const uint32_t ZV_PACKET_MAGIC = 0xFAFBFCFDu;

// Base of everything registered with a ZvConnManager. The manager deletes registered
// connections through this virtual destructor; buffers, the network and the mutex are released
// by Destroy, never by the destructor.
//
// A listen connection of a service derives from it: Init(ip, port, manager, work-thread
// manager), Bind, Listen, SetNonBlocking, AddMapFdToConn(GetFD(), conn, ZV_CONN_EVENT_IN); its
// OnIn accepts until ZvNetwork::Accept answers 29 (edge-triggered) and hands each socket to a
// work thread; its OnErr does nothing so a hang-up never closes a listener.
class ZvConnection {
public:
    ZvConnection();
    virtual ~ZvConnection();
    ZvConnection(const ZvConnection&) = delete;
    ZvConnection& operator=(const ZvConnection&) = delete;

    virtual int Init(const std::string& ip, int port, ZvConnManager* manager);
    virtual int Init(int fd, ZvConnManager* manager);
    virtual void Destroy();
    virtual int OnEvent(struct epoll_event* event);
    // Framed log packets belong to the client connection; a plain connection has nothing to send.
    virtual int RemoteSystemOpLog(int level, const std::string& description_key,
                                  const std::vector<std::string>* description_params, int error_code,
                                  int notice_flag);
    // The system-operation log on behalf of op_user_uuid: a log packet from type 4 to the peer
    // server (type 6) on the send queue. 0; 4 for an empty key; 1 without a manager or when
    // queueing fails; otherwise the builder's code.
    int QueueSystemOpLog(const std::string& op_user_uuid, int level, const std::string& description_key,
                         const std::vector<std::string>* description_params, int error_code, int notice_flag);
    virtual int OnIn(struct epoll_event* event);
    virtual int OnOut(struct epoll_event* event);
    virtual int OnErr(struct epoll_event* event);
    virtual int ParsePacketHeader(const char* data, int length, int* total_length);
    virtual int ParsePacket(const char* data, int length) = 0;

    void CloseSelf();
    int CloseConnection();
    int Listen();
    int Bind();
    int Connect();
    int SetNonBlocking();
    int SetBlocking();
    std::string GetPeerIP();
    std::string GetLocalIP();

    int PutWriteQueueItem(char* data, int& length);
    int GetWriteQueueItem(char** data, int* length);

    int GetFD() const { return fd_; }
    uint32_t GetEventMask() const { return event_mask_; }
    int64_t GetTimeout() const { return deadline_; }
    int GetCloseFlag() const { return close_flag_; }
    std::string GetUUID() const { return uuid_; }
    ZvConnManager* GetConnectionManager() const { return manager_; }
    ZvNetwork* GetNetwork() const { return network_; }
    bool IsInitialized() const { return initialized_; }

    void SetEventMask(uint32_t mask) { event_mask_ = mask; }
    void SetTimeout(int64_t deadline) { deadline_ = deadline; }
    void SetUUID(std::string uuid) { uuid_ = uuid; }

protected:
    int InitBuffers();

    ZvConnManager* manager_;
    ZvNetwork* network_;
    int fd_;
    uint32_t event_mask_;
    std::string uuid_;
    int64_t deadline_;
    // Set on the event loop, read by the manager's sweep and by any thread that logs through
    // the connection.
    std::atomic<int> close_flag_;
    char* recv_buffer_;
    int recv_len_;
    int recv_capacity_;
    std::list<_ZV_SEND_ITEM> send_queue_;
    ZvMutex* send_mutex_;
    int front_offset_;
    bool initialized_;
    ZvWorkThreadManager* work_thread_manager_;
    bool work_thread_manager_mark_;
};

#endif
