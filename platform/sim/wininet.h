// Test controls of the WinINet stand-in (platform/wininet.h). Failures of the functions
// themselves are injected by name with qvsim::injectFailure (platform/sim/machine.h), for example
// qvsim::injectFailure("HttpSendRequestA", ERROR_INTERNET_SEC_CERT_NO_REV). qvsim::reset() puts
// everything back: the system's CA bundle, no queued status texts, every handle closed.
// Every function is thread-safe.
#pragma once

#include <cstddef>
#include <string>

namespace qvsim {

// The PEM file whose certificates are the only trust anchors of later exchanges; an empty path
// returns to the system's CA bundle.
void setWinInetCaFile(const std::string& path);

// Queues a text that the next successful HttpQueryInfoA(HTTP_QUERY_STATUS_CODE) returns instead
// of the response's status code (any text, "abc" included); one queued text per call, in order.
void queueWinInetStatusCodeText(const std::string& text);

// Handles of the WinINet stand-in that are open now.
std::size_t openWinInetHandles();

}  // namespace qvsim
