// Test controls of the simulated machine's DPAPI-NG, which the run-time library "ncrypt" serves
// (platform/ncrypt_protect.h): the calls it was asked, with their rule and flags, and the
// descriptors still open.
//
// The blobs are sealed with AES-256-GCM under a 32-byte random secret of the machine, made on the
// first protection and kept in the file ".qvsim/dpapi-ng.secret" under the machine root, so that
// it outlives the process and another machine root has another secret; without a machine root
// the secret lives in the process's memory. The rule and the SID of the process's user
// (platform/sim/identity.h) are authenticated with the sealed bytes.
//
// Failures are injected per function by its Windows name with qvsim::injectFailure
// (platform/sim/machine.h); the injected value is the status the call returns. qvsim::reset()
// empties the record; open descriptors stay counted, since their holders may still close them.
// Every function is thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qvsim {

// One call of the library, failed ones too.
struct ProtectionCall {
    std::string function;     // "NCryptProtectSecret", ...
    std::string rule;         // the rule asked for, or the one of the descriptor or blob (UTF-8)
    std::uint32_t flags = 0;  // the call's flags (the info type for the info query)
    std::size_t bytes = 0;    // the bytes given to protect or to unprotect
    std::int32_t status = 0;  // what the call returned
};

std::vector<ProtectionCall> protectionCalls();

// Descriptors made and not yet closed.
std::size_t openProtectionDescriptors();

}  // namespace qvsim
