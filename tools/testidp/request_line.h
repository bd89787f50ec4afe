// The line the test identity server reports for a request once its answer is over: what a
// server's request log holds of it. Bodies stay out: they carry secrets by design.
#pragma once

#include <string>

#include "tools/testidp/test_identity_server.h"

namespace qvtestidp {

// "POST /qvrealm/api/v2/auth -> 200 (PushRequest)", then " refused: <why>" for a request the
// checks refused and " (answered in 12.345 ms)" once its time spent is known; "no answer" in
// place of the status for a connection closed without one.
std::string requestLine(const RequestRecord& record);

}  // namespace qvtestidp
