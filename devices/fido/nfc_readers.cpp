/*
 * Finds the readers through which a FIDO key can be used. The listing walks the names the
 * smart-card service returns and tests each one: first the device type, then a probe that connects
 * to the card and selects the applet. The probe opens a context and a connection of its own
 * instead of using the listing's. A failure on a single reader only leaves that reader out, while
 * a failure to obtain the list reaches the caller.
 */
#include "devices/fido/nfc_readers.h"

#include <string_view>

#include "devices/fido/apdu.h"
#include "devices/fido/fido_applet.h"
#include "devices/fido/nfc_exceptions.h"
#include "devices/fido/scard_handles.h"
#include "runtime/log.h"
#include "runtime/scope_trace.h"

namespace nc::fido::custom_ctap {
namespace {

// The reader list the service allocated, freed on every way out.
class ReaderList {
public:
    explicit ReaderList(SCARDCONTEXT context) : context_(context) {}
    ~ReaderList()
    {
        if (names_ != nullptr) SCardFreeMemory(context_, names_);
    }
    ReaderList(const ReaderList&) = delete;
    ReaderList& operator=(const ReaderList&) = delete;

    // With SCARD_AUTOALLOCATE the service stores the address of its own block where a buffer would
    // otherwise be, so the argument typed LPSTR is really the address of names_.
    LPSTR out() noexcept { return reinterpret_cast<LPSTR>(&names_); }
    const char* get() const noexcept { return names_; }

private:
    SCARDCONTEXT context_;
    char* names_ = nullptr;
};

}  // namespace

const std::set<DWORD>& acceptedReaderTypes()
{
    static const std::set<DWORD> types{SCARD_READER_TYPE_USB, SCARD_READER_TYPE_NFC};
    return types;
}

std::vector<std::string> listNfcReaders()
{
    QV_TRACE(logging::DEBUG);
    const detail::ScardUserContext context;
    // Declared after the context, so it is destroyed first: the names are freed through a context
    // that is still open.
    ReaderList list(context.get());
    DWORD length = SCARD_AUTOALLOCATE;
    const LONG status = SCardListReadersA(context.get(), nullptr, list.out(), &length);
    if (status == SCARD_E_READER_UNAVAILABLE || status == SCARD_E_NO_READERS_AVAILABLE) {
        logging::debug("Cannot find a NFC reader.");
        return {};
    }
    if (status != SCARD_S_SUCCESS) throw CustomCtap2Exception("Failed SCardListReadersA: ", status);

    std::vector<std::string> readers;
    // The names lie end to end, each closed by a zero, with an empty name after the last. For
    // "A\0BC\0\0" the step is 1 + 1 to "BC", then 2 + 1 to the final zero, which ends the loop.
    for (const char* name = list.get(); name != nullptr && *name != '\0';
         name += std::string_view(name).size() + 1) {
        try {
            if (isFidoReader(context.get(), name)) readers.emplace_back(name);
        } catch (...) {
            logging::info("Unable to know if reader '", name, "' it's allowed. Not used");
        }
    }
    return readers;
}

bool isFidoReader(SCARDCONTEXT context, const std::string& readerName)
{
    QV_TRACE(logging::DEBUG);
    DWORD type = 0;
    if (const LONG status = SCardGetDeviceTypeIdA(context, readerName.c_str(), &type);
        status != SCARD_S_SUCCESS)
        throw CustomCtap2Exception("Failed SCardGetDeviceTypeIdW: ", status);
    // The type is tested before the probe, so no card in a reader of another type is connected to.
    if (!acceptedReaderTypes().contains(type)) return false;
    // An empty reader must be told apart from a failed probe: the first counts as usable, the
    // second does not.
    try {
        return selectFidoApplet(readerName);
    } catch (const FidoCtap2NotConnectedDeviceException&) {
        return true;  // no card yet: a key can still be tapped on it
    } catch (...) {
        logging::xtrace("Unsupported reader: '", readerName, "'");
        return false;
    }
}

bool selectFidoApplet(const std::string& readerName)
{
    QV_TRACE(logging::DEBUG);
    // The connection is declared after the context and therefore closed before the context is
    // released.
    const detail::ScardUserContext context;
    detail::ScardConnection card;
    DWORD protocol = SCARD_PROTOCOL_UNDEFINED;
    const LONG status =
        SCardConnectA(context.get(), readerName.c_str(), SCARD_SHARE_SHARED,
                      SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, card.out(), &protocol);
    if (status == SCARD_W_REMOVED_CARD)
        throw FidoCtap2NotConnectedDeviceException("Failed SCardConnect: ", status);
    if (status != SCARD_S_SUCCESS) throw CustomCtap2Exception("Failed SCardConnect: ", status);

    logging::xtrace(std::string(69, '='));
    logging::xtrace("MSG select for reader: ", readerName);
    const ApduResponse answer = transmitApdu(
        card.get(), {SELECT_FIDO_APPLET.begin(), SELECT_FIDO_APPLET.end()}, protocol);
    // 0x90 0x00 is the ISO 7816 status for success. Another pair, such as 0x6A 0x82 (not found),
    // means a card without a usable applet and gives false, not an exception.
    if (answer.sw1 != 0x90 || answer.sw2 != 0x00) {
        logging::xtrace("FIDO applet selection failure. sw1=", answer.sw1, " sw2=", answer.sw2);
        return false;
    }
    if (answer.data.empty()) {
        logging::xtrace("FIDO invalid device.");
        return false;
    }
    logging::xtrace("fido2 type: ",
                    std::string_view(reinterpret_cast<const char*>(answer.data.data()),
                                     answer.data.size()));
    return appletVersion(answer.data.data(), answer.data.size()) != AppletVersion::Unknown;
}

}  // namespace nc::fido::custom_ctap
