// The engine's load failures as the handler sees them: Chromium's error code and name.
#pragma once

#include <glib.h>

#include <optional>

#include "browser_host/policy/load_errors.h"

namespace qvcef::webkit {

// What the engine's error says. A load the policy decision ignored before any page was shown
// (the start page, or a redirect of its load, refused) is Refused: the window has nothing to keep.
policy::EngineFailure engineFailureOf(const GError* error, bool pageShown);

// `tlsFlags`: the certificate problems the engine reported for this load, when it failed on them.
policy::LoadError loadErrorOf(policy::EngineFailure failure, std::optional<unsigned> tlsFlags);

}  // namespace qvcef::webkit
