// The provider's refresh events: one queue that tiles, the smart-card manager and LogonUI's
// threads push into, and one thread of the provider's own that turns the events into tile
// updates and CredentialsChanged calls. While refreshes are paused the thread holds events back,
// one per type, and replays them after a quiet turn once refreshes run again.
#include <chrono>
#include <exception>
#include <map>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "devices/smartcard/reader_events.h"
#include "devices/smartcard/smart_card_manager.h"
#include "provider/card_changes.h"
#include "provider/provider.h"
#include "provider/refresh_thread_starter.h"
#include "runtime/caught_exception.h"
#include "runtime/log.h"
#include "runtime/scope_trace.h"
#include "runtime/steady_wait.h"
#include "tiles/credential.h"

namespace kestrov {

namespace {

// How long the thread waits for an event before it takes a quiet turn.
constexpr std::int64_t kRefreshTurnSeconds = 3;
// How long the smart-card handler waits for tiles' background tasks, and how often it looks.
constexpr std::int64_t kBackgroundTasksWaitSeconds = 5;
constexpr std::chrono::milliseconds kBackgroundTasksStep{50};

// The payload of a card change that follows one not applied yet: both folded into one, so that
// neither is lost.
std::shared_ptr<void> followedBy(const std::shared_ptr<void>& earlier,
                                 const std::shared_ptr<void>& later)
{
    return std::make_shared<SmartcardStateChangeData>(
        mergeCardChanges(*static_cast<const SmartcardStateChangeData*>(earlier.get()),
                         *static_cast<const SmartcardStateChangeData*>(later.get())));
}

// Keeps a held-back event until refreshes run again: one per type. An auto-submit keeps the
// first tile that asked; card changes fold into the ones held; of the loading message only the
// latest state counts.
void holdBack(std::map<RefreshEventType, std::shared_ptr<void>>& pendingEvents,
              const RefreshEvent& event)
{
    const auto held = pendingEvents.find(event.type);
    if (held == pendingEvents.end()) {
        pendingEvents.emplace(event.type, event.data);
        return;
    }
    switch (event.type) {
    case RefreshEventType::SmartcardStateChanged:
        if (held->second && event.data)
            held->second = followedBy(held->second, event.data);
        else if (!held->second)
            held->second = event.data;
        return;
    case RefreshEventType::SmartcardLoadingMessage:
        if (event.data) held->second = event.data;
        return;
    case RefreshEventType::AutoSubmit: return;
    }
}

}  // namespace

void Provider::pushRefreshCredentialsEventQueue(const RefreshEvent& event)
{
    QV_TRACE(nc::logging::DEBUG);
    {
        const std::lock_guard lock(_refreshEventsMutex);
        _refreshEvents.push_back(event);
    }
    _refreshEventsCondition.notify_one();
}

void Provider::pushAutoSubmitEvent(const std::string& credentialId,
                                   const TileSelection::Stamp& selection)
{
    {
        const std::lock_guard lock(_autoSubmitStampsMutex);
        _autoSubmitStamps[credentialId] = selection;
    }
    pushAutoSubmitEvent(credentialId);
}

void Provider::pushAutoSubmitEvent(const std::string& credentialId)
{
    pushRefreshCredentialsEventQueue(
        {RefreshEventType::AutoSubmit, std::make_shared<std::string>(credentialId)});
}

void Provider::_startRefreshEventsMonitorThread()
{
    QV_TRACE(nc::logging::DEBUG);
    if (_refreshThread.joinable()) return;
    nc::logging::debug("Launching background task: ", "Provider::_monitor_refresh_events_thread");
    try {
        _refreshThread = startRefreshThread([this] { _monitor_refresh_events_thread(); });
    } catch (const std::system_error& e) {
        // The enumeration goes on without refreshes; the next one tries again.
        nc::logging::error("Unable to start the refresh events thread: ", e.what());
    }
}

void Provider::_monitor_refresh_events_thread()
{
    QV_TRACE(nc::logging::DEBUG);
    try {
        std::map<RefreshEventType, std::shared_ptr<void>> pendingEvents;
        while (!_stopRefreshThread.load()) {
            RefreshEvent event;
            bool popped = false;
            {
                std::unique_lock lock(_refreshEventsMutex);
                const nc::SteadyClock::time_point deadline =
                    nc::steadyDeadline(nc::SteadyClock::now(), kRefreshTurnSeconds);
                // The destructor wakes the wait through the stop flag instead of waiting out
                // the turn.
                nc::waitUntil(_refreshEventsCondition, lock, deadline, [this] {
                    return !_refreshEvents.empty() || _stopRefreshThread.load();
                });
                if (_stopRefreshThread.load()) break;
                if (!_refreshEvents.empty()) {
                    event = std::move(_refreshEvents.front());
                    _refreshEvents.pop_front();
                    popped = true;
                }
            }
            if (popped) {
                if (_refreshUIEventsEnabled.load()) {
                    _dispatchRefreshEvent(event);
                } else {
                    nc::logging::warn("Refresh events disabled saving event for the future");
                    holdBack(pendingEvents, event);
                }
                continue;
            }
            // A quiet turn: replay what was held back, in type order, once refreshes run.
            if (_refreshUIEventsEnabled.load() && !pendingEvents.empty()) {
                for (const auto& [type, data] : pendingEvents) _dispatchRefreshEvent({type, data});
                pendingEvents.clear();
            }
        }
        nc::logging::debug("Finishing monitoring refresh events thread");
    } catch (...) {
        nc::logging::error(nc::caughtExceptionText());
    }
}

void Provider::_dispatchRefreshEvent(const RefreshEvent& event)
{
    switch (event.type) {
    case RefreshEventType::AutoSubmit: _autoSubmitCredEventHandler(event); return;
    case RefreshEventType::SmartcardStateChanged: _smartcardStateChangedEventHandler(event); return;
    case RefreshEventType::SmartcardLoadingMessage:
        _smartcardLoadingMessageEventHandler(event);
        return;
    }
    nc::logging::debug("Invalid Refresh Event");
}

void Provider::_autoSubmitCredEventHandler(const RefreshEvent& event)
{
    QV_TRACE(nc::logging::DEBUG);
    if (event.type != RefreshEventType::AutoSubmit || !event.data) {
        nc::logging::error("Auto-submit refresh event has the wrong type or no data");
        return;
    }
    if (static_cast<const std::string*>(event.data.get())->empty()) {
        nc::logging::error("Auto-submit refresh event has an empty or invalid credential id");
        return;
    }
    {
        const std::lock_guard lock(_refreshReasonMutex);
        _refreshReason = RefreshReason::AutoSubmit;
        _refreshData = event.data;
    }
    refreshCredentials();
}

void Provider::_smartcardStateChangedEventHandler(const RefreshEvent& event)
{
    QV_TRACE(nc::logging::DEBUG);
    if (event.type != RefreshEventType::SmartcardStateChanged || !event.data) {
        nc::logging::error("Smartcard-changed refresh event has the wrong type or no data");
        return;
    }
    if (!_waitForCredentialsBackgroundTasks(kBackgroundTasksWaitSeconds)) {
        nc::logging::warn("Credentials still have pending background tasks, re-queueing the "
                          "smartcard refresh event");
        pushRefreshCredentialsEventQueue(event);
        return;
    }
    toogleSCLoadingMessageOnCredentials(true);
    {
        // A card change LogonUI has not enumerated yet takes this one in, instead of being lost.
        const std::lock_guard lock(_refreshReasonMutex);
        const bool pending = _refreshReason == RefreshReason::SmartcardChanged && _refreshData;
        _refreshData = pending ? followedBy(_refreshData, event.data) : event.data;
        _refreshReason = RefreshReason::SmartcardChanged;
    }
    refreshCredentials();
}

void Provider::_smartcardLoadingMessageEventHandler(const RefreshEvent& event)
{
    QV_TRACE(nc::logging::DEBUG);
    if (event.type != RefreshEventType::SmartcardLoadingMessage || !event.data) {
        nc::logging::error("Smartcard-loading refresh event has the wrong type or no data");
        return;
    }
    toogleSCLoadingMessageOnCredentials(*static_cast<const bool*>(event.data.get()));
}

bool Provider::_waitForCredentialsBackgroundTasks(std::int64_t seconds)
{
    const auto anyPending = [this] {
        for (const auto& tile : credentialsSnapshot())
            if (tile && tile->hasPendingBackgroundTask()) return true;
        return false;
    };
    if (!anyPending()) return true;
    nc::logging::info("Waiting for the credentials with pending background tasks before "
                      "refreshing the credentials");
    const nc::SteadyClock::time_point start = nc::SteadyClock::now();
    const nc::SteadyClock::time_point limit = nc::steadyDeadline(start, seconds);
    for (;;) {
        if (nc::SteadyClock::now() >= limit || _stopRefreshThread.load()) return false;
        {
            // A step of the steady clock; the destructor's wake ends it early.
            std::unique_lock lock(_refreshEventsMutex);
            nc::waitUntil(_refreshEventsCondition, lock,
                          nc::SteadyClock::now() + kBackgroundTasksStep,
                          [this] { return _stopRefreshThread.load(); });
        }
        if (!anyPending()) return true;
    }
}

void Provider::toogleSCLoadingMessageOnCredentials(bool show)
{
    QV_TRACE(nc::logging::DEBUG);
    // The tiles are called without the provider's lock: they may call back into the provider.
    // The refresh thread, the card reading and LogonUI's thread (a card change's refresh) all
    // show and hide the message, and a tile's fields take one writer at a time: the loading
    // message has a lock of its own, which no tile call back takes.
    const std::vector<std::shared_ptr<Credential>> tiles = credentialsSnapshot();
    const std::lock_guard lock(_loadingMessageMutex);
    for (const auto& tile : tiles) {
        if (!tile) continue;
        if (show)
            tile->showSmartcardLoadingMessage();
        else
            tile->hideSmartcardLoadingMessage();
    }
}

void Provider::refreshCredentials()
{
    QV_TRACE(nc::logging::DEBUG, "instance=", static_cast<const void*>(this));
    UINT_PTR context = 0;
    const std::shared_ptr<ICredentialProviderEvents> sink = _links.sink(context);
    if (sink) sink->CredentialsChanged(context);
}

void Provider::_onReadersChanged(nc::smartcard::SmartCardsByUser inserted,
                                 nc::smartcard::SmartCardsByUser removed)
{
    auto data = std::make_shared<SmartcardStateChangeData>();
    data->insertedCards = std::move(inserted);
    data->removedCards = std::move(removed);
    pushRefreshCredentialsEventQueue({RefreshEventType::SmartcardStateChanged, std::move(data)});
}

void Provider::_onProcessingStateChanged(nc::smartcard::ProcessingState state)
{
    pushRefreshCredentialsEventQueue(
        {RefreshEventType::SmartcardLoadingMessage,
         std::make_shared<bool>(state == nc::smartcard::ProcessingState::Started)});
}

std::int64_t Provider::_findCredentialById(const std::string& id)
{
    const std::vector<std::shared_ptr<Credential>> tiles = credentialsSnapshot();
    for (std::size_t i = 0; i < tiles.size(); ++i)
        if (tiles[i] && tiles[i]->getId() == id) return static_cast<std::int64_t>(i);
    return -1;
}

PendingRefresh Provider::takeRefreshReason()
{
    const std::lock_guard lock(_refreshReasonMutex);
    PendingRefresh taken{_refreshReason, std::move(_refreshData)};
    _refreshReason = RefreshReason::None;
    _refreshData.reset();
    return taken;
}

PendingRefresh Provider::peekRefreshReason()
{
    const std::lock_guard lock(_refreshReasonMutex);
    return {_refreshReason, _refreshData};
}

std::vector<std::shared_ptr<Credential>> Provider::credentialsSnapshot()
{
    const std::lock_guard lock(_mutex);
    return _credentials;
}

void Provider::setCredentialsForTest(std::vector<std::shared_ptr<Credential>> credentials)
{
    std::vector<std::shared_ptr<Credential>> previous;
    {
        const std::lock_guard lock(_mutex);
        previous = std::exchange(_credentials, std::move(credentials));
    }
}

void Provider::_joinRefreshThread()
{
    {
        // Set under the queue's lock, so a wait that has just tested the flag cannot miss the
        // wake.
        const std::lock_guard lock(_refreshEventsMutex);
        _stopRefreshThread = true;
    }
    _refreshEventsCondition.notify_all();
    if (_refreshThread.joinable()) _refreshThread.join();
}

void Provider::_startSmartCardMonitorThread()
{
    QV_TRACE(nc::logging::DEBUG);
    const std::shared_ptr<nc::smartcard::SmartCardManager> manager = smartCardManager();
    if (!manager) {
        nc::logging::debug("No smart card manager running, monitoring will not be available");
        return;
    }
    if (_usageScenario.load() == CPUS_CHANGE_PASSWORD) {
        nc::logging::debug("Password Change scenario smartcard monitor not enabled");
        return;
    }
    bool rdpSmartCardLogon = false;
    {
        const std::lock_guard lock(_mutex);
        rdpSmartCardLogon = _rdpSmartCardLogon;
    }
    if (rdpSmartCardLogon) {
        nc::logging::debug("Smartcard RPD initiated login scenario monitor not running");
        return;
    }
    // The cards' events go through the refresh thread; without it there is nobody to take them.
    if (!_refreshThread.joinable()) return;
    // The manager ignores the call while its monitor already runs. Its threads end before the
    // provider's members go (the destructor drops the manager first).
    manager->start_monitoring(
        [this](nc::smartcard::SmartCardsByUser inserted, nc::smartcard::SmartCardsByUser removed) {
            _onReadersChanged(std::move(inserted), std::move(removed));
        },
        [this](nc::smartcard::ProcessingState state) { _onProcessingStateChanged(state); });
}

}  // namespace kestrov
