// The life of the smart-card monitor: starting its three threads, each inside a guard that keeps
// an exception from leaving the thread, and stopping them.
#include <utility>

#include "devices/smartcard/smart_card_manager.h"
#include "runtime/caught_exception.h"
#include "runtime/log.h"
#include "runtime/module_thread.h"
#include "runtime/scope_trace.h"

namespace nc::smartcard {
namespace {

// Starts `body` on a module thread. Whatever it throws ends the thread with an ERROR line;
// nothing starts it again.
template <typename Body>
std::thread startMonitorThread(const char* name, Body body)
{
    nc::logging::debug("Launching background task: ", name);
    return nc::startModuleThread([body = std::move(body)] {
        try {
            body();
        } catch (...) {
            nc::logCaughtException("");
        }
    });
}

}  // namespace

SmartCardManager::~SmartCardManager()
{
    try {
        Terminate();
    } catch (...) {
        nc::logCaughtException("SmartCardManager could not stop its monitor, ");
    }
}

void SmartCardManager::start_monitoring(const CardsCallback& onCards,
                                        const ProcessingStateCallback& onState)
{
    QV_TRACE(nc::logging::DEBUG);
    std::lock_guard lock(_threadsMutex);
    if (_stop.load() || _newReadersThread.joinable() || _connectedReadersThread.joinable() ||
        _eventsThread.joinable())
        return;
    // Before the threads exist: the events thread reads them without a lock.
    _cardsCallback = onCards;
    _stateCallback = onState;
    _eventsThread = startMonitorThread("SmartCardManager::_monitor_events", [this] { _monitor_events(); });
    _newReadersThread = startMonitorThread("SmartCardManager::_monitor_new_readers",
                                           [this] { _monitor_new_readers(); });
    _connectedReadersThread = startMonitorThread("SmartCardManager::_monitor_connected_readers",
                                                 [this] { _monitor_connected_readers(); });
}

void SmartCardManager::Terminate()
{
    _stop.exchange(true);
    // After the flag: the trace's first line tells that the threads have been asked to stop.
    QV_TRACE(nc::logging::DEBUG);
    // Taken out of their slots first, so that no lock is held while the threads finish.
    std::thread newReaders;
    std::thread connectedReaders;
    std::thread events;
    {
        std::lock_guard lock(_threadsMutex);
        newReaders = std::move(_newReadersThread);
        connectedReaders = std::move(_connectedReadersThread);
        events = std::move(_eventsThread);
    }
    for (std::thread* thread : {&newReaders, &connectedReaders, &events})
        nc::joinModuleThread(*thread);
}

}  // namespace nc::smartcard
