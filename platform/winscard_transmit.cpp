// SCardTransmit (platform/winscard.h) and the protocols' send information: one command APDU to
// the card of a connection and its answer back, through the simulated card (its fixed answers or
// its security key, platform/sim/smartcard.h) or through pcscd.
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "platform/sim/machine.h"
#include "platform/sim/smartcard_state.h"
#include "platform/winscard.h"
#include "platform/winscard_pcsclite.h"

extern "C" {
const SCARD_IO_REQUEST g_rgSCardT0Pci = {SCARD_PROTOCOL_T0, sizeof(SCARD_IO_REQUEST)};
const SCARD_IO_REQUEST g_rgSCardT1Pci = {SCARD_PROTOCOL_T1, sizeof(SCARD_IO_REQUEST)};
}

namespace {

using qvsim::detail::CardHandleRecord;
using qvsim::detail::SmartCardService;
using qvsim::detail::smartCardService;
namespace pcsc = qvplatform::winscard::pcsc;

// What a transmission needs of its connection, read under the service's mutex.
struct Connection {
    std::string reader;
    DWORD protocol = 0;
    std::optional<std::int64_t> pcscCard;
    std::optional<qvsim::SmartCard> card;  // the simulated card, while it is still in its reader
};

// The connection `handle` names, or the status to answer for it.
LONG connectionOf(SCARDHANDLE handle, Connection& connection)
{
    SmartCardService& service = smartCardService();
    std::lock_guard lock(service.mutex);
    const auto it = service.cardHandles.find(handle);
    if (it == service.cardHandles.end()) return SCARD_E_INVALID_HANDLE;
    const CardHandleRecord& record = it->second;
    connection.reader = record.reader;
    connection.protocol = record.activeProtocol;
    connection.pcscCard = record.pcscCard;
    if (record.pcscCard) return SCARD_S_SUCCESS;
    if (!service.running) return SCARD_E_SERVICE_STOPPED;
    const qvsim::detail::ReaderRecord* reader = service.connectedReader(record);
    if (reader == nullptr) return SCARD_W_REMOVED_CARD;
    connection.card = reader->reader.card;
    return SCARD_S_SUCCESS;
}

// The simulated card's answer to `command`, copied into the caller's buffer.
LONG exchangeWithSimulatedCard(const qvsim::SmartCard& card, const std::vector<BYTE>& command,
                               LPBYTE receiveBuffer, LPDWORD receiveLength)
{
    const std::optional<std::vector<BYTE>> answer = qvsim::detail::cardAnswer(card, command);
    if (!answer) return SCARD_W_UNRESPONSIVE_CARD;
    const auto size = static_cast<DWORD>(answer->size());
    if (size > *receiveLength) {
        *receiveLength = size;
        return SCARD_E_INSUFFICIENT_BUFFER;
    }
    std::copy(answer->begin(), answer->end(), receiveBuffer);
    *receiveLength = size;
    return SCARD_S_SUCCESS;
}

void record(const Connection& connection, const std::vector<BYTE>& command, LONG status, LPCBYTE answer,
            DWORD answerLength)
{
    qvsim::SmartCardTransmission transmission;
    transmission.reader = connection.reader;
    transmission.protocol = connection.protocol;
    transmission.command = command;
    transmission.status = status;
    if (status == SCARD_S_SUCCESS) transmission.answer.assign(answer, answer + answerLength);
    SmartCardService& service = smartCardService();
    std::lock_guard lock(service.mutex);
    service.transmissions.push_back(std::move(transmission));
}

}  // namespace

extern "C" LONG SCardTransmit(SCARDHANDLE card, LPCSCARD_IO_REQUEST sendPci, LPCBYTE sendBuffer,
                              DWORD sendLength, LPSCARD_IO_REQUEST receivePci, LPBYTE receiveBuffer,
                              LPDWORD receiveLength)
{
    if (const auto status = qvsim::takeFailure("SCardTransmit")) return static_cast<LONG>(*status);
    if (sendPci == nullptr || sendBuffer == nullptr || sendLength == 0 || receiveBuffer == nullptr ||
        receiveLength == nullptr)
        return SCARD_E_INVALID_PARAMETER;
    Connection connection;
    if (const LONG status = connectionOf(card, connection); status != SCARD_S_SUCCESS) return status;
    // The send information must be the connection's protocol's, as SCARD_PCI_T0 or _T1 are.
    if (sendPci->dwProtocol != connection.protocol || sendPci->cbPciLength < sizeof(SCARD_IO_REQUEST) ||
        connection.protocol == SCARD_PROTOCOL_UNDEFINED)
        return SCARD_E_INVALID_VALUE;

    const std::vector<BYTE> command(sendBuffer, sendBuffer + sendLength);
    // The card's work runs outside the service's lock: a security key's may take a while.
    const LONG status =
        connection.pcscCard
            ? pcsc::transmit(*connection.pcscCard, connection.protocol, sendBuffer, sendLength, receiveBuffer,
                             receiveLength)
            : exchangeWithSimulatedCard(*connection.card, command, receiveBuffer, receiveLength);
    record(connection, command, status, receiveBuffer, *receiveLength);
    if (status == SCARD_S_SUCCESS && receivePci != nullptr) {
        receivePci->dwProtocol = connection.protocol;
        receivePci->cbPciLength = sizeof(SCARD_IO_REQUEST);
    }
    return status;
}
