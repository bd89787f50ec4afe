// Finds a secret in a log or an output without being fooled by numbers that only happen to hold
// its digits.
#pragma once

#include <cstddef>
#include <string>

namespace qvtest {

// Where `text` holds `secret`, npos if nowhere. A secret of digits only (a PIN, a passcode) counts
// only where no letter or digit touches it: it is not found inside a longer number (a port, a
// thread id, a time) nor inside a hexadecimal one (an address such as 0x61d000000e80 holds
// "000000", a random reference may hold a PIN's four digits), nor as a group of a UUID (a random
// request id such as 633a4d7c-23a7-1234-80af-8e86cb59e43f).
std::size_t findSecret(const std::string& text, const std::string& secret);

}  // namespace qvtest
