// The host's PBKDF2-HMAC-SHA512 against OpenSSL's, and the key derivation counter's routing: what
// it derives itself and what it hands to OpenSSL give OpenSSL's bytes, and both are counted.
#include "tools/logonui/pbkdf2_sha512.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tools/logonui/key_derivation_counter.h"

namespace {

using Bytes = std::vector<unsigned char>;

// OpenSSL's PBKDF2 through its KDF interface, which does not pass the PKCS5_PBKDF2_HMAC this
// program exports.
Bytes openSslPbkdf2(const std::string& password, const Bytes& salt, unsigned rounds,
                    std::size_t length, const char* digest)
{
    EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "PBKDF2", nullptr);
    EVP_KDF_CTX* context = EVP_KDF_CTX_new(kdf);
    // The context holds its own reference to the algorithm, so this one can be given up before the
    // derivation.
    EVP_KDF_free(kdf);
    // The parameter is read as a 64-bit integer, so the rounds are widened first. The params array
    // stores addresses, not copies: this variable and the next must live until EVP_KDF_derive
    // returns.
    std::uint64_t iterations = rounds;
    int withoutLowerBounds = 1;  // as PKCS5_PBKDF2_HMAC: short salts and few rounds allowed
    // The construct functions take non-const pointers although the derivation only reads these
    // inputs, hence the casts. A length of 0 for the digest name means that its length is taken
    // from the terminator, and the end entry closes the list.
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_PASSWORD,
                                          const_cast<char*>(password.data()), password.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT,
                                          const_cast<unsigned char*>(salt.data()), salt.size()),
        OSSL_PARAM_construct_uint64(OSSL_KDF_PARAM_ITER, &iterations),
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>(digest), 0),
        OSSL_PARAM_construct_int(OSSL_KDF_PARAM_PKCS5, &withoutLowerBounds),
        OSSL_PARAM_construct_end()};
    Bytes key(length);
    const int derived = EVP_KDF_derive(context, key.data(), key.size(), params);
    EVP_KDF_CTX_free(context);
    // Checked after the context is freed, so a failure leaks nothing. A fatal assertion cannot be
    // used in a function that returns a value; after a refusal the caller still gets a key of the
    // asked length.
    EXPECT_EQ(derived, 1) << "OpenSSL refused the derivation";
    return key;
}

Bytes saltOf(std::size_t size)
{
    // A fixed pattern, so both implementations get the same salt: byte 0 is 0xa5, byte 1 is 0xa5 ^
    // 7 = 0xa2, byte 2 is 0xa5 ^ 14 = 0xab. The cast keeps the low eight bits once i * 7 passes
    // 255.
    Bytes salt(size);
    for (std::size_t i = 0; i < size; ++i) salt[i] = static_cast<unsigned char>(0xa5 ^ (i * 7));
    return salt;
}

struct Shape {
    std::size_t passwordLength;  // 128 is SHA-512's block: longer keys are hashed first
    std::size_t saltLength;
    unsigned rounds;
    std::size_t keyLength;  // past 64 bytes, a second block
};

TEST(Pbkdf2Sha512Test, GivesOpenSslsBytes)
{
    // Passwords of 127, 128 and 129 bytes lie on both sides of the block size. A key of 65 bytes
    // takes a single byte from its second block, and one of 150 needs three blocks (64 + 64 + 22).
    // One round leaves nothing to iterate, and the rows with a 0 cover an empty password and an
    // empty salt.
    const Shape shapes[] = {
        {13, 16, 1, 32},  {13, 16, 2, 32},   {13, 16, 16000, 32}, {0, 16, 3, 32},
        {13, 0, 3, 32},   {127, 16, 3, 64},  {128, 16, 3, 64},    {129, 16, 3, 64},
        {300, 33, 5, 65}, {20, 16, 4, 1},    {20, 200, 3, 150},
    };
    for (const Shape& shape : shapes) {
        std::string password(shape.passwordLength, '\0');
        // Runs through the characters from '!' (33) to 'z' (33 + 89 = 122) and then starts again,
        // so no byte is NUL.
        for (std::size_t i = 0; i < password.size(); ++i) password[i] = static_cast<char>('!' + i % 90);
        const Bytes salt = saltOf(shape.saltLength);
        Bytes key(shape.keyLength);
        // For the row without a salt, data() of the empty vector may be null, so the function has
        // to accept that with a length of 0.
        qvlogonui::pbkdf2HmacSha512(reinterpret_cast<const unsigned char*>(password.data()),
                                    password.size(), salt.data(), salt.size(), shape.rounds,
                                    key.data(), key.size());
        EXPECT_EQ(key, openSslPbkdf2(password, salt, shape.rounds, shape.keyLength, "SHA512"))
            << "password of " << shape.passwordLength << " bytes, salt of " << shape.saltLength
            << ", " << shape.rounds << " rounds, key of " << shape.keyLength;
    }
}

TEST(Pbkdf2Sha512Test, TheCounterCountsWhatItDerivesAndWhatItPassesOn)
{
    const std::string password = "Demo-Passw0rd";
    const Bytes salt = saltOf(16);
    // The count belongs to the whole process, so the test compares with this starting value and
    // does not assume zero.
    const auto before = qvlogonui::keyDerivations();
    // Fatal, because the last check dereferences the value.
    ASSERT_TRUE(before.has_value()) << "this program does not export the counting definition";

    for (const char* digest : {"SHA512", "SHA256"}) {
        Bytes key(32);
        // A length of -1 tells PKCS5_PBKDF2_HMAC to measure the password up to its terminator, so
        // the counting definition must do the same.
        ASSERT_EQ(PKCS5_PBKDF2_HMAC(password.c_str(), -1, salt.data(), static_cast<int>(salt.size()),
                                    1000, EVP_get_digestbyname(digest),
                                    static_cast<int>(key.size()), key.data()),
                  1)
            << digest;
        EXPECT_EQ(key, openSslPbkdf2(password, salt, 1000, key.size(), digest)) << digest;
    }
    // SQLCipher's HMAC key of every open, two rounds, is not a derivation a cached key saves.
    Bytes hmacKey(32);
    ASSERT_EQ(PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(),
                                static_cast<int>(salt.size()), 2, EVP_sha512(),
                                static_cast<int>(hmacKey.size()), hmacKey.data()),
              1);
    EXPECT_EQ(hmacKey, openSslPbkdf2(password, salt, 2, hmacKey.size(), "SHA512"));

    // The two additions are the 1000-round calls of the loop, one for each digest. The two-round
    // call adds nothing, and neither do the three reference derivations, which go through EVP_KDF.
    EXPECT_EQ(qvlogonui::keyDerivations(), *before + 2);
}

}  // namespace
