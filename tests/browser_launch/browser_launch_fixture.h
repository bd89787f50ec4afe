// A simulated machine whose root an unprivileged account can reach, with the fake browser host
// installed where the dialog looks for it: "<root>/Program Files/Quorvane/cef/qvcef". A browser
// started under a restricted token runs as that account when the tests run as root, and the fake
// writes its report beside itself.
#pragma once

#include <gtest/gtest.h>

#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/sim/identity.h"
#include "platform/sim/machine.h"
#include "platform/sim/processes.h"
#include "tests/support/fake_browser_host.h"
#include "tests/support/simulated_machine.h"
#include "tests/support/stderr_capture.h"

namespace qvtest {

class BrowserLaunchTest : public SimulatedMachineTest {
protected:
    void SetUp() override
    {
        SimulatedMachineTest::SetUp();
        qvsim::setMachineRoot(machine_.path());
        host_ = installFakeBrowserHost(machine_.path() + "/Program Files/Quorvane/cef");
        // Set before any start, while the test has no other thread: the fake reads them from the
        // environment it inherits.
        ::unsetenv("QV_FAKE_BROWSER_EXIT");
        ::unsetenv("QV_FAKE_BROWSER_CHILD");
        ::setenv("QV_FAKE_BROWSER_LIFETIME", "60", 1);
        handlesAtStart_ = qvsim::openKernelHandles();
    }
    void TearDown() override
    {
        for (const auto& process : qvsim::startedProcesses())
            if (process.running) ::kill(-process.pid, SIGKILL);
        SimulatedMachineTest::TearDown();
    }

    // The fake's report of the browser started last; the old report goes first, so a new one
    // is the new browser's.
    FakeBrowserReport report()
    {
        const auto found = waitForFakeBrowserReport(host_);
        if (!found) ADD_FAILURE() << "the fake browser host wrote no report";
        return found.value_or(FakeBrowserReport{});
    }
    void forgetReport() { std::filesystem::remove(fakeBrowserReportPath(host_)); }

    std::vector<qvsim::StartedProcess> started() { return qvsim::startedProcesses(); }

    // The command line the dialog gives for `address`, with what follows it.
    std::string commandLine(const std::string& address, const std::string& tail = "")
    {
        return "\"" + host_ + "\" --url=\"" + address + "\"" + tail;
    }

    ReachableTempDir machine_;
    std::string host_;
    std::size_t handlesAtStart_ = 0;
};

}  // namespace qvtest
