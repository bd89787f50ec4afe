// One request as the test server received it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tools/testserver/header_list.h"

namespace qvtestserver {

struct RecordedRequest {
    std::string method;
    std::string target;   // as on the wire: "/path?q" or "http://host:port/path"
    HeaderList headers;   // in received order, names in their original case, values without the
                          // white space around them
    std::string body;     // the body bytes (a chunked body without its chunk framing)
    std::chrono::steady_clock::time_point received;  // when the whole request was read
    std::uint64_t connectionId = 0;  // 1, 2, ... in the order the server accepted connections

    std::optional<std::string> header(std::string_view name) const
    {
        return findHeader(headers, name);
    }
};

}  // namespace qvtestserver
