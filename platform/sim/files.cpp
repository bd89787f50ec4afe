// The simulated machine's root folder and path helpers.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <vector>

#include "platform/sim/machine.h"
#include "platform/sim/machine_state.h"
#include "platform/sim/security_state.h"

namespace qvsim {
namespace {

// Keeps the folder that stands for the simulated machine's disk and turns paths into absolute,
// normalized ones. A root set by a test takes precedence over the QV_MACHINE_ROOT environment
// variable, and a reset brings the variable back into effect. The mutex guards `root` alone.
std::mutex rootMutex;
std::string root;  // empty: not set

const detail::ResetHook resetRoot([] {
    std::lock_guard lock(rootMutex);
    root.clear();
});

}  // namespace

void setMachineRoot(const std::string& path)
{
    const std::string normalized = detail::normalizePath(path);
    ::mkdir(normalized.c_str(), 0755);
    ::mkdir((normalized + "/ProgramData").c_str(), 0755);
    std::lock_guard lock(rootMutex);
    root = normalized;
}

std::string machineRoot()
{
    {
        std::lock_guard lock(rootMutex);
        if (!root.empty()) return root;
    }
    // Read on each call, not cached; an empty value counts as unset.
    const char* fromEnvironment = std::getenv("QV_MACHINE_ROOT");
    return fromEnvironment != nullptr && *fromEnvironment != '\0'
               ? detail::normalizePath(fromEnvironment)
               : std::string();
}

}  // namespace qvsim

namespace qvsim::detail {

std::string normalizePath(const std::string& path)
{
    std::string absolute = path;
    if (absolute.empty() || absolute[0] != '/') {
        std::vector<char> cwd(4096);
        if (::getcwd(cwd.data(), cwd.size()) != nullptr) absolute = std::string(cwd.data()) + "/" + path;
    }
    std::vector<std::string> parts;
    std::size_t at = 0;
    while (at <= absolute.size()) {
        // The last part has no slash after it, so npos is cut down to the text's length.
        const std::size_t end = std::min(absolute.find('/', at), absolute.size());
        const std::string part = absolute.substr(at, end - at);
        // Works on the text alone, without resolving symbolic links: "/a/./b/../c/" becomes
        // "/a/c", and a ".." at the top is dropped.
        if (part == "..") {
            if (!parts.empty()) parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        at = end + 1;
    }
    std::string result;
    for (const auto& part : parts) result += "/" + part;
    return result.empty() ? "/" : result;
}

}  // namespace qvsim::detail
