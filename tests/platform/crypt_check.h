// The Windows certificate check as the TLS code runs it: PEM text to DER, a certificate context,
// a chain for server authentication with revocation checks, and the SSL policy for the server
// name. Shared by the crypto tests.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/kernel32.h"
#include "platform/wincrypt.h"

namespace qvtest {

// What the check gave: the policy's verdict, or the function that failed and its error.
struct CheckOutcome {
    // Holds a verdict only while failedFunction is empty; a failed call leaves it at 0 too, which
    // is why accepted() tests both.
    DWORD policyError = 0;  // 0: accepted
    std::string failedFunction;
    DWORD lastError = 0;
    // -1 when the policy blames no single element, and also when no verdict was reached; 0 is the
    // end certificate.
    LONG elementIndex = -1;

    bool accepted() const { return failedFunction.empty() && policyError == 0; }
};

inline CheckOutcome checkCertificate(const std::string& pem, const std::u16string& server,
                                     const FILETIME* time = nullptr,
                                     LPCSTR policy = CERT_CHAIN_POLICY_SSL)
{
    CheckOutcome outcome;
    // Reads the error at once, before a release call can replace it. It fills outcome and also
    // returns a copy, so early exits can return it directly, while later ones ignore the copy and
    // free their handles first.
    const auto failed = [&](const char* function) {
        outcome.failedFunction = function;
        outcome.lastError = GetLastError();
        return outcome;
    };
    DWORD size = 0;
    // Asks for the size with a null buffer; the length 0 means that the text runs up to its NUL.
    if (!CryptStringToBinaryA(pem.c_str(), 0, CRYPT_STRING_BASE64_ANY, nullptr, &size, nullptr,
                              nullptr))
        return failed("CryptStringToBinaryA");
    std::vector<BYTE> der(size);
    if (!CryptStringToBinaryA(pem.c_str(), 0, CRYPT_STRING_BASE64_ANY, der.data(), &size, nullptr,
                              nullptr))
        return failed("CryptStringToBinaryA");
    PCCERT_CONTEXT context =
        CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, der.data(), size);
    if (context == nullptr) return failed("CertCreateCertificateContext");

    // The usage list takes non-const strings, so the identifier is copied into a writable array.
    char serverAuth[] = szOID_PKIX_KP_SERVER_AUTH;
    LPSTR usages[] = {serverAuth};
    CERT_CHAIN_PARA chainPara{};
    chainPara.cbSize = sizeof chainPara;
    chainPara.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
    chainPara.RequestedUsage.Usage.cUsageIdentifier = 1;
    chainPara.RequestedUsage.Usage.rgpszUsageIdentifier = usages;
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    if (!CertGetCertificateChain(HCCE_LOCAL_MACHINE, context, time, nullptr, &chainPara,
                                 CERT_CHAIN_REVOCATION_CHECK_CHAIN, nullptr, &chain)) {
        failed("CertGetCertificateChain");
        CertFreeCertificateContext(context);
        return outcome;
    }

    // pwszServerName is a non-const pointer, and this copy must live until the policy call has
    // returned.
    std::u16string name = server;
    SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
    ssl.cbSize = sizeof ssl;
    ssl.dwAuthType = AUTHTYPE_SERVER;
    ssl.fdwChecks = 0;
    ssl.pwszServerName = name.data();
    CERT_CHAIN_POLICY_PARA policyPara{};
    policyPara.cbSize = sizeof policyPara;
    policyPara.pvExtraPolicyPara = &ssl;
    CERT_CHAIN_POLICY_STATUS status{};
    status.cbSize = sizeof status;
    // TRUE means only that the policy could be judged. The verdict is in dwError: an expired
    // certificate gives TRUE with CERT_E_EXPIRED.
    if (CertVerifyCertificateChainPolicy(policy, chain, &policyPara, &status)) {
        outcome.policyError = status.dwError;
        outcome.elementIndex = status.lElementIndex;
    } else {
        failed("CertVerifyCertificateChainPolicy");
    }
    CertFreeCertificateChain(chain);
    CertFreeCertificateContext(context);
    return outcome;
}

}  // namespace qvtest
