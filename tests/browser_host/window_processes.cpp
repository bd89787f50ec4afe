// The processes of a qvcef run, read from /proc.
#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

#include "tests/browser_host/window_fixture.h"

namespace qvcef::windows {

std::vector<pid_t> descendantsOf(pid_t root)
{
    std::map<pid_t, pid_t> parents;
    if (DIR* proc = opendir("/proc")) {
        while (const dirent* entry = readdir(proc)) {
            const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
            if (pid <= 0) continue;
            std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
            std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
            const auto close = text.rfind(')');
            if (close == std::string::npos) continue;
            std::istringstream rest(text.substr(close + 2));
            char state = 0;
            pid_t parent = 0;
            rest >> state >> parent;
            parents[pid] = parent;
        }
        closedir(proc);
    }
    std::vector<pid_t> found;
    std::set<pid_t> known{root};
    for (bool grew = true; grew;) {
        grew = false;
        for (const auto& [pid, parent] : parents)
            if (known.contains(parent) && !known.contains(pid)) {
                known.insert(pid);
                found.push_back(pid);
                grew = true;
            }
    }
    return found;
}

std::string namespaceOf(pid_t pid, const char* kind)
{
    std::error_code error;
    const auto target = std::filesystem::read_symlink(
        "/proc/" + std::to_string(pid) + "/ns/" + kind, error);
    return error ? std::string() : target.string();
}

std::string commandOf(pid_t pid)
{
    std::ifstream file("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(file, name);
    return name;
}

pid_t processGroupOf(pid_t pid) { return getpgid(pid); }

bool webProcessSandboxed(pid_t program)
{
    for (const pid_t helper : descendantsOf(program))
        if (commandOf(helper).starts_with("WebKitWebProces"))
            return namespaceOf(helper, "mnt") != namespaceOf(program, "mnt") &&
                namespaceOf(helper, "pid") != namespaceOf(program, "pid");
    return false;
}

}  // namespace qvcef::windows
