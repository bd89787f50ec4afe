/*
 * Checks the base64 functions of nc::crypto against fixed texts. The plain encoders return a code
 * and write to a string, while the secure forms return a buffer. Decoding has no error result
 * here: it turns the leading run of alphabet characters into whole bytes and ignores the rest. The
 * URL form is made from text that is already encoded.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "runtime/base64.h"
#include "runtime/error_codes.h"
#include "runtime/secure_buffer.h"

namespace {

using nc::SecureBuffer;
using nc::err::QV_EINVAL;
using nc::err::QV_EOUTOFRANGE;
using Bytes = std::vector<std::uint8_t>;
namespace crypto = nc::crypto;

// These helpers go by length, not by a terminating zero, so the four zero bytes in the table pass
// through whole.
Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }
SecureBuffer secureOf(const std::string& text) { return SecureBuffer(text.data(), text.size()); }
std::string textOf(const SecureBuffer& buffer) { return std::string(buffer.view()); }

// RFC 4648's vectors, and the two last characters of the alphabet.
const struct {
    // A std::string, so that a row can hold zero bytes. In the row fb ff bf the 24 bits split into
    // 62, 63, 62, 63, which are the characters "+/+/".
    std::string bytes;
    std::string text;
} ENCODINGS[] = {
    {"", ""},
    {"a", "YQ=="},
    {"ab", "YWI="},
    {"abc", "YWJj"},
    {"f", "Zg=="},
    {"fo", "Zm8="},
    {"foo", "Zm9v"},
    {"foob", "Zm9vYg=="},
    {"fooba", "Zm9vYmE="},
    {"foobar", "Zm9vYmFy"},
    {"\xfb\xff\xbf", "+/+/"},
    {std::string("\0\0\0\0", 4), "AAAAAA=="},
};

TEST(Base64Encode, BothFormsAndTheSecureFormGiveTheStandardText)
{
    for (const auto& e : ENCODINGS) {
        // The old content shows that success replaces the output and does not append to it.
        std::string fromVector = "stale";
        EXPECT_EQ(crypto::base64Encode(bytesOf(e.bytes), &fromVector), 0);
        EXPECT_EQ(fromVector, e.text);

        std::string fromPointer = "stale";
        // In the empty row data() is still not null, so a count of 0 succeeds; a null pointer with
        // count 0 is refused.
        EXPECT_EQ(crypto::base64Encode(reinterpret_cast<const std::uint8_t*>(e.bytes.data()),
                                       static_cast<std::int32_t>(e.bytes.size()), &fromPointer),
                  0);
        EXPECT_EQ(fromPointer, e.text);

        const SecureBuffer secure = crypto::base64EncodeSecure(secureOf(e.bytes));
        EXPECT_EQ(secure.size(), e.text.size());
        EXPECT_EQ(textOf(secure), e.text);
    }
}

TEST(Base64Encode, AnEmptyVectorIsEncodedWhateverItsCapacity)
{
    // An empty vector may give a null data(), which the pointer form refuses, yet the vector form
    // must succeed.
    Bytes withoutStorage;
    Bytes withStorage;
    withStorage.reserve(16);
    for (const Bytes* bytes : {&withoutStorage, &withStorage}) {
        std::string text = "stale";
        EXPECT_EQ(crypto::base64Encode(*bytes, &text), 0);
        EXPECT_EQ(text, "");
    }
}

TEST(Base64Encode, RefusesNullPointersAndNegativeCountsWithoutTouchingTheOutput)
{
    const std::uint8_t byte = 'a';
    std::string text = "kept";
    EXPECT_EQ(crypto::base64Encode(nullptr, 1, &text), QV_EINVAL);
    EXPECT_EQ(crypto::base64Encode(nullptr, 0, &text), QV_EINVAL);
    EXPECT_EQ(crypto::base64Encode(&byte, -1, &text), QV_EINVAL);
    // Read after three refused calls, so it covers them all.
    EXPECT_EQ(text, "kept");
    EXPECT_EQ(crypto::base64Encode(&byte, 1, nullptr), QV_EINVAL);
    EXPECT_EQ(crypto::base64Encode(Bytes{byte}, nullptr), QV_EINVAL);
}

TEST(Base64Encode, RefusesATextLongerThanInt32MaxBeforeReadingAByte)
{
    // Only the length check stands between these counts and a read far past the one byte.
    const std::uint8_t byte = 'a';
    // 1610612734 is the smallest count refused: it needs 536870912 groups of four characters,
    // 2147483648 in all, one more than the largest int32. One byte less gives 2147483644, which
    // fits.
    for (std::int32_t count : {std::numeric_limits<std::int32_t>::max(), 1610612734}) {
        std::string text = "stale";
        EXPECT_EQ(crypto::base64Encode(&byte, count, &text), QV_EOUTOFRANGE) << count;
        // Unlike the QV_EINVAL cases, this refusal empties the output.
        EXPECT_EQ(text, "") << count;
    }
}

TEST(ToBase64Url, ReplacesTheTwoCharactersAndDropsTheFill)
{
    EXPECT_EQ(crypto::toBase64Url("+/8="), "-_8");
    EXPECT_EQ(crypto::toBase64Url("YQ=="), "YQ");
    EXPECT_EQ(crypto::toBase64Url("ab+/cd++//"), "ab-_cd--__");
    // The text ends at the first fill character, so the "b" after it is lost too.
    EXPECT_EQ(crypto::toBase64Url("a=b"), "a");
    EXPECT_EQ(crypto::toBase64Url(""), "");
}

TEST(Base64EncodeSecure, AnEmptyInputGivesAnEmptyResult)
{
    EXPECT_TRUE(crypto::base64EncodeSecure(SecureBuffer()).empty());
    EXPECT_TRUE(crypto::base64EncodeSecure(SecureBuffer(std::size_t{0})).empty());
}

TEST(Base64DecodeSecure, DecodesTheLeadingAlphabetCharacters)
{
    // Each character carries 6 bits, and bits short of a whole byte are dropped: "YWJjZ" has 30
    // bits and gives 3 bytes, "Y" has 6 and gives none. A space, a line break, a zero byte or a
    // URL character such as "-" ends the run.
    const struct {
        std::string text;
        std::string bytes;
    } cases[] = {
        {"YWI=", "ab"},
        {"YWI", "ab"},
        {"YW I=", "a"},
        {"Y", ""},
        {"", ""},
        {"YWJj", "abc"},
        {"YWJjZA", "abcd"},
        {"YWJjZ", "abc"},
        {"YWJj\r\nZGVm", "abc"},
        {"Zm9v-YmFy", "foo"},
        {"-_8", ""},
        {"YWJj=ZGVm", "abc"},
        {"YWJj\xc3\xa9ZGVm", "abc"},
        {std::string("YWJj\0ZGVm", 9), "abc"},
        {"+/+/", "\xfb\xff\xbf"},
    };
    for (const auto& c : cases) {
        const SecureBuffer bytes = crypto::base64DecodeSecure(secureOf(c.text));
        EXPECT_EQ(textOf(bytes), c.bytes) << c.text;
    }
    EXPECT_TRUE(crypto::base64DecodeSecure(SecureBuffer()).empty());
}

TEST(Base64DecodeSecure, RoundTripsEveryByteValueAndLength)
{
    std::string all;
    // Counts down from 255, so the 256-byte input ends in a zero byte, which code that stops at a
    // zero would lose.
    for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(255 - i));
    // 255 bytes end in a full group, 256 in two fill characters, 254 in one.
    for (std::size_t length : {255u, 256u, 254u}) {
        const std::string bytes = all.substr(0, length);
        const SecureBuffer text = crypto::base64EncodeSecure(secureOf(bytes));
        EXPECT_EQ(textOf(crypto::base64DecodeSecure(text)), bytes) << length;
    }
}

}  // namespace
