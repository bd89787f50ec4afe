// The engine's environment, built rather than inherited, and the private folder it points into.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qvcef::policy {

// From "NAME=value" entries: the kept ones (display, locale, time zone, sanitizer options) and the
// set ones, with HOME and the XDG folders inside privateFolder; sorted by name.
std::vector<std::string> engineEnvironment(const std::vector<std::string>& inherited,
    const std::string& privateFolder);

// The folders of engineEnvironment inside the private folder, to be made before the engine starts.
std::vector<std::string> privateSubfolders(const std::string& privateFolder);

// The private folder's name pattern: "qvcef-<pid>-" and six characters of mkdtemp.
std::string privateFolderTemplate(int pid);
// The process id in a private folder's name, or none when the name is not one.
std::optional<int> privateFolderOwner(std::string_view name);

}  // namespace qvcef::policy
