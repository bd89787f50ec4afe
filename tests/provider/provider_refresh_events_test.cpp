// The provider's refresh events on a held steady clock: events held back while refreshes are
// paused and replayed after a quiet turn, events dispatched at once while refreshes run, the
// checks of the three handlers, the smart-card callbacks, and the thread's end with the provider.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <thread>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "devices/smartcard/reader_events.h"
#include "identity/windows_user/windows_user.h"
#include "platform/sim/machine.h"
#include "provider/provider.h"
#include "runtime/module_thread.h"
#include "tests/provider/provider_gate_fixture.h"
#include "tests/support/fake_sinks.h"
#include "tests/support/steady_clock_driver.h"
#include "tests/support/stderr_capture.h"

namespace {

using kestrov::PendingRefresh;
using kestrov::Provider;
using kestrov::RefreshEvent;
using kestrov::RefreshEventType;
using kestrov::RefreshReason;
using qvtest::eventually;
using qvtest::LogLine;
using qvtest::SECOND;

// LogonUI's sink as the refresh thread calls it: each CredentialsChanged is recorded with the
// auto-submit id the provider holds at that moment ("" for another reason), under a lock of its
// own since the test thread reads the record meanwhile.
class RecordingProviderEvents final : public qvtest::FakeComObject<ICredentialProviderEvents> {
public:
    HRESULT CredentialsChanged(UINT_PTR context) override
    {
        std::string id;
        if (provider != nullptr) {
            const PendingRefresh pending = provider->peekRefreshReason();
            if (pending.reason == RefreshReason::AutoSubmit && pending.data)
                id = *static_cast<const std::string*>(pending.data.get());
        }
        const std::lock_guard lock(mutex_);
        calls_.push_back({context, id});
        return S_OK;
    }

    struct Call {
        UINT_PTR context;
        std::string autoSubmitId;
        bool operator==(const Call&) const = default;
    };
    std::vector<Call> calls()
    {
        const std::lock_guard lock(mutex_);
        return calls_;
    }

    Provider* provider = nullptr;

protected:
    const IID& iid() const override { return IID_ICredentialProviderEvents; }

private:
    std::mutex mutex_;
    std::vector<Call> calls_;
};

constexpr UINT_PTR kContext = 0x5a;

class RefreshEventsTest : public qvtest::ProviderGateTest {
protected:
    // The configuration's members for the test's process (each test runs in its own).
    virtual std::string members() const { return ""; }

    void SetUp() override
    {
        ProviderGateTest::SetUp();
        installConfigurationWith(members());
        qvsim::setSteadyClock(1000 * SECOND);
        provider_ = create();
        ASSERT_NE(provider_, nullptr);
        events_.provider = provider_;
        ASSERT_EQ(provider_->Advise(&events_, kContext), S_OK);
        capture_ = std::make_unique<qvtest::StderrCapture>();
    }

    void TearDown() override
    {
        if (provider_ != nullptr) provider_->Release();
        capture_.reset();
        ProviderGateTest::TearDown();
    }

    kestrov::CredentialOwner& owner() { return *provider_; }

    std::vector<LogLine> lines() const
    {
        return qvtest::unindented(qvtest::logLines(capture_->text()));
    }
    std::size_t countOf(const LogLine& line) const
    {
        const auto all = lines();
        return static_cast<std::size_t>(std::count(all.begin(), all.end(), line));
    }

    // The thread handles events one after another: once a marker event (a type no handler
    // takes) has been logged, every event pushed before it has been handled. Refreshes must
    // run, or the marker is held back too.
    void drain()
    {
        const std::size_t before = countOf({"DEBUG", "Invalid Refresh Event"});
        provider_->pushRefreshCredentialsEventQueue({static_cast<RefreshEventType>(7), nullptr});
        ASSERT_TRUE(eventually(
            [&] { return countOf({"DEBUG", "Invalid Refresh Event"}) > before; }));
    }

    // Moves the held clock on by a turn of the thread until `done` holds. The thread may still
    // be between two waits when the clock moves, and its next wait then starts from the moved
    // clock; a further turn ends that one. Extra quiet turns replay nothing a second time.
    static bool afterQuietTurns(const std::function<bool()>& done)
    {
        return eventually([&] {
            if (done()) return true;
            qvsim::advanceSteadyClock(3 * SECOND);
            std::this_thread::sleep_for(qvtest::REACTION_TIME);
            return done();
        });
    }

    RecordingProviderEvents events_;
    Provider* provider_ = nullptr;
    std::unique_ptr<qvtest::StderrCapture> capture_;
};

TEST_F(RefreshEventsTest, HeldBackWhilePausedAndReplayedOnceAfterAQuietTurn)
{
    provider_->_startRefreshEventsMonitorThread();
    for (const char* id : {"first", "second", "third"}) provider_->pushAutoSubmitEvent(id);
    const LogLine saved{"WARN", "Refresh events disabled saving event for the future"};
    ASSERT_TRUE(eventually([&] { return countOf(saved) == 3; }));
    EXPECT_TRUE(events_.calls().empty());

    // Running, but the clock holds: no quiet turn has passed yet, so nothing is replayed.
    owner().enableRefreshUIEvents();
    drain();
    EXPECT_TRUE(events_.calls().empty());

    ASSERT_TRUE(afterQuietTurns([&] { return !events_.calls().empty(); }));
    qvsim::advanceSteadyClock(3 * SECOND);
    drain();
    EXPECT_EQ(events_.calls(), (std::vector<RecordingProviderEvents::Call>{{kContext, "first"}}));
    const PendingRefresh taken = provider_->takeRefreshReason();
    EXPECT_EQ(taken.reason, RefreshReason::AutoSubmit);
    EXPECT_EQ(*static_cast<const std::string*>(taken.data.get()), "first");
    EXPECT_EQ(provider_->peekRefreshReason().reason, RefreshReason::None);
}

TEST_F(RefreshEventsTest, ReplayGoesInTypeOrderAndALaterEventIsDispatchedAtOnce)
{
    provider_->_startRefreshEventsMonitorThread();
    // Held back: the loading message first, then an auto-submit.
    provider_->_onProcessingStateChanged(nc::smartcard::ProcessingState::Started);
    provider_->pushAutoSubmitEvent("held");
    const LogLine saved{"WARN", "Refresh events disabled saving event for the future"};
    ASSERT_TRUE(eventually([&] { return countOf(saved) == 2; }));

    // Running: a new auto-submit goes through without a quiet turn.
    owner().enableRefreshUIEvents();
    provider_->pushAutoSubmitEvent("live");
    ASSERT_TRUE(eventually([&] { return events_.calls().size() == 1; }));
    EXPECT_EQ(events_.calls().back().autoSubmitId, "live");

    // After the quiet turn the held auto-submit comes before the held loading message, so the
    // last refresh names the older tile.
    ASSERT_TRUE(afterQuietTurns([&] { return events_.calls().size() == 2; }));
    drain();
    const std::string text = capture_->text();
    const auto loading = text.rfind("_smartcardLoadingMessageEventHandler");
    ASSERT_NE(loading, std::string::npos);
    EXPECT_LT(text.rfind("_autoSubmitCredEventHandler"), loading);
    EXPECT_EQ(events_.calls().back().autoSubmitId, "held");
}

TEST_F(RefreshEventsTest, EventsWithoutUsableDataAreLoggedAndDropped)
{
    owner().enableRefreshUIEvents();
    provider_->_startRefreshEventsMonitorThread();
    provider_->pushAutoSubmitEvent("before");
    ASSERT_TRUE(eventually([&] { return events_.calls().size() == 1; }));

    const struct {
        RefreshEvent event;
        LogLine line;
    } cases[] = {
        {{RefreshEventType::AutoSubmit, std::make_shared<std::string>("")},
         {"ERROR", "Auto-submit refresh event has an empty or invalid credential id"}},
        {{RefreshEventType::AutoSubmit, nullptr},
         {"ERROR", "Auto-submit refresh event has the wrong type or no data"}},
        {{RefreshEventType::SmartcardStateChanged, nullptr},
         {"ERROR", "Smartcard-changed refresh event has the wrong type or no data"}},
        {{RefreshEventType::SmartcardLoadingMessage, nullptr},
         {"ERROR", "Smartcard-loading refresh event has the wrong type or no data"}},
        {{static_cast<RefreshEventType>(3), std::make_shared<std::string>("x")},
         {"DEBUG", "Invalid Refresh Event"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line.text);
        const std::size_t before = countOf(c.line);
        provider_->pushRefreshCredentialsEventQueue(c.event);
        ASSERT_TRUE(eventually([&] { return countOf(c.line) > before; }));
    }
    drain();
    // No refresh, and the reason the first event left stays.
    EXPECT_EQ(events_.calls().size(), 1u);
    const PendingRefresh kept = provider_->peekRefreshReason();
    EXPECT_EQ(kept.reason, RefreshReason::AutoSubmit);
    EXPECT_EQ(*static_cast<const std::string*>(kept.data.get()), "before");
}

TEST_F(RefreshEventsTest, CardChangesBecomeASmartcardRefreshWithTheirMaps)
{
    owner().enableRefreshUIEvents();
    provider_->_startRefreshEventsMonitorThread();
    nc::smartcard::SmartCardsByUser inserted;
    inserted["demo@example.test"].push_back({});
    provider_->_onReadersChanged(inserted, {});
    ASSERT_TRUE(eventually([&] { return events_.calls().size() == 1; }));
    const PendingRefresh taken = provider_->takeRefreshReason();
    ASSERT_EQ(taken.reason, RefreshReason::SmartcardChanged);
    const auto* data = static_cast<const kestrov::SmartcardStateChangeData*>(taken.data.get());
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(data->insertedCards.count("demo@example.test"), 1u);
    EXPECT_TRUE(data->removedCards.empty());
}

TEST_F(RefreshEventsTest, TheThreadStartsOnceAndEndsWithTheProviderWithoutWaitingOutItsTurn)
{
    provider_->_startRefreshEventsMonitorThread();
    provider_->_startRefreshEventsMonitorThread();
    EXPECT_EQ(countOf({"DEBUG", "Launching background task: "
                                "Provider::_monitor_refresh_events_thread"}),
              1u);
    // The clock holds: the thread's 3-second turn never ends by itself, so the destruction
    // returns only because it wakes the thread.
    owner().enableRefreshUIEvents();
    drain();
    provider_->Release();
    provider_ = nullptr;
    EXPECT_EQ(countOf({"DEBUG", "Finishing monitoring refresh events thread"}), 1u);
}

TEST_F(RefreshEventsTest, TheRunningThreadHoldsAModuleReferenceUntilItHasEnded)
{
    std::atomic<std::int32_t>& references = nc::moduleReferenceCounter();
    const std::int32_t withProvider = references.load();
    provider_->_startRefreshEventsMonitorThread();
    owner().enableRefreshUIEvents();
    drain();
    // The host asks DllCanUnloadNow only when the count is 0: the running thread keeps it above.
    EXPECT_EQ(references.load(), withProvider + 1);

    provider_->Release();
    provider_ = nullptr;
    // The thread has been joined; the platform hands its count back once it has ended.
    EXPECT_TRUE(eventually([&] { return references.load() < withProvider; }))
        << references.load();
}

TEST_F(RefreshEventsTest, WithoutASinkTheReasonIsStillLeftForTheNextEnumeration)
{
    ASSERT_EQ(provider_->UnAdvise(), S_OK);
    owner().enableRefreshUIEvents();
    provider_->_startRefreshEventsMonitorThread();
    provider_->pushAutoSubmitEvent("tile-1");
    ASSERT_TRUE(eventually(
        [&] { return provider_->peekRefreshReason().reason == RefreshReason::AutoSubmit; }));
    EXPECT_TRUE(events_.calls().empty());
}

// The change-password state holds refresh events back (one per type) even when a tile asks to
// resume, and lets them through only after it ends and the queue has been quiet for a turn.
TEST_F(RefreshEventsTest, ThePasswordChangeStateHoldsEventsBackUntilItEnds)
{
    provider_->_startRefreshEventsMonitorThread();
    owner().enableRefreshUIEvents();
    owner().enterOnUserChangePasswordState(
        std::make_shared<kestrov::User>("demo", ".", "S-1-5-21-1-2-3-1001"));
    owner().enableRefreshUIEvents();
    EXPECT_FALSE(provider_->refreshUIEventsEnabled());

    for (const char* id : {"first", "second"}) provider_->pushAutoSubmitEvent(id);
    provider_->_onProcessingStateChanged(nc::smartcard::ProcessingState::Started);
    const LogLine saved{"WARN", "Refresh events disabled saving event for the future"};
    ASSERT_TRUE(eventually([&] { return countOf(saved) == 3; }));
    // Quiet turns pass while the state holds: nothing is replayed.
    for (int turn = 0; turn < 2; ++turn) {
        qvsim::advanceSteadyClock(3 * SECOND);
        std::this_thread::sleep_for(qvtest::REACTION_TIME);
    }
    EXPECT_TRUE(events_.calls().empty());

    owner().leaveUserChangePasswordState();
    EXPECT_TRUE(provider_->refreshUIEventsEnabled());
    ASSERT_TRUE(afterQuietTurns([&] { return !events_.calls().empty(); }));
    qvsim::advanceSteadyClock(3 * SECOND);
    drain();
    // One event per type: the first auto-submit, then the loading message, which raises nothing.
    EXPECT_EQ(events_.calls(), (std::vector<RecordingProviderEvents::Call>{{kContext, "first"}}));
    EXPECT_NE(capture_->text().find("_smartcardLoadingMessageEventHandler"), std::string::npos);
}

// An enumeration while the state holds leaves it first.
TEST_F(RefreshEventsTest, AnEnumerationLeavesThePasswordChangeState)
{
    owner().enterOnUserChangePasswordState(
        std::make_shared<kestrov::User>("demo", ".", "S-1-5-21-1-2-3-1001"));
    ASSERT_TRUE(owner().getChangePasswordUser());
    DWORD count = 0, defaultTile = 0;
    BOOL autoLogon = FALSE;
    EXPECT_EQ(provider_->GetCredentialCount(&count, &defaultTile, &autoLogon), S_OK);
    EXPECT_FALSE(owner().getChangePasswordUser());
    EXPECT_TRUE(provider_->refreshUIEventsEnabled());
}

class CardMonitorTest : public RefreshEventsTest {
protected:
    std::string members() const override
    {
        return R"(, "smartcard_authentication_enabled": true, "change_password_mode": "built_in")";
    }
};

TEST_F(RefreshEventsTest, WithoutACardManagerNoMonitorIsStarted)
{
    ASSERT_EQ(provider_->SetUsageScenario(CPUS_LOGON, 0), S_OK);
    provider_->_startRefreshEventsMonitorThread();
    provider_->_startSmartCardMonitorThread();
    EXPECT_EQ(countOf({"DEBUG", "No smart card manager running, monitoring will not be available"}),
              1u);
}

TEST_F(CardMonitorTest, APasswordChangeStartsNoCardMonitor)
{
    ASSERT_EQ(provider_->SetUsageScenario(CPUS_CHANGE_PASSWORD, 0), S_OK);
    ASSERT_TRUE(provider_->smartCardManager());
    provider_->_startRefreshEventsMonitorThread();
    provider_->_startSmartCardMonitorThread();
    EXPECT_EQ(countOf({"DEBUG", "Password Change scenario smartcard monitor not enabled"}), 1u);
}

}  // namespace
