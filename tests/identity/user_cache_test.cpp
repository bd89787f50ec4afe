// The user cache over kestrov::User on the simulated corp machine, with real data store and
// preferences files: one object per account whichever way it is named, the matchers, the last
// known user, LogonUI's user array and the alias table. Each test has a cache of its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "identity/user_cache/user_manager.h"
#include "platform/sim/calls.h"
#include "platform/sim/registry.h"
#include "runtime/exceptions.h"
#include "storage/preferences.h"
#include "tests/identity/windows_user_fixture.h"
#include "tests/support/expect_throws.h"
#include "tools/logonui/user_array.h"

namespace {

using qvtest::LogLine;
using qvtest::logged;
namespace corp = qvtest::corp;
using UserPtr = std::shared_ptr<kestrov::User>;

constexpr const char* kLogonUIKey =
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Authentication\\LogonUI";

// Counts the lines whose level and whole text equal the wanted one. Indentation is stripped first,
// so a line matches however deeply nested the call that logged it was.
std::size_t countLines(const std::vector<LogLine>& lines, const LogLine& wanted)
{
    const auto plain = qvtest::unindented(lines);
    return static_cast<std::size_t>(std::count(plain.begin(), plain.end(), wanted));
}

bool hasLine(const std::vector<LogLine>& lines, const LogLine& wanted)
{
    return countLines(lines, wanted) > 0;
}

// Used where only the spelling of a name or SID may differ. The characters pass through unsigned
// char because std::tolower is undefined for negative values other than EOF.
std::string lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

class UserCacheTest : public qvtest::WindowsUserTest {
protected:
    // Writes the SID through a Preferences object of its own and tells the cache nothing, so a
    // test that sees the SID take effect shows that the cache reads the stored preferences.
    void storeLastSid(const std::string& sid) { nc::Preferences().SetLastAuthenticatedUserSid(sid); }

    // Lists the alias table as name=sid pairs, separated by spaces and sorted by name. Over no
    // rows group_concat yields NULL, which ifnull turns into an empty text, so an empty table can
    // be compared like any other.
    std::string aliasRows()
    {
        return rawFile()->text(
            "SELECT ifnull(group_concat(username_desc || '=' || sid, ' '), '') FROM "
            "(SELECT * FROM users_alias_mapping ORDER BY username_desc);");
    }

    // A member rather than the process-wide instance, so users cached by one test are not found by
    // the next.
    nc::win::UserManager cache_;
};

// ---- One object per account ---------------------------------------------------------------------

TEST_F(UserCacheTest, TwoThreadsAskingForOneNewSidGetOneObjectBuiltOnce)
{
    corpMachine();
    // The hold is set before the first thread starts, so that thread is certain to stop inside the
    // SID look-up, in the middle of building the user.
    qvsim::holdCalls("LookupAccountSidA");
    auto first = std::async(std::launch::async, [&] { return cache_.getUserFromSid(corp::kJdoeSid); });
    ASSERT_TRUE(qvsim::waitUntilHeld("LookupAccountSidA"));
    // The first thread builds jdoe under the creation mutex; the second finds no jdoe yet and
    // waits for that mutex, then finds the first one's user.
    auto second = std::async(std::launch::async, [&] { return cache_.getUserFromSid(corp::kJdoeSid); });
    // A timeout means that the second look-up is still waiting. Had it built a user of its own or
    // returned without one, it could have been ready by now.
    EXPECT_EQ(second.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    // The release has to come before get(), because the first thread stays in the held call until
    // then and the second one waits for the first.
    qvsim::releaseCalls("LookupAccountSidA");
    const UserPtr a = first.get();
    const UserPtr b = second.get();
    EXPECT_EQ(a, b);
    EXPECT_EQ(a->name, "jdoe");
    // One construction: the size query and the answer of the two-call protocol.
    EXPECT_EQ(qvsim::callCount("LookupAccountSidA"), 2u);
}

TEST_F(UserCacheTest, ALookupFindsCachedUsersByEveryName)
{
    corpMachine();
    const UserPtr jdoe = cache_.getUserFromSid(corp::kJdoeSid);
    const UserPtr demo = cache_.getUserFromSid(demoSid_);
    // The cached local user carries a dot as its domain, so finding it below as QV-WKS01\demo
    // requires the computer name and the dot to be treated as the same domain.
    ASSERT_EQ(demo->domain.flatName(), ".");

    EXPECT_EQ(cache_.getUserFromName("corp\\JDOE", true, ""), jdoe);
    EXPECT_EQ(cache_.getUserFromName("QV-WKS01\\demo", true, ""), demo);
    EXPECT_EQ(cache_.getUserFromName(".\\DEMO", true, ""), demo);
    EXPECT_EQ(cache_.getUserFromNameAndDomain("JDoe", "CORP", ""), jdoe);
    // The cached user is matched by the DNS name of its domain as well as by the flat name CORP.
    EXPECT_EQ(cache_.getUserFromNameAndDomain("jdoe", "corp.example.com", ""), jdoe);
    EXPECT_EQ(cache_.getUserFromUPN(corp::kJdoeUpn), jdoe);

    // With a SID, only the SID counts, whatever the name says.
    EXPECT_EQ(cache_.getUserFromName("QV-WKS01\\demo", true, corp::kJdoeSid), jdoe);
    EXPECT_EQ(cache_.getUserFromNameAndDomain("demo", "QV-WKS01", corp::kJdoeSid), jdoe);
    // The name belongs to a cached user but the SID does not, so a new user is built from the SID.
    // Returning jdoe here would hand out the wrong account.
    const UserPtr asmith = cache_.getUserFromName("CORP\\jdoe", true, corp::kAsmithSid);
    EXPECT_NE(asmith, jdoe);
    EXPECT_EQ(asmith->sid, corp::kAsmithSid);

    // A look-up that finds a cached user shows it.
    const auto lines = logged([&] { EXPECT_EQ(cache_.getUserFromSid(corp::kJdoeSid), jdoe); });
    EXPECT_TRUE(hasLine(lines, {"DEBUG", std::string("User: {sid: '") + corp::kJdoeSid +
                                             "', name: 'jdoe', upn: 'jdoe@corp.example.com', "
                                             "domain: {flat name: 'CORP', dns name: "
                                             "'corp.example.com', is local: false}, is last user: "
                                             "false}"}));
    EXPECT_TRUE(hasLine(lines, {"DEBUG", std::string("> nc::win::UserManager::getUserFromSid(sid=") +
                                             corp::kJdoeSid + ")"}));
}

TEST_F(UserCacheTest, AUpnInAnotherLetterCaseIsTheSameNameButNotTheSameUpn)
{
    corpMachine();
    const UserPtr jdoe = cache_.getUserFromSid(corp::kJdoeSid);
    // As a name the text is compared without regard to case and finds jdoe. getUserFromUPN
    // compares the UPN exactly, so the same text builds a second user there.
    EXPECT_EQ(cache_.getUserFromName("JDOE@Corp.Example.com", true, ""), jdoe);
    const UserPtr other = cache_.getUserFromUPN("JDOE@Corp.Example.com");
    EXPECT_NE(other, jdoe);
    // The second user is cached under the spelling it was asked for, so repeating the call returns
    // it and does not build a third.
    EXPECT_EQ(cache_.getUserFromUPN("JDOE@Corp.Example.com"), other);
}

TEST_F(UserCacheTest, AzureADInLowerCaseIsAFlatDomainNotAzureAD)
{
    corpMachine();
    // With the domain spelled exactly AzureAD the name is taken as a UPN, and the second call with
    // the same arguments finds the same object.
    const UserPtr azureBob = cache_.getUserFromNameAndDomain(corp::kBobUpn, "AzureAD", "");
    ASSERT_EQ(azureBob->upn, corp::kBobUpn);
    ASSERT_EQ(azureBob->domain.flatName(), "AzureAD");
    EXPECT_EQ(cache_.getUserFromNameAndDomain(corp::kBobUpn, "AzureAD", ""), azureBob);

    // Written in lower case it is a flat domain: the typed text is a name, not Azure AD bob's UPN.
    const std::size_t locatorCalls = qvsim::callCount("DsGetDcNameA");
    const UserPtr other = cache_.getUserFromNameAndDomain(corp::kBobUpn, "azuread", "");
    EXPECT_NE(other, azureBob);
    // A higher count shows that the lower-case spelling went to the domain controller locator, as
    // a flat domain name does.
    EXPECT_GT(qvsim::callCount("DsGetDcNameA"), locatorCalls);
    // The letter case of the result is left open except that it must not be exactly AzureAD, the
    // spelling that marks an Azure AD account.
    EXPECT_EQ(lower(other->domain.flatName()), "azuread");
    EXPECT_NE(other->domain.flatName(), "AzureAD");

    const UserPtr bob = cache_.getUserFromNameAndDomain("bob", "azuread", "");
    EXPECT_EQ(lower(bob->domain.flatName()), "azuread");
    // The plain name bob in that flat domain must not end up with the SID of the Azure AD account.
    EXPECT_NE(bob->sid, corp::kBobSid);
}

TEST_F(UserCacheTest, AFailedConstructionCachesNothing)
{
    corpMachine();
    // An empty name is refused while the user is being built, so the exception leaves from the
    // middle of a construction.
    qvtest::expectThrows<nc::UserCreationException>(
        [&] { cache_.getUserFromName("", true, ""); },
        "InitByName: Invalid or incorrect argument \"name\" used", 1024);
    // The next look-up builds a user: no empty one was kept.
    const UserPtr jdoe = cache_.getUserFromName("CORP\\jdoe", true, "");
    EXPECT_EQ(jdoe->sid, corp::kJdoeSid);
}

// ---- The SAM form of a DNS look-up --------------------------------------------------------------

TEST_F(UserCacheTest, ADnsLookupAsksForTheSamFormOncePerLookupOutsideTheLookupMutex)
{
    corpMachine();
    const UserPtr jdoe = cache_.getUserFromSid(corp::kJdoeSid);
    cache_.getUserFromSid(demoSid_);
    cache_.getUserFromSid(corp::kAsmithSid);
    // ghost has an entry in the cache but no SAM name in the directory, so it serves for the
    // failing translation below.
    const UserPtr ghost = cache_.getUserFromNameAndDomain("ghost", "corp.example.com", "");
    rawFile()->exec("DELETE FROM userinfo;");  // the SAM form must come from the directory

    // Four users cached: one translation, one DEBUG line, whatever their number.
    std::size_t before = qvsim::callCount("TranslateNameW");
    auto lines = logged([&] {
        EXPECT_EQ(cache_.getUserFromNameAndDomain("ghost", "corp.example.com", ""), ghost);
    });
    // One call is enough here, since the translation of ghost already fails at the size query. A
    // successful one takes two calls, as for jdoe below.
    EXPECT_EQ(qvsim::callCount("TranslateNameW") - before, 1u);
    EXPECT_EQ(countLines(lines, {"DEBUG", "Unable to get SAM name, using name value as username"}), 1u);

    // While the translation is held, a look-up of a cached user is answered.
    before = qvsim::callCount("TranslateNameW");
    // With the translation held, the look-up by DNS name stops at the point where it must not own
    // the lookup mutex.
    qvsim::holdCalls("TranslateNameW");
    auto byDns = std::async(std::launch::async, [&] {
        return cache_.getUserFromNameAndDomain("jdoe", "corp.example.com", "");
    });
    ASSERT_TRUE(qvsim::waitUntilHeld("TranslateNameW"));
    auto bySid = std::async(std::launch::async, [&] { return cache_.getUserFromSid(corp::kJdoeSid); });
    // The answer is kept in a variable so that the held call is released before anything is
    // checked. The ten seconds are only an upper limit: a look-up that does not wait is ready long
    // before.
    const bool answered = bySid.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    // Both get() calls below depend on this release, as byDns cannot finish while its translation
    // is held.
    qvsim::releaseCalls("TranslateNameW");
    EXPECT_TRUE(answered) << "a look-up waited for another look-up's translation";
    EXPECT_EQ(bySid.get(), jdoe);
    EXPECT_EQ(byDns.get(), jdoe);
    // One translation: its size query and its answer.
    EXPECT_EQ(qvsim::callCount("TranslateNameW") - before, 2u);
}

// ---- The last known user ------------------------------------------------------------------------

TEST_F(UserCacheTest, TheStoredLastSidWinsOverLogonUIsRecord)
{
    corpMachine();
    // The two records name different accounts, demo here and jdoe in the preferences, so the SID
    // of the result tells which one was used.
    qvsim::setRegistryString(kLogonUIKey, "LastLoggedOnUser", "QV-WKS01\\demo");
    storeLastSid(corp::kJdoeSid);
    const UserPtr last = cache_.getLastKnownUser();
    EXPECT_EQ(last->sid, corp::kJdoeSid);
    EXPECT_TRUE(last->isLastUser());
}

TEST_F(UserCacheTest, WithoutAStoredSidLogonUIsRecordNamesTheLastUserWithoutTheComputerDomain)
{
    corpMachine();
    // The recorded name has no domain part, which leaves it to the cache to decide between the
    // computer and the domain CORP.
    qvsim::setRegistryString(kLogonUIKey, "LastLoggedOnUser", "demo");
    UserPtr last;
    const auto lines = logged([&] { last = cache_.getLastKnownUser(); });
    EXPECT_TRUE(hasLine(lines, {"WARN", "Could not load last known user from storage"}));
    // Without the flag a plain name is a local account, not CORP\demo.
    EXPECT_EQ(last->domain.flatName(), ".");
    EXPECT_EQ(last->sid, demoSid_);
    EXPECT_TRUE(last->isLastUser());
}

TEST_F(UserCacheTest, WithNoLastUserAnywhereNoUserIsMade)
{
    corpMachine();
    // Neither the preferences nor LogonUI's key holds a user here, and the cache reports that by
    // an exception instead of returning a null pointer or an empty user.
    qvtest::expectThrows<nc::UserCreationException>(
        [&] { cache_.getLastKnownUser(); }, "Could not load last known user from system", 1137);
}

// ---- LogonUI's user array -----------------------------------------------------------------------

class UserArrayCacheTest : public UserCacheTest {
protected:
    // Builds an array of two entries, the local demo at index 0 and CORP\jdoe at index 1. The
    // tests that make a single entry fail refer to these positions.
    std::unique_ptr<qvlogonui::UserArray> makeArray()
    {
        return std::make_unique<qvlogonui::UserArray>(
            log_, qvlogonui::machineUsers({{"CORP\\jdoe", corp::kJdoeSid}}));
    }
    // Checks that every reference taken from the array was given back, while the array still
    // exists. The pointer is null in a test that builds its arrays itself.
    void TearDown() override
    {
        if (array_) {
            EXPECT_EQ(array_->referencesNotReleased(), 0) << array_->releaseReport();
        }
        UserCacheTest::TearDown();
    }

    // Declared before the array that is built with it, so it is destroyed after that array.
    qvlogonui::CallLog log_;
    std::unique_ptr<qvlogonui::UserArray> array_;
};

TEST_F(UserArrayCacheTest, ListedUsersAreKeyedByQualifiedNameAndTheStoredSidMarksTheLast)
{
    corpMachine();
    array_ = makeArray();
    // The SID is stored in lower case while the array delivers it in its usual form, so the mark
    // below also shows that SIDs are compared without regard to case.
    storeLastSid(lower(corp::kJdoeSid));
    nc::win::UserMap users;
    const auto lines = logged([&] { users = cache_.getUserMapFromCPUserArray(array_.get()); });
    ASSERT_EQ(users.size(), 2u);
    // The keys are the flat domain name and the user name joined by a backslash. A local user
    // therefore appears under the dot and not under the computer name.
    ASSERT_EQ(users.count(".\\demo"), 1u);
    ASSERT_EQ(users.count("CORP\\jdoe"), 1u);
    EXPECT_EQ(users[".\\demo"]->sid, demoSid_);
    EXPECT_FALSE(users[".\\demo"]->isLastUser());
    EXPECT_TRUE(users["CORP\\jdoe"]->isLastUser());
    EXPECT_TRUE(hasLine(lines, {"INFO", "Loaded listed user: CORP\\jdoe"}));
    EXPECT_TRUE(hasLine(lines, {"INFO", "Loaded listed user: .\\demo"}));
    // The same objects as every other look-up.
    EXPECT_EQ(cache_.getUserFromSid(corp::kJdoeSid), users["CORP\\jdoe"]);

    // A later listing clears the mark of a user that is no longer the last.
    storeLastSid(demoSid_);
    // The cache returns the same user objects as in the first listing, so jdoe still carries the
    // mark from then. It has to be cleared explicitly, not just set on demo.
    users = cache_.getUserMapFromCPUserArray(array_.get());
    EXPECT_TRUE(users[".\\demo"]->isLastUser());
    EXPECT_FALSE(users["CORP\\jdoe"]->isLastUser());
}

TEST_F(UserArrayCacheTest, WithoutAStoredSidAnEntryWithoutSidIsNotTheLastUser)
{
    corpMachine();
    array_ = makeArray();
    // Index 1 is jdoe's entry. With no stored SID either, both sides of the comparison are empty,
    // and two empty SIDs must not count as a match.
    array_->failGetSid(1, E_FAIL);
    nc::win::UserMap users;
    const auto lines = logged([&] { users = cache_.getUserMapFromCPUserArray(array_.get()); });
    EXPECT_TRUE(hasLine(lines, {"WARN", "Could not determine last known user"}));
    ASSERT_EQ(users.count("CORP\\jdoe"), 1u);
    EXPECT_EQ(users["CORP\\jdoe"]->sid, corp::kJdoeSid);  // resolved by name instead
    EXPECT_FALSE(users["CORP\\jdoe"]->isLastUser());
    EXPECT_FALSE(users[".\\demo"]->isLastUser());
}

TEST_F(UserArrayCacheTest, AnArrayThatCannotBeReadGivesItsErrorAndEveryUserGoesBack)
{
    corpMachine();
    qvtest::expectThrows<nc::InvalidArgument>(
        [&] { cache_.getUserMapFromCPUserArray(nullptr); },
        "LoadUsersFromArray: Invalid or incorrect argument \"array\" used", 1024);

    // A count that cannot be read is treated as an empty list, while a listed entry that cannot be
    // read or named ends the whole listing with an exception, even if an earlier entry was fine.
    const struct {
        const char* what;
        void (*breakArray)(qvlogonui::UserArray&);
        const char* message;  // nullptr: an empty map
    } cases[] = {
        {"count not readable", [](qvlogonui::UserArray& a) { a.failGetCount(E_FAIL); }, nullptr},
        {"second entry not readable", [](qvlogonui::UserArray& a) { a.failGetAt(1, E_FAIL); },
         "Unable to get user from CP Users array"},
        {"first entry without a name",
         [](qvlogonui::UserArray& a) { a.failGetStringValue(0, E_FAIL); },
         "Unable to create user from CP User"},
        {"second entry without a name",
         [](qvlogonui::UserArray& a) { a.failGetStringValue(1, E_FAIL); },
         "Unable to create user from CP User"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets an array of its own, because a failure set on one would otherwise still
        // be there for the next case.
        qvlogonui::UserArray array(log_, qvlogonui::machineUsers({{"CORP\\jdoe", corp::kJdoeSid}}));
        c.breakArray(array);
        nc::win::UserManager cache;  // no user cached that the entry's SID would find
        if (c.message == nullptr) {
            EXPECT_TRUE(cache.getUserMapFromCPUserArray(&array).empty());
        } else {
            qvtest::expectThrows<nc::UserCreationException>(
                [&] { cache.getUserMapFromCPUserArray(&array); }, c.message, 1137);
        }
        // This holds after an exception too: entries fetched before the failure must be released
        // on the way out.
        EXPECT_EQ(array.referencesNotReleased(), 0) << array.releaseReport();
    }
}

// ---- Aliases ------------------------------------------------------------------------------------

TEST_F(UserCacheTest, APlainAliasIsResolvedOnceThenAnsweredFromTheTable)
{
    corpMachine();
    UserPtr first;
    auto lines = logged([&] { first = cache_.getUserFromAlias("jdoe"); });
    EXPECT_TRUE(hasLine(lines, {"DEBUG",
                                "Unable to found username descriptor on users_alias_mapping table "
                                "from db, trying to get it from user_info table or from network "
                                "or OS"}));
    EXPECT_EQ(first->sid, corp::kJdoeSid);
    // The row is keyed by the qualified name, not by the typed alias jdoe. Both sides are lowered
    // because the letter case of the stored name is not what is tested.
    EXPECT_EQ(lower(aliasRows()), lower(std::string("corp\\jdoe=") + corp::kJdoeSid));

    UserPtr again;
    lines = logged([&] { again = cache_.getUserFromAlias("jdoe"); });
    EXPECT_EQ(again, first);
    // Nothing was resolved: no user was built and no SID asked of Windows. (A count of account
    // calls would not do: the first call's UPN translation may still be ending on its threads.)
    for (const LogLine& line : qvtest::unindented(lines))
        EXPECT_EQ(line.text.rfind("> kestrov::", 0), std::string::npos) << line.text;
    EXPECT_FALSE(hasLine(lines, {"DEBUG",
                                 "Unable to found username descriptor on users_alias_mapping table "
                                 "from db, trying to get it from user_info table or from network "
                                 "or OS"}));
    // A later process, whose cache is new, finds the SID in the table too.
    nc::win::UserManager later;
    // This manager has no users yet, so it still has to build one. What it takes from the table is
    // the SID for the alias.
    EXPECT_EQ(later.getUserFromAlias("jdoe")->sid, corp::kJdoeSid);
}

TEST_F(UserCacheTest, AliasesOfEveryFormReachTheirAccounts)
{
    corpMachine();
    // The SID is a std::string here because demoSid_ is a member of the fixture and not a constant
    // like the others.
    const struct {
        const char* alias;
        std::string sid;
    } cases[] = {
        {"CORP\\jdoe", corp::kJdoeSid},
        {"jdoe@corp.example.com", corp::kJdoeSid},
        {"QV-WKS01\\demo", demoSid_},
        {"CORP\\asmith", corp::kAsmithSid},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.alias);
        EXPECT_EQ(cache_.getUserFromAlias(c.alias)->sid, c.sid);
    }
    // Two aliases of one account lead to the same object, not merely to two users with equal SIDs.
    EXPECT_EQ(cache_.getUserFromAlias("CORP\\jdoe"), cache_.getUserFromAlias("jdoe@corp.example.com"));
}

TEST_F(UserCacheTest, AnIncompleteIdentityIsNotStoredAndAFailingStoreStillGivesTheUser)
{
    corpMachine();
    // An unknown account still gives a user, only without a SID. A row for it would pin the alias
    // to an empty SID and answer later look-ups with it.
    const UserPtr ghost = cache_.getUserFromAlias("ghost");
    EXPECT_TRUE(ghost->sid.empty());
    EXPECT_EQ(aliasRows(), "");

    // The trigger aborts each insert into the alias table, so saving fails while reading the table
    // still works.
    rawFile()->exec(
        "CREATE TRIGGER refuse BEFORE INSERT ON users_alias_mapping BEGIN SELECT RAISE(ABORT, "
        "'refused'); END;");
    UserPtr jdoe;
    const auto lines = logged([&] { jdoe = cache_.getUserFromAlias("CORP\\jdoe"); });
    // The table only saves repeated work, so a failed save is logged at DEBUG and the resolved
    // user is returned all the same.
    EXPECT_EQ(jdoe->sid, corp::kJdoeSid);
    EXPECT_TRUE(hasLine(lines, {"DEBUG", "Unable to save username descriptor and sid on db"}));

    qvtest::expectThrows<nc::InvalidArgument>(
        [&] { cache_.getUserFromAlias(""); },
        "_initByInputUserDescription: Invalid or incorrect argument \"user_alias\" used", 1024);
}

// Compares addresses, since two separate managers would each keep their own users and give two
// objects for one account. It needs no simulated machine and so uses no fixture.
TEST(UserCacheInstance, IsOneObjectForTheProcess)
{
    EXPECT_EQ(&nc::win::UserManager::getInstance(), &nc::win::UserManager::getInstance());
}

}  // namespace
