// The private network and mount namespaces the pcscd integration test runs in, so that vpcd's
// listener (on every address of the namespace) and pcscd's socket folder stay inside them and a
// pcscd of the machine, socket-activated or not, is never seen, started or stopped.
#pragma once

#include <string>

namespace qvtest::pcscd {

// pcscd's socket folder, which the namespace covers with a tmpfs of its own.
inline constexpr const char* kSocketFolder = "/run/pcscd";

// Why the test cannot run here ("" when it can): it needs root, the namespaces, pcscd and vpcd's
// driver (packages pcscd and vsmartcard-vpcd, which scripts/setup installs).
std::string unavailableReason();

// Called in a single-threaded process (a fresh child): leaves the machine's network and mount
// namespaces, makes every mount private, mounts a tmpfs on `socketFolder` (which must exist) and
// brings the loopback interface up. Throws std::runtime_error naming the step that failed.
void enterPrivateNamespaces(const std::string& socketFolder = kSocketFolder);

}  // namespace qvtest::pcscd
