// The machine of the pcscd scenarios: a fresh simulated machine on the pcsc-lite back end, with a
// pcscd of the scenario's own serving vpcd's two readers, the log at DEBUG on the standard error
// stream. At the end nothing the smart-card functions handed out may be left, and the daemon must
// stop on SIGTERM (its log is printed when the scenario failed). Every wait is bounded in real
// time: these talk to a real daemon.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "platform/sim/crypt.h"
#include "platform/sim/machine.h"
#include "platform/sim/smartcard.h"
#include "runtime/log.h"
#include "tests/devices/pcscd/pcscd_daemon.h"
#include "tests/devices/pcscd/scenario_marker.h"
#include "tests/support/temp_dir.h"

namespace qvtest::pcscd {

// Asks `condition` until it holds or 30 s have passed; whether it held.
template <typename Condition>
bool eventually(Condition condition)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

class PcscdMachine : public ::testing::Test {
protected:
    // Skips when the program was not started inside the integration test's namespaces; a
    // derived SetUp returns at once then (IsSkipped()).
    void SetUp() override
    {
        if (std::getenv(kInsideNamespacesVariable) == nullptr)
            GTEST_SKIP() << "runs only inside the private namespaces of the pcscd integration test";
        qvsim::reset();
        level_ = nc::logging::exchangeLevel(nc::logging::DEBUG);
        logPath_ = nc::logging::setLogFilePath("");
        daemon_ = std::make_unique<PcscdDaemon>(folder_.path());
        qvsim::setSmartCardBackEnd(qvsim::SmartCardBackEnd::PcscLite);
        started_ = true;
    }

    // A derived TearDown takes its cards out first.
    void TearDown() override
    {
        if (!started_) return;
        EXPECT_EQ(qvsim::liveSmartCardObjects(), qvsim::SmartCardObjects{});
        EXPECT_EQ(qvsim::liveCryptObjects(), qvsim::CryptObjects{});
        EXPECT_TRUE(daemon_->stop()) << "pcscd did not end on SIGTERM";
        if (HasFailure()) std::cerr << "pcscd's log:\n" << daemon_->log() << '\n';
        daemon_.reset();
        nc::logging::setLogFilePath(logPath_);
        nc::logging::exchangeLevel(level_);
        qvsim::reset();
    }

    qvtest::TempDir folder_;
    std::unique_ptr<PcscdDaemon> daemon_;

private:
    bool started_ = false;
    int level_ = 0;
    std::string logPath_;
};

}  // namespace qvtest::pcscd
