// The tile as a COM object: its identity, its reference count and module reference, LogonUI's
// events sink, and the guarded wrappers that turn each COM method into its ...Internal operation.
#include "tiles/credential.h"

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "com/com_guard.h"
#include "com/debug_output.h"
#include "com/module_references.h"
#include "identity/windows_user/windows_user.h"
#include "machine/windows/utilities.h"
#include "platform/shlwapi.h"
#include "runtime/seams.h"
#include "runtime/text_conversion.h"
#include "runtime/uuid.h"
#include "tiles/credential_identity.h"
#include "tiles/credential_owner.h"
#include "tiles/field_descriptors.h"

namespace kestrov {

DWORD Credential::getFieldDescriptorCount() noexcept { return FIELD_COUNT; }

HRESULT Credential::getFieldDescriptor(DWORD index, CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR** out)
{
    nc::logging::xtrace("kestrov::Credential::getFieldDescriptor", "(", "index=", index, ")");
    if (index >= FIELD_COUNT || out == nullptr) return E_INVALIDARG;

    CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR descriptor = FIELD_DESCRIPTORS[index];
    if (index == toIndex(FieldId::Otp) && util::IsLowerThanWindows8())
        descriptor.cpft = CPFT_EDIT_TEXT;
    if (descriptor.pszLabel == nullptr) return copyFieldDescriptor(descriptor, nullptr, out);
    const std::u16string label = getFieldLabel(index);
    return copyFieldDescriptor(descriptor, label.c_str(), out);
}

// ---- Construction and destruction ---------------------------------------------------------------

namespace {

// 1, 2, ... in the order the tiles are made; 0 names no tile.
std::uint64_t nextSerial() noexcept
{
    static std::atomic<std::uint64_t> last{0};
    return ++last;
}

}  // namespace

Credential::Credential(SidMode sidMode, CREDENTIAL_PROVIDER_USAGE_SCENARIO cpus, DWORD flags,
                       Provider* provider, const UITemplate& uiTemplate,
                       std::shared_ptr<User> user)
    : sidMode(sidMode),
      cpus(cpus),
      flags(flags),
      fields(_makeFields()),
      provider(provider),
      window(std::make_shared<HWND>(nullptr)),
      uiManager(this),
      uiTemplate(uiTemplate),
      id(nc::generateUuid()),
      user(std::move(user)),
      serial_(nextSerial())
{
    debugOutput("Credential::Credential() and DllAddRef()");
    const nc::logging::ScopeTrace trace(nc::logging::DEBUG, "kestrov::Credential::Credential",
                                        "Creating credential: ", static_cast<const void*>(this));
    DllAddRef();
}

Credential::~Credential()
{
    debugOutput("Credential::~Credential() and DllRelease()");
    const nc::logging::ScopeTrace trace(nc::logging::DEBUG, "kestrov::Credential::~Credential",
                                        "Destroying credential: ", static_cast<const void*>(this));
    DllRelease();
    // The members go after this body; a sink still held is released with `events`.
}

// ---- IUnknown -----------------------------------------------------------------------------------

HRESULT Credential::QueryInterface(REFIID riid, void** ppv)
{
    return guardedCall([&] { return queryTileInterface(this, cpus, riid, ppv); });
}

ULONG Credential::AddRef()
{
    const nc::logging::ScopeTrace trace(nc::logging::XTRCE, "kestrov::Credential::AddRef",
                                        static_cast<const void*>(this), " ref= ", refCount.load());
    return static_cast<ULONG>(++refCount);
}

ULONG Credential::Release()
{
    const std::int64_t count = [this] {
        const nc::logging::ScopeTrace trace(nc::logging::XTRCE, "kestrov::Credential::Release",
                                            static_cast<const void*>(this), " ref= ",
                                            refCount.load());
        return --refCount;
    }();
    // The trace is closed before the object goes: it must not outlive what it names.
    if (count == 0) delete this;
    return static_cast<ULONG>(count);
}

// ---- ICredentialProviderCredential --------------------------------------------------------------

HRESULT Credential::Advise(ICredentialProviderCredentialEvents* pcpce)
{
    return guardedCall([&] { return AdviseInternal(pcpce); });
}

HRESULT Credential::UnAdvise()
{
    return guardedCall([&] { return UnAdviseInternal(); });
}

std::shared_ptr<Credential> Credential::shareIfAlive() noexcept
{
    std::int64_t count = refCount.load();
    while (count > 0)
        if (refCount.compare_exchange_weak(count, count + 1)) return adoptComReference(this);
    return nullptr;
}

HRESULT Credential::SetSelected(BOOL* pbAutoLogon)
{
    // A refused call selects nothing.
    if (pbAutoLogon == nullptr) return E_INVALIDARG;
    return guardedCall([&] {
        // The record's write, the end of the selection it replaced and the tile kind's selection
        // are one step against LogonUI's other thread: its selection or deselection of either
        // tile runs wholly before or wholly after this one.
        const auto held = _selectionRecord().hold();
        const TileSelection::Selected selected = _selectionRecord().select(serial_);
        nc::seam(nc::seams::kSelectionRecorded);
        // The tile selected before, which LogonUI sent no SetDeselected, ends what its selection
        // started; no tile lock is held here.
        if (CredentialOwner* owner = _selectionOwner(); owner != nullptr && selected.replaced != 0)
            owner->selectionMovedFrom(selected.replaced);
        return _selectedByLogonUI(pbAutoLogon);
    });
}

HRESULT Credential::SetDeselected()
{
    return guardedCall([&] {
        // The record's write and the tile kind's deselection are one step: a new selection of
        // this tile on LogonUI's other thread comes wholly before or wholly after both.
        const auto held = _selectionRecord().hold();
        // From here on nothing queued under the selection acts any more.
        _selectionRecord().deselect(serial_);
        nc::seam(nc::seams::kDeselectionRecorded);
        return SetDeselectedInternal();
    });
}

HRESULT Credential::_selectedByLogonUI(BOOL* pbAutoLogon) { return SetSelectedInternal(pbAutoLogon); }

TileSelection& Credential::_selectionRecord() const
{
    CredentialOwner* owner = _selectionOwner();
    return owner != nullptr ? owner->tileSelection() : ownSelection_;
}

std::optional<std::uint64_t> Credential::selectionSequence() const
{
    return _selectionRecord().sequenceOf(serial_);
}

bool Credential::isSelectedAs(std::uint64_t sequence) const
{
    return _selectionRecord().holds(serial_, sequence);
}

HRESULT Credential::GetFieldState(DWORD dwFieldID, CREDENTIAL_PROVIDER_FIELD_STATE* pcpfs,
                                  CREDENTIAL_PROVIDER_FIELD_INTERACTIVE_STATE* pcpfis)
{
    return guardedCall([&] { return GetFieldStateInternal(dwFieldID, pcpfs, pcpfis); });
}

HRESULT Credential::GetStringValue(DWORD dwFieldID, LPWSTR* ppsz)
{
    return guardedCall([&] {
        // The value lives only in wiping buffers until LogonUI's own copy is made.
        if (ppsz == nullptr) return E_INVALIDARG;
        nc::SecureWString value;
        const HRESULT hr = GetStringValueInternal(dwFieldID, value);
        if (FAILED(hr)) return hr;
        return SHStrDupW(value.c_str(), ppsz);
    });
}

HRESULT Credential::GetBitmapValue(DWORD dwFieldID, HBITMAP* phbmp)
{
    return guardedCall([&] { return GetBitmapValueInternal(dwFieldID, phbmp); });
}

HRESULT Credential::GetCheckboxValue(DWORD dwFieldID, BOOL* pbChecked, LPWSTR* ppszLabel)
{
    return guardedCall([&] { return GetCheckboxValueInternal(dwFieldID, pbChecked, ppszLabel); });
}

HRESULT Credential::GetSubmitButtonValue(DWORD dwFieldID, DWORD* pdwAdjacentTo)
{
    return guardedCall([&] { return GetSubmitButtonValueInternal(dwFieldID, pdwAdjacentTo); });
}

HRESULT Credential::GetComboBoxValueCount(DWORD dwFieldID, DWORD* pcItems, DWORD* pdwSelectedItem)
{
    return guardedCall(
        [&] { return GetComboBoxValueCountInternal(dwFieldID, pcItems, pdwSelectedItem); });
}

HRESULT Credential::GetComboBoxValueAt(DWORD dwFieldID, DWORD dwItem, LPWSTR* ppszItem)
{
    return guardedCall([&] { return GetComboBoxValueAtInternal(dwFieldID, dwItem, ppszItem); });
}

HRESULT Credential::SetStringValue(DWORD dwFieldID, LPCWSTR psz)
{
    // What the user typed is stored, never echoed back to LogonUI.
    return guardedCall([&] { return SetStringValueInternal(dwFieldID, psz, false); });
}

HRESULT Credential::SetCheckboxValue(DWORD dwFieldID, BOOL bChecked)
{
    return guardedCall([&] { return SetCheckboxValueInternal(dwFieldID, bChecked, nullptr); });
}

HRESULT Credential::SetComboBoxSelectedValue(DWORD dwFieldID, DWORD dwSelectedItem)
{
    return guardedCall(
        [&] { return SetComboBoxSelectedValueInternal(dwFieldID, dwSelectedItem); });
}

HRESULT Credential::CommandLinkClicked(DWORD dwFieldID)
{
    return guardedCall([&] { return CommandLinkClickedInternal(dwFieldID); });
}

HRESULT Credential::GetSerialization(CREDENTIAL_PROVIDER_GET_SERIALIZATION_RESPONSE* pcpgsr,
                                     CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION* pcpcs,
                                     LPWSTR* ppszOptionalStatusText,
                                     CREDENTIAL_PROVIDER_STATUS_ICON* pcpsiOptionalStatusIcon)
{
    return guardedCall([&] {
        return GetSerializationInternal(pcpgsr, pcpcs, ppszOptionalStatusText,
                                        pcpsiOptionalStatusIcon);
    });
}

HRESULT Credential::ReportResult(NTSTATUS ntsStatus, NTSTATUS ntsSubstatus,
                                 LPWSTR* ppszOptionalStatusText,
                                 CREDENTIAL_PROVIDER_STATUS_ICON* pcpsiOptionalStatusIcon)
{
    return guardedCall([&] {
        return ReportResultInternal(ntsStatus, ntsSubstatus, ppszOptionalStatusText,
                                    pcpsiOptionalStatusIcon);
    });
}

HRESULT Credential::GetUserSid(LPWSTR* ppszSid)
{
    return guardedCall([&] { return GetUserSidInternal(ppszSid); });
}

HRESULT Credential::Connect(IQueryContinueWithStatus* pqcws)
{
    return guardedCall([&] { return ConnectInternal(pqcws); });
}

HRESULT Credential::Disconnect()
{
    return guardedCall([&] { return DisconnectInternal(); });
}

HRESULT Credential::GetFieldOptions(DWORD dwFieldID,
                                    CREDENTIAL_PROVIDER_CREDENTIAL_FIELD_OPTIONS* pcpcfo)
{
    return guardedCall([&] { return GetFieldOptionsInternal(dwFieldID, pcpcfo); });
}

// ---- LogonUI's sink -----------------------------------------------------------------------------

HRESULT Credential::AdviseInternal(ICredentialProviderCredentialEvents* pcpce)
{
    const nc::logging::ScopeTrace trace(nc::logging::TRACE, "kestrov::Credential::AdviseInternal",
                                        "Id=", id, " pcpce=", static_cast<const void*>(pcpce));
    if (pcpce == nullptr) return E_INVALIDARG;

    // The earlier sink goes first, so a tile never holds two.
    const HRESULT hr = UnAdviseInternal();
    std::shared_ptr<ICredentialProviderCredentialEvents> sink = shareComReference(pcpce);
    {
        const std::lock_guard lock(eventsMutex);
        events = sink;
    }

    HWND parent = nullptr;
    const HRESULT windowResult = sink->OnCreatingWindow(&parent);
    if (SUCCEEDED(windowResult))
        *window = parent;
    else
        nc::logging::error("Unable to set OnCreatingWindow method, rval=",
                           static_cast<std::int32_t>(windowResult));
    return hr;
}

HRESULT Credential::UnAdviseInternal()
{
    const nc::logging::ScopeTrace trace(nc::logging::TRACE,
                                        "kestrov::Credential::UnAdviseInternal", "Id=", id);
    std::shared_ptr<ICredentialProviderCredentialEvents> released;
    {
        const std::lock_guard lock(eventsMutex);
        released.swap(events);
    }
    // The sink's Release, when this was its last share, runs here, outside the lock.
    return S_OK;
}

std::shared_ptr<ICredentialProviderCredentialEvents> Credential::currentEvents() const
{
    const std::lock_guard lock(eventsMutex);
    return events;
}

// ---- ICredentialProviderCredential2 and the connectable interface -------------------------------

HRESULT Credential::GetUserSidInternal(LPWSTR* ppszSid)
{
    const nc::logging::ScopeTrace trace(nc::logging::DEBUG,
                                        "kestrov::Credential::GetUserSidInternal",
                                        "ppszSid=", static_cast<const void*>(ppszSid));
    if (ppszSid == nullptr) return E_INVALIDARG;

    switch (sidMode) {
    case SidMode::None:
        *ppszSid = nullptr;
        return S_OK;
    case SidMode::User: {
        const std::shared_ptr<User> owner = getUser();
        if (!owner) {
            // A tile without a user answers as one for another user does.
            *ppszSid = nullptr;
            return S_FALSE;
        }
        const std::u16string sid = nc::utf8ToWide(owner->sid);
        nc::logging::trace("sid: ", owner->sid);
        return SHStrDupW(sid.c_str(), ppszSid);
    }
    case SidMode::OtherUser:
        *ppszSid = nullptr;
        return S_FALSE;
    }
    return E_FAIL;
}

HRESULT Credential::DisconnectInternal()
{
    nc::logging::debug("kestrov::Credential::DisconnectInternal", "()");
    return E_NOTIMPL;
}

// ---- Simple base answers ------------------------------------------------------------------------

std::shared_ptr<User> Credential::getUser()
{
    const std::lock_guard lock(userMutex);
    return user;
}

void Credential::setUser(std::shared_ptr<User> replacement)
{
    std::shared_ptr<User> previous;
    {
        const std::lock_guard lock(userMutex);
        previous = std::exchange(user, std::move(replacement));
    }
    // The previous user goes outside the lock: its end may run the user's own clean-up.
}

bool Credential::hasPendingBackgroundTask() { return false; }

bool Credential::_hasUserPassword() { return true; }

int Credential::_getTitleMessageId() { return 97; }  // "Password"

UITemplate Credential::_getUITemplate() { return uiTemplate; }

}  // namespace kestrov
