// kestrov::BiometricCredential: the passwordless tile of one known user. A fingerprint or a face
// identified by the Windows Biometric Framework stands in for the typed password: the tile takes
// the user's password from local storage (kept protected after an earlier sign-in with the typed
// password) and goes on as the multi-factor tile does, having the provider submit it at once when
// the login flow asks for the password alone. In the change-password state an identification of
// the same user supplies the old password.
//
// Threads: LogonUI's thread (selection, links, serialization, result), the listening task (one
// nc::AsyncTask of the tile that opens and starts the session), the framework's completion thread
// and the session's face timer (events and stop completions), and the multi-factor load. The
// session pointer is read and replaced under sessionMutex and the listening task under
// listeningTaskMutex; neither lock, nor the layout lock, is held while the session is called,
// since the framework may deliver a completion before such a call returns. Only the start lock,
// which nothing on the framework's threads takes, spans a start. Field changes made off
// LogonUI's thread go through the layout lock. Nothing waits on the framework's thread for what
// only that thread delivers: a restart asked there goes to the listening task.
//
// Lifetime: the callbacks and completion actions hold a plain pointer to the tile. Teardown marks
// the tile as going (no listening starts any more and events are dropped), joins the listening
// task, closes the stop gate, clears the session's callback (waiting for a callback that runs on
// the framework's thread or the face timer's, such as an identification that holds a reference of
// its own to the session while it stops listening), releases the session on the destroying thread
// (its destructor waits until the framework closed it), and then waits for the load.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "devices/biometrics/device_type.h"
#include "devices/biometrics/winbio_event.h"
#include "mfa/mfa_credential.h"

namespace biometrics::winbio {
class Session;
}

namespace kestrov {

class BiometricCredential : public MFACredential {
public:
    // Made through Credential::create; `mode` is the kind of the sensor the tile listens to (a
    // value outside the enumeration gives the generic texts and no working session).
    BiometricCredential(CREDENTIAL_PROVIDER_USAGE_SCENARIO cpus, DWORD flags,
                        CredentialOwner* owner, std::shared_ptr<User> user,
                        biometrics::winbio::DeviceType mode);
    ~BiometricCredential() override;

    // ---- Overrides, in slot order ---------------------------------------------------------------
    // Starts listening when the user has a stored password, else asks for the password tile.
    HRESULT SetSelectedInternal(BOOL* pbAutoLogon) override;
    // Stops listening and takes the password taken from storage off the user.
    HRESULT SetDeselectedInternal() override;
    // LogonUI lets go of the tile's events: it stops listening too, and listens again when
    // LogonUI advises it while its record still names it selected.
    HRESULT UnAdvise() override;
    HRESULT Advise(ICredentialProviderCredentialEvents* pcpce) override;
    // Field 39 stops or restarts recognition; the others are the multi-factor tile's.
    HRESULT CommandLinkClickedInternal(DWORD dwFieldID) override;
    UINT _getTileImageId() override;
    int _getTitleMessageId() override;
    nc::LastUsedAuthenticationMethod getAuthMethod() override;
    // Any answer that hands out no credential listens again for the old password.
    HRESULT _serializeChangePassword(
        CREDENTIAL_PROVIDER_GET_SERIALIZATION_RESPONSE* pcpgsr,
        CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION* pcpcs, LPWSTR* ppszOptionalStatusText,
        CREDENTIAL_PROVIDER_STATUS_ICON* pcpsiOptionalStatusIcon) override;
    // A stored password Windows refused after the second factor: message 138.
    HRESULT _reportResultFailed(NTSTATUS ntsStatus, NTSTATUS ntsSubstatus,
                                LPWSTR* ppszOptionalStatusText,
                                CREDENTIAL_PROVIDER_STATUS_ICON* pcpsiOptionalStatusIcon) override;
    // Marks a logon that carries the password this tile took from storage.
    std::uint32_t _secretsOfLogon() override;
    // A screen that went by the password a finger took from storage, which a refusal has just
    // dropped: the tile listens again (the finger then finds no kept password: message 140).
    void _offerDroppedFirstFactor() override;
    // A change screen whose old password a finger supplied, which a refusal has just dropped:
    // the tile listens for it again.
    void _offerDroppedOldPassword() override;
    // Marks a change request whose old password this tile took from storage.
    std::uint32_t _secretsOfChangeRequest() override;
    // The loading screen, then the greeting when the user holds a password.
    HRESULT _showLoadingScreen() override;
    // Field 12 hidden: the password comes from storage.
    HRESULT _configureFirstFactor() override;
    DWORD _getFirstFactorFieldId() override;
    // The user holds a password.
    bool _isFirstFactorCompleted() override;
    // In its user's change-password state: the change screen without field 12, and listening
    // for the old password (_enterChangePasswordState); in another's, nothing of its own.
    std::optional<HRESULT> _showInChangeState(const ChangeStateLook& look) override;
    // The change screen without field 12, and listening for the old password.
    HRESULT _enterChangePasswordState() override;
    // A selection in the state leaves LogonUI's auto-logon value as it is.
    bool _keepsAutoLogonValueInChangeState() const override { return true; }
    void _onUIConfigured() override;
    // Has the provider submit the tile when the login flow asks for the password alone.
    void _onMFALoadedInBackground() override;
    void _handleRetryBtnAction() override;

    // ---- Added ----------------------------------------------------------------------------------
    // An identification of `sid` (one at a time in the process): the account checked against
    // the tile, its kept password taken from storage, and then, by the state when it is drawn,
    // the change screen in the account's change-password state (the finger supplies the old
    // password) or the logon's load. A finger whose state ended meanwhile takes the logon road.
    // `selection`: LogonUI's selection of the tile the finger came under (the callback's look at
    // the record); what the identification starts runs only while that selection stands.
    virtual void _userIdentified(const std::string& sid, std::optional<std::uint64_t> selection);
    // Whether `sid` may sign in on this tile; shows why not.
    virtual bool _checkIdentifiedSIDAndValidateUser(const std::string& sid);
    // The fingerprint template and the prompt, drawn before the reader starts; the device error
    // screen when the template cannot be applied.
    virtual HRESULT _setListeningScreen();

    // ---- Listening ------------------------------------------------------------------------------
    // The listening screen (in the tile's account's change-password state laid out as a screen
    // of the state, by the state when it is drawn), then, once no tile lock is held, the
    // listening task for the attempt the screen was drawn for.
    void _startBiometricOnBackground();
    // The fingerprint template and the waiting message, under layoutMutex.
    void _drawListening();
    // Opens the session when needed, stops a previous listening (waiting at most 10 seconds of
    // the steady clock) and starts anew, for the attempt that last asked to listen
    // (_launchListeningTask): true when listening started. Nothing when that attempt is no
    // longer the tile's or the tile is not selected (asked under layoutMutex when the start
    // begins, and again once the reader started, which then stops it). Shows the device error
    // otherwise.
    bool _startBiometricListening();
    // A seam for tests, empty here: the listening task's start, before it asks whether its
    // attempt is still the tile's and selected.
    virtual void _beforeListeningStarts();
    void _stopBiometricListening();
    void _stopBiometricAndShowButton();
    void _setWinBioSessionCallback();
    // The session's one callback: it drops events for a tile LogonUI does not show selected. An
    // identified user goes to _userIdentified; what the other events draw is decided by the state
    // when it is drawn (_drawByChangeState), not when listening began.
    void _identifyOperationCallback(biometrics::winbio::WinBioEvent event, const std::string& sid);
    HRESULT _handleBiometricButton();

    // ---- Message line and buttons ---------------------------------------------------------------
    HRESULT _hideBiometricBtn();
    HRESULT _toggleBiometricButton();
    HRESULT _setBiometricFeedback(biometrics::winbio::WinBioEvent event);
    HRESULT _setBiometricMessage(int messageId);
    HRESULT _setBiometricMessage(const std::u16string& text);
    HRESULT _setDefaultBiometricMessage();
    HRESULT _setHelloUserMsg();
    HRESULT _showBiometricDeviceError();

    // A password a finger took from storage that is no longer right (its account's change state
    // moved on, or storage no longer holds it) is never sent: dropped, and the tile
    // listens for it again.
    bool _keptReadStillRight() override;
    // The password taken from storage goes.
    void _wipeKeptRead() override;

    // ---- Readers for tests ----------------------------------------------------------------------
    biometrics::winbio::DeviceType mode() const noexcept { return mode_; }
    // Whether the tile's session is listening (false without one).
    bool isListening();
    // The listening task's status (nc::AsyncTask::status).
    std::int32_t listeningTaskStatus();
    // Whether an identification is being processed somewhere in the process.
    static bool identificationInProgress() noexcept;

protected:
    // The teardown every biometric destructor runs first; later calls do nothing.
    void _endBiometrics() noexcept;
    // The session (null before the first listening), copied under sessionMutex.
    std::shared_ptr<biometrics::winbio::Session> _session();
    // Takes a password this tile took from storage off the user again.
    void _forgetPasswordFromStorage();
    // Puts a password from storage on the user as this tile's own, with what it was read under.
    void _putPasswordFromStorage(const std::shared_ptr<User>& tileUser, StorageRead read);
    // True once teardown began: no listening starts and events are dropped.
    bool _going() const noexcept { return going.load(); }
    // The greeting of `name` ("Hello, ...") with its glyph.
    static std::u16string _helloText(const std::string& name);

    // Held by an identification from its check of the SID until its load has started, and by
    // whatever drops the tile's user on LogonUI's thread: a load never starts for a user that
    // was dropped meanwhile. Recursive: the check itself may drop the user.
    nc::BeforeTileLocks<std::recursive_mutex> identificationMutex;

private:
    // The identification of `sid` that `look` saw on a logon's screen: the account checked
    // against the tile, its kept password taken from storage, and, where the account's state
    // is still as the finger found it when the screen is drawn, the logon's load.
    void _identifiedForLogon(const std::string& sid, const IdentificationLook& look);
    // The same on the change screen of `look`'s account: another account's finger says it did
    // not match and the reader stops; the account's own supplies the old password.
    void _identifiedOnChangeScreen(const std::string& sid, const IdentificationLook& look);
    // The password kept for `sid`, read under `look`'s epoch; none where storage
    // keeps none. Other failures raise.
    std::optional<StorageRead> _readKeptPassword(const std::string& sid,
                                                      const IdentificationLook& look);
    // Whether `read` holds a password to use; where not, says why (message 140 for none kept,
    // 153 for an empty one) and answers false.
    bool _keptPasswordUsable(const std::optional<StorageRead>& read, const std::string& sid);
    // A finger of an account the screen is not for: says it did not match (in the unlock
    // scenario, that only the signed-in user can unlock) and the reader stops.
    void _refuseFingerOfAnotherAccount(const std::shared_ptr<User>& tileUser);
    // A finger whose state moved on before its screen was drawn: what it took goes, and the
    // tile listens again.
    void _listenAgainForStaleFinger();

    // Records `asked` as the attempt that last asked to listen, under LogonUI's selection
    // `selection` (Credential::selectionSequence when the start was asked; none: it listens for
    // nothing), and starts the listening task unless one serves the starts, which then listens
    // for it (any thread; nothing waits for a running task). Never under the layout lock.
    void _launchListeningTask(std::shared_ptr<MFAAttempt> asked,
                              std::optional<std::uint64_t> selection);
    // Records `asked` as the attempt that last asked to listen, for a start made on the caller's
    // thread (the action link).
    void _askToListen(std::shared_ptr<MFAAttempt> asked);
    // Both records' one step, under listeningTaskMutex: `asked` under `selection` is the newest
    // start asked.
    void _recordAskLocked(std::shared_ptr<MFAAttempt> asked,
                          std::optional<std::uint64_t> selection);
    // The listening task's body: a start for the newest attempt that asked, and again as long as
    // another start was asked while it ran.
    void _serveListeningStarts();
    // Whether the attempt that last asked to listen is still the tile's, the tile still selected
    // by the selection it asked under, and advised.
    bool _listeningStillAsked();
    // Stops the session; `action` runs once the framework closed it (at once when nothing was
    // open). While a close this tile asked for is on its way, a new stop asks for nothing more
    // and its action waits for that close: the session runs one stop action, and a second close
    // request would be refused and would run its action before the close came.
    void _stopSession(std::function<void()> action);
    // Lets no stop action touch the tile any more (waiting for one that runs); a close still on
    // its way is the session's destructor's to wait for.
    void _closeStopGate() noexcept;

    // The closes the tile asked for and the actions waiting for them. Shared with the completion
    // the session runs, which may outlive neither the session nor the gate but may run on the
    // framework's thread while the tile goes; the actions run under `mutex`, so teardown waits
    // for one that runs.
    struct StopGate {
        std::mutex mutex;
        bool closing = false;  // a close requested by this tile has not completed yet
        bool open = true;      // false once the tile goes
        std::vector<std::function<void()>> actions;
    };

    std::shared_ptr<biometrics::winbio::Session> session;  // guarded by sessionMutex
    const biometrics::winbio::DeviceType mode_;
    nc::AsyncTask listeningTask;  // guarded by listeningTaskMutex
    // The attempt that last asked to listen, under which selection, how many starts were asked,
    // and whether the listening task serves them (runs and has not ended its work); guarded by
    // listeningTaskMutex.
    std::shared_ptr<MFAAttempt> listeningAsked;
    // LogonUI's selection it was asked under (Credential::selectionSequence); none: the tile was
    // not selected, and the start listens for nothing.
    std::optional<std::uint64_t> listeningSelection;
    std::uint64_t listeningAskedCount = 0;
    bool listeningTaskServes = false;
    std::mutex sessionMutex;
    std::mutex listeningTaskMutex;
    // Serializes the starts (the listening task's and the action link's on LogonUI's thread):
    // the session is not made to start from two threads at once. Held across the calls into the
    // session of a start; no callback or completion of the framework takes it.
    nc::BeforeTileLocks<std::mutex> startMutex;
    std::atomic<bool> going{false};
    const std::shared_ptr<StopGate> stopGate = std::make_shared<StopGate>();
    // The tile listened, or was about to, when LogonUI let go of its events.
    std::atomic<bool> listenOnAdvise{false};
    // LogonUI let go of the tile's events and has not advised it again: no listening starts.
    std::atomic<bool> unadvised{false};
    // True while the user holds the password this tile took from storage.
    std::atomic<bool> passwordFromStorage{false};
    // What that password was read under (the last one put on the user).
    KeptStorageRead passwordRead;
};

}  // namespace kestrov
