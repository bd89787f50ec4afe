// biometrics::winbio::Session: one asynchronous listener of the Windows Biometric Framework, which
// either identifies fingerprints or watches for faces, and reports what happens to its owner's
// callback; and the static device queries.
//
// The owner (a biometric tile) constructs it through std::make_shared, calls Initialize,
// SetCallback, and StartListening while IsListening is false; it ends listening with
// StopListening and an action to run once the framework has closed the session.
//
// Threads: results arrive on the framework's completion thread, where the handlers, the identify
// restart and the callback run; the face time-out and its callback run on the expiry timer's
// thread. The owner destroys the session on a thread of its own, where the destructor waits until
// the framework reported the close (at most 10 seconds of the machine's steady clock); it must not
// destroy it on the timer's thread, and the callback must not wait for the thread that destroys
// the session.
//
// Lifetime: the framework's completions carry a token of the session rather than its address. The
// destructor takes the token out of the targets completions may reach, waiting for a completion
// that runs on the session; one that comes later (a close that took longer than the wait) finds no
// session and is only given back. Until that late close has come, the module holds a reference for
// it, so that the module is not unloaded while the framework can still call its routine.
// A completion that hands an event to the callback holds a reference of its own to the session
// (when the owner holds it through a std::shared_ptr) until it has let go of the session, so a
// callback may let go of the owner's last reference and the session is still never destroyed
// inside its own completion: it is destroyed on the framework's thread once that completion is
// done with it. There the destructor asks for the close and does not wait for it, since only that
// thread could deliver it, and the close comes late as above (the owner's action of a close
// already on its way then does not run). An owner that lets go of the session on a thread of its
// own while a callback may run clears the callback first (ClearCallback), so that its reference is
// the last and the destructor runs, and waits, on that thread.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "devices/biometrics/device_type.h"
#include "devices/biometrics/winbio_event.h"
#include "platform/winbio.h"

namespace nc {
class TimerExecutor;
}

namespace biometrics::winbio {

class WinBioDLL;

class Session : public std::enable_shared_from_this<Session> {
public:
    // Takes the shared WinBioDLL (throws what getWinBioDLL throws); opens nothing yet.
    Session(WinBioCallback callback, DeviceType mode);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Finds the units of the mode's factor and opens a framework session when there are any.
    // Throws nc::win::WinException with the framework's result when the open fails.
    void Initialize();

    // Starts identifying (Fingerprint) or watching for faces (Facial). Throws
    // nc::win::WinException: 1024 without units, the framework's result when it refuses.
    void StartListening();

    // Asks the framework to close the open session; `action` runs once the close has completed
    // (on the framework thread), or at once on this thread when no session is open or the close
    // request fails.
    void StopListening(std::function<void()> action);

    bool IsListening() const;
    void SetCallback(WinBioCallback callback);
    // Clears the callback, waiting for one that runs; off the framework's thread also until the
    // completion that ran it has let go of its own reference to the session. Once it returns no
    // callback runs, and no completion holds a reference that would outlast the owner's.
    void ClearCallback();
    void ClearStopListeningAction();

    static bool DeviceAvailableFingeprint();
    static bool DeviceAvailableFacial();
    static bool DeviceAvailable();
    static std::set<DeviceType> GetAvailableDevicesTypes();

    WINBIO_SESSION_HANDLE getFingerprintHandle() const;
    void setFingerprintHandle(WINBIO_SESSION_HANDLE handle);
    WINBIO_SESSION_HANDLE getFaceHandle() const;
    void setFaceHandle(WINBIO_SESSION_HANDLE handle);

private:
    friend void winbioEventCallback(PWINBIO_ASYNC_RESULT result);
    friend WINBIO_SESSION_HANDLE init_winbiosession(Session& session,
                                                    WINBIO_BIOMETRIC_TYPE factor);

    void start_fringerprint_identify();
    void start_monitor_presence();
    void _event_cancel_handler(const WINBIO_ASYNC_RESULT& result);
    void _event_close_handler(const WINBIO_ASYNC_RESULT& result);
    void _event_identify_handler(const WINBIO_ASYNC_RESULT& result);
    void _event_presence_handler(const WINBIO_ASYNC_RESULT& result);
    // The destructor's stop: waits for a close already on its way, else asks for one, and waits
    // at most 10 seconds of the steady clock for it. False when the close did not come in time.
    bool closeBeforeDestruction();
    // The destructor's stop on the framework's thread: asks for a close unless one is on its way,
    // without waiting. True when a close is on its way.
    bool closeWithoutWaiting();

    // Hands an event to the callback, if there is one.
    void notify(WinBioEvent event, const std::string& text);
    // Asks the framework to close `handle`; logs a refusal. True when the close was accepted.
    bool closeFrameworkSession(WINBIO_SESSION_HANDLE handle);
    // Resets the stop action to a no-op and runs the action it held; the last use of the
    // session on that path.
    void runStopAction();
    void onFaceRecognitionExpired();

    WinBioCallback callback_;
    std::function<void()> stopAction_;
    std::shared_ptr<WinBioDLL> library_;
    const DeviceType mode_;
    WINBIO_SESSION_HANDLE fingerprintHandle_ = 0;
    WINBIO_SESSION_HANDLE faceHandle_ = 0;
    std::atomic<bool> faceWatching_{false};
    std::atomic<bool> identifying_{false};
    std::vector<WINBIO_UNIT_ID> fingerprintUnits_;
    std::vector<WINBIO_UNIT_ID> faceUnits_;
    std::unique_ptr<nc::TimerExecutor> expiryTimer_;
    std::atomic<bool> facePresent_{false};
    std::mutex stopActionMutex_;
    mutable std::mutex faceHandleMutex_;
    mutable std::mutex fingerprintHandleMutex_;
    std::atomic<bool> faceClosing_{false};
    std::atomic<bool> fingerprintClosing_{false};
    // Replacing the callback and calling it exclude each other, so that once SetCallback has
    // returned the old callback gets no more events. Recursive: a callback may replace itself.
    std::recursive_mutex callbackMutex_;
    // What the framework's completions carry as user data; see registerCompletionTarget.
    void* const completionToken_;
};

// Makes `session` a target of completions; returns the token its framework sessions carry.
void* registerCompletionTarget(Session& session);
// Removes the token's session: once this returns, no completion runs on it any more. Waits for one
// that runs on it now. With `closeOnItsWay`, each framework session the session still has open
// (its close was asked for and has not completed) keeps one module reference until its close
// completion comes.
void unregisterCompletionTarget(void* token, bool closeOnItsWay) noexcept;

// Opens one asynchronous framework session of `factor` whose completions go to `session`; 0 when
// the machine has no unit of that factor. Throws nc::win::WinException when the open fails.
WINBIO_SESSION_HANDLE init_winbiosession(Session& session, WINBIO_BIOMETRIC_TYPE factor);

// Hands one completion to the session its user data names; nothing it raises leaves it.
void winbioEventCallback(PWINBIO_ASYNC_RESULT result);

// Whether this thread is running a completion now (it is the framework's thread, in the routine).
bool completionRunsOnThisThread() noexcept;

// Called by the session under its callback lock before it hands an event to the owner's callback:
// when this thread runs a completion on `session`, that completion takes a reference of its own to
// it (if the owner holds it through a std::shared_ptr), and drops it only after it has let go of
// the session's completion lock.
void keepSessionForThisCompletion(Session& session) noexcept;
// Waits until no completion holds such a reference to the token's session any more. Not on the
// framework's thread; the wait ends as soon as that completion has finished with the session.
void waitForCompletionsKeeping(void* token);

}  // namespace biometrics::winbio
