#include "tools/logonui/script.h"

#include <charconv>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>

#include "platform/text.h"

namespace qvlogonui {
namespace {

// A whole number in decimal or, after "0x", in hexadecimal.
bool parseNumber(const std::string& text, std::uint64_t highest, std::uint64_t& value)
{
    const bool hex = text.starts_with("0x") || text.starts_with("0X");
    const char* begin = text.data() + (hex ? 2 : 0);
    const char* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(begin, end, value, hex ? 16 : 10);
    return begin != end && error == std::errc() && stop == end && value <= highest;
}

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
        if (c == ' ' || c == '\t' || c == '\r') {
            ++at;
            continue;
        }
        if (c == '#') break;
        std::string word;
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
        words.push_back(std::move(word));
    }
    return true;
}

bool parseHex(const std::string& text, SecretBytes& bytes)
{
    if (text.empty() || text.size() % 2 != 0) return false;
    SecretBytes parsed(text.size() / 2);
    for (std::size_t i = 0; i < parsed.size(); ++i) {
        unsigned value = 0;
        const auto [stop, error] =
            std::from_chars(text.data() + 2 * i, text.data() + 2 * i + 2, value, 16);
        if (error != std::errc() || stop != text.data() + 2 * i + 2) return false;
        parsed.data()[i] = static_cast<std::uint8_t>(value);
    }
    bytes = std::move(parsed);
    return true;
}

// The remote logon of `command` ("remote KIND ARGS..."); an empty text is why it is refused.
std::string parseRemote(const std::vector<std::string>& command, RemoteLogon& logon)
{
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
    if (command.size() != 2 + form->arguments)
        return std::string("remote ") + form->name + " takes " + form->usage;
    std::vector<std::u16string> texts;
    for (std::size_t i = 2; i < command.size(); ++i) {
        texts.push_back(qvplatform::toWide(command[i]));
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
    for (auto& text : texts) wipeBytes(text.data(), text.size() * sizeof(char16_t));
    return {};
}

}  // namespace

Script parseScript(const std::string& text)
{
    Script script;
    bool scenarioGiven = false;
    bool filterStartGiven = false;
    std::istringstream lines(text);
    std::string line;
    for (int number = 1; std::getline(lines, line); ++number) {
        const auto fail = [&](const std::string& why) {
            throw ScriptError("script line " + std::to_string(number) + ": " + why);
        };
        std::vector<std::string> command;
        if (!splitWords(line, command)) fail("a quoted text is not closed");
        if (command.empty()) continue;
        std::uint64_t value = 0;
        if (command[0] == "scenario") {
            if (command.size() < 2 || command.size() > 3)
                fail("scenario takes a name and optional flags");
            if (scenarioGiven) fail("the scenario is given twice");
            if (!script.steps.empty()) fail("the scenario comes before the first select, type or submit");
            if (script.remoteLogon) fail("the scenario comes before remote");
            script.scenario = scenarioNamed(command[1]);
            if (parseNumber(command[1], std::numeric_limits<DWORD>::max(), value))
                script.scenario = static_cast<CREDENTIAL_PROVIDER_USAGE_SCENARIO>(value);
            else if (script.scenario == CPUS_INVALID)
                fail("unknown scenario '" + command[1] +
                     "' (logon, unlock, change-password, credui, plap or a number)");
            if (command.size() == 3) {
                if (!parseNumber(command[2], std::numeric_limits<DWORD>::max(), value))
                    fail("the flags are a number, not '" + command[2] + "'");
                script.scenarioFlags = static_cast<DWORD>(value);
            }
            scenarioGiven = true;
        } else if (command[0] == "filter-start") {
            if (command.size() < 2) fail("filter-start takes one or more values");
            if (filterStartGiven) fail("filter-start is given twice");
            for (std::size_t i = 1; i < command.size(); ++i) {
                if (command[i] == "TRUE")
                    script.filterStartValues.push_back(TRUE);
                else if (command[i] == "FALSE")
                    script.filterStartValues.push_back(FALSE);
                else if (parseNumber(command[i], std::numeric_limits<std::int32_t>::max(), value))
                    script.filterStartValues.push_back(static_cast<BOOL>(value));
                else
                    fail("filter-start takes TRUE, FALSE or numbers, not '" + command[i] + "'");
            }
            filterStartGiven = true;
        } else if (command[0] == "remote") {
            if (script.remoteLogon) fail("remote is given twice");
            if (!script.steps.empty()) fail("remote comes before the first select");
            RemoteLogon logon;
            if (const std::string why = parseRemote(command, logon); !why.empty()) fail(why);
            script.remoteLogon.emplace(std::move(logon));
        } else if (command[0] == "select") {
            if (command.size() != 2 ||
                !parseNumber(command[1], std::numeric_limits<DWORD>::max(), value))
                fail("select takes a tile number");
            script.selections.push_back(static_cast<std::size_t>(value));
            ScriptStep step;
            step.tile = static_cast<std::size_t>(value);
            script.steps.push_back(std::move(step));
        } else if (command[0] == "type") {
            if (command.size() != 3 ||
                !parseNumber(command[1], std::numeric_limits<DWORD>::max(), value))
                fail("type takes a field number and a text");
            ScriptStep step;
            step.kind = ScriptStep::Kind::Type;
            step.field = static_cast<DWORD>(value);
            step.text = qvplatform::toWide(command[2]);
            script.steps.push_back(std::move(step));
        } else if (command[0] == "submit") {
            if (command.size() > 2 || (command.size() == 2 && command[1] != "cancel"))
                fail("submit takes nothing or cancel");
            ScriptStep step;
            step.kind = ScriptStep::Kind::Submit;
            step.cancel = command.size() == 2;
            script.steps.push_back(std::move(step));
        } else {
            fail("unknown command '" + command[0] + "'");
        }
        for (auto& word : command) wipeBytes(word.data(), word.size());
    }
    wipeBytes(line.data(), line.size());
    return script;
}

Script loadScript(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    if (!file) throw ScriptError("cannot read the script '" + path + "'");
    std::string text((std::istreambuf_iterator<char>(file)), {});
    Script script = parseScript(text);
    wipeBytes(text.data(), text.size());
    return script;
}

}  // namespace qvlogonui
