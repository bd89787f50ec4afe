// kestrov::HandOut: what one GetSerialization of a multi-factor tile handed Windows, kept by the
// tile until the ReportResult that answers it takes it.
//
// Windows judges the block it was given, and its answer is about that block's account and the
// credentials the block carried, whatever the tile did since (a new selection, another user on
// the tile for anyone): a refusal drops exactly those credentials so none is sent again, and a
// success is booked for that account with the password the block carried. Only what the answer
// would change on the screen needs the block's attempt to be still the tile's; the record keeps
// that attempt to tell.
#pragma once

#include <cstdint>
#include <memory>

#include "runtime/secure_buffer.h"

namespace kestrov {

class MFAAttempt;
class User;

struct HandOut {
    enum class Kind : std::uint8_t {
        // A logon that the attempt's status allowed: the password alone, or a second factor that
        // succeeded.
        Logon,
        // The logon of a refused second factor, with a random password or PIN: its refusal is
        // booked as aborted for its own account, and it never counts as a success.
        FailingLogon,
        // A change-password request.
        ChangeRequest,
    };

    // The kept credentials a logon or a change request took, which a refusal drops. A bit set.
    enum Secret : std::uint32_t {
        // A password held on the user object for this tile (a Remote Desktop connection's, one
        // taken from storage, one the "Other user" tile put there from field 12; a change
        // request's old password kept from the change's first step).
        PasswordOnUser = 1u << 0,
        // The password tile's stored password (the one kept protected for biometric logon),
        // reused within the password bypass interval.
        StoredPassword = 1u << 1,
        // A Remote Desktop client's smart-card PIN, or the client's whole certificate logon.
        ClientPin = 1u << 2,
        ClientLogon = 1u << 3,
        // The password kept for biometric logon, which a biometric tile took from storage for an
        // identified finger or face.
        BiometricPassword = 1u << 4,
    };

    Kind kind = Kind::Logon;
    // The attempt that handed the block out, and its account.
    std::shared_ptr<MFAAttempt> attempt;
    std::shared_ptr<User> user;
    std::uint32_t secrets = 0;
    // The status the block went out under asked for a second factor (which succeeded).
    bool secondFactor = false;
    // The block carries the password the user gave for this logon (not one taken from storage):
    // the password bypass stamp and the password kept for biometric logon go by it.
    bool userPassword = false;
    // The password the block carried (a logon), or the new password of a change request where it
    // is kept for biometric logon; empty otherwise. Wiped with the record.
    nc::SecureWString password;
    // The old password a change request carried, typed or held on the user object for this tile
    // (PasswordOnUser); empty for a logon. Wiped with the record.
    nc::SecureWString oldPassword;

    bool used(Secret secret) const noexcept { return (secrets & secret) != 0; }
};

}  // namespace kestrov
