/*
 * Carries one exchange through a chain of asynchronous steps, each started by the handler of the
 * one before: resolve, connect, for an https target an optional proxy tunnel and the TLS
 * handshake, then send, read the header and read the body. Each handler first checks for an error
 * or an exchange already finished, and only then moves the phase on, so a failure is reported with
 * the phase it happened in. One timer runs beside the chain. Whichever side sets the finished flag
 * first calls the completion; the other finds it set and leaves quietly.
 */
#include "http/exchange.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include <atomic>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "http/proxy.h"
#include "http/tls_context.h"
#include "runtime/base64.h"
#include "runtime/log.h"

namespace nc::http::impl {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr int WSAECONNREFUSED = 10061;

// The most body bytes a response may have (the parser's own default limit for responses).
constexpr std::uint64_t RESPONSE_BODY_LIMIT = 8388608;

// Boost compares categories like this one by address, so a code made with it does not equal the
// same number in Boost's own system category, although both are named "system".
class ProxyRefusalCategory : public boost::system::error_category {
public:
    const char* name() const noexcept override { return "system"; }
    std::string message(int value) const override
    {
        return value == WSAECONNREFUSED ? "Connection refused" : "Unknown error";
    }
};

// Clamps the deadline to the clock's last instant. Comparing with max - wait keeps the test itself
// from overflowing, as now + wait could. With a nanosecond clock, 1500 ms becomes 1,500,000,000
// ticks; 0 ms gives a deadline that is already due.
asio::steady_timer::time_point deadlineAfter(std::uint32_t milliseconds)
{
    using Clock = asio::steady_timer::clock_type;
    const auto now = Clock::now();
    const auto wait = std::chrono::duration_cast<Clock::duration>(
        std::chrono::milliseconds(milliseconds));
    if (now > Clock::time_point::max() - wait) return Clock::time_point::max();
    return now + wait;
}

// Keeps itself alive: each pending handler holds a shared pointer to the object, which goes away
// with the last of them. It must therefore be owned by a shared_ptr before start() is called,
// which is also why the work cannot begin in the constructor.
class HttpQuery : public std::enable_shared_from_this<HttpQuery> {
public:
    // The deadline is fixed here, at construction, not when the first operation starts. Only the
    // exact scheme "https" turns TLS on; any other, an empty one included, goes in plain text.
    HttpQuery(asio::io_context& io, asio::ssl::context& tls, std::optional<Url> proxy,
              bool allowSelfSigned, Url target, BeastRequest request,
              std::uint32_t timeoutMilliseconds, ExchangeCompletion completion)
        : proxy_(std::move(proxy)),
          allowSelfSigned_(allowSelfSigned),
          target_(std::move(target)),
          tls_(target_.scheme == "https"),
          deadline_(io, deadlineAfter(timeoutMilliseconds)),
          resolver_(asio::make_strand(io)),
          stream_(asio::make_strand(io), tls),
          request_(std::move(request)),
          completion_(std::move(completion))
    {
    }

    void start();

private:
    template <typename... Args>
    void log(int level, Args&&... args) const
    {
        logging::write(level, phaseName(phase_.load()), std::forward<Args>(args)...);
    }

    void onResolve(const error_code& error, const tcp::resolver::results_type& endpoints);
    void onConnect(const error_code& error);
    void openTunnel();
    void onTunnelWritten(const error_code& error);
    void onTunnelResponse(const error_code& error);
    void startHandshake();
    void sendRequest(const error_code& error);
    void onWrite(const error_code& error);
    void onHeader(const error_code& error);
    void onRead(const error_code& error);
    void finishWithError(const error_code& error);
    void finishNormal();
    void onTimeout();

    // Plain HTTP uses the same socket, beneath the TLS layer, so connecting, closing and
    // cancelling work alike for both.
    tcp::socket& socket() { return stream_.next_layer(); }

    std::optional<Url> proxy_;
    bool allowSelfSigned_;
    Url target_;
    // Initialized from target_, so it must stay declared after it.
    bool tls_;
    std::atomic<Phase> phase_{Phase::Init};
    asio::steady_timer deadline_;
    tcp::resolver resolver_;
    asio::ssl::stream<tcp::socket> stream_;
    // A member, not a local of openTunnel(): the asynchronous write keeps only a reference to the
    // message, which must live until the handler runs. The buffers, parsers and request_ are
    // members for the same reason.
    bhttp::request<bhttp::empty_body> connectRequest_;
    beast::flat_buffer proxyBuffer_;
    bhttp::response_parser<bhttp::empty_body> proxyParser_;
    BeastRequest request_;
    // The received bytes, the answer's body among them, in wiping memory as its body is.
    beast::basic_flat_buffer<WipingAllocator<char>> responseBuffer_;
    bhttp::response_parser<BeastResponse::body_type> responseParser_;
    // Set once and never cleared. The atomic exchange on it lets exactly one of the finishing
    // methods reach the completion.
    std::atomic<bool> finished_{false};
    ExchangeCompletion completion_;
};

void HttpQuery::start()
{
    auto self = shared_from_this();
    // Cancelling the timer runs this handler with an error, which is ignored. A timer that had
    // already expired when it was cancelled still arrives without one, hence the second test.
    deadline_.async_wait([self](const error_code& error) {
        if (!error && !self->finished_.load()) self->onTimeout();
    });

    if (proxy_)
        log(logging::XTRCE, " - Using proxy ", hidePasswords(proxy_->full));
    else
        log(logging::XTRCE, " - Using direct (no proxy) connection");

    // Through a proxy only the proxy's name is looked up here; the target's name travels to the
    // proxy in the CONNECT line or the request.
    const Url& lookup = proxy_ ? *proxy_ : target_;
    phase_.exchange(Phase::DnsResolve);
    log(logging::TRACE, " - Resolving ", hidePasswords(lookup.full));
    std::string port = lookup.port;
    // A missing port follows the scheme of the URL being looked up: "http" or none gives 80,
    // anything else 443.
    if (port.empty()) port = (lookup.scheme.empty() || lookup.scheme == "http") ? "80" : "443";
    resolver_.async_resolve(
        lookup.host, port,
        [self](const error_code& error, const tcp::resolver::results_type& endpoints) {
            self->onResolve(error, endpoints);
        });
}

// Whether `host` is an IPv4 or IPv6 address rather than a name. The TLS server name extension
// carries host names only; an address is never sent in it.
bool isAddressLiteral(const std::string& host)
{
    error_code notAnAddress;
    asio::ip::make_address(host, notAnAddress);
    return !notAnAddress;
}

void HttpQuery::onResolve(const error_code& error, const tcp::resolver::results_type& endpoints)
{
    // When the exchange is already finished, error may be empty; finishWithError then stops at the
    // flag and reports nothing.
    if (finished_.load() || error) return finishWithError(error);
    phase_.exchange(Phase::Setup);
    // The name must be set before the handshake, whose first message carries it. It is the
    // target's, also behind a proxy, since the TLS session ends at the target.
    if (tls_ && !isAddressLiteral(target_.host) &&
        SSL_set_tlsext_host_name(stream_.native_handle(), target_.host.c_str()) != 1) {
        return finishWithError(error_code(static_cast<int>(ERR_get_error()),
                                          asio::error::get_ssl_category()));
    }
    phase_.exchange(Phase::Connect);
    // Names the first address only; async_connect tries the others in turn when it fails.
    log(logging::TRACE, " - Connecting to: ", endpoints.begin()->endpoint());
    asio::async_connect(socket(), endpoints,
                        [self = shared_from_this()](const error_code& error, const tcp::endpoint&) {
                            self->onConnect(error);
                        });
}

void HttpQuery::onConnect(const error_code& error)
{
    if (finished_.load() || error) return finishWithError(error);
    // Plain HTTP skips the tunnel even with a proxy, which then receives the request itself.
    if (!tls_) return sendRequest(error_code());
    // The check is installed also with allow_self_signed: it then forgives an untrusted issuer
    // but still refuses an expired certificate or one issued to another name.
    stream_.set_verify_callback(ServerCertificateCheck(target_.host, allowSelfSigned_));
    if (proxy_)
        openTunnel();
    else
        startHandshake();
}

void HttpQuery::openTunnel()
{
    phase_.exchange(Phase::SslProxySend);
    // CONNECT needs an explicit port: the host api.example.com without one becomes
    // "api.example.com:443".
    const std::string authority = target_.host + ":" + (target_.port.empty() ? "443" : target_.port);
    connectRequest_.method(bhttp::verb::connect);
    connectRequest_.target(authority);
    connectRequest_.version(11);
    connectRequest_.set(bhttp::field::host, authority);
    connectRequest_.set(bhttp::field::proxy_connection, "close");
    if (!proxy_->userinfo.empty())
        connectRequest_.set(bhttp::field::proxy_authorization, proxyAuthorization(*proxy_));
    log(logging::TRACE, " - Tunneling onto : ", authority);
    bhttp::async_write(socket(), connectRequest_,
                       [self = shared_from_this()](const error_code& error, std::size_t) {
                           self->onTunnelWritten(error);
                       });
}

void HttpQuery::onTunnelWritten(const error_code& error)
{
    if (finished_.load() || error) return finishWithError(error);
    phase_.exchange(Phase::SslProxyReceive);
    // A successful answer to CONNECT has no body, so the message is complete at the end of its
    // header; what follows on the socket belongs to the tunnel.
    proxyParser_.skip(true);
    bhttp::async_read_header(socket(), proxyBuffer_, proxyParser_,
                             [self = shared_from_this()](const error_code& error, std::size_t) {
                                 self->onTunnelResponse(error);
                             });
}

void HttpQuery::onTunnelResponse(const error_code& error)
{
    if (finished_.load() || error) return finishWithError(error);
    const auto& answer = proxyParser_.get();
    log(logging::TRACE, " - Tunneling returned : ", answer.result_int(), " ", reasonOf(answer));
    // A 407, for instance, ends the exchange as a refused connection in phase SslProxyReceive;
    // there is no second attempt.
    if (answer.result_int() != 200) return finishWithError(proxyRefusedError());
    startHandshake();
}

void HttpQuery::startHandshake()
{
    phase_.exchange(Phase::SslHandshake);
    stream_.async_handshake(asio::ssl::stream_base::client,
                            [self = shared_from_this()](const error_code& error) {
                                self->sendRequest(error);
                            });
}

// Reached straight from onConnect with an empty error for plain HTTP, or as the handshake's
// handler. A failed handshake thus ends here, still in phase SslHandshake.
void HttpQuery::sendRequest(const error_code& error)
{
    if (finished_.load() || error) return finishWithError(error);
    phase_.exchange(Phase::Send);
    log(logging::TRACE, " - Requesting: ", request_.method_string(), " ", request_.target());
    auto onWritten = [self = shared_from_this()](const error_code& error, std::size_t) {
        self->onWrite(error);
    };
    if (tls_)
        bhttp::async_write(stream_, request_, std::move(onWritten));
    else
        bhttp::async_write(socket(), request_, std::move(onWritten));
}

void HttpQuery::onWrite(const error_code& error)
{
    if (finished_.load() || error) return finishWithError(error);
    // An answer to HEAD may announce a Content-Length yet sends no body. Without skip the read
    // would wait for bytes that never come. It must be set before the parser sees any input.
    if (request_.method() == bhttp::verb::head) responseParser_.skip(true);
    phase_.exchange(Phase::Receive);
    auto onReceived = [self = shared_from_this()](const error_code& error, std::size_t) {
        self->onHeader(error);
    };
    if (tls_)
        bhttp::async_read_header(stream_, responseBuffer_, responseParser_, std::move(onReceived));
    else
        bhttp::async_read_header(socket(), responseBuffer_, responseParser_, std::move(onReceived));
}

void HttpQuery::onHeader(const error_code& error)
{
    if (finished_.load() || error) return finishWithError(error);
    // The parser checks a Content-Length against its body limit only when the header arrives
    // without body bytes behind it; the length is checked here so that the limit always holds.
    const auto length = responseParser_.content_length();
    // A length of 8388608 passes and 8388609 is refused. An answer that is already done, such as
    // one to HEAD, may announce more, as no body will be read. A chunked answer has no length
    // here; the parser counts its body as it arrives.
    if (!responseParser_.is_done() && length && *length > RESPONSE_BODY_LIMIT)
        return finishWithError(bhttp::error::body_limit);
    auto onReceived = [self = shared_from_this()](const error_code& error, std::size_t) {
        self->onRead(error);
    };
    // Must go on with the same buffer and parser: the header read may have taken in the first body
    // bytes too.
    if (tls_)
        bhttp::async_read(stream_, responseBuffer_, responseParser_, std::move(onReceived));
    else
        bhttp::async_read(socket(), responseBuffer_, responseParser_, std::move(onReceived));
}

void HttpQuery::onRead(const error_code& error)
{
    if (finished_.load() || error) return finishWithError(error);
    // The connection is dropped without a TLS close-notify; the server has said all it will.
    error_code ignored;
    socket().shutdown(tcp::socket::shutdown_both, ignored);
    phase_.exchange(Phase::Success);
    finishNormal();
}

void HttpQuery::finishWithError(const error_code& error)
{
    // Without this the pending timer would keep the object alive and the I/O context busy until
    // the deadline.
    deadline_.cancel();
    if (finished_.exchange(true)) return;
    log(logging::TRACE, " - Exiting due to error: ", error.message());
    // release() moves the message out of the parser, so it may run only once, behind the flag.
    completion_(error, phase_.load(), responseParser_.release());
}

void HttpQuery::finishNormal()
{
    deadline_.cancel();
    if (finished_.exchange(true)) return;
    BeastResponse response = responseParser_.release();
    // Logged before the response is moved into the completion, which leaves it without usable
    // contents.
    log(logging::TRACE, " - Normal response: ", response.result_int(), " ", reasonOf(response));
    completion_(error_code(), Phase::Success, std::move(response));
}

// Stops whatever step is pending: the lookup, or the operation on the socket. Their handlers still
// run, with an abort error, and find the flag set. Errors from cancel and close are ignored
// because the socket may not be open yet.
void HttpQuery::onTimeout()
{
    error_code ignored;
    resolver_.cancel();
    socket().cancel(ignored);
    socket().close(ignored);
    if (finished_.exchange(true)) return;
    log(logging::TRACE, " - Exiting due to Timeout");
    // The phase is that of the step the deadline interrupted, so the receiver can tell a connect
    // time-out from a receive one.
    completion_(beast::error::timeout, phase_.load(), responseParser_.release());
}

}  // namespace

void startHttpQuery(asio::io_context& io, asio::ssl::context& tls, std::optional<Url> proxy,
                    bool allowSelfSigned, Url target, BeastRequest request,
                    std::uint32_t timeoutMilliseconds, ExchangeCompletion completion)
{
    // The pointer made here is dropped at the end of the statement; by then start() has left
    // copies in the pending handlers.
    std::make_shared<HttpQuery>(io, tls, std::move(proxy), allowSelfSigned, std::move(target),
                                std::move(request), timeoutMilliseconds, std::move(completion))
        ->start();
}

error_code proxyRefusedError()
{
    // Static because an error_code only points to its category, which must outlive every copy of
    // the code.
    static const ProxyRefusalCategory category;
    return error_code(WSAECONNREFUSED, category);
}

// Encodes the user-info exactly as the URL holds it: "user:pass" gives "Basic dXNlcjpwYXNz".
// Base64 hides nothing, so the result is as secret as the password.
std::string proxyAuthorization(const Url& proxy)
{
    std::string encoded;
    const std::vector<std::uint8_t> userinfo(proxy.userinfo.begin(), proxy.userinfo.end());
    crypto::base64Encode(userinfo, &encoded);
    return "Basic " + encoded;
}

}  // namespace nc::http::impl
