/*
 * Looks up the user's last-used method, logs it, and finds its place in the table in two steps,
 * first the row, then the entry inside it.
 */
#include "mfa/last_used_capability.h"

#include <optional>
#include <string>

#include "identity/windows_user/windows_user.h"
#include "loginflow/capability_types.h"
#include "runtime/log.h"

namespace kestrov {

std::pair<std::size_t, std::size_t> getCapabilityTableLastUsedMFA(User& user,
                                                                  const CapabilityTable& table)
{
    const std::optional<nc::Capability> last = user.GetLastUsedCapability();
    if (!last) {
        nc::logging::debug("No last-used 2FA stored yet for user '", user.getLogonName(),
                           "', selecting the first available");
        return {0, 0};
    }
    nc::logging::debug("last capability for ", user.getLogonName(), " - type=", last->type,
                       ", id=", last->id, ", value=", last->name);
    const std::string masked = nc::GetCapabilityMaskedName(*last);
    if (masked.empty())
        nc::logging::info("Auto-selected 2FA (last used): ", last->type);
    else
        nc::logging::info("Auto-selected 2FA (last used): ", last->type, " '", masked, "'");

    std::size_t row = 0;
    std::size_t item = 0;
    // Any non-zero result means not found; a row found without its entry is dropped too, so the
    // answer falls back to the first item of the first row.
    if (table.FindType(last->type, last->token_type, &row) != 0) return {0, 0};
    if (table.FindEntry(row, *last, &item) != 0) return {0, 0};
    // Item comes before row: the third method of the second row gives {2, 1}.
    return {item, row};
}

}  // namespace kestrov
