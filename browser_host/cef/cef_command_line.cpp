/*
 * Parses the process arguments into a switch map and shares it as one reference-counted global
 * object. Replacing or clearing the global leaves earlier holders with their own intact object.
 */
#include "browser_host/cef/cef_command_line.h"

#include "browser_host/policy/switches.h"

namespace {
// Set and read on the main thread only.
CefRefPtr<CefCommandLine>& globalCommandLine()
{
    // Built on first use, so it does not depend on the initialization order of other files.
    static CefRefPtr<CefCommandLine> commandLine;
    return commandLine;
}
}  // namespace

CefRefPtr<CefCommandLine> CefCommandLine::GetGlobalCommandLine() { return globalCommandLine(); }

CefCommandLine::CefCommandLine(std::map<std::string, std::string> switches)
    : switches_(std::move(switches))
{
}

bool CefCommandLine::HasSwitch(const CefString& name) { return switches_.count(name) != 0; }

CefString CefCommandLine::GetSwitchValue(const CefString& name)
{
    const auto found = switches_.find(name);
    return found == switches_.end() ? CefString() : found->second;
}

namespace qvcef {
std::vector<std::string> ArgumentsAfterProgram(const CefMainArgs& args)
{
    std::vector<std::string> arguments;
    // A null entry becomes an empty argument, which keeps the later ones in position.
    for (int i = 1; i < args.argc; ++i) arguments.emplace_back(args.argv[i] ? args.argv[i] : "");
    return arguments;
}

void SetGlobalCommandLine(const CefMainArgs* args)
{
    if (!args) {
        globalCommandLine() = nullptr;
        return;
    }
    globalCommandLine() = new CefCommandLine(policy::readSwitches(ArgumentsAfterProgram(*args)));
}
}  // namespace qvcef
