// A client for tests of the test identity server, written from the wire rules rather than from
// the server's code: it signs requests (HMAC-SHA256 over method, date, API id, realm path and, for
// POST and PUT, the body; the key given as bytes), sends them over one connection (plain or TLS
// 1.2, optionally checking the server against a CA) and reads the answer.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/idp_signature.h"

namespace qvtest {

// The signing date of a time: "Sun, 05 Jan 2025 7:03:09.045 GMT" (hour not padded).
std::string signingDate(std::chrono::system_clock::time_point time);

// One request as it goes on the wire; tests may change any part of it after it was signed.
struct IdpMessage {
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;  // in this order
    std::string body;
    std::string toSign;  // what the Authorization header signs

    void set(const std::string& name, const std::string& value);  // replaces or appends
    void remove(const std::string& name);
    std::string wire() const;  // with Host first and Content-Length last for POST and PUT
};

struct IdpReply {
    int status = 0;
    std::string head;  // status line and header fields
    std::string body;

    std::optional<std::string> header(const std::string& name) const;
    std::vector<std::string> headers(const std::string& name) const;
};

struct IdpClient {
    std::uint16_t port = 0;
    bool tls = true;
    std::string caFile;  // TLS: the CA the server's certificate must chain to; empty: unchecked
    std::string urlPath = "/R";  // the path of the server URL
    std::string realm = "R";     // what the signed path starts with
    std::string version = "v2";
    std::string apiId = "id1";
    std::vector<std::uint8_t> key = {0x0a, 0x1b};
    std::optional<std::string> date;  // empty: the current time
    std::string userAgent =
        "Quorvane Velkora for Windows 26.00.02 (Windows 10 Pro 10.0.19045; QVTEST; "
        "(UTC+00:00) UTC; 192.0.2.7; 00:1a:2b:3c:4d:5e)";
    std::string requestId = "3f2b8c1e-9a4d-4e6f-8b7a-1c2d3e4f5a6b";

    // A signed request for "/api/<version>" + `endpoint` in the client's header order. A body
    // that is not empty is sent (and signed) as given.
    IdpMessage make(const std::string& method, const std::string& endpoint,
                    const std::string& body = {}, const std::string& cookie = {}) const;
    IdpReply send(const IdpMessage& message) const;
    IdpReply call(const std::string& method, const std::string& endpoint,
                  const std::string& body = {}, const std::string& cookie = {}) const
    {
        return send(make(method, endpoint, body, cookie));
    }
    // HEAD on the URL's path, unsigned, with the client's default headers only.
    IdpReply probe() const;
};

// The reply to `request` sent as it is on a new connection.
IdpReply exchangeRaw(std::uint16_t port, bool tls, const std::string& caFile,
                     const std::string& request);

}  // namespace qvtest
