// The WinINet client: prepares the WinINet calls of one exchange, converts the answer into a
// Response and WinINet's errors into the nc::http exceptions.
#include "http/legacy_client.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <sstream>
#include <stdexcept>
#include <utility>
#include <vector>

#include "http/exceptions.h"
#include "http/proxy.h"
#include "http/url.h"
#include "platform/kernel32.h"
#include "runtime/error_codes.h"
#include "runtime/log.h"
#include "runtime/openssl_thread_state.h"
#include "runtime/request_cancel.h"
#include "runtime/scope_trace.h"
#include "runtime/tile_lock_check.h"
#include "storage/configuration.h"

namespace nc::http {

namespace {

constexpr DWORD kReadPieceSize = 16384;
constexpr DWORD kUrlPartSize = 2048;
// The most body bytes a response may have: the asynchronous client's limit, so that the two
// clients take and refuse the same answers.
constexpr std::size_t kResponseBodyLimit = 8388608;

// Closes a connection or request handle when the exchange leaves, also by an exception, or
// earlier from another thread: closing a request handle ends a WinINet call blocked on it.
class HandleCloser {
public:
    explicit HandleCloser(HINTERNET handle) : handle_(handle) {}
    ~HandleCloser() { close(); }
    HandleCloser(const HandleCloser&) = delete;
    HandleCloser& operator=(const HandleCloser&) = delete;

    // Once, whoever comes first.
    void close() noexcept
    {
        if (!closed_.exchange(true)) InternetCloseHandle(handle_);
    }

private:
    HINTERNET handle_;
    std::atomic<bool> closed_{false};
};

bool setDwordOption(HINTERNET handle, DWORD option, DWORD value)
{
    return InternetSetOptionW(handle, option, &value, sizeof value) != FALSE;
}

int toStatusCode(const std::string& text)
{
    try {
        return std::stoi(text);
    } catch (const std::invalid_argument&) {
        throw std::invalid_argument("invalid stoi argument");
    } catch (const std::out_of_range&) {
        throw std::out_of_range("stoi argument out of range");
    }
}

class LegacyClientImpl : public Client {
public:
    LegacyClientImpl(const std::string& proxyServer, const std::string& proxyBypass,
                     bool allowSelfSigned)
        : allowSelfSigned_(allowSelfSigned)
    {
        QV_TRACE(logging::DEBUG);
        root_ = InternetOpenA("Quorvane",
                              proxyServer.empty() ? INTERNET_OPEN_TYPE_DIRECT
                                                  : INTERNET_OPEN_TYPE_PROXY,
                              proxyServer.empty() ? nullptr : proxyServer.c_str(),
                              proxyBypass.empty() ? nullptr : proxyBypass.c_str(), 0);
        if (root_ == nullptr) {
            throw Exception(
                "LegacyClientImpl::LegacyClientImpl()   InternetOpenA failed, GetLastError(): " +
                std::to_string(GetLastError()));
        }
    }

    ~LegacyClientImpl() override
    {
        QV_TRACE(logging::DEBUG);
        InternetCloseHandle(root_);
    }

    LegacyClientImpl(const LegacyClientImpl&) = delete;
    LegacyClientImpl& operator=(const LegacyClientImpl&) = delete;

    Response SendRequest(const Request& request) override
    {
        // First, so that it runs last: OpenSSL's state of this thread (the request's signature
        // made it, WinINet's TLS may have) goes once the handles are closed, whichever way the
        // call ends.
        const OpenSslThreadStateRelease releaseThreadState;
        QV_TRACE(logging::DEBUG);
        checkNoTileLockHeld("HTTP request");
        char host[kUrlPartSize] = {};
        char path[kUrlPartSize] = {};
        URL_COMPONENTSA parts{};
        parts.dwStructSize = sizeof parts;
        parts.lpszHostName = host;
        parts.dwHostNameLength = sizeof host;
        parts.lpszUrlPath = path;
        parts.dwUrlPathLength = sizeof path;
        // The path goes out exactly as written, escapes and all: it is the path the caller may
        // have signed, and a decoded "%2F", "%23" or "%3F" would change what the server reads.
        if (!InternetCrackUrlA(request.url.full.c_str(), 0, 0, &parts)) throw InvalidUrl();

        const DWORD timeoutMs = static_cast<DWORD>(request.timeout) * 1000;
        if (!setDwordOption(root_, INTERNET_OPTION_CONNECT_TIMEOUT, timeoutMs)) {
            throw Exception("LegacyClientImpl::SendRequest Error while setting connect Timeout");
        }

        logging::debug("Connecting to ", host, ":", parts.nPort);
        HINTERNET connection = InternetConnectA(root_, host, parts.nPort, nullptr, nullptr,
                                                INTERNET_SERVICE_HTTP, 0, 0);
        if (connection == nullptr) throwConnectError(GetLastError());
        const HandleCloser closeConnection(connection);

        logging::debug("HTTP ", request);
        const DWORD flags = parts.nScheme == INTERNET_SCHEME_HTTPS ? INTERNET_FLAG_SECURE : 0;
        HINTERNET handle = HttpOpenRequestA(connection, request.method.c_str(), path, nullptr,
                                            nullptr, nullptr, flags, 0);
        if (handle == nullptr) {
            throw InvalidRequestException(
                "LegacyClientImpl::SendRequest Error while opening request");
        }
        HandleCloser closeRequest(handle);

        if (!setDwordOption(handle, INTERNET_OPTION_CONTROL_RECEIVE_TIMEOUT, timeoutMs)) {
            throw Exception("LegacyClientImpl::SendRequest Error while setting receive Timeout");
        }
        if (allowSelfSigned_) allowUnknownCa(handle);

        // A cancel on another thread closes the request handle, which ends the send or a read
        // that waits; the handle is not used again once the token says so.
        const RequestCancel::Armed armed(request.cancel, [&closeRequest] { closeRequest.close(); });
        if (!armed.given())
            throw RequestCancelledException("The request was given up before it was sent");
        try {
            Response response = exchange(handle, request);
            if (armed.given()) return response;
        } catch (...) {
            if (armed.given()) throw;
        }
        logging::debug("LegacyClientImpl::SendRequest: given up before its answer: ", request);
        throw RequestCancelledException("The request was given up before its answer");
    }

private:
    // Sends the request on `handle` and reads the whole answer.
    static Response exchange(HINTERNET handle, const Request& request)
    {
        std::string headerText;
        for (const auto& [name, value] : request.headers) {
            headerText += name + ": " + value + "\r\n";
        }
        logging::debug("Sending request");
        const bool sent =
            HttpSendRequestA(handle, headerText.empty() ? nullptr : headerText.c_str(),
                             static_cast<DWORD>(headerText.size()),
                             request.body.empty() ? nullptr
                                                  : const_cast<char*>(request.body.data()),
                             static_cast<DWORD>(request.body.size()));
        if (!sent) {
            throwWinInetError(GetLastError(),
                              "LegacyClientImpl::SendRequest   HttpSendRequestA failed!");
        }

        Response response;
        response.status = toStatusCode(getWinInetResponseInfo(handle, HTTP_QUERY_STATUS_CODE));
        response.reason = getWinInetResponseInfo(handle, HTTP_QUERY_STATUS_TEXT);
        response.headers =
            parseWinInetRawHeaders(getWinInetResponseInfo(handle, HTTP_QUERY_RAW_HEADERS));
        const std::string body = getWinInetResponseContent(handle);
        response.body.assign(body.begin(), body.end());
        return response;
    }

    [[noreturn]] static void throwConnectError(DWORD error)
    {
        const std::string detail =
            "LegacyClientImpl::SendRequest Error while trying to connect. InternetConnectA()";
        switch (error) {
        case ERROR_INTERNET_TIMEOUT:
            throw TimeoutConnectException(detail);
        case ERROR_INTERNET_CONNECTION_ABORTED:
        case ERROR_INTERNET_CONNECTION_RESET:
            throw FailedConnectException(detail);
        default:  // ERROR_INTERNET_CANNOT_CONNECT among them
            throw CantConnectException(detail);
        }
    }

    // Forgives an untrusted certificate authority only; a failure is logged, not raised.
    static void allowUnknownCa(HINTERNET request)
    {
        logging::debug("allow_self_signed is true in the configuration. HTTP client will be "
                       "configured to allow insecure connections.");
        DWORD securityFlags = 0;
        DWORD length = sizeof securityFlags;
        if (!InternetQueryOptionW(request, INTERNET_OPTION_SECURITY_FLAGS, &securityFlags,
                                  &length)) {
            logging::error("InternetQueryOption failed, HTTP client could not be configured to "
                           "allow insecure connections. Error code: ",
                           err::fromWin32Error(GetLastError()));
            return;
        }
        securityFlags |= SECURITY_FLAG_IGNORE_UNKNOWN_CA;
        if (!setDwordOption(request, INTERNET_OPTION_SECURITY_FLAGS, securityFlags)) {
            logging::error("InternetSetOption failed, HTTP client could not be configured to "
                           "allow insecure connections. Error code: ",
                           err::fromWin32Error(GetLastError()));
        }
    }

    HINTERNET root_ = nullptr;
    bool allowSelfSigned_;
};

}  // namespace

std::shared_ptr<Client> createLegacyClient(const Configuration& configuration)
{
    const ProxySettings proxy = configuredOrSystemProxy(
        configuration.proxy_server, configuration.proxy_bypass, logging::DEBUG);
    return std::make_shared<LegacyClientImpl>(proxy.server, proxy.bypass,
                                              configuration.allow_self_signed);
}

void throwWinInetError(DWORD error, const std::string& detail)
{
    switch (error) {
    case ERROR_INTERNET_TIMEOUT:
        throw TimeoutRecvException(detail);
    case ERROR_INTERNET_NAME_NOT_RESOLVED:
        throw NameResolutionException(detail);
    case ERROR_INTERNET_CANNOT_CONNECT:
        throw CantConnectException(detail);
    case ERROR_INTERNET_CONNECTION_ABORTED:
    case ERROR_INTERNET_CONNECTION_RESET:
        throw FailedConnectException(detail);
    case ERROR_INTERNET_SEC_CERT_DATE_INVALID:
        throw InvalidCertDateException(detail);
    case ERROR_INTERNET_SEC_CERT_CN_INVALID:
        throw InvalidCNException(detail);
    case ERROR_INTERNET_INVALID_CA:
        throw InvalidCAException(detail);
    case ERROR_INTERNET_SEC_CERT_ERRORS:
    case ERROR_INTERNET_SEC_CERT_NO_REV:
    case ERROR_INTERNET_SEC_CERT_REV_FAILED:
        throw CertErrorException(detail);
    case ERROR_HTTP_INVALID_SERVER_RESPONSE:
        throw InvalidResponseException(detail);
    case ERROR_HTTP_INVALID_QUERY_REQUEST:
        throw InvalidRequestException(detail);
    default:
        throw Exception(detail);
    }
}

std::string getWinInetResponseInfo(HINTERNET request, DWORD infoLevel)
{
    std::vector<char> buffer(4096);
    for (;;) {
        std::fill(buffer.begin(), buffer.end(), '\0');
        DWORD length = static_cast<DWORD>(buffer.size());
        DWORD index = 0;
        if (HttpQueryInfoA(request, infoLevel, buffer.data(), &length, &index)) {
            return std::string(buffer.data(), length);
        }
        const DWORD error = GetLastError();
        if (error != ERROR_INSUFFICIENT_BUFFER) {
            throwWinInetError(error,
                              "LegacyClientImpl::SendRequest   getWinInetResponseInfo  Error "
                              "retrieving: " +
                                  std::to_string(infoLevel));
        }
        buffer.resize(length);
    }
}

std::string getWinInetResponseContent(HINTERNET request)
{
    const char* const detail =
        "LegacyClientImpl::SendRequest   getWinInetResponseContent Error retrieving content data!";
    std::string content;
    std::vector<char> piece(kReadPieceSize);
    for (;;) {
        DWORD available = 0;
        if (!InternetQueryDataAvailable(request, &available, 0, 0)) {
            throwWinInetError(GetLastError(), detail);
        }
        if (available == 0) return content;
        while (available > 0) {
            DWORD read = 0;
            if (!InternetReadFile(request, piece.data(), std::min(available, kReadPieceSize),
                                  &read)) {
                throwWinInetError(GetLastError(), detail);
            }
            // A successful read of nothing is the end of the body.
            if (read == 0) return content;
            // Refused as soon as it grows past the limit, before more of it is read.
            if (read > kResponseBodyLimit - content.size())
                throw InvalidResponseException("Receive: body limit exceeded");
            content.append(piece.data(), read);
            available -= std::min(read, available);
        }
    }
}

Headers parseWinInetRawHeaders(const std::string& raw)
{
    Headers headers;
    std::size_t start = 0;
    while (start < raw.size()) {
        std::size_t end = raw.find('\0', start);
        if (end == std::string::npos) end = raw.size();
        const std::string line = raw.substr(start, end - start);
        if (line.empty()) break;
        start = end + 1;
        const std::size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        const std::size_t value = line.find_first_not_of(' ', colon + 1);
        headers.emplace_back(line.substr(0, colon),
                             value == std::string::npos ? std::string() : line.substr(value));
    }
    return headers;
}

}  // namespace nc::http
