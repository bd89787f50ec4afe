// A fixture for the module's tests on a fresh simulated machine: the debugger lines and the event
// log emptied, the configuration the installer would write, and reading back what the module
// reported.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "platform/sim/diagnostics.h"
#include "tests/support/simulated_machine.h"
#include "tools/qvconf/qvconf.h"

namespace qvtest {

class ModuleTest : public SimulatedMachineTest {
protected:
    void SetUp() override
    {
        SimulatedMachineTest::SetUp();
        qvsim::clearDebugOutput();
        qvsim::clearEventLog();
    }

    // The configuration of an installation, as qvconf writes it; `level` is the stored log level.
    static void installConfiguration(std::optional<int> level = 4)
    {
        qvconf::writeConfiguration(
            R"({"conf_version": 12, "version": "v2", "platform": "windows",)"
            R"( "apis": [{"id": "api-1", "secret": "0a1b2c3d", "host": "https://127.0.0.1:1/r"}],)"
            R"( "access_level": 0, "multiple_user": false})",
            level);
    }

    // The debugger lines written since the test began (or since the last clear).
    static std::vector<std::string> debugLines() { return qvsim::debugOutput(); }
    static std::size_t count(const std::vector<std::string>& lines, const std::string& line)
    {
        return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
    }
    static bool wrote(const std::string& line) { return count(debugLines(), line) > 0; }
};

}  // namespace qvtest
