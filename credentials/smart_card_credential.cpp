// The smart-card tile: the card's PIN as the first factor, a certificate logon as the credential,
// and the reuse of what a Remote Desktop client sent for its redirected card.
#include "credentials/smart_card_credential.h"

#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "identity/security/certificate_logon.h"
#include "identity/security/incoming_serialization.h"
#include "identity/windows_user/windows_user.h"
#include "machine/sessions/remote_sessions.h"
#include "platform/ole32.h"
#include "runtime/exception.h"
#include "runtime/exceptions.h"
#include "runtime/log.h"
#include "runtime/messages.h"
#include "runtime/scope_trace.h"
#include "runtime/text_conversion.h"
#include "storage/data_store.h"
#include "storage/smart_cards_table.h"
#include "tiles/field_ids.h"
#include "tiles/glyphs.h"
#include "user_records/user/login_flow_status.h"

namespace kestrov {
namespace {

constexpr DWORD kTitle = toIndex(FieldId::Title);
constexpr DWORD kSmartCard = toIndex(FieldId::SmartCard);
constexpr DWORD kPin = toIndex(FieldId::Pin);
constexpr DWORD kPassword = toIndex(FieldId::Password);
constexpr DWORD kSubmit = toIndex(FieldId::Submit);

constexpr UINT kSmartCardImage = 125;
constexpr UINT kVirtualSmartCardImage = 126;
constexpr int kTitleMessage = 95;                // "Smart card Logon"
constexpr int kSmartCardMessage = 85;            // "Smart card"
constexpr int kSecurityDeviceMessage = 86;       // "Security Device"
constexpr int kFirstLoginNeedsPasswordMessage = 89;
constexpr int kOtherUsersCardMessage = 91;       // "Unable to use a new user smart card on ..."
constexpr std::int32_t kPinMissing = 1429;
constexpr std::int32_t kOutOfMemory = 8;
constexpr char kDashes[] = "-------------------------------------------------";

std::u16string message(int id) { return nc::utf8ToWide(nc::i18n::getMessage(id)); }

std::string utf8(const std::u16string& text) { return nc::wideToUtf8(text); }

std::string qualifiedName(const std::shared_ptr<User>& user)
{
    return user ? user->GetQualifiedName() : std::string();
}

// The PIN of a certificate logon without the terminators its Length counts; empty when it holds
// nothing else, so that such a PIN counts as none.
nc::SecureWString clientPin(const CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION& serialization)
{
    nc::SecureWString pin = security::KerbCertificateLogonExtractPin(&serialization);
    std::size_t length = pin.length();
    while (length > 0 && pin.c_str()[length - 1] == u'\0') --length;
    pin.resize(length);
    return pin;
}

// A CoTaskMemAlloc copy of `source`'s block with its package and CLSID; none (all zero) when the
// block cannot be allocated.
CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION copyOf(
    const CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION& source)
{
    CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION copy{};
    auto* block = static_cast<BYTE*>(CoTaskMemAlloc(source.cbSerialization));
    if (block == nullptr) return copy;
    std::memcpy(block, source.rgbSerialization, source.cbSerialization);
    copy.ulAuthenticationPackage = source.ulAuthenticationPackage;
    copy.clsidCredentialProvider = source.clsidCredentialProvider;
    copy.cbSerialization = source.cbSerialization;
    copy.rgbSerialization = block;
    return copy;
}

void wipeAndFree(CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION& serialization) noexcept
{
    if (serialization.rgbSerialization != nullptr) {
        nc::secureZero(serialization.rgbSerialization, serialization.cbSerialization);
        CoTaskMemFree(serialization.rgbSerialization);
    }
    serialization = CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION{};
}

nc::SmartCardRow toRow(const nc::smartcard::SmartCardInfo& card)
{
    return nc::SmartCardRow{utf8(card.readerName),   utf8(card.cardName),
                            utf8(card.providerName), utf8(card.containerName),
                            utf8(card.instanceId),   card.isVirtual};
}

}  // namespace

SmartCardCredential::SmartCardCredential(
    CREDENTIAL_PROVIDER_USAGE_SCENARIO cpus, DWORD flags, CredentialOwner* owner,
    std::shared_ptr<User> user, const nc::smartcard::SmartCardInfo& card,
    const CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION& serialization,
    const std::u16string& clientPinReader, SidMode mode)
    : MFACredential(cpus, flags, owner, std::move(user)), card_(card)
{
    sidMode = mode;
    _takeClientCredentials(serialization, clientPinReader);
}

SmartCardCredential::~SmartCardCredential()
{
    QV_TRACE(nc::logging::DEBUG, "Id=", getId());
    // The load runs on this object; it must end before any part of the tile goes.
    _child_finalization();
    _dropClientCredentials();
}

void SmartCardCredential::_takeClientCredentials(
    const CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION& serialization,
    const std::u16string& clientPinReader)
{
    if (serialization.rgbSerialization == nullptr || serialization.cbSerialization == 0) return;
    std::optional<nc::smartcard::SmartCardInfo> clientCard;
    try {
        clientCard = security::KerbCertificateLogonUnpackSmartcard(&serialization);
    } catch (const std::exception& e) {
        // Without the client's card the PIN is asked for: nothing of the client is reused.
        nc::logging::error("Unable to read the smart card of the RDP connection: ", e.what());
        return;
    }

    const std::lock_guard lock(remoteMutex_);
    if (!clientCard) {
        // The client named no card: its PIN is for the card of the one reader there was when
        // the logon came. A card in a reader connected since would only lose a try to it.
        if (clientPinReader.empty() || clientPinReader != card_.readerName) {
            nc::logging::debug(
                "Remote smart card credential on another reader, the PIN will be requested");
            return;
        }
        nc::logging::debug("Remote smart card credential with the PIN only (no NLA)");
        remotePin_ = clientPin(serialization);
        remotePinTied_ = true;
        return;
    }
    // The client's logon names its reader and container; handed back under this tile, it must
    // name this tile's card, or Windows would sign in with another card than the one shown.
    if (clientCard->containerName == card_.containerName &&
        clientCard->readerName == card_.readerName) {
        nc::logging::debug("Remote smart card credential with the NLA serialization");
        // Only a remote session hands the client's logon back; elsewhere the PIN is asked for.
        if (rs::IsRemoteSession()) keptSerialization_ = copyOf(serialization);
        return;
    }
    if (clientCard->readerName == card_.readerName) {
        nc::logging::debug("Remote smart card credential with the PIN only (container not matching)");
        remotePin_ = clientPin(serialization);
        return;
    }
    nc::logging::debug("Remote smart card credential on another reader, the PIN will be requested");
}

void SmartCardCredential::_dropClientCredentials()
{
    const std::lock_guard lock(remoteMutex_);
    remotePin_ = nc::SecureWString();
    remotePinTied_ = false;
    wipeAndFree(keptSerialization_);
}

void SmartCardCredential::forgetClientPinTiedTo(const std::u16string& reader)
{
    const std::lock_guard lock(remoteMutex_);
    if (!remotePinTied_ || reader != card_.readerName) return;
    nc::logging::debug("Remote smart card credential: its reader went away, the PIN will be "
                       "requested");
    remotePin_ = nc::SecureWString();
    remotePinTied_ = false;
}

void SmartCardCredential::_forgetAttemptCredentials()
{
    if (const std::shared_ptr<User> tileUser = getUser()) tileUser->SetPassword(nc::SecureWString());
    _dropClientCredentials();
}

bool SmartCardCredential::_holdsClientCredentials() const
{
    const std::lock_guard lock(remoteMutex_);
    return keptSerialization_.rgbSerialization != nullptr || !remotePin_.empty();
}

bool SmartCardCredential::holdsClientSerialization() const
{
    const std::lock_guard lock(remoteMutex_);
    return keptSerialization_.rgbSerialization != nullptr;
}

// ---- Identity -----------------------------------------------------------------------------------

UINT SmartCardCredential::_getTileImageId()
{
    return card_.isVirtual ? kVirtualSmartCardImage : kSmartCardImage;
}

bool SmartCardCredential::_hasUserPassword() { return false; }

int SmartCardCredential::_getTitleMessageId() { return kTitleMessage; }

nc::LastUsedAuthenticationMethod SmartCardCredential::getAuthMethod() { return nc::kSmartcard; }

DWORD SmartCardCredential::_getFirstFactorFieldId() { return kPin; }

bool SmartCardCredential::_isForSmartCard(const nc::smartcard::SmartCardInfo& card) const
{
    return card.readerName == card_.readerName && card.cardName == card_.cardName &&
           card.providerName == card_.providerName && card.containerName == card_.containerName;
}

nc::SecureWString SmartCardCredential::_getPin()
{
    {
        const std::lock_guard lock(remoteMutex_);
        if (!remotePin_.empty()) return remotePin_;
    }
    return uiManager.GetValueFromField(kPin);
}

bool SmartCardCredential::_isFirstFactorCompleted()
{
    if (_holdsClientCredentials()) return true;
    return !uiManager.GetValueFromField(kPin).empty();
}

void SmartCardCredential::_onMFALoadedInBackground() {}

// ---- Selection ----------------------------------------------------------------------------------

std::optional<HRESULT> SmartCardCredential::_showInChangeState(const ChangeStateLook& look)
{
    QV_TRACE(nc::logging::DEBUG, "Id=", getId(), " authmethod=", getAuthMethod());
    if (look.tilesAccount) {
        nc::logging::debug("logon reported password change required, entering password change state");
        return _enterChangePasswordState();
    }
    return _layOutChangeStateScreen(
        [this] { return _showFieldMessage(kSmartCard, kOtherUsersCardMessage, glyphs::warning()); },
        look.account);
}

// ---- Layout -------------------------------------------------------------------------------------

void SmartCardCredential::_configureUI(const LayoutInputs& inputs)
{
    QV_TRACE(nc::logging::DEBUG, "Id=", getId());
    const std::shared_ptr<User> tileUser = getUser();
    const std::optional<nc::LoginFlow::LoginFlowStatus> status =
        tileUser ? tileUser->getLoginFlowStatus() : std::nullopt;
    if (!tileUser || !status)
        throw nc::FatalErrorException(
            "User not initiated for the credential. Credential is on invalid state.");
    // The second factor's seed is cached only by a logon with the password.
    if (status->seedCachingPending) {
        nc::logging::debug("User ", tileUser->GetQualifiedName(),
                           " is on the first login experience state, smart card login is not "
                           "available yet");
        _showErrorScreenView(message(kFirstLoginNeedsPasswordMessage), false);
        return;
    }
    MFACredential::_configureUI(inputs);
}

HRESULT SmartCardCredential::_configureFirstFactor()
{
    QV_TRACE(nc::logging::DEBUG, "Id=", getId());
    const std::shared_ptr<User> tileUser = getUser();
    std::u16string title = message(kTitleMessage);
    if (tileUser) title.append(u"\n").append(nc::utf8ToWide(tileUser->GetUpn()));
    const HRESULT titled = SetStringValueInternal(kTitle, title.c_str(), true);

    HRESULT hr = SetStringValueInternal(
        kSmartCard, message(card_.isVirtual ? kSecurityDeviceMessage : kSmartCardMessage).c_str(),
        true);
    if (SUCCEEDED(hr)) hr = setFieldState(kSmartCard, CPFS_DISPLAY_IN_SELECTED_TILE, true);
    if (SUCCEEDED(hr)) hr = setFieldState(kPassword, CPFS_HIDDEN, true);
    if (SUCCEEDED(hr))
        hr = setFieldState(kPin, _holdsClientCredentials() ? CPFS_HIDDEN
                                                           : CPFS_DISPLAY_IN_SELECTED_TILE,
                           true);
    if (SUCCEEDED(hr)) hr = setFieldState(kPassword, CPFS_HIDDEN, true);

    // No status here is a fault of the caller, as for every layout.
    const nc::LoginFlow::LoginFlowStatus status =
        (tileUser ? tileUser->getLoginFlowStatus() : std::nullopt).value();
    if (SUCCEEDED(hr) && SUCCEEDED(titled) && status.action == nc::LoginFlow::kPasswordOnly)
        hr = uiManager.SetFieldSubmitButton(kSubmit, kPin);
    return FAILED(titled) ? titled : hr;
}

void SmartCardCredential::_onUIConfigured()
{
    QV_TRACE(nc::logging::DEBUG, "Id=", getId());
    const std::shared_ptr<User> tileUser = getUser();
    const std::optional<nc::LoginFlow::LoginFlowStatus> status =
        tileUser ? tileUser->getLoginFlowStatus() : std::nullopt;
    if (!status) return;
    if (sidMode != SidMode::User) _setUserFieldText(nc::utf8ToWide(tileUser->GetUpn()));

    if (!rs::IsRemoteSession() || status->action != nc::LoginFlow::kPasswordOnly) return;
    // What the client sent is submitted once: a later layout (LogonUI selects the tile again for
    // the auto-logon this asks for) must not queue a second submit.
    {
        const std::lock_guard lock(remoteMutex_);
        const bool held = keptSerialization_.rgbSerialization != nullptr || !remotePin_.empty();
        if (!held || autoSubmitPushed_) return;
        autoSubmitPushed_ = true;
    }
    showSmartcardLoadingMessage();
    _askAutoSubmit();
}

// ---- The logon ----------------------------------------------------------------------------------

HRESULT SmartCardCredential::_serializeCredentials(
    CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION* pcpcs, bool fail)
{
    QV_TRACE(nc::logging::DEBUG, "Id=", getId());
    if (pcpcs == nullptr) return E_INVALIDARG;
    const std::shared_ptr<User> tileUser = getUser();
    const bool remote = rs::IsRemoteSession();
    if (!fail && remote) {
        CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION copy{};
        bool kept = false;
        {
            const std::lock_guard lock(remoteMutex_);
            kept = keptSerialization_.rgbSerialization != nullptr;
            if (kept) copy = copyOf(keptSerialization_);
        }
        if (kept) {
            if (copy.rgbSerialization == nullptr)
                throw nc::Exception(kOutOfMemory, "_serializeCredentials",
                                    "Unable to allocate memory");
            *pcpcs = copy;
            nc::logging::info("Preparing sign-in credentials for user '", qualifiedName(tileUser),
                              "' (reusing the RDP connection serialization)");
            return S_OK;
        }
    }

    nc::logging::trace("Serializing smartcard");
    nc::logging::trace(kDashes);
    nc::logging::trace(" - Card Name: ", utf8(card_.cardName));
    nc::logging::trace(" - Reader Name: ", utf8(card_.readerName));
    nc::logging::trace(" - Provider Name: ", utf8(card_.providerName));
    nc::logging::trace(" - Instance Id: ", utf8(card_.instanceId));
    nc::logging::trace(" - Container Name: ", utf8(card_.containerName));
    nc::logging::trace(kDashes);

    nc::SecureWString pin;
    if (fail) {
        // Windows performs and reports the refused logon: a PIN the card will not take.
        pin = nc::randomWString(25, '0', '9');
    } else {
        try {
            pin = _getPin();
        } catch (const std::exception& e) {
            nc::logging::error("Failed to obtain pin. ", e.what());
            throw nc::AbortLoginException(kPinMissing, "Unable to obtain smartcard pin");
        }
        if (pin.empty()) throw nc::AbortLoginException(kPinMissing, "Unable to obtain smartcard pin");
    }
    nc::logging::info("Preparing sign-in credentials for user '", qualifiedName(tileUser),
                      "' (Smartcard '", utf8(card_.cardName), "' on reader '",
                      utf8(card_.readerName), "')");
    security::SerializeUsingCertificateLogon(pin, card_, cpus == CPUS_UNLOCK_WORKSTATION, pcpcs);
    return S_OK;
}

HRESULT SmartCardCredential::_abortLogin(int errorCode,
                                         CREDENTIAL_PROVIDER_GET_SERIALIZATION_RESPONSE* pcpgsr,
                                         CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION* pcpcs,
                                         LPWSTR* ppszOptionalStatusText,
                                         CREDENTIAL_PROVIDER_STATUS_ICON* pcpsiOptionalStatusIcon)
{
    QV_TRACE(nc::logging::TRACE, "Id=", getId());
    _forgetAttemptCredentials();
    return MFACredential::_abortLogin(errorCode, pcpgsr, pcpcs, ppszOptionalStatusText,
                                      pcpsiOptionalStatusIcon);
}

HRESULT SmartCardCredential::_failLogin(CREDENTIAL_PROVIDER_GET_SERIALIZATION_RESPONSE* pcpgsr,
                                        CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION* pcpcs,
                                        LPWSTR* ppszOptionalStatusText,
                                        CREDENTIAL_PROVIDER_STATUS_ICON* pcpsiOptionalStatusIcon)
{
    QV_TRACE(nc::logging::TRACE, "Id=", getId());
    _forgetAttemptCredentials();
    return MFACredential::_failLogin(pcpgsr, pcpcs, ppszOptionalStatusText,
                                     pcpsiOptionalStatusIcon);
}

std::uint32_t SmartCardCredential::_secretsOfLogon()
{
    // As _serializeCredentials chose: the client's whole logon only in a remote session, else
    // the client's PIN before field 11.
    const bool remote = rs::IsRemoteSession();
    const std::lock_guard lock(remoteMutex_);
    if (remote && keptSerialization_.rgbSerialization != nullptr) return HandOut::ClientLogon;
    return remotePin_.empty() ? 0u : HandOut::ClientPin;
}

void SmartCardCredential::_dropRefusedCredentials(const HandOut& refused, NTSTATUS ntsStatus)
{
    MFACredential::_dropRefusedCredentials(refused, ntsStatus);
    // Credentials of the client that Windows refused are never sent again: a wrong PIN submitted
    // by itself at every selection would block the card.
    if (refused.used(HandOut::ClientPin) || refused.used(HandOut::ClientLogon)) {
        nc::logging::debug("Windows refused the Remote Desktop client's smart card credential: the "
                           "PIN will be requested");
        _dropClientCredentials();
    }
}

void SmartCardCredential::_offerDroppedOldPassword() { _offerOldPasswordField(); }

void SmartCardCredential::_offerDroppedFirstFactor()
{
    if (!_holdsClientCredentials() && _laidOutWithout(kPin)) _redrawFirstFactor();
}

void SmartCardCredential::_onAuthenticationSucceed(const HandOut& accepted)
{
    QV_TRACE(nc::logging::DEBUG, "Id=", getId());
    const std::shared_ptr<User>& tileUser = accepted.user;
    // The card becomes the user's last used one, which picks the default tile next time. The
    // logon has happened: a data store that fails only loses that choice.
    try {
        const nc::DataStore store;
        const std::string upn = tileUser ? tileUser->GetUpn() : std::string();
        const nc::SmartCardRow row = toRow(card_);
        nc::SmartCardsTable(store, upn).SetSmartcard(row);
        nc::SmartCardsTable(store, upn).UpdateLastTimeUsed(row);
    } catch (const std::exception& e) {
        nc::logging::error("Unable to record the smart card the user signed in with: ", e.what());
    }
    MFACredential::_onAuthenticationSucceed(accepted);
}

}  // namespace kestrov
