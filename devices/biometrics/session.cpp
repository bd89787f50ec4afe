// The owner's side of biometrics::winbio::Session: opening framework sessions, starting and
// stopping the listening, and the face time-out.
#include "devices/biometrics/session.h"

#include <condition_variable>

#include "devices/biometrics/unit_enumeration.h"
#include "devices/biometrics/winbio_library.h"
#include "runtime/caught_exception.h"
#include "runtime/error_codes.h"
#include "runtime/exceptions.h"
#include "runtime/log.h"
#include "runtime/module_thread.h"
#include "runtime/openssl_thread_state.h"
#include "runtime/steady_wait.h"
#include "runtime/system_error.h"
#include "runtime/tile_lock_check.h"
#include "runtime/timer_executor.h"

namespace biometrics::winbio {
namespace {

constexpr const char* kExpiryTimerName = "Winbio facial recognition expiration timer";
constexpr std::int64_t kFaceRecognitionTimeoutSeconds = 10;
// How long destruction waits for the framework to close the session.
constexpr std::int64_t kCloseWaitSeconds = 10;

// The framework's completion routine: every result is dispatched, then given back. It runs on the
// framework's thread, which is no thread of the module: the module reference, taken first and
// given back last, keeps the module loaded until the routine has nothing left to do but return,
// although the close's action lets the session's destructor, and with it the last tile and the
// provider, go on before that. For the same reason the library registry, which lives until the
// module is unloaded, outlives every routine: the routine's share of "winbio", dropped before the
// reference, is never the last, so no routine unloads the framework's library under itself.
// What the module ran on the framework's thread (an identified finger reads the kept password from
// the encrypted data store, and SQLCipher uses OpenSSL) leaves OpenSSL's state of that thread
// behind, which OpenSSL frees only when the framework's thread ends, possibly after the host's
// exit has begun: it goes before the routine gives the module reference back.
void winbioAsyncCallback(PWINBIO_ASYNC_RESULT result)
{
    const nc::ModuleCallReference runningInTheModule;
    const nc::OpenSslThreadStateRelease releaseThreadState;
    std::shared_ptr<WinBioDLL> library;
    try {
        library = getWinBioDLL();
    } catch (...) {
        nc::logCaughtException("winbioAsyncCallback: ");
        return;
    }
    winbioEventCallback(result);
    library->WinBioFree(result);
}

// The framework refused `operation`: its ERROR line, and the exception that carries its result.
[[noreturn]] void throwRefused(const char* logText, const char* operation, HRESULT hr)
{
    const std::string text = WinbioError(hr).toString();
    nc::logging::error(logText, text);
    throw nc::win::WinException(hr, operation, text);
}

}  // namespace

WINBIO_SESSION_HANDLE init_winbiosession(Session& session, WINBIO_BIOMETRIC_TYPE factor)
{
    if (GetDevicesUnitsByType(factor).empty()) return 0;
    WINBIO_SESSION_HANDLE handle = 0;
    const HRESULT hr = session.library_->WinBioAsyncOpenSession(
        factor, WINBIO_POOL_SYSTEM, WINBIO_FLAG_DEFAULT, nullptr, 0, nullptr,
        WINBIO_ASYNC_NOTIFY_CALLBACK, nullptr, 0, winbioAsyncCallback, session.completionToken_,
        FALSE, &handle);
    if (hr != S_OK) throwRefused("WinBioOpenSession failed: ", "WinBioOpenSession", hr);
    return handle;
}

Session::Session(WinBioCallback callback, DeviceType mode)
    : callback_(std::move(callback)),
      stopAction_([] {}),
      library_(getWinBioDLL()),
      mode_(mode),
      completionToken_(registerCompletionTarget(*this))
{
}

Session::~Session()
{
    bool closeOnItsWay = false;
    try {
        closeOnItsWay =
            completionRunsOnThisThread() ? closeWithoutWaiting() : !closeBeforeDestruction();
        expiryTimer_.reset();
    } catch (...) {
        nc::logCaughtException("~Session: ");
    }
    // Also when the close did not come in time: its late completion must find nothing, and the
    // module stays in use until it has come.
    unregisterCompletionTarget(completionToken_, closeOnItsWay);
}

// A close already on its way (a stop of the owner's) is waited for rather than asked for again:
// the framework would refuse a second close of the same session and its refusal would end the
// wait at once, with the first close's completion still to come. The owner's action stays with
// that close. The check and the change of the action are one step under the action's mutex, and
// the close handler clears the closing flag before it takes the action out, so the action put in
// place here is the one that close runs.
bool Session::closeBeforeDestruction()
{
    if (getFingerprintHandle() == 0 && getFaceHandle() == 0) return true;
    nc::logging::debug("Stopping sessions");
    // Shared with the action: a completion that runs just as the wait gives up may still use it.
    struct CloseWait {
        std::mutex mutex;
        std::condition_variable closed;
        bool done = false;
    };
    const auto wait = std::make_shared<CloseWait>();
    auto closed = [wait] {
        const std::lock_guard lock(wait->mutex);
        wait->done = true;
        wait->closed.notify_all();
    };
    bool onItsWay = false;
    {
        const std::lock_guard lock(stopActionMutex_);
        if (fingerprintClosing_ || faceClosing_) {
            onItsWay = true;
            stopAction_ = [owners = std::move(stopAction_), closed] {
                try {
                    owners();
                } catch (...) {
                    nc::logCaughtException("~Session: ");
                }
                closed();
            };
        }
    }
    if (!onItsWay) StopListening(closed);
    nc::logging::debug("Waiting biometric session to be canceled");
    std::unique_lock lock(wait->mutex);
    if (!nc::waitUntil(wait->closed, lock,
                       nc::steadyDeadline(nc::SteadyClock::now(), kCloseWaitSeconds),
                       [&] { return wait->done; })) {
        nc::logging::error("Biometric session close did not complete in time");
        return false;
    }
    nc::logging::debug("Wait for biometric session cancelation is over");
    return true;
}

// The close cannot complete before this thread is back in the framework: waiting for it here
// would only run out. A refused close clears its closing flag, and leaves nothing on its way.
bool Session::closeWithoutWaiting()
{
    if (getFingerprintHandle() == 0 && getFaceHandle() == 0) return false;
    nc::logging::debug("Stopping sessions on the framework's thread, without waiting");
    if (!fingerprintClosing_ && !faceClosing_) StopListening([] {});
    return fingerprintClosing_ || faceClosing_;
}

void Session::Initialize()
{
    if (mode_ == DeviceType::Fingerprint)
        fingerprintUnits_ = GetDevicesUnitsByType(WINBIO_TYPE_FINGERPRINT);
    else
        faceUnits_ = GetDevicesUnitsByType(WINBIO_TYPE_FACIAL_FEATURES);
    if (!fingerprintUnits_.empty())
        setFingerprintHandle(init_winbiosession(*this, WINBIO_TYPE_FINGERPRINT));
    if (!faceUnits_.empty()) setFaceHandle(init_winbiosession(*this, WINBIO_TYPE_FACIAL_FEATURES));
    ClearStopListeningAction();
}

void Session::StartListening()
{
    if (fingerprintUnits_.empty() && faceUnits_.empty())
        throw nc::win::WinException(nc::err::GENERIC_ERROR, "StartListening",
                                    "Winbio Session not initiated");
    if (mode_ == DeviceType::Fingerprint)
        start_fringerprint_identify();
    else
        start_monitor_presence();
    fingerprintClosing_ = false;
    faceClosing_ = false;
}

// The identifying flag is set before the request: the result may arrive on the framework thread
// before WinBioIdentify has returned, and its handler must find the flag set to clear it.
void Session::start_fringerprint_identify()
{
    if (fingerprintUnits_.empty()) return;
    bool idle = false;
    if (!identifying_.compare_exchange_strong(idle, true)) return;
    try {
        WINBIO_SESSION_HANDLE handle = getFingerprintHandle();
        if (handle == 0) {
            handle = init_winbiosession(*this, WINBIO_TYPE_FINGERPRINT);
            setFingerprintHandle(handle);
        }
        WINBIO_UNIT_ID unit = fingerprintUnits_.front();
        WINBIO_IDENTITY identity{};
        WINBIO_BIOMETRIC_SUBTYPE subFactor = 0;
        WINBIO_REJECT_DETAIL rejectDetail = 0;
        nc::checkNoTileLockHeld("biometric framework call");
        const HRESULT hr =
            library_->WinBioIdentify(handle, &unit, &identity, &subFactor, &rejectDetail);
        if (hr != S_OK)
            throwRefused("Unable to start fingerprint recongnition: ", "WinBioIdentify", hr);
    } catch (...) {
        identifying_ = false;
        throw;
    }
    nc::logging::debug("Waiting for fingerprint");
}

// As for identifying, the watching flag is set before the request.
void Session::start_monitor_presence()
{
    if (faceUnits_.empty()) return;
    bool idle = false;
    if (!faceWatching_.compare_exchange_strong(idle, true)) return;
    facePresent_ = false;
    try {
        WINBIO_SESSION_HANDLE handle = getFaceHandle();
        if (handle == 0) {
            handle = init_winbiosession(*this, WINBIO_TYPE_FACIAL_FEATURES);
            setFaceHandle(handle);
        }
        nc::checkNoTileLockHeld("biometric framework call");
        const HRESULT hr = library_->WinBioMonitorPresence(handle, faceUnits_.front());
        if (hr != S_OK)
            throwRefused("Unable to start monitor face. Error: ", "WinBioMonitorPresence", hr);
    } catch (...) {
        faceWatching_ = false;
        throw;
    }
    expiryTimer_.reset();
    expiryTimer_ = std::make_unique<nc::TimerExecutor>(
        kExpiryTimerName, kFaceRecognitionTimeoutSeconds, [this] { onFaceRecognitionExpired(); });
    expiryTimer_->start();
    nc::logging::debug("Monitoring presence");
}

void Session::onFaceRecognitionExpired()
{
    if (!faceWatching_ || facePresent_) return;
    notify(WinBioEvent::FaceRecognitionTimeout, USER_NOT_FOUND);
}

// The stop action is in place before the close is requested: the close may complete on the
// framework thread before WinBioCloseSession returns. A refused close brings no completion, so
// the action runs here and now.
void Session::StopListening(std::function<void()> action)
{
    const WINBIO_SESSION_HANDLE fingerprint = getFingerprintHandle();
    const WINBIO_SESSION_HANDLE face = getFaceHandle();
    std::atomic<bool>* closing = nullptr;
    WINBIO_SESSION_HANDLE handle = 0;
    if (fingerprint != 0) {
        fingerprintClosing_ = true;
        nc::logging::debug("Clossing fingerprint session");
        closing = &fingerprintClosing_;
        handle = fingerprint;
    } else if (face != 0) {
        nc::logging::debug("Clossing monitor facial session");
        faceClosing_ = true;
        closing = &faceClosing_;
        handle = face;
    } else {
        nc::logging::debug("winbio session not listening executing callback");
        action();
        return;
    }
    {
        std::lock_guard lock(stopActionMutex_);
        stopAction_ = std::move(action);
    }
    if (!closeFrameworkSession(handle)) {
        *closing = false;
        runStopAction();
    }
}

bool Session::closeFrameworkSession(WINBIO_SESSION_HANDLE handle)
{
    nc::checkNoTileLockHeld("biometric framework call");
    const HRESULT hr = library_->WinBioCloseSession(handle);
    if (hr == S_OK) return true;
    nc::logging::error("WinBioCloseSession failed: ", WinbioError(hr).toString());
    return false;
}

// The action is taken out and replaced by a no-op under the mutex in one step, and run after the
// mutex is let go: the destructor's action ends the wait that frees this session, so nothing of
// the session may be touched once it has run.
void Session::runStopAction()
{
    std::function<void()> action;
    {
        std::lock_guard lock(stopActionMutex_);
        action = std::exchange(stopAction_, [] {});
    }
    action();
}

bool Session::IsListening() const { return faceWatching_ || identifying_; }

void Session::SetCallback(WinBioCallback callback)
{
    std::lock_guard lock(callbackMutex_);
    callback_ = std::move(callback);
}

// Once the callback is cleared no completion takes a reference of its own any more; the one that
// ran the callback is waited for unless this thread is that completion's.
void Session::ClearCallback()
{
    SetCallback(nullptr);
    if (!completionRunsOnThisThread()) waitForCompletionsKeeping(completionToken_);
}

void Session::ClearStopListeningAction()
{
    std::lock_guard lock(stopActionMutex_);
    stopAction_ = [] {};
}

void Session::notify(WinBioEvent event, const std::string& text)
{
    std::lock_guard lock(callbackMutex_);
    if (!callback_) return;
    // The callback may let go of the owner's last reference to this session.
    keepSessionForThisCompletion(*this);
    callback_(event, text);
}

WINBIO_SESSION_HANDLE Session::getFingerprintHandle() const
{
    std::lock_guard lock(fingerprintHandleMutex_);
    return fingerprintHandle_;
}

void Session::setFingerprintHandle(WINBIO_SESSION_HANDLE handle)
{
    std::lock_guard lock(fingerprintHandleMutex_);
    fingerprintHandle_ = handle;
}

WINBIO_SESSION_HANDLE Session::getFaceHandle() const
{
    std::lock_guard lock(faceHandleMutex_);
    return faceHandle_;
}

void Session::setFaceHandle(WINBIO_SESSION_HANDLE handle)
{
    std::lock_guard lock(faceHandleMutex_);
    faceHandle_ = handle;
}

}  // namespace biometrics::winbio
