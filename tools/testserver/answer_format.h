// Formats an Answer into the bytes of an HTTP/1.1 response.
#pragma once

#include <string>
#include <string_view>

#include "tools/testserver/answer.h"

namespace qvtestserver {

// The standard reason phrase of `status` ("OK", "Not Found"); empty for a code without one.
std::string_view standardReason(int status);

// A response head: the status line with `reason`, the fields in order and the empty line.
std::string formatHead(int status, std::string_view reason, const HeaderList& headers);

// The response bytes for `answer` (its `raw` bytes when it has them). Fields the answer does not
// write itself are added after its own: the framing field (Content-Length or Transfer-Encoding,
// not for 1xx, 204 and 304) and "Connection: close", since the server closes the connection after
// one answer. `headRequest`: the answer to a HEAD request, its fields as for the body but without
// the body bytes.
std::string formatAnswer(const Answer& answer, bool headRequest);

}  // namespace qvtestserver
