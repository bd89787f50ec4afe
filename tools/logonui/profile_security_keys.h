// The "security_keys" and "webauthn" members of machine profiles (tools/logonui/profile.h): their
// reading and their application to the machine's software security keys and WebAuthn service.
// Used by profile.cpp only.
#pragma once

#include <optional>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "tools/logonui/profile.h"

namespace qvlogonui {

// Reads "security_keys"; an NFC key becomes the card of its reader in `smartCards`, which must
// give that reader, on the simulated back end, without a card of its own. Throws ProfileError
// naming the member at fault.
std::vector<ProfileSecurityKey> parseSecurityKeys(const nlohmann::json& value,
                                                  std::optional<ProfileSmartCards>& smartCards);

// Reads "webauthn"; the keys its outcomes name must be among `keys`. Throws ProfileError.
ProfileWebAuthn parseWebAuthn(const nlohmann::json& value, const std::vector<ProfileSecurityKey>& keys);

// Adds the keys and their credentials (before their cards go into readers). A credential the key
// refuses (a private key that is no P-256 key in PEM) throws ProfileError naming it; the
// machine's other refusals come as std::invalid_argument.
void applySecurityKeys(const std::vector<ProfileSecurityKey>& keys);

// Sets the service's API version and scripts its dialogs' outcomes.
void applyWebAuthn(const ProfileWebAuthn& webAuthn);

}  // namespace qvlogonui
