// What the tests of the smart-card monitor share: the smart-card machine with the steady clock
// held, a manager to start, a recorder of everything its callbacks report (and on which thread),
// the log read while the threads run, and a stop that advances the clock until the threads have
// ended, so that every test ends with nothing open.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "devices/smartcard/smart_card_manager.h"
#include "tests/devices/smartcard_machine.h"
#include "tests/support/steady_clock_driver.h"
#include "tests/support/stderr_capture.h"

namespace qvtest {

using nc::smartcard::ProcessingState;
using nc::smartcard::SmartCardManager;
using nc::smartcard::SmartCardsByUser;

// One call of a monitor callback.
struct Report {
    enum class Kind { Started, Finished, Cards };
    Kind kind = Kind::Cards;
    SmartCardsByUser inserted;  // Cards only
    SmartCardsByUser removed;
    std::thread::id thread;
};

// Records the callbacks of a monitor in the order they came.
class MonitorRecorder {
public:
    SmartCardManager::CardsCallback cards()
    {
        return [this](SmartCardsByUser inserted, SmartCardsByUser removed) {
            add({Report::Kind::Cards, std::move(inserted), std::move(removed), std::this_thread::get_id()});
        };
    }
    SmartCardManager::ProcessingStateCallback states()
    {
        return [this](ProcessingState state) {
            add({state == ProcessingState::Started ? Report::Kind::Started : Report::Kind::Finished,
                 {}, {}, std::this_thread::get_id()});
        };
    }

    std::vector<Report> reports() const
    {
        std::lock_guard lock(mutex_);
        return reports_;
    }

    // The kinds in order: "S" Started, "F" Finished, "C" cards.
    std::string sequence() const
    {
        std::string kinds;
        for (const Report& report : reports())
            kinds += report.kind == Report::Kind::Started ? "S" : report.kind == Report::Kind::Finished ? "F" : "C";
        return kinds;
    }

    // The cards reports, in order.
    std::vector<Report> cardReports() const
    {
        std::vector<Report> cards;
        for (const Report& report : reports())
            if (report.kind == Report::Kind::Cards) cards.push_back(report);
        return cards;
    }

    bool waitForSequence(const std::string& kinds) const
    {
        return eventually([&] { return sequence().size() >= kinds.size(); }) && sequence() == kinds;
    }

    // Whether every report came on one thread, and not on `other`.
    bool allOnOneThreadBut(std::thread::id other) const
    {
        const std::vector<Report> all = reports();
        return std::all_of(all.begin(), all.end(), [&](const Report& report) {
            return report.thread == all.front().thread && report.thread != other;
        });
    }

private:
    void add(Report report)
    {
        std::lock_guard lock(mutex_);
        reports_.push_back(std::move(report));
    }

    mutable std::mutex mutex_;
    std::vector<Report> reports_;
};

class SmartCardMonitorTest : public SmartCardMachineTest {
protected:
    static constexpr std::int64_t START = 1000 * SECOND;

    void SetUp() override
    {
        SmartCardMachineTest::SetUp();
        qvsim::setSteadyClock(START);
    }
    void TearDown() override
    {
        stopMonitor();
        // What the threads did, for a test that failed.
        if (HasFailure()) std::cout << "The log of the test:\n" << capture_.text() << std::flush;
        SmartCardMachineTest::TearDown();
    }

    void startMonitor()
    {
        monitor.emplace(static_cast<int>(SCARD_SCOPE_SYSTEM));
        monitor->start_monitoring(recorder.cards(), recorder.states());
    }

    // Destroys the monitor on another thread while the clock moves on a second at a time, until
    // the destruction has returned.
    void stopMonitor()
    {
        if (!monitor) return;
        auto stopped = std::async(std::launch::async, [this] { monitor.reset(); });
        EXPECT_TRUE(finish(stopped)) << "the monitor did not stop";
    }

    // Lets the threads of the monitor run out their waits, a second of the clock at a time,
    // until `stopping` has returned; false when it still had not after MUST_HAPPEN_WITHIN.
    static bool finish(std::future<void>& stopping)
    {
        const auto until = std::chrono::steady_clock::now() + MUST_HAPPEN_WITHIN;
        while (stopping.wait_for(REACTION_TIME) != std::future_status::ready &&
               std::chrono::steady_clock::now() < until)
            qvsim::advanceSteadyClock(SECOND);
        const bool returned = isReady(stopping);
        stopping.wait();
        return returned;
    }

    // Both reader threads sit in their status waits (the PnP wait, and the wait on the physical
    // readers when there are any).
    static bool watching(std::size_t waits = 2)
    {
        return eventually([&] { return qvsim::smartCardWaitsUnderWay() == waits; });
    }

    std::vector<LogLine> lines() const { return unindented(logLines(capture_.text())); }
    bool hasLine(const std::string& level, const std::string& text) const
    {
        return qvtest::hasLine(lines(), level, text);
    }
    int countLines(const std::string& text) const
    {
        const auto all = lines();
        return static_cast<int>(
            std::count_if(all.begin(), all.end(), [&](const LogLine& l) { return l.text == text; }));
    }
    int countLinesStarting(const std::string& prefix) const
    {
        const auto all = lines();
        return static_cast<int>(std::count_if(all.begin(), all.end(), [&](const LogLine& l) {
            return l.text.rfind(prefix, 0) == 0;
        }));
    }
    bool waitForLine(const std::string& level, const std::string& text) const
    {
        return eventually([&] { return hasLine(level, text); });
    }
    // The position of the first line with this text, or -1.
    int lineIndex(const std::string& text) const
    {
        const auto all = lines();
        for (std::size_t i = 0; i < all.size(); ++i)
            if (all[i].text == text) return static_cast<int>(i);
        return -1;
    }

    // The events thread has taken its first inventory: the last line it writes for these cards.
    bool inventoryTaken(const std::string& lastLine = "No smartcards available") const
    {
        return eventually([&] { return countLinesStarting(lastLine) > 0; });
    }

    // Advances the clock by `seconds`, one second at a time, giving the threads time to react.
    static void advanceSeconds(int seconds)
    {
        for (int i = 0; i < seconds; ++i) {
            qvsim::advanceSteadyClock(SECOND);
            std::this_thread::sleep_for(REACTION_TIME);
        }
    }

    // Terminate on another thread, once it has told the threads to stop.
    std::future<void> terminating()
    {
        const std::string asked = "> nc::smartcard::SmartCardManager::Terminate()";
        const int before = countLines(asked);
        auto stopping = std::async(std::launch::async, [this] { monitor->Terminate(); });
        EXPECT_TRUE(eventually([&] { return countLines(asked) > before; }));
        return stopping;
    }

    // The log line the connected-readers thread ends with.
    std::string finishingMonitorLine() const
    {
        std::ostringstream text;
        text << "SmartCardMonitor finishing monitor:  " << static_cast<const void*>(&*monitor);
        return text.str();
    }

    StderrCapture capture_;
    MonitorRecorder recorder;
    std::optional<SmartCardManager> monitor;
};

// Cards of one certificate each.
inline qvsim::SmartCard bobCard(const std::string& container = "b-1")
{
    return {BOB_ATR, {{certificates().bob, container}}, false};
}
inline qvsim::SmartCard cardWithoutUpn()
{
    return {CORP_ATR, {{certificates().withoutUpn, "n-1"}}, false};
}

// The records of the certificate tests' card (corpCard) in `reader` by user, as the monitor
// reports them.
inline SmartCardsByUser corpCardRecords(const std::u16string& reader)
{
    return {{"alice@corp.example", {cardRecord(reader, u"ctr-1"), cardRecord(reader, u"ctr-2")}},
            {"Åsa@corp.example", {cardRecord(reader, u"ctr-3")}}};
}
inline SmartCardsByUser bobCardRecords(const std::u16string& reader, const std::u16string& container = u"b-1")
{
    return {{"bob@corp.example", {cardRecord(reader, container, u"Bob Card", u"Bob Card Provider")}}};
}

}  // namespace qvtest
