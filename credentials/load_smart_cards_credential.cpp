// The placeholder of the smart-card tiles: its selection starts the provider's reading of the
// connected cards, and until a card tile replaces it, it asks for a card.
#include "credentials/load_smart_cards_credential.h"

#include <utility>

#include "runtime/log.h"
#include "runtime/scope_trace.h"
#include "tiles/field_ids.h"
#include "tiles/glyphs.h"
#include "tiles/ui_template.h"

namespace kestrov {
namespace {

// The one field this tile writes to: it carries the request for a card, the warning in a password
// change, and is also named as the first factor's field.
constexpr DWORD kSmartCard = toIndex(FieldId::SmartCard);

constexpr UINT kSmartCardImage = 125;
constexpr int kTitleMessage = 96;                  // "Load Smart card Logon"
constexpr int kConnectSmartCardMessage = 88;       // "Connect a smart card"
constexpr int kNoNewCardInPasswordChange = 90;     // "Unable to use a new smart card on ..."
// The task status that means a reading is under way, so SetSelectedInternal must not start
// another.
constexpr std::int32_t kReadingRuns = 1;

}  // namespace

LoadSmartCardsCredential::LoadSmartCardsCredential(CREDENTIAL_PROVIDER_USAGE_SCENARIO cpus,
                                                   DWORD flags, CredentialOwner* owner,
                                                   std::shared_ptr<User> user)
    : MFACredential(cpus, flags, owner, std::move(user))
{
}

LoadSmartCardsCredential::~LoadSmartCardsCredential()
{
    QV_TRACE(nc::logging::DEBUG, "Id=", getId());
    // Called here because virtual calls still reach this class's overrides while its own
    // destructor runs; in the base destructor they no longer would.
    _child_finalization();
}

HRESULT LoadSmartCardsCredential::SetSelectedInternal(BOOL* pbAutoLogon)
{
    QV_TRACE(nc::logging::DEBUG, "Id=", getId(), " authmethod=", getAuthMethod());
    // Tested before anything else, so a refused call neither changes the screen nor starts a
    // reading.
    if (pbAutoLogon == nullptr) return E_INVALIDARG;
    *pbAutoLogon = FALSE;
    CredentialOwner* const provider = owner();
    // The reading holds refresh events back while it starts; they flow again however it ends.
    const CredentialOwner::_restoreRefreshUIEvents restore(provider);
    // The request must come before the loading message, because _showConnectSCMessage hides that
    // message; in the other order it would vanish at once. A failure here does not stop the
    // reading, it is only returned at the end.
    const HRESULT hr = _showConnectSCMessage();
    if (provider != nullptr) {
        // Selecting the tile again during a reading shows its progress and does not start a second
        // one. Without a provider the tile just asks for a card.
        if (provider->getLoadConnectedScTaskStatus() == kReadingRuns)
            showSmartcardLoadingMessage();
        else
            provider->loadConnectedSmartCards();
    }
    return hr;
}

// Hands the layout routine a callback that writes the warning, message 90, so the routine decides
// when the field is filled. Of `look`, only the account is used.
std::optional<HRESULT> LoadSmartCardsCredential::_showInChangeState(const ChangeStateLook& look)
{
    return _layOutChangeStateScreen(
        [this] { return _showFieldMessage(kSmartCard, kNoNewCardInPasswordChange, glyphs::warning()); },
        look.account);
}

HRESULT LoadSmartCardsCredential::GetSerializationInternal(
    CREDENTIAL_PROVIDER_GET_SERIALIZATION_RESPONSE* pcpgsr,
    CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION*, LPWSTR* ppszOptionalStatusText,
    CREDENTIAL_PROVIDER_STATUS_ICON* pcpsiOptionalStatusIcon)
{
    QV_TRACE(nc::logging::DEBUG, "Id=", getId());
    // Only the response is required; the two status outputs may be null and are then skipped. The
    // serialization is left untouched, as the response says there is no credential.
    if (pcpgsr == nullptr) return E_INVALIDARG;
    *pcpgsr = CPGSR_NO_CREDENTIAL_NOT_FINISHED;
    // LogonUI reads the status outputs of every answer: no text, no icon.
    if (ppszOptionalStatusText != nullptr) *ppszOptionalStatusText = nullptr;
    if (pcpsiOptionalStatusIcon != nullptr) *pcpsiOptionalStatusIcon = CPSI_NONE;
    return S_OK;
}

HRESULT LoadSmartCardsCredential::hideSmartcardLoadingMessage()
{
    // The qualified name runs the base version; a plain call would recurse. The request for a card
    // is shown again even if hiding failed, and the earlier failure wins: hidden E_FAIL with asked
    // S_OK returns E_FAIL, while hidden S_OK returns whatever `asked` holds.
    const HRESULT hidden = MFACredential::hideSmartcardLoadingMessage();
    const HRESULT asked = _showConnectSCMessage();
    return FAILED(hidden) ? hidden : asked;
}

UINT LoadSmartCardsCredential::_getTileImageId() { return kSmartCardImage; }

int LoadSmartCardsCredential::_getTitleMessageId() { return kTitleMessage; }

nc::LastUsedAuthenticationMethod LoadSmartCardsCredential::getAuthMethod() { return nc::kSmartcard; }

HRESULT LoadSmartCardsCredential::_configureFirstFactor()
{
    QV_TRACE(nc::logging::DEBUG, "Id=", getId());
    return S_OK;
}

DWORD LoadSmartCardsCredential::_getFirstFactorFieldId() { return kSmartCard; }

// This tile holds no card of its own, so its first factor stays open however long it is selected.
bool LoadSmartCardsCredential::_isFirstFactorCompleted() { return false; }

void LoadSmartCardsCredential::_onUIConfigured() {}

void LoadSmartCardsCredential::_onMFALoadedInBackground() {}

HRESULT LoadSmartCardsCredential::_showConnectSCMessage()
{
    QV_TRACE(nc::logging::DEBUG, "Id=", getId());
    // The guard on the next line ends the transaction on each way out, including a failed step, so
    // it must directly follow the start.
    uiManager._startTransactionalMode();
    const UIManager::_endTransactionalModeOnExit endTransaction(uiManager);
    // The template is laid out first, so that the steps after it work on the final screen: the
    // loading message goes, then the request is written. The first failure skips the remaining
    // steps and is returned.
    HRESULT hr = _applyTemplate(ui_templates::kStatus, true);
    if (SUCCEEDED(hr)) hr = _hideLoadingMessage();
    if (SUCCEEDED(hr)) hr = _showFieldMessage(kSmartCard, kConnectSmartCardMessage, u"");
    return hr;
}

}  // namespace kestrov
