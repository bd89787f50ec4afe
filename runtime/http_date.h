// The UTC time-stamp text that signs identity-server requests.
#pragma once

#include <cstdint>
#include <string>

namespace nc {

// Writes the current UTC time as "Tue, 05 Mar 2024 9:07:03.045 GMT" (the hour without a leading
// zero) to `output`. Returns 0; 1046 for a null output pointer; 1136 with the output emptied when
// the system time names a day of the week or a month outside the name tables; 1137 with the
// output emptied when nothing could be printed.
std::int32_t getHttpDate(std::string* output);

}  // namespace nc
