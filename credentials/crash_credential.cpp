/*
 * Answers LogonUI's credential interfaces for a tile that can show texts but cannot sign anyone
 * in. Its state is the vector `fields`, which initialize fills; until then GetFieldState and the
 * two string calls refuse every id. Advise stores LogonUI's sink, SetSelected sends the failure
 * text and the new Status state through it, and SetDeselected rebuilds the fields and sends them
 * again. The logon and connect calls answer E_NOTIMPL. Work that builds strings or fields for
 * LogonUI runs inside guardedCall, so that C++ exceptions stay off the COM boundary.
 */
#include "credentials/crash_credential.h"

#include <string>

#include "com/com_guard.h"
#include "com/com_share.h"
#include "com/module_references.h"
#include "machine/windows/png_bitmap.h"
#include "platform/shlwapi.h"
#include "runtime/message_table.h"
#include "runtime/secure_buffer.h"
#include "runtime/text_conversion.h"
#include "tiles/credential_identity.h"
#include "tiles/field_descriptors.h"

namespace kestrov {

namespace {

// These numbers serve both as positions in `fields` and as the ids sent to LogonUI, so they must
// follow the order of CRASH_FIELD_DESCRIPTORS. Id 2 has no constant because nothing here treats
// that field apart.
constexpr DWORD kImage = 0;
constexpr DWORD kTitle = 1;
constexpr DWORD kStatus = 3;

constexpr std::int32_t kTitleMessage = 94;   // "Quorvane authentication"
constexpr std::int32_t kFailureMessage = 152;
constexpr UINT kTileImage = 110;

// The tile's texts come from the en_US table itself, never through the environment.
std::u16string crashMessage(std::int32_t id)
{
    static const std::string language = "en_US";
    return nc::utf8ToWide(nc::i18n::formatMessage(nc::i18n::getMessageTable(language), id));
}

// Picks the fields whose displayed text _resetUI may blank. Other types, such as the image, have
// no text to clear and give false.
bool isTextType(CREDENTIAL_PROVIDER_FIELD_TYPE type)
{
    return type == CPFT_LARGE_TEXT || type == CPFT_SMALL_TEXT || type == CPFT_EDIT_TEXT ||
           type == CPFT_PASSWORD_TEXT;
}

}  // namespace

// The tile has no use for the flags.
CrashCredential::CrashCredential(CREDENTIAL_PROVIDER_USAGE_SCENARIO cpus, DWORD /*flags*/)
    : cpus(cpus)
{
    // Counts the tile as a user of the module, so the DLL is not unloaded while LogonUI still
    // holds it. The destructor gives this reference back, so the two calls must stay paired.
    DllAddRef();
}

CrashCredential::~CrashCredential() { DllRelease(); }

// Both ICredentialProviderCredential2 and the connectable interface derive from
// ICredentialProviderCredential, so a direct conversion of `this` would be ambiguous. Going
// through the first gives the sink the same pointer on each call.
ICredentialProviderCredential* CrashCredential::primary() noexcept
{
    return static_cast<ICredentialProviderCredential2*>(this);
}

DWORD CrashCredential::getFieldDescriptorCount() noexcept { return CRASH_FIELD_COUNT; }

HRESULT CrashCredential::getFieldDescriptor(DWORD index, CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR** out)
{
    if (index >= CRASH_FIELD_COUNT || out == nullptr) return E_INVALIDARG;
    return copyFieldDescriptor(CRASH_FIELD_DESCRIPTORS[index],
                               CRASH_FIELD_DESCRIPTORS[index].pszLabel, out);
}

// ---- Set-up ---------------------------------------------------------------------------------

HRESULT CrashCredential::initialize()
{
    // _resetUI calls this again on a live tile. Without the clear, a second run would append
    // another set of fields and the vector's size would no longer equal CRASH_FIELD_COUNT, which
    // SetSelected checks.
    fields.clear();
    for (const CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR& descriptor : CRASH_FIELD_DESCRIPTORS)
        fields.push_back(createCredentialField(descriptor));

    // In CredUI the tile shows no image and no status: everything stays hidden but the Title.
    if (cpus != CPUS_CREDUI) {
        fields[kImage]->state = CPFS_DISPLAY_IN_BOTH;
        fields[kTitle]->state = CPFS_DISPLAY_IN_DESELECTED_TILE;
        fields[kStatus]->state = CPFS_DISPLAY_IN_SELECTED_TILE;
        fields[kStatus]->interactiveState = CPFIS_FOCUSED;
    }

    const std::u16string title = crashMessage(kTitleMessage);
    // SetStringValue checks the id against `fields`, so the vector has to be filled before this
    // call.
    const HRESULT hr = SetStringValue(kTitle, title.c_str());
    if (FAILED(hr)) return hr;
    // Set outside the scenario test above, so the Title is visible in the deselected tile in
    // CredUI too.
    fields[kTitle]->state = CPFS_DISPLAY_IN_DESELECTED_TILE;
    fields[kTitle]->interactiveState = CPFIS_NONE;
    return S_OK;
}

HRESULT CrashCredential::initializeUI(bool) { return S_OK; }

HRESULT CrashCredential::_resetUI()
{
    // Rebuilding first drops the states SetSelected stored: Status goes back from CPFIS_NONE to
    // CPFIS_FOCUSED outside CredUI. The loop below then sends these fresh values.
    HRESULT hr = initialize();
    // The local copy keeps the sink alive through the loop, even if UnAdvise clears `events`
    // during one of the calls. Without a sink the rebuilt fields are still the result.
    const std::shared_ptr<ICredentialProviderCredentialEvents> sink = events;
    if (FAILED(hr) || !sink) return hr;

    for (const std::shared_ptr<CredentialField>& field : fields) {
        // The first failing call ends the loop, so later fields keep what LogonUI showed before.
        hr = sink->SetFieldState(primary(), field->id, field->state);
        if (FAILED(hr)) return hr;
        hr = sink->SetFieldInteractiveState(primary(), field->id, field->interactiveState);
        if (FAILED(hr)) return hr;
        // SetSelected sent its failure text to the display only, so the display has to be blanked
        // here as well. The Title is left out because its text must stay.
        if (field->id != kTitle && isTextType(field->type)) {
            hr = sink->SetFieldString(primary(), field->id, u"");
            if (FAILED(hr)) return hr;
        }
    }
    return hr;
}

// ---- IUnknown -------------------------------------------------------------------------------

HRESULT CrashCredential::QueryInterface(REFIID riid, void** ppv)
{
    return guardedCall([&] { return queryTileInterface(this, cpus, riid, ppv); });
}

ULONG CrashCredential::AddRef() { return static_cast<ULONG>(++refCount); }

ULONG CrashCredential::Release()
{
    // The result is kept in a local because `count` is still needed after `delete this`, when no
    // member may be touched. Using the value of the decrement itself lets exactly one thread see
    // 0.
    const std::int64_t count = --refCount;
    if (count == 0) delete this;
    return static_cast<ULONG>(count);
}

// ---- LogonUI's sink -------------------------------------------------------------------------

HRESULT CrashCredential::Advise(ICredentialProviderCredentialEvents* pcpce)
{
    if (pcpce == nullptr) return E_INVALIDARG;
    // A further Advise replaces the earlier sink.
    events = shareComReference(pcpce);
    return S_OK;
}

HRESULT CrashCredential::UnAdvise()
{
    // From here on SetSelected sends nothing and still returns S_OK, and _resetUI only rebuilds
    // the fields.
    events.reset();
    return S_OK;
}

// ---- Selection ------------------------------------------------------------------------------

HRESULT CrashCredential::SetSelected(BOOL*)
{
    return guardedCall([&] {
        const std::u16string text = crashMessage(kFailureMessage);
        const std::shared_ptr<ICredentialProviderCredentialEvents> sink = events;
        if (!sink) return S_OK;
        // Only LogonUI's display takes the text; the stored Status value stays as it is.
        HRESULT hr = sink->SetFieldString(primary(), kStatus, text.c_str());
        // Before initialize has run, `fields` is empty and indexing it would be out of range; the
        // text is then sent without any state change. The stored states are updated before the
        // sink is told, so GetFieldState agrees with the display.
        if (SUCCEEDED(hr) && fields.size() == CRASH_FIELD_COUNT) {
            fields[kStatus]->state = CPFS_DISPLAY_IN_SELECTED_TILE;
            fields[kStatus]->interactiveState = CPFIS_NONE;
            hr = sink->SetFieldState(primary(), kStatus, CPFS_DISPLAY_IN_SELECTED_TILE);
            if (SUCCEEDED(hr)) sink->SetFieldInteractiveState(primary(), kStatus, CPFIS_NONE);
        }
        // A failed sink call only cuts the sequence short; the selection itself still succeeds.
        return S_OK;
    });
}

HRESULT CrashCredential::SetDeselected()
{
    return guardedCall([&] { return _resetUI(); });
}

// ---- Field values ---------------------------------------------------------------------------

HRESULT CrashCredential::GetFieldState(DWORD dwFieldID, CREDENTIAL_PROVIDER_FIELD_STATE* pcpfs,
                                       CREDENTIAL_PROVIDER_FIELD_INTERACTIVE_STATE* pcpfis)
{
    // The bound is the vector's size, not CRASH_FIELD_COUNT, so before initialize even id 0 is
    // refused.
    if (dwFieldID >= fields.size() || pcpfs == nullptr || pcpfis == nullptr) return E_INVALIDARG;
    *pcpfs = fields[dwFieldID]->state;
    *pcpfis = fields[dwFieldID]->interactiveState;
    return S_OK;
}

HRESULT CrashCredential::GetStringValue(DWORD dwFieldID, LPWSTR* ppsz)
{
    return guardedCall([&] {
        if (dwFieldID >= fields.size()) return E_INVALIDARG;
        nc::SecureWString value = fields[dwFieldID]->GetSecureValue();
        // SHStrDupW allocates the copy with CoTaskMemAlloc and the caller frees it; the local
        // SecureWString ends with this call.
        return SHStrDupW(value.data(), ppsz);
    });
}

HRESULT CrashCredential::GetBitmapValue(DWORD dwFieldID, HBITMAP* phbmp)
{
    // Every accepted id, the count itself included, shows the tile image.
    if (dwFieldID > fields.size() || phbmp == nullptr) return E_INVALIDARG;
    return LoadPngBitmap(kTileImage, phbmp);
}

HRESULT CrashCredential::GetCheckboxValue(DWORD, BOOL*, LPWSTR*) { return E_NOTIMPL; }

// Whatever id is asked about, the button is placed next to Status, the text the selected tile
// shows.
HRESULT CrashCredential::GetSubmitButtonValue(DWORD, DWORD* pdwAdjacentTo)
{
    if (pdwAdjacentTo == nullptr) return E_INVALIDARG;
    *pdwAdjacentTo = kStatus;
    return S_OK;
}

// The tile has no combo box, so each id reports zero items. Both outputs are written, so the
// caller reads no leftover values.
HRESULT CrashCredential::GetComboBoxValueCount(DWORD, DWORD* pcItems, DWORD* pdwSelectedItem)
{
    if (pcItems == nullptr || pdwSelectedItem == nullptr) return E_INVALIDARG;
    *pcItems = 0;
    *pdwSelectedItem = 0;
    return S_OK;
}

HRESULT CrashCredential::GetComboBoxValueAt(DWORD, DWORD, LPWSTR* ppszItem)
{
    if (ppszItem == nullptr) return E_INVALIDARG;
    *ppszItem = nullptr;
    return S_OK;
}

// Used by LogonUI and by initialize for the Title. A null text is refused, while an empty one is
// stored. The change reaches only the stored value; the sink is not told.
HRESULT CrashCredential::SetStringValue(DWORD dwFieldID, LPCWSTR psz)
{
    return guardedCall([&] {
        if (dwFieldID >= fields.size() || psz == nullptr) return E_INVALIDARG;
        fields[dwFieldID]->SetValue(psz);
        return S_OK;
    });
}

HRESULT CrashCredential::SetCheckboxValue(DWORD, BOOL) { return E_NOTIMPL; }
HRESULT CrashCredential::SetComboBoxSelectedValue(DWORD, DWORD) { return S_OK; }
HRESULT CrashCredential::CommandLinkClicked(DWORD) { return E_NOTIMPL; }

// ---- Logon ----------------------------------------------------------------------------------

HRESULT CrashCredential::GetSerialization(CREDENTIAL_PROVIDER_GET_SERIALIZATION_RESPONSE*,
                                          CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION*, LPWSTR*,
                                          CREDENTIAL_PROVIDER_STATUS_ICON*)
{
    return E_NOTIMPL;
}

HRESULT CrashCredential::ReportResult(NTSTATUS, NTSTATUS, LPWSTR*,
                                      CREDENTIAL_PROVIDER_STATUS_ICON*)
{
    return E_NOTIMPL;
}

// Succeeds with a null SID, as the tile belongs to no particular user.
HRESULT CrashCredential::GetUserSid(LPWSTR* sid)
{
    if (sid == nullptr) return E_INVALIDARG;
    *sid = nullptr;
    return S_OK;
}

HRESULT CrashCredential::Connect(IQueryContinueWithStatus*) { return E_NOTIMPL; }
HRESULT CrashCredential::Disconnect() { return E_NOTIMPL; }

HRESULT CrashCredential::GetFieldOptions(DWORD, CREDENTIAL_PROVIDER_CREDENTIAL_FIELD_OPTIONS* options)
{
    if (options == nullptr) return E_INVALIDARG;
    *options = CPCFO_NONE;
    return S_OK;
}

}  // namespace kestrov
