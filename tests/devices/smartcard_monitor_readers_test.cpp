// The reader threads of the smart-card monitor on the simulated smart-card service, with the
// steady clock held: readers plugged in and out, no reader at all, the service away, stopped or
// restarted, failing waits, and the log-off that ends the monitor by itself.
#include <gtest/gtest.h>

#include <future>
#include <string>

#include "tests/devices/smartcard_monitor_fixture.h"

namespace {

using qvtest::bobCard;
using qvtest::bobCardRecords;
using qvtest::eventually;
using qvtest::isReady;
using qvtest::REACTION_TIME;
using qvtest::scardText;
using nc::smartcard::SmartCardsByUser;

constexpr const char* CONNECTED = "A new reader was connected";
constexpr const char* READERS_CHANGED = "A change on list of the connected readers was detected";
constexpr const char* NO_READERS = "No readers connected keep waiting until there is a new connection";
constexpr const char* PNP_RECONNECT = "Smart card resource was shutdown, re-stablishing context";
constexpr const char* CARDS_RECONNECT = "Smart card resource shutdown need to re-stablishing context";
constexpr const char* PNP_CANCELLED =
    "Smart card action was cancelled by the system,presumably to log off or shut down. Finishing monitor...";
constexpr const char* CARDS_CANCELLED =
    "Smart card action was cancelled by the system,presumably to log off or shutdown. Finishing monitor...";
constexpr const char* EVENTS_FINISHING = "Finishing monitoring smartcard events thread";

class SmartCardReaderMonitorTest : public qvtest::SmartCardMonitorTest {
protected:
    // Started with one empty physical reader, both reader threads waiting and the inventory
    // taken.
    void startWatchingReaderA()
    {
        plugIn("Reader A", SCARD_READER_TYPE_USB);
        startMonitor();
        ASSERT_TRUE(watching());
        ASSERT_TRUE(inventoryTaken());
    }

    // The connected-readers thread ends its current 1000 ms wait, sees the new reader list and
    // watches it.
    void letTheCardThreadSeeTheNewReaders()
    {
        qvsim::advanceSteadyClock(qvtest::SECOND);
        ASSERT_TRUE(waitForLine("DEBUG", READERS_CHANGED));
        ASSERT_TRUE(watching());
    }
};

TEST_F(SmartCardReaderMonitorTest, AReaderPluggedInWithACardIsReportedOnceByTheNewReadersThread)
{
    startWatchingReaderA();
    plugIn("R3", SCARD_READER_TYPE_USB, bobCard());
    ASSERT_TRUE(recorder.waitForSequence("SFC"));
    EXPECT_EQ(recorder.cardReports()[0].inserted, bobCardRecords(u"R3"));
    EXPECT_TRUE(hasLine("DEBUG", CONNECTED));
    EXPECT_TRUE(hasLine("DEBUG", "A new reader with a card was detected: R3"));

    // The card thread watches R3 with its card already there: nothing more for it, but its
    // removal.
    letTheCardThreadSeeTheNewReaders();
    qvsim::advanceSteadyClock(3 * qvtest::SECOND);
    qvsim::removeSmartCard("R3");
    ASSERT_TRUE(recorder.waitForSequence("SFCSFC"));
    EXPECT_EQ(recorder.cardReports()[1].removed, bobCardRecords(u"R3"));
    EXPECT_FALSE(hasLine("DEBUG", "Reader 'R3 recieved a card"));
}

TEST_F(SmartCardReaderMonitorTest, ACardInsertedIntoANewEmptyReaderComesFromTheCardThread)
{
    startWatchingReaderA();
    plugIn("R4", SCARD_READER_TYPE_USB);
    ASSERT_TRUE(waitForLine("TRACE", "New reader R4has no card"));
    EXPECT_TRUE(hasLine("DEBUG", CONNECTED));
    letTheCardThreadSeeTheNewReaders();

    qvsim::insertSmartCard("R4", bobCard());
    // The plug-in queued nothing: the first batch is the card's.
    ASSERT_TRUE(recorder.waitForSequence("SFC"));
    EXPECT_EQ(recorder.cardReports()[0].inserted, bobCardRecords(u"R4"));
    EXPECT_TRUE(hasLine("DEBUG", "Reader 'R4 recieved a card"));
}

TEST_F(SmartCardReaderMonitorTest, AnEmptyReaderUnpluggedQueuesNothing)
{
    plugIn("Reader B", SCARD_READER_TYPE_USB);
    startWatchingReaderA();
    const int seenBefore = countLinesStarting("Reader states: 'Reader B'");
    qvsim::unplugSmartCardReader("Reader B");
    ASSERT_TRUE(waitForLine("DEBUG", "A reader was disconnected"));
    // The card thread woke for the reader that went too; the clock moves only once it waits
    // again, or its next wait would start after the move and never end.
    ASSERT_TRUE(eventually(
        [&] { return countLinesStarting("Reader states: 'Reader B'") > seenBefore; }));
    ASSERT_TRUE(watching());
    letTheCardThreadSeeTheNewReaders();

    qvsim::insertSmartCard("Reader A", bobCard());
    ASSERT_TRUE(recorder.waitForSequence("SFC"));
    EXPECT_EQ(recorder.cardReports()[0].inserted, bobCardRecords(u"Reader A"));
}

TEST_F(SmartCardReaderMonitorTest, AReaderUnpluggedWithItsCardReportsTheCardRemoved)
{
    plugIn("Reader B", SCARD_READER_TYPE_USB, bobCard());
    startMonitor();
    ASSERT_TRUE(watching());
    ASSERT_TRUE(inventoryTaken("Found certificate for user: bob@corp.example"));

    qvsim::unplugSmartCardReader("Reader B");
    ASSERT_TRUE(recorder.waitForSequence("SFC"));
    EXPECT_EQ(recorder.cardReports()[0].removed, bobCardRecords(u"Reader B"));
    EXPECT_TRUE(waitForLine("DEBUG", "A reader was disconnected"));
}

TEST_F(SmartCardReaderMonitorTest, WithoutReadersTheCardThreadLooksAgainEveryThreeSeconds)
{
    startMonitor();
    ASSERT_TRUE(watching(1));  // the PnP wait only
    ASSERT_TRUE(eventually([&] { return countLines(NO_READERS) == 1; }));
    for (int round = 2; round <= 4; ++round) {
        qvsim::advanceSteadyClock(2 * qvtest::SECOND);
        EXPECT_FALSE(eventually([&] { return countLines(NO_READERS) == round; }, REACTION_TIME));
        qvsim::advanceSteadyClock(qvtest::SECOND);
        EXPECT_TRUE(eventually([&] { return countLines(NO_READERS) == round; })) << round;
    }
    // The PnP context and the sleeper's; a listing of the PnP thread may hold a third one for a
    // moment.
    EXPECT_TRUE(eventually([] { return qvsim::liveSmartCardObjects().contexts == 1u + 1u; }))
        << qvsim::liveSmartCardObjects().contexts;
    EXPECT_TRUE(recorder.reports().empty());

    // A reader plugged in is watched once the sleep is over.
    plugIn("Reader A", SCARD_READER_TYPE_USB);
    ASSERT_TRUE(waitForLine("DEBUG", CONNECTED));
    qvsim::advanceSteadyClock(3 * qvtest::SECOND);
    ASSERT_TRUE(watching());
    qvsim::insertSmartCard("Reader A", bobCard());
    ASSERT_TRUE(recorder.waitForSequence("SFC"));
}

TEST_F(SmartCardReaderMonitorTest, WaitsForTheServiceTryingEveryFiveSeconds)
{
    plugIn("Reader A", SCARD_READER_TYPE_USB);
    qvsim::stopSmartCardService();
    startMonitor();
    const std::string refused =
        "Exception: SCardEstablishContext: " + scardText(SCARD_E_NO_SERVICE) + ", error: 1024";
    // The inventory and each reader thread tried once.
    ASSERT_TRUE(eventually([&] { return countLines(refused) == 3; }));
    qvsim::advanceSteadyClock(4 * qvtest::SECOND);
    EXPECT_FALSE(eventually([&] { return countLines(refused) > 3; }, REACTION_TIME));
    qvsim::advanceSteadyClock(qvtest::SECOND);
    EXPECT_TRUE(eventually([&] { return countLines(refused) == 5; }));

    qvsim::startSmartCardService();
    qvsim::advanceSteadyClock(5 * qvtest::SECOND);
    ASSERT_TRUE(watching());
    qvsim::insertSmartCard("Reader A", bobCard());
    ASSERT_TRUE(recorder.waitForSequence("SFC"));
    EXPECT_EQ(recorder.cardReports()[0].inserted, bobCardRecords(u"Reader A"));
}

TEST_F(SmartCardReaderMonitorTest, ARestartedServiceIsWatchedWithNewContexts)
{
    startWatchingReaderA();
    const std::size_t contextsBefore = qvsim::establishedSmartCardContextScopes().size();
    qvsim::restartSmartCardService();
    ASSERT_TRUE(waitForLine("DEBUG", PNP_RECONNECT));
    ASSERT_TRUE(waitForLine("DEBUG", CARDS_RECONNECT));
    ASSERT_TRUE(watching());
    EXPECT_GT(qvsim::establishedSmartCardContextScopes().size(), contextsBefore);
    EXPECT_EQ(qvsim::liveSmartCardObjects().contexts, 2u);

    qvsim::insertSmartCard("Reader A", bobCard());
    ASSERT_TRUE(recorder.waitForSequence("SFC"));
    EXPECT_EQ(recorder.cardReports()[0].inserted, bobCardRecords(u"Reader A"));
}

TEST_F(SmartCardReaderMonitorTest, AServiceThatStaysStoppedEndsEachReaderThread)
{
    startWatchingReaderA();
    qvsim::stopSmartCardService();
    const std::string ended =
        "Exception caught: (1024) SCardEstablishContext: " + scardText(SCARD_E_NO_SERVICE);
    ASSERT_TRUE(eventually([&] { return countLines(ended) == 2; }));
    EXPECT_TRUE(hasLine("DEBUG", PNP_RECONNECT));
    EXPECT_TRUE(hasLine("DEBUG", CARDS_RECONNECT));

    // Nothing starts them again.
    qvsim::startSmartCardService();
    qvsim::advanceSteadyClock(10 * qvtest::SECOND);
    EXPECT_FALSE(eventually([&] { return qvsim::smartCardWaitsUnderWay() > 0; }, REACTION_TIME));
    EXPECT_EQ(countLines(ended), 2);
    EXPECT_EQ(qvsim::liveSmartCardObjects().contexts, 0u);
}

TEST_F(SmartCardReaderMonitorTest, TimeOutsAndAMissingServiceInAWaitWaitAgainOnTheSameContext)
{
    startWatchingReaderA();
    const std::size_t contexts = qvsim::establishedSmartCardContextScopes().size();
    // Time-outs: the 1000 ms and 3000 ms waits end and start again.
    qvsim::advanceSteadyClock(3 * qvtest::SECOND);
    ASSERT_TRUE(watching());

    // Every wait answers at once that the service is not there: the threads ask again and again.
    qvsim::injectFailure("SCardGetStatusChangeW", static_cast<std::uint32_t>(SCARD_E_NO_SERVICE), -1);
    qvsim::advanceSteadyClock(3 * qvtest::SECOND);
    ASSERT_TRUE(watching(0));
    qvsim::clearFailure("SCardGetStatusChangeW");
    ASSERT_TRUE(watching());

    EXPECT_EQ(qvsim::establishedSmartCardContextScopes().size(), contexts);
    EXPECT_FALSE(hasLevel(lines(), "ERROR"));
    EXPECT_FALSE(hasLine("DEBUG", PNP_RECONNECT));
    EXPECT_FALSE(hasLine("DEBUG", CARDS_RECONNECT));
    qvsim::insertSmartCard("Reader A", bobCard());
    ASSERT_TRUE(recorder.waitForSequence("SFC"));
}

TEST_F(SmartCardReaderMonitorTest, AnotherFailingCardWaitIsLoggedAndWaitedAgain)
{
    startWatchingReaderA();
    // The card thread's 1000 ms wait ends first and takes the failure; the PnP wait goes on.
    qvsim::injectFailure("SCardGetStatusChangeW", static_cast<std::uint32_t>(SCARD_E_INVALID_HANDLE));
    qvsim::advanceSteadyClock(qvtest::SECOND);
    ASSERT_TRUE(waitForLine("ERROR", "Error when getting reader status: " + scardText(SCARD_E_INVALID_HANDLE)));
    ASSERT_TRUE(watching());
    EXPECT_FALSE(hasLine("DEBUG", CARDS_RECONNECT));
    qvsim::insertSmartCard("Reader A", bobCard());
    ASSERT_TRUE(recorder.waitForSequence("SFC"));
}

TEST_F(SmartCardReaderMonitorTest, AnotherFailingPnpWaitIsLoggedAndWaitedAgain)
{
    // No physical reader: only the PnP wait asks for states.
    startMonitor();
    ASSERT_TRUE(watching(1));
    qvsim::injectFailure("SCardGetStatusChangeW", static_cast<std::uint32_t>(SCARD_E_INVALID_HANDLE));
    qvsim::advanceSteadyClock(3 * qvtest::SECOND);
    ASSERT_TRUE(waitForLine("ERROR", "Error when we're waiting for new reader to be connected: " +
                                         scardText(SCARD_E_INVALID_HANDLE)));
    ASSERT_TRUE(watching(1));
    plugIn("Reader A", SCARD_READER_TYPE_USB, bobCard());
    ASSERT_TRUE(recorder.waitForSequence("SFC"));
    EXPECT_EQ(recorder.cardReports()[0].inserted, bobCardRecords(u"Reader A"));
}

TEST_F(SmartCardReaderMonitorTest, ALogOffEndsTheThreeThreadsWithoutTerminate)
{
    startWatchingReaderA();
    const std::string finishing = finishingMonitorLine();
    qvsim::cancelSmartCardWaitsAsAtLogOff();
    ASSERT_TRUE(waitForLine("DEBUG", PNP_CANCELLED));
    ASSERT_TRUE(waitForLine("DEBUG", CARDS_CANCELLED));
    ASSERT_TRUE(waitForLine("DEBUG", finishing));
    // The events thread sees it once its wait on the queue is over.
    EXPECT_TRUE(qvtest::advanceSteadyClockUntil([&] { return hasLine("DEBUG", EVENTS_FINISHING); },
                                                qvtest::SECOND, 4) ||
                waitForLine("DEBUG", EVENTS_FINISHING));

    // Everything has ended: the destruction only joins.
    auto destroyed = std::async(std::launch::async, [this] { monitor.reset(); });
    EXPECT_TRUE(eventually([&] { return isReady(destroyed); }));
    finish(destroyed);
    EXPECT_EQ(countLines(PNP_CANCELLED), 1);
}

TEST_F(SmartCardReaderMonitorTest, ALogOffSeenWhileCheckingANewReaderEndsTheMonitor)
{
    startWatchingReaderA();
    // The next state query is the new reader's card check: the waits under way go on.
    qvsim::injectFailure("SCardGetStatusChangeW", static_cast<std::uint32_t>(SCARD_E_SYSTEM_CANCELLED));
    plugIn("R3", SCARD_READER_TYPE_USB, bobCard());
    ASSERT_TRUE(waitForLine("DEBUG", PNP_CANCELLED));
    EXPECT_FALSE(hasLine("DEBUG", "A new reader with a card was detected: R3"));

    const std::string finishing = finishingMonitorLine();
    EXPECT_TRUE(qvtest::advanceSteadyClockUntil(
                    [&] { return hasLine("DEBUG", finishing) && hasLine("DEBUG", EVENTS_FINISHING); },
                    qvtest::SECOND, 10) ||
                eventually([&] { return hasLine("DEBUG", finishing) && hasLine("DEBUG", EVENTS_FINISHING); }));
    EXPECT_TRUE(recorder.reports().empty());
    EXPECT_FALSE(hasLine("DEBUG", CARDS_CANCELLED));
}

}  // namespace
