// The full enumeration on a computer outside a domain: the users to show (LogonUI's array, the
// session's user in an unlock, the last user without an array), one password tile per user in
// the order of the qualified names, the summary and the default, the refresh thread started once
// per provider, and the previous list released on every rebuild.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "credentials/error_credential.h"
#include "credentials/other_user_credential.h"
#include "credentials/sspr_credential.h"
#include "platform/ole32.h"
#include "platform/sim/sessions.h"
#include "runtime/messages.h"
#include "runtime/text_conversion.h"
#include "storage/preferences.h"
#include "tests/provider/enumeration_fixture.h"
#include "tests/support/steady_clock_driver.h"
#include "tiles/field_ids.h"

namespace {

using qvtest::LogLine;
using qvtest::enumeration::Count;
using qvtest::enumeration::EnumerationTest;

// A tile's text value of `field`, as LogonUI reads it.
std::string stringValue(const std::shared_ptr<kestrov::Credential>& tile, kestrov::FieldId field)
{
    LPWSTR text = nullptr;
    if (FAILED(tile->GetStringValue(kestrov::toIndex(field), &text)) || text == nullptr)
        return "<none>";
    std::u16string value(text);
    CoTaskMemFree(text);
    return nc::wideToUtf8(value);
}

std::size_t countOf(const std::vector<LogLine>& lines, const LogLine& line)
{
    return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
}

TEST_F(EnumerationTest, LogonWithAUserArrayShowsOnePasswordTilePerUserInNameOrder)
{
    start(CPUS_LOGON, {"demo", "alice"});
    qvtest::StderrCapture capture;
    const Count answer = enumerate();
    EXPECT_EQ(answer.hr, S_OK);
    EXPECT_EQ(answer.count, 2u);
    EXPECT_EQ(answer.defaultTile, 0u);
    EXPECT_EQ(answer.autoLogon, FALSE);

    const auto list = tiles();
    ASSERT_EQ(list.size(), 2u);
    const std::vector<std::string> expectedUsers = {".\\alice", ".\\demo"};
    for (std::size_t i = 0; i < list.size(); ++i) {
        SCOPED_TRACE(expectedUsers[i]);
        EXPECT_TRUE(isPasswordTile(list[i]));
        EXPECT_EQ(userOf(list[i]), expectedUsers[i]);
        EXPECT_EQ(list[i]->_getTileImageId(), 108u);
        EXPECT_EQ(stringValue(list[i], kestrov::FieldId::Title), "Password");
        EXPECT_TRUE(has(lines(capture), "INFO",
                        "Adding Password credential for user '" + expectedUsers[i] +
                            "' (Id=" + list[i]->getId() + ")"));
    }
    EXPECT_TRUE(has(lines(capture), "INFO",
                    "Added 2 credentials, default: '" + list[0]->getId() + "' idx: 0"));
    EXPECT_TRUE(has(lines(capture), "DEBUG", "Loading users from array supplied by LogonUI"));
    EXPECT_EQ(countOf(lines(capture), {"DEBUG", "Launching background task: "
                                                "Provider::_monitor_refresh_events_thread"}),
              1u);

    // A rebuild makes new tiles, releases the old list and starts no second refresh thread.
    capture.clear();
    const Count again = enumerate();
    EXPECT_EQ(again.hr, S_OK);
    EXPECT_EQ(again.count, 2u);
    const auto rebuilt = tiles();
    ASSERT_EQ(rebuilt.size(), 2u);
    EXPECT_NE(rebuilt[0]->getId(), list[0]->getId());
    EXPECT_EQ(userOf(rebuilt[0]), ".\\alice");
    EXPECT_TRUE(has(lines(capture), "DEBUG", "Releasing previous credentials: 2"));
    EXPECT_EQ(countOf(lines(capture), {"DEBUG", "Launching background task: "
                                                "Provider::_monitor_refresh_events_thread"}),
              0u);
}

TEST_F(EnumerationTest, UnlockWithoutAUserArrayShowsTheUserOfTheSession)
{
    qvsim::Session session;
    session.domain = qvtest::enumeration::kComputer;
    session.userName = "demo";
    qvsim::setSession(session);
    start(CPUS_UNLOCK_WORKSTATION, {});
    qvtest::StderrCapture capture;
    const Count answer = enumerate();
    EXPECT_EQ(answer.hr, S_OK);
    ASSERT_EQ(answer.count, 1u);
    EXPECT_EQ(answer.defaultTile, 0u);
    const auto list = tiles();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_TRUE(isPasswordTile(list[0]));
    EXPECT_EQ(userOf(list[0]), ".\\demo");
    EXPECT_EQ(list[0]->getUser()->sid, demoSid_);
    EXPECT_TRUE(has(lines(capture), "DEBUG", "Loading current user from WST Session."));
}

// Without LogonUI's array a logon also offers the tile of a typed user, after the last user's.
TEST_F(EnumerationTest, LogonWithoutAUserArrayShowsTheLastUserWhoSignedIn)
{
    start(CPUS_LOGON, {});
    nc::Preferences().SetLastAuthenticatedUserSid(demoSid_);
    qvtest::StderrCapture capture;
    const Count answer = enumerate();
    EXPECT_EQ(answer.hr, S_OK);
    ASSERT_EQ(answer.count, 2u);
    const auto list = tiles();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_TRUE(isPasswordTile(list[0]));
    EXPECT_EQ(userOf(list[0]), ".\\demo");
    EXPECT_NE(dynamic_cast<kestrov::OtherUserCredential*>(list[1].get()), nullptr);
    EXPECT_EQ(userOf(list[1]), "");
    EXPECT_TRUE(has(lines(capture), "DEBUG", "Loading last user from storage or system"));
    EXPECT_TRUE(has(lines(capture), "DEBUG", "Loaded 1 user(s)"));
}

TEST_F(EnumerationTest, ThePasswordResetLevelShowsOnlyItsTileAndStartsNoRefreshThread)
{
    start(CPUS_LOGON, {"demo", "alice"},
          {{"access_level", 4}, {"idm_sspr_url", "https://sspr.example.com/reset"}});
    qvtest::StderrCapture capture;
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        const Count answer = enumerate();
        EXPECT_EQ(answer.hr, S_OK);
        EXPECT_EQ(answer.count, 1u);
        EXPECT_EQ(answer.defaultTile, CREDENTIAL_PROVIDER_NO_DEFAULT);
        EXPECT_EQ(answer.autoLogon, FALSE);
        const auto list = tiles();
        ASSERT_EQ(list.size(), 1u);
        EXPECT_NE(dynamic_cast<kestrov::SSPRCredential*>(list[0].get()), nullptr);
        EXPECT_EQ(list[0]->_getTileImageId(), 122u);
    }
    const auto logged = lines(capture);
    EXPECT_EQ(countOf(logged, {"INFO", "Adding SSPR credential"}), 2u);
    for (const LogLine& line : logged) {
        EXPECT_FALSE(line.text.starts_with("Added ")) << line;
        EXPECT_FALSE(line.text.starts_with("Adding Password")) << line;
        EXPECT_NE(line.text, "Launching background task: Provider::_monitor_refresh_events_thread");
    }
}

TEST_F(EnumerationTest, AnUnlockWithoutAnActiveSessionShowsTheErrorTile)
{
    qvsim::Session session;
    session.connectState = 4;  // WTSDisconnected
    qvsim::setSession(session);
    start(CPUS_UNLOCK_WORKSTATION, {});
    qvtest::StderrCapture capture;
    const Count answer = enumerate();
    EXPECT_EQ(answer.hr, S_OK);
    EXPECT_EQ(answer.count, 1u);
    EXPECT_EQ(answer.defaultTile, 0u);
    const auto list = tiles();
    ASSERT_EQ(list.size(), 1u);
    const auto* error = dynamic_cast<kestrov::ErrorCredential*>(list[0].get());
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->getErrorText(), nc::i18n::getMessage(60));
    EXPECT_EQ(error->getRetryText(), "Try again...");
    const auto logged = lines(capture);
    const std::vector<LogLine> expected = {
        {"WARN", "Unable to load user: There is no active user logged on the system."},
        {"ERROR", "Failed to load users: 1137"},
        {"ERROR", "There are no credentials to display. Trying to add an ErrorCredential..."},
        {"INFO", "Added 1 credentials, default: '" + list[0]->getId() + "' idx: 0"},
    };
    for (const LogLine& line : expected) EXPECT_TRUE(has(logged, line.level, line.text)) << line;
}

// What a full enumeration forgets and the refresh path keeps: the identity server's reachability
// (a new probe) and the users' resolutions (a new status request).
TEST_F(EnumerationTest, OnlyAFullEnumerationForgetsReachabilityAndResolutions)
{
    start(CPUS_LOGON, {"demo", "alice"});
    ASSERT_EQ(enumerate().count, 2u);
    selectAndLoad(1);
    const std::size_t probes = requestsTo(qvtestidp::Endpoint::Probe);
    const std::size_t requests = apiRequests();
    ASSERT_GE(probes, 1u);
    ASSERT_GE(requests, 1u);

    // The refresh path answers from the list as it is: the same tile loads from what is known.
    const auto before = tiles();
    provider_->_autoSubmitCredEventHandler(
        {kestrov::RefreshEventType::AutoSubmit, std::make_shared<std::string>(before[1]->getId())});
    const Count refreshed = enumerate();
    EXPECT_EQ(refreshed.defaultTile, 1u);
    EXPECT_EQ(refreshed.autoLogon, TRUE);
    EXPECT_EQ(tiles(), before);
    selectAndLoad(1);
    EXPECT_EQ(requestsTo(qvtestidp::Endpoint::Probe), probes);
    EXPECT_EQ(apiRequests(), requests);

    // A rebuild: new tiles, a new probe and demo resolved anew, while the old tile LogonUI still
    // holds lives on.
    qvtest::StderrCapture capture;
    const Count rebuilt = enumerate();
    EXPECT_EQ(rebuilt.count, 2u);
    EXPECT_TRUE(has(lines(capture), "DEBUG", "Releasing previous credentials: 2"));
    EXPECT_NE(tiles()[1], before[1]);
    EXPECT_GE(before[1]->useCount(), 2);  // the list's share is gone, LogonUI's remain
    selectAndLoad(1);
    EXPECT_GT(requestsTo(qvtestidp::Endpoint::Probe), probes);
    EXPECT_GT(apiRequests(), requests);
}

// The default is the tile of the user who signed in last, with the method that user used last.
TEST_F(EnumerationTest, TheLastUsersPasswordTileIsTheDefault)
{
    start(CPUS_LOGON, {"alice", "demo"});
    {
        qvtest::StderrCapture capture;
        EXPECT_EQ(enumerate().defaultTile, 0u);
        EXPECT_TRUE(has(lines(capture), "DEBUG", "Could not load last used logged-in user"));
    }
    // What a sign-in of demo left behind: demo as the machine's last user, no method of demo's
    // own yet (unreadable: the password is assumed).
    nc::Preferences().SetLastAuthenticatedUserSid(demoSid_);
    {
        qvtest::StderrCapture capture;
        const Count answer = enumerate();
        EXPECT_EQ(answer.defaultTile, 1u);
        EXPECT_TRUE(has(lines(capture), "DEBUG",
                        "Unable to obtain last authentication method, assuming password"));
        EXPECT_TRUE(has(lines(capture), "INFO",
                        "Added 2 credentials, default: '" + tiles()[1]->getId() + "' idx: 1"));
    }
    nc::Preferences(tiles()[1]->getUser()->getLogonName())
        .SetLastUsedAuthenticationMethod(nc::kPassword);
    EXPECT_EQ(enumerate().defaultTile, 1u);
    EXPECT_EQ(userOf(tiles()[1]), ".\\demo");
}

// LogonUI may hold tiles after it let their provider go, and a tile's load may still run then:
// what the tiles ask of their provider from then on reaches nothing.
TEST_F(EnumerationTest, TilesThatOutliveTheirProviderReachNothing)
{
    start(CPUS_LOGON, {"demo", "alice"});
    ASSERT_EQ(enumerate().count, 2u);
    const auto held = gate();
    server_->setEndpointScript(qvtestidp::Endpoint::Adaptive, qvtest::flow::heldBy(held), 1);
    const std::shared_ptr<kestrov::Credential> loading = tiles()[0];
    qvlogonui::TileDriver& driver = take(0);
    ASSERT_EQ(driver.select(), S_OK);
    ASSERT_TRUE(held->holds(1));
    ASSERT_TRUE(loading->hasPendingBackgroundTask());

    // The load ends after the provider went; it resumes refreshes through its link on the way out.
    EXPECT_EQ(provider_->Release(), 0u);
    provider_ = nullptr;
    held->open();
    ASSERT_TRUE(qvtest::eventually([&] { return !loading->hasPendingBackgroundTask(); }));
    EXPECT_EQ(driver.deselect(), S_OK);
    EXPECT_EQ(driver.select(), S_OK);
    ASSERT_TRUE(qvtest::eventually([&] { return !loading->hasPendingBackgroundTask(); }));
    EXPECT_TRUE(events_.contexts.empty());
}

TEST_F(EnumerationTest, RetryOnAnErrorTileWithoutItsProviderDoesNothing)
{
    qvsim::Session session;
    session.connectState = 4;  // WTSDisconnected: the error tile
    qvsim::setSession(session);
    start(CPUS_UNLOCK_WORKSTATION, {});
    ASSERT_EQ(enumerate().count, 1u);
    const auto retry = kestrov::toIndex(kestrov::FieldId::Retry);
    qvlogonui::TileDriver& driver = take(0);
    ASSERT_EQ(driver.select(), S_OK);
    EXPECT_EQ(tiles()[0]->CommandLinkClicked(retry), S_OK);
    EXPECT_EQ(events_.contexts, std::vector<UINT_PTR>{kContext});

    const std::shared_ptr<kestrov::Credential> tile = tiles()[0];
    EXPECT_EQ(provider_->Release(), 0u);
    provider_ = nullptr;
    EXPECT_EQ(tile->CommandLinkClicked(retry), S_OK);
    EXPECT_EQ(events_.contexts.size(), 1u);
}

// LogonUI's sink that holds CredentialsChanged until the test opens the gate.
class HeldProviderEvents final : public qvtest::FakeComObject<ICredentialProviderEvents> {
public:
    explicit HeldProviderEvents(std::shared_ptr<qvtest::flow::Gate> gate) : gate_(std::move(gate))
    {
    }
    HRESULT CredentialsChanged(UINT_PTR) override
    {
        gate_->wait();
        ++calls;
        return S_OK;
    }
    std::atomic<int> calls{0};

protected:
    const IID& iid() const override { return IID_ICredentialProviderEvents; }

private:
    std::shared_ptr<qvtest::flow::Gate> gate_;
};

// A tile's call into its provider that is in progress when the provider goes finishes first.
TEST_F(EnumerationTest, TheProviderGoesOnlyAfterATilesCallInProgress)
{
    qvsim::Session session;
    session.connectState = 4;  // WTSDisconnected: the error tile
    qvsim::setSession(session);
    const auto held = gate();
    HeldProviderEvents heldEvents(held);
    start(CPUS_UNLOCK_WORKSTATION, {});
    ASSERT_EQ(provider_->Advise(&heldEvents, kContext), S_OK);
    ASSERT_EQ(enumerate().count, 1u);
    const std::shared_ptr<kestrov::Credential> tile = tiles()[0];
    // Selected, the tile shows its Retry link.
    BOOL autoLogon = FALSE;
    ASSERT_EQ(tile->SetSelected(&autoLogon), S_OK);

    // Retry on another thread: its refresh waits in LogonUI's sink.
    std::thread clicking(
        [&] { tile->CommandLinkClicked(kestrov::toIndex(kestrov::FieldId::Retry)); });
    ASSERT_TRUE(held->holds(1));
    kestrov::Provider* provider = std::exchange(provider_, nullptr);
    EXPECT_TRUE(qvtest::returnsOnlyAfterTheWork([&] { provider->Release(); },
                                                [&] { held->open(); },
                                                [&] { return heldEvents.calls.load() == 1; }));
    clicking.join();
    EXPECT_EQ(heldEvents.references(), 0);
}

}  // namespace
