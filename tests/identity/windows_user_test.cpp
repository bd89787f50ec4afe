// kestrov::User as the credential-provider layer has it: the logon name that keys its stored
// data, the two storage caches, the biometric and SID checks, the guard that turns every failure
// of construction into nc::UserCreationException, and the row it stores back. Real data store
// files on the simulated corp machine; the join type is kept once per process, and CTest runs
// every test in a process of its own.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "identity/windows_user/windows_user.h"
#include "platform/sim/accounts.h"
#include "runtime/exceptions.h"
#include "runtime/secure_buffer.h"
#include "storage/capabilities_table.h"
#include "storage/data_store.h"
#include "storage/smart_cards_table.h"
#include "storage/user_biometrics_table.h"
#include "storage/user_info_table.h"
#include "tests/identity/windows_user_fixture.h"
#include "tests/support/expect_throws.h"

namespace {

using qvtest::LogLine;
using qvtest::logged;
using qvtest::Membership;
namespace corp = qvtest::corp;

using WindowsUserTest = qvtest::WindowsUserTest;

// Needs the whole line, level and text, to be equal once qvtest::unindented has run over the log,
// so a wanted line is written without the indentation of the scope it was logged in. A text that
// is merely contained in a logged line does not count.
bool hasLine(const std::vector<LogLine>& lines, const LogLine& wanted)
{
    for (const LogLine& line : qvtest::unindented(lines))
        if (line == wanted) return true;
    return false;
}

// ---- Logon name -----------------------------------------------------------------------------------

class LogonNameTest : public WindowsUserTest, public ::testing::WithParamInterface<Membership> {};

TEST_P(LogonNameTest, IsTheUpnOnlyForAzureADAccountsOnAzureADOnlyComputers)
{
    corpMachine(false);
    // Has to come before the first User of the process is built. The join type is read once and
    // kept, so a membership set later would have no effect on the logon name.
    qvtest::setMembership(GetParam());
    const bool azureOnly = GetParam() == Membership::kAzureOnly;
    // The logon cache knows bob's UPN by his SID.
    cacheAzureName("Sid2Name", corp::kBobSid, corp::kBobUpn);
    // Has no entry in the logon cache, unlike bob's SID, so a User built with it gets no UPN.
    const std::string otherSid = "S-1-12-1-1-2-3-4";
    // The second row fixes that an Azure AD account without a UPN answers with the empty UPN and
    // does not fall back to "bob". The third shows that the domain is compared by letter case:
    // "azuread" is treated like any other domain.
    const struct {
        const char* what;
        const char* domain;
        std::string sid;
        const char* onAzureOnly;  // the logon name there; elsewhere it is the name, "bob"
    } cases[] = {
        {"Azure AD account", "AzureAD", corp::kBobSid, "bob@contoso.com"},
        {"Azure AD account without UPN", "AzureAD", otherSid, ""},
        {"other letter case", "azuread", otherSid, "bob"},
        {"domain account", "CORP", otherSid, "bob"},
        {"local account", ".", otherSid, "bob"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto user = std::make_shared<kestrov::User>("bob", c.domain, c.sid);
        ASSERT_EQ(user->name, "bob");
        // Asking through a pointer to the base class checks that getLogonName is virtual, so code
        // that knows no more than nc::User still gets the UPN.
        const std::shared_ptr<const nc::User> base = user;
        EXPECT_EQ(base->getLogonName(), azureOnly ? c.onAzureOnly : "bob");

        // The base alone always answers with the name.
        nc::User plain;
        // The plain base object carries the same three fields, so a different answer can come from
        // nothing but the overriding method.
        plain.name = user->name;
        plain.upn = user->upn;
        plain.domain = user->domain;
        EXPECT_EQ(plain.getLogonName(), "bob");
    }
}

// Four memberships times five accounts give twenty logon names. The UPN rule applies under
// kAzureOnly alone; a hybrid computer answers with the name, as a domain or workgroup one does.
INSTANTIATE_TEST_SUITE_P(Machines, LogonNameTest,
                         ::testing::Values(Membership::kAzureOnly, Membership::kHybrid,
                                           Membership::kDomain, Membership::kWorkgroup),
                         [](const auto& info) {
                             return std::string(qvtest::membershipName(info.param));
                         });

// ---- Storage caches -------------------------------------------------------------------------------

TEST_F(WindowsUserTest, LastCapabilityIsFoundOnceThenKeptAndAMissIsAskedAgain)
{
    corpMachine();
    kestrov::User user(corp::kJdoeSid);
    // The capability rows below are written under "jdoe". Were the logon name anything else, the
    // lookups would miss for the wrong reason.
    ASSERT_EQ(user.getLogonName(), "jdoe");

    // Two rounds, because a miss must not be kept: the second call has to ask the table again and
    // log the same line again. A remembered miss would also hide the capability stored below.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        std::optional<nc::Capability> found;
        const auto lines = logged([&] { found = user.GetLastUsedCapability(); });
        EXPECT_FALSE(found.has_value());
        EXPECT_TRUE(hasLine(lines, {"DEBUG", "Could not determine last capability used by user"}));
    }

    const nc::Capability sms("f1", "+34 600 000 001", "sms", "", 0);
    const nc::Capability oath("f2", "authenticator", "oath", "totp", 0);
    {
        // The block ends the life of this store and table before the user is asked again, so the
        // answer does not depend on a store the test still holds open.
        nc::DataStore store;
        nc::CapabilitiesTable table(store, "jdoe");
        table.SetCapabilitiesList({sms, oath});
        table.SetCapabilityUsed(sms, "corp.example.com");
    }
    // A capability used since the miss is found by the next call.
    auto found = user.GetLastUsedCapability();
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->id, "f1");

    // Once found it is kept, whatever the table says afterwards.
    {
        nc::DataStore store;
        nc::CapabilitiesTable table(store, "jdoe");
        // The list now names f2 alone, and f2 is marked as used, so a fresh read would no longer
        // lead to f1. Getting f1 again shows that the value came from the cache in the User.
        table.SetCapabilitiesList({oath});
        table.SetCapabilityUsed(oath, "corp.example.com");
    }
    found = user.GetLastUsedCapability();
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->id, "f1");
    EXPECT_EQ(found->type, "sms");
}

TEST_F(WindowsUserTest, AStoreThatCannotBeOpenedReachesTheCallerOfEveryStorageQuestion)
{
    corpMachine();
    kestrov::User user(corp::kJdoeSid);
    // Broken after construction, so the exceptions below belong to the three questions.
    // Construction itself survives a failing store, as AStoreThatFailsLeavesTheUserBuilt shows;
    // these calls pass the failure on.
    breakDataStore();
    const std::vector<std::pair<const char*, std::function<void()>>> calls = {
        {"GetLastUsedCapability", [&] { user.GetLastUsedCapability(); }},
        {"GetLastUsedSmartCard", [&] { user.GetLastUsedSmartCard(); }},
        {"HasBiometricEnrolled", [&] { user.HasBiometricEnrolled(); }},
    };
    for (const auto& [what, call] : calls) {
        SCOPED_TRACE(what);
        EXPECT_THROW(call(), nc::Exception);
    }
}

TEST_F(WindowsUserTest, LastSmartCardComesInTheCardRecordsOrderAsUtf16)
{
    corpMachine();
    kestrov::User user(corp::kJdoeSid);
    // Smart cards are keyed by the UPN, where capabilities are keyed by the logon name. The table
    // below is opened under this same UPN.
    ASSERT_EQ(user.GetUpn(), corp::kJdoeUpn);

    std::optional<nc::smartcard::SmartCardInfo> card;
    auto lines = logged([&] { card = user.GetLastUsedSmartCard(); });
    EXPECT_FALSE(card.has_value());
    EXPECT_TRUE(hasLine(lines, {"DEBUG", "Could not determine last smart card used by user"}));

    // All five texts differ, so two swapped fields would be noticed. The "ë" is two bytes in UTF-8
    // but one unit in UTF-16, which tells a real conversion from widening byte by byte.
    const nc::SmartCardRow row{"Lëser 0", "Yubico YubiKey", "Microsoft Smart Card Key Storage Provider",
                               "a3c1-container", "USB\\VID_1050&PID_0407\\7&2A", true};
    {
        nc::DataStore store;
        nc::SmartCardsTable table(store, corp::kJdoeUpn);
        table.SetSmartcard(row);
        table.UpdateLastTimeUsed(row);
    }
    card = user.GetLastUsedSmartCard();
    ASSERT_TRUE(card.has_value());
    // The device path stands fifth in the stored row and first here; the other texts keep their
    // order behind it.
    const nc::smartcard::SmartCardInfo expected{u"USB\\VID_1050&PID_0407\\7&2A", u"Lëser 0",
                                                u"Yubico YubiKey",
                                                u"Microsoft Smart Card Key Storage Provider",
                                                u"a3c1-container", true};
    EXPECT_TRUE(*card == expected);
}

TEST_F(WindowsUserTest, OnAnAzureOnlyComputerAnAzureADAccountsCapabilitiesAreKeyedByItsUpn)
{
    corpMachine(false);
    qvtest::setMembership(Membership::kAzureOnly);
    cacheAzureName("Sid2Name", corp::kBobSid, corp::kBobUpn);
    kestrov::User bob("bob", "AzureAD", corp::kBobSid);
    ASSERT_EQ(bob.getLogonName(), corp::kBobUpn);

    const nc::Capability push("f3", "phone", "push", "", 0);
    {
        nc::DataStore store;
        // Both owners get the same capability, but the use is recorded under the UPN alone. A
        // lookup keyed by "bob" would find a list with nothing used in it and return no value.
        for (const char* owner : {"bob", corp::kBobUpn}) {
            nc::CapabilitiesTable table(store, owner);
            table.SetCapabilitiesList({push});
        }
        // Only the row under the UPN was used.
        nc::CapabilitiesTable(store, corp::kBobUpn).SetCapabilityUsed(push, "");
    }
    const auto found = bob.GetLastUsedCapability();
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->id, "f3");
}

TEST_F(WindowsUserTest, BuildingUsersAndSettingPasswordsAtTheMostDetailedLevelLogsNoPassword)
{
    corpMachine();
    nc::logging::exchangeLevel(nc::logging::XTRCE);
    const auto lines = logged([] {
        kestrov::User jdoe(corp::kJdoeSid);
        // The length counts UTF-16 units: "Pässwörd-1" has 10, though its UTF-8 form has 12 bytes.
        // A wrong count would store another text than the one searched for in the log.
        jdoe.SetPassword(nc::SecureWString(u"Pässwörd-1", 10));
        jdoe.SetNewPassword(nc::SecureWString(u"Nëw-Pässwörd-2", 14));
        // Goes through the constructor that takes a full account name, so that path is logged at
        // this level too, and the password is then copied from one user to the other.
        kestrov::User again("CORP\\jdoe", true, "");
        again.SetPassword(jdoe.GetPassword());
        again.Dump(nc::logging::XTRCE);
        (void)again.GetLastUsedCapability();
    });
    // Without any line the loop below would pass having checked nothing.
    ASSERT_FALSE(lines.empty());
    for (const LogLine& line : lines) {
        EXPECT_EQ(line.text.find("Pässwörd-1"), std::string::npos) << line;
        EXPECT_EQ(line.text.find("Nëw-Pässwörd-2"), std::string::npos) << line;
    }
}

// ---- Biometrics and SID texts ---------------------------------------------------------------------

TEST_F(WindowsUserTest, BiometricEnrolmentNeedsANonEmptySecretForTheUsersSid)
{
    corpMachine();
    kestrov::User user(corp::kJdoeSid);
    EXPECT_FALSE(user.HasBiometricEnrolled());

    // One User is asked again after each write and its answer goes from false to true, so
    // enrolment is looked up per call and not cached like the capability and the card.
    nc::DataStore store;
    nc::UserBiometricsTable(store, corp::kAsmithSid).SetBiometricInfo(nc::SecureBuffer("blob", 4));
    EXPECT_FALSE(user.HasBiometricEnrolled()) << "another user's secret";
    // Writes a row for the right SID with nothing in it: the existence of a row is not enough.
    nc::UserBiometricsTable(store, corp::kJdoeSid).SetBiometricInfo(nc::SecureBuffer());
    EXPECT_FALSE(user.HasBiometricEnrolled()) << "an empty secret";
    nc::UserBiometricsTable(store, corp::kJdoeSid).SetBiometricInfo(nc::SecureBuffer("blob", 4));
    EXPECT_TRUE(user.HasBiometricEnrolled());
}

TEST_F(WindowsUserTest, SidTextsAreCheckedByConversionAndTheSidIsReleased)
{
    const struct {
        const char* text;
        bool valid;
    } cases[] = {
        {"S-1-5-18", true}, {corp::kJdoeSid, true}, {"S-1-x", false}, {"", false},
        {"jdoe", false},
    };
    // A successful conversion allocates the SID with LocalAlloc and leaves it to the caller to
    // free. The count is taken after the table is built, so what is compared is the effect of the
    // five checks alone.
    const std::size_t before = qvsim::liveLocalMemoryBlocks();
    for (const auto& c : cases) EXPECT_EQ(kestrov::User::IsValidSidString(c.text), c.valid) << c.text;
    EXPECT_EQ(qvsim::liveLocalMemoryBlocks(), before);
}

// ---- Construction guard ---------------------------------------------------------------------------

TEST_F(WindowsUserTest, EveryFailureOfConstructionIsAUserCreationException)
{
    corpMachine();
    // Missing arguments give code 1024 and a fixed message. Windows errors give 4096 plus the
    // system code: 1332, no mapping between name and SID, becomes 5428, and 1337, an invalid SID,
    // becomes 5433. There only the name of the failed call is compared, as the start of the
    // message.
    const struct {
        const char* what;
        std::function<void()> construct;
        int code;
        std::string message;  // the whole message, or its start for Windows errors
        bool prefix;
    } cases[] = {
        {"no name", [] { kestrov::User("", "CORP", ""); }, 1024,
         "InitByNameAndDomain: Invalid or incorrect argument \"name\" used", false},
        {"no domain", [] { kestrov::User("jdoe", "", ""); }, 1024,
         "InitByNameAndDomain: Invalid or incorrect argument \"domain\" used", false},
        {"no full name", [] { kestrov::User("", true, ""); }, 1024,
         "InitByName: Invalid or incorrect argument \"name\" used", false},
        {"no SID", [] { kestrov::User(std::string{}); }, 1024,
         "InitBySid: Invalid or incorrect argument \"sid\" used", false},
        {"unknown SID", [] { kestrov::User("S-1-5-21-1-2-3-4242"); }, 4096 + 1332,
         "LookupAccountSidA: ", true},
        {"malformed SID", [] { kestrov::User("S-1-x"); }, 4096 + 1337, "ConvertStringSidToSidA: ",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Written out instead of EXPECT_THROW because the code and the message are checked as
        // well. An exception of another type is not caught here and fails the test.
        try {
            c.construct();
            ADD_FAILURE() << "no exception";
        } catch (const nc::UserCreationException& e) {
            EXPECT_EQ(e.getCode(), c.code);
            // rfind with position 0 can match at the very start only, so a result of 0 means that
            // the message begins with the prefix.
            if (c.prefix)
                EXPECT_EQ(std::string(e.what()).rfind(c.message, 0), 0u) << e.what();
            else
                EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
    // Nothing of a failed construction was stored.
    EXPECT_EQ(userRows(), "");
}

TEST_F(WindowsUserTest, ConstructionTracesItsArgumentsAndDumpsTheUser)
{
    corpMachine();
    const auto lines = logged([] { kestrov::User user("jdoe", "CORP", corp::kJdoeSid); });
    EXPECT_TRUE(hasLine(lines, {"DEBUG", std::string("> kestrov::User::User(name=jdoe, domain=CORP, sid=") +
                                             corp::kJdoeSid + ")"}));
    // The UPN and the DNS name were not passed in; they show that the dump is made after the
    // account has been looked up.
    EXPECT_TRUE(hasLine(lines, {"DEBUG", std::string("User: {sid: '") + corp::kJdoeSid +
                                             "', name: 'jdoe', upn: 'jdoe@corp.example.com', "
                                             "domain: {flat name: 'CORP', dns name: "
                                             "'corp.example.com', is local: false}, is last user: "
                                             "false}"}));
}

// ---- Storing the user back ------------------------------------------------------------------------

TEST_F(WindowsUserTest, ABuiltUserIsStoredWhenItsIdentityIsComplete)
{
    corpMachine();
    kestrov::User jdoe(corp::kJdoeSid);
    // Built from "." and the name without a SID, so the SID in its row has to come from the
    // lookup.
    kestrov::User demo("demo", ".", "");
    EXPECT_EQ(demo.sid, demoSid_);
    const std::string demoRow = demoSid_ + "/./demo/demo/NULL";
    const std::string jdoeRow = std::string(corp::kJdoeSid) + "/CORP/jdoe/jdoe@corp.example.com/NULL";
    // Rows are expected in the order of their SID texts. The demo SID is a value of the fixture,
    // so the order is worked out here with the same string comparison.
    EXPECT_EQ(userRows(), demoSid_ < std::string(corp::kJdoeSid) ? demoRow + " " + jdoeRow
                                                                   : jdoeRow + " " + demoRow);
}

TEST_F(WindowsUserTest, NothingIsStoredForAnIncompleteIdentityOrAUpnThatIsTheName)
{
    corpMachine();
    kestrov::User user(corp::kJdoeSid);
    // Each change damages one part of an identity that is otherwise complete, so an empty table
    // can be put down to that part.
    const struct {
        const char* what;
        std::function<void(kestrov::User&)> change;
    } cases[] = {
        {"UPN equal to the name", [](kestrov::User& u) { u.upn = u.name; }},
        {"no SID", [](kestrov::User& u) { u.sid.clear(); }},
        {"no name", [](kestrov::User& u) { u.name.clear(); }},
        {"no UPN", [](kestrov::User& u) { u.upn.clear(); }},
        {"no flat domain name", [](kestrov::User& u) { u.domain = nc::domain::Domain("", "corp.example.com"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        rawFile()->exec("DELETE FROM userinfo;");
        kestrov::User copy(corp::kJdoeSid);  // found in the table, stored again
        // The constructor has just stored a row of its own. Left in place, it would make the check
        // below fail whatever _storeUserInfo does.
        rawFile()->exec("DELETE FROM userinfo;");
        c.change(copy);
        // Called directly, since the fields are changed after construction and the constructor
        // would have filled them in again.
        copy._storeUserInfo("");
        EXPECT_EQ(userRows(), "");
    }
}

TEST_F(WindowsUserTest, AStoreThatFailsLeavesTheUserBuilt)
{
    corpMachine();
    // Broken before the user is built, so the failure happens inside the constructor. It must not
    // turn into a UserCreationException: the identity comes from the system and is usable without
    // the stored row.
    breakDataStore();
    std::unique_ptr<kestrov::User> user;
    const auto lines = logged([&] { user = std::make_unique<kestrov::User>(corp::kJdoeSid); });
    ASSERT_NE(user, nullptr);
    EXPECT_EQ(user->name, "jdoe");
    EXPECT_EQ(user->upn, corp::kJdoeUpn);
    EXPECT_TRUE(hasLine(lines, {"DEBUG", "Unable to save user information on db"}));
}

}  // namespace
