/*
 * Checks ZvEncrypt's key expansion, padding, AES, DES, RSA and password texts, mostly against the
 * openssl command line. AesKey yields the raw key that the library derives from a text, and
 * OpensslEnc encrypts or decrypts the same data with that raw key, so both sides can be compared
 * byte by byte. The password test sets a passphrase that is shared by later static calls and
 * clears it at the end. The RSA tests work on a fresh key pair made for each test. Exact return
 * codes are checked too, so changing one breaks these tests.
 */
#include <gtest/gtest.h>

#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/des.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "support/zv_test_support.h"
#include "support/zv_test_text.h"
#include "zv_common/zv_base64.h"
#include "zv_common/zv_util.h"
#include "zv_encrypt/zv_encrypt.h"

namespace {

using zvtest::RunArgv;
using zvtest::TempDir;

using zvtest::Hex;

std::string AesKey(const std::string& key_text, ZvEncrypt::AESKeyType bits) {
    // GenerateAESKey writes bits / 8 key bytes and a terminating zero, hence the extra byte.
    // Filling with 'x' first proves that the terminator was really written.
    std::vector<char> key(bits / 8 + 1, 'x');
    EXPECT_EQ(ZvEncrypt::GenerateAESKey(key_text.c_str(), static_cast<int>(key_text.size()), key.data(), bits), 0);
    EXPECT_EQ(key[bits / 8], '\0');
    // The length is given explicitly because a derived key may contain zero bytes.
    return std::string(key.data(), bits / 8);
}

// What `openssl enc` makes of data with a raw key and the zero vector.
std::string OpensslEnc(const std::string& cipher, const std::string& key, const std::string& data, bool decrypt,
                       bool legacy = false) {
    TempDir dir;
    zvtest::WriteFile(dir.File("in"), data);
    // With -K the key is used as it is, so openssl derives nothing and puts no salt header before
    // the ciphertext. Its default block padding stays on.
    std::vector<std::string> argv = {"openssl", "enc", "-" + cipher, "-K", Hex(key), "-in", dir.File("in")};
    // ECB takes no vector. For CBC, 32 hex digits make the 16 zero bytes.
    if (cipher.find("cbc") != std::string::npos) {
        argv.insert(argv.end(), {"-iv", std::string(32, '0')});
    }
    if (decrypt) {
        argv.push_back("-d");
    }
    // OpenSSL 3 keeps single DES in the legacy provider. Once a provider is named the default one
    // is no longer loaded by itself, so both are listed.
    if (legacy) {
        argv.insert(argv.end(), {"-provider", "legacy", "-provider", "default"});
    }
    auto r = RunArgv(argv);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r.out;
}

TEST(ZvEncryptKey, GenerateAESKeyExpandsWithComplements) {
    // Text longer than the key is cut: only the first 32 of 40 characters count.
    EXPECT_EQ(AesKey(std::string(40, 'k'), ZvEncrypt::AES_256), std::string(32, 'k'));
    std::string exact(32, 'e');
    EXPECT_EQ(AesKey(exact, ZvEncrypt::AES_256), exact);
    std::string key = AesKey("abcde", ZvEncrypt::AES_256);
    // Past the end of the text, each byte is the complement of the one a text length earlier.
    // "abcde" is followed by its complement, then by "abcde" again, and so on; bytes 30 and 31
    // start the seventh group, a plain one, which gives "ab".
    for (int k = 0; k + 5 < 32; ++k) {
        EXPECT_EQ(static_cast<unsigned char>(key[k + 5]), static_cast<unsigned char>(~key[k])) << k;
    }
    EXPECT_EQ(key.substr(30), "ab");
    EXPECT_EQ(AesKey("", ZvEncrypt::AES_256), std::string(32, '\xff'));
    char out[40];
    // 100 is not a supported key size, and a null text is refused as well, although an empty text
    // is accepted above.
    EXPECT_EQ(ZvEncrypt::GenerateAESKey("x", 1, out, static_cast<ZvEncrypt::AESKeyType>(100)), 4);
    EXPECT_EQ(ZvEncrypt::GenerateAESKey(nullptr, 0, out, ZvEncrypt::AES_128), 4);
}

TEST(ZvEncryptLengths, PaddedLengths) {
    int out = 0;
    struct Case { int len; int aes_rc; int aes; int des_rc; int des; };
    // A length that already fills its blocks gets one more: 16 becomes 32 for AES and 24 for DES,
    // while 15 becomes 16 for both.
    const Case cases[] = {{1, 0, 16, 0, 8},   {7, 0, 16, 0, 8},  {8, 0, 16, 0, 16}, {15, 0, 16, 0, 16},
                          {16, 0, 32, 0, 24}, {0, 4, -1, 4, -1}, {-1, 4, -1, 0, 8}, {-8, 4, -1, 0, 0}};
    for (const auto& c : cases) {
        // Preset to -1 so that a refused length can be seen to leave the output alone.
        out = -1;
        EXPECT_EQ(ZvEncrypt::GetAESEncryptStrLen(c.len, out), c.aes_rc) << c.len;
        EXPECT_EQ(out, c.aes) << c.len;
        out = -1;
        EXPECT_EQ(ZvEncrypt::GetDESEncryptStrLen(c.len, out), c.des_rc) << c.len;
        EXPECT_EQ(out, c.des) << c.len;
    }
}

TEST(ZvEncryptPadding, BothVariants) {
    char buf[40];
    memset(buf, 'a', sizeof(buf));
    // Data that fills its block gets a whole block of padding, so 16 more bytes are written behind
    // the 16 given; the buffer must have that room.
    ASSERT_EQ(ZvEncrypt::Pkcs7Padding(buf, 16, 16), 0);
    EXPECT_EQ(std::string(buf + 16, 16), std::string(16, '\x10'));
    // The two variants differ only for this whole-block case, where the old one writes zeros in
    // place of the block size. For a partial block it writes the count as usual: 5 bytes in a
    // block of 8 get three 0x03.
    ASSERT_EQ(ZvEncrypt::Pkcs7PaddingOldVersion(buf, 16, 16), 0);
    EXPECT_EQ(std::string(buf + 16, 16), std::string(16, '\0'));
    ASSERT_EQ(ZvEncrypt::Pkcs7PaddingOldVersion(buf, 5, 8), 0);
    EXPECT_EQ(std::string(buf + 5, 3), "\x03\x03\x03");
    EXPECT_EQ(ZvEncrypt::Pkcs7Padding(buf, 0, 16), 4);
    EXPECT_EQ(ZvEncrypt::Pkcs7Padding(buf, 3, 12), 4);

    struct Case { std::string tail; int block; int rc; int rc_old; int out; };
    // Code 1 means that the last byte is no possible count, 60 that the bytes before it do not
    // agree with it. In the second row the count is 3 but a 0x02 precedes it, so 60. A final zero
    // is out of range for the current form, but announces a whole block of zeros to the old one.
    // Sixteen 0x10 bytes are pure padding for the current form, leaving length 0, and are refused
    // by the old one.
    const Case cases[] = {
        {std::string("xxxxx\x03\x03\x03", 8), 8, 0, 0, 5},
        {std::string("xxxxx\x02\x03", 7), 8, 60, 60, -1},
        {std::string("xxxxxxx\x00", 8), 8, 1, 60, -1},
        {std::string("xxxxxxx\x09", 8), 8, 1, 1, -1},
        {std::string(15, 'x') + "\x11", 16, 1, 1, -1},
        {std::string(15, 'x') + "\x80", 16, 1, 1, -1},
        {std::string(16, '\x10'), 16, 0, 1, 0},
        {std::string(4, 'x') + std::string(16, '\0'), 16, 1, 0, 4},
    };
    for (const auto& c : cases) {
        int out = -1;
        EXPECT_EQ(ZvEncrypt::Pkcs7UnPadding(c.tail.data(), static_cast<int>(c.tail.size()), out, c.block), c.rc)
            << Hex(c.tail);
        // The length is compared only after success; the -1 entries are placeholders.
        if (c.rc == 0) {
            EXPECT_EQ(out, c.out);
        }
        out = -1;
        EXPECT_EQ(ZvEncrypt::Pkcs7UnPaddingOldVersion(c.tail.data(), static_cast<int>(c.tail.size()), out, c.block),
                  c.rc_old)
            << Hex(c.tail);
        if (c.rc_old == 0) {
            EXPECT_EQ(out, c.out);
        }
    }
}

TEST(ZvEncryptAes, CbcFormsMatchOpensslBothWays) {
    const std::string key_text = "some key text";
    for (auto bits : {ZvEncrypt::AES_128, ZvEncrypt::AES_192, ZvEncrypt::AES_256}) {
        // The enum values are the key sizes in bits, so they fit straight into openssl's cipher
        // names.
        std::string cipher_name = "aes-" + std::to_string(static_cast<int>(bits)) + "-cbc";
        std::string key = AesKey(key_text, bits);
        // Lengths on both sides of the block edge: 15 pads to 16, while 16 and 17 both pad to 32.
        for (int len : {1, 15, 16, 17, 100}) {
            std::string data;
            for (int i = 0; i < len; ++i) {
                // The pattern varies every byte and runs through high values. At i = 83 it gives
                // 3072, a multiple of 256, so the 100-byte sample also holds a zero byte.
                data += static_cast<char>(i * 37 + 1);
            }
            int padded = 0;
            ASSERT_EQ(ZvEncrypt::GetAESEncryptStrLen(len, padded), 0);
            std::vector<char> low(padded);
            ASSERT_EQ(ZvEncrypt::AESEncryptByCBC(key_text.c_str(), data.data(), len, low.data(), padded, bits), 0);
            std::string expected = OpensslEnc(cipher_name, key, data, false);
            EXPECT_EQ(std::string(low.data(), padded), expected) << bits << " " << len;

            std::vector<char> evp(padded + 16);
            // The buffer size goes in and the ciphertext length comes back in the same variable.
            // The size is already a multiple of 16, so the mask does not change it.
            int evp_len = static_cast<int>(evp.size()) & ~7;
            ASSERT_EQ(ZvEncrypt::EVPAESEncryptByCBC(key_text.c_str(), data.data(), len, evp.data(), &evp_len, bits),
                      0);
            EXPECT_EQ(std::string(evp.data(), evp_len), expected);

            std::vector<char> plain(padded);
            int plain_len = 0;
            // Decryption starts from openssl's ciphertext, so a mistake made alike in the
            // library's encryption and decryption could not cancel out.
            ASSERT_EQ(ZvEncrypt::AESDecryptByCBC(key_text.c_str(), expected.data(), padded, plain.data(), plain_len,
                                                 bits),
                      0);
            EXPECT_EQ(std::string(plain.data(), plain_len), data);
            std::vector<char> plain2(padded);
            int plain2_len = 1;
            ASSERT_EQ(ZvEncrypt::EVPAESDecryptByCBC(key_text.c_str(), expected.data(), padded, plain2.data(),
                                                    &plain2_len, bits),
                      0);
            EXPECT_EQ(std::string(plain2.data(), plain2_len), data);
            // The library's ciphertext was found equal to expected above, so this also shows that
            // openssl can read what the library writes.
            EXPECT_EQ(OpensslEnc(cipher_name, key, expected, true), data);
        }
    }
}

TEST(ZvEncryptAes, BadArgumentsAndWrongKeys) {
    char out[64];
    int out_len = 0;
    // The output length must be exactly the padded length: "abc" needs 16, so a roomier 32 is
    // refused.
    EXPECT_EQ(ZvEncrypt::AESEncryptByCBC("k", "abc", 3, out, 32, ZvEncrypt::AES_256), 4);
    EXPECT_EQ(ZvEncrypt::AESEncryptByCBC("", "abc", 3, out, 16, ZvEncrypt::AES_256), 4);
    // An unsupported key size gives 62 here, but 4 from the EVP form below.
    EXPECT_EQ(ZvEncrypt::AESEncryptByCBC("k", "abc", 3, out, 16, static_cast<ZvEncrypt::AESKeyType>(64)), 62);
    // 24 bytes are not whole AES blocks. This form calls that a bad argument, while the EVP form
    // reports the failed decryption, 61.
    EXPECT_EQ(ZvEncrypt::AESDecryptByCBC("k", out, 24, out, out_len, ZvEncrypt::AES_256), 4);
    int evp_len = 32;
    EXPECT_EQ(ZvEncrypt::EVPAESEncryptByCBC("k", "abc", 3, out, &evp_len, static_cast<ZvEncrypt::AESKeyType>(64)),
              4);
    evp_len = 32;
    char cipher[24] = {0};
    EXPECT_EQ(ZvEncrypt::EVPAESDecryptByCBC("k", cipher, 24, out, &evp_len, ZvEncrypt::AES_256), 61);

    // A wrong key shows only through the padding; over many keys almost all answer 61.
    char enc[32];
    ASSERT_EQ(ZvEncrypt::AESEncryptByCBC("right", "secret data", 11, enc, 16, ZvEncrypt::AES_256), 0);
    int refused = 0;
    for (int i = 0; i < 20; ++i) {
        std::string wrong = "wrong" + std::to_string(i);
        if (ZvEncrypt::AESDecryptByCBC(wrong.c_str(), enc, 16, out, out_len, ZvEncrypt::AES_256) == 61) {
            ++refused;
        }
    }
    // Wrongly decrypted data ends in valid padding about once in 256 tries, mostly by a last byte
    // of 0x01, so close to 20 refusals are expected and 15 leaves a wide margin. Code calling the
    // decryption must not take a success as proof of the right key.
    EXPECT_GE(refused, 15);

    // The old padding of a whole block ends in zeros that the current form refuses.
    char old[32];
    ASSERT_EQ(ZvEncrypt::AESEncryptByCBCOldVersion("k", "0123456789abcdef", 16, old, 32, ZvEncrypt::AES_256), 0);
    EXPECT_EQ(ZvEncrypt::AESDecryptByCBC("k", old, 32, out, out_len, ZvEncrypt::AES_256), 61);
    char cur[16];
    // Ten bytes leave a gap of six, which both paddings fill with 0x06, so old and current
    // ciphertexts are the same.
    ASSERT_EQ(ZvEncrypt::AESEncryptByCBCOldVersion("k", "0123456789", 10, old, 16, ZvEncrypt::AES_256), 0);
    ASSERT_EQ(ZvEncrypt::AESEncryptByCBC("k", "0123456789", 10, cur, 16, ZvEncrypt::AES_256), 0);
    EXPECT_EQ(std::string(old, 16), std::string(cur, 16));
}

TEST(ZvEncryptDes, EcbMatchesOpensslUnderTheStringKey) {
    const char* key_text = "des key text";
    DES_cblock raw;
    // OpenSSL's own routine turns the text into the eight key bytes; the command line needs them
    // raw, and the library must arrive at the same key for the ciphertexts to match.
    DES_string_to_key(key_text, &raw);
    std::string key(reinterpret_cast<char*>(raw), 8);
    for (int len : {3, 8, 20}) {
        std::string data(static_cast<size_t>(len), 'd');
        int padded = 0;
        ASSERT_EQ(ZvEncrypt::GetDESEncryptStrLen(len, padded), 0);
        std::vector<char> out(padded);
        ASSERT_EQ(ZvEncrypt::DESEncryptByECB(key_text, data.data(), len, out.data(), padded), 0);
        std::string cipher(out.data(), padded);
        EXPECT_EQ(cipher, OpensslEnc("des-ecb", key, data, false, true));
        std::vector<char> plain(padded);
        int plain_len = 0;
        ASSERT_EQ(ZvEncrypt::DESDecryptByECB(key_text, cipher.data(), padded, plain.data(), plain_len), 0);
        EXPECT_EQ(plain_len, len);
        EXPECT_EQ(std::string(plain.data(), len), data);
        // The plaintext is followed by a zero. There is room for it because the padded length is
        // always larger than the data: 8 bytes of data use a 16-byte buffer.
        EXPECT_EQ(plain[len], '\0');
    }
    char out[16];
    int out_len = 0;
    // 12 bytes are not whole DES blocks, and on the next line "abc" needs exactly 8 bytes of
    // output, not 16.
    EXPECT_EQ(ZvEncrypt::DESDecryptByECB(key_text, out, 12, out, out_len), 4);
    EXPECT_EQ(ZvEncrypt::DESEncryptByECB(key_text, "abc", 3, out, 16), 4);
}

TEST(ZvEncryptEcb, BlocksAndFilesMatchOpenssl) {
    ZvEncrypt enc;
    // The object keeps the keys for the two directions separately, and later calls take no key, so
    // each must be set before its direction is used.
    ASSERT_EQ(enc.AESEncryptSetKey("file key", ZvEncrypt::AES_256), 0);
    ASSERT_EQ(enc.AESDecryptSetKey("file key", ZvEncrypt::AES_256), 0);
    std::string key = AesKey("file key", ZvEncrypt::AES_256);

    char out[32];
    int out_len = 0;
    // A full last block produces two: the data and a block of nothing but padding.
    ASSERT_EQ(enc.AESEncryptLastBlockByEBC("0123456789abcdef", 16, out, out_len), 0);
    EXPECT_EQ(out_len, 32);
    char plain[16];
    // ECB does not chain blocks, so the second one can be decrypted alone. It holds only padding,
    // hence no bytes are left.
    ASSERT_EQ(enc.AESDecryptLastBlockByEBC(out + 16, 16, plain, out_len), 0);
    EXPECT_EQ(out_len, 0);
    // The last block must have 1 to 16 bytes; 17 and 0 are refused.
    EXPECT_EQ(enc.AESEncryptLastBlockByEBC("x", 17, out, out_len), 4);
    EXPECT_EQ(enc.AESEncryptLastBlockByEBC("x", 0, out, out_len), 4);

    TempDir dir;
    // The sizes cover an empty file, partial blocks and whole blocks. Size 20 gives 16 * (20 / 16
    // + 1) = 32 bytes, and size 32 gives 48.
    for (int size : {0, 5, 16, 20, 32}) {
        std::string data;
        for (int i = 0; i < size; ++i) {
            data += static_cast<char>(i);
        }
        std::string src = dir.File("src" + std::to_string(size));
        std::string encrypted = src + ".enc";
        std::string back = src + ".back";
        zvtest::WriteFile(src, data);
        ASSERT_EQ(enc.AESEncryptFileByECB(src, encrypted), 0) << size;
        std::string cipher = zvtest::ReadFile(encrypted);
        EXPECT_EQ(cipher.size(), size == 0 ? 0u : static_cast<size_t>(16 * (size / 16 + 1)));
        // An empty file stays empty here, whereas openssl would write a block of padding, so that
        // size is left out of the comparison.
        if (size > 0) {
            EXPECT_EQ(cipher, OpensslEnc("aes-256-ecb", key, data, false));
        }
        ASSERT_EQ(enc.AESDecryptFileByECB(encrypted, back), 0) << size;
        EXPECT_EQ(zvtest::ReadFile(back), data);
    }
    zvtest::WriteFile(dir.File("twenty"), std::string(20, 'z'));
    // The first 16 bytes are decrypted and written before the odd 4 are refused, so a failed call
    // can leave a partial output file behind. Callers must check the return code, not whether the
    // file exists.
    EXPECT_EQ(enc.AESDecryptFileByECB(dir.File("twenty"), dir.File("twenty.out")), 4);
    EXPECT_EQ(zvtest::ReadFile(dir.File("twenty.out")).size(), 16u);
    // A source that cannot be opened is noticed before the output is created.
    EXPECT_EQ(enc.AESEncryptFileByECB(dir.File("missing"), dir.File("never")), 1);
    EXPECT_NE(access(dir.File("never").c_str(), F_OK), 0);
    EXPECT_EQ(enc.AESEncryptFileByECB("", dir.File("x")), 4);
}

TEST(ZvEncryptTransform, RoundTrips) {
    // Length 11 takes in the ten bytes written out and the literal's ending zero, so the text has
    // a zero at both ends.
    std::string text("\x00\xff\x01 text \xfe", 11);
    std::string copy = text;
    ASSERT_EQ(ZvEncrypt::Transform(&copy), 0);
    EXPECT_NE(copy, text);
    ASSERT_EQ(ZvEncrypt::InverseTransform(&copy), 0);
    EXPECT_EQ(copy, text);
    EXPECT_EQ(ZvEncrypt::Transform(nullptr), 4);
}

std::string MakePassphrase() {
    // Zero bytes are dropped from 64 random ones, which leaves plenty for the 18 needed. Eighteen
    // bytes are six groups of three, so the Base64 text has no '=' at its end, and printing
    // without a newline keeps the passphrase at exactly 24 characters.
    auto r = RunArgv({"python3", "-c",
                      "import base64,os\nb=bytes(c for c in os.urandom(64) if c)[:18]\n"
                      "print(base64.b64encode(b).decode(),end='')"});
    EXPECT_EQ(r.out.size(), 24u);
    return r.out;
}

TEST(ZvEncryptPassword, TextsUnderTheConfiguredPassphrase) {
    std::string text;
    ZvEncrypt::SetPasswordPassphrase("");
    EXPECT_EQ(ZvEncrypt::ZvEncryptPasswd("pw", &text), 2) << "no built-in passphrase";

    // 24 Base64 characters whose decoding is 18 bytes, made at test time. The decoding is read as
    // a text, so a deployment's passphrase holds no zero byte.
    std::string passphrase = MakePassphrase();
    ZvEncrypt::SetPasswordPassphrase(passphrase);
    // A passphrase must be in place first; without one the call above answered 2, so the 4 here is
    // about the empty password.
    EXPECT_EQ(ZvEncrypt::ZvEncryptPasswd("", &text), 4);
    // Ciphertexts holding zero bytes must come back too: try many passwords.
    for (int i = 0; i < 300; ++i) {
        std::string pw = "password-" + std::to_string(i);
        ASSERT_EQ(ZvEncrypt::ZvEncryptPasswd(pw, &text), 0);
        std::string back;
        ASSERT_EQ(ZvEncrypt::ZvDecryptPasswd(text, &back), 0) << pw;
        ASSERT_EQ(back, pw);
    }
    struct Case { std::string password; size_t text_len; };
    // The text is Base64 of the padded ciphertext: 5 bytes pad to 16 and give 24 characters, 16
    // pad to 32 and give 44, 40 pad to 48 and give 64.
    for (const auto& c : {Case{"short", 24}, Case{std::string(16, 'p'), 44}, Case{std::string(40, 'q'), 64}}) {
        ASSERT_EQ(ZvEncrypt::ZvEncryptPasswd(c.password, &text), 0);
        EXPECT_EQ(text.size(), c.text_len);
        std::string back;
        ASSERT_EQ(ZvEncrypt::ZvDecryptPasswd(text, &back), 0);
        EXPECT_EQ(back, c.password);
    }
    // The same bytes by hand: AES-256-CBC, zero vector, key from the decoded passphrase.
    std::string decoded;
    ASSERT_EQ(ZvBase64::Decode(passphrase, &decoded), 0);
    // Going through c_str() ends the key text at the first zero byte, as the library does. AesKey
    // then stretches the 18 bytes to 32.
    std::string expected_cipher = OpensslEnc("aes-256-cbc", AesKey(std::string(decoded.c_str()), ZvEncrypt::AES_256),
                                             "hunter22", false);
    ASSERT_EQ(ZvEncrypt::ZvEncryptPasswd("hunter22", &text), 0);
    std::string expected_text;
    ZvBase64::Encode(expected_cipher, &expected_text);
    EXPECT_EQ(text, expected_text);

    // A web-data text is keyed by the passphrase's characters, not by its decoding.
    std::string web_cipher = OpensslEnc("aes-256-cbc", AesKey(passphrase, ZvEncrypt::AES_256), "web data", false);
    std::string web_text;
    ZvBase64::Encode(web_cipher, &web_text);
    std::string plain;
    ASSERT_EQ(ZvUtil::DecryptDataFromWeb(web_text, &plain), 0);
    EXPECT_EQ(plain, "web data");
    // An empty text is a success, and it clears the "web data" left in the output by the call
    // before.
    ASSERT_EQ(ZvUtil::DecryptDataFromWeb("", &plain), 0);
    EXPECT_EQ(plain, "");

    ZvEncrypt::SetPasswordPassphrase(MakePassphrase());
    std::string back;
    int rc = ZvEncrypt::ZvDecryptPasswd(expected_text, &back);
    // Another passphrase usually fails on the padding with 61, but may by chance meet valid
    // padding and return garbage, so both outcomes are accepted as long as the password does not
    // come back.
    EXPECT_TRUE(rc == 61 || back != "hunter22");
    // The passphrase outlives the test, so it is cleared to keep later tests from inheriting it.
    ZvEncrypt::SetPasswordPassphrase("");
}

class ZvEncryptRsa : public ::testing::Test {
protected:
    // Both key files are made anew before each test. The assertions are fatal, so if openssl
    // cannot make the keys, gtest does not run the test body.
    void SetUp() override {
        priv_ = dir_.File("priv.pem");
        pub_ = dir_.File("pub.pem");
        ASSERT_EQ(RunArgv({"openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out",
                           priv_})
                      .exit_code,
                  0);
        ASSERT_EQ(RunArgv({"openssl", "pkey", "-in", priv_, "-pubout", "-out", pub_}).exit_code, 0);
    }
    // Runs one openssl key operation. Each call overwrites the same input file, so the result must
    // be used as returned and calls must not overlap.
    std::string Pkeyutl(const std::vector<std::string>& args, const std::string& input) {
        zvtest::WriteFile(dir_.File("pk.in"), input);
        std::vector<std::string> argv = {"openssl", "pkeyutl", "-in", dir_.File("pk.in")};
        argv.insert(argv.end(), args.begin(), args.end());
        auto r = RunArgv(argv);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        return r.out;
    }
    TempDir dir_;
    std::string priv_, pub_;
};

TEST_F(ZvEncryptRsa, OaepWithKeyFiles) {
    // 214 is the most that OAEP with SHA-1 can carry under a 2048-bit key: 256 - 2 * 20 - 2. One
    // byte more is refused further down.
    std::string data(214, 'r');
    char* out = nullptr;
    int out_len = 0;
    ASSERT_EQ(ZvEncrypt::RSAEncryptByPublicKey(pub_.c_str(), data.data(), 214, &out, out_len), 0);
    ASSERT_EQ(out_len, 256);
    std::string cipher(out, 256);
    // The call allocates the output, and the caller releases it with free.
    free(out);
    // OAEP mixes in random bytes, so two ciphertexts of the same data differ. The check therefore
    // decrypts with openssl instead of comparing ciphertexts.
    EXPECT_EQ(Pkeyutl({"-decrypt", "-inkey", priv_, "-pkeyopt", "rsa_padding_mode:oaep"}, cipher), data);

    std::string theirs = Pkeyutl({"-encrypt", "-pubin", "-inkey", pub_, "-pkeyopt", "rsa_padding_mode:oaep"}, "hi!");
    ASSERT_EQ(ZvEncrypt::RSADecryptByPrivateKey(priv_.c_str(), theirs.data(), static_cast<int>(theirs.size()), &out,
                                                out_len),
              0);
    EXPECT_EQ(out_len, 3);
    // A zero follows the three plaintext bytes and is not counted in the length.
    EXPECT_EQ(std::string(out, 4), std::string("hi!\0", 4));
    free(out);

    std::string too_long(215, 'r');
    // The marker is never dereferenced; it shows that a failed call sets the output to null
    // instead of leaving an old pointer.
    out = reinterpret_cast<char*>(1);
    EXPECT_EQ(ZvEncrypt::RSAEncryptByPublicKey(pub_.c_str(), too_long.data(), 215, &out, out_len), 60);
    EXPECT_EQ(out, nullptr);

    // Wrong kinds of key file.
    EXPECT_EQ(ZvEncrypt::RSAEncryptByPublicKey(priv_.c_str(), "x", 1, &out, out_len), 63);
    zvtest::WriteFile(dir_.File("junk.pem"), "not pem");
    EXPECT_EQ(ZvEncrypt::RSAEncryptByPublicKey(dir_.File("junk.pem").c_str(), "x", 1, &out, out_len), 63);
    EXPECT_EQ(ZvEncrypt::RSADecryptByPrivateKey(dir_.File("missing").c_str(), "x", 1, &out, out_len), 64);
    // A protected key does not load and never prompts for its pass phrase.
    ASSERT_EQ(RunArgv({"openssl", "pkey", "-in", priv_, "-aes256", "-passout", "pass:secret", "-out",
                       dir_.File("locked.pem")})
                  .exit_code,
              0);
    EXPECT_EQ(ZvEncrypt::RSADecryptByPrivateKey(dir_.File("locked.pem").c_str(), theirs.data(),
                                                static_cast<int>(theirs.size()), &out, out_len),
              64);
}

TEST_F(ZvEncryptRsa, Pkcs1Base64AndBioForms) {
    std::string text;
    // PKCS#1 v1.5 padding takes at least 11 bytes, so 256 - 11 = 245 is the longest input. The 256
    // cipher bytes make 86 Base64 groups, 344 characters.
    ASSERT_EQ(ZvEncrypt::RSAEncryptByPublicKeyAndBase64(pub_, std::string(245, 't'), &text), 0);
    EXPECT_EQ(text.size(), 344u);
    std::string cipher;
    ASSERT_EQ(ZvEncrypt::DecodeBinary(text, &cipher), 0);
    EXPECT_EQ(cipher, RunArgv({"base64", "-d"}, text).out);
    EXPECT_EQ(Pkeyutl({"-decrypt", "-inkey", priv_, "-pkeyopt", "rsa_padding_mode:pkcs1"}, cipher),
              std::string(245, 't'));
    // One byte too many counts as a bad argument here, 4, where the OAEP form answers 60.
    EXPECT_EQ(ZvEncrypt::RSAEncryptByPublicKeyAndBase64(pub_, std::string(246, 't'), &text), 4);

    auto mod = RunArgv({"openssl", "rsa", "-pubin", "-in", pub_, "-noout", "-modulus"});
    // openssl prints a label, '=' and the modulus in hex; the label and the final newline are
    // removed to leave just the digits.
    std::string modulus = mod.out.substr(mod.out.find('=') + 1);
    modulus.erase(modulus.find_last_not_of("\n") + 1);
    BIO* bio = nullptr;
    // The modulus is given in hex but the exponent in decimal: openssl's default exponent 65537
    // would be written 10001 in hex.
    ASSERT_EQ(ZvEncrypt::RSAGetPublicKeyToBIO(modulus.c_str(), "65537", &bio), 0);
    char* out = nullptr;
    int out_len = 0;
    ASSERT_EQ(ZvEncrypt::RSAEncryptByBIOPublicKey(&bio, "bio data", 8, &out, out_len), 0);
    EXPECT_EQ(Pkeyutl({"-decrypt", "-inkey", priv_, "-pkeyopt", "rsa_padding_mode:pkcs1"}, std::string(out, out_len)),
              "bio data");
    free(out);
    // Encrypting reads the key out of the BIO, so a second use finds nothing to load. Each
    // encryption needs a newly filled BIO, and the caller still has to free the used one.
    EXPECT_EQ(ZvEncrypt::RSAEncryptByBIOPublicKey(&bio, "again", 5, &out, out_len), 63);
    BIO_free(bio);
    EXPECT_EQ(ZvEncrypt::RSAGetPublicKeyToBIO(nullptr, "3", &bio), 4);
}

}  // namespace
