#ifndef ZV_NETFRAMWORK_ZV_CLIENT_CONNECTION_H
#define ZV_NETFRAMWORK_ZV_CLIENT_CONNECTION_H

#include <cstdint>
#include <functional>
#include <string>

#include "zv_netframwork/zv_connection.h"

class ZvPacketHandler;
class ZvWorkThreadManager;

// The framed-packet connection: a non-blocking socket on the event loop that reassembles frames
// however the stream cuts them, dispatches each by kind, and sends the queued frames as the
// socket takes them. The read loop grows its buffer only as bytes arrive; a wrong magic or a
// length that lies closes the connection. Handlers run on the event-loop thread; the senders may
// run on any thread and touch only the send queue.
class ZvClientConnection : public ZvConnection {
public:
    // Without a work-thread manager every push to a work thread answers 2.
    explicit ZvClientConnection(ZvWorkThreadManager* work_thread_manager = nullptr);
    ~ZvClientConnection() override {}

    // 29 once the socket is drained; otherwise the code that closed the connection.
    int OnIn(struct epoll_event* event) override;
    // One send per writable event: 0 after a send, 5 for an empty queue, 29 when it would block.
    int OnOut(struct epoll_event* event) override;
    int OnErr(struct epoll_event* event) override;
    // Dispatch by packet kind; 0 whatever the handler answered (4 and 24 for unusable frames).
    int ParsePacket(const char* frame, int length) override;

    virtual int PackAndSendServerNotReadyAckPacket(int source_type, const char* frame, int length);
    virtual int PackAndSendHandShakeSuccessAckPacket(int source_type, const char* frame, int length);
    virtual int PackAndSendOpIdPacket(const char* frame, int length, int64_t op_id);
    virtual int PackAndSendInvalidDataAckPacket(int source_type);
    virtual int PackAndSendTargetConnLostPacket(int source_type, const char* frame, int length);
    virtual int HandleHandShakeSuccessAckPacket(const char* frame, int length);
    virtual int HandleNormalPacket(const char* frame, int length);
    // Services derive a connection and answer their requests here.
    virtual int HandlePublicPacket(int opcode_type, int opcode, const char* frame, int length);
    virtual int HandlePrivatePacket(int opcode_type, int opcode, const char* frame, int length);
    virtual int HandleOtherPacket(const char* frame, int length);
    // A copy of the frame goes to the work thread's reply queue; 35 for an unknown thread.
    virtual int HandlePushToThreadPacket(const std::string& thread_uuid, const char* frame, int length);
    virtual int HandleAckConnLostPacket(const char* frame, int length);

    int PackAndSendHandShakePacket(int carried_type, int source_type, int destination_type, int sub_kind,
                                   int handshake_value, const std::string& json);
    int PackAndSendRemoteLogPacket(const std::string& source_uuid, const std::string& destination_uuid,
                                   int source_type, int destination_type, int carried_type, const std::string& json);

private:
    typedef std::function<int(const ZvPacketHandler& view, char** out, int* out_length)> AnswerBuilder;
    // Builds an answer to frame from an owned copy of it and queues it.
    int AnswerWith(const char* frame, int length, const AnswerBuilder& build, const char* failure_line);
    // Queues a built frame, or frees it when the builder failed: the builder's or the queue's code.
    int QueueBuilt(int built, char* frame, int length, const char* failure_line);
    // Ends the read or write loop with result: logs the closing line and closes.
    int CloseWith(const char* loop, const char* function, int result);
    // Sets the events after the queue's first item went: writable too while items remain.
    void RemoveFrontItem();
};

#endif
