// The smart-card functions (platform/winscard.h) over the simulated smart-card service
// (platform/sim/smartcard.cpp), or over pcsc-lite (platform/winscard_pcsclite.cpp) for the
// contexts established while the machine uses that back end; the card database is the
// simulated machine's in both.
#include "platform/winscard.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "platform/sim/calls.h"
#include "platform/sim/machine.h"
#include "platform/sim/smartcard_state.h"
#include "platform/text.h"
#include "platform/winscard_delivery.h"
#include "platform/winscard_pcsclite.h"

namespace {

using qvsim::detail::ContextRecord;
using qvsim::detail::ReaderRecord;
using qvsim::detail::SmartCardService;
using qvsim::detail::smartCardService;
using qvplatform::winscard::deliver;
using qvplatform::winscard::multiString;
using qvplatform::winscard::multiStringUtf8;
using qvplatform::winscard::wideText;
namespace pcsc = qvplatform::winscard::pcsc;

// The status a test injected into `function`, if any.
std::optional<LONG> injected(const char* function)
{
    // Each exported function asks here before it looks at its arguments, so an injected status
    // wins over a bad handle or a null pointer. The function name has to match the one the test
    // used.
    if (const auto status = qvsim::takeFailure(function)) return static_cast<LONG>(*status);
    return std::nullopt;
}

// Whether a call on `context` may go on: the status to answer otherwise. Called with the
// service's mutex held.
LONG checkContext(SmartCardService& service, SCARDCONTEXT context, ContextRecord* record = nullptr)
{
    const auto it = service.contexts.find(context);
    // An unknown handle is reported before the state of the service, so a released context gives
    // SCARD_E_INVALID_HANDLE even while the service is stopped.
    if (it == service.contexts.end()) return SCARD_E_INVALID_HANDLE;
    // A context belongs to the service run it was established in. Once the generation has moved
    // on, it keeps answering SCARD_E_SERVICE_STOPPED although the service is running again, and
    // the caller has to establish a new one.
    if (!service.running || it->second.serviceGeneration != service.serviceGeneration)
        return SCARD_E_SERVICE_STOPPED;
    // The record is copied out, so the caller's copy does not depend on the map entry staying in
    // place.
    if (record != nullptr) *record = it->second;
    return SCARD_S_SUCCESS;
}

// Compares the characters, not the pointer, since a caller may pass its own copy of the
// notification name.
bool isPnpNotification(LPCWSTR name)
{
    return name != nullptr && std::u16string(name) == SCARD_PNP_NOTIFICATION;
}

// Fills the event states of the entries with what the service holds now; true when one of them
// differs from its current state. Called with the service's mutex held.
bool readStates(SmartCardService& service, LPSCARD_READERSTATEW states, DWORD count)
{
    bool anyChanged = false;
    for (DWORD i = 0; i < count; ++i) {
        SCARD_READERSTATEW& entry = states[i];
        DWORD actual = 0;
        const ReaderRecord* reader = nullptr;
        if (isPnpNotification(entry.szReader)) {
            // The PnP entry carries the number of readers in its high word: two readers give
            // 0x00020000, so adding or removing one makes the state differ from the one passed
            // back.
            actual = static_cast<DWORD>(service.readers.size()) << 16;
        } else {
            const std::string name = entry.szReader != nullptr ? qvplatform::toUtf8(entry.szReader) : "";
            reader = service.findReader(name);
            if (reader == nullptr)
                actual = SCARD_STATE_UNKNOWN | SCARD_STATE_IGNORE;
            else
                actual = (static_cast<DWORD>(reader->cardEvents) << 16) |
                         (reader->reader.card ? SCARD_STATE_PRESENT : SCARD_STATE_EMPTY);
        }
        // Callers pass the last event state back as the current one, with SCARD_STATE_CHANGED
        // still set. Clearing it makes 0x00030022 compare equal to an actual 0x00030020. The whole
        // word is compared, so a matching flag with an old event count still counts as a change.
        const DWORD current = entry.dwCurrentState & ~SCARD_STATE_CHANGED;
        // A current state with SCARD_STATE_IGNORE asks not to watch the entry.
        const bool watched = (current & SCARD_STATE_IGNORE) == 0;
        // Only a current state of 0 is unaware: SCARD_STATE_CHANGED alone (a PnP state without
        // readers passed back) is a state like any other.
        const bool differs = entry.dwCurrentState == SCARD_STATE_UNAWARE || (watched && actual != current);
        entry.dwEventState = actual | (differs ? SCARD_STATE_CHANGED : 0);
        // The ATR is cleared first, so an entry used again after its card was removed does not
        // keep the old card's bytes.
        entry.cbAtr = 0;
        std::memset(entry.rgbAtr, 0, sizeof entry.rgbAtr);
        if (reader != nullptr && reader->reader.card) {
            const auto& atr = reader->reader.card->atr;
            entry.cbAtr = static_cast<DWORD>(atr.size());
            std::copy(atr.begin(), atr.end(), entry.rgbAtr);
        }
        // The loop goes on after the first difference, because the caller gets an up-to-date event
        // state for all its entries, not just for the changed one.
        anyChanged = anyChanged || differs;
    }
    return anyChanged;
}

// The status a wait on `context` must end with because of the service or a log-off, or success
// while it may go on. Called with the service's mutex held.
LONG waitInterruption(SmartCardService& service, SCARDCONTEXT context)
{
    ContextRecord record;
    if (const LONG status = checkContext(service, context, &record); status != SCARD_S_SUCCESS)
        return status;
    // The context keeps the cancel generation of the moment it was established. After that number
    // moves, every further wait on this context ends here, while a context established later can
    // wait again.
    if (record.cancelGeneration != service.cancelGeneration) return SCARD_E_SYSTEM_CANCELLED;
    return SCARD_S_SUCCESS;
}

// The names (UTF-8) of the readers `context` sees, in either back end; the status to answer
// otherwise.
LONG readerNames(SCARDCONTEXT context, std::vector<std::string>& names)
{
    // The handle decides the back end, not the machine's present setting, so a context stays with
    // the back end that established it. This is settled before the service's mutex is taken.
    if (const auto pcscContext = pcsc::contextOf(context)) return pcsc::readerNames(*pcscContext, names);
    auto& service = smartCardService();
    std::lock_guard lock(service.mutex);
    if (const LONG status = checkContext(service, context); status != SCARD_S_SUCCESS) return status;
    // Having no readers is a status of its own, so the callers never deliver an empty reader list
    // from the simulated service.
    if (service.readers.empty()) return SCARD_E_NO_READERS_AVAILABLE;
    for (const ReaderRecord& reader : service.readers) names.push_back(reader.reader.name);
    return SCARD_S_SUCCESS;
}

// Finds the device type in whichever back end owns the context. For the simulated service,
// `deviceTypeId` is written only on success, so a failed call leaves the caller's variable as it
// was.
LONG deviceTypeOf(SCARDCONTEXT context, const std::string& readerName, DWORD& deviceTypeId)
{
    if (const auto pcscContext = pcsc::contextOf(context))
        return pcsc::getDeviceTypeId(*pcscContext, readerName, deviceTypeId);
    auto& service = smartCardService();
    std::lock_guard lock(service.mutex);
    if (const LONG status = checkContext(service, context); status != SCARD_S_SUCCESS) return status;
    const ReaderRecord* reader = service.findReader(readerName);
    if (reader == nullptr) return SCARD_E_UNKNOWN_READER;
    deviceTypeId = reader->reader.deviceType;
    return SCARD_S_SUCCESS;
}

// The protocol a connection to a card speaking `cardProtocols` uses: T=1 when both sides have it,
// else T=0 likewise; none for a direct connection that asked for none.
std::optional<DWORD> negotiatedProtocol(std::uint32_t cardProtocols, DWORD shareMode, DWORD preferredProtocols)
{
    // Only protocols on both sides count. A card with T=0 and T=1 asked for both gives T=1; a card
    // with T=0 alone asked for T=1 gives no protocol, and the caller answers
    // SCARD_E_PROTO_MISMATCH, for a direct connection too.
    const DWORD common = cardProtocols & preferredProtocols;
    if ((common & SCARD_PROTOCOL_T1) != 0) return SCARD_PROTOCOL_T1;
    if ((common & SCARD_PROTOCOL_T0) != 0) return SCARD_PROTOCOL_T0;
    if (shareMode == SCARD_SHARE_DIRECT && preferredProtocols == 0) return SCARD_PROTOCOL_UNDEFINED;
    return std::nullopt;
}

// A connection to the simulated card in `reader`. Called with the service's mutex held.
LONG connectSimulated(SmartCardService& service, SCARDCONTEXT context, const std::string& reader, DWORD shareMode,
                      DWORD preferredProtocols, LPSCARDHANDLE card, LPDWORD activeProtocol)
{
    if (const LONG status = checkContext(service, context); status != SCARD_S_SUCCESS) return status;
    const ReaderRecord* record = service.findReader(reader);
    if (record == nullptr) return SCARD_E_UNKNOWN_READER;
    // As on Windows: an empty reader's card counts as removed.
    if (!record->reader.card) return SCARD_W_REMOVED_CARD;
    // The card is read from here on, so the test for an empty reader has to stay ahead of this
    // line. It applies to SCARD_SHARE_DIRECT as well: here a direct connection also needs a card.
    if (record->reader.card->unresponsive) return SCARD_W_UNRESPONSIVE_CARD;
    const auto protocol = negotiatedProtocol(record->reader.card->protocols, shareMode, preferredProtocols);
    if (!protocol) return SCARD_E_PROTO_MISMATCH;
    const std::uintptr_t handle = service.newHandle();
    qvsim::detail::CardHandleRecord connection;
    // The connection remembers the reader's name and the card's serial instead of pointing at the
    // reader's record. SCardStatusW looks the reader up again from them and answers
    // SCARD_W_REMOVED_CARD when that finds none.
    connection.reader = reader;
    connection.cardSerial = record->cardSerial;
    connection.activeProtocol = *protocol;
    service.cardHandles[handle] = connection;
    *card = handle;
    *activeProtocol = *protocol;
    return SCARD_S_SUCCESS;
}

// SCardConnectW and SCardConnectA past their own names' checks; recorded for tests.
LONG connect(const char* function, SCARDCONTEXT context, const std::string& reader, DWORD shareMode,
             DWORD preferredProtocols, LPSCARDHANDLE card, LPDWORD activeProtocol)
{
    if (card == nullptr || activeProtocol == nullptr) return SCARD_E_INVALID_PARAMETER;
    // The range test relies on the three share modes being consecutive, 1 to 3, so 0 and 4 are
    // both refused. Calls refused by these first checks are not added to `connections`.
    if (shareMode < SCARD_SHARE_EXCLUSIVE || shareMode > SCARD_SHARE_DIRECT) return SCARD_E_INVALID_VALUE;
    // A shared or exclusive connection must name T=0 or T=1. A direct one may ask for neither and
    // then gets SCARD_PROTOCOL_UNDEFINED from the simulated service.
    if (shareMode != SCARD_SHARE_DIRECT && (preferredProtocols & (SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1)) == 0)
        return SCARD_E_PROTO_MISMATCH;
    LONG status = SCARD_S_SUCCESS;
    auto& service = smartCardService();
    // The pcsc-lite connect runs without the service's mutex, so a slow reader there does not hold
    // up calls on the simulated service.
    if (const auto pcscContext = pcsc::contextOf(context)) {
        status = pcsc::connect(*pcscContext, reader, shareMode, preferredProtocols, card, activeProtocol);
    } else {
        std::lock_guard lock(service.mutex);
        status = connectSimulated(service, context, reader, shareMode, preferredProtocols, card, activeProtocol);
    }
    // The lock of the simulated branch ended with its block, so the mutex can be taken again here.
    // Other calls may run in between, so the records stand in the order in which the connects
    // finished.
    std::lock_guard lock(service.mutex);
    // The active protocol is read only after success, since a failed connect may have left the
    // caller's variable unset.
    service.connections.push_back({function, reader, shareMode, preferredProtocols, status,
                                   status == SCARD_S_SUCCESS ? *activeProtocol : 0});
    return status;
}

}  // namespace

extern "C" {

LONG SCardEstablishContext(DWORD scope, LPCVOID reserved1, LPCVOID reserved2,
                           LPSCARDCONTEXT context)
{
    if (const auto status = injected("SCardEstablishContext")) return *status;
    if (context == nullptr || reserved1 != nullptr || reserved2 != nullptr)
        return SCARD_E_INVALID_PARAMETER;
    if (scope != SCARD_SCOPE_USER && scope != SCARD_SCOPE_SYSTEM) return SCARD_E_INVALID_VALUE;
    auto& service = smartCardService();
    std::unique_lock lock(service.mutex);
    // The machine's setting is consulted only when a context is established. The lock is released
    // before the call into pcsc-lite, which is why this is a unique_lock and not a lock_guard.
    if (service.backEnd == qvsim::SmartCardBackEnd::PcscLite) {
        lock.unlock();
        return pcsc::establishContext(scope, context);
    }
    if (!service.running) return SCARD_E_NO_SERVICE;
    const std::uintptr_t handle = service.newHandle();
    // Stores both generations as they are now: checkContext compares the first to notice a service
    // restart, and waitInterruption the second to notice a log-off.
    service.contexts[handle] = {scope, service.serviceGeneration, service.cancelGeneration};
    service.establishedScopes.push_back(scope);
    *context = handle;
    return SCARD_S_SUCCESS;
}

LONG SCardReleaseContext(SCARDCONTEXT context)
{
    if (const auto status = injected("SCardReleaseContext")) return *status;
    if (const auto pcscContext = pcsc::contextOf(context)) return pcsc::releaseContext(context, *pcscContext);
    auto& service = smartCardService();
    std::lock_guard lock(service.mutex);
    // The running state is not checked, so a context left over from a stopped or restarted service
    // can still be released. A second release finds nothing to erase and gives
    // SCARD_E_INVALID_HANDLE.
    return service.contexts.erase(context) != 0 ? SCARD_S_SUCCESS : SCARD_E_INVALID_HANDLE;
}

LONG SCardListReadersW(SCARDCONTEXT context, LPCWSTR groups, LPWSTR readers, LPDWORD length)
{
    // Made before the injected status is taken, so a call that a test makes fail is recorded too.
    const qvsim::detail::RecordedCall call({"SCardListReadersW", {}});
    if (const auto status = injected("SCardListReadersW")) return *status;
    if (groups != nullptr) return SCARD_E_INVALID_PARAMETER;
    std::vector<std::string> names;
    if (const LONG status = readerNames(context, names); status != SCARD_S_SUCCESS) return status;
    std::vector<std::u16string> wide;
    for (const std::string& name : names) wide.push_back(qvplatform::toWide(name));
    // The names were copied under the lock and are delivered after it was released. A size query
    // and the call that follows it therefore each see their own reader list, and the second may
    // need more room than the first reported.
    return deliver(smartCardService(), multiString(wide), readers, length);
}

LONG SCardListReadersA(SCARDCONTEXT context, LPCSTR groups, LPSTR readers, LPDWORD length)
{
    if (const auto status = injected("SCardListReadersA")) return *status;
    if (groups != nullptr) return SCARD_E_INVALID_PARAMETER;
    std::vector<std::string> names;
    if (const LONG status = readerNames(context, names); status != SCARD_S_SUCCESS) return status;
    return deliver(smartCardService(), multiStringUtf8(names), readers, length);
}

LONG SCardGetDeviceTypeIdW(SCARDCONTEXT context, LPCWSTR readerName, LPDWORD deviceTypeId)
{
    if (const auto status = injected("SCardGetDeviceTypeIdW")) return *status;
    if (readerName == nullptr || deviceTypeId == nullptr) return SCARD_E_INVALID_PARAMETER;
    return deviceTypeOf(context, qvplatform::toUtf8(readerName), *deviceTypeId);
}

LONG SCardGetDeviceTypeIdA(SCARDCONTEXT context, LPCSTR readerName, LPDWORD deviceTypeId)
{
    if (const auto status = injected("SCardGetDeviceTypeIdA")) return *status;
    if (readerName == nullptr || deviceTypeId == nullptr) return SCARD_E_INVALID_PARAMETER;
    return deviceTypeOf(context, readerName, *deviceTypeId);
}

// Answers at once when a state already differs; otherwise it waits for a change, a service stop, a
// log-off or the time-out. With a `count` of 0 nothing can differ, so only the last three end the
// wait.
LONG SCardGetStatusChangeW(SCARDCONTEXT context, DWORD timeout, LPSCARD_READERSTATEW readerStates,
                           DWORD count)
{
    if (const auto status = injected("SCardGetStatusChangeW")) return *status;
    if (readerStates == nullptr && count != 0) return SCARD_E_INVALID_PARAMETER;
    if (const auto pcscContext = pcsc::contextOf(context))
        return pcsc::getStatusChange(*pcscContext, timeout, readerStates, count);
    auto& service = smartCardService();
    std::unique_lock lock(service.mutex);
    if (const LONG status = waitInterruption(service, context); status != SCARD_S_SUCCESS)
        return status;
    const std::int64_t start = qvsim::detail::machine().steady.now();
    constexpr std::int64_t kMillisecond = 1'000'000;
    // The end is in nanoseconds: a timeout of 250 adds 250,000,000. An infinite timeout, or one
    // whose sum would overflow, becomes the largest value. The test subtracts from the maximum
    // rather than adding to `start`, so it cannot overflow itself.
    const std::int64_t end =
        timeout == INFINITE_SCARD_TIMEOUT ||
                start > std::numeric_limits<std::int64_t>::max() - timeout * kMillisecond
            ? std::numeric_limits<std::int64_t>::max()
            : start + static_cast<std::int64_t>(timeout) * kMillisecond;
    // The entries are filled before the clock is looked at, so a timeout of 0 works as a poll: the
    // caller gets the current states together with SCARD_E_TIMEOUT.
    if (readStates(service, readerStates, count)) return SCARD_S_SUCCESS;

    // Changed only under the mutex. Every way out of the loop below is a break, so that the count
    // is taken back; a return from inside would leave it too high.
    ++service.waiting;
    LONG result = SCARD_E_TIMEOUT;
    // The steady clock gives no notice when a test advances it: read it again at least every
    // 10 milliseconds of real time.
    constexpr std::int64_t kPollNanoseconds = 10'000'000;
    while (true) {
        const std::int64_t now = qvsim::detail::machine().steady.now();
        if (now >= end) break;
        // The mutex is free while this sleeps, so the service may have changed in any way by the
        // time it returns, and both checks below start afresh. With 25 ms left on a clock that
        // keeps pace with real time, the waits are 10, 10 and 5 ms.
        service.changed.wait_for(lock, std::chrono::nanoseconds(std::min(end - now, kPollNanoseconds)));
        // Comes before the states are read, so a stopped service or a log-off wins over a reader
        // change that happened during the same wait.
        if (const LONG status = waitInterruption(service, context); status != SCARD_S_SUCCESS) {
            result = status;
            break;
        }
        if (readStates(service, readerStates, count)) {
            result = SCARD_S_SUCCESS;
            break;
        }
    }
    --service.waiting;
    return result;
}

LONG SCardConnectW(SCARDCONTEXT context, LPCWSTR reader, DWORD shareMode,
                   DWORD preferredProtocols, LPSCARDHANDLE card, LPDWORD activeProtocol)
{
    // A null name is recorded as an empty string, because the record is made before the null check
    // below.
    const qvsim::detail::RecordedCall call({"SCardConnectW", {reader != nullptr ? qvplatform::toUtf8(reader) : ""}});
    if (const auto status = injected("SCardConnectW")) return *status;
    if (reader == nullptr) return SCARD_E_INVALID_PARAMETER;
    return connect("SCardConnectW", context, qvplatform::toUtf8(reader), shareMode, preferredProtocols, card,
                   activeProtocol);
}

LONG SCardConnectA(SCARDCONTEXT context, LPCSTR reader, DWORD shareMode,
                   DWORD preferredProtocols, LPSCARDHANDLE card, LPDWORD activeProtocol)
{
    if (const auto status = injected("SCardConnectA")) return *status;
    if (reader == nullptr) return SCARD_E_INVALID_PARAMETER;
    return connect("SCardConnectA", context, reader, shareMode, preferredProtocols, card, activeProtocol);
}

LONG SCardDisconnect(SCARDHANDLE card, DWORD disposition)
{
    if (const auto status = injected("SCardDisconnect")) return *status;
    // The dispositions run from 0 to SCARD_EJECT_CARD, so one comparison covers the range. For a
    // simulated card the value has no further effect: disconnecting just drops the handle, and
    // doing so twice gives SCARD_E_INVALID_HANDLE.
    if (disposition > SCARD_EJECT_CARD) return SCARD_E_INVALID_VALUE;
    if (const auto pcscCard = pcsc::cardOf(card)) return pcsc::disconnect(card, *pcscCard, disposition);
    auto& service = smartCardService();
    std::lock_guard lock(service.mutex);
    return service.cardHandles.erase(card) != 0 ? SCARD_S_SUCCESS : SCARD_E_INVALID_HANDLE;
}

LONG SCardStatusW(SCARDHANDLE card, LPWSTR readerNames, LPDWORD readerLength, LPDWORD state,
                  LPDWORD protocol, LPBYTE atr, LPDWORD atrLength)
{
    if (const auto status = injected("SCardStatusW")) return *status;
    if (const auto pcscCard = pcsc::cardOf(card))
        return pcsc::status(*pcscCard, readerNames, readerLength, state, protocol, atr, atrLength);
    auto& service = smartCardService();
    std::lock_guard lock(service.mutex);
    const auto it = service.cardHandles.find(card);
    if (it == service.cardHandles.end()) return SCARD_E_INVALID_HANDLE;
    if (!service.running) return SCARD_E_SERVICE_STOPPED;
    // Looks for the reader anew on each call, since the card may have gone after the connect. Null
    // has to be ruled out before the ATR is read through `reader->reader.card` below.
    const ReaderRecord* reader = service.connectedReader(it->second);
    if (reader == nullptr) return SCARD_W_REMOVED_CARD;

    // The ATR first into a caller's block of its own, so that a failure leaves nothing allocated.
    const std::vector<BYTE> atrBytes(reader->reader.card->atr.begin(), reader->reader.card->atr.end());
    const std::vector<WCHAR> names = multiString({reader->wideName});
    void* namesBlock = nullptr;
    // Noted before the delivery, which is handed `readerLength` and may replace the marker in it
    // with the real length.
    const bool namesAllocated = readerLength != nullptr && *readerLength == SCARD_AUTOALLOCATE;
    if (const LONG status = deliver(service, names, readerNames, readerLength); status != SCARD_S_SUCCESS)
        return status;
    // With SCARD_AUTOALLOCATE the caller's `readerNames` is really the address of a pointer, which
    // now holds the new block. It is kept so that the block can be released if delivering the ATR
    // fails.
    if (namesAllocated) namesBlock = *reinterpret_cast<void**>(readerNames);
    if (const LONG status = deliver(service, atrBytes, atr, atrLength); status != SCARD_S_SUCCESS) {
        if (namesBlock != nullptr) service.buffers.release(namesBlock);
        return status;
    }
    // The state and protocol are written only after both deliveries succeeded, and either pointer
    // may be null.
    if (state != nullptr) *state = SCARD_SPECIFIC;
    if (protocol != nullptr) *protocol = it->second.activeProtocol;
    return SCARD_S_SUCCESS;
}

LONG SCardListCardsW(SCARDCONTEXT context, LPCBYTE atr, LPCGUID interfaces, DWORD interfaceCount,
                     LPWSTR cards, LPDWORD length)
{
    if (const auto status = injected("SCardListCardsW")) return *status;
    // Searching by interface is refused rather than ignored, so a caller does not take an
    // unfiltered list for a filtered one.
    if (interfaces != nullptr || interfaceCount != 0) return SCARD_E_INVALID_PARAMETER;
    const auto pcscContext = pcsc::contextOf(context);
    // A pcsc-lite context is checked before the mutex is taken, a simulated one after it, as
    // checkContext requires. From there on both read the same card types.
    if (pcscContext) {
        if (const LONG status = pcsc::checkContext(*pcscContext); status != SCARD_S_SUCCESS) return status;
    }
    auto& service = smartCardService();
    std::lock_guard lock(service.mutex);
    if (!pcscContext) {
        if (const LONG status = checkContext(service, context); status != SCARD_S_SUCCESS) return status;
    }
    // The caller's ATR carries its own length: compare only a type's ATR of that length.
    const std::size_t atrSize = atr != nullptr ? qvsim::detail::atrLength(atr, 36) : 0;
    std::vector<std::u16string> names;
    for (const qvsim::SmartCardType& type : service.types) {
        // A null ATR lists every type. Otherwise the sizes are compared first, which keeps
        // std::equal from reading the caller's ATR beyond `atrSize` bytes.
        if (atr != nullptr && (type.atr.size() != atrSize ||
                               !std::equal(type.atr.begin(), type.atr.end(), atr)))
            continue;
        names.push_back(qvplatform::toWide(type.name));
    }
    // No matching type is not an error here: the empty list is delivered like any other, unlike an
    // empty reader list.
    return deliver(service, multiString(names), cards, length);
}

LONG SCardGetCardTypeProviderNameW(SCARDCONTEXT context, LPCWSTR cardName, DWORD providerId,
                                   LPWSTR provider, LPDWORD length)
{
    if (const auto status = injected("SCardGetCardTypeProviderNameW")) return *status;
    if (cardName == nullptr) return SCARD_E_INVALID_PARAMETER;
    const auto pcscContext = pcsc::contextOf(context);
    if (pcscContext) {
        if (const LONG status = pcsc::checkContext(*pcscContext); status != SCARD_S_SUCCESS) return status;
    }
    auto& service = smartCardService();
    std::lock_guard lock(service.mutex);
    if (!pcscContext) {
        if (const LONG status = checkContext(service, context); status != SCARD_S_SUCCESS) return status;
    }
    const qvsim::SmartCardType* type = service.findTypeByName(qvplatform::toUtf8(cardName));
    if (type == nullptr) return SCARD_E_UNKNOWN_CARD;
    // Checked after the card's name, so an unknown card gives SCARD_E_UNKNOWN_CARD whatever
    // provider was asked for.
    if (providerId != SCARD_PROVIDER_CSP) return SCARD_E_INVALID_PARAMETER;
    return deliver(service, wideText(type->provider), provider, length);
}

LONG SCardFreeMemory(SCARDCONTEXT /*context*/, LPCVOID memory)
{
    if (const auto status = injected("SCardFreeMemory")) return *status;
    // Freeing null succeeds, so a caller can clean up without checking whether it was given a
    // block.
    if (memory == nullptr) return SCARD_S_SUCCESS;
    auto& service = smartCardService();
    // The context plays no part, so a block can be freed after its context was released. A pointer
    // that `buffers` does not release gives SCARD_E_INVALID_PARAMETER.
    return service.buffers.release(const_cast<void*>(memory)) ? SCARD_S_SUCCESS
                                                               : SCARD_E_INVALID_PARAMETER;
}

}  // extern "C"
