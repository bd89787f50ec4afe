// The real qvcef under Xvfb: a display of the test's own, the test CA trusted in a private mount
// namespace, pages over HTTPS from the test server, and the program started as a child whose
// standard error the test reads. A case skips only where no display can be made or the kernel
// refuses the namespace, naming the reason.
#pragma once

#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tests/support/child_sanitizer_options.h"
#include "tests/support/fake_browser_host.h"
#include "tests/support/private_trust.h"
#include "tests/support/program_run.h"
#include "tests/support/test_pki.h"
#include "tests/support/test_pki_identity.h"
#include "tests/support/x_display.h"
#include "tools/testserver/test_server.h"

namespace qvcef::windows {

using namespace std::chrono_literals;

// The bounds of the waits for what a qvcef run must do. A run costs some 6 to 7 s of processor
// time under the sanitizers; on a machine that runs every test at once (ctest with a job per core,
// and other work beside) its start, its page and its end can wait as long again and more for a
// processor. Only a failing test reaches these bounds.
constexpr std::chrono::seconds kShowBound{120};  // a window, a title, a drawn page, a request
constexpr std::chrono::seconds kEndBound{60};    // the end of a run, and of its helpers

// A page server: paths to HTML, every request recorded.
class PageServer {
public:
    explicit PageServer(const qvtest::TestCertificate& certificate = qvtest::TestPki::shared().server())
        : server_(qvtest::tlsIdentityOf(certificate))
    {
        server_.setHandler([this](const qvtestserver::RecordedRequest& request) {
            qvtestserver::Answer answer;
            const std::string path = request.target.substr(0, request.target.find('?'));
            if (const auto target = redirects_.find(path); target != redirects_.end()) {
                answer.status = 302;
                answer.headers = {{"Location", target->second}};
                return answer;
            }
            if (const auto file = downloads_.find(path); file != downloads_.end()) {
                answer.headers = {{"Content-Type", "application/octet-stream"},
                    {"Content-Disposition", "attachment; filename=\"reset.bin\""}};
                answer.body = file->second;
                return answer;
            }
            if (held_.contains(path)) opened_.wait();
            const auto page = pages_.find(path);
            if (page == pages_.end()) {
                answer.status = 404;
                return answer;
            }
            answer.headers = {{"Content-Type", "text/html; charset=utf-8"}};
            answer.body = page->second;
            return answer;
        });
    }

    ~PageServer() { release(); }
    PageServer(const PageServer&) = delete;
    PageServer& operator=(const PageServer&) = delete;

    // Set before the browser asks; read by the server's threads afterwards only.
    void page(const std::string& path, const std::string& html) { pages_[path] = html; }
    // An attachment: bytes the browser could only save.
    void download(const std::string& path, const std::string& bytes) { downloads_[path] = bytes; }
    // A 302 to `location`.
    void redirect(const std::string& path, const std::string& location) { redirects_[path] = location; }
    // Requests for `path` are answered only once release() is called (or the server goes): the
    // page comes when the test wants it.
    void hold(const std::string& path) { held_.insert(path); }
    void release()
    {
        std::call_once(released_, [this] { gate_.set_value(); });
    }
    std::string url(const std::string& path) const
    {
        return "https://127.0.0.1:" + std::to_string(server_.port()) + path;
    }
    std::uint16_t port() const { return server_.port(); }
    std::vector<qvtestserver::RecordedRequest> requests() const { return server_.requests(); }
    // The first request for `target` (the path and query as sent), none while there is none.
    std::optional<qvtestserver::RecordedRequest> firstRequest(const std::string& target) const
    {
        for (const auto& request : server_.requests())
            if (request.target == target) return request;
        return std::nullopt;
    }
    // Whether a request for `target` comes within `bound`.
    bool askedWithin(const std::string& target, std::chrono::milliseconds bound) const
    {
        return qvtest::XvfbDisplay::waitUntil([&] { return firstRequest(target).has_value(); }, bound);
    }

private:
    std::map<std::string, std::string> pages_;
    std::map<std::string, std::string> downloads_;
    std::map<std::string, std::string> redirects_;
    std::set<std::string> held_;
    std::promise<void> gate_;
    std::shared_future<void> opened_ = gate_.get_future().share();
    std::once_flag released_;
    qvtestserver::TestServer server_;
};

// The reset page's look: the marker block at the top left.
inline std::string markerPage(const std::string& title, const std::string& body = {})
{
    return "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>" + title +
        "</title><style>body{margin:0;background:#fff}#marker{width:400px;height:120px;"
        "background:#1E6BD6}</style></head><body><div id=\"marker\"></div>" + body + "</body></html>";
}

// One run of qvcef.
class QvcefRun {
public:
    explicit QvcefRun(std::vector<std::string> arguments)
        : program_(QVCEF_PROGRAM, std::move(arguments)), pid_(program_.pid())
    {
    }
    // The program's process id, also once it has ended: its private folders are named after it.
    pid_t pid() const { return pid_; }
    void signal(int number) { program_.signal(number); }
    // Waits at most `bound` for the end; its exit status and standard error, or none.
    std::optional<qvtest::ProgramRun> waitForEnd(std::chrono::milliseconds bound)
    {
        return program_.waitFor(bound);
    }

private:
    qvtest::RunningProgram program_;
    const pid_t pid_;
};

// Starts the test's display, exports it, has the programs started from then on (qvcef) run
// without the strict string checks (child_sanitizer_options.h) and enters the private trust,
// before any thread starts;
// the reason to skip when either cannot be had.
inline std::optional<std::string> startDisplayAndTrust(std::unique_ptr<qvtest::XvfbDisplay>& display)
{
    try {
        display = std::make_unique<qvtest::XvfbDisplay>();
    } catch (const qvtest::XDisplayUnavailable& unavailable) {
        return std::string("no display: ") + unavailable.what();
    }
    setenv("DISPLAY", display->name().c_str(), 1);
    qvtest::startChildrenWithoutStrictStringChecks();
    if (const auto refused = qvtest::enterPrivateTrust(qvtest::TestPki::shared().ca().certPath))
        return "no private trust: " + *refused;
    return std::nullopt;
}

// Gives the programs this process starts a temporary folder of the test's own (TMPDIR, which
// qvcef makes its private folder in), so that what the test looks for there is not mixed with the
// files of everything else running; the previous value comes back at the end. Set while the
// process has one thread.
class OwnTemporaryFolder {
public:
    explicit OwnTemporaryFolder(const std::string& path)
    {
        if (const char* value = getenv("TMPDIR")) previous_ = value;
        setenv("TMPDIR", path.c_str(), 1);
    }
    ~OwnTemporaryFolder()
    {
        if (previous_)
            setenv("TMPDIR", previous_->c_str(), 1);
        else
            unsetenv("TMPDIR");
    }
    OwnTemporaryFolder(const OwnTemporaryFolder&) = delete;
    OwnTemporaryFolder& operator=(const OwnTemporaryFolder&) = delete;

private:
    std::optional<std::string> previous_;
};

class WindowTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (const auto skip = startDisplayAndTrust(display_)) GTEST_SKIP() << *skip;
        // Open to every account (0755): the engine's sandbox, which drops the program's powers,
        // binds folders below the private folder and must be able to reach them.
        temporary_ = std::make_unique<qvtest::ReachableTempDir>();
        ownTemporary_ = std::make_unique<OwnTemporaryFolder>(temporary_->path());
    }
    void TearDown() override
    {
        ownTemporary_.reset();
        temporary_.reset();
    }

    qvtest::XvfbDisplay& display() { return *display_; }

    // The mapped application window of the process `pid` (by _NET_WM_PID; the toolkit's unmapped
    // leader window carries it too), polled up to `bound`.
    std::optional<qvtest::XWindowId> windowOf(pid_t pid, std::chrono::milliseconds bound = kShowBound)
    {
        std::optional<qvtest::XWindowId> found;
        qvtest::XvfbDisplay::waitUntil(
            [&] {
                for (const auto window : display_->applicationWindows())
                    if (display_->pid(window) == pid) {
                        found = window;
                        return true;
                    }
                return false;
            },
            bound);
        return found;
    }

    // Whether the window's title becomes `title` within `bound`.
    bool titleBecomes(qvtest::XWindowId window, const std::string& title,
        std::chrono::milliseconds bound = kShowBound)
    {
        return qvtest::XvfbDisplay::waitUntil([&] { return display_->title(window) == title; }, bound);
    }

private:
    std::unique_ptr<qvtest::XvfbDisplay> display_;
    std::unique_ptr<qvtest::ReachableTempDir> temporary_;
    std::unique_ptr<OwnTemporaryFolder> ownTemporary_;
};

// The reset page's marker colour.
constexpr std::uint32_t kMarkerColour = 0x1E6BD6;

// A screenshot of the window once the marker's colour shows at its block's corners (polled up
// to kShowBound), or none.
std::optional<qvtest::XImageRgb> markerShot(const qvtest::XvfbDisplay& display, qvtest::XWindowId window);

// Keeps a screenshot for a person to look at, named after the running test and `row`.
void keepScreenshot(const qvtest::XImageRgb& image, const std::string& row = {});

// The private folders of qvcef in the temporary folder (TMPDIR, else /tmp), which the program
// inherits from the test process.
inline std::vector<std::string> privateFolders(pid_t pid)
{
    std::vector<std::string> found;
    const std::string prefix = "qvcef-" + std::to_string(pid) + "-";
    for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::temp_directory_path()))
        if (entry.path().filename().string().starts_with(prefix)) found.push_back(entry.path());
    return found;
}

// The processes whose ancestor is `pid`.
std::vector<pid_t> descendantsOf(pid_t pid);
// The namespace link of a process ("mnt", "pid"), empty when it cannot be read.
std::string namespaceOf(pid_t pid, const char* kind);
std::string commandOf(pid_t pid);
pid_t processGroupOf(pid_t pid);
// Whether the program's web process runs in mount and pid namespaces other than the program's.
bool webProcessSandboxed(pid_t program);

// Whether a regular file below `folder` (not following links) changed since `since` holds
// `marker`; the message names the files and what the scan saw. Only the files changed since are
// read: a marker of the run can be in no other, and the temporary folders may keep gigabytes of
// older files. The scans of both go on past entries that vanish while they walk (the temporary
// folders are shared with everything running), and a folder they could not read fails the test
// with its name (tests/support/tree_scan.h).
::testing::AssertionResult anyFileHolds(const std::filesystem::path& folder, const std::string& marker,
    std::chrono::system_clock::time_point since);
// The entries below `folder` (not following links) owned by `owner` and changed since `since`,
// leaving out the private folders of other qvcef runs (those of `program` count).
std::vector<std::string> entriesOwnedSince(const std::filesystem::path& folder, uid_t owner,
    std::chrono::system_clock::time_point since, pid_t program);

}  // namespace qvcef::windows
