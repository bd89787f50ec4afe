// The processes of a qvcef run, read from /proc.
#include <unistd.h>

#include <cstdlib>
#include <set>
#include <sstream>

#include "tests/browser_host/window_fixture.h"
#include "tests/support/tree_scan.h"

namespace qvcef::windows {

std::vector<pid_t> descendantsOf(pid_t root)
{
    // A process that ends while /proc is listed is passed over; a /proc that cannot be listed
    // fails the test.
    std::map<pid_t, pid_t> parents;
    qvtest::TreeScan scan("/proc");
    scan.walk([&](const qvtest::ScannedEntry& entry) {
        const pid_t pid = static_cast<pid_t>(std::atoi(entry.name.c_str()));
        if (pid <= 0) return false;
        const std::string text = qvtest::readIfStillThere("/proc/" + entry.name + "/stat").value_or("");
        const auto close = text.rfind(')');
        if (close == std::string::npos) return false;
        std::istringstream rest(text.substr(close + 2));
        char state = 0;
        pid_t parent = 0;
        rest >> state >> parent;
        parents[pid] = parent;
        return false;
    });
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
    const std::string text = qvtest::readIfStillThere("/proc/" + std::to_string(pid) + "/comm").value_or("");
    return text.substr(0, text.find('\n'));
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
