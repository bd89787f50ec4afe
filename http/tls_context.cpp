// The asynchronous client's TLS context and its trust anchors.
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <sstream>
#include <string>
#include <vector>

#include "http/tls_context.h"
#include "platform/kernel32.h"
#include "platform/wincrypt.h"
#include "runtime/exception.h"
#include "runtime/log.h"
#include "runtime/scope_trace.h"

namespace nc::http::impl {

namespace {

namespace ssl = boost::asio::ssl;

constexpr std::int32_t ROOT_STORE_ERROR = 1024;
constexpr const char* ROOT_STORE_CONTEXT = "load_root_certificates_from_system";

[[noreturn]] void throwRootStoreError(const char* detail)
{
    throw Exception(ROOT_STORE_ERROR, ROOT_STORE_CONTEXT,
                    std::string(detail) + std::to_string(GetLastError()));
}

void throwIfFailed(const boost::system::error_code& error, const char* what)
{
    if (error) throw boost::system::system_error(error, what);
}

// Whether OpenSSL refused a certificate because the store already holds it.
bool isDuplicateCertificate(const boost::system::error_code& error)
{
    if (error.category() != boost::asio::error::get_ssl_category()) return false;
    const auto code = static_cast<unsigned long>(static_cast<unsigned int>(error.value()));
    return ERR_GET_LIB(code) == ERR_LIB_X509 &&
           ERR_GET_REASON(code) == X509_R_CERT_ALREADY_IN_HASH_TABLE;
}

void addSystemAnchors(ssl::context& context)
{
    for (const std::string& pem : pemCertificatesFromOs()) {
        boost::system::error_code error;
        context.add_certificate_authority(boost::asio::buffer(pem), error);
        if (!error) continue;
        logging::write(isDuplicateCertificate(error) ? logging::XTRCE : logging::WARN,
                       "add_certificate_authority(pem_data) Failed! : ", error.value(), "  ",
                       error.message());
    }
}

// A directory counts as a certificate directory when its first entry named "<hash>.0" opens as a
// file.
bool holdsHashedCertificate(const std::filesystem::path& directory)
{
    std::error_code error;
    for (std::filesystem::directory_iterator it(directory, error), end; !error && it != end;
         it.increment(error)) {
        if (it->path().extension() != ".0") continue;
        if (std::filesystem::is_directory(it->path(), error)) continue;
        std::ifstream file(it->path());
        if (file.is_open()) return true;
    }
    return false;
}

}  // namespace

bool loadCertificatesFromPath(const std::string& path, ssl::context& context)
{
    QV_TRACE(logging::TRACE, "ca_cert_path: \"", path, "\"");
    std::error_code statusError;
    const std::filesystem::file_status status = std::filesystem::status(path, statusError);
    if (std::filesystem::is_directory(status)) {
        if (!holdsHashedCertificate(path)) {
            logging::write(logging::XTRCE, "Dir \"", path,
                           "\", seems not containing certificates, skipping ...");
            return false;
        }
        logging::write(logging::XTRCE, "Found Certificate Dir \"", path,
                       "\", loading certificates ...");
        boost::system::error_code error;
        context.add_verify_path(path, error);
        throwIfFailed(error, "add_verify_path");
        return true;
    }
    if (statusError || !std::filesystem::exists(status)) {
        logging::write(logging::XTRCE, "Path \"", path,
                       "\", has no certificates, skippng ...");
        return false;
    }
    logging::write(logging::XTRCE, "Found Certificate Bundle \"", path,
                   "\", loading certificates ...");
    boost::system::error_code error;
    context.load_verify_file(path, error);
    throwIfFailed(error, "load_verify_file");
    return true;
}

void iterate_over_root_ca_certificates_from_system(
    const std::function<void(const std::string& name, const std::string& pem)>& callback)
{
    QV_TRACE(logging::TRACE);
    const HCERTSTORE store = CertOpenSystemStoreW(0, u"ROOT");
    if (store == nullptr) throwRootStoreError("CertOpenSystemStore() Failed! : GetLastError() : ");
    PCCERT_CONTEXT certificate = nullptr;
    try {
        while ((certificate = CertEnumCertificatesInStore(store, certificate)) != nullptr) {
            DWORD length = 0;
            if (!CryptBinaryToStringA(certificate->pbCertEncoded, certificate->cbCertEncoded,
                                      CRYPT_STRING_BASE64HEADER, nullptr, &length))
                throwRootStoreError("CryptBinaryToStringA(&len) Failed! : GetLastError() : ");
            std::string pem(length, '\0');
            if (!CryptBinaryToStringA(certificate->pbCertEncoded, certificate->cbCertEncoded,
                                      CRYPT_STRING_BASE64HEADER, pem.data(), &length))
                throwRootStoreError("CryptBinaryToStringA(&data) Failed! : GetLastError() : ");
            pem.resize(std::min<std::size_t>(length, pem.size()));
            while (!pem.empty() && pem.back() == '\0') pem.pop_back();

            std::string name(CertGetNameStringA(certificate, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0,
                                                nullptr, nullptr, 0),
                             '\0');
            if (!name.empty())
                CertGetNameStringA(certificate, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr,
                                   name.data(), static_cast<DWORD>(name.size()));
            name.resize(name.find('\0') == std::string::npos ? name.size() : name.find('\0'));
            callback(name, pem);
        }
    } catch (...) {
        if (certificate != nullptr) CertFreeCertificateContext(certificate);
        CertCloseStore(store, 0);
        throw;
    }
    CertCloseStore(store, 0);
}

const std::vector<std::string>& pemCertificatesFromOs()
{
    static const std::vector<std::string> certificates = [] {
        QV_TRACE(logging::TRACE);
        std::vector<std::string> list;
        iterate_over_root_ca_certificates_from_system(
            [&list](const std::string& name, const std::string& pem) {
                list.push_back(pem);
                std::ostringstream number;
                number << std::setw(3) << list.size();
                logging::write(logging::XTRCE, "Cert# ", number.str(), " ", name);
            });
        return list;
    }();
    return certificates;
}

ssl::context makeTlsClientContext(bool allowSelfSigned, std::optional<std::int32_t> securityLevel,
                                  const std::string& caPath)
{
    ssl::context context(ssl::context::tlsv12_client);
    context.set_options(ssl::context::no_compression);
    if (!securityLevel.has_value())
        SSL_CTX_set_security_level(context.native_handle(), 2);
    else if (static_cast<std::uint32_t>(*securityLevel) <= 5)
        SSL_CTX_set_security_level(context.native_handle(), *securityLevel);

    context.set_verify_mode(ssl::verify_peer | ssl::verify_fail_if_no_peer_cert);
    if (allowSelfSigned) {
        logging::warn("allow_self_signed is set: server certificates from unknown or "
                      "self-signed issuers are accepted");
        return context;
    }
    if (!caPath.empty()) {
        if (!loadCertificatesFromPath(caPath, context))
            logging::error("Failed trying to load certificates from path: \"", caPath, "\"");
    } else {
        addSystemAnchors(context);
    }
    return context;
}

}  // namespace nc::http::impl
