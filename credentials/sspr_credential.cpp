// The password-reset tile: a link to the identity server's self-service password-reset page.
#include "credentials/sspr_credential.h"

#include "credentials/status_tile_answers.h"
#include "runtime/log.h"
#include "runtime/scope_trace.h"
#include "tiles/field_ids.h"
#include "tiles/offered_link.h"
#include "tiles/ui_template.h"

namespace kestrov {
namespace {

constexpr int kPasswordResetTitleMessage = 149;
constexpr UINT kPasswordResetTileImage = 122;

}  // namespace

// The base gets the status template as its layout and null for the other pointers, so an override
// added here must not expect a user or provider behind it.
SSPRCredential::SSPRCredential()
    : Credential(SidMode::None, CPUS_INVALID, 0, nullptr, ui_templates::kStatusCredUI, nullptr)
{
    nc::logging::info("Adding SSPR credential");
}

SSPRCredential::~SSPRCredential()
{
    nc::logging::debug("kestrov::SSPRCredential::~SSPRCredential");
}

// The reset link is set up only once the beta warning step has succeeded; if that step fails, the
// link is skipped and the selection still answers S_OK. The auto-logon flag is never written, so
// it keeps the value the caller gave it.
HRESULT SSPRCredential::SetSelectedInternal(BOOL*)
{
    QV_TRACE(nc::logging::DEBUG, "Id=", getId());
    // What the two steps answer does not stop the selection: the tile has nothing else to show.
    if (SUCCEEDED(_toggleBetaWarning())) _toggleSSPR();
    return S_OK;
}

HRESULT SSPRCredential::SetDeselectedInternal()
{
    QV_TRACE(nc::logging::DEBUG, "Id=", getId());
    return S_OK;
}

HRESULT SSPRCredential::GetComboBoxValueCountInternal(DWORD, DWORD* pcItems,
                                                      DWORD* pdwSelectedItem)
{
    // The field id is ignored: each field gets zero items and selection 0, and a null out pointer
    // is skipped.
    return status_tile::noComboBoxItems(pcItems, pdwSelectedItem);
}

HRESULT SSPRCredential::GetComboBoxValueAtInternal(DWORD, DWORD, LPWSTR* ppszItem)
{
    return status_tile::noComboBoxItem(ppszItem);
}

HRESULT SSPRCredential::SetComboBoxSelectedValueInternal(DWORD, DWORD) { return S_OK; }

HRESULT SSPRCredential::CommandLinkClickedInternal(DWORD dwFieldID)
{
    nc::logging::trace("kestrov::SSPRCredential::CommandLinkClickedInternal(dwFieldId=", dwFieldID,
                       ")");
    // The id is checked before the link's state: a wrong id is the caller's error, while the
    // Command field with no link on offer does nothing and still answers S_OK.
    if (dwFieldID != toIndex(FieldId::Command)) return E_INVALIDARG;
    if (offersLink(*this, dwFieldID)) _handleSSPRLink();
    return S_OK;
}

HRESULT SSPRCredential::GetSerializationInternal(CREDENTIAL_PROVIDER_GET_SERIALIZATION_RESPONSE*,
                                                 CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION*,
                                                 LPWSTR*, CREDENTIAL_PROVIDER_STATUS_ICON*)
{
    // None of the out parameters is written, so the caller reads back its own initial values.
    return S_OK;
}

HRESULT SSPRCredential::ReportResultInternal(NTSTATUS, NTSTATUS, LPWSTR*,
                                             CREDENTIAL_PROVIDER_STATUS_ICON*)
{
    // Both status codes are ignored, since this tile submits no logon whose result could matter.
    return S_OK;
}

HRESULT SSPRCredential::ConnectInternal(IQueryContinueWithStatus*) { return S_OK; }

HRESULT SSPRCredential::initialize() { return S_OK; }

UINT SSPRCredential::_getTileImageId() { return kPasswordResetTileImage; }

int SSPRCredential::_getTitleMessageId() { return kPasswordResetTitleMessage; }

}  // namespace kestrov
