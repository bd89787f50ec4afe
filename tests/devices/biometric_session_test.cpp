// biometrics::winbio::Session against the simulated framework: opening, identifying fingerprints,
// watching faces with the time-out on the held steady clock, stopping, system cancellations,
// destruction, refusals and callbacks that throw. Events reach the callback on the framework's
// thread (the time-out on the timer's), never the test's; every test ends with no framework
// session open and every result given back (the fixture checks).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <future>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "devices/biometrics/session.h"
#include "platform/sim/machine.h"
#include "runtime/exception.h"
#include "runtime/exceptions.h"
#include "runtime/module_thread.h"
#include "tests/devices/biometric_fixture.h"
#include "tests/support/expect_throws.h"

namespace {

using biometrics::winbio::DeviceType;
using biometrics::winbio::Session;
using biometrics::winbio::WinBioEvent;
using qvtest::ALICE_SID;
using qvtest::BOB_SID;
using qvtest::CAROL_SID;
using qvtest::eventually;
using qvtest::expectThrows;
using qvtest::ReceivedEvent;
using qvtest::REACTION_TIME;
using qvtest::SECOND;

// Handed to the callback with events that carry no SID, such as FaceArrive, FaceDepart and the
// time-out, and not just with UserNotFound.
const std::string kNotFound = "USER_NOT_FOUND";
// The text for 0x80070005, shown as a signed decimal and in hex. Log lines and exception messages
// put their own prefix in front of it.
const std::string kAccessDenied = "error:  -2147024891 (0x80070005) - 'Access is denied.'";

// Records how often an action ran and on which thread it ran last.
class ActionRecord {
public:
    // The returned function keeps a pointer to this record, so the record has to live until the
    // session has run or dropped the action. It may run on the framework's thread while the test
    // polls runs(), hence the lock.
    std::function<void()> action()
    {
        return [this] {
            std::lock_guard lock(mutex_);
            ++runs_;
            thread_ = std::this_thread::get_id();
        };
    }
    int runs() const
    {
        std::lock_guard lock(mutex_);
        return runs_;
    }
    // Before the first run this is the default id, which equals that of no running thread, so
    // check runs() along with it.
    std::thread::id thread() const
    {
        std::lock_guard lock(mutex_);
        return thread_;
    }

private:
    // Mutable so that the const readers can lock it.
    mutable std::mutex mutex_;
    int runs_ = 0;
    std::thread::id thread_;
};

class BiometricSessionTest : public qvtest::BiometricTest {
protected:
    // The base fixture is prepared first, and the units and enrolments are then added on top of
    // it.
    void SetUp() override
    {
        BiometricTest::SetUp();
        setUpMachine();
    }

    // Units: fingerprint 3 and 4, face 7; alice enrolled a finger and her face, bob his face.
    static void setUpMachine()
    {
        qvsim::addBiometricUnit(WINBIO_TYPE_FINGERPRINT, 3);
        qvsim::addBiometricUnit(WINBIO_TYPE_FINGERPRINT, 4);
        qvsim::addBiometricUnit(WINBIO_TYPE_FACIAL_FEATURES, 7);
        qvsim::setBiometricEnrolment(ALICE_SID, WINBIO_TYPE_FINGERPRINT | WINBIO_TYPE_FACIAL_FEATURES);
        qvsim::setBiometricEnrolment(BOB_SID, WINBIO_TYPE_FACIAL_FEATURES);
    }

    // The machine as SetUp left it, for the next case of a table.
    static void resetMachine()
    {
        // The reset also starts the call counts and the list of opens afresh, which lets a table
        // case expect exactly one open or one close. It has to come before setUpMachine, whose
        // units it would otherwise wipe, and the held clock has to be set again after it.
        qvsim::reset();
        qvsim::setSteadyClock(START);
        setUpMachine();
    }

    // Initialize opens a framework session when the machine has a unit of the mode. Otherwise it
    // returns quietly and the later StartListening throws.
    std::shared_ptr<Session> initialized(DeviceType mode)
    {
        auto session = std::make_shared<Session>(recorder_.callback(), mode);
        session->Initialize();
        return session;
    }

    // Returns once the framework holds the operation, so that a touch or presence change raised
    // next finds something to complete. The check is an EXPECT because an ASSERT can't be used in
    // a function that returns a value.
    std::shared_ptr<Session> listening(DeviceType mode)
    {
        auto session = initialized(mode);
        session->StartListening();
        EXPECT_TRUE(waitPending(operationOf(mode)));
        return session;
    }

    // The two modes wait on different framework operations, so tests that run over both look up
    // here which one to wait for.
    static std::uint32_t operationOf(DeviceType mode)
    {
        return mode == DeviceType::Fingerprint ? WINBIO_OPERATION_IDENTIFY
                                               : WINBIO_OPERATION_MONITOR_PRESENCE;
    }

    // Waits until `count` operations of the kind are pending in the framework.
    static bool waitPending(std::uint32_t operation, std::size_t count = 1)
    {
        // The count must match exactly, so a doubled operation fails as well as a missing one.
        // Polling is needed because after an unknown finger the next identify is issued from the
        // framework's thread, not by the test.
        return eventually([&] { return qvsim::pendingBiometricOperations(operation) == count; });
    }

    bool noEventOnTheTestThread() const { return recorder_.noneOn(std::this_thread::get_id()); }

    // Sessions are locals of the test bodies, so they are gone before this recorder, which their
    // callbacks write to.
    qvtest::EventRecorder recorder_;
};

TEST_F(BiometricSessionTest, WithoutUnitsOfItsModeASessionOpensNothingAndCannotListen)
{
    const struct {
        const char* name;
        DeviceType mode;
        std::uint32_t otherFactor;
    } cases[] = {
        {"fingerprint", DeviceType::Fingerprint, WINBIO_TYPE_FACIAL_FEATURES},
        {"face", DeviceType::Facial, WINBIO_TYPE_FINGERPRINT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        qvsim::removeBiometricUnits();
        // A unit of the other kind is present, so the session must look for units of its own mode
        // and not just for some unit.
        qvsim::addBiometricUnit(c.otherFactor, 9);
        auto session = initialized(c.mode);
        EXPECT_TRUE(qvsim::biometricSessionOpens().empty());
        // Initialize has not thrown, so this is where the caller learns that there is no session
        // to listen on.
        expectThrows<nc::win::WinException>([&] { session->StartListening(); },
                                            "StartListening: Winbio Session not initiated", 1024);
        EXPECT_FALSE(session->IsListening());
    }
}

TEST_F(BiometricSessionTest, InitializeOpensOneAsynchronousSystemPoolSession)
{
    for (DeviceType mode : {DeviceType::Fingerprint, DeviceType::Facial}) {
        auto session = initialized(mode);
        const auto opens = qvsim::biometricSessionOpens();
        ASSERT_EQ(opens.size(), 1u);
        const auto& open = opens.front();
        // The factor is the one argument of the open that differs between the two modes.
        EXPECT_EQ(open.factor, mode == DeviceType::Fingerprint ? WINBIO_TYPE_FINGERPRINT
                                                                : WINBIO_TYPE_FACIAL_FEATURES);
        EXPECT_EQ(open.pool, WINBIO_POOL_SYSTEM);
        EXPECT_EQ(open.flags, WINBIO_FLAG_DEFAULT);
        EXPECT_FALSE(open.unitArray);
        EXPECT_EQ(open.unitCount, 0u);
        EXPECT_FALSE(open.database);
        EXPECT_EQ(open.notification, static_cast<std::uint32_t>(WINBIO_ASYNC_NOTIFY_CALLBACK));
        EXPECT_FALSE(open.window);
        EXPECT_EQ(open.messageCode, 0u);
        // With callback notification the framework needs a routine and gets the user data back
        // with each result, while the window and message code stay unused.
        EXPECT_TRUE(open.routine);
        EXPECT_NE(open.userData, nullptr);
        // Operations complete asynchronously, but the open itself blocks, so the session is usable
        // as soon as Initialize returns.
        EXPECT_FALSE(open.asynchronousOpen);
        EXPECT_EQ(qvsim::openBiometricSessions(), 1u);
        EXPECT_FALSE(session->IsListening());
        // The session is closed before the machine is reset, since its destructor still has to
        // close a session the simulation knows.
        session.reset();
        resetMachine();
    }
}

TEST_F(BiometricSessionTest, UnknownFingersAreReportedAndIdentificationGoesOnUntilAMatch)
{
    auto session = initialized(DeviceType::Fingerprint);
    session->StartListening();
    EXPECT_TRUE(hasLine("DEBUG", "Waiting for fingerprint"));
    EXPECT_TRUE(session->IsListening());

    // Not enrolled, enrolled with a face only, no identity at all.
    const std::string unknownFingers[] = {CAROL_SID, BOB_SID, ""};
    std::size_t events = 0;
    for (const auto& finger : unknownFingers) {
        // Each miss uses up its identify and the next is issued only afterwards. Touching the
        // reader before that one is pending would complete nothing, and the expected count of 1
        // would fail.
        ASSERT_TRUE(waitPending(WINBIO_OPERATION_IDENTIFY));
        ASSERT_EQ(qvsim::touchFingerprint(finger), 1u);
        ASSERT_TRUE(recorder_.waitFor(++events));
    }
    ASSERT_TRUE(waitPending(WINBIO_OPERATION_IDENTIFY)) << "a new identify follows each miss";
    ASSERT_EQ(qvsim::touchFingerprint(ALICE_SID), 1u);
    ASSERT_TRUE(recorder_.waitFor(4));
    // The event arrives from inside the completion. Waiting for the completion to end makes sure
    // that a wrongly issued fifth identify would be seen by the checks below.
    ASSERT_TRUE(qvsim::waitForBiometricCompletions());

    EXPECT_EQ(recorder_.events(), (std::vector<ReceivedEvent>{
                                      {WinBioEvent::UserNotFound, kNotFound},
                                      {WinBioEvent::UserNotFound, kNotFound},
                                      {WinBioEvent::UserNotFound, kNotFound},
                                      {WinBioEvent::UserFound, ALICE_SID},
                                  }));
    EXPECT_TRUE(noEventOnTheTestThread());
    EXPECT_EQ(countLines("WinBio identity doesn't match any known user"), 3);
    EXPECT_EQ(countLines("WinBio identity found"), 1);
    // One line for the start and one for each of the three restarts after a miss. The match adds
    // none.
    EXPECT_EQ(countLines("Waiting for fingerprint"), 4);
    EXPECT_EQ(qvsim::winBioCalls("WinBioIdentify"), 4u) << "no identify after the match";
    EXPECT_EQ(qvsim::pendingBiometricOperations(WINBIO_OPERATION_IDENTIFY), 0u);
    EXPECT_FALSE(session->IsListening());

    // A match ends the listening but leaves the framework session open, so starting again needs no
    // second open.
    session->StartListening();
    EXPECT_TRUE(session->IsListening());
    EXPECT_EQ(qvsim::biometricSessionOpens().size(), 1u) << "the open session is used again";
}

// A finger already on the reader: its result is delivered before the start returns, and finds
// the identifying flag set, so it ends listening instead of leaving a flag no result will clear.
TEST_F(BiometricSessionTest, AResultDeliveredBeforeTheStartReturnsEndsListening)
{
    auto session = initialized(DeviceType::Fingerprint);
    qvsim::fingerOnReaderAtNextIdentify(ALICE_SID);
    session->StartListening();
    // No waiting here, since the result has already been delivered by the time the start returns.
    EXPECT_EQ(recorder_.events(),
              (std::vector<ReceivedEvent>{{WinBioEvent::UserFound, ALICE_SID}}))
        << "delivered before StartListening returned";
    EXPECT_TRUE(noEventOnTheTestThread());
    EXPECT_FALSE(session->IsListening());
    EXPECT_EQ(qvsim::pendingBiometricOperations(WINBIO_OPERATION_IDENTIFY), 0u);

    // The simulated finger counts for one identify, so this start stays pending in the ordinary
    // way.
    session->StartListening();
    EXPECT_TRUE(session->IsListening()) << "the finger was read once";
    EXPECT_TRUE(waitPending(WINBIO_OPERATION_IDENTIFY));
}

TEST_F(BiometricSessionTest, AnIdentityWhoseSidCannotBeConvertedCountsAsNoMatch)
{
    auto session = listening(DeviceType::Fingerprint);
    // Alice's finger would match. The failure hits the single conversion of her SID, and the
    // result is then handled like an unknown finger, down to the new identify.
    qvsim::injectFailure("ConvertSidToStringSidA", 1337);
    ASSERT_EQ(qvsim::touchFingerprint(ALICE_SID), 1u);
    ASSERT_TRUE(recorder_.waitFor(1));
    ASSERT_TRUE(waitPending(WINBIO_OPERATION_IDENTIFY)) << "identification goes on";
    EXPECT_EQ(recorder_.events(),
              (std::vector<ReceivedEvent>{{WinBioEvent::UserNotFound, kNotFound}}));
    EXPECT_TRUE(hasLine("ERROR",
                        "Failed to convert user string sid, considering that no user has matched"));
    EXPECT_TRUE(session->IsListening());
}

TEST_F(BiometricSessionTest, FacesInViewAreReportedAndTheWatchGoesOn)
{
    auto session = initialized(DeviceType::Facial);
    session->StartListening();
    EXPECT_TRUE(hasLine("DEBUG", "Monitoring presence"));

    // Identities matter only for RECOGNIZE. The list is walked until one carries a SID, so {"",
    // BOB, ALICE} reports bob and never gets to alice, while an empty list or {"", ""} ends as
    // UserNotFound.
    const struct {
        std::uint32_t change;
        std::vector<std::string> presences;
        ReceivedEvent expected;
        const char* traced;
    } changes[] = {
        {WINBIO_PRESENCE_CHANGE_TYPE_ARRIVE, {}, {WinBioEvent::FaceArrive, kNotFound},
         "WINBIO_PRESENCE_CHANGE_TYPE_ARRIVE"},
        {WINBIO_PRESENCE_CHANGE_TYPE_TRACK, {}, {WinBioEvent::FaceCheck, kNotFound},
         "WINBIO_PRESENCE_CHANGE_TYPE_TRACK"},
        {WINBIO_PRESENCE_CHANGE_TYPE_RECOGNIZE, {"", BOB_SID, ALICE_SID},
         {WinBioEvent::UserFound, BOB_SID}, "WINBIO_PRESENCE_CHANGE_TYPE_RECOGNIZE "},
        {WINBIO_PRESENCE_CHANGE_TYPE_RECOGNIZE, {}, {WinBioEvent::UserNotFound, kNotFound},
         "WINBIO_PRESENCE_CHANGE_TYPE_RECOGNIZE "},
        {WINBIO_PRESENCE_CHANGE_TYPE_RECOGNIZE, {"", ""}, {WinBioEvent::UserNotFound, kNotFound},
         "WINBIO_PRESENCE_CHANGE_TYPE_RECOGNIZE "},
        {WINBIO_PRESENCE_CHANGE_TYPE_UNKNOWN, {}, {WinBioEvent::UnknownEvent, kNotFound},
         "WINBIO_PRESENCE_CHANGE_TYPE_UNKNOWN"},
        {WINBIO_PRESENCE_CHANGE_TYPE_UPDATE_ALL, {}, {WinBioEvent::UnknownEvent, kNotFound},
         "WINBIO_PRESENCE_CHANGE_TYPE_UPDATE_ALL"},
        {WINBIO_PRESENCE_CHANGE_TYPE_DEPART, {}, {WinBioEvent::FaceDepart, kNotFound},
         "WINBIO_PRESENCE_CHANGE_TYPE_DEPART"},
    };
    std::vector<ReceivedEvent> expected;
    for (const auto& c : changes) {
        SCOPED_TRACE(c.traced);
        ASSERT_TRUE(waitPending(WINBIO_OPERATION_MONITOR_PRESENCE));
        // Cleared for each change, so that the line checks below can't be satisfied by an earlier
        // one.
        capture_.clear();
        ASSERT_EQ(qvsim::raisePresenceChange(c.change, c.presences), 1u);
        expected.push_back(c.expected);
        ASSERT_TRUE(recorder_.waitFor(expected.size()));
        // The event count can be reached while the completion is still running, so the log and the
        // session are looked at only once it has ended.
        ASSERT_TRUE(qvsim::waitForBiometricCompletions());
        EXPECT_TRUE(hasLine("TRACE", std::string("Monitor presence type evnt=") + c.traced));
        EXPECT_EQ(hasLine("DEBUG", "Winbio event monitor presence recognized "),
                  c.change == WINBIO_PRESENCE_CHANGE_TYPE_RECOGNIZE);
        // Other events carry the same not-found text, but this line belongs to a recognition
        // without a match.
        EXPECT_EQ(hasLine("DEBUG", "WinBio identity doesn't match any known user"),
                  c.expected.event == WinBioEvent::UserNotFound);
    }
    EXPECT_EQ(recorder_.events(), expected);
    EXPECT_TRUE(noEventOnTheTestThread());
    EXPECT_TRUE(session->IsListening());
    EXPECT_EQ(qvsim::pendingBiometricOperations(WINBIO_OPERATION_MONITOR_PRESENCE), 1u);
    // One call serves all eight changes, unlike identification, which needs a new call after each
    // unknown finger.
    EXPECT_EQ(qvsim::winBioCalls("WinBioMonitorPresence"), 1u);
}

TEST_F(BiometricSessionTest, ARecognitionWhoseFirstIdentityCannotBeConvertedSendsNothing)
{
    auto session = listening(DeviceType::Facial);
    // The failure strikes alice, the first in the list. Bob's SID could still be converted, but
    // the walk doesn't go on to him.
    qvsim::injectFailure("ConvertSidToStringSidA", 1337);
    ASSERT_EQ(qvsim::raisePresenceChange(WINBIO_PRESENCE_CHANGE_TYPE_RECOGNIZE,
                                         {ALICE_SID, BOB_SID}),
              1u);
    ASSERT_TRUE(qvsim::waitForBiometricCompletions());
    // Neither UserFound nor UserNotFound is sent. In fingerprint mode the same failed conversion
    // is reported as UserNotFound.
    EXPECT_EQ(recorder_.count(), 0u) << "the walk stops at the first identity";
    EXPECT_TRUE(session->IsListening());
}

TEST_F(BiometricSessionTest, EventsAreWrittenByTheirNames)
{
    // The values 7 and -1 belong to no named event and write nothing, so a stray value leaves the
    // stream's text unchanged.
    const std::pair<WinBioEvent, const char*> names[] = {
        {WinBioEvent::UnknownEvent, "UnknownEvent"},
        {WinBioEvent::UserFound, "UserFound"},
        {WinBioEvent::FaceArrive, "FaceArrive"},
        {WinBioEvent::FaceCheck, "FaceCheck"},
        {WinBioEvent::FaceDepart, "FaceDepart"},
        {WinBioEvent::FaceRecognitionTimeout, "FaceRecognitionTimeout"},
        {WinBioEvent::UserNotFound, "UserNotFound"},
        {static_cast<WinBioEvent>(7), ""},
        {static_cast<WinBioEvent>(-1), ""},
    };
    for (const auto& [event, name] : names) {
        std::ostringstream os;
        os << event;
        EXPECT_EQ(os.str(), name);
    }
}

TEST_F(BiometricSessionTest, TheFaceTimeOutComesOnceWhenNoFaceIsInViewAfterTenSeconds)
{
    const struct {
        const char* name;
        std::vector<std::uint32_t> changes;  // raised at once
        bool timeout;
    } cases[] = {
        {"nobody in view", {}, true},
        {"a face arrived and stayed", {WINBIO_PRESENCE_CHANGE_TYPE_ARRIVE}, false},
        {"a face arrived and left",
         {WINBIO_PRESENCE_CHANGE_TYPE_ARRIVE, WINBIO_PRESENCE_CHANGE_TYPE_DEPART}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A recorder of its own for each case keeps the counts starting at zero. The fixture's
        // recorder would carry events over from the case before.
        qvtest::EventRecorder recorder;
        auto session = std::make_shared<Session>(recorder.callback(), DeviceType::Facial);
        session->Initialize();
        session->StartListening();
        ASSERT_TRUE(waitPending(WINBIO_OPERATION_MONITOR_PRESENCE));
        // The clock is held, so these changes happen at the same instant as the start and the ten
        // seconds run from there. The clock is not set back between cases, which shows that the
        // deadline counts from the session's own start.
        for (std::uint32_t change : c.changes) qvsim::raisePresenceChange(change);
        ASSERT_TRUE(recorder.waitFor(c.changes.size()));
        const std::size_t before = recorder.count();

        // One tick short of ten seconds. The single tick added below lands exactly on the
        // deadline.
        qvsim::advanceSteadyClock(10 * SECOND - 1);
        // The time-out would come from the timer's thread, so its absence can be told only after
        // giving that thread some time to react.
        EXPECT_FALSE(eventually([&] { return recorder.count() > before; }, REACTION_TIME))
            << "no time-out before 10 s";
        qvsim::advanceSteadyClock(1);
        // With nobody in view the count goes from 0 to 1, with a face that came and left from 2 to
        // 3, and with a face that stayed it remains 1.
        const std::size_t expected = before + (c.timeout ? 1 : 0);
        if (c.timeout) {
            ASSERT_TRUE(recorder.waitFor(expected));
        }
        // Another minute would bring out a repeated time-out, or a late one for the face that
        // stayed.
        qvsim::advanceSteadyClock(60 * SECOND);
        EXPECT_FALSE(eventually([&] { return recorder.count() > expected; }, REACTION_TIME));
        if (c.timeout) {
            EXPECT_EQ(recorder.events().back(),
                      (ReceivedEvent{WinBioEvent::FaceRecognitionTimeout, kNotFound}));
        }
        EXPECT_TRUE(recorder.noneOn(std::this_thread::get_id()));
        EXPECT_TRUE(session->IsListening()) << "the time-out does not stop the watch";
    }
}

TEST_F(BiometricSessionTest, StoppingASessionNeverOpenedRunsTheActionAtOnceHere)
{
    // Covers both ways of having no framework session: Initialize was never called, or it was
    // called and found no unit.
    for (bool initialize : {false, true}) {
        qvsim::removeBiometricUnits();  // Initialize then finds nothing to open
        Session session(recorder_.callback(), DeviceType::Fingerprint);
        if (initialize) session.Initialize();
        ActionRecord action;
        capture_.clear();
        session.StopListening(action.action());
        // Checked without waiting. There is no close whose completion could run the action later,
        // so StopListening has to run it before it returns.
        EXPECT_EQ(action.runs(), 1);
        EXPECT_EQ(action.thread(), std::this_thread::get_id());
        EXPECT_TRUE(hasLine("DEBUG", "winbio session not listening executing callback"));
        EXPECT_EQ(qvsim::winBioCalls("WinBioCloseSession"), 0u);
    }
}

TEST_F(BiometricSessionTest, StoppingAListeningSessionRunsTheActionOnceTheCloseCompleted)
{
    // The lines are in the order they must be logged: the request, the cancelled operation, the
    // completed close and the session's end.
    const struct {
        DeviceType mode;
        std::vector<std::string> lines;
    } cases[] = {
        {DeviceType::Fingerprint,
         {"Clossing fingerprint session", "Operation identify cancelled.",
          "Winbio operation succesfully closed.", "Winbio fingerprint session closed."}},
        {DeviceType::Facial,
         {"Clossing monitor facial session", "Operation monitor presence cancelled.",
          "Winbio operation succesfully closed.", "Winbio facial session closed."}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lines.front());
        resetMachine();
        auto session = listening(c.mode);
        ActionRecord action;
        capture_.clear();
        session->StopListening(action.action());
        ASSERT_TRUE(eventually([&] { return action.runs() == 1; }));
        // By now the action has run once. Letting the remaining completions finish before counting
        // again would reveal a second run.
        ASSERT_TRUE(qvsim::waitForBiometricCompletions());
        EXPECT_EQ(action.runs(), 1);
        EXPECT_NE(action.thread(), std::this_thread::get_id()) << "run by the framework thread";
        // Starting at -1 lets the first expected line sit at index 0, and each later one has to
        // come strictly after its predecessor.
        int previous = -1;
        for (const auto& line : c.lines) {
            const int at = lineIndex(line);
            EXPECT_GT(at, previous) << line;
            previous = at;
        }
        // Closing also cancels the pending operation. Its completion must not ask for a close of
        // its own, as it does when the system cancels without a stop.
        EXPECT_EQ(qvsim::winBioCalls("WinBioCloseSession"), 1u) << "the cancel closes nothing";
        EXPECT_EQ(qvsim::openBiometricSessions(), 0u);
        EXPECT_FALSE(session->IsListening());

        // The closed session can't be used again, so this start opens a second one. After a mere
        // match the first would still be open.
        session->StartListening();
        EXPECT_EQ(qvsim::biometricSessionOpens().size(), 2u) << "listening opens a new session";
        EXPECT_TRUE(session->IsListening());
        // The destructor closes the new session. An action kept from the earlier stop would run a
        // second time here.
        session.reset();
        EXPECT_EQ(action.runs(), 1) << "a stop action runs once";
    }
}

TEST_F(BiometricSessionTest, ACloseThatCompletesBeforeItsRequestReturnsStillRunsTheAction)
{
    auto session = listening(DeviceType::Fingerprint);
    // The close completion now runs inside the close request, on the framework's thread. The
    // action has to be stored before the request is made, or this completion would find nothing to
    // run.
    qvsim::deliverBiometricCloseBeforeReturn(true);
    ActionRecord action;
    session->StopListening(action.action());
    // No waiting is needed, since the completion was over before StopListening returned.
    EXPECT_EQ(action.runs(), 1);
    EXPECT_NE(action.thread(), std::this_thread::get_id());
    ASSERT_TRUE(qvsim::waitForBiometricCompletions());
    EXPECT_EQ(action.runs(), 1);
    EXPECT_EQ(qvsim::openBiometricSessions(), 0u);
}

TEST_F(BiometricSessionTest, ARefusedCloseRunsTheActionAtOnceAfterAnErrorLine)
{
    auto session = listening(DeviceType::Fingerprint);
    // A refused close brings no completion, so StopListening is the last chance to run the action,
    // and it does so on the caller's thread.
    qvsim::injectFailure("WinBioCloseSession", static_cast<std::uint32_t>(E_ACCESSDENIED));
    ActionRecord action;
    session->StopListening(action.action());
    EXPECT_EQ(action.runs(), 1);
    EXPECT_EQ(action.thread(), std::this_thread::get_id());
    EXPECT_TRUE(hasLine("ERROR", "WinBioCloseSession failed: " + kAccessDenied));
    EXPECT_EQ(qvsim::openBiometricSessions(), 1u) << "no close happened";

    // The destructor closes again and does not wait forever.
    session.reset();
    EXPECT_EQ(action.runs(), 1);
    // The refused request and the destructor's own. The second succeeds, as the injected failure
    // was spent on the first.
    EXPECT_EQ(qvsim::winBioCalls("WinBioCloseSession"), 2u);
}

TEST_F(BiometricSessionTest, ACloseForAForeignHandleRunsNoAction)
{
    auto session = listening(DeviceType::Fingerprint);
    const std::uint32_t handle = qvsim::biometricSessionOpens().front().handle;
    // The real close is kept back so that the completion with the wrong handle arrives first,
    // while the action is still waiting.
    qvsim::holdBiometricCloseCompletions();
    ActionRecord action;
    session->StopListening(action.action());
    // A completion for this session that names another handle, 100 above the real one.
    ASSERT_TRUE(qvsim::completeBiometricCloseFor(handle, handle + 100));
    ASSERT_TRUE(qvsim::waitForBiometricCompletions());
    EXPECT_TRUE(hasLine("ERROR", "Close session action for unknown handle."));
    EXPECT_EQ(action.runs(), 0);

    // The foreign completion must not have used up the action, so the real one still finds it and
    // runs it.
    qvsim::releaseBiometricCloseCompletions();
    ASSERT_TRUE(eventually([&] { return action.runs() == 1; }));
}

TEST_F(BiometricSessionTest, ASystemCancelEndsListeningAndTheSessionClosesItself)
{
    const struct {
        DeviceType mode;
        const char* cancelled;
        const char* closed;
    } cases[] = {
        {DeviceType::Fingerprint, "Operation identify cancelled.",
         "Winbio fingerprint session closed."},
        {DeviceType::Facial, "Operation monitor presence cancelled.",
         "Winbio facial session closed."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cancelled);
        auto session = listening(c.mode);
        capture_.clear();
        // Nobody asked to stop, so the session has to notice the cancelled operation and close
        // itself, without an action to run.
        ASSERT_EQ(qvsim::cancelBiometricOperations(), 1u);
        ASSERT_TRUE(eventually([] { return qvsim::openBiometricSessions() == 0; }));
        ASSERT_TRUE(qvsim::waitForBiometricCompletions());
        EXPECT_TRUE(hasLine("DEBUG", c.cancelled));
        EXPECT_TRUE(hasLine("DEBUG", c.closed));
        EXPECT_FALSE(session->IsListening());
        // A cancellation is logged but not passed on to the callback, so the owner learns of it
        // through IsListening.
        EXPECT_EQ(recorder_.count(), 0u);

        // Nothing is left to close: destruction returns at once.
        capture_.clear();
        session.reset();
        EXPECT_FALSE(hasLine("DEBUG", "Stopping sessions"));
    }
}

TEST_F(BiometricSessionTest, DestroyingAListeningSessionWaitsForTheClose)
{
    auto session = listening(DeviceType::Fingerprint);
    qvsim::holdBiometricCloseCompletions();
    // With the close completion held, the reset can't return until the second function releases
    // it. The third checks that the destructor has logged the end of its wait by then.
    EXPECT_TRUE(qvtest::returnsOnlyAfterTheWork(
        [&] { session.reset(); }, [] { qvsim::releaseBiometricCloseCompletions(); },
        [&] { return hasLine("DEBUG", "Wait for biometric session cancelation is over"); }));
    const int stopping = lineIndex("Stopping sessions");
    const int waiting = lineIndex("Waiting biometric session to be canceled");
    const int over = lineIndex("Wait for biometric session cancelation is over");
    // A missing first line would have a negative index. The two comparisons after it then prove
    // both the presence and the order of the others.
    EXPECT_GE(stopping, 0);
    EXPECT_GT(waiting, stopping);
    EXPECT_GT(over, waiting);
}

// The owner stopped listening and the close is still on its way when it drops the session: the
// destructor asks for no second close (the framework would refuse it) and waits for that one, whose
// completion still runs the owner's action. When it never comes within 10 seconds of the steady
// clock the destructor gives up, and the late completion, once released, reaches nothing of the
// freed session (AddressSanitizer); until it has come the module stays in use, since the framework
// still calls its routine then.
TEST_F(BiometricSessionTest, DestroyedWhileItsCloseIsOnItsWay)
{
    // Taken before a session exists, so the checks below can tell exactly what a close still on
    // its way adds.
    const std::int32_t references = nc::moduleReferenceCounter().load();
    for (const DeviceType mode : {DeviceType::Fingerprint, DeviceType::Facial}) {
        for (const bool closeComes : {true, false}) {
            SCOPED_TRACE(testing::Message() << (mode == DeviceType::Fingerprint ? "fingerprint"
                                                                                : "face")
                                            << (closeComes ? ", the close comes"
                                                           : ", the close never comes"));
            auto session = listening(mode);
            qvsim::holdBiometricCloseCompletions();
            ActionRecord action;
            session->StopListening(action.action());
            ASSERT_EQ(qvsim::heldBiometricCloseCompletions(), 1u);
            capture_.clear();

            // The destructor blocks, so it runs on another thread while this one moves the clock
            // or releases the close.
            auto destroyed = std::async(std::launch::async, [&] { session.reset(); });
            EXPECT_FALSE(eventually([&] { return qvtest::isReady(destroyed); }, REACTION_TIME))
                << "the destructor waits for the close on its way";
            if (!closeComes) {
                // Step by step: on a busy machine the destructor may take its deadline only
                // after the first step.
                ASSERT_TRUE(qvtest::advanceSteadyClockUntil(
                    [&] { return qvtest::isReady(destroyed); }, 10 * SECOND, 6))
                    << "the destructor still waits for the close";
                EXPECT_TRUE(hasLine("ERROR", "Biometric session close did not complete in time"));
                // The session object is gone, but the framework will still call its routine. The
                // one extra reference keeps the module loaded until then.
                EXPECT_EQ(nc::moduleReferenceCounter().load(), references + 1)
                    << "the late close keeps the module in use";
            }
            // Has to come before get(): in the case where the close comes, the destructor is still
            // waiting for it and get() would block.
            qvsim::releaseBiometricCloseCompletions();
            destroyed.get();
            ASSERT_TRUE(qvsim::waitForBiometricCompletions());
            EXPECT_EQ(nc::moduleReferenceCounter().load(), references);
            EXPECT_EQ(qvsim::winBioCalls("WinBioCloseSession"), 1u) << "no second close";
            // Once the destructor has given up, the late completion gives back the module's
            // reference but no longer runs the action.
            EXPECT_EQ(action.runs(), closeComes ? 1 : 0);
            EXPECT_EQ(qvsim::openBiometricSessions(), 0u);
            EXPECT_EQ(qvsim::liveWinBioResults(), 0u);
            resetMachine();
        }
    }
}

TEST_F(BiometricSessionTest, ASessionNeverOpenedIsDestroyedAtOnce)
{
    auto session = std::make_shared<Session>(recorder_.callback(), DeviceType::Fingerprint);
    // Were the destructor to request a close and wait for it, the wait would now be noticed
    // instead of ending at once.
    qvsim::holdBiometricCloseCompletions();
    session.reset();
    EXPECT_FALSE(hasLine("DEBUG", "Stopping sessions"));
    EXPECT_EQ(qvsim::winBioCalls("WinBioCloseSession"), 0u);
}

TEST_F(BiometricSessionTest, ARefusedOperationThrowsItsResultAndALaterStartTriesAgain)
{
    const struct {
        const char* function;
        DeviceType mode;
        bool duringInitialize;
        const char* logged;
        const char* place;
    } cases[] = {
        {"WinBioAsyncOpenSession", DeviceType::Fingerprint, true, "WinBioOpenSession failed: ",
         "WinBioOpenSession"},
        {"WinBioAsyncOpenSession", DeviceType::Facial, true, "WinBioOpenSession failed: ",
         "WinBioOpenSession"},
        {"WinBioIdentify", DeviceType::Fingerprint, false,
         "Unable to start fingerprint recongnition: ", "WinBioIdentify"},
        {"WinBioMonitorPresence", DeviceType::Facial, false,
         "Unable to start monitor face. Error: ", "WinBioMonitorPresence"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.function);
        auto session = std::make_shared<Session>(recorder_.callback(), c.mode);
        // The failure applies to one call, so the later start in the same case goes through.
        qvsim::injectFailure(c.function, static_cast<std::uint32_t>(E_ACCESSDENIED));
        capture_.clear();
        const auto refused = [&] {
            // For a refused open the exception has to come from Initialize itself. For a refused
            // operation Initialize succeeds and StartListening throws.
            if (c.duringInitialize)
                session->Initialize();
            else {
                session->Initialize();
                session->StartListening();
            }
        };
        // The exception names the framework function, while the log line has its own wording in
        // front of the same error text.
        expectThrows<nc::win::WinException>(refused, std::string(c.place) + ": " + kAccessDenied,
                                            E_ACCESSDENIED);
        EXPECT_TRUE(hasLine("ERROR", c.logged + kAccessDenied));
        EXPECT_FALSE(session->IsListening());

        // After a refused open this start opens the session itself, and after a refused operation
        // it uses the one already open.
        session->StartListening();
        EXPECT_TRUE(session->IsListening());
        EXPECT_TRUE(waitPending(operationOf(c.mode)));
        // Ends the pending operation, so that the next case finds exactly one of its kind again.
        session.reset();
    }
}

TEST_F(BiometricSessionTest, WhatACallbackThrowsIsLoggedAndTheResultStillGivenBack)
{
    // One case for each kind of handler: the program's own exception is logged with code and text,
    // a standard one with its text, and a thrown int with neither.
    const struct {
        const char* name;
        std::function<void()> raise;
        std::string logged;
    } cases[] = {
        {"nc::Exception", [] { throw nc::Exception(1137, "Callback failed"); },
         "winbioEventCallback: Exception caught: (1137) Callback failed"},
        {"std::exception", [] { throw std::runtime_error("boom"); },
         "winbioEventCallback: std::exception caught: boom"},
        {"anything else", [] { throw 42; }, "winbioEventCallback: Unknown exception caught"},
    };
    auto session = listening(DeviceType::Facial);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<int> calls{0};
        // The callback refers to the counter of this pass, so no event may come between the end of
        // the pass and the next SetCallback.
        session->SetCallback([&](const WinBioEvent&, const std::string&) {
            ++calls;
            c.raise();
        });
        capture_.clear();
        ASSERT_EQ(qvsim::raisePresenceChange(WINBIO_PRESENCE_CHANGE_TYPE_TRACK), 1u);
        // The throw happens on the framework's thread. Returning from here shows that it did not
        // get out of the session's routine and end the process.
        ASSERT_TRUE(qvsim::waitForBiometricCompletions());
        EXPECT_EQ(calls.load(), 1);
        EXPECT_TRUE(hasLine("ERROR", c.logged));
        // The result has to be given back on the way out of a throwing callback too, or each such
        // event would leave one behind.
        EXPECT_EQ(qvsim::liveWinBioResults(), 0u);
    }
    EXPECT_TRUE(session->IsListening()) << "the watch goes on";
    // The last callback still refers to a counter that went with the loop, so it is taken out
    // before the session is closed.
    session->SetCallback(nullptr);
}

}  // namespace
