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

// Removes the machine-wide "installed_without_idp" row and makes the process's answer false (an
// answer not yet read stays unread: the next read finds the row gone). True when the row was
// removed; false, with the process's answer unchanged, when the preferences failed. Never throws.
bool cleanInstalationWithoutIDP();

}  // namespace nc::installation_without_idp
