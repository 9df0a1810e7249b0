/*
 * Wraps librados and librbd: it connects to a cluster, opens images, reads and writes them, walks
 * their changed extents and manages snapshots. A VmCephRbdHandle carries an I/O context and an
 * image opened either by RbdOpen or by RbdOpenReadOnly, and the transfer methods use librbd's C or
 * C++ interface to match. Asynchronous writes count themselves in the handle under its mutex, so
 * RbdClose can wait for them. ZvCephHashController shares one connected controller among callers
 * with the same client, settings and keyring, counts its users, and has it shut down when the last
 * one leaves.
 */
#include "zv_storage/zv_ceph_controller.h"

#include <errno.h>
#include <rbd/librbd.hpp>

#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>
#include <new>
#include <tuple>

#include "zv_common/zv_bitmap.h"
#include "zv_common/zv_common_util.h"
#include "zv_common/zv_error.h"
#include "zv_common/zv_log.h"
#include "zv_common/zv_util.h"
#include "zv_common/zv_log_text.h"
#include "zv_storage/zv_ceph_client_conf.h"
#include "zv_storage/zv_ceph_shutdown_thread.h"

#define LOG_SOURCE "src/zv_storage/zv_ceph_controller"

namespace {

// Transfers go to the cluster in pieces of at most 2 MiB.
const uint64_t kPieceSize = 0x200000;
// Sequential access, no caching; asynchronous writes also "will not be needed again".
const int kRwOpFlags = LIBRADOS_OP_FLAG_FADVISE_SEQUENTIAL | LIBRADOS_OP_FLAG_FADVISE_NOCACHE;
const int kAioOpFlags = kRwOpFlags | LIBRADOS_OP_FLAG_FADVISE_DONTNEED;
const uint64_t kMaxPending = 100;
// A size in bytes, not entries: GetObjPathNameById divides it by the size of one spec and enlarges
// the list when librbd asks for more.
const size_t kFirstListBytes = 1024;
// Only a first guess; GetRbdSnapshotList tries again with the count librbd reports when an image
// has more.
const int kFirstSnapRecords = 128;

// Guards g_log_dir, which all controllers share. Init reads it once for each connection, so a new
// folder affects later connections only.
ZvMutex g_log_dir_mutex;
std::string g_log_dir;


std::string Address(const void* p) { return ZvUtil::ValueToAddress(p); }
void MilliSleep(unsigned ms) { ZvUtil::ZvMilliSleep(ms); }

bool StartsWith(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

// Clusters [first, end) of the range that one extent touches, cut at count.
bool ExtentClusters(uint64_t base, int64_t cluster, uint64_t count, uint64_t offset, uint64_t length,
                    uint64_t* first, uint64_t* end) {
    if (cluster <= 0) {
        return false;
    }
    uint64_t c = static_cast<uint64_t>(cluster);
    // With base 100, cluster 64, offset 150 and length 100, start is 50 and stop is 150, which
    // gives first 0 and end 3: a cluster that is only partly touched counts at both ends. An
    // extent that begins before base is clipped to start at 0.
    uint64_t start = offset > base ? offset - base : 0;
    uint64_t stop = offset + length;
    // The sum wrapped around; pinning it to the largest value lets the extent reach the end of the
    // range, where it would otherwise look empty.
    if (stop < offset) {
        stop = std::numeric_limits<uint64_t>::max();
    }
    stop = stop > base ? stop - base : 0;
    if (stop <= start) {
        return false;
    }
    *first = start / c;
    *end = stop / c + (stop % c != 0 ? 1 : 0);
    // The cut keeps the callers' loops inside their bitmap or index array. An extent wholly past
    // count leaves first at or above end, so the result is false.
    if (*end > count) {
        *end = count;
    }
    return *first < *end;
}

// The bitmap walk of a diff against a snapshot: an extent that lost its data (discarded, or its
// object removed) differs from the snapshot just as one that was written.
int IteratorCallBackBitmapDiff(uint64_t offset, size_t length, int exists, void* arg) {
    (void)exists;
    return IteratorCallBackBitmap(offset, length, 1, arg);
}

// Passing 1 makes IteratorCallBack report a change for every extent of a diff, also for one that
// no longer holds data.
int IteratorCallBackDiff(uint64_t offset, size_t length, int exists, void* arg) {
    (void)exists;
    return IteratorCallBack(offset, length, 1, arg);
}

// Options that name a local path or a local action. A value is set as given; a null value
// keeps the client's own default (or what the connection was given), set again so that it
// holds over anything the cluster's configuration database says.
struct Pin {
    const char* name;
    const char* value;
};
// Init goes through this table after its other options are set. That order matters for the null
// entries: they read back what is in force at that moment, such as the keyring and log_file chosen
// just before, and fix it.
const Pin kPins[] = {
    {"admin_socket", ""},
    {"admin_socket_mode", ""},
    {"log_to_stderr", "false"},
    {"err_to_stderr", "false"},
    {"log_to_syslog", "false"},
    {"err_to_syslog", "false"},
    {"log_to_graylog", "false"},
    {"err_to_graylog", "false"},
    {"log_to_journald", "false"},
    {"err_to_journald", "false"},
    {"clog_to_syslog", "false"},
    {"clog_to_graylog", "false"},
    {"crush_location_hook", ""},
    {"heartbeat_file", ""},
    {"rbd_plugins", ""},
    {"openssl_engine_opts", ""},
    {"rbd_tracing", "false"},
    {"rados_tracing", "false"},
    {"event_tracing", "false"},
    {"key", ""},
    {"keyfile", ""},
    {"chdir", ""},
    {"pid_file", ""},
    {"setuser", ""},
    {"setgroup", ""},
    {"setuser_match_path", ""},
    {"keyring", nullptr},
    {"log_file", nullptr},
    {"log_to_file", nullptr},
    {"run_dir", nullptr},
    {"crash_dir", nullptr},
    {"exporter_sock_dir", nullptr},
    {"plugin_dir", nullptr},
    {"erasure_code_dir", nullptr},
    {"plugin_crypto_accelerator", nullptr},
    {"immutable_object_cache_path", nullptr},
    {"immutable_object_cache_sock", nullptr},
    {"rbd_persistent_cache_mode", nullptr},
    {"rbd_persistent_cache_path", nullptr},
    {"gss_ktab_client_file", nullptr},
    {"ms_type", nullptr},
    {"ms_public_type", nullptr},
    {"ms_cluster_type", nullptr},
};

// A missing found callback is allowed and therefore not tested here; IteratorCallBackBitmap tests
// it before the call.
bool ValidBitmapArg(const IteratorArg* arg) {
    return arg != nullptr && arg->block_size > 0 && arg->bitmap != nullptr && arg->bit_count != nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// VmCephRbdHandle

VmCephRbdHandle::VmCephRbdHandle()
    : io_ctx(nullptr), image(nullptr), aio_started(false), aio_pending(0), aio_error(0) {}

// Does not close image: RbdClose has to do that, or the image belongs to someone else, as in
// GetRbdSize.
VmCephRbdHandle::~VmCephRbdHandle() {
    delete read_only_image;  // closes it
    // Write callbacks hold pointers to this handle's mutex, count and error, so its memory has to
    // stay until the count is 0.
    for (;;) {
        mutex.Lock();
        uint64_t pending = aio_pending;
        mutex.Unlock();
        if (pending == 0) {
            break;
        }
        MilliSleep(1);
    }
}

// ---------------------------------------------------------------------------------------------
// Connection

ZvCephController::ZvCephController() : cluster_(nullptr), cluster_count_(0) {}

ZvCephController::~ZvCephController() {}

void ZvCephController::SetLogDir(const std::string& dir) {
    g_log_dir_mutex.Lock();
    g_log_dir = dir;
    g_log_dir_mutex.Unlock();
}

std::string ZvCephController::GetLogDir() {
    g_log_dir_mutex.Lock();
    std::string dir = g_log_dir;
    g_log_dir_mutex.Unlock();
    return dir;
}

// Sets up the connection in a fixed order: the settings from the file, then the options chosen
// here, then the pins, and the connect last. A later rados_conf_set replaces an earlier one, so a
// file's setting cannot win over the timeouts, the cache or the log file. cluster_ is set only
// after a successful connect; after any failure past rados_create2 the local handle is shut down.
int ZvCephController::Init(const std::string& keyring_type, const std::string& keyring_path,
                           const std::string& conf_path,
                           const std::vector<std::pair<std::string, std::string>>& settings, int timeout) {
    // The cluster name is what a configuration file would have set: "$cluster" in a keyring
    // path means "ceph".
    const std::string name = "client." + (keyring_type.empty() ? std::string("admin") : keyring_type);
    rados_t cluster = nullptr;
    int ret = rados_create2(&cluster, "ceph", name.c_str(), 0);
    if (ret < 0) {
        ZV_LOG(ZV_LOG_ERROR, 307, "init error, ceph_err: %s", static_cast<int64_t>(ret));
        return 307;
    }
    // Takes the line as an argument so that the log points at the failing option and not at this
    // lambda. It also shuts the handle down, which a failing exit from here on has to do.
    auto fail = [&](int line, const char* message, int err) {
        zv_log::Line(ZV_LOG_ERROR, 307, LOG_SOURCE, line, __FUNCTION__, message, static_cast<int64_t>(err));
        rados_shutdown(cluster);
        return 307;
    };

    for (const auto& setting : settings) {
        ret = rados_conf_set(cluster, setting.first.c_str(), setting.second.c_str());
        if (ret < 0) {
            // A value the client cannot take is left at its default, as a file read would.
            ZV_LOG(ZV_LOG_WARN, 307, "ceph option not taken, option: %s, ceph_err: %s", ZvLogPiece(setting.first),
                   static_cast<int64_t>(ret));
        }
    }

    std::string timeout_text = std::to_string(timeout);
    struct Option {
        const char* name;
        std::string value;
        const char* message;
    };
    std::vector<Option> options;
    // Without a path, a keyring named in the settings stays in force.
    if (!keyring_path.empty()) {
        options.push_back({"keyring", keyring_path, "init error, ceph_err: %s"});
    }
    options.push_back({"client_mount_timeout", timeout_text, "client_mount_timeout error, ceph_err: %s"});
    options.push_back({"rados_mon_op_timeout", timeout_text, "rados_mon_op_timeout error, ceph_err: %s"});
    options.push_back({"rados_osd_op_timeout", timeout_text, "rados_osd_op_timeout error, ceph_err: %s"});
    // Without librbd's client cache, a finished write has reached the cluster and not just this
    // process's memory.
    options.push_back({"rbd_cache", "false", "rbd_cache error, ceph_err: %s"});
    std::string log_dir = GetLogDir();
    if (log_dir.empty()) {
        log_dir = ZvLog::GetLogger()->LogDir();
    }
    // Trailing slashes go, so "/var/log//" leads to "/var/log/ceph.log"; a lone "/" is kept
    // because the size test stops there.
    while (log_dir.size() > 1 && log_dir.back() == '/') {
        log_dir.pop_back();
    }
    // With no folder known the client writes no log file at all.
    options.push_back({"log_file", log_dir.empty() ? std::string() : log_dir + "/ceph.log",
                       "log_file error, ceph_err: %s"});
    for (const Option& option : options) {
        ret = rados_conf_set(cluster, option.name, option.value.c_str());
        if (ret < 0) {
            return fail(__LINE__, option.message, ret);
        }
    }
    // A bitmap's diff walk asks the objects this many at a time (the client's 10 leaves most of
    // a backup's wait for its bitmap on round trips); a client without the option walks as it does.
    (void)rados_conf_set(cluster, "rbd_concurrent_management_ops", "64");
    // Set last, at the level a cluster's configuration database cannot override.
    for (const Pin& pin : kPins) {
        std::string value;
        if (pin.value != nullptr) {
            value = pin.value;
        } else {
            char buf[4096];
            ret = rados_conf_get(cluster, pin.name, buf, sizeof(buf));
            if (ret == -ENOENT) {
                continue;  // not an option of this client: nothing can set it either
            }
            if (ret < 0) {
                return fail(__LINE__, "pin ceph option error, ceph_err: %s", ret);
            }
            value = buf;
        }
        ret = rados_conf_set(cluster, pin.name, value.c_str());
        // -ENOENT is tolerated here as well, for the entries with a fixed value: they skip the
        // read above, so an option this client does not know shows up only now.
        if (ret < 0 && ret != -ENOENT) {
            return fail(__LINE__, "pin ceph option error, ceph_err: %s", ret);
        }
    }

    // An exception is logged and turned into -1, so that both ways of failing share the exit
    // below, which shuts the handle down.
    try {
        ret = rados_connect(cluster);
    } catch (const std::exception& e) {
        ZV_LOG(ZV_LOG_ERROR, 307, "try rados connect catch exception, info: %s", ZvLogPiece(e.what()));
        ret = -1;
    } catch (...) {
        ZV_LOG(ZV_LOG_ERROR, 307, "try rados connect catch exception, info: %s", "unknown");
        ret = -1;
    }
    if (ret < 0) {
        ZV_LOG(ZV_LOG_ERROR, 307, "init error, ceph_err: %s, keyring_type:%s , keyring_path:%s , conf_path:%s",
               static_cast<int64_t>(ret), keyring_type, keyring_path, conf_path);
        rados_shutdown(cluster);
        return 307;
    }
    cluster_ = cluster;
    return 0;
}

// Reads an option back from the connected client. The result is 2 before a successful Init and
// after DestroyRados, and *value is left as it was on any error.
int ZvCephController::GetConfValue(const std::string& name, std::string* value) const {
    if (value == nullptr) {
        return 4;
    }
    if (cluster_ == nullptr) {
        return 2;
    }
    char buf[4096];
    int ret = rados_conf_get(cluster_, name.c_str(), buf, sizeof(buf));
    if (ret < 0) {
        return 307;
    }
    *value = buf;
    return 0;
}

// A second call finds cluster_ null and returns 0. A failed flush is reported as 312, but the
// shutdown goes on.
int ZvCephController::DestroyRados() {
    if (cluster_ == nullptr) {
        return 0;
    }
    // Lets outstanding watch callbacks finish before the cluster handle goes away.
    int ret = rados_watch_flush(cluster_);
    int result = 0;
    if (ret < 0) {
        ZV_LOG(ZV_LOG_ERROR, 312, "shutdown connect error, ceph_err: %s", static_cast<int64_t>(ret));
        result = 312;
    }
    // The controller goes away after this call: a handle left open would never be freed.
    rados_shutdown(cluster_);
    cluster_ = nullptr;
    return result;
}

// ---------------------------------------------------------------------------------------------
// Io contexts and names

int ZvCephController::CreateIoCtx(rados_ioctx_t& ioctx, const std::string& pool) {
    // -ENOTCONN stands for a controller that has no connection. The error path sets ioctx to null,
    // which DeleteIoCtx accepts as nothing to do.
    int ret = cluster_ == nullptr ? -ENOTCONN : rados_ioctx_create(cluster_, pool.c_str(), &ioctx);
    if (ret < 0) {
        ZV_LOG(ZV_LOG_ERROR, 308, "create io context error, ceph_err: %s", static_cast<int64_t>(ret));
        ioctx = nullptr;
        return 308;
    }
    return 0;
}

// Waits for the asynchronous operations of the context before destroying it. If that wait fails,
// ioctx stays set and the caller still owns it; WithPoolImage then destroys it directly.
int ZvCephController::DeleteIoCtx(rados_ioctx_t& ioctx) {
    if (ioctx == nullptr) {
        return 0;
    }
    int ret = rados_aio_flush(ioctx);
    if (ret < 0) {
        ZV_LOG(ZV_LOG_ERROR, 310, "delete io context error, ceph_err: %s", static_cast<int64_t>(ret));
        return 310;
    }
    rados_ioctx_destroy(ioctx);
    ioctx = nullptr;
    return 0;
}

// A name without one of the two prefixes is passed through with no check that it exists. Otherwise
// 6 means out of memory, and 1 covers both a list that could not be read and a name not in it. On
// 1 *out is left alone, so OpenImage and WithPoolImage recognise that case by their still empty
// string.
int ZvCephController::GetObjPathNameById(rados_ioctx_t& ioctx, const std::string& name, std::string* out) {
    if (out == nullptr) {
        return 4;
    }
    if (!StartsWith(name, "volume-") && !StartsWith(name, "snapshot-")) {
        *out = name;
        return 0;
    }
    // Names of this form are looked up in the pool's list, and only the image of exactly that
    // name is taken: a name that merely contains the id may be another volume.
    size_t max = kFirstListBytes / sizeof(rbd_image_spec_t);
    std::vector<rbd_image_spec_t> specs;
    int ret;
    for (;;) {
        try {
            specs.assign(max == 0 ? 1 : max, rbd_image_spec_t{});
        } catch (const std::bad_alloc&) {
            ZV_LOG(ZV_LOG_ERROR, 6, "malloc volumes buffer error.");
            return 6;
        }
        size_t size = specs.size();
        ret = rbd_list2(ioctx, specs.data(), &size);
        // rbd_list2 put the needed size into size. The loop may run more than once if images are
        // added between the calls; the size test ends it if the library asks for no more than it
        // was given.
        if (ret == -ERANGE && size > specs.size()) {
            max = size;
            continue;
        }
        if (ret >= 0) {
            // From here on max is the number of entries that were filled, not the capacity.
            max = size;
        }
        break;
    }
    if (ret < 0) {
        return 1;
    }
    bool found = false;
    for (size_t i = 0; i < max; ++i) {
        if (!found && specs[i].name != nullptr && name == specs[i].name) {
            *out = specs[i].name;
            found = true;
        }
    }
    // librbd allocated the names in the entries, so they are released only after the match was
    // copied into *out.
    rbd_image_spec_list_cleanup(specs.data(), max);
    return found ? 0 : 1;
}

// A read-only open goes through the C++ interface, and the handle then owns the Image object,
// which RbdClose or the destructor deletes. The other kind fills handle->image through the C
// interface. After a failure the field concerned holds no half-open image.
int ZvCephController::OpenImage(VmCephRbdHandle* handle, const std::string& name, const char* snap,
                                bool read_only) {
    if (handle == nullptr) {
        return 4;
    }
    std::string resolved;
    int ret = GetObjPathNameById(handle->io_ctx, name, &resolved);
    if (ret == 6) {
        return 6;
    }
    if (resolved.empty()) {
        ZV_LOG(ZV_LOG_ERROR, 311, "not found obj pathname, obj_name:%s", name);
        return 311;
    }
    if (read_only) {
        librbd::Image* image = new (std::nothrow) librbd::Image;
        if (image == nullptr) {
            return 6;
        }
        librados::IoCtx io;
        librados::IoCtx::from_rados_ioctx_t(handle->io_ctx, io);
        librbd::RBD rbd;
        ret = rbd.open_read_only(io, *image, resolved.c_str(), snap);
        if (ret < 0) {
            ZV_LOG(ZV_LOG_ERROR, 311, "open rbd object read only error, snapname: %s, ceph_err: %s",
                   snap == nullptr ? "" : snap, static_cast<int64_t>(ret));
            delete image;
            return 311;
        }
        handle->read_only_image = image;
    } else {
        ret = rbd_open(handle->io_ctx, resolved.c_str(), &handle->image, snap);
        if (ret < 0) {
            ZV_LOG(ZV_LOG_ERROR, 311, "open rbd object error, ceph_err: %s", static_cast<int64_t>(ret));
            handle->image = nullptr;
            return 311;
        }
    }
    return 0;
}

int ZvCephController::RbdOpen(VmCephRbdHandle* handle, const std::string& name, const char* snap) {
    return OpenImage(handle, name, snap, false);
}

int ZvCephController::RbdOpenReadOnly(VmCephRbdHandle* handle, const std::string& name, const char* snap) {
    return OpenImage(handle, name, snap, true);
}

// ---------------------------------------------------------------------------------------------
// Close, size, synchronous transfers

int ZvCephController::AioEnd(VmCephRbdHandle* handle) {
    if (handle == nullptr) {
        return 4;
    }
    // Polls under the mutex because the write callbacks lower the count from other threads. The
    // error is read only after the count is 0: AioWriteEnded records a failure before it counts
    // the piece down, so none can be missed.
    for (;;) {
        handle->mutex.Lock();
        uint64_t pending = handle->aio_pending;
        handle->mutex.Unlock();
        if (pending == 0) {
            break;
        }
        MilliSleep(1);
    }
    handle->mutex.Lock();
    int error = handle->aio_error;
    handle->mutex.Unlock();
    // The error is not cleared here, so a later call on the same handle reports it again.
    if (error != 0) {
        ZV_LOG(ZV_LOG_ERROR, error, "has aio request error");
        return error;
    }
    return 0;
}

int ZvCephController::RbdClose(VmCephRbdHandle* handle) {
    if (handle == nullptr) {
        return 4;
    }
    int result = 0;
    // Queued writes have to end before the image is closed under them. A write error becomes the
    // result but does not stop the closing below.
    if (handle->aio_started) {
        result = AioEnd(handle);
        if (result != 0) {
            ZV_LOG(ZV_LOG_ERROR, result, "all aio request finished aio end error");
        }
    }
    if (handle->read_only_image != nullptr) {
        handle->read_only_image->close();
        delete handle->read_only_image;
        // Cleared so that a second RbdClose, or the destructor, does not free it again.
        handle->read_only_image = nullptr;
    }
    if (handle->image != nullptr) {
        rbd_close(handle->image);
        handle->image = nullptr;
    }
    return result;
}

namespace {

// Asks whichever image the handle holds; with neither, the result is -EINVAL like an error from
// librbd, so the callers need no check of their own.
int ImageSize(const VmCephRbdHandle* handle, uint64_t* size) {
    if (handle->read_only_image != nullptr) {
        return handle->read_only_image->size(size);
    }
    return handle->image == nullptr ? -EINVAL : rbd_get_size(handle->image, size);
}

// One synchronous read of at most kPieceSize: the bytes read or a negative errno.
ssize_t ReadPiece(VmCephRbdHandle* handle, uint64_t offset, uint64_t length, char* buffer) {
    if (handle->read_only_image == nullptr) {
        return rbd_read2(handle->image, offset, length, buffer, kRwOpFlags);
    }
    ceph::bufferlist bytes;
    const ssize_t ret = handle->read_only_image->read2(offset, length, bytes, kRwOpFlags);
    if (ret < 0) {
        return ret;
    }
    // Copies no more than the caller asked for, which keeps the copy inside the buffer, and no
    // more than arrived, so a short read returns a smaller count.
    const uint64_t got = bytes.length() < length ? bytes.length() : length;
    bytes.begin().copy(static_cast<unsigned>(got), buffer);
    return static_cast<ssize_t>(got);
}

}  // namespace

int ZvCephController::RbdGetSize(VmCephRbdHandle* handle, uint64_t* size) {
    if (size == nullptr) {
        return 4;
    }
    int ret = handle == nullptr ? -EINVAL : ImageSize(handle, size);
    if (ret < 0) {
        ZV_LOG(ZV_LOG_ERROR, 314, "get rbd obj size error, ceph_err: %s", static_cast<int64_t>(ret));
        return 314;
    }
    return 0;
}

// Reads in pieces of at most kPieceSize and returns the bytes read, or a negative errno. A request
// for 5 MiB is read as 2, 2 and 1 MiB. The count is smaller than length when the image ends first.
// If a later piece fails, the errno is returned and the bytes already in the buffer are not
// counted.
int ZvCephController::RbdRead(VmCephRbdHandle* handle, uint64_t offset, uint64_t length, char* buffer) {
    // The result counts bytes in an int.
    if (handle == nullptr || !handle->HasImage() || (length > 0 && buffer == nullptr) ||
        length > static_cast<uint64_t>(std::numeric_limits<int>::max()) || offset + length < offset) {
        ZV_LOG(ZV_LOG_ERROR, 315, "read rbd data error, ceph_err: %s, offset: %s, read_size:%s, buff:%s",
               static_cast<int64_t>(-EINVAL), static_cast<uint64_t>(offset), static_cast<uint64_t>(length),
               ZvLogPiece(Address(buffer)));
        return -EINVAL;
    }
    uint64_t done = 0;
    while (done < length) {
        uint64_t piece = length - done < kPieceSize ? length - done : kPieceSize;
        ssize_t ret = ReadPiece(handle, offset + done, piece, buffer + done);
        // The size is asked for only after -EINVAL, so ordinary reads cost no extra call.
        uint64_t size = 0;
        if (ret == -EINVAL && ImageSize(handle, &size) == 0 && offset + done >= size) {
            // librbd refuses a read that starts at or past the end: that is the end of the image.
            break;
        }
        if (ret < 0) {
            ZV_LOG(ZV_LOG_ERROR, 315, "read rbd data error, ceph_err: %s, offset: %s, read_size:%s, buff:%s",
                   static_cast<int64_t>(ret), static_cast<uint64_t>(offset + done), static_cast<uint64_t>(piece),
                   ZvLogPiece(Address(buffer + done)));
            return static_cast<int>(ret);
        }
        if (ret == 0) {
            break;
        }
        // A short piece does not end the read: the loop goes on where the data stopped, until
        // length is reached or nothing more comes.
        done += static_cast<uint64_t>(ret);
    }
    return static_cast<int>(done);
}

// Has the same limits as RbdRead because the byte count is returned as an int. When a piece fails,
// the ones before it stay written, and the return value does not tell how many there were.
int ZvCephController::RbdWrite(VmCephRbdHandle* handle, uint64_t offset, uint64_t length, const char* data) {
    if (handle == nullptr || !handle->HasImage() || (length > 0 && data == nullptr) ||
        length > static_cast<uint64_t>(std::numeric_limits<int>::max()) || offset + length < offset) {
        ZV_LOG(ZV_LOG_ERROR, 317, "write rbd data error, ceph_err: %s, offset: %s, write_size:%s, buff:%s",
               static_cast<int64_t>(-EINVAL), static_cast<uint64_t>(offset), static_cast<uint64_t>(length),
               ZvLogPiece(Address(data)));
        return -EINVAL;
    }
    uint64_t done = 0;
    while (done < length) {
        uint64_t piece = length - done < kPieceSize ? length - done : kPieceSize;
        // A read-only open refuses writes as librbd would.
        ssize_t ret = handle->image == nullptr ? -EROFS : rbd_write2(handle->image, offset + done, piece, data + done, kRwOpFlags);
        // A piece that writes nothing ends the call too, since going on without progress would
        // loop for ever.
        if (ret <= 0) {
            ZV_LOG(ZV_LOG_ERROR, 317, "write rbd data error, ceph_err: %s, offset: %s, write_size:%s, buff:%s",
                   static_cast<int64_t>(ret), static_cast<uint64_t>(offset + done), static_cast<uint64_t>(piece),
                   ZvLogPiece(Address(data + done)));
            return static_cast<int>(ret);
        }
        done += static_cast<uint64_t>(ret);
    }
    return static_cast<int>(done);
}

// ---------------------------------------------------------------------------------------------
// Asynchronous reads

namespace {

// Carries the caller's callback and its argument through librbd's single pointer. AioReadCb frees
// it, or RbdAioRead does when the read never started.
struct AioReadArg {
    ZvRbdReadDone done;
    void* arg;
};

void AioReadCb(rbd_completion_t completion, void* arg) {
    // Copied to the stack, so the allocation can be freed before the caller's callback runs.
    const AioReadArg read = *static_cast<AioReadArg*>(arg);
    delete static_cast<AioReadArg*>(arg);
    // The result has to be fetched before the completion is released, because it is stored there.
    const ssize_t ret = rbd_aio_get_return_value(completion);
    rbd_aio_release(completion);
    read.done(ret, read.arg);  // last: the caller may release the buffer and the image now
}

// A read-only open's read into the caller's buffer: librbd's C interface copies its buffers
// into the caller's just so.
struct AioReadInto {
    ZvRbdReadDone done;
    void* arg;
    char* buffer;
    uint64_t length;
    // librbd fills this while the read is in flight, so it has to live until the callback; that is
    // why it sits in this allocation and not on the stack of StartReadInto.
    ceph::bufferlist bytes;
    // The callback takes the result from here and then releases it.
    librbd::RBD::AioCompletion* completion = nullptr;
};

void AioReadIntoCb(librbd::completion_t, void* arg) {
    AioReadInto* read = static_cast<AioReadInto*>(arg);
    ssize_t ret = read->completion->get_return_value();
    read->completion->release();
    if (ret >= 0) {
        // The caller is told the number of bytes really copied, which is never more than length.
        const uint64_t got = read->bytes.length() < read->length ? read->bytes.length() : read->length;
        read->bytes.begin().copy(static_cast<unsigned>(got), read->buffer);
        ret = static_cast<ssize_t>(got);
    }
    const ZvRbdReadDone done = read->done;
    void* done_arg = read->arg;
    delete read;
    done(ret, done_arg);  // last: the caller may release the buffer and the image now
}

// On success AioReadIntoCb frees what is allocated here. On a negative return the callback does
// not run, everything has already been freed, and done is not called.
int StartReadInto(librbd::Image* image, uint64_t offset, uint64_t length, char* buffer, ZvRbdReadDone done,
                  void* arg) {
    AioReadInto* read = new (std::nothrow) AioReadInto{done, arg, buffer, length, {}, nullptr};
    if (read == nullptr) {
        return -ENOMEM;
    }
    read->completion = new (std::nothrow) librbd::RBD::AioCompletion(read, AioReadIntoCb);
    if (read->completion == nullptr) {
        delete read;
        return -ENOMEM;
    }
    const int ret = image->aio_read2(offset, static_cast<size_t>(length), read->bytes, read->completion, kRwOpFlags);
    if (ret < 0) {
        read->completion->release();
        delete read;
    }
    return ret;
}

}  // namespace

// Starts one read and returns without waiting; done later gets the byte count or a negative errno.
// On a negative return done is not called. The buffer and the image have to stay valid until done
// runs, and the caller must see to that: only writes raise aio_pending, so RbdClose does not wait
// for reads. The length goes out as one request, not cut at kPieceSize.
int ZvCephController::RbdAioRead(VmCephRbdHandle* handle, uint64_t offset, uint64_t length, char* buffer,
                                 ZvRbdReadDone done, void* arg) {
    if (handle == nullptr || !handle->HasImage() || buffer == nullptr || done == nullptr || length == 0 ||
        length > static_cast<uint64_t>(std::numeric_limits<int>::max()) || offset + length < offset) {
        return -EINVAL;
    }
    if (handle->read_only_image != nullptr) {
        const int ret = StartReadInto(handle->read_only_image, offset, length, buffer, done, arg);
        if (ret < 0) {
            ZV_LOG(ZV_LOG_ERROR, 315, "aio read error, offset: %s, read_size:%s, ceph_err: %s",
                   static_cast<uint64_t>(offset), static_cast<uint64_t>(length), static_cast<int64_t>(ret));
        }
        return ret;
    }
    AioReadArg* read = new (std::nothrow) AioReadArg{done, arg};
    if (read == nullptr) {
        return -ENOMEM;
    }
    rbd_completion_t completion = nullptr;
    int ret = rbd_aio_create_completion(read, AioReadCb, &completion);
    if (ret >= 0) {
        ret = rbd_aio_read2(handle->image, offset, length, buffer, completion, kRwOpFlags);
        if (ret < 0) {
            // The read never started, so no callback will release the completion.
            rbd_aio_release(completion);
        }
    }
    if (ret < 0) {
        ZV_LOG(ZV_LOG_ERROR, 315, "aio read error, offset: %s, read_size:%s, ceph_err: %s", static_cast<uint64_t>(offset),
               static_cast<uint64_t>(length), static_cast<int64_t>(ret));
        delete read;
        return ret;
    }
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Held reads: librbd's C++ interface hands over its own buffers, so nothing is copied

struct ZvRbdHeldBytes::List {
    // The pieces given to the caller point into this list, so it has to live as long as they are
    // used; ZvRbdHeldBytes deletes it in its destructor.
    ceph::bufferlist bytes;
};

ZvRbdHeldBytes::~ZvRbdHeldBytes() { delete list_; }

namespace {

// One held read in flight. Until the callback runs it leads to the result object; the callback
// then either passes that object on or deletes it.
struct HeldRead {
    ZvRbdHeldDone done = nullptr;
    void* arg = nullptr;
    uint64_t length = 0;
    ZvRbdHeldBytes* bytes = nullptr;
    librbd::RBD::AioCompletion* completion = nullptr;
};

}  // namespace

// Works like RbdAioRead, but the data stays in librbd's buffers and done receives a ZvRbdHeldBytes
// that lists the pieces. Nothing here deletes that object after a successful read, so the receiver
// has to. After a failed read done gets null and a negative errno; if this method itself returns a
// negative value, done is not called.
int ZvCephController::RbdAioReadHeld(VmCephRbdHandle* handle, uint64_t offset, uint64_t length, ZvRbdHeldDone done,
                                     void* arg) {
    // Only a read-only open: a writable one's own writes must never be passed by.
    if (handle == nullptr || handle->read_only_image == nullptr || done == nullptr || length == 0 ||
        length > static_cast<uint64_t>(std::numeric_limits<int>::max()) || offset + length < offset) {
        return -EINVAL;
    }
    HeldRead* read = new (std::nothrow) HeldRead;
    ZvRbdHeldBytes::List* list = new (std::nothrow) ZvRbdHeldBytes::List;
    ZvRbdHeldBytes* bytes = list == nullptr ? nullptr : new (std::nothrow) ZvRbdHeldBytes(list);
    // Once bytes exists it owns list, so list is deleted by itself only when bytes could not be
    // made; otherwise it would be freed twice.
    if (read == nullptr || bytes == nullptr) {
        delete read;
        if (bytes == nullptr) {
            delete list;
        }
        delete bytes;
        return -ENOMEM;
    }
    read->done = done;
    read->arg = arg;
    read->length = length;
    read->bytes = bytes;
    read->completion = new (std::nothrow) librbd::RBD::AioCompletion(read, [](librbd::completion_t, void* p) {
        HeldRead* r = static_cast<HeldRead*>(p);
        int64_t result = r->completion->get_return_value();
        r->completion->release();
        ZvRbdHeldBytes* held = r->bytes;
        // All or nothing: if 4096 bytes were asked for and 1000 came, as can happen at the end of
        // the image, the bytes are dropped and the result is -EIO. Both the reported count and the
        // buffer length have to match.
        if (result == static_cast<int64_t>(r->length) && held->list_->bytes.length() == r->length) {
            for (const ceph::buffer::ptr& piece : held->list_->bytes.buffers()) {
                // Empty buffers are left out, so the caller gets no piece of length 0.
                if (piece.length() != 0) {
                    held->pieces_.emplace_back(piece.c_str(), piece.length());
                }
            }
        } else {
            delete held;
            held = nullptr;
            result = result < 0 ? result : -EIO;
        }
        const ZvRbdHeldDone told = r->done;
        void* told_arg = r->arg;
        delete r;
        told(result, held, told_arg);  // last: the caller may close the image now
    });
    if (read->completion == nullptr) {
        delete bytes;
        delete read;
        return -ENOMEM;
    }
    const int ret = handle->read_only_image->aio_read2(offset, static_cast<size_t>(length), bytes->list_->bytes, read->completion,
                                     kRwOpFlags);
    if (ret < 0) {
        ZV_LOG(ZV_LOG_ERROR, 315, "aio read error, offset: %s, read_size:%s, ceph_err: %s", static_cast<uint64_t>(offset),
               static_cast<uint64_t>(length), static_cast<int64_t>(ret));
        // No callback will run for a refused read, so its parts are released here; deleting bytes
        // frees its list as well.
        read->completion->release();
        delete bytes;
        delete read;
        return ret;
    }
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Asynchronous writes

namespace {

// The common end of a write piece for both librbd interfaces. It records a failure as 317 in the
// handle and counts the piece down within one lock, so a thread that sees the count at 0 also sees
// the error.
void AioWriteEnded(AioWriteArg* block, ssize_t ret) {
    if (ret != 0) {
        ZV_LOG(ZV_LOG_ERROR, 317, "aio write error, offset: %s, ret:%s", static_cast<uint64_t>(block->offset),
               static_cast<int64_t>(ret));
    }
    ZvMutex* mutex = block->mutex;
    mutex->Lock();
    if (ret != 0) {
        *block->error = 317;
    }
    --*block->pending;
    // After the unlock the handle may be gone: nothing of it is touched any more.
    mutex->Unlock();
    // The block belongs to this piece alone and not to the handle, so it may be freed after the
    // unlock. It came from malloc, and the copied data goes with it.
    free(block);
}

void AioWriteReadOnlyCb(librbd::completion_t completion, void* arg) {
    librbd::RBD::AioCompletion* c = static_cast<librbd::RBD::AioCompletion*>(completion);
    const ssize_t ret = c->get_return_value();
    c->release();
    AioWriteEnded(static_cast<AioWriteArg*>(arg), ret);
}

// A piece on a read-only open goes to librbd all the same, which refuses it as it would any.
int StartReadOnlyWrite(librbd::Image* image, uint64_t offset, uint64_t length, const char* copy,
                       AioWriteArg* block) {
    // On a negative return the block still belongs to RbdAioWrite, which counts it back and frees
    // it; otherwise AioWriteEnded does both.
    librbd::RBD::AioCompletion* completion = new (std::nothrow) librbd::RBD::AioCompletion(block, AioWriteReadOnlyCb);
    if (completion == nullptr) {
        return -ENOMEM;
    }
    ceph::bufferlist bytes;
    // create_static wraps the bytes without taking them over, so the block that holds them has to
    // live until the callback.
    bytes.push_back(ceph::buffer::create_static(static_cast<unsigned>(length), const_cast<char*>(copy)));
    const int ret = image->aio_write2(offset, static_cast<size_t>(length), bytes, completion, kAioOpFlags);
    if (ret < 0) {
        completion->release();
    }
    return ret;
}

}  // namespace

// The end of a piece sent through the C interface; AioWriteReadOnlyCb does the same for the C++
// one, and both meet in AioWriteEnded.
void AioWriteCb(rbd_completion_t completion, void* arg) {
    const ssize_t ret = rbd_aio_get_return_value(completion);
    rbd_aio_release(completion);
    AioWriteEnded(static_cast<AioWriteArg*>(arg), ret);
}

// Copies the data into one block for each piece and queues it, so the caller may reuse data as
// soon as this returns. A return of length means queued, not written: a later failure shows in
// AioEnd or RbdClose. If a piece is refused, the ones queued before it still run and stay counted.
int ZvCephController::RbdAioWrite(VmCephRbdHandle* handle, uint64_t offset, uint64_t length, const char* data) {
    if (handle == nullptr || !handle->HasImage() || (length > 0 && data == nullptr) ||
        length > static_cast<uint64_t>(std::numeric_limits<int>::max()) || offset + length < offset) {
        return -EINVAL;
    }
    // Tells RbdClose that it has to go through AioEnd before closing the image.
    handle->aio_started = true;

    // Holds the caller back while kMaxPending or more pieces are in flight, which bounds the
    // memory their copies take. The count is looked at once for each call: with 99 pending, a
    // write of 6 MiB still queues its three pieces and takes the count to 102.
    for (;;) {
        handle->mutex.Lock();
        uint64_t pending = handle->aio_pending;
        handle->mutex.Unlock();
        if (pending < kMaxPending) {
            break;
        }
        MilliSleep(1);
    }

    uint64_t done = 0;
    while (done < length) {
        uint64_t piece = length - done < kPieceSize ? length - done : kPieceSize;
        // One allocation holds the header and the data, which starts right behind it at block + 1,
        // so a single free releases both.
        AioWriteArg* block = static_cast<AioWriteArg*>(malloc(sizeof(AioWriteArg) + piece));
        if (block == nullptr) {
            ZV_LOG(ZV_LOG_ERROR, 6, "allocate memory for aio write buffer error");
            return -ENOMEM;
        }
        // Counted before the piece goes to librbd, because its callback may run before the start
        // call returns. It would then lower a count not yet raised, and 0 would wrap to a huge
        // unsigned number.
        handle->mutex.Lock();
        ++handle->aio_pending;
        handle->mutex.Unlock();
        block->mutex = &handle->mutex;
        block->pending = &handle->aio_pending;
        block->error = &handle->aio_error;
        block->offset = offset + done;
        char* copy = reinterpret_cast<char*>(block + 1);
        memcpy(copy, data + done, piece);

        int ret = 0;
        if (handle->read_only_image != nullptr) {
            ret = StartReadOnlyWrite(handle->read_only_image, offset + done, piece, copy, block);
        } else {
            rbd_completion_t completion = nullptr;
            ret = rbd_aio_create_completion(block, AioWriteCb, &completion);
            if (ret >= 0) {
                ret = rbd_aio_write2(handle->image, offset + done, piece, copy, completion, kAioOpFlags);
                if (ret < 0) {
                    rbd_aio_release(completion);
                }
            }
        }
        if (ret < 0) {
            // A refused piece never completes: count it back and report it at close.
            ZV_LOG(ZV_LOG_ERROR, 317, "aio write error, offset: %s, ret:%s", static_cast<uint64_t>(offset + done),
                   static_cast<int64_t>(ret));
            handle->mutex.Lock();
            --handle->aio_pending;
            handle->aio_error = 317;
            handle->mutex.Unlock();
            free(block);
            return ret;
        }
        done += piece;
    }
    return static_cast<int>(length);
}

// ---------------------------------------------------------------------------------------------
// Changed extents

int IteratorCallBack(uint64_t offset, size_t length, int exists, void* arg) {
    (void)offset;
    (void)length;
    // Only ever sets 1, so a single extent with data is enough, whatever comes after it; the
    // caller has to put 0 there before the walk.
    if (exists != 0) {
        *static_cast<int*>(arg) = 1;
    }
    return 0;
}

// Sets a bit for each cluster an extent touches. With base 0 and a block_size of 65536, an extent
// at 100000 of length 50000 touches bytes up to 150000 and sets bits 1 and 2. Extents that share a
// cluster set the same bit again, which changes nothing.
int IteratorCallBackBitmap(uint64_t offset, size_t length, int exists, void* arg) {
    IteratorArg* a = static_cast<IteratorArg*>(arg);
    if (exists == 0 || !ValidBitmapArg(a)) {
        return 0;
    }
    uint64_t first = 0;
    uint64_t end = 0;
    if (ExtentClusters(a->base_offset, a->block_size, *a->bit_count, offset, length, &first, &end)) {
        for (uint64_t bit = first; bit < end; ++bit) {
            a->bitmap->Set(bit);
        }
        // Told after the bits are set, with cluster numbers from first up to but not including
        // end.
        if (a->found != nullptr) {
            a->found(a->found_arg, first, end);
        }
    }
    return 0;
}

// Here arg is one index item for the whole walk and not an array: the position of an extent plays
// no part, only whether it holds data.
int ZvCephController::IteratorCallBackV2(uint64_t offset, size_t length, int exists, void* arg) {
    (void)offset;
    (void)length;
    uint8_t* item = static_cast<uint8_t*>(arg);
    if (exists != 0) {
        ZvCommonUtil::SetDiskIndexItemUsedBit(item);
    } else {
        ZvCommonUtil::SetDiskIndexItemZeroBit(item);
    }
    return 0;
}

// Marks the index items of the clusters an extent touches. Unlike the bitmap walk it also uses
// extents without data, which become zero marks.
int ZvCephController::IteratorCallBackMutiClusterV2(uint64_t offset, size_t length, int exists, void* arg) {
    IteratorArgV2* a = static_cast<IteratorArgV2*>(arg);
    uint64_t first = 0;
    uint64_t end = 0;
    if (a->index_items == nullptr ||
        !ExtentClusters(a->base_offset, a->cluster_size, a->item_count, offset, length, &first, &end)) {
        return 0;
    }
    for (uint64_t i = first; i < end; ++i) {
        uint8_t* item = &a->index_items[i];
        // Data wins over a zero mark in whatever order the extents come: data clears the zero bit
        // and sets the used bit, while a hole marks only an item that has neither. A cluster
        // touched first by a hole and then by data ends as used.
        if (exists != 0) {
            ZvCommonUtil::UnsetDiskIndexItemZeroBit(item);
            ZvCommonUtil::SetDiskIndexItemUsedBit(item);
        } else if (ZvCommonUtil::GetDiskIndexItemUsedBit(*item) != 1 &&
                   ZvCommonUtil::GetDiskIndexItemZeroBit(*item) != 1) {
            ZvCommonUtil::SetDiskIndexItemZeroBit(item);
        }
    }
    return 0;
}

namespace {

// One walk over the extents allocated in the range (changed since from, when given); old_walk
// takes the older library call. 316, logged under the caller's name, when the walk fails.
// The walk over the handle's image: librbd's own return.
int Iterate(bool old_walk, VmCephRbdHandle* handle, const char* from, uint64_t offset, uint64_t length,
            int (*callback)(uint64_t, size_t, int, void*), void* arg) {
    // Callers pass their handle on unchecked; a null one, or one without an image, ends here as
    // -EINVAL.
    if (handle == nullptr || !handle->HasImage()) {
        return -EINVAL;
    }
    librbd::Image* image = handle->read_only_image;
    if (image != nullptr) {
        // The two flags are librbd's include_parent and whole_object: data a clone has from its
        // parent is reported too, and extents are given as they are, not widened to whole objects.
        // The older call takes no such flags.
        return old_walk ? image->diff_iterate(from, offset, length, callback, arg)
                        : image->diff_iterate2(from, offset, length, true, false, callback, arg);
    }
    return old_walk ? rbd_diff_iterate(handle->image, from, offset, length, callback, arg)
                    : rbd_diff_iterate2(handle->image, from, offset, length, 1, 0, callback, arg);
}

int DiffWalk(bool old_walk, VmCephRbdHandle* handle, const char* from, uint64_t offset, uint64_t length,
             int (*callback)(uint64_t, size_t, int, void*), void* arg, int line, const char* function) {
    int ret = Iterate(old_walk, handle, from, offset, length, callback, arg);
    if (ret < 0) {
        zv_log::Line(ZV_LOG_ERROR, 316, LOG_SOURCE, line, function, "rbd diff iterator error, ceph_err: %s",
                     static_cast<int64_t>(ret));
        return 316;
    }
    return 0;
}

}  // namespace

// Leaves 1 in *changed if the range holds an extent with data or, when from is given, an extent
// that differs from that snapshot, including a discarded one. A failed walk returns 316, and
// *changed then says nothing certain about the range.
int ZvCephController::RbdDiffIterator(VmCephRbdHandle* handle, const char* from, uint64_t offset, uint64_t length,
                                      int* changed) {
    if (changed == nullptr) {
        return 4;
    }
    *changed = 0;
    return DiffWalk(false, handle, from, offset, length, from == nullptr ? IteratorCallBack : IteratorCallBackDiff,
                    changed, __LINE__, __FUNCTION__);
}

// from also chooses the callback: without it only extents with data set bits, with it discarded
// ones do as well. The walk sets bits and clears none, so what the bitmap already holds is kept
// and added to.
int ZvCephController::RbdDiffIteratorBitmap(VmCephRbdHandle* handle, const char* from, uint64_t offset,
                                            uint64_t length, IteratorArg* arg) {
    if (!ValidBitmapArg(arg)) {
        return 4;
    }
    return DiffWalk(false, handle, from, offset, length,
                    from == nullptr ? IteratorCallBackBitmap : IteratorCallBackBitmapDiff, arg, __LINE__,
                    __FUNCTION__);
}

// Answers the same question as RbdDiffIterator through the older librbd call, with the same two
// callbacks.
int ZvCephController::RbdDiffIteratorOldVer(VmCephRbdHandle* handle, const char* from, uint64_t offset,
                                            uint64_t length, int* changed) {
    if (changed == nullptr) {
        return 4;
    }
    *changed = 0;
    return DiffWalk(true, handle, from, offset, length, from == nullptr ? IteratorCallBack : IteratorCallBackDiff,
                    changed, __LINE__, __FUNCTION__);
}

// The bitmap walk through the older librbd call; arg has to meet the same conditions as in
// RbdDiffIteratorBitmap.
int ZvCephController::RbdDiffIteratorBitmapOldVer(VmCephRbdHandle* handle, const char* from, uint64_t offset,
                                                  uint64_t length, IteratorArg* arg) {
    if (!ValidBitmapArg(arg)) {
        return 4;
    }
    return DiffWalk(true, handle, from, offset, length,
                    from == nullptr ? IteratorCallBackBitmap : IteratorCallBackBitmapDiff, arg, __LINE__,
                    __FUNCTION__);
}

// op_code says what arg points to: with 1 it is a single index item for the whole range, with 2 an
// IteratorArgV2 that describes an array of items. The pointer carries no type, so a wrong pairing
// cannot be noticed here. Extents without data keep their meaning even when from is given: they
// lead to zero marks.
int ZvCephController::RbdDiffIteratorV2(int op_code, VmCephRbdHandle* handle, const char* from, uint64_t offset,
                                        uint64_t length, void* arg) {
    if (length == 0 || arg == nullptr) {
        return 4;
    }
    int (*callback)(uint64_t, size_t, int, void*) = nullptr;
    if (op_code == 1) {
        callback = IteratorCallBackV2;
    } else if (op_code == 2) {
        IteratorArgV2* a = static_cast<IteratorArgV2*>(arg);
        if (a->cluster_size <= 0 || a->index_items == nullptr) {
            return 4;
        }
        callback = IteratorCallBackMutiClusterV2;
    } else {
        ZV_LOG(ZV_LOG_ERROR, 4, "detected invalid rbd diff iterator operation, op_code: %s",
               static_cast<int64_t>(op_code));
        return 4;
    }
    int ret = Iterate(false, handle, from, offset, length, callback, arg);
    if (ret < 0) {
        // The snapshot name is logged only when there is one, since a null pointer is no text to
        // print.
        if (from != nullptr) {
            ZV_LOG(ZV_LOG_ERROR, 316, "get rbd valid bitmap error, op_code: %s, snap: %s, ofs: %s, len: %s, ptr: %s",
                   static_cast<int64_t>(op_code), from, static_cast<uint64_t>(offset),
                   static_cast<uint64_t>(length), ZvLogPiece(Address(arg)));
        } else {
            ZV_LOG(ZV_LOG_ERROR, 316, "get rbd valid bitmap error, op_code: %s, ofs: %s, len: %s, ptr: %s",
                   static_cast<int64_t>(op_code), static_cast<uint64_t>(offset), static_cast<uint64_t>(length),
                   ZvLogPiece(Address(arg)));
        }
        return 316;
    }
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Pool-level operations

template <typename Work>
int ZvCephController::WithPoolImage(const std::string& pool, const std::string& image_name, Work work) {
    // Opens a context and the image, runs work on it and takes both down again whatever work
    // returns. The result of work becomes the result of the method, while last_ret carries
    // librbd's own return for the log. The image is opened writable and at its head, since no
    // snapshot is named.
    rados_ioctx_t ioctx = nullptr;
    if (CreateIoCtx(ioctx, pool) != 0) {
        ZV_LOG(ZV_LOG_ERROR, 308, "create ceph object snapshot error. ");
        return 308;
    }
    int result = 0;
    int last_ret = 0;
    std::string resolved;
    int ret = GetObjPathNameById(ioctx, image_name, &resolved);
    if (ret == 6) {
        result = 6;
    } else if (resolved.empty()) {
        ZV_LOG(ZV_LOG_ERROR, 311, "not found obj pathname, obj_name:%s", image_name);
        result = 311;
    } else {
        rbd_image_t image = nullptr;
        last_ret = rbd_open(ioctx, resolved.c_str(), &image, nullptr);
        if (last_ret < 0) {
            ZV_LOG(ZV_LOG_ERROR, 311, "open ceph object error, ceph_err: %s", static_cast<int64_t>(last_ret));
            result = 311;
        } else {
            result = work(image, &last_ret);
            // The image uses the context, so it has to be closed before DeleteIoCtx below.
            rbd_close(image);
        }
    }
    if (DeleteIoCtx(ioctx) != 0) {
        ZV_LOG(ZV_LOG_ERROR, 310, "delete io ctx error, ceph_err: %s", static_cast<int64_t>(last_ret));
        // The context cannot be flushed; it is released all the same rather than leaked.
        rados_ioctx_destroy(ioctx);
    }
    return result;
}

int ZvCephController::CreateRbdSnapshot(const std::string& pool, const std::string& image, const std::string& snap) {
    return WithPoolImage(pool, image, [&](rbd_image_t img, int* last) {
        *last = rbd_snap_create(img, snap.c_str());
        if (*last < 0) {
            // A lambda has a function name of its own, so the log is given the method's name as
            // text.
            ZV_LOG_AS("CreateRbdSnapshot", ZV_LOG_ERROR, 309, "create ceph object snapshot error, ceph_err: %s",
                      static_cast<int64_t>(*last));
            return 309;
        }
        return 0;
    });
}

int ZvCephController::DeleteRbdSnapshot(const std::string& pool, const std::string& image, const std::string& snap) {
    // librbd refuses to remove a protected snapshot; CheckRbdSnapshotRemovable lets a caller find
    // that out beforehand.
    return WithPoolImage(pool, image, [&](rbd_image_t img, int* last) {
        *last = rbd_snap_remove(img, snap.c_str());
        if (*last < 0) {
            ZV_LOG_AS("DeleteRbdSnapshot", ZV_LOG_ERROR, 318, "delete ceph object snapshot error, ceph_err: %s",
                      static_cast<int64_t>(*last));
            return 318;
        }
        return 0;
    });
}

int ZvCephController::CheckRbdSnapshotRemovable(const std::string& pool, const std::string& image,
                                                const std::string& snap) {
    return WithPoolImage(pool, image, [&](rbd_image_t img, int* last) {
        int is_protected = 0;
        *last = rbd_snap_is_protected(img, snap.c_str(), &is_protected);
        // A query that failed counts as not removable. Both cases return 318, and the two values
        // in the log tell them apart. The image itself is not changed.
        if (*last < 0 || is_protected != 0) {
            ZV_LOG_AS("CheckRbdSnapshotRemovable", ZV_LOG_ERROR, 318,
                      "ceph object snapshot can't be removed, snapshot: %s, protected: %s, ceph_err: %s", snap,
                      is_protected, static_cast<int64_t>(*last));
            return 318;
        }
        return 0;
    });
}

int ZvCephController::GetRbdSnapshotList(const std::string& pool, const std::string& image,
                                         std::vector<std::string>* names) {
    // Names are added behind those already in the vector, which is not cleared. The list is read
    // in full before the first name is added, so a failure leaves the vector as it was.
    if (names == nullptr) {
        return 4;
    }
    return WithPoolImage(pool, image, [&](rbd_image_t img, int* last) {
        int max = kFirstSnapRecords;
        std::vector<rbd_snap_info_t> snaps;
        for (;;) {
            try {
                // The additional zeroed entry gives the list a null name at its end even when it
                // is full, and that is where rbd_snap_list_end stops.
                snaps.assign(static_cast<size_t>(max) + 1, rbd_snap_info_t{});
            } catch (const std::bad_alloc&) {
                ZV_LOG_AS("GetRbdSnapshotList", ZV_LOG_ERROR, 6, "malloc snapshots buffer error.");
                return 6;
            }
            int asked = max;
            *last = rbd_snap_list(img, snaps.data(), &max);
            // librbd put the needed count into max, so the next round allocates that many. An
            // image with 200 snapshots fails at 128 and is asked again with the larger number.
            if (*last == -ERANGE && max > asked) {
                continue;
            }
            break;
        }
        if (*last < 0) {
            // A list that could not be read is not an empty list.
            int code = ZvError::ParseSystemErrno(-*last);
            ZV_LOG_AS("GetRbdSnapshotList", ZV_LOG_ERROR, code, "list ceph object snapshot error, ceph_err: %s",
                      static_cast<int64_t>(*last));
            return code;
        }
        for (int i = 0; i < *last; ++i) {
            names->push_back(snaps[static_cast<size_t>(i)].name != nullptr ? snaps[static_cast<size_t>(i)].name : "");
        }
        // Frees the names librbd allocated, which is why they were copied into strings first.
        rbd_snap_list_end(snaps.data());
        return 0;
    });
}

int ZvCephController::GetRbdSize(const std::string& pool, const std::string& image, uint64_t* size) {
    if (size == nullptr) {
        return 4;
    }
    return WithPoolImage(pool, image, [&](rbd_image_t img, int* last) {
        (void)last;
        VmCephRbdHandle opened;  // only lends the image: the frame closes it
        opened.image = img;
        const int ret = RbdGetSize(&opened, size);
        opened.image = nullptr;
        return ret;
    });
}

// ---------------------------------------------------------------------------------------------
// The connection cache

std::atomic<ZvCephHashController*> ZvCephHashController::s_ceph_hash(nullptr);
// Guards the making and the removal of the single instance; the cache inside it has its own
// mutex_.
ZvMutex ZvCephHashController::s_ceph_instance_mutex;

// Compares the client first, then the settings and then the keyring, so two callers share a
// connection only if all three are equal.
bool ZvCephClusterKey::operator<(const ZvCephClusterKey& other) const {
    return std::tie(client, settings_digest, keyring_digest) <
           std::tie(other.client, other.settings_digest, other.keyring_digest);
}

// Builds the key from what the files contain and not from their paths. Two configuration files
// with the same kept settings give the same key, and a changed setting gives a new key and so a
// new connection at the next call. The settings go back to the caller too, so Init uses the same
// values the digest was made from without reading the file again.
int ZvCephHashController::Prepare(const std::string& keyring_type, const std::string& keyring_path,
                                  const std::string& conf_path, ZvCephClusterKey* key,
                                  std::vector<std::pair<std::string, std::string>>* settings) {
    std::string text;
    int ret = ZvCephClientConf::ReadClientFile(conf_path, &text);
    if (ret != 0) {
        ZV_LOG(ZV_LOG_ERROR, 307, "read ceph config file error, conf_path: %s", conf_path);
        return 307;
    }
    *settings = ZvCephClientConf::Parse(text, keyring_type);
    std::string keyring;
    if (!keyring_path.empty()) {
        // The caller's keyring file replaces any the configuration names.
        ZvCephClientConf::Remove(settings, "keyring");
        if (ZvCephClientConf::ReadClientFile(keyring_path, &keyring) != 0) {
            ZV_LOG(ZV_LOG_ERROR, 307, "read ceph keyring file error, keyring_path: %s", keyring_path);
            return 307;
        }
    }
    key->client = keyring_type;
    key->settings_digest = ZvCephClientConf::Digest(ZvCephClientConf::Format(*settings));
    key->keyring_digest = keyring_path.empty() ? std::string() : ZvCephClientConf::Digest(keyring);
    return 0;
}

// The usual path takes no lock: the acquire load pairs with the release store below, so a thread
// that sees the pointer also sees the finished object. The second look under the mutex keeps two
// threads from making two instances.
ZvCephHashController* ZvCephHashController::GetGlobalCephHash() {
    ZvCephHashController* hash = s_ceph_hash.load(std::memory_order_acquire);
    if (hash == nullptr) {
        s_ceph_instance_mutex.Lock();
        hash = s_ceph_hash.load(std::memory_order_relaxed);
        if (hash == nullptr) {
            hash = new ZvCephHashController();
            s_ceph_hash.store(hash, std::memory_order_release);
        }
        s_ceph_instance_mutex.Unlock();
    }
    return hash;
}

// A pointer obtained earlier from GetGlobalCephHash is dangling after this, so its users have to
// be done first. A later GetGlobalCephHash makes a new, empty instance.
void ZvCephHashController::GlobalDestroyCephHash() {
    if (s_ceph_hash.load(std::memory_order_acquire) == nullptr) {
        return;
    }
    s_ceph_instance_mutex.Lock();
    ZvCephHashController* hash = s_ceph_hash.load(std::memory_order_relaxed);
    if (hash != nullptr) {
        hash->Destroy();
        delete hash;
        s_ceph_hash.store(nullptr, std::memory_order_release);
    }
    s_ceph_instance_mutex.Unlock();
}

// Returns a connected controller and counts the caller as a user, so each success needs one
// DecreaseCephIoRequest in the end. A connected entry is shared at once; one that is still
// connecting is waited for, and its failure is passed on; with no entry this call makes one and
// connects it. The timeout therefore has an effect only in the call that connects.
int ZvCephHashController::FindOrCreateCephController(const std::string& keyring_type,
                                                     const std::string& keyring_path,
                                                     const std::string& conf_path, ZvCephController** out,
                                                     int timeout) {
    if (out == nullptr) {
        return 4;
    }
    ZvCephClusterKey key;
    std::vector<std::pair<std::string, std::string>> settings;
    // The files are read before the lock is taken, so a slow disk does not hold up other users of
    // the cache.
    int prepared = Prepare(keyring_type, keyring_path, conf_path, &key, &settings);
    if (prepared != 0) {
        ZV_LOG(ZV_LOG_ERROR, prepared, "init ceph connection error");
        *out = nullptr;
        return prepared;
    }
    mutex_.Lock();
    for (;;) {
        auto it = cache_.find(key);
        if (it == cache_.end()) {
            break;
        }
        // This copy keeps the entry alive while the thread waits: after a failed attempt the
        // connecting thread erases it from the cache.
        std::shared_ptr<Entry> entry = it->second;
        if (!entry->connecting) {
            // Counted while the lock is held; otherwise DecreaseCephIoRequest could take the
            // controller out between finding it and counting this user.
            entry->controller->IncreaseClusterCount();
            mutex_.Unlock();
            *out = entry->controller;
            return 0;
        }
        // Someone is connecting this cluster: its one attempt answers us too.
        while (entry->connecting) {
            // Gives up mutex_ while it sleeps. The loop around it is needed because a broadcast
            // wakes the waiters of all keys and not just of this one.
            connected_.Wait(mutex_);
        }
        if (entry->result != 0) {
            mutex_.Unlock();
            *out = nullptr;
            return entry->result;
        }
        // Connected; look again, since its users may already have released it.
    }
    ZvCephController* controller = new (std::nothrow) ZvCephController();
    std::shared_ptr<Entry> entry(new (std::nothrow) Entry());
    if (controller == nullptr || entry == nullptr) {
        mutex_.Unlock();
        delete controller;
        return 6;
    }
    controller->SetClusterCount(0);
    controller->SetKey(key);
    entry->controller = controller;
    // The entry goes into the cache before the connect, so that callers with the same key find it
    // and wait and do not open a second connection.
    cache_[key] = entry;
    // Init runs without the lock because a connect may last as long as its timeout; callers for
    // other clusters go on meanwhile.
    mutex_.Unlock();

    int ret = controller->Init(keyring_type, keyring_path, conf_path, settings, timeout);

    mutex_.Lock();
    // The flag and the result change under one lock, so a waiter that sees connecting false also
    // sees the matching result.
    entry->connecting = false;
    entry->result = ret;
    if (ret != 0) {
        auto it = cache_.find(key);
        // Removes only its own entry: if Destroy has emptied the cache meanwhile, another call may
        // have put a new entry under this key.
        if (it != cache_.end() && it->second == entry) {
            cache_.erase(it);
        }
        entry->controller = nullptr;
    } else {
        // Counted before the waiters wake, so that their releases cannot bring the count to 0
        // while this caller still needs the controller.
        controller->IncreaseClusterCount();
    }
    connected_.Broadcast();
    mutex_.Unlock();
    if (ret != 0) {
        ZV_LOG(ZV_LOG_ERROR, ret, "init ceph connection error");
        // The waiters return on the entry's result without touching its controller, so it can be
        // deleted outside the lock.
        delete controller;
        *out = nullptr;
        return ret;
    }
    *out = controller;
    return 0;
}

// Has to be called with mutex_ held. It removes the entry and hands over its controller, which the
// caller then has to shut down. Null means there is no such entry, it is still connecting, or,
// when only is given, it holds another controller.
ZvCephController* ZvCephHashController::TakeOut(const ZvCephClusterKey& key, const ZvCephController* only) {
    auto it = cache_.find(key);
    if (it == cache_.end() || it->second->connecting || (only != nullptr && it->second->controller != only)) {
        return nullptr;
    }
    ZvCephController* controller = it->second->controller;
    cache_.erase(it);
    return controller;
}

// The connection has to be ended before the delete, because the controller's destructor does not
// do it. Both callers of TakeOut keep this work outside mutex_.
void ZvCephHashController::ShutDown(ZvCephController* controller) {
    controller->DestroyRados();
    delete controller;
    zv_log::Line(ZV_LOG_DEBUG, 0, "", __LINE__, "", "-----------------ceph task exit--------------------");
}

// Ends one use of a controller from FindOrCreateCephController. With two users the first call just
// leaves the count at 1; the second takes the entry out under the lock, so nobody can find the
// controller any more. It is then posted to the shutdown thread, and the caller does not wait for
// the connection to end.
void ZvCephHashController::DecreaseCephIoRequest(ZvCephController* controller) {
    if (controller == nullptr) {
        return;
    }
    ZvCephController* gone = nullptr;
    mutex_.Lock();
    controller->DecreaseClusterCount();
    if (controller->GetClusterCount() <= 0) {
        // Passing the controller itself leaves the entry alone if the key has come to stand for
        // another connection.
        gone = TakeOut(controller->GetKey(), controller);
    }
    mutex_.Unlock();
    if (gone != nullptr) {
        ZvCephShutdownThread::Global()->Post(gone);
    }
}

// Ends the connection in the calling thread and does not look at the user count, so its users have
// to be done with it. The key is made from the files as they are now: if a kept setting or the
// keyring has changed since the connect, nothing is found and the result is 321.
int ZvCephHashController::DelCephController(const std::string& keyring_type, const std::string& keyring_path,
                                            const std::string& conf_path) {
    ZvCephClusterKey key;
    std::vector<std::pair<std::string, std::string>> settings;
    if (Prepare(keyring_type, keyring_path, conf_path, &key, &settings) != 0) {
        return 321;
    }
    mutex_.Lock();
    ZvCephController* gone = TakeOut(key, nullptr);
    mutex_.Unlock();
    if (gone == nullptr) {
        return 321;
    }
    // Runs after the unlock, so a slow shutdown does not block the cache; the entry is already
    // gone and no new caller can find it.
    ShutDown(gone);
    return 0;
}

void ZvCephHashController::Destroy() {
    mutex_.Lock();
    cache_.clear();
    mutex_.Unlock();
}

// Counts the entries still connecting as well as the connected ones.
size_t ZvCephHashController::Size() {
    mutex_.Lock();
    size_t n = cache_.size();
    mutex_.Unlock();
    return n;
}
