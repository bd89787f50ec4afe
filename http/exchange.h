// One HTTP or HTTPS exchange on Boost.Asio/Beast, from the name lookup to the last byte of the
// response, under one deadline. The asynchronous client starts it and runs the I/O context.
//
// Includes Boost.Beast's message headers: only the client code includes this header.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/system/error_code.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "http/phase.h"
#include "http/url.h"
#include "runtime/secure_buffer.h"

namespace nc::http::impl {

// Request and answer bodies carry passwords, passcodes and seeds: their text lives in wiping
// memory, which every growth and the end of each copy zero before the heap gets it back.
using WipingStringBody =
    boost::beast::http::basic_string_body<char, std::char_traits<char>, WipingAllocator<char>>;
using BeastRequest = boost::beast::http::request<WipingStringBody>;
using BeastResponse = boost::beast::http::response<WipingStringBody>;

// Called exactly once per exchange: (no error, Success, the response) when it completed, or
// (the failing operation's error, the phase it failed in, what was received so far). A deadline
// reports boost::beast::error::timeout.
using ExchangeCompletion = std::function<void(boost::system::error_code, Phase, BeastResponse)>;

// Starts the exchange of `request` with `target` on `io` and returns at once; the exchange runs
// while the caller runs `io`. `proxy` is the proxy to go through (a CONNECT tunnel for an https
// target, the request as it is for an http one), none for a direct connection. An https target's
// certificate is checked with ServerCertificateCheck (`allowSelfSigned` forgives an untrusted
// issuer only). The deadline is `timeoutMilliseconds` from now, for every step together.
void startHttpQuery(boost::asio::io_context& io, boost::asio::ssl::context& tls,
                    std::optional<Url> proxy, bool allowSelfSigned, Url target,
                    BeastRequest request, std::uint32_t timeoutMilliseconds,
                    ExchangeCompletion completion);

// The Proxy-Authorization value for `proxy`'s user-info: "Basic " and the user-info in Base64.
std::string proxyAuthorization(const Url& proxy);

// The reason phrase of a response, or the standard one of its status when it carries none.
template <typename Message>
std::string reasonOf(const Message& message)
{
    const auto reason = message.reason();
    if (!reason.empty()) return std::string(reason);
    return std::string(boost::beast::http::obsolete_reason(message.result()));
}

// The error of a tunnel the proxy refused (any answer to CONNECT but 200): the system error
// 10061, "connection refused".
boost::system::error_code proxyRefusedError();

}  // namespace nc::http::impl
