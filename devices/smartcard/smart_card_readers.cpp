// The reader and card operations of the smart-card manager: the reader listing and types, whether
// a reader holds a card, and the record of the card in a reader.
#include <vector>

#include "devices/smartcard/smart_card_manager.h"
#include "devices/smartcard/winscard_handles.h"
#include "runtime/error_codes.h"
#include "runtime/exception.h"
#include "runtime/log.h"
#include "runtime/text_conversion.h"
#include "runtime/tile_lock_check.h"

namespace nc::smartcard {

namespace detail {

// A constructor that throws leaves no object behind, so the destructor does not run and
// SCardReleaseContext is called only for a context that was established.
ScardContext::ScardContext(std::uint32_t scope)
{
    // Every call of the manager's opens its own context: the smart-card service and the cards
    // answer in their own time.
    nc::checkNoTileLockHeld("smart-card service call");
    const LONG status = SCardEstablishContext(scope, nullptr, nullptr, &context_);
    if (status != SCARD_S_SUCCESS)
        throw SmartCardException("SCardEstablishContext", nc::err::WinScardError(status));
}

}  // namespace detail

namespace {

using detail::CardConnection;
using detail::ScardBuffer;
using detail::ScardContext;

// The names of a multi-string, in order.
std::vector<std::u16string> namesOf(const WCHAR* multiString)
{
    std::vector<std::u16string> names;
    // A block that was not allocated counts as an empty list.
    if (multiString == nullptr) return names;
    // Each name ends in a null and an empty name closes the list. For "A\0BC\0\0" the step of
    // size() + 1 lands first on "BC" and then on the closing null, which gives "A" and "BC".
    for (const WCHAR* name = multiString; *name != u'\0';) {
        names.emplace_back(name);
        name += names.back().size() + 1;
    }
    return names;
}

// Turns every status but SCARD_S_SUCCESS into an exception that names the operation. A caller for
// which some other status is an ordinary answer has to test for it first.
void raiseOnFailure(LONG status, const char* operation)
{
    if (status != SCARD_S_SUCCESS) throw SmartCardException(operation, nc::err::WinScardError(status));
}

// What a connection to the card in a reader tells: its first card type name and the first
// reader name the card reports.
struct ConnectedCard {
    std::u16string cardName;
    std::u16string reportedReader;
};

// Gets from the reader to the card name in three steps: connect, read the card's ATR, look the ATR
// up among the registered card types. Each step needs the result of the one before, and a failure
// in any of them throws.
ConnectedCard readCard(const ScardContext& context, const std::u16string& reader)
{
    // Held by an owner so that a throw in a later step still disconnects, leaving the card as it
    // is in the reader.
    CardConnection card;
    DWORD protocol = 0;
    // Shared mode lets other programs stay connected to the card. Either protocol will do; the one
    // agreed on is written to `protocol`.
    raiseOnFailure(SCardConnectW(context.get(), reader.c_str(), SCARD_SHARE_SHARED,
                                 SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, card.out(), &protocol),
                   "SCardConnect");

    ScardBuffer<WCHAR> readerNames(context.get());
    ScardBuffer<BYTE> atr(context.get());
    // With this value as the length, WinSCard allocates the block itself and stores its address
    // through the buffer argument. It then overwrites the variable with the real length, so each
    // buffer needs a length of its own, set just before the call.
    DWORD readerLength = SCARD_AUTOALLOCATE;
    DWORD atrLength = SCARD_AUTOALLOCATE;
    DWORD state = 0;
    raiseOnFailure(SCardStatusW(card.get(), readerNames.out(), &readerLength, &state, &protocol,
                                atr.out(), &atrLength),
                   "SCardStatus");

    ScardBuffer<WCHAR> cards(context.get());
    DWORD cardsLength = SCARD_AUTOALLOCATE;
    // The search goes by ATR alone: the null interface list with a count of 0 adds no further
    // condition.
    raiseOnFailure(SCardListCardsW(context.get(), atr.get(), nullptr, 0, cards.out(), &cardsLength),
                   "SCardListCards");
    if (cards.get() == nullptr)
        throw nc::Exception(nc::err::GENERIC_ERROR, "SCardListCards",
                            "unable to allocate memory for szCard");

    const std::vector<std::u16string> readers = namesOf(readerNames.get());
    const std::vector<std::u16string> cardNames = namesOf(cards.get());
    // Several card types can match one ATR; the first is taken. An empty list gives an empty
    // string instead of an error. The strings are copies, so they outlive the buffers freed on
    // return.
    return {cardNames.empty() ? std::u16string() : cardNames.front(),
            readers.empty() ? std::u16string() : readers.front()};
}

}  // namespace

// Only stores the scope. No context is opened here, so building a manager does not need the
// smart-card service to be running.
SmartCardManager::SmartCardManager(int scope) : _scope(static_cast<std::uint32_t>(scope)) {}

// Lists the readers of one ReaderType, or all of them for 0. An nc::Exception is logged and not
// passed on, and the names gathered so far are returned, so an empty list can mean either no
// readers or a failed query.
std::vector<std::u16string> SmartCardManager::get_connected_readers(int readerType)
{
    std::vector<std::u16string> readers;
    try {
        const ScardContext context(_scope);
        ScardBuffer<WCHAR> names(context.get());
        DWORD length = SCARD_AUTOALLOCATE;
        const LONG status = SCardListReadersW(context.get(), nullptr, names.out(), &length);
        // Tested before raiseOnFailure because having no reader is a normal state, not an error.
        if (status == SCARD_E_NO_READERS_AVAILABLE || status == SCARD_E_READER_UNAVAILABLE) {
            nc::logging::xtrace("No smart card readers available");
            return readers;
        }
        raiseOnFailure(status, "SCardListReaders");
        for (const std::u16string& name : namesOf(names.get())) {
            // For 0 the first test settles it and the type is not queried. Otherwise each name
            // costs a further context, opened inside get_reader_type.
            if (readerType == 0 || static_cast<int>(get_reader_type(name)) == readerType)
                readers.push_back(name);
        }
    } catch (const nc::Exception& exception) {
        nc::logging::warn("Exception catched:", exception.what());
    }
    return readers;
}

ReaderType SmartCardManager::get_reader_type(std::u16string reader)
{
    const ScardContext context(_scope);
    DWORD type = 0;
    raiseOnFailure(SCardGetDeviceTypeIdW(context.get(), reader.c_str(), &type),
                   "SCardGetDeviceTypeIdW");
    // Only the TPM and NGC device types count as virtual; every other value is reported as
    // physical.
    return type == SCARD_READER_TYPE_TPM || type == SCARD_READER_TYPE_NGC ? ReaderType::Virtual
                                                                          : ReaderType::Physical;
}

bool SmartCardManager::reader_has_card(std::u16string reader)
{
    const ScardContext context(_scope);
    SCARD_READERSTATEW state{};
    state.szReader = reader.c_str();
    // Together with the timeout of 0 in the call below, the unaware state makes the query report
    // the present state at once instead of waiting for a change.
    state.dwCurrentState = SCARD_STATE_UNAWARE;
    state.dwEventState = SCARD_STATE_UNKNOWN;
    const LONG status = SCardGetStatusChangeW(context.get(), 0, &state, 1);
    // With no reader left there is no card either. Other failures throw with their status, from
    // which the monitor of new readers recognises a log-off.
    if (status == SCARD_E_NO_READERS_AVAILABLE) return false;
    raiseOnFailure(status, "SCardGetStatusChange");
    // The event state is a set of flags, so the card bit is masked out: a card in use by another
    // program gives 0x120, and 0x120 & 0x20 is not zero.
    return (state.dwEventState & SCARD_STATE_PRESENT) != 0;
}

std::u16string SmartCardManager::get_cardname_from_reader(std::u16string reader)
{
    const ScardContext context(_scope);
    return readCard(context, reader).cardName;
}

// Reads the card once and builds the whole record from that reading. Any step that fails throws,
// so the caller never receives a partly filled record.
SmartCardInfo SmartCardManager::extract_smart_card_info_from_reader(std::u16string reader,
                                                                    std::u16string instanceId)
{
    const ScardContext context(_scope);
    const ConnectedCard card = readCard(context, reader);

    ScardBuffer<WCHAR> provider(context.get());
    DWORD providerLength = SCARD_AUTOALLOCATE;
    // Providers are registered per card type, so the lookup uses the card name and has to come
    // after readCard.
    raiseOnFailure(SCardGetCardTypeProviderNameW(context.get(), card.cardName.c_str(),
                                                 SCARD_PROVIDER_CSP, provider.out(),
                                                 &providerLength),
                   "SCardGetCardTypeProviderName");

    SmartCardInfo info;
    info.instanceId = std::move(instanceId);
    info.readerName = reader;
    info.cardName = card.cardName;
    info.providerName = provider.get() != nullptr ? std::u16string(provider.get()) : std::u16string();
    // Opens a second context while the one above is still held, and can throw like the steps
    // before it.
    info.isVirtual = get_reader_type(reader) == ReaderType::Virtual;
    // The card's default container: the reader it reports, as "\\.\<reader>\".
    info.containerName = u"\\\\.\\" + card.reportedReader + u"\\";

    using nc::wideToUtf8;
    nc::logging::trace(" Found Smart card:");
    nc::logging::trace(" - Card Name: '", wideToUtf8(info.cardName), "'");
    nc::logging::trace(" - Reader Name: '", wideToUtf8(info.readerName), "'");
    nc::logging::trace(" - Provider Name: '", wideToUtf8(info.providerName), "'");
    nc::logging::trace(" - Instance Id: '", wideToUtf8(info.instanceId), "'");
    nc::logging::trace(" - Container Name: '", wideToUtf8(info.containerName), "'");
    nc::logging::trace(" - Is virtual?: '", info.isVirtual ? "true" : "false", "'");
    return info;
}

}  // namespace nc::smartcard
