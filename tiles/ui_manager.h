// kestrov::UIManager: the single path through which a tile changes what LogonUI shows. Each
// change of a field's state, text, check box, selection list or Submit-button place goes to the
// tile's events sink, at once (immediate mode) or, while a transaction is open, queued and sent in
// one batch when the outermost transaction ends. A batch runs in a fixed order whatever order the
// changes were made in: deletions of list items first (in their own update bracket), then every
// other change by field id, the Submit button last, and the keyboard focus after both brackets.
//
// The manager only tells LogonUI; the tile keeps its own field objects in step.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/credentialprovider.h"
#include "runtime/secure_buffer.h"

namespace kestrov {

class Credential;

class UIManager {
public:
    // A change kept for the end of the transaction; it reads the owner's sink when it runs.
    using DeferredAction = std::function<HRESULT()>;

    explicit UIManager(Credential* owner);
    UIManager(const UIManager&) = delete;
    UIManager& operator=(const UIManager&) = delete;

    // Field operations: S_OK without a sink (nothing sent, a DEBUG line); queued (S_OK) inside a
    // transaction; otherwise the sink's own result.
    HRESULT SetFieldState(DWORD dwFieldID, CREDENTIAL_PROVIDER_FIELD_STATE cpfs);
    HRESULT SetFieldInteractiveState(DWORD dwFieldID, CREDENTIAL_PROVIDER_FIELD_INTERACTIVE_STATE cpfis);
    HRESULT SetFieldString(DWORD dwFieldID, const std::u16string& text);
    HRESULT SetFieldCheckbox(DWORD dwFieldID, BOOL bChecked, const std::u16string& label);
    HRESULT SetFieldComboBoxSelectedItem(DWORD dwFieldID, DWORD dwSelectedItem);
    HRESULT AppendFieldComboBoxItem(DWORD dwFieldID, const std::u16string& item);
    HRESULT DeleteFieldComboBoxItem(DWORD dwFieldID, DWORD dwItem);
    // Deletes a list item appended in the same batch: queued with the field's other changes,
    // after them, instead of with the deletions that open the batch (which would run before the
    // item exists). Outside a transaction it is DeleteFieldComboBoxItem.
    HRESULT DeleteAppendedComboBoxItem(DWORD dwFieldID, DWORD dwItem);
    HRESULT SetFieldSubmitButton(DWORD dwFieldID, DWORD dwAdjacentTo);

    // Shows `text` in the tile's status line (field 1 in CPUS_CREDUI, field 32 otherwise) and
    // stores it there; an empty text hides the status line and keeps what is stored.
    HRESULT UpdateStatus(CREDENTIAL_PROVIDER_USAGE_SCENARIO cpus, const std::u16string& text);

    // The current text of a field, read from the tile. A failure raises nc::Exception with the
    // failing HRESULT as its code.
    nc::SecureWString GetValueFromField(DWORD fieldId);

    // A localized message with the glyph prefix chosen for its id.
    static std::u16string GetMessageWithGlyph(int messageId);
    static std::u16string _getGlyphForMessage(int messageId);

    // Opens one (possibly nested) transaction.
    void _startTransactionalMode();
    // Closes one transaction; the outermost sends the batch. An exception while sending is logged
    // ("Error, unable to draw UI changes") and raised again.
    void _endTransactionalMode();

    // The scope-exit action armed right after _startTransactionalMode: ends the transaction when
    // the scope is left, normally or by an exception, and never lets an exception out.
    class _endTransactionalModeOnExit {
    public:
        explicit _endTransactionalModeOnExit(UIManager& manager) noexcept : manager(&manager) {}
        _endTransactionalModeOnExit(const _endTransactionalModeOnExit&) = delete;
        _endTransactionalModeOnExit& operator=(const _endTransactionalModeOnExit&) = delete;
        ~_endTransactionalModeOnExit();

    private:
        UIManager* manager;
    };

private:
    using ActionMap = std::map<DWORD, std::vector<DeferredAction>>;
    // Where a change waits while a transaction is open.
    enum class Queue { Clear, Modify, Focus };
    // One call of the sink's method, given the sink and the credential LogonUI knows the tile by.
    using SinkCall =
        std::function<HRESULT(ICredentialProviderCredentialEvents&, ICredentialProviderCredential*)>;

    // The three steps every field operation shares: nothing without a sink, queued while a
    // transaction is open, else sent at once.
    HRESULT _dispatch(const char* operation, Queue queue, DWORD fieldId, SinkCall call);
    // Runs a queued change against the sink the tile holds now.
    HRESULT _runDeferred(const char* operation, const SinkCall& call);
    HRESULT _executeTransaction(ActionMap clear, ActionMap modify,
                                std::optional<DeferredAction> focus);
    HRESULT _beginFieldUpdates();
    HRESULT _endFieldUpdates();
    void _logUnadvised(const std::string& operation) const;

    Credential* owner;
    ActionMap clearActions;
    ActionMap modifyActions;
    std::atomic<bool> transactional{false};
    std::atomic<std::int32_t> nestingCount{0};
    // Held while a transaction is opened or closed and while the outermost end sends its batch.
    std::mutex transactionMutex;
    std::optional<DeferredAction> pendingFocusAction;
    // Guards the two queues and the pending focus change: a tile's background thread queues while
    // LogonUI's thread may be closing the outermost transaction. transactionMutex is held while the
    // batch calls LogonUI, so it cannot serve here.
    std::mutex queueMutex;
};

}  // namespace kestrov
