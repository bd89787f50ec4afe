// The chain engine and the chain policies of the crypto library (platform/wincrypt.h): chains are
// built and verified with OpenSSL against the simulated machine's "ROOT" store, and OpenSSL's
// findings become the trust status bits the policies read.
#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/ip_address.h"
#include "platform/kernel32.h"
#include "platform/sim/crypt_state.h"
#include "platform/sim/machine.h"
#include "platform/sim/machine_state.h"
#include "platform/text.h"
#include "platform/wincrypt.h"

namespace {

using qvsim::detail::CertificateList;
using qvsim::detail::CertificatePtr;
using qvsim::detail::ChainElementFacts;
using qvsim::detail::fail;

// The trust status bit of an OpenSSL verification error. An error without a closer match still
// marks the certificate (CERT_TRUST_INVALID_EXTENSION), so that no finding is lost.
DWORD trustErrorOf(int error)
{
    // Several OpenSSL codes share one bit, so the detail is lost here: an unreadable notBefore
    // field marks a certificate exactly as an expired date does.
    switch (error) {
    case X509_V_ERR_CERT_NOT_YET_VALID:
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_ERROR_IN_CERT_NOT_BEFORE_FIELD:
    case X509_V_ERR_ERROR_IN_CERT_NOT_AFTER_FIELD:
        return CERT_TRUST_IS_NOT_TIME_VALID;
    case X509_V_ERR_CERT_REVOKED:
        return CERT_TRUST_IS_REVOKED;
    case X509_V_ERR_CERT_SIGNATURE_FAILURE:
    case X509_V_ERR_UNABLE_TO_DECRYPT_CERT_SIGNATURE:
    case X509_V_ERR_UNABLE_TO_DECODE_ISSUER_PUBLIC_KEY:
        return CERT_TRUST_IS_NOT_SIGNATURE_VALID;
    case X509_V_ERR_INVALID_PURPOSE:
        return CERT_TRUST_IS_NOT_VALID_FOR_USAGE;
    // These cases mean that a root was reached but is not accepted, for example a self-signed
    // certificate that is no anchor. The group after it covers chains in which an issuer could not
    // be found.
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_CERT_UNTRUSTED:
    case X509_V_ERR_CERT_REJECTED:
        return CERT_TRUST_IS_UNTRUSTED_ROOT;
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
        return CERT_TRUST_IS_PARTIAL_CHAIN;
    case X509_V_ERR_INVALID_CA:
    case X509_V_ERR_PATH_LENGTH_EXCEEDED:
        return CERT_TRUST_INVALID_BASIC_CONSTRAINTS;
    case X509_V_ERR_PERMITTED_VIOLATION:
    case X509_V_ERR_EXCLUDED_VIOLATION:
    case X509_V_ERR_SUBTREE_MINMAX:
    case X509_V_ERR_UNSUPPORTED_CONSTRAINT_TYPE:
    case X509_V_ERR_UNSUPPORTED_CONSTRAINT_SYNTAX:
    case X509_V_ERR_UNSUPPORTED_NAME_SYNTAX:
        return CERT_TRUST_INVALID_NAME_CONSTRAINTS;
    default:
        return CERT_TRUST_INVALID_EXTENSION;
    }
}

// What OpenSSL reported per depth of the chain while it verified.
struct Findings {
    // The key is OpenSSL's depth, 0 for the end certificate and rising towards the root. The value
    // collects trust status bits; a depth without an error has no entry.
    std::map<int, DWORD> errors;
};

// OpenSSL calls this during X509_verify_cert, also with ok set to 1 for steps that passed, and
// those are skipped. Returning the 0 it was given would stop the verification at the first
// problem.
int recordFinding(int ok, X509_STORE_CTX* context)
{
    if (ok == 0) {
        auto* findings = static_cast<Findings*>(X509_STORE_CTX_get_app_data(context));
        // A new map entry starts at zero and further errors are ORed in, so a certificate that is
        // both expired and unfit for the purpose keeps both bits.
        findings->errors[X509_STORE_CTX_get_error_depth(context)] |=
            trustErrorOf(X509_STORE_CTX_get_error(context));
    }
    return 1;  // go on, to find everything that is wrong
}

// Gives Unix seconds for OpenSSL. A null time means the simulated machine's clock, which is only
// scaled from ticks to seconds, while a FILETIME also needs its epoch moved from 1601 to 1970.
std::time_t unixTime(const FILETIME* time)
{
    constexpr std::int64_t ticksPerSecond = 10'000'000;
    if (time == nullptr) return static_cast<std::time_t>(qvsim::systemTime() / ticksPerSecond);
    constexpr std::int64_t secondsFrom1601To1970 = 11'644'473'600;
    // The high half is widened before the shift, because shifting a 32-bit value by 32 is
    // undefined. For example, 116,444,736,000,000,000 ticks make 11,644,473,600 seconds, and
    // subtracting the epoch difference gives 0, the start of 1970. The subtraction is signed, so
    // earlier times come out negative.
    const std::uint64_t ticks =
        (std::uint64_t{time->dwHighDateTime} << 32) | std::uint64_t{time->dwLowDateTime};
    return static_cast<std::time_t>(static_cast<std::int64_t>(ticks / ticksPerSecond) -
                                    secondsFrom1601To1970);
}

// Makes a separate certificate by encoding to DER and decoding again, so the result does not
// depend on the lifetime of the given X509. Returns null when either step fails.
CertificatePtr copyOf(X509* x509)
{
    unsigned char* der = nullptr;
    // With a null output pointer, i2d_X509 allocates the buffer itself, which is why it is
    // released with OPENSSL_free below.
    const int length = i2d_X509(x509, &der);
    CertificatePtr copy = length > 0 ? qvsim::detail::decodeCertificate(der, length) : nullptr;
    OPENSSL_free(der);
    return copy;
}

// Builds the chain of `end` with OpenSSL and judges every element. Empty when OpenSSL could not
// even start (out of memory).
std::vector<ChainElementFacts> buildChain(const CertificatePtr& end, const CertificateList& anchors,
                                          const CertificateList& intermediates, std::time_t time,
                                          bool serverAuthentication)
{
    // Maps the X509 addresses handed to OpenSSL back to their shared owners, so that the finished
    // chain can refer to the existing certificates instead of copying them.
    std::map<const X509*, CertificatePtr> known{{end->x509, end}};
    X509_STORE* store = X509_STORE_new();
    STACK_OF(X509)* untrusted = sk_X509_new_null();
    X509_STORE_CTX* context = X509_STORE_CTX_new();
    std::vector<ChainElementFacts> elements;
    Findings findings;
    // Once this turns false the remaining OpenSSL steps are skipped, but control still reaches the
    // common cleanup. The element list then stays empty, which the caller reads as a failure.
    bool ready = store != nullptr && untrusted != nullptr && context != nullptr;
    for (const CertificatePtr& anchor : anchors) {
        known.emplace(anchor->x509, anchor);
        // A certificate listed twice is refused the second time; that changes nothing.
        if (ready) X509_STORE_add_cert(store, anchor->x509);
    }
    for (const CertificatePtr& intermediate : intermediates) {
        known.emplace(intermediate->x509, intermediate);
        // The stack holds bare pointers and takes no reference, so the intermediates list must
        // outlive the verification. A push returns the new count, or 0 when it failed.
        if (ready) ready = sk_X509_push(untrusted, intermediate->x509) > 0;
    }
    if (ready) ready = X509_STORE_CTX_init(context, store, end->x509, untrusted) == 1;
    if (ready) {
        X509_VERIFY_PARAM* parameters = X509_STORE_CTX_get0_param(context);
        // Sets the moment at which validity periods are judged; otherwise OpenSSL would use the
        // host's real clock.
        X509_VERIFY_PARAM_set_time(parameters, time);
        // Every certificate of the ROOT store is an anchor, self-signed or not.
        X509_VERIFY_PARAM_set_flags(parameters, X509_V_FLAG_PARTIAL_CHAIN);
        // OpenSSL compares the certificates' key usages with a purpose only when one is set, so
        // without this call a certificate unfit for TLS servers gets no usage error.
        if (serverAuthentication) X509_STORE_CTX_set_purpose(context, X509_PURPOSE_SSL_SERVER);
        X509_STORE_CTX_set_app_data(context, &findings);
        X509_STORE_CTX_set_verify_cb(context, recordFinding);
        // The callback and its findings must be attached before this call, because the errors are
        // reported while it runs.
        X509_verify_cert(context);
        // The chain still belongs to the context, so its certificates are turned into owned
        // pointers before the context is freed below.
        const STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(context);
        const int length = chain != nullptr ? sk_X509_num(chain) : 0;
        for (int depth = 0; depth < length; ++depth) {
            X509* x509 = sk_X509_value(chain, depth);
            ChainElementFacts element;
            const auto it = known.find(x509);
            element.certificate = it != known.end() ? it->second : copyOf(x509);
            // Without a certificate the element would be unusable, so the list ends here and
            // findings at greater depths go to the last element kept.
            if (element.certificate == nullptr) break;
            if ((X509_get_extension_flags(x509) & EXFLAG_SS) != 0)
                element.infoStatus |= CERT_TRUST_IS_SELF_SIGNED;
            elements.push_back(std::move(element));
        }
        // Findings need an element to attach to, so the end certificate stands alone when OpenSSL
        // left no chain. This also keeps the size minus one below from wrapping around.
        if (elements.empty()) elements.push_back({end, CERT_TRUST_NO_ERROR, 0});
        // A finding beyond the chain's last certificate (its missing issuer) belongs to it.
        for (const auto& [depth, error] : findings.errors) {
            // With two elements, a finding at depth 2 lands on index 1, and a negative depth lands
            // on index 0.
            const std::size_t index = std::min<std::size_t>(depth < 0 ? 0 : depth, elements.size() - 1);
            elements[index].errorStatus |= error;
        }
    }
    // Empties this thread's OpenSSL error queue, so that leftovers such as a refused duplicate do
    // not show up in a later, unrelated call.
    ERR_clear_error();
    // The context goes first because it refers to the store and the stack. Freeing the stack
    // leaves its certificates alone, as their lists own them, and all three calls accept null
    // after a failed allocation.
    X509_STORE_CTX_free(context);
    sk_X509_free(untrusted);
    X509_STORE_free(store);
    return elements;
}

// The policy error of the first trust error in the order the policies report them, with the
// index of the element that has it.
struct PolicyError {
    DWORD trustBit;
    HRESULT error;
};
// The order is the priority: an element with both an untrusted root and an expired date is
// reported as CERT_E_UNTRUSTEDROOT. The last row matches every nonzero status and would hide any
// row placed after it.
constexpr PolicyError kPolicyErrors[] = {
    {CERT_TRUST_IS_NOT_SIGNATURE_VALID, TRUST_E_CERT_SIGNATURE},
    {CERT_TRUST_IS_REVOKED, CRYPT_E_REVOKED},
    {CERT_TRUST_IS_PARTIAL_CHAIN, CERT_E_CHAINING},
    {CERT_TRUST_IS_UNTRUSTED_ROOT, CERT_E_UNTRUSTEDROOT},
    {CERT_TRUST_IS_NOT_TIME_VALID, CERT_E_EXPIRED},
    {CERT_TRUST_IS_NOT_VALID_FOR_USAGE, CERT_E_WRONG_USAGE},
    {CERT_TRUST_INVALID_BASIC_CONSTRAINTS, TRUST_E_BASIC_CONSTRAINTS},
    {CERT_TRUST_INVALID_NAME_CONSTRAINTS, CERT_E_INVALID_NAME},
    {~DWORD{0}, TRUST_E_FAIL},  // any other error
};

// Whether the end certificate names the server: its IP addresses for an address, else its DNS
// names (the common name only when it has none), wildcards allowed.
bool namesServer(X509* certificate, const std::string& server)
{
    // Both checks return 1 for a match, 0 for none and a negative value for an internal error or
    // malformed input, so the comparison with 1 below treats an error as a mismatch.
    const int match = qvplatform::isIpAddress(server)
                          ? X509_check_ip_asc(certificate, server.c_str(), 0)
                          : X509_check_host(certificate, server.data(), server.size(), 0, nullptr);
    ERR_clear_error();
    return match == 1;
}

}  // namespace

extern "C" {

// TRUE means that a chain could be built, not that it is trusted. The problems found stay in the
// elements' error status until CertVerifyCertificateChainPolicy turns them into a verdict.
BOOL CertGetCertificateChain(HCERTCHAINENGINE engine, PCCERT_CONTEXT context, const FILETIME* time,
                             HCERTSTORE additionalStore, PCERT_CHAIN_PARA chainPara, DWORD /*flags*/,
                             LPVOID reserved, PCCERT_CHAIN_CONTEXT* chain)
{
    if (qvsim::detail::failedByTest("CertGetCertificateChain")) return FALSE;
    // Cleared before the arguments are judged, so the failures below leave the caller with a null
    // chain and not an old pointer.
    if (chain != nullptr) *chain = nullptr;
    if ((engine != HCCE_CURRENT_USER && engine != HCCE_LOCAL_MACHINE) || context == nullptr ||
        chainPara == nullptr || chainPara->cbSize < sizeof(CERT_CHAIN_PARA) ||
        reserved != nullptr || chain == nullptr)
        return fail(static_cast<DWORD>(E_INVALIDARG));

    // AND and OR are treated alike, because server authentication is the one usage accepted and
    // the two then ask for the same thing.
    const CERT_USAGE_MATCH& usage = chainPara->RequestedUsage;
    if ((usage.dwType != USAGE_MATCH_TYPE_AND && usage.dwType != USAGE_MATCH_TYPE_OR) ||
        (usage.Usage.cUsageIdentifier != 0 && usage.Usage.rgpszUsageIdentifier == nullptr))
        return fail(static_cast<DWORD>(E_INVALIDARG));
    bool serverAuthentication = false;
    // An empty list asks for no usage check. An unknown usage is refused, since ignoring it would
    // return a chain that was never checked for it.
    for (DWORD i = 0; i < usage.Usage.cUsageIdentifier; ++i) {
        const char* identifier = usage.Usage.rgpszUsageIdentifier[i];
        if (identifier == nullptr) return fail(static_cast<DWORD>(E_INVALIDARG));
        if (std::strcmp(identifier, szOID_PKIX_KP_SERVER_AUTH) != 0)
            return fail(ERROR_NOT_SUPPORTED);
        serverAuthentication = true;
    }

    qvsim::detail::ContextFacts end;
    if (!qvsim::detail::findContext(context, end)) return fail(static_cast<DWORD>(E_INVALIDARG));
    CertificateList intermediates = qvsim::detail::intermediateCertificates();
    // Certificates from the caller's store can only help to link the chain. They join the
    // intermediates and not the anchors, so a root found there does not become trusted.
    if (additionalStore != nullptr) {
        CertificateList additional;
        if (!qvsim::detail::findStore(additionalStore, additional))
            return fail(static_cast<DWORD>(E_INVALIDARG));
        intermediates.insert(intermediates.end(), additional.begin(), additional.end());
    }
    CertificateList anchors;
    // An exception must not escape through this C interface, so an unreadable root list becomes an
    // ordinary failure with a last error.
    try {
        anchors = qvsim::detail::rootCertificates();
    } catch (const std::exception&) {
        return fail(ERROR_FILE_NOT_FOUND);
    }

    // The time a real engine spends fetching revocation data and missing issuers.
    qvsim::detail::waitForChainCheckDelay();

    const std::vector<ChainElementFacts> elements =
        buildChain(end.certificate, anchors, intermediates, unixTime(time), serverAuthentication);
    if (elements.empty()) return fail(ERROR_NOT_ENOUGH_MEMORY);
    *chain = qvsim::detail::newChain(elements);
    return TRUE;
}

void CertFreeCertificateChain(PCCERT_CHAIN_CONTEXT chain)
{
    // There is no return value, so an unknown chain shows only in the last error. Null is accepted
    // and does nothing.
    if (chain != nullptr && !qvsim::detail::freeChain(chain))
        SetLastError(static_cast<DWORD>(E_INVALIDARG));
}

// The return value says whether the policy could be evaluated, and the verdict is in the status. A
// caller must test both, because a rejected chain also returns TRUE.
BOOL CertVerifyCertificateChainPolicy(LPCSTR policy, PCCERT_CHAIN_CONTEXT chain,
                                      PCERT_CHAIN_POLICY_PARA para,
                                      PCERT_CHAIN_POLICY_STATUS status)
{
    if (qvsim::detail::failedByTest("CertVerifyCertificateChainPolicy")) return FALSE;
    if (chain == nullptr || status == nullptr || status->cbSize < sizeof(CERT_CHAIN_POLICY_STATUS) ||
        (para != nullptr && para->cbSize < sizeof(CERT_CHAIN_POLICY_PARA)))
        return fail(static_cast<DWORD>(E_INVALIDARG));
    if (policy != CERT_CHAIN_POLICY_SSL && policy != CERT_CHAIN_POLICY_BASE)
        return fail(ERROR_NOT_SUPPORTED);
    if (para != nullptr && para->dwFlags != 0) return fail(ERROR_NOT_SUPPORTED);

    const WCHAR* server = nullptr;
    // The server name matters to the SSL policy alone. Under the base policy, or without the extra
    // record, it stays null and the name check at the end is skipped.
    if (policy == CERT_CHAIN_POLICY_SSL && para != nullptr && para->pvExtraPolicyPara != nullptr) {
        const auto* ssl = static_cast<const SSL_EXTRA_CERT_CHAIN_POLICY_PARA*>(para->pvExtraPolicyPara);
        // The size is checked before the other fields are read, because a shorter record might not
        // contain them.
        if (ssl->cbSize < sizeof(SSL_EXTRA_CERT_CHAIN_POLICY_PARA))
            return fail(static_cast<DWORD>(E_INVALIDARG));
        if (ssl->dwAuthType != AUTHTYPE_SERVER || ssl->fdwChecks != 0)
            return fail(ERROR_NOT_SUPPORTED);
        server = ssl->pwszServerName;
    }

    std::vector<ChainElementFacts> elements;
    if (!qvsim::detail::findChain(chain, elements) || elements.empty())
        return fail(static_cast<DWORD>(E_INVALIDARG));

    // Starts from success, with -1 meaning that no chain or element is to blame. This stands
    // unless a check below finds something.
    status->dwError = 0;
    status->lChainIndex = -1;
    status->lElementIndex = -1;
    // The outer loop runs over priorities, so the kind of error outweighs its position. With an
    // expired end certificate at index 0 and an untrusted root at index 2, the result is
    // CERT_E_UNTRUSTEDROOT with element index 2. For the same kind of error, the element nearest
    // the end certificate wins.
    for (const PolicyError& policyError : kPolicyErrors) {
        for (std::size_t i = 0; i < elements.size(); ++i) {
            if ((elements[i].errorStatus & policyError.trustBit) == 0) continue;
            status->dwError = static_cast<DWORD>(policyError.error);
            status->lChainIndex = 0;
            status->lElementIndex = static_cast<LONG>(i);
            return TRUE;
        }
    }
    // Checked last, so a name mismatch is reported only for a chain without other errors. Element
    // 0 is the end certificate, the one that must name the server.
    if (server != nullptr && !namesServer(elements[0].certificate->x509, qvplatform::toUtf8(server))) {
        status->dwError = static_cast<DWORD>(CERT_E_CN_NO_MATCH);
        status->lChainIndex = 0;
        status->lElementIndex = 0;
    }
    return TRUE;
}

}  // extern "C"
