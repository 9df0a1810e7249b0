#ifndef OSTRAND_NET_OSTRAND_LISTEN_CONNECTION_H
#define OSTRAND_NET_OSTRAND_LISTEN_CONNECTION_H

#include "ostrand_net/ostrand_work_thread.h"
#include "zv_netframwork/zv_service_listen_connection.h"

// A listening socket of the disk service: every accepted connection gets its own work thread.
class OstrandListenConnection : public ZvThreadListenConnection<OstrandWorkThread> {};

#endif
