// The test CA trusted by programs that trust only the system's CA bundle, without touching the
// machine's bundle: the test process enters a mount namespace of its own (as root a mount
// namespace; otherwise a user namespace mapping the test's own ids with it) and mounts, read-only
// over the system bundle, a copy of it with the test CA added. Its children inherit the view.
//
// Enter it in a fixture's SetUp while the test process has one thread (the kernel refuses the
// namespaces to a process with several), never at static initialization: CTest lists the tests by
// running the program.
#pragma once

#include <optional>
#include <string>

namespace qvtest {

// The bundle the engine's TLS library reads.
inline constexpr char kSystemCaBundle[] = "/etc/ssl/certs/ca-certificates.crt";

// Trusts the CA of `caPemPath` in this process and its children from now on; nothing when that
// worked, else the reason the kernel or the files refused it (the test then skips with it).
// Entering again in the same process does nothing more.
std::optional<std::string> enterPrivateTrust(const std::string& caPemPath);

// Trusts the CA of `caPemPath` as well, after enterPrivateTrust succeeded (any thread may call it:
// the namespace is already this process's, only a new bundle is mounted over the previous one),
// for a CA made after the test started threads. Nothing when that worked, else the reason.
std::optional<std::string> addToPrivateTrust(const std::string& caPemPath);

}  // namespace qvtest
