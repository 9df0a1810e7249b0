#include "disk_operator/vm_fs_storage_connector.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "support/zv_loop_device.h"
#include "support/zv_test_support.h"

namespace {

TEST(FsStorageConnector, ReadsWritesSizesAndRefusals) {
    zvtest::TempDir dir;
    std::string path = dir.File("f");
    ASSERT_TRUE(zvtest::WriteFile(path, "0123456789"));
    VmFsStorageConnector c;
    ASSERT_EQ(0, c.Init(VmStorageConnectorParams()));
    EXPECT_EQ(1, c.GetStorageConnectorType());
    EXPECT_EQ(0, c.CheckDiskObjectExist(path));
    EXPECT_NE(0, c.CheckDiskObjectExist(dir.File("none")));

    int fd = -1;
    EXPECT_EQ(4, c.Open("", 1, &fd));
    EXPECT_EQ(4, c.Open(path, 1, nullptr));
    EXPECT_EQ(86, c.Open(dir.File("none"), 1, &fd));
    ASSERT_EQ(0, c.Open(path, 1, &fd));
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
    char buf[8] = {0};
    EXPECT_EQ(0, c.Pread(&fd, buf, 4, 6));
    EXPECT_EQ("6789", std::string(buf, 4));
    EXPECT_EQ(89, c.Pread(&fd, buf, 5, 6));  // fewer bytes remain
    EXPECT_EQ(4, c.Pread(&fd, nullptr, 4, 0));
    EXPECT_EQ(4, c.Pread(&fd, buf, 0, 0));
    EXPECT_EQ(88, c.Pwrite(&fd, "x", 1, 0));  // read-only descriptor
    int64_t size = 0;
    EXPECT_EQ(0, c.GetSize(&fd, &size));
    EXPECT_EQ(10, size);
    EXPECT_EQ(0, c.Read(&fd, buf, 2));  // position back at 0 after GetSize
    EXPECT_EQ("01", std::string(buf, 2));
    EXPECT_EQ(0, c.Lseek(&fd, 8));
    EXPECT_EQ(89, c.Read(&fd, buf, 3));
    EXPECT_EQ(4, c.GetSize(&fd, nullptr));
    EXPECT_EQ(0, c.Close(&fd));

    int bad = -1;
    EXPECT_EQ(4, c.Pread(&bad, buf, 1, 0));
    EXPECT_EQ(4, c.Pwrite(&bad, "x", 1, 0));
    EXPECT_EQ(4, c.Lseek(&bad, 0));
    EXPECT_EQ(0, c.Close(&bad));
    EXPECT_EQ(4, c.Close(nullptr));

    int w = -1;
    ASSERT_EQ(0, c.Open(path, 3, &w));
    EXPECT_EQ(0, c.Pwrite(&w, "ab", 2, 3));
    EXPECT_EQ(0, c.Lseek(&w, 0));
    EXPECT_EQ(0, c.Write(&w, "Z", 1));
    EXPECT_EQ(0, c.Close(&w));
    EXPECT_EQ("Z12ab56789", zvtest::ReadFile(path));

    // What the file connector does not offer.
    int exists = 0;
    EXPECT_EQ(334, c.DataExist(&w, nullptr, 0, 1, &exists));
    EXPECT_EQ(334, c.DataExistInBitmap(&w, nullptr, 0, 1, nullptr));
    EXPECT_EQ(334, c.GetDataIndexFeature(&w, nullptr, 0, 1, nullptr));
    EXPECT_EQ(334, c.GetDataMutiIndexFeature(&w, nullptr, 0, 1, nullptr));
    EXPECT_EQ(334, c.GetHandleExMeta(&w, nullptr, nullptr));
    EXPECT_EQ(0, c.OpenSnapshotVdisk(path, 1, &w, "s"));
}

// A size that cannot be found is an error, not a size of 0.
TEST(FsStorageConnector, SizeOfSomethingThatCannotSeek) {
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    VmFsStorageConnector c;
    int64_t size = 77;
    EXPECT_EQ(92, c.GetSize(&fds[0], &size));
    EXPECT_EQ(77, size);
    close(fds[0]);
    close(fds[1]);
}

// A block device does not grow: a write past its end is refused before any of it is written,
// except zeros past the end of a write that starts inside (a last cluster sent whole), which
// are left out. Its size is read at every write, so a device grown while open takes more.
TEST(FsStorageConnector, ABlockDeviceTakesNoWritePastItsEnd) {
    zvtest::TempDir dir;
    zvtest::LoopDevice device;
    const uint32_t size = 63 * 1024;
    if (!device.Attach(dir.File("device.img"), size)) {
        GTEST_SKIP() << device.Problem();
    }
    const std::string old(size, 'o');
    const std::string data(8192, 'd');
    std::string padded = data.substr(0, 1024) + std::string(7168, '\0');
    struct Case {
        const char* name;
        uint64_t offset;
        std::string bytes;
        int want;
        uint32_t stored;
    };
    const Case cases[] = {
        {"inside, up to the end", size - 8192, data, 0, 8192},
        {"zeros past the end", size - 1024, padded, 0, 1024},
        {"data past the end", size - 1024, data, 88, 0},
        {"at the end", size, data, 88, 0},
        {"wholly past the end", size + 4096, data, 88, 0},
    };
    VmFsStorageConnector c;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        ASSERT_TRUE(device.Write(old));
        int fd = -1;
        ASSERT_EQ(0, c.Open(device.Path(), 3, &fd));
        uint32_t stored = 0;
        EXPECT_EQ(k.want, c.FitWrite(&fd, k.bytes.data(), static_cast<uint32_t>(k.bytes.size()), k.offset, &stored));
        if (k.want == 0) {
            EXPECT_EQ(k.stored, stored);
        }
        EXPECT_EQ(k.want, c.Pwrite(&fd, k.bytes.data(), static_cast<uint32_t>(k.bytes.size()), k.offset));
        EXPECT_EQ(0, c.Close(&fd));
        std::string want = old;
        want.replace(k.offset < size ? k.offset : 0, k.stored, k.bytes.substr(0, k.stored));
        EXPECT_TRUE(device.Read() == want) << "the device holds other bytes";
    }
    // The same write is taken once the device has grown under the open descriptor.
    int fd = -1;
    ASSERT_EQ(0, c.Open(device.Path(), 3, &fd));
    EXPECT_EQ(88, c.Pwrite(&fd, data.data(), 8192, size));
    ASSERT_TRUE(device.Resize(size + 8192));
    EXPECT_EQ(0, c.Pwrite(&fd, data.data(), 8192, size));
    EXPECT_EQ(0, c.Close(&fd));
    EXPECT_EQ(data, device.Read().substr(size));
    // A file grows under the same write.
    const std::string path = dir.File("file.img");
    ASSERT_TRUE(zvtest::WriteFile(path, old));
    ASSERT_EQ(0, c.Open(path, 3, &fd));
    uint32_t stored = 0;
    EXPECT_EQ(0, c.FitWrite(&fd, data.data(), 8192, size + 4096, &stored));
    EXPECT_EQ(8192u, stored);
    EXPECT_EQ(0, c.Pwrite(&fd, data.data(), 8192, size + 4096));
    EXPECT_EQ(0, c.Close(&fd));
    EXPECT_EQ(size + 4096 + 8192, zvtest::ReadFile(path).size());
}

// A write that cannot reach the disk is reported when the handle is closed.
TEST(FsStorageConnector, CloseReportsAFailedFlush) {
    if (access("/dev/full", W_OK) != 0) {
        GTEST_SKIP() << "no /dev/full";
    }
    VmFsStorageConnector c;
    int fd = -1;
    ASSERT_EQ(0, c.Open("/dev/full", 3, &fd));
    EXPECT_EQ(88, c.Pwrite(&fd, "x", 1, 0));
    EXPECT_EQ(0, c.Close(&fd));  // nothing buffered, nothing lost
}

}  // namespace
