#ifndef ZV_COMMON_ZV_COMPRESS_INTERFACE_H
#define ZV_COMMON_ZV_COMPRESS_INTERFACE_H

#include <cstdio>
#include <string>

// Inflation of compressed qcow2 clusters, and the head of a compressed file: the caller's magic,
// then a big-endian 32-bit value, two single bytes and another big-endian 32-bit value.
class ZvCompress {
public:
    virtual ~ZvCompress() {}

    // Inflates one raw-deflate stream (4 KiB window) into exactly out_len bytes: 0, else 1.
    static int ZLibDecompress(unsigned char* out, int out_len, const unsigned char* in, int in_len);
    // The same for a zlib or gzip stream (header recognised); 0 when the stream ended, or when it
    // filled all of out_len; 1 for a broken or truncated stream.
    static int ZLibDecompress2(unsigned char* out, int out_len, const unsigned char* in, int in_len);

    virtual int OpenFileForCompress(const std::string& path, unsigned long, long, FILE** stream, int);
    virtual int OpenFileForDecompress(const std::string& path, unsigned long&, long, FILE** stream, int);
    virtual int CloseFileForCompress(FILE* stream);
    virtual int CloseFileForDecompress(FILE* stream);
    virtual int WriteCompressFileHead(FILE* stream, const unsigned char* magic, unsigned int magic_len,
                                      unsigned long fourth, int fifth, int sixth, int seventh);
    virtual int CheckCompressFileHead(FILE* stream, const unsigned char* magic, unsigned int magic_len,
                                      unsigned long& fourth, int& fifth, int& sixth, int& seventh);
};

#endif
