// kestrov::MFACredential: the abstract tile of every sign-in that takes a first factor and then a
// second one. On its first selection it shows a loading screen and asks the login-flow resolver,
// on a thread of its own, what the logon of its user requires; the answer, kept on the shared user
// object, lays the tile out (reject, second factor, password only, redirect). The concrete tiles
// fill in the first factor through the pure operations.
//
// Threads: LogonUI's threads run the COM methods, the selection and the deselection; each load
// runs on a thread of its own; the provider's refresh thread asks hasPendingBackgroundTask. The
// load-task holder is used under loadTaskMutex, the capability table (with its selection), the
// suggest-first-login state and the laid-out status under stateMutex. hasPendingBackgroundTask
// never waits for a load.
//
// Who owns an attempt's state: its record (mfa_attempt.h), which holds the validator, the error
// Connect kept, the method used and the validated flag. A reset and a change of the tile's user
// put a fresh record in place under layoutMutex and cancel the old one's validator, without
// waiting for anything. Connect and GetSerialization each take the current record (and its user)
// when they start and work on it alone; the end of a GetSerialization (its re-layout, its logon,
// its refusal and restart) runs under layoutMutex only while its record is still the tile's, so a
// call overtaken by a reset or another user hands out nothing and draws nothing.
//
// What a GetSerialization handed Windows is the tile's last hand-out (mfa_hand_out.h), kept until
// a ReportResult takes it, whichever attempt is current by then: that ReportResult works on the
// hand-out's record and user. What Windows said of that account and the credentials the block
// carried holds whatever the tile did since (a refusal drops them, a success is booked for the
// account); what it would change on the screen happens only while that attempt is still the
// tile's.
//
// Who owns the tile's screen: its current attempt. A load takes, on the thread that starts it,
// everything it works on (the tile's user, its options) and the number of the tile's attempt,
// and never reads the tile's user again. The attempt number is guarded by layoutMutex and moves
// on with every reset, every change of the tile's user (Cancel, Retry, a typed or identified
// name) and every new load, each under that lock. Every drawing of a load (its layout, its
// post-load actions, its error screen) runs under layoutMutex after checking that its attempt is
// still the tile's: a load overtaken by any of these draws nothing, and a load without a user
// resolves nothing. So no drawing of a load can interleave with a reset, and none lands on a later
// attempt's screen. The field objects themselves never go before the tile (credential.h).
//
// Lifetime: the load holds a plain pointer to its tile. A new load takes over the task of the one
// before and waits for it on its own thread first, so at most one background load of a tile
// resolves at a time (the resolution GetSerialization runs for a typed name on LogonUI's thread
// may run beside a stale one, as the loads of several tiles may), and the newest task's join waits
// for all of them. Every concrete tile calls _child_finalization first thing in its destructor,
// which does that join. No thread waits for a load while it holds layoutMutex.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/credentialprovider.h"
#include "runtime/async_task.h"
#include "mfa/mfa_attempt.h"
#include "mfa/mfa_hand_out.h"
#include "mfa/storage_read.h"
#include "storage/preferences.h"
#include "tiles/capability_table.h"
#include "tiles/credential.h"
#include "tiles/credential_owner.h"
#include "user_records/capability/capability.h"

namespace nc {
class Validator;
namespace LoginFlow {
struct LoginFlowStatus;
}
}  // namespace nc

namespace kestrov {

class MFACredential : public Credential {
public:
    // The suggest-first-login feature of one tile (states 0 to 4; the drawing and transitions
    // live with the notices).
    struct SuggestFirstLoginState {
        std::int32_t state = 0;
        bool pending = false;       // "Try now" was pressed and its layout not drawn yet
        bool dontAskAgain = false;  // the "Don't ask again." check box is ticked
    };

    // ---- Overrides of the base, in its slot order ---------------------------------------------
    HRESULT SetSelectedInternal(BOOL* pbAutoLogon) override;
    HRESULT SetDeselectedInternal() override;
    HRESULT GetComboBoxValueCountInternal(DWORD dwFieldID, DWORD* pcItems,
                                          DWORD* pdwSelectedItem) override;
    HRESULT GetComboBoxValueAtInternal(DWORD dwFieldID, DWORD dwItem, LPWSTR* ppszItem) override;
    HRESULT GetSubmitButtonValueInternal(DWORD dwFieldID, DWORD* pdwAdjacentTo) override;
    HRESULT SetCheckboxValueInternal(DWORD dwFieldID, BOOL bChecked, LPCWSTR label) override;
    HRESULT SetComboBoxSelectedValueInternal(DWORD dwFieldID, DWORD dwSelectedItem) override;
    // The logon attempt: Connect starts it, GetSerialization validates the second factor and packs
    // the logon; the result and the command links follow. The link dispatch answers S_OK for every
    // handled id, E_INVALIDARG for any other.
    HRESULT CommandLinkClickedInternal(DWORD dwFieldID) override;
    HRESULT GetSerializationInternal(CREDENTIAL_PROVIDER_GET_SERIALIZATION_RESPONSE* pcpgsr,
                                     CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION* pcpcs,
                                     LPWSTR* ppszOptionalStatusText,
                                     CREDENTIAL_PROVIDER_STATUS_ICON* pcpsiOptionalStatusIcon) override;
    HRESULT ReportResultInternal(NTSTATUS ntsStatus, NTSTATUS ntsSubstatus,
                                 LPWSTR* ppszOptionalStatusText,
                                 CREDENTIAL_PROVIDER_STATUS_ICON* pcpsiOptionalStatusIcon) override;
    HRESULT ConnectInternal(IQueryContinueWithStatus* pqcws) override;
    // Empties both selection lists and the capability table, starts a fresh attempt record (no
    // validator, not validated, nothing handed out; the old one's validator cancelled), and
    // starts the suggest-first-login state afresh when the feature applies.
    HRESULT initialize() override;
    // LogonUI's calls of an attempt: each runs on the attempt record current when it starts
    // (AttemptCall), and reads the tile's user from it.
    HRESULT Connect(IQueryContinueWithStatus* pqcws) override;
    HRESULT GetSerialization(CREDENTIAL_PROVIDER_GET_SERIALIZATION_RESPONSE* pcpgsr,
                             CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION* pcpcs,
                             LPWSTR* ppszOptionalStatusText,
                             CREDENTIAL_PROVIDER_STATUS_ICON* pcpsiOptionalStatusIcon) override;
    HRESULT ReportResult(NTSTATUS ntsStatus, NTSTATUS ntsSubstatus, LPWSTR* ppszOptionalStatusText,
                         CREDENTIAL_PROVIDER_STATUS_ICON* pcpsiOptionalStatusIcon) override;
    // What the provider's record stopping naming the tile ends (LogonUI selected another tile,
    // or an enumeration dropped this one, and sent it no SetDeselected): where the record does
    // not name it again by now, its deselection runs as LogonUI's would.
    void selectionEnded() override;
    // The tile's current attempt, where its screen was laid out for `account`'s change-password
    // state (MFAAttempt::laidOutForChange: the account's own change screen, or what another
    // tile shows while the account changes its password), is laid out anew: as a new selection
    // would where the tile is selected, else only reset.
    void changePasswordStateEnded(const std::shared_ptr<User>& account) override;
    // Inside one of those calls on this thread, the user of the call's attempt; elsewhere the
    // tile's user.
    std::shared_ptr<User> getUser() override;
    // True while the load task runs; never waits.
    bool hasPendingBackgroundTask() override;
    ~MFACredential() override;
    // 100, the multi-factor tile image.
    UINT _getTileImageId() override;

    // ---- Operations added, in slot order ------------------------------------------------------
    virtual nc::LastUsedAuthenticationMethod getAuthMethod() = 0;
    virtual HRESULT _resetCredential();
    virtual HRESULT _serializeCredentials(CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION* pcpcs,
                                          bool fail);
    virtual HRESULT _serializeChangePassword(
        CREDENTIAL_PROVIDER_GET_SERIALIZATION_RESPONSE* pcpgsr,
        CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION* pcpcs, LPWSTR* ppszOptionalStatusText,
        CREDENTIAL_PROVIDER_STATUS_ICON* pcpsiOptionalStatusIcon);
    virtual HRESULT _mfaSerialization(CREDENTIAL_PROVIDER_GET_SERIALIZATION_RESPONSE* pcpgsr,
                                      CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION* pcpcs,
                                      LPWSTR* ppszOptionalStatusText,
                                      CREDENTIAL_PROVIDER_STATUS_ICON* pcpsiOptionalStatusIcon);
    virtual HRESULT _abortLogin(int errorCode,
                                CREDENTIAL_PROVIDER_GET_SERIALIZATION_RESPONSE* pcpgsr,
                                CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION* pcpcs,
                                LPWSTR* ppszOptionalStatusText,
                                CREDENTIAL_PROVIDER_STATUS_ICON* pcpsiOptionalStatusIcon);
    virtual HRESULT _timeoutLoginAttempt(CREDENTIAL_PROVIDER_GET_SERIALIZATION_RESPONSE* pcpgsr,
                                         CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION* pcpcs,
                                         LPWSTR* ppszOptionalStatusText,
                                         CREDENTIAL_PROVIDER_STATUS_ICON* pcpsiOptionalStatusIcon);
    virtual HRESULT _failLogin(CREDENTIAL_PROVIDER_GET_SERIALIZATION_RESPONSE* pcpgsr,
                               CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION* pcpcs,
                               LPWSTR* ppszOptionalStatusText,
                               CREDENTIAL_PROVIDER_STATUS_ICON* pcpsiOptionalStatusIcon);
    virtual HRESULT _reportResultFailed(NTSTATUS ntsStatus, NTSTATUS ntsSubstatus,
                                        LPWSTR* ppszOptionalStatusText,
                                        CREDENTIAL_PROVIDER_STATUS_ICON* pcpsiOptionalStatusIcon);
    virtual HRESULT _reportResultSucceed(NTSTATUS ntsStatus, NTSTATUS ntsSubstatus,
                                         LPWSTR* ppszOptionalStatusText,
                                         CREDENTIAL_PROVIDER_STATUS_ICON* pcpsiOptionalStatusIcon);
    // The end of an attempt that Windows refused, on the attempt's own screen: the user's
    // password dropped, the tile reset, the staged preferences dropped.
    virtual void _onAuthenticationFailed();
    // The bookkeeping of the logon `accepted` that Windows accepted, for its account.
    virtual void _onAuthenticationSucceed(const HandOut& accepted);
    // Drops the kept credentials that the logon `refused` used (Windows refused it with
    // `ntsStatus`), so that none is sent again, whichever attempt is the tile's now.
    virtual void _dropRefusedCredentials(const HandOut& refused, NTSTATUS ntsStatus);
    // Deletes the password kept protected for biometric logon and the password tile's reuse,
    // which `refused` carried, when Windows refused it as a wrong password and it is still the
    // one stored.
    void _dropStoredPassword(const HandOut& refused, NTSTATUS ntsStatus);
    // After a refusal dropped kept credentials of a logon that an older attempt handed out: the
    // tile's current screen, where it relies on them (laid out without the field they stood
    // for, or a finger that supplied them), asks for them again where they are asked for. Under
    // layoutMutex, on the current attempt. Every tile kind says what it does, even where that is
    // nothing (a tile that keeps no such credential).
    virtual void _offerDroppedFirstFactor() = 0;
    // _offerDroppedFirstFactor on the tile's current attempt, where it is `refused`'s account's.
    void _offerDroppedFirstFactorOf(const HandOut& refused);
    // After a refusal dropped the old password a change request took from the user: the
    // current change screen, where it went by that password, asks for it again (field 12, or a
    // finger). Under layoutMutex, on the current attempt, called only while the state is the
    // attempt's account's. Every tile kind says what it does, even where that is nothing (a tile
    // that never draws a change screen).
    virtual void _offerDroppedOldPassword() = 0;
    // What a tile that takes the old password in field 12 does there: a change screen laid out
    // without field 12 (a kept old password stood for it) shows it, empty and focused.
    void _offerOldPasswordField();
    // Runs `work` under layoutMutex on the tile's current attempt (its record and user), where
    // that attempt is `account`'s; what `work` throws is logged after `failure`. Inside a call
    // of LogonUI's or not: outside one it runs in a call frame of its own.
    void _onCurrentAttemptOf(const std::shared_ptr<User>& account, const char* failure,
                             const std::function<void()>& work);
    // The same on the tile's current attempt, whichever account's it is (or none's).
    void _onCurrentAttempt(const char* failure, const std::function<void()>& work);
    // Where a result's refusal has arrived and its screen effects are not decided yet: nothing
    // here. A subclass may act between the two (tests hold a result there).
    virtual void _beforeResultDrawn();
    // Whether the screen has the second factor laid out (Submit shows) with `field` hidden, as a
    // layout that let kept credentials stand for the field draws it; a loading or error screen
    // gets its fields from its own layout. Outside the change-password state only.
    bool _laidOutWithout(DWORD field);
    // Whether field `hidden` is hidden and field `shownField` shows on the screen, in any state.
    bool _shownWithout(DWORD hidden, DWORD shownField);
    // Lays the first factor out afresh, in one UI batch.
    void _redrawFirstFactor();
    // The kept credentials (HandOut::Secret) that the logon just packed for the call's attempt
    // used.
    virtual std::uint32_t _secretsOfLogon();
    // The kept credentials that the change request just packed for the call's attempt used (its
    // old password held on the user).
    virtual std::uint32_t _secretsOfChangeRequest();
    // Takes the password `handOut` carried off its user, where the user still holds it for this
    // tile; a password put there since stays.
    void _dropHandedOutPassword(const HandOut& handOut);
    // The hourglass and "Retrieving your authentication info..." as the tile's only message.
    virtual HRESULT _showLoadingScreen();
    // What a layout needs to know that may wait to be asked: the identity server's online
    // answer (IsOnline may send the probe, or wait for the thread that sends it). Asked before
    // layoutMutex is taken and handed down, so nothing under the tile's locks asks it.
    struct LayoutInputs {
        bool online = false;
    };
    // Asks them; never under a tile lock.
    static LayoutInputs _askLayoutInputs();
    // Lays the tile out for its user's cached status; throws without one.
    virtual void _configureUI(const LayoutInputs& inputs);
    // The layout of _configureUI for `status`, under layoutMutex.
    void _layOutFor(const nc::LoginFlow::LoginFlowStatus& status, const LayoutInputs& inputs);
    // Records the decision of a layout; none forgets it.
    void _setLaidOutStatus(const std::optional<nc::LoginFlow::LoginFlowStatus>& status);
    // The concrete tile's first-factor fields of a layout.
    virtual HRESULT _configureFirstFactor() = 0;
    virtual HRESULT _configureRejectLogin();
    virtual HRESULT _configureRedirectForm();
    // The field that takes the focus while the first factor is incomplete.
    virtual DWORD _getFirstFactorFieldId() = 0;
    virtual bool _isFirstFactorCompleted() = 0;
    // The tile's own part of entering the change-password state: resets the tile and lays out
    // its change screen (_layOutChangeStateScreen). It never puts the provider in the state: a
    // logon Windows answered with "must change" does (_startChangePasswordState); a selection
    // (_select) or a typed name (_joinChangePasswordState) only joins a state that holds. Under
    // layoutMutex.
    virtual HRESULT _enterChangePasswordState();
    // Every screen of the change-password state, whoever draws it, goes through here: the
    // attempt's record says it was laid out for `account`'s state (the tile's user where none is
    // given), so that the state's end lays it out anew, then `draw` (the change screen by
    // default) runs. Under layoutMutex, in the hold that read the state.
    HRESULT _layOutChangeStateScreen(const std::function<HRESULT()>& draw = {},
                                     std::shared_ptr<User> account = nullptr);
    // Windows asked this account for a new password: the tile enters the state
    // (_enterChangePasswordState) and the provider holds it for the account, in one hold of
    // layoutMutex.
    HRESULT _startChangePasswordState();
    // A typed name's look at the state and its entry as one
    // step under layoutMutex, ordered against the state's end (changePasswordStateEnded, which
    // takes the same lock after the provider let the state go): none while the state is not the
    // tile's account's; else the entry's result. It never puts the provider in the state again.
    std::optional<HRESULT> _joinChangePasswordState();
    // Seams for tests, empty here: between a selection's look at the state and its entry (under
    // layoutMutex), and between the provider letting an accepted change's state go and the
    // tiles' new layouts.
    virtual void _betweenChangeStateLookAndEntry();
    virtual void _afterChangeStateLeft();
    // The provider's change-password state as one entry of the tile reads it: once, under the
    // layoutMutex hold in which the entry draws.
    struct ChangeStateLook {
        // The account whose password changes; none outside the state.
        std::shared_ptr<User> account;
        // That account is the user of the tile's attempt.
        bool tilesAccount = false;
    };
    // What this tile kind shows when a selection finds `look`'s state (an account's, this tile's
    // or another's), under the selection's hold of layoutMutex: a screen of the state drawn
    // through _layOutChangeStateScreen (the tile's change screen through
    // _enterChangePasswordState, or a notice), and its result; none where the state leaves the
    // tile's own selection as it is (its layout draws the change screen where it must). Every
    // tile kind answers; under the layout lock it only draws, and what must follow (a
    // listening) is left for after the lock (_afterTileLocks).
    virtual std::optional<HRESULT> _showInChangeState(const ChangeStateLook& look) = 0;
    // What _drawByChangeState found: the tile's account's state (`inState` ran), no state of the
    // tile's account (`outside` ran), or a screen laid out for a state that has ended since,
    // which the state's end lays out anew (nothing ran).
    enum class ChangeStateRoad { InState, Outside, Ended };
    // A drawing that depends on the state, for an entry that comes from outside LogonUI's calls
    // (a finger, a face): under one hold of layoutMutex, reads the state and runs `inState` as a
    // screen of the state (marked as _layOutChangeStateScreen does) where it is the tile's
    // account's, else `outside`, unless the attempt's screen was laid out for a state that has
    // ended. Both only draw: what follows runs after the call, by its answer.
    ChangeStateRoad _drawByChangeState(const std::function<void()>& inState,
                                       const std::function<void()>& outside);
    // An identified finger's (or face's) one look at the screen and the state, under layoutMutex,
    // before anything the identification does replaces the attempt (the tile for anyone makes
    // the finger's account its user): the road it takes, the account of the change screen it
    // answers (InState: the tile shows that account's change screen and the state is still the
    // account's; on the tile for anyone, whatever its user, any account's state that holds),
    // LogonUI's selection the finger came under (taken by the framework's callback at the
    // event), the attempt it looked at, and the change-state epoch of the identified SID
    // (_changeStateEpochOf), which what the finger reads from storage is judged by.
    struct IdentificationLook {
        ChangeStateRoad road = ChangeStateRoad::Outside;
        std::shared_ptr<User> account;
        std::optional<std::uint64_t> selection;
        std::shared_ptr<MFAAttempt> attempt;
        std::uint64_t epoch = 0;
    };
    IdentificationLook _lookForIdentification(const std::string& sid,
                                              std::optional<std::uint64_t> selection);
    // The drawing of an identification that `look` saw, under one hold of layoutMutex, together
    // with what it starts (`inState` and `outside` start it in the same hold): none where the
    // record no longer holds the selection the finger came under or the attempt it looked at is
    // no longer the tile's (LogonUI deselected the tile, or reset it); Ended where the state of
    // `sid`'s account started or ended since the look; else `inState` as a screen of the
    // account's state (InState) or `outside` (Outside), by the look's road.
    std::optional<ChangeStateRoad> _drawIdentified(const IdentificationLook& look,
                                                   const std::string& sid,
                                                   const std::function<void()>& inState,
                                                   const std::function<void()>& outside);
    // The change-state epoch of the account with SID `sid` (CredentialOwner::changeStateEpochOf;
    // 0 without a provider, which has no state).
    std::uint64_t _changeStateEpochOf(const std::string& sid);
    // Whether what the tile keeps from storage for its attempt (the password a finger read),
    // which the block would carry, is still right: read under the account's change state as it
    // still stands, and still the password storage keeps (a refusal deletes it, a change
    // replaces it). Where it is not, the kind drops it, asks for it again on its current screen
    // and answers false: GetSerialization hands out nothing ("not finished"). Every tile kind
    // answers, even where it keeps nothing read from storage. Called by GetSerialization
    // (_droppedStaleRead) under no tile lock: storage may wait.
    virtual bool _keptReadStillRight() = 0;
    // GetSerialization's judgement of that, at its entry and again after the second factor's
    // check (which may wait) before anything is packed: where the kept read is not right, the
    // answer is "not finished" with no text and no icon, and true. Under no tile lock.
    // What the tile kept from storage (the read and the password it put on the user) goes: the
    // sign-in it served succeeded. Every tile kind says what it does, even where it keeps
    // nothing.
    virtual void _wipeKeptRead() = 0;
    bool _droppedStaleRead(CREDENTIAL_PROVIDER_GET_SERIALIZATION_RESPONSE* pcpgsr,
                           LPWSTR* ppszOptionalStatusText,
                           CREDENTIAL_PROVIDER_STATUS_ICON* pcpsiOptionalStatusIcon);
    // Whether `read` is still right: the account's change state has not moved since, and storage
    // still holds that password (a failure to ask counts as no). Never under a tile lock.
    bool _isStillRight(const StorageRead& read);
    // Keeps the new password of `accepted` (the change request Windows accepted; none: nothing
    // kept) for biometric logon where that applies, resets the tile and takes the provider out of
    // the state (where it is still this account's), which then tells every tile of the provider
    // (changePasswordStateEnded). A screen of the state that a new selection laid out since, on
    // this tile or another, is laid out anew for a logon outside it.
    virtual HRESULT _leaveChangePasswordState(const HandOut* accepted = nullptr);
    // The tile's current attempt, where it was laid out for `account`'s state
    // (MFAAttempt::laidOutForChange) and the state is no longer that account's: reset under
    // layoutMutex and, where the tile is selected, selected anew (_select) once the lock is let
    // go.
    void _layOutAnewAfterChange(const std::shared_ptr<User>& account);
    // A selection, LogonUI's or one the tile makes anew after a change or a refusal: under one
    // hold of layoutMutex it reads the change-password state and, where the state holds, asks
    // the tile kind what it shows (_showInChangeState); where that is nothing, the kind's own
    // selection (SetSelectedInternal) runs after the lock.
    HRESULT _select(BOOL* pbAutoLogon);
    // Whether a selection that shows a screen of the change-password state leaves LogonUI's
    // auto-logon value as it is (the biometric tiles) rather than writing false (here).
    virtual bool _keepsAutoLogonValueInChangeState() const;
    // The tile selected anew (_select) once no tile lock is held, where LogonUI has it selected
    // now and only while that selection stands when the locks are let go; else nothing.
    void _selectAnewAfterLocks();
    // Called at the end of the layouts that ask for a second factor or accept the password alone.
    virtual void _onUIConfigured() = 0;
    // Called after a successful background load while the tile is advised, under layoutMutex.
    virtual void _onMFALoadedInBackground() = 0;
    // Asks LogonUI to submit the tile (an auto-submit refresh event), only for a tile LogonUI
    // has selected: inside a load's drawing under the selection the load began in, elsewhere
    // (a link of LogonUI's) under the current one. Under layoutMutex inside a load's drawing.
    void _askAutoSubmit();
    // Opens the redirect web form in the browser host, waits for it, then resolves anew.
    virtual void _handleRedirectBtnAction();
    virtual void _handleRetryBtnAction();
    virtual HRESULT _showSuggestFirstLoginMessage();

    // ---- Life cycle and background load -------------------------------------------------------
    // What a load works on, taken when it starts: the tile's user then (none: nothing to
    // resolve), its options and the attempt it belongs to.
    struct LoadRequest {
        std::shared_ptr<User> user;
        bool forced = false;
        bool adaptiveDiscardPasswordOnly = false;
        bool skipGracePeriod = false;
        std::uint64_t attempt = 0;
        // LogonUI's selection of the tile when the load began (none: not selected): its
        // auto-submit is asked only while that selection stands.
        std::optional<std::uint64_t> selection;
    };
    // Scope of a load's drawing (mfa_load.cpp).
    class LoadDrawing;
    // Starts a new attempt for a load: under layoutMutex moves the attempt on (a running load is
    // stale from here), takes the tile's user and shows the loading screen in one transaction.
    LoadRequest _beginLoad(bool forced, bool adaptiveDiscardPasswordOnly, bool skipGracePeriod);
    // Whether `request` still belongs to the tile's attempt; asked under layoutMutex.
    bool _isCurrent(const LoadRequest& request) const;
    // Starts a new load (_beginLoad) on a thread of its own behind the loading screen; a load
    // still running goes stale and the new one waits for it before it resolves.
    void _executeLoadMfaOnBackground(bool forced, bool adaptiveDiscardPasswordOnly,
                                     bool skipGracePeriod);
    // The load's body: the resolution, then the post-load actions or the error screen, each only
    // while the load is current. Never throws.
    void _loadMfaOnBackground(const LoadRequest& request);
    // The resolution of the request's user with the provider's refresh events held back, then,
    // while the request is current and the tile advised, the layout. False for a request without
    // a user or gone stale: nothing resolved or drawn after that.
    bool _loadMFAs(const LoadRequest& request);
    // A forced load after dropping the authenticator's cached reachability.
    void _reloadMFA(bool adaptiveDiscardPasswordOnly);
    HRESULT _hideLoadingMessage();
    // Waits for the load task; what it threw is logged and dropped.
    void _child_finalization();
    void _clearStoredError();
    // Whether the user's cached status asks for a second factor.
    bool _have2FA();
    // Whether `status` is the decision the tile was last laid out for: an attempt may only go by
    // what the user was shown, never by a status a refresh or another tile put on the user since.
    bool _isLaidOut(const nc::LoginFlow::LoginFlowStatus& status) const;
    // The program error code that ends an attempt under `status` before any validator is made
    // (access denied for a refused user, more information for a redirected one, the time-out for
    // a status no layout has shown); 0 when the status lets the attempt go on.
    std::int32_t _statusRefusal(const nc::LoginFlow::LoginFlowStatus& status) const;
    // The cached status' seed-caching-pending flag; false (with an ERROR line) without a status.
    bool _isSeedCachingPending();

    // ---- Layout -------------------------------------------------------------------------------
    HRESULT _configureForMFA();
    HRESULT _toggleCommonFields(const LayoutInputs& inputs);
    HRESULT _toggle2FADevicesCombobox(int row);
    HRESULT _toggleKBQ(const std::string& type);
    HRESULT _tooglePasswordExpiryWarning();
    HRESULT _showUIDividerIfNeeded();
    void _setFocus();
    HRESULT _setUserFieldText(const std::u16string& text);

    // ---- Second-factor selection --------------------------------------------------------------
    HRESULT _populate2FACombobox();
    HRESULT _populate2FADevicesCombobox(int row, int item);
    HRESULT _onSecondFactorSelected(int row, int item);
    HRESULT _reconfigureAction();
    HRESULT _reconfigureActionFido2();
    HRESULT _reconfigureActionInvokable();
    HRESULT _reconfigureActionOTP();
    HRESULT _updateCapabilityTime();
    // Whether FIDO2 keys can be used in this Remote Desktop session; the last UI call's result.
    HRESULT _checkFidoFactorsAvailabilityOnRemote();

    // ---- Suggest first login, grace period, installed without server --------------------------
    bool _isSuggestFirstLoginEnabled();
    void _initSuggestFirstLoginCurrentState();
    void _updateSuggestFirstLoginState();
    HRESULT _toggleSuggestFirstLogin();
    void _handleSuggestFirstLoginBtnAction();
    // The result and whether the message is shown.
    std::pair<HRESULT, bool> _toggleInstalledWihoutIDPConnectionMessage(bool online);
    HRESULT _toggleGracePeriod(bool installedWithoutIdpMessageShown, bool online);
    HRESULT _toggleGracePeriodErrorNo2FA(bool online);
    void _handleGracePeriodBtnAction();

    // ---- Result bookkeeping -------------------------------------------------------------------
    // Keeps the password the accepted block carried protected on the machine, for passwordless
    // biometric logon and for the password tile's reuse within the password bypass interval.
    void _enrollPasswordReplyData(const HandOut& accepted);
    // The tile's first-factor method as the user's last used one.
    void _storeLastUsedAuthMethod();

    // ---- Command links ------------------------------------------------------------------------
    // Has the provider submit this tile as with Submit (an auto-submit refresh event).
    void _handleCustomSubmitBtnAction();
    // ---- The logon attempt: Connect and the serialization --------------------------------------
    // Push approval: polls through the validator with a cancellable status text.
    HRESULT _acceptableConnect(IQueryContinueWithStatus* pqcws, const nc::Capability& capability);
    // Security-key sign-in: the validator's steps with a cancellable status text.
    HRESULT _fido2Connect(IQueryContinueWithStatus* pqcws, const nc::Capability& capability);
    // Security questions: hands the validator the ids of the questions shown.
    HRESULT _kbqConnect(IQueryContinueWithStatus* pqcws);
    // The credential dialog never calls Connect: the tile runs it itself, its status texts going
    // to the dialog's status field.
    HRESULT _callConnectExplicitly();
    HRESULT _getSerializationCredUI(CREDENTIAL_PROVIDER_GET_SERIALIZATION_RESPONSE* pcpgsr,
                                    CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION* pcpcs,
                                    LPWSTR* ppszOptionalStatusText,
                                    CREDENTIAL_PROVIDER_STATUS_ICON* pcpsiOptionalStatusIcon);
    // Connect while the provider holds the change-password state.
    HRESULT _connectInternalChangePassword(IQueryContinueWithStatus* pqcws);
    // Copies what the user typed (password, passcode, answers, directory password) into the
    // validator.
    void _setValidatorInputs();
    // Whether the identity server hears of an attempt that ended with `code`: not when the server
    // could not be reached, nor when no offline method was there.
    static bool _shouldNotifyIdp(std::int32_t code) noexcept;
    // A ReportResult that answers nothing this tile handed out for it: logged, and changes
    // nothing.
    HRESULT _ignoreUnexpectedResult(NTSTATUS ntsStatus);
    // Whether a result of Windows answers `handedOut`, the tile's last hand-out (null: none),
    // by the hand-out's own kind, never by the provider's state when the result comes: a change
    // request has its result whatever it is; a logon that must change its password and a success
    // only the logon the status allowed; a failure that logon or the failing logon of a refused
    // second factor. Nothing handed out has no result.
    static bool _resultAnswers(const HandOut* handedOut, NTSTATUS ntsStatus,
                               NTSTATUS ntsSubstatus) noexcept;
    // Keeps what the call's GetSerialization has just handed Windows as the tile's last
    // hand-out: `kind`, the call's attempt and user, the kept credentials a logon used, and
    // `password` (the password a logon carried, or a change's new password kept for biometric
    // logon).
    // `oldPassword` is the old password a change request carried.
    void _recordHandOut(HandOut::Kind kind, nc::SecureWString password = {},
                        nc::SecureWString oldPassword = {});
    // Takes the tile's last hand-out; none the second time.
    std::shared_ptr<HandOut> _takeHandOut();
    // Inside the ReportResult that answers it, the hand-out it answers; elsewhere none.
    std::shared_ptr<const HandOut> _answeredHandOut() const;
    // Runs `work`, which waits for something outside the tile (the identity server above all),
    // once the call no longer holds a tile lock: inside one of LogonUI's attempt calls at the
    // call's end, elsewhere at once. What it throws is logged and dropped.
    void _afterTileLocks(std::function<void()> work);

    // ---- Change-password state ----------------------------------------------------------------
    // Whether a new password is kept for the biometric enrolment when the state is left.
    bool _shouldKeepTypedPassword();
    // Whether the tile's last hand-out, not yet answered, is a change request.
    bool _handedOutChangeRequest() const;

    // ---- The attempt record and the calls that work on it -----------------------------------
    // The record the caller works on: inside a Connect, GetSerialization or ReportResult of this
    // tile on this thread, the one that call took when it started (or moved to by a reset or a
    // change of user it made itself); elsewhere the tile's current one.
    std::shared_ptr<MFAAttempt> _attempt() const;
    // Whether the record the caller works on is still the tile's current one: false only inside
    // a call that a reset or a change of user on another thread has overtaken. Ask under
    // layoutMutex and act in the same hold.
    bool _callIsCurrent() const;
    // The tile's attempt number now (read under layoutMutex).
    std::uint64_t _attemptNumber() const;
    // The validator a packing uses: inside a GetSerialization whose second factor passed, the one
    // that checked it; elsewhere the record's.
    std::shared_ptr<nc::Validator> _packingValidator() const;
    // Marks the record the caller works on as connected for the tile's current attempt number
    // (MFAAttempt::markConnected): what every Connect does first.
    void _markConnected();
    // Runs `end`, the part of GetSerialization that changes the tile or hands Windows something
    // (a re-layout, a logon, a change request, a refusal with its restart), under layoutMutex and
    // only while the call's attempt is still the tile's; an overtaken call ends with nothing
    // handed out and nothing drawn (_endOvertakenCall).
    // What the end leaves for after the lock (the identity server's notification of an abort)
    // runs once the lock is let go (_afterTileLocks): outside a call of LogonUI's, `end` runs in
    // a call frame of its own, which runs that work as it closes.
    // `packed`, where the call may already have packed a credential, is emptied when the call
    // was overtaken.
    template <typename End>
    HRESULT _endCall(CREDENTIAL_PROVIDER_GET_SERIALIZATION_RESPONSE* pcpgsr, End&& end,
                     CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION* packed = nullptr)
    {
        const AttemptCall call(*this);
        const std::lock_guard layout(layoutMutex);
        if (!_callIsCurrent()) return _endOvertakenCall(pcpgsr, packed);
        return end();
    }
    // An overtaken GetSerialization's answer: no credential (what `packed` holds is wiped and
    // freed), the tile left to its new attempt.
    HRESULT _endOvertakenCall(CREDENTIAL_PROVIDER_GET_SERIALIZATION_RESPONSE* pcpgsr,
                              CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION* packed = nullptr);

    // ---- Selection ------------------------------------------------------------------------------
    // Whether LogonUI has the tile selected: the provider's record names it.
    bool _isSelected() const { return selectionSequence().has_value(); }
    // Whether `asked` is still the tile's attempt and the tile still selected by the selection
    // numbered `selection`: what a step started for that attempt under that selection (a
    // listening start) asks before it acts. Asked under layoutMutex, which guards the attempt.
    bool _isSelectedAttempt(const std::shared_ptr<MFAAttempt>& asked,
                            std::uint64_t selection) const;

    // ---- Readers for the layout and for tests -------------------------------------------------
    CredentialOwner* owner() const noexcept { return owner_; }
    std::optional<SuggestFirstLoginState> getSuggestFirstLoginState() const;
    bool isValidated() const { return _attempt()->isValidated(); }

    // ---- Helpers of the layout, the selection and the notices ---------------------------------
    // A copy of the capability table with its selection, taken under stateMutex.
    CapabilityTable _capabilityTableSnapshot() const;
    // Empties the capability table and resets its selection, under stateMutex.
    void _clearCapabilityTable();
    // The selected (row, item), taken under stateMutex.
    std::pair<int, int> _selection() const;
    // The type of `row`; false for a row the table does not have.
    bool _rowTypeName(int row, std::string& type) const;

protected:
    // The provider's record of the selected tile is written by the base's SetSelected; the
    // selection itself is _select's.
    CredentialOwner* _selectionOwner() const override { return owner_; }
    HRESULT _selectedByLogonUI(BOOL* pbAutoLogon) override { return _select(pbAutoLogon); }

    // Replaces the tile's user (null: none) and, under layoutMutex, moves the attempt on: a load
    // started for the user before never draws on the tile again, and the new user's attempt
    // starts with a fresh record. Inside a call that a reset or another user overtook it changes
    // nothing and answers false. Hides the base's setter.
    bool setUser(std::shared_ptr<User> replacement);

    // `owner` is the provider that makes the tile (it may be null in a credential dialog without
    // one); `user` may be empty ("OtherUser").
    MFACredential(CREDENTIAL_PROVIDER_USAGE_SCENARIO cpus, DWORD flags, CredentialOwner* owner,
                  std::shared_ptr<User> user);

    // Members, in the order the tile's record keeps them; the first two guarded by stateMutex.
    std::optional<SuggestFirstLoginState> suggestFirstLoginState;
    std::shared_ptr<CapabilityTable> capabilityTable;
    // The current attempt's record (validator, Connect's error, the method used, the validated
    // flag, what was handed out), guarded by layoutMutex. Every reset and every change of the
    // tile's user puts a fresh one here and cancels the old one's validator; a call of LogonUI's
    // works on the one it took when it started (_attempt), never on this member.
    std::shared_ptr<MFAAttempt> currentAttempt;
    // The newest load's task; a running one holds the task of the load before it.
    nc::AsyncTask loadTask;
    // The tile's attempt and the attempt of the newest load started, both guarded by layoutMutex.
    std::uint64_t attempt = 0;
    std::uint64_t newestLoadAttempt = 0;
    // While a load draws (its layout and its post-load actions, under layoutMutex): the
    // selection it began in, which its auto-submit asks for. Guarded by layoutMutex.
    std::optional<std::optional<std::uint64_t>> drawingLoadSelection_;
    // The decision of the last layout (guarded by stateMutex); none before the first one and
    // after a layout that failed. A reset keeps it: the user was shown that decision.
    struct LaidOutStatus {
        std::int32_t action;
        std::int32_t reason;
        std::uint64_t created;
        std::uint64_t expires;
        bool operator==(const LaidOutStatus&) const = default;
    };
    std::optional<LaidOutStatus> laidOutStatus;
    // What the last GetSerialization that handed Windows a block gave it, until the
    // ReportResult that answers it takes it (mfa_hand_out.h); a GetSerialization that hands out
    // nothing leaves it, as the block's answer may still come. Guarded by handOutMutex, which is
    // taken for nothing else.
    std::shared_ptr<HandOut> lastHandOut;
    mutable std::mutex handOutMutex;

    // Guards the capability table with its selection and the suggest-first-login state. Taken
    // only for reads and writes of them, never while LogonUI is called.
    mutable std::mutex stateMutex;
    // Guards loadTask: LogonUI's thread starts and replaces loads while the provider's refresh
    // thread asks hasPendingBackgroundTask. Never held while a load is waited for.
    mutable std::mutex loadTaskMutex;

    // ---- Layout, selection and notices ------------------------------------------------------
    // The owner of the tile's screen: guards the attempt numbers, and keeps the drawings of a
    // load, LogonUI's list and check-box calls, the changes of the tile's user and a reset from
    // running at the same time, so each screen is one attempt's. Recursive, as a layout makes list
    // selections itself. Never taken by a load while it waits for the resolver or for the load
    // before it, and never held while a load is waited for.
    //
    // The order of a tile's locks, the one every thread keeps where it holds two:
    //   0. the provider's selection lock (TileSelection::hold), shared by its tiles: LogonUI's
    //      SetSelected and SetDeselected, the telling of a tile whose selection ended, an
    //      enumeration's drop of a tile and a selection made anew after a change or a refusal;
    //      then the kept passwords' rows (ncryptutil::KeptSecretsHold), held by GetSerialization
    //      across its last judgement and the packing and by every store and delete of a row;
    //   1. the biometric tiles' listening start (BiometricCredential::startMutex) and
    //      identification (BiometricCredential::identificationMutex), never one under the other;
    //   2. layoutMutex, the last of the tile's own locks;
    //   3. under it only leaf locks, which are held for a read or a write and take nothing
    //      else: the tile base's fieldsMutex and the fields' guards, stateMutex, loadTaskMutex,
    //      handOutMutex, the biometric tiles' listening-task and session locks, the kept
    //      storage reads' locks (KeptStorageRead), the attempt record's and the provider's locks,
    //      the provider's registry of live tiles, and the record of the selected tile.
    // No tile kind's selection runs under layoutMutex (a new selection after a change or a
    // refusal runs once it is let go); the locks of steps 0 and 1 check, in the test builds,
    // that no tile lock is held when they are taken. A load's thread and the biometric
    // framework's never take the selection lock: what they start they judge under layoutMutex
    // against the record (isSelectedAs), whose writers then reset the tile under layoutMutex.
    mutable nc::TileMutex<std::recursive_mutex> layoutMutex;

private:
    // One of LogonUI's attempt calls on this thread: takes the tile's current record when the
    // call starts and keeps it (and so everything on it) until the call returns. Calls nest per
    // tile: an inner one of the same tile (the credential dialog's own Connect) shares the outer
    // one's record.
    class AttemptCall {
    public:
        explicit AttemptCall(MFACredential& tile);
        ~AttemptCall();
        AttemptCall(const AttemptCall&) = delete;
        AttemptCall& operator=(const AttemptCall&) = delete;
        // This thread's innermost call of `tile`; null outside any.
        static AttemptCall* of(const MFACredential* tile) noexcept;

        const MFACredential* const tile;
        std::shared_ptr<MFAAttempt> attempt;
        // _shouldKeepTypedPassword's answer, taken before a change request's end takes the
        // layout lock; none: asked when needed.
        std::optional<bool> keepsTypedPassword;
        // In a ReportResult, the hand-out the result answers.
        std::shared_ptr<const HandOut> answering;
        // In a GetSerialization whose second factor passed, the validator that checked it: the
        // block is packed with what it holds, whatever a Connect on LogonUI's other thread does
        // to the record meanwhile.
        std::shared_ptr<nc::Validator> validated;
        // The work the call's ends left for when no tile lock is held (_afterTileLocks), run by
        // the outermost call of the tile on this thread as it returns.
        std::vector<std::function<void()>> afterLocks;

    private:
        AttemptCall* outer_ = nullptr;
        bool pushed_ = false;
    };

    // An entry's list of the work its drawings left for after the layout lock (_afterTileLocks),
    // where the entry is not one of LogonUI's attempt calls (a selection): run as the scope ends,
    // when the entry no longer holds a tile lock. Scopes nest per tile like the calls: an inner
    // one of the same tile leaves its work to the outer one.
    class AfterLocksScope {
    public:
        explicit AfterLocksScope(const MFACredential& tile);
        ~AfterLocksScope();
        AfterLocksScope(const AfterLocksScope&) = delete;
        AfterLocksScope& operator=(const AfterLocksScope&) = delete;
        // This thread's outermost scope of `tile`; null outside any.
        static AfterLocksScope* of(const MFACredential* tile) noexcept;

        const MFACredential* const tile;
        std::vector<std::function<void()>> afterLocks;

    private:
        AfterLocksScope* outer_ = nullptr;
        bool pushed_ = false;
    };

    // Puts a fresh record for `user` in place of the current one, under layoutMutex, and cancels
    // the old one's validator. A call of this thread that worked on the old record moves to the
    // new one: a reset or a change of user a call makes itself never overtakes it. With
    // `keepCapability` (a reset) the new record goes on reporting the method the old one used.
    void _replaceAttempt(std::shared_ptr<User> user, bool keepCapability);

    // The readers of the provider's change-password state, for the base's entries only (a tile
    // kind is told what the state is to it, never reads it): the look, under layoutMutex; whether
    // the state is this tile's account's (the same Windows account); the account whose password
    // the state changes, of whichever tile (none outside the state).
    ChangeStateLook _lookAtChangeState();
    bool _isChangePasswordState();
    std::shared_ptr<User> _changePasswordUser();
    // GetSerialization's road by the state read once at its start: the change request in the
    // tile's account's state, else the logon (_mfaSerialization).
    HRESULT _serializeByState(CREDENTIAL_PROVIDER_GET_SERIALIZATION_RESPONSE* pcpgsr,
                              CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION* pcpcs,
                              LPWSTR* ppszOptionalStatusText,
                              CREDENTIAL_PROVIDER_STATUS_ICON* pcpsiOptionalStatusIcon);

    // The provider's services; the base keeps the provider itself.
    CredentialOwner* owner_;
};

}  // namespace kestrov
