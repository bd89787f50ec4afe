// The records of one HTTP exchange, and their one-line forms for the log.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "http/url.h"

namespace nc {
class RequestCancel;
}

namespace nc::http {

// Header fields in the order they were added or received; a name may occur more than once, and
// names and values are kept exactly as given.
using Headers = std::vector<std::pair<std::string, std::string>>;

struct Message {
    Headers headers;
    std::vector<char> body;  // empty when there is none
};

struct Request : Message {
    // Headers and body start empty.
    Request(std::string method, Url url, std::int32_t timeout);

    // Appends the pair; an earlier field of the same name stays.
    void addHeader(const std::string& name, const std::string& value);

    std::string method;    // "GET", "HEAD", "POST" or "PUT"
    Url url;
    std::int32_t timeout;  // whole seconds for the whole exchange
    // When set, cancelling it gives the exchange up at once, wherever it stands: the client
    // throws RequestCancelledException instead of waiting for the answer. None: the exchange
    // runs to its answer or its time-out.
    std::shared_ptr<RequestCancel> cancel;
};

struct Response : Message {
    std::int32_t status = 0;
    std::string reason;
};

// "GET https://server/a": the method and the URL as written.
std::ostream& operator<<(std::ostream& os, const Request& request);
// "404 Not Found": the status and the reason.
std::ostream& operator<<(std::ostream& os, const Response& response);

}  // namespace nc::http
