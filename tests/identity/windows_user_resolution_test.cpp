// How a kestrov::User completes its names: from the user information table first, then Windows'
// account lookups, the directory's name translation and, on an Azure-only computer, the logon
// cache; and the lookups that need no user. On the simulated corp machine with a real data store
// file; the join type is kept once per process, and CTest runs every test in its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "identity/windows_user/windows_user.h"
#include "platform/advapi32.h"
#include "platform/module_thread.h"
#include "platform/sim/machine.h"
#include "runtime/exceptions.h"
#include "tests/identity/windows_user_fixture.h"
#include "tests/support/cotaskmem_check.h"
#include "tools/logonui/user_array.h"

namespace {

using qvtest::LogLine;
using qvtest::logged;
namespace corp = qvtest::corp;

using UserResolutionTest = qvtest::WindowsUserTest;

bool logSaid(const std::vector<LogLine>& lines, const LogLine& wanted)
{
    const auto all = qvtest::unindented(lines);
    return std::find(all.begin(), all.end(), wanted) != all.end();
}

// The names Windows or the directory was asked, by function.
std::vector<std::string> askedNames(const std::string& function)
{
    std::vector<std::string> names;
    for (const qvsim::NameCall& call : qvsim::nameCalls(function))
        names.insert(names.end(), call.names.begin(), call.names.end());
    return names;
}

bool asked(const std::string& function, const std::string& name)
{
    const auto names = askedNames(function);
    return std::find(names.begin(), names.end(), name) != names.end();
}

// "name|upn|flat|dns|local|sid"
std::string describe(const kestrov::User& user)
{
    return user.name + "|" + user.upn + "|" + user.domain.flatName() + "|" +
           user.domain.dnsName() + "|" + (user.domain.isLocal() ? "local" : "-") + "|" + user.sid;
}

// ---- The table first ------------------------------------------------------------------------------

TEST_F(UserResolutionTest, AUserResolvedOnceIsResolvedAgainFromTheTableAlone)
{
    corpMachine();
    const kestrov::User first(corp::kJdoeSid);
    ASSERT_GT(accountCalls(), 0u);
    const std::size_t before = accountCalls();

    const kestrov::User bySid(corp::kJdoeSid);
    const kestrov::User byName("jdoe", "CORP", "");
    const kestrov::User byUpn("jdoe@corp.example.com", true, "");
    const std::string expected =
        std::string("jdoe|jdoe@corp.example.com|CORP|corp.example.com|-|") + corp::kJdoeSid;
    EXPECT_EQ(describe(first), expected);
    EXPECT_EQ(describe(bySid), expected);
    EXPECT_EQ(describe(byName), expected);
    EXPECT_EQ(describe(byUpn), expected);
    EXPECT_EQ(accountCalls(), before) << "Windows or the directory was asked again";
}

// ---- By name and domain ---------------------------------------------------------------------------

TEST_F(UserResolutionTest, ByNameAndDomainTheDomainsFormChoosesTheWay)
{
    corpMachine();
    const std::string noSam = "Unable to get SAM name, using name value as username";
    const struct {
        const char* name;
        const char* domain;
        std::string expected;  // describe()
        const char* samAskedFor;  // the UPN whose SAM name the directory was asked, "" none
        bool noSamLine;        // the DEBUG line of a failed SAM lookup
        const char* sidAskedAs;  // the name LookupAccountNameW got, "" for none
    } cases[] = {
        {"jdoe", "corp.example.com",
         std::string("jdoe|jdoe@corp.example.com|CORP|corp.example.com|-|") + corp::kJdoeSid,
         "jdoe@corp.example.com", false, "CORP\\jdoe"},
        {"ghost", "corp.example.com", "ghost||CORP|corp.example.com|-|", "ghost@corp.example.com",
         true, "CORP\\ghost"},
        {"admin", ".", "admin|admin|.|QV-WKS01|local|", "admin@.", true, "QV-WKS01\\admin"},
        {"demo", "QV-WKS01", "demo|demo|.|QV-WKS01|local|" + demoSid_, "", false,
         "QV-WKS01\\demo"},
        {"jdoe", "CORP",
         std::string("jdoe|jdoe@corp.example.com|CORP|corp.example.com|-|") + corp::kJdoeSid, "",
         false, "CORP\\jdoe"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " in " + c.domain);
        rawFile()->exec("DELETE FROM userinfo;");
        const std::size_t translations = qvsim::nameCalls("TranslateNameW").size();
        const std::size_t nameLookups = accountNameLookups().size();
        std::unique_ptr<kestrov::User> user;
        const auto lines = logged([&] { user = std::make_unique<kestrov::User>(c.name, c.domain, ""); });
        EXPECT_EQ(describe(*user), c.expected);
        // The SAM lookup, if any, is the first translation asked; the UPN's comes later.
        const auto translated = qvsim::nameCalls("TranslateNameW");
        std::string samAskedFor;
        if (translated.size() > translations && !translated[translations].names.empty() &&
            translated[translations].names[0].find('@') != std::string::npos)
            samAskedFor = translated[translations].names[0];
        EXPECT_EQ(samAskedFor, c.samAskedFor);
        EXPECT_EQ(logSaid(lines, {"DEBUG", noSam}), c.noSamLine);
        const auto names = accountNameLookups();
        ASSERT_GT(names.size(), nameLookups);
        EXPECT_EQ(names[nameLookups], c.sidAskedAs);
        // A SID no source knows leaves the user without one.
        EXPECT_EQ(logSaid(lines, {"ERROR", "Unable to obtain user sid"}), user->sid.empty());
    }
}

// The UPN comes from the faster of two lookups (directory/domain/name_translation.h); the slower
// goes on after the user is built, on a module thread of its own that holds a directory binding.
// Held in DsCrackNamesA, it is still there when the user is back; let go, it must end and give its
// binding back before the case ends and the simulated machine goes, or it would use the machine's
// freed records (the fixture waits for the module's threads before it counts the bindings).
TEST_F(UserResolutionTest, TheSlowerUpnLookupOutlivesTheUserButNotTheCase)
{
    corpMachine();
    qvsim::holdCalls("DsCrackNamesA");
    const kestrov::User user("jdoe", "CORP", "");
    EXPECT_EQ(describe(user),
              std::string("jdoe|jdoe@corp.example.com|CORP|corp.example.com|-|") + corp::kJdoeSid);
    ASSERT_TRUE(qvsim::waitUntilHeld("DsCrackNamesA"));
    EXPECT_EQ(qvsim::liveDsBindings(), 1u);
    EXPECT_EQ(qvsim::moduleThreadsRunning(), 1u);
    qvsim::releaseCalls("DsCrackNamesA");
}

TEST_F(UserResolutionTest, AnAzureADAccountByNameAndDomainIsLookedUpByItsUpn)
{
    corpMachine(false);
    qvtest::setMembership(qvtest::Membership::kAzureOnly);
    // Known to Windows: the SID by "AzureAD\<upn>", then the short name by the SID.
    const kestrov::User bob(corp::kBobUpn, "AzureAD", "");
    EXPECT_EQ(describe(bob), std::string("bob|bob@contoso.com|AzureAD||-|") + corp::kBobSid);
    EXPECT_TRUE(asked("LookupAccountNameW", "AzureAD\\bob@contoso.com"));

    // Unknown anywhere: the SID stays empty and the UPN stands in for the missing name.
    const kestrov::User unknown("jdoe@contoso.com", "AzureAD", "");
    EXPECT_EQ(describe(unknown), "jdoe@contoso.com|jdoe@contoso.com|AzureAD||-|");
    EXPECT_TRUE(asked("LookupAccountNameW", "AzureAD\\jdoe@contoso.com"));
}

// ---- By full name ---------------------------------------------------------------------------------

TEST_F(UserResolutionTest, ByFullNameTheTypedFormChoosesTheWay)
{
    corpMachine();
    const std::string jdoe =
        std::string("jdoe|jdoe@corp.example.com|CORP|corp.example.com|-|") + corp::kJdoeSid;
    const struct {
        const char* typed;
        bool useComputerDomain;
        std::string expected;
    } cases[] = {
        {"CORP\\jdoe", false, jdoe},
        {"jdoe", true, std::string("jdoe|jdoe@corp.example.com|corp|corp.example.com|-|") +
                           corp::kJdoeSid},
        {"jdoe", false, "jdoe|jdoe|.|QV-WKS01|local|"},
        {"jdoe@corp.example.com", true, jdoe},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.typed) + (c.useComputerDomain ? " with" : " without"));
        rawFile()->exec("DELETE FROM userinfo;");
        EXPECT_EQ(describe(kestrov::User(c.typed, c.useComputerDomain, "")), c.expected);
    }
}

TEST_F(UserResolutionTest, ATypedUpnFallsBackToTheSidThenToTheTypedText)
{
    corpMachine();
    // Nothing knows the account: the typed text makes the user.
    std::unique_ptr<kestrov::User> user;
    auto lines = logged([&] { user = std::make_unique<kestrov::User>("nobody@corp.example.com", true, ""); });
    EXPECT_EQ(describe(*user), "nobody|nobody@corp.example.com|CORP|corp.example.com|-|");
    EXPECT_TRUE(logSaid(lines, {"WARN", "Failed to get user SAM information from network, OS or db, "
                                        "creating an user just with the input data"}));

    // The directory cannot translate, but the SID given names the account.
    qvsim::injectFailure("TranslateNameW", ERROR_NONE_MAPPED, -1);
    lines = logged([&] { user = std::make_unique<kestrov::User>("jdoe@corp.example.com", true, corp::kJdoeSid); });
    EXPECT_EQ(describe(*user),
              std::string("jdoe|jdoe@corp.example.com|CORP|corp.example.com|-|") + corp::kJdoeSid);
    EXPECT_TRUE(logSaid(lines, {"DEBUG", "Failed to obtain SAM information from UPN, trying to get it from SID"}));
    EXPECT_TRUE(asked("LookupAccountSidA", corp::kJdoeSid));
}

// ---- By SID ---------------------------------------------------------------------------------------

TEST_F(UserResolutionTest, BySidWindowsNamesTheAccountAndTheUpnIsCompletedAfterwards)
{
    corpMachine();
    std::unique_ptr<kestrov::User> user;
    auto lines = logged([&] { user = std::make_unique<kestrov::User>(corp::kJdoeSid); });
    EXPECT_EQ(describe(*user),
              std::string("jdoe|jdoe@corp.example.com|CORP|corp.example.com|-|") + corp::kJdoeSid);
    for (const char* text : {"Getting user info from internal storage by sid",
                             "Failed to obtain user information from db, trying to get it from OS",
                             "Unable to get user upn from db, trying to get it from network or OS"})
        EXPECT_TRUE(logSaid(lines, {"DEBUG", text})) << text;

    // A local account's domain is the computer: the local domain, and its UPN is its name.
    lines = logged([&] { user = std::make_unique<kestrov::User>(demoSid_); });
    EXPECT_EQ(describe(*user), "demo|demo|.|QV-WKS01|local|" + demoSid_);
}

// ---- SID lookups ----------------------------------------------------------------------------------

TEST_F(UserResolutionTest, SidLookupsAnswerEmptyInsteadOfThrowing)
{
    corpMachine();
    std::string sid = "unset";
    auto lines = logged([&] { sid = kestrov::User::GetUserSidByNameAndDomain("ghost", "CORP"); });
    EXPECT_EQ(sid, "");
    EXPECT_TRUE(logSaid(lines, {"WARN", "Failed to obtain user information from operative system"}));
    bool status = false;
    for (const LogLine& line : qvtest::unindented(lines))
        if (line.level == "DEBUG" && line.text.size() > 13 &&
            line.text.compare(line.text.size() - 13, 13, "(status=5428)") == 0)
            status = true;
    EXPECT_TRUE(status);

    EXPECT_EQ(kestrov::User::GetUserSidByNameAndDomain("demo", "."), demoSid_);
    EXPECT_EQ(kestrov::User::GetUserSidByUpn(corp::kJdoeUpn), corp::kJdoeSid);

    qvsim::injectFailure("GetComputerNameW", ERROR_ACCESS_DENIED, -1);
    const std::size_t lookups = accountNameLookups().size();
    lines = logged([&] { sid = kestrov::User::GetUserSidByNameAndDomain("demo", "."); });
    EXPECT_EQ(sid, "");
    EXPECT_TRUE(logSaid(lines, {"ERROR", "Unable to obtain computer local name, user sid cannot be identified"}));
    EXPECT_EQ(accountNameLookups().size(), lookups);
}

// ---- Azure-only computers -------------------------------------------------------------------------

TEST_F(UserResolutionTest, OnAnAzureOnlyComputerTheLogonCacheGivesTheUpn)
{
    corpMachine(false);
    qvtest::setMembership(qvtest::Membership::kAzureOnly);
    cacheAzureName("Sid2Name", corp::kBobSid, "bob@contoso.com");
    const kestrov::User bob("bob", "AzureAD", corp::kBobSid);
    EXPECT_EQ(describe(bob), std::string("bob|bob@contoso.com|AzureAD||-|") + corp::kBobSid);
    EXPECT_EQ(bob.getLogonName(), "bob@contoso.com");

    // A logon cache that cannot be listed ends the construction.
    qvsim::deleteRegistryKey(qvtest::kLogonCacheKey);
    rawFile()->exec("DELETE FROM userinfo;");
    EXPECT_THROW(kestrov::User("bob", "AzureAD", corp::kBobSid), nc::UserCreationException);
}

// ---- Users LogonUI lists --------------------------------------------------------------------------

TEST_F(UserResolutionTest, ALogonUIUserGivesItsQualifiedNameAndSid)
{
    corpMachine();
    qvtest::CoTaskMemCheck memory;
    qvlogonui::CallLog log;
    qvlogonui::UserArray array(log, qvlogonui::machineUsers({{"CORP\\jdoe", corp::kJdoeSid}}));
    ICredentialProviderUser* jdoe = nullptr;
    ASSERT_EQ(array.GetAt(1, &jdoe), S_OK);

    using Info = std::pair<std::string, std::string>;
    EXPECT_EQ(kestrov::User::GetUserInfoFromCPUser(jdoe), Info("CORP\\jdoe", corp::kJdoeSid));
    array.failGetSid(1, E_FAIL);
    EXPECT_EQ(kestrov::User::GetUserInfoFromCPUser(jdoe), Info("CORP\\jdoe", ""));
    array.clearFailures();
    array.failGetStringValue(1, E_FAIL);
    EXPECT_EQ(kestrov::User::GetUserInfoFromCPUser(jdoe), Info("", corp::kJdoeSid));
    jdoe->Release();
    EXPECT_EQ(array.referencesNotReleased(), 0);

    try {
        kestrov::User::GetUserInfoFromCPUser(nullptr);
        ADD_FAILURE() << "no exception";
    } catch (const nc::InvalidArgument& e) {
        EXPECT_EQ(e.getCode(), 1024);
        EXPECT_STREQ(e.what(),
                     "GetUserInfoFromCPUser: Invalid or incorrect argument \"cp_user\" used");
    }
}

}  // namespace
