// The simulated Windows Biometric Framework, through the "winbio" library as the module loads it:
// units and enrolments, completions on the framework's own thread in order, closes that cancel
// the pending operation first, held and early close completions, close routines held in the
// module, refusals, and the blocks it hands out.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/advapi32.h"
#include "platform/kernel32.h"
#include "platform/sim/biometrics.h"
#include "platform/sim/machine.h"
#include "platform/winbio.h"
#include "tests/support/steady_clock_driver.h"

namespace {

// Drives simulated fingerprint and face units through the library's function pointers and checks
// the completions that come back. A test opens a session, starts an operation, and raises an event
// in qvsim; the framework's thread then calls Completions::routine, which stores a Seen and frees
// the result. The test thread reads those entries under a mutex, as a rule through settled(),
// which first waits for deliveries to finish. Sessions, units and injected failures are shared
// simulator state, so the fixture resets it around each test and expects sessions closed and
// results freed by the end.
constexpr const char* kAlice = "S-1-5-21-1004336348-1177238915-682003330-1105";

// The eight functions, looked up in the library by its bare name.
struct WinBio {
    // If the library cannot be loaded, the constructor leaves the function pointers null and the
    // fixture's SetUp stops the test.
    WinBio() : handle(dlopen("libwinbio.so", RTLD_NOW))
    {
        if (handle == nullptr) return;
        open = get<WinBioAsyncOpenSessionFunction>("WinBioAsyncOpenSession");
        enrolled = get<WinBioGetEnrolledFactorsFunction>("WinBioGetEnrolledFactors");
        enumerate = get<WinBioEnumBiometricUnitsFunction>("WinBioEnumBiometricUnits");
        identify = get<WinBioIdentifyFunction>("WinBioIdentify");
        monitor = get<WinBioMonitorPresenceFunction>("WinBioMonitorPresence");
        cancel = get<WinBioCancelFunction>("WinBioCancel");
        close = get<WinBioCloseSessionFunction>("WinBioCloseSession");
        free = get<WinBioFreeFunction>("WinBioFree");
    }
    ~WinBio()
    {
        if (handle != nullptr) dlclose(handle);
    }
    template <typename F>
    F get(const char* name) const
    {
        // dlsym returns null for an unknown name, and nothing checks that F fits the function
        // found, so the name and the type have to be kept in step by hand.
        return reinterpret_cast<F>(dlsym(handle, name));
    }

    void* handle;
    WinBioAsyncOpenSessionFunction open = nullptr;
    WinBioGetEnrolledFactorsFunction enrolled = nullptr;
    WinBioEnumBiometricUnitsFunction enumerate = nullptr;
    WinBioIdentifyFunction identify = nullptr;
    WinBioMonitorPresenceFunction monitor = nullptr;
    WinBioCancelFunction cancel = nullptr;
    WinBioCloseSessionFunction close = nullptr;
    WinBioFreeFunction free = nullptr;
};

// One completion as the routine saw it.
struct Seen {
    // A Seen holds copies only, because the result it was made from is freed as soon as it has
    // been recorded.
    WINBIO_SESSION_HANDLE session;
    WINBIO_OPERATION_TYPE operation;
    HRESULT status;
    // Kept so that a test can show that routines run on one thread and that it is not the test's
    // own.
    std::thread::id thread;
    std::string identity;  // the SID's bytes in hex, "" for a null identity
    std::vector<WINBIO_IDENTITY_TYPE> presences;
    // Filled in only for a successful presence event, otherwise 0.
    WINBIO_PRESENCE_CHANGE change;
};

// The completion routine: records what it sees, then gives the result back.
class Completions {
public:
    // routine is a plain function without an object, so it finds its recorder here. SetUp sets
    // this before a session can be opened.
    static Completions* current;

    static void routine(PWINBIO_ASYNC_RESULT result)
    {
        // Recording must come first, since the free takes back the result along with the presence
        // array inside it. The order also lets a test see a completion whose free is being held.
        current->record(*result);
        current->winbio->free(result);
    }

    void record(const WINBIO_ASYNC_RESULT& result)
    {
        Seen seen{result.SessionHandle, result.Operation, result.ApiStatus,
                  std::this_thread::get_id(), "", {}, 0};
        // For a SID the text stored is its size in bytes as a decimal number, so a SID of 28 bytes
        // gives "28". Other identity types, as after a failed identification, leave it empty.
        if (result.Operation == WINBIO_OPERATION_IDENTIFY &&
            result.Parameters.Identify.Identity.Type == WINBIO_ID_TYPE_SID)
            seen.identity = std::to_string(result.Parameters.Identify.Identity.Value.AccountSid.Size);
        // The presence data is read only on success; a cancelled watch ends with the same
        // operation type but carries no event to read.
        if (result.Operation == WINBIO_OPERATION_MONITOR_PRESENCE && result.ApiStatus == S_OK) {
            seen.change = result.Parameters.MonitorPresence.ChangeType;
            for (SIZE_T i = 0; i < result.Parameters.MonitorPresence.PresenceCount; ++i)
                seen.presences.push_back(
                    result.Parameters.MonitorPresence.PresenceArray[i].Identity.Type);
        }
        // Checks that the pointer given to open comes back unchanged. It is compared with the
        // object found through current, so both ways must lead to the same recorder.
        EXPECT_EQ(result.UserData, this);
        // The framework's thread appends here while the test thread may be reading in seen().
        std::lock_guard lock(mutex);
        seen_.push_back(seen);
    }

    std::vector<Seen> seen()
    {
        std::lock_guard lock(mutex);
        // Returns a copy made under the lock, so a test can go through it while further
        // completions arrive.
        return seen_;
    }

    WinBio* winbio = nullptr;

private:
    std::mutex mutex;
    std::vector<Seen> seen_;
};
Completions* Completions::current = nullptr;

class WinBioStandIn : public ::testing::Test {
protected:
    void SetUp() override
    {
        qvsim::reset();
        // A fatal failure here skips the test body, which would otherwise call through null
        // pointers.
        ASSERT_NE(winbio_.handle, nullptr);
        completions_.winbio = &winbio_;
        Completions::current = &completions_;
        // The tests rely on these ids: 3 is the fingerprint unit, 7 the face unit, and there is no
        // voice unit.
        qvsim::addBiometricUnit(WINBIO_TYPE_FINGERPRINT, 3);
        qvsim::addBiometricUnit(WINBIO_TYPE_FACIAL_FEATURES, 7);
        qvsim::setBiometricEnrolment(kAlice, WINBIO_TYPE_FINGERPRINT);
    }
    void TearDown() override
    {
        // Waiting comes first for two reasons: a result counts as live until its routine has freed
        // it, and a routine still running would use completions_ and winbio_ while the fixture is
        // being destroyed.
        EXPECT_TRUE(qvsim::waitForBiometricCompletions());
        EXPECT_EQ(qvsim::openBiometricSessions(), 0u);
        EXPECT_EQ(qvsim::liveWinBioResults(), 0u);
        qvsim::reset();
    }

    WINBIO_SESSION_HANDLE openSession(WINBIO_BIOMETRIC_TYPE factor)
    {
        WINBIO_SESSION_HANDLE handle = 0;
        // The FALSE before the handle asks for a synchronous open, so the handle is ready on
        // return and no completion for the open turns up in the counts the tests check. The checks
        // are non-fatal because a fatal one cannot be used in a function that returns a value.
        EXPECT_EQ(winbio_.open(factor, WINBIO_POOL_SYSTEM, WINBIO_FLAG_DEFAULT, nullptr, 0, nullptr,
                               WINBIO_ASYNC_NOTIFY_CALLBACK, nullptr, 0, &Completions::routine,
                               &completions_, FALSE, &handle),
                  S_OK);
        EXPECT_NE(handle, 0u);
        return handle;
    }

    // Waits until nothing is left to deliver, then returns what has been recorded since the test
    // began, not just what is new.
    std::vector<Seen> settled()
    {
        EXPECT_TRUE(qvsim::waitForBiometricCompletions());
        return completions_.seen();
    }

    WinBio winbio_;
    Completions completions_;
};

TEST_F(WinBioStandIn, UnitsAreEnumeratedPerFactorInOneArrayToGiveBack)
{
    qvsim::addBiometricUnit(WINBIO_TYPE_FINGERPRINT, 5);
    const struct {
        WINBIO_BIOMETRIC_TYPE factor;
        std::vector<WINBIO_UNIT_ID> units;
    } cases[] = {
        {WINBIO_TYPE_FINGERPRINT, {3, 5}},
        {WINBIO_TYPE_FACIAL_FEATURES, {7}},
        {WINBIO_TYPE_VOICE, {}},
    };
    for (const auto& c : cases) {
        WINBIO_UNIT_SCHEMA* schemas = nullptr;
        // A value no case expects, so the call has to write the count itself, even when it is 0.
        SIZE_T count = 99;
        ASSERT_EQ(winbio_.enumerate(c.factor, &schemas, &count), S_OK);
        ASSERT_NE(schemas, nullptr) << "an array also without units";
        std::vector<WINBIO_UNIT_ID> ids;
        for (SIZE_T i = 0; i < count; ++i) {
            ids.push_back(schemas[i].UnitId);
            EXPECT_EQ(schemas[i].BiometricFactor, c.factor);
            EXPECT_EQ(schemas[i].PoolType, WINBIO_POOL_SYSTEM);
        }
        EXPECT_EQ(ids, c.units);
        // One array is one block, whatever the number of units, and the block of the previous
        // round is already back.
        EXPECT_EQ(qvsim::liveWinBioResults(), 1u);
        EXPECT_EQ(winbio_.free(schemas), S_OK);
        EXPECT_EQ(winbio_.free(schemas), E_INVALIDARG) << "given back once";
    }
}

TEST_F(WinBioStandIn, EnrolmentsAreAnsweredPerSid)
{
    // Factors are bits in one mask, so a single call can enrol a person for two of them.
    qvsim::setBiometricEnrolment("S-1-5-21-1-2-3-500", WINBIO_TYPE_FACIAL_FEATURES | WINBIO_TYPE_VOICE);
    const struct {
        const char* sid;
        WINBIO_BIOMETRIC_TYPE factors;
    } cases[] = {
        {kAlice, WINBIO_TYPE_FINGERPRINT},
        {"S-1-5-21-1-2-3-500", WINBIO_TYPE_FACIAL_FEATURES | WINBIO_TYPE_VOICE},
        {"S-1-5-18", 0},
    };
    for (const auto& c : cases) {
        PSID sid = nullptr;
        ASSERT_TRUE(ConvertStringSidToSidA(c.sid, &sid));
        WINBIO_IDENTITY identity{};
        identity.Type = WINBIO_ID_TYPE_SID;
        identity.Value.AccountSid.Size = GetLengthSid(sid);
        // The identity holds the SID by value, so the allocated one can be released right after
        // the copy.
        std::memcpy(identity.Value.AccountSid.Data, sid, GetLengthSid(sid));
        LocalFree(sid);
        // Preset to a value no case expects, so that 0 for the SID without enrolments must have
        // been written by the call.
        WINBIO_BIOMETRIC_TYPE factors = 0xFF;
        EXPECT_EQ(winbio_.enrolled(&identity, &factors), S_OK) << c.sid;
        EXPECT_EQ(factors, c.factors) << c.sid;
    }
    WINBIO_IDENTITY wildcard{};
    wildcard.Type = WINBIO_ID_TYPE_WILDCARD;
    WINBIO_BIOMETRIC_TYPE factors = 0;
    EXPECT_EQ(winbio_.enrolled(&wildcard, &factors), E_INVALIDARG);
    EXPECT_THROW(qvsim::setBiometricEnrolment("alice", 8), std::invalid_argument);
}

TEST_F(WinBioStandIn, CompletionsComeInOrderOnOneFrameworkThread)
{
    const WINBIO_SESSION_HANDLE finger = openSession(WINBIO_TYPE_FINGERPRINT);
    const WINBIO_SESSION_HANDLE face = openSession(WINBIO_TYPE_FACIAL_FEATURES);
    WINBIO_UNIT_ID unit = 3;
    ASSERT_EQ(winbio_.identify(finger, &unit, nullptr, nullptr, nullptr), S_OK);
    // 0x800700AA is Win32 error 170, busy, as an HRESULT. The first identification stays pending
    // and is not disturbed by the refused one.
    ASSERT_EQ(winbio_.identify(finger, &unit, nullptr, nullptr, nullptr),
              static_cast<HRESULT>(0x800700AAu))
        << "one operation at a time";
    ASSERT_EQ(winbio_.monitor(face, 7), S_OK);
    // The fingerprint session still has its identification pending, yet the answer is about the
    // factor and not about being busy.
    ASSERT_EQ(winbio_.monitor(finger, 7), WINBIO_E_UNSUPPORTED_FACTOR);

    // These calls return how many pending operations they reached. A presence event leaves the
    // watch pending, so one monitor call yields both the arrival and the recognition, whereas a
    // touch uses up the identification.
    EXPECT_EQ(qvsim::raisePresenceChange(WINBIO_PRESENCE_CHANGE_TYPE_ARRIVE), 1u);
    EXPECT_EQ(qvsim::touchFingerprint(kAlice), 1u);
    // The empty string stands for a person who is present but not recognised and arrives as a null
    // identity, ahead of alice's SID.
    EXPECT_EQ(qvsim::raisePresenceChange(WINBIO_PRESENCE_CHANGE_TYPE_RECOGNIZE, {"", kAlice}), 1u);
    EXPECT_EQ(qvsim::touchFingerprint(kAlice), 0u) << "no identification pending any more";
    ASSERT_EQ(winbio_.identify(finger, &unit, nullptr, nullptr, nullptr), S_OK);
    // This SID is not enrolled, so the touch still ends the identification, but with
    // WINBIO_E_UNKNOWN_ID and no identity.
    EXPECT_EQ(qvsim::touchFingerprint("S-1-5-21-9-9-9-1000"), 1u);

    const auto seen = settled();
    // Arrival, alice's identification, recognition and the unknown finger: completions follow the
    // order of the events, across both sessions.
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0].operation, WINBIO_OPERATION_MONITOR_PRESENCE);
    EXPECT_EQ(seen[0].change, WINBIO_PRESENCE_CHANGE_TYPE_ARRIVE);
    EXPECT_EQ(seen[1].operation, WINBIO_OPERATION_IDENTIFY);
    EXPECT_EQ(seen[1].status, S_OK);
    EXPECT_EQ(seen[1].identity, "28") << "alice's SID, 28 bytes";
    EXPECT_EQ(seen[2].change, WINBIO_PRESENCE_CHANGE_TYPE_RECOGNIZE);
    EXPECT_EQ(seen[2].presences,
              (std::vector<WINBIO_IDENTITY_TYPE>{WINBIO_ID_TYPE_NULL, WINBIO_ID_TYPE_SID}));
    EXPECT_EQ(seen[3].status, WINBIO_E_UNKNOWN_ID);
    EXPECT_EQ(seen[3].identity, "");
    for (const auto& s : seen) {
        EXPECT_NE(s.thread, std::this_thread::get_id());
        EXPECT_EQ(s.thread, seen[0].thread);
    }
    EXPECT_EQ(qvsim::pendingBiometricOperations(WINBIO_OPERATION_MONITOR_PRESENCE), 1u)
        << "the watch goes on";

    // The completions of these closes are not part of seen, which is a copy taken earlier;
    // TearDown waits for them.
    EXPECT_EQ(winbio_.close(finger), S_OK);
    EXPECT_EQ(winbio_.close(face), S_OK);
    EXPECT_EQ(winbio_.close(face), E_HANDLE);
}

TEST_F(WinBioStandIn, AClosedSessionsPendingOperationIsCancelledBeforeTheClose)
{
    const WINBIO_SESSION_HANDLE face = openSession(WINBIO_TYPE_FACIAL_FEATURES);
    ASSERT_EQ(winbio_.monitor(face, 7), S_OK);
    ASSERT_EQ(winbio_.close(face), S_OK);
    // The session no longer counts as open once close has returned, whether or not its completions
    // have been delivered.
    EXPECT_EQ(qvsim::openBiometricSessions(), 0u);
    const auto seen = settled();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].operation, WINBIO_OPERATION_MONITOR_PRESENCE);
    EXPECT_EQ(seen[0].status, WINBIO_E_CANCELED);
    EXPECT_EQ(seen[1].operation, WINBIO_OPERATION_CLOSE);
    EXPECT_EQ(seen[1].status, S_OK);
    EXPECT_EQ(seen[1].session, face);
}

TEST_F(WinBioStandIn, TheSystemCancelsPendingOperations)
{
    const WINBIO_SESSION_HANDLE finger = openSession(WINBIO_TYPE_FINGERPRINT);
    // With an open session but no operation in progress there is nothing to cancel, and the count
    // says so.
    EXPECT_EQ(qvsim::cancelBiometricOperations(), 0u);
    ASSERT_EQ(winbio_.identify(finger, nullptr, nullptr, nullptr, nullptr), S_OK);
    EXPECT_EQ(qvsim::cancelBiometricOperations(), 1u);
    // Accepted without waiting for the first cancellation to be delivered: the session is free
    // again once the cancelling call returns.
    ASSERT_EQ(winbio_.identify(finger, nullptr, nullptr, nullptr, nullptr), S_OK);
    EXPECT_EQ(winbio_.cancel(finger), S_OK);
    const auto seen = settled();
    // The session is closed only after this check, so the two entries are the cancellation by the
    // system and the one through the API, which look alike to the routine.
    ASSERT_EQ(seen.size(), 2u);
    for (const auto& s : seen) {
        EXPECT_EQ(s.operation, WINBIO_OPERATION_IDENTIFY);
        EXPECT_EQ(s.status, WINBIO_E_CANCELED);
    }
    EXPECT_EQ(winbio_.close(finger), S_OK);
}

TEST_F(WinBioStandIn, CloseCompletionsCanBeHeldOrDeliveredBeforeTheCloseReturns)
{
    // Set before the close, since it governs what that close does with its completion.
    qvsim::holdBiometricCloseCompletions();
    const WINBIO_SESSION_HANDLE first = openSession(WINBIO_TYPE_FINGERPRINT);
    ASSERT_EQ(winbio_.close(first), S_OK);
    // The wait inside settled() succeeds although a completion is being held back, so a held
    // completion does not count as one still to be delivered.
    EXPECT_TRUE(settled().empty());
    EXPECT_EQ(qvsim::heldBiometricCloseCompletions(), 1u);
    qvsim::releaseBiometricCloseCompletions();
    EXPECT_EQ(settled().size(), 1u);

    qvsim::deliverBiometricCloseBeforeReturn(true);
    const WINBIO_SESSION_HANDLE second = openSession(WINBIO_TYPE_FINGERPRINT);
    ASSERT_EQ(winbio_.close(second), S_OK);
    // Reading directly instead of through settled() is the point: the entry must be there when
    // close returns. Entry 0 is the close of the first session.
    const auto seen = completions_.seen();  // without waiting
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].session, second);

    const WINBIO_SESSION_HANDLE third = openSession(WINBIO_TYPE_FINGERPRINT);
    // Delivers a close completion on the routine of third that names session 4242 instead. The
    // swapped call finds no open session 4242 and returns false. The session itself stays open, so
    // it still has to be closed below.
    EXPECT_TRUE(qvsim::completeBiometricCloseFor(third, 4242));
    EXPECT_FALSE(qvsim::completeBiometricCloseFor(4242, third));
    ASSERT_EQ(settled().back().session, 4242u);
    ASSERT_EQ(winbio_.close(third), S_OK);
}

// A held close routine waits in the WinBioFree of its result, after it saw the close and the
// cancellation before it; the framework's thread is in the routine until it is released.
TEST_F(WinBioStandIn, ACloseRoutineCanBeHeldInTheModuleUntilReleased)
{
    EXPECT_FALSE(qvsim::biometricRoutineRunning());
    // Here the routine itself is held, unlike the test above, where the completion was kept from
    // reaching it.
    qvsim::holdBiometricCloseRoutines();
    const WINBIO_SESSION_HANDLE session = openSession(WINBIO_TYPE_FINGERPRINT);
    WINBIO_UNIT_ID unit = 3;
    ASSERT_EQ(winbio_.identify(session, &unit, nullptr, nullptr, nullptr), S_OK);
    ASSERT_EQ(winbio_.close(session), S_OK);

    // The routine runs on the framework's thread, so the test has to poll until it gets there.
    ASSERT_TRUE(qvtest::eventually([] { return qvsim::heldBiometricCloseRoutines() == 1; }));
    EXPECT_TRUE(qvsim::biometricRoutineRunning());
    const auto seen = completions_.seen();
    // Both entries are already visible because routine records a result before it calls free,
    // where the hold takes place.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].status, WINBIO_E_CANCELED) << "the cancellation's routine was not held";
    EXPECT_EQ(seen[1].operation, static_cast<WINBIO_OPERATION_TYPE>(WINBIO_OPERATION_CLOSE));
    EXPECT_EQ(qvsim::liveWinBioResults(), 1u) << "the close's result not yet given back";
    // A held routine does count as unfinished, so the wait runs into its limit; without the limit
    // given here this check would depend on the default.
    EXPECT_FALSE(qvsim::waitForBiometricCompletions(qvtest::REACTION_TIME));

    // Has to happen before the test ends, as TearDown waits for the routine to finish.
    qvsim::releaseBiometricCloseRoutines();
    EXPECT_TRUE(qvsim::waitForBiometricCompletions());
    EXPECT_FALSE(qvsim::biometricRoutineRunning());
    EXPECT_EQ(qvsim::heldBiometricCloseRoutines(), 0u);
}

TEST_F(WinBioStandIn, AnyFunctionCanBeMadeToFailAndARefusedOpenGivesNoSession)
{
    // Shared by the refused opens below, so the check for 0 covers all three of them.
    WINBIO_SESSION_HANDLE handle = 0;
    const auto open = [&](WINBIO_BIOMETRIC_TYPE factor, WINBIO_ASYNC_NOTIFICATION_METHOD method) {
        return winbio_.open(factor, WINBIO_POOL_SYSTEM, WINBIO_FLAG_DEFAULT, nullptr, 0, nullptr,
                            method, nullptr, 0, &Completions::routine, &completions_, FALSE,
                            &handle);
    };
    // An injected failure applies to one call: the next open is judged on its own arguments and
    // refused because the machine has no voice unit.
    qvsim::injectFailure("WinBioAsyncOpenSession", static_cast<std::uint32_t>(E_ACCESSDENIED));
    EXPECT_EQ(open(WINBIO_TYPE_FINGERPRINT, WINBIO_ASYNC_NOTIFY_CALLBACK), E_ACCESSDENIED);
    EXPECT_EQ(open(WINBIO_TYPE_VOICE, WINBIO_ASYNC_NOTIFY_CALLBACK), WINBIO_E_INVALID_UNIT);
    EXPECT_EQ(open(WINBIO_TYPE_FINGERPRINT, WINBIO_ASYNC_NOTIFY_MESSAGE), E_INVALIDARG);
    EXPECT_EQ(handle, 0u);
    EXPECT_EQ(qvsim::openBiometricSessions(), 0u);
    // Refused opens leave no record, not even the one whose arguments were valid.
    EXPECT_TRUE(qvsim::biometricSessionOpens().empty());

    const WINBIO_SESSION_HANDLE finger = openSession(WINBIO_TYPE_FINGERPRINT);
    for (const char* function : {"WinBioIdentify", "WinBioCancel", "WinBioCloseSession"}) {
        // Each function gets its own single failure, so they do not depend on the order in which
        // they are called.
        qvsim::injectFailure(function, static_cast<std::uint32_t>(WINBIO_E_NO_MATCH));
    }
    EXPECT_EQ(winbio_.identify(finger, nullptr, nullptr, nullptr, nullptr), WINBIO_E_NO_MATCH);
    EXPECT_EQ(winbio_.cancel(finger), WINBIO_E_NO_MATCH);
    EXPECT_EQ(winbio_.close(finger), WINBIO_E_NO_MATCH);
    EXPECT_EQ(qvsim::openBiometricSessions(), 1u) << "a refused close closes nothing";
    // The count includes calls that were refused.
    EXPECT_EQ(qvsim::winBioCalls("WinBioCloseSession"), 1u);
    // The failure has been used up, so the same handle now closes normally, and TearDown finds no
    // session open.
    EXPECT_EQ(winbio_.close(finger), S_OK);
}

}  // namespace
