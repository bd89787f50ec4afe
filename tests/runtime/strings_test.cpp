/*
 * Checks the small text helpers of the runtime: hexadecimal and percent encoding, number parsing
 * and printing, trimming, splitting, concatenation, UUIDs and the HTTP date. Most tests run a
 * table of inputs and expected results and print the input when a row fails. Functions with an
 * output pointer return 0 or QV_EINVAL, and their outputs are filled with stale content beforehand
 * to show that it gets replaced. Only the date tests depend on the simulated machine, whose clock
 * they set and reset.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "platform/sim/machine.h"
#include "runtime/concat.h"
#include "runtime/error_codes.h"
#include "runtime/http_date.h"
#include "runtime/strings.h"
#include "runtime/uuid.h"

namespace {

using nc::err::QV_EINVAL;
using Bytes = std::vector<std::uint8_t>;
namespace strings = nc::strings;

// ---- Hexadecimal --------------------------------------------------------------------------------

TEST(HexEncode, WritesTwoLowerCaseDigitsPerByte)
{
    std::string text = "stale";
    EXPECT_EQ(strings::hexEncode({0x00, 0xAB, 0xFF}, &text), 0);
    EXPECT_EQ(text, "00abff");

    // An empty input is a success that clears the output, so the digits from the call before must
    // be gone.
    EXPECT_EQ(strings::hexEncode({}, &text), 0);
    EXPECT_EQ(text, "");

    EXPECT_EQ(strings::hexEncode({0x01}, nullptr), QV_EINVAL);
}

// With an odd number of digits the first one stands alone as a byte, as if a zero preceded it:
// "abc" becomes 0A BC, not AB 0C.
TEST(HexDecode, AcceptsBothLetterCasesAndOddLengths)
{
    const struct {
        std::string text;
        Bytes bytes;
    } cases[] = {
        {"00ABff", {0x00, 0xAB, 0xFF}},
        {"abc", {0x0A, 0xBC}},
        {"F", {0x0F}},
        {"0a0", {0x00, 0xA0}},
        {"09afAF", {0x09, 0xAF, 0xAF}},
        {"", {}},
    };
    for (const auto& c : cases) {
        Bytes bytes = {0x55};
        EXPECT_EQ(strings::hexDecode(c.text, &bytes), 0) << c.text;
        EXPECT_EQ(bytes, c.bytes) << c.text;
    }
}

// Decoding goes pair by pair, and a pair with a bad character adds nothing: "abcx" keeps AB and
// drops the valid c. With an odd length the first digit is complete by itself, so "1zz" keeps 01.
// The old 0x55 disappears even on failure, so a caller must look at the return code to tell a
// partial result from a full one.
TEST(HexDecode, StopsAtTheFirstNonDigitKeepingTheBytesBefore)
{
    // The characters right next to the digit and letter ranges are refused.
    const struct {
        std::string text;
        Bytes kept;
    } cases[] = {
        {"0g", {}},          {"00zz", {0x00}},    {"g", {}},        {"1zz", {0x01}},
        {"abcx", {0xAB}},    {"0/", {}},          {"0:", {}},       {"@0", {}},
        {"G0", {}},          {"`0", {}},          {"0 ", {}},       {"ab\xc3\xa9", {0xAB}},
        {std::string("0\0", 2), {}},
    };
    for (const auto& c : cases) {
        Bytes bytes = {0x55};
        EXPECT_EQ(strings::hexDecode(c.text, &bytes), QV_EINVAL) << c.text;
        EXPECT_EQ(bytes, c.kept) << c.text;
    }
    EXPECT_EQ(strings::hexDecode("00", nullptr), QV_EINVAL);
}

TEST(HexDecode, RoundTripsEveryByteValue)
{
    Bytes all;
    for (int i = 0; i < 256; ++i) all.push_back(static_cast<std::uint8_t>(i));
    std::string text;
    ASSERT_EQ(strings::hexEncode(all, &text), 0);
    ASSERT_EQ(text.size(), 512u);

    std::string upper = text;
    // The cast to unsigned char is required because toupper is undefined for negative values other
    // than EOF, and char may be signed.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (const std::string& form : {text, upper}) {
        Bytes decoded;
        EXPECT_EQ(strings::hexDecode(form, &decoded), 0);
        EXPECT_EQ(decoded, all);
    }
}

// ---- URL percent-encoding -----------------------------------------------------------------------

TEST(UrlEncode, KeepsUnreservedAndSubDelimitersAndEscapesTheRest)
{
    // Encoding works byte by byte with capital hex digits, so a two-byte UTF-8 character gives two
    // escapes. A space becomes %20 while a plus sign stays as it is, so the result does not follow
    // the form convention where plus means space.
    const struct {
        std::string text;
        std::string encoded;
    } cases[] = {
        {"a b/c?d", "a%20b%2Fc%3Fd"},
        {"a-b._~!$&()*+,;=@Z9", "a-b._~!$&()*+,;=@Z9"},
        {"'", "'"},
        {"AZaz09", "AZaz09"},
        {"\xc3\xa9", "%C3%A9"},
        {"%", "%25"},
        {"\"#:<>[\\]^`{|}", "%22%23%3A%3C%3E%5B%5C%5D%5E%60%7B%7C%7D"},
        {std::string("\0\x7f\xff", 3), "%00%7F%FF"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(strings::urlEncode(c.text), c.encoded) << c.text;
}

// ---- Numbers ------------------------------------------------------------------------------------

TEST(ParseFirstNumber, ReadsTheDigitsFromTheFirstDigitOn)
{
    // A minus sign is skipped like other text, so "-5" gives 5, and reading stops at the first
    // non-digit after the number: "10.0.19045" gives 10. A plain 0 can mean that there was no
    // digit. 4294967297 is 2^32 + 1 and would wrap to 1 without the cap.
    const std::int32_t max = std::numeric_limits<std::int32_t>::max();
    const struct {
        std::string text;
        std::int32_t number;
    } cases[] = {
        {"abc", 0},
        {"", 0},
        {"release 12.3", 12},
        {"build 7", 7},
        {"10.0.19045", 10},
        {"v2", 2},
        {"-5", 5},
        {"007x", 7},
        {"2147483647", max},
        // Too large for 32 bits: the largest value, never a wrapped one.
        {"v2147483648", max},
        {"4294967297", max},
        {"99999999999999999999999", max},
    };
    for (const auto& c : cases) EXPECT_EQ(strings::parseFirstNumber(c.text), c.number) << c.text;
}

TEST(Int64ToString, GivesTheDecimalText)
{
    EXPECT_EQ(strings::int64ToString(0), "0");
    EXPECT_EQ(strings::int64ToString(42), "42");
    EXPECT_EQ(strings::int64ToString(-1), "-1");
    EXPECT_EQ(strings::int64ToString(std::numeric_limits<std::int64_t>::max()),
              "9223372036854775807");
    // The smallest value has no positive counterpart in 64 bits, so code that negates first and
    // then prints would fail here.
    EXPECT_EQ(strings::int64ToString(std::numeric_limits<std::int64_t>::min()),
              "-9223372036854775808");
}

// ---- Trimming and splitting ---------------------------------------------------------------------

TEST(Trim, DropsWhiteSpaceAtTheEndsOnly)
{
    const struct {
        std::string text;
        std::string left;
        std::string right;
        std::string both;
    } cases[] = {
        {" \t\r\na b\r\n\t ", "a b\r\n\t ", " \t\r\na b", "a b"},
        {"\v\fx\v\f", "x\v\f", "\v\fx", "x"},
        {"   ", "", "", ""},
        {"", "", "", ""},
        {"a", "a", "a", "a"},
        // Bytes outside the six white-space characters stay.
        {"\xa0x\xa0", "\xa0x\xa0", "\xa0x\xa0", "\xa0x\xa0"},
        {"\x85x\x1c", "\x85x\x1c", "\x85x\x1c", "\x85x\x1c"},
        {std::string("\0 x \0", 5), std::string("\0 x \0", 5), std::string("\0 x \0", 5),
         std::string("\0 x \0", 5)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(strings::ltrim(c.text), c.left) << c.text;
        EXPECT_EQ(strings::rtrim(c.text), c.right) << c.text;
        EXPECT_EQ(strings::trim(c.text), c.both) << c.text;
    }
}

TEST(Trim, HandlesLongRunsOfWhiteSpace)
{
    // Long enough to expose an implementation that recurses per character or shifts the text once
    // per removed blank. The last check also makes sure that the long run inside the text
    // survives.
    const std::string blanks(200000, ' ');
    EXPECT_EQ(strings::trim(blanks + "a b" + blanks), "a b");
    EXPECT_EQ(strings::ltrim(blanks), "");
    EXPECT_EQ(strings::rtrim("x" + blanks + "y" + blanks), "x" + blanks + "y");
}

TEST(Split, KeepsEmptyPieces)
{
    using Pieces = std::vector<std::string>;
    // A text with n separators gives n + 1 pieces, so ",," gives three empty ones and an empty
    // text gives one empty piece, not an empty list.
    const struct {
        std::string text;
        Pieces pieces;
    } cases[] = {
        {"a,b", {"a", "b"}},   {"a,,b", {"a", "", "b"}}, {"a,", {"a", ""}}, {",a", {"", "a"}},
        {"", {""}},            {"x", {"x"}},             {",", {"", ""}},   {"a;b", {"a;b"}},
        {",,", {"", "", ""}},
    };
    for (const auto& c : cases) EXPECT_EQ(strings::split(c.text, ','), c.pieces) << c.text;
}

// ---- concat -------------------------------------------------------------------------------------

TEST(Concat, StreamsEveryPieceInOrder)
{
    EXPECT_EQ(nc::concat(), "");
    EXPECT_EQ(nc::concat("Invalid argument: '", std::string("name"), "'"),
              "Invalid argument: 'name'");
    EXPECT_EQ(nc::concat("Exception: ", std::string("text"), ", error: ", 1046),
              "Exception: text, error: 1046");
    // This number does not fit in 32 bits, so a piece narrowed to int on the way would show up
    // here.
    EXPECT_EQ(nc::concat("timed out after ", std::int64_t{-9000000000}, " ms"),
              "timed out after -9000000000 ms");
    EXPECT_EQ(nc::concat(std::string("DOMAIN"), "\\", std::string("user")), "DOMAIN\\user");
}

// ---- UUID ---------------------------------------------------------------------------------------

TEST(GenerateUuid, GivesDistinctVersion4Texts)
{
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i) {
        const std::string uuid = nc::generateUuid();
        ASSERT_EQ(uuid.size(), 36u) << uuid;
        for (std::size_t at = 0; at < uuid.size(); ++at) {
            // The hyphens split the 36 characters into groups of 8, 4, 4, 4 and 12.
            if (at == 8 || at == 13 || at == 18 || at == 23)
                EXPECT_EQ(uuid[at], '-') << uuid;
            else
                EXPECT_NE(std::string("0123456789abcdef").find(uuid[at]), std::string::npos)
                    << uuid;
        }
        // Position 14 opens the third group and holds the version. Position 19 opens the fourth,
        // where the variant fixes the top two bits to 10, leaving 8, 9, a or b.
        EXPECT_EQ(uuid[14], '4') << uuid;
        EXPECT_NE(std::string("89ab").find(uuid[19]), std::string::npos) << uuid;
        seen.insert(uuid);
    }
    // A set drops duplicates, so a repeated UUID would leave fewer than 100 entries.
    EXPECT_EQ(seen.size(), 100u);
}

// ---- HTTP date ----------------------------------------------------------------------------------

class HttpDate : public ::testing::Test {
protected:
    void TearDown() override { qvsim::reset(); }
};

// The simulated clock counts in steps of 100 nanoseconds, which makes ten million per second and
// ten thousand per millisecond.
constexpr std::int64_t TICKS_PER_SECOND = 10'000'000;
constexpr std::int64_t TICKS_PER_MILLISECOND = 10'000;

TEST_F(HttpDate, FormatsTheSystemTimeInUtc)
{
    // Hours have no leading zero, while minutes and seconds have two digits and milliseconds
    // three: 9:07:03.045. Midnight shows as 0 and noon as 12, so the clock runs over 24 hours.
    const struct {
        std::int64_t secondsSince1970;
        std::int64_t milliseconds;
        const char* text;
    } cases[] = {
        {1709629623, 45, "Tue, 05 Mar 2024 9:07:03.045 GMT"},
        {1735689599, 999, "Tue, 31 Dec 2024 23:59:59.999 GMT"},
        {0, 0, "Thu, 01 Jan 1970 0:00:00.000 GMT"},
        {1672574400, 7, "Sun, 01 Jan 2023 12:00:00.007 GMT"},
        {1657996205, 120, "Sat, 16 Jul 2022 18:30:05.120 GMT"},
    };
    for (const auto& c : cases) {
        // For the first row the 45 milliseconds add 450,000 ticks to the whole seconds, and they
        // must come back as .045.
        qvsim::setSystemTime(c.secondsSince1970 * TICKS_PER_SECOND +
                             c.milliseconds * TICKS_PER_MILLISECOND);
        std::string text = "stale";
        EXPECT_EQ(nc::getHttpDate(&text), 0);
        EXPECT_EQ(text, c.text);
    }
}

TEST_F(HttpDate, RefusesANullOutput)
{
    EXPECT_EQ(nc::getHttpDate(nullptr), QV_EINVAL);
}

}  // namespace
