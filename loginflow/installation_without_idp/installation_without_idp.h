// Installation without a first connection to the identity server. Such an installation leaves the
// machine-wide preference "installed_without_idp" behind; while it exists, the tiles word some
// status texts for it. Only the row's existence counts, not its value.
//
// Nothing here reaches the process environment, so the tiles' status texts can use it below it.
#pragma once

namespace nc::installation_without_idp {

// Whether the machine-wide preference "installed_without_idp" exists. The first successful read
// is kept for the life of the process; a preferences database that cannot be read answers false
// and keeps nothing, so the next call reads again. Never throws.
bool isWorkingWithoutFirstIDPConnection();

}  // namespace nc::installation_without_idp
