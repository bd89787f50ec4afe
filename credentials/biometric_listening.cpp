// The biometric tile's listening: the listening task, the session it opens and starts, the wait
// for a previous stop, the stops, the session callbacks and the action link.
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "credentials/biometric_credential.h"
#include "devices/biometrics/session.h"
#include "runtime/error_codes.h"
#include "runtime/exception.h"
#include "runtime/log.h"
#include "runtime/scope_trace.h"
#include "runtime/seams.h"
#include "runtime/steady_wait.h"
#include "tiles/field_ids.h"
#include "tiles/ui_template.h"

namespace kestrov {
namespace {

using biometrics::winbio::Session;
using biometrics::winbio::WinBioEvent;

constexpr DWORD kFingerprintMessage = toIndex(FieldId::FingerprintMessage);
constexpr int kWaitingForDeviceMessage = 147;
constexpr int kDidNotMatchMessage = 136;
// How long a previous stop may take before the device counts as unusable.
constexpr std::int64_t kStopWaitSeconds = 10;

}  // namespace

void BiometricCredential::_startBiometricOnBackground()
{
    QV_TRACE(nc::logging::DEBUG, "Id=", getId());
    std::shared_ptr<MFAAttempt> asked;
    std::optional<std::uint64_t> selection;
    {
        const std::lock_guard layout(layoutMutex);
        // Listening for the old password is a screen of the change-password state: the state's
        // end lays it out anew, as it does the change screen.
        if (_drawByChangeState([this] { _drawListening(); }, [this] { _drawListening(); }) ==
            ChangeStateRoad::Ended)
            _drawListening();
        asked = _attempt();
        // The selection the start is asked under, taken now: LogonUI may deselect the tile, or
        // select it anew (whose own start follows), before the launch runs.
        selection = selectionSequence();
    }
    // The listening task's lock is not taken under the layout lock's hold of an entry that drew
    // this screen: the launch waits until that entry let its locks go.
    _afterTileLocks([this, asked = std::move(asked), selection] {
        _launchListeningTask(asked, selection);
    });
}

void BiometricCredential::_beforeListeningStarts() {}

bool BiometricCredential::_listeningStillAsked()
{
    std::shared_ptr<MFAAttempt> asked;
    std::optional<std::uint64_t> selection;
    {
        const std::lock_guard lock(listeningTaskMutex);
        asked = listeningAsked;
        selection = listeningSelection;
    }
    // A tile LogonUI let go of the events of hears no finger: its Advise listens again.
    return selection && !unadvised.load() && _isSelectedAttempt(asked, *selection);
}

void BiometricCredential::_drawListening()
{
    const std::lock_guard layout(layoutMutex);
    uiManager._startTransactionalMode();
    const UIManager::_endTransactionalModeOnExit endTransaction(uiManager);
    if (SUCCEEDED(_applyTemplate(ui_templates::kFingerprint, true)))
        _setBiometricMessage(kWaitingForDeviceMessage);
}

void BiometricCredential::_recordAskLocked(std::shared_ptr<MFAAttempt> asked,
                                           std::optional<std::uint64_t> selection)
{
    listeningAsked = std::move(asked);
    listeningSelection = selection;
    ++listeningAskedCount;
}

void BiometricCredential::_askToListen(std::shared_ptr<MFAAttempt> asked)
{
    // The selection it is asked under: a start for a tile LogonUI deselected meanwhile, or
    // selected anew (whose own start follows), listens for nothing.
    const std::optional<std::uint64_t> selection = selectionSequence();
    const std::lock_guard lock(listeningTaskMutex);
    _recordAskLocked(std::move(asked), selection);
}

void BiometricCredential::_launchListeningTask(std::shared_ptr<MFAAttempt> asked,
                                               std::optional<std::uint64_t> selection)
{
    const std::lock_guard lock(listeningTaskMutex);
    if (going.load()) return;
    _recordAskLocked(std::move(asked), selection);
    if (listeningTaskServes) {
        // The running task looks again, before it ends, whether a start asked while it ran.
        nc::logging::debug("Start biometric listening task already running: it listens for the"
                           " newest attempt that asked");
        return;
    }
    if (listeningTask.status() == 2)
        nc::logging::debug("Start biometric task on background already run and was finished");
    nc::logging::debug("Launching background task: ",
                       "BiometricCredential::_startBiometricListening");
    // The task held is none or has ended its work. Its thread is joined by the new task, on its
    // own thread: nothing waits for another thread here.
    auto previous = std::make_shared<nc::AsyncTask>(std::move(listeningTask));
    listeningTask.start([this, previous] {
        previous->join();
        _serveListeningStarts();
    });
    listeningTaskServes = true;
}

void BiometricCredential::_serveListeningStarts()
{
    // Whatever ends the loop, a later start launches a task of its own.
    struct EndsServing {
        BiometricCredential& tile;
        ~EndsServing()
        {
            const std::lock_guard lock(tile.listeningTaskMutex);
            tile.listeningTaskServes = false;
        }
    };
    const EndsServing ends{*this};
    for (;;) {
        std::uint64_t served = 0;
        {
            const std::lock_guard lock(listeningTaskMutex);
            served = listeningAskedCount;
        }
        _beforeListeningStarts();
        _startBiometricListening();
        // A start asked while this one looked and listened (a new attempt, a second selection)
        // is this task's: its look may have found the older attempt replaced. The look at the
        // count and the end of serving are one hold with the launch's bookkeeping.
        const std::lock_guard lock(listeningTaskMutex);
        if (listeningAskedCount == served || going.load()) {
            listeningTaskServes = false;
            return;
        }
        nc::logging::debug("A listening start was asked while the task ran: it listens for it");
    }
}

bool BiometricCredential::_startBiometricListening()
{
    QV_TRACE(nc::logging::DEBUG, "Id=", getId());
    const std::lock_guard start(startMutex);
    try {
        if (going.load()) return false;
        // The attempt that asked went (a deselection, a reset, a new selection that asked for
        // nothing) or LogonUI let go of the tile: a tile not selected never listens.
        if (!_listeningStillAsked()) {
            nc::logging::debug("The tile is no longer selected for the attempt that asked to"
                               " listen: it does not listen");
            return false;
        }
        _setBiometricMessage(kWaitingForDeviceMessage);
        std::shared_ptr<Session> current = _session();
        if (!current) {
            nc::logging::debug("No biometric session initiated, creating one...");
            current = std::make_shared<Session>(
                [this](const WinBioEvent& event, const std::string& sid) {
                    _identifyOperationCallback(event, sid);
                },
                mode_);
            {
                const std::lock_guard lock(sessionMutex);
                session = current;
            }
            current->Initialize();
        }
        _setWinBioSessionCallback();

        if (current->IsListening()) {
            nc::logging::debug("biometric session already running, so stopping any listening task");
            _setBiometricMessage(kWaitingForDeviceMessage);
            // Owned by this call and shared with the completion, which may come after the wait
            // gave up.
            struct StopWait {
                std::mutex mutex;
                std::condition_variable stopped;
                bool done = false;
            };
            const auto wait = std::make_shared<StopWait>();
            _stopSession([wait] {
                const std::lock_guard lock(wait->mutex);
                wait->done = true;
                wait->stopped.notify_all();
            });
            nc::logging::trace("Waiting biometric session stop...");
            std::unique_lock lock(wait->mutex);
            const bool stopped =
                nc::waitUntil(wait->stopped, lock, nc::steadyDeadline(nc::SteadyClock::now(),
                                                                      kStopWaitSeconds),
                              [&] { return wait->done; });
            lock.unlock();
            if (!stopped) {
                nc::logging::error("Previous biometric recognition stop action timeout...");
                // The late completion finds the wait over; the tile's own completion stays with
                // the session, since the tile must learn when the close came.
                throw nc::Exception(nc::err::GENERIC_ERROR, "_startBiometricListening",
                                    "Unable to stop biometric recognition");
            }
            nc::logging::trace("Biometric session stop wait is over");
        }
        if (going.load()) return false;
        // The stop took its time: LogonUI may have deselected the tile, or let go of its events,
        // meanwhile.
        if (!_listeningStillAsked()) return false;
        // The listening screen goes up before the reader starts: the result of a finger already
        // on it may be delivered, and its own screen drawn, before StartListening returns, and
        // nothing may draw over that. A start that returns has started (a session without units
        // of the tile's mode throws), even when that result has ended listening meanwhile.
        _setListeningScreen();
        current->StartListening();
        // A deselection that came while the reader started found nothing to stop: the start
        // stops it itself. One that comes after this look stops it as ever.
        if (!_listeningStillAsked()) {
            nc::logging::debug("The tile was deselected while the reader started: it stops");
            _stopBiometricListening();
            return false;
        }
        return true;
    } catch (const std::exception& e) {
        nc::logging::error("Unable to start biometric listening: ", e.what());
    } catch (...) {
        nc::logging::error("Unable to start biometric listening");
    }
    _showBiometricDeviceError();
    return false;
}

void BiometricCredential::_setWinBioSessionCallback()
{
    const std::shared_ptr<Session> current = _session();
    if (!current)
        throw nc::Exception(nc::err::GENERIC_ERROR, "_setWinBioSessionCallback",
                            "Winbio session on invalid state");
    // One callback for both roads: a finger decides by the state when it comes (a change may
    // be accepted, or the state begin, while the tile listens).
    if (_attempt()->laidOutForChange())
        nc::logging::debug("Setting callback for Password Change State");
    current->SetCallback([this](const WinBioEvent& event, const std::string& sid) {
        _identifyOperationCallback(event, sid);
    });
}

void BiometricCredential::_stopSession(std::function<void()> action)
{
    const std::shared_ptr<Session> current = _session();
    if (!current) return;
    {
        const std::lock_guard lock(stopGate->mutex);
        if (!stopGate->open) return;
        stopGate->actions.push_back(std::move(action));
        if (stopGate->closing) return;
        stopGate->closing = true;
    }
    // Runs once the close completed (on the framework's thread), or at once when nothing was
    // open; the last use of the session on the completion's path.
    current->StopListening([gate = stopGate] {
        const std::lock_guard lock(gate->mutex);
        gate->closing = false;
        const std::vector<std::function<void()>> actions = std::move(gate->actions);
        gate->actions.clear();
        if (!gate->open) return;
        for (const auto& waiting : actions) {
            try {
                waiting();
            } catch (const std::exception& e) {
                nc::logging::error("std::exception caught: ", e.what());
            } catch (...) {
                nc::logging::error("Unknown exception caught");
            }
        }
    });
}

void BiometricCredential::_closeStopGate() noexcept
{
    // A close still on its way runs nothing of the tile's any more; the session's destructor
    // waits for it (bounded), and the completion only touches the gate, which it shares.
    const std::lock_guard lock(stopGate->mutex);
    stopGate->open = false;
    stopGate->actions.clear();
}

void BiometricCredential::_stopBiometricListening()
{
    QV_TRACE(nc::logging::DEBUG, "Id=", getId());
    _stopSession([] {});
}

void BiometricCredential::_stopBiometricAndShowButton()
{
    QV_TRACE(nc::logging::DEBUG, "Id=", getId());
    _stopSession([this] { _toggleBiometricButton(); });
}

void BiometricCredential::_identifyOperationCallback(WinBioEvent event, const std::string& sid)
{
    QV_TRACE(nc::logging::DEBUG, "evnt=", static_cast<int>(event), " sid=", sid);
    if (going.load()) return;
    // A tile LogonUI does not show selected takes no finger: it is the other tile's, or none's.
    // The selection the event came under goes with the finger: what it starts is judged by it.
    const std::optional<std::uint64_t> selection = selectionSequence();
    if (!selection) {
        nc::logging::debug("Biometric event for a tile that is not selected, dropped");
        return;
    }
    nc::seam(nc::seams::kFingerLooked);
    // Nothing may leave a callback of the framework.
    try {
        switch (event) {
        case WinBioEvent::UserFound:
            _userIdentified(sid, selection);
            break;
        case WinBioEvent::FaceArrive:
        case WinBioEvent::FaceCheck:
        case WinBioEvent::UserNotFound: {
            // On a change screen only a finger of another account says so, and the reader
            // stops; a logon's screen shows the framework's feedback.
            const ChangeStateRoad road = _drawByChangeState(
                [&] {
                    if (event == WinBioEvent::UserNotFound)
                        _setBiometricMessage(kDidNotMatchMessage);
                },
                [&] { _setBiometricFeedback(event); });
            if (road == ChangeStateRoad::InState && event == WinBioEvent::UserNotFound)
                _stopBiometricAndShowButton();
            break;
        }
        case WinBioEvent::FaceDepart:
        case WinBioEvent::FaceRecognitionTimeout:
            // A change screen waits for its face as it is.
            if (_drawByChangeState([] {}, [] {}) != ChangeStateRoad::Outside) break;
            _stopSession([this, event] {
                _setBiometricFeedback(event);
                _toggleBiometricButton();
            });
            break;
        default:
            break;
        }
    } catch (const std::exception& e) {
        nc::logging::error("std::exception caught: ", e.what());
    } catch (...) {
        nc::logging::error("Unknown exception caught");
    }
}

HRESULT BiometricCredential::_handleBiometricButton()
{
    QV_TRACE(nc::logging::DEBUG, "Id=", getId());
    const std::shared_ptr<Session> current = _session();
    if (current && current->IsListening()) {
        HRESULT hr = S_OK;
        {
            const std::lock_guard layout(layoutMutex);
            hr = setFieldState(kFingerprintMessage, CPFS_HIDDEN, CPFIS_NONE, true);
        }
        // Called without the layout lock: the completion may run before StopListening returns.
        _stopSession([this] { _toggleBiometricButton(); });
        return hr;
    }
    // The attempt is read before the listening task's lock: the layout lock comes first.
    _askToListen(_attempt());
    return _startBiometricListening() ? S_OK : S_FALSE;
}

}  // namespace kestrov
