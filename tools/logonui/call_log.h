// The record of a LogonUI stand-in session: every call the host makes into the module and every
// call the module makes into the host's sinks, in the order they began, each with its thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/credentialprovider.h"
#include "platform/windows_types.h"

namespace qvlogonui {

// Who called whom.
enum class CallDirection {
    ToModule,  // the host called the module (an export, the factory, the provider, a tile)
    ToHost,    // the module called one of the host's sinks
};

struct CallRecord {
    std::uint64_t sequence = 0;  // 1, 2, ... in the order the calls began
    DWORD threadId = 0;
    CallDirection direction = CallDirection::ToModule;
    std::string object;  // "module", "factory", "provider", "tile 0", "provider events", ...
    std::string method;  // "DllMain", "GetStringValue", "SetFieldString", ...
    std::optional<DWORD> fieldId;  // for the calls about one field of a tile
    std::string arguments;         // the other arguments, as text
    std::string output;            // what came back through out-parameters, as text
    // What the call returned; empty while it runs, or when it never returned.
    std::optional<std::int64_t> result;
    bool resultIsNumber = false;  // the result is a count or a BOOL, not an HRESULT
    std::string resultText;       // how such a result reads ("TRUE"); empty: the number
    std::string escaped;          // the exception that left the module through this call
};

// Thread-safe: the module may call the sinks from its own threads while the host calls it.
class CallLog {
public:
    // Records a call as it begins; returns the handle that finish() takes.
    std::size_t begin(CallDirection direction, std::string object, std::string method,
                      std::optional<DWORD> fieldId = std::nullopt, std::string arguments = {});
    // Records how the call ended.
    void finish(std::size_t handle, HRESULT result, std::string output = {});
    // For calls that return a count (AddRef, Release) or a BOOL (DllMain); `text` is how the
    // value reads when not as a number.
    void finishValue(std::size_t handle, std::int64_t value, std::string text = {});
    void finishEscaped(std::size_t handle, std::string what);

    // A call recorded whole (the sinks' calls, which return at once).
    void record(CallDirection direction, std::string object, std::string method,
                std::optional<DWORD> fieldId, std::string arguments, HRESULT result);

    std::vector<CallRecord> records() const;

private:
    mutable std::mutex mutex_;  // guards everything below
    std::vector<CallRecord> records_;
};

// ---- Texts --------------------------------------------------------------------------------------

// "S_OK", "E_NOTIMPL (0x80004001)", "0x8007023E" for a code without a name here.
std::string hresultText(HRESULT result);
// "{5C2E8A41-7B93-4F06-A1D8-3E6F92B07C15}"
std::string guidText(const GUID& guid);
// "IID_ICredentialProvider" for the interfaces the host knows, else the GUID's text.
std::string interfaceText(REFIID iid);
// The enumeration's name ("CPFT_EDIT_TEXT"), or its number for a value without one.
std::string fieldTypeText(CREDENTIAL_PROVIDER_FIELD_TYPE type);
std::string fieldStateText(CREDENTIAL_PROVIDER_FIELD_STATE state);
std::string interactiveStateText(CREDENTIAL_PROVIDER_FIELD_INTERACTIVE_STATE state);
std::string scenarioText(CREDENTIAL_PROVIDER_USAGE_SCENARIO scenario);
// "0x1F"
std::string hexText(std::uint64_t value);
// The text in double quotes, with quotes, backslashes and control characters escaped.
std::string quoted(const std::string& text);
// A checkbox value as a call carries it: "checked, \"label\"" or "unchecked, \"label\"".
std::string checkboxText(bool checked, const std::string& label);
// Where a submit button stands: "next to field 3".
std::string adjacentFieldText(DWORD fieldId);

// One line: "#12 t4711 > provider.GetFieldDescriptorAt(2) -> S_OK: ..."; ">" marks a call into
// the module, "<" a call into the host.
std::string recordText(const CallRecord& record);

}  // namespace qvlogonui
