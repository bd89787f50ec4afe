// The simulated Windows Biometric Framework: units, enrolments, asynchronous sessions with one
// pending operation each, and the framework thread that delivers their completions in order.
#include "platform/sim/biometrics.h"

#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "platform/advapi32.h"
#include "platform/sim/biometrics_state.h"
#include "platform/sim/calls.h"
#include "platform/sim/machine.h"
#include "platform/sim/machine_state.h"
#include "platform/sim/security_state.h"

namespace qvsim::detail {
namespace {

// HRESULT_FROM_WIN32(ERROR_BUSY): the session runs an operation already.
constexpr HRESULT kSessionBusy = static_cast<HRESULT>(0x800700AAu);

struct Unit {
    WINBIO_BIOMETRIC_TYPE factor;
    WINBIO_UNIT_ID id;
};

// What a session needs to build and route a completion. It is copied by value, so a copy still
// works after the session has left the map.
struct OpenSession {
    WINBIO_BIOMETRIC_TYPE factor = 0;
    PWINBIO_ASYNC_COMPLETION_CALLBACK routine = nullptr;
    void* userData = nullptr;
    WINBIO_OPERATION_TYPE pending = 0;  // 0: no operation runs
    WINBIO_UNIT_ID unit = 0;            // the unit of the pending operation
};

// A queued call of a session's routine. The result belongs to the framework's blocks until the
// routine gives it back through winBioFree, or until stopThread drops the completion.
struct Completion {
    std::uint64_t id = 0;
    PWINBIO_ASYNC_COMPLETION_CALLBACK routine = nullptr;
    WINBIO_ASYNC_RESULT* result = nullptr;
};

// A SID text as the identity the framework reports; "" gives a null identity.
WINBIO_IDENTITY identityOf(const std::string& sid)
{
    WINBIO_IDENTITY identity{};
    if (sid.empty()) return identity;
    const auto binary = parseSid(sid);
    // The size is checked because the memcpy below fills the fixed-size Data array of the
    // identity.
    if (!binary || binary->size() > SECURITY_MAX_SID_SIZE)
        throw std::invalid_argument("not a SID: " + sid);
    identity.Type = WINBIO_ID_TYPE_SID;
    identity.Value.AccountSid.Size = static_cast<ULONG>(binary->size());
    std::memcpy(identity.Value.AccountSid.Data, binary->data(), binary->size());
    return identity;
}

// The shared state of all functions here. An API call or a test control builds a result with
// newResult and queues it with enqueue; the framework thread takes it in deliver and calls the
// session's routine, which frees it through winBioFree. One condition variable serves that thread
// and all waiters, so changes are announced with notify_all.
class Framework {
public:
    // The thread has to be ended here, because destroying a joinable std::thread terminates the
    // program.
    ~Framework() { stopThread(); }

    std::mutex mutex;  // guards everything below
    std::condition_variable changed;
    std::vector<Unit> units;
    // Keyed by SID text; the value is a set of factor bits.
    std::map<std::string, WINBIO_BIOMETRIC_TYPE> enrolments;
    std::map<WINBIO_SESSION_HANDLE, OpenSession> sessions;
    // Not set back by a reset, so a handle kept from before the reset does not match a session
    // opened after it.
    WINBIO_SESSION_HANDLE nextHandle = 1;
    std::vector<qvsim::BiometricSessionOpen> opens;
    std::map<WINBIO_SESSION_HANDLE, OpenSession> everOpened;  // where their completions went
    std::map<std::string, std::size_t> calls;
    // Set: close completions go to heldCloses instead of the queue.
    bool holdCloses = false;
    bool closeBeforeReturn = false;
    // Set: a routine that frees its close result is stopped inside winBioFree, see
    // holdCloseRoutine.
    bool holdCloseRoutines = false;
    std::size_t closeRoutinesHeld = 0;
    std::optional<std::string> fingerAtNextIdentify;  // a finger already on the reader
    std::deque<Completion> heldCloses;
    TrackedBlocks blocks;  // results and unit arrays handed out

    // Counts a call of `function`; the injected failure of this call, or S_OK.
    HRESULT begin(const char* function)
    {
        // Counted before the injected failure is taken, so failed calls count as well. Call with
        // the mutex held.
        ++calls[function];
        if (auto error = takeFailure(function)) return static_cast<HRESULT>(*error);
        return S_OK;
    }

    // A result of `session` for `operation` with room for `presences` presences after it.
    WINBIO_ASYNC_RESULT* newResult(WINBIO_SESSION_HANDLE handle, const OpenSession& session,
                                   WINBIO_OPERATION_TYPE operation, HRESULT status,
                                   std::size_t presences = 0)
    {
        // The result and its presences share one block, so a single winBioFree gives back both;
        // the array starts directly behind the result.
        auto* result = static_cast<WINBIO_ASYNC_RESULT*>(blocks.allocate(
            sizeof(WINBIO_ASYNC_RESULT) + presences * sizeof(WINBIO_PRESENCE), true));
        if (result == nullptr) throw std::bad_alloc();
        result->SessionHandle = handle;
        result->Operation = operation;
        // One sequence runs across all sessions, and a reset does not restart it.
        result->SequenceNumber = ++sequence_;
        result->TimeStamp = qvsim::systemTime();
        result->ApiStatus = status;
        // Taken from the session as it is now, so callers must set or clear session.unit before
        // asking for a result.
        result->UnitId = session.unit;
        result->UserData = session.userData;
        if (presences != 0)
            result->Parameters.MonitorPresence.PresenceArray =
                reinterpret_cast<WINBIO_PRESENCE*>(result + 1);
        return result;
    }

    // Queues a completion for the session's routine; returns its id. Call with the mutex held.
    std::uint64_t enqueue(const OpenSession& session, WINBIO_ASYNC_RESULT* result,
                          bool mayHold = false)
    {
        // Ids start at 1, which leaves 0 free to mean that nothing is being delivered.
        Completion completion{++lastId_, session.routine, result};
        if (mayHold && holdCloses) {
            heldCloses.push_back(completion);
            return completion.id;
        }
        queue_.push_back(completion);
        // The thread starts with the first completion, and again after stopThread has taken the
        // previous one away.
        if (!thread_.joinable()) {
            stopping_ = false;
            thread_ = std::thread([this] { deliver(); });
        }
        changed.notify_all();
        return completion.id;
    }

    // The session's pending identification ends with the finger of `sid` (a valid SID text or
    // ""): its account when it has enrolled a fingerprint, otherwise WINBIO_E_UNKNOWN_ID and a
    // null identity. Returns the completion's id. Call with the mutex held.
    std::uint64_t endIdentification(WINBIO_SESSION_HANDLE handle, OpenSession& session,
                                    const std::string& sid)
    {
        const auto enrolment = enrolments.find(sid);
        // A bit test, so an account enrolled with both face and fingerprint is known, while one
        // enrolled with its face alone is not.
        const bool known =
            enrolment != enrolments.end() && (enrolment->second & WINBIO_TYPE_FINGERPRINT) != 0;
        auto* result = newResult(handle, session, WINBIO_OPERATION_IDENTIFY,
                                 known ? S_OK : WINBIO_E_UNKNOWN_ID);
        result->Parameters.Identify.Identity = known ? identityOf(sid) : WINBIO_IDENTITY{};
        // Cleared before the routine can run, so the routine may start the next operation on this
        // session without getting kSessionBusy.
        session.pending = 0;
        return enqueue(session, result);
    }

    // The pending operation of the session ends as cancelled. Call with the mutex held.
    void cancelPending(WINBIO_SESSION_HANDLE handle, OpenSession& session)
    {
        // The result names the operation in session.pending, so it must be built before pending is
        // cleared.
        enqueue(session, newResult(handle, session, session.pending, WINBIO_E_CANCELED));
        session.pending = 0;
    }

    // Moves the held closes to the end of the queue in the order they were made. It starts the
    // thread itself, since holding a completion does not. Call with the mutex held.
    void releaseHeld()
    {
        std::deque<Completion> held;
        held.swap(heldCloses);
        for (const auto& completion : held) queue_.push_back(completion);
        if (!held.empty() && !thread_.joinable()) {
            stopping_ = false;
            thread_ = std::thread([this] { deliver(); });
        }
        changed.notify_all();
    }

    // Waits until the completion `id` has been delivered. Call with the lock held.
    void waitDelivered(std::unique_lock<std::mutex>& lock, std::uint64_t id)
    {
        // Delivered means neither running nor queued. A completion in heldCloses would pass this
        // test at once, so callers must not wait for one that is held. Ids are compared for
        // equality only, because released closes can stand behind completions with higher ids.
        changed.wait(lock, [&] {
            if (delivering_ == id) return false;
            for (const auto& completion : queue_)
                if (completion.id == id) return false;
            return true;
        });
    }

    // Waits until nothing is queued or running, or gives false after the timeout. Held closes do
    // not count as queued.
    bool idle(std::unique_lock<std::mutex>& lock, std::chrono::milliseconds timeout)
    {
        return changed.wait_for(lock, timeout, [&] { return queue_.empty() && delivering_ == 0; });
    }

    // False for every caller while no thread runs, since a default thread id matches no running
    // thread. Call with the mutex held.
    bool onFrameworkThread() const { return std::this_thread::get_id() == threadId_; }

    bool delivering() const { return delivering_ != 0; }

    // A routine giving back the result of the close it is being delivered waits while close
    // routines are held. Call with the lock held.
    void holdCloseRoutine(std::unique_lock<std::mutex>& lock, const void* address)
    {
        // Stops only the framework's own thread, and only when it returns the very close result it
        // was called with. Other frees from the routine, and frees on other threads, pass through.
        if (!holdCloseRoutines || !onFrameworkThread() || address != deliveringResult_ ||
            deliveringResult_->Operation != WINBIO_OPERATION_CLOSE)
            return;
        ++closeRoutinesHeld;
        changed.notify_all();
        // The wait gives up the mutex, so a test can read closeRoutinesHeld and clear the flag
        // meanwhile.
        changed.wait(lock, [&] { return !holdCloseRoutines; });
        --closeRoutinesHeld;
    }

    // Ends the framework thread after the completion it delivers, and drops what is queued.
    void stopThread()
    {
        std::thread thread;
        {
            std::lock_guard lock(mutex);
            stopping_ = true;
            changed.notify_all();
            // The thread is taken out under the lock but joined without it: deliver needs the
            // mutex to see stopping_ and to leave its loop.
            thread.swap(thread_);
        }
        // A thread cannot join itself, so a stop requested from within a routine detaches it
        // instead.
        if (thread.joinable() && thread.get_id() != std::this_thread::get_id()) thread.join();
        else if (thread.joinable()) thread.detach();
        std::lock_guard lock(mutex);
        // These results never reached a routine, so nobody else would free them. Those already
        // delivered stay with their routines.
        for (auto* pending : {&queue_, &heldCloses})
            for (const auto& completion : *pending) blocks.release(completion.result);
        queue_.clear();
        heldCloses.clear();
        // Lets a later enqueue start a fresh thread.
        stopping_ = false;
    }

private:
    // The body of the framework thread. Completions run one at a time in queue order, so a routine
    // that blocks holds up all sessions.
    void deliver()
    {
        std::unique_lock lock(mutex);
        threadId_ = std::this_thread::get_id();
        for (;;) {
            changed.wait(lock, [&] { return stopping_ || !queue_.empty(); });
            // Stopping wins over a filled queue; stopThread releases what is left.
            if (stopping_) break;
            const Completion completion = queue_.front();
            queue_.pop_front();
            // Set under the same lock as the pop, so waitDelivered never finds the completion
            // neither queued nor running before its routine has run.
            delivering_ = completion.id;
            deliveringResult_ = completion.result;
            // The routine may call the API again, at least winBioFree, and those calls take this
            // non-recursive mutex; holding it here would deadlock.
            lock.unlock();
            completion.routine(completion.result);
            lock.lock();
            delivering_ = 0;
            deliveringResult_ = nullptr;
            // Wakes those waiting in waitDelivered and idle.
            changed.notify_all();
        }
        threadId_ = {};
    }

    std::deque<Completion> queue_;
    std::thread thread_;
    std::thread::id threadId_;
    bool stopping_ = false;
    std::uint64_t delivering_ = 0;  // the id of the completion being delivered; 0: none
    const WINBIO_ASYNC_RESULT* deliveringResult_ = nullptr;  // its result
    std::uint64_t lastId_ = 0;
    ULONGLONG sequence_ = 0;
};

Framework& framework()
{
    static Framework instance;
    return instance;
}

const ResetHook resetBiometrics([] {
    auto& f = framework();
    {
        // A held routine would keep the framework's thread from ending.
        std::lock_guard lock(f.mutex);
        f.holdCloseRoutines = false;
        f.changed.notify_all();
    }
    // stopThread takes the mutex itself, so the lock above must be gone by now and is taken anew
    // for the clearing.
    f.stopThread();
    std::lock_guard lock(f.mutex);
    f.units.clear();
    f.enrolments.clear();
    // Sessions vanish without cancel or close completions. Blocks are not cleared, so results that
    // routines still hold stay valid and keep counting in liveWinBioResults.
    f.sessions.clear();
    f.opens.clear();
    f.everOpened.clear();
    f.calls.clear();
    f.holdCloses = false;
    f.closeBeforeReturn = false;
    f.fingerAtNextIdentify.reset();
});

}  // namespace

HRESULT winBioAsyncOpenSession(WINBIO_BIOMETRIC_TYPE factor, WINBIO_POOL_TYPE poolType,
                               WINBIO_SESSION_FLAGS flags, WINBIO_UNIT_ID* unitArray,
                               SIZE_T unitCount, GUID* databaseId,
                               WINBIO_ASYNC_NOTIFICATION_METHOD notificationMethod,
                               HWND targetWindow, UINT messageCode,
                               PWINBIO_ASYNC_COMPLETION_CALLBACK callbackRoutine, PVOID userData,
                               BOOL asynchronousOpen, WINBIO_SESSION_HANDLE* sessionHandle)
{
    auto& f = framework();
    std::lock_guard lock(f.mutex);
    if (const HRESULT failure = f.begin("WinBioAsyncOpenSession"); failure != S_OK) return failure;
    if (sessionHandle == nullptr) return E_POINTER;
    if (notificationMethod != WINBIO_ASYNC_NOTIFY_CALLBACK || callbackRoutine == nullptr)
        return E_INVALIDARG;
    if (poolType != WINBIO_POOL_SYSTEM && poolType != WINBIO_POOL_PRIVATE) return E_INVALIDARG;
    bool hasUnit = false;
    // The whole value must match: asking for two factors at once does not find a unit that has one
    // of them. winBioEnumBiometricUnits tests single bits instead.
    for (const auto& unit : f.units) hasUnit = hasUnit || unit.factor == factor;
    if (!hasUnit) return WINBIO_E_INVALID_UNIT;

    const WINBIO_SESSION_HANDLE handle = f.nextHandle++;
    OpenSession& session = f.sessions[handle];
    session.factor = factor;
    session.routine = callbackRoutine;
    session.userData = userData;
    // Only opens that passed all checks are recorded; refused ones show up in the call count
    // alone.
    f.opens.push_back({handle, factor, poolType, flags, unitArray != nullptr, unitCount,
                       databaseId != nullptr, static_cast<std::uint32_t>(notificationMethod),
                       targetWindow != nullptr, messageCode, true, userData,
                       asynchronousOpen != FALSE});
    // This copy outlives the close, which lets completeBiometricCloseFor reach the routine later.
    f.everOpened[handle] = session;
    // The mutex is held until the return, so the thread cannot run the routine before
    // *sessionHandle has been written. A synchronous open gets no completion.
    if (asynchronousOpen != FALSE)
        f.enqueue(session, f.newResult(handle, session, WINBIO_OPERATION_OPEN, S_OK));
    *sessionHandle = handle;
    return S_OK;
}

HRESULT winBioGetEnrolledFactors(WINBIO_IDENTITY* accountOwner,
                                 WINBIO_BIOMETRIC_TYPE* enrolledFactors)
{
    auto& f = framework();
    std::lock_guard lock(f.mutex);
    if (const HRESULT failure = f.begin("WinBioGetEnrolledFactors"); failure != S_OK)
        return failure;
    if (accountOwner == nullptr || enrolledFactors == nullptr) return E_POINTER;
    // The declared size is bounded before the bytes are read as a SID.
    if (accountOwner->Type != WINBIO_ID_TYPE_SID ||
        accountOwner->Value.AccountSid.Size > SECURITY_MAX_SID_SIZE)
        return E_INVALIDARG;
    auto* sid = reinterpret_cast<SID*>(accountOwner->Value.AccountSid.Data);
    // The SID's own length must equal the declared size, so neither a cut-off SID nor trailing
    // bytes are accepted.
    if (!IsValidSid(sid) || GetLengthSid(sid) != accountOwner->Value.AccountSid.Size)
        return E_INVALIDARG;
    // The lookup uses the text that sidToString writes, so setBiometricEnrolment must have been
    // given the same spelling. An account without an enrolment succeeds with 0 factors.
    const auto it = f.enrolments.find(sidToString(sid));
    *enrolledFactors = it == f.enrolments.end() ? 0 : it->second;
    return S_OK;
}

HRESULT winBioEnumBiometricUnits(WINBIO_BIOMETRIC_TYPE factor,
                                 WINBIO_UNIT_SCHEMA** unitSchemaArray, SIZE_T* unitCount)
{
    auto& f = framework();
    std::lock_guard lock(f.mutex);
    if (const HRESULT failure = f.begin("WinBioEnumBiometricUnits"); failure != S_OK)
        return failure;
    if (unitSchemaArray == nullptr || unitCount == nullptr) return E_POINTER;
    std::vector<Unit> found;
    // Any shared bit is enough, so a combined factor lists the units of each type in it.
    for (const auto& unit : f.units)
        if ((unit.factor & factor) != 0) found.push_back(unit);
    // The array belongs to the caller, who returns it through winBioFree; until then
    // liveWinBioResults counts it.
    auto* schemas = static_cast<WINBIO_UNIT_SCHEMA*>(
        f.blocks.allocate(found.size() * sizeof(WINBIO_UNIT_SCHEMA), true));
    if (schemas == nullptr) return E_OUTOFMEMORY;
    for (std::size_t i = 0; i < found.size(); ++i) {
        schemas[i].UnitId = found[i].id;
        schemas[i].PoolType = WINBIO_POOL_SYSTEM;
        schemas[i].BiometricFactor = found[i].factor;
        const char16_t description[] = u"Simulated biometric unit";
        // sizeof covers the terminator, so the description is copied complete.
        std::memcpy(schemas[i].Description, description, sizeof description);
    }
    *unitSchemaArray = schemas;
    *unitCount = found.size();
    return S_OK;
}

// Only starts the identification. The outcome reaches the session's routine later, through a
// touch, a cancel or the close, which is why the output parameters are unnamed and never written.
HRESULT winBioIdentify(WINBIO_SESSION_HANDLE sessionHandle, WINBIO_UNIT_ID* unitId,
                       WINBIO_IDENTITY*, WINBIO_BIOMETRIC_SUBTYPE*, WINBIO_REJECT_DETAIL*)
{
    // A test's hold (qvsim::holdCalls) keeps the call here, before it does anything.
    waitWhileHeld("WinBioIdentify");
    auto& f = framework();
    std::unique_lock lock(f.mutex);
    if (const HRESULT failure = f.begin("WinBioIdentify"); failure != S_OK) return failure;
    const auto it = f.sessions.find(sessionHandle);
    if (it == f.sessions.end()) return E_HANDLE;
    OpenSession& session = it->second;
    if (session.factor != WINBIO_TYPE_FINGERPRINT) return WINBIO_E_UNSUPPORTED_FACTOR;
    WINBIO_UNIT_ID unit = 0;
    for (const auto& known : f.units) {
        if (known.factor != WINBIO_TYPE_FINGERPRINT) continue;
        // A null unitId or a 0 takes the first fingerprint unit; any other number has to be that
        // of a fingerprint unit. After the loop, 0 means none was found.
        if (unitId == nullptr || *unitId == 0 || *unitId == known.id) {
            unit = known.id;
            break;
        }
    }
    if (unit == 0) return WINBIO_E_INVALID_UNIT;
    if (session.pending != 0) return kSessionBusy;
    session.pending = WINBIO_OPERATION_IDENTIFY;
    session.unit = unit;
    if (f.fingerAtNextIdentify) {
        // The finger counts once: exchange empties the field. A call refused by a check above
        // leaves it for the next identification.
        const std::string sid = *std::exchange(f.fingerAtNextIdentify, std::nullopt);
        const std::uint64_t id = f.endIdentification(sessionHandle, session, sid);
        // Makes the routine run before this call returns. On the framework thread that wait would
        // never end, because the thread would be waiting for itself.
        if (!f.onFrameworkThread()) f.waitDelivered(lock, id);
    }
    return S_OK;
}

// Starts a watch that does not end with its first event: raisePresenceChange leaves it pending, so
// it lasts until a cancel or the close.
HRESULT winBioMonitorPresence(WINBIO_SESSION_HANDLE sessionHandle, WINBIO_UNIT_ID unitId)
{
    auto& f = framework();
    std::lock_guard lock(f.mutex);
    if (const HRESULT failure = f.begin("WinBioMonitorPresence"); failure != S_OK) return failure;
    const auto it = f.sessions.find(sessionHandle);
    if (it == f.sessions.end()) return E_HANDLE;
    OpenSession& session = it->second;
    if (session.factor != WINBIO_TYPE_FACIAL_FEATURES) return WINBIO_E_UNSUPPORTED_FACTOR;
    bool known = false;
    for (const auto& unit : f.units)
        known = known || (unit.factor == WINBIO_TYPE_FACIAL_FEATURES && unit.id == unitId);
    if (!known) return WINBIO_E_INVALID_UNIT;
    if (session.pending != 0) return kSessionBusy;
    session.pending = WINBIO_OPERATION_MONITOR_PRESENCE;
    session.unit = unitId;
    return S_OK;
}

HRESULT winBioCancel(WINBIO_SESSION_HANDLE sessionHandle)
{
    auto& f = framework();
    std::lock_guard lock(f.mutex);
    if (const HRESULT failure = f.begin("WinBioCancel"); failure != S_OK) return failure;
    const auto it = f.sessions.find(sessionHandle);
    if (it == f.sessions.end()) return E_HANDLE;
    // With nothing pending the call succeeds and queues no completion.
    if (it->second.pending != 0) f.cancelPending(it->first, it->second);
    return S_OK;
}

HRESULT winBioCloseSession(WINBIO_SESSION_HANDLE sessionHandle)
{
    // A test's hold (qvsim::holdCalls) keeps the call here, before it does anything.
    waitWhileHeld("WinBioCloseSession");
    auto& f = framework();
    std::unique_lock lock(f.mutex);
    if (const HRESULT failure = f.begin("WinBioCloseSession"); failure != S_OK) return failure;
    const auto it = f.sessions.find(sessionHandle);
    if (it == f.sessions.end()) return E_HANDLE;
    // A copy, because the erase below destroys the entry while the close completion still needs
    // its routine and user data.
    OpenSession session = it->second;
    // Queued first, so the routine hears of the cancelled operation before the close. It is never
    // held, even while close completions are.
    if (session.pending != 0) f.cancelPending(sessionHandle, session);
    f.sessions.erase(it);
    // The cancelled result above names the unit; the close result must not.
    session.unit = 0;
    const bool held = f.holdCloses;
    const std::uint64_t id =
        f.enqueue(session, f.newResult(sessionHandle, session, WINBIO_OPERATION_CLOSE, S_OK),
                  true);
    // A held completion is excluded because waitDelivered would take it for delivered, and the
    // framework thread because it would wait for itself.
    if (f.closeBeforeReturn && !held && !f.onFrameworkThread()) f.waitDelivered(lock, id);
    return S_OK;
}

HRESULT winBioFree(PVOID address)
{
    auto& f = framework();
    {
        std::unique_lock lock(f.mutex);
        if (const HRESULT failure = f.begin("WinBioFree"); failure != S_OK) return failure;
        // May block here while close routines are held; the result is still allocated during that
        // time.
        f.holdCloseRoutine(lock, address);
    }
    if (address == nullptr) return E_POINTER;
    return f.blocks.release(address) ? S_OK : E_INVALIDARG;
}

}  // namespace qvsim::detail

namespace qvsim {

using detail::framework;

void addBiometricUnit(std::uint32_t factor, std::uint32_t unitId)
{
    auto& f = framework();
    std::lock_guard lock(f.mutex);
    f.units.push_back({factor, unitId});
}

void removeBiometricUnits()
{
    auto& f = framework();
    std::lock_guard lock(f.mutex);
    f.units.clear();
}

// Replaces the account's factors instead of adding to them; 0 removes the entry. A bad SID throws
// before anything changes.
void setBiometricEnrolment(const std::string& sid, std::uint32_t factors)
{
    if (!detail::parseSid(sid)) throw std::invalid_argument("not a SID: " + sid);
    auto& f = framework();
    std::lock_guard lock(f.mutex);
    if (factors == 0)
        f.enrolments.erase(sid);
    else
        f.enrolments[sid] = factors;
}

// Ends every pending identification, in handle order, also when the finger is unknown. Sessions
// that are idle or watching presence are left alone.
std::size_t touchFingerprint(const std::string& sid)
{
    auto& f = framework();
    std::lock_guard lock(f.mutex);
    std::size_t ended = 0;
    for (auto& [handle, session] : f.sessions) {
        if (session.pending != WINBIO_OPERATION_IDENTIFY) continue;
        f.endIdentification(handle, session, sid);
        ++ended;
    }
    return ended;
}

// Kept until an identification uses it or a reset drops it; a second call before that replaces the
// first finger.
void fingerOnReaderAtNextIdentify(const std::string& sid)
{
    auto& f = framework();
    std::lock_guard lock(f.mutex);
    f.fingerAtNextIdentify = sid;
}

std::size_t raisePresenceChange(std::uint32_t changeType, const std::vector<std::string>& presenceSids)
{
    if (changeType > WINBIO_PRESENCE_CHANGE_TYPE_TRACK)
        throw std::invalid_argument("no presence change type " + std::to_string(changeType));
    std::vector<WINBIO_IDENTITY> identities;
    // Converted before the lock and before any result is queued, so a bad SID throws without a
    // single session having been told.
    for (const auto& sid : presenceSids) identities.push_back(detail::identityOf(sid));
    auto& f = framework();
    std::lock_guard lock(f.mutex);
    std::size_t watches = 0;
    for (auto& [handle, session] : f.sessions) {
        if (session.pending != WINBIO_OPERATION_MONITOR_PRESENCE) continue;
        // Each watching session gets its own result, because each routine frees the one it
        // receives.
        auto* result = f.newResult(handle, session, WINBIO_OPERATION_MONITOR_PRESENCE, S_OK,
                                   identities.size());
        result->Parameters.MonitorPresence.ChangeType = changeType;
        result->Parameters.MonitorPresence.PresenceCount = identities.size();
        for (std::size_t i = 0; i < identities.size(); ++i) {
            WINBIO_PRESENCE& presence = result->Parameters.MonitorPresence.PresenceArray[i];
            presence.Factor = WINBIO_TYPE_FACIAL_FEATURES;
            presence.Status = S_OK;
            presence.Identity = identities[i];
            // Tracking ids count from 1 within the event: two presences get 1 and 2.
            presence.TrackingId = i + 1;
        }
        f.enqueue(session, result);
        ++watches;
    }
    return watches;
}

// The sessions stay open and may start new operations.
std::size_t cancelBiometricOperations()
{
    auto& f = framework();
    std::lock_guard lock(f.mutex);
    std::size_t cancelled = 0;
    for (auto& [handle, session] : f.sessions) {
        if (session.pending == 0) continue;
        f.cancelPending(handle, session);
        ++cancelled;
    }
    return cancelled;
}

// Affects closes made from now on; those already queued are still delivered.
void holdBiometricCloseCompletions()
{
    auto& f = framework();
    std::lock_guard lock(f.mutex);
    f.holdCloses = true;
}

void releaseBiometricCloseCompletions()
{
    auto& f = framework();
    std::lock_guard lock(f.mutex);
    // Cleared together with the release under one lock, so no close can slip into heldCloses in
    // between and be left there.
    f.holdCloses = false;
    f.releaseHeld();
}

std::size_t heldBiometricCloseCompletions()
{
    auto& f = framework();
    std::lock_guard lock(f.mutex);
    return f.heldCloses.size();
}

void deliverBiometricCloseBeforeReturn(bool enabled)
{
    auto& f = framework();
    std::lock_guard lock(f.mutex);
    f.closeBeforeReturn = enabled;
}

void holdBiometricCloseRoutines()
{
    auto& f = framework();
    std::lock_guard lock(f.mutex);
    f.holdCloseRoutines = true;
}

// Wakes a routine waiting in holdCloseRoutine, which then goes on to free its result.
void releaseBiometricCloseRoutines()
{
    auto& f = framework();
    std::lock_guard lock(f.mutex);
    f.holdCloseRoutines = false;
    f.changed.notify_all();
}

std::size_t heldBiometricCloseRoutines()
{
    auto& f = framework();
    std::lock_guard lock(f.mutex);
    return f.closeRoutinesHeld;
}

// Queues a close result that names foreignHandle but goes to the routine and user data of session.
// It works after that session has closed and ignores holdBiometricCloseCompletions; false means
// the handle was not opened since the last reset.
bool completeBiometricCloseFor(std::uint32_t session, std::uint32_t foreignHandle)
{
    auto& f = framework();
    std::lock_guard lock(f.mutex);
    const auto it = f.everOpened.find(session);
    if (it == f.everOpened.end()) return false;
    f.enqueue(it->second, f.newResult(foreignHandle, it->second, WINBIO_OPERATION_CLOSE, S_OK));
    return true;
}

std::vector<BiometricSessionOpen> biometricSessionOpens()
{
    auto& f = framework();
    std::lock_guard lock(f.mutex);
    return f.opens;
}

std::size_t openBiometricSessions()
{
    auto& f = framework();
    std::lock_guard lock(f.mutex);
    return f.sessions.size();
}

// With operation 0 this counts the idle sessions.
std::size_t pendingBiometricOperations(std::uint32_t operation)
{
    auto& f = framework();
    std::lock_guard lock(f.mutex);
    std::size_t pending = 0;
    for (const auto& [handle, session] : f.sessions)
        if (session.pending == operation) ++pending;
    return pending;
}

std::size_t liveWinBioResults() { return framework().blocks.size(); }

std::size_t winBioCalls(const std::string& function)
{
    auto& f = framework();
    std::lock_guard lock(f.mutex);
    const auto it = f.calls.find(function);
    return it == f.calls.end() ? 0 : it->second;
}

// True from the moment a completion leaves the queue until its routine has returned.
bool biometricRoutineRunning()
{
    auto& f = framework();
    std::lock_guard lock(f.mutex);
    return f.delivering();
}

bool waitForBiometricCompletions(std::chrono::milliseconds timeout)
{
    auto& f = framework();
    std::unique_lock lock(f.mutex);
    return f.idle(lock, timeout);
}

}  // namespace qvsim
