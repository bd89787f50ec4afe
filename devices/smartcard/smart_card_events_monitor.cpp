// The events thread of the smart-card monitor: keeps an inventory of the records of the cards in
// the readers, by user, and turns each batch of reader events into the records that appeared and
// those that disappeared, for the owner's callbacks.
#include <exception>
#include <string>
#include <vector>

#include "devices/smartcard/smart_card_manager.h"
#include "runtime/exceptions.h"
#include "runtime/log.h"
#include "runtime/scope_trace.h"
#include "runtime/text_conversion.h"

namespace nc::smartcard {
namespace {

constexpr std::int64_t QUEUE_WAIT_SECONDS = 3;

// One record per certificate of the card now in `reader`, under its UPN, added to `inserted` and
// to `inventory`. A card that cannot be read adds what it gave before the failure.
void addInsertedCard(SmartCardManager& manager, const std::u16string& reader,
                     SmartCardsByUser& inserted, SmartCardsByUser& inventory)
{
    try {
        const SmartCardInfo card = manager.extract_smart_card_info_from_reader(reader, u"");
        for (const CertificateInfo& certificate : manager.get_certsinfo_from_smartcard(card)) {
            SmartCardInfo record = card;
            record.containerName = nc::utf8ToWide(certificate.container);
            inserted[certificate.upn].push_back(record);
            inventory[certificate.upn].push_back(std::move(record));
        }
    } catch (const std::exception& exception) {
        nc::logging::warn("Unable to extract smart card info from reader: ", nc::wideToUtf8(reader),
                          " Exception catched:", exception.what());
    }
}

// Moves the inventory's records of `reader` to `removed`, under the same UPNs. A user keeps the
// place in the inventory, perhaps with no record left.
void takeRemovedCard(const std::u16string& reader, SmartCardsByUser& inventory,
                     SmartCardsByUser& removed)
{
    for (auto& [upn, records] : inventory) {
        std::vector<SmartCardInfo> kept;
        for (SmartCardInfo& record : records) {
            if (record.readerName == reader)
                removed[upn].push_back(std::move(record));
            else
                kept.push_back(std::move(record));
        }
        records = std::move(kept);
    }
}

}  // namespace

void SmartCardManager::_monitor_events()
{
    QV_TRACE(nc::logging::DEBUG);
    // What is there at the start is never reported; it is only known, so that its removal is.
    SmartCardsByUser inventory = get_available_smartcards_seq();
    while (!_stop.load()) {
        EventBatch batch;
        try {
            batch = _events.pop(QUEUE_WAIT_SECONDS);
        } catch (const nc::QueueTimeoutException&) {
            continue;
        }
        SmartCardsByUser inserted;
        SmartCardsByUser removed;
        if (_stateCallback) _stateCallback(ProcessingState::Started);
        for (const ReaderEvent& event : batch) {
            if (event.change == ReaderChange::CardInserted)
                addInsertedCard(*this, event.reader, inserted, inventory);
            else if (event.change == ReaderChange::CardRemoved)
                takeRemovedCard(event.reader, inventory, removed);
        }
        if (_stateCallback) _stateCallback(ProcessingState::Finished);
        // An empty callback throws here, which ends this thread.
        if (!inserted.empty() || !removed.empty()) _cardsCallback(inserted, removed);
    }
    nc::logging::debug("Finishing monitoring smartcard events thread");
}

}  // namespace nc::smartcard
