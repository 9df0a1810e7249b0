// The disk RPC server through the running daemon: the request table, open and close through
// the driver factory, and the header and whole-disk bitmaps of qemu-made qcow2 chains.

#include <gtest/gtest.h>
#include <json/json.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "../ostrand_test_daemon.h"

namespace {

using ostrandtest::Client;
using ostrandtest::Daemon;
using ostrandtest::OpenRecord;
using rpctest::Ack;
using ostrandtest::Sh;
using ostrandtest::U32;

const uint64_t K = 1024;
const uint64_t M = 1024 * 1024;

struct Extent {
    uint64_t start;
    uint64_t length;
    bool data;
};

std::vector<Extent> QemuMap(const std::string& image) {
    std::string text = Sh("qemu-img map --output=json " + image);
    Json::Value root;
    Json::CharReaderBuilder builder;
    std::string errors;
    std::istringstream in(text);
    EXPECT_TRUE(Json::parseFromStream(builder, in, &root, &errors)) << errors;
    std::vector<Extent> out;
    for (const Json::Value& e : root) {
        out.push_back({e["start"].asUInt64(), e["length"].asUInt64(), e["data"].asBool()});
    }
    return out;
}

// Bit i set when any byte of [i * cluster, (i + 1) * cluster) holds data in some layer.
std::vector<bool> MapBits(const std::vector<Extent>& map, uint64_t size, uint64_t cluster) {
    std::vector<bool> bits((size + cluster - 1) / cluster, false);
    for (const Extent& e : map) {
        if (!e.data || e.length == 0) {
            continue;
        }
        for (uint64_t i = e.start / cluster; i <= (e.start + e.length - 1) / cluster && i < bits.size(); ++i) {
            bits[i] = true;
        }
    }
    return bits;
}

struct BitmapAnswer {
    bool ok = false;
    uint64_t bit_count = 0;
    uint32_t byte_length = 0;
    std::vector<bool> bits;
};

// Checks the answer's layout and returns its bits.
BitmapAnswer ParseBitmap(const Ack& a, int opcode) {
    BitmapAnswer out;
    EXPECT_TRUE(a.ok);
    EXPECT_EQ(2, a.header.type);
    EXPECT_EQ(opcode, a.header.opcode);
    EXPECT_EQ(0, a.header.result);
    if (!a.ok || a.header.result != 0 || a.body.size() < 16) {
        return out;
    }
    out.bit_count = zv_wire::GetU64(a.body.data());
    out.byte_length = zv_wire::GetU32(a.body.data() + 8);
    EXPECT_EQ(0u, zv_wire::GetU32(a.body.data() + 12));
    EXPECT_EQ(static_cast<uint64_t>(out.byte_length) + 16, a.header.body_len);
    EXPECT_EQ((out.bit_count / 64 + 1) * 8, out.byte_length);
    if (a.body.size() != static_cast<size_t>(out.byte_length) + 16) {
        return out;
    }
    const unsigned char* p = reinterpret_cast<const unsigned char*>(a.body.data() + 16);
    for (uint64_t i = 0; i < static_cast<uint64_t>(out.byte_length) * 8; ++i) {
        bool set = (p[i / 8] & (0x80u >> (i % 8))) != 0;
        if (i < out.bit_count) {
            out.bits.push_back(set);
        } else {
            EXPECT_FALSE(set) << "bit past the count " << i;
        }
    }
    out.ok = true;
    return out;
}

uint64_t Be(const std::string& s, size_t at, int width) {
    uint64_t v = 0;
    for (int i = 0; i < width; ++i) {
        v = (v << 8) | static_cast<unsigned char>(s[at + i]);
    }
    return v;
}
uint64_t Le(const std::string& s, size_t at, int width) {
    uint64_t v = 0;
    for (int i = width - 1; i >= 0; --i) {
        v = (v << 8) | static_cast<unsigned char>(s[at + i]);
    }
    return v;
}

class KvmDiskRpcServerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        daemon_ = new Daemon();
        images_ = new zvtest::TempDir();
        const std::string d = images_->Path();
        // The block store root, seen by the daemon as /mnt/vserver/.
        Sh("mkdir -p " + d + "/mnt/vserver/pool/sub && touch " + d + "/mnt/vserver/pool/sub/vdisk-7.qcow2.meta");
        daemon_->box.AddBind(d + "/mnt", "/mnt");
        ASSERT_TRUE(daemon_->Start()) << daemon_->Err();
        // A chain of one cluster size with a partial last cluster, zero writes over data below
        // and data on both layers.
        Sh("cd " + d + " && qemu-img create -q -f qcow2 -o cluster_size=65536 base.qcow2 8390144"
           " && qemu-io -c 'write -P 1 0 64k' -c 'write -P 2 1M 4k' -c 'write -P 3 8388608 1536'"
           " -c 'write -P 6 5M 192k' base.qcow2 >/dev/null"
           " && qemu-img create -q -f qcow2 -o cluster_size=65536 -b " + d + "/base.qcow2 -F qcow2 top.qcow2"
           " && qemu-io -c 'write -P 4 2M 128k' -c 'write -z 0 64k' -c 'write -P 5 3146240 512'"
           " -c 'write -z 5M 64k' top.qcow2 >/dev/null");
        // Layers of different cluster sizes: a 16 KiB top over a 64 KiB base, relative name.
        Sh("cd " + d + " && qemu-img create -q -f qcow2 -o cluster_size=65536 low.qcow2 4M"
           " && qemu-io -c 'write -P 7 0 4k' -c 'write -P 7 1M 64k' low.qcow2 >/dev/null"
           " && qemu-img create -q -f qcow2 -o cluster_size=16384 -b low.qcow2 -F qcow2 high.qcow2"
           " && qemu-io -c 'write -P 8 3M 20k' -c 'write -z 1M 16k' high.qcow2 >/dev/null");
        // A large sparse disk, for answers bigger than the socket buffers.
        Sh("cp " + d + "/top.qcow2 " + d + "/mnt/vserver/pool/sub/vdisk-7.qcow2");
        Sh("mkdir " + d + "/lanfree && cp " + d + "/top.qcow2 " + d + "/lanfree/lf.qcow2");
        Sh("cd " + d + " && qemu-img create -q -f qcow2 big.qcow2 64G"
           " && qemu-io -c 'write 1G 64k' big.qcow2 >/dev/null");
    }
    static void TearDownTestSuite() {
        delete daemon_;
        delete images_;
        daemon_ = nullptr;
        images_ = nullptr;
    }

    static std::string Image(const std::string& name) { return images_->File(name); }

    void Connect(Client* c) { ASSERT_TRUE(c->Connect(daemon_->port)); }

    static Ack Open(Client* c, const std::string& image, int opcode = 1, int32_t hypervisor = 4) {
        OpenRecord r;
        r.disk_identity = image;
        r.hypervisor_type = hypervisor;
        r.open_flag = opcode;
        return c->Call(static_cast<uint32_t>(opcode), r.Body());
    }

    static void ExpectAck(const Ack& a, int opcode, int result) {
        ASSERT_TRUE(a.ok);
        EXPECT_EQ(2, a.header.type);
        EXPECT_EQ(opcode, a.header.opcode);
        EXPECT_EQ(result, a.header.result);
        EXPECT_EQ(0u, a.header.body_len);
    }

    static Daemon* daemon_;
    static zvtest::TempDir* images_;
};

Daemon* KvmDiskRpcServerTest::daemon_ = nullptr;
zvtest::TempDir* KvmDiskRpcServerTest::images_ = nullptr;

TEST_F(KvmDiskRpcServerTest, HeaderIsTheImagesOwnInHostOrder) {
    for (const char* name : {"top.qcow2", "high.qcow2"}) {
        SCOPED_TRACE(name);
        Client c;
        Connect(&c);
        ExpectAck(Open(&c, Image(name)), 1, 0);
        Ack a = c.Call(4);
        ASSERT_TRUE(a.ok);
        EXPECT_EQ(4, a.header.opcode);
        EXPECT_EQ(0, a.header.result);
        ASSERT_EQ(104u, a.header.body_len);
        std::string disk = zvtest::ReadFile(Image(name)).substr(0, 104);
        const int widths[] = {4, 4, 8, 4, 4, 8, 4, 4, 8, 8, 4, 4, 8, 8, 8, 8, 4, 4};
        size_t at = 0;
        for (int w : widths) {
            EXPECT_EQ(Be(disk, at, w), Le(a.body, at, w)) << "field at " << at;
            at += w;
        }
        EXPECT_EQ(104u, at);
        ExpectAck(c.Call(3), 3, 0);
    }
}

TEST_F(KvmDiskRpcServerTest, AllocationBitmapMatchesQemuMap) {
    struct Chain {
        const char* image;
        uint64_t size;
        uint64_t native;
    };
    for (const Chain& chain : {Chain{"top.qcow2", 8390144, 64 * K}, Chain{"high.qcow2", 4 * M, 16 * K},
                               Chain{"big.qcow2", 64ULL * 1024 * M, 64 * K}}) {
        SCOPED_TRACE(chain.image);
        std::vector<Extent> map = QemuMap(Image(chain.image));
        Client c;
        Connect(&c);
        ExpectAck(Open(&c, Image(chain.image)), 1, 0);
        BitmapAnswer native = ParseBitmap(c.Call(5), 5);
        ASSERT_TRUE(native.ok);
        EXPECT_EQ((chain.size + chain.native - 1) / chain.native, native.bit_count);
        EXPECT_EQ(MapBits(map, chain.size, chain.native), native.bits);
        // At requested sizes: the native one, larger (aggregated) and smaller (split).
        for (uint64_t r : {chain.native, 1 * M, 4 * K, 256 * K}) {
            SCOPED_TRACE(r);
            BitmapAnswer at = ParseBitmap(c.Call(37, U32(static_cast<uint32_t>(r))), 5);
            ASSERT_TRUE(at.ok);
            EXPECT_EQ((chain.size + r - 1) / r, at.bit_count);
            if (chain.size < 1024 * M) {
                EXPECT_EQ(MapBits(map, chain.size, r), at.bits);
            }
        }
        ExpectAck(c.Call(3), 3, 0);
    }
}

TEST_F(KvmDiskRpcServerTest, BitmapRequestsRefuseBadBodies) {
    Client c;
    Connect(&c);
    ExpectAck(Open(&c, Image("top.qcow2")), 1, 0);
    ExpectAck(c.Call(37, U32(96 * K)), 5, 4368);
    ExpectAck(c.Call(37, U32(0)), 5, 4);
    ExpectAck(c.Call(37, ""), 5, 4);
    ExpectAck(c.Call(37, "\x01\x00"), 5, 4);
    ExpectAck(c.Call(38, U32(64 * K)), 6, 4);
    ExpectAck(c.Call(38, U32(96 * K) + U32(0) + "x"), 6, 4368);
    ExpectAck(c.Call(6, ""), 6, 4);
    // A diff identity without a NUL is read to the end of the body: the backing name as the
    // top stores it.
    Ack diff = c.Call(6, Image("base.qcow2"));
    EXPECT_TRUE(ParseBitmap(diff, 6).ok);
    // The connection is still good.
    EXPECT_TRUE(ParseBitmap(c.Call(5), 5).ok);
}

TEST_F(KvmDiskRpcServerTest, EveryDiskRequestBeforeAnOpenIsRefused) {
    Client c;
    Connect(&c);
    // The requests this build serves: no disk open.
    ExpectAck(c.Call(4), 4, 3668);
    ExpectAck(c.Call(5), 5, 3668);
    ExpectAck(c.Call(6, "x"), 6, 3668);
    ExpectAck(c.Call(37, U32(64 * K)), 5, 3668);
    ExpectAck(c.Call(38, U32(64 * K) + U32(0) + "x"), 6, 3668);
    ExpectAck(c.Call(3), 3, 0);
    // Requests still to be built answer under their error opcode, never with success.
    struct Pending {
        uint32_t code;
        int ack;
    };
    const std::vector<Pending> pending = {{7, 7},   {8, 8},   {13, 7},  {14, 14}, {15, 15}, {16, 8},  {17, 15},
                                          {18, 8},  {19, 19}, {20, 20}, {21, 21}, {22, 22}, {23, 23}, {24, 24},
                                          {25, 25}, {26, 26}, {27, 27}, {28, 28}, {32, 32}, {35, 7},  {36, 14},
                                          {39, 8},  {40, 15}, {41, 8},  {42, 8},  {43, 8},  {44, 44}, {45, 8},
                                          {46, 46}, {47, 8},  {49, 49}};
    for (const Pending& p : pending) {
        SCOPED_TRACE(p.code);
        Ack a = c.Call(p.code, std::string(1040, '\0'));  // every fixed record fits
        ASSERT_TRUE(a.ok);
        EXPECT_EQ(p.ack, a.header.opcode);
        EXPECT_NE(0, a.header.result);
    }
}

TEST_F(KvmDiskRpcServerTest, UnassignedAndSilentCodes) {
    Client c;
    Connect(&c);
    for (uint32_t code : {0u, 48u, 51u, 1000u, 0xffffffffu}) {
        SCOPED_TRACE(code);
        ExpectAck(c.Call(code, "abc"), 0, 25);
    }
    for (uint32_t code : {9u, 10u, 11u, 12u, 29u}) {
        SCOPED_TRACE(code);
        ASSERT_TRUE(c.Send(code, std::string(16, '\0')));
    }
    EXPECT_TRUE(c.peer.SilentFor(300));
    ExpectAck(c.Call(3), 3, 0);
}

TEST_F(KvmDiskRpcServerTest, OpenFailuresLeaveNoDiskOpen) {
    Client c;
    Connect(&c);
    ExpectAck(c.Call(1, std::string(4135, '\0')), 1, 4);
    ExpectAck(c.Call(2, ""), 2, 4);
    // Types without a driver in this build, and types out of range, for both opens; each open
    // first drops the disk held before.
    for (int32_t type : {-1, 0, 3, 5, 9, 17, 46, 1000}) {
        SCOPED_TRACE(type);
        ExpectAck(Open(&c, Image("top.qcow2")), 1, 0);
        ExpectAck(Open(&c, Image("top.qcow2"), 1, type), 1, 3146);
        ExpectAck(c.Call(4), 4, 3668);
        ExpectAck(Open(&c, Image("top.qcow2"), 2, type), 2, 3146);
    }
    // A disk identity that does not exist.
    ExpectAck(Open(&c, Image("top.qcow2")), 1, 0);
    Ack missing = Open(&c, Image("missing.qcow2"));
    ASSERT_TRUE(missing.ok);
    EXPECT_NE(0, missing.header.result);
    ExpectAck(c.Call(5), 5, 3668);
    // The server's own log line carries request texts with their line breaks escaped.
    ASSERT_NE(0, Open(&c, Image("missing.qcow2\nforged log line")).header.result);
    EXPECT_NE(std::string::npos,
              daemon_->Log().find("open virtual disk error, disk_identiy: " + Image("missing.qcow2\\x0aforged log line")))
        << daemon_->Log();
    // A 1024-byte identity without a NUL.
    OpenRecord full;
    full.disk_identity = std::string(1024, 'a');
    Ack a = c.Call(1, full.Body());
    ASSERT_TRUE(a.ok);
    EXPECT_NE(0, a.header.result);
    // Hypervisor 11 opens through the libvirt driver unless it is a backup of an external
    // snapshot (an oVirt-style chain there); 12 and 23 (no /mnt/vserver/ path) open through it.
    OpenRecord cas;
    cas.disk_identity = Image("top.qcow2");
    cas.hypervisor_type = 11;
    cas.snapshot_type = 2;
    ExpectAck(c.Call(1, cas.Body()), 1, 0);
    ExpectAck(c.Call(3), 3, 0);
    // OpenStack disks on Ceph storage need their back-end description: without one, 4.
    cas.hypervisor_type = 14;
    cas.storage_type = 14;  // Ceph
    ExpectAck(c.Call(1, cas.Body()), 1, 4);
    for (int32_t type : {12, 23}) {
        SCOPED_TRACE(type);
        ExpectAck(Open(&c, Image("top.qcow2"), 1, type), 1, 0);
        ExpectAck(c.Call(3), 3, 0);
    }
    ExpectAck(c.Call(3), 3, 0);
    ExpectAck(c.Call(3), 3, 0);
}

// A disk or backing file that names a FIFO is refused at once: nothing waits for a writer.
TEST_F(KvmDiskRpcServerTest, FifosNamedAsDisksAreRefusedAtOnce) {
    Sh("cd " + images_->Path() + " && mkfifo disk.fifo backing.fifo"
       " && qemu-img create -q -f qcow2 -u -b " + Image("backing.fifo") + " -F raw over-fifo.qcow2 1M");
    struct Case {
        const char* what;
        std::string identity;
        int32_t disk_type;
    } const cases[] = {
        {"qcow2 disk", Image("disk.fifo"), 2},
        {"raw disk", Image("disk.fifo"), 1},
        {"backing file", Image("over-fifo.qcow2"), 2},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        Client c;
        Connect(&c);
        OpenRecord r;
        r.disk_identity = k.identity;
        r.disk_type = k.disk_type;
        ASSERT_TRUE(c.Send(1, r.Body()));
        ASSERT_FALSE(c.peer.SilentFor(5000)) << "the open waits for a writer";
        Ack a = c.peer.ReadAck();
        ASSERT_TRUE(a.ok);
        EXPECT_NE(0, a.header.result);
        ExpectAck(c.Call(4), 4, 3668);
    }
}

TEST_F(KvmDiskRpcServerTest, BlockStoreIdentitiesAreLookedUpByTheirMetaFile) {
    Client c;
    Connect(&c);
    OpenRecord r;
    r.hypervisor_type = 23;
    r.storage_type = 4;
    r.disk_identity = "vdisk-7";
    ExpectAck(c.Call(1, r.Body()), 1, 0);
    Ack header = c.Call(4);
    ASSERT_TRUE(header.ok);
    EXPECT_EQ(0, header.header.result);
    EXPECT_EQ(104u, header.header.body_len);
    BitmapAnswer bits = ParseBitmap(c.Call(5), 5);
    EXPECT_EQ(MapBits(QemuMap(Image("top.qcow2")), 8390144, 64 * K), bits.bits);
    // No path holds the identity: the failure is logged and nothing is opened.
    r.disk_identity = Image("high.qcow2");
    ExpectAck(c.Call(1, r.Body()), 1, 1);
    EXPECT_NE(std::string::npos, daemon_->Log().find("can't replace the vserver disk path"));
    ExpectAck(c.Call(4), 4, 3668);
    ExpectAck(c.Call(3), 3, 0);
}

TEST_F(KvmDiskRpcServerTest, BlockStoreIdentitiesNameOnlyTheDiskItself) {
    const std::string store = Image("mnt/vserver/");
    // disk-12 and old-disk-1 (16 KiB clusters, 256 of them) both hold "disk-1" as a substring;
    // disk-1 itself (64 KiB, 129) comes later. The folders disk-9 and disk-5.qcow2 are named
    // like disks and hold another disk each.
    Sh("mkdir -p " + store + "a-first " + store + "z-last " + store + "disk-9 " + store + "disk-5.qcow2" +
       " && qemu-img create -q -f qcow2 -o cluster_size=16384 " + store + "a-first/disk-12.qcow2 4M" +
       " && touch " + store + "a-first/disk-12.qcow2.meta" +
       " && cp " + store + "a-first/disk-12.qcow2 " + store + "a-first/old-disk-1.qcow2" +
       " && touch " + store + "a-first/old-disk-1.qcow2.meta" +
       " && for d in disk-9 disk-5.qcow2; do cp " + store + "a-first/disk-12.qcow2 " + store +
       "$d/inner.qcow2 && touch " + store + "$d/inner.qcow2.meta; done");
    Client c;
    Connect(&c);
    OpenRecord r;
    r.hypervisor_type = 23;
    r.storage_type = 4;
    struct Case {
        const char* identity;
        int result;
        uint64_t bits;  // of the disk that opened
    };
    // Before disk-1 exists, nothing else may stand in for it.
    const Case before[] = {{"disk-1", 1, 0},  {"", 4, 0},      {"isk-12", 1, 0},      {"disk-12", 0, 256},
                           {"disk-9", 1, 0},  {"disk-5", 1, 0}, {"disk-5.qcow2", 1, 0}, {"a-first", 1, 0},
                           {"vserver", 1, 0}, {"mnt", 1, 0},    {"/mnt/vserver", 1, 0}, {"disk-9/inner", 0, 256}};
    for (const Case& k : before) {
        SCOPED_TRACE(k.identity);
        r.disk_identity = k.identity;
        ExpectAck(c.Call(1, r.Body()), 1, k.result);
        if (k.result == 0) {
            EXPECT_EQ(k.bits, ParseBitmap(c.Call(5), 5).bit_count);
        } else {
            ExpectAck(c.Call(4), 4, 3668);
        }
    }
    Sh("cp " + Image("top.qcow2") + " " + store + "z-last/disk-1.qcow2 && touch " + store +
       "z-last/disk-1.qcow2.meta");
    // The disk's own name, bare, with its extension, as its .meta component or after its
    // folders; never the folder alone, nor a folder path that stops short of the disk.
    const Case after[] = {{"disk-1", 0, 129},
                          {"disk-1.qcow2", 0, 129},
                          {"disk-1.qcow2.meta", 0, 129},
                          {"z-last/disk-1", 0, 129},
                          {"/mnt/vserver/z-last/disk-1.qcow2", 0, 129},
                          {"disk-12", 0, 256},
                          {"old-disk-1", 0, 256},
                          {"z-last", 1, 0},
                          {"last/disk-1", 1, 0},
                          {"vserver/z-last", 1, 0},
                          {"disk", 1, 0}};
    for (const Case& k : after) {
        SCOPED_TRACE(k.identity);
        r.disk_identity = k.identity;
        ExpectAck(c.Call(1, r.Body()), 1, k.result);
        if (k.result == 0) {
            EXPECT_EQ(k.bits, ParseBitmap(c.Call(5), 5).bit_count);
        }
    }
    ExpectAck(c.Call(3), 3, 0);
}

TEST_F(KvmDiskRpcServerTest, ExtraStorageTextIsKeptUntilAnOpenSendsANewOne) {
    Client c;
    Connect(&c);
    OpenRecord r;
    r.hypervisor_type = 11;  // lan-free: the extra text names the folder the image is reached in
    r.open_flag = 2;
    r.disk_identity = "/no/such/folder/lf.qcow2";
    Ack first = c.Call(2, r.Body());
    ASSERT_TRUE(first.ok);
    EXPECT_NE(0, first.header.result) << "no folder given yet";
    r.has_extra = true;
    r.extra = Image("lanfree/");
    ExpectAck(c.Call(2, r.Body()), 2, 0);
    r.has_extra = false;
    r.extra.clear();
    ExpectAck(c.Call(2, r.Body()), 2, 0);
    ExpectAck(c.Call(5), 5, 3673);
    r.has_extra = true;
    r.extra = std::string("\0", 1) + Image("lanfree/");  // empty up to its NUL
    Ack a = c.Call(2, r.Body());
    ASSERT_TRUE(a.ok);
    EXPECT_NE(0, a.header.result);
    ExpectAck(c.Call(3), 3, 0);
}

TEST_F(KvmDiskRpcServerTest, RecoveryOpenServesNoBitmaps) {
    Sh("cp " + Image("base.qcow2") + " " + Image("target.qcow2"));
    Client c;
    Connect(&c);
    ExpectAck(Open(&c, Image("target.qcow2"), 2), 2, 0);
    ExpectAck(c.Call(5), 5, 3673);
    ExpectAck(c.Call(37, U32(64 * K)), 5, 3673);
    ExpectAck(c.Call(3), 3, 0);
}

TEST_F(KvmDiskRpcServerTest, VanishingPeersNeverStopTheService) {
    // A connection that stays mid-request all along.
    Client idle;
    Connect(&idle);
    ASSERT_TRUE(idle.peer.Write(rpctest::Request(2, 1, "", 4136) + std::string(100, 'x')));
    {
        // Gone in the middle of a body.
        Client c;
        Connect(&c);
        ASSERT_TRUE(c.peer.Write(rpctest::Request(2, 1, "", 4136) + std::string(10, 'x')));
        c.peer.Reset();
    }
    {
        // Gone in the middle of a header, and before the handshake.
        Client c;
        Connect(&c);
        ASSERT_TRUE(c.peer.Write(std::string(7, '\x02')));
        c.peer.Close();
        rpctest::Peer p;
        ASSERT_TRUE(p.Connect("::1", daemon_->port));
        ASSERT_TRUE(p.Write(std::string(5, '\0')));
        p.Close();
    }
    for (int i = 0; i < 3; ++i) {
        // Gone while a large answer is sent.
        Client c;
        Connect(&c);
        ExpectAck(Open(&c, Image("big.qcow2")), 1, 0);
        ASSERT_TRUE(c.Send(5));
        c.peer.Reset();
    }
    {
        // An announced body of 2 GiB - 1 that never comes.
        Client c;
        Connect(&c);
        ASSERT_TRUE(c.peer.Write(rpctest::Request(2, 4, "", 2147483647ULL) + std::string(4096, 'y')));
        c.peer.Close();
    }
    Client c;
    Connect(&c);
    ExpectAck(Open(&c, Image("top.qcow2")), 1, 0);
    EXPECT_TRUE(ParseBitmap(c.Call(5), 5).ok);
    EXPECT_TRUE(daemon_->Alive());
    // The idle connection is still served once its body is complete.
    ASSERT_TRUE(idle.peer.Write(std::string(4036, '\0')));
    ExpectAck(idle.peer.ReadAck(), 1, 3146);
}

}  // namespace
