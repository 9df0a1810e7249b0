#include "zv_common/zv_compress_interface.h"

#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "zv_common/zv_file.h"
#include "zv_common/zv_log.h"

namespace {

// Raw deflate with the 4 KiB window qcow2 compresses its clusters with.
const int kRawDeflateWindowBits = -12;
// 15 + 32: a zlib or a gzip header, recognised automatically.
const int kAutoHeaderWindowBits = 47;

int CloseStream(FILE* stream) {
    if (stream == nullptr) {
        return 4;
    }
    bool had_error = ferror(stream) != 0;
    bool closed = ZvFile::CloseFile(stream);
    return !had_error && closed ? 0 : 1;
}

// A stream from in to out with inflate set up for window_bits; false (logged) when it is not.
bool StartInflate(z_stream* strm, unsigned char* out, int out_len, const unsigned char* in, int in_len,
                  int window_bits) {
    memset(strm, 0, sizeof(*strm));
    strm->next_in = const_cast<Bytef*>(in);
    strm->avail_in = static_cast<uInt>(in_len);
    strm->next_out = out;
    strm->avail_out = static_cast<uInt>(out_len);
    int ret = inflateInit2(strm, window_bits);
    if (ret != Z_OK) {
        ZV_LOG_BARE(ZV_LOG_DEBUG, 0, "init zlib_ret: %s", ret);
        return false;
    }
    return true;
}

}  // namespace

int ZvCompress::ZLibDecompress(unsigned char* out, int out_len, const unsigned char* in, int in_len) {
    if (out == nullptr || in == nullptr || out_len < 0 || in_len < 0) {
        return 1;
    }
    z_stream strm;
    if (!StartInflate(&strm, out, out_len, in, in_len, kRawDeflateWindowBits)) {
        return 1;
    }
    int ret = inflate(&strm, Z_FINISH);
    // Output full is enough: a compressed cluster may carry more than one cluster of data.
    bool ok = (ret == Z_STREAM_END || ret == Z_BUF_ERROR) && strm.total_out == static_cast<uLong>(out_len);
    inflateEnd(&strm);
    if (!ok) {
        ZV_LOG_BARE(ZV_LOG_DEBUG, 0, "end zlib_ret: %s", ret);
        return 1;
    }
    return 0;
}

int ZvCompress::ZLibDecompress2(unsigned char* out, int out_len, const unsigned char* in, int in_len) {
    if (out == nullptr || in == nullptr || out_len < 0 || in_len < 0) {
        return 1;
    }
    z_stream strm;
    if (!StartInflate(&strm, out, out_len, in, in_len, kAutoHeaderWindowBits)) {
        return 1;
    }
    int ret = inflate(&strm, Z_FINISH);
    // Z_BUF_ERROR with room left means the input ran out before the stream ended: truncated.
    bool ok = ret == Z_STREAM_END || (ret == Z_BUF_ERROR && strm.total_out == static_cast<uLong>(out_len));
    size_t produced = strm.total_out;
    inflateEnd(&strm);
    if (!ok) {
        // The output is binary: what could break or forge a log line is escaped.
        const char* start = reinterpret_cast<const char*>(out);
        ZV_LOG_BARE(ZV_LOG_DEBUG, 0, "end zlib_ret: %s, out: %s", ret, std::string(start, strnlen(start, produced)));
        return 1;
    }
    return 0;
}

int ZvCompress::OpenFileForCompress(const std::string& path, unsigned long, long, FILE** stream, int) {
    if (stream != nullptr) {
        *stream = ZvFile::OpenFile(path, "wb");
    }
    return 0;
}

int ZvCompress::OpenFileForDecompress(const std::string& path, unsigned long&, long, FILE** stream, int) {
    if (stream != nullptr) {
        *stream = ZvFile::OpenFile(path, "rb");
    }
    return 0;
}

int ZvCompress::CloseFileForCompress(FILE* stream) { return CloseStream(stream); }

int ZvCompress::CloseFileForDecompress(FILE* stream) { return CloseStream(stream); }

int ZvCompress::WriteCompressFileHead(FILE* stream, const unsigned char* magic, unsigned int magic_len,
                                      unsigned long fourth, int fifth, int sixth, int seventh) {
    if (stream == nullptr || magic == nullptr || magic_len == 0 || fourth == 0 || fifth == 0 || sixth == 0) {
        return 4;
    }
    // A failed write shows in the stream's error indicator, which the close reports.
    ZvFile::Write(stream, reinterpret_cast<const char*>(magic), static_cast<int>(magic_len));
    ZvFile::Write32(stream, static_cast<unsigned int>(seventh));
    ZvFile::Putc(stream, fifth);
    ZvFile::Putc(stream, sixth);
    ZvFile::Write32(stream, static_cast<unsigned int>(fourth & 0xFFFFFFFFUL));
    return 0;
}

int ZvCompress::CheckCompressFileHead(FILE* stream, const unsigned char* magic, unsigned int magic_len,
                                      unsigned long& fourth, int& fifth, int& sixth, int& seventh) {
    if (stream == nullptr || magic == nullptr || magic_len == 0) {
        return 4;
    }
    unsigned char* found = static_cast<unsigned char*>(calloc(static_cast<size_t>(magic_len) + 1, 1));
    if (found == nullptr) {
        return 6;
    }
    bool same = ZvFile::Read(stream, reinterpret_cast<char*>(found), static_cast<int>(magic_len)) ==
                    static_cast<int>(magic_len) &&
                memcmp(found, magic, magic_len) == 0;
    free(found);
    if (!same) {
        return 106;
    }
    unsigned int v7 = ZvFile::Read32(stream);
    int c5 = ZvFile::Getc(stream);
    int c6 = ZvFile::Getc(stream);
    unsigned int v4 = ZvFile::Read32(stream);
    // A head cut short is no head: its values would be made up.
    if (feof(stream) || ferror(stream)) {
        return 106;
    }
    seventh = static_cast<int>(v7);
    fifth = c5;
    sixth = c6;
    fourth = v4;
    return 0;
}
