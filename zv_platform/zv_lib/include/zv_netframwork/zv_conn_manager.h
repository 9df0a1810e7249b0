#ifndef ZV_NETFRAMWORK_ZV_CONN_MANAGER_H
#define ZV_NETFRAMWORK_ZV_CONN_MANAGER_H

#include <cstdint>
#include <list>
#include <map>
#include <string>
#include <vector>

#include "zv_common/zv_mutex.h"
#include "zv_netframwork/zv_connection.h"
#include "zv_netframwork/zv_poll.h"

// The registry of watched connections and the wait-and-dispatch loop. It owns the connections
// registered with it (RemoveConnByFD hands one back to its owner). The descriptor-map, uuid-map
// and node-uuid mutexes are never held together, and none while a connection's handlers run.
class ZvConnManager {
public:
    ZvConnManager();
    ~ZvConnManager();
    ZvConnManager(const ZvConnManager&) = delete;
    ZvConnManager& operator=(const ZvConnManager&) = delete;

    // 0; 6 when the poll object cannot be allocated; 1 when the epoll set cannot be created.
    int Init();
    int Destroy();
    // Number of ready events dispatched, or -1 after a time-out or an error.
    virtual int WaitAndHandleEvent(int timeout);

    // 0; 4 for a null connection; 1 when the descriptor cannot be watched (nothing registered).
    int AddMapFdToConn(int fd, ZvConnection* connection, uint32_t mask);
    int RemoveConnByFD(int& fd);
    int DelConnByFD(int& fd);
    int QueryConnFromFD(int& fd, ZvConnection** connection);
    int CtlFD(int fd, uint32_t mask);

    int AddMapUUIDToFD(std::string uuid, int fd);
    int QueryFDFromUUID(const std::string& uuid, int* fd);
    int QueryConnFromUUID(const std::string& uuid, ZvConnection** connection);
    int DelConnByUUID(const std::string& uuid);
    int DelFDByUUID(const std::string& uuid);
    int CtlFDByUUID(const std::string& uuid, uint32_t mask);

    int CheckTimeout(std::list<std::string>* closed);
    int CheckAndCleanupPendingConn(std::list<std::string>* closed);
    int GetCloseConnUuids(std::vector<std::string>* uuids);

    std::string GetCurrentProcessUUID();
    std::string GetNodeServerUUID();
    std::string GetPTServerUUID();
    std::string GetNodeUuid();
    void SetPTServerUUID(const std::string& uuid);
    void SetRemoteServerFD(int& fd);
    int GetPTServerFlag();
    size_t ConnectionCount();

private:
    // Takes the connection of fd out of the map and the poll set: 15 when fd has none.
    int DetachConnByFD(int fd, ZvConnection** connection);
    int Sweep(std::list<std::string>* closed, bool keep_identified);

    ZvPoll* poll_;
    ZvMutex fd_map_mutex_;
    ZvMutex uuid_map_mutex_;
    std::map<int, ZvConnection*> fd_map_;
    std::map<std::string, int> uuid_map_;
    std::string current_process_uuid_;
    std::string pt_server_uuid_;
    std::string node_server_uuid_;
    int pt_server_flag_;
    int remote_server_fd_;
    // Guards the node uuid and the server's uuid and flag: the event loop sets them while any
    // thread that queues a log packet reads them.
    ZvMutex node_uuid_mutex_;
    std::string node_uuid_;
    bool initialized_;
};

#endif
