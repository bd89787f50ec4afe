// The error tile: an error text with the warning glyph and a Retry link that makes LogonUI
// enumerate the tiles again.
#include "credentials/error_credential.h"

#include <utility>

#include "credentials/status_tile_answers.h"
#include "runtime/log.h"
#include "runtime/messages.h"
#include "runtime/scope_trace.h"
#include "runtime/text_conversion.h"
#include "tiles/field_ids.h"
#include "tiles/glyphs.h"
#include "tiles/offered_link.h"
#include "tiles/ui_template.h"

namespace kestrov {
namespace {

// Ids in the message table, apart from the last constant, which is an image resource.
constexpr int kTryAgainMessage = 108;
constexpr int kProductTitleMessage = 94;
constexpr UINT kErrorTileImage = 110;

}  // namespace

// Inside the initialiser list `errorText` and `retryText` name the parameters, not the members, so
// the empty test looks at the caller's text: "" gives message 108, "Again" is kept as it is.
// `owner` is tested before its provider is read because it may be null. `sidMode` is cast without
// a range check, so the caller must pass a valid SidMode value.
ErrorCredential::ErrorCredential(CREDENTIAL_PROVIDER_USAGE_SCENARIO cpus, DWORD flags,
                                 CredentialOwner* owner, std::string errorText,
                                 std::string retryText, int sidMode, std::shared_ptr<User> user)
    : Credential(static_cast<SidMode>(sidMode), cpus, flags,
                 owner != nullptr ? owner->provider() : nullptr, ui_templates::kStatus,
                 std::move(user)),
      errorText(std::move(errorText)),
      retryText(retryText.empty() ? nc::i18n::getMessage(kTryAgainMessage) : std::move(retryText)),
      owner_(owner)
{
}

ErrorCredential::~ErrorCredential()
{
    nc::logging::debug("kestrov::ErrorCredential::~ErrorCredential");
}

HRESULT ErrorCredential::SetSelectedInternal(BOOL*)
{
    QV_TRACE(nc::logging::DEBUG, "Id=", getId());
    HRESULT hr = _showFieldTextUtf8(toIndex(FieldId::FingerprintMessage), errorText,
                                    glyphs::warning());
    // The link is switched on only once the error text is showing; if the text fails, its failure
    // is returned and the link is left alone.
    if (SUCCEEDED(hr)) hr = _toggleRetryBtn(true);
    return hr;
}

HRESULT ErrorCredential::SetDeselectedInternal()
{
    QV_TRACE(nc::logging::DEBUG, "Id=", getId());
    // Nothing needs undoing, since each selection sends the text and the link again.
    return S_OK;
}

HRESULT ErrorCredential::GetComboBoxValueCountInternal(DWORD, DWORD* pcItems,
                                                       DWORD* pdwSelectedItem)
{
    return status_tile::noComboBoxItems(pcItems, pdwSelectedItem);
}

HRESULT ErrorCredential::GetComboBoxValueAtInternal(DWORD, DWORD, LPWSTR* ppszItem)
{
    return status_tile::noComboBoxItem(ppszItem);
}

HRESULT ErrorCredential::SetComboBoxSelectedValueInternal(DWORD, DWORD) { return S_OK; }

HRESULT ErrorCredential::CommandLinkClickedInternal(DWORD dwFieldID)
{
    nc::logging::debug("kestrov::ErrorCredential::CommandLinkClickedInternal(dwFieldId=",
                       dwFieldID, ")");
    // Retry is the one link this tile handles, so another id counts as a caller's mistake and not
    // as an idle click.
    if (dwFieldID != toIndex(FieldId::Retry)) return E_INVALIDARG;
    // A Retry click that arrives while the link is not on offer, or on a tile without an owner, is
    // accepted with S_OK and starts no refresh.
    if (offersLink(*this, dwFieldID) && owner_ != nullptr) owner_->refreshCredentials();
    return S_OK;
}

HRESULT ErrorCredential::GetSerializationInternal(CREDENTIAL_PROVIDER_GET_SERIALIZATION_RESPONSE*,
                                                  CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION*,
                                                  LPWSTR*, CREDENTIAL_PROVIDER_STATUS_ICON*)
{
    return S_OK;
}

HRESULT ErrorCredential::ReportResultInternal(NTSTATUS, NTSTATUS, LPWSTR*,
                                              CREDENTIAL_PROVIDER_STATUS_ICON*)
{
    return S_OK;
}

HRESULT ErrorCredential::ConnectInternal(IQueryContinueWithStatus*) { return S_OK; }

// The constructor has already fixed both texts, and they are sent to the display only on
// selection, so no set-up is left.
HRESULT ErrorCredential::initialize() { return S_OK; }

UINT ErrorCredential::_getTileImageId() { return kErrorTileImage; }

// The texts are held as UTF-8 and converted at each call, because Windows takes UTF-16.
std::u16string ErrorCredential::_getRetryButtonTitle() { return nc::utf8ToWide(retryText); }

int ErrorCredential::_getTitleMessageId() { return kProductTitleMessage; }

}  // namespace kestrov
