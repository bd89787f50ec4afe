// The benchmark's helpers: the spread of a series (median and quartiles between the nearest
// ranks), the reading of a series, the passcodes of a time-based seed (RFC 6238's vectors), and
// the roads' profiles as qvlogonui reads them.
#include <gtest/gtest.h>

#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "tools/bench/road_profile.h"
#include "tools/bench/statistics.h"
#include "tools/bench/totp_code.h"
#include "tools/logonui/profile.h"

namespace {

struct SpreadCase {
    const char* name;
    std::vector<double> values;
    qvbench::Spread expected;
};

void PrintTo(const SpreadCase& spreadCase, std::ostream* out) { *out << spreadCase.name; }

class SpreadTest : public ::testing::TestWithParam<SpreadCase> {};

TEST_P(SpreadTest, GivesMedianAndQuartilesBetweenTheNearestRanks)
{
    const auto spread = qvbench::spreadOf(GetParam().values);
    const auto& expected = GetParam().expected;
    EXPECT_DOUBLE_EQ(spread.minimum, expected.minimum);
    EXPECT_DOUBLE_EQ(spread.lowerQuartile, expected.lowerQuartile);
    EXPECT_DOUBLE_EQ(spread.median, expected.median);
    EXPECT_DOUBLE_EQ(spread.upperQuartile, expected.upperQuartile);
    EXPECT_DOUBLE_EQ(spread.maximum, expected.maximum);
}

INSTANTIATE_TEST_SUITE_P(
    Series, SpreadTest,
    ::testing::Values(
        SpreadCase{"one_value", {7}, {7, 7, 7, 7, 7}},
        SpreadCase{"two_values", {10, 20}, {10, 12.5, 15, 17.5, 20}},
        SpreadCase{"odd_count_unsorted", {5, 1, 4, 2, 3}, {1, 2, 3, 4, 5}},
        SpreadCase{"even_count", {1, 2, 3, 4}, {1, 1.75, 2.5, 3.25, 4}},
        SpreadCase{"repeated_values", {3, 3, 3, 9}, {3, 3, 3, 4.5, 9}},
        SpreadCase{"outlier_moves_only_the_top", {1, 2, 3, 4, 1000}, {1, 2, 3, 4, 1000}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SpreadTextTest, NamesEveryFigureWithTheDecimalsAsked)
{
    EXPECT_EQ(qvbench::spreadText({1, 1.75, 2.5, 3.25, 4}, 2),
              "median 2.50, min 1.00, Q1 1.75, Q3 3.25, max 4.00");
    EXPECT_EQ(qvbench::spreadText({0, 0, 6, 12, 12}, 0), "median 6, min 0, Q1 0, Q3 12, max 12");
}

TEST(SpreadTest, RefusesAnEmptySeries)
{
    EXPECT_THROW(qvbench::spreadOf({}), std::invalid_argument);
}

TEST(ParseValuesTest, ReadsNumbersSeparatedByAnyWhiteSpaceAndRefusesAnythingElse)
{
    EXPECT_EQ(qvbench::parseValues(" 1.5\n2\t-3e1 \n"), (std::vector<double>{1.5, 2, -30}));
    EXPECT_TRUE(qvbench::parseValues("\n").empty());
    for (const char* bad : {"1 2ms", "nan", "inf", "1,5", "--"}) {
        try {
            qvbench::parseValues(bad);
            ADD_FAILURE() << "accepted '" << bad << "'";
        } catch (const std::invalid_argument& e) {
            EXPECT_NE(std::string(e.what()).find("not a number"), std::string::npos) << bad;
        }
    }
}

// RFC 6238's SHA-1 vectors: the seed "12345678901234567890" in Base32, eight digits.
TEST(TotpCodeTest, GivesTheCodeOfTheTimeStepHoldingTheTime)
{
    qvtestidp::OathSeed seed;
    seed.key = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";
    seed.period = 30;
    seed.length = 8;
    const struct {
        std::int64_t time;
        const char* code;
    } vectors[] = {{59, "94287082"},         {1111111109, "07081804"}, {1111111111, "14050471"},
                   {1234567890, "89005924"}, {2000000000, "69279037"}, {20000000000, "65353130"}};
    for (const auto& vector : vectors)
        EXPECT_EQ(qvbench::totpCode(seed, vector.time), vector.code) << vector.time;

    // Every second of a step (1111111080 to 1111111109) gives the step's code, the next second
    // the next step's; six digits are the last six.
    seed.length = 6;
    EXPECT_EQ(qvbench::totpCode(seed, 1111111080), "081804");
    EXPECT_EQ(qvbench::totpCode(seed, 1111111110), "050471");
    EXPECT_EQ(qvbench::totpCode(seed, 1111111111), "050471");
}

TEST(TotpCodeTest, RefusesWhatIsNoTimeBasedSeed)
{
    qvtestidp::OathSeed seed;
    seed.key = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";
    auto counterBased = seed;
    counterBased.tokenType = "hotp";
    auto noPeriod = seed;
    noPeriod.period = 0;
    auto badKey = seed;
    badKey.key = "not base32!";
    for (const auto& bad : {counterBased, noPeriod, badKey})
        EXPECT_THROW(qvbench::totpCode(bad, 59), std::invalid_argument) << bad.key;
    EXPECT_THROW(qvbench::totpCode(seed, -1), std::invalid_argument);
}

// A road's profile keeps everything of its own but the server's URL, the log level and the
// clocks, which the benchmark sets: a clock member the road had is replaced, not merged.
TEST(RoadProfileTest, PointsTheRoadAtTheServerWithTheBenchmarksLogLevelAndClocks)
{
    const std::string road = R"({
  "computer_name": "QV-WKS01",
  "local_accounts": [{"name": "keydemo", "password": "keydemo-password"}],
  "security_keys": [{"name": "Demo key", "transport": "usb", "presence": "touch",
                     "credentials": [{"rp_id": "127.0.0.1", "user": "keydemo"}]}],
  "identity_server": {"url": "https://127.0.0.1:47443/qvrealm", "ca_path": "idp-ca.pem"},
  "configuration": {"conf_version": 12, "version": "v2", "platform": "windows",
                    "apis": [{"id": "demo-api", "secret": "8e5f939c6ad1f8418fb2294880f0a570"}]},
  "log_level": 4,
  "clocks": {"monotonic_rate": 10, "system_time_offset": 3600}
})";
    qvbench::RoadSettings settings;
    settings.serverUrl = "https://127.0.0.1:40001/qvrealm";
    settings.monotonicRate = 100000;

    const auto real = qvlogonui::parseProfile(qvbench::roadProfile(road, settings));
    EXPECT_EQ(real.identityServerUrl, "https://127.0.0.1:40001/qvrealm");
    EXPECT_EQ(real.identityServerCa, "idp-ca.pem");
    EXPECT_EQ(real.computerName, "QV-WKS01");
    ASSERT_EQ(real.localAccounts.size(), 1u);
    EXPECT_EQ(real.logLevel, 3);
    EXPECT_EQ(real.clocks.monotonicRate, 100000);
    EXPECT_FALSE(real.clocks.systemTime);
    EXPECT_FALSE(real.clocks.systemTimeOffset);

    ASSERT_EQ(real.securityKeys.size(), 1u);
    ASSERT_EQ(real.securityKeys[0].credentials.size(), 1u);
    EXPECT_EQ(real.securityKeys[0].credentials[0].signCount, 0u);

    // The module's reader checks the configuration: the largest attempt time it allows passes.
    settings.systemTime = 1111111111;
    settings.logLevel = 2;
    settings.loginAttemptMinutes = 120;
    settings.signCount = 300;
    const auto held = qvlogonui::parseProfile(qvbench::roadProfile(road, settings));
    EXPECT_EQ(held.clocks.systemTime, 11111111110000000LL);
    EXPECT_EQ(held.logLevel, 2);
    ASSERT_TRUE(held.configuration);
    EXPECT_NE(held.configuration->find("\"login_attempt_timeout\": 120"), std::string::npos)
        << *held.configuration;
    EXPECT_EQ(held.securityKeys[0].credentials[0].signCount, 300u);

    for (const char* bad : {"", "[]", R"({"identity_server": "https://x"})", R"({"a": 1})",
                            R"({"identity_server": {"url": "https://x"}})"})
        EXPECT_THROW(qvbench::roadProfile(bad, settings), std::invalid_argument) << bad;
}

}  // namespace
