// The two reader threads of the smart-card monitor: one watches readers being plugged in and out
// through the PnP pseudo-reader, the other the cards of the connected physical readers. Both
// queue what they see for the events thread.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "devices/smartcard/reader_card_change.h"
#include "devices/smartcard/smart_card_manager.h"
#include "devices/smartcard/syncro_readers_list.h"
#include "devices/smartcard/winscard_handles.h"
#include "runtime/log.h"
#include "runtime/scope_trace.h"
#include "runtime/steady_wait.h"
#include "runtime/system_error.h"
#include "runtime/text_conversion.h"

namespace nc::smartcard {
namespace {

constexpr DWORD PNP_WAIT_MILLISECONDS = 3000;
constexpr DWORD CARD_WAIT_MILLISECONDS = 1000;
constexpr std::int64_t NO_READER_SLEEP_SECONDS = 3;
constexpr std::int64_t CONTEXT_RETRY_SECONDS = 5;

// `seconds` from now on the machine's steady clock, which tests may hold still.
nc::SteadyClock::time_point secondsFromNow(std::int64_t seconds)
{
    return nc::steadyDeadline(nc::SteadyClock::now(), seconds);
}

std::string statusText(LONG status) { return nc::err::WinScardError(status).toString(); }

DWORD readerCount(const SCARD_READERSTATEW& pnp) { return pnp.dwEventState >> 16; }

// The readers of `current` that `previous` lacks, in name order, that hold a card, as insertion
// events. A log-off noticed on the way ends the checking and sets `cancelled`.
std::vector<ReaderEvent> newReadersWithCards(SmartCardManager& manager,
                                             std::vector<std::u16string> previous,
                                             std::vector<std::u16string> current, bool& cancelled)
{
    std::sort(previous.begin(), previous.end());
    std::sort(current.begin(), current.end());
    std::vector<std::u16string> added;
    std::set_difference(current.begin(), current.end(), previous.begin(), previous.end(),
                        std::back_inserter(added));

    std::vector<ReaderEvent> events;
    for (const std::u16string& reader : added) {
        const std::string name = nc::wideToUtf8(reader);
        try {
            if (manager.reader_has_card(reader)) {
                nc::logging::debug("A new reader with a card was detected: ", name);
                events.push_back({ReaderChange::CardInserted, reader});
            } else {
                nc::logging::trace("New reader ", name, "has no card");
            }
        } catch (const SmartCardException& exception) {
            if (exception.systemError().getCode() == SCARD_E_SYSTEM_CANCELLED) {
                nc::logging::debug("Smart card action was cancelled by the system,presumably to "
                                   "log off or shut down. Finishing monitor...");
                cancelled = true;
                break;
            }
            nc::logging::error("Unable to check reader '", name, "' status",
                               exception.systemError().toString());
        }
    }
    return events;
}

// The connected-readers thread's watch over `states` (built from its reader list on `context`):
// queues the cards that come and go until the reader list changes, the service goes away or the
// manager stops.
void watchReaderStates(SCARDCONTEXT context, std::vector<SCARD_READERSTATEW>& states,
                       std::atomic<bool>& stop, const std::atomic<bool>& readersChanged,
                       nc::ConcurrentQueue<std::vector<ReaderEvent>>& queue)
{
    while (!stop.load()) {
        if (readersChanged.load()) {
            nc::logging::debug("A change on list of the connected readers was detected");
            return;
        }
        for (SCARD_READERSTATEW& state : states) state.dwCurrentState = state.dwEventState;
        const LONG status = SCardGetStatusChangeW(context, CARD_WAIT_MILLISECONDS, states.data(),
                                                  static_cast<DWORD>(states.size()));
        switch (status) {
        case SCARD_S_SUCCESS: {
            std::vector<ReaderEvent> batch;
            for (const SCARD_READERSTATEW& state : states) {
                const ReaderChange change = readerCardChange(state);
                if (change != ReaderChange::None) batch.push_back({change, std::u16string(state.szReader)});
            }
            if (!batch.empty()) queue.push(batch);
            break;
        }
        case SCARD_E_TIMEOUT:
        case SCARD_E_NO_SERVICE:
            break;
        case SCARD_E_SERVICE_STOPPED:
        case SCARD_E_NO_READERS_AVAILABLE:
            nc::logging::debug("Smart card resource shutdown need to re-stablishing context");
            return;
        case SCARD_E_SYSTEM_CANCELLED:
            nc::logging::debug("Smart card action was cancelled by the system,presumably to log off "
                               "or shutdown. Finishing monitor...");
            stop.exchange(true);
            return;
        default:
            nc::logging::error("Error when getting reader status: ", statusText(status));
            break;
        }
    }
}

}  // namespace

bool SmartCardManager::_ensure_context_available()
{
    QV_TRACE(nc::logging::DEBUG);
    while (!_stop.load()) {
        // The attempts are 5 seconds apart, however long one takes.
        const nc::SteadyClock::time_point nextAttempt = secondsFromNow(CONTEXT_RETRY_SECONDS);
        try {
            const detail::ScardContext probe(_scope);
            return true;
        } catch (const SmartCardException&) {
            // The service is not there (yet); the exception has logged why.
            nc::sleepUntil(nextAttempt);
        }
    }
    nc::logging::debug("Finishing wait for context by cancellation request");
    return false;
}

void SmartCardManager::_monitor_new_readers()
{
    QV_TRACE(nc::logging::DEBUG);
    _ensure_context_available();
    while (!_stop.load()) {
        // A failure here ends the thread: the service went away for good.
        const detail::ScardContext context(_scope);

        SCARD_READERSTATEW pnp{};
        pnp.szReader = SCARD_PNP_NOTIFICATION;
        pnp.dwCurrentState = SCARD_STATE_UNAWARE;
        pnp.dwEventState = SCARD_STATE_UNKNOWN;
        SCardGetStatusChangeW(context.get(), 0, &pnp, 1);
        DWORD count = readerCount(pnp);
        nc::logging::debug("Current connected readers count: ", count);
        std::vector<std::u16string> previous = get_connected_readers(0);

        bool reconnect = false;
        while (!_stop.load() && !reconnect) {
            pnp.dwCurrentState = pnp.dwEventState;
            const LONG status = SCardGetStatusChangeW(context.get(), PNP_WAIT_MILLISECONDS, &pnp, 1);
            switch (status) {
            case SCARD_S_SUCCESS: {
                if (pnp.dwEventState == pnp.dwCurrentState) break;
                const DWORD newCount = readerCount(pnp);
                std::vector<std::u16string> current = get_connected_readers(0);
                if (newCount == 0 && count == 0) break;
                // First, so that the card thread rebuilds its states as soon as it can.
                _readersChanged.exchange(true);
                if (newCount < count) {
                    nc::logging::debug("A reader was disconnected");
                } else {
                    nc::logging::debug("A new reader was connected");
                    bool cancelled = false;
                    const std::vector<ReaderEvent> batch =
                        newReadersWithCards(*this, previous, current, cancelled);
                    if (cancelled) _stop.exchange(true);
                    if (!batch.empty()) _events.push(batch);
                }
                previous = std::move(current);
                count = newCount;
                break;
            }
            case SCARD_E_TIMEOUT:
            case SCARD_E_NO_SERVICE:
                break;
            case SCARD_E_SERVICE_STOPPED:
            case SCARD_E_NO_READERS_AVAILABLE:
                nc::logging::debug("Smart card resource was shutdown, re-stablishing context");
                reconnect = true;
                break;
            case SCARD_E_SYSTEM_CANCELLED:
                nc::logging::debug("Smart card action was cancelled by the system,presumably to log "
                                   "off or shut down. Finishing monitor...");
                _stop.exchange(true);
                break;
            default:
                nc::logging::error("Error when we're waiting for new reader to be connected: ",
                                   statusText(status));
                break;
            }
        }
    }
}

void SmartCardManager::_monitor_connected_readers()
{
    QV_TRACE(nc::logging::DEBUG);
    _ensure_context_available();
    SyncroReadersList readers;
    while (true) {
        if (_stop.load()) {
            nc::logging::debug("SmartCardMonitor finishing monitor:  ", static_cast<const void*>(this));
            return;
        }
        // A failure here ends the thread: the service went away for good.
        const detail::ScardContext context(_scope);
        // Cleared before the list is read: a reader plugged in from here on raises the flag
        // again, one plugged in before is in the list.
        _readersChanged.exchange(false);
        readers.replace(get_connected_readers(static_cast<int>(ReaderType::Physical)));
        if (readers.empty()) {
            // 3 seconds from finding no reader.
            const nc::SteadyClock::time_point lookAgain = secondsFromNow(NO_READER_SLEEP_SECONDS);
            nc::logging::xtrace("No readers connected keep waiting until there is a new connection");
            nc::sleepUntil(lookAgain);
            continue;
        }
        // The states point into the list, which stays as it is until the next round.
        std::vector<SCARD_READERSTATEW> states = readers.get_readers_states(context.get());
        watchReaderStates(context.get(), states, _stop, _readersChanged, _events);
    }
}

}  // namespace nc::smartcard
