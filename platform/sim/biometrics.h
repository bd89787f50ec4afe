// Test controls of the simulated Windows Biometric Framework (platform/winbio.h): its units, the
// enrolments of the system pool, and what happens in front of the sensors; and what tests read
// back: the sessions opened and still open, the operations pending, the results not given back.
//
// Completions run on the framework's own thread, one at a time in the order they were raised.
// Initially (and after qvsim::reset()) the machine has no unit and no enrolment; a reset drops
// open sessions and queued completions without delivering them. Factors are the WINBIO_TYPE_*
// values; SIDs are texts ("S-1-5-21-..."). Every function is thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qvsim {

// ---- Units and enrolments -----------------------------------------------------------------------

// Adds a unit of `factor` with the id `unitId`; the enumeration lists units in the order added.
void addBiometricUnit(std::uint32_t factor, std::uint32_t unitId);
void removeBiometricUnits();

// The factors (a mask) the account `sid` has enrolled; 0 removes its enrolment. A text that is
// no SID throws std::invalid_argument.
void setBiometricEnrolment(const std::string& sid, std::uint32_t factors);

// ---- Sensors ------------------------------------------------------------------------------------

// A finger on the reader: every pending identification ends, with the account `sid` when it has
// enrolled a fingerprint, otherwise (an unknown finger, "" included) with WINBIO_E_UNKNOWN_ID and
// a null identity. Returns the number of identifications it ended.
std::size_t touchFingerprint(const std::string& sid);

// A finger already on the reader: the next identification that starts ends at once with it, as
// touchFingerprint(sid) would end it, and its WinBioIdentify returns only once that result has been
// delivered (unless called on the framework thread). Its result thus reaches the caller's callback
// before the caller can go on from starting it.
void fingerOnReaderAtNextIdentify(const std::string& sid);

// A change of presence in front of the face cameras (WINBIO_PRESENCE_CHANGE_TYPE_*, 0 to 5,
// others throw std::invalid_argument), with the faces in view for a recognition: each SID text
// gives a presence of that identity, "" one without. Every presence watch gets one completion.
// Returns the number of watches that got it.
std::size_t raisePresenceChange(std::uint32_t changeType,
                                const std::vector<std::string>& presenceSids = {});

// The system cancels every pending operation (each completes with WINBIO_E_CANCELED), as when a
// unit goes away. Returns the number cancelled.
std::size_t cancelBiometricOperations();

// ---- Close completions --------------------------------------------------------------------------

// While held, close completions wait until released (in their order, after what was queued
// meanwhile).
void holdBiometricCloseCompletions();
void releaseBiometricCloseCompletions();
std::size_t heldBiometricCloseCompletions();

// When set, WinBioCloseSession returns only after its close completion was delivered (unless it
// is called on the framework thread, or close completions are held).
void deliverBiometricCloseBeforeReturn(bool enabled);

// While held, a completion routine that gives the result of a close completion back (WinBioFree)
// waits in that call until released: the routine has done everything it does with the close
// (its owner's action included) and has not yet returned to the framework.
void holdBiometricCloseRoutines();
void releaseBiometricCloseRoutines();
// Routines waiting in that hold now.
std::size_t heldBiometricCloseRoutines();

// A call of WinBioCloseSession or WinBioIdentify, on whichever thread, can be held before it does
// anything with qvsim::holdCalls("WinBioCloseSession") and waited for with qvsim::waitUntilHeld
// (platform/sim/calls.h): a close the owner asks for, or an identification restarted, inside a
// completion routine then keeps that routine running.

// Delivers to the routine of the session `session` (open or closed since) a close completion
// (S_OK) that names the session `foreignHandle` instead. False when `session` was never opened.
bool completeBiometricCloseFor(std::uint32_t session, std::uint32_t foreignHandle);

// ---- What tests read ----------------------------------------------------------------------------

// One WinBioAsyncOpenSession that opened a session, as it was asked.
struct BiometricSessionOpen {
    std::uint32_t handle = 0;
    std::uint32_t factor = 0;
    std::uint32_t pool = 0;
    std::uint32_t flags = 0;
    bool unitArray = false;  // a unit array was passed
    std::size_t unitCount = 0;
    bool database = false;  // a database id was passed
    std::uint32_t notification = 0;
    bool window = false;
    std::uint32_t messageCode = 0;
    bool routine = false;
    const void* userData = nullptr;
    bool asynchronousOpen = false;
};
std::vector<BiometricSessionOpen> biometricSessionOpens();

// Sessions opened and not yet closed.
std::size_t openBiometricSessions();

// Pending operations of `operation` (WINBIO_OPERATION_IDENTIFY, ..._MONITOR_PRESENCE).
std::size_t pendingBiometricOperations(std::uint32_t operation);

// Blocks the framework handed out (results, unit arrays) and not yet given back with WinBioFree.
std::size_t liveWinBioResults();

// Calls of the winbio function `function` ("WinBioIdentify"), failed ones included.
std::size_t winBioCalls(const std::string& function);

// Whether the framework's thread runs a completion routine now (it is in the routine's code).
bool biometricRoutineRunning();

// Waits until no completion is queued or being delivered (held close completions aside), at
// most `timeout`; false when the framework is still busy.
bool waitForBiometricCompletions(std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace qvsim
