// Random secrets of the simulated machine, one per use, that outlive the process: each is kept in
// a file under the machine root, so every process on the same root (and only those) shares it, as
// the processes of one Windows computer share its machine keys. Without a machine root a secret
// lives in memory for the life of the process.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace qvsim::detail {

using MachineSecret = std::array<std::uint8_t, 32>;

// The machine's secret named `name` (a file name, e.g. "credential-protection"), made the first
// time any process asks; nothing when its file cannot be read or written. The caller wipes its
// copy when done.
std::optional<MachineSecret> machineSecret(const std::string& name);

}  // namespace qvsim::detail
