// The "clocks" member of machine profiles (tools/logonui/profile.h): its reading and its
// application to the simulated machine's clocks. Used by profile.cpp only.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include "tools/logonui/profile.h"

namespace qvlogonui {

// Throws ProfileError naming the member at fault.
ProfileClocks parseClocks(const nlohmann::json& value);

// Holds the system time or moves it by the offset, and sets the monotonic clocks' rate.
void applyClocks(const ProfileClocks& clocks);

}  // namespace qvlogonui
