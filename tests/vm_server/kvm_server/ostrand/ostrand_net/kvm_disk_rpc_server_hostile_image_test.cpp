// Images written to mislead the reader, through the running daemon: qemu-made images with
// header fields, table entries and snapshot entries patched at and past their bounds. Each is
// either refused or read as qemu reads it; none is read where qemu finds it unreadable.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "../ostrand_test_opens.h"

namespace {

using ostrandtest::Client;
using ostrandtest::OpenRecord;
using ostrandtest::Result;
using ostrandtest::Sh;
using rpctest::Ack;

const uint32_t kCluster = 65536;

uint64_t GetBe(const std::string& s, uint64_t at, int width) {
    uint64_t v = 0;
    for (int i = 0; i < width; ++i) {
        v = (v << 8) | static_cast<unsigned char>(s[at + i]);
    }
    return v;
}

void PutBe(std::string* s, uint64_t at, int width, uint64_t v) {
    if (s->size() < at + width) {
        s->resize(at + width, '\0');
    }
    for (int i = width - 1; i >= 0; --i) {
        (*s)[at + i] = static_cast<char>(v & 0xFF);
        v >>= 8;
    }
}

// Where qemu put the tables of the base image.
struct Layout {
    uint64_t l1 = 0;        // active L1 table
    uint64_t l2 = 0;        // the active table's first L2 table
    uint64_t snapshots = 0; // snapshot table
    uint64_t snap_l1 = 0;   // the snapshot's L1 table
    uint64_t data = 0;      // host offset of cluster 0
    uint64_t compressed = 0;  // cluster 1's L2 entry
};

Layout LayoutOf(const std::string& img) {
    Layout l;
    l.l1 = GetBe(img, 40, 8);
    l.snapshots = GetBe(img, 64, 8);
    l.l2 = GetBe(img, l.l1, 8) & 0x00FFFFFFFFFFFE00ULL;
    l.snap_l1 = GetBe(img, l.snapshots, 8);
    l.data = GetBe(img, l.l2, 8) & 0x00FFFFFFFFFFFE00ULL;
    l.compressed = GetBe(img, l.l2 + 8, 8);
    return l;
}

class KvmDiskRpcServerHostileImageTest : public ostrandtest::DaemonWithImages<KvmDiskRpcServerHostileImageTest> {
protected:
    static void SetUpTestSuite() {
        ASSERT_NO_FATAL_FAILURE(StartDaemon());
        const std::string d = images_->Path();
        // Cluster 0 data, 1 compressed, 2 zero, then a snapshot, then cluster 3 data.
        Sh("cd " + d + " && qemu-img create -q -f qcow2 -o cluster_size=65536 base.qcow2 4M"
           " && qemu-io -c 'write -P 1 0 64k' -c 'write -c -P 2 64k 64k' -c 'write -z 128k 64k' base.qcow2 >/dev/null"
           " && qemu-img snapshot -c s1 base.qcow2"
           " && qemu-io -c 'write -P 3 192k 64k' base.qcow2 >/dev/null"
           " && qemu-img create -q -f qcow2 -o compat=0.10,cluster_size=65536 v2.qcow2 4M"
           " && qemu-io -c 'write -P 1 0 64k' -c 'write -P 4 64k 64k' v2.qcow2 >/dev/null");
    }

    static std::string Image(const std::string& name) { return images_->File(name); }

    // A copy of `from` with `patch` applied.
    static std::string Craft(const std::string& from, const std::string& name,
                             const std::function<void(std::string*, const Layout&)>& patch) {
        std::string img = zvtest::ReadFile(Image(from));
        patch(&img, LayoutOf(img));
        EXPECT_TRUE(zvtest::WriteFile(Image(name), img));
        return Image(name);
    }

    // qemu's reading of the whole disk; false when qemu cannot read it.
    static bool QemuRaw(const std::string& image, const std::string& snapshot, std::string* raw) {
        std::vector<std::string> argv = {"qemu-img", "convert", "-U", "-f", "qcow2", "-O", "raw"};
        if (!snapshot.empty()) {
            argv.push_back("-l");
            argv.push_back("snapshot.name=" + snapshot);
        }
        argv.push_back(image);
        argv.push_back(image + ".raw");
        zvtest::CommandResult r = zvtest::RunArgv(argv);
        if (r.exit_code != 0) {
            std::printf("qemu: %s", r.err.c_str());
            return false;
        }
        *raw = zvtest::ReadFile(image + ".raw");
        return true;
    }

    // Opens image for backup; when it opens, a full backup over the wire must equal qemu's
    // reading, else the open answers the bad-image code and leaves nothing open.
    void ExpectRefusedOrReadAsQemu(const std::string& image, bool refused) {
        Client c;
        ASSERT_TRUE(c.Connect(daemon_->port));
        OpenRecord r;
        r.disk_identity = image;
        const int open = Result(c.Call(1, r.Body()));
        if (refused) {
            EXPECT_EQ(3194, open);
            EXPECT_EQ(3668, Result(c.Call(5)));
            return;
        }
        ASSERT_EQ(0, open);
        std::string qemu;
        ASSERT_TRUE(QemuRaw(image, "", &qemu));
        EXPECT_TRUE(ostrandtest::FullBackup(&c, qemu.size(), kCluster) == qemu) << "the backup differs from qemu";
        EXPECT_EQ(0, Result(c.Call(3)));
    }
};

// Header fields, header extensions and snapshot entries are read when qemu opens an image: one
// past its bound makes qemu refuse the image, and so does the daemon, whichever table a backup
// reads.
TEST_F(KvmDiskRpcServerHostileImageTest, WhatQemuRefusesToOpenIsRefusedAtOpen) {
    // qemu writes one extension (the feature names) at the end of the header, then the end mark.
    const uint64_t ext = GetBe(zvtest::ReadFile(Image("base.qcow2")), 100, 4);
    auto extension = [ext](uint32_t type, uint32_t len) {
        return [ext, type, len](std::string* s, const Layout&) {
            PutBe(s, ext, 4, type);
            PutBe(s, ext + 4, 4, len);
        };
    };
    auto extra_data = [](uint32_t bytes) {
        return [bytes](std::string* s, const Layout& l) { PutBe(s, l.snapshots + 36, 4, bytes); };
    };
    const uint32_t to_cluster_end = static_cast<uint32_t>(kCluster - ext - 8);
    const struct Case {
        const char* what;
        std::function<void(std::string*, const Layout&)> patch;
        bool refused;
    } cases[] = {
        {"an extension up to the end of the first cluster", extension(0x6803F857, to_cluster_end), false},
        {"an extension one byte past it", extension(0x6803F857, to_cluster_end + 1), true},
        {"an extension of 4 GiB", extension(0x6803F857, 0xFFFFFFF8u), true},
        {"a backing format of 15 bytes", extension(0xE2792ACA, 15), false},
        {"a backing format of 16 bytes", extension(0xE2792ACA, 16), true},
        {"an encryption header in a plain image", extension(0x0537BE77, 384), true},
        {"a bitmaps extension of 24 bytes, bitmaps not in use", extension(0x23852875, 24), false},
        {"a bitmaps extension of 23 bytes", extension(0x23852875, 23), true},
        {"a bitmaps extension in use, reserved field set",
         [extension](std::string* s, const Layout& l) {
             extension(0x23852875, 24)(s, l);
             PutBe(s, 88, 8, 1);
         },
         true},
        {"1024 bytes of snapshot extra data", extra_data(1024), false},
        {"1025 bytes of snapshot extra data", extra_data(1025), true},
        {"extra data past the file end", extra_data(0xFFFFFF00u), true},
        {"a refcount table of no clusters", [](std::string* s, const Layout&) { PutBe(s, 56, 4, 0); }, true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        const std::string image = Craft("base.qcow2", "crafted.qcow2", k.patch);
        zvtest::CommandResult info = zvtest::RunArgv({"qemu-img", "info", "-U", image});
        ASSERT_EQ(k.refused, info.exit_code != 0) << "qemu: " << info.err;
        ExpectRefusedOrReadAsQemu(image, k.refused);
    }
}

// A zero entry in a version 2 image is corruption to qemu, which reads nothing through it:
// every request that meets one fails, and one that does not reads as qemu does.
TEST_F(KvmDiskRpcServerHostileImageTest, ZeroEntriesOfVersion2ImagesFailEveryRequestThatMeetsThem) {
    const struct Case {
        const char* what;
        const char* from;
        uint64_t flags;  // ORed into cluster 0's entry
        bool unreadable;
    } cases[] = {
        {"version 2, zero flag over data", "v2.qcow2", 1, true},
        {"version 2, untouched", "v2.qcow2", 0, false},
        {"version 3, zero flag over data", "base.qcow2", 1, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        const std::string image = Craft(k.from, "crafted.qcow2", [&k](std::string* s, const Layout& l) {
            PutBe(s, l.l2, 8, GetBe(*s, l.l2, 8) | k.flags);
        });
        std::string qemu;
        ASSERT_EQ(k.unreadable, !QemuRaw(image, "", &qemu));
        if (!k.unreadable) {
            ExpectRefusedOrReadAsQemu(image, false);
            continue;
        }
        Client c;
        ASSERT_TRUE(c.Connect(daemon_->port));
        OpenRecord r;
        r.disk_identity = image;
        ASSERT_EQ(0, Result(c.Call(1, r.Body())));
        EXPECT_EQ(3191, Result(c.Call(5)));
        EXPECT_EQ(3191, Result(c.Call(7, ostrandtest::U64(0))));
        EXPECT_EQ(3191, Result(c.Call(8, ostrandtest::ListBody(kCluster, {1, 0}))));
        EXPECT_EQ(3191, Result(c.Call(13, ostrandtest::U64(0))));
        EXPECT_EQ(3191, Result(c.Call(45, ostrandtest::ListBody(kCluster, {0}))));
        // The other cluster holds data qemu reads.
        Ack one = c.Call(7, ostrandtest::U64(1));
        ASSERT_EQ(0, Result(one));
        EXPECT_EQ(std::string(kCluster, '\x04'), one.body.substr(4));
        EXPECT_EQ(0, Result(c.Call(3)));
    }
}

}  // namespace
