// The credential providers registered on the simulated machine, as LogonUI finds them: the sub
// keys of "Credential Providers" (one per CLSID in braces, the provider's name in its default
// value), read through the registry functions in the order the registry lists them.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/windows_types.h"

namespace qvlogonui {

struct RegisteredProvider {
    CLSID clsid{};
    std::string name;  // the key's default value; empty when it has none
};

// None when the key is missing. A sub key whose name is no CLSID in braces is left out, as
// LogonUI cannot create such a provider.
std::optional<std::vector<RegisteredProvider>> registeredProviders();

// "{5C2E8A41-7B93-4F06-A1D8-3E6F92B07C15}" in either letter case; none for another text.
std::optional<GUID> parseGuid(const std::string& text);

}  // namespace qvlogonui
