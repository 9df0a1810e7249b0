#ifndef ZV_WORK_ZV_RPC_WORK_THREAD_H
#define ZV_WORK_ZV_RPC_WORK_THREAD_H

#include <string>

#include "zv_common/zv_network.h"
#include "zv_rpc/zv_base_rpc_server.h"
#include "zv_work/zv_work_thread.h"

// One accepted connection of a service, served on a thread of its own: the RPC handshake,
// then the request loop of the service's server, which the derived thread embeds and hands
// to this base. The clear thread reaps it once Run has marked it finished.
class ZvRpcWorkThread : public ZvWorkThread {
public:
    // log_source names the derived thread's file in its log lines. The server is the derived
    // thread's member and lives as long as this object.
    ZvRpcWorkThread(ZvBaseRpcServer* server, const char* log_source);
    ~ZvRpcWorkThread() override;

    // 0; 4 for a null manager or an fd below 1; 1 when the socket cannot be wrapped; else the
    // server's Init code. From an fd of 1 up the socket is the thread's: closed here on failure.
    int Init(ZvWorkThreadManager* manager, int fd);
    using ZvWorkThread::Init;  // the framed-packet form stays callable
    // True after a served connection, false after a failed handshake.
    bool Run() override;
    int Destroy() override;

protected:
    // Runs on the thread just before the handshake.
    virtual void PrepareHandshake() {}

    ZvNetwork network_;
    // Whether "connection close" is also logged after a failed handshake.
    bool log_close_after_failed_handshake_;

private:
    ZvBaseRpcServer* server_;
    const char* log_source_;
};

#endif
