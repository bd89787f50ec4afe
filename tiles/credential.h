// kestrov::Credential: the base of the system's tiles and the COM object LogonUI talks to. It
// implements ICredentialProviderCredential2, IConnectableCredentialProviderCredential and
// ICredentialProviderCredentialWithFieldOptions; each COM method runs a virtual ...Internal
// operation inside the COM guard. A tile owns its 43 field objects, a copy of its UI template, its
// UI manager and LogonUI's events sink, and holds one module reference while it lives.
//
// Tiles are made only through create<T>. The display routines (layouts, messages, toggles, lists)
// store a change in the tile's field objects first and then, when the tile is advised, send it to
// LogonUI through the UI manager.
//
// Fields and threads: LogonUI reads the fields on any of its threads, a multi-factor tile's
// background load lays them out, the provider's refresh thread shows the smart-card message and a
// biometric framework's thread draws the fingerprint messages. The 43 field objects are made with
// the tile and stay until it goes: `fields` never changes size or element, and a reset returns
// each object to its first state in place, so no reader ever holds a freed field. fieldsMutex
// makes what must be seen together one step: a reset of all fields with the layout it applies, a
// field's state with its interactive state when they are only stored (when they are sent, the
// interactive state is stored once LogonUI took the state), and LogonUI's reads of them. It is
// never held while LogonUI is called (changes made under it go out in a UI batch after it is
// released), so LogonUI's threads taking it cannot deadlock with a tile's.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "com/com_share.h"
#include "platform/credentialprovider.h"
#include "runtime/scope_trace.h"
#include "runtime/secure_buffer.h"
#include "runtime/tile_lock_check.h"
#include "tiles/credential_field.h"
#include "tiles/tile_selection.h"
#include "tiles/ui_manager.h"
#include "tiles/ui_template.h"

namespace kestrov {

class CredentialOwner;
class Provider;
class User;

// Gives no interface or member; the first base of every tile.
class CredentialWrapper {};

// What GetUserSid answers.
enum class SidMode : std::uint32_t { None = 0, User = 1, OtherUser = 2 };

class Credential : public CredentialWrapper,
                   public ICredentialProviderCredential2,
                   public IConnectableCredentialProviderCredential,
                   public ICredentialProviderCredentialWithFieldOptions {
public:
    // 43.
    static DWORD getFieldDescriptorCount() noexcept;

    // A copy of descriptor `index` of FIELD_DESCRIPTORS that LogonUI owns and frees with
    // CoTaskMemFree, its label localized for the edit fields (getFieldLabel). Before Windows 8 the
    // OTP field (17) is described as an edit field instead of a password field. An index of 43 or
    // more, or a null `out`, gives E_INVALIDARG with `out` untouched; failed allocations are
    // reported as copyFieldDescriptor does.
    static HRESULT getFieldDescriptor(DWORD index, CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR** out);

    // Makes a tile: constructs T from `arguments`, puts it under a shared pointer that holds its
    // first COM reference (the last share calls Release), runs its initialize and, when that did
    // not fail, its initializeUI(false). Returns the tile with the result of the last step, also
    // when that is a failure; the caller drops a tile that failed. A constructor's exception
    // leaves nothing behind.
    template <typename T, typename... Arguments>
    static std::pair<std::shared_ptr<T>, HRESULT> create(Arguments&&... arguments)
    {
        const nc::logging::ScopeTrace trace(nc::logging::DEBUG, "kestrov::Credential::create");
        std::shared_ptr<T> tile = adoptComReference(new T(std::forward<Arguments>(arguments)...));
        HRESULT result = tile->initialize();
        if (SUCCEEDED(result)) result = tile->initializeUI(false);
        return {std::move(tile), result};
    }

    // The localized sentence for a program error code; "" for 0.
    static std::string translateStatus(int code);

    // ---- COM ------------------------------------------------------------------------------------
    // IUnknown
    HRESULT QueryInterface(REFIID riid, void** ppv) override;
    ULONG AddRef() override;
    ULONG Release() override;

    // ICredentialProviderCredential
    HRESULT Advise(ICredentialProviderCredentialEvents* pcpce) override;
    HRESULT UnAdvise() override;
    // LogonUI's selection and deselection write the provider's record of the selected tile
    // (TileSelection) before the tile kind's own runs, and nothing else writes it. A refused
    // SetSelected (a null pointer: E_INVALIDARG) changes nothing. A selection tells the tile it
    // replaced in the record, which LogonUI sent no SetDeselected (selectionEnded).
    HRESULT SetSelected(BOOL* pbAutoLogon) override;
    HRESULT SetDeselected() override;
    HRESULT GetFieldState(DWORD dwFieldID, CREDENTIAL_PROVIDER_FIELD_STATE* pcpfs,
                          CREDENTIAL_PROVIDER_FIELD_INTERACTIVE_STATE* pcpfis) override;
    HRESULT GetStringValue(DWORD dwFieldID, LPWSTR* ppsz) override;
    HRESULT GetBitmapValue(DWORD dwFieldID, HBITMAP* phbmp) override;
    HRESULT GetCheckboxValue(DWORD dwFieldID, BOOL* pbChecked, LPWSTR* ppszLabel) override;
    HRESULT GetSubmitButtonValue(DWORD dwFieldID, DWORD* pdwAdjacentTo) override;
    HRESULT GetComboBoxValueCount(DWORD dwFieldID, DWORD* pcItems, DWORD* pdwSelectedItem) override;
    HRESULT GetComboBoxValueAt(DWORD dwFieldID, DWORD dwItem, LPWSTR* ppszItem) override;
    HRESULT SetStringValue(DWORD dwFieldID, LPCWSTR psz) override;
    HRESULT SetCheckboxValue(DWORD dwFieldID, BOOL bChecked) override;
    HRESULT SetComboBoxSelectedValue(DWORD dwFieldID, DWORD dwSelectedItem) override;
    HRESULT CommandLinkClicked(DWORD dwFieldID) override;
    HRESULT GetSerialization(CREDENTIAL_PROVIDER_GET_SERIALIZATION_RESPONSE* pcpgsr,
                             CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION* pcpcs,
                             LPWSTR* ppszOptionalStatusText,
                             CREDENTIAL_PROVIDER_STATUS_ICON* pcpsiOptionalStatusIcon) override;
    HRESULT ReportResult(NTSTATUS ntsStatus, NTSTATUS ntsSubstatus, LPWSTR* ppszOptionalStatusText,
                         CREDENTIAL_PROVIDER_STATUS_ICON* pcpsiOptionalStatusIcon) override;

    // ICredentialProviderCredential2
    HRESULT GetUserSid(LPWSTR* ppszSid) override;

    // IConnectableCredentialProviderCredential
    HRESULT Connect(IQueryContinueWithStatus* pqcws) override;
    HRESULT Disconnect() override;

    // ICredentialProviderCredentialWithFieldOptions
    HRESULT GetFieldOptions(DWORD dwFieldID,
                            CREDENTIAL_PROVIDER_CREDENTIAL_FIELD_OPTIONS* pcpcfo) override;

    // ---- Virtual operations, in slot order ------------------------------------------------------
    virtual HRESULT AdviseInternal(ICredentialProviderCredentialEvents* pcpce);
    virtual HRESULT UnAdviseInternal();
    virtual HRESULT SetSelectedInternal(BOOL* pbAutoLogon) = 0;
    virtual HRESULT SetDeselectedInternal() = 0;
    virtual HRESULT GetFieldStateInternal(DWORD dwFieldID, CREDENTIAL_PROVIDER_FIELD_STATE* pcpfs,
                                          CREDENTIAL_PROVIDER_FIELD_INTERACTIVE_STATE* pcpfis);
    virtual HRESULT GetStringValueInternal(DWORD dwFieldID, nc::SecureWString& value);
    virtual HRESULT GetBitmapValueInternal(DWORD dwFieldID, HBITMAP* phbmp);
    virtual HRESULT GetCheckboxValueInternal(DWORD dwFieldID, BOOL* pbChecked, LPWSTR* ppszLabel);
    virtual HRESULT GetComboBoxValueCountInternal(DWORD dwFieldID, DWORD* pcItems,
                                                  DWORD* pdwSelectedItem) = 0;
    virtual HRESULT GetComboBoxValueAtInternal(DWORD dwFieldID, DWORD dwItem, LPWSTR* ppszItem) = 0;
    virtual HRESULT GetSubmitButtonValueInternal(DWORD dwFieldID, DWORD* pdwAdjacentTo);
    // Stores `text` (null: E_INVALIDARG) in the field; with `notify` on an advised tile also sends
    // the field's resulting value.
    virtual HRESULT SetStringValueInternal(DWORD dwFieldID, LPCWSTR text, bool notify);
    // With a label, sends state and label first and stores them only when LogonUI took them;
    // without one (null) only stores the state and an empty label.
    virtual HRESULT SetCheckboxValueInternal(DWORD dwFieldID, BOOL bChecked, LPCWSTR label);
    virtual HRESULT SetComboBoxSelectedValueInternal(DWORD dwFieldID, DWORD dwSelectedItem) = 0;
    virtual HRESULT CommandLinkClickedInternal(DWORD dwFieldID) = 0;
    virtual HRESULT GetSerializationInternal(
        CREDENTIAL_PROVIDER_GET_SERIALIZATION_RESPONSE* pcpgsr,
        CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION* pcpcs, LPWSTR* ppszOptionalStatusText,
        CREDENTIAL_PROVIDER_STATUS_ICON* pcpsiOptionalStatusIcon) = 0;
    virtual HRESULT ReportResultInternal(NTSTATUS ntsStatus, NTSTATUS ntsSubstatus,
                                         LPWSTR* ppszOptionalStatusText,
                                         CREDENTIAL_PROVIDER_STATUS_ICON* pcpsiOptionalStatusIcon) = 0;
    virtual HRESULT GetUserSidInternal(LPWSTR* ppszSid);
    virtual HRESULT ConnectInternal(IQueryContinueWithStatus* pqcws) = 0;
    virtual HRESULT DisconnectInternal();
    virtual HRESULT GetFieldOptionsInternal(DWORD dwFieldID,
                                            CREDENTIAL_PROVIDER_CREDENTIAL_FIELD_OPTIONS* pcpcfo);
    virtual HRESULT initialize() = 0;
    // A copy of the tile's user (null without one), taken under the tile's lock: take one copy per
    // operation rather than asking again, since another thread may replace it meanwhile.
    virtual std::shared_ptr<User> getUser();
    virtual HRESULT hideSmartcardLoadingMessage();
    virtual bool hasPendingBackgroundTask();
    virtual ~Credential();
    virtual UINT _getTileImageId() = 0;
    virtual HRESULT _getPassword(nc::SecureWString& password);
    virtual std::u16string _getRetryButtonTitle();
    virtual HRESULT _applyChangePasswordStateScreen();
    // The provider's change-password state of `account` has ended (a change Windows accepted, a
    // new enumeration): a tile whose screen went by that state lays it out anew for a logon.
    // Every tile kind says what it does here, even where that is nothing (a tile that never
    // draws a change screen).
    virtual void changePasswordStateEnded(const std::shared_ptr<User>& account) = 0;
    // The provider's record stopped naming this tile without a SetDeselected of LogonUI's
    // (LogonUI selected another tile, or an enumeration dropped this one from the list): what the
    // selection started (a listening, above all) ends. Every tile kind says what it does here,
    // even where that is nothing (a tile that starts nothing on its selection).
    virtual void selectionEnded() = 0;
    virtual bool _hasUserPassword();
    virtual int _getTitleMessageId();
    virtual UITemplate _getUITemplate();

    // ---- Creation and reset ---------------------------------------------------------------------
    // Lays the 43 field objects out by the tile's template; with `reinitialize` (a reset) first
    // returns each of them to its first state in place and clears what LogonUI shows, in one batch.
    HRESULT initializeUI(bool reinitialize);

    // ---- Display routines -----------------------------------------------------------------------
    HRESULT setFieldState(DWORD dwFieldID, CREDENTIAL_PROVIDER_FIELD_STATE cpfs,
                          CREDENTIAL_PROVIDER_FIELD_INTERACTIVE_STATE cpfis, bool notify);
    HRESULT setFieldState(DWORD dwFieldID, CREDENTIAL_PROVIDER_FIELD_STATE cpfs, bool notify);
    HRESULT setFieldInteractiveState(DWORD dwFieldID,
                                     CREDENTIAL_PROVIDER_FIELD_INTERACTIVE_STATE cpfis, bool notify);
    HRESULT _applyTemplate(const UITemplate& uiTemplate, bool notify);
    HRESULT _setFieldFocus(DWORD dwFieldID);
    HRESULT _appendFieldComboBoxItem(DWORD dwFieldID, const std::u16string& item);
    HRESULT _clearComboBox(DWORD dwFieldID);
    HRESULT _selectComboBoxItem(DWORD dwFieldID, DWORD count, DWORD item);
    HRESULT _setFieldText(DWORD dwFieldID, CREDENTIAL_PROVIDER_FIELD_STATE cpfs,
                          const std::u16string& text, const std::u16string& prefix);
    HRESULT _setFieldMessage(DWORD dwFieldID, CREDENTIAL_PROVIDER_FIELD_STATE cpfs, int messageId,
                             const std::u16string& prefix);
    HRESULT _showFieldText(DWORD dwFieldID, const std::u16string& text, const std::u16string& prefix);
    HRESULT _showFieldTextUtf8(DWORD dwFieldID, const std::string& text,
                               const std::u16string& prefix);
    HRESULT _showFieldMessage(DWORD dwFieldID, int messageId, const std::u16string& prefix);
    HRESULT _setFieldWarning(DWORD dwFieldID, CREDENTIAL_PROVIDER_FIELD_STATE cpfs,
                             const std::u16string& text);
    HRESULT _showFieldWarningMessage(DWORD dwFieldID, CREDENTIAL_PROVIDER_FIELD_STATE cpfs,
                                     int messageId);
    void _addAlertMessage(int messageId, const std::u16string& prefix);
    HRESULT _cleanAndHideMessage(DWORD dwFieldID);
    HRESULT _showMessageScreenView(const std::string& message, const std::u16string& prefix);
    HRESULT _showErrorScreenView(const std::u16string& message, bool showRetry);
    HRESULT _showDomainInfo();
    HRESULT _toggleRetryBtn(bool show);
    HRESULT _toggleSSPR();
    // `online`: the identity server's online answer, asked before the tile's locks were taken.
    HRESULT _toogleOfflineBtnAndMsg(bool online);
    HRESULT _showNoOnlineServerWarning(bool show);
    HRESULT _toggleBetaWarning();
    HRESULT showSmartcardLoadingMessage();
    HRESULT _getStatus(PWSTR* ppszText, CREDENTIAL_PROVIDER_STATUS_ICON* pcpsiIcon,
                       const std::string& status, CREDENTIAL_PROVIDER_STATUS_ICON icon);
    void _handleSSPRLink();
    std::int64_t useCount() const;

    // ---- For the UI manager ---------------------------------------------------------------------
    // A copy of LogonUI's events sink (empty while unadvised); the copy keeps the sink alive for
    // the caller's call even when the tile is un-advised meanwhile.
    std::shared_ptr<ICredentialProviderCredentialEvents> currentEvents() const;
    const std::string& getId() const noexcept { return id; }
    CREDENTIAL_PROVIDER_USAGE_SCENARIO getUsageScenario() const noexcept { return cpus; }
    // The tile's serial number: unique in the process and never 0; the selection record names
    // tiles by it.
    std::uint64_t serial() const noexcept { return serial_; }
    // A share holding a COM reference of its own while the tile is still alive (someone holds a
    // reference); none once its last reference went, even though its destructor has yet to run.
    std::shared_ptr<Credential> shareIfAlive() noexcept;

    // ---- LogonUI's selection ----------------------------------------------------------------------
    // The sequence number of LogonUI's selection of this tile as the record holds it; none when
    // the tile is not selected.
    std::optional<std::uint64_t> selectionSequence() const;
    // Whether the tile is selected by the selection numbered `sequence` (not deselected or
    // selected anew since): what work queued under a selection asks before it acts.
    bool isSelectedAs(std::uint64_t sequence) const;

protected:
    Credential(SidMode sidMode, CREDENTIAL_PROVIDER_USAGE_SCENARIO cpus, DWORD flags,
               Provider* provider, const UITemplate& uiTemplate, std::shared_ptr<User> user);

    ICredentialProviderCredential2* primary() noexcept { return this; }

    // The provider whose record of the selected tile this tile's selection writes; none for a tile
    // made without one (it keeps a record of its own). Every tile kind answers.
    virtual CredentialOwner* _selectionOwner() const = 0;
    // The tile kind's selection, once LogonUI's SetSelected was recorded: SetSelectedInternal
    // here.
    virtual HRESULT _selectedByLogonUI(BOOL* pbAutoLogon);
    // The record the tile's selection writes, with its selection lock: its provider's, or this
    // tile's own without a provider.
    TileSelection& _selectionRecord() const;

    // Replaces the tile's user (null: none) under the tile's lock.
    void setUser(std::shared_ptr<User> replacement);

    // initializeUI's work inside its transaction, under fieldsMutex: returns every field object
    // to its first state in place (emptying what LogonUI shows of them too with `notify`), lays
    // them out and stores the Title.
    HRESULT _buildFields(bool notify);

    SidMode sidMode;
    CREDENTIAL_PROVIDER_USAGE_SCENARIO cpus;
    DWORD flags;
    // The 43 field objects, one per descriptor, made by the constructor and never replaced: any
    // thread may read an element without a lock and find it alive.
    const std::vector<std::shared_ptr<CredentialField>> fields;
    // Held by a reset of the fields, by every write of a field's state pair and of the smart-card
    // message, and by LogonUI's reads of the fields, never while LogonUI is told of a change.
    // Recursive, because the writers go through the tile's own setters. Taken after a multi-factor
    // tile's layout lock, never before it. A tile lock: nothing that waits runs under it
    // (runtime/tile_lock_check.h).
    mutable nc::TileMutex<std::recursive_mutex> fieldsMutex;
    // Set by Advise, emptied by UnAdvise; replaced on LogonUI's thread while a tile's background
    // thread copies it through the UI manager, so it is read and written under eventsMutex.
    std::shared_ptr<ICredentialProviderCredentialEvents> events;
    mutable std::mutex eventsMutex;
    Provider* provider;
    std::shared_ptr<HWND> window;
    UIManager uiManager;
    UITemplate uiTemplate;
    std::string id;
    std::atomic<std::int64_t> refCount{1};

private:
    // One fresh field object per descriptor of FIELD_DESCRIPTORS, in order.
    static std::vector<std::shared_ptr<CredentialField>> _makeFields();

    // The tile's user. A biometric tile for anyone replaces it on the framework's thread while
    // LogonUI's thread, the provider's default search and the tile's load read it: read it through
    // getUser (a copy, which keeps the user alive for the caller's operation) and replace it
    // through setUser, both under userMutex.
    std::shared_ptr<User> user;
    mutable std::mutex userMutex;

    const std::uint64_t serial_;
    mutable TileSelection ownSelection_;
};

}  // namespace kestrov
