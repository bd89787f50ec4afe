// The check of a typed passcode against a cached OATH seed: the TOTP window around the simulated
// machine's clock, the HOTP look-ahead after the last used counter, and the records it refuses.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>

#include "oath/oath.h"
#include "oath/oath_settings.h"
#include "platform/sim/machine.h"
#include "runtime/error_codes.h"
#include "runtime/secure_buffer.h"

namespace {

using nc::OATHSettings;
using nc::SecureBuffer;
using nc::err::QV_EINVAL;

// The secret of RFC 4226 and of the SHA-1 rows of RFC 6238, in Base32.
const std::string kSeed = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

SecureBuffer code(const std::string& text) { return SecureBuffer(text.data(), text.size()); }

// The SHA-1 code of `counter` for kSeed.
SecureBuffer codeOf(std::int64_t counter, int digits)
{
    SecureBuffer generated;
    EXPECT_EQ(nc::oath::GenerateOTP(kSeed, digits, static_cast<std::uint64_t>(counter), &generated),
              0);
    return generated;
}

// What a check gave: the result, and the matching counter or -1 when nothing matched.
struct Outcome {
    std::int32_t result;
    std::int64_t counter;
    bool operator==(const Outcome&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Outcome& o)
{
    return os << "{result " << o.result << ", counter " << o.counter << "}";
}

Outcome check(const OATHSettings& settings, const SecureBuffer& typed)
{
    bool matched = true;
    std::int64_t counter = -7;
    const std::int32_t result = settings.CheckOTP(typed, &matched, &counter);
    return {result, matched ? counter : -1};
}

constexpr Outcome noMatch{0, -1};
constexpr Outcome refused{QV_EINVAL, -1};

class OATHSettingsTest : public ::testing::Test {
protected:
    void SetUp() override { qvsim::reset(); }
    void TearDown() override { qvsim::reset(); }

    static void setClock(std::int64_t secondsSince1970)
    {
        qvsim::setSystemTime(secondsSince1970 * 10000000);
    }
};

TEST_F(OATHSettingsTest, TotpAcceptsTheRfc6238CodesAtTheirTime)
{
    const struct {
        std::int64_t time;
        const char* code;
    } rows[] = {
        {59, "94287082"},         {1111111109, "07081804"}, {1111111111, "14050471"},
        {1234567890, "89005924"}, {2000000000, "69279037"}, {20000000000, "65353130"},
    };
    const OATHSettings settings(kSeed, 30, 0, 8, "c1", "totp");
    for (const auto& row : rows) {
        setClock(row.time);
        EXPECT_EQ(check(settings, code(row.code)), (Outcome{0, row.time / 30})) << row.time;
    }
    // 1111111109 and 1111111111 fall in neighbouring steps: without tolerance only the own one.
    setClock(1111111111);
    EXPECT_EQ(check(settings, code("07081804")), noMatch);
}

TEST_F(OATHSettingsTest, TotpWindowIsTheOffsetInWholeStepsAroundNow)
{
    constexpr std::int64_t kNow = 1111111111;
    const struct {
        std::int64_t period;
        std::int64_t offsetMinutes;
        std::int64_t halfWidth;  // offset x 60 / period, rounded down
    } cases[] = {
        {30, 0, 0}, {30, 1, 2}, {60, 1, 1}, {90, 1, 0}, {45, 2, 2}, {7, 1, 8},
    };
    setClock(kNow);
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << "period " << c.period << ", offset " << c.offsetMinutes);
        const OATHSettings settings(kSeed, c.period, c.offsetMinutes, 6, "c1", "totp");
        const std::int64_t step = kNow / c.period;
        for (std::int64_t counter = step - c.halfWidth; counter <= step + c.halfWidth; ++counter)
            EXPECT_EQ(check(settings, codeOf(counter, 6)), (Outcome{0, counter}));
        EXPECT_EQ(check(settings, codeOf(step - c.halfWidth - 1, 6)), noMatch);
        EXPECT_EQ(check(settings, codeOf(step + c.halfWidth + 1, 6)), noMatch);
    }
}

TEST_F(OATHSettingsTest, HotpLooksAheadOfTheLastUsedCounterOnly)
{
    const struct {
        std::int64_t counter;
        std::int64_t offset;
        std::int64_t typedAt;
        Outcome expected;
    } cases[] = {
        {10, 3, 10, noMatch},  // already used
        {10, 3, 11, {0, 11}},
        {10, 3, 12, {0, 12}},
        {10, 3, 13, {0, 13}},
        {10, 3, 14, noMatch},
        {10, 0, 11, noMatch},  // an offset of 0 checks nothing
        {10, -1, 11, refused},  // a negative look-ahead is no record to check
        {-1, 1, 0, {0, 0}},  // a seed fetched at counter 0 is stored one below it
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "counter " << c.counter << ", offset " << c.offset
                                          << ", typed at " << c.typedAt);
        const OATHSettings settings(kSeed, c.counter, c.offset, 6, "c1", "hotp");
        EXPECT_EQ(check(settings, codeOf(c.typedAt, 6)), c.expected);
    }
    // RFC 4226: after counter 4, the code of 5 is accepted.
    EXPECT_EQ(check(OATHSettings(kSeed, 4, 3, 6, "c1", "hotp"), code("254676")), (Outcome{0, 5}));
}

TEST_F(OATHSettingsTest, ComparesTheWholeCode)
{
    // The 6-digit code of counter 36 is "003784".
    const OATHSettings settings(kSeed, 35, 1, 6, "c1", "hotp");
    const struct {
        const char* typed;
        Outcome expected;
    } cases[] = {
        {"003784", {0, 36}}, {"3784", noMatch}, {"0037840", noMatch}, {"003785", noMatch},
        {"", noMatch},
    };
    for (const auto& c : cases) EXPECT_EQ(check(settings, code(c.typed)), c.expected) << c.typed;
}

TEST_F(OATHSettingsTest, RefusesRecordsItCannotCheck)
{
    setClock(1111111111);
    const SecureBuffer typed = code("14050471");
    const struct {
        const char* what;
        OATHSettings settings;
    } cases[] = {
        {"TOTP period 0", OATHSettings(kSeed, 0, 1, 8, "c1", "totp")},
        {"upper-case type", OATHSettings(kSeed, 30, 1, 8, "c1", "TOTP")},
        {"no type", OATHSettings(kSeed, 30, 1, 8, "c1", "")},
        {"other type", OATHSettings(kSeed, 30, 1, 8, "c1", "oath")},
        {"lower-case seed", OATHSettings("gezdgnbvgy3tqojq", 30, 1, 8, "c1", "totp")},
        {"padded seed", OATHSettings("MZXW6===", 30, 1, 8, "c1", "totp")},
        {"length 0", OATHSettings(kSeed, 30, 1, 0, "c1", "totp")},
        {"length 9", OATHSettings(kSeed, 30, 1, 9, "c1", "totp")},
        // Not 6 by narrowing to 32 bits.
        {"length 2^32 + 8", OATHSettings(kSeed, 30, 1, (std::int64_t{1} << 32) + 8, "c1", "totp")},
        {"HOTP length 0", OATHSettings(kSeed, 4, 3, 0, "c1", "hotp")},
        {"TOTP tolerance beyond 64 bits", OATHSettings(kSeed, 30, kMax / 59, 8, "c1", "totp")},
        {"HOTP counters beyond 64 bits", OATHSettings(kSeed, kMax, 1, 8, "c1", "hotp")},
    };
    for (const auto& c : cases) EXPECT_EQ(check(c.settings, typed), refused) << c.what;

    bool matched = false;
    std::int64_t counter = 0;
    const OATHSettings settings(kSeed, 30, 1, 8, "c1", "totp");
    EXPECT_EQ(settings.CheckOTP(typed, nullptr, &counter), QV_EINVAL);
    EXPECT_EQ(settings.CheckOTP(typed, &matched, nullptr), QV_EINVAL);
}

TEST_F(OATHSettingsTest, RecordsBeyondTheBoundsAreRefusedAndTheBoundsThemselvesChecked)
{
    // Each record is checked with the passcode of the last counter of its window: accepted at
    // the bound, refused one past it, without a code being compared.
    constexpr std::int64_t kNow = 1111111111;
    setClock(kNow);
    const struct {
        const char* what;
        OATHSettings settings;
        std::int64_t lastCounter;  // the window's last counter; -1 when refused
    } cases[] = {
        {"TOTP period 1", OATHSettings(kSeed, 1, 0, 6, "c1", "totp"), kNow},
        {"TOTP period 3600", OATHSettings(kSeed, 3600, 0, 6, "c1", "totp"), kNow / 3600},
        {"TOTP period 3601", OATHSettings(kSeed, 3601, 0, 6, "c1", "totp"), -1},
        {"TOTP negative period", OATHSettings(kSeed, -30, 0, 6, "c1", "totp"), -1},
        {"TOTP offset a day", OATHSettings(kSeed, 60, 1440, 6, "c1", "totp"), kNow / 60 + 1440},
        {"TOTP offset a day and a minute", OATHSettings(kSeed, 60, 1441, 6, "c1", "totp"), -1},
        {"TOTP negative offset", OATHSettings(kSeed, 30, -1, 6, "c1", "totp"), -1},
        {"HOTP look-ahead 1000", OATHSettings(kSeed, 5, 1000, 6, "c1", "hotp"), 1005},
        {"HOTP look-ahead 1001", OATHSettings(kSeed, 5, 1001, 6, "c1", "hotp"), -1},
        {"HOTP nothing used yet", OATHSettings(kSeed, -1, 1, 6, "c1", "hotp"), 0},
        {"HOTP counter below that", OATHSettings(kSeed, -2, 3, 6, "c1", "hotp"), -1},
        {"1 digit", OATHSettings(kSeed, 5, 1, 1, "c1", "hotp"), 6},
        {"8 digits", OATHSettings(kSeed, 5, 1, 8, "c1", "hotp"), 6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const int digits = static_cast<int>(c.settings.length);
        if (c.lastCounter >= 0)
            EXPECT_EQ(check(c.settings, codeOf(c.lastCounter, digits)),
                      (Outcome{0, c.lastCounter}));
        else
            EXPECT_EQ(check(c.settings, codeOf(kNow / 30, digits)), refused);
    }
}

TEST_F(OATHSettingsTest, AWindowOfAYearIsRefusedRatherThanAcceptingGuesses)
{
    // 525,600 minutes on either side of now hold about two million codes of 30 seconds: any
    // six digits typed would be likely to match one, the code of now certainly.
    constexpr std::int64_t kNow = 1111111111;
    setClock(kNow);
    const OATHSettings year(kSeed, 30, 525600, 6, "c1", "totp");
    EXPECT_EQ(check(year, codeOf(kNow / 30, 6)), refused);
    EXPECT_EQ(check(year, code("123456")), refused);
}

TEST_F(OATHSettingsTest, AWindowReachingBeforeTheFirstTimeStepChecksNoNegativeStep)
{
    // An offset of 10^9 minutes reaches two billion steps before 1970; the first of them, passed
    // on as an unsigned counter, must not match.
    constexpr std::int64_t kNow = 1111111111;
    setClock(kNow);
    const std::int64_t firstStep = kNow / 30 - std::int64_t{1000000000} * 60 / 30;
    ASSERT_LT(firstStep, 0);
    EXPECT_EQ(check(OATHSettings(kSeed, 30, 1000000000, 6, "c1", "totp"), codeOf(firstStep, 6)),
              refused);

    // A window within the bounds around a clock just after 1970 (step 1, two steps either side)
    // starts at step 0: the code of step -1, that is of counter 2^64 - 1, is no passcode.
    setClock(59);
    const OATHSettings settings(kSeed, 30, 1, 8, "c1", "totp");
    bool matched = true;
    std::int64_t counter = -7;
    EXPECT_EQ(settings.CheckOTP(codeOf(-1, 8), &matched, &counter), 0);
    EXPECT_FALSE(matched);
    EXPECT_GE(counter, 0);
    for (std::int64_t step = 0; step <= 3; ++step)
        EXPECT_EQ(check(settings, codeOf(step, 8)), (Outcome{0, step})) << step;
}

TEST_F(OATHSettingsTest, AnInvalidDigitCountStopsAtOnce)
{
    // An offset of 10^8 minutes with length 0 walked hundreds of millions of steps whose every
    // code generation was refused; it is refused before the first. The bound is generous: the
    // walk took many seconds.
    setClock(1111111111);
    const OATHSettings settings(kSeed, 30, 100000000, 0, "c1", "totp");
    // The window's own walk stops at once too, whatever window it is given.
    const OATHSettings noDigits(kSeed, 0, 0, 0, "c1", "hotp");
    bool matched = true;
    std::int64_t counter = -7;

    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(check(settings, code("123456")), refused);
    EXPECT_EQ(noDigits._checkWindow(0, code("1"), 0, 100000000, &matched, &counter), QV_EINVAL);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    EXPECT_FALSE(matched);
}

TEST_F(OATHSettingsTest, AnEmptyWindowStillChecksTheSeed)
{
    // Nothing to generate: the result is the seed's decoding alone.
    EXPECT_EQ(check(OATHSettings(kSeed, 10, 0, 6, "c1", "hotp"), code("1")), noMatch);
    EXPECT_EQ(check(OATHSettings("bad", 10, 0, 6, "c1", "hotp"), code("1")), refused);
}

TEST_F(OATHSettingsTest, ClearEmptiesTheRecord)
{
    OATHSettings settings(kSeed, 30, 1, 8, "c1", "totp");
    settings.clear();
    EXPECT_EQ(settings.seed, "");
    EXPECT_EQ(settings.interval_counter, 0);
    EXPECT_EQ(settings.offset, 0);
    EXPECT_EQ(settings.length, 0);
    EXPECT_EQ(settings.capability_id, "");
    EXPECT_EQ(settings.token_type, "");
}

}  // namespace
