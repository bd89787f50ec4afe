// The asynchronous client's TLS context and its trust anchors.
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>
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

// Adds every certificate of the "ROOT" store to `context`; answers the refusals, which each use of
// the context logs.
std::vector<boost::system::error_code> addSystemAnchors(ssl::context& context)
{
    std::vector<boost::system::error_code> refused;
    for (const std::string& pem : pemCertificatesFromOs()) {
        boost::system::error_code error;
        context.add_certificate_authority(boost::asio::buffer(pem), error);
        if (error) refused.push_back(error);
    }
    return refused;
}

void logRefusedAnchors(const std::vector<boost::system::error_code>& refused)
{
    for (const auto& error : refused)
        logging::write(isDuplicateCertificate(error) ? logging::XTRCE : logging::WARN,
                       "add_certificate_authority(pem_data) Failed! : ", error.value(), "  ",
                       error.message());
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

enum class PathKind { Directory, File };

// Looks at `path` as a source of anchors, writing the lines that tell what it found, and hands a
// directory of hashed certificates or a file to `use`; false (nothing handed) for any other
// directory or a path that does not exist.
template <typename Use>
bool visitCertificatePath(const std::string& path, Use&& use)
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
        use(PathKind::Directory);
        return true;
    }
    if (statusError || !std::filesystem::exists(status)) {
        logging::write(logging::XTRCE, "Path \"", path,
                       "\", has no certificates, skippng ...");
        return false;
    }
    logging::write(logging::XTRCE, "Found Certificate Bundle \"", path,
                   "\", loading certificates ...");
    use(PathKind::File);
    return true;
}

void loadPath(const std::string& path, PathKind kind, ssl::context& context)
{
    boost::system::error_code error;
    if (kind == PathKind::Directory) {
        context.add_verify_path(path, error);
        throwIfFailed(error, "add_verify_path");
    } else {
        context.load_verify_file(path, error);
        throwIfFailed(error, "load_verify_file");
    }
}

// OpenSSL's own security level, which the context keeps when the setting is out of range.
constexpr int kLibraryDefaultLevel = -1;

ssl::context freshContext(int securityLevel)
{
    ssl::context context(ssl::context::tlsv12_client);
    context.set_options(ssl::context::no_compression);
    if (securityLevel != kLibraryDefaultLevel)
        SSL_CTX_set_security_level(context.native_handle(), securityLevel);
    context.set_verify_mode(ssl::verify_peer | ssl::verify_fail_if_no_peer_cert);
    return context;
}

// Making a context and parsing its anchors costs about a millisecond, and every request makes a
// client. Contexts whose anchors are known not to have changed are therefore made once per
// module life and shared: an exchange only makes its stream from the context (its verification
// is set on the stream), and OpenSSL counts the context's references and locks its store.
// A hashed certificate directory is read by OpenSSL while it verifies, so its contexts are never
// kept; a bundle file is kept by its identity, so a file that is replaced or written to is read
// again.
class SharedContexts {
public:
    enum class Anchors { None, SystemStore, File };

    struct Key {
        int securityLevel = 0;
        Anchors anchors = Anchors::None;
        std::string path;
        dev_t device = 0;
        ino_t inode = 0;
        off_t size = 0;
        std::int64_t modified = 0;
        std::int64_t changed = 0;

        auto tied() const
        {
            return std::tie(securityLevel, anchors, path, device, inode, size, modified, changed);
        }
        bool operator<(const Key& other) const { return tied() < other.tied(); }
    };

    ~SharedContexts()
    {
        for (auto& [key, entry] : entries_) SSL_CTX_free(entry.context);
    }

    // The kept context of `key`, made with `load` (which adds the anchors and answers the refusals
    // to log on each use) when there is none. An exception out of `load` keeps nothing.
    template <typename Load>
    ssl::context get(const Key& key, Load&& load)
    {
        std::vector<boost::system::error_code> refused;
        SSL_CTX* shared = nullptr;
        {
            const std::lock_guard lock(mutex_);
            auto found = entries_.find(key);
            if (found == entries_.end()) {
                ssl::context made = freshContext(key.securityLevel);
                Entry entry{made.native_handle(), load(made)};
                SSL_CTX_up_ref(entry.context);
                dropOtherVersionsOf(key);
                found = entries_.emplace(key, std::move(entry)).first;
            }
            shared = found->second.context;
            SSL_CTX_up_ref(shared);
            refused = found->second.refused;
        }
        logRefusedAnchors(refused);
        return ssl::context(shared);
    }

private:
    struct Entry {
        SSL_CTX* context;
        std::vector<boost::system::error_code> refused;
    };

    // A file's earlier versions are never asked for again.
    void dropOtherVersionsOf(const Key& key)
    {
        if (key.anchors != Anchors::File) return;
        for (auto it = entries_.begin(); it != entries_.end();) {
            if (it->first.anchors == Anchors::File && it->first.path == key.path &&
                it->first.securityLevel == key.securityLevel) {
                SSL_CTX_free(it->second.context);
                it = entries_.erase(it);
            } else {
                ++it;
            }
        }
    }

    std::mutex mutex_;
    std::map<Key, Entry> entries_;
};

SharedContexts& sharedContexts()
{
    static SharedContexts contexts;
    return contexts;
}

// The key of a bundle file's context, from what the file is now; none when it cannot be read.
std::optional<SharedContexts::Key> fileKey(int securityLevel, const std::string& path)
{
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return std::nullopt;
    SharedContexts::Key key;
    key.securityLevel = securityLevel;
    key.anchors = SharedContexts::Anchors::File;
    key.path = path;
    key.device = info.st_dev;
    key.inode = info.st_ino;
    key.size = info.st_size;
    key.modified = std::int64_t{info.st_mtim.tv_sec} * 1000000000 + info.st_mtim.tv_nsec;
    key.changed = std::int64_t{info.st_ctim.tv_sec} * 1000000000 + info.st_ctim.tv_nsec;
    return key;
}

}  // namespace

bool loadCertificatesFromPath(const std::string& path, ssl::context& context)
{
    return visitCertificatePath(path, [&](PathKind kind) { loadPath(path, kind, context); });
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
    int level = kLibraryDefaultLevel;
    if (!securityLevel.has_value())
        level = 2;
    else if (static_cast<std::uint32_t>(*securityLevel) <= 5)
        level = *securityLevel;

    using Anchors = SharedContexts::Anchors;
    const auto noAnchors = [](ssl::context&) { return std::vector<boost::system::error_code>(); };
    const auto keyOf = [level](Anchors anchors) {
        SharedContexts::Key key;
        key.securityLevel = level;
        key.anchors = anchors;
        return key;
    };
    if (allowSelfSigned) {
        logging::warn("allow_self_signed is set: server certificates from unknown or "
                      "self-signed issuers are accepted");
        return sharedContexts().get(keyOf(Anchors::None), noAnchors);
    }
    if (caPath.empty()) {
        return sharedContexts().get(keyOf(Anchors::SystemStore),
                                    [](ssl::context& made) { return addSystemAnchors(made); });
    }

    std::optional<ssl::context> context;
    const bool loaded = visitCertificatePath(caPath, [&](PathKind kind) {
        const auto key = kind == PathKind::File ? fileKey(level, caPath) : std::nullopt;
        if (key) {
            context.emplace(sharedContexts().get(*key, [&](ssl::context& made) {
                loadPath(caPath, kind, made);
                return noAnchors(made);
            }));
        } else {
            context.emplace(freshContext(level));
            loadPath(caPath, kind, *context);
        }
    });
    if (loaded) return std::move(*context);
    logging::error("Failed trying to load certificates from path: \"", caPath, "\"");
    return sharedContexts().get(keyOf(Anchors::None), noAnchors);
}

}  // namespace nc::http::impl
