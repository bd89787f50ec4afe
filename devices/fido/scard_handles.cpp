/*
 * Acquires a user-scope context and gives back contexts and card connections on destruction. Zero
 * marks an empty owner: release() stores it, so the destructor then does nothing and the handle is
 * the caller's to free.
 */
#include "devices/fido/scard_handles.h"

#include "devices/fido/nfc_exceptions.h"
#include "runtime/tile_lock_check.h"

namespace nc::fido::custom_ctap::detail {

ScardUserContext::ScardUserContext()
{
    // Comes first, so that a check that throws leaves no context behind.
    nc::checkNoTileLockHeld("smart-card service call");
    const LONG status = SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context_);
    if (status != SCARD_S_SUCCESS) {
        context_ = 0;
        throw CustomCtap2Exception("Failed SCardEstablishContext: ", status);
    }
}

ScardUserContext::~ScardUserContext()
{
    if (context_ != 0) SCardReleaseContext(context_);
}

SCARDCONTEXT ScardUserContext::release() noexcept
{
    const SCARDCONTEXT context = context_;
    context_ = 0;
    return context;
}

ScardConnection::~ScardConnection()
{
    if (card_ != 0) SCardDisconnect(card_, SCARD_LEAVE_CARD);
}

SCARDHANDLE ScardConnection::release() noexcept
{
    const SCARDHANDLE card = card_;
    card_ = 0;
    return card;
}

}  // namespace nc::fido::custom_ctap::detail
