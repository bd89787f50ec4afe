// The OATH seed table and the table of used passcodes on a real data store.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "runtime/exceptions.h"
#include "storage/capabilities_table.h"
#include "storage/oath_table.h"
#include "storage/otp_usage_table.h"
#include "tests/storage/data_store_fixture.h"
#include "tests/support/expect_throws.h"
#include "tests/support/secret_scan.h"
#include "tests/support/stderr_capture.h"
#include "user_records/capability/capability.h"

namespace {

using nc::DataStoreTableException;
using nc::OATHSettings;
using nc::OATHTable;
using nc::OTPUsageTable;

// "capability_id/seed/interval_counter/offset/length/token_type"
std::string describe(const OATHSettings& s)
{
    // Puts the fields in the same order and with the same separator as rows() below, so a record
    // read through the class and a row read by SQL can be compared with the same kind of text.
    return s.capability_id + "/" + s.seed + "/" + std::to_string(s.interval_counter) + "/" +
           std::to_string(s.offset) + "/" + std::to_string(s.length) + "/" + s.token_type;
}

// Tests the seed table through short-lived table objects over one open store, and checks the
// outcome with SQL on the file as well as through the class.
class OATHTableTest : public qvtest::OpenDataStoreTest {
protected:
    // Returns a new object on each call, so nothing remembered in an object can stand in for what
    // was written to the store.
    OATHTable table(const std::string& capabilityId) { return OATHTable(*store_, capabilityId); }

    void storeCapability(const std::string& user, const char* id, const char* type = "oath")
    {
        // Only the user, the id and the type vary; the remaining fields are fillers on which no
        // check here depends.
        nc::CapabilitiesTable(*store_, user).SetCapability(nc::Capability(id, "n", type, "", 0));
    }

    std::string rows()
    {
        // The inner SELECT orders the rows so that the joined text is predictable. A NULL in any
        // column would make the row's whole text NULL, and group_concat would leave that row out.
        return file_->text(
            "SELECT group_concat(capability_id || '/' || seed || '/' || interval_counter || '/' || "
            "offset || '/' || length || '/' || token_type, ' ') FROM (SELECT * FROM oath ORDER BY "
            "capability_id);");
    }
};

TEST_F(OATHTableTest, SettingsAreStoredUnderTheBoundIdAndReplacedWhole)
{
    // The record carries the id "other" while the table is bound to "cap1". The bound id must win,
    // on storing and on reading back.
    table("cap1").SetOATHSettings(OATHSettings("SEED1", 30, 1, 6, "other", "totp"));
    table("cap2").SetOATHSettings(OATHSettings("SEED2", 5, 10, 8, "", "hotp"));
    EXPECT_EQ(describe(table("cap1").GetOATHSettings()), "cap1/SEED1/30/1/6/totp");
    EXPECT_EQ(describe(table("cap2").GetOATHSettings()), "cap2/SEED2/5/10/8/hotp");

    table("cap1").SetOATHSettings(OATHSettings("SEED3", 60, 2, 7, "cap1", "hotp"));
    // The second store changes each value of the cap1 row, from 30/1/6/totp to 60/2/7/hotp, and
    // must leave cap2 alone.
    EXPECT_EQ(rows(), "cap1/SEED3/60/2/7/hotp cap2/SEED2/5/10/8/hotp");

    // Ids compare byte for byte; the record's own id names no row.
    for (const char* missing : {"other", "CAP1", "cap"})
        qvtest::expectThrows<DataStoreTableException>(
            [&] { table(missing).GetOATHSettings(); },
            "DataStoreTableException: oath settings not found", 1135);
}

TEST_F(OATHTableTest, HotpCounterChangesOnlyTheHotpRowOfTheId)
{
    table("h").SetOATHSettings(OATHSettings("S", 5, 10, 6, "h", "hotp"));
    table("t").SetOATHSettings(OATHSettings("S", 30, 1, 6, "t", "totp"));
    table("h").UpdateHotpCounter(9);
    // A TOTP row keeps its interval of 30 in the same column as the HOTP counter, so an update
    // that ignored the token type would overwrite the interval with 9.
    table("t").UpdateHotpCounter(9);
    table("missing").UpdateHotpCounter(9);
    // Neither the unknown id nor the upper-case one raises an error or adds a row: of the four
    // updates only the first takes effect, and h goes from 5 to 9.
    table("H").UpdateHotpCounter(11);
    EXPECT_EQ(rows(), "h/S/9/10/6/hotp t/S/30/1/6/totp");
}

TEST_F(OATHTableTest, SeedsOfAUserAreFoundThroughTheUsersCapabilities)
{
    storeCapability("Alice", "c1");
    storeCapability("Alice", "c2");  // no seed
    storeCapability("Alice", "c3", "sms");
    storeCapability("bob", "c4");
    // "c9" has a seed but belongs to no user's capability, so it must not turn up in any of the
    // lists below.
    for (const char* id : {"c1", "c4", "c9"})
        table(id).SetOATHSettings(OATHSettings("S", 30, 1, 6, id, "totp"));

    // User names match here without regard to case, unlike capability ids. Alice gets c1 alone,
    // since c2 and c3 have no seed; an unknown or empty user gets an empty list, not an exception.
    const struct {
        const char* user;
        std::vector<std::string> ids;
    } cases[] = {{"alice", {"c1"}}, {"ALICE", {"c1"}}, {"bob", {"c4"}}, {"carol", {}}, {"", {}}};
    for (const auto& c : cases) {
        std::vector<std::string> ids;
        // The table is bound to an empty id because this lookup goes by the user name and does not
        // use the bound id.
        for (const auto& seed : table("").GetOATHSettingsForUser(c.user))
            ids.push_back(seed.capability_id);
        EXPECT_EQ(ids, c.ids) << c.user;
    }
}

TEST_F(OATHTableTest, DeleteAllNeedsNoBoundIdAndLeavesNothing)
{
    // The first call meets an empty table and must pass without an exception.
    table("").DeleteAll();
    table("c1").SetOATHSettings(OATHSettings("S", 30, 1, 6, "c1", "totp"));
    table("c2").SetOATHSettings(OATHSettings("S", 30, 1, 6, "c2", "hotp"));
    table("").DeleteAll();
    EXPECT_EQ(file_->text("SELECT count(*) FROM oath;"), "0");
    qvtest::expectThrows<DataStoreTableException>(
        [&] { table("c1").GetOATHSettings(); }, "DataStoreTableException: oath settings not found",
        1135);
}

// Does the same for used passcodes, where a row is made up of user, passcode and counter.
class OTPUsageTableTest : public qvtest::OpenDataStoreTest {
protected:
    OTPUsageTable table(const std::string& user) { return OTPUsageTable(*store_, user); }

    std::string rows()
    {
        // The counter comes before the passcode in the ordering. With no rows group_concat gives
        // NULL, which the tests see as an empty text.
        return file_->text(
            "SELECT group_concat(username || '/' || otp || '/' || counter, ' ') FROM (SELECT * "
            "FROM otp_usage ORDER BY username, counter, otp);");
    }
};

TEST_F(OTPUsageTableTest, APasscodeIsRecordedOncePerUserAndCounter)
{
    table("alice").SetOTPUsed("123456", 100);
    // The second insert repeats user, passcode and counter, and the refusal is what exposes a
    // reused passcode. The three stores after it each change one part, the counter or the user,
    // and are accepted.
    qvtest::expectThrows<DataStoreTableException>(
        [&] { table("alice").SetOTPUsed("123456", 100); },
        "DataStoreTableException: unable to execute statement on otp_usage table", 1243);
    table("alice").SetOTPUsed("123456", 101);
    table("ALICE").SetOTPUsed("123456", 100);  // user names compare byte for byte
    table("bob").SetOTPUsed("123456", 100);
    // Upper case sorts before lower case in a byte comparison, hence ALICE first.
    EXPECT_EQ(rows(), "ALICE/123456/100 alice/123456/100 alice/123456/101 bob/123456/100");
}

TEST_F(OTPUsageTableTest, NullPasscodeIsRefusedAndAnEmptyOneIsStored)
{
    // A null pointer is refused by the store and by the lookup with the same error, whereas an
    // empty string counts as an ordinary value.
    const std::vector<std::function<void()>> calls = {
        [&] { table("alice").SetOTPUsed(nullptr, 1); },
        [&] { table("alice").GetOTPUsageCount(nullptr); }};
    for (const auto& call : calls)
        qvtest::expectThrows<DataStoreTableException>(
            call, "DataStoreTableException: otp attribute empty, needs to be setted", 1046);
    EXPECT_EQ(rows(), "");

    table("alice").SetOTPUsed("", 1);
    EXPECT_TRUE(table("alice").GetOTPUsageCount(""));
    // quote() tells an empty text, shown as '', from a stored NULL, shown as NULL.
    EXPECT_EQ(file_->text("SELECT quote(otp) FROM otp_usage;"), "''");
}

TEST_F(OTPUsageTableTest, UsageCountMatchesUserAndPasscodeWhateverTheCounter)
{
    table("alice").SetOTPUsed("111111", 1);
    table("alice").SetOTPUsed("111111", 2);
    table("alice").SetOTPUsed("222222", 3);
    // The last case is the stored passcode short of one digit, so a match on the beginning would
    // be caught; the one before the last two shows that the user name is compared with its case.
    const struct {
        const char* user;
        const char* otp;
        bool used;
    } cases[] = {{"alice", "111111", true},  {"alice", "222222", true}, {"alice", "333333", false},
                 {"ALICE", "111111", false}, {"bob", "111111", false},  {"alice", "11111", false}};
    for (const auto& c : cases)
        EXPECT_EQ(table(c.user).GetOTPUsageCount(c.otp), c.used) << c.user << " " << c.otp;
}

TEST_F(OTPUsageTableTest, DeleteOlderThanRemovesOnlyTheUsersRowsBelowTheBound)
{
    for (long long counter : {10, 11, 12}) table("alice").SetOTPUsed("123456", counter);
    table("bob").SetOTPUsed("123456", 5);
    // The bound itself is kept: with 10 nothing of alice's goes, with 12 the rows 10 and 11 go,
    // and only 13 removes the last one. Bob's counter 5 lies below all three bounds and still
    // stays.
    table("alice").DeleteOlderThan(10);
    EXPECT_EQ(rows(), "alice/123456/10 alice/123456/11 alice/123456/12 bob/123456/5");
    table("alice").DeleteOlderThan(12);
    EXPECT_EQ(rows(), "alice/123456/12 bob/123456/5");
    EXPECT_TRUE(table("alice").GetOTPUsageCount("123456"));
    table("alice").DeleteOlderThan(13);
    EXPECT_FALSE(table("alice").GetOTPUsageCount("123456"));
    EXPECT_EQ(rows(), "bob/123456/5");
}

// Seeds and passcodes stay out of the log, also at the most detailed level and when a step fails.
TEST_F(OTPUsageTableTest, SecretsAreNeverLogged)
{
    constexpr const char* kSeed = "JBSWY3DPEHPK3PXP";
    constexpr const char* kPasscode = "918273";
    // The level is raised before the tables are used, so their most detailed messages are captured
    // too.
    nc::logging::exchangeLevel(nc::logging::XTRCE);
    qvtest::StderrCapture log;
    OATHTable seeds(*store_, "c1");
    seeds.SetOATHSettings(OATHSettings(kSeed, 30, 1, 6, "c1", "totp"));
    // Reading the seed back shows that it really passed through the store and the load whose
    // messages are searched below.
    EXPECT_EQ(seeds.GetOATHSettings().seed, kSeed);
    table("alice").SetOTPUsed(kPasscode, 1);
    EXPECT_TRUE(table("alice").GetOTPUsageCount(kPasscode));
    // The repeated passcode forces a failing statement, whose error message could otherwise carry
    // the bound values into the log.
    EXPECT_THROW(table("alice").SetOTPUsed(kPasscode, 1), DataStoreTableException);
    const std::string text = log.text();
    // Makes sure that the capture holds the failure's message, since the two searches below would
    // also pass on an empty text.
    EXPECT_NE(text.find("Exception: DataStoreTableException"), std::string::npos);
    EXPECT_EQ(text.find(kSeed), std::string::npos);
    EXPECT_EQ(qvtest::findSecret(text, kPasscode), std::string::npos);
}

}  // namespace
