// Internal to the WinINet stand-in: one HTTP exchange over libcurl, as HttpSendRequestA performs
// it, and the test-controlled state the exchange reads. Carries no curl or OpenSSL header.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/windows_types.h"

namespace qvplatform::wininet {

// The close of a request handle, as the exchange sent on it sees it: a mark the exchange checks
// between its steps, and the wake-up of its wait for the network, so that a close from another
// thread ends the exchange at once rather than at the end of its current wait.
class ExchangeCancel {
public:
    // Marks the handle closed and ends the exchange's current wait, if one is armed.
    void cancel();
    bool cancelled() const { return cancelled_.load(); }

    // The exchange's wake-up, for as long as it runs. It runs under the lock, so that once
    // disarm() has returned it is not running and will not run.
    void arm(std::function<void()> wake);
    void disarm();

private:
    std::atomic<bool> cancelled_{false};
    std::mutex mutex_;
    std::function<void()> wake_;
};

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
    // The caller's buffer, not a copy: HttpSendRequestA returns only once the exchange has ended.
    std::string_view body;
    bool sendBody = false;  // send the body with its Content-Length (also when it is empty)
    DWORD connectTimeoutMs = 0;
    DWORD receiveTimeoutMs = 0;
    DWORD securityFlags = 0;
    ExchangeCancel* cancel = nullptr;  // the request handle's; marked when it is closed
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
