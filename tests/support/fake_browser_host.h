// The fake browser host for tests that start real processes: a standalone program (libc only)
// that records how it was started in a report file beside itself, may start a child of its own,
// and stays until it is killed or a bounded time (30 s) passed. Tests install it into a folder
// that an unprivileged account can reach and write, since a process started with a restricted
// token runs as that account when the tests run as root.
//
// The program's controls, as arguments or as variables of its environment:
//   --fake-exit=N     or QV_FAKE_BROWSER_EXIT=N      end with status N: at once after writing the
//                                                   report, or after the lifetime when one is set
//   --fake-child      or QV_FAKE_BROWSER_CHILD=1     start a child (in its process group) first
//   --fake-lifetime=S or QV_FAKE_BROWSER_LIFETIME=S  stay S seconds (default 30)
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace qvtest {

// A temporary folder below the system's temporary folder that every account can enter (0755) and
// the fake host, whatever account it runs as, can write in (0777 where the host is installed);
// removed with everything in it when the object goes.
class ReachableTempDir {
public:
    ReachableTempDir();
    ~ReachableTempDir();
    ReachableTempDir(const ReachableTempDir&) = delete;
    ReachableTempDir& operator=(const ReachableTempDir&) = delete;

    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// Copies `program` into `folder` as `fileName` (mode 0755) and returns its path. Missing folders
// along the way are created (0755), existing ones of the test's below the temporary folder (a
// machine root of TempDir, say) are made enterable by every account, and `folder` itself gets
// `folderMode`. Throws std::runtime_error when that fails.
std::string installBrowserHost(const std::string& program, const std::string& folder,
                               const std::string& fileName = "qvcef", mode_t folderMode = 0755);

// Installs the fake host as installBrowserHost does, with `folder` writable by every account
// (0777), so that the fake can write its report there under any account.
std::string installFakeBrowserHost(const std::string& folder,
                                   const std::string& fileName = "qvcef");

// What the fake host recorded about itself.
struct FakeBrowserReport {
    std::vector<std::string> argv;
    std::map<std::string, std::string> environment;
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;  // supplementary groups
    pid_t pid = 0;
    pid_t processGroup = 0;
    pid_t childPid = 0;  // the child it started; 0 for none
    std::map<int, std::string> descriptors;  // each open descriptor and what it refers to
};

// The path of the report of the fake host installed at `hostPath`.
std::string fakeBrowserReportPath(const std::string& hostPath);

// Waits until the fake host installed at `hostPath` has written its report, at most `timeout`,
// and reads it; nothing when none came.
std::optional<FakeBrowserReport> waitForFakeBrowserReport(
    const std::string& hostPath, std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Whether the process `pid` is gone (or only a zombie left of it); waits at most `timeout` for it.
bool waitUntilGone(pid_t pid, std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace qvtest
