// The machine's grace period: the configured number of days during which the second factor is not
// enforced, measured from the first start of the module on a machine that never had one. Its end
// is the machine-wide preference "grace_period_final_time_stamp": whole minutes since 1970 (UTC)
// as decimal text, "-1" once the period is finished; no row: never started.
//
// These functions take the configured days as an argument and never reach the process
// environment.
#pragma once

#include <cstdint>
#include <string>

#include "runtime/exception.h"

namespace nc::grace_period {

// Code 1137, built from the message alone.
class GracePeriodException : public Exception {
public:
    explicit GracePeriodException(const std::string& message);
};

// False for 0 days, else true exactly when no final time stamp was ever stored. Any failure
// (preferences missing, locked, keyed for another machine) answers false.
bool needToStartGracePeriod(std::int32_t days);

// Stores the current minute plus `days` × 1440 as the final time stamp, narrowed to 32 bits.
// Failures of the preferences pass to the caller.
void startGracePeriod(std::int32_t days);

// The final time stamp: the process's copy once read or written, else the stored text read as a
// 64-bit number (as std::stoll does) and narrowed to 32 bits. A missing row raises the
// preferences' KeyValueDBException 1135; a text without a number, or out of the 64-bit range,
// GracePeriodException "Unexpected timestamp from db '<text>'".
std::int32_t finalTimeStamp();

// Writes the final time stamp and keeps it as the process's copy.
void storeFinalTimeStamp(std::int32_t minutes);

// The system time in whole minutes since 1970 (UTC), the unit of the final time stamp.
std::int64_t currentMinute();

}  // namespace nc::grace_period
