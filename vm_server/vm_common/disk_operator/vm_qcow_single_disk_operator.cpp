/*
 * Reads the metadata of a single qcow2 image through a connector and answers which guest clusters
 * it stores, where they lie in the file and of what type they are. OpenVdisk in mode 1 must come
 * first: it checks the header, extensions, backing name and snapshot table, then loads the L1
 * table on which the lookups depend. A lookup goes from cluster number to L1 entry to L2 table to
 * decoded entry, keeping the last L2 table in a cache. active_l1 selects the view, either the
 * image's own table or that of a loaded internal snapshot, while a second snapshot can be queried
 * beside it through separate diff tables. Lookups change these shared caches even though they only
 * read the image. Guest data is refused here; raw reads and writes go straight to the connector.
 */
#include "disk_operator/vm_qcow_single_disk_operator.h"

#include <endian.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "disk_operator/vm_disk_codes.h"
#include "disk_operator/vm_disk_log_text.h"
#include "zv_common/zv_file.h"
#include "zv_common/zv_log.h"
#include "zv_common/zv_util.h"

namespace {

const char* const LOG_SOURCE = "../../../vm_server/vm_common/disk_operator/vm_qcow_single_disk_operator";


const int kBadImage = 3194;
// 9 gives 512-byte clusters and 21 gives 2 MiB. The lower bound also keeps the shift by
// cluster_bits - 8 in the compressed entry decoding positive.
const uint32_t kMinClusterBits = 9;
const uint32_t kMaxClusterBits = 21;
// Room for 4194304 entries of 8 bytes. The limit also keeps the byte count of a table inside the
// int that ZvUtil::Malloc is given.
const uint64_t kMaxL1Bytes = 32ULL * 1024 * 1024;        // qemu's limit for the active table
const uint64_t kMaxRefcountTableBytes = 8ULL * 1024 * 1024;
const uint32_t kMaxSnapshots = 65536;
const uint32_t kMaxBackingNameLength = 1023;
// The least one snapshot entry can take, without extra data, id or name. ValidateTableExtents uses
// it for a quick lower bound; ValidateSnapshotTable then walks the real sizes.
const uint64_t kSnapshotEntryMinBytes = 40;
// Incompatible features a reader may ignore: dirty (0) and corrupt (1) only matter to writers.
// External data files (2), other compression types (3) and extended L2 entries (4) change
// where or how data is stored; anything unknown must be refused.
const uint64_t kReadableIncompatible = 0x3;
const uint32_t kBackingFormatExtension = 0xE2792ACA;
const uint32_t kMaxBackingFormatExtension = 16;  // qemu's buffer, the NUL included
const uint32_t kCryptoExtension = 0x0537BE77;
const uint32_t kBitmapsExtension = 0x23852875;
const uint32_t kBitmapsExtensionBytes = 24;
const uint32_t kMaxBitmaps = 65535;
const uint64_t kMaxBitmapDirectoryBytes = 1024ULL * kMaxBitmaps;
const uint64_t kMaxSnapshotTableBytes = 64ULL * 1024 * 1024;
const uint32_t kMaxFormatName = 32;  // longer than any format name qemu knows
// The offset GetVdiskClusterOffsetAndTypeByNum reports when a cluster has no data in the file. The
// diff snapshot lookup reports 0 in that case.
const uint64_t kAllOnes = 0xFFFFFFFFFFFFFFFFULL;

// Gives the number, not the message. Callers fetch it before they log, because any library call in
// between may change errno.
std::string ErrnoText() { return std::to_string(errno); }

// a + b <= limit without overflow.
bool FitsIn(uint64_t a, uint64_t b, uint64_t limit) { return a <= limit && b <= limit - a; }

// L2 entries passed at once while looking for the next used one.
const uint64_t kEmptyBlock = 32;

// Whether the count L2 entries at p are all zero (unused).
inline bool EmptyEntries(const char* p, uint64_t count) {
    // The words are ORed together as they stand in the file: zero is zero in either byte order, so
    // no swap is needed. memcpy avoids any demand on the alignment of p.
    uint64_t any = 0;
    for (uint64_t k = 0; k < count; ++k) {
        uint64_t word;
        memcpy(&word, p + k * 8, 8);
        any |= word;
    }
    return any == 0;
}

}  // namespace

VmQcowSingleDiskOperator::VmQcowSingleDiskOperator()
    : VmSingleDiskOperatorInterface(LOG_SOURCE), backing_type(0), handle(-1), current_l1(nullptr),
      current_l1_bytes(0), snapshot_l1(nullptr), snapshot_l1_bytes(0), active_l1(nullptr), active_l1_bytes(0),
      header(), diff_l1(nullptr), diff_l1_bytes(0), l2_cache(nullptr), l2_cache_l1(nullptr), l2_cache_index(-1),
      diff_l2_cache(nullptr), diff_l2_cache_index(-1) {
    memset(&header, 0, sizeof(header));
}

VmQcowSingleDiskOperator::~VmQcowSingleDiskOperator() {
    // Drivers close first; this only keeps a forgotten close from leaking.
    ReleaseTables();
    // is_open is set only at the end of a successful OpenVdisk, and a failed metadata load closes
    // the handle itself, so the handle is not closed a second time here.
    if (is_open && connector != nullptr) {
        connector->Close(&handle);
    }
}

// active_l1 is not freed, because it only points at current_l1 or snapshot_l1. Each pointer is
// reset after its block is freed, so that a later call or lookup finds null and not a stale
// address. The header and the backing fields are left as they are.
void VmQcowSingleDiskOperator::ReleaseTables() {
    ZvUtil::Free(current_l1);
    ZvUtil::Free(snapshot_l1);
    ZvUtil::Free(diff_l1);
    ZvUtil::Free(l2_cache);
    ZvUtil::Free(diff_l2_cache);
    current_l1 = snapshot_l1 = diff_l1 = nullptr;
    l2_cache = diff_l2_cache = nullptr;
    current_l1_bytes = snapshot_l1_bytes = diff_l1_bytes = 0;
    active_l1 = nullptr;
    active_l1_bytes = 0;
    l2_cache_l1 = nullptr;
    // -1 equals no table index, so the next lookup has to read its L2 table from the file.
    l2_cache_index = -1;
    diff_l2_cache_index = -1;
    diff_snapshot_name.clear();
    diff_snapshot_id.clear();
}

// Mode 1 loads and checks the metadata; any other mode only opens the file. In mode 1 the object
// counts as open only once the header and the L1 table are both in place, and a failure on the way
// closes the handle again.
int VmQcowSingleDiskOperator::OpenVdisk(const std::string& identity, int mode) {
    int ret = OpenChecks(identity);
    if (ret != 0) {
        return ret;
    }
    ret = connector->Open(identity, mode, &handle);
    if (ret != 0) {
        std::string err = ErrnoText();
        ZV_LOG(ZV_LOG_ERROR, ret, "open file error, disk_identity: %s, error_no: %s", identity, ZvLogPiece(err));
        return ret;
    }
    disk_identity = identity;
    metadata_loaded_ = false;
    // metadata_loaded_ stays false on this path, and GetVdiskMeta uses that to refuse requests for
    // the header, backing file, L1 table and virtual size.
    if (mode != 1) {
        is_open = true;
        return 0;
    }
    // LoadBackingFormat returns early for an image without a backing file and does not touch the
    // name, so without this reset a reused object would keep the parent of the image it had open
    // before.
    backing_identity.clear();
    backing_format.clear();
    backing_type = 0;
    ret = LoadQcowHeader();
    if (ret != 0) {
        ZV_LOG(ZV_LOG_ERROR, ret, "load qcow header error");
    } else {
        // A header with l1_size 0 makes this call return 4, so such an image does not open in mode
        // 1.
        ret = LoadQcowL1Table(header.l1_table_offset, header.l1_size, &current_l1);
        if (ret != 0) {
            ZV_LOG(ZV_LOG_ERROR, ret, "load current L1 table error. offset: %s, l1_size: %s", header.l1_table_offset,
                   header.l1_size);
            ZV_LOG(ZV_LOG_ERROR, ret, "load L1 table error");
        }
    }
    // Shared cleanup for both failures. is_open is not set yet, so the destructor would not close
    // this handle.
    if (ret != 0) {
        connector->Close(&handle);
        handle = -1;
        ReleaseTables();
        return ret;
    }
    // Cannot wrap: l1_size * 8 was held to 32 MiB in LoadQcowHeader. The sizes are set only after
    // the load succeeded, so a non-zero size goes with a loaded table.
    current_l1_bytes = header.l1_size * 8;
    active_l1 = current_l1;
    active_l1_bytes = current_l1_bytes;
    metadata_loaded_ = true;
    is_open = true;
    return 0;
}

// Checks go from the outside in: file size, magic, version and cluster size, then the fields that
// are measured against the cluster size, and last the extensions and tables. It also sets
// cluster_size, on which every later lookup relies. A malformed image gives kBadImage, a file
// shorter than the header 3193, and read errors are passed on unchanged.
int VmQcowSingleDiskOperator::LoadQcowHeader() {
    int64_t file_size = 0;
    // A size that cannot be had counts as 0, so it is reported as a file that is too small.
    if (connector->GetSize(&handle, &file_size) != 0) {
        file_size = 0;
    }
    if (file_size < static_cast<int64_t>(sizeof(VmQCowHeader))) {
        ZV_LOG(ZV_LOG_ERROR, 3193, "qcow file is too small, filesize: %s", file_size);
        return 3193;
    }
    int ret = connector->Pread(&handle, reinterpret_cast<char*>(&header), sizeof(header), 0);
    if (ret != 0) {
        ZV_LOG(ZV_LOG_ERROR, ret, "read disk header error");
        return ret;
    }
    // The fields are big-endian in the file; this must happen before the first comparison, the
    // magic included.
    VmQcow2Util::InQcowHeader(&header, VM_QCOW_HEADER_TO_HOST);
    if (header.magic != kQcowMagic) {
        ZV_LOG(ZV_LOG_ERROR, kBadImage, "qcow header magic check error, magic:%s", header.magic);
        return kBadImage;
    }
    // The checks qemu makes before it trusts a header: everything below sizes a read, a
    // table or a shift.
    const char* bad = nullptr;
    if (header.version != 2 && header.version != 3) {
        bad = "unsupported qcow2 version";
    } else if (header.cluster_bits < kMinClusterBits || header.cluster_bits > kMaxClusterBits) {
        bad = "invalid cluster_bits";
    }
    // The shift below is only defined for a checked cluster_bits, so these tests wait until
    // version and cluster_bits have passed. For example, cluster_bits 16 gives a cluster_size of
    // 65536.
    if (bad == nullptr) {
        cluster_size = 1u << header.cluster_bits;
        if (header.version >= 3 && (header.header_length < sizeof(VmQCowHeader) ||
                                    header.header_length > cluster_size)) {
            bad = "invalid header_length";
        } else if (header.version >= 3 && header.refcount_order > 6) {
            bad = "invalid refcount_order";
        } else if (header.incompatible_features & ~kReadableIncompatible) {
            bad = "unsupported incompatible features";
        } else if (header.crypt_method != 0) {
            bad = "encrypted images are not supported";
        } else if (header.backing_file_size > kMaxBackingNameLength ||
                   (header.backing_file_size != 0 &&
                    !FitsIn(header.backing_file_offset, header.backing_file_size, cluster_size))) {
            bad = "invalid backing file name";
        } else if (static_cast<uint64_t>(header.l1_size) * 8 > kMaxL1Bytes) {
            bad = "active L1 table too large";
        } else {
            // Entries needed to map the virtual size; a shorter table would make clusters
            // inside the disk silently read as absent.
            uint64_t span = static_cast<uint64_t>(cluster_size) * (cluster_size / 8);
            // With 64 KiB clusters one L1 entry spans 65536 * 8192 bytes, or 512 MiB. A 10 GiB
            // disk therefore needs 20 entries, and one byte more needs 21. Testing the remainder
            // rounds up without the overflow that adding span - 1 to a huge size could cause.
            uint64_t needed = header.size / span + (header.size % span != 0 ? 1 : 0);
            if (needed > header.l1_size) {
                bad = "L1 table too small for the virtual size";
            }
        }
    }
    if (bad != nullptr) {
        ZV_LOG(ZV_LOG_ERROR, kBadImage, "qcow header check error: %s, disk_identity: %s", ZvLogPiece(bad),
               disk_identity);
        return kBadImage;
    }
    // A header that ends exactly at sizeof(VmQCowHeader) has no such byte and passes as zlib.
    if (header.version >= 3 && header.header_length > sizeof(VmQCowHeader)) {
        // Byte 104 names the compression type; only zlib (0) is understood.
        char compression = 0;
        ret = connector->Pread(&handle, &compression, 1, sizeof(VmQCowHeader));
        if (ret != 0) {
            ZV_LOG(ZV_LOG_ERROR, ret, "read disk header error");
            return ret;
        }
        if (compression != 0) {
            ZV_LOG(ZV_LOG_ERROR, kBadImage, "qcow header check error: unsupported compression type");
            return kBadImage;
        }
    }
    // A version 3 header states its own length, while a version 2 header is a fixed 72 bytes; the
    // extensions follow directly after it.
    uint64_t extension = header.version > 2 ? header.header_length : 72;
    ret = ValidateExtensions(extension, static_cast<uint64_t>(file_size));
    if (ret == 0) {
        ret = LoadBackingFormat(extension);
    }
    // The order matters: ValidateSnapshotTable starts reading at snapshots_offset and loops
    // nb_snapshots times, and ValidateTableExtents is what first bounds both.
    if (ret == 0) {
        ret = ValidateTableExtents(file_size);
    }
    if (ret == 0) {
        ret = ValidateSnapshotTable(static_cast<uint64_t>(file_size));
    }
    return ret;
}

// Extensions of unknown type are stepped over. Only a failed read or an extension that breaks a
// rule below makes the image unusable.
int VmQcowSingleDiskOperator::ValidateExtensions(uint64_t first_extension, uint64_t file_size) {
    // As qemu reads them: the list ends at type 0, at the backing name or at the end of the
    // first cluster; what lies past the file end reads as zeros there, so it ends the list.
    const uint64_t end = header.backing_file_offset != 0 ? header.backing_file_offset : cluster_size;
    uint64_t pos = first_extension;
    const char* bad = nullptr;
    while (pos < end && bad == nullptr && FitsIn(pos, 8, file_size)) {
        uint32_t ext[2];
        int ret = connector->Pread(&handle, reinterpret_cast<char*>(ext), sizeof(ext), pos);
        if (ret != 0) {
            ZV_LOG(ZV_LOG_ERROR, ret, "read qcow header extension error, offset: %s", pos);
            return ret;
        }
        const uint32_t type = be32toh(ext[0]);
        const uint32_t len = be32toh(ext[1]);
        pos += 8;
        // pos > end is tested first, since end - pos would wrap when the 8-byte extension header
        // itself crosses the end. The length is judged before the type, so even an end marker is
        // refused if its length runs past the end.
        if (pos > end || len > end - pos) {
            bad = "header extension too large";
        } else if (type == 0) {
            break;
        } else if (type == kBackingFormatExtension && len >= kMaxBackingFormatExtension) {
            // 15 bytes is the longest name accepted, which leaves one byte of the 16 for the NUL.
            bad = "backing format name too long";
        } else if (type == kCryptoExtension) {
            // LoadQcowHeader has already refused any crypt_method other than 0, so this extension
            // contradicts the header.
            bad = "encryption header without encryption";
        } else if (type == kBitmapsExtension) {
            bad = BitmapsExtensionError(pos, len, file_size);
        }
        // Extension data is padded to 8 bytes: a length of 5 advances by 8, a length of 8 also by
        // 8. The cast keeps a length close to 4 GiB from wrapping to 0 when 7 is added.
        pos += (static_cast<uint64_t>(len) + 7) & ~7ULL;
    }
    if (bad != nullptr) {
        ZV_LOG(ZV_LOG_ERROR, kBadImage, "qcow header check error: %s, disk_identity: %s", ZvLogPiece(bad),
               disk_identity);
        return kBadImage;
    }
    return 0;
}

// Returns the reason for a refusal, or null if the extension is acceptable. It logs nothing;
// ValidateExtensions logs the text and returns kBadImage.
const char* VmQcowSingleDiskOperator::BitmapsExtensionError(uint64_t at, uint32_t len, uint64_t file_size) {
    if (len != kBitmapsExtensionBytes) {
        return "invalid bitmaps extension length";
    }
    // Without the autoclear bit the bitmaps are stale and qemu ignores the rest.
    if ((header.autoclear_features & 1) == 0) {
        return nullptr;
    }
    // Bytes past the file end read as zeros, as in qemu: no bitmaps, refused below.
    char raw[kBitmapsExtensionBytes] = {};
    // A failed read is treated like missing bytes. The buffer is cleared again because the read
    // may have filled part of it, and the resulting nb of 0 is then refused.
    if (FitsIn(at, len, file_size) && connector->Pread(&handle, raw, len, at) != 0) {
        memset(raw, 0, sizeof(raw));
    }
    uint32_t nb = 0;
    uint32_t reserved = 0;
    uint64_t dir_size = 0;
    uint64_t dir_offset = 0;
    // The 24 bytes hold two 32-bit fields followed by two 64-bit ones. reserved is not swapped,
    // since it is only compared with 0.
    memcpy(&nb, raw, 4);
    memcpy(&reserved, raw + 4, 4);
    memcpy(&dir_size, raw + 8, 8);
    memcpy(&dir_offset, raw + 16, 8);
    nb = be32toh(nb);
    dir_size = be64toh(dir_size);
    dir_offset = be64toh(dir_offset);
    if (reserved != 0 || nb == 0 || nb > kMaxBitmaps || dir_size > kMaxBitmapDirectoryBytes ||
        dir_offset % cluster_size != 0) {
        return "invalid bitmaps extension";
    }
    return nullptr;
}

// Fills backing_type, backing_format and backing_identity. A format extension saying raw settles
// the type; one saying qcow2 needs trust_named_format_ or the magic in the parent file. In the
// remaining cases qemu-img is asked about the parent, and whatever is not found to be raw becomes
// qcow2.
int VmQcowSingleDiskOperator::LoadBackingFormat(uint64_t first_extension) {
    // The first extension's data is read whatever its type: an image that ends at its header
    // is refused here.
    char first[8];
    // With a 104-byte header this asks for bytes 112 to 119. Only the success of the read counts;
    // the bytes are not used.
    int ret = connector->Pread(&handle, first, sizeof(first), first_extension + 8);
    if (ret != 0) {
        ZV_LOG(ZV_LOG_ERROR, ret, "read parents disk header error");
        return ret;
    }
    // qemu reads no backing name when either the offset or the length is 0.
    if (header.backing_file_size == 0 || header.backing_file_offset == 0) {
        backing_type = VM_BACKING_DISK_NONE;
        return 0;
    }
    backing_type = 0;
    backing_format.clear();
    // Walk the extensions (they end at type 0 and never leave the first cluster) for the
    // backing format, as qemu does; qemu writes it first.
    uint64_t pos = first_extension;
    // A failed read or a malformed length just ends this walk and leaves the format unknown, which
    // leads to the probe below and not to an error.
    while (FitsIn(pos, 8, cluster_size)) {
        uint32_t ext[2];
        if (connector->Pread(&handle, reinterpret_cast<char*>(ext), sizeof(ext), pos) != 0) {
            break;
        }
        uint32_t type = be32toh(ext[0]);
        uint32_t len = be32toh(ext[1]);
        if (type == 0 || !FitsIn(pos + 8, len, cluster_size)) {
            break;
        }
        if (type == kBackingFormatExtension) {
            char fmt[kMaxFormatName + 1];
            // Clearing the buffer, which is one byte longer than the most that is read, guarantees
            // the NUL that std::string(fmt) looks for.
            memset(fmt, 0, sizeof(fmt));
            uint32_t n = len < kMaxFormatName ? len : kMaxFormatName;
            if (n > 0 && connector->Pread(&handle, fmt, n, pos + 8) == 0) {
                backing_format = std::string(fmt);
                if (backing_format == "raw") {
                    backing_type = VM_BACKING_DISK_RAW;
                }
            }
            break;
        }
        pos += 8 + ((static_cast<uint64_t>(len) + 7) & ~7ULL);
    }
    char* name = nullptr;
    // The size is at most 1024, because LoadQcowHeader limits the name to 1023 bytes, so the cast
    // to int cannot overflow.
    ret = ZvUtil::Malloc(static_cast<int>(static_cast<uint64_t>(header.backing_file_size) + 1), &name);
    if (ret != 0) {
        ZV_LOG(ZV_LOG_ERROR, 6, "allocate parent disk identity buffer error");
        return 6;
    }
    ret = connector->Pread(&handle, name, header.backing_file_size, header.backing_file_offset);
    if (ret != 0) {
        ZV_LOG(ZV_LOG_ERROR, ret, "read parent disk identity error, offset: %s", header.backing_file_offset);
        ZvUtil::Free(name);
        return ret;
    }
    backing_identity = std::string(name);
    ZvUtil::Free(name);
    // If the parent does not show the magic, backing_type stays 0 and the probe decides, in spite
    // of what the extension says.
    if (backing_type == 0 && backing_format == "qcow2" && (trust_named_format_ || BackingHasQcowMagic())) {
        backing_type = VM_BACKING_DISK_QCOW2;
    }
    if (backing_type == 0 && !backing_identity.empty()) {
        std::string output;
        std::string probe;
        // Starts as a failure, so a run that leaves the status unset is not taken for a success.
        int status = -1;
        // The stored name reaches the tool as one quoted argument, never as an option. -U: a
        // running VM holds its images locked, and reading the header needs no lock.
        ret = ZvUtil::ZvDoSystemCommandWithDetail(
            "qemu-img info -U -- " + ZvUtil::ShellQuote(ResolveBackingPath()), &output, &status);
        if (ret != 0 || status != 0) {
            // A parent that cannot be probed has no known format: guessing one would read it wrongly.
            ZV_LOG(ZV_LOG_ERROR, 86, "probe parent disk format error, status: %s", status);
            return 86;
        }
        size_t start = 0;
        // Collects the third word of each line that contains "file format". "file format: qcow2"
        // yields "qcow2", while "backing file format: raw" yields "format:" and so does not make a
        // qcow2 parent with a raw backing file look raw.
        while (start < output.size()) {
            size_t end = output.find('\n', start);
            std::string line = output.substr(start, end == std::string::npos ? std::string::npos : end - start);
            start = end == std::string::npos ? output.size() : end + 1;
            if (line.find("file format") == std::string::npos) {
                continue;
            }
            std::vector<std::string> words;
            size_t p = 0;
            while (p < line.size()) {
                while (p < line.size() && (line[p] == ' ' || line[p] == '\t')) {
                    ++p;
                }
                size_t q = p;
                while (q < line.size() && line[q] != ' ' && line[q] != '\t') {
                    ++q;
                }
                if (q > p) {
                    words.push_back(line.substr(p, q - p));
                }
                p = q;
            }
            if (words.size() >= 3) {
                probe += words[2] + "\n";
            }
        }
        // The whole collected text must be one raw line. Two matching lines, such as "qcow2" and
        // "format:", do not qualify.
        if (probe == "raw\n") {
            backing_type = VM_BACKING_DISK_RAW;
        }
    }
    // Reached with 0 when the probe gave anything but a single raw line, and also when the stored
    // name is empty and no probe was run.
    if (backing_type == 0) {
        backing_type = VM_BACKING_DISK_QCOW2;
    }
    return 0;
}

// Reads the parent directly with system calls and not through the connector. A parent that cannot
// be opened, or that has fewer than 4 bytes, counts as having no magic; the caller then falls back
// to the probe.
bool VmQcowSingleDiskOperator::BackingHasQcowMagic() const {
    // Never waits on a FIFO the image names: nothing to read there is no qcow2 magic.
    int fd = open(ResolveBackingPath().c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        return false;
    }
    uint32_t magic = 0;
    bool found = pread(fd, &magic, sizeof(magic), 0) == static_cast<ssize_t>(sizeof(magic)) &&
                 be32toh(magic) == kQcowMagic;
    close(fd);
    return found;
}

std::string VmQcowSingleDiskOperator::ResolveBackingPath() const {
    // A relative backing name is relative to the image that names it, as in qemu.
    if (backing_identity.empty() || backing_identity[0] == '/') {
        return backing_identity;
    }
    // For the name "base.img", an image at "/vm/a.qcow2" gives "/vm/base.img", one at
    // "images/a.qcow2" gives "./images/base.img" and one at plain "a.qcow2" gives "./base.img".
    size_t slash = disk_identity.rfind('/');
    // "./" keeps a name like "nbd:..." or "json:..." a file name for the tool.
    std::string dir = slash == std::string::npos ? "./" : disk_identity.substr(0, slash + 1);
    if (dir[0] != '/' && dir.compare(0, 2, "./") != 0) {
        dir = "./" + dir;
    }
    return dir + backing_identity;
}

// Makes sure that the L1, refcount and snapshot tables start on a cluster boundary and lie inside
// the file before memory is set aside for them or they are walked. It needs cluster_size and the
// limits already checked in LoadQcowHeader. An L1 or snapshot table with no entries is exempt from
// the offset test, while a missing refcount table is refused.
int VmQcowSingleDiskOperator::ValidateTableExtents(int64_t file_size_signed) {
    uint64_t file_size = static_cast<uint64_t>(file_size_signed);
    const char* bad = nullptr;
    // Both products are formed in 64 bits; in 32 bits a large count could wrap to a small size and
    // pass.
    uint64_t l1_bytes = static_cast<uint64_t>(header.l1_size) * 8;
    uint64_t refcount_bytes = static_cast<uint64_t>(header.refcount_table_clusters) * cluster_size;
    if (header.l1_size != 0 && (header.l1_table_offset % cluster_size != 0 ||
                                !FitsIn(header.l1_table_offset, l1_bytes, file_size))) {
        bad = "L1 table offset or size invalid";
    } else if (header.refcount_table_offset % cluster_size != 0 || refcount_bytes > kMaxRefcountTableBytes ||
               !FitsIn(header.refcount_table_offset, refcount_bytes, file_size)) {
        bad = "refcount table offset or size invalid";
    } else if (header.refcount_table_clusters == 0) {
        bad = "no refcount table";
    } else if (header.nb_snapshots > kMaxSnapshots ||
               (header.nb_snapshots != 0 &&
                (header.snapshots_offset % cluster_size != 0 ||
                 !FitsIn(header.snapshots_offset, header.nb_snapshots * kSnapshotEntryMinBytes, file_size)))) {
        bad = "snapshot table offset or size invalid";
    }
    if (bad != nullptr) {
        ZV_LOG(ZV_LOG_ERROR, kBadImage, "qcow header check error: %s, disk_identity: %s", ZvLogPiece(bad),
               disk_identity);
        return kBadImage;
    }
    return 0;
}

// Reads count entries at offset into a new buffer and turns them into host byte order. On success
// the caller owns *table and releases it with ZvUtil::Free; on failure *table is left untouched.
// Both the image's own table and those of snapshots are loaded through here.
int VmQcowSingleDiskOperator::LoadQcowL1Table(uint64_t offset, uint32_t count, uint64_t** table) {
    if (count == 0 || table == nullptr) {
        return 4;
    }
    // Must come before the 32-bit product below: a count of 0x20000000 would make count * 8 wrap
    // to 0.
    if (static_cast<uint64_t>(count) * 8 > kMaxL1Bytes) {
        ZV_LOG(ZV_LOG_ERROR, kBadImage, "load qcow l1 table error");
        return kBadImage;
    }
    char* buffer = nullptr;
    uint32_t bytes = count * 8;
    int ret = ZvUtil::Malloc(static_cast<int>(bytes), &buffer);
    if (ret != 0) {
        ZV_LOG(ZV_LOG_ERROR, ret, "load qcow l1 table error");
        return ret;
    }
    ret = connector->Pread(&handle, buffer, bytes, offset);
    if (ret != 0) {
        ZvUtil::Free(buffer);
        ZV_LOG(ZV_LOG_ERROR, ret, "get l1 table error");
        return ret;
    }
    uint64_t* entries = reinterpret_cast<uint64_t*>(buffer);
    // L1 entries are converted once, here, so lookups use them directly. Cached L2 tables stay in
    // file order and are converted entry by entry.
    for (uint32_t i = 0; i < count; ++i) {
        entries[i] = be64toh(entries[i]);
    }
    *table = entries;
    return 0;
}

// The object counts as closed even if the connector reports an error on closing; that error is
// only passed on to the caller.
int VmQcowSingleDiskOperator::CloseVdisk() {
    int ret = State();
    if (ret != 0) {
        return ret;
    }
    ReleaseTables();
    ret = connector->Close(&handle);
    handle = -1;
    is_open = false;
    metadata_loaded_ = false;
    return ret;
}

// The type behind out depends on code, and the caller must match it: uint64_t for the physical
// size, std::string for the backing name, int for the backing type, a header structure for the
// header and char* for the L1 table. A mismatch is not detected.
int VmQcowSingleDiskOperator::GetVdiskMeta(int code, void* out) {
    int ret = out == nullptr ? 4 : State();
    if (ret != 0) {
        return ret;
    }
    // These answers come from members that only an open in mode 1 fills. The physical size is
    // asked of the connector and needs no metadata.
    const bool from_metadata = code == VM_DISK_META_QCOW_HEADER || code == VM_DISK_META_BACKING_IDENTITY ||
                               code == VM_DISK_META_BACKING_TYPE || code == VM_DISK_META_L1_TABLE ||
                               code == VM_DISK_META_VIRTUAL_SIZE;
    if (from_metadata && !metadata_loaded_) {
        ZV_LOG(ZV_LOG_ERROR, kVmOpenModeError, "image open for writing has no metadata loaded, meta code: %s",
               static_cast<uint64_t>(static_cast<uint32_t>(code)));
        return kVmOpenModeError;
    }
    switch (code) {
        case VM_DISK_META_UNUSED:
            return 0;
        case VM_DISK_META_PHYSICAL_SIZE: {
            int64_t size = 0;
            ret = connector->GetSize(&handle, &size);
            if (ret != 0) {
                ZV_LOG(ZV_LOG_ERROR, ret, "get disk pyhiscal size error");
                return ret;
            }
            *static_cast<uint64_t*>(out) = static_cast<uint64_t>(size);
            return 0;
        }
        case VM_DISK_META_QCOW_HEADER:
            memcpy(out, &header, sizeof(header));
            return 0;
        case VM_DISK_META_BACKING_IDENTITY:
            *static_cast<std::string*>(out) = backing_identity;
            return 0;
        case VM_DISK_META_BACKING_TYPE:
            *static_cast<int*>(out) = backing_type;
            return 0;
        // Hands out a fresh copy that the caller has to free. It is taken from current_l1, so
        // loading an internal snapshot does not change the answer, and its entries are in host
        // byte order.
        case VM_DISK_META_L1_TABLE: {
            char* copy = nullptr;
            ret = ZvUtil::Malloc(static_cast<int>(current_l1_bytes), &copy);
            if (ret != 0) {
                ZV_LOG(ZV_LOG_ERROR, ret, "allocate L1 table buffer error");
                return ret;
            }
            memcpy(copy, current_l1, current_l1_bytes);
            *static_cast<char**>(out) = copy;
            return 0;
        }
        default: {
            VmDiskMetaFacts facts = {2, &disk_identity, header.size, true, nullptr};
            return PlainMeta(code, out, facts);
        }
    }
}

// Dispatches requests that carry an input. Both pointers must be set even for codes that use
// neither, and their types depend on code as in GetVdiskMeta.
int VmQcowSingleDiskOperator::GetVdiskIndexMeta(int code, void* in, void* out) {
    int ret = in == nullptr || out == nullptr ? 4 : State();
    if (ret != 0) {
        return ret;
    }
    // Asks the table active_l1 points at, so after a snapshot has been loaded the answer is about
    // that snapshot. The result is 1 for normal and compressed clusters and 2 for absent and zero
    // ones, which hold no data in this file.
    if (code == VM_DISK_INDEX_META_CLUSTER_USED) {
        int type = 0;
        ret = GetClusterTypeByNum(*static_cast<uint64_t*>(in), &type);
        if (ret != 0) {
            ZV_LOG(ZV_LOG_ERROR, ret, "get cluster type error");
            return ret;
        }
        *static_cast<int*>(out) = (type == VM_CLUSTER_NORMAL || type == VM_CLUSTER_COMPRESSED) ? 1 : 2;
        return 0;
    }
    if (code == VM_DISK_INDEX_META_NOP) {
        return 0;
    }
    // Has a lasting effect: on success later cluster lookups answer for this snapshot and not for
    // the image's present state.
    if (code == VM_DISK_INDEX_META_LOAD_SNAPSHOT_L1) {
        const VmGetInternalSnapL1TableReq* req = static_cast<const VmGetInternalSnapL1TableReq*>(in);
        ret = LoadQcowInternalL1Table(req->snapshot_name, req->snapshot_id);
        if (ret != 0) {
            ZV_LOG(ZV_LOG_ERROR, ret, "load qcow internal snapshot l1 table error");
        }
        return ret;
    }
    // Works on the separate diff tables and leaves the view chosen by active_l1 alone, so the two
    // can be queried in turn.
    if (code == VM_DISK_INDEX_META_SNAPSHOT_CLUSTER) {
        const VmGetInternalSnapDiffClusterTypeAndOffset* req =
            static_cast<const VmGetInternalSnapDiffClusterTypeAndOffset*>(in);
        VmInternalSnapClusterInfo* info = static_cast<VmInternalSnapClusterInfo*>(out);
        int type = 0;
        uint64_t offset = 0;
        uint32_t length = 0;
        ret = GetDiffSnapshotClusterTypeAndOffsetByNum(req->snapshot_name, req->snapshot_id, req->cluster_num,
                                                       &type, &offset, &length);
        if (ret != 0) {
            ZV_LOG(ZV_LOG_ERROR, ret, "get diff snapshot cluster type and offset error");
            return ret;
        }
        info->cluster_type = type;
        info->offset = offset;
        info->length = length;
        return 0;
    }
    ZV_LOG(ZV_LOG_ERROR, 3674, "detected invalid operation type: %s", code);
    return 3674;
}

// The order of kTypes must follow the enum's values, because the result of
// VmQcow2Util::GetClusterType is used as an index without a range check.
int VmQcowSingleDiskOperator::GetClusterType(uint64_t entry) {
    // Indexed by Qcow2ClusterType.
    static const int kTypes[] = {VM_CLUSTER_NOT_HERE, VM_CLUSTER_NORMAL, VM_CLUSTER_COMPRESSED, VM_CLUSTER_ZERO};
    return kTypes[VmQcow2Util::GetClusterType(entry)];
}

// Writes the log entry itself, so its callers only have to return 3191.
bool VmQcowSingleDiskOperator::ZeroInVersion2(int type, uint64_t n) const {
    // Zero entries came with version 3; qemu takes one in an older image for corruption.
    if (type != VM_CLUSTER_ZERO || header.version >= 3) {
        return false;
    }
    ZV_LOG(ZV_LOG_ERROR, 3191, "zero cluster entry in a version 2 image, cluster_num: %s, disk_identity: %s", n,
           disk_identity);
    return true;
}

// The caller must have checked that active_l1 is set, that n falls inside it and that its entry is
// non-zero and aligned; nothing of this is tested here. With 64 KiB clusters a table holds 8192
// entries, so cluster 20000 uses L1 entry 2 and slot 3616, at byte 28928 of the L2 table.
int VmQcowSingleDiskOperator::GetL2EntryByClusterNum(uint64_t n, uint64_t* entry) {
    uint64_t per_table = cluster_size / 8;
    uint64_t i = n / per_table;
    uint64_t l2_offset = active_l1[i] & kQcowOffsetMask;
    // The index alone does not identify the cached table: the same index in a snapshot's L1 table
    // can lead to a different L2 table, so the L1 pointer is part of the key.
    if (l2_cache == nullptr || l2_cache_index != static_cast<int64_t>(i) || l2_cache_l1 != active_l1) {
        if (l2_cache == nullptr) {
            int ret = ZvUtil::Malloc(static_cast<int>(cluster_size), &l2_cache);
            if (ret != 0) {
                std::string err = ErrnoText();
                ZV_LOG(ZV_LOG_ERROR, 6, "allocate the l2 table buffer error, errno: %s", ZvLogPiece(err));
                return 6;
            }
        }
        // Marked invalid before the read, since a failed read may leave the buffer half
        // overwritten while the old index still seemed to match.
        l2_cache_index = -1;
        int ret = connector->Pread(&handle, l2_cache, cluster_size, l2_offset);
        if (ret != 0) {
            std::string err = ErrnoText();
            ZV_LOG(ZV_LOG_ERROR, ret, "read l2 table data error, offset: %s, size: %s, errno: %s", l2_offset,
                   cluster_size, ZvLogPiece(err));
            return ret;
        }
        l2_cache_index = static_cast<int64_t>(i);
        l2_cache_l1 = active_l1;
    }
    uint64_t raw;
    memcpy(&raw, l2_cache + (n % per_table) * 8, 8);
    *entry = be64toh(raw);
    return 0;
}

// Adds the alignment test to GetL2EntryByClusterNum and logs under the name of the calling
// function. i must be the L1 index that belongs to n, already checked to be in range and in use.
int VmQcowSingleDiskOperator::CheckedL2Entry(uint64_t i, uint64_t n, const char* function, uint64_t* entry) {
    const uint64_t l2_offset = active_l1[i] & kQcowOffsetMask;
    if (l2_offset % cluster_size != 0) {
        ZV_LOG_AS(function, ZV_LOG_ERROR, 3191, "invalid l2 table offset error, offset: %s, cluster_num: %s",
                  l2_offset, n);
        return 3191;
    }
    int ret = GetL2EntryByClusterNum(n, entry);
    if (ret != 0) {
        ZV_LOG_AS(function, ZV_LOG_ERROR, ret, "get l2 entry cluster by cluster number error, cluster_num: %s", n);
    }
    return ret;
}

// Reports where a cluster's bytes lie in the image file. A number past the L1 table or the virtual
// size is not an error here but an absent cluster, with kAllOnes as offset and 0 as length; zero
// clusters get the same offset and length with their own type.
int VmQcowSingleDiskOperator::GetVdiskClusterOffsetAndTypeByNum(uint64_t n, int* type, uint64_t* offset,
                                                                uint32_t* length) {
    int ret = State();
    if (ret != 0) {
        return ret;
    }
    if (offset == nullptr || type == nullptr || length == nullptr) {
        return 4;
    }
    if (cluster_size < 8) {
        return 4;
    }
    uint64_t i = n / (cluster_size / 8);
    // The null and range tests come first because they guard the read of active_l1[i].
    if (active_l1 == nullptr || i >= active_l1_bytes / 8 || (active_l1[i] & kQcowOffsetMask) == 0 ||
        n >= ClusterCount()) {
        *type = VM_CLUSTER_NOT_HERE;
        *offset = kAllOnes;
        *length = 0;
        return 0;
    }
    uint64_t entry = 0;
    ret = CheckedL2Entry(i, n, __FUNCTION__, &entry);
    if (ret != 0) {
        return ret;
    }
    int t = GetClusterType(entry);
    if (ZeroInVersion2(t, n)) {
        return 3191;
    }
    if (t == VM_CLUSTER_COMPRESSED) {
        uint32_t b = header.cluster_bits;
        // Above the two flag bits' 62-bit remainder split, x low bits hold the host offset and the
        // next b - 8 bits the number of additional sectors. With 64 KiB clusters that is 54 and 8
        // bits. A stored count of 2 means 3 sectors, so for host offset 1000 the length is 1536 -
        // 488 = 1048 bytes. The offset need not be aligned, and the length is an upper bound, as
        // the data may end inside the last sector.
        uint32_t x = 70 - b;
        uint64_t host = entry & ((1ULL << x) - 1);
        uint64_t sectors = ((entry >> x) & ((1ULL << (b - 8)) - 1)) + 1;
        *offset = host;
        *length = static_cast<uint32_t>(sectors * 512 - (host % 512));
    } else if (t == VM_CLUSTER_NORMAL) {
        // The mask removes the flag bits; what remains must be the start of a cluster, unlike in a
        // compressed entry.
        uint64_t host = entry & kQcowOffsetMask;
        if (host % cluster_size != 0) {
            ZV_LOG(ZV_LOG_ERROR, 3191, "invalid data cluster offset error, offset: %s, cluster_num: %s", host, n);
            return 3191;
        }
        *offset = host;
        *length = cluster_size;
    } else {
        *offset = kAllOnes;
        *length = 0;
    }
    *type = t;
    return 0;
}

// Does not call State() itself; GetVdiskIndexMeta has done so. A number beyond the L1 table is an
// error here, while one inside the table but past the virtual size is simply absent.
int VmQcowSingleDiskOperator::GetClusterTypeByNum(uint64_t n, int* type) {
    if (cluster_size < 8) {
        return 4;
    }
    uint64_t i = n / (cluster_size / 8);
    if (active_l1 == nullptr || i >= active_l1_bytes / 8) {
        ZV_LOG(ZV_LOG_ERROR, 4, "request cluster number is to large, number: %s, l1_size: %s", n, active_l1_bytes / 8);
        return 4;
    }
    uint64_t l2_offset = active_l1[i] & kQcowOffsetMask;
    if (l2_offset == 0 || n >= ClusterCount()) {
        *type = VM_CLUSTER_NOT_HERE;
        return 0;
    }
    if (l2_offset % cluster_size != 0) {
        ZV_LOG(ZV_LOG_ERROR, 3191, "invalid l2 table offset error");
        return 3191;
    }
    uint64_t entry = 0;
    int ret = GetL2EntryByClusterNum(n, &entry);
    if (ret != 0) {
        ZV_LOG(ZV_LOG_ERROR, ret, "get l2 entry by cluster number error");
        return ret;
    }
    *type = GetClusterType(entry);
    // *type is already written when a zero entry in a version 2 image makes this fail, so callers
    // must look at the return value first.
    return ZeroInVersion2(*type, n) ? 3191 : 0;
}

// As GetVdiskMappedData: a cluster of the guest's view needs the chain reader.
int VmQcowSingleDiskOperator::GetVdiskMappedClusterByNum(uint64_t, uint32_t, char*) {
    int ret = State();
    return ret != 0 ? ret : 3146;
}

// One layer alone cannot answer the guest's bytes (its backing file holds the rest, and
// compressed clusters need the chain reader): the chain reader reads them, this refuses.
int VmQcowSingleDiskOperator::GetVdiskMappedData(uint32_t, char*, uint64_t) {
    int ret = State();
    return ret != 0 ? ret : 3146;
}

// offset counts bytes in the image file, not on the guest's disk; no table is consulted.
int VmQcowSingleDiskOperator::ReadRawData(uint32_t length, char* buffer, uint64_t offset) {
    int ret = State();
    if (ret != 0) {
        return ret;
    }
    ret = connector->Pread(&handle, buffer, length, offset);
    if (ret != 0) {
        std::string err = ErrnoText();
        ZV_LOG(ZV_LOG_ERROR, ret, "read data error, data_len: %s, offset: %s, errno: %s", length, offset,
               ZvLogPiece(err));
    }
    return ret;
}

int VmQcowSingleDiskOperator::FitWrite(uint32_t length, const char* data, uint64_t offset, uint32_t* stored) {
    int ret = State();
    return ret != 0 ? ret : connector->FitWrite(&handle, data, length, offset, stored);
}

int VmQcowSingleDiskOperator::WriteRawData(uint32_t length, const char* data, uint64_t offset) {
    return WriteThrough(&handle, length, data, offset);
}

// ---- internal snapshots ----

namespace {

const int kSnapshotMissing = 3669;
const int kSnapshotTextTooLong = 3670;
// Applied only when a snapshot is looked up. ValidateSnapshotTable does not test it, so an image
// with a longer name or id still opens, and the lookup fails once it reaches that entry.
const uint32_t kMaxSnapshotText = 4096;
const uint32_t kMaxSnapshotExtraData = 1024;  // qemu refuses more

// Converts the entry in place, so it must run exactly once on each entry read; on a little-endian
// host a second call would undo the first.
void SnapshotEntryToHost(VmQCowSnapshotHeader* e) {
    e->l1_table_offset = be64toh(e->l1_table_offset);
    e->l1_size = be32toh(e->l1_size);
    e->id_str_size = be16toh(e->id_str_size);
    e->name_size = be16toh(e->name_size);
    e->date_sec = be32toh(e->date_sec);
    e->date_nsec = be32toh(e->date_nsec);
    e->vm_clock_nsec = be64toh(e->vm_clock_nsec);
    e->vm_state_size = be32toh(e->vm_state_size);
    e->extra_data_size = be32toh(e->extra_data_size);
}

}  // namespace

// Follows the table entry by entry, because each entry's length is known only after its fixed part
// has been read. Names, ids and the L1 tables the entries point at are not examined; that is left
// to the lookup and to LoadSnapshotL1Table.
int VmQcowSingleDiskOperator::ValidateSnapshotTable(uint64_t file_size) {
    // qemu reads the whole table when it opens an image and refuses one it cannot hold.
    uint64_t p = header.snapshots_offset;
    const char* bad = nullptr;
    for (uint32_t k = 0; k < header.nb_snapshots && bad == nullptr; ++k) {
        VmQCowSnapshotHeader e;
        if (!FitsIn(p, sizeof(e), file_size)) {
            bad = "snapshot table leaves the file";
            break;
        }
        int ret = connector->Pread(&handle, reinterpret_cast<char*>(&e), sizeof(e), p);
        if (ret != 0) {
            ZV_LOG(ZV_LOG_ERROR, ret, "read snapshot error, offset: %s, index: %s", p, k);
            return ret;
        }
        SnapshotEntryToHost(&e);
        // The sum is formed in 64 bits, so large size fields cannot wrap it. It leaves out the
        // padding, and the last entry may therefore end exactly at the end of the file.
        const uint64_t end =
            p + sizeof(e) + static_cast<uint64_t>(e.extra_data_size) + e.id_str_size + e.name_size;
        if (e.extra_data_size > kMaxSnapshotExtraData) {
            bad = "too much extra data in a snapshot entry";
        } else if (end > file_size) {
            bad = "snapshot table leaves the file";
        } else if (end - header.snapshots_offset > kMaxSnapshotTableBytes) {
            bad = "snapshot table too large";
        }
        // Entries start on 8-byte boundaries. One at 65536 with 40 fixed bytes, 16 of extra data,
        // a 1-byte id and a 5-byte name ends at 65598, and the next starts at 65600.
        p = (end + 7) & ~7ULL;
    }
    if (bad != nullptr) {
        ZV_LOG(ZV_LOG_ERROR, kBadImage, "qcow header check error: %s, disk_identity: %s", ZvLogPiece(bad),
               disk_identity);
        return kBadImage;
    }
    return 0;
}

// Finds a snapshot by name, by id or by both; an empty string means that this part is not
// compared, and two empty strings are refused with 4. The first match in table order wins, so if
// names repeat only the id tells them apart. *entry is written only on a match, and
// kSnapshotMissing is returned without a log entry. The table is read from the file again on each
// call.
int VmQcowSingleDiskOperator::QueryInternalSnapshot(const std::string& name, const std::string& id,
                                                    VmQCowSnapshotHeader* entry) {
    if ((name.empty() && id.empty()) || entry == nullptr) {
        return 4;
    }
    int ret = State();
    if (ret != 0) {
        return ret;
    }
    int64_t signed_size = 0;
    // With an unknown size taken as 0, the first entry already fails the bounds test, so nothing
    // is read blindly.
    if (connector->GetSize(&handle, &signed_size) != 0 || signed_size < 0) {
        signed_size = 0;
    }
    const uint64_t file_size = static_cast<uint64_t>(signed_size);
    uint64_t p = header.snapshots_offset;
    std::string texts;
    for (uint32_t k = 0; k < header.nb_snapshots; ++k) {
        VmQCowSnapshotHeader e;
        if (!FitsIn(p, sizeof(e), file_size)) {
            ZV_LOG(ZV_LOG_ERROR, kBadImage,
                   "snapshot table leaves the file, offset: %s, index: %s, "
                   "disk_identity: %s",
                   p, k, disk_identity);
            return kBadImage;
        }
        ret = connector->Pread(&handle, reinterpret_cast<char*>(&e), sizeof(e), p);
        if (ret != 0) {
            ZV_LOG(ZV_LOG_ERROR, ret, "read snapshot error, offset: %s, index: %s, max_snapshot_num: %s", p, k,
                   header.nb_snapshots);
            return ret;
        }
        SnapshotEntryToHost(&e);
        // Checked before the buffer for the two texts is sized from these fields.
        if (e.name_size > kMaxSnapshotText || e.id_str_size > kMaxSnapshotText) {
            ZV_LOG(ZV_LOG_ERROR, kSnapshotTextTooLong, "name_size: %s, id_size: %s", e.name_size,
                   e.id_str_size);
            return kSnapshotTextTooLong;
        }
        // The extra data comes straight after the fixed part, then the id, then the name, with no
        // separator or NUL; one read fetches both texts.
        const uint64_t texts_at = p + sizeof(e) + e.extra_data_size;
        const uint32_t texts_len = static_cast<uint32_t>(e.id_str_size) + e.name_size;
        if (e.extra_data_size > kMaxSnapshotExtraData || !FitsIn(texts_at, texts_len, file_size)) {
            ZV_LOG(ZV_LOG_ERROR, kBadImage,
                   "invalid snapshot entry, offset: %s, extra_data_size: %s, "
                   "disk_identity: %s",
                   p, e.extra_data_size, disk_identity);
            return kBadImage;
        }
        texts.assign(texts_len, '\0');
        if (texts_len != 0) {
            ret = connector->Pread(&handle, &texts[0], texts_len, texts_at);
            if (ret != 0) {
                ZV_LOG(ZV_LOG_ERROR, ret, e.id_str_size != 0 ? "read snapshot id error" : "read snapshot name error");
                return ret;
            }
        }
        // Only exact matches count: "snap1" does not find "snap10". The name is compared from the
        // position where the id ends.
        bool id_ok = id.empty() || (id.size() == e.id_str_size && texts.compare(0, e.id_str_size, id) == 0);
        bool name_ok =
            name.empty() || (name.size() == e.name_size && texts.compare(e.id_str_size, e.name_size, name) == 0);
        if (id_ok && name_ok) {
            *entry = e;
            return 0;
        }
        // The step must follow the same padding rule as ValidateSnapshotTable, or the two would
        // see different entries.
        uint64_t entry_len = sizeof(e) + static_cast<uint64_t>(e.extra_data_size) + texts_len;
        p += (entry_len + 7) & ~7ULL;
    }
    return kSnapshotMissing;
}

// Opening the image does not check where snapshots keep their L1 tables, so the limits on size,
// alignment and extent are applied here, before loading. On success the new table belongs to the
// caller.
int VmQcowSingleDiskOperator::LoadSnapshotL1Table(const VmQCowSnapshotHeader& entry, uint64_t** table) {
    if (entry.l1_size == 0) {
        return 4;
    }
    int64_t signed_size = 0;
    if (connector->GetSize(&handle, &signed_size) != 0 || signed_size < 0) {
        signed_size = 0;
    }
    uint64_t bytes = static_cast<uint64_t>(entry.l1_size) * 8;
    // cluster_size is tested first because the alignment test divides by it.
    if (cluster_size == 0 || bytes > kMaxL1Bytes || entry.l1_table_offset % cluster_size != 0 ||
        !FitsIn(entry.l1_table_offset, bytes, static_cast<uint64_t>(signed_size))) {
        ZV_LOG(ZV_LOG_ERROR, kBadImage, "invalid snapshot l1 table, offset: %s, size: %s, disk_identity: %s",
               entry.l1_table_offset, entry.l1_size, disk_identity);
        return kBadImage;
    }
    return LoadQcowL1Table(entry.l1_table_offset, entry.l1_size, table);
}

// Makes the given snapshot the one that cluster lookups answer for. The snapshot loaded before is
// dropped first, so if this call then fails, lookups are back on the image's own table and not on
// the old snapshot. If both name and id are empty, it returns 4 and changes nothing.
int VmQcowSingleDiskOperator::LoadQcowInternalL1Table(const std::string& name, const std::string& id) {
    if (name.empty() && id.empty()) {
        return 4;
    }
    if (snapshot_l1 != nullptr) {
        // Must happen before the table is freed, or active_l1 would point at released memory.
        if (active_l1 == snapshot_l1) {
            active_l1 = current_l1;
            active_l1_bytes = current_l1_bytes;
        }
        ZvUtil::Free(snapshot_l1);
        snapshot_l1 = nullptr;
        snapshot_l1_bytes = 0;
        l2_cache_index = -1;
    }
    VmQCowSnapshotHeader entry;
    int ret = QueryInternalSnapshot(name, id, &entry);
    if (ret != 0) {
        ZV_LOG(ZV_LOG_ERROR, ret, "query internal snapshot error, snapshot_name: %s, snapshot_id: %s", name, id);
        return ret;
    }
    uint64_t* table = nullptr;
    ret = LoadSnapshotL1Table(entry, &table);
    if (ret != 0) {
        ZV_LOG(ZV_LOG_ERROR, ret, "get l1 table by snapshot header error, offset: %s, size: %s", entry.l1_table_offset,
               entry.l1_size);
        return ret;
    }
    // Only a fully loaded table is made active, and its size is switched together with the
    // pointer, since the range checks in the lookups depend on the pair.
    snapshot_l1 = table;
    snapshot_l1_bytes = entry.l1_size * 8;
    active_l1 = snapshot_l1;
    active_l1_bytes = snapshot_l1_bytes;
    // A new table may sit where the old one was: the cache must not be taken for it.
    l2_cache_index = -1;
    l2_cache_l1 = nullptr;
    return 0;
}

// Looks up a cluster in a second snapshot without disturbing active_l1 or its L2 cache. The
// outputs are cleared first, so absent and zero clusters are reported with offset 0 and length 0.
// Cluster numbers are bounded by the snapshot's own L1 table; the image's present virtual size is
// not consulted.
int VmQcowSingleDiskOperator::GetDiffSnapshotClusterTypeAndOffsetByNum(const std::string& name, const std::string& id,
                                                                       uint64_t n, int* type, uint64_t* offset,
                                                                       uint32_t* length) {
    if ((name.empty() && id.empty()) || type == nullptr || offset == nullptr || length == nullptr) {
        return 4;
    }
    *type = 0;
    *offset = 0;
    *length = 0;
    // The loaded table is kept for as long as the same name and id strings are passed. Alternating
    // between two snapshots reloads on every change, and the same snapshot asked for by name alone
    // and then by name and id counts as a change.
    if (diff_l1 == nullptr || name != diff_snapshot_name || id != diff_snapshot_id) {
        ZvUtil::Free(diff_l1);
        diff_l1 = nullptr;
        diff_l1_bytes = 0;
        diff_snapshot_name.clear();
        diff_snapshot_id.clear();
        // The diff L2 cache is keyed by index only, so it has to be invalidated whenever the L1
        // table behind it is replaced.
        diff_l2_cache_index = -1;
        VmQCowSnapshotHeader entry;
        int ret = QueryInternalSnapshot(name, id, &entry);
        if (ret != 0) {
            ZV_LOG(ZV_LOG_ERROR, ret,
                   "can't find the diff snapshot in the qcow header, "
                   "diff_snapshot_name: %s, diff_snapshot_id: %s",
                   name, id);
            return ret;
        }
        uint64_t* table = nullptr;
        ret = LoadSnapshotL1Table(entry, &table);
        if (ret != 0) {
            ZV_LOG(ZV_LOG_ERROR, ret,
                   "get l1 table by diff snapshot header error, diff_snapshot_name: "
                   "%s, offset: %s, size: %s",
                   name, entry.l1_table_offset, entry.l1_size);
            return ret;
        }
        diff_l1 = table;
        diff_l1_bytes = entry.l1_size * 8;
        // Stored only after the load succeeded, so a failed attempt is made anew on the next call.
        diff_snapshot_name = name;
        diff_snapshot_id = id;
    }
    // LoadQcowHeader accepts no cluster below 512 bytes, so a smaller value did not come from a
    // checked header. The test also protects the divisions below from 0.
    if (cluster_size < 512) {
        return 4;
    }
    const uint64_t per_table = cluster_size / 8;
    const uint64_t i = n / per_table;
    if (i >= diff_l1_bytes / 8) {
        *type = VM_CLUSTER_NOT_HERE;
        return 0;
    }
    const uint64_t l2_offset = diff_l1[i] & kQcowOffsetMask;
    if (l2_offset == 0) {
        *type = VM_CLUSTER_NOT_HERE;
        return 0;
    }
    if (l2_offset % cluster_size != 0) {
        ZV_LOG(ZV_LOG_ERROR, 3191,
               "cache invalid l2 table offset, diff_snapshot_name: %s, "
               "l2_entry_num: %s",
               name, l2_offset);
        return 3191;
    }
    if (diff_l2_cache == nullptr || diff_l2_cache_index != static_cast<int64_t>(i)) {
        if (diff_l2_cache == nullptr) {
            int ret = ZvUtil::Malloc(static_cast<int>(cluster_size), &diff_l2_cache);
            if (ret != 0) {
                ZV_LOG(ZV_LOG_ERROR, 6,
                       "allocate l2 table buffer error, diff_snapshot_name: %s, "
                       "l2_table_buffer_size: %s",
                       name, cluster_size);
                return 6;
            }
        }
        // As with the other cache, a failed read must not leave the old index standing over
        // changed bytes.
        diff_l2_cache_index = -1;
        int ret = connector->Pread(&handle, diff_l2_cache, cluster_size, l2_offset);
        if (ret != 0) {
            ZV_LOG(ZV_LOG_ERROR, ret,
                   "read l2 table data error, diff_snapshot_name: %s, offset: %s, "
                   "size: %s",
                   name, l2_offset, cluster_size);
            return ret;
        }
        diff_l2_cache_index = static_cast<int64_t>(i);
    }
    uint64_t raw = 0;
    memcpy(&raw, diff_l2_cache + (n % per_table) * 8, 8);
    const uint64_t entry = be64toh(raw);
    const int t = GetClusterType(entry);
    if (ZeroInVersion2(t, n)) {
        return 3191;
    }
    if (t == VM_CLUSTER_COMPRESSED) {
        const uint32_t b = header.cluster_bits;
        // The same split as in GetVdiskClusterOffsetAndTypeByNum. With 4 KiB clusters b is 12,
        // which leaves 58 bits for the offset and 4 for the count; the largest count, 15, means 16
        // sectors or 8192 bytes, less the offset's position within its first sector.
        const uint32_t x = 70 - b;
        const uint64_t host = entry & ((1ULL << x) - 1);
        const uint64_t sectors = ((entry >> x) & ((1ULL << (b - 8)) - 1)) + 1;
        *offset = host;
        *length = static_cast<uint32_t>(sectors * 512 - (host % 512));
    } else if (t == VM_CLUSTER_NORMAL) {
        const uint64_t host = entry & kQcowOffsetMask;
        if (host % cluster_size != 0) {
            ZV_LOG(ZV_LOG_ERROR, 3191,
                   "invalid data cluster offset error, diff_snapshot_name: %s, "
                   "offset: %s, cluster_num: %s",
                   name, host, n);
            return 3191;
        }
        *offset = host;
        *length = cluster_size;
    }
    *type = t;
    return 0;
}

// Rounds up, so a partly used last cluster counts: 100000 bytes in 64 KiB clusters make 2. It
// gives 0 while no cluster size is known.
uint64_t VmQcowSingleDiskOperator::ClusterCount() const {
    return cluster_size == 0 ? 0 : header.size / cluster_size + (header.size % cluster_size != 0 ? 1 : 0);
}

// Splits the range into runs of one type and passes each to sink as first cluster, length and
// type. On success the runs are in order and cover the range without gaps. Neighbouring runs can
// share a type, because a run ends at each L2 table boundary. On an error the runs before the
// offending cluster have already been delivered. The sink must not look up clusters on this
// object, since the loop reads directly from l2_cache.
template <typename Sink>
int VmQcowSingleDiskOperator::ForEachTypeRun(uint64_t first, uint64_t count, Sink sink) {
    int ret = State();
    if (ret != 0) {
        return ret;
    }
    // The middle test keeps first + count from wrapping, so end below is greater than first.
    if (count == 0 || first > UINT64_MAX - count || cluster_size < 512) {
        return 4;
    }
    const uint64_t per_table = cluster_size / 8;
    const uint64_t entries = active_l1 == nullptr ? 0 : active_l1_bytes / 8;
    const uint64_t end = first + count;
    // Nothing of this image lies past its virtual size, whatever its tables still hold there
    // (a shrink keeps the last cluster's old bytes).
    const uint64_t inside = ClusterCount();
    // With 100 clusters inside, a range of 90 to 120 is looked up as far as 100 and the rest is
    // reported absent at the end. A range of 150 to 160 gives 150, so the loop does not run at
    // all.
    const uint64_t mapped_end = end < inside ? end : (first < inside ? inside : first);
    uint64_t n = first;
    while (n < mapped_end) {
        const uint64_t i = n / per_table;
        uint64_t span_end = (i + 1) * per_table;
        // The second test catches a wrap of (i + 1) * per_table for cluster numbers near the top
        // of the 64-bit range.
        if (span_end > mapped_end || span_end < n) {
            span_end = mapped_end;
        }
        // Without an L2 table the whole span is absent, so it is reported in one step and nothing
        // is read; with 64 KiB clusters that covers up to 8192 clusters.
        if (i >= entries || (active_l1[i] & kQcowOffsetMask) == 0) {
            sink(n, span_end - n, VM_CLUSTER_NOT_HERE);
            n = span_end;
            continue;
        }
        // Loads the table into the cache once; the rest of the span is read from it.
        uint64_t entry = 0;
        ret = CheckedL2Entry(i, n, __FUNCTION__, &entry);
        if (ret != 0) {
            return ret;
        }
        // Entry n of this span sits at table + (n - base) * 8.
        const char* table = l2_cache;
        const uint64_t base = i * per_table;
        uint64_t run_start = n;
        int run_type = 0;
        for (; n < span_end; ++n) {
            // Skipping is only tried inside a run of absent clusters, where empty entries just
            // extend the run. A stretch of 45 empty entries before a used one goes by as one block
            // of 32, three groups of 4 and one decoded singly.
            if (run_type == VM_CLUSTER_NOT_HERE) {
                // Most entries of a sparse image are empty: pass them a block at a time.
                while (span_end - n >= kEmptyBlock && EmptyEntries(table + (n - base) * 8, kEmptyBlock)) {
                    n += kEmptyBlock;
                }
                while (span_end - n >= 4 && EmptyEntries(table + (n - base) * 8, 4)) {
                    n += 4;
                }
                // The skips may use up the span. Leaving here avoids reading an entry past it,
                // which could lie beyond the table, and keeps n at span_end for the final sink
                // call.
                if (n == span_end) {
                    break;
                }
            }
            uint64_t raw;
            memcpy(&raw, table + (n - base) * 8, 8);
            entry = be64toh(raw);
            const int t = entry == 0 ? VM_CLUSTER_NOT_HERE : GetClusterType(entry);
            if (ZeroInVersion2(t, n)) {
                // Delivers the run that was being built, so the receiver has everything up to the
                // cluster that caused the error.
                if (n > run_start) {
                    sink(run_start, n - run_start, run_type);
                }
                return 3191;
            }
            if (t == VM_CLUSTER_NORMAL && (entry & kQcowOffsetMask) % cluster_size != 0) {
                ZV_LOG(ZV_LOG_ERROR, 3191,
                       "invalid data cluster offset error, offset: %s, "
                       "cluster_num: %s",
                       entry & kQcowOffsetMask, n);
                if (n > run_start) {
                    sink(run_start, n - run_start, run_type);
                }
                return 3191;
            }
            if (t != run_type) {
                // At the first entry of a span n equals run_start, so setting the initial type
                // does not produce an empty run.
                if (n > run_start) {
                    sink(run_start, n - run_start, run_type);
                }
                run_start = n;
                run_type = t;
            }
        }
        // The last run of the span has not been delivered yet. It holds at least one cluster,
        // because run_start stays below span_end.
        sink(run_start, n - run_start, run_type);
    }
    // The part of the request past the virtual size, reported without looking at any table.
    if (mapped_end < end) {
        sink(mapped_end, end - mapped_end, VM_CLUSTER_NOT_HERE);
    }
    return 0;
}

// Writes one byte per cluster, so types must have room for count bytes. If an error is returned,
// only the bytes before the failing cluster have been filled.
int VmQcowSingleDiskOperator::GetClusterTypeRange(uint64_t first, uint64_t count, uint8_t* types) {
    if (types == nullptr && init_flag && is_open) {
        return 4;
    }
    return ForEachTypeRun(first, count, [types, first](uint64_t n, uint64_t len, int type) {
        // Runs carry absolute cluster numbers, while the buffer starts at first.
        memset(types + (n - first), type, len);
    });
}

// Appends to *runs without clearing it, and after an error the runs found so far remain there.
// Runs that meet at an L2 table boundary are not merged even if their types agree.
int VmQcowSingleDiskOperator::GetClusterTypeRuns(uint64_t first, uint64_t count, std::vector<VmClusterRun>* runs) {
    if (runs == nullptr && init_flag && is_open) {
        return 4;
    }
    return ForEachTypeRun(first, count, [runs](uint64_t n, uint64_t len, int type) {
        VmClusterRun run;
        run.first = n;
        run.count = len;
        run.value = static_cast<uint8_t>(type);
        runs->push_back(run);
    });
}

// ---- end internal snapshots ----
