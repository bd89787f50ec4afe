// Test controls of the simulated machine's certificate stores and chain engine
// (platform/wincrypt.h).
//
// Initially (and after qvsim::reset()) the "ROOT" store, whose certificates the chain engine
// trusts, holds the system CA bundle (SYSTEM_CA_BUNDLE, read once per process); the "CA" store
// of untrusted intermediates is empty; chain checks take no time. Every function is thread-safe.
//
// Failures can be injected (qvsim::injectFailure) into CertOpenSystemStoreW,
// CertEnumCertificatesInStore, CryptBinaryToStringA, CryptStringToBinaryA,
// CertCreateCertificateContext, CertGetCertificateChain and CertVerifyCertificateChainPolicy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qvsim {

// Debian's bundle of the CA certificates the system trusts (package ca-certificates).
inline constexpr const char* SYSTEM_CA_BUNDLE = "/etc/ssl/certs/ca-certificates.crt";

// Replaces the "ROOT" store (the machine's trusted anchors) with the certificates of the PEM
// texts, in order; each text holds one or more certificates (no text: an empty store). A text
// without a certificate, or one that does not decode, throws std::invalid_argument and changes
// nothing.
void setRootCertificates(const std::vector<std::string>& pemTexts);
// Back to the system CA bundle.
void useSystemRootCertificates();

// Replaces the "CA" store: intermediate authorities the chain engine may use to build a chain
// but does not trust. Same rules as setRootCertificates.
void setIntermediateCertificates(const std::vector<std::string>& pemTexts);

// Makes every later CertGetCertificateChain take `nanoseconds` of the machine's steady clock
// (QueryPerformanceCounter): the call blocks until that clock has advanced by so much since the
// call began. While a test holds the clock still, the call waits however much real time passes
// and returns within a few milliseconds of the advance that completes the delay; while the clock
// runs, it waits that long in real time. 0 (the default) takes no time. A reset, or a change of
// the delay, ends the waits under way.
void setChainCheckDelay(std::int64_t nanoseconds);

// CertGetCertificateChain calls now blocked in the delay.
std::size_t chainChecksWaiting();

// What the crypto functions handed out and was not yet released.
struct CryptObjects {
    std::size_t stores = 0;    // store handles not yet closed with CertCloseStore
    std::size_t contexts = 0;  // certificate contexts, those of live chains included
    std::size_t chains = 0;    // chain contexts not yet freed with CertFreeCertificateChain
    bool operator==(const CryptObjects&) const = default;
};
CryptObjects liveCryptObjects();

}  // namespace qvsim
