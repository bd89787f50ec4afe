// How the multi-factor tile finishes an attempt once Windows has judged its serialization: the
// bookkeeping of a successful logon (grace period, bypass intervals, last user, the password kept
// for biometric logon, staged preferences, last used method) and its report to the identity
// server; a failure turned into the text the user reads; and the way into and out of the
// change-password state.
#include <array>
#include <charconv>
#include <cstdint>
#include <memory>
#include <string>

#include "devices/biometrics/enrolment.h"
#include "environment/environment.h"
#include "identity/windows_user/logon_situation.h"
#include "identity/windows_user/windows_user.h"
#include "loginflow/grace_period_state/grace_period_state.h"
#include "loginflow/intervals/bypass_intervals.h"
#include "loginflow/login_result_notification.h"
#include "machine/windows/utilities.h"
#include "mfa/mfa_credential.h"
#include "platform/lsa_logon.h"
#include "runtime/exception.h"
#include "runtime/log.h"
#include "runtime/messages.h"
#include "runtime/scope_trace.h"
#include "runtime/strings.h"
#include "storage/data_store.h"
#include "storage/memory_prefs.h"
#include "storage/ncrypt/biometric_secret.h"
#include "storage/preferences.h"
#include "storage/user_biometrics_table.h"

namespace kestrov {
namespace {

constexpr NTSTATUS kStatusAccountRestriction = static_cast<NTSTATUS>(0xC000006Eu);
constexpr NTSTATUS kStatusPasswordExpired = static_cast<NTSTATUS>(0xC0000071u);
constexpr NTSTATUS kStatusPasswordMustChange = static_cast<NTSTATUS>(0xC0000224u);
constexpr NTSTATUS kStatusPasswordChangeRequired = static_cast<NTSTATUS>(0xC000030Cu);

constexpr int kSomethingIncorrectMessage = 49;
constexpr int kMustChangeBeforeSigningInMessage = 51;
constexpr int kExpiredSwitchUserMessage = 52;

// Below this access level a second factor is in use.
constexpr std::int32_t kAccessLevelSecondFactorLimit = 3;

std::string hex(NTSTATUS status)
{
    std::array<char, 8> digits{};
    const auto result = std::to_chars(digits.data(), digits.data() + digits.size(),
                                      static_cast<std::uint32_t>(status), 16);
    return std::string(digits.data(), result.ptr);
}

// Errors and warnings alike: what HRESULT_FROM_NT makes negative.
bool failed(NTSTATUS status) { return (static_cast<std::uint32_t>(status) & 0x80000000u) != 0; }

bool passwordChangeRequired(NTSTATUS status, NTSTATUS substatus)
{
    return status == kStatusPasswordMustChange || status == kStatusPasswordChangeRequired ||
           (status == kStatusAccountRestriction && substatus == kStatusPasswordExpired);
}

std::string logonNameOf(const std::shared_ptr<User>& user)
{
    return user ? user->getLogonName() : std::string();
}

}  // namespace

bool MFACredential::_resultAnswers(const HandOut* handedOut, NTSTATUS ntsStatus,
                                   NTSTATUS ntsSubstatus) noexcept
{
    if (handedOut == nullptr) return false;
    const HandOut::Kind kind = handedOut->kind;
    // A change request's result is a change's, whatever state the provider is in by now (a new
    // enumeration ends the state, but not what Windows did with the request).
    if (kind == HandOut::Kind::ChangeRequest) return true;
    if (passwordChangeRequired(ntsStatus, ntsSubstatus) || !failed(ntsStatus))
        return kind == HandOut::Kind::Logon;
    return kind == HandOut::Kind::Logon || kind == HandOut::Kind::FailingLogon;
}

HRESULT MFACredential::ReportResultInternal(NTSTATUS ntsStatus, NTSTATUS ntsSubstatus,
                                            LPWSTR* ppszOptionalStatusText,
                                            CREDENTIAL_PROVIDER_STATUS_ICON* pcpsiOptionalStatusIcon)
{
    QV_TRACE(nc::logging::DEBUG, "ntsStatus=0x", hex(ntsStatus), ", ntsSubstatus=0x",
             hex(ntsSubstatus));
    if (ntsStatus != 0)
        nc::logging::error("ntsStatus='", nc::strings::rtrim(util::NtStatusToString(ntsStatus)),
                           "'");
    if (ntsSubstatus != 0)
        nc::logging::error("ntsSubstatus='",
                           nc::strings::rtrim(util::NtStatusToString(ntsSubstatus)), "'");
    if (ppszOptionalStatusText == nullptr || pcpsiOptionalStatusIcon == nullptr)
        return E_INVALIDARG;
    *ppszOptionalStatusText = nullptr;
    *pcpsiOptionalStatusIcon = CPSI_NONE;
    // Only a result that answers the tile's last hand-out gets here (the gate in ReportResult),
    // and the call works on the attempt that handed it out: getUser is that block's account.
    const std::shared_ptr<const HandOut> answered = _answeredHandOut();
    const std::shared_ptr<MFAAttempt> call = _attempt();
    const std::shared_ptr<User> tileUser = call->user();
    if (answered && answered->kind == HandOut::Kind::ChangeRequest) {
        if (failed(ntsStatus)) {
            nc::logging::info("Password change result: FAILURE (ntsStatus=0x", hex(ntsStatus), ")");
            // The passwords of the refused request go, whatever the tile did since, so that
            // none is sent again (also where they are kept beyond the attempt); the change
            // screen that sent it asks for them anew.
            _dropRefusedCredentials(*answered, ntsStatus);
            bool current = false;
            {
                const std::lock_guard layout(layoutMutex);
                current = _callIsCurrent();
                if (current) {
                    if (tileUser) tileUser->ForgetPasswordsOf(id);
                    // Only a change screen of the state that still holds asks again.
                    if (_isChangePasswordState()) _offerDroppedOldPassword();
                }
            }
            if (!current) {
                nc::logging::info("The attempt was reset or its user changed since the change"
                                  " request was handed out: its passwords are dropped, its"
                                  " screen is not touched");
                if (answered->used(HandOut::PasswordOnUser))
                    _onCurrentAttemptOf(answered->user,
                                        "The old password's field could not be offered: ",
                                        [this] {
                                            if (_isChangePasswordState())
                                                _offerDroppedOldPassword();
                                        });
            }
            // The state stays for another try, unless it ended meanwhile (a new enumeration): a
            // change screen left then has nothing behind it and is laid out for a logon.
            _layOutAnewAfterChange(answered->user);
            return S_OK;
        }
        nc::logging::info("Password change result: SUCCESS");
        const nc::Capability used = call->capability();
        const HRESULT left = _leaveChangePasswordState(answered.get());
        nc::LoginFlow::NotifyAuthenticationCancelled(tileUser, used);
        return left;
    }

    if (passwordChangeRequired(ntsStatus, ntsSubstatus)) {
        // A new password is asked only of an account that got this far: the logon this tile
        // handed out, after its status let it (the password alone, or a second factor that
        // succeeded). The change screen is that attempt's, drawn only while it is the tile's.
        nc::logging::info("Login result: PASSWORD CHANGE REQUIRED (ntsStatus=0x", hex(ntsStatus),
                          ")");
        const std::lock_guard layout(layoutMutex);
        if (!_callIsCurrent()) {
            nc::logging::info("The attempt was reset or its user changed since the logon was handed"
                              " out: no change screen");
            return S_OK;
        }
        nc::getEnvironment().memoryPrefs->removeUser(logonNameOf(tileUser));
        HRESULT hr = S_OK;
        if (ntsStatus == kStatusPasswordMustChange && util::IsLowerThanWindows10()) {
            if (cpus == CPUS_UNLOCK_WORKSTATION) {
                nc::logging::debug(
                    "logon reported password change required but we are on an unlock "
                    "scenario,asking the user to change to a logon scenario");
                hr = _getStatus(ppszOptionalStatusText, pcpsiOptionalStatusIcon,
                                nc::i18n::getMessage(kExpiredSwitchUserMessage), CPSI_ERROR);
                _resetCredential();
                return hr;
            }
            hr = _getStatus(ppszOptionalStatusText, pcpsiOptionalStatusIcon,
                            nc::i18n::getMessage(kMustChangeBeforeSigningInMessage), CPSI_ERROR);
        }
        nc::logging::debug("logon reported password change required, entering password change state");
        if (FAILED(hr)) return hr;
        return _startChangePasswordState();
    }

    if (failed(ntsStatus)) {
        nc::logging::info("Login result: FAILURE (ntsStatus=0x", hex(ntsStatus), ", '",
                          nc::strings::rtrim(util::NtStatusToString(ntsStatus)), "')");
        // Windows refused these credentials for this account, whatever the tile did since: none
        // of them is sent again.
        if (answered) _dropRefusedCredentials(*answered, ntsStatus);
        _beforeResultDrawn();
        {
            // Whether the attempt is still the tile's and what its refusal draws are one hold: a
            // selection made since the result came keeps its own screen and password.
            const std::lock_guard layout(layoutMutex);
            if (_callIsCurrent())
                return _reportResultFailed(ntsStatus, ntsSubstatus, ppszOptionalStatusText,
                                           pcpsiOptionalStatusIcon);
        }
        nc::logging::info("The attempt was reset or its user changed since the logon was handed"
                          " out: its screen is not touched");
        if (answered && answered->secrets != 0) _offerDroppedFirstFactorOf(*answered);
        // The refusal of a refused second factor's logon is that attempt's end, booked for its
        // own account.
        if (answered && answered->kind == HandOut::Kind::FailingLogon)
            nc::LoginFlow::NotifyAuthenticationAborted(tileUser, call->capability());
        return S_OK;
    }
    // A success is booked (stamps, the kept password, the grace period's end, "success" to the
    // server) only for the logon this tile handed out under a status that let it go: never for
    // nothing handed out, nor for the random password of a refused second factor. It is the
    // account's, whatever attempt the tile is on by now.
    nc::logging::info("Login result: SUCCESS");
    if (!_callIsCurrent())
        nc::logging::info("The attempt was reset or its user changed since the logon was handed"
                          " out: the success is booked for its account alone");
    return _reportResultSucceed(ntsStatus, ntsSubstatus, ppszOptionalStatusText,
                                pcpsiOptionalStatusIcon);
}

void MFACredential::_beforeResultDrawn() {}

HRESULT MFACredential::_ignoreUnexpectedResult(NTSTATUS ntsStatus)
{
    nc::logging::warn("Unexpected logon result (ntsStatus=0x", hex(ntsStatus),
                      ") for a credential this tile did not hand out, ignored");
    return S_OK;
}

HRESULT MFACredential::_reportResultFailed(NTSTATUS ntsStatus, NTSTATUS ntsSubstatus,
                                           LPWSTR* ppszOptionalStatusText,
                                           CREDENTIAL_PROVIDER_STATUS_ICON* pcpsiOptionalStatusIcon)
{
    const std::shared_ptr<User> tileUser = getUser();
    nc::logging::error("logon failure for user '", logonNameOf(tileUser), "', ntsStatus=0x",
                       hex(ntsStatus), ", ntsSubstatus=0x", hex(ntsSubstatus));
    std::string text;
    if (ntsStatus == STATUS_LOGON_FAILURE)
        text = nc::i18n::getMessage(kSomethingIncorrectMessage);
    else
        text = util::NtStatusToString(ntsStatus == kStatusAccountRestriction ? ntsSubstatus
                                                                              : ntsStatus);
    const HRESULT hr =
        _getStatus(ppszOptionalStatusText, pcpsiOptionalStatusIcon, text, CPSI_ERROR);
    const nc::Capability used = _attempt()->capability();
    _onAuthenticationFailed();
    // The server hears of the end once the tile's locks are let go: it may wait.
    _afterTileLocks([tileUser, used] { nc::LoginFlow::NotifyAuthenticationAborted(tileUser, used); });
    return hr;
}

HRESULT MFACredential::_reportResultSucceed(NTSTATUS, NTSTATUS, LPWSTR*,
                                            CREDENTIAL_PROVIDER_STATUS_ICON*)
{
    if (const std::shared_ptr<const HandOut> accepted = _answeredHandOut())
        _onAuthenticationSucceed(*accepted);
    return S_OK;
}

void MFACredential::_onAuthenticationFailed()
{
    QV_TRACE(nc::logging::DEBUG, "Id=", id);
    const std::shared_ptr<User> tileUser = getUser();
    if (tileUser) tileUser->SetPassword(nc::SecureWString());
    _resetCredential();
    nc::getEnvironment().memoryPrefs->removeUser(logonNameOf(tileUser));
}

void MFACredential::_onAuthenticationSucceed(const HandOut& accepted)
{
    QV_TRACE(nc::logging::DEBUG, "Id=", id);
    // What the tile kept from storage served this sign-in (the block carried its own copy):
    // it goes, unless LogonUI started another attempt since, whose screen read it anew.
    {
        const std::lock_guard layout(layoutMutex);
        if (_callIsCurrent()) _wipeKeptRead();
    }
    nc::Environment& environment = nc::getEnvironment();
    const nc::Configuration& configuration = environment.configuration;
    const std::shared_ptr<User>& tileUser = accepted.user;
    const std::string logonName = logonNameOf(tileUser);
    const bool secondFactorInUse = configuration.access_level < kAccessLevelSecondFactorLimit;

    if (secondFactorInUse &&
        nc::grace_period::needToFinishGracePeriod(environment.skipGraceValidation.load()))
        nc::grace_period::finishGracePeriod();

    nc::Preferences().SetLastAuthenticatedUserSid(tileUser ? tileUser->sid : std::string());

    // The stamps belong to the account (its SID), not to its logon name: bypass_intervals.h.
    // What the accepted block went out under decides them, not the tile's state since.
    try {
        if (secondFactorInUse && tileUser) {
            if (configuration.mfa_bypass_interval > 0) {
                if (accepted.secondFactor && cpus != CPUS_CREDUI)
                    nc::Interval::UpdateMFABypassInterval(*tileUser);
                else
                    nc::logging::debug("Credential didn't use 2FA. Login timestamp will not be stored.");
            } else {
                nc::Interval::DeleteMFABypassInterval(*tileUser);
            }
        }
    } catch (const nc::Exception& e) {
        nc::logging::error("Unable to store last login time for this user. ", e.what());
    }
    try {
        if (tileUser && configuration.password_bypass_interval > 0) {
            if (accepted.userPassword && accepted.secondFactor && cpus != CPUS_CREDUI)
                nc::Interval::UpdatePasswordLoginInterval(*tileUser);
        } else if (tileUser) {
            nc::Interval::DeletePasswordLoginInterval(*tileUser);
        }
    } catch (const nc::Exception& e) {
        nc::logging::error("Unable to store last login time for this user. ", e.what());
    }

    _enrollPasswordReplyData(accepted);
    nc::LoginFlow::NotifyAuthenticationSuccess(tileUser, accepted.attempt->capability());
    environment.memoryPrefs->flush(logonName);
    _storeLastUsedAuthMethod();
}

void MFACredential::_enrollPasswordReplyData(const HandOut& accepted)
{
    QV_TRACE(nc::logging::DEBUG, "Id=", id);
    const std::shared_ptr<User>& tileUser = accepted.user;
    if (!tileUser) return;
    const std::uint32_t bypassInterval = nc::getEnvironment().configuration.password_bypass_interval;
    const bool passwordless = util::IsPasswordlessEnabled(cpus);
    if (!(passwordless || bypassInterval > 0)) return;
    if (!accepted.userPassword) return;
    if (!(passwordless || accepted.secondFactor)) return;

    if (bypassInterval == 0 && !::biometrics::winbio::IsUserEnrolled(tileUser->sid)) {
        try {
            ncryptutil::DeleteUserBiometricSecret(tileUser->sid);
        } catch (const std::exception&) {
            nc::logging::warn("Unable to remove user biometric data from database");
        }
        return;
    }
    // Exactly the password Windows accepted (a logon's, or a change's new one), never what a
    // field holds by the time the result comes. Nothing is stored without one; whatever fails,
    // the logon stands.
    try {
        if (!accepted.password.empty())
            ncryptutil::StoreUserBiometricSecret(tileUser->sid, accepted.password);
        else
            nc::logging::error("User's password could not be updated to use biometric login.");
    } catch (const std::exception&) {
        nc::logging::error("User's password could not be updated to use biometric login.");
    }
}

void MFACredential::_storeLastUsedAuthMethod()
{
    QV_TRACE(nc::logging::DEBUG, "Id=", id);
    nc::Preferences(logonNameOf(getUser())).SetLastUsedAuthenticationMethod(getAuthMethod());
}

}  // namespace kestrov
