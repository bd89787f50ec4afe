// The system stores "ROOT" and "CA", certificate contexts and their display names
// (platform/wincrypt.h) over the simulated machine's certificate stores (platform/sim/crypt.cpp).
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>

#include "platform/kernel32.h"
#include "platform/sim/crypt_state.h"
#include "platform/sim/machine_state.h"
#include "platform/text.h"
#include "platform/wincrypt.h"

namespace {

using qvsim::detail::CertificateList;
using qvsim::detail::ContextFacts;

std::string upperCase(std::string text)
{
    for (char& c : text)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return text;
}

// The simple display name of a distinguished name: its common name, else its first
// organisational unit, else its organisation, else its first attribute.
std::string displayName(const X509_NAME* name)
{
    if (name == nullptr || X509_NAME_entry_count(name) == 0) return {};
    int index = -1;
    for (const int nid : {NID_commonName, NID_organizationalUnitName, NID_organizationName}) {
        index = X509_NAME_get_index_by_NID(name, nid, -1);
        if (index >= 0) break;
    }
    if (index < 0) index = 0;
    const ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index));
    unsigned char* utf8 = nullptr;
    const int length = ASN1_STRING_to_UTF8(&utf8, value);
    if (length < 0) return {};
    std::string text(reinterpret_cast<const char*>(utf8), static_cast<std::size_t>(length));
    OPENSSL_free(utf8);
    // The name ends at a NUL inside the value, as a C string would.
    return text.substr(0, text.find('\0'));
}

}  // namespace

extern "C" {

HCERTSTORE CertOpenSystemStoreW(HCRYPTPROV_LEGACY provider, LPCWSTR storeName)
{
    if (qvsim::detail::failedByTest("CertOpenSystemStoreW")) return nullptr;
    if (provider != 0 || storeName == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    const std::string name = upperCase(qvplatform::toUtf8(storeName));
    CertificateList certificates;
    if (name == "ROOT") {
        try {
            certificates = qvsim::detail::rootCertificates();
        } catch (const std::exception&) {
            SetLastError(ERROR_FILE_NOT_FOUND);
            return nullptr;
        }
    } else if (name == "CA") {
        certificates = qvsim::detail::intermediateCertificates();
    } else {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return nullptr;
    }
    return qvsim::detail::newStore(std::move(certificates));
}

BOOL CertCloseStore(HCERTSTORE store, DWORD /*flags*/)
{
    if (store == nullptr) return TRUE;
    if (!qvsim::detail::closeStore(store)) {
        SetLastError(static_cast<DWORD>(E_INVALIDARG));
        return FALSE;
    }
    return TRUE;
}

PCCERT_CONTEXT CertEnumCertificatesInStore(HCERTSTORE store, PCCERT_CONTEXT previous)
{
    std::size_t next = 0;
    if (previous != nullptr) {
        ContextFacts facts;
        const bool known = qvsim::detail::findContext(previous, facts);
        if (!known || !qvsim::detail::freeContext(previous) || facts.store != store) {
            SetLastError(static_cast<DWORD>(E_INVALIDARG));
            return nullptr;
        }
        next = facts.index + 1;
    }
    if (qvsim::detail::failedByTest("CertEnumCertificatesInStore")) return nullptr;
    CertificateList certificates;
    if (!qvsim::detail::findStore(store, certificates)) {
        SetLastError(static_cast<DWORD>(E_INVALIDARG));
        return nullptr;
    }
    if (next >= certificates.size()) {
        SetLastError(static_cast<DWORD>(CRYPT_E_NOT_FOUND));
        return nullptr;
    }
    return qvsim::detail::newContext(certificates[next], store, next);
}

PCCERT_CONTEXT CertCreateCertificateContext(DWORD encoding, const BYTE* encoded, DWORD size)
{
    if (qvsim::detail::failedByTest("CertCreateCertificateContext")) return nullptr;
    if ((encoding & X509_ASN_ENCODING) == 0 || encoded == nullptr) {
        SetLastError(static_cast<DWORD>(E_INVALIDARG));
        return nullptr;
    }
    const auto certificate = qvsim::detail::decodeCertificate(encoded, size);
    if (certificate == nullptr) {
        SetLastError(static_cast<DWORD>(CRYPT_E_ASN1_BADTAG));
        return nullptr;
    }
    return qvsim::detail::newContext(certificate, nullptr, 0);
}

BOOL CertFreeCertificateContext(PCCERT_CONTEXT context)
{
    if (context == nullptr) return TRUE;
    if (!qvsim::detail::freeContext(context)) {
        SetLastError(static_cast<DWORD>(E_INVALIDARG));
        return FALSE;
    }
    return TRUE;
}

DWORD CertGetNameStringA(PCCERT_CONTEXT context, DWORD type, DWORD flags, void* /*typePara*/,
                         LPSTR name, DWORD size)
{
    std::string text;
    ContextFacts facts;
    if (type == CERT_NAME_SIMPLE_DISPLAY_TYPE && qvsim::detail::findContext(context, facts)) {
        const X509* x509 = facts.certificate->x509;
        text = displayName((flags & CERT_NAME_ISSUER_FLAG) != 0 ? X509_get_issuer_name(x509)
                                                                 : X509_get_subject_name(x509));
    }
    const DWORD needed = static_cast<DWORD>(text.size()) + 1;
    if (name == nullptr || size == 0) return needed;
    const DWORD copied = std::min<DWORD>(static_cast<DWORD>(text.size()), size - 1);
    std::memcpy(name, text.data(), copied);
    name[copied] = '\0';
    return copied + 1;
}

}  // extern "C"
