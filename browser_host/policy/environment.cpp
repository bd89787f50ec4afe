/*
 * Builds the engine's environment from a short list of inherited variables, folders under one
 * private folder, and fixed settings. One folder table feeds both the variables and the list of
 * subfolders, so the two agree. The private folder's name carries a process id, which can be read
 * back from it.
 */
#include "browser_host/policy/environment.h"

#include <algorithm>
#include <charconv>

namespace qvcef::policy {
namespace {

// Inherited variables the engine may see: the display, the locale, the time zone and the
// sanitizers' options. Everything else (inspector servers, injected bundles, module and plug-in
// paths, the session bus, the sandbox's off switch) stays behind.
bool kept(std::string_view name)
{
    static constexpr std::string_view kNames[] = {"DISPLAY", "XAUTHORITY", "LANG", "LANGUAGE", "TZ",
        "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"};
    return name.substr(0, 3) == "LC_" || std::find(std::begin(kNames), std::end(kNames), name) !=
        std::end(kNames);
}

struct Folder {
    const char* variable;
    const char* subfolder;
};
// No name here or among the fixed settings may also pass kept(), or the result would hold that
// variable twice.
constexpr Folder kFolders[] = {
    {"HOME", "home"},
    {"XDG_CACHE_HOME", "cache"},
    {"XDG_CONFIG_HOME", "config"},
    {"XDG_DATA_HOME", "data"},
    {"XDG_RUNTIME_DIR", "runtime"},
    {"XDG_STATE_HOME", "state"},
};

}  // namespace

std::vector<std::string> engineEnvironment(const std::vector<std::string>& inherited,
    const std::string& privateFolder)
{
    std::vector<std::string> result;
    for (const std::string& entry : inherited) {
        const auto equals = entry.find('=');
        // Entries without an equals sign or with an empty name are dropped.
        if (equals != std::string::npos && equals > 0 && kept(std::string_view(entry).substr(0, equals))) {
            result.push_back(entry);
        }
    }
    for (const Folder& folder : kFolders) {
        result.push_back(std::string(folder.variable) + "=" + privateFolder + "/" + folder.subfolder);
    }
    for (const char* set : {"PATH=/usr/bin:/bin", "GSETTINGS_BACKEND=memory", "GDK_BACKEND=x11",
             "NO_AT_BRIDGE=1", "GIO_USE_VFS=local"}) {
        result.emplace_back(set);
    }
    std::sort(result.begin(), result.end());
    return result;
}

std::vector<std::string> privateSubfolders(const std::string& privateFolder)
{
    std::vector<std::string> result;
    for (const Folder& folder : kFolders) result.push_back(privateFolder + "/" + folder.subfolder);
    return result;
}

std::string privateFolderTemplate(int pid) { return "qvcef-" + std::to_string(pid) + "-XXXXXX"; }

// Reverses privateFolderTemplate once the X's are filled in: "qvcef-4321-a1B2c3" leaves
// "4321-a1B2c3", with the dash at 4 and 11 - 4 - 1 = 6 characters after it, so the owner is 4321.
std::optional<int> privateFolderOwner(std::string_view name)
{
    constexpr std::string_view kPrefix = "qvcef-";
    if (name.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
    name.remove_prefix(kPrefix.size());
    const auto dash = name.find('-');
    if (dash == std::string_view::npos || dash == 0 || name.size() - dash - 1 != 6) return std::nullopt;
    int pid = 0;
    const auto [end, error] = std::from_chars(name.data(), name.data() + dash, pid);
    // The number must fill the whole part before the dash: "12x" stops early, an overflowing
    // number sets the error, and 0 is no owner.
    if (error != std::errc() || end != name.data() + dash || pid <= 0) return std::nullopt;
    return pid;
}

}  // namespace qvcef::policy
