/*
 * Resumes the owner's refresh events when a scope ends, logging whatever that throws.
 */
#include "tiles/credential_owner.h"

#include <exception>

#include "runtime/log.h"

namespace kestrov {

CredentialOwner::_restoreRefreshUIEvents::~_restoreRefreshUIEvents()
{
    if (owner_ == nullptr) return;
    // Destructors are noexcept by default: an escaping exception would end the process.
    try {
        owner_->enableRefreshUIEvents();
    } catch (const std::exception& e) {
        nc::logging::error("std::exception caught: ", e.what());
    } catch (...) {
        nc::logging::error("Internal Error: Unknown exception caught");
    }
}

}  // namespace kestrov
