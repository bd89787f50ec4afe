// The password kept for biometric logon: protected with DPAPI-NG under the rule "LOCAL=user" (so
// that only this machine and this account unprotect it), stored as the data store's
// userbiometrics row of the user's SID, read back and unprotected when a biometric or bypass
// logon needs it, and deleted when Windows refused it as the account's password. Every failure
// is an exception; nothing here logs, and every copy of the password or of the blob is wiped.
#pragma once

#include <mutex>
#include <string>

#include "platform/ncrypt_protect.h"
#include "runtime/secure_buffer.h"
#include "runtime/tile_lock_check.h"

namespace kestrov::ncryptutil {

// The hold under which the kept passwords' rows change: every store and delete below takes it.
// A reader that must act on a row as it stands (a tile that judges the password it kept from
// storage and packs the block that carries it) holds it across both, so that no refusal deletes
// and no change replaces the row in between. The process has one; it is recursive, comes before
// the tile locks in their order (never taken under one) and may be held while storage is read.
class KeptSecretsHold {
public:
    KeptSecretsHold();
    ~KeptSecretsHold();
    KeptSecretsHold(const KeptSecretsHold&) = delete;
    KeptSecretsHold& operator=(const KeptSecretsHold&) = delete;

private:
    std::unique_lock<nc::BeforeTileLocks<std::recursive_mutex>> held_;
};

// The password's UTF-16 characters, without the terminator, protected under `descriptor`;
// `silent` passes NCRYPT_SILENT_FLAG. A failing call raises nc::win::WinException naming
// "NCryptProtectSecret"; a library that cannot be loaded its loading exception.
nc::SecureBuffer ProtectSecret(NCRYPT_DESCRIPTOR_HANDLE descriptor,
                               const nc::SecureWString& password, bool silent);

// The password a blob holds: (bytes unprotected) / 2 characters, an odd last byte dropped. A
// failing call raises nc::win::WinException naming "NCryptUnprotectSecret".
nc::SecureWString UnprotectSecret(const nc::SecureBuffer& blob, bool silent);

// Protects the password (silently) and replaces the SID's row with the blob. A failure of the
// descriptor, the protection or the data store leaves the previous row.
void StoreUserBiometricSecret(const std::string& sid, const nc::SecureWString& password);

// The password stored for the SID. No row: nc::DataStoreTableException 1135; an empty SID: 1046.
nc::SecureWString LoadUserBiometricSecret(const std::string& sid);

// Whether the SID's row still holds `password` (compared as stored, unprotected): false once a
// refusal deleted it or a password stored since replaced it. No row: false; a failure to read or
// unprotect raises.
bool HoldsUserBiometricSecret(const std::string& sid, const nc::SecureWString& password);

// Deletes the SID's row when the password it holds is `password`, and answers whether it deleted
// it: a refused password goes, one stored since stays. The row read is the one deleted (compared
// as stored), so a password stored between the read and the delete stays too, and the answer is
// then false. No row, or an empty `password`, deletes nothing; a failure to read, unprotect or
// delete raises.
bool DeleteUserBiometricSecretIf(const std::string& sid, const nc::SecureWString& password);

// Deletes the SID's row, whatever it holds; no row deletes nothing. A failure raises.
void DeleteUserBiometricSecret(const std::string& sid);

}  // namespace kestrov::ncryptutil
