// The default HTTP client: one exchange per call on Boost.Asio/Beast with OpenSSL, run on the
// caller's thread. The client factory makes one per request.
//
// Includes Boost.Asio's and Beast's headers: only the factory and the client's tests include it.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "http/client.h"
#include "http/exchange.h"
#include "http/proxy.h"

namespace nc::http::impl {

class HttpClientImpl : public Client {
public:
    // `proxy`: the proxy URL, empty for none; `bypass`: the hosts that go direct, separated by
    // semicolons; the TLS settings as makeTlsClientContext takes them. Throws nc::InvalidUrl or
    // nc::InvalidArgument for a proxy text the client cannot use, and what makeTlsClientContext
    // throws.
    HttpClientImpl(const std::string& proxy, const std::string& bypass, bool allowSelfSigned,
                   std::optional<std::int32_t> securityLevel, const std::string& caPath);
    ~HttpClientImpl() override;

    // One exchange through the proxy, or direct when there is none or the target's host is on the
    // bypass list. The request's cancel token, once cancelled, stops the exchange where it stands
    // (RequestCancelledException); its connection is dropped unanswered. Throws nc::InvalidArgument for a method other than GET, HEAD, POST and PUT,
    // boost::system::system_error for a header field that cannot be sent, and the exception of
    // the step that failed (http/exceptions.h).
    Response SendRequest(const Request& request) override;

private:
    BrowserLikeProxyChecker proxyChecker_;
    bool allowSelfSigned_;
    // Replaced after a cancelled exchange, whose pending handlers go with the old one.
    std::unique_ptr<boost::asio::io_context> io_;
    boost::asio::ssl::context tls_;
};

// The HTTP/1.1 message for `request` sent directly (`proxy` empty) or through `proxy`: the
// origin-form target (absolute form for plain HTTP through a proxy), Host (without port) and
// User-Agent, the proxy headers of plain HTTP through a proxy, then the caller's headers, each
// replacing any field of the same name; a body with Content-Length for POST and PUT only.
// Throws InvalidArgument for a scheme other than http, https or none, and for a method other
// than GET, HEAD, POST or PUT.
BeastRequest buildBeastRequest(const std::optional<Url>& proxy, const Request& request);

// The response of a completed exchange, or the exception for the error the exchange ended with
// in `phase` (logged at ERROR first).
Response toResponse(const boost::system::error_code& error, Phase phase,
                    const BeastResponse& response);

}  // namespace nc::http::impl
