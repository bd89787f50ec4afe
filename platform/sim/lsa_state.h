// Internal state of the simulated LSA (platform/sim/lsa.h), shared by the stand-in's LSA logon
// functions (platform/lsa_logon.cpp) and the test controls (platform/sim/lsa.cpp).
#pragma once

#include <cstddef>

#include "platform/sim/lsa.h"
#include "platform/sim/machine_state.h"
#include "platform/windows_types.h"

namespace qvsim::detail {

HANDLE openLsaConnection();
bool isLsaConnection(HANDLE handle);
// False when the handle is not an open connection.
bool closeLsaConnection(HANDLE handle);

void recordPackageLookup(LsaStringRecord name);
void recordLsaCall(LsaCall call);
std::size_t minimumPasswordLength();

// The profile buffers LsaLogonUser hands out.
TrackedBlocks& lsaReturnBuffers();

}  // namespace qvsim::detail
