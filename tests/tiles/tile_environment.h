// The process environment of the tile tests. Tiles take their texts through nc::getEnvironment's
// message table, so the environment must be buildable: it is built once per process, from a
// minimal configuration written on the simulated machine of the first test that asks.
#pragma once

#include <optional>

#include "environment/environment.h"
#include "tests/storage/configuration_test_support.h"
#include "tests/support/stderr_capture.h"
#include "tools/qvconf/qvconf.h"

namespace qvtest {

inline void buildTileEnvironment()
{
    static bool built = false;
    if (built) return;
    qvconf::writeConfiguration(minimalDocument().dump(), std::nullopt);
    const StderrCapture quiet;
    nc::getEnvironment();
    built = true;
}

}  // namespace qvtest
