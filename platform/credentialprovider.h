// The credential-provider interfaces between LogonUI and a credential provider: the provider and
// its filter, LogonUI's user array and users, the credential (tile) interfaces, the event sinks
// LogonUI hands out, and the records and enumerations they exchange. The records that LogonUI
// reads as bytes have the Windows x64 layout, pinned below. Interface ids are the public Windows
// values.
#pragma once

#include <cstddef>

#include "platform/unknwn.h"
#include "platform/wingdi.h"
#include "platform/windows_types.h"

// ---- Enumerations -------------------------------------------------------------------------------

// A 32-bit value: LogonUI may pass one that the list does not name.
enum CREDENTIAL_PROVIDER_USAGE_SCENARIO : int {
    // The fixed underlying type makes every int a valid value of this enum, so a switch over it
    // needs a default branch for scenarios not listed here.
    CPUS_INVALID = 0,
    CPUS_LOGON = 1,
    CPUS_UNLOCK_WORKSTATION = 2,
    CPUS_CHANGE_PASSWORD = 3,
    CPUS_CREDUI = 4,
    CPUS_PLAP = 5,
};

enum CREDENTIAL_PROVIDER_FIELD_TYPE {
    // The type decides which getter of the tile serves the field: GetStringValue for the texts and
    // the command link, GetBitmapValue for the image, and the checkbox, combo box and submit
    // button each have their own.
    CPFT_INVALID = 0,
    CPFT_LARGE_TEXT = 1,
    CPFT_SMALL_TEXT = 2,
    CPFT_COMMAND_LINK = 3,
    CPFT_EDIT_TEXT = 4,
    CPFT_PASSWORD_TEXT = 5,
    CPFT_TILE_IMAGE = 6,
    CPFT_CHECKBOX = 7,
    CPFT_COMBOBOX = 8,
    CPFT_SUBMIT_BUTTON = 9,
};

enum CREDENTIAL_PROVIDER_FIELD_STATE {
    // The values add up like bits: selected (1) and deselected (2) together make
    // CPFS_DISPLAY_IN_BOTH (3).
    CPFS_HIDDEN = 0,
    CPFS_DISPLAY_IN_SELECTED_TILE = 1,
    CPFS_DISPLAY_IN_DESELECTED_TILE = 2,
    CPFS_DISPLAY_IN_BOTH = 3,
};

enum CREDENTIAL_PROVIDER_FIELD_INTERACTIVE_STATE {
    // Separate from visibility: GetFieldState reports both, while the sink changes each through
    // its own method. These are alternatives, not flags, so a field has one of them at a time.
    CPFIS_NONE = 0,
    CPFIS_READONLY = 1,
    CPFIS_DISABLED = 2,
    CPFIS_FOCUSED = 3,
};

enum CREDENTIAL_PROVIDER_GET_SERIALIZATION_RESPONSE {
    // Only CPGSR_RETURN_CREDENTIAL_FINISHED goes with a filled serialization record. The last name
    // differs from it by a single NO and means that none is handed over. A zeroed response reads
    // as "not finished", which leaves the user on the tile.
    CPGSR_NO_CREDENTIAL_NOT_FINISHED = 0,
    CPGSR_NO_CREDENTIAL_FINISHED = 1,
    CPGSR_RETURN_CREDENTIAL_FINISHED = 2,
    CPGSR_RETURN_NO_CREDENTIAL_FINISHED = 3,
};

enum CREDENTIAL_PROVIDER_STATUS_ICON {
    // Goes with the optional status text that GetSerialization and ReportResult may return.
    CPSI_NONE = 0,
    CPSI_ERROR = 1,
    CPSI_WARNING = 2,
    CPSI_SUCCESS = 3,
};

// What LogonUI's user array offers besides its users (flags).
enum CREDENTIAL_PROVIDER_ACCOUNT_OPTIONS {
    // Both bits may be set, giving 0x3. Combining enumerators with | yields an int, so the result
    // needs a cast back to this type.
    CPAO_NONE = 0x0,
    CPAO_EMPTY_LOCAL = 0x1,
    CPAO_EMPTY_CONNECTED = 0x2,
};

// Options of one field (flags).
enum CREDENTIAL_PROVIDER_CREDENTIAL_FIELD_OPTIONS {
    // One bit per option: a digits-only password field with the reveal button is 0x1 | 0x8 = 0x9,
    // cast back to the enum.
    CPCFO_NONE = 0x0,
    CPCFO_ENABLE_PASSWORD_REVEAL = 0x1,
    CPCFO_IS_EMAIL_ADDRESS = 0x2,
    CPCFO_ENABLE_TOUCH_KEYBOARD_AUTO_INVOKE = 0x4,
    CPCFO_NUMBERS_ONLY = 0x8,
    CPCFO_SHOW_ENGLISH_KEYBOARD = 0x10,
};

// The default tile index that means "none".
constexpr DWORD CREDENTIAL_PROVIDER_NO_DEFAULT = static_cast<DWORD>(-1);

// Apart from the usage scenario, these enums leave their size to the compiler. They cross the
// interface inside records or through pointers, where a different width would shift fields or
// write past the other side's variable.
static_assert(sizeof(CREDENTIAL_PROVIDER_USAGE_SCENARIO) == 4);
static_assert(sizeof(CREDENTIAL_PROVIDER_FIELD_TYPE) == 4);
static_assert(sizeof(CREDENTIAL_PROVIDER_FIELD_STATE) == 4);
static_assert(sizeof(CREDENTIAL_PROVIDER_FIELD_INTERACTIVE_STATE) == 4);
static_assert(sizeof(CREDENTIAL_PROVIDER_GET_SERIALIZATION_RESPONSE) == 4);
static_assert(sizeof(CREDENTIAL_PROVIDER_STATUS_ICON) == 4);
static_assert(sizeof(CREDENTIAL_PROVIDER_CREDENTIAL_FIELD_OPTIONS) == 4);

// ---- Records ------------------------------------------------------------------------------------

struct CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR {
    // The id that the tile and its sink use in their dwFieldID parameters. It is not the index
    // given to GetFieldDescriptorAt, though a provider may number both alike.
    DWORD dwFieldID;
    CREDENTIAL_PROVIDER_FIELD_TYPE cpft;
    // Task memory by COM convention, allocated for this descriptor: LogonUI frees the label
    // together with the descriptor, so it cannot point at a literal.
    LPWSTR pszLabel;
    GUID guidFieldType;
};
// 4 + 4 + 8 + 16 = 32: the fields fill the record without padding as long as the enum takes 4
// bytes and pointers take 8.
static_assert(sizeof(CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR) == 32);
static_assert(offsetof(CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR, dwFieldID) == 0);
static_assert(offsetof(CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR, cpft) == 4);
static_assert(offsetof(CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR, pszLabel) == 8);
static_assert(offsetof(CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR, guidFieldType) == 16);

struct CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION {
    ULONG ulAuthenticationPackage;
    // A GUID is aligned to 4 bytes, so it follows the ULONG directly at offset 4 and ends at 20.
    CLSID clsidCredentialProvider;
    // Length in bytes of the block at rgbSerialization, not in characters. For an interactive
    // logon this is the size that CredPackAuthenticationBufferW reports for its block.
    ULONG cbSerialization;
    // Copying the record copies only this pointer. A credential handed to LogonUI goes in task
    // memory, which LogonUI frees.
    BYTE* rgbSerialization;
};
static_assert(sizeof(CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION) == 32);
static_assert(offsetof(CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION, ulAuthenticationPackage) == 0);
static_assert(offsetof(CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION, clsidCredentialProvider) == 4);
static_assert(offsetof(CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION, cbSerialization) == 20);
static_assert(offsetof(CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION, rgbSerialization) == 24);

// A property of a LogonUI user: a property set and an id within it.
struct PROPERTYKEY {
    // A property is identified by both parts together; keys that share the set but differ in pid
    // name different properties.
    GUID fmtid;
    DWORD pid;
};
using REFPROPERTYKEY = const PROPERTYKEY&;
// 16 + 4 = 20 with 4-byte alignment, so nothing is added at the end; a member aligned to 8 would
// round the size up to 24.
static_assert(sizeof(PROPERTYKEY) == 20);

// A typed property value. The stand-in passes it only by pointer and never defines it.
struct PROPVARIANT;

// ---- GUIDs --------------------------------------------------------------------------------------

// Field types (guidFieldType) LogonUI gives a meaning to.
// {2D837775-F6CD-464E-A745-482FD0B47493}
inline constexpr GUID CPFG_CREDENTIAL_PROVIDER_LOGO = {
    0x2D837775, 0xF6CD, 0x464E, {0xA7, 0x45, 0x48, 0x2F, 0xD0, 0xB4, 0x74, 0x93}};
// {286BBFF3-BAD4-438F-B007-79B7267C3D48}
inline constexpr GUID CPFG_CREDENTIAL_PROVIDER_LABEL = {
    0x286BBFF3, 0xBAD4, 0x438F, {0xB0, 0x07, 0x79, 0xB7, 0x26, 0x7C, 0x3D, 0x48}};
// {088FA508-94A6-4430-A4CB-6FC6E3C0B9E2}
inline constexpr GUID CPFG_STYLE_LINK_AS_BUTTON = {
    0x088FA508, 0x94A6, 0x4430, {0xA4, 0xCB, 0x6F, 0xC6, 0xE3, 0xC0, 0xB9, 0xE2}};

// The qualified user name ("DOMAIN\user") of a LogonUI user.
// {DA520E51-F4E9-4739-AC82-02E0A95C9030}, 100
inline constexpr PROPERTYKEY PKEY_Identity_QualifiedUserName = {
    {0xDA520E51, 0xF4E9, 0x4739, {0xAC, 0x82, 0x02, 0xE0, 0xA9, 0x5C, 0x90, 0x30}}, 100};

// {D27C3481-5A1C-45B2-8AAA-C20EBBE8229E}
inline constexpr IID IID_ICredentialProvider = {
    0xD27C3481, 0x5A1C, 0x45B2, {0x8A, 0xAA, 0xC2, 0x0E, 0xBB, 0xE8, 0x22, 0x9E}};
// {A5DA53F9-D475-4080-A120-910C4A739880}
inline constexpr IID IID_ICredentialProviderFilter = {
    0xA5DA53F9, 0xD475, 0x4080, {0xA1, 0x20, 0x91, 0x0C, 0x4A, 0x73, 0x98, 0x80}};
// {095C1484-1C0C-4388-9C6D-500E61BF84BD}
inline constexpr IID IID_ICredentialProviderSetUserArray = {
    0x095C1484, 0x1C0C, 0x4388, {0x9C, 0x6D, 0x50, 0x0E, 0x61, 0xBF, 0x84, 0xBD}};
// {90C119AE-0F18-4520-A1F1-114366A40FE8}
inline constexpr IID IID_ICredentialProviderUserArray = {
    0x90C119AE, 0x0F18, 0x4520, {0xA1, 0xF1, 0x11, 0x43, 0x66, 0xA4, 0x0F, 0xE8}};
// {13793285-3EA6-40FD-B420-15F47DA41FBB}
inline constexpr IID IID_ICredentialProviderUser = {
    0x13793285, 0x3EA6, 0x40FD, {0xB4, 0x20, 0x15, 0xF4, 0x7D, 0xA4, 0x1F, 0xBB}};
// {63913A93-40C1-481A-818D-4072FF8C70CC}
inline constexpr IID IID_ICredentialProviderCredential = {
    0x63913A93, 0x40C1, 0x481A, {0x81, 0x8D, 0x40, 0x72, 0xFF, 0x8C, 0x70, 0xCC}};
// {FD672C54-40EA-4D6E-9B49-CFB1A7507BD7}
inline constexpr IID IID_ICredentialProviderCredential2 = {
    0xFD672C54, 0x40EA, 0x4D6E, {0x9B, 0x49, 0xCF, 0xB1, 0xA7, 0x50, 0x7B, 0xD7}};
// {9387928B-AC75-4BF9-8AB2-2B93C4A55290}
inline constexpr IID IID_IConnectableCredentialProviderCredential = {
    0x9387928B, 0xAC75, 0x4BF9, {0x8A, 0xB2, 0x2B, 0x93, 0xC4, 0xA5, 0x52, 0x90}};
// {DBC6FB30-C843-49E3-A645-573E6F39446A}
inline constexpr IID IID_ICredentialProviderCredentialWithFieldOptions = {
    0xDBC6FB30, 0xC843, 0x49E3, {0xA6, 0x45, 0x57, 0x3E, 0x6F, 0x39, 0x44, 0x6A}};
// {34201E5A-A787-41A3-A5A4-BD6DCF2A854E}
inline constexpr IID IID_ICredentialProviderEvents = {
    0x34201E5A, 0xA787, 0x41A3, {0xA5, 0xA4, 0xBD, 0x6D, 0xCF, 0x2A, 0x85, 0x4E}};
// {FA6FA76B-66B7-4B11-95F1-86171118E816}
inline constexpr IID IID_ICredentialProviderCredentialEvents = {
    0xFA6FA76B, 0x66B7, 0x4B11, {0x95, 0xF1, 0x86, 0x17, 0x11, 0x18, 0xE8, 0x16}};
// {B53C00B6-9922-4B78-B1F4-DDFE774DC39B}
inline constexpr IID IID_ICredentialProviderCredentialEvents2 = {
    0xB53C00B6, 0x9922, 0x4B78, {0xB1, 0xF4, 0xDD, 0xFE, 0x77, 0x4D, 0xC3, 0x9B}};
// {7307055C-B24A-486B-9F25-163E597A28A9}
inline constexpr IID IID_IQueryContinue = {
    0x7307055C, 0xB24A, 0x486B, {0x9F, 0x25, 0x16, 0x3E, 0x59, 0x7A, 0x28, 0xA9}};
// {9090BE5B-502B-41FB-BCCC-0049A6C7254B}
inline constexpr IID IID_IQueryContinueWithStatus = {
    0x9090BE5B, 0x502B, 0x41FB, {0xBC, 0xCC, 0x00, 0x49, 0xA6, 0xC7, 0x25, 0x4B}};

// ---- Interfaces LogonUI implements --------------------------------------------------------------

// LogonUI's sink for a provider: asks LogonUI to enumerate the provider's tiles again.
class ICredentialProviderEvents : public IUnknown {
public:
    // Pass back the context value received in ICredentialProvider::Advise, by which LogonUI knows
    // the provider. The tiles are then read again through GetCredentialCount and GetCredentialAt.
    virtual HRESULT CredentialsChanged(UINT_PTR upAdviseContext) = 0;

protected:
    // Protected here and in the interfaces below, so delete through an interface pointer does not
    // compile: objects end through their reference count.
    ~ICredentialProviderEvents() = default;
};

// Needed ahead of its definition because tile and sink refer to each other: the sink's methods
// take the tile, and the tile's Advise takes the sink.
class ICredentialProviderCredential;

// LogonUI's sink for one tile: field changes the tile pushes to the screen.
class ICredentialProviderCredentialEvents : public IUnknown {
public:
    // The methods are called by their place in the virtual table, so their order is part of the
    // binary contract and new ones cannot be put in between. In the field calls the first argument
    // is the tile itself.
    virtual HRESULT SetFieldState(ICredentialProviderCredential* pcpc, DWORD dwFieldID,
                                  CREDENTIAL_PROVIDER_FIELD_STATE cpfs) = 0;
    virtual HRESULT SetFieldInteractiveState(ICredentialProviderCredential* pcpc, DWORD dwFieldID,
                                             CREDENTIAL_PROVIDER_FIELD_INTERACTIVE_STATE cpfis) = 0;
    virtual HRESULT SetFieldString(ICredentialProviderCredential* pcpc, DWORD dwFieldID,
                                   LPCWSTR psz) = 0;
    virtual HRESULT SetFieldCheckbox(ICredentialProviderCredential* pcpc, DWORD dwFieldID,
                                     BOOL bChecked, LPCWSTR pszLabel) = 0;
    virtual HRESULT SetFieldBitmap(ICredentialProviderCredential* pcpc, DWORD dwFieldID,
                                   HBITMAP hbmp) = 0;
    virtual HRESULT SetFieldComboBoxSelectedItem(ICredentialProviderCredential* pcpc,
                                                 DWORD dwFieldID, DWORD dwSelectedItem) = 0;
    // Items are known by index, the same index that GetComboBoxValueAt and
    // SetComboBoxSelectedValue use, so a tile that removes an item here must change its own list
    // to match.
    virtual HRESULT DeleteFieldComboBoxItem(ICredentialProviderCredential* pcpc, DWORD dwFieldID,
                                            DWORD dwItem) = 0;
    virtual HRESULT AppendFieldComboBoxItem(ICredentialProviderCredential* pcpc, DWORD dwFieldID,
                                            LPCWSTR pszItem) = 0;
    // dwAdjacentTo is the id of the field the button is drawn beside, as in GetSubmitButtonValue.
    virtual HRESULT SetFieldSubmitButton(ICredentialProviderCredential* pcpc, DWORD dwFieldID,
                                         DWORD dwAdjacentTo) = 0;
    // Gives the window that should own any dialog the tile opens itself, so that it appears in
    // front of the logon screen.
    virtual HRESULT OnCreatingWindow(HWND* phwndOwner) = 0;

protected:
    ~ICredentialProviderCredentialEvents() = default;
};

// The sink of Windows 8 and later: batched field updates and field options.
class ICredentialProviderCredentialEvents2 : public ICredentialProviderCredentialEvents {
public:
    // A tile gets this sink by asking the one passed to Advise for it with QueryInterface, and
    // must manage without it when that fails. Each BeginFieldUpdates needs its EndFieldUpdates, on
    // error paths too.
    virtual HRESULT BeginFieldUpdates() = 0;
    virtual HRESULT EndFieldUpdates() = 0;
    virtual HRESULT SetFieldOptions(ICredentialProviderCredential* credential, DWORD fieldID,
                                    CREDENTIAL_PROVIDER_CREDENTIAL_FIELD_OPTIONS options) = 0;

protected:
    ~ICredentialProviderCredentialEvents2() = default;
};

// One user LogonUI shows.
class ICredentialProviderUser : public IUnknown {
public:
    // The string is the caller's to free with CoTaskMemFree, as is the one from GetStringValue.
    virtual HRESULT GetSid(LPWSTR* sid) = 0;
    virtual HRESULT GetProviderID(GUID* providerID) = 0;
    virtual HRESULT GetStringValue(REFPROPERTYKEY key, LPWSTR* stringValue) = 0;
    // PROPVARIANT is incomplete here, so code that includes only this header cannot create one to
    // pass; GetStringValue is the way to read text.
    virtual HRESULT GetValue(REFPROPERTYKEY key, PROPVARIANT* value) = 0;

protected:
    ~ICredentialProviderUser() = default;
};

// The users a provider may build tiles for, handed over through ICredentialProviderSetUserArray.
// The calls depend on each other: filter first, then count, then fetch by index.
class ICredentialProviderUserArray : public IUnknown {
public:
    // Narrows what GetCount and GetAt report to the users of one identity provider, so set it
    // before counting; a count taken earlier no longer holds.
    virtual HRESULT SetProviderFilter(REFGUID guidProviderToFilterTo) = 0;
    virtual HRESULT GetAccountOptions(
        CREDENTIAL_PROVIDER_ACCOUNT_OPTIONS* credentialProviderAccountOptions) = 0;
    virtual HRESULT GetCount(DWORD* userCount) = 0;
    // Indexes run from 0 to the count less one. The returned user carries a reference that the
    // caller must release.
    virtual HRESULT GetAt(DWORD userIndex, ICredentialProviderUser** user) = 0;

protected:
    ~ICredentialProviderUserArray() = default;
};

// LogonUI's answer object while a tile connects: S_OK from QueryContinue goes on, S_FALSE asks
// the tile to stop.
class IQueryContinue : public IUnknown {
public:
    // S_FALSE is a success code, so SUCCEEDED() is true for both answers; compare with S_OK to
    // notice a request to stop.
    virtual HRESULT QueryContinue() = 0;

protected:
    ~IQueryContinue() = default;
};

// What Connect receives: one object both to ask whether to go on and to tell the user what the
// tile is waiting for.
class IQueryContinueWithStatus : public IQueryContinue {
public:
    virtual HRESULT SetStatusMessage(LPCWSTR psz) = 0;

protected:
    ~IQueryContinueWithStatus() = default;
};

// ---- Interfaces a credential provider implements ------------------------------------------------

class ICredentialProvider : public IUnknown {
public:
    // Comes before fields and tiles are asked for, since both may depend on the scenario. A
    // provider declines a scenario by returning a failure such as E_NOTIMPL.
    virtual HRESULT SetUsageScenario(CREDENTIAL_PROVIDER_USAGE_SCENARIO cpus, DWORD dwFlags) = 0;
    // The record and its bytes belong to the caller. To keep the credential, copy the
    // cbSerialization bytes as well as the record.
    virtual HRESULT SetSerialization(const CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION* pcpcs) = 0;
    // A provider that keeps the sink must add a reference and store the context for
    // CredentialsChanged; UnAdvise is where it releases the sink and stops using it.
    virtual HRESULT Advise(ICredentialProviderEvents* pcpe, UINT_PTR upAdviseContext) = 0;
    virtual HRESULT UnAdvise() = 0;
    virtual HRESULT GetFieldDescriptorCount(DWORD* pdwCount) = 0;
    // The descriptor is allocated anew for each call, because LogonUI frees what it receives; a
    // pointer to the provider's own table would be freed too.
    virtual HRESULT GetFieldDescriptorAt(DWORD dwIndex,
                                         CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR** ppcpfd) = 0;
    // pdwDefault receives a tile index, or CREDENTIAL_PROVIDER_NO_DEFAULT for none. The auto-logon
    // flag concerns that default tile, which LogonUI then submits without waiting for the user.
    virtual HRESULT GetCredentialCount(DWORD* pdwCount, DWORD* pdwDefault,
                                       BOOL* pbAutoLogonWithDefault) = 0;
    virtual HRESULT GetCredentialAt(DWORD dwIndex, ICredentialProviderCredential** ppcpc) = 0;

protected:
    ~ICredentialProvider() = default;
};

// Lets a component decide which installed providers are shown, and redirect credentials that
// arrive from a remote client.
class ICredentialProviderFilter : public IUnknown {
public:
    // The two arrays run in parallel with cProviders entries each: rgbAllow[i] decides on
    // rgclsidProviders[i], and FALSE hides that provider.
    virtual HRESULT Filter(CREDENTIAL_PROVIDER_USAGE_SCENARIO cpus, DWORD dwFlags,
                           GUID* rgclsidProviders, BOOL* rgbAllow, DWORD cProviders) = 0;
    // The output needs its own copy of the serialized bytes: assigning one record to the other
    // would leave both pointing at the same buffer.
    virtual HRESULT UpdateRemoteCredential(
        const CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION* pcpcsIn,
        CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION* pcpcsOut) = 0;

protected:
    ~ICredentialProviderFilter() = default;
};

// Separate from ICredentialProvider, so LogonUI finds it through QueryInterface. A provider that
// does not offer it never receives the user array.
class ICredentialProviderSetUserArray : public IUnknown {
public:
    // The provider must add a reference if it keeps the array beyond this call.
    virtual HRESULT SetUserArray(ICredentialProviderUserArray* users) = 0;

protected:
    ~ICredentialProviderSetUserArray() = default;
};

// One tile.
class ICredentialProviderCredential : public IUnknown {
public:
    // Keeping the sink takes a reference, to be dropped in UnAdvise; afterwards the tile has no
    // sink to push changes to.
    virtual HRESULT Advise(ICredentialProviderCredentialEvents* pcpce) = 0;
    virtual HRESULT UnAdvise() = 0;
    // Setting *pbAutoLogon to TRUE makes LogonUI submit the tile as soon as it is selected,
    // without a click.
    virtual HRESULT SetSelected(BOOL* pbAutoLogon) = 0;
    // The natural place to wipe a typed password and push the emptied field to the sink, so it
    // does not stay behind when the user picks another tile.
    virtual HRESULT SetDeselected() = 0;
    virtual HRESULT GetFieldState(DWORD dwFieldID, CREDENTIAL_PROVIDER_FIELD_STATE* pcpfs,
                                  CREDENTIAL_PROVIDER_FIELD_INTERACTIVE_STATE* pcpfis) = 0;
    // Returns a new task-memory copy that LogonUI frees, never the tile's own buffer.
    virtual HRESULT GetStringValue(DWORD dwFieldID, LPWSTR* ppsz) = 0;
    virtual HRESULT GetBitmapValue(DWORD dwFieldID, HBITMAP* phbmp) = 0;
    virtual HRESULT GetCheckboxValue(DWORD dwFieldID, BOOL* pbChecked, LPWSTR* ppszLabel) = 0;
    virtual HRESULT GetSubmitButtonValue(DWORD dwFieldID, DWORD* pdwAdjacentTo) = 0;
    virtual HRESULT GetComboBoxValueCount(DWORD dwFieldID, DWORD* pcItems,
                                          DWORD* pdwSelectedItem) = 0;
    virtual HRESULT GetComboBoxValueAt(DWORD dwFieldID, DWORD dwItem, LPWSTR* ppszItem) = 0;
    // Called as the user edits, so the tile holds the current text by the time GetSerialization
    // needs it. It must copy the string, which belongs to the caller.
    virtual HRESULT SetStringValue(DWORD dwFieldID, LPCWSTR psz) = 0;
    virtual HRESULT SetCheckboxValue(DWORD dwFieldID, BOOL bChecked) = 0;
    virtual HRESULT SetComboBoxSelectedValue(DWORD dwFieldID, DWORD dwSelectedItem) = 0;
    virtual HRESULT CommandLinkClicked(DWORD dwFieldID) = 0;
    // Reads what the setters have collected. The response says whether pcpcs was filled; the text
    // and icon are for explaining to the user why it was not.
    virtual HRESULT GetSerialization(CREDENTIAL_PROVIDER_GET_SERIALIZATION_RESPONSE* pcpgsr,
                                     CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION* pcpcs,
                                     LPWSTR* ppszOptionalStatusText,
                                     CREDENTIAL_PROVIDER_STATUS_ICON* pcpsiOptionalStatusIcon) = 0;
    // Called after the logon attempt with the system's verdict, so the tile can replace the
    // message and clear its password field for another try.
    virtual HRESULT ReportResult(NTSTATUS ntsStatus, NTSTATUS ntsSubstatus,
                                 LPWSTR* ppszOptionalStatusText,
                                 CREDENTIAL_PROVIDER_STATUS_ICON* pcpsiOptionalStatusIcon) = 0;

protected:
    ~ICredentialProviderCredential() = default;
};

// A tile of Windows 8 and later that belongs to a user.
class ICredentialProviderCredential2 : public ICredentialProviderCredential {
public:
    // The SID ties the tile to the user whose ICredentialProviderUser::GetSid returns the same
    // one, and LogonUI shows it under that user.
    virtual HRESULT GetUserSid(LPWSTR* sid) = 0;

protected:
    ~ICredentialProviderCredential2() = default;
};

// A tile that does work (a second factor, a password change) between the Submit button and
// GetSerialization.
class IConnectableCredentialProviderCredential : public ICredentialProviderCredential {
public:
    // May take long, so it should ask pqcws at intervals whether to go on. Its outcome has to be
    // kept in the tile, because GetSerialization is a separate call that follows.
    virtual HRESULT Connect(IQueryContinueWithStatus* pqcws) = 0;
    virtual HRESULT Disconnect() = 0;

protected:
    ~IConnectableCredentialProviderCredential() = default;
};

// Derives from IUnknown rather than from the tile interface, so a tile offers it as a second base
// and must answer for its id in QueryInterface.
class ICredentialProviderCredentialWithFieldOptions : public IUnknown {
public:
    // Gives the starting options of a field; later changes go through SetFieldOptions of the newer
    // sink.
    virtual HRESULT GetFieldOptions(DWORD fieldID,
                                    CREDENTIAL_PROVIDER_CREDENTIAL_FIELD_OPTIONS* options) = 0;

protected:
    ~ICredentialProviderCredentialWithFieldOptions() = default;
};
