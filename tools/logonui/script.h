// Scripts of qvlogonui: what the user does at the logon screen, one command a line; "#" starts a
// comment. A word in double quotes may hold blanks and "#" (\" and \\ stand for " and \).
//
//   scenario logon|unlock|change-password|credui|plap|NUMBER [FLAGS]
//       the usage scenario LogonUI sets (default: logon, flags 0); at most once, before the first
//       select; a NUMBER (decimal or 0x...) passes a value as it is, also one Windows does not
//       name; FLAGS is a number
//   filter-start V...
//       the values rgbAllow holds when the filter is called, one per registered provider in key
//       order (TRUE for those after the last V); each V is TRUE, FALSE or a number; at most once
//   remote interactive DOMAIN USER PASSWORD
//   remote interactive-protected DOMAIN USER PASSWORD
//   remote certificate READER CARD CONTAINER CSP PIN
//   remote certificate-pin PIN
//   remote bytes HEX
//       a logon handed in by a Remote Desktop client (tools/logonui/remote_logon.h; HEX is an
//       even number of hexadecimal digits, at least one byte): the filter's
//       UpdateRemoteCredential, then the provider's SetSerialization; at most once, after the
//       scenario and before the first select
//   select N
//       selects tile N (from 0); without any select before the first type or submit, the
//       provider's default tile is selected first (the first tile when there is no default)
//   type N TEXT
//       the user types TEXT into field N of the selected tile (SetStringValue); the text of a
//       password field is never printed
//   submit [cancel]
//       the user submits the selected tile: Connect when the tile offers it (with cancel, its
//       QueryContinue answers S_FALSE), GetSerialization, the hand-over to the LSA and
//       ReportResult
#pragma once

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/credentialprovider.h"
#include "tools/logonui/remote_logon.h"

namespace qvlogonui {

// A script that cannot be read; the message names the line.
class ScriptError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// One thing the user does after the tiles show, in the script's order.
struct ScriptStep {
    enum class Kind { Select, Type, Submit };
    Kind kind = Kind::Select;
    std::size_t tile = 0;  // Select
    DWORD field = 0;       // Type
    std::u16string text;   // Type
    bool cancel = false;   // Submit
};

struct Script {
    CREDENTIAL_PROVIDER_USAGE_SCENARIO scenario = CPUS_LOGON;
    DWORD scenarioFlags = 0;
    std::vector<BOOL> filterStartValues;
    std::optional<RemoteLogon> remoteLogon;
    std::vector<std::size_t> selections;  // the select commands' tiles
    std::vector<ScriptStep> steps;        // select, type and submit in order
};

// Throw ScriptError.
Script parseScript(const std::string& text);
Script loadScript(const std::string& path);

}  // namespace qvlogonui
