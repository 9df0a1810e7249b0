#ifndef ZV_STORAGE_ZV_CEPH_CONTROLLER_H
#define ZV_STORAGE_ZV_CEPH_CONTROLLER_H

#include <rados/librados.h>
#include <rbd/librbd.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "zv_common/zv_cond.h"
#include "zv_common/zv_mutex.h"

class ZvBitmap;
namespace librbd {
class Image;
}

// One open RBD image: its pool's io context, the image, and the bookkeeping of the asynchronous
// writes issued on it. The caller owns it; librbd's completion threads touch only the mutex,
// the pending count and the error word.
struct VmCephRbdHandle {
    VmCephRbdHandle();
    // Waits for writes still in flight: their completions point into this record.
    ~VmCephRbdHandle();
    VmCephRbdHandle(const VmCephRbdHandle&) = delete;
    VmCephRbdHandle& operator=(const VmCephRbdHandle&) = delete;

    bool HasImage() const { return image != nullptr || read_only_image != nullptr; }

    rados_ioctx_t io_ctx;
    // A writable open's image (librbd's C interface).
    rbd_image_t image;
    // A read-only open's one image, through librbd's C++ interface: its reads can hand over
    // librbd's own buffers.
    librbd::Image* read_only_image = nullptr;
    ZvMutex mutex;
    bool aio_started;
    uint64_t aio_pending;
    int32_t aio_error;
};

// One asynchronous piece; its data follows the record in the same block.
struct AioWriteArg {
    ZvMutex* mutex;
    uint64_t* pending;
    int32_t* error;
    uint64_t offset;
};

// Told once when an asynchronous read ends: the bytes read, or a negative errno.
using ZvRbdReadDone = void (*)(int64_t result, void* arg);

// What one read brought, in librbd's own buffers: pieces in image order, kept until this goes.
class ZvRbdHeldBytes {
public:
    ~ZvRbdHeldBytes();
    size_t Count() const { return pieces_.size(); }
    const char* Piece(size_t i, uint64_t* length) const {
        *length = pieces_[i].second;
        return pieces_[i].first;
    }

private:
    friend class ZvCephController;
    struct List;
    explicit ZvRbdHeldBytes(List* list) : list_(list) {}
    ZvRbdHeldBytes(const ZvRbdHeldBytes&) = delete;
    ZvRbdHeldBytes& operator=(const ZvRbdHeldBytes&) = delete;

    List* list_;
    std::vector<std::pair<const char*, uint64_t>> pieces_;
};

// Told once when a held read ends: the bytes read and what holds them (the callee's from
// then on), or a negative errno and null.
using ZvRbdHeldDone = void (*)(int64_t result, ZvRbdHeldBytes* bytes, void* arg);

// Argument of the bitmap diff walks: bit i stands for the cluster at base_offset + i * block_size.
// found, when set, is told each run of bits [first, end) as the walk sets it (on the walking
// thread, in offset order), so that a caller can act on it before the walk ends.
struct IteratorArg {
    int32_t block_size = 0;
    uint64_t base_offset = 0;
    ZvBitmap* bitmap = nullptr;
    uint64_t* bit_count = nullptr;
    void (*found)(void* found_arg, uint64_t first, uint64_t end) = nullptr;
    void* found_arg = nullptr;
};

// Argument of the index-item diff walk (op code 2): one item byte per cluster.
struct IteratorArgV2 {
    int32_t cluster_size = 0;
    uint64_t base_offset = 0;
    uint8_t* index_items = nullptr;
    uint64_t item_count = 0;
};

// The identity of one cluster connection: the client id and digests of what authenticates it,
// the settings taken from the configuration and the keyring file's content. Two opens share a
// connection only when they would prove themselves alike; the files' paths play no part.
struct ZvCephClusterKey {
    std::string client;
    std::string settings_digest;
    std::string keyring_digest;
    bool operator<(const ZvCephClusterKey& other) const;
};

// One cluster connection (client id, keyring file, conf file) and the RBD operations on it.
// Connections are shared through ZvCephHashController; the image operations keep no state here.
class ZvCephController {
public:
    ZvCephController();
    ~ZvCephController();
    ZvCephController(const ZvCephController&) = delete;
    ZvCephController& operator=(const ZvCephController&) = delete;

    // ---- connection ----
    // Connects as client.<keyring_type> (client.admin when empty) with the keyring file, and
    // from the configuration file only the settings ZvCephClientConf keeps. No file is read by
    // the client library itself, and every option that names a local path or action is pinned
    // (the admin socket off, the log in our folder, plugin and run folders at the library's
    // own defaults), so neither the text nor the cluster's configuration database can move it.
    // The settings are the configuration's, already taken; conf_path is only named in the log.
    int Init(const std::string& keyring_type, const std::string& keyring_path, const std::string& conf_path,
             const std::vector<std::pair<std::string, std::string>>& settings, int timeout);
    int DestroyRados();
    // The value an option has on the live connection: 0, 2 when not connected, 4 for a null
    // out, else 307 (an option the client does not know).
    int GetConfValue(const std::string& name, std::string* value) const;
    const ZvCephClusterKey& GetKey() const { return key_; }
    void SetKey(const ZvCephClusterKey& key) { key_ = key; }
    int GetClusterCount() const { return cluster_count_; }
    void SetClusterCount(int count) { cluster_count_ = count; }
    void IncreaseClusterCount() { ++cluster_count_; }
    void DecreaseClusterCount() { --cluster_count_; }

    // Folder of the Ceph client's own log file ("<dir>/ceph.log"). Until it is set the client
    // logs into the process logger's folder, and to no file while that logger is not running.
    static void SetLogDir(const std::string& dir);
    static std::string GetLogDir();

    // ---- images ----
    int CreateIoCtx(rados_ioctx_t& ioctx, const std::string& pool);
    int DeleteIoCtx(rados_ioctx_t& ioctx);
    int GetObjPathNameById(rados_ioctx_t& ioctx, const std::string& name, std::string* out);
    // Opens name (at snap, when given) on the handle's io context: writable through librbd's C
    // interface, read only through its C++ interface (one image either way).
    int RbdOpen(VmCephRbdHandle* handle, const std::string& name, const char* snap);
    int RbdOpenReadOnly(VmCephRbdHandle* handle, const std::string& name, const char* snap);
    int RbdClose(VmCephRbdHandle* handle);
    int AioEnd(VmCephRbdHandle* handle);
    int RbdGetSize(VmCephRbdHandle* handle, uint64_t* size);
    int RbdRead(VmCephRbdHandle* handle, uint64_t offset, uint64_t length, char* buffer);
    int RbdWrite(VmCephRbdHandle* handle, uint64_t offset, uint64_t length, const char* data);
    // The length once every piece is queued, or a negative errno when nothing more could be queued.
    int RbdAioWrite(VmCephRbdHandle* handle, uint64_t offset, uint64_t length, const char* data);
    // Starts reading length bytes at offset into buffer: 0, and done(result, arg) follows once on
    // a librbd thread; or a negative errno, and done is never called. The buffer and the image
    // must stay until done.
    int RbdAioRead(VmCephRbdHandle* handle, uint64_t offset, uint64_t length, char* buffer, ZvRbdReadDone done,
                   void* arg);
    // A read whose bytes stay in librbd's buffers (no copy into the caller's): 0 and done
    // follows once, or a negative errno and nothing started. Only for a read-only open
    // (RbdOpenReadOnly); -EINVAL for any other.
    int RbdAioReadHeld(VmCephRbdHandle* handle, uint64_t offset, uint64_t length, ZvRbdHeldDone done, void* arg);

    int RbdDiffIterator(VmCephRbdHandle* handle, const char* from, uint64_t offset, uint64_t length, int* changed);
    int RbdDiffIteratorBitmap(VmCephRbdHandle* handle, const char* from, uint64_t offset, uint64_t length,
                              IteratorArg* arg);
    int RbdDiffIteratorOldVer(VmCephRbdHandle* handle, const char* from, uint64_t offset, uint64_t length,
                              int* changed);
    int RbdDiffIteratorBitmapOldVer(VmCephRbdHandle* handle, const char* from, uint64_t offset, uint64_t length,
                                    IteratorArg* arg);
    int RbdDiffIteratorV2(int op_code, VmCephRbdHandle* handle, const char* from, uint64_t offset, uint64_t length,
                          void* arg);

    // Pool-level operations: each opens and closes everything itself.
    int CreateRbdSnapshot(const std::string& pool, const std::string& image, const std::string& snap);
    int DeleteRbdSnapshot(const std::string& pool, const std::string& image, const std::string& snap);
    // 0 when the image has the snapshot and it is not protected, so that a removal can take it;
    // 318 when it has none of that name or it is protected.
    int CheckRbdSnapshotRemovable(const std::string& pool, const std::string& image, const std::string& snap);
    int GetRbdSnapshotList(const std::string& pool, const std::string& image, std::vector<std::string>* names);
    int GetRbdSize(const std::string& pool, const std::string& image, uint64_t* size);

    static int IteratorCallBackV2(uint64_t offset, size_t length, int exists, void* arg);
    static int IteratorCallBackMutiClusterV2(uint64_t offset, size_t length, int exists, void* arg);

private:
    int OpenImage(VmCephRbdHandle* handle, const std::string& name, const char* snap, bool read_only);
    // The frame of the pool-level operations around one open image.
    template <typename Work>
    int WithPoolImage(const std::string& pool, const std::string& image, Work work);

    rados_t cluster_;
    int cluster_count_;
    ZvCephClusterKey key_;
};

int IteratorCallBack(uint64_t offset, size_t length, int exists, void* arg);
int IteratorCallBackBitmap(uint64_t offset, size_t length, int exists, void* arg);
void AioWriteCb(rbd_completion_t completion, void* arg);

// The process-wide cache of cluster connections. A connection is made outside the cache lock:
// while one cluster connects (up to its time-out), every other cluster is found and released
// at once, and further users of the connecting cluster wait for that one attempt and share
// its outcome. The last release takes the connection out at once and has it shut down on
// another thread (ZvCephShutdownThread), so the release does not wait for it.
class ZvCephHashController {
public:
    static ZvCephHashController* GetGlobalCephHash();
    static void GlobalDestroyCephHash();

    // The connection of the client id, keyring file and configuration file, keyed by what they
    // hold (ZvCephClusterKey), so a second open with another key never gets the first's
    // connection: 0 with *out set; 4 for a null out; 307 when a file cannot be read or the
    // connect fails; 6 without memory.
    int FindOrCreateCephController(const std::string& keyring_type, const std::string& keyring_path,
                                   const std::string& conf_path, ZvCephController** out, int timeout);
    void DecreaseCephIoRequest(ZvCephController* controller);
    // Forgets and shuts down the connection the three name (keyed as above), whoever still holds
    // it: 0, or 321 when none is cached (or it is still connecting, or a file cannot be read).
    // Takes the cache lock itself.
    int DelCephController(const std::string& keyring_type, const std::string& keyring_path,
                          const std::string& conf_path);
    // Forgets every entry without shutting any down (process end).
    void Destroy();
    // Flushes, shuts down and deletes a connection out of the cache.
    static void ShutDown(ZvCephController* controller);

    // Number of cached connections, those still connecting included (for diagnostics).
    size_t Size();

private:
    struct Entry {
        ZvCephController* controller = nullptr;
        bool connecting = true;
        int result = 0;  // of the connect, once it is over
    };

    ZvCephHashController() {}
    ~ZvCephHashController() {}
    // The key and the settings of the three, from the files' contents: 0 or 307 (logged).
    static int Prepare(const std::string& keyring_type, const std::string& keyring_path,
                       const std::string& conf_path, ZvCephClusterKey* key,
                       std::vector<std::pair<std::string, std::string>>* settings);
    // The connected controller of key, taken out of the map; null when there is none. Lock held.
    ZvCephController* TakeOut(const ZvCephClusterKey& key, const ZvCephController* only);

    std::map<ZvCephClusterKey, std::shared_ptr<Entry>> cache_;
    ZvMutex mutex_;
    ZvCond connected_;

    static std::atomic<ZvCephHashController*> s_ceph_hash;
    static ZvMutex s_ceph_instance_mutex;
};

#endif
