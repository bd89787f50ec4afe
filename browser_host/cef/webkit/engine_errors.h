// The engine's load failures as the handler sees them: Chromium's error code and name.
#pragma once

#include <glib.h>

#include <optional>

#include "browser_host/policy/load_errors.h"

namespace qvcef::webkit {

// `tlsFlags`: the certificate problems the engine reported for this load, when it failed on them.
policy::LoadError loadErrorOf(const GError* error, std::optional<unsigned> tlsFlags);

}  // namespace qvcef::webkit
