// The machine profile a benchmark run plays: a road's own profile (a qvlogonui machine profile,
// tools/logonui/profile.h) pointed at the benchmark's identity server, with the benchmark's log
// level and clocks. The simulated monotonic clocks run fast, so that the module's waits between
// polls of a server's approval script take next to no real time; the passcode road also holds
// the system time at the time step whose passcode it types.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace qvbench {

struct RoadSettings {
    std::string serverUrl;
    int logLevel = 3;
    double monotonicRate = 1;
    std::optional<std::int64_t> systemTime;  // seconds since 1970; none: the real time
    // The configuration's time limit of a sign-in attempt, in minutes of the simulated uptime;
    // none: the profile's.
    std::optional<std::int64_t> loginAttemptMinutes;
    // The signature counter every credential of the profile's security keys starts from; none:
    // the profile's. Each run is a new process whose keys start afresh, and the server refuses
    // an assertion whose counter does not rise above the one before.
    std::optional<std::uint32_t> signCount;
};

// The profile text `profile` with identity_server.url, log_level and clocks replaced by
// `settings` (clocks: monotonic_rate, and system_time when held); everything else as it was.
// std::invalid_argument when `profile` is not a JSON object with an "identity_server" object.
std::string roadProfile(const std::string& profile, const RoadSettings& settings);

}  // namespace qvbench
