/*
 * Checks hexDigest and hmac against published vectors, then checks how they refuse or fail. Both
 * take an algorithm index, where the vectors show 0 as MD5, 1 as SHA-1, 2 as SHA-256 and 3 as
 * SHA-512, and both return 0 or an error code while the result goes through an output pointer.
 * hexDigest gives hex text directly, whereas hmac gives raw bytes that the local hex helper turns
 * into text for comparison.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "runtime/digest.h"
#include "runtime/error_codes.h"
#include "runtime/strings.h"

namespace {

using nc::err::QV_EINVAL;
using nc::err::QV_HASH_DIGEST_NOT_SUPPORTED;
using nc::err::QV_HASH_FAIL;
using Bytes = std::vector<std::uint8_t>;
namespace crypto = nc::crypto;

// The vectors are hex text, so the raw MAC is converted first; a mismatch then prints as readable
// text.
std::string hex(const Bytes& bytes)
{
    std::string text;
    nc::strings::hexEncode(bytes, &text);
    return text;
}

TEST(HexDigest, GivesTheStandardVectors)
{
    // FIPS 180-2 and RFC 1321.
    const struct {
        std::int32_t index;
        std::string data;
        std::string digest;
    } cases[] = {
        {0, "abc", "900150983cd24fb0d6963f7d28e17f72"},
        {0, "", "d41d8cd98f00b204e9800998ecf8427e"},
        {1, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {2, "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {2, "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {2, "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {3, "abc",
         "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
         "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
    };
    for (const auto& c : cases) {
        // Starts non-empty so that a digest appended to old content, or not written at all, fails
        // the comparison.
        std::string digest = "stale";
        EXPECT_EQ(crypto::hexDigest(c.index, c.data.data(), c.data.size(), &digest), 0);
        EXPECT_EQ(digest, c.digest) << c.index << " " << c.data;
    }
}

TEST(HexDigest, AnEmptyRunWithoutDataIsTheEmptyMessage)
{
    std::string digest;
    // A null pointer is accepted when the length is 0, and the result equals the SHA-256 of "" in
    // the table above.
    EXPECT_EQ(crypto::hexDigest(2, nullptr, 0, &digest), 0);
    EXPECT_EQ(digest, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(HexDigest, RefusesUnknownIndicesAndANullOutput)
{
    // The two values just outside the valid range 0 to 3, one on each side.
    for (std::int32_t index : {4, -1}) {
        std::string digest = "kept";
        EXPECT_EQ(crypto::hexDigest(index, "abc", 3, &digest), QV_HASH_DIGEST_NOT_SUPPORTED);
        EXPECT_EQ(digest, "kept");
    }
    // The index and data are valid here, so the null output is the only reason to refuse.
    EXPECT_EQ(crypto::hexDigest(2, "abc", 3, nullptr), QV_EINVAL);
}

TEST(Hmac, GivesTheRfcVectors)
{
    // RFC 2202 (MD5, SHA-1) and RFC 4231 (SHA-256, SHA-512).
    const std::string key0b16(16, '\x0b');
    const std::string key0b20(20, '\x0b');
    // Keys longer than the hash's block are hashed first by HMAC: 80 bytes exceed the 64 of SHA-1,
    // and 131 exceed both the 64 of SHA-256 and the 128 of SHA-512.
    const std::string keyAa80(80, '\xaa');
    const std::string keyAa131(131, '\xaa');
    const std::string largeKeyData = "Test Using Larger Than Block-Size Key - Hash Key First";
    const struct {
        std::int32_t index;
        std::string key;
        std::string data;
        std::string mac;
    } cases[] = {
        {0, key0b16, "Hi There", "9294727a3638bb1c13f48ef8158bfc9d"},
        {0, "Jefe", "what do ya want for nothing?", "750c783e6ab0b503eaa86e310a5db738"},
        {1, key0b20, "Hi There", "b617318655057264e28bc0b6fb378c8ef146be00"},
        {1, "Jefe", "what do ya want for nothing?", "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
        {1, keyAa80, largeKeyData, "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
        {2, key0b20, "Hi There",
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {2, keyAa131, largeKeyData,
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {3, key0b20, "Hi There",
         "87aa7cdea5ef619d4ff0b4241a1d6cb02379f4e2ce4ec2787ad0b30545e17cde"
         "daa833b7d6b8a702038b274eaea3f4e4be9d914eeb61f1702e696c203a126854"},
        {3, keyAa131, largeKeyData,
         "80b24263c7c1a3ebb71493c1dd7be8b49b46d1f41b4aeec1121b013783f8f352"
         "6b56d037e05f2598bd0fd2215d6a1e5295e64f73f63f0aec8b915a985d786598"},
    };
    for (const auto& c : cases) {
        // A leftover byte would show up as a leading "55" in the hex text.
        Bytes mac = {0x55};
        EXPECT_EQ(crypto::hmac(c.index, c.key.data(), static_cast<std::int32_t>(c.key.size()),
                               c.data.data(), c.data.size(), &mac),
                  0);
        EXPECT_EQ(hex(mac), c.mac) << c.index << " " << c.data;
    }
}

TEST(Hmac, RefusesUnknownIndicesWithTheCLibraryCodeAndANullOutput)
{
    for (std::int32_t index : {4, -1}) {
        Bytes mac = {0x55};
        // Unlike hexDigest, hmac reports an unknown index as 22, the C library's EINVAL, while a
        // null output still gives QV_EINVAL. Callers cannot test both functions for one code.
        EXPECT_EQ(crypto::hmac(index, "key", 3, "abc", 3, &mac), 22);
        EXPECT_EQ(mac, Bytes{0x55});
    }
    EXPECT_EQ(crypto::hmac(2, "key", 3, "abc", 3, nullptr), QV_EINVAL);
}

TEST(Hmac, AFailedComputationEmptiesTheOutput)
{
    // OpenSSL refuses a negative key length.
    Bytes mac = {0x55};
    EXPECT_EQ(crypto::hmac(2, "key", -1, "abc", 3, &mac), QV_HASH_FAIL);
    // A refused index leaves the output alone, but a computation that fails part-way clears it, so
    // the old 0x55 must be gone.
    EXPECT_TRUE(mac.empty());
}

}  // namespace
