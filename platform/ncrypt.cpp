// The smart-card key storage provider (platform/ncrypt.h) over the simulated card database and
// readers (platform/sim/smartcard.cpp); its certificate stores are the crypto stand-in's. With
// the pcsc-lite back end the card is the one in pcscd's reader, and its certificates are those
// the card database gives its type.
#include "platform/ncrypt.h"

#include <cstring>
#include <string>

#include "platform/pcsc_lite_calls.h"
#include "platform/sim/crypt_state.h"
#include "platform/sim/machine.h"
#include "platform/sim/smartcard_state.h"
#include "platform/text.h"
#include "platform/winscard.h"

namespace {

using qvsim::detail::smartCardService;

// The failure a test has injected for this function, as a signed status. The exported functions
// ask for it first, so it wins over their argument checks and leaves their outputs unwritten.
std::optional<SECURITY_STATUS> injected(const char* function)
{
    if (const auto status = qvsim::takeFailure(function)) return static_cast<SECURITY_STATUS>(*status);
    return std::nullopt;
}

// Decodes the certificates into the store's list, each with its key container.
SECURITY_STATUS decodeAll(const std::vector<qvsim::SmartCardCertificate>& from, const std::string& providerName,
                          qvsim::detail::CertificateList& certificates)
{
    const std::u16string provider = qvplatform::toWide(providerName);
    for (const qvsim::SmartCardCertificate& certificate : from) {
        std::optional<std::u16string> container;
        // A certificate without a key container keeps an empty optional, which is distinct from a
        // container with an empty name.
        if (certificate.keyContainer) container = qvplatform::toWide(*certificate.keyContainer);
        auto decoded =
            qvsim::detail::decodeCertificate(certificate.der.data(), certificate.der.size(), container, provider);
        // One certificate that does not decode fails the whole list. Those decoded before it stay
        // in the caller's list, so the caller must not build a store from it after an error.
        if (decoded == nullptr) return NTE_FAIL;
        certificates.push_back(std::move(decoded));
    }
    return 0;
}

}  // namespace

extern "C" {

SECURITY_STATUS NCryptOpenStorageProvider(NCRYPT_PROV_HANDLE* provider, LPCWSTR providerName,
                                          DWORD flags)
{
    if (const auto status = injected("NCryptOpenStorageProvider")) return *status;
    if (provider == nullptr || providerName == nullptr) return NTE_INVALID_PARAMETER;
    if (flags != 0) return NTE_BAD_FLAGS;
    const std::string name = qvplatform::toUtf8(providerName);
    auto& service = smartCardService();
    std::lock_guard lock(service.mutex);
    bool known = false;
    // Several card types can name the same provider; one of them with key storage available is
    // enough.
    for (const qvsim::SmartCardType& type : service.types)
        known = known || (type.provider == name && type.keyStorageAvailable);
    if (!known) return NTE_PROV_DLL_NOT_FOUND;
    const std::uintptr_t handle = service.newHandle();
    // The handle starts without a reader. Until NCryptSetProperty names one, a request for the
    // certificate store ends in NTE_BAD_KEYSET.
    service.keyStorageHandles[handle] = {name, std::nullopt};
    *provider = handle;
    return 0;
}

SECURITY_STATUS NCryptSetProperty(NCRYPT_HANDLE object, LPCWSTR property, BYTE* input,
                                  DWORD inputSize, DWORD flags)
{
    if (const auto status = injected("NCryptSetProperty")) return *status;
    if (property == nullptr) return NTE_INVALID_PARAMETER;
    auto& service = smartCardService();
    std::lock_guard lock(service.mutex);
    const auto it = service.keyStorageHandles.find(object);
    if (it == service.keyStorageHandles.end()) return NTE_INVALID_HANDLE;
    std::vector<std::uint8_t> value;
    if (input != nullptr) value.assign(input, input + inputSize);
    // Recorded once the handle is known but before the property and value are judged, so refused
    // properties and malformed values are recorded too. A null input is recorded as an empty
    // value.
    service.propertyCalls.push_back({"NCryptSetProperty", qvplatform::toUtf8(property), value, flags});
    // The text is compared through a string object; comparing the two pointers would compare
    // addresses.
    if (std::u16string(property) != NCRYPT_READER_PROPERTY) return NTE_NOT_SUPPORTED;
    // A NUL-terminated UTF-16 name, the terminator counted.
    const std::size_t units = inputSize / sizeof(WCHAR);
    // The size is in bytes: the reader name R1 takes 3 units, so 6 bytes. 5 bytes would cut a unit
    // in half, and 0 leaves no room for the terminator.
    if (input == nullptr || inputSize % sizeof(WCHAR) != 0 || units == 0) return NTE_INVALID_PARAMETER;
    std::u16string reader(units, u'\0');
    // Copied bytewise because a BYTE pointer promises no alignment for UTF-16 units.
    std::memcpy(reader.data(), input, inputSize);
    // A size that leaves out the terminator is refused here: R1 passed with 4 bytes ends in 1, not
    // in NUL.
    if (reader.back() != u'\0') return NTE_INVALID_PARAMETER;
    reader.pop_back();
    // The name is stored without asking whether such a reader exists; that shows when the
    // certificates are requested. A later call replaces it.
    it->second.reader = qvplatform::toUtf8(reader);
    return 0;
}

SECURITY_STATUS NCryptGetProperty(NCRYPT_HANDLE object, LPCWSTR property, BYTE* output,
                                  DWORD outputSize, DWORD* result, DWORD flags)
{
    if (const auto status = injected("NCryptGetProperty")) return *status;
    if (property == nullptr || result == nullptr) return NTE_INVALID_PARAMETER;
    // These live outside the locked block because the pcsc-lite path goes on with them after the
    // mutex is released.
    qvsim::detail::CertificateList certificates;
    std::string pcscReader;
    std::string providerName;
    auto& service = smartCardService();
    {
        std::lock_guard lock(service.mutex);
        const auto it = service.keyStorageHandles.find(object);
        if (it == service.keyStorageHandles.end()) return NTE_INVALID_HANDLE;
        service.propertyCalls.push_back({"NCryptGetProperty", qvplatform::toUtf8(property), {}, flags});
        if (std::u16string(property) != NCRYPT_USER_CERTSTORE_PROPERTY) return NTE_NOT_SUPPORTED;
        // The size query is answered before the silent flag and the reader are checked, so it
        // works on a handle that has no reader yet.
        if (output == nullptr) {
            *result = sizeof(HCERTSTORE);
            return 0;
        }
        if (outputSize < sizeof(HCERTSTORE)) return NTE_BUFFER_TOO_SMALL;
        if ((flags & NCRYPT_SILENT_FLAG) == 0) return NTE_SILENT_CONTEXT;
        if (!it->second.reader) return NTE_BAD_KEYSET;
        // Copied while the mutex is held: once it is released, another thread may free the handle
        // and invalidate the iterator.
        providerName = it->second.provider;
        if (service.backEnd == qvsim::SmartCardBackEnd::PcscLite) {
            pcscReader = *it->second.reader;
        } else {
            const qvsim::detail::ReaderRecord* reader = service.findReader(*it->second.reader);
            if (reader == nullptr) return SCARD_E_UNKNOWN_READER;
            if (!reader->reader.card) return SCARD_E_NO_SMARTCARD;
            // The card belongs to the shared service state, so its certificates are decoded under
            // the mutex.
            if (const SECURITY_STATUS status = decodeAll(reader->reader.card->certificates, providerName, certificates);
                status != 0)
                return status;
        }
    }
    if (!pcscReader.empty()) {
        // pcscd is asked without the service's mutex held.
        std::vector<std::uint8_t> atr;
        if (const SECURITY_STATUS status = qvplatform::pcsclite::cardAtr(pcscReader, atr); status != 0)
            return status;
        // The mutex is taken again for the card database and kept until the type's certificates
        // are decoded.
        std::lock_guard lock(service.mutex);
        const qvsim::SmartCardType* type = service.findTypeByAtr(atr);
        if (type == nullptr) return SCARD_E_UNKNOWN_CARD;
        if (const SECURITY_STATUS status = decodeAll(type->certificates, providerName, certificates); status != 0)
            return status;
    }
    // Both back ends meet here with a complete list; the earlier error returns leave no store
    // behind to close.
    HCERTSTORE store = qvsim::detail::newStore(std::move(certificates));
    std::memcpy(output, &store, sizeof store);
    *result = sizeof store;
    return 0;
}

SECURITY_STATUS NCryptFreeObject(NCRYPT_HANDLE object)
{
    if (const auto status = injected("NCryptFreeObject")) return *status;
    auto& service = smartCardService();
    std::lock_guard lock(service.mutex);
    // erase returns the number of entries removed, so freeing the same handle a second time gives
    // NTE_INVALID_HANDLE.
    return service.keyStorageHandles.erase(object) != 0 ? 0 : NTE_INVALID_HANDLE;
}

}  // extern "C"
