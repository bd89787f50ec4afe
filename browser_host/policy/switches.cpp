/*
 * Reads the command line in two steps: readSwitches collects names and values into a map, and
 * hostSwitches picks from it the ones the program knows. Unknown names stay in the map without
 * effect.
 */
#include "browser_host/policy/switches.h"

namespace qvcef::policy {

SwitchMap readSwitches(const std::vector<std::string>& arguments)
{
    SwitchMap switches;
    for (const std::string& argument : arguments) {
        if (argument == "--") break;
        if (argument.size() <= 2 || argument.compare(0, 2, "--") != 0) continue;
        // Only the first equals sign splits: "--url=a?b=c" has it at 5, giving the name "url" (5 -
        // 2 characters) and the value "a?b=c".
        const auto equals = argument.find('=');
        if (equals == 2) continue;  // "--=x" names nothing
        if (equals == std::string::npos) {
            switches[argument.substr(2)] = std::string();
        } else {
            switches[argument.substr(2, equals - 2)] = argument.substr(equals + 1);
        }
    }
    return switches;
}

HostSwitches hostSwitches(const SwitchMap& switches)
{
    // Null means absent, which differs from a switch given without a value. The pointer refers
    // into the map, so nothing is copied until a field is set.
    const auto value = [&](const char* name) -> const std::string* {
        const auto found = switches.find(name);
        return found == switches.end() ? nullptr : &found->second;
    };
    HostSwitches result;
    const std::string* url = value("url");
    result.url = url && !url->empty() ? *url : "about:blank";
    result.alloyStyle = value("use-alloy-style") != nullptr;
    result.native = value("use-native") != nullptr;
    if (const std::string* state = value("initial-show-state")) {
        if (*state == "minimized") result.showState = ShowState::Minimized;
        if (*state == "maximized") result.showState = ShowState::Maximized;
    }
    if (const std::string* proxy = value("proxy-server")) {
        // Set even for an empty value, so hasProxy alone does not mean that proxy holds text.
        result.hasProxy = true;
        result.proxy = *proxy;
    }
    result.ignoreCertificateErrors = value("ignore-certificate-errors") != nullptr;
    if (const std::string* type = value("type")) result.processType = *type;
    return result;
}

}  // namespace qvcef::policy
