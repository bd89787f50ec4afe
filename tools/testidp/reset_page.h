// The identity server's password-reset page, as a browser shows it: a small HTML page outside
// the signed API. Its marker, a solid block of known colour at the page's top left, lets a test
// that looks at the browser's window find the page in a screenshot.
#pragma once

#include <string>

#include "tools/testserver/answer.h"

namespace qvtestidp {

// The marker's colour (#1E6BD6) and size in CSS pixels, at (0, 0) of the page.
inline constexpr unsigned kResetMarkerColour = 0x1E6BD6;
inline constexpr int kResetMarkerWidth = 400;
inline constexpr int kResetMarkerHeight = 120;

// GET: the page titled "Password reset" with the marker and a form posting to `path`; POST: a page
// titled "Password reset requested". Other methods: 405.
qvtestserver::Answer resetPageAnswer(const std::string& method, const std::string& path);

}  // namespace qvtestidp
