// One HTTP exchange of the WinINet stand-in over libcurl, with OpenSSL checking the server's
// certificate the way WinINet does: the security flags of the request forgive only the kinds of
// failure they name, and a refused certificate is reported with the WinINet error of its kind.
#include <curl/curl.h>
#include <dlfcn.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <memory>
#include <string_view>
#include <utility>

#include "platform/ip_address.h"
#include "platform/wininet.h"
#include "platform/wininet_exchange.h"

namespace qvplatform::wininet {
namespace {

using Clock = std::chrono::steady_clock;

// How long one wait for the network lasts at most. A close of the request handle ends the wait
// at once (curl_multi_wakeup); this bounds the wait should the wake-up be refused.
constexpr int kMaxWaitMs = 100;
constexpr DWORD kNoLimit = 0xFFFFFFFF;
constexpr const char* kCurlLibrary = "libcurl.so.4";

// libcurl, loaded at the first exchange rather than linked: linked, it and the two dozen
// libraries it needs (LDAP, Kerberos, GnuTLS, SSH, ...) were loaded and relocated by every
// process that loads the stand-in, most of which never make an HTTP exchange.
struct CurlLibrary {
    CURLcode (*globalInit)(long);
    CURL* (*easyInit)();
    void (*easyCleanup)(CURL*);
    CURLcode (*easySetopt)(CURL*, CURLoption, ...);
    CURLcode (*easyGetinfo)(CURL*, CURLINFO, ...);
    CURLM* (*multiInit)();
    CURLMcode (*multiCleanup)(CURLM*);
    CURLMcode (*multiAddHandle)(CURLM*, CURL*);
    CURLMcode (*multiRemoveHandle)(CURLM*, CURL*);
    CURLMcode (*multiPerform)(CURLM*, int*);
    CURLMcode (*multiPoll)(CURLM*, struct curl_waitfd*, unsigned int, int, int*);
    CURLMcode (*multiWakeup)(CURLM*);
    CURLMsg* (*multiInfoRead)(CURLM*, int*);
    curl_slist* (*slistAppend)(curl_slist*, const char*);
    void (*slistFreeAll)(curl_slist*);
};

[[noreturn]] void curlMissing(const char* what)
{
    std::fprintf(stderr, "WinINet stand-in: cannot load libcurl (%s; package libcurl4)\n", what);
    std::abort();
}

template <typename F>
void take(void* library, const char* name, F& function)
{
    function = reinterpret_cast<F>(dlsym(library, name));
    if (function == nullptr) curlMissing(name);
}

// Loaded and initialised once; it stays loaded for the life of the process. A process without
// the library ends here with a message, as it would have at its start when it was linked.
const CurlLibrary& curl()
{
    static const CurlLibrary loaded = [] {
        void* library = dlopen(kCurlLibrary, RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr) curlMissing(kCurlLibrary);
        CurlLibrary f{};
        take(library, "curl_global_init", f.globalInit);
        take(library, "curl_easy_init", f.easyInit);
        take(library, "curl_easy_cleanup", f.easyCleanup);
        take(library, "curl_easy_setopt", f.easySetopt);
        take(library, "curl_easy_getinfo", f.easyGetinfo);
        take(library, "curl_multi_init", f.multiInit);
        take(library, "curl_multi_cleanup", f.multiCleanup);
        take(library, "curl_multi_add_handle", f.multiAddHandle);
        take(library, "curl_multi_remove_handle", f.multiRemoveHandle);
        take(library, "curl_multi_perform", f.multiPerform);
        take(library, "curl_multi_poll", f.multiPoll);
        take(library, "curl_multi_wakeup", f.multiWakeup);
        take(library, "curl_multi_info_read", f.multiInfoRead);
        take(library, "curl_slist_append", f.slistAppend);
        take(library, "curl_slist_free_all", f.slistFreeAll);
        f.globalInit(CURL_GLOBAL_DEFAULT);
        return f;
    }();
    return loaded;
}

// The ex-data slot of an SSL_CTX that points to the transfer it was made for.
int transferSlot()
{
    static const int slot = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return slot;
}

struct Transfer {
    const ExchangeRequest& request;
    ExchangeResponse& response;
    bool connected = false;  // the connection (and TLS) is up; the receive time-out applies
    Clock::time_point lastActivity = Clock::now();
    curl_off_t uploaded = 0;
    curl_off_t downloaded = 0;
    int certificateError = X509_V_OK;  // the first certificate failure that was not forgiven
    bool headersComplete = false;
};

// ---- Certificate check ------------------------------------------------------------------------

bool issuerError(int error)
{
    switch (error) {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_CERT_UNTRUSTED:
        return true;
    default:
        return false;
    }
}

bool dateError(int error)
{
    switch (error) {
    case X509_V_ERR_CERT_NOT_YET_VALID:
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_ERROR_IN_CERT_NOT_BEFORE_FIELD:
    case X509_V_ERR_ERROR_IN_CERT_NOT_AFTER_FIELD:
        return true;
    default:
        return false;
    }
}

bool nameError(int error)
{
    return error == X509_V_ERR_HOSTNAME_MISMATCH || error == X509_V_ERR_IP_ADDRESS_MISMATCH;
}

bool forgiven(int error, DWORD flags)
{
    return ((flags & SECURITY_FLAG_IGNORE_UNKNOWN_CA) != 0 && issuerError(error)) ||
           ((flags & SECURITY_FLAG_IGNORE_CERT_DATE_INVALID) != 0 && dateError(error)) ||
           ((flags & SECURITY_FLAG_IGNORE_CERT_CN_INVALID) != 0 && nameError(error));
}

DWORD certificateErrorCode(int error)
{
    if (dateError(error)) return ERROR_INTERNET_SEC_CERT_DATE_INVALID;
    if (nameError(error)) return ERROR_INTERNET_SEC_CERT_CN_INVALID;
    if (issuerError(error)) return ERROR_INTERNET_INVALID_CA;
    return ERROR_INTERNET_SEC_CERT_ERRORS;
}

// OpenSSL calls this for every certificate of the chain and every failure found. A forgiven
// failure is cleared, so that the handshake's result (which curl checks again) stays good.
int verifyCertificate(int ok, X509_STORE_CTX* store)
{
    auto* ssl = static_cast<SSL*>(
        X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    auto* transfer = ssl != nullptr ? static_cast<Transfer*>(SSL_CTX_get_ex_data(
                                          SSL_get_SSL_CTX(ssl), transferSlot()))
                                    : nullptr;
    if (ok == 1) return 1;
    const int error = X509_STORE_CTX_get_error(store);
    if (transfer == nullptr) return 0;
    if (forgiven(error, transfer->request.securityFlags)) {
        X509_STORE_CTX_set_error(store, X509_V_OK);
        return 1;
    }
    if (transfer->certificateError == X509_V_OK) transfer->certificateError = error;
    return 0;
}

// curl hands over the TLS context of the connection before the handshake: OpenSSL then checks
// the chain (with our callback) and the server's name itself, so that each failure is known by
// its kind. curl's own name check stays on as well.
CURLcode prepareTls(CURL*, void* context, void* user)
{
    auto* ctx = static_cast<SSL_CTX*>(context);
    auto* transfer = static_cast<Transfer*>(user);
    if (SSL_CTX_set_ex_data(ctx, transferSlot(), transfer) != 1) return CURLE_SSL_CONNECT_ERROR;
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, verifyCertificate);
    if ((transfer->request.securityFlags & SECURITY_FLAG_IGNORE_CERT_CN_INVALID) == 0) {
        X509_VERIFY_PARAM* param = SSL_CTX_get0_param(ctx);
        const std::string& host = transfer->request.host;
        const int set = isIpAddress(host)
                            ? X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str())
                            : X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
        if (set != 1) return CURLE_SSL_CONNECT_ERROR;
    }
    return CURLE_OK;
}

// ---- Transfer callbacks ---------------------------------------------------------------------

std::string_view withoutLineEnd(std::string_view line)
{
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    return line;
}

// Header lines of every response curl reads; an interim (1xx) response is replaced by the next
// status line, and trailers after the final response's headers are not kept.
size_t onHeader(char* data, size_t size, size_t count, void* user)
{
    auto* transfer = static_cast<Transfer*>(user);
    transfer->lastActivity = Clock::now();
    const std::string_view line = withoutLineEnd(std::string_view(data, size * count));
    ExchangeResponse& response = transfer->response;
    if (line.substr(0, 5) == "HTTP/") {
        response.statusLine = line;
        response.headerLines.clear();
        transfer->headersComplete = false;
        const std::size_t codeStart = std::min(line.find(' '), line.size());
        std::string_view rest = line.substr(codeStart);
        while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
        const std::size_t codeEnd = std::min(rest.find(' '), rest.size());
        response.statusCode = rest.substr(0, codeEnd);
        response.statusText = codeEnd < rest.size() ? rest.substr(codeEnd + 1) : "";
    } else if (line.empty()) {
        transfer->headersComplete = true;
    } else if (!transfer->headersComplete) {
        response.headerLines.emplace_back(line);
    }
    return size * count;
}

size_t onBody(char* data, size_t size, size_t count, void* user)
{
    auto* transfer = static_cast<Transfer*>(user);
    transfer->lastActivity = Clock::now();
    transfer->response.body.append(data, size * count);
    return size * count;
}

int onProgress(void* user, curl_off_t, curl_off_t downloaded, curl_off_t, curl_off_t uploaded)
{
    auto* transfer = static_cast<Transfer*>(user);
    if (uploaded != transfer->uploaded || downloaded != transfer->downloaded) {
        transfer->uploaded = uploaded;
        transfer->downloaded = downloaded;
        transfer->lastActivity = Clock::now();
    }
    return transfer->request.cancel != nullptr && transfer->request.cancel->cancelled() ? 1 : 0;
}

int onConnected(void* user, char*, char*, int, int)
{
    auto* transfer = static_cast<Transfer*>(user);
    transfer->connected = true;
    transfer->lastActivity = Clock::now();
    return CURL_PREREQFUNC_OK;
}

// ---- Errors -----------------------------------------------------------------------------------

DWORD errorCode(CURLcode code, const Transfer& transfer, long osError)
{
    if (transfer.certificateError != X509_V_OK)
        return certificateErrorCode(transfer.certificateError);
    switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
        return ERROR_INTERNET_TIMEOUT;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
        return ERROR_INTERNET_NAME_NOT_RESOLVED;
    case CURLE_COULDNT_CONNECT:
        return ERROR_INTERNET_CANNOT_CONNECT;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
        return osError == ECONNRESET || osError == EPIPE ? ERROR_INTERNET_CONNECTION_RESET
                                                         : ERROR_INTERNET_CONNECTION_ABORTED;
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
        return ERROR_INTERNET_CONNECTION_ABORTED;
    case CURLE_PEER_FAILED_VERIFICATION:
        return ERROR_INTERNET_SEC_CERT_ERRORS;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
    case CURLE_USE_SSL_FAILED:
        return ERROR_INTERNET_SECURITY_CHANNEL_ERROR;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
        return ERROR_HTTP_INVALID_SERVER_RESPONSE;
    case CURLE_OUT_OF_MEMORY:
        return ERROR_NOT_ENOUGH_MEMORY;
    default:
        return ERROR_INTERNET_INTERNAL_ERROR;
    }
}

// ---- Request set-up -----------------------------------------------------------------------------

std::string headerName(std::string_view line)
{
    std::string_view name = line.substr(0, std::min(line.find(':'), line.size()));
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
    return lowerCase(name);
}

struct SlistDeleter {
    void operator()(curl_slist* list) const { curl().slistFreeAll(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

bool append(Slist& list, const std::string& line)
{
    curl_slist* grown = curl().slistAppend(list.get(), line.c_str());
    if (grown == nullptr) return false;
    (void)list.release();
    list.reset(grown);
    return true;
}

// A caller's header line as curl sends it as given: curl takes a line with nothing after its
// colon for the removal of a header of its own, and sends "Name;" as the header with an empty
// value.
std::string callerHeaderLine(std::string_view line)
{
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos ||
        line.find_first_not_of(" \t", colon + 1) != std::string_view::npos)
        return std::string(line);
    return std::string(line.substr(0, colon)) + ";";
}

// The caller's header lines, and empty entries that keep curl from adding headers of its own
// (an empty "Name:" entry removes that header).
bool buildHeaders(const ExchangeRequest& request, Slist& list, bool& callerAgent)
{
    bool accept = false, expect = false, contentType = false, proxyConnection = false;
    for (const std::string& line : request.headerLines) {
        const std::string name = headerName(line);
        accept = accept || name == "accept";
        expect = expect || name == "expect";
        contentType = contentType || name == "content-type";
        callerAgent = callerAgent || name == "user-agent";
        proxyConnection = proxyConnection || name == "proxy-connection";
        if (!append(list, callerHeaderLine(line))) return false;
    }
    return (accept || append(list, "Accept:")) && (expect || append(list, "Expect:")) &&
           (contentType || append(list, "Content-Type:")) &&
           (proxyConnection || append(list, "Proxy-Connection:"));
}

std::string urlOf(const ExchangeRequest& request)
{
    const bool ipv6 = request.host.find(':') != std::string::npos;
    return std::string(request.secure ? "https://" : "http://") + (ipv6 ? "[" : "") +
           request.host + (ipv6 ? "]" : "") + ":" + std::to_string(request.port) + request.target;
}

// Disarms the cancel's wake-up before the multi handle it wakes is cleaned up.
class WakeArmed {
public:
    WakeArmed(ExchangeCancel* cancel, CURLM* multi) : cancel_(cancel)
    {
        if (cancel_ != nullptr) cancel_->arm([multi] { curl().multiWakeup(multi); });
    }
    ~WakeArmed()
    {
        if (cancel_ != nullptr) cancel_->disarm();
    }
    WakeArmed(const WakeArmed&) = delete;
    WakeArmed& operator=(const WakeArmed&) = delete;

private:
    ExchangeCancel* const cancel_;
};

struct EasyDeleter {
    void operator()(CURL* easy) const { curl().easyCleanup(easy); }
};
struct MultiDeleter {
    void operator()(CURLM* multi) const { curl().multiCleanup(multi); }
};

#define QV_SET(option, value)                                                                      \
    if (curl().easySetopt(easy, option, value) != CURLE_OK) return false

bool configure(CURL* easy, Transfer& transfer, const std::string& url, curl_slist* headers,
               bool callerAgent)
{
    const ExchangeRequest& request = transfer.request;
    QV_SET(CURLOPT_URL, url.c_str());
    QV_SET(CURLOPT_PROTOCOLS_STR, "http,https");
    QV_SET(CURLOPT_PATH_AS_IS, 1L);
    QV_SET(CURLOPT_NOSIGNAL, 1L);
    QV_SET(CURLOPT_FORBID_REUSE, 1L);
    QV_SET(CURLOPT_HTTP_VERSION,
           request.http10 ? CURL_HTTP_VERSION_1_0 : CURL_HTTP_VERSION_1_1);
    QV_SET(CURLOPT_HTTP_CONTENT_DECODING, 0L);
    QV_SET(CURLOPT_PROXY, request.proxy.c_str());  // "": direct, whatever the environment says
    const DWORD connectMs = request.connectTimeoutMs == kNoLimit ? 0 : request.connectTimeoutMs;
    QV_SET(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connectMs));

    if (request.sendBody) {
        QV_SET(CURLOPT_POST, 1L);
        QV_SET(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
        // Never null, also for an empty body: a null pointer has curl read the body from stdin.
        QV_SET(CURLOPT_POSTFIELDS, request.body.empty() ? "" : request.body.data());
    } else if (request.verb == "HEAD") {
        QV_SET(CURLOPT_NOBODY, 1L);
    } else {
        QV_SET(CURLOPT_HTTPGET, 1L);
    }
    QV_SET(CURLOPT_CUSTOMREQUEST, request.verb.c_str());
    QV_SET(CURLOPT_HTTPHEADER, headers);
    if (!callerAgent && !request.agent.empty()) QV_SET(CURLOPT_USERAGENT, request.agent.c_str());

    QV_SET(CURLOPT_SSL_VERIFYPEER, 1L);
    QV_SET(CURLOPT_SSL_VERIFYHOST,
           (request.securityFlags & SECURITY_FLAG_IGNORE_CERT_CN_INVALID) != 0 ? 0L : 2L);
    QV_SET(CURLOPT_SSL_SESSIONID_CACHE, 0L);
    if (request.secure) {
        QV_SET(CURLOPT_SSL_CTX_FUNCTION, prepareTls);
        QV_SET(CURLOPT_SSL_CTX_DATA, &transfer);
    }

    QV_SET(CURLOPT_HEADERFUNCTION, onHeader);
    QV_SET(CURLOPT_HEADERDATA, &transfer);
    QV_SET(CURLOPT_WRITEFUNCTION, onBody);
    QV_SET(CURLOPT_WRITEDATA, &transfer);
    QV_SET(CURLOPT_NOPROGRESS, 0L);
    QV_SET(CURLOPT_XFERINFOFUNCTION, onProgress);
    QV_SET(CURLOPT_XFERINFODATA, &transfer);
    QV_SET(CURLOPT_PREREQFUNCTION, onConnected);
    QV_SET(CURLOPT_PREREQDATA, &transfer);
    return true;
}

#undef QV_SET

}  // namespace

void ExchangeCancel::cancel()
{
    cancelled_ = true;
    const std::lock_guard lock(mutex_);
    if (wake_) wake_();
}

void ExchangeCancel::arm(std::function<void()> wake)
{
    const std::lock_guard lock(mutex_);
    wake_ = std::move(wake);
}

void ExchangeCancel::disarm()
{
    const std::lock_guard lock(mutex_);
    wake_ = nullptr;
}

std::string lowerCase(std::string_view text)
{
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

DWORD performExchange(const ExchangeRequest& request, ExchangeResponse& response)
{
    curl();  // loaded and initialised before the first handle
    Transfer transfer{request, response};
    Slist headers;
    bool callerAgent = false;
    if (!buildHeaders(request, headers, callerAgent)) return ERROR_NOT_ENOUGH_MEMORY;
    const std::string url = urlOf(request);
    const std::string trustAnchors = caFile();

    std::unique_ptr<CURL, EasyDeleter> easy(curl().easyInit());
    std::unique_ptr<CURLM, MultiDeleter> multi(curl().multiInit());
    if (!easy || !multi) return ERROR_NOT_ENOUGH_MEMORY;
    if (!configure(easy.get(), transfer, url, headers.get(), callerAgent))
        return ERROR_INTERNET_INTERNAL_ERROR;
    if (!trustAnchors.empty() &&
        (curl().easySetopt(easy.get(), CURLOPT_CAINFO, trustAnchors.c_str()) != CURLE_OK ||
         curl().easySetopt(easy.get(), CURLOPT_CAPATH, nullptr) != CURLE_OK))
        return ERROR_INTERNET_INTERNAL_ERROR;
    if (curl().multiAddHandle(multi.get(), easy.get()) != CURLM_OK)
        return ERROR_INTERNET_INTERNAL_ERROR;
    // Armed before the first check of the mark: a close after that check wakes the wait after it.
    const WakeArmed wakeOnCancel(request.cancel, multi.get());

    // curl's own limits cover the connection; the receive time-out is a limit on silence once
    // the connection is up, which curl has no option for, so this loop watches it.
    const auto receiveLimit = std::chrono::milliseconds(request.receiveTimeoutMs);
    const bool receiveLimited = request.receiveTimeoutMs != 0 && request.receiveTimeoutMs != kNoLimit;
    DWORD error = ERROR_SUCCESS;
    for (;;) {
        int running = 0;
        if (curl().multiPerform(multi.get(), &running) != CURLM_OK) {
            error = ERROR_INTERNET_INTERNAL_ERROR;
            break;
        }
        if (running == 0) break;
        if (request.cancel != nullptr && request.cancel->cancelled()) {
            error = ERROR_INTERNET_OPERATION_CANCELLED;
            break;
        }
        int waitMs = kMaxWaitMs;
        if (receiveLimited && transfer.connected) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                transfer.lastActivity + receiveLimit - Clock::now());
            if (left.count() <= 0) {
                error = ERROR_INTERNET_TIMEOUT;
                break;
            }
            waitMs = static_cast<int>(std::min<long long>(waitMs, left.count() + 1));
        }
        if (curl().multiPoll(multi.get(), nullptr, 0, waitMs, nullptr) != CURLM_OK) {
            error = ERROR_INTERNET_INTERNAL_ERROR;
            break;
        }
    }
    if (error == ERROR_SUCCESS) {
        int queued = 0;
        CURLcode result = CURLE_OK;
        while (CURLMsg* message = curl().multiInfoRead(multi.get(), &queued))
            if (message->msg == CURLMSG_DONE) result = message->data.result;
        if (result == CURLE_ABORTED_BY_CALLBACK) {
            error = ERROR_INTERNET_OPERATION_CANCELLED;
        } else if (result != CURLE_OK) {
            long osError = 0;
            curl().easyGetinfo(easy.get(), CURLINFO_OS_ERRNO, &osError);
            error = errorCode(result, transfer, osError);
        } else if (response.statusLine.empty()) {
            error = ERROR_HTTP_INVALID_SERVER_RESPONSE;
        }
    }
    curl().multiRemoveHandle(multi.get(), easy.get());
    return error;
}

}  // namespace qvplatform::wininet
