/*
 * Keeps a log of calls shared between threads and turns its entries into readable lines. A call is
 * entered when it begins and completed later through the handle that begin() returned, so calls
 * that nest or overlap keep their starting order. One mutex covers each access to the list, and
 * readers get a copy. The text functions below hold no state that changes; recordText puts a line
 * together from the fields that the finishing methods filled in.
 */
#include "tools/logonui/call_log.h"

#include <cstdio>
#include <utility>

#include "platform/credentialprovider.h"
#include "platform/kernel32.h"

namespace qvlogonui {

// The record is filled in before the lock is taken, which keeps the critical section short. The
// handle is the record's index, not a pointer, because a later push_back may move the records; it
// stays valid since nothing here removes or reorders them.
std::size_t CallLog::begin(CallDirection direction, std::string object, std::string method,
                           std::optional<DWORD> fieldId, std::string arguments)
{
    CallRecord record;
    record.threadId = GetCurrentThreadId();
    record.direction = direction;
    record.object = std::move(object);
    record.method = std::move(method);
    record.fieldId = fieldId;
    record.arguments = std::move(arguments);
    std::lock_guard lock(mutex_);
    // Numbered under the same lock as the push_back, so sequence order and list order agree: the
    // record with handle 0 has sequence 1.
    record.sequence = records_.size() + 1;
    records_.push_back(std::move(record));
    return records_.size() - 1;
}

void CallLog::finish(std::size_t handle, HRESULT result, std::string output)
{
    std::lock_guard lock(mutex_);
    // at() throws std::out_of_range for a handle that begin() did not give out.
    records_.at(handle).result = result;
    records_.at(handle).output = std::move(output);
}

void CallLog::finishValue(std::size_t handle, std::int64_t value, std::string text)
{
    std::lock_guard lock(mutex_);
    auto& record = records_.at(handle);
    record.result = value;
    // Tells recordText not to read the value as an HRESULT; without it, a reference count of 0
    // would print as S_OK.
    record.resultIsNumber = true;
    record.resultText = std::move(text);
}

void CallLog::finishEscaped(std::size_t handle, std::string what)
{
    std::lock_guard lock(mutex_);
    // The result stays empty, since a call left by an exception returned nothing; recordText looks
    // at this text first.
    records_.at(handle).escaped = std::move(what);
}

void CallLog::record(CallDirection direction, std::string object, std::string method,
                     std::optional<DWORD> fieldId, std::string arguments, HRESULT result)
{
    // begin() and finish() each take the lock on their own, so another thread's call may be
    // entered between them, and a copy taken at that moment shows this one without a result.
    // Holding the mutex here as well would deadlock, as it is not recursive.
    finish(begin(direction, std::move(object), std::move(method), fieldId, std::move(arguments)),
           result);
}

std::vector<CallRecord> CallLog::records() const
{
    std::lock_guard lock(mutex_);
    // Copied while locked, so the caller can walk the list while other threads add to it. Calls
    // still running appear in the copy without a result.
    return records_;
}

std::string hresultText(HRESULT result)
{
    struct Name {
        HRESULT code;
        const char* text;
    };
    static constexpr Name kNames[] = {
        {S_OK, "S_OK"},
        {S_FALSE, "S_FALSE"},
        {E_NOTIMPL, "E_NOTIMPL"},
        {E_NOINTERFACE, "E_NOINTERFACE"},
        {E_POINTER, "E_POINTER"},
        {E_ABORT, "E_ABORT"},
        {E_FAIL, "E_FAIL"},
        {E_UNEXPECTED, "E_UNEXPECTED"},
        {E_ACCESSDENIED, "E_ACCESSDENIED"},
        {E_OUTOFMEMORY, "E_OUTOFMEMORY"},
        {E_INVALIDARG, "E_INVALIDARG"},
        {CLASS_E_NOAGGREGATION, "CLASS_E_NOAGGREGATION"},
        {CLASS_E_CLASSNOTAVAILABLE, "CLASS_E_CLASSNOTAVAILABLE"},
    };
    char number[16];
    // The cast gives the bit pattern of a negative failure code, always eight digits: E_FAIL
    // prints as 0x80004005.
    std::snprintf(number, sizeof number, "0x%08X", static_cast<unsigned>(result));
    for (const auto& name : kNames)
        if (name.code == result)
            return result == S_OK || result == S_FALSE ? std::string(name.text)
                                                       : std::string(name.text) + " (" + number + ")";
    return number;
}

std::string guidText(const GUID& guid)
{
    char text[40];
    std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                  static_cast<unsigned>(guid.Data1), guid.Data2, guid.Data3, guid.Data4[0],
                  guid.Data4[1], guid.Data4[2], guid.Data4[3], guid.Data4[4], guid.Data4[5],
                  guid.Data4[6], guid.Data4[7]);
    return text;
}

std::string interfaceText(REFIID iid)
{
    struct Name {
        const IID* iid;
        const char* text;
    };
    static const Name kNames[] = {
        {&IID_IUnknown, "IID_IUnknown"},
        {&IID_IClassFactory, "IID_IClassFactory"},
        {&IID_ICredentialProvider, "IID_ICredentialProvider"},
        {&IID_ICredentialProviderFilter, "IID_ICredentialProviderFilter"},
        {&IID_ICredentialProviderSetUserArray, "IID_ICredentialProviderSetUserArray"},
        {&IID_ICredentialProviderCredential, "IID_ICredentialProviderCredential"},
        {&IID_ICredentialProviderCredential2, "IID_ICredentialProviderCredential2"},
        {&IID_IConnectableCredentialProviderCredential,
         "IID_IConnectableCredentialProviderCredential"},
        {&IID_ICredentialProviderCredentialWithFieldOptions,
         "IID_ICredentialProviderCredentialWithFieldOptions"},
        {&IID_ICredentialProviderEvents, "IID_ICredentialProviderEvents"},
        {&IID_ICredentialProviderCredentialEvents, "IID_ICredentialProviderCredentialEvents"},
        {&IID_ICredentialProviderCredentialEvents2, "IID_ICredentialProviderCredentialEvents2"},
        {&IID_IQueryContinue, "IID_IQueryContinue"},
        {&IID_IQueryContinueWithStatus, "IID_IQueryContinueWithStatus"},
    };
    // Compares the GUIDs' contents, not their addresses, since the caller may hold its own copy of
    // an interface id.
    for (const auto& name : kNames)
        if (*name.iid == iid) return name.text;
    return guidText(iid);
}

namespace {

// A name's position in the table is its enumeration value, so tables must follow the enumeration
// from 0 without gaps. N comes from the array itself, so the bound follows the table's length.
// Negative values are ruled out before the cast, which would make them huge. With the six scenario
// names, 5 gives "CPUS_PLAP" and 6 gives "6".
template <std::size_t N>
std::string enumText(const char* const (&names)[N], int value)
{
    if (value >= 0 && static_cast<std::size_t>(value) < N) return names[value];
    return std::to_string(value);
}

}  // namespace

std::string fieldTypeText(CREDENTIAL_PROVIDER_FIELD_TYPE type)
{
    static const char* const kNames[] = {
        "CPFT_INVALID",   "CPFT_LARGE_TEXT",    "CPFT_SMALL_TEXT", "CPFT_COMMAND_LINK",
        "CPFT_EDIT_TEXT", "CPFT_PASSWORD_TEXT", "CPFT_TILE_IMAGE", "CPFT_CHECKBOX",
        "CPFT_COMBOBOX",  "CPFT_SUBMIT_BUTTON"};
    return enumText(kNames, type);
}

std::string fieldStateText(CREDENTIAL_PROVIDER_FIELD_STATE state)
{
    static const char* const kNames[] = {"CPFS_HIDDEN", "CPFS_DISPLAY_IN_SELECTED_TILE",
                                         "CPFS_DISPLAY_IN_DESELECTED_TILE", "CPFS_DISPLAY_IN_BOTH"};
    return enumText(kNames, state);
}

std::string interactiveStateText(CREDENTIAL_PROVIDER_FIELD_INTERACTIVE_STATE state)
{
    static const char* const kNames[] = {"CPFIS_NONE", "CPFIS_READONLY", "CPFIS_DISABLED",
                                         "CPFIS_FOCUSED"};
    return enumText(kNames, state);
}

std::string scenarioText(CREDENTIAL_PROVIDER_USAGE_SCENARIO scenario)
{
    static const char* const kNames[] = {"CPUS_INVALID",          "CPUS_LOGON",
                                         "CPUS_UNLOCK_WORKSTATION", "CPUS_CHANGE_PASSWORD",
                                         "CPUS_CREDUI",           "CPUS_PLAP"};
    return enumText(kNames, scenario);
}

std::string hexText(std::uint64_t value)
{
    char text[24];
    std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(value));
    return text;
}

std::string quoted(const std::string& text)
{
    std::string result = "\"";
    for (const char c : text) {
        // Where char is signed, bytes from 0x80 up are negative and would pass as control
        // characters below 0x20. As unsigned they fall through to the last branch, so UTF-8 text
        // is kept as it is.
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            result += '\\';
            result += c;
        } else if (c == '\n') {
            result += "\\n";
        } else if (byte < 0x20 || byte == 0x7F) {
            char escape[8];
            // A tab, for instance, becomes the four characters \x09.
            std::snprintf(escape, sizeof escape, "\\x%02X", byte);
            result += escape;
        } else {
            result += c;
        }
    }
    return result + "\"";
}

std::string checkboxText(bool checked, const std::string& label)
{
    // The qualified name keeps argument-dependent lookup from also considering std::quoted, which
    // takes a std::string too.
    return std::string(checked ? "checked" : "unchecked") + ", " + qvlogonui::quoted(label);
}

std::string adjacentFieldText(DWORD fieldId)
{
    return "next to field " + std::to_string(fieldId);
}

// Builds the line from left to right and stops early for a call that has no result to show. A
// finished call on field 2 of "tile 0" may read: #3 t12 > tile 0.SetStringValue(field 2, "abc") ->
// S_OK.
std::string recordText(const CallRecord& record)
{
    std::string text = "#" + std::to_string(record.sequence) + " t" +
                       std::to_string(record.threadId) +
                       (record.direction == CallDirection::ToModule ? " > " : " < ") +
                       record.object + "." + record.method + "(";
    if (record.fieldId) text += "field " + std::to_string(*record.fieldId);
    if (record.fieldId && !record.arguments.empty()) text += ", ";
    text += record.arguments + ")";
    // Tested before the result, because an escaped call has none and would otherwise read as "(no
    // return)".
    if (!record.escaped.empty()) return text + " !! exception escaped: " + record.escaped;
    if (!record.result) return text + " (no return)";
    text += " -> ";
    if (!record.resultIsNumber)
        text += hresultText(static_cast<HRESULT>(*record.result));
    else
        text += record.resultText.empty() ? std::to_string(*record.result) : record.resultText;
    if (!record.output.empty()) text += ": " + record.output;
    return text;
}

}  // namespace qvlogonui
