// Internal to the WinINet stand-in: one HTTP exchange over libcurl, as HttpSendRequestA performs
// it, and the test-controlled state the exchange reads. Carries no curl or OpenSSL header.
#pragma once

#include <atomic>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/windows_types.h"

namespace qvplatform::wininet {

struct ExchangeRequest {
    std::string agent;
    std::string proxy;   // the proxy for this request ("host:port"), empty for a direct connection
    std::string host;    // without brackets, also for an IPv6 address
    WORD port = 0;
    bool secure = false;
    bool http10 = false;
    std::string verb;
    std::string target;  // path and query, ready for the request line
    std::vector<std::string> headerLines;  // "Name: value", sent in this order
    std::string body;
    bool sendBody = false;  // send the body with its Content-Length (also when it is empty)
    DWORD connectTimeoutMs = 0;
    DWORD receiveTimeoutMs = 0;
    DWORD securityFlags = 0;
    const std::atomic<bool>* cancelled = nullptr;  // set when the request handle is closed
};

struct ExchangeResponse {
    std::string statusLine;                // "HTTP/1.1 200 OK"
    std::string statusCode;                // "200"
    std::string statusText;                // "OK"
    std::vector<std::string> headerLines;  // as received, without line ends
    std::string body;
};

// The text with its ASCII letters in lower case (header names, schemes and host names compare
// this way).
std::string lowerCase(std::string_view text);

// Performs the exchange; on failure returns the WinINet error code.
DWORD performExchange(const ExchangeRequest& request, ExchangeResponse& response);

// The CA file set by the tests (empty: the system's bundle).
std::string caFile();
// The next queued status-code text, if any; a text that could not be handed out goes back to
// the front of the queue.
std::optional<std::string> takeStatusCodeText();
void putBackStatusCodeText(std::string text);
// Number of open handles.
std::size_t openHandleCount();

}  // namespace qvplatform::wininet
