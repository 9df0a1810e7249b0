#ifndef ZV_ENCRYPT_ZV_ENCRYPT_H
#define ZV_ENCRYPT_ZV_ENCRYPT_H

#include <openssl/aes.h>
#include <openssl/bio.h>

#include <string>

// Legacy cipher forms, kept byte for byte for texts and files made by earlier releases:
// DES-ECB under a string-to-key key, AES-CBC under a zero vector with PKCS#7 padding, AES-ECB
// blocks and headerless files, the password text and RSA helpers. No key or passphrase is
// built in: the password operations use the passphrase set through SetPasswordPassphrase.
class ZvEncrypt {
public:
    enum AESKeyType { AES_128 = 128, AES_192 = 192, AES_256 = 256 };

    static int EncryptGlobalInit();
    static void EncryptGlobalDestroy();

    // The deployment's password passphrase (24 Base64 characters); required by the password
    // and web-data operations, which answer 2 until it is set.
    static void SetPasswordPassphrase(const std::string& passphrase);
    static std::string GetPasswordPassphrase();

    static int GetDESEncryptStrLen(int len, int& out_len);
    static int GetAESEncryptStrLen(int len, int& out_len);

    static int DESEncryptByECB(const char* key_text, const char* data, int len, char* out, int out_len);
    static int DESDecryptByECB(const char* key_text, const char* data, int len, char* out, int& out_len);

    static int AESEncryptByCBC(const char* key_text, const char* data, int len, char* out, int out_len,
                               AESKeyType bits);
    static int AESEncryptByCBCOldVersion(const char* key_text, const char* data, int len, char* out, int out_len,
                                         AESKeyType bits);
    static int AESDecryptByCBC(const char* key_text, const char* data, int len, char* out, int& out_len,
                               AESKeyType bits);
    static int EVPAESEncryptByCBC(const char* key_text, const char* data, int len, char* out, int* out_len,
                                  AESKeyType bits);
    static int EVPAESDecryptByCBC(const char* key_text, const char* data, int len, char* out, int* out_len,
                                  AESKeyType bits);

    static int Pkcs7Padding(char* buf, int len, int block);
    static int Pkcs7PaddingOldVersion(char* buf, int len, int block);
    static int Pkcs7UnPadding(const char* buf, int len, int& out_len, int block);
    static int Pkcs7UnPaddingOldVersion(const char* buf, int len, int& out_len, int block);
    static int GenerateAESKey(const char* key_text, int key_text_len, char* key, AESKeyType bits);

    static int Transform(std::string* text);
    static int InverseTransform(std::string* text);

    static int ZvEncryptPasswd(const std::string& password, std::string* text);
    static int ZvDecryptPasswd(const std::string& text, std::string* password);
    // Base64 to bytes, zero bytes included (the string form of ZvBase64 stops at the first).
    static int DecodeBinary(const std::string& text, std::string* out);

    // AES-ECB with keys held by this object.
    int AESEncryptSetKey(const char* key_text, AESKeyType bits);
    int AESDecryptSetKey(const char* key_text, AESKeyType bits);
    int AESEncryptBlockByEBC(const char* in, char* out);
    int AESDecryptBlockByEBC(const char* in, char* out);
    int AESEncryptLastBlockByEBC(const char* in, int len, char* out, int& out_len);
    int AESDecryptLastBlockByEBC(const char* in, int len, char* out, int& out_len);
    int AESEncryptFileByECB(const std::string& source, const std::string& target);
    int AESDecryptFileByECB(const std::string& source, const std::string& target);

    // RSA: OAEP with key files; PKCS#1 v1.5 for the Base64 and BIO forms. Byte outputs are
    // allocated with malloc (RSA_size + 1, zero-filled) and released by the caller with free.
    static int RSAEncryptByPublicKey(const char* public_key_path, const char* data, int len, char** out,
                                     int& out_len);
    static int RSAEncryptByPublicKeyAndBase64(const std::string& public_key_path, const std::string& text,
                                              std::string* out);
    static int RSADecryptByPrivateKey(const char* private_key_path, const char* data, int len, char** out,
                                      int& out_len);
    static int RSAGetPublicKeyToBIO(const char* modulus_hex, const char* exponent_decimal, BIO** out);
    static int RSAEncryptByBIOPublicKey(BIO** key, const char* data, int len, char** out, int& out_len);

private:
    // The two key schedules, kept as the expanded key bytes and their length.
    unsigned char encrypt_key_[32] = {0};
    int encrypt_bits_ = 0;
    unsigned char decrypt_key_[32] = {0};
    int decrypt_bits_ = 0;
};

#endif
