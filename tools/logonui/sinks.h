// The COM objects the LogonUI stand-in hands to the module: the provider's event sink and one
// event sink per tile. Each records every call it receives, with its thread, in the session's
// call log. The host owns them (they are not deleted by their last Release): AddRef and Release
// only count, so that the host can tell at the end whether the module gave back every reference
// it took.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/credentialprovider.h"
#include "tools/logonui/call_log.h"
#include "tools/logonui/tile_screen.h"

namespace qvlogonui {

// LogonUI's sink for the provider. CredentialsChanged only notes that the provider asked for a
// new enumeration and returns at once; the host enumerates again on its own thread, never inside
// the callback.
class ProviderEventsSink final : public ICredentialProviderEvents {
public:
    explicit ProviderEventsSink(CallLog& log);

    HRESULT QueryInterface(REFIID riid, void** ppvObject) override;
    ULONG AddRef() override;
    ULONG Release() override;
    HRESULT CredentialsChanged(UINT_PTR upAdviseContext) override;

    // True when CredentialsChanged came since the last call; clears the note.
    bool takeChange();
    // Waits until CredentialsChanged comes (or has come) or `timeout` has passed; true when it
    // came. The note stays for takeChange().
    bool waitForChange(std::chrono::milliseconds timeout);

    // References held beyond the host's own.
    long referencesHeldByModule() const { return references_.load() - 1; }

private:
    CallLog& log_;
    std::atomic<long> references_{1};  // the host's own
    std::mutex mutex_;                 // guards changed_
    std::condition_variable changedCondition_;
    bool changed_ = false;
};

// LogonUI's sink for one tile. It offers ICredentialProviderCredentialEvents2 through
// QueryInterface only when `offerEvents2` (the simulated Windows is 6.2 or later); the first
// interface always. Every change it receives is applied to the tile's screen.
//
// Tests can make its methods refuse (refuse()): a refused call answers the chosen HRESULT, changes
// nothing on the screen and is recorded like any other, with its result and thread.
class CredentialEventsSink final : public ICredentialProviderCredentialEvents2 {
public:
    // `name` is the object name in the call log ("tile 0 events"); `tile` the tile it serves.
    CredentialEventsSink(CallLog& log, std::string name, ICredentialProviderCredential* tile,
                         TileScreen& screen, bool offerEvents2);

    HRESULT QueryInterface(REFIID riid, void** ppvObject) override;
    ULONG AddRef() override;
    ULONG Release() override;

    HRESULT SetFieldState(ICredentialProviderCredential* pcpc, DWORD dwFieldID,
                          CREDENTIAL_PROVIDER_FIELD_STATE cpfs) override;
    HRESULT SetFieldInteractiveState(ICredentialProviderCredential* pcpc, DWORD dwFieldID,
                                     CREDENTIAL_PROVIDER_FIELD_INTERACTIVE_STATE cpfis) override;
    HRESULT SetFieldString(ICredentialProviderCredential* pcpc, DWORD dwFieldID,
                           LPCWSTR psz) override;
    HRESULT SetFieldCheckbox(ICredentialProviderCredential* pcpc, DWORD dwFieldID, BOOL bChecked,
                             LPCWSTR pszLabel) override;
    HRESULT SetFieldBitmap(ICredentialProviderCredential* pcpc, DWORD dwFieldID,
                           HBITMAP hbmp) override;
    HRESULT SetFieldComboBoxSelectedItem(ICredentialProviderCredential* pcpc, DWORD dwFieldID,
                                         DWORD dwSelectedItem) override;
    HRESULT DeleteFieldComboBoxItem(ICredentialProviderCredential* pcpc, DWORD dwFieldID,
                                    DWORD dwItem) override;
    HRESULT AppendFieldComboBoxItem(ICredentialProviderCredential* pcpc, DWORD dwFieldID,
                                    LPCWSTR pszItem) override;
    HRESULT SetFieldSubmitButton(ICredentialProviderCredential* pcpc, DWORD dwFieldID,
                                 DWORD dwAdjacentTo) override;
    HRESULT OnCreatingWindow(HWND* phwndOwner) override;

    HRESULT BeginFieldUpdates() override;
    HRESULT EndFieldUpdates() override;
    HRESULT SetFieldOptions(ICredentialProviderCredential* credential, DWORD fieldID,
                            CREDENTIAL_PROVIDER_CREDENTIAL_FIELD_OPTIONS options) override;

    long referencesHeldByModule() const { return references_.load() - 1; }

    // ---- Test controls ----
    // From now on `method` (the name of one of the ICredentialProviderCredentialEvents2 methods
    // above but QueryInterface, AddRef and Release: "SetFieldState", "OnCreatingWindow",
    // "BeginFieldUpdates", ...) answers `result`: for calls about `fieldId` only, or for every call
    // when no field is given. A refusal for one field takes precedence over one for all; a new
    // refusal replaces the one for the same method and field. Throws std::invalid_argument for a
    // name that is no such method, or for a field with a method that takes none.
    void refuse(const std::string& method, HRESULT result,
                std::optional<DWORD> fieldId = std::nullopt);
    // Takes back every refusal.
    void acceptAll();

private:
    // The refusal that applies to a call of `method` about `fieldId`, if any.
    std::optional<HRESULT> refusal(const char* method, std::optional<DWORD> fieldId) const;
    // Records a call without a field (the bracket, OnCreatingWindow) and answers its refusal or
    // `result`.
    HRESULT plainCall(const char* method, HRESULT result);

    // Records a field change and applies it to the screen; E_INVALIDARG (recorded too) for an
    // unknown field, and a note in the record when `pcpc` is not this sink's tile.
    template <class Change>
    HRESULT fieldChange(const char* method, ICredentialProviderCredential* pcpc, DWORD fieldId,
                        std::string arguments, Change&& change);

    CallLog& log_;
    const std::string name_;
    ICredentialProviderCredential* const tile_;
    TileScreen& screen_;
    const bool offerEvents2_;
    std::atomic<long> references_{1};

    mutable std::mutex refusalsMutex_;  // guards refusals_
    // By method name, then by field (none: every field).
    std::map<std::string, std::map<std::optional<DWORD>, HRESULT>> refusals_;
};

// What LogonUI hands a tile's Connect: the status texts the tile shows while it works are
// recorded, and QueryContinue answers S_OK until the user cancels (the script's "submit cancel
// [N]"): after `cancelAfter` calls answered S_OK, every later call answers S_FALSE. Thread-safe:
// the tile may call it from its own threads.
class ConnectStatus final : public IQueryContinueWithStatus {
public:
    // `name` is the object name in the call log ("tile 2 connect status"); no `cancelAfter`:
    // the user never cancels.
    ConnectStatus(CallLog& log, std::string name, std::optional<unsigned> cancelAfter);

    HRESULT QueryInterface(REFIID riid, void** ppvObject) override;
    ULONG AddRef() override;
    ULONG Release() override;
    HRESULT QueryContinue() override;
    HRESULT SetStatusMessage(LPCWSTR psz) override;

    // The texts of SetStatusMessage, in order.
    std::vector<std::string> messages() const;

    long referencesHeldByModule() const { return references_.load() - 1; }

private:
    CallLog& log_;
    const std::string name_;
    const std::optional<unsigned> cancelAfter_;
    std::atomic<long> references_{1};
    mutable std::mutex mutex_;  // guards the two below
    std::vector<std::string> messages_;
    unsigned queries_ = 0;  // QueryContinue calls so far
};

}  // namespace qvlogonui
