// The listings of the smart-card manager: the cards in the connected readers and the available
// cards by user, reader by reader (the monitor's first inventory) or concurrently (the provider).
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "devices/smartcard/smart_card_manager.h"
#include "runtime/log.h"
#include "runtime/module_thread.h"
#include "runtime/text_conversion.h"

namespace nc::smartcard {
namespace {

// Runs `task` for every item, one thread per item, and returns once all have ended. With one
// item, or one processor, the items run on the calling thread. The tasks catch what they expect;
// anything else is raised again here once every task has ended.
template <typename Item, typename Task>
void forEachConcurrently(const std::vector<Item>& items, Task task)
{
    if (items.size() <= 1 || std::thread::hardware_concurrency() <= 1) {
        for (const Item& item : items) task(item);
        return;
    }
    std::mutex failureMutex;
    std::exception_ptr failure;
    std::vector<std::thread> threads;
    threads.reserve(items.size());
    auto run = [&](const Item& item) {
        try {
            task(item);
        } catch (...) {
            std::lock_guard lock(failureMutex);
            if (!failure) failure = std::current_exception();
        }
    };
    try {
        // Module threads, as every thread of the module: each holds the module while it runs.
        for (const Item& item : items)
            threads.push_back(nc::startModuleThread([&run, &item] { run(item); }));
    } catch (...) {
        for (std::thread& thread : threads) nc::joinModuleThread(thread);
        throw;
    }
    for (std::thread& thread : threads) nc::joinModuleThread(thread);
    if (failure) std::rethrow_exception(failure);
}

// The per-reader step: the reader's card record appended under `mutex`, or a line saying why
// there is none.
void checkSmartCardOnReader(SmartCardManager& manager, const std::u16string& reader,
                            std::vector<SmartCardInfo>& cards, std::mutex& mutex)
{
    try {
        if (manager.reader_has_card(reader)) {
            SmartCardInfo card = manager.extract_smart_card_info_from_reader(reader, u"");
            std::lock_guard lock(mutex);
            cards.push_back(std::move(card));
        } else {
            nc::logging::debug("No smart card present on reader: '", nc::wideToUtf8(reader), "'");
        }
    } catch (const nc::Exception& exception) {
        nc::logging::warn("Unable to extract smart card info from reader: ", nc::wideToUtf8(reader),
                          " Exception catched:", exception.what());
    }
}

// The per-card step: one record per certificate of the card, under its UPN.
void extractCertInfoFromSmartcard(SmartCardManager& manager, const SmartCardInfo& card,
                                  SmartCardsByUser& byUser, std::mutex& mutex)
{
    try {
        for (const CertificateInfo& certificate : manager.get_certsinfo_from_smartcard(card)) {
            SmartCardInfo record = card;
            record.containerName = nc::utf8ToWide(certificate.container);
            std::lock_guard lock(mutex);
            byUser[certificate.upn].push_back(std::move(record));
        }
    } catch (const std::exception&) {
        nc::logging::warn("Unable to obtain certificate information for smart card: ",
                          nc::wideToUtf8(card.cardName));
    }
}

}  // namespace

std::vector<SmartCardInfo> SmartCardManager::get_connected_smartcards()
{
    return get_connected_smartcards_on_readers(get_connected_readers(0));
}

std::vector<SmartCardInfo> SmartCardManager::get_connected_smartcards_seq()
{
    std::vector<SmartCardInfo> cards;
    std::mutex mutex;
    for (const std::u16string& reader : get_connected_readers(0))
        checkSmartCardOnReader(*this, reader, cards, mutex);
    return cards;
}

std::vector<SmartCardInfo> SmartCardManager::get_connected_smartcards_on_readers(
    const std::vector<std::u16string>& readers)
{
    std::vector<SmartCardInfo> cards;
    std::mutex mutex;
    forEachConcurrently(readers, [&](const std::u16string& reader) {
        checkSmartCardOnReader(*this, reader, cards, mutex);
    });
    return cards;
}

SmartCardsByUser SmartCardManager::get_available_smartcards()
{
    const std::vector<SmartCardInfo> cards = get_connected_smartcards();
    if (cards.empty()) {
        nc::logging::debug("No smartcards available");
        return {};
    }
    return get_available_smartcards_from_cards(cards);
}

SmartCardsByUser SmartCardManager::get_available_smartcards_seq()
{
    const std::vector<SmartCardInfo> cards = get_connected_smartcards_seq();
    if (cards.empty()) {
        nc::logging::debug("No smartcards available");
        return {};
    }
    SmartCardsByUser byUser;
    std::mutex mutex;
    for (const SmartCardInfo& card : cards) extractCertInfoFromSmartcard(*this, card, byUser, mutex);
    return byUser;
}

SmartCardsByUser SmartCardManager::get_available_smartcards_from_cards(
    const std::vector<SmartCardInfo>& cards)
{
    SmartCardsByUser byUser;
    std::mutex mutex;
    forEachConcurrently(cards, [&](const SmartCardInfo& card) {
        extractCertInfoFromSmartcard(*this, card, byUser, mutex);
    });
    return byUser;
}

}  // namespace nc::smartcard
