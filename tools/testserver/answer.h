// What the test server sends back for one request.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "tools/testserver/header_list.h"

namespace qvtestserver {

// How the end of the answer's body is marked.
enum class Framing {
    ContentLength,   // a Content-Length field
    Chunked,         // Transfer-Encoding: chunked, the body in chunks of at most 8192 bytes
    CloseDelimited,  // no length: the body ends when the server closes the connection
};

struct Answer {
    int status = 200;
    // Absent: the status code's standard phrase (empty for a code without one). Present and empty:
    // the status line ends right after the code and its space ("HTTP/1.1 204 ").
    std::optional<std::string> reason;
    // Sent in this order, names as written; a name may repeat (several Set-Cookie fields).
    HeaderList headers;
    std::string body;
    Framing framing = Framing::ContentLength;
    // Waited (real time) after the request is read and before the answer is sent, or before the
    // connection is closed with closeWithoutAnswer. Other connections are served meanwhile.
    std::chrono::milliseconds delay{0};
    // Close the connection after reading the request, sending nothing.
    bool closeWithoutAnswer = false;
    // Sent exactly as they are instead of an answer formatted from the fields above.
    std::optional<std::string> raw;
    // Called once on a server thread when the answer is over: its last byte written (or the
    // write failed), or the connection closed in its place; with the real monotonic time from the
    // end of the request to then. Not called for an answer the server's destruction cuts off.
    std::function<void(std::chrono::nanoseconds spent)> onAnswered;
};

}  // namespace qvtestserver
