// The framework's side of biometrics::winbio::Session: the sessions completions may reach, the
// dispatch of completions and their handlers, all on the framework's completion thread.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <unordered_map>

#include "devices/biometrics/session.h"
#include "platform/advapi32.h"
#include "platform/kernel32.h"
#include "runtime/caught_exception.h"
#include "runtime/log.h"
#include "runtime/module_thread.h"
#include "runtime/scope_trace.h"

namespace biometrics::winbio {
namespace {

// The change type's name in log lines.
const char* presenceChangeName(WINBIO_PRESENCE_CHANGE change)
{
    switch (change) {
    case WINBIO_PRESENCE_CHANGE_TYPE_UNKNOWN:
        return "WINBIO_PRESENCE_CHANGE_TYPE_UNKNOWN";
    case WINBIO_PRESENCE_CHANGE_TYPE_UPDATE_ALL:
        return "WINBIO_PRESENCE_CHANGE_TYPE_UPDATE_ALL";
    case WINBIO_PRESENCE_CHANGE_TYPE_ARRIVE:
        return "WINBIO_PRESENCE_CHANGE_TYPE_ARRIVE";
    case WINBIO_PRESENCE_CHANGE_TYPE_RECOGNIZE:
        return "WINBIO_PRESENCE_CHANGE_TYPE_RECOGNIZE ";
    case WINBIO_PRESENCE_CHANGE_TYPE_DEPART:
        return "WINBIO_PRESENCE_CHANGE_TYPE_DEPART";
    case WINBIO_PRESENCE_CHANGE_TYPE_TRACK:
        return "WINBIO_PRESENCE_CHANGE_TYPE_TRACK";
    default:
        return "";
    }
}

// The SID text of an identity the framework reported; false when it cannot be converted.
bool sidText(const WINBIO_IDENTITY& identity, std::string& text)
{
    LPSTR converted = nullptr;
    if (!ConvertSidToStringSidA(const_cast<UCHAR*>(identity.Value.AccountSid.Data), &converted))
        return false;
    text = converted;
    LocalFree(converted);
    return true;
}

// One session completions may reach. Its mutex is held while a completion runs on the session,
// so that taking the session out waits for that completion.
struct CompletionTarget {
    std::mutex mutex;
    Session* session = nullptr;  // null once the session is gone
    // Completions holding a reference of their own to the session (keepSessionForThisCompletion),
    // under a mutex of its own: the owner waits for them while a completion holds `mutex`.
    std::mutex keptMutex;
    std::condition_variable keptReleased;
    int keepers = 0;
};

// The targets by token. Tokens are never reused, so a completion of a destroyed session cannot
// reach a later one that happens to live at the same address.
struct CompletionTargets {
    std::mutex mutex;
    std::uintptr_t lastToken = 0;
    std::unordered_map<std::uintptr_t, std::shared_ptr<CompletionTarget>> byToken;
};

// Framework sessions whose close completion is still to come although their session is gone (its
// destructor gave up waiting). Each holds one module reference: the framework will still call the
// routine, which must find the module loaded.
class LateCloses {
public:
    void add(WINBIO_SESSION_HANDLE handle)
    {
        const std::lock_guard lock(mutex_);
        if (handles_.insert(handle).second) nc::moduleReferenceCounter().fetch_add(1);
    }

    // The close of `handle` has come. Called inside the routine, whose own module reference keeps
    // the module loaded until it returns.
    void closed(WINBIO_SESSION_HANDLE handle)
    {
        const std::lock_guard lock(mutex_);
        if (handles_.erase(handle) != 0) nc::moduleReferenceCounter().fetch_sub(1);
    }

private:
    std::mutex mutex_;
    std::set<WINBIO_SESSION_HANDLE> handles_;
};

// What the completion this thread runs holds; set only on the framework's thread, in the routine.
struct RunningCompletion {
    std::shared_ptr<CompletionTarget> target;
    std::shared_ptr<Session> kept;  // taken when it hands an event to the owner's callback
};
thread_local RunningCompletion* runningCompletion = nullptr;

LateCloses& lateCloses()
{
    static LateCloses closes;
    return closes;
}

CompletionTargets& completionTargets()
{
    static CompletionTargets targets;
    return targets;
}

std::shared_ptr<CompletionTarget> findTarget(void* token)
{
    CompletionTargets& targets = completionTargets();
    const std::lock_guard lock(targets.mutex);
    const auto it = targets.byToken.find(reinterpret_cast<std::uintptr_t>(token));
    return it == targets.byToken.end() ? nullptr : it->second;
}

}  // namespace

void* registerCompletionTarget(Session& session)
{
    CompletionTargets& targets = completionTargets();
    auto target = std::make_shared<CompletionTarget>();
    target->session = &session;
    const std::lock_guard lock(targets.mutex);
    const std::uintptr_t token = ++targets.lastToken;
    targets.byToken.emplace(token, std::move(target));
    return reinterpret_cast<void*>(token);
}

// The late closes are noted under the target's mutex, before the target leaves the map: a close
// handled on the session meanwhile has cleared its handle, and one that comes later finds the
// session gone and the note in place.
void unregisterCompletionTarget(void* token, bool closeOnItsWay) noexcept
{
    const std::shared_ptr<CompletionTarget> target = findTarget(token);
    if (!target) return;
    {
        const std::lock_guard running(target->mutex);
        if (closeOnItsWay && target->session != nullptr) {
            try {
                for (const WINBIO_SESSION_HANDLE handle :
                     {target->session->getFingerprintHandle(), target->session->getFaceHandle()})
                    if (handle != 0) lateCloses().add(handle);
            } catch (...) {
                nc::logCaughtException("unregisterCompletionTarget: ");
            }
        }
        target->session = nullptr;
    }
    CompletionTargets& targets = completionTargets();
    const std::lock_guard lock(targets.mutex);
    targets.byToken.erase(reinterpret_cast<std::uintptr_t>(token));
}

bool completionRunsOnThisThread() noexcept { return runningCompletion != nullptr; }

// Under the session's callback lock, on the framework's thread, while the completion holds the
// target's lock: the owner's callback may let go of the owner's last reference. A session being
// destroyed already (its owner's reference was the last) gives none: its destructor waits for this
// completion, or for the close it may bring.
void keepSessionForThisCompletion(Session& session) noexcept
{
    RunningCompletion* const completion = runningCompletion;
    if (completion == nullptr || completion->kept || !completion->target ||
        completion->target->session != &session)
        return;
    completion->kept = session.weak_from_this().lock();
    if (!completion->kept) return;
    const std::lock_guard lock(completion->target->keptMutex);
    ++completion->target->keepers;
}

void waitForCompletionsKeeping(void* token)
{
    const std::shared_ptr<CompletionTarget> target = findTarget(token);
    if (!target) return;
    std::unique_lock lock(target->keptMutex);
    target->keptReleased.wait(lock, [&] { return target->keepers == 0; });
}

namespace {

// After the target's lock: the completion's own reference goes, which ends the session here when
// the owner's callback let go of the owner's last one, and an owner waiting for it goes on.
void letGoOfTheSession(RunningCompletion& completion) noexcept
{
    if (!completion.kept) return;
    completion.kept.reset();
    const std::lock_guard lock(completion.target->keptMutex);
    --completion.target->keepers;
    completion.target->keptReleased.notify_all();
}

}  // namespace

// The target's lock is held while the completion runs on the session and let go at the end of the
// try block, before the completion's own reference to the session goes.
void winbioEventCallback(PWINBIO_ASYNC_RESULT result)
{
    RunningCompletion completion;
    runningCompletion = &completion;
    try {
        completion.target = findTarget(result->UserData);
        std::unique_lock<std::mutex> running;
        if (completion.target) running = std::unique_lock(completion.target->mutex);
        Session* const session = completion.target ? completion.target->session : nullptr;
        if (session == nullptr) {
            if (result->Operation == WINBIO_OPERATION_CLOSE)
                lateCloses().closed(result->SessionHandle);
            nc::logging::debug("Winbio completion for a session already destroyed dropped");
        } else if (result->ApiStatus == WINBIO_E_CANCELED) {
            session->_event_cancel_handler(*result);
        } else {
            switch (result->Operation) {
            case WINBIO_OPERATION_IDENTIFY:
                session->_event_identify_handler(*result);
                break;
            case WINBIO_OPERATION_MONITOR_PRESENCE:
                session->_event_presence_handler(*result);
                break;
            case WINBIO_OPERATION_CLOSE:
                session->_event_close_handler(*result);
                break;
            default:
                break;
            }
        }
    } catch (...) {
        nc::logCaughtException("winbioEventCallback: ");
    }
    letGoOfTheSession(completion);
    runningCompletion = nullptr;
}

// An identity that cannot be converted counts as no match, so that identification goes on.
void Session::_event_identify_handler(const WINBIO_ASYNC_RESULT& result)
{
    identifying_ = false;
    const WINBIO_IDENTITY& identity = result.Parameters.Identify.Identity;
    if (identity.Type != WINBIO_ID_TYPE_NULL) {
        nc::logging::debug("WinBio identity found");
        std::string sid;
        if (sidText(identity, sid)) {
            notify(WinBioEvent::UserFound, sid);
            return;
        }
        nc::logging::error(
            "Failed to convert user string sid, considering that no user has matched");
    }
    nc::logging::debug("WinBio identity doesn't match any known user");
    notify(WinBioEvent::UserNotFound, USER_NOT_FOUND);
    start_fringerprint_identify();
}

void Session::_event_presence_handler(const WINBIO_ASYNC_RESULT& result)
{
    const auto& presence = result.Parameters.MonitorPresence;
    nc::logging::trace("Monitor presence type evnt=", presenceChangeName(presence.ChangeType));
    switch (presence.ChangeType) {
    case WINBIO_PRESENCE_CHANGE_TYPE_ARRIVE:
        facePresent_ = true;
        notify(WinBioEvent::FaceArrive, USER_NOT_FOUND);
        break;
    case WINBIO_PRESENCE_CHANGE_TYPE_DEPART:
        facePresent_ = false;
        notify(WinBioEvent::FaceDepart, USER_NOT_FOUND);
        break;
    case WINBIO_PRESENCE_CHANGE_TYPE_TRACK:
        notify(WinBioEvent::FaceCheck, USER_NOT_FOUND);
        break;
    case WINBIO_PRESENCE_CHANGE_TYPE_UNKNOWN:
    case WINBIO_PRESENCE_CHANGE_TYPE_UPDATE_ALL:
        notify(WinBioEvent::UnknownEvent, USER_NOT_FOUND);
        break;
    case WINBIO_PRESENCE_CHANGE_TYPE_RECOGNIZE: {
        nc::logging::debug("Winbio event monitor presence recognized ");
        const WINBIO_PRESENCE* presences = presence.PresenceArray;
        for (std::size_t i = 0; presences != nullptr && i < presence.PresenceCount; ++i) {
            if (presences[i].Identity.Type == WINBIO_ID_TYPE_NULL) continue;
            std::string sid;
            if (sidText(presences[i].Identity, sid)) notify(WinBioEvent::UserFound, sid);
            return;
        }
        nc::logging::debug("WinBio identity doesn't match any known user");
        notify(WinBioEvent::UserNotFound, USER_NOT_FOUND);
        break;
    }
    default:
        break;
    }
}

// A cancellation the session caused by closing leaves the close to complete on its own; one the
// system made closes the framework session here, without a stop action of the session's own.
void Session::_event_cancel_handler(const WINBIO_ASYNC_RESULT& result)
{
    QV_TRACE(nc::logging::DEBUG, "Winbio Cancelled operation");
    if (result.Operation == WINBIO_OPERATION_IDENTIFY) {
        nc::logging::debug("Operation identify cancelled.");
        if (!fingerprintClosing_) {
            identifying_ = false;
            closeFrameworkSession(getFingerprintHandle());
        }
    } else if (result.Operation == WINBIO_OPERATION_MONITOR_PRESENCE) {
        nc::logging::debug("Operation monitor presence cancelled.");
        faceWatching_ = false;
        if (!faceClosing_) closeFrameworkSession(getFaceHandle());
    }
}

void Session::_event_close_handler(const WINBIO_ASYNC_RESULT& result)
{
    if (result.ApiStatus != S_OK) return;
    nc::logging::debug("Winbio operation succesfully closed.");
    const WINBIO_SESSION_HANDLE face = getFaceHandle();
    const WINBIO_SESSION_HANDLE fingerprint = getFingerprintHandle();
    if (face != 0 && face == result.SessionHandle) {
        nc::logging::debug("Winbio facial session closed.");
        faceWatching_ = false;
        setFaceHandle(0);
        faceClosing_ = false;
    } else if (fingerprint != 0 && fingerprint == result.SessionHandle) {
        nc::logging::debug("Winbio fingerprint session closed.");
        identifying_ = false;
        setFingerprintHandle(0);
        fingerprintClosing_ = false;
    } else {
        nc::logging::error("Close session action for unknown handle.");
        return;
    }
    runStopAction();
}

}  // namespace biometrics::winbio
