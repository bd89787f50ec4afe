// Internal access of the stand-in's process functions to the test controls of
// platform/sim/processes.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace qvsim::detail {

struct WaitResult {
    std::uint32_t result;
    std::uint32_t lastError;
};

// The result a test set for the next WaitForSingleObject, taken (once).
std::optional<WaitResult> takeNextWaitResult();
bool startWaitsForEnd();
// A machine variable of ExpandEnvironmentStringsW, by its name in any letter case.
std::optional<std::u16string> machineVariable(std::u16string_view name);

}  // namespace qvsim::detail
