// How a provider makes its smart-card manager. The maker is a library of its own (one source
// file, one function) so that a test program or a test build of the module can link a maker of
// its own in its place, one that fails as the test needs.
#pragma once

#include <memory>

namespace nc::smartcard {
class SmartCardManager;
}

namespace kestrov {

// A new manager with the system-wide smart-card scope (SCARD_SCOPE_SYSTEM, 2), not started: it
// makes no smart-card call until its monitoring starts.
std::shared_ptr<nc::smartcard::SmartCardManager> makeSmartCardManager();

}  // namespace kestrov
