// The secret scan of the logs: a secret is found wherever it is written, a secret of digits only
// not where it is only a piece of a longer number, a hexadecimal value or a random UUID.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/secret_scan.h"

namespace {

struct ScanCase {
    const char* text;
    const char* secret;
    bool found;
};

class SecretScanTest : public testing::TestWithParam<ScanCase> {};

TEST_P(SecretScanTest, FindsTheSecretOnlyWhereItIsWritten)
{
    const ScanCase& row = GetParam();
    EXPECT_EQ(qvtest::findSecret(row.text, row.secret) != std::string::npos, row.found)
        << "\"" << row.secret << "\" in \"" << row.text << "\"";
}

INSTANTIATE_TEST_SUITE_P(Rows, SecretScanTest, testing::Values(
    // Written out: found.
    ScanCase{"pin=4711&x=1", "4711", true},
    ScanCase{"PIN: 4711", "4711", true},
    ScanCase{"body {\"passcode\":\"864209\"}", "864209", true},
    ScanCase{"password Correct-Horse-7 sent", "Correct-Horse-7", true},
    ScanCase{"key-4711-x", "4711", true},
    // A letters secret is found even inside a word.
    ScanCase{"xturquoisex", "turquoise", true},
    // A digits secret that is only a piece of something else: not found.
    ScanCase{"port 47113", "4711", false},
    ScanCase{"at 0x61d000000e80", "000000", false},
    ScanCase{"X-Request-ID: 633a4d7c-23a7-4711-80af-8e86cb59e43f", "4711", false},
    ScanCase{"id 4711abcd-23a7-4e11-80af-8e86cb59e43f.", "4711abcd", true},
    // Beside a UUID but not in it, or in a token only shaped nearly like one: found.
    ScanCase{"633a4d7c-23a7-9e11-80af-8e86cb59e43f 4711", "4711", true},
    ScanCase{"633a4d7c-23a7-4711-80af-8e86cb59e43", "4711", true},
    ScanCase{"633a4d7c-23a7-4711-80af-8e86cb59e43f-1", "4711", true}));

}  // namespace
