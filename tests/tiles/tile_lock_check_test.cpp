// The tile base's locks are tile locks (runtime/tile_lock_check.h): a request to a server on
// loopback made through the product's HTTP clients while a tile's fieldsMutex is held fails the
// check, which by default aborts the test; the same request without the lock passes. Only in the
// builds with QV_LOCK_CHECKS (the sanitizer configurations).
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "http/client.h"
#include "http/client_factory.h"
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
        "HTTP request while a tile lock is held.*first taken at:.*the waiting call");
    // The check comes before the request goes out.
    EXPECT_EQ(server.requests().size(), 0u);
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
