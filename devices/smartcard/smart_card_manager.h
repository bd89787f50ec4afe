// nc::smartcard::SmartCardManager: the smart-card readers and cards of the machine.
//
// The one-shot operations: the reader listing and types, the card in a reader described as a
// SmartCardInfo, the user certificates of a card, and the available cards by user. Every one
// opens a WinSCard context of its own with the manager's scope and releases it, with every card
// handle, buffer, certificate store and key storage handle, before it returns: they run on any
// thread, concurrently with each other and with the monitor.
//
// The monitor (start_monitoring): three threads of the manager's own. One waits for readers to be
// plugged in or out, one for cards to come and go in the connected physical readers; both queue
// what they see as batches of ReaderEvent. The third takes the batches in order, turns them into
// the records that appeared and disappeared, by user, and reports them to the owner's callbacks.
// Every wait and sleep of the monitor is bounded and follows the machine's steady clock; nothing
// cancels a wait, so stopping takes until each thread has finished its current wait (3 s at most,
// 5 s while the smart-card service is away).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "devices/smartcard/certificate_info.h"
#include "devices/smartcard/reader_events.h"
#include "devices/smartcard/smart_card_exception.h"
#include "devices/smartcard/smart_card_info.h"
#include "runtime/concurrent_queue.h"

namespace nc::smartcard {

class ReaderRemovalWatch;

class SmartCardManager {
public:
    // The records that appeared (inserted) and disappeared (removed) with one batch of reader
    // events.
    using CardsCallback = std::function<void(SmartCardsByUser inserted, SmartCardsByUser removed)>;
    using ProcessingStateCallback = std::function<void(ProcessingState state)>;

    // `scope`: SCARD_SCOPE_SYSTEM (2) or SCARD_SCOPE_USER (0), used for every context. Starts no
    // thread and opens no context.
    explicit SmartCardManager(int scope);
    // Terminate: returns once the monitor threads have ended.
    ~SmartCardManager();
    SmartCardManager(const SmartCardManager&) = delete;
    SmartCardManager& operator=(const SmartCardManager&) = delete;

    // Starts the three monitor threads, once: while they run, or once the manager was stopped, a
    // call does nothing and its callbacks are dropped. Both callbacks run on the events thread,
    // with no lock of the manager held: `onState` (may be empty) with Started and Finished around
    // each batch, then `onCards` when the batch changed anything. `onCards` must be set: the
    // first batch with changes would otherwise end the events thread. A thread that cannot be
    // created raises std::system_error; the ones started before it run until Terminate.
    void start_monitoring(const CardsCallback& onCards, const ProcessingStateCallback& onState);

    // A watch of `reader` with the manager's scope, on a thread of its own that the monitor's
    // start and stop do not touch: `onGone` runs once when the reader goes from the service's
    // list or the watch loses sight of it (reader_removal_watch.h). Dropping the watch stops it.
    std::unique_ptr<ReaderRemovalWatch> watch_reader_removal(std::u16string reader,
                                                             std::function<void()> onGone);

    // Tells the monitor threads to stop and joins them. Not on a monitor thread, so not from
    // inside a callback.
    void Terminate();

    // The readers of the type (0 all, 1 Virtual, 2 Physical) in the service's order. Never
    // raises: no reader gives an empty list, a failure the readers gathered before it (WARN).
    std::vector<std::u16string> get_connected_readers(int readerType);
    ReaderType get_reader_type(std::u16string reader);
    bool reader_has_card(std::u16string reader);
    // The first card type name the card database gives for the card's ATR.
    std::u16string get_cardname_from_reader(std::u16string reader);
    SmartCardInfo extract_smart_card_info_from_reader(std::u16string reader,
                                                      std::u16string instanceId);
    // The user certificates of the card with a UPN and key information, in store order.
    std::vector<CertificateInfo> get_certsinfo_from_smartcard(const SmartCardInfo& card);

    // One record per reader with a card; a reader that fails is left out (WARN).
    std::vector<SmartCardInfo> get_connected_smartcards();
    std::vector<SmartCardInfo> get_connected_smartcards_seq();
    std::vector<SmartCardInfo> get_connected_smartcards_on_readers(
        const std::vector<std::u16string>& readers);

    // The records of every certificate of every connected card, by UPN; a card that fails
    // contributes what it gave before the failure (WARN).
    SmartCardsByUser get_available_smartcards();
    SmartCardsByUser get_available_smartcards_seq();
    SmartCardsByUser get_available_smartcards_from_cards(const std::vector<SmartCardInfo>& cards);

private:
    using EventBatch = std::vector<ReaderEvent>;

    // Waits, trying every 5 seconds, until the smart-card service gives a context; false when
    // the manager stops first.
    bool _ensure_context_available();
    // The monitor threads' bodies.
    void _monitor_new_readers();
    void _monitor_connected_readers();
    void _monitor_events();

    std::mutex _threadsMutex;  // the thread slots, between start_monitoring and Terminate
    std::thread _newReadersThread;
    std::thread _connectedReadersThread;
    std::thread _eventsThread;
    std::uint32_t _scope;
    // The monitor threads share only these flags and the queue.
    std::atomic<bool> _stop{false};            // set once, never cleared
    std::atomic<bool> _readersChanged{false};  // the set of readers changed since the last look
    // Written before the threads start, then read by the events thread only.
    CardsCallback _cardsCallback;
    ProcessingStateCallback _stateCallback;
    nc::ConcurrentQueue<EventBatch> _events;
};

}  // namespace nc::smartcard
