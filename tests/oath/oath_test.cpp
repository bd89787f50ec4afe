// Base32 seeds and HOTP codes, against the test vectors of RFC 4648, RFC 4226 (Appendix D) and
// RFC 6238 (Appendix B).
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "oath/oath.h"
#include "runtime/error_codes.h"
#include "runtime/secure_buffer.h"
#include "runtime/strings.h"

namespace {

using nc::SecureBuffer;
using nc::err::QV_EINVAL;
namespace oath = nc::oath;

// The RFC 4226 secret, the RFC 6238 SHA-1 secret, as bytes and as Base32.
const std::string kSecret = "12345678901234567890";
// The 20 bytes are 160 bits, so they fill 32 characters, four whole groups of 8, and need no fill
// characters. It must stay the encoding of kSecret: the tests below expect the same codes from
// either form.
const std::string kSecretBase32 = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";
// The RFC 6238 secrets of SHA-256 and SHA-512.
const std::string kSecret32 = "12345678901234567890123456789012";
const std::string kSecret64 =
    "1234567890123456789012345678901234567890123456789012345678901234";

std::string text(const SecureBuffer& buffer) { return std::string(buffer.view()); }

// The expected strings are lower-case hexadecimal. An empty buffer gives an empty string, which
// the empty-seed case relies on.
std::string hex(const SecureBuffer& buffer)
{
    std::string out;
    nc::strings::hexEncode(std::vector<std::uint8_t>(buffer.data(), buffer.data() + buffer.size()),
                           &out);
    return out;
}

// The code of `counter` under a raw key, or the failure code as text.
std::string generate(const std::string& algorithm, const std::string& key, int digits,
                     std::uint64_t counter)
{
    const oath::HOTPGenerator generator(
        algorithm, reinterpret_cast<const std::uint8_t*>(key.data()), key.size(), digits);
    // Filled beforehand so that leftovers show: a success has to replace the five bytes, not
    // append to them, and a refusal has to clear them.
    SecureBuffer code("stale", 5);
    const std::int32_t result = generator.Generate(counter, &code);
    if (result != 0) {
        // EXPECT rather than ASSERT, because a fatal assertion needs a function returning void.
        EXPECT_TRUE(code.empty()) << "a refused code leaves an empty output";
        // A code consists of digits, so this text can't be mistaken for one, and a single string
        // comparison covers both accepted and refused cases.
        return "error " + std::to_string(result);
    }
    return text(code);
}

// ---- Base32 -------------------------------------------------------------------------------------

TEST(Base32Decode, DecodesWholeGroups)
{
    // Eight characters carry 40 bits, so a group gives 5 bytes. In MZXW6YTB, M is 12 (01100) and Z
    // is 25 (11001): the first eight bits, 01100110, are the expected 66. The third row runs
    // through the whole alphabet once.
    const struct {
        std::string seed;
        std::string bytes;  // hexadecimal
    } cases[] = {
        {"", ""},
        {kSecretBase32, "3132333435363738393031323334353637383930"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZ234567", "00443214c74254b635cf84653a56d7c675be77df"},
        {"MZXW6YTB", "666f6f6261"},  // RFC 4648 section 10
    };
    for (const auto& c : cases) {
        SecureBuffer key("stale", 5);
        EXPECT_EQ(oath::base32Decode(c.seed, &key), 0) << c.seed;
        EXPECT_EQ(hex(key), c.bytes) << c.seed;
    }
}

TEST(Base32Decode, RefusesWhatIsNotUpperCaseBase32)
{
    // Rows with a bad character are 8 or 16 bytes long, so their length can't be what refuses
    // them; the rows of wrong length use valid characters for the same reason. In the \x84 row the
    // escape ends because G is no hexadecimal digit; a letter from A to F there would be read into
    // it.
    const char* const seeds[] = {
        "gezdgnbvgy3tqojq",  // lower case
        "GEZDGNBVGY3tQOJQ",
        "MZXW6===",  // fill characters
        "MZXW6YQ=",
        "MY======",
        "GEZDGNB0", "GEZDGNB1", "GEZDGNB8", "GEZDGNB9",  // digits outside the alphabet
        "GEZD GNB", "GEZD-GNB", "GEZD\nGNB", "GEZD\xc3\x84GN",
        // lengths that are not whole groups of 8, even where RFC 4648 would pad them
        "G", "MY", "GEZ", "MZXQ", "MZXW6", "GEZDGN", "MZXW6YQ", "GEZDGNBVG", "MZXW6YTBOI",
    };
    for (const std::string seed : seeds) {
        SecureBuffer key("stale", 5);
        EXPECT_EQ(oath::base32Decode(seed, &key), QV_EINVAL) << seed;
        EXPECT_TRUE(key.empty()) << seed;
    }
    EXPECT_EQ(oath::base32Decode(kSecretBase32, nullptr), QV_EINVAL);
}

// ---- HOTP ---------------------------------------------------------------------------------------

TEST(HOTPGenerator, GivesTheRfc4226Codes)
{
    // The index is the counter. Each code is asked for twice, from the raw key and from the Base32
    // seed, so a decoding fault shows apart from a hashing one.
    const char* const codes[] = {"755224", "287082", "359152", "969429", "338314",
                                 "254676", "287922", "162583", "399871", "520489"};
    for (std::uint64_t counter = 0; counter < 10; ++counter) {
        EXPECT_EQ(generate("SHA1", kSecret, 6, counter), codes[counter]) << counter;
        SecureBuffer code;
        EXPECT_EQ(oath::GenerateOTP(kSecretBase32, 6, counter, &code), 0);
        EXPECT_EQ(text(code), codes[counter]) << counter;
    }
}

TEST(HOTPGenerator, GivesTheRfc6238Codes)
{
    // Eight digits over the 30-second step of the time.
    const struct {
        // 64 bits wide because 20000000000 doesn't fit in 32.
        std::int64_t time;
        const char* sha1;
        const char* sha256;
        const char* sha512;
    } rows[] = {
        {59, "94287082", "46119246", "90693936"},
        {1111111109, "07081804", "68084774", "25091201"},
        {1111111111, "14050471", "67062674", "99943326"},
        {1234567890, "89005924", "91819424", "93441116"},
        {2000000000, "69279037", "90698825", "38618901"},
        {20000000000, "65353130", "77737706", "47863826"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.time);
        // Division rounds down: 59 gives step 1, 1111111109 gives 37037036 and 1111111111 gives
        // 37037037, so two seconds apart can mean different codes.
        const std::uint64_t step = static_cast<std::uint64_t>(row.time / 30);
        EXPECT_EQ(generate("SHA1", kSecret, 8, step), row.sha1);
        EXPECT_EQ(generate("SHA256", kSecret32, 8, step), row.sha256);
        EXPECT_EQ(generate("SHA512", kSecret64, 8, step), row.sha512);
        // GenerateOTP takes no algorithm, and its codes must be those of the SHA-1 column.
        SecureBuffer code;
        EXPECT_EQ(oath::GenerateOTP(kSecretBase32, 8, step, &code), 0);
        EXPECT_EQ(text(code), row.sha1);
    }
}

TEST(HOTPGenerator, KeepsLeadingZerosAndTheLowDigits)
{
    // The counter 0 rows are tails of the same number: 84755224 cut to four digits is 5224.
    // Counter 44 leaves 152, padded to 000152 or 0152 by the digit count. The comparison is of
    // text, so a lost zero fails.
    const struct {
        int digits;
        std::uint64_t counter;
        const char* code;
    } cases[] = {
        {1, 0, "4"},       {2, 0, "24"},      {3, 0, "224"},      {4, 0, "5224"},
        {5, 0, "55224"},   {7, 0, "4755224"}, {8, 0, "84755224"}, {6, 36, "003784"},
        {6, 44, "000152"}, {4, 44, "0152"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(generate("SHA1", kSecret, c.digits, c.counter), c.code)
            << c.digits << " digits, counter " << c.counter;
}

TEST(HOTPGenerator, RefusesWhatItCannotCompute)
{
    const std::string refused = "error " + std::to_string(QV_EINVAL);
    // The offset is the low four bits of the digest's last byte, 0 to 15, and four bytes are read
    // from there. With 16 bytes, offset 12 reads 12 to 15 and fits, while 13 would need byte 16.
    // MD5 is thus refused by counter, not by name. The counters were picked for kSecret; another
    // key moves the offsets.
    const struct {
        const char* what;
        const char* algorithm;
        int digits;
        std::uint64_t counter;
        std::string expected;
    } cases[] = {
        {"no digits", "SHA1", 0, 0, refused},
        {"nine digits", "SHA1", 9, 0, refused},
        {"negative digits", "SHA1", -6, 0, refused},
        {"lower-case name", "sha1", 6, 0, refused},
        {"other spelling", "SHA-1", 6, 0, refused},
        {"no name", "", 6, 0, refused},
        // MD5's digest has 16 bytes: the offset its last byte names may read past it.
        {"MD5 offset 15", "MD5", 6, 0, refused},
        {"MD5 offset 14", "MD5", 6, 2, refused},
        {"MD5 offset 13", "MD5", 6, 4, refused},
        {"MD5 offset 12, the last that fits", "MD5", 6, 39, "502396"},
        {"MD5 offset 0", "MD5", 6, 1, "532013"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(generate(c.algorithm, kSecret, c.digits, c.counter), c.expected) << c.what;

    // Called directly because generate() always passes an output.
    const oath::HOTPGenerator generator("SHA1", nullptr, 0, 6);
    EXPECT_EQ(generator.Generate(0, nullptr), QV_EINVAL);
}

TEST(GenerateOTP, RefusesABadSeedOrAMissingOutput)
{
    // One seed for each reason to refuse: lower case, a fill character in a whole group, and a
    // length of 3.
    for (const std::string seed : {"gezdgnbvgy3tqojq", "GEZDGNBVGY3TQOJ=", "GEZ"}) {
        SecureBuffer code("stale", 5);
        EXPECT_EQ(oath::GenerateOTP(seed, 6, 0, &code), QV_EINVAL) << seed;
        EXPECT_TRUE(code.empty()) << seed;
    }
    // The seed is good here, so the digit count causes the refusal, and the output must be emptied
    // on this path too.
    SecureBuffer code("stale", 5);
    EXPECT_EQ(oath::GenerateOTP(kSecretBase32, 9, 0, &code), QV_EINVAL);
    EXPECT_TRUE(code.empty());
    EXPECT_EQ(oath::GenerateOTP(kSecretBase32, 6, 0, nullptr), QV_EINVAL);
}

}  // namespace
