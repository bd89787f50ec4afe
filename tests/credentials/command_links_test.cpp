// The command links of the multi-factor tile and the password-reset tile that reach beyond the
// tile: the custom submit link, which has the provider submit the tile as LogonUI would after
// Submit; Retry, which resolves the user again; the redirect link, which opens the identity server's web form in the browser host and
// waits for it; and the reset link, which opens the reset page and does not wait. On a tile without
// a user no link acts for anybody. The browser host is the fake one, started as a real process
// under the machine's restricted token.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "credentials/change_password_mfa_credential.h"
#include "credentials/load_smart_cards_credential.h"
#include "credentials/other_user_credential.h"
#include "credentials/rdp_password_credential.h"
#include "credentials/sspr_credential.h"
#include "environment/environment.h"
#include "idp/authenticator.h"
#include "platform/sim/machine.h"
#include "platform/sim/processes.h"
#include "platform/sim/sessions.h"
#include "provider/provider.h"
#include "tests/credentials/demo_sign_in_fixture.h"
#include "tests/credentials/recording_owner.h"
#include "tests/support/fake_browser_host.h"
#include "tests/support/fake_sinks.h"

namespace qvtest::mfa {
namespace {

using namespace std::chrono_literals;

constexpr UINT_PTR kLinksAdviseContext = 0x11C5;
constexpr char kFormPage[] = "https://form.corp.example.com/step";
const std::string kCompleteInformation = kHourglass + "Please complete the required information";

// LogonUI's provider sink: CredentialsChanged may come from the provider's refresh thread, so
// the test waits for it under a lock.
class ProviderEventsRecord final : public FakeComObject<ICredentialProviderEvents> {
public:
    HRESULT CredentialsChanged(UINT_PTR context) override
    {
        const std::lock_guard lock(mutex_);
        contexts_.push_back(context);
        changed_.notify_all();
        return S_OK;
    }
    // Waits (bounded) until `count` notifications came; their contexts.
    std::vector<UINT_PTR> waitFor(std::size_t count)
    {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, 10s, [&] { return contexts_.size() >= count; });
        return contexts_;
    }

protected:
    const IID& iid() const override { return IID_ICredentialProviderEvents; }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<UINT_PTR> contexts_;
};

class CommandLinksTest : public DemoSignInTest {
protected:
    void SetUp() override
    {
        // The fake browser reads these from the environment it inherits: set while the test has
        // no other thread. It stays until the test ends it.
        ::unsetenv("QV_FAKE_BROWSER_EXIT");
        ::unsetenv("QV_FAKE_BROWSER_CHILD");
        ::setenv("QV_FAKE_BROWSER_LIFETIME", "60", 1);
        DemoSignInTest::SetUp();
        host_ = installFakeBrowserHost(root_.path() + "/Program Files/Quorvane/cef");
    }
    void TearDown() override
    {
        for (const auto& process : qvsim::startedProcesses())
            if (process.running) ::kill(-process.pid, SIGKILL);
        DemoSignInTest::TearDown();
    }

    // The fake's report of the browser started last.
    FakeBrowserReport browserReport()
    {
        const auto found = waitForFakeBrowserReport(host_);
        if (!found) ADD_FAILURE() << "the fake browser host wrote no report";
        return found.value_or(FakeBrowserReport{});
    }
    // Ends the browser as a user closing its window would.
    static void closeBrowser(pid_t pid) { ::kill(-pid, SIGKILL); }

    std::string host_;
};

// Custom submit: the tile asks its provider to submit it; once the refresh thread runs, LogonUI is
// told to enumerate, the enumeration names the tile as the default with auto-logon, and LogonUI
// submits it: Connect, GetSerialization and the LSA, as after Submit.
TEST_F(CommandLinksTest, CustomSubmitHasTheProviderSubmitTheTile)
{
    installWithProvider({{"version", "v2"}});
    ProviderEventsRecord events;
    ASSERT_EQ(provider_->Advise(&events, kLinksAdviseContext), S_OK);
    auto [made, hr] = kestrov::Credential::create<OpenPasswordTile>(
        CPUS_LOGON, DWORD{0}, static_cast<kestrov::CredentialOwner*>(provider_),
        demoAskedForPush());
    ASSERT_EQ(hr, S_OK);
    std::shared_ptr<OpenPasswordTile> other;
    std::tie(other, hr) = kestrov::Credential::create<OpenPasswordTile>(
        CPUS_LOGON, DWORD{0}, static_cast<kestrov::CredentialOwner*>(provider_), alice());
    provider_->setCredentialsForTest({other, made});
    provider_->_startRefreshEventsMonitorThread();
    OpenPasswordTile& tile = *made;
    qvlogonui::TileDriver& driver = drive(tile);
    ASSERT_EQ(driver.advise(), S_OK);
    ASSERT_EQ(driver.select(), S_OK);
    ASSERT_TRUE(eventually([&] { return !tile.hasPendingBackgroundTask(); }));
    ASSERT_TRUE(provider_->refreshUIEventsEnabled()) << "the load let refreshes through again";
    type(tile, FieldId::Password, u"Demo-Pa55word");
    // The layout of a push shows no custom submit link: a click on it does nothing (the one
    // notification below is the shown link's). Shown (as the Remote Desktop tile's suggestion
    // shows it), it submits.
    {
        StderrCapture hidden;
        EXPECT_EQ(tile.CommandLinkClicked(toIndex(FieldId::CustomSubmit)), S_OK);
        EXPECT_TRUE(has(lines(hidden), "DEBUG",
                        "Command link 28 clicked while the tile does not show it, nothing done"));
    }
    ASSERT_EQ(tile.setFieldState(toIndex(FieldId::CustomSubmit), CPFS_DISPLAY_IN_SELECTED_TILE,
                                 CPFIS_NONE, true),
              S_OK);

    StderrCapture capture;
    EXPECT_EQ(tile.CommandLinkClicked(toIndex(FieldId::CustomSubmit)), S_OK);
    EXPECT_EQ(events.waitFor(1), std::vector<UINT_PTR>{kLinksAdviseContext});
    EXPECT_TRUE(has(lines(capture), "DEBUG", "Custom Submit button press, pushing auto-submit event"));

    DWORD count = 0;
    DWORD defaultTile = CREDENTIAL_PROVIDER_NO_DEFAULT;
    BOOL autoLogon = FALSE;
    ASSERT_EQ(provider_->GetCredentialCount(&count, &defaultTile, &autoLogon), S_OK);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(defaultTile, 1u);
    EXPECT_TRUE(autoLogon);

    const SignIn submitted = submit(tile, CPUS_LOGON);
    EXPECT_TRUE(submitted.signedIn());
    EXPECT_EQ(events.waitFor(1).size(), 1u) << "one auto-submit, one notification";
    provider_->setCredentialsForTest({});
    ASSERT_EQ(provider_->UnAdvise(), S_OK);
}

// Every link the multi-factor tile handles answers S_OK whatever its handler made of it (here a
// tile that LogonUI never advised: the reset of Retry fails, the reset link has no address);
// others, the biometric link among them, are refused.
TEST_F(CommandLinksTest, HandledLinksAnswerSOkWhateverTheirHandlersDid)
{
    installWithProvider();
    auto [made, hr] = kestrov::Credential::create<OpenPasswordTile>(
        CPUS_LOGON, DWORD{0}, static_cast<kestrov::CredentialOwner*>(provider_),
        demoAskedForPush());
    ASSERT_EQ(hr, S_OK);
    const auto& tile = made;  // a reference, not a binding: clang 14 cannot capture those
    for (const FieldId id : {FieldId::CustomSubmit, FieldId::GracePeriodCommand,
                             FieldId::RedirectLink, FieldId::SuggestFirstLoginButton,
                             FieldId::Command, FieldId::Retry})
        EXPECT_EQ(tile->CommandLinkClicked(toIndex(id)), S_OK) << toIndex(id);
    ASSERT_TRUE(eventually([&] { return !tile->hasPendingBackgroundTask(); }));
    for (const DWORD id : {toIndex(FieldId::BiometricAction), toIndex(FieldId::Submit), DWORD{43}})
        EXPECT_EQ(tile->CommandLinkClicked(id), E_INVALIDARG) << id;
    EXPECT_TRUE(qvsim::startedProcesses().empty());
}

// What LogonUI shows of a tile: each field's state and text.
std::vector<std::pair<CREDENTIAL_PROVIDER_FIELD_STATE, std::string>> screenOf(
    qvlogonui::TileDriver& driver)
{
    std::vector<std::pair<CREDENTIAL_PROVIDER_FIELD_STATE, std::string>> screen;
    for (DWORD id = 0; id < kestrov::FIELD_COUNT; ++id) {
        const qvlogonui::FieldView view = driver.shown(id);
        screen.emplace_back(view.state, view.text.value_or(""));
    }
    return screen;
}

// demo's tile laid out for his push shows none of the tile's links: whatever link LogonUI
// reports, each is one DEBUG line and nothing else (no load, no submit, no browser, no change of
// the grace-period choice, the screen as it was), also with a grace period running and the reset
// page configured.
TEST_F(CommandLinksTest, ALinkTheLaidOutTileDoesNotShowDoesNothing)
{
    installWithProvider({{"grace_period", 5}});
    RecordingOwner owner;
    auto [made, hr] = kestrov::Credential::create<OpenPasswordTile>(
        CPUS_LOGON, DWORD{0}, static_cast<kestrov::CredentialOwner*>(&owner), demoAskedForPush());
    ASSERT_EQ(hr, S_OK);
    OpenPasswordTile& tile = *made;
    qvlogonui::TileDriver& driver = drive(tile);
    ASSERT_EQ(driver.advise(), S_OK);
    ASSERT_EQ(driver.select(), S_OK);
    ASSERT_TRUE(eventually([&] { return !tile.hasPendingBackgroundTask(); }));
    const auto shown = screenOf(driver);
    const bool skipGrace = nc::getEnvironment().skipGraceValidation.load();
    const std::size_t probes = requestsTo(qvtestidp::Endpoint::Probe);
    for (const FieldId id : {FieldId::CustomSubmit, FieldId::GracePeriodCommand,
                             FieldId::RedirectLink, FieldId::SuggestFirstLoginButton,
                             FieldId::Command, FieldId::Retry}) {
        SCOPED_TRACE(toIndex(id));
        ASSERT_EQ(driver.shown(toIndex(id)).state, CPFS_HIDDEN);
        StderrCapture capture;
        EXPECT_EQ(tile.CommandLinkClicked(toIndex(id)), S_OK);
        EXPECT_TRUE(has(lines(capture), "DEBUG",
                        "Command link " + std::to_string(toIndex(id)) +
                            " clicked while the tile does not show it, nothing done"));
        EXPECT_FALSE(tile.hasPendingBackgroundTask()) << "a load started";
        EXPECT_EQ(screenOf(driver), shown);
    }
    EXPECT_TRUE(owner.autoSubmits().empty());
    EXPECT_TRUE(qvsim::startedProcesses().empty());
    EXPECT_EQ(nc::getEnvironment().skipGraceValidation.load(), skipGrace);
    EXPECT_EQ(requestsTo(qvtestidp::Endpoint::Probe), probes) << "resolved again";
}

// While a grace period runs, a tile's layout offers its link (field 30) to switch to the second
// factor. A load may lay the tile out while LogonUI has it deselected (a deselection during a
// load resets nothing); once the period has run out, LogonUI's next selection lays the tile out
// again on top of that layout, which draws no link: field 30 is hidden on the screen and in the
// tile's state, and a click on it does nothing, on each tile kind that draws the link.
TEST_F(CommandLinksTest, TheGraceLinkOfALayoutGoesOnceTheGracePeriodHasRunOut)
{
    struct Kind {
        const char* name;
        CREDENTIAL_PROVIDER_USAGE_SCENARIO cpus;
        std::function<std::shared_ptr<kestrov::MFACredential>(kestrov::CredentialOwner*,
                                                              std::shared_ptr<kestrov::User>)>
            make;
    };
    const auto made = [](auto pair) -> std::shared_ptr<kestrov::MFACredential> {
        EXPECT_EQ(pair.second, S_OK);
        return pair.first;
    };
    const Kind kinds[] = {
        {"password tile", CPUS_LOGON,
         [&](kestrov::CredentialOwner* owner, std::shared_ptr<kestrov::User> user) {
             return made(kestrov::Credential::create<OpenPasswordTile>(CPUS_LOGON, DWORD{0},
                                                                        owner, std::move(user)));
         }},
        {"Remote Desktop tile", CPUS_LOGON,
         [&](kestrov::CredentialOwner* owner, std::shared_ptr<kestrov::User> user) {
             return made(kestrov::Credential::create<kestrov::RDPPasswordCredential>(
                 CPUS_LOGON, DWORD{0}, owner, std::move(user)));
         }},
        {"multi-factor change-password tile", CPUS_CHANGE_PASSWORD,
         [&](kestrov::CredentialOwner* owner, std::shared_ptr<kestrov::User> user) {
             return made(kestrov::Credential::create<kestrov::ChangePasswordMFACredential>(
                 CPUS_CHANGE_PASSWORD, DWORD{0}, owner, std::move(user)));
         }},
    };
    // The machine's clock stands still from the start of the grace period on.
    const auto sinceEpoch = std::chrono::system_clock::now().time_since_epoch();
    const std::int64_t started =
        std::chrono::duration_cast<std::chrono::seconds>(sinceEpoch).count() * 10000000;
    qvsim::setSystemTime(started);
    installWithProvider({{"grace_period", 5}, {"access_level", 0}});
    auto* owner = static_cast<kestrov::CredentialOwner*>(provider_);
    const DWORD link = toIndex(FieldId::GracePeriodCommand);
    std::vector<std::shared_ptr<kestrov::MFACredential>> tiles;
    for (const Kind& kind : kinds) {
        SCOPED_TRACE(kind.name);
        qvsim::setSystemTime(started);
        // demo without a status: the load resolves him, and the running period lets him in with
        // the password alone.
        tiles.push_back(kind.make(owner, std::make_shared<kestrov::User>("demo", ".", demoSid_)));
        kestrov::MFACredential& tile = *tiles.back();
        qvlogonui::TileDriver& driver = drive(tile);
        ASSERT_EQ(driver.advise(), S_OK);
        const auto held = gate();
        server_->setEndpointScript(qvtestidp::Endpoint::Probe, flow::heldBy(held), 1);
        nc::getEnvironment().authenticator->InvalidateIsOnlineCache();
        ASSERT_EQ(driver.select(), S_OK);
        ASSERT_TRUE(held->holds(1)) << "the load asks whether the server is online";
        ASSERT_EQ(driver.deselect(), S_OK);
        held->open();
        ASSERT_TRUE(eventually([&] { return !tile.hasPendingBackgroundTask(); }));
        ASSERT_EQ(driver.shown(link).state, CPFS_DISPLAY_IN_SELECTED_TILE);
        EXPECT_EQ(driver.shown(link).text.value_or(""),
                  kLightBulb + "Switch to second-factor authentication");

        // Six days later the five days have run out.
        qvsim::setSystemTime(started + 6LL * 24 * 3600 * 10000000);
        ASSERT_EQ(driver.select(), S_OK);
        ASSERT_TRUE(eventually([&] { return !tile.hasPendingBackgroundTask(); }));
        EXPECT_EQ(driver.shown(toIndex(FieldId::GracePeriodTop)).text.value_or(""),
                  kWarning + "This is your last login attempt with password-only.")
            << "laid out again after the period";
        EXPECT_EQ(driver.shown(link).state, CPFS_HIDDEN) << "on the screen";
        CREDENTIAL_PROVIDER_FIELD_STATE stored = CPFS_DISPLAY_IN_SELECTED_TILE;
        CREDENTIAL_PROVIDER_FIELD_INTERACTIVE_STATE interactive = CPFIS_FOCUSED;
        ASSERT_EQ(tile.GetFieldState(link, &stored, &interactive), S_OK);
        EXPECT_EQ(stored, CPFS_HIDDEN) << "in the tile's state";
        EXPECT_EQ(interactive, CPFIS_NONE);

        const bool skip = nc::getEnvironment().skipGraceValidation.load();
        StderrCapture capture;
        EXPECT_EQ(tile.CommandLinkClicked(link), S_OK);
        EXPECT_TRUE(has(lines(capture), "DEBUG",
                        "Command link 30 clicked while the tile does not show it, nothing done"));
        EXPECT_FALSE(tile.hasPendingBackgroundTask()) << "a load started";
        EXPECT_EQ(nc::getEnvironment().skipGraceValidation.load(), skip);
        ASSERT_EQ(driver.deselect(), S_OK);
    }
}

// The redirect link opens the form of the cached redirect status in the browser host and holds
// LogonUI's thread with the hourglass text until the browser is closed; then the server's
// reachability is probed again and the status is loaded anew (the server's answer now lets the
// password alone through).
TEST_F(CommandLinksTest, RedirectOpensTheFormWaitsForItAndResolvesAgain)
{
    installWithProvider();
    std::shared_ptr<kestrov::User> user = alice();
    user->setLoginFlowStatus(nc::LoginFlow::LoginFlowStatus(
        nc::LoginFlow::kRedirect, {}, kFormPage, nc::LoginFlow::kCapabilities, 10, false));
    OpenPasswordTile& tile = selectPasswordTile(user, CPUS_LOGON);
    ASSERT_TRUE(field(FieldId::RedirectLink).state == CPFS_DISPLAY_IN_SELECTED_TILE);
    const std::size_t probes = requestsTo(qvtestidp::Endpoint::Probe);
    const std::size_t adaptive = requestsTo(qvtestidp::Endpoint::Adaptive);

    // The click runs on a thread of its own, as LogonUI's thread that it holds.
    std::future<HRESULT> clicked = std::async(std::launch::async, [&] {
        return tile.CommandLinkClicked(toIndex(FieldId::RedirectLink));
    });
    const FakeBrowserReport browser = browserReport();
    EXPECT_EQ(browser.argv, (std::vector<std::string>{host_, std::string("--url=") + kFormPage}));
    ASSERT_TRUE(eventually([&] { return field(FieldId::Status).text == kCompleteInformation; }));
    EXPECT_EQ(clicked.wait_for(0s), std::future_status::timeout)
        << "the click returns only once the browser has ended";
    EXPECT_EQ(requestsTo(qvtestidp::Endpoint::Probe), probes) << "nothing asked while it runs";

    closeBrowser(browser.pid);
    EXPECT_EQ(clicked.get(), S_OK);
    ASSERT_TRUE(eventually([&] { return !tile.hasPendingBackgroundTask(); }));
    EXPECT_GT(requestsTo(qvtestidp::Endpoint::Probe), probes) << "reachability probed again";
    EXPECT_GT(requestsTo(qvtestidp::Endpoint::Adaptive), adaptive) << "resolved anew";
    EXPECT_EQ(user->getLoginFlowStatus()->action, kPasswordOnly);
    EXPECT_EQ(field(FieldId::RedirectLink).state, CPFS_HIDDEN);
    EXPECT_TRUE(passwordShown());
    EXPECT_EQ(qvsim::startedProcesses().size(), 1u);
}

// Without a redirect status nothing happens; a redirect address that does not parse leaves
// through the COM guard as a failure before anything is shown, started or waited for.
TEST_F(CommandLinksTest, RedirectWithoutAUsableStatusStartsNothing)
{
    struct Case {
        const char* name;
        nc::LoginFlow::LoginFlowAction action;
        std::string address;
        bool fails;
    };
    const Case cases[] = {
        {"no redirect status", kAskForSecondFactor, "", false},
        {"an address that does not parse", nc::LoginFlow::kRedirect, "https://bad host/step",
         true},
    };
    installWithProvider();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::shared_ptr<kestrov::User> user = alice();
        user->setLoginFlowStatus(nc::LoginFlow::LoginFlowStatus(
            c.action, {capability("s1", "+15551234567", "sms")}, c.address,
            nc::LoginFlow::kCapabilities, 10, false));
        OpenPasswordTile& tile = selectPasswordTile(user, CPUS_LOGON);
        const std::size_t before = passwordDriver().log().records().size();
        const std::size_t probes = requestsTo(qvtestidp::Endpoint::Probe);

        const HRESULT hr = tile.CommandLinkClicked(toIndex(FieldId::RedirectLink));
        EXPECT_EQ(FAILED(hr), c.fails) << hr;
        EXPECT_EQ(passwordDriver().log().records().size(), before) << "the layout is kept";
        EXPECT_EQ(requestsTo(qvtestidp::Endpoint::Probe), probes);
        EXPECT_TRUE(qvsim::startedProcesses().empty());
    }
}

// Retry under the error screen of a load that found the server offline: the loading screen, then
// a forced resolution that probes the server again (online by now) and lays the tile out.
TEST_F(CommandLinksTest, RetryAfterAFailedLoadResolvesAgainWithANewProbe)
{
    installWithProvider();
    qvtestserver::Answer failing;
    failing.status = 500;
    server_->setEndpointAnswer(qvtestidp::Endpoint::Probe, failing, 1);
    std::shared_ptr<kestrov::User> user = alice();
    OpenPasswordTile& tile = selectPasswordTile(user, CPUS_LOGON);
    ASSERT_EQ(field(FieldId::Retry).state, CPFS_DISPLAY_IN_SELECTED_TILE);
    ASSERT_FALSE(user->getLoginFlowStatus().has_value());
    const std::size_t heads = server_->headCount();
    const std::size_t from = passwordDriver().log().records().size();

    EXPECT_EQ(tile.CommandLinkClicked(toIndex(FieldId::Retry)), S_OK);
    ASSERT_TRUE(eventually([&] { return !tile.hasPendingBackgroundTask(); }));
    EXPECT_EQ(server_->headCount(), heads + 1);
    const auto records = passwordDriver().log().records();
    bool loadingShown = false;
    for (std::size_t i = from; i < records.size(); ++i)
        loadingShown = loadingShown || (records[i].method == "SetFieldString" &&
                                        records[i].arguments.find(
                                            "Retrieving your authentication info...") !=
                                            std::string::npos);
    EXPECT_TRUE(loadingShown);
    ASSERT_TRUE(user->getLoginFlowStatus().has_value());
    EXPECT_EQ(user->getLoginFlowStatus()->action, kPasswordOnly) << "the server's answer";
    EXPECT_TRUE(passwordShown());
    EXPECT_EQ(field(FieldId::Retry).state, CPFS_HIDDEN);
}

// The password-reset tile opens the reset page and returns at once; a second click while that
// browser runs starts none.
TEST_F(CommandLinksTest, ResetLinkStartsOneBrowserAndDoesNotWait)
{
    installWithProvider({{"access_level", 4}, {"idm_sspr_url", "https://127.0.0.1:1/reset"}});
    auto [tile, hr] = kestrov::Credential::create<kestrov::SSPRCredential>();
    ASSERT_EQ(hr, S_OK);
    qvlogonui::TileDriver& driver = drive(*tile);
    ASSERT_EQ(driver.advise(), S_OK);
    ASSERT_EQ(driver.select(), S_OK);

    EXPECT_EQ(tile->CommandLinkClicked(toIndex(FieldId::Command)), S_OK);
    const FakeBrowserReport browser = browserReport();
    EXPECT_EQ(browser.argv,
              (std::vector<std::string>{host_, "--url=https://127.0.0.1:1/reset"}));
    StderrCapture capture;
    EXPECT_EQ(tile->CommandLinkClicked(toIndex(FieldId::Command)), S_OK);
    EXPECT_TRUE(has(lines(capture), "INFO", "Browser Dialog already running, skiping dialog."));
    const auto processes = qvsim::startedProcesses();
    ASSERT_EQ(processes.size(), 1u);
    EXPECT_TRUE(processes[0].running) << "neither click waited for it";
}

// Tiles without a user, in the remote session where the provider makes the "Other user" tile for
// a client that named nobody: that tile before a name is typed, and the smart-card loading tile
// for no user. LogonUI reports clicks of shown links only, but whatever link or button it
// reports, the tile neither resolves nobody, nor queues a submit, nor opens a browser, nor
// changes the grace-period choice, and what it shows stays as it was; a link that acts for a user
// says at DEBUG why it did nothing. Ids the tile has no link for are refused.
TEST_F(CommandLinksTest, EveryLinkOnATileWithoutAUserDoesNothing)
{
    struct Link {
        FieldId id;
        HRESULT answer;
        std::string logged;  // a DEBUG line; empty: none asked for
    };
    const std::vector<Link> sharedLinks = {
        {FieldId::Submit, E_INVALIDARG, ""},
        {FieldId::CustomSubmit, S_OK, "Custom Submit button press without a user, nothing to submit"},
        {FieldId::GracePeriodCommand, S_OK,
         "Grace period button press without a user, nothing changed"},
        {FieldId::RedirectLink, S_OK, "Redirect button press without a user, no form to open"},
        // Its ERROR line ("Internal error, invalid scenario ...") tells the same.
        {FieldId::SuggestFirstLoginButton, S_OK, ""},
        {FieldId::BiometricAction, E_INVALIDARG, ""},
        // The reset page needs no user; without its address configured it opens nothing.
        {FieldId::Command, S_OK, ""},
    };
    qvsim::Session remote;
    remote.remote = true;
    qvsim::setSession(remote);
    installWithProvider({{"grace_period", 5}});
    RecordingOwner owner;
    auto* face = static_cast<kestrov::CredentialOwner*>(&owner);
    auto [otherUser, madeOther] =
        kestrov::Credential::create<kestrov::OtherUserCredential>(CPUS_LOGON, DWORD{0}, face);
    ASSERT_EQ(madeOther, S_OK);
    auto [loading, madeLoading] = kestrov::Credential::create<kestrov::LoadSmartCardsCredential>(
        CPUS_LOGON, DWORD{0}, face, std::shared_ptr<kestrov::User>());
    ASSERT_EQ(madeLoading, S_OK);

    struct Tile {
        const char* name;
        kestrov::MFACredential* tile;
        // Retry: the "Cancel" link of the "Other user" tile, which needs no user and shows the
        // user-name view it shows already; the multi-factor tile's, which resolves its user again.
        std::string retryLogged;
    };
    const Tile tiles[] = {
        {"Other user tile before a name is typed", otherUser.get(), ""},
        {"smart-card loading tile without user", loading.get(),
         "Retry button press without a user, nobody to resolve again"},
    };
    const bool skipGrace = nc::getEnvironment().skipGraceValidation.load();
    const std::size_t probes = requestsTo(qvtestidp::Endpoint::Probe);
    const std::size_t adaptive = requestsTo(qvtestidp::Endpoint::Adaptive);
    const auto storedState = [](kestrov::Credential& tile, FieldId id) {
        CREDENTIAL_PROVIDER_FIELD_STATE state = CPFS_HIDDEN;
        CREDENTIAL_PROVIDER_FIELD_INTERACTIVE_STATE interactive = CPFIS_NONE;
        EXPECT_EQ(tile.GetFieldState(toIndex(id), &state, &interactive), S_OK);
        return state;
    };
    for (const Tile& t : tiles) {
        SCOPED_TRACE(t.name);
        qvlogonui::TileDriver& driver = drive(*t.tile);
        ASSERT_EQ(driver.advise(), S_OK);
        ASSERT_EQ(driver.select(), S_OK);
        ASSERT_EQ(t.tile->getUser(), nullptr);
        const auto shown = screenOf(driver);
        std::vector<Link> links = sharedLinks;
        links.push_back({FieldId::Retry, S_OK, t.retryLogged});
        for (const Link& link : links) {
            SCOPED_TRACE(toIndex(link.id));
            if (link.answer == S_OK && storedState(*t.tile, link.id) == CPFS_HIDDEN) {
                // A link the tile does not show does nothing at all. Then its field is shown in
                // the tile's stored state only (LogonUI's screen stays as it was), as a layout
                // would show it, so that its handler gets the click.
                StderrCapture capture;
                EXPECT_EQ(t.tile->CommandLinkClicked(toIndex(link.id)), S_OK);
                EXPECT_TRUE(has(lines(capture), "DEBUG",
                                "Command link " + std::to_string(toIndex(link.id)) +
                                    " clicked while the tile does not show it, nothing done"));
                EXPECT_FALSE(t.tile->hasPendingBackgroundTask());
                ASSERT_EQ(t.tile->setFieldState(toIndex(link.id), CPFS_DISPLAY_IN_SELECTED_TILE,
                                                CPFIS_NONE, false),
                          S_OK);
            }
            StderrCapture capture;
            EXPECT_EQ(t.tile->CommandLinkClicked(toIndex(link.id)), link.answer);
            EXPECT_FALSE(t.tile->hasPendingBackgroundTask()) << "a load for nobody";
            if (!link.logged.empty()) EXPECT_TRUE(has(lines(capture), "DEBUG", link.logged));
            EXPECT_EQ(t.tile->getUser(), nullptr);
            EXPECT_EQ(screenOf(driver), shown);
        }
    }
    EXPECT_TRUE(owner.autoSubmits().empty()) << "a submit of nobody";
    EXPECT_TRUE(qvsim::startedProcesses().empty()) << "a browser opened";
    EXPECT_EQ(nc::getEnvironment().skipGraceValidation.load(), skipGrace);
    EXPECT_EQ(requestsTo(qvtestidp::Endpoint::Probe), probes) << "nobody resolved";
    EXPECT_EQ(requestsTo(qvtestidp::Endpoint::Adaptive), adaptive) << "nobody resolved";
}

}  // namespace
}  // namespace qvtest::mfa
