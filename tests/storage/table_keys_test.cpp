// The key check of the table operations: an empty bound key is refused before any statement is
// prepared; the OATH operations that do not read the bound capability id work without one.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "idp/capability/capability.h"
#include "runtime/exceptions.h"
#include "storage/capabilities_table.h"
#include "storage/oath_table.h"
#include "storage/otp_usage_table.h"
#include "tests/storage/data_store_fixture.h"
#include "tests/storage/sqlite_authorizer.h"
#include "tests/support/expect_throws.h"

namespace {

using nc::Capability;

class TableKeys : public qvtest::DataStoreTest {
protected:
    void SetUp() override
    {
        DataStoreTest::SetUp();
        // Installed before the data store opens, so that it sees every statement of the store.
        authorizer_ = std::make_unique<qvtest::SqliteAuthorizer>();
        store_ = std::make_unique<nc::DataStore>();
    }
    void TearDown() override
    {
        store_.reset();
        authorizer_.reset();
        DataStoreTest::TearDown();
    }

    std::unique_ptr<qvtest::SqliteAuthorizer> authorizer_;
    std::unique_ptr<nc::DataStore> store_;
};

TEST_F(TableKeys, EmptyBoundKeyIsRefusedBeforeAnyStatement)
{
    ASSERT_GT(authorizer_->requests(), 0u) << "the authorizer sees the store's statements";
    nc::CapabilitiesTable capabilities(*store_, "");
    nc::OATHTable oath(*store_, "");
    nc::OTPUsageTable otp(*store_, "");
    const Capability sms("c1", "n", "sms", "", 0);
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
        const std::size_t before = authorizer_->requests();
        qvtest::expectThrows<nc::DataStoreTableException>(
            c.call, "DataStoreTableException: username attribute empty, needs to be setted", 1046);
        EXPECT_EQ(authorizer_->requests(), before) << "a statement was prepared";
    }
}

TEST_F(TableKeys, SeedsOfAUserAndDeleteAllWorkWithoutABoundId)
{
    nc::CapabilitiesTable(*store_, "alice").SetCapability(Capability("c1", "n", "oath", "", 0));
    nc::OATHTable(*store_, "c1").SetOATHSettings(nc::OATHSettings("S", 30, 1, 6, "c1", "totp"));

    nc::OATHTable unbound(*store_, "");
    EXPECT_EQ(unbound.GetOATHSettingsForUser("alice").size(), 1u);
    unbound.DeleteAll();
    EXPECT_TRUE(unbound.GetOATHSettingsForUser("alice").empty());
}

}  // namespace
