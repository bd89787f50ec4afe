// The user certificates of a card, read through the card's key storage provider: the store of
// the card in the record's reader, each certificate's key container and UPN.
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "devices/smartcard/smart_card_manager.h"
#include "devices/smartcard/winscard_handles.h"
#include "platform/kernel32.h"
#include "runtime/exception.h"
#include "runtime/log.h"
#include "runtime/system_error.h"
#include "runtime/text_conversion.h"
#include "runtime/tile_lock_check.h"

namespace nc::smartcard {
namespace {

using detail::CertificateStore;
using detail::KeyStorageProvider;

constexpr std::int32_t NOT_ENOUGH_MEMORY = 8;

void raiseOnFailure(SECURITY_STATUS status, const char* operation)
{
    if (status != 0) throw SmartCardException(operation, SecurityStatusError(status));
}

// A buffer of `size` bytes; a failed allocation ends the whole reading.
std::vector<BYTE> allocate(std::size_t size)
{
    try {
        return std::vector<BYTE>(size);
    } catch (const std::bad_alloc&) {
        throw nc::Exception(NOT_ENOUGH_MEMORY, "NOT ENOUGH MEMORY", "No enough memory to allocate");
    }
}

// The certificate context of the enumeration, freed when the enumeration is left early.
class EnumeratedCertificate {
public:
    explicit EnumeratedCertificate(HCERTSTORE store) : store_(store) {}
    ~EnumeratedCertificate()
    {
        if (context_ != nullptr) CertFreeCertificateContext(context_);
    }
    EnumeratedCertificate(const EnumeratedCertificate&) = delete;
    EnumeratedCertificate& operator=(const EnumeratedCertificate&) = delete;

    // Moves on to the next certificate (the previous one is freed by the enumeration); false at
    // the end.
    bool next()
    {
        context_ = CertEnumCertificatesInStore(store_, context_);
        return context_ != nullptr;
    }
    PCCERT_CONTEXT get() const noexcept { return context_; }

private:
    HCERTSTORE store_;
    PCCERT_CONTEXT context_ = nullptr;
};

// The text form of the thread's last error, after a blank that parts it from the line's words.
std::string lastErrorText()
{
    return std::string(" ").append(
        nc::err::SystemError(static_cast<std::int32_t>(GetLastError())).toString());
}

// Only the ASCII capitals change; every other byte, of a multi-byte character too, stays.
std::string lowerAscii(std::string text)
{
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// The container of the certificate's key, or nothing (logged) when it cannot be read.
std::optional<std::u16string> keyContainer(PCCERT_CONTEXT certificate)
{
    DWORD size = 0;
    if (!CertGetCertificateContextProperty(certificate, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size))
        nc::logging::error("The property length was not retrieved.");
    std::vector<BYTE> info = allocate(size);
    // A size of 0 passes no buffer: the read fails as the size query did.
    if (!CertGetCertificateContextProperty(certificate, CERT_KEY_PROV_INFO_PROP_ID,
                                           info.empty() ? nullptr : info.data(), &size) ||
        info.size() < sizeof(CRYPT_KEY_PROV_INFO)) {
        nc::logging::error("Unable to obtain context property", lastErrorText());
        return std::nullopt;
    }
    const auto* keyInfo = reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(info.data());
    return keyInfo->pwszContainerName != nullptr ? std::u16string(keyInfo->pwszContainerName)
                                                 : std::u16string();
}

// The certificate's UPN, or nothing (logged) when it has none.
std::optional<std::string> userPrincipalName(PCCERT_CONTEXT certificate)
{
    const DWORD size = CertGetNameStringA(certificate, CERT_NAME_UPN_TYPE, 0, nullptr, nullptr, 0);
    if (size == 0) {
        nc::logging::error("Unable to obtain certificate information", lastErrorText());
        return std::nullopt;
    }
    std::vector<BYTE> name = allocate(size);
    CertGetNameStringA(certificate, CERT_NAME_UPN_TYPE, 0, nullptr,
                       reinterpret_cast<char*>(name.data()), size);
    std::string upn(reinterpret_cast<const char*>(name.data()));
    if (upn.empty()) {
        nc::logging::error("Unable to obtain user from certificate information, smart card not usable");
        return std::nullopt;
    }
    return lowerAscii(std::move(upn));
}

}  // namespace

std::vector<CertificateInfo> SmartCardManager::get_certsinfo_from_smartcard(const SmartCardInfo& card)
{
    // Every certificate comes through the card's key storage, which reads the card.
    nc::checkNoTileLockHeld("smart-card read");
    nc::logging::debug("Checking smartcard: ", nc::wideToUtf8(card.readerName));
    KeyStorageProvider provider;
    raiseOnFailure(NCryptOpenStorageProvider(provider.out(), card.providerName.c_str(), 0),
                   "NCryptOpenStorageProvider, unable to open smart card storage");
    // The reader name with its terminating NUL.
    std::u16string reader = card.readerName;
    raiseOnFailure(NCryptSetProperty(provider.get(), NCRYPT_READER_PROPERTY,
                                     reinterpret_cast<BYTE*>(reader.data()),
                                     static_cast<DWORD>((reader.size() + 1) * sizeof(WCHAR)), 0),
                   "NCryptSetProperty, unable to read smart card properties ");
    CertificateStore store;
    DWORD received = 0;
    raiseOnFailure(NCryptGetProperty(provider.get(), NCRYPT_USER_CERTSTORE_PROPERTY,
                                     reinterpret_cast<BYTE*>(store.out()), sizeof(HCERTSTORE),
                                     &received, NCRYPT_SILENT_FLAG),
                   "NCryptGetProperty, unable to read smart card properties ");

    std::vector<CertificateInfo> certificates;
    EnumeratedCertificate certificate(store.get());
    while (certificate.next()) {
        nc::logging::debug("Analyzing certificate found");
        const std::optional<std::u16string> container = keyContainer(certificate.get());
        if (!container) continue;
        std::optional<std::string> upn = userPrincipalName(certificate.get());
        if (!upn) continue;
        nc::logging::debug("Found certificate for user: ", *upn);
        certificates.push_back({std::move(*upn), nc::wideToUtf8(*container)});
    }
    return certificates;
}

}  // namespace nc::smartcard
