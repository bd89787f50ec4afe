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
//   credui-in NAME [PASSWORD]
//       the credential the program that opened the credential dialog hands it to start from
//       (credui_caller.h): NAME "DOMAIN\user" or a UPN, PASSWORD (default empty) never printed;
//       packed with CredPackAuthenticationBufferW and handed to the provider's SetSerialization
//       right after SetUsageScenario; only after "scenario credui", at most once, before the
//       first select, and not with remote
//   key NAME touch|plug|unplug
//   key NAME presence touch|never|wait
//       the user touches the security key NAME of the machine profile (the request waiting for
//       presence takes the touch; else the next request that asks for it does, so a touch
//       before submit serves the submit's key), plugs a USB key in or pulls it out, or changes
//       how it gives presence (platform/sim/security_keys.h); refused for a key the profile does
//       not give, and plug and unplug for an NFC key
//   card insert|remove READER
//       the user puts the profile's card of READER into it or takes it out: an NFC key is tapped
//       on its reader and lifted; a card the profile leaves out of its reader at the start goes
//       in with its first insert, and a card put in comes with the PIN tries the profile gives it;
//       refused for a reader the profile gives no card, and under the pcsc-lite back end, whose
//       cards are pcscd's
//   finger PERSON [SECONDS]
//       the user puts a finger on the fingerprint reader (sensors.h): waits until an
//       identification is pending (at most SECONDS, default 60, of real time), touches the reader
//       and waits until the framework delivered what the touch caused; PERSON is "unknown" (a
//       finger the machine knows nobody by), a SID ("S-1-...") or an account name ("demo",
//       "CORP\jdoe", a UPN), resolved on the machine when the step plays
//   face arrive|track|depart [SECONDS]
//   face recognize PERSON... [SECONDS]
//       the face camera sees a face arrive, move or leave, or recognises the faces in view (one
//       or more PERSONs as for finger): waits in the same way for a presence watch, raises the
//       change and waits for its delivery
//   wait-text N TEXT [SECONDS]
//       waits until field N of the selected tile shows and its text holds TEXT (at most
//       SECONDS, default 60, of real time)
// Without a selected tile (at the start, or after a new enumeration), a command about a tile other
// than select first selects the provider's default tile (the first when there is no default), as
// LogonUI does; the key, card, finger and face steps need no tile.
#pragma once

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "platform/credentialprovider.h"
#include "platform/sim/security_keys.h"
#include "tools/logonui/credui_caller.h"
#include "tools/logonui/remote_logon.h"
#include "tools/logonui/sensors.h"
#include "tools/logonui/user_reach.h"

namespace qvlogonui {

// A script that cannot be read; the message names the line.
class ScriptError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// One thing the user does after the tiles show, in the script's order.
struct ScriptStep {
    enum class Kind {
        Select, Type, Choose, Check, Click, Submit, WaitChanged, WaitShown, WaitText, Key, Card,
        Finger, Face
    };
    // What the user does with a security key.
    enum class KeyAction { Touch, Plug, Unplug, Presence };
    Kind kind = Kind::Select;
    int line = 0;          // the script's line, from 1 (typed lines count on)
    std::size_t tile = 0;  // Select
    DWORD field = 0;       // Type, Choose, Check, Click, WaitShown, WaitText
    // Type; a text of the user's (never printed). Empty with `askText`: the text is asked for
    // at the terminal (only read from one).
    std::u16string text;
    bool askText = false;
    std::optional<DWORD> item;  // Choose: by number
    std::string itemText;       // Choose: by text, when there is no number; WaitText: the text
    bool checked = false;       // Check
    bool cancel = false;        // Submit
    unsigned cancelAfter = 0;   // Submit with cancel: QueryContinue calls answered S_OK first
    unsigned waitSeconds = 60;  // WaitChanged, WaitShown, WaitText, Finger, Face
    std::string device;         // Key: the key's name; Card: the reader's
    KeyAction keyAction = KeyAction::Touch;                              // Key
    qvsim::SecurityKeyPresence presence = qvsim::SecurityKeyPresence::Touch;  // Key, Presence
    bool insert = false;                                                  // Card
    std::vector<std::string> people;  // Finger: one; Face: those a recognition sees
    FaceChange faceChange = FaceChange::Arrive;  // Face
};

// Whether the step acts on the selected tile (LogonUI then selects the default one first when
// none is).
bool actsOnTile(ScriptStep::Kind kind);

struct Script {
    CREDENTIAL_PROVIDER_USAGE_SCENARIO scenario = CPUS_LOGON;
    DWORD scenarioFlags = 0;
    std::vector<BOOL> filterStartValues;
    std::optional<RemoteLogon> remoteLogon;
    bool userArray = true;                // false after no-user-array
    std::optional<CredUIIncoming> credUIIncoming;  // credui-in
    std::vector<std::size_t> selections;  // the select commands' tiles
    std::vector<ScriptStep> steps;        // the user's steps in order
};

// Reads a script line by line, for a script read at once and for commands typed at the terminal
// one after the other.
class ScriptParser {
public:
    // `terminal`: the lines are typed at the terminal, where "type N" alone asks for the text.
    // `reach`: the keys and card readers the machine profile gives, which key and card steps may
    // name.
    explicit ScriptParser(bool terminal = false, UserReach reach = {})
        : reach_(std::move(reach)), terminal_(terminal)
    {
    }

    // Adds the line's command to the script; throws ScriptError naming the line. True when the
    // line added a step.
    bool addLine(std::string line);
    const Script& script() const { return script_; }
    Script& script() { return script_; }

private:
    // The key or card step of `command`; an empty text is why it is refused.
    std::string userHandStep(const std::vector<std::string>& command, ScriptStep& step) const;
    // The finger or face step of `command`; an empty text is why it is refused.
    std::string sensorStep(const std::vector<std::string>& command, ScriptStep& step) const;

    Script script_;
    UserReach reach_;
    bool terminal_;
    int number_ = 0;
    bool scenarioGiven_ = false;
    bool filterStartGiven_ = false;
};

// Throw ScriptError.
Script parseScript(const std::string& text, const UserReach& reach = {});
Script loadScript(const std::string& path, const UserReach& reach = {});

}  // namespace qvlogonui
