// The time one open of an encrypted database takes, as the configuration tool and the module open
// them: the machine's master key derived, the file opened, keyed, SQLCipher's key derivation set
// and the first read made (nc::SqliteDatabase::Open), then closed. Measured on the simulated
// machine that is set up already (its root and identity), on files that exist.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace qvbench {

// Opens `path` `times` times, one after the other, and returns each open's real time. Throws
// std::runtime_error naming the file when an open fails (a missing file or another machine's
// key).
std::vector<std::chrono::nanoseconds> timeDatabaseOpens(const std::string& path, int times);

}  // namespace qvbench
