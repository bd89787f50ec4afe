// The process's command line as the engine parsed it, in Chromium's switch syntax.
#pragma once

#include <map>
#include <vector>

#include "browser_host/cef/cef_base.h"
#include "browser_host/cef/cef_types.h"

class CefCommandLine : public virtual CefBaseRefCounted {
public:
    // The command line of CefExecuteProcess or CefInitialize; null before either.
    static CefRefPtr<CefCommandLine> GetGlobalCommandLine();

    explicit CefCommandLine(std::map<std::string, std::string> switches);
    bool HasSwitch(const CefString& name);
    // Empty for a switch without value or an absent one.
    CefString GetSwitchValue(const CefString& name);

private:
    std::map<std::string, std::string> switches_;
};

namespace qvcef {
// The arguments after the program's name.
std::vector<std::string> ArgumentsAfterProgram(const CefMainArgs& args);
// Parses the arguments into the global command line (a later call replaces it); null clears it.
void SetGlobalCommandLine(const CefMainArgs* args);
}  // namespace qvcef
