/*
 * Opens the backing images below an already opened top image, one layer at a time, and later
 * closes them. For each layer Build settles the format, locates the path, opens an operator and
 * reads its facts, which say whether another layer follows. Operators are owned through the
 * caller's map, while the chain remembers the located paths so that Close can release them. The
 * locator must outlive the chain's last Close, and a built chain must be closed before it is built
 * again.
 */
#include "disk_operator/vm_disk_chain.h"

#include <sys/stat.h>

#include <set>
#include <utility>

#include "disk_operator/vm_disk_open_params.h"
#include "disk_operator/vm_disk_log_text.h"
#include "disk_operator/vm_disk_meta.h"
#include "disk_operator/vm_qcow_single_disk_operator.h"
#include "zv_common/zv_log.h"
#include "zv_common/zv_util.h"

namespace {

const int kNotSupported = 3146;

// Device and inode identify a file whatever path or symbolic link leads to it. False means the
// path could not be examined, for example because it is not a local file; Build then skips the
// same-file test for it.
bool FileIdentity(const std::string& path, std::pair<dev_t, ino_t>* id) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        return false;
    }
    *id = std::make_pair(st.st_dev, st.st_ino);
    return true;
}

// Frees the operator, closing it first if `opened`. The pointer is passed by value, so the
// caller's own copy is not cleared and must not be used afterwards.
void Discard(VmSingleDiskOperatorInterface* op, bool opened) {
    if (opened) {
        op->CloseVdisk();
    }
    VmFreeOperator(&op);
}

}  // namespace

void VmDiskChainLocator::Release(const std::string&) {}

int VmDiskChainLocator::UnsupportedFormatCode() const { return kNotSupported; }

int VmDiskLayerFacts::Read(VmSingleDiskOperatorInterface* op, VmDiskLayerFacts* facts) {
    if (op == nullptr || facts == nullptr) {
        return 4;
    }
    *facts = VmDiskLayerFacts();
    int ret = VmDiskMetaOf<VM_DISK_META_DISK_TYPE>(op, &facts->disk_type);
    if (ret == 0) {
        ret = VmDiskMetaOf<VM_DISK_META_VIRTUAL_SIZE>(op, &facts->virtual_size);
    }
    if (ret == 0) {
        ret = VmDiskMetaOf<VM_DISK_META_CLUSTER_SIZE>(op, &facts->cluster_size);
    }
    // A raw layer stops here with has_backing still false, which ends the walk in Build.
    if (ret != 0 || facts->disk_type == VM_DISK_TYPE_RAW) {
        return ret;
    }
    int backing_type = VM_BACKING_DISK_NONE;
    ret = VmDiskMetaOf<VM_DISK_META_BACKING_TYPE>(op, &backing_type);
    if (ret != 0 || backing_type == VM_BACKING_DISK_NONE) {
        return ret;
    }
    facts->has_backing = true;
    facts->probed_format = backing_type;
    // Only the qcow operator can tell the format name; for any other, named_format stays empty and
    // BackingFormat uses the probe.
    const VmQcowSingleDiskOperator* qcow = dynamic_cast<const VmQcowSingleDiskOperator*>(op);
    if (qcow != nullptr) {
        facts->named_format = qcow->BackingFormatName();
    }
    return VmDiskMetaOf<VM_DISK_META_BACKING_IDENTITY>(op, &facts->backing_name);
}

// Answers 0 when no layer qualifies. Here 0 also means "none found yet", so layers reporting a
// size of 0 are skipped. Sizes 2097152 and 65536 above a raw layer give 65536.
uint32_t VmDiskChain::MinClusterSize() const {
    uint32_t least = 0;
    for (const Layer& layer : layers_) {
        if (layer.facts.disk_type != VM_DISK_TYPE_RAW && layer.facts.cluster_size != 0 &&
            (least == 0 || layer.facts.cluster_size < least)) {
            least = layer.facts.cluster_size;
        }
    }
    return least;
}

int VmDiskChain::BackingFormat(const Layer& child, const char* log_source, int* format) const {
    // The format the child names decides, as in qemu: a raw image is never parsed for a
    // header of its own, whatever its first bytes are. Only an image that names none is probed.
    const std::string& named = child.facts.named_format;
    // The match is exact, so "RAW" counts as an unsupported name. When no name is stored, any
    // probe answer except raw is taken as qcow2.
    if (named == "raw") {
        *format = VM_BACKING_DISK_RAW;
    } else if (named == "qcow2") {
        *format = VM_BACKING_DISK_QCOW2;
    } else if (!named.empty()) {
        const int code = locator_->UnsupportedFormatCode();
        ZV_LOG_FROM(log_source, ZV_LOG_ERROR, code, "backing disk format not supported, format: %s, parent_disk_id: %s",
                    named, child.facts.backing_name);
        return code;
    } else {
        *format = child.facts.probed_format == VM_BACKING_DISK_RAW ? VM_BACKING_DISK_RAW : VM_BACKING_DISK_QCOW2;
    }
    return 0;
}

// The top operator stays the caller's: it is listed in layers_ but not put in *by_name, so Close
// never closes it. Pass an empty map, since names already in it count as repeats and its operators
// are closed if the build fails.
int VmDiskChain::Build(VmSingleDiskOperatorInterface* top, const std::string& top_path, VmDiskChainLocator* locator,
                       std::map<std::string, VmSingleDiskOperatorInterface*>* by_name, const char* log_source) {
    if (top == nullptr || locator == nullptr || by_name == nullptr) {
        return 4;
    }
    locator_ = locator;
    layers_.clear();
    // Forgets the paths without releasing them, which is why an earlier build must have been
    // closed.
    located_.clear();
    Layer first;
    first.path = top_path;
    first.op = top;
    int ret = VmDiskLayerFacts::Read(top, &first.facts);
    if (ret != 0) {
        ZV_LOG_FROM(log_source, ZV_LOG_ERROR, ret, "get disk header error");
        return ret;
    }
    layers_.push_back(first);
    std::set<std::pair<dev_t, ino_t>> seen;
    std::pair<dev_t, ino_t> id;
    if (FileIdentity(top_path, &id)) {
        seen.insert(id);
    }
    while (ret == 0 && layers_.back().facts.has_backing) {
        // This reference points into layers_ and is valid only until the push_back at the end of
        // the loop body.
        const Layer& child = layers_.back();
        const std::string backing = child.facts.backing_name;
        // The map holds one layer per stored name: a name met twice is a loop, or two files
        // the map cannot tell apart.
        if (by_name->count(backing) != 0) {
            ret = 4;
            ZV_LOG_FROM(log_source, ZV_LOG_ERROR, ret, "backing name repeats in the chain, parent_disk_id: %s",
                        backing);
            break;
        }
        // The size counts the top, so a chain of 1000 images passes and the 1001st is refused
        // before it is located.
        if (layers_.size() >= kMaxDepth) {
            ret = 4;
            ZV_LOG_FROM(log_source, ZV_LOG_ERROR, ret, "backing chain deeper than %s images, parent_disk_id: %s",
                        static_cast<size_t>(kMaxDepth), backing);
            break;
        }
        int format = 0;
        // Decided before Locate, so a refused format takes no resources.
        ret = BackingFormat(child, log_source, &format);
        if (ret != 0) {
            break;
        }
        std::string path;
        ret = locator->Locate(child.path, ResolveName(child.path, backing), &path);
        if (ret != 0) {
            ZV_LOG_FROM(log_source, ZV_LOG_ERROR, ret, "locate parent disk error, parent_disk_id: %s", backing);
            break;
        }
        // Recorded before any later step can fail, so that Close releases this path even if its
        // image never opens.
        located_.push_back(path);
        // insert answers false in `second` when the file is already in the chain under another
        // name.
        if (FileIdentity(path, &id) && !seen.insert(id).second) {
            ret = 4;
            ZV_LOG_FROM(log_source, ZV_LOG_ERROR, ret, "backing chain loops, parent_disk_id: %s, path: %s", backing,
                        path);
            break;
        }
        VmSingleDiskOperatorInterface* op = nullptr;
        ret = locator->CreateOperator(format, &op);
        if (ret != 0 || op == nullptr) {
            ret = ret != 0 ? ret : 6;
            break;
        }
        ret = op->OpenVdisk(path, 1);
        if (ret != 0) {
            ZV_LOG_FROM(log_source, ZV_LOG_ERROR, ret, "open parent disk error, parent_disk_id: %s", backing);
            // The operator is not in the map yet, so Close would miss it and it must be freed
            // here.
            Discard(op, false);
            break;
        }
        Layer next;
        next.name = backing;
        next.path = path;
        next.op = op;
        ret = VmDiskLayerFacts::Read(op, &next.facts);
        if (ret != 0) {
            ZV_LOG_FROM(log_source, ZV_LOG_ERROR, ret, "get parent disk header error, parent_disk_id: %s", backing);
            Discard(op, true);
            break;
        }
        (*by_name)[backing] = op;
        layers_.push_back(next);
    }
    if (ret != 0) {
        // Undoes the layers opened so far and empties layers_, the top's entry included. The
        // build's own code is returned, not the status of this Close.
        Close(by_name);
    }
    return ret;
}

// Operators are closed before any path is released, because Release may take away what an open
// image still uses. They go in the map's name order; only the releases run from the deepest layer
// up. A second call finds nothing and answers 0.
int VmDiskChain::Close(std::map<std::string, VmSingleDiskOperatorInterface*>* by_name) {
    int status = 0;
    if (by_name != nullptr) {
        for (auto& entry : *by_name) {
            if (entry.second != nullptr) {
                int ret = entry.second->CloseVdisk();
                // Keeps the first failure but carries on, so one failed close does not leave the
                // others open.
                status = status != 0 ? status : ret;
                // False because CloseVdisk has just been called; its code was needed for the
                // status.
                Discard(entry.second, false);
            }
        }
        by_name->clear();
    }
    for (auto it = located_.rbegin(); it != located_.rend(); ++it) {
        if (locator_ != nullptr) {
            locator_->Release(*it);
        }
    }
    located_.clear();
    layers_.clear();
    return status;
}

bool VmDiskChain::IsRelativeName(const std::string& name) {
    // qemu's rule: a name with a protocol prefix ("nfs://...") is never relative.
    if (name.empty() || name[0] == '/') {
        return false;
    }
    size_t colon = name.find(':');
    size_t slash = name.find('/');
    return colon == std::string::npos || (slash != std::string::npos && slash < colon);
}

std::string VmDiskChain::ResolveName(const std::string& child_path, const std::string& name) {
    if (!IsRelativeName(name)) {
        return name;
    }
    std::string dir = ZvUtil::DirName(child_path);
    if (dir.empty()) {
        return name;
    }
    // Avoids a double slash when the folder is the root: "/" and "base.img" give "/base.img",
    // "/images" gives "/images/base.img".
    return dir[dir.size() - 1] == '/' ? dir + name : dir + "/" + name;
}
