/*
 * Pins the error numbers and texts that callers depend on: the table lookup, the conversions from
 * C library, Win32 and SQLite codes, and the messages WrappedException builds from the table.
 * Expected values are mostly literal numbers, so that renumbering a constant shows up as a
 * failure.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "runtime/error_codes.h"
#include "runtime/exceptions.h"

namespace {

using namespace nc::err;

TEST(ErrorTable, LookupFindsTheFirstMatchingRow)
{
    const ErrorInfo& einval = findError(1046);
    EXPECT_EQ(einval.code, 1046);
    EXPECT_STREQ(einval.name, "QV_EINVAL");
    EXPECT_STREQ(einval.message, "Invalid argument");

    EXPECT_STREQ(findError(1061).name, "QV_EALREADY");
    EXPECT_STREQ(findError(1392).message, "The user's account has expired.");
    EXPECT_STREQ(findError(1250).name, "QV_SQLITE_DATABASE_NOTADB");

    // A code without a row, 0 included, gives a row with code 0 and null name and message, so
    // callers must check the name before printing it.
    for (int code : {0, 1024, 1425, 4101, -1}) {
        const ErrorInfo& none = findError(code);
        EXPECT_EQ(none.code, 0) << code;
        EXPECT_EQ(none.name, nullptr);
        EXPECT_EQ(none.message, nullptr);
    }
}

// The lookup stops at the first match, so if two names shared a number the later one would come
// back under the wrong name and fail here.
TEST(ErrorTable, EveryNamedCodeFindsItsOwnRow)
{
    const std::pair<int, const char*> named[] = {
        {QV_EPERM, "QV_EPERM"},           {QV_ERANGE, "QV_ERANGE"},
        {QV_ENOTIMPL, "QV_ENOTIMPL"},     {QV_ETIMEOUT, "QV_ETIMEOUT"},
        {QV_JSON_INVALID_TYPE, "QV_JSON_INVALID_TYPE"},
        {QV_HASH_FAIL, "QV_HASH_FAIL"},   {QV_HTTP_AUTHENTICATION_ERROR, "QV_HTTP_AUTHENTICATION_ERROR"},
        {QV_AUTH_STATUS_NOT_FOUND, "QV_AUTH_STATUS_NOT_FOUND"},
        {QV_AUTH_STATUS_ACCOUNT_EXPIRED, "QV_AUTH_STATUS_ACCOUNT_EXPIRED"},
    };
    for (const auto& [code, name] : named) EXPECT_STREQ(findError(code).name, name);
}

TEST(ErrorCodes, ConnectivityErrors)
{
    std::set<int> connectivity;
    // The whole range is scanned, so a code wrongly added to the connectivity group fails as
    // surely as one left out.
    for (int code = 1000; code < 5000; ++code)
        if (isConnectivityError(code)) connectivity.insert(code);
    EXPECT_EQ(connectivity, (std::set<int>{1326, 1327, 1328, 1337}));
}

TEST(ErrorCodes, Conversions)
{
    EXPECT_EQ(fromErrno(0), 0);
    // The results fit one offset per source: 2 + 1024 = 1026, 5 + 4096 = 4101 and 26 + 1224 =
    // 1250. Zero is not shifted and stays success.
    EXPECT_EQ(fromErrno(2), 1026);
    EXPECT_EQ(fromWin32Error(0), 0);
    EXPECT_EQ(fromWin32Error(5), 4101);
    EXPECT_EQ(fromSqliteResult(0), 0);
    EXPECT_EQ(fromSqliteResult(26), 1250);
}

TEST(ErrorCodes, ACaughtFailureIsNeverSuccess)
{
    // Code 0 from an exception gives the guard's own failure; any other code passes as it is,
    // negative HRESULTs included.
    const struct {
        std::int32_t code, failure, expected;
    } cases[] = {
        {0, QV_EFAIL, QV_EFAIL}, {0, 574, 574},           {4109, QV_EFAIL, 4109},
        {1046, 574, 1046},       {-2147467259, 574, -2147467259},
    };
    for (const auto& c : cases)
        EXPECT_EQ(failureCode(c.code, c.failure), c.expected) << c.code << " " << c.failure;
}

TEST(WrappedException, MessagesFromTheTable)
{
    const int previous = nc::logging::exchangeLevel(nc::logging::OFF);
    const struct {
        int code;
        const char* detail;
        const char* message;
        int carried;
    } cases[] = {
        {1046, "", "QV_EINVAL: Invalid argument", 1046},
        {1137, "D", "QV_EFAIL: D", 1137},
        {4101, "", "Original error code: 4101: ???", 1134},
        {4101, "D", "Original error code: 4101: D", 1134},
        {1061, "", "QV_EALREADY: Already in progress", 1061},
        {1425, "", "Original error code: 1425: ???", 1134},
    };
    for (const auto& c : cases) {
        const nc::WrappedException e(c.code, c.detail);
        EXPECT_STREQ(e.what(), c.message);
        EXPECT_EQ(e.getCode(), c.carried) << c.code;
    }
    nc::logging::exchangeLevel(previous);
}

}  // namespace
