/*
 * Keeps the registry of live connections behind an epoll loop. One map leads from descriptor to
 * connection and owns what is registered in it; a second leads from uuid to descriptor, so a
 * lookup by uuid passes through both. WaitAndHandleEvent turns ready descriptors into OnEvent
 * calls, AddMapFdToConn and DetachConnByFD keep the first map and the poll in step, and Sweep
 * retires connections that are expired or marked closed. Init has to run first, because it creates
 * the poll object that waiting and registering need. Each map has its own mutex, and a third
 * guards the node and PT server identity.
 */
#include "zv_netframwork/zv_conn_manager.h"

#include <cstring>
#include <new>

#include "zv_common/zv_log.h"
#include "zv_common/zv_time.h"

namespace {

// Sweep compares this wall-clock value with GetTimeout, so deadlines have to be given in real-time
// seconds as well.
long long NowRealSeconds() { return ZvTime::Now(ZvTime::REAL_TIME).ToSecond(); }

}  // namespace

ZvConnManager::ZvConnManager() : poll_(nullptr), pt_server_flag_(0), remote_server_fd_(-1), initialized_(false) {}

// Frees nothing: the poll object and the remaining connections are released by Destroy, which has
// to be called before.
ZvConnManager::~ZvConnManager() {}

int ZvConnManager::Init() {
    // The nothrow form yields null when memory runs out, which is what lets Init answer 6 instead
    // of throwing.
    poll_ = new (std::nothrow) ZvPoll();
    if (poll_ == nullptr) {
        return 6;
    }
    node_uuid_mutex_.Lock();
    node_uuid_.clear();
    pt_server_flag_ = 0;
    node_uuid_mutex_.Unlock();
    // Reported, unlike a silent failure that would make every wait return at once and spin.
    int poll_result = poll_->Init();
    initialized_ = true;
    return poll_result == 0 ? 0 : 1;
}

int ZvConnManager::Destroy() {
    if (poll_ != nullptr) {
        poll_->Destroy();
        delete poll_;
        // Clearing the pointer makes a second Destroy skip this block and lets the poll_ checks in
        // the other methods see that polling is over.
        poll_ = nullptr;
    }
    // The connections leave the map under its lock and are destroyed after it: a connection
    // takes its send lock in Destroy, and under that lock it reaches CtlFD and this one.
    std::map<int, ZvConnection*> connections;
    fd_map_mutex_.Lock();
    connections.swap(fd_map_);
    fd_map_mutex_.Unlock();
    for (auto& entry : connections) {
        if (entry.second != nullptr) {
            entry.second->Destroy();
            delete entry.second;
        }
    }
    uuid_map_mutex_.Lock();
    uuid_map_.clear();
    uuid_map_mutex_.Unlock();
    initialized_ = false;
    return 0;
}

// Returns the number of events from the poll, or -1 when there is no poll object. A count of zero
// or less skips the dispatch loop.
int ZvConnManager::WaitAndHandleEvent(int timeout) {
    if (poll_ == nullptr) {
        return -1;
    }
    struct epoll_event events[ZV_POLL_MAX_EVENTS];
    memset(events, 0, sizeof(events));
    int count = poll_->ZvPollWait(events, timeout);
    for (int i = 0; i < count; ++i) {
        int fd = events[i].data.fd;
        ZvConnection* connection = nullptr;
        // Each descriptor is looked up afresh, since the handler of an earlier event in this batch
        // may have removed a later one; its event is then dropped. The map lock is already
        // released when OnEvent runs, so a handler can call back into the manager.
        if (QueryConnFromFD(fd, &connection) == 0 && connection != nullptr) {
            connection->OnEvent(&events[i]);
        }
    }
    return count;
}

// Registers a connection in the map and the poll, replacing one already held under the same
// descriptor. On 0 the manager owns the connection; on 4 or 1 it stays with the caller.
int ZvConnManager::AddMapFdToConn(int fd, ZvConnection* connection, uint32_t mask) {
    if (connection == nullptr) {
        return 4;
    }
    fd_map_mutex_.Lock();
    auto it = fd_map_.find(fd);
    if (it != fd_map_.end()) {
        ZvConnection* old = it->second;
        // The delete methods take this lock themselves, so it is released around them. Deleting by
        // uuid is preferred because it also drops the uuid entry, which DelConnByFD leaves behind.
        fd_map_mutex_.Unlock();
        std::string uuid = old != nullptr ? old->GetUUID() : std::string();
        if (!uuid.empty()) {
            DelConnByUUID(uuid);
        } else {
            DelConnByFD(fd);
        }
        fd_map_mutex_.Lock();
    }
    fd_map_[fd] = connection;
    fd_map_mutex_.Unlock();
    // The mask is remembered on the connection because DetachConnByFD passes it back to the poll
    // on removal.
    connection->SetEventMask(mask);
    if (poll_ == nullptr || poll_->ZvPollCtl(fd, 1, mask) != 0) {
        // A descriptor that cannot be watched would never be served: hand it back unregistered.
        fd_map_mutex_.Lock();
        auto again = fd_map_.find(fd);
        // The map was unlocked during the poll call, so the entry is erased only if it still holds
        // this very connection and not one registered since.
        if (again != fd_map_.end() && again->second == connection) {
            fd_map_.erase(again);
        }
        fd_map_mutex_.Unlock();
        return 1;
    }
    return 0;
}

// Shared first step of RemoveConnByFD and DelConnByFD. The entry is erased under the lock, so when
// two threads remove the same descriptor one gets the pointer and the other gets 15, and the
// connection is not deleted twice.
int ZvConnManager::DetachConnByFD(int fd, ZvConnection** connection) {
    fd_map_mutex_.Lock();
    auto it = fd_map_.find(fd);
    if (it == fd_map_.end()) {
        fd_map_mutex_.Unlock();
        return 15;
    }
    *connection = it->second;
    fd_map_.erase(it);
    fd_map_mutex_.Unlock();
    // Polling stops here, before either caller closes the connection.
    if (poll_ != nullptr) {
        poll_->ZvPollCtl(fd, 2, *connection != nullptr ? (*connection)->GetEventMask() : 0);
    }
    return 0;
}

// Closes the connection but neither destroys nor deletes it, so the object outlives its
// registration. Its uuid entry stays too, until the second pass of Sweep finds it without a
// descriptor.
int ZvConnManager::RemoveConnByFD(int& fd) {
    ZvConnection* connection = nullptr;
    const int ret = DetachConnByFD(fd, &connection);
    if (ret != 0) {
        return ret;
    }
    if (connection != nullptr) {
        connection->CloseConnection();
    }
    return 0;
}

int ZvConnManager::DelConnByFD(int& fd) {
    ZvConnection* connection = nullptr;
    const int ret = DetachConnByFD(fd, &connection);
    if (ret != 0) {
        return ret;
    }
    if (connection != nullptr) {
        connection->CloseConnection();
        // Destroy must come before delete: the ZvConnection destructor is empty, so the socket
        // wrapper, the receive buffer and the queued frames would leak without it.
        connection->Destroy();
        delete connection;
    }
    return 0;
}

// The pointer handed out still belongs to the manager and is good only until the connection is
// deleted; callers must not free it.
int ZvConnManager::QueryConnFromFD(int& fd, ZvConnection** connection) {
    if (fd < 0 || connection == nullptr) {
        return 4;
    }
    fd_map_mutex_.Lock();
    auto it = fd_map_.find(fd);
    if (it == fd_map_.end()) {
        fd_map_mutex_.Unlock();
        return 15;
    }
    *connection = it->second;
    fd_map_mutex_.Unlock();
    return 0;
}

// Changes the events watched for a registered descriptor. The lock is held through the poll call
// and SetEventMask, so the connection cannot be detached and deleted in between. PutWriteQueueItem
// comes here after queueing a frame.
int ZvConnManager::CtlFD(int fd, uint32_t mask) {
    if (fd < 0) {
        return 4;
    }
    fd_map_mutex_.Lock();
    auto it = fd_map_.find(fd);
    if (it == fd_map_.end()) {
        fd_map_mutex_.Unlock();
        return 15;
    }
    ZvConnection* connection = it->second;
    int result = 0;
    if (poll_ == nullptr || poll_->ZvPollCtl(fd, 3, mask) != 0) {
        result = 1;
    }
    if (connection != nullptr) {
        connection->SetEventMask(mask);
    }
    fd_map_mutex_.Unlock();
    return result;
}

// Binds a uuid to a registered descriptor, and the newest one wins. If "a" leads to 7 and is then
// added for 9, connection 7 is deleted and "a" leads to 9. An unregistered descriptor gives 15.
int ZvConnManager::AddMapUUIDToFD(std::string uuid, int fd) {
    if (uuid.empty()) {
        return 4;
    }
    fd_map_mutex_.Lock();
    auto fit = fd_map_.find(fd);
    ZvConnection* connection = fit != fd_map_.end() ? fit->second : nullptr;
    bool registered = fit != fd_map_.end();
    fd_map_mutex_.Unlock();
    if (!registered) {
        return 15;
    }
    uuid_map_mutex_.Lock();
    if (connection != nullptr) {
        connection->SetUUID(uuid);
    }
    auto it = uuid_map_.find(uuid);
    if (it == uuid_map_.end()) {
        uuid_map_[uuid] = fd;
    } else if (it->second != fd) {
        int old_fd = it->second;
        // The lock is released so that the old connection's close and destroy code runs without it
        // held.
        uuid_map_mutex_.Unlock();
        DelConnByFD(old_fd);
        uuid_map_mutex_.Lock();
        uuid_map_.erase(uuid);
        uuid_map_[uuid] = fd;
    }
    uuid_map_mutex_.Unlock();
    return 0;
}

int ZvConnManager::QueryFDFromUUID(const std::string& uuid, int* fd) {
    if (uuid.empty() || fd == nullptr) {
        return 4;
    }
    uuid_map_mutex_.Lock();
    auto it = uuid_map_.find(uuid);
    if (it == uuid_map_.end()) {
        uuid_map_mutex_.Unlock();
        return 16;
    }
    *fd = it->second;
    uuid_map_mutex_.Unlock();
    return 0;
}

int ZvConnManager::QueryConnFromUUID(const std::string& uuid, ZvConnection** connection) {
    if (uuid.empty() || connection == nullptr) {
        return 4;
    }
    int fd = -1;
    int result = QueryFDFromUUID(uuid, &fd);
    if (result != 0) {
        return result;
    }
    // The two lookups fail differently: an unknown uuid has already returned 16, while a uuid
    // whose descriptor has left the map gives 15 here.
    return QueryConnFromFD(fd, connection);
}

// An unknown uuid still returns 0, so the call can be repeated. The uuid entry is erased whether
// or not a connection was found.
int ZvConnManager::DelConnByUUID(const std::string& uuid) {
    if (uuid.empty()) {
        return 4;
    }
    int fd = -1;
    if (QueryFDFromUUID(uuid, &fd) == 0) {
        DelConnByFD(fd);
    }
    uuid_map_mutex_.Lock();
    uuid_map_.erase(uuid);
    uuid_map_mutex_.Unlock();
    return 0;
}

// Drops only the uuid entry; the connection stays registered and open under its descriptor.
int ZvConnManager::DelFDByUUID(const std::string& uuid) {
    if (uuid.empty()) {
        return 4;
    }
    uuid_map_mutex_.Lock();
    auto it = uuid_map_.find(uuid);
    if (it == uuid_map_.end()) {
        uuid_map_mutex_.Unlock();
        return 16;
    }
    uuid_map_.erase(it);
    uuid_map_mutex_.Unlock();
    return 0;
}

int ZvConnManager::CtlFDByUUID(const std::string& uuid, uint32_t mask) {
    if (uuid.empty()) {
        return 4;
    }
    ZvConnection* connection = nullptr;
    int result = QueryConnFromUUID(uuid, &connection);
    if (result != 0) {
        return result;
    }
    // A null connection turns into -1, which CtlFD refuses with 4.
    return CtlFD(connection != nullptr ? connection->GetFD() : -1, mask);
}

// Removes connections and adds their uuids to closed, if given. It walks a copy of the map,
// because DelConnByFD erases from the original during the loop.
int ZvConnManager::Sweep(std::list<std::string>* closed, bool keep_identified) {
    fd_map_mutex_.Lock();
    std::map<int, ZvConnection*> fds = fd_map_;
    fd_map_mutex_.Unlock();
    long long now = NowRealSeconds();
    for (auto& entry : fds) {
        ZvConnection* connection = entry.second;
        if (connection == nullptr) {
            continue;
        }
        std::string uuid = connection->GetUUID();
        bool expired = connection->GetTimeout() <= now;
        // The close flag always removes. Expiry removes every connection for CheckTimeout, but
        // only those without a uuid for CheckAndCleanupPendingConn. The limit is inclusive: a
        // timeout of 100 is expired when now is 100.
        bool remove = connection->GetCloseFlag() == 1 || (expired && (!keep_identified || uuid.empty()));
        if (!remove) {
            continue;
        }
        if (keep_identified) {
            ZV_LOG_BARE(ZV_LOG_DEBUG, 0, "close socket fd:%s uuid:%s", entry.first, uuid);
        } else {
            ZV_LOG_BARE(
                ZV_LOG_DEBUG, 0,
                "connection timeout or close by peer, uuid: %s, now: %s, last_heart_beat_time: %s, close_flag: %s",
                uuid, now, connection->GetTimeout(), connection->GetCloseFlag());
        }
        if (!uuid.empty()) {
            node_uuid_mutex_.Lock();
            if (uuid == pt_server_uuid_) {
                // Losing the PT server's connection lowers the flag but leaves its uuid readable.
                pt_server_flag_ = 0;
            }
            node_uuid_mutex_.Unlock();
            if (closed != nullptr) {
                closed->push_back(uuid);
            }
            // The uuid entry goes now; otherwise the second pass would find it without a
            // descriptor and report the same uuid twice.
            DelFDByUUID(uuid);
        }
        int fd = entry.first;
        DelConnByFD(fd);
    }
    // The second pass takes fresh copies and clears uuids whose descriptor has no connection any
    // more, such as those left by RemoveConnByFD.
    fd_map_mutex_.Lock();
    fds = fd_map_;
    fd_map_mutex_.Unlock();
    uuid_map_mutex_.Lock();
    std::map<std::string, int> uuids = uuid_map_;
    uuid_map_mutex_.Unlock();
    for (auto& entry : uuids) {
        if (fds.count(entry.second) == 0) {
            if (closed != nullptr) {
                closed->push_back(entry.first);
            }
            DelFDByUUID(entry.first);
        }
    }
    return 0;
}

int ZvConnManager::CheckTimeout(std::list<std::string>* closed) { return Sweep(closed, false); }

int ZvConnManager::CheckAndCleanupPendingConn(std::list<std::string>* closed) { return Sweep(closed, true); }

// Only reports the uuids of connections marked closed; removing them is left to Sweep. Connections
// without a uuid are passed over.
int ZvConnManager::GetCloseConnUuids(std::vector<std::string>* uuids) {
    fd_map_mutex_.Lock();
    std::map<int, ZvConnection*> fds = fd_map_;
    fd_map_mutex_.Unlock();
    for (auto& entry : fds) {
        if (entry.second != nullptr && entry.second->GetCloseFlag() == 1 && !entry.second->GetUUID().empty() &&
            uuids != nullptr) {
            uuids->push_back(entry.second->GetUUID());
        }
    }
    return 0;
}

std::string ZvConnManager::GetCurrentProcessUUID() { return current_process_uuid_; }

std::string ZvConnManager::GetNodeServerUUID() { return node_server_uuid_; }

// The copy is made under the lock, so SetPTServerUUID cannot change the string while it is being
// read.
std::string ZvConnManager::GetPTServerUUID() {
    node_uuid_mutex_.Lock();
    std::string uuid = pt_server_uuid_;
    node_uuid_mutex_.Unlock();
    return uuid;
}

int ZvConnManager::GetPTServerFlag() {
    node_uuid_mutex_.Lock();
    int flag = pt_server_flag_;
    node_uuid_mutex_.Unlock();
    return flag;
}

std::string ZvConnManager::GetNodeUuid() {
    node_uuid_mutex_.Lock();
    std::string uuid = node_uuid_;
    node_uuid_mutex_.Unlock();
    return uuid;
}

void ZvConnManager::SetPTServerUUID(const std::string& uuid) {
    // The uuid and the flag change under one lock, the same one Sweep holds while it compares the
    // uuid and clears the flag, so it sees a matching pair.
    node_uuid_mutex_.Lock();
    pt_server_uuid_ = uuid;
    pt_server_flag_ = 1;
    node_uuid_mutex_.Unlock();
}

void ZvConnManager::SetRemoteServerFD(int& fd) { remote_server_fd_ = fd; }

size_t ZvConnManager::ConnectionCount() {
    fd_map_mutex_.Lock();
    size_t n = fd_map_.size();
    fd_map_mutex_.Unlock();
    return n;
}
