/*
 * Carries a tile's field changes to LogonUI through the events sink the tile holds. Each field
 * operation wraps its sink call in a closure and hands it to one dispatcher, which drops it
 * without a sink, queues it while a transaction is open, or makes the call at once. Transactions
 * nest by a count; the outermost end takes the queues and runs them in a fixed order. One mutex
 * guards the count and is held while the batch is sent, a second guards only the queues, and no
 * sink call is made under the second.
 */
#include "tiles/ui_manager.h"

#include <exception>
#include <string>
#include <utility>

#include "machine/windows/utilities.h"
#include "runtime/exception.h"
#include "runtime/scope_trace.h"
#include "runtime/text_conversion.h"
#include "tiles/credential.h"
#include "tiles/field_ids.h"

namespace kestrov {
namespace {

const void* address(const void* object) { return object; }

// The credential LogonUI knows the tile by (the tile derives from ICredentialProviderCredential
// along two paths; LogonUI holds the primary one).
ICredentialProviderCredential* credentialOf(Credential* owner)
{
    // The cast names one of the two base paths; converting the tile straight to
    // ICredentialProviderCredential would be ambiguous and would not compile.
    return static_cast<ICredentialProviderCredential2*>(owner);
}

// The key under which Submit's changes wait in the modify queue; _executeTransaction uses it to
// hold them back until the other fields are done.
constexpr DWORD kSubmitButtonField = toIndex(FieldId::Submit);

}  // namespace

// The tile is kept as a plain pointer that the manager never frees, so the tile must outlive it.
UIManager::UIManager(Credential* owner) : owner(owner)
{
    nc::logging::debug("kestrov::UIManager::UIManager", "(", "credential=", address(owner), ")");
}

// ---- Field operations ---------------------------------------------------------------------------

HRESULT UIManager::_dispatch(const char* operation, Queue queue, DWORD fieldId, SinkCall call)
{
    const std::shared_ptr<ICredentialProviderCredentialEvents> sink = owner->currentEvents();
    // The sink is checked before the transaction, so a change made while the tile is unadvised is
    // dropped. It is not kept for a sink that might arrive before the batch runs.
    if (!sink) {
        _logUnadvised(operation);
        return S_OK;
    }
    {
        // The outermost end switches to immediate mode and takes the queues under this lock, so a
        // change queued here is always part of a batch that still runs.
        std::lock_guard lock(queueMutex);
        if (transactional.load()) {
            // The closure keeps the `operation` pointer and not a copy of its text, so callers
            // must pass a string that lives as long as the queue, such as a literal. The sink is
            // not captured: _runDeferred looks it up when the batch runs.
            DeferredAction action = [this, operation, call = std::move(call)] {
                return _runDeferred(operation, call);
            };
            switch (queue) {
            case Queue::Clear: clearActions[fieldId].push_back(std::move(action)); break;
            case Queue::Modify: modifyActions[fieldId].push_back(std::move(action)); break;
            // There is one slot and not a list: a focus request for field 5 followed by one for
            // field 9 leaves only that for field 9. The field id plays no part here.
            case Queue::Focus: pendingFocusAction = std::move(action); break;
            }
            // S_OK says only that the change was queued. If the sink later refuses it, the caller
            // is not told; the failure shows up as a warning of _executeTransaction.
            return S_OK;
        }
    }
    // The queue lock is already released here, so a sink that calls back into a field operation
    // does not block on it.
    return call(*sink, credentialOf(owner));
}

HRESULT UIManager::_runDeferred(const char* operation, const SinkCall& call)
{
    // The tile may have been unadvised, or advised with another sink, since the change was queued.
    // A change that finds no sink answers S_OK, so it counts as a success where
    // _executeTransaction decides about Submit.
    const std::shared_ptr<ICredentialProviderCredentialEvents> sink = owner->currentEvents();
    if (!sink) {
        _logUnadvised(std::string("the transactional ") + operation);
        return S_OK;
    }
    return call(*sink, credentialOf(owner));
}

HRESULT UIManager::SetFieldState(DWORD dwFieldID, CREDENTIAL_PROVIDER_FIELD_STATE cpfs)
{
    QV_TRACE(nc::logging::XTRCE, "dwFieldID=", dwFieldID, " cpfs=", static_cast<int>(cpfs));
    return _dispatch("SetFieldState", Queue::Modify, dwFieldID,
                     [dwFieldID, cpfs](ICredentialProviderCredentialEvents& sink,
                                       ICredentialProviderCredential* credential) {
                         return sink.SetFieldState(credential, dwFieldID, cpfs);
                     });
}

HRESULT UIManager::SetFieldInteractiveState(DWORD dwFieldID,
                                            CREDENTIAL_PROVIDER_FIELD_INTERACTIVE_STATE cpfis)
{
    QV_TRACE(nc::logging::XTRCE, "dwFieldID=", dwFieldID, " cpfis=", static_cast<int>(cpfis));
    // Only the latest focus request of a batch counts, and it goes out after everything else.
    const Queue queue = cpfis == CPFIS_FOCUSED ? Queue::Focus : Queue::Modify;
    return _dispatch("SetFieldInteractiveState", queue, dwFieldID,
                     [dwFieldID, cpfis](ICredentialProviderCredentialEvents& sink,
                                        ICredentialProviderCredential* credential) {
                         return sink.SetFieldInteractiveState(credential, dwFieldID, cpfis);
                     });
}

HRESULT UIManager::SetFieldString(DWORD dwFieldID, const std::u16string& text)
{
    // The text may be a password: it is never logged.
    QV_TRACE(nc::logging::XTRCE, "dwFieldID=", dwFieldID);
    return _dispatch("SetFieldString", Queue::Modify, dwFieldID,
                     [dwFieldID, text](ICredentialProviderCredentialEvents& sink,
                                       ICredentialProviderCredential* credential) {
                         return sink.SetFieldString(credential, dwFieldID, text.c_str());
                     });
}

HRESULT UIManager::SetFieldCheckbox(DWORD dwFieldID, BOOL bChecked, const std::u16string& label)
{
    QV_TRACE(nc::logging::XTRCE, "dwFieldID=", dwFieldID, " bChecked= ", bChecked);
    // The label is captured by value because a queued call can run long after the caller's string
    // is gone; c_str() is taken only when the call is made.
    return _dispatch("SetFieldCheckbox", Queue::Modify, dwFieldID,
                     [dwFieldID, bChecked, label](ICredentialProviderCredentialEvents& sink,
                                                  ICredentialProviderCredential* credential) {
                         return sink.SetFieldCheckbox(credential, dwFieldID, bChecked,
                                                      label.c_str());
                     });
}

HRESULT UIManager::SetFieldComboBoxSelectedItem(DWORD dwFieldID, DWORD dwSelectedItem)
{
    QV_TRACE(nc::logging::XTRCE, "dwFieldID=", dwFieldID, " dwSelectedItem=", dwSelectedItem);
    return _dispatch("SetFieldComboBoxSelectedItem", Queue::Modify, dwFieldID,
                     [dwFieldID, dwSelectedItem](ICredentialProviderCredentialEvents& sink,
                                                 ICredentialProviderCredential* credential) {
                         return sink.SetFieldComboBoxSelectedItem(credential, dwFieldID,
                                                                  dwSelectedItem);
                     });
}

HRESULT UIManager::AppendFieldComboBoxItem(DWORD dwFieldID, const std::u16string& item)
{
    QV_TRACE(nc::logging::XTRCE, "dwFieldID=", dwFieldID);
    return _dispatch("AppendFieldComboBoxItem", Queue::Modify, dwFieldID,
                     [dwFieldID, item](ICredentialProviderCredentialEvents& sink,
                                       ICredentialProviderCredential* credential) {
                         return sink.AppendFieldComboBoxItem(credential, dwFieldID, item.c_str());
                     });
}

HRESULT UIManager::DeleteFieldComboBoxItem(DWORD dwFieldID, DWORD dwItem)
{
    QV_TRACE(nc::logging::XTRCE, "dwFieldID=", dwFieldID, " dwItem=", dwItem);
    // The Clear queue runs before every Modify change: queuing an append and then this deletion
    // still deletes first. Deletions of one field keep the order in which they were queued.
    return _dispatch("DeleteFieldComboBoxItem", Queue::Clear, dwFieldID,
                     [dwFieldID, dwItem](ICredentialProviderCredentialEvents& sink,
                                         ICredentialProviderCredential* credential) {
                         return sink.DeleteFieldComboBoxItem(credential, dwFieldID, dwItem);
                     });
}

HRESULT UIManager::DeleteAppendedComboBoxItem(DWORD dwFieldID, DWORD dwItem)
{
    QV_TRACE(nc::logging::XTRCE, "dwFieldID=", dwFieldID, " dwItem=", dwItem);
    // The operation name is the same as for DeleteFieldComboBoxItem, so the log line for an
    // unadvised tile does not tell the two apart.
    return _dispatch("DeleteFieldComboBoxItem", Queue::Modify, dwFieldID,
                     [dwFieldID, dwItem](ICredentialProviderCredentialEvents& sink,
                                         ICredentialProviderCredential* credential) {
                         return sink.DeleteFieldComboBoxItem(credential, dwFieldID, dwItem);
                     });
}

HRESULT UIManager::SetFieldSubmitButton(DWORD dwFieldID, DWORD dwAdjacentTo)
{
    QV_TRACE(nc::logging::TRACE, "dwFieldID=", dwFieldID, " dwAdjacentTo=", dwAdjacentTo);
    // The change is queued under dwFieldID and not under its neighbour. Only when that id is the
    // Submit field's does the batch hold it back until the end.
    return _dispatch("SetFieldSubmitButton", Queue::Modify, dwFieldID,
                     [dwFieldID, dwAdjacentTo](ICredentialProviderCredentialEvents& sink,
                                               ICredentialProviderCredential* credential) {
                         nc::logging::trace("Setting submit button adjacent to field: ",
                                            dwAdjacentTo);
                         return sink.SetFieldSubmitButton(credential, dwFieldID, dwAdjacentTo);
                     });
}

// ---- Status line and field values ---------------------------------------------------------------

HRESULT UIManager::UpdateStatus(CREDENTIAL_PROVIDER_USAGE_SCENARIO cpus, const std::u16string& text)
{
    QV_TRACE(nc::logging::DEBUG, "status_msg=", nc::wideToUtf8(text));
    const DWORD statusField = toIndex(cpus == CPUS_CREDUI ? FieldId::CredUIStatus : FieldId::Status);
    if (text.empty()) return SetFieldState(statusField, CPFS_HIDDEN);

    // The text goes out before the state, so that a hidden status line does not appear with its
    // former text. Both are queued under the same field id and therefore keep this order in a
    // batch.
    HRESULT result = SetFieldString(statusField, text);
    if (SUCCEEDED(result)) result = SetFieldState(statusField, CPFS_DISPLAY_IN_SELECTED_TILE);
    // The tile's own copy is written only after both calls succeeded. Inside a transaction they
    // succeed by being queued, so the copy is then stored before LogonUI has been told of the
    // text.
    if (SUCCEEDED(result)) result = owner->SetStringValueInternal(statusField, text.c_str(), true);
    return result;
}

nc::SecureWString UIManager::GetValueFromField(DWORD fieldId)
{
    QV_TRACE(nc::logging::XTRCE, "fieldId=", fieldId);
    nc::SecureWString value;
    const HRESULT result = owner->GetStringValueInternal(fieldId, value);
    if (FAILED(result)) {
        value = nc::SecureWString();  // wipes what may have been read
        throw nc::Exception(static_cast<std::int32_t>(result),
                            "Unable to GetString from field=" + std::to_string(fieldId) +
                                " rval=" + std::to_string(static_cast<std::int32_t>(result)));
    }
    return value;
}

// ---- Transactions -------------------------------------------------------------------------------

void UIManager::_startTransactionalMode()
{
    // _endTransactionalMode holds this mutex while it sends, so a start on another thread waits
    // until that batch is out. The mutex is not recursive: code that runs inside a batch must not
    // open or close a transaction on the same thread.
    std::lock_guard lock(transactionMutex);
    transactional.store(true);
    const std::int32_t count = ++nestingCount;
    nc::logging::debug("kestrov::UIManager::_startTransactionalMode(", count, ")");
}

void UIManager::_endTransactionalMode()
{
    // The count is checked and lowered under the lock, so that two threads ending at once cannot
    // both take the last transaction, and a start cannot slip in between the last end and its batch.
    std::unique_lock lock(transactionMutex);
    const std::int32_t count = nestingCount.load();
    nc::logging::debug("kestrov::UIManager::_endTransactionalMode(", count, ")");
    // An end without a matching start is ignored, so the count never drops below zero. For start,
    // start, end, end the count goes 1, 2, 1, 0, and only the last end passes the next line.
    if (count == 0) return;
    if (--nestingCount > 0) return;

    try {
        ActionMap clear;
        ActionMap modify;
        std::optional<DeferredAction> focus;
        {
            // The queues are moved to locals so that this lock is free again before anything is
            // sent. From here on other threads send at once, and their changes may reach LogonUI
            // before or between those of the batch. The exchange also leaves empty queues for the
            // next transaction.
            std::lock_guard queueLock(queueMutex);
            transactional.store(false);
            clear = std::exchange(clearActions, {});
            modify = std::exchange(modifyActions, {});
            focus = std::exchange(pendingFocusAction, std::nullopt);
        }
        // The result is dropped, so a change that LogonUI refused is seen only in the log; only
        // exceptions leave this method.
        _executeTransaction(std::move(clear), std::move(modify), std::move(focus));
    } catch (...) {
        nc::logging::error("Error, unable to draw UI changes");
        // When an action throws, the count is already 0, immediate mode is on and the queues are
        // empty. The actions that had not run yet are lost with the locals, and the next
        // transaction starts afresh.
        throw;
    }
}

UIManager::_endTransactionalModeOnExit::~_endTransactionalModeOnExit()
{
    // Runs while a scope is left, possibly by an exception: whatever the batch raised has been
    // logged by _endTransactionalMode and goes no further.
    try {
        manager->_endTransactionalMode();
    } catch (...) {
    }
}

// Runs the taken changes in their fixed order and goes on after a refused one. The result is that
// of the last deletion or ordinary change, not a summary: if field 3 fails and field 9 then
// succeeds, it is S_OK. The outcomes of Submit and focus are only logged.
HRESULT UIManager::_executeTransaction(ActionMap clear, ActionMap modify,
                                       std::optional<DeferredAction> focus)
{
    QV_TRACE(nc::logging::DEBUG);
    HRESULT hr = S_OK;

    // A bracket that was opened is closed on every way out, also when an action throws.
    bool bracketOpen = false;
    // Refers to the flag instead of copying it, so one closer serves both brackets in turn. Its
    // destructor may run while another exception is under way, where letting a second one out
    // would end the process.
    struct BracketCloser {
        UIManager& manager;
        bool& open;
        ~BracketCloser()
        {
            if (!open) return;
            try {
                manager._endFieldUpdates();
            } catch (...) {
            }
        }
    } closer{*this, bracketOpen};

    // Where the bracket cannot be opened, as below Windows 8, the flag stays false: the changes
    // are still sent, one by one, and no end is called.
    bracketOpen = SUCCEEDED(_beginFieldUpdates());
    if (!clear.empty()) nc::logging::trace("Executing clear UI fields actions...");
    // The map yields the fields in ascending id order, and the vector keeps the order in which
    // each field's changes were made.
    for (auto& [fieldId, actions] : clear) {
        for (DeferredAction& action : actions) {
            nc::logging::xtrace("Clearing UI task for field: ", fieldId);
            hr = action();
            if (FAILED(hr)) nc::logging::warn("unable to clear UI field: ", fieldId);
        }
    }
    clear.clear();
    // The flag is lowered before the call, so that the closer does not end the bracket a second
    // time if this call throws.
    if (std::exchange(bracketOpen, false)) _endFieldUpdates();

    bracketOpen = SUCCEEDED(_beginFieldUpdates());
    if (!modify.empty()) nc::logging::trace("Executing modify UI fields actions...");
    for (auto& [fieldId, actions] : modify) {
        // Submit's changes are passed over here and run after the loop; in plain id order, fields
        // with higher ids would change only after the button was placed.
        if (fieldId == kSubmitButtonField) continue;
        for (DeferredAction& action : actions) {
            nc::logging::xtrace("Modifying UI task for field: ", fieldId);
            hr = action();
            if (FAILED(hr)) nc::logging::warn("unable to modify UI field: ", fieldId);
        }
    }
    // The Submit button is placed only when the latest change went through: it stands next to a
    // field that LogonUI may otherwise not show.
    const auto submit = modify.find(kSubmitButtonField);
    // `hr` is the result of the last change in id order. Where Submit is the only field to modify,
    // it still holds the result of the last deletion, or S_OK if there was none.
    if (submit != modify.end() && SUCCEEDED(hr)) {
        for (DeferredAction& action : submit->second) {
            nc::logging::xtrace("Modifying UI task for field: submit button");
            if (FAILED(action())) nc::logging::warn("unable to modify UI field: submit button");
        }
    }
    modify.clear();
    if (std::exchange(bracketOpen, false)) _endFieldUpdates();

    // The focus request is sent even when changes before it failed.
    if (focus) {
        if (FAILED((*focus)())) nc::logging::warn("Unable to execute set focus action");
    }
    return hr;
}

// ---- LogonUI's update bracket -------------------------------------------------------------------

namespace {

// One side of the bracket: BeginFieldUpdates or EndFieldUpdates of the sink's second interface,
// which LogonUI offers from Windows 8 on.
HRESULT callBracket(Credential* owner, const char* method,
                    HRESULT (ICredentialProviderCredentialEvents2::*call)(),
                    const char* failureLine)
{
    // The version is checked before the sink is touched. The E_FAIL makes _executeTransaction go
    // on without a bracket.
    if (util::IsLowerThanWindows8()) {
        nc::logging::warn("This method cannot be called on V1 environment");
        return E_FAIL;
    }
    const std::shared_ptr<ICredentialProviderCredentialEvents> sink = owner->currentEvents();
    if (!sink) {
        nc::logging::debug("No credential event, unable to do ", method,
                           ", credential may be unadvised");
        return E_FAIL;
    }
    void* queried = nullptr;
    // The sink is held as the first version of the interface, so the second must be asked for;
    // success with a null pointer is treated as a refusal too.
    if (FAILED(sink->QueryInterface(IID_ICredentialProviderCredentialEvents2, &queried)) ||
        queried == nullptr) {
        nc::logging::warn("Unable to query interface for Events2 interface");
        return E_FAIL;
    }
    auto* events2 = static_cast<ICredentialProviderCredentialEvents2*>(queried);
    const HRESULT result = (events2->*call)();
    // Gives back the reference that QueryInterface added, before the result is looked at, so that
    // the failure return below does not leak it.
    events2->Release();
    if (FAILED(result)) {
        nc::logging::error(failureLine);
        // Every failure code of the sink becomes E_FAIL; _executeTransaction only asks whether the
        // bracket was opened.
        return E_FAIL;
    }
    return S_OK;
}

}  // namespace

HRESULT UIManager::_beginFieldUpdates()
{
    QV_TRACE(nc::logging::TRACE);
    return callBracket(owner, "BeginFieldUpdates",
                       &ICredentialProviderCredentialEvents2::BeginFieldUpdates,
                       "Unable to begin field updates on UI");
}

HRESULT UIManager::_endFieldUpdates()
{
    QV_TRACE(nc::logging::TRACE);
    return callBracket(owner, "EndFieldUpdates",
                       &ICredentialProviderCredentialEvents2::EndFieldUpdates,
                       "Unable to end field updates on UI");
}

void UIManager::_logUnadvised(const std::string& operation) const
{
    nc::logging::debug("Credential '", owner->getId(), "' is unadvised, nothing to update on ",
                       operation);
}

}  // namespace kestrov
