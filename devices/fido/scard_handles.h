// Owners of a smart-card context and a card connection for the NFC transport: whatever was
// obtained is given back on every way out.
#pragma once

#include "platform/winscard.h"

namespace nc::fido::custom_ctap::detail {

// A context of the user scope; a failure raises CustomCtap2Exception
// "Failed SCardEstablishContext: ...".
class ScardUserContext {
public:
    ScardUserContext();
    ~ScardUserContext();
    ScardUserContext(const ScardUserContext&) = delete;
    ScardUserContext& operator=(const ScardUserContext&) = delete;

    SCARDCONTEXT get() const noexcept { return context_; }
    // Hands the context over to the caller, who releases it.
    SCARDCONTEXT release() noexcept;

private:
    SCARDCONTEXT context_ = 0;
};

// A card connection, left as it is (SCARD_LEAVE_CARD) when it ends.
class ScardConnection {
public:
    ScardConnection() = default;
    ~ScardConnection();
    ScardConnection(const ScardConnection&) = delete;
    ScardConnection& operator=(const ScardConnection&) = delete;

    SCARDHANDLE* out() noexcept { return &card_; }
    SCARDHANDLE get() const noexcept { return card_; }
    SCARDHANDLE release() noexcept;

private:
    SCARDHANDLE card_ = 0;
};

}  // namespace nc::fido::custom_ctap::detail
