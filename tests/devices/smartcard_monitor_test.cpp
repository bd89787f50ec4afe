// The smart-card monitor on the simulated smart-card service, with the steady clock held: its
// start, the batches of card events it reports and how, and its stop.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>

#include "tests/devices/smartcard_monitor_fixture.h"

namespace {

using qvtest::bobCard;
using qvtest::bobCardRecords;
using qvtest::corpCardRecords;
using qvtest::eventually;
using qvtest::isReady;
using qvtest::Report;
using qvtest::REACTION_TIME;
using qvtest::scardText;
using nc::smartcard::SmartCardManager;
using nc::smartcard::SmartCardsByUser;

class SmartCardMonitorTest : public qvtest::SmartCardMonitorTest {};

TEST_F(SmartCardMonitorTest, StartsTheEventsThreadFirstAndOnlyOnce)
{
    plugIn("Reader A", SCARD_READER_TYPE_USB);
    startMonitor();
    const int events = lineIndex("Launching background task: SmartCardManager::_monitor_events");
    const int newReaders = lineIndex("Launching background task: SmartCardManager::_monitor_new_readers");
    const int connected =
        lineIndex("Launching background task: SmartCardManager::_monitor_connected_readers");
    ASSERT_GE(events, 0);
    EXPECT_LT(events, newReaders);
    EXPECT_LT(newReaders, connected);
    ASSERT_TRUE(watching());

    // A second start with other callbacks starts nothing, and the first callbacks stay.
    qvtest::MonitorRecorder other;
    monitor->start_monitoring(other.cards(), other.states());
    EXPECT_EQ(countLines("Launching background task: SmartCardManager::_monitor_events"), 1);
    EXPECT_EQ(countLines("Launching background task: SmartCardManager::_monitor_new_readers"), 1);
    EXPECT_EQ(countLines("Launching background task: SmartCardManager::_monitor_connected_readers"), 1);
    ASSERT_TRUE(inventoryTaken());
    qvsim::insertSmartCard("Reader A", bobCard());
    ASSERT_TRUE(recorder.waitForSequence("SFC"));
    EXPECT_TRUE(other.reports().empty());
}

TEST_F(SmartCardMonitorTest, AManagerNeverStartedStopsAtOnceWithoutAContext)
{
    plugIn("Reader A", SCARD_READER_TYPE_USB, qvtest::corpCard());
    auto destroyed = std::async(std::launch::async, [] {
        SmartCardManager unstarted(static_cast<int>(SCARD_SCOPE_SYSTEM));
        unstarted.Terminate();
    });
    // The clock stays where it is: nothing may wait for it.
    EXPECT_TRUE(eventually([&] { return isReady(destroyed); }));
    finish(destroyed);
    EXPECT_TRUE(qvsim::establishedSmartCardContextScopes().empty());
}

TEST_F(SmartCardMonitorTest, ReportsCardsThatComeAndGoButNotThoseThereAtStart)
{
    plugIn("Reader A", SCARD_READER_TYPE_USB, qvtest::corpCard());
    plugIn("Reader B", SCARD_READER_TYPE_USB);
    startMonitor();
    ASSERT_TRUE(watching());
    ASSERT_TRUE(inventoryTaken("Unable to obtain context property"));

    qvsim::insertSmartCard("Reader B", bobCard());
    ASSERT_TRUE(recorder.waitForSequence("SFC"));
    auto cards = recorder.cardReports();
    EXPECT_EQ(cards[0].inserted, bobCardRecords(u"Reader B"));
    EXPECT_EQ(cards[0].removed, SmartCardsByUser{});

    // Reader A's card was only known from the start; its removal gives back its records.
    qvsim::removeSmartCard("Reader A");
    ASSERT_TRUE(recorder.waitForSequence("SFCSFC"));
    cards = recorder.cardReports();
    EXPECT_EQ(cards[1].inserted, SmartCardsByUser{});
    EXPECT_EQ(cards[1].removed, corpCardRecords(u"Reader A"));

    // Every callback on the events thread.
    EXPECT_TRUE(recorder.allOnOneThreadBut(std::this_thread::get_id()));
}

TEST_F(SmartCardMonitorTest, CardsWithoutUsableCertificatesGiveAnEmptyBatchWithoutCallback)
{
    plugIn("Reader A", SCARD_READER_TYPE_USB, qvtest::cardWithoutUpn());
    plugIn("Reader B", SCARD_READER_TYPE_USB);
    plugIn("Reader C", SCARD_READER_TYPE_USB);
    startMonitor();
    ASSERT_TRUE(watching());
    ASSERT_TRUE(inventoryTaken("Unable to obtain user from certificate information"));

    // Removed, inserted again: no certificate with a UPN, nothing to report.
    qvsim::removeSmartCard("Reader A");
    ASSERT_TRUE(recorder.waitForSequence("SF"));
    qvsim::insertSmartCard("Reader A", qvtest::cardWithoutUpn());
    ASSERT_TRUE(recorder.waitForSequence("SFSF"));
    // A card that cannot be connected: a warning, nothing to report.
    qvsim::insertSmartCard("Reader B", qvtest::unresponsiveCard());
    ASSERT_TRUE(recorder.waitForSequence("SFSFSF"));
    EXPECT_TRUE(hasLine("WARN", "Unable to extract smart card info from reader: Reader B Exception catched:"
                                "SCardConnect: " + scardText(SCARD_W_UNRESPONSIVE_CARD)));

    // Batches are handled in order: once a later card is reported, none of the earlier batches
    // can still report anything.
    qvsim::insertSmartCard("Reader C", bobCard());
    ASSERT_TRUE(recorder.waitForSequence("SFSFSFSFC"));
    EXPECT_EQ(recorder.cardReports()[0].inserted, bobCardRecords(u"Reader C"));
}

TEST_F(SmartCardMonitorTest, ChangesSeenByOneWaitGiveOneBatchWithBothMaps)
{
    plugIn("Reader A", SCARD_READER_TYPE_USB);
    plugIn("Reader B", SCARD_READER_TYPE_USB, bobCard());
    startMonitor();
    ASSERT_TRUE(watching());
    ASSERT_TRUE(inventoryTaken("Found certificate for user: bob@corp.example"));

    using Change = qvsim::SmartCardChange;
    qvsim::applySmartCardChanges({{Change::Kind::Insert, {"Reader A"}, qvtest::corpCard()},
                                  {Change::Kind::Remove, {"Reader B"}, {}}});
    ASSERT_TRUE(recorder.waitForSequence("SFC"));
    const Report cards = recorder.cardReports().front();
    EXPECT_EQ(cards.inserted, corpCardRecords(u"Reader A"));
    EXPECT_EQ(cards.removed, bobCardRecords(u"Reader B"));
    EXPECT_TRUE(hasLine("DEBUG", "Reader 'Reader A recieved a card"));
    EXPECT_TRUE(hasLine("DEBUG", "Reader 'Reader B lost a card"));
}

TEST_F(SmartCardMonitorTest, ACardRemovedAfterItsInsertionWasReportedIsReportedRemoved)
{
    plugIn("Reader A", SCARD_READER_TYPE_USB);
    plugIn("Reader B", SCARD_READER_TYPE_USB);
    startMonitor();
    ASSERT_TRUE(watching());
    ASSERT_TRUE(inventoryTaken());

    qvsim::insertSmartCard("Reader A", bobCard("b-1"));
    ASSERT_TRUE(recorder.waitForSequence("SFC"));
    qvsim::insertSmartCard("Reader B", bobCard("b-2"));
    ASSERT_TRUE(recorder.waitForSequence("SFCSFC"));
    // Only Reader A's record goes; Reader B's stays with the same user.
    qvsim::removeSmartCard("Reader A");
    ASSERT_TRUE(recorder.waitForSequence("SFCSFCSFC"));
    qvsim::removeSmartCard("Reader B");
    ASSERT_TRUE(recorder.waitForSequence("SFCSFCSFCSFC"));
    const auto cards = recorder.cardReports();
    EXPECT_EQ(cards[1].inserted, bobCardRecords(u"Reader B", u"b-2"));
    EXPECT_EQ(cards[2].removed, bobCardRecords(u"Reader A", u"b-1"));
    EXPECT_EQ(cards[3].removed, bobCardRecords(u"Reader B", u"b-2"));
}

TEST_F(SmartCardMonitorTest, AnEmptyCardsCallbackEndsTheEventsThread)
{
    plugIn("Reader A", SCARD_READER_TYPE_USB);
    plugIn("Reader B", SCARD_READER_TYPE_USB);
    monitor.emplace(static_cast<int>(SCARD_SCOPE_SYSTEM));
    monitor->start_monitoring({}, recorder.states());
    ASSERT_TRUE(watching());
    ASSERT_TRUE(inventoryTaken());

    qvsim::insertSmartCard("Reader A", bobCard());
    ASSERT_TRUE(recorder.waitForSequence("SF"));
    ASSERT_TRUE(waitForLine("ERROR", "std::exception caught: bad_function_call"));
    // Nobody takes the next batch any more.
    qvsim::insertSmartCard("Reader B", bobCard());
    advanceSeconds(3);
    EXPECT_EQ(recorder.sequence(), "SF");
    EXPECT_FALSE(hasLine("DEBUG", "Finishing monitoring smartcard events thread"));
}

TEST_F(SmartCardMonitorTest, TheOneShotListingsRunOnTheSameManagerWhileItWatches)
{
    plugIn("Reader A", SCARD_READER_TYPE_USB, qvtest::corpCard());
    plugIn("Reader B", SCARD_READER_TYPE_USB);
    startMonitor();
    ASSERT_TRUE(watching());
    ASSERT_TRUE(inventoryTaken("Unable to obtain context property"));

    std::atomic<bool> done{false};
    std::atomic<int> incomplete{0};
    std::thread lister([&] {
        while (!done.load()) {
            const SmartCardsByUser found = monitor->get_available_smartcards();
            if (found.count("alice@corp.example") == 0 || found.at("alice@corp.example").size() != 2)
                ++incomplete;
        }
    });
    constexpr int rounds = 5;
    std::string expected;
    for (int round = 0; round < rounds; ++round) {
        qvsim::insertSmartCard("Reader B", bobCard());
        expected += "SFC";
        ASSERT_TRUE(recorder.waitForSequence(expected));
        qvsim::removeSmartCard("Reader B");
        expected += "SFC";
        ASSERT_TRUE(recorder.waitForSequence(expected));
    }
    done = true;
    lister.join();
    EXPECT_EQ(incomplete.load(), 0);
    const auto cards = recorder.cardReports();
    for (int round = 0; round < rounds; ++round) {
        EXPECT_EQ(cards[2 * round].inserted, bobCardRecords(u"Reader B"));
        EXPECT_EQ(cards[2 * round + 1].removed, bobCardRecords(u"Reader B"));
    }
}

TEST_F(SmartCardMonitorTest, StopsOnceEveryThreadHasFinishedItsWait)
{
    plugIn("Reader A", SCARD_READER_TYPE_USB);
    startMonitor();
    ASSERT_TRUE(watching());
    ASSERT_TRUE(inventoryTaken());
    const std::string finishing = finishingMonitorLine();

    auto stopped = terminating();
    // The waits on the readers (1000 ms), on the PnP pseudo-reader (3000 ms) and on the queue
    // (3 s) end only with the clock.
    EXPECT_FALSE(eventually([&] { return isReady(stopped); }, REACTION_TIME));
    qvsim::advanceSteadyClock(qvtest::SECOND);
    EXPECT_TRUE(waitForLine("DEBUG", finishing));
    qvsim::advanceSteadyClock(qvtest::SECOND);
    EXPECT_FALSE(eventually([&] { return isReady(stopped); }, REACTION_TIME));
    qvsim::advanceSteadyClock(qvtest::SECOND);
    // The events thread began its wait on the queue right after its inventory, or, slowed down,
    // only once the clock had moved on: a second more at most.
    EXPECT_TRUE(qvtest::advanceSteadyClockUntil([&] { return isReady(stopped); }, qvtest::SECOND, 1) ||
                eventually([&] { return isReady(stopped); }));
    finish(stopped);
    EXPECT_TRUE(hasLine("DEBUG", "Finishing monitoring smartcard events thread"));
    EXPECT_EQ(qvsim::liveSmartCardObjects(), qvsim::SmartCardObjects{});
}

TEST_F(SmartCardMonitorTest, StoppingWaitsForAThreadThatWaitsForTheService)
{
    plugIn("Reader A", SCARD_READER_TYPE_USB);
    qvsim::stopSmartCardService();
    startMonitor();
    // The inventory and each reader thread tried once.
    const std::string refused =
        "Exception: SCardEstablishContext: " + scardText(SCARD_E_NO_SERVICE) + ", error: 1024";
    ASSERT_TRUE(eventually([&] { return countLines(refused) == 3; }));
    ASSERT_TRUE(inventoryTaken());

    auto stopped = terminating();
    qvsim::advanceSteadyClock(4 * qvtest::SECOND);
    EXPECT_FALSE(eventually([&] { return isReady(stopped); }, REACTION_TIME));
    // The reader threads end at the next attempt.
    qvsim::advanceSteadyClock(qvtest::SECOND);
    EXPECT_TRUE(eventually([&] { return countLines("Finishing wait for context by cancellation request") == 2; }));
    // The events thread once its 3 s on the queue are over, which it may have begun only after
    // the first advance.
    EXPECT_TRUE(qvtest::advanceSteadyClockUntil([&] { return isReady(stopped); }, qvtest::SECOND, 2) ||
                eventually([&] { return isReady(stopped); }));
    finish(stopped);
    EXPECT_EQ(countLines("Finishing wait for context by cancellation request"), 2);
    EXPECT_EQ(countLines(refused), 3);
    EXPECT_TRUE(qvsim::establishedSmartCardContextScopes().empty());
}

}  // namespace
