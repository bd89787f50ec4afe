// What the biometric tests share: a machine with the steady clock held and every log level on,
// the framework's units and enrolments set per test, a recorder of the events a session reports,
// and the check that a test leaves no framework session and no result behind.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "devices/biometrics/winbio_event.h"
#include "platform/sim/biometrics.h"
#include "platform/winbio.h"
#include "tests/support/steady_clock_driver.h"
#include "tests/support/stderr_capture.h"

namespace qvtest {

inline constexpr const char* ALICE_SID = "S-1-5-21-1004336348-1177238915-682003330-1105";
inline constexpr const char* BOB_SID = "S-1-5-21-1004336348-1177238915-682003330-1106";
inline constexpr const char* CAROL_SID = "S-1-5-21-1004336348-1177238915-682003330-1107";

class BiometricTest : public HeldSteadyClockTest {
protected:
    void TearDown() override
    {
        EXPECT_TRUE(qvsim::waitForBiometricCompletions());
        EXPECT_EQ(qvsim::openBiometricSessions(), 0u) << "a framework session was left open";
        EXPECT_EQ(qvsim::liveWinBioResults(), 0u) << "a result was not given back";
        HeldSteadyClockTest::TearDown();
    }

    // The log lines written so far, without the indentation of traced scopes.
    std::vector<LogLine> lines() const { return unindented(logLines(capture_.text())); }

    bool hasLine(const std::string& level, const std::string& text) const
    {
        const auto all = lines();
        return std::find(all.begin(), all.end(), LogLine{level, text}) != all.end();
    }

    int countLines(const std::string& text) const
    {
        const auto all = lines();
        return static_cast<int>(std::count_if(all.begin(), all.end(),
                                              [&](const LogLine& l) { return l.text == text; }));
    }

    // The position of the first line with this text, or -1.
    int lineIndex(const std::string& text) const
    {
        const auto all = lines();
        for (std::size_t i = 0; i < all.size(); ++i)
            if (all[i].text == text) return static_cast<int>(i);
        return -1;
    }

    StderrCapture capture_;
};

// One event as the callback received it.
struct ReceivedEvent {
    biometrics::winbio::WinBioEvent event;
    std::string text;
    bool operator==(const ReceivedEvent&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const ReceivedEvent& received)
{
    return os << "(" << received.event << ", " << received.text << ")";
}

// Records what a session reports, and on which threads.
class EventRecorder {
public:
    biometrics::winbio::WinBioCallback callback()
    {
        return [this](const biometrics::winbio::WinBioEvent& event, const std::string& text) {
            std::lock_guard lock(mutex_);
            events_.push_back({event, text});
            threads_.push_back(std::this_thread::get_id());
        };
    }

    std::vector<ReceivedEvent> events() const
    {
        std::lock_guard lock(mutex_);
        return events_;
    }

    std::size_t count() const
    {
        std::lock_guard lock(mutex_);
        return events_.size();
    }

    bool waitFor(std::size_t events) const
    {
        return eventually([&] { return count() >= events; });
    }

    // Whether no event came on `thread`.
    bool noneOn(std::thread::id thread) const
    {
        std::lock_guard lock(mutex_);
        return std::find(threads_.begin(), threads_.end(), thread) == threads_.end();
    }

private:
    mutable std::mutex mutex_;
    std::vector<ReceivedEvent> events_;
    std::vector<std::thread::id> threads_;
};

}  // namespace qvtest
