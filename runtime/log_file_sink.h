// Where the log's raw writes go when a log file path is set.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace nc::logging::detail {

// Appends one block to the log file at `path`, keeping it under `maxSize` bytes with `maxFiles`
// rolled copies. Returns 0 on success, else a program error code (the caller then writes the
// block to the standard error stream).
std::int32_t writeToLogFile(const std::string& path, const char* data, std::size_t length,
                            std::uint64_t maxSize, std::uint32_t maxFiles) noexcept;

}  // namespace nc::logging::detail
