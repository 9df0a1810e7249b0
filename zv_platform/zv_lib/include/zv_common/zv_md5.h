#ifndef ZV_COMMON_ZV_MD5_H
#define ZV_COMMON_ZV_MD5_H

#include <cstdint>
#include <string>

typedef struct evp_md_ctx_st EVP_MD_CTX;

// Running state of one MD5 computation (RFC 1321).
struct md5_state_s {
    uint32_t bit_count[2];      // message length in bits mod 2^64, low word first
    uint32_t chain_words[4];    // A, B, C, D
    unsigned char block_buffer[64];
};

// MD5 of a message given in pieces. The digest is computed by OpenSSL; the state operations
// below are the portable RFC 1321 form, used when OpenSSL cannot give a context.
class ZvMd5 {
public:
    ZvMd5();
    // The digest of the buffer is ready when the constructor returns.
    ZvMd5(const unsigned char* data, int len);
    ~ZvMd5();
    ZvMd5(const ZvMd5& other);
    ZvMd5& operator=(const ZvMd5& other);

    // Ignored for null data or len <= 0.
    void Update(const unsigned char* data, int len);
    // Completes the message into the digest and starts a new, empty one.
    void Finish();
    std::string Md5String() const;
    // Copies the 16 digest bytes to dst (nothing for null).
    void GetDigest(unsigned char* dst) const;

    void Md5Init(md5_state_s* state);
    void Md5Append(md5_state_s* state, const unsigned char* data, int len);
    void Md5Process(md5_state_s* state, const unsigned char* block);
    void Md5Finish(md5_state_s* state, unsigned char* digest_out);

private:
    void Start();

    md5_state_s md5_state;
    unsigned char digest[16];
    EVP_MD_CTX* ctx_;
};

#endif
