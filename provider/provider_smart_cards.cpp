// The smart cards' tiles. Reading cards is slow (every certificate comes through the card's key
// storage), so the enumeration never reads one: while smart cards are enabled and a reader is
// connected it shows a smart-card loading tile per shown user (and one without user). Selecting
// such a tile starts one reading on a thread of its own, which hands the cards it found to the
// refresh thread as a card change; the next enumeration then adds one tile per card and drops the
// loading tiles. The card monitor's insertions and removals take the same road.
#include <algorithm>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "credentials/load_smart_cards_credential.h"
#include "credentials/smart_card_credential.h"
#include "devices/smartcard/smart_card_manager.h"
#include "environment/environment.h"
#include "identity/security/incoming_serialization.h"
#include "identity/user_cache/user_manager.h"
#include "identity/windows_user/windows_user.h"
#include "provider/card_and_rdp_tile_makers.h"
#include "provider/provider.h"
#include "provider/provider_create_and_add.h"
#include "provider/smart_cards_task_starter.h"
#include "runtime/caught_exception.h"
#include "runtime/log.h"
#include "runtime/scope_trace.h"
#include "runtime/secure_buffer.h"
#include "runtime/text_conversion.h"
#include "tiles/credential.h"

namespace kestrov {

namespace {

using nc::smartcard::SmartCardInfo;
using nc::smartcard::SmartCardsByUser;

// A private copy of the certificate logon the provider keeps, for a reader on another thread:
// SetSerialization may replace the provider's own meanwhile. The bytes hold the client's PIN and
// are wiped when the copy goes.
class SerializationCopy {
public:
    explicit SerializationCopy(const CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION& kept)
        : serialization_(kept)
    {
        if (kept.rgbSerialization == nullptr || kept.cbSerialization == 0) {
            serialization_.rgbSerialization = nullptr;
            serialization_.cbSerialization = 0;
            return;
        }
        bytes_ = nc::SecureBuffer(kept.rgbSerialization, kept.cbSerialization);
        serialization_.rgbSerialization = bytes_.data();
    }
    SerializationCopy(const SerializationCopy&) = delete;
    SerializationCopy& operator=(const SerializationCopy&) = delete;

    const CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION& get() const noexcept
    {
        return serialization_;
    }

private:
    nc::SecureBuffer bytes_;
    CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION serialization_;
};

bool smartCardsEnabled()
{
    return nc::getEnvironment().configuration.smartcard_authentication_enabled;
}

}  // namespace

// ---- Smart-card loading tiles -----------------------------------------------------------------

void Provider::_addLoadSmartCardsCredentials(bool withoutUser)
{
    QV_TRACE(nc::logging::DEBUG);
    if (!smartCardsEnabled()) return;
    // Only the reader list: the cards are read once a loading tile is selected.
    if (_getConnectedReadersNoThrow().empty()) return;
    const CREDENTIAL_PROVIDER_USAGE_SCENARIO scenario = _usageScenario.load();
    const DWORD flags = _usageFlags.load();
    for (const std::shared_ptr<User>& user : _users)
        _createAndAddLinked<LoadSmartCardsCredential>(scenario, flags, user);
    if (withoutUser)
        _createAndAddLinked<LoadSmartCardsCredential>(scenario, flags, std::shared_ptr<User>());
}

// ---- The reading ------------------------------------------------------------------------------

std::int32_t Provider::getLoadConnectedScTaskStatus()
{
    QV_TRACE(nc::logging::TRACE);
    const std::lock_guard lock(_smartCardsTaskMutex);
    return _smartCardsTask.status();
}

void Provider::loadConnectedSmartCards()
{
    QV_TRACE(nc::logging::DEBUG);
    // A finished reading is dropped after the lock is let go: dropping waits for its thread.
    nc::AsyncTask finished;
    bool started = false;
    {
        const std::lock_guard lock(_smartCardsTaskMutex);
        if (_smartCardsTask.status() == 1) {
            nc::logging::debug("Load connected smartcard task already running");
            return;
        }
        finished = std::move(_smartCardsTask);
        started = _executeLoadSmartCardsBackgroundTask();
    }
    if (started) return;
    // Nothing will take the loading message away or let refresh events through again, and the
    // next selection tries anew.
    toogleSCLoadingMessageOnCredentials(false);
    enableRefreshUIEvents();
}

bool Provider::_executeLoadSmartCardsBackgroundTask()
{
    QV_TRACE(nc::logging::DEBUG);
    nc::logging::debug("Launching background task: ", "Provider::_loadSmartCardsTask");
    try {
        startSmartCardsTask(_smartCardsTask, [this] { _loadSmartCardsTask(); });
        return true;
    } catch (const std::exception& e) {
        nc::logging::error("Unable to start the smart card loading task: ", e.what());
        return false;
    }
}

void Provider::_loadSmartCardsTask()
{
    QV_TRACE(nc::logging::DEBUG);
    try {
        _loadSmartCards();
    } catch (...) {
        nc::logging::error(nc::caughtExceptionText("Internal Error: Unknown exception caught"));
        toogleSCLoadingMessageOnCredentials(false);
    }
}

void Provider::_loadSmartCards()
{
    QV_TRACE(nc::logging::DEBUG);
    // What the reading finds reaches the tiles as one refresh, after it.
    disableRefreshUIEvents();
    const CredentialOwner::_restoreRefreshUIEvents restore(this);
    toogleSCLoadingMessageOnCredentials(true);

    const std::shared_ptr<nc::smartcard::SmartCardManager> manager = smartCardManager();
    if (!manager) {
        // Smart cards were turned off meanwhile.
        toogleSCLoadingMessageOnCredentials(false);
        return;
    }
    std::optional<SerializationCopy> kept;
    {
        const std::lock_guard lock(_mutex);
        kept.emplace(_serialization);
    }

    SmartCardsByUser cards;
    // A Remote Desktop client that sent its card: that card alone, when its container is here.
    // Reading the record asks the reader's type already, so a reader gone since the logon came
    // fails here.
    try {
        std::optional<SmartCardInfo> remote =
            security::KerbCertificateLogonUnpackSmartcard(&kept->get());
        if (remote) {
            remote->cardName = manager->get_cardname_from_reader(remote->readerName);
            remote->isVirtual = manager->get_reader_type(remote->readerName) ==
                                nc::smartcard::ReaderType::Virtual;
            const std::string reader = nc::wideToUtf8(remote->readerName);
            const std::string cardName = nc::wideToUtf8(remote->cardName);
            for (const nc::smartcard::CertificateInfo& certificate :
                 manager->get_certsinfo_from_smartcard(*remote)) {
                if (nc::utf8ToWide(certificate.container) != remote->containerName) continue;
                nc::logging::info("Using the smart card from the RDP connection for user '",
                                  certificate.upn, "' (card '", cardName, "' on reader '", reader,
                                  "')");
                cards[certificate.upn].push_back(*remote);
                break;
            }
            if (cards.empty())
                nc::logging::warn("The certificate container from the RDP connection was not found "
                                  "on reader '",
                                  reader, "' (card '", cardName,
                                  "'), the client may drive the card with a different smart card "
                                  "driver, enumerating all the connected smart cards");
        }
    } catch (...) {
        nc::logging::error("Unable to obtain remote card information");
    }
    kept.reset();

    if (cards.empty()) cards = manager->get_available_smartcards();
    if (cards.empty()) {
        toogleSCLoadingMessageOnCredentials(false);
        return;
    }
    auto change = std::make_shared<SmartcardStateChangeData>();
    change->insertedCards = std::move(cards);
    pushRefreshCredentialsEventQueue({RefreshEventType::SmartcardStateChanged, std::move(change)});
}

// ---- Card tiles on refresh --------------------------------------------------------------------

void Provider::_addSmartcardsCredentialOnRefresh(const SmartcardStateChangeData& data)
{
    QV_TRACE(nc::logging::DEBUG);
    bool added = false;
    if (!data.insertedCards.empty()) {
        nc::logging::debug("New smartcards detected, adding credentials");
        added = _addCredentialsForSmartCards(data.insertedCards);
    }
    // The tiles taken out of the list are let go after its lock.
    std::vector<std::shared_ptr<Credential>> removed;
    for (const auto& [upn, records] : data.removedCards)
        for (const SmartCardInfo& card : records) _removeSmartCardCredential(card, removed);
    if (added) {
        const std::lock_guard lock(_mutex);
        std::vector<std::shared_ptr<Credential>> kept;
        for (std::shared_ptr<Credential>& tile : _credentials) {
            if (dynamic_cast<LoadSmartCardsCredential*>(tile.get()) != nullptr)
                removed.push_back(std::move(tile));
            else
                kept.push_back(std::move(tile));
        }
        _credentials = std::move(kept);
    }
    toogleSCLoadingMessageOnCredentials(false);
}

bool Provider::_addCredentialsForSmartCards(SmartCardsByUser cards)
{
    QV_TRACE(nc::logging::DEBUG);
    if (!smartCardsEnabled()) return false;
    if (cards.empty()) {
        nc::logging::debug("No smart cards present");
        return false;
    }
    // The tie to the client's PIN cannot be forgotten while its tiles are made, or a tile made
    // from the copy below would keep the PIN after the forgetting passed.
    const std::lock_guard tie(_clientPinTieMutex);
    std::optional<SerializationCopy> kept;
    std::u16string pinReader;
    {
        const std::lock_guard lock(_mutex);
        kept.emplace(_serialization);
        pinReader = _serializationPinReader;
    }
    const CREDENTIAL_PROVIDER_USAGE_SCENARIO scenario = _usageScenario.load();
    const DWORD flags = _usageFlags.load();
    bool added = false;

    // The users already shown, by their user principal name as stored, compared exactly.
    for (const std::shared_ptr<User>& user : _users) {
        const auto entry = cards.find(user->GetUpn());
        if (entry == cards.end()) continue;
        bool served = false;
        for (const SmartCardInfo& card : entry->second) {
            // A card the monitor and a reading both report keeps its one tile, which serves the
            // user as well.
            if (_hasSmartCardCredential(card)) {
                served = true;
                continue;
            }
            if (makeSmartCardTile(*this, scenario, flags, user, card, kept->get(), pinReader,
                                  SidMode::User) == 0) {
                served = true;
                added = true;
            }
        }
        if (served) cards.erase(entry);
    }

    // Everyone else, as the user cache knows the name.
    for (const auto& [upn, records] : cards) {
        const std::shared_ptr<User> user = nc::win::UserManager::getInstance().getUserFromUPN(upn);
        for (const SmartCardInfo& card : records) {
            if (_hasSmartCardCredential(card)) continue;
            if (makeSmartCardTile(*this, scenario, flags, user, card, kept->get(), pinReader,
                                  SidMode::OtherUser) == 0)
                added = true;
        }
    }
    return added;
}

void Provider::_removeSmartCardCredential(const SmartCardInfo& card,
                                          std::vector<std::shared_ptr<Credential>>& removed)
{
    // The tiles are asked outside the list's lock; only LogonUI's thread changes the list, so the
    // tile found is still in it.
    std::shared_ptr<Credential> found;
    for (const std::shared_ptr<Credential>& tile : credentialsSnapshot()) {
        const auto* cardTile = dynamic_cast<const SmartCardCredential*>(tile.get());
        if (cardTile != nullptr && cardTile->_isForSmartCard(card)) {
            found = tile;
            break;
        }
    }
    if (!found) return;
    const std::lock_guard lock(_mutex);
    const auto position = std::find(_credentials.begin(), _credentials.end(), found);
    if (position == _credentials.end()) return;
    removed.push_back(std::move(*position));
    _credentials.erase(position);
}

bool Provider::_hasSmartCardCredential(const SmartCardInfo& card)
{
    for (const std::shared_ptr<Credential>& tile : credentialsSnapshot()) {
        const auto* cardTile = dynamic_cast<const SmartCardCredential*>(tile.get());
        if (cardTile != nullptr && cardTile->_isForSmartCard(card)) return true;
    }
    return false;
}

}  // namespace kestrov
