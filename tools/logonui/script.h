// Scripts of qvlogonui: what the user does at the logon screen, one command a line; "#" starts a
// comment.
//
//   scenario logon|unlock|change-password|credui|plap|NUMBER [FLAGS]
//       the usage scenario LogonUI sets (default: logon, flags 0); at most once, before the first
//       select; a NUMBER (decimal or 0x...) passes a value as it is, also one Windows does not
//       name; FLAGS is a number
//   filter-start V...
//       the values rgbAllow holds when the filter is called, one per registered provider in key
//       order (TRUE for those after the last V); each V is TRUE, FALSE or a number; at most once
//   select N
//       selects tile N (from 0); without any select the provider's default tile is selected, or
//       the first tile when there is no default
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/credentialprovider.h"

namespace qvlogonui {

// A script that cannot be read; the message names the line.
class ScriptError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct Script {
    CREDENTIAL_PROVIDER_USAGE_SCENARIO scenario = CPUS_LOGON;
    DWORD scenarioFlags = 0;
    std::vector<BOOL> filterStartValues;
    std::vector<std::size_t> selections;
};

// Throw ScriptError.
Script parseScript(const std::string& text);
Script loadScript(const std::string& path);

}  // namespace qvlogonui
