/*
 * Receives the calls a credential provider makes back into its host, through three COM objects
 * that share one call log. The provider's sink turns a change notice into a flag that another
 * thread can wait for and then take. A tile's sink applies field changes to that tile's
 * TileScreen, unless a test has set a refusal for the method. The connect status answers whether
 * to go on and collects the messages shown meanwhile. Apart from AddRef and Release, each
 * interface call is logged with the result it returns, failures included. Reference counts are
 * only kept, never acted on, so whoever creates a sink must keep it alive while the module can
 * still call it.
 */
#include "tools/logonui/sinks.h"

#include <algorithm>
#include <array>
#include <stdexcept>
#include <utility>

namespace qvlogonui {
namespace {

// The window LogonUI hands out as the owner of a tile's dialogs: the stand-in has no windows,
// so it is a distinct address that nothing dereferences.
char gOwnerWindow;

// QueryInterface of a sink: records the question and answers with `object` or E_NOINTERFACE.
HRESULT answerQuery(CallLog& log, const std::string& name, REFIID riid, void** ppvObject,
                    IUnknown* object, bool offered)
{
    // This result stands when the caller passes no place for the pointer; the question is logged
    // all the same.
    HRESULT result = E_POINTER;
    if (ppvObject != nullptr) {
        *ppvObject = offered ? object : nullptr;
        // COM's rule: a pointer handed out carries a reference, which the caller gives back with
        // Release.
        if (offered) object->AddRef();
        result = offered ? S_OK : E_NOINTERFACE;
    }
    log.record(CallDirection::ToHost, name, "QueryInterface", std::nullopt, interfaceText(riid),
               result);
    return result;
}

// The sink's methods a test can make refuse; the last three take no field.
constexpr std::array<const char*, 10> kFieldMethods = {
    "SetFieldState",           "SetFieldInteractiveState",     "SetFieldString",
    "SetFieldCheckbox",        "SetFieldBitmap",               "SetFieldComboBoxSelectedItem",
    "DeleteFieldComboBoxItem", "AppendFieldComboBoxItem",      "SetFieldSubmitButton",
    "SetFieldOptions"};
// These have no field, so refuse() rejects a field id given with one of them.
constexpr std::array<const char*, 3> kPlainMethods = {"OnCreatingWindow", "BeginFieldUpdates",
                                                      "EndFieldUpdates"};

// Compares a std::string with each entry, so the text decides and not the address of the literal.
template <std::size_t N>
bool listed(const std::array<const char*, N>& names, const std::string& method)
{
    return std::any_of(names.begin(), names.end(),
                       [&](const char* name) { return method == name; });
}

}  // namespace

// ---- ProviderEventsSink -------------------------------------------------------------------------

ProviderEventsSink::ProviderEventsSink(CallLog& log) : log_(log) {}

// Other interfaces are turned down, and the log shows which ones the provider asked for.
HRESULT ProviderEventsSink::QueryInterface(REFIID riid, void** ppvObject)
{
    const bool offered = riid == IID_IUnknown || riid == IID_ICredentialProviderEvents;
    return answerQuery(log_, "provider events", riid, ppvObject, this, offered);
}

// Returns the count after the change, as COM does.
ULONG ProviderEventsSink::AddRef() { return static_cast<ULONG>(++references_); }

// Reaching zero destroys nothing: the object belongs to the code that created it.
ULONG ProviderEventsSink::Release() { return static_cast<ULONG>(--references_); }

// May arrive on a thread of the provider's while the host waits in waitForChange(). The call is
// logged before the flag is set, so a waiter that wakes up on the flag runs after the call was
// recorded.
HRESULT ProviderEventsSink::CredentialsChanged(UINT_PTR upAdviseContext)
{
    log_.record(CallDirection::ToHost, "provider events", "CredentialsChanged", std::nullopt,
                "context " + hexText(upAdviseContext), S_OK);
    {
        std::lock_guard lock(mutex_);
        changed_ = true;
    }
    // Done after the lock is released, so that a woken thread does not run straight into a mutex
    // still held here.
    changedCondition_.notify_all();
    return S_OK;
}

// Reads and clears the flag under one lock, so no notice slips in between and gets lost. Several
// notices since the last take count as one.
bool ProviderEventsSink::takeChange()
{
    std::lock_guard lock(mutex_);
    return std::exchange(changed_, false);
}

// Returns at once when a change came before the wait, since the flag and not the wake-up decides.
// The flag stays set, so the caller still has to call takeChange(), or the next wait ends
// immediately on the same change.
bool ProviderEventsSink::waitForChange(std::chrono::milliseconds timeout)
{
    std::unique_lock lock(mutex_);
    return changedCondition_.wait_for(lock, timeout, [this] { return changed_; });
}

// ---- CredentialEventsSink -----------------------------------------------------------------------

CredentialEventsSink::CredentialEventsSink(CallLog& log, std::string name,
                                           ICredentialProviderCredential* tile, TileScreen& screen,
                                           bool offerEvents2)
    : log_(log), name_(std::move(name)), tile_(tile), screen_(screen), offerEvents2_(offerEvents2)
{
}

HRESULT CredentialEventsSink::QueryInterface(REFIID riid, void** ppvObject)
{
    // The second version of the events interface is offered only when the sink was built to do so,
    // which lets a test play a host that lacks it.
    const bool offered = riid == IID_IUnknown || riid == IID_ICredentialProviderCredentialEvents ||
                         (riid == IID_ICredentialProviderCredentialEvents2 && offerEvents2_);
    return answerQuery(log_, name_, riid, ppvObject, this, offered);
}

ULONG CredentialEventsSink::AddRef() { return static_cast<ULONG>(++references_); }

ULONG CredentialEventsSink::Release() { return static_cast<ULONG>(--references_); }

// Sets what later calls of `method` return instead of doing their work. Without a field id the
// answer holds for all fields that have none of their own; a second call for the same method and
// field replaces the first. A misspelt name throws here, as otherwise the refusal would silently
// never apply.
void CredentialEventsSink::refuse(const std::string& method, HRESULT result,
                                  std::optional<DWORD> fieldId)
{
    const bool fieldMethod = listed(kFieldMethods, method);
    if (!fieldMethod && !listed(kPlainMethods, method))
        throw std::invalid_argument("CredentialEventsSink has no method " + method + " to refuse");
    if (!fieldMethod && fieldId)
        throw std::invalid_argument("CredentialEventsSink::" + method + " takes no field");
    std::lock_guard lock(refusalsMutex_);
    refusals_[method][fieldId] = result;
}

// Forgets every refusal at once, for single fields and for whole methods.
void CredentialEventsSink::acceptAll()
{
    std::lock_guard lock(refusalsMutex_);
    refusals_.clear();
}

// Looks for the field's own answer first and then for the method's general one. With E_FAIL set
// for field 3 and E_ACCESSDENIED set without a field, a call on field 3 gets E_FAIL and one on
// field 4 gets E_ACCESSDENIED. No value means the call goes ahead.
std::optional<HRESULT> CredentialEventsSink::refusal(const char* method,
                                                     std::optional<DWORD> fieldId) const
{
    std::lock_guard lock(refusalsMutex_);
    const auto forMethod = refusals_.find(method);
    if (forMethod == refusals_.end()) return std::nullopt;
    if (fieldId) {
        const auto forField = forMethod->second.find(fieldId);
        if (forField != forMethod->second.end()) return forField->second;
    }
    const auto forAll = forMethod->second.find(std::nullopt);
    if (forAll != forMethod->second.end()) return forAll->second;
    return std::nullopt;
}

// The path of the methods that take no arguments: `result` is what they return unless a refusal
// replaces it.
HRESULT CredentialEventsSink::plainCall(const char* method, HRESULT result)
{
    result = refusal(method, std::nullopt).value_or(result);
    log_.record(CallDirection::ToHost, name_, method, std::nullopt, {}, result);
    return result;
}

// The shared path of the field setters: describe, check for a refusal, change the screen, log.
// `change` gets the field's view and runs only when nothing refuses the call. The setters' lambdas
// capture their locals by reference, so `change` must not be kept beyond the call.
template <class Change>
HRESULT CredentialEventsSink::fieldChange(const char* method, ICredentialProviderCredential* pcpc,
                                          DWORD fieldId, std::string arguments, Change&& change)
{
    // A call that names a different tile is marked in the log but otherwise handled like the rest:
    // the change still goes to this sink's screen.
    if (pcpc != tile_) arguments += arguments.empty() ? "another tile" : ", another tile";
    const std::optional<HRESULT> refused = refusal(method, fieldId);
    HRESULT result = S_OK;
    // Any refusal set skips the change, even one whose code means success, so the screen keeps its
    // old content.
    if (refused)
        result = *refused;
    else if (!screen_.change(fieldId, std::forward<Change>(change)))
        result = E_INVALIDARG;
    log_.record(CallDirection::ToHost, name_, method, fieldId, std::move(arguments), result);
    return result;
}

HRESULT CredentialEventsSink::SetFieldState(ICredentialProviderCredential* pcpc, DWORD dwFieldID,
                                            CREDENTIAL_PROVIDER_FIELD_STATE cpfs)
{
    return fieldChange("SetFieldState", pcpc, dwFieldID, fieldStateText(cpfs),
                       [&](FieldView& field) { field.state = cpfs; });
}

HRESULT CredentialEventsSink::SetFieldInteractiveState(
    ICredentialProviderCredential* pcpc, DWORD dwFieldID,
    CREDENTIAL_PROVIDER_FIELD_INTERACTIVE_STATE cpfis)
{
    return fieldChange("SetFieldInteractiveState", pcpc, dwFieldID, interactiveStateText(cpfis),
                       [&](FieldView& field) { field.interactive = cpfis; });
}

HRESULT CredentialEventsSink::SetFieldString(ICredentialProviderCredential* pcpc, DWORD dwFieldID,
                                             LPCWSTR psz)
{
    // What is shown depends on the type of the field, so that is looked up before the text is
    // made. The log keeps a null string apart from an empty one by writing it without quotes.
    const std::string text = shownText(screen_.fieldType(dwFieldID), psz);
    return fieldChange("SetFieldString", pcpc, dwFieldID, psz ? qvlogonui::quoted(text) : "null",
                       [&](FieldView& field) { field.text = text; });
}

HRESULT CredentialEventsSink::SetFieldCheckbox(ICredentialProviderCredential* pcpc,
                                               DWORD dwFieldID, BOOL bChecked, LPCWSTR pszLabel)
{
    const std::string label = shownText(CPFT_CHECKBOX, pszLabel);
    return fieldChange("SetFieldCheckbox", pcpc, dwFieldID, checkboxText(bChecked != FALSE, label),
                       [&](FieldView& field) {
                           // BOOL is an integer, and any value other than 0 counts as checked.
                           field.checked = bChecked != FALSE;
                           // The label shares `text` with the strings of other fields, so this
                           // call replaces both the mark and the label.
                           field.text = label;
                       });
}

HRESULT CredentialEventsSink::SetFieldBitmap(ICredentialProviderCredential* pcpc, DWORD dwFieldID,
                                             HBITMAP hbmp)
{
    // The bitmap stays the tile's: LogonUI only reads it during the call.
    const std::optional<BitmapSize> size = bitmapSize(hbmp);
    return fieldChange("SetFieldBitmap", pcpc, dwFieldID, bitmapText(size),
                       [&](FieldView& field) { field.bitmap = size; });
}

HRESULT CredentialEventsSink::SetFieldComboBoxSelectedItem(ICredentialProviderCredential* pcpc,
                                                           DWORD dwFieldID, DWORD dwSelectedItem)
{
    return fieldChange("SetFieldComboBoxSelectedItem", pcpc, dwFieldID,
                       "item " + std::to_string(dwSelectedItem),
                       [&](FieldView& field) { field.selectedItem = dwSelectedItem; });
}

HRESULT CredentialEventsSink::DeleteFieldComboBoxItem(ICredentialProviderCredential* pcpc,
                                                      DWORD dwFieldID, DWORD dwItem)
{
    return fieldChange("DeleteFieldComboBoxItem", pcpc, dwFieldID, "item " + std::to_string(dwItem),
                       [&](FieldView& field) {
                           // Items are numbered from 0: with three items, 2 removes the last,
                           // while 3 is past the end and leaves the list alone. Without this check
                           // erase() would be given an iterator out of range.
                           if (dwItem < field.items.size())
                               field.items.erase(field.items.begin() + dwItem);
                       });
}

HRESULT CredentialEventsSink::AppendFieldComboBoxItem(ICredentialProviderCredential* pcpc,
                                                      DWORD dwFieldID, LPCWSTR pszItem)
{
    const std::string item = shownText(CPFT_COMBOBOX, pszItem);
    return fieldChange("AppendFieldComboBoxItem", pcpc, dwFieldID, qvlogonui::quoted(item),
                       [&](FieldView& field) { field.items.push_back(item); });
}

HRESULT CredentialEventsSink::SetFieldSubmitButton(ICredentialProviderCredential* pcpc,
                                                   DWORD dwFieldID, DWORD dwAdjacentTo)
{
    return fieldChange("SetFieldSubmitButton", pcpc, dwFieldID, adjacentFieldText(dwAdjacentTo),
                       [&](FieldView& field) { field.submitAdjacentTo = dwAdjacentTo; });
}

// A missing pointer wins over a refusal, since there is nowhere to write a window. Otherwise the
// owner is set on success and cleared on failure, so the caller never reads a stale handle.
HRESULT CredentialEventsSink::OnCreatingWindow(HWND* phwndOwner)
{
    const std::optional<HRESULT> refused = refusal("OnCreatingWindow", std::nullopt);
    HRESULT result = phwndOwner == nullptr ? E_POINTER : refused.value_or(S_OK);
    if (phwndOwner != nullptr)
        *phwndOwner = SUCCEEDED(result) ? reinterpret_cast<HWND>(&gOwnerWindow) : nullptr;
    log_.record(CallDirection::ToHost, name_, "OnCreatingWindow", std::nullopt, {}, result);
    return result;
}

HRESULT CredentialEventsSink::BeginFieldUpdates() { return plainCall("BeginFieldUpdates", S_OK); }

HRESULT CredentialEventsSink::EndFieldUpdates() { return plainCall("EndFieldUpdates", S_OK); }

// The options are only logged, as the view has no place for them. The empty change still sends the
// call through the shared path, so refusals and the screen's own check of the field apply as for
// the other setters.
HRESULT CredentialEventsSink::SetFieldOptions(ICredentialProviderCredential* credential,
                                              DWORD fieldID,
                                              CREDENTIAL_PROVIDER_CREDENTIAL_FIELD_OPTIONS options)
{
    return fieldChange("SetFieldOptions", credential, fieldID,
                       "options " + hexText(static_cast<unsigned>(options)),
                       [](FieldView&) {});
}

// ---- ConnectStatus ------------------------------------------------------------------------------

ConnectStatus::ConnectStatus(CallLog& log, std::string name, std::optional<unsigned> cancelAfter)
    : log_(log), name_(std::move(name)), cancelAfter_(cancelAfter)
{
}

HRESULT ConnectStatus::QueryInterface(REFIID riid, void** ppvObject)
{
    // IQueryContinueWithStatus extends IQueryContinue, so one object answers to both.
    const bool offered = riid == IID_IUnknown || riid == IID_IQueryContinue ||
                         riid == IID_IQueryContinueWithStatus;
    return answerQuery(log_, name_, riid, ppvObject, this, offered);
}

ULONG ConnectStatus::AddRef() { return static_cast<ULONG>(++references_); }

ULONG ConnectStatus::Release() { return static_cast<ULONG>(--references_); }

// S_OK means go on and S_FALSE means the user cancelled. With `cancelAfter_` at 2 the first two
// queries get S_OK, and the third and all later ones S_FALSE; at 0 even the first is cancelled,
// and without a value none is.
HRESULT ConnectStatus::QueryContinue()
{
    HRESULT result = S_OK;
    {
        std::lock_guard lock(mutex_);
        // Compared before the increment, so `queries_` is the number of queries answered earlier.
        if (cancelAfter_ && queries_ >= *cancelAfter_) result = S_FALSE;
        ++queries_;
    }
    log_.record(CallDirection::ToHost, name_, "QueryContinue", std::nullopt, {}, result);
    return result;
}

HRESULT ConnectStatus::SetStatusMessage(LPCWSTR psz)
{
    const std::string text = shownText(CPFT_SMALL_TEXT, psz);
    {
        std::lock_guard lock(mutex_);
        // Kept in order of arrival, repeats included. The lock covers only the list and is
        // released before the call is logged.
        messages_.push_back(text);
    }
    log_.record(CallDirection::ToHost, name_, "SetStatusMessage", std::nullopt, qvlogonui::quoted(text),
                S_OK);
    return S_OK;
}

// Returns a copy made under the lock, so the caller can go through it while the module still adds
// messages.
std::vector<std::string> ConnectStatus::messages() const
{
    std::lock_guard lock(mutex_);
    return messages_;
}

}  // namespace qvlogonui
