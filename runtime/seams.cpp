// The test builds' announcement of a seam, to the simulated machine's seam controls.
#include "runtime/seams.h"

#if QV_TILE_LOCK_CHECKS_ENABLED

#include "platform/sim/seams.h"

namespace nc {

void seam(const char* name) noexcept { qvsim::seamReached(name); }

}  // namespace nc

#endif
