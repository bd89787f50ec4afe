// Certificate functions of the stand-in for the Windows crypto library: the system stores "ROOT"
// and "CA", certificate contexts, base64 conversions, and the chain engine with the SSL policy.
//
// The "ROOT" store holds the certificates the machine trusts (the system CA bundle, or a list a
// test sets); the "CA" store holds intermediate authorities the machine knows without trusting
// them (empty unless a test fills it). The chain engine builds and verifies chains with OpenSSL
// against the "ROOT" store at the simulated machine's system time; see platform/sim/crypt.h.
//
// Every function sets the thread's last error when it fails; certificate and trust errors are
// HRESULTs stored as DWORDs, as on Windows.
#pragma once

#include "platform/windows_types.h"

// ---- Handles and encodings ----------------------------------------------------------------------

using HCERTSTORE = void*;
using HCRYPTPROV_LEGACY = ULONG_PTR;
using HCERTCHAINENGINE = HANDLE;

constexpr DWORD X509_ASN_ENCODING = 0x00000001;
constexpr DWORD PKCS_7_ASN_ENCODING = 0x00010000;

// The chain engines: the current user's (a null handle) and the local machine's. The stand-in
// has one engine; both names reach it.
#define HCCE_CURRENT_USER (static_cast<HCERTCHAINENGINE>(nullptr))
#define HCCE_LOCAL_MACHINE (reinterpret_cast<HCERTCHAINENGINE>(static_cast<ULONG_PTR>(0x1)))

// ---- Result codes -------------------------------------------------------------------------------

constexpr HRESULT CRYPT_E_NOT_FOUND = static_cast<HRESULT>(0x80092004u);
constexpr HRESULT CRYPT_E_REVOKED = static_cast<HRESULT>(0x80092010u);
constexpr HRESULT CRYPT_E_ASN1_BADTAG = static_cast<HRESULT>(0x8009310Bu);
constexpr HRESULT TRUST_E_CERT_SIGNATURE = static_cast<HRESULT>(0x80096004u);
constexpr HRESULT TRUST_E_BASIC_CONSTRAINTS = static_cast<HRESULT>(0x80096019u);
constexpr HRESULT CERT_E_EXPIRED = static_cast<HRESULT>(0x800B0101u);
constexpr HRESULT CERT_E_UNTRUSTEDROOT = static_cast<HRESULT>(0x800B0109u);
constexpr HRESULT CERT_E_CHAINING = static_cast<HRESULT>(0x800B010Au);
constexpr HRESULT TRUST_E_FAIL = static_cast<HRESULT>(0x800B010Bu);
constexpr HRESULT CERT_E_CN_NO_MATCH = static_cast<HRESULT>(0x800B010Fu);
constexpr HRESULT CERT_E_WRONG_USAGE = static_cast<HRESULT>(0x800B0110u);
constexpr HRESULT CERT_E_INVALID_NAME = static_cast<HRESULT>(0x800B0114u);

// ---- Certificate contexts -----------------------------------------------------------------------

// The decoded fields of a certificate. The stand-in does not decode certificates into this
// record: pCertInfo of every context is null.
struct CERT_INFO;
using PCERT_INFO = CERT_INFO*;

struct CERT_CONTEXT {
    DWORD dwCertEncodingType;
    BYTE* pbCertEncoded;  // the DER encoding
    DWORD cbCertEncoded;
    PCERT_INFO pCertInfo;
    HCERTSTORE hCertStore;  // the store the context was enumerated from; null for a created one
};
using PCERT_CONTEXT = CERT_CONTEXT*;
using PCCERT_CONTEXT = const CERT_CONTEXT*;
static_assert(sizeof(CERT_CONTEXT) == 40);

// ---- Base64 conversions -------------------------------------------------------------------------

constexpr DWORD CRYPT_STRING_BASE64HEADER = 0x00000000;  // with "-----BEGIN CERTIFICATE-----"
constexpr DWORD CRYPT_STRING_BASE64 = 0x00000001;
constexpr DWORD CRYPT_STRING_BASE64_ANY = 0x00000006;  // decoding: with or without header lines

// ---- Names --------------------------------------------------------------------------------------

constexpr DWORD CERT_NAME_SIMPLE_DISPLAY_TYPE = 4;
// The user principal name of the subject alternative name (otherName 1.3.6.1.4.1.311.20.2.3).
constexpr DWORD CERT_NAME_UPN_TYPE = 8;
constexpr DWORD CERT_NAME_ISSUER_FLAG = 0x00000001;

// ---- Context properties -------------------------------------------------------------------------

// The key information of a certificate whose key sits in a key container (a smart card's user
// certificates): a CRYPT_KEY_PROV_INFO followed by the texts it points to.
constexpr DWORD CERT_KEY_PROV_INFO_PROP_ID = 2;

struct CRYPT_KEY_PROV_PARAM {
    DWORD dwParam;
    BYTE* pbData;
    DWORD cbData;
    DWORD dwFlags;
};

struct CRYPT_KEY_PROV_INFO {
    LPWSTR pwszContainerName;
    LPWSTR pwszProvName;
    DWORD dwProvType;  // 0: a key storage provider
    DWORD dwFlags;
    DWORD cProvParam;
    CRYPT_KEY_PROV_PARAM* rgProvParam;
    DWORD dwKeySpec;
};
using PCRYPT_KEY_PROV_INFO = CRYPT_KEY_PROV_INFO*;
static_assert(sizeof(CRYPT_KEY_PROV_INFO) == 48);

// ---- Chains -------------------------------------------------------------------------------------

struct CERT_TRUST_STATUS {
    DWORD dwErrorStatus;
    DWORD dwInfoStatus;
};

// dwErrorStatus bits.
constexpr DWORD CERT_TRUST_NO_ERROR = 0x00000000;
constexpr DWORD CERT_TRUST_IS_NOT_TIME_VALID = 0x00000001;
constexpr DWORD CERT_TRUST_IS_REVOKED = 0x00000004;
constexpr DWORD CERT_TRUST_IS_NOT_SIGNATURE_VALID = 0x00000008;
constexpr DWORD CERT_TRUST_IS_NOT_VALID_FOR_USAGE = 0x00000010;
constexpr DWORD CERT_TRUST_IS_UNTRUSTED_ROOT = 0x00000020;
constexpr DWORD CERT_TRUST_INVALID_EXTENSION = 0x00000100;
constexpr DWORD CERT_TRUST_INVALID_BASIC_CONSTRAINTS = 0x00000400;
constexpr DWORD CERT_TRUST_INVALID_NAME_CONSTRAINTS = 0x00000800;
constexpr DWORD CERT_TRUST_IS_PARTIAL_CHAIN = 0x00010000;
// dwInfoStatus bits.
constexpr DWORD CERT_TRUST_IS_SELF_SIGNED = 0x00000008;

struct CERT_CHAIN_ELEMENT {
    DWORD cbSize;
    PCCERT_CONTEXT pCertContext;
    CERT_TRUST_STATUS TrustStatus;
    void* pRevocationInfo;  // always null: the stand-in fetches no revocation data
    void* pIssuanceUsage;
    void* pApplicationUsage;
    LPCWSTR pwszExtendedErrorInfo;
};
using PCERT_CHAIN_ELEMENT = CERT_CHAIN_ELEMENT*;
static_assert(sizeof(CERT_CHAIN_ELEMENT) == 56);

struct CERT_SIMPLE_CHAIN {
    DWORD cbSize;
    CERT_TRUST_STATUS TrustStatus;
    DWORD cElement;
    PCERT_CHAIN_ELEMENT* rgpElement;  // the end certificate first
    void* pTrustListInfo;
    BOOL fHasRevocationFreshnessTime;
    DWORD dwRevocationFreshnessTime;
};
using PCERT_SIMPLE_CHAIN = CERT_SIMPLE_CHAIN*;
static_assert(sizeof(CERT_SIMPLE_CHAIN) == 40);

struct CERT_CHAIN_CONTEXT;
using PCCERT_CHAIN_CONTEXT = const CERT_CHAIN_CONTEXT*;

struct CERT_CHAIN_CONTEXT {
    DWORD cbSize;
    CERT_TRUST_STATUS TrustStatus;  // the union of the simple chains' statuses
    DWORD cChain;
    PCERT_SIMPLE_CHAIN* rgpChain;
    DWORD cLowerQualityChainContext;
    PCCERT_CHAIN_CONTEXT* rgpLowerQualityChainContext;
    BOOL fHasRevocationFreshnessTime;
    DWORD dwRevocationFreshnessTime;
    DWORD dwCreateFlags;
    GUID ChainId;
};
static_assert(sizeof(CERT_CHAIN_CONTEXT) == 72);

struct CERT_ENHKEY_USAGE {
    DWORD cUsageIdentifier;
    LPSTR* rgpszUsageIdentifier;
};
using PCERT_ENHKEY_USAGE = CERT_ENHKEY_USAGE*;

constexpr DWORD USAGE_MATCH_TYPE_AND = 0x00000000;
constexpr DWORD USAGE_MATCH_TYPE_OR = 0x00000001;

struct CERT_USAGE_MATCH {
    DWORD dwType;
    CERT_ENHKEY_USAGE Usage;
};

struct CERT_CHAIN_PARA {
    DWORD cbSize;
    CERT_USAGE_MATCH RequestedUsage;
};
using PCERT_CHAIN_PARA = CERT_CHAIN_PARA*;
static_assert(sizeof(CERT_CHAIN_PARA) == 32);

// The enhanced key usage of TLS servers, the one usage the chain engine checks.
#define szOID_PKIX_KP_SERVER_AUTH "1.3.6.1.5.5.7.3.1"

// Revocation flags of CertGetCertificateChain. The stand-in fetches no revocation data: no
// certificate counts as revoked.
constexpr DWORD CERT_CHAIN_REVOCATION_CHECK_END_CERT = 0x10000000;
constexpr DWORD CERT_CHAIN_REVOCATION_CHECK_CHAIN = 0x20000000;
constexpr DWORD CERT_CHAIN_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT = 0x40000000;

// ---- Chain policies -----------------------------------------------------------------------------

#define CERT_CHAIN_POLICY_BASE (reinterpret_cast<LPCSTR>(static_cast<ULONG_PTR>(1)))
#define CERT_CHAIN_POLICY_SSL (reinterpret_cast<LPCSTR>(static_cast<ULONG_PTR>(4)))

struct CERT_CHAIN_POLICY_PARA {
    DWORD cbSize;
    DWORD dwFlags;
    void* pvExtraPolicyPara;
};
using PCERT_CHAIN_POLICY_PARA = CERT_CHAIN_POLICY_PARA*;
static_assert(sizeof(CERT_CHAIN_POLICY_PARA) == 16);

struct CERT_CHAIN_POLICY_STATUS {
    DWORD cbSize;
    DWORD dwError;         // 0 when the chain satisfies the policy
    LONG lChainIndex;      // where the error was found; -1 for none
    LONG lElementIndex;
    void* pvExtraPolicyStatus;
};
using PCERT_CHAIN_POLICY_STATUS = CERT_CHAIN_POLICY_STATUS*;
static_assert(sizeof(CERT_CHAIN_POLICY_STATUS) == 24);

constexpr DWORD AUTHTYPE_CLIENT = 1;
constexpr DWORD AUTHTYPE_SERVER = 2;

struct SSL_EXTRA_CERT_CHAIN_POLICY_PARA {
    union {
        DWORD cbStruct;
        DWORD cbSize;
    };
    DWORD dwAuthType;
    DWORD fdwChecks;        // checks to skip; the stand-in skips none and refuses any
    WCHAR* pwszServerName;  // a DNS name or an IPv4/IPv6 address; null checks no name
};
static_assert(sizeof(SSL_EXTRA_CERT_CHAIN_POLICY_PARA) == 24);

extern "C" {

// Opens the system store "ROOT" or "CA" (case-insensitive); any other name fails with
// ERROR_FILE_NOT_FOUND. The provider handle must be 0. The store holds a snapshot of the
// certificates at the time of opening. Close it with CertCloseStore.
HCERTSTORE CertOpenSystemStoreW(HCRYPTPROV_LEGACY provider, LPCWSTR storeName);

// Closes the store handle. Contexts enumerated from it stay valid until freed. Always TRUE for a
// store the stand-in opened (or null); an unknown handle fails with E_INVALIDARG.
BOOL CertCloseStore(HCERTSTORE store, DWORD flags);

// The certificate after `previous` (the first when null), or null with CRYPT_E_NOT_FOUND at the
// end. `previous` is freed by the call, whatever its outcome.
PCCERT_CONTEXT CertEnumCertificatesInStore(HCERTSTORE store, PCCERT_CONTEXT previous);

// A context over a copy of the DER certificate. Encoding must include X509_ASN_ENCODING; bytes
// that are no certificate fail with CRYPT_E_ASN1_BADTAG.
PCCERT_CONTEXT CertCreateCertificateContext(DWORD encoding, const BYTE* encoded, DWORD size);

// Frees a context; TRUE for null. An unknown (or already freed) context fails with E_INVALIDARG.
BOOL CertFreeCertificateContext(PCCERT_CONTEXT context);

// Base64 of `binary` (CRYPT_STRING_BASE64HEADER or CRYPT_STRING_BASE64), lines of 64 characters
// ending in CR LF. With a null `text`, `*length` gets the size needed, terminating NUL included;
// otherwise `*length` is the buffer's size and gets the characters written without the NUL. A
// buffer too small fails with ERROR_MORE_DATA.
BOOL CryptBinaryToStringA(const BYTE* binary, DWORD size, DWORD flags, LPSTR text, DWORD* length);

// Decodes base64 (CRYPT_STRING_BASE64HEADER, CRYPT_STRING_BASE64 or CRYPT_STRING_BASE64_ANY);
// blanks, tabs, CR and LF are skipped. `length` 0 means a NUL-terminated text. With a null
// `binary`, `*size` gets the size needed; otherwise `*size` is the buffer's size and gets the
// bytes written; a buffer too small fails with ERROR_MORE_DATA. Text that is no such encoding
// fails with ERROR_INVALID_DATA. `skipped` (optional) gets the characters before the header,
// `usedFlags` (optional) the format found.
BOOL CryptStringToBinaryA(LPCSTR text, DWORD length, DWORD flags, BYTE* binary, DWORD* size,
                          DWORD* skipped, DWORD* usedFlags);

// CERT_NAME_SIMPLE_DISPLAY_TYPE: the subject's (with CERT_NAME_ISSUER_FLAG the issuer's) common
// name, else its first organisational unit, else its organisation, else its first attribute,
// in UTF-8. CERT_NAME_UPN_TYPE: the UPN of the subject alternative name in UTF-8, "" without one.
// Returns the characters including the NUL; with a null buffer or a size of 0 the size needed,
// else what fits in the buffer (cut, always terminated). Other types give "" (1).
DWORD CertGetNameStringA(PCCERT_CONTEXT context, DWORD type, DWORD flags, void* typePara,
                         LPSTR name, DWORD size);

// Reads a property of the context; only CERT_KEY_PROV_INFO_PROP_ID is known. With a null `data`
// `*size` gets the size needed; otherwise `*size` is the buffer's size and gets the bytes
// written; a buffer too small fails with ERROR_MORE_DATA. A certificate without the property
// fails with CRYPT_E_NOT_FOUND and leaves `*size` alone.
BOOL CertGetCertificateContextProperty(PCCERT_CONTEXT context, DWORD propertyId, void* data,
                                       DWORD* size);

// Builds the chain of `context` up to a certificate of the "ROOT" store, with the "CA" store's
// certificates (and those of `additionalStore`, if any) as intermediates, and records what is
// wrong with it in the trust statuses; an untrusted chain still succeeds. `time` null means the
// machine's system time. The requested usage may name szOID_PKIX_KP_SERVER_AUTH or nothing;
// other usages fail with ERROR_NOT_SUPPORTED. Free the chain with CertFreeCertificateChain.
BOOL CertGetCertificateChain(HCERTCHAINENGINE engine, PCCERT_CONTEXT context, const FILETIME* time,
                             HCERTSTORE additionalStore, PCERT_CHAIN_PARA chainPara, DWORD flags,
                             LPVOID reserved, PCCERT_CHAIN_CONTEXT* chain);

void CertFreeCertificateChain(PCCERT_CHAIN_CONTEXT chain);

// CERT_CHAIN_POLICY_BASE or CERT_CHAIN_POLICY_SSL. TRUE when the chain could be judged; the
// verdict is `status->dwError` (0: acceptable). For SSL the extra parameters name the server:
// its DNS name must match the certificate's names (wildcards allowed), an address its IP
// addresses. Policy flags, skipped checks (fdwChecks) and AUTHTYPE_CLIENT are not supported:
// the call fails with ERROR_NOT_SUPPORTED.
BOOL CertVerifyCertificateChainPolicy(LPCSTR policy, PCCERT_CHAIN_CONTEXT chain,
                                      PCERT_CHAIN_POLICY_PARA para,
                                      PCERT_CHAIN_POLICY_STATUS status);
}
