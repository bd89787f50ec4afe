// A test fixture on a fresh simulated machine: the machine reset to its defaults (LocalSystem
// process, default computer SID and machine GUID), its root in a temporary folder, the log level
// at DEBUG with the log on the standard error stream. Everything is put back after the test.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "platform/sim/machine.h"
#include "runtime/log.h"
#include "tests/support/temp_dir.h"

namespace qvtest {

class SimulatedMachineTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        qvsim::reset();
        qvsim::setMachineRoot(root_.path());
        level_ = nc::logging::exchangeLevel(nc::logging::DEBUG);
        logPath_ = nc::logging::setLogFilePath("");
        nc::logging::threadLogState().firstLine = false;
    }
    void TearDown() override
    {
        nc::logging::setLogFilePath(logPath_);
        nc::logging::exchangeLevel(level_);
        qvsim::reset();
    }

    // The program-data folder of the product and a file in it.
    std::string appFolder() const { return root_.path() + "/ProgramData/Quorvane"; }
    std::string appFile(const std::string& name) const { return appFolder() + "/" + name; }

    TempDir root_;

private:
    int level_ = 0;
    std::string logPath_;
};

}  // namespace qvtest
