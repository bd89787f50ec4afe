#include "tools/logonui/script.h"

#include <charconv>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>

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
        if (const auto comment = line.find('#'); comment != std::string::npos)
            line.erase(comment);
        std::istringstream words(line);
        std::vector<std::string> command{std::istream_iterator<std::string>(words), {}};
        if (command.empty()) continue;
        std::uint64_t value = 0;
        if (command[0] == "scenario") {
            if (command.size() < 2 || command.size() > 3)
                fail("scenario takes a name and optional flags");
            if (scenarioGiven) fail("the scenario is given twice");
            if (!script.selections.empty()) fail("the scenario comes before the first select");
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
        } else if (command[0] == "select") {
            if (command.size() != 2 ||
                !parseNumber(command[1], std::numeric_limits<DWORD>::max(), value))
                fail("select takes a tile number");
            script.selections.push_back(static_cast<std::size_t>(value));
        } else {
            fail("unknown command '" + command[0] + "'");
        }
    }
    return script;
}

Script loadScript(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    if (!file) throw ScriptError("cannot read the script '" + path + "'");
    return parseScript(std::string((std::istreambuf_iterator<char>(file)), {}));
}

}  // namespace qvlogonui
