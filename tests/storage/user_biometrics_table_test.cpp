// The biometric-logon table on a real data store: the protected password per SID (letter case
// counting), kept byte for byte, zero-length values, the replacement in one transaction, the delete
// of an expected value and its answer, and the answer of HasBiometricInfo when anything fails. The
// value is a secret: it is never logged.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "runtime/exceptions.h"
#include "runtime/log.h"
#include "runtime/secure_buffer.h"
#include "storage/user_biometrics_table.h"
#include "tests/storage/data_store_fixture.h"
#include "tests/support/expect_throws.h"
#include "tests/support/stderr_capture.h"

namespace {

using nc::DataStoreTableException;
using nc::SecureBuffer;
using nc::UserBiometricsTable;
using qvtest::LogLine;

// Stores, reads and deletes biometric values through UserBiometricsTable and checks the outcome
// twice: by the table's own answers and by SQL on the file. Two spellings of one SID run through
// the tests, so that a comparison without regard to case would show up as a lost or changed row.
// Failures are provoked with a trigger and with a lock held by another connection, and after both
// the earlier value must still be readable.
constexpr const char* kSid = "S-1-5-21-1004336348-1177238915-682003330-1001";
// Differs from kSid in its first letter alone.
constexpr const char* kSmallSid = "s-1-5-21-1004336348-1177238915-682003330-1001";
constexpr const char* kNotFound = "DataStoreTableException: user biometric info not found";

// The length is passed along, so bytes after a NUL are kept; text() takes the whole view back for
// the same reason.
SecureBuffer buffer(const std::string& bytes) { return SecureBuffer(bytes.data(), bytes.size()); }

std::string text(const SecureBuffer& value) { return std::string(value.view()); }

class UserBiometricsTableTest : public qvtest::OpenDataStoreTest {
protected:
    // Builds a new object for every call, so a value that is read back has come from the store and
    // not from the object that wrote it.
    UserBiometricsTable table(const std::string& sid) { return UserBiometricsTable(*store_, sid); }

    // How many rows the SID has, as text.
    std::string rowsOf(const std::string& sid)
    {
        return file_->text("SELECT count(*) FROM userbiometrics WHERE sid = '" + sid + "';");
    }

    // "sid:hex(value)" of every row.
    std::string rows()
    {
        return file_->text(
            "SELECT group_concat(sid || ':' || hex(biometricinfo), ' ') FROM userbiometrics;");
    }
};

TEST_F(UserBiometricsTableTest, TheValueIsKeptByteForByteAndReplacedWhole)
{
    // The 13 bytes are 01, 00 and FF followed by the ten characters of " protected". Without the
    // length the string would end at the NUL, after one byte.
    const std::string first("\x01\x00\xff protected", 13);
    table(kSid).SetBiometricInfo(buffer(first));
    EXPECT_EQ(text(table(kSid).GetBiometricInfo()), first);
    EXPECT_TRUE(table(kSid).HasBiometricInfo());

    table(kSid).SetBiometricInfo(buffer("second"));
    // 7365636F6E64 is "second" in hex. A single entry means that the first row was replaced and
    // not joined by another.
    EXPECT_EQ(rows(), std::string(kSid) + ":7365636F6E64");
    const SecureBuffer read = table(kSid).GetBiometricInfo();
    EXPECT_EQ(read.size(), 6u);
    // Reads up to a terminator, which therefore has to follow the six bytes without being counted
    // in size().
    EXPECT_STREQ(read.c_str(), "second");
}

TEST_F(UserBiometricsTableTest, AZeroLengthValueIsStoredButIsNoBiometricInfo)
{
    // An empty buffer can be made by default or with a size of zero, and both have to end up as
    // the same stored value.
    for (const SecureBuffer& empty : {SecureBuffer(), SecureBuffer(std::size_t{0})}) {
        table(kSid).SetBiometricInfo(empty);
        // Tells an empty blob from NULL: for NULL the length would be NULL, and with it the whole
        // expression, instead of "blob0".
        EXPECT_EQ(file_->text("SELECT typeof(biometricinfo) || length(biometricinfo) FROM "
                              "userbiometrics;"),
                  "blob0");
        EXPECT_EQ(table(kSid).GetBiometricInfo().size(), 0u);
        EXPECT_FALSE(table(kSid).HasBiometricInfo());
    }
}

TEST_F(UserBiometricsTableTest, TheSidIsComparedWithItsLetterCase)
{
    table(kSid).SetBiometricInfo(buffer("value"));
    qvtest::expectThrows<DataStoreTableException>([&] { table(kSmallSid).GetBiometricInfo(); },
                                                  kNotFound, 1135);
    EXPECT_FALSE(table(kSmallSid).HasBiometricInfo());

    // A value under the other spelling is another row.
    table(kSmallSid).SetBiometricInfo(buffer("other"));
    table(kSmallSid).DeleteBiometricInfo();
    EXPECT_EQ(text(table(kSid).GetBiometricInfo()), "value");
}

TEST_F(UserBiometricsTableTest, DeletingRemovesTheValueAndAMissingOneIsNoError)
{
    // There is no row yet, so this call checks that deleting nothing does not throw.
    table(kSid).DeleteBiometricInfo();
    table(kSid).SetBiometricInfo(buffer("value"));
    table(kSid).DeleteBiometricInfo();
    EXPECT_EQ(rows(), "");
    qvtest::expectThrows<DataStoreTableException>([&] { table(kSid).GetBiometricInfo(); },
                                                  kNotFound, 1135);
}

// Byte for byte: a value that differs in one byte, or only in its length, stays. The other
// spelling of the SID, holding the same value, is another row and always stays.
TEST_F(UserBiometricsTableTest, TheConditionalDeleteTakesOnlyTheExpectedValueAndSaysWhether)
{
    // The optional keeps two cases apart: an empty string is a row with a zero-length value,
    // nullopt is no row.
    const struct {
        const char* name;
        std::optional<std::string> stored;  // nothing: no row
        std::string expected;
        bool deleted;
    } cases[] = {
        {"the expected value", "value", "value", true},
        {"a zero-length value", "", "", true},
        {"one byte differs", "value", "valuf", false},
        {"a longer expected value", "value", "value!", false},
        {"a zero-length expected value", "value", "", false},
        {"no row", std::nullopt, "value", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The other spelling holds exactly the expected value, so a delete that ignored the case
        // of the SID would take this row as well. The next line clears what the previous case left
        // under kSid.
        table(kSmallSid).SetBiometricInfo(buffer(c.expected));
        table(kSid).DeleteBiometricInfo();
        if (c.stored) table(kSid).SetBiometricInfo(buffer(*c.stored));

        EXPECT_EQ(table(kSid).DeleteBiometricInfoIf(buffer(c.expected)), c.deleted);
        // Both parts are needed, since a false answer has two causes. With "value" stored and
        // "valuf" expected the row is left and read back; with no row the answer is false too, but
        // nothing remains.
        const bool left = c.stored && !c.deleted;
        EXPECT_EQ(rowsOf(kSid), left ? "1" : "0");
        if (left) EXPECT_EQ(text(table(kSid).GetBiometricInfo()), *c.stored);
        EXPECT_EQ(rowsOf(kSmallSid), "1");
    }
}

TEST_F(UserBiometricsTableTest, HasBiometricInfoLogsAnyFailureAndAnswersFalse)
{
    const struct {
        const char* sid;
        const char* error;
    } cases[] = {
        {"", "Exception caught: (1046) DataStoreTableException: sid attribute empty, needs to be "
             "setted"},
        {kSid, "Exception caught: (1135) DataStoreTableException: user biometric info not found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sid);
        // Starts as true, so that a false can only come from the call.
        bool answer = true;
        const std::vector<LogLine> lines =
            qvtest::logged([&] { answer = table(c.sid).HasBiometricInfo(); });
        EXPECT_FALSE(answer);
        ASSERT_FALSE(lines.empty());
        // Only the last line is compared, which leaves room for other lines before it. The number
        // in parentheses is the exception's code: 1046 for the empty SID, 1135 for the missing
        // row.
        EXPECT_EQ(lines.back(), (LogLine{"ERROR", c.error}));
    }
}

TEST_F(UserBiometricsTableTest, AFailedReplacementKeepsThePreviousValue)
{
    table(kSid).SetBiometricInfo(buffer("old"));
    // x'6E6577' is "new", so other values still pass. ABORT undoes just the failing statement and
    // keeps the transaction open; whatever the replacement did before the insert is undone by the
    // rollback alone.
    ASSERT_EQ(file_->exec("CREATE TRIGGER refuse BEFORE INSERT ON userbiometrics WHEN "
                          "NEW.biometricinfo = x'6E6577' BEGIN SELECT RAISE(ABORT, 'refused'); "
                          "END;"),
              0);
    qvtest::expectThrows<DataStoreTableException>(
        [&] { table(kSid).SetBiometricInfo(buffer("new")); },
        "DataStoreTableException: unable to insert biometricinfo on user_biometrics table", 1243);
    EXPECT_EQ(text(table(kSid).GetBiometricInfo()), "old");

    auto writer = rawFile();
    ASSERT_EQ(writer->exec("BEGIN IMMEDIATE;"), 0);
    // The value "newer" does not match the trigger, so this failure is due to the lock, as the
    // message about the begin confirms.
    qvtest::expectThrows<DataStoreTableException>(
        [&] { table(kSid).SetBiometricInfo(buffer("newer")); },
        "DataStoreTableException: unable to begin transaction on user_biometrics table", 1137);
    ASSERT_EQ(writer->exec("COMMIT;"), 0);
    EXPECT_EQ(text(table(kSid).GetBiometricInfo()), "old");
}

TEST_F(UserBiometricsTableTest, TheValueIsNeverLogged)
{
    const std::string secret = "Pr0tected-Passw0rd-Blob";
    const int previous = nc::logging::exchangeLevel(nc::logging::XTRCE);
    qvtest::StderrCapture log;
    // Goes through storing, checking, reading and deleting, and ends with a check that fails,
    // because HasBiometricInfo logs its failures.
    table(kSid).SetBiometricInfo(buffer(secret));
    EXPECT_TRUE(table(kSid).HasBiometricInfo());
    EXPECT_EQ(text(table(kSid).GetBiometricInfo()), secret);
    table(kSid).DeleteBiometricInfo();
    EXPECT_FALSE(table(kSid).HasBiometricInfo());
    // Put back before the check below, so that it is restored whether or not the secret was found.
    nc::logging::exchangeLevel(previous);
    EXPECT_EQ(log.text().find(secret), std::string::npos) << log.text();
}

}  // namespace
