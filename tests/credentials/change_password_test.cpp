// The change-password state of the password tile as LogonUI and Windows go through it: Connect
// shows "Changing password..." for one period of a thread timer while it pumps the thread's
// messages, GetSerialization checks the new password and its confirmation and packs a Kerberos
// change-password request, and the LSA's answer to that request, through ReportResult, leaves the
// state or keeps it; an accepted change leaves no tile of the account on a change screen, whenever
// LogonUI selects one meanwhile.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "com/com_share.h"
#include "com/provider_clsid.h"
#include "credentials/other_user_credential.h"
#include "platform/kerberos_logon.h"
#include "platform/lsa_logon.h"
#include "platform/sim/lsa.h"
#include "platform/sim/machine.h"
#include "platform/sim/message_queues.h"
#include "platform/user32.h"
#include "tests/credentials/demo_sign_in_fixture.h"

namespace qvtest::mfa {
namespace {

constexpr NTSTATUS kMustChangeStatus = static_cast<NTSTATUS>(0xC0000224u);
constexpr NTSTATUS kPasswordRestriction = static_cast<NTSTATUS>(0xC000006Cu);
constexpr std::int64_t kMillisecond = 1'000'000;
constexpr char kChangingPassword[] = "Changing password...";
constexpr char kConnecting[] = "Connecting...";

// The calls of `function` among the thread-message calls from the `from`-th on.
std::vector<qvsim::MessageCall> callsOf(const std::string& function, std::size_t from = 0)
{
    const auto calls = qvsim::messageCalls();
    std::vector<qvsim::MessageCall> picked;
    for (std::size_t i = from; i < calls.size(); ++i)
        if (calls[i].function == function) picked.push_back(calls[i]);
    return picked;
}

class ChangePasswordTest : public DemoSignInTest {
protected:
    // demo signs in with the password he was given, which the machine says must change: the tile
    // ends on the change-password screen with the provider in the state.
    template <typename Tile = OpenPasswordTile>
    Tile& demoInTheChangePasswordState(const nlohmann::json& keys = {{"version", "v2"}})
    {
        installWithProvider(keys);
        setDemoPassword(kDemoPassword, qvsim::PasswordState::MustChange);
        user_ = demoAskedForPush();
        Tile& tile = selectPasswordTile<Tile>(user_, CPUS_LOGON);
        type(tile, FieldId::Password, u"Demo-Pa55word");
        const SignIn first = submit(tile, CPUS_LOGON);
        EXPECT_EQ(first.lsa ? first.lsa->status : 0, kMustChangeStatus);
        EXPECT_EQ(owner()->getChangePasswordUser(), user_);
        qvsim::clearLsaCalls();
        return tile;
    }
    // demo's old password, and a new one with its confirmation, typed on the change screen.
    static void typeTheChange(kestrov::Credential& tile,
                              const std::u16string& newPassword = u"Fresh-Pa55word")
    {
        typeTheChange(tile, newPassword, newPassword);
    }
    static void typeTheChange(kestrov::Credential& tile, const std::u16string& newPassword,
                              const std::u16string& confirmation)
    {
        type(tile, FieldId::Password, u"Demo-Pa55word");
        type(tile, FieldId::NewPassword, newPassword);
        type(tile, FieldId::ConfirmPassword, confirmation);
    }

    kestrov::CredentialOwner* owner() { return static_cast<kestrov::CredentialOwner*>(provider_); }

    std::shared_ptr<kestrov::User> user_;
};

// LogonUI's thread sits in the message pump until the 100-ms timer comes due on the steady
// clock; other messages are dispatched meanwhile and LogonUI is asked after each whether it still
// wants the attempt.
TEST_F(ChangePasswordTest, ConnectPumpsMessagesForOneTimerPeriod)
{
    OpenPasswordTile& tile = demoInTheChangePasswordState();
    qvsim::setSteadyClock(1000 * 1000 * kMillisecond);

    ScriptedStatusSink status;
    std::promise<DWORD> threadId;
    HRESULT connected = E_FAIL;
    std::thread logonUi([&] {
        threadId.set_value(GetCurrentThreadId());
        connected = passwordDriver().connect(&status);
    });
    const DWORD pumping = threadId.get_future().get();
    ASSERT_TRUE(qvsim::waitUntilWaitingForMessage(pumping, 1));
    EXPECT_EQ(status.texts, (std::vector<std::string>{kConnecting, kChangingPassword}));
    EXPECT_EQ(status.queries, 1u);

    // Another message is dispatched and the pump goes on.
    ASSERT_TRUE(PostThreadMessageW(pumping, WM_USER, 0, 0));
    ASSERT_TRUE(qvsim::waitUntilWaitingForMessage(pumping, 2));
    EXPECT_EQ(status.queries, 2u);
    EXPECT_EQ(status.texts.size(), 2u) << "still in the pump";

    qvsim::advanceSteadyClock(100 * kMillisecond);
    logonUi.join();
    EXPECT_EQ(connected, S_OK);
    EXPECT_EQ(status.texts,
              (std::vector<std::string>{kConnecting, kChangingPassword, kConnecting}));

    const auto timers = callsOf("SetTimer");
    ASSERT_EQ(timers.size(), 1u);
    EXPECT_FALSE(timers[0].window);
    EXPECT_EQ(timers[0].elapse, 100u);
    const auto kills = callsOf("KillTimer");
    ASSERT_EQ(kills.size(), 1u);
    EXPECT_EQ(kills[0].timerId, static_cast<std::uint64_t>(timers[0].result));
    EXPECT_EQ(callsOf("DispatchMessageW").size(), 1u) << "the timer's own message ends the pump";
    EXPECT_EQ(qvsim::liveTimers(), 0u);
    (void)tile;
}

// The roads out of Connect in the state that need no waiting: each ends with "Connecting..." and
// S_OK, or, when no timer can be made, with nothing shown after the first text.
TEST_F(ChangePasswordTest, ConnectEndsWithoutWaitingWhenLogonUIStopsOrNoTimerCanBeMade)
{
    struct Case {
        const char* name;
        bool timerFails;
        std::size_t cancelFrom;
        UINT posted;  // a message waiting in the queue before Connect; 0: none
        std::vector<std::string> texts;
        std::size_t gets;  // GetMessageW calls
    };
    const std::vector<Case> cases = {
        {"LogonUI already stopped: no pump", false, 1, 0,
         {kConnecting, kChangingPassword, kConnecting}, 0},
        {"stopped after a dispatched message", false, 2, WM_USER,
         {kConnecting, kChangingPassword, kConnecting}, 1},
        {"the queue is told to quit", false, 0, WM_QUIT,
         {kConnecting, kChangingPassword, kConnecting}, 1},
        {"no timer", true, 0, 0, {kConnecting}, 0},
    };
    OpenPasswordTile& tile = demoInTheChangePasswordState();
    // A held clock that nobody advances: a pump that waited for the timer would never end.
    qvsim::setSteadyClock(1000 * 1000 * kMillisecond);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t from = qvsim::messageCalls().size();
        if (c.timerFails) qvsim::injectFailure("SetTimer", 1816);
        if (c.posted != 0) {
            MSG none{};
            TranslateMessage(&none);  // gives this thread its queue
            ASSERT_TRUE(PostThreadMessageW(GetCurrentThreadId(), c.posted, 0, 0));
        }
        ScriptedStatusSink status;
        status.cancelFrom = c.cancelFrom;
        EXPECT_EQ(passwordDriver().connect(&status), S_OK);
        EXPECT_EQ(status.texts, c.texts);
        EXPECT_EQ(callsOf("GetMessageW", from).size(), c.gets);
        EXPECT_EQ(qvsim::liveTimers(), 0u);
        EXPECT_EQ(owner()->getChangePasswordUser(), user_) << "Connect changes no state";
    }
    (void)tile;
}

// A new password that is missing or differs from its confirmation never reaches Windows: the
// user reads why, the three password fields are emptied, and the tile stays in the state.
TEST_F(ChangePasswordTest, NewPasswordsThatCannotBeUsedAreRefusedBeforeWindows)
{
    struct Case {
        std::u16string newPassword;
        std::u16string confirmation;
        std::string text;
    };
    const std::string required = "Sorry, your password is required to complete login.";
    const std::string mismatch = "The passwords you entered did not match.";
    const Case cases[] = {
        {u"", u"", required},
        {u"New-Pa55word", u"", required},
        {u"", u"New-Pa55word", required},
        {u"New-Pa55word", u"New-Pa55worD", mismatch},
        {u"New-Pa55word", u"New-Pa55word2", mismatch},
    };
    OpenPasswordTile& tile = demoInTheChangePasswordState();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text + " / " + nc::wideToUtf8(c.confirmation));
        typeTheChange(tile, c.newPassword, c.confirmation);
        const SignIn attempt = submit(tile, CPUS_LOGON);
        EXPECT_EQ(attempt.answer.result, S_OK);
        EXPECT_EQ(attempt.answer.response, CPGSR_RETURN_NO_CREDENTIAL_FINISHED);
        EXPECT_EQ(attempt.answer.icon, CPSI_ERROR);
        EXPECT_EQ(firstLine(attempt.answer.statusText.value_or("")), c.text);
        EXPECT_FALSE(attempt.answer.blockHandedOut);
        for (const FieldId id : {FieldId::Password, FieldId::NewPassword, FieldId::ConfirmPassword})
            EXPECT_EQ(textOf(id), "") << toIndex(id);
        EXPECT_TRUE(qvsim::lsaCalls().empty());
        EXPECT_EQ(owner()->getChangePasswordUser(), user_);
    }
}

// The request Windows gets: message type 7 for ".\demo" with the old and the new password, for
// the Negotiate package and the provider's CLSID. The LSA makes the change; the tile leaves the
// state, tells the server the attempt was cancelled, and demo signs in with the new password
// only.
TEST_F(ChangePasswordTest, AValidNewPasswordIsChangedByWindowsAndTheStateIsLeft)
{
    OpenPasswordTile& tile = demoInTheChangePasswordState();
    EXPECT_FALSE(provider_->refreshUIEventsEnabled());
    typeTheChange(tile);
    const std::size_t reportsBefore = requestsTo(qvtestidp::Endpoint::Authenticated);

    StderrCapture capture;
    const SignIn change = submit(tile, CPUS_LOGON);
    EXPECT_EQ(change.answer.result, S_OK);
    EXPECT_EQ(change.answer.response, CPGSR_RETURN_CREDENTIAL_FINISHED);
    EXPECT_EQ(change.answer.icon, CPSI_SUCCESS);
    EXPECT_FALSE(change.answer.statusText.has_value());
    EXPECT_EQ(change.answer.package, qvsim::negotiatePackageId());
    EXPECT_TRUE(change.answer.providerClsid == kestrov::GetProviderClsid());
    ASSERT_GE(change.answer.block.size(), sizeof(KERB_CHANGEPASSWORD_REQUEST));
    std::uint32_t messageType = 0;
    std::memcpy(&messageType, change.answer.block.data(), sizeof messageType);
    EXPECT_EQ(messageType, 7u);
    EXPECT_TRUE(qvlogonui::isChangePasswordRequest(change.answer.block.data(),
                                                   change.answer.size));
    ASSERT_TRUE(change.lsa.has_value());
    EXPECT_EQ(change.lsa->function, "LsaCallAuthenticationPackage");
    EXPECT_EQ(change.lsa->status, 0);
    const auto calls = qvsim::lsaCalls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].domain, ".");
    EXPECT_EQ(calls[0].user, "demo");

    ASSERT_TRUE(change.result.has_value());
    EXPECT_EQ(change.result->hr, S_OK);
    EXPECT_EQ(change.result->text, "");
    const auto log = lines(capture);
    EXPECT_TRUE(has(log, "DEBUG", "performing KerbChangePasswordRequest for user 'demo' on domain: '.'"));
    EXPECT_TRUE(has(log, "INFO", "Password change result: SUCCESS"));
    for (const LogLine& line : log) {
        EXPECT_EQ(line.text.find("Fresh-Pa55"), std::string::npos) << "never logged";
        EXPECT_EQ(line.text.find("Demo-Pa55"), std::string::npos) << "never logged";
    }
    EXPECT_EQ(owner()->getChangePasswordUser(), nullptr);
    EXPECT_TRUE(provider_->refreshUIEventsEnabled());
    const auto requests = server_->requests();
    ASSERT_EQ(requestsTo(qvtestidp::Endpoint::Authenticated), reportsBefore + 1);
    for (auto it = requests.rbegin(); it != requests.rend(); ++it) {
        if (it->endpoint != qvtestidp::Endpoint::Authenticated) continue;
        EXPECT_NE(it->request.body.find("cancelled"), std::string::npos) << it->request.body;
        break;
    }
    EXPECT_TRUE(user_->GetPassword().empty());
    EXPECT_TRUE(user_->GetNewPassword().empty());
    EXPECT_FALSE(user_->HasBiometricEnrolled()) << "neither passwordless logon nor an interval";
    EXPECT_EQ(field(FieldId::NewPassword).state, CPFS_HIDDEN) << "the tile was reset";
    EXPECT_EQ(field(FieldId::ConfirmPassword).state, CPFS_HIDDEN);

    // The next sign-in takes the new password, and only it.
    reselect(tile);
    EXPECT_TRUE(passwordShown()) << "back to the logon layout";
    type(tile, FieldId::Password, u"Demo-Pa55word");
    EXPECT_EQ(submit(tile, CPUS_LOGON).lsa.value_or(qvlogonui::LsaOutcome{}).status,
              STATUS_LOGON_FAILURE);
    reselect(tile);
    type(tile, FieldId::Password, u"Fresh-Pa55word");
    EXPECT_TRUE(submit(tile, CPUS_LOGON).signedIn());
}

// With the password bypass interval on, the new password is kept protected for the unlocks
// within the interval once Windows has made the change.
TEST_F(ChangePasswordTest, TheNewPasswordIsKeptWhenTheBypassIntervalUsesIt)
{
    OpenPasswordTile& tile =
        demoInTheChangePasswordState({{"version", "v2"}, {"password_bypass_interval", 30}});
    typeTheChange(tile);
    ASSERT_TRUE(submit(tile, CPUS_LOGON).lsa.has_value());
    EXPECT_EQ(owner()->getChangePasswordUser(), nullptr);
    EXPECT_EQ(kestrov::ncryptutil::LoadUserBiometricSecret(demoSid_).view(), u"Fresh-Pa55word");
    EXPECT_TRUE(user_->GetNewPassword().empty()) << "cleared once stored";
}

// Windows' acceptance of a change request speaks of that request, whatever LogonUI did between the
// hand-out and the result: a new enumeration of the tiles (which ends the provider's state) or a
// new selection of the tile (whose screen is the change screen again). The change is booked, the
// new password kept for the bypass interval (what the next unlock or finger signs in with), and
// no change screen is left: the next Submit, with the new password, is an ordinary logon.
enum class BetweenHandOutAndResult { Enumeration, NewSelection };

class ChangeAcceptedAfterTheTileMovedOn
    : public ChangePasswordTest,
      public ::testing::WithParamInterface<BetweenHandOutAndResult> {};

TEST_P(ChangeAcceptedAfterTheTileMovedOn, IsBookedAndLeavesNoChangeScreen)
{
    OpenPasswordTile& tile =
        demoInTheChangePasswordState({{"version", "v2"}, {"password_bypass_interval", 30}});
    typeTheChange(tile);
    ScriptedStatusSink status;
    ASSERT_EQ(passwordDriver().connect(&status), S_OK);
    const qvlogonui::SerializationAnswer answer = passwordDriver().getSerialization();
    ASSERT_EQ(answer.response, CPGSR_RETURN_CREDENTIAL_FINISHED);
    ASSERT_TRUE(answer.blockHandedOut);
    std::vector<std::uint8_t> block = answer.block;
    const qvlogonui::LsaOutcome changed =
        qvlogonui::handToLsa(block.data(), answer.size, answer.package, CPUS_LOGON);
    ASSERT_EQ(changed.status, 0);

    if (GetParam() == BetweenHandOutAndResult::Enumeration) {
        DWORD count = 0;
        DWORD defaultTile = 0;
        BOOL autoLogon = FALSE;
        ASSERT_EQ(provider_->GetCredentialCount(&count, &defaultTile, &autoLogon), S_OK);
        ASSERT_EQ(owner()->getChangePasswordUser(), nullptr) << "the enumeration ends the state";
    } else {
        reselect(tile);
        ASSERT_EQ(field(FieldId::NewPassword).state, CPFS_DISPLAY_IN_SELECTED_TILE);
    }

    StderrCapture capture;
    const Reported reported = report(tile, changed.status, changed.subStatus);
    EXPECT_EQ(reported.hr, S_OK);
    EXPECT_EQ(reported.text, "");
    EXPECT_TRUE(has(lines(capture), "INFO", "Password change result: SUCCESS"));
    EXPECT_FALSE(has(lines(capture), "WARN", "Unexpected logon result"));
    EXPECT_EQ(owner()->getChangePasswordUser(), nullptr);
    EXPECT_EQ(kestrov::ncryptutil::LoadUserBiometricSecret(demoSid_).view(), u"Fresh-Pa55word");
    // The enumeration's tiles are new ones; the tile it replaced has no screen to go on with.
    if (GetParam() == BetweenHandOutAndResult::Enumeration) {
        provider_->setCredentialsForTest({});
        return;
    }

    ASSERT_TRUE(eventually([&] { return !tile.hasPendingBackgroundTask(); }));
    EXPECT_NE(field(FieldId::NewPassword).state, CPFS_DISPLAY_IN_SELECTED_TILE);
    EXPECT_NE(field(FieldId::ConfirmPassword).state, CPFS_DISPLAY_IN_SELECTED_TILE);
    EXPECT_EQ(field(FieldId::Password).state, CPFS_DISPLAY_IN_SELECTED_TILE);
    type(tile, FieldId::Password, u"Fresh-Pa55word");
    const SignIn next = submit(tile, CPUS_LOGON);
    EXPECT_TRUE(next.signedIn());
    ASSERT_TRUE(next.result.has_value());
    EXPECT_EQ(next.result->text, "");
}

INSTANTIATE_TEST_SUITE_P(Between, ChangeAcceptedAfterTheTileMovedOn,
                         ::testing::Values(BetweenHandOutAndResult::Enumeration,
                                           BetweenHandOutAndResult::NewSelection),
                         [](const ::testing::TestParamInfo<BetweenHandOutAndResult>& info) {
                             return info.param == BetweenHandOutAndResult::Enumeration
                                        ? std::string("Enumeration")
                                        : std::string("NewSelection");
                         });

// Runs the hook the test set, once, on whichever thread gets there first.
class OnceHook {
public:
    void set(std::function<void()> hook)
    {
        const std::lock_guard lock(mutex_);
        hook_ = std::move(hook);
    }
    void run()
    {
        std::function<void()> hook;
        {
            const std::lock_guard lock(mutex_);
            hook = std::exchange(hook_, {});
        }
        if (hook) hook();
    }

private:
    std::mutex mutex_;
    std::function<void()> hook_;
};

// demo's password tile with the seam between the provider letting an accepted change's state go
// and the tiles' new layouts open to the test.
class StateLeftSeamTile final : public OpenPasswordTile {
public:
    using OpenPasswordTile::OpenPasswordTile;
    OnceHook afterStateLeft;
    void _afterChangeStateLeft() override { afterStateLeft.run(); }
};

// The "Other user" tile with the seam between a selection's look at the change-password state and
// its entry (under the tile's layout lock) open to the test.
class LookAndEntrySeamTile final : public kestrov::OtherUserCredential {
public:
    using OtherUserCredential::OtherUserCredential;
    OnceHook betweenLookAndEntry;
    void _betweenChangeStateLookAndEntry() override { betweenLookAndEntry.run(); }
};

// Windows accepts demo's change, sent by his password tile, while LogonUI's other thread selects
// a tile of demo's: that tile itself, the "Other user" tile that demo's name took into the state
// earlier, or a second password tile of his on the provider. The selection comes where the two
// meet: after the provider let the state go and before the tiles are laid out anew, or (the
// "Other user" tile's) between its look at the state and its entry, or before the result came,
// the tile then showing the change screen. However they meet, the state is gone, no tile is left
// on a change screen, and the tile's next Submit signs demo in with his new password.
enum class SelectedTile { TheSender, OtherUser, SecondPasswordTile };
enum class SelectedWhen { AfterTheStateLeft, BetweenLookAndEntry, BeforeTheResult };

struct AcceptedWhileSelectingCase {
    const char* name;
    SelectedTile tile;
    SelectedWhen when;
};
void PrintTo(const AcceptedWhileSelectingCase& c, std::ostream* os) { *os << c.name; }

class ChangeAcceptedWhileSelecting
    : public ChangePasswordTest,
      public ::testing::WithParamInterface<AcceptedWhileSelectingCase> {
protected:
    // Gives the provider's tile list back before the drivers check what the tiles kept.
    void TearDown() override
    {
        if (provider_ != nullptr) provider_->setCredentialsForTest({});
        ChangePasswordTest::TearDown();
    }

    // The "Other user" tile on the provider, selected, with demo's name submitted in his state:
    // its change screen. Its driver is the latest.
    LookAndEntrySeamTile& otherUserTileOnDemosChangeScreen()
    {
        auto [made, hr] = kestrov::Credential::create<LookAndEntrySeamTile>(CPUS_LOGON, DWORD{0},
                                                                            owner());
        EXPECT_EQ(hr, S_OK);
        qvlogonui::TileDriver& driver = drive(*made);
        EXPECT_EQ(driver.advise(), S_OK);
        EXPECT_EQ(driver.select(), S_OK);
        EXPECT_EQ(submitName(*made), CPGSR_NO_CREDENTIAL_NOT_FINISHED);
        EXPECT_TRUE(isShown(FieldId::NewPassword)) << "demo's name takes the tile into his state";
        return *made;
    }
    // The first Submit of the "Other user" tile with demo's name, on the latest driver.
    CREDENTIAL_PROVIDER_GET_SERIALIZATION_RESPONSE submitName(kestrov::Credential& tile)
    {
        type(tile, FieldId::UsernameEdit, u".\\demo");
        ScriptedStatusSink status;
        EXPECT_EQ(passwordDriver().connect(&status), S_OK);
        return passwordDriver().getSerialization().response;
    }
    // A second password tile of demo's on the provider, selected: the state's change screen. Its
    // driver is the latest.
    OpenPasswordTile& secondPasswordTileOnTheChangeScreen()
    {
        OpenPasswordTile& tile = selectPasswordTile(user_, CPUS_LOGON);
        EXPECT_TRUE(isShown(FieldId::NewPassword)) << "the state's change screen";
        return tile;
    }
};

TEST_P(ChangeAcceptedWhileSelecting, LeavesNoChangeScreenAndTheNewPasswordSignsIn)
{
    const AcceptedWhileSelectingCase& c = GetParam();
    otherUsers_["demo"].adaptiveAnswer = flow::adaptiveAnswer("2ndfactor");
    StateLeftSeamTile& sender = demoInTheChangePasswordState<StateLeftSeamTile>();
    qvlogonui::TileDriver& senderDriver = passwordDriver();
    ASSERT_EQ(senderDriver.deselect(), S_OK);

    // The tile LogonUI's other thread selects, taken into the change road beforehand and left
    // again; it is the one the provider tells when the state ends.
    kestrov::Credential* selected = &sender;
    qvlogonui::TileDriver* selectedDriver = &senderDriver;
    LookAndEntrySeamTile* otherUser = nullptr;
    if (c.tile == SelectedTile::OtherUser) {
        otherUser = &otherUserTileOnDemosChangeScreen();
        selected = otherUser;
    } else if (c.tile == SelectedTile::SecondPasswordTile) {
        selected = &secondPasswordTileOnTheChangeScreen();
    }
    if (HasFailure()) return;
    std::vector<std::shared_ptr<kestrov::Credential>> providersTiles = {
        kestrov::shareComReference<kestrov::Credential>(&sender)};
    if (selected != &sender) {
        selectedDriver = &passwordDriver();
        ASSERT_EQ(selectedDriver->deselect(), S_OK);
        providersTiles.push_back(kestrov::shareComReference(selected));
    }
    provider_->setCredentialsForTest(std::move(providersTiles));

    // demo's change on his password tile, which Windows makes; its result is not reported yet.
    ASSERT_EQ(senderDriver.select(), S_OK);
    ASSERT_TRUE(eventually([&] { return !sender.hasPendingBackgroundTask(); }));
    typeTheChange(sender);
    ScriptedStatusSink status;
    ASSERT_EQ(senderDriver.connect(&status), S_OK);
    const qvlogonui::SerializationAnswer answer = senderDriver.getSerialization();
    ASSERT_EQ(answer.response, CPGSR_RETURN_CREDENTIAL_FINISHED);
    ASSERT_TRUE(answer.blockHandedOut);
    std::vector<std::uint8_t> block = answer.block;
    const qvlogonui::LsaOutcome changed =
        qvlogonui::handToLsa(block.data(), answer.size, answer.package, CPUS_LOGON);
    ASSERT_EQ(changed.status, 0);
    ASSERT_EQ(senderDriver.deselect(), S_OK);

    const auto selectOnTheOtherThread = [selectedDriver] {
        return std::async(std::launch::async,
                          [selectedDriver] { return selectedDriver->select(); });
    };
    std::optional<Reported> reported;
    switch (c.when) {
    case SelectedWhen::BeforeTheResult:
        ASSERT_EQ(selectedDriver->select(), S_OK);
        ASSERT_TRUE(eventually([&] { return !selected->hasPendingBackgroundTask(); }));
        ASSERT_TRUE(isShown(FieldId::NewPassword)) << "the change screen before the result";
        reported = report(sender, changed.status, changed.subStatus);
        break;
    case SelectedWhen::AfterTheStateLeft: {
        // The selection runs to its end between the state's end and the tiles' new layouts.
        std::atomic<bool> stateHeldAtTheSeam{true};
        std::atomic<bool> selectedInTime{false};
        sender.afterStateLeft.set([&] {
            stateHeldAtTheSeam = provider_->getChangePasswordUser() != nullptr;
            auto selecting = selectOnTheOtherThread();
            selectedInTime = selecting.wait_for(std::chrono::seconds(30)) ==
                                 std::future_status::ready &&
                             selecting.get() == S_OK;
        });
        reported = report(sender, changed.status, changed.subStatus);
        EXPECT_FALSE(stateHeldAtTheSeam.load()) << "the state was not let go before the seam";
        ASSERT_TRUE(selectedInTime.load()) << "the selection did not end within the window";
        break;
    }
    case SelectedWhen::BetweenLookAndEntry: {
        // The selection looked and found the state; before it enters, the result's acceptance
        // runs on LogonUI's other thread until the provider let the state go. The result then
        // waits to lay this tile out anew, which it may only do once the selection let go of the
        // tile's layout lock.
        ASSERT_NE(otherUser, nullptr);
        const auto looked = gate();
        std::atomic<bool> stateGoneAtTheSeam{false};
        otherUser->betweenLookAndEntry.set([&] {
            looked->wait();
            stateGoneAtTheSeam =
                eventually([&] { return provider_->getChangePasswordUser() == nullptr; });
        });
        auto selecting = selectOnTheOtherThread();
        const bool lookedAtTheState = looked->holds(1);
        looked->open();
        ASSERT_TRUE(lookedAtTheState) << "the selection never looked at the state";
        auto reporting = std::async(std::launch::async, [&] {
            return report(sender, changed.status, changed.subStatus);
        });
        ASSERT_EQ(selecting.wait_for(std::chrono::seconds(60)), std::future_status::ready)
            << "the selection never ended";
        EXPECT_EQ(selecting.get(), S_OK);
        ASSERT_EQ(reporting.wait_for(std::chrono::seconds(30)), std::future_status::ready)
            << "the result never ended";
        reported = reporting.get();
        EXPECT_TRUE(stateGoneAtTheSeam.load()) << "the acceptance never let the state go";
        break;
    }
    }
    ASSERT_TRUE(reported.has_value());
    EXPECT_EQ(reported->hr, S_OK);
    EXPECT_EQ(reported->text, "");
    EXPECT_EQ(owner()->getChangePasswordUser(), nullptr) << "the state came back";

    // The selected tile's screen, its driver the latest: no change screen, and demo's next
    // Submit there with his new password signs him in.
    ASSERT_TRUE(eventually([&] { return !selected->hasPendingBackgroundTask(); }));
    EXPECT_NE(field(FieldId::NewPassword).state, CPFS_DISPLAY_IN_SELECTED_TILE);
    EXPECT_NE(field(FieldId::ConfirmPassword).state, CPFS_DISPLAY_IN_SELECTED_TILE);
    if (otherUser != nullptr) {
        EXPECT_TRUE(isShown(FieldId::UsernameEdit)) << "the user-name view";
        ASSERT_EQ(submitName(*otherUser), CPGSR_NO_CREDENTIAL_NOT_FINISHED);
        ASSERT_TRUE(eventually([&] { return !otherUser->hasPendingBackgroundTask(); }));
        EXPECT_FALSE(isShown(FieldId::NewPassword)) << "demo's name took the tile into a state";
    }
    EXPECT_TRUE(isShown(FieldId::Password));
    type(*selected, FieldId::Password, u"Fresh-Pa55word");
    const SignIn next = submit(*selected, CPUS_LOGON);
    EXPECT_TRUE(next.signedIn()) << next.answer.statusText.value_or("");
    EXPECT_EQ(owner()->getChangePasswordUser(), nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    , ChangeAcceptedWhileSelecting,
    ::testing::Values(
        AcceptedWhileSelectingCase{"TheSenderAfterTheStateLeft", SelectedTile::TheSender,
                                   SelectedWhen::AfterTheStateLeft},
        AcceptedWhileSelectingCase{"OtherUserTileAfterTheStateLeft", SelectedTile::OtherUser,
                                   SelectedWhen::AfterTheStateLeft},
        AcceptedWhileSelectingCase{"SecondPasswordTileAfterTheStateLeft",
                                   SelectedTile::SecondPasswordTile,
                                   SelectedWhen::AfterTheStateLeft},
        AcceptedWhileSelectingCase{"OtherUserTileBetweenLookAndEntry", SelectedTile::OtherUser,
                                   SelectedWhen::BetweenLookAndEntry},
        AcceptedWhileSelectingCase{"OtherUserTileBeforeTheResult", SelectedTile::OtherUser,
                                   SelectedWhen::BeforeTheResult},
        AcceptedWhileSelectingCase{"SecondPasswordTileBeforeTheResult",
                                   SelectedTile::SecondPasswordTile,
                                   SelectedWhen::BeforeTheResult}),
    caseName<AcceptedWhileSelectingCase>);

// Windows refusing the change (here its length rule) keeps the state: the passwords held are
// cleared, no text is shown, and the next try on the same screen can succeed.
TEST_F(ChangePasswordTest, ARefusedChangeKeepsTheState)
{
    OpenPasswordTile& tile =
        demoInTheChangePasswordState({{"version", "v2"}, {"password_bypass_interval", 30}});
    qvsim::setMinimumPasswordLength(20);
    typeTheChange(tile, u"Short-Pa55");
    const std::size_t reportsBefore = requestsTo(qvtestidp::Endpoint::Authenticated);

    StderrCapture capture;
    const SignIn refused = submit(tile, CPUS_LOGON);
    ASSERT_TRUE(refused.lsa.has_value());
    EXPECT_EQ(refused.lsa->status, kPasswordRestriction);
    ASSERT_TRUE(refused.result.has_value());
    EXPECT_EQ(refused.result->hr, S_OK);
    EXPECT_EQ(refused.result->text, "");
    char expected[80];
    std::snprintf(expected, sizeof expected, "Password change result: FAILURE (ntsStatus=0x%x)",
                  static_cast<unsigned>(kPasswordRestriction));
    EXPECT_TRUE(has(lines(capture), "INFO", expected));
    EXPECT_EQ(owner()->getChangePasswordUser(), user_);
    EXPECT_TRUE(user_->GetPassword().empty());
    EXPECT_TRUE(user_->GetNewPassword().empty());
    EXPECT_EQ(requestsTo(qvtestidp::Endpoint::Authenticated), reportsBefore);

    qvsim::setMinimumPasswordLength(0);
    typeTheChange(tile, u"Short-Pa55");
    const SignIn retried = submit(tile, CPUS_LOGON);
    ASSERT_TRUE(retried.lsa.has_value());
    EXPECT_EQ(retried.lsa->status, 0);
    EXPECT_EQ(owner()->getChangePasswordUser(), nullptr);
}

// A Negotiate lookup that fails after the request was packed leaves no block behind.
TEST_F(ChangePasswordTest, AFailedPackageLookupLeavesNoRequestBehind)
{
    OpenPasswordTile& tile = demoInTheChangePasswordState();
    typeTheChange(tile);
    ScriptedStatusSink status;
    ASSERT_EQ(passwordDriver().connect(&status), S_OK);
    qvsim::injectFailure("LsaLookupAuthenticationPackage", 0xC00000FEu);
    const qvlogonui::SerializationAnswer answer = passwordDriver().getSerialization();
    EXPECT_TRUE(FAILED(answer.result));
    EXPECT_FALSE(answer.blockHandedOut);
    EXPECT_EQ(answer.size, 0u);
    EXPECT_EQ(owner()->getChangePasswordUser(), user_);
    // The fixture's end checks find no CoTaskMem block left.
}

}  // namespace
}  // namespace qvtest::mfa
