/*
 * Turns script text into a Script: settings for the run plus an ordered list of user steps.
 * loadScript reads a file and hands its text to parseScript, which feeds one ScriptParser line by
 * line; a caller with typed commands can call addLine itself. addLine splits a line into words,
 * picks the command by its first word and either changes a setting or appends one step. The parser
 * remembers what earlier lines gave, because most settings must come before the first step and may
 * come only once. The helpers for remote, key, card, finger and face return an empty text when
 * they accept a command and otherwise the reason, which addLine turns into a ScriptError with the
 * line number.
 */
#include "tools/logonui/script.h"

#include <charconv>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <sstream>

#include "platform/text.h"

namespace qvlogonui {
namespace {

// A whole number in decimal or, after "0x", in hexadecimal.
bool parseNumber(const std::string& text, std::uint64_t highest, std::uint64_t& value)
{
    // The prefix is skipped by hand because from_chars does not accept "0x" itself.
    const bool hex = text.starts_with("0x") || text.starts_with("0X");
    const char* begin = text.data() + (hex ? 2 : 0);
    const char* end = text.data() + text.size();
    // The target is unsigned, so from_chars refuses a minus sign; it never takes a plus sign or
    // leading blanks.
    const auto [stop, error] = std::from_chars(begin, end, value, hex ? 16 : 10);
    // `begin != end` refuses an empty text and a bare "0x"; `stop == end` refuses trailing
    // characters, as in "12a". A number above `highest` returns false although `value` was already
    // written, so callers use `value` only after true.
    return begin != end && error == std::errc() && stop == end && value <= highest;
}

// Names match exactly, in lower case. CPUS_INVALID means "no such name" here, and the scenario
// command then still tries the word as a number.
CREDENTIAL_PROVIDER_USAGE_SCENARIO scenarioNamed(const std::string& name)
{
    if (name == "logon") return CPUS_LOGON;
    if (name == "unlock") return CPUS_UNLOCK_WORKSTATION;
    if (name == "change-password") return CPUS_CHANGE_PASSWORD;
    if (name == "credui") return CPUS_CREDUI;
    if (name == "plap") return CPUS_PLAP;
    return CPUS_INVALID;
}

// The words of a line up to a comment; a word in double quotes keeps its blanks and "#".
// Returns false for a quote that is not closed.
bool splitWords(const std::string& line, std::vector<std::string>& words)
{
    std::size_t at = 0;
    while (at < line.size()) {
        const char c = line[at];
        // The carriage return counts as a blank, so lines ending in CR LF parse like those ending
        // in LF.
        if (c == ' ' || c == '\t' || c == '\r') {
            ++at;
            continue;
        }
        // A "#" met here or inside an unquoted word ends the line's content: `ab#c` gives the word
        // `ab` and a comment.
        if (c == '#') break;
        std::string word;
        // A quote opens a quoted word only at the word's start; in `a"b` it is an ordinary
        // character. The closing quote ends the word even without a blank after it, so `"a"b`
        // gives two words, `a` and `b`.
        if (c == '"') {
            ++at;
            bool closed = false;
            while (at < line.size()) {
                const char next = line[at++];
                if (next == '"') {
                    closed = true;
                    break;
                }
                if (next == '\\' && at < line.size() && (line[at] == '"' || line[at] == '\\'))
                    word += line[at++];
                else
                    word += next;
            }
            if (!closed) return false;
        } else {
            while (at < line.size() && line[at] != ' ' && line[at] != '\t' && line[at] != '\r' &&
                   line[at] != '#')
                word += line[at++];
        }
        // The word is added even when empty, so `""` counts as an argument. Callers no longer see
        // whether a word was quoted.
        words.push_back(std::move(word));
    }
    return true;
}

// Two digits make one byte: "0aff" gives 0x0a and 0xff. `bytes` is replaced only once the whole
// text has parsed, so a refusal leaves it as it was.
bool parseHex(const std::string& text, SecretBytes& bytes)
{
    if (text.empty() || text.size() % 2 != 0) return false;
    SecretBytes parsed(text.size() / 2);
    for (std::size_t i = 0; i < parsed.size(); ++i) {
        unsigned value = 0;
        const auto [stop, error] =
            std::from_chars(text.data() + 2 * i, text.data() + 2 * i + 2, value, 16);
        // The end position is checked as well, since from_chars succeeds on a pair with just one
        // good digit: for "1g" it reads 1 and stops at "g".
        if (error != std::errc() || stop != text.data() + 2 * i + 2) return false;
        parsed.data()[i] = static_cast<std::uint8_t>(value);
    }
    bytes = std::move(parsed);
    return true;
}

// The remote logon of `command` ("remote KIND ARGS..."); an empty text is why it is refused.
std::string parseRemote(const std::vector<std::string>& command, RemoteLogon& logon)
{
    // One row for each form of remote. `arguments` is the exact number of words after KIND; the
    // switch below indexes `texts` by it, so a row and its case must change together.
    struct Form {
        const char* name;
        RemoteLogonKind kind;
        std::size_t arguments;
        const char* usage;
    };
    static constexpr Form kForms[] = {
        {"interactive", RemoteLogonKind::Interactive, 3, "DOMAIN USER PASSWORD"},
        {"interactive-protected", RemoteLogonKind::InteractiveProtected, 3,
         "DOMAIN USER PASSWORD"},
        {"certificate", RemoteLogonKind::Certificate, 5, "READER CARD CONTAINER CSP PIN"},
        {"certificate-pin", RemoteLogonKind::CertificatePin, 1, "PIN"},
        {"bytes", RemoteLogonKind::Bytes, 1, "HEX"},
    };
    if (command.size() < 2)
        return "remote takes interactive, interactive-protected, certificate, certificate-pin "
               "or bytes";
    const Form* form = nullptr;
    for (const auto& candidate : kForms)
        if (command[1] == candidate.name) form = &candidate;
    if (form == nullptr)
        return "unknown remote logon '" + command[1] +
               "' (interactive, interactive-protected, certificate, certificate-pin or bytes)";
    // The 2 stands for "remote" and KIND: the interactive form needs 2 + 3 = 5 words. After this
    // check each index into `texts` below is in range.
    if (command.size() != 2 + form->arguments)
        return std::string("remote ") + form->name + " takes " + form->usage;
    std::vector<std::u16string> texts;
    for (std::size_t i = 2; i < command.size(); ++i) {
        texts.push_back(qvplatform::toWide(command[i]));
        // The length is counted in char16_t units after conversion. The check also covers HEX, so
        // at most 32766 digits, or 16383 bytes, get through.
        if (texts.back().size() > 32766)
            return "a text of remote is longer than 32766 characters";
    }
    logon.kind = form->kind;
    switch (form->kind) {
    case RemoteLogonKind::Interactive:
    case RemoteLogonKind::InteractiveProtected:
        logon.domain = texts[0];
        logon.user = texts[1];
        logon.password = texts[2];
        break;
    case RemoteLogonKind::Certificate:
        logon.reader = texts[0];
        logon.card = texts[1];
        logon.container = texts[2];
        logon.csp = texts[3];
        // The PIN travels in `password`, here as in the CertificatePin form.
        logon.password = texts[4];
        break;
    case RemoteLogonKind::CertificatePin:
        logon.password = texts[0];
        break;
    case RemoteLogonKind::Bytes:
        // The digits are not repeated: they may spell a credential.
        if (!parseHex(command[2], logon.bytes))
            return "remote bytes takes an even number of hexadecimal digits, at least two";
        break;
    }
    // The fields of `logon` hold their own copies, so clearing the converted words does not touch
    // them.
    for (auto& text : texts) wipeBytes(text.data(), text.size() * sizeof(char16_t));
    return {};
}

}  // namespace

// The list names the exceptions, so a kind added to the enum counts as acting on a tile until it
// is excluded here. Select and WaitChanged also give true.
bool actsOnTile(ScriptStep::Kind kind)
{
    return kind != ScriptStep::Kind::Key && kind != ScriptStep::Kind::Card &&
           kind != ScriptStep::Kind::Finger && kind != ScriptStep::Kind::Face;
}

// Expects `command` to be non-empty with "finger" or "face" first, as addLine ensures; any other
// first word would be handled as face. `step` may be partly filled on refusal, so the caller must
// then drop it.
std::string ScriptParser::sensorStep(const std::vector<std::string>& command, ScriptStep& step) const
{
    // A last word of digits is the wait's bound.
    std::vector<std::string> words(command.begin() + 1, command.end());
    std::uint64_t value = 0;
    // Digits in last place are taken as seconds even where a person was meant: "finger 1234"
    // leaves no person and is refused for 1234 + 0 words only after the bound is removed. "face
    // recognize demo 42" means the person demo and 42 seconds.
    const bool bounded = !words.empty() && !words.back().empty() &&
                         words.back().find_first_not_of("0123456789") == std::string::npos;
    if (bounded) {
        // Zero and numbers too large for 64 bits are refused too. Without a bound, waitSeconds
        // keeps its default of 60.
        if (!parseNumber(words.back(), 86400, value) || value == 0)
            return "the seconds of " + command[0] + " are 1 to 86400, not '" + words.back() + "'";
        step.waitSeconds = static_cast<unsigned>(value);
        words.pop_back();
    }
    if (command[0] == "finger") {
        step.kind = ScriptStep::Kind::Finger;
        if (words.size() != 1)
            return "finger takes who touches the reader (unknown, a SID or an account name) and "
                   "optional seconds";
        // The machine is checked after the wording, so a malformed command gets the usage message
        // even where there is no unit.
        if (!reach_.fingerprintReader) return "the machine profile gives no fingerprint unit";
        step.people = words;
        return {};
    }
    step.kind = ScriptStep::Kind::Face;
    static const std::map<std::string, FaceChange> kChanges = {
        {"arrive", FaceChange::Arrive},
        {"track", FaceChange::Track},
        {"depart", FaceChange::Depart},
        {"recognize", FaceChange::Recognize}};
    // The empty case must be tested before front() is called; "face 5" gets here with no words
    // left, as the 5 was removed as the bound.
    const auto change = words.empty() ? kChanges.end() : kChanges.find(words.front());
    if (change == kChanges.end())
        return "face takes arrive, track, depart or recognize PERSON..., and optional seconds";
    step.faceChange = change->second;
    // The first word is the change, the rest are people: "face recognize demo unknown 30" gives
    // the people demo and unknown and a wait of 30 seconds.
    step.people.assign(words.begin() + 1, words.end());
    if (step.faceChange == FaceChange::Recognize && step.people.empty())
        return "face recognize takes who is in view (unknown, a SID or an account name)";
    if (step.faceChange != FaceChange::Recognize && !step.people.empty())
        return std::string("face ") + faceChangeName(step.faceChange) +
               " takes no one: only a recognition names who is in view";
    if (!reach_.faceCamera) return "the machine profile gives no face unit";
    return {};
}

// Handles "key" when that is the first word and treats anything else as "card", so addLine passes
// only these two. A refused `step` may be half filled and must not be used.
std::string ScriptParser::userHandStep(const std::vector<std::string>& command, ScriptStep& step) const
{
    // Holds the key's name for key steps; the card branch below overwrites it with the reader,
    // which is the third word there.
    step.device = command.size() > 1 ? command[1] : std::string();
    if (command[0] == "key") {
        step.kind = ScriptStep::Kind::Key;
        static const std::map<std::string, ScriptStep::KeyAction> kActions = {
            {"touch", ScriptStep::KeyAction::Touch},
            {"plug", ScriptStep::KeyAction::Plug},
            {"unplug", ScriptStep::KeyAction::Unplug}};
        static const std::map<std::string, qvsim::SecurityKeyPresence> kPresences = {
            {"touch", qvsim::SecurityKeyPresence::Touch},
            {"never", qvsim::SecurityKeyPresence::Never},
            {"wait", qvsim::SecurityKeyPresence::Wait}};
        // The word count decides which table applies, since "touch" is in both: "key K touch" is
        // the Touch action, while "key K presence touch" sets the presence mode. "key K presence"
        // alone matches neither and is refused.
        const auto action = command.size() == 3 ? kActions.find(command[2]) : kActions.end();
        const auto presence =
            command.size() == 4 && command[2] == "presence" ? kPresences.find(command[3]) : kPresences.end();
        if (action != kActions.end()) {
            step.keyAction = action->second;
        } else if (presence != kPresences.end()) {
            step.keyAction = ScriptStep::KeyAction::Presence;
            step.presence = presence->second;
        } else {
            return "key takes a key's name and touch, plug, unplug or presence touch|never|wait";
        }
        const auto key = reach_.securityKeys.find(step.device);
        if (key == reach_.securityKeys.end())
            return "the machine profile gives no security key \"" + step.device + "\"";
        // Only plugging is refused for an NFC key; touch and presence steps pass.
        if (key->second == ReachableKey::Nfc &&
            (step.keyAction == ScriptStep::KeyAction::Plug || step.keyAction == ScriptStep::KeyAction::Unplug))
            return "\"" + step.device +
                   "\" is an NFC key: card insert and card remove tap it on its reader and lift it";
        return {};
    }
    step.kind = ScriptStep::Kind::Card;
    if (command.size() != 3 || (command[1] != "insert" && command[1] != "remove"))
        return "card takes insert or remove and a reader's name";
    step.insert = command[1] == "insert";
    step.device = command[2];
    // Tested before the reader lookup, so under pcsc-lite a well-formed card step is refused for
    // this reason whatever reader it names.
    if (reach_.pcscLite)
        return "card steps need the simulated smart-card service: with the pcsc-lite back end the cards are "
               "pcscd's";
    if (reach_.cardReaders.count(step.device) == 0)
        return "the machine profile gives no card for the reader \"" + step.device + "\"";
    return {};
}

// Takes the line by value because it wipes its own copy. Step commands append to `steps` only
// after their checks pass, so a refused one adds no step.
bool ScriptParser::addLine(std::string line)
{
    // Counted before anything else, so blank and comment lines count as well and the first line is
    // 1.
    ++number_;
    // Always throws; the code after each call relies on it not returning. Its wipe matters for an
    // unclosed quote, as later failures find the line already cleared.
    const auto fail = [&](const std::string& why) {
        wipeBytes(line.data(), line.size());
        throw ScriptError("script line " + std::to_string(number_) + ": " + why);
    };
    std::vector<std::string> command;
    if (!splitWords(line, command)) fail("a quoted text is not closed");
    wipeBytes(line.data(), line.size());
    // The words may hold a password: wiped however the line ends.
    struct Wiper {
        // Declared after `command` and so destroyed before it, on return and on a throw alike. A
        // message that quotes a word is built before the words are cleared.
        std::vector<std::string>& words;
        ~Wiper()
        {
            for (auto& word : words) wipeBytes(word.data(), word.size());
        }
    } wiper{command};
    if (command.empty()) return false;
    const std::size_t stepsBefore = script_.steps.size();
    // Shared by all number parsing below, so each result must be stored before the next parse: in
    // "wait-text 3 Ready 10" the 3 goes into `field` before the 10 overwrites it.
    std::uint64_t value = 0;
    // The DWORD limit makes the later casts lossless. Field numbers may be hexadecimal too, as in
    // "type 0x2 abc".
    const auto fieldNumber = [&](const std::string& word) {
        return parseNumber(word, std::numeric_limits<DWORD>::max(), value);
    };
    if (command[0] == "scenario") {
        if (command.size() < 2 || command.size() > 3)
            fail("scenario takes a name and optional flags");
        if (scenarioGiven_) fail("the scenario is given twice");
        if (!script_.steps.empty())
            fail("the scenario comes before the first select, type or submit");
        // With the checks on steps and on credui-in, this keeps the scenario fixed before anything
        // that follows from it.
        if (script_.remoteLogon) fail("the scenario comes before remote");
        script_.scenario = scenarioNamed(command[1]);
        // The number is tried even after a name matched, which is harmless as no name parses as a
        // number. A number equal to CPUS_INVALID is accepted; only an unknown word is an error.
        if (parseNumber(command[1], std::numeric_limits<DWORD>::max(), value))
            script_.scenario = static_cast<CREDENTIAL_PROVIDER_USAGE_SCENARIO>(value);
        else if (script_.scenario == CPUS_INVALID)
            fail("unknown scenario '" + command[1] +
                 "' (logon, unlock, change-password, credui, plap or a number)");
        if (command.size() == 3) {
            if (!parseNumber(command[2], std::numeric_limits<DWORD>::max(), value))
                fail("the flags are a number, not '" + command[2] + "'");
            script_.scenarioFlags = static_cast<DWORD>(value);
        }
        scenarioGiven_ = true;
    } else if (command[0] == "filter-start") {
        if (command.size() < 2) fail("filter-start takes one or more values");
        if (filterStartGiven_) fail("filter-start is given twice");
        for (std::size_t i = 1; i < command.size(); ++i) {
            // TRUE and FALSE are matched in upper case only. The number limit is that of a signed
            // 32-bit value, so the cast to BOOL keeps it: "filter-start TRUE 0 5" stores 1, 0 and
            // 5.
            if (command[i] == "TRUE")
                script_.filterStartValues.push_back(TRUE);
            else if (command[i] == "FALSE")
                script_.filterStartValues.push_back(FALSE);
            else if (parseNumber(command[i], std::numeric_limits<std::int32_t>::max(), value))
                script_.filterStartValues.push_back(static_cast<BOOL>(value));
            else
                fail("filter-start takes TRUE, FALSE or numbers, not '" + command[i] + "'");
        }
        filterStartGiven_ = true;
    } else if (command[0] == "remote") {
        // remote and credui-in refuse each other in both branches, so the order of the two lines
        // does not matter.
        if (script_.remoteLogon) fail("remote is given twice");
        if (script_.credUIIncoming) fail("credui-in and remote do not go together");
        if (!script_.steps.empty()) fail("remote comes before the first select");
        RemoteLogon logon;
        if (const std::string why = parseRemote(command, logon); !why.empty()) fail(why);
        script_.remoteLogon.emplace(std::move(logon));
    } else if (command[0] == "no-user-array") {
        if (command.size() != 1) fail("no-user-array takes nothing");
        if (!script_.steps.empty()) fail("no-user-array comes before the first select");
        // Repeating this command is accepted, since it sets the same value again.
        script_.userArray = false;
    } else if (command[0] == "credui-in") {
        if (command.size() < 2 || command.size() > 3)
            fail("credui-in takes a user name (DOMAIN\\user or a UPN) and optional password");
        // The test is on the stored value, so a scenario given by CPUS_CREDUI's number passes as
        // well.
        if (script_.scenario != CPUS_CREDUI)
            fail("credui-in comes after \"scenario credui\": only the credential dialog takes it");
        if (script_.credUIIncoming) fail("credui-in is given twice");
        if (script_.remoteLogon) fail("credui-in and remote do not go together");
        if (!script_.steps.empty()) fail("credui-in comes before the first select");
        CredUIIncoming incoming;
        incoming.name = qvplatform::toWide(command[1]);
        if (command.size() == 3) incoming.password = qvplatform::toWide(command[2]);
        script_.credUIIncoming.emplace(std::move(incoming));
    } else if (command[0] == "select") {
        if (command.size() != 2 ||
            !parseNumber(command[1], std::numeric_limits<DWORD>::max(), value))
            fail("select takes a tile number");
        // The tile is kept twice: in `selections` as a plain list and in `steps` in its place
        // among the other actions.
        script_.selections.push_back(static_cast<std::size_t>(value));
        // `kind` is not set because a new ScriptStep is already a Select.
        ScriptStep step;
        step.tile = static_cast<std::size_t>(value);
        script_.steps.push_back(std::move(step));
    } else if (command[0] == "type") {
        // "type 3" is complete only at the terminal, where askText records that the text is still
        // to come. `type 3 ""` is different: it types an empty text and leaves askText false.
        const bool asked = terminal_ && command.size() == 2;
        if ((command.size() != 3 && !asked) || !fieldNumber(command[1]))
            fail(terminal_ ? "type takes a field number and, unless asked for, a text"
                           : "type takes a field number and a text");
        ScriptStep step;
        step.kind = ScriptStep::Kind::Type;
        step.field = static_cast<DWORD>(value);
        step.askText = asked;
        if (!asked) step.text = qvplatform::toWide(command[2]);
        script_.steps.push_back(std::move(step));
    } else if (command[0] == "choose") {
        if (command.size() != 3 || !fieldNumber(command[1]))
            fail("choose takes a field number and an item (its number or its text)");
        ScriptStep step;
        step.kind = ScriptStep::Kind::Choose;
        step.field = static_cast<DWORD>(value);
        // Only decimal digits make a number here: "1" is item 1, while "0x1" is the text of an
        // item. Quotes make no difference, so an item whose text is all digits cannot be named by
        // that text.
        const bool digits = !command[2].empty() &&
                            command[2].find_first_not_of("0123456789") == std::string::npos;
        if (digits && parseNumber(command[2], std::numeric_limits<DWORD>::max(), value))
            step.item = static_cast<DWORD>(value);
        else if (digits)
            fail("the item number '" + command[2] + "' is too large");
        else
            step.itemText = command[2];
        script_.steps.push_back(std::move(step));
    } else if (command[0] == "check") {
        if (command.size() != 3 || !fieldNumber(command[1]) ||
            (command[2] != "on" && command[2] != "off"))
            fail("check takes a field number and on or off");
        ScriptStep step;
        step.kind = ScriptStep::Kind::Check;
        step.field = static_cast<DWORD>(value);
        step.checked = command[2] == "on";
        script_.steps.push_back(std::move(step));
    } else if (command[0] == "click") {
        if (command.size() != 2 || !fieldNumber(command[1])) fail("click takes a field number");
        ScriptStep step;
        step.kind = ScriptStep::Kind::Click;
        step.field = static_cast<DWORD>(value);
        script_.steps.push_back(std::move(step));
    } else if (command[0] == "submit") {
        const bool cancel = command.size() >= 2 && command[1] == "cancel";
        // A second word must be "cancel", and a third must be a number: "submit cancel 2" gives
        // cancelAfter 2, and "submit 2" is refused.
        if (command.size() > 3 || (command.size() >= 2 && !cancel) ||
            (command.size() == 3 &&
             !parseNumber(command[2], std::numeric_limits<unsigned>::max(), value)))
            fail("submit takes nothing or cancel [N] (N: the QueryContinue calls answered "
                 "before the user cancels)");
        ScriptStep step;
        step.kind = ScriptStep::Kind::Submit;
        step.cancel = cancel;
        step.cancelAfter = command.size() == 3 ? static_cast<unsigned>(value) : 0;
        script_.steps.push_back(std::move(step));
    } else if (command[0] == "key" || command[0] == "card") {
        ScriptStep step;
        // An empty `why` means the step was accepted; on refusal the local step is discarded with
        // the throw.
        if (const std::string why = userHandStep(command, step); !why.empty()) fail(why);
        script_.steps.push_back(std::move(step));
    } else if (command[0] == "finger" || command[0] == "face") {
        ScriptStep step;
        if (const std::string why = sensorStep(command, step); !why.empty()) fail(why);
        script_.steps.push_back(std::move(step));
    } else if (command[0] == "wait-text") {
        if (command.size() < 3 || command.size() > 4 || !fieldNumber(command[1]) ||
            command[2].empty())
            fail("wait-text takes a field number, a text and optional seconds (1 to 86400)");
        ScriptStep step;
        step.kind = ScriptStep::Kind::WaitText;
        step.field = static_cast<DWORD>(value);
        step.itemText = command[2];
        if (command.size() == 4) {
            if (!parseNumber(command[3], 86400, value) || value == 0)
                fail("wait-text takes a field number, a text and optional seconds (1 to 86400)");
            step.waitSeconds = static_cast<unsigned>(value);
        }
        script_.steps.push_back(std::move(step));
    } else if (command[0] == "wait-changed") {
        // The number is parsed only when there is a second word; otherwise waitSeconds keeps its
        // default.
        if (command.size() > 2 ||
            (command.size() == 2 &&
             (!parseNumber(command[1], 86400, value) || value == 0)))
            fail("wait-changed takes nothing or a number of seconds (1 to 86400)");
        ScriptStep step;
        step.kind = ScriptStep::Kind::WaitChanged;
        if (command.size() == 2) step.waitSeconds = static_cast<unsigned>(value);
        script_.steps.push_back(std::move(step));
    } else if (command[0] == "wait-shown") {
        if (command.size() < 2 || command.size() > 3 || !fieldNumber(command[1]))
            fail("wait-shown takes a field number and optional seconds (1 to 86400)");
        ScriptStep step;
        step.kind = ScriptStep::Kind::WaitShown;
        // Stored before the optional seconds are parsed into the same `value`.
        step.field = static_cast<DWORD>(value);
        if (command.size() == 3) {
            if (!parseNumber(command[2], 86400, value) || value == 0)
                fail("wait-shown takes a field number and optional seconds (1 to 86400)");
            step.waitSeconds = static_cast<unsigned>(value);
        }
        script_.steps.push_back(std::move(step));
    } else {
        fail("unknown command '" + command[0] + "'");
    }
    // Settings such as scenario or remote leave the step count unchanged, so they return false
    // just as a blank line does.
    if (script_.steps.size() == stepsBefore) return false;
    // Set here once for all step commands, so a new command branch need only append its step.
    script_.steps.back().line = number_;
    return true;
}

Script parseScript(const std::string& text, const UserReach& reach)
{
    // Not a terminal, so a type command must carry its text.
    ScriptParser parser(false, reach);
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) parser.addLine(line);
    // When the text does not end in a newline, the last line is still in `line` after the loop.
    wipeBytes(line.data(), line.size());
    // script() returns a reference, so without the move the whole Script would be copied.
    return std::move(parser.script());
}

Script loadScript(const std::string& path, const UserReach& reach)
{
    // Binary mode leaves carriage returns in the text; splitWords skips them.
    std::ifstream file(path, std::ios::binary);
    if (!file) throw ScriptError("cannot read the script '" + path + "'");
    std::string text((std::istreambuf_iterator<char>(file)), {});
    // An empty file gives a Script with its defaults: the logon scenario and no steps.
    Script script = parseScript(text, reach);
    wipeBytes(text.data(), text.size());
    return script;
}

}  // namespace qvlogonui
