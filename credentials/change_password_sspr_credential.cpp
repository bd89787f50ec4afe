// The change-password tile of the self-service reset page: Connect opens the page and waits for
// the browser, GetSerialization reports the outcome; Windows never receives a credential.
#include "credentials/change_password_sspr_credential.h"

#include <string>
#include <utility>

#include "browser_launch/sspr_dialog.h"
#include "credentials/status_tile_answers.h"
#include "directory/domain/domain_ldap_probe.h"
#include "environment/environment.h"
#include "runtime/caught_exception.h"
#include "runtime/error_codes.h"
#include "runtime/exception.h"
#include "runtime/exceptions.h"
#include "runtime/log.h"
#include "runtime/messages.h"
#include "runtime/scope_trace.h"
#include "runtime/text_conversion.h"
#include "tiles/credential_owner.h"
#include "tiles/ui_template.h"

namespace kestrov {
namespace {

constexpr UINT kChangePasswordTileImage = 122;
constexpr int kChangePasswordTitleMessage = 92;  // "Change Password"
constexpr int kConnectingMessage = 39;           // "Connecting..."
constexpr int kCloseBrowserMessage = 78;         // "Proceed with the password change reset ..."
constexpr int kOperationCompletedMessage = 79;   // "Operation Completed"
constexpr int kDomainUnreadableMessage = 80;     // "Configuration information could not be read ..."

HRESULT showStatus(IQueryContinueWithStatus* pqcws, int messageId)
{
    const std::u16string text = nc::utf8ToWide(nc::i18n::getMessage(messageId));
    return pqcws->SetStatusMessage(reinterpret_cast<LPCWSTR>(text.c_str()));
}

}  // namespace

ChangePasswordSSPRCredential::ChangePasswordSSPRCredential(CREDENTIAL_PROVIDER_USAGE_SCENARIO cpus,
                                                           DWORD flags, CredentialOwner* owner,
                                                           std::shared_ptr<User> user)
    : Credential(user ? SidMode::User : SidMode::None, cpus, flags,
                 owner != nullptr ? owner->provider() : nullptr, ui_templates::kStatus,
                 std::move(user)),
      owner_(owner)
{
}

ChangePasswordSSPRCredential::~ChangePasswordSSPRCredential()
{
    nc::logging::debug("kestrov::ChangePasswordSSPRCredential::~ChangePasswordSSPRCredential");
}

HRESULT ChangePasswordSSPRCredential::SetSelectedInternal(BOOL* pbAutoLogon)
{
    QV_TRACE(nc::logging::DEBUG, "Id=", getId());
    if (pbAutoLogon == nullptr) return E_INVALIDARG;
    // Nothing to type: LogonUI goes straight to Connect, which opens the page.
    *pbAutoLogon = TRUE;
    return S_OK;
}

HRESULT ChangePasswordSSPRCredential::SetDeselectedInternal()
{
    QV_TRACE(nc::logging::DEBUG, "Id=", getId());
    return S_OK;
}

HRESULT ChangePasswordSSPRCredential::GetComboBoxValueCountInternal(DWORD, DWORD* pcItems,
                                                                    DWORD* pdwSelectedItem)
{
    return status_tile::noComboBoxItems(pcItems, pdwSelectedItem);
}

HRESULT ChangePasswordSSPRCredential::GetComboBoxValueAtInternal(DWORD, DWORD, LPWSTR* ppszItem)
{
    return status_tile::noComboBoxItem(ppszItem);
}

HRESULT ChangePasswordSSPRCredential::SetComboBoxSelectedValueInternal(DWORD, DWORD) { return S_OK; }

HRESULT ChangePasswordSSPRCredential::CommandLinkClickedInternal(DWORD dwFieldID)
{
    nc::logging::trace("kestrov::ChangePasswordSSPRCredential::CommandLinkClickedInternal(dwFieldId=",
                       dwFieldID, ")");
    return S_OK;
}

HRESULT ChangePasswordSSPRCredential::ReportResultInternal(NTSTATUS, NTSTATUS, LPWSTR*,
                                                           CREDENTIAL_PROVIDER_STATUS_ICON*)
{
    return S_OK;
}

HRESULT ChangePasswordSSPRCredential::initialize() { return S_OK; }

UINT ChangePasswordSSPRCredential::_getTileImageId() { return kChangePasswordTileImage; }

int ChangePasswordSSPRCredential::_getTitleMessageId() { return kChangePasswordTitleMessage; }

// ---- Connect ------------------------------------------------------------------------------------

HRESULT ChangePasswordSSPRCredential::ConnectInternal(IQueryContinueWithStatus* pqcws)
{
    QV_TRACE(nc::logging::DEBUG, "Id=", getId());
    if (pqcws == nullptr) return E_INVALIDARG;
    try {
        _openResetPage(pqcws);
    } catch (...) {
        // LogonUI learns of the error from GetSerialization, which reports it as a status text.
        nc::logging::error(nc::caughtExceptionText());
        const std::lock_guard lock(storedErrorMutex);
        storedError = std::current_exception();
    }
    return S_OK;
}

void ChangePasswordSSPRCredential::_openResetPage(IQueryContinueWithStatus* pqcws)
{
    const nc::Configuration configuration = nc::getEnvironment().configuration;
    if (configuration.idm_sspr_url.empty()) {
        nc::logging::warn("Invalid state: sspr URL is empty");
        throw nc::AbortLoginException(nc::err::QV_EFAIL, "SSPR URL is empty");
    }
    showStatus(pqcws, kConnectingMessage);

    // The reset page changes the password in the domain: without a directory that answers, there
    // is no point in opening it. The probe's own log lines tell a computer without a DNS domain
    // from a directory that cannot be reached.
    if (!nc::domain::CanConnectToDomainLdap(configuration.ldap_timeout))
        throw DomainNotAvailableException();

    SSPRDialog& dialog = SSPRDialog::getInstance(configuration.proxy_server, false);
    dialog.StartDialog(configuration.idm_sspr_url);
    showStatus(pqcws, kCloseBrowserMessage);
    // The user changes the password in the browser and closes it; what it exits with says nothing
    // about the change.
    dialog.WaitForDialog();
}

// ---- GetSerialization ---------------------------------------------------------------------------

std::exception_ptr ChangePasswordSSPRCredential::_takeStoredError()
{
    const std::lock_guard lock(storedErrorMutex);
    return std::exchange(storedError, nullptr);
}

HRESULT ChangePasswordSSPRCredential::GetSerializationInternal(
    CREDENTIAL_PROVIDER_GET_SERIALIZATION_RESPONSE* pcpgsr,
    CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION* pcpcs, LPWSTR* ppszOptionalStatusText,
    CREDENTIAL_PROVIDER_STATUS_ICON* pcpsiOptionalStatusIcon)
{
    QV_TRACE(nc::logging::DEBUG, "Id=", getId());
    // Checked before the kept error is taken, so that a call LogonUI never makes loses nothing.
    if (pcpgsr == nullptr || pcpcs == nullptr || ppszOptionalStatusText == nullptr ||
        pcpsiOptionalStatusIcon == nullptr)
        return E_INVALIDARG;
    *pcpgsr = CPGSR_NO_CREDENTIAL_FINISHED;

    std::string text = nc::i18n::getMessage(kOperationCompletedMessage);
    CREDENTIAL_PROVIDER_STATUS_ICON icon = CPSI_SUCCESS;
    if (const std::exception_ptr stored = _takeStoredError()) {
        icon = CPSI_ERROR;
        try {
            std::rethrow_exception(stored);
        } catch (const DomainNotAvailableException&) {
            nc::logging::error("Domain not available");
            text = nc::i18n::getMessage(kDomainUnreadableMessage);
        } catch (const nc::Exception& e) {
            nc::logging::error("Exception caught: (", e.getCode(), ") ", e.what());
            text = translateStatus(e.getCode());
        } catch (const std::exception& e) {
            nc::logging::error("std::exception caught: ", e.what());
            text = translateStatus(nc::err::QV_EFAIL);
        } catch (...) {
            nc::logging::error("Unknown exception caught");
            text = translateStatus(nc::err::QV_EFAIL);
        }
    }
    return _getStatus(ppszOptionalStatusText, pcpsiOptionalStatusIcon, text, icon);
}

}  // namespace kestrov
