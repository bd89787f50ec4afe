// The second opinion on a server certificate that OpenSSL rejected: the Windows chain engine with
// the SSL policy, bounded to 3 seconds of the machine's steady clock.
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <boost/asio/ssl/host_name_verification.hpp>

#include <chrono>
#include <exception>
#include <future>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include "http/phase.h"
#include "http/tls_context.h"
#include "platform/kernel32.h"
#include "platform/wincrypt.h"
#include "runtime/log.h"
#include "runtime/module_thread.h"
#include "runtime/scope_trace.h"
#include "runtime/steady_wait.h"
#include "runtime/text_conversion.h"

namespace nc::http::impl {

namespace {

// Gives a certificate that OpenSSL has refused a second hearing and turns the outcome into the yes
// or no of a verification callback. The callback first passes what OpenSSL accepted, then forgives
// issuer faults if the setting allows it, and only then writes the certificate as PEM and hands it
// to a checker thread that asks the Windows chain engine. The caller waits for that thread's
// answer through a future, up to a deadline. Failures, exceptions and a missed deadline all count
// as a refusal. The host name is tested last, whichever way the certificate was accepted.
constexpr std::int64_t CHECK_TIME_LIMIT_SECONDS = 3;

// The exchange runs the check during its handshake; its lines start with that step's name.
const char* const HANDSHAKE = phaseName(Phase::SslHandshake);

// Joins a thread when the scope ends, however it ends.
struct JoinOnExit {
    // A reference, so the thread must be declared before this object; the join then runs ahead of
    // the thread's own destructor, which would end the process if the thread were still joinable.
    std::thread& thread;
    ~JoinOnExit()
    {
        if (thread.joinable()) thread.join();
    }
};

// Returns false so that a caller can log and refuse in one statement. Call it straight after the
// failing function, since another API call may replace the last error.
bool warnFailure(const char* what)
{
    logging::warn("check_pem_certificate_internal - ", what, " failed, GetLastError(): ",
                  GetLastError());
    return false;
}

// Faults of the issuer alone, which allow_self_signed forgives.
bool isUntrustedIssuer(int error)
{
    // A code outside this list, such as X509_V_ERR_CERT_HAS_EXPIRED, is not forgiven even with
    // allow_self_signed and goes on to the Windows check.
    switch (error) {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
        return true;
    default:
        return false;
    }
}

std::string errorCodeText(unsigned long code)
{
    std::ostringstream text;
    text << code << "0x" << std::hex << code;
    return text.str();
}

struct BioDeleter {
    void operator()(BIO* bio) const { BIO_free(bio); }
};

}  // namespace

bool check_pem_certificate_internal(const std::string& serverName, const std::string& pem)
{
    QV_TRACE(logging::TRACE, "server_name: ", serverName);
    // The first conversion has no output buffer and only reports the size needed; the second fills
    // the buffer and sets size to the bytes written, which is the length used from there on.
    DWORD size = 0;
    if (!CryptStringToBinaryA(pem.c_str(), static_cast<DWORD>(pem.size()),
                              CRYPT_STRING_BASE64_ANY, nullptr, &size, nullptr, nullptr))
        return warnFailure("CryptStringToBinaryA(&size)");
    std::vector<BYTE> der(size, 0);
    if (!CryptStringToBinaryA(pem.c_str(), static_cast<DWORD>(pem.size()),
                              CRYPT_STRING_BASE64_ANY, der.data(), &size, nullptr, nullptr))
        return warnFailure("CryptStringToBinaryA(&cert)");

    const PCCERT_CONTEXT certificate =
        CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, der.data(), size);
    if (certificate == nullptr) return warnFailure("CertCreateCertificateContext()");

    // A writable array, because the usage list takes non-const LPSTR pointers.
    char serverAuthentication[] = szOID_PKIX_KP_SERVER_AUTH;
    LPSTR usages[] = {serverAuthentication};
    CERT_CHAIN_PARA chainPara{};
    chainPara.cbSize = sizeof(chainPara);
    chainPara.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
    chainPara.RequestedUsage.Usage.cUsageIdentifier = 1;
    chainPara.RequestedUsage.Usage.rgpszUsageIdentifier = usages;
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    // Success here means only that a chain was built, not that it is trusted: an untrusted root or
    // a revoked certificate is recorded in the chain and judged by the policy call below. Checking
    // revocation may need the network, so this call can take long.
    if (!CertGetCertificateChain(HCCE_LOCAL_MACHINE, certificate, nullptr, nullptr, &chainPara,
                                 CERT_CHAIN_REVOCATION_CHECK_CHAIN, nullptr, &chain)) {
        // Logged before the certificate is freed, so that the error code is still the one of the
        // failed call.
        warnFailure("CertGetCertificateChain()");
        CertFreeCertificateContext(certificate);
        return false;
    }

    // Must live until the policy call returns, because sslPara keeps only a pointer to its
    // characters.
    std::u16string wideServerName = utf8ToWide(serverName);
    SSL_EXTRA_CERT_CHAIN_POLICY_PARA sslPara{};
    sslPara.cbSize = sizeof(sslPara);
    sslPara.dwAuthType = AUTHTYPE_SERVER;
    sslPara.fdwChecks = 0;
    sslPara.pwszServerName = wideServerName.data();
    CERT_CHAIN_POLICY_PARA policyPara{};
    policyPara.cbSize = sizeof(policyPara);
    policyPara.dwFlags = 0;
    policyPara.pvExtraPolicyPara = &sslPara;
    CERT_CHAIN_POLICY_STATUS status{};
    status.cbSize = sizeof(status);
    const BOOL judged =
        CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain, &policyPara, &status);
    // The return value tells only whether the policy could be evaluated; the verdict is in
    // dwError, so both are needed.
    const bool accepted = judged && status.dwError == 0;
    logging::write(accepted ? logging::DEBUG : logging::WARN,
                   "check_pem_certificate_internal - CertVerifyCertificateChainPolicy() ret: ",
                   judged, "   status.dwError: ", static_cast<std::uint32_t>(status.dwError));
    CertFreeCertificateChain(chain);
    CertFreeCertificateContext(certificate);
    return accepted;
}

bool check_pem_certificate(const std::string& serverName, const std::string& pem)
{
    try {
        QV_TRACE(logging::TRACE);
        // Taken before the thread starts, so the time to start it counts against the limit.
        const SteadyClock::time_point deadline =
            steadyDeadline(SteadyClock::now(), CHECK_TIME_LIMIT_SECONDS);
        logging::debug("Launching background task: ", "check_pem_certificate_internal");
        // std::promise can only be moved; holding it by shared_ptr keeps the lambda copyable and
        // the promise alive as long as either side needs it.
        auto promised = std::make_shared<std::promise<bool>>();
        std::future<bool> verdict = promised->get_future();
        std::thread checker = startModuleThread([promised, serverName, pem] {
            try {
                promised->set_value(check_pem_certificate_internal(serverName, pem));
            } catch (...) {
                // An exception leaving the thread's function would end the process; stored here,
                // it is rethrown by verdict.get() and becomes a refusal in the handlers below.
                promised->set_exception(std::current_exception());
            }
        });
        // However the wait ends, the call never outlives the check.
        const JoinOnExit joinChecker{checker};
        for (;;) {
            // The clock is read before the future is polled, so a verdict that is ready wins even
            // when the deadline has passed: one found at 3.1 seconds still counts.
            const SteadyClock::time_point now = SteadyClock::now();
            if (verdict.wait_for(std::chrono::seconds(0)) == std::future_status::ready) break;
            if (now >= deadline) {
                logging::warn("check_pem_certificate - not enough time to get certificate");
                // The refusal is settled here, but the return still waits for the join, so the
                // call can last longer than the limit.
                return false;
            }
            verdict.wait_for(realWaitSlice(deadline, now));
        }
        if (!verdict.get()) {
            logging::write(logging::TRACE, "check_pem_certificate - Invalid certificate!");
            return false;
        }
        logging::write(logging::TRACE, "check_pem_certificate - Valid certificate!");
        return true;
    } catch (const std::exception& e) {
        logging::warn("check_pem_certificate - exception caught: ", e.what());
    } catch (...) {
        logging::warn("check_pem_certificate - Unknown exception caught");
    }
    return false;
}

ServerCertificateCheck::ServerCertificateCheck(std::string host, bool allowSelfSigned)
    : host_(std::move(host)), allowSelfSigned_(allowSelfSigned)
{
}

bool ServerCertificateCheck::operator()(bool preverified,
                                        boost::asio::ssl::verify_context& context) const
{
    // A false from verifyCertificate is passed on as the preverified argument and stays false; a
    // true still has to pass the name test.
    return boost::asio::ssl::host_name_verification(host_)(
        verifyCertificate(preverified, context), context);
}

bool ServerCertificateCheck::verifyCertificate(bool preverified,
                                               boost::asio::ssl::verify_context& context) const
{
    if (preverified) return true;
    X509_STORE_CTX* store = context.native_handle();
    X509* certificate = X509_STORE_CTX_get_current_cert(store);
    if (certificate == nullptr) {
        logging::warn(HANDSHAKE, " - Certificate is null,   Verification failed");
        return false;
    }
    const int error = X509_STORE_CTX_get_error(store);
    // Comes before the Windows check, so a forgiven issuer costs no thread and no wait.
    if (allowSelfSigned_ && isUntrustedIssuer(error)) {
        logging::write(logging::TRACE, HANDSHAKE, " - allow_self_signed accepts: ",
                       X509_verify_cert_error_string(error), "   for Url: ", host_);
        return true;
    }
    char subject[4096] = {};
    X509_NAME_oneline(X509_get_subject_name(certificate), subject, sizeof(subject));
    logging::write(logging::TRACE, HANDSHAKE, " - Verifying certificate: ", subject, "   for Url: ", host_);

    const std::unique_ptr<BIO, BioDeleter> bio(BIO_new(BIO_s_mem()));
    if (bio == nullptr || PEM_write_bio_X509(bio.get(), certificate) != 1) {
        logging::error(HANDSHAKE, " - PEM_write_bio_X509 failed, error ", errorCodeText(ERR_get_error()));
        return false;
    }
    BUF_MEM* buffer = nullptr;
    // The buffer belongs to the BIO and is not NUL-terminated, hence the copy by explicit length
    // below.
    BIO_get_mem_ptr(bio.get(), &buffer);
    if (buffer == nullptr || buffer->data == nullptr || buffer->length == 0) {
        logging::error(HANDSHAKE, " - BIO_get_mem_ptr failed, error ", errorCodeText(ERR_get_error()));
        return false;
    }
    const std::string pem(buffer->data, buffer->length);
    logging::write(logging::TRACE, HANDSHAKE, " - PEM: ", pem);
    if (check_pem_certificate(host_, pem)) {
        logging::write(logging::TRACE, HANDSHAKE, " - Verifyied OK certificate for url: ", host_);
        return true;
    }
    logging::warn(HANDSHAKE, " - Failed verification for certificate url: ", host_);
    return false;
}

}  // namespace nc::http::impl
