// The serialization intake: a logon that arrives already filled in, as Remote Desktop hands over
// the credentials its client sent. UpdateRemoteCredential, on the filter face, re-addresses such
// a serialization to this provider, so that LogonUI passes it on to SetSerialization, which
// records what it holds: that one arrived, the user of an interactive logon (with its password),
// and a copy of a certificate logon when its PIN can be tied to a card. The tiles that use them
// are made later, by the enumeration.
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "com/com_guard.h"
#include "com/provider_clsid.h"
#include "credentials/smart_card_credential.h"
#include "devices/smartcard/reader_removal_watch.h"
#include "devices/smartcard/smart_card_manager.h"
#include "environment/environment.h"
#include "identity/security/incoming_serialization.h"
#include "platform/kerberos_logon.h"
#include "platform/ole32.h"
#include "provider/connected_readers.h"
#include "provider/provider.h"
#include "runtime/log.h"
#include "runtime/scope_trace.h"
#include "runtime/secure_buffer.h"
#include "runtime/text_conversion.h"
#include "tiles/credential.h"

namespace kestrov {

namespace {

const void* address(const void* object) { return object; }

// A buffer too short for its submit type is refused as an empty one is.
bool emptySerialization(const CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION* pcpcs)
{
    return pcpcs == nullptr || pcpcs->rgbSerialization == nullptr ||
           pcpcs->cbSerialization < sizeof(KERB_LOGON_SUBMIT_TYPE);
}

// Wipes and frees a kept buffer and empties the record.
void discard(CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION& kept)
{
    if (kept.rgbSerialization != nullptr) {
        nc::secureZero(kept.rgbSerialization, kept.cbSerialization);
        CoTaskMemFree(kept.rgbSerialization);
    }
    kept = {};
}

}  // namespace

HRESULT Provider::SetSerialization(const CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION* pcpcs)
{
    QV_TRACE(nc::logging::DEBUG, "instance=", address(this));
    methodLine("SetSerialization");
    return guardedCall([&] {
        if (_usageScenario == CPUS_CREDUI) return E_NOTIMPL;
        if (emptySerialization(pcpcs)) return E_INVALIDARG;
        {
            const std::lock_guard lock(_mutex);
            _serializationReceived = true;
        }
        switch (security::GetKerbLogonSubmitType(*pcpcs)) {
        case KerbInteractiveLogon:
            return _setSerializationKerbInterctiveLogon(*pcpcs);
        case KerbCertificateLogon:
            return _setSerializationCertificateLogon(*pcpcs);
        default:
            return S_OK;
        }
    });
}

HRESULT Provider::_setSerializationKerbInterctiveLogon(
    const CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION& pcpcs)
{
    QV_TRACE(nc::logging::DEBUG);
    std::shared_ptr<User> user;
    try {
        user = security::KerbInteractiveLogonUnpackUser(&pcpcs);
    } catch (const std::exception& e) {
        nc::logging::error("Unable to parse KerbInteractiveLogon structure, exception: ", e.what());
    } catch (...) {
        nc::logging::error("Unable to parse KerbInteractiveLogon structure, unknown exception:");
    }
    const std::lock_guard lock(_mutex);
    _remoteUser = std::move(user);
    return S_OK;
}

HRESULT Provider::_setSerializationCertificateLogon(
    const CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION& pcpcs)
{
    QV_TRACE(nc::logging::DEBUG);
    if (!smartCardManager()) {
        nc::logging::error(
            "Smart card resource not running please check previous logs and try again...");
        return E_FAIL;
    }
    {
        const std::lock_guard lock(_mutex);
        _rdpSmartCardLogon = true;
    }

    // The client authenticated at network level and named its card: the card's tile takes it.
    const std::optional<nc::smartcard::SmartCardInfo> card =
        security::KerbCertificateLogonUnpackSmartcard(&pcpcs);
    if (card) {
        nc::logging::info("RDP smart card logon with NLA: reader '",
                          nc::wideToUtf8(card->readerName), "'");
        _keepSerialization(pcpcs, std::u16string());
        return S_OK;
    }

    // Only a PIN: it is kept (inside the copy only) when no more than one reader could be meant,
    // and tied to that reader: a reader connected later holds a card the client never meant.
    const nc::SecureWString pin = security::KerbCertificateLogonExtractPin(&pcpcs);
    if (pin.empty()) {
        nc::logging::info("RDP smart card logon without NLA and without PIN, the PIN will be "
                          "requested again");
        return S_OK;
    }
    const std::vector<std::u16string> readers = _getConnectedReadersNoThrow();
    nc::logging::info("RDP smart card logon without NLA: PIN received, ", readers.size(),
                      " reader(s) connected");
    if (readers.size() > 1) {
        nc::logging::warn("More than one reader connected, the PIN cannot be tied to a reader "
                          "and will be requested again");
        return S_OK;
    }
    const std::u16string pinReader = readers.empty() ? std::u16string() : readers.front();
    _keepSerialization(pcpcs, pinReader);
    // The tie holds while that reader stays: one plugged in after it went, under the same name,
    // is another reader, whose card the client never meant.
    if (!pinReader.empty()) {
        if (const std::shared_ptr<nc::smartcard::SmartCardManager> manager = smartCardManager())
            _watchClientPinReader(*manager, pinReader);
        else
            _forgetClientPinTie();
    }
    return S_OK;
}

void Provider::_keepSerialization(const CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION& pcpcs,
                                  const std::u16string& pinReader)
{
    // The watch of an earlier tie ends first: its forgetting must not reach the new one.
    _clientPinReaderWatch.reset();
    const std::lock_guard lock(_mutex);
    discard(_serialization);
    _serializationPinReader = pinReader;
    _serialization.ulAuthenticationPackage = pcpcs.ulAuthenticationPackage;
    _serialization.clsidCredentialProvider = pcpcs.clsidCredentialProvider;
    auto* copy = static_cast<BYTE*>(CoTaskMemAlloc(pcpcs.cbSerialization));
    if (copy == nullptr) return;  // no size without a buffer
    std::memcpy(copy, pcpcs.rgbSerialization, pcpcs.cbSerialization);
    _serialization.rgbSerialization = copy;
    _serialization.cbSerialization = pcpcs.cbSerialization;
}

void Provider::_watchClientPinReader(nc::smartcard::SmartCardManager& manager,
                                     const std::u16string& pinReader)
{
    try {
        _clientPinReaderWatch =
            manager.watch_reader_removal(pinReader, [this] { _forgetClientPinTie(); });
    } catch (const std::exception& e) {
        nc::logging::error("Unable to watch the reader the RDP smart card PIN is tied to: ",
                           e.what());
        _forgetClientPinTie();
    }
}

void Provider::_forgetClientPinTie()
{
    const std::lock_guard tie(_clientPinTieMutex);
    std::u16string reader;
    {
        const std::lock_guard lock(_mutex);
        if (_serializationPinReader.empty()) return;
        reader = std::move(_serializationPinReader);
        _serializationPinReader.clear();
        // The kept logon names no card: without the tie it serves nothing, and it holds the PIN.
        discard(_serialization);
    }
    nc::logging::info("RDP smart card logon without NLA: reader '", nc::wideToUtf8(reader),
                      "' is gone, the PIN received will be requested again");
    for (const std::shared_ptr<Credential>& tile : credentialsSnapshot())
        if (auto* cardTile = dynamic_cast<SmartCardCredential*>(tile.get()))
            cardTile->forgetClientPinTiedTo(reader);
}

std::vector<std::u16string> Provider::_getConnectedReadersNoThrow()
{
    const std::shared_ptr<nc::smartcard::SmartCardManager> manager = smartCardManager();
    if (!manager) return {};
    return guardedValueCall([&] { return listConnectedReaders(*manager); },
                            std::vector<std::u16string>{});
}

SerializationIntake Provider::serializationIntakeForTest()
{
    const std::lock_guard lock(_mutex);
    return {_serializationReceived, _rdpSmartCardLogon, _remoteUser, _serialization,
            _serializationPinReader};
}

HRESULT Provider::UpdateRemoteCredential(const CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION* pcpcsIn,
                                         CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION* pcpcsOut)
{
    methodLine("UpdateRemoteCredential");
    return guardedCall([&] {
        QV_TRACE(nc::logging::DEBUG, "pcpcsIn=", address(pcpcsIn), ", pcpcsOut=",
                 address(pcpcsOut));
        if (nc::getEnvironment().configuration.access_level == nc::kSSPROnly) return E_NOTIMPL;
        if (pcpcsOut == nullptr || emptySerialization(pcpcsIn)) return E_INVALIDARG;
        nc::logging::trace("pcpcsIn->rgbSerialization=", address(pcpcsIn->rgbSerialization),
                           ", pcpcsOut->rgbSerialization=", address(pcpcsOut->rgbSerialization));

        const int submitType = security::GetKerbLogonSubmitType(*pcpcsIn);
        const bool addressed = submitType == KerbInteractiveLogon ||
                               submitType == KerbCertificateLogon;
        const bool outEmpty =
            pcpcsOut->rgbSerialization == nullptr && pcpcsOut->cbSerialization == 0;
        if (!addressed || !outEmpty) return S_OK;
        auto* copy = static_cast<BYTE*>(CoTaskMemAlloc(pcpcsIn->cbSerialization));
        if (copy == nullptr) return S_OK;
        // From here the buffer is LogonUI's.
        std::memcpy(copy, pcpcsIn->rgbSerialization, pcpcsIn->cbSerialization);
        pcpcsOut->rgbSerialization = copy;
        pcpcsOut->cbSerialization = pcpcsIn->cbSerialization;
        pcpcsOut->ulAuthenticationPackage = pcpcsIn->ulAuthenticationPackage;
        pcpcsOut->clsidCredentialProvider = GetProviderClsid();
        return S_OK;
    });
}

}  // namespace kestrov
