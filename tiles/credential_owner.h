// kestrov::CredentialOwner: what a tile may ask of the provider that owns it. The provider stands
// above the tiles, so the tiles reach it only through this face, which kestrov::Provider
// implements: the pause and resume of its refresh events, its change-password state, whether it
// holds LogonUI's user array, and the state of its connected-smart-card load.
//
// Every operation may be called from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "tiles/tile_selection.h"

namespace kestrov {

class Credential;
class Provider;
class User;

class CredentialOwner {
public:
    // The provider object itself, for the tile base that keeps it.
    virtual Provider* provider() = 0;

    // Holds refresh events back until enableRefreshUIEvents; refused (and logged) in the
    // change-password state.
    virtual void disableRefreshUIEvents() = 0;
    // Lets refresh events through again; refused (and logged) in the change-password state.
    virtual void enableRefreshUIEvents() = 0;

    // Keeps `user` as the change-password user, holds refresh events back and freezes that pause;
    // an empty user is logged at ERROR and changes nothing.
    virtual void enterOnUserChangePasswordState(const std::shared_ptr<User>& user) = 0;
    // Drops the change-password user, unfreezes and lets refresh events through.
    virtual void leaveUserChangePasswordState() = 0;
    // The change-password user; empty outside the change-password state.
    virtual std::shared_ptr<User> getChangePasswordUser() = 0;
    // A number that moves on every time the change-password state of the account with SID `sid`
    // starts or ends (0 before the first time): a credential read under one moment of the state
    // compares it, to tell whether the account's state changed since.
    virtual std::uint64_t changeStateEpochOf(const std::string& sid) = 0;
    // Tells every tile of the provider that `account`'s change-password state has ended
    // (Credential::changePasswordStateEnded), once the state was let go. Called with no tile lock
    // held: each tile lays itself out anew under its own.
    virtual void changePasswordStateEnded(const std::shared_ptr<User>& account) = 0;
    // The record of which of the provider's tiles LogonUI has selected, which LogonUI's
    // SetSelected and SetDeselected write (Credential's entries) and nothing else.
    virtual TileSelection& tileSelection() = 0;
    // LogonUI selected another tile while the record named tile `serial`, which it sent no
    // SetDeselected: that tile, where the provider still lists it, is told
    // (Credential::selectionEnded). Called with no tile lock held.
    virtual void selectionMovedFrom(std::uint64_t serial) = 0;

    // Whether LogonUI handed the provider its user array.
    virtual bool hasUserArray() = 0;

    // The provider's connected-smart-card load: 0 none, 1 running, 2 finished.
    virtual std::int32_t getLoadConnectedScTaskStatus() = 0;
    // Starts the provider's reading of the connected smart cards on a thread of its own, unless
    // one runs; the cards found come back as card tiles through a refresh.
    virtual void loadConnectedSmartCards() = 0;

    // Asks for the tile with id `credentialId` to be submitted: an auto-submit refresh event,
    // which makes LogonUI enumerate again with that tile as the default and auto-logon on, as
    // long as LogonUI's `selection` of the tile (the one the ask was made under) still stands
    // when the enumeration answers.
    virtual void pushAutoSubmitEvent(const std::string& credentialId,
                                     const TileSelection::Stamp& selection) = 0;
    // Makes LogonUI enumerate the tiles again (CredentialsChanged on its sink).
    virtual void refreshCredentials() = 0;

    // Scope action: lets the owner's refresh events through once when the scope ends, normally
    // or by an exception. A null owner does nothing.
    class _restoreRefreshUIEvents {
    public:
        explicit _restoreRefreshUIEvents(CredentialOwner* owner) noexcept : owner_(owner) {}
        _restoreRefreshUIEvents(const _restoreRefreshUIEvents&) = delete;
        _restoreRefreshUIEvents& operator=(const _restoreRefreshUIEvents&) = delete;
        ~_restoreRefreshUIEvents();

    private:
        CredentialOwner* owner_;
    };

protected:
    CredentialOwner() = default;
    ~CredentialOwner() = default;
};

}  // namespace kestrov
