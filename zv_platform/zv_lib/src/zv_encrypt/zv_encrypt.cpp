// DES string-to-key and DES-ECB have no provider-free EVP form; the legacy low-level calls
// keep old ciphertexts readable.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "zv_encrypt/zv_encrypt.h"

#include <fcntl.h>
#include <openssl/conf.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include <openssl/des.h>

#include "zv_common/zv_base64.h"
#include "zv_common/zv_log.h"

namespace {

// Encrypts and decrypts buffers, files and passwords with DES, AES and RSA through OpenSSL,
// answering integer codes where 0 means success. For AES, key text of any length is first cut or
// stretched to the key size by GenerateAESKey, then the data is padded and run through RawAes or
// the EVP calls. The ECB block and file calls work from keys held in the object, so the matching
// set-key call has to come before them. The password calls join a process-wide passphrase,
// AES-256-CBC and Base64, so SetPasswordPassphrase must run first. RSA calls read PEM keys from a
// file or a BIO.
const char* const LOG_SOURCE = "src/zv_encrypt/zv_encrypt";
// The byte at index i is shifted by i % 7, that is by 0 to 6. Transform and InverseTransform must
// share this value, and changing it makes texts transformed earlier come back wrong.
const int TRANSFORM_CYCLE = 7;

// Guards g_passphrase. The getter copies the text under the lock, so a password call works on its
// own copy while another thread replaces the passphrase.
std::mutex g_passphrase_mutex;
std::string g_passphrase;

// The null answer is the real test for a supported AES size: GenerateAESKey takes any positive
// multiple of 8, such as 64, and only this lookup turns that away.
const EVP_CIPHER* CbcCipher(int bits) {
    switch (bits) {
        case 128: return EVP_aes_128_cbc();
        case 192: return EVP_aes_192_cbc();
        case 256: return EVP_aes_256_cbc();
        default: return nullptr;
    }
}

// Also checks the size stored in the object: the block calls look their cipher up here each time
// and fail when it is not 128, 192 or 256.
const EVP_CIPHER* EcbCipher(int bits) {
    switch (bits) {
        case 128: return EVP_aes_128_ecb();
        case 192: return EVP_aes_192_ecb();
        case 256: return EVP_aes_256_ecb();
        default: return nullptr;
    }
}

// Raw AES over whole blocks, no padding of the library's own.
bool RawAes(const EVP_CIPHER* cipher, bool encrypt, const unsigned char* key, const unsigned char* in, int len,
            unsigned char* out) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (ctx == nullptr) {
        return false;
    }
    // CBC chains its first block from this zero block, so both directions must start from the same
    // one or the first 16 bytes come back wrong. ECB ignores it.
    unsigned char iv[16] = {0};
    int n1 = 0;
    int n2 = 0;
    // With padding off, len must be a multiple of 16 or EVP_CipherFinal_ex fails. The sum check
    // then confirms that exactly len bytes came out. The chain stops at the first failure and
    // still reaches the free below.
    bool ok = EVP_CipherInit_ex(ctx, cipher, nullptr, key, iv, encrypt ? 1 : 0) == 1 &&
              EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 && EVP_CipherUpdate(ctx, out, &n1, in, len) == 1 &&
              EVP_CipherFinal_ex(ctx, out + n1, &n2) == 1 && n1 + n2 == len;
    EVP_CIPHER_CTX_free(ctx);
    return ok;
}

// Takes the oldest entry off the calling thread's OpenSSL error queue, so a second call reports
// the next entry and not the same one.
std::string OpensslError() {
    char buf[1024] = {0};
    ERR_error_string_n(ERR_get_error(), buf, sizeof(buf));
    return buf;
}

// DES_string_to_key folds text of any length into 8 bytes, and the unchecked call accepts that
// result without testing it. Both DES directions build their schedule here, so the same text
// always gives the same key.
void MakeDesKey(const char* key_text, DES_key_schedule* schedule) {
    DES_cblock key;
    DES_string_to_key(key_text, &key);
    DES_set_key_unchecked(&key, schedule);
}

// Opens a file the way the cipher file forms need: reading, or created 0644 and truncated.
FILE* OpenStream(const std::string& path, bool for_write) {
    if (!for_write) {
        // The "e" asks for close-on-exec, the same as O_CLOEXEC on the write path, so child
        // processes do not inherit the file.
        return fopen(path.c_str(), "rbe");
    }
    // fopen cannot state a mode, hence the open call. The umask may narrow 0644, and a file that
    // already exists keeps its own mode.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        return nullptr;
    }
    FILE* stream = fdopen(fd, "wb");
    // fdopen takes over the descriptor only when it succeeds. After a failure it would leak unless
    // closed here; after success fclose on the stream closes it.
    if (stream == nullptr) {
        close(fd);
    }
    return stream;
}

// A missing file, unreadable PEM and a key that is not RSA all end as null, which the callers
// answer with 63. A returned key belongs to the caller, who frees it or hands it to
// RsaEncryptToNewBuffer.
EVP_PKEY* ReadPublicKeyFile(const char* path) {
    FILE* file = fopen(path, "rbe");
    if (file == nullptr) {
        return nullptr;
    }
    EVP_PKEY* key = PEM_read_PUBKEY(file, nullptr, nullptr, nullptr);
    fclose(file);
    if (key != nullptr && EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) {
        EVP_PKEY_free(key);
        key = nullptr;
    }
    return key;
}

// A protected key never prompts on a terminal: it simply does not load.
int NoPassphrase(char*, int, int, void*) { return -1; }

// On entry *out_len is the room in out, on success the number of bytes written. The key stays the
// caller's. The padding can only be set after the init call, and it decides which decryption can
// read the result.
int RsaEncrypt(EVP_PKEY* key, int padding, const unsigned char* data, size_t len, unsigned char* out,
               size_t* out_len) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    if (ctx == nullptr) {
        return -1;
    }
    int rc = -1;
    if (EVP_PKEY_encrypt_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, padding) == 1 &&
        EVP_PKEY_encrypt(ctx, out, out_len, data, len) == 1) {
        rc = 0;
    }
    EVP_PKEY_CTX_free(ctx);
    return rc;
}

// Encrypts into a fresh zeroed buffer one byte longer than the key size and frees the key: 0, 6
// when no buffer can be had, 60 (with *out null and out_len -1) when the encryption fails.
int RsaEncryptToNewBuffer(EVP_PKEY* key, int padding, const char* data, int len, char** out, int& out_len) {
    // For RSA this is the modulus length in bytes, 256 for a 2048-bit key, and the ciphertext has
    // that same length.
    int size = EVP_PKEY_get_size(key);
    *out = static_cast<char*>(calloc(static_cast<size_t>(size) + 1, 1));
    if (*out == nullptr) {
        EVP_PKEY_free(key);
        return 6;
    }
    // EVP_PKEY_encrypt reads this as the buffer's capacity before overwriting it, so it must not
    // start at zero.
    size_t written = static_cast<size_t>(size);
    int rc = RsaEncrypt(key, padding, reinterpret_cast<const unsigned char*>(data), static_cast<size_t>(len),
                        reinterpret_cast<unsigned char*>(*out), &written);
    EVP_PKEY_free(key);
    if (rc != 0) {
        free(*out);
        *out = nullptr;
        out_len = -1;
        return 60;
    }
    // The caller now owns *out and must release it with free, since it came from calloc.
    out_len = static_cast<int>(written);
    return 0;
}

}  // namespace

// OpenSSL runs each of these steps once per process, so calling this again does no further work.
int ZvEncrypt::EncryptGlobalInit() {
    OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS | OPENSSL_INIT_ADD_ALL_CIPHERS |
                            OPENSSL_INIT_ADD_ALL_DIGESTS | OPENSSL_INIT_LOAD_CONFIG,
                        nullptr);
    return 0;
}

void ZvEncrypt::EncryptGlobalDestroy() {
    // OpenSSL 3 releases its tables at process exit by itself.
}

// The text must be Base64, because PasswordKeyText decodes it before use. A password call already
// past its own copy is not affected by the change.
void ZvEncrypt::SetPasswordPassphrase(const std::string& passphrase) {
    std::lock_guard<std::mutex> lock(g_passphrase_mutex);
    g_passphrase = passphrase;
}

std::string ZvEncrypt::GetPasswordPassphrase() {
    std::lock_guard<std::mutex> lock(g_passphrase_mutex);
    return g_passphrase;
}

int ZvEncrypt::GetDESEncryptStrLen(int len, int& out_len) {
    if (len == 0) {
        return 4;
    }
    // PKCS#7 adds at least one byte, so a length that already fills its blocks grows by a whole
    // one: 7 gives 8, 8 gives 16.
    out_len = (len / 8 + 1) * 8;
    return 0;
}

int ZvEncrypt::GetAESEncryptStrLen(int len, int& out_len) {
    if (len < 1) {
        return 4;
    }
    // The same rule with 16-byte blocks: 15 gives 16, 16 gives 32. The CBC calls use this to check
    // the caller's out_len.
    out_len = (len / 16 + 1) * 16;
    return 0;
}

// Turns key text into exactly bits / 8 key bytes and puts a zero byte after them, so key needs
// room for bits / 8 + 1 bytes: 33 for AES-256. Refused arguments leave key untouched.
int ZvEncrypt::GenerateAESKey(const char* key_text, int key_text_len, char* key, AESKeyType bits) {
    if (key_text == nullptr || key == nullptr || static_cast<int>(bits) % 8 != 0 || static_cast<int>(bits) <= 0 ||
        key_text_len < 0) {
        return 4;
    }
    int n = static_cast<int>(bits) / 8;
    // Key text past the key size has no effect: for a 128-bit key, two texts with the same first
    // 16 bytes give the same key.
    if (key_text_len > n) {
        memcpy(key, key_text, static_cast<size_t>(n));
    } else if (key_text_len == 0) {
        // Empty text has no byte to extend from, as the loop below would read the very byte it is
        // about to write, so the key is filled with a fixed value.
        memset(key, 0xff, static_cast<size_t>(n));
    } else {
        memcpy(key, key_text, static_cast<size_t>(key_text_len));
        // Each new byte is the complement of the one key_text_len places before it, so the loop
        // must run upwards over bytes already filled. The text "ab" gives 61 62 9e 9d 61 62 and so
        // on in hex. Text of exactly n bytes skips the loop.
        for (int k = key_text_len; k < n; ++k) {
            key[k] = static_cast<char>(~static_cast<unsigned char>(key[k - key_text_len]));
        }
    }
    key[n] = '\0';
    return 0;
}

// Writes past len, so buf must have room up to the next block boundary beyond it. With block 16,
// length 13 gets three bytes of value 3, and length 16 gets sixteen bytes of value 16.
int ZvEncrypt::Pkcs7Padding(char* buf, int len, int block) {
    if (buf == nullptr || len < 1 || (block != 8 && block != 16)) {
        return 4;
    }
    int p = block - (len % block);
    memset(buf + len, p, static_cast<size_t>(p));
    return 0;
}

// Differs from Pkcs7Padding in one case: when len is a multiple of block, the added block is
// filled with zeros. Length 16 gets sixteen zero bytes, while length 13 still gets three bytes of
// value 3.
int ZvEncrypt::Pkcs7PaddingOldVersion(char* buf, int len, int block) {
    if (buf == nullptr || len < 1 || (block != 8 && block != 16)) {
        return 4;
    }
    int p = block - (len % block);
    memset(buf + len, p == block ? 0 : p, static_cast<size_t>(p));
    return 0;
}

// Only works out the plain length and leaves buf as it is. A padding value out of range answers 1,
// padding bytes that disagree answer 60, and out_len changes only on success.
int ZvEncrypt::Pkcs7UnPadding(const char* buf, int len, int& out_len, int block) {
    if (buf == nullptr || len < 1 || (block != 8 && block != 16)) {
        return 4;
    }
    // Read as signed, bytes from 0x80 up become negative and fail the range test below.
    int p = static_cast<signed char>(buf[len - 1]);
    // The p > len test keeps the loop from starting before the buffer.
    if (p < 1 || p > block || p > len) {
        return 1;
    }
    for (int i = len - p; i < len; ++i) {
        if (static_cast<signed char>(buf[i]) != p) {
            return 60;
        }
    }
    out_len = len - p;
    return 0;
}

int ZvEncrypt::Pkcs7UnPaddingOldVersion(const char* buf, int len, int& out_len, int block) {
    if (buf == nullptr || len < 1 || (block != 8 && block != 16)) {
        return 4;
    }
    int p = static_cast<signed char>(buf[len - 1]);
    // A value equal to block is refused here, because the old padding marks a full extra block
    // with 0 instead.
    if (p < 0 || p >= block) {
        return 1;
    }
    // A non-zero count was written the same way by both padding forms, so the standard check
    // applies.
    if (p > 0) {
        return Pkcs7UnPadding(buf, len, out_len, block);
    }
    if (len < block) {
        return 60;
    }
    // A last byte of 0 has to stand for a whole block of zeros. Thus 32 bytes ending in sixteen
    // zeros give a plain length of 16, and any other byte in that block answers 60.
    for (int i = len - block; i < len; ++i) {
        if (buf[i] != 0) {
            return 60;
        }
    }
    out_len = len - block;
    return 0;
}

// out_len must equal the padded length exactly, not merely be large enough: 10 bytes of data need
// 16.
int ZvEncrypt::DESEncryptByECB(const char* key_text, const char* data, int len, char* out, int out_len) {
    int padded = 0;
    if (key_text == nullptr || data == nullptr || out == nullptr || len < 1 ||
        GetDESEncryptStrLen(len, padded) != 0 || out_len != padded) {
        return 4;
    }
    DES_key_schedule schedule;
    MakeDesKey(key_text, &schedule);
    // Padding is written after the data, so it goes into a private copy and the caller's input is
    // neither changed nor overrun.
    std::vector<char> work(static_cast<size_t>(out_len), 0);
    memcpy(work.data(), data, static_cast<size_t>(len));
    Pkcs7Padding(work.data(), len, 8);
    for (int off = 0; off < out_len; off += 8) {
        DES_ecb_encrypt(reinterpret_cast<const_DES_cblock*>(work.data() + off),
                        reinterpret_cast<DES_cblock*>(out + off), &schedule, DES_ENCRYPT);
    }
    return 0;
}

int ZvEncrypt::DESDecryptByECB(const char* key_text, const char* data, int len, char* out, int& out_len) {
    if (key_text == nullptr || data == nullptr || out == nullptr || len < 1 || len % 8 != 0) {
        return 4;
    }
    DES_key_schedule schedule;
    MakeDesKey(key_text, &schedule);
    // Decrypting into a work buffer leaves out untouched when the padding turns out to be wrong.
    std::vector<char> work(static_cast<size_t>(len), 0);
    for (int off = 0; off < len; off += 8) {
        DES_ecb_encrypt(reinterpret_cast<const_DES_cblock*>(const_cast<char*>(data) + off),
                        reinterpret_cast<DES_cblock*>(work.data() + off), &schedule, DES_DECRYPT);
    }
    int plain = 0;
    int rc = Pkcs7UnPadding(work.data(), len, plain, 8);
    if (rc != 0) {
        return rc;
    }
    memcpy(out, work.data(), static_cast<size_t>(plain));
    // At least one padding byte was removed, so plain is at most len - 1 and this zero byte still
    // falls within len bytes: 16 bytes of input need at most 16 in out.
    out[plain] = '\0';
    out_len = plain;
    return 0;
}

namespace {

// Does the work for both public CBC encryptors. old_version changes two things: it admits empty
// key text, and it pads with Pkcs7PaddingOldVersion. As with DES, out_len must match the padded
// length exactly.
int CbcEncrypt(const char* key_text, const char* data, int len, char* out, int out_len, ZvEncrypt::AESKeyType bits,
               bool old_version) {
    int padded = 0;
    if (key_text == nullptr || (!old_version && key_text[0] == '\0') || data == nullptr || out == nullptr ||
        len < 1 || ZvEncrypt::GetAESEncryptStrLen(len, padded) != 0 || out_len != padded) {
        return 4;
    }
    // Must come before the vector below, since a negative size converted to size_t would become an
    // enormous allocation.
    if (static_cast<int>(bits) <= 0) {
        return 4;
    }
    // The extra byte holds the zero that GenerateAESKey puts after the key.
    std::vector<char> key(static_cast<size_t>(bits) / 8 + 1, 0);
    int rc = ZvEncrypt::GenerateAESKey(key_text, static_cast<int>(strlen(key_text)), key.data(), bits);
    if (rc != 0) {
        return rc;
    }
    const EVP_CIPHER* cipher = CbcCipher(bits);
    if (cipher == nullptr) {
        return 62;
    }
    // Padding is done here because RawAes turns the library's off, and OpenSSL could not produce
    // the old zero-filled form.
    std::vector<char> work(static_cast<size_t>(out_len), 0);
    memcpy(work.data(), data, static_cast<size_t>(len));
    rc = old_version ? ZvEncrypt::Pkcs7PaddingOldVersion(work.data(), len, 16)
                     : ZvEncrypt::Pkcs7Padding(work.data(), len, 16);
    if (rc != 0) {
        return 60;
    }
    if (!RawAes(cipher, true, reinterpret_cast<unsigned char*>(key.data()),
                reinterpret_cast<unsigned char*>(work.data()), out_len, reinterpret_cast<unsigned char*>(out))) {
        return 60;
    }
    return 0;
}

}  // namespace

int ZvEncrypt::AESEncryptByCBC(const char* key_text, const char* data, int len, char* out, int out_len,
                               AESKeyType bits) {
    return CbcEncrypt(key_text, data, len, out, out_len, bits, false);
}

// For text whose length is a multiple of 16 the result ends in a block of zero padding, which
// Pkcs7UnPadding refuses, so reading it back takes Pkcs7UnPaddingOldVersion. Other lengths match
// AESEncryptByCBC.
int ZvEncrypt::AESEncryptByCBCOldVersion(const char* key_text, const char* data, int len, char* out, int out_len,
                                         AESKeyType bits) {
    return CbcEncrypt(key_text, data, len, out, out_len, bits, true);
}

// out receives no closing zero byte, so callers must go by out_len. A failed decryption and bad
// padding both answer 61, and in either case out and out_len stay as they were.
int ZvEncrypt::AESDecryptByCBC(const char* key_text, const char* data, int len, char* out, int& out_len,
                               AESKeyType bits) {
    if (key_text == nullptr || key_text[0] == '\0' || data == nullptr || out == nullptr || len < 1 ||
        len % 16 != 0) {
        return 4;
    }
    if (static_cast<int>(bits) <= 0) {
        return 62;
    }
    std::vector<char> key(static_cast<size_t>(bits) / 8 + 1, 0);
    const EVP_CIPHER* cipher = CbcCipher(bits);
    if (GenerateAESKey(key_text, static_cast<int>(strlen(key_text)), key.data(), bits) != 0 || cipher == nullptr) {
        return 62;
    }
    std::vector<char> work(static_cast<size_t>(len), 0);
    if (!RawAes(cipher, false, reinterpret_cast<unsigned char*>(key.data()),
                reinterpret_cast<const unsigned char*>(data), len, reinterpret_cast<unsigned char*>(work.data()))) {
        return 61;
    }
    int plain = 0;
    if (Pkcs7UnPadding(work.data(), len, plain, 16) != 0) {
        return 61;
    }
    memcpy(out, work.data(), static_cast<size_t>(plain));
    out_len = plain;
    return 0;
}

namespace {

// The set-up both CBC directions share: the AES key of key_text, a fresh context and the cipher
// of bits. 0, or the failure logged under function (context_error names a missing context).
int CbcSetUp(const char* key_text, ZvEncrypt::AESKeyType bits, const char* function, const char* context_error,
             std::vector<char>* key, EVP_CIPHER_CTX** ctx, const EVP_CIPHER** cipher) {
    // Tested before the conversion to size_t below, which would turn a negative size into a huge
    // one.
    if (static_cast<int>(bits) <= 0 || static_cast<int>(bits) % 8 != 0) {
        ZV_LOG_AS(function, ZV_LOG_ERROR, 4, "generate aes key error");
        return 4;
    }
    key->assign(static_cast<size_t>(bits) / 8 + 1, 0);
    int rc = ZvEncrypt::GenerateAESKey(key_text, static_cast<int>(strlen(key_text)), key->data(), bits);
    if (rc != 0) {
        ZV_LOG_AS(function, ZV_LOG_ERROR, rc, "generate aes key error");
        return rc;
    }
    *ctx = EVP_CIPHER_CTX_new();
    if (*ctx == nullptr) {
        ZV_LOG_AS(function, ZV_LOG_ERROR, 6, std::string(context_error) + "%s", ZvLogPiece(OpensslError()));
        return 6;
    }
    *cipher = CbcCipher(bits);
    // Reached for sizes such as 64 that GenerateAESKey accepts. The context is released here, so a
    // caller that gets a non-zero code has nothing to free.
    if (*cipher == nullptr) {
        EVP_CIPHER_CTX_free(*ctx);
        *ctx = nullptr;
        return 4;
    }
    return 0;
}

}  // namespace

// *out_len is the room in out on entry and the ciphertext length on success. The room may exceed
// the padded length but must be a multiple of 8. Padding is left to OpenSSL's PKCS#7 default, so
// for the same non-empty key text the bytes match those of AESEncryptByCBC.
int ZvEncrypt::EVPAESEncryptByCBC(const char* key_text, const char* data, int len, char* out, int* out_len,
                                  AESKeyType bits) {
    int padded = 0;
    if (key_text == nullptr || data == nullptr || out == nullptr || out_len == nullptr || len < 1 ||
        *out_len < 1 || *out_len % 8 != 0 || GetAESEncryptStrLen(len, padded) != 0 || *out_len < padded) {
        return 4;
    }
    std::vector<char> key;
    EVP_CIPHER_CTX* ctx = nullptr;
    const EVP_CIPHER* cipher = nullptr;
    int rc = CbcSetUp(key_text, bits, "EVPAESEncryptByCBC", "malloc evp cipher context, openssl: ", &key, &ctx,
                      &cipher);
    if (rc != 0) {
        return rc;
    }
    unsigned char iv[16] = {0};
    if (EVP_EncryptInit_ex(ctx, cipher, nullptr, reinterpret_cast<unsigned char*>(key.data()), iv) != 1) {
        ZV_LOG_AS("EVPAESEncryptByCBC", ZV_LOG_ERROR, 60, "initialize the encrypt env error, openssl: %s",
                  ZvLogPiece(OpensslError()));
        EVP_CIPHER_CTX_free(ctx);
        return 60;
    }
    int n1 = 0;
    int n2 = 0;
    unsigned char* dst = reinterpret_cast<unsigned char*>(out);
    // Update writes only complete blocks and Final adds the padded last one behind them. For 20
    // bytes n1 is 16 and n2 is 16, giving 32.
    if (EVP_EncryptUpdate(ctx, dst, &n1, reinterpret_cast<const unsigned char*>(data), len) != 1 ||
        EVP_EncryptFinal_ex(ctx, dst + n1, &n2) != 1) {
        // When only Final failed, n1 still counts what Update wrote, and that count is handed back
        // in *out_len.
        ZV_LOG_AS("EVPAESEncryptByCBC", ZV_LOG_ERROR, 60, "update encrypt error, openssl: %s",
                  ZvLogPiece(OpensslError()));
        *out_len = n1;
        EVP_CIPHER_CTX_free(ctx);
        return 60;
    }
    EVP_CIPHER_CTX_free(ctx);
    *out_len = n1 + n2;
    return 0;
}

// out has to hold the plain text and one zero byte. On success *out_len becomes the text length
// without that zero byte.
int ZvEncrypt::EVPAESDecryptByCBC(const char* key_text, const char* data, int len, char* out, int* out_len,
                                  AESKeyType bits) {
    if (key_text == nullptr || data == nullptr || out == nullptr || out_len == nullptr || *out_len < 1 || len < 1 ||
        len % 8 != 0) {
        return 4;
    }
    std::vector<char> key;
    // EVP_DecryptUpdate may need up to one cipher block beyond the input length, hence the extra
    // 16 bytes.
    std::vector<unsigned char> plain(static_cast<size_t>(len) + 1 + 16, 0);
    EVP_CIPHER_CTX* ctx = nullptr;
    const EVP_CIPHER* cipher = nullptr;
    int rc = CbcSetUp(key_text, bits, "EVPAESDecryptByCBC", "malloc evp cipher context error, openssl: ", &key, &ctx,
                      &cipher);
    if (rc != 0) {
        return rc;
    }
    unsigned char iv[16] = {0};
    if (EVP_DecryptInit_ex(ctx, cipher, nullptr, reinterpret_cast<unsigned char*>(key.data()), iv) != 1) {
        ZV_LOG_AS("EVPAESDecryptByCBC", ZV_LOG_ERROR, 61, "initialize the decrypt env error, openssl: %s",
                  ZvLogPiece(OpensslError()));
        EVP_CIPHER_CTX_free(ctx);
        return 61;
    }
    int n1 = 0;
    int n2 = 0;
    // The last block is held back because it may carry padding. For 32 input bytes n1 is 16, and
    // Final then adds 0 to 15 more.
    if (EVP_DecryptUpdate(ctx, plain.data(), &n1, reinterpret_cast<const unsigned char*>(data), len) != 1) {
        ZV_LOG_AS("EVPAESDecryptByCBC", ZV_LOG_ERROR, 61, "EVP update decrypt error, openssl: %s",
                  ZvLogPiece(OpensslError()));
        EVP_CIPHER_CTX_free(ctx);
        return 61;
    }
    // Bad padding shows up here, as does a length that is a multiple of 8 but not of 16: 24 bytes
    // pass the entry check and end with 61.
    if (EVP_DecryptFinal_ex(ctx, plain.data() + n1, &n2) != 1) {
        ZV_LOG_AS("EVPAESDecryptByCBC", ZV_LOG_ERROR, 61, "EVP final decrypt error, openssl: %s",
                  ZvLogPiece(OpensslError()));
        *out_len = n1;
        EVP_CIPHER_CTX_free(ctx);
        return 61;
    }
    EVP_CIPHER_CTX_free(ctx);
    int total = n1 + n2;
    memcpy(out, plain.data(), static_cast<size_t>(total));
    out[total] = '\0';
    *out_len = total;
    return 0;
}

// Shifts the bytes in place and keeps the length, so "abc" becomes "ace". Sums wrap at 256: 0xff
// at index 1 becomes 0x00.
int ZvEncrypt::Transform(std::string* text) {
    if (text == nullptr) {
        return 4;
    }
    for (size_t i = 0; i < text->size(); ++i) {
        (*text)[i] = static_cast<char>(static_cast<unsigned char>((*text)[i]) + i % TRANSFORM_CYCLE);
    }
    return 0;
}

// The shift depends on the position, so the text must be passed whole or cut at a multiple of 7; a
// piece starting elsewhere would be shifted back by the wrong amounts.
int ZvEncrypt::InverseTransform(std::string* text) {
    if (text == nullptr) {
        return 4;
    }
    for (size_t i = 0; i < text->size(); ++i) {
        (*text)[i] = static_cast<char>(static_cast<unsigned char>((*text)[i]) - i % TRANSFORM_CYCLE);
    }
    return 0;
}

namespace {

// Expands key_text into key (32 bytes) for one of the ECB schedules; key_error is the code a
// refused expansion answers (60 for the encryption key, 61 for the decryption key).
int SetEcbKey(const char* key_text, ZvEncrypt::AESKeyType bits, int key_error, unsigned char* key, int* key_bits) {
    if (key_text == nullptr) {
        return 4;
    }
    // Room for the longest key, 32 bytes, and the zero byte after it.
    char expanded[33] = {0};
    // The upper limit is tested first so that GenerateAESKey cannot write beyond expanded; zero
    // and negative sizes are refused by that call itself.
    if (static_cast<int>(bits) > 256 ||
        ZvEncrypt::GenerateAESKey(key_text, static_cast<int>(strlen(key_text)), expanded, bits) != 0) {
        return key_error;
    }
    if (EcbCipher(bits) == nullptr) {
        return 62;
    }
    // All 32 bytes are copied even for a shorter key, so nothing of a longer earlier key remains.
    // Key and size change only at this point, so a refused call leaves the previous key in use.
    memcpy(key, expanded, 32);
    *key_bits = static_cast<int>(bits);
    // Clears the stack copy with a call that the compiler may not drop, as it could a plain
    // memset.
    OPENSSL_cleanse(expanded, sizeof(expanded));
    return 0;
}

}  // namespace

// Encryption and decryption keys are kept apart, so one object can hold both. Setting this one
// does not prepare AESDecryptBlockByEBC.
int ZvEncrypt::AESEncryptSetKey(const char* key_text, AESKeyType bits) {
    return SetEcbKey(key_text, bits, 60, encrypt_key_, &encrypt_bits_);
}

int ZvEncrypt::AESDecryptSetKey(const char* key_text, AESKeyType bits) {
    return SetEcbKey(key_text, bits, 61, decrypt_key_, &decrypt_bits_);
}

// Reads and writes exactly 16 bytes and adds no padding, so it suits every block but the last,
// which AESEncryptLastBlockByEBC handles.
int ZvEncrypt::AESEncryptBlockByEBC(const char* in, char* out) {
    if (in == nullptr || out == nullptr) {
        return 4;
    }
    const EVP_CIPHER* cipher = EcbCipher(encrypt_bits_);
    if (cipher == nullptr || !RawAes(cipher, true, encrypt_key_, reinterpret_cast<const unsigned char*>(in), 16,
                                     reinterpret_cast<unsigned char*>(out))) {
        return 60;
    }
    return 0;
}

int ZvEncrypt::AESDecryptBlockByEBC(const char* in, char* out) {
    if (in == nullptr || out == nullptr) {
        return 4;
    }
    const EVP_CIPHER* cipher = EcbCipher(decrypt_bits_);
    if (cipher == nullptr || !RawAes(cipher, false, decrypt_key_, reinterpret_cast<const unsigned char*>(in), 16,
                                     reinterpret_cast<unsigned char*>(out))) {
        return 61;
    }
    return 0;
}

int ZvEncrypt::AESEncryptLastBlockByEBC(const char* in, int len, char* out, int& out_len) {
    if (in == nullptr || out == nullptr || len < 1 || len > 16) {
        return 4;
    }
    // A full last block needs a second one made only of padding, so out must have room for 32
    // bytes. Length 5 gives 16 bytes with eleven of value 11 before encryption; length 16 gives
    // 32.
    int total = len == 16 ? 32 : 16;
    char work[33] = {0};
    memcpy(work, in, static_cast<size_t>(len));
    Pkcs7Padding(work, len, 16);
    for (int off = 0; off < total; off += 16) {
        int rc = AESEncryptBlockByEBC(work + off, out + off);
        if (rc != 0) {
            return rc;
        }
    }
    out_len = total;
    return 0;
}

// Takes exactly one block and unpads it. out gets no closing zero byte, and padding errors keep
// the codes of Pkcs7UnPadding, 1 or 60, where AESDecryptByCBC answers 61.
int ZvEncrypt::AESDecryptLastBlockByEBC(const char* in, int len, char* out, int& out_len) {
    if (in == nullptr || out == nullptr || len != 16) {
        return 4;
    }
    char work[17] = {0};
    int rc = AESDecryptBlockByEBC(in, work);
    if (rc != 0) {
        return rc;
    }
    // Ends between 0 and 15. Zero is a valid result: it is what the padding-only block after a
    // full last block gives.
    int plain = 0;
    rc = Pkcs7UnPadding(work, 16, plain, 16);
    if (rc != 0) {
        return rc;
    }
    memcpy(out, work, static_cast<size_t>(plain));
    out_len = plain;
    return 0;
}

namespace {

// Owns both streams, so each early return in the file calls closes whatever was opened. The result
// of fclose is dropped here, which is why those calls flush the target themselves after the last
// block.
struct StreamPair {
    FILE* source = nullptr;
    FILE* target = nullptr;
    ~StreamPair() {
        if (source != nullptr) {
            fclose(source);
        }
        if (target != nullptr) {
            fclose(target);
        }
    }
};

// Opens both files and measures the source; 0, 4 or 1.
int OpenPair(const std::string& source, const std::string& target, StreamPair* pair, long long* size) {
    if (source.empty() || target.empty()) {
        return 4;
    }
    // The source is opened first, so a missing source neither creates nor empties the target.
    pair->source = OpenStream(source, false);
    if (pair->source == nullptr) {
        return 1;
    }
    // From here on the target's old content is gone, even if a later step fails. The two names
    // must mean different files, as this would empty the source before it is read.
    pair->target = OpenStream(target, true);
    if (pair->target == nullptr) {
        return 1;
    }
    // The size is taken by seeking to the end, so the source must be seekable, and the position
    // has to return to the start before the blocks are read.
    if (fseeko(pair->source, 0, SEEK_END) != 0) {
        return 1;
    }
    *size = ftello(pair->source);
    if (*size < 0 || fseeko(pair->source, 0, SEEK_SET) != 0) {
        return 1;
    }
    return 0;
}

// Passes every 16-byte block but the last through `block`, then reads what is left (none, or 1
// to 16 bytes) into `in` and sets *rest to its length; io_error answers a short read or write.
int StreamLeadingBlocks(const StreamPair& pair, long long size, int io_error, ZvEncrypt* encrypt,
                        int (ZvEncrypt::*block)(const char*, char*), char* in, char* out, int* rest) {
    long long pos = 0;
    // Strictly greater than 16, so that a full last block is left for the caller to pad or unpad.
    // A size of 48 sends two blocks through and leaves 16; 40 leaves 8; 0 leaves none.
    while (size - pos > 16) {
        if (fread(in, 1, 16, pair.source) != 16) {
            return io_error;
        }
        int rc = (encrypt->*block)(in, out);
        if (rc != 0) {
            return rc;
        }
        if (fwrite(out, 1, 16, pair.target) != 16) {
            return io_error;
        }
        pos += 16;
    }
    *rest = static_cast<int>(size - pos);
    if (*rest != 0 && fread(in, 1, static_cast<size_t>(*rest), pair.source) != static_cast<size_t>(*rest)) {
        return io_error;
    }
    return 0;
}

}  // namespace

int ZvEncrypt::AESEncryptFileByECB(const std::string& source, const std::string& target) {
    StreamPair pair;
    long long size = 0;
    int rc = OpenPair(source, target, &pair, &size);
    if (rc != 0) {
        return rc;
    }
    char in[16];
    // Twice the block size, because padding a full last block yields two blocks.
    char out[32];
    int rest = 0;
    rc = StreamLeadingBlocks(pair, size, 60, this, &ZvEncrypt::AESEncryptBlockByEBC, in, out, &rest);
    // The rest is zero only for an empty source, which therefore gives an empty target and a
    // result of 0.
    if (rc != 0 || rest == 0) {
        return rc;
    }
    int out_len = 0;
    rc = AESEncryptLastBlockByEBC(in, rest, out, out_len);
    if (rc != 0) {
        return rc;
    }
    // Flushing here brings a delayed write error into the return code. A source of 40 bytes gives
    // a target of 48, and one of 48 gives 64.
    if (fwrite(out, 1, static_cast<size_t>(out_len), pair.target) < 1 || fflush(pair.target) != 0) {
        return 1;
    }
    return 0;
}

int ZvEncrypt::AESDecryptFileByECB(const std::string& source, const std::string& target) {
    StreamPair pair;
    long long size = 0;
    int rc = OpenPair(source, target, &pair, &size);
    if (rc != 0) {
        return rc;
    }
    char in[16];
    char out[16];
    int rest = 0;
    rc = StreamLeadingBlocks(pair, size, 61, this, &ZvEncrypt::AESDecryptBlockByEBC, in, out, &rest);
    if (rc != 0 || rest == 0) {
        return rc;
    }
    int out_len = 0;
    // A rest other than 16 is refused with 4, so the source length must be a multiple of 16. The
    // blocks before it are already in the target by then.
    rc = AESDecryptLastBlockByEBC(in, rest, out, out_len);
    if (rc != 0) {
        return rc;
    }
    // A last block holding nothing but padding gives no bytes to write, and that is not an error.
    if (out_len > 0 && fwrite(out, 1, static_cast<size_t>(out_len), pair.target) < 1) {
        return 61;
    }
    if (fflush(pair.target) != 0) {
        return 61;
    }
    return 0;
}

int ZvEncrypt::RSAEncryptByPublicKey(const char* public_key_path, const char* data, int len, char** out,
                                     int& out_len) {
    if (public_key_path == nullptr || data == nullptr || out == nullptr || len < 1) {
        return 4;
    }
    EVP_PKEY* key = ReadPublicKeyFile(public_key_path);
    if (key == nullptr) {
        return 63;
    }
    // Passes ownership of the key along, so it must not be freed here as well. OAEP costs 42 bytes
    // with its default hash, so a 2048-bit key takes at most 214 bytes of data and longer data
    // answers 60. RSADecryptByPrivateKey reads the result.
    return RsaEncryptToNewBuffer(key, RSA_PKCS1_OAEP_PADDING, data, len, out, out_len);
}

int ZvEncrypt::RSAEncryptByPublicKeyAndBase64(const std::string& public_key_path, const std::string& text,
                                              std::string* out) {
    if (public_key_path.empty() || text.empty() || out == nullptr) {
        return 4;
    }
    EVP_PKEY* key = ReadPublicKeyFile(public_key_path.c_str());
    if (key == nullptr) {
        return 63;
    }
    int size = EVP_PKEY_get_size(key);
    std::vector<unsigned char> cipher(static_cast<size_t>(size) + 1, 0);
    // PKCS#1 v1.5 padding takes at least 11 bytes, so a 2048-bit key holds 256 - 11 = 245 bytes of
    // text. Longer text answers 4 instead of failing later with 60.
    if (static_cast<int>(text.size()) > size - 11) {
        EVP_PKEY_free(key);
        return 4;
    }
    size_t written = static_cast<size_t>(size);
    int rc = RsaEncrypt(key, RSA_PKCS1_PADDING, reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                        cipher.data(), &written);
    EVP_PKEY_free(key);
    if (rc != 0) {
        return 60;
    }
    // Encoding into a local string leaves *out unchanged when it fails.
    std::string encoded;
    rc = ZvBase64::Encode(std::string(reinterpret_cast<const char*>(cipher.data()), written), &encoded);
    if (rc != 0) {
        return rc;
    }
    *out = encoded;
    return 0;
}

// Undoes OAEP padding only, so it pairs with RSAEncryptByPublicKey and not with the two calls that
// use PKCS#1 v1.5. On success the caller owns *out and releases it with free.
int ZvEncrypt::RSADecryptByPrivateKey(const char* private_key_path, const char* data, int len, char** out,
                                      int& out_len) {
    if (private_key_path == nullptr || data == nullptr || out == nullptr || len < 1) {
        return 4;
    }
    FILE* file = fopen(private_key_path, "rbe");
    if (file == nullptr) {
        return 64;
    }
    // The callback answers -1, so a key protected by a passphrase fails to load and ends as 64.
    EVP_PKEY* key = PEM_read_PrivateKey(file, nullptr, NoPassphrase, nullptr);
    fclose(file);
    if (key == nullptr || EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) {
        EVP_PKEY_free(key);
        return 64;
    }
    // The plain text is shorter than the key size, so one byte more leaves room for it and a
    // closing zero.
    int size = EVP_PKEY_get_size(key);
    *out = static_cast<char*>(calloc(static_cast<size_t>(size) + 1, 1));
    if (*out == nullptr) {
        EVP_PKEY_free(key);
        return 6;
    }
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    size_t written = static_cast<size_t>(size);
    bool ok = ctx != nullptr && EVP_PKEY_decrypt_init(ctx) == 1 &&
              EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING) == 1 &&
              EVP_PKEY_decrypt(ctx, reinterpret_cast<unsigned char*>(*out), &written,
                               reinterpret_cast<const unsigned char*>(data), static_cast<size_t>(len)) == 1;
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(key);
    if (!ok) {
        free(*out);
        *out = nullptr;
        out_len = -1;
        return 61;
    }
    (*out)[written] = '\0';
    out_len = static_cast<int>(written);
    return 0;
}

int ZvEncrypt::RSAGetPublicKeyToBIO(const char* modulus_hex, const char* exponent_decimal, BIO** out) {
    if (modulus_hex == nullptr || exponent_decimal == nullptr || out == nullptr) {
        return 4;
    }
    BIGNUM* n = nullptr;
    BIGNUM* e = nullptr;
    // The number bases differ: the modulus is hexadecimal, while the exponent is decimal, for
    // example "65537". Both calls allocate their number because the pointers start null, and
    // freeing a null one is harmless.
    if (BN_hex2bn(&n, modulus_hex) == 0 || BN_dec2bn(&e, exponent_decimal) == 0) {
        BN_free(n);
        BN_free(e);
        return 4;
    }
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM* params = nullptr;
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    EVP_PKEY* key = nullptr;
    // The order matters: both numbers are pushed, then turned into a parameter array, then used to
    // build the key. n and e must stay alive until OSSL_PARAM_BLD_to_param has copied them.
    bool built = bld != nullptr && ctx != nullptr && OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n) == 1 &&
                 OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e) == 1 &&
                 (params = OSSL_PARAM_BLD_to_param(bld)) != nullptr && EVP_PKEY_fromdata_init(ctx) == 1 &&
                 EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params) == 1;
    // Each of these frees accepts null, so one sequence serves success and a stop at any step of
    // the chain above.
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    EVP_PKEY_CTX_free(ctx);
    BN_free(n);
    BN_free(e);
    if (!built) {
        EVP_PKEY_free(key);
        return 6;
    }
    *out = BIO_new(BIO_s_mem());
    if (*out == nullptr) {
        EVP_PKEY_free(key);
        return 1;
    }
    // *out stays set whatever the write answers, and the caller releases it with BIO_free.
    int rc = PEM_write_bio_PUBKEY(*out, key) == 1 ? 0 : 1;
    EVP_PKEY_free(key);
    return rc;
}

int ZvEncrypt::RSAEncryptByBIOPublicKey(BIO** key_bio, const char* data, int len, char** out, int& out_len) {
    if (key_bio == nullptr || *key_bio == nullptr || data == nullptr || out == nullptr || len < 1) {
        return 4;
    }
    // Reading drains a memory BIO such as RSAGetPublicKeyToBIO makes, so each encryption needs a
    // freshly filled one.
    EVP_PKEY* key = PEM_read_bio_PUBKEY(*key_bio, nullptr, nullptr, nullptr);
    if (key == nullptr || EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) {
        EVP_PKEY_free(key);
        return 63;
    }
    return RsaEncryptToNewBuffer(key, RSA_PKCS1_PADDING, data, len, out, out_len);
}

namespace {

// The password key text: the passphrase's Base64 decoding, read as a text.
int PasswordKeyText(std::string* key_text) {
    std::string passphrase = ZvEncrypt::GetPasswordPassphrase();
    // Code 2 separates a passphrase that was never set, or set empty, from one that is not valid
    // Base64, which answers 4.
    if (passphrase.empty()) {
        return 2;
    }
    // The decoded bytes go through c_str, so the key text ends at the first zero byte. Encryption
    // and decryption both take it from here and so agree on the key.
    std::string decoded;
    if (ZvBase64::Decode(passphrase, &decoded) != 0) {
        return 4;
    }
    *key_text = std::string(decoded.c_str());
    return 0;
}

}  // namespace

// Decodes to bytes that may include zeros, so the result is assigned with its length and not as a
// C string. out must not be null.
int ZvEncrypt::DecodeBinary(const std::string& text, std::string* out) {
    int n = ZvBase64::GetBase64DecodeLen(text.data(), static_cast<int>(text.size()));
    if (n < 0) {
        return 4;
    }
    std::vector<unsigned char> buf(static_cast<size_t>(n) + 1, 0);
    // Goes in as the room in buf and is read afterwards as the decoded length.
    int out_len = n;
    int rc = ZvBase64::Decode(reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()),
                              buf.data(), out_len);
    if (rc != 0) {
        return rc;
    }
    out->assign(reinterpret_cast<const char*>(buf.data()), static_cast<size_t>(out_len));
    return 0;
}

int ZvEncrypt::ZvEncryptPasswd(const std::string& password, std::string* text) {
    if (password.empty() || text == nullptr) {
        return 4;
    }
    std::string key_text;
    int rc = PasswordKeyText(&key_text);
    if (rc != 0) {
        ZV_LOG_AS("ZvEncryptPasswd", ZV_LOG_ERROR, rc, "password passphrase not configured");
        return rc;
    }
    int n = 0;
    rc = GetAESEncryptStrLen(static_cast<int>(password.size()), n);
    if (rc != 0) {
        ZV_LOG_AS("ZvEncryptPasswd", ZV_LOG_ERROR, rc, "get encrypt buffer len error");
        return 1;
    }
    std::vector<char> cipher(static_cast<size_t>(n) + 1, 0);
    rc = AESEncryptByCBC(key_text.c_str(), password.data(), static_cast<int>(password.size()), cipher.data(), n,
                         AES_256);
    // Wiped before rc is examined, so the key text is cleared on failure too.
    OPENSSL_cleanse(&key_text[0], key_text.size());
    if (rc != 0) {
        ZV_LOG_AS("ZvEncryptPasswd", ZV_LOG_ERROR, rc, "encrypt password error");
        return rc;
    }
    std::string encoded;
    // The length is given explicitly because ciphertext can contain zero bytes, which would end a
    // C string early.
    rc = ZvBase64::Encode(std::string(cipher.data(), static_cast<size_t>(n)), &encoded);
    if (rc != 0) {
        ZV_LOG_AS("ZvEncryptPasswd", ZV_LOG_ERROR, rc, "encode encrypted string erro");
        return rc;
    }
    *text = encoded;
    return 0;
}

int ZvEncrypt::ZvDecryptPasswd(const std::string& text, std::string* password) {
    if (text.empty() || password == nullptr) {
        return 4;
    }
    std::string key_text;
    int rc = PasswordKeyText(&key_text);
    if (rc != 0) {
        ZV_LOG_AS("ZvDecryptPasswd", ZV_LOG_ERROR, rc, "password passphrase not configured");
        return rc;
    }
    std::string decoded;
    rc = ZvEncrypt::DecodeBinary(text, &decoded);
    if (rc != 0) {
        ZV_LOG_AS("ZvDecryptPasswd", ZV_LOG_ERROR, rc, "decode base64 error");
        return rc;
    }
    // AESDecryptByCBC writes no closing zero, so the extra zeroed byte supplies it. The password
    // is then read as a C string up to the first zero byte.
    std::vector<char> plain(decoded.size() + 1, 0);
    int plain_len = 0;
    // The decoded text must be a positive multiple of 16 bytes long, otherwise this answers 4. A
    // different passphrase usually shows up as a padding failure, 61.
    rc = AESDecryptByCBC(key_text.c_str(), decoded.data(), static_cast<int>(decoded.size()), plain.data(),
                         plain_len, AES_256);
    OPENSSL_cleanse(&key_text[0], key_text.size());
    if (rc != 0) {
        ZV_LOG_AS("ZvDecryptPasswd", ZV_LOG_ERROR, rc, "decrypt string error");
        return rc;
    }
    *password = std::string(plain.data());
    // The password has already been copied out, so the working buffer is cleared before its memory
    // is released.
    OPENSSL_cleanse(plain.data(), plain.size());
    return 0;
}
