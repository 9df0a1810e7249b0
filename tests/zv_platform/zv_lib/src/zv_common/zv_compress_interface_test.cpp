/*
 * Checks the two inflate functions and the small file head that goes with compressed files.
 * Compressed input comes from Python or qemu-img, so the code is measured against independent
 * encoders, and failures are also traced through the captured log. ZLibDecompress takes raw
 * deflate and must fill the output completely, while ZLibDecompress2 detects a zlib or gzip header
 * and accepts a complete stream that is shorter than the room. The head tests write a head, look
 * at its bytes, read it back and then go through bad arguments, short files and failing streams.
 */
#include "zv_common/zv_compress_interface.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "support/zv_test_support.h"
#include "zv_log_capture.h"

namespace {

std::vector<unsigned char> Bytes(const std::string& s) { return std::vector<unsigned char>(s.begin(), s.end()); }

// Runs a python snippet that writes the stream to sys.argv[1]; 'data' is defined for it.
std::vector<unsigned char> Stream(const zvtest::TempDir& dir, const std::string& make) {
    // The data is 5000 random bytes repeated and cut to 65536. That period is longer than the
    // 4096-byte window of the raw streams, so they cannot use the repeats, while the 32 KiB window
    // of zlib.compress and gzip.compress can.
    std::string path = dir.File("stream");
    std::string script =
        "import sys, zlib, gzip, random\n"
        "random.seed(7)\n"
        "data = bytes(random.randrange(256) for _ in range(5000)) * 14\n"
        "data = data[:65536]\n"
        "out = " + make + "\n"
        "open(sys.argv[1], 'wb').write(out)\n";
    zvtest::CommandResult r = zvtest::RunArgv({"python3", "-c", script, path});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return Bytes(zvtest::ReadFile(path));
}

// Rebuilds the same data as Stream; the seed, the byte count and the cut must stay equal in both
// scripts or the comparisons lose their meaning.
std::vector<unsigned char> Expected() {
    zvtest::CommandResult r = zvtest::RunArgv(
        {"python3", "-c",
         "import sys, random\nrandom.seed(7)\n"
         "data = bytes(random.randrange(256) for _ in range(5000)) * 14\n"
         "sys.stdout.buffer.write(data[:65536])\n"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return Bytes(r.out);
}

// The negative window size asks for raw deflate without header or checksum, with a window of 2^12
// = 4096 bytes. The lambda keeps one compressor object, because the flush has to finish the stream
// that compress began.
const char kRaw12[] = "(lambda c: c.compress(%s) + c.flush())(zlib.compressobj(9, zlib.DEFLATED, -12))";

std::string Raw12(const std::string& what) {
    std::string s = kRaw12;
    return s.replace(s.find("%s"), 2, what);
}

// Matches only the end of a line, so whatever the logger puts in front of the level does not
// matter.
bool Logged(const std::vector<std::string>& lines, const std::string& text) {
    for (const std::string& l : lines) {
        // No source, line or function: the line ends right after the message.
        std::string tail = "[DEBUG]: " + text + ". ";
        if (l.size() >= tail.size() && l.compare(l.size() - tail.size(), tail.size(), tail) == 0) {
            return true;
        }
    }
    return false;
}

TEST(ZvCompressInflate, RawDeflateClusterOfExactlyTheOutputLength) {
    zvtest::TempDir dir;
    std::vector<unsigned char> want = Expected();
    ASSERT_EQ(want.size(), 65536u);
    std::vector<unsigned char> in = Stream(dir, Raw12("data"));
    // The filler 0xEE would show up in the comparison if the function reported success without
    // writing some byte.
    std::vector<unsigned char> out(65536, 0xEE);
    EXPECT_EQ(ZvCompress::ZLibDecompress(out.data(), 65536, in.data(), static_cast<int>(in.size())), 0);
    EXPECT_EQ(out, want);

    // More data than room: the first out_len bytes are the cluster.
    std::vector<unsigned char> half(32768);
    // A full output buffer counts as success even though the stream has not reached its end.
    EXPECT_EQ(ZvCompress::ZLibDecompress(half.data(), 32768, in.data(), static_cast<int>(in.size())), 0);
    EXPECT_TRUE(std::equal(half.begin(), half.end(), want.begin()));

    // qcow2 pads compressed clusters up to a sector: trailing input is ignored.
    std::vector<unsigned char> padded = in;
    padded.resize(in.size() + 511, 0);
    EXPECT_EQ(ZvCompress::ZLibDecompress(out.data(), 65536, padded.data(), static_cast<int>(padded.size())), 0);
}

// Clusters that qemu-img itself compressed, cut out of the image by their L2 descriptors.
TEST(ZvCompressInflate, ClustersCompressedByQemuImg) {
    if (!zvtest::HaveTool("qemu-img")) {
        GTEST_SKIP() << "qemu-img missing";
    }
    zvtest::TempDir dir;
    std::string raw = dir.File("disk.raw");
    std::string qcow = dir.File("disk.qcow2");
    // The text is made of random words so that it compresses well. qemu-img stores a cluster
    // uncompressed when compression gains nothing, and the descriptor script below would then stop
    // on its assertion.
    zvtest::CommandResult r = zvtest::RunArgv(
        {"python3", "-c",
         "import sys, random\nrandom.seed(3)\n"
         "words = [bytes(random.randrange(97, 123) for _ in range(random.randrange(2, 9))) for _ in range(500)]\n"
         "data = b' '.join(random.choice(words) for _ in range(60000))[:4 * 65536]\n"
         "open(sys.argv[1], 'wb').write(data)\n",
         raw});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    r = zvtest::RunArgv({"qemu-img", "convert", "-c", "-f", "raw", "-O", "qcow2", raw, qcow});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // Prints, per cluster, the host offset and length of its compressed bytes.
    r = zvtest::RunArgv(
        {"python3", "-c",
         "import sys, struct\n"
         "f = open(sys.argv[1], 'rb'); h = f.read(72)\n"
         "cb = struct.unpack('>I', h[20:24])[0]; l1 = struct.unpack('>Q', h[40:48])[0]\n"
         "f.seek(l1); l2 = struct.unpack('>Q', f.read(8))[0] & 0x00fffffffffffe00\n"
         "x = 62 - (cb - 8)\n"
         "for i in range(4):\n"
         "    f.seek(l2 + 8 * i); e = struct.unpack('>Q', f.read(8))[0]\n"
         "    assert e >> 62 & 1, 'not compressed'\n"
         "    off = e & ((1 << x) - 1); n = ((e >> x) & ((1 << (cb - 8)) - 1)) + 1\n"
         "    print(off, n * 512 - (off & 511))\n",
         qcow});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    std::string image = zvtest::ReadFile(qcow);
    std::string plain = zvtest::ReadFile(raw);
    ASSERT_EQ(plain.size(), 4u * 65536);
    std::istringstream descriptors(r.out);
    std::vector<unsigned char> out(65536);
    for (int i = 0; i < 4; ++i) {
        size_t off = 0;
        size_t len = 0;
        // Reads one line of the script's output per cluster; a missing pair fails here and not
        // later as a wrong offset.
        ASSERT_TRUE(static_cast<bool>(descriptors >> off >> len));
        len = std::min(len, image.size() - off);  // the last descriptor may reach past the file end
        const unsigned char* in = reinterpret_cast<const unsigned char*>(image.data() + off);
        ASSERT_EQ(ZvCompress::ZLibDecompress(out.data(), 65536, in, static_cast<int>(len)), 0) << i;
        EXPECT_EQ(std::string(out.begin(), out.end()), plain.substr(i * 65536, 65536)) << i;
    }
}

TEST(ZvCompressInflate, ShortTruncatedAndCorruptStreamsFail) {
    zvtest::LogCapture& log = zvtest::LogCapture::Get();
    zvtest::TempDir dir;
    std::vector<unsigned char> out(65536);

    std::vector<unsigned char> shorter = Stream(dir, Raw12("data[:65535]"));
    size_t mark = log.Mark();
    // One byte is missing, so zlib reports a regular stream end (1) before the output is full, and
    // that is a failure for a fixed-size cluster.
    EXPECT_EQ(ZvCompress::ZLibDecompress(out.data(), 65536, shorter.data(), static_cast<int>(shorter.size())), 1);
    EXPECT_TRUE(Logged(log.LinesSince(mark), "end zlib_ret: 1"));

    std::vector<unsigned char> full = Stream(dir, Raw12("data"));
    std::vector<unsigned char> cut(full.begin(), full.begin() + full.size() / 2);
    mark = log.Mark();
    EXPECT_EQ(ZvCompress::ZLibDecompress(out.data(), 65536, cut.data(), static_cast<int>(cut.size())), 1);
    // Half the stream leaves zlib without input before the end, which it reports as -5, its buffer
    // error.
    EXPECT_TRUE(Logged(log.LinesSince(mark), "end zlib_ret: -5"));

    // The low three bits of 0xFF announce a final block of the reserved type 3, so zlib gives up
    // at once with -3, its data error.
    std::vector<unsigned char> garbage(300, 0xFF);
    mark = log.Mark();
    EXPECT_EQ(ZvCompress::ZLibDecompress(out.data(), 65536, garbage.data(), 300), 1);
    EXPECT_TRUE(Logged(log.LinesSince(mark), "end zlib_ret: -3"));

    // Flipped bits somewhere in the middle: never a crash, never a success with the wrong bytes.
    std::vector<unsigned char> want = Expected();
    for (size_t at : {size_t(20), full.size() / 3, full.size() - 20}) {
        std::vector<unsigned char> bad = full;
        bad[at] ^= 0x5A;
        int r = ZvCompress::ZLibDecompress(out.data(), 65536, bad.data(), static_cast<int>(bad.size()));
        // Raw deflate has no checksum, so a damaged stream may still fill the output and return 0.
        // In that case the bytes are expected to differ from the real data.
        if (r == 0) {
            EXPECT_NE(out, want) << at;
        }
    }

    // Null buffers and a negative length return the same 1 as a bad stream, so a caller cannot
    // tell the two apart by the result.
    EXPECT_EQ(ZvCompress::ZLibDecompress(nullptr, 10, full.data(), 10), 1);
    EXPECT_EQ(ZvCompress::ZLibDecompress(out.data(), 10, nullptr, 10), 1);
    EXPECT_EQ(ZvCompress::ZLibDecompress(out.data(), -1, full.data(), 10), 1);
}

TEST(ZvCompressInflate, AutomaticHeaderTakesZlibAndGzipAndRefusesTruncation) {
    zvtest::LogCapture& log = zvtest::LogCapture::Get();
    zvtest::TempDir dir;
    std::vector<unsigned char> want = Expected();
    std::vector<unsigned char> out(65536);

    for (const char* make : {"zlib.compress(data)", "gzip.compress(data)"}) {
        std::vector<unsigned char> in = Stream(dir, make);
        // Cleared before each pass, so the correct output of the zlib pass cannot make the gzip
        // pass look good.
        std::fill(out.begin(), out.end(), 0);
        EXPECT_EQ(ZvCompress::ZLibDecompress2(out.data(), 65536, in.data(), static_cast<int>(in.size())), 0) << make;
        EXPECT_EQ(out, want) << make;
    }

    // A complete stream shorter than the room is fine here.
    std::vector<unsigned char> small = Stream(dir, "gzip.compress(b'hello')");
    std::vector<unsigned char> room(100, 0);
    EXPECT_EQ(ZvCompress::ZLibDecompress2(room.data(), 100, small.data(), static_cast<int>(small.size())), 0);
    EXPECT_EQ(std::string(room.begin(), room.begin() + 5), "hello");

    // Input that ends before the stream does is a failure, not a short success.
    std::vector<unsigned char> text = Stream(dir, "zlib.compress(b'abc' * 20000)");
    std::vector<unsigned char> cut(text.begin(), text.begin() + text.size() / 2);
    // The full text is 60000 bytes, so with 100000 bytes of room it is the missing input that
    // stops the inflate and not a full buffer.
    std::vector<unsigned char> big(100000);
    size_t mark = log.Mark();
    EXPECT_EQ(ZvCompress::ZLibDecompress2(big.data(), 100000, cut.data(), static_cast<int>(cut.size())), 1);
    std::vector<std::string> lines = log.LinesSince(mark);
    ASSERT_EQ(lines.size(), 1u);
    // The log line carries the bytes inflated before the failure, not just the zlib code.
    EXPECT_NE(lines[0].find("[DEBUG]: end zlib_ret: -5, out: abcabc"), std::string::npos) << lines[0];
    // What was inflated is logged through the one escaper: a backslash cannot pass for an escape.
    std::vector<unsigned char> slashes = Stream(dir, "zlib.compress(b'a\\\\b\\n' * 20000)");
    std::vector<unsigned char> slashes_cut(slashes.begin(), slashes.begin() + slashes.size() / 2);
    mark = log.Mark();
    EXPECT_EQ(ZvCompress::ZLibDecompress2(big.data(), 100000, slashes_cut.data(), static_cast<int>(slashes_cut.size())),
              1);
    lines = log.LinesSince(mark);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("out: a\\x5cb\\x0aa\\x5cb\\x0a"), std::string::npos) << lines[0];

    std::vector<unsigned char> garbage = Bytes("this is not compressed at all");
    EXPECT_EQ(ZvCompress::ZLibDecompress2(big.data(), 100, garbage.data(), static_cast<int>(garbage.size())), 1);
}

TEST(ZvCompressHead, WrittenHeadReadsBackWithItsByteLayout) {
    zvtest::TempDir dir;
    ZvCompress c;
    const unsigned char magic[] = {'Z', 'V', 'C', '1'};
    std::string path = dir.File("head");
    // A bogus non-null start value shows that the open really stores a stream in f.
    FILE* f = reinterpret_cast<FILE*>(1);
    EXPECT_EQ(c.OpenFileForCompress(path, 0, 0, &f, 0), 0);
    ASSERT_NE(f, nullptr);
    // The first number needs more than 32 bits and the second more than 8, to show that the head
    // keeps only their low parts.
    EXPECT_EQ(c.WriteCompressFileHead(f, magic, 4, 0x123456789UL, 0x1FF, 7, -2), 0);
    EXPECT_EQ(c.CloseFileForCompress(f), 0);

    zvtest::CommandResult hex = zvtest::RunArgv({"python3", "-c", "import sys;print(open(sys.argv[1],'rb').read().hex())", path});
    // The bytes are the magic, the seventh argument in four bytes (-2 is fffffffe), the fifth (ff)
    // and sixth (07) in one byte each, then the low 32 bits of the fourth. Multi-byte values are
    // big-endian, and this order differs from that of the arguments.
    EXPECT_EQ(hex.out, "5a564331fffffffeff0723456789\n");

    unsigned long fourth = 0;
    int fifth = 0;
    int sixth = 0;
    int seventh = 0;
    unsigned long unused = 0;
    ASSERT_EQ(c.OpenFileForDecompress(path, unused, 0, &f, 0), 0);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(c.CheckCompressFileHead(f, magic, 4, fourth, fifth, sixth, seventh), 0);
    // The upper bits of the number were dropped on writing, so 0x123456789 comes back as
    // 0x23456789 and 0x1FF as 0xFF.
    EXPECT_EQ(fourth, 0x23456789UL);
    EXPECT_EQ(fifth, 0xFF);
    EXPECT_EQ(sixth, 7);
    EXPECT_EQ(seventh, -2);
    EXPECT_EQ(c.CloseFileForDecompress(f), 0);

    const unsigned char other[] = {'Z', 'V', 'C', '2'};
    ASSERT_EQ(c.OpenFileForDecompress(path, unused, 0, &f, 0), 0);
    EXPECT_EQ(c.CheckCompressFileHead(f, other, 4, fourth, fifth, sixth, seventh), 106);
    c.CloseFileForDecompress(f);

    // Six bytes hold the full magic but only two of the four bytes that follow it, so the failure
    // comes from the length and not from a mismatch.
    ASSERT_TRUE(zvtest::WriteFile(path, "ZVC1\x01\x02"));
    ASSERT_EQ(c.OpenFileForDecompress(path, unused, 0, &f, 0), 0);
    seventh = 99;
    EXPECT_EQ(c.CheckCompressFileHead(f, magic, 4, fourth, fifth, sixth, seventh), 106) << "head cut short";
    // A failed check must leave the caller's variable as it was.
    EXPECT_EQ(seventh, 99);
    c.CloseFileForDecompress(f);
}

TEST(ZvCompressHead, ArgumentChecksAndOpenFailures) {
    zvtest::TempDir dir;
    ZvCompress c;
    const unsigned char magic[] = {'M'};
    unsigned long fourth = 0;
    int a = 0, b = 0, d = 0;
    FILE* f = tmpfile();
    ASSERT_NE(f, nullptr);
    // Each call spoils one argument and keeps the others valid, so every 4 belongs to a single
    // check. A zero is refused for the magic length and for the fourth to sixth arguments.
    EXPECT_EQ(c.WriteCompressFileHead(nullptr, magic, 1, 1, 1, 1, 0), 4);
    EXPECT_EQ(c.WriteCompressFileHead(f, nullptr, 1, 1, 1, 1, 0), 4);
    EXPECT_EQ(c.WriteCompressFileHead(f, magic, 0, 1, 1, 1, 0), 4);
    EXPECT_EQ(c.WriteCompressFileHead(f, magic, 1, 0, 1, 1, 0), 4);
    EXPECT_EQ(c.WriteCompressFileHead(f, magic, 1, 1, 0, 1, 0), 4);
    EXPECT_EQ(c.WriteCompressFileHead(f, magic, 1, 1, 1, 0, 0), 4);
    EXPECT_EQ(c.WriteCompressFileHead(f, magic, 1, 1, 1, 1, 0), 0) << "the seventh may be 0";
    EXPECT_EQ(c.CheckCompressFileHead(nullptr, magic, 1, fourth, a, b, d), 4);
    EXPECT_EQ(c.CheckCompressFileHead(f, nullptr, 1, fourth, a, b, d), 4);
    EXPECT_EQ(c.CheckCompressFileHead(f, magic, 0, fourth, a, b, d), 4);
    EXPECT_EQ(c.CloseFileForCompress(f), 0);
    EXPECT_EQ(c.CloseFileForCompress(nullptr), 4);
    EXPECT_EQ(c.CloseFileForDecompress(nullptr), 4);

    FILE* missing = reinterpret_cast<FILE*>(1);
    unsigned long unused = 0;
    // Opening a missing file still returns 0; the null stream is the only sign of failure, so
    // callers must test the pointer.
    EXPECT_EQ(c.OpenFileForDecompress(dir.File("no/such/file"), unused, 0, &missing, 0), 0);
    EXPECT_EQ(missing, nullptr);

    // A stream whose writes failed is reported by the close.
    FILE* full = fopen("/dev/full", "w");
    ASSERT_NE(full, nullptr);
    // Without buffering the bytes go to the device during the write call, which fails there. The
    // write still returns 0, so a caller learns of lost data only from the result of the close.
    setvbuf(full, nullptr, _IONBF, 0);
    EXPECT_EQ(c.WriteCompressFileHead(full, magic, 1, 1, 1, 1, 1), 0);
    EXPECT_EQ(c.CloseFileForCompress(full), 1);
}

}  // namespace
