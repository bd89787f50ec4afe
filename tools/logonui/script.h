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
//   choose N ITEM
//       the user chooses an item of the list (combo box) in field N of the selected tile
//       (SetComboBoxSelectedValue): ITEM is the item's number (from 0) when it is all digits,
//       else its text as the tile shows it (the item of that text, else the only item that
//       holds it)
//   check N on|off
//       the user ticks (on) or clears (off) the check box in field N (SetCheckboxValue)
//   click N
//       the user clicks the command link in field N (CommandLinkClicked)
//   submit [cancel [N]]
//       the user submits the selected tile: Connect when the tile offers it, GetSerialization,
//       the hand-over to the LSA and ReportResult; with cancel the user cancels the Connect:
//       its QueryContinue answers S_OK to the first N calls (default 0) and S_FALSE from then on
//   wait-changed [SECONDS]
//       waits until the provider asks for a new enumeration (CredentialsChanged; at most
//       SECONDS, default 60, of real time), which the host then makes
//   wait-shown N [SECONDS]
//       waits until field N of the selected tile shows (a list with an item at least; at most
//       SECONDS, default 60, of real time): a tile that loads in the background shows its
//       fields when the load is over
//   no-user-array
//       the host hands the provider no user array (SetUserArray) before Advise; before the
//       first select
// Without a selected tile (at the start, or after a new enumeration), a command other than
// select first selects the provider's default tile (the first when there is no default), as
// LogonUI does.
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
    enum class Kind { Select, Type, Choose, Check, Click, Submit, WaitChanged, WaitShown };
    Kind kind = Kind::Select;
    std::size_t tile = 0;  // Select
    DWORD field = 0;       // Type, Choose, Check, Click, WaitShown
    // Type; a text of the user's (never printed). Empty with `askText`: the text is asked for
    // at the terminal (only read from one).
    std::u16string text;
    bool askText = false;
    std::optional<DWORD> item;  // Choose: by number
    std::string itemText;       // Choose: by text, when there is no number
    bool checked = false;       // Check
    bool cancel = false;        // Submit
    unsigned cancelAfter = 0;   // Submit with cancel: QueryContinue calls answered S_OK first
    unsigned waitSeconds = 60;  // WaitChanged, WaitShown
};

struct Script {
    CREDENTIAL_PROVIDER_USAGE_SCENARIO scenario = CPUS_LOGON;
    DWORD scenarioFlags = 0;
    std::vector<BOOL> filterStartValues;
    std::optional<RemoteLogon> remoteLogon;
    bool userArray = true;                // false after no-user-array
    std::vector<std::size_t> selections;  // the select commands' tiles
    std::vector<ScriptStep> steps;        // the user's steps in order
};

// Reads a script line by line, for a script read at once and for commands typed at the terminal
// one after the other.
class ScriptParser {
public:
    // `terminal`: the lines are typed at the terminal, where "type N" alone asks for the text.
    explicit ScriptParser(bool terminal = false) : terminal_(terminal) {}

    // Adds the line's command to the script; throws ScriptError naming the line. True when the
    // line added a step.
    bool addLine(std::string line);
    const Script& script() const { return script_; }
    Script& script() { return script_; }

private:
    Script script_;
    bool terminal_;
    int number_ = 0;
    bool scenarioGiven_ = false;
    bool filterStartGiven_ = false;
};

// Throw ScriptError.
Script parseScript(const std::string& text);
Script loadScript(const std::string& path);

}  // namespace qvlogonui
