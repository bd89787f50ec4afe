// Set in the environment of the pcscd scenarios by the integration test once it has entered the
// private namespaces; without it the scenarios skip, so that running them by hand never reaches
// the machine's pcscd.
#pragma once

namespace qvtest::pcscd {

inline constexpr const char* kInsideNamespacesVariable = "QV_PCSCD_PRIVATE_NAMESPACES";

}  // namespace qvtest::pcscd
