// The program's command line in Chromium's switch syntax: "--name" or "--name=value", names and
// values compared exactly, a later repeat wins, a lone "--" ends the switches, anything else is
// ignored.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace qvcef::policy {

using SwitchMap = std::map<std::string, std::string>;

// The switches of the arguments after the program's name.
SwitchMap readSwitches(const std::vector<std::string>& arguments);

enum class ShowState { Normal, Minimized, Maximized };

// What the program and the engine read from the switches.
struct HostSwitches {
    std::string url;  // "about:blank" when absent or empty
    bool alloyStyle = false;
    bool native = false;
    ShowState showState = ShowState::Normal;  // "minimized" and "maximized" exactly, else normal
    bool hasProxy = false;
    std::string proxy;
    bool ignoreCertificateErrors = false;
    std::string processType;  // empty for the browser process
};

HostSwitches hostSwitches(const SwitchMap& switches);

}  // namespace qvcef::policy
