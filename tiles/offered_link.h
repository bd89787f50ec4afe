// Whether a tile offers one of its command links now: LogonUI reports clicks of the links it
// shows, but a click may still arrive for a link the current layout has hidden (a click queued
// before a new layout, a host that clicks what it likes). A handler acts only on a link whose
// field the tile's stored state shows in the selected tile; anything else is one DEBUG line.
#pragma once

#include "platform/credentialprovider.h"
#include "runtime/log.h"
#include "tiles/credential.h"

namespace kestrov {

inline bool offersLink(Credential& tile, DWORD fieldId)
{
    CREDENTIAL_PROVIDER_FIELD_STATE state = CPFS_HIDDEN;
    CREDENTIAL_PROVIDER_FIELD_INTERACTIVE_STATE interactive = CPFIS_NONE;
    const bool known = SUCCEEDED(tile.GetFieldStateInternal(fieldId, &state, &interactive));
    if (known && (state == CPFS_DISPLAY_IN_SELECTED_TILE || state == CPFS_DISPLAY_IN_BOTH))
        return true;
    nc::logging::debug("Command link ", fieldId,
                       " clicked while the tile does not show it, nothing done");
    return false;
}

}  // namespace kestrov
