// Internal state of the simulated machine's certificate stores and chain engine, shared by the
// crypto stand-in's source files (platform/crypt_*.cpp, platform/sim/crypt.cpp).
#pragma once

#include <openssl/types.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/wincrypt.h"

namespace qvsim::detail {

// One certificate: its DER encoding and the decoded form, never changed once made.
struct Certificate {
    std::vector<BYTE> der;
    X509* x509 = nullptr;
    // The key information of a smart card's user certificate (CERT_KEY_PROV_INFO_PROP_ID): the
    // key container, none for a certificate without key information, and the provider.
    std::optional<std::u16string> keyContainer;
    std::u16string keyProvider;

    Certificate() = default;
    Certificate(const Certificate&) = delete;
    Certificate& operator=(const Certificate&) = delete;
    ~Certificate();
};
using CertificatePtr = std::shared_ptr<const Certificate>;
using CertificateList = std::vector<CertificatePtr>;

// The certificate of the DER bytes, or null when they are none. Bytes after the certificate
// are ignored.
CertificatePtr decodeCertificate(const BYTE* der, std::size_t size);
// The same with the key information of a smart card's certificate.
CertificatePtr decodeCertificate(const BYTE* der, std::size_t size,
                                 const std::optional<std::u16string>& keyContainer,
                                 const std::u16string& keyProvider);

// The user principal name the DER certificate carries among its alternative names; empty when it
// carries none or the bytes are no certificate.
std::string userPrincipalNameOf(const std::vector<BYTE>& der);

// The certificates of PEM texts, in order; throws std::invalid_argument for a text without a
// certificate or with one that does not decode.
CertificateList certificatesFromPem(const std::vector<std::string>& pemTexts);

// The "ROOT" store's certificates (throws std::runtime_error when the system CA bundle cannot be
// read) and the "CA" store's.
CertificateList rootCertificates();
CertificateList intermediateCertificates();

// ---- Objects handed out -------------------------------------------------------------------------
// Handles are checked against these records, so that an unknown or freed one is refused instead
// of read.

// A new context over `certificate`; `store` and `index` tell where it was enumerated from (null
// and 0 for a created one); `chain` marks a context that belongs to a chain element.
PCCERT_CONTEXT newContext(const CertificatePtr& certificate, HCERTSTORE store, std::size_t index,
                          bool ofChain = false);

struct ContextFacts {
    CertificatePtr certificate;
    HCERTSTORE store = nullptr;
    std::size_t index = 0;
};
// What a live context holds; false for an unknown one.
bool findContext(PCCERT_CONTEXT context, ContextFacts& facts);
// Frees a context the caller owns; false for an unknown one or one of a chain.
bool freeContext(PCCERT_CONTEXT context);

HCERTSTORE newStore(CertificateList certificates);
// The store's certificates; false for an unknown or closed store.
bool findStore(HCERTSTORE store, CertificateList& certificates);
bool closeStore(HCERTSTORE store);

// One element of a chain as the engine judged it, end certificate first.
struct ChainElementFacts {
    CertificatePtr certificate;
    DWORD errorStatus = CERT_TRUST_NO_ERROR;
    DWORD infoStatus = 0;
};
PCCERT_CHAIN_CONTEXT newChain(const std::vector<ChainElementFacts>& elements);
// The elements of a live chain; false for an unknown one.
bool findChain(PCCERT_CHAIN_CONTEXT chain, std::vector<ChainElementFacts>& elements);
bool freeChain(PCCERT_CHAIN_CONTEXT chain);

// Blocks for the chain-check delay that tests set (platform/sim/crypt.h).
void waitForChainCheckDelay();

}  // namespace qvsim::detail
