#include "platform/winscard_pcsclite.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "platform/pcsc_lite_calls.h"
#include "platform/sim/smartcard_state.h"
#include "platform/text.h"
#include "platform/winscard_delivery.h"

namespace qvplatform::winscard::pcsc {
namespace {

using qvsim::detail::smartCardService;
namespace lite = qvplatform::pcsclite;

std::vector<std::u16string> wideNames(const std::vector<std::string>& names)
{
    std::vector<std::u16string> wide;
    for (const std::string& name : names) wide.push_back(qvplatform::toWide(name));
    return wide;
}

}  // namespace

std::optional<std::int64_t> contextOf(SCARDCONTEXT context)
{
    auto& service = smartCardService();
    std::lock_guard lock(service.mutex);
    const auto it = service.contexts.find(context);
    return it == service.contexts.end() ? std::nullopt : it->second.pcscContext;
}

std::optional<std::int64_t> cardOf(SCARDHANDLE card)
{
    auto& service = smartCardService();
    std::lock_guard lock(service.mutex);
    const auto it = service.cardHandles.find(card);
    return it == service.cardHandles.end() ? std::nullopt : it->second.pcscCard;
}

LONG establishContext(DWORD scope, LPSCARDCONTEXT context)
{
    lite::Handle handle = 0;
    if (const LONG status = lite::establishContext(scope, handle); status != SCARD_S_SUCCESS) return status;
    auto& service = smartCardService();
    std::lock_guard lock(service.mutex);
    const std::uintptr_t own = service.newHandle();
    qvsim::detail::ContextRecord record;
    record.scope = scope;
    record.serviceGeneration = service.serviceGeneration;
    record.cancelGeneration = service.cancelGeneration;
    record.pcscContext = handle;
    service.contexts[own] = record;
    service.establishedScopes.push_back(scope);
    *context = own;
    return SCARD_S_SUCCESS;
}

LONG releaseContext(SCARDCONTEXT context, std::int64_t pcscContext)
{
    {
        auto& service = smartCardService();
        std::lock_guard lock(service.mutex);
        service.contexts.erase(context);
    }
    return lite::releaseContext(pcscContext);
}

LONG readerNames(std::int64_t context, std::vector<std::string>& names)
{
    if (const LONG status = lite::listReaders(context, names); status != SCARD_S_SUCCESS) return status;
    return names.empty() ? SCARD_E_NO_READERS_AVAILABLE : SCARD_S_SUCCESS;
}

LONG getDeviceTypeId(std::int64_t context, const std::string& readerName, DWORD& deviceTypeId)
{
    // The reader must be one of pcscd's; its type is the machine's, as Windows keeps it with
    // the device and not in the smart-card service.
    std::vector<lite::ReaderWatch> watch(1);
    watch[0].reader = readerName;
    if (const LONG status = lite::getStatusChange(context, 0, watch); status != SCARD_S_SUCCESS) return status;
    auto& service = smartCardService();
    std::lock_guard lock(service.mutex);
    const qvsim::detail::ReaderRecord* reader = service.findReader(readerName);
    deviceTypeId = reader != nullptr ? reader->reader.deviceType : SCARD_READER_TYPE_USB;
    return SCARD_S_SUCCESS;
}

LONG getStatusChange(std::int64_t context, DWORD timeout, LPSCARD_READERSTATEW readerStates, DWORD count)
{
    std::vector<lite::ReaderWatch> watches(count);
    for (DWORD i = 0; i < count; ++i) {
        if (readerStates[i].szReader == nullptr) return SCARD_E_INVALID_PARAMETER;
        watches[i].reader = qvplatform::toUtf8(readerStates[i].szReader);
        watches[i].currentState = readerStates[i].dwCurrentState;
        watches[i].eventState = readerStates[i].dwEventState;
    }
    auto& service = smartCardService();
    {
        std::lock_guard lock(service.mutex);
        ++service.waiting;
    }
    const LONG status = lite::getStatusChange(context, timeout, watches);
    {
        std::lock_guard lock(service.mutex);
        --service.waiting;
    }
    for (DWORD i = 0; i < count; ++i) {
        SCARD_READERSTATEW& entry = readerStates[i];
        entry.dwEventState = watches[i].eventState;
        std::memset(entry.rgbAtr, 0, sizeof entry.rgbAtr);
        const std::size_t atrLength = std::min(watches[i].atr.size(), sizeof entry.rgbAtr);
        std::copy_n(watches[i].atr.begin(), atrLength, entry.rgbAtr);
        entry.cbAtr = static_cast<DWORD>(atrLength);
    }
    return status;
}

LONG connect(std::int64_t context, const std::string& reader, DWORD shareMode, DWORD preferredProtocols,
             LPSCARDHANDLE card, LPDWORD activeProtocol)
{
    lite::Handle handle = 0;
    std::uint32_t active = 0;
    if (const LONG status = lite::connect(context, reader, shareMode, preferredProtocols, handle, active);
        status != SCARD_S_SUCCESS)
        return status == SCARD_E_NO_SMARTCARD ? SCARD_W_REMOVED_CARD : status;
    auto& service = smartCardService();
    std::lock_guard lock(service.mutex);
    const std::uintptr_t own = service.newHandle();
    qvsim::detail::CardHandleRecord record;
    record.reader = reader;
    record.activeProtocol = active;
    record.pcscCard = handle;
    service.cardHandles[own] = record;
    *card = own;
    *activeProtocol = active;
    return SCARD_S_SUCCESS;
}

LONG disconnect(SCARDHANDLE card, std::int64_t pcscCard, DWORD disposition)
{
    {
        auto& service = smartCardService();
        std::lock_guard lock(service.mutex);
        service.cardHandles.erase(card);
    }
    return lite::disconnect(pcscCard, disposition);
}

LONG status(std::int64_t card, LPWSTR readerNames, LPDWORD readerLength, LPDWORD state, LPDWORD protocol,
            LPBYTE atr, LPDWORD atrLength)
{
    lite::CardStatus result;
    if (const LONG status = lite::status(card, result); status != SCARD_S_SUCCESS) return status;
    auto& service = smartCardService();
    std::lock_guard lock(service.mutex);
    const bool namesAllocated = readerLength != nullptr && *readerLength == SCARD_AUTOALLOCATE;
    if (const LONG status = deliver(service, multiString(wideNames(result.readers)), readerNames, readerLength);
        status != SCARD_S_SUCCESS)
        return status;
    // A failure to hand out the ATR leaves nothing allocated.
    if (const LONG status = deliver(service, result.atr, atr, atrLength); status != SCARD_S_SUCCESS) {
        if (namesAllocated) service.buffers.release(*reinterpret_cast<void**>(readerNames));
        return status;
    }
    if (state != nullptr) *state = result.state;
    if (protocol != nullptr) *protocol = result.protocol;
    return SCARD_S_SUCCESS;
}

LONG transmit(std::int64_t card, DWORD protocol, LPCBYTE command, DWORD commandLength, LPBYTE receiveBuffer,
              LPDWORD receiveLength)
{
    return lite::transmit(card, protocol, command, commandLength, receiveBuffer, *receiveLength);
}

LONG checkContext(std::int64_t context) { return lite::isValidContext(context); }

}  // namespace qvplatform::winscard::pcsc
