// Test controls of the stand-in's credential functions (platform/wincred.h): the flags each
// CredPackAuthenticationBufferW call was given. Failures of CredProtectW, CredIsProtectedW,
// CredPackAuthenticationBufferW and CredUnPackAuthenticationBufferW are injected with
// qvsim::injectFailure. Thread-safe; qvsim::reset() empties the record.
#pragma once

#include <cstdint>
#include <vector>

namespace qvsim {

// The flags of every CredPackAuthenticationBufferW call since the last reset, size probes and
// failed calls included, oldest first.
std::vector<std::uint32_t> credPackFlags();

}  // namespace qvsim
