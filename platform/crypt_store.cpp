// The system stores "ROOT" and "CA", certificate contexts and their display names
// (platform/wincrypt.h) over the simulated machine's certificate stores (platform/sim/crypt.cpp).
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/kernel32.h"
#include "platform/sim/crypt_state.h"
#include "platform/sim/machine_state.h"
#include "platform/text.h"
#include "platform/wincrypt.h"

namespace {

using qvsim::detail::CertificateList;
using qvsim::detail::ContextFacts;

// Changes ASCII letters only and ignores the locale, so the bytes of multi-byte UTF-8 characters
// pass through untouched.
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
        // Starting from -1 includes the first entry in the search. A negative result means that
        // the attribute is absent, and the next kind is tried.
        index = X509_NAME_get_index_by_NID(name, nid, -1);
        if (index >= 0) break;
    }
    // Entry 0 is sure to exist, because a name without entries has already returned above.
    if (index < 0) index = 0;
    const ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index));
    unsigned char* utf8 = nullptr;
    // Converts whatever string type the attribute uses into a newly allocated UTF-8 buffer, which
    // has to be freed here. On failure there is no buffer to release, so the early return leaks
    // nothing.
    const int length = ASN1_STRING_to_UTF8(&utf8, value);
    if (length < 0) return {};
    std::string text(reinterpret_cast<const char*>(utf8), static_cast<std::size_t>(length));
    OPENSSL_free(utf8);
    // The name ends at a NUL inside the value, as a C string would.
    return text.substr(0, text.find('\0'));
}

// The user principal name among the subject alternative names: the UTF-8 of the first otherName
// of type 1.3.6.1.4.1.311.20.2.3; empty when there is none.
std::string userPrincipalName(const X509* x509)
{
    // The decoded list belongs to this function and is freed at the end. Null covers both a
    // missing extension and one that cannot be decoded.
    auto* names = static_cast<GENERAL_NAMES*>(
        X509_get_ext_d2i(x509, NID_subject_alt_name, nullptr, nullptr));
    if (names == nullptr) return {};
    // The argument 1 accepts only the dotted number form, so OpenSSL does not look the text up as
    // an object name.
    ASN1_OBJECT* upnType = OBJ_txt2obj("1.3.6.1.4.1.311.20.2.3", 1);
    std::string upn;
    // The search ends at the first text that is not empty, so a matching entry with an empty value
    // does not hide a later one.
    for (int i = 0; i < sk_GENERAL_NAME_num(names) && upn.empty(); ++i) {
        const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
        if (name->type != GEN_OTHERNAME || OBJ_cmp(name->d.otherName->type_id, upnType) != 0)
            continue;
        const ASN1_TYPE* value = name->d.otherName->value;
        // The value is a tagged union, and its utf8string member may be read only when the tag
        // says so.
        if (value == nullptr || value->type != V_ASN1_UTF8STRING) continue;
        const ASN1_STRING* text = value->value.utf8string;
        upn.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(text)),
                   static_cast<std::size_t>(ASN1_STRING_length(text)));
        // Cut at the first NUL, as in displayName, so the length agrees with what a reader of C
        // strings sees.
        upn = upn.substr(0, upn.find('\0'));
    }
    ASN1_OBJECT_free(upnType);
    GENERAL_NAMES_free(names);
    return upn;
}

// The bytes of a CRYPT_KEY_PROV_INFO for the container and provider, the texts after the record.
std::vector<BYTE> keyProviderInfo(const std::u16string& container, const std::u16string& provider)
{
    // Each text is stored with its terminator. A container named "key" takes four characters, so
    // the provider text begins four WCHARs after the end of the record.
    const std::size_t containerOffset = sizeof(CRYPT_KEY_PROV_INFO);
    const std::size_t providerOffset = containerOffset + (container.size() + 1) * sizeof(WCHAR);
    // The zero fill leaves the record's fields null or 0 until CertGetCertificateContextProperty
    // sets the ones it needs.
    std::vector<BYTE> bytes(providerOffset + (provider.size() + 1) * sizeof(WCHAR), 0);
    std::memcpy(bytes.data() + containerOffset, container.c_str(), (container.size() + 1) * sizeof(WCHAR));
    std::memcpy(bytes.data() + providerOffset, provider.c_str(), (provider.size() + 1) * sizeof(WCHAR));
    return bytes;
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
    // Folding the case first lets "Root" and "root" open the same store as "ROOT".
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
    // Closing a null store counts as success, whereas a handle that closeStore does not accept
    // fails with E_INVALIDARG.
    if (store == nullptr) return TRUE;
    if (!qvsim::detail::closeStore(store)) {
        SetLastError(static_cast<DWORD>(E_INVALIDARG));
        return FALSE;
    }
    return TRUE;
}

// Each call consumes the context of the previous one and returns the next, starting with null. The
// caller must not free a context it passes back in, but has to free the last one itself when it
// leaves the loop early.
PCCERT_CONTEXT CertEnumCertificatesInStore(HCERTSTORE store, PCCERT_CONTEXT previous)
{
    std::size_t next = 0;
    if (previous != nullptr) {
        ContextFacts facts;
        // The store and index are read before the context is released, because the lookup needs a
        // context that still exists.
        const bool known = qvsim::detail::findContext(previous, facts);
        // The order matters: an unknown context is not freed, while a known one from another store
        // is freed even though the call then fails.
        if (!known || !qvsim::detail::freeContext(previous) || facts.store != store) {
            SetLastError(static_cast<DWORD>(E_INVALIDARG));
            return nullptr;
        }
        next = facts.index + 1;
    }
    // Placed after the release, so that a failure forced by a test still consumes the previous
    // context as a normal call does.
    if (qvsim::detail::failedByTest("CertEnumCertificatesInStore")) return nullptr;
    CertificateList certificates;
    if (!qvsim::detail::findStore(store, certificates)) {
        SetLastError(static_cast<DWORD>(E_INVALIDARG));
        return nullptr;
    }
    // With two certificates, passing back the one at index 1 makes next 2, and the enumeration
    // ends with CRYPT_E_NOT_FOUND. An empty store ends this way on the first call.
    if (next >= certificates.size()) {
        SetLastError(static_cast<DWORD>(CRYPT_E_NOT_FOUND));
        return nullptr;
    }
    return qvsim::detail::newContext(certificates[next], store, next);
}

PCCERT_CONTEXT CertCreateCertificateContext(DWORD encoding, const BYTE* encoded, DWORD size)
{
    if (qvsim::detail::failedByTest("CertCreateCertificateContext")) return nullptr;
    // Other encoding bits may be set as well, as long as the X.509 one is among them.
    if ((encoding & X509_ASN_ENCODING) == 0 || encoded == nullptr) {
        SetLastError(static_cast<DWORD>(E_INVALIDARG));
        return nullptr;
    }
    const auto certificate = qvsim::detail::decodeCertificate(encoded, size);
    if (certificate == nullptr) {
        SetLastError(static_cast<DWORD>(CRYPT_E_ASN1_BADTAG));
        return nullptr;
    }
    // The context belongs to no store, so CertEnumCertificatesInStore refuses it as a previous
    // element of a real one.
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

// Has no separate error result: an unknown context, an unsupported type and a missing name all
// give an empty text and thus a count of 1, the terminator alone.
DWORD CertGetNameStringA(PCCERT_CONTEXT context, DWORD type, DWORD flags, void* /*typePara*/,
                         LPSTR name, DWORD size)
{
    std::string text;
    ContextFacts facts;
    if (type == CERT_NAME_SIMPLE_DISPLAY_TYPE && qvsim::detail::findContext(context, facts)) {
        const X509* x509 = facts.certificate->x509;
        text = displayName((flags & CERT_NAME_ISSUER_FLAG) != 0 ? X509_get_issuer_name(x509)
                                                                 : X509_get_subject_name(x509));
    } else if (type == CERT_NAME_UPN_TYPE && qvsim::detail::findContext(context, facts)) {
        text = userPrincipalName(facts.certificate->x509);
    }
    const DWORD needed = static_cast<DWORD>(text.size()) + 1;
    if (name == nullptr || size == 0) return needed;
    // One place is kept for the terminator. With a text of 7 bytes and a size of 5, 4 bytes are
    // copied, the NUL goes to index 4 and the result is 5. A size of 0 has already returned, so
    // the subtraction cannot wrap.
    const DWORD copied = std::min<DWORD>(static_cast<DWORD>(text.size()), size - 1);
    std::memcpy(name, text.data(), copied);
    name[copied] = '\0';
    return copied + 1;
}

}  // extern "C"

// Meant to be called twice: with null data it reports the size needed, and with a buffer of at
// least that size it fills in the record and its texts.
extern "C" BOOL CertGetCertificateContextProperty(PCCERT_CONTEXT context, DWORD propertyId,
                                                  void* data, DWORD* size)
{
    if (qvsim::detail::failedByTest("CertGetCertificateContextProperty")) return FALSE;
    ContextFacts facts;
    if (size == nullptr || !qvsim::detail::findContext(context, facts))
        return qvsim::detail::fail(static_cast<DWORD>(E_INVALIDARG));
    if (propertyId != CERT_KEY_PROV_INFO_PROP_ID || !facts.certificate->keyContainer)
        return qvsim::detail::fail(static_cast<DWORD>(CRYPT_E_NOT_FOUND));
    std::vector<BYTE> bytes =
        keyProviderInfo(*facts.certificate->keyContainer, facts.certificate->keyProvider);
    const auto needed = static_cast<DWORD>(bytes.size());
    if (data == nullptr) {
        *size = needed;
        return TRUE;
    }
    // The size needed is handed back along with the error, so the caller can enlarge the buffer
    // and try again.
    if (*size < needed) {
        *size = needed;
        return qvsim::detail::fail(ERROR_MORE_DATA);
    }
    // The record's pointers lead to the texts in the caller's own buffer.
    auto* info = reinterpret_cast<CRYPT_KEY_PROV_INFO*>(bytes.data());
    auto* base = static_cast<BYTE*>(data);
    // Repeats the offset calculation of keyProviderInfo, so a change to the layout there must be
    // made here too, or the provider pointer misses its text.
    const std::size_t containerBytes = (facts.certificate->keyContainer->size() + 1) * sizeof(WCHAR);
    // The addresses are absolute. A copy of the record made elsewhere still points into this
    // buffer, which therefore has to outlive it.
    info->pwszContainerName = reinterpret_cast<LPWSTR>(base + sizeof(CRYPT_KEY_PROV_INFO));
    info->pwszProvName = reinterpret_cast<LPWSTR>(base + sizeof(CRYPT_KEY_PROV_INFO) + containerBytes);
    info->dwKeySpec = 1;  // AT_KEYEXCHANGE
    std::memcpy(data, bytes.data(), bytes.size());
    *size = needed;
    return TRUE;
}

namespace qvsim::detail {

// Reads the name straight from DER bytes, without a certificate context. Bytes that cannot be
// decoded give an empty text, just like a certificate without such a name.
std::string userPrincipalNameOf(const std::vector<BYTE>& der)
{
    const CertificatePtr certificate = decodeCertificate(der.data(), der.size());
    return certificate ? userPrincipalName(certificate->x509) : std::string();
}

}  // namespace qvsim::detail
