// The tile base's locks are tile locks (runtime/tile_lock_check.h): a request to a server on
// loopback made through the product's HTTP clients while a tile's fieldsMutex is held fails the
// check, which by default aborts the test; the same request without the lock passes. A call that
// may wait behind a cache fails it under the lock although its cache answers. Only in the builds
// with QV_LOCK_CHECKS (the sanitizer configurations).
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "directory/domain/domain_join.h"
#include "http/client.h"
#include "http/client_factory.h"
#include "identity/user_cache/user_manager.h"
#include "idp/authenticator.h"
#include "platform/sim/accounts.h"
#include "runtime/tile_lock_check.h"
#include "storage/configuration.h"
#include "tests/runtime/tile_lock_observer.h"
#include "tests/tiles/tile_test.h"
#include "tiles/credential_field.h"
#include "tiles/field_descriptors.h"
#include "tools/testserver/test_server.h"

namespace {

#if QV_TILE_LOCK_CHECKS_ENABLED

using Strings = std::vector<std::string>;

class TileLockCheckTest : public qvtest::TileTest {
protected:
    // The client the factory makes for the configuration: the asynchronous one, or the WinINet
    // one with `legacy`.
    static std::shared_ptr<nc::http::Client> client(bool legacy)
    {
        nc::Configuration configuration;
        configuration.legacy_http_communication = legacy;
        return nc::http::createClient(configuration);
    }

    static nc::http::Request get(const qvtestserver::TestServer& server)
    {
        return nc::http::Request(
            "GET", nc::Url("http://127.0.0.1:" + std::to_string(server.port()) + "/status"), 10);
    }
};

TEST_F(TileLockCheckTest, AServerRequestUnderTheFieldsLockFailsTheCheck)
{
    for (const bool legacy : {false, true}) {
        SCOPED_TRACE(legacy ? "WinINet client" : "asynchronous client");
        qvtestserver::TestServer server;
        const auto tile = qvtest::makeTestTile();
        const auto http = client(legacy);
        qvtest::TileLockCheckObserver observer;

        EXPECT_EQ(http->SendRequest(get(server)).status, 200);
        EXPECT_EQ(observer.failedCalls(), Strings{});
        {
            const std::lock_guard fields(tile->fieldsMutex);
            // The observer lets the request go on.
            EXPECT_EQ(http->SendRequest(get(server)).status, 200);
        }
        EXPECT_EQ(observer.failedCalls(), Strings{"HTTP request"});
        EXPECT_EQ(server.requests().size(), 2u);
    }
}

TEST_F(TileLockCheckTest, WithoutAnObserverTheRequestUnderTheLockAbortsTheTest)
{
    qvtestserver::TestServer server;
    const auto tile = qvtest::makeTestTile();
    const auto http = client(false);
    EXPECT_DEATH(
        {
            const std::lock_guard fields(tile->fieldsMutex);
            http->SendRequest(get(server));
        },
        "HTTP request while a tile lock is held.*tile lock 0x[0-9a-f]+ \\(holds: 1\\).*the "
        "waiting call.*TileLockCheckTest_WithoutAnObserverTheRequestUnderTheLockAbortsTheTest_Test::"
        "TestBody");
    // The check comes before the request goes out.
    EXPECT_EQ(server.requests().size(), 0u);
}

// A domain-information cache that knows one pair and counts the names it answered.
class OnePairDomainCache final : public nc::domain::DomainInfoCache {
public:
    std::string GetDnsName(const std::string& flatName) override
    {
        if (flatName != "CACHED") throw std::runtime_error("not cached");
        ++answered;
        return "cached.example.com";
    }
    std::string GetFlatName(const std::string& /*dnsName*/) override
    {
        throw std::runtime_error("not cached");
    }
    void SetDomainInfo(const std::string&, const std::string&) override {}
    int answered = 0;
};

// A call that may wait, with its cache made to answer first: `prepare` warms the cache without a
// tile lock and gives back the call, which must find the cache answering.
struct CachedCallCase {
    const char* name;
    const char* check;  // the call's name in the check
    std::function<std::function<void()>(const qvtestserver::TestServer&)> prepare;
};

std::vector<CachedCallCase> cachedCallCases()
{
    return {
        {"the identity server's online check", "identity server online check",
         [](const qvtestserver::TestServer& server) -> std::function<void()> {
             nc::Configuration configuration;
             configuration.apis = {
                 {"id1", "0a1B", "http://127.0.0.1:" + std::to_string(server.port()) + "/"}};
             const std::shared_ptr<nc::Authenticator> authenticator =
                 nc::createAuthenticator(configuration);
             EXPECT_TRUE(authenticator->IsOnline());
             return [authenticator, &server] {
                 EXPECT_TRUE(authenticator->IsOnline());
                 EXPECT_EQ(server.requests().size(), 1u) << "the cached answer answers";
             };
         }},
        {"the domain name translation", "domain controller lookup",
         [](const qvtestserver::TestServer&) -> std::function<void()> {
             auto cache = std::make_shared<OnePairDomainCache>();
             return [cache] {
                 const int answered = cache->answered;
                 const auto before = nc::domain::setDomainInfoCache(cache);
                 EXPECT_EQ(nc::domain::GetDnsNameFromFlatName("CACHED"), "cached.example.com");
                 nc::domain::setDomainInfoCache(before);
                 EXPECT_EQ(cache->answered, answered + 1) << "the cache answers";
             };
         }},
        {"the user cache's lookup", "user lookup",
         [](const qvtestserver::TestServer&) -> std::function<void()> {
             const std::string sid = qvsim::addLocalAccount({"demo", "Demo-Passw0rd1"});
             auto users = std::make_shared<nc::win::UserManager>();
             const auto built = users->getUserFromSid(sid);
             return [users, sid, built] {
                 EXPECT_EQ(users->getUserFromSid(sid), built) << "the cached user answers";
             };
         }},
    };
}

TEST_F(TileLockCheckTest, ACallThatMayWaitFailsTheCheckEvenWhenItsCacheAnswers)
{
    for (const CachedCallCase& c : cachedCallCases()) {
        SCOPED_TRACE(c.name);
        qvtestserver::TestServer server;
        const auto tile = qvtest::makeTestTile();
        qvtest::TileLockCheckObserver observer;
        const std::function<void()> call = c.prepare(server);
        call();
        EXPECT_EQ(observer.failedCalls(), Strings{}) << "without the lock";
        {
            const std::lock_guard fields(tile->fieldsMutex);
            call();
        }
        EXPECT_EQ(observer.failedCalls(), Strings{c.check});
    }
}

// A field object that runs a check while its own guard is held.
class CheckingField final : public kestrov::CredentialField {
public:
    using CredentialField::CredentialField;

    void SetValue(std::u16string_view /*text*/) override
    {
        const std::lock_guard guard(valueMutex);
        nc::checkNoTileLockHeld("under a field's guard");
    }
    std::u16string GetValue() const override { return {}; }
    std::size_t GetSize() const override { return 0; }
    void Clear() override {}
};

TEST_F(TileLockCheckTest, TheFieldsLockAndAFieldsGuardAreTileLocks)
{
    qvtest::TileLockCheckObserver observer;
    const auto tile = qvtest::makeTestTile();
    {
        // Recursive: the tile's setters take it again.
        const std::lock_guard outer(tile->fieldsMutex);
        const std::lock_guard inner(tile->fieldsMutex);
        EXPECT_EQ(nc::tileLockHoldsOnThisThread(), 2);
    }
    EXPECT_EQ(nc::tileLockHoldsOnThisThread(), 0);

    CheckingField field(kestrov::FIELD_DESCRIPTORS[0]);
    field.SetValue(u"x");
    EXPECT_EQ(observer.failedCalls(), Strings{"under a field's guard"});
    EXPECT_EQ(nc::tileLockHoldsOnThisThread(), 0);
}

#else

TEST(TileLockCheckTest, OnlyInTheBuildsWithTheCheck)
{
    GTEST_SKIP() << "QV_LOCK_CHECKS is off in this build";
}

#endif

}  // namespace
