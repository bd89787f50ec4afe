// The key check of the table operations: an empty bound key, an empty key argument or a missing
// user is refused before any statement is prepared; the OATH operations that do not read the bound
// capability id work without one.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "runtime/exceptions.h"
#include "runtime/secure_buffer.h"
#include "storage/capabilities_table.h"
#include "storage/domain_info_table.h"
#include "storage/oath_table.h"
#include "storage/otp_usage_table.h"
#include "storage/smart_cards_table.h"
#include "storage/user_biometrics_table.h"
#include "storage/user_dn_table.h"
#include "storage/user_groups_table.h"
#include "storage/user_info_table.h"
#include "storage/users_alias_mapping.h"
#include "tests/storage/data_store_fixture.h"
#include "tests/storage/sqlite_authorizer.h"
#include "tests/support/expect_throws.h"
#include "user_records/capability/capability.h"
#include "user_records/user/user.h"

namespace {

using nc::Capability;

// Calls operations of the storage tables with an empty key and checks two things about a refused
// call: the exception it throws, and that SQLite was asked to compile nothing for it. The fixture
// builds a real data store under an authorizer that counts SQLite's requests, and the two
// list-driven tests compare that count before and after a call. The list entries are lambdas over
// table objects in the test body, run in turn by one loop. The last test goes the other way and
// shows OATH operations that succeed on a table bound to an empty id.
class TableKeys : public qvtest::DataStoreTest {
protected:
    void SetUp() override
    {
        // The base set-up runs first and the base tear-down last, so the store and the authorizer
        // live wholly inside what the base fixture prepares.
        DataStoreTest::SetUp();
        // Installed before the data store opens, so that it sees every statement of the store.
        authorizer_ = std::make_unique<qvtest::SqliteAuthorizer>();
        store_ = std::make_unique<nc::DataStore>();
    }
    void TearDown() override
    {
        // Reverse order of SetUp: the store goes while the authorizer is still there. Both are
        // reset by hand because the members would otherwise outlive the base tear-down, as the
        // fixture object is destroyed only after TearDown returns.
        store_.reset();
        authorizer_.reset();
        DataStoreTest::TearDown();
    }

    std::unique_ptr<qvtest::SqliteAuthorizer> authorizer_;
    std::unique_ptr<nc::DataStore> store_;
};

TEST_F(TableKeys, EmptyBoundKeyIsRefusedBeforeAnyStatement)
{
    // Guards the comparisons below. If the authorizer were not attached, its count would stay at 0
    // before and after a call, and the checks would pass without proving anything.
    ASSERT_GT(authorizer_->requests(), 0u) << "the authorizer sees the store's statements";
    // Building a table with an empty key must not throw: these constructors stand outside
    // expectThrows, so the refusal belongs to the operations.
    nc::CapabilitiesTable capabilities(*store_, "");
    nc::OATHTable oath(*store_, "");
    nc::OTPUsageTable otp(*store_, "");
    // The capability has an id of its own, "c1", so the refusals below come from the empty key of
    // the table and not from the argument.
    const Capability sms("c1", "n", "sms", "", 0);
    // One message and one code hold for the whole list, also for OATHTable, although its key is a
    // capability id. The entries with a null password expect the same message, which shows that
    // the bound key is checked ahead of the argument. The empty list is refused too, although it
    // brings nothing to insert.
    const struct {
        const char* operation;
        std::function<void()> call;
    } calls[] = {
        {"GetCapabilitiesList all", [&] { capabilities.GetCapabilitiesList(""); }},
        {"GetCapabilitiesList sms", [&] { capabilities.GetCapabilitiesList("sms"); }},
        {"GetLastUsedCapability", [&] { capabilities.GetLastUsedCapability(); }},
        {"SetCapability", [&] { capabilities.SetCapability(sms); }},
        {"RemoveCapability", [&] { capabilities.RemoveCapability(sms); }},
        {"SetCapabilityUsed", [&] { capabilities.SetCapabilityUsed(sms, "d"); }},
        {"SetCapabilitiesList", [&] { capabilities.SetCapabilitiesList({sms}); }},
        {"SetCapabilitiesList empty", [&] { capabilities.SetCapabilitiesList({}); }},
        {"GetOATHSettings", [&] { oath.GetOATHSettings(); }},
        {"SetOATHSettings",
         [&] { oath.SetOATHSettings(nc::OATHSettings("S", 30, 1, 6, "c1", "totp")); }},
        {"UpdateHotpCounter", [&] { oath.UpdateHotpCounter(3); }},
        {"GetOTPUsageCount", [&] { otp.GetOTPUsageCount("123456"); }},
        {"GetOTPUsageCount null", [&] { otp.GetOTPUsageCount(nullptr); }},
        {"DeleteOlderThan", [&] { otp.DeleteOlderThan(5); }},
        {"SetOTPUsed", [&] { otp.SetOTPUsed("123456", 5); }},
        {"SetOTPUsed null", [&] { otp.SetOTPUsed(nullptr, 5); }},
    };
    for (const auto& c : calls) {
        SCOPED_TRACE(c.operation);
        // Read again in each round, so that a statement prepared by one operation is charged to
        // that operation alone. SQLite consults the authorizer while it compiles a statement, so
        // an unchanged count means that none was compiled.
        const std::size_t before = authorizer_->requests();
        qvtest::expectThrows<nc::DataStoreTableException>(
            c.call, "DataStoreTableException: username attribute empty, needs to be setted", 1046);
        EXPECT_EQ(authorizer_->requests(), before) << "a statement was prepared";
    }
}

TEST_F(TableKeys, EmptyKeysOfTheUserTablesAreRefusedBeforeAnyStatement)
{
    // This table, like the domain and alias tables below, is built without a key and gets its keys
    // as arguments. The biometrics and smart card tables are bound to an empty key instead.
    nc::UserInfoTable info(*store_);
    nc::UserBiometricsTable biometrics(*store_, "");
    nc::SmartCardsTable cards(*store_, "");
    nc::DomainInfoTable domains(*store_);
    nc::UsersAliasMapping aliases(*store_);
    // No user, and a user without SID and name.
    nc::UserGroupsTable unboundGroups(*store_, nullptr);
    nc::UserDNTable unboundDn(*store_, nullptr);
    const auto anonymous = std::make_shared<nc::User>();
    // Only the domain is filled in. The anonymous entries still expect "no user identification
    // available", so a domain alone does not identify a user.
    anonymous->domain = nc::domain::Domain("CORP", "corp.example.com");
    nc::UserGroupsTable anonymousGroups(*store_, anonymous);
    nc::UserDNTable anonymousDn(*store_, anonymous);

    // These texts are compared with what the code throws, so their odd wording has to stay as it
    // is. A wrong key is told apart by its name, and by "attribute" or "parameter".
    constexpr const char* kSidEmpty = "sid attribute empty, needs to be setted";
    constexpr const char* kUpnEmpty = "upn attribute empty, needs to be setted";
    constexpr const char* kDomainEmpty = "domain attribute empty, needs to be setted";
    constexpr const char* kUsernameEmpty = "username attribute empty, needs to be setted";
    constexpr const char* kUserpnEmpty = "userupn attribute empty, needs to be setted";
    constexpr const char* kNoUser = "user attribute empty, needs to be setted";
    constexpr const char* kNoIdentification = "no user identification available";
    constexpr const char* kFlatEmpty = "domain_flat parameter empty";
    constexpr const char* kDnsEmpty = "domain_dns parameter empty";
    // The row names a reader, a card, a provider and a container, so the refusal is about the
    // table's empty key.
    const nc::SmartCardRow card{"reader", "card", "provider", "container", "", false};
    // Unlike the first list, the entries carry their own message, which also fixes the order of
    // the checks when several keys are empty. SetUserInfo with three empty keys reports the SID;
    // with "S-1" filled in it reports the domain, and with "CORP" as well the user name. In the
    // same way SetDomainInfo reports the flat name before the DNS name, and setUserAlias the SID
    // before the user name.
    const struct {
        const char* operation;
        std::function<void()> call;
        const char* message;
    } calls[] = {
        {"GetDomainAndUsernameByUPN", [&] { info.GetDomainAndUsernameByUPN(""); }, kUpnEmpty},
        {"GetDomainUsernameAndUpn", [&] { info.GetDomainUsernameAndUpn(""); }, kSidEmpty},
        {"GetUserSid no domain", [&] { info.GetUserSid("", ""); }, kDomainEmpty},
        {"GetUserSid no name", [&] { info.GetUserSid("CORP", ""); }, kUsernameEmpty},
        {"GetUserSid no UPN", [&] { info.GetUserSid(""); }, kUpnEmpty},
        {"GetUserUPN no domain", [&] { info.GetUserUPN("", "alice"); }, kDomainEmpty},
        {"GetUserUPN no name", [&] { info.GetUserUPN("CORP", ""); }, kUsernameEmpty},
        {"GetUserUPN no SID", [&] { info.GetUserUPN(""); }, kSidEmpty},
        {"CleanLocalBindAccountSidReferences",
         [&] { info.CleanLocalBindAccountSidReferences(""); }, kSidEmpty},
        {"SetUserInfo no SID", [&] { info.SetUserInfo("", "", "", "u", "l"); }, kSidEmpty},
        {"SetUserInfo no domain", [&] { info.SetUserInfo("S-1", "", "", "u", "l"); },
         kDomainEmpty},
        {"SetUserInfo no name", [&] { info.SetUserInfo("S-1", "CORP", "", "u", "l"); },
         kUsernameEmpty},
        {"GetBiometricInfo", [&] { biometrics.GetBiometricInfo(); }, kSidEmpty},
        {"SetBiometricInfo", [&] { biometrics.SetBiometricInfo(nc::SecureBuffer("x", 1)); },
         kSidEmpty},
        {"DeleteBiometricInfo", [&] { biometrics.DeleteBiometricInfo(); }, kSidEmpty},
        {"GetLastUsedSmartcard", [&] { cards.GetLastUsedSmartcard(); }, kUserpnEmpty},
        {"SetSmartcard", [&] { cards.SetSmartcard(card); }, kUserpnEmpty},
        {"UpdateLastTimeUsed", [&] { cards.UpdateLastTimeUsed(card); }, kUserpnEmpty},
        {"getADUserGroups unbound", [&] { unboundGroups.getADUserGroups(); }, kNoUser},
        {"getLocalUserGroups unbound", [&] { unboundGroups.getLocalUserGroups(); }, kNoUser},
        {"setADUserGroups unbound", [&] { unboundGroups.setADUserGroups({}); }, kNoUser},
        {"setLocalUserGroups unbound", [&] { unboundGroups.setLocalUserGroups({}); }, kNoUser},
        {"getUserDN unbound", [&] { unboundDn.getUserDN(); }, kNoUser},
        {"setUserDN unbound", [&] { unboundDn.setUserDN("CN=x"); }, kNoUser},
        {"getADUserGroups anonymous", [&] { anonymousGroups.getADUserGroups(); },
         kNoIdentification},
        {"getLocalUserGroups anonymous", [&] { anonymousGroups.getLocalUserGroups(); },
         kNoIdentification},
        {"setADUserGroups anonymous", [&] { anonymousGroups.setADUserGroups({{"d", {"g"}}}); },
         kNoIdentification},
        {"setLocalUserGroups anonymous", [&] { anonymousGroups.setLocalUserGroups({"g"}); },
         kNoIdentification},
        {"getUserDN anonymous", [&] { anonymousDn.getUserDN(); }, kNoIdentification},
        {"setUserDN anonymous", [&] { anonymousDn.setUserDN("CN=x"); }, kNoIdentification},
        {"GetDnsName", [&] { domains.GetDnsName(""); }, kFlatEmpty},
        {"GetFlatName", [&] { domains.GetFlatName(""); }, kDnsEmpty},
        {"SetDomainInfo no flat name", [&] { domains.SetDomainInfo("", ""); }, kFlatEmpty},
        {"SetDomainInfo no DNS name", [&] { domains.SetDomainInfo("CORP", ""); }, kDnsEmpty},
        {"getSid", [&] { aliases.getSid(""); }, "username parameter empty"},
        {"setUserAlias no SID", [&] { aliases.setUserAlias("", ""); }, "sid parameter empty"},
        {"setUserAlias no text", [&] { aliases.setUserAlias("S-1", ""); },
         "username parameter empty"},
    };
    for (const auto& c : calls) {
        SCOPED_TRACE(c.operation);
        const std::size_t before = authorizer_->requests();
        // The class name is put in front here, so an entry holds just the part that differs, such
        // as "sid parameter empty".
        qvtest::expectThrows<nc::DataStoreTableException>(
            c.call, std::string("DataStoreTableException: ") + c.message, 1046);
        EXPECT_EQ(authorizer_->requests(), before) << "a statement was prepared";
    }
}

TEST_F(TableKeys, SeedsOfAUserAndDeleteAllWorkWithoutABoundId)
{
    // The name "alice" is given to this row alone. The settings stored next know only "c1", so
    // finding them for alice has to lead from the user to the capability and on to its settings.
    nc::CapabilitiesTable(*store_, "alice").SetCapability(Capability("c1", "n", "oath", "", 0));
    nc::OATHTable(*store_, "c1").SetOATHSettings(nc::OATHSettings("S", 30, 1, 6, "c1", "totp"));

    nc::OATHTable unbound(*store_, "");
    // The one entry found here gives the empty result after DeleteAll its meaning: there was
    // something to delete, and the unbound table could see it.
    EXPECT_EQ(unbound.GetOATHSettingsForUser("alice").size(), 1u);
    unbound.DeleteAll();
    EXPECT_TRUE(unbound.GetOATHSettingsForUser("alice").empty());
}

}  // namespace
