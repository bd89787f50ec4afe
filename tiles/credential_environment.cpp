// The display routines and queries of the tile base that read the process environment: the
// configuration, the computer's domain and join type, and whether an identity server answers.
#include <cctype>
#include <memory>
#include <string>

#include "browser_launch/sspr_dialog.h"
#include "directory/domain/domain_join.h"
#include "environment/environment.h"
#include "identity/windows_user/windows_user.h"
#include "idp/authenticator.h"
#include "platform/shlwapi.h"
#include "runtime/exception.h"
#include "runtime/messages.h"
#include "runtime/scope_trace.h"
#include "runtime/strings.h"
#include "runtime/text_conversion.h"
#include "tiles/credential.h"
#include "tiles/field_ids.h"
#include "tiles/glyphs.h"

namespace kestrov {
namespace {

constexpr int kLogOnToMessage = 48;             // "Log on to: %s"
constexpr int kWorkOrSchoolAccountMessage = 155;  // "your work or school account"
constexpr int kUpdatePasswordMessage = 34;      // "Click to update your password"
constexpr int kUpdateIdpPasswordMessage = 35;   // "Click to update your IdP password"
constexpr int kNoOnlineServerMessage = 121;     // "No online server available"

std::u16string message(int id) { return nc::utf8ToWide(nc::i18n::getMessage(id)); }

std::string upperCase(std::string text)
{
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

}  // namespace

HRESULT Credential::_showDomainInfo()
{
    QV_TRACE(nc::logging::DEBUG);
    std::string domain = upperCase(nc::domain::GetComputerDomainFlatName());
    if (nc::getEnvironment().domainJoinType == nc::domain::kAzure)
        domain = nc::i18n::getMessage(kWorkOrSchoolAccountMessage);
    const std::u16string text = nc::utf8ToWide(nc::i18n::getMessage(kLogOnToMessage, domain.c_str()));
    return _setFieldText(toIndex(FieldId::Status), CPFS_DISPLAY_IN_SELECTED_TILE, text, u"");
}

HRESULT Credential::_toggleRetryBtn(bool show)
{
    QV_TRACE(nc::logging::DEBUG, "show=", show);
    if (cpus == CPUS_CREDUI) return S_OK;

    constexpr DWORD retry = toIndex(FieldId::Retry);
    HRESULT result = S_OK;
    if (show) {
        const std::u16string title = _getRetryButtonTitle();
        result = SetStringValueInternal(retry, title.c_str(), true);
    }
    if (SUCCEEDED(result))
        result = setFieldState(retry, show ? CPFS_DISPLAY_IN_SELECTED_TILE : CPFS_HIDDEN,
                               CPFIS_NONE, true);
    return result;
}

HRESULT Credential::_toggleSSPR()
{
    QV_TRACE(nc::logging::DEBUG);
    if (cpus == CPUS_CREDUI) return S_OK;

    constexpr DWORD command = toIndex(FieldId::Command);
    const std::string address = nc::getEnvironment().configuration.idm_sspr_url;
    if (address.empty()) return _cleanAndHideMessage(command);

    // A local account's password lives on the identity server only.
    const std::shared_ptr<User> tileUser = getUser();
    const bool localAccount = tileUser && tileUser->domain.isLocal();
    const std::u16string text =
        glyphs::link() +
        message(localAccount ? kUpdateIdpPasswordMessage : kUpdatePasswordMessage);
    HRESULT result = SetStringValueInternal(command, text.c_str(), true);
    if (SUCCEEDED(result))
        result = setFieldState(command, CPFS_DISPLAY_IN_SELECTED_TILE, CPFIS_NONE, true);
    return result;
}

HRESULT Credential::_toogleOfflineBtnAndMsg(bool online)
{
    QV_TRACE(nc::logging::DEBUG);
    if (cpus == CPUS_CREDUI) return S_OK;

    nc::Environment& environment = nc::getEnvironment();
    if (online) return _toggleRetryBtn(false);

    HRESULT result = _setFieldWarning(toIndex(FieldId::BottomWarning),
                                      CPFS_DISPLAY_IN_SELECTED_TILE, message(kNoOnlineServerMessage));
    if (SUCCEEDED(result)) result = _toggleRetryBtn(!environment.configuration.hide_retry_option);
    return result;
}

HRESULT Credential::_showNoOnlineServerWarning(bool show)
{
    if (!show) return S_OK;
    return _setFieldWarning(toIndex(FieldId::BottomWarning), CPFS_DISPLAY_IN_SELECTED_TILE,
                            message(kNoOnlineServerMessage));
}

HRESULT Credential::_getPassword(nc::SecureWString& password)
{
    QV_TRACE(nc::logging::DEBUG);
    // A password handed in with a serialization, or kept from an earlier step of this tile, wins
    // over the field; one another tile of the user put there is not this tile's to use.
    if (const std::shared_ptr<User> tileUser = getUser()) {
        nc::SecureWString stored = tileUser->GetPasswordFor(id);
        if (!stored.empty()) {
            password = std::move(stored);
            return S_OK;
        }
    }
    try {
        password = uiManager.GetValueFromField(toIndex(FieldId::Password));
        return S_OK;
    } catch (const nc::Exception& e) {
        nc::logging::error("Failed to obtain password. ", e.what());
        return static_cast<HRESULT>(e.getCode());
    }
}

HRESULT Credential::_getStatus(PWSTR* ppszText, CREDENTIAL_PROVIDER_STATUS_ICON* pcpsiIcon,
                               const std::string& status, CREDENTIAL_PROVIDER_STATUS_ICON icon)
{
    QV_TRACE(nc::logging::DEBUG, "status=", status, ", icon=", static_cast<int>(icon));
    if (ppszText == nullptr || pcpsiIcon == nullptr) return E_INVALIDARG;

    const std::u16string text = nc::utf8ToWide(nc::strings::rtrim(status) + "\r\n" +
                                               nc::getEnvironment().configuration.custom_error_message);
    const HRESULT result = SHStrDupW(text.c_str(), ppszText);
    if (SUCCEEDED(result)) *pcpsiIcon = icon;
    return result;
}

void Credential::_handleSSPRLink()
{
    QV_TRACE(nc::logging::DEBUG);
    const nc::Configuration configuration = nc::getEnvironment().configuration;
    if (configuration.idm_sspr_url.empty()) {
        nc::logging::warn("Invalid state: sspr URL is empty");
        return;
    }
    // What the launch raises goes to the caller: the COM guard of the link's click logs it.
    SSPRDialog::getInstance(configuration.proxy_server, false)
        .StartDialog(configuration.idm_sspr_url);
}

}  // namespace kestrov
