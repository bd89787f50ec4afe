#include "http/async_client.h"

#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <string_view>
#include <utility>

#include "http/exceptions.h"
#include "http/tls_context.h"
#include "runtime/error_codes.h"
#include "runtime/log.h"
#include "runtime/openssl_thread_state.h"
#include "runtime/request_cancel.h"
#include "runtime/scope_trace.h"
#include "runtime/tile_lock_check.h"

namespace nc::http::impl {

namespace bhttp = boost::beast::http;

namespace {

BrowserLikeProxyChecker makeProxyChecker(const std::string& proxy, const std::string& bypass)
{
    std::optional<Url> proxyUrl;
    if (!proxy.empty()) proxyUrl.emplace(proxy);
    return BrowserLikeProxyChecker(std::move(proxyUrl), splitBypassList(bypass));
}

bhttp::verb methodOf(const std::string& method)
{
    if (method == "GET") return bhttp::verb::get;
    if (method == "HEAD") return bhttp::verb::head;
    if (method == "POST") return bhttp::verb::post;
    if (method == "PUT") return bhttp::verb::put;
    throw InvalidArgument("http_request", "Method should be one of GET, HEAD, POST or PUT",
                          err::GENERIC_ERROR);
}

// A field name is an HTTP token; a value holds no line break or NUL. Anything else would let a
// caller's text add fields or end the header block early.
bool isTokenCharacter(unsigned char c)
{
    if (c >= '0' && c <= '9') return true;
    if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

void setField(BeastRequest& message, const std::string& name, const std::string& value)
{
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) {
            return isTokenCharacter(static_cast<unsigned char>(c));
        }))
        throw boost::system::system_error(bhttp::error::bad_field);
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
        throw boost::system::system_error(bhttp::error::bad_value);
    message.set(name, value);
}

}  // namespace

HttpClientImpl::HttpClientImpl(const std::string& proxy, const std::string& bypass,
                               bool allowSelfSigned, std::optional<std::int32_t> securityLevel,
                               const std::string& caPath)
    : proxyChecker_(makeProxyChecker(proxy, bypass)),
      allowSelfSigned_(allowSelfSigned),
      io_(std::make_unique<boost::asio::io_context>()),
      tls_(makeTlsClientContext(allowSelfSigned, securityLevel, caPath))
{
}

HttpClientImpl::~HttpClientImpl() = default;

Response HttpClientImpl::SendRequest(const Request& request)
{
    // First, so that it runs last: after the exchange and its connection are gone, whichever
    // way the call ends.
    const OpenSslThreadStateRelease releaseThreadState;
    QV_TRACE(logging::DEBUG, request);
    checkNoTileLockHeld("HTTP request");
    if (io_->stopped()) io_->restart();

    boost::system::error_code error;
    Phase phase = Phase::Init;
    BeastResponse received;
    logging::trace("HttpClientImpl::SendRequest: Creating request");
    Url url = request.url;
    std::optional<Url> proxy = proxyChecker_.proxyFor(url);
    BeastRequest message = buildBeastRequest(proxy, request);

    // Whole seconds times 1000 in the exchange's unsigned 32-bit milliseconds.
    const auto timeout = static_cast<std::uint32_t>(request.timeout) * 1000u;
    // The loop runs on this thread; a cancel from another one stops it, which is safe from any
    // thread, and the exchange is dropped with its handlers below.
    const RequestCancel::Armed armed(request.cancel, [io = io_.get()] { io->stop(); });
    if (!armed.given()) throw RequestCancelledException("The request was given up before it was sent");
    startHttpQuery(*io_, tls_, std::move(proxy), allowSelfSigned_, std::move(url),
                   std::move(message), timeout,
                   [&](boost::system::error_code e, Phase p, BeastResponse r) {
                       error = e;
                       phase = p;
                       received = std::move(r);
                   });
    logging::trace("HttpClientImpl::SendRequest: Running IO Loop!");
    io_->run();
    logging::trace("HttpClientImpl::SendRequest: IO Loop Finished!");
    if (!armed.given()) {
        // The handlers still pending hold the connection and refer to this call's locals: they
        // go, unrun, with the loop that holds them.
        io_ = std::make_unique<boost::asio::io_context>();
        logging::debug("HttpClientImpl::SendRequest: given up before its answer: ", request);
        throw RequestCancelledException("The request was given up before its answer");
    }
    return toResponse(error, phase, received);
}

BeastRequest buildBeastRequest(const std::optional<Url>& proxy, const Request& request)
{
    const Url& url = request.url;
    // A URL without a scheme is plain HTTP. The parser admits no other scheme, but a URL changed
    // after parsing must not go out as plain HTTP under a scheme that asked for something else.
    if (!url.scheme.empty() && url.scheme != "http" && url.scheme != "https")
        throw InvalidArgument("HttpQuery", "Only http or https schemes are supported",
                              err::GENERIC_ERROR);
    const bool tls = url.scheme == "https";
    const bool absoluteForm = proxy.has_value() && !tls;

    std::string target;
    if (absoluteForm) {
        target = url.full;
    } else {
        target = url.path.empty() ? "/" : url.path;
        if (!url.query.empty()) target += "?" + url.query;
        if (!url.fragment.empty()) target += "#" + url.fragment;
    }

    BeastRequest message(methodOf(request.method), target, 11);
    message.set(bhttp::field::host, url.host);
    message.set(bhttp::field::user_agent, "Quorvane");
    if (absoluteForm) {
        message.set(bhttp::field::proxy_connection, "close");
        if (!proxy->userinfo.empty())
            message.set(bhttp::field::proxy_authorization, proxyAuthorization(*proxy));
    }
    for (const auto& [name, value] : request.headers) setField(message, name, value);

    if (message.method() == bhttp::verb::post || message.method() == bhttp::verb::put) {
        message.body().assign(request.body.begin(), request.body.end());
        message.prepare_payload();
    }
    return message;
}

Response toResponse(const boost::system::error_code& error, Phase phase,
                    const BeastResponse& response)
{
    if (error && phase != Phase::Success) {
        const std::string detail = toString(phase) + ": " + error.message();
        logging::error("HttpClientImpl::SendRequest: Error on ", detail);
        const bool timedOut = error == boost::beast::error::timeout;
        switch (phase) {
        case Phase::DnsResolve:
            if (timedOut) throw NameResolutionTimeoutException(detail);
            throw NameResolutionException(detail);
        case Phase::Connect:
            // Every failure to connect that is not the deadline means the server cannot be
            // reached: refused, unreachable or reset alike.
            if (timedOut) throw TimeoutConnectException(detail);
            throw CantConnectException(detail);
        case Phase::SslProxySend:
        case Phase::SslProxyReceive:
            throw CantConnectException(detail);
        case Phase::SslHandshake:
            throw SecurityException(err::QV_HTTP_CERT_ERROR, detail);
        case Phase::Send:
            if (timedOut) throw TimeoutSendException(detail);
            throw InvalidRequestException(detail);
        case Phase::Receive:
            if (timedOut) throw TimeoutRecvException(detail);
            throw InvalidResponseException(detail);
        default:
            throw Exception(detail);
        }
    }

    Response result;
    result.status = static_cast<std::int32_t>(response.result_int());
    result.reason = reasonOf(response);
    result.body.assign(response.body().begin(), response.body().end());
    for (const auto& field : response)
        result.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    return result;
}

}  // namespace nc::http::impl
